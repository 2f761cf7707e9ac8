// Runs the Python-level classes of _core (tupledict, tuplelist, Column, ParamClass, CallbackClass,
// GenExpr) in the module's namespace, with the C helpers and the C base of tupledict they use.
#include <algorithm>
#include <climits>

#include "core.h"

#include "classes_py.h"

namespace vovcore {
namespace {

// _c_sum_keys(mapping, keys): LinExpr() += mapping[k] for each k of the list keys, in that order,
// through the same item access and in-place addition as the loop written in Python, without an
// interpreter frame per key. tupledict.sum adds its matching values with it.
PyObject *c_sum_keys(PyObject *module, PyObject *const *args, Py_ssize_t nargs) {
  if (nargs != 2 || !PyList_Check(args[1])) {
    PyErr_SetString(PyExc_TypeError, "_c_sum_keys(mapping, keys) takes a mapping and a list");
    return nullptr;
  }
  PyObject *linexpr = nullptr;
  if (PyDict_GetItemStringRef(PyModule_GetDict(module), "LinExpr", &linexpr) <= 0) {
    if (!PyErr_Occurred()) PyErr_SetString(PyExc_NameError, "name 'LinExpr' is not defined");
    return nullptr;
  }
  PyObject *total = PyObject_CallNoArgs(linexpr);
  Py_DECREF(linexpr);
  for (Py_ssize_t i = 0; total != nullptr; ++i) {
    PyObject *key = PyList_GetItemRef(args[1], i);
    if (key == nullptr) {  // past the end: the list is done (another thread may have cut it)
      if (!PyErr_ExceptionMatches(PyExc_IndexError)) Py_CLEAR(total);
      PyErr_Clear();
      break;
    }
    PyObject *value = PyObject_GetItem(args[0], key);
    Py_DECREF(key);
    if (value == nullptr) {
      Py_CLEAR(total);
      break;
    }
    Py_SETREF(total, PyNumber_InPlaceAdd(total, value));
    Py_DECREF(value);
  }
  return total;
}

// ---- The base of tupledict ---------------------------------------------------------------------
//
// A dict whose item access is the dict's own C function. A class written in Python over dict
// reaches that function through a generic slot that looks __getitem__ up and calls it on every
// x[key] (dict's __getitem__ is a method, not a slot wrapper, so a subclass cannot inherit the
// slot). The slot given here is inherited by tupledict and by subclasses of it; one that defines
// __getitem__ gets its own as usual. Everything else is dict's.
//
// The dicts of addVars(n) map the ints 0 .. n-1, in that order, to the variables, and rows look
// them up at random: each look-up then reads the stored key object too (the int asked for is
// another object), a cache miss per term on large models. Once a dict has answered enough int
// subscripts since it last changed, and its keys are such a run of consecutive ints in insertion
// order, its values are kept in an array indexed by key - first, read for an int key without
// hashing. The array borrows the dict's own references: a dict watcher drops it before any change
// to the dict (C-level changes included), so it never outlives what it points to. Only where the
// interpreter lock orders every thread; elsewhere every subscript goes to the dict.
struct KeyedDict {
  PyDictObject dict;
  PyObject **run = nullptr;  // borrowed from the dict: the value of key run_first + i at i
  long long run_first = 0;
  Py_ssize_t run_size = 0;
  Py_ssize_t int_lookups = 0;  // int subscripts since the last change; -1: the keys are no run
};

#ifndef Py_GIL_DISABLED
KeyedDict *as_keyed(PyObject *obj) {
  return reinterpret_cast<KeyedDict *>(obj);
}

// Written once at load: the class, and the dict watcher (-1 when none was free).
PyTypeObject *g_keyed_dict_type = nullptr;
int g_keyed_watcher = -1;

// The run is made after this many int subscripts since the last change (and size/8 for larger
// dicts): its O(size) cost is then at most a few dict look-ups per subscript.
constexpr Py_ssize_t kRunMinLookups = 32;

void drop_run(KeyedDict *d) {
  PyMem_Free(d->run);
  d->run = nullptr;
  d->run_size = 0;
  d->int_lookups = 0;
}

int keyed_dict_changed(PyDict_WatchEvent, PyObject *dict, PyObject *, PyObject *) {
  if (PyObject_TypeCheck(dict, g_keyed_dict_type)) drop_run(as_keyed(dict));
  return 0;
}

// Keeps the values when the keys are consecutive exact ints in insertion order; false otherwise,
// with no error set. The dict is watched from the first attempt on, so that a change (which may
// make a run of it) starts the count again.
bool make_run(PyObject *self) {
  KeyedDict *d = as_keyed(self);
  if (g_keyed_watcher < 0) return false;
  if (PyDict_Watch(g_keyed_watcher, self) < 0) {
    PyErr_Clear();
    return false;
  }
  Py_ssize_t n = PyDict_GET_SIZE(self);
  if (n == 0) return false;
  PyObject **run = PyMem_New(PyObject *, static_cast<size_t>(n));
  if (run == nullptr) return false;
  Py_ssize_t pos = 0, i = 0;
  PyObject *key, *value;  // borrowed; nothing runs that could change the dict
  long long first = 0;
  while (PyDict_Next(self, &pos, &key, &value)) {
    int overflow = 0;
    long long k = PyLong_CheckExact(key) ? PyLong_AsLongLongAndOverflow(key, &overflow) : 0;
    if (!PyLong_CheckExact(key) || overflow != 0 || i == n ||
        (i > 0 && (first > LLONG_MAX - i || k != first + i))) {
      PyMem_Free(run);
      return false;
    }
    if (i == 0) first = k;
    run[i++] = value;
  }
  if (i != n) {
    PyMem_Free(run);
    return false;
  }
  d->run = run;
  d->run_first = first;
  d->run_size = n;
  return true;
}

// The value of an exact int key from the run (borrowed), or null for the dict to answer.
PyObject *run_value(PyObject *self, PyObject *key) {
  KeyedDict *d = as_keyed(self);
  if (d->run == nullptr) {
    if (d->int_lookups < 0) return nullptr;
    if (++d->int_lookups < std::max(kRunMinLookups, PyDict_GET_SIZE(self) / 8)) return nullptr;
    if (!make_run(self)) {
      d->int_lookups = -1;
      return nullptr;
    }
  }
  int overflow = 0;
  long long k = PyLong_AsLongLongAndOverflow(key, &overflow);  // an exact int: cannot fail
  if (overflow != 0 || k < d->run_first) return nullptr;
  unsigned long long at =
      static_cast<unsigned long long>(k) - static_cast<unsigned long long>(d->run_first);
  if (at >= static_cast<unsigned long long>(d->run_size)) return nullptr;
  return d->run[at];
}
#endif

PyObject *keyed_dict_subscript(PyObject *self, PyObject *key) {
#ifndef Py_GIL_DISABLED
  if (PyLong_CheckExact(key)) {
    if (PyObject *value = run_value(self, key)) return Py_NewRef(value);
  }
#endif
  return PyDict_Type.tp_as_mapping->mp_subscript(self, key);  // __missing__ of a subclass too
}

// dict's deallocation does not release the reference an instance holds on its class; a class
// made from a spec (unlike one made by a class statement over dict) must.
void keyed_dict_dealloc(PyObject *self) {
  PyTypeObject *type = Py_TYPE(self);
#ifndef Py_GIL_DISABLED
  drop_run(as_keyed(self));
#endif
  PyDict_Type.tp_dealloc(self);
  Py_DECREF(type);
}

PyType_Slot keyed_dict_slots[] = {
    {Py_mp_subscript, reinterpret_cast<void *>(keyed_dict_subscript)},
    {Py_tp_dealloc, reinterpret_cast<void *>(keyed_dict_dealloc)},
    {Py_tp_doc,
     const_cast<char *>("A dict whose item access is the dict's own (base of tupledict).")},
    {0, nullptr}};

PyType_Spec keyed_dict_spec = {"voviride._core._c_dict", sizeof(KeyedDict), 0,
                               Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE | Py_TPFLAGS_IMMUTABLETYPE,
                               keyed_dict_slots};

bool init_keyed_dict(PyObject *module) {
  PyObject *type = PyType_FromModuleAndSpec(module, &keyed_dict_spec,
                                            reinterpret_cast<PyObject *>(&PyDict_Type));
  if (type == nullptr) return false;
  int added = PyModule_AddObjectRef(module, "_c_dict", type);
  Py_DECREF(type);  // the module keeps it, for the process
  if (added < 0) return false;
#ifndef Py_GIL_DISABLED
  g_keyed_dict_type = reinterpret_cast<PyTypeObject *>(type);
  g_keyed_watcher = PyDict_AddWatcher(keyed_dict_changed);
  if (g_keyed_watcher < 0) PyErr_Clear();  // every watcher taken: the dict answers alone
#endif
  return true;
}

PyMethodDef kHelpers[] = {
    {"_c_sum_keys", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(c_sum_keys)),
     METH_FASTCALL, "_c_sum_keys(mapping, keys): LinExpr() += mapping[k] for each k in keys."},
    {nullptr, nullptr, 0, nullptr}};

}  // namespace

bool init_pyclasses(PyObject *module) {
  PyObject *globals = PyModule_GetDict(module);  // borrowed; the module keeps it
  if (PyDict_SetItemString(globals, "__builtins__", PyEval_GetBuiltins()) < 0) return false;
  if (PyModule_AddFunctions(module, kHelpers) < 0) return false;
  if (!init_keyed_dict(module)) return false;
  PyObject *code = Py_CompileString(kClassesPy, "<voviride._core classes>", Py_file_input);
  if (code == nullptr) return false;
  PyObject *result = PyEval_EvalCode(code, globals, globals);
  Py_DECREF(code);
  if (result == nullptr) return false;
  Py_DECREF(result);
  return true;
}

}  // namespace vovcore
