// Which engine solves a model: HiGHS takes LP, MIP and convex continuous QP, SCIP the rest.
#include <Eigen/Cholesky>
#include <Eigen/SparseCholesky>
#include <Eigen/SparseCore>
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <limits>
#include <numeric>
#include <random>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "cholesky_work.hpp"
#include "errors.hpp"
#include "psd_factor.hpp"
#include "qcqp_cone.hpp"
#include "scip_api.hpp"
#include "scip_solve.hpp"

namespace vln {
namespace {

using SparseMatrix = Eigen::SparseMatrix<double, Eigen::ColMajor, int>;
using Clock = std::chrono::steady_clock;

// A block passes when S + kShift ||S||_inf I is positive definite, S being the block scaled to a
// unit diagonal (D^-1/2 H D^-1/2): the test does not depend on the variables' units, singular
// semidefinite matrices such as that of (x - y)^2 pass, and the rounding of the factorisation
// (far below this shift) cannot make a clearly indefinite one pass. A quadratic row's block is
// semidefinite beyond doubt where S + rounding I factorises with the form's own rounding
// (FormRounding, which the factor of its cone judges by too); one that needs kShift is
// semidefinite only within rounding, and the log says so.
constexpr double kShift = FormRounding::kShift;
// The work of the two factorisations, in multiply-adds of the dense one. Measured on one core
// with this build's flags (g++ -O3, no instruction set beyond the x86-64 baseline) on
// factorisations of 0.003 s to 2 s: the dense blocked one does its n^3 / 3 multiply-adds at 1.0e10
// to 1.4e10 a second, the simplicial sparse one its work estimate (the sum of the squared column
// counts of the factor) at 1.9e9 to 3.3e9 a second, on dense, random B'B and grid blocks alike:
// a unit of the sparse estimate costs about six dense multiply-adds. The rates only relate the
// two; the limits are counts, so that the verdict does not depend on the machine or its load.
constexpr double kSparseWeight = 6.0;
// A block holding at least this share of the n^2 entries of its matrix is factorised whatever the
// work: its factor holds at least its own entries, so no engine factorises it for much less, and
// the user already built those terms (6.5 million at 3600 columns).
constexpr double kNearlyDense = 0.5;
// Columns of a panel of the dense factorisation; the time is checked between panels.
constexpr Eigen::Index kPanel = 256;
// The Lanczos basis kept for reorthogonalisation: at most this many bytes.
constexpr double kBasisBytes = 256.0 * 1024 * 1024;
// Steps between the looks at the smallest Ritz value.
constexpr int kLookEvery = 10;
// The smallest Ritz value has settled once its residual bound is below this share of ||S||_inf.
constexpr double kSettled = 1e-8;
// The search's start, the same on every run, so that its verdict is too.
constexpr uint64_t kSearchSeed = 0x5eed;

// kUnsettled: the search for negative curvature found none, but did not settle either.
enum class Curvature { kNonnegative, kNegative, kUnsettled, kOutOfTime };

int find_root(std::vector<int> &parent, int i) {
  while (parent[static_cast<size_t>(i)] != i) {
    int &p = parent[static_cast<size_t>(i)];
    p = parent[static_cast<size_t>(p)];
    i = p;
  }
  return i;
}

double seconds_since(Clock::time_point t) {
  return std::chrono::duration<double>(Clock::now() - t).count();
}

// Scales the symmetric h in place to D^-1/2 h D^-1/2 (D its diagonal; columns without a diagonal
// entry are left as they are), and returns false when h is indefinite at once: a negative
// diagonal entry (e_i'h e_i < 0), or a zero one whose row holds a nonzero entry (x_i = t, x_j = 1
// gives 2 t h_ij + h_jj, negative for some t).
bool scale_to_unit_diagonal(SparseMatrix &h) {
  const Eigen::Index n = h.cols();
  Eigen::VectorXd d = Eigen::VectorXd::Zero(n);
  for (Eigen::Index j = 0; j < n; ++j)
    for (SparseMatrix::InnerIterator it(h, j); it; ++it)
      if (it.row() == j) d[j] = it.value();
  for (Eigen::Index j = 0; j < n; ++j)
    if (d[j] < 0.0) return false;
  for (Eigen::Index j = 0; j < n; ++j)
    for (SparseMatrix::InnerIterator it(h, j); it; ++it)
      if (it.value() != 0.0 && (d[j] == 0.0 || d[it.row()] == 0.0)) return false;
  Eigen::VectorXd scale = (d.array() > 0.0).select(d.cwiseSqrt().cwiseInverse(), 1.0);
  // One factor at a time: the product of two scales can overflow where the scaled entry does not.
  for (Eigen::Index j = 0; j < n; ++j)
    for (SparseMatrix::InnerIterator it(h, j); it; ++it)
      it.valueRef() = it.value() * scale[it.row()] * scale[j];
  return true;
}

// The blocked (right-looking) Cholesky factorisation of the lower triangle of a, in place, panel
// by panel with the time checked between them; it stops at the first pivot that is not positive.
Curvature dense_cholesky(Eigen::MatrixXd &a, TimeBudget *budget) {
  const Eigen::Index n = a.rows();
  for (Eigen::Index k = 0; k < n; k += kPanel) {
    const Eigen::Index b = std::min(kPanel, n - k), rest = n - k - b;
    Eigen::Ref<Eigen::MatrixXd> diagonal = a.block(k, k, b, b);
    Eigen::LLT<Eigen::Ref<Eigen::MatrixXd>> panel(diagonal);
    if (panel.info() != Eigen::Success) return Curvature::kNegative;
    if (rest > 0) {
      auto below = a.block(k + b, k, rest, b);
      a.block(k, k, b, b)
          .adjoint()
          .triangularView<Eigen::Upper>()
          .solveInPlace<Eigen::OnTheRight>(below);
      a.block(k + b, k + b, rest, rest).selfadjointView<Eigen::Lower>().rankUpdate(below, -1.0);
    }
    if (budget != nullptr && budget->spent()) return Curvature::kOutOfTime;
  }
  return Curvature::kNonnegative;
}

// The tridiagonal matrix of a Lanczos run: alpha on its diagonal, beta beside it (one shorter).
struct Tridiagonal {
  std::vector<double> alpha, beta;

  // How many of its eigenvalues lie below x: the negative pivots of the LDL' factorisation of
  // T - x I (Sturm).
  int count_below(double x) const {
    int count = 0;
    double d = 1.0;
    for (size_t i = 0; i < alpha.size(); ++i) {
      d = alpha[i] - x - (i > 0 ? beta[i - 1] * beta[i - 1] / d : 0.0);
      if (d == 0.0) d = -std::numeric_limits<double>::min();
      count += d < 0.0;
    }
    return count;
  }
  // Its smallest eigenvalue, by bisection from the Gershgorin interval.
  double smallest() const {
    double lo = kInf, hi = -kInf;
    for (size_t i = 0; i < alpha.size(); ++i) {
      double r = (i > 0 ? std::fabs(beta[i - 1]) : 0.0) +
                 (i + 1 < alpha.size() ? std::fabs(beta[i]) : 0.0);
      lo = std::min(lo, alpha[i] - r);
      hi = std::max(hi, alpha[i] + r);
    }
    const double tol = 4 * std::numeric_limits<double>::epsilon() * std::max(-lo, hi);
    while (hi - lo > tol) {
      double mid = 0.5 * (lo + hi);
      if (mid <= lo || mid >= hi) break;
      (count_below(mid) > 0 ? hi : lo) = mid;
    }
    return hi;
  }
  // A unit eigenvector of its eigenvalue theta: two steps of inverse iteration, each a solve
  // with T - theta I by Gaussian elimination with partial pivoting (a zero pivot, theta being an
  // eigenvalue, is replaced by a tiny one).
  Eigen::VectorXd eigenvector(double theta) const {
    const size_t k = alpha.size();
    double scale = std::fabs(theta);
    for (double a : alpha) scale = std::max(scale, std::fabs(a));
    for (double b : beta) scale = std::max(scale, std::fabs(b));
    Eigen::VectorXd y = Eigen::VectorXd::Unit(static_cast<Eigen::Index>(k), 0);
    if (!(scale > 0.0)) return y;  // T = 0: any vector
    const double tiny = std::numeric_limits<double>::epsilon() * scale;
    std::vector<double> d(k), up(k), up2(k), low(k);
    std::vector<char> swapped(k, 0);
    for (size_t i = 0; i < k; ++i) {
      d[i] = alpha[i] - theta;
      up[i] = i + 1 < k ? beta[i] : 0.0;
      low[i] = i + 1 < k ? beta[i] : 0.0;
      up2[i] = 0.0;
    }
    for (size_t i = 0; i + 1 < k; ++i) {
      if (std::fabs(d[i]) >= std::fabs(low[i])) {
        if (d[i] == 0.0) d[i] = tiny;
        double f = low[i] / d[i];
        low[i] = f;
        d[i + 1] -= f * up[i];
      } else {
        double f = d[i] / low[i];
        swapped[i] = 1;
        d[i] = low[i];
        low[i] = f;
        double u = up[i];
        up[i] = d[i + 1];
        d[i + 1] = u - f * d[i + 1];
        if (i + 2 < k) {
          up2[i] = up[i + 1];
          up[i + 1] = -f * up[i + 1];
        }
      }
    }
    if (d[k - 1] == 0.0) d[k - 1] = tiny;
    y.setOnes();
    for (int pass = 0; pass < 2; ++pass) {
      for (size_t i = 0; i + 1 < k; ++i) {
        if (swapped[i]) std::swap(y[i], y[i + 1]);
        y[i + 1] -= low[i] * y[i];
      }
      for (size_t i = k; i-- > 0;) {
        double v = y[i];
        if (i + 1 < k) v -= up[i] * y[i + 1];
        if (i + 2 < k) v -= up2[i] * y[i + 2];
        y[i] = v / d[i];
      }
      y.normalize();
    }
    return y;
  }
};

// A Lanczos run over the symmetric s from a random start, its basis kept so that the basis
// vectors can be made orthogonal again where rounding has made them lose it. That loss grows as
// Ritz values converge; it is estimated at each step by Simon's recurrence of the inner products
// (omega) and mended only where the estimate passes the square root of the rounding unit, for the
// new vector and the one after (partial reorthogonalisation).
class Lanczos {
 public:
  Lanczos(const SparseMatrix &s, double norm) : s_(s), norm_(norm), noise_(kEps * norm) {
    std::mt19937_64 rng(kSearchSeed);
    std::normal_distribution<double> normal;
    Eigen::VectorXd q(s.cols());
    for (Eigen::Index i = 0; i < q.size(); ++i) q[i] = normal(rng);
    basis_.push_back(q.normalized());
    omega_ = {1.0};
  }

  const Tridiagonal &t() const { return t_; }
  int steps() const { return static_cast<int>(t_.alpha.size()); }

  // One step: alpha of the newest basis vector, and the next vector with its beta; false (and no
  // next vector) where the basis closes, its span invariant under s, so that the eigenvalues of
  // the tridiagonal matrix are eigenvalues of s.
  bool step() {
    const size_t k = basis_.size() - 1;
    const Eigen::VectorXd &q = basis_[k];
    // s is symmetric: its transpose's product is a dot product per column, which reads q where
    // s's own product would scatter into w, and runs several times faster.
    w_.noalias() = s_.transpose() * q;
    if (k > 0) w_ -= t_.beta[k - 1] * basis_[k - 1];
    double a = w_.dot(q);
    w_ -= a * q;
    t_.alpha.push_back(a);
    double b = w_.norm();
    if (mend_orthogonality(b)) {
      for (const Eigen::VectorXd &v : basis_) w_ -= v.dot(w_) * v;
      b = w_.norm();
    }
    if (!(b > kClosed * norm_)) return false;
    t_.beta.push_back(b);
    basis_.push_back(w_ / b);
    return true;
  }

  // The vector of the basis coordinates y.
  Eigen::VectorXd combine(const Eigen::VectorXd &y) const {
    Eigen::VectorXd x = Eigen::VectorXd::Zero(s_.cols());
    for (Eigen::Index j = 0; j < y.size(); ++j) x += y[j] * basis_[static_cast<size_t>(j)];
    return x;
  }

 private:
  static constexpr double kEps = std::numeric_limits<double>::epsilon();
  // A next vector shorter than this share of the norm closes the basis: what is left of it is
  // rounding.
  static constexpr double kClosed = 1e-12;

  // Advances the estimates of the inner products of the next vector (w / b) with the basis, and
  // whether to reorthogonalise it: where they have grown too large, or where the step before was
  // reorthogonalised for that reason.
  bool mend_orthogonality(double b) {
    const size_t k = basis_.size() - 1;
    const std::vector<double> &a = t_.alpha, &beta = t_.beta;
    std::vector<double> next(k + 2, noise_ / std::max(b, noise_));
    next[k + 1] = 1.0;
    double worst = 0.0;
    for (size_t j = 0; j < k; ++j) {
      double v = beta[j] * omega_[j + 1] + (a[j] - a[k]) * omega_[j] - beta[k - 1] * omega_prev_[j];
      if (j > 0) v += beta[j - 1] * omega_[j - 1];
      v = (v + std::copysign(noise_, v)) / b;
      next[j] = v;
      worst = std::max(worst, std::fabs(v));
    }
    bool mend = forced_ || worst > std::sqrt(kEps);
    forced_ = mend && !forced_;
    if (mend) std::fill(next.begin(), next.begin() + static_cast<std::ptrdiff_t>(k + 1), kEps);
    omega_prev_.swap(omega_);
    omega_.swap(next);
    return mend;
  }

  const SparseMatrix &s_;
  const double norm_;   // ||s||_inf
  const double noise_;  // the rounding of one step
  std::vector<Eigen::VectorXd> basis_;
  Tridiagonal t_;
  Eigen::VectorXd w_;
  std::vector<double> omega_, omega_prev_;  // estimated inner products of the newest two vectors
  bool forced_ = false;
};

// What the search for negative curvature did, for the log.
struct SearchReport {
  int steps = 0;
  double seconds = 0.0;
  double ritz = 0.0;  // the smallest Ritz value last seen
};

// The search for a direction of negative curvature in a block too costly to factorise: Lanczos
// steps until the smallest Ritz value theta has settled (an eigenvalue of s lies within its
// residual bound r = beta_k |y_k|, and r is below kSettled ||s||_inf with theta - r >= -shift) or
// the steps allowed are done. A Ritz value below -shift is proven by its Ritz vector x:
// x' s x < -shift |x|^2. A settled search that found none is taken as semidefinite; one that did
// not settle proves nothing.
Curvature lanczos_search(const SparseMatrix &s, double norm, double shift, int steps,
                         TimeBudget *budget, SearchReport &report) {
  const Clock::time_point start = Clock::now();
  const double cols = static_cast<double>(s.cols());
  const int max_steps = static_cast<int>(
      std::min({cols, std::max(2.0, kBasisBytes / (8 * cols)), static_cast<double>(steps)}));
  Lanczos run(s, norm);
  report = SearchReport();
  for (;;) {
    const bool open = run.step();
    const int k = run.steps();
    report.steps = k;
    report.seconds = seconds_since(start);
    const bool last = !open || k >= max_steps;
    if (k % kLookEvery == 0 || last) {
      const Tridiagonal &t = run.t();
      const double theta = t.smallest();
      const Eigen::VectorXd y = t.eigenvector(theta);
      report.ritz = theta;
      if (theta < -shift) {
        Eigen::VectorXd x = run.combine(y);
        if (x.dot(s.transpose() * x) < -shift * x.squaredNorm()) return Curvature::kNegative;
      }
      const double r = open ? t.beta.back() * std::fabs(y[k - 1]) : 0.0;
      if (r <= kSettled * norm && theta - r >= -shift) return Curvature::kNonnegative;
    }
    if (last) return Curvature::kUnsettled;
    if (budget != nullptr && budget->spent()) return Curvature::kOutOfTime;
  }
}

// The search for a block whose factorisation would take factor_work, with its line in the log:
// a verdict that rests on the search alone, a factorisation after all, or none.
Curvature search_block(const SparseMatrix &h, double norm, double shift, double factor_work,
                       const ConvexityLimits &limits, TimeBudget *budget, std::string *log) {
  SearchReport report;
  const Curvature c = lanczos_search(h, norm, shift, limits.search_steps, budget, report);
  if (log == nullptr || (c != Curvature::kNonnegative && c != Curvature::kUnsettled)) return c;
  const char *verdict =
      c == Curvature::kNonnegative ? "rests on a search for negative curvature alone"
      : factor_work <= limits.unsettled_factor_work
          ? "is tested by its factorisation after all: a search for negative curvature did not "
            "settle"
          : "is not proven: a search for negative curvature did not settle";
  *log += format(
      "Convexity of a Hessian block of %d columns %s (its factorisation would take about %.2g "
      "multiply-adds, over the %.2g allowed): %d Lanczos steps in %.2f s found none (smallest "
      "Ritz value %.2e, %s)\n",
      static_cast<int>(h.cols()), verdict, factor_work, limits.factor_work, report.steps,
      report.seconds, report.ritz, c == Curvature::kNonnegative ? "settled" : "not settled");
  return c;
}

// The curvature of the symmetric block h (both triangles stored; scaled in place): the shifted
// factorisation of its scaled form S where its estimated work is within the limits or the block
// is nearly dense, with the dense code where that is the cheaper, else the search for negative
// curvature. With rounding, a factorised block is first tried with the shift of the form's own
// rounding (FormRounding::rounding), and *rounding set where only kShift's passes.
Curvature curvature(SparseMatrix &h, const ConvexityLimits &limits, TimeBudget *budget,
                    std::string *log, bool *rounding = nullptr) {
  if (!scale_to_unit_diagonal(h)) return Curvature::kNegative;
  const Eigen::Index n = h.cols();
  double norm = 0.0;     // the largest absolute row sum, a bound of the largest eigenvalue
  double largest = 0.0;  // the largest absolute entry off the diagonal
  for (Eigen::Index j = 0; j < n; ++j) {
    double sum = 0.0;
    for (SparseMatrix::InnerIterator it(h, j); it; ++it) {
      sum += std::fabs(it.value());
      if (it.row() != j) largest = std::max(largest, std::fabs(it.value()));
    }
    norm = std::max(norm, sum);
  }
  if (norm == 0.0) return Curvature::kNonnegative;  // terms that cancel: no curvature at all
  const double shift = kShift * norm;
  // Every nonzero entry off the diagonal lies between two columns of unit diagonal: one above
  // 1 + shift makes a 2 x 2 principal minor of S + shift I negative (an infinite one too).
  if (!std::isfinite(norm) || largest > 1.0 + shift) return Curvature::kNegative;

  const double cols = static_cast<double>(n);
  const bool dense =
      limits.factor_dense && static_cast<double>(h.nonZeros()) >= kNearlyDense * cols * cols;
  const double dense_work = cols * cols * cols / 3.0;
  // The factor holds at least the lower triangle of S and the whole diagonal, so the sparse work
  // is at least that count squared over n (Cauchy-Schwarz over the column counts): where that
  // alone is as much as the dense code's, the symbolic analysis is not worth its own work.
  const double lower = 0.5 * (static_cast<double>(h.nonZeros()) + cols);
  double sparse_work = kSparseWeight * lower * lower / cols;
  AmdCholesky llt;
  if (sparse_work < dense_work) {
    llt.analyzePattern(h);
    if (budget != nullptr && budget->spent()) return Curvature::kOutOfTime;
    sparse_work = kSparseWeight * llt.work();
  }
  const double factor_work = std::min(sparse_work, dense_work);
  if (!dense && factor_work > limits.factor_work) {
    const Curvature c = search_block(h, norm, shift, factor_work, limits, budget, log);
    if (c != Curvature::kUnsettled || factor_work > limits.unsettled_factor_work) return c;
  }
  const auto factorised = [&](double by) {
    if (sparse_work < dense_work) {
      llt.setShift(by);
      llt.factorize(h);
      return llt.info() == Eigen::Success ? Curvature::kNonnegative : Curvature::kNegative;
    }
    Eigen::MatrixXd a(h);
    a.diagonal().array() += by;
    return dense_cholesky(a, budget);
  };
  if (rounding != nullptr) {
    const Curvature c = factorised(FormRounding::rounding(norm));
    if (c != Curvature::kNegative) return c;
  }
  const Curvature c = factorised(shift);
  if (rounding != nullptr && c == Curvature::kNonnegative) *rounding = true;
  return c;
}

}  // namespace

namespace {

// The convexity of sign * sum v x_i x_j over the terms (rows, cols, vals) of a quadratic form;
// with rounding, *rounding is set where a block is semidefinite only within rounding (curvature).
Convexity form_convexity(std::span<const int> rows, std::span<const int> cols_of,
                         std::span<const double> vals, double sign, TimeBudget *budget,
                         std::string *log, const ConvexityLimits &limits,
                         bool *rounding = nullptr) {
  // Terms v x_i x_j; the Hessian splits into blocks of columns linked by terms, each tested on
  // its own, so separable and block-structured forms stay cheap.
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
  for (size_t k = 0; k < vals.size(); ++k)
    if (vals[k] != 0.0) terms.push_back({local(rows[k]), local(cols_of[k]), sign * vals[k]});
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
  Convexity verdict = Convexity::kConvex;
  for (auto &[root, entries] : block_terms) {
    if (budget != nullptr && budget->spent()) return Convexity::kUnproven;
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
    // A block not proven leaves the verdict open: a later one may still prove it nonconvex.
    switch (curvature(h, limits, budget, log, rounding)) {
      case Curvature::kNegative:
        return Convexity::kNonconvex;
      case Curvature::kOutOfTime:
        return Convexity::kUnproven;
      case Curvature::kUnsettled:
        verdict = Convexity::kUnproven;
        break;
      case Curvature::kNonnegative:
        break;
    }
  }
  return verdict;
}

// Whether the model is a continuous QCQP that the convex road may take: quadratic rows and
// nothing else that only SCIP solves, no integers.
bool qcqp_shape(const Model &m) {
  if (m.sos.committed > 0 || m.genconstrs.committed > 0 || m.nlconstrs.committed > 0 ||
      !m.nl_obj.empty() || model_is_mip(m))
    return false;
  for (int j = 0; j < m.cols.committed; ++j)
    if (m.cols.items[static_cast<size_t>(j)].pwl) return false;
  return true;
}

// The terms of a quadratic row without those of the columns a and b (-1: none) and of the columns
// that hold nothing but the row's rounding.
struct Terms {
  std::vector<int> rows, cols;
  std::vector<double> vals;
};
Terms terms_without(const QConstr &q, int a, int b, const RowRounding &rounding) {
  Terms t;
  for (size_t k = 0; k < q.qval.size(); ++k) {
    const int i = q.qrow[k], j = q.qcol[k];
    if (i == a || j == a || i == b || j == b || rounding.dropped(i) || rounding.dropped(j))
      continue;
    t.rows.push_back(i);
    t.cols.push_back(j);
    t.vals.push_back(q.qval[k]);
  }
  return t;
}

// The convexity of the set of a quadratic row with curvature, sign -1 for a >= row: of its form,
// or, for a row of cone form h(z) <= c t^2 or rotated form h(z) <= c y z (qcqp_cone.hpp), of h,
// the form without t's square or y's and z's product, where h is never negative; the conic
// interior point takes such a row as the second-order cone |(F (z - z*), sqrt(d)) / sqrt(c)| <= t
// or the rotated one |(2 (F (z - z*), sqrt(d)) / sqrt(c), y - z)| <= y + z (qcqp_conic_form.hpp).
// A row whose form needs kShift to pass (curvature) is taken as convex within rounding, and
// *rounding set; so is one whose columns that hold nothing but its rounding (RowRounding), taken
// as zero, held entries beyond the form's own rounding.
Convexity row_convexity(const Model &m, const QConstr &q, double sign, TimeBudget *budget,
                        std::string *log, const ConvexityLimits &limits, bool *rounding) {
  const RowRounding dropped = row_rounding(m, q);
  const ConeForm cone = cone_form(m, q);
  const RotatedForm rotated = cone.t < 0 ? rotated_form(m, q) : RotatedForm();
  if (cone.t < 0 && rotated.y < 0) {
    const Terms kept = terms_without(q, -1, -1, dropped);
    const Convexity row =
        form_convexity(kept.rows, kept.cols, kept.vals, sign, budget, log, limits, rounding);
    *rounding = *rounding || dropped.beyond;
    return row;
  }
  const Terms rest_terms = cone.t >= 0 ? terms_without(q, cone.t, -1, dropped)
                                       : terms_without(q, rotated.y, rotated.z, dropped);
  const Convexity rest = form_convexity(rest_terms.rows, rest_terms.cols, rest_terms.vals, sign,
                                        budget, log, limits, rounding);
  if (rest != Convexity::kConvex) return rest;
  // A rest below zero somewhere leaves a set that is not convex: x^2 - 1 <= t^2 holds at (1, 0)
  // and (3, sqrt 8) but not halfway, x^2 - 1 <= y z at (1, 0, 0) and (-1, 0, 0) but not at 0.
  const ConeRest h = cone.t >= 0 ? cone_rest(m, q, cone) : rotated_rest(m, q, rotated);
  *rounding = *rounding || h.within_rounding;
  return rest_nonnegative(h) ? Convexity::kConvex : Convexity::kNonconvex;
}

}  // namespace

Convexity objective_convexity(const Model &m, TimeBudget *budget, std::string *log,
                              const ConvexityLimits &limits) {
  const double sign = m.sense == VLN_MAXIMIZE ? -1.0 : 1.0;  // a maximised objective: concave
  return form_convexity(m.q_row, m.q_col, m.q_val, sign, budget, log, limits);
}

Convexity quadratic_rows_convexity(const Model &m, TimeBudget *budget, std::string *log,
                                   const ConvexityLimits &limits) {
  Convexity verdict = Convexity::kConvex;
  for (int i = 0; i < m.qconstrs.committed; ++i) {
    const QConstr &q = m.qconstrs.items[static_cast<size_t>(i)];
    const bool curved =
        std::any_of(q.qval.begin(), q.qval.end(), [](double v) { return v != 0.0; });
    if (!curved) continue;
    // An equality row with curvature is never convex; a <= row needs a convex form, a >= row
    // a concave one.
    if (q.sense == VLN_EQUAL) return Convexity::kNonconvex;
    const double sign = q.sense == VLN_GREATER_EQUAL ? -1.0 : 1.0;
    bool rounding = false;
    const Convexity row = row_convexity(m, q, sign, budget, log, limits, &rounding);
    if (row == Convexity::kConvex && rounding && log != nullptr)
      *log += format(
          "Quadratic constraint %s is convex only within rounding (its form, scaled to a unit "
          "diagonal or where its columns' bounds keep them, lies below zero by at most %.0e of "
          "its norm): taken as convex, its semidefinite part in the conic form, the answer "
          "checked on the row as written\n",
          q.name.empty() ? format("%d", i).c_str() : q.name.c_str(), kShift);
    switch (row) {
      case Convexity::kNonconvex:
        return Convexity::kNonconvex;
      case Convexity::kUnproven:
        if (budget != nullptr && budget->cut_short()) return Convexity::kUnproven;
        verdict = Convexity::kUnproven;
        break;
      case Convexity::kConvex:
        break;
    }
  }
  return verdict;
}

const char kConvexQuadraticRows[] = "quadratic constraints";

const char *const kNonconvexObjective = "a nonconvex quadratic objective";
const char *const kUnprovenObjective = "a quadratic objective not proven convex";

const char *scip_feature(const Model &m, TimeBudget *budget, std::string *log) {
  if (m.qconstrs.committed > 0) {
    if (!qcqp_shape(m)) return "quadratic constraints";
    // A continuous model whose objective and quadratic rows are proven convex goes to the
    // interior point of the convex road first (solve_run.cpp); SCIP takes it only from there.
    if (model_is_qp(m) && objective_convexity(m, budget, log) != Convexity::kConvex)
      return budget != nullptr && budget->cut_short() ? kConvexQuadraticRows
                                                      : "quadratic constraints";
    if (quadratic_rows_convexity(m, budget, log) == Convexity::kConvex ||
        (budget != nullptr && budget->cut_short()))
      return kConvexQuadraticRows;
    return "quadratic constraints";
  }
  if (m.sos.committed > 0) return "SOS constraints";
  if (m.genconstrs.committed > 0) return "general constraints";
  if (m.nlconstrs.committed > 0) return "nonlinear constraints";
  if (!m.nl_obj.empty()) return "a nonlinear objective";
  for (int j = 0; j < m.cols.committed; ++j)
    if (m.cols.items[static_cast<size_t>(j)].pwl) return "piecewise-linear objectives";
  if (model_is_qp(m)) {
    if (model_is_mip(m))
      return "a quadratic objective together with integer or semi-continuous variables";
    switch (objective_convexity(m, budget, log)) {
      case Convexity::kConvex:
        break;
      case Convexity::kNonconvex:
        return kNonconvexObjective;
      case Convexity::kUnproven:
        // A test cut short by the time limit or a stop: the solve ends so (see the callers).
        if (budget != nullptr && budget->cut_short()) break;
        // SCIP needs no proof of convexity; it solves the model as it does a nonconvex one.
        return scip::library(nullptr) != nullptr ? kNonconvexObjective : kUnprovenObjective;
    }
  }
  return nullptr;
}

void require_scip(const char *feature) {
  // The convex road's own engine needs no SCIP; it hands over to SCIP only where SCIP is there.
  if (feature == kConvexQuadraticRows) return;
  std::string why;
  if (scip::library(&why) != nullptr) return;
  if (feature == kUnprovenObjective)
    fail(VLN_ERROR_NOT_SUPPORTED,
         "Unable to solve the model: the convexity of its quadratic objective could not be "
         "proven (a block of its Hessian too costly to factorise was searched for negative "
         "curvature without a settled answer), so it needs the SCIP solver, and the SCIP "
         "library could not be loaded: %s",
         why.c_str());
  fail(VLN_ERROR_NOT_SUPPORTED,
       "Unable to solve the model: it has %s, which need the SCIP solver, and the SCIP library "
       "could not be loaded: %s",
       feature, why.c_str());
}

}  // namespace vln
