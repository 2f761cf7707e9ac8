// Shims that give older interpreters the free-threading-safe C API the runtime is written against.
#pragma once

#include <Python.h>

#include <cstdint>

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

// Whether the calling thread's innermost critical section holds the lock of `op`, so that a
// section over `op` nested in it may be skipped: beginning it would find the lock taken and
// release the outer section while it waits, which breaks the outer section's atomicity, and then
// take the lock back. Newer interpreters skip such a section themselves; on 3.13 the thread's
// section stack (PyThreadState.critical_section, a tagged pointer: bit 0 marks a suspended
// section, bit 1 one over two objects) is read here with the layout that release has.
inline bool held_by_current_section([[maybe_unused]] PyObject *op) {
#if defined(Py_GIL_DISABLED) && PY_VERSION_HEX < 0x030E0000
  PyThreadState *state = PyThreadState_GetUnchecked();
  if (state == nullptr) return false;
  const uintptr_t tag = state->critical_section;
  constexpr uintptr_t kInactive = 1, kTwoMutexes = 2;
  if (tag == 0 || (tag & kInactive) != 0) return false;
  auto *top = reinterpret_cast<PyCriticalSection *>(tag & ~(kInactive | kTwoMutexes));
  if (top->_cs_mutex == &op->ob_mutex) return true;
  return (tag & kTwoMutexes) != 0 &&
         reinterpret_cast<PyCriticalSection2 *>(top)->_cs_mutex2 == &op->ob_mutex;
#else
  return false;
#endif
}

// Marks an object created at load for deferred reference counting, so that threads calling the
// same module functions do not contend on its reference count. A no-op where unsupported.
inline void enable_deferred_refcount([[maybe_unused]] PyObject *obj) {
#if PY_VERSION_HEX >= 0x030E0000
  PyUnstable_Object_EnableDeferredRefcount(obj);
#endif
}

}  // namespace vov::rt
