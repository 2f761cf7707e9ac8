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

// Process-wide values of the module: the _core C types whose fields the members read and write,
// set once while the module executes and kept for the process.
struct State : rt::CoreTypes {};
extern State g_state;

// VelnorError, read from the module's globals when raised.
extern const rt::Name kVelnorErrorName;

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

// format(obj, ""): the text the error messages embed.
inline py::str format(py::handle obj) {
  return py::reinterpret_steal<py::str>(rt::check(PyObject_Format(obj.ptr(), nullptr)));
}

inline bool is_linexpr(py::handle obj) {
  return PyObject_TypeCheck(obj.ptr(), g_state.linexpr) != 0;
}

// New empty LinExpr (exact type).
inline py::object new_linexpr() {
  return rt::steal(PyObject_CallNoArgs(reinterpret_cast<PyObject *>(g_state.linexpr)));
}

// Replaces the term lists of a LinExpr that this module has just created and nobody else holds.
void set_linexpr_terms(py::handle le, py::object coeffs, py::object vars);

// The handles of an object array in C order, as one Python list (a single NumPy call).
py::list flat_list(py::handle arr);

// The current index of every handle of `handles` (a list), read from the C field for the exact
// Var type and through `_colno` otherwise.
void read_colnos(const py::list &handles, std::int32_t *out);

// MVar(arr) through the class in the module namespace.
py::object make_mvar(py::handle arr);

// MLinExpr._from_mvar(fromobj): the linear expression equal to an MVar (MVar._toexpr()).
py::object mlinexpr_from_mvar(py::handle mvar);

// The summation body of MVar.sum: a full MLinExpr of the sums over `axis`.
py::object mvar_sum(py::handle mvar, py::handle axis);

}  // namespace vov::tk
