// The guard of a blocking library call (see blocking.h).
#include "voviride/runtime/blocking.h"

#include <exception>

#include "voviride/runtime/errors.h"
#include "voviride/runtime/module.h"
#include "voviride/runtime/names.h"
#include "voviride/runtime/pyops.h"

namespace vov::rt {

void BlockingCall::enter(py::handle env, py::handle cmodel) {
  py::object logdata = getattr(env, kLogCbData);
  setattr(logdata, kCModel, cmodel);
  at_exit([logdata] { setattr(logdata, kCModel, py::none()); });
  if (truth(call_method(env, kSetupNoSignals))) {
    at_exit([env = py::reinterpret_borrow<py::object>(env)] { call_method(env, kResetNoSignals); });
  }
}

std::exception_ptr BlockingCall::run_steps() noexcept {
  std::exception_ptr first;
  while (!steps_.empty()) {
    std::function<void()> step = std::move(steps_.back());
    steps_.pop_back();
    try {
      step();
    } catch (...) {
      hold_if_thread_exit();  // the interpreter's end caught the step in Python code
      if (!first) first = std::current_exception();
      PyErr_Clear();
    }
  }
  return first;
}

void BlockingCall::leave() {
  if (std::exception_ptr first = run_steps()) std::rethrow_exception(first);
}

BlockingCall::~BlockingCall() {
  if (steps_.empty()) return;
  hold_unless_attached();
  // The error on its way out may still be set in the interpreter (an exception thrown before
  // pybind11 fetched it): it is put aside while the steps run and put back afterwards.
  PyObject *pending = PyErr_GetRaisedException();
  run_steps();
  PyErr_SetRaisedException(pending);
}

}  // namespace vov::rt
