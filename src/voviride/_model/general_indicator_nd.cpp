// Model._addNDGenConstrIndicator: one indicator constraint per element of a block of matrix
// arguments, walked with numpy.nditer and added through the one-constraint back end.
#include "general.h"

namespace vov::model {
namespace {

using namespace building;

using general::is_scalar;
using general::raise_invalid_argument;

// The lhs as an object array of LinExpr (L of the walk).
py::object lhs_array(py::handle np, py::handle lhs) {
  if (instance_of(lhs, kMVar)) {
    py::object e = get(rt::global(kMLinExpr), kFromMVar)(lhs, py::arg("force_full") = true);
    return get(e, kLearr);
  }
  if (instance_of(lhs, kMLinExpr)) {
    // Flattening works on the caller's own MLinExpr; a compact one is then expanded, because the
    // walk needs an array holding one LinExpr per element.
    rt::call_method(lhs, kFlatten);
    py::object e = py::reinterpret_borrow<py::object>(lhs);
    if (rt::truth(get(lhs, kIsCompact))) e = get(lhs, kToFull)();
    return get(e, kLearr);
  }
  if (is_var(lhs)) return np.attr(kArray.get())(general::linexpr_class()(lhs));
  if (is_linexpr(lhs)) {
    // Flattening changes the expression it is called on, so it is done on a copy.
    py::object copy = general::linexpr_class()(lhs);
    rt::call_method(copy, kFlatten);
    return np.attr(kArray.get())(copy);
  }
  if (rt::is_instance(lhs, np.attr(kNdarray.get()))) {
    // Numbers become constant expressions: zeros of the same shape, with the array added in place.
    // The result is assigned back because an in-place operator may return another object. The walk
    // later moves these constants to the right-hand side.
    py::object e = get(rt::global(kMLinExpr), kZerosFull)(get(lhs, kShape));
    e = rt::steal(PyNumber_InPlaceAdd(e.ptr(), lhs.ptr()));
    return get(e, kLearr);
  }
  if (is_scalar(lhs)) return np.attr(kArray.get())(general::linexpr_class()(lhs));
  raise_invalid_argument("Invalid lhs argument for general constraint of indicator type");
}

// _broadcast_shapes(a, b) == own, else ValueError "<what> <own> across <over> <other>".
void require_broadcast_into(py::handle own, py::handle other, const char *what, const char *over) {
  // Only other may stretch: own (2, 3) with other (3,) joins to (2, 3) and passes, while own (3,)
  // with other (2, 3) also joins to (2, 3), which is not own, and raises.
  py::object joint = rt::global(kBroadcastShapes)(own, other);
  if (!equals(joint, own)) {
    rt::raise(PyExc_ValueError, "broadcasting not allowed for %s %S across %s %S", what, own.ptr(),
              over, other.ptr());
  }
}

// One lhs element's terms; every element of a full-form expression is a LinExpr.
general::LinTerms element_of(py::handle e) {
  if (!is_linexpr(e)) rt::raise(PyExc_TypeError, "lhs elements must be LinExpr objects");
  return general::linexpr_terms(e);
}

py::object item(py::handle seq, Py_ssize_t i) {
  return rt::steal(PySequence_GetItem(seq.ptr(), i));
}

}  // namespace

// Argument types and shapes are checked before the first constraint is added. The result takes the
// joint shape of lhs and rhs; binval may stretch to binvar, and binvar to lhs. An lhs of shape (2,
// 3), a binvar of (3,) and an rhs of (2, 1) give six constraints. An error raised during the walk
// leaves the constraints added so far in place, as nothing here takes them back.
py::object model_add_nd_genconstr_indicator(py::handle self, py::handle binvar, py::handle binval,
                                            py::handle lhs, py::handle sense, py::handle rhs,
                                            py::handle name) {
  py::object np = rt::import("numpy");
  py::object ndarray = np.attr(kNdarray.get());
  py::object b;
  if (is_var(binvar)) {
    b = np.attr(kArray.get())(binvar);
  } else if (instance_of(binvar, kMVar)) {
    b = get(binvar, kVararr);
  } else {
    raise_invalid_argument("'binvar' must be a Var or MVar");
  }
  const bool binval_array = rt::is_instance(binval, ndarray);
  if (!binval_array && !is_scalar(binval)) {
    raise_invalid_argument("'binval' must be a scalar or ndarray");
  }
  py::object l = lhs_array(np, lhs);
  py::object r;
  if (rt::is_instance(rhs, ndarray)) {
    // Each element's row is added as the walk reaches it: a complex one is refused before the
    // first, not after those before it.
    rt::require_real(rhs, "argument 'rhs'");
    r = py::reinterpret_borrow<py::object>(rhs);
  } else if (is_scalar(rhs)) {
    r = np.attr(kArray.get())(rhs);
  } else {
    raise_invalid_argument("Invalid rhs argument for general constraint of indicator type");
  }
  py::object shape = rt::global(kBroadcastShapes)(get(l, kShape), get(r, kShape));
  if (binval_array) {
    require_broadcast_into(get(b, kShape), get(binval, kShape), "binvar shape", "binval shape");
  }
  require_broadcast_into(get(l, kShape), get(b, kShape), "constraint shape", "predicate shape");
  py::object g = np.attr(kEmpty.get())(py::arg("dtype") = "O", py::arg("shape") = shape);
  py::object mgenconstr = rt::global(kMGenConstr);
  // nditer refuses operands of size zero unless told otherwise, so an empty block returns here
  // with an empty MGenConstr.
  if (rt::to_long(get(g, kSize)) == 0) return mgenconstr(g);

  py::object n;
  if (rt::truth(name)) {
    py::object prefix = PyUnicode_CheckExact(name.ptr()) ? py::reinterpret_borrow<py::object>(name)
                                                         : rt::steal(PyObject_Str(name.ptr()));
    py::object names = rt::global(kNdIndexedNames)(prefix, shape);
    n = get(np.attr(kArray.get())(names, py::arg("dtype") = "O"), kReshape)(shape);
  } else {
    // Without a name, a single empty string is broadcast to each element.
    n = np.attr(kArray.get())("", py::arg("dtype") = "O");
  }

  // B, L and N are only read: they go in read-only, so a read-only _vararr walks as well, and
  // nothing is ever stored into the caller's arrays.
  py::list ops;
  // The order here fixes the chunk numbers read in the walk: 0 binvar, 1 binval, 2 lhs, 3 rhs, 4
  // names, 5 results.
  for (py::handle op : {b.ptr(), binval.ptr(), l.ptr(), r.ptr(), n.ptr(), g.ptr()}) ops.append(op);
  py::object it = open_nditer(np, ops, {"refs_ok", "external_loop", "reduce_ok", "buffered"},
                              {{"readonly"},
                               {"readonly"},
                               {"readonly"},
                               {"readonly"},
                               {"readonly"},
                               {"writeonly", "no_broadcast"}});
  // Looked up once for the whole walk; a replaced back end is called through its bound method.
  const bool direct = plain_member(self, kAddSingle);
  py::object add_single = direct ? py::object() : get(self, kAddSingle);
  within_nditer(it, [&](py::handle entered) {
    // external_loop hands out one-dimensional chunks rather than elements, so each chunk needs the
    // inner loop below.
    for (py::handle chunks : entered) {
      py::object bs = get(item(chunks, 0), kTolist)();
      py::object vals = item(chunks, 1);
      py::object ls = get(item(chunks, 2), kTolist)();
      py::object rs = item(chunks, 3);
      py::object ns = get(item(chunks, 4), kTolist)();
      py::object gs = item(chunks, 5);
      const Py_ssize_t count = rt::check(PyObject_Length(ls.ptr()));
      for (Py_ssize_t i = 0; i < count; ++i) {
        general::LinTerms e = element_of(rt::list_item(ls.ptr(), i));
        // As in the one-constraint form, the constant goes right: element x + 2 with rhs 5 is
        // added with 3.
        py::object r_i =
            rt::steal(PyNumber_Subtract(item(rs, i).ptr(), py::float_(e.constant).ptr()));
        py::object bv = item(vals, i);
        py::object handle = direct ? model_add_single_genconstr_indicator(
                                         self, rt::list_item(bs.ptr(), i), bv, e.vars, e.coeffs,
                                         sense, r_i, rt::list_item(ns.ptr(), i))
                                   : add_single(rt::list_item(bs.ptr(), i), bv, e.vars, e.coeffs,
                                                sense, r_i, rt::list_item(ns.ptr(), i));
        // With buffering, gs may be a temporary copy that numpy writes back later, so g is
        // complete after within_nditer has returned, not before.
        rt::check(PySequence_SetItem(gs.ptr(), i, handle.ptr()));
      }
    }
  });
  return mgenconstr(g);
}

}  // namespace vov::model
