// Constraints that tie y to a function of x given by numbers or by name: piecewise-linear,
// polynomial, and the nine deprecated function kinds (one adder and one getter skeleton).
#include "general.h"

namespace vov::model {

// The entries are positional: adder warning, getter warning, then add, add_a, get and get_a. A
// kind without a parameter fills add and get and leaves the _a slots null; a kind with one does
// the reverse. Mixing the two patterns would make the shared functions call a null pointer.
const FunctionKind kExpKind{
    "Model.addGenConstrExp() is deprecated. Please use Model.addNLConstr() instead.",
    "Model.getGenConstrExp() is deprecated. Please use Model.getNLConstrLHS() instead.",
    VLNaddgenconstrExp,
    nullptr,
    VLNgetgenconstrExp,
    nullptr};
const FunctionKind kLogisticKind{
    "Model.addGenConstrLogistic() is deprecated. Please use Model.addNLConstr() instead.",
    "Model.getGenConstrLogistic() is deprecated. Please use Model.getNLConstrLHS() instead.",
    VLNaddgenconstrLogistic,
    nullptr,
    VLNgetgenconstrLogistic,
    nullptr};
// The parameter kinds fill add_a and get_a. Calls to add_function_constr with such a kind must
// pass a non-null a, because the adder picks its slot from that pointer and not from the kind.
const FunctionKind kExpAKind{
    "Model.addGenConstrExpA() is deprecated. Please use Model.addNLConstr() instead.",
    "Model.getGenConstrExpA() is deprecated. Please use Model.getNLConstrLHS() instead.",
    nullptr,
    VLNaddgenconstrExpA,
    nullptr,
    VLNgetgenconstrExpA};
const FunctionKind kLogKind{
    "Model.addGenConstrLog() is deprecated. Please use Model.addNLConstr() instead.",
    "Model.getGenConstrLog() is deprecated. Please use Model.getNLConstrLHS() instead.",
    VLNaddgenconstrLog,
    nullptr,
    VLNgetgenconstrLog,
    nullptr};
const FunctionKind kLogAKind{
    "Model.addGenConstrLogA() is deprecated. Please use Model.addNLConstr() instead.",
    "Model.getGenConstrLogA() is deprecated. Please use Model.getNLConstrLHS() instead.",
    nullptr,
    VLNaddgenconstrLogA,
    nullptr,
    VLNgetgenconstrLogA};
// The same slots serve here although the parameter is an exponent and not a base; the shared
// functions pass it through without interpreting it.
const FunctionKind kPowKind{
    "Model.addGenConstrPow() is deprecated. Please use Model.addNLConstr() instead.",
    "Model.getGenConstrPow() is deprecated. Please use Model.getNLConstrLHS() instead.",
    nullptr,
    VLNaddgenconstrPow,
    nullptr,
    VLNgetgenconstrPow};
const FunctionKind kSinKind{
    "Model.addGenConstrSin() is deprecated. Please use Model.addNLConstr() instead.",
    "Model.getGenConstrSin() is deprecated. Please use Model.getNLConstrLHS() instead.",
    VLNaddgenconstrSin,
    nullptr,
    VLNgetgenconstrSin,
    nullptr};
const FunctionKind kCosKind{
    "Model.addGenConstrCos() is deprecated. Please use Model.addNLConstr() instead.",
    "Model.getGenConstrCos() is deprecated. Please use Model.getNLConstrLHS() instead.",
    VLNaddgenconstrCos,
    nullptr,
    VLNgetgenconstrCos,
    nullptr};
const FunctionKind kTanKind{
    "Model.addGenConstrTan() is deprecated. Please use Model.addNLConstr() instead.",
    "Model.getGenConstrTan() is deprecated. Please use Model.getNLConstrLHS() instead.",
    VLNaddgenconstrTan,
    nullptr,
    VLNgetgenconstrTan,
    nullptr};

namespace {

using building::bytes_data;

// seq[i] converted as float() converts it.
double float_at(py::handle seq, Py_ssize_t i) {
  // Going through PyObject_GetItem with a Python int accepts any object that supports integer
  // indexing, such as a list, a tuple or a NumPy array.
  py::int_ position(i);
  py::object item = rt::steal(PyObject_GetItem(seq.ptr(), position.ptr()));
  // PyFloat_AS_DOUBLE does no type check, so the item must pass through to_float first. The
  // temporary float lives until the end of the full expression, after its value has been read.
  return PyFloat_AS_DOUBLE(rt::to_float(item).ptr());
}

// Copies the first n values into new Python floats; n must not exceed v.size(), as v[k] is not
// range-checked.
py::list float_list(const std::vector<double> &v, size_t n) {
  py::list out;
  for (size_t k = 0; k < n; ++k) out.append(py::float_(v[k]));
  return out;
}

}  // namespace

// Converts all arguments before touching the library, adds the constraint, and creates the Python
// handle only on success. A null a means that the kind has no parameter.
py::object add_function_constr(py::handle self, const FunctionKind &kind, py::handle xvar,
                               py::handle yvar, const py::handle *a, py::handle name,
                               py::handle options) {
  building::ensure_setup(self);
  general::deprecation(kind.add_warning);
  int x = general::extract_index(self, kVar, xvar);
  int y = general::extract_index(self, kVar, yvar);
  double value = a != nullptr ? rt::to_double(*a) : 0.0;
  // The bytes objects are kept in locals because the library call reads their contents through
  // bytes_data. None becomes an empty text.
  py::object name_b = general::text_bytes(name);
  py::object options_b = general::text_bytes(options);
  // The model pointer is fetched after the conversions, which can run Python code such as a
  // __float__ method, so it isn't held across them.
  VLNmodel *model = live_model(self);
  int rc = a != nullptr ? kind.add_a(model, bytes_data(name_b), x, y, value, bytes_data(options_b))
                        : kind.add(model, bytes_data(name_b), x, y, bytes_data(options_b));
  if (rc != 0) rt::raise_global(kVelnorErrorName, rc, self);
  // The handle gets index -1 and joins the general-constraint cache, so this must follow the error
  // check; a refused constraint would otherwise leave an entry behind.
  return general::new_pending_handle(self, kGenConstr);
}

// The handle is converted before the warning is issued, so an unusable handle fails without a
// warning. The getter is chosen by get_a, which also decides whether the tuple has two or three
// entries.
py::object get_function_constr(py::handle self, const FunctionKind &kind, py::handle genconstr) {
  int idx = general::extract_index(self, kGenConstr, genconstr);
  general::deprecation(kind.get_warning);
  VLNmodel *model = live_model(self);
  int x = -1, y = -1;
  double value = 0.0;
  int rc =
      kind.get_a != nullptr ? kind.get_a(model, idx, &x, &y, &value) : kind.get(model, idx, &x, &y);
  if (rc != 0) rt::raise_global(kVelnorErrorName, rc, self);
  // The library returns column indices; the reader turns them into variable objects, through the
  // cache list or through an overridden member.
  general::CacheReader var(self, kVar);
  py::object xv = var(x);
  py::object yv = var(y);
  if (kind.get_a != nullptr) return py::make_tuple(xv, yv, py::float_(value));
  return py::make_tuple(xv, yv);
}

py::object model_add_genconstr_pwl(py::handle self, py::handle xvar, py::handle yvar,
                                   py::handle xpts, py::handle ypts, py::handle name) {
  building::ensure_setup(self);
  int x = general::extract_index(self, kVar, xvar);
  int y = general::extract_index(self, kVar, yvar);
  // An explicit None gets a message naming the argument, ahead of the TypeError that taking its
  // length would raise.
  if (xpts.is_none())
    rt::raise_global(kVelnorErrorName, VLN_ERROR_INVALID_ARGUMENT, "xpts is None");
  if (ypts.is_none())
    rt::raise_global(kVelnorErrorName, VLN_ERROR_INVALID_ARGUMENT, "ypts is None");
  Py_ssize_t n = rt::check(PyObject_Length(xpts.ptr()));
  // Lengths are compared before any coordinate is converted, so a mismatch such as 3 and 2 is
  // reported even if the items are not numbers.
  if (rt::check(PyObject_Length(ypts.ptr())) != n) {
    rt::raise_global(kVelnorErrorName, -1, "Arguments xpts and ypts must have the same length");
  }
  // Only xpts needs checking, since both lengths are equal by now; 0 and 1 points are refused, and
  // 2 points form a single segment.
  if (n < 2)
    rt::raise_global(kVelnorErrorName, VLN_ERROR_INVALID_ARGUMENT,
                     "Less than 2 points for PWL constraint");
  // Coordinates are converted pairwise: x[i], then y[i].
  std::vector<double> xs(static_cast<size_t>(n)), ys(static_cast<size_t>(n));
  for (Py_ssize_t i = 0; i < n; ++i) {
    xs[static_cast<size_t>(i)] = float_at(xpts, i);
    ys[static_cast<size_t>(i)] = float_at(ypts, i);
  }
  py::object name_b = general::text_bytes(name);
  int rc = VLNaddgenconstrPWL(live_model(self), bytes_data(name_b), x, y, static_cast<int>(n),
                              xs.data(), ys.data());
  if (rc != 0) rt::raise_global(kVelnorErrorName, rc, self);
  return general::new_pending_handle(self, kGenConstr);
}

py::object model_add_genconstr_poly(py::handle self, py::handle xvar, py::handle yvar, py::handle p,
                                    py::handle name, py::handle options) {
  building::ensure_setup(self);
  general::deprecation(
      "Model.addGenConstrPoly() is deprecated. Please use Model.addNLConstr() instead.");
  int x = general::extract_index(self, kVar, xvar);
  int y = general::extract_index(self, kVar, yvar);
  Py_ssize_t n = rt::check(PyObject_Length(p.ptr()));
  // A single coefficient passes this check and describes a constant, so [5] means y = 5.
  if (n == 0) rt::raise_global(kVelnorErrorName, -1, "Error: empty polynomial function");
  std::vector<double> coeffs(static_cast<size_t>(n));
  // Coefficients keep the caller's order; [2, 1.5, 0, 1] is handed over as four doubles, with no
  // reversal.
  for (Py_ssize_t i = 0; i < n; ++i) coeffs[static_cast<size_t>(i)] = float_at(p, i);
  py::object name_b = general::text_bytes(name);
  py::object options_b = general::text_bytes(options);
  int rc = VLNaddgenconstrPoly(live_model(self), bytes_data(name_b), x, y, static_cast<int>(n),
                               coeffs.data(), bytes_data(options_b));
  if (rc != 0) rt::raise_global(kVelnorErrorName, rc, self);
  return general::new_pending_handle(self, kGenConstr);
}

py::object model_get_genconstr_pwl(py::handle self, py::handle genconstr) {
  int idx = general::extract_index(self, kGenConstr, genconstr);
  int x = -1, y = -1, n = 0;
  // The first call passes null arrays and only learns the number of points, which sizes both
  // vectors before the second call.
  int rc = VLNgetgenconstrPWL(live_model(self), idx, &x, &y, &n, nullptr, nullptr);
  if (rc != 0) rt::raise_global(kVelnorErrorName, rc, self);
  std::vector<double> xs(static_cast<size_t>(n)), ys(static_cast<size_t>(n));
  // The data call passes the count again: the library refuses points that grew meanwhile.
  rc = VLNgetgenconstrPWL(live_model(self), idx, &x, &y, &n, xs.data(), ys.data());
  if (rc != 0) rt::raise_global(kVelnorErrorName, rc, self);
  py::list px = float_list(xs, static_cast<size_t>(n));
  py::list py_ = float_list(ys, static_cast<size_t>(n));
  general::CacheReader var(self, kVar);
  // The x variable is looked up in its own statement because C++ leaves the evaluation order of
  // function arguments unspecified; this fixes x before y.
  py::object xv = var(x);
  return py::make_tuple(xv, var(y), px, py_);
}

py::object model_get_genconstr_poly(py::handle self, py::handle genconstr) {
  int idx = general::extract_index(self, kGenConstr, genconstr);
  general::deprecation(
      "Model.getGenConstrPoly() is deprecated. Please use Model.getNLConstrLHS() instead.");
  int x = -1, y = -1, n = 0;
  // As for PWL, one call obtains the count and a second one fills the buffer, each with its own
  // error check.
  int rc = VLNgetgenconstrPoly(live_model(self), idx, &x, &y, &n, nullptr);
  if (rc != 0) rt::raise_global(kVelnorErrorName, rc, self);
  std::vector<double> coeffs(static_cast<size_t>(n));
  rc = VLNgetgenconstrPoly(live_model(self), idx, &x, &y, &n, coeffs.data());
  if (rc != 0) rt::raise_global(kVelnorErrorName, rc, self);
  // The list is built with n as the second call left it, in the order the library delivered the
  // coefficients.
  py::list p = float_list(coeffs, static_cast<size_t>(n));
  general::CacheReader var(self, kVar);
  py::object xv = var(x);
  return py::make_tuple(xv, var(y), p);
}

}  // namespace vov::model
