// MQuadExpr: addition, subtraction, scaling, element-wise and matrix products, division and
// powers (the comparisons and unary signs are those of MLinExpr, whose bodies are the same).
#include "tensorkit.h"

namespace vov::tk::mqe {
namespace {

bool is_mquad(py::handle obj) {
  return rt::is_instance(obj, cls());
}
// The compact gate of the operators: a compact instance while MQuadExpr._keep_compact equals 1.
bool gate(py::handle self) {
  return is_compact(self) && keep_compact(cls());
}
py::object nonlinear(py::handle self) {
  return attr(rt::global(kMNLExpr), kFromMquadexpr)(self);
}
py::object minus_one() {
  return py::float_(-1.0);
}
py::object float_of(py::handle obj) {
  return rt::to_float(obj);
}
Py_ssize_t size_of(py::handle obj) {
  return attr(obj, kSize).cast<Py_ssize_t>();
}
// self._ndle = op(self._ndle, other), NumPy's or MLinExpr's in-place operator.
void ndle_inplace(py::handle self, PyObject *(*op)(PyObject *, PyObject *), py::handle other) {
  set_attr(self, kNdle, binary(op, attr(self, kNdle), other));
}
// An operand NumPy and SciPy treat as a matrix of numbers.
bool is_affine_array(py::handle obj) {
  return rt::is_instance(obj, mlinexpr_cls()) || is_a(obj, kMVar) || is_ndarray(obj) ||
         is_sparse(obj);
}
// Variables and expressions: every product or quotient with them leaves the quadratic world.
bool is_expression(py::handle obj) {
  return is_a(obj, kVar) || is_linexpr(obj) || is_quadexpr(obj) || is_a(obj, kNLExpr) ||
         is_a(obj, kMVar) || rt::is_instance(obj, mlinexpr_cls()) || is_mquad(obj);
}
// A matrix operand as the product reads it: array_operand's array, or the operand itself.
py::object dense(py::handle other) {
  py::object arr = array_operand(other);
  return arr ? arr : py::reinterpret_borrow<py::object>(other);
}
// The copied triples of `self`, their matrices scaled by `value`.
py::object scaled_quadparts(py::handle self, double value) {
  py::object parts = call_method(self, kCopyQuadparts);
  py::float_ factor(value);
  for (py::handle t : parts) {
    py::tuple triple = rt::steal(PySequence_Tuple(t.ptr()));
    if (py::len(triple) != 3) rt::raise(PyExc_ValueError, "expected 3 items in a quadratic part");
    py::object Q = triple[1];
    set_attr(Q, kData, scale_values(attr(Q, kData), factor));
  }
  return parts;
}
// Every element of the full `self` multiplied in place by the matching factor of `factors`
// (broadcast onto self), or by `value` when factors is empty.
void scale_elements(py::handle self, py::handle factors, double value) {
  py::list ops;
  ops.append(attr(self, kQearr));
  auto flags = {"refs_ok", "external_loop", "buffered", "reduce_ok", "zerosize_ok"};
  if (!factors) {
    walk(ops, nditer_args(flags, {{"readwrite", "no_broadcast"}}, py::make_tuple("object")),
         [value](const Chunk *c, Py_ssize_t n) {
           for (Py_ssize_t i = 0; i < n; ++i) scale_quadexpr(as_quadexpr(c[0].obj(i)), value);
         });
    return;
  }
  ops.append(factors);
  walk(ops,
       nditer_args(flags, {{"readwrite", "no_broadcast"}, {"readonly"}},
                   py::make_tuple("object", np().attr("float64"))),
       [](const Chunk *c, Py_ssize_t n) {
         for (Py_ssize_t i = 0; i < n; ++i) scale_quadexpr(as_quadexpr(c[0].obj(i)), c[1].dbl(i));
       });
}

// `self += other` on a compact expression without elements: nothing to add, but an operand of a
// shape that would not fit still raises NumPy's error of the in-place constant addition.
py::object iadd_into_empty(py::handle self, py::handle other) {
  if (rt::is_instance(other, mlinexpr_cls()) || is_mquad(other)) {
    ndle_inplace(self, PyNumber_InPlaceAdd, np().attr("zeros")(attr(other, kShape)));
  }
  return py::reinterpret_borrow<py::object>(self);
}

}  // namespace

// ---- In-place addition --------------------------------------------------------------------------

py::object iadd(py::handle self, py::handle other_in) {
  np();
  sparse();
  py::object other = checked_operand(other_in, "operand of +=");
  bool compact = gate(self);
  if (!compact) call_method(self, kConvertToFull);
  // Terms added to a compact expression without elements would need parts without rows, which
  // the compact forms refuse: there is nothing to add them to.
  if (compact && size_of(self) == 0 &&
      (is_a(other, kVar) || rt::is_instance(other, mlinexpr_cls()) || is_mquad(other))) {
    return iadd_into_empty(self, other);
  }
  if (is_a(other, kVar) || is_linexpr(other) || rt::is_instance(other, mlinexpr_cls()) ||
      is_ndarray(other) || is_sparse(other)) {
    ndle_inplace(self, PyNumber_InPlaceAdd, other);
    return py::reinterpret_borrow<py::object>(self);
  }
  if (is_quadexpr(other)) {
    return binary(PyNumber_InPlaceAdd, self, attr(cls(), kFromQuadExpr)(other));
  }
  if (is_mquad(other)) {
    return attr(self, compact ? kIaddCompact : kIaddFull)(other);
  }
  if (isscalar(other)) {
    ndle_inplace(self, PyNumber_InPlaceAdd, other);
    return py::reinterpret_borrow<py::object>(self);
  }
  return not_implemented();
}

py::object iadd_compact_mquadexpr(py::handle self, py::handle other) {
  // An expression without elements has no part to receive the operand's terms.
  if (size_of(self) == 0) return iadd_into_empty(self, other);
  ndle_inplace(self, PyNumber_InPlaceAdd, attr(other, kNdle));
  if (is_compact(other)) {
    call_method(other, kConcatQuadparts);
    py::object parts = attr(other, kQuadparts);
    if (py::len(parts) == 0) return py::reinterpret_borrow<py::object>(self);
    py::tuple triple = rt::steal(PySequence_Tuple(parts[py::int_(0)].ptr()));
    attr(self, kAddQuadpart)(call_method(triple[0], kCopy), coo_duplicate(triple[1]),
                             call_method(triple[2], kCopy));
    return py::reinterpret_borrow<py::object>(self);
  }
  call_method(self, kConvertToFull);
  py::object qe_this = call_method(attr(self, kQearr), kItem);
  py::object qe_other = call_method(attr(other, kQearr), kItem);
  // q += q adds the value from before the statement.
  if (qe_this.is(qe_other)) qe_other = call_method(qe_other, kCopy);
  call_method(qe_this, kAdd, qe_other);
  return py::reinterpret_borrow<py::object>(self);
}

py::object iadd_full_mquadexpr(py::handle self, py::handle other) {
  np();
  py::object qearr = attr(self, kQearr);
  py::object qearr_other =
      is_compact(other) ? attr(call_method(other, kToFull), kQearr) : attr(other, kQearr);
  // An operand holding some of self's own elements is added as it was before the statement, as
  // NumPy does for overlapping operands: through a copy.
  if (mle::shares_elements(qearr, qearr_other)) {
    qearr_other = attr(call_method(other, kCopyFull), kQearr);
  }
  ndle_inplace(self, PyNumber_InPlaceAdd, attr(other, kNdle));
  py::list ops;
  ops.append(qearr);
  ops.append(qearr_other);
  walk(ops,
       nditer_args({"refs_ok", "external_loop", "buffered", "reduce_ok", "zerosize_ok"},
                   {{"readwrite", "no_broadcast"}, {"readonly"}},
                   py::make_tuple("object", "object")),
       [](const Chunk *c, Py_ssize_t n) {
         for (Py_ssize_t i = 0; i < n; ++i) {
           PyObject *lhs = as_quadexpr(c[0].obj(i));
           PyObject *rhs = as_quadexpr(c[1].obj(i));
           rt::call_method(lhs, kAdd, rhs);
         }
       });
  return py::reinterpret_borrow<py::object>(self);
}

py::object isub(py::handle self, py::handle other_in) {
  py::object other = checked_operand(other_in, "operand of -=");
  return binary(PyNumber_InPlaceAdd, self, binary(PyNumber_Multiply, minus_one(), other));
}

// ---- Addition and subtraction -------------------------------------------------------------------

py::object add(py::handle self, py::handle other_in) {
  np();
  sparse();
  py::object other = checked_operand(other_in, "operand of +");
  if (is_a(other, kNLExpr)) return binary(PyNumber_Add, nonlinear(self), other);
  bool compact = gate(self);
  if (!compact) call_method(self, kConvertToFull);
  if (is_affine_array(other)) {
    return attr(self, compact ? kAddCompactMlinexpr : kAddFullMlinexpr)(other);
  }
  if (isscalar(other) || is_a(other, kVar) || is_linexpr(other) || is_quadexpr(other)) {
    return binary(PyNumber_InPlaceAdd, call_method(self, kCopy), other);
  }
  if (is_mquad(other)) {
    return attr(self, compact ? kAddCompactMquadexpr : kAddFullMquadexpr)(other);
  }
  return not_implemented();
}

py::object radd(py::handle self, py::handle other) {
  if (is_a(other, kNLExpr)) return binary(PyNumber_Add, other, nonlinear(self));
  return binary(PyNumber_Add, self, other);
}

py::object add_compact_mlinexpr(py::handle self, py::handle other) {
  py::object numpy = np();
  py::object ndle = binary(PyNumber_Add, attr(self, kNdle), other);
  if (allows_compact_of(cls(), attr(ndle, kShape))) {
    // A sum without elements (a zero-length axis) holds no quadratic part.
    if (size_of(ndle) == 0) return make_compact(py::list(), ndle);
    return make_compact(call_method(self, kCopyQuadparts), ndle);
  }
  py::object common = call_method(self, kExtractQuadexpr);
  py::object qearr = numpy.attr("empty")(attr(ndle, kShape), py::arg("dtype") = "object");
  walk(qearr, nditer_args({"refs_ok", "external_loop", "zerosize_ok"}, {{"writeonly"}}),
       [&common](const Chunk *c, Py_ssize_t n) {
         for (Py_ssize_t i = 0; i < n; ++i) {
           c[0].set(i, rt::check(PyObject_CallOneArg(reinterpret_cast<PyObject *>(g_state.quadexpr),
                                                     common.ptr())));
         }
       });
  return make_full(qearr, ndle);
}

py::object add_full_mlinexpr(py::handle self, py::handle other) {
  py::object numpy = np();
  py::object ndle = binary(PyNumber_Add, attr(self, kNdle), other);
  py::object zeros = numpy.attr("zeros")(attr(ndle, kShape));
  return make_full(binary(PyNumber_Add, attr(self, kQearr), zeros), ndle);
}

namespace {

// The compact sum of `self` and an operand whose affine part is `ndle` (the sum's own) and whose
// quadratic parts are `other_parts`, the parts joined into one.
py::object join_compact(py::handle self, py::handle other_parts, py::object ndle) {
  py::list incoming;
  for (py::handle t : attr(self, kQuadparts)) incoming.append(t);
  for (py::handle t : other_parts) incoming.append(t);
  // A sum without elements holds no quadratic part.
  if (py::len(incoming) == 0 || size_of(ndle) == 0) return make_compact(py::list(), ndle);
  if (py::len(incoming) == 1) {
    py::tuple triple = rt::steal(PySequence_Tuple(incoming[0].ptr()));
    py::list parts;
    parts.append(py::make_tuple(call_method(triple[0], kCopy), coo_duplicate(triple[1]),
                                call_method(triple[2], kCopy)));
    return make_made_compact(parts, ndle);
  }
  // The join that follows reads every part's matrix: one whose entries it cannot vouch for goes
  // through SciPy and the checked _add_quadpart, so the parts need no check of their own here.
  py::object ret = Py_TYPE(self.ptr()) == own_class() ? make_made_compact(incoming, ndle)
                                                      : make_compact(incoming, ndle);
  call_method(ret, kConcatQuadparts);
  return ret;
}

// `self - other` of two compact expressions of the module's own class: the sum with the negated
// copy of other that `self + (-1.0 * other)` makes, without going through those operators.
py::object sub_compact_mquadexpr(py::handle self, py::handle other) {
  py::object neg_ndle = call_method(attr(other, kNdle), kCopy);
  neg_ndle = binary(PyNumber_InPlaceMultiply, neg_ndle, minus_one());
  py::object neg_parts = scaled_quadparts(other, -1.0);
  return join_compact(self, neg_parts, binary(PyNumber_Add, attr(self, kNdle), neg_ndle));
}

}  // namespace

py::object add_compact_mquadexpr(py::handle self, py::handle other) {
  if (!is_compact(other)) return attr(call_method(self, kToFull), kAddFullMquadexpr)(other);
  py::object ndle = binary(PyNumber_Add, attr(self, kNdle), attr(other, kNdle));
  return join_compact(self, attr(other, kQuadparts), ndle);
}

py::object add_full_mquadexpr(py::handle self, py::handle other_in) {
  np();
  py::object other = py::reinterpret_borrow<py::object>(other_in);
  if (is_compact(other)) other = call_method(other, kToFull);
  py::object ndle = binary(PyNumber_Add, attr(self, kNdle), attr(other, kNdle));
  return make_full(binary(PyNumber_Add, attr(self, kQearr), attr(other, kQearr)), ndle);
}

py::object sub(py::handle self, py::handle other_in) {
  np();
  sparse();
  py::object other = checked_operand(other_in, "operand of -");
  if (is_a(other, kNLExpr)) return binary(PyNumber_Subtract, nonlinear(self), other);
  // Two compact expressions of the module's own class, whose members no subclass replaces.
  PyTypeObject *own = own_class();
  if (own != nullptr && Py_TYPE(self.ptr()) == own && Py_TYPE(other.ptr()) == own && gate(self) &&
      is_compact(other)) {
    return sub_compact_mquadexpr(self, other);
  }
  if (is_a(other, kVar) || is_linexpr(other) || is_quadexpr(other) || is_ndarray(other) ||
      is_a(other, kMVar) || rt::is_instance(other, mlinexpr_cls()) || is_mquad(other) ||
      isscalar(other) || is_sparse(other)) {
    return binary(PyNumber_Add, self, binary(PyNumber_Multiply, minus_one(), other));
  }
  return not_implemented();
}

py::object rsub(py::handle self, py::handle other) {
  if (is_a(other, kNLExpr)) return binary(PyNumber_Subtract, other, nonlinear(self));
  return binary(PyNumber_Add, binary(PyNumber_Multiply, minus_one(), self), other);
}

// ---- In-place multiplication --------------------------------------------------------------------

py::object imul(py::handle self, py::handle other_in) {
  np();
  sparse();
  py::object other = checked_operand(other_in, "operand of *=");
  bool compact = gate(self);
  if (!compact) call_method(self, kConvertToFull);
  if (py::object arr = array_operand(other)) {
    return attr(self, compact ? kImulCompactNdarray : kImulFullNdarray)(arr);
  }
  if (isscalar(other)) return attr(self, compact ? kImulCompactScalar : kImulFullScalar)(other);
  return not_implemented();
}

py::object imul_compact_scalar(py::handle self, py::handle other) {
  // The factor becomes a float before anything changes: a refused factor leaves self as it was.
  py::object value = float_of(other);
  ndle_inplace(self, PyNumber_InPlaceMultiply, value);
  py::tuple xqy = call_method(self, kExtractXQy);
  py::object Q = xqy[1];
  if (!Q.is_none()) set_attr(Q, kData, scale_values(attr(Q, kData), value));
  return py::reinterpret_borrow<py::object>(self);
}

py::object imul_compact_ndarray(py::handle self, py::handle other) {
  np();
  // A factor array with one element is read before the affine part changes; any other array
  // broadcasts onto a compact expression only when the expression has no element.
  bool single = size_of(other) == 1;
  py::object value = single ? float_of(call_method(other, kItem)) : py::object();
  ndle_inplace(self, PyNumber_InPlaceMultiply, other);
  if (!single) return py::reinterpret_borrow<py::object>(self);
  py::tuple xqy = call_method(self, kExtractXQy);
  py::object Q = xqy[1];
  if (!Q.is_none()) set_attr(Q, kData, scale_values(attr(Q, kData), value));
  return py::reinterpret_borrow<py::object>(self);
}

py::object imul_full_scalar(py::handle self, py::handle other) {
  np();
  double value = rt::to_double(other);
  ndle_inplace(self, PyNumber_InPlaceMultiply, py::float_(value));
  scale_elements(self, py::handle(), value);
  return py::reinterpret_borrow<py::object>(self);
}

py::object imul_full_ndarray(py::handle self, py::handle other) {
  np();
  ndle_inplace(self, PyNumber_InPlaceMultiply, other);
  scale_elements(self, other, 0.0);
  return py::reinterpret_borrow<py::object>(self);
}

// ---- Multiplication -----------------------------------------------------------------------------

py::object mul(py::handle self, py::handle other_in) {
  np();
  sparse();
  py::object other = checked_operand(other_in, "operand of *");
  if (is_expression(other)) return binary(PyNumber_Multiply, nonlinear(self), other);
  bool compact = gate(self);
  if (!compact) call_method(self, kConvertToFull);
  const rt::Name &helper = compact ? kMulCompactNdarray : kMulFullNdarray;
  if (py::object arr = array_operand(other)) return attr(self, helper)(arr);
  if (isscalar(other)) {
    return binary(PyNumber_InPlaceMultiply, call_method(self, kCopy), float_of(other));
  }
  return not_implemented();
}

py::object rmul(py::handle self, py::handle other) {
  np();
  sparse();
  if (is_expression(other)) return binary(PyNumber_Multiply, other, nonlinear(self));
  if (is_ndarray(other) || is_sparse(other) || isscalar(other)) {
    return binary(PyNumber_Multiply, self, other);
  }
  return not_implemented();
}

py::object mul_compact_ndarray(py::handle self, py::handle other) {
  np();
  py::object ndle = binary(PyNumber_Multiply, attr(self, kNdle), other);
  if (allows_compact_of(cls(), attr(ndle, kShape))) {
    // An operand without elements gives a product without elements.
    if (size_of(other) == 0) return make_compact(py::list(), ndle);
    double value = rt::to_double(float_of(call_method(other, kItem)));
    return make_compact(scaled_quadparts(self, value), ndle);
  }
  call_method(self, kConvertToFull);
  return attr(self, kMulFullNdarray)(other);
}

py::object mul_full_ndarray(py::handle self, py::handle other) {
  py::object numpy = np();
  py::object ndle = binary(PyNumber_Multiply, attr(self, kNdle), other);
  // Factors that are numbers are multiplied in as the in-place product scales, so that an infinite
  // one leaves the zeros zero; any other array is multiplied by NumPy, element by element.
  py::object qearr = attr(self, kQearr);
  if (is_ndarray(other) &&
      rt::truth(numpy.attr("can_cast")(other.attr("dtype"), numpy.attr("float64")))) {
    return make_full(scaled_copies(qearr, other, true), ndle);
  }
  return make_full(binary(PyNumber_Multiply, qearr, other), ndle);
}

// ---- Division -----------------------------------------------------------------------------------

py::object itruediv(py::handle self, py::handle other_in) {
  np();
  sparse();
  py::object other = checked_operand(other_in, "operand of /=");
  py::object factor = reciprocal_operand(other);
  if (!factor) return not_implemented();
  return binary(PyNumber_InPlaceMultiply, self, factor);
}

py::object truediv(py::handle self, py::handle other) {
  return divide_by(self, other, nonlinear);
}

py::object rtruediv(py::handle self, py::handle other) {
  return divide_into(self, other, nonlinear);
}

// ---- Matrix products ----------------------------------------------------------------------------

namespace {

// A sparse operand is checked by the roads it is handed to, the first to read it.
py::object matmul_dispatch(py::handle self, py::handle other, bool reflected) {
  np();
  sparse();
  bool nonlinear_operand = is_a(other, kMVar) || rt::is_instance(other, mlinexpr_cls()) ||
                           (!reflected && is_mquad(other));
  if (nonlinear_operand) {
    return reflected ? binary(PyNumber_MatrixMultiply, other, nonlinear(self))
                     : binary(PyNumber_MatrixMultiply, nonlinear(self), other);
  }
  bool compact = gate(self);
  if (!compact) call_method(self, kConvertToFull);
  if (!is_ndarray(other) && !is_sparse(other)) return not_implemented();
  if (compact) return attr(self, reflected ? kRmatmulCompact : kMatmulCompact)(other);
  return attr(self, reflected ? kRmatmulFull : kMatmulFull)(other);
}

py::object affine_product(py::handle self, py::handle other, bool reflected) {
  py::object ndle = attr(self, kNdle);
  return reflected ? binary(PyNumber_MatrixMultiply, other, ndle)
                   : binary(PyNumber_MatrixMultiply, ndle, other);
}

py::object matmul_compact_dir(py::handle self, py::handle other_in, bool reflected) {
  py::object other = checked_operand(other_in, "operand of @");
  py::object ndle = affine_product(self, other, reflected);
  py::object shape = attr(ndle, kShape);
  if (allows_compact_of(cls(), shape)) {
    py::object operand = dense(other);
    // An operand without elements: the all-zero product of the full road.
    if (size_of(operand) == 0) return attr(cls(), kZeros)(shape);
    double value = rt::to_double(float_of(call_method(operand, kItem)));
    return make_compact(scaled_quadparts(self, value), ndle);
  }
  call_method(self, kConvertToFull);
  return attr(self, reflected ? kRmatmulFull : kMatmulFull)(other);
}

py::object matmul_full_dir(py::handle self, py::handle other_in, bool reflected) {
  py::object other = checked_operand(other_in, "operand of @");
  np();
  py::tuple self_shape = attr(self, kShape);
  py::tuple other_shape = attr(other, kShape);
  py::handle left = reflected ? other_shape : self_shape;
  py::handle right = reflected ? self_shape : other_shape;
  py::tuple res_shape = rt::global(kMatmulShape)(left, right, py::arg("do_raise") = true);
  py::tuple lshape = py::reinterpret_borrow<py::tuple>(left);
  py::tuple rshape = py::reinterpret_borrow<py::tuple>(right);
  if (lshape[py::len(lshape) - 1].cast<Py_ssize_t>() == 0 || rshape[0].cast<Py_ssize_t>() == 0 ||
      contains_zero(res_shape)) {
    return attr(cls(), kZeros)(res_shape);
  }
  py::object ndle = affine_product(self, other, reflected);
  py::object operand = dense(other);
  py::object qearr = attr(self, kQearr);
  py::object product = reflected ? binary(PyNumber_MatrixMultiply, operand, qearr)
                                 : binary(PyNumber_MatrixMultiply, qearr, operand);
  py::object ret = make_full(product, ndle);
  normalize(ret);
  return ret;
}

}  // namespace

py::object matmul(py::handle self, py::handle other) {
  return matmul_dispatch(self, other, false);
}
py::object rmatmul(py::handle self, py::handle other) {
  return matmul_dispatch(self, other, true);
}
py::object matmul_compact(py::handle self, py::handle other) {
  return matmul_compact_dir(self, other, false);
}
py::object rmatmul_compact(py::handle self, py::handle other) {
  return matmul_compact_dir(self, other, true);
}
py::object matmul_full(py::handle self, py::handle other) {
  return matmul_full_dir(self, other, false);
}
py::object rmatmul_full(py::handle self, py::handle other) {
  return matmul_full_dir(self, other, true);
}

// ---- Powers ---------------------------------------------------------------

py::object pow(py::handle self, py::handle exponent) {
  return rt::steal(PyNumber_Power(nonlinear(self).ptr(), exponent.ptr(), Py_None));
}
py::object rpow(py::handle self, py::handle other) {
  np();
  if (is_ndarray(other) || is_a(other, kVar) || is_linexpr(other) || is_quadexpr(other) ||
      is_a(other, kNLExpr) || isscalar(other)) {
    return rt::steal(PyNumber_Power(other.ptr(), nonlinear(self).ptr(), Py_None));
  }
  return not_implemented();
}

}  // namespace vov::tk::mqe
