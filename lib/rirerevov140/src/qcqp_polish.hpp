// Newton's step on the optimality conditions of a convex QCQP with the constraints active at an
// interior point's answer held as equalities: the point and its multipliers to the precision of
// the arithmetic, where the answer's own may be off by about the square root of its gap.
#pragma once

#include <functional>
#include <vector>

#include "model.hpp"
#include "qp_check.hpp"

namespace vln {

// The sides an answer holds: by linear row and by column, 0 for none, +1 the upper side, -1 the
// lower one, 2 both (an equality row, a fixed column); by quadratic row, whether it is active.
struct ActiveSet {
  std::vector<signed char> rows, cols;
  std::vector<char> qrows;
};

// What a side belongs to: a linear row, a column's bound or a quadratic row.
enum class SideOf : unsigned char { kRow, kColumn, kQuadraticRow };
// Whether an answer holds the side (+1 the upper, -1 the lower) of value bound of a constraint.
using HoldsSide = std::function<bool(SideOf of, int index, signed char side, double bound)>;
// The sides an answer holds, as holds reads them: an equality row and a fixed column hold both
// sides, an equality quadratic row is active, without asking; of any other constraint each finite
// side is asked, and where both are held (a narrow range) the lower one counts.
ActiveSet read_active_set(const Model &m, const HoldsSide &holds);

// The model's multipliers in the check's convention (qcqp_road.hpp).
struct ModelDuals {
  std::vector<double> pi, rc, qcpi;
};

// One Newton step from (x, d) on grad f(x) - A'pi - sum_q qcpi_q grad g_q(x) - rc = 0 and the
// active sides met exactly, with the multipliers of the other sides set to zero: x and d are
// updated. The system, quasidefinite after a small regularisation, is factorised by the conic
// engine's sparse LDL' (conic_ldl.hpp, which asks a stop question in place on the thread) and its
// solution refined against the system without the regularisation. False, with x and d as
// they were, where it cannot be factorised or its step is not finite.
//
// StepSystem::kExact solves a system of at most kCheck.polish_exact_places places without any
// regularisation, densely with full pivoting (and false where it has no solution): where the
// Lagrangian's curvature along the active sides is a tiny share of their gradients' terms (a
// parabola |x - p|^2 <= y pulled by 1e-9 on y, its optimum at y ~ 1e13), the regularised system's
// proximal term outweighs that curvature and its steps do not move.
enum class StepSystem { kRegularised, kExact };
bool polish(const Model &m, const ActiveSet &active, std::vector<double> &x, ModelDuals &d,
            StepSystem system = StepSystem::kRegularised);

// Newton's steps (polish) from (x, d) on the sides `active` holds, at most kCheck.polish_steps,
// until their point and multipliers prove an optimum (errors_prove_optimal, refined; errors are
// the last point's). Regularised steps keep to the model's rows: one that breaks a row or bound
// beyond feas_tol left the active set, and the steps end at the last point kept (stepped: one
// was). An exact step from afar overshoots a curved side by its second order and the next comes
// back: those are judged at their end only, and where they prove nothing x and d are left as they
// were. balanced: the steps go on until the multipliers balance each column too (KktErrors::
// balance within opt_tol), which is the proof of an optimum its reader can check. Throws
// piqp::Interrupted where a stop ends a factorisation.
struct NewtonSteps {
  bool proven = false, stepped = false;
  KktErrors errors;
};
NewtonSteps newton_steps(const Model &m, const ActiveSet &active, StepSystem system,
                         double feas_tol, double opt_tol, std::vector<double> &x, ModelDuals &d,
                         bool balanced = false);

}  // namespace vln
