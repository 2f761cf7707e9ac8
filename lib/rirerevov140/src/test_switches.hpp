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
  // hold_answer: a solve whose roads have ended holds its answer back for 0.3 s (or until it is
  // stopped) before it publishes it, the last answer cleared and the model still solving, so that
  // what reads meet in that window can be seen.
  bool hold_answer = false;
};
const TestSwitches &test_switches();

}  // namespace vln
