// Switches that tests and benchmarks set to reach roads no ordinary model takes: read once, from
// the environment variable VLN_TEST_SWITCHES (names separated by commas), when first asked.
#pragma once

namespace vln {

struct TestSwitches {
  // skip_engines: a continuous convex model's own engines (the QP engines, the conic interior
  // point) hand over at once, so that SCIP answers it, as where they fail.
  bool skip_engines = false;
  // unscaled_pieces: a quadratic row that SCIP takes in pieces has them unscaled, so that each
  // piece uses the whole tolerance (see ScipModel::add_row_pieces).
  bool unscaled_pieces = false;
  // hold_lanes: a continuous QP's engines wait on their threads, before they start, until the
  // solve is stopped, so that what the solve does while they ask nothing can be seen.
  bool hold_lanes = false;
  // refuse_interior_point: the check refuses every converged answer of a QP's interior point, as
  // where its tolerances were loose beside the objective's size.
  bool refuse_interior_point = false;
  // stall_active_set: HiGHS's active set on a QP has a budget of one iteration, as where it
  // cycles and spends its budget.
  bool stall_active_set = false;
  // highs_out_of_memory: the process's first run of the HiGHS road (an LP or a MIP) ends in
  // std::bad_alloc once HiGHS has returned, as where memory runs out while its answer is read;
  // the runs after it are left alone.
  bool highs_out_of_memory = false;
  // hold_answer: a solve whose roads have ended holds its answer back for 0.3 s (or until it is
  // stopped) before it publishes it, the last answer cleared and the model still solving, so that
  // what reads meet in that window can be seen.
  bool hold_answer = false;
};
const TestSwitches &test_switches();

}  // namespace vln
