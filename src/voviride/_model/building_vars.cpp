// Variables: addVar (one column per library call) and addVars (one call for a whole index set).
#include <bit>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <new>
#include <optional>
#include <vector>

#include "building.h"

namespace vov::model {
namespace {

using namespace building;

// The keywords addVars knows.
constexpr const char *kVarsKeywords[] = {"lb", "ub", "obj", "vtype", "name"};

// Item i of a sequence by position (new reference).
py::object item(py::handle seq, Py_ssize_t i) {
  if (PyList_CheckExact(seq.ptr())) return rt::list_item(seq.ptr(), i);
  return rt::steal(PySequence_GetItem(seq.ptr(), i));
}

// The column of a new variable: ind/val filled from a Column's constraint handles.
void read_column(py::handle column, LinearArrays &out) {
  rt::call_method(column, kNormalize);
  int nz = rt::to_int(rt::call_method(column, kSize));
  if (nz < 0) nz = 0;
  out.ind.resize(static_cast<size_t>(nz));
  out.val.resize(static_cast<size_t>(nz));
  py::object constrs = get(column, kConstrs);
  py::object coeffs = get(column, kColumnCoeffs);
  for (int i = 0; i < nz; ++i) {
    py::object constr = item(constrs, i);
    out.ind[i] = cindex(constr.ptr(), kConstr);
    if (out.ind[i] < 0)
      rt::raise_global(kVelnorErrorName, VLN_ERROR_NOT_IN_MODEL, "Constraint not in model");
    out.val[i] = PyFloat_AS_DOUBLE(rt::to_float(item(coeffs, i)).ptr());
  }
}

// float(value) as the library receives it.
double float_value(py::handle value) {
  if (PyFloat_CheckExact(value.ptr())) return PyFloat_AS_DOUBLE(value.ptr());
  return PyFloat_AS_DOUBLE(rt::to_float(value).ptr());
}

// The counts of an index set given as ints, each standing for range(n), while this module's
// _listify is the one that expands it; nothing for anything else (and for a count beyond the
// library's int, which is left to the expansion's own errors).
std::optional<std::vector<Py_ssize_t>> int_sizes(py::tuple indexes) {
  const Py_ssize_t ndim = PyTuple_GET_SIZE(indexes.ptr());
  if (ndim == 0 || rt::global(kListify).ptr() != g_state.listify) return std::nullopt;
  std::vector<Py_ssize_t> sizes(static_cast<size_t>(ndim));
  for (Py_ssize_t d = 0; d < ndim; ++d) {
    PyObject *arg = PyTuple_GET_ITEM(indexes.ptr(), d);
    if (!Py_IS_TYPE(arg, &PyLong_Type)) return std::nullopt;
    int overflow = 0;
    const long long n = PyLong_AsLongLongAndOverflow(arg, &overflow);
    if (n > INT_MAX || overflow != 0) return std::nullopt;
    sizes[static_cast<size_t>(d)] = n < 0 ? 0 : static_cast<Py_ssize_t>(n);
  }
  return sizes;
}

// The number of keys of such an index set (check_key_count has bounded it by the library's int).
Py_ssize_t key_count(const std::vector<Py_ssize_t> &sizes) {
  Py_ssize_t total = 1;
  for (Py_ssize_t n : sizes) total *= n;
  return total;
}

// The keys of such an index set in itertools.product order, made one at a time: the key of one
// position is its int; with several, the ints of each position are made once and shared by the
// tuples, as itertools.product shares them.
class IntKeys {
 public:
  explicit IntKeys(const std::vector<Py_ssize_t> &sizes)
      : at_(sizes.size(), 0), total_(key_count(sizes)) {
    if (sizes.size() == 1 || total_ == 0) return;
    for (Py_ssize_t n : sizes) {
      py::list pool(n);
      for (Py_ssize_t i = 0; i < n; ++i) {
        PyList_SET_ITEM(pool.ptr(), i, rt::check(PyLong_FromSsize_t(i)));
      }
      pools_.push_back(std::move(pool));
    }
  }
  Py_ssize_t size() const { return total_; }
  // The next key (a new reference).
  py::object next() {
    if (pools_.empty()) return rt::steal(PyLong_FromSsize_t(next_++));
    const Py_ssize_t ndim = static_cast<Py_ssize_t>(pools_.size());
    py::object key = rt::steal(PyTuple_New(ndim));
    for (Py_ssize_t d = 0; d < ndim; ++d) {
      PyTuple_SET_ITEM(key.ptr(), d, Py_NewRef(PyList_GET_ITEM(pools_[d].ptr(), at_[d])));
    }
    for (Py_ssize_t d = ndim - 1; d >= 0 && ++at_[d] == PyList_GET_SIZE(pools_[d].ptr()); --d) {
      at_[d] = 0;
    }
    // A tuple of ints can close no cycle: untracked at once, as the collector would untrack it
    // at its first pass, it costs none of the collector's passes over the model's keys.
    PyObject_GC_UnTrack(key.ptr());
    return key;
  }

 private:
  std::vector<py::list> pools_;
  std::vector<Py_ssize_t> at_;
  Py_ssize_t total_;
  Py_ssize_t next_ = 0;
};

// _listify(*indexes, **kwargs), given int_sizes(indexes). Indexes that are all ints give the
// object its __init__ would make, with the keys made here (no list per key).
py::object expand_indexes(py::tuple indexes, py::dict kwargs,
                          const std::optional<std::vector<Py_ssize_t>> &sizes) {
  py::object cls = rt::global(kListify);
  if (!sizes) return rt::steal(PyObject_Call(cls.ptr(), indexes.ptr(), kwargs.ptr()));
  IntKeys keys(*sizes);
  py::list index(keys.size());
  for (Py_ssize_t k = 0; k < keys.size(); ++k) {
    PyList_SET_ITEM(index.ptr(), k, keys.next().release().ptr());  // steals into an empty slot
  }
  auto *type = reinterpret_cast<PyTypeObject *>(cls.ptr());
  py::tuple no_args;
  py::object f = rt::steal(type->tp_new(type, no_args.ptr(), nullptr));
  set(f, kIndex, index);
  set(f, kKwargs, rt::steal(PyDict_Copy(kwargs.ptr())));
  set(f, kLen, py::int_(keys.size()));
  return f;
}

// The index set of one addVars call. An index set of int counts is expanded into its listify
// object only when an argument needs one value per key read through it; otherwise its keys are
// made one at a time as the handles are stored under them.
class IndexSet {
 public:
  IndexSet(py::tuple indexes, py::dict kwargs)
      : indexes_(indexes), kwargs_(kwargs), sizes_(int_sizes(indexes)) {
    if (!sizes_) expanded();
  }
  // The counts when the index set is made of ints, else null.
  const std::vector<Py_ssize_t> *sizes() const { return sizes_ ? &*sizes_ : nullptr; }
  Py_ssize_t size() {
    if (sizes_) return key_count(*sizes_);
    return rt::check(PyNumber_AsSsize_t(get(f_, kLen).ptr(), PyExc_OverflowError));
  }
  // The listify object (made on first use).
  py::handle expanded() {
    if (!f_) {
      f_ = expand_indexes(indexes_, kwargs_, sizes_);
      index_ = get(f_, kIndex);
    }
    return f_;
  }
  bool is_expanded() const { return static_cast<bool>(f_); }
  // The key list of the expanded index set.
  py::handle index() {
    expanded();
    return index_;
  }

 private:
  py::tuple indexes_;
  py::dict kwargs_;
  std::optional<std::vector<Py_ssize_t>> sizes_;
  py::object f_, index_;
};

// A number given for all keys at once, as listify repeats it: a float, or an int.
bool is_one_number(PyObject *value) {
  return PyFloat_Check(value) || PyLong_CheckExact(value);
}

// Whether addVars is given names: a name keyword other than None or "" (key_names tells the rest).
bool has_names(py::dict kwargs) {
  PyObject *name = nullptr;
  if (rt::check(PyDict_GetItemStringRef(kwargs.ptr(), "name", &name)) == 0) return false;
  py::object held = rt::steal(name);
  return !held.is_none() && !(PyUnicode_CheckExact(name) && PyUnicode_GET_LENGTH(name) == 0);
}

// f.listify(key, default), checked to hold one value per key.
py::object per_key(py::handle f, const char *key, py::handle fallback, Py_ssize_t num) {
  py::object values = f.attr(kListifyMethod.get())(key, fallback);
  VOV_ASSERT(rt::check(PyObject_Length(values.ptr())) == num);
  return values;
}

// `values` sized to num, or the library's out-of-memory error.
template <class T>
void size_for(py::handle self, std::vector<T> &values, Py_ssize_t num) {
  try {
    values.resize(static_cast<size_t>(num));
  } catch (const std::bad_alloc &) {
    rt::raise_global(kVelnorErrorName, VLN_ERROR_OUT_OF_MEMORY, self);
  }
}

// Whether a list (that nothing else holds) has num items, each a float or an int.
bool numbers_only(PyObject *list, Py_ssize_t num) {
  if (PyList_GET_SIZE(list) != num) return false;
  for (Py_ssize_t i = 0; i < num; ++i) {
    PyObject *x = PyList_GET_ITEM(list, i);
    if (!PyFloat_CheckExact(x) && !PyLong_CheckExact(x)) return false;
  }
  return true;
}

// What listify gives for a dict over an index set of int counts, [d.get(k, default) for k in
// index], read by one walk over the dict's own entries instead of a look-up per key: an int key
// (one count) or a tuple of ints (several), each within its count, is the key at position
// sum(k[d] * stride[d]); other ints and tuples of ints equal no key of the set. False, with `out`
// partly written, at a key or value of any other type (it may equal a key of the set, or convert
// with effects of its own), for the look-ups to answer in key order.
bool read_by_position(PyObject *dict, const std::vector<Py_ssize_t> &sizes, double fallback,
                      std::vector<double> &out) {
  std::fill(out.begin(), out.end(), fallback);
  const Py_ssize_t ndim = static_cast<Py_ssize_t>(sizes.size());
  rt::CriticalSection section(dict);  // nothing below runs Python code or leaves the section
  Py_ssize_t pos = 0;
  PyObject *key, *value;  // borrowed from the dict, which the section keeps as it is
  while (PyDict_Next(dict, &pos, &key, &value)) {
    double v;
    if (PyFloat_CheckExact(value)) {
      v = PyFloat_AS_DOUBLE(value);
    } else if (PyLong_CheckExact(value)) {
      v = PyLong_AsDouble(value);
      if (v == -1.0 && PyErr_Occurred()) {
        PyErr_Clear();  // the look-ups raise it in key order
        return false;
      }
    } else {
      return false;
    }
    PyObject *const *items = &key;
    if (ndim > 1) {
      if (!PyTuple_CheckExact(key)) return false;
      if (PyTuple_GET_SIZE(key) != ndim) continue;
      items = &PyTuple_GET_ITEM(key, 0);
    }
    Py_ssize_t at = 0;
    bool in_set = true;
    for (Py_ssize_t d = 0; d < ndim; ++d) {
      if (!PyLong_CheckExact(items[d])) return false;
      int overflow = 0;
      const long long k = PyLong_AsLongLongAndOverflow(items[d], &overflow);
      const Py_ssize_t n = sizes[static_cast<size_t>(d)];
      in_set = in_set && overflow == 0 && k >= 0 && k < n;
      if (in_set) at = at * n + static_cast<Py_ssize_t>(k);
    }
    if (in_set) out[static_cast<size_t>(at)] = v;
  }
  return true;
}

// The array of float(value[i]) for every key (or of the scalar float for all of them) in `out`;
// null, with `out` left empty, for a scalar whose bits are the library's own default for a null
// array, which it then fills in itself.
const double *fill_doubles(py::handle self, IndexSet &keys, py::handle kwargs, const char *key,
                           py::handle fallback, double library_default, Py_ssize_t num,
                           std::vector<double> &out) {
  py::object value = py::reinterpret_borrow<py::object>(fallback);
  PyObject *given = nullptr;
  if (rt::check(PyDict_GetItemStringRef(kwargs.ptr(), key, &given)) > 0) {
    value = py::reinterpret_steal<py::object>(given);
  }
  if (is_one_number(value.ptr())) {
    const double v = float_value(value);
    if (std::bit_cast<std::uint64_t>(v) == std::bit_cast<std::uint64_t>(library_default)) {
      return nullptr;
    }
    size_for(self, out, num);
    for (auto &x : out) x = v;
    return out.data();
  }
  size_for(self, out, num);
  const bool plain_listify =
      g_state.listify != nullptr && rt::global(kListify).ptr() == g_state.listify;
  if (PyDict_CheckExact(value.ptr()) && plain_listify) {
    if (keys.sizes() != nullptr && PyFloat_CheckExact(fallback.ptr()) &&
        read_by_position(value.ptr(), *keys.sizes(), PyFloat_AS_DOUBLE(fallback.ptr()), out)) {
      return out.data();
    }
    // What listify(key, default) gives for a dict, [value.get(k, default) for k in index], read
    // here without the list.
    py::handle index = keys.index();
    VOV_ASSERT(PyList_Check(index.ptr()) && PyList_GET_SIZE(index.ptr()) == num);
    for (Py_ssize_t i = 0; i < num; ++i) {
      PyObject *found = nullptr;
      rt::check(PyDict_GetItemRef(value.ptr(), item(index, i).ptr(), &found));
      py::object v = found != nullptr ? py::reinterpret_steal<py::object>(found)
                                      : py::reinterpret_borrow<py::object>(fallback);
      out[static_cast<size_t>(i)] = float_value(v);
    }
    return out.data();
  }
  if (PyList_CheckExact(value.ptr()) && plain_listify) {
    // listify gives a list of numbers back as a copy of itself: read the copy in place.
    py::object copy = rt::steal(PySequence_List(value.ptr()));
    if (numbers_only(copy.ptr(), num)) {
      for (Py_ssize_t i = 0; i < num; ++i) {
        out[static_cast<size_t>(i)] = float_value(PyList_GET_ITEM(copy.ptr(), i));
      }
      return out.data();
    }
  }
  py::object values = per_key(keys.expanded(), key, fallback, num);
  for (Py_ssize_t i = 0; i < num; ++i) out[static_cast<size_t>(i)] = float_value(item(values, i));
  return out.data();
}

// The type codes as fill_doubles fills numbers: null for one code that is the library's default.
const char *fill_types(py::handle self, IndexSet &keys, py::handle kwargs, Py_ssize_t num,
                       std::vector<char> &out) {
  py::object fallback = get(rt::global(kVLN), kContinuous);
  py::object value = fallback;
  PyObject *given = nullptr;
  if (rt::check(PyDict_GetItemStringRef(kwargs.ptr(), "vtype", &given)) > 0) {
    value = py::reinterpret_steal<py::object>(given);
  }
  if (PyUnicode_Check(value.ptr())) {
    char code = static_cast<char>(rt::char_code(value) & 0xFF);
    if (code == VLN_CONTINUOUS) return nullptr;
    size_for(self, out, num);
    for (auto &c : out) c = code;
    return out.data();
  }
  size_for(self, out, num);
  py::object values = per_key(keys.expanded(), "vtype", fallback, num);
  for (Py_ssize_t i = 0; i < num; ++i) {
    out[static_cast<size_t>(i)] = static_cast<char>(rt::char_code(item(values, i)) & 0xFF);
  }
  return out.data();
}

// Refuses, before any index set is expanded, a number of keys beyond the library's int, or
// beyond the largest count it takes: the count that the arguments give without being iterated (an
// int n stands for range(n), a sized collection for its length) is multiplied up; an argument
// without a length is left to the checks after the expansion.
void check_key_count(py::handle indexes) {
  constexpr long long kMax = std::numeric_limits<int>::max();
  long long total = 1;
  bool too_large = false;
  for (py::handle arg : indexes) {
    long long n;
    if (Py_IS_TYPE(arg.ptr(), &PyLong_Type)) {
      int overflow = 0;
      n = PyLong_AsLongLongAndOverflow(arg.ptr(), &overflow);
      if (overflow != 0) n = overflow > 0 ? kMax + 1 : 0;
      if (n < 0) n = 0;
    } else {
      Py_ssize_t len = PyObject_Length(arg.ptr());
      if (len < 0) {
        // No usable length: the expansion iterates it and reports its own errors.
        if (!PyErr_ExceptionMatches(PyExc_Exception)) rt::throw_pending();
        PyErr_Clear();
        continue;
      }
      n = static_cast<long long>(len);
    }
    if (n == 0) return;
    if (too_large || n > kMax || total > kMax / n) {
      too_large = true;
    } else {
      total *= n;
    }
  }
  if (too_large) rt::raise(PyExc_OverflowError, "value too large to convert to int");
  library_count(static_cast<Py_ssize_t>(total), "Number of variables");
}

// The names of addVars packed as NUL-terminated ASCII into one buffer, with a pointer per name.
struct PackedNames {
  std::vector<char> store;
  std::vector<const char *> pointers;
  bool any = false;
};

[[noreturn]] void raise_not_ascii(py::handle name) {
  py::tuple args = py::make_tuple("Cannot convert ", name, "to ASCII characters");
  py::object error = rt::steal(PyObject_CallOneArg(PyExc_OverflowError, args.ptr()));
  PyErr_SetObject(PyExc_OverflowError, error.ptr());
  rt::throw_pending();
}

void pack_names(py::handle self, const std::vector<py::object> &names, PackedNames &out) {
  const size_t num = names.size();
  std::vector<Py_ssize_t> lengths(num);
  size_t namelen = 1;
  for (size_t i = 0; i < num; ++i) {
    lengths[i] = rt::check(PyObject_Length(names[i].ptr()));
    size_t n = static_cast<size_t>(lengths[i]);
    if (namelen > std::numeric_limits<size_t>::max() - n) {
      rt::raise_global(kVelnorErrorName, VLN_ERROR_OUT_OF_MEMORY,
                       "Out of memory for variable namespace");
    }
    namelen += n;
  }
  if (namelen < 2) return;
  if (namelen > std::numeric_limits<size_t>::max() - num) {
    rt::raise_global(kVelnorErrorName, VLN_ERROR_OUT_OF_MEMORY,
                     "Out of memory for variable namespace");
  }
  try {
    out.store.resize(namelen + num);
    out.pointers.resize(num);
  } catch (const std::bad_alloc &) {
    rt::raise_global(kVelnorErrorName, VLN_ERROR_OUT_OF_MEMORY, self);
  }
  size_t offset = 0;
  for (size_t i = 0; i < num; ++i) {
    PyObject *name = names[i].ptr();
    const size_t n = static_cast<size_t>(lengths[i]);
    for (size_t j = 0; j < n; ++j) {
      long code;
      if (PyUnicode_Check(name) && static_cast<Py_ssize_t>(j) < PyUnicode_GET_LENGTH(name)) {
        code = static_cast<long>(PyUnicode_READ_CHAR(name, static_cast<Py_ssize_t>(j)));
      } else {
        code = rt::char_code(item(names[i], static_cast<Py_ssize_t>(j)));
      }
      if (code >= 128) raise_not_ascii(names[i]);
      if (code == 0) rt::raise(PyExc_ValueError, "embedded null byte");
      out.store[offset + j] = static_cast<char>(code);
    }
    out.pointers[i] = out.store.data() + offset;
    out.store[offset + n] = '\0';
    offset += n + 1;
  }
  out.any = true;
}

// The names of the keys: none, the base name subscripted per key, or one name per key.
std::vector<py::object> key_names(py::handle f, py::handle kwargs, py::handle index,
                                  Py_ssize_t num) {
  std::vector<py::object> names;
  py::str empty("");
  PyObject *given = nullptr;
  py::object name = empty;
  if (rt::check(PyDict_GetItemStringRef(kwargs.ptr(), "name", &given)) > 0) {
    name = py::reinterpret_steal<py::object>(given);
  }
  if (name.is_none() || equals(name, empty)) return names;
  py::object indexname = rt::global(kIndexName);
  names.reserve(static_cast<size_t>(num));
  if (PyUnicode_Check(name.ptr())) {
    for (Py_ssize_t i = 0; i < num; ++i) names.push_back(indexname(name, item(index, i)));
    return names;
  }
  py::object values = f.attr(kListifyMethod.get())("name", empty);
  VOV_ASSERT(rt::check(PyObject_Length(values.ptr())) == num);
  for (Py_ssize_t i = 0; i < num; ++i) names.push_back(item(values, i));
  // One name for every key (a repeated base name): subscript it per key.
  if (rt::truth(names.front()) && equals(names.front(), names.back())) {
    py::object base = names.front();
    for (Py_ssize_t i = 0; i < num; ++i) names[i] = indexname(base, item(index, i));
  }
  return names;
}

// The handles of the num new variables, appended to the variable cache, in the tupledict of
// their keys (key_at(i) the new reference to key i, asked for in key order).
template <class KeyAt>
py::object key_handles(py::handle self, KeyAt key_at, Py_ssize_t num) {
  ModelView view(self);
  const bool numbered = update_mode_is_1(view);
  py::object cache = view.attr(kKindInfo[kVar].cache);
  const Py_ssize_t first = numbered ? rt::check(PyObject_Length(cache.ptr())) : -1;
  py::object tupledict = rt::global(kTupledict);
  py::object cls = rt::global(kKindInfo[kVar].cls);
  auto *type = reinterpret_cast<PyTypeObject *>(cls.ptr());
  if (view.plain() && tupledict.ptr() == g_state.tupledict && type == g_state.handles[kVar] &&
      PyList_CheckExact(cache.ptr()) && (first < 0 || first + num - 1 <= INT_MAX)) {
    // The exact classes: each handle is made, appended to the cache and stored under its key
    // while its memory is at hand, with no list of the new handles in between (the cache is the
    // list `self._internal_vars += new` would extend in place). tupledict() is dict's own
    // initialiser, which stores each pair as PyDict_SetItem does.
    py::object d = rt::steal(PyObject_CallNoArgs(tupledict.ptr()));
    py::object cmodel = view.attr(kCModelName);
    py::int_ pending(-1);
    PyObject *argv[] = {cmodel.ptr(), pending.ptr()};
    for (Py_ssize_t i = 0; i < num; ++i) {
      py::object h = rt::steal(PyObject_Vectorcall(cls.ptr(), argv, 2, nullptr));
      if (first >= 0) VovHandle_SetIndex(h.ptr(), static_cast<int>(first + i));
      rt::check(PyList_Append(cache.ptr(), h.ptr()));
      rt::check(PyDict_SetItem(d.ptr(), key_at(i).ptr(), h.ptr()));
    }
    return d;
  }
  py::list newvars = new_handles(self, kVar, num, first);
  py::object d;
  if (tupledict.ptr() == g_state.tupledict) {
    d = rt::steal(PyObject_CallNoArgs(tupledict.ptr()));
    for (Py_ssize_t i = 0; i < num; ++i) {
      rt::check(PyDict_SetItem(d.ptr(), key_at(i).ptr(), PyList_GET_ITEM(newvars.ptr(), i)));
    }
  } else {
    py::list pairs(num);
    for (Py_ssize_t i = 0; i < num; ++i) {
      py::tuple pair = py::make_tuple(key_at(i), rt::list_item(newvars, i));
      PyList_SET_ITEM(pairs.ptr(), i, pair.release().ptr());  // steals into an empty slot
    }
    d = tupledict(pairs);
  }
  cache = get(self, kKindInfo[kVar].cache);
  set(self, kKindInfo[kVar].cache, rt::steal(PyNumber_InPlaceAdd(cache.ptr(), newvars.ptr())));
  return d;
}

// Cuts the variable cache back to its first `length` handles, after a failed bulk add. The
// failure's own error is what the caller sees; a failure here is dropped.
void drop_cached_handles(py::handle self, Py_ssize_t length) noexcept {
  PyObject *cache = PyObject_GetAttr(self.ptr(), kKindInfo[kVar].cache.ptr());
  if (cache == nullptr || PySequence_DelSlice(cache, length, PY_SSIZE_T_MAX) < 0) PyErr_Clear();
  Py_XDECREF(cache);
}

}  // namespace

py::object model_add_var(py::handle self, py::handle lb, py::handle ub, py::handle obj,
                         py::handle vtype, py::handle name, py::handle column) {
  // Once per variable: the Model's members and attributes are read from its dictionary once.
  ModelView view(self);
  ensure_setup(view);
  // The member runs without a step of its own (members.cpp): from the cache's length to the
  // append nothing here calls Python code or waits. A column's constraint indices are read
  // through the Column's methods first, so a commit must not renumber them before the library
  // call: that road is one step.
  std::optional<ModelStep> step;
  LinearArrays col;
  if (!column.is_none()) {
    step.emplace(self);
    read_column(column, col);
  }
  char vtype_c = first_char_code(vtype);
  py::object uname;
  const char *cname = nullptr;
  const bool no_name = PyUnicode_CheckExact(name.ptr()) ? PyUnicode_GET_LENGTH(name.ptr()) == 0
                                                        : equals(name, py::str(""));
  if (!no_name) {
    uname = name_bytes(name);
    cname = bytes_data(uname);
  }
  double obj_c = rt::to_double(obj);
  double lb_c = rt::to_double(lb);
  double ub_c = rt::to_double(ub);
  // The handle's place is read before the library call, with the capsule that call is given, so
  // that no member or attribute is read twice.
  const NewHandleSlot slot = next_handle_slot(view, kVar);
  const py::object &cmodel = slot.cmodel;
  auto *model = static_cast<VLNmodel *>(rt::open_capsule(cmodel));
  const bool has_terms = !col.ind.empty();
  int error =
      VLNaddvar(model, static_cast<int>(col.ind.size()), has_terms ? col.ind.data() : nullptr,
                has_terms ? col.val.data() : nullptr, obj_c, lb_c, ub_c, vtype_c, cname);
  col = LinearArrays{};
  if (error != 0) rt::raise_global(kVelnorErrorName, error, self);
  return append_new_handle(view, kVar, slot, cmodel);
}

py::object model_add_vars(py::handle self, py::tuple indexes, py::dict kwargs) {
  if (get(self, kCModelName).is_none()) raise_freed();

  py::set unknown;
  for (auto entry : kwargs) unknown.add(entry.first);
  for (const char *known : kVarsKeywords) {
    py::str key(known);
    rt::check(PySet_Discard(unknown.ptr(), key.ptr()));
  }
  if (py::len(unknown) != 0) {
    py::str listed = py::str(py::list(unknown));
    rt::raise(PyExc_TypeError, "addVars() got unexpected keyword argument(s) %U", listed.ptr());
  }

  check_key_count(indexes);
  IndexSet keys(indexes, kwargs);
  const Py_ssize_t num = keys.size();
  if (num == 0) return rt::global(kTupledict)(py::list());
  ensure_setup(self);
  if (num > std::numeric_limits<int>::max()) {
    rt::raise(PyExc_OverflowError, "value too large to convert to int");
  }
  library_count(num, "Number of variables");

  PackedNames packed;
  if (has_names(kwargs)) {
    py::handle f = keys.expanded();
    py::object fkwargs = get(f, kKwargs);
    std::vector<py::object> names = key_names(f, fkwargs, keys.index(), num);
    if (!names.empty()) pack_names(self, names, packed);
  }

  std::vector<double> clb, cub, cobj;
  std::vector<char> ctype;
  const double *lb = fill_doubles(self, keys, kwargs, "lb", py::float_(0.0), 0.0, num, clb);
  const double *ub = fill_doubles(self, keys, kwargs, "ub", vln_infinity(), VLN_INFINITY, num, cub);
  const double *obj = fill_doubles(self, keys, kwargs, "obj", py::float_(0.0), 0.0, num, cobj);
  const char *vtype = fill_types(self, keys, kwargs, num, ctype);

  // The handles come before the library call: running out of memory while making millions of
  // them, or a key that comes twice, must leave the model as it was, and the library has no cheap
  // way to take back columns just added. Any failure from here to a successful call cuts the cache
  // back.
  const Py_ssize_t cached = rt::check(PyObject_Length(get(self, kKindInfo[kVar].cache).ptr()));
  py::object d;
  int error = 0;
  try {
    if (keys.is_expanded()) {
      py::handle index = keys.index();
      d = key_handles(self, [&](Py_ssize_t i) { return item(index, i); }, num);
    } else {
      IntKeys int_keys(*keys.sizes());
      d = key_handles(self, [&](Py_ssize_t) { return int_keys.next(); }, num);
    }
    if (rt::check(PyObject_Length(d.ptr())) != num) {
      rt::raise(PyExc_KeyError, "Duplicate keys in Model.addVars()");
    }
    auto *model = live_model(self);
    error = VLNaddvars(model, static_cast<int>(num), 0, nullptr, nullptr, nullptr, obj, lb, ub,
                       vtype, packed.any ? packed.pointers.data() : nullptr);
  } catch (...) {
    rt::hold_if_thread_exit();  // the interpreter ending the thread: no clean-up
    drop_cached_handles(self, cached);
    throw;
  }
  packed = PackedNames{};
  clb = {};
  cub = {};
  cobj = {};
  ctype = {};
  if (error != 0) {
    d = py::object();
    drop_cached_handles(self, cached);
    rt::raise_global(kVelnorErrorName, error, self);
  }
  // The pairs went in in key order and no key came twice, so the dict is in that order already.
  return d;
}

}  // namespace vov::model
