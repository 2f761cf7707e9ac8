// Module _propio: solver attributes read and written through the library on behalf of a holder.
#include <algorithm>
#include <atomic>
#include <climits>
#include <cstring>
#include <initializer_list>
#include <memory>
#include <string>
#include <vector>

#include "voviride/expr_layout.h"
#include "voviride/runtime/model_lock.h"
#include "voviride/runtime/runtime.h"
#include "voviride/vln.h"

namespace {
namespace py = pybind11;
namespace rt = vov::rt;
namespace capi = vov::capi;

const rt::Name kCmodel{"_cmodel"};
const rt::Name kCenv{"_cenv"};
const rt::Name kTypename{"_typename"};
const rt::Name kTypeenum{"_typeenum"};
const rt::Name kCindex{"__cindex__"};
const rt::Name kVelnorError{"VelnorError"};
const rt::Name kVLN{"VLN"};
const rt::Name kStringToBytes{"_stringtobytes"};
const rt::Name kBytesToString{"_bytestostring"};
const rt::Name kIsScalar{"_isscalar"};
const rt::Name kGetAttrInfo{"_getattrinfo"};
const rt::Name kGetAttr{"_getattr"};
const rt::Name kGetErrorMsg{"_geterrormsg"};
const rt::Name kInfinity{"INFINITY"};
const rt::Name kUndefined{"UNDEFINED"};
const rt::Name kInternal{"INTERNAL"};
const rt::Name kError{"Error"};
const rt::Name kOptimizationInProgress{"OPTIMIZATION_IN_PROGRESS"};

// Data-type codes of the library, in the order data_type_of tries them.
enum DataType {
  kChar = VLN_CHAR_TYPE,
  kInt = VLN_INT_TYPE,
  kDbl = VLN_DBL_TYPE,
  kStr = VLN_STR_TYPE
};

// ---- Small helpers -------------------------------------------------------------------------

// Python `a + b + ...`, so that a holder's _typename or a name that is not a str fails the way
// the concatenation fails.
py::object concat(std::initializer_list<py::handle> parts) {
  auto it = parts.begin();
  py::object acc = py::reinterpret_borrow<py::object>(*it);
  for (++it; it != parts.end(); ++it) acc = rt::steal(PyNumber_Add(acc.ptr(), it->ptr()));
  return acc;
}

// A data type or flag the package has no road for; never a silent None.
[[noreturn]] void raise_internal() {
  rt::raise_global(kVelnorError, rt::global(kVLN).attr(kInternal.get()),
                   py::str("Unexpected internal error"));
}

[[noreturn]] void raise_no_attribute(py::handle obj, py::handle attrname) {
  py::object tn = obj.attr(kTypename.get());
  rt::raise_with(PyExc_AttributeError,
                 concat({py::str("'voviride."), tn, py::str("' object has no attribute '"),
                         attrname, py::str("'")}));
}

[[noreturn]] void raise_attribute_text(py::handle attrname, const char *tail) {
  rt::raise_with(PyExc_AttributeError, concat({py::str("Attribute '"), attrname, py::str(tail)}));
}

[[noreturn]] void raise_freed() {
  rt::raise_global(kVelnorError, 0, "Model has already been freed");
}

// The holder of a failed call still holds the model the call was made on: its error text (read
// through the holder's _cmodel) is that model's. A holder that lost it meanwhile (a disposal
// detached it while the call ran) reports the freed model instead.
void check_still_held(py::handle obj, const rt::ModelLock &lock) {
  if (rt::getattr(obj, kCmodel).ptr() != lock.capsule().ptr()) raise_freed();
}

// The library's last error text for the holder, as an AttributeError.
[[noreturn]] void raise_library_text(py::handle obj, const rt::ModelLock &lock) {
  check_still_held(obj, lock);
  rt::raise_with(PyExc_AttributeError, rt::global(kGetErrorMsg)(obj));
}

// The attribute name (or string value) as the library takes it: _stringtobytes(attrname), a
// bytes object without an embedded NUL (the library would see only the part before it).
py::bytes name_bytes(py::handle attrname) {
  py::bytes b = rt::expect_bytes(rt::global(kStringToBytes)(attrname));
  rt::c_string(b);
  return b;
}

// The lock of the holder's model (the section of its capsule, obj._cmodel), held for a whole call,
// taken once no other thread's step runs on the model (a commit, say, whose thread waits in the
// middle): the element index the call reads and the library calls it makes then see one state
// of the model, and the model cannot be freed meanwhile, as a disposal frees it under that lock.
class HolderLock : public rt::ModelLock {
 public:
  explicit HolderLock(py::handle obj) : rt::ModelLock(obj.attr(kCmodel.get())), obj_(obj) {
    if (!capsule().is_none()) rt::wait_for_steps(capsule());
  }
  // No model: the holder held None, its model was freed, or a disposal detached it since the
  // lock was taken.
  bool gone() const { return freed() || rt::getattr(obj_, kCmodel).ptr() != capsule().ptr(); }
  // The library model; a holder without one is refused.
  VLNmodel *model() const {
    if (gone()) raise_freed();
    return static_cast<VLNmodel *>(rt::open_capsule(capsule()));
  }

 private:
  py::handle obj_;
};

// The same for an exact handle, whose capsule is its C field.
bool handle_gone(PyObject *h, const rt::ModelLock &lock) {
  return lock.freed() || !VovHandle_HasCModel(h, lock.capsule().ptr());
}

// Runs call(model handle) under the holder's lock (lock.model() refuses a freed model).
template <class F>
auto with_model(const HolderLock &lock, F &&call) {
  return call(lock.model());
}

// Which of the codes first..3 `value` equals (Python ==), or -1.
int data_type_of(py::handle value, int first) {
  for (int t = first; t <= kStr; ++t) {
    if (rt::compare(value, py::int_(t), Py_EQ)) return t;
  }
  return -1;
}

struct InfinityMap {
  double inf;
  double undef;
  InfinityMap() {
    py::object vln = rt::global(kVLN);
    inf = rt::to_double(vln.attr(kInfinity.get()));
    undef = rt::to_double(vln.attr(kUndefined.get()));
  }
  // The undefined marker is tested first so that it survives even beyond the infinity bound;
  // NaN fails every test and passes through.
  double read(double v) const {
    if (v == undef) return v;
    if (v >= inf) return Py_HUGE_VAL;
    if (v <= -inf) return -Py_HUGE_VAL;
    return v;
  }
};

// A written C double: +-infinity become +-VLN.INFINITY, finite values beyond the bound unchanged.
double bound_infinity(double d, double inf) {
  if (d == Py_HUGE_VAL) return inf;
  if (d == -Py_HUGE_VAL) return -inf;
  return d;
}

// A written value: +-float infinity become +-VLN.INFINITY (compared as Python does); anything
// else is converted as float() converts it.
double double_to_write(py::handle value, double inf) {
  PyObject *v = value.ptr();
  if (PyFloat_CheckExact(v)) return bound_infinity(PyFloat_AS_DOUBLE(v), inf);
  py::float_ pos_inf(Py_HUGE_VAL), neg_inf(-Py_HUGE_VAL);
  if (rt::compare(value, pos_inf, Py_EQ)) return inf;
  if (rt::compare(value, neg_inf, Py_EQ)) return -inf;
  return rt::to_double(value);
}

// A character as the library stores it. The byte is read back unsigned so that every value a
// write accepts (codes 0-255) reads back as the same character.
py::object char_to_str(char c) {
  return rt::steal(PyUnicode_FromOrdinal(static_cast<unsigned char>(c)));
}

char char_to_write(long code, py::handle attrname) {
  if (code > 255) {
    py::object text = concat({py::str("Attribute '"), attrname,
                              py::str("' takes a character with a code point below 256")});
    rt::raise_with(PyExc_ValueError, text);
  }
  return static_cast<char>(static_cast<unsigned char>(code));
}

struct AttrInfo {
  py::object type, kind, settable;
};

AttrInfo attr_info(py::handle obj, py::handle attrname) {
  py::object info = rt::global(kGetAttrInfo)(obj, attrname);
  auto [type, kind, settable] = rt::unpack<3>(info);
  return AttrInfo{type, kind, settable};
}

// The checks an element handle passes before any attribute call, under its model's lock; returns
// its index object.
py::object element_checks(py::handle obj, const HolderLock &lock) {
  py::object cindex = obj.attr(kCindex.get())();
  py::int_ minus_one(-1);
  if (rt::check(PyObject_RichCompareBool(cindex.ptr(), minus_one.ptr(), Py_LT))) {
    rt::raise_global(kVelnorError, py::int_(0),
                     concat({obj.attr(kTypename.get()), py::str(" was removed from the model")}));
  }
  if (lock.gone()) raise_freed();
  if (rt::compare(cindex, minus_one, Py_EQ)) {
    rt::raise_global(
        kVelnorError, py::int_(0),
        concat({obj.attr(kTypename.get()), py::str(" has not yet been added to the model")}));
  }
  return cindex;
}

void check_element_kind(py::handle obj, py::handle attrname, py::handle kind) {
  py::object typeenum = obj.attr(kTypeenum.get());
  if (rt::check(PyObject_RichCompareBool(kind.ptr(), typeenum.ptr(), Py_NE))) {
    raise_no_attribute(obj, attrname);
  }
}

// ---- Indexed input sequences ----------------------------------------------------------------

// Item i of a sequence as `seq[i]` gives it; lists and tuples are read without a Python call.
py::object item_at(py::handle seq, Py_ssize_t i) {
  PyObject *s = seq.ptr();
  if (PyList_CheckExact(s)) {
    return rt::list_item(s, i);
  }
  if (PyTuple_CheckExact(s)) {
    if (i >= PyTuple_GET_SIZE(s)) rt::raise(PyExc_IndexError, "tuple index out of range");
    return py::reinterpret_borrow<py::object>(PyTuple_GET_ITEM(s, i));
  }
  py::int_ key(i);
  return rt::steal(PyObject_GetItem(s, key.ptr()));
}

// A one-dimensional NumPy array or memoryview read straight from its buffer: `arr[i]` of such an
// object and the buffer element convert to the same C value, so the per-item Python call can be
// skipped.
class FlatBuffer {
 public:
  explicit FlatBuffer(py::handle obj) {
    if (std::strcmp(Py_TYPE(obj.ptr())->tp_name, "numpy.ndarray") != 0 &&
        !PyMemoryView_Check(obj.ptr())) {
      return;
    }
    if (!buffer_.try_acquire(obj, PyBUF_RECORDS_RO) || buffer_.view().ndim != 1) return;
    format_ = buffer_.item_code();
  }

  Py_ssize_t size() const { return buffer_.view().shape[0]; }

  // The integer at i, when the buffer holds integers that fit a C int.
  bool int_at(Py_ssize_t i, int &out) const {
    const char *p = at(i);
    long long v;
    switch (format_) {
      case 'b':
        v = load<signed char>(p);
        break;
      case 'B':
        v = load<unsigned char>(p);
        break;
      case 'h':
        v = load<short>(p);
        break;
      case 'H':
        v = load<unsigned short>(p);
        break;
      case 'i':
        v = load<int>(p);
        break;
      case 'I':
        v = load<unsigned int>(p);
        break;
      case 'l':
        v = load<long>(p);
        break;
      case 'q':
        v = load<long long>(p);
        break;
      default:
        return false;
    }
    if (v < INT_MIN || v > INT_MAX) return false;
    out = static_cast<int>(v);
    return true;
  }

  // The floating-point value at i, when the buffer holds doubles or floats.
  bool double_at(Py_ssize_t i, double &out) const {
    const char *p = at(i);
    switch (format_) {
      case 'd':
        out = load<double>(p);
        return true;
      case 'f':
        out = load<float>(p);
        return true;
      default:
        return false;
    }
  }

  bool usable() const { return format_ != 0; }
  bool readonly() const { return usable() && buffer_.view().readonly != 0; }

  // The items as one run of C ints, when they are stored that way; null otherwise.
  const int *ints() const {
    if (format_ != 'i' || buffer_.view().ndim != 1 ||
        buffer_.view().itemsize != static_cast<Py_ssize_t>(sizeof(int)) ||
        buffer_.view().strides[0] != static_cast<Py_ssize_t>(sizeof(int))) {
      return nullptr;
    }
    return static_cast<const int *>(buffer_.view().buf);
  }

 private:
  const char *at(Py_ssize_t i) const {
    return static_cast<const char *>(buffer_.view().buf) + i * buffer_.view().strides[0];
  }
  template <class T>
  static T load(const char *p) {
    T v;
    std::memcpy(&v, p, sizeof v);
    return v;
  }
  rt::Buffer buffer_;
  char format_ = 0;
};

int length_as_int(py::handle seq) {
  Py_ssize_t n = PyObject_Length(seq.ptr());
  if (n < 0) rt::throw_pending();
  if (n > INT_MAX) rt::raise(PyExc_OverflowError, "value too large to convert to int");
  return static_cast<int>(n);
}

// The first len items of seq as C ints.
std::vector<int> int_values(py::handle seq, int len) {
  std::vector<int> ind(static_cast<size_t>(len));
  FlatBuffer flat(seq);
  bool fast = flat.usable() && flat.size() >= len;
  if (fast && flat.ints() != nullptr) {
    std::copy_n(flat.ints(), len, ind.begin());
    return ind;
  }
  for (int i = 0; i < len; ++i) {
    if (fast && flat.int_at(i, ind[i])) continue;
    // Out-of-range items take the slow road, which raises the interpreter's exact error.
    ind[i] = rt::to_int(item_at(seq, i));
  }
  return ind;
}

// The first len items of an index sequence as C ints for one library call: read in place from a
// read-only buffer of C ints (the bulk reads hand one over), which nothing can change while it is
// held; copied by int_values otherwise.
class IndexList {
 public:
  IndexList(py::handle seq, int len) : flat_(seq) {
    if (flat_.readonly() && flat_.size() >= len && flat_.ints() != nullptr) {
      data_ = flat_.ints();
    } else {
      copy_ = int_values(seq, len);
      data_ = copy_.data();
    }
  }
  const int *data() const { return data_; }

 private:
  FlatBuffer flat_;
  std::vector<int> copy_;
  const int *data_ = nullptr;
};

// ---- Single values ---------------------------------------------------------------------------

py::object geterrormsg(py::handle obj) {
  PyObject *value = nullptr;
  if (rt::check(PyObject_GetOptionalAttr(obj.ptr(), kCmodel.ptr(), &value))) {
    // Under the model's lock, so that the text is read from the model the capsule holds; a model
    // already freed is asked for as no model at all.
    rt::ModelLock lock(py::reinterpret_steal<py::object>(value));
    void *model = lock.freed() ? nullptr : rt::open_capsule(lock.capsule());
    return rt::steal(capi::get_model_errormsg_string(model));
  }
  if (rt::check(PyObject_GetOptionalAttr(obj.ptr(), kCenv.ptr(), &value))) {
    py::object cenv = py::reinterpret_steal<py::object>(value);
    void *env = rt::open_capsule(cenv);
    return rt::steal(capi::get_env_errormsg_string(env));
  }
  return py::str("");
}

py::object getattrinfo(py::handle obj, py::handle attrname) {
  HolderLock lock(obj);
  py::bytes uname = name_bytes(attrname);
  int type = 0, kind = 0, settable = 0;
  int code = with_model(lock, [&](VLNmodel *model) {
    return VLNgetattrinfo(model, PyBytes_AS_STRING(uname.ptr()), &type, &kind, &settable);
  });
  if (code != 0) raise_no_attribute(obj, attrname);
  return py::make_tuple(type, kind, settable);
}

// A nonzero code of a read: a solve in progress has its own text, anything else the library's.
void check_read_code(py::handle obj, py::handle attrname, int code, const rt::ModelLock &lock) {
  if (code == 0) return;
  py::object in_progress = rt::global(kVLN).attr(kError.get()).attr(kOptimizationInProgress.get());
  if (rt::compare(py::int_(code), in_progress, Py_EQ)) {
    py::object shown = rt::steal(PyObject_Format(attrname.ptr(), nullptr));
    rt::raise_with(PyExc_AttributeError,
                   concat({py::str("Attribute '"), shown,
                           py::str("' cannot be queried while optimization is in progress")}));
  }
  raise_library_text(obj, lock);
}

// One attribute value of the model (model_form) or of element `index`, read by type code. The
// library call runs inside the caller's locked section; value() makes the Python object after.
struct ValueRead {
  char cvalue = 0;
  int ivalue = 0;
  double dvalue = 0.0;
  py::object text;  // copied while the holder is locked: the library's text may not outlive it

  int read(VLNmodel *model, const char *name, int type, bool model_form, int index) {
    switch (type) {
      case kChar:
        return VLNgetcharattrelement(model, name, index, &cvalue);
      case kInt:
        return model_form ? VLNgetintattr(model, name, &ivalue)
                          : VLNgetintattrelement(model, name, index, &ivalue);
      case kDbl:
        return model_form ? VLNgetdblattr(model, name, &dvalue)
                          : VLNgetdblattrelement(model, name, index, &dvalue);
      default: {
        char *t = nullptr;
        int rc = model_form ? VLNgetstrattr(model, name, &t)
                            : VLNgetstrattrelement(model, name, index, &t);
        if (rc == 0 && t != nullptr) text = py::bytes(t, std::strlen(t));
        return rc;
      }
    }
  }

  py::object value(int type) const {
    switch (type) {
      case kChar:
        return char_to_str(cvalue);
      case kInt:
        return py::int_(ivalue);
      case kDbl:
        return py::float_(InfinityMap().read(dvalue));
      default:
        return text ? rt::global(kBytesToString)(text) : py::str("");
    }
  }
};

// ---- Exact handles ---------------------------------------------------------------------------

// What the module binds at load and keeps for the process; written once while the module
// executes, read only afterwards.
struct PropioState {
  // The _core handle classes by object kind (typeenum 1 ... 6). An instance of exactly one of
  // them shows in its C fields (expr_layout.h) the index and model that __cindex__() and _cmodel
  // give, and its class fixes _typename and _typeenum; a subclass may redefine any of these and
  // takes the general road.
  PyTypeObject *handle_types[6] = {};
  // The module's own _getattrinfo: the short road applies only while the global is still it.
  PyObject *own_getattrinfo = nullptr;
  // The module's own _gettypedattrlist, for which gettypedattrarray stands in.
  PyObject *own_gettypedattrlist = nullptr;
  // The module's own _getattr, which the handle classes' attribute slot calls; the slot's C road
  // (handle_getattr_slot) stands for it only while the global is still it.
  PyObject *own_getattr = nullptr;
  // VLN as it was at load, with its infinity and undefined markers and the version tag its class
  // had then: the markers hold while VLN is still that class, unchanged.
  PyObject *vln = nullptr;
  unsigned int vln_version = 0;
  double inf = 0.0;
  double undef = 0.0;
};
PropioState g_state;

constexpr const char *kHandleNames[6] = {"Var",     "Constr",    "SOS",
                                         "QConstr", "GenConstr", "NLConstr"};

void bind_handle_types() {
  for (int k = 0; k < 6; ++k) {
    py::object type = rt::import_name("voviride._core", kHandleNames[k]);
    if (PyType_Check(type.ptr()) && reinterpret_cast<PyTypeObject *>(type.ptr())->tp_basicsize >=
                                        static_cast<Py_ssize_t>(sizeof(VovHandleObject))) {
      g_state.handle_types[k] = reinterpret_cast<PyTypeObject *>(type.release().ptr());
    }
  }
}

// The object kind of an instance of exactly one of the handle classes, else 0.
int exact_handle_kind(PyObject *obj) {
  for (int k = 0; k < 6; ++k) {
    if (g_state.handle_types[k] != nullptr && Py_IS_TYPE(obj, g_state.handle_types[k])) {
      return k + 1;
    }
  }
  return 0;
}

// getattr_ of an element attribute of an exact handle: the same checks in the same order with
// the same texts, and the same library calls, with kind, index and model read from the handle
// and the attribute's information asked in the locked section that reads the value.
py::object handle_getattr(py::handle obj, int typeenum, py::handle attrname) {
  // An exact str gives its cached UTF-8 text; anything else (or a text with a NUL, refused with
  // its own error) goes through _stringtobytes.
  py::bytes uname;
  const char *name = nullptr;
  if (PyUnicode_CheckExact(attrname.ptr())) {
    Py_ssize_t size = 0;
    name = PyUnicode_AsUTF8AndSize(attrname.ptr(), &size);
    if (name == nullptr) throw py::error_already_set();
    if (std::strlen(name) != static_cast<size_t>(size)) name = nullptr;
  }
  if (name == nullptr) {
    uname = name_bytes(attrname);
    name = PyBytes_AS_STRING(uname.ptr());
  }
  auto raise_state = [&](const char *what) {
    std::string text = std::string(kHandleNames[typeenum - 1]) + what;
    rt::raise_global(kVelnorError, 0, text.c_str());
  };
  // The index is read under the model's lock, once no step (a commit renumbering) runs.
  rt::ModelLock lock(rt::steal(VovHandle_GetCModelRef(obj.ptr())));
  if (!lock.capsule().is_none()) rt::wait_for_steps(lock.capsule());
  int index = VovHandle_GetIndex(obj.ptr());
  if (index < -1) raise_state(" was removed from the model");
  if (handle_gone(obj.ptr(), lock)) raise_freed();
  if (index == -1) raise_state(" has not yet been added to the model");
  int type = 0, kind = 0, code = 0;
  ValueRead got;
  auto *model = static_cast<VLNmodel *>(rt::open_capsule(lock.capsule()));
  int info_code = VLNgetattrinfo(model, name, &type, &kind, nullptr);
  if (info_code == 0 && kind == typeenum && type >= kChar && type <= kStr) {
    code = got.read(model, name, type, false, index);
  }
  if (info_code != 0 || kind != typeenum) raise_no_attribute(obj, attrname);
  if (type < kChar || type > kStr) raise_internal();
  check_read_code(obj, attrname, code, lock);
  return got.value(type);
}

py::object getattr_(py::handle obj, py::handle attrname, py::handle is_model) {
  bool model_form = rt::check(PyObject_IsTrue(is_model.ptr())) != 0;
  if (!model_form) {
    int typeenum = exact_handle_kind(obj.ptr());
    if (typeenum != 0 && rt::global(kGetAttrInfo).ptr() == g_state.own_getattrinfo) {
      return handle_getattr(obj, typeenum, attrname);
    }
  }
  HolderLock lock(obj);
  py::bytes uname = name_bytes(attrname);
  const char *name = PyBytes_AS_STRING(uname.ptr());
  py::object cindex;
  if (!model_form) cindex = element_checks(obj, lock);
  AttrInfo info = attr_info(obj, attrname);
  if (!model_form) check_element_kind(obj, attrname, info.kind);
  int type = data_type_of(info.type, model_form ? kInt : kChar);
  if (type < 0) raise_internal();
  int index = model_form ? 0 : rt::to_int(cindex);

  ValueRead got;
  int code = with_model(
      lock, [&](VLNmodel *model) { return got.read(model, name, type, model_form, index); });
  check_read_code(obj, attrname, code, lock);
  return got.value(type);
}

// ---- The attribute slot of exact handles -------------------------------------------------------
//
// h.X of an exact handle, read as _getattr(h, "X") reads it but without a Python call: a numeric
// attribute under one of the names below, of the handle's own kind, of a live element of a live
// model, in one library call. Everything else, every error included, is left to _getattr, which
// gives it as before.

// The names, interned (a read `h.X` meets the same object), and the library's information about
// each, asked once: the library's attribute table never changes.
struct HotName {
  const char *text;
  PyObject *name = nullptr;  // interned at load, kept for the process
  std::atomic<int> info{0};  // 0 not yet known, else 1 + data type + 8 * object kind
};
HotName g_hot_names[] = {{"X"},     {"LB"},    {"UB"},     {"Obj"},    {"RC"},
                         {"Start"}, {"VType"}, {"Xn"},     {"Pi"},     {"Slack"},
                         {"RHS"},   {"Sense"}, {"VBasis"}, {"CBasis"}, {"QCPi"}};

void intern_hot_names() {
  for (HotName &h : g_hot_names)
    h.name = rt::steal(PyUnicode_InternFromString(h.text)).release().ptr();
}

HotName *hot_name(PyObject *attrname) {
  for (HotName &h : g_hot_names) {
    if (h.name == attrname) return &h;
  }
  return nullptr;
}

// The globals the road stands on, mirrored by a watcher of the module's namespace so that a read
// need not look them up: bit k is set while global k is still the module's own object. Until the
// watcher runs, or once it cannot tell (the namespace cleared or cloned), reads look them up.
enum OwnGlobal { kOwnGetAttr = 1, kOwnGetAttrInfo = 2, kOwnVLN = 4, kAllOwn = 7 };
std::atomic<bool> g_globals_mirrored{false};
std::atomic<int> g_own_globals{0};

int own_global_bit(PyObject *key) {
  if (key == kGetAttr.ptr()) return kOwnGetAttr;
  if (key == kGetAttrInfo.ptr()) return kOwnGetAttrInfo;
  if (key == kVLN.ptr()) return kOwnVLN;
  if (!PyUnicode_Check(key)) return 0;
  for (const rt::Name *name : {&kGetAttr, &kGetAttrInfo, &kVLN}) {
    if (PyUnicode_CompareWithASCIIString(key, name->text()) == 0)
      return own_global_bit(name->ptr());
  }
  return 0;
}

PyObject *own_global_object(int bit) {
  return bit == kOwnGetAttr       ? __atomic_load_n(&g_state.own_getattr, __ATOMIC_ACQUIRE)
         : bit == kOwnGetAttrInfo ? g_state.own_getattrinfo
                                  : g_state.vln;
}

// Called before the namespace changes; it must not fail.
int globals_watcher(PyDict_WatchEvent event, PyObject *, PyObject *key, PyObject *new_value) {
  switch (event) {
    case PyDict_EVENT_ADDED:
    case PyDict_EVENT_MODIFIED:
    case PyDict_EVENT_DELETED: {
      int bit = own_global_bit(key);
      if (bit == 0) return 0;
      if (event != PyDict_EVENT_DELETED && new_value == own_global_object(bit)) {
        g_own_globals.fetch_or(bit, std::memory_order_acq_rel);
      } else {
        g_own_globals.fetch_and(~bit, std::memory_order_acq_rel);
      }
      return 0;
    }
    default:
      g_globals_mirrored.store(false, std::memory_order_release);
      return 0;
  }
}

// Starts the mirror once every global is set; without a free watcher, reads look them up.
void watch_globals() {
  int id = PyDict_AddWatcher(globals_watcher);
  if (id < 0 || PyDict_Watch(id, PyModule_GetDict(rt::module().ptr())) < 0) {
    PyErr_Clear();
    return;
  }
  g_own_globals.store(kAllOwn, std::memory_order_release);
  g_globals_mirrored.store(true, std::memory_order_release);
}

// The bits of the globals that are still the module's own objects (no reference taken; a failed
// look-up is not own). One load while the namespace is mirrored.
int own_globals() {
  if (g_globals_mirrored.load(std::memory_order_acquire))
    return g_own_globals.load(std::memory_order_acquire);
  PyObject *ns = PyModule_GetDict(rt::module().ptr());
  int own = 0;
  for (const rt::Name *name : {&kGetAttr, &kGetAttrInfo, &kVLN}) {
    int bit = own_global_bit(name->ptr());
    PyObject *value = nullptr;
    if (PyDict_GetItemRef(ns, name->ptr(), &value) < 0) PyErr_Clear();
    Py_XDECREF(value);  // only its identity is compared
    if (value != nullptr && value == own_global_object(bit)) own |= bit;
  }
  return own;
}

// The value of a double read as InfinityMap gives it, from the markers kept at load while VLN is
// unchanged (own: the bits of own_globals()).
PyObject *double_value(double v, int own) {
  if (g_state.vln_version != 0 && (own & kOwnVLN) != 0 &&
      __atomic_load_n(&reinterpret_cast<PyTypeObject *>(g_state.vln)->tp_version_tag,
                      __ATOMIC_RELAXED) == g_state.vln_version) {
    if (v != g_state.undef) {
      if (v >= g_state.inf)
        v = Py_HUGE_VAL;
      else if (v <= -g_state.inf)
        v = -Py_HUGE_VAL;
    }
    return PyFloat_FromDouble(v);
  }
  return rt::guarded<PyObject *>(nullptr,
                                 [&] { return py::float_(InfinityMap().read(v)).release().ptr(); });
}

// 1 with *result set (null with the error set only when making the value fails) when the read
// took this road; 0, nothing set, when it is _getattr's.
int handle_getattr_slot(PyObject *obj, PyObject *attrname, PyObject **result) {
  *result = nullptr;
  // Null while the module still loads; published last, so everything else is set once it is not.
  PyObject *own_getattr = __atomic_load_n(&g_state.own_getattr, __ATOMIC_ACQUIRE);
  if (own_getattr == nullptr) return 0;
  int typeenum = exact_handle_kind(obj);
  HotName *hot = typeenum != 0 ? hot_name(attrname) : nullptr;
  int index = VovHandle_GetIndex(obj);
  if (hot == nullptr || index < 0) return 0;
  int own = own_globals();
  if ((own & (kOwnGetAttr | kOwnGetAttrInfo)) != (kOwnGetAttr | kOwnGetAttrInfo)) return 0;
  int info = hot->info.load(std::memory_order_relaxed);
  int type = 0, code = 0;
  char cvalue = 0;
  int ivalue = 0;
  double dvalue = 0.0;
  {
    // As handle_getattr: the index is read again under the model's lock, which a commit
    // renumbers under and a disposal frees the model under.
    rt::ModelLock lock(py::reinterpret_steal<py::object>(VovHandle_GetCModelRef(obj)));
    if (lock.capsule().is_none()) return 0;
    if (rt::wait_for_steps(lock.capsule()).freed || !VovHandle_HasCModel(obj, lock.capsule().ptr()))
      return 0;
    index = VovHandle_GetIndex(obj);
    if (index < 0) return 0;
    auto *model = static_cast<VLNmodel *>(capi::ptr(lock.capsule().ptr()));
    if (model == nullptr) {
      PyErr_Clear();
      return 0;
    }
    if (info == 0) {
      int kind = 0;
      if (VLNgetattrinfo(model, hot->text, &type, &kind, nullptr) != 0) return 0;
      info = 1 + type + 8 * kind;
      hot->info.store(info, std::memory_order_relaxed);
    }
    type = (info - 1) % 8;
    if ((info - 1) / 8 != typeenum) return 0;
    switch (type) {
      case kChar:
        code = VLNgetcharattrelement(model, hot->text, index, &cvalue);
        break;
      case kInt:
        code = VLNgetintattrelement(model, hot->text, index, &ivalue);
        break;
      case kDbl:
        code = VLNgetdblattrelement(model, hot->text, index, &dvalue);
        break;
      default:
        return 0;
    }
  }
  if (code != 0) return 0;
  switch (type) {
    case kChar:
      *result = PyUnicode_FromOrdinal(static_cast<unsigned char>(cvalue));
      break;
    case kInt:
      *result = PyLong_FromLong(ivalue);
      break;
    default:
      *result = double_value(dvalue, own);
      break;
  }
  return 1;
}

void setattr_(py::handle obj, py::handle attrname, py::handle newval, py::handle is_model) {
  HolderLock lock(obj);
  py::bytes uname = name_bytes(attrname);
  const char *name = PyBytes_AS_STRING(uname.ptr());
  bool model_form = rt::truth(is_model);
  py::object cindex;
  if (!model_form) cindex = element_checks(obj, lock);
  AttrInfo info = attr_info(obj, attrname);
  if (!model_form) {
    check_element_kind(obj, attrname, info.kind);
    if (rt::compare(info.settable, py::int_(0), Py_EQ))
      raise_attribute_text(attrname, "' cannot be set");
  }
  int type = data_type_of(info.type, model_form ? kInt : kChar);
  if (type < 0) raise_internal();

  // Every value test and conversion runs before the library is called.
  char cvalue = 0;
  int ivalue = 0;
  double dvalue = 0.0;
  py::bytes svalue;
  switch (type) {
    case kChar: {
      if (!PyUnicode_Check(newval.ptr())) raise_attribute_text(attrname, "' takes character value");
      py::object first = rt::steal(PySequence_GetItem(newval.ptr(), 0));
      cvalue = char_to_write(static_cast<long>(PyUnicode_ReadChar(first.ptr(), 0)), attrname);
      break;
    }
    case kInt:
      if (!PyLong_Check(newval.ptr())) raise_attribute_text(attrname, "' takes integer value");
      ivalue = rt::to_int(newval);
      break;
    case kDbl:
      if (!rt::truth(rt::global(kIsScalar)(newval))) {
        raise_attribute_text(attrname, "' takes double value");
      }
      dvalue = double_to_write(newval, InfinityMap().inf);
      break;
    default:
      if (!PyUnicode_Check(newval.ptr())) raise_attribute_text(attrname, "' takes string value");
      svalue = name_bytes(newval);
      break;
  }
  int index = model_form ? 0 : rt::to_int(cindex);

  int code = with_model(lock, [&](VLNmodel *model) {
    switch (type) {
      case kChar:
        return VLNsetcharattrelement(model, name, index, cvalue);
      case kInt:
        return model_form ? VLNsetintattr(model, name, ivalue)
                          : VLNsetintattrelement(model, name, index, ivalue);
      case kDbl:
        return model_form ? VLNsetdblattr(model, name, dvalue)
                          : VLNsetdblattrelement(model, name, index, dvalue);
      default: {
        const char *s = PyBytes_AS_STRING(svalue.ptr());
        return model_form ? VLNsetstrattr(model, name, s)
                          : VLNsetstrattrelement(model, name, index, s);
      }
    }
  });
  if (code != 0) raise_library_text(obj, lock);
}

// ---- Lists -----------------------------------------------------------------------------------

// A failed list call: VelnorError with the library's code and the holder, or the freed model's
// error when a disposal detached the holder while the call ran.
[[noreturn]] void raise_list_failure(py::handle obj, const HolderLock &lock, int code) {
  check_still_held(obj, lock);
  rt::raise_global(kVelnorError, py::int_(code), obj);
}

// The library's list read of a character, integer or double attribute for the elements
// ind[0..len) into out, len values of that C type (char, int, double), under the holder's lock.
void read_list(py::handle obj, const HolderLock &lock, const char *name, int type, const int *ind,
               int len, void *out) {
  int code = with_model(lock, [&](VLNmodel *model) {
    switch (type) {
      case kChar:
        return VLNgetcharattrlist(model, name, len, ind, static_cast<char *>(out));
      case kInt:
        return VLNgetintattrlist(model, name, len, ind, static_cast<int *>(out));
      default:
        return VLNgetdblattrlist(model, name, len, ind, static_cast<double *>(out));
    }
  });
  if (code != 0) raise_list_failure(obj, lock, code);
}

py::object gettypedattrlist(py::handle obj, py::handle attrname, py::handle attrtype,
                            py::handle inputlist) {
  HolderLock lock(obj);
  py::bytes uname = name_bytes(attrname);
  const char *name = PyBytes_AS_STRING(uname.ptr());
  int len = length_as_int(inputlist);
  IndexList ind(inputlist, len);
  int type = data_type_of(attrtype, kChar);
  if (type < 0) raise_internal();
  const size_t n = static_cast<size_t>(len);

  py::list result(n);
  switch (type) {
    case kChar: {
      std::vector<char> values(n, 0);
      read_list(obj, lock, name, type, ind.data(), len, values.data());
      for (size_t i = 0; i < n; ++i) result[i] = char_to_str(values[i]);
      break;
    }
    case kInt: {
      std::vector<int> values(n, 0);
      read_list(obj, lock, name, type, ind.data(), len, values.data());
      for (size_t i = 0; i < n; ++i) result[i] = py::int_(values[i]);
      break;
    }
    case kDbl: {
      InfinityMap map;
      // Left unset: the library writes every value, and none is read after a failure.
      std::unique_ptr<double[]> values(new double[n]);
      read_list(obj, lock, name, type, ind.data(), len, values.get());
      // The new list's empty slots are filled directly: one float per value, nothing else.
      for (size_t i = 0; i < n; ++i) {
        PyObject *f = rt::check(PyFloat_FromDouble(map.read(values[i])));
        PyList_SET_ITEM(result.ptr(), static_cast<Py_ssize_t>(i), f);
      }
      break;
    }
    default: {
      std::vector<char *> values(n, nullptr);
      std::vector<py::object> texts(n);
      int code = with_model(lock, [&](VLNmodel *model) {
        int rc = VLNgetstrattrlist(model, name, len, ind.data(), values.data());
        // Copied before the holder is released: the library owns the texts.
        if (rc == 0) {
          for (size_t i = 0; i < n; ++i) {
            if (values[i] != nullptr) texts[i] = py::bytes(values[i], std::strlen(values[i]));
          }
        }
        return rc;
      });
      if (code != 0) raise_list_failure(obj, lock, code);
      py::object decode = rt::global(kBytesToString);
      for (size_t i = 0; i < n; ++i) result[i] = texts[i] ? decode(texts[i]) : py::str("");
      break;
    }
  }
  return result;
}

// What _gettypedattrlist(obj, attrname, attrtype, ind) reads for an integer or double attribute,
// written into the caller's array instead of a new list: the matrix classes and the Model read
// whole arrays this way, with the indices already in C ints and no Python object per value. `fn`
// is the _gettypedattrlist the caller's namespace holds; this stands for it only while that is
// this module's own. Returns 1 with out holding the len values (C ints for data type 1, doubles
// for 2, mapped at the infinity bound as the list's floats are); 0, nothing done, when this is
// not the road (another function, or another data type); -1 with the error the call would raise.
int gettypedattrarray(PyObject *fn, PyObject *obj, PyObject *attrname, PyObject *attrtype,
                      const int *ind, int len, void *out) {
  return rt::guarded(-1, [&] {
    if (fn != g_state.own_gettypedattrlist || len < 0) return 0;
    int type = data_type_of(attrtype, kChar);
    if (type != kInt && type != kDbl) return 0;
    HolderLock lock(obj);
    py::bytes uname = name_bytes(attrname);
    if (type == kInt) {
      read_list(obj, lock, PyBytes_AS_STRING(uname.ptr()), type, ind, len, out);
      return 1;
    }
    InfinityMap map;
    auto *values = static_cast<double *>(out);
    read_list(obj, lock, PyBytes_AS_STRING(uname.ptr()), type, ind, len, values);
    for (int i = 0; i < len; ++i) values[i] = map.read(values[i]);
    return 1;
  });
}

void settypedattrlist(py::handle obj, py::handle attrname, py::handle attrtype, py::handle indlist,
                      py::handle newval) {
  HolderLock lock(obj);
  py::bytes uname = name_bytes(attrname);
  const char *name = PyBytes_AS_STRING(uname.ptr());
  int len = length_as_int(indlist);
  std::vector<int> ind = int_values(indlist, len);
  int type = data_type_of(attrtype, kChar);
  if (type < 0) raise_internal();
  const size_t n = static_cast<size_t>(len);

  int code = 0;
  switch (type) {
    case kChar: {
      std::vector<char> values(n);
      for (int i = 0; i < len; ++i) {
        values[i] = char_to_write(rt::char_code(item_at(newval, i)), attrname);
      }
      code = with_model(lock, [&](VLNmodel *model) {
        return VLNsetcharattrlist(model, name, len, ind.data(), values.data());
      });
      break;
    }
    case kInt: {
      std::vector<int> values = int_values(newval, len);
      code = with_model(lock, [&](VLNmodel *model) {
        return VLNsetintattrlist(model, name, len, ind.data(), values.data());
      });
      break;
    }
    case kDbl: {
      double inf = InfinityMap().inf;
      std::vector<double> values(n);
      FlatBuffer flat(newval);
      bool fast = flat.usable() && flat.size() >= len;
      for (int i = 0; i < len; ++i) {
        double d;
        if (fast && flat.double_at(i, d)) {
          values[i] = bound_infinity(d, inf);
        } else {
          values[i] = double_to_write(item_at(newval, i), inf);
        }
      }
      code = with_model(lock, [&](VLNmodel *model) {
        return VLNsetdblattrlist(model, name, len, ind.data(), values.data());
      });
      break;
    }
    default: {
      // Every item is encoded first (the whole of newval), then item i serves index i.
      py::list encoded;
      py::object encode = rt::global(kStringToBytes);
      py::object it = rt::steal(PyObject_GetIter(newval.ptr()));
      while (PyObject *s = PyIter_Next(it.ptr())) {
        encoded.append(encode(py::reinterpret_steal<py::object>(s)));
      }
      rt::throw_if_pending();
      std::vector<const char *> values(n);
      for (int i = 0; i < len; ++i) {
        py::object b = item_at(encoded, i);
        if (PyBytes_Check(b.ptr())) {
          values[i] = rt::c_string(b);
        } else if (PyByteArray_Check(b.ptr())) {
          values[i] = PyByteArray_AS_STRING(b.ptr());
          if (std::strlen(values[i]) != static_cast<size_t>(PyByteArray_GET_SIZE(b.ptr()))) {
            rt::raise(PyExc_ValueError, "embedded null byte");
          }
        } else {
          rt::raise(PyExc_TypeError, "expected bytes, %.200s found", Py_TYPE(b.ptr())->tp_name);
        }
      }
      // The pointers stay valid: `encoded` keeps every item alive until the call returns.
      code = with_model(lock, [&](VLNmodel *model) {
        return VLNsetstrattrlist(model, name, len, ind.data(), values.data());
      });
      break;
    }
  }
  if (code != 0) raise_library_text(obj, lock);
}

// ---- Prefetch and names ----------------------------------------------------------------------

void prefetchattr(py::handle obj, py::handle attrname, py::handle is_model) {
  HolderLock lock(obj);
  py::bytes uname = name_bytes(attrname);
  AttrInfo info = attr_info(obj, attrname);
  if (!rt::truth(is_model)) check_element_kind(obj, attrname, info.kind);
  int code = with_model(lock, [&](VLNmodel *model) {
    return VLNprefetchattr(model, PyBytes_AS_STRING(uname.ptr()));
  });
  if (code != 0) raise_library_text(obj, lock);
}

py::object attrlist(py::handle cmodel, py::handle type) {
  auto *model = static_cast<VLNmodel *>(rt::open_capsule(cmodel));
  int numattrs = VLNgetnumattributes(model);
  py::list result;
  py::object decode = rt::global(kBytesToString);
  for (int i = 0; i < numattrs; ++i) {
    // Outputs start defined and an index whose calls fail is skipped, so no unset value is read.
    char *name = nullptr;
    if (VLNgetattrname(model, i, &name) != 0 || name == nullptr) continue;
    py::object decoded = decode(py::bytes(name, std::strlen(name)));
    int kind = -1;
    if (VLNgetattrinfo(model, name, nullptr, &kind, nullptr) != 0) continue;
    if (rt::compare(py::int_(kind), type, Py_EQ)) result.append(decoded);
  }
  return result;
}

// ---- Module ----------------------------------------------------------------------------------

const rt::FunctionDef kFunctions[] = {
    rt::def<geterrormsg>("_geterrormsg", "obj"),
    rt::def<getattrinfo>("_getattrinfo", "obj, attrname"),
    rt::def<getattr_>("_getattr", "obj, attrname, is_model=False"),
    rt::def<gettypedattrlist>("_gettypedattrlist", "obj, attrname, attrtype, inputlist"),
    rt::def<setattr_>("_setattr", "obj, attrname, newval, is_model=False"),
    rt::def<settypedattrlist>("_settypedattrlist", "obj, attrname, attrtype, indlist, newval"),
    rt::def<prefetchattr>("_prefetchattr", "obj, attrname, is_model=False"),
    rt::def<attrlist>("_attrlist", "cmodel, type"),
};

void define() {
  rt::import_from("voviride._exception", {"VelnorError"});
  rt::import_from("voviride._vln", {"VLN"});
  rt::import_from("voviride._util", {"_bytestostring", "_isscalar", "_stringtobytes"});
  rt::add_functions(kFunctions);
  g_state.own_getattrinfo = rt::global(kGetAttrInfo).release().ptr();  // kept for the process
  g_state.own_gettypedattrlist = rt::global("_gettypedattrlist").release().ptr();
  py::object vln = rt::global(kVLN);
  if (PyType_Check(vln.ptr()) &&
      PyUnstable_Type_AssignVersionTag(reinterpret_cast<PyTypeObject *>(vln.ptr()))) {
    InfinityMap markers;
    g_state.inf = markers.inf;
    g_state.undef = markers.undef;
    g_state.vln_version = reinterpret_cast<PyTypeObject *>(vln.ptr())->tp_version_tag;
    g_state.vln = vln.release().ptr();
  }
  intern_hot_names();
  bind_handle_types();
  // Published last: the slot's road is closed while it is null.
  __atomic_store_n(&g_state.own_getattr, rt::global(kGetAttr).release().ptr(), __ATOMIC_RELEASE);
  watch_globals();
}

const capi::EntryInfo *const kImports[] = {&capi::kGetEnvErrorMsgString.info,
                                           &capi::kGetModelErrorMsgString.info, &capi::kPtr.info};

// The handle classes' attribute slot (in _core) binds this by name and signature text.
const rt::Export kExports[] = {{"_handle_getattr", "int (PyObject *, PyObject *, PyObject **)",
                                reinterpret_cast<void *>(handle_getattr_slot)},
                               rt::export_entry(capi::kGetTypedAttrArray, gettypedattrarray)};

const rt::ModuleDef kModule{
    .name = "_propio", .exports = kExports, .imports = kImports, .define = define};

}  // namespace

VOV_MODULE(_propio, kModule)
