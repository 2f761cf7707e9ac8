// Test-only module voviride._rtbind: binds one entry of voviride._rtfake at load, so that tests
// can make the binding fail in each way and then succeed.
#include <cstdint>

#include "voviride/runtime/runtime.h"

namespace {
namespace py = pybind11;
namespace rt = vov::rt;
namespace capi = vov::capi;

// This module binds nothing else, so it may borrow the first slot of the bound-pointer array.
constexpr capi::EntryInfo kFakeEntry{"voviride._rtfake", "_fake", "int (int)", 0};

py::object bound_address() {
  return py::int_(reinterpret_cast<std::uintptr_t>(capi::g_bound[kFakeEntry.slot]));
}

const rt::FunctionDef kFunctions[] = {
    rt::def<bound_address>("bound_address", ""),
};

void define() {
  rt::add_functions(kFunctions);
}

const capi::EntryInfo *const kImports[] = {&kFakeEntry};

const rt::ModuleDef kModule{.name = "_rtbind", .imports = kImports, .define = define};

}  // namespace

VOV_MODULE(_rtbind, kModule)
