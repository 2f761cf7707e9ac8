// The constraint dispatcher addConstr and the generator-expression adder addConstrs.
#include <cmath>

#include "building.h"
#include "nonlinear.h"

namespace vov::model {
namespace {

using namespace building;

// The kinds a plain comparison of term-based expressions is made of; none of them can be a
// matrix, nonlinear or general expression, an indicator trigger or a range list.
bool plain_operand(py::handle obj) {
  // Exact type pointers are compared, so a bool, a NumPy float or a subclass of Var is not plain.
  // Such an operand only takes the longer series of kind checks in model_add_constr and, if none
  // matches, still reaches the subtraction there.
  PyTypeObject *t = Py_TYPE(obj.ptr());
  return t == g_state.linexpr || t == g_state.quadexpr || t == g_state.handles[kVar] ||
         t == &PyFloat_Type || t == &PyLong_Type;
}

bool sense_is(py::handle sense, py::handle code) {
  return equals(sense, code);
}

// A LinExpr of one variable with coefficient 1 (to within 1e-6): the variable, else None.
py::object single_variable(py::handle expr) {
  // The size is tested before term 0 is read, so an empty expression gives None without any
  // indexing.
  if (rt::to_long(rt::call_method(expr, kSize)) != 1) {
    return py::none();
  }
  py::int_ zero(0);
  py::object var = rt::call_method(expr, kGetVar, zero);
  if (!is_var(var)) return py::none();
  double coeff = rt::to_double(rt::call_method(expr, kGetCoeff, zero));
  // Written as a negated "less than" so that a NaN coefficient is refused too. For example
  // 1.0000005 passes and 1.00001 does not.
  if (!(std::fabs(coeff - 1.0) < 1e-6)) return py::none();
  return var;
}

[[noreturn]] void raise_invalid(const char *message) {
  rt::raise_global(kVelnorErrorName, VLN_ERROR_INVALID_ARGUMENT, message);
}

py::object add_general(py::handle self, py::handle lhs, py::handle sense, py::handle rhs,
                       py::handle name) {
  py::object equal = get(rt::global(kVLN), kEqual);
  if (sense_is(sense, equal) && is_linexpr(lhs)) {
    py::object var = single_variable(lhs);
    // The general expression adds itself: for z == min_(x, y) the variable is z and the right
    // side's own method receives the model, z and the name. A wrong sense, or a left side that is
    // not one variable, falls through to the error.
    if (!var.is_none()) return get(rhs, kAddAsConstr)(self, var, py::arg("name") = name);
  }
  raise_invalid("General expressions can only be equal to a single var");
}

py::object add_indicator(py::handle self, py::handle trigger, py::handle implied, py::handle name) {
  py::object pred_var, pred_val;
  py::object trigger_lhs = get(trigger, kLhs);
  if (instance_of(trigger_lhs, kMLinExpr)) {
    py::object pair = rt::global(kConvertMle)(trigger_lhs);
    // The tuple owns the two items read below, and each is borrowed into its own reference, so
    // both stay valid once the tuple is gone.
    py::object items = rt::steal(PySequence_Tuple(pair.ptr()));
    if (PyTuple_GET_SIZE(items.ptr()) != 2) {
      rt::raise(PyExc_ValueError, "expected 2 values to unpack (got %zd)",
                PyTuple_GET_SIZE(items.ptr()));
    }
    pred_var = py::reinterpret_borrow<py::object>(PyTuple_GET_ITEM(items.ptr(), 0));
    pred_val = py::reinterpret_borrow<py::object>(PyTuple_GET_ITEM(items.ptr(), 1));
  } else {
    // In (w == 1) >> (x + y <= 1) the trigger is the comparison w == 1, which gives w as the
    // variable and 1 as the value.
    pred_val = get(trigger, kRhs);
    pred_var = single_variable(trigger_lhs);
  }
  if (!pred_var.is_none() && sense_is(get(trigger, kSense), get(rt::global(kVLN), kEqual))) {
    return get(self, kAddGenConstrIndicator)(pred_var, pred_val, implied, py::arg("name") = name);
  }
  raise_invalid(
      "Indicator constraints can only be triggered by a single binary variable at a given value");
}

py::object add_range(py::handle self, py::handle lhs, py::handle bounds, py::handle name) {
  // The dispatcher lets tuples through to here so that they get this message rather than a failed
  // subtraction.
  if (PyTuple_Check(bounds.ptr())) raise_invalid("Range constraint requires a list [lb,ub]");
  if (rt::check(PyObject_Length(bounds.ptr())) != 2) {
    raise_invalid("Range constraint requires two values");
  }
  py::object real = get(rt::global(kNumbers), kReal);
  py::object lower = rt::steal(PySequence_GetItem(bounds.ptr(), 0));
  py::object upper = rt::steal(PySequence_GetItem(bounds.ptr(), 1));
  // numbers.Real admits int, float and NumPy floats but neither strings nor complex numbers nor
  // variables.
  if (!rt::is_instance(lower, real) || !rt::is_instance(upper, real)) {
    raise_invalid("Range constraint requires numeric values");
  }
  return get(self, kAddRange)(lhs, lower, upper, name);
}

}  // namespace

py::object model_add_constr(py::handle self, py::handle tc, py::handle name) {
  py::object expr, sense;
  py::object tempconstr = rt::global(kTempConstr);
  // The direct roads demand the exact TempConstr type; an instance of a subclass skips them and is
  // handled by the attribute reads further down.
  if (Py_TYPE(tc.ptr()) == reinterpret_cast<PyTypeObject *>(tempconstr.ptr())) {
    // An empty object means the road declined and the next one is tried. Any held object, even
    // None, would count as the result and end the dispatch.
    if (py::object row = add_direct_nl_comparison(self, tc, name)) return row;
    if (py::object row = add_direct_comparison(self, tc, name)) return row;
    if (py::object rows = model_add_matrix_comparison(self, tc, name)) return rows;
    if (py::object rows = model_add_mnl_comparison(self, tc, name)) return rows;
  }
  if (rt::is_instance(tc, tempconstr)) {
    py::object lhs = get(tc, kLhs);
    sense = get(tc, kSense);
    py::object rhs = get(tc, kRhs);
    // The order of the checks matters: each special kind must be caught before the subtraction at
    // the end, which would treat both sides as ordinary terms.
    if (!plain_operand(lhs) || !plain_operand(rhs)) {
      if (instance_of(lhs, kMLinExpr)) return get(self, kAddNDConstr)(lhs, sense, name);
      if (instance_of(lhs, kMQuadExpr)) return get(self, kAddNDQConstr)(lhs, sense, name);
      if (instance_of(lhs, kNLExpr) || instance_of(rhs, kNLExpr)) {
        if (plain_member(self, kAddOneNLConstr)) {
          return model_add_one_nlconstr(self, lhs, sense, rhs, name);
        }
        return get(self, kAddOneNLConstr)(lhs, sense, rhs, name);
      }
      if (instance_of(lhs, kMNLExpr)) {
        // The call below passes no right-hand side, so a nonzero one would be lost.
        VOV_ASSERT(equals(rhs, py::float_(0.0)));
        return get(self, kAddMNLConstrZeroRhs)(lhs, sense, name);
      }
      if (instance_of(lhs, kGenExpr)) {
        raise_invalid("General expressions can only appear on the right hand side of a constraint");
      }
      if (instance_of(rhs, kGenExpr)) return add_general(self, lhs, sense, rhs, name);
      // With sense "I" the two fields are not sides of a row: lhs holds the trigger and rhs the
      // implied constraint.
      if (equals(sense, py::str("I"))) return add_indicator(self, lhs, rhs, name);
      if ((PyList_Check(rhs.ptr()) || PyTuple_Check(rhs.ptr())) &&
          sense_is(sense, get(rt::global(kVLN), kEqual))) {
        return add_range(self, lhs, rhs, name);
      }
    }
    // Both sides are folded into one expression, so x + y <= 3 is handed on as x + y - 3 with the
    // same sense and an implied right side of zero.
    expr = rt::steal(PyNumber_Subtract(lhs.ptr(), rhs.ptr()));
  } else if (Py_IS_TYPE(tc.ptr(), &PyBool_Type)) {
    // True is the row 0 <= 0 and False the row 1 <= 0 (0 <= -1): always and never satisfiable.
    py::int_ constant(tc.ptr() == Py_True ? 0 : 1);
    expr = rt::steal(
        PyObject_CallOneArg(reinterpret_cast<PyObject *>(g_state.linexpr), constant.ptr()));
    sense = less_equal();
  } else {
    raise_invalid("Invalid value for Model.addConstr");
  }
  return call_backend(self, expr, sense, name);
}

py::object model_add_constrs(py::handle self, py::handle constrs, py::handle name) {
  py::object key;
  try {
    key = rt::global(kGenexprKey)(constrs);
  } catch (py::error_already_set &e) {
    // Only an AttributeError is reworded as a missing index; every other exception passes on as it
    // was raised.
    if (!e.matches(PyExc_AttributeError)) throw;
    rt::raise(PyExc_KeyError, "Missing constraint index");
  }
  py::object d = rt::global(kTupledict)();
  const bool by_dict = PyDict_Check(name.ptr());
  const bool keys_as_names = !by_dict && equals(name, py::str("_"));
  py::object indexname = rt::global(kIndexName);
  // Looked up on the instance once, so an addConstr overridden in a subclass is used for each row
  // of the loop.
  py::object add_constr = get(self, kAddConstr);
  py::str empty("");
  py::object it = rt::steal(PyObject_GetIter(constrs.ptr()));
  while (true) {
    py::object c = py::reinterpret_steal<py::object>(PyIter_Next(it.ptr()));
    if (!c) {
      // PyIter_Next returns null both at the end and on an error, so a pending exception has to be
      // raised before the loop may stop.
      rt::throw_if_pending();
      break;
    }
    // The key is read after the iterator has advanced, so that it belongs to the constraint just
    // yielded; read earlier, it would lag one step behind.
    py::object k = rt::steal(PyObject_CallNoArgs(key.ptr()));
    py::object n;
    if (by_dict) {
      // An index absent from the dictionary gets the empty name instead of raising.
      n = get(name, kGet)(k, empty);
    } else if (keys_as_names) {
      n = k;
    } else {
      n = indexname(name, k);
    }
    py::object handle = add_constr(c, py::arg("name") = n);
    // A repeated index adds a second row to the model, but its handle replaces the first in the
    // dictionary. Rows added before a failure are not taken back here.
    rt::check(PyObject_SetItem(d.ptr(), k.ptr(), handle.ptr()));
  }
  return d;
}

}  // namespace vov::model
