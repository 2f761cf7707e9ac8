// The check of HiGHS's answer to a continuous QP before it is reported, and the second road.
#pragma once

#include <string>
#include <vector>

#include "solve.hpp"

namespace vln {

// How far a point x with row duals y and reduced costs z (HiGHS's convention: Qx + c - A'y - z
// = 0 at an optimum of min or max c'x + x'Qx/2) is from the optimality conditions of the
// committed continuous QP. primal: the worst bound or row violation, relative to 1 + the bound
// (and a row's largest term). stationarity: |Qx + c - A'y - z|_inf; dual: the largest multiplier
// of the wrong sign or on a bound or row that is not active (not within the feasibility
// tolerance); both relative to the largest of |Qx|_inf, |c|_inf, |A'y|_inf and |z|_inf, the
// terms that cancel at an optimum.
struct KktErrors {
  double primal = 0.0;
  double stationarity = 0.0;
  double dual = 0.0;
};
KktErrors kkt_errors(const Model &m, const double *x, const double *z, const double *y,
                     double feas_tol);

// What becomes of HiGHS's answer to a continuous QP: reported, solved again by HiGHS without its
// regularisation of the Hessian (a first answer that fails the check), reported as suboptimal (it
// fails the check again and no other engine is there), or replaced by a solve with SCIP.
enum class QpVerdict { kKeep, kHighsAgain, kSuboptimal, kScip };

struct QpReview {
  bool active = false;  // the solve is of a continuous QP with one objective, by HiGHS
  double feas_tol = 1e-6, opt_tol = 1e-6;
  QpVerdict verdict = QpVerdict::kKeep;
  bool again = false;  // HiGHS has solved it a second time, without regularisation
  // A kept point that HiGHS's own multipliers failed to prove optimal comes with the row duals y
  // and reduced costs z of the linearization's proof (proven).
  bool proven = false;
  std::vector<double> y, z;
};
// Under the model's lock: whether this solve's answer is reviewed, and the tolerances.
QpReview plan_qp_review(const Model &m, SolveMode mode, bool use_scip);
// After HiGHS's run: sets review.verdict (a point HiGHS's multipliers do not prove optimal is
// kept when the linear program of its gradient does, within seconds_left), and writes to the log
// why a second road is taken. An optimum that fails the check is first solved again by HiGHS
// without regularisation; a solve error, and an optimum that fails the check after that, go to SCIP
// when it can be loaded.
void review_highs_qp(void *highs, HighsInt run_status, const Model &m, SolveContext &ctx,
                     double seconds_left, QpReview &review);
// A solution whose point failed the check: suboptimal, without a bound or duals.
void demote_unverified(Solution &s);

// A feasible point of the model, with its objective value.
struct RoadPoint {
  double obj = 0.0;
  std::vector<double> x;
};
// The best of points by objective (the first of equal ones), or nullptr when there is none.
const RoadPoint *best_point(const Model &m, const std::vector<RoadPoint> &points);
// Puts the best of points (feasible points of the roads before the last, and a kept start) in
// place of the answer's own point when that is worse or missing; the answer's status stays, but
// for a failure (NUMERIC) or an infeasibility that the point disproves, which become SUBOPTIMAL.
// Its own point moves into the pool, and what belonged to it alone goes: multipliers, basis and,
// on a continuous optimum, the bound (the new point's value instead). An unbounded, an infeasible
// or unbounded, or a cut-off answer stays as it is.
void keep_best_point(const Model &m, const std::vector<RoadPoint> &points, Solution &answer);

}  // namespace vln
