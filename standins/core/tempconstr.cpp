// TempConstr: the (lhs, sense, rhs) triple that comparisons of expressions produce.
#include <utility>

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
  as_tc(self)->var_lhs = false;
  return self;
}

// 1 when `obj` is an instance of one of the matrix classes of voviride._tensorkit (the module is
// then loaded), 0 when not, -1 with an error set.
int is_matrix_operand(PyObject *obj) {
  PyObject *module = PyImport_GetModule(g_state.str_tensorkit);
  if (module == nullptr) return PyErr_Occurred() ? -1 : 0;
  int found = 0;
  for (PyObject *name : g_state.str_matrix_classes) {
    PyObject *cls = nullptr;
    if (PyObject_GetOptionalAttr(module, name, &cls) < 0) {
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

// Python evaluates `lb <= expr <= ub` as `(lb <= expr) and (expr <= ub)`: were the first
// comparison true or false, one of the two sides would be lost without a word. So an inequality
// (and an indicator) has no truth value. An equality keeps the identity of its operands as its
// truth value: `in`, list.index and dict look-ups compare handles with == and must keep working.
int tempconstr_bool(PyObject *self) {
  PyObject *sense = as_tc(self)->sense;  // set at construction; only the collector clears it
  if (sense != nullptr && PyUnicode_Check(sense) &&
      PyUnicode_CompareWithASCIIString(sense, "=") == 0) {
    return as_tc(self)->same ? 1 : 0;
  }
  PyErr_SetString(PyExc_TypeError,
                  "a constraint has no truth value: write a range lb <= expr <= ub as two "
                  "constraints, or use Model.addRange");
  return -1;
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
  as_tc(self)->var_lhs = false;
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

// The one-term LinExpr 1.0 * var that a deferred Var left side stands for, as a new reference;
// null with an error set.
PyObject *var_term_linexpr(PyObject *var) {
  return rt::guarded<PyObject *>(nullptr, [&]() -> PyObject * {
    py::object le = new_linexpr();
    linexpr_add_operand(le.ptr(), var, 1.0);
    return le.release().ptr();
  });
}

PyObject *tempconstr_get_lhs(PyObject *self, void *) {
  // What the first read forms (a deferred Var's LinExpr, or the difference of matrix operands) is
  // made outside the section, from references of this reader's own: forming it runs other code,
  // which may wait for a lock and so let other readers into the section. It is put in place unless
  // another reader did so first; every reader then gets the one that was kept.
  PyObject *var = nullptr, *left = nullptr, *right = nullptr;
  Py_BEGIN_CRITICAL_SECTION(self);
  TempConstrObject *tc = as_tc(self);
  if (tc->var_lhs) {
    var = Py_XNewRef(tc->lhs);
  } else if (tc->matrix_pending && tc->lhs != nullptr && tc->rhs != nullptr) {
    left = Py_NewRef(tc->lhs);
    right = Py_NewRef(tc->rhs);
  }
  Py_END_CRITICAL_SECTION();
  PyObject *made = nullptr, *zero = nullptr;
  if (var != nullptr) {
    made = var_term_linexpr(var);
    Py_DECREF(var);
    if (made == nullptr) return nullptr;
    // The term of a Var the collector does not know leaves the comparison untracked as it was.
    settle_tracking(made);
  } else if (left != nullptr) {
    made = PyNumber_Subtract(left, right);
    Py_DECREF(left);
    Py_DECREF(right);
    zero = made != nullptr ? PyFloat_FromDouble(0.0) : nullptr;
    if (zero == nullptr) {
      Py_XDECREF(made);
      return nullptr;
    }
  }
  PyObject *result;
  Py_BEGIN_CRITICAL_SECTION(self);
  TempConstrObject *tc = as_tc(self);
  if (tc->var_lhs && made != nullptr && zero == nullptr) {
    if (PyObject_GC_IsTracked(made)) track_expr(self);
    std::swap(tc->lhs, made);  // what it replaces is released below, outside the section
    tc->var_lhs = false;
  } else if (tc->matrix_pending && zero != nullptr) {
    std::swap(tc->lhs, made);
    std::swap(tc->rhs, zero);
    tc->matrix_pending = false;
  }
  result = get_field(tc->lhs);
  Py_END_CRITICAL_SECTION();
  Py_XDECREF(made);
  Py_XDECREF(zero);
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
  // The fields under the section (a first read of _lhs may replace them); the left side as _lhs
  // shows it, so a deferred Var's LinExpr is made, and kept, for the text.
  bool deferred;
  PyObject *lhs, *sense, *rhs;
  Py_BEGIN_CRITICAL_SECTION(self);
  TempConstrObject *tc = as_tc(self);
  deferred = tc->var_lhs;
  lhs = deferred ? nullptr : Py_NewRef(tc->lhs ? tc->lhs : Py_None);
  sense = Py_NewRef(tc->sense ? tc->sense : Py_None);
  rhs = Py_NewRef(tc->rhs ? tc->rhs : Py_None);
  Py_END_CRITICAL_SECTION();
  if (deferred) lhs = tempconstr_get_lhs(self, nullptr);
  PyObject *text = lhs != nullptr
                       ? PyUnicode_FromFormat("<voviride.TempConstr: %R %S %R>", lhs, sense, rhs)
                       : nullptr;
  Py_XDECREF(lhs);
  Py_DECREF(sense);
  Py_DECREF(rhs);
  return text;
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
    {Py_tp_doc, const_cast<char *>("TempConstr(lhs, sense, rhs)\n--\n\nA constraint under "
                                   "construction, as comparisons of expressions return it. An "
                                   "equality's truth value says whether the compared operands "
                                   "were the same object; an inequality has none, so write a "
                                   "range as two constraints or with Model.addRange. a >> b "
                                   "makes an indicator constraint.")},
    {0, nullptr}};

PyType_Spec tempconstr_spec = {
    "voviride._core.TempConstr", sizeof(TempConstrObject), 0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_IMMUTABLETYPE,
    tempconstr_slots};

}  // namespace

py::object new_tempconstr(PyObject *lhs, PyObject *sense, PyObject *rhs, bool same) {
  return steal_or_throw(alloc_tempconstr(g_state.tempconstr_type, lhs, sense, rhs, same));
}

py::object new_var_tempconstr(PyObject *var, PyObject *sense, PyObject *rhs, bool same) {
  py::object tc = new_tempconstr(var, sense, rhs, same);
  as_tc(tc.ptr())->var_lhs = true;  // nothing else sees the object yet
  return tc;
}

bool init_tempconstr(PyObject *module) {
  PyObject *type = PyType_FromModuleAndSpec(module, &tempconstr_spec, nullptr);
  if (type == nullptr) return false;
  g_state.tempconstr_type = reinterpret_cast<PyTypeObject *>(type);  // kept for the process
  return PyModule_AddObjectRef(module, "TempConstr", type) == 0;
}

}  // namespace vovcore
