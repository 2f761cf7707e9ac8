// The acceptance of the answers of a continuous QP or QCQP: the verdict on an engine's optimum,
// on its certificates, and the choice of the point reported.
#include "acceptance.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>
#include <mutex>
#include <new>
#include <piqp/typedefs.hpp>
#include <string>
#include <utility>
#include <vector>

#include "conic.hpp"
#include "qcqp_cone.hpp"
#include "qcqp_conic_form.hpp"
#include "qcqp_polish.hpp"
#include "scip_solve.hpp"

namespace vln {

// ---- optima --------------------------------------------------------------------------------

Acceptance plan_acceptance(const Model &m, SolveMode mode, bool use_scip) {
  Acceptance r;
  r.active = !use_scip && mode == SolveMode::kOptimize && m.objn.empty() &&
             (model_is_qp(m) || m.qconstrs.committed > 0) && !model_is_mip(m);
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
                    double engine_seconds, const StopTest &stop, const Acceptance &acceptance,
                    AnswerReview &review) {
  review.proven = false;
  review.x.clear();
  const double feas_tol = acceptance.feas_tol, opt_tol = acceptance.opt_tol;
  KktErrors e = kkt_errors(m, x.data(), z.data(), y.data(), feas_tol);
  if (duals_feasible && errors_prove_optimal(e, feas_tol, opt_tol)) return true;
  double gap = kInf;
  if (e.primal <= feas_tol) {
    ProofSettings settings{feas_tol, opt_tol, seconds_left, stop};
    settings.budget = proof_stage_seconds(engine_seconds);
    // An engine's point is exact on the sides it holds but for the engine's own tolerances (an
    // active set's reduced gradients of 1e-7, an interior point's distance from its sides): on an
    // objective of 0.4 that is a gap of 2 OptimalityTols. Newton's steps on those sides, from the
    // engine's multipliers, make it exact (a QP's in one step) and prove it with their own where
    // the engine found the optimum's sides.
    PointProof stepped;
    stepped.y = y;
    stepped.z = z;
    stepped.qy.assign(static_cast<size_t>(m.qconstrs.committed), 0.0);
    std::vector<double> moved = x;
    if (polish_point(m, moved, stepped, settings)) {
      review.proven = true;
      review.x = std::move(moved);
      review.y = std::move(stepped.y);
      review.z = std::move(stepped.z);
      return true;
    }
    // An engine's multipliers of a QP can be poor where its point is not: the point is kept when
    // the linearization proves it optimal, relative to the objective's size, and its multipliers
    // are then the ones that proof gives.
    PointProof proof = prove_optimal(m, x.data(), settings);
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
                e.primal, e.stationarity, e.dual, gap, feas_tol, opt_tol);
  review.why = why;
  return false;
}

void review_highs_qp(void *highs, HighsInt run_status, const Model &m, double seconds_left,
                     const StopTest &stop, const Acceptance &acceptance, AnswerReview &review) {
  review.verdict = QpVerdict::kKeep;
  review.why.clear();
  review.proven = false;
  review.x.clear();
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
    if (check_qp_point(m, x, z, y, dual_status == kHighsSolutionStatusFeasible, seconds_left,
                       Highs_getRunTime(highs), stop, acceptance, review))
      return;
    review.why = "The QP solution of HiGHS " + review.why;
  }
  review.verdict = QpVerdict::kNextRoad;
}

void demote_unverified(Solution &s) {
  if (s.status != VLN_STATUS_OPTIMAL) return;
  s.status = VLN_STATUS_SUBOPTIMAL;
  s.has_bound = false;
  s.has_duals = false;
  s.has_sa_basis = false;
}

void put_optimal_status(const Model &m, ModelDuals d, Solution &s) {
  s.status = VLN_STATUS_OPTIMAL;
  s.has_duals = true;
  s.pi = std::move(d.pi);
  s.rc = std::move(d.rc);
  if (m.qconstrs.committed > 0) s.qcpi = std::move(d.qcpi);
  s.has_bound = true;
  s.objbound = s.objval;
}

int unproven_status(const Solution &s) {
  return s.solcount > 0 ? VLN_STATUS_SUBOPTIMAL : VLN_STATUS_NUMERIC;
}

void settle_point_proof(const Model &m, PointProof &p, bool keep_unproven, int stopped_status,
                        Solution &s) {
  if (p.proven) {
    put_optimal_status(m, {std::move(p.y), std::move(p.z), std::move(p.qy)}, s);
    return;
  }
  if (keep_unproven) return;
  // An engine's bound is of the model as it took it (its own limits on free columns, its
  // tolerances): an optimum that is not proven leaves it no proof either.
  s.status = p.stopped ? stopped_status : VLN_STATUS_SUBOPTIMAL;
  s.has_bound = false;
}

namespace {

// Takes out of `active` one side that the multipliers `stepped` (of a Newton step from d) give
// the wrong sign for it (in the check's convention a positive multiplier of a minimisation holds
// a lower side; an equality row and a fixed column hold both): of those, the one whose multiplier
// in d weighs least beside its gradient at x, the side d held only by a share of its tolerance.
// Whether one went.
bool drop_weakest_wrong_side(const Model &m, const std::vector<double> &x, const ModelDuals &d,
                             const ModelDuals &stepped, ActiveSet &active) {
  const double sense = m.sense == VLN_MAXIMIZE ? -1.0 : 1.0;
  auto wrong = [&](signed char side, double multiplier) {
    return (side == -1 && sense * multiplier < 0.0) || (side == 1 && sense * multiplier > 0.0);
  };
  std::vector<double> row_norm(active.rows.size(), 0.0);
  m.for_each_committed_term(
      [&](int i, int, double v) { row_norm[static_cast<size_t>(i)] += v * v; });
  SideOf of = SideOf::kRow;
  size_t which = 0;
  double least = kInf;
  auto offer = [&](SideOf kind, size_t k, double weight) {
    if (weight < least) {
      least = weight;
      of = kind;
      which = k;
    }
  };
  for (size_t i = 0; i < active.rows.size(); ++i)
    if (wrong(active.rows[i], stepped.pi[i]))
      offer(SideOf::kRow, i, std::fabs(d.pi[i]) * std::sqrt(row_norm[i]));
  for (size_t j = 0; j < active.cols.size(); ++j)
    if (wrong(active.cols[j], stepped.rc[j])) offer(SideOf::kColumn, j, std::fabs(d.rc[j]));
  RowGradient gradient(x.size());
  for (size_t q = 0; q < active.qrows.size(); ++q) {
    const QConstr &row = m.qconstrs.items[q];
    if (!active.qrows[q] || row.sense == VLN_EQUAL ||
        !wrong(row.sense == VLN_LESS_EQUAL ? 1 : -1, stepped.qcpi[q]))
      continue;
    double big = 0.0, norm = 0.0;
    gradient.of(row, x.data(), big);
    gradient.drain([&](size_t, double g, double) { norm += g * g; });
    offer(SideOf::kQuadraticRow, q, std::fabs(d.qcpi[q]) * std::sqrt(norm));
  }
  if (least == kInf) return false;
  if (of == SideOf::kRow) active.rows[which] = 0;
  if (of == SideOf::kColumn) active.cols[which] = 0;
  if (of == SideOf::kQuadraticRow) active.qrows[which] = 0;
  return true;
}

// Puts into `sides` each bound, row and quadratic row that x breaks beyond feas_tol (the side it
// breaks): whether one went in.
bool take_broken_sides(const Model &m, const std::vector<double> &x, double feas_tol,
                       ActiveSet &sides) {
  const SideViolations v = side_violations(m, x.data());
  bool taken = false;
  auto take = [&](double violation, signed char &side) {
    if (std::fabs(violation) <= feas_tol || side == 2) return;
    side = violation < 0.0 ? -1 : 1;
    taken = true;
  };
  for (size_t i = 0; i < sides.rows.size(); ++i) take(v.rows[i], sides.rows[i]);
  for (size_t j = 0; j < sides.cols.size(); ++j) take(v.cols[j], sides.cols[j]);
  for (size_t q = 0; q < sides.qrows.size(); ++q)
    if (std::fabs(v.qrows[q]) > feas_tol && !sides.qrows[q]) sides.qrows[q] = taken = true;
  return taken;
}

}  // namespace

bool balanced_optimum(const Model &m, const ActiveSet &active, double feas_tol, double opt_tol,
                      const StopTest &stop, double seconds, std::vector<double> &x, ModelDuals &d) {
  const KktErrors e = kkt_errors(m, x.data(), d.rc.data(), d.pi.data(), feas_tol, d.qcpi.data());
  if (e.balance <= opt_tol) return true;
  const double value = objective_at(m, x), size = objective_scale(m, x.data());
  StageStop stage(stop, seconds);
  const StopTest test = stage.test();
  piqp::StopScope scope(test.stop, test.data);
  // The sides both the answer and the point hold: an interior point's multipliers are nowhere
  // zero, and a side it takes as held may lie far from x (a row whose form is semidefinite only to
  // its rounding, its multiplier 1e-9).
  ActiveSet sides = active;
  const ActiveSet near = held_sides(m, x.data(), d, feas_tol);
  for (size_t i = 0; i < sides.rows.size(); ++i)
    if (sides.rows[i] != near.rows[i]) sides.rows[i] = 0;
  for (size_t j = 0; j < sides.cols.size(); ++j)
    if (sides.cols[j] != near.cols[j]) sides.cols[j] = 0;
  for (size_t q = 0; q < sides.qrows.size(); ++q) sides.qrows[q] = sides.qrows[q] && near.qrows[q];
  try {
    for (int round = 0; round < kCheck.balance_rounds; ++round) {
      // Where the regularised steps do not balance them, a small system takes them once more
      // exactly.
      for (StepSystem system : {StepSystem::kRegularised, StepSystem::kExact}) {
        std::vector<double> moved = x;
        ModelDuals stepped = d;
        const NewtonSteps run =
            newton_steps(m, sides, system, feas_tol, opt_tol, moved, stepped, true);
        if (!run.proven || !(std::fabs(objective_at(m, moved) - value) <= opt_tol * size)) continue;
        x = std::move(moved);
        d = std::move(stepped);
        return true;
      }
      // A side the engine's multipliers hold only by a small one of its tolerance (a ball's
      // minimiser just inside a cap, the cap's row priced 1e-3) is none where the Newton step
      // from them turns its multiplier to the wrong sign: it goes, and the steps start again.
      std::vector<double> probe = x;
      ModelDuals probe_d = d;
      if (!polish(m, sides, probe, probe_d)) break;
      if (drop_weakest_wrong_side(m, x, d, probe_d, sides)) continue;
      // Where none has the wrong sign, a side that the step breaks is one the answer holds where
      // the set left it out (a bound the point lies 2e-5 of its size from, priced 1e-6 of the
      // gradient): without it the step runs along a direction the objective hardly changes on, far
      // past the bound. It goes in, and the steps start again.
      if (!take_broken_sides(m, probe, feas_tol, sides)) break;
    }
  } catch (const piqp::Interrupted &) {
    return false;
  } catch (const std::bad_alloc &) {
    return false;
  }
  return false;
}

bool put_proven_optimum(const Model &m, const ActiveSet &active, const ProofSettings &settings,
                        std::vector<double> x, ModelDuals d, Solution &s) {
  const bool balanced = balanced_optimum(m, active, settings.feas_tol, settings.opt_tol,
                                         settings.stop, settings.budget, x, d);
  if (meets_model(m, x, settings.feas_tol)) {
    s.solcount = 1;
    const double obj = objective_at(m, x);
    put_point(m, std::move(x), obj, s);
  }
  put_optimal_status(m, std::move(d), s);
  return balanced;
}

std::vector<double> dual_cone_projection(const conic::Problem &p, const double *engine_z,
                                         size_t size) {
  std::vector<double> z(engine_z, engine_z + size);
  if (static_cast<Eigen::Index>(size) != p.A.rows()) return z;
  conic::Vector::MapType v(z.data(), static_cast<Eigen::Index>(size));
  Eigen::Index k = 0;
  for (const conic::Cone &c : p.cones) {
    if (c.kind == conic::ConeKind::kNonnegative) {
      v.segment(k, c.dim) = v.segment(k, c.dim).cwiseMax(0.0);
    } else if (c.kind == conic::ConeKind::kSecondOrder) {
      const double t = v[k], u = v.segment(k + 1, c.dim - 1).norm();
      if (u <= -t) {
        v.segment(k, c.dim).setZero();
      } else if (u > t) {
        const double a = 0.5 * (t + u);
        v[k] = a;
        v.segment(k + 1, c.dim - 1) *= a / u;
      }
    }
    k += c.dim;
  }
  return z;
}

namespace {

// What the constants of the form's cone rows leave unknown of its dual bound at the projected dual
// z: a cone row's (or a rotated row's) rest h = |F(z - z*)|^2 + d is written with the constant
// sqrt(d) in its cone, and d is known only to the rounding of its terms, which cancel (d_terms):
// where d is a rounding of them the row as written may reach its cone's tip, which the form's
// cone keeps sqrt(d / c) away, and its optimum lies below the form's by up to that constant times
// its dual. The share of the constant that is not sure, 1 - sqrt(1 - rounding / d), is counted.
double unsure_constants(const Model &m, const ConicForm &form, const conic::Vector &z) {
  const conic::Problem &p = form.problem;
  // The rows of A without an entry: a cone's constant is one.
  std::vector<char> empty(static_cast<size_t>(p.A.rows()), 1);
  for (int j = 0; j < p.A.outerSize(); ++j)
    for (conic::SparseMatrix::InnerIterator it(p.A, j); it; ++it)
      empty[static_cast<size_t>(it.row())] = 0;
  double unsure = 0.0;
  for (const ConeSource &c : form.cones) {
    if (c.rotated) continue;  // a convex row's cone: its constants are the row's side
    // The constant is the cone's last row (a rotated row's: the one before its y - z).
    const int row = c.first + c.dim - (c.hyperbolic ? 2 : 1);
    if (row <= c.first || row >= p.A.rows() || !empty[static_cast<size_t>(row)] ||
        p.b[row] == 0.0 || z[row] == 0.0)
      continue;
    const QConstr &q = m.qconstrs.items[static_cast<size_t>(c.qrow)];
    const RotatedForm rot = c.hyperbolic ? rotated_form(m, q) : RotatedForm{};
    const ConeForm cone = c.hyperbolic ? ConeForm{} : cone_form(m, q);
    if (rot.y < 0 && cone.t < 0) continue;
    const ConeRest rest = rot.y >= 0 ? rotated_rest(m, q, rot) : cone_rest(m, q, cone);
    if (!(rest.d > 0.0)) continue;  // no constant row
    const double rounding = kCheck.term_rounding * rest.d_terms;
    const double sure = rounding < rest.d ? std::sqrt(1.0 - rounding / rest.d) : 0.0;
    unsure += std::fabs(p.b[row] * z[row]) * (1.0 - sure);
  }
  return unsure;
}

}  // namespace

bool cone_duals_prove(const Model &m, const ConicForm &form, const std::vector<double> &x,
                      const double *engine_z, size_t size, double feas_tol, double opt_tol) {
  const conic::Problem &p = form.problem;
  if (static_cast<int>(x.size()) != p.n || static_cast<Eigen::Index>(size) != p.A.rows() ||
      !(primal_violation(m, x.data(), feas_tol) <= feas_tol))
    return false;
  const std::vector<double> projected = dual_cone_projection(p, engine_z, size);
  const Eigen::Map<const conic::Vector> z(projected.data(), p.A.rows());
  const Eigen::Map<const conic::Vector> xv(x.data(), p.n);
  conic::Vector residual, own;
  form_gradient(p, xv, residual, own);
  const double linear = p.q.dot(xv);
  double quadratic = 0.0, terms = p.q.cwiseProduct(xv).cwiseAbs().sum();
  for (int j = 0; j < p.P.outerSize(); ++j)
    for (conic::SparseMatrix::InnerIterator it(p.P, j); it; ++it) {
      const int i = static_cast<int>(it.row());
      if (i > j) continue;  // the upper triangle is the matrix
      const double t = (i == j ? 0.5 : 1.0) * it.value() * xv[i] * xv[j];
      quadratic += t;
      terms += std::fabs(t);
    }
  double gradient = 0.0;
  for (Eigen::Index j = 0; j < residual.size(); ++j)
    if (at_zero_bound(m.cols.items[static_cast<size_t>(j)], x[static_cast<size_t>(j)]))
      gradient += std::fabs(residual[j]);
  const double objective = objective_scale(linear + quadratic, linear, quadratic, terms, gradient);
  add_columns_times(p.A, z, residual, own);
  const conic::Vector off = residual.cwiseAbs();
  if (!(stationarity_error(m, x.data(), off.data(), own.data(), objective) <= opt_tol))
    return false;
  const conic::Vector slack = p.b - p.A * xv;
  // What the columns' residuals move the bound by at the point, beyond their terms' rounding: each
  // may be within its own terms' tolerance and their sum still far from the objective's (a
  // parabola's far optimum, y ~ 3e12 with a residual of 1e-6 of its terms, was 1.2e-4 off).
  double gap = 0.0;
  for (Eigen::Index j = 0; j < off.size(); ++j)
    gap += std::max(0.0, off[j] - kCheck.term_rounding * own[j]) * std::fabs(xv[j]);
  // A second-order cone's products of slack and dual cancel in their sum, which is then known
  // only to the rounding of the products themselves: far out (a parabola's optimum at y ~ 3e14,
  // its dual ~ 6e6) that rounding passes the whole allowance, and a sum that rounds to zero
  // proves nothing (a point 1.6 % off the optimum was taken as proven). The zero cone's products
  // are the breaches of the equality rows times their multipliers, each counted.
  double unsure = unsure_constants(m, form, z);
  Eigen::Index k = 0;
  for (const conic::Cone &c : p.cones) {
    const auto products = slack.segment(k, c.dim).cwiseProduct(z.segment(k, c.dim));
    if (c.kind == conic::ConeKind::kSecondOrder) {
      gap += std::fabs(products.sum());
      unsure += c.dim * std::numeric_limits<double>::epsilon() * products.cwiseAbs().sum();
    } else {
      gap += products.cwiseAbs().sum();
    }
    k += c.dim;
  }
  return gap_proves_optimal(gap + unsure, 0.0, objective, opt_tol);
}

// ---- certificates --------------------------------------------------------------------------

int status_with_ray(const Model &m, const ProofSettings &settings, bool known_point) {
  if (known_point) return VLN_STATUS_UNBOUNDED;
  const LinearPoint rows = linear_feasibility(m, settings);
  switch (rows.verdict) {
    case LinearFeasibility::kInfeasible:
      return VLN_STATUS_INFEASIBLE;
    case LinearFeasibility::kStopped:
      return VLN_STATUS_INTERRUPTED;
    case LinearFeasibility::kFeasible:
      if (!rows.x.empty()) return VLN_STATUS_UNBOUNDED;
      break;
    case LinearFeasibility::kUnknown:
      break;
  }
  return VLN_STATUS_INF_OR_UNBD;
}

const char *claim_name(int status) {
  switch (status) {
    case VLN_STATUS_UNBOUNDED:
      return "unbounded";
    case VLN_STATUS_INFEASIBLE:
      return "infeasible";
    default:
      return "infeasible or unbounded";
  }
}

void judge_claim(const Model &m, const ProofSettings &settings, AnswerReview &review,
                 Solution &answer) {
  const int claim = answer.status;
  const bool unbounded = claim == VLN_STATUS_UNBOUNDED || claim == VLN_STATUS_INF_OR_UNBD;
  if (!unbounded && claim != VLN_STATUS_INFEASIBLE) return;
  if (unbounded) {
    const DescentRay ray = find_descent_ray(m, settings);
    if (ray.stopped) {
      answer.status = VLN_STATUS_INTERRUPTED;
      return;
    }
    if (ray.found) {
      if (claim == VLN_STATUS_INF_OR_UNBD) answer.status = status_with_ray(m, settings, false);
      return;
    }
    review.why = "found the model " + std::string(claim_name(claim)) +
                 ", but no direction of unbounded descent exists";
    // An engine that found the model unbounded had a feasible point: the rows are feasible.
    if (claim == VLN_STATUS_UNBOUNDED) {
      review.verdict = QpVerdict::kNextRoad;
      answer.status = VLN_STATUS_NUMERIC;
      return;
    }
  }
  // Infeasibility, to be confirmed, or unboundedness without a direction, which leaves it.
  LinearPoint rows = linear_feasibility(m, settings);
  if (rows.verdict == LinearFeasibility::kStopped) {
    answer.status = VLN_STATUS_INTERRUPTED;
    return;
  }
  if (rows.verdict == LinearFeasibility::kInfeasible) {
    answer.status = VLN_STATUS_INFEASIBLE;
    return;
  }
  // With quadratic rows, a point of the linear rows that breaks them refutes nothing: only a point
  // of the whole model as written does (x + 1e-9 y >= 1 with x <= 0, y >= 0, where SCIP's
  // tolerances find none).
  if (claim == VLN_STATUS_INFEASIBLE && m.qconstrs.committed > 0 && rows.x.empty()) return;
  if (claim == VLN_STATUS_INFEASIBLE)
    review.why = rows.verdict == LinearFeasibility::kFeasible
                     ? "found the model infeasible, but its rows and bounds have a point"
                     : "found the model infeasible, which the LP of its rows does not confirm";
  review.verdict = QpVerdict::kNextRoad;
  answer.status = VLN_STATUS_NUMERIC;
  if (!rows.x.empty()) {
    answer.solcount = 1;
    const double obj = objective_at(m, rows.x);
    put_point(m, std::move(rows.x), obj, answer);
  }
}

bool infeasibility_certificate_holds(const conic::Problem &p, const double *projected, size_t size,
                                     double feas_tol) {
  if (static_cast<Eigen::Index>(size) != p.A.rows()) return false;
  conic::Vector z = Eigen::Map<const conic::Vector>(projected, p.A.rows());
  if (!z.allFinite()) return false;
  const double largest = z.size() > 0 ? z.lpNorm<Eigen::Infinity>() : 0.0;
  if (!(largest > 0.0)) return false;
  for (Eigen::Index i = 0; i < z.size(); ++i)
    if (std::fabs(z[i]) <= feas_tol * largest) z[i] = 0.0;
  const double bz = p.b.dot(z), b_terms = p.b.cwiseProduct(z).cwiseAbs().sum();
  if (!(bz < -feas_tol * b_terms)) return false;
  conic::Vector sum = conic::Vector::Zero(p.A.cols()), terms = sum;
  for (int j = 0; j < p.A.outerSize(); ++j)
    for (conic::SparseMatrix::InnerIterator it(p.A, j); it; ++it) {
      sum[j] += it.value() * z[it.row()];
      terms[j] += std::fabs(it.value() * z[it.row()]);
    }
  return (sum.cwiseAbs().array() <= feas_tol * terms.array()).all();
}

void settle_rounded_rows(const Model &m, const std::vector<RoundedRow> &rows, bool never_met,
                         double feas_tol, SolveContext &ctx, Solution &s, bool &kept,
                         std::string &why) {
  bool loose = false;
  for (const RoundedRow &row : rows) {
    const QConstr &q = m.qconstrs.items[static_cast<size_t>(row.qrow)];
    // The cone is the row as written within FeasibilityTol wherever the model reaches.
    const bool negligible = row.excess <= feas_tol * row.size;
    loose = loose || !negligible;
    char line[400];
    const std::string name = q.name.empty() ? std::to_string(row.qrow) : q.name;
    std::snprintf(line, sizeof line,
                  "Quadratic constraint %s, convex only within rounding: the part of its form "
                  "below zero, left out of its cone, %s (up to %.1e against its size %.1e)\n",
                  name.c_str(),
                  negligible ? "is within FeasibilityTol where its columns' bounds reach"
                             : "is not kept within FeasibilityTol by its columns' bounds",
                  row.excess, row.size);
    route_log_text(ctx, line);
  }
  if (!loose) return;
  if (s.status == VLN_STATUS_OPTIMAL) {
    route_log_text(ctx,
                   "The optimum of the cones is not proven on the rows as written, which may reach "
                   "further: its point is reported as suboptimal, without a bound\n");
    demote_unverified(s);
    s.pi.clear();
    s.rc.clear();
    s.qcpi.clear();
  } else if (s.status == VLN_STATUS_INFEASIBLE && !never_met) {
    kept = false;
    why =
        "The cones of rows convex only within rounding are infeasible, which the rows as written "
        "need not be";
  }
}

// ---- points --------------------------------------------------------------------------------

RoadPoint road_point(const Model &m, std::vector<double> x, double feas_tol) {
  RoadPoint p;
  p.obj = objective_at(m, x);
  p.violation = primal_violation(m, x.data(), feas_tol);
  p.x = std::move(x);
  return p;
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
    // A suboptimal answer is its point: without one it is a numerical failure (an optimum that
    // was not proven, then dropped).
    if (s.status == VLN_STATUS_OPTIMAL || (s.status == VLN_STATUS_SUBOPTIMAL && points.empty()))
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
  double margin = kCheck.objective_rounding * std::fabs(best->obj);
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

bool bound_contradicted(const Model &m, const Acceptance &acceptance, const Solution &s) {
  if (s.solcount == 0 || s.x.empty() || !s.has_bound) return false;
  const double sense = m.sense == VLN_MAXIMIZE ? -1.0 : 1.0;
  const double beaten = sense * (s.objbound - s.objval);
  const double size = acceptance.active && s.x.size() == static_cast<size_t>(m.cols.committed)
                          ? std::max(objective_scale(m, s.x.data()), std::fabs(s.objval))
                          : std::max(1.0, std::fabs(s.objval));
  const double slack =
      kCheck.bound_slack * std::max(acceptance.feas_tol, acceptance.opt_tol) * size;
  return beaten > slack || std::isnan(beaten);
}

}  // namespace vln
