// Which engine solves a model: HiGHS takes LP, MIP and convex continuous QP, SCIP the rest.
#include <Eigen/Eigenvalues>
#include <Eigen/SparseCholesky>
#include <Eigen/SparseCore>
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <numeric>
#include <unordered_map>
#include <vector>

#include "scip_api.hpp"
#include "scip_solve.hpp"

namespace vln {
namespace {

using SparseMatrix = Eigen::SparseMatrix<double, Eigen::ColMajor, int>;

// A block passes when H + kShift ||H||_inf I is positive definite: singular semidefinite
// matrices such as that of (x - y)^2 pass, and the rounding of the factorisation (far below this
// shift) cannot make a clearly indefinite one pass.
constexpr double kShift = 1e-9;
// The sum of the squared column counts of the factor, about the numeric factorisation's
// operation count, above which it is not run: blocks whose graph has no small separators (random
// sparse B'B of 10^4 columns fills in to some 2 * 10^7 entries) would take minutes, more than
// dense code.
constexpr double kFactorWork = 2e8;
// Lanczos steps of the search for negative curvature in such blocks.
constexpr int kLanczosSteps = 300;

enum class Curvature { kNonnegative, kNegative, kOutOfTime };

int find_root(std::vector<int> &parent, int i) {
  while (parent[static_cast<size_t>(i)] != i) {
    int &p = parent[static_cast<size_t>(i)];
    p = parent[static_cast<size_t>(p)];
    i = p;
  }
  return i;
}

// Sparse Cholesky factorisation with the approximate minimum degree ordering, whose symbolic
// analysis tells the cost of the numeric step before it runs.
class Cholesky : public Eigen::SimplicialLLT<SparseMatrix, Eigen::Lower, Eigen::AMDOrdering<int>> {
 public:
  double work() const {
    double w = 0.0;
    for (Eigen::Index j = 0; j < m_nonZerosPerCol.size(); ++j) {
      double c = 1.0 + m_nonZerosPerCol[j];
      w += c * c;
    }
    return w;
  }
};

// One Lanczos pass over h from the fixed start q: the coefficients of the tridiagonal matrix
// (alpha on its diagonal, beta below), and with ritz (the coordinates of a vector in the Krylov
// basis) that vector in y. Stops early where the basis closes (a next vector shorter than tiny);
// false when the time ran out.
bool lanczos_pass(const SparseMatrix &h, const Eigen::VectorXd &q, int steps, double tiny,
                  TimeBudget *budget, std::vector<double> &alpha, std::vector<double> &beta,
                  const Eigen::VectorXd *ritz, Eigen::VectorXd *y) {
  Eigen::VectorXd v = q, prev = Eigen::VectorXd::Zero(q.size()), w;
  alpha.clear();
  beta.clear();
  if (y != nullptr) y->setZero(q.size());
  for (int k = 0; k < steps; ++k) {
    if (y != nullptr) *y += (*ritz)[k] * v;
    // h is symmetric: its transpose's product is a dot product per column, which reads v where
    // h's own product would scatter into w, and runs several times faster.
    w.noalias() = h.transpose() * v;
    if (k > 0) w -= beta.back() * prev;
    double a = w.dot(v);
    w -= a * v;
    alpha.push_back(a);
    double b = w.norm();
    if (k + 1 == steps || !(b > tiny)) break;
    if (budget != nullptr && k % 16 == 15 && budget->spent()) return false;
    beta.push_back(b);
    prev.swap(v);
    v = w / b;
  }
  return true;
}

// The search for a direction of negative curvature in a block too costly to factorise: the
// smallest Ritz value of the Lanczos process approaches the smallest eigenvalue of h within a few
// hundred steps when that is clearly negative, and a second pass builds its Ritz vector x, whose
// x'hx < -shift |x|^2 proves the curvature. Finding none is taken as semidefinite.
Curvature lanczos_search(const SparseMatrix &h, double shift, TimeBudget *budget) {
  const Eigen::Index n = h.cols();
  const int steps = static_cast<int>(std::min<Eigen::Index>(n, kLanczosSteps));
  // A start with no structure of its own, the same on every run.
  Eigen::VectorXd q(n);
  uint64_t state = 0x9e3779b97f4a7c15ull;
  for (Eigen::Index i = 0; i < n; ++i) {
    state = state * 6364136223846793005ull + 1442695040888963407ull;
    q[i] = 0.5 + static_cast<double>(state >> 11) * 0x1.0p-53;
  }
  q.normalize();
  std::vector<double> alpha, beta;
  const double tiny = 1e-3 * shift;
  if (!lanczos_pass(h, q, steps, tiny, budget, alpha, beta, nullptr, nullptr))
    return Curvature::kOutOfTime;
  Eigen::Index k = static_cast<Eigen::Index>(alpha.size());
  Eigen::VectorXd diag = Eigen::Map<Eigen::VectorXd>(alpha.data(), k);
  Eigen::VectorXd sub = Eigen::Map<Eigen::VectorXd>(beta.data(), k - 1);
  Eigen::SelfAdjointEigenSolver<Eigen::MatrixXd> tri;
  tri.computeFromTridiagonal(diag, sub, Eigen::ComputeEigenvectors);
  if (tri.info() != Eigen::Success || !(tri.eigenvalues()[0] < -shift))
    return Curvature::kNonnegative;
  Eigen::VectorXd ritz = tri.eigenvectors().col(0), x;
  if (!lanczos_pass(h, q, static_cast<int>(k), tiny, budget, alpha, beta, &ritz, &x))
    return Curvature::kOutOfTime;
  double xx = x.squaredNorm();
  return xx > 0.0 && x.dot(h * x) < -shift * xx ? Curvature::kNegative : Curvature::kNonnegative;
}

// The curvature of the symmetric matrix h (both triangles stored), not diagonally dominant: the
// factorisation of h + shift I where it is affordable, else the Lanczos search.
Curvature curvature(const SparseMatrix &h, TimeBudget *budget) {
  double norm = 0.0;  // the largest absolute row sum, a bound of the largest eigenvalue
  for (Eigen::Index j = 0; j < h.outerSize(); ++j) {
    double row = 0.0;
    for (SparseMatrix::InnerIterator it(h, j); it; ++it) row += std::fabs(it.value());
    norm = std::max(norm, row);
  }
  double shift = kShift * norm;
  Cholesky llt;
  llt.setShift(shift);
  llt.analyzePattern(h);
  if (budget != nullptr && budget->spent()) return Curvature::kOutOfTime;
  if (llt.work() > kFactorWork) return lanczos_search(h, shift, budget);
  llt.factorize(h);
  return llt.info() == Eigen::Success ? Curvature::kNonnegative : Curvature::kNegative;
}

}  // namespace

bool quadratic_objective_is_convex(const Model &m, TimeBudget *budget) {
  // Terms v x_i x_j; the Hessian splits into blocks of columns linked by terms, each tested on
  // its own, so separable and block-structured objectives stay cheap.
  std::unordered_map<int, int> slot;  // column -> local index
  std::vector<int> cols;
  auto local = [&](int j) {
    auto [it, added] = slot.emplace(j, static_cast<int>(cols.size()));
    if (added) cols.push_back(j);
    return it->second;
  };
  struct HessianEntry {
    int a, b;
    double v;
  };
  std::vector<HessianEntry> terms;
  double sign = m.sense == VLN_MAXIMIZE ? -1.0 : 1.0;  // a maximised objective must be concave
  for (size_t k = 0; k < m.q_val.size(); ++k)
    if (m.q_val[k] != 0.0)
      terms.push_back({local(m.q_row[k]), local(m.q_col[k]), sign * m.q_val[k]});
  // x'Hx / 2 = sum v x_a x_b: a square term puts 2v on the diagonal, a cross term v on both
  // off-diagonal places. Diagonal dominance with a nonnegative diagonal proves a block
  // semidefinite at once (Gershgorin), which covers separable and most banded objectives
  // without a factorisation; (i, j) and (j, i) terms are counted apart here, which can only
  // leave a dominant row unproven.
  std::vector<double> margin(cols.size(), 0.0);  // diagonal minus off-diagonal sum, by column
  std::vector<int> parent(cols.size());
  std::iota(parent.begin(), parent.end(), 0);
  for (const HessianEntry &t : terms) {
    if (t.a == t.b) {
      margin[static_cast<size_t>(t.a)] += 2.0 * t.v;
    } else {
      margin[static_cast<size_t>(t.a)] -= std::fabs(t.v);
      margin[static_cast<size_t>(t.b)] -= std::fabs(t.v);
    }
    parent[static_cast<size_t>(find_root(parent, t.a))] = find_root(parent, t.b);
  }
  std::unordered_map<int, std::vector<int>> blocks;  // root -> members (local indices)
  std::vector<char> proven(cols.size(), 1);          // by root: every member is dominant
  for (int i = 0; i < static_cast<int>(cols.size()); ++i) {
    int root = find_root(parent, i);
    blocks[root].push_back(i);
    if (margin[static_cast<size_t>(i)] < 0.0) proven[static_cast<size_t>(root)] = 0;
  }
  std::unordered_map<int, std::vector<Eigen::Triplet<double, int>>> block_terms;
  for (const HessianEntry &t : terms) {
    int root = find_root(parent, t.a);
    if (proven[static_cast<size_t>(root)]) continue;
    std::vector<Eigen::Triplet<double, int>> &e = block_terms[root];
    if (t.a == t.b) {
      e.emplace_back(t.a, t.a, 2.0 * t.v);
    } else {
      e.emplace_back(t.a, t.b, t.v);
      e.emplace_back(t.b, t.a, t.v);
    }
  }
  std::vector<int> pos(cols.size());
  for (auto &[root, entries] : block_terms) {
    if (budget != nullptr && budget->spent()) return true;
    const std::vector<int> &members = blocks[root];
    for (size_t i = 0; i < members.size(); ++i)
      pos[static_cast<size_t>(members[i])] = static_cast<int>(i);
    for (Eigen::Triplet<double, int> &e : entries)
      e = Eigen::Triplet<double, int>(pos[static_cast<size_t>(e.row())],
                                      pos[static_cast<size_t>(e.col())], e.value());
    const int n = static_cast<int>(members.size());
    SparseMatrix h(n, n);
    h.setFromTriplets(entries.begin(), entries.end());  // repeated places add up
    std::vector<Eigen::Triplet<double, int>>().swap(entries);
    Curvature c = curvature(h, budget);
    if (c == Curvature::kNegative) return false;
    if (c == Curvature::kOutOfTime) return true;
  }
  return true;
}

const char *scip_feature(const Model &m, TimeBudget *budget) {
  if (m.qconstrs.committed > 0) return "quadratic constraints";
  if (m.sos.committed > 0) return "SOS constraints";
  if (m.genconstrs.committed > 0) return "general constraints";
  if (m.nlconstrs.committed > 0) return "nonlinear constraints";
  if (!m.nl_obj.empty()) return "a nonlinear objective";
  for (int j = 0; j < m.cols.committed; ++j)
    if (m.cols.items[static_cast<size_t>(j)].pwl) return "piecewise-linear objectives";
  if (model_is_qp(m)) {
    if (model_is_mip(m))
      return "a quadratic objective together with integer or semi-continuous variables";
    if (!quadratic_objective_is_convex(m, budget)) return "a nonconvex quadratic objective";
  }
  return nullptr;
}

void require_scip(const char *feature) {
  std::string why;
  if (scip::library(&why) == nullptr)
    fail(VLN_ERROR_NOT_SUPPORTED,
         "Unable to solve the model: it has %s, which need the SCIP solver, and the SCIP "
         "library could not be loaded: %s",
         feature, why.c_str());
}

}  // namespace vln
