// Several objectives: the solve by priority levels, the values of each objective at a point, and
// the ranges of the model's coefficients, bounds and right-hand sides.
#pragma once

#include <vector>

#include "solve.hpp"

namespace vln {

// Number of objectives (objective 0 and the further ones).
inline int objective_count(const Model &m) {
  return static_cast<int>(m.objn.size()) + 1;
}
// Objective `number` (linear part and constant) at the point x (by column).
double objective_value(const Model &m, int number, const std::vector<double> &x);
// Refuses a model with several objectives that also has a quadratic, piecewise-linear or
// nonlinear objective part.
void check_multiobj(const Model &m);
// Solves the model loaded into the HiGHS instance level by level: levels by falling priority,
// the objectives of one level blended by weight, each level's optimum kept within its degradation
// by an added row. Returns the status of the last Highs_run.
HighsInt run_levels(void *highs, const Model &m);

// Ranges of the store for the statistics (least or largest absolute value of the nonzero finite
// entries, 0.0 when none).
enum class RangeKind { kCoeff, kQCCoeff, kObjCoeff, kQObjCoeff, kBound, kRHS, kQCRHS };
double store_range(const Model &m, RangeKind kind, bool largest);
// Whether the model has nonlinear constraints or a nonlinear objective.
bool model_is_nlp(const Model &m);

}  // namespace vln
