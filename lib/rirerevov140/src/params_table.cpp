// The parameter table. The first entries follow the order of ParamId.
#include "params_table.hpp"

#include <string>
#include <unordered_map>

#include "strings.hpp"
#include "voviride/vln_constants.h"

namespace vln {
namespace {

constexpr double kInf = VLN_INFINITY;
constexpr double kMaxInt = VLN_MAXINT;

// name, type, default, min, max, string default
constexpr ParamDef kParams[] = {
    {"UpdateMode", 1, 1, 0, 1, nullptr},
    {"ObjNumber", 1, 0, 0, kMaxInt, nullptr},
    {"OutputFlag", 1, 1, 0, 1, nullptr},
    {"LogToConsole", 1, 1, 0, 1, nullptr},
    {"LogFile", 3, 0, 0, 0, ""},
    {"BatchDir", 3, 0, 0, 0, ""},
    {"TimeLimit", 2, kInf, 0, kInf, nullptr},
    {"Threads", 1, 0, 0, 1024, nullptr},
    {"MIPGap", 2, 1e-4, 0, kInf, nullptr},
    {"ScenarioNumber", 1, 0, 0, kMaxInt, nullptr},
    {"SolutionNumber", 1, 0, 0, kMaxInt, nullptr},
    // Read by the solver once solving arrives; stored and validated now.
    {"MIPGapAbs", 2, 1e-10, 0, kInf, nullptr},
    {"FeasibilityTol", 2, 1e-6, 1e-9, 1e-2, nullptr},
    {"OptimalityTol", 2, 1e-6, 1e-9, 1e-2, nullptr},
    {"IntFeasTol", 2, 1e-5, 1e-9, 1e-1, nullptr},
    {"IterationLimit", 2, kInf, 0, kInf, nullptr},
    {"NodeLimit", 2, kInf, 0, kInf, nullptr},
    {"SolutionLimit", 1, VLN_MAXINT, 1, kMaxInt, nullptr},
    {"Cutoff", 2, kInf, -kInf, kInf, nullptr},
    {"BestObjStop", 2, -kInf, -kInf, kInf, nullptr},
    {"BestBdStop", 2, kInf, -kInf, kInf, nullptr},
    {"Method", 1, -1, -1, 5, nullptr},
    {"Presolve", 1, -1, -1, 2, nullptr},
    {"Seed", 1, 0, 0, kMaxInt, nullptr},
    {"MIPFocus", 1, 0, 0, 3, nullptr},
    {"NumericFocus", 1, 0, 0, 3, nullptr},
    {"NonConvex", 1, -1, -1, 2, nullptr},
    {"InfUnbdInfo", 1, 0, 0, 1, nullptr},
    {"DualReductions", 1, 1, 0, 1, nullptr},
    {"LazyConstraints", 1, 0, 0, 1, nullptr},
    {"PreCrush", 1, 0, 0, 1, nullptr},
    {"PoolSolutions", 1, 10, 1, kMaxInt, nullptr},
    {"PoolSearchMode", 1, 0, 0, 2, nullptr},
    {"FeasRelaxBigM", 2, 1e6, 0, kInf, nullptr},
    {"TuneTimeLimit", 2, -1, -1, kInf, nullptr},
    {"TuneResults", 1, -1, -1, kMaxInt, nullptr},
    {"TuneOutput", 1, 2, 0, 3, nullptr},
    {"IISMethod", 1, -1, -1, 3, nullptr},
    {"FuncPieces", 1, 0, -2, 200000000, nullptr},
    {"FuncPieceError", 2, 1e-3, 1e-5, 1e6, nullptr},
    {"FuncPieceLength", 2, 1e-2, 1e-5, 1e6, nullptr},
    {"FuncPieceRatio", 2, -1, -1, 1, nullptr},
    {"FuncNonlinear", 1, -1, -1, 1, nullptr},
    {"ResultFile", 3, 0, 0, 0, ""},
};

constexpr bool same_name(const char *a, const char *b) {
  while (*a != '\0' && *a == *b) ++a, ++b;
  return *a == *b;
}
constexpr bool at(ParamId id, const char *name) {
  return same_name(kParams[static_cast<int>(id)].name, name);
}
// The library reads these by position; an entry inserted above them must come with its id.
static_assert(at(ParamId::kUpdateMode, "UpdateMode") && at(ParamId::kObjNumber, "ObjNumber") &&
                  at(ParamId::kOutputFlag, "OutputFlag") &&
                  at(ParamId::kLogToConsole, "LogToConsole") && at(ParamId::kLogFile, "LogFile") &&
                  at(ParamId::kBatchDir, "BatchDir") && at(ParamId::kTimeLimit, "TimeLimit") &&
                  at(ParamId::kThreads, "Threads") && at(ParamId::kMIPGap, "MIPGap") &&
                  at(ParamId::kScenarioNumber, "ScenarioNumber") &&
                  at(ParamId::kSolutionNumber, "SolutionNumber"),
              "ParamId does not follow the order of the parameter table");

}  // namespace

int num_params() noexcept {
  return static_cast<int>(sizeof kParams / sizeof kParams[0]);
}

const ParamDef &param_def(int index) noexcept {
  return kParams[index];
}

int find_param(std::string_view name) noexcept {
  try {
    static const std::unordered_map<std::string, int> index = [] {
      std::unordered_map<std::string, int> m;
      for (int i = 0; i < num_params(); ++i) m.emplace(lower(kParams[i].name), i);
      return m;
    }();
    auto it = index.find(lower(name));
    return it == index.end() ? -1 : it->second;
  } catch (...) {
    return -1;
  }
}

}  // namespace vln
