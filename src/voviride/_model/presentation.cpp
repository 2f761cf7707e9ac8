// Model presentation: the one-line summary, the names offered to dir(), and the kind properties.
#include "model.h"

namespace vov::model {
namespace {

// Text is passed through as the same object; any other value, such as an integer count, becomes
// its str().
py::str as_text(const py::object &value) {
  if (PyUnicode_Check(value.ptr())) return py::reinterpret_borrow<py::str>(value);
  return py::str(value);
}

}  // namespace

// Builds, for example, "<velnor.Model MIP instance Unnamed: 3 constrs, 5 vars, " followed by the
// change list and ">". A model whose library pointer is None returns early, before any other
// attribute is read.
py::object model_repr(py::handle self) {
  if (get(self, kCModelName).is_none()) return py::str("<velnor.Model empty model>");
  const char *type = equals(get(self, kIsMIP), py::int_(1)) ? "MIP" : "Continuous";
  py::object constrs = get(self, kNumConstrs);
  py::object vars = get(self, kNumVars);
  py::object name = get(self, kModelName);
  if (equals(name, py::str(""))) name = py::str("Unnamed");
  py::object changes = get(get(self, kParams), kGetChangeList)();
  py::list pieces;
  // The name and the change list go in unconverted, and join accepts only text, so a value of
  // another type there raises TypeError.
  for (py::object piece :
       {py::object(py::str("<velnor.Model ")), py::object(py::str(type)),
        py::object(py::str(" instance ")), name, py::object(py::str(": ")),
        py::object(as_text(constrs)), py::object(py::str(" constrs, ")), py::object(as_text(vars)),
        py::object(py::str(" vars, ")), changes, py::object(py::str(">"))}) {
    pieces.append(piece);
  }
  return py::str("").attr("join")(pieces);
}

py::object model_dir(py::handle self) {
  // Asks the class rather than the instance, so that listing the names does not call the
  // instance's own __dir__ again.
  py::list names = py::reinterpret_steal<py::list>(
      rt::check(PyObject_Dir(reinterpret_cast<PyObject *>(Py_TYPE(self.ptr())))));
  for (py::handle key : get(self, kDict)) names.append(key);
  // A disposed model has no library model to ask for attribute names.
  py::object cmodel = get(self, kCModelName);
  if (!cmodel.is_none()) {
    for (py::handle attr : rt::global(kAttrlist)(cmodel, 0)) names.append(attr);
  }
  // A name can come from the class, the instance dictionary and the attribute list at once. The
  // set keeps one of each but has no order, hence the sort afterwards.
  py::set unique(names);
  py::list result = py::reinterpret_steal<py::list>(rt::check(PySequence_List(unique.ptr())));
  rt::check(PyList_Sort(result.ptr()));
  return result;
}

py::object model_typename(py::handle) {
  return py::str("Model");
}

py::object model_typeenum(py::handle) {
  return py::int_(0);
}

}  // namespace vov::model
