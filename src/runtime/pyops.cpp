// Small operations on Python objects shared by every module (see pyops.h).
#include "voviride/runtime/pyops.h"

#include <cstring>

#include "voviride/expr_layout.h"
#include "voviride/runtime/convert.h"

namespace vov::rt {

// Compares, unpacks and converts Python objects for the other modules, and moves errors between
// Python's error indicator and C++ exceptions. A failed Python call normally leaves as a C++
// exception through raise or throw_pending, while Buffer::try_acquire clears the error and returns
// false. New references go into owning pybind11 objects at once, so a later throw still releases
// them.
bool compare(py::handle a, py::handle b, int op) {
  if (PyFloat_CheckExact(a.ptr()) && PyFloat_CheckExact(b.ptr())) {
    double x = PyFloat_AS_DOUBLE(a.ptr()), y = PyFloat_AS_DOUBLE(b.ptr());
    switch (op) {
      case Py_LT:
        return x < y;
      case Py_LE:
        return x <= y;
      case Py_EQ:
        return x == y;
      case Py_NE:
        return x != y;
      case Py_GT:
        return x > y;
      case Py_GE:
        return x >= y;
      default:
        break;
    }
  }
  return truth(steal(PyObject_RichCompare(a.ptr(), b.ptr(), op)));
}

namespace detail {

void unpack_into(py::handle iterable, py::object *out, std::size_t n) {
  PyObject *iter = PyObject_GetIter(iterable.ptr());
  if (iter == nullptr) {
    // Only a TypeError is reworded; any other error raised by the object's own __iter__ goes on
    // unchanged.
    if (!PyErr_ExceptionMatches(PyExc_TypeError)) throw_pending();
    PyErr_Clear();
    raise(PyExc_TypeError, "cannot unpack non-iterable %.200s object",
          Py_TYPE(iterable.ptr())->tp_name);
  }
  py::object it = py::reinterpret_steal<py::object>(iter);
  for (std::size_t i = 0; i < n; ++i) {
    PyObject *item = PyIter_Next(it.ptr());
    if (item == nullptr) {
      // PyIter_Next returns null both at the end and on an error, so a pending error must go
      // first. With n = 3 and two items, i is 2 here: "expected 3, got 2".
      throw_if_pending();
      raise(PyExc_ValueError, "not enough values to unpack (expected %zu, got %zu)", n, i);
    }
    out[i] = py::reinterpret_steal<py::object>(item);
  }
  // One item past n is enough to prove excess, so an endless iterator still ends here.
  PyObject *extra = PyIter_Next(it.ptr());
  if (extra != nullptr) {
    Py_DECREF(extra);
    raise(PyExc_ValueError, "too many values to unpack (expected %zu)", n);
  }
  throw_if_pending();
}

void raise_item_mismatch(const Py_buffer &view, const char *expected) {
  raise(PyExc_TypeError, "expected a buffer of %s items, got format '%s' of %zd bytes", expected,
        view.format != nullptr ? view.format : "B", view.itemsize);
}

}  // namespace detail

py::object take_pending_exception() {
  PyObject *exc = PyErr_GetRaisedException();
  if (exc == nullptr) throw_pending();
  // KeyboardInterrupt and SystemExit do not derive from Exception; they are put back and keep
  // propagating.
  if (!PyErr_GivenExceptionMatches(exc, PyExc_Exception)) {
    PyErr_SetRaisedException(exc);
    throw_pending();
  }
  return py::reinterpret_steal<py::object>(exc);
}

void raise_in_context(py::handle exc, py::handle context) {
  PyException_SetContext(exc.ptr(), Py_NewRef(context.ptr()));  // steals the new reference
  // Unlike PyErr_SetObject, this leaves the context set above in place.
  PyErr_SetRaisedException(Py_NewRef(exc.ptr()));
  throw_pending();
}

bool Buffer::try_acquire(py::handle obj, int flags) noexcept {
  if (PyObject_GetBuffer(obj.ptr(), &view_, flags) != 0) {
    PyErr_Clear();
    return false;
  }
  held_ = true;
  return true;
}

char Buffer::item_code() const {
  const char *f = view_.format;
  if (f == nullptr) return 'B';  // no format requested or given: unsigned bytes
  // A prefix is dropped only when it means this machine's byte order: "<q" gives 'q' on a
  // little-endian machine and 0 on a big-endian one.
  if (*f == '@' || *f == '=' || (*f == '<' && PY_LITTLE_ENDIAN) || (*f == '>' && PY_BIG_ENDIAN)) {
    ++f;
  }
  // Testing f[0] first keeps f[1] from being read past the NUL of an empty format.
  if (f[0] == '\0' || f[1] != '\0') return 0;
  return f[0];
}

CoreTypes import_core_types() {
  py::object linexpr = import_checked_type("voviride._core", "LinExpr", sizeof(VovLinExprObject));
  py::object quadexpr =
      import_checked_type("voviride._core", "QuadExpr", sizeof(VovQuadExprObject));
  py::object exprtree =
      import_checked_type("voviride._core", "_ExprTree", sizeof(VovExprTreeObject));
  py::object nlexpr = import_checked_type("voviride._core", "NLExpr", sizeof(VovNLExprObject));
  // Ownership is given up only after all four imports succeed; an earlier throw releases those
  // already made.
  return CoreTypes{reinterpret_cast<PyTypeObject *>(linexpr.release().ptr()),
                   reinterpret_cast<PyTypeObject *>(quadexpr.release().ptr()),
                   reinterpret_cast<PyTypeObject *>(exprtree.release().ptr()),
                   reinterpret_cast<PyTypeObject *>(nlexpr.release().ptr())};
}

py::bytes expect_c_string(py::object obj, const char *nul_text) {
  py::bytes b = expect_bytes(std::move(obj));
  // strlen stops at the first NUL, so b"a\0b" gives 1 against a size of 3.
  if (std::strlen(PyBytes_AS_STRING(b.ptr())) !=
      static_cast<std::size_t>(PyBytes_GET_SIZE(b.ptr()))) {
    raise(PyExc_ValueError, "%s", nul_text);
  }
  return b;
}

}  // namespace vov::rt
