// The write side of solver attributes on a Model: a model attribute, an element attribute of all
// objects of its kind, or of the objects given in a dict, a sequence or alone.
#include "solving.h"

namespace vov::model {
namespace {

bool is_iterable(py::handle obj) {
  return rt::is_instance(obj, rt::global(kIterable));
}

// A value given once for every object: a number (anything _isscalar accepts) or a text.
bool is_single_value(py::handle value) {
  return rt::truth(rt::global(kIsScalar)(value)) || PyUnicode_Check(value.ptr());
}

py::list repeated(py::handle value, Py_ssize_t n) {
  py::list one;
  one.append(value);
  return py::reinterpret_steal<py::list>(rt::check(PySequence_Repeat(one.ptr(), n)));
}

py::list as_list(py::handle iterable) {
  return py::reinterpret_steal<py::list>(rt::check(PySequence_List(iterable.ptr())));
}

[[noreturn]] void raise_unhandled(py::handle value) {
  py::object text = rt::steal(PyObject_Format(value.ptr(), nullptr));
  rt::raise(PyExc_ValueError, "Unhandled attribute value %U", text.ptr());
}

// Values for n objects in the all-objects and sequence forms: one value for all, a list used as
// it is (no copy), or the items of another iterable.
py::object values_for(py::handle value) {
  if (PyList_Check(value.ptr())) return py::reinterpret_borrow<py::object>(value);
  if (is_iterable(value)) return as_list(value);
  raise_unhandled(value);
}

// The kind and ownership checks over every object before anything is written.
void check_objects(py::handle self, py::handle attrname, py::handle attrsize, py::handle objlist) {
  for (py::handle o : objlist) {
    if (equals(get(o, kTypeenum), attrsize)) continue;
    // Reading the attribute of an object of another kind raises the error that fits it; should
    // that read succeed (an object that only claims another kind), the write is refused all the
    // same.
    rt::global(kGetattr)(o, attrname);
    py::object type_name = o.attr(kTypename.get());
    rt::raise(PyExc_AttributeError, "'voviride.%U' object has no attribute '%U'",
              py::str(type_name).ptr(), py::str(attrname).ptr());
  }
  py::object owns = get(self, kOwns);
  for (py::handle o : objlist) {
    if (rt::truth(owns(o))) continue;
    py::object type_name = py::type::handle_of(o).attr("__name__");
    rt::raise_global(kVelnorErrorName, rt::global(kVLN).attr(kErrorNotInModel.get()),
                     type_name + py::str(" not in model"));
  }
}

}  // namespace

void model_set_attr(py::handle self, py::handle attrname, py::handle arg1, py::handle arg2) {
  py::object cmodel = rt::steal(PyObject_GenericGetAttr(self.ptr(), kCModelName.ptr()));
  if (cmodel.is_none()) raise_freed();
  py::object info = model_attr_info(self, attrname, arg2.is_none() ? py::none() : arg1);
  py::object attrtype = info[py::int_(0)];
  py::object attrsize = info[py::int_(1)];
  py::object settable = info[py::int_(2)];
  py::int_ zero(0);
  if (rt::compare(attrtype, zero, Py_LT)) {
    rt::raise(PyExc_AttributeError, "No attribute named '%U'", py::str(attrname).ptr());
  }
  if (equals(settable, zero)) {
    rt::raise(PyExc_AttributeError, "Attribute '%U' cannot be set", py::str(attrname).ptr());
  }
  py::object settypedattrlist = rt::global(kSettypedattrlist);

  if (arg2.is_none()) {
    if (equals(attrsize, zero)) {
      rt::global(kSetattr)(self, attrname, arg1, py::bool_(true));
      return;
    }
    py::object ind = get(self, kAttributeIndexList)(attrsize);
    Py_ssize_t n = py::len(ind);
    py::object newval = is_single_value(arg1) ? repeated(arg1, n) : values_for(arg1);
    if (static_cast<Py_ssize_t>(py::len(newval)) != n) {
      rt::raise(PyExc_ValueError, "Input argument has incorrect length");
    }
    settypedattrlist(self, attrname, attrtype, ind, newval);
    return;
  }

  py::object objlist;
  py::object newval;
  Py_ssize_t n;
  if (PyDict_Check(arg1.ptr())) {
    py::list keys = as_list(arg1.attr("keys")());
    py::list objs;
    for (py::handle k : keys) objs.append(rt::steal(PyObject_GetItem(arg1.ptr(), k.ptr())));
    objlist = objs;
    n = py::len(objs);
    if (is_single_value(arg2)) {
      newval = repeated(arg2, n);
    } else if (PyDict_Check(arg2.ptr()) || is_iterable(arg2)) {
      // A dict of values is matched by key; a list of values is indexed by the same keys.
      py::list vals;
      for (py::handle k : keys) vals.append(rt::steal(PyObject_GetItem(arg2.ptr(), k.ptr())));
      newval = vals;
    } else {
      rt::raise(PyExc_AttributeError, "Attribute '%U' argument types do not match",
                py::str(attrname).ptr());
    }
    VOV_ASSERT(static_cast<Py_ssize_t>(py::len(newval)) == n);
  } else {
    n = PyObject_Length(arg1.ptr());
    if (n >= 0) {
      objlist = py::reinterpret_borrow<py::object>(arg1);
    } else if (PyErr_ExceptionMatches(PyExc_TypeError)) {
      // Without a length it is one object.
      PyErr_Clear();
      py::list one;
      one.append(arg1);
      objlist = one;
      n = 1;
    } else {
      rt::throw_pending();
    }
    newval = is_single_value(arg2) ? repeated(arg2, n) : values_for(arg2);
    if (static_cast<Py_ssize_t>(py::len(newval)) != n) {
      rt::raise(PyExc_AttributeError, "Attribute '%U' inconsistent lengths of both arguments",
                py::str(attrname).ptr());
    }
  }

  check_objects(self, attrname, attrsize, objlist);
  py::list ind;
  for (Py_ssize_t i = 0; i < n; ++i) {
    py::object o = rt::steal(PyObject_GetItem(objlist.ptr(), py::int_(i).ptr()));
    ind.append(rt::call_method(o, kCIndexName));
  }
  settypedattrlist(self, attrname, attrtype, ind, newval);
}

}  // namespace vov::model
