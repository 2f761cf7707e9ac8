// Module _formaids: loads by the load protocol and checks the _core types; its members come later.
#include "voviride/expr_layout.h"
#include "voviride/runtime/runtime.h"

namespace {
namespace rt = vov::rt;

// The _core types whose fields this module reads directly must have the layout it was built for.
void check_core_types() {
  rt::import_checked_type("voviride._core", "LinExpr", sizeof(VovLinExprObject));
  rt::import_checked_type("voviride._core", "QuadExpr", sizeof(VovQuadExprObject));
}

const rt::ModuleDef kModule{.name = "_formaids", .check = check_core_types};

}  // namespace

VOV_MODULE(_formaids, kModule)
