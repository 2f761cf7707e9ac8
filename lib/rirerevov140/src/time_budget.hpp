// The share of TimeLimit that the steps before an engine starts may use.
#pragma once

#include <chrono>

#include "voviride/vln_constants.h"

namespace vln {

struct TimeBudget {
  std::chrono::steady_clock::time_point start;
  double limit;  // seconds from start; VLN_INFINITY or more when there is none
  bool ran_out = false;

  double elapsed() const {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  }
  // Whether the limit has passed (remembered in ran_out, which the caller turns into the
  // TIME_LIMIT status).
  bool spent() {
    if (!ran_out && limit < VLN_INFINITY && elapsed() >= limit) ran_out = true;
    return ran_out;
  }
};

}  // namespace vln
