// Classes that modules already name at load but that _core does not serve yet: GenExpr, NLExpr
// and _ExprTree exist for instance tests and refuse to be built.
#include "core.h"

namespace vovcore {
namespace {

PyObject *pending_new(PyTypeObject *type, PyObject *, PyObject *) {
  PyErr_Format(PyExc_NotImplementedError, "%s is not available in voviride._core yet",
               type->tp_name);
  return nullptr;
}

PyType_Slot pending_slots[] = {{Py_tp_new, reinterpret_cast<void *>(pending_new)}, {0, nullptr}};

struct Pending {
  const char *attribute;
  const char *qualified;
};

const Pending kPending[] = {{"GenExpr", "voviride._core.GenExpr"},
                            {"NLExpr", "voviride._core.NLExpr"},
                            {"_ExprTree", "voviride._core._ExprTree"}};

}  // namespace

bool init_pending(PyObject *module) {
  for (const Pending &p : kPending) {
    PyType_Spec spec = {p.qualified, sizeof(PyObject), 0,
                        Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE | Py_TPFLAGS_IMMUTABLETYPE,
                        pending_slots};
    PyObject *type = PyType_FromModuleAndSpec(module, &spec, nullptr);
    if (type == nullptr) return false;
    int rc = PyModule_AddObjectRef(module, p.attribute, type);
    Py_DECREF(type);
    if (rc < 0) return false;
  }
  return true;
}

}  // namespace vovcore
