// The factor of a semidefinite matrix by its rank: diagonal, dense with diagonal pivoting, or a
// sparse LDL' in a fill-reducing order that drops its zero pivots.
#include "psd_factor.hpp"

#include <Eigen/Eigenvalues>
#include <Eigen/OrderingMethods>
#include <algorithm>
#include <cmath>
#include <piqp/typedefs.hpp>
#include <utility>
#include <vector>

namespace vln {
namespace {

using SparseMatrix = PsdFactor::SparseMatrix;
using Triplet = Eigen::Triplet<double, int>;

// A pivot at most this share of the largest diagonal entry (1 once scaled) is a zero of a
// semidefinite matrix less rounding: the part of S it leaves out weighs at most n times that share
// of S's largest entry, and the part of P it leaves out that share of each entry's own scale
// sqrt(P_ii P_jj), whatever the columns' units.
constexpr double kDrop = 1e-12;
// A matrix holding at least this share of its n^2 places, or of at most kSmall columns, is
// factorised as a dense one.
constexpr double kDenseShare = 0.3;
constexpr int kSmall = 16;
// A form semidefinite only within rounding of at most this many columns is factorised by its
// eigenvalues (a few hundredths of a second).
constexpr int kEigenColumns = 400;
// The dense factorisation's panels, and the blocks of columns by which a panel updates the rest:
// it asks whether to stop between two blocks.
constexpr int kPanel = 64;
constexpr int kUpdate = 256;
// The sparse factor must reproduce P on a probe vector within this share of |P| |v|.
constexpr double kProbe = 1e-8;
// The inner steps of the sparse factorisation between two stop questions: a few milliseconds.
constexpr long kStepsBetweenQuestions = 1L << 22;

double largest_diagonal(const SparseMatrix &p) {
  double big = 0.0;
  for (int j = 0; j < p.outerSize(); ++j)
    for (SparseMatrix::InnerIterator it(p, j); it; ++it)
      if (it.row() == j) big = std::max(big, it.value());
  return big;
}

// Swaps indices j < p of the symmetric matrix whose lower triangle a holds from column j on,
// together with rows j and p of the factor's columns before j.
void symmetric_swap(Eigen::MatrixXd &a, int j, int p) {
  const int n = static_cast<int>(a.rows());
  if (j == p) return;
  for (int c = 0; c < j; ++c) std::swap(a(j, c), a(p, c));
  std::swap(a(j, j), a(p, p));
  for (int c = j + 1; c < p; ++c) std::swap(a(c, j), a(p, c));
  for (int i = p + 1; i < n; ++i) std::swap(a(i, j), a(i, p));
}

// The Cholesky factorisation of a semidefinite matrix with diagonal pivoting, by panels (left-
// looking within a panel, the trailing part updated once a panel): a's first rank columns become
// L, with Pi A Pi' = L L' (order[i]: the original index at position i). It ends where every
// diagonal entry left is at most drop; least is the smallest of those left. Returns the rank.
int pivoted_cholesky(Eigen::MatrixXd &a, std::vector<int> &order, double drop, double &least) {
  const int n = static_cast<int>(a.rows());
  order.resize(static_cast<size_t>(n));
  for (int i = 0; i < n; ++i) order[static_cast<size_t>(i)] = i;
  Eigen::VectorXd done(n);  // by row: the squares of its entries in the panel's columns so far
  for (int k0 = 0; k0 < n; k0 += kPanel) {
    piqp::ask_stop();
    const int k1 = std::min(n, k0 + kPanel);
    done.setZero();
    for (int j = k0; j < k1; ++j) {
      int p = j;
      double d = a(j, j) - done[j];
      for (int i = j + 1; i < n; ++i)
        if (a(i, i) - done[i] > d) {
          d = a(i, i) - done[i];
          p = i;
        }
      if (!(d > drop)) {
        least = 0.0;
        for (int i = j; i < n; ++i) least = std::min(least, a(i, i) - done[i]);
        return j;
      }
      symmetric_swap(a, j, p);
      std::swap(done[j], done[p]);
      std::swap(order[static_cast<size_t>(j)], order[static_cast<size_t>(p)]);
      const double root = std::sqrt(d);
      a(j, j) = root;
      const int below = n - j - 1;
      if (below == 0) continue;
      if (j > k0)
        a.col(j).tail(below).noalias() -=
            a.block(j + 1, k0, below, j - k0) * a.row(j).segment(k0, j - k0).transpose();
      a.col(j).tail(below) /= root;
      done.tail(below) += a.col(j).tail(below).cwiseAbs2();
    }
    // The trailing part by blocks of columns, each a few milliseconds of work however large P.
    for (int c = k1; c < n; c += kUpdate) {
      piqp::ask_stop();
      const int w = std::min(kUpdate, n - c), below = n - c - w;
      const auto panel = a.block(c, k0, w, k1 - k0);
      a.block(c, c, w, w).selfadjointView<Eigen::Lower>().rankUpdate(panel, -1.0);
      if (below > 0)
        a.block(c + w, c, below, w).noalias() -=
            a.block(c + w, k0, below, k1 - k0) * panel.transpose();
    }
  }
  return n;
}

// A vector of entries between 0.5 and 1.5 in magnitude and of both signs, the same every time.
Eigen::VectorXd probe_vector(int n) {
  Eigen::VectorXd v(n);
  for (int i = 0; i < n; ++i) v[i] = (i % 2 == 0 ? 1.0 : -1.0) * (0.5 + (i * 7919 % 101) / 100.0);
  return v;
}

}  // namespace

PsdFactor::PsdFactor(const SparseMatrix &p) : n_(static_cast<int>(p.cols())) {
  root_ = Eigen::VectorXd::Ones(n_);
  for (int j = 0; j < n_; ++j)
    for (SparseMatrix::InnerIterator it(p, j); it; ++it)
      if (it.row() == j && it.value() > 0.0 && std::isfinite(it.value()))
        root_[j] = std::sqrt(it.value());
  // One factor at a time: the product of two roots can overflow where the scaled entry does not.
  SparseMatrix s = p;
  for (int j = 0; j < n_; ++j)
    for (SparseMatrix::InnerIterator it(s, j); it; ++it)
      it.valueRef() = it.value() / root_[it.row()] / root_[j];
  for (int j = 0; j < n_; ++j) scaled_norm_ = std::max(scaled_norm_, s.col(j).cwiseAbs().sum());
  factor(s);
  // A pivoted factor of a form below zero drops the Schur complement of its kept pivots, which can
  // lie far further below zero than the form (by the growth of its pivots): its cone would then be
  // tighter than the row by more than the row's own negative part. Where the dense eigensolver is
  // cheap, F'F is the form's semidefinite part itself, off the row by its least eigenvalue alone.
  if (negative_dropped() && n_ <= kEigenColumns) factor_eigen(s);
  f_ = f_ * root_.asDiagonal();
}

void PsdFactor::factor(const SparseMatrix &p) {
  bool diagonal = true;
  for (int j = 0; j < n_ && diagonal; ++j)
    for (SparseMatrix::InnerIterator it(p, j); it; ++it)
      if (it.row() != j && it.value() != 0.0) diagonal = false;
  if (diagonal) {
    factor_diagonal(p);
    return;
  }
  const double places = static_cast<double>(n_) * n_;
  if (n_ <= kSmall || static_cast<double>(p.nonZeros()) >= kDenseShare * places) {
    factor_dense(p);
    return;
  }
  if (factor_sparse(p, 0.0)) return;
  double norm = 0.0;
  for (int j = 0; j < n_; ++j) norm = std::max(norm, p.col(j).cwiseAbs().sum());
  if (factor_sparse(p, kDrop * norm)) return;
  // Not even the shifted matrix factorises: P is not semidefinite as its convexity test found.
  // The dense road still gives the factor of its semidefinite part.
  factor_dense(p);
}

void PsdFactor::factor_diagonal(const SparseMatrix &p) {
  kind_ = Kind::kDiagonal;
  least_dropped_ = 0.0;
  const double drop = kDrop * largest_diagonal(p);
  pivot_ = Eigen::VectorXd::Zero(n_);
  std::vector<Triplet> t;
  for (int j = 0; j < n_; ++j) {
    double v = 0.0;
    for (SparseMatrix::InnerIterator it(p, j); it; ++it) v += it.value();
    if (!(v > drop)) {
      least_dropped_ = std::min(least_dropped_, v);
      continue;
    }
    pivot_[j] = v;
    t.emplace_back(static_cast<int>(t.size()), j, std::sqrt(v));
  }
  f_.resize(static_cast<int>(t.size()), n_);
  f_.setFromTriplets(t.begin(), t.end());
}

void PsdFactor::factor_dense(const SparseMatrix &p) {
  kind_ = Kind::kDense;
  least_dropped_ = 0.0;
  Eigen::MatrixXd a(p);
  const double drop = kDrop * std::max(0.0, a.diagonal().maxCoeff());
  const int rank = pivoted_cholesky(a, order_, drop, least_dropped_);
  dense_ = a.leftCols(rank).triangularView<Eigen::Lower>();
  std::vector<Triplet> t;
  t.reserve(static_cast<size_t>(rank) * static_cast<size_t>(n_));
  for (int k = 0; k < rank; ++k)
    for (int i = k; i < n_; ++i)
      if (dense_(i, k) != 0.0) t.emplace_back(k, order_[static_cast<size_t>(i)], dense_(i, k));
  f_.resize(rank, n_);
  f_.setFromTriplets(t.begin(), t.end());
}

// S = V diag(lambda) V': F = diag(sqrt(lambda)) V' over the eigenvalues above kDrop.
void PsdFactor::factor_eigen(const SparseMatrix &p) {
  piqp::ask_stop();
  const Eigen::MatrixXd dense = p;
  const Eigen::SelfAdjointEigenSolver<Eigen::MatrixXd> eigen(dense);
  if (eigen.info() != Eigen::Success) return;  // the pivoted factor stands
  kind_ = Kind::kEigen;
  const Eigen::VectorXd &lambda = eigen.eigenvalues();
  std::vector<Eigen::Index> kept;
  // What is left out, V diag(lambda dropped) V', has the largest dropped eigenvalue in magnitude
  // as its norm, to the eigensolver's rounding (a few rounding units a column of ||S||).
  dropped_eigenvalue_ = kRoundingPerColumn * n_ * scaled_norm_;
  double dropped = 0.0;
  for (Eigen::Index k = 0; k < lambda.size(); ++k) {
    if (lambda[k] > kDrop)
      kept.push_back(k);
    else
      dropped = std::max(dropped, std::fabs(lambda[k]));
  }
  dropped_eigenvalue_ += dropped;
  const int rank = static_cast<int>(kept.size());
  dense_.resize(n_, rank);
  pivot_.resize(rank);
  for (int r = 0; r < rank; ++r) {
    dense_.col(r) = eigen.eigenvectors().col(kept[static_cast<size_t>(r)]);
    pivot_[r] = lambda[kept[static_cast<size_t>(r)]];
  }
  const Eigen::MatrixXd f = pivot_.cwiseSqrt().asDiagonal() * dense_.transpose();
  f_ = f.sparseView();
}

// An up-looking LDL' factorisation (as in T. Davis's LDL) of P + shift I in the approximate minimum
// degree order, whose pivots at most kDrop times the largest diagonal entry are taken as zeros:
// their columns of L are left out. False when the factor does not reproduce P on a probe.
bool PsdFactor::factor_sparse(const SparseMatrix &p, double shift) {
  kind_ = Kind::kSparse;
  least_dropped_ = 0.0;
  Eigen::PermutationMatrix<Eigen::Dynamic, Eigen::Dynamic, int> pinv, perm;
  Eigen::AMDOrdering<int> amd;
  amd(p, pinv);
  perm = pinv.inverse();
  SparseMatrix a(n_, n_);  // P in the factor's order, upper triangle
  a.selfadjointView<Eigen::Upper>() = p.selfadjointView<Eigen::Lower>().twistedBy(perm);
  piqp::ask_stop();
  order_.assign(pinv.indices().data(), pinv.indices().data() + n_);

  // The elimination tree and the count of each column of L.
  std::vector<int> parent(static_cast<size_t>(n_)), flag(static_cast<size_t>(n_)),
      count(static_cast<size_t>(n_), 0);
  long steps = 0;
  for (int k = 0; k < n_; ++k) {
    if (steps >= kStepsBetweenQuestions) {
      steps = 0;
      piqp::ask_stop();
    }
    parent[static_cast<size_t>(k)] = -1;
    flag[static_cast<size_t>(k)] = k;
    for (SparseMatrix::InnerIterator it(a, k); it; ++it)
      for (int i = it.row(); i < k && flag[static_cast<size_t>(i)] != k;
           i = parent[static_cast<size_t>(i)]) {
        if (parent[static_cast<size_t>(i)] == -1) parent[static_cast<size_t>(i)] = k;
        ++count[static_cast<size_t>(i)];
        flag[static_cast<size_t>(i)] = k;
        ++steps;
      }
  }
  std::vector<int> start(static_cast<size_t>(n_) + 1, 0);
  for (int k = 0; k < n_; ++k)
    start[static_cast<size_t>(k) + 1] =
        start[static_cast<size_t>(k)] + count[static_cast<size_t>(k)];
  piqp::ask_stop();

  // The numeric factorisation, row by row of L.
  const size_t nnz = static_cast<size_t>(start.back());
  std::vector<int> row(nnz), filled(static_cast<size_t>(n_), 0), pattern(static_cast<size_t>(n_));
  std::vector<double> val(nnz), y(static_cast<size_t>(n_), 0.0);
  pivot_ = Eigen::VectorXd::Zero(n_);
  const double drop = shift > 0.0 ? 0.0 : kDrop * largest_diagonal(p);
  steps = 0;
  for (int k = 0; k < n_; ++k) {
    if (steps >= kStepsBetweenQuestions) {
      steps = 0;
      piqp::ask_stop();
    }
    int top = n_;
    flag[static_cast<size_t>(k)] = k;
    for (SparseMatrix::InnerIterator it(a, k); it; ++it) {
      int i = it.row();
      y[static_cast<size_t>(i)] += it.value();
      int len = 0;
      for (; i < k && flag[static_cast<size_t>(i)] != k; i = parent[static_cast<size_t>(i)]) {
        pattern[static_cast<size_t>(len++)] = i;
        flag[static_cast<size_t>(i)] = k;
      }
      while (len > 0) pattern[static_cast<size_t>(--top)] = pattern[static_cast<size_t>(--len)];
    }
    double d = y[static_cast<size_t>(k)] + shift;
    y[static_cast<size_t>(k)] = 0.0;
    for (; top < n_; ++top) {
      const int i = pattern[static_cast<size_t>(top)];
      const double yi = y[static_cast<size_t>(i)];
      y[static_cast<size_t>(i)] = 0.0;
      const int from = start[static_cast<size_t>(i)];
      const int to = from + filled[static_cast<size_t>(i)];
      for (int q = from; q < to; ++q)
        y[static_cast<size_t>(row[static_cast<size_t>(q)])] -= val[static_cast<size_t>(q)] * yi;
      steps += 1 + to - from;
      // A dropped pivot's column stays zero: in exact arithmetic its entries were zeros too.
      const double l = pivot_[i] > 0.0 ? yi / pivot_[i] : 0.0;
      d -= l * yi;
      row[static_cast<size_t>(to)] = k;
      val[static_cast<size_t>(to)] = l;
      ++filled[static_cast<size_t>(i)];
    }
    if (shift > 0.0 && !(d > 0.0)) return false;
    pivot_[k] = d > drop ? d : 0.0;
    if (!(d > drop)) least_dropped_ = std::min(least_dropped_, d);
  }
  lower_.resize(n_, n_);
  std::vector<Triplet> lt, ft;
  lt.reserve(nnz);
  std::vector<int> rank_row(static_cast<size_t>(n_), -1);
  int rank = 0;
  for (int k = 0; k < n_; ++k)
    if (pivot_[k] > 0.0) rank_row[static_cast<size_t>(k)] = rank++;
  for (int k = 0; k < n_; ++k) {
    const int r = rank_row[static_cast<size_t>(k)];
    const double root = r >= 0 ? std::sqrt(pivot_[k]) : 0.0;
    if (r >= 0) ft.emplace_back(r, order_[static_cast<size_t>(k)], root);
    for (int q = start[static_cast<size_t>(k)]; q < start[static_cast<size_t>(k) + 1]; ++q) {
      const double l = val[static_cast<size_t>(q)];
      if (l == 0.0) continue;
      lt.emplace_back(row[static_cast<size_t>(q)], k, l);
      if (r >= 0)
        ft.emplace_back(r, order_[static_cast<size_t>(row[static_cast<size_t>(q)])], root * l);
    }
  }
  lower_.setFromTriplets(lt.begin(), lt.end());
  f_.resize(rank, n_);
  f_.setFromTriplets(ft.begin(), ft.end());
  piqp::ask_stop();

  const Eigen::VectorXd v = probe_vector(n_);
  const Eigen::VectorXd err = f_.transpose() * (f_ * v) - p * v - shift * v;
  const Eigen::VectorXd size = p.cwiseAbs() * v.cwiseAbs() + shift * v.cwiseAbs();
  return err.cwiseAbs().maxCoeff() <= kProbe * std::max(size.maxCoeff(), 1e-300);
}

double PsdFactor::dropped_excess(const Eigen::VectorXd &reach) const {
  // A pivoted factor's dropped pivots measure its own cancellation as much as the form (a sparse
  // B B' of 8000 columns, semidefinite to the last digit, drops pivots of -1.5e-8 ||S||): only
  // the eigenvalues tell.
  if (kind_ != Kind::kEigen) return -1.0;
  if (!(dropped_eigenvalue_ > 0.0)) return 0.0;  // nothing dropped reaches anywhere
  double square = 0.0;                           // |D^1/2 x|^2 at the reach
  for (int j = 0; j < n_; ++j) square += root_[j] * root_[j] * reach[j] * reach[j];
  return dropped_eigenvalue_ * square;
}

// P z = b is S u = D^-1/2 b with z = D^-1/2 u.
Eigen::VectorXd PsdFactor::solve(const Eigen::VectorXd &b) const {
  return solve_scaled(b.cwiseQuotient(root_)).cwiseQuotient(root_);
}

Eigen::VectorXd PsdFactor::solve_scaled(const Eigen::VectorXd &b) const {
  Eigen::VectorXd z = Eigen::VectorXd::Zero(n_);
  switch (kind_) {
    case Kind::kDiagonal:
      for (int j = 0; j < n_; ++j)
        if (pivot_[j] > 0.0) z[j] = b[j] / pivot_[j];
      return z;
    case Kind::kDense: {
      const int rank = static_cast<int>(dense_.cols());
      Eigen::VectorXd u(rank);
      for (int i = 0; i < rank; ++i) u[i] = b[order_[static_cast<size_t>(i)]];
      const auto l11 = dense_.topRows(rank).triangularView<Eigen::Lower>();
      l11.solveInPlace(u);
      l11.transpose().solveInPlace(u);
      for (int i = 0; i < rank; ++i) z[order_[static_cast<size_t>(i)]] = u[i];
      return z;
    }
    case Kind::kEigen:
      return dense_ * (dense_.transpose() * b).cwiseQuotient(pivot_);
    case Kind::kSparse: {
      Eigen::VectorXd u(n_);
      for (int i = 0; i < n_; ++i) u[i] = b[order_[static_cast<size_t>(i)]];
      for (int k = 0; k < n_; ++k)
        for (SparseMatrix::InnerIterator it(lower_, k); it; ++it) u[it.row()] -= it.value() * u[k];
      for (int k = 0; k < n_; ++k) u[k] = pivot_[k] > 0.0 ? u[k] / pivot_[k] : 0.0;
      for (int k = n_ - 1; k >= 0; --k)
        for (SparseMatrix::InnerIterator it(lower_, k); it; ++it) u[k] -= it.value() * u[it.row()];
      for (int i = 0; i < n_; ++i) z[order_[static_cast<size_t>(i)]] = u[i];
      return z;
    }
  }
  return z;
}

}  // namespace vln
