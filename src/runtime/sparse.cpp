// The checks of sparse matrices' stored arrays: one pass over each index array, read in place
// through its buffer whatever its integer type, stride or writability; and the registry of the
// matrices built here, whose index arrays are not walked again.
#include "voviride/runtime/sparse.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <limits>
#include <memory>
#include <new>
#include <optional>
#include <span>
#include <string>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

#if defined(__linux__)
#include <sys/mman.h>
#endif

#include "voviride/runtime/errors.h"
#include "voviride/runtime/names.h"
#include "voviride/runtime/ndarray.h"
#include "voviride/runtime/pyops.h"

namespace vov::rt {
namespace {

// The error of one malformed argument.
class Fault {
 public:
  explicit Fault(const char *what) : what_(what) {}
  [[noreturn]] void value(const std::string &fault) const { raise_as(PyExc_ValueError, fault); }
  [[noreturn]] void type(const std::string &fault) const { raise_as(PyExc_TypeError, fault); }

 private:
  [[noreturn]] void raise_as(PyObject *type, const std::string &fault) const {
    raise(type, "Malformed sparse %s: %s", what_, fault.c_str());
  }
  const char *what_;
};

// A dimension of a shape (any integer, NumPy's included).
Py_ssize_t dimension(py::handle d) {
  Py_ssize_t n = PyNumber_AsSsize_t(d.ptr(), PyExc_OverflowError);
  if (n == -1) throw_if_pending();
  return n;
}

std::vector<Py_ssize_t> shape_of(py::handle A, const Fault &fault) {
  py::object shape = getattr(A, kShape);
  py::object items = steal(PySequence_Tuple(shape.ptr()));
  std::vector<Py_ssize_t> dims;
  for (py::handle d : py::reinterpret_borrow<py::tuple>(items)) dims.push_back(dimension(d));
  for (Py_ssize_t d : dims) {
    if (d < 0) fault.value("'shape' elements cannot be negative");
  }
  return dims;
}

std::string shape_text(const std::vector<Py_ssize_t> &dims) {
  std::string text = "(";
  for (size_t i = 0; i < dims.size(); ++i) {
    if (i > 0) text += ", ";
    text += std::to_string(dims[i]);
  }
  return text + (dims.size() == 1 ? ",)" : ")");
}

// The items of a one-dimensional buffer: read where they lie, one stride apart.
template <class T>
class Items {
 public:
  Items(const void *base, Py_ssize_t stride)
      : base_(static_cast<const char *>(base)), stride_(stride) {}
  T operator[](Py_ssize_t i) const {
    T value;
    std::memcpy(&value, base_ + i * stride_, sizeof value);
    return value;
  }
  // The items as a plain C array when they lie one after another, aligned; null otherwise.
  const T *packed() const {
    bool aligned = reinterpret_cast<std::uintptr_t>(base_) % alignof(T) == 0;
    return stride_ == static_cast<Py_ssize_t>(sizeof(T)) && aligned
               ? reinterpret_cast<const T *>(base_)
               : nullptr;
  }

 private:
  const char *base_;
  Py_ssize_t stride_;
};

// Whether an item of [0, n) lies outside [0, limit) (see indices_in_range); with `out`, each
// item is also stored there as J.
template <class T, class J = T>
bool any_outside(const Items<T> &a, Py_ssize_t n, Py_ssize_t limit, J *out = nullptr) {
  if (const T *p = a.packed()) {
    return !indices_in_range<T>([p](Py_ssize_t k) { return p[k]; }, n, limit, out);
  }
  return !indices_in_range<T>([&a](Py_ssize_t k) { return a[k]; }, n, limit, out);
}

// An item as the index type J; an unsigned one above J's range becomes J's largest value, which
// the checks of a pointer array then find too large.
template <class J, class T>
J to_index(T v) {
  if constexpr (std::is_unsigned_v<T>) {
    if (std::cmp_greater(v, std::numeric_limits<J>::max())) return std::numeric_limits<J>::max();
  }
  return static_cast<J>(v);
}

// Copies the items [0, n) into `out` as J.
template <class T, class J>
void copy_items(const Items<T> &a, Py_ssize_t n, J *out) {
  if constexpr (std::is_same_v<T, J>) {
    if (const T *p = a.packed()) {
      std::memcpy(out, p, sizeof(T) * static_cast<std::size_t>(n));
      return;
    }
  }
  for (Py_ssize_t k = 0; k < n; ++k) out[k] = to_index<J>(a[k]);
}

// The smallest and largest of the items [0, n), for the text of a refusal; n > 0.
template <class T>
std::pair<T, T> extremes(const Items<T> &a, Py_ssize_t n) {
  T lo = std::numeric_limits<T>::max(), hi = std::numeric_limits<T>::lowest();
  for (Py_ssize_t k = 0; k < n; ++k) {
    T x = a[k];
    lo = x < lo ? x : lo;
    hi = x > hi ? x : hi;
  }
  return {lo, hi};
}

// Whether no item of [0, n) is below the one before it.
template <class T>
bool never_falls(const Items<T> &a, Py_ssize_t n) {
  bool falls = false;
  if (const T *p = a.packed()) {
    for (Py_ssize_t k = 1; k < n; ++k) falls |= p[k] < p[k - 1];
  } else {
    for (Py_ssize_t k = 1; k < n; ++k) falls |= a[k] < a[k - 1];
  }
  return !falls;
}

// The type name of an array for an error text: its NumPy dtype's name when it has one.
std::string dtype_name(py::handle arr, const Py_buffer *view) {
  if (PyObject *dtype = PyObject_GetAttr(arr.ptr(), kDtype.ptr())) {
    py::object d = py::reinterpret_steal<py::object>(dtype);
    if (PyObject *name = PyObject_GetAttr(d.ptr(), kName.ptr())) {
      py::object n = py::reinterpret_steal<py::object>(name);
      const char *text = PyUnicode_Check(n.ptr()) ? PyUnicode_AsUTF8(n.ptr()) : nullptr;
      if (text != nullptr) return text;
    }
  }
  PyErr_Clear();
  return view != nullptr && view->format != nullptr ? view->format : "unknown";
}

bool is_integer_code(char c) {
  return c != '\0' && std::strchr("bhilqnBHILQN", c) != nullptr;
}

// One index array of a sparse matrix (`label` names it as SciPy does: "indptr", "indices",
// "index array 0", ...), read through its buffer. Integers stored in the other byte order are read
// through a native int64 copy that NumPy makes.
class IndexArray {
 public:
  IndexArray(py::handle arr, const char *label, const Fault &fault) {
    if (!buffer_.try_acquire(arr, PyBUF_RECORDS_RO)) {
      fault.type(std::string(label) + " is not an integer array");
    }
    char code = buffer_.item_code();
    if (code == 0) code = swapped_code();
    if (!is_integer_code(code)) {
      fault.type(std::string(label) + " array has non-integer dtype (" +
                 dtype_name(arr, &buffer_.view()) + ")");
    }
    if (buffer_.item_code() == 0) {
      native_ = call_method(arr, kAstype, py::str("=i8"));
      view_ = &native_buffer_.emplace(native_, PyBUF_RECORDS_RO).view();
      code = 'q';
    }
    signed_ = std::islower(static_cast<unsigned char>(code)) != 0;
  }

  int ndim() const { return view_->ndim; }
  // The length of a one-dimensional array.
  Py_ssize_t size() const { return view_->shape[0]; }
  // The caller's array refuses writes, and is read as it is, in the machine's byte order.
  bool read_only_native() const { return buffer_.view().readonly != 0 && !native_; }
  // The buffer the caller's array gives, and the stride of its items.
  const Py_buffer &caller_view() const { return buffer_.view(); }
  Py_ssize_t stride() const {
    const Py_buffer &v = buffer_.view();
    return v.strides != nullptr ? v.strides[0] : v.itemsize;
  }

  // Every item the array's type can hold fits in an int32.
  bool fits_int32() const { return view_->itemsize < 4 || (view_->itemsize == 4 && signed_); }

  // f(Items<T>) with T the items' C type; one-dimensional arrays only.
  template <class F>
  decltype(auto) visit(F &&f) const {
    const Py_buffer &v = *view_;
    const void *base = v.buf;
    const Py_ssize_t stride = v.strides != nullptr ? v.strides[0] : v.itemsize;
    switch (v.itemsize) {
      case 1:
        return signed_ ? f(Items<std::int8_t>(base, stride)) : f(Items<std::uint8_t>(base, stride));
      case 2:
        return signed_ ? f(Items<std::int16_t>(base, stride))
                       : f(Items<std::uint16_t>(base, stride));
      case 4:
        return signed_ ? f(Items<std::int32_t>(base, stride))
                       : f(Items<std::uint32_t>(base, stride));
      default:
        return signed_ ? f(Items<std::int64_t>(base, stride))
                       : f(Items<std::uint64_t>(base, stride));
    }
  }

 private:
  // The integer code of a one-item format in the byte order of another machine; 0 otherwise.
  char swapped_code() const {
    const char *f = buffer_.view().format;
    if (f == nullptr || std::strchr("<>!", f[0]) == nullptr || f[1] == '\0' || f[2] != '\0') {
      return 0;
    }
    return is_integer_code(f[1]) && buffer_.view().itemsize <= 8 ? f[1] : 0;
  }

  Buffer buffer_;
  py::object native_;  // the native copy, when one is needed
  std::optional<Buffer> native_buffer_;
  const Py_buffer *view_ = &buffer_.view();  // the view read: the caller's, or the copy's
  bool signed_ = true;
};

// The dimensions of a value array (any item type), which only its length and shape concern.
std::vector<Py_ssize_t> value_dims(py::handle arr, const Fault &fault) {
  Buffer buffer;
  if (!buffer.try_acquire(arr, PyBUF_RECORDS_RO)) fault.type("data is not an array");
  const Py_buffer &v = buffer.view();
  return std::vector<Py_ssize_t>(v.shape, v.shape + v.ndim);
}

// A new index array of n int32 or int64 items (itemsize 4 or 8) over memory of the library's own
// that nothing can write once the array is handed out (new_sealed_indices), and that memory.
class SealedIndices {
 public:
  SealedIndices() = default;
  SealedIndices(Py_ssize_t n, Py_ssize_t itemsize) : itemsize_(itemsize) {
    array_ = new_sealed_indices(std::max<Py_ssize_t>(n, 0), itemsize, &items_);
  }
  const py::object &array() const { return array_; }
  // f(J *) with J the items' C type.
  template <class F>
  decltype(auto) visit(F &&f) const {
    return itemsize_ == 4 ? f(static_cast<std::int32_t *>(items_))
                          : f(static_cast<std::int64_t *>(items_));
  }

 private:
  py::object array_;
  void *items_ = nullptr;
  Py_ssize_t itemsize_ = 8;
};

// The items a copy holds, read as any other.
template <class J>
Items<J> items_of(const J *p) {
  return Items<J>(p, static_cast<Py_ssize_t>(sizeof(J)));
}

// The item size of the copies of a matrix's index arrays: SciPy's kernels take one index type for
// all of them, int32 when every source type fits in one, else int64.
Py_ssize_t copy_itemsize(std::initializer_list<const IndexArray *> arrays) {
  for (const IndexArray *a : arrays) {
    if (!a->fits_int32()) return 8;
  }
  return 4;
}

// Every index of [0, n) in [0, limit): else `above(max)` or `below(min)` names the fault. With
// `out`, the indices are copied there as they are tested, each read once.
template <class Above, class Below>
void check_range(const IndexArray &a, Py_ssize_t n, Py_ssize_t limit, Above above, Below below,
                 const SealedIndices *out = nullptr) {
  if (n <= 0) return;
  a.visit([&](auto items) {
    const bool outside =
        out == nullptr ? any_outside(items, n, limit)
                       : out->visit([&](auto *copy) { return any_outside(items, n, limit, copy); });
    if (!outside) return;
    // SciPy's order: an index too large is named before a negative one.
    auto [lo, hi] = extremes(items, n);
    if (std::cmp_greater_equal(hi, limit)) above(std::to_string(hi));
    below(std::to_string(lo));
  });
}

// ---- Formats -----------------------------------------------------------------------------------

// SciPy's formats and their classes, matrix and array.
struct FormatClasses {
  const char *format;
  const Name *matrix, *array;
};
const FormatClasses kFormats[] = {
    {"csr", &kCsrMatrix, &kCsrArray}, {"csc", &kCscMatrix, &kCscArray},
    {"coo", &kCooMatrix, &kCooArray}, {"bsr", &kBsrMatrix, &kBsrArray},
    {"dia", &kDiaMatrix, &kDiaArray}, {"lil", &kLilMatrix, &kLilArray},
    {"dok", &kDokMatrix, &kDokArray},
};

// The module `name` (a new reference): from sys.modules when it is loaded, else imported.
py::object loaded_module(const Name &name) {
  if (PyObject *loaded = PyImport_GetModule(name.ptr())) return steal(loaded);
  throw_if_pending();
  return steal(PyImport_Import(name.ptr()));
}

// The one of SciPy's classes that a matrix is an instance of: its format, and the class of that
// format and kind (matrix or array) as SciPy defines it, in which the checked copies are made.
struct SparseClass {
  const char *format = nullptr;  // null for an object of none of SciPy's classes
  py::object cls;
};

// The one of SciPy's classes that A is an instance of.
SparseClass class_of(py::handle A) {
  PyObject *loaded = PyImport_GetModule(kScipySparse.ptr());
  if (loaded == nullptr) {
    throw_if_pending();
    return {};
  }
  py::object sparse = steal(loaded);
  constexpr std::size_t n = std::size(kFormats);
  std::array<py::object, 2 * n> classes;
  auto *type = reinterpret_cast<PyObject *>(Py_TYPE(A.ptr()));
  // The exact classes first, in the order of how often they come: a look-up each, no walk of a
  // class's bases.
  for (std::size_t i = 0; i < 2 * n; ++i) {
    const FormatClasses &f = kFormats[i / 2];
    PyObject *cls = nullptr;
    check(PyObject_GetOptionalAttr(sparse.ptr(), (i % 2 == 0 ? f.matrix : f.array)->ptr(), &cls));
    classes[i] = py::reinterpret_steal<py::object>(cls);
    if (cls == type) return {f.format, classes[i]};
  }
  for (std::size_t i = 0; i < 2 * n; ++i) {
    if (classes[i] && PyType_Check(classes[i].ptr()) &&
        PyObject_TypeCheck(A.ptr(), reinterpret_cast<PyTypeObject *>(classes[i].ptr()))) {
      return {kFormats[i / 2].format, classes[i]};
    }
  }
  return {};
}

std::string repr_text(py::handle obj) {
  py::object text = steal(PyObject_Repr(obj.ptr()));
  const char *utf8 = PyUnicode_AsUTF8(text.ptr());
  if (utf8 == nullptr) throw_pending();
  return utf8;
}

// The format A is checked as, which SciPy's conversions and this system's read by A's class in
// some places and by its `format` in others: the two must agree. An object of no SciPy class
// (none passes issparse today) is taken by its `format` when SciPy defines it.
SparseClass format_of(py::handle A, const Fault &fault) {
  py::object given = getattr(A, kFormat);
  const char *text = PyUnicode_Check(given.ptr()) ? PyUnicode_AsUTF8(given.ptr()) : nullptr;
  if (text == nullptr) PyErr_Clear();  // a str that does not encode names no format either
  SparseClass of_class = class_of(A);
  if (of_class.format != nullptr) {
    if (text == nullptr || std::strcmp(text, of_class.format) != 0) {
      fault.type("format " + repr_text(given) + " is not that of its class, '" + of_class.format +
                 "'");
    }
    return of_class;
  }
  const auto known = std::find_if(
      std::begin(kFormats), std::end(kFormats),
      [&](const FormatClasses &f) { return text != nullptr && std::strcmp(f.format, text) == 0; });
  if (known == std::end(kFormats)) fault.type("unknown format " + repr_text(given));
  return {known->format, py::object()};
}

// A matrix of `like`'s class as cls.__new__(cls) leaves it, of the given shape, with the attributes
// every constructor of the class sets first (`maxprint` as `source` holds it); the caller adds the
// arrays of the format.
py::object bare_matrix(const SparseClass &like, const std::vector<Py_ssize_t> &shape,
                       py::handle source) {
  auto *type = reinterpret_cast<PyTypeObject *>(like.cls.ptr());
  py::tuple no_args;
  py::object m = steal(type->tp_new(type, no_args.ptr(), nullptr));
  py::tuple dims(shape.size());
  for (std::size_t i = 0; i < shape.size(); ++i) {
    PyTuple_SET_ITEM(dims.ptr(), static_cast<Py_ssize_t>(i), check(PyLong_FromSsize_t(shape[i])));
  }
  setattr(m, kUnderShape, dims);
  PyObject *maxprint = nullptr;
  if (check(PyObject_GetOptionalAttr(source.ptr(), kMaxprint.ptr(), &maxprint)) > 0) {
    setattr(m, kMaxprint, steal(maxprint));
  }
  return m;
}

// ---- Matrices vouched for -----------------------------------------------------------------------

// The coordinate arrays of a COO matrix, one per axis; matrices of older releases keep them as row
// and col.
py::object coordinate_arrays(py::handle A) {
  if (PyObject *c = PyObject_GetAttr(A.ptr(), kCoords.ptr())) {
    return steal(PySequence_Tuple(py::reinterpret_steal<py::object>(c).ptr()));
  }
  PyErr_Clear();
  return py::make_tuple(getattr(A, kRow), getattr(A, kCol));
}

// The arrays whose values mark_well_formed vouches for: the pointer and index arrays of a CSR or
// CSC matrix, the coordinate arrays of a COO matrix; none for other formats.
std::vector<py::object> vouchable_arrays(py::handle A, const std::string &format) {
  if (format == "csr" || format == "csc") return {getattr(A, kIndptr), getattr(A, kIndices)};
  std::vector<py::object> arrays;
  if (format == "coo") {
    for (py::handle c : coordinate_arrays(A))
      arrays.push_back(py::reinterpret_borrow<py::object>(c));
  }
  return arrays;
}

// The registry of the matrices vouched for. Python code must not be able to write it, so it is
// plain C++ data held in the interpreter's state dictionary, which only C code reaches: a capsule
// under kVouchedRegistry, made by the first module that vouches for a matrix. Every module links
// its own copy of this file; the capsule carries the entry points of the module that made it, and
// every module goes through those, so one copy of the code ever touches the table. Records are
// plain data, copied in and out under the registry's lock; the references they hold are released
// outside it, since a release may run any Python code, a weak reference's callback included.

constexpr const char *kRegistryCapsule = "voviride.sparse.vouched.1";
constexpr std::size_t kMaxVouchedArrays = 2;  // CSR and CSC: indptr, indices; COO: one per axis
constexpr std::size_t kFormatText = 8;        // room for an item format such as "<q"

// One index array as it was vouched for: the array (a reference the record owns, so that its
// address names it while the record lives) and its buffer.
struct VouchedArray {
  PyObject *array;
  const void *buf;
  Py_ssize_t length, stride, itemsize;
  char format[kFormatText];
};

// One matrix vouched for.
struct Voucher {
  PyObject *weak;  // owned: a weak reference to the matrix, whose callback drops the record
  char format[4];
  Py_ssize_t rows, cols;
  std::size_t count;
  VouchedArray arrays[kMaxVouchedArrays];
};

// Copies the text `in` into `out` when it fits there with its NUL.
template <std::size_t N>
bool copy_text(char (&out)[N], const char *in) {
  const std::size_t n = std::strlen(in);
  if (n >= N) return false;
  std::memcpy(out, in, n + 1);
  return true;
}

void release(const Voucher &v) {
  for (std::size_t i = 0; i < v.count; ++i) Py_DECREF(v.arrays[i].array);
  Py_DECREF(v.weak);
}

// The entry points, each under the registry's lock: put stores `record` under `matrix` and hands
// back in `old` a record it replaces (1; 0 without one; -1, with nothing stored, when memory runs
// out); find copies out the record of `matrix`; drop removes it when it is the record of `weak`.
struct RegistryApi {
  void *state;
  int (*put)(void *state, const void *matrix, const Voucher &record, Voucher &old) noexcept;
  bool (*find)(void *state, const void *matrix, Voucher &out) noexcept;
  bool (*drop)(void *state, const void *matrix, const PyObject *weak, Voucher &out) noexcept;
};

struct RegistryState {
  PyMutex mutex{};
  std::unordered_map<const void *, Voucher> records;
};

class RegistryLock {
 public:
  explicit RegistryLock(void *state) : state_(*static_cast<RegistryState *>(state)) {
    PyMutex_Lock(&state_.mutex);
  }
  ~RegistryLock() { PyMutex_Unlock(&state_.mutex); }
  RegistryLock(const RegistryLock &) = delete;
  RegistryLock &operator=(const RegistryLock &) = delete;
  std::unordered_map<const void *, Voucher> &records() { return state_.records; }

 private:
  RegistryState &state_;
};

int registry_put(void *state, const void *matrix, const Voucher &record, Voucher &old) noexcept {
  RegistryLock lock(state);
  try {
    auto [at, fresh] = lock.records().try_emplace(matrix, record);
    if (fresh) return 0;
    old = std::exchange(at->second, record);
    return 1;
  } catch (const std::bad_alloc &) {
    return -1;
  }
}

bool registry_find(void *state, const void *matrix, Voucher &out) noexcept {
  RegistryLock lock(state);
  auto at = lock.records().find(matrix);
  if (at == lock.records().end()) return false;
  out = at->second;
  return true;
}

bool registry_drop(void *state, const void *matrix, const PyObject *weak, Voucher &out) noexcept {
  RegistryLock lock(state);
  auto at = lock.records().find(matrix);
  if (at == lock.records().end() || at->second.weak != weak) return false;
  out = at->second;
  lock.records().erase(at);
  return true;
}

// The capsule's destructor, when the interpreter's state dictionary goes: nothing else holds the
// capsule then, so the table is taken without the lock.
void destroy_registry(PyObject *capsule) {
  auto *api = static_cast<RegistryApi *>(PyCapsule_GetPointer(capsule, kRegistryCapsule));
  if (api == nullptr) {
    PyErr_Clear();
    return;
  }
  auto *state = static_cast<RegistryState *>(api->state);
  std::unordered_map<const void *, Voucher> records = std::move(state->records);
  delete state;
  delete api;
  for (const auto &entry : records) release(entry.second);
}

// The interpreter's registry (a new reference to its capsule), made first when `create`; null
// when there is none.
py::object registry(bool create) {
  PyObject *dict = PyInterpreterState_GetDict(PyInterpreterState_Get());
  if (dict == nullptr) return py::object();
  PyObject *found = nullptr;
  check(PyDict_GetItemRef(dict, kVouchedRegistry.ptr(), &found));
  if (found == nullptr && create) {
    auto state = std::make_unique<RegistryState>();
    auto api = std::make_unique<RegistryApi>(
        RegistryApi{state.get(), registry_put, registry_find, registry_drop});
    py::object made = steal(PyCapsule_New(api.get(), kRegistryCapsule, destroy_registry));
    state.release();  // the capsule owns both now
    api.release();
    // setdefault keeps exactly one, however many threads make one at once.
    check(PyDict_SetDefaultRef(dict, kVouchedRegistry.ptr(), made.ptr(), &found));
  }
  py::object capsule = py::reinterpret_steal<py::object>(found);
  if (!capsule || !PyCapsule_IsValid(capsule.ptr(), kRegistryCapsule)) return py::object();
  return capsule;
}

const RegistryApi &api_of(const py::object &capsule) {
  return *static_cast<const RegistryApi *>(PyCapsule_GetPointer(capsule.ptr(), kRegistryCapsule));
}

// The callback of a voucher's weak reference, whose self is the matrix's address: drops the
// record when the matrix goes. It is called while the matrix is destroyed, before its memory can
// serve another object.
PyObject *drop_voucher(PyObject *address, PyObject *weak) {
  Entered entered;
  void *matrix = PyLong_AsVoidPtr(address);
  if (matrix == nullptr && PyErr_Occurred()) return nullptr;
  try {
    py::object capsule = registry(false);
    Voucher dropped{};
    if (capsule && api_of(capsule).drop(api_of(capsule).state, matrix, weak, dropped)) {
      release(dropped);
    }
  } catch (...) {
    translate_current_exception();
    return nullptr;
  }
  Py_RETURN_NONE;
}

PyMethodDef kDropVoucher = {"_drop_voucher", drop_voucher, METH_O, nullptr};

// Whether NumPy never lets anyone write `arr`, whose buffer is the read-only `view`, nor make it
// writable: a NumPy array (not of a subclass, which could tell another base) that lies over the
// memory of a bytes object, directly or as a view of an array that does (NumPy gives a view of a
// view the first array as its base).
bool sealed(py::handle arr, const Py_buffer &view) {
  if (view.readonly == 0 || !is_exact_ndarray(arr)) return false;
  // Borrowed: an array's base never changes, and the array holds it.
  PyObject *base = array_base(arr);
  if (base != nullptr && Py_TYPE(base) == Py_TYPE(arr.ptr())) base = array_base(base);
  return base != nullptr && PyBytes_CheckExact(base);
}

// One index array as the matrix holds it, and as it was read.
struct HeldIndex {
  py::handle array;
  const IndexArray *read;
};

// Whether A was vouched for as it stands: in `format`, of `shape`, holding exactly `held`, each
// array with the buffer and item format it was vouched for with and read as it is. The record's
// arrays were alive under the registry's lock, as `held` are, so equal addresses are one object.
bool vouched(py::handle A, const std::string &format, const std::vector<Py_ssize_t> &shape,
             std::span<const HeldIndex> held) {
  py::object capsule = registry(false);
  Voucher v{};
  if (!capsule || !api_of(capsule).find(api_of(capsule).state, A.ptr(), v)) return false;
  if (format != v.format || shape.size() != 2 || shape[0] != v.rows || shape[1] != v.cols ||
      held.size() != v.count) {
    return false;
  }
  for (std::size_t i = 0; i < v.count; ++i) {
    const VouchedArray &a = v.arrays[i];
    const IndexArray &now = *held[i].read;
    const Py_buffer &view = now.caller_view();
    if (a.array != held[i].array.ptr() || !now.read_only_native() || view.ndim != 1 ||
        a.buf != view.buf || a.length != view.shape[0] || a.stride != now.stride() ||
        a.itemsize != view.itemsize || view.format == nullptr ||
        std::strcmp(a.format, view.format) != 0) {
      return false;
    }
  }
  return true;
}

// ---- Compressed formats: CSR, CSC, BSR --------------------------------------------------------

// The checks of a compressed matrix's pointer array `p` (lines + 1 items) that need no walk, in
// SciPy's order with the lengths of the index and data arrays: p starts at 0 and its last entry
// lies within the index array. Returns that last entry, the number of stored entries (a negative
// one fails the order test after).
template <class P>
Py_ssize_t check_pointer_ends(const Items<P> &p, Py_ssize_t lines, Py_ssize_t indices,
                              Py_ssize_t data, const Fault &fault) {
  if (p[0] != 0) fault.value("index pointer should start with 0");
  if (indices != data) fault.value("indices and data should have the same size");
  const P last = p[lines];
  if (std::cmp_greater(last, indices)) {
    fault.value(
        "Last value of index pointer should be less than the size of index and data arrays");
  }
  return static_cast<Py_ssize_t>(last);
}

// The first n items of `arr` (the leading blocks of a BSR matrix's data); arr itself when it has
// no more.
py::object leading(py::handle arr, Py_ssize_t have, Py_ssize_t n) {
  if (n >= have) return py::reinterpret_borrow<py::object>(arr);
  return steal(PySequence_GetSlice(arr.ptr(), 0, std::max<Py_ssize_t>(n, 0)));
}

// Checks A's arrays; with `copy`, returns a new matrix of A's class over the arrays as they were
// checked: the pointers copied first and checked in the copy, each index tested as it is copied.
py::object check_compressed(py::handle A, const SparseClass &kind, const Fault &fault, bool copy) {
  const std::string format = kind.format;
  const bool bsr = format == "bsr";
  std::vector<Py_ssize_t> shape = shape_of(A, fault);
  py::object indptr_arr = getattr(A, kIndptr), indices_arr = getattr(A, kIndices);
  IndexArray indptr(indptr_arr, "indptr", fault);
  IndexArray indices(indices_arr, "indices", fault);
  py::object data_arr = getattr(A, kData);
  std::vector<Py_ssize_t> data = value_dims(data_arr, fault);
  if (bsr) {
    if (indices.ndim() != 1 || indptr.ndim() != 1) fault.value("indices, and indptr should be 1-D");
    if (data.size() != 3) fault.value("data should be 3-D");
  } else if (indptr.ndim() != 1 || indices.ndim() != 1 || data.size() != 1) {
    fault.value("data, indices, and indptr should be 1-D");
  }
  // Lines along the compressed dimension, positions along the other (a one-dimensional CSR
  // array is one row).
  Py_ssize_t lines = 1, positions = 0;
  if (shape.size() == 1 && format == "csr") {
    positions = shape[0];
  } else if (shape.size() == 2) {
    lines = format == "csc" ? shape[1] : shape[0];
    positions = format == "csc" ? shape[0] : shape[1];
  } else {
    fault.value("shape " + shape_text(shape) + " does not suit the " + format + " format");
  }
  if (bsr) {
    const Py_ssize_t R = data[1], C = data[2];
    if (R <= 0 || C <= 0) fault.value("invalid blocksize=" + shape_text({R, C}));
    if (lines % R != 0 || positions % C != 0) fault.value("shape must be multiple of blocksize");
    lines /= R;
    positions /= C;
  }

  if (indptr.size() != lines + 1) {
    std::string size = std::to_string(indptr.size()), want = std::to_string(lines + 1);
    fault.value(bsr ? "index pointer size (" + size + ") should be (" + want + ")"
                    : "index pointer size " + size + " should be " + want);
  }
  // The arrays of a matrix vouched for are read in place: nothing can write them, and their
  // pointers and indices were checked when they were made.
  const HeldIndex held[] = {{indptr_arr, &indptr}, {indices_arr, &indices}};
  const bool trusted = !bsr && vouched(A, format, shape, held);
  if (trusted && indices.size() != data[0]) {
    fault.value("indices and data should have the same size");
  }
  py::object ptr_out = indptr_arr, ind_out = indices_arr;
  Py_ssize_t nnz = 0;
  if (!trusted) {
    SealedIndices ptr_copy, ind_copy;
    const auto ends = [&](auto p) {
      return check_pointer_ends(p, lines, indices.size(), data[0], fault);
    };
    if (copy) {
      const Py_ssize_t itemsize = copy_itemsize({&indptr, &indices});
      ptr_copy = SealedIndices(lines + 1, itemsize);
      ptr_copy.visit(
          [&](auto *out) { indptr.visit([&](auto p) { copy_items(p, lines + 1, out); }); });
      nnz = ptr_copy.visit([&](auto *p) { return ends(items_of(p)); });
      ind_copy = SealedIndices(nnz, itemsize);
    } else {
      nnz = indptr.visit(ends);
    }
    check_range(
        indices, nnz, positions,
        [&](const std::string &max) {
          fault.value(bsr ? "column index values must be < " + std::to_string(positions) +
                                " (now max " + max + ")"
                          : "indices must be < " + std::to_string(positions));
        },
        [&](const std::string &) {
          fault.value(bsr ? "column index values must be >= 0" : "indices must be >= 0");
        },
        copy ? &ind_copy : nullptr);
    const bool ordered =
        copy ? ptr_copy.visit([&](auto *p) { return never_falls(items_of(p), lines + 1); })
             : indptr.visit([&](auto p) { return never_falls(p, lines + 1); });
    if (!ordered) {
      fault.value(bsr ? "index pointer values must form a non-decreasing sequence"
                      : "indptr must be a non-decreasing sequence");
    }
    if (!copy) return py::object();
    ptr_out = ptr_copy.array();
    ind_out = ind_copy.array();
  } else {
    if (!copy) return py::object();
    nnz = indices.size();
  }
  // SciPy's constructor keeps the same: the stored entries, and no index or value past them.
  py::object m = bare_matrix(kind, shape, A);
  setattr(m, kData, leading(data_arr, data[0], nnz));
  setattr(m, kIndices, ind_out);
  setattr(m, kIndptr, ptr_out);
  return m;
}

// ---- COO ----------------------------------------------------------------------------------------

// Checks A's arrays; with `copy`, returns a new matrix of A's class over the arrays as they were
// checked: each coordinate tested as it is copied.
py::object check_coo(py::handle A, const SparseClass &kind, const Fault &fault, bool copy) {
  std::vector<Py_ssize_t> shape = shape_of(A, fault);
  py::object coords = coordinate_arrays(A);
  const Py_ssize_t axes = PyTuple_GET_SIZE(coords.ptr());
  if (axes != static_cast<Py_ssize_t>(shape.size())) {
    fault.value("mismatching number of index arrays for shape; got " + std::to_string(axes) +
                ", expected " + std::to_string(shape.size()));
  }
  py::object data_arr = getattr(A, kData);
  std::vector<Py_ssize_t> data = value_dims(data_arr, fault);
  std::vector<std::string> labels;
  for (Py_ssize_t i = 0; i < axes; ++i) labels.push_back("index array " + std::to_string(i));
  std::vector<std::unique_ptr<IndexArray>> index;
  for (Py_ssize_t i = 0; i < axes; ++i) {
    index.push_back(
        std::make_unique<IndexArray>(PyTuple_GET_ITEM(coords.ptr(), i), labels[i].c_str(), fault));
  }
  bool flat = data.size() == 1;
  for (const auto &a : index) flat &= a->ndim() == 1;
  if (!flat) fault.value("coordinates and data arrays must be 1-D");
  for (const auto &a : index) {
    if (a->size() != data[0]) fault.value("all index and data arrays must have the same length");
  }
  std::vector<HeldIndex> held;
  for (Py_ssize_t i = 0; i < axes; ++i) {
    held.push_back({PyTuple_GET_ITEM(coords.ptr(), i), index[static_cast<size_t>(i)].get()});
  }
  py::object coords_out = coords;
  if (!vouched(A, "coo", shape, held)) {
    // SciPy keeps the coordinates of more than two axes as int64.
    Py_ssize_t itemsize = shape.size() > 2 ? 8 : 4;
    for (const auto &a : index) itemsize = std::max(itemsize, copy_itemsize({a.get()}));
    py::tuple copies(copy ? axes : 0);
    for (Py_ssize_t i = 0; i < axes; ++i) {
      SealedIndices out;
      if (copy) out = SealedIndices(data[0], itemsize);
      const std::string axis = std::to_string(i);
      check_range(
          *index[i], data[0], shape[i],
          [&](const std::string &max) {
            fault.value("axis " + axis + " index " + max + " exceeds matrix dimension " +
                        std::to_string(shape[i]));
          },
          [&](const std::string &min) { fault.value("negative axis " + axis + " index: " + min); },
          copy ? &out : nullptr);
      if (copy) PyTuple_SET_ITEM(copies.ptr(), i, out.array().inc_ref().ptr());
    }
    coords_out = copies;
  }
  if (!copy) return py::object();
  py::object m = bare_matrix(kind, shape, A);
  setattr(m, kCoords, coords_out);
  setattr(m, kData, data_arr);
  // The flag as SciPy's own copy keeps it: a wrong one gives wrong sums, never a wrong index.
  PyObject *canonical = nullptr;
  const bool flagged =
      check(PyObject_GetOptionalAttr(A.ptr(), kHasCanonicalFormat.ptr(), &canonical)) > 0 &&
      truth(steal(canonical));
  setattr(m, kHasCanonicalFormat, py::bool_(flagged));
  return m;
}

// ---- DIA ----------------------------------------------------------------------------------------

// Checks A's arrays; with `copy`, returns a new matrix of A's class over the offsets as they were
// copied, then checked.
py::object check_dia(py::handle A, const SparseClass &kind, const Fault &fault, bool copy) {
  IndexArray offsets(getattr(A, kOffsets), "offsets", fault);
  py::object data_arr = getattr(A, kData);
  std::vector<Py_ssize_t> data = value_dims(data_arr, fault);
  if (offsets.ndim() != 1) fault.value("offsets array must have rank 1");
  if (data.size() != 2) fault.value("data array must have rank 2");
  if (data[0] != offsets.size()) {
    fault.value("number of diagonals (" + std::to_string(data[0]) +
                ") does not match the number of offsets (" + std::to_string(offsets.size()) + ")");
  }
  std::vector<long long> seen(static_cast<size_t>(offsets.size()));
  offsets.visit([&](auto o) { copy_items(o, offsets.size(), seen.data()); });
  SealedIndices out;
  if (copy) {
    out = SealedIndices(offsets.size(), copy_itemsize({&offsets}));
    out.visit([&](auto *p) { copy_items(items_of(seen.data()), offsets.size(), p); });
  }
  std::sort(seen.begin(), seen.end());
  if (std::adjacent_find(seen.begin(), seen.end()) != seen.end()) {
    fault.value("offset array contains duplicate values");
  }
  if (!copy) return py::object();
  py::object m = bare_matrix(kind, shape_of(A, fault), A);
  setattr(m, kData, data_arr);
  setattr(m, kOffsets, out.array());
  return m;
}

// ---- LIL ----------------------------------------------------------------------------------------

// The lists of one LIL array (`rows` or `data`): an object array of one list per row.
class RowLists {
 public:
  RowLists(py::handle arr, const char *label, Py_ssize_t rows, const Fault &fault) {
    bool ok = buffer_.try_acquire(arr, PyBUF_RECORDS_RO);
    const Py_buffer &v = buffer_.view();
    if (!ok || buffer_.item_code() != 'O' || v.ndim != 1 || v.shape[0] != rows) {
      fault.value(std::string(label) + " should be an object array of shape (" +
                  std::to_string(rows) + ",)");
    }
  }
  // Row i's list (a new reference), or None when the item is no list.
  py::object list(Py_ssize_t i) const {
    const Py_buffer &v = buffer_.view();
    PyObject *item;
    std::memcpy(&item, static_cast<const char *>(v.buf) + i * v.strides[0], sizeof item);
    py::object held = py::reinterpret_borrow<py::object>(item);
    return PyList_Check(item) ? held : py::none();
  }

 private:
  Buffer buffer_;
};

// A list of the items of `list` (a new reference): with `copy` a new list, which no other code
// holds, else `list` itself.
py::object own_list(const py::object &list, bool copy) {
  return copy ? steal(PySequence_List(list.ptr())) : list;
}

// Checks A's lists; with `copy`, returns a new matrix of A's class over copies of every row's two
// lists, made first and checked then.
py::object check_lil(py::handle A, const SparseClass &kind, const Fault &fault, bool copy) {
  std::vector<Py_ssize_t> shape = shape_of(A, fault);
  if (shape.size() != 2)
    fault.value("shape " + shape_text(shape) + " does not suit the lil format");
  RowLists rows(getattr(A, kRows), "rows", shape[0], fault);
  RowLists data(getattr(A, kData), "data", shape[0], fault);
  py::object rows_out, data_out;
  std::optional<BufferView<PyObject *>> row_slots, data_slots;
  if (copy) {
    py::object empty = getattr(loaded_module(kNumpy), kEmpty);
    py::int_ count(shape[0]);
    py::str object("O");
    rows_out = steal(PyObject_CallFunctionObjArgs(empty.ptr(), count.ptr(), object.ptr(), nullptr));
    data_out = steal(PyObject_CallFunctionObjArgs(empty.ptr(), count.ptr(), object.ptr(), nullptr));
    row_slots.emplace(rows_out, PyBUF_WRITABLE);
    data_slots.emplace(data_out, PyBUF_WRITABLE);
  }
  for (Py_ssize_t i = 0; i < shape[0]; ++i) {
    py::object columns = rows.list(i), values = data.list(i);
    const std::string row = std::to_string(i);
    if (columns.is_none() || values.is_none()) fault.type("row " + row + " is not a list");
    columns = own_list(columns, copy);
    values = own_list(values, copy);
    const Py_ssize_t n = PyList_GET_SIZE(columns.ptr());
    if (PyList_GET_SIZE(values.ptr()) != n) {
      fault.value("row " + row + " holds " + std::to_string(n) + " indices and " +
                  std::to_string(PyList_GET_SIZE(values.ptr())) + " values");
    }
    for (Py_ssize_t k = 0; k < PyList_GET_SIZE(columns.ptr()); ++k) {
      py::object j = list_item(columns, k);
      if (!PyIndex_Check(j.ptr()))
        fault.type("row " + row + " holds a column index that is no integer");
      py::object col = steal(PyNumber_Index(j.ptr()));
      int overflow = 0;
      long long c = PyLong_AsLongLongAndOverflow(col.ptr(), &overflow);
      if (overflow > 0 || (overflow == 0 && c >= shape[1])) {
        fault.value("indices must be < " + std::to_string(shape[1]));
      }
      if (overflow < 0 || c < 0) fault.value("indices must be >= 0");
    }
    if (copy) {
      store((*row_slots)[i], std::move(columns));
      store((*data_slots)[i], std::move(values));
    }
  }
  if (!copy) return py::object();
  row_slots.reset();
  data_slots.reset();
  py::object m = bare_matrix(kind, shape, A);
  setattr(m, kDtype, getattr(A, kDtype));
  setattr(m, kRows, rows_out);
  setattr(m, kData, data_out);
  return m;
}

// Asks the kernel to back a large block with huge pages, as NumPy does for its own allocations of
// this size and more: first touching the memory then costs markedly less.
void advise_huge_pages([[maybe_unused]] char *p, [[maybe_unused]] Py_ssize_t bytes) {
#if defined(__linux__) && defined(MADV_HUGEPAGE)
  constexpr Py_ssize_t kAdviceBytes = Py_ssize_t{4} << 20;
  constexpr std::uintptr_t kPage = 4096;
  if (bytes < kAdviceBytes) return;
  const std::uintptr_t start = (reinterpret_cast<std::uintptr_t>(p) + kPage - 1) & ~(kPage - 1);
  const std::uintptr_t end =
      reinterpret_cast<std::uintptr_t>(p) + static_cast<std::uintptr_t>(bytes);
  if (end > start) madvise(reinterpret_cast<void *>(start), end - start, MADV_HUGEPAGE);
#endif
}

}  // namespace

namespace {

// Checks A, then, with `copy`, returns the copy of A that the check made, vouched for when its
// format has a record; A itself for a format that is left to SciPy (DOK) or an object of none of
// SciPy's classes, of which no copy can be made.
py::object check_matrix(py::handle A, const char *what, bool copy) {
  Fault fault(what);
  const SparseClass kind = format_of(A, fault);
  const std::string format = kind.format;
  py::object made;
  if (format == "csr" || format == "csc" || format == "bsr") {
    made = check_compressed(A, kind, fault, copy && kind.cls);
  } else if (format == "coo") {
    made = check_coo(A, kind, fault, copy && kind.cls);
  } else if (format == "dia") {
    made = check_dia(A, kind, fault, copy && kind.cls);
  } else if (format == "lil") {
    made = check_lil(A, kind, fault, copy && kind.cls);
  }
  if (!made) return copy ? py::reinterpret_borrow<py::object>(A) : py::object();
  mark_well_formed(made);
  return made;
}

// scipy.sparse.issparse(obj); false while scipy.sparse is not loaded, when no object is one of
// its matrices.
bool is_sparse(py::handle obj) {
  PyObject *loaded = PyImport_GetModule(kScipySparse.ptr());
  if (loaded == nullptr) {
    throw_if_pending();
    return false;
  }
  py::object issparse = getattr(py::reinterpret_steal<py::object>(loaded), kIssparse);
  return truth(steal(PyObject_CallOneArg(issparse.ptr(), obj.ptr())));
}

}  // namespace

void check_sparse(py::handle A, const char *what) {
  check_matrix(A, what, false);
}

bool is_sealed(py::handle arr) {
  Buffer buffer;
  return buffer.try_acquire(arr, PyBUF_RECORDS_RO) && sealed(arr, buffer.view());
}

py::object checked_copy(py::handle A, const char *what) {
  return check_matrix(A, what, true);
}

py::object checked_copy_if_sparse(py::handle obj, const char *what) {
  if (!is_sparse(obj)) return py::reinterpret_borrow<py::object>(obj);
  return check_matrix(obj, what, true);
}

// The bytes object's items lie where an int64 may be read.
static_assert(offsetof(PyBytesObject, ob_sval) % alignof(std::int64_t) == 0);

py::object new_sealed_indices(Py_ssize_t n, Py_ssize_t itemsize, void **items) {
  const Py_ssize_t bytes = n * itemsize;
  py::object store = steal(PyBytes_FromStringAndSize(nullptr, bytes));
  char *p = PyBytes_AS_STRING(store.ptr());
  advise_huge_pages(p, bytes);
  py::object whole = vector_over(store, p, n, itemsize == 4 ? NumKind::kInt32 : NumKind::kInt64);
  // A view, whose base is an array: SciPy reads the size of an index array's base.
  py::object view = view_of(whole);
  *items = p;
  return view;
}

void mark_well_formed(py::handle A) {
  const char *format = class_of(A).format;
  if (format == nullptr) return;
  std::vector<py::object> arrays = vouchable_arrays(A, format);
  std::vector<Py_ssize_t> shape = shape_of(A, Fault("matrix"));
  if (arrays.empty() || arrays.size() > kMaxVouchedArrays || shape.size() != 2) return;
  Voucher v{};
  if (!copy_text(v.format, format)) return;
  v.rows = shape[0];
  v.cols = shape[1];
  v.count = arrays.size();
  for (std::size_t i = 0; i < v.count; ++i) {
    Buffer buffer(arrays[i], PyBUF_RECORDS_RO);
    const Py_buffer &b = buffer.view();
    if (b.ndim != 1 || b.format == nullptr || !sealed(arrays[i], b)) return;
    VouchedArray &a = v.arrays[i];
    a = VouchedArray{arrays[i].ptr(), b.buf,
                     b.shape[0],      b.strides != nullptr ? b.strides[0] : b.itemsize,
                     b.itemsize,      {}};
    if (!copy_text(a.format, b.format)) return;
  }
  py::object address = steal(PyLong_FromVoidPtr(A.ptr()));
  py::object callback = steal(PyCFunction_New(&kDropVoucher, address.ptr()));
  py::object weak = steal(PyWeakref_NewRef(A.ptr(), callback.ptr()));
  py::object capsule = registry(true);
  if (!capsule) return;
  // The record owns its references from here on.
  for (std::size_t i = 0; i < v.count; ++i) Py_INCREF(v.arrays[i].array);
  v.weak = weak.release().ptr();
  Voucher old{};
  const int put = api_of(capsule).put(api_of(capsule).state, A.ptr(), v, old);
  if (put < 0) release(v);  // out of memory: A is walked at each entry instead
  if (put > 0) release(old);
}

}  // namespace vov::rt
