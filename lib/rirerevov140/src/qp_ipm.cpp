// The interior-point engine of a continuous convex QP: the committed model in PIQP's sparse form,
// its run, and its answer in the model's terms.
#include "qp_ipm.hpp"

#include <Eigen/SparseCore>
#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <new>
#include <optional>
#include <piqp/piqp.hpp>
#include <utility>
#include <vector>

#include "answer_proof.hpp"
#include "qp_check.hpp"

namespace vln {
namespace {

using SparseMatrix = Eigen::SparseMatrix<double, Eigen::ColMajor, int>;
using Triplets = std::vector<Eigen::Triplet<double, int>>;

// The smallest regularisation of PIQP's KKT systems before it fine-tunes (apply_tolerances).
constexpr double kRegularisationFloor = 1e-9;

constexpr double kConventionalInfinity = kCheck.conventional_infinity;

double finite_or_infinite(double v) {
  constexpr double inf = std::numeric_limits<double>::infinity();
  if (std::fabs(v) < kConventionalInfinity) return v;
  return v > 0.0 ? inf : -inf;
}

// The bounds and the sides of inequality rows, as PIQP takes them apart from its matrices.
struct PiqpBounds {
  Eigen::VectorXd h_l, h_u, x_l, x_u;
};

// PIQP minimises c'x + x'Px / 2 over Ax = b, h_l <= Gx <= h_u, x_l <= x <= x_u; a maximisation is
// handed over negated. Equality rows go to A, the others to G, each keeping its place in `slot`.
struct PiqpForm {
  SparseMatrix P, A, G;
  Eigen::VectorXd c, b;
  PiqpBounds every;            // every bound and side, infinite where conventionally so
  std::vector<int> slot;       // by model row: its row of A, or of G
  std::vector<char> is_equal;  // by model row: in A
};

// A bound or side far beyond the model's scale is left out of PIQP's first run: its iterates
// would carry slacks of that size, whose complementarity it cannot close to its tolerances (min
// sum (x_k - k)^2 with bounds of 1e10 ends at its iteration cap at the optimum; with 1e8, 14
// iterations; without them, 7). The scale is the size that the model's finite bounds and sides
// keep to: climbing from 1 through their sizes in order, each within kBeyondScale of the one below
// it. A size beyond that step is far, and so is every larger one. The row sides alone are no such
// measure: rows of a growth model, all of side 0, tie columns whose upper bounds of 5e5 to 1.1e6
// hold the optimum, and a scale of 1 left those bounds out. Bounds spread over every decade leave
// nothing out, which costs PIQP iterations at most; a point that breaks a left-out bound, or a
// certificate of unboundedness without them, has PIQP run again with every bound (second_pass).
constexpr double kBeyondScale = 1e6;

double model_scale(const PiqpForm &f) {
  // The least and largest size within each binary octave: the climb in order without a sort.
  constexpr int kOctaves = 68;  // 2^67 > kConventionalInfinity
  std::array<double, kOctaves> least, most;
  least.fill(kConventionalInfinity);
  most.fill(0.0);
  auto take = [&](const Eigen::VectorXd &v) {
    for (Eigen::Index k = 0; k < v.size(); ++k) {
      const double size = std::fabs(v[k]);
      if (!(size > 1.0 && size < kConventionalInfinity)) continue;
      int octave = 0;
      std::frexp(size, &octave);
      least[static_cast<size_t>(octave)] = std::min(least[static_cast<size_t>(octave)], size);
      most[static_cast<size_t>(octave)] = std::max(most[static_cast<size_t>(octave)], size);
    }
  };
  for (const Eigen::VectorXd *v : {&f.b, &f.every.h_l, &f.every.h_u, &f.every.x_l, &f.every.x_u})
    take(*v);
  double scale = 1.0;
  for (size_t octave = 0; octave < least.size(); ++octave) {
    if (most[octave] == 0.0) continue;
    if (least[octave] > kBeyondScale * scale) break;
    scale = most[octave];
  }
  return scale;
}

// The form's bounds with the far ones left out (infinite); nothing when none is far.
std::optional<PiqpBounds> near_bounds(const PiqpForm &f) {
  const double limit = kBeyondScale * model_scale(f);
  auto far = [&](double bound) { return std::isfinite(bound) && std::fabs(bound) > limit; };
  const PiqpBounds &every = f.every;
  if (!every.h_l.unaryExpr(far).any() && !every.h_u.unaryExpr(far).any() &&
      !every.x_l.unaryExpr(far).any() && !every.x_u.unaryExpr(far).any())
    return std::nullopt;
  PiqpBounds near = every;
  for (Eigen::VectorXd *v : {&near.h_l, &near.h_u, &near.x_l, &near.x_u})
    for (Eigen::Index k = 0; k < v->size(); ++k)
      if (far((*v)[k])) (*v)[k] = std::copysign(std::numeric_limits<double>::infinity(), (*v)[k]);
  return near;
}

// The upper triangle of the Hessian, by column: our terms are v x_a x_b of x'Px / 2, so a square
// term puts 2v on the diagonal and a cross term v in its place; repeated places add up.
SparseMatrix hessian_upper(const Model &m, int n, double sign) {
  Triplets t;
  t.reserve(m.q_val.size());
  for (size_t k = 0; k < m.q_val.size(); ++k) {
    double v = m.q_val[k];
    if (v == 0.0) continue;
    int a = std::min(m.q_row[k], m.q_col[k]), b = std::max(m.q_row[k], m.q_col[k]);
    t.emplace_back(a, b, sign * (a == b ? 2.0 * v : v));
  }
  SparseMatrix p(n, n);
  p.setFromTriplets(t.begin(), t.end());
  return p;
}

PiqpForm piqp_form(const Model &m) {
  const int n = m.cols.committed, rows = m.rows.committed;
  const double sign = m.sense == VLN_MAXIMIZE ? -1.0 : 1.0;
  PiqpForm f;
  f.P = hessian_upper(m, n, sign);
  f.c.resize(n);
  f.every.x_l.resize(n);
  f.every.x_u.resize(n);
  for (int j = 0; j < n; ++j) {
    const Column &col = m.cols.items[static_cast<size_t>(j)];
    f.c[j] = sign * col.obj;
    f.every.x_l[j] = finite_or_infinite(col.lb);
    f.every.x_u[j] = finite_or_infinite(col.ub);
  }
  f.slot.resize(static_cast<size_t>(rows));
  f.is_equal.resize(static_cast<size_t>(rows));
  std::vector<double> b, h_l, h_u;
  for (int i = 0; i < rows; ++i) {
    const Row &r = m.rows.items[static_cast<size_t>(i)];
    const double lower = r.sense == VLN_LESS_EQUAL ? r.lower : r.rhs;
    const double upper = r.sense == VLN_GREATER_EQUAL ? kInf : r.rhs;
    const bool equal = lower == upper;
    f.is_equal[static_cast<size_t>(i)] = equal;
    if (equal) {
      f.slot[static_cast<size_t>(i)] = static_cast<int>(b.size());
      b.push_back(lower);
    } else {
      f.slot[static_cast<size_t>(i)] = static_cast<int>(h_l.size());
      h_l.push_back(finite_or_infinite(lower));
      h_u.push_back(finite_or_infinite(upper));
    }
  }
  // A dense matrix of millions of terms takes seconds to gather and compress: the solve's question
  // (piqp::StopScope) is asked between the steps and every few million terms.
  constexpr size_t kTermsBetweenQuestions = size_t{1} << 21;
  piqp::ask_stop();
  Triplets a, g;
  size_t terms = 0;
  m.for_each_committed_term([&](int i, int j, double v) {
    if (++terms % kTermsBetweenQuestions == 0) piqp::ask_stop();
    if (v == 0.0) return;
    int s = f.slot[static_cast<size_t>(i)];
    (f.is_equal[static_cast<size_t>(i)] ? a : g).emplace_back(s, j, v);
  });
  piqp::ask_stop();
  f.A.resize(static_cast<Eigen::Index>(b.size()), n);
  f.A.setFromTriplets(a.begin(), a.end());
  piqp::ask_stop();
  f.G.resize(static_cast<Eigen::Index>(h_l.size()), n);
  f.G.setFromTriplets(g.begin(), g.end());
  f.b = Eigen::Map<Eigen::VectorXd>(b.data(), static_cast<Eigen::Index>(b.size()));
  f.every.h_l = Eigen::Map<Eigen::VectorXd>(h_l.data(), static_cast<Eigen::Index>(h_l.size()));
  f.every.h_u = Eigen::Map<Eigen::VectorXd>(h_u.data(), static_cast<Eigen::Index>(h_u.size()));
  return f;
}

// PIQP's cap on its iterations is the user's only where IterationLimit set it (apply_tolerances);
// its own cap, like numerical trouble, means it gave up. Its certificate of unboundedness holds
// for the model only where every bound went in.
IpmOutcome outcome_of(piqp::Status status, const IpmSettings &settings, bool left_out) {
  switch (status) {
    case piqp::Status::PIQP_SOLVED:
      return IpmOutcome::kSolved;
    case piqp::Status::PIQP_PRIMAL_INFEASIBLE:
      return IpmOutcome::kPrimalInfeasible;  // left-out bounds only relax the model
    case piqp::Status::PIQP_DUAL_INFEASIBLE:
      return left_out ? IpmOutcome::kEngineGaveUp : IpmOutcome::kDualInfeasible;
    case piqp::Status::PIQP_MAX_ITER_REACHED:
      return settings.iteration_limit < kInf ? IpmOutcome::kIterationLimit
                                             : IpmOutcome::kEngineGaveUp;
    case piqp::Status::PIQP_INTERRUPTED:
      return IpmOutcome::kStopped;
    case piqp::Status::PIQP_NUMERICS:
      return IpmOutcome::kEngineGaveUp;
    default:
      return IpmOutcome::kFailed;
  }
}

// PIQP's tolerances from the model's: at the defaults of FeasibilityTol and OptimalityTol (1e-6)
// they are PIQP's own defaults, which its answers on the Maros-Meszaros set meet the optimality
// check with; they tighten and loosen with the model's.
//
// Its regularisation stops at 1e-9 rather than its 1e-10. Near the end, with mu at 1e-16 and the
// regularisation at 1e-10, the KKT systems of CONT-201 and BOYD2 are solved too inexactly for the
// dual residual and the duality gap to close: built without fused multiply-add (as a package for
// every x86-64 is), their iterates stall with a gap of 1e-5 to 1e-7 and PIQP ends at its cap of
// 250 iterations; with fused multiply-add the same steps converge, by luck of the rounding, in 16
// and 131. At 1e-9 they converge without it, in 11 and 110 iterations (at 1e-8 in 11 and 91, but
// BOYD1 then takes 43 rather than 30); PIQP still lowers the regularisation to 1e-13 where
// progress needs it, so the answer is as exact. The other instances of the set take the same
// iterations within three. Iterative refinement at every step fixes CONT-201 but not BOYD2.
void apply_tolerances(piqp::Settings<double> &s, const IpmSettings &settings) {
  // The reruns that refuse a certificate look for an optimum far out along a row of tiny
  // coefficients, whose multiplier is as large as its coefficient is small: the floor's
  // regularisation weighs on it beyond the tolerances (x + 3e-9 y <= 1 ends at PIQP's cap with it,
  // in 29 iterations without it).
  if (settings.ray_tol <= 0.0) s.reg_lower_limit = kRegularisationFloor;
  s.eps_abs = 1e-2 * settings.feas_tol;
  s.eps_rel = 1e-3 * settings.feas_tol;
  s.eps_duality_gap_abs = 1e-2 * settings.opt_tol;
  s.eps_duality_gap_rel = 1e-3 * settings.opt_tol;
  if (settings.iteration_limit < kInf)
    s.max_iter = static_cast<piqp::isize>(std::max(1.0, std::min(settings.iteration_limit, 1e9)));
  if (settings.ray_tol > 0.0) s.eps_dual_inf = std::min(s.eps_dual_inf, settings.ray_tol);
}

// PIQP's multipliers in the check's convention. For a minimisation PIQP meets
// Px + c + A'y + G'(z_u - z_l) + z_bu - z_bl = 0, so the row multiplier of the check is -y or
// z_l - z_u and the reduced cost z_bl - z_bu; a maximisation, solved negated, flips every sign.
// The objective handed over was the form's times objective_scale, which scales the multipliers
// by as much.
void take_multipliers(const Model &m, const PiqpForm &f, const piqp::Result<double> &r,
                      double objective_scale, IpmAnswer &answer) {
  const size_t n = static_cast<size_t>(m.cols.committed), rows = f.slot.size();
  const double sign = (m.sense == VLN_MAXIMIZE ? -1.0 : 1.0) / objective_scale;
  answer.x.assign(r.x.data(), r.x.data() + n);
  answer.z.resize(n);
  for (size_t j = 0; j < n; ++j) {
    const Eigen::Index k = static_cast<Eigen::Index>(j);
    answer.z[j] = sign * (r.z_bl[k] - r.z_bu[k]);
  }
  answer.y.resize(rows);
  for (size_t i = 0; i < rows; ++i) {
    const Eigen::Index s = f.slot[i];
    answer.y[i] = sign * (f.is_equal[i] ? -r.y[s] : r.z_l[s] - r.z_u[s]);
  }
}

// One run of PIQP, and whether it ended at a certificate of unboundedness that proves nothing
// for lack of the left-out bounds.
struct Pass {
  IpmAnswer answer;
  bool unbounded_without_far = false;
};

// What the objective is multiplied by for PIQP: 1, or where settings.scale_objective asks it,
// the inverse of its largest coefficient (none that is zero or not finite).
double objective_scale(const PiqpForm &f, const IpmSettings &settings) {
  if (!settings.scale_objective) return 1.0;
  double largest = f.c.size() > 0 ? f.c.lpNorm<Eigen::Infinity>() : 0.0;
  for (Eigen::Index k = 0; k < f.P.nonZeros(); ++k)
    largest = std::max(largest, std::fabs(f.P.valuePtr()[k]));
  return largest > 0.0 && std::isfinite(largest) ? 1.0 / largest : 1.0;
}

// PIQP on the form with the given bounds (left_out: some of the form's are not among them).
Pass run_piqp(const Model &m, const PiqpForm &f, const PiqpBounds &bounds, bool left_out,
              const IpmSettings &settings) {
  Pass pass;
  IpmAnswer &answer = pass.answer;
  piqp::SparseSolver<double> solver;
  piqp::Settings<double> &s = solver.settings();
  s.kkt_solver = piqp::KKTSolver::sparse_ldlt;
  apply_tolerances(s, settings);
  s.stop_requested = settings.stop;
  s.stop_data = settings.stop_data;
  const double scale = objective_scale(f, settings);
  if (scale == 1.0) {
    solver.setup(f.P, f.c, f.A, f.b, f.G, bounds.h_l, bounds.h_u, bounds.x_l, bounds.x_u);
  } else {
    const SparseMatrix P = scale * f.P;
    const Eigen::VectorXd c = scale * f.c;
    solver.setup(P, c, f.A, f.b, f.G, bounds.h_l, bounds.h_u, bounds.x_l, bounds.x_u);
  }
  piqp::Status status = solver.solve();
  const piqp::Result<double> &r = solver.result();
  answer.outcome = outcome_of(status, settings, left_out);
  answer.iterations = static_cast<double>(std::max<piqp::isize>(0, r.info.iter));
  if (answer.outcome == IpmOutcome::kFailed) {
    answer.why = "the interior-point solver could not take the model";
    return pass;
  }
  if (answer.outcome == IpmOutcome::kEngineGaveUp) {
    pass.unbounded_without_far = status == piqp::Status::PIQP_DUAL_INFEASIBLE;
    answer.why = status == piqp::Status::PIQP_NUMERICS
                     ? "the interior-point solver met numerical trouble"
                 : status == piqp::Status::PIQP_MAX_ITER_REACHED
                     ? "the interior-point solver reached its own iteration cap"
                     : "its certificate of unboundedness left out bounds far beyond the "
                       "model's scale";
  }
  take_multipliers(m, f, r, scale, answer);
  return pass;
}

// The answer of work that throws, whatever it throws: nothing of PIQP's may end the solve.
template <class Work>
Pass guarded(Work work) {
  try {
    return work();
  } catch (const piqp::Interrupted &) {
    // Stopped inside the set-up or a factorization: no iterate to show.
    Pass stopped;
    stopped.answer.outcome = IpmOutcome::kStopped;
    return stopped;
  } catch (const std::bad_alloc &) {
    Pass failed;
    failed.answer.why = "the interior-point solver ran out of memory";
    return failed;
  } catch (...) {
    Pass failed;
    failed.answer.why = "the interior-point solver stopped with an error";
    return failed;
  }
}

// PIQP's tolerances are judged on its whole problem at once, and the check judges each row and
// bound on its own scale: a converged point can meet the one and miss the other. Such a point, or
// one that breaks a left-out bound, or a certificate of unboundedness without them, is worth one
// more run of PIQP before the model goes to the next road: with every bound where some were left
// out (they are the likelier cause), else at a hundredth of the feasibility tolerances. PIQP starts
// no run from a given point, so the second is a run of its own; the user's IterationLimit counts
// both.
constexpr double kTighterPass = kCheck.tighter_pass;

std::optional<IpmSettings> second_pass(const Model &m, const Pass &first, bool left_out,
                                       const IpmSettings &settings) {
  const IpmAnswer &a = first.answer;
  const bool misses_rows = a.outcome == IpmOutcome::kSolved &&
                           primal_violation(m, a.x.data(), settings.feas_tol) > settings.feas_tol;
  if (!misses_rows && !first.unbounded_without_far) return std::nullopt;
  IpmSettings again = settings;
  if (settings.iteration_limit < kInf) {
    again.iteration_limit = settings.iteration_limit - a.iterations;
    if (again.iteration_limit < 1.0) return std::nullopt;
  }
  if (!left_out) again.feas_tol *= kTighterPass;
  return again;
}

// Which of the two runs' answers stands: the second, unless it gave up or failed, or its point
// misses the rows and bounds by more than the first's.
IpmAnswer settle_passes(const Model &m, IpmAnswer first, IpmAnswer second, double feas_tol) {
  const double iterations = first.iterations + second.iterations;
  bool second_stands =
      second.outcome != IpmOutcome::kEngineGaveUp && second.outcome != IpmOutcome::kFailed;
  if (second_stands && second.outcome == IpmOutcome::kSolved &&
      first.outcome == IpmOutcome::kSolved)
    second_stands = primal_violation(m, second.x.data(), feas_tol) <=
                    primal_violation(m, first.x.data(), feas_tol);
  IpmAnswer answer = second_stands ? std::move(second) : std::move(first);
  answer.iterations = iterations;
  return answer;
}

// How far the direction d breaks the form's rows and bounds, by the largest entry of its breach
// (d's largest entry is 1, as PIQP gives its certificate). Its curvature P d is PIQP's own test.
double ray_breach(const PiqpForm &f, const Eigen::VectorXd &d) {
  double breach = 0.0;
  auto sides = [&](const Eigen::VectorXd &v, const Eigen::VectorXd &lower,
                   const Eigen::VectorXd &upper) {
    for (Eigen::Index k = 0; k < v.size(); ++k) {
      if (std::isfinite(lower[k])) breach = std::max(breach, -v[k]);
      if (std::isfinite(upper[k])) breach = std::max(breach, v[k]);
    }
  };
  sides(f.G * d, f.every.h_l, f.every.h_u);
  sides(d, f.every.x_l, f.every.x_u);
  if (f.A.rows() > 0) breach = std::max(breach, (f.A * d).lpNorm<Eigen::Infinity>());
  return breach;
}

// PIQP takes a direction for its certificate of unboundedness when it breaks the rows by less
// than a share of its size, however small their coefficients: x + 1e-8 y <= 1 along y breaks its
// row by 1e-8 a unit, so that the optimum, at y = 1e8, is taken for no optimum at all. A
// certificate that the model as written does not bear has PIQP run again with a tolerance a
// hundredth of the least breach refused so far, so that it is refused; the next certificate may
// break the rows less than the first (along y with a little of z, then along y alone), hence a
// few runs. One refused on the last run ends the road's run as PIQP's giving up.
constexpr int kRayReruns = kCheck.ray_reruns;

IpmAnswer confirm_ray(const Model &m, const PiqpForm &f, IpmAnswer answer,
                      const IpmSettings &settings) {
  const ProofSettings proof{settings.feas_tol, settings.opt_tol};
  IpmSettings again = settings;
  double least_breach = kInf;
  for (int run = 0; answer.outcome == IpmOutcome::kDualInfeasible; ++run) {
    if (ray_holds(m, answer.x, nullptr, proof)) return answer;
    const Eigen::Map<const Eigen::VectorXd> d(answer.x.data(),
                                              static_cast<Eigen::Index>(answer.x.size()));
    const double breach = ray_breach(f, d);
    // A direction that breaks no row or bound of the form stays PIQP's word, for the hand-over to
    // judge: what the check refuses is then its slope, or a bound of 1e20 or more, which is
    // infinite here as in files.
    if (!(breach > 0.0)) return answer;
    least_breach = std::min(least_breach, breach);
    again.ray_tol = kTighterPass * least_breach;
    if (settings.iteration_limit < kInf)
      again.iteration_limit = settings.iteration_limit - answer.iterations;
    if (run == kRayReruns || again.iteration_limit < 1.0) {
      answer.outcome = IpmOutcome::kEngineGaveUp;
      answer.why = "its certificate of unboundedness does not hold on the model as written";
      return answer;
    }
    const double iterations = answer.iterations;
    answer = guarded([&] { return run_piqp(m, f, f.every, false, again); }).answer;
    answer.iterations += iterations;
  }
  return answer;
}

}  // namespace

const char *ipm_outcome_text(IpmOutcome outcome) {
  switch (outcome) {
    case IpmOutcome::kSolved:
      return "converged";
    case IpmOutcome::kPrimalInfeasible:
      return "rows and bounds proven infeasible";
    case IpmOutcome::kDualInfeasible:
      return "a direction of unbounded descent found";
    case IpmOutcome::kIterationLimit:
      return "iteration limit reached";
    case IpmOutcome::kEngineGaveUp:
      return "gave up";
    case IpmOutcome::kStopped:
      return "stopped";
    case IpmOutcome::kFailed:
      return "failed";
  }
  return "failed";
}

IpmAnswer solve_qp_with_ipm(const Model &m, const IpmSettings &settings) {
  // The same question inside PIQP's set-up and factorizations (cmake/piqp-stop-hook.patch).
  piqp::StopScope stop_scope(settings.stop, settings.stop_data);
  PiqpForm f;
  bool left_out = false;
  Pass first = guarded([&] {
    piqp::ask_stop();
    f = piqp_form(m);
    const std::optional<PiqpBounds> near = near_bounds(f);
    left_out = near.has_value();
    return run_piqp(m, f, left_out ? *near : f.every, left_out, settings);
  });
  std::optional<IpmSettings> again = second_pass(m, first, left_out, settings);
  if (!again) return confirm_ray(m, f, std::move(first.answer), settings);
  Pass second = guarded([&] { return run_piqp(m, f, f.every, false, *again); });
  return confirm_ray(
      m, f, settle_passes(m, std::move(first.answer), std::move(second.answer), settings.feas_tol),
      settings);
}

}  // namespace vln
