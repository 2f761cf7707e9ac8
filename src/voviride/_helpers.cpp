// Module _helpers: the user-level modelling helpers quicksum and multidict, and the builders of
// nonlinear expressions (sqrt ... square, signpow).
#include <Python.h>

#include "voviride/expr_layout.h"
#include "voviride/expr_tree.h"
#include "voviride/runtime/runtime.h"
#include "voviride/runtime/sparse.h"

namespace {
namespace py = pybind11;
namespace rt = vov::rt;

// ---- Load-time state --------------------------------------------------------------------------

// The exact _core types whose fields quicksum writes directly (and which the nonlinear builders
// know to be term-based), and the coefficient it appends for a lone variable. Written once while
// the module executes, read only afterwards, kept for the process. A type whose instance size
// differs from the layout header is left null, which turns the direct road off and leaves every
// term to the expression classes' own addition.
const rt::Name kFromSqrt{"_from_sqrt"};
const rt::Name kFromSin{"_from_sin"};
const rt::Name kFromCos{"_from_cos"};
const rt::Name kFromTan{"_from_tan"};
const rt::Name kFromExp{"_from_exp"};
const rt::Name kFromLog{"_from_log"};
const rt::Name kFromLog2{"_from_log2"};
const rt::Name kFromLog10{"_from_log10"};
const rt::Name kFromLogistic{"_from_logistic"};
const rt::Name kFromTanh{"_from_tanh"};
const rt::Name kFromSquare{"_from_square"};

struct UnaryFactory {
  const rt::Name *name;  // the factory's name, as its builder is made with it
  long code;
  PyObject *function = nullptr;  // _ExprTree.<name> as the module loaded it
};

struct HelpersState {
  PyTypeObject *var = nullptr;
  PyTypeObject *linexpr = nullptr;
  PyTypeObject *quadexpr = nullptr;
  PyTypeObject *nlexpr = nullptr;
  PyTypeObject *exprtree = nullptr;
  PyObject *one = nullptr;  // the float 1.0
  // What the nonlinear builders call through the namespace, as the module loaded it: while the
  // namespace still holds these, the builders may do their work in C.
  PyObject *apply_nlfunc = nullptr;  // _apply_nlfunc
  PyObject *mvar = nullptr;          // MVar
  PyObject *mnlexpr = nullptr;       // MNLExpr
  PyObject *coerce_array = nullptr;  // MNLExpr._coerce_to_exprtree_array
  UnaryFactory unary[11] = {{&kFromSqrt, VLN_OPCODE_SQRT},         {&kFromSin, VLN_OPCODE_SIN},
                            {&kFromCos, VLN_OPCODE_COS},           {&kFromTan, VLN_OPCODE_TAN},
                            {&kFromExp, VLN_OPCODE_EXP},           {&kFromLog, VLN_OPCODE_LOG},
                            {&kFromLog2, VLN_OPCODE_LOG2},         {&kFromLog10, VLN_OPCODE_LOG10},
                            {&kFromLogistic, VLN_OPCODE_LOGISTIC}, {&kFromTanh, VLN_OPCODE_TANH},
                            {&kFromSquare, VLN_OPCODE_SQUARE}};
};
HelpersState g_state;

const rt::Name kWarnings{"warnings"};
const rt::Name kWarn{"warn"};
const rt::Name kLinExpr{"LinExpr"};
const rt::Name kTupledict{"tupledict"};
const rt::Name kTuplelist{"tuplelist"};
const rt::Name kMVar{"MVar"};
const rt::Name kMLinExpr{"MLinExpr"};
const rt::Name kMQuadExpr{"MQuadExpr"};
const rt::Name kQuicksum{"quicksum"};
const rt::Name kZip{"zip"};
const rt::Name kValues{"values"};
const rt::Name kKeys{"keys"};
const rt::Name kSum{"sum"};

constexpr const char *kTupledictDeprecated =
    "Calling quicksum on a tupledict is deprecated, use .sum() instead.";

// ---- Direct accumulation into exact LinExpr / QuadExpr ----------------------------------------
//
// Each function below either adds the term exactly as the accumulator's in-place addition would
// (same lists, same order, same float coefficients), or declines before changing anything, so
// that the caller hands the term to the Python protocol, which then produces its own result or
// error. Declining is always safe; only a failed allocation after a change is reported as an
// error, and the lists are put back first.

enum class Fast { kDone, kDecline, kError };

VovLinExprObject *as_le(PyObject *obj) {
  return reinterpret_cast<VovLinExprObject *>(obj);
}
VovQuadExprObject *as_qe(PyObject *obj) {
  return reinterpret_cast<VovQuadExprObject *>(obj);
}

bool is_exact(PyObject *obj, PyTypeObject *type) {
  return type != nullptr && Py_IS_TYPE(obj, type);
}

// Lists that other modules may have replaced: only well-formed parallel lists are written here.
bool parallel_lists(PyObject *a, PyObject *b, PyObject *c = nullptr) {
  if (a == nullptr || b == nullptr || !PyList_Check(a) || !PyList_Check(b)) return false;
  if (PyList_GET_SIZE(a) != PyList_GET_SIZE(b)) return false;
  if (c == nullptr) return true;
  return PyList_Check(c) && PyList_GET_SIZE(c) == PyList_GET_SIZE(a);
}

// The addition converts every coefficient it copies to a float; lists of exact floats can be
// copied as they stand, since 1.0 * c is c for every double.
bool exact_floats(PyObject *list) {
  rt::CriticalSection lock(list);  // the list is shared storage: another thread may replace items
  Py_ssize_t n = PyList_GET_SIZE(list);
  for (Py_ssize_t i = 0; i < n; ++i) {
    if (!PyFloat_CheckExact(PyList_GET_ITEM(list, i))) return false;  // borrowed under the lock
  }
  return true;
}

// A LinExpr whose whole value sits in its lists and constant, with float coefficients.
bool linexpr_copyable_lock_held(PyObject *le) {
  VovLinExprObject *e = as_le(le);
  return e->cont_ref == Py_None && parallel_lists(e->coeffs, e->vars) && exact_floats(e->coeffs);
}

// Appends src to each dst list; on failure the lists already extended are cut back.
bool extend_lists(std::initializer_list<std::pair<PyObject *, PyObject *>> dst_src) {
  PyObject *done[3];
  Py_ssize_t sizes[3];
  int count = 0;
  for (auto [dst, src] : dst_src) {
    Py_ssize_t n = PyList_GET_SIZE(dst);
    if (PyList_SetSlice(dst, n, n, src) < 0) {
      for (int k = 0; k < count; ++k) {
        PyList_SetSlice(done[k], sizes[k], PyList_GET_SIZE(done[k]), nullptr);
      }
      return false;
    }
    done[count] = dst;
    sizes[count] = n;
    ++count;
  }
  return true;
}

// le: an exact LinExpr whose section is held, with term's when term is a LinExpr.
Fast add_linear_lock_held(PyObject *le, PyObject *term) {
  VovLinExprObject *dst = as_le(le);
  if (PyFloat_CheckExact(term)) {
    dst->constant += PyFloat_AS_DOUBLE(term);
    return Fast::kDone;
  }
  if (PyLong_CheckExact(term)) {
    double value = PyLong_AsDouble(term);
    if (value == -1.0 && PyErr_Occurred()) {  // too large: the protocol raises its own error
      PyErr_Clear();
      return Fast::kDecline;
    }
    dst->constant += value;
    return Fast::kDone;
  }
  if (is_exact(term, g_state.var)) {
    if (!parallel_lists(dst->coeffs, dst->vars)) return Fast::kDecline;
    Py_ssize_t n = PyList_GET_SIZE(dst->coeffs);
    if (PyList_Append(dst->coeffs, g_state.one) < 0) return Fast::kError;
    if (PyList_Append(dst->vars, term) < 0) {
      PyList_SetSlice(dst->coeffs, n, n + 1, nullptr);
      return Fast::kError;
    }
    return Fast::kDone;
  }
  if (is_exact(term, g_state.linexpr)) {
    if (!parallel_lists(dst->coeffs, dst->vars) || !linexpr_copyable_lock_held(term)) {
      return Fast::kDecline;
    }
    VovLinExprObject *src = as_le(term);
    double constant = src->constant;  // read first: term may be le itself
    if (PyList_GET_SIZE(src->coeffs) == 1 && term != le) {
      // One term, as `c * x` makes it: appended, cheaper than a slice assignment. The items are
      // taken as new references: the lists are shared storage another thread may change.
      PyObject *c = PyList_GetItemRef(src->coeffs, 0);
      PyObject *v = c != nullptr ? PyList_GetItemRef(src->vars, 0) : nullptr;
      py::object coeff = py::reinterpret_steal<py::object>(c),
                 var = py::reinterpret_steal<py::object>(v);
      if (v == nullptr) {
        PyErr_Clear();
        return Fast::kDecline;
      }
      Py_ssize_t n = PyList_GET_SIZE(dst->coeffs);
      if (PyList_Append(dst->coeffs, coeff.ptr()) < 0) return Fast::kError;
      if (PyList_Append(dst->vars, var.ptr()) < 0) {
        PyList_SetSlice(dst->coeffs, n, n + 1, nullptr);
        return Fast::kError;
      }
      dst->constant += constant;
      return Fast::kDone;
    }
    if (!extend_lists({{dst->coeffs, src->coeffs}, {dst->vars, src->vars}})) return Fast::kError;
    dst->constant += constant;
    return Fast::kDone;
  }
  return Fast::kDecline;
}

Fast add_linear(PyObject *le, PyObject *term) {
  rt::CriticalSection lock(le, is_exact(term, g_state.linexpr) ? term : nullptr);
  return add_linear_lock_held(le, term);
}

bool is_linear_term(PyObject *term) {
  return PyFloat_CheckExact(term) || PyLong_CheckExact(term) || is_exact(term, g_state.var) ||
         is_exact(term, g_state.linexpr);
}

// qe: an exact QuadExpr. Linear terms go to its linear part; a QuadExpr term adds its quadratic
// terms, then its linear part, as the in-place addition does.
Fast add_quadratic(PyObject *qe, PyObject *term) {
  bool quad_term = is_exact(term, g_state.quadexpr);
  if (!quad_term && !is_linear_term(term)) return Fast::kDecline;
  rt::CriticalSection lock(qe, quad_term ? term : nullptr);
  VovQuadExprObject *dst = as_qe(qe);
  if (!is_exact(dst->linexpr, g_state.linexpr) ||
      !parallel_lists(dst->coeffs, dst->vars1, dst->vars2)) {
    return Fast::kDecline;
  }
  py::object dst_lin = py::reinterpret_borrow<py::object>(dst->linexpr);
  if (!quad_term) return add_linear(dst_lin.ptr(), term);

  VovQuadExprObject *src = as_qe(term);
  if (src->cont_ref != Py_None || !is_exact(src->linexpr, g_state.linexpr) ||
      !parallel_lists(src->coeffs, src->vars1, src->vars2) || !exact_floats(src->coeffs)) {
    return Fast::kDecline;
  }
  py::object src_lin = py::reinterpret_borrow<py::object>(src->linexpr);
  rt::CriticalSection lin_lock(dst_lin.ptr(), src_lin.ptr());
  if (!parallel_lists(as_le(dst_lin.ptr())->coeffs, as_le(dst_lin.ptr())->vars) ||
      !linexpr_copyable_lock_held(src_lin.ptr())) {
    return Fast::kDecline;
  }
  Py_ssize_t n = PyList_GET_SIZE(dst->coeffs);
  if (!extend_lists(
          {{dst->coeffs, src->coeffs}, {dst->vars1, src->vars1}, {dst->vars2, src->vars2}})) {
    return Fast::kError;
  }
  Fast lin = add_linear_lock_held(dst_lin.ptr(), src_lin.ptr());
  if (lin != Fast::kDone) {  // only an allocation can fail once the checks above passed
    for (PyObject *list : {dst->coeffs, dst->vars1, dst->vars2}) {
      PyList_SetSlice(list, n, PyList_GET_SIZE(list), nullptr);
    }
  }
  return lin;
}

// ---- quicksum ---------------------------------------------------------------------------------

// isinstance(obj, the module global `name`). A generator, list or tuple (what quicksum is given
// almost always) reports its own type as __class__, so for a class whose metaclass is type itself
// the subtype test is the whole answer; the general test would look __class__ up first.
bool is_instance_of_global(py::handle obj, const rt::Name &name) {
  py::object cls = rt::global(name);
  PyTypeObject *type = Py_TYPE(obj.ptr());
  if (Py_IS_TYPE(cls.ptr(), &PyType_Type) &&
      (type == &PyGen_Type || type == &PyList_Type || type == &PyTuple_Type)) {
    return PyType_IsSubtype(type, reinterpret_cast<PyTypeObject *>(cls.ptr())) != 0;
  }
  return rt::is_instance(obj, cls);
}

// Whether the first term of a sum may become the accumulator itself, as LinExpr() += term would
// make it: an exact LinExpr that only the caller holds (a reference count of one after
// PyIter_Next, which hands over a new reference), whose whole value sits in its own lists of
// exact floats, which nothing else holds either. Its constant becomes 0.0 + constant, as the
// addition makes it (a -0.0 turns 0.0). Only where the interpreter lock makes the counts exact.
bool adopt_first_term([[maybe_unused]] PyObject *term) {
#ifndef Py_GIL_DISABLED
  if (!is_exact(term, g_state.linexpr) || Py_REFCNT(term) != 1) return false;
  VovLinExprObject *e = as_le(term);
  if (!linexpr_copyable_lock_held(term) || !PyList_CheckExact(e->coeffs) ||
      !PyList_CheckExact(e->vars) || Py_REFCNT(e->coeffs) != 1 || Py_REFCNT(e->vars) != 1) {
    return false;
  }
  e->constant = 0.0 + e->constant;
  return true;
#else
  return false;
#endif
}

py::object quicksum(py::handle list_in) {
  py::object list = py::reinterpret_borrow<py::object>(list_in);
  if (is_instance_of_global(list, kTupledict)) {
    py::object warn = rt::global(kWarnings).attr(kWarn.get());
    warn(py::str(kTupledictDeprecated), py::handle(PyExc_DeprecationWarning));
    py::object self_fn = rt::global(kQuicksum);
    py::object values = rt::call_method(list, kValues);
    return self_fn(values);
  }
  for (const rt::Name *cls : {&kMVar, &kMLinExpr, &kMQuadExpr}) {
    if (is_instance_of_global(list, *cls)) {
      return list.attr(kSum.get())(py::arg("axis") = 0);
    }
  }
  // A sparse matrix gives its terms through its index arrays, which SciPy reads as they stand:
  // those of a checked copy, which nobody else can change.
  PyTypeObject *type = Py_TYPE(list.ptr());
  if (type != &PyList_Type && type != &PyTuple_Type && type != &PyGen_Type) {
    list = rt::checked_copy_if_sparse(list, "argument 'list'");
  }

  // One accumulator, added to in place; the direct road applies while it is an exact _core
  // expression, and any term it declines goes through `result += term`. When LinExpr is the
  // _core class, which makes nothing else happen, the accumulator is made at the first term, and
  // a fresh first term (c * x) is taken as it.
  py::object make = rt::global(kLinExpr);
  py::object result;
  const bool lazy =
      g_state.linexpr != nullptr && make.ptr() == reinterpret_cast<PyObject *>(g_state.linexpr);
  if (!lazy) result = make();
  py::object it = rt::steal(PyObject_GetIter(list.ptr()));
  while (PyObject *next = PyIter_Next(it.ptr())) {
    py::object term = py::reinterpret_steal<py::object>(next);
    if (!result) {
      if (adopt_first_term(term.ptr())) {
        result = std::move(term);
        continue;
      }
      result = make();
    }
    Fast done = Fast::kDecline;
    if (is_exact(result.ptr(), g_state.linexpr)) {
      done = add_linear(result.ptr(), term.ptr());
    } else if (is_exact(result.ptr(), g_state.quadexpr)) {
      done = add_quadratic(result.ptr(), term.ptr());
    }
    if (done == Fast::kError) rt::throw_pending();
    if (done == Fast::kDecline) {
      result = rt::steal(PyNumber_InPlaceAdd(result.ptr(), term.ptr()));
    }
  }
  rt::throw_if_pending();
  if (!result) result = make();
  return result;
}

// ---- multidict --------------------------------------------------------------------------------

py::object multidict(py::handle data) {
  py::object tupledict = rt::global(kTupledict);
  py::object d = tupledict(data);
  py::object keys = rt::call_method(d, kKeys);
  py::list dicts;
  dicts.append(rt::global(kTuplelist)(keys));

  // Values that cannot be split by position (one of them not iterable) keep the whole
  // dictionary as one tupledict instead.
  try {
    py::object zip = rt::global(kZip);
    py::object values = rt::call_method(d, kValues);
    py::object columns = rt::steal(
        PyObject_Call(zip.ptr(), rt::steal(PySequence_Tuple(values.ptr())).ptr(), nullptr));
    py::list per_position;
    py::object it = rt::steal(PyObject_GetIter(columns.ptr()));
    while (PyObject *next = PyIter_Next(it.ptr())) {
      py::object v = py::reinterpret_steal<py::object>(next);
      per_position.append(tupledict(zip(keys, v)));
    }
    rt::throw_if_pending();
    rt::steal(PySequence_InPlaceConcat(dicts.ptr(), per_position.ptr()));
  } catch (py::error_already_set &e) {
    if (!e.matches(PyExc_TypeError)) throw;
    dicts.append(d);
  }
  return dicts;
}

// ---- Nonlinear function builders --------------------------------------------------------------

const rt::Name kMNLExpr{"MNLExpr"};
const rt::Name kNLExpr{"NLExpr"};
const rt::Name kExprTree{"_ExprTree"};
const rt::Name kApplyNlfunc{"_apply_nlfunc"};
const rt::Name kCoerceArray{"_coerce_to_exprtree_array"};
const rt::Name kCoerceTree{"_coerce_to_exprtree"};
const rt::Name kFromSignpow{"_from_signpow"};
const rt::Name kVararr{"_vararr"};

bool is_matrix_argument(py::handle arg) {
  for (const rt::Name *cls : {&kMVar, &kMLinExpr, &kMQuadExpr, &kMNLExpr}) {
    if (rt::check(PyObject_IsInstance(arg.ptr(), rt::global(*cls).ptr())) != 0) return true;
  }
  return false;
}

// NLExpr(tree), with `nlexpr` the class as the namespace has it.
py::object new_nlexpr(py::handle nlexpr, py::handle tree) {
  return rt::steal(
      vov::tree::call_nlexpr(nlexpr.ptr(), tree.ptr(), g_state.nlexpr, g_state.exprtree));
}

// MNLExpr of NLExpr(tree_fn(tree)) over the trees of a matrix argument. Arrays with elements and
// at least one axis are mapped here in C order, one call of tree_fn and NLExpr per element;
// zero-size and 0-d arrays keep numpy.vectorize without output types, as the other element-wise
// builders of nonlinear expressions, with its results and errors for them.
py::object map_trees(py::handle arg, py::object tree_fn) {
  py::object numpy = rt::import("numpy");
  py::object trees = rt::global(kMNLExpr).attr(kCoerceArray.get())(arg);
  py::object nlexpr = rt::global(kNLExpr);
  py::object shape = trees.attr("shape");
  Py_ssize_t size = rt::check(PyNumber_AsSsize_t(trees.attr("size").ptr(), PyExc_OverflowError));
  if (size == 0 || PyTuple_GET_SIZE(shape.ptr()) == 0) {
    auto element = py::cpp_function([tree_fn, nlexpr](py::handle x) { return nlexpr(tree_fn(x)); });
    return rt::global(kMNLExpr)(numpy.attr("vectorize")(element)(trees));
  }
  // A list of the elements in C order, then one NLExpr per element into a list of the same length.
  py::object items = trees.attr("ravel")().attr("tolist")();
  py::list out(size);
  for (Py_ssize_t i = 0; i < size; ++i) {
    py::object node =
        rt::steal(PyObject_CallOneArg(tree_fn.ptr(), PyList_GET_ITEM(items.ptr(), i)));
    py::object expr = new_nlexpr(nlexpr, node);
    PyList_SET_ITEM(out.ptr(), i, expr.release().ptr());
  }
  // fromiter takes each element as it is, where array() would probe it for the sequence protocol.
  py::object flat = numpy.attr("fromiter")(out, py::arg("dtype") = "O", py::arg("count") = size);
  return rt::global(kMNLExpr)(flat.attr("reshape")(shape));
}

// An argument of an exact _core expression class or a plain number: none of the matrix classes
// claims it, so their four isinstance tests can be skipped.
bool surely_term_based(py::handle arg) {
  PyTypeObject *type = Py_TYPE(arg.ptr());
  return type == g_state.var || type == g_state.linexpr || type == g_state.quadexpr ||
         type == g_state.nlexpr || type == &PyFloat_Type || type == &PyLong_Type;
}

py::object call_one(py::handle fn, py::handle arg) {
  return rt::steal(PyObject_CallOneArg(fn.ptr(), arg.ptr()));
}

// The opcode of `nl_func` when it is one of _ExprTree's one-operand factories and the node and
// expression classes in the namespace are _core's own, so that its nodes and their NLExpr can be
// made in C exactly as the calls make them; else -1.
long unary_code(py::handle nl_func) {
  if (g_state.exprtree == nullptr || g_state.nlexpr == nullptr ||
      rt::global(kNLExpr).ptr() != reinterpret_cast<PyObject *>(g_state.nlexpr)) {
    return -1;
  }
  for (const UnaryFactory &f : g_state.unary) {
    if (f.function == nl_func.ptr()) return f.code;
  }
  return -1;
}

// NLExpr(node `code` over the variable node of `var`), for an exact Var: what the factories and
// the NLExpr class make of it.
py::object unary_of_var(PyObject *var, long code) {
  return rt::steal(
      vov::tree::new_unary_of_var(g_state.exprtree, g_state.var, g_state.nlexpr, var, code));
}

// map_trees of an exact MVar with a factory of opcode `code`, made here in one C loop: the NLExpr
// of each variable (unary_of_var) into a new object array of the MVar's shape, without the
// variable-node array and the per-element calls. Null when the conversion into variable nodes is
// not _core's own, and for the arrays that map_trees takes as they are (zero-size or 0-d, or
// variables not all exact Var).
py::object map_mvar_unary(py::handle arg, long code) {
  if (g_state.var == nullptr ||
      Py_TYPE(arg.ptr()) != reinterpret_cast<PyTypeObject *>(g_state.mvar) ||
      rt::global(kMVar).ptr() != g_state.mvar || rt::global(kMNLExpr).ptr() != g_state.mnlexpr ||
      rt::getattr(rt::global(kMNLExpr), kCoerceArray).ptr() != g_state.coerce_array) {
    return {};
  }
  py::object numpy = rt::import("numpy");
  py::object vararr = rt::getattr(arg, kVararr);
  if (Py_TYPE(vararr.ptr()) != reinterpret_cast<PyTypeObject *>(numpy.attr("ndarray").ptr())) {
    return {};
  }
  py::object shape = vararr.attr("shape");
  if (PyTuple_GET_SIZE(shape.ptr()) == 0) return {};
  py::object vars = vararr.attr("flatten")();  // a copy of our own, in C order
  rt::Buffer held(vars, PyBUF_FORMAT | PyBUF_C_CONTIGUOUS);
  const Py_buffer &v = held.view();
  if (held.item_code() != 'O' || v.len == 0) return {};
  auto **items = static_cast<PyObject **>(v.buf);
  const Py_ssize_t n = v.len / v.itemsize;
  for (Py_ssize_t i = 0; i < n; ++i) {
    if (Py_TYPE(items[i]) != g_state.var) return {};
  }
  py::object out = numpy.attr("empty")(n, py::arg("dtype") = "O");
  rt::BufferView<PyObject *> slots(out, PyBUF_WRITABLE);  // new, so C-contiguous
  for (Py_ssize_t i = 0; i < n; ++i) rt::store(slots[i], unary_of_var(items[i], code));
  return rt::global(kMNLExpr)(out.attr("reshape")(shape));
}

py::object apply_nlfunc(py::handle arg, py::handle nl_func) {
  if (!surely_term_based(arg) && is_matrix_argument(arg)) {
    long code = unary_code(nl_func);
    if (code >= 0) {
      if (py::object done = map_mvar_unary(arg, code)) return done;
    }
    return map_trees(arg, py::reinterpret_borrow<py::object>(nl_func));
  }
  py::object nlexpr = rt::global(kNLExpr);
  if (Py_TYPE(arg.ptr()) == g_state.var) {
    long code = unary_code(nl_func);
    if (code >= 0) return unary_of_var(arg.ptr(), code);
  }
  py::object root = call_one(rt::getattr(nlexpr, kCoerceTree), arg);
  return new_nlexpr(nlexpr, call_one(nl_func, root));
}

// NLExpr(node `code` over the root of an exact NLExpr whose root is an exact node): what
// _apply_nlfunc makes of it through NLExpr._coerce_to_exprtree and the factory. Null for any
// other expression.
py::object unary_of_nlexpr(PyObject *expr, long code) {
  if (Py_TYPE(expr) != g_state.nlexpr) return {};
  py::object root = py::reinterpret_steal<py::object>(VovNLExpr_GetRootRef(expr));
  if (!root || Py_TYPE(root.ptr()) != g_state.exprtree) return {};
  py::object node =
      rt::steal(vov::tree::new_unary_node(g_state.exprtree, g_state.var, code, root.ptr()));
  PyObject *cls = reinterpret_cast<PyObject *>(g_state.nlexpr);
  return rt::steal(vov::tree::call_nlexpr(cls, node.ptr(), g_state.nlexpr, g_state.exprtree));
}

// The opcode of the one-operand factory named `name`, from the table of the factories.
long opcode_of_factory(const rt::Name &name) {
  for (const UnaryFactory &f : g_state.unary) {
    if (f.name == &name) return f.code;
  }
  return -1;
}

template <const rt::Name &Factory>
py::object nl_builder(py::handle expr) {
  const long code = opcode_of_factory(Factory);
  py::object tree_cls = rt::global(kExprTree);
  py::object apply = rt::global(kApplyNlfunc);
  // The module's own _apply_nlfunc over _core's own node class, whose factories cannot be
  // replaced (the class is immutable): an exact Var or NLExpr has its node and expression made
  // here, as that body would make them, while the namespace's NLExpr is _core's own too.
  const bool own = apply.ptr() == g_state.apply_nlfunc && g_state.exprtree != nullptr &&
                   tree_cls.ptr() == reinterpret_cast<PyObject *>(g_state.exprtree);
  if (own && code >= 0 && g_state.nlexpr != nullptr &&
      rt::global(kNLExpr).ptr() == reinterpret_cast<PyObject *>(g_state.nlexpr)) {
    if (Py_TYPE(expr.ptr()) == g_state.var) return unary_of_var(expr.ptr(), code);
    if (py::object done = unary_of_nlexpr(expr.ptr(), code)) return done;
  }
  py::object factory = rt::getattr(tree_cls, Factory);
  // The module's own _apply_nlfunc: its body, without the call's argument binding.
  if (apply.ptr() == g_state.apply_nlfunc) return apply_nlfunc(expr, factory);
  PyObject *args[] = {expr.ptr(), factory.ptr()};
  return rt::steal(PyObject_Vectorcall(apply.ptr(), args, 2, nullptr));
}

py::object signpow(py::handle base, py::handle exponent) {
  py::object signpow_factory = rt::global(kExprTree).attr(kFromSignpow.get());
  py::object nlexpr = rt::global(kNLExpr);
  if (is_matrix_argument(base)) {
    py::object numpy = rt::import("numpy");
    py::object trees = rt::global(kMNLExpr).attr(kCoerceArray.get())(base);
    py::object tree2 = nlexpr.attr(kCoerceTree.get())(exponent);
    auto element = py::cpp_function([signpow_factory, nlexpr, tree2](py::handle tree1) {
      return nlexpr(signpow_factory(tree1, tree2));
    });
    return rt::global(kMNLExpr)(numpy.attr("vectorize")(element)(trees));
  }
  py::object tree1 = nlexpr.attr(kCoerceTree.get())(base);
  py::object tree2 = nlexpr.attr(kCoerceTree.get())(exponent);
  return nlexpr(signpow_factory(tree1, tree2));
}

#define VOV_NL_DOC(call, what, example)                                                        \
  "ROUTINE:\n  " call                                                                          \
  "\n\n"                                                                                       \
  "PURPOSE:\n  Return an expression representing the " what                                    \
  " of the argument.\n\n"                                                                      \
  "ARGUMENTS:\n  expr: A voviride modeling object or numeric value.\n\n"                       \
  "RETURN VALUE:\n  An NLExpr for a term-based modeling object or numeric value, an MNLExpr\n" \
  "  for a matrix-friendly modeling object.\n\n"                                               \
  "EXAMPLE:\n  x = model.addVar()\n  expr = " example

constexpr const char *kSignpowDoc =
    "ROUTINE:\n  signpow(base, exponent)\n\n"
    "PURPOSE:\n  Return an expression representing the signed power of the base,\n"
    "  signpow(x, a) = sign(x) * abs(x) ** a.\n\n"
    "ARGUMENTS:\n  base: A voviride modeling object or numeric value.\n"
    "  exponent: A scalar numeric value >= 1\n\n"
    "RETURN VALUE:\n  An NLExpr for a term-based modeling object or numeric value, an MNLExpr\n"
    "  for a matrix-friendly modeling object.\n\n"
    "EXAMPLE:\n  x = model.addVar()\n  expr = signpow(x, 2.0)";

// ---- Tables and load --------------------------------------------------------------------------

constexpr const char *kQuicksumDoc =
    "ROUTINE:\n  quicksum(list)\n\n"
    "PURPOSE:\n  A quicker version of the Python built-in 'sum' function for building voviride "
    "expressions.\n\n"
    "ARGUMENTS:\n  list: A list of terms.\n\n"
    "RETURN VALUE:\n  An expression that represents the sum of the input arguments.\n\n"
    "EXAMPLE:\n"
    "  expr = quicksum([x, y, z])\n"
    "  expr = quicksum([1.0, 2*y, 3*z*z])";

constexpr const char *kMultidictDoc =
    "ROUTINE:\n  multidict(data)\n\n"
    "PURPOSE:\n  Split a single dictionary into multiple dictionaries.\n\n"
    "ARGUMENTS:\n  data: A dictionary that maps each key to a list of 'n' values.\n\n"
    "RETURN VALUE:\n  A list of the shared keys, followed by individual tupledicts.\n\n"
    "EXAMPLE:\n"
    "  (keys, dict1, dict2) = multidict({'key1': [1, 2],\n"
    "                                    'key2': [1, 3],\n"
    "                                    'key3': [1, 4]})";

const rt::FunctionDef kFunctions[] = {
    rt::def<quicksum>("quicksum", "list", kQuicksumDoc),
    rt::def<multidict>("multidict", "data", kMultidictDoc),
    rt::def<apply_nlfunc>("_apply_nlfunc", "arg, nl_func"),
    rt::def<nl_builder<kFromSqrt>>("sqrt", "expr",
                                   VOV_NL_DOC("sqrt(expr)", "square root", "sqrt(x)")),
    rt::def<nl_builder<kFromSin>>("sin", "expr", VOV_NL_DOC("sin(expr)", "sine", "sin(x)")),
    rt::def<nl_builder<kFromCos>>("cos", "expr", VOV_NL_DOC("cos(expr)", "cosine", "cos(x)")),
    rt::def<nl_builder<kFromTan>>("tan", "expr",
                                  VOV_NL_DOC("tan(expr)", "tangent function", "tan(x)")),
    rt::def<nl_builder<kFromExp>>("exp", "expr",
                                  VOV_NL_DOC("exp(expr)", "e raised to the power", "exp(x)")),
    rt::def<nl_builder<kFromLog>>("log", "expr",
                                  VOV_NL_DOC("log(expr)", "natural logarithm", "log(x)")),
    rt::def<nl_builder<kFromLog2>>("log2", "expr",
                                   VOV_NL_DOC("log2(expr)", "base 2 logarithm", "log2(x)")),
    rt::def<nl_builder<kFromLog10>>("log10", "expr",
                                    VOV_NL_DOC("log10(expr)", "base 10 logarithm", "log10(x)")),
    rt::def<nl_builder<kFromLogistic>>(
        "logistic", "expr", VOV_NL_DOC("logistic(expr)", "logistic function", "logistic(x)")),
    rt::def<nl_builder<kFromTanh>>(
        "tanh", "expr", VOV_NL_DOC("tanh(expr)", "hyperbolic tangent function", "tanh(x)")),
    rt::def<nl_builder<kFromSquare>>("square", "expr",
                                     VOV_NL_DOC("square(expr)", "square", "square(x)")),
    rt::def<signpow>("signpow", "base, exponent", kSignpowDoc),
};

// The imported class when it is a type of the expected instance size, else null (borrowed: the
// class lives in _core, which stays loaded for the process).
PyTypeObject *layout_type(const char *name, Py_ssize_t size) {
  py::object cls = rt::global(name);
  if (!PyType_Check(cls.ptr())) return nullptr;
  auto *type = reinterpret_cast<PyTypeObject *>(cls.ptr());
  if (size != 0 && type->tp_basicsize != size) return nullptr;
  return reinterpret_cast<PyTypeObject *>(Py_NewRef(type));  // kept for the process
}

void define() {
  rt::set_global("warnings", rt::import("warnings"));
  rt::import_from("voviride._core",
                  {"Var", "LinExpr", "QuadExpr", "NLExpr", "_ExprTree", "tupledict", "tuplelist"});
  rt::import_from("voviride._tensorkit", {"MVar", "MLinExpr", "MQuadExpr", "MNLExpr"});
  if (g_state.one == nullptr) {
    g_state.var = layout_type("Var", 0);
    g_state.linexpr = layout_type("LinExpr", sizeof(VovLinExprObject));
    g_state.quadexpr = layout_type("QuadExpr", sizeof(VovQuadExprObject));
    g_state.nlexpr = layout_type("NLExpr", sizeof(VovNLExprObject));
    g_state.exprtree = layout_type("_ExprTree", sizeof(VovExprTreeObject));
    g_state.one = rt::steal(PyFloat_FromDouble(1.0)).release().ptr();
    rt::enable_deferred_refcount(g_state.one);
  }
  rt::add_functions(kFunctions);
  if (g_state.apply_nlfunc == nullptr) {  // kept for the process, as the types above
    g_state.apply_nlfunc = rt::global(kApplyNlfunc).release().ptr();
    g_state.mvar = rt::global(kMVar).release().ptr();
    g_state.mnlexpr = rt::global(kMNLExpr).release().ptr();
    g_state.coerce_array = rt::getattr(rt::global(kMNLExpr), kCoerceArray).release().ptr();
    if (g_state.exprtree != nullptr) {
      py::handle tree(reinterpret_cast<PyObject *>(g_state.exprtree));
      for (UnaryFactory &f : g_state.unary) {
        f.function = py::object(tree.attr(f.name->get())).release().ptr();
      }
    }
  }
}

const rt::ModuleDef kModule{.name = "_helpers", .define = define};

}  // namespace

VOV_MODULE(_helpers, kModule)
