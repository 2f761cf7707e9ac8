// Module _helpers: loads by the load protocol; its members come later.
#include "voviride/runtime/runtime.h"

namespace {
namespace rt = vov::rt;

const rt::ModuleDef kModule{.name = "_helpers"};

}  // namespace

VOV_MODULE(_helpers, kModule)
