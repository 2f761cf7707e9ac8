// The library-to-Python callback trampolines and the table that exports them.

#include <cstdio>
#include <cstring>
#include <vector>

#include "core.h"

#include "voviride/runtime/thread_state.h"
#include "voviride/vln_constants.h"

namespace vovcore {
namespace {

// Attaches the calling thread (a library thread, or a Python thread that released the
// interpreter for a long call) and keeps any exception that was already pending there: the
// trampolines must leave the thread's error state exactly as they found it. The code run while
// it lives goes through unless_ended, so the destructor runs on a thread that is still attached.
class Attached {
 public:
  Attached() {
    rt::unless_ended([&] { gil_ = PyGILState_Ensure(); });
#if PY_VERSION_HEX >= 0x030C0000
    saved_ = PyErr_GetRaisedException();
#else
    PyErr_Fetch(&type_, &value_, &tb_);
#endif
  }
  ~Attached() {
    PyErr_Clear();
#if PY_VERSION_HEX >= 0x030C0000
    PyErr_SetRaisedException(saved_);
#else
    PyErr_Restore(type_, value_, tb_);
#endif
    PyGILState_Release(gil_);
  }
  Attached(const Attached &) = delete;
  Attached &operator=(const Attached &) = delete;

 private:
  PyGILState_STATE gil_;
#if PY_VERSION_HEX >= 0x030C0000
  PyObject *saved_ = nullptr;
#else
  PyObject *type_ = nullptr, *value_ = nullptr, *tb_ = nullptr;
#endif
};

// A dying interpreter cannot take new thread states; late log lines and callbacks are dropped.
bool interpreter_usable() {
  return Py_IsInitialized() && !Py_IsFinalizing();
}

// Log lines reach Python on the thread whose call made them (the library hands the lines of an
// engine's own threads to the thread that waits for the engine). A thread that Python did not
// start (a background solve's, one that a nested solve runs on) has no thread state until it
// enters the interpreter, which makes one. Once the program is ending, no thread comes in for a
// line or a callback any more (rt::EnteringFromLibrary), and the end waits for those inside:
// later, a new thread state would be made in an interpreter being taken apart, which the test of
// Py_IsFinalizing alone cannot rule out (a thread may pass it just before the end begins). Their
// later lines go to the process's standard output; a log callback's, nowhere.

void call_log_hook(const char *msg, void *logdata) {
  PyObject *hook = logdata_callback_ref(logdata);
  if (hook == nullptr) return;  // console and log file are the library's own work
  size_t length = std::strlen(msg);
  while (length > 0 && (msg[length - 1] == '\n' || msg[length - 1] == '\r')) --length;
  PyObject *line = PyUnicode_DecodeUTF8(msg, static_cast<Py_ssize_t>(length), "replace");
  PyObject *result = line != nullptr ? PyObject_CallOneArg(hook, line) : nullptr;
  if (result == nullptr) PyErr_WriteUnraisable(hook);  // a log line cannot fail the library call
  Py_XDECREF(result);
  Py_XDECREF(line);
  Py_DECREF(hook);
}

int logcallbackstub(char *msg, void *logdata) {
  if (msg == nullptr || logdata == nullptr) return 0;
  rt::EnteringFromLibrary entering;
  if (!entering.admitted() || !interpreter_usable()) return 0;
  Attached attached;
  rt::unless_ended([&] { call_log_hook(msg, logdata); });
  return 0;
}

// A write() that logs again on the same thread (a stdout object that calls the library) has its
// line written by the library itself: handed to write() again, it could call itself without end.
thread_local bool tl_writing_console = false;

// One line to whatever sys.stdout is when it is written (a notebook's stream, redirect_stdout, a
// test's capture), so that it keeps its order with print(); to the process's standard output
// when the interpreter cannot take it: sys.stdout is gone or None, or its write() fails.
void write_console_line(const char *text) {
  size_t size = std::strlen(text);
  PyObject *out = PyObject_GetAttr(g_state.sys_module, g_state.str_stdout);
  PyObject *result = nullptr;
  if (out != nullptr && out != Py_None) {
    PyObject *line = PyUnicode_DecodeUTF8(text, static_cast<Py_ssize_t>(size), "replace");
    if (line != nullptr) result = PyObject_CallMethodOneArg(out, g_state.str_write, line);
    Py_XDECREF(line);
  }
  Py_XDECREF(out);
  if (result != nullptr) {
    Py_DECREF(result);
    return;
  }
  PyErr_Clear();
  std::fwrite(text, 1, size, stdout);
  std::fflush(stdout);
}

// The library's console output, written by the calling thread before it returns, so that a
// line keeps its place among that thread's own writes; no lock of ours is held meanwhile, so a
// write() that waits for another thread never waits for one that waits for us. 1, and the
// library writes the text to the process's standard output itself, when the interpreter is
// finishing or closed to the calling thread, or the line comes from inside a write().
int consolestub(const char *text, void *) {
  if (text == nullptr || tl_writing_console) return 1;
  rt::EnteringFromLibrary entering;
  if (!entering.admitted() || !interpreter_usable()) return 1;
  Attached attached;
  tl_writing_console = true;
  rt::unless_ended([&] { write_console_line(text); });
  tl_writing_console = false;
  return 0;
}

// Sets VelnorError(code, message) as the pending exception.
void set_velnor_error(int code, const char *message) {
  PyObject *err = PyObject_CallFunction(g_state.velnor_error, "is", code, message);
  if (err == nullptr) return;
  PyErr_SetObject(reinterpret_cast<PyObject *>(Py_TYPE(err)), err);
  Py_DECREF(err);
}

// Hands the proposed values (a sequence of n objects, VLN.UNDEFINED where none) to the library
// as doubles: kept for later (objP null) or tried now. Returns 0, or -1 with an exception set (a
// value that does not convert, or the library's refusal as VelnorError).
int submit_solution(void *cbdata, PyObject *values, Py_ssize_t n, double *objP) {
  py::object seq = py::reinterpret_steal<py::object>(
      PySequence_Fast(values, "the proposed solution must be a sequence"));
  if (!seq) return -1;
  // A list is read from a copy of its items: another thread may change it meanwhile.
  if (PyList_Check(seq.ptr())) seq = py::reinterpret_steal<py::object>(PyList_AsTuple(seq.ptr()));
  if (!seq) return -1;
  Py_ssize_t len = PySequence_Fast_GET_SIZE(seq.ptr());
  if (len != n) {
    PyErr_Format(PyExc_ValueError, "the proposed solution has %zd values, not %zd", len, n);
    return -1;
  }
  std::vector<double> x(static_cast<size_t>(n));
  for (Py_ssize_t j = 0; j < n; ++j) {
    double v = PyFloat_AsDouble(PySequence_Fast_GET_ITEM(seq.ptr(), j));
    if (v == -1.0 && PyErr_Occurred()) return -1;
    x[static_cast<size_t>(j)] = v;
  }
  int code;
  {
    rt::Detached detached;
    code = VLNcbsolution(cbdata, n > 0 ? x.data() : nullptr, objP);
  }
  if (code == 0) return 0;
  // The library records the reason on the model, which the callback data does not name here.
  set_velnor_error(code, "The proposed solution was refused by the solver");
  return -1;
}

Py_ssize_t state_size(PyObject *state) {
  PyObject *n = PyObject_GetAttrString(state, "_n");
  if (n == nullptr) return -1;
  Py_ssize_t value = PyLong_AsSsize_t(n);
  Py_DECREF(n);
  return value;
}

// _cbsolution(state): CallbackClass._solnow's work. The state's _setsol goes to the library at
// once and is cleared; returns the objective of the solution obtained, VLN.INFINITY when none.
PyObject *cbsolution(PyObject *, PyObject *state) {
  PyObject *values = PyObject_GetAttr(state, g_state.str_setsol);
  if (values == nullptr) return nullptr;
  if (PyObject_SetAttr(state, g_state.str_setsol, Py_None) < 0) {
    Py_DECREF(values);
    return nullptr;
  }
  double obj = VLN_INFINITY;
  if (values != Py_None) {
    PyObject *capsule = PyObject_GetAttr(state, g_state.str_cbdata);
    void *cbdata = capsule != nullptr && PyCapsule_CheckExact(capsule)
                       ? PyCapsule_GetPointer(capsule, nullptr)
                       : nullptr;
    Py_XDECREF(capsule);
    Py_ssize_t n = cbdata != nullptr ? state_size(state) : -1;
    int rc = -1;
    if (cbdata == nullptr && !PyErr_Occurred())
      set_velnor_error(VLN_ERROR_CALLBACK, "No callback is running");
    else if (n >= 0)
      rc = submit_solution(cbdata, values, n, &obj);
    if (rc < 0) {
      Py_DECREF(values);
      return nullptr;
    }
  }
  Py_DECREF(values);
  return PyFloat_FromDouble(obj);
}

PyMethodDef kFunctions[] = {
    {"_cbsolution", cbsolution, METH_O,
     "Hands a callback state's proposed solution to the solver at once (CallbackClass._solnow)."},
    {nullptr, nullptr, 0, nullptr}};

int set_attr(PyObject *obj, PyObject *name, PyObject *value) {
  return value != nullptr ? PyObject_SetAttr(obj, name, value) : -1;
}

// Stores the invocation's data on the callback state object, calls the user's function with the
// Model and the where code, and clears the per-invocation data again: the callback data handle
// is valid only during this call. Returns 0, or -1 with an exception set.
int run_callback(PyObject *model, PyObject *state, void *cbdata, int where) {
  CoreState &s = g_state;
  py::object func = py::reinterpret_steal<py::object>(PyObject_GetAttr(state, s.str_usercallback));
  if (!func) return -1;
  py::object capsule = py::reinterpret_steal<py::object>(PyCapsule_New(cbdata, nullptr, nullptr));
  py::object where_obj = py::reinterpret_steal<py::object>(PyLong_FromLong(where));
  if (set_attr(state, s.str_cbdata, capsule.ptr()) < 0 ||
      set_attr(state, s.str_where, where_obj.ptr()) < 0 ||
      PyObject_SetAttr(state, s.str_sol, Py_None) < 0 ||
      PyObject_SetAttr(state, s.str_noderel, Py_None) < 0 ||
      PyObject_SetAttr(state, s.str_setsol, Py_None) < 0) {
    return -1;
  }
  PyObject *args[] = {model, where_obj.ptr()};
  PyObject *result;
  {
    CallbackInterrupts interrupts;
    result = rt::unless_ended([&] { return PyObject_Vectorcall(func.ptr(), args, 2, nullptr); });
    if (result != nullptr && interrupts.end() < 0) Py_CLEAR(result);
  }
  Py_XDECREF(result);
  if (result == nullptr) return -1;
  // Values proposed with cbSetSolution and not used yet go to the solver for later use.
  py::object setsol = py::reinterpret_steal<py::object>(PyObject_GetAttr(state, s.str_setsol));
  if (!setsol) return -1;
  if (!setsol.is_none()) {
    Py_ssize_t n = state_size(state);
    if (n < 0 || submit_solution(cbdata, setsol.ptr(), n, nullptr) < 0) return -1;
    if (PyObject_SetAttr(state, s.str_setsol, Py_None) < 0) return -1;
  }
  return PyObject_SetAttr(state, s.str_cbdata, Py_None);
}

// Keeps the first exception of a solve on the state object, for the Model to raise once the
// library call has returned.
void keep_exception(PyObject *state) {
#if PY_VERSION_HEX >= 0x030C0000
  PyObject *exc = PyErr_GetRaisedException();
#else
  PyObject *type = nullptr, *exc = nullptr, *tb = nullptr;
  PyErr_Fetch(&type, &exc, &tb);
  PyErr_NormalizeException(&type, &exc, &tb);
  if (exc != nullptr && tb != nullptr) PyException_SetTraceback(exc, tb);
  Py_XDECREF(type);
  Py_XDECREF(tb);
#endif
  if (state == nullptr || exc == nullptr) {
    Py_XDECREF(exc);
    return;
  }
  PyObject *previous = PyObject_GetAttr(state, g_state.str_exception);
  if (previous == nullptr || previous == Py_None) {
    PyErr_Clear();
    if (PyObject_SetAttr(state, g_state.str_exception, exc) < 0) PyErr_WriteUnraisable(state);
  }
  Py_XDECREF(previous);
  Py_DECREF(exc);
}

// model is the library's usrdata, borrowed: the running solve call (or, for a background solve, the
// Model's disposal, which stops the solve first) keeps it alive. When the last reference goes
// inside this call, disposal runs on the solving thread and cannot wait for the solve; the
// library then makes no further call once the model is freed.
int call_model_callback(PyObject *model, void *cbdata, int where) {
  Py_INCREF(model);
  PyObject *state = PyObject_GetAttr(model, g_state.str_model_callback);
  int rc = 0;
  if (state == nullptr) {
    keep_exception(nullptr);
    rc = VLN_ERROR_CALLBACK;
  } else if (state != Py_None && run_callback(model, state, cbdata, where) < 0) {
    keep_exception(state);
    if (PyObject_SetAttr(state, g_state.str_cbdata, Py_None) < 0) PyErr_WriteUnraisable(state);
    rc = VLN_ERROR_CALLBACK;  // stops the solve
  }
  Py_XDECREF(state);
  Py_DECREF(model);
  return rc;
}

int callbackstub(void *, void *cbdata, int where, void *usrdata) {
  rt::EnteringFromLibrary entering;
  if (usrdata == nullptr || !entering.admitted() || !interpreter_usable()) return 0;
  Attached attached;
  return rt::unless_ended(
      [&] { return call_model_callback(static_cast<PyObject *>(usrdata), cbdata, where); });
}

// func is the library's usrdata, the user's tuning callable, kept alive by the running tune call. A
// tuning callback has no state object to keep its exception on: it is reported as unraisable and
// stops tuning.
int call_tuner_callback(PyObject *func, int where) {
  Py_INCREF(func);
  PyObject *where_obj = PyLong_FromLong(where);
  PyObject *result = nullptr;
  if (where_obj != nullptr) {
    CallbackInterrupts interrupts;
    result = PyObject_CallOneArg(func, where_obj);
    if (result != nullptr && interrupts.end() < 0) Py_CLEAR(result);
  }
  int rc = 0;
  if (result == nullptr) {
    PyErr_WriteUnraisable(func);
    rc = VLN_ERROR_CALLBACK;
  }
  Py_XDECREF(result);
  Py_XDECREF(where_obj);
  Py_DECREF(func);
  return rc;
}

int tunercallbackstub(void *, void *, int where, void *usrdata) {
  rt::EnteringFromLibrary entering;
  if (usrdata == nullptr || !entering.admitted() || !interpreter_usable()) return 0;
  Attached attached;
  return rt::unless_ended(
      [&] { return call_tuner_callback(static_cast<PyObject *>(usrdata), where); });
}

struct Export {
  const char *name;
  const char *signature;  // also the capsule's name, so it must live for the process
  void *address;
};

const Export kExports[] = {
    {"logcallbackstub", "int (__stdcall )(char *, void *)",
     reinterpret_cast<void *>(logcallbackstub)},
    {"callbackstub", "int (__stdcall )(void *, void *, int, void *)",
     reinterpret_cast<void *>(callbackstub)},
    {"tunercallbackstub", "int (__stdcall )(void *, void *, int, void *)",
     reinterpret_cast<void *>(tunercallbackstub)},
};

}  // namespace

bool init_callbacks(PyObject *module) {
  return rt::guarded(false, [&] {
    VLNsetconsolewriter(consolestub, nullptr);
    py::dict table;
    for (const Export &e : kExports) {
      table[e.name] = steal_or_throw(PyCapsule_New(e.address, e.signature, nullptr));
    }
    if (PyModule_AddObjectRef(module, "__c_exports__", table.ptr()) < 0) throw_python();
    if (PyModule_AddFunctions(module, kFunctions) < 0) throw_python();
    return true;
  });
}

}  // namespace vovcore
