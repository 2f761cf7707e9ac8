// Declarations shared by the sources of module _tensorkit: load state, class tables, helpers.
#pragma once

#include <Python.h>
#include <pybind11/pybind11.h>

#include <cstdint>
#include <source_location>

#include "voviride/expr_layout.h"
#include "voviride/runtime/runtime.h"

namespace vov::tk {
namespace py = pybind11;
namespace rt = vov::rt;

// The _core C types whose fields the members read and write; set once while the module executes.
struct CoreTypes {
  PyTypeObject *linexpr = nullptr;
  PyTypeObject *quadexpr = nullptr;
};
extern CoreTypes g_core;

// Class tables, one per source file, created by module.cpp in the order the module defines them.
const rt::ClassDef &mvar_class();
const rt::ClassDef &mlinexpr_class();
const rt::ClassDef &mquadexpr_class();
const rt::ClassDef &mconstr_class();
const rt::ClassDef &mqconstr_class();
const rt::ClassDef &mgenconstr_class();
const rt::ClassDef &mnlexpr_class();
const rt::ClassDef &mnlconstr_class();
std::span<const rt::FunctionDef> module_functions();

// Placeholders of the wrapped kinds: the member keeps its kind while its body is still missing.
constexpr rt::Member placeholder_static(
    const char *name, std::source_location loc = std::source_location::current()) {
  rt::Member m = rt::placeholder(name, loc);
  m.kind = rt::MemberKind::kStaticMethod;
  return m;
}
constexpr rt::Member placeholder_class(const char *name,
                                       std::source_location loc = std::source_location::current()) {
  rt::Member m = rt::placeholder(name, loc);
  m.kind = rt::MemberKind::kClassMethod;
  return m;
}

// A read-only property whose getter is still missing (properties of these classes have no setter).
constexpr rt::Member placeholder_getter(
    const char *name, const char *doc = nullptr,
    std::source_location loc = std::source_location::current()) {
  rt::Member m = rt::placeholder_property(name, doc, loc);
  m.setter = rt::FunctionDef{};
  return m;
}

// ---- Helpers shared by the member bodies ------------------------------------------------------

inline py::object np() {
  return rt::import("numpy");
}
inline py::object sparse() {
  return rt::import("scipy.sparse");
}

// is_instance(obj, cls), with the interpreter's errors thrown.
inline bool is_instance(py::handle obj, py::handle cls) {
  return rt::check(PyObject_IsInstance(obj.ptr(), cls.ptr())) != 0;
}

// format(obj, ""): the text the error messages embed.
inline py::str format(py::handle obj) {
  return py::reinterpret_steal<py::str>(rt::check(PyObject_Format(obj.ptr(), nullptr)));
}

inline bool is_linexpr(py::handle obj) {
  return PyObject_TypeCheck(obj.ptr(), g_core.linexpr) != 0;
}

// New empty LinExpr (exact type).
inline py::object new_linexpr() {
  return rt::steal(PyObject_CallNoArgs(reinterpret_cast<PyObject *>(g_core.linexpr)));
}

// Replaces the term lists of a LinExpr that this module has just created and nobody else holds.
void set_linexpr_terms(py::handle le, py::object coeffs, py::object vars);

// The handles of an object array in C order, as one Python list (a single NumPy call).
py::list flat_list(py::handle arr);

// The current index of every handle of `handles` (a list), read from the C field for the exact
// Var type and through `_colno` otherwise.
void read_colnos(const py::list &handles, std::int32_t *out);

// Raises the exception instance `err`; `context`, the error being handled, becomes its context.
[[noreturn]] void raise_instance(py::handle err, py::error_already_set *context = nullptr);

// Raises VelnorError(code, message), the class taken from the module namespace when it runs.
[[noreturn]] void raise_velnor(py::handle code, const char *message,
                               py::error_already_set *context = nullptr);

// MVar(arr) through the class in the module namespace.
py::object make_mvar(py::handle arr);

// MLinExpr._from_mvar(fromobj): the linear expression equal to an MVar (MVar._toexpr()).
py::object mlinexpr_from_mvar(py::handle mvar);

// The summation body of MVar.sum: a full MLinExpr of the sums over `axis`.
py::object mvar_sum(py::handle mvar, py::handle axis);

// The values setAttr writes, one per element of the matrix handle `self` in C order, expanded
// from a scalar, a text, an array of the handle's shape or an iterable (shared by MVar and the
// matrix constraint handles).
py::object attr_values_per_element(py::handle self, py::handle value);

// ---- Liveness of matrix handles ----------------------------------------------------------------

// A matrix handle keeps the model capsule its first element had when it was built, while
// disposing of the Model detaches only the element handles (their _cmodel becomes None). The
// model behind `cmodel` is alive exactly while some element of `elements` still carries that very
// capsule; a stale capsule must never reach the library, whose freed address the next Model may
// reuse. False for a None capsule.
bool model_alive(py::handle cmodel, py::handle elements);

// VelnorError(0, "Model has already been freed").
[[noreturn]] void raise_freed();

// dir() of a matrix handle: the class's names, the instance's and the solver attribute names of
// the handle's kind (none once the model is gone).
py::object matrix_handle_dir(py::handle self, py::handle elements);

}  // namespace vov::tk
