// The reach of a continuous model's columns: their bounds narrowed by the linear rows, the convex
// quadratic rows and the cone rows that hold them.
#include "qcqp_reach.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <piqp/typedefs.hpp>
#include <unordered_map>
#include <utility>
#include <vector>

#include "psd_factor.hpp"
#include "qcqp_cone.hpp"
#include "qp_check.hpp"

namespace vln {
namespace {

constexpr double kNone = std::numeric_limits<double>::infinity();
// The passes of the bound propagation over the linear rows, each a look at every term.
constexpr int kPasses = 4;
// A bound a row implies is taken where it narrows the one known by more than this share (or the
// column had none): a chain of rows that narrow each other by little would pass after pass.
constexpr double kNarrower = 1e-6;
// Each implied bound is widened by this share of the terms it was computed from, so that the
// rounding of their sum cannot make it cut a point of the model.
constexpr double kMargin = 1e-9;
// The solves that give a definite row's reach of its columns, in multiply-adds at most.
constexpr double kSolveWork = 5e7;

double open(double v) {
  return std::fabs(v) >= kCheck.conventional_infinity ? std::copysign(kNone, v) : v;
}

// A row's terms by row: the linear rows and the quadratic rows without curvature, with their sides.
struct LinearRows {
  std::vector<int> start{0}, col;
  std::vector<double> val, lower, upper;
};

LinearRows linear_rows(const Model &m) {
  LinearRows r;
  const int rows = m.rows.committed;
  std::vector<int> count(static_cast<size_t>(rows), 0);
  m.for_each_committed_term([&](int i, int, double v) {
    if (v != 0.0) ++count[static_cast<size_t>(i)];
  });
  std::vector<int> next(static_cast<size_t>(rows) + 1, 0);
  for (int i = 0; i < rows; ++i)
    next[static_cast<size_t>(i) + 1] = next[static_cast<size_t>(i)] + count[static_cast<size_t>(i)];
  r.start = next;
  r.col.resize(static_cast<size_t>(next.back()));
  r.val.resize(static_cast<size_t>(next.back()));
  m.for_each_committed_term([&](int i, int j, double v) {
    if (v == 0.0) return;
    const size_t at = static_cast<size_t>(next[static_cast<size_t>(i)]++);
    r.col[at] = j;
    r.val[at] = v;
  });
  for (int i = 0; i < rows; ++i) {
    double lower = 0.0, upper = 0.0;
    row_sides(m.rows.items[static_cast<size_t>(i)], lower, upper);
    r.lower.push_back(open(lower));
    r.upper.push_back(open(upper));
  }
  for (int i = 0; i < m.qconstrs.committed; ++i) {
    const QConstr &q = m.qconstrs.items[static_cast<size_t>(i)];
    if (std::any_of(q.qval.begin(), q.qval.end(), [](double v) { return v != 0.0; })) continue;
    for (const auto &[j, v] : q.lin) {
      if (v == 0.0) continue;
      r.col.push_back(j);
      r.val.push_back(v);
    }
    r.start.push_back(static_cast<int>(r.col.size()));
    double lower = 0.0, upper = 0.0;
    quadratic_row_sides(q, lower, upper);
    r.lower.push_back(open(lower));
    r.upper.push_back(open(upper));
  }
  return r;
}

bool curved(const QConstr &q) {
  return std::any_of(q.qval.begin(), q.qval.end(), [](double v) { return v != 0.0; });
}

}  // namespace

ColumnReach::ColumnReach(const Model &m, const std::vector<char> &wanted,
                         const std::vector<int> &skipped) {
  const size_t n = static_cast<size_t>(m.cols.committed);
  lo_.resize(n);
  up_.resize(n);
  for (size_t j = 0; j < n; ++j) {
    lo_[j] = open(m.cols.items[j].lb);
    up_[j] = open(m.cols.items[j].ub);
  }
  propagate(m);
  read_quadratic_rows(m, wanted, skipped);
  propagate(m);
}

double ColumnReach::far(int j) const {
  return std::max(std::fabs(lo_[static_cast<size_t>(j)]), std::fabs(up_[static_cast<size_t>(j)]));
}

double ColumnReach::travel(int j, double x) const {
  return travel_within(x, lo_[static_cast<size_t>(j)], up_[static_cast<size_t>(j)]);
}

void ColumnReach::narrow(int j, double lo, double up) {
  lo_[static_cast<size_t>(j)] = std::max(lo_[static_cast<size_t>(j)], lo);
  up_[static_cast<size_t>(j)] = std::min(up_[static_cast<size_t>(j)], up);
}

// lower <= a'x <= upper gives each column of a the bounds the others leave it: a_j x_j <= upper -
// (the least of the rest), a_j x_j >= lower - (the most of the rest).
void ColumnReach::propagate(const Model &m) {
  const LinearRows r = linear_rows(m);
  piqp::ask_stop();
  const size_t rows = r.lower.size();
  for (int pass = 0; pass < kPasses; ++pass) {
    bool narrowed = false;
    for (size_t i = 0; i < rows; ++i) {
      if (r.lower[i] == -kNone && r.upper[i] == kNone) continue;
      const int from = r.start[i], to = r.start[i + 1];
      // The least and most of a'x, without their infinite terms, and those terms' counts.
      double least = 0.0, most = 0.0, size = 0.0;
      for (double side : {r.lower[i], r.upper[i]})
        if (std::isfinite(side)) size = std::max(size, std::fabs(side));
      int least_open = 0, most_open = 0;
      const auto term = [&](int k) {  // the least and most of one term
        const double a = r.val[static_cast<size_t>(k)];
        const size_t j = static_cast<size_t>(r.col[static_cast<size_t>(k)]);
        return a > 0.0 ? std::make_pair(a * lo_[j], a * up_[j])
                       : std::make_pair(a * up_[j], a * lo_[j]);
      };
      for (int k = from; k < to; ++k) {
        const auto [l, u] = term(k);
        if (std::isfinite(l)) {
          least += l;
          size += std::fabs(l);
        } else {
          ++least_open;
        }
        if (std::isfinite(u)) {
          most += u;
          size += std::fabs(u);
        } else {
          ++most_open;
        }
      }
      for (int k = from; k < to; ++k) {
        const double a = r.val[static_cast<size_t>(k)];
        const int j = r.col[static_cast<size_t>(k)];
        const auto [l, u] = term(k);
        const double margin = kMargin * size;
        // a x_j <= upper - (least of the rest), a x_j >= lower - (most of the rest).
        double below = -kNone, above = kNone;
        if (r.upper[i] < kNone && least_open == (std::isfinite(l) ? 0 : 1))
          above = r.upper[i] - (std::isfinite(l) ? least - l : least) + margin;
        if (r.lower[i] > -kNone && most_open == (std::isfinite(u) ? 0 : 1))
          below = r.lower[i] - (std::isfinite(u) ? most - u : most) - margin;
        double lo = a > 0.0 ? below / a : above / a, up = a > 0.0 ? above / a : below / a;
        const size_t c = static_cast<size_t>(j);
        const auto tighter = [](double now, double next, double sign) {
          return sign * (now - next) > kNarrower * std::max(1.0, std::fabs(next)) ||
                 (!std::isfinite(now) && std::isfinite(next));
        };
        if (!tighter(lo_[c], lo, -1.0)) lo = -kNone;
        if (!tighter(up_[c], up, 1.0)) up = kNone;
        if (lo == -kNone && up == kNone) continue;
        narrow(j, lo, up);
        narrowed = true;
      }
    }
    piqp::ask_stop();
    if (!narrowed) break;
  }
}

void ColumnReach::read_quadratic_rows(const Model &m, const std::vector<char> &wanted,
                                      const std::vector<int> &skipped) {
  std::vector<char> skip(static_cast<size_t>(m.qconstrs.committed), 0);
  for (int i : skipped) skip[static_cast<size_t>(i)] = 1;
  for (int i = 0; i < m.qconstrs.committed; ++i) {
    const QConstr &q = m.qconstrs.items[static_cast<size_t>(i)];
    if (skip[static_cast<size_t>(i)] || q.sense == VLN_EQUAL || !curved(q)) continue;
    bool holds = false;
    for (size_t k = 0; k < q.qval.size() && !holds; ++k)
      holds = wanted[static_cast<size_t>(q.qrow[k])] || wanted[static_cast<size_t>(q.qcol[k])];
    if (!holds) continue;
    piqp::ask_stop();
    const double sign = q.sense == VLN_GREATER_EQUAL ? -1.0 : 1.0;
    // sign (x'Qx + a'x) <= sign rhs, or for a cone row h(z) <= c t^2 <= c far(t)^2 (a rotated row
    // h(z) <= c y z <= c far(y) far(z)), h's terms less their constant -sign rhs.
    int skip1 = -1, skip2 = -1;
    double rhs = sign * q.rhs;
    const ConeForm cone = cone_form(m, q);
    const RotatedForm rotated = cone.t < 0 ? rotated_form(m, q) : RotatedForm();
    if (cone.t >= 0) {
      skip1 = cone.t;
      rhs += cone.c * far(cone.t) * far(cone.t);
    } else if (rotated.y >= 0) {
      skip1 = rotated.y;
      skip2 = rotated.z;
      rhs += rotated.c * far(rotated.y) * far(rotated.z);
    }
    if (!std::isfinite(rhs)) continue;
    const RowForm form = row_form(q, sign, skip1, false, skip2);
    std::unordered_map<int, int> local;
    for (size_t k = 0; k < form.cols.size(); ++k) local.emplace(form.cols[k], static_cast<int>(k));
    // The linear terms on the form's columns stay; the others go to the side at their reach.
    Eigen::VectorXd lin = Eigen::VectorXd::Zero(static_cast<Eigen::Index>(form.cols.size()));
    for (const auto &[j, v] : q.lin) {
      if (v == 0.0 || j == skip1 || j == skip2) continue;
      const auto it = local.find(j);
      if (it != local.end())
        lin[it->second] += sign * v;
      else
        rhs += std::fabs(v) * far(j);
    }
    if (std::isfinite(rhs)) add_ellipsoid(form.cols, form.p, lin, rhs, wanted);
  }
}

// z'Pz + p'z <= rhs with P definite is (z - z*)'P(z - z*) <= rho^2, z* = -P^-1 p / 2 and
// rho^2 = rhs - p'z* / 2: each z_j lies within rho sqrt((P^-1)_jj) of z*_j. A diagonal P is the
// ellipsoid sum_j P_jj (z_j - z*_j)^2 <= rho^2, which also bounds sum_j P_jj z_j^2 by
// (rho + |z*|_P)^2.
void ColumnReach::add_ellipsoid(const std::vector<int> &cols, const Eigen::SparseMatrix<double> &p,
                                const Eigen::VectorXd &lin, double rhs,
                                const std::vector<char> &wanted) {
  const Eigen::Index n = static_cast<Eigen::Index>(cols.size());
  bool diagonal = true;
  for (Eigen::Index c = 0; c < p.outerSize() && diagonal; ++c)
    for (Eigen::SparseMatrix<double>::InnerIterator it(p, c); it; ++it)
      if (it.row() != c && it.value() != 0.0) diagonal = false;
  if (diagonal) {
    const Eigen::VectorXd w = p.diagonal();
    if (!(w.minCoeff() > 0.0)) return;
    const Eigen::VectorXd zstar = -0.5 * lin.cwiseQuotient(w);
    const double square = rhs + 0.25 * lin.cwiseAbs2().cwiseQuotient(w).sum();
    const double rho = std::sqrt(std::max(0.0, square));
    for (Eigen::Index k = 0; k < n; ++k) {
      const double half = rho / std::sqrt(w[k]);
      narrow(cols[static_cast<size_t>(k)], zstar[k] - half, zstar[k] + half);
    }
    const double centre = std::sqrt(zstar.cwiseAbs2().cwiseProduct(w).sum());
    Ellipsoid e{cols, {}, (rho + centre) * (rho + centre)};
    std::vector<Eigen::Index> by(static_cast<size_t>(n));
    for (Eigen::Index k = 0; k < n; ++k) by[static_cast<size_t>(k)] = k;
    std::sort(by.begin(), by.end(), [&](Eigen::Index a, Eigen::Index b) {
      return cols[static_cast<size_t>(a)] < cols[static_cast<size_t>(b)];
    });
    for (size_t k = 0; k < by.size(); ++k) {
      e.cols[k] = cols[static_cast<size_t>(by[k])];
      e.weight.push_back(w[by[k]]);
    }
    ellipsoids_.push_back(std::move(e));
    return;
  }
  std::vector<Eigen::Index> asked;
  for (Eigen::Index k = 0; k < n; ++k)
    if (wanted[static_cast<size_t>(cols[static_cast<size_t>(k)])]) asked.push_back(k);
  const PsdFactor factor(p);
  if (factor.rank() < n || factor.within_rounding()) return;  // not definite: bounds nothing
  const double work = static_cast<double>(asked.size()) * 2.0 *
                      static_cast<double>(factor.f().nonZeros() + p.nonZeros());
  if (work > kSolveWork) return;
  const Eigen::VectorXd zstar = factor.solve(-0.5 * lin);
  const double square = rhs - 0.5 * lin.dot(zstar);
  for (Eigen::Index k : asked) {
    piqp::ask_stop();
    const Eigen::VectorXd column = factor.solve(Eigen::VectorXd::Unit(n, k));
    const double half = std::sqrt(std::max(0.0, square) * std::max(0.0, column[k]));
    narrow(cols[static_cast<size_t>(k)], zstar[k] - half, zstar[k] + half);
  }
}

double ColumnReach::largest(const std::vector<int> &cols, const Eigen::VectorXd &w) const {
  double box = 0.0;
  for (size_t k = 0; k < cols.size(); ++k) {
    const double wk = w[static_cast<Eigen::Index>(k)];
    if (wk > 0.0) box += wk * far(cols[k]) * far(cols[k]);
  }
  double best = box;
  for (const Ellipsoid &e : ellipsoids_) {
    double ratio = 0.0, rest = 0.0;
    for (size_t k = 0; k < cols.size(); ++k) {
      const double wk = w[static_cast<Eigen::Index>(k)];
      if (!(wk > 0.0)) continue;
      const auto it = std::lower_bound(e.cols.begin(), e.cols.end(), cols[k]);
      if (it != e.cols.end() && *it == cols[k])
        ratio = std::max(ratio, wk / e.weight[static_cast<size_t>(it - e.cols.begin())]);
      else
        rest += wk * far(cols[k]) * far(cols[k]);
    }
    best = std::min(best, ratio * e.bound + rest);
  }
  return best;
}

}  // namespace vln
