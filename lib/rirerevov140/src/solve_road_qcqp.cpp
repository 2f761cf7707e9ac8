// The convex road of a QCQP: its interior point (qcqp_road.hpp), whose answer the hand-over reads
// as any engine's; SCIP follows where the answer is not kept.
#include <memory>
#include <utility>

#include "qcqp_road.hpp"
#include "solve_roads.hpp"
#include "test_switches.hpp"

namespace vln {
namespace {

class ConvexQcqpRoad final : public Road {
 public:
  explicit ConvexQcqpRoad(SolveRun &run) : run_(run) {}
  RoadKind kind() const override { return RoadKind::kConvexQcqp; }
  RoadOutcome run(HandOver &hand_over) override;

 private:
  SolveRun &run_;
};

// Its proven optimum, a limit or a stop ends the roads; otherwise the next road goes on from its
// feasible point, which stands as suboptimal where none follows (without one, its failure is the
// call's).
RoadOutcome ConvexQcqpRoad::run(HandOver &hand_over) {
  if (test_switches().skip_engines) return hand_over.skip(kind());
  EngineStop stop{&run_, nullptr, 0};
  QcqpRoad road = solve_convex_qcqp(*run_.model, run_.ctx, &EngineStop::asked, &stop);
  if (road.answer.status == VLN_STATUS_INTERRUPTED && stop.status != 0)
    road.answer.status = stop.status;
  QpReview review = hand_over.review();
  review.verdict = road.kept ? QpVerdict::kKeep : QpVerdict::kNextRoad;
  review.why = std::move(road.why);
  review.ray_tested = road.ray_tested;
  const RoadOutcome outcome = HandOver::settle(kind(), review, road.answer);
  RoadFailure failure{VLN_ERROR_NUMERIC, review.why, false};
  return hand_over.take(kind(), std::move(review), std::move(road.answer), outcome,
                        std::move(failure));
}

}  // namespace

std::unique_ptr<Road> make_convex_qcqp_road(SolveRun &run) {
  return std::make_unique<ConvexQcqpRoad>(run);
}

}  // namespace vln
