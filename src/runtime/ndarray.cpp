// One-axis NumPy arrays through NumPy's C API (see ndarray.h).
#include "voviride/runtime/ndarray.h"

#include <pybind11/numpy.h>

#include <cstring>

#include "voviride/runtime/errors.h"

namespace vov::rt {
namespace {

using Api = py::detail::npy_api;

// The table of NumPy's C API; the first call imports numpy._core.multiarray, once, whichever
// thread comes first.
const Api &api() {
  return Api::get();
}

int type_number(NumKind kind) {
  switch (kind) {
    case NumKind::kInt32:
      return Api::NPY_INT32_;
    case NumKind::kInt64:
      return Api::NPY_INT64_;
    case NumKind::kObject:
      return Api::NPY_OBJECT_;
    case NumKind::kFloat64:
      break;
  }
  return Api::NPY_FLOAT64_;
}

// A new array of the `ndim` axes `dims` of items of `kind` over `items` (null: memory of its
// own), with `flags`.
py::object new_array(int ndim, const Py_intptr_t *dims, NumKind kind, void *items, int flags) {
  const Api &a = api();
  PyObject *descr = check(a.PyArray_DescrFromType_(type_number(kind)));
  // PyArray_NewFromDescr steals the descriptor, on failure too.
  return steal(
      a.PyArray_NewFromDescr_(a.PyArray_Type_, descr, ndim, dims, nullptr, items, flags, nullptr));
}

py::object new_array(Py_ssize_t n, NumKind kind, void *items, int flags) {
  const Py_intptr_t dims[1] = {n};
  return new_array(1, dims, kind, items, flags);
}

// A new array of `kind` with memory of its own, its items None in an object array (NumPy leaves
// the slots of a new object array null; numpy.empty fills them with None).
py::object new_filled(int ndim, const Py_intptr_t *dims, NumKind kind) {
  py::object arr = new_array(ndim, dims, kind, nullptr, 0);
  if (kind == NumKind::kObject) {
    Py_ssize_t n = 1;
    for (int k = 0; k < ndim; ++k) n *= dims[k];
    auto **slots = reinterpret_cast<PyObject **>(py::detail::array_proxy(arr.ptr())->data);
    for (Py_ssize_t i = 0; i < n; ++i) Py_XSETREF(slots[i], Py_NewRef(Py_None));
  }
  return arr;
}

}  // namespace

py::object new_vector(Py_ssize_t n, NumKind kind) {
  const Py_intptr_t dims[1] = {n};
  return new_filled(1, dims, kind);
}

py::object new_array_of_shape(py::handle shape, NumKind kind) {
  constexpr Py_ssize_t kMostAxes = 8;
  if (!PyTuple_CheckExact(shape.ptr()) || PyTuple_GET_SIZE(shape.ptr()) > kMostAxes) return {};
  const Py_ssize_t ndim = PyTuple_GET_SIZE(shape.ptr());
  Py_intptr_t dims[kMostAxes] = {};
  for (Py_ssize_t k = 0; k < ndim; ++k) {
    PyObject *d = PyTuple_GET_ITEM(shape.ptr(), k);
    int overflow = 0;
    const long long v = PyLong_CheckExact(d) ? PyLong_AsLongLongAndOverflow(d, &overflow) : -1;
    if (overflow != 0 || v < 0) return {};
    dims[k] = static_cast<Py_intptr_t>(v);
  }
  return new_filled(static_cast<int>(ndim), dims, kind);
}

py::object vector_over(py::handle owner, void *items, Py_ssize_t n, NumKind kind) {
  // Flags without NPY_ARRAY_WRITEABLE: the array refuses writes, and NumPy refuses to make it
  // writable while its base does not export writable memory.
  py::object arr = new_array(n, kind, items, Api::NPY_ARRAY_C_CONTIGUOUS_);
  // Steals the reference to the base, on failure too.
  check(api().PyArray_SetBaseObject_(arr.ptr(), owner.inc_ref().ptr()));
  return arr;
}

py::object view_of(py::handle arr) {
  return steal(api().PyArray_View_(arr.ptr(), nullptr, nullptr));
}

bool is_exact_ndarray(py::handle obj) {
  // Only NumPy's own type carries that name, and an instance of it means NumPy is loaded.
  if (std::strcmp(Py_TYPE(obj.ptr())->tp_name, "numpy.ndarray") != 0) return false;
  return Py_TYPE(obj.ptr()) == api().PyArray_Type_;
}

ObjectItems object_items(py::handle arr) {
  if (!is_exact_ndarray(arr)) return {};
  const auto *a = py::detail::array_proxy(arr.ptr());
  if (py::detail::array_descriptor_proxy(a->descr)->type_num != Api::NPY_OBJECT_ ||
      !py::detail::check_flags(arr.ptr(), Api::NPY_ARRAY_C_CONTIGUOUS_)) {
    return {};
  }
  Py_ssize_t size = 1;
  for (int d = 0; d < a->nd; ++d) size *= a->dimensions[d];
  return {reinterpret_cast<PyObject **>(a->data), size};
}

PyObject *array_base(py::handle arr) {
  return py::detail::array_proxy(arr.ptr())->base;
}

}  // namespace vov::rt
