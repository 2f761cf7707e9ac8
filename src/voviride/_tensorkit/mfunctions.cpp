// Module functions of _tensorkit: array copies and the stacking functions vstack, hstack and
// concatenate, which join matrix objects of one kind through the NumPy routine of that name.
#include <functional>

#include "tensorkit.h"

namespace vov::tk {
namespace {

// The state is read through the Python attribute, not from C++ fields, so one helper serves linear
// and quadratic expressions alike. The callers here use it before they assert the class of obj, so
// a wrong kind of object meets this attribute lookup first.
bool compact(py::handle obj) {
  return rt::steal(PyObject_GetAttr(obj.ptr(), kIsCompact.ptr())).cast<bool>();
}

// `obj += other` as Python runs it: the in-place result, whatever object it is.
py::object iadd(py::handle obj, py::handle other) {
  return rt::steal(PyNumber_InPlaceAdd(obj.ptr(), other.ptr()));
}

// Gives the element array of obj as a linear expression in full form. The detour through the full
// form is needed because a compact MLinExpr holds None in that field. Arrays and variables are
// first turned into a full MLinExpr.
py::object copy_learr(py::handle obj) {
  py::object numpy = np();
  py::object full;
  if (rt::is_instance(obj, numpy.attr("ndarray"))) {
    // Starting from zeros() instead could give a compact expression, for instance for shape (3,),
    // and that has no element array to return.
    full = iadd(rt::global(kMLinExpr).attr("_zeros_full")(obj.attr("shape")), obj);
  } else if (rt::is_instance(obj, rt::global(kMVar))) {
    // Without force_full a variable of shape (n,) would come back compact, and the attribute read
    // at the end would be None.
    full = rt::global(kMLinExpr).attr("_from_mvar")(obj, py::arg("force_full") = true);
  } else {
    bool is_compact = compact(obj);
    VOV_ASSERT(rt::is_instance(obj, rt::global(kMLinExpr)));
    full = is_compact ? obj.attr("_to_full")() : obj.attr("_copy_full")();
  }
  return full.attr(kLearr.get());
}

// Returns the pair (quadratic elements, linear elements) for one operand. The two arrays are
// joined separately later, so both are brought to full form here and must have the same shape.
py::object copy_learr_qearr(py::handle obj) {
  py::object numpy = np();
  py::object quad;
  if (rt::is_instance(obj, numpy.attr("ndarray")) || rt::is_instance(obj, rt::global(kMVar)) ||
      rt::is_instance(obj, rt::global(kMLinExpr))) {
    // Lower kinds are added onto a full quadratic zero, so that both element arrays exist even
    // when the operand has no quadratic terms at all.
    quad = iadd(rt::global(kMQuadExpr).attr("_zeros_full")(obj.attr("shape")), obj);
  } else {
    bool is_compact = compact(obj);
    VOV_ASSERT(rt::is_instance(obj, rt::global(kMQuadExpr)));
    quad = is_compact ? obj.attr("_to_full")() : obj.attr("_copy_full")();
  }
  py::object ndle = quad.attr(kNdle.get());
  // The linear part is an expression with a state of its own and may still be compact after the
  // quadratic one was made full; only its full form has the element array read below.
  if (compact(ndle)) ndle = ndle.attr("_to_full")();
  py::object qearr = quad.attr(kQearr.get());
  py::object learr = ndle.attr(kLearr.get());
  VOV_ASSERT(qearr.attr("shape").equal(learr.attr("shape")));
  return py::make_tuple(qearr, learr);
}

// True when every element of tup is an instance of one of the classes (a tuple of them).
bool all_instances(py::handle tup, py::handle classes) {
  // An empty tup gives true. Each call starts a new iteration, and apply_routine makes several, so
  // tup has to be a container that can be walked repeatedly, not a one-shot iterator.
  py::object it = rt::steal(PyObject_GetIter(tup.ptr()));
  while (PyObject *item = PyIter_Next(it.ptr())) {
    py::object obj = py::reinterpret_steal<py::object>(item);
    if (!rt::is_instance(obj, classes)) return false;
  }
  // PyIter_Next returns null both at the end and on an error; without this check a failing
  // iterator would count as a full match.
  rt::throw_if_pending();
  return true;
}

// [f(e) for e in tup]
py::list mapped(py::handle tup, const std::function<py::object(py::handle)> &f) {
  py::list out;
  py::object it = rt::steal(PyObject_GetIter(tup.ptr()));
  while (PyObject *item = PyIter_Next(it.ptr())) {
    py::object obj = py::reinterpret_steal<py::object>(item);
    out.append(f(obj));
  }
  rt::throw_if_pending();
  return out;
}

// Tries the kinds from narrow to wide and returns at the first that fits all operands: (MVar,
// MVar) gives an MVar, (MVar, ndarray) an MLinExpr, and one MQuadExpr among them an MQuadExpr. The
// order matters, because each later test also accepts what the earlier expression tests accept.
py::object apply_routine(py::handle numpyfunc, py::handle tup) {
  py::object numpy = np();
  py::object ndarray = numpy.attr("ndarray");
  py::object mvar = rt::global(kMVar), mlinexpr = rt::global(kMLinExpr);
  py::object mquadexpr = rt::global(kMQuadExpr), mnlexpr = rt::global(kMNLExpr);
  py::handle fn = numpyfunc;

  // The handle kinds join their own element arrays and keep the very handles.
  struct HandleKind {
    const rt::Name &cls;
    const char *field;
  };
  // MConstr and MGenConstr use the same field name, so the class is what tells them apart. An
  // empty tup matches the first entry, and NumPy's routine then gets an empty list, which it
  // refuses.
  const HandleKind handle_kinds[] = {{kMVar, "_vararr"},
                                     {kMConstr, "_constrarr"},
                                     {kMQConstr, "_qconstrarr"},
                                     {kMGenConstr, "_constrarr"}};
  for (const HandleKind &k : handle_kinds) {
    py::object cls = rt::global(k.cls);
    if (!all_instances(tup, py::make_tuple(cls))) continue;
    py::list arrays = mapped(tup, [&](py::handle e) { return e.attr(k.field); });
    return cls(fn(arrays));
  }
  // Inputs made up of variables alone have returned above. Plain arrays alone do match here, so
  // stacking two ndarrays gives an MLinExpr of constants.
  if (all_instances(tup, py::make_tuple(ndarray, mvar, mlinexpr))) {
    py::object copy = rt::global(kCopyLearr);
    py::list arrays = mapped(tup, [&](py::handle e) { return copy(e); });
    return mlinexpr(fn(arrays));
  }
  if (all_instances(tup, py::make_tuple(ndarray, mvar, mlinexpr, mquadexpr))) {
    py::object copy = rt::global(kCopyLearrQearr);
    py::list pairs = mapped(tup, [&](py::handle e) { return copy(e); });
    py::list qearrs, learrs;
    for (py::handle pair : pairs) {
      qearrs.append(pair[py::int_(0)]);
      learrs.append(pair[py::int_(1)]);
    }
    // Both lists are in operand order and go through the same routine, so position (i, j) of the
    // two results belongs to the same source element.
    py::object qearr = fn(qearrs);
    py::object learr = fn(learrs);
    py::object ndle = mlinexpr(learr);
    return mquadexpr(py::arg("qearr") = qearr, py::arg("ndle") = ndle);
  }
  if (all_instances(tup, py::make_tuple(ndarray, mvar, mlinexpr, mquadexpr, mnlexpr))) {
    py::object coerce = mnlexpr.attr("_coerce_to_exprtree_array");
    py::list trees = mapped(tup, [&](py::handle e) { return coerce(e); });
    py::object stacked = fn(trees);
    // With otypes given, numpy.vectorize need not call the wrapped class on a first element to
    // find the output type, and an empty stacked array is accepted too.
    py::list otypes;
    otypes.append(py::str("object"));
    py::object wrap = numpy.attr("vectorize")(rt::global(kNLExpr), py::arg("otypes") = otypes);
    return mnlexpr(wrap(stacked));
  }
  // Reached by mixtures without a common kind, such as an MVar beside an MConstr, and by operands
  // that are plain lists.
  throw py::value_error("Invalid types for array manipulation routine");
}

py::object vstack(py::handle tup) {
  py::object numpy = np();
  return rt::global(kApplyRoutine)(numpy.attr("vstack"), tup);
}

py::object hstack(py::handle tup) {
  py::object numpy = np();
  return rt::global(kApplyRoutine)(numpy.attr("hstack"), tup);
}

py::object concatenate(py::handle tup, py::handle axis) {
  py::object numpy = np();
  py::object functools = rt::import("functools");
  // The routine is later called with the list of arrays as its one argument, so the axis has to be
  // bound beforehand.
  py::object fn = functools.attr("partial")(numpy.attr("concatenate"), py::arg("axis") = axis);
  return rt::global(kApplyRoutine)(fn, tup);
}

constexpr const char *kVstackDoc =
    "ROUTINE:\n  vstack(tup)\n\n"
    "PURPOSE:\n  Stack arrays in sequence vertically (row wise).\n\n"
    "ARGUMENTS:\n  tup: A sequence of matrix-friendly API objects\n\n"
    "RETURN VALUE:\n  A matrix-friendly API object. The return type depends on the types\n"
    "  of the input objects.\n\n"
    "EXAMPLE\n"
    "  X = model.addMVar((n, k))\n"
    "  Y = model.addMVar((m, k))\n"
    "  XY = vp.vstack((X, Y))     # (n+m, k) MVar";
constexpr const char *kHstackDoc =
    "ROUTINE:\n  hstack(tup)\n\n"
    "PURPOSE:\n  Stack arrays in sequence horizontally (column wise).\n\n"
    "ARGUMENTS:\n  tup: A sequence of matrix-friendly API objects\n\n"
    "RETURN VALUE:\n  A matrix-friendly API object. The return type depends on the types\n"
    "  of the input objects.\n\n"
    "EXAMPLE\n"
    "  X = model.addMVar((k, n))\n"
    "  Y = model.addMVar((k, m))\n"
    "  XY = vp.hstack((X, Y))     # (k, n+m) MVar";
constexpr const char *kConcatenateDoc =
    "ROUTINE:\n  concatenate(tup, axis=0)\n\n"
    "PURPOSE:\n  Join a sequence of arrays along an existing axis.\n\n"
    "ARGUMENTS:\n  tup: A sequence of matrix-friendly API objects\n\n"
    "RETURN VALUE:\n  A matrix-friendly API object. The return type depends on the types\n"
    "  of the input objects.\n\n"
    "EXAMPLE\n"
    "  X = model.addMVar((k, n))\n"
    "  Y = model.addMVar((k, m))\n"
    "  XY = vp.concatenate((X, Y), axis=1)  # (k, n+m) MVar";

// The parameter strings carry the defaults: concatenate called without an axis joins along axis 0.
const rt::FunctionDef kFunctions[] = {
    rt::def<copy_learr>("_copy_learr", "obj"),
    rt::def<copy_learr_qearr>("_copy_learr_qearr", "obj"),
    rt::def<apply_routine>("_apply_array_manipulation_routine", "numpyfunc, tup"),
    rt::def<vstack>("vstack", "tup", kVstackDoc),
    rt::def<hstack>("hstack", "tup", kHstackDoc),
    rt::def<concatenate>("concatenate", "tup, axis=0", kConcatenateDoc),
};

}  // namespace

// The span only views the table, which has static storage, so it stays valid after the call.
std::span<const rt::FunctionDef> module_functions() {
  return kFunctions;
}

}  // namespace vov::tk
