// The factor of a semidefinite matrix by its rank: diagonal, dense with diagonal pivoting, or a
// sparse LDL' in a fill-reducing order that drops its zero pivots; and, for a form below zero
// beyond its rounding, a bound of what the factor leaves out.
#include "psd_factor.hpp"

#include <Eigen/Householder>
#include <Eigen/OrderingMethods>
#include <Eigen/QR>
#include <algorithm>
#include <cmath>
#include <limits>
#include <piqp/typedefs.hpp>
#include <utility>
#include <vector>

namespace vln {
namespace {

using SparseMatrix = PsdFactor::SparseMatrix;
using Triplet = Eigen::Triplet<double, int>;

constexpr double kDrop = FormRounding::kDrop;
// A matrix holding at least this share of its n^2 places, or of at most kSmall columns, is
// factorised as a dense one.
constexpr double kDenseShare = 0.3;
constexpr int kSmall = 16;
// The dense factorisation's panels, and the blocks of columns by which a panel updates the rest:
// it asks whether to stop between two blocks.
constexpr int kPanel = 64;
constexpr int kUpdate = 256;
// The sparse factor must reproduce P on a probe vector within this share of |P| |v|; one that drops
// pivots, within the second, or it gives way to the factor of S shifted by its rounding.
constexpr double kProbe = 1e-8;
constexpr double kReproduces = 1e-10;
// The inner steps of the sparse factorisation between two stop questions: a few milliseconds.
constexpr long kStepsBetweenQuestions = 1L << 22;
// The products with S that turn a pivoted factor's range into S's positive eigenspace
// (factor_ritz).
constexpr int kRitzSteps = 2;
// The shifts a sparse factor of a form convex only within rounding tries, the rounding times
// powers of this ratio up to the convexity test's shift: the least that factorises is known
// within this ratio, after a handful of numeric factorisations (a binary search of the powers).
constexpr double kShiftRatio = 4.0;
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
// diagonal entry left is at most drop. Returns the rank.
int pivoted_cholesky(Eigen::MatrixXd &a, std::vector<int> &order, double drop) {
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
      if (!(d > drop)) return j;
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

// The block a pivoted factorisation of rank `rank` left, Z = S22 - L21 L21' (the Schur complement
// of its pivots, in the factor's order), from a as pivoted_cholesky left it: its own panel's
// columns not yet taken from it.
Eigen::MatrixXd dropped_block(const Eigen::MatrixXd &a, int rank) {
  const int n = static_cast<int>(a.rows()), m = n - rank;
  Eigen::MatrixXd z = a.bottomRightCorner(m, m).selfadjointView<Eigen::Lower>();
  const int k0 = rank / kPanel * kPanel;
  if (rank > k0) {
    const auto pending = a.block(rank, k0, m, rank - k0);
    z.noalias() -= pending * pending.transpose();
  }
  return z;
}

// Whether the dense symmetric s (both triangles) plus shift I is positive definite: its pivoted
// Cholesky factorisation keeps every pivot above zero.
bool dense_positive_definite(const SparseMatrix &s, double shift) {
  Eigen::MatrixXd a(s);
  a.diagonal().array() += shift;
  std::vector<int> order;
  return pivoted_cholesky(a, order, 0.0) == a.rows();
}

// Weights w with -x'Rx <= sum_i w_i x_i^2 (Gershgorin, by row: |x_i x_j| <= (x_i^2 + x_j^2) / 2).
Eigen::VectorXd gershgorin_weights(const Eigen::MatrixXd &r) {
  Eigen::VectorXd w(r.rows());
  for (Eigen::Index i = 0; i < r.rows(); ++i)
    w[i] = std::max(0.0, r.row(i).cwiseAbs().sum() - std::fabs(r(i, i)) - r(i, i));
  return w;
}

// P without the entries of the columns shares takes as zero, and weights w with -x'Dx <= sum_i
// w_i x_i^2 for D those entries (Gershgorin's, each product |2 x_i x_j| split between the two
// squares in the ratio of the columns' reaches, which is exact at the box's corners: a column far
// larger than its neighbour does not lend them its reach); *beyond where one of those columns held
// an entry beyond the form's own rounding.
SparseMatrix drop_rounding(const SparseMatrix &p, const RoundingShares *shares,
                           Eigen::VectorXd &weights, bool *beyond) {
  const int n = static_cast<int>(p.cols());
  weights = Eigen::VectorXd::Zero(n);
  *beyond = false;
  SparseMatrix kept = p;
  if (shares == nullptr) return kept;
  std::vector<char> dropped(static_cast<size_t>(n), 0);
  bool any = false;
  for (int j = 0; j < n; ++j)
    if (shares->dropped(j)) {
      dropped[static_cast<size_t>(j)] = 1;
      any = true;
      *beyond = *beyond || FormRounding::beyond_own(shares->column[static_cast<size_t>(j)]);
    }
  if (!any) return kept;
  Eigen::VectorXd square = Eigen::VectorXd::Zero(n);
  for (int j = 0; j < n; ++j)
    for (SparseMatrix::InnerIterator it(p, j); it; ++it) {
      const int i = static_cast<int>(it.row());
      if (!dropped[static_cast<size_t>(i)] && !dropped[static_cast<size_t>(j)]) continue;
      if (i == j) {
        square[j] += it.value();
        continue;
      }
      // This entry's half of |2 P_ij x_i x_j| <= |P_ij| (x_i^2 r_j / r_i + x_j^2 r_i / r_j).
      double ratio = 1.0;
      if (shares->reach.size() == static_cast<size_t>(n)) {
        const double ri = shares->reach[static_cast<size_t>(i)];
        const double rj = shares->reach[static_cast<size_t>(j)];
        if (ri > 0.0 && rj > 0.0 && std::isfinite(ri) && std::isfinite(rj)) ratio = rj / ri;
      }
      weights[i] += std::fabs(it.value()) * ratio;
    }
  weights = (weights - square).cwiseMax(0.0);
  kept.prune([&](int i, int j, double) {
    return !dropped[static_cast<size_t>(i)] && !dropped[static_cast<size_t>(j)];
  });
  return kept;
}

}  // namespace

RoundingShares rounding_shares(const SparseMatrix &p, std::span<const double> reach) {
  const int n = static_cast<int>(p.cols());
  constexpr double kNone = std::numeric_limits<double>::infinity();
  RoundingShares r;
  r.column.assign(static_cast<size_t>(n), kNone);
  r.square.assign(static_cast<size_t>(n), 0.0);
  if (reach.size() != static_cast<size_t>(n)) return r;
  r.reach.assign(reach.begin(), reach.end());
  const auto bounded = [&](int j) { return std::isfinite(reach[static_cast<size_t>(j)]); };
  Eigen::VectorXd d = Eigen::VectorXd::Zero(n);
  double norm = 0.0;  // the largest row sum of |P_ik| reach_i reach_k over the bounded columns
  for (int j = 0; j < n; ++j) {
    double sum = 0.0;
    for (SparseMatrix::InnerIterator it(p, j); it; ++it) {
      if (it.row() == j) d[j] += it.value();
      if (bounded(j) && bounded(static_cast<int>(it.row())))
        sum += std::fabs(it.value()) * reach[static_cast<size_t>(it.row())] *
               reach[static_cast<size_t>(j)];
    }
    norm = std::max(norm, sum);
  }
  const auto share = [&](int i, int k, double v) {
    if (!bounded(i) || !bounded(k)) return kNone;
    const double term =
        std::fabs(v) * reach[static_cast<size_t>(i)] * reach[static_cast<size_t>(k)];
    return term == 0.0 ? 0.0 : term / norm;
  };
  // The columns without a unit of their own: a square not above zero, or a 2 x 2 minor below zero
  // (the entry against the roots of the two squares, one at a time so as not to overflow).
  std::vector<char> unscaled(static_cast<size_t>(n), 0);
  for (int j = 0; j < n; ++j) unscaled[static_cast<size_t>(j)] = !(d[j] > 0.0);
  for (int j = 0; j < n; ++j)
    for (SparseMatrix::InnerIterator it(p, j); it; ++it) {
      const int i = static_cast<int>(it.row());
      if (i == j || it.value() == 0.0 || !(d[i] > 0.0) || !(d[j] > 0.0)) continue;
      if (std::fabs(it.value()) / std::sqrt(d[i]) / std::sqrt(d[j]) > 1.0)
        unscaled[static_cast<size_t>(i)] = unscaled[static_cast<size_t>(j)] = 1;
    }
  for (int j = 0; j < n; ++j) {
    if (d[j] != 0.0) r.square[static_cast<size_t>(j)] = share(j, j, d[j]);
    if (!unscaled[static_cast<size_t>(j)]) continue;
    double worst = 0.0;
    for (SparseMatrix::InnerIterator it(p, j); it; ++it)
      if (it.value() != 0.0)
        worst = std::max(worst, share(static_cast<int>(it.row()), j, it.value()));
    r.column[static_cast<size_t>(j)] = worst;
  }
  return r;
}

PsdFactor::PsdFactor(const SparseMatrix &p, const RoundingShares *shares)
    : n_(static_cast<int>(p.cols())) {
  Eigen::VectorXd rounding_weights;
  bool rounded = false;
  const SparseMatrix kept = drop_rounding(p, shares, rounding_weights, &rounded);
  root_ = Eigen::VectorXd::Ones(n_);
  for (int j = 0; j < n_; ++j)
    for (SparseMatrix::InnerIterator it(kept, j); it; ++it)
      if (it.row() == j && it.value() > 0.0 && std::isfinite(it.value()))
        root_[j] = std::sqrt(it.value());
  // One factor at a time: the product of two roots can overflow where the scaled entry does not.
  SparseMatrix s = kept;
  for (int j = 0; j < n_; ++j)
    for (SparseMatrix::InnerIterator it(s, j); it; ++it)
      it.valueRef() = it.value() / root_[it.row()] / root_[j];
  for (int j = 0; j < n_; ++j) scaled_norm_ = std::max(scaled_norm_, s.col(j).cwiseAbs().sum());
  dropped_ = Eigen::VectorXd::Zero(n_);
  factor(s);
  f_ = f_ * root_.asDiagonal();
  // x'Px - x'F'Fx = u'(S - F_S'F_S)u with u = D^1/2 x; a column without terms (a linear one of a
  // cone row's rest, or one taken as zero) has no part dropped.
  dropped_ = dropped_.cwiseProduct(root_.cwiseAbs2());
  for (int j = 0; j < n_; ++j)
    if (s.col(j).nonZeros() == 0 || s.col(j).cwiseAbs().sum() == 0.0) dropped_[j] = 0.0;
  within_rounding_ = within_rounding_ || rounded;
  if (within_rounding_) dropped_ += rounding_weights;
}

void PsdFactor::factor(const SparseMatrix &s) {
  bool diagonal = true;
  for (int j = 0; j < n_ && diagonal; ++j)
    for (SparseMatrix::InnerIterator it(s, j); it; ++it)
      if (it.row() != j && it.value() != 0.0) diagonal = false;
  if (diagonal) {
    factor_diagonal(s);
    return;
  }
  const double places = static_cast<double>(n_) * n_;
  if (n_ <= kSmall || static_cast<double>(s.nonZeros()) >= kDenseShare * places) {
    factor_dense(s);
    return;
  }
  const SparsePattern pattern = analyse(s);
  const bool probed = factor_sparse(s, pattern, 0.0);
  if (probed && rank() == n_) return;  // definite
  // Pivots were dropped, so S is semidefinite at best: it is so to its rounding where S + rounding
  // I factorises. The factor with its drops stands only where it reproduces S (without diagonal
  // pivoting, the pivots it drops can be its own cancellation, and the columns it leaves out not
  // zeros); else the shifted factor, whose F'F exceeds S by the rounding alone.
  const double rounding = FormRounding::rounding(scaled_norm_);
  const bool close = probed && reproduces(s);
  SparseMatrix f = std::move(f_), lower = std::move(lower_);
  Eigen::VectorXd pivot = std::move(pivot_);
  if (!factor_sparse(s, pattern, rounding)) {
    factor_sparse_within_rounding(s, pattern);
    return;
  }
  if (close) {
    f_ = std::move(f);
    lower_ = std::move(lower);
    pivot_ = std::move(pivot);
  }
}

void PsdFactor::factor_diagonal(const SparseMatrix &s) {
  kind_ = Kind::kDiagonal;
  const double drop = kDrop * largest_diagonal(s);
  const double rounding = FormRounding::rounding(scaled_norm_);
  pivot_ = Eigen::VectorXd::Zero(n_);
  std::vector<Triplet> t;
  for (int j = 0; j < n_; ++j) {
    double v = 0.0;
    for (SparseMatrix::InnerIterator it(s, j); it; ++it) v += it.value();
    if (!(v > drop)) {
      if (v < -rounding) within_rounding_ = true;
      dropped_[j] = std::max(0.0, -v);
      continue;
    }
    pivot_[j] = v;
    t.emplace_back(static_cast<int>(t.size()), j, std::sqrt(v));
  }
  if (!within_rounding_) dropped_.setZero();
  f_.resize(static_cast<int>(t.size()), n_);
  f_.setFromTriplets(t.begin(), t.end());
}

void PsdFactor::factor_dense(const SparseMatrix &s) {
  kind_ = Kind::kDense;
  Eigen::MatrixXd a(s);
  const double drop = kDrop * std::max(0.0, a.diagonal().maxCoeff());
  const int rank = pivoted_cholesky(a, order_, drop);
  dense_ = a.leftCols(rank).triangularView<Eigen::Lower>();
  std::vector<Triplet> t;
  t.reserve(static_cast<size_t>(rank) * static_cast<size_t>(n_));
  for (int k = 0; k < rank; ++k)
    for (int i = k; i < n_; ++i)
      if (dense_(i, k) != 0.0) t.emplace_back(k, order_[static_cast<size_t>(i)], dense_(i, k));
  f_.resize(rank, n_);
  f_.setFromTriplets(t.begin(), t.end());
  if (rank == n_) return;
  // x'Sx = |L'x|^2 + x2'Z x2 >= -|x2|^2 max(w) for Z the block of the dropped pivots and w its
  // Gershgorin weights: where they are within the rounding, so is S (a product semidefinite to its
  // last digit, at a fraction of the cost of factorising S + rounding I, which decides the rest).
  const double rounding = FormRounding::rounding(scaled_norm_);
  if (gershgorin_weights(dropped_block(a, rank)).maxCoeff() <= rounding ||
      dense_positive_definite(s, rounding))
    return;
  within_rounding_ = true;
  factor_ritz(s, rank);
}

// S below zero beyond its rounding, on the dense road. The pivoted factor L drops the Schur
// complement of its pivots, which lies far below the form itself (by the growth of the kept
// pivots' multipliers: -e n for J - e I of n columns, whose least eigenvalue is -e; 100 times
// -e for a random B'B of rank 20 over 400 columns, less e I), and L L' is flat along directions
// tilted from the form's own (min -sum x over J - e I is bounded on the form, not on L L'). Its
// range is S's positive eigenspace but for that tilt, which each product with S shrinks by the
// ratio of the form's part below zero to its least kept eigenvalue: two such steps from range(L)
// give a basis U of the positive eigenspace to rounding, and F = C'U' with C C' = U'SU (pivoted),
// F'F = U U'S U U', the form's semidefinite part as its eigenvectors would give it, in some n^2 r
// multiply-adds where they take some 9 n^3. What F leaves out, R = S - F'F, is bounded by
// Gershgorin's weights: x'(F'F - S)x = -x'Rx <= sum_i w_i x_i^2.
void PsdFactor::factor_ritz(const SparseMatrix &s, int rank) {
  const Eigen::MatrixXd dense(s);
  if (rank == 0) {  // nothing kept: all of S is left out
    dropped_ = gershgorin_weights(dense);
    return;
  }
  Eigen::MatrixXd u(n_, rank);
  for (int i = 0; i < n_; ++i) u.row(order_[static_cast<size_t>(i)]) = dense_.row(i);
  Eigen::HouseholderQR<Eigen::MatrixXd> qr;
  const auto orthonormal = [&](const Eigen::MatrixXd &m) {
    qr.compute(m);
    return Eigen::MatrixXd(qr.householderQ() * Eigen::MatrixXd::Identity(n_, rank));
  };
  u = orthonormal(u);
  for (int step = 0; step < kRitzSteps; ++step) {
    piqp::ask_stop();
    u = orthonormal(dense * u);
  }
  piqp::ask_stop();
  Eigen::MatrixXd t = u.transpose() * (dense * u);
  t = (0.5 * (t + t.transpose())).eval();
  std::vector<int> order;
  const int kept = pivoted_cholesky(t, order, kDrop * std::max(0.0, t.diagonal().maxCoeff()));
  // F = C'U' with U's columns in C's order.
  Eigen::MatrixXd f(kept, n_);
  for (int k = 0; k < kept; ++k) {
    f.row(k).setZero();
    for (int i = k; i < rank; ++i)
      f.row(k) += t(i, k) * u.col(order[static_cast<size_t>(i)]).transpose();
  }
  piqp::ask_stop();
  const Eigen::MatrixXd residual = dense - f.transpose() * f;
  dropped_ = gershgorin_weights(residual);
  f_ = f.sparseView();
}

PsdFactor::SparsePattern PsdFactor::analyse(const SparseMatrix &p) {
  const int n = static_cast<int>(p.cols());
  SparsePattern sym;
  Eigen::PermutationMatrix<Eigen::Dynamic, Eigen::Dynamic, int> pinv, perm;
  Eigen::AMDOrdering<int> amd;
  amd(p, pinv);
  perm = pinv.inverse();
  sym.upper.resize(n, n);
  sym.upper.selfadjointView<Eigen::Upper>() = p.selfadjointView<Eigen::Lower>().twistedBy(perm);
  piqp::ask_stop();
  sym.order.assign(pinv.indices().data(), pinv.indices().data() + n);
  const SparseMatrix &a = sym.upper;
  std::vector<int> flag(static_cast<size_t>(n)), count(static_cast<size_t>(n), 0);
  sym.parent.assign(static_cast<size_t>(n), -1);
  long steps = 0;
  for (int k = 0; k < n; ++k) {
    if (steps >= kStepsBetweenQuestions) {
      steps = 0;
      piqp::ask_stop();
    }
    flag[static_cast<size_t>(k)] = k;
    for (SparseMatrix::InnerIterator it(a, k); it; ++it)
      for (int i = it.row(); i < k && flag[static_cast<size_t>(i)] != k;
           i = sym.parent[static_cast<size_t>(i)]) {
        if (sym.parent[static_cast<size_t>(i)] == -1) sym.parent[static_cast<size_t>(i)] = k;
        ++count[static_cast<size_t>(i)];
        flag[static_cast<size_t>(i)] = k;
        ++steps;
      }
  }
  sym.start.assign(static_cast<size_t>(n) + 1, 0);
  for (int k = 0; k < n; ++k)
    sym.start[static_cast<size_t>(k) + 1] =
        sym.start[static_cast<size_t>(k)] + count[static_cast<size_t>(k)];
  piqp::ask_stop();
  return sym;
}

// An up-looking LDL' factorisation (as in T. Davis's LDL) of S + shift I in the pattern's order,
// whose pivots at most kDrop times the largest diagonal entry are taken as zeros: their columns of
// L are left out. False when a pivot of a shifted S is not positive, or when the factor does not
// reproduce S on a probe.
bool PsdFactor::factor_sparse(const SparseMatrix &p, const SparsePattern &pattern, double shift) {
  kind_ = Kind::kSparse;
  order_ = pattern.order;
  const SparseMatrix &a = pattern.upper;
  const std::vector<int> &parent = pattern.parent, &start = pattern.start;
  const size_t nnz = static_cast<size_t>(start.back());
  std::vector<int> row(nnz), filled(static_cast<size_t>(n_), 0),
      pattern_of(static_cast<size_t>(n_)), flag(static_cast<size_t>(n_));
  std::vector<double> val(nnz), y(static_cast<size_t>(n_), 0.0);
  pivot_ = Eigen::VectorXd::Zero(n_);
  const double drop = shift > 0.0 ? 0.0 : kDrop * largest_diagonal(p);
  long steps = 0;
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
        pattern_of[static_cast<size_t>(len++)] = i;
        flag[static_cast<size_t>(i)] = k;
      }
      while (len > 0)
        pattern_of[static_cast<size_t>(--top)] = pattern_of[static_cast<size_t>(--len)];
    }
    double d = y[static_cast<size_t>(k)] + shift;
    y[static_cast<size_t>(k)] = 0.0;
    for (; top < n_; ++top) {
      const int i = pattern_of[static_cast<size_t>(top)];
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

// S below zero beyond its rounding: F is the factor of S + delta I, delta the least shift that
// factorises of the rounding times powers of kShiftRatio up to the convexity test's shift (found
// by a binary search of the powers, the order and pattern analysed once). F'F = S + delta I, so
// the form lies below F'F by delta |u|^2 and the factorisation's rounding. Where not even that
// shift factorises, the dense road's factor of S's semidefinite part.
void PsdFactor::factor_sparse_within_rounding(const SparseMatrix &s, const SparsePattern &pattern) {
  within_rounding_ = true;
  const double rounding = FormRounding::rounding(scaled_norm_);
  const double widest = FormRounding::kShift * scaled_norm_;
  int top = 1;
  while (rounding * std::pow(kShiftRatio, top) < widest) ++top;
  const auto shift = [&](int k) { return rounding * std::pow(kShiftRatio, k); };
  if (!factor_sparse(s, pattern, shift(top))) {
    factor_dense(s);
    return;
  }
  int fails = 0, passes = top, last = top;  // the power 0 (the rounding) failed, `top` factorises
  while (passes - fails > 1) {
    last = (fails + passes) / 2;
    (factor_sparse(s, pattern, shift(last)) ? passes : fails) = last;
  }
  if (last != passes) factor_sparse(s, pattern, shift(passes));
  dropped_.setConstant(shift(passes));
}

// Whether F'F reproduces S on two probes v within kReproduces of |S| |v|: the cone is then the row
// to that share of its terms, far within the check's tolerances.
bool PsdFactor::reproduces(const SparseMatrix &s) const {
  Eigen::VectorXd v = probe_vector(n_);
  for (int pass = 0; pass < 2; ++pass) {
    const Eigen::VectorXd err = f_.transpose() * (f_ * v) - s * v;
    const double size = (s.cwiseAbs() * v.cwiseAbs()).maxCoeff();
    if (!(err.cwiseAbs().maxCoeff() <= kReproduces * size)) return false;
    v = v.reverse().eval();
  }
  return true;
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
