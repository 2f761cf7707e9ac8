// The conic engine's KKT system: assembly once, the cones' values and a regularised
// factorisation each iteration, and refined solves.
#include "conic_kkt.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <piqp/typedefs.hpp>
#include <tuple>

namespace vln::conic {
namespace {

// The static regularisation, +eps on the columns' diagonal and -eps on the rows', makes the
// matrix quasidefinite (an LDL' factorisation exists in every order); it grows by
// kRegularisationGrowth, at most kRegularisationRetries times, where a factorisation fails all
// the same. Dynamic regularisation replaces a pivot of the wrong sign, or smaller than
// kPivotFloor, by kPivotReplacement of its sign. eps is kStaticRegularisation of the equilibrated
// data's unit scale, plus eps^2 of the largest diagonal entry (against rounding in a matrix of
// large entries). Not a share of that entry: the factorised matrix holds, unscaled, the blocks of
// cones whose scaling w is above one, w^2 up to 1e13 to 1e15 near an optimum, and 1e-8 of that
// swamped the other pivots (a powered descent, a thin cap and a 2400-bus feeder all gave up).
// Nor larger: at 1e-6 the powered descent of 500 steps took 44 iterations for 25, and a feeder of
// 2400 buses twice the time, its refinement undoing the larger share.
constexpr double kStaticRegularisation = 1e-8;
constexpr double kRegularisationGrowth = 100.0;
constexpr int kRegularisationRetries = 3;
constexpr double kPivotFloor = 1e-13;
constexpr double kPivotReplacement = 2e-7;
// A cone's scaling is taken up to one from no less than this: a block's regularisation in place
// is never below 1e-16 of eps.
constexpr double kSmallestScale = 1e-8;
// A column's scale in the factorised matrix is its size at the iterate, up to this.
constexpr double kLargestColumnScale = 1e4;
// The growth of eps tried where pivots were replaced all the same.
constexpr double kPivotRescueGrowth = 1e3;
// The ways of factorising (KktSystem::factor), by number: whether the matrix is scaled (where
// the system scales it) and the growth of eps.
struct Way {
  bool scaled;
  double growth;
};
constexpr Way kWays[] = {
    {true, 1.0}, {false, 1.0}, {true, kPivotRescueGrowth}, {false, kPivotRescueGrowth}};
// Iterative refinement against the unregularised matrix: until the residual is within these, it
// stops improving by kRefineRatio a step, or kRefineSteps steps; a step that makes it worse is
// taken back, one that the regularisation accounts for by kRefineSingular of the residual is
// not taken.
constexpr double kRefineAbs = 1e-12, kRefineRel = 1e-13;
constexpr double kRefineRatio = 5.0;
constexpr double kRefineSingular = 0.5;
constexpr int kRefineSteps = 10;

}  // namespace

KktSystem::KktSystem(const ScaledData &data, const Cones &cones)
    : n_(data.n), m_(data.m), size_(data.n + data.m + cones.extra_rows()) {
  piqp::ask_stop();
  // A' by columns: the entries of the rows' columns of the upper triangle.
  const SparseMatrix at = data.A.transpose();
  piqp::ask_stop();
  // The cones' places by column, then row.
  const std::vector<std::pair<int, int>> pattern = cones.kkt_pattern();
  std::vector<std::tuple<int, int, int>> by_column;  // (column, row, its index in the pattern)
  by_column.reserve(pattern.size());
  for (size_t k = 0; k < pattern.size(); ++k)
    by_column.emplace_back(pattern[k].second, pattern[k].first, static_cast<int>(k));
  std::sort(by_column.begin(), by_column.end());
  cone_places_.assign(pattern.size(), 0);
  cone_values_.assign(pattern.size(), 0.0);

  const long entries =
      data.P.nonZeros() + data.A.nonZeros() + n_ + static_cast<long>(pattern.size());
  std::vector<int> starts(static_cast<size_t>(size_) + 1, 0), rows;
  std::vector<double> values;
  rows.reserve(static_cast<size_t>(entries));
  values.reserve(static_cast<size_t>(entries));
  diagonal_.assign(static_cast<size_t>(size_), -1);
  TermClock clock;
  for (int j = 0; j < n_; ++j) {
    for (SparseMatrix::InnerIterator it(data.P, j); it; ++it) {
      clock.tick();
      if (it.index() == j) diagonal_[static_cast<size_t>(j)] = static_cast<int>(rows.size());
      rows.push_back(static_cast<int>(it.index()));
      values.push_back(it.value());
    }
    if (diagonal_[static_cast<size_t>(j)] < 0) {
      diagonal_[static_cast<size_t>(j)] = static_cast<int>(rows.size());
      rows.push_back(j);
      values.push_back(0.0);
    }
    starts[static_cast<size_t>(j) + 1] = static_cast<int>(rows.size());
  }
  size_t next = 0;
  for (int c = 0; c < m_ + cones.extra_rows(); ++c) {
    if (c < m_)
      for (SparseMatrix::InnerIterator it(at, c); it; ++it) {
        clock.tick();
        rows.push_back(static_cast<int>(it.index()));
        values.push_back(it.value());
      }
    for (; next < by_column.size() && std::get<0>(by_column[next]) == c; ++next) {
      const int r = std::get<1>(by_column[next]);
      const int place = static_cast<int>(rows.size());
      cone_places_[static_cast<size_t>(std::get<2>(by_column[next]))] = place;
      if (r == c) diagonal_[static_cast<size_t>(n_ + c)] = place;
      rows.push_back(n_ + r);
      values.push_back(0.0);
    }
    starts[static_cast<size_t>(n_ + c) + 1] = static_cast<int>(rows.size());
  }
  kkt_.resize(size_, size_);
  kkt_.resizeNonZeros(static_cast<Eigen::Index>(rows.size()));
  std::copy(starts.begin(), starts.end(), kkt_.outerIndexPtr());
  std::copy(rows.begin(), rows.end(), kkt_.innerIndexPtr());
  std::copy(values.begin(), values.end(), kkt_.valuePtr());
  regularised_ = kkt_;

  signs_.assign(static_cast<size_t>(size_), -1);
  std::fill(signs_.begin(), signs_.begin() + n_, 1);
  const std::vector<signed char> extra = cones.extra_signs();
  std::copy(extra.begin(), extra.end(), signs_.begin() + n_ + m_);
  piqp::ask_stop();
  ldl_.analyse(kkt_);
  place_.assign(static_cast<size_t>(size_), 0);
  const Eigen::VectorXi &order = ldl_.order();
  for (int k = 0; k < size_; ++k) place_[static_cast<size_t>(order[k])] = k;
  by_rows();
  rhs_.resize(size_);
  scale_ = Vector::Ones(size_);
  scale_in_order_ = Vector::Ones(size_);
  sol_.resize(size_);
  err_.resize(size_);
  step_.resize(size_);
}

bool KktSystem::factor(const Cones &cones, bool identity) {
  cones.kkt_values(cone_values_.data(), identity);
  double *values = kkt_.valuePtr();
  for (size_t k = 0; k < cone_places_.size(); ++k) values[cone_places_[k]] = cone_values_[k];
  // The cones' rows and the expanded cones' extra rows scaled by the cones' own scalings: the
  // factorised matrix is S K S, with S = 1 / w on a nonnegative row, 1 / eta on a second-order
  // cone's rows and extra rows (where these are below one), the column's size on a column (below),
  // 1 on the zero cone's rows. A cone at its boundary (an active side, a cone at its tip) has a
  // block of the size of mu; regularised by eps as it stands, it would be a block of the
  // regularisation, which refinement against K cannot undo (each of its steps takes back H / (H +
  // eps) of the error: total variation's cones at their tip stalled at mu ~ 1e-10). Scaled, its
  // regularisation is eps H, a share of its own size, and its pivots are of the size of one. A
  // cone's rows share one scale: the expansion's terms stay as balanced as in W itself.
  cones.kkt_scales(scale_.data() + n_, identity);
  for (int j = n_; j < size_; ++j) {
    const double v = scale_[j];
    scale_[j] = scaled_ && v > 0.0 && v < 1.0 ? 1.0 / std::max(v, kSmallestScale) : 1.0;
  }
  // The columns scaled by their size at the iterate (|x_j| / tau, from one up): the
  // regularisation's error in a column's equation is eps times its step, which grows with the
  // column, and each step of refinement leaves eps / (eps + pivot) of it. A truss's member
  // areas (some 200 in the equilibrated units) left that error at 3e-8 of their duals' terms, the
  // dual residual stalled there, and the run ended 4e-5 above the optimum; scaled, their
  // regularisation is eps / |x_j|^2 of the column as it stands.
  const bool by_size = scaled_ && !identity && columns_.size() == n_;
  for (int j = 0; j < n_; ++j)
    scale_[j] = by_size ? std::min(std::max(1.0, columns_[j]), kLargestColumnScale) : 1.0;
  // The factorisations tried in turn until one replaces no pivot, else the one that replaced
  // fewest: as scaled; the matrix as it stands (a pivot replaced in the scaled matrix lies where
  // the matrix is singular but for the cones' small blocks, the rows of a thin cap's ball and
  // half-space nearly parallel where both hold, and its replacement is far larger than the blocks
  // it stands for; regularised by eps there, the matrix as it stands is the better one); then
  // either with eps grown (an equality row eliminated first, of pivot -eps, adds a / eps a' to
  // the columns, whose pivots along P's null space then round to either sign). Refinement
  // against K takes back what the larger regularisation moves.
  const auto way_scaled = [&](int k) { return scaled_ && kWays[k].scaled; };
  // The way chosen is the first that replaces fewest pivots, whatever the order they are tried
  // in: the last one chosen is tried first (from one iteration to the next the same way is
  // mostly chosen again), and the others stop as soon as they can no longer be chosen. The best
  // so far is set aside where another way is still to be tried, not factorised again.
  // A way chosen though it replaced pivots is kept, the others not tried, while it holds: while
  // it replaces no more than twice the pivots it replaced when it was chosen. Near an optimum of
  // the power-flow relaxations every way replaces pivots, more at each iteration, and the others,
  // tried in turn at every iteration, were not chosen once the number grew. A way that replaced
  // none is left for an earlier one that replaces none too, as above: kept over it, a random
  // problem in units 1e5 apart, unbounded, ended OPTIMAL.
  const Vector scaled = scale_;
  int order[4] = {last_way_}, placed = 1;
  for (int k = 0; k < 4; ++k)
    if (k != last_way_) order[placed++] = k;
  int best = -1, fewest = -1;
  double best_reg = 0.0;
  bool kept = false, chose = false;  // chose: the ways were tried again
  const auto to_try = [&](int k) {
    if (k > 0 && !scaled_) return false;             // unscaled, the first way alone
    return !(best >= 0 && fewest == 0 && k > best);  // none replaced is the fewest
  };
  for (int i = 0; i < 4; ++i) {
    const int k = order[i];
    if (!to_try(k)) continue;
    const int most = best < 0 ? std::numeric_limits<int>::max() : k < best ? fewest : fewest - 1;
    scale_ = way_scaled(k) ? scaled : Vector::Ones(size_);
    const int replaced = factor_scaled(kWays[k].growth, most);
    if (replaced < 0) continue;  // failed, or more than the best so far
    best = k;
    fewest = replaced;
    best_reg = static_reg_;
    if (i == 0 && kept_replaced_ > 0 && replaced <= 2 * kept_replaced_) break;
    chose = true;
    if (std::none_of(order + i + 1, order + 4, to_try)) {
      kept = false;  // the factorisation in place is the one chosen
      break;
    }
    ldl_.swap_kept();
    kept = true;
  }
  if (best < 0) {
    kept_replaced_ = -1;
    return false;
  }
  if (kept) ldl_.swap_kept();
  last_way_ = best;
  if (chose) kept_replaced_ = fewest;
  for (const auto &[at, k] : row_cone_terms_)
    row_values_[static_cast<size_t>(at)] = values[static_cast<size_t>(k)];
  scale_ = way_scaled(best) ? scaled : Vector::Ones(size_);
  static_reg_ = best_reg;
  in_pivots_order(scale_, scale_in_order_);
  return true;
}

// Factorises S K S, regularised: eps (times growth) on the diagonal, of the sign of each row's
// group, grown where a factorisation fails. The number of pivots the dynamic regularisation
// replaced, -1, or Ldl::kOverLimit once more than `most` were.
int KktSystem::factor_scaled(double growth, int most) {
  const double *values = kkt_.valuePtr();
  double largest = 0.0;
  for (int j = 0; j < size_; ++j)
    largest = std::max(
        largest, std::fabs(values[diagonal_[static_cast<size_t>(j)]]) * scale_[j] * scale_[j]);
  static_reg_ = growth * kStaticRegularisation + std::numeric_limits<double>::epsilon() *
                                                     std::numeric_limits<double>::epsilon() *
                                                     largest;
  for (int attempt = 0; attempt <= kRegularisationRetries; ++attempt) {
    double *scaled = regularised_.valuePtr();
    const int *starts = kkt_.outerIndexPtr(), *rows = kkt_.innerIndexPtr();
    for (int j = 0; j < size_; ++j)
      for (int k = starts[j]; k < starts[j + 1]; ++k)
        scaled[k] = values[k] * scale_[rows[k]] * scale_[j];
    for (int j = 0; j < size_; ++j)
      scaled[diagonal_[static_cast<size_t>(j)]] += signs_[static_cast<size_t>(j)] * static_reg_;
    const int replaced = ldl_.factor(regularised_, signs_, kPivotFloor, kPivotReplacement, most);
    if (replaced != -1) return replaced;
    static_reg_ *= kRegularisationGrowth;
  }
  return -1;
}

void KktSystem::in_pivots_order(const Vector &v, Vector &out) const {
  for (int j = 0; j < size_; ++j) out[place_[static_cast<size_t>(j)]] = v[j];
}

// The whole symmetric matrix by rows in the pivots' order, for the refinement's products: row j
// takes first its column of the upper triangle, in its order, then its terms from the later
// columns, in theirs. Its sum in that order is the one the product by columns of the upper
// triangle makes (a column's own terms summed apart, each later column's term added in turn).
void KktSystem::by_rows() {
  const int *starts = kkt_.outerIndexPtr(), *rows = kkt_.innerIndexPtr();
  std::vector<int> later(static_cast<size_t>(size_), 0);  // by row: its terms of later columns
  for (int j = 0; j < size_; ++j)
    for (int k = starts[j]; k < starts[j + 1]; ++k)
      if (rows[k] != j) ++later[static_cast<size_t>(rows[k])];
  row_start_.assign(static_cast<size_t>(size_) + 1, 0);
  row_own_end_.assign(static_cast<size_t>(size_), 0);
  for (int p = 0; p < size_; ++p) {
    const int j = ldl_.order()[p];
    row_own_end_[static_cast<size_t>(p)] =
        row_start_[static_cast<size_t>(p)] + starts[j + 1] - starts[j];
    row_start_[static_cast<size_t>(p) + 1] =
        row_own_end_[static_cast<size_t>(p)] + later[static_cast<size_t>(j)];
  }
  const size_t entries = static_cast<size_t>(row_start_.back());
  row_columns_.assign(entries, 0);
  row_values_.assign(entries, 0.0);
  // Only the cones' entries change from one factorisation to the next: their terms' places.
  std::vector<char> of_cones(static_cast<size_t>(kkt_.nonZeros()), 0);
  for (int k : cone_places_) of_cones[static_cast<size_t>(k)] = 1;
  row_cone_terms_.clear();
  const double *values = kkt_.valuePtr();
  const auto take = [&](int at, int column, int k) {
    row_columns_[static_cast<size_t>(at)] = column;
    row_values_[static_cast<size_t>(at)] = values[k];
    if (of_cones[static_cast<size_t>(k)]) row_cone_terms_.emplace_back(at, k);
  };
  std::vector<int> next(row_own_end_);  // by place: where its next later term goes
  for (int j = 0; j < size_; ++j) {
    const int pj = place_[static_cast<size_t>(j)];
    int at = row_start_[static_cast<size_t>(pj)];
    for (int k = starts[j]; k < starts[j + 1]; ++k) {
      const int pi = place_[static_cast<size_t>(rows[k])];
      take(at++, pi, k);
      if (rows[k] != j) take(next[static_cast<size_t>(pi)]++, pj, k);
    }
  }
}

void KktSystem::multiply(const Vector &v, Vector &out) const {
  out.resize(size_);
  const int *columns = row_columns_.data();
  const double *values = row_values_.data();
  for (int p = 0; p < size_; ++p) {
    double own = 0.0;
    int e = row_start_[static_cast<size_t>(p)];
    for (const int own_end = row_own_end_[static_cast<size_t>(p)]; e < own_end; ++e)
      own += values[e] * v[columns[e]];
    double sum = own;
    for (const int end = row_start_[static_cast<size_t>(p) + 1]; e < end; ++e)
      sum += values[e] * v[columns[e]];
    out[p] = sum;
  }
}

void KktSystem::scaled_solve(Vector &v) const {
  ldl_.solve_in_order(v, scale_in_order_);
}

void KktSystem::solve(const Vector &rx, const Vector &rz, Vector &x, Vector &z) {
  // The right-hand side, the answer and the refinement's residuals and steps are all kept in the
  // pivots' order: permuted once a solve, not at each of its solves with the factorisation.
  const int *order = ldl_.order().data();
  for (int k = 0; k < size_; ++k) {
    const int i = order[k];
    rhs_[k] = i < n_ ? rx[i] : i < n_ + m_ ? rz[i - n_] : 0.0;
  }
  const double size = rhs_.lpNorm<Eigen::Infinity>();
  const double goal = kRefineAbs + kRefineRel * size;
  sol_ = rhs_;
  scaled_solve(sol_);
  double last = std::numeric_limits<double>::infinity(), left = 0.0;
  for (int k = 0; k <= kRefineSteps; ++k) {
    multiply(sol_, err_);
    err_ = rhs_ - err_;
    const double now = err_.lpNorm<Eigen::Infinity>();
    if (now > last) {
      sol_ -= step_;  // the last step made it worse: taken back
      left = last;
      break;
    }
    left = now;
    if (now <= goal || now * kRefineRatio > last || k == kRefineSteps) break;
    last = now;
    step_ = err_;
    scaled_solve(step_);
    // A step that the static regularisation accounts for (eps |step| near |err|, eps the
    // regularisation of each row as it stands) lies where the matrix is singular (P = 0 over
    // columns that A does not reach, dependent equality rows): the right-hand side's part outside
    // the range cannot be met, and the step would repeat the regularised solution's part there,
    // doubling it. eps is the regularisation before a rescue's growth: with eps grown 1000-fold,
    // pivots up to 1e-5 counted as singular, and refinement stopped at its first step wherever the
    // matrix was merely ill-conditioned (the rotated spelling of a 6,468-bus power-flow relaxation,
    // whose factorisations are rescued from its 30th iteration on, took 81 iterations to its
    // reduced tolerances and 66 more on its geometric scaling; 61 in all with this test).
    const double eps = static_reg_ / kWays[last_way_].growth;
    if (eps * step_.cwiseQuotient(scale_in_order_.cwiseProduct(scale_in_order_))
                  .lpNorm<Eigen::Infinity>() >
        kRefineSingular * now)
      break;
    sol_ += step_;
  }
  if (size > 0.0) {
    const double error = left / size;  // one that is not finite counts as infinite
    solve_error_ = std::isfinite(error) ? std::max(solve_error_, error)
                                        : std::numeric_limits<double>::infinity();
  }
  x.resize(n_);
  z.resize(m_);
  for (int j = 0; j < n_; ++j) x[j] = sol_[place_[static_cast<size_t>(j)]];
  for (int i = 0; i < m_; ++i) z[i] = sol_[place_[static_cast<size_t>(n_ + i)]];
}

double KktSystem::take_solve_error() {
  const double error = solve_error_;
  solve_error_ = 0.0;
  return error;
}

}  // namespace vln::conic
