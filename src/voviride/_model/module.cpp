// Module _model: loads by the load protocol and binds its table entries; its members come later.
#include "voviride/expr_layout.h"
#include "voviride/runtime/runtime.h"

namespace {
namespace rt = vov::rt;
namespace capi = vov::capi;

// The _core types whose fields this module reads directly must have the layout it was built for.
void check_core_types() {
  rt::import_checked_type("voviride._core", "LinExpr", sizeof(VovLinExprObject));
  rt::import_checked_type("voviride._core", "QuadExpr", sizeof(VovQuadExprObject));
}

const capi::EntryInfo *const kImports[] = {
    &capi::kLogCallbackStub.info, &capi::kCallbackStub.info, &capi::kTunerCallbackStub.info,
    &capi::kGetModelErrorMsgString.info, &capi::kWrapPtr.info, &capi::kPtr.info};

const rt::ModuleDef kModule{.name = "_model", .imports = kImports, .check = check_core_types};

}  // namespace

VOV_MODULE(_model, kModule)
