// The measures of an answer to a continuous QP or QCQP (primal feasibility, stationarity, the
// signs and complementarity of the multipliers, the objective's size).
#include "qp_check.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <limits>
#include <memory>
#include <piqp/typedefs.hpp>
#include <unordered_map>
#include <utility>
#include <vector>

#include "answer_proof.hpp"
#include "qcqp_cone.hpp"
#include "qcqp_reach.hpp"
#include "scip_api.hpp"
#include "scip_solve.hpp"
#include "voviride/expr_nodes.h"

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
// summed is measured against the objective's own size, as OptimalityTol measures an optimum.
struct Misplaced {
  double wrong_own = 0.0, weighted = 0.0, gap = 0.0, breach = 0.0;

  // to_lower and to_upper: the relative distances (see distance), infinite without the bound;
  // below and above: the absolute distances; own: the column's terms, which a bound's multiplier
  // on a bound the column does not have is measured against (a row's such multiplier is measured
  // by kkt_errors against the terms of each of its columns).
  void add(double mult, double to_lower, double to_upper, double below, double above,
           double own = 0.0) {
    const bool lower = mult > 0.0;
    const double size = std::fabs(mult), to = lower ? to_lower : to_upper;
    if (size == 0.0) return;
    if (to >= kInf) {
      wrong_own = std::max(wrong_own, own > 0.0 ? size / own : kInf);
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
    return std::max({wrong_own, breach_error,
                     std::min(relative(weighted, scale), relative(gap, objective_size))});
  }
};

// The size a row's violation and slack are measured against: FeasibilityTol of what terms that
// cancel at the point cannot inflate (its side, its linear part's value, its form's value where
// that has the row's sign: x'Qx >= 0 of a convex <= row), and a thousandth of its terms' sum
// (their rounding in the engines' arithmetic), never another row's nor 1. A point far out along
// a face, where the terms are 1e6 times the side, may then break the row by no more than a
// thousandth of the side; a row in other units (times 1e6, or its columns times 1e-6, whose
// coefficients are then 1e12) is judged the same at the same point; a cone row read as written,
// `T'T <= G*G` with G = 8, is met within about FeasibilityTol; and a row c y^2 <= c with
// c = 1e-12 that y = 5 breaks by 2.4e-11 is broken by 24 times its size. A row of side 0 at its
// zero (x == 0, a cone at its tip) has no such size: it is met as a bound at 0 is, within
// FeasibilityTol of its largest coefficient (coefficient: 0 for a row with a side).
double row_measure(double side, double linear, double form, double terms, double coefficient) {
  const double zero = side == 0.0 ? coefficient : 0.0;
  return std::max({std::fabs(side), std::fabs(linear), form, zero}) +
         kCheck.cancelling_share * terms;
}

// The same for a cone row h(z) <= c t^2 (or a rotated one, h(z) <= c y z): its cone's side
// c t^2 at the point, which is h's at an active row, where that is below the row's own size as
// written. Expanded, `(x - p)^2 + (y - q)^2 <= t^2` has a side and a linear part of about p^2 +
// q^2 that cancel, where h and t^2 are 1.5e-4: broken by 1e-4 of t, the row is broken by 2e-4 of
// its cone's side (and its point beats the optimum by as much), by 3e-8 of its side as written.
// A row of side 0 (`T'T <= G*G`) keeps its own size: its cone's side, 64 at G = 8, would hide a
// violation of 6e-5 as written.
double cone_row_measure(const Model &m, const QConstr &q, const double *x, const RowParts &parts) {
  const double own = row_measure(q.rhs, parts.linear, 0.0, parts.terms, parts.coefficient);
  double cone_side = kInf;
  if (const ConeForm cone = cone_form(m, q); cone.t >= 0) {
    const double t = x[static_cast<size_t>(cone.t)];
    cone_side = cone.c * t * t;
  } else if (const RotatedForm rot = rotated_form(m, q); rot.y >= 0) {
    cone_side = std::fabs(rot.c * x[static_cast<size_t>(rot.y)] * x[static_cast<size_t>(rot.z)]);
  } else {
    return kInf;  // not a cone row
  }
  const double zero = q.rhs == 0.0 ? parts.coefficient : 0.0;  // at its tip, as a bound
  return std::min(own, std::max(cone_side + kCheck.cancelling_share * parts.terms, zero));
}

// A violation relative to its measure: 0 where there is none, whatever the measure.
double relative_violation(double violation, double measure) {
  return violation > 0.0 ? violation / measure : 0.0;
}

// The size a quadratic row's violation at x is measured against: its own (row_measure) or its
// cone's (cone_row_measure), the smaller. parts: its parts at x; upper: its upper side.
double quadratic_row_size(const Model &m, const QConstr &q, const double *x, const RowParts &parts,
                          double upper) {
  const double form = (upper < kInf ? 1.0 : -1.0) * parts.form;
  return std::min(
      cone_row_measure(m, q, x, parts),
      row_measure(q.rhs, parts.linear, std::max(0.0, form), parts.terms, parts.coefficient));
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

namespace {

double pwl_value(const std::vector<double> &xs, const std::vector<double> &ys, double x) {
  size_t n = xs.size();
  if (n == 1) return ys[0];
  // Beyond the ends the first and last segments go on.
  size_t k = 0;
  while (k + 2 < n && x > xs[k + 1]) ++k;
  double dx = xs[k + 1] - xs[k];
  if (dx == 0.0) return x <= xs[k] ? ys[k] : ys[k + 1];
  return ys[k] + (ys[k + 1] - ys[k]) * (x - xs[k]) / dx;
}

double tree_value(NLTreeView t, const std::vector<double> &x) {
  // Each node's children, as the tree lists them by parent.
  std::vector<std::vector<int>> kids(t.opcode.size());
  for (size_t i = 1; i < t.opcode.size(); ++i)
    kids[static_cast<size_t>(t.parent[i])].push_back(static_cast<int>(i));
  std::vector<double> v(t.opcode.size());
  std::vector<double> operands;
  for (size_t i = t.opcode.size(); i-- > 0;) {
    double r = 0.0;
    if (t.opcode[i] == VLN_OPCODE_CONSTANT) {
      r = t.data[i];
    } else if (t.opcode[i] == VLN_OPCODE_VARIABLE) {
      r = x[static_cast<size_t>(t.data[i])];
    } else if (const vov::tree::OpcodeRow *row = vov::tree::find_opcode(t.opcode[i])) {
      operands.clear();
      for (int c : kids[i]) operands.push_back(v[static_cast<size_t>(c)]);
      r = row->value(operands);
    }
    v[i] = r;
  }
  return v.empty() ? 0.0 : v[0];
}

}  // namespace

double objective_at(const Model &m, const std::vector<double> &x) {
  double obj = m.objcon;
  for (int j = 0; j < m.cols.committed; ++j) {
    const Column &c = m.cols.items[static_cast<size_t>(j)];
    double xj = x[static_cast<size_t>(j)];
    obj += !c.pwl ? c.obj * xj : pwl_value(c.pwl->x, c.pwl->y, xj);
  }
  for (size_t k = 0; k < m.q_val.size(); ++k)
    obj += m.q_val[k] * x[static_cast<size_t>(m.q_row[k])] * x[static_cast<size_t>(m.q_col[k])];
  if (!m.nl_obj.empty()) obj += tree_value(m.nl_obj, x);
  return obj;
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

RowParts row_parts(const QConstr &q, const double *x) {
  RowParts p;
  for (size_t k = 0; k < q.qval.size(); ++k) {
    const double t =
        q.qval[k] * x[static_cast<size_t>(q.qrow[k])] * x[static_cast<size_t>(q.qcol[k])];
    p.form += t;
    p.value += t;
    p.terms += std::fabs(t);
    p.coefficient = std::max(p.coefficient, std::fabs(q.qval[k]));
  }
  for (const auto &[j, v] : q.lin) {
    const double t = v * x[static_cast<size_t>(j)];
    p.linear += t;
    p.value += t;
    p.terms += std::fabs(t);
    p.coefficient = std::max(p.coefficient, std::fabs(v));
  }
  return p;
}

void row_sides(const Row &r, double &lower, double &upper) {
  lower = r.sense == VLN_LESS_EQUAL ? r.lower : r.rhs;
  upper = r.sense == VLN_GREATER_EQUAL ? kInf : r.rhs;
}

void quadratic_row_sides(const QConstr &q, double &lower, double &upper) {
  lower = q.sense == VLN_LESS_EQUAL ? -kInf : q.rhs;
  upper = q.sense == VLN_GREATER_EQUAL ? kInf : q.rhs;
}

namespace {

// The objective's size at x (objective_scale) from its form's gradient Qx and the absolute values
// of that gradient's terms, by column: its linear part's value, its form's x'Qx/2, their terms'
// absolute sum and its gradient in the columns at a bound of 0.
double objective_size(const Model &m, const double *x, const double *qx, const double *q_terms) {
  double linear = 0.0, form = 0.0, terms = 0.0, gradient = 0.0;
  for (size_t j = 0; j < static_cast<size_t>(m.cols.committed); ++j) {
    const double c = m.cols.items[j].obj;
    linear += c * x[j];
    form += 0.5 * qx[j] * x[j];
    terms += std::fabs(x[j]) * (std::fabs(c) + 0.5 * q_terms[j]);
    if (at_zero_bound(m.cols.items[j], x[j])) gradient += std::fabs(c + qx[j]);
  }
  return objective_scale(linear + form, linear, form, terms, gradient);
}

}  // namespace

KktErrors kkt_errors(const Model &m, const double *x, const double *z, const double *y,
                     double feas_tol, const double *qy, bool with_stationarity) {
  const size_t ncols = static_cast<size_t>(m.cols.committed);
  const size_t nrows = static_cast<size_t>(m.rows.committed);
  const double sense = m.sense == VLN_MAXIMIZE ? -1.0 : 1.0;
  KktErrors e;

  // By column: Qx with the sum of |Q_jk x_k|; the linear rows' and the quadratic rows' part of
  // the residual with the sum of the absolute values of their terms.
  std::vector<double> qx(ncols, 0.0), q_terms(ncols, 0.0);
  add_form_gradient(m.q_row, m.q_col, m.q_val, x, 1.0, qx.data(), q_terms.data());
  std::vector<double> aty(ncols, 0.0), ay_terms(ncols, 0.0), activity(nrows, 0.0),
      row_terms(nrows, 0.0), coefficient(nrows, 0.0);
  m.for_each_committed_term([&](int i, int j, double v) {
    size_t r = static_cast<size_t>(i), c = static_cast<size_t>(j);
    aty[c] += v * y[r];
    ay_terms[c] += std::fabs(v * y[r]);
    activity[r] += v * x[c];
    row_terms[r] += std::fabs(v * x[c]);
    coefficient[r] = std::max(coefficient[r], std::fabs(v));
  });
  Misplaced dual;
  // The rows whose multiplier holds a side they do not have, measured once the columns' own
  // terms are known.
  std::vector<size_t> sideless;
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
      const RowParts parts = row_parts(q, x);
      const double size = quadratic_row_size(m, q, x, parts, upper);
      // The row's value is known to the rounding of its terms, which its multiplier prices.
      dual.gap += std::fabs(mult) * kCheck.value_rounding * parts.terms;
      e.primal = std::max(e.primal, relative_violation(violation(value, lower, upper), size));
      const double to_lower = lower > -kInf ? distance(value - lower, size, feas_tol) : kInf;
      const double to_upper = upper < kInf ? distance(upper - value, size, feas_tol) : kInf;
      if ((sense * mult > 0.0 ? to_lower : to_upper) >= kInf && mult != 0.0)
        sideless.push_back(i);
      else
        dual.add(sense * mult, to_lower, to_upper, value - lower, upper - value);
    }
  }

  // Each column's residual on its own scale.
  std::vector<double> own(ncols), residual(ncols);
  double scale = 0.0;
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
  }
  // A multiplier on a side its row does not have, by its largest share of a column's own terms
  // (the linear rows' below):
  // the point is a stationary point of the model with that row the other way, and no optimum
  // unless dropping the multiplier leaves each column's balance within OptimalityTol. (Against
  // the largest column's terms in the model, a row in other units, its terms 1e-6 of another's,
  // passed with a multiplier that balanced its own columns.)
  if (!sideless.empty()) {
    RowGradient row(ncols);
    for (size_t i : sideless) {
      double big = 0.0;
      row.of(m.qconstrs.items[i], x, big);
      const double mult = std::fabs(qy[i]);
      row.drain([&](size_t j, double grad, double) {
        if (grad != 0.0) dual.wrong_own = std::max(dual.wrong_own, mult * std::fabs(grad) / own[j]);
      });
    }
  }
  // The objective's own size, as OptimalityTol measures an optimum (its terms' sum may be far
  // larger).
  const double objective = objective_size(m, x, qx.data(), q_terms.data());
  // A residual within the column's own terms' rounding stands; so does one whose column, moved as
  // far as it can travel, would change the objective by OptimalityTol at most: an engine's
  // multipliers of inactive rows are noise of its global tolerance, which a column with no other
  // term cannot tell from a gradient. A gradient left whole where x reaches far (-x + 1e-9 y over
  // x*x <= y, at y = 2.5e17) does not stand by either.
  if (with_stationarity) {
    e.stationarity = stationarity_error(m, x, residual.data(), own.data(), objective);
    double own_share = 0.0, worst = 0.0, gradient_size = 0.0;
    for (size_t j = 0; j < ncols; ++j) {
      if (residual[j] > 0.0)
        own_share = std::max(own_share, own[j] > 0.0 ? residual[j] / own[j] : kInf);
      worst = std::max(worst, residual[j]);
      gradient_size = std::max(gradient_size, std::fabs(qx[j] + m.cols.items[j].obj));
    }
    e.balance = std::min(own_share, gradient_size > 0.0 ? worst / gradient_size
                                    : worst > 0.0       ? kInf
                                                        : 0.0);
  }
  std::vector<char> sideless_rows(nrows, 0);
  for (size_t i = 0; i < nrows; ++i) {
    const Row &r = m.rows.items[i];
    double lower = 0.0, upper = 0.0;
    row_sides(r, lower, upper);
    const double row_size = row_measure(r.rhs, activity[i], 0.0, row_terms[i], coefficient[i]);
    e.primal =
        std::max(e.primal, relative_violation(violation(activity[i], lower, upper), row_size));
    double to_lower = lower > -kInf ? distance(activity[i] - lower, row_size, feas_tol) : kInf;
    double to_upper = upper < kInf ? distance(upper - activity[i], row_size, feas_tol) : kInf;
    if ((sense * y[i] > 0.0 ? to_lower : to_upper) >= kInf && y[i] != 0.0)
      sideless_rows[i] = 1;
    else
      dual.add(sense * y[i], to_lower, to_upper, activity[i] - lower, upper - activity[i]);
  }
  if (std::find(sideless_rows.begin(), sideless_rows.end(), 1) != sideless_rows.end())
    m.for_each_committed_term([&](int i, int j, double v) {
      const size_t r = static_cast<size_t>(i), c = static_cast<size_t>(j);
      if (sideless_rows[r] && v != 0.0)
        dual.wrong_own = std::max(dual.wrong_own, std::fabs(y[r] * v) / own[c]);
    });
  // The duality gap, summed over every multiplier off its side, bounds how far the point's value
  // is from the optimum: a point within FeasibilityTol of its sides whose multipliers are large (a
  // thin cap's rim) is not an optimum for being near them, nor one whose gap is small beside
  // objective terms that cancel (a model in other units).
  e.breach = relative_violation(std::max(dual.breach, dual.gap), objective);
  e.dual = dual.error(scale, objective, e.breach);
  return e;
}

bool at_zero_bound(const Column &col, double x) {
  return (col.lb == 0.0 || col.ub == 0.0) && std::fabs(x) <= kCheck.negligible_violation;
}

double objective_scale(double value, double linear, double form, double terms, double gradient) {
  const double size = std::max(std::fabs(value), std::fabs(linear) + std::fabs(form));
  // An optimum of value 0 to rounding has the size of its gradient at its bounds of 0.
  const double zero = size <= kCheck.term_rounding * gradient ? gradient : 0.0;
  return std::max(size, zero) + kCheck.term_rounding * terms;
}

double objective_scale(const Model &m, const double *x) {
  const size_t ncols = static_cast<size_t>(m.cols.committed);
  std::vector<double> qx(ncols, 0.0), q_terms(ncols, 0.0);
  add_form_gradient(m.q_row, m.q_col, m.q_val, x, 1.0, qx.data(), q_terms.data());
  return objective_size(m, x, qx.data(), q_terms.data());
}

double proof_stage_seconds(double engine_seconds) {
  return std::max(kCheck.proof_floor_seconds, kCheck.proof_share * std::max(0.0, engine_seconds));
}

namespace {
double steady_seconds() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}
}  // namespace

StageStop::StageStop(const StopTest &road, double seconds)
    : road_(road), end_(steady_seconds() + seconds) {}

bool StageStop::ask(void *self) {
  auto *s = static_cast<StageStop *>(self);
  if (s->road_.asked()) return true;
  if (steady_seconds() > s->end_) s->spent_ = true;
  return s->spent_;
}

bool errors_prove_optimal(const KktErrors &e, double feas_tol, double opt_tol, bool refined) {
  return e.primal <= (refined ? kCheck.refined_share : 1.0) * feas_tol &&
         e.stationarity <= opt_tol && e.dual <= opt_tol;
}

bool gap_proves_optimal(double gap, double breach, double objective_size, double opt_tol) {
  return std::fabs(gap) <= opt_tol * objective_size && breach <= opt_tol;
}

double stationarity_error(const Model &m, const double *x, const double *residual,
                          const double *own, double objective_size) {
  const size_t ncols = static_cast<size_t>(m.cols.committed);
  // The columns whose error the travel may decide: a residual beyond the least tolerance of their
  // own terms, without a box (a boxed column travels within it).
  std::vector<char> wanted(ncols, 0);
  bool any = false;
  for (size_t j = 0; j < ncols; ++j) {
    const Column &col = m.cols.items[j];
    const bool boxed = col.lb > -kInf && col.ub < kInf;
    if (residual[j] > kCheck.least_optimality_tol * own[j] && !boxed) wanted[j] = any = true;
  }
  std::unique_ptr<ColumnReach> reach;
  if (any) {
    try {
      reach = std::make_unique<ColumnReach>(m, wanted, std::vector<int>{});
    } catch (const piqp::Interrupted &) {  // asked to stop: each column by its own size
    }
  }
  double worst = 0.0;
  for (size_t j = 0; j < ncols; ++j) {
    if (residual[j] == 0.0) continue;
    const Column &col = m.cols.items[j];
    double travel = kInf;
    if (wanted[j] != 0 && reach) {
      travel = reach->travel(static_cast<int>(j), x[j]);
    } else if (col.lb > -kInf && col.ub < kInf) {
      travel = travel_within(x[j], col.lb, col.ub);
    }
    // Where nothing bounds a column, its value and bounds are the only scale it has: an engine's
    // noise (1e-13 beside terms of 1e-11 in a column the optimum leaves free) stands within it.
    if (!(travel < kInf)) {
      double scale = std::fabs(x[j]);
      if (col.lb > -kInf) scale = std::max(scale, std::fabs(col.lb));
      if (col.ub < kInf) scale = std::max(scale, std::fabs(col.ub));
      travel = 1.0 + scale;
    }
    const double by_terms = own[j] > 0.0 ? residual[j] / own[j] : kInf;
    const double moved = travel == 0.0 ? 0.0 : residual[j] * travel;
    worst = std::max(worst, std::min(by_terms, relative_violation(moved, objective_size)));
  }
  return worst;
}

double distance(double gap, double size, double feas_tol) {
  if (!(gap > feas_tol * size)) return 0.0;
  return size > 0.0 ? gap / size : kInf;
}

double violation(double value, double lower, double upper) {
  return std::max({0.0, lower - value, value - upper});
}

namespace {

// Each side's violation at x as kkt_errors' primal part measures it, signed by the side broken
// (below the lower side negative, beyond the upper positive, 0 where it is met), handed to
// put(kind, index, share) for the quadratic rows, the columns and the linear rows in turn.
enum class SideKind { kColumn, kRow, kQuadraticRow };
template <class Put>
void walk_side_violations(const Model &m, const double *x, Put &&put) {
  auto signed_share = [](double value, double lower, double upper, double size) {
    return value < lower ? -relative_violation(lower - value, size)
                         : relative_violation(violation(value, lower, upper), size);
  };
  const size_t ncols = static_cast<size_t>(m.cols.committed);
  const size_t nrows = static_cast<size_t>(m.rows.committed);
  for (size_t i = 0; i < static_cast<size_t>(m.qconstrs.committed); ++i) {
    const QConstr &q = m.qconstrs.items[i];
    const RowParts parts = row_parts(q, x);
    double lower = 0.0, upper = 0.0;
    quadratic_row_sides(q, lower, upper);
    put(SideKind::kQuadraticRow, i,
        signed_share(parts.value, lower, upper, quadratic_row_size(m, q, x, parts, upper)));
  }
  for (size_t j = 0; j < ncols; ++j) {
    const Column &col = m.cols.items[j];
    const double below =
        col.lb > -kInf && x[j] < col.lb ? (col.lb - x[j]) / (1.0 + std::fabs(col.lb)) : 0.0;
    const double above =
        col.ub < kInf && x[j] > col.ub ? (x[j] - col.ub) / (1.0 + std::fabs(col.ub)) : 0.0;
    put(SideKind::kColumn, j, above >= below ? above : -below);
  }
  std::vector<double> activity(nrows, 0.0), row_terms(nrows, 0.0), coefficient(nrows, 0.0);
  m.for_each_committed_term([&](int i, int j, double a) {
    const size_t r = static_cast<size_t>(i), c = static_cast<size_t>(j);
    activity[r] += a * x[c];
    row_terms[r] += std::fabs(a * x[c]);
    coefficient[r] = std::max(coefficient[r], std::fabs(a));
  });
  for (size_t i = 0; i < nrows; ++i) {
    double lower = 0.0, upper = 0.0;
    row_sides(m.rows.items[i], lower, upper);
    put(SideKind::kRow, i,
        signed_share(
            activity[i], lower, upper,
            row_measure(m.rows.items[i].rhs, activity[i], 0.0, row_terms[i], coefficient[i])));
  }
}

}  // namespace

double primal_violation(const Model &m, const double *x, double) {
  // kkt_errors' primal part alone (the engine's best point is measured so at each iteration).
  double primal = 0.0;
  walk_side_violations(
      m, x, [&](SideKind, size_t, double share) { primal = std::max(primal, std::fabs(share)); });
  return primal;
}

SideViolations side_violations(const Model &m, const double *x) {
  SideViolations v;
  v.cols.assign(static_cast<size_t>(m.cols.committed), 0.0);
  v.rows.assign(static_cast<size_t>(m.rows.committed), 0.0);
  v.qrows.assign(static_cast<size_t>(m.qconstrs.committed), 0.0);
  walk_side_violations(m, x, [&](SideKind kind, size_t i, double share) {
    (kind == SideKind::kColumn ? v.cols : kind == SideKind::kRow ? v.rows : v.qrows)[i] = share;
  });
  return v;
}

bool meets_model(const Model &m, const std::vector<double> &x, double feas_tol) {
  return x.size() == static_cast<size_t>(m.cols.committed) &&
         std::all_of(x.begin(), x.end(), [](double v) { return std::isfinite(v); }) &&
         primal_violation(m, x.data(), feas_tol) <= feas_tol;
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

}  // namespace vln
