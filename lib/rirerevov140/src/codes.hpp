// Typed names of the data types and object kinds that the parameter and attribute tables report.
#pragma once

#include "voviride/vln_constants.h"

namespace vln {

// Data type of a parameter or attribute, in the codes VLNgetparamtype and VLNgetattrinfo report.
// A switch over it without a default names every type, so a new one is a compile warning
// wherever it is not handled.
enum DataType : int {
  kCharType = VLN_CHAR_TYPE,
  kIntType = VLN_INT_TYPE,
  kDblType = VLN_DBL_TYPE,
  kStrType = VLN_STR_TYPE,
};

// Object kind of an attribute, in the codes VLNgetattrinfo reports; the same rule for switches.
enum ObjKind : int {
  kModelKind = VLN_KIND_MODEL,
  kVarKind = VLN_KIND_VAR,
  kConstrKind = VLN_KIND_CONSTR,
  kSosKind = VLN_KIND_SOS,
  kQConstrKind = VLN_KIND_QCONSTR,
  kGenConstrKind = VLN_KIND_GENCONSTR,
  kNLConstrKind = VLN_KIND_NLCONSTR,
};
constexpr int kNumObjKinds = VLN_KIND_NLCONSTR + 1;

}  // namespace vln
