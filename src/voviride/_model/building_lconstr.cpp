// addLConstr: the lean road for one linear row, read through the expressions' accessors.
#include <cstdlib>

#include "building.h"

namespace vov::model {
namespace {

using namespace building;

const rt::Name kTempConstr{"TempConstr"};
const rt::Name kLhs{"_lhs"};
const rt::Name kRhs{"_rhs"};
const rt::Name kSense{"_sense"};

[[noreturn]] void raise_invalid() {
  rt::raise_global(kVelnorErrorName, 0, "Invalid argument to Model.addLConstr");
}

// float(obj) with Python's rules (numeric strings included).
double python_float(py::handle obj) {
  return PyFloat_AS_DOUBLE(rt::steal(PyNumber_Float(obj.ptr())).ptr());
}

// float(obj), or false when the conversion raises an ordinary exception (which is dropped).
bool try_python_float(py::handle obj, double &out) {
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
  auto *model = static_cast<VLNmodel *>(rt::open_capsule(get(self, kCModelName)));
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

}  // namespace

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
