// The stop of every solve in the process at once (VLNterminateall).
#include "process_stop.hpp"

#include <pthread.h>

#include <atomic>

#include "voviride/vln.h"

namespace vln {
namespace {

// One word, so that a solve reads both halves at once: bit 0 is set while a stop is in force,
// the bits above count the stops made so far. Constant-initialised and lock-free, so that the
// stop may be made from any thread at any time, a signal handler's included.
std::atomic<uint64_t> g_stops{0};
static_assert(std::atomic<uint64_t>::is_always_lock_free);

constexpr uint64_t kInForce = 1;

std::atomic<int> g_lanes_left{0};

// A child forked while a stop is in force does not share the Ctrl-C that put it there, and may
// lack the thread that would lift it: the solves the stop reached stay stopped in the child, and
// those the child starts run.
void lift_in_child() {
  g_stops.fetch_and(~kInForce);
}
[[maybe_unused]] const int g_lift_in_child = pthread_atfork(nullptr, nullptr, lift_in_child);

}  // namespace

uint64_t process_stop_mark_now() noexcept {
  uint64_t word = g_stops.load();
  // A solve begun while a stop is in force counts as begun just before that stop.
  return (word >> 1) - (word & kInForce);
}

bool process_stopped_since(uint64_t mark) noexcept {
  return (g_stops.load(std::memory_order_relaxed) >> 1) > mark;
}

void count_lane_left(int delta) noexcept {
  g_lanes_left.fetch_add(delta);
}

}  // namespace vln

using namespace vln;

extern "C" {

VLN_API void VLNterminateall(int on) {
  if (on == 0) {
    g_stops.fetch_and(~kInForce);
    return;
  }
  // Counts one more stop and puts it in force, whether one was in force already or not.
  uint64_t word = g_stops.load();
  while (!g_stops.compare_exchange_weak(word, (((word >> 1) + 1) << 1) | kInForce)) {
  }
}

VLN_API int VLNengineslive(void) {
  return g_lanes_left.load();
}

}  // extern "C"
