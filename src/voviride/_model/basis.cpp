// Basis queries: the basis head and the singular vectors of the basis matrix, one library call
// each, sized by the model's number of linear constraints.
#include "general.h"

namespace vov::model {
namespace {

// "numConstrs" read through attribute access on the Model (its __getattr__ reaches the library).
size_t row_count(py::handle self) {
  py::object m = get(self, kNumConstrsAttr);
  size_t n = PyLong_AsSize_t(m.ptr());
  if (n == static_cast<size_t>(-1)) rt::throw_if_pending();
  return n;
}

}  // namespace

py::object model_singular_vectors(py::handle self) {
  size_t m = row_count(self);
  std::vector<double> first(m), second(m);
  int rc = VLNsingularvectors(live_model(self), first.data(), second.data());
  if (rc != 0) rt::raise_global(kVelnorErrorName, rc, self);
  py::list a, b;
  for (double v : first) a.append(py::float_(v));
  for (double v : second) b.append(py::float_(v));
  return py::make_tuple(a, b);
}

py::object model_basis_head(py::handle self) {
  size_t m = row_count(self);
  std::vector<int> head(m);
  int rc = VLNgetBasisHead(live_model(self), head.data());
  if (rc != 0) rt::raise_global(kVelnorErrorName, rc, self);
  py::list out;
  for (int h : head) out.append(py::int_(h));
  return out;
}

}  // namespace vov::model
