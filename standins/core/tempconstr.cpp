// TempConstr: the (lhs, sense, rhs) triple that comparisons of expressions produce.
#include "core.h"

namespace vovcore {
namespace {

// The layout is shared with the modules, which read the fields of an exact instance directly.
using TempConstrObject = VovTempConstrObject;

TempConstrObject *as_tc(PyObject *obj) {
  return reinterpret_cast<TempConstrObject *>(obj);
}

PyObject *alloc_tempconstr(PyTypeObject *type, PyObject *lhs, PyObject *sense, PyObject *rhs,
                           bool same) {
  PyObject *self = type->tp_alloc(type, 0);
  if (self == nullptr) return nullptr;
  as_tc(self)->lhs = Py_NewRef(lhs);
  as_tc(self)->sense = Py_NewRef(sense);
  as_tc(self)->rhs = Py_NewRef(rhs);
  as_tc(self)->same = same;
  as_tc(self)->matrix_pending = false;
  return self;
}

// 1 when `obj` is an instance of one of the matrix classes of voviride._tensorkit (the module is
// then loaded), 0 when not, -1 with an error set.
int is_matrix_operand(PyObject *obj) {
  PyObject *module_name = PyUnicode_FromString("voviride._tensorkit");
  if (module_name == nullptr) return -1;
  PyObject *module = PyImport_GetModule(module_name);
  Py_DECREF(module_name);
  if (module == nullptr) return PyErr_Occurred() ? -1 : 0;
  int found = 0;
  for (const char *name : {"MVar", "MLinExpr", "MQuadExpr", "MNLExpr"}) {
    PyObject *cls = nullptr;
    if (PyObject_GetOptionalAttrString(module, name, &cls) < 0) {
      found = -1;
      break;
    }
    if (cls == nullptr) continue;
    found = PyObject_IsInstance(obj, cls);
    Py_DECREF(cls);
    if (found != 0) break;
  }
  Py_DECREF(module);
  return found;
}

PyObject *tempconstr_new(PyTypeObject *type, PyObject *args, PyObject *kwargs) {
  static const char *kwlist[] = {"lhs", "sense", "rhs", nullptr};
  PyObject *lhs = nullptr;
  PyObject *sense = nullptr;
  PyObject *rhs = nullptr;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "OOO:TempConstr", const_cast<char **>(kwlist),
                                   &lhs, &sense, &rhs)) {
    return nullptr;
  }
  PyObject *self = alloc_tempconstr(type, lhs, sense, rhs, lhs == rhs);
  if (self == nullptr) return nullptr;
  int matrix = is_matrix_operand(lhs);
  if (matrix < 0) {
    Py_DECREF(self);
    return nullptr;
  }
  as_tc(self)->matrix_pending = matrix != 0;
  return self;
}

int tempconstr_bool(PyObject *self) {
  return as_tc(self)->same ? 1 : 0;
}

// The indicator form: (b == 1) >> (expr <= rhs), trigger on the left, implied constraint right.
PyObject *tempconstr_rshift(PyObject *a, PyObject *b) {
  if (!PyObject_TypeCheck(a, g_state.tempconstr_type) ||
      !PyObject_TypeCheck(b, g_state.tempconstr_type)) {
    Py_RETURN_NOTIMPLEMENTED;
  }
  return alloc_tempconstr(g_state.tempconstr_type, a, g_state.sense_indicator, b, false);
}

int tempconstr_traverse(PyObject *self, visitproc visit, void *arg) {
  Py_VISIT(Py_TYPE(self));
  Py_VISIT(as_tc(self)->lhs);
  Py_VISIT(as_tc(self)->sense);
  Py_VISIT(as_tc(self)->rhs);
  return 0;
}

int tempconstr_clear(PyObject *self) {
  Py_CLEAR(as_tc(self)->lhs);
  Py_CLEAR(as_tc(self)->sense);
  Py_CLEAR(as_tc(self)->rhs);
  return 0;
}

void tempconstr_dealloc(PyObject *self) {
  PyTypeObject *type = Py_TYPE(self);
  PyObject_GC_UnTrack(self);
  tempconstr_clear(self);
  type->tp_free(self);
  Py_DECREF(type);
}

// A field cleared by the cycle collector reads as None.
PyObject *get_field(PyObject *field) {
  return Py_NewRef(field != nullptr ? field : Py_None);
}

PyObject *tempconstr_get_lhs(PyObject *self, void *) {
  PyObject *result = nullptr;
  Py_BEGIN_CRITICAL_SECTION(self);
  TempConstrObject *tc = as_tc(self);
  if (tc->matrix_pending && tc->lhs != nullptr && tc->rhs != nullptr) {
    PyObject *difference = PyNumber_Subtract(tc->lhs, tc->rhs);
    PyObject *zero = difference != nullptr ? PyFloat_FromDouble(0.0) : nullptr;
    if (zero != nullptr) {
      Py_SETREF(tc->lhs, difference);
      Py_SETREF(tc->rhs, zero);
      tc->matrix_pending = false;
    } else {
      Py_XDECREF(difference);
    }
    if (zero != nullptr) result = get_field(tc->lhs);
  } else {
    result = get_field(tc->lhs);
  }
  Py_END_CRITICAL_SECTION();
  return result;
}
// (left, right) of a comparison of matrix objects whose difference is not formed yet, else None:
// the building code can then read a difference it only needs the parts of without forming it.
PyObject *tempconstr_get_matrix_operands(PyObject *self, void *) {
  PyObject *result;
  Py_BEGIN_CRITICAL_SECTION(self);
  TempConstrObject *tc = as_tc(self);
  if (tc->matrix_pending && tc->lhs != nullptr && tc->rhs != nullptr) {
    result = PyTuple_Pack(2, tc->lhs, tc->rhs);
  } else {
    result = Py_NewRef(Py_None);
  }
  Py_END_CRITICAL_SECTION();
  return result;
}
PyObject *tempconstr_get_sense(PyObject *self, void *) {
  return get_field(as_tc(self)->sense);
}
PyObject *tempconstr_get_rhs(PyObject *self, void *) {
  PyObject *result;
  Py_BEGIN_CRITICAL_SECTION(self);
  result = as_tc(self)->matrix_pending ? PyFloat_FromDouble(0.0) : get_field(as_tc(self)->rhs);
  Py_END_CRITICAL_SECTION();
  return result;
}

PyObject *tempconstr_repr(PyObject *self) {
  TempConstrObject *tc = as_tc(self);
  return PyUnicode_FromFormat("<voviride.TempConstr: %R %S %R>", tc->lhs ? tc->lhs : Py_None,
                              tc->sense ? tc->sense : Py_None, tc->rhs ? tc->rhs : Py_None);
}

PyGetSetDef tempconstr_getset[] = {
    {"_lhs", tempconstr_get_lhs, nullptr, "Left-hand side.", nullptr},
    {"_sense", tempconstr_get_sense, nullptr, "Sense: '<', '>', '=' or 'I' (indicator).", nullptr},
    {"_rhs", tempconstr_get_rhs, nullptr, "Right-hand side.", nullptr},
    {"_matrix_operands", tempconstr_get_matrix_operands, nullptr,
     "(left, right) of a matrix comparison not yet formed into left - right, else None.", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr}};

PyType_Slot tempconstr_slots[] = {
    {Py_tp_new, reinterpret_cast<void *>(tempconstr_new)},
    {Py_tp_dealloc, reinterpret_cast<void *>(tempconstr_dealloc)},
    {Py_tp_traverse, reinterpret_cast<void *>(tempconstr_traverse)},
    {Py_tp_clear, reinterpret_cast<void *>(tempconstr_clear)},
    {Py_tp_repr, reinterpret_cast<void *>(tempconstr_repr)},
    {Py_tp_getset, tempconstr_getset},
    {Py_nb_bool, reinterpret_cast<void *>(tempconstr_bool)},
    {Py_nb_rshift, reinterpret_cast<void *>(tempconstr_rshift)},
    {Py_tp_doc, const_cast<char *>("TempConstr(lhs, sense, rhs)\n\nA constraint under "
                                   "construction, as comparisons of expressions return it. Its "
                                   "truth value says whether the compared operands were the "
                                   "same object; a >> b makes an indicator constraint.")},
    {0, nullptr}};

PyType_Spec tempconstr_spec = {
    "voviride._core.TempConstr", sizeof(TempConstrObject), 0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_IMMUTABLETYPE,
    tempconstr_slots};

}  // namespace

py::object new_tempconstr(PyObject *lhs, PyObject *sense, PyObject *rhs, bool same) {
  return steal_or_throw(alloc_tempconstr(g_state.tempconstr_type, lhs, sense, rhs, same));
}

bool init_tempconstr(PyObject *module) {
  PyObject *type = PyType_FromModuleAndSpec(module, &tempconstr_spec, nullptr);
  if (type == nullptr) return false;
  g_state.tempconstr_type = reinterpret_cast<PyTypeObject *>(type);  // kept for the process
  return PyModule_AddObjectRef(module, "TempConstr", type) == 0;
}

}  // namespace vovcore
