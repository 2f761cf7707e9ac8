// The log-callback data of an Env: the object whose address the library hands to the log
// trampoline.
#include <unordered_set>

#include "core.h"

namespace vovcore {
namespace {

struct LogDataObject {
  PyObject ob_base;
  PyObject *cmodel;    // the model capsule of a running solve, or None; owned
  PyObject *callback;  // the user's hook (a callable taking one line), or None; owned
};

LogDataObject *as_logdata(PyObject *self) {
  return reinterpret_cast<LogDataObject *>(self);
}

// The library keeps a bare address, which may outlive the object (a model registered with one Env
// wrapper can log after that wrapper is gone). The trampoline therefore accepts an address only
// while it names a live object, and reads that object's fields only under the same lock that
// dealloc takes to remove it. Mutable process-wide state, so it has its own lock.
struct LiveSet {
  std::unordered_set<const void *> addresses;
#if PY_VERSION_HEX >= 0x030D0000
  PyMutex lock = {};
#endif
};

LiveSet g_live;

class LiveLock {
 public:
  LiveLock() {
#if PY_VERSION_HEX >= 0x030D0000
    PyMutex_Lock(&g_live.lock);  // detaches the thread while it waits
#endif
  }
  ~LiveLock() {
#if PY_VERSION_HEX >= 0x030D0000
    PyMutex_Unlock(&g_live.lock);
#endif
  }
  LiveLock(const LiveLock &) = delete;
  LiveLock &operator=(const LiveLock &) = delete;
};

// Replaces a field under the lock; the old value is released after it (its finaliser may log).
int set_field(PyObject **field, PyObject *value) {
  PyObject *old;
  {
    LiveLock lock;
    old = *field;
    *field = Py_NewRef(value != nullptr ? value : Py_None);
  }
  Py_XDECREF(old);
  return 0;
}

PyObject *get_field(PyObject **field) {
  LiveLock lock;
  return Py_NewRef(*field != nullptr ? *field : Py_None);
}

PyObject *logdata_get_cmodel(PyObject *self, void *) {
  return get_field(&as_logdata(self)->cmodel);
}

int logdata_set_cmodel(PyObject *self, PyObject *value, void *) {
  return set_field(&as_logdata(self)->cmodel, value);
}

PyObject *logdata_get_callback(PyObject *self, void *) {
  return get_field(&as_logdata(self)->callback);
}

int logdata_set_callback(PyObject *self, PyObject *value, void *) {
  if (value != nullptr && value != Py_None && !PyCallable_Check(value)) {
    PyErr_Format(PyExc_TypeError, "log callback must be callable or None, not %.200s",
                 Py_TYPE(value)->tp_name);
    return -1;
  }
  return set_field(&as_logdata(self)->callback, value);
}

// The log settings (OutputFlag, LogToConsole, LogFile) are read by the library for every line, so
// after the parameters change there is nothing cached here to bring up to date.
PyObject *logdata_sync(PyObject *, PyObject *) {
  Py_RETURN_NONE;
}

int logdata_traverse(PyObject *self, visitproc visit, void *arg) {
  Py_VISIT(Py_TYPE(self));
  Py_VISIT(as_logdata(self)->cmodel);
  Py_VISIT(as_logdata(self)->callback);
  return 0;
}

int logdata_clear(PyObject *self) {
  set_field(&as_logdata(self)->cmodel, Py_None);
  set_field(&as_logdata(self)->callback, Py_None);
  return 0;
}

void logdata_dealloc(PyObject *self) {
  PyTypeObject *type = Py_TYPE(self);
  PyObject_GC_UnTrack(self);
  PyObject *cmodel, *callback;
  {
    LiveLock lock;
    g_live.addresses.erase(self);
    cmodel = as_logdata(self)->cmodel;
    callback = as_logdata(self)->callback;
    as_logdata(self)->cmodel = nullptr;
    as_logdata(self)->callback = nullptr;
  }
  Py_XDECREF(cmodel);
  Py_XDECREF(callback);
  type->tp_free(self);
  Py_DECREF(type);
}

PyObject *logdata_repr(PyObject *self) {
  return PyUnicode_FromFormat("<voviride._core.LogCallbackData at %p>", self);
}

PyMethodDef logdata_methods[] = {
    {"sync", logdata_sync, METH_NOARGS, "Bring the log handling up to date with the parameters."},
    {nullptr, nullptr, 0, nullptr}};

PyGetSetDef logdata_getset[] = {
    {"cmodel", logdata_get_cmodel, logdata_set_cmodel,
     "Capsule of the model whose long call is running, or None.", nullptr},
    {"callback", logdata_get_callback, logdata_set_callback,
     "None, or a callable that receives each log line (without its line end).", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr}};

PyType_Slot logdata_slots[] = {
    {Py_tp_dealloc, reinterpret_cast<void *>(logdata_dealloc)},
    {Py_tp_traverse, reinterpret_cast<void *>(logdata_traverse)},
    {Py_tp_clear, reinterpret_cast<void *>(logdata_clear)},
    {Py_tp_repr, reinterpret_cast<void *>(logdata_repr)},
    {Py_tp_methods, logdata_methods},
    {Py_tp_getset, logdata_getset},
    {Py_tp_doc, const_cast<char *>("Log-callback data of an Env; its address is the log "
                                   "trampoline's user data.")},
    {0, nullptr}};

PyType_Spec logdata_spec = {"voviride._core.LogCallbackData", sizeof(LogDataObject), 0,
                            Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_IMMUTABLETYPE |
                                Py_TPFLAGS_DISALLOW_INSTANTIATION,
                            logdata_slots};

}  // namespace

PyObject *new_logdata() {
  PyTypeObject *type = g_state.logdata_type;
  PyObject *self = type->tp_alloc(type, 0);
  if (self == nullptr) return nullptr;
  as_logdata(self)->cmodel = Py_NewRef(Py_None);
  as_logdata(self)->callback = Py_NewRef(Py_None);
  try {
    LiveLock lock;
    g_live.addresses.insert(self);
  } catch (std::bad_alloc &) {
    Py_DECREF(self);
    return PyErr_NoMemory();
  }
  return self;
}

PyObject *logdata_callback_ref(const void *address) {
  LiveLock lock;
  if (g_live.addresses.count(address) == 0) return nullptr;
  PyObject *callback = as_logdata(static_cast<PyObject *>(const_cast<void *>(address)))->callback;
  if (callback == nullptr || callback == Py_None) return nullptr;
  return Py_NewRef(callback);
}

bool init_logdata(PyObject *module) {
  PyObject *type = PyType_FromModuleAndSpec(module, &logdata_spec, nullptr);
  if (type == nullptr) return false;
  g_state.logdata_type = reinterpret_cast<PyTypeObject *>(type);  // kept for the process
  return PyModule_AddObjectRef(module, "LogCallbackData", type) == 0;
}

}  // namespace vovcore
