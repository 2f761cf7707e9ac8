// Runs the Python-level classes of _core (tupledict, tuplelist, Column, ParamClass, CallbackClass,
// GenExpr) in the module's namespace, with the C helpers and the C base of tupledict they use.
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

// The base of tupledict: a dict whose item access is the dict's own C function. A class written in
// Python over dict reaches that function through a generic slot that looks __getitem__ up and
// calls it on every x[key] (dict's __getitem__ is a method, not a slot wrapper, so a subclass
// cannot inherit the slot), which doubles the cost of the look-ups element-wise models make by
// the million. The slot given here is inherited by tupledict and by subclasses of it; one that
// defines __getitem__ gets its own as usual. Everything else is dict's.
PyObject *keyed_dict_subscript(PyObject *self, PyObject *key) {
  return PyDict_Type.tp_as_mapping->mp_subscript(self, key);  // __missing__ of a subclass too
}

// dict's deallocation does not release the reference an instance holds on its class; a class
// made from a spec (unlike one made by a class statement over dict) must.
void keyed_dict_dealloc(PyObject *self) {
  PyTypeObject *type = Py_TYPE(self);
  PyDict_Type.tp_dealloc(self);
  Py_DECREF(type);
}

PyType_Slot keyed_dict_slots[] = {
    {Py_mp_subscript, reinterpret_cast<void *>(keyed_dict_subscript)},
    {Py_tp_dealloc, reinterpret_cast<void *>(keyed_dict_dealloc)},
    {Py_tp_doc,
     const_cast<char *>("A dict whose item access is the dict's own (base of tupledict).")},
    {0, nullptr}};

// basicsize 0: dict's own.
PyType_Spec keyed_dict_spec = {"voviride._core._c_dict", 0, 0,
                               Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE | Py_TPFLAGS_IMMUTABLETYPE,
                               keyed_dict_slots};

PyMethodDef kHelpers[] = {
    {"_c_sum_keys", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(c_sum_keys)),
     METH_FASTCALL, "_c_sum_keys(mapping, keys): LinExpr() += mapping[k] for each k in keys."},
    {nullptr, nullptr, 0, nullptr}};

}  // namespace

bool init_pyclasses(PyObject *module) {
  PyObject *globals = PyModule_GetDict(module);  // borrowed; the module keeps it
  if (PyDict_SetItemString(globals, "__builtins__", PyEval_GetBuiltins()) < 0) return false;
  if (PyModule_AddFunctions(module, kHelpers) < 0) return false;
  PyObject *keyed_dict = PyType_FromModuleAndSpec(module, &keyed_dict_spec,
                                                  reinterpret_cast<PyObject *>(&PyDict_Type));
  if (keyed_dict == nullptr) return false;
  int added = PyModule_AddObjectRef(module, "_c_dict", keyed_dict);
  Py_DECREF(keyed_dict);
  if (added < 0) return false;
  PyObject *code = Py_CompileString(kClassesPy, "<voviride._core classes>", Py_file_input);
  if (code == nullptr) return false;
  PyObject *result = PyEval_EvalCode(code, globals, globals);
  Py_DECREF(code);
  if (result == nullptr) return false;
  Py_DECREF(result);
  return true;
}

}  // namespace vovcore
