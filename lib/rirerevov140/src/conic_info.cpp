// The conic engine's measures of an iterate on the given problem, and its termination tests.
#include "conic_info.hpp"

#include <algorithm>
#include <cmath>

namespace vln::conic {
namespace {

// A row's residual is measured against its own terms down to this share of the largest row's;
// the gap's absolute room down to this share of a unit.
constexpr double kFloor = 1e-4;

// A ratio to zero (a norm of nothing, a tolerance of zero) is the numerator's size.
double ratio(double a, double b) {
  return b > 0.0 ? a / b : (a > 0.0 ? a : 0.0);
}

}  // namespace

void Residuals::update(const ScaledData &data, const Iterate &it) {
  Px.noalias() = data.P.selfadjointView<Eigen::Upper>() * it.x;
  Ax.noalias() = data.A * it.x;
  Atz.noalias() = data.A.transpose() * it.z;
  xPx = it.x.dot(Px);
  qx = data.q.dot(it.x);
  bz = data.b.dot(it.z);
  rx = Px + Atz + it.tau * data.q;
  rz = Ax + it.s - it.tau * data.b;
  rtau = qx + bz + it.kappa + xPx / it.tau;
  row_terms = (it.tau * data.b).cwiseAbs().cwiseMax(it.s.cwiseAbs());
  column_terms = (it.tau * data.q).cwiseAbs();
  for (int j = 0; j < data.n; ++j) {
    const double xj = std::fabs(it.x[j]);
    double &own = column_terms[j];
    for (SparseMatrix::InnerIterator e(data.A, j); e; ++e) {
      const double a = std::fabs(e.value());
      row_terms[e.index()] = std::max(row_terms[e.index()], a * xj);
      own = std::max(own, a * std::fabs(it.z[e.index()]));
    }
    for (SparseMatrix::InnerIterator e(data.P, j); e; ++e) {
      const double v = std::fabs(e.value());
      own = std::max(own, v * std::fabs(it.x[e.index()]));
      column_terms[e.index()] = std::max(column_terms[e.index()], v * xj);
    }
  }
}

Measures measure(const ScaledData &data, const Iterate &it, const Residuals &p,
                 const Settings &settings) {
  Measures r;
  const double tau = it.tau, c = data.c;
  // Each row's residual against its own terms, a second-order cone's rows as one, or, where these
  // are smaller, against kFloor of the largest row's terms or of tau, a unit of the equilibrated
  // problem (whose x / tau is its point): a floor of one unit left rows whose terms are 1e-3 of a
  // unit (as a model in units 1e6 apart comes out of the equilibration) 1e3 times looser than
  // their own. Each column's against tau plus its own terms: held to its own terms alone, a
  // column of a face of optima, where the regularisation's share of the steps stays, stalled.
  const double row_floor =
      kFloor * std::max(tau, data.m > 0 ? p.row_terms.lpNorm<Eigen::Infinity>() : 0.0);
  int start = 0;
  for (const Cone &cone : data.cones) {
    const int rows = cone.kind == ConeKind::kSecondOrder ? cone.dim : 1;
    for (int i = start; i < start + cone.dim; i += rows) {
      const double err = p.rz.segment(i, rows).lpNorm<Eigen::Infinity>();
      const double own = p.row_terms.segment(i, rows).maxCoeff();
      r.primal_residual = std::max(r.primal_residual, err / std::max(row_floor, own));
    }
    start += cone.dim;
  }
  for (int j = 0; j < data.n; ++j)
    r.dual_residual = std::max(r.dual_residual, std::fabs(p.rx[j]) / (tau + p.column_terms[j]));
  // The objectives and the room for their gap on the equilibrated objective; the given problem's
  // are these divided by c.
  const double quad = 0.5 * p.xPx / (tau * tau);
  const double primal = quad + p.qx / tau, dual = -quad - p.bz / tau;
  // The absolute room is one unit of the equilibrated objective, or the objectives' own terms
  // at the point where these are smaller (down to kFloor of a unit): where the point is small in
  // those units, one unit left a gap of 1e-5 of the value.
  const double terms =
      (data.q.cwiseAbs().dot(it.x.cwiseAbs()) + data.b.cwiseAbs().dot(it.z.cwiseAbs())) / tau +
      quad;
  const double room = std::max(settings.gap_abs * std::clamp(terms, kFloor, 1.0),
                               settings.gap_rel * std::min(std::fabs(primal), std::fabs(dual)));
  r.primal_objective = primal / c;
  r.dual_objective = dual / c;
  r.gap = std::fabs(primal - dual) / c;
  r.breach = (std::fabs(it.z.dot(p.rz)) + std::fabs(it.x.dot(p.rx))) / (tau * tau * c);
  r.gap_room = room / c;
  r.merit = std::max({ratio(r.primal_residual, settings.feas_tol),
                      ratio(r.dual_residual, settings.feas_tol), ratio(r.gap, r.gap_room),
                      ratio(r.breach, r.gap_room)});

  // The certificates as directions of the equilibrated problem, whose objective is of unit
  // scale: measured on the given one, an objective times 10^8 made any first iterate a direction
  // of descent.
  const double z_size = it.z.lpNorm<Eigen::Infinity>();
  r.pinf_objective = ratio(p.bz, z_size);
  r.pinf_residual = ratio(p.Atz.lpNorm<Eigen::Infinity>(), z_size);
  const double x_size = it.x.lpNorm<Eigen::Infinity>();
  r.dinf_objective = ratio(p.qx, x_size);
  r.dinf_residual = ratio(
      std::max(p.Px.lpNorm<Eigen::Infinity>(), (p.Ax + it.s).lpNorm<Eigen::Infinity>()), x_size);
  r.kt_ratio = it.kappa / tau;
  return r;
}

std::optional<Status> proven_status(const Measures &r, const Settings &settings, double factor) {
  if (r.kt_ratio <= 1.0) {
    const double feas = factor * settings.feas_tol;
    const double room = factor * r.gap_room;
    if (r.primal_residual <= feas && r.dual_residual <= feas && r.gap <= room && r.breach <= room)
      return factor > 1.0 ? Status::kAlmostSolved : Status::kSolved;
    return std::nullopt;
  }
  const double abs = factor * settings.infeas_abs, rel = factor * settings.infeas_rel;
  if (r.pinf_objective < -abs && r.pinf_residual <= -rel * r.pinf_objective)
    return Status::kPrimalInfeasible;
  if (r.dinf_objective < -abs && r.dinf_residual <= -rel * r.dinf_objective)
    return Status::kDualInfeasible;
  return std::nullopt;
}

}  // namespace vln::conic
