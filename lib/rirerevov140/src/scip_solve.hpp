// Internal interface of the SCIP backend: routing, settings and the solve itself.
#pragma once

#include <string>

#include "solve.hpp"
#include "time_budget.hpp"

namespace vln {

// How much the convexity test may do on one block of the Hessian, counted in operations so that
// its verdict is the same on every machine and under any load: the block is factorised where the
// estimated work of that is within factor_work multiply-adds of the dense factorisation (a block
// that is dense or nearly so whatever its work, unless factor_dense is false, which only tests
// set), else searched for negative curvature for up to search_steps Lanczos steps; a block whose
// search did not settle is factorised after all where that work is within unsettled_factor_work.
struct ConvexityLimits {
  double factor_work = 1.3e10;  // about a second of one core
  // Searches that settled took 140 to 570 steps on random B'B blocks of 4000 to 10^4 columns;
  // 1000 steps take under a second at 10^4 columns.
  int search_steps = 1000;
  bool factor_dense = true;
  // About ten seconds of one core, a dense factor of some 7000 columns (400 MB): the eigenvalues
  // of a random B'B crowd towards zero, where no search of a few hundred steps settles, and a
  // convex QP is worth that much proof rather than the nonconvex road, whose global search of so
  // large a block does not end.
  double unsettled_factor_work = 1.3e11;
};

// The first feature of a committed model that HiGHS cannot take (quadratic constraints, a
// nonconvex or integer QP, SOS, general or nonlinear constraints, nonlinear or piecewise-linear
// objectives), or nullptr when HiGHS solves it. The convexity test of a quadratic objective stops
// once budget (when given) is spent or a stop is asked, with budget->cut_short() and no answer;
// log (when given)
// gets a line for each block whose convexity rests on the search alone or is not proven.
const char *scip_feature(const Model &m, TimeBudget *budget = nullptr, std::string *log = nullptr);
// The convexity test's verdict on x'Qx of the stored quadratic objective (convex when minimising,
// concave when maximising): kUnproven where a block's search for negative curvature did not settle
// (or the budget ran out); see scip_feature for the budget and the log.
enum class Convexity { kConvex, kNonconvex, kUnproven };
Convexity objective_convexity(const Model &m, TimeBudget *budget = nullptr,
                              std::string *log = nullptr,
                              const ConvexityLimits &limits = ConvexityLimits());
// The convexity test's verdict on the model's quadratic rows, row by row: each <= row's form
// convex, each >= row's concave, equality rows without quadratic terms (the budget and log as
// for objective_convexity).
Convexity quadratic_rows_convexity(const Model &m, TimeBudget *budget = nullptr,
                                   std::string *log = nullptr,
                                   const ConvexityLimits &limits = ConvexityLimits());
// scip_feature's answer for a continuous model whose objective and quadratic rows are proven
// convex (or whose test the budget cut short): the convex road's interior point solves it first,
// so require_scip lets it pass without SCIP.
extern const char kConvexQuadraticRows[];
// Whether the convexity test proves x'Qx convex (concave when maximising).
inline bool quadratic_objective_is_convex(const Model &m, TimeBudget *budget = nullptr,
                                          std::string *log = nullptr,
                                          const ConvexityLimits &limits = ConvexityLimits()) {
  return objective_convexity(m, budget, log, limits) == Convexity::kConvex;
}
// scip_feature's answer for a continuous QP whose objective the convexity test finds not convex,
// or cannot prove convex while SCIP can be loaded: SCIP solves both alike.
extern const char *const kNonconvexObjective;
// scip_feature's answer for a continuous QP whose objective the test cannot prove convex when SCIP
// cannot be loaded: require_scip refuses it with a text of its own.
extern const char *const kUnprovenObjective;
// Refuses the model, naming the feature, when libscip cannot be loaded.
void require_scip(const char *feature);

// What the route learnt of a quadratic objective's curvature (convex when minimising, concave
// when maximising), so that SCIP's model need not test it again.
enum class ObjectiveShape { kUnknown, kConvex, kNonconvex };

// The parameters a SCIP run reads, copied under the environment's lock when the solve starts.
struct ScipSettings {
  bool route_log = false;
  ObjectiveShape objective = ObjectiveShape::kUnknown;
  double time_limit = kInf, mip_gap = 1e-4, abs_gap = 1e-10, feas_tol = 1e-6;
  double cutoff = kInf, obj_stop = kInf, node_limit = kInf;
  int sol_limit = VLN_MAXINT, seed = 0, presolve = -1;
  bool lazy = false, precrush = false;  // LazyConstraints, PreCrush
  std::vector<double> start;  // start values by column (VLN_UNDEFINED: none), empty when none
};
ScipSettings scip_settings(const Model &m, bool route_log);
// Whether LazyConstraints or PreCrush is set: a MIP solved with a callback then goes to SCIP,
// which takes rows from the callback.
bool scip_takes_callback_rows(const Model &m);

// Solves the committed model with SCIP on one of the library's solver threads and fills s;
// throws Error when SCIP fails. The model must not change meanwhile (it is marked solving).
void solve_with_scip(const Model &m, SolveContext &ctx, const ScipSettings &settings, Solution &s);

// The library status for a SCIP status (cutoff_set: an objective cutoff was given).
int scip_status(int status, bool cutoff_set);

}  // namespace vln
