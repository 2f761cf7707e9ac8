// Module _tensorkit: loads by the load protocol, checks the _core types and binds _ptr; its
// classes come later.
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

const capi::EntryInfo *const kImports[] = {&capi::kPtr.info};

const rt::ModuleDef kModule{.name = "_tensorkit", .imports = kImports, .check = check_core_types};

}  // namespace

VOV_MODULE(_tensorkit, kModule)
