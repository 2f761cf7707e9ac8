// The SCIP road: the models only SCIP solves, and the last road of the continuous ones, started
// from the best point the roads before it found.
#include <algorithm>
#include <cstdio>
#include <memory>
#include <mutex>

#include "solve_roads.hpp"

namespace vln {
namespace {

class ScipRoad final : public Road {
 public:
  // Under the model's lock: the settings of the run.
  ScipRoad(SolveRun &run, ObjectiveShape objective) : run_(run) {
    {
      std::lock_guard lock(run.model->env->mutex);
      settings_ = scip_settings(*run.model, run.route_log);
    }
    settings_.start = run.start;
    settings_.objective = objective;
  }
  RoadKind kind() const override { return RoadKind::kScip; }
  RoadOutcome run(HandOver &hand_over) override;

 private:
  void start_from_best(HandOver &hand_over);

  SolveRun &run_;
  ScipSettings settings_;
};

RoadOutcome ScipRoad::run(HandOver &hand_over) {
  start_from_best(hand_over);
  if (settings_.time_limit < kInf)
    settings_.time_limit = std::max(0.0, settings_.time_limit - run_.ctx.elapsed());
  Solution answer;
  try {
    {
      // SCIP builds the model by row on its solver thread, which does not take the lock: the row
      // view is made current here, under it.
      std::lock_guard lock(run_.model->mutex);
      run_.model->rows_view();
    }
    solve_with_scip(*run_.model, run_.ctx, settings_, answer);
  } catch (const Error &e) {
    return hand_over.scip_failed(e.code(), e.text());
  } catch (...) {
    return hand_over.scip_failed(VLN_ERROR_OUT_OF_MEMORY, "Out of memory while solving with SCIP");
  }
  return hand_over.take(RoadKind::kScip, AnswerReview{}, std::move(answer), RoadOutcome::kAnswer);
}

// SCIP from the best point the roads before it found, so that it can only improve on it.
void ScipRoad::start_from_best(HandOver &hand_over) {
  const Acceptance &acceptance = hand_over.acceptance();
  // A reviewed optimum has to meet the check's tolerance, which is finer than a MIP's default
  // gap: a start within that gap would otherwise end the run as optimal at once.
  if (acceptance.active) settings_.mip_gap = std::min(settings_.mip_gap, acceptance.opt_tol);
  const RoadPoint *best = hand_over.best_point();
  if (best == nullptr) return;
  settings_.start = best->x;
  // Reviewed roads choose among several points (a kept start among them); the log says which.
  if (!acceptance.active) return;
  char line[96];
  std::snprintf(line, sizeof line,
                "SCIP starts from the best point found so far (objective %.10g)\n", best->obj);
  route_log_text(run_.ctx, line);
}

}  // namespace

std::unique_ptr<Road> make_scip_road(SolveRun &run, ObjectiveShape objective) {
  return std::make_unique<ScipRoad>(run, objective);
}

}  // namespace vln
