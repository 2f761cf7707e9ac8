// Shims that give older interpreters the free-threading-safe C API the runtime is written against.
#pragma once

#include <Python.h>

// Strong-reference item access (3.13): never hold a borrowed item of a container that another
// thread may change.
#if PY_VERSION_HEX < 0x030D0000
inline PyObject *PyList_GetItemRef(PyObject *list, Py_ssize_t i) {
  PyObject *item = PyList_GetItem(list, i);
  Py_XINCREF(item);
  return item;
}

inline int PyDict_GetItemRef(PyObject *dict, PyObject *key, PyObject **result) {
  PyObject *item = PyDict_GetItemWithError(dict, key);
  if (item != nullptr) {
    *result = Py_NewRef(item);
    return 1;
  }
  *result = nullptr;
  return PyErr_Occurred() ? -1 : 0;
}

inline int PyDict_GetItemStringRef(PyObject *dict, const char *key, PyObject **result) {
  PyObject *k = PyUnicode_FromString(key);
  if (k == nullptr) {
    *result = nullptr;
    return -1;
  }
  int rc = PyDict_GetItemRef(dict, k, result);
  Py_DECREF(k);
  return rc;
}

inline int PyObject_GetOptionalAttrString(PyObject *obj, const char *name, PyObject **result) {
  *result = PyObject_GetAttrString(obj, name);
  if (*result != nullptr) return 1;
  if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return -1;
  PyErr_Clear();
  return 0;
}

inline int PyObject_GetOptionalAttr(PyObject *obj, PyObject *name, PyObject **result) {
  *result = PyObject_GetAttr(obj, name);
  if (*result != nullptr) return 1;
  if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return -1;
  PyErr_Clear();
  return 0;
}

inline int PyObject_HasAttrWithError(PyObject *obj, PyObject *name) {
  PyObject *value = nullptr;
  int rc = PyObject_GetOptionalAttr(obj, name, &value);
  Py_XDECREF(value);
  return rc;
}

inline int PyMapping_GetOptionalItemString(PyObject *obj, const char *key, PyObject **result) {
  *result = PyMapping_GetItemString(obj, key);
  if (*result != nullptr) return 1;
  if (!PyErr_ExceptionMatches(PyExc_KeyError)) return -1;
  PyErr_Clear();
  return 0;
}

#define Py_BEGIN_CRITICAL_SECTION(op) {
#define Py_END_CRITICAL_SECTION() }
#define Py_BEGIN_CRITICAL_SECTION2(a, b) {
#define Py_END_CRITICAL_SECTION2() }
#endif

namespace vov::rt {

// Marks an object created at load for deferred reference counting, so that threads calling the
// same module functions do not contend on its reference count. A no-op where unsupported.
inline void enable_deferred_refcount([[maybe_unused]] PyObject *obj) {
#if PY_VERSION_HEX >= 0x030E0000
  PyUnstable_Object_EnableDeferredRefcount(obj);
#endif
}

}  // namespace vov::rt
