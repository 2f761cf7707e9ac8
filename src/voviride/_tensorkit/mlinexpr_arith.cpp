// MLinExpr: addition, subtraction, in-place addition and scaling, element-wise products,
// division, unary operators, powers and comparisons.
#include <algorithm>
#include <cfenv>
#include <span>
#include <tuple>
#include <unordered_set>
#include <vector>

#include "tensorkit.h"

namespace vov::tk {

// NumPy's broadcast shape of two shapes. Two tuples of ints that broadcast (the shapes of every
// pair of operands that fit) are combined here, each axis the larger of two equal lengths or the
// other one's where one is 1; anything else goes to _broadcast_shapes, which raises NumPy's error.
py::object broadcast_pair(py::handle a, py::handle b) {
  constexpr Py_ssize_t kMaxDims = 64;
  // The fast path takes exact tuples alone. For (3, 1) and (4,), n is 2: axis 0 from the right
  // pairs 1 with 4 and stores 4 in dims[1], axis 1 pairs 3 with the padding 1 and stores 3 in
  // dims[0], giving (3, 4).
  if (PyTuple_CheckExact(a.ptr()) && PyTuple_CheckExact(b.ptr())) {
    const Py_ssize_t na = PyTuple_GET_SIZE(a.ptr()), nb = PyTuple_GET_SIZE(b.ptr());
    const Py_ssize_t n = std::max(na, nb);
    Py_ssize_t dims[kMaxDims];
    bool plain = n <= kMaxDims;
    for (Py_ssize_t k = 0; plain && k < n; ++k) {
      // Axis k from the right of each shape, 1 where the shape has fewer axes.
      Py_ssize_t da = 1, db = 1;
      for (auto [t, len, d] : {std::tuple{a.ptr(), na, &da}, std::tuple{b.ptr(), nb, &db}}) {
        if (k >= len) continue;
        PyObject *item = PyTuple_GET_ITEM(t, len - 1 - k);
        *d = PyLong_CheckExact(item) ? PyLong_AsSsize_t(item) : -1;
        // An int too large for Py_ssize_t also gives -1, with an OverflowError pending. It is
        // cleared here because the negative length already sends the pair to the general function,
        // which must not start with an exception set.
        if (*d < 0) PyErr_Clear();
      }
      // A zero length passes against 0 or 1 and the result is 0, since the stored length is the
      // one that is not 1. Lengths 0 and 3 do not fit and leave the fast path.
      plain = da >= 0 && db >= 0 && (da == db || da == 1 || db == 1);
      dims[n - 1 - k] = da == 1 ? db : da;
    }
    if (plain) {
      py::tuple out(n);
      for (Py_ssize_t k = 0; k < n; ++k) {
        // PyTuple_SET_ITEM takes over the reference to the new int, so nothing is released here.
        // If an int cannot be made, the tuple frees the entries already stored.
        PyObject *dim = PyLong_FromSsize_t(dims[k]);
        if (dim == nullptr) rt::throw_pending();
        PyTuple_SET_ITEM(out.ptr(), k, dim);
      }
      return out;
    }
  }
  return rt::global(kBroadcastShapes)(a, b);
}

}  // namespace vov::tk

namespace vov::tk::mle {
namespace {

py::object power(py::handle a, py::handle b) {
  return rt::steal(PyNumber_Power(a.ptr(), b.ptr(), Py_None));
}
// The compact gate: a compact instance while MLinExpr._keep_compact equals 1.
bool gate(py::handle self) {
  // Being compact is not enough: with the class setting off, a compact instance takes the full
  // roads, and the operators convert it first.
  return is_compact(self) && keep_compact(mlinexpr_cls());
}
py::object nonlinear(py::handle self) {
  return attr(rt::global(kMNLExpr), kFromMlinexpr)(self);
}
py::object shape_of(py::handle obj) {
  return attr(obj, kShape);
}
py::object broadcast_shapes(py::handle a, py::handle b) {
  return broadcast_pair(a, b);
}
py::object minus_one() {
  return py::float_(-1.0);
}
// `copy += other`, returning what the in-place addition produced.
py::object added_to_copy(py::handle self, py::handle other) {
  // The copy takes the change, so the left operand of a plain + keeps its value.
  return binary(PyNumber_InPlaceAdd, call_method(self, kCopy), other);
}
// An MLinExpr or MVar operand as the full-form MLinExpr the full roads of + and += take (a compact
// one as its full copy); a null object for any other operand.
py::object full_operand(py::handle other) {
  py::object cls = mlinexpr_cls();
  if (rt::is_instance(other, cls)) {
    return is_compact(other) ? call_method(other, kToFull)
                             : py::reinterpret_borrow<py::object>(other);
  }
  if (is_a(other, kMVar)) return attr(cls, kFromMvar)(other, py::arg("force_full") = true);
  return py::object();
}
// NumPy's in-place operator on `_const`, stored back into the field.
void const_inplace(py::handle self, PyObject *(*op)(PyObject *, PyObject *), py::handle other) {
  // An in-place operator may answer with a different object from the one it was given, so the
  // result has to be stored and not just computed.
  set_attr(self, kConst, binary(op, attr(self, kConst), other));
}
py::object wrap_full(py::object arr) {
  // NumPy hands back the bare element instead of an array when an operation on 0-d object arrays
  // yields one item. It is put into a 0-d array again before the constructor sees it.
  if (is_linexpr(arr)) arr = np().attr("array")(arr);
  return mlinexpr_cls()(arr);
}
py::object mquad_from_mlinexpr(py::handle self, py::handle quad) {
  // The linear expression is turned into a quadratic one first, so that the in-place addition has
  // a quadratic object to receive the terms of `quad`.
  py::object q = attr(rt::global(kMQuadExpr), kFromMlinexpr)(self);
  return binary(PyNumber_InPlaceAdd, q, quad);
}

// The row pointers of a CSR matrix, read at their own width, checked before anything changes.
// They are copied first, then checked and walked in the copy: the matrix may be shared, and
// another thread may write its arrays meanwhile.
template <class Index>
void scale_rows_typed(const Py_buffer &ptr_view, double *data, Py_ssize_t nnz, const double *scale,
                      Py_ssize_t rows) {
  // The view's length is in bytes. A CSR matrix has one row pointer more than it has rows, so any
  // other count is refused before an entry is read.
  Py_ssize_t count = ptr_view.len / static_cast<Py_ssize_t>(sizeof(Index));
  if (count != rows + 1) throw py::value_error("row pointers do not match the expression's size");
  const Index *given = static_cast<const Index *>(ptr_view.buf);
  const std::vector<Index> ptr(given, given + count);
  // The whole copy is checked before the scaling loop starts, so a refusal leaves `data`
  // untouched. Pointers that do not decrease and stay within 0 and nnz keep every index k below
  // inside the data array.
  for (Py_ssize_t i = 0; i < rows; ++i) {
    if (ptr[i] < 0 || ptr[i + 1] < ptr[i] || ptr[i + 1] > nnz) {
      throw py::value_error("corrupt row pointers in the compact expression's matrix");
    }
  }
  for (Py_ssize_t i = 0; i < rows; ++i) {
    // With pointers {0, 2, 3} and scale {10, 2}, entries 0 and 1 belong to row 0 and are
    // multiplied by 10, and entry 2 belongs to row 1 and is multiplied by 2. A row whose two
    // pointers are equal has no entries and is passed over.
    for (Index k = ptr[i]; k < ptr[i + 1]; ++k) data[k] *= scale[i];
  }
}

// Multiplies row i of the CSR matrix A in place by scale[i]; the check of the row pointers comes
// before the first change.
void scale_rows(py::handle A, const py::object &rscale_arr, Py_ssize_t rows) {
  py::object numpy = np();
  py::object data = attr(A, kData);
  // The scaling writes through a raw double pointer, so the values must be contiguous float64. A
  // converted array is stored back in the matrix, because otherwise the scaling would change a
  // temporary and be lost.
  if (!rt::truth(data.attr("flags")["C_CONTIGUOUS"]) ||
      !equals(data.attr("dtype"), numpy.attr("dtype")("float64"))) {
    data = numpy.attr("ascontiguousarray")(data, py::arg("dtype") = numpy.attr("float64"));
    set_attr(A, kData, data);
  }
  // The row pointers are only read, so a converted copy stays local and the matrix keeps its own
  // array.
  py::object indptr = numpy.attr("ascontiguousarray")(attr(A, kIndptr));
  Py_ssize_t width = indptr.attr("dtype").attr("itemsize").cast<Py_ssize_t>();
  bool is_signed = indptr.attr("dtype").attr("kind").cast<std::string>() == "i";
  // Only signed 4-byte and 8-byte pointers have a typed loop. Any other integer kind is widened to
  // int64, and `width` must follow the new type because it selects the loop below.
  if (!is_signed || (width != 4 && width != 8)) {
    indptr = numpy.attr("ascontiguousarray")(indptr, py::arg("dtype") = numpy.attr("int64"));
    width = 8;
  }
  rt::Buffer rscale(rscale_arr, PyBUF_C_CONTIGUOUS);
  rt::Buffer values(data, PyBUF_C_CONTIGUOUS | PyBUF_WRITABLE);
  rt::Buffer ptr(indptr, PyBUF_C_CONTIGUOUS);
  // The loop reads scale[i] for each row, so a multiplier with fewer entries than rows would be
  // read past its end. This is checked before any value changes.
  if (rscale.view().len / static_cast<Py_ssize_t>(sizeof(double)) < rows) {
    throw py::value_error("multiplier does not match the expression's size");
  }
  auto *vals = static_cast<double *>(values.view().buf);
  Py_ssize_t nnz = values.view().len / static_cast<Py_ssize_t>(sizeof(double));
  const auto *factors = static_cast<const double *>(rscale.view().buf);
  if (width == 4) {
    scale_rows_typed<std::int32_t>(ptr.view(), vals, nnz, factors, rows);
  } else {
    scale_rows_typed<std::int64_t>(ptr.view(), vals, nnz, factors, rows);
  }
}

// A float64 array of `a`'s shape holding a + b when both are C-contiguous float64 arrays of one
// shape, added here, entry by entry, as NumPy's ufunc adds them; None otherwise, and None as well
// when a sum raised a floating-point flag (inf - inf, overflow), which NumPy reports as its error
// state says.
py::object add_same_shape(py::handle a, py::handle b) {
  const NumpyKit &kit = numpy_kit();
  // Both operands must be exactly numpy.ndarray. A subclass may define its own addition, so it is
  // left to the caller's general path.
  if (Py_TYPE(a.ptr()) != Py_TYPE(b.ptr()) ||
      reinterpret_cast<PyObject *>(Py_TYPE(a.ptr())) != kit.ndarray.ptr()) {
    return none();
  }
  rt::Buffer va, vb;
  constexpr int kFlags = PyBUF_FORMAT | PyBUF_C_CONTIGUOUS;
  // An array that is not C-contiguous cannot give this kind of buffer and ends the attempt with
  // None, which is a request to use another path and not an error.
  if (!va.try_acquire(a, kFlags) || !vb.try_acquire(b, kFlags)) return none();
  const Py_buffer &x = va.view(), &y = vb.view();
  bool same = x.ndim == y.ndim && rt::detail::item_is<double>(va.item_code(), x.itemsize) &&
              rt::detail::item_is<double>(vb.item_code(), y.itemsize);
  // Broadcasting is not done here: shapes (3,) and (1,) give None even though NumPy could add
  // them.
  for (int i = 0; same && i < x.ndim; ++i) same = x.shape[i] == y.shape[i];
  if (!same) return none();
  py::object out = x.ndim == 1 ? rt::new_vector(x.shape[0], rt::NumKind::kFloat64)
                               : empty_array(attr(a, kShape), kit.float64);
  rt::BufferView<double> sum(out, PyBUF_WRITABLE);
  const auto *p = static_cast<const double *>(x.buf);
  const auto *q = static_cast<const double *>(y.buf);
  constexpr int kReported = FE_INVALID | FE_OVERFLOW | FE_DIVBYZERO | FE_UNDERFLOW;
  // Flags left over from earlier arithmetic in this thread would look like a problem in this sum,
  // so they are cleared right before the loop.
  std::feclearexcept(kReported);
  for (Py_ssize_t i = 0; i < sum.size(); ++i) sum[i] = p[i] + q[i];
  // The finished sum is thrown away when a flag is up. For example 1e308 + 1e308 overflows to
  // infinity, and the caller then repeats the addition through NumPy, which warns or raises as
  // configured.
  if (std::fetestexcept(kReported) != 0) return none();
  return out;
}

// numpy.asarray(a + b) for the constant arrays of two compact expressions.
py::object add_constants(py::handle a, py::handle b) {
  py::object out = add_same_shape(a, b);
  if (!out.is_none()) return out;
  // NumPy returns a scalar, not an array, for the sum of two 0-d arrays. asarray restores the
  // array that the rest of the code expects as the constant.
  return np().attr("asarray")(binary(PyNumber_Add, a, b));
}

// The in-place updates of one element of a full form by one number.
void add_to_constant(PyObject *element, double value) {
  PyObject *le = as_linexpr(element);
  // The addition reads and then writes the field, so the element is locked across both. Without
  // the lock, two threads adding to one element could lose an update.
  rt::CriticalSection cs(le);
  le_of(le)->constant += value;
}
void scale_element(PyObject *element, double value) {
  scale_linexpr(as_linexpr(element), value);
}

using ElementUpdate = void (*)(PyObject *element, double value);

// update(element, value) on every element of the full form of `self`.
void update_each_element(py::handle self, double value, ElementUpdate update) {
  // The zerosize_ok flag lets an expression without elements through, since nditer otherwise
  // raises on an empty operand. With external_loop the callback gets runs of n elements, which is
  // why it has its own inner loop.
  walk(attr(self, kLearr),
       nditer_args({"refs_ok", "external_loop", "zerosize_ok"}, {{"readwrite"}}),
       [value, update](const Chunk *c, Py_ssize_t n) {
         for (Py_ssize_t i = 0; i < n; ++i) update(c[0].obj(i), value);
       });
}
// The same with `values`' entry at each element's place: `values` is read as float64 and must not
// broadcast the elements.
void update_each_element(py::handle self, py::handle values, ElementUpdate update) {
  // The no_broadcast flag makes nditer refuse values that would need a larger result. Elements of
  // shape (3,) with values of shape (2, 3) raise an error instead of updating each element twice.
  // Values of shape (1,) are still spread over all three.
  walk(py::make_tuple(attr(self, kLearr), values),
       nditer_args({"refs_ok", "external_loop", "buffered", "zerosize_ok"},
                   {{"readwrite", "no_broadcast"}, {"readonly", "copy"}},
                   py::make_tuple("object", np().attr("float64"))),
       [update](const Chunk *c, Py_ssize_t n) {
         for (Py_ssize_t i = 0; i < n; ++i) update(c[0].obj(i), c[1].dbl(i));
       });
}

}  // namespace

// Element arrays of LinExpr or QuadExpr objects.
bool shares_elements(py::handle a, py::handle b) {
  // Elements are compared by identity, not by content. The two lists keep the objects alive, so an
  // address in the set cannot be reused while the search runs.
  py::list la = flat_list(a);
  py::list lb = flat_list(b);
  std::unordered_set<PyObject *> seen;
  seen.reserve(static_cast<std::size_t>(PyList_GET_SIZE(lb.ptr())));
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(lb.ptr()); ++i) {
    seen.insert(PyList_GET_ITEM(lb.ptr(), i));
  }
  // One pass over each list is enough, so the cost grows with the sum of the two sizes and not
  // with their product. An empty array on either side gives false.
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(la.ptr()); ++i) {
    if (seen.count(PyList_GET_ITEM(la.ptr(), i)) != 0) return true;
  }
  return false;
}

// ---- Addition and subtraction -------------------------------------------------------------------

namespace {

// self + other for two compact expressions of the module's own class and of one same one-axis
// shape, each of at most one part over a one-axis MVar: what _add_compact_mlinexpr_compact makes of
// them (the constants' sum, the parts side by side over the variables one after the other), read
// from their arrays. Null for anything else, which the general road takes.
py::object direct_compact_sum(py::handle self, py::handle other) {
  // Exact type matches are required, so subclasses go to the general road. Everything in this
  // function only reads the operands, so returning null at any step leaves them ready for that
  // road.
  PyTypeObject *cls = own_mlinexpr_class();
  if (cls == nullptr || Py_TYPE(self.ptr()) != cls || Py_TYPE(other.ptr()) != cls ||
      !keep_compact(py::handle(reinterpret_cast<PyObject *>(cls)))) {
    return {};
  }
  py::object constants[2], handles[2];
  py::list blocks;
  // This counts the operands that have terms and is also the next free place in `handles`. An
  // operand with constants alone adds no block, so blocks and handles stay in step.
  std::size_t with_terms = 0;
  for (int s = 0; s < 2; ++s) {
    py::handle operand = s == 0 ? self : other;
    py::object parts = attr(operand, kMatmulparts);
    if (!PyList_CheckExact(parts.ptr()) || PyList_GET_SIZE(parts.ptr()) > 1) return {};
    constants[s] = attr(operand, kConst);
    if (PyList_GET_SIZE(parts.ptr()) == 0) continue;
    // A strong reference is taken because another thread could replace the list's entry while its
    // contents are being read.
    py::object part = rt::steal(PyList_GetItemRef(parts.ptr(), 0));
    if (!PyTuple_CheckExact(part.ptr()) || PyTuple_GET_SIZE(part.ptr()) != 2) return {};
    // A and x are borrowed from the tuple and valid only while `part` lives, which is until the
    // end of this loop pass. The append and the attribute read below take the references that
    // outlast it.
    py::handle A = PyTuple_GET_ITEM(part.ptr(), 0), x = PyTuple_GET_ITEM(part.ptr(), 1);
    if (reinterpret_cast<PyObject *>(Py_TYPE(A.ptr())) != sparse_kit().csr_matrix.ptr() ||
        Py_TYPE(x.ptr()) != g_state.mvar_class) {
      return {};
    }
    blocks.append(A);
    handles[with_terms++] = attr(x, kVararr);
  }
  {
    rt::Buffer first;
    // Only the first constant array is checked for one axis and at least one element. The second
    // is covered by add_same_shape, which gives None unless the two shapes are equal.
    if (!first.try_acquire(constants[0], PyBUF_ND) || first.view().ndim != 1 ||
        first.view().shape[0] == 0) {
      return {};
    }
  }
  py::object b = add_same_shape(constants[0], constants[1]);
  // None means differing shapes, another element type or a floating-point flag. The general road
  // then does the addition again, with NumPy's own broadcasting and error reports.
  if (b.is_none()) return {};
  py::list parts;
  if (with_terms > 0) {
    py::object x = concatenate_handles(std::span<const py::object>(handles, with_terms));
    if (!x) return {};
    // The matrices and the variables are joined in the same order, so column j still belongs to
    // variable j. A 2x3 block and a 2x4 block become one 2x7 matrix over seven variables.
    parts.append(py::make_tuple(csr_hstack(blocks), direct_mvar(x)));
  }
  return direct_compact(cls, std::move(parts), std::move(b));
}

}  // namespace

// The cheap direct sum is tried first. Otherwise the operand's type picks the road: nonlinear
// operands leave the linear world, then a compact instance and a full one each have their own
// chain. NotImplemented at the end of a chain lets Python try the other operand's reflected
// method.
py::object add(py::handle self, py::handle other_in) {
  if (py::object sum = direct_compact_sum(self, other_in)) return sum;
  py::object other = checked_operand(other_in, "operand of +");
  rt::require_real(other, "operand of +");
  py::object numpy = np();
  sparse();
  py::object cls = mlinexpr_cls();
  if (is_a(other, kNLExpr)) return binary(PyNumber_Add, nonlinear(self), other);
  if (gate(self)) {
    if (rt::is_instance(other, cls)) return call_method(self, kAddCompactMlinexpr, other);
    if (is_a(other, kMVar)) {
      return call_method(self, kAddCompactMlinexpr, attr(cls, kFromMvar)(other));
    }
    if (py::object arr = array_operand(other)) {
      // An array becomes a compact expression with constants and no terms. Broadcasting and the
      // decision whether the result may stay compact are then handled in one place for arrays,
      // MVar and MLinExpr operands.
      return call_method(self, kAddCompactMlinexpr, attr(cls, kFromCompact)(py::arg("b") = arr));
    }
    if (is_a(other, kVar) || is_linexpr(other)) {
      // Without elements the sum is a copy: there is no row to take the terms.
      if (attr(self, kSize).cast<Py_ssize_t>() == 0) return call_method(self, kCopy);
      return added_to_copy(self, other);
    }
    if (is_quadexpr(other)) return mquad_from_mlinexpr(self, other);
    if (isscalar(other)) return added_to_copy(self, rt::to_float(other));
    return not_implemented();
  }
  // This changes the form of the instance itself and not of a copy. The full-form methods called
  // below read its element array directly and depend on this step.
  call_method(self, kConvertToFull);
  if (py::object full = full_operand(other)) return call_method(self, kAddFullMlinexpr, full);
  if (py::object arr = array_operand(other)) return call_method(self, kAddFullNdarray, arr);
  if (is_quadexpr(other)) return mquad_from_mlinexpr(self, other);
  if (isscalar(other) || is_a(other, kVar) || is_linexpr(other)) {
    return added_to_copy(self, other);
  }
  return not_implemented();
}

py::object add_compact_mlinexpr(py::handle self, py::handle other) {
  // The shape is worked out first, so operands that do not fit raise an error before any full copy
  // is built.
  py::object shape = broadcast_shapes(shape_of(self), shape_of(other));
  if (!is_compact(other)) {
    py::object tmp = call_method(self, kToFull);
    // `tmp` is a private full copy, so it can be updated in place when it already has the result's
    // shape. With shapes (3,) and (1,) that works. With (1,) and (3,) the result is larger than
    // `tmp`, so a new array is built instead.
    if (equals(shape, shape_of(tmp))) {
      call_method(tmp, kIaddFullMlinexpr, other);
      return tmp;
    }
    return call_method(tmp, kAddFullMlinexpr, other);
  }
  // Both operands are compact here, but their broadcast shape may not be one that compact form
  // allows. In that case both are expanded and added element by element.
  if (!allows_compact_of(mlinexpr_cls(), shape)) {
    return call_method(call_method(self, kToFull), kAddFullMlinexpr, call_method(other, kToFull));
  }
  return call_method(self, kAddCompactMlinexprCompact, other);
}

py::object add_compact_mlinexpr_compact(py::handle self, py::handle other) {
  py::object numpy = np();
  py::object sp = sparse();
  // The sum of the constants carries the broadcast shape of the result, so its size m is the
  // number of rows the joined matrix must have.
  py::object b = add_constants(attr(self, kConst), attr(other, kConst));
  Py_ssize_t m = attr(b, kSize).cast<Py_ssize_t>();
  VOV_ASSERT(allows_compact_of(mlinexpr_cls(), shape_of(b)));
  py::list a_parts, x_parts;
  // A sum without elements (a zero-length axis broadcast against any length) has no terms.
  for (py::handle operand : {self, other}) {
    if (m == 0) break;
    Py_ssize_t lead = attr(operand, kLeadingAdim).cast<Py_ssize_t>();
    // Each operand has either one row, which is to be repeated, or exactly the m rows of the
    // result. No other count can broadcast to m.
    VOV_ASSERT(lead == 1 || lead == m);
    if (py::len(attr(operand, kMatmulparts)) == 0) continue;
    // Joining the parts first means that entry 0 holds all the terms. Reading it without this step
    // would drop the terms of any further parts.
    call_method(operand, kConcatMatmulparts);
    py::tuple pair = attr(operand, kMatmulparts)[py::int_(0)];
    py::object A = pair[0];
    // The Kronecker product with a column of m ones stacks m copies of the single row. A 1x4
    // matrix with m = 3 becomes 3x4, one row for each element of the result.
    if (lead != m) A = sp.attr("kron")(numpy.attr("ones")(py::make_tuple(m, 1)), A);
    a_parts.append(A);
    x_parts.append(attr(pair[1], kVararr));
  }
  py::list parts;
  // When neither operand has terms the list stays empty and the result is constants alone.
  // Stacking or concatenating nothing would fail.
  if (py::len(a_parts) > 0) {
    py::object A = csr_hstack(a_parts);
    py::object x = make_mvar(numpy.attr("concatenate")(x_parts));
    parts.append(py::make_tuple(A, x));
  }
  return mlinexpr_cls()(py::arg("matmulparts") = parts, py::arg("b") = b);
}

py::object add_full_mlinexpr(py::handle self, py::handle other) {
  // The arrays hold Python objects, so NumPy applies + to each pair of elements and builds a new
  // array. Neither operand's array is written.
  return wrap_full(binary(PyNumber_Add, attr(self, kLearr), attr(other, kLearr)));
}

py::object add_full_ndarray(py::handle self, py::handle other) {
  return wrap_full(binary(PyNumber_Add, attr(self, kLearr), other));
}

py::object radd(py::handle self, py::handle other) {
  // The nonlinear operand stays on the left, as the caller wrote it. For other types the order
  // does not matter to a sum, so the call is passed to the forward operator.
  if (is_a(other, kNLExpr)) return binary(PyNumber_Add, other, nonlinear(self));
  return binary(PyNumber_Add, self, other);
}

py::object sub(py::handle self, py::handle other_in) {
  py::object other = checked_operand(other_in, "operand of -");
  rt::require_real(other, "operand of -");
  py::object numpy = np();
  sparse();
  if (is_a(other, kNLExpr)) return binary(PyNumber_Subtract, nonlinear(self), other);
  // The type is checked before the multiplication by -1.0. An unknown type could raise an error
  // from that product, whereas NotImplemented still gives the other operand's reflected method a
  // chance.
  bool qualifies = is_a(other, kVar) || is_linexpr(other) || is_quadexpr(other) ||
                   is_ndarray(other) || is_a(other, kMVar) ||
                   rt::is_instance(other, mlinexpr_cls()) || is_a(other, kMQuadExpr) ||
                   isscalar(other) || is_sparse(other);
  if (!qualifies) return not_implemented();
  // Subtraction has no arithmetic of its own: self - 3 becomes self + (-3.0), so the form
  // selection and broadcasting are those of add.
  return binary(PyNumber_Add, self, binary(PyNumber_Multiply, minus_one(), other));
}

py::object rsub(py::handle self, py::handle other) {
  if (is_a(other, kNLExpr)) return binary(PyNumber_Subtract, other, nonlinear(self));
  rt::require_real(other, "operand of -");
  // The instance is the right operand here, so it is the one negated: 5 - x is computed as (-1.0 *
  // x) + 5.
  return binary(PyNumber_Add, binary(PyNumber_Multiply, minus_one(), self), other);
}

// ---- In-place addition --------------------------------------------------------------------------

py::object iadd(py::handle self, py::handle other_in) {
  // The branches follow those of add, but the result must fit the instance's shape, because the
  // target cannot grow. NotImplemented makes Python fall back to plain + and rebind the name. A
  // QuadExpr, which has no branch of its own here, can still be added that way.
  py::object other = checked_operand(other_in, "operand of +=");
  py::object numpy = np();
  sparse();
  py::object cls = mlinexpr_cls();
  auto self_obj = [&] { return py::reinterpret_borrow<py::object>(self); };
  if (gate(self)) {
    if (is_a(other, kVar)) return call_method(self, kIaddCompactVar, other);
    if (is_linexpr(other)) return call_method(self, kIaddCompactLinexpr, other);
    if (is_a(other, kMVar)) {
      return call_method(self, kIaddCompactMlinexpr, attr(cls, kFromMvar)(other));
    }
    if (rt::is_instance(other, cls)) return call_method(self, kIaddCompactMlinexpr, other);
    if (py::object arr = array_operand(other)) {
      // In compact form an array touches only the constants and the terms stay as they are. NumPy
      // refuses an in-place sum that would enlarge its target, so constants of shape (1,) do not
      // accept an array of shape (3,).
      const_inplace(self, PyNumber_InPlaceAdd, arr);
      return self_obj();
    }
    if (isscalar(other)) {
      const_inplace(self, PyNumber_InPlaceAdd, other);
      return self_obj();
    }
    return not_implemented();
  }
  call_method(self, kConvertToFull);
  if (py::object full = full_operand(other)) return call_method(self, kIaddFullMlinexpr, full);
  if (is_linexpr(other)) {
    // A single LinExpr is wrapped as an MLinExpr, so the same broadcasting walk adds it to all
    // elements.
    return call_method(self, kIaddFullMlinexpr, attr(cls, kFromLinexpr)(other));
  }
  if (is_a(other, kVar)) return call_method(self, kIaddFullMlinexpr, attr(cls, kFromVar)(other));
  if (py::object arr = array_operand(other)) return call_method(self, kIaddFullNdarray, arr);
  if (isscalar(other)) return call_method(self, kIaddFullScalar, other);
  return not_implemented();
}

py::object isub(py::handle self, py::handle other_in) {
  py::object other = checked_operand(other_in, "operand of -=");
  // The operand is negated into a new object, so `other` itself keeps its value. The rest is the
  // in-place addition.
  py::object product = binary(PyNumber_Multiply, minus_one(), other);
  return binary(PyNumber_InPlaceAdd, self, product);
}

py::object iadd_compact_var(py::handle self, py::handle other) {
  py::object numpy = np();
  py::object rows = attr(self, kLeadingAdim);
  // One column of ones over a one-variable MVar adds the variable with coefficient 1.0 to each
  // row. With three rows the new part is a 3x1 matrix.
  py::object A =
      numpy.attr("ones")(py::make_tuple(rows, 1), py::arg("dtype") = numpy.attr("float64"));
  py::list items;
  items.append(other);
  py::object x = make_mvar(numpy.attr("array")(items, py::arg("dtype") = "O"));
  attr(self, kAddMatmulPart)(A, x);
  return py::reinterpret_borrow<py::object>(self);
}

py::object iadd_compact_linexpr(py::handle self, py::handle other) {
  py::object numpy = np();
  PyObject *le = as_linexpr(other.ptr());
  // Flattening has to come before the snapshot, because the code below reads only the coefficient
  // and variable lists and the constant.
  call_method(other, kFlatten);
  // A snapshot of the terms: the operand may be changed by another thread meanwhile.
  LinTerms terms = linexpr_terms(le);
  py::object coeffs = std::move(terms.coeffs), vars = std::move(terms.vars);
  double constant = terms.constant;
  py::object a_shape = py::make_tuple(attr(self, kLeadingAdim), py::len(vars));
  // Each row receives the same coefficients: [2, 3] over two rows gives [[2, 3], [2, 3]].
  // broadcast_to returns a read-only view of shared memory, so the part added below is a real
  // copy.
  py::object A = numpy.attr("broadcast_to")(coeffs, a_shape);
  py::object x = attr(rt::global(kMVar), kFromlist)(vars);
  const_inplace(self, PyNumber_InPlaceAdd, py::float_(constant));
  // The size is zero when the operand has no terms or the instance has no rows. Then the constant
  // is all there is to add and no empty part is stored.
  if (attr(A, kSize).cast<Py_ssize_t>() > 0) attr(self, kAddMatmulPart)(call_method(A, kCopy), x);
  return py::reinterpret_borrow<py::object>(self);
}

py::object iadd_compact_mlinexpr(py::handle self, py::handle other) {
  if (is_compact(other)) return call_method(self, kIaddCompactMlinexprCompact, other);
  // The sum is made on a full copy first. If it fails, for instance because the shapes do not fit,
  // the instance is still compact and unchanged.
  py::object tmp = call_method(self, kToFull);
  call_method(tmp, kIaddFullMlinexpr, other);
  // The instance keeps its identity and only changes form: it takes over the copy's elements and
  // gives up its compact fields. All three assignments are needed, since a leftover compact field
  // would describe the value from before the addition.
  set_attr(self, kLearr, attr(tmp, kLearr));
  set_attr(self, kMatmulparts, none());
  set_attr(self, kConst, none());
  return py::reinterpret_borrow<py::object>(self);
}

py::object iadd_compact_mlinexpr_compact(py::handle self, py::handle other) {
  py::object numpy = np();
  py::object sp = sparse();
  VOV_ASSERT(is_compact(self));
  VOV_ASSERT(is_compact(other));
  // The result is not used. The call is there for its error when the shapes do not broadcast, and
  // it comes before the constants change.
  broadcast_shapes(shape_of(self), shape_of(other));
  const_inplace(self, PyNumber_InPlaceAdd, attr(other, kConst));
  if (py::len(attr(other, kMatmulparts)) > 0) {
    call_method(other, kConcatMatmulparts);
    py::tuple pair = attr(other, kMatmulparts)[py::int_(0)];
    py::object A_other = pair[0];
    py::object x_other = pair[1];
    py::object m = attr(self, kLeadingAdim);
    py::object rows = attr(A_other, kShape)[py::int_(0)];
    if (equals(rows, m)) {
      // Copies are stored because in-place scaling later writes into a part's matrix. With a
      // shared matrix, scaling this instance would also change the operand.
      attr(self, kAddMatmulPart)(call_method(A_other, kCopy), call_method(x_other, kCopy));
    } else if (equals(rows, py::int_(1))) {
      // A one-row operand is repeated for all m rows. kron builds a new matrix, so only the
      // variables need an explicit copy.
      py::object A_new = sp.attr("kron")(numpy.attr("ones")(py::make_tuple(m, 1)), A_other);
      attr(self, kAddMatmulPart)(A_new, call_method(x_other, kCopy));
    } else {
      // Only an instance without elements takes an operand of another length (a zero-length
      // axis broadcast against it): there are no rows to receive its terms.
      VOV_ASSERT(equals(m, py::int_(0)));
    }
  }
  return py::reinterpret_borrow<py::object>(self);
}

py::object iadd_full_scalar(py::handle self, py::handle other) {
  np();
  double val =
      PyFloat_CheckExact(other.ptr()) ? PyFloat_AS_DOUBLE(other.ptr()) : rt::to_double(other);
  // Adding zero changes nothing, so the walk over all elements is skipped. NaN does not compare
  // equal to 0.0 and is therefore still added.
  if (equals(other, py::float_(0.0))) return py::reinterpret_borrow<py::object>(self);
  update_each_element(self, val, add_to_constant);
  return py::reinterpret_borrow<py::object>(self);
}

py::object iadd_full_ndarray(py::handle self, py::handle other) {
  update_each_element(self, other, add_to_constant);
  return py::reinterpret_borrow<py::object>(self);
}

py::object iadd_full_mlinexpr(py::handle self, py::handle other_in) {
  py::object numpy = np();
  py::object learr = attr(self, kLearr);
  py::object other = py::reinterpret_borrow<py::object>(other_in);
  // An operand that holds some of the instance's own elements is added as it was before the
  // addition began, as NumPy would: through a copy.
  if (shares_elements(learr, attr(other, kLearr))) other = call_method(other, kCopy);
  // The target may not be broadcast but the operand may. An operand of shape (1,) is merged into
  // each of three elements, while a target of shape (1,) with an operand of shape (3,) raises an
  // error.
  walk(py::make_tuple(learr, attr(other, kLearr)),
       nditer_args({"refs_ok", "external_loop", "buffered", "reduce_ok", "zerosize_ok"},
                   {{"readwrite", "no_broadcast"}, {"readwrite", "updateifcopy"}},
                   py::make_tuple("object", "object")),
       [](const Chunk *c, Py_ssize_t n) {
         for (Py_ssize_t i = 0; i < n; ++i) {
           merge_linexpr(as_linexpr(c[0].obj(i)), as_linexpr(c[1].obj(i)));
         }
       });
  return py::reinterpret_borrow<py::object>(self);
}

// ---- In-place scaling ---------------------------------------------------------------------------

py::object imul(py::handle self, py::handle other_in) {
  // Only arrays and scalars can scale in place, since a product with variables is no longer
  // linear. For such operands NotImplemented sends Python on to plain *, which can return another
  // type of expression.
  py::object other = checked_operand(other_in, "operand of *=");
  np();
  sparse();
  if (gate(self)) {
    if (py::object arr = array_operand(other)) return call_method(self, kImulCompactNdarray, arr);
    if (isscalar(other)) {
      return call_method(self, kImulCompactScalar, rt::to_float(other));
    }
    return not_implemented();
  }
  call_method(self, kConvertToFull);
  if (py::object arr = array_operand(other)) return call_method(self, kImulNdarray, arr);
  if (isscalar(other)) return call_method(self, kImulScalar, other);
  return not_implemented();
}

py::object imul_compact_scalar(py::handle self, py::handle value) {
  if (equals(value, py::float_(1.0))) return py::reinterpret_borrow<py::object>(self);
  set_attr(self, kConst, scale_values(attr(self, kConst), value));
  if (py::len(attr(self, kMatmulparts)) > 0) {
    // With the parts joined there is one matrix left, and scaling its stored values scales all
    // terms. The sparsity pattern and the variables stay the same.
    call_method(self, kConcatMatmulparts);
    py::tuple pair = attr(self, kMatmulparts)[py::int_(0)];
    py::object A = pair[0];
    set_attr(A, kData, scale_values(attr(A, kData), value));
  }
  return py::reinterpret_borrow<py::object>(self);
}

py::object imul_compact_ndarray(py::handle self, py::handle arr) {
  py::object numpy = np();
  // An infinite or NaN multiplier is refused before anything is computed, so the constants and the
  // matrix keep their values.
  if (!rt::truth(numpy.attr("all")(numpy.attr("isfinite")(arr)))) {
    rt::raise_global(kVelnorErrorName, rt::global(kVLN).attr("ERROR_INVALID_ARGUMENT"),
                     "Multiplier is infinite or NaN");
  }
  // The new constants are computed apart, with the error NumPy gives the in-place product, so
  // that a refusal below leaves the expression as it was.
  py::object constants = attr(self, kConst);
  // The `out` copy fixes shape and type as a true in-place product would. Constants of shape (1,)
  // times an array of shape (3,) raise an error here instead of giving a larger result.
  py::object scaled =
      numpy.attr("multiply")(constants, arr, py::arg("out") = call_method(constants, kCopy));
  Py_ssize_t size = attr(arr, kSize).cast<Py_ssize_t>();
  Py_ssize_t rows = attr(self, kLeadingAdim).cast<Py_ssize_t>();
  // Without elements (a zero-length axis) any multiplier that broadcasts leaves nothing to scale.
  VOV_ASSERT(size == 1 || size == rows || rows == 0);
  if (rows > 0 && py::len(attr(self, kMatmulparts)) > 0) {
    call_method(self, kConcatMatmulparts);
    py::tuple pair = attr(self, kMatmulparts)[py::int_(0)];
    py::object A = pair[0];
    // A one-element array is one factor for the whole matrix, whatever the number of rows.
    // Otherwise there is one factor per row, read in C order from the flattened array.
    if (size == 1) {
      py::object factor = rt::to_float(call_method(arr, kItem));
      set_attr(A, kData, binary(PyNumber_InPlaceMultiply, attr(A, kData), factor));
    } else {
      py::object rscale =
          numpy.attr("require")(arr, py::arg("dtype") = numpy.attr("float64")).attr("reshape")(-1);
      rscale = numpy.attr("ascontiguousarray")(rscale);
      scale_rows(A, rscale, rows);
    }
  }
  // The constants are written last, after the steps on the matrix that can still raise. Copying
  // into the existing array, and not replacing it, is what an in-place product does.
  numpy.attr("copyto")(constants, scaled);
  return py::reinterpret_borrow<py::object>(self);
}

py::object imul_compact_spmatrix(py::handle self, py::handle spmat_in) {
  py::object spmat = checked_operand(spmat_in, "argument 'spmat'");
  // A sparse multiplier is made dense, so positions it does not store become factors of 0.0 and
  // clear the matching rows.
  return call_method(self, kImulCompactNdarray, call_method(spmat, kToarray));
}

py::object imul_scalar(py::handle self, py::handle other) {
  np();
  double val = rt::to_double(other);
  // A factor of exactly 1.0 leaves every element as it is, so the walk is skipped.
  if (val == 1.0) return py::reinterpret_borrow<py::object>(self);
  update_each_element(self, val, scale_element);
  return py::reinterpret_borrow<py::object>(self);
}

py::object imul_ndarray(py::handle self, py::handle other) {
  update_each_element(self, other, scale_element);
  return py::reinterpret_borrow<py::object>(self);
}

py::object imul_full_spmatrix(py::handle self, py::handle spmat_in) {
  py::object spmat = checked_operand(spmat_in, "argument 'spmat'");
  return call_method(self, kImulNdarray, call_method(spmat, kToarray));
}

py::object itruediv(py::handle self, py::handle other_in) {
  py::object other = checked_operand(other_in, "operand of /=");
  np();
  sparse();
  // Division is carried out as a multiplication by the factor obtained here, so imul does the
  // scaling in both forms. Without a factor the answer is NotImplemented, and Python goes on to
  // try plain division.
  py::object factor = reciprocal_operand(other);
  if (!factor) return not_implemented();
  return binary(PyNumber_InPlaceMultiply, self, factor);
}

// ---- Division -----------------------------------------------------------------------------------

py::object truediv(py::handle self, py::handle other) {
  // The shared division helper receives `nonlinear` as a function, which gives it a way to turn
  // this instance into a nonlinear expression.
  return divide_by(self, other, nonlinear);
}

py::object rtruediv(py::handle self, py::handle other) {
  return divide_into(self, other, nonlinear);
}

// ---- Element-wise multiplication ----------------------------------------------------------------

py::object mul(py::handle self, py::handle other_in) {
  py::object other = checked_operand(other_in, "operand of *");
  np();
  sparse();
  py::object cls = mlinexpr_cls();
  if (is_quadexpr(other) || is_a(other, kNLExpr)) {
    return binary(PyNumber_Multiply, nonlinear(self), other);
  }
  bool compact = gate(self);
  // This also covers a compact instance while the class setting is off. It is converted in place,
  // so `full` can then return the instance itself.
  if (!compact) call_method(self, kConvertToFull);
  // The quadratic products work on a full copy of a compact instance.
  auto full = [&]() {
    // The conversion sits in a function so that products with arrays and scalars, which can stay
    // compact, do not pay for a full copy.
    return compact ? call_method(self, kToFull) : py::reinterpret_borrow<py::object>(self);
  };
  if (py::object arr = array_operand(other)) {
    return call_method(self, compact ? kMulCompactNdarray : kMulNdarrayNumpy, arr);
  }
  if (is_a(other, kMVar)) return call_method(full(), kMulFullMlinexprMvar, other);
  if (is_a(other, kVar)) {
    return call_method(full(), kMulFullMlinexprMvar, attr(rt::global(kMVar), kFromlist)(other));
  }
  if (is_linexpr(other)) {
    return call_method(full(), kMulFullMlinexprMvar, attr(cls, kFromLinexpr)(other));
  }
  if (rt::is_instance(other, cls)) return call_method(full(), kMulFullMlinexprMvar, other);
  if (isscalar(other)) {
    // The in-place product works on a copy, so the instance itself is not scaled.
    py::object retval = call_method(self, kCopy);
    return binary(PyNumber_InPlaceMultiply, retval, rt::to_float(other));
  }
  return not_implemented();
}

py::object rmul(py::handle self, py::handle other) {
  np();
  sparse();
  if (is_quadexpr(other) || is_a(other, kNLExpr)) {
    // The left operand stays on the left for quadratic and nonlinear operands. The linear types
    // below are passed to the forward product, since swapping the factors does not change its
    // value.
    return binary(PyNumber_Multiply, other, nonlinear(self));
  }
  if (is_a(other, kVar) || is_linexpr(other) || is_a(other, kMVar) ||
      rt::is_instance(other, mlinexpr_cls()) || is_ndarray(other) || is_sparse(other) ||
      isscalar(other)) {
    return binary(PyNumber_Multiply, self, other);
  }
  return not_implemented();
}

py::object mul_compact_ndarray(py::handle self, py::handle other) {
  py::object numpy = np();
  py::object sp = sparse();
  py::object cls = mlinexpr_cls();
  py::object result_shape = broadcast_shapes(shape_of(self), shape_of(other));
  // A product whose shape compact form does not allow is redone with a full copy, which then takes
  // the element-wise road.
  if (!allows_compact_of(cls, result_shape)) {
    return binary(PyNumber_Multiply, call_method(self, kToFull), other);
  }
  // broadcast_to gives a read-only view, and numpy.array turns it into a separate writable array.
  // The in-place product at the end can then scale these constants without reaching those of the
  // instance.
  py::object b = numpy.attr("array")(numpy.attr("broadcast_to")(attr(self, kConst), result_shape));
  py::object retval = cls(py::arg("matmulparts") = py::list(), py::arg("b") = b);
  // A product without elements (a zero-length axis) has no rows for the terms.
  if (py::len(attr(self, kMatmulparts)) > 0 && attr(b, kSize).cast<Py_ssize_t>() > 0) {
    call_method(self, kConcatMatmulparts);
    py::tuple pair = attr(self, kMatmulparts)[py::int_(0)];
    py::object A_self = pair[0];
    Py_ssize_t size = attr(other, kSize).cast<Py_ssize_t>();
    Py_ssize_t lead = attr(self, kLeadingAdim).cast<Py_ssize_t>();
    py::object A;
    if (size == 1 || size == lead) {
      // The matrix already has the right number of rows, but it must be copied because the final
      // in-place product writes into its values.
      A = sp.attr("csr_matrix")(A_self, py::arg("copy") = true);
    } else {
      // The remaining case is a one-row expression times an array of several entries. The row (2,
      // 5) times [10, 20, 30] is first repeated three times, and the final step scales the copies
      // to (20, 50), (40, 100) and (60, 150).
      VOV_ASSERT(lead == 1 && size > 1);
      py::object m = attr(b, kSize);
      A = sp.attr("kron")(numpy.attr("ones")(py::make_tuple(m, 1)), A_self);
    }
    py::object x = make_mvar(attr(pair[1], kVararr));
    attr(retval, kAddMatmulPart)(A, x);
  }
  // Nothing has been scaled up to this point. The in-place product scales constants and terms
  // together and also refuses infinite or NaN multipliers.
  return binary(PyNumber_InPlaceMultiply, retval, other);
}

py::object mul_ndarray_numpy(py::handle self, py::handle other) {
  return mlinexpr_cls()(scaled_copies(attr(self, kLearr), other, false));
}

py::object mul_full_mlinexpr_mvar(py::handle self, py::handle other) {
  np();
  py::object arr;
  if (rt::is_instance(other, mlinexpr_cls())) {
    py::object full =
        is_compact(other) ? call_method(other, kToFull) : py::reinterpret_borrow<py::object>(other);
    arr = attr(full, kLearr);
  } else {
    arr = attr(other, kVararr);
  }
  py::object qearr = binary(PyNumber_Multiply, attr(self, kLearr), arr);
  py::object mquad = rt::global(kMQuadExpr);
  // Two 0-d operands make NumPy return the bare QuadExpr and not an array, so there is nothing to
  // split and it is wrapped directly.
  if (is_quadexpr(qearr)) return attr(mquad, kFromQuadExpr)(qearr);
  // The split takes the linear parts out of `qearr` itself, so it must run before the MQuadExpr is
  // built from the two arrays. Otherwise the linear terms would be counted in both.
  py::object learr = attr(mlinexpr_cls(), kSplitLinQuad)(qearr);
  return mquad(py::arg("qearr") = qearr, py::arg("ndle") = mlinexpr_cls()(learr));
}

// The argument is changed as well as read. An array holding x*y + 2x and 3x ends as x*y and an
// empty QuadExpr, and the returned array holds 2x and 3x, so the two arrays still add up to the
// original.
py::object split_lin_quad(py::handle mixarr) {
  py::object numpy = np();
  py::object learr = numpy.attr("empty")(attr(mixarr, kShape), py::arg("dtype") = "O");
  walk(py::make_tuple(mixarr, learr),
       nditer_args({"refs_ok", "external_loop", "buffered", "zerosize_ok"},
                   {{"readwrite"}, {"readwrite"}}),
       [](const Chunk *c, Py_ssize_t n) {
         for (Py_ssize_t i = 0; i < n; ++i) {
           PyObject *item = c[0].obj(i);
           if (PyObject_TypeCheck(item, g_state.quadexpr)) {
             py::object qe = py::reinterpret_borrow<py::object>(item);
             call_method(qe, kNormalize);
             // The replacement is created before the lock is taken, so the swap below consists of
             // two pointer assignments. The QuadExpr is not left without a linear part if the
             // allocation fails.
             py::object empty = new_linexpr();
             auto *fields = reinterpret_cast<VovQuadExprObject *>(qe.ptr());
             PyObject *linear;
             {
               rt::CriticalSection cs(qe.ptr());
               linear = fields->linexpr;
               fields->linexpr = empty.release().ptr();
             }
             c[1].set(i, linear);  // the linear part moves, its reference with it
           } else {
             // An element without a quadratic part moves over whole. The extra reference keeps it
             // alive when its slot in the mixed array is overwritten with the new empty QuadExpr.
             py::object le = py::reinterpret_borrow<py::object>(as_linexpr(item));
             call_method(le, kNormalize);
             py::object quad = rt::steal(PyObject_CallNoArgs(quadexpr_type().ptr()));
             c[1].set(i, le.release().ptr());
             c[0].set(i, quad.release().ptr());
           }
         }
       });
  return learr;
}

// ---- Unary operators, powers, comparisons -------------------------------------------------------

py::object pos(py::handle self) {
  return call_method(self, kCopy);
}

py::object neg(py::handle self) {
  return binary(PyNumber_Multiply, self, minus_one());
}

// An exponent of 2 is handled as a product of the expression with itself, which gives a quadratic
// result. Other supported exponents go through the nonlinear form, and an unsupported type gets
// NotImplemented.
py::object pow(py::handle self, py::handle other) {
  py::object numpy = np();
  py::object two = py::float_(2.0);
  if (is_ndarray(other)) {
    if (attr(other, kSize).cast<Py_ssize_t>() == 1 && equals(call_method(other, kItem), two)) {
      py::object base = py::reinterpret_borrow<py::object>(self);
      // The array's shape still counts when it holds a single 2.0. An expression of shape (3,)
      // raised to an array of shape (1, 1) must have shape (1, 3), so it is multiplied by ones of
      // that shape before squaring.
      if (!equals(broadcast_shapes(shape_of(self), shape_of(other)), shape_of(self))) {
        base = binary(PyNumber_Multiply, self, numpy.attr("ones")(shape_of(other)));
      }
      return binary(PyNumber_Multiply, base, base);
    }
    return power(nonlinear(self), other);
  }
  if (isscalar(other)) {
    if (equals(other, two)) return binary(PyNumber_Multiply, self, self);
    return power(nonlinear(self), other);
  }
  if (is_a(other, kVar) || is_linexpr(other) || is_quadexpr(other) || is_a(other, kNLExpr) ||
      is_a(other, kMVar) || rt::is_instance(other, mlinexpr_cls()) || is_a(other, kMQuadExpr)) {
    return power(nonlinear(self), other);
  }
  return not_implemented();
}

py::object rpow(py::handle self, py::handle other) {
  np();
  if (is_ndarray(other) || is_a(other, kVar) || is_linexpr(other) || is_quadexpr(other) ||
      is_a(other, kNLExpr) || isscalar(other)) {
    // The instance is the exponent here, so it is the side converted to nonlinear form. The base
    // is passed on as it came.
    py::object exponent = nonlinear(self);
    return rt::steal(PyNumber_Power(other.ptr(), exponent.ptr(), Py_None));
  }
  return not_implemented();
}

py::object ne(py::handle, py::handle) {
  // Any use of != raises, whatever the operand. Returning a truth value instead would let an
  // intended constraint vanish without notice.
  rt::raise_global(kVelnorErrorName, py::int_(0), "Inequality constraints not supported");
}

}  // namespace vov::tk::mle
