// MLinExpr: matrix products with arrays, sparse matrices, matrix variables and expressions, with
// the expression on either side.
#include <algorithm>

#include "tensorkit.h"

namespace vov::tk::mle {
namespace {

constexpr const char *kChainedWarning =
    "Chained matrix multiplications of MVars is inefficient, collect numeric terms first when "
    "building expressions";

py::object matmul_op(py::handle a, py::handle b) {
  return rt::steal(PyNumber_MatrixMultiply(a.ptr(), b.ptr()));
}
py::object shape_of(py::handle obj) {
  return attr(obj, kShape);
}
py::object matmul_shape(py::handle left, py::handle right) {
  return rt::global(kMatmulShape)(left, right, py::arg("do_raise") = true);
}
bool gate(py::handle self) {
  return is_compact(self) && keep_compact(mlinexpr_cls());
}
py::object csr(py::handle matrix) {
  return sparse().attr("csr_matrix")(matrix, py::arg("copy") = false);
}
py::object entry(py::handle tuple, int i) {
  return py::reinterpret_borrow<py::object>(tuple)[py::int_(i)];
}
bool no_elements(py::handle arr) {
  return attr(arr, kSize).cast<Py_ssize_t>() == 0;
}
// The product of two shapes is empty: a zero inner length or a zero in the result.
bool empty_product(py::handle last_of_left, py::handle first_of_right, py::handle res_shape) {
  return equals(last_of_left, py::int_(0)) || equals(first_of_right, py::int_(0)) ||
         contains_zero(res_shape);
}
// The RuntimeWarning of a full product whose operands have a dimension above 25.
void warn_chained(py::handle left_shape, py::handle right_shape) {
  py::object dims = py::reinterpret_borrow<py::tuple>(left_shape) +
                    py::reinterpret_borrow<py::tuple>(right_shape);
  py::object largest = py::module_::import("builtins").attr("max")(dims);
  if (rt::check(PyObject_RichCompareBool(largest.ptr(), py::int_(25).ptr(), Py_GT))) {
    rt::import("warnings").attr("warn")(kChainedWarning, py::handle(PyExc_RuntimeWarning));
  }
}
// From this many multiply-adds on, A'C of two stored-dense matrices is made by dense algebra; a
// smaller one takes SciPy's sparse product under a millisecond.
constexpr double kDenseProductWork = 1e6;
// C counts as stored-dense from this share of its entries stored on.
constexpr double kDenseShare = 0.5;

double count(py::handle n) {
  return static_cast<double>(n.cast<Py_ssize_t>());
}
bool is_csr(py::handle matrix) {
  return is_sparse(matrix) && equals(attr(matrix, kFormat), py::str("csr"));
}
bool all_finite(py::handle matrix) {
  return rt::truth(np().attr("isfinite")(attr(matrix, kData)).attr("all")());
}

// Whether A'C goes by dense algebra: A in CSR with every row stored full (as the parts of A @ x
// with A a NumPy array are), which gives SciPy's sparse product the order of the dense result's
// entries (see coo_of_full_rows_product); C in CSR with at least kDenseShare of its entries
// stored; the work at least kDenseProductWork; every value finite, as a dense product turns an
// infinity times an entry not stored into NaN.
bool dense_product_fits(py::handle A, py::handle C) {
  if (!is_csr(A) || !is_csr(C)) return false;
  auto [m, n1] = rt::unpack<2>(attr(A, kShape));
  auto [mc, n2] = rt::unpack<2>(attr(C, kShape));
  (void)mc;
  const double rows = count(m), left = count(n1), right = count(n2);
  if (rows * left * right < kDenseProductWork) return false;
  if (count(attr(A, kNnz)) != rows * left || count(attr(C, kNnz)) < kDenseShare * rows * right)
    return false;
  if (!rt::truth(attr(A, kHasCanonicalFormat))) return false;
  return all_finite(A) && (A.is(C) || all_finite(C));
}

// The quadratic part A'C of the product (A x + b)'(C y + d), in COO form. Where both matrices are
// stored dense the product goes to NumPy's BLAS, some fifty times faster than SciPy's sparse
// product on a dense 2000 x 1000 A'A, with the same entries in the same order.
py::object quadratic_part(py::handle A, py::handle C) {
  if (dense_product_fits(A, C)) {
    py::object a = A.attr("toarray")();
    py::object c = A.is(C) ? a : py::object(C.attr("toarray")());
    // P' = C'A row by row is P column by column; with C = A, NumPy's product is symmetric.
    return coo_of_full_rows_product(np().attr("ascontiguousarray")(matmul_op(attr(c, kT), a)));
  }
  return sparse().attr("coo_matrix")(matmul_op(attr(A, kT), C), py::arg("copy") = false);
}

py::object quad(py::object quadparts, py::object ndle) {
  return rt::global(kMQuadExpr)(py::arg("quadparts") = quadparts, py::arg("ndle") = ndle);
}
py::object quad_full(py::object qearr, py::object learr) {
  return rt::global(kMQuadExpr)(py::arg("qearr") = qearr, py::arg("ndle") = mlinexpr_cls()(learr));
}
py::object split(py::handle self, py::handle mixarr) {
  return attr(self, kSplitLinQuad)(mixarr);
}
py::object flat_mvar(py::handle y) {
  return make_mvar(attr(y, kVararr).attr("reshape")(-1));
}
py::object wrap_full(py::object arr) {
  if (is_linexpr(arr)) arr = np().attr("array")(arr);
  py::object ret = mlinexpr_cls()(arr);
  call_method(ret, kNormalize);
  return ret;
}

// The product of a compact expression and a matrix variable, the variable on the right or, when
// `reflected`, on the left: one triple (y flattened, A, x) and the affine part b.y or y.b, compact
// when the result has at most one element, else computed on a full copy.
py::object compact_mvar_product(py::handle self, py::handle y, bool reflected) {
  py::object shape_result = reflected ? matmul_shape(shape_of(y), shape_of(self))
                                      : matmul_shape(shape_of(self), shape_of(y));
  if (!allows_compact_of(rt::global(kMQuadExpr), shape_result)) {
    return call_method(call_method(self, kToFull), reflected ? kRmatmulFullMvar : kMatmulFullMvar,
                       y);
  }
  sparse();
  py::tuple Axb = call_method(self, kExtractAxb);
  py::object ndle = reflected ? matmul_op(y, Axb[2]) : matmul_op(Axb[2], y);
  py::list quadparts;
  if (!Axb[0].is_none()) {
    quadparts.append(py::make_tuple(flat_mvar(y), coo_copy(Axb[0]), call_method(Axb[1], kCopy)));
  }
  return quad(quadparts, ndle);
}

// The full product of an expression and a matrix variable (on the left when `reflected`): the
// object-array product split into its quadratic and affine halves.
py::object full_mvar_product(py::handle self, py::handle y, bool reflected) {
  py::object numpy = np();
  py::handle left = reflected ? y : self;
  py::handle right = reflected ? self : y;
  py::object res_shape = matmul_shape(shape_of(left), shape_of(right));
  if (empty_product(entry(shape_of(left), -1), entry(shape_of(right), 0), res_shape)) {
    return attr(rt::global(kMQuadExpr), kZeros)(res_shape);
  }
  py::object self_arr = attr(self, kLearr);
  py::object y_arr = attr(y, kVararr);
  py::object mixarr =
      numpy.attr("asarray")(reflected ? matmul_op(y_arr, self_arr) : matmul_op(self_arr, y_arr));
  py::object learr = split(self, mixarr);
  return quad_full(mixarr, learr);
}

}  // namespace

// ---- The expression on the left -----------------------------------------------------------------

py::object matmul(py::handle self, py::handle other) {
  np();
  sparse();
  py::object cls = mlinexpr_cls();
  bool compact = gate(self);
  if (!compact) call_method(self, kConvertToFull);
  if (is_sparse(other) || is_ndarray(other)) {
    return call_method(self, compact ? kMatmulCompactSp : kMatmulFullSp, other);
  }
  if (rt::is_instance(other, rt::global(kMVar))) {
    return call_method(self, compact ? kMatmulCompactMvar : kMatmulFullMvar, other);
  }
  if (rt::is_instance(other, cls)) {
    return call_method(self, compact ? kMatmulCompactMlinexpr : kMatmulFullMlinexpr, other);
  }
  return not_implemented();
}

py::object matmul_compact_spmatrix_or_ndarray(py::handle self, py::handle spmat_in) {
  py::object spmat = checked_operand(spmat_in, "operand of @");
  rt::require_real(spmat, "operand of @");
  py::object numpy = np();
  py::object sp = sparse();
  py::object cls = mlinexpr_cls();
  py::object shape_prod = matmul_shape(shape_of(self), shape_of(spmat));
  if (!allows_compact_of(cls, shape_prod)) {
    return call_method(call_method(self, kToFull), kMatmulFullSp, spmat);
  }
  py::object b_out = numpy.attr("asarray")(matmul_op(attr(self, kConst), spmat));
  py::object ret = attr(cls, kFromCompact)(py::arg("b") = b_out);
  // A product without elements (a zero-length side) has no rows for the terms.
  if (py::len(attr(self, kMatmulparts)) == 0 || no_elements(b_out)) return ret;
  py::tuple Axb = call_method(self, kExtractAxb);
  py::object A = Axb[0], x = Axb[1];
  py::object M = py::reinterpret_borrow<py::object>(spmat);
  if (attr(M, kNdim).cast<int>() == 1) M = M.attr("reshape")(py::make_tuple(-1, 1));
  int ndim = attr(self, kNdim).cast<int>();
  py::object A_out;
  if (ndim == 1 || (ndim == 2 && equals(entry(shape_of(self), 0), py::int_(1)))) {
    A_out = csr(matmul_op(attr(M, kT), A));
  } else if (ndim == 2) {
    A_out = sp.attr("kron")(attr(M, kT), A, py::arg("format") = "csr");
  } else {
    rt::raise_assertion();
  }
  attr(ret, kAddMatmulPart)(A_out, call_method(x, kCopy));
  return ret;
}

py::object matmul_full_spmatrix_or_ndarray(py::handle self, py::handle other_in) {
  py::object other = checked_operand(other_in, "operand of @");
  rt::require_real(other, "operand of @");
  np();
  warn_chained(shape_of(self), shape_of(other));
  py::object self_shape = shape_of(self);
  py::object other_shape = shape_of(other);
  py::object res_shape = matmul_shape(self_shape, other_shape);
  if (empty_product(entry(self_shape, -1), entry(other_shape, 0), res_shape)) {
    return attr(mlinexpr_cls(), kZeros)(res_shape);
  }
  if (is_sparse(other)) other = call_method(other, kToarray);
  return wrap_full(matmul_op(attr(self, kLearr), other));
}

py::object matmul_compact_mvar(py::handle self, py::handle y) {
  return compact_mvar_product(self, y, false);
}

py::object matmul_full_mvar(py::handle self, py::handle y) {
  return full_mvar_product(self, y, false);
}

py::object matmul_compact_mlinexpr(py::handle self, py::handle ndle) {
  py::object res_shape = matmul_shape(shape_of(self), shape_of(ndle));
  if (!is_compact(ndle) || !allows_compact_of(rt::global(kMQuadExpr), res_shape)) {
    call_method(self, kConvertToFull);
    return call_method(self, kMatmulFullMlinexpr, ndle);
  }
  return call_method(self, kMatmulCompactMlinexprCompact, ndle);
}

py::object matmul_compact_mlinexpr_compact(py::handle self, py::handle ndle) {
  py::object numpy = np();
  sparse();
  matmul_shape(shape_of(self), shape_of(ndle));
  py::tuple left = call_method(self, kExtractAxb);
  py::tuple right = call_method(ndle, kExtractAxb);
  py::object A = left[0], x = left[1], b = left[2];
  py::object C = right[0], y = right[1], d = right[2];
  py::object b_out = numpy.attr("asarray")(matmul_op(b, d));
  py::list matmulparts;
  if (!C.is_none()) matmulparts.append(py::make_tuple(csr(matmul_op(b, C)), y));
  if (!A.is_none()) matmulparts.append(py::make_tuple(csr(matmul_op(attr(d, kT), A)), x));
  py::object affine = mlinexpr_cls()(py::arg("matmulparts") = matmulparts, py::arg("b") = b_out);
  py::list quadparts;
  if (!A.is_none() && !C.is_none()) {
    quadparts.append(py::make_tuple(x, quadratic_part(A, C), y));
  }
  return quad(quadparts, affine);
}

py::object matmul_full_mlinexpr(py::handle self, py::handle ndle) {
  py::object numpy = np();
  rt::import("warnings");
  py::object res_shape = matmul_shape(shape_of(self), shape_of(ndle));
  if (empty_product(entry(shape_of(self), -1), entry(shape_of(ndle), 0), res_shape)) {
    return attr(rt::global(kMQuadExpr), kZeros)(res_shape);
  }
  warn_chained(shape_of(self), shape_of(ndle));
  if (is_compact(ndle)) call_method(ndle, kConvertToFull);
  py::object mixprod = numpy.attr("asarray")(matmul_op(attr(self, kLearr), attr(ndle, kLearr)));
  VOV_ASSERT(equals(shape_of(mixprod), res_shape));
  py::object learr = split(self, mixprod);
  return quad_full(mixprod, learr);
}

// ---- The expression on the right ----------------------------------------------------------------

py::object rmatmul(py::handle self, py::handle other) {
  np();
  sparse();
  bool compact = gate(self);
  if (!compact) call_method(self, kConvertToFull);
  if (is_sparse(other) || is_ndarray(other)) {
    return call_method(self, compact ? kRmatmulCompactSp : kRmatmulFullSp, other);
  }
  if (rt::is_instance(other, rt::global(kMVar))) {
    return call_method(self, compact ? kRmatmulCompactMvar : kRmatmulFullMvar, other);
  }
  return not_implemented();
}

py::object rmatmul_compact_spmatrix_or_ndarray(py::handle self, py::handle spmat_in) {
  py::object spmat = checked_operand(spmat_in, "operand of @");
  rt::require_real(spmat, "operand of @");
  py::object numpy = np();
  py::object sp = sparse();
  py::object cls = mlinexpr_cls();
  py::object shape_prod = matmul_shape(shape_of(spmat), shape_of(self));
  if (!allows_compact_of(cls, shape_prod)) {
    return call_method(call_method(self, kToFull), kRmatmulFullSp, spmat);
  }
  py::object b_out = numpy.attr("asarray")(matmul_op(spmat, attr(self, kConst)));
  py::object ret = attr(cls, kFromCompact)(py::arg("b") = b_out);
  if (py::len(attr(self, kMatmulparts)) == 0 || no_elements(b_out)) return ret;
  py::tuple Axb = call_method(self, kExtractAxb);
  py::object A = Axb[0], x = Axb[1];
  py::object M = py::reinterpret_borrow<py::object>(spmat);
  if (attr(M, kNdim).cast<int>() == 1) M = M.attr("reshape")(py::make_tuple(1, -1));
  py::object part;
  if (attr(self, kNdim).cast<int>() == 2 && equals(entry(shape_of(self), 0), py::int_(1))) {
    part = sp.attr("kron")(M, A, py::arg("format") = "csr");
  } else {
    part = csr(matmul_op(M, A));
  }
  attr(ret, kAddMatmulPart)(part, call_method(x, kCopy));
  return ret;
}

py::object rmatmul_full_spmatrix_or_ndarray(py::handle self, py::handle other_in) {
  py::object other = checked_operand(other_in, "operand of @");
  rt::require_real(other, "operand of @");
  np();
  py::object self_shape = shape_of(self);
  py::object other_shape = shape_of(other);
  py::object res_shape = matmul_shape(other_shape, self_shape);
  if (empty_product(entry(other_shape, -1), entry(self_shape, 0), res_shape)) {
    return attr(mlinexpr_cls(), kZeros)(res_shape);
  }
  warn_chained(self_shape, other_shape);
  if (is_sparse(other)) other = call_method(other, kToarray);
  return wrap_full(matmul_op(other, attr(self, kLearr)));
}

py::object rmatmul_full_mvar(py::handle self, py::handle y) {
  return full_mvar_product(self, y, true);
}

py::object rmatmul_compact_mvar(py::handle self, py::handle y) {
  return compact_mvar_product(self, y, true);
}

}  // namespace vov::tk::mle
