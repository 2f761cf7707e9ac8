// The conic engine's iterate, its measures on the problem as given, and the one place where a
// run's status is decided from them.
#pragma once

#include <optional>

#include "conic_data.hpp"

namespace vln::conic {

// A point of the homogeneous embedding: (x, s, z) / tau is the candidate solution; with
// tau -> 0 and kappa > 0, z or x tends to a certificate.
struct Iterate {
  Vector x, s, z;
  double tau = 1.0, kappa = 1.0;
};

// The residuals of the embedding at an iterate (on the scaled data),
//   rx = P x + A'z + q tau,  rz = A x + s - b tau,  rtau = q'x + b'z + kappa + x'P x / tau,
// with the products that the measures and the step share, and the sizes of their own terms that
// each row's and column's residual is measured against: by row, the largest of |b_i| tau, |s_i|
// and the |A_ij x_j|; by column, the largest of |q_j| tau, the |P_jk x_k| and the |A_ij z_i|.
struct Residuals {
  Vector Px, Ax, Atz, rx, rz;
  Vector row_terms, column_terms;
  double xPx = 0.0, qx = 0.0, bz = 0.0, rtau = 0.0;
  void update(const ScaledData &data, const Iterate &it);
};

// An iterate's measures in the terms of Settings. The residuals are those of the engine's own
// (equilibrated) rows and columns, each relative to its own terms: a second-order cone's rows
// together, against the cone's largest term, as its quadratic row reads them. So a row whose
// terms are small beside the rest of the problem (a cone of t ~ 0.01 among terms of 10^3) is held
// to its own size, and rescaling a row, a column or the objective leaves every measure as it was.
struct Measures {
  double primal_residual = 0.0, dual_residual = 0.0;    // relative, of (x, s, z) / tau
  double primal_objective = 0.0, dual_objective = 0.0;  // of the given problem
  double gap = 0.0;                                     // |primal - dual| on the given problem
  // How far the primal residual moves the objective (|z'rz|) and the dual residual its bound
  // (|x'rx|), on the given problem: a point whose rows are each within their tolerance may still
  // beat the optimum by their sum over 10^4 rows.
  double breach = 0.0;
  // The gap and breach allowed, on the given problem: max(gap_abs, gap_rel min(|primal|, |dual|))
  // on the equilibrated objective, whose scale is the problem's own.
  double gap_room = 0.0;
  // z / |z| as a certificate of infeasibility: b'z and |A'z|; x / |x| as one of unboundedness:
  // q'x and max(|Px|, |Ax + s|); of the equilibrated problem.
  double pinf_objective = 0.0, pinf_residual = 0.0;
  double dinf_objective = 0.0, dinf_residual = 0.0;
  double kt_ratio = 0.0;  // kappa / tau
  // The largest ratio of the optimality measures to their tolerances: 1 or less meets them.
  double merit = 0.0;
};

Measures measure(const ScaledData &data, const Iterate &it, const Residuals &r,
                 const Settings &settings);

// The status the measures prove with the tolerances of Settings times `factor` (1, or the
// reduced_factor at a run's end): kSolved (kAlmostSolved with a factor), a certificate, or
// nothing. Optimality counts where kappa / tau shows no sign of infeasibility, certificates where
// it does.
std::optional<Status> proven_status(const Measures &measures, const Settings &settings,
                                    double factor);

}  // namespace vln::conic
