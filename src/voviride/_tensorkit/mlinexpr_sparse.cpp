// Sparse matrices of the compact forms built from their arrays in one pass: the CSR part matrices
// of the affine builders and the COO matrices of the quadratic parts, without SciPy's conversion
// chains and the temporary arrays they allocate on the way.
#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "tensorkit.h"
#include "voviride/runtime/sparse.h"

namespace vov::tk {
namespace {

// A one-dimensional array read in place through the buffer protocol when it is C-contiguous with
// items of the kind T; not held otherwise, and the caller then leaves the matrix to SciPy.
template <class T>
class Items {
 public:
  explicit Items(py::handle arr) {
    if (!buf_.try_acquire(arr, PyBUF_FORMAT | PyBUF_C_CONTIGUOUS)) return;
    const Py_buffer &v = buf_.view();
    ok_ = v.ndim == 1 && rt::detail::item_is<T>(buf_.item_code(), v.itemsize);
  }
  bool ok() const { return ok_; }
  const T *data() const { return static_cast<const T *>(buf_.view().buf); }
  Py_ssize_t size() const { return buf_.view().len / buf_.view().itemsize; }

 private:
  rt::Buffer buf_;
  bool ok_ = false;
};

// A new one-dimensional array of `n` items and the memory it owns, which stays valid while the
// array lives (these arrays are never resized).
template <class T>
struct NewArray {
  py::object arr;
  T *data;
};

// The values of a new matrix: a NumPy array of their own, writable (the expressions scale it in
// place).
NewArray<double> new_values(Py_ssize_t n) {
  py::object arr = rt::new_vector(n, rt::NumKind::kFloat64);
  return {arr, rt::BufferView<double>(arr, PyBUF_WRITABLE).data()};
}

// The indices of a new matrix, of the type I: arrays that nothing writes once the matrix is handed
// out, as new_csr and new_coo vouch for their values.
template <class I>
NewArray<I> new_indices(Py_ssize_t n) {
  void *items = nullptr;
  py::object arr = rt::new_sealed_indices(n, static_cast<Py_ssize_t>(sizeof(I)), &items);
  return {arr, static_cast<I *>(items)};
}

// A new matrix is vouched for from this many stored entries on. The voucher spares its readers a
// walk of the indices; for a smaller matrix that walk costs less than making the voucher (a few
// microseconds, more than the whole product of a small dense matrix and a variable).
constexpr Py_ssize_t kVouchedFrom = 4096;

// Vouches for a new matrix whose stored entries `entries` (one of its index arrays) lists, when
// they are many.
void vouch_if_large(const py::object &m, const py::object &entries) {
  if (rt::check(PyObject_Length(entries.ptr())) >= kVouchedFrom) rt::mark_well_formed(m);
}

[[noreturn]] void corrupt_pointers() {
  throw py::index_error("corrupt index pointers in sparse matrix");
}
[[noreturn]] void index_out_of_range() {
  throw py::index_error("index out of range in sparse matrix");
}
[[noreturn]] void changed_while_read() {
  throw py::value_error("sparse matrix or array changed while it was read");
}

struct Dims {
  Py_ssize_t rows = 0, cols = 0;
};
Dims dims_of(py::handle matrix) {
  // The `shape` property of SciPy's matrix classes returns the tuple they keep as `_shape`: read
  // there for an exact CSR matrix, the parts' class, without the property's Python call.
  const bool csr =
      reinterpret_cast<PyObject *>(Py_TYPE(matrix.ptr())) == sparse_kit().csr_matrix.ptr();
  auto [r, c] = rt::unpack<2>(attr(matrix, csr ? kUnderShape : kShape));
  return {r.cast<Py_ssize_t>(), c.cast<Py_ssize_t>()};
}

// A two-axis SciPy matrix or array stored in the format `format`. The matrix classes have two
// axes by construction and name their format in the class, so they are told by their type.
bool sparse_2d_in(py::handle A, const char *format) {
  const SparseKit &kit = sparse_kit();
  PyObject *type = reinterpret_cast<PyObject *>(Py_TYPE(A.ptr()));
  if (type == kit.csr_matrix.ptr()) return std::strcmp(format, "csr") == 0;
  if (type == kit.csc_matrix.ptr()) return std::strcmp(format, "csc") == 0;
  if (type == kit.coo_matrix.ptr()) return std::strcmp(format, "coo") == 0;
  if (!is_sparse(A) || !rt::compare(attr(A, kNdim), py::int_(2), Py_EQ)) return false;
  py::object given = attr(A, kFormat);
  return PyUnicode_Check(given.ptr()) && PyUnicode_CompareWithASCIIString(given.ptr(), format) == 0;
}

// A SciPy matrix of the class `cls` as `cls.__new__(cls)` leaves it, with the attributes that
// every constructor of the class sets first; the caller adds those of the format in the order
// the constructor sets them, so the instance dictionary is the constructor's own.
py::object bare_matrix(const py::object &cls, Dims d) {
  auto *type = reinterpret_cast<PyTypeObject *>(cls.ptr());
  py::tuple no_args;
  py::object m = rt::steal(type->tp_new(type, no_args.ptr(), nullptr));
  set_attr(m, kUnderShape, py::make_tuple(d.rows, d.cols));
  set_attr(m, kMaxprint, sparse_kit().maxprint);
  return m;
}

// Puts back, sealed, the index array `name` of `m` when SciPy's constructor replaced `given`, the
// array passed for it, by a copy of its own (narrowed to int32 where the values fit); a view of
// `given`, which its pruning makes, lies over the same sealed memory and stays.
void keep_sealed(const py::object &m, const rt::Name &name, const py::object &given) {
  py::object held = attr(m, name);
  rt::Buffer now(held, PyBUF_RECORDS_RO), before(given, PyBUF_RECORDS_RO);
  const Py_buffer &v = now.view();
  if (v.buf == before.view().buf || v.ndim != 1) return;
  void *items = nullptr;
  py::object sealed = rt::new_sealed_indices(v.shape[0], v.itemsize, &items);
  const Py_ssize_t stride = v.strides != nullptr ? v.strides[0] : v.itemsize;
  if (stride == v.itemsize) {
    std::memcpy(items, v.buf, static_cast<std::size_t>(v.shape[0] * v.itemsize));
  } else {
    for (Py_ssize_t k = 0; k < v.shape[0]; ++k) {
      std::memcpy(static_cast<char *>(items) + k * v.itemsize,
                  static_cast<const char *>(v.buf) + k * stride,
                  static_cast<std::size_t>(v.itemsize));
    }
  }
  set_attr(m, name, sealed);
}

// The CSR matrix over arrays this module has just filled and checked. SciPy's constructor would
// check them again and settle the index type: with int32 arrays and a shape whose sides fit in
// int32 it keeps them as they are, so that case is assembled directly; any other goes through it.
// The matrix is vouched for (rt::mark_well_formed): the entries that receive it take its index
// values without walking them again.
py::object new_csr(const py::object &data, const py::object &indices, const py::object &indptr,
                   Dims d, bool sorted, bool int32_indices) {
  py::object m;
  if (int32_indices && std::max(d.rows, d.cols) <= std::numeric_limits<std::int32_t>::max()) {
    m = bare_matrix(sparse_kit().csr_matrix, d);
    set_attr(m, kIndices, indices);
    set_attr(m, kIndptr, indptr);
    set_attr(m, kData, data);
    // What the flag's property setter stores.
    if (sorted) set_attr(m, kUnderHasSortedIndices, py::bool_(true));
  } else {
    m = sparse().attr("csr_matrix")(py::make_tuple(data, indices, indptr),
                                    py::arg("shape") = py::make_tuple(d.rows, d.cols));
    keep_sealed(m, kIndices, indices);
    keep_sealed(m, kIndptr, indptr);
    if (sorted) set_attr(m, kHasSortedIndices, py::bool_(true));
  }
  vouch_if_large(m, indices);
  return m;
}

// The COO matrix over arrays this module has just filled and checked, with the coordinates' type
// as given (SciPy's constructor would scan them a second time); vouched for as new_csr's.
py::object new_coo(const py::object &data, const py::object &row, const py::object &col, Dims d,
                   bool canonical) {
  py::object m = bare_matrix(sparse_kit().coo_matrix, d);
  set_attr(m, kCoords, py::make_tuple(row, col));
  set_attr(m, kData, data);
  set_attr(m, kHasCanonicalFormat, py::bool_(canonical));
  vouch_if_large(m, row);
  return m;
}

// Copies `n` indices, converted to J, and tells whether every one lies in [0, limit), each read
// once (see rt::indices_in_range). A null `out` only tests them.
template <class I, class J>
bool copy_in_range(const I *ind, Py_ssize_t n, Py_ssize_t limit, J *out) {
  return rt::indices_in_range<I>([ind](Py_ssize_t k) { return ind[k]; }, n, limit, out);
}

// ---- Compressed input ---------------------------------------------------------------------------

// The arrays of a CSR or CSC matrix with float64 data and index arrays of the type I. Another
// thread may write the caller's arrays while they are read: the pointers are copied once, then
// checked and walked in the copy, and every index is tested where it is read.
template <class I>
class Compressed {
 public:
  explicit Compressed(py::handle A)
      : indices_array_(attr(A, kIndices)),
        indptr_array_(attr(A, kIndptr)),
        data_(attr(A, kData)),
        indices_(indices_array_),
        indptr_(indptr_array_) {}
  bool ok() const { return data_.ok() && indices_.ok() && indptr_.ok(); }

  // Copies the pointers of `major` compressed lines and checks the copy: the right length,
  // starting at 0, never falling, ending within the index and data arrays. The number of stored
  // entries.
  Py_ssize_t read_pointers(Py_ssize_t major) {
    if (indptr_.size() != major + 1) corrupt_pointers();
    ptr_.assign(indptr_.data(), indptr_.data() + major + 1);
    bool falls = ptr_[0] != 0;
    for (Py_ssize_t i = 0; i < major; ++i) falls |= ptr_[i + 1] < ptr_[i];
    if (falls) corrupt_pointers();
    const Py_ssize_t nnz = static_cast<Py_ssize_t>(ptr_[major]);
    if (nnz > indices_.size() || nnz > data_.size()) corrupt_pointers();
    return nnz;
  }
  // The pointers as read_pointers copied them.
  const I *ptr() const { return ptr_.data(); }
  const I *ind() const { return indices_.data(); }
  const double *val() const { return data_.data(); }

  // Whether the index arrays, of `nnz` indices, are arrays that nothing can write (those of a
  // checked copy, or of a part this module made): then they hold what was read, and a copy may
  // share them.
  bool sealed(Py_ssize_t nnz) const {
    return indices_.size() == nnz && rt::is_sealed(indices_array_) && rt::is_sealed(indptr_array_);
  }
  const py::object &indices_array() const { return indices_array_; }
  const py::object &indptr_array() const { return indptr_array_; }

 private:
  py::object indices_array_, indptr_array_;
  Items<double> data_;
  Items<I> indices_;
  Items<I> indptr_;
  std::vector<I> ptr_;
};

// Every line's indices never fall (SciPy's test for sorted indices).
template <class I>
bool lines_sorted(const I *ptr, const I *ind, Py_ssize_t major) {
  for (Py_ssize_t i = 0; i < major; ++i) {
    for (I k = ptr[i] + 1; k < ptr[i + 1]; ++k) {
      if (ind[k] < ind[k - 1]) return false;
    }
  }
  return true;
}

// The same lines copied (CSR of a CSR matrix, or CSR of the transpose of a CSC matrix): the
// arrays as they are, their pointers and indices checked on the way, since the copy is vouched
// for. When `need_sorted`, a matrix with an unsorted line is left to SciPy (None), whose sort
// decides the order of duplicate entries; the order is read from the copy.
template <class I>
py::object copy_lines(Compressed<I> &in, Py_ssize_t major, Dims out, bool need_sorted) {
  Py_ssize_t nnz = in.read_pointers(major);
  if (in.sealed(nnz)) {
    // Arrays that cannot change are checked where they lie and shared; only the values, which
    // the expressions scale in place, are copied.
    if (!copy_in_range<I, I>(in.ind(), nnz, out.cols, nullptr)) index_out_of_range();
    if (need_sorted && !lines_sorted(in.ptr(), in.ind(), major)) return none();
    auto val = new_values(nnz);
    std::memcpy(val.data, in.val(), sizeof(double) * static_cast<std::size_t>(nnz));
    return new_csr(val.arr, in.indices_array(), in.indptr_array(), out, need_sorted,
                   sizeof(I) == 4);
  }
  auto ind = new_indices<I>(nnz);
  if (!copy_in_range(in.ind(), nnz, out.cols, ind.data)) index_out_of_range();
  if (need_sorted && !lines_sorted(in.ptr(), ind.data, major)) return none();
  auto val = new_values(nnz);
  auto ptr = new_indices<I>(major + 1);
  std::memcpy(ptr.data, in.ptr(), sizeof(I) * static_cast<std::size_t>(major + 1));
  std::memcpy(val.data, in.val(), sizeof(double) * static_cast<std::size_t>(nnz));
  return new_csr(val.arr, ind.arr, ptr.arr, out, need_sorted, sizeof(I) == 4);
}

// The lines swapped (CSR of the transpose of a CSR matrix, or CSR of a CSC matrix): a stable
// counting sort by the minor index, so the new lines come out sorted and duplicates keep their
// order, as SciPy's own conversion leaves them.
template <class I>
py::object swap_lines(Compressed<I> &in, Py_ssize_t major, Py_ssize_t minor, Dims out) {
  Py_ssize_t nnz = in.read_pointers(major);
  auto val = new_values(nnz);
  auto ind = new_indices<I>(nnz);
  auto ptr = new_indices<I>(minor + 1);
  I *p = ptr.data;
  std::fill(p, p + minor + 1, I{0});
  for (Py_ssize_t k = 0; k < nnz; ++k) {
    const I j = in.ind()[k];
    if (j < 0 || j >= minor) index_out_of_range();
    ++p[j + 1];
  }
  for (Py_ssize_t j = 0; j < minor; ++j) p[j + 1] += p[j];
  // next[j] advances through line j while it fills. The indices are read a second time: unless
  // nothing can write them, each is tested again, and a line that would run past its count stops
  // the copy, so that every slot is written exactly once even when another thread changed an
  // index in between.
  std::vector<I> next(p, p + minor);
  auto fill = [&](auto retest) {
    for (Py_ssize_t i = 0; i < major; ++i) {
      for (I k = in.ptr()[i]; k < in.ptr()[i + 1]; ++k) {
        const I j = in.ind()[k];
        if (retest && (j < 0 || j >= minor)) index_out_of_range();
        const I dest = next[static_cast<std::size_t>(j)]++;
        if (retest && dest >= p[j + 1]) changed_while_read();
        ind.data[dest] = static_cast<I>(i);
        val.data[dest] = in.val()[k];
      }
    }
  };
  if (in.sealed(nnz)) {
    fill(std::false_type{});
  } else {
    fill(std::true_type{});
  }
  return new_csr(val.arr, ind.arr, ptr.arr, out, true, sizeof(I) == 4);
}

template <class I>
py::object csr_of_compressed(py::handle A, bool csc, bool transposed) {
  Compressed<I> in(A);
  if (!in.ok()) return none();
  Dims d = dims_of(A);
  Dims t{d.cols, d.rows};
  Py_ssize_t major = csc ? d.cols : d.rows;
  Py_ssize_t minor = csc ? d.rows : d.cols;
  // A CSR matrix holds the lines of the result when it is not transposed, a CSC matrix when it is.
  if (csc == transposed) return copy_lines(in, major, transposed ? t : d, transposed);
  return swap_lines(in, major, minor, transposed ? t : d);
}

// ---- Side by side
// --------------------------------------------------------------------------------

// CSR matrices of `rows` rows joined side by side, every one with index arrays of the type I: row
// i of the result is row i of each matrix in turn, its indices moved past the columns before it,
// as SciPy's hstack lays them out. None when one of them is not such a matrix.
template <class I>
py::object hstack_as(const py::list &blocks, Py_ssize_t rows) {
  std::vector<std::unique_ptr<Compressed<I>>> ins;
  std::vector<Py_ssize_t> offset, width;
  Py_ssize_t cols = 0, nnz = 0;
  for (py::handle block : blocks) {
    if (!sparse_2d_in(block, "csr")) return none();
    auto in = std::make_unique<Compressed<I>>(block);
    Dims d = dims_of(block);
    if (!in->ok() || d.rows != rows) return none();
    nnz += in->read_pointers(rows);
    offset.push_back(cols);
    width.push_back(d.cols);
    cols += d.cols;
    ins.push_back(std::move(in));
  }
  if (nnz > std::numeric_limits<I>::max() || cols > std::numeric_limits<I>::max()) return none();
  auto val = new_values(nnz);
  auto ind = new_indices<I>(nnz);
  auto ptr = new_indices<I>(rows + 1);
  I k = 0;
  bool bad = false;
  ptr.data[0] = 0;
  for (Py_ssize_t i = 0; i < rows; ++i) {
    for (std::size_t b = 0; b < ins.size(); ++b) {
      const Compressed<I> &in = *ins[b];
      for (I e = in.ptr()[i]; e < in.ptr()[i + 1]; ++e, ++k) {
        const I c = in.ind()[e];
        bad |= c < 0 || c >= width[b];
        ind.data[k] = static_cast<I>(c + offset[b]);
        val.data[k] = in.val()[e];
      }
    }
    ptr.data[i + 1] = k;
  }
  if (bad) index_out_of_range();
  return new_csr(val.arr, ind.arr, ptr.arr, Dims{rows, cols}, false, sizeof(I) == 4);
}

// ---- Dense input --------------------------------------------------------------------------------

// The nonzero entries of a two-axis float64 array (NaN counts, -0.0 does not, as for NumPy's
// nonzero), any strides, as a CSR matrix of the array or, when `transposed`, of its transpose.
// Both are walked row by row of the array, so the column indices of every line come out sorted.
py::object csr_of_dense(py::handle A, bool transposed) {
  rt::Buffer buf;
  if (!buf.try_acquire(A, PyBUF_RECORDS_RO)) return none();
  const Py_buffer &v = buf.view();
  if (v.ndim != 2 || !rt::detail::item_is<double>(buf.item_code(), v.itemsize)) return none();
  Py_ssize_t rows = v.shape[0], cols = v.shape[1];
  if (rows > INT_MAX || cols > INT_MAX) return none();
  const char *base = static_cast<const char *>(v.buf);
  auto at = [&](Py_ssize_t i, Py_ssize_t j) {
    double value;
    std::memcpy(&value, base + i * v.strides[0] + j * v.strides[1], sizeof value);
    return value;
  };
  Py_ssize_t lines = transposed ? cols : rows;
  std::vector<Py_ssize_t> start(static_cast<std::size_t>(lines) + 1, 0);
  for (Py_ssize_t i = 0; i < rows; ++i) {
    for (Py_ssize_t j = 0; j < cols; ++j) {
      if (at(i, j) != 0.0) ++start[static_cast<std::size_t>((transposed ? j : i) + 1)];
    }
  }
  for (Py_ssize_t l = 0; l < lines; ++l) start[l + 1] += start[l];
  Py_ssize_t nnz = start[lines];
  if (nnz > INT_MAX) return none();
  auto val = new_values(nnz);
  auto ind = new_indices<std::int32_t>(nnz);
  auto ptr = new_indices<std::int32_t>(lines + 1);
  for (Py_ssize_t l = 0; l <= lines; ++l) ptr.data[l] = static_cast<std::int32_t>(start[l]);
  // The array is read a second time to fill the lines, and another thread may have written it
  // in between: a line is never filled past its count, and every line must come out full.
  std::vector<Py_ssize_t> next(start.begin(), start.end() - 1);
  for (Py_ssize_t i = 0; i < rows; ++i) {
    for (Py_ssize_t j = 0; j < cols; ++j) {
      const double value = at(i, j);
      if (value == 0.0) continue;
      const Py_ssize_t line = transposed ? j : i;
      const Py_ssize_t dest = next[static_cast<std::size_t>(line)]++;
      if (dest >= start[static_cast<std::size_t>(line) + 1]) changed_while_read();
      ind.data[dest] = static_cast<std::int32_t>(transposed ? i : j);
      val.data[dest] = value;
    }
  }
  for (Py_ssize_t l = 0; l < lines; ++l) {
    if (next[static_cast<std::size_t>(l)] != start[static_cast<std::size_t>(l) + 1]) {
      changed_while_read();
    }
  }
  return new_csr(val.arr, ind.arr, ptr.arr, transposed ? Dims{cols, rows} : Dims{rows, cols}, true,
                 true);
}

// ---- COO copies ---------------------------------------------------------------------------------

// The COO copy of a CSR matrix with index arrays of the type I; its coordinates are int32 when the
// shape allows, as SciPy chooses them.
template <class I, class J>
py::object coo_of_csr_as(Compressed<I> &in, Dims d) {
  Py_ssize_t nnz = in.read_pointers(d.rows);
  auto val = new_values(nnz);
  auto row = new_indices<J>(nnz);
  auto col = new_indices<J>(nnz);
  for (Py_ssize_t i = 0; i < d.rows; ++i) {
    std::fill(row.data + in.ptr()[i], row.data + in.ptr()[i + 1], static_cast<J>(i));
  }
  if (!copy_in_range(in.ind(), nnz, d.cols, col.data)) index_out_of_range();
  std::memcpy(val.data, in.val(), sizeof(double) * static_cast<std::size_t>(nnz));
  return new_coo(val.arr, row.arr, col.arr, d, false);
}

template <class I>
py::object coo_of_csr(py::handle A) {
  Compressed<I> in(A);
  if (!in.ok()) return none();
  Dims d = dims_of(A);
  if (std::max(d.rows, d.cols) <= INT_MAX) return coo_of_csr_as<I, std::int32_t>(in, d);
  return coo_of_csr_as<I, std::int64_t>(in, d);
}

// The copy of a COO matrix whose coordinate arrays are of the type I, kept in that type, with the
// source's flag of canonical format when `keep_flag` (as the constructor's copy keeps it), without
// it otherwise (as the matrix's own copy() makes it).
template <class I>
py::object coo_of_coo(py::handle Q, const py::object &rows, const py::object &cols,
                      bool keep_flag = true) {
  Items<double> data(attr(Q, kData));
  Items<I> row(rows);
  Items<I> col(cols);
  if (!data.ok() || !row.ok() || !col.ok()) return none();
  Dims d = dims_of(Q);
  Py_ssize_t nnz = data.size();
  if (row.size() != nnz || col.size() != nnz) corrupt_pointers();
  auto val = new_values(nnz);
  auto row_out = new_indices<I>(nnz);
  auto col_out = new_indices<I>(nnz);
  if (!copy_in_range(row.data(), nnz, d.rows, row_out.data) ||
      !copy_in_range(col.data(), nnz, d.cols, col_out.data)) {
    index_out_of_range();
  }
  std::memcpy(val.data, data.data(), sizeof(double) * static_cast<std::size_t>(nnz));
  bool canonical = keep_flag && rt::truth(attr(Q, kHasCanonicalFormat));
  return new_coo(val.arr, row_out.arr, col_out.arr, d, canonical);
}

// The two coordinate arrays of a two-axis COO matrix: the arrays that the properties `row` and
// `col` return.
std::pair<py::object, py::object> coordinates(py::handle A) {
  py::object coords = attr(A, kCoords);
  if (PyTuple_CheckExact(coords.ptr()) && PyTuple_GET_SIZE(coords.ptr()) == 2) {
    return {coords[py::int_(0)], coords[py::int_(1)]};
  }
  return {attr(A, kRow), attr(A, kCol)};
}

// A COO matrix of the exact class coo_matrix, whose data and coordinates the roads below read in
// place: float64 data and int32 coordinates, of one length, within a shape whose sides fit int32
// (SciPy keeps such coordinates as int32 in every constructor). Others go through SciPy.
struct PlainCoo {
  explicit PlainCoo(py::handle A)
      : coords(coordinates(A)),
        data_array(attr(A, kData)),
        data(data_array),
        row(coords.first),
        col(coords.second),
        d(dims_of(A)) {}
  bool ok() const {
    return data.ok() && row.ok() && col.ok() && row.size() == data.size() &&
           col.size() == data.size() &&
           std::max(d.rows, d.cols) <= std::numeric_limits<std::int32_t>::max();
  }
  // Every stored entry lies within the shape (SciPy's constructors refuse any other).
  bool in_range() const {
    return copy_in_range<std::int32_t, std::int32_t>(row.data(), row.size(), d.rows, nullptr) &&
           copy_in_range<std::int32_t, std::int32_t>(col.data(), col.size(), d.cols, nullptr);
  }
  std::pair<py::object, py::object> coords;
  py::object data_array;
  Items<double> data;
  Items<std::int32_t> row, col;
  Dims d;
};

bool is_coo_matrix(py::handle A) {
  return reinterpret_cast<PyObject *>(Py_TYPE(A.ptr())) == sparse_kit().coo_matrix.ptr();
}

}  // namespace

py::object empty_array(py::handle shape, const py::object &dtype) {
  const NumpyKit &kit = numpy_kit();
  // A dtype of the NumPy set: the array made through NumPy's C API where the shape is a plain
  // tuple of ints, without numpy.empty parsing its arguments (a microsecond for a 0-d constant).
  const PyObject *d = dtype.ptr();
  const std::optional<rt::NumKind> kind =
      d == kit.float64.ptr()   ? std::optional(rt::NumKind::kFloat64)
      : d == kit.object_.ptr() ? std::optional(rt::NumKind::kObject)
      : d == kit.int32.ptr()   ? std::optional(rt::NumKind::kInt32)
      : d == kit.int64.ptr()   ? std::optional(rt::NumKind::kInt64)
                               : std::nullopt;
  if (kind) {
    if (py::object arr = rt::new_array_of_shape(shape, *kind)) return arr;
  }
  PyObject *args[] = {shape.ptr(), dtype.ptr()};
  return rt::steal(PyObject_Vectorcall(kit.empty.ptr(), args, 1, kit.dtype_kwname.ptr()));
}

py::object csr_copy(py::handle A, bool transposed) {
  py::object out = none();
  if (is_ndarray(A)) {
    out = csr_of_dense(A, transposed);
  } else if (bool csr = sparse_2d_in(A, "csr"); csr || sparse_2d_in(A, "csc")) {
    out = csr_of_compressed<std::int32_t>(A, !csr, transposed);
    if (out.is_none()) out = csr_of_compressed<std::int64_t>(A, !csr, transposed);
  }
  if (!out.is_none()) return out;
  py::object source = transposed ? py::object(A.attr("T")) : py::reinterpret_borrow<py::object>(A);
  out = sparse().attr("csr_matrix")(source, py::arg("dtype") = np().attr("float64"),
                                    py::arg("copy") = true);
  if (transposed) out.attr("sort_indices")();
  return out;
}

py::object csr_hstack(const py::list &blocks) {
  py::object out = none();
  if (py::len(blocks) > 0) {
    Py_ssize_t rows = dims_of(blocks[0]).rows;
    out = hstack_as<std::int32_t>(blocks, rows);
    if (out.is_none()) out = hstack_as<std::int64_t>(blocks, rows);
  }
  if (!out.is_none()) return out;
  return sparse().attr("hstack")(blocks, py::arg("format") = "csr");
}

py::object csr_identity(Py_ssize_t n) {
  if (n > std::numeric_limits<std::int32_t>::max() - 1) {
    return sparse().attr("csr_matrix")(sparse().attr("eye")(n),
                                       py::arg("dtype") = numpy_kit().float64);
  }
  auto val = new_values(n);
  auto ind = new_indices<std::int32_t>(n);
  auto ptr = new_indices<std::int32_t>(n + 1);
  std::fill(val.data, val.data + n, 1.0);
  for (Py_ssize_t i = 0; i <= n; ++i) {
    if (i < n) ind.data[i] = static_cast<std::int32_t>(i);
    ptr.data[i] = static_cast<std::int32_t>(i);
  }
  return new_csr(val.arr, ind.arr, ptr.arr, Dims{n, n}, true, true);
}

py::object coo_identity(Py_ssize_t n) {
  if (n > std::numeric_limits<std::int32_t>::max() - 1) return coo_copy(csr_identity(n));
  // The arrays that the COO copy of csr_identity(n) holds: its values, row i for entry i, and its
  // column indices copied.
  auto val = new_values(n);
  auto row = new_indices<std::int32_t>(n);
  auto col = new_indices<std::int32_t>(n);
  std::fill(val.data, val.data + n, 1.0);
  for (Py_ssize_t i = 0; i < n; ++i) {
    row.data[i] = static_cast<std::int32_t>(i);
    col.data[i] = static_cast<std::int32_t>(i);
  }
  return new_coo(val.arr, row.arr, col.arr, Dims{n, n}, false);
}

py::object csr_zero_row(Py_ssize_t n) {
  if (n > INT_MAX) {
    py::object row = rt::new_vector(n, rt::NumKind::kFloat64);
    rt::BufferView<double> values(row, PyBUF_WRITABLE);
    std::fill(values.data(), values.data() + n, 0.0);
    return csr_copy(row.attr("reshape")(py::make_tuple(1, n)), false);
  }
  // What csr_of_dense makes of a row of zeros: no values, no indices, both row starts 0.
  auto val = new_values(0);
  auto ind = new_indices<std::int32_t>(0);
  auto ptr = new_indices<std::int32_t>(2);
  ptr.data[0] = 0;
  ptr.data[1] = 0;
  return new_csr(val.arr, ind.arr, ptr.arr, Dims{1, n}, true, true);
}

// ---- Dense products -----------------------------------------------------------------------------

namespace {

// The COO form of P for the array P' (pt: n2 rows of n1), its coordinates of the type J.
template <class J>
py::object coo_of_transposed_product(const rt::BufferView<const double> &pt, Py_ssize_t n1,
                                     Py_ssize_t n2) {
  Py_ssize_t nnz = 0;
  for (Py_ssize_t k = 0; k < pt.size(); ++k) nnz += pt[k] != 0.0 ? 1 : 0;
  auto val = new_values(nnz);
  auto row = new_indices<J>(nnz);
  auto col = new_indices<J>(nnz);
  Py_ssize_t at = 0;
  for (Py_ssize_t j = 0; j < n2; ++j) {
    const double *column = pt.data() + j * n1;
    for (Py_ssize_t i = n1 - 1; i >= 0; --i) {
      if (column[i] == 0.0) continue;
      val.data[at] = column[i];
      row.data[at] = static_cast<J>(i);
      col.data[at] = static_cast<J>(j);
      ++at;
    }
  }
  return new_coo(val.arr, row.arr, col.arr, Dims{n1, n2}, false);
}

}  // namespace

py::object coo_of_full_rows_product(py::handle pt_in) {
  py::object pt_arr = py::reinterpret_borrow<py::object>(pt_in);
  auto [n2, n1] = rt::unpack<2>(attr(pt_arr, kShape));
  const Py_ssize_t rows = n1.cast<Py_ssize_t>(), cols = n2.cast<Py_ssize_t>();
  rt::BufferView<const double> pt(pt_arr);
  if (pt.size() != rows * cols) throw py::value_error("product array does not match its shape");
  if (std::max(rows, cols) <= std::numeric_limits<std::int32_t>::max())
    return coo_of_transposed_product<std::int32_t>(pt, rows, cols);
  return coo_of_transposed_product<std::int64_t>(pt, rows, cols);
}

py::object coo_copy(py::handle A) {
  py::object out = none();
  if (sparse_2d_in(A, "csr")) {
    out = coo_of_csr<std::int32_t>(A);
    if (out.is_none()) out = coo_of_csr<std::int64_t>(A);
  } else if (sparse_2d_in(A, "coo")) {
    auto [rows, cols] = coordinates(A);
    out = coo_of_coo<std::int32_t>(A, rows, cols);
    if (out.is_none()) out = coo_of_coo<std::int64_t>(A, rows, cols);
  }
  if (!out.is_none()) return out;
  return sparse().attr("coo_matrix")(A, py::arg("copy") = true);
}

py::object coo_duplicate(py::handle A) {
  if (is_coo_matrix(A)) {
    PlainCoo in(A);
    if (in.ok() && in.in_range()) {
      py::object out = coo_of_coo<std::int32_t>(A, in.coords.first, in.coords.second, false);
      if (!out.is_none()) return out;
    }
  }
  return call_method(A, kCopy);
}

py::object coo_single(double value) {
  auto val = new_values(1);
  auto row = new_indices<std::int32_t>(1);
  auto col = new_indices<std::int32_t>(1);
  val.data[0] = value;
  row.data[0] = 0;
  col.data[0] = 0;
  return new_coo(val.arr, row.arr, col.arr, Dims{1, 1}, false);
}

py::object coo_as_float_view(py::handle A) {
  if (is_coo_matrix(A)) {
    PlainCoo in(A);
    if (in.ok() && in.in_range()) {
      return new_coo(in.data_array, in.coords.first, in.coords.second, in.d, false);
    }
  }
  return sparse().attr("coo_matrix")(A, py::arg("dtype") = numpy_kit().float64,
                                     py::arg("copy") = false);
}

py::object coo_block_diag(const py::list &blocks, bool *assembled) {
  std::vector<std::unique_ptr<PlainCoo>> in;
  Py_ssize_t nnz = 0, rows = 0, cols = 0;
  bool plain = true;
  for (py::handle b : blocks) {
    if (!is_coo_matrix(b)) {
      plain = false;
      break;
    }
    in.push_back(std::make_unique<PlainCoo>(b));
    const PlainCoo &p = *in.back();
    // A block whose entries lie outside its own shape would land in another block's place:
    // SciPy's own assembly decides what that gives.
    if (!p.ok() || !p.in_range()) {
      plain = false;
      break;
    }
    nnz += p.data.size();
    rows += p.d.rows;
    cols += p.d.cols;
  }
  if (!plain || std::max(rows, cols) > std::numeric_limits<std::int32_t>::max()) {
    return sparse().attr("block_diag")(blocks, py::arg("format") = "coo");
  }
  auto val = new_values(nnz);
  auto row = new_indices<std::int32_t>(nnz);
  auto col = new_indices<std::int32_t>(nnz);
  Py_ssize_t at = 0, r0 = 0, c0 = 0;
  for (const auto &p : in) {
    const Py_ssize_t n = p->data.size();
    if (n != p->row.size() || n != p->col.size()) changed_while_read();
    for (Py_ssize_t k = 0; k < n; ++k) {
      val.data[at + k] = p->data.data()[k];
      row.data[at + k] = static_cast<std::int32_t>(p->row.data()[k] + r0);
      col.data[at + k] = static_cast<std::int32_t>(p->col.data()[k] + c0);
    }
    at += n;
    r0 += p->d.rows;
    c0 += p->d.cols;
  }
  if (assembled != nullptr) *assembled = true;
  return new_coo(val.arr, row.arr, col.arr, Dims{rows, cols}, false);
}

}  // namespace vov::tk
