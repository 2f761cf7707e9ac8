// Arithmetic and comparison operators shared by Var, LinExpr and QuadExpr; what goes beyond
// quadratic terms becomes a nonlinear expression.
#include "core.h"

#include "voviride/runtime/convert.h"

namespace vovcore {

bool is_var(PyObject *obj) {
  return PyObject_TypeCheck(obj, g_state.handle_types[kVar]);
}
bool is_linexpr(PyObject *obj) {
  return PyObject_TypeCheck(obj, g_state.linexpr_type);
}
bool is_quadexpr(PyObject *obj) {
  return PyObject_TypeCheck(obj, g_state.quadexpr_type);
}

namespace {

// A scalar operand: Python and NumPy numbers and anything else that converts itself to a float,
// but never a container. Arrays, sparse matrices and the matrix classes must get NotImplemented
// so that their own (reflected) operators answer, element-wise or as matrix objects. NumPy's
// scalars are indexable too (x[()]), but unlike the matrix classes they export a buffer.
bool is_number(PyObject *obj) {
  if (PyFloat_Check(obj) || PyLong_Check(obj)) return true;
  // Complex numbers, NumPy's too (whose float conversion would drop the imaginary part), are no
  // coefficients.
  if (PyUnicode_Check(obj) || PyBytes_Check(obj) || PyByteArray_Check(obj) ||
      rt::is_complex_number(obj)) {
    return false;
  }
  PyTypeObject *type = Py_TYPE(obj);
  PyNumberMethods *nb = type->tp_as_number;
  if (nb == nullptr || (nb->nb_float == nullptr && nb->nb_index == nullptr)) return false;
  PyMappingMethods *mp = type->tp_as_mapping;
  PySequenceMethods *sq = type->tp_as_sequence;
  if ((mp != nullptr && mp->mp_length != nullptr) || (sq != nullptr && sq->sq_length != nullptr)) {
    return false;
  }
  // NumPy's scalars carry __array_priority__ too, but unlike the matrix classes (which declare it
  // so that NumPy and we defer to them) they export a buffer.
  if (PyObject_CheckBuffer(obj)) return true;
  bool indexable =
      (mp != nullptr && mp->mp_subscript != nullptr) || (sq != nullptr && sq->sq_item != nullptr);
  if (indexable) return false;
  PyObject *priority =
      PyObject_GetAttr(reinterpret_cast<PyObject *>(type), g_state.str_array_priority);
  if (priority == nullptr) {
    PyErr_Clear();
    return true;
  }
  Py_DECREF(priority);
  return false;
}

PyObject *not_implemented() {
  return Py_NewRef(Py_NotImplemented);
}

// The operand itself when it is a float of the exact class (its value is its own number_value),
// else null.
PyObject *exact_float(PyObject *obj) {
  return PyFloat_CheckExact(obj) ? obj : nullptr;
}

bool is_linear(Operand k) {
  return k == Operand::kVar || k == Operand::kLinExpr;
}

// mult * x for x a Var, LinExpr or QuadExpr, as a new expression; mult_obj, when not null, is
// an exact float of the value mult, which a Var's term may keep as its coefficient.
py::object scaled(PyObject *x, Operand kind, double mult, PyObject *mult_obj = nullptr) {
  if (kind == Operand::kVar) return linexpr_var_term(x, mult, mult_obj);
  if (kind == Operand::kQuadExpr) {
    py::object result = new_quadexpr();
    quadexpr_add_operand(result.ptr(), x, mult);
    return result;
  }
  py::object result = new_linexpr();
  linexpr_add_operand(result.ptr(), x, mult);
  return result;
}

// Whether a LinExpr operand may take the sum in place: an object of the exact class that only
// the running expression's own evaluation stack holds (the total of a + b + c, whose left part
// nothing else can see), as the interpreter tells it. A reference count of one alone does not
// tell it: C code may hand over an item of its container borrowed (a NumPy object array's
// accumulate passes its previous output as the next input), and changing that item in place
// would change the container's contents too. Interpreters without the check never reuse.
bool is_unique_temporary(PyObject *obj) {
#if PY_VERSION_HEX >= 0x030E0000
  return Py_IS_TYPE(obj, g_state.linexpr_type) &&
         PyUnstable_Object_IsUniqueReferencedTemporary(obj) != 0;
#else
  (void)obj;
  return false;
#endif
}

// An operator's result with its tracking settled (settle_tracking); NotImplemented, results of
// other kinds and errors pass as they are.
PyObject *settled(PyObject *result) {
  if (result != nullptr) settle_tracking(result);
  return result;
}

PyObject *sum(PyObject *a, PyObject *b, double sign) {
  return rt::guarded<PyObject *>(nullptr, [&]() -> PyObject * {
    if (Py_IS_TYPE(a, g_state.linexpr_type) && Py_IS_TYPE(b, g_state.handle_types[kVar])) {
      if (PyObject *total = linexpr_total_plus_var(a, b, sign)) return total;
    }
    if (Py_IS_TYPE(a, g_state.quadexpr_type) && Py_IS_TYPE(b, g_state.quadexpr_type)) {
      if (PyObject *total = quadexpr_total_plus_term(a, b, sign)) return total;
    }
    Operand ka = classify(a);
    Operand kb = classify(b);
    if (ka == Operand::kOther || kb == Operand::kOther) return not_implemented();
    if (kb != Operand::kQuadExpr && a != b && is_unique_temporary(a)) {
      linexpr_add_operand(a, b, sign);
      return Py_NewRef(a);
    }
    if (ka == Operand::kNumber && sign > 0 && is_unique_temporary(b)) {
      linexpr_add_operand(b, a, 1.0);
      return Py_NewRef(b);
    }
    if (ka == Operand::kLinExpr && kb != Operand::kQuadExpr) {
      py::object shared = linexpr_sum_shared(a, b, kb, sign);
      if (shared) return shared.release().ptr();
    }
    if (ka == Operand::kQuadExpr) {
      py::object shared = quadexpr_sum_shared(a, b, kb, sign);
      if (shared) return shared.release().ptr();
    }
    py::object result;
    if (ka == Operand::kQuadExpr || kb == Operand::kQuadExpr) {
      result = new_quadexpr();
      quadexpr_add_operand(result.ptr(), a, 1.0);
      quadexpr_add_operand(result.ptr(), b, sign);
    } else {
      result = new_linexpr();
      linexpr_add_operand(result.ptr(), a, 1.0);
      linexpr_add_operand(result.ptr(), b, sign);
    }
    return result.release().ptr();
  });
}

}  // namespace

Operand classify(PyObject *obj) {
  // The exact classes first: they are what arithmetic meets almost always.
  PyTypeObject *type = Py_TYPE(obj);
  if (type == g_state.handle_types[kVar]) return Operand::kVar;
  if (type == g_state.linexpr_type) return Operand::kLinExpr;
  if (type == &PyFloat_Type || type == &PyLong_Type) return Operand::kNumber;
  if (type == g_state.quadexpr_type) return Operand::kQuadExpr;
  // NumPy's float64 (a right-hand side read from an array) and other float or int subclasses: no
  // class can derive from float or int and from an expression class as well (their layouts
  // differ), so the subclass tests below cannot claim it.
  if (PyFloat_Check(obj) || PyLong_Check(obj)) return Operand::kNumber;
  if (is_var(obj)) return Operand::kVar;
  if (is_linexpr(obj)) return Operand::kLinExpr;
  if (is_quadexpr(obj)) return Operand::kQuadExpr;
  if (is_number(obj)) return Operand::kNumber;
  return Operand::kOther;
}

std::string var_label(PyObject *v) {
  if (!is_var(v)) return py::repr(v).cast<std::string>();
  // The variable's name when the model can tell it (no model, or a pending variable, cannot).
  PyObject *name = PyObject_GetAttrString(v, "VarName");
  if (name != nullptr && PyUnicode_Check(name) && PyUnicode_GetLength(name) > 0) {
    const char *text = PyUnicode_AsUTF8(name);
    if (text != nullptr) {
      std::string label = text;
      Py_DECREF(name);
      return label;
    }
  }
  Py_XDECREF(name);
  PyErr_Clear();
  return "C" + std::to_string(VovHandle_GetIndex(v));
}

double number_value(PyObject *obj) {
  return rt::to_double(obj);
}

PyObject *expr_add(PyObject *a, PyObject *b) {
  return settled(sum(a, b, 1.0));
}

PyObject *expr_sub(PyObject *a, PyObject *b) {
  return settled(sum(a, b, -1.0));
}

PyObject *expr_mul(PyObject *a, PyObject *b) {
  return settled(rt::guarded<PyObject *>(nullptr, [&]() -> PyObject * {
    Operand ka = classify(a);
    Operand kb = classify(b);
    if (ka == Operand::kOther || kb == Operand::kOther) return not_implemented();
    if (ka == Operand::kNumber) {
      return scaled(b, kb, number_value(a), exact_float(a)).release().ptr();
    }
    if (kb == Operand::kNumber) {
      return scaled(a, ka, number_value(b), exact_float(b)).release().ptr();
    }
    if (is_linear(ka) && is_linear(kb)) return linear_product(a, b).release().ptr();
    // Beyond quadratic: a product node of a nonlinear expression.
    return nl_binary(VLN_OPCODE_MULTIPLY, a, b).release().ptr();
  }));
}

PyObject *expr_truediv(PyObject *a, PyObject *b) {
  return settled(rt::guarded<PyObject *>(nullptr, [&]() -> PyObject * {
    Operand ka = classify(a);
    Operand kb = classify(b);
    if (ka == Operand::kOther || kb == Operand::kOther) return not_implemented();
    // Only a number divides a term-based expression into another one; a number over an
    // expression, or an expression over one, is a division node of a nonlinear expression.
    if (kb != Operand::kNumber) return nl_binary(VLN_OPCODE_DIVIDE, a, b).release().ptr();
    double divisor = number_value(b);
    if (divisor == 0.0) {
      PyErr_SetString(PyExc_ZeroDivisionError, "division by zero");
      throw_python();
    }
    return scaled(a, ka, 1.0 / divisor).release().ptr();
  }));
}

// The square of a Var or LinExpr stays quadratic; every other power of an expression, and a
// number raised to an expression, is a power node of a nonlinear expression.
PyObject *expr_pow(PyObject *a, PyObject *b, PyObject *mod) {
  return settled(rt::guarded<PyObject *>(nullptr, [&]() -> PyObject * {
    Operand ka = classify(a);
    Operand kb = classify(b);
    if (mod != Py_None || ka == Operand::kOther || kb == Operand::kOther) {
      return not_implemented();
    }
    if (is_linear(ka) && kb == Operand::kNumber && number_value(b) == 2.0) {
      return linear_product(a, a).release().ptr();
    }
    return nl_binary(VLN_OPCODE_POW, a, b).release().ptr();
  }));
}

PyObject *expr_neg(PyObject *a) {
  return settled(rt::guarded<PyObject *>(nullptr, [&]() -> PyObject * {
    Operand ka = classify(a);
    if (ka == Operand::kOther || ka == Operand::kNumber) return not_implemented();
    return scaled(a, ka, -1.0).release().ptr();
  }));
}

std::vector<PyType_Slot> slot_list(std::vector<PyType_Slot> own, bool numbers) {
  if (numbers) {
    own.insert(own.end(), {{Py_nb_add, reinterpret_cast<void *>(expr_add)},
                           {Py_nb_subtract, reinterpret_cast<void *>(expr_sub)},
                           {Py_nb_multiply, reinterpret_cast<void *>(expr_mul)},
                           {Py_nb_true_divide, reinterpret_cast<void *>(expr_truediv)},
                           {Py_nb_power, reinterpret_cast<void *>(expr_pow)},
                           {Py_nb_negative, reinterpret_cast<void *>(expr_neg)}});
  }
  own.push_back({0, nullptr});
  return own;
}

// A comparison becomes a TempConstr whose left side is an expression (a Var is wrapped in a new
// LinExpr, so that code reading the constraint always finds size()/getVar()/getCoeff() there) and
// whose right side is the other operand unchanged. A Var of the exact class is wrapped only when
// _lhs is first read: the rows that addConstr reads from the fields never need the wrapper.
// == also takes a list or tuple, for a range [lb, ub]; the truth value of an == result says
// whether both operands were the same object, which keeps `in`, list.index and dict look-ups of
// handles working (a <= or >= result has none).
PyObject *expr_compare(PyObject *self, PyObject *other, int op) {
  return rt::guarded<PyObject *>(nullptr, [&]() -> PyObject * {
    PyObject *sense = op == Py_LE   ? g_state.sense_le
                      : op == Py_GE ? g_state.sense_ge
                      : op == Py_EQ ? g_state.sense_eq
                                    : nullptr;
    if (sense == nullptr) return not_implemented();
    Operand kind = classify(self);
    if (kind == Operand::kOther || kind == Operand::kNumber) return not_implemented();
    // Against a nonlinear expression the comparison is the one its reflected operator makes,
    // made here without the round trip through NotImplemented.
    if (Py_IS_TYPE(other, g_state.nlexpr_type)) {
      return nl_reflected_compare(other, self, op).release().ptr();
    }
    bool range = op == Py_EQ && (PyList_Check(other) || PyTuple_Check(other));
    if (classify(other) == Operand::kOther && !range) return not_implemented();
    if (Py_IS_TYPE(self, g_state.handle_types[kVar])) {
      py::object tc = new_var_tempconstr(self, sense, other, self == other);
      settle_tempconstr_tracking(tc.ptr());
      return tc.release().ptr();
    }
    py::object lhs = py::reinterpret_borrow<py::object>(self);
    if (kind == Operand::kVar) {
      lhs = new_linexpr();
      linexpr_add_operand(lhs.ptr(), self, 1.0);
      settle_tracking(lhs.ptr());
    }
    py::object tc = new_tempconstr(lhs.ptr(), sense, other, self == other);
    settle_tempconstr_tracking(tc.ptr());
    return tc.release().ptr();
  });
}

}  // namespace vovcore
