// The convex road of a continuous QCQP: the optimality check extended to quadratic rows, the run
// of the interior point and its answer.
#include "qcqp_road.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <utility>
#include <vector>

#include "qcqp_ipm.hpp"
#include "qp_check.hpp"
#include "scip_solve.hpp"

namespace vln {
namespace {

// The part of a sense-adjusted multiplier the sides do not allow, weighted by the relative
// distance from the side it belongs to (a positive one to the lower side, a negative one to the
// upper), 0 within the feasibility tolerance and at most 1: the measure of the QP's check, so
// that an interior point's answer, a little inside its active sides, stands.
double misplaced(double mult, double to_lower, double to_upper) {
  return mult > 0.0 ? mult * std::min(1.0, to_lower) : -mult * std::min(1.0, to_upper);
}

// What a side of a row or bound contributes to the errors.
void side_errors(double value, double lower, double upper, double size, double mult,
                 double feas_tol, QcqpErrors &e) {
  e.primal = std::max(e.primal, violation(value, lower, upper) / size);
  const double to_lower = lower > -kInf ? distance(value - lower, size, feas_tol) : kInf;
  const double to_upper = upper < kInf ? distance(upper - value, size, feas_tol) : kInf;
  e.dual = std::max(e.dual, misplaced(mult, to_lower, to_upper));
}

bool all_finite(const std::vector<double> &v) {
  return std::all_of(v.begin(), v.end(), [](double e) { return std::isfinite(e); });
}

bool finite_point(const Model &m, const std::vector<double> &x) {
  return x.size() == static_cast<size_t>(m.cols.committed) && all_finite(x);
}

// x with its objective value and the rows' slacks as the answer's point, when it meets the rows
// and bounds within the tolerance; false otherwise.
bool put_feasible_point(const Model &m, const std::vector<double> &x, double feas_tol,
                        Solution &s) {
  if (!finite_point(m, x) || qcqp_violation(m, x, feas_tol) > feas_tol) return false;
  s.solcount = 1;
  put_point(m, x, objective_at(m, x), s);
  return true;
}

}  // namespace

QcqpErrors qcqp_kkt_errors(const Model &m, const std::vector<double> &x,
                           const std::vector<double> &z, const std::vector<double> &y,
                           const std::vector<double> &qy, double feas_tol) {
  const size_t n = static_cast<size_t>(m.cols.committed);
  const size_t nrows = static_cast<size_t>(m.rows.committed);
  const double sense = m.sense == VLN_MAXIMIZE ? -1.0 : 1.0;
  QcqpErrors e;
  // By column: the residual of stationarity, and the absolute terms that cancel in it.
  std::vector<double> res(n, 0.0), size(n, 0.0);
  auto add = [&](size_t j, double v) {
    res[j] += v;
    size[j] += std::fabs(v);
  };
  // A form's terms v x_a x_b, times w, into the residual; returns the form's value and its
  // largest term.
  auto add_form = [&](const std::vector<int> &ra, const std::vector<int> &rb,
                      const std::vector<double> &vals, double w, double &largest) {
    double value = 0.0;
    for (size_t k = 0; k < vals.size(); ++k) {
      const size_t a = static_cast<size_t>(ra[k]), b = static_cast<size_t>(rb[k]);
      const double v = vals[k];
      value += v * x[a] * x[b];
      largest = std::max(largest, std::fabs(v * x[a] * x[b]));
      if (w == 0.0) continue;
      if (a == b) {
        add(a, 2.0 * w * v * x[a]);
      } else {
        add(a, w * v * x[b]);
        add(b, w * v * x[a]);
      }
    }
    return value;
  };
  double unused = 0.0;
  add_form(m.q_row, m.q_col, m.q_val, 1.0, unused);
  std::vector<double> activity(nrows, 0.0), largest(nrows, 0.0);
  m.for_each_committed_term([&](int i, int j, double v) {
    const size_t r = static_cast<size_t>(i), c = static_cast<size_t>(j);
    add(c, -v * y[r]);
    activity[r] += v * x[c];
    largest[r] = std::max(largest[r], std::fabs(v * x[c]));
  });
  for (size_t i = 0; i < nrows; ++i) {
    const Row &r = m.rows.items[i];
    const double lower = r.sense == VLN_LESS_EQUAL ? r.lower : r.rhs;
    const double upper = r.sense == VLN_GREATER_EQUAL ? kInf : r.rhs;
    side_errors(activity[i], lower, upper, 1.0 + std::max(largest[i], std::fabs(r.rhs)),
                sense * y[i], feas_tol, e);
  }
  for (size_t i = 0; i < static_cast<size_t>(m.qconstrs.committed); ++i) {
    const QConstr &q = m.qconstrs.items[i];
    double big = 0.0;
    double value = add_form(q.qrow, q.qcol, q.qval, -qy[i], big);
    for (const auto &[j, v] : q.lin) {
      const size_t c = static_cast<size_t>(j);
      add(c, -qy[i] * v);
      value += v * x[c];
      big = std::max(big, std::fabs(v * x[c]));
    }
    const double lower = q.sense == VLN_LESS_EQUAL ? -kInf : q.rhs;
    const double upper = q.sense == VLN_GREATER_EQUAL ? kInf : q.rhs;
    side_errors(value, lower, upper, 1.0 + std::max(big, std::fabs(q.rhs)), sense * qy[i], feas_tol,
                e);
  }
  double scale = 0.0;
  for (size_t j = 0; j < n; ++j) {
    const Column &col = m.cols.items[j];
    add(j, col.obj);
    add(j, -z[j]);
    scale = std::max(scale, size[j]);
    e.stationarity = std::max(e.stationarity, std::fabs(res[j]));
    side_errors(x[j], col.lb, col.ub,
                1.0 + std::max(std::fabs(col.lb) < kInf ? std::fabs(col.lb) : 0.0,
                               std::fabs(col.ub) < kInf ? std::fabs(col.ub) : 0.0),
                sense * z[j], feas_tol, e);
  }
  // All terms zero: nothing to be relative to, and nothing left over either.
  if (scale > 0.0) {
    e.stationarity /= scale;
    e.dual /= scale;
  }
  return e;
}

double qcqp_violation(const Model &m, const std::vector<double> &x, double feas_tol) {
  const std::vector<double> z(x.size(), 0.0), y(static_cast<size_t>(m.rows.committed), 0.0),
      qy(static_cast<size_t>(m.qconstrs.committed), 0.0);
  return qcqp_kkt_errors(m, x, z, y, qy, feas_tol).primal;
}

QcqpRoad solve_convex_qcqp(const Model &m, SolveContext &ctx, bool (*stop)(void *),
                           void *stop_data) {
  const QpTolerances tol = read_qp_tolerances(m);
  QcqpSettings settings;
  settings.feas_tol = tol.feas_tol;
  settings.opt_tol = tol.opt_tol;
  settings.iteration_limit = tol.iteration_limit;
  settings.stop = stop;
  settings.stop_data = stop_data;
  char line[240];
  std::snprintf(line, sizeof line,
                "Interior point for a convex QCQP on %d rows, %d quadratic rows, %d columns and "
                "%zu matrix nonzeros\n",
                m.rows.committed, m.qconstrs.committed, m.cols.committed, m.committed_nnz());
  route_log_text(ctx, line);
  const double started = ctx.elapsed();
  QcqpAnswer a = solve_qcqp_with_ipm(m, settings);
  std::snprintf(line, sizeof line, "Interior point: %s after %.0f iterations in %.2f s\n",
                qcqp_outcome_text(a.outcome), a.iterations, ctx.elapsed() - started);
  route_log_text(ctx, line);

  QcqpRoad road;
  Solution &s = road.answer;
  s.by_ipm = true;
  s.bar_itercount = a.iterations;
  switch (a.outcome) {
    case QcqpOutcome::kSolved: {
      // Multipliers that are not finite (a cone row's curvature divides by its t) prove nothing.
      const bool finite =
          finite_point(m, a.x) && all_finite(a.z) && all_finite(a.y) && all_finite(a.qy);
      const QcqpErrors e = finite ? qcqp_kkt_errors(m, a.x, a.z, a.y, a.qy, tol.feas_tol)
                                  : QcqpErrors{kInf, kInf, kInf};
      if (e.primal <= tol.feas_tol && e.stationarity <= tol.opt_tol && e.dual <= tol.opt_tol) {
        road.kept = true;
        s.status = VLN_STATUS_OPTIMAL;
        put_feasible_point(m, a.x, tol.feas_tol, s);
        s.has_bound = true;
        s.objbound = s.objval;
        s.has_duals = true;
        s.pi = std::move(a.y);
        s.rc = std::move(a.z);
        s.qcpi = std::move(a.qy);
        return road;
      }
      std::snprintf(line, sizeof line,
                    "The interior point's answer fails the optimality check (primal violation "
                    "%.2e, stationarity error %.2e, dual sign error %.2e; tolerances %.0e and "
                    "%.0e)",
                    e.primal, e.stationarity, e.dual, tol.feas_tol, tol.opt_tol);
      road.why = line;
      break;
    }
    case QcqpOutcome::kIterationLimit:
    case QcqpOutcome::kStopped:
      road.kept = true;
      s.status =
          a.outcome == QcqpOutcome::kStopped ? VLN_STATUS_INTERRUPTED : VLN_STATUS_ITERATION_LIMIT;
      put_feasible_point(m, a.x, tol.feas_tol, s);
      return road;
    case QcqpOutcome::kFailed:
      road.why = "The interior point failed: " + a.why;
      break;
  }
  // Not kept: its feasible point, if any, is reported as suboptimal should no engine follow.
  s.status =
      put_feasible_point(m, a.x, tol.feas_tol, s) ? VLN_STATUS_SUBOPTIMAL : VLN_STATUS_NUMERIC;
  if (s.solcount > 0) road.start = s.x;
  return road;
}

}  // namespace vln
