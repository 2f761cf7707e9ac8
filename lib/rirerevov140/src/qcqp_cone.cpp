// Quadratic rows of cone form: their recognition by terms and bounds, and the sign of the rest.
#include "qcqp_cone.hpp"

#include <Eigen/Cholesky>
#include <Eigen/OrderingMethods>
#include <Eigen/SparseCholesky>
#include <Eigen/SparseCore>
#include <algorithm>
#include <cmath>
#include <unordered_map>
#include <vector>

namespace vln {
namespace {

using SparseMatrix = Eigen::SparseMatrix<double, Eigen::ColMajor, int>;
using Triplet = Eigen::Triplet<double, int>;

// P is shifted by this share of its norm before the solve for h's minimiser: a semidefinite P
// then factorises, and where q leaves P's range the shifted minimiser runs far out along the
// null space, where h's value gives it away.
constexpr double kShift = 1e-12;
// h's value at its minimiser may fall below zero by this share of the terms that cancel in it.
constexpr double kRounding = 1e-9;
// A P holding at least this share of its n^2 places is factorised as a dense matrix.
constexpr double kDenseShare = 0.3;

}  // namespace

ConeForm cone_form(const Model &m, const QConstr &q) {
  if (q.sense == VLN_EQUAL) return {};
  const double sign = q.sense == VLN_GREATER_EQUAL ? -1.0 : 1.0;
  // The signed form's square terms by column (a square may be written in parts); t is the one
  // column whose sum is negative.
  std::unordered_map<int, double> square;
  for (size_t k = 0; k < q.qval.size(); ++k)
    if (q.qval[k] != 0.0 && q.qrow[k] == q.qcol[k]) square[q.qrow[k]] += sign * q.qval[k];
  ConeForm cone;
  for (const auto &[j, v] : square) {
    if (!(v < 0.0)) continue;
    if (cone.t >= 0) return {};
    cone.t = j;
    cone.c = -v;
  }
  if (cone.t < 0) return {};
  for (size_t k = 0; k < q.qval.size(); ++k)
    if (q.qval[k] != 0.0 && q.qrow[k] != q.qcol[k] && (q.qrow[k] == cone.t || q.qcol[k] == cone.t))
      return {};
  for (const auto &[j, v] : q.lin)
    if (j == cone.t && v != 0.0) return {};
  // t > 0 must be possible, the interior point keeps it so.
  const Column &col = m.cols.items[static_cast<size_t>(cone.t)];
  if (!(col.lb >= 0.0) || !(col.ub > 0.0)) return {};
  cone.sign = sign;
  return cone;
}

bool cone_rest_nonnegative(const QConstr &q, const ConeForm &cone) {
  std::unordered_map<int, int> slot;  // column -> local index
  auto local = [&](int j) { return slot.emplace(j, static_cast<int>(slot.size())).first->second; };
  // h = z'Pz + q'z + r, P both triangles (a cross term v z_a z_b puts v/2 at (a, b) and (b, a)).
  std::vector<Triplet> p;
  for (size_t k = 0; k < q.qval.size(); ++k) {
    if (q.qval[k] == 0.0 || q.qrow[k] == cone.t) continue;
    const int a = local(q.qrow[k]), b = local(q.qcol[k]);
    const double v = cone.sign * q.qval[k];
    if (a == b) {
      p.emplace_back(a, a, v);
    } else {
      p.emplace_back(a, b, 0.5 * v);
      p.emplace_back(b, a, 0.5 * v);
    }
  }
  std::vector<std::pair<int, double>> lin;
  for (const auto &[j, v] : q.lin)
    if (v != 0.0) lin.emplace_back(local(j), cone.sign * v);
  const double r = -cone.sign * q.rhs;
  // Without a linear part the minimum of a semidefinite form plus r is r, at z = 0.
  if (lin.empty()) return r >= 0.0;
  const int n = static_cast<int>(slot.size());
  Eigen::VectorXd lq = Eigen::VectorXd::Zero(n);
  for (const auto &[a, v] : lin) lq[a] += v;
  SparseMatrix pm(n, n);
  pm.setFromTriplets(p.begin(), p.end());
  double norm = 0.0;
  for (int j = 0; j < n; ++j) norm = std::max(norm, pm.col(j).cwiseAbs().sum());
  if (!(norm > 0.0) || !std::isfinite(norm)) return false;  // a linear h falls without bound
  SparseMatrix shifted = pm;
  for (int j = 0; j < n; ++j) shifted.coeffRef(j, j) += kShift * norm;
  Eigen::VectorXd z;
  if (static_cast<double>(pm.nonZeros()) >= kDenseShare * n * static_cast<double>(n)) {
    const Eigen::MatrixXd dense(shifted);
    Eigen::LDLT<Eigen::MatrixXd> f(dense);
    if (f.info() != Eigen::Success) return false;
    z = f.solve(-0.5 * lq);
  } else {
    Eigen::SimplicialLDLT<SparseMatrix, Eigen::Lower, Eigen::AMDOrdering<int>> f(shifted);
    if (f.info() != Eigen::Success) return false;
    z = f.solve(-0.5 * lq);
  }
  if (!z.allFinite()) return false;
  const double quad = z.dot(pm * z), linear = lq.dot(z);
  const double value = quad + linear + r;
  return value >= -kRounding * (std::fabs(quad) + std::fabs(linear) + std::fabs(r));
}

}  // namespace vln
