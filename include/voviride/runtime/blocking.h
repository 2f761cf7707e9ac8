// The guard of a blocking library call (a solve, the wait for one, tuning, a relaxation): what
// every such call needs around it, set up in one place and taken down on every path.
#pragma once

#include <Python.h>
#include <pybind11/pybind11.h>

#include <exception>
#include <functional>
#include <utility>
#include <vector>

#include "voviride/runtime/thread_state.h"

namespace vov::rt {
namespace py = pybind11;

// Set-up, in the order a call makes it:
//  - at_exit(step): a step to undo when the call is left (a callback registration's removal, a
//    mark on the calling object);
//  - enter(env, cmodel): env._logcbdata.cmodel becomes cmodel, then env._setup_nosignals() runs;
//    on the main thread a Ctrl-C now stops the library model that cmodel holds as terminate()
//    does, instead of raising KeyboardInterrupt once the call is over;
//  - run(call): the library call, with the thread's interpreter state detached while it runs
//    (the library reaches Python meanwhile only through the trampolines of _core, which attach a
//    state of their own); a thread whose call returns once the interpreter is ending is held
//    for good there (thread_state.h), its set-up never undone, and the process ends around it.
// Leaving undoes the set-up in reverse order: _reset_nosignals() (when the set-up asked for it),
// cmodel back to None, then the at_exit steps, the last added first. leave() on the normal path
// runs them all and then raises the first of their failures; the destructor, on an error path,
// runs what is still due and drops their failures, so that the error on its way out is the one
// the caller sees.
class BlockingCall {
 public:
  BlockingCall() = default;
  ~BlockingCall();
  BlockingCall(const BlockingCall &) = delete;
  BlockingCall &operator=(const BlockingCall &) = delete;

  void at_exit(std::function<void()> step) { steps_.push_back(std::move(step)); }
  void enter(py::handle env, py::handle cmodel);

  template <class F>
  int run(F &&call) {
    Detached detached;
    return call();
  }

  void leave();

 private:
  // Runs the steps still due, the last added first; the first of their failures, or null.
  std::exception_ptr run_steps() noexcept;

  std::vector<std::function<void()>> steps_;
};

}  // namespace vov::rt
