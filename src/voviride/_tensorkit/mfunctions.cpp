// Module functions of _tensorkit: array copies and the stacking functions.
#include "tensorkit.h"

namespace vov::tk {
namespace {

const rt::FunctionDef kFunctions[] = {
    rt::placeholder_function("_copy_learr"),
    rt::placeholder_function("_copy_learr_qearr"),
    rt::placeholder_function("_apply_array_manipulation_routine"),
    rt::placeholder_function("vstack"),
    rt::placeholder_function("hstack"),
    rt::placeholder_function("concatenate"),
};

}  // namespace

std::span<const rt::FunctionDef> module_functions() {
  return kFunctions;
}

}  // namespace vov::tk
