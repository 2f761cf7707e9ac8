// Module _rawload: loads by the load protocol and binds its table entries; its members come later.
#include "voviride/runtime/runtime.h"

namespace {
namespace rt = vov::rt;
namespace capi = vov::capi;

const capi::EntryInfo *const kImports[] = {
    &capi::kGetEnvErrorMsgString.info, &capi::kGetModelErrorMsgString.info,
    &capi::kWrapPtr.info, &capi::kPtr.info};

const rt::ModuleDef kModule{.name = "_rawload", .imports = kImports};

}  // namespace

VOV_MODULE(_rawload, kModule)
