// Module _rawload: whole models and quadratic objective terms loaded straight from the caller's
// typed buffers in one library call each, with optional checks that explain a wrong buffer first.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <optional>
#include <span>
#include <type_traits>
#include <vector>

#include "voviride/runtime/runtime.h"
#include "voviride/vln.h"

namespace {
namespace py = pybind11;
namespace rt = vov::rt;
namespace capi = vov::capi;

// The loaders hand the caller's memory to the library as these C types, so a platform where one
// of the widths differs is refused when the module is built.
static_assert(sizeof(double) == 8, "Platform issue: sizeof(double) = ");
static_assert(sizeof(int) == 4, "Platform issue: sizeof(int) = ");
static_assert(sizeof(std::ptrdiff_t) == 8, "Platform issue: sizeof(ptrdiff_t) = ");
static_assert(sizeof(std::size_t) == 8, "Platform issue: sizeof(size_t) = ");

const rt::Name kEnv{"Env"};
const rt::Name kModel{"Model"};
const rt::Name kVelnorErrorName{"VelnorError"};
const rt::Name kVLN{"VLN"};
const rt::Name kMaxInt{"MAXINT"};
const rt::Name kCEnv{"_cenv"};
const rt::Name kCModel{"_cmodel"};
const rt::Name kLoadModelCheckArgs{"_load_model_check_args"};
const rt::Name kAddQpTermsCheckArgs{"_add_qp_terms_check_args"};

// ---- Typed buffer views ------------------------------------------------------------------------
// The loaders accept strided column starts and lengths and explain a wrong buffer in their own
// texts, so they check a buffer's description here and hold it with the runtime's rt::Buffer.

// The element types the loaders know by name. A buffer holds elements of a type when its format
// occurs as a substring of the accepted characters and its item size matches; so a byte-order
// prefix or a repeat count is refused, and a signed 64-bit array is no uint64 buffer.
enum class Elem { kInt32, kUInt64, kFloat64 };

struct ElemInfo {
  const char *name;     // as messages show it
  const char *formats;  // the accepted format characters
  Py_ssize_t itemsize;
};

constexpr ElemInfo elem_info(Elem e) {
  switch (e) {
    case Elem::kInt32:
      return {"int32", "il", 4};
    case Elem::kUInt64:
      return {"uint64", "ILQ", 8};
    case Elem::kFloat64:
      return {"float64", "fd", 8};
  }
  return {"", "", 0};
}

template <class T>
constexpr Elem elem_of() {
  if constexpr (std::is_same_v<T, int>) {
    return Elem::kInt32;
  } else if constexpr (std::is_same_v<T, std::size_t>) {
    return Elem::kUInt64;
  } else {
    static_assert(std::is_same_v<T, double>, "no element type for this C type");
    return Elem::kFloat64;
  }
}

// Layouts a view may have: the loaders need C-contiguous memory; reading column starts and
// lengths element by element also copes with strides.
enum class Layout { kContiguous, kStrided };

// The first failing test of a buffer's description, in the order the checks report them:
// element type, then number of dimensions, then contiguity. Reads no element.
void check_description(const Py_buffer &b, const char *label, Elem elem, Layout layout) {
  const ElemInfo info = elem_info(elem);
  const char *format = b.format != nullptr ? b.format : "B";  // a buffer without format is bytes
  if (b.itemsize != info.itemsize || std::strstr(info.formats, format) == nullptr) {
    rt::raise(PyExc_ValueError, "'%s' array must be %s data type", label, info.name);
  }
  if (b.ndim != 1) rt::raise(PyExc_ValueError, "'%s' array must be 1 dimensional", label);
  if (layout == Layout::kContiguous ? !PyBuffer_IsContiguous(&b, 'C') : b.suboffsets != nullptr) {
    rt::raise(PyExc_ValueError, "'%s' array must be C-contiguous", label);
  }
}

// TypeError "'<label>' (type <type>) cannot be cast to a view", with `cause`, the TypeError of
// the failed buffer request, as its cause, as `raise ... from` leaves it.
[[noreturn]] void raise_not_a_view(const char *label, py::handle obj, py::object cause) {
  py::object error = rt::steal(PyObject_CallOneArg(
      PyExc_TypeError,
      rt::steal(PyUnicode_FromFormat("'%s' (type %S) cannot be cast to a view", label,
                                     reinterpret_cast<PyObject *>(Py_TYPE(obj.ptr()))))
          .ptr()));
  PyException_SetContext(error.ptr(), Py_NewRef(cause.ptr()));  // steals
  PyException_SetCause(error.ptr(), cause.release().ptr());     // steals
  rt::raise_instance(error);
}

// A read-only one-dimensional view of a caller's buffer holding elements of type T, released
// when it goes out of scope. None gives an empty view whose data pointer is null. An object
// without the buffer protocol raises TypeError; a wrong element type, number of dimensions or
// layout ValueError.
template <class T>
class LoaderView {
 public:
  LoaderView(py::handle obj, const char *label, Layout layout = Layout::kContiguous) {
    if (obj.is_none()) return;
    try {
      buffer_.emplace(obj, PyBUF_FULL_RO);
    } catch (py::error_already_set &e) {
      if (!e.matches(PyExc_TypeError)) throw;
      raise_not_a_view(label, obj, py::reinterpret_borrow<py::object>(e.value()));
    }
    check_description(buffer_->view(), label, elem_of<T>(), layout);
  }

  // The elements in place (null for None): only for a contiguous view.
  const T *data() const { return buffer_ ? static_cast<const T *>(buffer_->view().buf) : nullptr; }
  std::span<const T> span() const { return {data(), static_cast<std::size_t>(size())}; }
  Py_ssize_t size() const { return buffer_ ? buffer_->view().shape[0] : 0; }
  // Element i of any layout; copied out, since a stride need not keep elements aligned.
  T at(Py_ssize_t i) const {
    const Py_buffer &v = buffer_->view();
    T value;
    std::memcpy(&value, static_cast<const char *>(v.buf) + i * v.strides[0], sizeof(T));
    return value;
  }

 private:
  std::optional<rt::Buffer> buffer_;  // empty for None
};

// The bytes of a `bytes` or `bytearray` (subclasses included); None gives null where allowed.
// Only the type is tested when the view is made; the address is read by `data()` right before
// the library call, so that Python code run in between (number conversions) cannot leave it
// pointing at a resized bytearray's old storage.
class ByteString {
 public:
  ByteString(py::handle obj, const char *label, bool none_allowed) : obj_(obj) {
    if (none_allowed && obj.is_none()) return;
    if (!PyBytes_Check(obj.ptr()) && !PyByteArray_Check(obj.ptr())) {
      rt::raise(PyExc_TypeError, "'%s' (type %S) must have type 'bytes'", label,
                reinterpret_cast<PyObject *>(Py_TYPE(obj.ptr())));
    }
  }
  const char *data() const {
    if (PyBytes_Check(obj_.ptr())) return PyBytes_AS_STRING(obj_.ptr());
    if (PyByteArray_Check(obj_.ptr())) return PyByteArray_AS_STRING(obj_.ptr());
    return nullptr;
  }
  // The bytes as the NUL-terminated text the library reads for a name (null for None): a NUL
  // among them would end that text early, so it is refused as every other name refuses it.
  const char *c_string() const {
    const char *p = data();
    if (p == nullptr) return nullptr;
    const Py_ssize_t size =
        PyBytes_Check(obj_.ptr()) ? PyBytes_GET_SIZE(obj_.ptr()) : PyByteArray_GET_SIZE(obj_.ptr());
    if (std::memchr(p, '\0', static_cast<size_t>(size)) != nullptr)
      rt::raise(PyExc_ValueError, "embedded null byte");
    return p;
  }

 private:
  py::handle obj_;  // borrowed: an argument of the running call
};

// ---- Checkers ----------------------------------------------------------------------------------

// The typed-buffer checker: the buffer's number of elements, or the first failing check. A
// null `length` skips the length test; otherwise it is compared with Python's `!=`.
Py_ssize_t check_view(const char *label, py::handle obj, Elem elem, py::handle length) {
  // A memoryview, exactly as memoryview(obj) makes it; dropping it releases the buffer.
  PyObject *raw = PyMemoryView_FromObject(obj.ptr());
  if (raw == nullptr) {
    if (PyErr_ExceptionMatches(PyExc_TypeError)) {
      raise_not_a_view(label, obj, py::reinterpret_steal<py::object>(PyErr_GetRaisedException()));
    }
    rt::throw_pending();
  }
  py::object view = py::reinterpret_steal<py::object>(raw);
  const Py_buffer &b = *PyMemoryView_GET_BUFFER(raw);
  check_description(b, label, elem, Layout::kContiguous);
  const Py_ssize_t count = b.shape[0];
  if (length) {
    py::int_ actual(count);
    if (rt::check(PyObject_RichCompareBool(actual.ptr(), length.ptr(), Py_NE))) {
      rt::raise(PyExc_ValueError, "'%s' array must have length %S", label, length.ptr());
    }
  }
  return count;
}

// The byte-string checker.
void check_bytes(const char *label, py::handle obj, py::handle length) {
  ByteString type_test(obj, label, false);
  py::int_ actual(rt::check(PyObject_Length(obj.ptr())));
  if (rt::check(PyObject_RichCompareBool(actual.ptr(), length.ptr(), Py_NE))) {
    rt::raise(PyExc_ValueError, "'%s' must have length %S", label, length.ptr());
  }
}

// "'<label>' cannot be greater than <VLN.MAXINT>" when count > VLN.MAXINT.
void check_limit(const char *label, py::handle count) {
  py::object maxint = rt::global(kVLN).attr(kMaxInt.get());
  if (rt::check(PyObject_RichCompareBool(count.ptr(), maxint.ptr(), Py_GT))) {
    rt::raise(PyExc_ValueError, "'%s' cannot be greater than %S", label, maxint.ptr());
  }
}

// The entries of vind/vval the columns reach: lower is the smallest start and upper the
// largest last index s + vlen[i] - 1, in signed 64-bit arithmetic (lower 0 and upper -1 without
// columns). A start of 2^63 or more reads as negative; a last index past the signed 64-bit range
// counts as the largest value, so both fail the bounds test of the caller.
struct AccessRange {
  std::int64_t lower = 0;
  std::int64_t upper = -1;
};

// The access range of n columns whose starts and lengths beg(i) and len(i) give.
template <class Beg, class Len>
AccessRange access_range(Py_ssize_t n, Beg beg, Len len) {
  AccessRange r;
  for (Py_ssize_t i = 0; i < n; ++i) {
    const auto start = static_cast<std::int64_t>(beg(i));
    std::int64_t last;
    if (__builtin_add_overflow(start, static_cast<std::int64_t>(len(i)) - 1, &last)) {
      last = std::numeric_limits<std::int64_t>::max();
    }
    r.lower = std::min(r.lower, start);
    r.upper = std::max(r.upper, last);
  }
  return r;
}

AccessRange get_access_range(py::handle vbeg, py::handle vlen) {
  LoaderView<std::size_t> beg(vbeg, "vbeg", Layout::kStrided);
  LoaderView<int> len(vlen, "vlen", Layout::kStrided);
  // Both lengths were tested against numvars; the shorter bounds the walk all the same, since a
  // count whose `!=` always answers False lets them differ.
  return access_range(
      std::min(beg.size(), len.size()), [&](Py_ssize_t i) { return beg.at(i); },
      [&](Py_ssize_t i) { return len.at(i); });
}

// The refusal of columns that reach past vind or vval.
[[noreturn]] void raise_out_of_bounds() {
  rt::raise(PyExc_ValueError, "Out of bounds access on 'vind' and/or 'vval'");
}

// The first `count` elements of an index buffer, copied once. The library reads the index arrays
// it is given more than once (it checks every entry before it stores any), so it is handed such
// copies: a thread that writes the caller's buffer meanwhile cannot put an unchecked value between
// its two reads. A buffer shorter than `count` (one resized since the checker saw it) is refused;
// None stays a null pointer, which the library refuses with its own text.
template <class T>
class IndexCopy {
 public:
  IndexCopy(const LoaderView<T> &view, const char *label, Py_ssize_t count) : data_(view.data()) {
    if (data_ == nullptr || count <= 0) return;
    if (view.size() < count) {
      rt::raise(PyExc_ValueError, "'%s' array must have length %zd", label, count);
    }
    items_.assign(data_, data_ + count);
    data_ = items_.data();
  }
  // What the library is handed: the copy, the caller's pointer when nothing is read, or null.
  const T *data() const { return data_; }
  const std::vector<T> &items() const { return items_; }

 private:
  std::vector<T> items_;
  const T *data_;
};

// ---- Module functions --------------------------------------------------------------------------

void check_platform() {}

// Arguments of the model checker and the whole-model load, in the order of their signatures.
enum LoadArg {
  kNumVars,
  kNumConstrs,
  kSense,
  kRhs,
  kVBeg,
  kVLen,
  kVInd,
  kVVal,
  kModelName,
  kObjSense,
  kObjCon,
  kObj,
  kLb,
  kUb,
  kVType,
  kLoadArgCount
};

const char *const kLoadArgNames[kLoadArgCount] = {
    "numvars",   "numconstrs", "sense",  "rhs", "vbeg", "vlen", "vind", "vval",
    "modelname", "objsense",   "objcon", "obj", "lb",   "ub",   "vtype"};

void load_model_check_args(const rt::Args &a) {
  py::handle numvars = a[kNumVars];
  py::handle numconstrs = a[kNumConstrs];
  check_limit("numvars", numvars);
  check_limit("numconstrs", numconstrs);
  for (LoadArg k : {kObj, kLb, kUb}) {
    if (!a[k].is_none()) check_view(kLoadArgNames[k], a[k], Elem::kFloat64, numvars);
  }
  if (!a[kVType].is_none()) check_bytes("vtype", a[kVType], numvars);
  check_view("rhs", a[kRhs], Elem::kFloat64, numconstrs);
  check_view("vbeg", a[kVBeg], Elem::kUInt64, numvars);
  check_view("vlen", a[kVLen], Elem::kInt32, numvars);
  check_bytes("sense", a[kSense], numconstrs);
  const Py_ssize_t nonzeros = check_view("vind", a[kVInd], Elem::kInt32, py::handle());
  if (check_view("vval", a[kVVal], Elem::kFloat64, py::handle()) != nonzeros) {
    rt::raise(PyExc_ValueError, "'vind' and 'vval' must be the same length");
  }
  const AccessRange r = get_access_range(a[kVBeg], a[kVLen]);
  if (r.lower < 0 || r.upper >= nonzeros) raise_out_of_bounds();
}

// The library model behind a capsule has one owner at every moment: this loader until a Model
// instance has stored the capsule as its _cmodel, that Model afterwards (its constructor frees
// an adopted model on its own failure paths, its finaliser otherwise). So a failed construction
// frees the model here exactly when no instance adopted it.
//
// `Model` as a plain class is called the way type.__call__ does it, __new__ then __init__, so
// that a failing __init__ leaves the instance to look at. Anything else is called as it is; a
// failure then means that no Model of ours took the model over.
py::object construct_model(py::handle cls, py::handle capsule, py::handle env, VLNmodel *model) {
  py::tuple args;
  py::dict kwargs;
  try {
    kwargs["cmodel"] = capsule;
    kwargs["env"] = env;
  } catch (...) {
    VLNfreemodel(model);
    throw;
  }
  const bool plain_class =
      PyType_Check(cls.ptr()) && Py_TYPE(cls.ptr())->tp_call == PyType_Type.tp_call;
  if (!plain_class) {
    PyObject *result = PyObject_Call(cls.ptr(), args.ptr(), kwargs.ptr());
    if (result == nullptr) {
      VLNfreemodel(model);
      rt::throw_pending();
    }
    return py::reinterpret_steal<py::object>(result);
  }

  auto *type = reinterpret_cast<PyTypeObject *>(cls.ptr());
  auto new_slot = reinterpret_cast<newfunc>(PyType_GetSlot(type, Py_tp_new));
  if (new_slot == nullptr) {
    VLNfreemodel(model);
    rt::raise(PyExc_TypeError, "cannot create '%s' instances", type->tp_name);
  }
  PyObject *raw = new_slot(type, args.ptr(), kwargs.ptr());
  if (raw == nullptr) {
    VLNfreemodel(model);
    rt::throw_pending();
  }
  py::object instance = py::reinterpret_steal<py::object>(raw);
  if (!PyObject_TypeCheck(raw, type)) return instance;
  auto init_slot = reinterpret_cast<initproc>(PyType_GetSlot(Py_TYPE(raw), Py_tp_init));
  if (init_slot == nullptr || init_slot(raw, args.ptr(), kwargs.ptr()) == 0) return instance;

  py::object error = py::reinterpret_steal<py::object>(PyErr_GetRaisedException());
  // Read past any __getattr__ hook; a field that cannot be read counts as adopted, since a
  // model left behind is the lesser harm than one freed twice.
  PyObject *stored = PyObject_GenericGetAttr(raw, kCModel.ptr());
  const bool adopted = stored == nullptr || stored == capsule.ptr();
  Py_XDECREF(stored);
  PyErr_Clear();
  instance = py::object();  // an adopted model's finaliser may free it here
  if (!adopted) VLNfreemodel(model);
  PyErr_SetRaisedException(error.release().ptr());
  rt::throw_pending();
}

// Model(cmodel=_wrapptr(model), env=env) for a model the library has just loaded.
py::object adopt_loaded(VLNmodel *model, py::handle env) {
  PyObject *raw = capi::wrapptr(model);
  if (raw == nullptr) {
    VLNfreemodel(model);
    rt::throw_pending();
  }
  py::object capsule = py::reinterpret_steal<py::object>(raw);
  py::object cls;
  try {
    cls = rt::global(kModel);
  } catch (...) {
    VLNfreemodel(model);
    throw;
  }
  return construct_model(cls, capsule, env, model);
}

// Calls the checker named `checker` with the arguments of `names` as keywords.
void call_checker(const rt::Name &checker, const rt::Args &a, std::size_t first,
                  std::span<const char *const> names) {
  py::dict kwargs;
  for (std::size_t k = 0; k < names.size(); ++k) kwargs[names[k]] = a[first + k];
  rt::steal(PyObject_Call(rt::global(checker).ptr(), py::tuple().ptr(), kwargs.ptr()));
}

py::object load_model_memoryview(const rt::Args &a) {
  // a[0] is env, a[1 + k] the model argument k of LoadArg, a[16] check.
  constexpr std::size_t kFirst = 1;
  const auto arg = [&](LoadArg k) { return a[kFirst + k]; };
  py::handle env = a[0];
  if (!rt::is_instance(env, rt::global(kEnv)))
    rt::raise(PyExc_TypeError, "'env' must be an Env object");
  if (rt::truth(a[kFirst + kLoadArgCount]))
    call_checker(kLoadModelCheckArgs, a, kFirst, kLoadArgNames);

  py::object cenv = env.attr(kCEnv.get());
  if (cenv.is_none())
    rt::raise_global(kVelnorErrorName, -1, py::str("Environment is in invalid or closed state"));
  auto *envp = static_cast<VLNenv *>(rt::open_capsule(cenv));

  VLNmodel *model = nullptr;
  int rc;
  {
    LoaderView<double> obj(arg(kObj), "obj");
    LoaderView<double> lb(arg(kLb), "lb");
    LoaderView<double> ub(arg(kUb), "ub");
    LoaderView<double> rhs(arg(kRhs), "rhs");
    LoaderView<std::size_t> vbeg(arg(kVBeg), "vbeg");
    LoaderView<int> vlen(arg(kVLen), "vlen");
    LoaderView<int> vind(arg(kVInd), "vind");
    LoaderView<double> vval(arg(kVVal), "vval");
    ByteString sense(arg(kSense), "sense", false);
    ByteString modelname(arg(kModelName), "modelname", true);
    ByteString vtype(arg(kVType), "vtype", true);
    const int numvars = rt::to_int(arg(kNumVars));
    const int numconstrs = rt::to_int(arg(kNumConstrs));
    const int objsense = rt::to_int(arg(kObjSense));
    const double objcon = rt::to_double(arg(kObjCon));
    // The columns' starts and lengths, and the row indices they reach, as copies; the access range
    // is tested again in them, since the checker read the caller's buffers.
    const IndexCopy<std::size_t> beg(vbeg, "vbeg", numvars);
    const IndexCopy<int> len(vlen, "vlen", numvars);
    const Py_ssize_t nonzeros = std::min(vind.size(), vval.size());
    if (vind.data() != nullptr && vval.data() != nullptr) {
      const AccessRange r = access_range(
          std::min(beg.items().size(), len.items().size()),
          [&](Py_ssize_t i) { return beg.items()[static_cast<std::size_t>(i)]; },
          [&](Py_ssize_t i) { return len.items()[static_cast<std::size_t>(i)]; });
      if (r.lower < 0 || r.upper >= nonzeros) raise_out_of_bounds();
    }
    const IndexCopy<int> ind(vind, "vind", nonzeros);
    const char *name = modelname.c_string();  // after the conversions, which may run Python code
    rc = VLNXloadmodel(envp, &model, name, numvars, numconstrs, objsense, objcon, obj.data(),
                       sense.data(), rhs.data(), beg.data(), len.data(), ind.data(), vval.data(),
                       lb.data(), ub.data(), vtype.data(), nullptr, nullptr);
  }
  if (rc != 0)
    rt::raise_global(kVelnorErrorName, rc, rt::steal(capi::get_env_errormsg_string(envp)));
  VOV_ASSERT(model != nullptr);  // a null capsule would make Model create a fresh model instead
  return adopt_loaded(model, env);
}

const char *const kQpArgNames[] = {"numqnz", "qrow", "qcol", "qval"};

void add_qp_terms_check_args(py::handle numqnz, py::handle qrow, py::handle qcol, py::handle qval) {
  check_limit("numqnz", numqnz);
  check_view("qcol", qcol, Elem::kInt32, numqnz);
  check_view("qrow", qrow, Elem::kInt32, numqnz);
  check_view("qval", qval, Elem::kFloat64, numqnz);
}

void add_qp_terms_memoryview(const rt::Args &a) {
  py::handle model = a[0];
  if (!rt::is_instance(model, rt::global(kModel)))
    rt::raise(PyExc_TypeError, "'model' must be an Model object");
  if (rt::truth(a[5])) call_checker(kAddQpTermsCheckArgs, a, 1, kQpArgNames);

  // As the Model's own calls do, the model is read and used under its lock, so that a dispose
  // in another thread cannot free the library model in between.
  rt::CriticalSection lock(model.ptr());
  py::object cmodel = model.attr(kCModel.get());
  if (cmodel.is_none())
    rt::raise_global(kVelnorErrorName, 0, py::str("Model has already been freed"));
  auto *m = static_cast<VLNmodel *>(rt::open_capsule(cmodel));
  int rc;
  {
    LoaderView<int> qrow(a[2], "qrow");
    LoaderView<int> qcol(a[3], "qcol");
    LoaderView<double> qval(a[4], "qval");
    const int numqnz = rt::to_int(a[1]);
    const IndexCopy<int> rows(qrow, "qrow", numqnz);
    const IndexCopy<int> cols(qcol, "qcol", numqnz);
    if (qval.data() != nullptr && numqnz > 0 && qval.size() < numqnz) {
      rt::raise(PyExc_ValueError, "'qval' array must have length %d", numqnz);
    }
    rc = VLNaddqpterms(m, numqnz, rows.data(), cols.data(), qval.data());
  }
  if (rc != 0)
    rt::raise_global(kVelnorErrorName, rc, rt::steal(capi::get_model_errormsg_string(m)));
}

constexpr const char kLoadModelDoc[] =
    "Typed-buffer interface to the library's whole-model load, for internal use\n"
    "(call directly at own risk!).\n"
    "\n"
    "Nothing is copied or converted: numeric arrays must already have the right type, and any\n"
    "object with the buffer protocol will do (NumPy arrays, standard-library arrays). Character\n"
    "arrays and strings must be bytes.\n"
    "\n"
    "Returns a new Model in the state of a model read from a file: no element handles are\n"
    "created yet, which saves much overhead.\n"
    "\n"
    "env: Env, the environment of the new model\n"
    "numvars: int, number of variables (columns)\n"
    "numconstrs: int, number of linear constraints (rows)\n"
    "sense: bytes, one constraint sense per row ('<', '>' or '=')\n"
    "rhs: float64 buffer, right-hand sides\n"
    "vbeg: uint64 buffer, start of each column in vind and vval\n"
    "vlen: int32 buffer, length of each column\n"
    "vind: int32 buffer, row index of each nonzero\n"
    "vval: float64 buffer, coefficient of each nonzero\n"
    "modelname: bytes or None, the model's name\n"
    "objsense: int, objective sense\n"
    "objcon: float, objective constant\n"
    "obj: float64 buffer or None, linear objective coefficients (default 0)\n"
    "lb: float64 buffer or None, lower bounds (default 0)\n"
    "ub: float64 buffer or None, upper bounds (default infinity)\n"
    "vtype: bytes or None, one variable type per column ('C', 'I', 'B', 'S' or 'N')\n"
    "check: False disables the careful type checks with their readable messages (default True)";

constexpr const char kAddQpTermsDoc[] =
    "Typed-buffer interface to the library's quadratic objective term addition, for internal use\n"
    "(call directly at own risk!).\n"
    "\n"
    "Nothing is copied or converted: numeric arrays must already have the right type, and any\n"
    "object with the buffer protocol will do.\n"
    "\n"
    "Returns None; update() is not run after the library call.\n"
    "\n"
    "model: Model, an active model\n"
    "numqnz: int, number of terms\n"
    "qrow: int32 buffer, row index of each term\n"
    "qcol: int32 buffer, column index of each term\n"
    "qval: float64 buffer, coefficient of each term\n"
    "check: False disables the careful type checks with their readable messages (default True)";

const rt::FunctionDef kFunctions[] = {
    rt::def<check_platform>("_check_platform", ""),
    rt::def<load_model_check_args>(
        "_load_model_check_args",
        "*, numvars, numconstrs, sense, rhs, vbeg, vlen, vind, vval, modelname, objsense, "
        "objcon, obj, lb, ub, vtype"),
    rt::def<load_model_memoryview>(
        "_load_model_memoryview",
        "*, env, numvars, numconstrs, sense, rhs, vbeg, vlen, vind, vval, modelname=None, "
        "objsense=VLN.MINIMIZE, objcon=0.0, obj=None, lb=None, ub=None, vtype=None, check=True",
        kLoadModelDoc),
    rt::def<add_qp_terms_check_args>("_add_qp_terms_check_args", "numqnz, qrow, qcol, qval"),
    rt::def<add_qp_terms_memoryview>("_add_qp_terms_memoryview",
                                     "*, model, numqnz, qrow, qcol, qval, check=True",
                                     kAddQpTermsDoc),
};

void define() {
  rt::import_from("voviride._core", {"Env"});
  rt::import_from("voviride._exception", {"VelnorError"});
  rt::import_from("voviride._model", {"Model"});
  rt::import_from("voviride._vln", {"VLN"});
  rt::add_functions(kFunctions);
}

const capi::EntryInfo *const kImports[] = {&capi::kGetEnvErrorMsgString.info,
                                           &capi::kGetModelErrorMsgString.info,
                                           &capi::kWrapPtr.info, &capi::kPtr.info};

const rt::ModuleDef kModule{.name = "_rawload", .imports = kImports, .define = define};

}  // namespace

VOV_MODULE(_rawload, kModule)
