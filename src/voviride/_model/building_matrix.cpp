// Matrix-form building: addMVar, addMConstr, setMObjective and the adder behind addConstr for
// matrix linear expressions. Every block reaches the library in one call.
#include <algorithm>
#include <array>
#include <climits>
#include <cmath>
#include <cstring>
#include <deque>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

#include "building.h"
#include "voviride/runtime/ndarray.h"
#include "voviride/runtime/sparse.h"

namespace vov::model {

namespace {
// What the comparisons of matrix operands below read of MLinExpr alone: an instance's part list
// and the class's switch of the compact form.
const rt::Name kMatmulparts{"_matmulparts"};
const rt::Name kKeepCompact{"_keep_compact"};
// And of MQuadExpr: an instance's quadratic parts.
const rt::Name kQuadparts{"_quadparts"};
// What the comparison of quadratic operands reads of a COO matrix.
const rt::Name kCoords{"coords"};
// What the row roads read of NumPy, SciPy and a CSR matrix.
const rt::Name kNumpyModule{"numpy"};
const rt::Name kSparseModule{"scipy.sparse"};
const rt::Name kCsrMatrix{"csr_matrix"};
const rt::Name kIndptr{"indptr"};
const rt::Name kIndices{"indices"};
const rt::Name kData{"data"};
const rt::Name kInitName{"__init__"};

// A module from sys.modules, imported only when it is not there yet: the import statement's
// road through __import__ costs a microsecond on each call, and the row roads ask once a block.
py::object loaded_module(const rt::Name &name) {
  if (PyObject *module = PyImport_GetModule(name.ptr())) return rt::steal(module);
  rt::throw_if_pending();
  return rt::steal(PyImport_Import(name.ptr()));
}
}  // namespace

namespace building {

namespace {

// The index of an exact Var that holds the model's own capsule; false for a handle the full test
// must see. The test reads two fields and runs no Python code, so a handle borrowed from its
// container needs no reference of its own for it.
inline bool direct_index(const OwnershipTest &owner, PyObject *h, int &j) {
  if (!is_exact_var(h) || !owner.direct() || !VovHandle_HasCModel(h, owner.cmodel().ptr())) {
    return false;
  }
  j = VovHandle_GetIndex(h);
  return true;
}

// Any other handle: the model's ownership test and the index it answers (either may run Python
// code, so the handle is held while it is read).
int checked_index(const OwnershipTest &owner, PyObject *borrowed) {
  py::object h = py::reinterpret_borrow<py::object>(borrowed);
  if (!owner.owns(h.ptr())) raise_var_not_in_model();
  return is_exact_var(h.ptr()) ? VovHandle_GetIndex(h.ptr()) : cindex(h.ptr(), kVar);
}

// Stores index j at position i of `out` and keeps its flags.
inline void put_index(VarIndices &out, Py_ssize_t i, int j) {
  out.ind[i] = j;
  if (j < 0) out.committed = false;
  if (i > 0) {
    const long long step = static_cast<long long>(j) - out.ind[i - 1];
    if (step <= 0) out.increasing = false;
    if (step != 1) out.consecutive = false;
  }
}

}  // namespace

// The index vectors of calls that ended, kept for the next on this thread: a row written against a
// whole vector reads every handle of it, and a fresh vector of that length a call costs nearly as
// much in page faults as the read itself (17,745 rows against 47,350 columns: a second of faults).
// Only a few are kept, each no larger than kSpareLimit.
// Fixed slots, so that giving a vector back never allocates (the destructor cannot throw).
constexpr size_t kSpares = 2, kSpareLimit = size_t{1} << 22;
thread_local std::array<std::vector<int>, kSpares> spare_indices;
thread_local size_t spare_count = 0;

std::vector<int> take_spare() {
  if (spare_count == 0) return {};
  return std::move(spare_indices[--spare_count]);
}

IndexMemo::~IndexMemo() {
  for (auto &entry : seen_) {
    std::vector<int> &v = entry.second.ind;
    if (spare_count >= kSpares) break;
    if (v.capacity() > kSpareLimit) continue;
    v.clear();
    spare_indices[spare_count++] = std::move(v);
  }
}

VarIndices read_var_indices(const OwnershipTest &owner, py::handle mvar) {
  return read_handle_indices(owner, get(mvar, kVararr));
}

const VarIndices &IndexMemo::read(const OwnershipTest &owner, py::handle mvar) {
  py::object arr = get(mvar, kVararr);
  for (const auto &[held, indices] : seen_) {
    if (held.is(arr)) return indices;
  }
  VarIndices indices = read_handle_indices(owner, arr);
  return seen_.emplace_back(std::move(arr), std::move(indices)).second;
}

ElementIndices::ElementIndices(const OwnershipTest &owner, py::handle mvar)
    : owner_(owner), arr_(get(mvar, kVararr)) {
  // An exact NumPy array tells its number of axes through its buffer, without the attribute
  // read by name and the lookup of NumPy's module; any other object is asked for `ndim`.
  const bool exact = rt::is_exact_ndarray(arr_);
  if (exact && buffer_.try_acquire(arr_, PyBUF_FORMAT | PyBUF_STRIDES)) {
    if (buffer_.view().ndim != 1) {
      rt::raise(PyExc_ValueError, "Buffer has wrong number of dimensions (expected 1, got %d)",
                buffer_.view().ndim);
    }
  } else {
    int ndim = rt::to_int(arr_.attr("ndim"));
    if (ndim != 1) {
      rt::raise(PyExc_ValueError, "Buffer has wrong number of dimensions (expected 1, got %d)",
                ndim);
    }
  }
  if (buffer_.held() && buffer_.item_code() == 'O' &&
      buffer_.view().itemsize == sizeof(PyObject *)) {
    base_ = static_cast<const char *>(buffer_.view().buf);
    stride_ = buffer_.view().strides[0];
    size_ = buffer_.view().shape[0];
    return;
  }
  whole_ = read_handle_indices(owner, arr_);
  size_ = static_cast<Py_ssize_t>(whole_.ind.size());
}

int ElementIndices::at(Py_ssize_t i) const {
  if (i < 0 || i >= size_)
    rt::raise(PyExc_IndexError, "Out of bounds on buffer access (axis %d)", 0);
  int j = 0;
  if (base_ == nullptr) {
    j = whole_.ind[static_cast<size_t>(i)];
  } else {
    PyObject *h = *reinterpret_cast<PyObject *const *>(base_ + i * stride_);
    if (!direct_index(owner_, h, j)) j = checked_index(owner_, h);
  }
  if (j < 0) raise_var_not_in_model();
  return j;
}

VarIndices read_handle_indices(const OwnershipTest &owner, py::handle arr) {
  int ndim = rt::to_int(arr.attr("ndim"));
  if (ndim != 1) {
    rt::raise(PyExc_ValueError, "Buffer has wrong number of dimensions (expected 1, got %d)", ndim);
  }
  VarIndices out;
  // A NumPy object array is read through its buffer: one pass over the handles, where a list of
  // them would take three (fill, read, release).
  py::object ndarray = get(loaded_module(kNumpyModule), kNdarray);
  rt::Buffer buffer;
  if (Py_TYPE(arr.ptr()) == reinterpret_cast<PyTypeObject *>(ndarray.ptr()) &&
      buffer.try_acquire(arr, PyBUF_FORMAT | PyBUF_STRIDES) && buffer.item_code() == 'O' &&
      buffer.view().ndim == 1 && buffer.view().itemsize == sizeof(PyObject *)) {
    const Py_buffer &v = buffer.view();
    const Py_ssize_t n = v.shape[0];
    out.ind = take_spare();
    out.ind.resize(static_cast<size_t>(n));
    const char *base = static_cast<const char *>(v.buf);
    for (Py_ssize_t i = 0; i < n; ++i) {
      PyObject *h = *reinterpret_cast<PyObject *const *>(base + i * v.strides[0]);
      int j = 0;
      put_index(out, i, direct_index(owner, h, j) ? j : checked_index(owner, h));
    }
    return out;
  }
  py::list handles = py::reinterpret_steal<py::list>(rt::check(PySequence_List(arr.ptr())));
  const Py_ssize_t n = PyList_GET_SIZE(handles.ptr());
  out.ind = take_spare();
  out.ind.resize(static_cast<size_t>(n));
  for (Py_ssize_t i = 0; i < n; ++i) {
    PyObject *h = PyList_GET_ITEM(handles.ptr(), i);  // borrowed from our own list
    int j = 0;
    put_index(out, i, direct_index(owner, h, j) ? j : checked_index(owner, h));
  }
  return out;
}

}  // namespace building

namespace {

using namespace building;

py::object numpy() {
  return loaded_module(kNumpyModule);
}
py::object scipy_sparse() {
  return loaded_module(kSparseModule);
}

bool is_str(py::handle obj) {
  return rt::truth(rt::global(kIsStr)(obj));
}

py::object dtype_float64(const py::object &np) {
  return np.attr("float64");
}

// numpy.require(obj, dtype, requirements)
py::object require(const py::object &np, py::handle obj, py::handle dtype, const char *reqs) {
  py::list r;
  for (const char *c = reqs; *c != '\0'; ++c) r.append(py::str(std::string(1, *c)));
  return np.attr("require")(obj, py::arg("dtype") = dtype, py::arg("requirements") = r);
}

[[noreturn]] void raise_value(const char *message) {
  throw py::value_error(message);
}

// self._createX(x), through the instance.
py::object create_x(py::handle self, py::handle x) {
  return get(self, kCreateXName)(x);
}

// `count` new handles of kind k (as new_handles makes them) in a list, and in the same order in
// a new one-dimensional object array, written through its buffer as each handle is made: slice
// assignment from a list would first probe every handle for the sequence protocol, and
// numpy.fromiter takes an iterator step per handle.
std::pair<py::list, py::object> new_handle_block(py::handle self, Kind k, Py_ssize_t count,
                                                 Py_ssize_t first) {
  py::object arr = rt::new_vector(count, rt::NumKind::kObject);
  rt::BufferView<PyObject *> slots(arr, PyBUF_WRITABLE);
  py::list list = new_handles(self, k, count, first, slots.data());
  return {std::move(list), std::move(arr)};
}

// ---- addMVar -----------------------------------------------------------------------------------

// The per-element argument broadcast to shape, as a flat contiguous array: the caller's own data
// when it is that already (the library only reads it), else a copy. Numbers (`real`) must not be
// complex: the conversion would keep their real parts alone.
py::object per_element(const py::object &np, py::handle value, py::handle dtype, py::handle shape,
                       const char *real = nullptr) {
  if (real != nullptr) rt::require_real(value, real);
  py::object arr = np.attr("asarray")(value, py::arg("dtype") = dtype);
  py::object wide = np.attr("broadcast_to")(arr, shape);
  return np.attr("ascontiguousarray")(wide).attr("reshape")(-1);
}

}  // namespace

py::object model_add_mvar(py::handle self, py::handle shape_in, py::handle lb, py::handle ub,
                          py::handle obj, py::handle vtype, py::handle name) {
  py::object np = numpy();
  if (get(self, kCModelName).is_none()) raise_freed();
  py::object shape = py::reinterpret_borrow<py::object>(shape_in);
  if (!PyTuple_CheckExact(shape.ptr())) shape = py::make_tuple(shape);

  // The running product is kept within a C int, as the library's count is one.
  int numel = 1;
  for (py::handle d : shape) {
    py::object dim = rt::steal(PyNumber_Long(d.ptr()));
    py::int_ current(numel);
    numel = rt::to_int(rt::steal(PyNumber_Multiply(current.ptr(), dim.ptr())));
  }
  if (numel == 0) return rt::global(kMVar)(np.attr("empty")(shape, py::arg("dtype") = "O"));
  library_count(numel, "Number of variables");
  // A negative or non-integer dimension is refused here, before anything is added, as NumPy
  // refuses it for any dtype; a bool array of the shape is not filled, where an object array
  // would be filled with None.
  np.attr("ndarray")(shape, py::arg("dtype") = "?");

  py::object f64 = dtype_float64(np);
  py::object clb = lb.is_none() ? py::object() : per_element(np, lb, f64, shape, "argument 'lb'");
  py::object cub = ub.is_none() ? py::object() : per_element(np, ub, f64, shape, "argument 'ub'");
  py::object cobj =
      obj.is_none() ? py::object() : per_element(np, obj, f64, shape, "argument 'obj'");
  py::object ctype = vtype.is_none() ? py::object() : per_element(np, vtype, py::str("S1"), shape);

  // Names: encoded and pointed at before the library call; `encoded` keeps the bytes alive.
  std::vector<py::object> encoded;
  std::vector<const char *> cname;
  if (!name.is_none()) {
    py::object names;
    if (PyUnicode_Check(name.ptr())) {
      names = rt::global(kNdIndexedNames)(name, shape);
    } else {
      py::handle str_type(reinterpret_cast<PyObject *>(&PyUnicode_Type));
      py::object arr = np.attr("array")(name, py::arg("dtype") = str_type);
      if (!equals(arr.attr("shape"), shape)) raise_value("name argument has incompatible shape");
      names = py::reinterpret_steal<py::object>(
          rt::check(PySequence_List(arr.attr("flatten")(py::arg("order") = "C").ptr())));
    }
    encoded.reserve(static_cast<size_t>(numel));
    cname.resize(static_cast<size_t>(numel));
    for (int i = 0; i < numel; ++i) {
      py::object item = rt::steal(PySequence_GetItem(names.ptr(), i));
      encoded.push_back(rt::steal(PyObject_CallMethod(item.ptr(), "encode", "s", "utf-8")));
      cname[i] = bytes_data(encoded.back());
    }
  }

  ensure_setup(self);
  auto *model = live_model(self);
  int error;
  {
    std::optional<BufferView<double>> vlb, vub, vobj;
    std::optional<BufferView<char>> vtypes;
    if (clb) vlb.emplace(clb);
    if (cub) vub.emplace(cub);
    if (cobj) vobj.emplace(cobj);
    if (ctype) vtypes.emplace(ctype);
    error = VLNaddvars(model, numel, 0, nullptr, nullptr, nullptr, vobj ? vobj->data() : nullptr,
                       vlb ? vlb->data() : nullptr, vub ? vub->data() : nullptr,
                       vtypes ? vtypes->data() : nullptr, cname.empty() ? nullptr : cname.data());
  }
  if (error != 0) rt::raise_global(kVelnorErrorName, error, self);

  const bool mode_1 = update_mode_is_1(self);
  const rt::Name &cache = kKindInfo[kVar].cache;
  Py_ssize_t col = mode_1 ? rt::check(PyObject_Length(get(self, cache).ptr())) : 0;
  py::object vararr;
  {
    auto [newvars, flat] = new_handle_block(self, kVar, numel, mode_1 ? col : -1);
    set(self, cache, rt::steal(PyNumber_InPlaceAdd(get(self, cache).ptr(), newvars.ptr())));
    vararr = flat.attr("reshape")(shape);
  }
  // The list of the new handles is gone before MVar runs Python code: the collection that the
  // burst of new handles has scheduled then finds one young list of them less to walk.
  return rt::global(kMVar)(vararr);
}

// ---- addMConstr --------------------------------------------------------------------------------

namespace {

// The CSR rows of the constraint block, translated to library columns: row i holds the terms
// beg[i] .. beg[i+1]-1 of ind and val.
struct RowBlock {
  std::vector<int> beg;
  std::vector<int> ind;
  std::vector<double> val;
};

// Checks the caller's row starts in their own type: m + 1 starts, non-decreasing, within
// [0, nnz], the last within the library's int (so that every start fits in one).
template <class Idx>
void check_row_starts(const Idx *p, int m, Py_ssize_t nnz) {
  bool bad = false;
  for (int i = 0; i <= m; ++i) bad |= (p[i] < 0) | (p[i] > nnz) | (i > 0 && p[i] < p[i - 1]);
  if (bad) raise_value("Row starts of argument 'A' are not non-decreasing within its entries");
  library_count(static_cast<Py_ssize_t>(p[m]), "Number of nonzeros");
}

// The row starts (any integer dtype), copied as int, then checked in the copy: the library
// reads them more than once.
class RowStarts {
 public:
  RowStarts(const py::object &np, py::handle indptr, int m, Py_ssize_t nnz) {
    auto check_size = [&](Py_ssize_t size) {
      if (size != static_cast<Py_ssize_t>(m) + 1) {
        raise_value("Row starts of argument 'A' do not match its number of rows");
      }
    };
    if (py::str(indptr.attr("dtype").attr("char")).cast<std::string>() == "i") {
      BufferView<int> view(require(np, indptr, np.attr("int32"), "C"));
      check_size(view.size());
      starts_.assign(view.data(), view.data() + m + 1);
      check_row_starts(starts_.data(), m, nnz);
      return;
    }
    BufferView<long long> view(require(np, indptr, np.attr("int64"), "C"));
    check_size(view.size());
    std::vector<long long> wide(view.data(), view.data() + m + 1);
    check_row_starts(wide.data(), m, nnz);
    starts_.assign(wide.begin(), wide.end());
  }
  // The m + 1 starts.
  const int *data() const { return starts_.data(); }

 private:
  std::vector<int> starts_;
};

[[noreturn]] void raise_positions_outside() {
  raise_value("Column positions of argument 'A' lie outside 'x'");
}

// The caller's column positions of the stored entries, read in place as int32 or int64.
class ColumnPositions {
 public:
  ColumnPositions(const py::object &np, py::handle positions) {
    if (py::str(positions.attr("dtype").attr("char")).cast<std::string>() == "i") {
      int32_.emplace(require(np, positions, np.attr("int32"), "C"));
    } else {
      int64_.emplace(require(np, positions, np.attr("int64"), "C"));
    }
  }

  // Checks every position against the length n of x, and tells whether each row lists its
  // positions strictly increasing, i.e. the matrix is in canonical form: no row can then hold a
  // column twice.
  bool check(const int *starts, int m, long long n) const {
    return int32_ ? check(int32_->data(), starts, m, n) : check(int64_->data(), starts, m, n);
  }

  // The library column of each stored entry: xind at the entry's position.
  void translate(long long nnz, const std::vector<int> &xind, std::vector<int> &out) const {
    out.resize(static_cast<size_t>(nnz));
    if (int32_) {
      translate(int32_->data(), nnz, xind, out);
    } else {
      translate(int64_->data(), nnz, xind, out);
    }
  }

  // The positions as the int32 array they are, or null when they are int64.
  const int *int32_data() const { return int32_ ? int32_->data() : nullptr; }

  // out[position of entry k] += value[k] for the entries b .. e-1, each position checked to lie
  // within out (as a dense copy of the row sums repeated positions).
  void scatter(long long b, long long e, const double *value, std::vector<double> &out) const {
    if (int32_) {
      scatter(int32_->data(), b, e, value, out);
    } else {
      scatter(int64_->data(), b, e, value, out);
    }
  }

 private:
  template <class Idx>
  static bool check(const Idx *p, const int *starts, int m, long long n) {
    // One pass the compiler vectorises: the range (one unsigned comparison takes negative
    // positions too), and the number of places where a position is not above the one before;
    // a row is out of order unless every such place is the start of a row. The counts are kept
    // in the positions' own width a chunk at a time, which keeps the vector lanes full.
    using U = std::make_unsigned_t<Idx>;
    const long long first = starts[0], nnz = starts[m];
    if (nnz == 0) return true;
    const U limit = static_cast<U>(n);
    U outside = 0;
    for (long long k = 0; k <= first && k < nnz; ++k) outside |= static_cast<U>(p[k]) >= limit;
    constexpr long long kChunk = 1 << 14;
    long long drops = 0;
    for (long long c = first + 1; c < nnz; c += kChunk) {
      const long long end = std::min(nnz, c + kChunk);
      U chunk_drops = 0, chunk_outside = 0;
      for (long long k = c; k < end; ++k) {
        chunk_drops += p[k] <= p[k - 1];
        chunk_outside |= static_cast<U>(p[k]) >= limit;
      }
      drops += static_cast<long long>(chunk_drops);
      outside |= chunk_outside;
    }
    if (outside != 0) raise_positions_outside();
    for (int i = 0; i < m; ++i) {
      const long long k = starts[i];
      if (k > first && k < starts[i + 1]) drops -= p[k] <= p[k - 1];
    }
    return drops == 0;
  }

  template <class Idx>
  static void scatter(const Idx *p, long long b, long long e, const double *value,
                      std::vector<double> &out) {
    using U = std::make_unsigned_t<Idx>;
    for (long long k = b; k < e; ++k) {
      if (static_cast<U>(p[k]) >= out.size()) raise_positions_outside();
      out[static_cast<size_t>(p[k])] += value[k];
    }
  }

  template <class Idx>
  static void translate(const Idx *p, long long nnz, const std::vector<int> &xind,
                        std::vector<int> &out) {
    for (long long k = 0; k < nnz; ++k) out[k] = xind[static_cast<size_t>(p[k])];
  }

  std::optional<BufferView<int>> int32_;
  std::optional<BufferView<long long>> int64_;
};

// Whether two increasing lists share no item.
bool sorted_disjoint(const std::vector<int> &a, const std::vector<int> &b) {
  std::size_t i = 0, j = 0;
  while (i < a.size() && j < b.size()) {
    if (a[i] == b[j]) return false;
    a[i] < b[j] ? ++i : ++j;
  }
  return true;
}

// Refuses NaN coefficients as clean_rows does, for rows that hold no column twice (which its
// merge would keep as they are).
void refuse_nan(const RowBlock &block, int m) {
  bool nan = false;
  for (int k = 0; k < block.beg[m]; ++k) nan |= std::isnan(block.val[k]);
  if (nan) {
    rt::raise_global(kVelnorErrorName, VLN_ERROR_INVALID_ARGUMENT,
                     "Linear coefficients include NaN values");
  }
}

// Merges repeated columns row by row and refuses NaN coefficients; the rows are packed again.
void clean_rows(RowBlock &block, int m) {
  int out = 0;
  for (int i = 0; i < m; ++i) {
    int b = block.beg[i];
    int tnz = block.beg[i + 1] - b;
    int r = VLNclean2checknan(&tnz, block.ind.data() + b, block.val.data() + b);
    if (r != 0) rt::raise_global(kVelnorErrorName, r, "Linear coefficients include NaN values");
    if (out != b) {
      std::memmove(block.ind.data() + out, block.ind.data() + b, sizeof(int) * tnz);
      std::memmove(block.val.data() + out, block.val.data() + b, sizeof(double) * tnz);
    }
    block.beg[i] = out;
    out += tnz;
  }
  block.beg[m] = out;
}

// The row names of addMConstr, all encoded before the library call.
struct RowNames {
  std::vector<py::object> bytes;
  std::vector<const char *> ptrs;
};

RowNames row_names(py::handle name, int m) {
  RowNames out;
  if (name.is_none()) return out;
  if (is_str(name)) {
    if (rt::check(PyObject_Length(name.ptr())) == 0) return out;
    py::str prefix = py::reinterpret_steal<py::str>(rt::check(PyObject_Str(name.ptr())));
    std::string base = prefix.cast<std::string>();
    out.bytes.reserve(static_cast<size_t>(m));
    for (int i = 0; i < m; ++i) {
      std::string text = base + "[" + std::to_string(i) + "]";
      out.bytes.push_back(py::bytes(text));
    }
  } else {
    out.bytes.reserve(static_cast<size_t>(m));
    for (int i = 0; i < m; ++i) {
      py::int_ key(i);
      py::object item = rt::steal(PyObject_GetItem(name.ptr(), key.ptr()));
      out.bytes.push_back(name_bytes(item));
    }
  }
  out.ptrs.resize(out.bytes.size());
  for (size_t i = 0; i < out.bytes.size(); ++i) out.ptrs[i] = bytes_data(out.bytes[i]);
  return out;
}

// m new Constr handles in row order, appended to the constraint cache, in a 1-D object array.
py::object new_constr_handles(py::handle self, int m) {
  const rt::Name &cache = kKindInfo[kConstr].cache;
  Py_ssize_t old = rt::check(PyObject_Length(get(self, cache).ptr()));
  auto [handles, flat] = new_handle_block(self, kConstr, m, update_mode_is_1(self) ? old : -1);
  py::object constrs = get(self, cache);
  if (PyList_CheckExact(constrs.ptr())) {
    rt::check(PyList_SetSlice(constrs.ptr(), PY_SSIZE_T_MAX, PY_SSIZE_T_MAX, handles.ptr()));
  } else {
    constrs.attr("extend")(handles);
  }
  return flat;
}

// Adds the m rows of `beg`, `ind` (library columns) and `val` with their senses, right sides and
// names in one library call, which checks every row before it stores any, so a refusal leaves no
// row behind; the new handles (placed by cache order) in a one-dimensional object array.
py::object add_row_block(py::handle self, int m, const int *beg, const int *ind, const double *val,
                         const char *senses, const double *rhs, const RowNames &names) {
  if (m > 0) {
    auto *model = live_model(self);
    int error = VLNaddconstrs(model, m, beg[m], beg, ind, val, senses, rhs,
                              names.ptrs.empty() ? nullptr : names.ptrs.data());
    if (error != 0) rt::raise_global(kVelnorErrorName, error, self);
  }
  return new_constr_handles(self, m);
}

}  // namespace

py::object model_add_mconstr(py::handle self, py::handle A_in, py::handle x_in, py::handle sense_in,
                             py::handle b, py::handle name) {
  py::object np = numpy();
  py::object sp = scipy_sparse();
  rt::open_capsule(get(self, kCModelName));  // a capsule error surfaces first; None passes

  auto [rows, cols] = rt::unpack<2>(get(A_in, kShape));
  const int m = rt::to_int(rows);
  const int n = rt::to_int(cols);
  // SciPy's conversion below reads a sparse A's arrays again: it is given the checked copy, whose
  // index arrays nothing can write, so that the arrays read below are the library's own.
  py::object A_checked = rt::checked_copy_if_sparse(A_in, "argument 'A'");
  rt::require_real(A_checked, "argument 'A'");
  py::object x = create_x(self, x_in);

  py::object sense = py::reinterpret_borrow<py::object>(sense_in);
  if (is_str(sense)) {
    py::object one = np.attr("array")(sense, py::arg("dtype") = "S1");
    sense = np.attr("broadcast_to")(one, py::make_tuple(m)).attr("flatten")();
  }
  py::object csense = require(np, sense, py::str("S1"), "CW");
  BufferView<char> senses(csense);
  rt::require_real(b, "argument 'b'");
  py::object crhs = require(np, b, dtype_float64(np), "C");
  BufferView<double> rhs(crhs);
  ensure_setup(self);

  py::tuple xshape = get(x, kShape);
  if (rt::to_int(xshape[0]) != n)
    rt::raise_global(kVelnorErrorName, -1, "Incompatible no. columns in argument 'A'");
  if (rt::check(PyObject_Length(sense.ptr())) != m) {
    rt::raise_global(kVelnorErrorName, -1, "Incompatible 'sense' argument length");
  }
  if (rt::check(PyObject_Length(b.ptr())) != m) {
    rt::raise_global(kVelnorErrorName, -1, "Incompatible 'rhs' argument length");
  }

  py::object A = sp.attr("csr_matrix")(A_checked, py::arg("dtype") = dtype_float64(np),
                                       py::arg("copy") = false);
  py::object indices = A.attr("indices");
  py::object data = A.attr("data");
  const Py_ssize_t stored =
      std::min(rt::check(PyObject_Length(indices.ptr())), rt::check(PyObject_Length(data.ptr())));
  RowStarts starts(np, A.attr("indptr"), m, stored);
  const int nnz = starts.data()[m];
  RowBlock block;

  OwnershipTest owner(self);
  VarIndices xind = read_var_indices(owner, x);
  ColumnPositions positions(np, indices);
  const bool canonical = positions.check(starts.data(), m, n);
  // Without a merge, the positions are handed over as the library columns when they are those
  // already: int32, over x holding the model's columns 0, 1, ... in order.
  const bool clean_required = !canonical || !xind.increasing;
  const bool identity = xind.consecutive && (xind.ind.empty() || xind.ind.front() == 0);
  const int *ind = clean_required || !identity ? nullptr : positions.int32_data();
  if (ind == nullptr) {
    positions.translate(nnz, xind.ind, block.ind);
    ind = data_or_null(block.ind);
  } else if (nnz == 0) {
    ind = nullptr;
  }
  // The caller's coefficients are read in place unless the merge rewrites them.
  py::object values_arr = require(np, data, dtype_float64(np), "C");
  BufferView<double> values(values_arr);
  // So are the row starts, which the merge packs again.
  if (clean_required) {
    block.beg.assign(starts.data(), starts.data() + m + 1);
    block.val.assign(values.data(), values.data() + nnz);
    clean_rows(block, m);
  }
  const int *beg = clean_required ? block.beg.data() : starts.data();
  const double *val = clean_required ? data_or_null(block.val) : values.data();
  RowNames names = row_names(name, m);
  return rt::global(kMConstr)(
      add_row_block(self, m, beg, ind, val, senses.data(), rhs.data(), names));
}

// ---- setMObjective -----------------------------------------------------------------------------

namespace {

// The objective's terms in one library call.
void set_objective_terms(py::handle self, int objsense, double constant, LinearTerms &lin,
                         QuadTerms quad) {
  std::vector<int> &qrow = quad.row, &qcol = quad.col;
  std::vector<double> &qval = quad.val;
  auto *model = live_model(self);
  // One-element scratch arrays stand in for absent parts: every pointer handed over is valid.
  int iscratch = 0;
  double dscratch = 0.0;
  auto ip = [&](std::vector<int> &v) { return v.empty() ? &iscratch : v.data(); };
  auto dp = [&](std::vector<double> &v) { return v.empty() ? &dscratch : v.data(); };
  int error =
      VLNsetobjective(model, objsense, constant, static_cast<int>(lin.ind.size()), ip(lin.ind),
                      dp(lin.val), static_cast<int>(qrow.size()), ip(qrow), ip(qcol), dp(qval));
  if (error != 0) rt::raise_global(kVelnorErrorName, error, self);
}

}  // namespace

void model_set_mobjective(py::handle self, py::handle Q_in, py::handle c, py::handle constant,
                          py::handle xQ_L, py::handle xQ_R, py::handle xc_in, py::handle sense) {
  py::object np = numpy();
  py::object sp = scipy_sparse();
  ensure_setup(self);
  int objsense = sense.is_none() ? 0 : rt::to_int(rt::steal(PyNumber_Long(sense.ptr())));
  OwnershipTest owner(self);

  // Strictly increasing columns cannot repeat: the merge is skipped, and the library itself
  // refuses a NaN coefficient.
  LinearTerms lin;
  IndexMemo memo;
  if (auto terms = linear_terms(self, owner, c, xc_in, false, memo)) {
    lin = std::move(*terms);
    if (!lin.increasing) merge_linear_terms(lin);
  }
  QuadTerms quad;
  if (auto terms = quad_terms(self, owner, Q_in, xQ_L, xQ_R, false, memo)) {
    quad = std::move(*terms);
    if (!quad.increasing) merge_quad_terms(quad);
  }
  set_objective_terms(self, objsense, rt::to_double(constant), lin, quad);
}

bool model_set_compact_objective(py::handle self, py::handle A_in, py::handle x, double constant,
                                 py::handle sense) {
  if (!plain_member(self, kSetMObjective)) return false;
  py::object sp = scipy_sparse();
  if (Py_TYPE(A_in.ptr()) != reinterpret_cast<PyTypeObject *>(sp.attr("csr_matrix").ptr())) {
    return false;
  }
  py::tuple xshape = get(x, kShape);
  auto one_row_as_long_as_x = [&](py::handle matrix) {
    auto [rows, cols] = rt::unpack<2>(get(matrix, kShape));
    return rt::to_int(rows) == 1 && xshape.size() == 1 && equals(xshape[0], cols);
  };
  if (!one_row_as_long_as_x(A_in)) return false;
  // The arrays read below are the checked copy's, whose shape is told again.
  py::object A = rt::checked_copy(A_in, "argument 'A'");
  if (!one_row_as_long_as_x(A)) return false;
  const int n = rt::to_int(xshape[0]);
  const int objsense = sense.is_none() ? 0 : rt::to_int(rt::steal(PyNumber_Long(sense.ptr())));
  OwnershipTest owner(self);
  VarIndices xind = read_var_indices(owner, x);
  py::object np = numpy();
  BufferView<double> values(require(np, A.attr("data"), dtype_float64(np), "C"));
  py::object indices = A.attr("indices");
  const Py_ssize_t stored =
      std::min<Py_ssize_t>(rt::check(PyObject_Length(indices.ptr())), values.size());
  RowStarts starts(np, A.attr("indptr"), 1, stored);
  // The dense row, as setMObjective takes it: every variable of x a term, in x's order.
  LinearTerms lin;
  lin.val.assign(static_cast<size_t>(n), 0.0);
  ColumnPositions(np, indices).scatter(starts.data()[0], starts.data()[1], values.data(), lin.val);
  lin.ind = std::move(xind.ind);
  lin.increasing = xind.increasing;
  if (!lin.increasing) merge_linear_terms(lin);
  set_objective_terms(self, objsense, constant, lin, QuadTerms{});
  return true;
}

// ---- _addNDConstr ------------------------------------------------------------------------------

namespace {

// The Python text of a shape tuple.
std::string shape_text(py::handle shape) {
  return py::str(shape).cast<std::string>();
}

[[noreturn]] void raise_name_mismatch(py::handle name_shape, py::handle shape) {
  std::string text = "Mismatch between name array shape " + shape_text(name_shape) +
                     " and constraint shape " + shape_text(shape);
  raise_value(text.c_str());
}

// The names normalised against the expression's shape: None, a list of texts (from a prefix) or an
// object array of the shape.
py::object normalised_names(const py::object &np, py::handle name, py::handle shape) {
  if (rt::is_instance(name, np.attr("ndarray"))) {
    if (!equals(name.attr("shape"), shape)) raise_name_mismatch(name.attr("shape"), shape);
    return name.attr("astype")("O");
  }
  if (!rt::truth(name)) return py::none();
  if (is_str(name)) {
    py::object text = rt::steal(PyObject_Str(name.ptr()));
    return rt::global(kNdIndexedNames)(text, shape);
  }
  py::object arr = np.attr("array")(name, py::arg("dtype") = "O");
  if (!equals(arr.attr("shape"), shape)) raise_name_mismatch(arr.attr("shape"), shape);
  return arr;
}

py::object add_full(py::handle self, const py::object &np, py::handle ndle, py::handle sense,
                    py::object names) {
  py::object shape = get(ndle, kShape);
  if (names.is_none()) {
    names = np.attr("array")("", py::arg("dtype") = "O");
  } else if (PyList_Check(names.ptr())) {
    names = np.attr("array")(names, py::arg("dtype") = "O").attr("reshape")(shape);
  }
  py::object result = np.attr("empty")(py::arg("dtype") = "O", py::arg("shape") = shape);
  py::list ops;
  ops.append(get(ndle, kLearr));
  ops.append(names);
  ops.append(result);
  py::object it =
      open_nditer(np, ops, {"refs_ok", "external_loop", "reduce_ok", "buffered", "zerosize_ok"},
                  {{"readwrite"}, {"readwrite"}, {"writeonly"}});
  py::object add = get(self, kAddLConstr);
  py::float_ zero(0.0);
  within_nditer(it, [&](py::handle entered) {
    for (py::handle chunk : entered) {
      py::tuple parts = py::reinterpret_borrow<py::tuple>(chunk);
      py::object les = parts[0], nm = parts[1], slots = parts[2];
      Py_ssize_t len = rt::check(PyObject_Length(les.ptr()));
      for (Py_ssize_t i = 0; i < len; ++i) {
        py::int_ key(i);
        py::object le = rt::steal(PyObject_GetItem(les.ptr(), key.ptr()));
        py::object n = rt::steal(PyObject_GetItem(nm.ptr(), key.ptr()));
        py::object handle =
            add(le, py::arg("sense") = sense, py::arg("rhs") = zero, py::arg("name") = n);
        rt::check(PyObject_SetItem(slots.ptr(), key.ptr(), handle.ptr()));
      }
    }
  });
  return rt::global(kMConstr)(result);
}

// The names of the rows of a compact expression, as normalised_names gives them, in the form
// addMConstr takes: "" for none, else a flat list.
py::object flat_names(const py::object &np, py::object names) {
  if (names.is_none()) return py::str("");
  if (PyList_Check(names.ptr())) return names;
  names = np.attr("squeeze")(names).attr("tolist")();
  if (!PyList_Check(names.ptr())) {
    py::list one;
    one.append(names);
    names = one;
  }
  return names;
}

// One row per element of the compact expression whose parts are axb = (A, x, b), the rows
// A x sense rhs, as an MConstr of the given shape.
py::object add_compact_rows(py::handle self, const py::object &np, const py::tuple &axb,
                            const py::object &rhs, py::handle shape, py::handle sense,
                            py::object names) {
  VOV_ASSERT(!axb[0].is_none() && !axb[1].is_none());
  py::object mc = get(self, kAddMConstr)(axb[0], axb[1], sense, rhs, flat_names(np, names));
  py::object arr = get(mc, kConstrarr).attr("reshape")(shape);
  return rt::global(kMConstr)(arr);
}

py::object add_compact(py::handle self, const py::object &np, py::handle ndle, py::handle sense,
                       py::object names) {
  py::tuple axb =
      py::reinterpret_steal<py::tuple>(rt::check(PySequence_Tuple(get(ndle, kExtractAxb)().ptr())));
  py::object b = axb[2];
  py::object rhs = rt::steal(PyNumber_Negative(b.attr("reshape")(-1).ptr()));
  return add_compact_rows(self, np, axb, rhs, get(get(ndle, kConst), kShape), sense, names);
}

// Whether every entry of a float64 array is +0.0 (-0.0 is not: it would change the sign of a
// zero it is subtracted from).
bool all_positive_zero(const py::object &np, py::handle values) {
  BufferView<long long> bits(require(np, values, dtype_float64(np), "C").attr("view")("int64"));
  long long any = 0;
  for (Py_ssize_t i = 0; i < bits.size(); ++i) any |= bits.data()[i];
  return any == 0;
}

// A right side that `left - right` takes into the constant alone, keeping the compact form and
// left's shape: a number, or a float64 array of left's shape.
bool constant_right_side(const py::object &np, py::handle right, py::handle shape) {
  if (PyFloat_CheckExact(right.ptr()) || PyLong_CheckExact(right.ptr())) return true;
  if (Py_TYPE(right.ptr()) != reinterpret_cast<PyTypeObject *>(np.attr("ndarray").ptr())) {
    return false;
  }
  return equals(right.attr("dtype"), dtype_float64(np)) && equals(right.attr("shape"), shape);
}

// ---- Comparisons of two matrix operands ---------------------------------------------------------

[[noreturn]] void raise_corrupt_pointers() {
  throw py::index_error("corrupt index pointers in sparse matrix");
}
[[noreturn]] void raise_index_out_of_range() {
  throw py::index_error("index out of range in sparse matrix");
}

// A one-dimensional C-contiguous buffer of T, or none held.
template <class T>
bool try_items(rt::Buffer &buf, py::handle obj) {
  if (!buf.try_acquire(obj, PyBUF_FORMAT | PyBUF_C_CONTIGUOUS)) return false;
  const Py_buffer &v = buf.view();
  return v.ndim == 1 && rt::detail::item_is<T>(buf.item_code(), v.itemsize);
}

// A C-contiguous buffer of float64 of any number of axes, or none held.
bool float64_items(rt::Buffer &buf, py::handle obj) {
  return buf.try_acquire(obj, PyBUF_FORMAT | PyBUF_C_CONTIGUOUS) &&
         rt::detail::item_is<double>(buf.item_code(), buf.view().itemsize);
}

// The number of elements of a shape that the compact form takes (at most two axes, at most one
// of them longer than 1), or -1 for any other.
Py_ssize_t compact_size(py::handle shape) {
  if (!PyTuple_CheckExact(shape.ptr()) || PyTuple_GET_SIZE(shape.ptr()) > 2) return -1;
  Py_ssize_t size = 1;
  int long_axes = 0;
  for (py::handle d : py::reinterpret_borrow<py::tuple>(shape)) {
    if (!PyLong_CheckExact(d.ptr())) return -1;
    const Py_ssize_t n = PyLong_AsSsize_t(d.ptr());
    if (n < 0) return -1;
    long_axes += n > 1;
    size *= n;
  }
  return long_axes <= 1 ? size : -1;
}

// One operand of a comparison of matrix objects, read for the rows of left - right without
// forming the difference: an exact MVar, which stands for the identity over its variables with a
// zero constant (what MLinExpr._from_mvar makes of it), or an exact compact MLinExpr of at most
// one part, a CSR matrix of one row per element over a one-axis MVar, and its constant.
class MatrixOperand {
 public:
  // Reads `obj`, an operand of m elements; false when it is of neither kind or its arrays are of
  // other types than the ones the matrix classes make (int32 row starts and positions, float64
  // values and constants), for the general road to take it. Row starts that do not hold raise
  // the IndexError of that road. For the affine part of a quadratic side (`quadratic_side`), a
  // constant of m elements in C order is taken whatever its number of axes (the 0-d constant of
  // an expression of shape ()), and a part that does not hold is left to the general road, which
  // refuses it in its own words.
  bool read(py::handle obj, Py_ssize_t m, bool quadratic_side = false,
            py::handle sparse_module = {}) {
    m_ = m;
    if (Py_TYPE(obj.ptr()) == reinterpret_cast<PyTypeObject *>(rt::global(kMVar).ptr())) {
      handles_ = get(obj, kVararr);
      if (rt::to_int(get(handles_, kNdim)) != 1) handles_ = handles_.attr("reshape")(-1);
      variables_ = py::reinterpret_borrow<py::object>(obj);
      identity_ = true;
      return true;
    }
    if (Py_TYPE(obj.ptr()) != reinterpret_cast<PyTypeObject *>(rt::global(kMLinExpr).ptr())) {
      return false;
    }
    py::object parts = get(obj, kMatmulparts);
    if (!PyList_CheckExact(parts.ptr()) || PyList_GET_SIZE(parts.ptr()) > 1) return false;
    if (!(quadratic_side ? float64_items(constant_, get(obj, kConst))
                         : try_items<double>(constant_, get(obj, kConst))) ||
        constant_.view().len / constant_.view().itemsize != m) {
      return false;
    }
    if (PyList_GET_SIZE(parts.ptr()) == 0) return true;
    py::object part = rt::steal(PyList_GetItemRef(parts.ptr(), 0));
    if (!PyTuple_CheckExact(part.ptr()) || PyTuple_GET_SIZE(part.ptr()) != 2) return false;
    py::handle A = PyTuple_GET_ITEM(part.ptr(), 0), x = PyTuple_GET_ITEM(part.ptr(), 1);
    py::object csr = get(sparse_module ? py::reinterpret_borrow<py::object>(sparse_module)
                                       : loaded_module(kSparseModule),
                         kCsrMatrix);
    if (Py_TYPE(A.ptr()) != reinterpret_cast<PyTypeObject *>(csr.ptr()) ||
        Py_TYPE(x.ptr()) != reinterpret_cast<PyTypeObject *>(rt::global(kMVar).ptr())) {
      return false;
    }
    handles_ = get(x, kVararr);
    if (rt::to_int(get(handles_, kNdim)) != 1) return false;
    variables_ = py::reinterpret_borrow<py::object>(x);
    const Py_ssize_t n = rt::check(PyObject_Length(handles_.ptr()));
    // The class's `shape` property returns the tuple kept as `_shape`.
    auto [rows, cols] = rt::unpack<2>(get(A, rt::kUnderShape));
    if (!equals(rows, py::int_(m)) || !equals(cols, py::int_(n))) return false;
    if (!try_items<int>(indptr_, get(A, kIndptr)) || !try_items<int>(indices_, get(A, kIndices)) ||
        !try_items<double>(data_, get(A, kData))) {
      return false;
    }
    // The row starts are copied once and checked in the copy; the positions are checked here and
    // again where the rows read them. A part that does not hold is refused as the expression's
    // constructor refuses it.
    bool holds = indptr_.view().shape[0] == m + 1;
    if (holds) {
      const int *p = static_cast<const int *>(indptr_.view().buf);
      starts_.assign(p, p + m + 1);
      holds = starts_[0] == 0;
      for (Py_ssize_t i = 0; i < m; ++i) holds = holds && starts_[i + 1] >= starts_[i];
      holds =
          holds && starts_[m] <= indices_.view().shape[0] && starts_[m] <= data_.view().shape[0];
    }
    if (holds) {
      const int *ind = static_cast<const int *>(indices_.view().buf);
      for (int e = 0; e < starts_[m]; ++e) holds = holds && ind[e] >= 0 && ind[e] < n;
    }
    if (!holds) {
      if (quadratic_side) return false;
      rt::check_sparse(A, "matrix of argument 'matmulparts'");
      raise_corrupt_pointers();
    }
    width_ = n;
    part_ = true;
    return true;
  }

  bool has_terms() const { return identity_ || part_; }
  Py_ssize_t nnz() const { return identity_ ? m_ : part_ ? starts_[m_] : 0; }
  // The one-axis array of the variables the terms' positions select, and the MVar that holds it.
  const py::object &handles() const { return handles_; }
  const py::object &variables() const { return variables_; }
  Py_ssize_t width() const { return identity_ ? m_ : width_; }
  double constant(Py_ssize_t i) const {
    return identity_ ? 0.0 : static_cast<const double *>(constant_.view().buf)[i];
  }
  // fn(position, value) for each term of row i, in stored order.
  template <class Fn>
  void for_row(Py_ssize_t i, Fn &&fn) const {
    if (identity_) {
      fn(static_cast<int>(i), 1.0);
      return;
    }
    if (!part_) return;
    const int *ind = static_cast<const int *>(indices_.view().buf);
    const double *val = static_cast<const double *>(data_.view().buf);
    for (int e = starts_[i]; e < starts_[i + 1]; ++e) {
      const int j = ind[e];
      if (j < 0 || j >= width_) raise_index_out_of_range();
      fn(j, val[e]);
    }
  }

 private:
  Py_ssize_t m_ = 0, width_ = 0;
  bool identity_ = false, part_ = false;
  py::object handles_, variables_;
  rt::Buffer constant_, indptr_, indices_, data_;
  std::vector<int> starts_;
};

// The one byte of a sense that addMConstr takes from a text of ASCII characters (its first), or
// -1 for a sense it reads otherwise.
int sense_byte(py::handle sense) {
  if (!PyUnicode_CheckExact(sense.ptr()) || !PyUnicode_IS_ASCII(sense.ptr()) ||
      PyUnicode_GET_LENGTH(sense.ptr()) == 0) {
    return -1;
  }
  return static_cast<unsigned char>(PyUnicode_1BYTE_DATA(sense.ptr())[0]);
}

// The rows of `left sense right` for two operands of the same compact shape, each an MVar or a
// compact MLinExpr: the rows addMConstr would add for the difference left - right (left's terms
// and then right's negated in each row, right sides -(b_left - b_right)), read from the operands
// without forming it. Null when the operands are not of those kinds, for the general road.
py::object add_operand_rows(py::handle self, py::handle tc, py::handle left, py::handle right,
                            py::handle name) {
  auto operand_type = [](py::handle obj) {
    PyTypeObject *type = Py_TYPE(obj.ptr());
    return type == reinterpret_cast<PyTypeObject *>(rt::global(kMVar).ptr()) ||
           type == reinterpret_cast<PyTypeObject *>(rt::global(kMLinExpr).ptr());
  };
  if (!operand_type(left) || !operand_type(right)) return {};
  // An MVar stands for its compact expression only while the compact form is switched on.
  const bool mvar_operand =
      Py_TYPE(left.ptr()) != Py_TYPE(right.ptr()) ||
      Py_TYPE(left.ptr()) != reinterpret_cast<PyTypeObject *>(rt::global(kMLinExpr).ptr());
  if (mvar_operand && !equals(get(rt::global(kMLinExpr), kKeepCompact), py::int_(1))) return {};
  py::object shape = get(left, kShape);
  const Py_ssize_t m = compact_size(shape);
  if (m <= 0 || m > INT_MAX || !equals(shape, get(right, kShape))) return {};
  const int code = sense_byte(get(tc, kSense));
  if (code < 0) return {};
  MatrixOperand sides[2];
  if (!sides[0].read(left, m) || !sides[1].read(right, m)) return {};
  if (!sides[0].has_terms() && !sides[1].has_terms()) return {};

  py::object np = numpy();
  rt::open_capsule(get(self, kCModelName));  // a capsule error surfaces first; None passes
  ensure_setup(self);
  OwnershipTest owner(self);
  VarIndices cols[2];
  for (int s = 0; s < 2; ++s) {
    if (sides[s].has_terms()) cols[s] = read_handle_indices(owner, sides[s].handles());
  }
  // The positions of both sides' variables taken as one vector, left's first: whether they
  // increase decides, as in addMConstr, whether the rows are merged.
  const bool increasing =
      cols[0].increasing && cols[1].increasing &&
      (cols[0].ind.empty() || cols[1].ind.empty() || cols[1].ind.front() > cols[0].ind.back());
  const int rows = static_cast<int>(m);
  RowBlock block;
  block.beg.resize(static_cast<size_t>(m) + 1);
  const int nnz = library_count(sides[0].nnz() + sides[1].nnz(), "Number of nonzeros");
  block.ind.resize(static_cast<size_t>(nnz));
  block.val.resize(static_cast<size_t>(nnz));
  bool canonical = true;
  int k = 0;
  for (int i = 0; i < rows; ++i) {
    block.beg[i] = k;
    long long last = -1;
    long long offset = 0;
    for (int s = 0; s < 2; ++s) {
      const std::vector<int> &xind = cols[s].ind;
      const double sign = s == 0 ? 1.0 : -1.0;
      sides[s].for_row(i, [&](int j, double value) {
        const long long position = offset + j;
        canonical = canonical && position > last;
        last = position;
        block.ind[k] = xind[static_cast<size_t>(j)];
        block.val[k] = s == 0 ? value : sign * value;
        ++k;
      });
      offset += static_cast<long long>(xind.size());
    }
  }
  block.beg[rows] = k;
  // Each side's columns increasing, and no column on both sides (X[t + 1] == A @ X[t] + B @
  // U[t]), leave canonical rows without a repeated column, in whatever order the sides' columns
  // come.
  const bool apart =
      cols[0].increasing && cols[1].increasing && sorted_disjoint(cols[0].ind, cols[1].ind);
  if (!canonical || !apart) {
    clean_rows(block, rows);
  } else if (!increasing) {
    refuse_nan(block, rows);
  }

  std::vector<double> rhs(static_cast<size_t>(m));
  for (int i = 0; i < rows; ++i) {
    rhs[i] = -(sides[0].constant(i) + -1.0 * sides[1].constant(i));
  }
  std::vector<char> senses(static_cast<size_t>(m), static_cast<char>(code));
  RowNames names = row_names(flat_names(np, normalised_names(np, name, shape)), rows);
  py::object flat = add_row_block(self, rows, block.beg.data(), data_or_null(block.ind),
                                  data_or_null(block.val), senses.data(), rhs.data(), names);
  // flat.reshape(shape); of a shape of one axis, a view of flat.
  py::object arr = PyTuple_GET_SIZE(shape.ptr()) == 1 ? rt::view_of(flat)
                                                      : py::object(flat.attr("reshape")(shape));
  py::object cls = rt::global(kMConstr);
  return rt::steal(PyObject_CallOneArg(cls.ptr(), arr.ptr()));
}

// One side of a comparison of two matrix quadratic expressions of one element, read for the row
// of left - right without forming the difference: an exact compact MQuadExpr whose parts are
// (x, Q, y) of one-axis MVars x and y and a COO matrix Q of int32 coordinates and float64 values
// within its shape (as the matrix classes make them), and whose affine part MatrixOperand reads.
class QuadOperand {
 public:
  struct Part {
    py::object x, y;
    rt::Buffer row, col, data;
    Py_ssize_t nnz = 0;
  };

  // Reads `obj`; false for any other kind or form, for the general road to take it (and to raise
  // whatever it raises for it). `sparse_module` is scipy.sparse, looked up once by the caller.
  bool read(py::handle obj, py::handle sparse_module) {
    if (Py_TYPE(obj.ptr()) != reinterpret_cast<PyTypeObject *>(rt::global(kMQuadExpr).ptr())) {
      return false;
    }
    py::object parts = get(obj, kQuadparts);
    if (!PyList_CheckExact(parts.ptr())) return false;
    py::object ndle = get(obj, kNdle);
    if (!affine_.read(ndle, 1, true, sparse_module)) return false;
    // The expression's shape is its affine part's, the shape of that part's constant.
    shape_ = get(get(ndle, kConst), kShape);
    const py::object coo = get(sparse_module, rt::kCooMatrix);
    const py::object mvar = rt::global(kMVar);
    // The parts as the list holds them at one moment, each held while the row is read.
    held_parts_ = rt::steal(PyList_AsTuple(parts.ptr()));
    for (py::handle part : py::reinterpret_borrow<py::tuple>(held_parts_)) {
      if (!PyTuple_CheckExact(part.ptr()) || PyTuple_GET_SIZE(part.ptr()) != 3) return false;
      py::handle x = PyTuple_GET_ITEM(part.ptr(), 0), Q = PyTuple_GET_ITEM(part.ptr(), 1),
                 y = PyTuple_GET_ITEM(part.ptr(), 2);
      if (Py_TYPE(x.ptr()) != reinterpret_cast<PyTypeObject *>(mvar.ptr()) ||
          Py_TYPE(y.ptr()) != reinterpret_cast<PyTypeObject *>(mvar.ptr()) ||
          Py_TYPE(Q.ptr()) != reinterpret_cast<PyTypeObject *>(coo.ptr())) {
        return false;
      }
      Part &in = parts_.emplace_back();
      in.x = py::reinterpret_borrow<py::object>(x);
      in.y = py::reinterpret_borrow<py::object>(y);
      if (!read_matrix(in, Q)) return false;
      nnz_ += in.nnz;
    }
    return true;
  }

  const MatrixOperand &affine() const { return affine_; }
  const py::object &shape() const { return shape_; }
  const std::deque<Part> &parts() const { return parts_; }
  Py_ssize_t nnz() const { return nnz_; }

 private:
  // Q's entries, each within the lengths of the part's vectors; the arrays are held, so what was
  // checked here is what the row reads.
  static bool read_matrix(Part &in, py::handle Q) {
    py::object coords = get(Q, kCoords);
    if (!PyTuple_CheckExact(coords.ptr()) || PyTuple_GET_SIZE(coords.ptr()) != 2) return false;
    if (!try_items<int>(in.row, PyTuple_GET_ITEM(coords.ptr(), 0)) ||
        !try_items<int>(in.col, PyTuple_GET_ITEM(coords.ptr(), 1)) ||
        !try_items<double>(in.data, get(Q, kData))) {
      return false;
    }
    const Py_ssize_t nnz = in.data.view().shape[0];
    if (in.row.view().shape[0] != nnz || in.col.view().shape[0] != nnz) return false;
    auto [rows, cols] = rt::unpack<2>(get(Q, rt::kUnderShape));
    const Py_ssize_t m = vector_length(in.x), n = vector_length(in.y);
    if (m < 0 || n < 0 || !equals(rows, py::int_(m)) || !equals(cols, py::int_(n))) return false;
    const int *r = static_cast<const int *>(in.row.view().buf);
    const int *c = static_cast<const int *>(in.col.view().buf);
    for (Py_ssize_t e = 0; e < nnz; ++e) {
      if (r[e] < 0 || r[e] >= m || c[e] < 0 || c[e] >= n) return false;
    }
    in.nnz = nnz;
    return true;
  }
  // The length of an MVar of one axis, else -1.
  static Py_ssize_t vector_length(py::handle x) {
    py::object handles = get(x, kVararr);
    if (rt::to_int(get(handles, kNdim)) != 1) return -1;
    return rt::check(PyObject_Length(handles.ptr()));
  }

  MatrixOperand affine_;
  py::object shape_, held_parts_;
  std::deque<Part> parts_;  // its buffers stay where they are as parts are added
  Py_ssize_t nnz_ = 0;
};

// numpy.empty(shape, dtype="O"): for a plain tuple of ints made through NumPy's C API, without
// the call parsing its arguments; any other shape through the call.
py::object empty_objects(const py::object &np, const py::object &shape) {
  if (py::object out = rt::new_array_of_shape(shape, rt::NumKind::kObject)) return out;
  return np.attr("empty")(py::arg("shape") = shape, py::arg("dtype") = "O");
}

// MQConstr(arr) for an object array of one QConstr handle. While the namespace and the class
// hold the module's own MQConstr and __init__, the new instance gets the attributes __init__ sets,
// in its order: the model capsule of the array's first handle (the field of an exact QConstr, as
// its _cmodel attribute reads it), then the array.
py::object new_mqconstr(const py::object &arr) {
  py::object cls = rt::global(kMQConstr);
  if (cls.ptr() != g_state.mqconstr || !PyType_Check(cls.ptr())) return cls(arr);
  py::object init = get(cls, kInitName);
  PyObject *qc = *static_cast<PyObject **>(rt::BufferView<PyObject *>(arr).data());
  PyTypeObject *handle = g_state.handles[kQConstr];
  if (init.ptr() != g_state.mqconstr_init || handle == nullptr || Py_TYPE(qc) != handle) {
    return cls(arr);
  }
  auto *type = reinterpret_cast<PyTypeObject *>(cls.ptr());
  const py::tuple no_args;
  py::object out = rt::steal(type->tp_new(type, no_args.ptr(), nullptr));
  py::object cmodel = rt::steal(VovHandle_GetCModelRef(qc));
  rt::check(PyObject_GenericSetAttr(out.ptr(), kCModelName.ptr(), cmodel.ptr()));
  rt::check(PyObject_GenericSetAttr(out.ptr(), kQConstrarr.ptr(), arr.ptr()));
  return out;
}

// The row of `left sense right` for two compact MQuadExpr of one element: the row that
// _addNDQConstr adds for the difference left - right (left's parts and then right's negated, each
// part's entries in stored order; the affine parts' terms by position, left's first; the right
// side -(b_left - b_right)), read from the operands without forming it, so that neither the
// difference nor the checked copies of matrices the expressions made themselves are built. Null
// when the operands are not of that kind, for the general road.
py::object add_quadratic_operand_row(py::handle self, py::handle tc, py::handle left,
                                     py::handle right, py::handle name) {
  const auto mquad = reinterpret_cast<PyTypeObject *>(rt::global(kMQuadExpr).ptr());
  if (Py_TYPE(left.ptr()) != mquad || Py_TYPE(right.ptr()) != mquad) return {};
  if (!plain_member(self, kAddNDQConstr) || !plain_member(self, kAddMQConstr)) return {};
  // The difference is compact only while both classes keep the compact form.
  const py::int_ on(1);
  if (!equals(get(rt::global(kMQuadExpr), kKeepCompact), on) ||
      !equals(get(rt::global(kMLinExpr), kKeepCompact), on)) {
    return {};
  }
  py::object sense = get(tc, kSense);
  if (!PyUnicode_CheckExact(sense.ptr()) || PyUnicode_GET_LENGTH(sense.ptr()) != 1) return {};
  QuadOperand sides[2];
  const py::object sparse_module = loaded_module(kSparseModule);
  if (!sides[0].read(left, sparse_module) || !sides[1].read(right, sparse_module)) return {};
  const py::object &shape = sides[0].shape();
  if (compact_size(shape) != 1 || !equals(shape, sides[1].shape())) return {};

  py::object np = numpy();
  // The name first, as _addNDQConstr makes it before it reads the terms.
  py::object row_name = py::str("");
  if (rt::truth(name)) {
    py::object prefix = PyUnicode_CheckExact(name.ptr()) ? py::reinterpret_borrow<py::object>(name)
                                                         : rt::steal(PyObject_Str(name.ptr()));
    row_name = rt::global(kNdIndexedNames)(prefix, shape)[py::int_(0)];
  }
  const double rhs = -(sides[0].affine().constant(0) + -1.0 * sides[1].affine().constant(0));
  ensure_setup(self);
  OwnershipTest owner(self);
  // The affine terms as _addNDQConstr reads the difference's dense row: each position's values
  // summed in stored order, the positions whose sum is not zero taken in order.
  LinearTerms lin;
  for (int s = 0; s < 2; ++s) {
    const MatrixOperand &affine = sides[s].affine();
    // A part without stored entries (the zero affine part of a product) gives no term, and its
    // variables need not be read.
    if (!affine.has_terms() || affine.nnz() == 0) continue;
    std::vector<double> dense(static_cast<size_t>(affine.width()), 0.0);
    affine.for_row(0, [&](int j, double value) { dense[static_cast<size_t>(j)] += value; });
    const ElementIndices idx(owner, affine.variables());
    const int n = static_cast<int>(dense.size());
    for (int k = next_term(dense.data(), 0, n); k < n; k = next_term(dense.data(), k + 1, n)) {
      lin.ind.push_back(idx.at(k));
      lin.val.push_back(s == 0 ? dense[static_cast<size_t>(k)]
                               : -1.0 * dense[static_cast<size_t>(k)]);
    }
  }
  merge_linear_terms(lin);
  QuadTerms quad;
  library_count(sides[0].nnz() + sides[1].nnz(), "Number of quadratic terms");
  for (int s = 0; s < 2; ++s) {
    for (const QuadOperand::Part &part : sides[s].parts()) {
      const ElementIndices xl(owner, part.x), xr(owner, part.y);
      const int *r = static_cast<const int *>(part.row.view().buf);
      const int *c = static_cast<const int *>(part.col.view().buf);
      const double *v = static_cast<const double *>(part.data.view().buf);
      for (Py_ssize_t e = 0; e < part.nnz; ++e) {
        quad.row.push_back(xl.at(r[e]));
        quad.col.push_back(xr.at(c[e]));
        quad.val.push_back(s == 0 ? v[e] : -1.0 * v[e]);
      }
    }
  }
  merge_quad_terms(quad);
  py::object qc = add_qconstr_row(self, lin, quad, sense, rhs, row_name);
  py::object out = empty_objects(np, shape);
  {
    // out[...] = qc of an array of one element, without NumPy asking the handle for its array
    // protocols.
    rt::BufferView<PyObject *> slot(out, PyBUF_WRITABLE);
    rt::store(slot[0], std::move(qc));
  }
  return new_mqconstr(out);
}

}  // namespace

py::object model_add_matrix_comparison(py::handle self, py::handle tc, py::handle name) {
  py::object operands = get(tc, kMatrixOperands);
  if (operands.is_none()) return {};
  py::object left = operands[py::int_(0)];
  py::object right = operands[py::int_(1)];
  if (py::object row = add_quadratic_operand_row(self, tc, left, right, name)) return row;
  if (!plain_member(self, kAddNDConstr) || !plain_member(self, kAddMConstr)) return {};
  if (py::object rows = add_operand_rows(self, tc, left, right, name)) return rows;
  if (Py_TYPE(left.ptr()) != reinterpret_cast<PyTypeObject *>(rt::global(kMLinExpr).ptr())) {
    return {};
  }
  py::object np = numpy();
  py::object shape = get(left, kShape);
  if (!rt::truth(get(left, kIsCompact)) || !constant_right_side(np, right, shape)) return {};
  py::tuple axb =
      py::reinterpret_steal<py::tuple>(rt::check(PySequence_Tuple(get(left, kExtractAxb)().ptr())));
  if (axb[0].is_none()) return {};
  // The rows of left - right sense 0 are A x sense right - b: the same numbers as negating the
  // difference's constant b - right, without forming the difference (a copy of A). Both sides
  // are taken flat (left's shape may be a column or a row); the right side itself is the rhs
  // when b is all +0.0, as it is for a plain A @ x (right - 0.0 is right, bit for bit).
  py::object constant = axb[2].attr("reshape")(-1);
  py::object rhs;
  if (PyLong_CheckExact(right.ptr())) right = rt::steal(PyNumber_Float(right.ptr()));
  if (PyFloat_CheckExact(right.ptr())) {
    rhs = rt::steal(PyNumber_Subtract(right.ptr(), constant.ptr()));
  } else {
    py::object flat = right.attr("reshape")(-1);
    rhs = all_positive_zero(np, constant)
              ? flat
              : rt::steal(PyNumber_Subtract(flat.ptr(), constant.ptr()));
  }
  py::object names = normalised_names(np, name, shape);
  return add_compact_rows(self, np, axb, rhs, shape, get(tc, kSense), names);
}

py::object model_add_ndconstr(py::handle self, py::handle ndle_in, py::handle sense,
                              py::handle name) {
  py::object np = numpy();
  py::object ndle = py::reinterpret_borrow<py::object>(ndle_in);
  if (rt::truth(get(ndle, kIsCompact))) {
    py::object axb = get(ndle, kExtractAxb)();
    if (rt::steal(PySequence_GetItem(axb.ptr(), 0)).is_none()) ndle = get(ndle, kToFull)();
  }
  py::object names = normalised_names(np, name, get(ndle, kShape));
  if (rt::truth(get(ndle, kIsCompact))) return add_compact(self, np, ndle, sense, names);
  return add_full(self, np, ndle, sense, names);
}

}  // namespace vov::model
