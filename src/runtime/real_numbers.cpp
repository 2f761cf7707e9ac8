// Complex numbers refused where real numbers go (see real_numbers.h).
#include "voviride/runtime/real_numbers.h"

#include <pybind11/numpy.h>

#include <cstring>
#include <string>

#include "voviride/runtime/compat.h"
#include "voviride/runtime/errors.h"

namespace vov::rt {
namespace {

using Api = py::detail::npy_api;

// What the check makes of an object's type, told by the names of the type and its bases (a C
// type's "module.Class", a class statement's bare name), so that neither NumPy nor SciPy is
// imported for the test: NumPy's complex scalars, NumPy's arrays, SciPy's sparse matrices and
// arrays (all of which derive from its class _spbase), or anything else.
enum class Kind { kOther, kComplexScalar, kArray, kSparse };

Kind kind_of(PyTypeObject *type) {
  PyObject *mro = type->tp_mro;  // set once the type is ready, and never changed
  if (mro == nullptr || !PyTuple_Check(mro)) return Kind::kOther;
  for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(mro); ++i) {
    const char *name = reinterpret_cast<PyTypeObject *>(PyTuple_GET_ITEM(mro, i))->tp_name;
    if (std::strcmp(name, "numpy.complexfloating") == 0) return Kind::kComplexScalar;
    if (std::strcmp(name, "numpy.ndarray") == 0) return Kind::kArray;
    if (std::strcmp(name, "_spbase") == 0) return Kind::kSparse;
  }
  return Kind::kOther;
}

// Ints and floats, subclasses included (NumPy's float64 is one), answer at once.
bool is_real_number(PyObject *o) {
  return PyFloat_Check(o) || PyLong_Check(o);
}

bool is_complex_type_num(int type_num) {
  return type_num == Api::NPY_CFLOAT_ || type_num == Api::NPY_CDOUBLE_ ||
         type_num == Api::NPY_CLONGDOUBLE_;
}

[[noreturn]] void raise_dtype(py::handle dtype, const char *what) {
  const std::string name = py::str(dtype).cast<std::string>();
  raise(PyExc_TypeError, "%s must hold real numbers, not %s", what, name.c_str());
}

// Lists nested deeper than this are not walked further: NumPy refuses them as arrays anyway, and
// a list that holds itself must end the walk.
constexpr int kMaxDepth = 64;

void check(py::handle data, const char *what, int depth);

// fn(element) for the elements of an object array of any shape and strides, each taken with a
// new reference while it is looked at: other code may write the array.
template <class Fn>
void for_each_object(const char *base, int axis, int nd, const Py_intptr_t *dims,
                     const Py_intptr_t *strides, Fn &&fn) {
  for (Py_intptr_t i = 0; i < dims[axis]; ++i) {
    const char *at = base + i * strides[axis];
    if (axis + 1 < nd) {
      for_each_object(at, axis + 1, nd, dims, strides, fn);
    } else if (PyObject *item = *reinterpret_cast<PyObject *const *>(at)) {
      fn(py::reinterpret_borrow<py::object>(item));
    }
  }
}

// A NumPy array: its dtype, and an object array's elements. An instance of NumPy's array type
// means NumPy is loaded, so its C API is bound without an import.
void check_array(py::handle arr, const char *what, int depth) {
  if (!PyObject_TypeCheck(arr.ptr(), Api::get().PyArray_Type_)) return;
  const auto *a = py::detail::array_proxy(arr.ptr());
  const int type_num = py::detail::array_descriptor_proxy(a->descr)->type_num;
  if (is_complex_type_num(type_num)) raise_dtype(a->descr, what);
  if (type_num != Api::NPY_OBJECT_) return;
  auto check_item = [&](const py::object &item) { check(item, what, depth + 1); };
  if (a->nd == 0) {
    if (PyObject *item = *reinterpret_cast<PyObject *const *>(a->data)) {
      check_item(py::reinterpret_borrow<py::object>(item));
    }
    return;
  }
  for_each_object(a->data, 0, a->nd, a->dimensions, a->strides, check_item);
}

// A sparse matrix or array: its dtype, which is its values' (a DOK matrix keeps it as an
// attribute of its own). One whose dtype cannot be read is left to the checks and conversions
// that follow.
void check_sparse_dtype(py::handle matrix, const char *what) {
  PyObject *found = PyObject_GetAttrString(matrix.ptr(), "dtype");
  if (found == nullptr) {
    PyErr_Clear();
    return;
  }
  py::object dtype = py::reinterpret_steal<py::object>(found);
  if (Api::get().PyArrayDescr_Check_(dtype.ptr()) &&
      is_complex_type_num(py::detail::array_descriptor_proxy(dtype.ptr())->type_num)) {
    raise_dtype(dtype, what);
  }
}

void check(py::handle data, const char *what, int depth) {
  PyObject *o = data.ptr();
  if (is_real_number(o) || depth > kMaxDepth) return;
  if (PyList_Check(o)) {
    for (Py_ssize_t i = 0;; ++i) {
      PyObject *item = PyList_GetItemRef(o, i);
      if (item == nullptr) {  // past the end, which another thread may have moved
        PyErr_Clear();
        return;
      }
      check(py::reinterpret_steal<py::object>(item), what, depth + 1);
    }
  }
  if (PyTuple_Check(o)) {
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(o); ++i) {
      check(PyTuple_GET_ITEM(o, i), what, depth + 1);
    }
    return;
  }
  const Kind kind = PyComplex_Check(o) ? Kind::kComplexScalar : kind_of(Py_TYPE(o));
  switch (kind) {
    case Kind::kComplexScalar:
      if (depth == 0) {
        raise(PyExc_TypeError, "%s must be a real number, not %.200s", what, Py_TYPE(o)->tp_name);
      }
      raise(PyExc_TypeError, "%s must hold real numbers, not %.200s", what, Py_TYPE(o)->tp_name);
    case Kind::kArray:
      check_array(data, what, depth);
      return;
    case Kind::kSparse:
      check_sparse_dtype(data, what);
      return;
    case Kind::kOther:
      return;
  }
}

}  // namespace

bool is_complex_number(py::handle obj) {
  PyObject *o = obj.ptr();
  if (is_real_number(o)) return false;
  return PyComplex_Check(o) || kind_of(Py_TYPE(o)) == Kind::kComplexScalar;
}

void require_real(py::handle data, const char *what) {
  check(data, what, 0);
}

}  // namespace vov::rt
