// Keeps a HiGHS run reached from inside another off that run's thread and task scheduler.
#pragma once

#include <functional>
#include <optional>
#include <type_traits>
#include <utility>

namespace vln {

// HiGHS keeps its task scheduler per thread: a run uses the executor and worker deque that the
// calling thread's thread-local handle points to, made by the first run there, and
// Highs_destroy shuts down the calling thread's scheduler (Highs::resetGlobalScheduler), joining
// its workers and freeing it, whichever instance is destroyed. A model solved from a callback of
// a run, on that run's thread, would share its scheduler (and be refused for another thread
// count) and then, at its end, free that scheduler under the run: the outer run's next task
// spawn or sync reads freed memory. On one of HiGHS's worker threads it would stop the outer
// run's workers. Work reached from inside a run therefore goes to a thread of its own, which
// gets a scheduler of its own.

// Marks the calling thread as inside a HiGHS run while it lives: held wherever HiGHS calls back
// into the library, which is the only way code of ours runs during a HiGHS run.
class InsideHighsRun {
 public:
  InsideHighsRun() noexcept;
  ~InsideHighsRun();
  InsideHighsRun(const InsideHighsRun &) = delete;
  InsideHighsRun &operator=(const InsideHighsRun &) = delete;
};

// Whether a HiGHS run is on the calling thread's stack.
bool inside_highs_run() noexcept;

// Runs work on a new thread and waits for it; an exception of work is rethrown here. Throws
// Error when no thread can be started.
void run_on_own_thread(const std::function<void()> &work);

// Runs work on the calling thread, or on a thread of its own when a HiGHS run is on this
// thread's stack; returns what work returns. Work that may run apart must not take a lock the
// caller holds, and reaches Python (log lines, callbacks) only where the caller has let go of
// the interpreter, as it does around a solve.
template <class F>
std::invoke_result_t<F &> clear_of_highs(F &&work) {
  using R = std::invoke_result_t<F &>;
  if (!inside_highs_run()) return work();
  if constexpr (std::is_void_v<R>) {
    run_on_own_thread(work);
  } else {
    std::optional<R> result;
    run_on_own_thread([&] { result.emplace(work()); });
    return std::move(*result);
  }
}

}  // namespace vln
