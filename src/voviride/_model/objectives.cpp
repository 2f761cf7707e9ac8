// Several objectives and the objective read-back (setObjectiveN, getObjective), and the
// piecewise-linear objective of one variable (setPWLObj, getPWLObj).
#include <vector>

#include "building.h"
#include "reporting.h"
#include "solving.h"

namespace vov::model {
namespace {

using namespace building;

// Wraps a constant in an expression of the class held in g_state.linexpr, which linear_part then
// fills with terms.
py::object linexpr_of(py::handle constant) {
  return rt::steal(
      PyObject_CallOneArg(reinterpret_cast<PyObject *>(g_state.linexpr), constant.ptr()));
}

// The linear part read back: constant plus one term per variable whose coefficient is not 0.
py::object linear_part(py::handle self, const char *con_attr, const char *coef_attr,
                       py::handle allvars) {
  py::object get_attr = get(self, kGetAttrName);
  py::object linobj = linexpr_of(get_attr(py::str(con_attr)));
  // The coefficients come back in the order of allvars, so position i in one sequence belongs to
  // position i in the other.
  py::object coeffs = get_attr(py::str(coef_attr), allvars);
  py::object add_terms = get(linobj, kAddTerms);
  Py_ssize_t n = PyObject_Length(coeffs.ptr());
  // PyObject_Length returns -1 with a Python error already set, so that error is raised instead of
  // looping over nothing.
  if (n < 0) rt::throw_pending();
  py::object zero = py::int_(0);
  for (Py_ssize_t i = 0; i < n; ++i) {
    py::object c = rt::steal(PySequence_GetItem(coeffs.ptr(), i));
    // The test is Python's own != against the integer 0. Coefficients 3.0, 0.0 and -1.0 add terms
    // for positions 0 and 2 only, while a NaN compares unequal to 0 and is kept.
    if (rt::truth(rt::steal(PyObject_RichCompare(c.ptr(), zero.ptr(), Py_NE)))) {
      add_terms(c, rt::steal(PySequence_GetItem(allvars.ptr(), i)));
    }
  }
  return linobj;
}

// The nonlinear objective through the Model's own member getNLObj, asked only when the library
// holds one: a model without one gives None without the call.
py::object nonlinear_part(py::handle self) {
  int nnodes = 0;
  // With null arrays the call is used only for the node count.
  int code = VLNgetnlobj(model_pointer(self), &nnodes, nullptr, nullptr, nullptr);
  if (code != 0) rt::raise_global(kVelnorErrorName, code, self);
  if (nnodes == 0) return py::none();
  return get(self, kGetNLObjName)();
}

// The nonlinear part is the left operand, so its type normally gets the first say in the addition.
// When it is None, the other part is returned as the same object, not a copy.
py::object combine(py::handle nlobj, py::handle part) {
  if (nlobj.is_none()) return py::reinterpret_borrow<py::object>(part);
  return rt::steal(PyNumber_Add(nlobj.ptr(), part.ptr()));
}

// Chooses what to read from the index. None reads Obj and ObjCon plus the quadratic and nonlinear
// parts; 0 reads ObjN and ObjNCon plus those same parts; 1 or more returns the linear part alone.
// The result is the plainest form that holds everything found: linear, nonlinear, quadratic or a
// sum.
py::object objective_body(py::handle self, py::handle index, py::handle allvars) {
  const bool numbered = !index.is_none();
  py::object linobj = numbered ? linear_part(self, "ObjNCon", "ObjN", allvars)
                               : linear_part(self, "ObjCon", "Obj", allvars);
  if (numbered && rt::truth(rt::steal(PyObject_RichCompare(index.ptr(), py::int_(0).ptr(), Py_GT))))
    return linobj;
  py::object numquad = get(self, kGetAttrName)(py::str("NumQNZs"));
  py::object nlobj = nonlinear_part(self);
  const int nq = rt::to_int(numquad);
  if (nq == 0) {
    if (nlobj.is_none()) return linobj;
    // A linear part with no terms and constant 0.0 would add nothing, so the nonlinear expression
    // is returned as it is. With no terms but constant 2.0, the sum is still built.
    if (rt::to_int(get(linobj, kSize)()) == 0 && rt::to_double(get(linobj, kGetConstant)()) == 0.0)
      return nlobj;
    return combine(nlobj, linobj);
  }
  // The linear part goes into the quadratic expression first, so the return at the end has only
  // the nonlinear part left to combine.
  py::object quadobj =
      rt::steal(PyObject_CallNoArgs(reinterpret_cast<PyObject *>(g_state.quadexpr)));
  get(quadobj, kAdd)(linobj);
  // Arrays of the first count: the read-back stays within them whatever the library reports.
  std::vector<int> qrow(static_cast<size_t>(nq)), qcol(qrow.size());
  std::vector<double> qval(qrow.size());
  int qnz = nq;  // in: the arrays' capacity; out: the terms written
  int code = VLNgetq(model_pointer(self), &qnz, qrow.data(), qcol.data(), qval.data());
  if (code != 0) rt::raise_global(kVelnorErrorName, code, self);
  if (qnz > nq) qnz = nq;
  py::object get_var = get(self, kPrivateGetVar);
  py::object add_terms = get(quadobj, kAddTerms);
  for (int i = 0; i < qnz; ++i) {
    py::float_ v(qval[static_cast<size_t>(i)]);
    // Each entry is one product: value 1.5 with row 0 and column 2 adds 1.5 times variable 0 times
    // variable 2. Equal row and column give a square.
    add_terms(v, get_var(py::int_(qrow[static_cast<size_t>(i)])),
              get_var(py::int_(qcol[static_cast<size_t>(i)])));
  }
  return combine(nlobj, quadobj);
}

Py_ssize_t length_of(py::handle seq) {
  Py_ssize_t n = PyObject_Length(seq.ptr());
  if (n < 0) rt::throw_pending();
  return n;
}

}  // namespace

// Checks and converts the expression first, then the name and the numbers, and makes the library
// call last. An argument that fails to convert therefore raises before the objective is handed
// over.
void model_set_objective_n(py::handle self, py::handle expr, py::handle index, py::handle priority,
                           py::handle weight, py::handle abstol, py::handle reltol,
                           py::handle name) {
  ensure_setup(self);
  // These kinds are refused by type before the general conversion below sees them, so the caller
  // gets the multi-objective message.
  if (is_quadexpr(expr) || instance_of(expr, kMQuadExpr) || instance_of(expr, kNLExpr) ||
      instance_of(expr, kMNLExpr) || instance_of(expr, kGenExpr)) {
    rt::raise_global(kVelnorErrorName, -1, "Objective must be linear for multi-objective model");
  }
  // A linear expression is used directly, without a copy; anything else, such as a single variable
  // or a number, goes through the conversion function.
  py::object le =
      is_linexpr(expr) ? py::reinterpret_borrow<py::object>(expr) : rt::global(kSimpleExpr)(expr);
  py::object constant = get(le, kGetConstant)();
  const int lnz = rt::to_int(get(le, kSize)());
  LinearArrays a;
  a.ind.resize(static_cast<size_t>(lnz > 0 ? lnz : 0));
  a.val.resize(a.ind.size());
  OwnershipTest owner(self);
  TermReader terms(le, false);
  for (int i = 0; i < lnz; ++i) {
    py::object var = terms.var(i, kGetVar);
    a.ind[static_cast<size_t>(i)] = cindex(var.ptr(), kVar);
    a.val[static_cast<size_t>(i)] = terms.coeff(i);
    // Both conditions are needed: a variable of another model may carry an index that looks valid
    // here, and an owned one may still have a negative index.
    if (!owner.owns(var.ptr()) || a.ind[static_cast<size_t>(i)] < 0) raise_var_not_in_model();
  }
  // Held in a local until after the library call, because cname is taken from it.
  py::object bytes = name_bytes(name);
  VLNmodel *model = model_pointer(self);
  int cindex_arg = rt::to_int(index);
  int cpriority = rt::to_int(priority);
  double cweight = rt::to_double(weight), cabstol = rt::to_double(abstol);
  double creltol = rt::to_double(reltol);
  const char *cname = bytes_data(bytes);
  int code =
      VLNsetobjectiven(model, cindex_arg, cpriority, cweight, cabstol, creltol, cname,
                       rt::to_double(constant), lnz, data_or_null(a.ind), data_or_null(a.val));
  a = LinearArrays{};
  if (code != 0) rt::raise_global(kVelnorErrorName, code, self);
}

py::object model_get_objective(py::handle self, py::handle index) {
  py::object allvars = get(self, kGetVarsName)();
  // Without an index the objNumber parameter is neither read nor changed.
  if (index.is_none()) return objective_body(self, index, allvars);
  py::object saved = get(get(self, kParamsLower), kObjNumber);
  py::object set_param = get(self, kSetParam);
  // The ObjN attributes are read without an index, so this parameter is what selects the
  // objective. It must be set before objective_body runs, and its old value read before that.
  set_param(py::str("objNumber"), index);
  py::object result;
  try {
    result = objective_body(self, index, allvars);
  } catch (...) {
    rt::hold_if_thread_exit();  // the interpreter ending the thread: no clean-up
    // The parameter goes back on every exit; the read's own error is the one raised.
    PyObject *type, *value, *tb;
    // The pending error is set aside because set_param runs Python code, which must not start with
    // an error set. It is put back before the rethrow.
    PyErr_Fetch(&type, &value, &tb);
    try {
      set_param(py::str("objNumber"), saved);
    } catch (...) {
      // A failure to restore the parameter is dropped here so that it cannot replace the read's
      // error.
      PyErr_Clear();
    }
    PyErr_Restore(type, value, tb);
    throw;
  }
  // On the normal path this stands outside the try block, so a failure to restore is raised and
  // the result is not returned.
  set_param(py::str("objNumber"), saved);
  return result;
}

void model_set_pwl_obj(py::handle self, py::handle var, py::handle x, py::handle y) {
  py::object column = rt::global(kExtractVarlike)(var, py::arg("model") = self);
  Py_ssize_t nx = length_of(x);
  Py_ssize_t ny = length_of(y);
  // Compared before any item is read, so the loop below can use nx as the bound for both
  // sequences.
  if (nx != ny)
    rt::raise_global(kVelnorErrorName, -1, "Arguments x and y must have the same length");
  std::vector<double> cx(static_cast<size_t>(nx)), cy(cx.size());
  for (Py_ssize_t i = 0; i < nx; ++i) {
    cx[static_cast<size_t>(i)] = rt::to_double(rt::steal(PySequence_GetItem(x.ptr(), i)));
    cy[static_cast<size_t>(i)] = rt::to_double(rt::steal(PySequence_GetItem(y.ptr(), i)));
  }
  int col = rt::to_int(column);
  int n = rt::to_int(py::int_(nx));
  VLNmodel *model = model_pointer(self);
  int code = VLNsetpwlobj(model, col, n, cx.data(), cy.data());
  if (code != 0) rt::raise_global(kVelnorErrorName, code, self);
}

py::object model_get_pwl_obj(py::handle self, py::handle var) {
  py::object column = rt::global(kExtractVarlike)(var, py::arg("model") = self);
  // Valid columns end one below the live count: with 5 live variables, column 4 passes and column
  // 5 raises.
  if (rt::truth(
          rt::steal(PyObject_RichCompare(column.ptr(), get(self, kLiveVarsName).ptr(), Py_GE)))) {
    raise_var_not_in_model();
  }
  VLNmodel *model = model_pointer(self);
  int col = rt::to_int(column);
  int npts = 0;
  // This first call gets only the number of points, which sizes the arrays for the second.
  int code = VLNgetpwlobj(model, col, &npts, nullptr, nullptr);
  if (code != 0) rt::raise_global(kVelnorErrorName, code, self);
  const int first = npts;
  std::vector<double> cx(static_cast<size_t>(first > 0 ? first : 0)), cy(cx.size());
  code = VLNgetpwlobj(model, col, &npts, cx.empty() ? nullptr : cx.data(),
                      cy.empty() ? nullptr : cy.data());
  if (code != 0) rt::raise_global(kVelnorErrorName, code, self);
  // Bounded by the first count: the arrays were sized by it.
  if (npts > first) npts = first;
  py::list points;
  for (int i = 0; i < npts; ++i) {
    points.append(py::make_tuple(py::float_(cx[static_cast<size_t>(i)]),
                                 py::float_(cy[static_cast<size_t>(i)])));
  }
  return points;
}

}  // namespace vov::model
