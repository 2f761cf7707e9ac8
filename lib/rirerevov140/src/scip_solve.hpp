// Internal interface of the SCIP backend: routing, settings and the solve itself.
#pragma once

#include <string>

#include "solve.hpp"
#include "time_budget.hpp"

namespace vln {

// How long the convexity test may spend on one block of the Hessian: the block is factorised
// where the measured rates of the factorisations put that within factor_seconds, else searched
// for negative curvature for up to search_seconds.
struct ConvexityLimits {
  double factor_seconds = 1.0;
  double search_seconds = 0.5;
};

// The first feature of a committed model that HiGHS cannot take (quadratic constraints, a
// nonconvex or integer QP, SOS, general or nonlinear constraints, nonlinear or piecewise-linear
// objectives), or nullptr when HiGHS solves it. The convexity test of a quadratic objective stops
// once budget (when given) is spent, with budget->ran_out set and no answer; log (when given)
// gets a line for each block whose convexity rests on the search alone.
const char *scip_feature(const Model &m, TimeBudget *budget = nullptr, std::string *log = nullptr);
// Whether x'Qx of the stored quadratic objective is convex (concave when maximising); see
// scip_feature for the budget and the log.
bool quadratic_objective_is_convex(const Model &m, TimeBudget *budget = nullptr,
                                   std::string *log = nullptr,
                                   const ConvexityLimits &limits = ConvexityLimits());
// scip_feature's answer for a continuous QP whose objective the convexity test finds not convex.
extern const char *const kNonconvexObjective;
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

// The memory, in bytes, that the process may still take: the least of the machine's available
// memory, the room under the memory limits of its cgroups and under its own address-space and
// data limits (kInf where nothing says).
double memory_room();

// The library status for a SCIP status (cutoff_set: an objective cutoff was given).
int scip_status(int status, bool cutoff_set);

// Value of the model's objective (linear, quadratic, piecewise-linear and nonlinear parts and
// the constant) at x.
double objective_at(const Model &m, const std::vector<double> &x);

}  // namespace vln
