// The load protocol every module follows, and the module's namespace as seen from bodies.
#pragma once

#include <Python.h>
#include <pybind11/pytypes.h>

#include <initializer_list>
#include <span>

#include "voviride/capi_tables.h"

namespace vov::rt {
namespace py = pybind11;

// One entry this module publishes in its __c_exports__ table.
struct Export {
  const char *name;
  const char *signature;
  void *address;
};

// Typed publishing: the function must have the entry's C type.
template <class Fn>
Export export_entry(const capi::Entry<Fn> &e, Fn fn) {
  return Export{e.info.name, e.info.signature, reinterpret_cast<void *>(fn)};
}

// Everything the load protocol needs to know about a module. Execution runs, in order:
// re-initialisation refusal; the no-GIL declaration; the version warning; constants (interned
// names, the __debug__ snapshot, then `constants`); registration in sys.modules; publishing
// `exports`; `check` (type checks against other modules); binding `imports`; `define` (the
// Python-level imports, functions and classes). Any failure fails the import with a traceback
// entry "init voviride.<name>", and the module is forgotten so that a later import starts afresh.
struct ModuleDef {
  const char *name;  // short name, e.g. "_util"
  const char *doc = nullptr;
  std::span<const Export> exports = {};
  std::span<const capi::EntryInfo *const> imports = {};
  void (*constants)() = nullptr;
  void (*check)() = nullptr;
  void (*define)() = nullptr;
};

// Binds one table entry by name and signature text (importing its module) and returns the
// function's address. Missing entry: ImportError "%.200s does not export expected C %.8s
// %.200s"; other capsule name: TypeError "C %.8s %.200s.%.200s has wrong signature (expected
// %.500s, got %.500s)"; a failed import or a missing __c_exports__ propagates.
void *bind_entry(const capi::EntryInfo &entry);

// Returns the module definition for PyInit_<name> (multi-phase initialisation).
PyObject *module_init(const ModuleDef &def);

// The module object (borrowed; it lives for the rest of the process once executed).
py::handle module();
// The module's full name, "voviride.<name>".
const char *module_name();

// An interned str made once at load: hot-path attribute and global names without a string
// allocation per call. A module keeps its names in one table, declared once each as
// `inline const rt::Name kShape{"shape"};` in a header its files share (runtime/names.h holds
// the runtime's own): an inline variable is one object however many of the module's translation
// units include it, and since modules are built with hidden visibility, it is never merged with
// another module's object of the same name.
class Name {
 public:
  explicit Name(const char *text);
  Name(const Name &) = delete;
  Name &operator=(const Name &) = delete;
  py::handle get() const { return obj_; }
  operator py::handle() const { return obj_; }
  PyObject *ptr() const { return obj_; }
  const char *text() const { return text_; }
  static void intern_all();

 private:
  const char *text_;
  PyObject *obj_ = nullptr;
  Name *next_;
};

// A module global as a function body sees it when it runs: the module's namespace, then the
// builtins; NameError "name 'x' is not defined" otherwise. Replacing a module attribute changes
// what later calls see.
py::object global(const Name &name);
py::object global(const char *name);
// Sets a module attribute.
void set_global(const char *name, py::handle value);

// `import <name>`: the module object (a failure is thrown).
py::object import(const char *name);
// `from <module> import <name>` as an expression: the attribute, or ImportError "cannot import
// name 'x' from 'module' (<file>)".
py::object import_name(const char *module, const char *name);
// `from <module> import a, b`: binds each name as a module attribute.
void import_from(const char *module, std::initializer_list<const char *> names);

// Fetches a type from another module and checks its instance size against the size this module
// was built for: not a type -> TypeError, smaller -> ValueError, larger -> RuntimeWarning.
py::object import_checked_type(const char *module, const char *name, Py_ssize_t expected_size);

// Issues the load protocol's RuntimeWarning when the running interpreter's major.minor is not
// `major`.`minor` (the version this module was compiled for); throws when the warning is an error.
void warn_version_mismatch(int major, int minor);

}  // namespace vov::rt

// Defines the module's entry point: VOV_MODULE(_util, kModule).
#define VOV_MODULE(short_name, moddef)     \
  PyMODINIT_FUNC PyInit_##short_name() {   \
    return ::vov::rt::module_init(moddef); \
  }
