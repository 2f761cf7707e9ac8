// The parameter table. The first entries follow the order of ParamId.
#include "params_table.hpp"

#include <string>
#include <unordered_map>

#include "strings.hpp"
#include "voviride/vln_constants.h"

namespace vln {
namespace {

// Keeps the parameters' names, types, defaults and bounds in one constant array, where a
// parameter's index is its identity. find_param turns a name into that index and param_def turns
// the index into the entry, while ParamId gives fixed indices to the leading entries. The
// static_assert ties those ids to the table at compile time, so reordering the leading entries
// without changing the enum stops the build.
constexpr double kInf = VLN_INFINITY;
// ParamDef stores bounds as doubles for integer parameters too; a double holds any 32-bit int
// exactly.
constexpr double kMaxInt = VLN_MAXINT;

// name, type, default, min, max, string default
constexpr ParamDef kParams[] = {
    {"UpdateMode", kIntType, 1, 0, 1, nullptr},
    {"ObjNumber", kIntType, 0, 0, kMaxInt, nullptr},
    {"OutputFlag", kIntType, 1, 0, 1, nullptr},
    {"LogToConsole", kIntType, 1, 0, 1, nullptr},
    {"LogFile", kStrType, 0, 0, 0, ""},
    {"BatchDir", kStrType, 0, 0, 0, ""},
    {"TimeLimit", kDblType, kInf, 0, kInf, nullptr},
    {"Threads", kIntType, 0, 0, 1024, nullptr},
    {"MIPGap", kDblType, 1e-4, 0, kInf, nullptr},
    {"ScenarioNumber", kIntType, 0, 0, kMaxInt, nullptr},
    {"SolutionNumber", kIntType, 0, 0, kMaxInt, nullptr},
    // Read by the solver once solving arrives; stored and validated now.
    {"MIPGapAbs", kDblType, 1e-10, 0, kInf, nullptr},
    {"FeasibilityTol", kDblType, 1e-6, 1e-9, 1e-2, nullptr},
    {"OptimalityTol", kDblType, 1e-6, 1e-9, 1e-2, nullptr},
    {"IntFeasTol", kDblType, 1e-5, 1e-9, 1e-1, nullptr},
    {"IterationLimit", kDblType, kInf, 0, kInf, nullptr},
    {"NodeLimit", kDblType, kInf, 0, kInf, nullptr},
    {"SolutionLimit", kIntType, VLN_MAXINT, 1, kMaxInt, nullptr},
    {"Cutoff", kDblType, kInf, -kInf, kInf, nullptr},
    {"BestObjStop", kDblType, -kInf, -kInf, kInf, nullptr},
    {"BestBdStop", kDblType, kInf, -kInf, kInf, nullptr},
    {"Method", kIntType, -1, -1, 5, nullptr},
    {"Presolve", kIntType, -1, -1, 2, nullptr},
    {"Seed", kIntType, 0, 0, kMaxInt, nullptr},
    {"MIPFocus", kIntType, 0, 0, 3, nullptr},
    {"NumericFocus", kIntType, 0, 0, 3, nullptr},
    {"NonConvex", kIntType, -1, -1, 2, nullptr},
    {"InfUnbdInfo", kIntType, 0, 0, 1, nullptr},
    {"DualReductions", kIntType, 1, 0, 1, nullptr},
    {"LazyConstraints", kIntType, 0, 0, 1, nullptr},
    {"PreCrush", kIntType, 0, 0, 1, nullptr},
    {"PoolSolutions", kIntType, 10, 1, kMaxInt, nullptr},
    {"PoolSearchMode", kIntType, 0, 0, 2, nullptr},
    {"PoolGap", kDblType, kInf, 0, kInf, nullptr},
    {"PoolGapAbs", kDblType, kInf, 0, kInf, nullptr},
    {"FeasRelaxBigM", kDblType, 1e6, 0, kInf, nullptr},
    {"TuneTimeLimit", kDblType, -1, -1, kInf, nullptr},
    {"TuneResults", kIntType, -1, -1, kMaxInt, nullptr},
    {"TuneOutput", kIntType, 2, 0, 3, nullptr},
    {"IISMethod", kIntType, -1, -1, 3, nullptr},
    {"FuncPieces", kIntType, 0, -2, 200000000, nullptr},
    {"FuncPieceError", kDblType, 1e-3, 1e-5, 1e6, nullptr},
    {"FuncPieceLength", kDblType, 1e-2, 1e-5, 1e6, nullptr},
    {"FuncPieceRatio", kDblType, -1, -1, 1, nullptr},
    {"FuncNonlinear", kIntType, -1, -1, 1, nullptr},
    {"ResultFile", kStrType, 0, 0, 0, ""},
};

// Written out because std::strcmp cannot be used in a static_assert.
constexpr bool same_name(const char *a, const char *b) {
  while (*a != '\0' && *a == *b) ++a, ++b;
  // Equal here only if both strings ended together: "Thread" against "Threads" compares the
  // terminator with 's' and gives false.
  return *a == *b;
}
// An id beyond the table's end fails to compile, as a constant expression may not read outside an
// array.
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

// The index is not checked: it must lie in 0 to num_params() - 1, so a -1 from find_param has to
// be caught first. The reference stays valid for the whole run.
const ParamDef &param_def(int index) noexcept {
  return kParams[index];
}

// The map of lower-case names is built once, on the first call, and C++ makes that initialisation
// thread-safe. Building it or lowering the name can throw; the catch keeps the noexcept promise,
// so running out of memory looks like an unknown name.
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
