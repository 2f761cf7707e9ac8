// The load protocol (create and execute phases) and the module namespace as bodies see it.
#include "voviride/runtime/module.h"

#include <pybind11/pybind11.h>

#include <cstdint>
#include <string>

#include "voviride/runtime/compat.h"
#include "voviride/runtime/errors.h"
#include "voviride/runtime/thread_state.h"

namespace vov::rt {
namespace {

// Process-wide state of this module (each extension module links its own copy of the runtime).
// Written while the module executes, read afterwards.
struct State {
  // Null until the first module_init, which uses it as its "already set up" test.
  const ModuleDef *def = nullptr;
  std::string full_name;
  std::string init_name;  // "init voviride.<name>"
  PyModuleDef_Slot slots[4] = {};
  // Points into full_name and slots, so neither may change once module_init has filled this in.
  PyModuleDef pydef = {};
  // -1 means no interpreter has loaded the module yet.
  int64_t interpreter_id = -1;
  PyObject *module = nullptr;    // strong; null until executed (or after a failed execution)
  PyObject *builtins = nullptr;  // strong; the builtins module's namespace
  bool debug = true;
};
State g;

// Head of the linked list of Name objects. Constant initialisation makes it null before any
// constructor runs, so Names built during static initialisation in other sources can link
// themselves in whatever the order.
constinit Name *g_names = nullptr;

// Copies attribute <from> of the import's ModuleSpec to module.<to>, skipping one it lacks (and
// None unless allowed).
void copy_spec_attr(PyObject *spec, PyObject *moddict, const char *from, const char *to,
                    bool allow_none) {
  PyObject *value = nullptr;
  int found = PyObject_GetOptionalAttrString(spec, from, &value);
  if (found < 0) throw_pending();
  if (found == 0) return;
  py::object owned = py::reinterpret_steal<py::object>(value);
  // __path__ is the entry that refuses None: its presence marks a package, and the spec of a plain
  // module has None there.
  if (allow_none || !owned.is_none()) check(PyDict_SetItemString(moddict, to, owned.ptr()));
}

// Runs for the Py_mod_create slot and returns a new reference, or null with an exception set. The
// new module is not recorded in g here; exec does that.
PyObject *create(PyObject *spec, PyModuleDef *) {
  int64_t id = PyInterpreterState_GetID(PyInterpreterState_Get());
  if (id == -1) return nullptr;
  if (g.interpreter_id == -1) {
    g.interpreter_id = id;
  } else if (g.interpreter_id != id) {
    PyErr_SetString(PyExc_ImportError,
                    "Interpreter change detected - this module can only be loaded into one "
                    "interpreter per process.");
    return nullptr;
  }
  // A repeated load after a successful one gets the same object back, and exec then returns 0 for
  // it without running the body again.
  if (g.module != nullptr) return Py_NewRef(g.module);
  // The caller is the interpreter's C code, so a C++ exception has to become a Python one before
  // returning.
  try {
    py::object name = steal(PyObject_GetAttrString(spec, "name"));
    py::object m = steal(PyModule_NewObject(name.ptr()));
    PyObject *moddict = PyModule_GetDict(m.ptr());  // borrowed from m
    copy_spec_attr(spec, moddict, "loader", "__loader__", true);
    copy_spec_attr(spec, moddict, "origin", "__file__", true);
    copy_spec_attr(spec, moddict, "parent", "__package__", true);
    copy_spec_attr(spec, moddict, "submodule_search_locations", "__path__", false);
    return m.release().ptr();
  } catch (...) {
    translate_current_exception();
    return nullptr;
  }
}

void register_in_sys_modules(PyObject *m) {
  PyObject *modules = PyImport_GetModuleDict();  // borrowed, lives with the interpreter
  PyObject *existing = nullptr;
  int found = PyDict_GetItemStringRef(modules, g.full_name.c_str(), &existing);
  check(found);
  Py_XDECREF(existing);
  // An entry already under this name stays, even if it is a different object.
  if (found == 0) check(PyDict_SetItemString(modules, g.full_name.c_str(), m));
}

void publish_exports(PyObject *m) {
  PyObject *moddict = PyModule_GetDict(m);  // borrowed from m
  PyObject *table = nullptr;
  check(PyDict_GetItemStringRef(moddict, "__c_exports__", &table));
  py::object owned = py::reinterpret_steal<py::object>(table);
  // A table already in the namespace is extended, not replaced.
  if (!owned) {
    owned = steal(PyDict_New());
    check(PyModule_AddObjectRef(m, "__c_exports__", owned.ptr()));
  }
  for (const Export &e : g.def->exports) {
    // The signature serves as the capsule's name, which bind_entry compares. A capsule keeps the
    // pointer without copying the text, so the string must outlive it.
    py::object cap = steal(PyCapsule_New(e.address, e.signature, nullptr));
    check(PyDict_SetItemString(owned.ptr(), e.name, cap.ptr()));
  }
}

// Stops at the first entry that fails to bind; slots filled before it keep their addresses.
void bind_imports() {
  for (const capi::EntryInfo *e : g.def->imports) capi::g_bound[e->slot] = bind_entry(*e);
}

int exec(PyObject *m) {
  if (g.module != nullptr) {
    if (g.module == m) return 0;
    PyErr_Format(PyExc_RuntimeError,
                 "Module '%s' has already been imported. Re-initialisation is not supported.",
                 g.def->name);
    return -1;
  }
  // Set before any hook runs because lookup_global and set_global work through g.module. The
  // failure path below clears it again.
  g.module = Py_NewRef(m);
#ifdef Py_GIL_DISABLED
  PyUnstable_Module_SetGIL(m, Py_MOD_GIL_NOT_USED);
#endif
  try {
    // pybind11 makes its shared state at first need, and an error_already_set that runs out of
    // memory while it is made needs that state to give its error up: made here, a body that
    // exhausts memory still ends in MemoryError instead of a failure to make it.
    py::detail::get_internals();
    detail::join_program_end();
    warn_version_mismatch(PY_MAJOR_VERSION, PY_MINOR_VERSION);
    // The namespace survives a failed execution, so a second attempt reuses it.
    if (g.builtins == nullptr) {
      py::object builtins = steal(PyImport_ImportModule("builtins"));
      g.builtins = Py_NewRef(PyModule_GetDict(builtins.ptr()));
    }
    PyObject *debug = nullptr;
    check(PyDict_GetItemStringRef(g.builtins, "__debug__", &debug));
    // A missing __debug__ counts as debug mode; otherwise only the True object does.
    g.debug = debug == nullptr || debug == Py_True;
    Py_XDECREF(debug);
    Name::intern_all();
    if (g.def->constants) g.def->constants();
    register_in_sys_modules(m);
    // Exports go out before bind_imports imports other modules, so a module that imports this one
    // back in a cycle already finds the table.
    publish_exports(m);
    if (g.def->check) g.def->check();
    bind_imports();
    if (g.def->define) g.def->define();
    return 0;
  } catch (...) {
    translate_current_exception();
  }
  add_traceback(g.init_name.c_str());
  // Back to null, so a later load creates a fresh module instead of being refused as a
  // re-initialisation.
  Py_CLEAR(g.module);
  // Returning -1 with no exception set would surface as a SystemError, so one is guaranteed here.
  if (!PyErr_Occurred()) PyErr_SetString(PyExc_ImportError, g.init_name.c_str());
  return -1;
}

}  // namespace

// Imports the exporting module, finds the entry in its __c_exports__ and returns the raw address.
// The capsule has no destructor when it comes from publish_exports, so dropping it here leaves the
// address usable.
void *bind_entry(const capi::EntryInfo &e) {
  py::object source = steal(PyImport_ImportModule(e.module));
  py::object table = steal(PyObject_GetAttrString(source.ptr(), "__c_exports__"));
  PyObject *raw = nullptr;
  int found = PyDict_Check(table.ptr())
                  ? PyDict_GetItemStringRef(table.ptr(), e.name, &raw)
                  : PyMapping_GetOptionalItemString(table.ptr(), e.name, &raw);
  check(found);
  py::object entry = py::reinterpret_steal<py::object>(raw);
  if (found == 0) {
    raise(PyExc_ImportError, "%.200s does not export expected C %.8s %.200s", e.module, "function",
          e.name);
  }
  // Compares the names as text: an entry published as "int (int)" is refused when "double
  // (double)" is expected, before its address can be called with the wrong types.
  if (!PyCapsule_IsValid(entry.ptr(), e.signature)) {
    const char *got = "(not a capsule)";
    if (PyCapsule_CheckExact(entry.ptr())) {
      got = PyCapsule_GetName(entry.ptr());
      if (got == nullptr) got = "(null)";
    }
    raise(PyExc_TypeError, "C %.8s %.200s.%.200s has wrong signature (expected %.500s, got %.500s)",
          "function", e.module, e.name, e.signature, got);
  }
  void *address = PyCapsule_GetPointer(entry.ptr(), e.signature);
  if (address == nullptr) throw_pending();
  return address;
}

// Only the first call fills in g; later ones return the same definition, whatever def they pass.
PyObject *module_init(const ModuleDef &def) {
  if (g.def == nullptr) {
    g.def = &def;
    g.full_name = std::string("voviride.") + def.name;
    g.init_name = "init " + g.full_name;
    int i = 0;
    g.slots[i++] = {Py_mod_create, reinterpret_cast<void *>(&create)};
    g.slots[i++] = {Py_mod_exec, reinterpret_cast<void *>(&exec)};
#ifdef Py_mod_gil
    g.slots[i++] = {Py_mod_gil, Py_MOD_GIL_NOT_USED};
#endif
    // The zero entry ends the list. With the GIL slot it lands at index 3, filling the array;
    // without it, at index 2.
    g.slots[i] = {0, nullptr};
    // The 0 after the doc string is the per-module state size: state lives in g, and multi-phase
    // initialisation needs a size that is not negative.
    g.pydef = {PyModuleDef_HEAD_INIT,
               g.full_name.c_str(),
               def.doc,
               0,
               nullptr,
               g.slots,
               nullptr,
               nullptr,
               nullptr};
  }
  return PyModuleDef_Init(&g.pydef);
}

// Borrowed, and a null handle before execution starts or after it fails.
py::handle module() {
  return g.module;
}

const char *module_name() {
  return g.full_name.c_str();
}

bool debug_enabled() noexcept {
  return g.debug;
}

// Only links the object in and makes no Python call, so it can run before the interpreter exists.
// The list holds this address, so the object must not move.
Name::Name(const char *text) : text_(text), next_(g_names) {
  g_names = this;
}

void Name::intern_all() {
  for (Name *n = g_names; n != nullptr; n = n->next_) {
    // Names that already have their string are skipped, so a retry after a failed execution
    // interns just the rest.
    if (n->obj_ == nullptr) n->obj_ = check(PyUnicode_InternFromString(n->text_));
  }
}

namespace {
// Module namespace first, then builtins, so a module global hides a builtin of the same name. A
// missing key is not an error to the lookup: it leaves value null and the search goes on.
py::object lookup_global(PyObject *name) {
  PyObject *value = nullptr;
  if (g.module != nullptr) {
    check(PyDict_GetItemRef(PyModule_GetDict(g.module), name, &value));
    if (value != nullptr) return py::reinterpret_steal<py::object>(value);
  }
  if (g.builtins != nullptr) {
    check(PyDict_GetItemRef(g.builtins, name, &value));
    if (value != nullptr) return py::reinterpret_steal<py::object>(value);
  }
  raise(PyExc_NameError, "name '%U' is not defined", name);
}
}  // namespace

py::object global(const Name &name) {
  return lookup_global(name.ptr());
}

py::object global(const char *name) {
  // Builds a temporary key on each call, which the Name overload avoids.
  py::object key = steal(PyUnicode_FromString(name));
  return lookup_global(key.ptr());
}

// Needs g.module to be set, so it is for use during or after execution.
void set_global(const char *name, py::handle value) {
  check(PyObject_SetAttrString(g.module, name, value.ptr()));
}

py::object import(const char *name) {
  // For a dotted name such as "a.b" this yields the submodule b, not the top package a.
  return steal(PyImport_ImportModule(name));
}

py::object import_name(const char *module_name_, const char *name) {
  py::object source = import(module_name_);
  PyObject *value = nullptr;
  // The optional lookup reports a missing attribute as null, so the caller sees ImportError rather
  // than AttributeError, as with a Python from-import.
  check(PyObject_GetOptionalAttrString(source.ptr(), name, &value));
  if (value != nullptr) return py::reinterpret_steal<py::object>(value);
  PyObject *file = nullptr;
  check(PyObject_GetOptionalAttrString(source.ptr(), "__file__", &file));
  py::object where = file ? py::reinterpret_steal<py::object>(file) : py::str("unknown location");
  raise(PyExc_ImportError, "cannot import name '%s' from '%s' (%S)", name, module_name_,
        where.ptr());
}

void import_from(const char *module_name_, std::initializer_list<const char *> names) {
  // Names are bound one at a time, so those before a failing one stay set.
  for (const char *n : names) set_global(n, import_name(module_name_, n));
}

py::object import_checked_type(const char *module_name_, const char *name,
                               Py_ssize_t expected_size) {
  py::object source = import(module_name_);
  py::object result = steal(PyObject_GetAttrString(source.ptr(), name));
  if (!PyType_Check(result.ptr())) {
    raise(PyExc_TypeError, "%.200s.%.200s is not a type object", module_name_, name);
  }
  // With 32 bytes expected, a type of 24 raises because compiled field accesses could run past the
  // object, while one of 40 only warns, since the known fields still fit.
  Py_ssize_t size = reinterpret_cast<PyTypeObject *>(result.ptr())->tp_basicsize;
  if (size < expected_size) {
    raise(PyExc_ValueError,
          "%.200s.%.200s size changed, may indicate binary incompatibility. Expected %zd from C "
          "header, got %zd from PyObject",
          module_name_, name, expected_size, size);
  }
  if (size > expected_size) {
    check(PyErr_WarnFormat(PyExc_RuntimeWarning, 0,
                           "%.200s.%.200s size changed, may indicate binary incompatibility. "
                           "Expected %zd from C header, got %zd from PyObject",
                           module_name_, name, expected_size, size));
  }
  return result;
}

void warn_version_mismatch(int major, int minor) {
  // Py_Version is the running interpreter's version in hex form: 0x030C01F0 gives 3 from the top
  // byte and 0x0C, that is 12, from the next. The micro version is not compared.
  int run_major = static_cast<int>((Py_Version >> 24) & 0xFF);
  int run_minor = static_cast<int>((Py_Version >> 16) & 0xFF);
  if (run_major == major && run_minor == minor) return;
  // If the warning filters turn this into an error, check throws and the load fails.
  check(PyErr_WarnFormat(PyExc_RuntimeWarning, 1,
                         "compile time Python version %d.%d of module '%.100s' %s runtime version "
                         "%d.%d",
                         major, minor, g.full_name.c_str(), "does not match", run_major,
                         run_minor));
}

}  // namespace vov::rt
