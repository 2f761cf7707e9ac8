// Conversions of Python values to C values with the texts of compiled Python code.
#include "voviride/runtime/convert.h"

#include <pybind11/pybind11.h>

#include <climits>

#include "voviride/runtime/errors.h"

namespace vov::rt {
namespace {

// The int an object converts to through __int__ (an int is taken as it is).
py::object as_pyint(py::handle obj) {
  // The slot is called directly, so the rules are narrower than those of int(): a str, having no
  // __int__, is refused instead of parsed, while 2.9 becomes 2 through float's. True passes as the
  // int it is.
  if (PyLong_Check(obj.ptr())) return py::reinterpret_borrow<py::object>(obj);
  PyNumberMethods *nb = Py_TYPE(obj.ptr())->tp_as_number;
  if (nb == nullptr || nb->nb_int == nullptr) {
    raise(PyExc_TypeError, "an integer is required");
  }
  py::object result = steal(nb->nb_int(obj.ptr()));
  if (!PyLong_Check(result.ptr())) {
    raise(PyExc_TypeError, "__int__ returned non-int (type %.200s)",
          Py_TYPE(result.ptr())->tp_name);
  }
  return result;
}

}  // namespace

long to_long(py::handle obj) {
  py::object value = as_pyint(obj);
  long v = PyLong_AsLong(value.ptr());
  // -1 is both a valid value and the error sign, so only a pending exception tells them apart.
  if (v == -1) throw_if_pending();
  return v;
}

// Two limits apply: beyond long, to_long has already raised; between int and long, this test does.
// Where long has 64 bits, 2147483648 is the first positive value refused here.
int to_int(py::handle obj) {
  long v = to_long(obj);
  if (v < INT_MIN || v > INT_MAX) raise(PyExc_OverflowError, "value too large to convert to int");
  return static_cast<int>(v);
}

double to_double(py::handle obj) {
  if (is_complex_number(obj)) {
    raise(PyExc_TypeError, "must be real number, not %.50s", Py_TYPE(obj.ptr())->tp_name);
  }
  double v = PyFloat_AsDouble(obj.ptr());
  if (v == -1.0) throw_if_pending();
  return v;
}

// Unlike to_double, takes strings too, as float() does: "2.5" gives the float 2.5.
py::object to_float(py::handle obj) {
  if (is_complex_number(obj)) {
    raise(PyExc_TypeError, "float() argument must be a string or a real number, not '%.200s'",
          Py_TYPE(obj.ptr())->tp_name);
  }
  return steal(PyNumber_Float(obj.ptr()));
}

long char_code(py::handle obj) {
  PyObject *o = obj.ptr();
  if (PyUnicode_Check(o)) {
    Py_ssize_t len = PyUnicode_GetLength(o);
    if (len != 1) {
      raise(PyExc_ValueError,
            "only single character unicode strings can be converted to Py_UCS4, got length %zd",
            len);
    }
    return static_cast<long>(PyUnicode_ReadChar(o, 0));
  }
  if (PyBytes_Check(o) || PyByteArray_Check(o)) {
    Py_ssize_t len = PyBytes_Check(o) ? PyBytes_GET_SIZE(o) : PyByteArray_GET_SIZE(o);
    if (len != 1) {
      raise(PyExc_TypeError, "ord() expected a character, but string of length %zd found", len);
    }
    const char *data = PyBytes_Check(o) ? PyBytes_AS_STRING(o) : PyByteArray_AS_STRING(o);
    // Goes through unsigned char so that byte 0xE9 gives 233, and not -23 where char is signed.
    return static_cast<unsigned char>(data[0]);
  }
  raise(PyExc_TypeError, "ord() expected string of length 1, but %.200s found",
        Py_TYPE(o)->tp_name);
}

py::bytes expect_bytes(py::object obj) {
  if (!PyBytes_Check(obj.ptr())) {
    raise(PyExc_TypeError, "expected bytes, %.200s found", Py_TYPE(obj.ptr())->tp_name);
  }
  // Moves the reference held by `obj` into the result without touching the count.
  return py::reinterpret_steal<py::bytes>(obj.release());
}

// The pointer leads into the bytes object itself, so it is valid only while the caller keeps that
// object alive.
const char *c_string(py::handle bytes) {
  char *data = nullptr;
  // With no length asked for, the call itself refuses an embedded NUL.
  if (PyBytes_AsStringAndSize(bytes.ptr(), &data, nullptr) != 0) throw_pending();
  return data;
}

}  // namespace vov::rt
