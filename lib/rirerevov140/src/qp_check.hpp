// The measures by which every answer to a continuous QP or QCQP is judged (acceptance.hpp): a
// point's violation of the model as written, its multipliers' errors, the objective's own size,
// and the thresholds of the check beside the user's tolerances.
#pragma once

#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "solve.hpp"

namespace vln {

// The thresholds of the one check of an answer, beside FeasibilityTol and OptimalityTol (which
// the user sets): every proof of an optimum, a direction or a bound reads them here.
struct CheckThresholds {
  // Forming Qx rounds each of its terms: an exact optimum whose quadratic terms cancel (x large
  // along a direction Q does not curve) is left with a residual of this much of their sum.
  double term_rounding = 1e3 * std::numeric_limits<double>::epsilon();
  // The share of a row's terms at the point that FeasibilityTol is taken of beside its side and
  // its parts that cannot cancel (1e-9 of the terms at the default tolerance): the rounding of
  // the engines' arithmetic, never room for the terms of a point far out to hide a violation as
  // large as the side.
  double cancelling_share = 1e-3;
  // A violation of the rows and bounds this share of FeasibilityTol is rounding, whatever point
  // has it.
  double negligible_violation = 1e-3;
  // A point moved by Newton's steps meets the sides it holds to rounding: one that breaks the
  // model by more than this share of FeasibilityTol went astray.
  double refined_share = 1e-2;
  // Newton's steps from a proof's multipliers at most.
  int polish_steps = 4;
  // The rounds of Newton's steps towards multipliers that balance each column, each after giving
  // up a side whose multiplier a step turns to the wrong sign, or taking in the sides a step
  // breaks (the 588-bus relaxation's rotated spelling gives up four before it takes a bound in).
  int balance_rounds = 8;
  // A multiplier holds its side where the point lies within this many FeasibilityTols of it.
  double near_side = 10.0;
  // What a direction may leave of a row or bound it is to keep, relative to the row's own terms
  // a_j d_j (a basic solution of the ray's linear program meets its rows to rounding).
  double ray_rounding = 1e-9;
  // A curvature d'Qd along a direction (of a quadratic row, or the objective) is flat where it is
  // within this share of its terms |Q_jk d_j d_k|: the rounding of an exact null-space direction
  // and of the ray's linear program, never a curvature of the form's own (eps x'x of 1e-7).
  double ray_curvature = 1e-8;
  // The curvature a form's rounding leaves along a direction of its null space, relative to its
  // largest coefficient and the direction's largest entry squared: about eps^2 (a hundred times).
  double form_rounding =
      1e2 * std::numeric_limits<double>::epsilon() * std::numeric_limits<double>::epsilon();
  // A direction of descent stands where the points x + s d from a feasible x, s up to this many
  // times 1 + |x|, meet the model as written and their objective falls.
  double ray_reach = 1e3;
  // A bound that the reported point beats by more than this many times the larger tolerance,
  // relative to the objective's size, is contradicted by it.
  double bound_slack = 10.0;
  // Engines round an objective differently: a point better by less than this relative share is
  // no better.
  double objective_rounding = 1e-9;
  // Each stage of a proof (Newton's steps, the linear program of a point's gradient) may take this
  // share of the engine's own time, and at least proof_floor_seconds: a proof is never the bulk
  // of a solve, and a stage that spends its budget ends there and says so.
  double proof_share = 0.25;
  double proof_floor_seconds = 0.2;
  // A rotated cone whose w lies beyond this at the engine's far iterate is balanced in the run
  // that follows (conic_form's balance).
  double cone_balance_from = 1e4;
  // A stage's seconds of the proof of SCIP's point once TimeLimit has ended its search.
  double limit_proof_seconds = 0.1;
  // The smallest matrix entry a proof's linear program keeps (HiGHS's least setting): by default
  // HiGHS drops entries up to 1e-9, and the program is then not of the model as written
  // (x + 1e-9 y >= 1 with x <= 0 becomes infeasible).
  double smallest_lp_entry = 1e-12;
  // The points x + s d that test a direction of descent lie this many times further out each.
  double ray_step_growth = 10.0;
  // The regularisation of a Newton step's system, relative to its largest entry once each of its
  // places is scaled to a largest entry of about 1 (polish_scaling_passes): on the columns'
  // block (a proximal term: along an optimal face the step stays short instead of following the
  // answer's rounding far out) and on the multipliers' (dependent active rows still factorise);
  // refinement against the system without them restores the Newton step wherever it exists.
  double polish_primal_regularisation = 1e-5;
  double polish_dual_regularisation = 1e-9;
  // A pivot of the Newton step at most this share of the system's largest entry, or of the wrong
  // sign, is replaced by the regularisation.
  double polish_pivot_floor = 1e-14;
  int polish_refinements = 3;
  // A Newton step's system of at most this many places is solved once more without
  // regularisation where the regularised steps prove nothing (StepSystem::kExact), and its
  // solution stands where its residual is within this share of the system's terms.
  int polish_exact_places = 200;
  double polish_exact_residual = 1e-12;
  // Passes of the step system's symmetric scaling at most (each place's largest entry to about 1,
  // so that those regularisations are relative to each place's own terms).
  int polish_scaling_passes = 20;
  // The interior point of a QP runs again with its feasibility tolerance, or the tolerance of a
  // certificate of unboundedness, times this where the check refuses its answer; at most
  // ray_reruns times for a certificate.
  double tighter_pass = 1e-2;
  int ray_reruns = 3;
  // The interior points' absolute duality gap, on an objective of about 1, is this share of their
  // relative one: the check judges the gap against the objective's own size, never 1.
  double engine_gap_abs_share = 1e-3;
  // A column's residual within this share of its own terms stands at any OptimalityTol (the least
  // a user may set): how far the column travels is not looked for.
  double least_optimality_tol = 1e-9;
  // A bound or one-sided side of this size or more is infinite, as in files and HiGHS: the one
  // infinity of the check, the conic form, the reach of the columns and the cone rows' tests.
  double conventional_infinity = 1e20;
  // A quadratic row's value at a point is known to this share of its terms' absolute sum: its
  // multiplier times that is a gap no point can tell from 0. At a cone's tip reached to rounding
  // (h(x) of 1e-15 beside terms of 50, t = 4e-8) the row's gradient vanishes and its multiplier is
  // 2e14: that rounding is an objective of 2.2 away.
  double value_rounding = std::numeric_limits<double>::epsilon();
};
inline constexpr CheckThresholds kCheck{};

// How far a point x with row duals y, reduced costs z and quadratic-row duals qy is from the
// optimality conditions of the committed continuous model (a QP or a QCQP), in HiGHS's
// convention: grad f(x) - A'y - sum_q qy_q grad g_q(x) - z = 0 at an optimum of min or max f,
// whatever the sense (f = c'x + x'Qx/2, g_q a quadratic row's left side). primal: the worst
// bound, row or quadratic-row violation, relative to 1 + the bound, or to the row's own size: the
// largest of its side, its linear part's value and its form's value where that has the row's
// sign, which terms that cancel cannot inflate, and kCheck.cancelling_share of its terms' sum
// (a row of side 0, at its zero, is measured as a bound at 0 is: its largest coefficient).
// stationarity: the worst column's residual, relative to that column's own terms (|Qx|, |c|, the
// |a_ij y_i|, the |qy_q d g_q / dx_j| and |z|) alone, less the rounding of the quadratic terms:
// never to another column's, so that rescaling a column or a row leaves its error as it was and
// a gradient that no active row or bound cancels fails however large x is, while multipliers that
// are large and cancel do not. dual: a multiplier of the wrong sign or without its side, relative
// to the largest column's terms; one on a bound or side that is not active, either weighted by its
// distance from it or, summed as the duality gap (multiplier times distance), relative to the
// objective's size (objective_scale). qy null: no multipliers of the quadratic rows (their
// violation still counts). Without with_stationarity (a point judged alone), stationarity is 0.
// breach: how far the point's value may be from the optimum by its multipliers: their products
// with the violations of their sides, relative to the objective's size (a point within
// FeasibilityTol may beat a thin cap's optimum by far more than its row's violation), and with
// their distances from them (the duality gap; a quadratic row's distance known only to the
// rounding of its value, kCheck.value_rounding of its terms), likewise relative to the objective's
// size, as OptimalityTol measures an optimum (terms that cancel are no room for a gap); dual
// includes it.
// balance: the multipliers' own stationarity, as a reader of Pi, QCPi and RC finds it: the worst
// column's residual relative to that column's own terms, or, where smaller, the worst residual
// relative to the gradient's largest entry; never how far a column may travel, which lets an
// engine's multipliers off the optimum's by its tolerance stand beside a point that is one.
struct KktErrors {
  double primal = 0.0;
  double stationarity = 0.0;
  double dual = 0.0;
  double breach = 0.0;
  double balance = 0.0;
};
KktErrors kkt_errors(const Model &m, const double *x, const double *z, const double *y,
                     double feas_tol, const double *qy = nullptr, bool with_stationarity = true);
// The one verdict on a point and its multipliers: optimal where their errors are within the
// tolerances (FeasibilityTol for the point's violation, OptimalityTol for the rest). refined: the
// point came from Newton's steps, which meet the sides they hold to rounding, so that one within
// refined_share of FeasibilityTol only stands (more went astray: along an optimal face, into a
// side taken as inactive).
bool errors_prove_optimal(const KktErrors &e, double feas_tol, double opt_tol,
                          bool refined = false);
// The verdict on a point by what bounds its distance from the optimum: the gap (a linear
// program's g'x less its minimum, or a conic form's complementarity) within OptimalityTol of the
// objective's size (objective_scale), and the breach of the multipliers that prove it
// (KktErrors::breach) within OptimalityTol.
bool gap_proves_optimal(double gap, double breach, double objective_size, double opt_tol);

// A quadratic form sum_k v_k x_a x_b given by its terms (a_k, b_k, v_k): adds w times its gradient
// at x into grad (by column) and, with terms, the absolute value of what each of its terms adds
// there; returns the form's value at x and, with largest, raises *largest to its largest term in
// absolute value.
double add_form_gradient(const std::vector<int> &a, const std::vector<int> &b,
                         const std::vector<double> &v, const double *x, double w, double *grad,
                         double *terms = nullptr, double *largest = nullptr);
// The value of the model's objective at x: its linear, quadratic, piecewise-linear and nonlinear
// parts and its constant, as every road and proof reads a point's value.
double objective_at(const Model &m, const std::vector<double> &x);
// The gradient Qx + c of the committed objective c'x + x'Qx / 2 at x, by column.
std::vector<double> objective_gradient(const Model &m, const double *x);

// The gradient of one quadratic row after another at a point, by column: the row's gradient
// and the absolute values of the terms of its quadratic part's gradient (whose rounding a
// residual is allowed). Dense scratch over the columns, cleared column by column as each row is
// drained, so that a row costs its own terms only.
class RowGradient {
 public:
  explicit RowGradient(size_t ncols) : grad_(ncols, 0.0), terms_(ncols, 0.0) {}
  // Takes in q at x: returns its value (the left side) and sets largest to its largest term.
  double of(const QConstr &q, const double *x, double &largest);
  // Hands each column of the row taken in, with a gradient or terms, to f(j, gradient, terms)
  // once, and clears it for the next row.
  template <class F>
  void drain(F &&f) {
    for (int j : cols_) {
      const size_t c = static_cast<size_t>(j);
      if (grad_[c] == 0.0 && terms_[c] == 0.0) continue;
      f(c, grad_[c], terms_[c]);
      grad_[c] = terms_[c] = 0.0;
    }
  }

 private:
  std::vector<double> grad_, terms_;
  std::vector<int> cols_;  // the columns of the row taken in (repeats are drained once)
};
// A quadratic row's parts at a point: its form's value x'Qx, its linear part's value a'x, the sum
// of the absolute values of all its terms, and its largest coefficient; and its value summed in
// one pass over its terms, as RowGradient::of sums it (not form + linear, rounded otherwise).
struct RowParts {
  double form = 0.0, linear = 0.0, terms = 0.0, coefficient = 0.0, value = 0.0;
};
RowParts row_parts(const QConstr &q, const double *x);
// The sides of a linear row as an interval [lower, upper] (a range row's lower side included).
void row_sides(const Row &r, double &lower, double &upper);
// The sides of a quadratic row as an interval [lower, upper].
void quadratic_row_sides(const QConstr &q, double &lower, double &upper);

// The size of an objective at a point, which OptimalityTol of measures its duality gap, its
// breach and what a column's residual moves it by: its linear part's value c'x and its form's
// x'Qx/2 (of one sign in a convex model), in absolute value and added, which terms that cancel
// cannot inflate, or else what it moves by as the columns at a bound of 0 leave it by 1 (gradient:
// the sum of their |grad f_j|, in their units, as a bound at 0 is measured), where the rest is a
// rounding of that (an optimum of value 0 held by t >= 0 at t = 0 has a size), plus the rounding of
// its terms (terms: their absolute sum).
// Never 1: an objective times 1e-8 is judged as it is at 1. From the parts, or of the committed
// objective at x (without its constant, which no point changes).
double objective_scale(double value, double linear, double form, double terms, double gradient);
double objective_scale(const Model &m, const double *x);

// Whether a column's value x lies at a bound of 0 (within kCheck.negligible_violation).
bool at_zero_bound(const Column &col, double x);

// The stationarity error of the columns of x whose residuals (in absolute value) are residual,
// their own terms own and the objective's size objective_size (objective_scale): the worst
// column's residual relative to its own terms, or, where smaller, what it changes the objective
// by, relative to its size, as the column travels as far as it can at the points of the model:
// within its box, or as far as its bounds and rows let it (ColumnReach, built only for the
// columns whose residual the first measure leaves above the least OptimalityTol); by its own size
// (1 + its value or bound) where nothing bounds it. An engine's noise in a column with no other
// term stands where the column cannot go far; a gradient left where it can does not (x = 88 in a
// column whose optimum lies at 7e5 in its units, where a row bounds it at 6e7: the objective
// still falls there).
double stationarity_error(const Model &m, const double *x, const double *residual,
                          const double *own, double objective_size);

// The relative distance gap / size of a point from a bound or side of that size, 0 within the
// feasibility tolerance (the weight of a multiplier off its bound).
double distance(double gap, double size, double feas_tol);
// How far value lies outside [lower, upper] (0 inside).
double violation(double value, double lower, double upper);

// The primal part of kkt_errors alone: the worst violation of x of the bounds, rows and quadratic
// rows as written, relative as there.
double primal_violation(const Model &m, const double *x, double feas_tol);
// The violation of x of each bound, row and quadratic row, relative as primal_violation measures
// it and signed by the side broken (below the lower side negative, beyond the upper positive, 0
// where it is met): by column, by linear row and by quadratic row.
struct SideViolations {
  std::vector<double> cols, rows, qrows;
};
SideViolations side_violations(const Model &m, const double *x);
// The one test of a point to report or keep: it gives every column a finite value and meets the
// bounds, rows and quadratic rows as written within feas_tol (primal_violation).
bool meets_model(const Model &m, const std::vector<double> &x, double feas_tol);

// Puts x, with objective value obj, in s as its point, with the rows' slacks.
void put_point(const Model &m, std::vector<double> x, double obj, Solution &s);
// The rows' slacks (side less activity) at s's point.
void fill_slack(const Model &m, Solution &s);

// A road's stop test, asked with data whether the solve is to stop (a stop asked of it, its
// TimeLimit, a race lost): the check's own linear programs end at HiGHS's next interrupt point
// once it answers yes. stop null: never.
struct StopTest {
  bool (*stop)(void *) = nullptr;
  void *data = nullptr;
  bool asked() const { return stop != nullptr && stop(data); }
};

// The seconds one stage of a proof may take after an engine that took engine_seconds.
double proof_stage_seconds(double engine_seconds);

// The stop test of one stage of a proof: the road's, and the end of the stage's own budget, which
// ends the stage (spent) without stopping the solve. Asked where the road's test is (HiGHS's
// interrupt points, the LDL's question), so that the budget holds inside the stage.
class StageStop {
 public:
  StageStop(const StopTest &road, double seconds);
  StageStop(const StageStop &) = delete;  // test() hands out this object's address
  StageStop &operator=(const StageStop &) = delete;
  StopTest test() { return {&StageStop::ask, this}; }
  // Whether the budget ended the stage (and not the road's stop).
  bool spent() const { return spent_; }

 private:
  static bool ask(void *self);
  StopTest road_;
  double end_;  // on steady_seconds()'s clock
  bool spent_ = false;
};

}  // namespace vln
