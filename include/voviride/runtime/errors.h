// The exception boundary of the runtime: raising from C++, translating at entry points, tracebacks.
#pragma once

#include <Python.h>
#include <pybind11/pytypes.h>

#include "voviride/runtime/thread_state.h"

namespace vov::rt {
namespace py = pybind11;

// Sets a Python exception of `type` with a printf-style text (PyUnicode_FromFormat's format
// codes) and throws it as py::error_already_set, so that it unwinds to the entry point.
[[noreturn]] void raise(PyObject *type, const char *format, ...);

// Throws the Python exception that is already set (after a failing C API call).
[[noreturn]] void throw_pending();

// `raise exc` for an exception instance made by the caller (its own class is the type).
[[noreturn]] void raise_instance(py::handle exc);

// Raises `type(arg)` with `arg` as the single argument, whatever object it is (a tuple is not
// spread into several arguments, as PyErr_SetObject would do).
[[noreturn]] void raise_with(PyObject *type, py::handle arg);

// Throws the pending Python error if there is one; returns otherwise.
inline void throw_if_pending() {
  if (PyErr_Occurred()) throw_pending();
}

// Checks a C API result: a null pointer means the Python error is set and is thrown.
inline PyObject *check(PyObject *result) {
  if (result == nullptr) throw_pending();
  return result;
}
inline int check(int rc) {
  if (rc < 0) throw_pending();
  return rc;
}

// Wraps a new reference returned by a C API call, throwing when it is null.
inline py::object steal(PyObject *result) {
  return py::reinterpret_steal<py::object>(check(result));
}

// Makes the calling thread's C++ exception state, as every entry point does before its body runs
// (errors.cpp says why). Costs a read of that state once it exists.
void prepare_exception_state() noexcept;

// Sets the Python error for the C++ exception being handled. Called from a catch (...) block at
// an entry point: py::error_already_set is restored, pybind11's builtin exceptions (value_error,
// type_error, ...) set their type, std::bad_alloc becomes MemoryError, anything else SystemError;
// a thread that the interpreter's end is unwinding is held for good (thread_state.h).
void translate_current_exception() noexcept;

// Adds a traceback entry named `funcname` (for example "voviride._util._ptr") to the Python
// error that is set. Public C API only: an empty code object and a frame over the module's
// namespace, as compiled extension code does.
void add_traceback(const char *funcname, const char *filename = nullptr, int line = 0) noexcept;

// Runs `body` as one entry point: a C++ exception becomes the Python error with the traceback
// entry `funcname`, and `on_error` is returned. For C-level functions that are not function
// objects (exported table entries, slots).
template <class R, class F>
R guarded(const char *funcname, R on_error, F &&body) noexcept {
  Entered entered;
  prepare_exception_state();
  try {
    return body();
  } catch (...) {
    translate_current_exception();
    add_traceback(funcname);
    return on_error;
  }
}

// The same without a traceback entry: slots of C types, whose errors the interpreter places.
template <class R, class F>
R guarded(R on_error, F &&body) noexcept {
  Entered entered;
  prepare_exception_state();
  try {
    return body();
  } catch (...) {
    translate_current_exception();
    return on_error;
  }
}

// The `__debug__` switch as it was when the module loaded (False under python -O).
bool debug_enabled() noexcept;

// Raises the bare AssertionError of an internal invariant.
[[noreturn]] void raise_assertion();

}  // namespace vov::rt

// An internal invariant, checked unless Python runs optimised; fails with a bare AssertionError.
#define VOV_ASSERT(cond)                                                     \
  do {                                                                       \
    if (::vov::rt::debug_enabled() && !(cond)) ::vov::rt::raise_assertion(); \
  } while (0)
