// Runs the Python-level classes of _core (tupledict, tuplelist, Column, ParamClass, CallbackClass,
// GenExpr) in the module's namespace, after the C base of tupledict and its helpers.
#include "core.h"

#include "classes_py.h"
#include "voviride/runtime/convert.h"

namespace vovcore {

namespace {

// _c_float(value): float(value), a complex number refused (NumPy's as Python's), for the
// coefficients the classes keep.
PyObject *c_float(PyObject *, PyObject *value) {
  return rt::guarded<PyObject *>(nullptr, [&] { return rt::to_float(value).release().ptr(); });
}

PyMethodDef kClassHelpers[] = {
    {"_c_float", c_float, METH_O, "_c_float(value): float(value) of a real number."},
    {nullptr, nullptr, 0, nullptr}};

}  // namespace

bool init_pyclasses(PyObject *module) {
  PyObject *globals = PyModule_GetDict(module);  // borrowed; the module keeps it
  if (PyDict_SetItemString(globals, "__builtins__", PyEval_GetBuiltins()) < 0) return false;
  if (PyModule_AddFunctions(module, kClassHelpers) < 0) return false;
  if (!init_tupledict_base(module)) return false;
  PyObject *code = Py_CompileString(kClassesPy, "<voviride._core classes>", Py_file_input);
  if (code == nullptr) return false;
  PyObject *result = PyEval_EvalCode(code, globals, globals);
  Py_DECREF(code);
  if (result == nullptr) return false;
  Py_DECREF(result);
  return true;
}

}  // namespace vovcore
