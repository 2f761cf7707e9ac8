// The conic interior-point engine: a homogeneous self-dual embedding of
//
//   minimise x'Px / 2 + q'x   subject to   Ax + s = b,  s in K,
//
// K a product of cones taken by consecutive rows of A: the zero cone (equality rows), the
// nonnegative orthant and second-order cones {(t, u) : |u| <= t}. Its dual is
//
//   maximise -x'Px / 2 - b'z   subject to   Px + q + A'z = 0,  z in K*,
//
// K* the same cones but for the zero cone's, whose dual is free. Infeasibility and unboundedness
// end with a certificate, not an iteration cap. Knows nothing of the model store.
#pragma once

#include <Eigen/Core>
#include <Eigen/SparseCore>
#include <limits>
#include <string>
#include <vector>

namespace vln::conic {

using SparseMatrix = Eigen::SparseMatrix<double, Eigen::ColMajor, int>;
using Vector = Eigen::VectorXd;

enum class ConeKind { kZero, kNonnegative, kSecondOrder };

// How the engine equilibrates a problem: by Ruiz's passes on the KKT matrix [P A'; A 0] alone, or
// first by the scales that bring all its terms (A's, P's, q's and b's) nearest to one by the least
// squares of their logarithms, which take a model and the same model in any other units of rows,
// columns and objective to the same problem.
enum class Scaling { kRuiz, kGeometric };

// A cone over dim consecutive rows of A. A second-order cone's first row is its t, the rest u.
struct Cone {
  ConeKind kind = ConeKind::kNonnegative;
  int dim = 0;
};

struct Problem {
  int n = 0;       // columns
  SparseMatrix P;  // n x n, positive semidefinite; its upper triangle is read (empty: none)
  Vector q;        // n
  SparseMatrix A;  // m x n
  Vector b;        // m
  std::vector<Cone> cones;  // their dims add up to m
};

struct Settings {
  // A point is an optimum when, on the problem equilibrated (its rows, columns and objective
  // brought to a unit scale, so that the measures do not change with the units of any of them),
  //   each row of Ax + s - b, a second-order cone's rows together, is within
  //     feas_tol (1 + its own largest term: |b_i|, |s_i|, the |A_ij x_j|),
  //   each column of Px + q + A'z within feas_tol (1 + |q_j|, the |P_jk x_k|, the |A_ij z_i|),
  //   |primal objective - dual objective| <= max(gap_abs, gap_rel min(|primal|, |dual|)), and the
  //     residuals' reach into the objective, |z'(Ax + s - b)| + |x'(Px + q + A'z)|, within the
  //     same.
  double feas_tol = 1e-8;
  double gap_abs = 1e-8, gap_rel = 1e-8;
  // A certificate is taken when its residual, relative to its objective, is within these.
  double infeas_abs = 1e-8, infeas_rel = 1e-8;
  // A run that can go no further (a stall, a step too short, its own iteration cap) and meets
  // these multiples of the tolerances ends kAlmostSolved (or with its certificate).
  double reduced_factor = 1e4;
  int max_iterations = 200;  // the engine's own cap: beyond it, it gives up
  // How the problem is equilibrated before the run (conic_data.hpp): Ruiz's passes, or the
  // geometric scales first, which take a model in any units to the same problem.
  Scaling scaling = Scaling::kRuiz;
  double iteration_limit = std::numeric_limits<double>::infinity();  // the user's IterationLimit
  // Asked once an iteration, between the steps of the set-up, and (through piqp::StopScope) in the
  // fill-reducing ordering, each factorisation and the solves (by their work, so that an
  // iteration of a large factor is no long wait); true ends the run with kStopped.
  bool (*stop)(void *) = nullptr;
  void *stop_data = nullptr;
  // Called after each iteration with the iterate x / tau (n values, unscaled), so that the caller
  // can keep the best point it judges feasible.
  void (*observe)(void *, const double *x) = nullptr;
  void *observe_data = nullptr;
};

enum class Status {
  kSolved,            // met the tolerances
  kAlmostSolved,      // could go no further, within reduced_factor times them
  kPrimalInfeasible,  // z is a certificate: A'z = 0, b'z < 0, z in K*
  kDualInfeasible,    // x is a certificate: Px = 0, Ax + s = 0 with s in K, q'x < 0
  kIterationLimit,    // the user's iteration_limit
  kMaxIterations,     // its own cap, far from the tolerances: it gave up
  kNumerical,         // a factorisation failed for good, or the steps stalled: it gave up; or
                      // the problem was refused (sizes that do not agree, values not finite)
  kStopped,           // its stop question answered yes
};

const char *status_text(Status status);

struct Result {
  Status status = Status::kNumerical;
  // Unscaled. After kSolved and the limits: the last iterate (x, s, z divided by tau); after
  // kAlmostSolved the iterate that met the reduced tolerances; after a certificate, the certificate
  // (x for kDualInfeasible, z for kPrimalInfeasible, normalised to an infinity norm of 1), the
  // others empty. kStopped before the first iterate of a start, and a refused problem, leave all
  // three empty; kMaxIterations and kNumerical give the iterate nearest to an answer.
  Vector x, s, z;
  // Of the whole run: a QP that its first start leads nowhere is taken once more from a second,
  // and both count (as they do against iteration_limit).
  int iterations = 0;
  // At the end, in the measures of Settings: relative primal and dual residuals and the gap
  // |primal - dual| (on the given objective). After kPrimalInfeasible: primal_residual = |A'z|_inf,
  // dual_objective = -b'z; after kDualInfeasible: dual_residual = max(|Px|_inf, |Ax + s|_inf),
  // primal_objective = q'x (of the certificate normalised on the equilibrated problem).
  double primal_residual = 0.0, dual_residual = 0.0, gap = 0.0;
  double primal_objective = 0.0, dual_objective = 0.0;
  std::string why;  // for kNumerical and kMaxIterations, what went wrong or what was refused
  // By column, the unit of the engine's equilibrated problem: a value of the given problem is
  // x_j = scale_j x~_j (empty where the problem was refused or stopped before it was scaled).
  Vector column_scale;
  // After kDualInfeasible, and after kNumerical or kMaxIterations where the run gave up on a
  // certificate met to the reduced tolerances that does not hold on the given problem: the last
  // iterate x / tau (unscaled), where the run went out.
  Vector far_x;
};

// Solves the problem; throws std::bad_alloc when out of memory, nothing else.
Result solve(const Problem &problem, const Settings &settings);

}  // namespace vln::conic
