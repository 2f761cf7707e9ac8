// Shared declarations of the _core stand-in: process-wide state, type builders, small helpers.
#pragma once

#include <pybind11/pybind11.h>

#include <Python.h>

#include "voviride/expr_layout.h"

namespace py = pybind11;

namespace vovcore {

// Interpreters older than 3.13 lack a few free-threading helpers; their GIL makes these
// equivalents sound.
#if PY_VERSION_HEX < 0x030D0000
inline PyObject *PyList_GetItemRef(PyObject *list, Py_ssize_t i) {
  PyObject *item = PyList_GetItem(list, i);
  Py_XINCREF(item);
  return item;
}
#define Py_BEGIN_CRITICAL_SECTION(op) {
#define Py_END_CRITICAL_SECTION() }
#define Py_BEGIN_CRITICAL_SECTION2(a, b) {
#define Py_END_CRITICAL_SECTION2() }
#endif

// Per-object lock of the free-threaded build, held for a scope (no-op with the GIL). Exceptions
// thrown inside still end the section, which the Py_BEGIN/END macros would not.
class CriticalSection {
 public:
  explicit CriticalSection(PyObject *a, PyObject *b = nullptr) {
#ifdef Py_GIL_DISABLED
    if (b == nullptr || b == a) {
      PyCriticalSection_Begin(&one_, a);
    } else {
      two_objects_ = true;
      PyCriticalSection2_Begin(&two_, a, b);
    }
#else
    (void)a;
    (void)b;
#endif
  }
  ~CriticalSection() {
#ifdef Py_GIL_DISABLED
    if (two_objects_) {
      PyCriticalSection2_End(&two_);
    } else {
      PyCriticalSection_End(&one_);
    }
#endif
  }
  CriticalSection(const CriticalSection &) = delete;
  CriticalSection &operator=(const CriticalSection &) = delete;

 private:
#ifdef Py_GIL_DISABLED
  PyCriticalSection one_;
  PyCriticalSection2 two_;
  bool two_objects_ = false;
#endif
};

// Object kinds of the handle classes, in the codes the attribute layer uses.
enum HandleKind { kVar = 0, kConstr, kQConstr, kSOS, kGenConstr, kNLConstr, kHandleKinds };

// Everything _core shares between its files. Written once while the module executes, read only
// afterwards; the default environment is the one exception and has its own lock.
struct CoreState {
  PyObject *module = nullptr;
  PyTypeObject *env_type = nullptr;
  PyTypeObject *velnor_type = nullptr;
  PyTypeObject *handle_types[kHandleKinds] = {};
  PyTypeObject *linexpr_type = nullptr;
  PyTypeObject *quadexpr_type = nullptr;
  PyTypeObject *tempconstr_type = nullptr;
  PyObject *velnor_error = nullptr;  // voviride._exception.VelnorError
  PyObject *str_propio = nullptr;    // "voviride._propio"
  PyObject *str_getattr = nullptr;   // "_getattr"
  PyObject *str_setattr = nullptr;   // "_setattr"
  PyObject *str_X = nullptr;         // "X"
  PyObject *sense_le = nullptr;      // "<"
  PyObject *sense_ge = nullptr;      // ">"
  PyObject *sense_eq = nullptr;      // "="
  PyObject *default_env = nullptr;
#if PY_VERSION_HEX >= 0x030D0000
  PyMutex default_env_lock = {};
#endif
};

extern CoreState g_state;

// Builders called once by the module's exec step; each returns false with an error set.
bool init_env(PyObject *module);
bool init_handles(PyObject *module);
bool init_linexpr(PyObject *module);
bool init_quadexpr(PyObject *module);
bool init_tempconstr(PyObject *module);
bool init_callbacks(PyObject *module);
bool init_pending(PyObject *module);

// Runs body, turning any C++ exception into the pending Python error and `on_error`.
template <typename Result, typename Body>
Result guarded(Result on_error, Body &&body) noexcept {
  try {
    return body();
  } catch (py::error_already_set &e) {
    e.restore();
  } catch (py::builtin_exception &e) {
    e.set_error();
  } catch (std::bad_alloc &) {
    PyErr_NoMemory();
  } catch (std::exception &e) {
    PyErr_SetString(PyExc_SystemError, e.what());
  } catch (...) {
    PyErr_SetString(PyExc_SystemError, "unknown C++ exception in voviride._core");
  }
  return on_error;
}

[[noreturn]] inline void throw_python() {
  throw py::error_already_set();
}

inline py::object steal_or_throw(PyObject *obj) {
  if (obj == nullptr) throw_python();
  return py::reinterpret_steal<py::object>(obj);
}

// Raises VelnorError(code, message).
[[noreturn]] void raise_velnor_error(int code, const char *message);

// --- expressions (linexpr.cpp, quadexpr.cpp) -------------------------------------------------

// The operand kinds the expression operators accept; anything else gives NotImplemented.
enum class Operand { kNumber, kVar, kLinExpr, kQuadExpr, kOther };

Operand classify(PyObject *obj);
bool is_var(PyObject *obj);
bool is_linexpr(PyObject *obj);
bool is_quadexpr(PyObject *obj);
// Converts a number operand (classify() == kNumber) to a double, throwing on failure.
double number_value(PyObject *obj);

// New empty expressions.
py::object new_linexpr();
py::object new_quadexpr();
// Adds mult * operand (number, Var, LinExpr) to the linear expression le in place.
void linexpr_add_operand(PyObject *le, PyObject *operand, double mult);
// Adds mult * operand (number, Var, LinExpr, QuadExpr) to the quadratic expression qe in place.
void quadexpr_add_operand(PyObject *qe, PyObject *operand, double mult);
// The product of two linear operands (Var or LinExpr) as a new QuadExpr.
py::object linear_product(PyObject *a, PyObject *b);
// The rich comparison shared by the expression classes: a TempConstr for <=, >=, == against a
// number or an expression, NotImplemented otherwise.
PyObject *expr_compare(PyObject *self, PyObject *other, int op);

// Binary number slots shared by Var, LinExpr and QuadExpr.
PyObject *expr_add(PyObject *a, PyObject *b);
PyObject *expr_sub(PyObject *a, PyObject *b);
PyObject *expr_mul(PyObject *a, PyObject *b);
PyObject *expr_truediv(PyObject *a, PyObject *b);
PyObject *expr_pow(PyObject *a, PyObject *b, PyObject *mod);
PyObject *expr_neg(PyObject *a);

// A new TempConstr (tempconstr.cpp).
py::object new_tempconstr(PyObject *lhs, PyObject *sense, PyObject *rhs);

}  // namespace vovcore
