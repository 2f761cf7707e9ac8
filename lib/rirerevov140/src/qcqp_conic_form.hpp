// A continuous convex QCQP of the model store as a problem of the conic engine (conic.hpp), and
// the engine's dual answer as the model's multipliers.
#pragma once

#include <limits>
#include <vector>

#include "conic.hpp"
#include "model.hpp"
#include "qcqp_polish.hpp"

namespace vln {

// What a row of the problem's zero and nonnegative cones stands for: a column's bound, a linear
// row's side or a side of a quadratic row without curvature. It reads weight (value - side) <= 0
// (== 0 in the zero cone): weight +1 for an upper side, -1 for a lower one.
enum class Origin : unsigned char { kColumn, kRow, kQuadraticRow };
struct RowSource {
  Origin origin;
  int index;
  double weight;
};

// A quadratic row's second-order cone: its first row of A and its dimension; rotated for a
// convex row (s_0 = w + 1, s_u = 2Fx, s_last = w - 1), else a cone row's (s_0 = t) or, with
// hyperbolic, a rotated row's (s_0 = y + z, s_u = 2 F (z - z*) / sqrt(c), s_last = y - z). A cone
// row's and a rotated row's cone are homogeneous in (z - z*, t) or (z - z*, y, z).
struct ConeSource {
  int qrow;
  int first;
  int dim;
  bool rotated;
  bool hyperbolic = false;
};

// A quadratic row whose form is semidefinite only within rounding (psd_factor.hpp: below zero
// beyond its rounding), and how much the part its cone drops can matter: at the points the model
// allows (its bounds, linear rows and convex quadratic rows: qcqp_reach.hpp), the row as written
// lets its cone's form exceed the side by up to `excess` (infinite where a column of the form
// reaches without end), against `size`, the row's own scale (its side, its largest coefficient).
// Every such row is measured, whatever its size: measured() always holds.
struct RoundedRow {
  int qrow;
  double excess;
  double size;
  bool measured() const { return excess >= 0.0; }
  // Whether the cone is the row as written within FeasibilityTol wherever the model reaches.
  bool negligible(double feas_tol) const { return excess <= feas_tol * size; }
  // Whether the columns of the form reach only so far (excess is finite).
  bool bounded() const { return excess < std::numeric_limits<double>::infinity(); }
};

// The problem, with K in this order: the zero cone, the nonnegative cone, then one second-order
// cone per quadratic row with curvature. Columns are the model's; a maximised objective is
// negated (sense -1). Linear rows go as they are (a range as two rows), bounds as rows (a fixed
// column's as one row of the zero cone), a free column without any. Each convex quadratic row,
// moved to sign (x'Qx + a'x - r) <= 0 with sign -1 for a concave >= row and divided by its own
// scale sigma (|r|, else a's largest term, else Q's), is the rotated cone |(2Fx, w - 1)| <= w + 1
// with w = (r - a'x) / sigma and F'F = Q / sigma (F with rank(Q) rows); a cone row
// h(z) <= c t^2 (qcqp_cone.hpp) is |(F z + g, sqrt(d)) / sqrt(c)| <= t with
// h = |Fz + g|^2 + d, d >= 0; a rotated row h(z) <= c y z is
// |(2 (F z + g, sqrt(d)) / sqrt(c), y - z)| <= y + z. A side at or beyond 1e20 on its open end is
// no side (as in MPS files); one at or beyond the model's infinity on its closed end (x <= -inf)
// can never be met.
struct ConicForm {
  conic::Problem problem;
  double sense = 1.0;
  std::vector<RowSource> rows;    // by row of the zero and nonnegative cones
  std::vector<ConeSource> cones;  // by second-order cone
  bool never_met = false;         // some side can never be met: the model is infeasible
  // The quadratic rows whose form (or rest h) is semidefinite only within rounding
  // (psd_factor.hpp), in the order of their rows: their cones hold the form's semidefinite part,
  // and each one's excess is measured.
  std::vector<RoundedRow> within_rounding;
};

// The engine's settings for a model's conic form, from the model's FeasibilityTol and
// OptimalityTol, what is left of its IterationLimit and the road's stop question.
conic::Settings form_settings(double feas_tol, double opt_tol, double iteration_limit,
                              bool (*stop)(void *), void *stop_data);

// The problem of the committed model, whose objective and quadratic rows the convexity test proved
// convex. Asks piqp::ask_stop() between its steps and inside its factorisations (which throws
// piqp::Interrupted where a stop question is in place on this thread).
//
// balance (by quadratic row, or empty): a rotated cone's balance b, its row written
// |(2Fx, w / b - b)| <= w / b + b (b = 1 otherwise). A row whose w is far from 1 at the optimum (a
// parabola's 1e13) keeps the constant of w -/+ 1 only to a rounding of w, and its cone is all but
// flat where the engine must reach it; with b = sqrt(w) there its three parts are of one size.
// A row h <= c y z is written with b y and z / b: y and z in units far apart (y of 1e9 beside z
// of 1e-9 at the optimum) leave y + z and y - z all but equal, their product y z known only to a
// rounding of y^2; with b = sqrt(z / y) there they are of one size.
ConicForm conic_form(const Model &m, const std::vector<double> &balance = {});

// Where the rotated cones of `form` stand at x (a far iterate): for each quadratic row whose cone
// has w = s_0 - 1 beyond kCheck.cone_balance_from at x, sqrt(w), and for each row h <= c y z,
// sqrt(|z / y|), which brings b y and z / b to one size (1 where y or z is zero or the row is of
// neither kind); empty where no cone is so far out (no w, nor z / y, beyond
// kCheck.cone_balance_from or below its inverse).
std::vector<double> cone_balances(const Model &m, const ConicForm &form, const conic::Vector &x);

// The directions d along which the objective falls by one a unit step and which every row and
// bound allows from any point that meets them, those of the form's feasible set: each row of the
// zero and nonnegative cones homogeneous (A d + s = 0), each rotated cone's Fd = 0 and a'd <= 0
// (its form may not grow along d), each cone row's cone kept (|F dz| <= sqrt(c) dt), and the
// objective's Pd = 0, q'd = -1. A feasible model with such a direction is unbounded, whether or
// not the direction lies inside the cones or on their boundary, where an interior point's
// certificate of it converges badly (a convex row's set along the null space of its form).
conic::Problem recession_problem(const ConicForm &form);

// The multipliers in the model's convention (qcqp_road.hpp: grad f(x) - A'pi - sum_q qcpi_q
// grad g_q(x) - rc = 0, either sense) from the engine's dual z at x. A row or bound's multiplier
// is its cone's z with the sign its side and the sense give. A quadratic row's is the projection
// lam of its cone's term A_c'z_c in the dual residual on the row's gradient at x (kProjected);
// the rest of that term, A_c'z_c - lam grad, is zero at an exact optimum where the row's gradient
// does not vanish. Where it does (a cone row at its tip, t = 0 and h = 0), no multiplier of the row
// exists, and the cone's term belongs to the bounds it holds there: kProjectedOntoBounds puts that
// rest into rc, kOntoBounds the whole term.
enum class DualReading { kProjected, kProjectedOntoBounds, kOntoBounds };
ModelDuals model_duals(const Model &m, const ConicForm &form, const conic::Vector &x,
                       const conic::Vector &z, DualReading reading = DualReading::kProjected);

// The conic form's objective gradient P x + q at x into gradient, and the sums of its terms'
// absolute values, |q_j| + sum_k |P_jk x_k|, into terms, column by column.
void form_gradient(const conic::Problem &p, const conic::Vector &x, conic::Vector &gradient,
                   conic::Vector &terms);
// Adds A'z into sum and its terms |A_ij z_i| into terms, column by column.
void add_columns_times(const conic::SparseMatrix &a, const conic::Vector &z, conic::Vector &sum,
                       conic::Vector &terms);

// The sides the engine's answer (x, s, z) holds (qcqp_polish.hpp): a row of the zero cone always;
// a row of the nonnegative cone where its dual outweighs its slack, and a quadratic row where its
// cone's z_0 outweighs s's distance from the cone's boundary, s_0 - |s_u|, each measured free of
// units: the dual as a share of its columns' terms in the dual residual at x, the slack by what it
// would move the objective at that share, relative to the objective's size (objective_scale).
ActiveSet active_set(const Model &m, const ConicForm &form, const conic::Vector &x,
                     const conic::Vector &s, const conic::Vector &z);

}  // namespace vln
