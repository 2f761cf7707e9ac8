// Class MNLExpr of module _tensorkit: the matrix nonlinear expression, an array of NLExpr
// objects built element by element over expression-tree nodes.
#include <array>
#include <string>
#include <vector>

#include "tensorkit.h"
#include "voviride/expr_tree.h"

namespace vov::tk {
namespace {

py::object nlexpr_cls() {
  return rt::global(kNLExpr);
}
py::object tree_cls() {
  return rt::global(kExprTree);
}
// Fetches a node-building callable from the ExprTree class, such as the one for plus or multiply.
// The operators below pass these callables around as `func` and apply them to roots, not to NLExpr
// objects.
py::object factory(const rt::Name &name) {
  return attr(tree_cls(), name);
}
// Goes through the Python class, so mnl_init runs and stores `arr` itself without a copy. A handle
// made from a NumPy view therefore shares its NLExpr objects with the source.
py::object mnlexpr_new(py::handle arr) {
  return rt::global(kMNLExpr)(arr);
}
py::object nlearr_of(py::handle self) {
  return attr(self, kNlearr);
}

// numpy.vectorize(fn), with otypes ["object"] when `object_out`: then every element is visited
// once and zero-size inputs give zero-size results; without it NumPy probes the first element and
// refuses zero-size inputs.
py::object vectorize(py::object fn, bool object_out) {
  // To find the output type NumPy makes an extra call of fn on the first element, so fn should do
  // no more than build and return a new value.
  if (!object_out) return np().attr("vectorize")(fn);
  py::list otypes;
  otypes.append("object");
  return np().attr("vectorize")(fn, py::arg("otypes") = otypes);
}

// fn(elements...) over object arrays of one shape, in C order, into a new object array of that
// shape; None unless the arrays share a shape with elements on at least one axis, and then the
// caller keeps numpy.vectorize, with its broadcasting, results and errors for the other cases.
template <typename Fn>
py::object map_same_shape(std::initializer_list<py::handle> arrays, Fn &&fn) {
  py::object shape = attr(*arrays.begin(), kShape);
  for (py::handle a : arrays) {
    // Whole shape tuples are compared, so (3,) and (1, 3) give None here although NumPy could
    // broadcast them.
    if (!equals(attr(a, kShape), shape)) return py::none();
  }
  // A 0-d array needs its own test: the product over an empty shape is 1, so the zero-size test
  // below would let it through.
  if (PyTuple_GET_SIZE(shape.ptr()) == 0) return py::none();
  Py_ssize_t size = 1;
  for (py::handle extent : shape) size *= rt::check(PyNumber_AsSsize_t(extent.ptr(), nullptr));
  if (size == 0) return py::none();
  std::vector<py::object> items;
  // ravel gives C order whatever the memory layout, so one index i means the same position in each
  // list. For shape (2, 3), i = 4 is element (1, 1), and the final reshape puts the result back
  // there.
  for (py::handle a : arrays) items.push_back(call_method(call_method(a, kRavel), kTolist));
  py::list out(size);
  for (Py_ssize_t i = 0; i < size; ++i) {
    py::object value = fn(items, i);
    // The new list starts with empty slots, and PyList_SET_ITEM takes over the reference that
    // release() gives up. If fn throws midway, list deallocation copes with the slots still empty.
    PyList_SET_ITEM(out.ptr(), i, value.release().ptr());
  }
  // fromiter takes each element as it is, where array() would probe it for the sequence protocol.
  py::object flat = np().attr("fromiter")(out, py::arg("dtype") = "O", py::arg("count") = size);
  return flat.attr("reshape")(shape);
}

// Element i of the k-th list of map_same_shape.
PyObject *item(const std::vector<py::object> &items, std::size_t k, Py_ssize_t i) {
  // A borrowed reference without a bounds check: it is good as long as `items` lives, and i must
  // be below the common size.
  return PyList_GET_ITEM(items[k].ptr(), i);
}

// The array operands of the element-wise operations, in test order.
bool is_array_operand(py::handle obj, bool with_mnlexpr) {
  return is_ndarray(obj) || is_a(obj, kMVar) || is_a(obj, kMLinExpr) || is_a(obj, kMQuadExpr) ||
         (with_mnlexpr && is_a(obj, kMNLExpr));
}

bool is_term_operand(py::handle obj) {
  return is_a(obj, kVar) || is_linexpr(obj) || is_quadexpr(obj) || is_a(obj, kNLExpr);
}

bool is_single_operand(py::handle obj) {
  return is_term_operand(obj) || rt::truth(rt::global(kIsScalar)(obj));
}

// ---- Conversion into expression-tree arrays ---------------------------------------------------

py::object quad_tree(py::handle qe, py::handle le) {
  // Linear terms come first, then quadratic ones, in one flat plus node: linear trees a and b with
  // quadratic tree c give plus(a, b, c). A lone term is returned bare, which saves a plus node
  // with one child.
  py::list trees;
  for (py::handle t : factory(kLinexprTerms)(le)) trees.append(t);
  for (py::handle t : factory(kQuadexprTerms)(qe)) trees.append(t);
  if (py::len(trees) == 1) return trees[0];
  return rt::steal(PyObject_Call(factory(kFromPlus).ptr(), py::tuple(trees).ptr(), nullptr));
}

// Turns an array operand into an object array of expression trees, one per element, by the first
// type test that matches. Scalars, single variables and lists end in the TypeError; the operators
// send single operands through NLExpr's own tree coercion instead.
py::object coerce_to_exprtree_array(py::handle value) {
  py::object numpy = np();
  if (is_a(value, kMNLExpr)) {
    auto root = py::cpp_function([](py::handle nle) { return attr(nle, kRoot); });
    return vectorize(root, true)(nlearr_of(value));
  }
  // map_same_shape gives None for a 0-d or zero-size variable array; vectorize with otypes then
  // handles those two cases.
  if (is_a(value, kMVar)) {
    py::object vararr = attr(value, kVararr);
    py::object from_var = factory(kFromVar);
    py::object mapped = map_same_shape({vararr}, [&](const auto &items, Py_ssize_t i) {
      return rt::steal(PyObject_CallOneArg(from_var.ptr(), item(items, 0, i)));
    });
    return mapped.is_none() ? vectorize(from_var, true)(vararr) : mapped;
  }
  if (is_a(value, kMLinExpr)) {
    // The elements are read from the learr attribute, so a compact expression is expanded to its
    // full form first.
    py::object full =
        is_compact(value) ? call_method(value, kToFull) : py::reinterpret_borrow<py::object>(value);
    return vectorize(factory(kFromLinexpr), true)(attr(full, kLearr));
  }
  if (is_a(value, kMQuadExpr)) {
    py::object qearr;
    if (is_compact(value)) {
      // The target is allocated with the final shape and filled through the ellipsis, so NumPy
      // spreads the extracted values over its slots and the shape stays that of `value`, a 0-d one
      // included.
      qearr = numpy.attr("empty")(attr(value, kShape), py::arg("dtype") = "O");
      qearr[py::ellipsis()] = call_method(value, kExtractQuadexpr);
    } else {
      qearr = attr(value, kQearr);
    }
    py::object ndle = attr(value, kNdle);
    if (is_compact(ndle)) ndle = call_method(ndle, kToFull);
    py::object learr = attr(ndle, kLearr);
    // The quadratic elements and their linear parts are paired by position. Without this check
    // vectorize would broadcast a mismatch, for instance pairing one linear part with three
    // quadratic elements.
    VOV_ASSERT(equals(attr(qearr, kShape), attr(learr, kShape)));
    return vectorize(py::cpp_function(&quad_tree), false)(qearr, learr);
  }
  if (is_ndarray(value)) {
    // Elements are converted to float before the constant node is built, so an integer 3 is passed
    // on as 3.0.
    auto constant =
        py::cpp_function([](py::handle v) { return factory(kFromConstant)(rt::to_float(v)); });
    return vectorize(constant, true)(value);
  }
  py::str text(value);
  rt::raise(PyExc_TypeError, "Unsupported operand '%U'", text.ptr());
}

// ---- State, builders, text form -----------------------------------------------------------------

void mnl_init(py::handle self, py::handle nlearr) {
  set_attr(self, kNlearr, nlearr);
}

py::object mnl_repr(py::handle self) {
  py::object numpy = np();
  py::dict formatter;
  formatter["object"] = py::cpp_function([](py::handle e) { return py::str(" ") + py::str(e); });
  py::object options = numpy.attr("printoptions")(py::arg("formatter") = formatter);
  // The context manager is driven by hand: after a successful __enter__, both the normal and the
  // failing path must call __exit__, or the custom formatter would stay active for later NumPy
  // printing.
  options.attr("__enter__")();
  py::str text;
  try {
    text = py::repr(nlearr_of(self));
  } catch (...) {
    rt::hold_if_thread_exit();  // the interpreter ending the thread: no clean-up
    // pybind11 keeps the caught Python error in its C++ exception, so __exit__ can run here. It is
    // told of no error, and the rethrow below carries the original one onward.
    options.attr("__exit__")(py::none(), py::none(), py::none());
    throw;
  }
  options.attr("__exit__")(py::none(), py::none(), py::none());
  std::string s = text.cast<std::string>();
  // Cuts the dtype off the array text. "array([ a,  b], dtype=object)" has its last comma before
  // dtype, so it becomes "array([ a,  b]" and then gets its ")" back. Commas inside elements come
  // earlier and do no harm. With no comma, the last character is dropped and replaced by ")".
  std::size_t comma = s.rfind(',');
  s = comma == std::string::npos ? s.substr(0, s.empty() ? 0 : s.size() - 1) : s.substr(0, comma);
  s += ")";
  std::string shape = py::str(attr(nlearr_of(self), kShape)).cast<std::string>();
  return py::str("<MNLExpr " + shape + ">\n" + s);
}

// Uses from_var of the NLExpr class, which yields finished elements; the coercion above uses the
// ExprTree factory of that name and yields bare trees. Calling `cls` lets a subclass get its own
// type back.
py::object mnl_from_mvar(py::handle cls, py::handle fromobj) {
  return cls(vectorize(attr(nlexpr_cls(), kFromVar), true)(attr(fromobj, kVararr)));
}

// Serves both _from_mlinexpr and _from_mquadexpr: the coercion tells the two types apart, and each
// resulting tree is then wrapped in an NLExpr.
py::object mnl_from_trees(py::handle cls, py::handle fromobj) {
  py::object trees = attr(cls, kCoerceArray)(fromobj);
  return cls(vectorize(nlexpr_cls(), true)(trees));
}

py::object mnl_from_ndarray(py::handle cls, py::handle fromobj) {
  return cls(vectorize(attr(nlexpr_cls(), kFromConstant), true)(fromobj));
}

py::object mnl_shape(py::handle self) {
  return attr(nlearr_of(self), kShape);
}
py::object mnl_size(py::handle self) {
  return nlearr_of(self).attr("size");
}
py::object mnl_ndim(py::handle self) {
  return nlearr_of(self).attr("ndim");
}

// ---- Indexing and item assignment ---------------------------------------------------------------

py::object mnl_getitem(py::handle self, py::handle obj) {
  py::object numpy = np();
  py::object sub = rt::steal(PyObject_GetItem(nlearr_of(self).ptr(), obj.ptr()));
  // An index that picks one element yields the NLExpr itself, so it is wrapped in an array again.
  // The element isn't copied: an in-place operation on the result also changes this expression.
  if (is_a(sub, kNLExpr)) return mnlexpr_new(numpy.attr("array")(sub));
  // A base of None means the selection owns its slots, as with e[[0, 2]] on a 1-D expression.
  // Those slots still point at the NLExpr objects of this expression, so the elements are copied
  // to detach them. A slice such as e[0:2] has a base and stays a live view.
  if (py::hasattr(sub, "base") && sub.attr("base").is_none()) {
    return mnlexpr_new(vectorize(attr(nlexpr_cls(), kCopy), true)(sub));
  }
  return mnlexpr_new(sub);
}

// Rebinds the root of every NLExpr of `targets` to the matching tree of `trees`, which is
// broadcast to the targets' shape; the targets themselves are never broadcast.
void assign_roots(py::handle targets, py::handle trees, bool copy_trees) {
  py::list operands;
  operands.append(targets);
  operands.append(trees);
  py::tuple dtypes = py::make_tuple("object", "object");
  // The targets can be read-only because their slots keep the same NLExpr objects and just the
  // _root of those objects changes. Trees of shape (3,) fit targets of shape (2, 3), but not the
  // other way round. zerosize_ok lets an empty selection pass as a no-op, and refs_ok is what
  // nditer asks for with object arrays.
  py::dict kwargs = nditer_args({"refs_ok", "external_loop", "buffered", "zerosize_ok"},
                                {{"readonly", "no_broadcast"}, {"readonly", "copy"}}, dtypes);
  (void)copy_trees;
  walk(operands, kwargs, [](const Chunk *c, Py_ssize_t n) {
    for (Py_ssize_t i = 0; i < n; ++i) {
      // Setting the attribute takes its own reference to the tree. On failure check raises, and
      // roots rebound earlier in the walk keep their new trees.
      rt::check(PyObject_SetAttr(c[0].obj(i), kRoot.ptr(), c[1].obj(i)));
    }
  });
}

void mnl_setitem(py::handle self, py::handle obj, py::handle value) {
  py::object numpy = np();
  // Indexing comes before the look at `value`, so a bad index is reported first. The selected
  // NLExpr objects are kept and get new roots, which makes the change visible through other
  // handles that share them.
  py::object sub = rt::steal(PyObject_GetItem(nlearr_of(self).ptr(), obj.ptr()));
  py::object other;
  if (is_array_operand(value, true)) {
    other = attr(self, kCoerceArray)(value);
  } else if (is_single_operand(value)) {
    // A single operand becomes one tree, which assign_roots broadcasts, so the selected elements
    // then share that node.
    other = attr(nlexpr_cls(), kCoerceTree)(value);
  } else {
    py::str type_text(py::type::handle_of(value));
    rt::raise(PyExc_ValueError, "Cannot assign %U to MNLExpr", type_text.ptr());
  }
  assign_roots(sub, other, false);
}

// NumPy's item() raises unless the array holds exactly one element. The copy keeps later in-place
// changes by the caller away from this expression.
py::object mnl_item(py::handle self) {
  return call_method(call_method(nlearr_of(self), kItem), kCopy);
}

// ---- Element-wise dispatch
// ------------------------------------------------------------------------

// NLExpr(f(trees...)) for the mapped elements.
py::object nlexpr_of(py::handle nlexpr, py::handle f, std::initializer_list<py::handle> trees) {
  std::array<PyObject *, 2> args{};  // the factories take one or two trees
  // Tested before the loop, which would otherwise write past the two slots. The slots hold
  // borrowed pointers; the callers' objects stay alive until the call returns.
  if (trees.size() > args.size()) rt::raise(PyExc_SystemError, "a factory takes two trees at most");
  std::size_t n = 0;
  for (py::handle t : trees) args[n++] = t.ptr();
  py::object tree = rt::steal(PyObject_Vectorcall(f.ptr(), args.data(), n, nullptr));
  return rt::steal(
      vov::tree::call_nlexpr(nlexpr.ptr(), tree.ptr(), g_state.nlexpr, g_state.exprtree));
}

// nle._root, from the field of an exact NLExpr.
py::object root_of(PyObject *nle) {
  // The direct field read is limited to the exact type, so a subclass still goes through normal
  // attribute lookup. So does a null field result, which leaves the outcome to that lookup.
  if (Py_TYPE(nle) == g_state.nlexpr) {
    if (PyObject *root = VovNLExpr_GetRootRef(nle)) return rt::steal(root);
  }
  return rt::steal(PyObject_GetAttr(nle, kRoot.ptr()));
}

py::object dispatch_unary(py::handle self, py::handle func) {
  // `func` is a borrowed handle. This owned reference is copied into the closure below, so the
  // callable lives as long as the function object given to NumPy.
  py::object f = py::reinterpret_borrow<py::object>(func);
  py::object nlearr = nlearr_of(self);
  py::object nlexpr = nlexpr_cls();
  // The fast path builds new NLExpr objects over the old roots and leaves this expression
  // unchanged. 0-d and zero-size arrays fall through to vectorize, which applies the same two
  // steps per element.
  py::object mapped = map_same_shape({nlearr}, [&](const auto &items, Py_ssize_t i) {
    return nlexpr_of(nlexpr, f, {root_of(item(items, 0, i))});
  });
  if (!mapped.is_none()) return mnlexpr_new(mapped);
  auto element = py::cpp_function([f](py::handle a) { return nlexpr_cls()(f(attr(a, kRoot))); });
  return mnlexpr_new(vectorize(element, false)(nlearr));
}

py::object dispatch_binary(py::handle self, py::handle other, py::handle func, bool reflected) {
  py::object f = py::reinterpret_borrow<py::object>(func);
  // In the reflected case an MNLExpr is not accepted as `other`; with one on the left, the forward
  // method is the one that handles the pair.
  if (is_array_operand(other, !reflected)) {
    py::object trees = attr(self, kCoerceArray)(other);
    py::object nlearr = nlearr_of(self);
    py::object nlexpr = nlexpr_cls();
    py::object mapped = map_same_shape({trees, nlearr}, [&](const auto &items, Py_ssize_t i) {
      py::object root = root_of(item(items, 1, i));
      py::handle tree = item(items, 0, i);
      // Operand order matters for minus, divide and pow. For array - e the call is f(tree, root),
      // for e - array it is f(root, tree). The indices follow the list given to map_same_shape: 0
      // for the trees, 1 for this expression.
      return reflected ? nlexpr_of(nlexpr, f, {tree, root}) : nlexpr_of(nlexpr, f, {root, tree});
    });
    if (!mapped.is_none()) return mnlexpr_new(mapped);
    // Reached when the shapes differ or there is no fast path, for example (3,) with (1, 3);
    // vectorize broadcasts these and keeps the same operand order.
    if (reflected) {
      auto element = py::cpp_function(
          [f](py::handle a, py::handle b) { return nlexpr_cls()(f(a, attr(b, kRoot))); });
      return mnlexpr_new(vectorize(element, false)(trees, nlearr_of(self)));
    }
    auto element = py::cpp_function(
        [f](py::handle a, py::handle b) { return nlexpr_cls()(f(attr(a, kRoot), b)); });
    return mnlexpr_new(vectorize(element, false)(nlearr_of(self), trees));
  }
  if (!(reflected && is_a(other, kMNLExpr)) && is_single_operand(other)) {
    // The operand is coerced once, outside the element function, so the results share one node for
    // it instead of holding a new one per element.
    py::object node = attr(nlexpr_cls(), kCoerceTree)(other);
    py::cpp_function element;
    if (reflected) {
      element = py::cpp_function(
          [f, node](py::handle a) { return nlexpr_cls()(f(node, attr(a, kRoot))); });
    } else {
      element = py::cpp_function(
          [f, node](py::handle a) { return nlexpr_cls()(f(attr(a, kRoot), node)); });
    }
    return mnlexpr_new(vectorize(element, false)(nlearr_of(self)));
  }
  // Lets Python try the other operand's method and raise its usual TypeError if that fails too.
  return not_implemented();
}

py::object mnl_dispatch_unary(py::handle self, py::handle func) {
  return dispatch_unary(self, func);
}
py::object mnl_dispatch_binary(py::handle self, py::handle other, py::handle func) {
  return dispatch_binary(self, other, func, false);
}
py::object mnl_rdispatch_binary(py::handle self, py::handle other, py::handle func) {
  return dispatch_binary(self, other, func, true);
}

// The in-place form rebinds the root of the existing NLExpr objects, so slices and other handles
// sharing them see the change. It returns self because Python binds the result of an in-place
// operator to the left-hand name.
py::object mnl_idispatch_unary(py::handle self, py::handle func) {
  py::list operands;
  operands.append(nlearr_of(self));
  py::dict kwargs = nditer_args({"refs_ok", "external_loop", "buffered", "zerosize_ok"},
                                {{"readonly", "no_broadcast"}}, py::make_tuple("object"));
  walk(operands, kwargs, [&](const Chunk *c, Py_ssize_t n) {
    for (Py_ssize_t i = 0; i < n; ++i) {
      py::handle element(c[0].obj(i));
      py::object node = func(attr(element, kRoot));
      set_attr(element, kRoot, node);
    }
  });
  return py::reinterpret_borrow<py::object>(self);
}

py::object mnl_idispatch_binary(py::handle self, py::handle other, py::handle func) {
  py::object trees;
  if (is_array_operand(other, true)) {
    // The right-hand roots are gathered into a separate array before the first one is replaced.
    // With e = [a, b], e += e[::-1] thus gives [a + b, b + a]; reading them during the walk would
    // make the second b + (a + b).
    trees = attr(self, kCoerceArray)(other);
  } else if (is_single_operand(other)) {
    trees = attr(nlexpr_cls(), kCoerceTree)(other);
  } else {
    return not_implemented();
  }
  py::list operands;
  operands.append(nlearr_of(self));
  operands.append(trees);
  // This expression can't be broadcast in place: with shape (3,), adding an array of shape (2, 3)
  // raises here, while e + other would give a (2, 3) result.
  py::dict kwargs = nditer_args({"refs_ok", "external_loop", "buffered", "zerosize_ok"},
                                {{"readonly", "no_broadcast"}, {"readonly", "copy"}},
                                py::make_tuple("object", "object"));
  walk(operands, kwargs, [&](const Chunk *c, Py_ssize_t n) {
    for (Py_ssize_t i = 0; i < n; ++i) {
      py::handle element(c[0].obj(i));
      py::object node = func(attr(element, kRoot), py::handle(c[1].obj(i)));
      set_attr(element, kRoot, node);
    }
  });
  return py::reinterpret_borrow<py::object>(self);
}

// ---- Comparisons and arithmetic ---------------------------------------------------------------

py::object mnl_ne(py::handle, py::handle) {
  // Raised whatever the operands are, so `!=` can't serve as an ordinary Python comparison between
  // two expressions.
  rt::raise_global(kVelnorErrorName, attr(rt::global(kVLN), kInvalidArgument),
                   "Inequality constraints not supported");
}

py::object call_dispatch(py::handle self, const rt::Name &method, const rt::Name &fac) {
  return attr(self, method)(factory(fac));
}
// Looks the dispatch method up on the object rather than calling the C++ function, so an override
// in a subclass takes part in the operators too.
py::object call_dispatch(py::handle self, const rt::Name &method, py::handle other,
                         const rt::Name &fac) {
  return attr(self, method)(other, factory(fac));
}

py::object mnl_neg(py::handle self) {
  return call_dispatch(self, kDispatchUnary, kFromUminus);
}
py::object mnl_add(py::handle self, py::handle o) {
  return call_dispatch(self, kDispatchBinary, o, kFromPlus);
}
py::object mnl_radd(py::handle self, py::handle o) {
  return call_dispatch(self, kRDispatchBinary, o, kFromPlus);
}
py::object mnl_iadd(py::handle self, py::handle o) {
  return call_dispatch(self, kIDispatchBinary, o, kFromPlus);
}
py::object mnl_sub(py::handle self, py::handle o) {
  return call_dispatch(self, kDispatchBinary, o, kFromMinus);
}
// Python calls this with the left operand in `o`: 10 - e becomes minus(10, e), because the
// reflected dispatch puts the other tree first.
py::object mnl_rsub(py::handle self, py::handle o) {
  return call_dispatch(self, kRDispatchBinary, o, kFromMinus);
}
py::object mnl_isub(py::handle self, py::handle o) {
  return call_dispatch(self, kIDispatchBinary, o, kFromMinus);
}
py::object mnl_mul(py::handle self, py::handle o) {
  return call_dispatch(self, kDispatchBinary, o, kFromMultiply);
}
py::object mnl_rmul(py::handle self, py::handle o) {
  return call_dispatch(self, kRDispatchBinary, o, kFromMultiply);
}
py::object mnl_imul(py::handle self, py::handle o) {
  return call_dispatch(self, kIDispatchBinary, o, kFromMultiply);
}
py::object mnl_truediv(py::handle self, py::handle o) {
  return call_dispatch(self, kDispatchBinary, o, kFromDivide);
}
py::object mnl_rtruediv(py::handle self, py::handle o) {
  return call_dispatch(self, kRDispatchBinary, o, kFromDivide);
}
py::object mnl_itruediv(py::handle self, py::handle o) {
  return call_dispatch(self, kIDispatchBinary, o, kFromDivide);
}
// Here this expression is the exponent and `o` the base, so 2 ** e gives pow(2, e) and the
// shortcut to a square doesn't apply.
py::object mnl_rpow(py::handle self, py::handle o) {
  return call_dispatch(self, kRDispatchBinary, o, kFromPow);
}

bool scalar_two(py::handle other) {
  // The scalar test has to come first: == on an array compares by element and gives no single
  // truth value. Both 2 and 2.0 pass.
  return rt::truth(rt::global(kIsScalar)(other)) && equals(other, py::float_(2.0));
}

py::object mnl_pow(py::handle self, py::handle other) {
  // The size is tested before item(), which raises for an array with more than one element.
  if (is_ndarray(other) && equals(other.attr("size"), py::int_(1)) &&
      equals(call_method(other, kItem), py::float_(2.0))) {
    // A one-element exponent can still add axes: shape (3,) with an exponent of shape (1, 1) must
    // give (1, 3). The element count stays the same, so reshape suffices. The reshaped handle
    // shares its elements, which is harmless as the unary dispatch builds new ones.
    py::object shape = broadcast_pair(mnl_shape(self), attr(other, kShape));
    py::object view = mnlexpr_new(nlearr_of(self).attr("reshape")(shape));
    return call_dispatch(view, kDispatchUnary, kFromSquare);
  }
  if (scalar_two(other)) return call_dispatch(self, kDispatchUnary, kFromSquare);
  return call_dispatch(self, kDispatchBinary, other, kFromPow);
}

py::object mnl_ipow(py::handle self, py::handle other) {
  // Unlike mnl_pow, this takes the square shortcut for a scalar 2 and not for a one-element array,
  // which goes to the pow factory.
  if (scalar_two(other)) return call_dispatch(self, kIDispatchUnary, kFromSquare);
  return call_dispatch(self, kIDispatchBinary, other, kFromPow);
}

// ---- Matrix products ----------------------------------------------------------------------------

py::object mnl_sum_terms(py::handle terms) {
  // One term is wrapped as it is. Several become the arguments of a single plus call, so t1, t2,
  // t3 give plus(t1, t2, t3) and not a nested chain.
  if (py::len(terms) == 1) return nlexpr_cls()(terms[py::int_(0)]);
  py::tuple args = rt::steal(PySequence_Tuple(terms.ptr())).cast<py::tuple>();
  return nlexpr_cls()(rt::steal(PyObject_Call(factory(kFromPlus).ptr(), args.ptr(), nullptr)));
}

py::object mnl_mul_sparse_right(py::handle left_tree, py::handle right) {
  // A coefficient of 1 returns the tree itself, so matrices of ones add no multiply nodes.
  if (equals(right, py::float_(1.0))) return py::reinterpret_borrow<py::object>(left_tree);
  py::object right_tree = factory(kFromConstant)(right);
  // The constant goes first although it came from the right-hand matrix, giving the same 3 * t
  // form as mnl_mul_sparse_left.
  return factory(kFromMultiply)(right_tree, left_tree);
}

py::object mnl_mul_sparse_left(py::handle left, py::handle right_tree) {
  if (equals(left, py::float_(1.0))) return py::reinterpret_borrow<py::object>(right_tree);
  py::object left_tree = factory(kFromConstant)(left);
  return factory(kFromMultiply)(left_tree, right_tree);
}

// Both sides become tree arrays. The kernel gets two callables: multiply combines trees into a
// tree, while _sum_terms returns an NLExpr, which is what the result array has to hold.
py::object dense_product(py::handle left, py::handle right) {
  py::object cls = rt::global(kMNLExpr);
  py::object left_arr = attr(cls, kCoerceArray)(left);
  py::object right_arr = attr(cls, kCoerceArray)(right);
  return mnlexpr_new(
      rt::global(kDenseKernel)(left_arr, right_arr, factory(kFromMultiply), attr(cls, kSumTerms)));
}

py::object mnl_matmul(py::handle self, py::handle other_in) {
  py::object other = checked_operand(other_in, "operand of @");
  py::object sp = sparse();
  if (is_array_operand(other, true)) return dense_product(self, other);
  if (rt::truth(sp.attr("issparse")(other))) {
    py::object cls = rt::global(kMNLExpr);
    py::object left_arr = attr(cls, kCoerceArray)(self);
    // The sparse matrix is passed on unconverted; its coefficients become constant nodes in
    // _multiply_term_sparse_right, and just when they differ from 1.
    return mnlexpr_new(rt::global(kSparseRightKernel)(left_arr, other, attr(cls, kMulSparseRight),
                                                      attr(cls, kSumTerms)));
  }
  return not_implemented();
}

py::object mnl_rmatmul(py::handle self, py::handle other_in) {
  py::object other = checked_operand(other_in, "operand of @");
  py::object sp = sparse();
  // `other` is the left factor here, so the arguments swap places. An MNLExpr on the left isn't
  // taken, as mnl_matmul handles that pair.
  if (is_array_operand(other, false)) return dense_product(other, self);
  if (rt::truth(sp.attr("issparse")(other))) {
    py::object cls = rt::global(kMNLExpr);
    py::object right_arr = attr(cls, kCoerceArray)(self);
    return mnlexpr_new(rt::global(kSparseLeftKernel)(other, right_arr, attr(cls, kMulSparseLeft),
                                                     attr(cls, kSumTerms)));
  }
  return not_implemented();
}

// ---- Summation ----------------------------------------------------------------------------------

py::object mnl_sum(py::handle self, py::handle axis) {
  py::object numpy = np();
  py::object arr = nlearr_of(self);
  int ndim = arr.attr("ndim").cast<int>();
  // One entry per axis: -1 for an axis summed away, otherwise its position in the result. For
  // shape (2, 3) and axis 0 this is [-1, 0], so the result shape is (3,) and count is 3. Summing
  // over both axes gives [-1, -1], shape () and count 1.
  py::list axeslist = sum_axes(axis, ndim);
  py::list result_shape;
  Py_ssize_t count = 1;
  py::tuple shape = attr(arr, kShape);
  for (int pos = 0; pos < ndim; ++pos) {
    if (axeslist[pos].cast<long>() != -1) {
      result_shape.append(shape[pos]);
      count *= shape[pos].cast<Py_ssize_t>();
    }
  }
  py::object out = numpy.attr("empty")(count, py::arg("dtype") = "O");
  // Each slot needs a list of its own; filling the array with one list would mix the terms of
  // different sums.
  for (Py_ssize_t i = 0; i < count; ++i) out[py::int_(i)] = py::list();
  out = out.attr("reshape")(py::tuple(result_shape));
  py::list operands;
  operands.append(arr);
  operands.append(out);
  py::list op_axes;
  op_axes.append(py::none());
  op_axes.append(axeslist);
  // Several elements meet in one output slot, which nditer accepts just with reduce_ok and a
  // readwrite output. The axes list passed as op_axes steers each element to its slot.
  py::dict kwargs =
      nditer_args({"refs_ok", "reduce_ok", "external_loop", "buffered", "zerosize_ok"},
                  {{"readwrite"}, {"readwrite"}}, py::make_tuple("object", "object"), op_axes);
  walk(operands, kwargs, [](const Chunk *c, Py_ssize_t n) {
    for (Py_ssize_t i = 0; i < n; ++i) rt::check(PyList_Append(c[1].obj(i), c[0].obj(i)));
  });
  py::list single;
  single.append(out);
  // The second walk replaces each collected list by its NLExpr in the same slot, hence readwrite.
  py::dict finish = nditer_args({"refs_ok", "external_loop", "zerosize_ok"}, {{"readwrite"}});
  py::object plus = factory(kFromPlus);
  py::object nlexpr = nlexpr_cls();
  walk(single, finish, [&](const Chunk *c, Py_ssize_t n) {
    for (Py_ssize_t i = 0; i < n; ++i) {
      // The whole list becomes the argument list of one plus call, giving a flat node. This also
      // holds for a single term, where mnl_sum_terms would skip the plus node, and for an empty
      // list, where plus is called without arguments.
      py::tuple args = rt::steal(PyList_AsTuple(c[0].obj(i))).cast<py::tuple>();
      py::object node = rt::steal(PyObject_Call(plus.ptr(), args.ptr(), nullptr));
      c[0].set(i, nlexpr(node).release().ptr());
    }
  });
  return mnlexpr_new(out);
}

constexpr const char *kSumDoc =
    "ROUTINE:\n  sum(axis=None)\n\n"
    "PURPOSE:\n  Sum the elements of the MNLExpr.\n\n"
    "ARGUMENTS:\n  axis (int, optional): Axis along which to sum. None sums along all axes of\n"
    "  this MNLExpr.\n\n"
    "RETURN VALUE:\n  An MNLExpr representing the sum.\n\n"
    "EXAMPLE:\n  x = model.addMVar((2, 2))\n  y = model.addMVar((2, 2))\n  expr = x / y\n"
    "  expr.sum(axis=0)  # along the rows\n  expr.sum(axis=1)  # along the columns\n"
    "  expr.sum()        # all terms";

}  // namespace

// Defined outside the unnamed namespace so that other source files can call it; the member table
// below also registers it as a static method.
py::object mnlexpr_coerce_to_exprtree_array(py::handle value) {
  return coerce_to_exprtree_array(value);
}

namespace {

// The array priority of 100 is above ndarray's default of 0, so in array + e NumPy steps aside and
// __radd__ gets the whole array instead of one call per element. There is no __imatmul__ entry, so
// e @= m falls back to __matmul__ and binds a new object.
const rt::Member kMembers[] = {
    rt::value("__array_priority__", "100"),
    method<mnl_init>("__init__", "self, nlearr"),
    method<mnl_repr>("__repr__", "self"),
    static_method<mnlexpr_coerce_to_exprtree_array>("_coerce_to_exprtree_array", "value"),
    class_method<mnl_from_ndarray>("_from_ndarray", "cls, fromobj"),
    class_method<mnl_from_mvar>("_from_mvar", "cls, fromobj"),
    class_method<mnl_from_trees>("_from_mlinexpr", "cls, fromobj"),
    class_method<mnl_from_trees>("_from_mquadexpr", "cls, fromobj"),
    property<mnl_shape>("shape", "Shape of the matrix nonlinear expression."),
    property<mnl_size>("size", "Number of elements of the matrix nonlinear expression."),
    property<mnl_ndim>("ndim", "Number of dimensions of the matrix nonlinear expression."),
    method<mnl_getitem>("__getitem__", "self, obj"),
    method<mnl_setitem>("__setitem__", "self, obj, value"),
    method<mnl_item>("item", "self"),
    method<mnl_dispatch_unary>("_dispatch_unary_op", "self, func"),
    method<mnl_idispatch_unary>("_idispatch_unary_op", "self, func"),
    method<mnl_dispatch_binary>("_dispatch_binary_op", "self, other, func"),
    method<mnl_rdispatch_binary>("_rdispatch_binary_op", "self, other, func"),
    method<mnl_idispatch_binary>("_idispatch_binary_op", "self, other, func"),
    method<equal_to>("__eq__", "self, other"),
    method<mnl_ne>("__ne__", "self, other"),
    method<less_equal>("__le__", "self, other"),
    method<greater_equal>("__ge__", "self, other"),
    method<mnl_neg>("__neg__", "self"),
    method<mnl_add>("__add__", "self, other"),
    method<mnl_radd>("__radd__", "self, other"),
    method<mnl_iadd>("__iadd__", "self, other"),
    method<mnl_sub>("__sub__", "self, other"),
    method<mnl_rsub>("__rsub__", "self, other"),
    method<mnl_isub>("__isub__", "self, other"),
    method<mnl_mul>("__mul__", "self, other"),
    method<mnl_rmul>("__rmul__", "self, other"),
    method<mnl_imul>("__imul__", "self, other"),
    method<mnl_pow>("__pow__", "self, other"),
    method<mnl_rpow>("__rpow__", "self, other"),
    method<mnl_ipow>("__ipow__", "self, other"),
    method<mnl_truediv>("__truediv__", "self, other"),
    method<mnl_rtruediv>("__rtruediv__", "self, other"),
    method<mnl_itruediv>("__itruediv__", "self, other"),
    static_method<mnl_sum_terms>("_sum_terms", "terms"),
    static_method<mnl_mul_sparse_right>("_multiply_term_sparse_right", "left_tree, right"),
    static_method<mnl_mul_sparse_left>("_multiply_term_sparse_left", "left, right_tree"),
    method<mnl_matmul>("__matmul__", "self, other"),
    method<mnl_rmatmul>("__rmatmul__", "self, other"),
    method<mnl_sum>("sum", "self, axis=None", kSumDoc),
};

constexpr const char *kDoc =
    "Matrix nonlinear expression handle, acting as an array of NLExpr objects.\n"
    "\n"
    "Such objects are created through operations with MVar objects (add, multiply, matrix\n"
    "multiply, divide, power) or by applying the nonlinear functions of the package's\n"
    "nonlinear-function module. Shape, dimensions and broadcasting follow numpy.ndarray; see\n"
    "its documentation.";

const rt::ClassDef kClass{"MNLExpr", "object", kMembers, kDoc};

}  // namespace

const rt::ClassDef &mnlexpr_class() {
  return kClass;
}

}  // namespace vov::tk
