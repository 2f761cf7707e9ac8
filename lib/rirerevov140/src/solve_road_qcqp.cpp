// The conic road of a convex QCQP, or of a convex QP whose own engines failed: the conic interior
// point (qcqp_road.hpp), whose answer the hand-over reads as any engine's; SCIP follows where the
// answer is not kept.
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
// call's). A QP comes here after its own engines failed: a point the check does not prove goes on
// to SCIP too, which proves a convex QP's optimum, and stands among the roads' points.
RoadOutcome ConvexQcqpRoad::run(HandOver &hand_over) {
  if (test_switches().skip_engines) return hand_over.skip(kind());
  EngineStop stop{&run_, nullptr, 0};
  const Model &m = run_.solved();
  QcqpRoad road = solve_convex_qcqp(m, run_.ctx, &EngineStop::asked, &stop);
  if (road.answer.status == VLN_STATUS_INTERRUPTED && stop.status != 0)
    road.answer.status = stop.status;
  const bool unproven_qp = m.qconstrs.committed == 0 && road.answer.status == VLN_STATUS_SUBOPTIMAL;
  AnswerReview review;
  review.verdict = road.kept && !unproven_qp ? QpVerdict::kKeep : QpVerdict::kNextRoad;
  review.why = std::move(road.why);
  review.ray_tested = road.ray_tested;
  const RoadOutcome outcome = HandOver::settle(kind(), hand_over.acceptance(), review, road.answer);
  // A QP's failure reports its NUMERIC answer, as its own engines' failures do.
  RoadFailure failure{VLN_ERROR_NUMERIC, review.why, m.qconstrs.committed == 0};
  return hand_over.take(kind(), std::move(review), std::move(road.answer), outcome,
                        std::move(failure));
}

}  // namespace

std::unique_ptr<Road> make_convex_qcqp_road(SolveRun &run) {
  return std::make_unique<ConvexQcqpRoad>(run);
}

}  // namespace vln
