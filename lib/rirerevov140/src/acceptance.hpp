// The acceptance of the answers of a continuous QP or QCQP, in one place: whether an engine's
// answer is OPTIMAL, whether its certificate of infeasibility or unboundedness stands, and which
// point is kept and reported. The roads call it and hold no rule of their own; the measures it
// judges by are qp_check.hpp's, its proofs answer_proof.hpp's.
#pragma once

#include <string>
#include <vector>

#include "answer_proof.hpp"
#include "qp_check.hpp"
#include "solve.hpp"

namespace vln {

namespace conic {
struct Problem;
}
struct ConicForm;
struct RoundedRow;

// The settings that the continuous roads read from the model's environment (taking its lock).
struct QpTolerances {
  double feas_tol = 1e-6, opt_tol = 1e-6;  // FeasibilityTol, OptimalityTol
  int method = -1;                         // Method
  double iteration_limit = kInf;           // IterationLimit
};
QpTolerances read_qp_tolerances(const Model &m);

// What a solve's acceptance reads, fixed when the solve begins and read by every road while they
// run: one object, the hand-over's, which no road copies or changes.
struct Acceptance {
  // The solve is of a continuous convex model with one objective (a QP, or a QCQP whose quadratic
  // rows the convexity test proved convex), by its roads: its answers are reviewed.
  bool active = false;
  double feas_tol = 1e-6, opt_tol = 1e-6;
  int method = -1;                // Method, which orders the roads
  double iteration_limit = kInf;  // IterationLimit
};
// Under the model's lock: the solve's acceptance. use_scip: the model goes to SCIP alone (its
// answers are not reviewed, their tolerances still read).
Acceptance plan_acceptance(const Model &m, SolveMode mode, bool use_scip);

// What becomes of a road's answer to a continuous QP: kept (proven optimal, or ended by a limit,
// an interruption or an outcome the check does not look at), or left to the next road (a failure,
// or an answer that fails the check).
enum class QpVerdict { kKeep, kNextRoad };

// The review of one road's answer, which travels with it to the hand-over.
struct AnswerReview {
  QpVerdict verdict = QpVerdict::kKeep;
  std::string why;  // why the answer was not kept, for the log
  // A kept point that the engine's own multipliers failed to prove optimal comes with the row
  // duals y and reduced costs z of the check's own proof (proven); x, where that proof moved the
  // point (Newton's steps onto the sides it holds), is the point proven (empty: the engine's).
  bool proven = false;
  std::vector<double> x, y, z;
  // The road ran the ray test (find_descent_ray) and found no direction.
  bool ray_tested = false;
};

// ---- optima --------------------------------------------------------------------------------

// The point x and multipliers (reduced costs z, row duals y) of HiGHS's answer, by the committed
// model's columns and rows.
void highs_answer(void *highs, const Model &m, std::vector<double> &x, std::vector<double> &z,
                  std::vector<double> &y);
// Whether the point x with multipliers (z, y; duals_feasible: as the engine judged them) meets the
// optimality conditions, or else the linear program of its gradient (prove_optimal) proves it
// optimal within seconds_left and before stop answers yes (review.proven, with that proof's
// multipliers in review.y and review.z). When neither, review.why says why, as a predicate
// ("fails the optimality check ...").
bool check_qp_point(const Model &m, const std::vector<double> &x, const std::vector<double> &z,
                    const std::vector<double> &y, bool duals_feasible, double seconds_left,
                    double engine_seconds, const StopTest &stop, const Acceptance &acceptance,
                    AnswerReview &review);
// After HiGHS's run on a QP: sets review.verdict, and review.why when the answer is not kept (a
// point HiGHS's multipliers do not prove optimal is kept when check_qp_point proves it). A solve
// error and an optimum that fails the check go on.
void review_highs_qp(void *highs, HighsInt run_status, const Model &m, double seconds_left,
                     const StopTest &stop, const Acceptance &acceptance, AnswerReview &review);
// A solution whose point failed the check: suboptimal, without a bound or duals.
void demote_unverified(Solution &s);
// A proven optimum's answer: OPTIMAL, its multipliers d its Pi, RC and QCPi (the latter where the
// model has quadratic rows), its value its bound.
void put_optimal_status(const Model &m, ModelDuals d, Solution &s);
// The status of an answer that nothing proved, or of a road that failed, where no road follows:
// SUBOPTIMAL where it holds a point (never one beyond FeasibilityTol), else NUMERIC.
int unproven_status(const Solution &s);
// The answer s (an optimum without multipliers, SCIP's) after its point's proof p (prove_point):
// OPTIMAL with p's multipliers where p proves it; otherwise, unless keep_unproven (a point at
// TimeLimit, which stays as its engine left it), SUBOPTIMAL without a bound, or stopped_status
// where a stop ended the proof.
void settle_point_proof(const Model &m, PointProof &p, bool keep_unproven, int stopped_status,
                        Solution &s);

// The multipliers an OPTIMAL answer reports are its proof as its reader checks it: each column's
// grad f(x) - A'Pi - sum_q QCPi_q grad g_q(x) - RC within OptimalityTol of that column's own terms,
// or of the gradient's largest entry (KktErrors::balance). The check proves a point by how far
// each column can move the objective, which an interior point's multipliers meet off the
// optimum's by about the square root of its gap (a thin cap's rim, where the row's normal and the
// cap's nearly coincide). Such multipliers take Newton's steps on the sides both the answer
// (active) and the point hold, from them, until they balance (newton_steps, balanced): a side
// whose multiplier a step turns to the wrong sign is given up, one at a time, or where there is
// none, the sides the step breaks are taken in, and the steps start again. Their point stands
// where it meets the model to rounding, the check proves it, and its value is within
// OptimalityTol of the objective's size of x's (x, proven, is within that of the optimum); x and d
// are then theirs. Whether the multipliers balance. The steps take `seconds` at most and end where
// stop answers yes.
bool balanced_optimum(const Model &m, const ActiveSet &active, double feas_tol, double opt_tol,
                      const StopTest &stop, double seconds, std::vector<double> &x, ModelDuals &d);
// A proven optimum x with multipliers d as the answer s: OPTIMAL, with d as Pi, RC and QCPi and
// its value as its bound, after balanced_optimum (on the sides `active` holds, within
// settings.budget and settings.stop), which may move x and d. x is s's point where it meets the
// model within FeasibilityTol. Whether the multipliers balance: where they do not, the point is
// still the optimum the check proved, and it stays OPTIMAL: an optimum at a cone's tip, where the
// rows as written have no multipliers, and one within OptimalityTol of an objective of 1e9 whose
// small part is off (|z| <= 1 beside a column at 1e9, z left near 0) are such.
bool put_proven_optimum(const Model &m, const ActiveSet &active, const ProofSettings &settings,
                        std::vector<double> x, ModelDuals d, Solution &s);

// The conic engine's dual z of problem p (size entries) projected onto the dual cones (the zero
// cone's dual is free).
std::vector<double> dual_cone_projection(const conic::Problem &p, const double *z, size_t size);
// The check on the conic form itself, for an answer whose cone rows hold at their tip (t = 0,
// h = 0: a facility at a customer's place, two facilities at one place), where the row's form has
// no gradient and so no multiplier, and the row's cone's dual stands for it: x meets the model as
// written (primal_violation), and the engine's z (size entries), projected onto the dual cones,
// meets Px + q + A'z = 0 column by column on the column's own terms alone (as kkt_errors measures
// a column), with the gap within OptimalityTol of the objective's own size (objective_scale). The
// gap counts what the columns' residuals move the bound by, the complementarity |s o z|
// (s = b - Ax) of each cone, the zero cone's included (an equality row that x breaks within
// FeasibilityTol prices its breach: 332 on a row of side 2e11, times its multiplier, put a sum of
// distances 7e-6 below its optimum), and what the form's constants leave unknown: a cone row whose
// rest h = |F(z - z*)|^2 + d has a minimum d that is a rounding of its terms is the cone of
// sqrt(d) in the form and may reach its tip in the model as written, where the optimum is lower by
// up to that constant times its dual (min 1.8e7 t at t = sqrt(d / c) = 1e-7, an objective of 1.7
// where the optimum is 0). The form is otherwise the model exactly, so that this proves x optimal.
bool cone_duals_prove(const Model &m, const ConicForm &form, const std::vector<double> &x,
                      const double *z, size_t size, double feas_tol, double opt_tol);

// ---- certificates --------------------------------------------------------------------------

// An engine's word that a convex continuous model is unbounded, infeasible or unbounded, or
// infeasible, checked before it ends the roads. UNBOUNDED stands only with a direction of unbounded
// descent (find_descent_ray); INF_OR_UNBD with one, then UNBOUNDED where the model's linear rows
// have a point that meets the whole model, or INFEASIBLE where they have none
// (linear_feasibility); INFEASIBLE where the linear rows have none or, with quadratic rows, where
// no point of them meets the whole model. Otherwise the answer hands over (review.verdict
// kNextRoad, status NUMERIC, with that LP's point where it meets the model), review.why saying why
// as a predicate ("found ..."). A stop meanwhile leaves it INTERRUPTED, for the caller to refine.
void judge_claim(const Model &m, const ProofSettings &settings, AnswerReview &review,
                 Solution &answer);
// The status of a model with a direction of unbounded descent: UNBOUNDED where a feasible point is
// known (known_point) or the LP of its linear rows finds one that meets the whole model,
// INFEASIBLE where that LP finds the linear rows infeasible, else INF_OR_UNBD; INTERRUPTED where
// the stop test ended the LP.
int status_with_ray(const Model &m, const ProofSettings &settings, bool known_point);
// The status as the log names it: "unbounded", "infeasible", "infeasible or unbounded".
const char *claim_name(int status);

// Whether a conic engine's certificate of infeasibility z of problem p (A'z = 0, b'z < 0, z in the
// dual cones; z already projected onto them, size entries) holds on the conic form, which is the
// model exactly: entries of z below FeasibilityTol of its largest are the rounding of its
// arithmetic, and of the others each column's sum (A'z)_j is within FeasibilityTol of its own
// terms |A_ij z_i|. Not the engine's absolute tolerance, which a column whose coefficients are
// small meets whatever its residual: x + a y >= 1 with y >= 0, x <= 0 and a = 7.9e-9, feasible at
// y = 1/a, leaves y's column its whole term a z.
bool infeasibility_certificate_holds(const conic::Problem &p, const double *z, size_t size,
                                     double feas_tol);

// The rule for rows semidefinite only within rounding (rows), whose cones hold their forms'
// semidefinite part, a set inside the row's as written. Where the columns' bounds keep the part
// dropped within FeasibilityTol of each such row's own size, the cones are the model within the
// tolerance and the answer stands. Otherwise the model as written may reach further: an optimum
// proven on the cones is the engine's point, which meets every row as written, reported
// SUBOPTIMAL without a bound; the cones' proof of infeasibility is no proof of the row's (unless a
// side can never be met: never_met), and the answer is not kept (kept false, why); a direction of
// descent and a limit stand, as they hold on the model as written. Each row's measure goes to the
// log.
void settle_rounded_rows(const Model &m, const std::vector<RoundedRow> &rows, bool never_met,
                         double feas_tol, SolveContext &ctx, Solution &s, bool &kept,
                         std::string &why);

// ---- points --------------------------------------------------------------------------------

// A feasible point of the model, with its objective value and its violation (primal_violation).
struct RoadPoint {
  double obj = 0.0;
  double violation = 0.0;
  std::vector<double> x;
};
// The point x of the committed model as a RoadPoint.
RoadPoint road_point(const Model &m, std::vector<double> x, double feas_tol);
// The best by objective of the points that violate the model by max_violation at most (the first
// of equal ones), or nullptr when there is none.
const RoadPoint *best_point(const Model &m, const std::vector<RoadPoint> &points,
                            double max_violation = kInf);
// Puts the start in s as its one point where it gives every column and meets the model within
// feas_tol (bounds, integrality and rows, quadratic ones as the check measures them); a model with
// rows the check does not read (SOS, general and nonlinear constraints) keeps none. Whether it did.
bool put_start(const Model &m, const std::vector<double> &start, double feas_tol, Solution &s);
// Takes out of s (an answer of SCIP) the points that violate the model's bounds or rows beyond
// feas_tol, relative to their size as kkt_errors measures it; an optimum whose point goes is not
// one, nor an answer left without a point suboptimal. Returns how many went.
int drop_infeasible_points(const Model &m, double feas_tol, Solution &s);
// Puts the best of points (feasible points of the roads before the last, and a kept start) in
// place of the answer's own point when that is worse or missing; the answer's status stays, but
// for a failure (NUMERIC) or an infeasibility that the point disproves, which become SUBOPTIMAL.
// Its own point moves into the pool, and what belonged to it alone goes: multipliers, basis and,
// on a continuous optimum, the bound (the new point's value instead). A proven optimum keeps its
// point, and no point replaces one it violates the model more than: a lower objective bought
// with the tolerance is no better point. An unbounded, an infeasible or unbounded, or a cut-off
// answer stays as it is.
void keep_best_point(const Model &m, double feas_tol, const std::vector<RoadPoint> &points,
                     Solution &answer);
// Whether s's point contradicts its bound: a minimisation's objective value below its bound (a
// maximisation's above) beyond the tolerances. A continuous convex model's bound (reviewed) is its
// optimum's value, measured against the objective's own size (objective_scale), never 1: an
// objective times 1e-8 whose bound is 80 % off is contradicted as at 1. Other engines' bounds (a
// MIP's) keep their own absolute rounding.
bool bound_contradicted(const Model &m, const Acceptance &acceptance, const Solution &s);

}  // namespace vln
