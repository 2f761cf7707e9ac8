// Module _batch: loads by the load protocol and binds its table entries. Until the batch
// requests are built, Batch exists (so that error messages can test for it) and refuses to be
// constructed.
#include "voviride/runtime/runtime.h"

namespace {
namespace py = pybind11;
namespace rt = vov::rt;
namespace capi = vov::capi;

void batch_init(py::handle, py::tuple, py::dict) {
  PyErr_SetString(PyExc_NotImplementedError, "Batch");
  rt::throw_pending();
}

const rt::Member kBatchMembers[] = {
    rt::method<batch_init>("__init__", "self, *args, **kwargs"),
};
const rt::ClassDef kBatch{"Batch", nullptr, kBatchMembers, nullptr};

void define() { rt::add_class(kBatch); }

const capi::EntryInfo *const kImports[] = {
    &capi::kGetEnvErrorMsgString.info, &capi::kGetModelErrorMsgString.info,
    &capi::kWrapPtr.info, &capi::kPtr.info};

const rt::ModuleDef kModule{.name = "_batch", .imports = kImports, .define = define};

}  // namespace

VOV_MODULE(_batch, kModule)
