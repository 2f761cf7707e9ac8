// Class MLinExpr of module _tensorkit: state, forms, conversions, builders and the member table.
#include <climits>
#include <cstring>
#include <vector>

#include "tensorkit.h"

namespace vov::tk {
namespace {

// Being noreturn, it may stand as the last statement of the dispatchers below, which then need no
// return value after it.
[[noreturn]] void cannot_construct(py::handle obj) {
  throw py::value_error("Cannot construct MLinExpr from " + format(obj).cast<std::string>());
}

// numpy.ascontiguousarray(arr, dtype=<dtype>): `arr` itself when it already is one.
py::object contiguous(py::handle arr, const char *dtype) {
  py::object numpy = np();
  // The result has at least one axis, so a 0-D constant arrives as one element of shape (1,) and
  // can be read through the same flat view as a vector.
  return numpy.attr("ascontiguousarray")(arr, py::arg("dtype") = numpy.attr(dtype));
}

// The full builders and the conversion count rows, columns and stored entries in 32-bit ints;
// a larger matrix is refused instead of being read with wrapped indices.
void check_fits_int32(py::handle matrix) {
  Py_ssize_t nnz = matrix.attr("nnz").cast<Py_ssize_t>();
  py::tuple shape = matrix.attr(kShape.get());
  // The dimensions are tested as well as the entry count, because a nearly empty matrix with 2^31
  // columns would pass on entries alone and still overflow a 32-bit column count.
  bool fits = nnz <= INT_MAX;
  for (py::handle d : shape) fits = fits && d.cast<Py_ssize_t>() <= INT_MAX;
  if (!fits) {
    rt::raise_global(kVelnorErrorName, rt::global(kVLN).attr("ERROR_EXCEED_2B_NONZEROS"),
                     "Sparse matrix has more than 2^31-1 nonzeros, rows or columns");
  }
}

// Coefficients and variables may be two lists of equal length or a single number with a single
// variable; both forms are used below. The trailing null ends the argument list.
py::object new_linexpr_of(py::handle coeffs, py::handle vars) {
  return rt::steal(PyObject_CallFunctionObjArgs(reinterpret_cast<PyObject *>(g_state.linexpr),
                                                coeffs.ptr(), vars.ptr(), nullptr));
}

// The list starts with unfilled slots, so it must not reach other code before the loop ends.
// PyList_SET_ITEM takes over the new reference, which is why nothing is released here. A count of
// 0 gives an empty list.
py::list floats_of(const double *values, Py_ssize_t count) {
  py::list out(count);
  for (Py_ssize_t k = 0; k < count; ++k) {
    PyList_SET_ITEM(out.ptr(), k, rt::check(PyFloat_FromDouble(values[k])));
  }
  return out;
}

// ---- State -------------------------------------------------------------------------------------

void mle_init(py::handle self, py::handle wraponly, py::handle matmulparts, py::handle b) {
  py::object numpy = np();
  py::object sp = sparse();
  // An expression is in one of two states. Full: _learr holds an object array of LinExpr, and the
  // other two fields are None. Compact: _matmulparts is a list of (A, x) pairs and _const the
  // constant array, standing for the sum of all A @ x plus the constant, and _learr is None. The
  // arguments must name exactly one of them.
  if (!wraponly.is_none()) {
    VOV_ASSERT(matmulparts.is_none());
    VOV_ASSERT(b.is_none());
    VOV_ASSERT(is_ndarray(wraponly));
    set_attr(self, kLearr, wraponly);
    set_attr(self, kMatmulparts, none());
    set_attr(self, kConst, none());
    return;
  }
  VOV_ASSERT(!matmulparts.is_none());
  VOV_ASSERT(!b.is_none());
  VOV_ASSERT(is_ndarray(b));
  // An expression without elements must come without parts, since there is no row a part could
  // contribute to.
  VOV_ASSERT(attr(b, kSize).cast<Py_ssize_t>() > 0 || py::len(matmulparts) == 0);
  for (py::handle item : matmulparts) {
    auto [A, x] = rt::unpack<2>(item);
    check_sparse_operand(A, "matrix of argument 'matmulparts'");
    VOV_ASSERT(rt::is_instance(A, sparse_kit().csr_matrix));
    // The dtype checks are left to debug mode, as they run for every part of every expression
    // built.
    if (rt::debug_enabled()) {
      VOV_ASSERT(py::object(attr(A, kData).attr("dtype")).equal(numpy_kit().float64));
      VOV_ASSERT(has_integer_dtype(attr(A, kIndptr)));
      VOV_ASSERT(has_integer_dtype(attr(A, kIndices)));
    }
    auto [rows, cols] = rt::unpack<2>(attr(A, kShape));
    (void)rows;
    VOV_ASSERT(rt::is_instance(x, rt::global(kMVar)));
    // The variable of a part must be one-axis and as long as the matrix is wide: a 3-by-2 matrix
    // goes with x of shape (2,). Conversion and merging below rely on this.
    VOV_ASSERT(attr(x, kShape).equal(py::make_tuple(cols)));
  }
  // The fields are set only after all parts have been checked, so a refused argument leaves none
  // of them assigned here.
  set_attr(self, kLearr, none());
  set_attr(self, kMatmulparts, matmulparts);
  set_attr(self, kConst, b);
}

// Only _matmulparts decides the state. An empty list still means compact, namely a pure constant,
// so a test for emptiness instead of None would mistake such an expression for a full one. The
// other two fields are merely checked for agreement.
py::object mle_is_compact(py::handle self) {
  bool compact = !attr(self, kMatmulparts).is_none();
  if (compact) {
    VOV_ASSERT(!attr(self, kConst).is_none());
    VOV_ASSERT(attr(self, kLearr).is_none());
  } else {
    VOV_ASSERT(attr(self, kConst).is_none());
    VOV_ASSERT(!attr(self, kLearr).is_none());
  }
  return py::bool_(compact);
}

}  // namespace

// Compact shapes have at most two axes, of which at most one is longer than 1: (), (5,), (1, 5)
// and (5, 1) pass, while (2, 3) and (1, 1, 5) do not. Each element then corresponds to one matrix
// row without any ambiguity of order. A zero length does not count as longer than 1, so (0, 3)
// passes.
py::object mle::allows_compact(py::handle shape) {
  bool ndim_ok = py::len(shape) < 3;
  int nonsingleton = 0;
  py::int_ one(1);
  for (py::handle d : shape) {
    if (rt::check(PyObject_RichCompareBool(d.ptr(), one.ptr(), Py_GT))) ++nonsingleton;
  }
  return py::bool_(ndim_ok && nonsingleton < 2);
}

namespace {

// The compact zero is an empty list of parts with a zero constant, which creates no LinExpr
// objects. Callers that need _learr must use _zeros_full instead.
py::object mle_zeros(py::handle cls, py::handle shape_in) {
  py::object numpy = np();
  py::object shape = rt::global(kBroadcastShapes)(shape_in);
  if (keep_compact(cls) && allows_compact_of(cls, shape)) {
    return cls(py::arg("matmulparts") = py::list(), py::arg("b") = numpy.attr("zeros")(shape));
  }
  return attr(cls, kZerosFull)(shape);
}

py::object mle_zeros_full(py::handle cls, py::handle shape_in) {
  py::object numpy = np();
  py::object shape = rt::global(kBroadcastShapes)(shape_in);
  py::object out = numpy.attr("empty")(shape, py::arg("dtype") = "object");
  {
    rt::BufferView<PyObject *> slots(out, PyBUF_WRITABLE);
    // Every slot gets a LinExpr of its own. One shared object would make an in-place change of one
    // element show up in all of them. The block ends the writable view before the array is passed
    // on.
    for (Py_ssize_t i = 0; i < slots.size(); ++i) rt::store(slots[i], new_linexpr());
  }
  return cls(out);
}

// Uses A1 @ x1 + A2 @ x2 = [A1 A2] @ [x1, x2]: parts of shape (3, 2) and (3, 4) become one of
// shape (3, 6) over six variables. A variable present in both parts keeps two columns; nothing is
// summed. With no part or one there is nothing to do.
void mle_concat_matmulparts(py::handle self) {
  py::object parts = attr(self, kMatmulparts);
  if (py::len(parts) <= 1) return;
  py::list a_parts, x_parts;
  for (py::handle part : parts) {
    auto [A, x] = rt::unpack<2>(part);
    a_parts.append(A);
    x_parts.append(attr(x, kVararr));
  }
  py::object a_all = csr_hstack(a_parts);
  py::object x_all = make_mvar(np().attr("concatenate")(x_parts));
  py::list merged;
  merged.append(py::make_tuple(a_all, x_all));
  // A new list replaces the old one, so another holder of the old list does not see the merge.
  set_attr(self, kMatmulparts, merged);
}

// Returns (A, x, constant) for a compact expression. It merges the parts of self on the way, which
// changes the representation but not the value. Without parts A and x are None, so callers must be
// ready for a pure constant.
py::object mle_extract_Axb(py::handle self) {
  VOV_ASSERT(is_compact(self));
  py::object A = none(), x = none();
  if (py::len(attr(self, kMatmulparts)) > 0) {
    attr(self, kConcatMatmulparts)();
    auto part = rt::unpack<2>(attr(self, kMatmulparts)[py::int_(0)]);
    A = part[0];
    x = part[1];
  }
  return py::make_tuple(A, x, attr(self, kConst));
}

py::object mle_shape(py::handle self) {
  // In compact state the constant alone carries the shape; the matrices only know the number of
  // elements, so (1, 5), (5, 1) and (5,) look alike to them.
  if (attr(self, kMatmulparts).is_none()) return attr(attr(self, kLearr), kShape);
  py::object constants = attr(self, kConst);
  // An exact ndarray, the constant's usual kind, is no numpy.matrix.
  if (rt::debug_enabled() && !rt::is_exact_ndarray(constants)) {
    VOV_ASSERT(!rt::is_instance(constants, numpy_kit().matrix));
  }
  return attr(constants, kShape);
}
py::object mle_size(py::handle self) {
  return attr(attr(self, kMatmulparts).is_none() ? attr(self, kLearr) : attr(self, kConst), kSize);
}
py::object mle_ndim(py::handle self) {
  return attr(attr(self, kMatmulparts).is_none() ? attr(self, kLearr) : attr(self, kConst), kNdim);
}
// The number of rows a part must have: one per element, so a constant of shape (1, 5) asks for
// five rows. It reads the constant and therefore applies to the compact state only.
py::object mle_leading_adim(py::handle self) {
  return attr(attr(self, kConst), kSize);
}

// Builds a new full expression, first the constants and then the terms, with matrix row i
// supplying element i. The fields of self stay compact, although its parts get merged. The result
// shares no LinExpr with self, so copy_learr and similar callers can use it as a fresh copy.
py::object mle_to_full(py::handle self) {
  py::object ret = attr(rt::global(kMLinExpr), kZerosFull)(attr(self, kShape));
  // The list refers to the very LinExpr objects in the new array, so writing through it fills the
  // result.
  py::list les = flat_list(attr(ret, kLearr));
  Py_ssize_t count = py::len(les);
  {
    // Every element's constant is the matching entry of _const.
    rt::BufferView<const double> constants(contiguous(attr(self, kConst), "float64"));
    if (constants.size() != count) throw py::value_error("constant array does not match the shape");
    for (Py_ssize_t i = 0; i < count; ++i) {
      // The struct is written directly, which is allowed because _zeros_full has just put a
      // LinExpr into every slot.
      reinterpret_cast<VovLinExprObject *>(PyList_GET_ITEM(les.ptr(), i))->constant = constants[i];
    }
  }
  if (py::len(attr(self, kMatmulparts)) == 0) return ret;
  // After the merge a single part at index 0 holds all terms, so each element needs only one row
  // to be read.
  attr(self, kConcatMatmulparts)();
  auto [A, x] = rt::unpack<2>(attr(self, kMatmulparts)[py::int_(0)]);
  auto [rows, cols] = rt::unpack<2>(attr(A, kShape));
  (void)cols;
  check_fits_int32(A);
  py::list vars = flat_list(attr(x, kVararr));
  Py_ssize_t nvars = py::len(vars);
  rt::BufferView<const double> data(contiguous(attr(A, kData), "float64"));
  // SciPy stores index arrays as 32-bit or 64-bit integers depending on the matrix; converting to
  // int64 lets one view type read both.
  rt::BufferView<const long long> indptr(contiguous(attr(A, kIndptr), "int64"));
  rt::BufferView<const long long> indices(contiguous(attr(A, kIndices), "int64"));
  // The row pointers need one entry more than there are rows, because row i ends where row i + 1
  // begins.
  if (rows.cast<Py_ssize_t>() < count || indptr.size() < count + 1) {
    throw py::index_error("matrix has fewer rows than the expression has elements");
  }
  for (Py_ssize_t i = 0; i < count; ++i) {
    // With indptr = [0, 2, 3], row 0 owns entries 0 and 1, and row 1 owns entry 2. The range is
    // checked before use because the views are read by raw position.
    long long s = indptr[i], e = indptr[i + 1];
    if (s < 0 || e < s || e > data.size() || e > indices.size()) {
      throw py::index_error("corrupt row pointers in the compact expression's matrix");
    }
    py::list coeffs = floats_of(data.data() + s, e - s);
    py::list row_vars(e - s);
    for (long long k = s; k < e; ++k) {
      long long col = indices[k];
      if (col < 0 || col >= nvars) throw py::index_error("column index out of range");
      // The variable is borrowed from one list while the other list takes ownership of what it is
      // given, so a new reference is needed. Slot k - s keeps variables and coefficients in step,
      // and a column stored twice in a row yields two terms.
      PyList_SET_ITEM(row_vars.ptr(), k - s, Py_NewRef(PyList_GET_ITEM(vars.ptr(), col)));
    }
    set_linexpr_terms(PyList_GET_ITEM(les.ptr(), i), std::move(coeffs), std::move(row_vars));
  }
  return ret;
}

void mle_convert_to_full(py::handle self) {
  if (!is_compact(self)) return;
  // The full form is complete before any field of self changes, so a failure in the conversion
  // leaves self compact. On an expression that is already full the method returns at once and does
  // nothing.
  py::object full = attr(self, kToFull)();
  set_attr(self, kLearr, attr(full, kLearr));
  set_attr(self, kMatmulparts, none());
  set_attr(self, kConst, none());
}

void mle_add_matmul_part(py::handle self, py::handle A_in, py::handle x) {
  py::object A_checked = checked_operand(A_in, "argument 'A'");
  rt::require_real(A_checked, "argument 'A'");
  py::object numpy = np();
  py::object sp = sparse();
  // These checks describe what a caller must guarantee: A has two axes with one row per element of
  // self, x is one-axis and as long as A is wide, and self is not empty.
  if (rt::debug_enabled()) {
    py::object a_shape = attr(A_checked, kShape);
    py::object x_shape = attr(x, kShape);
    VOV_ASSERT(attr(A_checked, kNdim).cast<int>() == 2);
    VOV_ASSERT(attr(x, kNdim).cast<int>() == 1);
    VOV_ASSERT(py::object(a_shape[py::int_(0)]).equal(attr(self, kLeadingAdim)));
    VOV_ASSERT(py::object(a_shape[py::int_(1)]).equal(py::object(x_shape[py::int_(0)])));
    VOV_ASSERT(attr(self, kSize).cast<Py_ssize_t>() > 0);
  }
  // Parts are kept as CSR with float64 values, the form __init__ demands. With copy=false a matrix
  // already in that form is not duplicated.
  py::object A = sp.attr("csr_matrix")(A_checked, py::arg("dtype") = numpy.attr("float64"),
                                       py::arg("copy") = false);
  // The list is extended in place, so every holder of the same list gets the new part too. Merging
  // is left until somebody needs a single matrix.
  rt::check(PyList_Append(attr(self, kMatmulparts).ptr(), py::make_tuple(A, x).ptr()));
}

// ---- Compact affine builder --------------------------------------------------------------------

// The n-by-n diagonal matrix holding the single value of a 1-by-1 matrix: the product of a
// (1, n) or (n, 1) variable with a scalar-like matrix.
py::object diagonal_part(const py::object &A, py::handle n_obj) {
  py::object numpy = np();
  VOV_ASSERT(attr(A, kShape).equal(py::make_tuple(1, 1)));
  py::object vec = numpy.attr("empty")(n_obj, py::arg("dtype") = numpy.attr("float64"));
  // Indexing a sparse matrix also works for an entry that is not stored and gives 0.0, so an empty
  // 1-by-1 matrix leads to a zero diagonal.
  vec.attr("fill")(A[py::make_tuple(0, 0)]);
  return sparse().attr("spdiags")(vec, 0, n_obj, n_obj, py::arg("format") = "csr");
}

// Builds the compact form of A @ x_right + b, of x_left @ A + b, or of b alone. The product's
// shape comes first, then the constant in that shape, and last the single part. At most one of the
// two variables may be given.
py::object mle_from_compact_affine_expr(py::handle cls, py::handle x_left, py::handle A_in,
                                        py::handle x_right, py::handle b) {
  py::object A_checked = checked_operand(A_in, "operand of @");
  rt::require_real(A_checked, "operand of @");
  rt::require_real(b, "argument 'b'");
  py::object numpy = np();
  py::object sp = sparse();
  py::object float64 = numpy.attr("float64");
  py::object shape = none();
  if (x_left.is_none() && !x_right.is_none()) {
    shape = rt::global(kMatmulShape)(attr(A_checked, kShape), attr(x_right, kShape),
                                     py::arg("do_raise") = true);
  } else if (!x_left.is_none() && x_right.is_none()) {
    shape = rt::global(kMatmulShape)(attr(x_left, kShape), attr(A_checked, kShape),
                                     py::arg("do_raise") = true);
  } else if (x_left.is_none()) {
    // With no variable on either side a matrix would have nothing to multiply, so only a bare
    // constant is accepted; shape stays None to mark that case.
    if (!A_checked.is_none()) throw py::value_error("Matmul expression has no variables");
  } else {
    throw py::value_error("Matmul expression has too many variables");
  }

  py::object constant;
  if (shape.is_none()) {
    // Without a product and without b the result is a 0-D zero. The array is copied, so later
    // in-place changes of the expression do not reach the caller's b.
    py::object source =
        b.is_none() ? py::object(py::int_(0)) : py::reinterpret_borrow<py::object>(b);
    constant = numpy.attr("array")(source, py::arg("copy") = true, py::arg("dtype") = float64);
  } else if (b.is_none()) {
    constant = numpy.attr("zeros")(shape, py::arg("dtype") = float64);
  } else {
    py::object converted =
        numpy.attr("array")(b, py::arg("copy") = true, py::arg("dtype") = float64);
    // The constant may alter the shape as long as it stays compact. For a product of shape (3,), a
    // scalar b keeps (3,), b of shape (1, 3) gives (1, 3), and b of shape (3, 1) would give (3,
    // 3), which is refused.
    py::object widened = broadcast_pair(shape, attr(converted, kShape));
    if (!allows_compact_of(rt::global(kMLinExpr), widened)) {
      throw py::value_error("Compact state cannot have shape " +
                            format(widened).cast<std::string>());
    }
    // The part's rows follow the product; a constant with more elements would leave them short.
    py::object product_size = numpy.attr("prod")(shape, py::arg("dtype") = numpy.attr("int64"));
    py::object widened_size = numpy.attr("prod")(widened, py::arg("dtype") = numpy.attr("int64"));
    // Catches what the shape test lets through: a product of shape (1,) with b of shape (4,)
    // widens to the compact shape (4,), but the part has one row and not four.
    if (!product_size.equal(widened_size)) {
      throw py::value_error(
          "Constant of shape " + format(attr(converted, kShape)).cast<std::string>() +
          " would widen the product's shape " + format(shape).cast<std::string>());
    }
    // broadcast_to gives a read-only view that may repeat the same memory for several elements;
    // the copy makes the constant writable and each element independent.
    constant = numpy.attr("broadcast_to")(converted, widened).attr("copy")();
  }

  py::list parts;
  if (!x_right.is_none()) {
    py::object vshape = attr(x_right, kShape);
    if (!allows_compact_of(rt::global(kMLinExpr), vshape)) {
      throw py::value_error("Right variable's shape " + format(vshape).cast<std::string>() +
                            " is not compact");
    }
    // Parts hold their variables as one axis, so a row or column variable is flattened. The
    // result's shape is not lost, because the constant carries it.
    py::object var = make_mvar(attr(x_right, kVararr).attr("reshape")(-1));
    py::object A = py::reinterpret_borrow<py::object>(A_checked);
    // On the left of a product a one-axis operand is a row, so (n,) becomes (1, n).
    if (attr(A, kNdim).cast<int>() == 1) A = A.attr("reshape")(py::make_tuple(1, -1));
    A = csr_copy(A, false);
    // A row variable of shape (1, 4) times [[3]] has four elements, element j being 3 * x[0, j]. A
    // part needs one matrix row for each, hence the 4-by-4 diagonal in place of the single value.
    if (attr(x_right, kNdim).cast<int>() == 2 && vshape[py::int_(1)].cast<Py_ssize_t>() > 1) {
      A = diagonal_part(A, vshape[py::int_(1)]);
    }
    parts.append(py::make_tuple(A, var));
  } else if (!x_left.is_none()) {
    py::object vshape = attr(x_left, kShape);
    if (!allows_compact_of(rt::global(kMLinExpr), vshape)) {
      throw py::value_error("Left variable's shape " + format(vshape).cast<std::string>() +
                            " is not compact");
    }
    py::object var = make_mvar(attr(x_left, kVararr).attr("reshape")(-1));
    py::object A = py::reinterpret_borrow<py::object>(A_checked);
    if (attr(A, kNdim).cast<int>() == 1) A = A.attr("reshape")(py::make_tuple(-1, 1));
    // Parts have their matrix on the left, so x @ A is stored with A transposed. For x of shape
    // (2,) and A of shape (2, 3), element j is the sum of A[i, j] * x[i], which asks for a 3-by-2
    // matrix.
    A = csr_copy(A, true);
    // The mirror case: a column variable of shape (4, 1) times a 1-by-1 matrix also has four
    // elements and needs the diagonal form.
    if (attr(x_left, kNdim).cast<int>() == 2 && vshape[py::int_(0)].cast<Py_ssize_t>() > 1) {
      A = diagonal_part(A, vshape[py::int_(0)]);
    }
    parts.append(py::make_tuple(A, var));
  }
  return cls(py::arg("matmulparts") = parts, py::arg("b") = constant);
}

// ---- Matrix-product dispatchers ----------------------------------------------------------------

py::object shape_or_cannot_construct(py::handle A) {
  // An operand without a usable shape is reported as a ValueError naming the operand, with the
  // original lookup error kept as its context.
  try {
    return attr(A, kShape);
  } catch (py::error_already_set &e) {
    std::string text = "Cannot construct MLinExpr from " + format(A).cast<std::string>();
    rt::raise_in_context(rt::steal(PyObject_CallFunction(PyExc_ValueError, "s", text.c_str())),
                         e.value());
  }
}

// Chooses the builder for A @ x. Empty results become zeros, shapes that allow it go to the
// compact builder, and the rest goes by the type of A to the dense or the sparse full builder. The
// shape rule runs first, so mismatched operands fail before any builder is entered.
py::object mle_from_matmul_right(py::handle cls, py::handle A, py::handle x) {
  py::object numpy = np();
  py::object sp = sparse();
  if (!rt::is_instance(x, rt::global(kMVar))) cannot_construct(x);
  py::object shape_right = attr(x, kShape);
  py::object shape_left = shape_or_cannot_construct(A);
  py::object shape = rt::global(kMatmulShape)(shape_left, shape_right, py::arg("do_raise") = true);
  if (contains_zero(shape)) return attr(cls, kZeros)(shape);
  // An empty inner length goes on with its empty operands, but for variables of shape (0, n)
  // with n > 1, which no compact part takes (they are neither a row nor a column): every
  // element of that product is zero.
  if (py::len(shape_right) == 2 && py::object(shape_right[py::int_(0)]).equal(py::int_(0)) &&
      shape_right[py::int_(1)].cast<Py_ssize_t>() > 1) {
    return attr(cls, kZeros)(shape);
  }
  // The variable's shape is tested besides the result's: for A of shape (1, 3) and x of shape (3,
  // 2) the result (1, 2) would be compact, but x cannot be flattened into one part, so a full
  // builder takes it.
  if (keep_compact(cls) && allows_compact_of(cls, shape) && allows_compact_of(cls, shape_right)) {
    return attr(cls, kFromCompact)(py::arg("A") = A, py::arg("x_right") = x);
  }
  if (is_ndarray(A)) return cls.attr("_from_matmul_right_ndarray")(A, x);
  if (is_sparse(A)) return cls.attr("_from_matmul_right_spmatrix")(A, x);
  cannot_construct(A);
}

py::object mle_from_matmul_left(py::handle cls, py::handle x, py::handle A) {
  py::object numpy = np();
  py::object sp = sparse();
  if (!rt::is_instance(x, rt::global(kMVar))) cannot_construct(x);
  py::object shape_left = attr(x, kShape);
  py::object shape_right = shape_or_cannot_construct(A);
  py::object shape = rt::global(kMatmulShape)(shape_left, shape_right, py::arg("do_raise") = true);
  // The inner length is the last axis of x and the first of A. When it is 0 every element is an
  // empty sum, so x of shape (2, 0) times A of shape (0, 3) gives zeros of shape (2, 3).
  if (py::object(shape_left[py::int_(-1)]).equal(py::int_(0)) ||
      py::object(shape_right[py::int_(0)]).equal(py::int_(0)) || contains_zero(shape)) {
    return attr(cls, kZeros)(shape);
  }
  if (keep_compact(cls) && allows_compact_of(cls, shape) && allows_compact_of(cls, shape_left)) {
    return attr(cls, kFromCompact)(py::arg("x_left") = x, py::arg("A") = A);
  }
  if (is_ndarray(A)) return cls.attr("_from_matmul_left_ndarray")(x, A);
  if (is_sparse(A)) return cls.attr("_from_matmul_left_spmatrix")(x, A);
  cannot_construct(A);
}

// ---- Full-form product builders ----------------------------------------------------------------

py::object squeeze_added(py::object ret, const py::list &added) {
  if (py::len(added) == 0) return ret;
  // Only the listed axes are removed. A row made from a one-axis operand times a matrix of shape
  // (n, 1) gives (1, 1) and must end as (1,); squeezing all axes of length one would make it 0-D.
  return np().attr("squeeze")(ret, py::tuple(added));
}

// Rows (axis 0) or columns (axis 1) of a two-axis array as Python lists, one NumPy call each.
std::vector<py::object> lines_of(const py::object &arr, int axis) {
  // Columns are obtained as rows of the transposed array, so one loop does both. The conversion to
  // lists spares a NumPy element access for each term later.
  py::object lines = axis == 0 ? arr : arr.attr("T");
  std::vector<py::object> out;
  for (py::handle line : lines) out.push_back(line.attr("tolist")());
  return out;
}

// left @ right where one side holds the coefficients and the other the variables. A 1-D left
// operand is taken as a row and a 1-D right operand as a column; the axes added for them are
// squeezed away again at the end.
py::object dense_matmul(py::handle cls, py::object left, py::object right, bool coeffs_left) {
  py::object numpy = np();
  py::list added;
  if (attr(left, kNdim).cast<int>() == 1) {
    left = numpy.attr("expand_dims")(left, 0);
    added.append(0);
  }
  if (attr(right, kNdim).cast<int>() == 1) {
    right = numpy.attr("expand_dims")(right, 1);
    added.append(1);
  }
  // For two operands of shape (3,) the work array is 1-by-1, and both added axes go at the end,
  // leaving a 0-D expression.
  int m = rt::to_int(attr(left, kShape)[py::int_(0)]);
  int n = rt::to_int(attr(right, kShape)[py::int_(1)]);
  py::object ret = numpy.attr("empty")(py::make_tuple(m, n), py::arg("dtype") = "O");
  // Every entry of a row is passed, zeros included; the LinExpr copies what it is given, so
  // one list per row and per column serves every element.
  std::vector<py::object> rows = lines_of(left, 0);
  std::vector<py::object> columns = lines_of(right, 1);
  {
    rt::BufferView<PyObject *> slots(ret, PyBUF_WRITABLE);
    for (int i = 0; i < m; ++i) {
      for (int j = 0; j < n; ++j) {
        // Element (i, j) pairs row i of the left operand with column j of the right one; the flag
        // only says which of the two holds the numbers.
        const py::object &coeffs = coeffs_left ? rows[i] : columns[j];
        const py::object &vars = coeffs_left ? columns[j] : rows[i];
        // The slot index follows row-major order. The cast comes before the multiplication because
        // i * n could exceed the int range, as with 50000 rows and 50000 columns.
        rt::store(slots[static_cast<Py_ssize_t>(i) * n + j], new_linexpr_of(coeffs, vars));
      }
    }
  }
  return cls(squeeze_added(ret, added));
}

// Here the rows of A supply the coefficients and the columns of the variable array the variables.
py::object mle_from_matmul_right_ndarray(py::handle cls, py::handle A, py::handle x) {
  rt::require_real(A, "operand of @");
  py::object vararr = attr(x, kVararr);
  return dense_matmul(cls, py::reinterpret_borrow<py::object>(A), vararr, true);
}

// The roles are swapped: each row of the variable array meets a column of A, so the coefficients
// are taken from the right operand.
py::object mle_from_matmul_left_ndarray(py::handle cls, py::handle x, py::handle A) {
  rt::require_real(A, "operand of @");
  py::object vararr = attr(x, kVararr);
  return dense_matmul(cls, vararr, py::reinterpret_borrow<py::object>(A), false);
}

// Element (i, j) of a sparse product: the stored entries of one compressed line of the matrix
// times the variables they select from one line of the variable array.
struct CompressedMatrix {
  // Works for CSR and CSC alike: a line is a row in the first and a column in the second, and the
  // index array names positions along the other axis. Fixed element types let the loops read the
  // buffers without Python calls.
  CompressedMatrix(const py::object &matrix)
      : data(contiguous(attr(matrix, kData), "float64")),
        ptr(contiguous(attr(matrix, kIndptr), "int64")),
        ind(contiguous(attr(matrix, kIndices), "int64")) {}
  rt::BufferView<const double> data;
  rt::BufferView<const long long> ptr;
  rt::BufferView<const long long> ind;

  // Gives the half-open range [s, e) of the entries of one line; s equal to e means an empty line.
  // The line number must be below the number of compressed lines, which the caller takes from the
  // matrix shape.
  void bounds(Py_ssize_t line, long long *s, long long *e) const {
    *s = ptr[line];
    *e = ptr[line + 1];
    if (*s < 0 || *e < *s || *e > data.size() || *e > ind.size()) {
      throw py::index_error("corrupt index pointers in sparse matrix");
    }
  }
};

// Entry k goes to slot k - s, the same place its coefficient has in the list from floats_of. With
// s = 2, e = 4 and indices 0 and 5 stored there, the result is vars[0], vars[5].
py::list select_vars(const py::list &vars, const CompressedMatrix &cm, long long s, long long e) {
  Py_ssize_t nvars = py::len(vars);
  py::list out(e - s);
  for (long long k = s; k < e; ++k) {
    long long pos = cm.ind[k];
    if (pos < 0 || pos >= nvars) throw py::index_error("index out of range in sparse matrix");
    PyList_SET_ITEM(out.ptr(), k - s, Py_NewRef(PyList_GET_ITEM(vars.ptr(), pos)));
  }
  return out;
}

// A @ x (`matrix_left`) or x @ A for a sparse A. A is read as compressed lines: its rows on the
// left of the product, each row's entries in their stored order; its columns on the right, sorted
// within each column (a sorted copy when they are not). A one-axis operand is taken as a row on the
// left of the product and as a column on its right; the axes added for them are squeezed away at
// the end. Element (i, j) takes its coefficients from the matrix's line and its variables from
// the variable array's line on the other side, selected by the line's indices.
py::object sparse_matmul(py::handle A_in, py::handle x, bool matrix_left) {
  py::object A_checked = checked_operand(A_in, "operand of @");
  rt::require_real(A_checked, "operand of @");
  py::object numpy = np();
  py::object sp = sparse();
  py::object vararr = attr(x, kVararr);
  py::object A = py::reinterpret_borrow<py::object>(A_checked);
  // The axis a one-axis operand gets: 0 on the left of the product (a row), 1 on its right.
  const int matrix_axis = matrix_left ? 0 : 1, var_axis = 1 - matrix_axis;
  py::list added;
  if (attr(A, kNdim).cast<int>() == 1) {
    // Same convention as in dense_matmul: a row when it stands on the left of the product, a
    // column when it stands on the right.
    A = A.attr("reshape")(matrix_left ? py::make_tuple(1, -1) : py::make_tuple(-1, 1));
    added.append(matrix_axis);
  }
  if (attr(vararr, kNdim).cast<int>() == 1) {
    vararr = numpy.attr("expand_dims")(vararr, var_axis);
    added.append(var_axis);
  }
  A = sp.attr(matrix_left ? "csr_matrix" : "csc_matrix")(
      A, py::arg("dtype") = numpy.attr("float64"), py::arg("copy") = false);
  // sorted_indices returns a sorted copy. Sorting in place could reorder the caller's own matrix,
  // since the conversion above does not force a copy.
  if (!matrix_left && !A.attr("has_sorted_indices").cast<bool>()) A = A.attr("sorted_indices")();
  check_fits_int32(A);
  // The matrix's lines, and the lines of the variable array they meet.
  int lines = rt::to_int(attr(A, kShape)[py::int_(matrix_axis)]);
  int others = rt::to_int(attr(vararr, kShape)[py::int_(var_axis)]);
  // The matrix's lines run along the result's rows when it is on the left and along its columns
  // when it is on the right. For x of shape (4, 3) and A of shape (3, 2) there are 2 lines and 4
  // others, so the result is 4-by-2.
  int m = matrix_left ? lines : others, n = matrix_left ? others : lines;
  py::object ret = numpy.attr("empty")(py::make_tuple(m, n), py::arg("dtype") = "O");
  std::vector<py::object> var_lines = lines_of(vararr, var_axis);
  CompressedMatrix cm(A);
  {
    rt::BufferView<PyObject *> slots(ret, PyBUF_WRITABLE);
    for (int line = 0; line < lines; ++line) {
      long long s, e;
      cm.bounds(line, &s, &e);
      // The coefficients depend on the matrix line alone and are built once for it; only the
      // selected variables differ between the elements of the inner loop.
      py::list coeffs = floats_of(cm.data.data() + s, e - s);
      for (int other = 0; other < others; ++other) {
        py::list vars = select_vars(py::reinterpret_borrow<py::list>(var_lines[other]), cm, s, e);
        Py_ssize_t slot = matrix_left ? static_cast<Py_ssize_t>(line) * n + other
                                      : static_cast<Py_ssize_t>(other) * n + line;
        rt::store(slots[slot], new_linexpr_of(coeffs, vars));
      }
    }
  }
  return rt::global(kMLinExpr)(squeeze_added(ret, added));
}

// The class argument goes unused, because sparse_matmul wraps its result in the module's MLinExpr
// itself.
py::object mle_from_matmul_right_spmatrix(py::handle, py::handle A, py::handle x) {
  return sparse_matmul(A, x, true);
}

py::object mle_from_matmul_left_spmatrix(py::handle, py::handle x, py::handle A) {
  return sparse_matmul(A, x, false);
}

// ---- Builders from variables and term expressions ----------------------------------------------

py::object mle_from_mvar(py::handle cls, py::handle fromobj, py::handle force_full) {
  // The compact form is taken only if the class keeps compact expressions, the shape permits it
  // and the caller did not ask for the full form. Code that reads _learr afterwards has to pass
  // force_full.
  if (keep_compact(cls) && allows_compact_of(cls, attr(fromobj, kShape)) &&
      !rt::truth(force_full)) {
    return cls.attr("_from_mvar_compact")(fromobj);
  }
  return cls.attr("_from_mvar_full")(fromobj);
}

// Writes the variable as a product with an identity matrix, so that it fits the (A, x) form of a
// part. Which side the variable takes depends on its shape, since the product has to give that
// same shape back.
py::object mle_from_mvar_compact(py::handle cls, py::handle x) {
  py::object numpy = np();
  py::tuple s = attr(x, kShape);
  if (contains_zero(s)) return attr(rt::global(kMLinExpr), kZeros)(s);
  py::object build = attr(cls, kFromCompact);
  switch (py::len(s)) {
    case 0: {
      py::object A = numpy.attr("array")(py::make_tuple(1.0));
      // The variable array is reshaped on a copy of the handle, so the caller's x stays 0-D. The
      // product of two operands of shape (1,) is 0-D again, which restores the shape.
      py::object handle = x.attr("copy")();
      set_attr(handle, kVararr, numpy.attr("reshape")(attr(handle, kVararr), py::make_tuple(1)));
      return build(py::arg("A") = A, py::arg("x_right") = handle);
    }
    // The identity of scipy.sparse.eye, made from its arrays.
    case 1:
      return build(py::arg("A") = csr_identity(s[0].cast<Py_ssize_t>()), py::arg("x_right") = x);
    case 2:
      // A row of shape (1, 4) times the 4-by-4 identity stays (1, 4). Shape (1, 1) is handled here
      // as well and does not reach the column case.
      if (s[0].cast<Py_ssize_t>() <= 1) {
        return build(py::arg("A") = csr_identity(s[1].cast<Py_ssize_t>()), py::arg("x_left") = x);
      }
      // A column of shape (4, 1) stays as it is when the 4-by-4 identity stands on its left.
      if (s[1].cast<Py_ssize_t>() <= 1) {
        return build(py::arg("A") = csr_identity(s[0].cast<Py_ssize_t>()), py::arg("x_right") = x);
      }
      break;
    default:
      break;
  }
  // Reached for shapes such as (2, 3) or for three axes; _from_mvar filters these out, so a direct
  // caller must check the shape beforehand.
  rt::raise_assertion();
}

py::object mle_from_mvar_full(py::handle cls, py::handle fromobj) {
  py::object numpy = np();
  py::object vararr = attr(fromobj, kVararr);
  py::object le = numpy.attr("empty")(attr(fromobj, kShape), py::arg("dtype") = "object");
  py::list vars = flat_list(vararr);
  py::float_ one(1.0);
  {
    rt::BufferView<PyObject *> slots(le, PyBUF_WRITABLE);
    for (Py_ssize_t i = 0; i < slots.size(); ++i) {
      // Each element becomes the one-term expression 1.0 * variable. The flat list and the slots
      // run in the same order, so slot i takes variable i.
      rt::store(slots[i], new_linexpr_of(one, PyList_GET_ITEM(vars.ptr(), i)));
    }
  }
  return cls(le);
}

[[noreturn]] void wrong_type() {
  // This is a plain Exception and not a TypeError, so a handler for TypeError does not catch it.
  PyErr_SetString(PyExc_Exception, "Wrong type");
  rt::throw_pending();
}

// Takes one scalar variable and not a matrix handle; the LinExpr made from it is wrapped as a 0-D
// array, giving a 0-D expression in full state.
py::object mle_from_var(py::handle cls, py::handle fromobj) {
  if (!rt::is_instance(fromobj, rt::global(kVar))) wrong_type();
  py::object le = rt::steal(PyObject_CallOneArg(linexpr_type().ptr(), fromobj.ptr()));
  return cls(np().attr("array")(le));
}

py::object mle_from_linexpr(py::handle cls, py::handle fromobj) {
  if (!is_linexpr(fromobj)) wrong_type();
  // Calling the type makes a new LinExpr, so in-place changes to the matrix expression leave the
  // caller's object as it was.
  py::object le = rt::steal(PyObject_CallOneArg(linexpr_type().ptr(), fromobj.ptr()));
  return cls(np().attr("array")(le));
}

py::object convert_item(py::handle obj_in) {
  py::object obj = py::reinterpret_borrow<py::object>(obj_in);
  // A matrix expression among the items is reduced to its sole element first; item() raises for
  // any size other than 1, so larger expressions cannot be nested here.
  if (rt::is_instance(obj, rt::global(kMLinExpr))) obj = attr(obj, kItem)();
  return rt::steal(PyObject_CallOneArg(linexpr_type().ptr(), obj.ptr()));
}

const rt::FunctionDef kConvert = rt::def<convert_item>("convert", "obj");

py::object mle_from_linexprs(py::handle cls, py::handle les) {
  py::object numpy = np();
  // No output type is given, so numpy.vectorize finds it by calling convert on the first element.
  // The input therefore needs at least one element.
  py::object convert =
      numpy.attr("vectorize")(rt::make_function(kConvert, "MLinExpr._from_linexprs.<locals>"));
  // Any iterable is turned into a list first, because numpy.array would wrap a generator as a
  // single object. Nested lists of equal length give an array with more axes.
  py::object items = rt::steal(PySequence_List(les.ptr()));
  py::object arr = numpy.attr("array")(items, py::arg("dtype") = "O");
  return cls(convert(arr));
}

// ---- Member table ------------------------------------------------------------------------------

constexpr const char *kClassDoc =
    "Matrix linear expression handle: an array of LinExpr objects.\n"
    "\n"
    "MLinExpr objects arise from operations with MVar objects, for example A @ x + b for a\n"
    "matrix A, an MVar x and an array b; MLinExpr.zeros() makes an all-zero one. Shape,\n"
    "dimensions and broadcasting follow numpy.ndarray.";

constexpr const char *kZerosDoc =
    "ROUTINE:\n  zeros(shape)\n\n"
    "PURPOSE:\n  Construct an all-zero MLinExpr of the given shape.\n\n"
    "ARGUMENTS:\n  shape: An int, or a tuple of ints, giving the shape.\n\n"
    "RETURN VALUE:\n  An MLinExpr of that shape, filled with zeros.\n\n"
    "EXAMPLE:\n"
    "  x = model.addMVar(3)\n"
    "  expr = MLinExpr.zeros(3)\n"
    "  expr += 2 * x";

constexpr const char *kItemDoc =
    "ROUTINE:\n  item()\n\n"
    "PURPOSE:\n  For a size-1 MLinExpr, returns a copy of its sole element as a LinExpr\n"
    "  object.\n\n"
    "ARGUMENTS:\n  None.\n\n"
    "EXAMPLE:\n"
    "  mle = 2 * model.addMVar((2, 2)) + 1\n"
    "  mle_sub = mle[0, 1]  # A 0-D MLinExpr encapsulating one LinExpr object\n"
    "  mle_le = mle[0, 1].item()  # A copy of the resident LinExpr object\n\n"
    "NOTES:\n  This method only works for MLinExpr of size 1.  Calling this\n"
    "  method on an MLinExpr of a different size will raise a ValueError.";

constexpr const char *kClearDoc =
    "ROUTINE:\n  clear()\n\n"
    "PURPOSE:\n  Reset this expression to all-zero.\n\n"
    "ARGUMENTS:\n  None.\n\n"
    "EXAMPLE:\n"
    "  expr = 2 * model.addMVar(3) + 1\n"
    "  expr.clear()  # all three entries are now the constant 0.0";

constexpr const char *kCopyDoc =
    "ROUTINE:\n  copy()\n\n"
    "PURPOSE:\n  Create a copy of this expression.\n\n"
    "ARGUMENTS:\n  None.\n\n"
    "EXAMPLE:\n"
    "  expr = 2 * model.addMVar(3) + 1\n"
    "  expr_copy = expr.copy()\n"
    "  expr_copy += 2.0  # expr is left untouched";

constexpr const char *kSumDoc =
    "ROUTINE:\n  sum(axis=None)\n\n"
    "PURPOSE:\n  Sum the elements of this matrix linear expression.\n\n"
    "ARGUMENTS:\n"
    "  axis (int, optional): Sum along the specified axis. If None, sum along all axes\n"
    "  of the MLinExpr.\n\n"
    "RETURN VALUE:\n  An MLinExpr representing the sum.\n\n"
    "EXAMPLE:\n"
    "  expr = A @ x  # a 2-by-2 MLinExpr\n"
    "  expr.sum(axis=0)  # sum along the rows\n"
    "  expr.sum(axis=1)  # sum along the columns\n"
    "  expr.sum()  # sum all elements into a 0-D MLinExpr";

constexpr const char *kGetConstantDoc =
    "ROUTINE:\n  getConstant()\n\n"
    "PURPOSE:\n  Return the constant term from this matrix linear expression.\n\n"
    "ARGUMENTS:\n  None.\n\n"
    "RETURN VALUE:\n  Constant for expression.\n\n"
    "EXAMPLE:\n"
    "  expr = A @ x + b\n"
    "  print(expr.getConstant())  # prints b";

constexpr const char *kGetValueDoc =
    "ROUTINE:\n  getValue()\n\n"
    "PURPOSE:\n  Compute the value of this expression, using the current solution.\n\n"
    "ARGUMENTS:\n  None.\n\n"
    "RETURN VALUE:\n  The computed matrix expression value, as a NumPy ndarray.\n\n"
    "EXAMPLE:\n"
    "  expr = A @ x + b\n"
    "  model.optimize()\n"
    "  print(expr.getValue())";

// The names and parameter names here are part of the internal calls: the dispatchers look builders
// up by text, such as _from_matmul_right_ndarray, and pass A, x_left and x_right by keyword, so
// renaming an entry breaks them at run time. The array priority makes NumPy's operators defer to
// the reflected methods here, so that ndarray + expression reaches __radd__ and is not spread over
// the array's elements.
const rt::Member kMembers[] = {
    rt::value("__array_priority__", "100"),
    rt::value("_keep_compact", "1"),
    method<mle_init>("__init__", "self, wraponly=None, matmulparts=None, b=None"),
    property<mle_is_compact>("_is_compact"),
    static_method<mle::allows_compact>("_allows_compact", "shape"),
    class_method<mle_zeros>("zeros", "cls, shape", kZerosDoc),
    class_method<mle_zeros_full>("_zeros_full", "cls, shape"),
    method<mle_concat_matmulparts>("_concat_matmulparts", "self"),
    method<mle_extract_Axb>("_extract_Axb", "self"),
    method<mle_convert_to_full>("_convert_to_full", "self"),
    method<mle_to_full>("_to_full", "self"),
    class_method<mle_from_compact_affine_expr>("_from_compact_affine_expr",
                                               "cls, x_left=None, A=None, x_right=None, b=None"),
    method<mle_add_matmul_part>("_add_matmul_part", "self, A, x"),
    class_method<mle_from_matmul_right>("_from_matmul_right", "cls, A, x"),
    class_method<mle_from_matmul_left>("_from_matmul_left", "cls, x, A"),
    class_method<mle_from_matmul_right_ndarray>("_from_matmul_right_ndarray", "cls, A, x"),
    class_method<mle_from_matmul_right_spmatrix>("_from_matmul_right_spmatrix", "cls, A, x"),
    class_method<mle_from_matmul_left_ndarray>("_from_matmul_left_ndarray", "cls, x, A"),
    class_method<mle_from_matmul_left_spmatrix>("_from_matmul_left_spmatrix", "cls, x, A"),
    class_method<mle_from_mvar>("_from_mvar", "cls, fromobj, force_full=False"),
    class_method<mle_from_mvar_compact>("_from_mvar_compact", "cls, x"),
    class_method<mle_from_mvar_full>("_from_mvar_full", "cls, fromobj"),
    class_method<mle_from_var>("_from_var", "cls, fromobj"),
    class_method<mle_from_linexpr>("_from_linexpr", "cls, fromobj"),
    class_method<mle_from_linexprs>("_from_linexprs", "cls, les"),
    method<mle::repr>("__repr__", "self"),
    property<mle_ndim>("ndim", "The number of dimensions of this expression"),
    property<mle_shape>("shape", "The shape of the expression, as a tuple of ints"),
    property<mle_size>("size", "The number of elements in this expression"),
    property<mle_leading_adim>("_leading_adim"),
    method<mle::item>("item", "self", kItemDoc),
    method<mle::getitem>("__getitem__", "self, obj"),
    method<mle::setitem>("__setitem__", "self, obj, value"),
    method<mle::setitem_linexpr>("_setitem_linexpr", "self, obj, value"),
    method<mle::setitem_mlinexpr>("_setitem_mlinexpr", "self, obj, value"),
    method<mle::setitem_iaddable>("_setitem_iaddable", "self, obj, value"),
    method<mle::add>("__add__", "self, other"),
    method<mle::add_compact_mlinexpr>("_add_compact_mlinexpr", "self, other"),
    method<mle::add_compact_mlinexpr_compact>("_add_compact_mlinexpr_compact", "self, other"),
    method<mle::add_full_mlinexpr>("_add_full_mlinexpr", "self, other"),
    method<mle::add_full_ndarray>("_add_full_ndarray", "self, other"),
    method<mle::radd>("__radd__", "self, other"),
    method<mle::iadd>("__iadd__", "self, other"),
    method<mle::iadd_compact_mlinexpr_compact>("_iadd_compact_mlinexpr_compact", "self, other"),
    method<mle::iadd_compact_var>("_iadd_compact_var", "self, other"),
    method<mle::iadd_compact_linexpr>("_iadd_compact_linexpr", "self, other"),
    method<mle::iadd_compact_mlinexpr>("_iadd_compact_mlinexpr", "self, other"),
    method<mle::iadd_full_scalar>("_iadd_full_scalar", "self, other"),
    method<mle::iadd_full_ndarray>("_iadd_full_ndarray", "self, other"),
    method<mle::iadd_full_mlinexpr>("_iadd_full_mlinexpr", "self, other"),
    method<mle::sub>("__sub__", "self, other"),
    method<mle::rsub>("__rsub__", "self, other"),
    method<mle::isub>("__isub__", "self, other"),
    method<mle::itruediv>("__itruediv__", "self, other"),
    method<mle::truediv>("__truediv__", "self, other"),
    method<mle::rtruediv>("__rtruediv__", "self, other"),
    method<mle::imul>("__imul__", "self, other"),
    method<mle::imul_compact_scalar>("_imul_compact_scalar", "self, value"),
    method<mle::imul_compact_ndarray>("_imul_compact_ndarray", "self, arr"),
    method<mle::imul_compact_spmatrix>("_imul_compact_spmatrix", "self, spmat"),
    method<mle::imul_full_spmatrix>("_imul_full_spmatrix", "self, spmat"),
    method<mle::imul_scalar>("_imul_scalar", "self, other"),
    method<mle::imul_ndarray>("_imul_ndarray", "self, other"),
    method<mle::mul>("__mul__", "self, other"),
    method<mle::mul_compact_ndarray>("_mul_compact_ndarray", "self, other"),
    method<mle::mul_ndarray_numpy>("_mul_ndarray_numpy", "self, other"),
    method<mle::mul_full_mlinexpr_mvar>("_mul_full_mlinexpr_mvar", "self, other"),
    method<mle::rmul>("__rmul__", "self, other"),
    static_method<mle::split_lin_quad>("_split_lin_quad", "mixarr"),
    method<mle::matmul>("__matmul__", "self, other"),
    method<mle::matmul_compact_spmatrix_or_ndarray>("_matmul_compact_spmatrix_or_ndarray",
                                                    "self, spmat"),
    method<mle::matmul_full_spmatrix_or_ndarray>("_matmul_full_spmatrix_or_ndarray", "self, other"),
    method<mle::matmul_compact_mvar>("_matmul_compact_mvar", "self, y"),
    method<mle::matmul_full_mvar>("_matmul_full_mvar", "self, y"),
    method<mle::matmul_compact_mlinexpr>("_matmul_compact_mlinexpr", "self, ndle"),
    method<mle::matmul_compact_mlinexpr_compact>("_matmul_compact_mlinexpr_compact", "self, ndle"),
    method<mle::matmul_full_mlinexpr>("_matmul_full_mlinexpr", "self, ndle"),
    method<mle::rmatmul>("__rmatmul__", "self, other"),
    method<mle::rmatmul_compact_spmatrix_or_ndarray>("_rmatmul_compact_spmatrix_or_ndarray",
                                                     "self, spmat"),
    method<mle::rmatmul_full_spmatrix_or_ndarray>("_rmatmul_full_spmatrix_or_ndarray",
                                                  "self, other"),
    method<mle::rmatmul_full_mvar>("_rmatmul_full_mvar", "self, y"),
    method<mle::rmatmul_compact_mvar>("_rmatmul_compact_mvar", "self, y"),
    method<mle::pos>("__pos__", "self"),
    method<mle::pow>("__pow__", "self, other"),
    method<mle::rpow>("__rpow__", "self, other"),
    method<mle::neg>("__neg__", "self"),
    method<less_equal>("__le__", "self, rhs"),
    method<greater_equal>("__ge__", "self, rhs"),
    method<equal_to>("__eq__", "self, rhs"),
    method<mle::ne>("__ne__", "self, rhs"),
    method<mle::clear>("clear", "self", kClearDoc),
    method<mle::clear_compact>("_clear_compact", "self"),
    method<mle::clear_full>("_clear_full", "self"),
    method<mle::get_constant>("getConstant", "self", kGetConstantDoc),
    method<mle::copy>("copy", "self", kCopyDoc),
    method<mle::copy_compact>("_copy_compact", "self"),
    method<mle::copy_full>("_copy_full", "self"),
    method<mle::flatten>("_flatten", "self"),
    method<mle::normalize>("_normalize", "self"),
    method<mle::sum>("sum", "self, axis=None", kSumDoc),
    method<mle::get_value>("getValue", "self", kGetValueDoc),
};

const rt::ClassDef kClass{"MLinExpr", "object", kMembers, kClassDoc};

}  // namespace

// The definition has static storage, so the reference remains valid for as long as the program
// runs.
const rt::ClassDef &mlinexpr_class() {
  return kClass;
}

// Entry point for the other sources. It does not force the full form, so a variable of shape (n,)
// may come back compact; callers have to check the state before they read _learr.
py::object mlinexpr_from_mvar(py::handle mvar) {
  return rt::global(kMLinExpr).attr("_from_mvar")(mvar);
}

}  // namespace vov::tk
