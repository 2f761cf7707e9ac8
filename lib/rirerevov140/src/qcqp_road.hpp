// The convex road of a continuous QCQP: its conic interior point, checked as every continuous
// answer is (qp_check.hpp), and the answer in the model's terms.
#pragma once

#include <string>

#include "solve.hpp"

namespace vln {

// From this many columns on, a convex model that the conic interior point could not finish ends
// with the engine's best point, which meets the rows, rather than going to SCIP, whose spatial
// search of a large conic model takes from seconds to beyond any limit (3000 columns beside a
// rotated cone whose point lies 1e5 out: 5 s to SCIP's optimum, 3e-9 from the engine's point of
// 0.3 s; at 1e6 out, 12 s or the 20 s limit), while on a small one it proves the optimum at once.
// Without a point SCIP goes on all the same: it may still find one, or prove the model infeasible
// (weakly infeasible rows, on which the engine gives up, its presolve settles in 0.3 s).
// Nor is the best point of its engine's runs proven after they gave up (on 47,350 columns the
// proof's linear programs took 18 s and proved nothing).
constexpr int kLargeModelColumns = 2000;

// What the convex road ends with. kept: the answer stands (an optimum the check proves, a
// certificate, a limit, a stop, or a point that meets the rows but not the optimality check);
// otherwise `why` says what went wrong, for the log, and the answer holds the road's best
// feasible point, if any, for the next engine.
struct QcqpRoad {
  bool kept = false;
  Solution answer;
  std::string why;
  bool ray_tested = false;  // the road ran the ray test and found no direction
  // The engine ended short of its tolerances (it gave up, or met only the reduced ones and the
  // check did not prove its answer): the answer is its best point, if any.
  bool short_of_tolerances = false;
  // Where the engine went out (a certificate that did not hold) or gave up: its last iterate
  // x / tau, which says how far out the rotated cones stand (cone_balances).
  std::vector<double> far;
};

// Runs the conic interior point (conic.hpp) on the conic form of the committed continuous model
// whose objective and quadratic rows the convexity test proved convex (qcqp_conic_form.hpp), with
// tolerances from the model's and its IterationLimit. stop is asked in the translation's
// factorisations and, through the engine, in its set-up, orderings, factorisations and
// iterations (a stopped answer has status INTERRUPTED, for the caller to refine). Under
// convexity a point that meets the optimality conditions is a global optimum: only such a point
// is reported OPTIMAL, with Pi, RC and QCPi. Certificates end the road: INFEASIBLE, and UNBOUNDED
// where the model has a feasible point (else INF_OR_UNBD). Only an engine that gave up far from
// its tolerances hands over. The best point the engine met within FeasibilityTol stays for a
// limit, a stop and the next engine. Without the model's lock.
QcqpRoad solve_convex_qcqp(const Model &m, SolveContext &ctx, bool (*stop)(void *),
                           void *stop_data);

}  // namespace vln
