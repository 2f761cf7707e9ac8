// Module voviride._core (stand-in): load steps, re-exports and the process-wide state.
#include "core.h"

namespace vovcore {

CoreState g_state;

namespace {

PyObject *intern(const char *text) {
  PyObject *s = PyUnicode_InternFromString(text);
  if (s == nullptr) throw_python();
  return s;  // kept for the life of the process
}

// Copies attribute `name` of module `module_name` into the module under the same name; returns
// a new reference to it.
py::object reexport(PyObject *module, const char *module_name, const char *name) {
  py::object source = steal_or_throw(PyImport_ImportModule(module_name));
  py::object value = steal_or_throw(PyObject_GetAttrString(source.ptr(), name));
  if (PyModule_AddObjectRef(module, name, value.ptr()) < 0) throw_python();
  return value;
}

int exec_core(PyObject *module) {
  if (g_state.module != nullptr) {
    if (g_state.module == module) return 0;
    PyErr_SetString(PyExc_RuntimeError,
                    "Module '_core' has already been imported. Re-initialisation is not "
                    "supported.");
    return -1;
  }
  g_state.module = Py_NewRef(module);  // kept for the process: create_core hands it out again
  int rc = rt::guarded(-1, [&] {
    rt::detail::join_program_end();
    g_state.str_propio = intern("voviride._propio");
    g_state.str_getattr = intern("_getattr");
    g_state.str_setattr = intern("_setattr");
    g_state.str_X = intern("X");
    g_state.str_array_priority = intern("__array_priority__");
    g_state.str_tensorkit = intern("voviride._tensorkit");
    const char *matrix_classes[] = {"MVar", "MLinExpr", "MQuadExpr", "MNLExpr"};
    for (int i = 0; i < 4; ++i) g_state.str_matrix_classes[i] = intern(matrix_classes[i]);
    g_state.str_model_callback = intern("_callback");
    g_state.str_usercallback = intern("_usercallback");
    g_state.str_cbdata = intern("_cbdata");
    g_state.str_where = intern("_where");
    g_state.str_sol = intern("_sol");
    g_state.str_noderel = intern("_noderel");
    g_state.str_setsol = intern("_setsol");
    g_state.str_exception = intern("_exception");
    g_state.sys_module = steal_or_throw(PyImport_ImportModule("sys")).release().ptr();
    g_state.str_stdout = intern("stdout");
    g_state.str_write = intern("write");
    g_state.sense_le = intern("<");
    g_state.sense_ge = intern(">");
    g_state.sense_eq = intern("=");
    g_state.sense_indicator = intern("I");
    // VelnorError belongs to _exception, which therefore loads before _core.
    g_state.velnor_error = reexport(module, "voviride._exception", "VelnorError").release().ptr();
    reexport(module, "voviride._util", "_isscalar");
    if (!init_logdata(module) || !init_env(module) || !init_handles(module) ||
        !init_linexpr(module) || !init_quadexpr(module) || !init_tempconstr(module) ||
        !init_callbacks(module) || !init_nlexpr(module) || !init_pyclasses(module) ||
        !init_interrupts()) {
      throw_python();
    }
    return 0;
  });
  if (rc < 0) Py_CLEAR(g_state.module);  // a later import starts afresh
  return rc;
}

// A second import after the module was dropped from sys.modules gives back the same object: the
// state above is process-wide and cannot serve two module objects.
PyObject *create_core(PyObject *spec, PyModuleDef *) {
  if (g_state.module != nullptr) return Py_NewRef(g_state.module);
  PyObject *name = PyObject_GetAttrString(spec, "name");
  if (name == nullptr) return nullptr;
  PyObject *module = PyModule_NewObject(name);
  Py_DECREF(name);
  return module;
}

PyModuleDef_Slot core_slots[] = {
    {Py_mod_create, reinterpret_cast<void *>(create_core)},
    {Py_mod_exec, reinterpret_cast<void *>(exec_core)},
    {Py_mod_multiple_interpreters, Py_MOD_MULTIPLE_INTERPRETERS_NOT_SUPPORTED},
#if PY_VERSION_HEX >= 0x030D0000
    {Py_mod_gil, Py_MOD_GIL_NOT_USED},
#endif
    {0, nullptr}};

PyModuleDef core_def = {
    PyModuleDef_HEAD_INIT,
    "voviride._core",
    "Environments, element handles and term-based expressions of voviride (stand-in).",
    0,
    nullptr,
    core_slots,
    nullptr,
    nullptr,
    nullptr};

}  // namespace
}  // namespace vovcore

PyMODINIT_FUNC PyInit__core() {
  return PyModuleDef_Init(&vovcore::core_def);
}
