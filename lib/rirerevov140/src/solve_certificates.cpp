// What HiGHS tells beyond the point of an LP solve: a ray proving unboundedness, multipliers
// proving infeasibility, and the sensitivity ranges of an optimal basis, kept on the Solution in
// the model's numbering and with VLN_INFINITY for an unbounded end.
//
// Conventions (the attribute table reads these fields unchanged):
// - UnbdRay d: a direction of the model's own variables along which every point stays feasible
//   and the objective improves without end: d_j >= 0 where the lower bound is finite, <= 0 where
//   the upper bound is finite; (A d)_i <= 0 on a <= row, >= 0 on a >= row, 0 on an = row;
//   c'd < 0 when minimizing, > 0 when maximizing. HiGHS gives its ray in these terms already
//   (it undoes its own change of sense).
// - FarkasDual y, one per linear constraint, with the signs the duals (Pi) of a minimization
//   have, whatever the model's sense: y_i <= 0 on a <= row, >= 0 on a >= row, free on an = row.
//   Every point satisfying the rows then satisfies  y'A x >= y'b, where b_i is the bound of row i
//   that y_i's sign selects (the right-hand side; the lower end of a range row for y_i > 0).
//   FarkasProof = y'b - max over the variable bounds of (y'A) x, which is > 0: no point within
//   the bounds meets that combined row. HiGHS's dual ray has these signs; should a ray come the
//   other way round, its negation is kept (both prove the same thing).
// - SAObjLow/SAObjUp: the range of a variable's objective coefficient, the others unchanged, in
//   which the basis stays optimal (HiGHS's cost ranging, in the model's own sense). The ranges
//   are computed when first read, from the optimal basis the solve kept.
// - SALBLow/SALBUp, SAUBLow/SAUBUp: the range of a bound in which the basis stays optimal. For
//   the bound a nonbasic variable sits at, HiGHS's bound ranging; a bound that is not active can
//   move freely on its own side of the variable's value (-inf .. X for a lower bound, X .. +inf
//   for an upper bound).
// - SARHSLow/SARHSUp: likewise for a constraint's right-hand side: HiGHS's row ranging when the
//   right-hand side is the active side of the row; otherwise the side of the row's activity on
//   which the constraint stays inactive.
#include <algorithm>
#include <cmath>
#include <memory>
#include <mutex>
#include <vector>

#include "highs_thread.hpp"
#include "params_table.hpp"
#include "solve.hpp"
#include "solve_result.hpp"

namespace vln {
namespace {

// A HiGHS value in the library's terms: +-infinity (or beyond) becomes +-VLN_INFINITY.
double finite(double v) {
  if (std::isnan(v)) return v;
  return std::clamp(v, -kInf, kInf);
}

// z = A'y over the committed matrix.
std::vector<double> transposed_product(const Model &m, const std::vector<double> &y) {
  size_t ncols = static_cast<size_t>(m.cols.committed);
  std::vector<double> z(ncols, 0.0);
  MatrixArrays a = matrix_arrays(m);
  size_t lines = a.start.size() - 1;
  for (size_t l = 0; l < lines; ++l) {
    for (HighsInt k = a.start[l]; k < a.start[l + 1]; ++k) {
      size_t other = static_cast<size_t>(a.index[k]);
      if (a.by_column)
        z[l] += a.value[k] * y[other];
      else
        z[other] += a.value[k] * y[l];
    }
  }
  return z;
}

// y'b - max over the bounds of (y'A) x for multipliers y (the FarkasProof of y); it is positive
// exactly when y proves the rows infeasible within the bounds. Entries of y'A below a tolerance
// (the noise of the ray's arithmetic) count as zero.
double farkas_margin(const Model &m, const std::vector<double> &y) {
  double yb = 0.0, ymax = 0.0;
  for (size_t i = 0; i < y.size(); ++i) {
    if (y[i] == 0.0) continue;
    const Row &r = m.rows.items[i];
    double b = r.sense == VLN_LESS_EQUAL && y[i] > 0.0 ? r.lower : r.rhs;
    if (r.sense == VLN_GREATER_EQUAL && y[i] < 0.0) b = kInf;  // a >= row has no upper side
    yb += y[i] * b;
    ymax = std::max(ymax, std::fabs(y[i]));
  }
  std::vector<double> z = transposed_product(m, y);
  double tol = 1e-9 * std::max(1.0, ymax), zmax = 0.0;
  for (size_t j = 0; j < z.size(); ++j) {
    const Column &c = m.cols.items[j];
    if (z[j] > tol)
      zmax += z[j] * c.ub;
    else if (z[j] < -tol)
      zmax += z[j] * c.lb;
  }
  return finite(yb - zmax);
}

void collect_farkas(void *highs, const Model &m, Solution &s) {
  size_t nrows = static_cast<size_t>(m.rows.committed);
  std::vector<double> y(std::max<size_t>(nrows, static_cast<size_t>(Highs_getNumRow(highs))) + 1);
  HighsInt has = 0;
  if (Highs_getDualRay(highs, &has, y.data()) == kHighsStatusError || has == 0) return;
  y.resize(nrows);
  double margin = farkas_margin(m, y);
  if (!(margin > 0.0)) {
    std::vector<double> neg(y.size());
    std::transform(y.begin(), y.end(), neg.begin(), [](double v) { return v == 0.0 ? 0.0 : -v; });
    double other = farkas_margin(m, neg);
    if (other > margin) {
      y = std::move(neg);
      margin = other;
    }
  }
  s.has_farkas = true;
  s.farkas_dual = std::move(y);
  s.farkas_proof = margin;
}

void collect_ray(void *highs, const Model &m, Solution &s) {
  std::vector<double> ray(static_cast<size_t>(m.cols.committed) + 1);
  HighsInt has = 0;
  if (Highs_getPrimalRay(highs, &has, ray.data()) == kHighsStatusError || has == 0) return;
  ray.resize(static_cast<size_t>(m.cols.committed));
  s.has_ray = true;
  s.unbd_ray = std::move(ray);
}

struct HighsDeleter {
  void operator()(void *h) const { Highs_destroy(h); }
};

// The ranges of the optimal basis kept by the solve: HiGHS solves the committed model again from
// that basis (no iteration when nothing changed) and ranges it.
void compute_ranges(const Model &m, const Solution &s, Solution::Ranges &r) {
  size_t ncols = static_cast<size_t>(m.cols.committed),
         nrows = static_cast<size_t>(m.rows.committed);
  std::unique_ptr<void, HighsDeleter> owner(Highs_create());
  void *h = owner.get();
  if (h == nullptr) return;
  Highs_setBoolOptionValue(h, "output_flag", 0);
  load_model(h, m, SolveMode::kOptimize);
  {
    std::lock_guard lock(m.env->mutex);
    apply_params(h, m, SolveMode::kOptimize, false);
  }
  // The basis is the answer already: presolve would only set it aside.
  Highs_setStringOptionValue(h, "presolve", "off");
  std::vector<HighsInt> col_status(s.sa_col_status.begin(), s.sa_col_status.end());
  std::vector<HighsInt> row_status(s.sa_row_status.begin(), s.sa_row_status.end());
  col_status.push_back(0);
  row_status.push_back(0);
  Highs_setBasis(h, col_status.data(), row_status.data());
  if (Highs_run(h) == kHighsStatusError || Highs_getModelStatus(h) != kHighsModelStatusOptimal)
    return;
  // Every record is sized for columns and rows together: safe whatever length HiGHS writes.
  size_t n = ncols + nrows + 1;
  std::vector<double> cost_up(n), cost_dn(n), bound_up(n), bound_dn(n), row_up(n), row_dn(n);
  if (Highs_getRanging(h, cost_up.data(), nullptr, nullptr, nullptr, cost_dn.data(), nullptr,
                       nullptr, nullptr, bound_up.data(), nullptr, nullptr, nullptr,
                       bound_dn.data(), nullptr, nullptr, nullptr, row_up.data(), nullptr, nullptr,
                       nullptr, row_dn.data(), nullptr, nullptr, nullptr) == kHighsStatusError)
    return;
  std::vector<double> x(ncols + 1), rc(ncols + 1), activity(nrows + 1), dual(nrows + 1);
  if (Highs_getSolution(h, x.data(), rc.data(), activity.data(), dual.data()) ==
          kHighsStatusError ||
      Highs_getBasis(h, col_status.data(), row_status.data()) == kHighsStatusError)
    return;

  r.obj_low.resize(ncols);
  r.obj_up.resize(ncols);
  r.lb_low.assign(ncols, -kInf);
  r.lb_up.assign(ncols, kInf);
  r.ub_low.assign(ncols, -kInf);
  r.ub_up.assign(ncols, kInf);
  for (size_t j = 0; j < ncols; ++j) {
    r.obj_low[j] = finite(cost_dn[j]);
    r.obj_up[j] = finite(cost_up[j]);
    switch (col_status[j]) {
      case kHighsBasisStatusLower:
        r.lb_low[j] = finite(bound_dn[j]);
        r.lb_up[j] = finite(bound_up[j]);
        r.ub_low[j] = x[j];
        break;
      case kHighsBasisStatusUpper:
        r.ub_low[j] = finite(bound_dn[j]);
        r.ub_up[j] = finite(bound_up[j]);
        r.lb_up[j] = x[j];
        break;
      default:  // basic (or free at zero): neither bound is active
        r.lb_up[j] = x[j];
        r.ub_low[j] = x[j];
        break;
    }
  }
  r.rhs_low.assign(nrows, -kInf);
  r.rhs_up.assign(nrows, kInf);
  for (size_t i = 0; i < nrows; ++i) {
    const Row &row = m.rows.items[i];
    // The right-hand side is the active side unless the row is basic, or a range row sits at
    // its lower end.
    bool rhs_active = row_status[i] == kHighsBasisStatusLower
                          ? row.sense != VLN_LESS_EQUAL
                          : row_status[i] == kHighsBasisStatusUpper;
    if (rhs_active) {
      r.rhs_low[i] = finite(row_dn[i]);
      r.rhs_up[i] = finite(row_up[i]);
    } else if (row.sense == VLN_LESS_EQUAL) {
      r.rhs_low[i] = activity[i];
    } else if (row.sense == VLN_GREATER_EQUAL) {
      r.rhs_up[i] = activity[i];
    } else {
      r.rhs_low[i] = r.rhs_up[i] = activity[i];
    }
  }
  r.valid = true;
}

}  // namespace

void collect_lp_certificates(void *highs, const Model &m, Solution &s) {
  if (model_is_qp(m)) return;
  if (s.status == VLN_STATUS_OPTIMAL && s.has_basis && s.solcount > 0) {
    // Ranging costs a good part of a solve: it waits for a read that asks for it.
    size_t ncols = static_cast<size_t>(m.cols.committed);
    size_t nrows = static_cast<size_t>(m.rows.committed);
    std::vector<HighsInt> cols(ncols + 1), rows(nrows + 1);
    if (Highs_getBasis(highs, cols.data(), rows.data()) != kHighsStatusError) {
      s.has_sa_basis = true;
      s.sa_col_status.assign(cols.begin(), cols.end() - 1);
      s.sa_row_status.assign(rows.begin(), rows.end() - 1);
    }
  }
  bool wanted;
  {
    std::lock_guard lock(m.env->mutex);
    wanted = m.env->params[static_cast<size_t>(find_param("InfUnbdInfo"))].i != 0;
  }
  if (!wanted) return;
  if (s.status == VLN_STATUS_UNBOUNDED) collect_ray(highs, m, s);
  if (s.status == VLN_STATUS_INFEASIBLE) collect_farkas(highs, m, s);
}

const Solution::Ranges *sensitivity_ranges(const Model &m) {
  const Solution &s = *m.solution;
  if (!s.has_sa_basis) return nullptr;
  if (!s.sa.computed) {
    Solution::Ranges r;
    try {
      clear_of_highs([&] { compute_ranges(m, s, r); });
    } catch (const Error &) {
      r.valid = false;  // HiGHS refused the model: no ranges, as for any failure
    }
    r.computed = true;
    s.sa = std::move(r);
  }
  return s.sa.valid ? &s.sa : nullptr;
}

}  // namespace vln
