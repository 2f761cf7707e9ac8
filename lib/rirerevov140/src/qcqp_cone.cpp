// Quadratic rows of cone and rotated form: their recognition by terms and bounds, and their rest h
// as a sum of squares plus a constant.
#include "qcqp_cone.hpp"

#include <algorithm>
#include <cmath>
#include <unordered_map>
#include <utility>
#include <vector>

namespace vln {
namespace {

using Triplet = Eigen::Triplet<double, int>;

// h's linear part is in P's range where P z* reproduces it within this share of the terms.
constexpr double kRange = 1e-9;
// h's value at its minimiser may fall below zero by this share of the terms that cancel in it.
constexpr double kRounding = 1e-9;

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
  // t > 0 must be possible: the cone's boundary at t = 0 alone would leave h(z) <= 0.
  const Column &col = m.cols.items[static_cast<size_t>(cone.t)];
  if (!(col.lb >= 0.0) || !(col.ub > 0.0)) return {};
  cone.sign = sign;
  return cone;
}

RotatedForm rotated_form(const Model &m, const QConstr &q) {
  if (q.sense == VLN_EQUAL) return {};
  const double sign = q.sense == VLN_GREATER_EQUAL ? -1.0 : 1.0;
  const auto bounded_below = [&](int j) { return m.cols.items[static_cast<size_t>(j)].lb >= 0.0; };
  // The columns that could be y or z: in a product with a negative signed coefficient, bounded
  // below by zero. Most rows have none, and leave here without a look at the rest.
  constexpr int kNone = -1, kMany = -2;
  std::unordered_map<int, int> partner;  // candidate -> the one column it meets, or kMany
  for (size_t k = 0; k < q.qval.size(); ++k) {
    const int a = q.qrow[k], b = q.qcol[k];
    if (a != b && sign * q.qval[k] < 0.0 && bounded_below(a) && bounded_below(b)) {
      partner.emplace(a, kNone);
      partner.emplace(b, kNone);
    }
  }
  if (partner.empty() || cone_form(m, q).t >= 0) return {};
  // The columns each candidate meets in the row's terms (its square meets itself); a linear term
  // counts as another.
  const auto meet = [&](int a, int b) {
    const auto it = partner.find(a);
    if (it == partner.end()) return;
    if (it->second == kNone)
      it->second = b;
    else if (it->second != b)
      it->second = kMany;
  };
  for (size_t k = 0; k < q.qval.size(); ++k) {
    if (q.qval[k] == 0.0) continue;
    meet(q.qrow[k], q.qcol[k]);
    meet(q.qcol[k], q.qrow[k]);
  }
  for (const auto &[j, v] : q.lin)
    if (v != 0.0) meet(j, kMany);
  // The pair: y and z each the other's only column, their product's terms (perhaps written in
  // parts, or as both y z and z y) below zero in sum. Two such pairs are no cone.
  RotatedForm rotated;
  for (const auto &[a, b] : partner) {
    if (b < 0 || a >= b) continue;
    const auto other = partner.find(b);
    if (other == partner.end() || other->second != a) continue;
    double v = 0.0;
    for (size_t k = 0; k < q.qval.size(); ++k)
      if ((q.qrow[k] == a && q.qcol[k] == b) || (q.qrow[k] == b && q.qcol[k] == a))
        v += sign * q.qval[k];
    if (!(v < 0.0)) continue;
    if (rotated.y >= 0) return {};
    rotated = {a, b, sign, -v};
  }
  return rotated;
}

RowForm row_form(const QConstr &q, double sign, int skip, bool with_lin, int skip2) {
  RowForm f;
  std::unordered_map<int, int> slot;  // column -> local index
  auto local = [&](int j) {
    auto [it, added] = slot.emplace(j, static_cast<int>(f.cols.size()));
    if (added) f.cols.push_back(j);
    return it->second;
  };
  std::vector<Triplet> t;
  for (size_t k = 0; k < q.qval.size(); ++k) {
    const double v = sign * q.qval[k];
    const bool skipped = q.qrow[k] == skip || q.qcol[k] == skip ||
                         (skip2 >= 0 && (q.qrow[k] == skip2 || q.qcol[k] == skip2));
    if (v == 0.0 || (skip >= 0 && skipped)) continue;
    const int a = local(q.qrow[k]), b = local(q.qcol[k]);
    if (a == b) {
      t.emplace_back(a, a, v);
    } else {
      t.emplace_back(a, b, 0.5 * v);
      t.emplace_back(b, a, 0.5 * v);
    }
  }
  std::vector<std::pair<int, double>> lin;
  if (with_lin)
    for (const auto &[j, v] : q.lin)
      if (v != 0.0) lin.emplace_back(local(j), sign * v);
  const int n = static_cast<int>(f.cols.size());
  f.p.resize(n, n);
  f.p.setFromTriplets(t.begin(), t.end());
  f.lin = Eigen::VectorXd::Zero(n);
  for (const auto &[a, v] : lin) f.lin[a] += v;
  return f;
}

namespace {

// h, the row's terms but those of the columns skip and skip2, times sign, less sign rhs.
ConeRest rest_of(const QConstr &q, double sign, int skip, int skip2) {
  RowForm form = row_form(q, sign, skip, true, skip2);
  PsdFactor factor(form.p);
  // h = z'Pz + p'z + r0 is least where 2Pz = -p.
  Eigen::VectorXd zstar = factor.solve(-0.5 * form.lin);
  const Eigen::VectorXd pz = form.p * zstar;
  bool in_range = true;
  if (!form.cols.empty()) {
    const double residual = (pz + 0.5 * form.lin).cwiseAbs().maxCoeff();
    const double size = std::max((form.p.cwiseAbs() * zstar.cwiseAbs()).maxCoeff(),
                                 0.5 * form.lin.cwiseAbs().maxCoeff());
    in_range = residual <= kRange * size;
  }
  const double quad = zstar.dot(pz), linear = form.lin.dot(zstar), r0 = -sign * q.rhs;
  const double d = quad + linear + r0;
  const double d_terms = std::fabs(quad) + std::fabs(linear) + std::fabs(r0);
  return ConeRest{std::move(form.cols), std::move(factor), std::move(zstar), d, in_range, d_terms};
}

}  // namespace

ConeRest cone_rest(const QConstr &q, const ConeForm &cone) {
  return rest_of(q, cone.sign, cone.t, -1);
}

ConeRest rotated_rest(const QConstr &q, const RotatedForm &rotated) {
  return rest_of(q, rotated.sign, rotated.y, rotated.z);
}

bool rest_nonnegative(const ConeRest &rest) {
  return rest.in_range && std::isfinite(rest.d) && rest.d >= -kRounding * rest.d_terms;
}

bool cone_rest_nonnegative(const QConstr &q, const ConeForm &cone) {
  return rest_nonnegative(cone_rest(q, cone));
}

}  // namespace vln
