// The solves that daemon threads leave running when the program ends: stopped, and waited for a
// moment, before the process's static objects (the engines' own among them) are destroyed.
#include <chrono>
#include <thread>

#include "solving.h"

namespace vov::model {
namespace {

// Long enough for an engine to notice the stop (HiGHS and SCIP check for it many times a
// second). A thread held for good inside a library call (caught writing a log line, or in a
// callback) never comes back, and the process's exit waits this long for it; an engine that does
// not stop within it is left running, and the process ends around it.
constexpr auto kStopWait = std::chrono::seconds(1);

// Runs once the interpreter is finished: no Python code runs any more, and a thread that comes
// back from the library is held for good where it would take its state back. Only daemon
// threads can still be in a library call then. The stop is this process's own (the library's
// stop of every solve; no other process shares it), and it reaches a background solve that a
// thread waits for in sync() as well.
void stop_left_solves() {
  VLNterminateall(1);
  const auto deadline = std::chrono::steady_clock::now() + kStopWait;
  // The engines that finished solves left running (a race's loser) end at the same stop.
  while ((rt::threads_away() > 0 || VLNengineslive() > 0) &&
         std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

}  // namespace

void stop_left_solves_at_exit() {
  // The interpreter has room for 32 such functions; without one, such solves are left running.
  static_cast<void>(Py_AtExit(stop_left_solves));
}

}  // namespace vov::model
