// Indicator constraints: the public adder's forms (comparison, truth value, matrix, scalar), the
// one-constraint back end, and the getter.
#include "general.h"

namespace vov::model {
namespace {

using namespace building;

// Turns the accepted spellings of an indicator constraint (when binvar equals binval, a linear
// constraint must hold) into library calls. The public adder sorts its arguments by type: matrix
// operands go to _addNDGenConstrIndicator, while scalar ones are reduced to variables,
// coefficients and a right-hand side for _addSingleGenConstrIndicator, a constant on the left
// moving to the right. The one-constraint back end checks that the variables belong to the model
// before it adds anything, and the getter reads a constraint back as a tuple.
const rt::Name kTempConstr{"TempConstr"};
const rt::Name kMVar{"MVar"};
const rt::Name kMLinExpr{"MLinExpr"};
const rt::Name kLhs{"_lhs"};
const rt::Name kRhs{"_rhs"};
const rt::Name kSense{"_sense"};
const rt::Name kEqual{"EQUAL"};
const rt::Name kGreaterEqual{"GREATER_EQUAL"};
const rt::Name kAddND{"_addNDGenConstrIndicator"};
const rt::Name kAddSingle{"_addSingleGenConstrIndicator"};
const rt::Name kZeros{"zeros"};
const rt::Name kNdarray{"ndarray"};
const rt::Name kDtype{"dtype"};
const rt::Name kShape{"shape"};
const rt::Name kBool{"bool"};

using general::is_scalar;
using general::linexpr_terms;
using general::LinTerms;
using general::raise_invalid_argument;

// The cast reads the C layout of LinExpr directly, so le must be an exact LinExpr, as flattened
// tests first. The lock keeps another thread from swapping cont_ref during the read.
bool has_deferred_terms(py::handle le) {
  rt::CriticalSection lock(le.ptr());
  return reinterpret_cast<VovLinExprObject *>(le.ptr())->cont_ref != Py_None;
}

// LinExpr(obj), flattened, with its term lists and constant. The copy only protects obj from the
// flattening and from whoever receives the lists: a flat LinExpr handed to this module's own
// back end, which only reads them, is used as it is, and so is one made for this call alone.
LinTerms flattened(py::handle self, py::handle obj, bool fresh) {
  if (is_exact_linexpr(obj) && (fresh || plain_member(self, kAddSingle))) {
    if (!has_deferred_terms(obj)) return linexpr_terms(obj);
    if (fresh) {
      rt::call_method(obj, kFlatten);
      return linexpr_terms(obj);
    }
  }
  // Reached by a Var or a number, which LinExpr() turns into an expression, and by a caller's
  // LinExpr that may not be handed on as it is.
  py::object le = general::linexpr_class()(obj);
  rt::call_method(le, kFlatten);
  return linexpr_terms(le);
}

// Calls the C++ back end directly when self has the plain member, else goes through the attribute
// on self, so that a replacement defined in Python still receives the constraint.
py::object add_single(py::handle self, py::handle binvar, py::handle binval, py::handle vars,
                      py::handle coeffs, py::handle sense, py::handle rhs, py::handle name) {
  if (plain_member(self, kAddSingle)) {
    return model_add_single_genconstr_indicator(self, binvar, binval, vars, coeffs, sense, rhs,
                                                name);
  }
  return get(self, kAddSingle)(binvar, binval, vars, coeffs, sense, rhs, name);
}

py::object add_nd(py::handle self, py::handle binvar, py::handle binval, py::handle lhs,
                  py::handle sense, py::handle rhs, py::handle name) {
  return get(self, kAddND)(binvar, binval, lhs, sense, rhs, name);
}

py::object empty_name(py::handle name) {
  return name.is_none() ? py::str("") : py::reinterpret_borrow<py::object>(name);
}

void check_sense(py::handle sense) {
  py::object vln = rt::global(kVLN);
  for (const rt::Name *s : {&kLessEqual, &kEqual, &kGreaterEqual}) {
    if (!rt::truth(rt::steal(PyObject_RichCompare(sense.ptr(), get(vln, *s).ptr(), Py_NE)))) return;
  }
  raise_invalid_argument("Invalid sense argument for general constraint of indicator type");
}

// Both sides None: lhs stands for a truth value.
py::object truth_form(py::handle self, py::handle binvar, py::handle binval, py::handle lhs,
                      py::handle name) {
  if (is_var(binvar) && PyBool_Check(lhs.ptr())) {
    // The empty constraint 0 <= r carries the truth value: True gives 0 <= 0, which holds and
    // restricts nothing, and False gives 0 <= -1, which cannot hold, so binvar is kept from taking
    // binval.
    py::float_ r(lhs.ptr() == Py_True ? 0.0 : -1.0);
    return add_single(self, binvar, binval, py::list(), py::list(), less_equal(), r,
                      empty_name(name));
  }
  if (instance_of(binvar, kMVar)) {
    py::object np = rt::import("numpy");
    py::object mlinexpr = rt::global(kMLinExpr);
    if (PyBool_Check(lhs.ptr())) {
      py::float_ r(lhs.ptr() == Py_True ? 0.0 : -1.0);
      return add_nd(self, binvar, binval, mlinexpr.attr(kZeros.get())(py::tuple()), less_equal(), r,
                    name);
    }
    if (rt::is_instance(lhs, np.attr(kNdarray.get())) &&
        equals(get(lhs, kDtype), np.attr(kBool.get()))) {
      py::object shape = get(lhs, kShape);
      // The same encoding per element: r starts as zeros and gets -1.0 where the inverted mask is
      // true. For [True, False] the mask is [False, True] and r becomes [0, -1].
      py::object r = np.attr(kZeros.get())(shape);
      py::object negated = rt::steal(PyNumber_Invert(lhs.ptr()));
      rt::check(PyObject_SetItem(r.ptr(), negated.ptr(), py::float_(-1.0).ptr()));
      return add_nd(self, binvar, binval, mlinexpr.attr(kZeros.get())(shape), less_equal(), r,
                    name);
    }
  }
  // PyBool_Check accepts Python's own bool alone, so a numpy.bool_ scalar ends here, as does a
  // boolean array paired with a single Var.
  raise_invalid_argument("Invalid arguments for general constraint of indicator type");
}

}  // namespace

// The order of the tests decides the meaning. A TempConstr brings its own sense and rhs, so it
// comes first and refuses extra ones. Both left None then means a truth value, even for a matrix
// lhs. The matrix test precedes the scalar one so that an MVar binvar takes a scalar lhs to the
// matrix route.
py::object model_add_genconstr_indicator(py::handle self, py::handle binvar, py::handle binval,
                                         py::handle lhs, py::handle sense, py::handle rhs,
                                         py::handle name) {
  ensure_setup(self);
  if (instance_of(lhs, kTempConstr)) {
    if (!sense.is_none()) {
      raise_invalid_argument(
          "Additional sense argument provided for general constraint of indicator type");
    }
    if (!rhs.is_none()) {
      raise_invalid_argument(
          "Additional rhs argument provided for general constraint of indicator type");
    }
    py::object left = get(lhs, kLhs);
    if (instance_of(left, kMVar) || instance_of(left, kMLinExpr) || instance_of(binvar, kMVar)) {
      return add_nd(self, binvar, binval, left, get(lhs, kSense), get(lhs, kRhs), name);
    }
    py::object right = get(lhs, kRhs);
    // Both sides may hold variables, so everything moves left and the constant goes back to the
    // right: x + 2 <= y + 5 becomes x - y - 3, passed on as x - y <= 3.
    py::object diff = rt::steal(PyNumber_Subtract(left.ptr(), right.ptr()));
    // A result that is neither operand was made by the subtraction, so flattened may change it in
    // place; an operand handed back belongs to the caller's comparison.
    LinTerms t = flattened(self, diff, !diff.is(left) && !diff.is(right));
    return add_single(self, binvar, binval, t.vars, t.coeffs, get(lhs, kSense),
                      py::float_(-t.constant), empty_name(name));
  }
  if (sense.is_none() && rhs.is_none()) return truth_form(self, binvar, binval, lhs, name);
  if (instance_of(lhs, kMLinExpr) || instance_of(lhs, kMVar) || instance_of(binvar, kMVar)) {
    check_sense(sense);
    return add_nd(self, binvar, binval, lhs, sense, rhs, name);
  }
  // The three tests accept disjoint kinds, so the cheap type tests go first.
  if (is_linexpr(lhs) || is_var(lhs) || is_scalar(lhs)) {
    check_sense(sense);
    if (!is_scalar(rhs)) {
      raise_invalid_argument("Invalid rhs argument for general constraint of indicator type");
    }
    // lhs is the caller's object, hence not fresh. Its constant is taken off rhs: x + 2 with rhs 5
    // is added as x against 3.
    LinTerms t = flattened(self, lhs, false);
    py::object r = rt::steal(PyNumber_Subtract(rhs.ptr(), py::float_(t.constant).ptr()));
    return add_single(self, binvar, binval, t.vars, t.coeffs, sense, r, empty_name(name));
  }
  raise_invalid_argument("Invalid lhs argument for general constraint of indicator type");
}

py::object model_add_single_genconstr_indicator(py::handle self, py::handle binvar,
                                                py::handle binval, py::handle myvars,
                                                py::handle mycoeffs, py::handle sense,
                                                py::handle rhs, py::handle name) {
  OwnershipTest ownership(self);
  int bi = cindex(binvar.ptr(), kVar);
  if (!ownership.owns(binvar.ptr()) || bi < 0) raise_var_not_in_model();
  int bv = rt::to_int(binval);
  int n = static_cast<int>(rt::check(PyObject_Length(myvars.ptr())));
  LinearArrays a;
  a.ind.resize(static_cast<size_t>(n));
  a.val.resize(static_cast<size_t>(n));
  const bool lists = PyList_CheckExact(myvars.ptr()) && PyList_CheckExact(mycoeffs.ptr());
  for (int i = 0; i < n; ++i) {
    py::object v, c;
    if (lists) {
      v = rt::list_item(myvars.ptr(), i);
      c = rt::list_item(mycoeffs.ptr(), i);
    } else {
      py::int_ position(i);
      v = rt::steal(PyObject_GetItem(myvars.ptr(), position.ptr()));
      c = rt::steal(PyObject_GetItem(mycoeffs.ptr(), position.ptr()));
    }
    a.ind[static_cast<size_t>(i)] = cindex(v.ptr(), kVar);
    a.val[static_cast<size_t>(i)] = rt::to_double(c);
    if (!ownership.owns(v.ptr()) || a.ind[static_cast<size_t>(i)] < 0) raise_var_not_in_model();
  }
  char s = first_char_code(sense);
  double r = rt::to_double(rhs);
  py::object nb = name_bytes(name);
  // VLNclean2 gets n by address and may change it, so n and not the vectors' size goes to the
  // library. An empty left side, as a truth value sends, skips the call.
  if (n > 0) VLNclean2(&n, a.ind.data(), a.val.data());
  // The model pointer is fetched here, once the conversions of coefficients, rhs and name, which
  // can run Python code, are done.
  int rc = VLNaddgenconstrIndicator(live_model(self), bytes_data(nb), bi, bv, n,
                                    data_or_null(a.ind), data_or_null(a.val), s, r);
  if (rc != 0) rt::raise_global(kVelnorErrorName, rc, self);
  return general::new_pending_handle(self, kGenConstr);
}

py::object model_get_genconstr_indicator(py::handle self, py::handle genconstr) {
  int idx = general::extract_index(self, kGenConstr, genconstr);
  VLNmodel *model = live_model(self);
  int binvar = -1, binval = 0, n = 0;
  char sense = 0;
  double rhs = 0.0;
  LinearArrays a;
  int rc = 0;
  {
    // The data call gets no count back: the member's hold on the Model's lock (no Python code
    // runs between the two calls) keeps a commit from renumbering in between.
    rc = VLNgetgenconstrIndicator(model, idx, &binvar, &binval, &n, nullptr, nullptr, &sense, &rhs);
    if (rc == 0) {
      a.ind.resize(static_cast<size_t>(n));
      a.val.resize(static_cast<size_t>(n));
      // The call above passed null arrays to learn the count and the scalar fields; this one fills
      // the arrays sized from it and passes null for what is already known.
      rc = VLNgetgenconstrIndicator(model, idx, nullptr, nullptr, nullptr, a.ind.data(),
                                    a.val.data(), nullptr, nullptr);
    }
  }
  if (rc != 0) rt::raise_global(kVelnorErrorName, rc, self);
  general::CacheReader var(self, kVar);
  py::list vars, vals;
  for (int k = 0; k < n; ++k) {
    vars.append(var(a.ind[static_cast<size_t>(k)]));
    vals.append(py::float_(a.val[static_cast<size_t>(k)]));
  }
  py::object expr = general::linexpr_class()(vals, vars);
  py::object indicator = var(binvar);
  char text[2] = {sense, '\0'};
  return py::make_tuple(indicator, py::int_(binval), expr,
                        rt::steal(PyUnicode_DecodeLatin1(text, 1, nullptr)), py::float_(rhs));
}

}  // namespace vov::model
