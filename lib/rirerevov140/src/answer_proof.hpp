// Proofs about an answer to a continuous convex model (QP or QCQP) that need no engine's
// multipliers: multipliers that prove a feasible point optimal, a direction along which the
// objective falls without end, and a point of the linear rows and bounds or the proof that they
// have none.
#pragma once

#include <vector>

#include "qcqp_polish.hpp"
#include "qp_check.hpp"

namespace vln {

struct ConicForm;

// The tolerances of a proof (FeasibilityTol, OptimalityTol), the seconds its linear program may
// take and the road's stop test, which HiGHS asks at its interrupt points and the conic engine at
// each of its steps; iteration_limit bounds the conic engine's iterations (what is left of the
// user's IterationLimit).
// budget: the seconds each stage of the proof (its linear program, Newton's steps) may take of its
// own accord, beside what is left of the solve's (seconds); a stage that spends it proves
// nothing, but the solve is not stopped.
struct ProofSettings {
  double feas_tol = 1e-6, opt_tol = 1e-6;
  double seconds = kInf;
  StopTest stop;
  double iteration_limit = kInf;
  double budget = kInf;
  // By column, the unit in which a direction's entries are compared with one another (the conic
  // engine's column scales, which follow the columns' units); empty: one for every column.
  std::vector<double> column_units;
};

// Multipliers for a point x that has none of its own (SCIP's, or one whose engine's multipliers
// failed the check), found as the duals of the linear program min grad f(x)'u over the rows and
// bounds and, for each quadratic row, its linearization at x: grad g_q(x)'(u - x) <= its slack (>=
// for a >= row; a cone row only where it is active, as the linearization of its form is valid for
// its set only on the boundary). Every such row holds each feasible point of a convex model, so
// that gap = grad f(x)'x - min bounds f(x) - f* from above (f convex), and the duals meet
// grad f(x) - A'y - sum_q qy_q grad g_q(x) - z = 0 with the signs of the check's convention.
// Where that program has no optimum (free directions along which the gradient, a rounding away
// from the rows' normals, falls without end) or leaves a gap, it runs again within a box around
// x (|u_j - x_j| <= max(1, |x_j|)): its duals are multipliers whose stationarity residual is what
// the box holds, and they prove x optimal where they meet the check's tolerances (kkt_errors).
struct PointProof {
  bool proven = false;           // x feasible, |gap| and breach within opt_tol, or errors pass
  bool stopped = false;          // the stop test or the seconds ended the linear program first
  double gap = kInf;             // what is left of the optimality gap (kInf: no optimum of the LP)
  KktErrors errors;              // of x with the multipliers below (x's own violation without them)
  std::vector<double> y, z, qy;  // Pi, RC and QCPi of the proof, when the LP found an optimum
};
// For a point x of the committed continuous model whose objective and quadratic rows were proven
// convex (cone rows as sets): whether those multipliers prove x optimal, and them.
PointProof prove_optimal(const Model &m, const double *x, const ProofSettings &settings);

// The multipliers of the linear program of prove_optimal at x, whether or not x meets the model
// (a point that breaks a row within an engine's absolute tolerance), never a proof: which sides x
// holds, for polish_point to move it onto.
PointProof point_multipliers(const Model &m, const double *x, const ProofSettings &settings);

// The sides that multipliers d hold at x: a nonzero multiplier's sign says which (in a
// minimisation a <= side's is below 0, in a maximisation above), where x lies within
// kCheck.near_side FeasibilityTols of that side (relative to 1 + its size, a quadratic row's to
// its largest term where that is larger); a multiplier elsewhere is a residual.
ActiveSet held_sides(const Model &m, const double *x, const ModelDuals &d, double feas_tol);

// A point moved by a Newton step onto the sides that p's multipliers hold at it (qcqp_polish.hpp),
// from those multipliers: a point within FeasibilityTol (SCIP's, held to it absolutely) may beat
// the optimum by its violation times the multipliers, and a vertex of SCIP's outer approximation
// of a curved row lies off the row's optimum by about the square root of that, too far for the
// linear program's proof; the step meets those sides to rounding. Where the moved point and the
// step's multipliers pass the check with at most a hundredth of FeasibilityTol left, x and p's
// multipliers and errors become theirs and p is proven (true); otherwise nothing changes. The
// stop test ends the step's factorisation (false).
bool polish_point(const Model &m, std::vector<double> &x, PointProof &p,
                  const ProofSettings &settings);

// A point's whole proof: the linear program of its gradient (prove_optimal), or, where x breaks a
// row beyond FeasibilityTol, that program's multipliers alone (point_multipliers); then Newton's
// steps from those multipliers onto the sides they hold (polish_point), which refine a proven
// point and may prove one the program could not. by_program: the program proved x before the
// steps; polished: the steps moved x (to their point).
PointProof prove_point(const Model &m, std::vector<double> &x, const ProofSettings &settings,
                       bool &by_program, bool &polished);

// The ray test: a direction d with Q d = 0 (the objective's Hessian), in the recession cone of the
// rows and bounds (a'd = 0 for an equality row, a'd >= 0 for a finite lower side, a'd <= 0 for a
// finite upper one, likewise the bounds), in the recession cone of each quadratic row's set, and
// c'd < 0 (> 0 when maximising). From any feasible point x, x + s d stays feasible and its
// objective falls without end as s grows: a model with a feasible point and such a ray is
// unbounded, one without a known point infeasible or unbounded.
// First the linear program min c'd over |d| <= 1 with each row scaled to a largest coefficient
// of 1, a quadratic row in the null space of its Q with its linear part signed as a linear row's
// (a convex row's recession cone exactly; of a cone row h(z) <= c t^2 only the part where t does
// not grow). A direction is reported only when it meets each scaled row within rounding and its
// slope c'd is below -opt_tol times the sum of the absolute values of its terms c_j d_j, so that
// a slope of rounding is none while a small one (e (x - y)^2 - e x beside z: -e) counts. Where
// the model has cone rows and that finds none, the conic engine looks for one in their whole
// recession cone (|F dz| <= sqrt(c) dt, recession_problem), on form (made here when null), whose
// tolerances and stop test come from settings.
struct DescentRay {
  bool found = false;
  bool stopped = false;     // the stop test or the seconds ended the search first
  bool limit = false;       // the conic engine reached settings.iteration_limit first
  std::vector<double> d;    // by column, its largest entry 1, when found
  double slope = 0.0;       // c'd, sense-adjusted (below 0 when found)
  double iterations = 0.0;  // of the conic engine
};
DescentRay find_descent_ray(const Model &m, const ProofSettings &settings,
                            const ConicForm *form = nullptr);

// Whether d (by column) is a direction of unbounded descent of the model as written, and not of
// its tolerances: d keeps each linear row's and bound's side relative to the row's own terms
// a_j d_j (within FeasibilityTol of them, so that x + 3e-9 y <= 1 along y is broken however small
// its terms), and the objective's slope c'd is below 0 beyond OptimalityTol of its terms. With a
// feasible point x0, the points x0 + s d for s up to kCheck.ray_reach (1 + |x0|) also meet the
// model as written (quadratic rows included) within FeasibilityTol and their objective falls: the
// point sequence the model bears, where its quadratic rows allow no exact ray.
bool ray_holds(const Model &m, const std::vector<double> &d, const std::vector<double> *x0,
               const ProofSettings &settings);

// Whether the linear rows and bounds of the committed model have a point, by HiGHS's LP over them
// alone: for a QP the model's own feasibility; a point found is kept in x when it meets the whole
// model (quadratic rows included) within FeasibilityTol as the check measures it.
enum class LinearFeasibility { kFeasible, kInfeasible, kUnknown, kStopped };
struct LinearPoint {
  LinearFeasibility verdict = LinearFeasibility::kUnknown;
  std::vector<double> x;  // empty unless it meets the whole model
};
LinearPoint linear_feasibility(const Model &m, const ProofSettings &settings);

}  // namespace vln
