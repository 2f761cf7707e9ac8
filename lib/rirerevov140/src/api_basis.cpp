// Basis queries after an LP solve: the basis head kept from HiGHS's basis, and the singular
// vectors of the smallest singular value of the basis matrix (one-sided Jacobi SVD of our own).
#include <algorithm>
#include <cmath>
#include <vector>

#include "boundary.hpp"
#include "solve.hpp"

namespace vln {

void keep_basis_head(const std::vector<HighsInt> &col_status,
                     const std::vector<HighsInt> &row_status, Solution &s) {
  // HiGHS's own ordering (Highs_getBasicVariables) needs its factorisation, and the call crashes
  // inside HiGHS when a solve stopped before one was built (an iteration limit of 0); the
  // statuses name the same basic variables, taken here columns first, then slacks.
  const size_t ncols = col_status.size(), nrows = row_status.size();
  std::vector<int> head;
  head.reserve(nrows);
  for (size_t j = 0; j < ncols; ++j)
    if (col_status[j] == kHighsBasisStatusBasic) head.push_back(static_cast<int>(j));
  for (size_t i = 0; i < nrows; ++i)
    if (row_status[i] == kHighsBasisStatusBasic) head.push_back(static_cast<int>(ncols + i));
  if (head.size() == nrows) s.basis_head = std::move(head);
}

namespace {

// The dense SVD costs O(m^3) per sweep; larger bases are refused rather than left to run for
// minutes.
constexpr int kMaxSvdRows = 500;
constexpr int kMaxSweeps = 80;

const Solution &basis_solution(const Model &m) {
  if (!m.solution || !m.solution->has_basis ||
      m.solution->basis_head.size() != static_cast<size_t>(m.rows.committed))
    fail(VLN_ERROR_DATA_NOT_AVAILABLE,
         "No basis is available: the model has not been solved as an LP since its last change");
  return *m.solution;
}

// Column-major m x m matrix.
struct Dense {
  int n = 0;
  std::vector<double> a;
  explicit Dense(int size) : n(size), a(static_cast<size_t>(size) * static_cast<size_t>(size)) {}
  double *col(int j) { return a.data() + static_cast<size_t>(j) * static_cast<size_t>(n); }
  double &at(int i, int j) { return col(j)[i]; }
};

// The basis matrix: position k holds column head[k] of A, or +e_i for the slack of row i
// (A x + s = b).
Dense basis_matrix(const Model &m, const std::vector<int> &head) {
  const int nrows = m.rows.committed, ncols = m.cols.committed;
  Dense b(nrows);
  std::vector<int> position(static_cast<size_t>(ncols), -1);
  for (int k = 0; k < nrows; ++k) {
    int h = head[static_cast<size_t>(k)];
    if (h < ncols)
      position[static_cast<size_t>(h)] = k;
    else
      b.at(h - ncols, k) = 1.0;
  }
  for (int i = 0; i < nrows; ++i)
    for (const auto &[j, v] : m.rows_view()[static_cast<size_t>(i)])
      if (j < ncols && position[static_cast<size_t>(j)] >= 0)
        b.at(i, position[static_cast<size_t>(j)]) = v;
  return b;
}

// One-sided Jacobi: rotates the columns of `work` until they are mutually orthogonal, applying
// the same rotations to `right` (started as the identity). Afterwards work = U * Sigma and
// right = V, so column k of right is the right singular vector of the singular value
// |work column k|.
void jacobi(Dense &work, Dense &right) {
  const int n = work.n;
  for (int sweep = 0; sweep < kMaxSweeps; ++sweep) {
    bool rotated = false;
    for (int p = 0; p < n - 1; ++p) {
      for (int q = p + 1; q < n; ++q) {
        double *wp = work.col(p), *wq = work.col(q);
        double alpha = 0, beta = 0, gamma = 0;
        for (int i = 0; i < n; ++i) {
          alpha += wp[i] * wp[i];
          beta += wq[i] * wq[i];
          gamma += wp[i] * wq[i];
        }
        if (gamma == 0.0 || std::fabs(gamma) <= 1e-15 * std::sqrt(alpha * beta)) continue;
        rotated = true;
        double zeta = (beta - alpha) / (2.0 * gamma);
        double t = std::copysign(1.0, zeta) / (std::fabs(zeta) + std::sqrt(1.0 + zeta * zeta));
        double c = 1.0 / std::sqrt(1.0 + t * t), s = c * t;
        double *vp = right.col(p), *vq = right.col(q);
        for (int i = 0; i < n; ++i) {
          double x = wp[i], y = wq[i];
          wp[i] = c * x - s * y;
          wq[i] = s * x + c * y;
          x = vp[i];
          y = vq[i];
          vp[i] = c * x - s * y;
          vq[i] = s * x + c * y;
        }
      }
    }
    if (!rotated) return;
  }
}

// The right singular vector of the smallest singular value of `b`.
std::vector<double> smallest_right_vector(Dense b) {
  Dense v(b.n);
  for (int k = 0; k < b.n; ++k) v.at(k, k) = 1.0;
  jacobi(b, v);
  int best = 0;
  double best_norm = INFINITY;
  for (int k = 0; k < b.n; ++k) {
    double norm = 0;
    for (int i = 0; i < b.n; ++i) norm += b.at(i, k) * b.at(i, k);
    if (norm < best_norm) {
      best_norm = norm;
      best = k;
    }
  }
  return std::vector<double>(v.col(best), v.col(best) + b.n);
}

Dense transposed(Dense &b) {
  Dense t(b.n);
  for (int i = 0; i < b.n; ++i)
    for (int j = 0; j < b.n; ++j) t.at(j, i) = b.at(i, j);
  return t;
}

}  // namespace
}  // namespace vln

using namespace vln;

extern "C" {

VLN_API int VLNgetBasisHead(VLNmodel *model, int *bhead) {
  return model_call(model, [&](Model &m) {
    if (m.rows.committed == 0) return;  // the empty basis needs no solve
    const Solution &s = basis_solution(m);
    if (bhead == nullptr && !s.basis_head.empty()) fail(VLN_ERROR_NULL_ARGUMENT, "Null array");
    std::copy(s.basis_head.begin(), s.basis_head.end(), bhead);
  });
}

VLN_API int VLNsingularvectors(VLNmodel *model, double *first, double *second) {
  return model_call(model, [&](Model &m) {
    const int n = m.rows.committed;
    if (n == 0) return;
    const Solution &s = basis_solution(m);
    if ((first == nullptr || second == nullptr)) fail(VLN_ERROR_NULL_ARGUMENT, "Null array");
    if (n > kMaxSvdRows)
      fail(VLN_ERROR_SIZE_LIMIT_EXCEEDED,
           "Singular vectors are computed for bases of at most %d rows (this one has %d)",
           kMaxSvdRows, n);
    Dense b = basis_matrix(m, s.basis_head);
    // Right vectors of B^T are the left vectors of B; taking them from a second run keeps them
    // defined when the basis is exactly singular.
    std::vector<double> v = smallest_right_vector(b);
    std::vector<double> u = smallest_right_vector(transposed(b));
    // Orient u along B v, so that B v = sigma u with sigma >= 0.
    double dot = 0;
    for (int i = 0; i < n; ++i) {
      double bv = 0;
      for (int k = 0; k < n; ++k) bv += b.at(i, k) * v[static_cast<size_t>(k)];
      dot += bv * u[static_cast<size_t>(i)];
    }
    if (dot < 0)
      for (double &x : u) x = -x;
    std::copy(v.begin(), v.end(), first);
    std::copy(u.begin(), u.end(), second);
  });
}

}  // extern "C"
