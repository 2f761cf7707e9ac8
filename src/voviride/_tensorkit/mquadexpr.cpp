// Class MQuadExpr of module _tensorkit: the matrix quadratic expression, its state, forms and
// compact quadratic parts, its builders and its member table.
#include <pybind11/numpy.h>

#include "tensorkit.h"

namespace vov::tk {

namespace mqe {

// Reads the class through the module global at each call instead of from g_state, so the builders
// follow whatever that name is bound to at the time.
py::object cls() {
  return rt::global(kMQuadExpr);
}

// Builds the full form through the constructor. A bare QuadExpr has no shape to compare with that
// of ndle, so it is first wrapped in a 0-D object array; ndle must then have shape () as well.
py::object make_full(py::object qearr, py::handle ndle) {
  if (is_quadexpr(qearr)) qearr = np().attr("array")(qearr, py::arg("dtype") = "object");
  return cls()(py::arg("qearr") = qearr, py::arg("ndle") = ndle);
}

// Builds the compact form by calling the class, so the checks of mqe_init run on the parts. Use
// make_made_compact for parts that are known to fit.
py::object make_compact(py::handle quadparts, py::handle ndle) {
  return cls()(py::arg("quadparts") = quadparts, py::arg("ndle") = ndle);
}

// Returns the class made at load if the module global still names it, and null otherwise. Callers
// take null as the sign to leave their shortcut and go through the ordinary Python calls. The
// pointer is borrowed; g_state holds the reference.
PyTypeObject *own_class() {
  PyTypeObject *own = g_state.locked_classes[1];
  return cls().ptr() == reinterpret_cast<PyObject *>(own) ? own : nullptr;
}

// Fills a new instance field by field without running mqe_init, so the caller must vouch for what
// that would check: ndle is not None, its shape allows the compact form, the x, Q and y of a part
// agree in length, and an expression of size zero has no parts. If the module global has been
// rebound, the constructor is called after all.
py::object make_made_compact(py::list quadparts, py::object ndle) {
  PyTypeObject *own = own_class();
  if (own == nullptr) return make_compact(quadparts, ndle);
  // The attributes __init__ sets, in its order.
  py::object expr = bare_instance(own);
  // A field left unset here would be missing from the object, since no __init__ runs to supply it;
  // mqe_is_compact, for one, reads the None in qearr and the list in quadparts.
  set_field(expr, kQearr, none());
  set_field(expr, kQuadparts, quadparts);
  set_field(expr, kNdle, ndle);
  return expr;
}

}  // namespace mqe

namespace {

py::object mquad_cls() {
  return mqe::cls();
}
bool allows(py::handle shape) {
  return allows_compact_of(mquad_cls(), shape);
}

// ---- State and forms ----------------------------------------------------------------------------

void mqe_init(py::handle self, py::handle qearr, py::handle quadparts, py::handle ndle) {
  py::object numpy = np();
  VOV_ASSERT(!ndle.is_none());
  // An expression has one of two forms. The full form holds an object array of quadratic terms in
  // qearr, the compact form a list of (x, Q, y) triples in quadparts; the other field is None. In
  // both, ndle holds the linear part and the constant.
  if (!qearr.is_none()) {
    VOV_ASSERT(quadparts.is_none());
    // The quadratic and linear arrays are paired element by element, so their shapes must be
    // equal, not merely broadcastable.
    VOV_ASSERT(equals(attr(qearr, kShape), attr(ndle, kShape)));
    set_attr(self, kQearr, qearr);
    set_attr(self, kQuadparts, none());
    set_attr(self, kNdle, ndle);
    return;
  }
  py::object sp = sparse();
  VOV_ASSERT(!quadparts.is_none());
  VOV_ASSERT(allows(attr(ndle, kShape)));
  // An expression with no elements has nowhere to put a quadratic term, so with a shape such as
  // (0,) the list must be empty.
  VOV_ASSERT(attr(ndle, kSize).cast<Py_ssize_t>() > 0 || py::len(quadparts) == 0);
  bool debug = rt::debug_enabled();
  for (py::handle item : quadparts) {
    // The conversion accepts other sequences too, such as a list of three items. The length is
    // tested before the items are read by index.
    py::tuple triple = py::reinterpret_borrow<py::object>(item);
    if (py::len(triple) != 3) {
      rt::raise(PyExc_ValueError, "expected 3 items in a quadratic part, got %zd", py::len(triple));
    }
    py::object x = triple[0], Q = triple[1], y = triple[2];
    check_sparse_operand(Q, "matrix of argument 'quadparts'");
    // The layout and dtypes of the matrix are checked in debug mode alone. mqe_extract_quadexpr
    // relies on them when it reads data, row and col.
    if (debug) {
      VOV_ASSERT(rt::is_instance(Q, sparse_kit().coo_matrix));
      VOV_ASSERT(equals(Q.attr("data").attr("dtype"), numpy_kit().float64));
      VOV_ASSERT(has_integer_dtype(Q.attr("row")));
      VOV_ASSERT(has_integer_dtype(Q.attr("col")));
    }
    py::tuple q_shape = attr(Q, kShape);
    if (py::len(q_shape) != 2) rt::raise(PyExc_ValueError, "a quadratic part needs two axes");
    VOV_ASSERT(rt::is_instance(x, rt::global(kMVar)));
    // For a Q of shape (2, 3), x must be 1-D of length 2 and y 1-D of length 3, so that x @ Q @ y
    // is a single number.
    VOV_ASSERT(equals(attr(x, kShape), py::make_tuple(q_shape[0])));
    VOV_ASSERT(rt::is_instance(y, rt::global(kMVar)));
    VOV_ASSERT(equals(attr(y, kShape), py::make_tuple(q_shape[1])));
  }
  // The fields are written after the whole list has been checked, so a rejected part leaves the
  // object as it was.
  set_attr(self, kQearr, none());
  set_attr(self, kQuadparts, quadparts);
  set_attr(self, kNdle, ndle);
}

// Both forms take their shape from the linear part, because the compact triples do not record it.
// The asserts confirm that the quadratic side agrees.
py::object mqe_shape(py::handle self) {
  py::object shape = attr(attr(self, kNdle), kShape);
  if (is_compact(self)) {
    VOV_ASSERT(allows(shape));
  } else {
    VOV_ASSERT(equals(shape, attr(attr(self, kQearr), kShape)));
  }
  return shape;
}
py::object mqe_ndim(py::handle self) {
  return attr(attr(self, kNdle), kNdim);
}
py::object mqe_size(py::handle self) {
  return attr(attr(self, kNdle), kSize);
}

// The form is decided by quadparts alone: not None means compact, and an empty list still counts
// as compact. In debug mode the rule that exactly one of qearr and quadparts is set is verified as
// well.
py::object mqe_is_compact(py::handle self) {
  bool compact = !attr(self, kQuadparts).is_none();
  if (rt::debug_enabled()) {
    py::object ndle = attr(self, kNdle);
    VOV_ASSERT(!ndle.is_none());
    if (compact) {
      VOV_ASSERT(attr(self, kQearr).is_none());
      VOV_ASSERT(allows(attr(ndle, kShape)));
    } else {
      py::object qearr = attr(self, kQearr);
      VOV_ASSERT(!qearr.is_none());
      VOV_ASSERT(equals(attr(qearr, kShape), attr(ndle, kShape)));
    }
  }
  return py::bool_(compact);
}

}  // namespace

// True for fewer than three axes with no length above 1, hence for at most one element. Shapes (),
// (1,), (1, 1) and (0,) pass; (3,) fails on its length and (1, 1, 1) on its number of axes.
py::object mqe::allows_compact(py::handle shape) {
  bool ndim_ok = py::len(shape) < 3;
  bool nonsingleton_ok = true;
  py::int_ one(1);
  for (py::handle d : shape) {
    // The comparison stands to the left of &&, so it runs for the later axes even after one has
    // failed, and an item that cannot be compared with 1 still raises.
    nonsingleton_ok =
        rt::check(PyObject_RichCompareBool(d.ptr(), one.ptr(), Py_LE)) != 0 && nonsingleton_ok;
  }
  return py::bool_(ndim_ok && nonsingleton_ok);
}

namespace {

// Returns a new full expression with the same value. The form of self stays compact, but
// _extract_quadexpr may merge its parts into one on the way.
py::object mqe_to_full(py::handle self) {
  py::object numpy = np();
  py::object qe = call_method(self, kExtractQuadexpr);
  py::object qearr = numpy.attr("empty")(attr(self, kShape), py::arg("dtype") = "O");
  // A compact shape has at most one element, so this assignment cannot make two elements share one
  // QuadExpr. With size zero it stores nothing.
  qearr[py::ellipsis()] = qe;
  // The linear part is copied so that in-place changes to the new expression do not work on the
  // ndle of self.
  py::object ndle = call_method(attr(self, kNdle), kCopy);
  return mquad_cls()(py::arg("qearr") = qearr, py::arg("ndle") = ndle);
}

// Switches self to the full form in place, and does nothing if it is full already.
void mqe_convert_to_full(py::handle self) {
  if (!is_compact(self)) return;
  // The full version must be built before quadparts is cleared, because _to_full reads the parts
  // from self.
  py::object tmp = call_method(self, kToFull);
  set_attr(self, kQuadparts, none());
  set_attr(self, kQearr, attr(tmp, kQearr));
  set_attr(self, kNdle, attr(tmp, kNdle));
}

// ---- Compact quadratic parts --------------------------------------------------------------------

void mqe_add_quadpart(py::handle self, py::handle x, py::handle Q_in, py::handle y) {
  // Adds x @ Q @ y to a compact expression by appending a triple to its list; existing parts are
  // not touched. A full expression has None there and must not get here. The fit of the lengths is
  // asserted in debug mode alone.
  py::object Q = checked_operand(Q_in, "argument 'Q'");
  rt::require_real(Q, "argument 'Q'");
  py::object numpy = np();
  py::object sp = sparse();
  if (rt::debug_enabled()) {
    VOV_ASSERT(attr(x, kNdim).cast<int>() == 1);
    VOV_ASSERT(attr(Q, kNdim).cast<int>() == 2);
    VOV_ASSERT(attr(y, kNdim).cast<int>() == 1);
    py::tuple q_shape = attr(Q, kShape);
    VOV_ASSERT(equals(q_shape[0], py::tuple(attr(x, kShape))[0]));
    VOV_ASSERT(equals(q_shape[1], py::tuple(attr(y, kShape))[0]));
    VOV_ASSERT(attr(self, kSize).cast<Py_ssize_t>() > 0);
  }
  py::object converted = coo_as_float_view(Q);
  rt::check(PyList_Append(attr(self, kQuadparts).ptr(), py::make_tuple(x, converted, y).ptr()));
}

// Merges the parts into one without changing the value: the vectors are joined end to end and the
// matrices placed along a diagonal. Parts with Q of shapes (2, 3) and (1, 1) become an x of length
// 3, a Q of shape (3, 4) and a y of length 4. The zero blocks off the diagonal keep the x of one
// part from meeting the y of another.
void mqe_concat_quadparts(py::handle self) {
  py::object numpy = np();
  py::object sp = sparse();
  py::object parts = attr(self, kQuadparts);
  // With no part or a single one there is nothing to merge, and the joins below are spared an
  // empty list.
  if (py::len(parts) <= 1) return;
  py::list xs, qs, ys;
  for (py::handle t : parts) xs.append(attr(py::reinterpret_borrow<py::tuple>(t)[0], kVararr));
  for (py::handle t : parts) qs.append(py::reinterpret_borrow<py::tuple>(t)[1]);
  for (py::handle t : parts) ys.append(attr(py::reinterpret_borrow<py::tuple>(t)[2], kVararr));
  // The handle arrays joined in one pass where they are plain object arrays, as NumPy joins them.
  auto joined = [&numpy](const py::list &arrays) {
    // An empty result from concatenate_handles means that it did not take these arrays, and NumPy
    // then does the join.
    std::vector<py::object> items;
    for (py::handle a : arrays) items.push_back(py::reinterpret_borrow<py::object>(a));
    if (py::object arr = concatenate_handles(items)) return direct_mvar(arr);
    return make_mvar(numpy.attr("concatenate")(arrays));
  };
  py::object x_all = joined(xs);
  bool assembled = false;
  py::object q_all = coo_block_diag(qs, &assembled);
  py::object y_all = joined(ys);
  // The joins are finished by now, so an error in them leaves the expression intact. A new list is
  // set instead of emptying the old one, so another holder of the old list keeps its parts.
  set_attr(self, kQuadparts, py::list());
  // The module's own _add_quadpart would check the joined matrix and take a float view of it: a
  // matrix the join made itself from checked blocks (sealed coordinates, float64 values, its flag
  // of canonical format False) is that view already.
  if (assembled && Py_TYPE(self.ptr()) == mqe::own_class()) {
    rt::check(
        PyList_Append(attr(self, kQuadparts).ptr(), py::make_tuple(x_all, q_all, y_all).ptr()));
    return;
  }
  // Looked up on the object, so that a subclass or a replaced class has its own _add_quadpart
  // called.
  attr(self, kAddQuadpart)(x_all, q_all, y_all);
}

// Gives the whole quadratic part as one (x, Q, y), or three Nones if there are no parts. The list
// is read again after the merge because merging replaces it.
py::object mqe_extract_xQy(py::handle self) {
  if (py::len(attr(self, kQuadparts)) > 0) {
    call_method(self, kConcatQuadparts);
    return attr(self, kQuadparts)[py::int_(0)];
  }
  return py::make_tuple(none(), none(), none());
}

// Turns the compact quadratic part into one QuadExpr; the linear part in ndle is not included.
// Without parts the result is an empty QuadExpr.
py::object mqe_extract_quadexpr(py::handle self) {
  py::object qe = rt::steal(PyObject_CallNoArgs(quadexpr_type().ptr()));
  if (py::len(attr(self, kQuadparts)) > 0) {
    call_method(self, kConcatQuadparts);
    py::tuple triple = attr(self, kQuadparts)[py::int_(0)];
    if (py::len(triple) != 3) rt::raise(PyExc_ValueError, "expected 3 items in a quadratic part");
    py::object Q = triple[1];
    // Entry k of the COO matrix becomes term k of three parallel lists. A value 5.0 at row 0,
    // column 2 gives the coefficient 5.0 with x[0] and y[2]. Repeated coordinates remain separate
    // terms, which add up to the same value.
    py::object coeffs = Q.attr("data").attr("tolist")();
    py::object vars1 = attr(triple[0], kVararr)[Q.attr("row")].attr("tolist")();
    py::object vars2 = attr(triple[2], kVararr)[Q.attr("col")].attr("tolist")();
    auto *fields = reinterpret_cast<VovQuadExprObject *>(qe.ptr());
    // The three lists are complete before the first field changes, so a failed conversion cannot
    // leave them with different lengths. Py_SETREF drops the list it replaces, and release() hands
    // our reference to the object.
    Py_SETREF(fields->coeffs, coeffs.release().ptr());
    Py_SETREF(fields->vars1, vars1.release().ptr());
    Py_SETREF(fields->vars2, vars2.release().ptr());
  }
  return qe;
}

// ---- Builders -----------------------------------------------------------------------------------

py::object mqe_zeros(py::handle cls, py::handle shape_in) {
  // Chooses the form by shape: if the class keeps compact forms, (1,) yields an empty list of
  // parts, while (3,) goes to _zeros_full.
  py::object shape = rt::global(kBroadcastShapes)(shape_in);
  if (keep_compact(cls) && allows_compact_of(cls, shape)) {
    return cls(py::arg("quadparts") = py::list(),
               py::arg("ndle") = attr(mlinexpr_cls(), kZeros)(shape));
  }
  return attr(cls, kZerosFull)(shape);
}

py::object mqe_zeros_full(py::handle cls, py::handle shape_in) {
  py::object numpy = np();
  py::object shape = rt::global(kBroadcastShapes)(shape_in);
  py::object out = numpy.attr("empty")(shape, py::arg("dtype") = "object");
  // Puts a separate QuadExpr in each element. A shared one would be wrong, since
  // mqe_from_mvar_times_mvar appends terms to the elements in place. NumPy's iterator needs
  // refs_ok for object arrays and zerosize_ok for shapes with an axis of length 0.
  walk(out, nditer_args({"refs_ok", "external_loop", "zerosize_ok"}, {{"writeonly"}}),
       [](const Chunk *c, Py_ssize_t n) {
         for (Py_ssize_t i = 0; i < n; ++i) {
           c[0].set(i, rt::check(PyObject_CallNoArgs(quadexpr_type().ptr())));
         }
       });
  return cls(py::arg("qearr") = out, py::arg("ndle") = attr(mlinexpr_cls(), kZeros)(shape));
}

// Splits a QuadExpr into a 0-D expression: for x*x + 2*x, the 2*x goes to ndle and the x*x to
// qearr.
py::object mqe_from_quad_expr(py::handle cls, py::handle qe) {
  py::object numpy = np();
  py::object ndle = attr(mlinexpr_cls(), kFromLinexpr)(call_method(qe, kGetLinExpr));
  // The linear terms are cleared from a copy, which leaves the caller's expression unchanged.
  // Without the clearing they would count twice, once in ndle and once in qearr.
  py::object qe_copy = quadexpr_type()(qe);
  call_method(call_method(qe_copy, kGetLinExpr), kClear);
  py::object qearr = numpy.attr("array")(qe_copy, py::arg("dtype") = "object");
  return cls(py::arg("ndle") = ndle, py::arg("qearr") = qearr);
}

// Elementwise product of two MVars with broadcasting. The argument cls only influences the choice
// of form; the result is made from the class bound to the module global.
py::object mqe_from_mvar_times_mvar(py::handle cls, py::handle left, py::handle right,
                                    py::handle force_full) {
  py::object numpy = np();
  py::object sp = sparse();
  py::object shape = broadcast_pair(mvar_shape_of(left), mvar_shape_of(right));
  if (keep_compact(cls) && allows_compact_of(cls, shape) && !rt::truth(force_full)) {
    // The module's own zeros hold a constant of the shape, whose size is the expression's.
    py::object ndle = direct_zeros(shape);
    bool filled = false;
    if (ndle) {
      // A shape with a zero axis, such as (0,), gets no triple, in keeping with the rule asserted
      // in mqe_init.
      filled = !contains_zero(shape);
    } else {
      ndle = attr(mlinexpr_cls(), kZeros)(shape);
      filled = attr(ndle, kSize).cast<Py_ssize_t>() > 0;
    }
    py::list quadparts;
    if (filled) {
      // vararr.reshape((1,)) of each operand: for an exact NumPy array the C-order reshape that
      // the method runs, without the call parsing its arguments.
      auto flat = [](py::handle mvar) {
        py::object arr = attr(mvar, kVararr);
        if (rt::is_exact_ndarray(arr)) {
          // The broadcast shape has one element here, so both operands have one too, and the
          // reshape to (1,) fits whether they came as (), (1,) or (1, 1). The final 0 asks NumPy
          // for C order.
          Py_intptr_t one = 1;
          py::detail::npy_api::PyArray_Dims dims{&one, 1};
          return direct_mvar(
              rt::steal(py::detail::npy_api::get().PyArray_Newshape_(arr.ptr(), &dims, 0)));
        }
        const py::tuple one_axis = py::make_tuple(1);
        return direct_mvar(
            rt::steal(PyObject_CallMethodOneArg(arr.ptr(), kReshape.ptr(), one_axis.ptr())));
      };
      py::object x = flat(left);
      // A 1 by 1 matrix holding 1.0 makes x @ Q @ y equal to the plain product of the two
      // variables.
      py::object Q = coo_single(1.0);
      py::object y = flat(right);
      quadparts.append(py::make_tuple(x, Q, y));
    }
    return mqe::make_made_compact(quadparts, ndle);
  }
  // In the full form the result starts as fresh empty QuadExprs, and the walk adds one term to
  // each. Operands of shapes (2, 1) and (3,) give a (2, 3) result whose element [1, 2] is left[1,
  // 0] * right[2].
  py::object ret = attr(mquad_cls(), kZerosFull)(shape);
  py::list ops;
  ops.append(attr(left, kVararr));
  ops.append(attr(right, kVararr));
  ops.append(attr(ret, kQearr));
  walk(ops,
       nditer_args({"refs_ok", "external_loop", "zerosize_ok", "reduce_ok"},
                   {{"readwrite"}, {"readwrite"}, {"writeonly"}}),
       [](const Chunk *c, Py_ssize_t n) {
         py::float_ one(1.0);
         for (Py_ssize_t i = 0; i < n; ++i) {
           PyObject *qe = mqe::as_quadexpr(c[2].obj(i));
           // Coefficient, first variable and second variable form one term spread over three
           // lists. The lock is held across the appends so that other code taking it does not see
           // lists of unequal length.
           rt::CriticalSection cs(qe);
           VovQuadExprObject *f = mqe::qe_of(qe);
           rt::check(PyList_Append(f->coeffs, one.ptr()));
           rt::check(PyList_Append(f->vars1, c[0].obj(i)));
           rt::check(PyList_Append(f->vars2, c[1].obj(i)));
         }
       });
  return ret;
}

// Builds x @ Q @ y + c @ z + d, where c and d may be None; z is used only together with c. The
// shapes are checked here and the linear part is finished before one of the two builders below
// adds the quadratic part.
py::object mqe_from_quadfun(py::handle cls, py::handle x, py::handle Q, py::handle y,
                            py::handle c_in, py::handle z, py::handle d) {
  py::object c = checked_operand(c_in, "argument 'c'");
  rt::require_real(Q, "argument 'Q'");
  rt::require_real(c, "argument 'c'");
  py::object numpy = np();
  py::object matmul_shape = rt::global(kMatmulShape);
  // Works out the shape in two steps, as the product is later taken, and raises on a mismatch
  // before anything is built. For x (3,), Q (3, 4) and y (4,), the first step gives (4,) and the
  // second ().
  py::object xq = matmul_shape(attr(x, kShape), attr(Q, kShape), py::arg("do_raise") = true);
  py::object quad_shape = matmul_shape(xq, attr(y, kShape), py::arg("do_raise") = true);
  // Starting from zeros of the quadratic shape makes the additions of c @ z and d broadcast
  // against it.
  py::object ndle = attr(mlinexpr_cls(), kZeros)(quad_shape);
  if (!c.is_none()) {
    py::object cz = rt::steal(PyNumber_MatrixMultiply(c.ptr(), z.ptr()));
    ndle = rt::steal(PyNumber_Add(ndle.ptr(), cz.ptr()));
  }
  if (!d.is_none()) ndle = rt::steal(PyNumber_Add(ndle.ptr(), d.ptr()));
  // The linear terms can enlarge the result: a quadratic shape of () with a d of shape (2,) gives
  // (2,). The form is therefore chosen from this shape and not from quad_shape, and here it would
  // be full.
  py::object result_shape = broadcast_pair(quad_shape, attr(ndle, kShape));
  py::object zeros = numpy.attr("zeros")(result_shape);
  ndle = rt::steal(PyNumber_Add(ndle.ptr(), zeros.ptr()));
  if (rt::truth(attr(cls, kKeepCompact)) && allows_compact_of(cls, result_shape)) {
    return attr(cls, kFromQuadfunCompact)(x, Q, y, ndle);
  }
  return attr(cls, kFromQuadfunFull)(x, Q, y, ndle);
}

// Stores the product as a single triple without multiplying it out. The caller has already
// established that the shape of ndle allows the compact form.
py::object mqe_from_quadfun_compact(py::handle cls, py::handle x, py::handle Q_in, py::handle y,
                                    py::handle ndle) {
  py::object Q = checked_operand(Q_in, "argument 'Q'");
  rt::require_real(Q, "argument 'Q'");
  py::object numpy = np();
  py::object sp = sparse();
  // The product of the axis lengths equals the largest one when at most one axis is longer than 1.
  // Shape (1, 3) passes with 3 and 3, (2, 3) fails with 6 and 3. Flattening such an operand loses
  // no structure.
  if (rt::debug_enabled()) {
    for (py::handle v : {x, y}) {
      py::object shape = attr(v, kShape);
      VOV_ASSERT(equals(numpy.attr("prod")(shape), numpy.attr("max")(shape)));
    }
  }
  // NumPy's flatten returns a copy, so the stored part does not share its array of handles with
  // the caller's MVar.
  py::object x1 = make_mvar(attr(x, kVararr).attr("flatten")());
  // The copy keeps later changes to the caller's matrix out of the expression, and the float dtype
  // is what the debug checks of mqe_init ask for.
  py::object Q1 = sp.attr("coo_matrix")(Q, py::arg("copy") = true, py::arg("dtype") = "float");
  py::object y1 = make_mvar(attr(y, kVararr).attr("flatten")());
  py::list parts;
  parts.append(py::make_tuple(x1, Q1, y1));
  return cls(py::arg("quadparts") = parts, py::arg("ndle") = ndle);
}

// Multiplies the quadratic form out into an object array, for results that cannot be compact.
py::object mqe_from_quadfun_full(py::handle cls, py::handle x, py::handle Q_in, py::handle y,
                                 py::handle ndle) {
  py::object Q = checked_operand(Q_in, "argument 'Q'");
  rt::require_real(Q, "argument 'Q'");
  py::object numpy = np();
  py::object sp = sparse();
  // The products below run over object arrays of variables, so a SciPy matrix is first made dense.
  if (rt::is_instance(Q, sp.attr("spmatrix"))) Q = Q.attr("toarray")();
  py::object xq = rt::steal(PyNumber_MatrixMultiply(attr(x, kVararr).ptr(), Q.ptr()));
  py::object p = rt::steal(PyNumber_MatrixMultiply(xq.ptr(), attr(y, kVararr).ptr()));
  // The product can have a smaller shape than ndle, or be a bare QuadExpr if x and y are 1-D.
  // Wrapping it in an array and adding zeros of the shape of ndle broadcasts it to the equal shape
  // mqe_init demands.
  py::object zeros = numpy.attr("zeros")(attr(ndle, kShape));
  py::object qearr = rt::steal(PyNumber_Add(numpy.attr("array")(p).ptr(), zeros.ptr()));
  // NumPy returns the bare element instead of an array when both operands of the sum are 0-D;
  // asarray restores an array with a shape.
  qearr = numpy.attr("asarray")(qearr);
  return cls(py::arg("qearr") = qearr, py::arg("ndle") = ndle);
}

// Lifts a linear expression to a quadratic one by adding it to a zero of the same shape. With
// force_full the zero is made in the full form even where a compact one is allowed.
py::object mqe_from_mlinexpr(py::handle cls, py::handle ndle, py::handle force_full) {
  py::object shape = attr(ndle, kShape);
  py::object ret = rt::truth(force_full) ? attr(cls, kZerosFull)(shape) : attr(cls, kZeros)(shape);
  // The result of the in-place add is what gets returned, because Python allows += to produce a
  // different object.
  return rt::steal(PyNumber_InPlaceAdd(ret.ptr(), ndle.ptr()));
}

// ---- Docstrings ---------------------------------------------------------------------------------

constexpr const char *kZerosDoc =
    "\n"
    "        ROUTINE:\n"
    "          zeros(shape)\n"
    "\n"
    "        PURPOSE:\n"
    "          Construct an all-zero MQuadExpr object of given shape.\n"
    "\n"
    "        ARGUMENTS:\n"
    "          shape: (int, or tuple of ints):  The requested shape.\n"
    "\n"
    "        RETURN VALUE:\n"
    "          An MQuadExpr object, filled with zeros.\n"
    "\n"
    "        EXAMPLE:\n"
    "          mqe = vp.MQuadExpr.zeros(3)\n"
    "          x = model.addMVar(3)\n"
    "          mqe += 2 * x * x\n"
    "        ";

constexpr const char *kItemDoc =
    "\n"
    "        ROUTINE:\n"
    "          item()\n"
    "\n"
    "        PURPOSE:\n"
    "          For a size-1 MQuadExpr, returns a copy of its sole element as a\n"
    "          QuadExpr object.\n"
    "\n"
    "        ARGUMENTS:\n"
    "          None.\n"
    "\n"
    "        EXAMPLE:\n"
    "          mqe = 2 * model.addMVar((2, 2))**2 + 1\n"
    "          mqe_sub = mqe[0, 1]  # A 0-D MQuadExpr encapsulating one QuadExpr object\n"
    "          mqe_le = mqe[0, 1].item()  # A copy of the resident QuadExpr object\n"
    "\n"
    "        NOTES:\n"
    "          This method only works for MQuadExpr of size 1.  Calling this\n"
    "          method on an MQuadExpr of a different size will raise a ValueError.\n"
    "        ";

constexpr const char *kGetValueDoc =
    "\n"
    "        ROUTINE:\n"
    "          getValue()\n"
    "\n"
    "        PURPOSE:\n"
    "          Compute the value of this expression, using the current solution.\n"
    "\n"
    "        ARGUMENTS:\n"
    "          None.\n"
    "\n"
    "        RETURN VALUE:\n"
    "          The computed matrix expression value, as a NumPy ndarray.\n"
    "\n"
    "        EXAMPLE:\n"
    "          expr = x @ Q @ x + p @ x\n"
    "          print(expr.getValue())\n"
    "        ";

constexpr const char *kClearDoc =
    "\n"
    "        ROUTINE:\n"
    "          clear()\n"
    "\n"
    "        PURPOSE:\n"
    "          Reset this expression to all-zero.\n"
    "\n"
    "        ARGUMENTS:\n"
    "          None.\n"
    "\n"
    "        EXAMPLE:\n"
    "          expr = 2 * model.addMVar(3)**2 + 1\n"
    "          expr.clear()  # All three entries are reset to constant 0.0\n"
    "        ";

constexpr const char *kCopyDoc =
    "\n"
    "        ROUTINE:\n"
    "          copy()\n"
    "\n"
    "        PURPOSE:\n"
    "          Create a copy of this expression.\n"
    "\n"
    "        ARGUMENTS:\n"
    "          None.\n"
    "\n"
    "        EXAMPLE:\n"
    "          orig = 2 * model.addMVar(3)**2 + 1.0\n"
    "          copy = orig.copy()\n"
    "          copy += 2.0  # Leaves 'orig' untouched\n"
    "        ";

constexpr const char *kSumDoc =
    "\n"
    "        ROUTINE:\n"
    "          sum(axis=None)\n"
    "\n"
    "        PURPOSE:\n"
    "          Sum the elements of this matrix quadratic expression.\n"
    "\n"
    "        ARGUMENTS:\n"
    "          axis (int, optional):\n"
    "          Sum along the specified axis.  If set to None, summation takes\n"
    "          place along all axes of this MQuadExpr.\n"
    "\n"
    "        RETURN VALUE:\n"
    "          An MQuadExpr representing the sum.\n"
    "\n"
    "        EXAMPLE:\n"
    "          expr = 2 * model.addMVar((2, 2))**2 - 1\n"
    "          sum_row = expr.sum(axis=0)  # Sum along the rows\n"
    "          sum_col = expr.sum(axis=1)  # Sum along the columns\n"
    "          sum_all = expr.sum()  # Sum all elements; result is 0-D\n"
    "        ";

// Binds Python names and signatures to the functions above and to those defined elsewhere in mqe
// and mle. Code here also looks methods up by these names at run time, _to_full and _add_quadpart
// among them, so a rename must cover both sides. The value of __array_priority__ lets NumPy arrays
// on the left of an operator defer to reflected methods such as __radd__ and __rmatmul__.
const rt::Member kMembers[] = {
    rt::value("__array_priority__", "100"),
    rt::value("_keep_compact", "1"),
    method<mqe_init>("__init__", "self, qearr=None, quadparts=None, ndle=None"),
    method<mqe::repr>("__repr__", "self"),
    property<mqe_shape>("shape", "The shape of the expression, as a tuple of ints"),
    property<mqe_ndim>("ndim", "The number of dimensions of this expression"),
    property<mqe_size>("size", "The number of elements in this expression"),
    property<mqe_is_compact>("_is_compact"),
    static_method<mqe::allows_compact>("_allows_compact", "shape"),
    method<mqe::item>("item", "self", kItemDoc),
    method<mqe_add_quadpart>("_add_quadpart", "self, x, Q, y"),
    method<mqe_concat_quadparts>("_concat_quadparts", "self"),
    method<mqe_extract_xQy>("_extract_xQy", "self"),
    method<mqe_extract_quadexpr>("_extract_quadexpr", "self"),
    method<mqe_to_full>("_to_full", "self"),
    method<mqe_convert_to_full>("_convert_to_full", "self"),
    class_method<mqe_zeros>("zeros", "cls, shape", kZerosDoc),
    class_method<mqe_zeros_full>("_zeros_full", "cls, shape"),
    class_method<mqe_from_mvar_times_mvar>("_from_mvar_times_mvar",
                                           "cls, mvar_left, mvar_right, force_full=False"),
    class_method<mqe_from_quad_expr>("_from_quad_expr", "cls, qe"),
    class_method<mqe_from_quadfun>("_from_quadfun", "cls, x, Q, y, c=None, z=None, d=None"),
    class_method<mqe_from_quadfun_compact>("_from_quadfun_compact", "cls, x, Q, y, ndle"),
    class_method<mqe_from_quadfun_full>("_from_quadfun_full", "cls, x, Q, y, ndle"),
    class_method<mqe_from_mlinexpr>("_from_mlinexpr", "cls, ndle, force_full=False"),
    method<mqe::getitem>("__getitem__", "self, obj"),
    method<mqe::setitem>("__setitem__", "self, obj, value"),
    method<mqe::setitem_linear>("_setitem_linear", "self, obj, value"),
    method<mqe::setitem_mquadexpr>("_setitem_mquadexpr", "self, obj, value"),
    method<mqe::copy>("copy", "self", kCopyDoc),
    method<mqe::copy_compact>("_copy_compact", "self"),
    method<mqe::copy_quadparts>("_copy_quadparts", "self"),
    method<mqe::copy_full>("_copy_full", "self"),
    method<mqe::normalize>("_normalize", "self"),
    method<mqe::flatten>("_flatten", "self"),
    method<mqe::sum>("sum", "self, axis=None", kSumDoc),
    method<mqe::iadd>("__iadd__", "self, other"),
    method<mqe::iadd_compact_mquadexpr>("_iadd_compact_mquadexpr", "self, other"),
    method<mqe::iadd_full_mquadexpr>("_iadd_full_mquadexpr", "self, other"),
    method<mqe::add>("__add__", "self, other"),
    method<mqe::add_full_mlinexpr>("_add_full_mlinexpr", "self, other"),
    method<mqe::add_compact_mquadexpr>("_add_compact_mquadexpr", "self, other"),
    method<mqe::add_full_mquadexpr>("_add_full_mquadexpr", "self, other"),
    method<mqe::add_compact_mlinexpr>("_add_compact_mlinexpr", "self, other"),
    method<mqe::radd>("__radd__", "self, other"),
    method<mqe::sub>("__sub__", "self, other"),
    method<mqe::rsub>("__rsub__", "self, other"),
    method<mqe::isub>("__isub__", "self, other"),
    method<mqe::itruediv>("__itruediv__", "self, other"),
    method<mqe::truediv>("__truediv__", "self, other"),
    method<mqe::rtruediv>("__rtruediv__", "self, other"),
    method<mqe::imul>("__imul__", "self, other"),
    method<mqe::imul_compact_scalar>("_imul_compact_scalar", "self, other"),
    method<mqe::imul_compact_ndarray>("_imul_compact_ndarray", "self, other"),
    method<mqe::imul_full_scalar>("_imul_full_scalar", "self, other"),
    method<mqe::imul_full_ndarray>("_imul_full_ndarray", "self, other"),
    method<mqe::mul>("__mul__", "self, other"),
    method<mqe::rmul>("__rmul__", "self, other"),
    method<mqe::mul_compact_ndarray>("_mul_compact_ndarray", "self, other"),
    method<mqe::mul_full_ndarray>("_mul_full_ndarray", "self, other"),
    method<mqe::matmul>("__matmul__", "self, other"),
    method<mqe::matmul_compact>("_matmul_compact_ndarray_or_spmatrix", "self, other"),
    method<mqe::matmul_full>("_matmul_full_ndarray_or_spmatrix", "self, other"),
    method<mqe::rmatmul>("__rmatmul__", "self, other"),
    method<mqe::rmatmul_compact>("_rmatmul_compact_ndarray_or_spmatrix", "self, other"),
    method<mqe::rmatmul_full>("_rmatmul_full_ndarray_or_spmatrix", "self, other"),
    method<mqe::get_value>("getValue", "self", kGetValueDoc),
    method<mqe::get_constant>("_getConstant", "self"),
    method<mqe::clear>("clear", "self", kClearDoc),
    static_method<mqe::clear_quad_array>("_clear_quad_array", "qearr"),
    method<less_equal>("__le__", "self, rhs"),
    method<greater_equal>("__ge__", "self, rhs"),
    method<equal_to>("__eq__", "self, rhs"),
    method<mle::ne>("__ne__", "self, rhs"),
    method<mle::pos>("__pos__", "self"),
    method<mle::neg>("__neg__", "self"),
    method<mqe::pow>("__pow__", "self, exponent"),
    method<mqe::rpow>("__rpow__", "self, other"),
};

constexpr const char *kDoc =
    "\n"
    "    Matrix quadratic expression handle, acting as an array of QuadExpr objects.\n"
    "    You create such objects through operations with MVar and MLinExpr objects\n"
    "    (add, multipliy, matrix multiply, etc.).  You can create an all-zero\n"
    "    expression using the MQuadExpr.zeros function.\n"
    "\n"
    "    Many concepts, properties and methods of the MQuadxpr class lean on\n"
    "    equivalents in NumPy's ndarray class.  For explanations of concepts like\n"
    "    shape, dimensions, or broadcasting, we refer you to the NumPy documentation.\n"
    "    ";

const rt::ClassDef kClass{"MQuadExpr", "object", kMembers, kDoc};

}  // namespace

// define() creates the class from this at load and keeps it in g_state.locked_classes[1], which is
// the entry own_class compares with.
const rt::ClassDef &mquadexpr_class() {
  return kClass;
}

// Direct C++ route to the elementwise product, without looking up the Python method. An empty
// object means that the module global no longer names the class made at load; the caller must test
// for it and take the general route.
py::object mqe::product_of_mvars(py::handle left, py::handle right) {
  PyTypeObject *own = own_class();
  if (own == nullptr) return {};
  return mqe_from_mvar_times_mvar(py::handle(reinterpret_cast<PyObject *>(own)), left, right,
                                  py::bool_(false));
}

}  // namespace vov::tk
