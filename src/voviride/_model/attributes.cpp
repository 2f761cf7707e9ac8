// Attribute syntax on a Model and the read side of solver attributes: model attributes, and
// element attributes for all objects of a kind or for given objects.
#include <algorithm>
#include <climits>

#include "building.h"
#include "model.h"

namespace vov::model {
namespace {

struct CountKind {
  const char *count;   // the count attribute of the kind
  const char *getter;  // the Model method listing its handles
};
// Object kinds 1 to 6 of the attribute layer.
const CountKind kCountKinds[6] = {
    {"NumVars", "getVars"},
    {"NumConstrs", "getConstrs"},
    {"NumSOS", "getSOSs"},
    {"NumQConstrs", "getQConstrs"},
    {"NumGenConstrs", "getGenConstrs"},
    {"NumNLConstrs", "getNLConstrs"},
};

// Which of the kinds 1 ... 6 `attrsize` equals (Python equality); -1 for none.
int kind_slot(py::handle attrsize) {
  for (int k = 0; k < 6; ++k) {
    if (equals(attrsize, py::int_(k + 1))) return k;
  }
  return -1;
}

// The _model kind of the handles of object kind slot + 1 of the attribute layer.
constexpr Kind kKindOfSlot[6] = {kVar, kConstr, kSOS, kQConstr, kGenConstr, kNLConstr};

[[noreturn]] void raise_not_in_model(py::handle o) {
  py::object type_name = py::type::handle_of(o).attr("__name__");
  py::object text = type_name + py::str(" not in model");
  rt::raise_global(kVelnorErrorName, rt::global(kVLN).attr(kErrorNotInModel.get()), text);
}

// n C ints that fill(int *) writes, as a memoryview of format "i"; None when fill answers false.
template <class Fill>
py::object int_view(Py_ssize_t n, Fill &&fill) {
  py::object buffer =
      rt::steal(PyBytes_FromStringAndSize(nullptr, n * static_cast<Py_ssize_t>(sizeof(int))));
  if (!fill(reinterpret_cast<int *>(PyBytes_AS_STRING(buffer.ptr())))) return py::none();
  py::object view = rt::steal(PyMemoryView_FromObject(buffer.ptr()));
  return view.attr("cast")("i");
}

// The indices of objs, as a memoryview of C ints, when every object is exactly the _core handle
// class of the attribute's kind: the kind then needs no test, and owner and index are read from
// the handles' fields in one pass. None when any object is something else (another kind, a
// subclass, not a handle): the general passes below answer then, through the Python protocol.
py::object exact_indices(py::handle self, py::handle attrsize, const py::list &objs) {
  int slot = kind_slot(attrsize);
  if (slot < 0) return py::none();
  PyTypeObject *type = g_state.handles[kKindOfSlot[slot]];
  Py_ssize_t n = PyList_GET_SIZE(objs.ptr());
  if (type == nullptr) return py::none();
  // objs is the caller's own new list: no other thread sees it, so its items may be borrowed.
  for (Py_ssize_t i = 0; i < n; ++i) {
    if (!Py_IS_TYPE(PyList_GET_ITEM(objs.ptr(), i), type)) return py::none();
  }
  building::OwnershipTest test(self);
  return int_view(n, [&](int *ind) {
    for (Py_ssize_t i = 0; i < n; ++i) {
      PyObject *o = PyList_GET_ITEM(objs.ptr(), i);
      if (!test.owns(o)) raise_not_in_model(o);
      ind[i] = VovHandle_GetIndex(o);
    }
    return true;
  });
}

// The indices of a list's objects, read from its borrowed items under the list's section in one
// pass that runs no Python code, when the model is of the exact class (whose _owns is the
// capsule test) and every object is exactly the handle class of the kind and holds this model's
// capsule. None otherwise: the general road then copies the list and answers, errors included.
py::object borrowed_exact_indices(py::handle self, py::handle attrsize, py::handle list) {
  int slot = kind_slot(attrsize);
  if (slot < 0 || Py_TYPE(self.ptr()) != reinterpret_cast<PyTypeObject *>(g_state.model_class)) {
    return py::none();
  }
  PyTypeObject *type = g_state.handles[kKindOfSlot[slot]];
  py::object cmodel = model_capsule(self);
  if (type == nullptr || !PyCapsule_CheckExact(cmodel.ptr())) return py::none();
  rt::CriticalSection cs(list.ptr());
  Py_ssize_t n = PyList_GET_SIZE(list.ptr());
  return int_view(n, [&](int *ind) {
    for (Py_ssize_t i = 0; i < n; ++i) {
      PyObject *o = PyList_GET_ITEM(list.ptr(), i);  // borrowed under the list's section
      if (!Py_IS_TYPE(o, type) || !VovHandle_HasCModel(o, cmodel.ptr())) return false;
      ind[i] = VovHandle_GetIndex(o);
    }
    return true;
  });
}

// The kind, ownership and index passes over the objects of a read, in that order, so that a
// refused object costs no library call.
py::object checked_indices(py::handle self, py::handle attrname, py::handle attrsize,
                           const py::list &objs) {
  py::object fast = exact_indices(self, attrsize, objs);
  if (!fast.is_none()) return fast;
  py::list wrong;
  for (py::handle o : objs) {
    if (!equals(get(o, kTypeenum), attrsize)) wrong.append(o);
  }
  // Reading the attribute of the first object of another kind raises the error that fits it.
  if (py::len(wrong) > 0) rt::global(kGetattr)(wrong[0], attrname);
  py::object owns = get(self, kOwns);
  for (py::handle o : objs) {
    if (!rt::truth(owns(o))) raise_not_in_model(o);
  }
  py::list ind;
  for (py::handle o : objs) ind.append(rt::call_method(o, kCIndexName));
  return ind;
}

// The first of the objects an element read or write names (the first value of a dict, the first
// item of an iterable, or the object itself), or null when there is none to tell.
py::object first_object(py::handle objs) {
  PyObject *it = nullptr;
  if (PyDict_Check(objs.ptr())) {
    py::object values = rt::steal(PyObject_CallMethod(objs.ptr(), "values", nullptr));
    it = PyObject_GetIter(values.ptr());
  } else {
    it = PyObject_GetIter(objs.ptr());
    if (it == nullptr && PyErr_ExceptionMatches(PyExc_TypeError)) {
      PyErr_Clear();
      return py::reinterpret_borrow<py::object>(objs);
    }
  }
  if (it == nullptr) rt::throw_pending();
  py::object iter = rt::steal(it);
  PyObject *first = PyIter_Next(iter.ptr());
  if (first == nullptr) rt::throw_if_pending();
  return py::reinterpret_steal<py::object>(first);
}

// The library indices of all objects of kind `attrsize`, in the order _attribute_index_list
// gives them, as a memoryview of C ints.
py::object all_indices(py::handle self, py::handle attrsize) {
  int slot = kind_slot(attrsize);
  if (get(self, kKindInfo[kVar].cache).is_none()) {
    // Without handles the indices follow from the counts; no handle is made for a read.
    py::object prefetch = get(self, kPrefetchAttr);
    for (const CountKind &k : kCountKinds) prefetch(k.count);
    if (slot < 0) {
      rt::raise(PyExc_RuntimeError, "Internal error attrsize=%R", attrsize.ptr());
    }
    py::object count = rt::steal(PyObject_GetAttrString(self.ptr(), kCountKinds[slot].count));
    // As range(count): an index of the count's, none for a negative one.
    Py_ssize_t n = PyNumber_AsSsize_t(count.ptr(), PyExc_OverflowError);
    if (n == -1) rt::throw_if_pending();
    if (n > INT_MAX) rt::raise(PyExc_OverflowError, "value too large to convert to int");
    return int_view(std::max<Py_ssize_t>(n, 0), [&](int *ind) {
      for (Py_ssize_t i = 0; i < n; ++i) ind[i] = static_cast<int>(i);
      return true;
    });
  }
  if (slot < 0) rt::raise(PyExc_RuntimeError, "Internal error attrsize=%R", attrsize.ptr());
  py::object handles =
      rt::steal(PyObject_CallMethod(self.ptr(), kCountKinds[slot].getter, nullptr));
  // The model's own handles, of the exact class and holding its capsule: one borrowed pass.
  if (PyList_CheckExact(handles.ptr())) {
    py::object view = borrowed_exact_indices(self, attrsize, handles);
    if (!view.is_none()) return view;
  }
  const Kind kind = kKindOfSlot[slot];
  py::list list = py::reinterpret_steal<py::list>(rt::check(PySequence_List(handles.ptr())));
  Py_ssize_t n = PyList_GET_SIZE(list.ptr());
  return int_view(n, [&](int *ind) {
    // A new list of our own: no other thread sees it, so its items may be borrowed.
    for (Py_ssize_t i = 0; i < n; ++i) {
      ind[i] = building::cindex(PyList_GET_ITEM(list.ptr(), i), kind);
    }
    return true;
  });
}

// True when _attribute_index_list is this module's own for self (its class's, not replaced on
// the instance), so that a read over all objects may take its indices without the list.
bool own_index_list(py::handle self) {
  PyObject *cls = reinterpret_cast<PyObject *>(Py_TYPE(self.ptr()));
  if (cls != g_state.model_class) {
    py::object theirs = rt::steal(PyObject_GetAttr(cls, kAttributeIndexList.ptr()));
    py::object ours = rt::steal(PyObject_GetAttr(g_state.model_class, kAttributeIndexList.ptr()));
    if (!theirs.is(ours)) return false;
  }
  PyObject *dict = PyObject_GenericGetDict(self.ptr(), nullptr);
  if (dict == nullptr) {
    PyErr_Clear();
    return false;
  }
  py::object d = rt::steal(dict);
  return rt::check(PyDict_Contains(d.ptr(), kAttributeIndexList.ptr())) == 0;
}

}  // namespace

py::object model_attr_info(py::handle self, py::handle attrname, py::handle objs) {
  try {
    return rt::global(kGetattrinfo)(self, attrname);
  } catch (py::error_already_set &e) {
    if (objs.is_none() || !e.matches(PyExc_AttributeError)) throw;
    py::object first;
    try {
      first = first_object(objs);
    } catch (py::error_already_set &) {
      first = py::object();
    }
    if (!first || !PyObject_HasAttrString(first.ptr(), "_typename")) throw;
    // The library does not know the name: asked on behalf of that object, the same look-up
    // fails with the text that names the object's kind.
    rt::global(kGetattrinfo)(first, attrname);
    throw;
  }
}

py::object model_getattr(py::handle self, py::handle name) {
  return get(self, kGetAttrName)(name);
}

void model_setattr(py::handle self, py::handle name, py::handle value) {
  py::object first = rt::steal(PySequence_GetItem(name.ptr(), 0));
  if (equals(first, py::str("_"))) {
    rt::check(PyObject_GenericSetAttr(self.ptr(), name.ptr(), value.ptr()));
    return;
  }
  get(self, kSetAttr)(name, value);
}

py::object model_get_attr(py::handle self, py::handle attrname, py::handle objs) {
  if (model_capsule(self).is_none()) raise_freed();
  py::object info = model_attr_info(self, attrname, objs);
  py::object attrtype = info[py::int_(0)];
  py::object attrsize = info[py::int_(1)];
  if (objs.is_none()) {
    if (equals(attrsize, py::int_(0))) return rt::global(kGetattr)(self, attrname, py::bool_(true));
    get(self, kPrefetchAttr)(attrname);
    py::object getter = rt::global(kGettypedattrlist);
    // The attribute layer's own list read takes the indices as one buffer of C ints; anything
    // else gets the list _attribute_index_list gives.
    py::object ind = getter.is(py::handle(g_state.gettypedattrlist)) && own_index_list(self)
                         ? all_indices(self, attrsize)
                         : get(self, kAttributeIndexList)(attrsize);
    return getter(self, attrname, attrtype, ind);
  }
  if (PyDict_Check(objs.ptr())) {
    py::list values =
        py::reinterpret_steal<py::list>(rt::check(PySequence_List(objs.attr("values")().ptr())));
    py::list keys =
        py::reinterpret_steal<py::list>(rt::check(PySequence_List(objs.attr("keys")().ptr())));
    py::object ind = checked_indices(self, attrname, attrsize, values);
    py::object result = rt::global(kGettypedattrlist)(self, attrname, attrtype, ind);
    py::object pairs = rt::global("zip")(keys, result);
    return rt::global(kTupledict)(pairs);
  }
  if (PyList_CheckExact(objs.ptr())) {
    py::object ind = borrowed_exact_indices(self, attrsize, objs);
    if (!ind.is_none()) return rt::global(kGettypedattrlist)(self, attrname, attrtype, ind);
  }
  if (rt::is_instance(objs, rt::global(kIterable))) {
    // One list serves the three passes, so a one-shot iterator is read once.
    py::list items = py::reinterpret_steal<py::list>(rt::check(PySequence_List(objs.ptr())));
    py::object ind = checked_indices(self, attrname, attrsize, items);
    return rt::global(kGettypedattrlist)(self, attrname, attrtype, ind);
  }
  rt::raise_global(kVelnorErrorName, -1, "Unrecognized argument to getAttr");
}

void model_prefetch_attr(py::handle self, py::handle attrname) {
  if (model_capsule(self).is_none()) raise_freed();
  rt::global(kPrefetchattr)(self, attrname, py::bool_(true));
}

py::object model_attribute_index_list(py::handle self, py::handle attrsize) {
  return all_indices(self, attrsize).attr("tolist")();
}

}  // namespace vov::model
