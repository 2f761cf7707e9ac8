// The interior-point engine of a continuous convex QCQP: a primal-dual path-following method on
// the committed model, its quadratic rows included.
#pragma once

#include <string>
#include <vector>

#include "model.hpp"

namespace vln {

enum class QcqpOutcome {
  kSolved,  // met its own tolerances
  kIterationLimit,
  kStopped,  // its stop question answered yes
  kFailed,   // no progress, numerical trouble, or the model could not be set up
};

const char *qcqp_outcome_text(QcqpOutcome outcome);

struct QcqpSettings {
  double feas_tol = 1e-6;  // FeasibilityTol
  double opt_tol = 1e-6;   // OptimalityTol
  double iteration_limit = kInf;
  // Asked once an iteration; true ends the run with kStopped.
  bool (*stop)(void *) = nullptr;
  void *stop_data = nullptr;
};

// The engine's answer by the committed model's columns, rows and quadratic rows, its multipliers
// in the convention of the optimality check (grad f(x) - A'y - sum_q qy_q grad g_q(x) - z = 0,
// whether minimising or maximising); x is empty after kFailed.
struct QcqpAnswer {
  QcqpOutcome outcome = QcqpOutcome::kFailed;
  std::vector<double> x, z, y, qy;
  double iterations = 0.0;
  std::string why;  // for kFailed, what went wrong
};

// Solves the committed continuous model whose objective and quadratic rows are convex (each <=
// row's form convex, each >= row's concave, equality rows linear; concave objective when
// maximised). Runs without the model's lock: reads only the committed model.
QcqpAnswer solve_qcqp_with_ipm(const Model &m, const QcqpSettings &settings);

}  // namespace vln
