// Model.addSOS and Model.getSOS: one special ordered set per library call, read back in two.
#include "general.h"

namespace vov::model {

// Adds one special ordered set from variables and optional weights, and reads one back. The adder
// resolves each variable to its index and fills parallel index and weight arrays before the single
// library call, so a refused argument leaves the model unchanged. The getter asks for the count,
// sizes its arrays from it and calls again for the data, then returns the type with the member and
// weight lists.
py::object model_add_sos(py::handle self, py::handle type, py::handle vars, py::handle wts) {
  building::ensure_setup(self);
  Py_ssize_t n = rt::check(PyObject_Length(vars.ptr()));
  if (!wts.is_none() && rt::check(PyObject_Length(wts.ptr())) != n) {
    rt::raise_global(kVelnorErrorName, 0,
                     "Length of weight list differs from length of variable list");
  }
  std::vector<int> ind(static_cast<size_t>(n));
  std::vector<double> weight(static_cast<size_t>(n));
  int sostype = rt::to_int(type);
  // Sets are passed with start offsets; with one set the only offset is 0.
  int begin = 0;
  for (Py_ssize_t i = 0; i < n; ++i) {
    py::int_ position(i);
    py::object member = rt::steal(PyObject_GetItem(vars.ptr(), position.ptr()));
    ind[static_cast<size_t>(i)] = general::extract_index(self, kVar, member);
    if (wts.is_none()) {
      // Default weights number the variables in the order given: three variables get 1.0, 2.0 and
      // 3.0.
      weight[static_cast<size_t>(i)] = static_cast<double>(i) + 1.0;
    } else {
      py::object w = rt::steal(PyObject_GetItem(wts.ptr(), position.ptr()));
      weight[static_cast<size_t>(i)] = rt::to_double(w);
    }
  }
  VLNmodel *model = live_model(self);
  int rc = VLNaddsos(model, 1, static_cast<int>(n), &sostype, &begin, building::data_or_null(ind),
                     building::data_or_null(weight));
  if (rc != 0) rt::raise_global(kVelnorErrorName, rc, self);
  return general::new_pending_handle(self, kSOS);
}

py::object model_get_sos(py::handle self, py::handle sos) {
  int idx = general::extract_index(self, kSOS, sos);
  int count = 0, type = 0, begin = 0;
  int rc = VLNgetsos(live_model(self), &count, nullptr, nullptr, nullptr, nullptr, idx, 1);
  if (rc != 0) rt::raise_global(kVelnorErrorName, rc, self);
  std::vector<int> ind(static_cast<size_t>(count));
  std::vector<double> weight(static_cast<size_t>(count));
  // The data call passes the count again: the library refuses members that grew meanwhile.
  rc = VLNgetsos(live_model(self), &count, &type, &begin, ind.data(), weight.data(), idx, 1);
  if (rc != 0) rt::raise_global(kVelnorErrorName, rc, self);
  py::list members, weights;
  // A set without members returns two empty lists and needs no variable lookup.
  if (count > 0) {
    general::CacheReader var(self, kVar);
    for (int k = 0; k < count; ++k) {
      members.append(var(ind[static_cast<size_t>(k)]));
      weights.append(py::float_(weight[static_cast<size_t>(k)]));
    }
  }
  return py::make_tuple(py::int_(type), members, weights);
}

}  // namespace vov::model
