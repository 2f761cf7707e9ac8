// The proofs of the check that lean on no engine's multipliers: the linear program of a point's
// gradient, whose duals prove it optimal, the ray test (a linear program, and the conic engine for
// cone rows), and the linear program of the rows' feasibility.
#include "answer_proof.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>
#include <memory>
#include <new>
#include <piqp/typedefs.hpp>
#include <utility>
#include <vector>

#include "conic.hpp"
#include "qcqp_cone.hpp"
#include "qcqp_conic_form.hpp"
#include "qcqp_polish.hpp"
#include "scip_solve.hpp"

namespace vln {
namespace {

// A side that HiGHS takes as absent.
constexpr double kLpInf = std::numeric_limits<double>::infinity();

// HiGHS's interrupt points of a proof's LP: the road's stop test is asked there.
void ask_stop(int type, const char *, const HighsCallbackDataOut *, HighsCallbackDataIn *in,
              void *data) {
  if (in == nullptr ||
      (type != kHighsCallbackSimplexInterrupt && type != kHighsCallbackIpmInterrupt))
    return;
  try {
    if (static_cast<const StopTest *>(data)->asked()) in->user_interrupt = 1;
  } catch (...) {
    // Nothing may unwind into HiGHS; the time limit still ends the LP.
  }
}

double steady_seconds() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// One linear program of a proof: a quiet HiGHS instance within the seconds of the settings,
// asking their stop test at its interrupt points. The seconds run from its creation: the model's
// loading and linearisation, and each of its runs, take them together (on 46,200 columns the
// loading took as long again as the budget, and a second run within a box had one of its own).
class ProofLp {
 public:
  explicit ProofLp(const ProofSettings &s)
      : h_(Highs_create(), Highs_destroy), stop_(s.stop), own_limit_(s.budget < s.seconds) {
    const double seconds = std::min(s.seconds, s.budget);
    if (seconds < kInf) deadline_ = steady_seconds() + std::max(0.0, seconds);
    if (h_ == nullptr) return;
    Highs_setBoolOptionValue(h_.get(), "output_flag", 0);
    Highs_setDoubleOptionValue(h_.get(), "small_matrix_value", kCheck.smallest_lp_entry);
    if (stop_.stop == nullptr) return;
    Highs_setCallback(h_.get(), ask_stop, &stop_);
    Highs_startCallback(h_.get(), kHighsCallbackSimplexInterrupt);
    Highs_startCallback(h_.get(), kHighsCallbackIpmInterrupt);
  }
  ProofLp(const ProofLp &) = delete;  // HiGHS keeps the address of stop_
  ProofLp &operator=(const ProofLp &) = delete;
  void *get() const { return h_.get(); }
  // Runs it: whether it found an optimum. stopped: the stop test (asked once before it starts
  // too) or the solve's time ended it first; the proof's own budget spent is no stop.
  bool run(bool &stopped) {
    stopped = stop_.asked();
    if (stopped) return false;
    if (deadline_ < kInf) {
      const double left = deadline_ - steady_seconds();
      if (!(left > 0.0)) {
        stopped = !own_limit_;
        return false;
      }
      // HiGHS's clock runs on through its runs of one instance: each starts from zero.
      Highs_zeroAllClocks(h_.get());
      Highs_setDoubleOptionValue(h_.get(), "time_limit", left);
    }
    if (Highs_run(h_.get()) == kHighsStatusError) return false;
    const HighsInt status = Highs_getModelStatus(h_.get());
    stopped = status == kHighsModelStatusInterrupt ||
              (status == kHighsModelStatusTimeLimit && !own_limit_);
    return status == kHighsModelStatusOptimal;
  }

 private:
  std::unique_ptr<void, void (*)(void *)> h_;
  StopTest stop_;           // HiGHS's callback reads this copy
  const bool own_limit_;    // its time limit is the proof's budget, not the solve's
  double deadline_ = kInf;  // on steady_seconds()'s clock
};

// The linearization at x of each quadratic row that holds every feasible point of the convex
// model, as a row of the LP in u: grad g_q(x)'u within its sides moved to x (a <= row: at most
// grad'x + the row's slack at x, none below 0; a >= row likewise; an equality row, linear under
// convexity, at grad'x + its side less its value). A cone row's form is convex only on its set's
// boundary: it enters only where it is active at x (within the feasibility tolerance). Returns
// the LP row of each quadratic row (-1: left out); throws nothing.
std::vector<int> add_linearized_rows(void *lp, const Model &m, const double *x, double feas_tol) {
  const size_t nq = static_cast<size_t>(m.qconstrs.committed);
  std::vector<int> lp_row(nq, -1);
  RowGradient row(static_cast<size_t>(m.cols.committed));
  // The rows go in together: HiGHS keeps its matrix by columns, and a row added alone moves every
  // column's entries after it (10^5 rows of a truss took 25 s one by one).
  std::vector<HighsInt> start, index;
  std::vector<double> value, lp_lower, lp_upper;
  std::vector<size_t> qrow;
  for (size_t i = 0; i < nq; ++i) {
    const QConstr &q = m.qconstrs.items[i];
    double big = 0.0, lower = 0.0, upper = 0.0;
    const double at_x = row.of(q, x, big);
    const size_t first = index.size();
    double grad_x = 0.0;
    row.drain([&](size_t j, double grad, double) {
      if (grad == 0.0) return;
      index.push_back(static_cast<HighsInt>(j));
      value.push_back(grad);
      grad_x += grad * x[j];
    });
    quadratic_row_sides(q, lower, upper);
    const double slack = std::max(0.0, upper < kInf ? upper - at_x : at_x - lower);
    const bool active = distance(slack, 1.0 + std::max(big, std::fabs(q.rhs)), feas_tol) == 0.0;
    if ((!active && cone_form(m, q).t >= 0) || index.size() == first) {
      index.resize(first);
      value.resize(first);
      continue;
    }
    double low = -kLpInf, up = kLpInf;
    if (lower == upper) {
      low = up = grad_x + (q.rhs - at_x);
    } else if (upper < kInf) {
      up = grad_x + std::max(0.0, upper - at_x);
    } else {
      low = grad_x - std::max(0.0, at_x - lower);
    }
    start.push_back(static_cast<HighsInt>(first));
    lp_lower.push_back(low);
    lp_upper.push_back(up);
    qrow.push_back(i);
  }
  if (qrow.empty()) return lp_row;
  HighsInt next = Highs_getNumRow(lp);
  if (Highs_addRows(lp, static_cast<HighsInt>(qrow.size()), lp_lower.data(), lp_upper.data(),
                    static_cast<HighsInt>(index.size()), start.data(), index.data(),
                    value.data()) != kHighsStatusError) {
    for (size_t k = 0; k < qrow.size(); ++k) lp_row[qrow[k]] = static_cast<int>(next++);
    return lp_row;
  }
  // One row HiGHS refuses is left out alone, as it stands (any it took before refusing go first).
  if (Highs_getNumRow(lp) > next) Highs_deleteRowsByRange(lp, next, Highs_getNumRow(lp) - 1);
  for (size_t k = 0; k < qrow.size(); ++k) {
    const size_t from = static_cast<size_t>(start[k]);
    const size_t to = k + 1 < qrow.size() ? static_cast<size_t>(start[k + 1]) : index.size();
    if (Highs_addRow(lp, lp_lower[k], lp_upper[k], static_cast<HighsInt>(to - from),
                     index.data() + from, value.data() + from) != kHighsStatusError)
      lp_row[qrow[k]] = static_cast<int>(next++);
  }
  return lp_row;
}

}  // namespace

// The sides that multipliers d hold at x: a nonzero multiplier's sign says which (in a
// minimisation a <= side's is below 0, in a maximisation above), where x lies within ten times
// FeasibilityTol of that side (relative to 1 + its size, a quadratic row's to its largest term
// where that is larger, as its linearization takes it: a row of terms 1e17 at x and side 5e3 is
// held within 1e10; a multiplier elsewhere is a residual).
ActiveSet held_sides(const Model &m, const double *x, const ModelDuals &d, double feas_tol) {
  const double sense = m.sense == VLN_MAXIMIZE ? -1.0 : 1.0;
  const double near = kCheck.near_side * feas_tol;
  const std::vector<double> activity = m.row_activities(x);
  RowGradient row(static_cast<size_t>(m.cols.committed));
  return read_active_set(m, [&](SideOf of, int index, signed char side, double bound) {
    const size_t i = static_cast<size_t>(index);
    const std::vector<double> &multipliers = of == SideOf::kRow      ? d.pi
                                             : of == SideOf::kColumn ? d.rc
                                                                     : d.qcpi;
    const double multiplier = multipliers[i];
    if (multiplier == 0.0 || (sense * multiplier < 0.0) != (side > 0)) return false;
    double value = of == SideOf::kRow ? activity[i] : x[i];
    double big = 0.0;
    if (of == SideOf::kQuadraticRow) {
      value = row.of(m.qconstrs.items[i], x, big);
      row.drain([](size_t, double, double) {});
    }
    return !(distance(std::fabs(value - bound), 1.0 + std::max(big, std::fabs(bound)), near) > 0.0);
  });
}

namespace {

// The linear program of prove_optimal in one HiGHS instance: min g'u over the rows, the bounds
// and the linearized quadratic rows; its second run, within a box, starts from where the first
// ended (HiGHS keeps its basis through a change of bounds) rather than from scratch.
class PointLp {
 public:
  explicit PointLp(const ProofSettings &settings) : lp_(settings) {}
  // Loads it for x with gradient g: false where HiGHS takes none of it.
  bool load(const Model &m, const double *x, const std::vector<double> &g,
            const ProofSettings &settings);
  // Keeps each column within box[j] of x[j] as well.
  bool box(const Model &m, const double *x, const std::vector<double> &box);
  // Runs it: fills p's gap, multipliers and errors where HiGHS found an optimum with feasible
  // duals; false otherwise.
  bool solve(const Model &m, const double *x, double at_x, const ProofSettings &settings,
             PointProof &p);

 private:
  ProofLp lp_;
  std::vector<int> lp_row_;  // the LP row of each quadratic row (-1: left out)
  double scale_ = 1.0;       // what the costs are divided by
};

bool PointLp::load(const Model &m, const double *x, const std::vector<double> &g,
                   const ProofSettings &settings) {
  const size_t ncols = static_cast<size_t>(m.cols.committed);
  if (lp_.get() == nullptr || ncols == 0) return false;
  try {
    load_model(lp_.get(), m, SolveMode::kIIS);  // the rows and bounds, without any objective
    lp_row_ = add_linearized_rows(lp_.get(), m, x, settings.feas_tol);
  } catch (const Error &) {
    return false;
  }
  // HiGHS's simplex fails on large costs (a gradient of 1e6 where x is 1e6): they go in divided by
  // a power of two near the largest, and the duals and gap come out times it. Small costs stay as
  // they are: HiGHS's dual tolerance is absolute, and a gradient of 1e-3 scaled up to 1 would be
  // held to a thousand times what the check asks of it.
  double largest = 0.0;
  for (double v : g) largest = std::max(largest, std::fabs(v));
  scale_ =
      largest > 1.0 && std::isfinite(largest) ? std::exp2(std::round(std::log2(largest))) : 1.0;
  std::vector<double> cost(ncols);
  for (size_t j = 0; j < ncols; ++j) cost[j] = g[j] / scale_;
  return Highs_changeColsCostByRange(lp_.get(), 0, static_cast<HighsInt>(ncols) - 1, cost.data()) !=
         kHighsStatusError;
}

bool PointLp::box(const Model &m, const double *x, const std::vector<double> &box) {
  const size_t ncols = static_cast<size_t>(m.cols.committed);
  std::vector<double> lower(ncols), upper(ncols);
  for (size_t j = 0; j < ncols; ++j) {
    const Column &c = m.cols.items[j];
    lower[j] = std::max(c.lb, x[j] - box[j]);
    upper[j] = std::min(c.ub, x[j] + box[j]);
    if (!(lower[j] <= upper[j])) lower[j] = upper[j] = x[j];
  }
  return Highs_changeColsBoundsByRange(lp_.get(), 0, static_cast<HighsInt>(ncols) - 1, lower.data(),
                                       upper.data()) != kHighsStatusError;
}

bool PointLp::solve(const Model &m, const double *x, double at_x, const ProofSettings &settings,
                    PointProof &p) {
  const size_t ncols = static_cast<size_t>(m.cols.committed);
  const size_t nrows = static_cast<size_t>(m.rows.committed);
  if (!lp_.run(p.stopped)) return false;
  HighsInt dual_status = kHighsSolutionStatusNone;
  Highs_getIntInfoValue(lp_.get(), "dual_solution_status", &dual_status);
  if (dual_status != kHighsSolutionStatusFeasible) return false;

  double best = 0.0;
  Highs_getDoubleInfoValue(lp_.get(), "objective_function_value", &best);
  best *= scale_;
  p.gap = m.sense == VLN_MAXIMIZE ? best - at_x : at_x - best;
  const size_t lp_rows = static_cast<size_t>(Highs_getNumRow(lp_.get()));
  std::vector<double> u(ncols), row_value(lp_rows), row_dual(lp_rows);
  p.z.assign(ncols, 0.0);
  Highs_getSolution(lp_.get(), u.data(), p.z.data(), row_value.data(), row_dual.data());
  for (double &v : p.z) v *= scale_;
  for (double &v : row_dual) v *= scale_;
  p.y.assign(row_dual.begin(), row_dual.begin() + static_cast<std::ptrdiff_t>(nrows));
  p.qy.assign(lp_row_.size(), 0.0);
  for (size_t i = 0; i < lp_row_.size(); ++i)
    if (lp_row_[i] >= 0) p.qy[i] = row_dual[static_cast<size_t>(lp_row_[i])];
  p.errors = kkt_errors(m, x, p.z.data(), p.y.data(), settings.feas_tol, p.qy.data());
  return true;
}

}  // namespace

PointProof prove_optimal(const Model &m, const double *x, const ProofSettings &settings) {
  const size_t ncols = static_cast<size_t>(m.cols.committed);
  PointProof p;
  p.errors.primal = primal_violation(m, x, settings.feas_tol);
  if (!(p.errors.primal <= settings.feas_tol)) return p;  // NaN included
  const std::vector<double> g = objective_gradient(m, x);
  double at_x = 0.0;  // g'x
  for (size_t j = 0; j < ncols; ++j) at_x += g[j] * x[j];
  // A point of the LP makes its minimum at most g'x. A gap below 0 beyond the tolerance says that
  // x is none: it breaks rows by more than the LP's own tolerance (within FeasibilityTol relative
  // to their terms, SCIP's may still beat the optimum by its violation times the multipliers), or
  // the LP lost it (sides at HiGHS's infinity, 1e20, where x is that far out). Such a point is
  // proven by nothing here; a step onto the sides it holds (polish_point) may move it to one.
  const double size = objective_scale(m, x), tol = settings.opt_tol * size;
  PointLp lp(settings);
  if (!lp.load(m, x, g, settings)) return p;
  const bool solved = lp.solve(m, x, at_x, settings, p);
  // The linearization passes through x, which may break a row within FeasibilityTol and beat the
  // optimum by that times the row's multiplier: the gap does not see it, the breach does.
  if (solved && gap_proves_optimal(p.gap, p.errors.breach, size, settings.opt_tol)) {
    p.proven = true;
    return p;
  }
  if (p.stopped || (solved && (p.gap < -tol || std::fabs(p.gap) <= tol))) return p;
  // Without a bounded optimum (a model with free directions, along which a gradient a rounding
  // away from the rows' normals falls without end), or with a far vertex, the same program within
  // a box around x: its duals are multipliers whose stationarity residual is the box's duals,
  // and the check's measures judge them as they judge an engine's.
  std::vector<double> box(ncols);
  for (size_t j = 0; j < ncols; ++j) box[j] = std::max(1.0, std::fabs(x[j]));
  const double unboxed_gap = p.gap;
  PointProof boxed;
  if (!lp.box(m, x, box) || !lp.solve(m, x, at_x, settings, boxed)) {
    p.stopped = boxed.stopped;
    return p;
  }
  boxed.proven =
      boxed.gap >= -tol && errors_prove_optimal(boxed.errors, settings.feas_tol, settings.opt_tol);
  if (!boxed.proven) boxed.gap = std::min(unboxed_gap, boxed.gap);
  return boxed;
}

PointProof point_multipliers(const Model &m, const double *x, const ProofSettings &settings) {
  const size_t ncols = static_cast<size_t>(m.cols.committed);
  PointProof p;
  p.errors.primal = primal_violation(m, x, settings.feas_tol);
  if (std::isnan(p.errors.primal)) return p;
  const std::vector<double> g = objective_gradient(m, x);
  double at_x = 0.0;
  for (size_t j = 0; j < ncols; ++j) at_x += g[j] * x[j];
  PointLp lp(settings);
  if (lp.load(m, x, g, settings)) lp.solve(m, x, at_x, settings, p);
  return p;
}

bool polish_point(const Model &m, std::vector<double> &x, PointProof &p,
                  const ProofSettings &settings) {
  if (p.y.size() != static_cast<size_t>(m.rows.committed) || p.z.size() != x.size() ||
      p.qy.size() != static_cast<size_t>(m.qconstrs.committed))
    return false;
  std::vector<double> moved = x;
  ModelDuals d{p.y, p.z, p.qy};
  NewtonSteps run;
  // The steps take the proof's budget at most, asked inside their factorisations.
  StageStop stage(settings.stop, settings.budget);
  const StopTest test = stage.test();
  piqp::StopScope stop_scope(test.stop, test.data);
  // Newton's steps converge fast from multipliers near the optimum's: a few, each checked. Where
  // the regularised ones prove nothing, a small system takes them once more exactly.
  try {
    const ActiveSet held = held_sides(m, x.data(), d, settings.feas_tol);
    run = newton_steps(m, held, StepSystem::kRegularised, settings.feas_tol, settings.opt_tol,
                       moved, d);
    if (!run.proven) {
      moved = x;
      d = ModelDuals{p.y, p.z, p.qy};
      run =
          newton_steps(m, held, StepSystem::kExact, settings.feas_tol, settings.opt_tol, moved, d);
    }
  } catch (const piqp::Interrupted &) {
    return false;
  } catch (const std::bad_alloc &) {
    return false;
  }
  if (!run.proven) return false;
  x = std::move(moved);
  p.y = std::move(d.pi);
  p.z = std::move(d.rc);
  p.qy = std::move(d.qcpi);
  p.errors = run.errors;
  p.proven = true;
  return true;
}

PointProof prove_point(const Model &m, std::vector<double> &x, const ProofSettings &settings,
                       bool &by_program, bool &polished) {
  PointProof proof = prove_optimal(m, x.data(), settings);
  // SCIP holds its rows to an absolute tolerance: its optimum may break a row of small side (a
  // risk of 2e-4 by 1e-7) beyond FeasibilityTol of that side, where nothing proves it. The
  // multipliers of its point's linear program say which sides it holds, and Newton's steps onto
  // them may move it onto a point they prove.
  if (!proof.stopped && !(proof.errors.primal <= settings.feas_tol))
    proof = point_multipliers(m, x.data(), settings);
  by_program = proof.proven;
  polished = !proof.stopped && polish_point(m, x, proof, settings);
  return proof;
}

namespace {

// The rows of the ray's LP, row-wise, each scaled to a largest coefficient of 1 and with the
// sides of a recession cone: 0 where the row has a finite side, unbounded where not.
struct RayRows {
  std::vector<HighsInt> start{0}, index;
  std::vector<double> value, lower, upper;

  // Adds the row of the terms (j, v) (a column may repeat: its entries add up) with its original
  // sides; a row without a nonzero coefficient adds nothing.
  void add(std::vector<std::pair<int, double>> terms, double side_lower, double side_upper) {
    std::sort(terms.begin(), terms.end());
    size_t first = index.size();
    double largest = 0.0;
    for (size_t k = 0; k < terms.size(); ++k) {
      if (k > 0 && terms[k].first == terms[k - 1].first) {
        value.back() += terms[k].second;
        continue;
      }
      index.push_back(terms[k].first);
      value.push_back(terms[k].second);
    }
    for (size_t k = first; k < value.size(); ++k) largest = std::max(largest, std::fabs(value[k]));
    if (largest == 0.0 || !std::isfinite(largest)) {
      index.resize(first);
      value.resize(first);
      return;
    }
    for (size_t k = first; k < value.size(); ++k) value[k] /= largest;
    start.push_back(static_cast<HighsInt>(index.size()));
    lower.push_back(side_lower > -kInf ? 0.0 : -kLpInf);
    upper.push_back(side_upper < kInf ? 0.0 : kLpInf);
  }
  // The Hessian of the form with terms (a_k, b_k, v_k), row by row, each row at 0. A term that is
  // a rounding of the form's largest (a product B'B whose null space holds the ray leaves 1e-16
  // where 0 is meant) is left out: scaled to its row's largest, a row of such terms would hold the
  // ray to them as to a coefficient of 1. What it leaves of the form's curvature along a ray is
  // judged on the quadratic rows themselves (ray_holds).
  void add_hessian(const std::vector<int> &a, const std::vector<int> &b,
                   const std::vector<double> &v) {
    double largest = 0.0;
    for (double x : v) largest = std::max(largest, std::fabs(x));
    const double rounding = kCheck.ray_rounding * largest;
    std::vector<std::pair<int, std::pair<int, double>>> entries;  // (row, (column, value))
    for (size_t k = 0; k < v.size(); ++k) {
      if (!(std::fabs(v[k]) > rounding)) continue;
      if (a[k] == b[k]) {
        entries.push_back({a[k], {a[k], 2.0 * v[k]}});
      } else {
        entries.push_back({a[k], {b[k], v[k]}});
        entries.push_back({b[k], {a[k], v[k]}});
      }
    }
    std::sort(entries.begin(), entries.end(),
              [](const auto &p, const auto &q) { return p.first < q.first; });
    std::vector<std::pair<int, double>> terms;
    for (size_t k = 0; k < entries.size(); ++k) {
      terms.push_back(entries[k].second);
      if (k + 1 == entries.size() || entries[k + 1].first != entries[k].first) {
        add(std::move(terms), 0.0, 0.0);
        terms.clear();
      }
    }
  }
  size_t count() const { return lower.size(); }
  // Whether d meets each row to rounding, relative to that row's own terms: a row that d
  // breaks by all its terms (x + 3e-9 y <= 1 along y) is broken, however small they are.
  bool met_by(const std::vector<double> &d) const {
    for (size_t r = 0; r < count(); ++r) {
      double ad = 0.0, terms = 0.0;
      for (auto k = static_cast<size_t>(start[r]); k < static_cast<size_t>(start[r + 1]); ++k) {
        const double t = value[k] * d[static_cast<size_t>(index[k])];
        ad += t;
        terms += std::fabs(t);
      }
      if (violation(ad, lower[r], upper[r]) > kCheck.ray_rounding * terms) return false;
    }
    return true;
  }
};

// The model's linear rows, its objective's Hessian and its quadratic rows' parts, as the rows of
// the ray's LP.
RayRows ray_rows(const Model &m) {
  RayRows rows;
  const size_t nrows = static_cast<size_t>(m.rows.committed);
  std::vector<std::vector<std::pair<int, double>>> by_row(nrows);
  m.for_each_committed_term(
      [&](int i, int j, double v) { by_row[static_cast<size_t>(i)].emplace_back(j, v); });
  for (size_t i = 0; i < nrows; ++i) {
    double lower = 0.0, upper = 0.0;
    row_sides(m.rows.items[i], lower, upper);
    rows.add(std::move(by_row[i]), lower, upper);
  }
  rows.add_hessian(m.q_row, m.q_col, m.q_val);
  for (size_t i = 0; i < static_cast<size_t>(m.qconstrs.committed); ++i) {
    const QConstr &q = m.qconstrs.items[i];
    rows.add_hessian(q.qrow, q.qcol, q.qval);
    double lower = 0.0, upper = 0.0;
    quadratic_row_sides(q, lower, upper);
    rows.add(std::vector<std::pair<int, double>>(q.lin.begin(), q.lin.end()), lower, upper);
  }
  return rows;
}

// The linear program of the ray test (see find_descent_ray).
DescentRay lp_descent_ray(const Model &m, const ProofSettings &settings) {
  const size_t ncols = static_cast<size_t>(m.cols.committed);
  const double sense = m.sense == VLN_MAXIMIZE ? -1.0 : 1.0;
  DescentRay ray;
  std::vector<double> cost(ncols), lower(ncols), upper(ncols);
  double largest = 0.0;
  for (size_t j = 0; j < ncols; ++j) {
    const Column &col = m.cols.items[j];
    cost[j] = sense * col.obj;
    largest = std::max(largest, std::fabs(cost[j]));
    lower[j] = col.lb > -kInf ? 0.0 : -1.0;
    upper[j] = col.ub < kInf ? 0.0 : 1.0;
  }
  if (largest == 0.0 || !std::isfinite(largest)) return ray;  // nothing falls
  for (double &c : cost) c /= largest;
  const RayRows rows = ray_rows(m);

  ProofLp lp(settings);
  if (lp.get() == nullptr) return ray;
  // The descent may be far smaller than the largest cost (a slope of 1e-7 beside a cost of 1):
  // HiGHS's default tolerance on reduced costs would call no direction better than 0.
  Highs_setDoubleOptionValue(lp.get(), "primal_feasibility_tolerance", 0.1 * kCheck.ray_rounding);
  Highs_setDoubleOptionValue(lp.get(), "dual_feasibility_tolerance", 0.1 * kCheck.ray_rounding);
  if (Highs_passLp(lp.get(), static_cast<HighsInt>(ncols), static_cast<HighsInt>(rows.count()),
                   static_cast<HighsInt>(rows.index.size()), kHighsMatrixFormatRowwise,
                   kHighsObjSenseMinimize, 0.0, cost.data(), lower.data(), upper.data(),
                   rows.lower.data(), rows.upper.data(), rows.start.data(), rows.index.data(),
                   rows.value.data()) == kHighsStatusError ||
      !lp.run(ray.stopped))
    return ray;
  std::vector<double> d(ncols), dual(ncols), row_value(rows.count()), row_dual(rows.count());
  Highs_getSolution(lp.get(), d.data(), dual.data(), row_value.data(), row_dual.data());
  double slope = 0.0, terms = 0.0, size = 0.0;
  for (size_t j = 0; j < ncols; ++j) {
    d[j] = std::clamp(d[j], lower[j], upper[j]);
    slope += cost[j] * d[j];
    terms += std::fabs(cost[j] * d[j]);
    size = std::max(size, std::fabs(d[j]));
  }
  if (!(slope < -settings.opt_tol * terms) || !rows.met_by(d)) return ray;
  for (double &v : d) v /= size;
  ray.found = true;
  ray.slope = slope * largest / size;
  ray.d = std::move(d);
  return ray;
}

bool has_cone_rows(const Model &m) {
  for (int i = 0; i < m.qconstrs.committed; ++i)
    if (cone_form(m, m.qconstrs.items[static_cast<size_t>(i)]).t >= 0) return true;
  return false;
}

// The conic problem of the ray test (see find_descent_ray): the engine's direction, normalised,
// where it solved that problem.
DescentRay conic_descent_ray(const Model &m, const ProofSettings &settings,
                             const ConicForm *given) {
  DescentRay ray;
  piqp::StopScope stop_scope(settings.stop.stop, settings.stop.data);
  try {
    ConicForm made;
    if (given == nullptr) made = conic_form(m);
    const ConicForm &form = given != nullptr ? *given : made;
    const conic::Result r =
        conic::solve(recession_problem(form),
                     form_settings(settings.feas_tol, settings.opt_tol, settings.iteration_limit,
                                   settings.stop.stop, settings.stop.data));
    ray.iterations = r.iterations;
    ray.stopped = r.status == conic::Status::kStopped;
    ray.limit = r.status == conic::Status::kIterationLimit;
    const double size = r.x.size() == m.cols.committed ? r.x.lpNorm<Eigen::Infinity>() : 0.0;
    if (r.status != conic::Status::kSolved || !(size > 0.0) || !std::isfinite(size)) return ray;
    const double sense = m.sense == VLN_MAXIMIZE ? -1.0 : 1.0;
    ray.d.assign(r.x.data(), r.x.data() + r.x.size());
    for (size_t j = 0; j < ray.d.size(); ++j) {
      ray.d[j] /= size;
      ray.slope += sense * m.cols.items[j].obj * ray.d[j];
    }
    ray.found = true;
  } catch (const piqp::Interrupted &) {
    ray.stopped = true;
  } catch (const std::bad_alloc &) {
    // No room for the conic problem: no direction found.
  }
  return ray;
}

}  // namespace

DescentRay find_descent_ray(const Model &m, const ProofSettings &settings, const ConicForm *form) {
  DescentRay ray = lp_descent_ray(m, settings);
  // The linear program leaves out the Hessians' entries that are a rounding of their largest: in
  // columns of other units (1e-6 beside 1e6) those can be every curvature a row or the objective
  // has along its direction, which the model as written then does not keep.
  if (ray.found && !ray_holds(m, ray.d, nullptr, settings)) ray.found = false;
  if (ray.found || ray.stopped || !has_cone_rows(m)) return ray;
  ray = conic_descent_ray(m, settings, form);
  // The engine's direction meets its tolerances, which are not the model's rows as written.
  if (ray.found && !ray_holds(m, ray.d, nullptr, settings)) ray.found = false;
  return ray;
}

namespace {

// Whether d keeps every linear row's and bound's side (see ray_holds) and the objective falls.
// By column, the size below which an entry of d is a rounding of d's largest entry, each measured
// in its column's unit (settings.column_units): an entry of 1e-10 beside one of 1 is no rounding
// where its column's unit is 1e-10 of the other's (a paraboloid |x - p|^2 <= y in units 1e5
// apart crossed at a slant).
std::vector<double> entry_rounding(const std::vector<double> &d, const ProofSettings &settings) {
  const std::vector<double> &units = settings.column_units;
  const bool own = units.size() == d.size();
  const auto unit = [&](size_t j) {
    return own && units[j] > 0.0 && std::isfinite(units[j]) ? units[j] : 1.0;
  };
  double largest = 0.0;
  for (size_t j = 0; j < d.size(); ++j) largest = std::max(largest, std::fabs(d[j]) / unit(j));
  std::vector<double> rounding(d.size());
  for (size_t j = 0; j < d.size(); ++j) rounding[j] = kCheck.ray_rounding * largest * unit(j);
  return rounding;
}

bool ray_keeps_linear_sides(const Model &m, const std::vector<double> &d,
                            const ProofSettings &settings) {
  const size_t ncols = static_cast<size_t>(m.cols.committed);
  const double sense = m.sense == VLN_MAXIMIZE ? -1.0 : 1.0;
  double largest = 0.0, slope = 0.0, slope_terms = 0.0;
  for (size_t j = 0; j < ncols; ++j) {
    largest = std::max(largest, std::fabs(d[j]));
    const double t = sense * m.cols.items[j].obj * d[j];
    slope += t;
    slope_terms += std::fabs(t);
  }
  if (!(largest > 0.0) || !std::isfinite(largest) || !(slope < -settings.opt_tol * slope_terms))
    return false;
  // A bound's only term is d_j itself: it is kept where d_j is a rounding of d's largest entry.
  const std::vector<double> rounding = entry_rounding(d, settings);
  for (size_t j = 0; j < ncols; ++j) {
    const Column &c = m.cols.items[j];
    if ((c.lb > -kInf && d[j] < -rounding[j]) || (c.ub < kInf && d[j] > rounding[j])) return false;
  }
  const size_t nrows = static_cast<size_t>(m.rows.committed);
  std::vector<double> ad(nrows, 0.0), terms(nrows, 0.0);
  m.for_each_committed_term([&](int i, int j, double v) {
    const double t = v * d[static_cast<size_t>(j)];
    ad[static_cast<size_t>(i)] += t;
    terms[static_cast<size_t>(i)] += std::fabs(t);
  });
  for (size_t i = 0; i < nrows; ++i) {
    double lower = 0.0, upper = 0.0;
    row_sides(m.rows.items[i], lower, upper);
    const double broken = std::max(lower > -kInf ? -ad[i] : 0.0, upper < kInf ? ad[i] : 0.0);
    if (broken > settings.feas_tol * terms[i]) return false;
  }
  return true;
}

// The curvature sum v_k d_a d_b of the form with terms (a_k, b_k, v_k) along d, and the room a
// curvature of rounding has: kCheck.ray_curvature of its own terms |v_k d_a d_b|, or what the
// entries of d that are a rounding of its largest (rounding, by column: entry_rounding) may add,
// |v_k| min(|d_a|, rounding_a) min(|d_b|, rounding_b), or the form's own rounding
// (kCheck.form_rounding of its coefficients times d's largest entry squared, in their columns'
// units).
struct Curvature {
  double curve = 0.0, room = 0.0;
  bool above() const { return curve > room; }
  bool below() const { return curve < -room; }
};
Curvature curvature(const std::vector<int> &a, const std::vector<int> &b,
                    const std::vector<double> &v, const std::vector<double> &d,
                    const std::vector<double> &rounding) {
  double terms = 0.0, small = 0.0, form = 0.0;
  Curvature c;
  for (size_t k = 0; k < v.size(); ++k) {
    const size_t ia = static_cast<size_t>(a[k]), ib = static_cast<size_t>(b[k]);
    const double da = d[ia], db = d[ib];
    c.curve += v[k] * da * db;
    terms += std::fabs(v[k] * da * db);
    small += std::fabs(v[k]) * std::min(std::fabs(da), rounding[ia]) *
             std::min(std::fabs(db), rounding[ib]);
    // d's largest entry in the units of columns a and b: rounding / kCheck.ray_rounding.
    form = std::max(form, std::fabs(v[k]) * rounding[ia] * rounding[ib]);
  }
  // A product B'B whose null space holds d exactly but for rounding curves along d by about
  // eps^2 of its own size (|B d|^2 with B d a rounding of B's entries): a form's curvature of
  // rounding, far below any of columns in other units (1e-24 of it at units 1e-6 and 1e6).
  const double reach_sq = kCheck.ray_rounding * kCheck.ray_rounding;
  c.room = std::max({kCheck.ray_curvature * terms, small, kCheck.form_rounding * form / reach_sq});
  return c;
}

// Whether d lies in the recession cone of each quadratic row's set, and the objective does not
// curve up along it: along x + s d a row's left side grows as s^2 d'Qd + s a'd, which a <= side
// bears only where d'Qd <= 0, and where d'Qd is flat, a'd <= 0 (a >= side the mirror: for a convex
// row Q d = 0 and a'd <= 0, its recession cone; for a cone row its cone), and the objective
// (minimised) falls without end only where its own d'Qd is not above 0: a curvature of 1e-7
// along d turns the fall into a rise past s ~ 1e7, which no finite reach tells. Each curvature is
// measured against its own terms |Q_jk d_j d_k|, of which only a rounding is room, and against
// the curvature of entries of d that are a rounding of its largest: a direction that leaves the
// null space by its own size (a paraboloid |x - p|^2 <= y crossed at a slant, d'Qd = |dx|^2
// however small dx) breaks the row, while a rounding of a null-space direction does not. A flat
// row's linear part is held as a linear row's is, within FeasibilityTol of its terms a_j d_j.
bool ray_keeps_quadratic_parts(const Model &m, const std::vector<double> &d,
                               const ProofSettings &settings) {
  const double feas_tol = settings.feas_tol;
  const std::vector<double> rounding = entry_rounding(d, settings);
  const double sense = m.sense == VLN_MAXIMIZE ? -1.0 : 1.0;
  const Curvature objective = curvature(m.q_row, m.q_col, m.q_val, d, rounding);
  if (sense > 0.0 ? objective.above() : objective.below()) return false;
  for (int i = 0; i < m.qconstrs.committed; ++i) {
    const QConstr &q = m.qconstrs.items[static_cast<size_t>(i)];
    double lower = 0.0, upper = 0.0;
    quadratic_row_sides(q, lower, upper);
    const Curvature c = curvature(q.qrow, q.qcol, q.qval, d, rounding);
    if ((upper < kInf && c.above()) || (lower > -kInf && c.below())) return false;
    if ((upper < kInf && c.below()) || (lower > -kInf && c.above())) continue;  // it turns back
    double ad = 0.0, terms = 0.0;
    for (const auto &[j, v] : q.lin) {
      ad += v * d[static_cast<size_t>(j)];
      terms += std::fabs(v * d[static_cast<size_t>(j)]);
    }
    if (std::max(upper < kInf ? ad : 0.0, lower > -kInf ? -ad : 0.0) > feas_tol * terms)
      return false;
  }
  return true;
}

}  // namespace

bool ray_holds(const Model &m, const std::vector<double> &d, const std::vector<double> *x0,
               const ProofSettings &settings) {
  const size_t ncols = static_cast<size_t>(m.cols.committed);
  if (d.size() != ncols || !ray_keeps_linear_sides(m, d, settings) ||
      !ray_keeps_quadratic_parts(m, d, settings))
    return false;
  if (x0 == nullptr) return true;
  if (x0->size() != ncols) return false;
  const double sense = m.sense == VLN_MAXIMIZE ? -1.0 : 1.0;
  double reach = 1.0;
  for (double v : *x0) reach = std::max(reach, 1.0 + std::fabs(v));
  const double first = sense * objective_at(m, *x0);
  double last = first;
  std::vector<double> x(ncols);
  // Points ever farther out along d. The engine's direction is exact to its tolerance only: the
  // objective may not fall at every step (a curvature of rounding along d), but it falls overall.
  for (double s = reach; s <= kCheck.ray_reach * reach; s *= kCheck.ray_step_growth) {
    for (size_t j = 0; j < ncols; ++j) x[j] = (*x0)[j] + s * d[j];
    const double obj = sense * objective_at(m, x);
    if (!(obj <= last + settings.opt_tol * (1.0 + std::fabs(last))) ||
        !(primal_violation(m, x.data(), settings.feas_tol) <= settings.feas_tol))
      return false;
    last = obj;
  }
  return last < first;
}

LinearPoint linear_feasibility(const Model &m, const ProofSettings &settings) {
  LinearPoint p;
  ProofLp lp(settings);
  if (lp.get() == nullptr) return p;
  try {
    load_model(lp.get(), m, SolveMode::kIIS);  // the rows and bounds, without any objective
  } catch (const Error &) {
    return p;
  }
  bool stopped = false;
  const bool solved = lp.run(stopped);
  if (stopped) {
    p.verdict = LinearFeasibility::kStopped;
    return p;
  }
  if (!solved) {
    if (Highs_getModelStatus(lp.get()) == kHighsModelStatusInfeasible)
      p.verdict = LinearFeasibility::kInfeasible;
    return p;
  }
  p.verdict = LinearFeasibility::kFeasible;
  const size_t ncols = static_cast<size_t>(m.cols.committed);
  const size_t lp_rows = static_cast<size_t>(Highs_getNumRow(lp.get()));
  std::vector<double> x(ncols), z(ncols), row_value(lp_rows), row_dual(lp_rows);
  Highs_getSolution(lp.get(), x.data(), z.data(), row_value.data(), row_dual.data());
  if (meets_model(m, x, settings.feas_tol)) p.x = std::move(x);
  return p;
}

}  // namespace vln
