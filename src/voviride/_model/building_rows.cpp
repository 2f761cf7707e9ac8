// The row back end _addConstr (linear, range and quadratic rows) and its adders addRange and
// addQConstr.
#include <limits>

#include "building.h"

namespace vov::model {
namespace {

using namespace building;

const rt::Name kMaxInt{"MAXINT"};
const rt::Name kTempConstr{"TempConstr"};
const rt::Name kLhs{"_lhs"};
const rt::Name kRhs{"_rhs"};
const rt::Name kSense{"_sense"};
const rt::Name kIsScalar{"_isscalar"};

// The magnitude from which the library takes a range bound as infinite, and gives the row no
// range column; addRange clamps its bounds to it.
constexpr double kRangeInfinity = 1e25;

// value - constant with Python's arithmetic (a bound may be any number-like object).
py::object minus(py::handle value, double constant) {
  // An exact float is subtracted in C; any other type goes through its own Python subtraction, so
  // the result need not be a float and callers still convert it. A bound of 10.0 with constant 3.0
  // gives 7.0.
  if (PyFloat_CheckExact(value.ptr())) return py::float_(PyFloat_AS_DOUBLE(value.ptr()) - constant);
  py::float_ c(constant);
  return rt::steal(PyNumber_Subtract(value.ptr(), c.ptr()));
}

// A term count as the library takes it: a C int.
int term_count(Py_ssize_t n) {
  if (n > std::numeric_limits<int>::max()) {
    rt::raise(PyExc_OverflowError, "value too large to convert to int");
  }
  return n < 0 ? 0 : static_cast<int>(n);
}

// For an exact type the length of the coefficient list is the term count. A subclass is asked
// through its size method, which may run Python code and need not agree with the list.
int size_of(py::handle expr, PyObject *terms_list, bool exact) {
  if (exact) return term_count(PyList_GET_SIZE(terms_list));
  return rt::to_int(rt::call_method(expr, kSize));
}

void require_list(PyObject *obj, const char *what) {
  if (!PyList_Check(obj)) rt::raise(PyExc_TypeError, "%s must be a list", what);
}

// Parallel arrays: entry i stands for val[i] times the product of the variables with library
// indices row[i] and col[i].
struct QuadraticArrays {
  std::vector<int> row, col;
  std::vector<double> val;
};

// The caller supplies n, and the three lists are read only up to it. A variable that fails the
// checks raises midway and leaves out partly filled, so out is usable only after a normal return.
void read_quadratic_fields(py::handle qe, int n, const OwnershipTest &owner, QuadraticArrays &out) {
  py::object coeffs, vars1, vars2;
  {
    // The lock is held just long enough to take references to all three lists in one state of the
    // expression. The references then keep the lists alive even if the expression's fields are
    // replaced during the loop.
    rt::CriticalSection lock(qe.ptr());
    auto *e = reinterpret_cast<VovQuadExprObject *>(qe.ptr());
    coeffs = py::reinterpret_borrow<py::object>(e->coeffs);
    vars1 = py::reinterpret_borrow<py::object>(e->vars1);
    vars2 = py::reinterpret_borrow<py::object>(e->vars2);
  }
  require_list(coeffs.ptr(), "QuadExpr.coeffs");
  require_list(vars1.ptr(), "QuadExpr.vars1");
  require_list(vars2.ptr(), "QuadExpr.vars2");
  out.row.resize(static_cast<size_t>(n));
  out.col.resize(static_cast<size_t>(n));
  out.val.resize(static_cast<size_t>(n));
  for (int i = 0; i < n; ++i) {
    py::object v1 = rt::list_item(vars1.ptr(), i);
    py::object v2 = rt::list_item(vars2.ptr(), i);
    out.row[i] = cindex(v1.ptr(), kVar);
    out.col[i] = cindex(v2.ptr(), kVar);
    // Both tests are needed: a variable of another model can carry a valid index, and one of this
    // model has a negative index while it is still pending.
    if (!owner.owns(v1.ptr()) || out.row[i] < 0) raise_var_not_in_model();
    if (!owner.owns(v2.ptr()) || out.col[i] < 0) raise_var_not_in_model();
    out.val[i] = rt::to_double(rt::list_item(coeffs.ptr(), i));
  }
}

// Works in place: the result is ignored, and callers read the expression's fields afterwards.
void flatten(py::handle expr) {
  rt::call_method(expr, kFlatten);
}

// Takes the model from the owner that tested the variables, so the row goes to the same model they
// were checked against.
VLNmodel *model_of(const OwnershipTest &owner) {
  return live_capsule(owner.cmodel());
}

// Adds the row in one library call, with the expression's constant moved into the bounds: x + 3 <=
// 10 is sent as x <= 7. Without a lower bound the sense and the upper bound define the row; with
// one, the two bounds do and the sense is not passed on.
py::object linear_row(py::handle self, py::handle linexpr, py::handle sense, py::handle lower_in,
                      py::handle upper, py::handle name) {
  flatten(linexpr);
  const char sense_c = first_char_code(sense);
  double constant;
  {
    rt::CriticalSection lock(linexpr.ptr());
    constant = reinterpret_cast<VovLinExprObject *>(linexpr.ptr())->constant;
  }
  py::object upper_c = minus(upper, constant);
  py::object neg_infinity = rt::steal(PyNumber_Negative(vln_infinity().ptr()));
  py::object lower = py::reinterpret_borrow<py::object>(lower_in);
  // A lower bound of minus infinity means that there is none and stays untouched, so that the
  // one_sided test below still recognises it. With constant 3, a lower bound of 1 becomes -2.
  if (rt::compare(lower, neg_infinity, Py_GT)) lower = minus(lower, constant);

  LinearArrays lin;
  OwnershipTest owner(self);
  read_linear_fields(linexpr, owner, lin);
  int lnz = static_cast<int>(lin.ind.size());
  // The count and both arrays are handed over for change in place. From here on lnz, not the size
  // of the vectors, is the number of terms.
  VLNclean2(&lnz, lin.ind.data(), lin.val.data());
  // Holds the bytes that cname points into, so it must outlive the library call.
  py::object uname = name_bytes(name);
  const char *cname = bytes_data(uname);

  const bool one_sided = rt::compare(lower, neg_infinity, Py_LE);
  int error;
  bool range_column = false;
  if (one_sided) {
    double rhs = rt::to_double(upper_c);
    error = VLNaddconstr(model_of(owner), lnz, data_or_null(lin.ind), data_or_null(lin.val),
                         sense_c, rhs, cname);
  } else {
    double lower_d = rt::to_double(lower);
    double upper_d = rt::to_double(upper_c);
    // The library gives a range row its own column, numbered at the next commit, when both
    // bounds it receives are finite or both infinite; update() makes the handle of that column.
    range_column = (lower_d <= -kRangeInfinity) == (upper_d >= kRangeInfinity);
    error = VLNaddrangeconstr(model_of(owner), lnz, data_or_null(lin.ind), data_or_null(lin.val),
                              lower_d, upper_d, cname);
  }
  lin = LinearArrays{};
  // Raised before the range counter and the constraint cache are touched, so a refused row leaves
  // no handle behind.
  if (error != 0) rt::raise_global(kVelnorErrorName, error, self);

  const bool mode_1 = update_mode_is_1(self);
  if (range_column && mode_1) {
    py::int_ one(1);
    set(self, kNewRangesName,
        rt::steal(PyNumber_InPlaceAdd(get(self, kNewRangesName).ptr(), one.ptr())));
  }
  const rt::Name &cache = kKindInfo[kConstr].cache;
  // In mode 1 the new row is numbered at once by its place in the cache: with 5 handles cached it
  // gets index 5. The length must therefore be read before append_handle adds the new one. In
  // other modes -1 marks the handle as pending.
  py::object index = mode_1
                         ? py::object(py::int_(rt::check(PyObject_Length(get(self, cache).ptr()))))
                         : py::object(py::int_(-1));
  return append_handle(self, kKindInfo[kConstr].cls, cache, index);
}

// Reads the linear part and the product terms separately and sends them in one call. The constant
// comes from the linear part and moves to the right-hand side: x*x + 2x + 3 <= 10 is sent with 7.
py::object quadratic_row(py::handle self, py::handle quadexpr, py::handle sense, py::handle lower,
                         py::handle upper, py::handle name) {
  // The library's quadratic row has a single sense and right-hand side: a lower bound would be
  // dropped without a word.
  py::object neg_infinity = rt::steal(PyNumber_Negative(vln_infinity().ptr()));
  if (rt::compare(lower, neg_infinity, Py_GT)) {
    rt::raise_global(kVelnorErrorName, VLN_ERROR_INVALID_ARGUMENT,
                     "Range constraint requires a linear expression");
  }
  // A deferred addend of the quadratic expression holds linear terms too: fold it in before the
  // linear part is read.
  flatten(quadexpr);
  py::object linexpr = rt::call_method(quadexpr, kGetLinExpr);
  // read_linear_fields casts its argument to the C struct without a check of its own, and a
  // subclass may return any object here.
  if (!is_linexpr(linexpr)) {
    rt::raise(PyExc_TypeError, "Expected a LinExpr as the linear part of a QuadExpr, got %.200s",
              Py_TYPE(linexpr.ptr())->tp_name);
  }
  flatten(linexpr);
  OwnershipTest owner(self);
  LinearArrays lin;
  double constant = read_linear_fields(linexpr, owner, lin);
  int lnz = static_cast<int>(lin.ind.size());
  VLNclean2(&lnz, lin.ind.data(), lin.val.data());

  // Kept as a Python object so that the comparison with MAXINT comes before the narrowing to a C
  // int; a count that is too large then gets the library's error, not a conversion error.
  py::object qsize;
  if (is_exact_quadexpr(quadexpr)) {
    // The list pointer is borrowed, so the lock must last until its length has been read.
    rt::CriticalSection lock(quadexpr.ptr());
    PyObject *coeffs = reinterpret_cast<VovQuadExprObject *>(quadexpr.ptr())->coeffs;
    require_list(coeffs, "QuadExpr.coeffs");
    qsize = py::int_(PyList_GET_SIZE(coeffs));
  } else {
    qsize = rt::call_method(quadexpr, kSize);
  }
  if (rt::compare(qsize, get(rt::global(kVLN), kMaxInt), Py_GT)) {
    rt::raise_global(kVelnorErrorName, VLN_ERROR_EXCEED_2B_NONZEROS,
                     "Constraint has more than 2 billion quadratic terms");
  }
  int qnz = rt::to_int(qsize);
  QuadraticArrays quad;
  // A negative count from a subclass is read as no quadratic terms, and qnz is then set again from
  // the arrays actually filled.
  read_quadratic_fields(quadexpr, qnz < 0 ? 0 : qnz, owner, quad);
  qnz = static_cast<int>(quad.row.size());
  VLNclean3(&qnz, quad.row.data(), quad.col.data(), quad.val.data());

  double rhs = rt::to_double(minus(upper, constant));
  const char sense_c = first_char_code(sense);
  py::object uname = name_bytes(name);
  int error = VLNaddqconstr(model_of(owner), lnz, data_or_null(lin.ind), data_or_null(lin.val), qnz,
                            data_or_null(quad.row), data_or_null(quad.col), data_or_null(quad.val),
                            sense_c, rhs, bytes_data(uname));
  lin = LinearArrays{};
  quad = QuadraticArrays{};
  if (error != 0) rt::raise_global(kVelnorErrorName, error, self);
  // Unlike a linear row, a quadratic row gets the pending index -1 in every update mode.
  return append_handle(self, kKindInfo[kQConstr].cls, kKindInfo[kQConstr].cache, py::int_(-1));
}

// What the row back end would not accept as a number: the _core expression and handle types
// never convert to float, so they skip the conversion attempt.
bool is_scalar(py::handle expr) {
  if (PyFloat_CheckExact(expr.ptr()) || PyLong_CheckExact(expr.ptr())) return true;
  if (is_exact_linexpr(expr) || is_exact_quadexpr(expr)) return false;
  if (is_exact_var(expr.ptr())) return false;
  // Reached by types that the shortcuts above do not settle, bool among them, since True is not an
  // exact int.
  return rt::truth(rt::global(kIsScalar)(expr));
}

}  // namespace

namespace building {

// The flattened linear expression's constant and terms, read from its C fields; every variable
// must belong to this model and have a library index.
double read_linear_fields(py::handle le, const OwnershipTest &owner, LinearArrays &out,
                          int not_in_model_code) {
  py::object coeffs, vars;
  double constant;
  {
    rt::CriticalSection lock(le.ptr());
    auto *e = reinterpret_cast<VovLinExprObject *>(le.ptr());
    coeffs = py::reinterpret_borrow<py::object>(e->coeffs);
    vars = py::reinterpret_borrow<py::object>(e->vars);
    constant = e->constant;
  }
  require_list(coeffs.ptr(), "LinExpr.coeffs");
  require_list(vars.ptr(), "LinExpr.vars");
  const int n = size_of(le, coeffs.ptr(), is_exact_linexpr(le));
  out.ind.resize(static_cast<size_t>(n));
  out.val.resize(static_cast<size_t>(n));
  for (int i = 0; i < n; ++i) {
    py::object var = rt::list_item(vars.ptr(), i);
    out.ind[i] = cindex(var.ptr(), kVar);
    // The caller chooses the error code, so the same check can serve different operations. As in
    // the quadratic reader, ownership and a non-negative index must both hold.
    if (!owner.owns(var.ptr()) || out.ind[i] < 0) {
      rt::raise_global(kVelnorErrorName, not_in_model_code, "Variable not in model");
    }
    out.val[i] = rt::to_double(rt::list_item(coeffs.ptr(), i));
  }
  // The constant is not among the terms; quadratic_row subtracts it from the right-hand side.
  return constant;
}

py::object less_equal() {
  return get(rt::global(kVLN), kLessEqual);
}

// Passes a one-sided row with right-hand side 0, because the caller has already moved everything
// to the left. The back end is called directly when plain_member holds, and otherwise through the
// attribute on self, so a replacement found there is run.
py::object call_backend(py::handle self, py::handle expr, py::handle sense, py::handle name) {
  py::object neg_infinity = rt::steal(PyNumber_Negative(vln_infinity().ptr()));
  if (plain_member(self, kAddConstrBackend)) {
    return model_add_constr_backend(self, expr, sense, neg_infinity, py::float_(0.0), name);
  }
  return get(self, kAddConstrBackend)(expr, sense, neg_infinity, 0.0, name);
}

}  // namespace building

py::object model_add_constr_backend(py::handle self, py::handle expr, py::handle sense,
                                    py::handle lower, py::handle upper, py::handle name) {
  ensure_setup(self);
  py::object e = py::reinterpret_borrow<py::object>(expr);
  // Numbers and single variables are wrapped first, so that the row builders only meet
  // expressions. The number 5 becomes an expression with constant 5 and no terms.
  if (is_scalar(e) || is_var(e)) {
    e = rt::steal(PyObject_CallOneArg(reinterpret_cast<PyObject *>(g_state.linexpr), e.ptr()));
  }
  if (is_linexpr(e)) return linear_row(self, e, sense, lower, upper, name);
  if (is_quadexpr(e)) return quadratic_row(self, e, sense, lower, upper, name);
  rt::raise_global(kVelnorErrorName, 0, "Invalid argument to Model.addConstr");
}

py::object model_add_range(py::handle self, py::handle expr, py::handle lower, py::handle upper,
                           py::handle name) {
  ensure_setup(self);
  // The range column is counted by the back end once the library has taken the row, from the
  // bounds the library receives.
  py::float_ lowest(-kRangeInfinity), highest(kRangeInfinity);
  // A bound within the limits is passed on as the object given, without conversion. A lower bound
  // of -1e30 becomes -1e25; with an upper bound of 8, only one side then counts as infinite and
  // linear_row counts no range column.
  py::object lo = rt::compare(lowest, lower, Py_GT) ? py::object(lowest)
                                                    : py::reinterpret_borrow<py::object>(lower);
  py::object hi = rt::compare(highest, upper, Py_LT) ? py::object(highest)
                                                     : py::reinterpret_borrow<py::object>(upper);
  if (plain_member(self, kAddConstrBackend)) {
    // The sense matters only if the row turns out one-sided, where it goes with the upper bound.
    return model_add_constr_backend(self, expr, less_equal(), lo, hi, name);
  }
  return get(self, kAddConstrBackend)(expr, less_equal(), lo, hi, name);
}

py::object model_add_qconstr(py::handle self, py::handle lhs, py::handle sense, py::handle rhs,
                             py::handle name) {
  py::object expr;
  py::object row_sense = py::reinterpret_borrow<py::object>(sense);
  py::object row_name = py::reinterpret_borrow<py::object>(name);
  if (rt::is_instance(lhs, rt::global(kTempConstr))) {
    expr = rt::steal(PyNumber_Subtract(get(lhs, kLhs).ptr(), get(lhs, kRhs).ptr()));
    // A comparison brings its own sense, so the second positional argument is free to be the name:
    // in addQConstr(x*x <= 4, "q") the text "q" arrives as sense.
    if (!sense.is_none()) row_name = row_sense;
    row_sense = get(lhs, kSense);
  } else if (PyBool_Check(lhs.ptr())) {
    // A comparison that Python has already decided becomes a row without variables: True gives 0
    // <= 0, which holds, and False gives 1 <= 0, which cannot.
    py::int_ constant(lhs.ptr() == Py_True ? 0 : 1);
    expr = rt::steal(
        PyObject_CallOneArg(reinterpret_cast<PyObject *>(g_state.linexpr), constant.ptr()));
    row_sense = less_equal();
  } else if (lhs.is_none()) {
    rt::raise_global(kVelnorErrorName, VLN_ERROR_INVALID_ARGUMENT,
                     "Invalid None value for lhs when calling Model.addQConstr");
  } else {
    // Both sides may be expressions: x*x <= y + 4 becomes x*x - y - 4 <= 0, and quadratic_row
    // turns the constant -4 back into a right-hand side of 4.
    expr = rt::steal(PyNumber_Subtract(lhs.ptr(), rhs.ptr()));
  }
  return call_backend(self, expr, row_sense, row_name);
}

}  // namespace vov::model
