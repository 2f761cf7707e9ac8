// One-axis NumPy arrays made and read through NumPy's C API (its function table, bound on first
// use), for the small arrays of hot paths: no call of numpy.empty or numpy.frombuffer by name.
#pragma once

#include <Python.h>
#include <pybind11/pytypes.h>

namespace vov::rt {
namespace py = pybind11;

// The item types of the arrays made here.
enum class NumKind { kInt32, kInt64, kFloat64, kObject };

// numpy.empty(n, dtype): a new writable, C-contiguous one-axis array of n items, uninitialised
// (each None in an object array).
py::object new_vector(Py_ssize_t n, NumKind kind);

// numpy.empty(shape, dtype) for a shape that is a tuple of at most eight ints of the exact int
// type, none negative: a new writable, C-contiguous array (each item None in an object array).
// Null for any other shape, which the caller hands to numpy.empty for its own result or error.
py::object new_array_of_shape(py::handle shape, NumKind kind);

// numpy.frombuffer(owner, dtype) over the n items at `items` (memory that `owner` keeps alive and
// exports read-only, as a bytes object does): a new array that refuses writes, with `owner` as
// its base.
py::object vector_over(py::handle owner, void *items, Py_ssize_t n, NumKind kind);

// arr[...] (for a one-axis array, also arr.reshape(-1)): a new array over arr's items, with arr
// as its base. `arr` is an exact NumPy array.
py::object view_of(py::handle arr);

// Whether `obj` is a NumPy array of the exact type numpy.ndarray. NumPy is not imported for an
// object of another type.
bool is_exact_ndarray(py::handle obj);

// The items of an exact, C-contiguous NumPy array of objects of any shape, in order: borrowed
// from the array, which other code may write, so each is taken with a new reference before any
// other code runs. `size` is -1 for any other object.
struct ObjectItems {
  PyObject **items = nullptr;
  Py_ssize_t size = -1;
};
ObjectItems object_items(py::handle arr);

// arr.base, borrowed (null for none): an array's base is set when it is made and never changes.
// `arr` is an exact NumPy array.
PyObject *array_base(py::handle arr);

}  // namespace vov::rt
