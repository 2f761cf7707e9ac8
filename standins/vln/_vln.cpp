// Module voviride._vln (stand-in): the constants class VLN, generated from the library's header,
// with the overviews of the library's attributes and parameters.
#include <pybind11/pybind11.h>

#include <Python.h>

#include <string>

#include "overviews.h"
#include "voviride/runtime/errors.h"
#include "voviride/vln_constants.h"

namespace py = pybind11;

namespace {

// Expands the header's list macros into constant tables at compile time, then turns those tables
// into a Python class when the module is executed. exec_vln collects everything in one dict
// through put, which refuses a repeated name, and make_class builds the type from it. Nested
// classes are built the same way first and then stored in the outer dict as ordinary values. The
// attr and param classes need read_overviews, which opens a solver environment, so a refusal by
// the library makes the import fail.
struct IntEntry {
  const char *name;
  long value;
};
struct DblEntry {
  const char *name;
  double value;
};
struct StrEntry {
  const char *name;
  const char *value;
};

// The header is the one source of truth: every value below comes from its families.
#define VOV_QUOTED_ENTRY(name, value) {name, value},
// The # operator takes the name as spelled, unexpanded, so these lists pass bare identifiers while
// the quoted ones already carry string literals.
#define VOV_NAMED_ENTRY(name, value) {#name, value},
const IntEntry kInts[] = {VLN_CONST_INTS(VOV_QUOTED_ENTRY)};
const DblEntry kDbls[] = {VLN_CONST_DBLS(VOV_QUOTED_ENTRY)};
const StrEntry kStrs[] = {VLN_CONST_STRS(VOV_QUOTED_ENTRY)};
const IntEntry kErrors[] = {VLN_ERRORS(VOV_NAMED_ENTRY)};
const IntEntry kStatuses[] = {VLN_STATUSES(VOV_NAMED_ENTRY)};
// No comma stands between the two lists because each entry macro supplies its own trailing one.
const IntEntry kCallbacks[] = {VLN_CB_WHERES(VOV_NAMED_ENTRY) VLN_CB_WHATS(VOV_NAMED_ENTRY)};
const IntEntry kOpcodes[] = {VLN_OPCODES(VOV_NAMED_ENTRY)};
const IntEntry kBatchStatuses[] = {VLN_BATCH_STATUSES(VOV_NAMED_ENTRY)};
#undef VOV_QUOTED_ENTRY
#undef VOV_NAMED_ENTRY

// Stores value under name, refusing a name that two families would both define.
void put(py::dict &ns, const std::string &name, py::object value, const char *owner) {
  // Plain dict assignment would silently keep the later of two values.
  if (ns.contains(name)) {
    throw py::value_error("constant " + std::string(owner) + "." + name + " is defined twice");
  }
  ns[py::str(name)] = std::move(value);
}

// Taking the table by reference keeps its length N, so the loop needs no end marker. With prefix
// "ERROR_" an entry X is stored as ERROR_X.
template <size_t N>
void put_ints(py::dict &ns, const IntEntry (&table)[N], const char *prefix, const char *owner) {
  for (const IntEntry &e : table) put(ns, prefix + std::string(e.name), py::int_(e.value), owner);
}

// Calls type(name, (), ns), the equivalent of a class statement without bases. Both dunder entries
// must be in ns beforehand: otherwise Python would take the module from the running frame and use
// the bare name as the qualified one, giving Error instead of VLN.Error.
py::object make_class(const char *name, const char *qualname, py::dict ns) {
  ns["__module__"] = py::str("voviride._vln");
  ns["__qualname__"] = py::str(qualname);
  py::object type = py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject *>(&PyType_Type));
  return type(py::str(name), py::tuple(), ns);
}

template <size_t N>
py::object nested(const char *name, const char *qualname, const IntEntry (&table)[N]) {
  py::dict ns;
  put_ints(ns, table, "", qualname);
  return make_class(name, qualname, ns);
}

int exec_vln(PyObject *module) {
  try {
    py::dict ns;
    for (const IntEntry &e : kInts) put(ns, e.name, py::int_(e.value), "VLN");
    for (const DblEntry &e : kDbls) put(ns, e.name, py::float_(e.value), "VLN");
    for (const StrEntry &e : kStrs) put(ns, e.name, py::str(e.value), "VLN");
    put_ints(ns, kErrors, "ERROR_", "VLN");
    put_ints(ns, kStatuses, "", "VLN");
    put_ints(ns, kOpcodes, "OPCODE_", "VLN");
    put_ints(ns, kBatchStatuses, "BATCH_", "VLN");
    put(ns, "Error", nested("Error", "VLN.Error", kErrors), "VLN");
    put(ns, "Status", nested("Status", "VLN.Status", kStatuses), "VLN");
    // Callback codes are reachable only through this class; unlike errors and statuses they get no
    // flat copy in VLN.
    put(ns, "Callback", nested("Callback", "VLN.Callback", kCallbacks), "VLN");
    // The overviews that help texts point to: help(VLN.attr), help(VLN.param).
    vovvln::Overviews overviews = vovvln::read_overviews();
    put(ns, "attr",
        vovvln::overview_class("attr", "VLN.attr", overviews.attr_doc, overviews.attr_names),
        "VLN");
    put(ns, "param",
        vovvln::overview_class("param", "VLN.param", overviews.param_doc, overviews.param_names),
        "VLN");
    ns["__doc__"] = py::str(
        "Constants of the solver library: codes, senses, limits. help(VLN.attr) lists the "
        "attributes and help(VLN.param) the parameters.");
    py::object vln = make_class("VLN", "VLN", ns);
    // PyModule_AddObjectRef takes its own reference, so vln may still drop its one. On failure the
    // Python error is already set and the throw carries it to the handler below.
    if (PyModule_AddObjectRef(module, "VLN", vln.ptr()) < 0) throw py::error_already_set();
    return 0;
  } catch (...) {
    // No C++ exception may cross into the interpreter, and returning -1 requires a Python
    // exception to be set.
    vov::rt::translate_current_exception();
  }
  return -1;
}

// No process-wide state: every value lives in the module's own namespace.
PyModuleDef_Slot vln_slots[] = {
    {Py_mod_exec, reinterpret_cast<void *>(exec_vln)},
    {Py_mod_multiple_interpreters, Py_MOD_PER_INTERPRETER_GIL_SUPPORTED},
#if PY_VERSION_HEX >= 0x030D0000
    {Py_mod_gil, Py_MOD_GIL_NOT_USED},
#endif
    {0, nullptr}};

PyModuleDef vln_def = {PyModuleDef_HEAD_INIT,
                       "voviride._vln",
                       "The constants class VLN of voviride (stand-in).",
                       0,
                       nullptr,
                       vln_slots,
                       nullptr,
                       nullptr,
                       nullptr};

}  // namespace

// Returns only the definition (multi-phase initialisation); the interpreter creates the module and
// runs exec_vln afterwards, once for each module object.
PyMODINIT_FUNC PyInit__vln() {
  return PyModuleDef_Init(&vln_def);
}
