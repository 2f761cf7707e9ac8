// addLConstr: the lean road for one linear row, read through the expressions' accessors; and the
// direct road of addConstr for a comparison of exact linear operands, read from their C fields.
#include <climits>
#include <cstdlib>
#include <cstring>

#include "building.h"

namespace vov::model {
namespace {

using namespace building;

[[noreturn]] void raise_invalid() {
  rt::raise_global(kVelnorErrorName, 0, "Invalid argument to Model.addLConstr");
}

// float(obj) with Python's rules (numeric strings included).
double python_float(py::handle obj) {
  return PyFloat_AS_DOUBLE(rt::to_float(obj).ptr());
}

// float(obj), or false when the conversion raises an ordinary exception (which is dropped). A
// complex number gives false, NumPy's as Python's.
bool try_python_float(py::handle obj, double &out) {
  if (rt::is_complex_number(obj)) return false;
  PyObject *f = PyNumber_Float(obj.ptr());
  if (f == nullptr) {
    if (!PyErr_ExceptionMatches(PyExc_Exception)) rt::throw_pending();
    PyErr_Clear();
    return false;
  }
  out = PyFloat_AS_DOUBLE(f);
  Py_DECREF(f);
  return true;
}

// One side of the row: a LinExpr (exactly that type) with `nz` terms, a variable (nz -1) or a
// number (nz 0, already moved into the right-hand side).
struct Side {
  py::object obj;
  int nz = 0;
};

int linexpr_size(py::handle le) {
  return rt::to_int(rt::call_method(le, kSize));
}

double linexpr_constant(py::handle le) {
  return rt::to_double(rt::call_method(le, kGetConstant));
}

// Left side: its terms stay on the left, its constant moves to the right (returned negated).
Side left_side(py::handle t, double &rhs_c) {
  Side s{py::reinterpret_borrow<py::object>(t), 0};
  if (is_exact_linexpr(t)) {
    s.nz = linexpr_size(t);
    rhs_c = 0.0 - linexpr_constant(t);
  } else if (is_var(t)) {
    s.nz = -1;
    rhs_c = 0.0;
  } else {
    rhs_c = -python_float(t);
  }
  return s;
}

// Thrown when a term's variable belongs to another model; the one failure that passes the
// catch-all unchanged, since a foreign column index would silently name this model's variable.
struct ForeignVariable {};

// The column index of a term's variable, refusing a variable of another model.
int owned_cindex(PyObject *var, const OwnershipTest &own) {
  if (!own.owns(var)) throw ForeignVariable{};
  return cindex(var, kVar);
}

// Copies the terms of side `s` into ind/val from position k, each coefficient times `sign`.
void copy_terms(const Side &s, double sign, int k, LinearArrays &a, const OwnershipTest &own) {
  if (s.nz < 0) {
    a.ind[k] = owned_cindex(s.obj.ptr(), own);
    a.val[k] = sign;
    return;
  }
  if (s.nz == 0) return;
  // The size() call flattened the expression, so its lists are what the accessors read.
  py::object coeffs, vars;
  {
    rt::CriticalSection lock(s.obj.ptr());
    auto *e = reinterpret_cast<VovLinExprObject *>(s.obj.ptr());
    coeffs = py::reinterpret_borrow<py::object>(e->coeffs);
    vars = py::reinterpret_borrow<py::object>(e->vars);
  }
  if (!PyList_Check(coeffs.ptr()) || !PyList_Check(vars.ptr())) {
    rt::raise(PyExc_TypeError, "LinExpr.coeffs and LinExpr.vars must be lists");
  }
  for (int i = 0; i < s.nz; ++i) {
    a.ind[k + i] = owned_cindex(rt::list_item(vars.ptr(), i).ptr(), own);
    a.val[k + i] = sign * rt::to_double(rt::list_item(coeffs.ptr(), i));
  }
}

py::object add_row(py::handle self, int tnz, LinearArrays &a, char sense_c, double rhs_c,
                   py::handle name) {
  py::object uname = name_bytes(name);
  const char *cname = bytes_data(uname);
  if (tnz > 0) VLNclean2(&tnz, a.ind.data(), a.val.data());
  auto *model = live_model(self);
  int error = VLNaddconstr(model, tnz, tnz > 0 ? a.ind.data() : nullptr,
                           tnz > 0 ? a.val.data() : nullptr, sense_c, rhs_c, cname);
  a = LinearArrays{};
  if (error != 0) rt::raise_global(kVelnorErrorName, error, self);
  py::object index = new_handle_index(self, kKindInfo[kConstr].cache);
  return append_handle(self, kKindInfo[kConstr].cls, kKindInfo[kConstr].cache, index);
}

void size_arrays(LinearArrays &a, int tnz) {
  a.ind.resize(static_cast<size_t>(tnz));
  a.val.resize(static_cast<size_t>(tnz));
}

py::object comparison_form(py::handle self, py::handle tc, py::handle sense, py::handle rhs,
                           py::handle name) {
  if (!rhs.is_none()) raise_invalid();
  const char sense_c = static_cast<char>(rt::char_code(get(tc, kSense)) & 0xFF);
  double rhs_c = 0.0;
  Side left = left_side(get(tc, kLhs), rhs_c);

  py::object u = get(tc, kRhs);
  Side right{u, 0};
  double value = 0.0;
  const bool term_kind = is_exact_linexpr(u) || is_var(u);  // these never convert to float
  if (!term_kind && try_python_float(u, value)) {
    rhs_c += value;
  } else if (is_exact_linexpr(u)) {
    right.nz = linexpr_size(u);
    rhs_c += linexpr_constant(u);
  } else {
    right.nz = -1;
  }

  const int tnz = std::abs(left.nz) + std::abs(right.nz);
  LinearArrays a;
  size_arrays(a, tnz);
  OwnershipTest own(self);
  copy_terms(left, 1.0, 0, a, own);
  copy_terms(right, -1.0, std::abs(left.nz), a, own);

  py::object row_name = py::reinterpret_borrow<py::object>(name);
  if (!sense.is_none()) {
    if (!equals(name, py::str("")))
      rt::raise_global(kVelnorErrorName, 0, "Invalid sense or name to Model.addLConstr");
    row_name = py::reinterpret_borrow<py::object>(sense);
  }
  return add_row(self, tnz, a, sense_c, rhs_c, row_name);
}

py::object three_piece_form(py::handle self, py::handle lhs, py::handle sense, py::handle rhs,
                            py::handle name) {
  double rhs_c = 0.0;
  Side left = left_side(lhs, rhs_c);
  Side right{py::reinterpret_borrow<py::object>(rhs), 0};
  if (is_exact_linexpr(rhs)) {
    right.nz = linexpr_size(rhs);
    rhs_c += linexpr_constant(rhs);
  } else if (is_var(rhs)) {
    right.nz = -1;
  } else {
    double value = 0.0;
    if (try_python_float(rhs, value)) {
      rhs_c += value;
    } else if (!sense.is_none()) {
      raise_invalid();
    }
  }

  const int tnz = std::abs(left.nz) + std::abs(right.nz);
  LinearArrays a;
  if (tnz > 0) {
    const char sense_c = first_char_code(sense);
    size_arrays(a, tnz);
    OwnershipTest own(self);
    copy_terms(left, 1.0, 0, a, own);
    copy_terms(right, -1.0, std::abs(left.nz), a, own);
    return add_row(self, tnz, a, sense_c, rhs_c, name);
  }
  if (!sense.is_none()) return add_row(self, 0, a, first_char_code(sense), rhs_c, name);
  // A truth value alone: True gives the row 0 <= 0, False the row 0 <= -1.
  if (!rhs.is_none() || !PyBool_Check(lhs.ptr())) raise_invalid();
  return add_row(self, 0, a, VLN_LESS_EQUAL, static_cast<double>((rhs_c != 0.0 ? 1 : 0) - 1), name);
}

// Replaces the pending ordinary exception by VelnorError(0, "Invalid argument to
// Model.addLConstr"), keeping it as the new error's context; anything else (KeyboardInterrupt,
// SystemExit) passes unchanged.
[[noreturn]] void replace_pending_error() {
  py::object cause = rt::take_pending_exception();
  rt::raise_in_context(rt::global(kVelnorErrorName)(0, "Invalid argument to Model.addLConstr"),
                       cause);
}

// ---- The direct row of addConstr ------------------------------------------------------------
//
// A comparison of exact LinExpr, Var and number operands is what element-wise models add by the
// hundred thousand. Its row is read here from the operands' fields, without forming lhs - rhs,
// and handed to the library as the general road would hand it (same terms in the same order, same
// coefficients and right-hand side to the bit). Anything this road does not know, or any term it
// cannot take as it stands (another model's variable, one without a column, a coefficient that
// is not a float), makes it decline before any change, and the general road then produces its
// own result or error.

// One operand: a number (its value in `constant`), an exact Var, or an exact LinExpr without a
// deferred addend, whose lists are held.
struct DirectOperand {
  double constant = 0.0;
  PyObject *var = nullptr;  // borrowed from the comparison, which the caller holds
  py::object coeffs, vars;
  Py_ssize_t size = 0;
};

// False, with nothing raised, for an operand of another kind. A number is taken as the
// expressions' arithmetic takes it (PyFloat_AsDouble); an int too large for a float declines.
bool read_operand(PyObject *obj, bool number_ok, DirectOperand &out) {
  if (is_exact_var(obj)) {
    out.var = obj;
    out.size = 1;
    return true;
  }
  if (is_exact_linexpr(obj)) {
    rt::CriticalSection lock(obj);
    auto *e = reinterpret_cast<VovLinExprObject *>(obj);
    if (e->cont_ref != Py_None || !PyList_CheckExact(e->coeffs) || !PyList_CheckExact(e->vars)) {
      return false;
    }
    out.constant = e->constant;
    out.coeffs = py::reinterpret_borrow<py::object>(e->coeffs);
    out.vars = py::reinterpret_borrow<py::object>(e->vars);
    out.size = PyList_GET_SIZE(e->coeffs);
    return true;
  }
  if (!number_ok) return false;
  if (PyFloat_Check(obj)) {
    out.constant = PyFloat_AS_DOUBLE(obj);
    return true;
  }
  if (PyLong_CheckExact(obj)) {
    out.constant = PyLong_AsDouble(obj);
    if (out.constant == -1.0 && PyErr_Occurred()) {
      PyErr_Clear();
      return false;
    }
    return true;
  }
  return false;
}

// The column of an exact Var of the model whose capsule is `cmodel`, or false.
bool direct_column(PyObject *var, PyObject *cmodel, int &out) {
  if (!is_exact_var(var) || !VovHandle_HasCModel(var, cmodel)) return false;
  out = VovHandle_GetIndex(var);
  return out >= 0;
}

// The operand's terms, each coefficient times `sign`, into ind/val; false when one term cannot
// be taken as it stands (or the lists changed length since they were read).
bool copy_operand_terms(const DirectOperand &op, double sign, PyObject *cmodel, int *ind,
                        double *val) {
  if (op.var != nullptr) {
    val[0] = sign;
    return direct_column(op.var, cmodel, ind[0]);
  }
  if (op.size == 0) return true;
  rt::CriticalSection lock(op.coeffs.ptr(), op.vars.ptr());
  if (PyList_GET_SIZE(op.coeffs.ptr()) != op.size || PyList_GET_SIZE(op.vars.ptr()) != op.size) {
    return false;
  }
  for (Py_ssize_t i = 0; i < op.size; ++i) {
    PyObject *coeff = PyList_GET_ITEM(op.coeffs.ptr(), i);  // borrowed under the lists' section
    if (!PyFloat_CheckExact(coeff) ||
        !direct_column(PyList_GET_ITEM(op.vars.ptr(), i), cmodel, ind[i])) {
      return false;
    }
    val[i] = sign * PyFloat_AS_DOUBLE(coeff);
  }
  return true;
}

// The arrays of one row, on the stack for rows of a few terms.
class RowArrays {
 public:
  explicit RowArrays(size_t n) {
    if (n > kInline) {
      ind_heap_.resize(n);
      val_heap_.resize(n);
      ind_ = ind_heap_.data();
      val_ = val_heap_.data();
    }
  }
  int *ind() { return ind_; }
  double *val() { return val_; }

 private:
  static constexpr size_t kInline = 32;
  int ind_inline_[kInline];
  double val_inline_[kInline];
  std::vector<int> ind_heap_;
  std::vector<double> val_heap_;
  int *ind_ = ind_inline_;
  double *val_ = val_inline_;
};

// Columns in strictly increasing order (a sum over consecutive variables) repeat none, so the
// clean-up of repeated terms would give them back unchanged.
bool strictly_increasing(const int *ind, int n) {
  for (int k = 1; k < n; ++k)
    if (ind[k - 1] >= ind[k]) return false;
  return true;
}

// The name's bytes as _stringtobytes would give them (ASCII text is its own UTF-8), or null when
// the name is not plain ASCII text without a NUL.
const char *direct_name(py::handle name) {
  if (!PyUnicode_CheckExact(name.ptr()) || !PyUnicode_IS_ASCII(name.ptr())) return nullptr;
  const char *text = static_cast<const char *>(PyUnicode_DATA(name.ptr()));
  if (std::strlen(text) != static_cast<size_t>(PyUnicode_GET_LENGTH(name.ptr()))) return nullptr;
  return text;
}

}  // namespace

namespace building {

py::object add_direct_comparison(py::handle self, py::handle tc, py::handle name) {
  if (g_state.tempconstr == nullptr || Py_TYPE(tc.ptr()) != g_state.tempconstr) return {};
  const char *cname = direct_name(name);
  if (cname == nullptr) return {};
  ModelView model(self);
  if (!model.plain() || model.overrides(kAddConstrBackend) || model.overrides(kSetupName) ||
      model.overrides(kGetUpdateMode) ||
      rt::global(kStringToBytes).ptr() != g_state.stringtobytes) {
    return {};
  }
  py::object lhs, sense, rhs;
  {
    rt::CriticalSection lock(tc.ptr());
    auto *t = reinterpret_cast<VovTempConstrObject *>(tc.ptr());
    if (t->matrix_pending || t->lhs == nullptr || t->sense == nullptr || t->rhs == nullptr) {
      return {};
    }
    lhs = py::reinterpret_borrow<py::object>(t->lhs);
    sense = py::reinterpret_borrow<py::object>(t->sense);
    rhs = py::reinterpret_borrow<py::object>(t->rhs);
  }
  // An indicator pair, or a sense the library's one-byte code does not come from as it stands.
  if (!PyUnicode_CheckExact(sense.ptr()) || PyUnicode_GET_LENGTH(sense.ptr()) == 0 ||
      (PyUnicode_GET_LENGTH(sense.ptr()) == 1 && PyUnicode_READ_CHAR(sense.ptr(), 0) == 'I')) {
    return {};
  }
  // A Var compared on the left (var_lhs) is still in the field: it is read as its own term.
  DirectOperand left, right;
  if (!read_operand(lhs.ptr(), false, left) || !read_operand(rhs.ptr(), true, right)) return {};
  py::object cmodel = model.attr(kCModelName);
  if (!PyCapsule_CheckExact(cmodel.ptr()) || left.size + right.size > INT_MAX) return {};

  RowArrays row(static_cast<size_t>(left.size + right.size));
  if (!copy_operand_terms(left, 1.0, cmodel.ptr(), row.ind(), row.val()) ||
      !copy_operand_terms(right, -1.0, cmodel.ptr(), row.ind() + left.size,
                          row.val() + left.size)) {
    return {};
  }
  ensure_setup(model);
  // lhs - rhs holds the constant left - right; the one-sided row keeps 0 - that on the right.
  const double rhs_value = 0.0 - (left.constant - right.constant);
  const char sense_c = static_cast<char>(PyUnicode_READ_CHAR(sense.ptr(), 0) & 0xFF);
  const int total = static_cast<int>(left.size + right.size);
  int nz = total;
  if (!strictly_increasing(row.ind(), nz)) VLNclean2(&nz, row.ind(), row.val());
  int error = VLNaddconstr(live_capsule(cmodel), nz, total > 0 ? row.ind() : nullptr,
                           total > 0 ? row.val() : nullptr, sense_c, rhs_value, cname);
  if (error != 0) rt::raise_global(kVelnorErrorName, error, self);

  // The handle as _addConstr makes it: numbered len(cache) in update mode 1, else pending, on
  // the capsule the row went to.
  return append_new_handle(model, kConstr, next_handle_slot(model, kConstr), cmodel);
}

}  // namespace building

py::object model_add_lconstr(py::handle self, py::handle lhs, py::handle sense, py::handle rhs,
                             py::handle name) {
  ensure_setup(self);
  try {
    if (rt::is_instance(lhs, rt::global(kTempConstr))) {
      return comparison_form(self, lhs, sense, rhs, name);
    }
    return three_piece_form(self, lhs, sense, rhs, name);
  } catch (const ForeignVariable &) {
    raise_var_not_in_model();
  } catch (...) {
    rt::translate_current_exception();
  }
  replace_pending_error();
}

}  // namespace vov::model
