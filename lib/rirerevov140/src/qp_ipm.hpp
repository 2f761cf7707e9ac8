// The interior-point engine of a continuous convex QP: PIQP on the committed model.
#pragma once

#include <string>
#include <vector>

#include "model.hpp"

namespace vln {

// The version of PIQP built in (cmake/PinnedPiqp.cmake), for the log.
inline constexpr const char *kIpmVersion = VOV_PIQP_VERSION;

// How PIQP's run ended.
enum class IpmOutcome {
  kSolved,            // converged to its tolerances
  kPrimalInfeasible,  // with a certificate of it
  kDualInfeasible,    // with a certificate of it: unbounded, unless infeasible as well
  kIterationLimit,    // the user's IterationLimit ended it (only when one is set)
  // PIQP ended without an answer of its own accord: its own iteration cap, a stall, numerical
  // trouble, or a certificate that does not hold for the model (see piqp_form). A failure of this
  // road: the next one takes over, from its point where it has one.
  kEngineGaveUp,
  kStopped,  // its stop question answered yes (see IpmSettings::stop)
  kFailed,   // the model could not be set up, or the solver threw
};

// The outcome as the log says it.
const char *ipm_outcome_text(IpmOutcome outcome);

struct IpmSettings {
  double feas_tol = 1e-6;  // FeasibilityTol
  double opt_tol = 1e-6;   // OptimalityTol
  double iteration_limit = kInf;
  // How far a direction may break the rows and bounds, relative to its largest entry, and still
  // be PIQP's certificate of unboundedness (its eps_dual_inf); 0 for PIQP's own default.
  double ray_tol = 0.0;
  // The objective is handed to PIQP scaled so that its largest coefficient is 1, and its
  // multipliers scaled back: PIQP's tolerances on the duality gap and the dual residual are
  // absolute below 1, so that on an objective of 1e-5 they allow an error of 1e-3 of it.
  bool scale_objective = false;
  // Asked once an iteration, and now and then during the set-up and each factorization; true ends
  // the run with kStopped.
  bool (*stop)(void *) = nullptr;
  void *stop_data = nullptr;
};

// PIQP's answer by the committed model's columns and rows, its multipliers in the convention of
// HiGHS's that the optimality check reads (Qx + c - A'y - z = 0, whether minimising or
// maximising); x, z and y are empty after kFailed.
struct IpmAnswer {
  IpmOutcome outcome = IpmOutcome::kFailed;
  std::vector<double> x, z, y;
  double iterations = 0.0;
  std::string why;  // for kFailed and kEngineGaveUp, what went wrong
};

// Solves the committed continuous QP (its objective proven convex, concave when maximised) with
// PIQP. Runs without the model's lock: reads only the committed model, which a solve keeps. A
// converged point that misses the model's rows or bounds (primal_violation in qp_check.hpp), or a
// certificate of unboundedness without the bounds left out of the first run, has PIQP run once
// more before the answer is given; so does a certificate of unboundedness that the model as
// written does not bear (ray_holds in answer_proof.hpp), with a tolerance that refuses it, and
// one refused again is no answer (kEngineGaveUp); iterations counts every run.
IpmAnswer solve_qp_with_ipm(const Model &m, const IpmSettings &settings);

}  // namespace vln
