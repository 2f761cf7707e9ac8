// Classes made at load with type(name, bases, namespace) from a member table.
#include "voviride/runtime/class_def.h"

#include <pybind11/pybind11.h>

#include <string>
#include <string_view>
#include <vector>

#include "function_object.h"
#include "voviride/runtime/compat.h"
#include "voviride/runtime/errors.h"
#include "voviride/runtime/module.h"

namespace vov::rt {
namespace {

// Looks up a (possibly dotted) base name like a global.
py::object lookup_dotted(std::string_view text) {
  // Only the first segment is looked up as a global, the rest as attributes of what came before:
  // "a.bc.D" takes the global a, then its bc, then D. With no dot, substr(0, npos) is the whole
  // text and the loop is skipped.
  std::size_t dot = text.find('.');
  std::string head(text.substr(0, dot));
  py::object obj = global(head.c_str());
  while (dot != std::string_view::npos) {
    std::size_t next = text.find('.', dot + 1);
    std::string part(text.substr(dot + 1, next == std::string_view::npos ? next : next - dot - 1));
    obj = steal(PyObject_GetAttrString(obj.ptr(), part.c_str()));
    dot = next;
  }
  return obj;
}

// Keeps the order of the text, which is the order of the bases: "A, b.C" gives (A, b.C). Null or
// blank text gives an empty tuple, for which type() uses object as the base.
py::tuple make_bases(const char *bases) {
  py::list out;
  if (bases != nullptr) {
    std::string_view rest(bases);
    while (!rest.empty()) {
      std::size_t comma = rest.find(',');
      std::string_view item = rest.substr(0, comma);
      while (!item.empty() && item.front() == ' ') item.remove_prefix(1);
      while (!item.empty() && item.back() == ' ') item.remove_suffix(1);
      if (!item.empty()) out.append(lookup_dotted(item));
      // Needed before the step below: npos + 1 wraps to 0, so remove_prefix would drop nothing and
      // the loop would never end.
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
  }
  return py::reinterpret_steal<py::tuple>(check(PyList_AsTuple(out.ptr())));
}

// Reads an accessor from the namespace still being filled, so its entry must stand earlier in the
// member table than the property using it. A null name becomes None, property()'s mark for an
// absent accessor.
py::object namespace_item(const py::dict &ns, const char *cls, const char *name) {
  if (name == nullptr) return py::none();
  PyObject *item = nullptr;
  check(PyDict_GetItemStringRef(ns.ptr(), name, &item));
  if (item == nullptr) {
    raise(PyExc_SystemError, "%s: property refers to '%s', not defined before it", cls, name);
  }
  return py::reinterpret_steal<py::object>(item);
}

py::object make_property(py::handle fget, py::handle fset, py::handle fdel, const char *doc) {
  // With None as the doc, property() takes over the getter's docstring.
  py::object pydoc = doc ? py::object(py::str(doc)) : py::object(py::none());
  return steal(PyObject_CallFunctionObjArgs(reinterpret_cast<PyObject *>(&PyProperty_Type),
                                            fget.ptr(), fset.ptr(), fdel.ptr(), pydoc.ptr(),
                                            nullptr));
}

}  // namespace

namespace detail {
py::object placeholder_body(const Args &a) {
  PyObject *qualname = nullptr;
  check(PyObject_GetOptionalAttrString(a.function().ptr(), "__qualname__", &qualname));
  py::object owned = py::reinterpret_steal<py::object>(qualname);
  PyErr_SetObject(PyExc_NotImplementedError, owned ? owned.ptr() : Py_None);
  throw py::error_already_set();
}
}  // namespace detail

py::object add_class(const ClassDef &def) {
  py::tuple bases = make_bases(def.bases);
  py::dict ns;
  ns["__module__"] = py::str(module_name());
  ns["__qualname__"] = py::str(def.name);
  if (def.doc != nullptr) ns["__doc__"] = py::str(def.doc);
  // Keeps hold of the plain functions, since wrappers such as property hide them in the namespace
  // and the class they need to know exists only after the call to type().
  std::vector<py::object> functions;
  auto function = [&](const FunctionDef &fd) {
    functions.push_back(make_function(fd, def.name));
    return functions.back();
  };
  for (const Member &m : def.members) {
    py::object value;
    switch (m.kind) {
      case MemberKind::kFunction:
      case MemberKind::kPlaceholder:
        value = function(m.fn);
        break;
      case MemberKind::kStaticMethod:
        value = steal(PyStaticMethod_New(function(m.fn).ptr()));
        break;
      case MemberKind::kClassMethod:
        value = steal(PyClassMethod_New(function(m.fn).ptr()));
        break;
      case MemberKind::kProperty:
      case MemberKind::kPlaceholderProperty: {
        py::object fget = function(m.fn);
        py::object fset = m.setter.body ? function(m.setter) : py::none();
        py::object fdel = m.deleter.body ? function(m.deleter) : py::none();
        value = make_property(fget, fset, fdel, m.doc);
        break;
      }
      case MemberKind::kPropertyOf:
        value = make_property(namespace_item(ns, def.name, m.text[0]),
                              namespace_item(ns, def.name, m.text[1]),
                              namespace_item(ns, def.name, m.text[2]), m.doc);
        break;
      case MemberKind::kValue: {
        PyObject *globals = PyModule_GetDict(module().ptr());  // borrowed, lives with the module
        // Globals are the module's and locals the namespace so far, so the expression can name
        // members listed before it.
        value = steal(PyRun_String(m.text[0], Py_eval_input, globals, ns.ptr()));
        break;
      }
    }
    check(PyDict_SetItemString(ns.ptr(), m.name, value.ptr()));
  }
  py::object cls =
      steal(PyObject_CallFunctionObjArgs(reinterpret_cast<PyObject *>(&PyType_Type),
                                         py::str(def.name).ptr(), bases.ptr(), ns.ptr(), nullptr));
  // The back reference that super() relies on. It is set before the class becomes a global, so
  // code finding the class there meets no method without it.
  for (const py::object &f : functions) detail::set_defining_class(f.ptr(), cls.ptr());
  enable_deferred_refcount(cls.ptr());
  set_global(def.name, cls);
  return cls;
}

// Two-argument super(cls, self) with the class whose table held the running function. Using
// type(self) instead would, for an instance of a subclass, find the same method again and recurse.
py::object super(const Args &a, py::handle self) {
  py::handle cls = a.defining_class();
  if (!cls) raise(PyExc_RuntimeError, "super(): no defining class");
  return steal(PyObject_CallFunctionObjArgs(reinterpret_cast<PyObject *>(&PySuper_Type), cls.ptr(),
                                            self.ptr(), nullptr));
}

}  // namespace vov::rt
