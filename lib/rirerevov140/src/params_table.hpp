// The table of parameters: names, types, defaults and bounds.
#pragma once

#include <string_view>

#include "codes.hpp"

namespace vln {

// Ids of the parameters the library itself reads; their order is the table's.
enum class ParamId : int {
  kUpdateMode,
  kObjNumber,
  kOutputFlag,
  kLogToConsole,
  kLogFile,
  kBatchDir,
  kTimeLimit,
  kThreads,
  kMIPGap,
  kScenarioNumber,
  kSolutionNumber,
};

struct ParamDef {
  const char *name;
  DataType type;  // kIntType, kDblType or kStrType
  double def;
  double min;
  double max;
  const char *sdef;
};

int num_params() noexcept;
const ParamDef &param_def(int index) noexcept;
// Index in the table of a name, matched without regard to case; -1 when unknown.
int find_param(std::string_view name) noexcept;

}  // namespace vln
