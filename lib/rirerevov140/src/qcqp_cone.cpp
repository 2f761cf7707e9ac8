// Quadratic rows of cone and rotated form: their recognition by terms and bounds, and their rest h
// as a sum of squares plus a constant.
#include "qcqp_cone.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <unordered_map>
#include <utility>
#include <vector>

#include "qp_check.hpp"

namespace vln {
namespace {

using Triplet = Eigen::Triplet<double, int>;

// h's linear part is in P's range where P z* reproduces it within this share of the terms.
constexpr double kRange = 1e-9;
// h's value at its minimiser may fall below zero by this share of the terms that cancel in it.
constexpr double kRounding = 1e-9;

// How far column j reaches by its bounds: infinite where one is missing.
double bound_reach(const Model &m, int j) {
  const Column &c = m.cols.items[static_cast<size_t>(j)];
  const double far = std::max(std::fabs(c.lb), std::fabs(c.ub));
  return far < kCheck.conventional_infinity ? far : std::numeric_limits<double>::infinity();
}

}  // namespace

ConeForm cone_form(const Model &m, const QConstr &q) {
  if (q.sense == VLN_EQUAL) return {};
  const double sign = q.sense == VLN_GREATER_EQUAL ? -1.0 : 1.0;
  // The signed form's square terms by column (a square may be written in parts); t is the one
  // column whose sum is negative.
  std::unordered_map<int, double> square;
  for (size_t k = 0; k < q.qval.size(); ++k)
    if (q.qval[k] != 0.0 && q.qrow[k] == q.qcol[k]) square[q.qrow[k]] += sign * q.qval[k];
  // A column that holds nothing but the form's rounding is no t (its square -1e-16 |Q| on a zero
  // diagonal). A square whose term at its column's reach exceeds the shift's share of the sum of
  // all terms there (a bound of the form's norm there), or whose column reaches without end, is
  // curvature beyond doubt: two such are no cone, and one is t, any other negative square left
  // to h, which the convexity test then refuses unless it is rounding. Only where none is, and a
  // negative square could be t, does the form's rounding (RowRounding) tell.
  if (std::none_of(square.begin(), square.end(), [](const auto &s) { return s.second < 0.0; }))
    return {};
  double total = 0.0;
  for (size_t k = 0; k < q.qval.size(); ++k)
    if (q.qval[k] != 0.0) {
      const double term =
          std::fabs(q.qval[k]) * bound_reach(m, q.qrow[k]) * bound_reach(m, q.qcol[k]);
      if (std::isfinite(term)) total += term;
    }
  const auto can_be_t = [&](int j) {
    const Column &col = m.cols.items[static_cast<size_t>(j)];
    return col.lb >= 0.0 && col.ub > 0.0;
  };
  ConeForm cone;
  bool unsure = false;
  for (const auto &[j, v] : square) {
    if (!(v < 0.0)) continue;
    const double reach = bound_reach(m, j);
    if (std::isfinite(reach) && -v * reach * reach <= FormRounding::kShift * total) {
      unsure = unsure || can_be_t(j);
      continue;
    }
    if (cone.t >= 0) return {};
    cone.t = j;
    cone.c = -v;
  }
  if (cone.t < 0 && unsure) {
    const RowRounding rounding = row_rounding(m, q);
    for (const auto &[j, v] : square) {
      if (!(v < 0.0) || rounding.dropped(j)) continue;
      if (cone.t >= 0) return {};
      cone.t = j;
      cone.c = -v;
    }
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
  // The columns each candidate meets in the row's terms (its square meets itself, unless it is the
  // form's rounding); a linear term counts as another.
  const auto meet = [&](int a, int b) {
    const auto it = partner.find(a);
    if (it == partner.end()) return;
    if (it->second == kNone)
      it->second = b;
    else if (it->second != b)
      it->second = kMany;
  };
  bool squared = false;
  for (size_t k = 0; k < q.qval.size(); ++k)
    squared = squared || (q.qval[k] != 0.0 && q.qrow[k] == q.qcol[k] &&
                          partner.count(q.qrow[k]) > 0 && std::isfinite(bound_reach(m, q.qrow[k])));
  const RowRounding rounding = squared ? row_rounding(m, q) : RowRounding();
  for (size_t k = 0; k < q.qval.size(); ++k) {
    if (q.qval[k] == 0.0) continue;
    if (squared && q.qrow[k] == q.qcol[k] && rounding.square_is_rounding(q.qrow[k])) continue;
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

bool RowRounding::dropped(int col) const {
  const auto it = local.find(col);
  return it != local.end() && shares.dropped(it->second);
}

double RowRounding::square_share(int col) const {
  const auto it = local.find(col);
  return it == local.end() ? std::numeric_limits<double>::infinity()
                           : shares.square[static_cast<size_t>(it->second)];
}

bool RowRounding::square_is_rounding(int col) const {
  return FormRounding::is_rounding(square_share(col));
}

double RowRounding::column_share(int col) const {
  const auto it = local.find(col);
  return it == local.end() ? std::numeric_limits<double>::infinity()
                           : shares.column[static_cast<size_t>(it->second)];
}

RowRounding row_rounding(const Model &m, const QConstr &q) {
  RowRounding r;
  const double sign = q.sense == VLN_GREATER_EQUAL ? -1.0 : 1.0;
  // A look at the terms first: whether some bounded column lacks a unit of its own (a square not
  // above zero, or one that a term beside it exceeds: each part of a product against the roots of
  // the two squares) with a square whose term at its reach is within the shift of the sum of all
  // terms there, a bound of the form's norm there. A cone row's t, its square far above that,
  // leaves the form unbuilt however bounded.
  std::unordered_map<int, int> slot;  // column -> local index
  std::vector<int> ends(2 * q.qval.size(), -1);
  std::vector<double> square, reach;
  for (size_t k = 0; k < q.qval.size(); ++k) {
    if (q.qval[k] == 0.0) continue;
    for (int e = 0; e < 2; ++e) {
      const int j = e == 0 ? q.qrow[k] : q.qcol[k];
      const auto [it, added] = slot.try_emplace(j, static_cast<int>(reach.size()));
      if (added) {
        reach.push_back(bound_reach(m, j));
        square.push_back(0.0);
      }
      ends[2 * k + static_cast<size_t>(e)] = it->second;
    }
  }
  double total = 0.0;
  for (size_t k = 0; k < q.qval.size(); ++k) {
    const int a = ends[2 * k], b = ends[2 * k + 1];
    if (a < 0) continue;
    if (a == b) square[static_cast<size_t>(a)] += sign * q.qval[k];
    const double term =
        std::fabs(q.qval[k]) * reach[static_cast<size_t>(a)] * reach[static_cast<size_t>(b)];
    if (std::isfinite(term)) total += term;
  }
  std::vector<char> lacks(square.size());
  for (size_t j = 0; j < square.size(); ++j) lacks[j] = !(square[j] > 0.0);
  for (size_t k = 0; k < q.qval.size(); ++k) {
    const int a = ends[2 * k], b = ends[2 * k + 1];
    if (a < 0 || a == b) continue;
    const double da = square[static_cast<size_t>(a)], db = square[static_cast<size_t>(b)];
    if (da > 0.0 && db > 0.0 && std::fabs(q.qval[k]) / std::sqrt(da) / std::sqrt(db) > 1.0)
      lacks[static_cast<size_t>(a)] = lacks[static_cast<size_t>(b)] = 1;
  }
  bool unscaled = false;
  for (size_t j = 0; j < square.size() && !unscaled; ++j)
    unscaled = lacks[j] && std::isfinite(reach[j]) &&
               std::fabs(square[j]) * reach[j] * reach[j] <= FormRounding::kShift * total;
  if (!unscaled) return r;
  r.built = true;
  r.form = row_form(q, sign, -1, false);
  std::vector<double> far(r.form.cols.size());
  for (size_t k = 0; k < far.size(); ++k) {
    far[k] = bound_reach(m, r.form.cols[k]);
    r.local.emplace(r.form.cols[k], static_cast<int>(k));
  }
  r.shares = rounding_shares(r.form.p, far);
  for (size_t k = 0; k < far.size(); ++k)
    r.beyond = r.beyond || (r.shares.dropped(static_cast<int>(k)) &&
                            FormRounding::beyond_own(r.shares.column[k]));
  return r;
}

namespace {

// h, the row's terms but those of the columns skip and skip2, times sign, less sign rhs; the
// columns that hold nothing but the row's rounding taken as zero in its factor.
ConeRest rest_of(const RowRounding &rounding, const QConstr &q, double sign, int skip, int skip2) {
  RowForm form = row_form(q, sign, skip, true, skip2);
  // The shares of the row's whole form, by the rest's columns (one of its linear terms alone, in
  // no term of the form, has no entries to drop).
  RoundingShares shares;
  shares.column.resize(form.cols.size());
  shares.square.assign(form.cols.size(), 0.0);
  shares.reach.assign(form.cols.size(), std::numeric_limits<double>::infinity());
  for (size_t k = 0; k < form.cols.size(); ++k) {
    shares.column[k] = rounding.column_share(form.cols[k]);
    const auto it = rounding.local.find(form.cols[k]);
    if (it != rounding.local.end() && !rounding.shares.reach.empty())
      shares.reach[k] = rounding.shares.reach[static_cast<size_t>(it->second)];
  }
  PsdFactor factor(form.p, rounding.built ? &shares : nullptr);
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
  const bool within = factor.within_rounding();
  Eigen::VectorXd weights = factor.dropped_weights();
  std::vector<int> cols = form.cols;
  return ConeRest{
      std::move(form.cols), std::move(factor), std::move(zstar), d, in_range, d_terms, within,
      std::move(cols),      std::move(weights)};
}

}  // namespace

ConeRest cone_rest(const Model &m, const QConstr &q, const ConeForm &cone) {
  return rest_of(row_rounding(m, q), q, cone.sign, cone.t, -1);
}

ConeRest rotated_rest(const Model &m, const QConstr &q, const RotatedForm &rotated) {
  const RowRounding rounding = row_rounding(m, q);
  ConeRest rest = rest_of(rounding, q, rotated.sign, rotated.y, rotated.z);
  // y's and z's squares, rounding of the form (rotated_form), are left out with the product: a
  // square below zero lets the row as written reach beyond the cone by that much.
  for (const int j : {rotated.y, rotated.z}) {
    const auto it = rounding.local.find(j);
    if (it == rounding.local.end()) continue;
    const double square = rounding.form.p.coeff(it->second, it->second);
    if (square == 0.0) continue;
    rest.within_rounding =
        rest.within_rounding || FormRounding::beyond_own(rounding.square_share(j));
    rest.weighed_cols.push_back(j);
    rest.weights.conservativeResize(rest.weights.size() + 1);
    rest.weights[rest.weights.size() - 1] = std::max(0.0, -square);
  }
  return rest;
}

bool rest_nonnegative(const ConeRest &rest) {
  return rest.in_range && std::isfinite(rest.d) && rest.d >= -kRounding * rest.d_terms;
}

}  // namespace vln
