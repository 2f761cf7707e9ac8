// The library-to-Python callback trampolines and the table that exports them.
#include "core.h"

#include "voviride/vln_constants.h"

namespace vovcore {
namespace {

// Log lines are dropped until user callbacks exist; the library must not see a failure for them.
int logcallbackstub(char *, void *) {
  return 0;
}

// User callbacks are not served yet: refuse, so a solve with a callback fails visibly.
int callbackstub(void *, void *, int, void *) {
  return VLN_ERROR_CALLBACK;
}

int tunercallbackstub(void *, void *, int, void *) {
  return VLN_ERROR_CALLBACK;
}

struct Export {
  const char *name;
  const char *signature;  // also the capsule's name, so it must live for the process
  void *address;
};

const Export kExports[] = {
    {"logcallbackstub", "int (__stdcall )(char *, void *)",
     reinterpret_cast<void *>(logcallbackstub)},
    {"callbackstub", "int (__stdcall )(void *, void *, int, void *)",
     reinterpret_cast<void *>(callbackstub)},
    {"tunercallbackstub", "int (__stdcall )(void *, void *, int, void *)",
     reinterpret_cast<void *>(tunercallbackstub)},
};

}  // namespace

bool init_callbacks(PyObject *module) {
  return guarded(false, [&] {
    py::dict table;
    for (const Export &e : kExports) {
      table[e.name] = steal_or_throw(PyCapsule_New(e.address, e.signature, nullptr));
    }
    if (PyModule_AddObjectRef(module, "__c_exports__", table.ptr()) < 0) throw_python();
    return true;
  });
}

}  // namespace vovcore
