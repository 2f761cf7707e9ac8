// Module _propio: loads by the load protocol and binds its table entries; its members come later.
#include "voviride/runtime/runtime.h"

namespace {
namespace capi = vov::capi;

const capi::EntryInfo *const kImports[] = {&capi::kGetEnvErrorMsgString.info,
                                           &capi::kGetModelErrorMsgString.info, &capi::kPtr.info};

const vov::rt::ModuleDef kModule{.name = "_propio", .imports = kImports};

}  // namespace

VOV_MODULE(_propio, kModule)
