// What becomes of a thread that the interpreter's end catches away from it (see thread_state.h).
#include "voviride/runtime/thread_state.h"

#include <cxxabi.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

namespace vov::rt {
namespace detail {

std::atomic<int> g_threads_away{0};

namespace {
// A forked child has only the thread that forked, which is not away: the others' counts go.
void none_away_in_child() {
  g_threads_away.store(0);
}
[[maybe_unused]] const int g_none_away_in_child =
    pthread_atfork(nullptr, nullptr, none_away_in_child);
}  // namespace

}  // namespace detail

void hold_for_good() noexcept {
  // Signals sent to the process go to the threads that still run.
  sigset_t all;
  sigfillset(&all);
  pthread_sigmask(SIG_BLOCK, &all, nullptr);
  for (;;) pause();
}

// The unwinding of pthread_exit carries no C++ object: the reference that its handler binds is
// null, by the C++ runtime's design, which UBSan's null check would report.
[[gnu::no_sanitize("null")]] void hold_if_thread_exit() noexcept {
  try {
    throw;
  } catch (abi::__forced_unwind &) {
    hold_for_good();
  } catch (...) {
  }
}

}  // namespace vov::rt
