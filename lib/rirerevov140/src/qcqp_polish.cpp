// The Newton step on a convex QCQP's optimality conditions with its active constraints as
// equalities.
#include "qcqp_polish.hpp"

#include <Eigen/LU>
#include <Eigen/SparseCore>
#include <algorithm>
#include <cmath>
#include <optional>
#include <utility>
#include <vector>

#include "conic_ldl.hpp"
#include "qcqp_cone.hpp"
#include "qp_check.hpp"

namespace vln {
namespace {

using SparseMatrix = Eigen::SparseMatrix<double, Eigen::ColMajor, int>;
using Triplet = Eigen::Triplet<double, int>;
using Vector = Eigen::VectorXd;

// An active side: which constraint, and its side's value.
struct Side {
  SideOf kind;
  int index;
  double value;
};

// x'Qx's Hessian (2 Q symmetrised) times w into t, lower triangle.
void add_hessian(const std::vector<int> &ra, const std::vector<int> &rb,
                 const std::vector<double> &vals, double w, std::vector<Triplet> &t) {
  if (w == 0.0) return;
  for (size_t k = 0; k < vals.size(); ++k) {
    const int a = std::max(ra[k], rb[k]), b = std::min(ra[k], rb[k]);
    t.emplace_back(a, b, w * (a == b ? 2.0 : 1.0) * vals[k]);
  }
}

// What the curvature of a cone row leaves out of the system (see add_row_hessian): a term
// J_q'a' + a J_q with a = coef e_column, J_q the row's gradient (side `side` of the system).
struct Correction {
  int side, column;
  double coef;
};

// A quadratic row's gradient at x on the row's own columns alone: the system takes one such row
// for each active curved constraint, and a gradient as long as the model would make the step's
// cost grow with the product of the two counts.
struct SparseGradient {
  std::vector<int> cols;
  std::vector<double> vals;  // by entry of cols
  double value = 0.0;        // the row's left side at x

  void take(RowGradient &dense, const QConstr &q, const std::vector<double> &x) {
    double largest = 0.0;
    value = dense.of(q, x.data(), largest);
    cols.clear();
    vals.clear();
    dense.drain([&](size_t j, double grad, double) {
      cols.push_back(static_cast<int>(j));
      vals.push_back(grad);
    });
  }
};

// The curvature of a row G = h(z) - c p u <= 0 (times sign) that reads G = p G2 for p > 0 with
// G2 = h(z) / p - c u convex: a cone row (u = p = t) or a rotated one (u the other column of the
// product). Exactly, grad^2 G = p grad^2 G2 - 2 (G2 / p) e_p e_p' + (e_p grad G' + grad G e_p') /
// p: the first two terms, [grad^2 h, -grad h / p; -grad h' / p, 2 c u / p], go into the system (u's
// part of G2 is linear), the last (J_q'a' + a J_q, returned) into its right-hand side and the
// row's multiplier (polish). w times the row's Hessian is w sign grad^2 G: the z-z block as it is.
Correction add_over_linear_hessian(const QConstr &q, const std::vector<double> &x,
                                   const SparseGradient &g, double w, int side, double sign,
                                   double c, int p, int u, std::vector<Triplet> &t) {
  const double pv = x[static_cast<size_t>(p)], uv = x[static_cast<size_t>(u)];
  std::vector<int> zr, zc;
  std::vector<double> zv;
  for (size_t k = 0; k < q.qval.size(); ++k) {
    if (q.qrow[k] == p || q.qrow[k] == u || q.qcol[k] == p || q.qcol[k] == u) continue;
    zr.push_back(q.qrow[k]);
    zc.push_back(q.qcol[k]);
    zv.push_back(q.qval[k]);
  }
  add_hessian(zr, zc, zv, w, t);
  // grad h = sign grad g on z (every column of the row but p and u, which are in no other term),
  // weighted by w sign.
  const double wg = w * sign;
  for (size_t k = 0; k < g.cols.size(); ++k) {
    const int j = g.cols[k];
    const double gh = sign * g.vals[k];
    if (j != p && j != u && gh != 0.0)
      t.emplace_back(std::max(j, p), std::min(j, p), -wg * gh / pv);
  }
  t.emplace_back(p, p, wg * 2.0 * c * std::max(uv, 0.0) / pv);
  return Correction{side, p, w / pv};
}

// A quadratic row's curvature times w into t (lower triangle), for the Newton step: its Hessian,
// but for a row of cone form G = h(z) - c t^2 <= 0 with t > 0, or of rotated form
// G = h(z) - c y v <= 0 with y > 0 (of the two columns the larger at x), where the form is not
// convex and the system would lose its quasidefinite shape, that of the quadratic-over-linear
// form above. g is the row's gradient at x.
std::optional<Correction> add_row_hessian(const Model &m, const QConstr &q,
                                          const std::vector<double> &x, const SparseGradient &g,
                                          double w, int side, std::vector<Triplet> &t) {
  const ConeForm cone = cone_form(m, q);
  if (cone.t >= 0) {
    if (x[static_cast<size_t>(cone.t)] > 0.0)
      return add_over_linear_hessian(q, x, g, w, side, cone.sign, cone.c, cone.t, cone.t, t);
  } else if (const RotatedForm rot = rotated_form(m, q); rot.y >= 0) {
    int y = rot.y, v = rot.z;
    if (x[static_cast<size_t>(v)] > x[static_cast<size_t>(y)]) std::swap(y, v);
    if (x[static_cast<size_t>(y)] > 0.0)
      return add_over_linear_hessian(q, x, g, w, side, rot.sign, rot.c, y, v, t);
  }
  add_hessian(q.qrow, q.qcol, q.qval, w, t);
  return std::nullopt;
}

// The row without its quadratic terms on the columns that hold nothing but its form's rounding
// (RowRounding: a row semidefinite only to rounding, less 1e-15 times the identity, names every
// column of the model); its linear terms stay. The convexity test and the cone's factor take those
// terms as zero, and so does the step: a column of no other term has the rounding's curvature
// alone, which the system's scaling would blow up to 1, and its step would run to 1e8. Null where
// none is dropped.
std::optional<QConstr> without_rounding(const Model &m, const QConstr &q) {
  const RowRounding rounding = row_rounding(m, q);
  if (!rounding.built) return std::nullopt;
  QConstr kept;
  kept.sense = q.sense;
  kept.rhs = q.rhs;
  kept.lin = q.lin;
  for (size_t k = 0; k < q.qval.size(); ++k) {
    if (rounding.dropped(q.qrow[k]) || rounding.dropped(q.qcol[k])) continue;
    kept.qrow.push_back(q.qrow[k]);
    kept.qcol.push_back(q.qcol[k]);
    kept.qval.push_back(q.qval[k]);
  }
  if (kept.qval.size() == q.qval.size()) return std::nullopt;
  return kept;
}

// The side of a row or bound that `which` names.
double side_value(signed char which, double lower, double upper) {
  return which < 0 ? lower : upper;
}

// Which side of [lower, upper] holds reads as held: 2 both where they are one (without asking),
// else -1 the lower (where both are), +1 the upper, 0 none; an infinite side is never asked.
signed char held_side(const HoldsSide &holds, SideOf of, int index, bool one, double lower,
                      double upper) {
  if (one) return 2;
  if (lower > -kInf && holds(of, index, -1, lower)) return -1;
  if (upper < kInf && holds(of, index, 1, upper)) return 1;
  return 0;
}

// The symmetric scaling s of a system given by its entries (each off-diagonal one once) that
// brings each place's largest entry s_i |K_ij| s_j to about 1: a few passes of equilibration, each
// dividing a place by the square root of its largest entry.
std::vector<double> symmetric_scaling(const std::vector<Triplet> &entries, int size) {
  std::vector<double> s(static_cast<size_t>(size), 1.0), largest(static_cast<size_t>(size));
  for (int pass = 0; pass < kCheck.polish_scaling_passes; ++pass) {
    std::fill(largest.begin(), largest.end(), 0.0);
    for (const Triplet &e : entries) {
      const size_t r = static_cast<size_t>(e.row()), c = static_cast<size_t>(e.col());
      const double v = std::fabs(e.value()) * s[r] * s[c];
      largest[r] = std::max(largest[r], v);
      largest[c] = std::max(largest[c], v);
    }
    double off = 0.0;
    for (size_t i = 0; i < s.size(); ++i) {
      if (!(largest[i] > 0.0) || !std::isfinite(largest[i])) continue;
      s[i] /= std::sqrt(largest[i]);
      off = std::max(off, std::fabs(std::log2(largest[i])));
    }
    if (off < 1.0) break;  // every place's largest entry within a factor of 2 of 1
  }
  return s;
}

// K x = rr (K's upper triangle, scaled), factorised as a quasidefinite system after the
// regularisation and refined against K while the residual falls.
bool regularised_solve(const SparseMatrix &k, const Vector &rr, int n, const std::vector<int> &kept,
                       double big, Vector &x) {
  const int reduced = static_cast<int>(rr.size());
  const int size = static_cast<int>(kept.size());
  const double primal = kCheck.polish_primal_regularisation * big,
               dual = kCheck.polish_dual_regularisation * big;
  SparseMatrix kr = k;
  std::vector<signed char> signs(static_cast<size_t>(reduced), 1);
  for (int i = 0; i < size; ++i) {
    const int r = kept[static_cast<size_t>(i)];
    if (r < 0) continue;
    kr.coeffRef(r, r) += i < n ? primal : -dual;
    if (i >= n) signs[static_cast<size_t>(r)] = -1;
  }
  x = rr;
  if (reduced > 0) {
    conic::Ldl ldl;
    ldl.analyse(kr);
    if (ldl.factor(kr, signs, kCheck.polish_pivot_floor * big, dual) < 0) return false;
    ldl.solve(x);
    double left = (rr - k.selfadjointView<Eigen::Upper>() * x).lpNorm<Eigen::Infinity>();
    for (int it = 0; it < kCheck.polish_refinements && left > 0.0; ++it) {
      Vector step = rr - k.selfadjointView<Eigen::Upper>() * x;
      ldl.solve(step);
      const Vector next = x + step;
      const double now = (rr - k.selfadjointView<Eigen::Upper>() * next).lpNorm<Eigen::Infinity>();
      if (!(now < left)) break;
      x = next;
      left = now;
    }
  }
  return true;
}

// K x = rr densely by full pivoting, refined once: false where K is singular or the solution
// leaves a residual beyond rounding of K's and rr's terms. Any pivot but 0 counts: the last of a
// parabola's far optimum is its curvature along the active sides, 1e-20 of the others.
bool exact_solve(const SparseMatrix &k, const Vector &rr, Vector &x) {
  x = rr;
  if (rr.size() == 0) return true;
  const SparseMatrix full = k.selfadjointView<Eigen::Upper>();
  const Eigen::MatrixXd dense(full);
  Eigen::FullPivLU<Eigen::MatrixXd> lu(dense);
  lu.setThreshold(0.0);
  if (!lu.isInvertible()) return false;
  x = lu.solve(rr);
  x += lu.solve(Vector(rr - dense * x));
  const double terms = dense.cwiseAbs().rowwise().sum().maxCoeff() * x.lpNorm<Eigen::Infinity>() +
                       rr.lpNorm<Eigen::Infinity>();
  return x.allFinite() &&
         (rr - dense * x).lpNorm<Eigen::Infinity>() <= kCheck.polish_exact_residual * terms;
}

// The solution sol of the step's system K sol = rhs (K's lower triangle in t: n columns, then one
// row per side), false where it cannot be factorised. A column held at a bound has its step
// given, the bound's side less its value: it leaves the system with its bound's row, its terms
// moving to the right-hand side, and the bound's multiplier is read from its column's row after.
// An active set's answer holds most of its columns at bounds: the system left is the columns
// strictly inside theirs, and a form B'B that fills in when factorised whole (random sparse B,
// 10^4 columns) factorises at once on the few that are left. The rest is scaled symmetrically to
// largest entries of about 1 (a column in units 1e4 has curvature 1e8 times another's: a
// regularisation relative to the largest entry of the system as it stands would outweigh the
// small column's own curvature and shorten its step to a fraction of Newton's, so that the steps
// creep towards the sides instead of meeting them), every diagonal place present, regularised
// (quasidefinite, so that the LDL' exists in any order) and refined against the system without
// the regularisation while the residual falls: where the active sides cannot all be met at once
// (a side taken as active that is not) the system has no solution, and refinement would only add
// the regularisation's large answer to the part of the residual it cannot remove.
bool solve_step(const std::vector<Triplet> &t, const Vector &rhs, int n,
                const std::vector<Side> &sides, StepSystem system, Vector &sol) {
  const int size = static_cast<int>(rhs.size());
  // By place of the system: its place in the reduced one (-1: it leaves), and the given step of a
  // held column.
  std::vector<int> kept(static_cast<size_t>(size), 0);
  sol = Vector::Zero(size);
  for (size_t a = 0; a < sides.size(); ++a) {
    if (sides[a].kind != SideOf::kColumn) continue;
    const int j = sides[a].index, at = n + static_cast<int>(a);
    kept[static_cast<size_t>(j)] = kept[static_cast<size_t>(at)] = -1;
    sol[j] = rhs[at];
  }
  int reduced = 0;
  for (int &k : kept)
    if (k == 0) k = reduced++;
  Vector rr(reduced);
  for (int i = 0; i < size; ++i)
    if (kept[static_cast<size_t>(i)] >= 0) rr[kept[static_cast<size_t>(i)]] = rhs[i];
  std::vector<Triplet> upper;
  upper.reserve(t.size() + static_cast<size_t>(reduced));
  for (const Triplet &e : t) {
    const int r = kept[static_cast<size_t>(e.row())], c = kept[static_cast<size_t>(e.col())];
    if (r >= 0 && c >= 0)
      upper.emplace_back(c, r, e.value());
    else if (r >= 0)
      rr[r] -= e.value() * sol[e.col()];
    else if (c >= 0)
      rr[c] -= e.value() * sol[e.row()];
  }
  // The system scaled: S K S y = S rr, the reduced solution S y.
  const std::vector<double> scale = symmetric_scaling(upper, reduced);
  double big = 0.0;
  for (Triplet &e : upper) {
    e = Triplet(
        e.row(), e.col(),
        e.value() * scale[static_cast<size_t>(e.row())] * scale[static_cast<size_t>(e.col())]);
    big = std::max(big, std::fabs(e.value()));
  }
  if (!(big > 0.0)) big = 1.0;
  for (int i = 0; i < reduced; ++i) {
    rr[i] *= scale[static_cast<size_t>(i)];
    upper.emplace_back(i, i, 0.0);
  }
  SparseMatrix k(reduced, reduced);
  k.setFromTriplets(upper.begin(), upper.end());
  Vector x = rr;
  if (system == StepSystem::kExact) {
    if (reduced > kCheck.polish_exact_places || !exact_solve(k, rr, x)) return false;
  } else if (!regularised_solve(k, rr, n, kept, big, x)) {
    return false;
  }
  for (int i = 0; i < size; ++i) {
    const int r = kept[static_cast<size_t>(i)];
    if (r >= 0) sol[i] = scale[static_cast<size_t>(r)] * x[r];
  }
  // A held column's row, rhs_j = (K sol)_j, gives its bound's multiplier, whose only entry it is.
  Vector row = rhs.head(n);
  for (const Triplet &e : t) {
    if (e.row() < n) row[e.row()] -= e.value() * sol[e.col()];
    if (e.col() < n && e.col() != e.row()) row[e.col()] -= e.value() * sol[e.row()];
  }
  for (size_t a = 0; a < sides.size(); ++a)
    if (sides[a].kind == SideOf::kColumn) sol[n + static_cast<int>(a)] = row[sides[a].index];
  return true;
}

}  // namespace

ActiveSet read_active_set(const Model &m, const HoldsSide &holds) {
  ActiveSet a;
  double lower = 0.0, upper = 0.0;
  for (int i = 0; i < m.rows.committed; ++i) {
    const Row &r = m.rows.items[static_cast<size_t>(i)];
    row_sides(r, lower, upper);
    a.rows.push_back(held_side(holds, SideOf::kRow, i, r.sense == VLN_EQUAL, lower, upper));
  }
  for (int j = 0; j < m.cols.committed; ++j) {
    const Column &c = m.cols.items[static_cast<size_t>(j)];
    a.cols.push_back(held_side(holds, SideOf::kColumn, j, c.lb == c.ub, c.lb, c.ub));
  }
  for (int i = 0; i < m.qconstrs.committed; ++i) {
    quadratic_row_sides(m.qconstrs.items[static_cast<size_t>(i)], lower, upper);
    const signed char held =
        held_side(holds, SideOf::kQuadraticRow, i, lower == upper, lower, upper);
    a.qrows.push_back(held != 0);
  }
  return a;
}

bool polish(const Model &m, const ActiveSet &active, std::vector<double> &x, ModelDuals &d,
            StepSystem system) {
  const int n = m.cols.committed;
  const double sense = m.sense == VLN_MAXIMIZE ? -1.0 : 1.0;
  // The active sides, and the multipliers of the others set to zero.
  std::vector<Side> sides;
  for (int i = 0; i < m.rows.committed; ++i) {
    const Row &r = m.rows.items[static_cast<size_t>(i)];
    const signed char which = active.rows[static_cast<size_t>(i)];
    if (which == 0) {
      d.pi[static_cast<size_t>(i)] = 0.0;
      continue;
    }
    double lower = 0.0, upper = 0.0;
    row_sides(r, lower, upper);
    sides.push_back({SideOf::kRow, i, side_value(which, lower, upper)});
  }
  for (int j = 0; j < n; ++j) {
    const Column &c = m.cols.items[static_cast<size_t>(j)];
    const signed char which = active.cols[static_cast<size_t>(j)];
    if (which == 0) {
      d.rc[static_cast<size_t>(j)] = 0.0;
      continue;
    }
    sides.push_back({SideOf::kColumn, j, side_value(which, c.lb, c.ub)});
  }
  for (int q = 0; q < m.qconstrs.committed; ++q) {
    if (!active.qrows[static_cast<size_t>(q)]) {
      d.qcpi[static_cast<size_t>(q)] = 0.0;
      continue;
    }
    double lower = 0.0, upper = 0.0;
    quadratic_row_sides(m.qconstrs.items[static_cast<size_t>(q)], lower, upper);
    sides.push_back({SideOf::kQuadraticRow, q, upper < kInf ? upper : lower});
  }
  const int na = static_cast<int>(sides.size());

  // The residual of stationarity r, the active sides' residuals c, and the system
  // [sense H, J'; J, 0] [dx; dv] = [-sense r; -c] (lower triangle), with dmu = -sense dv the
  // multipliers' step: H = grad^2 f - sum_q qcpi_q grad^2 g_q, J the active sides' gradients.
  std::vector<double> r(static_cast<size_t>(n), 0.0);
  std::vector<Triplet> t;
  for (int j = 0; j < n; ++j) r[static_cast<size_t>(j)] = m.cols.items[static_cast<size_t>(j)].obj;
  for (size_t k = 0; k < m.q_val.size(); ++k) {
    const size_t a = static_cast<size_t>(m.q_row[k]), b = static_cast<size_t>(m.q_col[k]);
    r[a] += m.q_val[k] * x[b];
    r[b] += m.q_val[k] * x[a];
  }
  add_hessian(m.q_row, m.q_col, m.q_val, sense, t);
  Vector rhs = Vector::Zero(n + na);
  std::vector<int> place(static_cast<size_t>(m.rows.committed), -1);
  RowGradient dense(static_cast<size_t>(n));
  SparseGradient g;
  std::vector<Correction> corrections;
  for (int a = 0; a < na; ++a) {
    const Side &s = sides[static_cast<size_t>(a)];
    const int at = n + a;
    switch (s.kind) {
      case SideOf::kRow:
        place[static_cast<size_t>(s.index)] = a;
        rhs[at] = s.value;
        break;
      case SideOf::kColumn:
        t.emplace_back(at, s.index, 1.0);
        rhs[at] = s.value - x[static_cast<size_t>(s.index)];
        r[static_cast<size_t>(s.index)] -= d.rc[static_cast<size_t>(s.index)];
        break;
      case SideOf::kQuadraticRow: {
        const std::optional<QConstr> kept =
            without_rounding(m, m.qconstrs.items[static_cast<size_t>(s.index)]);
        const QConstr &q = kept ? *kept : m.qconstrs.items[static_cast<size_t>(s.index)];
        const double mult = d.qcpi[static_cast<size_t>(s.index)];
        g.take(dense, q, x);
        rhs[at] = s.value - g.value;
        for (size_t k = 0; k < g.cols.size(); ++k) {
          const int j = g.cols[k];
          if (g.vals[k] != 0.0) t.emplace_back(at, j, g.vals[k]);
          r[static_cast<size_t>(j)] -= mult * g.vals[k];
        }
        if (auto c = add_row_hessian(m, q, x, g, -sense * mult, a, t)) corrections.push_back(*c);
        break;
      }
    }
  }
  // The linear rows' terms: into J for the active ones, into r through every row's multiplier.
  m.for_each_committed_term([&](int i, int j, double v) {
    r[static_cast<size_t>(j)] -= d.pi[static_cast<size_t>(i)] * v;
    const int a = place[static_cast<size_t>(i)];
    if (a < 0) return;
    t.emplace_back(n + a, j, v);
    rhs[n + a] -= v * x[static_cast<size_t>(j)];
  });
  for (int j = 0; j < n; ++j) rhs[j] = -sense * r[static_cast<size_t>(j)];
  // J_q dx = side - value: the term a J_q dx of a cone row's curvature moves to the right.
  for (const Correction &c : corrections) rhs[c.column] -= c.coef * rhs[n + c.side];

  Vector sol;
  if (!solve_step(t, rhs, n, sides, system, sol)) return false;
  if (!sol.allFinite()) return false;
  // The term J_q'a' dx moves into the row's multiplier.
  for (const Correction &c : corrections) sol[n + c.side] -= c.coef * sol[c.column];

  for (int j = 0; j < n; ++j) x[static_cast<size_t>(j)] += sol[j];
  for (int a = 0; a < na; ++a) {
    const Side &s = sides[static_cast<size_t>(a)];
    const double step = -sense * sol[n + a];
    (s.kind == SideOf::kRow      ? d.pi
     : s.kind == SideOf::kColumn ? d.rc
                                 : d.qcpi)[static_cast<size_t>(s.index)] += step;
  }
  return true;
}

NewtonSteps newton_steps(const Model &m, const ActiveSet &active, StepSystem system,
                         double feas_tol, double opt_tol, std::vector<double> &x, ModelDuals &d,
                         bool balanced) {
  NewtonSteps run;
  std::vector<double> next = x;
  ModelDuals next_d = d;
  for (int step = 0; step < kCheck.polish_steps && !run.proven; ++step) {
    if (!polish(m, active, next, next_d, system)) break;
    if (system == StepSystem::kRegularised) {
      if (!meets_model(m, next, feas_tol)) break;
      x = next;
      d = next_d;
      run.stepped = true;
    }
    run.errors = kkt_errors(m, next.data(), next_d.rc.data(), next_d.pi.data(), feas_tol,
                            next_d.qcpi.data());
    run.proven = errors_prove_optimal(run.errors, feas_tol, opt_tol, true) &&
                 (!balanced || run.errors.balance <= opt_tol);
  }
  if (system == StepSystem::kExact && run.proven) {
    x = std::move(next);
    d = std::move(next_d);
    run.stepped = true;
  }
  return run;
}

}  // namespace vln
