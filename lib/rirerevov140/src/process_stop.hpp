// The stop of every solve in the process at once, beside the stop of one model.
#pragma once

#include <cstdint>

namespace vln {

// A solve takes a mark when it begins; a stop of the whole process made after that, or in force
// at that moment, ends it. The stops only add up, so a solve that missed the moment one was in
// force (it was waiting, or between two polls) still finds it at its next poll.
uint64_t process_stop_mark_now() noexcept;
bool process_stopped_since(uint64_t mark) noexcept;

// Engines of finished solves still running anywhere in the process (VLNengineslive): a lane
// left running adds one, and takes it away as its last step.
void count_lane_left(int delta) noexcept;

// The mark of a model that has not run yet: no stop of the process ends it.
inline constexpr uint64_t kNoProcessStop = UINT64_MAX;

}  // namespace vln
