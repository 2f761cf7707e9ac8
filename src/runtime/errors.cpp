// The runtime's exception boundary: raising, translating C++ exceptions, traceback entries.
#include "voviride/runtime/errors.h"

#include <pybind11/pybind11.h>

#include <cstdarg>
#include <exception>
#include <new>

#include "voviride/runtime/module.h"
#include "voviride/runtime/thread_state.h"

namespace vov::rt {

void raise(PyObject *type, const char *format, ...) {
  va_list vargs;
  va_start(vargs, format);
  PyObject *text = PyUnicode_FromFormatV(format, vargs);
  va_end(vargs);
  if (text != nullptr) {
    PyErr_SetObject(type, text);
    Py_DECREF(text);
  }
  throw py::error_already_set();
}

void throw_pending() {
  if (!PyErr_Occurred()) {
    PyErr_SetString(PyExc_SystemError, "error return without exception set");
  }
  throw py::error_already_set();
}

void raise_instance(py::handle exc) {
  PyErr_SetObject(reinterpret_cast<PyObject *>(Py_TYPE(exc.ptr())), exc.ptr());
  throw_pending();
}

void raise_with(PyObject *type, py::handle arg) {
  raise_instance(steal(PyObject_CallOneArg(type, arg.ptr())));
}

// The state of C++ exceptions is thread-local storage of the C++ runtime library, which the
// interpreter loads with the first module, after its threads started: the dynamic linker makes a
// thread's copy at its first use and ends the process when that allocation fails ("cannot
// allocate memory for thread-local data"). The first exception of a body that exhausts memory
// (a bulk add of millions of handles) would be that first use, at the one moment when nothing is
// left; made at entry, while memory is at hand, the same exception becomes MemoryError.
void prepare_exception_state() noexcept {
  // The library declares the call pure: the volatile store keeps it.
  volatile int depth = std::uncaught_exceptions();
  static_cast<void>(depth);
}

void translate_current_exception() noexcept {
  // Not an error: the interpreter's end of this thread, which cannot pass an entry point.
  hold_if_thread_exit();
  try {
    throw;
  } catch (py::error_already_set &e) {
    e.restore();
  } catch (py::builtin_exception &e) {
    e.set_error();
  } catch (const std::bad_alloc &) {
    PyErr_NoMemory();
  } catch (const std::exception &e) {
    PyErr_SetString(PyExc_SystemError, e.what());
  } catch (...) {
    PyErr_SetString(PyExc_SystemError, "unknown C++ exception");
  }
}

void add_traceback(const char *funcname, const char *filename, int line) noexcept {
  if (!PyErr_Occurred()) return;
  PyObject *exc = PyErr_GetRaisedException();
  PyObject *globals = nullptr;
  if (py::handle m = module()) globals = PyModule_GetDict(m.ptr());  // borrowed, lives with m
  PyObject *scratch = nullptr;
  if (globals == nullptr) globals = scratch = PyDict_New();
  PyCodeObject *code = globals != nullptr
                           ? PyCode_NewEmpty(filename ? filename : module_name(), funcname, line)
                           : nullptr;
  PyFrameObject *frame =
      code != nullptr ? PyFrame_New(PyThreadState_Get(), code, globals, nullptr) : nullptr;
  // Failing to describe the place must not replace the error being reported.
  PyErr_Clear();
  PyErr_SetRaisedException(exc);
  if (frame != nullptr) PyTraceBack_Here(frame);
  Py_XDECREF(frame);
  Py_XDECREF(code);
  Py_XDECREF(scratch);
}

void raise_assertion() {
  PyErr_SetNone(PyExc_AssertionError);
  throw py::error_already_set();
}

}  // namespace vov::rt
