// The conic road of a convex QCQP, or of a convex QP whose own engines failed: the conic interior
// point (qcqp_road.hpp), whose answer the hand-over reads as any engine's; SCIP follows where the
// answer is not kept.
#include <cstdio>
#include <memory>
#include <string>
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
// to SCIP too, which proves a convex QP's optimum, and stands among the roads' points. A large
// model whose engine ended short of its tolerances ends here with the engine's best point.
RoadOutcome ConvexQcqpRoad::run(HandOver &hand_over) {
  if (test_switches().skip_engines) return hand_over.skip(kind());
  EngineStop stop{&run_, nullptr, 0};
  const Model &m = run_.solved();
  QcqpRoad road = solve_convex_qcqp(m, run_.ctx, &EngineStop::asked, &stop);
  if (road.answer.status == VLN_STATUS_INTERRUPTED && stop.status != 0)
    road.answer.status = stop.status;
  const bool unproven_qp = m.qconstrs.committed == 0 && road.answer.status == VLN_STATUS_SUBOPTIMAL;
  const bool ends_here = (!road.kept || unproven_qp) && road.short_of_tolerances &&
                         m.cols.committed >= kLargeModelColumns &&
                         road.answer.status == VLN_STATUS_SUBOPTIMAL && road.answer.solcount > 0;
  if (ends_here) {
    // Why it gave up is not yet in the log; an answer the check did not prove is.
    char line[200];
    std::snprintf(
        line, sizeof line,
        "on a convex model of %d columns, too large for SCIP's search to end in time, the "
        "engine's best point, which meets the rows within FeasibilityTol, is reported as "
        "suboptimal\n",
        m.cols.committed);
    route_log_text(run_.ctx, ((road.kept ? "" : road.why + "; ") + line).c_str());
  }
  AnswerReview review;
  review.verdict =
      (road.kept && !unproven_qp) || ends_here ? QpVerdict::kKeep : QpVerdict::kNextRoad;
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
