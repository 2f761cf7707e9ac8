// The check of an engine's answer to a continuous QP or QCQP (primal feasibility, stationarity,
// the signs and complementarity of the multipliers) and the choice of the point reported.
#include "qp_check.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <limits>
#include <memory>
#include <unordered_map>
#include <utility>
#include <vector>

#include "answer_proof.hpp"
#include "scip_api.hpp"
#include "scip_solve.hpp"

namespace vln {
namespace {

// The multipliers' signs and complementarity, added up over the columns and rows. A
// (sense-adjusted) positive multiplier belongs to the lower bound or side, a negative one to the
// upper; without that bound it is wrong whole. With it, it may stand off the bound in two ways:
// weighted by its distance from the bound (relative to the bound's size, 0 within the feasibility
// tolerance, at most 1), so that an interior point a little inside its active bounds stands; or
// by what it costs, the multiplier times the distance, which summed over all is the duality gap
// of the point and is measured against the objective's size. The second is each column's test on
// its own scale: HUES-MOD's optimum holds columns of up to 1e4 at their bound 0, and PIQP ends
// with some of them at 0.8, a gap of 2e-4 in an objective of 3.5e7.
// A reduced cost on a column without its bound is measured against that column's own terms (own),
// as its residual is: a multiplier a box put there (see prove_optimal) is the column's residual.
// A multiplier on a side that the point breaks prices that breach: the point beats the optimum by
// about their product (a thin cap's row met within FeasibilityTol moves its rim by far more), which
// summed is measured against 1 + |the objective|, as OptimalityTol measures an optimum.
struct Misplaced {
  double wrong = 0.0, wrong_own = 0.0, weighted = 0.0, gap = 0.0, breach = 0.0;

  // to_lower and to_upper: the relative distances (see distance), infinite without the bound;
  // below and above: the absolute distances; own: the column's terms (0: a row's multiplier).
  void add(double mult, double to_lower, double to_upper, double below, double above,
           double own = 0.0) {
    const bool lower = mult > 0.0;
    const double size = std::fabs(mult), to = lower ? to_lower : to_upper;
    if (size == 0.0) return;
    if (to >= kInf) {
      if (own > 0.0)
        wrong_own = std::max(wrong_own, size / own);
      else
        wrong = std::max(wrong, size);
      return;
    }
    weighted = std::max(weighted, size * std::min(1.0, to));
    gap += size * std::max(0.0, lower ? below : above);
    breach += size * std::max(0.0, -(lower ? below : above));
  }
  // The error relative to the gradient's scale and the objective's size.
  double error(double scale, double objective_size, double breach_error) const {
    auto relative = [](double v, double size) {
      return v == 0.0 ? 0.0 : size > 0.0 ? v / size : kInf;
    };
    return std::max({wrong_own, relative(wrong, scale), breach_error,
                     std::min(relative(weighted, scale), relative(gap, objective_size))});
  }
};

// The size a row's violation and slack are measured against: its own, the largest of its terms
// at the point, its side and its largest coefficient (which stands for its terms where the point
// makes them vanish, a cone row at its tip), never another row's nor 1: a row c y^2 <= c with
// c = 1e-12 that y = 5 breaks by 2.4e-11 is broken by 24 times its size.
double own_size(double largest_term, double side, double largest_coefficient) {
  const double size = std::max({largest_term, std::fabs(side), largest_coefficient});
  return size > 0.0 ? size : 1.0;
}

}  // namespace

double add_form_gradient(const std::vector<int> &a, const std::vector<int> &b,
                         const std::vector<double> &v, const double *x, double w, double *grad,
                         double *terms, double *largest) {
  double value = 0.0;
  for (size_t k = 0; k < v.size(); ++k) {
    const size_t i = static_cast<size_t>(a[k]), j = static_cast<size_t>(b[k]);
    const double t = v[k] * x[i] * x[j];
    value += t;
    if (largest != nullptr) *largest = std::max(*largest, std::fabs(t));
    if (i == j) {
      grad[i] += 2.0 * w * v[k] * x[i];
      if (terms != nullptr) terms[i] += std::fabs(2.0 * w * v[k] * x[i]);
    } else {
      grad[i] += w * v[k] * x[j];
      grad[j] += w * v[k] * x[i];
      if (terms != nullptr) {
        terms[i] += std::fabs(w * v[k] * x[j]);
        terms[j] += std::fabs(w * v[k] * x[i]);
      }
    }
  }
  return value;
}

std::vector<double> objective_gradient(const Model &m, const double *x) {
  std::vector<double> g(static_cast<size_t>(m.cols.committed), 0.0);
  add_form_gradient(m.q_row, m.q_col, m.q_val, x, 1.0, g.data());
  for (size_t j = 0; j < g.size(); ++j) g[j] += m.cols.items[j].obj;
  return g;
}

double RowGradient::of(const QConstr &q, const double *x, double &largest) {
  cols_.clear();
  largest = 0.0;
  double value =
      add_form_gradient(q.qrow, q.qcol, q.qval, x, 1.0, grad_.data(), terms_.data(), &largest);
  cols_.insert(cols_.end(), q.qrow.begin(), q.qrow.end());
  cols_.insert(cols_.end(), q.qcol.begin(), q.qcol.end());
  for (const auto &[j, v] : q.lin) {
    const size_t c = static_cast<size_t>(j);
    grad_[c] += v;
    value += v * x[c];
    largest = std::max(largest, std::fabs(v * x[c]));
    cols_.push_back(j);
  }
  return value;
}

void row_sides(const Row &r, double &lower, double &upper) {
  lower = r.sense == VLN_LESS_EQUAL ? r.lower : r.rhs;
  upper = r.sense == VLN_GREATER_EQUAL ? kInf : r.rhs;
}

void quadratic_row_sides(const QConstr &q, double &lower, double &upper) {
  lower = q.sense == VLN_LESS_EQUAL ? -kInf : q.rhs;
  upper = q.sense == VLN_GREATER_EQUAL ? kInf : q.rhs;
}

KktErrors kkt_errors(const Model &m, const double *x, const double *z, const double *y,
                     double feas_tol, const double *qy) {
  const size_t ncols = static_cast<size_t>(m.cols.committed);
  const size_t nrows = static_cast<size_t>(m.rows.committed);
  const double sense = m.sense == VLN_MAXIMIZE ? -1.0 : 1.0;
  KktErrors e;

  // By column: Qx with the sum of |Q_jk x_k|; the linear rows' and the quadratic rows' part of
  // the residual with the sum of the absolute values of their terms.
  std::vector<double> qx(ncols, 0.0), q_terms(ncols, 0.0);
  add_form_gradient(m.q_row, m.q_col, m.q_val, x, 1.0, qx.data(), q_terms.data());
  std::vector<double> aty(ncols, 0.0), ay_terms(ncols, 0.0), activity(nrows, 0.0),
      largest(nrows, 0.0), coefficient(nrows, 0.0);
  m.for_each_committed_term([&](int i, int j, double v) {
    size_t r = static_cast<size_t>(i), c = static_cast<size_t>(j);
    aty[c] += v * y[r];
    ay_terms[c] += std::fabs(v * y[r]);
    activity[r] += v * x[c];
    largest[r] = std::max(largest[r], std::fabs(v * x[c]));
    coefficient[r] = std::max(coefficient[r], std::fabs(v));
  });
  Misplaced dual;
  std::vector<double> rounding = q_terms;  // of the quadratic terms, by column
  if (m.qconstrs.committed > 0) {
    RowGradient row(ncols);
    for (size_t i = 0; i < static_cast<size_t>(m.qconstrs.committed); ++i) {
      const QConstr &q = m.qconstrs.items[i];
      double big = 0.0, lower = 0.0, upper = 0.0;
      const double value = row.of(q, x, big);
      const double mult = qy != nullptr ? qy[i] : 0.0;
      // Each row's part of a column's residual is one term of it, as a linear row's is.
      row.drain([&](size_t j, double grad, double terms) {
        aty[j] += mult * grad;
        ay_terms[j] += std::fabs(mult * grad);
        rounding[j] += std::fabs(mult) * terms;
      });
      quadratic_row_sides(q, lower, upper);
      double coefficient_q = 0.0;
      for (double v : q.qval) coefficient_q = std::max(coefficient_q, std::fabs(v));
      for (const auto &term : q.lin)
        coefficient_q = std::max(coefficient_q, std::fabs(term.second));
      const double size = own_size(big, q.rhs, coefficient_q);
      e.primal = std::max(e.primal, violation(value, lower, upper) / size);
      const double to_lower = lower > -kInf ? distance(value - lower, size, feas_tol) : kInf;
      const double to_upper = upper < kInf ? distance(upper - value, size, feas_tol) : kInf;
      dual.add(sense * mult, to_lower, to_upper, value - lower, upper - value);
    }
  }

  // Each column's residual on its own scale.
  std::vector<double> own(ncols), residual(ncols);
  double scale = 0.0, objective_size = 0.0;  // the sum of the objective's absolute terms
  for (size_t j = 0; j < ncols; ++j) {
    const Column &col = m.cols.items[j];
    own[j] = std::fabs(qx[j]) + std::fabs(col.obj) + ay_terms[j] + std::fabs(z[j]);
    scale = std::max(scale, own[j]);
    residual[j] = std::max(
        0.0, std::fabs(qx[j] + col.obj - aty[j] - z[j]) - kCheck.term_rounding * rounding[j]);
    double to_lower = kInf, to_upper = kInf;
    if (col.lb > -kInf) {
      double bound_size = 1.0 + std::fabs(col.lb);
      e.primal = std::max(e.primal, (col.lb - x[j]) / bound_size);
      to_lower = distance(x[j] - col.lb, bound_size, feas_tol);
    }
    if (col.ub < kInf) {
      double bound_size = 1.0 + std::fabs(col.ub);
      e.primal = std::max(e.primal, (x[j] - col.ub) / bound_size);
      to_upper = distance(col.ub - x[j], bound_size, feas_tol);
    }
    dual.add(sense * z[j], to_lower, to_upper, x[j] - col.lb, col.ub - x[j], own[j]);
    objective_size += std::fabs(x[j]) * (std::fabs(col.obj) + 0.5 * q_terms[j]);
  }
  // The objective's value, as OptimalityTol measures an optimum (its terms' sum may be far larger).
  double objective = 0.0;
  for (size_t j = 0; j < ncols; ++j) objective += x[j] * (m.cols.items[j].obj + 0.5 * qx[j]);
  for (size_t j = 0; j < ncols; ++j) {
    if (residual[j] == 0.0) continue;
    // A residual within the column's own terms' rounding stands; so does one whose column, moved
    // as far as its value and bounds reach, would change the objective by OptimalityTol at most:
    // an engine's multipliers of inactive rows are noise of its global tolerance, which a column
    // with no other term cannot tell from a gradient. A gradient left whole where x reaches far
    // (-x + 1e-9 y over x*x <= y, at y = 2.5e17) does not stand by either.
    e.stationarity =
        std::max(e.stationarity, column_error(m, x, j, residual[j], own[j], objective));
  }
  for (size_t i = 0; i < nrows; ++i) {
    const Row &r = m.rows.items[i];
    double lower = 0.0, upper = 0.0;
    row_sides(r, lower, upper);
    double row_size = own_size(largest[i], r.rhs, coefficient[i]);
    e.primal = std::max(e.primal, violation(activity[i], lower, upper) / row_size);
    double to_lower = lower > -kInf ? distance(activity[i] - lower, row_size, feas_tol) : kInf;
    double to_upper = upper < kInf ? distance(upper - activity[i], row_size, feas_tol) : kInf;
    dual.add(sense * y[i], to_lower, to_upper, activity[i] - lower, upper - activity[i]);
  }
  // The duality gap, summed over every multiplier off its side, bounds how far the point's value
  // is from the optimum: a point within FeasibilityTol of its sides whose multipliers are large (a
  // thin cap's rim) is not an optimum for being near them, nor one whose gap is small beside
  // objective terms that cancel (a model in other units).
  e.breach = std::max(dual.breach, dual.gap) / (1.0 + std::fabs(objective));
  e.dual = dual.error(scale, objective_size, e.breach);
  return e;
}

bool errors_prove_optimal(const KktErrors &e, double feas_tol, double opt_tol, bool refined) {
  return e.primal <= (refined ? kCheck.refined_share : 1.0) * feas_tol &&
         e.stationarity <= opt_tol && e.dual <= opt_tol;
}

double column_error(const Model &m, const double *x, size_t j, double residual, double own,
                    double objective) {
  const Column &col = m.cols.items[j];
  double reach = std::fabs(x[j]);
  if (col.lb > -kInf) reach = std::max(reach, std::fabs(col.lb));
  if (col.ub < kInf) reach = std::max(reach, std::fabs(col.ub));
  const double by_terms = own > 0.0 ? residual / own : kInf;
  return std::min(by_terms, residual * (1.0 + reach) / (1.0 + std::fabs(objective)));
}

double distance(double gap, double size, double feas_tol) {
  double d = gap / size;
  return d <= feas_tol ? 0.0 : d;
}

double violation(double value, double lower, double upper) {
  return std::max({0.0, lower - value, value - upper});
}

double primal_violation(const Model &m, const double *x, double feas_tol) {
  std::vector<double> no_z(static_cast<size_t>(m.cols.committed), 0.0);
  std::vector<double> no_y(static_cast<size_t>(m.rows.committed), 0.0);
  return kkt_errors(m, x, no_z.data(), no_y.data(), feas_tol).primal;
}

bool meets_model(const Model &m, const std::vector<double> &x, double feas_tol) {
  return x.size() == static_cast<size_t>(m.cols.committed) &&
         std::all_of(x.begin(), x.end(), [](double v) { return std::isfinite(v); }) &&
         primal_violation(m, x.data(), feas_tol) <= feas_tol;
}

QpReview plan_qp_review(const Model &m, SolveMode mode, bool use_scip) {
  QpReview r;
  r.active = !use_scip && mode == SolveMode::kOptimize && m.objn.empty() &&
             (model_is_qp(m) || m.qconstrs.committed > 0) && !model_is_mip(m);
  if (!r.active) return r;
  const QpTolerances t = read_qp_tolerances(m);
  r.feas_tol = t.feas_tol;
  r.opt_tol = t.opt_tol;
  r.method = t.method;
  r.iteration_limit = t.iteration_limit;
  return r;
}

QpTolerances read_qp_tolerances(const Model &m) {
  QpTolerances t;
  std::lock_guard lock(m.env->mutex);
  auto param = [&](const char *name) {
    return m.env->params[static_cast<size_t>(find_param(name))];
  };
  t.feas_tol = param("FeasibilityTol").d;
  t.opt_tol = param("OptimalityTol").d;
  t.method = param("Method").i;
  t.iteration_limit = param("IterationLimit").d;
  return t;
}

void highs_answer(void *highs, const Model &m, std::vector<double> &x, std::vector<double> &z,
                  std::vector<double> &y) {
  const size_t ncols = static_cast<size_t>(m.cols.committed);
  const size_t nrows = static_cast<size_t>(m.rows.committed);
  x.assign(ncols, 0.0);
  z.assign(ncols, 0.0);
  y.assign(nrows, 0.0);
  std::vector<double> row_value(nrows);
  Highs_getSolution(highs, x.data(), z.data(), row_value.data(), y.data());
}

bool check_qp_point(const Model &m, const std::vector<double> &x, const std::vector<double> &z,
                    const std::vector<double> &y, bool duals_feasible, double seconds_left,
                    const StopTest &stop, QpReview &review) {
  review.proven = false;
  KktErrors e = kkt_errors(m, x.data(), z.data(), y.data(), review.feas_tol);
  if (duals_feasible && errors_prove_optimal(e, review.feas_tol, review.opt_tol)) return true;
  // An engine's multipliers of a QP can be poor where its point is not: the point is kept when
  // the linearization proves it optimal, relative to the objective's size, and its multipliers are
  // then the ones that proof gives.
  double gap = kInf;
  if (e.primal <= review.feas_tol) {
    PointProof proof =
        prove_optimal(m, x.data(), {review.feas_tol, review.opt_tol, seconds_left, stop});
    gap = proof.gap;
    if (proof.proven) {
      review.proven = true;
      review.y = std::move(proof.y);
      review.z = std::move(proof.z);
      return true;
    }
  }
  char why[320];
  std::snprintf(why, sizeof why,
                "fails the optimality check (primal violation %.2e, stationarity error %.2e, dual "
                "sign error %.2e, optimality gap %.2e; tolerances %.0e and %.0e)",
                e.primal, e.stationarity, e.dual, gap, review.feas_tol, review.opt_tol);
  review.why = why;
  return false;
}

void review_highs_qp(void *highs, HighsInt run_status, const Model &m, double seconds_left,
                     const StopTest &stop, QpReview &review) {
  review.verdict = QpVerdict::kKeep;
  review.why.clear();
  review.proven = false;
  HighsInt status = Highs_getModelStatus(highs);
  if (run_status == kHighsStatusError) {
    // A limit or an interruption is not a failure; anything else HiGHS ends with an error on is.
    if (status != kHighsModelStatusNotset && status != kHighsModelStatusSolveError &&
        status != kHighsModelStatusPresolveError && status != kHighsModelStatusPostsolveError &&
        status != kHighsModelStatusUnknown)
      return;
    char why[80];
    std::snprintf(why, sizeof why, "HiGHS failed on the QP (model status %d)",
                  static_cast<int>(status));
    review.why = why;
  } else {
    if (status != kHighsModelStatusOptimal) return;
    std::vector<double> x, z, y;
    highs_answer(highs, m, x, z, y);
    HighsInt dual_status = kHighsSolutionStatusNone;
    Highs_getIntInfoValue(highs, "dual_solution_status", &dual_status);
    if (check_qp_point(m, x, z, y, dual_status == kHighsSolutionStatusFeasible, seconds_left, stop,
                       review))
      return;
    review.why = "The QP solution of HiGHS " + review.why;
  }
  review.verdict = QpVerdict::kNextRoad;
}

const RoadPoint *best_point(const Model &m, const std::vector<RoadPoint> &points,
                            double max_violation) {
  const RoadPoint *best = nullptr;
  for (const RoadPoint &p : points)
    if (p.violation <= max_violation &&
        (best == nullptr || (m.sense == VLN_MAXIMIZE ? p.obj > best->obj : p.obj < best->obj)))
      best = &p;
  return best;
}

void put_point(const Model &m, std::vector<double> x, double obj, Solution &s) {
  s.x = std::move(x);
  s.objval = obj;
  fill_slack(m, s);
}

void fill_slack(const Model &m, Solution &s) {
  const size_t nrows = static_cast<size_t>(m.rows.committed);
  const std::vector<double> activity = m.row_activities(s.x.data());
  s.slack.assign(nrows, 0.0);
  for (size_t i = 0; i < nrows; ++i) s.slack[i] = m.rows.items[i].rhs - activity[i];
}

bool put_start(const Model &m, const std::vector<double> &start, double feas_tol, Solution &s) {
  if (m.sos.committed > 0 || m.genconstrs.committed > 0 || m.nlconstrs.committed > 0) return false;
  double obj = 0.0;
  if (start.size() < static_cast<size_t>(m.cols.committed) || !point_is_feasible(m, start, &obj) ||
      primal_violation(m, start.data(), feas_tol) > feas_tol)
    return false;
  put_point(m, std::vector<double>(start.begin(), start.begin() + m.cols.committed), obj, s);
  s.solcount = 1;
  return true;
}

int drop_infeasible_points(const Model &m, double feas_tol, Solution &s) {
  if (s.solcount == 0 || s.x.empty()) return 0;
  // The best point, then the pool's, in the order of their objective.
  std::vector<RoadPoint> points;
  points.push_back({s.objval, 0.0, std::move(s.x)});
  for (size_t k = 0; k < s.pool_x.size(); ++k)
    points.push_back({s.pool_obj[k], 0.0, std::move(s.pool_x[k])});
  s.pool_x.clear();
  s.pool_obj.clear();
  size_t before = points.size();
  // The measure of the optimality check, which is relative as SCIP's own is.
  std::erase_if(points, [&](const RoadPoint &p) { return !meets_model(m, p.x, feas_tol); });
  int dropped = static_cast<int>(before - points.size());
  if (dropped > 0) {
    s.solcount = static_cast<int>(points.size());
    if (s.status == VLN_STATUS_OPTIMAL)
      s.status = points.empty() ? VLN_STATUS_NUMERIC : VLN_STATUS_SUBOPTIMAL;
  }
  if (points.empty()) {
    s.x.clear();
    s.slack.clear();
    return dropped;
  }
  if (dropped > 0)
    put_point(m, std::move(points.front().x), points.front().obj, s);
  else
    s.x = std::move(points.front().x);
  for (size_t k = 1; k < points.size(); ++k) {
    s.pool_x.push_back(std::move(points[k].x));
    s.pool_obj.push_back(points[k].obj);
  }
  return dropped;
}

void keep_best_point(const Model &m, double feas_tol, const std::vector<RoadPoint> &points,
                     Solution &s) {
  if (s.status == VLN_STATUS_OPTIMAL || s.status == VLN_STATUS_UNBOUNDED ||
      s.status == VLN_STATUS_INF_OR_UNBD || s.status == VLN_STATUS_CUTOFF)
    return;
  bool own = s.solcount > 0 && !s.x.empty();
  // Only points no less feasible than the answer's own compete; a violation below a thousandth of
  // the tolerance is rounding, not a use of it.
  double allowed = std::max(kCheck.negligible_violation * feas_tol,
                            own ? primal_violation(m, s.x.data(), feas_tol) : feas_tol);
  const RoadPoint *best = best_point(m, points, allowed);
  if (best == nullptr) return;
  // Engines round an objective differently: a point no better than by that keeps the answer's.
  double margin = kCheck.objective_rounding * std::max(1.0, std::fabs(best->obj));
  if (own &&
      (m.sense == VLN_MAXIMIZE ? best->obj <= s.objval + margin : best->obj >= s.objval - margin))
    return;
  if (own) {
    s.pool_x.insert(s.pool_x.begin(), std::move(s.x));
    s.pool_obj.insert(s.pool_obj.begin(), s.objval);
  }
  s.solcount = own ? s.solcount + 1 : 1;
  put_point(m, best->x, best->obj, s);
  s.has_duals = false;
  s.has_basis = false;
  s.basis_head.clear();
  s.has_sa_basis = false;
  s.has_farkas = false;
  if (s.status == VLN_STATUS_NUMERIC || s.status == VLN_STATUS_INFEASIBLE)
    s.status = VLN_STATUS_SUBOPTIMAL;
}

void demote_unverified(Solution &s) {
  if (s.status != VLN_STATUS_OPTIMAL) return;
  s.status = VLN_STATUS_SUBOPTIMAL;
  s.has_bound = false;
  s.has_duals = false;
  s.has_sa_basis = false;
}

}  // namespace vln
