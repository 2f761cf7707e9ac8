// The share of TimeLimit that the steps before an engine starts may use, and the stop asked of the
// solve meanwhile.
#pragma once

#include <chrono>

#include "voviride/vln_constants.h"

namespace vln {

struct TimeBudget {
  std::chrono::steady_clock::time_point start;
  double limit;  // seconds from start; VLN_INFINITY or more when there is none
  // Asked with stop_data whether the solve is to stop (null: never).
  bool (*asked_to_stop)(const void *) = nullptr;
  const void *stop_data = nullptr;
  bool ran_out = false;
  bool stopped = false;

  double elapsed() const {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  }
  // Whether the limit has passed or a stop was asked (remembered in ran_out and stopped, which
  // the caller turns into the TIME_LIMIT or INTERRUPTED status).
  bool spent() {
    if (!ran_out && limit < VLN_INFINITY && elapsed() >= limit) ran_out = true;
    if (!stopped && asked_to_stop != nullptr && asked_to_stop(stop_data)) stopped = true;
    return cut_short();
  }
  bool cut_short() const { return ran_out || stopped; }
};

}  // namespace vln
