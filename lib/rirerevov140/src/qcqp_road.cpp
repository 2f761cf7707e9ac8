// The convex road of a continuous QCQP: the run of the conic interior point on the model's conic
// form, and its answer.
#include "qcqp_road.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>
#include <new>
#include <optional>
#include <piqp/typedefs.hpp>
#include <string>
#include <utility>
#include <vector>

#include "acceptance.hpp"
#include "conic.hpp"
#include "qcqp_conic_form.hpp"
#include "qcqp_polish.hpp"
#include "scip_solve.hpp"

namespace vln {
namespace {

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
  if (!meets_model(m, x, feas_tol)) return false;
  s.solcount = 1;
  put_point(m, x, objective_at(m, x), s);
  return true;
}

// The best point by objective of those the engine observes that meet the model's rows and bounds
// within FeasibilityTol (primal_violation).
class BestPoint {
 public:
  BestPoint(const Model &m, double feas_tol)
      : m_(m), feas_tol_(feas_tol), sense_(m.sense == VLN_MAXIMIZE ? -1.0 : 1.0) {}

  static void observe(void *self, const double *x) { static_cast<BestPoint *>(self)->offer(x); }

  void offer(const double *x) {
    scratch_.assign(x, x + m_.cols.committed);
    if (!finite_point(m_, scratch_)) return;
    const double obj = objective_at(m_, scratch_);
    if (!x_.empty() && !(sense_ * obj < sense_ * obj_)) return;
    if (!meets_model(m_, scratch_, feas_tol_)) return;
    x_.swap(scratch_);
    obj_ = obj;
  }
  bool found() const { return !x_.empty(); }
  const std::vector<double> &x() const { return x_; }

 private:
  const Model &m_;
  const double feas_tol_, sense_;
  std::vector<double> x_, scratch_;
  double obj_ = 0.0;
};

conic::Settings engine_settings(const QpTolerances &tol, bool (*stop)(void *), void *stop_data,
                                BestPoint &best) {
  conic::Settings s =
      form_settings(tol.feas_tol, tol.opt_tol, tol.iteration_limit, stop, stop_data);
  s.observe = &BestPoint::observe;
  s.observe_data = &best;
  return s;
}

// Whether the check proves x with multipliers d; its errors in e.
bool check_proves(const Model &m, const std::vector<double> &x, const ModelDuals &d,
                  const QpTolerances &tol, KktErrors &e) {
  e = kkt_errors(m, x.data(), d.rc.data(), d.pi.data(), tol.feas_tol, d.qcpi.data());
  return errors_prove_optimal(e, tol.feas_tol, tol.opt_tol);
}

// Whether the engine's certificate of infeasibility z holds on the conic form, which is the model
// exactly (infeasibility_certificate_holds), once projected onto the dual cones. That check
// measures b'z against its terms |b_i z_i|; a rotated cone's first and last rows hold its side r
// as r + beta and r - beta (beta its balance), and where r is far from beta (a ball's row in
// other units, r = -72 beside beta = 1) their terms, nearly opposite, are r's twice over and
// cancel: the certificate of two balls 1e-5 apart, which holds by 1e-5 of the rows' own terms,
// failed by 2e-7 of those. So each rotated cone's pair is read as the row is written, its side and
// its balance: rows (first + last) / 2 and (first - last) / 2 with entries z_first + z_last and
// z_first - z_last, which leave A'z and b'z as they are.
bool farkas_holds(const conic::Problem &p, const std::vector<ConeSource> &cones,
                  const conic::Vector &engine_z, double feas_tol) {
  if (engine_z.size() != p.A.rows()) return false;
  std::vector<double> z = dual_cone_projection(p, engine_z.data(), engine_z.size());
  // -1 for a rotated cone's first row, +1 for its last, 0 for the others; pair: the other row.
  std::vector<int> role(z.size(), 0), pair(z.size(), -1);
  for (const ConeSource &c : cones) {
    if (!c.rotated || c.dim < 2) continue;
    const int last = c.first + c.dim - 1;
    if (c.first < 0 || static_cast<size_t>(last) >= z.size()) return false;
    role[static_cast<size_t>(c.first)] = -1;
    role[static_cast<size_t>(last)] = 1;
    pair[static_cast<size_t>(c.first)] = last;
    pair[static_cast<size_t>(last)] = c.first;
  }
  if (std::all_of(role.begin(), role.end(), [](int r) { return r == 0; }))
    return infeasibility_certificate_holds(p, z.data(), z.size(), feas_tol);
  conic::Problem read;
  read.n = p.n;
  read.cones = p.cones;
  read.b = p.b;
  std::vector<Eigen::Triplet<double>> terms;
  terms.reserve(static_cast<size_t>(2 * p.A.nonZeros()));
  for (int j = 0; j < p.A.outerSize(); ++j)
    for (conic::SparseMatrix::InnerIterator it(p.A, j); it; ++it) {
      const auto i = static_cast<size_t>(it.row());
      if (role[i] == 0) {
        terms.emplace_back(it.row(), j, it.value());
        continue;
      }
      const int first = role[i] < 0 ? static_cast<int>(i) : pair[i];
      const int last = pair[static_cast<size_t>(first)];
      terms.emplace_back(first, j, 0.5 * it.value());
      terms.emplace_back(last, j, (role[i] < 0 ? 0.5 : -0.5) * it.value());
    }
  read.A = conic::SparseMatrix(p.A.rows(), p.A.cols());
  read.A.setFromTriplets(terms.begin(), terms.end());
  read.A.prune(0.0);
  for (size_t i = 0; i < z.size(); ++i) {
    if (role[i] >= 0) continue;
    const auto last = static_cast<size_t>(pair[i]);
    const double bf = p.b[static_cast<Eigen::Index>(i)], bl = p.b[static_cast<Eigen::Index>(last)];
    read.b[static_cast<Eigen::Index>(i)] = 0.5 * (bf + bl);
    read.b[static_cast<Eigen::Index>(last)] = 0.5 * (bf - bl);
    const double zf = z[i], zl = z[last];
    z[i] = zf + zl;
    z[last] = zf - zl;
  }
  return infeasibility_certificate_holds(read, z.data(), z.size(), feas_tol);
}

// What proven_optimum reads beside the engine's answer: the road's tolerances and stop test, the
// seconds each stage of the proof may take (proof_stage_seconds of the engine's own), and the
// log.
struct ProofContext {
  const QpTolerances &tol;
  StopTest stop;
  double stage_seconds = kInf;
  SolveContext &ctx;
};

// One stage of the proof to the log, with its time since `since`; spent: its budget ended it.
void log_stage(ProofContext &pc, const char *stage, bool proven, double since, bool spent = false) {
  char line[240];
  std::snprintf(line, sizeof line, "Proof of the answer: %s: %s (%.2f s)\n", stage,
                proven  ? "proven"
                : spent ? "not proven within its budget"
                        : "not proven",
                pc.ctx.elapsed() - since);
  route_log_text(pc.ctx, line);
}

// A proven optimum x with multipliers d as the road's answer (put_proven_optimum: OPTIMAL, its
// multipliers balanced on each column by Newton's steps on the sides `active` holds where they are
// not); the log says where they stay unbalanced.
void put_optimum(const Model &m, const ActiveSet &active, ProofContext &pc, std::vector<double> x,
                 ModelDuals d, Solution &s) {
  ProofSettings settings{pc.tol.feas_tol, pc.tol.opt_tol, kInf, pc.stop};
  settings.budget = pc.stage_seconds;
  if (!put_proven_optimum(m, active, settings, std::move(x), std::move(d), s))
    route_log_text(
        pc.ctx,
        "The optimum's multipliers meet each column's stationarity only to its reach, "
        "not within OptimalityTol of its own terms, and Newton's steps do not make them\n");
}

// The same, on the sides d holds at x (held_sides): multipliers that come without the engine's
// slacks (the cones' duals read onto the bounds, a linear program's, a proof of a point).
void put_optimum(const Model &m, ProofContext &pc, std::vector<double> x, ModelDuals d,
                 Solution &s) {
  const ActiveSet held = held_sides(m, x.data(), d, pc.tol.feas_tol);
  put_optimum(m, held, pc, std::move(x), std::move(d), s);
}

// Newton's steps from the engine's point x and multipliers d onto the sides it holds (active), a
// few, each checked, within the stage's budget: whether one proves its point optimal (then x and
// d are its). A step whose point breaks a row or bound beyond FeasibilityTol left the active set
// the engine found (a side taken as active that is not, an optimal face followed out): it is
// refused, and the steps end. A solved engine's point is within its small gap of the optimum: a
// stepped point whose value is off it by more than OptimalityTol of the objective's size either
// way (value_share of that) left a side it should have held or took one it should have left (a
// thin cap's rim), however small its residuals against their own terms. stepped: a step was taken
// (x is the last one the model bears).
bool newton_proves(const Model &m, const ActiveSet &active, bool solved, ProofContext &pc,
                   std::vector<double> &x, ModelDuals &d, bool &stepped, bool &spent,
                   double value_share = 1.0) {
  const QpTolerances &tol = pc.tol;
  StageStop stage(pc.stop, pc.stage_seconds);
  const StopTest test = stage.test();
  piqp::StopScope scope(test.stop, test.data);
  const std::vector<double> engine_x = x;
  bool proven = false;
  try {
    const ModelDuals engine_d = d;
    const NewtonSteps run =
        newton_steps(m, active, StepSystem::kRegularised, tol.feas_tol, tol.opt_tol, x, d);
    proven = run.proven;
    stepped = run.stepped;
    // Where the regularised steps prove nothing, a small system takes them once more exactly.
    std::vector<double> exact_x = engine_x;
    ModelDuals exact_d = engine_d;
    if (!proven &&
        newton_steps(m, active, StepSystem::kExact, tol.feas_tol, tol.opt_tol, exact_x, exact_d)
            .proven) {
      x = std::move(exact_x);
      d = std::move(exact_d);
      proven = stepped = true;
    }
  } catch (const piqp::Interrupted &) {
    // The budget or a stop ended the step's factorisation; a stop stands for the later stages.
  }
  spent = stage.spent();
  if (proven && solved) {
    const double at_engine = objective_at(m, engine_x);
    proven = !(std::fabs(at_engine - objective_at(m, x)) >
               value_share * tol.opt_tol * objective_scale(m, engine_x.data()));
  }
  return proven;
}

// The engine's answer as a proven optimum with its multipliers; otherwise why not, in `why` (and,
// where the stop test ended the proof's linear program, stopped). The stages, cheapest first,
// each in the log with its time: the engine's answer with its multipliers checked on the model as
// written (kkt_errors), or on the conic form, which is the model but for the rounding of its
// constants (cone_duals_prove: its residuals and gap on each column's and cone's own terms, a row
// at its cone's tip included, QCPi read from the cones' duals); the engine's multipliers read
// onto the bounds a row at its tip holds; then, as along an active curved row an interior point's
// x is off by about the square root of its gap, Newton's steps on the constraints it holds
// (qcqp_polish.hpp), whose point meets them to rounding; last the linear program of the point's
// gradient (prove_optimal), of the stepped point and of the engine's own. Newton's steps and each
// linear program take at most pc.stage_seconds.
bool proven_optimum(const Model &m, const ConicForm &form, const conic::Result &r, ProofContext &pc,
                    Solution &s, std::string &why, bool &stopped) {
  const QpTolerances &tol = pc.tol;
  const std::vector<double> x(r.x.data(), r.x.data() + r.x.size());
  if (!finite_point(m, x) || r.z.size() != form.problem.A.rows() || !r.z.allFinite() ||
      r.s.size() != r.z.size()) {
    why = "The conic interior point's answer is not a finite point";
    return false;
  }
  double since = pc.ctx.elapsed();
  KktErrors e, first;
  ModelDuals d = model_duals(m, form, r.x, r.z);
  const bool by_model = check_proves(m, x, d, tol, first);
  const bool by_form =
      !by_model && cone_duals_prove(m, form, x, r.z.data(), static_cast<size_t>(r.z.size()),
                                    tol.feas_tol, tol.opt_tol);
  log_stage(pc, "the conic form's residuals, gap and cones' duals", by_model || by_form, since);
  if (by_model || by_form) {
    // Proven: Newton's steps, within their budget, only sharpen it (an interior point's x along a
    // curved active row is off by about the square root of its gap), where their point and
    // multipliers prove it too.
    since = pc.ctx.elapsed();
    std::vector<double> refined = x;
    ModelDuals dr = model_duals(m, form, r.x, r.z);
    bool stepped = false, spent = false;
    // A proven point is within its gap of the optimum: the steps may move its value by a rounding
    // of that alone.
    const ActiveSet active = active_set(m, form, r.x, r.s, r.z);
    if (newton_proves(m, active, true, pc, refined, dr, stepped, spent, kCheck.refined_share)) {
      log_stage(pc, "Newton's steps refine it", true, since);
      put_optimum(m, active, pc, std::move(refined), std::move(dr), s);
    } else {
      put_optimum(m, active, pc, x, std::move(d), s);
    }
    return true;
  }
  since = pc.ctx.elapsed();
  for (DualReading reading : {DualReading::kProjectedOntoBounds, DualReading::kOntoBounds}) {
    if (first.primal > tol.feas_tol || form.cones.empty()) break;
    ModelDuals db = model_duals(m, form, r.x, r.z, reading);
    if (check_proves(m, x, db, tol, e)) {
      log_stage(pc, "the cones' duals read onto the bounds they hold", true, since);
      put_optimum(m, pc, x, std::move(db), s);
      return true;
    }
  }
  since = pc.ctx.elapsed();
  std::vector<double> refined = x;
  ModelDuals dr = model_duals(m, form, r.x, r.z);
  bool stepped = false, spent = false;
  const ActiveSet active = active_set(m, form, r.x, r.s, r.z);
  const bool by_steps =
      newton_proves(m, active, r.status == conic::Status::kSolved, pc, refined, dr, stepped, spent);
  log_stage(pc, "Newton's steps on the sides the answer holds", by_steps, since, spent);
  if (by_steps) {
    put_optimum(m, active, pc, std::move(refined), std::move(dr), s);
    return true;
  }
  double gap = kInf;
  const std::vector<double> *points[] = {&refined, &x};
  for (const std::vector<double> *point : points) {
    if ((point == &refined && !stepped) || !finite_point(m, *point)) continue;
    since = pc.ctx.elapsed();
    ProofSettings settings{tol.feas_tol, tol.opt_tol, kInf, pc.stop};
    settings.budget = pc.stage_seconds;
    PointProof proof = prove_optimal(m, point->data(), settings);
    log_stage(pc, "the linear program of the point's gradient", proof.proven, since,
              !proof.proven && !proof.stopped && pc.ctx.elapsed() - since >= settings.budget);
    gap = std::min(gap, proof.gap);
    stopped = proof.stopped;
    if (proof.proven) {
      put_optimum(m, pc, *point, {std::move(proof.y), std::move(proof.z), std::move(proof.qy)}, s);
      return true;
    }
    if (stopped) break;
  }
  char line[280];
  std::snprintf(line, sizeof line,
                "The conic interior point's answer fails the optimality check (primal violation "
                "%.2e, stationarity error %.2e, dual sign error %.2e, optimality gap %.2e; "
                "tolerances %.0e and %.0e)",
                first.primal, first.stationarity, first.dual, gap, tol.feas_tol, tol.opt_tol);
  why = line;
  return false;
}

// What the engine finds of the model's feasibility, on the same cones without the objective; a
// stop or the user's IterationLimit may end that solve too.
enum class Feasibility { kFeasible, kInfeasible, kUnknown, kStopped, kLimit };

// The engine's further solves after its first did not end with an answer: each with what is left
// of the iteration limit, counted in the road's iterations.
conic::Result further_solve(const conic::Problem &p, const conic::Settings &settings,
                            double &iterations) {
  conic::Settings s = settings;
  s.observe = nullptr;
  s.iteration_limit = std::max(1.0, settings.iteration_limit - iterations);
  conic::Result r = conic::solve(p, s);
  iterations += r.iterations;
  return r;
}

// Whether the model has a feasible point: the engine's point of the problem without the
// objective, where it meets the rows within FeasibilityTol (and is offered to the best point), or
// that problem's certificate of infeasibility.
Feasibility feasibility(const Model &m, const ConicForm &form, const conic::Settings &settings,
                        double feas_tol, BestPoint &best, double &iterations,
                        std::vector<double> *point = nullptr) {
  conic::Problem p = form.problem;
  p.P = conic::SparseMatrix(p.n, p.n);
  p.q = conic::Vector::Zero(p.n);
  const conic::Result r = further_solve(p, settings, iterations);
  switch (r.status) {
    case conic::Status::kSolved:
    case conic::Status::kAlmostSolved: {
      const std::vector<double> x(r.x.data(), r.x.data() + r.x.size());
      if (!meets_model(m, x, feas_tol)) return Feasibility::kUnknown;
      best.offer(x.data());
      if (point != nullptr) *point = x;
      return Feasibility::kFeasible;
    }
    case conic::Status::kPrimalInfeasible:
      return farkas_holds(p, form.cones, r.z, feas_tol) ? Feasibility::kInfeasible
                                                        : Feasibility::kUnknown;
    case conic::Status::kStopped:
      return Feasibility::kStopped;
    case conic::Status::kIterationLimit:
      return Feasibility::kLimit;
    default:
      return Feasibility::kUnknown;
  }
}

// Whether the model has a direction along which its objective falls and which its rows allow (the
// ray test, find_descent_ray, on the road's form): with a feasible point, the certificate of
// unboundedness, where the engine's own does not converge (it lies on the cones' boundary).
enum class Recession { kFound, kNone, kStopped, kLimit };
Recession recession(const Model &m, const ConicForm &form, const QpTolerances &tol,
                    const conic::Settings &settings, const conic::Vector &units, double &iterations,
                    SolveContext &ctx) {
  ProofSettings proof{tol.feas_tol,
                      tol.opt_tol,
                      kInf,
                      {settings.stop, settings.stop_data},
                      std::max(1.0, settings.iteration_limit - iterations)};
  proof.column_units.assign(units.data(), units.data() + units.size());
  const DescentRay ray = find_descent_ray(m, proof, &form);
  iterations += ray.iterations;
  if (ray.stopped) return Recession::kStopped;
  if (ray.limit) return Recession::kLimit;
  char line[160];
  std::snprintf(line, sizeof line, "Directions along which the objective falls: %s\n",
                ray.found ? "found" : "none found");
  route_log_text(ctx, line);
  return ray.found ? Recession::kFound : Recession::kNone;
}

// The status of a model with a direction of unbounded descent (a certificate, or recession),
// by its feasibility. A point the engine met on its way to the direction does not decide it: the
// tolerance of the rows is relative to their largest term, and the iterates of a model that is
// infeasible (h(z) >= d > c t^2 for every z, a cone row over a form of low rank) but whose
// objective falls along its form's null space run out to where every row seems met.
int unbounded_status(Feasibility f) {
  switch (f) {
    case Feasibility::kFeasible:
      return VLN_STATUS_UNBOUNDED;
    case Feasibility::kInfeasible:
      return VLN_STATUS_INFEASIBLE;
    case Feasibility::kStopped:
      return VLN_STATUS_INTERRUPTED;
    case Feasibility::kLimit:
      return VLN_STATUS_ITERATION_LIMIT;
    case Feasibility::kUnknown:
      break;
  }
  return VLN_STATUS_INF_OR_UNBD;
}

// The status of a model whose engine found the direction d of unbounded descent, where d, or else
// the ray test's own direction, holds on the model as written (ray_holds, from the point of the
// problem without the objective where the engine finds one); 0 where neither does, and the road
// hands over: the engine's certificate met its own tolerances, not the model's rows (x + 3e-9 y
// <= 1 along y).
int confirmed_unbounded(const Model &m, const ConicForm &form, const conic::Vector &d,
                        const conic::Vector &units, const QpTolerances &tol,
                        const conic::Settings &settings, BestPoint &best, double &iterations) {
  // The point of the problem without the objective lies central, where an approximate direction
  // has room; the best point by objective may lie far out along it already.
  std::vector<double> point;
  const Feasibility f = feasibility(m, form, settings, tol.feas_tol, best, iterations, &point);
  if (f != Feasibility::kFeasible && f != Feasibility::kUnknown) return unbounded_status(f);
  const std::vector<double> dv(d.data(), d.data() + d.size());
  const std::vector<double> *from = point.empty() ? nullptr : &point;
  ProofSettings proof{tol.feas_tol, tol.opt_tol};
  proof.column_units.assign(units.data(), units.data() + units.size());
  if (ray_holds(m, dv, from, proof)) return unbounded_status(f);
  // The engine's direction is its tolerance's: a model whose optimum lies far out (|x - p|^2 <= y
  // with a pull of 1e-9 on y) has one that no ray of the model as written is near. The ray test's
  // own direction, exact where it is the linear program's, decides.
  proof.stop = {settings.stop, settings.stop_data};
  proof.iteration_limit = std::max(1.0, settings.iteration_limit - iterations);
  const DescentRay ray = find_descent_ray(m, proof, &form);
  iterations += ray.iterations;
  if (ray.stopped) return VLN_STATUS_INTERRUPTED;
  if (ray.found && ray_holds(m, ray.d, from, proof)) return unbounded_status(f);
  return 0;
}

// Coefficients too large for their products (a form of 1e200) leave the conic form with values
// that are not finite, which the engine is not given.
bool finite_problem(const conic::Problem &p) {
  auto finite = [](const conic::SparseMatrix &a) {
    return std::all_of(a.valuePtr(), a.valuePtr() + a.nonZeros(),
                       [](double v) { return std::isfinite(v); });
  };
  return finite(p.P) && finite(p.A) && p.q.allFinite() && p.b.allFinite();
}

// The engine's settings for an objective of about 1: its absolute gap a small share of its
// relative one, so that an optimum of value 1e-4 at that unit (GOULDQP2's) ends with a gap the
// check, which measures it against the objective's own size, accepts.
conic::Settings in_objective_units(conic::Settings s) {
  s.gap_abs *= kCheck.engine_gap_abs_share;
  return s;
}

// The engine on p with its objective divided by a power of two near its largest coefficient, and
// its duals, objectives and gap multiplied back: its gap and dual residual are then judged on an
// objective of about 1, so that an objective in other units (losses of 1e-3 per unit, a
// portfolio's risk times 1e-8) is solved as exactly as at 1, where the check, which measures the
// gap against the objective's own size, asks it to be. Certificates and points are the same.
conic::Result solve_in_objective_units(const conic::Problem &p, const conic::Settings &settings) {
  double largest = p.q.size() > 0 ? p.q.lpNorm<Eigen::Infinity>() : 0.0;
  for (int k = 0; k < p.P.nonZeros(); ++k)
    largest = std::max(largest, std::fabs(p.P.valuePtr()[k]));
  if (!(largest > 0.0) || !std::isfinite(largest))
    return conic::solve(p, in_objective_units(settings));
  const double unit = std::exp2(std::round(std::log2(largest)));
  if (unit == 1.0) return conic::solve(p, in_objective_units(settings));
  conic::Problem scaled = p;
  scaled.P /= unit;
  scaled.q /= unit;
  conic::Result r = conic::solve(scaled, in_objective_units(settings));
  if (r.status != conic::Status::kPrimalInfeasible) r.z *= unit;
  r.primal_objective *= unit;
  r.dual_objective *= unit;
  r.gap *= unit;  // of the objectives as they are given, as the two above
  return r;
}

void log_form(SolveContext &ctx, const ConicForm &form, double seconds) {
  int largest = 0;
  for (const ConeSource &c : form.cones) largest = std::max(largest, c.dim);
  char line[240];
  std::snprintf(line, sizeof line,
                "Conic form: %lld rows, %lld nonzeros, %zu second-order cones (largest %d), in "
                "%.2f s\n",
                static_cast<long long>(form.problem.A.rows()),
                static_cast<long long>(form.problem.A.nonZeros()), form.cones.size(), largest,
                seconds);
  route_log_text(ctx, line);
}

// Whether an engine's result that is no answer (it gave up) met the reduced tolerances all the
// same, by its own residuals and its gap relative to its objective's value.
bool within_reduced_tolerances(const conic::Result &r, const conic::Settings &settings) {
  const double factor = settings.reduced_factor;
  const double value = std::max(std::fabs(r.primal_objective), std::fabs(r.dual_objective));
  return r.primal_residual <= factor * settings.feas_tol &&
         r.dual_residual <= factor * settings.feas_tol &&
         r.gap <= factor * std::max(settings.gap_abs, settings.gap_rel * value);
}

// The proofs of the engine's answer (proven_optimum), each stage within a small share of the
// engine's own time: never the seconds of a large LP or a failing factorisation where the engine
// answered in a few. True where they proved it (OPTIMAL) or a stop ended them (INTERRUPTED).
bool answer_settled(const Model &m, const ConicForm &form, const conic::Result &r,
                    const QpTolerances &tol, const conic::Settings &settings, SolveContext &ctx,
                    double started, QcqpRoad &road) {
  bool stopped = false;
  ProofContext pc{
      tol, {settings.stop, settings.stop_data}, proof_stage_seconds(ctx.elapsed() - started), ctx};
  if (proven_optimum(m, form, r, pc, road.answer, road.why, stopped)) return true;
  if (stopped) road.answer.status = VLN_STATUS_INTERRUPTED;
  return stopped;
}

// The probes of a run that gave up, where the runs after it go first: most models the first run
// gives up on, the second, on the geometric scales, solves, and the probes' own solves are no
// small share of the engine's time (the problem without the objective took 6 s beside runs of 14
// and 16 s on a 4661-bus power-flow relaxation). They are run where the runs after it leave the
// road short too, and the problem without the objective before a certificate of infeasibility of
// a later run is taken, as where they were run at once (run_again).
struct PutOff {
  bool pending = false;
  conic::Vector column_scale;  // of the run that gave up first
  // The problem without the objective's answer, once it was solved.
  std::optional<Feasibility> feasible;
};

// The problem without the objective of a run that gave up, solved once (PutOff).
Feasibility probe_feasibility(const Model &m, const ConicForm &form,
                              const conic::Settings &settings, double feas_tol, BestPoint &best,
                              double &iterations, PutOff &p) {
  if (!p.feasible) p.feasible = feasibility(m, form, settings, feas_tol, best, iterations);
  return *p.feasible;
}

// Whether the probes of a run that gave up decide the road's status: its problem without the
// objective may still prove the model infeasible, and a direction of descent unbounded.
bool probes_decide(const Model &m, const ConicForm &form, const QpTolerances &tol,
                   const conic::Settings &settings, BestPoint &best, double &iterations,
                   SolveContext &ctx, PutOff &p, QcqpRoad &road) {
  Solution &s = road.answer;
  const Feasibility f = probe_feasibility(m, form, settings, tol.feas_tol, best, iterations, p);
  if (f == Feasibility::kInfeasible || f == Feasibility::kStopped || f == Feasibility::kLimit) {
    s.status = unbounded_status(f);
    return true;
  }
  const Recession d = recession(m, form, tol, settings, p.column_scale, iterations, ctx);
  road.ray_tested = d == Recession::kNone;
  if (d == Recession::kNone) return false;
  s.status = d == Recession::kFound     ? unbounded_status(f)
             : d == Recession::kStopped ? VLN_STATUS_INTERRUPTED
                                        : VLN_STATUS_ITERATION_LIMIT;
  return true;
}

// The engine on the conic form, and what its end means for the road (the road's point aside).
// Where it gives up, its probes are run at once, or put off to `put_off` where that is given.
void run_engine(const Model &m, const ConicForm &form, const QpTolerances &tol,
                const conic::Settings &settings, BestPoint &best, SolveContext &ctx, double started,
                PutOff *put_off, QcqpRoad &road) {
  Solution &s = road.answer;
  road.kept = true;
  if (form.never_met) {
    route_log_text(ctx, "A side of the model can never be met: it is infeasible\n");
    s.status = VLN_STATUS_INFEASIBLE;
    return;
  }
  if (!finite_problem(form.problem)) {
    road.kept = false;
    road.why = "The model's conic form holds values that are not finite";
    return;
  }
  const conic::Result r = solve_in_objective_units(form.problem, settings);
  double iterations = r.iterations;
  char line[240];
  std::snprintf(line, sizeof line,
                "Conic interior point: %s after %d iterations in %.2f s (relative residuals %.1e "
                "and %.1e, gap %.1e)\n",
                conic::status_text(r.status), r.iterations, ctx.elapsed() - started,
                r.primal_residual, r.dual_residual, r.gap);
  route_log_text(ctx, line);
  const double feas_tol = tol.feas_tol;
  switch (r.status) {
    case conic::Status::kSolved:
    case conic::Status::kAlmostSolved: {
      // An answer short of the tolerances may be the far iterate of an unbounded model, where
      // the check's measures, relative to the terms, are met too.
      if (r.status == conic::Status::kAlmostSolved) {
        const Recession d = recession(m, form, tol, settings, r.column_scale, iterations, ctx);
        road.ray_tested = d == Recession::kNone;
        if (d == Recession::kFound) {
          s.status = unbounded_status(feasibility(m, form, settings, feas_tol, best, iterations));
          break;
        }
      }
      if (answer_settled(m, form, r, tol, settings, ctx, started, road)) break;
      // A point that meets the model's rows but not the optimality check stands as suboptimal;
      // without one the next engine goes on.
      route_log_text(ctx, (road.why + "\n").c_str());
      road.kept = best.found();
      road.short_of_tolerances = r.status == conic::Status::kAlmostSolved;
      s.status = VLN_STATUS_SUBOPTIMAL;
      break;
    }
    case conic::Status::kPrimalInfeasible:
      if (farkas_holds(form.problem, form.cones, r.z, feas_tol)) {
        s.status = VLN_STATUS_INFEASIBLE;
        break;
      }
      road.kept = false;
      road.why =
          "The conic interior point's certificate of infeasibility does not hold on the model as "
          "written";
      break;
    case conic::Status::kDualInfeasible:
      if (int status =
              confirmed_unbounded(m, form, r.x, r.column_scale, tol, settings, best, iterations)) {
        s.status = status;
        break;
      }
      road.kept = false;
      road.far.assign(r.far_x.data(), r.far_x.data() + r.far_x.size());
      road.why =
          "The conic interior point's direction of unbounded descent does not hold on the model "
          "as written";
      break;
    case conic::Status::kIterationLimit:
      s.status = VLN_STATUS_ITERATION_LIMIT;
      break;
    case conic::Status::kStopped:
      s.status = VLN_STATUS_INTERRUPTED;
      break;
    case conic::Status::kMaxIterations:
    case conic::Status::kNumerical: {
      // The engine gave up: its probes (probes_decide) may still decide the road; otherwise the
      // next engine goes on, from the best point met.
      if (put_off == nullptr) {
        PutOff now{true, r.column_scale};
        if (probes_decide(m, form, tol, settings, best, iterations, ctx, now, road)) break;
      } else if (!put_off->pending) {
        put_off->pending = true;
        put_off->column_scale = r.column_scale;
      }
      // The iterate it gave up at may still neighbour the optimum (a parabola's far one, met to
      // a gap of 1e-6 of its value): where its own residuals and gap are within the reduced
      // tolerances, the proofs judge it on the model as written, as they judge an answer. (A far
      // iterate of an unbounded model without a ray can meet the check's relative measures; its
      // gap is no small share of its value.)
      if (within_reduced_tolerances(r, settings) &&
          answer_settled(m, form, r, tol, settings, ctx, started, road))
        break;
      road.kept = false;
      road.short_of_tolerances = true;
      const conic::Vector &far = r.far_x.size() == r.x.size() ? r.far_x : r.x;
      road.far.assign(far.data(), far.data() + far.size());
      road.why = std::string("The conic interior point gave up: ") + r.why;
      break;
    }
  }
  s.bar_itercount = iterations;
}

// The road's best point in its answer where a limit, a stop or a failure ended it: a point beyond
// FeasibilityTol is never reported. Without a next engine a failure leaves that point as
// suboptimal (and without a point the road failed). A certificate of infeasibility stands even
// where a point met the rows within the tolerance, which is relative to a row's largest term: the
// iterates of an infeasible model can run far out, where a row's fixed excess is a small share.
void put_best_point(const Model &m, const BestPoint &best, double feas_tol, QcqpRoad &road) {
  Solution &s = road.answer;
  const bool with_point = s.status == VLN_STATUS_SUBOPTIMAL ||
                          s.status == VLN_STATUS_ITERATION_LIMIT ||
                          s.status == VLN_STATUS_INTERRUPTED || !road.kept;
  if (s.solcount == 0 && with_point && best.found()) put_feasible_point(m, best.x(), feas_tol, s);
  if (!road.kept) s.status = unproven_status(s);
}

// Whether the engine's run left the road short (no answer proven, no certificate that holds)
// and was not stopped: it is taken once more on the data scaled by the geometric scales.
bool takes_second_run(const QcqpRoad &road) {
  return !road.kept || road.answer.status == VLN_STATUS_SUBOPTIMAL;
}

// The engine once more on `form`, on the data scaled by the geometric scales of its terms, where
// the runs before it left the road short. Its iterations count with theirs, against
// IterationLimit too; its answer is taken where it goes further: kept where the road's was not,
// or kept without being SUBOPTIMAL. A point met within FeasibilityTol before it stands against
// its certificate of infeasibility, which holds to a tolerance relative to its terms only: a
// model feasible only far out (x y >= 1 with y <= 1e-5, met from x = 1e5 on) has such
// certificates; so does the point of the problem without the objective that the probes of the
// runs before it, put off (PutOff), find, which are run for that question first.
void run_again(const Model &m, const ConicForm &form, const char *line, const QpTolerances &tol,
               conic::Settings settings, BestPoint &best, SolveContext &ctx, PutOff *put_off,
               QcqpRoad &road) {
  const double before = road.answer.bar_itercount;
  const conic::Settings given = settings;
  settings.iteration_limit -= before;
  if (!(settings.iteration_limit >= 1.0)) return;
  const bool met = best.found();
  settings.scaling = conic::Scaling::kGeometric;
  route_log_text(ctx, line);
  QcqpRoad again;
  again.answer.by_ipm = true;
  run_engine(m, form, tol, settings, best, ctx, ctx.elapsed(), nullptr, again);
  again.answer.bar_itercount += before;
  bool refuted = met && again.answer.status == VLN_STATUS_INFEASIBLE;
  if (!met && again.answer.status == VLN_STATUS_INFEASIBLE && put_off != nullptr &&
      put_off->pending) {
    double iterations = again.answer.bar_itercount;
    probe_feasibility(m, form, given, tol.feas_tol, best, iterations, *put_off);
    again.answer.bar_itercount = iterations;
    refuted = best.found();
  }
  const bool further =
      again.kept && !refuted && (again.answer.status != VLN_STATUS_SUBOPTIMAL || !road.kept);
  if (further || again.answer.status == VLN_STATUS_INTERRUPTED) {
    road = std::move(again);
    return;
  }
  road.answer.bar_itercount = again.answer.bar_itercount;
}

// The second run, on the geometric scales (conic::Scaling::kGeometric), where the first, on
// Ruiz's passes alone, left the road short: those stop at one of many balanced matrices, which for
// a model in units far apart is not its natural units' (of 2,000 random convex QCQPs in units 1e4
// to 1e6 apart, their objectives times up to 1e8 either way, 107 ended short of OPTIMAL where
// their twins in natural units are solved; with this second run, 21), while the geometric scales
// take the model in any units to the same problem. On models in their natural units they cost
// more iterations than Ruiz's passes alone (power flow, guidance problems with terms of dt and
// dt^2), so they come second.
void second_run(const Model &m, const ConicForm &form, const QpTolerances &tol,
                const conic::Settings &settings, BestPoint &best, SolveContext &ctx,
                PutOff &put_off, QcqpRoad &road) {
  run_again(m, form,
            "Conic interior point: once more, on the data scaled by the geometric means of its "
            "terms\n",
            tol, settings, best, ctx, &put_off, road);
}

// The probes the first run put off, where the runs after it left the road short too (PutOff):
// where they decide, the road ends with their status, as it would have before those runs.
void put_off_probes(const Model &m, const ConicForm &form, const QpTolerances &tol,
                    const conic::Settings &settings, BestPoint &best, SolveContext &ctx,
                    PutOff &put_off, QcqpRoad &road) {
  if (!put_off.pending || !takes_second_run(road)) return;
  put_off.pending = false;
  double iterations = road.answer.bar_itercount;
  QcqpRoad probed;
  probed.answer.by_ipm = true;
  const bool decided =
      probes_decide(m, form, tol, settings, best, iterations, ctx, put_off, probed);
  if (!decided) {
    road.answer.bar_itercount = iterations;
    road.ray_tested = probed.ray_tested;
    return;
  }
  probed.kept = true;
  probed.answer.bar_itercount = iterations;
  road = std::move(probed);
}

// Where the engine's runs left the road short and went far out, their rotated cones taken at that
// distance (conic_form's balance, from the far iterate, else from the best point met) in one more
// run: a parabola |x - p|^2 <= y pulled by 1e-9 on y has its optimum at y ~ 1e18, where the cone
// |(2(x - p), y - 1)| <= y + 1 keeps its constants only to a rounding of y; a row h <= y z with y
// and z in units 1e18 apart (of 55 random models with rotated rows in units 1e±7 to 1e±9, 13 ended
// SUBOPTIMAL or in SCIP where their twins in natural units are OPTIMAL), where y + z and y - z
// keep their product only to a rounding of the larger.
std::vector<double> far_balances(const Model &m, const ConicForm &form, const BestPoint &best,
                                 const QcqpRoad &road) {
  const size_t n = static_cast<size_t>(m.cols.committed);
  const std::vector<double> &at = road.far.size() == n ? road.far : best.x();
  if (at.size() != n) return {};
  const conic::Vector point = Eigen::Map<const conic::Vector>(at.data(), at.size());
  return cone_balances(m, form, point);
}

// The run with the rotated cones balanced (far_balances); `taken` holds the balances of the last
// such run, which is not taken twice.
void balanced_run(const Model &m, const ConicForm &form, const QpTolerances &tol,
                  const conic::Settings &settings, BestPoint &best, SolveContext &ctx,
                  std::vector<double> &taken, QcqpRoad &road) {
  std::vector<double> balance = far_balances(m, form, best, road);
  if (balance.empty() || balance == taken) return;
  taken = balance;
  run_again(m, conic_form(m, balance),
            "Conic interior point: once more, its rotated cones balanced where the run went "
            "out\n",
            tol, settings, best, ctx, nullptr, road);
}

// Where the engine's runs found no answer (they gave up, or their certificate did not hold), the
// best point they met within FeasibilityTol (an iterate's x / tau) may neighbour the optimum though
// no iterate met the engine's tolerances (a parabola's optimum far out, 5e-6 of its value away):
// the point's own proof (prove_point), within a share of the engine's time, may prove it before
// SCIP's search is started for it. (An answer the proofs refused was their point already.)
void prove_best_point(const Model &m, const BestPoint &best, const QpTolerances &tol,
                      const conic::Settings &settings, SolveContext &ctx, double started,
                      QcqpRoad &road) {
  if (!best.found()) return;
  const double since = ctx.elapsed();
  ProofSettings proof{tol.feas_tol, tol.opt_tol, kInf, {settings.stop, settings.stop_data}};
  proof.budget = proof_stage_seconds(since - started);
  std::vector<double> x = best.x();
  bool by_program = false, polished = false;
  PointProof p = prove_point(m, x, proof, by_program, polished);
  char line[200];
  std::snprintf(line, sizeof line, "Proof of the best point the engine met: %s (%.2f s)\n",
                p.proven ? "proven" : "not proven", ctx.elapsed() - since);
  route_log_text(ctx, line);
  if (!p.proven) return;
  ProofContext pc{tol, proof.stop, proof.budget, ctx};
  put_optimum(m, pc, std::move(x), {std::move(p.y), std::move(p.z), std::move(p.qy)}, road.answer);
  road.kept = true;
  road.short_of_tolerances = false;
  road.why.clear();
}

}  // namespace

QcqpRoad solve_convex_qcqp(const Model &m, SolveContext &ctx, bool (*stop)(void *),
                           void *stop_data) {
  const QpTolerances tol = read_qp_tolerances(m);
  char line[240];
  std::snprintf(line, sizeof line,
                "Conic interior point for a convex QCQP on %d rows, %d quadratic rows, %d columns "
                "and %zu matrix nonzeros\n",
                m.rows.committed, m.qconstrs.committed, m.cols.committed, m.committed_nnz());
  route_log_text(ctx, line);
  const double started = ctx.elapsed();
  QcqpRoad road;
  road.answer.by_ipm = true;
  BestPoint best(m, tol.feas_tol);
  // The same question in the translation's and the engine's orderings and factorisations.
  piqp::StopScope stop_scope(stop, stop_data);
  try {
    const ConicForm form = conic_form(m);
    log_form(ctx, form, ctx.elapsed() - started);
    conic::Settings settings = engine_settings(tol, stop, stop_data, best);
    PutOff put_off;
    run_engine(m, form, tol, settings, best, ctx, started, &put_off, road);
    // A first run that ended short far out along its rotated cones, where the ray test has been
    // run or its probes put off are taken now (they tell an unbounded model, whose far iterate
    // the balanced run can take for an optimum), has its cones balanced at once: the geometric
    // scales keep the cones' constants no better, and their run went as far again before the
    // balanced one (a hanging chain of 10,000 springs, its optimum at -4e10: 54 iterations in its
    // first run, 41 in the geometric one, then 19 balanced to its optimum; of 2,000 springs, 27
    // to reduced tolerances, 44, then 18). Where that leaves the road short, the geometric run
    // follows as before.
    std::vector<double> balanced;
    if (takes_second_run(road) && (put_off.pending || road.ray_tested) &&
        !far_balances(m, form, best, road).empty()) {
      put_off_probes(m, form, tol, settings, best, ctx, put_off, road);
      if (takes_second_run(road)) balanced_run(m, form, tol, settings, best, ctx, balanced, road);
    }
    if (takes_second_run(road)) second_run(m, form, tol, settings, best, ctx, put_off, road);
    put_off_probes(m, form, tol, settings, best, ctx, put_off, road);
    if (takes_second_run(road)) balanced_run(m, form, tol, settings, best, ctx, balanced, road);
    if (!road.kept && m.cols.committed < kLargeModelColumns)
      prove_best_point(m, best, tol, settings, ctx, started, road);
    settle_rounded_rows(m, form.within_rounding, form.never_met, tol.feas_tol, ctx, road.answer,
                        road.kept, road.why);
  } catch (const piqp::Interrupted &) {
    road.kept = true;
    road.answer.status = VLN_STATUS_INTERRUPTED;
  } catch (const std::bad_alloc &) {
    road.kept = false;
    road.why = "The conic interior point ran out of memory";
  }
  put_best_point(m, best, tol.feas_tol, road);
  return road;
}

}  // namespace vln
