// The hand-over between a solve's roads: the reading of each engine's end, the points and
// iterations of the roads that hand over, the choice of the next road, and the solve's answer.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <iterator>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "scip_api.hpp"
#include "solve_roads.hpp"

namespace vln {
namespace {

// A stop (Ctrl-C, terminate(), a callback's) or a limit of the user's other than the iteration
// limit, whose status a road's engine may also give of its own accord.
bool ended_by_stop(int status) {
  switch (status) {
    case VLN_STATUS_INTERRUPTED:
    case VLN_STATUS_TIME_LIMIT:
    case VLN_STATUS_NODE_LIMIT:
    case VLN_STATUS_SOLUTION_LIMIT:
    case VLN_STATUS_WORK_LIMIT:
    case VLN_STATUS_MEM_LIMIT:
      return true;
    default:
      return false;
  }
}

// What the log says of a road that takes over from the one before it, by RoadKind; the first
// roads, which follow none, say nothing.
constexpr const char *kNextRoadText[] = {"",
                                         ": solving the model again with the interior point",
                                         ": solving the model again with HiGHS's active set",
                                         "",
                                         "",
                                         ": solving the model again with SCIP",
                                         ""};
static_assert(std::size(kNextRoadText) == static_cast<size_t>(RoadKind::kNone) + 1);

}  // namespace

void HandOver::plan(const Model &m, bool use_scip, bool convex_qcqp, bool user_point) {
  // Unreviewed answers read its tolerances too: every answer's bound (check_bound), and the points
  // of a convex QCQP's roads that hand over where they are not reviewed (several objectives).
  acceptance_ = plan_acceptance(m, run_.mode, use_scip && !convex_qcqp);
  // The reviewed roads keep a feasible start among their points (open).
  user_point_ = user_point && !acceptance_.active;
}

void HandOver::open() {
  road_started_ = run_.ctx.elapsed();
  if (acceptance_.active && !run_.ctx.user_best.empty())
    points_.push_back(road_point(run_.solved(), run_.ctx.user_best, acceptance_.feas_tol));
}

bool HandOver::next_road(RoadKind road) {
  if (int status = run_.stop_status()) {
    end_roads(status);
    return false;
  }
  if (road == RoadKind::kScip && acceptance_.active && !ray_tested_) {
    if (int status = ray_status()) {
      end_roads(status);
      return false;
    }
  }
  if (road == RoadKind::kScip && scip::library(nullptr) == nullptr) {
    // The last answer stands. Reviewed roads say why in the log, as their best point, reported as
    // suboptimal, may take the place of the last engine's failure. An engine's word that the
    // model is unbounded, which the ray test did not bear out, is no answer beside a feasible
    // point of the roads: that point stands instead.
    if (acceptance_.active) log_next_road("; SCIP is not available");
    const bool claim =
        answer_.status == VLN_STATUS_UNBOUNDED || answer_.status == VLN_STATUS_INF_OR_UNBD;
    if (acceptance_.active && claim && !points_.empty()) {
      route_log_text(run_.ctx,
                     "No direction of unbounded descent holds on the model as written: the best "
                     "point of the roads is reported\n");
      answer_.status = VLN_STATUS_NUMERIC;
    }
    return false;
  }
  log_next_road(kNextRoadText[static_cast<size_t>(road)]);
  road_started_ = run_.ctx.elapsed();
  return true;
}

// The ray test before SCIP (see next_road): the status the roads end with, or 0 where the test
// finds no direction. It runs wherever the roads before SCIP ended without a proof (an engine's
// certificate of a direction, an iterate run far out, an answer the check does not prove, a
// failure): one linear program, cheap beside the SCIP run it spares or precedes.
int HandOver::ray_status() {
  const Model &m = run_.solved();
  const ProofSettings settings = proof_settings();
  const DescentRay ray = find_descent_ray(m, settings);
  if (ray.stopped) return stopped_status();
  if (ray.limit) return VLN_STATUS_ITERATION_LIMIT;
  if (!ray.found) return 0;
  int status = status_with_ray(m, settings, !points_.empty());
  if (status == VLN_STATUS_INTERRUPTED) return stopped_status();
  std::string what =
      "; the objective falls without end along a direction its rows allow: the "
      "model is ";
  log_next_road((what + claim_name(status)).c_str());
  return status;
}

// An engine that ends without an answer of its own accord (a failure, its own iteration cap or a
// stall, an answer the check does not prove) hands over, and so does the interior point's
// "infeasible or unbounded", which the active set tells apart; an iteration limit that is not the
// user's is then no status of the solve's.
RoadOutcome HandOver::settle(RoadKind road, const Acceptance &acceptance, AnswerReview &review,
                             Solution &answer) {
  RoadOutcome outcome = RoadOutcome::kHandOver;
  if (review.verdict == QpVerdict::kKeep) {
    switch (answer.status) {
      case VLN_STATUS_ITERATION_LIMIT:
        if (acceptance.iteration_limit < kInf) outcome = RoadOutcome::kAnswer;
        break;
      case VLN_STATUS_INF_OR_UNBD:
        if (road != RoadKind::kInteriorPoint) outcome = RoadOutcome::kAnswer;
        break;
      case VLN_STATUS_NUMERIC:
        break;
      default:
        outcome = ended_by_stop(answer.status) ? RoadOutcome::kStopped : RoadOutcome::kAnswer;
        break;
    }
  }
  if (outcome != RoadOutcome::kHandOver) {
    review.verdict = QpVerdict::kKeep;
    return outcome;
  }
  if (review.verdict == QpVerdict::kKeep) {
    review.why = answer.status == VLN_STATUS_INF_OR_UNBD
                     ? "The interior point found the model infeasible or unbounded"
                 : road == RoadKind::kInteriorPoint ? "The interior point ended without an answer"
                                                    : "HiGHS's active set ended without an answer";
  }
  review.verdict = QpVerdict::kNextRoad;
  if (answer.status == VLN_STATUS_ITERATION_LIMIT) answer.status = VLN_STATUS_NUMERIC;
  return RoadOutcome::kHandOver;
}

RoadOutcome HandOver::take(RoadKind road, AnswerReview review, Solution answer, RoadOutcome outcome,
                           RoadFailure failure) {
  why_ = std::move(review.why);
  ray_tested_ = ray_tested_ || review.ray_tested;
  if (acceptance_.active) check_answer(road, outcome, answer);
  replace_answer(std::move(answer));
  failure_ = std::move(failure);
  if (outcome == RoadOutcome::kHandOver) {
    keep_point(answer_);
    answer_handed_over_ = true;
  }
  return outcome;
}

RoadOutcome HandOver::skip(RoadKind road) {
  AnswerReview review;
  review.verdict = QpVerdict::kNextRoad;
  review.why = "The engines are not run (VLN_TEST_SWITCHES=skip_engines)";
  Solution answer;
  answer.status = VLN_STATUS_NUMERIC;
  return take(road, std::move(review), std::move(answer), RoadOutcome::kHandOver);
}

// The one check of a reviewed road's answer: no point beyond FeasibilityTol, whichever road gave
// it; and of an answer that ends the roads, an optimum only where multipliers prove it (the
// road's own, which its check passed, or those of its point's linear program: SCIP's, whose point
// that proof may first move onto the sides it holds), and SCIP's word that the model is unbounded
// or infeasible only where judge_claim bears it out (the QP engines' threads check theirs, so
// that a race ends only with an answer that stands; the conic interior point's certificates are
// checked by the engine).
void HandOver::check_answer(RoadKind road, RoadOutcome outcome, Solution &answer) {
  const Model &m = run_.solved();
  const bool ends = outcome != RoadOutcome::kHandOver;
  const bool unproven_point = !answer.has_duals && answer.solcount > 0 && !answer.x.empty();
  if (ends && answer.status == VLN_STATUS_OPTIMAL && unproven_point) prove_optimum(answer);
  if (ends && road == RoadKind::kScip && answer.status == VLN_STATUS_TIME_LIMIT && unproven_point)
    prove_optimum(answer, true);
  if (int n = drop_infeasible_points(m, acceptance_.feas_tol, answer)) {
    char line[160];
    std::snprintf(line, sizeof line,
                  "%d point%s violate%s the model's rows or bounds beyond FeasibilityTol and %s "
                  "not reported\n",
                  n, n == 1 ? "" : "s", n == 1 ? "s" : "", n == 1 ? "is" : "are");
    route_log_text(run_.ctx, line);
  }
  if (!ends || road != RoadKind::kScip) return;
  AnswerReview review;
  judge_claim(m, proof_settings(), review, answer);
  if (answer.status == VLN_STATUS_INTERRUPTED) answer.status = stopped_status();
  // No road follows SCIP: its answer, which does not stand, reports no status of its own; a point
  // of the model found meanwhile stands as suboptimal.
  if (review.verdict == QpVerdict::kNextRoad) {
    const bool with_point = answer.solcount > 0 && !answer.x.empty();
    if (with_point) answer.status = VLN_STATUS_SUBOPTIMAL;
    route_log_text(run_.ctx, ("SCIP " + review.why + "; its answer is not reported" +
                              (with_point ? ", a feasible point is\n" : "\n"))
                                 .c_str());
  }
}

// An optimum without multipliers (SCIP's) stands only where the multipliers of its point's linear
// program (prove_optimal, within proof_stage_seconds of SCIP's own time) prove it, which are then
// its duals and its value its bound; otherwise it is SUBOPTIMAL without a bound (or ends with the
// status of the stop that ended that program), its point kept.
//
// at_time_limit: SCIP's point where TimeLimit ended its search. On a convex model the search may
// have found the optimum without closing its bound (branching on a column it cannot bound, about a
// parabola's far optimum): the same proof, without the stop question (the time is up) and within
// kCheck.limit_proof_seconds a stage, so that TimeLimit is still kept within a second, makes it
// the optimum; otherwise the answer stays as SCIP left it.
void HandOver::prove_optimum(Solution &answer, bool at_time_limit) {
  const Model &m = run_.solved();
  ProofSettings settings = proof_settings();
  // Each stage a small share of the engine's own time: the proof is never the bulk of the solve.
  const double started = run_.ctx.elapsed();
  settings.budget = proof_stage_seconds(started - road_started_);
  if (at_time_limit) {
    settings.seconds = kInf;
    settings.stop = StopTest{};
    settings.budget = kCheck.limit_proof_seconds;
  }
  std::vector<double> x = answer.x;
  bool by_lp = false, polished = false;
  PointProof proof = prove_point(m, x, settings, by_lp, polished);
  char line[240];
  if (polished) {
    const double obj = objective_at(m, x);
    put_point(m, std::move(x), obj, answer);
  }
  settle_point_proof(m, proof, at_time_limit, stopped_status(), answer);
  if (proof.proven) {
    if (by_lp)
      std::snprintf(line, sizeof line,
                    "The optimum is proven by the multipliers of its point's linear program "
                    "(optimality gap %.2e)%s (%.2f s)\n",
                    proof.gap,
                    polished ? ", and refined by Newton's steps on the sides they hold" : "",
                    run_.ctx.elapsed() - started);
    else
      std::snprintf(line, sizeof line,
                    "The optimum is proven by Newton's steps from the multipliers of its point's "
                    "linear program onto the sides they hold (%.2f s)\n",
                    run_.ctx.elapsed() - started);
    route_log_text(run_.ctx, line);
    return;
  }
  if (at_time_limit) return;
  std::snprintf(line, sizeof line,
                "The optimum is not proven (optimality gap %.2e, tolerance %.0e, %.2f s): its "
                "point is reported as %s\n",
                proof.gap, acceptance_.opt_tol, run_.ctx.elapsed() - started,
                proof.stopped ? "stopped" : "suboptimal");
  route_log_text(run_.ctx, line);
}

ProofSettings HandOver::proof_settings() {
  return {acceptance_.feas_tol, acceptance_.opt_tol, run_.seconds_left(),
          StopTest{&EngineStop::asked, &stop_}, acceptance_.iteration_limit};
}

// The status of the stop that ended one of the hand-over's proofs.
int HandOver::stopped_status() const {
  return stop_.status != 0 ? stop_.status : VLN_STATUS_INTERRUPTED;
}

void HandOver::keep(const Solution &answer) {
  iters_ += answer.itercount;
  bar_iters_ += answer.bar_itercount;
  keep_point(answer);
}

RoadOutcome HandOver::end_roads(int status) {
  replace_answer(Solution{});
  answer_.status = status;
  answer_.is_mip = run_.is_mip;
  failure_ = RoadFailure{};
  return RoadOutcome::kStopped;
}

// A failed SCIP run after roads that found points leaves those points to report; otherwise its
// error is the call's.
RoadOutcome HandOver::scip_failed(int code, std::string text) {
  replace_answer(Solution{});
  answer_.status = VLN_STATUS_NUMERIC;
  failure_ = RoadFailure{};
  if (acceptance_.active && !points_.empty()) {
    std::string line = "SCIP failed (" + text + "); the best point found before it is reported\n";
    route_log_text(run_.ctx, line.c_str());
  } else {
    failure_ = RoadFailure{code, std::move(text), false};
  }
  return RoadOutcome::kAnswer;
}

const RoadPoint *HandOver::best_point() const {
  return vln::best_point(run_.solved(), points_);
}

// The answer of the road that ended the roads. Where they are reviewed, the best point of all
// roads (or of a kept start) goes in, so that no road ends worse than the one before it. Any
// answer's bound is checked against its point.
void HandOver::close() {
  const Model &m = run_.solved();
  answer_.itercount += iters_;
  answer_.bar_itercount += bar_iters_;
  if (acceptance_.active) keep_best_point(m, acceptance_.feas_tol, points_, answer_);
  keep_start(m);
  check_bound();
}

// A stop or a limit that ends the run without a point (before any engine answered, the set-up
// having taken TimeLimit on a loaded machine, or an engine stopped before its first point)
// reports the start where it gives every column and meets the model, as SCIP's road does.
void HandOver::keep_start(const Model &m) {
  const bool stopped =
      ended_by_stop(answer_.status) || answer_.status == VLN_STATUS_ITERATION_LIMIT;
  if (!stopped || answer_.solcount > 0 || run_.mode != SolveMode::kOptimize) return;
  if (put_start(m, run_.start, acceptance_.feas_tol, answer_))
    route_log_text(run_.ctx, "The start meets the model: it is the run's point\n");
}

// A minimisation's objective value is never below its bound (a maximisation's never above) beyond
// the tolerances (bound_contradicted): a bound that the point beats is not reported, and an
// optimum it was to prove is not one.
void HandOver::check_bound() {
  Solution &s = answer_;
  if (!bound_contradicted(run_.solved(), acceptance_, s)) return;
  char line[200];
  std::snprintf(line, sizeof line,
                "The objective bound %.10g contradicts the point's objective value %.10g: the "
                "bound is not reported%s\n",
                s.objbound, s.objval,
                s.status == VLN_STATUS_OPTIMAL ? ", nor the point as optimal" : "");
  route_log_text(run_.ctx, line);
  if (s.status == VLN_STATUS_OPTIMAL) demote_unverified(s);
  s.has_bound = false;
}

void HandOver::report(Model &m) {
  // A failure with no point to show is the call's: an engine's error at once, the failure of an
  // engine that answered once its answer is in place.
  auto failed = [&](const Solution &s) {
    return failure_.code != 0 && s.status == VLN_STATUS_NUMERIC && s.solcount == 0;
  };
  if (failed(answer_) && !failure_.reports_answer) fail(failure_.code, "%s", failure_.text.c_str());
  auto s = std::make_shared<Solution>(std::move(answer_));
  s->runtime = run_.ctx.elapsed();
  if (user_point_) keep_user_solution(m, run_.ctx, *s);
  fill_pool(run_.pool, *s);
  m.solution = std::move(s);
  // An IIS computation is not stopped by the callback: it has found what it found.
  if (run_.mode == SolveMode::kOptimize && run_.ctx.cb_result != 0)
    fail(VLN_ERROR_CALLBACK, "Optimization stopped by the callback (it returned %d)",
         run_.ctx.cb_result);
  if (failed(*m.solution)) fail(failure_.code, "%s", failure_.text.c_str());
}

// The answer of the road before, when it handed over, is now that of a road before the last:
// its iterations count.
void HandOver::replace_answer(Solution answer) {
  if (answer_handed_over_) {
    iters_ += answer_.itercount;
    bar_iters_ += answer_.bar_itercount;
  }
  answer_ = std::move(answer);
  answer_handed_over_ = false;
}

// An answer's point stands among the roads' points when it is feasible.
void HandOver::keep_point(const Solution &answer) {
  if (answer.solcount == 0 || answer.x.empty()) return;
  RoadPoint p = road_point(run_.solved(), answer.x, acceptance_.feas_tol);
  if (p.violation <= acceptance_.feas_tol) points_.push_back(std::move(p));
}

// Why the last answer was not kept, and what comes next, to the log.
void HandOver::log_next_road(const char *what) {
  std::string line = why_ + what + "\n";
  route_log_text(run_.ctx, line.c_str());
}

}  // namespace vln
