// Helpers shared by the general-constraint, SOS and data-query members: handle conversion,
// texts for the library, deprecation warnings, new pending handles and cache reads.
#include "general.h"

namespace vov::model::general {
namespace {

const rt::Name &extractor(Kind k) {
  switch (k) {
    case kVar:
      return kExtractVarlike;
    case kConstr:
      return kExtractConstr;
    case kSOS:
      return kExtractSOS;
    case kQConstr:
      return kExtractQConstrlike;
    default:
      return kExtractGenConstr;
  }
}

}  // namespace

int extract_index(py::handle self, Kind k, py::handle obj) {
  // extractor(obj, model=self) through vectorcall: no keyword dictionary per call.
  py::object function = rt::global(extractor(k));
  py::object kwnames = rt::steal(PyTuple_Pack(1, kModelArg.ptr()));
  PyObject *args[] = {obj.ptr(), self.ptr()};
  return rt::to_int(rt::steal(PyObject_Vectorcall(function.ptr(), args, 1, kwnames.ptr())));
}

py::object text_bytes(py::handle text) {
  if (text.is_none()) return py::bytes("");
  return building::name_bytes(text);
}

void deprecation(const char *message) {
  rt::global(kWarnings).attr(kWarn.get())(message, py::handle(PyExc_DeprecationWarning));
}

py::object new_pending_handle(py::handle self, Kind k) {
  return building::append_handle(self, kKindInfo[k].cls, kKindInfo[k].cache, py::int_(-1));
}

LinTerms linexpr_terms(py::handle le) {
  LinTerms t;
  rt::CriticalSection lock(le.ptr());
  auto *e = reinterpret_cast<VovLinExprObject *>(le.ptr());
  t.vars = py::reinterpret_borrow<py::object>(e->vars);
  t.coeffs = py::reinterpret_borrow<py::object>(e->coeffs);
  t.constant = e->constant;
  return t;
}

bool is_scalar(py::handle obj) {
  if (PyFloat_CheckExact(obj.ptr()) || PyLong_CheckExact(obj.ptr())) return true;
  return rt::truth(rt::global(kIsScalar)(obj));
}

void raise_invalid_argument(const char *text) {
  rt::raise_global(kVelnorErrorName, VLN_ERROR_INVALID_ARGUMENT, text);
}

CacheReader::CacheReader(py::handle self, Kind k) : self_(self) {
  const rt::Name &member = k == kVar ? kPrivateGetVar : kGetConstr;
  if (!building::plain_member(self, member)) {
    method_ = get(self, member);
    return;
  }
  building::ensure_setup(self);
  list_ = get(self, kKindInfo[k].cache);
  if (!PyList_CheckExact(list_.ptr())) method_ = get(self, member);
}

py::object CacheReader::operator()(int index) const {
  if (method_) return method_(index);
  // Python's own indexing, so that a negative index counts from the end as list[j] does.
  Py_ssize_t i = index;
  if (i < 0) i += PyList_GET_SIZE(list_.ptr());
  return rt::list_item(list_.ptr(), i);
}

}  // namespace vov::model::general
