// Helpers shared by the model-building members: set-up, update mode, handles, names, ownership.
#include <climits>

#include "building.h"

namespace vov::model::building {

ModelView::ModelView(py::handle self) : self_(self) {
  if (Py_TYPE(self.ptr()) == reinterpret_cast<PyTypeObject *>(g_state.model_class)) {
    dict_ = rt::steal(PyObject_GenericGetDict(self.ptr(), nullptr));
  }
}

bool ModelView::overrides(const rt::Name &name) const {
  for (int i = 0; i < nkept_; ++i)
    if (kept_[i] == name.ptr()) return false;
  const bool found = rt::check(PyDict_Contains(dict_.ptr(), name.ptr())) != 0;
  if (!found && nkept_ < 4) kept_[nkept_++] = name.ptr();
  return found;
}

py::object ModelView::attr(const rt::Name &name) const {
  if (dict_) {
    PyObject *value = nullptr;
    if (rt::check(PyDict_GetItemRef(dict_.ptr(), name.ptr(), &value)) > 0) {
      return py::reinterpret_steal<py::object>(value);
    }
  }
  return get(self_, name);
}

py::object make_handle(py::handle cls, py::handle cmodel, py::handle index) {
  // The exact _core classes take this call without an argument tuple (a vectorcall of their own).
  PyObject *argv[] = {cmodel.ptr(), index.ptr()};
  return rt::steal(PyObject_Vectorcall(cls.ptr(), argv, 2, nullptr));
}

bool plain_member(py::handle self, const rt::Name &name) {
  if (Py_TYPE(self.ptr()) != reinterpret_cast<PyTypeObject *>(g_state.model_class)) return false;
  py::object dict = rt::steal(PyObject_GenericGetDict(self.ptr(), nullptr));
  return rt::check(PyDict_Contains(dict.ptr(), name.ptr())) == 0;
}

void ensure_setup(const ModelView &view) {
  if (view.plain() && !view.overrides(kSetupName)) {
    // _setup returns at once when the variable cache exists; the adders that run once per
    // element find that out from the dictionary read they share.
    if (view.attr(kKindInfo[kVar].cache).is_none()) model_setup(view.self(), Py_False);
    return;
  }
  rt::steal(PyObject_CallNoArgs(get(view.self(), kSetupName).ptr()));
}

void ensure_setup(py::handle self) {
  ensure_setup(ModelView(self));
}

bool update_mode_is_1(const ModelView &view) {
  py::handle self = view.self();
  const bool plain = view.plain() && !view.overrides(kGetUpdateMode);
  if (plain) {
    // _getupdatemode reads the parameter only while _updatemode holds -1; any other int is what
    // it would return.
    py::object held = view.attr(kUpdateModeName);
    if (PyLong_CheckExact(held.ptr())) {
      int overflow = 0;
      long value = PyLong_AsLongAndOverflow(held.ptr(), &overflow);
      if (overflow == 0 && value != -1) return value == 1;
    }
  }
  // The parameter's read runs Python code (or the subclass's own): one step, so that a member
  // without a step of its own (addVar) has no disposal come in meanwhile.
  ModelStep step(self);
  // A disposal that came in before the step leaves the parameters unreadable: report the freed
  // model, as the library call would.
  live_model(self);
  py::object mode = plain ? model_getupdatemode(self)
                          : rt::steal(PyObject_CallNoArgs(get(self, kGetUpdateMode).ptr()));
  if (PyLong_CheckExact(mode.ptr())) {
    int overflow = 0;
    long value = PyLong_AsLongAndOverflow(mode.ptr(), &overflow);
    return overflow == 0 && value == 1;
  }
  return equals(mode, py::int_(1));
}

bool update_mode_is_1(py::handle self) {
  return update_mode_is_1(ModelView(self));
}

py::object vln_infinity() {
  return get(rt::global(kVLN), kInfinity);
}

int library_count(Py_ssize_t n, const char *what) {
  if (n > VLN_MAXINT) {
    rt::raise(PyExc_ValueError, "%s exceeds the largest count the library takes", what);
  }
  return static_cast<int>(n);
}

bool is_linexpr(py::handle obj) {
  return PyObject_TypeCheck(obj.ptr(), g_state.linexpr) != 0;
}
bool is_quadexpr(py::handle obj) {
  return PyObject_TypeCheck(obj.ptr(), g_state.quadexpr) != 0;
}
bool is_exact_linexpr(py::handle obj) {
  return Py_TYPE(obj.ptr()) == g_state.linexpr;
}
bool is_exact_quadexpr(py::handle obj) {
  return Py_TYPE(obj.ptr()) == g_state.quadexpr;
}

bool is_var(py::handle obj) {
  if (is_exact_var(obj.ptr())) return true;
  return rt::is_instance(obj, rt::global(kKindInfo[kVar].cls));
}

int cindex(PyObject *handle, Kind k) {
  if (g_state.handles[k] != nullptr && Py_TYPE(handle) == g_state.handles[k]) {
    return VovHandle_GetIndex(handle);
  }
  return rt::to_int(rt::call_method(handle, kCIndexName));
}

OwnershipTest::OwnershipTest(py::handle self) : self_(self), cmodel_(get(self, kCModelName)) {
  PyObject *cls = reinterpret_cast<PyObject *>(Py_TYPE(self.ptr()));
  if (cls == g_state.model_class) {
    direct_ = true;
  } else {
    py::object theirs = rt::steal(PyObject_GetAttr(cls, kOwns.ptr()));
    py::object ours = rt::steal(PyObject_GetAttr(g_state.model_class, kOwns.ptr()));
    direct_ = theirs.is(ours);
  }
}

bool OwnershipTest::owns(PyObject *obj) const {
  if (!direct_) {
    return rt::truth(rt::call_method(self_, kOwns, obj));
  }
  py::object theirs;
  if (is_exact_var(obj)) {
    theirs = py::reinterpret_steal<py::object>(VovHandle_GetCModelRef(obj));
  } else {
    theirs = get(obj, kCModelName);
  }
  if (theirs.is(cmodel_)) return true;
  // Capsules compare by identity; anything else answers through its own ==.
  if (PyCapsule_CheckExact(theirs.ptr()) && PyCapsule_CheckExact(cmodel_.ptr())) return false;
  return equals(theirs, cmodel_);
}

void raise_var_not_in_model() {
  rt::raise_global(kVelnorErrorName, VLN_ERROR_NOT_IN_MODEL, "Variable not in model");
}

char first_char_code(py::handle text) {
  if (PyUnicode_CheckExact(text.ptr()) && PyUnicode_GET_LENGTH(text.ptr()) > 0) {
    return static_cast<char>(PyUnicode_READ_CHAR(text.ptr(), 0) & 0xFF);
  }
  py::int_ zero(0);
  py::object first = rt::steal(PyObject_GetItem(text.ptr(), zero.ptr()));
  return static_cast<char>(rt::char_code(first) & 0xFF);
}

py::object name_bytes(py::handle name) {
  py::object convert = rt::global(kStringToBytes);
  // While the namespace holds the _stringtobytes this module imported, an exact str is encoded
  // here as it encodes one (str.encode("UTF-8"), the same error for a lone surrogate), without
  // the call by name.
  if (PyUnicode_CheckExact(name.ptr()) && convert.ptr() == g_state.stringtobytes) {
    return rt::steal(PyUnicode_AsUTF8String(name.ptr()));
  }
  return convert(name);
}

const char *bytes_data(py::handle bytes) {
  return rt::c_string(bytes);
}

py::list new_handles(py::handle self, Kind k, Py_ssize_t count, Py_ssize_t first,
                     PyObject **slots) {
  py::object cls = rt::global(kKindInfo[k].cls);
  py::object cmodel = get(self, kCModelName);
  py::object pending = py::int_(-1);
  py::list out(count);
  auto *type = reinterpret_cast<PyTypeObject *>(cls.ptr());
  // The exact _core class has no initialiser of its own: its tp_new makes the whole handle. It is
  // called directly with one argument tuple for every handle, and the index is written into the
  // handle's field afterwards, so no int object is made per handle either.
  // Indices beyond the int field take the constructor's road, which refuses them.
  const bool fits = first < 0 || count == 0 || first + count - 1 <= INT_MAX;
  if (fits && g_state.handles[k] != nullptr && type == g_state.handles[k] &&
      type->tp_init == PyBaseObject_Type.tp_init) {
    py::tuple args = py::make_tuple(cmodel, pending);
    for (Py_ssize_t i = 0; i < count; ++i) {
      PyObject *h = type->tp_new(type, args.ptr(), nullptr);
      if (h == nullptr) rt::throw_pending();
      if (first >= 0) VovHandle_SetIndex(h, static_cast<int>(first + i));
      if (slots != nullptr) rt::store(slots[i], py::reinterpret_borrow<py::object>(h));
      PyList_SET_ITEM(out.ptr(), i, h);  // steals into an empty slot
    }
    return out;
  }
  for (Py_ssize_t i = 0; i < count; ++i) {
    py::object index = first < 0 ? pending : rt::steal(PyLong_FromSsize_t(first + i));
    PyObject *argv[] = {cmodel.ptr(), index.ptr()};
    PyObject *h = PyObject_Vectorcall(cls.ptr(), argv, 2, nullptr);
    if (h == nullptr) rt::throw_pending();
    if (slots != nullptr) rt::store(slots[i], py::reinterpret_borrow<py::object>(h));
    PyList_SET_ITEM(out.ptr(), i, h);
  }
  return out;
}

void append_to_cache(py::handle list, py::handle handle) {
  if (PyList_CheckExact(list.ptr())) {
    rt::check(PyList_Append(list.ptr(), handle.ptr()));
  } else {
    list.attr(kAppend.get())(handle);
  }
}

py::object append_handle(py::handle self, const rt::Name &cls, const rt::Name &cache,
                         py::handle index) {
  ModelView view(self);
  py::object type = rt::global(cls);
  py::object handle = make_handle(type, view.attr(kCModelName), index);
  append_to_cache(view.attr(cache), handle);
  return handle;
}

NewHandleSlot next_handle_slot(const ModelView &view, Kind k) {
  const bool numbered = update_mode_is_1(view);
  // What an adder without a step of its own (addVar) has done so far may have run Python code
  // (a value's __float__), during which another thread may have begun a step, or disposed of the
  // model: from here to the append nothing runs Python code, so that is settled now.
  py::object cmodel = view.attr(kCModelName);
  if (cmodel.is_none() || rt::wait_for_steps(cmodel).freed) raise_freed();
  NewHandleSlot slot{view.attr(kKindInfo[k].cache), -1, std::move(cmodel)};
  if (numbered) slot.index = rt::check(PyObject_Length(slot.cache.ptr()));
  return slot;
}

py::object append_new_handle(const ModelView &view, Kind k, const NewHandleSlot &slot,
                             py::handle cmodel) {
  py::object type = rt::global(kKindInfo[k].cls);
  if (type.ptr() == reinterpret_cast<PyObject *>(g_state.handles[k]) && slot.index <= INT_MAX) {
    // The exact class is made pending and its index field written afterwards: no int object per
    // handle. No Python code has run since the cache was read, so it is the one appended to. (An
    // index beyond the field takes the constructor's road, which refuses it.)
    py::object handle = make_handle(type, cmodel, py::int_(-1));
    VovHandle_SetIndex(handle.ptr(), static_cast<int>(slot.index));
    append_to_cache(slot.cache, handle);
    return handle;
  }
  py::object handle = make_handle(type, cmodel, py::int_(slot.index));
  append_to_cache(view.attr(kKindInfo[k].cache), handle);
  return handle;
}

py::object new_handle_index(py::handle self, const rt::Name &cache) {
  if (!update_mode_is_1(self)) return py::int_(-1);
  return py::int_(rt::check(PyObject_Length(get(self, cache).ptr())));
}

}  // namespace vov::model::building
