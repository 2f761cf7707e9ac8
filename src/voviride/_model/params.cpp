// Parameters of a Model, which are those of its own environment: description, setting, reset.
#include "solving.h"

namespace vov::model {
namespace {

// description[:6], with the text compiled slicing gives for an object that cannot be sliced.
py::object first_six(py::handle description) {
  PyMappingMethods *mapping = Py_TYPE(description.ptr())->tp_as_mapping;
  if (mapping == nullptr || mapping->mp_subscript == nullptr) {
    rt::raise(PyExc_TypeError, "'%.200s' object is unsliceable",
              Py_TYPE(description.ptr())->tp_name);
  }
  py::object six = rt::steal(PySlice_New(nullptr, py::int_(6).ptr(), nullptr));
  return rt::steal(PyObject_GetItem(description.ptr(), six.ptr()));
}

}  // namespace

py::object model_get_param_info(py::handle self, py::handle paramname) {
  py::object env = get(self, kEnvName);
  py::object paramlist = get(env, kParamlist)(paramname);
  if (py::len(paramlist) > 1) {
    py::object names = PyUnicode_Check(paramlist.ptr()) ? paramlist : py::str(paramlist);
    get(self, kSplitLongMessage)(py::str("Matching parameters:") + names);
    return py::none();
  }
  if (py::len(paramlist) == 0) {
    py::object text =
        rt::steal(PyNumber_Add(py::str("No parameters matching '").ptr(), paramname.ptr()));
    get(self, kMessage)(text + py::str("' found"));
    return py::none();
  }
  py::object first = rt::steal(PyObject_GetItem(paramlist.ptr(), py::int_(0).ptr()));
  return first_six(get(env, kGetParamInfo)(first));
}

void model_set_param(py::handle self, py::handle paramname, py::handle newval) {
  get(get(self, kEnvName), kSetParam)(paramname, newval);
}

void model_reset_params(py::handle self) {
  get(get(self, kEnvName), kResetParams)();
}

}  // namespace vov::model
