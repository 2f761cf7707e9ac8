// The switches of VLN_TEST_SWITCHES (test_switches.hpp).
#include "test_switches.hpp"

#include <cstdlib>
#include <string_view>

namespace vln {
namespace {

// Splits the variable's text at commas and turns on the field whose name equals a piece exactly.
// An unset variable leaves every switch off, and an unknown, empty or space-padded name is passed
// over.
TestSwitches read_switches() {
  TestSwitches s;
  const char *text = std::getenv("VLN_TEST_SWITCHES");
  std::string_view rest = text != nullptr ? text : "";
  while (!rest.empty()) {
    const size_t comma = rest.find(',');
    const std::string_view name = rest.substr(0, comma);
    if (name == "skip_engines") s.skip_engines = true;
    if (name == "unscaled_pieces") s.unscaled_pieces = true;
    if (name == "hold_lanes") s.hold_lanes = true;
    if (name == "refuse_interior_point") s.refuse_interior_point = true;
    if (name == "stall_active_set") s.stall_active_set = true;
    if (name == "highs_out_of_memory") s.highs_out_of_memory = true;
    if (name == "hold_answer") s.hold_answer = true;
    // Without a comma, substr(0, npos) already took the whole rest, so the loop ends here.
    rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
  }
  return s;
}

}  // namespace

const TestSwitches &test_switches() {
  static const TestSwitches switches = read_switches();
  return switches;
}

}  // namespace vln
