// Env (a library environment with its capsule, parameters and log data) and velnor, the holder of
// the default environment.
#include "core.h"

#include "voviride/vln.h"

namespace vovcore {
namespace {

// An Env pairs a library environment pointer with the Python capsule that exposes it. env_new
// either loads a fresh environment, which the object then owns, or wraps the one inside a given
// capsule. From then on close(), dispose() and leaving a with block all go through
// env_close_lock_held, which nulls the pointer and sets the capsule to None. Closing and reading
// these two fields take the object's critical section, while the async flag is atomic and the log
// data needs neither. velnor_getdefaultenv builds on this: it hands out one shared Env and treats
// a None capsule as the sign that a new one is needed.
struct EnvObject {
  PyObject ob_base;
  VLNenv *env;          // the library environment; null once closed
  PyObject *cenv;       // its capsule, or None; owned
  PyObject *logcbdata;  // LogCallbackData, owned, never changed after construction
  bool owned;           // freed by this object (created here) or left to its owner (cenv=...)
  bool async_in_progress;
};

EnvObject *as_env(PyObject *self) {
  return reinterpret_cast<EnvObject *>(self);
}

// Frees the library environment at most once; safe against a concurrent close().
void env_close_lock_held(EnvObject *self) {
  VLNenv *env = self->env;
  // Both fields show the closed state before anything is released, so code that runs during the
  // release, or a second close, finds null and None and frees nothing again.
  self->env = nullptr;
  PyObject *old = self->cenv;
  self->cenv = Py_NewRef(Py_None);
  Py_XDECREF(old);
  if (env != nullptr && self->owned) VLNfreeenv(env);
}

PyObject *env_new(PyTypeObject *type, PyObject *args, PyObject *kwargs) {
  // The $ in the format makes cenv keyword-only. Its pointer stays null when it is not passed,
  // which differs from an explicit cenv=None.
  static const char *kwlist[] = {"logfilename", "cenv", nullptr};
  PyObject *logfilename = Py_None;
  PyObject *cenv = nullptr;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "|O$O:Env", const_cast<char **>(kwlist),
                                   &logfilename, &cenv)) {
    return nullptr;
  }
  return rt::guarded<PyObject *>(nullptr, [&]() -> PyObject * {
    if (cenv != nullptr && logfilename != Py_None) {
      PyErr_SetString(PyExc_TypeError, "Env() takes either a log file name or cenv, not both");
      throw_python();
    }
    const char *logname = nullptr;
    if (logfilename != Py_None) {
      if (!PyUnicode_Check(logfilename)) {
        PyErr_Format(PyExc_TypeError, "Env() log file name must be str or None, not %.100s",
                     Py_TYPE(logfilename)->tp_name);
        throw_python();
      }
      // The UTF-8 buffer belongs to the str object, which the call's arguments keep alive until
      // VLNloadenv has used it.
      logname = PyUnicode_AsUTF8(logfilename);
      if (logname == nullptr) throw_python();
    }
    VLNenv *env = nullptr;
    if (cenv != nullptr && cenv != Py_None) {
      // A wrapper of an environment owned elsewhere: only unnamed capsules qualify.
      env = static_cast<VLNenv *>(PyCapsule_GetPointer(cenv, nullptr));
      if (env == nullptr) throw_python();
    }
    // tp_alloc zero-fills the object, so env_dealloc can run after a failure at any later step: it
    // skips a null env and null references.
    py::object self = steal_or_throw(type->tp_alloc(type, 0));
    EnvObject *e = as_env(self.ptr());
    e->cenv = Py_NewRef(Py_None);
    e->logcbdata = new_logdata();
    if (e->logcbdata == nullptr) throw_python();
    // Ownership depends on whether cenv was passed, not on its value. Env(cenv=None) gets owned =
    // false, env = null and a None capsule, so it starts out closed and loads nothing.
    e->owned = cenv == nullptr;
    e->async_in_progress = false;
    if (cenv != nullptr) {
      e->env = env;
      Py_SETREF(e->cenv, Py_NewRef(cenv));
      return self.release().ptr();
    }
    int code = VLNloadenv(&env, logname);
    if (code != 0) {
      // The message is copied into a std::string before the environment is freed, since the
      // library is asked for it through that handle. e->env is still null here, so env_dealloc
      // would not free the failed environment, and this branch has to.
      std::string message = VLNgeterrormsg(env);
      if (env != nullptr) VLNfreeenv(env);
      if (message.empty()) message = "Failed to create the environment";
      rt::raise_call(g_state.velnor_error, code, message.c_str());
    }
    e->env = env;
    // The capsule is unnamed, so it passes the check made on cenv= above. It has no destructor:
    // dropping the last reference to it does not free the environment, which stays the Env's job.
    Py_SETREF(e->cenv, PyCapsule_New(env, nullptr, nullptr));
    if (e->cenv == nullptr) throw_python();  // dealloc frees env
    return self.release().ptr();
  });
}

int env_traverse(PyObject *self, visitproc visit, void *arg) {
  // Instances of a heap type hold a reference to their type, so the collector must be told of it.
  Py_VISIT(Py_TYPE(self));
  Py_VISIT(as_env(self)->cenv);
  Py_VISIT(as_env(self)->logcbdata);
  return 0;
}

// No tp_clear: a cycle through the log hook (hook -> Env -> log data -> hook) is broken by the log
// data's own clear, and _logcbdata stays valid for the Env's whole life.
void env_dealloc(PyObject *self) {
  PyTypeObject *type = Py_TYPE(self);
  // Untracking comes first, so that the collector cannot traverse the object while its fields are
  // being released.
  PyObject_GC_UnTrack(self);
  EnvObject *e = as_env(self);
  if (e->env != nullptr && e->owned) VLNfreeenv(e->env);
  Py_XDECREF(e->cenv);
  Py_XDECREF(e->logcbdata);
  type->tp_free(self);
  // The type goes last because tp_free is reached through it; this gives back the reference that
  // tp_alloc took.
  Py_DECREF(type);
}

}  // namespace

// Returns null for a closed Env, without a Python error. The section covers only the read, so the
// caller must see to it that the Env is not closed while it uses the pointer.
VLNenv *env_handle(PyObject *self) {
  VLNenv *env;
  Py_BEGIN_CRITICAL_SECTION(self);
  env = as_env(self)->env;
  Py_END_CRITICAL_SECTION();
  return env;
}

bool is_env(PyObject *obj) {
  return PyObject_TypeCheck(obj, g_state.env_type);
}

namespace {

PyObject *env_close(PyObject *self, PyObject *) {
  Py_BEGIN_CRITICAL_SECTION(self);
  env_close_lock_held(as_env(self));
  Py_END_CRITICAL_SECTION();
  Py_RETURN_NONE;
}

PyObject *env_enter(PyObject *self, PyObject *) {
  return Py_NewRef(self);
}

// Returns None, which is false, so an exception raised inside the with block still propagates.
PyObject *env_exit(PyObject *self, PyObject *) {
  return env_close(self, nullptr);
}

PyObject *env_get_cenv(PyObject *self, void *) {
  PyObject *result;
  Py_BEGIN_CRITICAL_SECTION(self);
  // The new reference is taken inside the section; otherwise a concurrent close() could release
  // the capsule between the read and the increment.
  result = Py_NewRef(as_env(self)->cenv);
  Py_END_CRITICAL_SECTION();
  return result;
}

PyObject *env_get_async(PyObject *self, void *) {
  // Relaxed order is enough because the flag stands alone: no other data is published through it.
  return PyBool_FromLong(__atomic_load_n(&as_env(self)->async_in_progress, __ATOMIC_RELAXED));
}

int env_set_async(PyObject *self, PyObject *value, void *) {
  if (value == nullptr) {
    PyErr_SetString(PyExc_AttributeError, "cannot delete _async_in_progress");
    return -1;
  }
  // The truth test can run Python code and fail, so it comes before the store; on an error the
  // flag keeps its old value.
  int truth = PyObject_IsTrue(value);
  if (truth < 0) return -1;
  __atomic_store_n(&as_env(self)->async_in_progress, truth != 0, __ATOMIC_RELAXED);
  return 0;
}

PyObject *env_get_logcbdata(PyObject *self, void *) {
  // No section is needed, as this field is set once in env_new and released only in env_dealloc.
  return Py_NewRef(as_env(self)->logcbdata);
}

PyObject *env_get_logcallback(PyObject *self, void *) {
  return PyObject_GetAttrString(as_env(self)->logcbdata, "callback");
}

int env_set_logcallback(PyObject *self, PyObject *value, void *) {
  // The callback is stored on the log data, not on the Env, so a change made through either is
  // seen through both.
  return PyObject_SetAttrString(as_env(self)->logcbdata, "callback", value);
}

PyObject *env_repr(PyObject *self) {
  PyObject *cenv = env_get_cenv(self, nullptr);
  // The None capsule is what marks a closed Env, so it is tested first: a closed Env shows
  // "closed" whether or not it owned its environment.
  const char *state = cenv == Py_None ? "closed" : (as_env(self)->owned ? "owned" : "borrowed");
  Py_DECREF(cenv);
  return PyUnicode_FromFormat("<voviride.Env %s>", state);
}

PyMethodDef env_methods[] = {
    {"close", env_close, METH_NOARGS, "Free the environment (once); _cenv becomes None."},
    {"dispose", env_close, METH_NOARGS, "Same as close()."},
    {"__enter__", env_enter, METH_NOARGS, nullptr},
    {"__exit__", env_exit, METH_VARARGS, "__exit__($self, /, *exc_info)\n--\n\nSame as close()."},
    {"setParam", env_setparam, METH_VARARGS,
     "setParam($self, paramname, newval, /)\n--\n\n"
     "Set a parameter (a text sets it from its text form)."},
    {"getParam", env_getparam, METH_O, "getParam(paramname): the current value."},
    {"resetParams", env_resetparams, METH_NOARGS, "Set every parameter back to its default."},
    {"_getParamInfo", env_getparaminfo, METH_O,
     "_getParamInfo(paramname): (name, type, value, min, max, default)."},
    {"_paramlist", env_paramlist, METH_O,
     "_paramlist(pattern): names matching a name or a pattern with * and ?, case ignored."},
    {"_getChangeList", env_getchangelist, METH_NOARGS,
     "Text listing the parameters that differ from their defaults."},
    {"_setup_nosignals", env_setup_nosignals, METH_NOARGS,
     "On the main thread, Ctrl-C stops the model that _logcbdata.cmodel names until\n"
     "_reset_nosignals(); True when that reset is due."},
    {"_reset_nosignals", env_reset_nosignals, METH_NOARGS, "Undo _setup_nosignals."},
    {nullptr, nullptr, 0, nullptr}};

PyGetSetDef env_getset[] = {
    {"_cenv", env_get_cenv, nullptr, "Environment capsule, None when closed.", nullptr},
    {"_async_in_progress", env_get_async, env_set_async,
     "True while an asynchronous solve runs on this environment.", nullptr},
    {"_logcbdata", env_get_logcbdata, nullptr,
     "Log-callback data; its address is the user data of the log trampoline.", nullptr},
    {"logcallback", env_get_logcallback, env_set_logcallback,
     "None, or a callable that receives each log line of models logging through this Env.",
     nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr}};

PyType_Slot env_slots[] = {
    {Py_tp_new, reinterpret_cast<void *>(env_new)},
    {Py_tp_dealloc, reinterpret_cast<void *>(env_dealloc)},
    {Py_tp_traverse, reinterpret_cast<void *>(env_traverse)},
    {Py_tp_repr, reinterpret_cast<void *>(env_repr)},
    {Py_tp_methods, env_methods},
    {Py_tp_getset, env_getset},
    {Py_tp_doc,
     const_cast<char *>("Env(logfilename=None, *, cenv=None)\n--\n\nA solver environment. "
                        "With cenv, a wrapper of an environment owned elsewhere.")},
    {0, nullptr}};

// Without Py_TPFLAGS_BASETYPE, Env cannot be subclassed, so is_env accepts exact instances only.
PyType_Spec env_spec = {"voviride._core.Env", sizeof(EnvObject), 0,
                        Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_IMMUTABLETYPE,
                        env_slots};

// velnor: the process's default environment, made on first use.
PyObject *velnor_getdefaultenv(PyObject *, PyObject *) {
  PyObject *result = nullptr;
#if PY_VERSION_HEX >= 0x030D0000
  // PyMutex detaches the thread while it waits, so creating the Env under it cannot deadlock.
  PyMutex_Lock(&g_state.default_env_lock);
#endif
  PyObject *current = g_state.default_env;
  bool usable = false;
  if (current != nullptr) {
    PyObject *cenv = env_get_cenv(current, nullptr);
    usable = cenv != Py_None;
    Py_DECREF(cenv);
  }
  if (usable) {
    result = Py_NewRef(current);
  } else {
    // A closed default environment cannot serve another model: replace it.
    result = PyObject_CallNoArgs(reinterpret_cast<PyObject *>(g_state.env_type));
    // If creation fails, the closed Env stays in place and null is returned with the error set, so
    // the next call tries again.
    if (result != nullptr) {
      // The holder takes a reference of its own beside the caller's, and the old Env is released
      // only once the new one is stored.
      g_state.default_env = Py_NewRef(result);
      Py_XDECREF(current);
    }
  }
#if PY_VERSION_HEX >= 0x030D0000
  // Success and failure both reach this unlock; an early return added above would leave the lock
  // held.
  PyMutex_Unlock(&g_state.default_env_lock);
#endif
  return result;
}

// METH_STATIC lets the function be called on the class itself, which is needed because velnor
// cannot be instantiated.
PyMethodDef velnor_methods[] = {{"_getdefaultenv", velnor_getdefaultenv, METH_NOARGS | METH_STATIC,
                                 "Return the default Env, creating it on first use."},
                                {nullptr, nullptr, 0, nullptr}};

PyType_Slot velnor_slots[] = {{Py_tp_methods, velnor_methods}, {0, nullptr}};

PyType_Spec velnor_spec = {
    "voviride._core.velnor", sizeof(PyObject), 0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE | Py_TPFLAGS_DISALLOW_INSTANTIATION,
    velnor_slots};

}  // namespace

// Must succeed before is_env or velnor_getdefaultenv is used, since both read g_state.env_type.
// PyModule_AddObjectRef takes its own reference, so the one from creating each type stays with
// g_state. False means that a Python error is set.
bool init_env(PyObject *module) {
  PyObject *env_type = PyType_FromModuleAndSpec(module, &env_spec, nullptr);
  if (env_type == nullptr) return false;
  g_state.env_type = reinterpret_cast<PyTypeObject *>(env_type);  // kept for the process
  if (PyModule_AddObjectRef(module, "Env", env_type) < 0) return false;
  PyObject *velnor = PyType_FromModuleAndSpec(module, &velnor_spec, nullptr);
  if (velnor == nullptr) return false;
  g_state.velnor_type = reinterpret_cast<PyTypeObject *>(velnor);
  return PyModule_AddObjectRef(module, "velnor", velnor) == 0;
}

}  // namespace vovcore
