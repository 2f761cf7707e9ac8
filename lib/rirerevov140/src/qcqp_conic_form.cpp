// The committed convex QCQP as a conic problem: rows, bounds and the cones of its quadratic rows,
// and the multipliers read back from the engine's dual.
#include "qcqp_conic_form.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <piqp/typedefs.hpp>
#include <utility>
#include <vector>

#include "psd_factor.hpp"
#include "qcqp_cone.hpp"
#include "qcqp_reach.hpp"
#include "qp_check.hpp"

namespace vln {
namespace {

using SparseMatrix = conic::SparseMatrix;
using Triplet = Eigen::Triplet<double, int>;

// Model terms between two stop questions while the rows are gathered.
constexpr size_t kTermsBetweenQuestions = size_t{1} << 21;

// The engine's tolerances are this share of the check's: its residuals are relative to the norms
// of the conic problem, the check's to each row's and column's own terms, and a second-order
// cone's residual grows by the factor of its quadratic row's form when read on the row.
constexpr double kEngineShare = 1e-2;

// Rows of one kind of cone as they are gathered, numbered from 0 within it.
struct Block {
  std::vector<Triplet> a;
  std::vector<double> b;
  int add(double side) {
    b.push_back(side);
    return static_cast<int>(b.size()) - 1;
  }
};

// The conic rows of a side pair lower <= value <= upper: an equality in the zero cone, else a
// row of the nonnegative cone for each finite side. Their numbers within their blocks go into
// eq, up and lo (-1: none).
struct SideRows {
  int eq = -1, up = -1, lo = -1;
};

class Builder {
 public:
  Builder(const Model &m, const std::vector<double> &balance)
      : m_(m), n_(m.cols.committed), balance_(balance) {}
  ConicForm build();

 private:
  SideRows add_sides(Origin origin, int index, double lower, double upper);
  void add_terms(const SideRows &rows, int j, double v);
  void add_objective();
  void add_linear_rows();
  void add_bounds();
  void add_quadratic_rows();
  void add_rotated_cone(int i, const QConstr &q);
  void add_cone_row(int i, const QConstr &q, const ConeForm &cone);
  void add_hyperbolic_row(int i, const QConstr &q, const RotatedForm &rotated);
  void add_rest_rows(const ConeRest &rest, double d, int first, double scale);
  void note_rounding(int i, bool within, const std::vector<int> &cols,
                     const Eigen::VectorXd &weights);
  void measure_rounding();
  void add_factor_rows(const SparseMatrix &f, const std::vector<int> &cols, int from, double scale);
  void assemble();

  const Model &m_;
  const int n_;
  const std::vector<double> &balance_;
  ConicForm f_;
  Block zero_, nonneg_, soc_;
  std::vector<RowSource> zero_src_, nonneg_src_;
  // The rows convex only within rounding, until the reach of their columns is known: each one's
  // columns and the weights of the part its cone drops (PsdFactor::dropped_weights).
  struct Dropped {
    std::vector<int> cols;
    Eigen::VectorXd weights;
  };
  std::vector<Dropped> dropped_;
};

SideRows Builder::add_sides(Origin origin, int index, double lower, double upper) {
  SideRows r;
  if (upper <= -kInf || lower >= kInf) {
    f_.never_met = true;
    return r;
  }
  if (lower == upper) {
    r.eq = zero_.add(upper);
    zero_src_.push_back({origin, index, 1.0});
    return r;
  }
  if (upper < kCheck.conventional_infinity) {
    r.up = nonneg_.add(upper);
    nonneg_src_.push_back({origin, index, 1.0});
  }
  if (lower > -kCheck.conventional_infinity) {
    r.lo = nonneg_.add(-lower);
    nonneg_src_.push_back({origin, index, -1.0});
  }
  return r;
}

void Builder::add_terms(const SideRows &rows, int j, double v) {
  if (v == 0.0) return;
  if (rows.eq >= 0) zero_.a.emplace_back(rows.eq, j, v);
  if (rows.up >= 0) nonneg_.a.emplace_back(rows.up, j, v);
  if (rows.lo >= 0) nonneg_.a.emplace_back(rows.lo, j, -v);
}

// sense (c'x + sum v x_a x_b) as q'x + x'Px / 2, P's upper triangle: a square term puts 2v on the
// diagonal, a cross term v in its place.
void Builder::add_objective() {
  conic::Problem &p = f_.problem;
  p.q.resize(n_);
  for (int j = 0; j < n_; ++j) p.q[j] = f_.sense * m_.cols.items[static_cast<size_t>(j)].obj;
  std::vector<Triplet> t;
  t.reserve(m_.q_val.size());
  for (size_t k = 0; k < m_.q_val.size(); ++k) {
    const double v = m_.q_val[k];
    if (v == 0.0) continue;
    const int a = std::min(m_.q_row[k], m_.q_col[k]), b = std::max(m_.q_row[k], m_.q_col[k]);
    t.emplace_back(a, b, f_.sense * (a == b ? 2.0 * v : v));
  }
  p.P.resize(n_, n_);
  p.P.setFromTriplets(t.begin(), t.end());
}

void Builder::add_linear_rows() {
  const int rows = m_.rows.committed;
  std::vector<SideRows> slot(static_cast<size_t>(rows));
  for (int i = 0; i < rows; ++i) {
    double lower = 0.0, upper = 0.0;
    row_sides(m_.rows.items[static_cast<size_t>(i)], lower, upper);
    slot[static_cast<size_t>(i)] = add_sides(Origin::kRow, i, lower, upper);
  }
  piqp::ask_stop();
  size_t terms = 0;
  m_.for_each_committed_term([&](int i, int j, double v) {
    if (++terms % kTermsBetweenQuestions == 0) piqp::ask_stop();
    add_terms(slot[static_cast<size_t>(i)], j, v);
  });
  piqp::ask_stop();
}

void Builder::add_bounds() {
  for (int j = 0; j < n_; ++j) {
    const Column &col = m_.cols.items[static_cast<size_t>(j)];
    add_terms(add_sides(Origin::kColumn, j, col.lb, col.ub), j, 1.0);
  }
}

void Builder::add_quadratic_rows() {
  for (int i = 0; i < m_.qconstrs.committed; ++i) {
    const QConstr &q = m_.qconstrs.items[static_cast<size_t>(i)];
    piqp::ask_stop();
    const bool curved =
        std::any_of(q.qval.begin(), q.qval.end(), [](double v) { return v != 0.0; });
    // Only a row without curvature may be an equality (the convexity test lets no other through).
    if (!curved || q.sense == VLN_EQUAL) {
      double lower = 0.0, upper = 0.0;
      quadratic_row_sides(q, lower, upper);
      const SideRows rows = add_sides(Origin::kQuadraticRow, i, lower, upper);
      for (const auto &[j, v] : q.lin) add_terms(rows, j, v);
      continue;
    }
    // A side at the open end is no row; one at the closed end cannot be met.
    const double sign = q.sense == VLN_GREATER_EQUAL ? -1.0 : 1.0;
    const double side = sign * q.rhs;
    if (side >= kCheck.conventional_infinity) continue;
    if (side <= -kInf) {
      f_.never_met = true;
      continue;
    }
    const ConeForm cone = cone_form(m_, q);
    if (cone.t >= 0) {
      add_cone_row(i, q, cone);
      continue;
    }
    const RotatedForm rotated = rotated_form(m_, q);
    if (rotated.y >= 0)
      add_hyperbolic_row(i, q, rotated);
    else
      add_rotated_cone(i, q);
  }
}

// A row's scale within this factor of 1 is left to the engine's equilibration: dividing every
// row by its own scale made some power-flow relaxations (thermal limits from 0.004 to 10^4) end
// short of the tolerances that they meet as written.
constexpr double kRowScaleKept = 1e4;

// The scale of a convex row sign (x'Qx + a'x) <= sign r: |r|, else a's largest term, else Q's;
// 1 where that is within kRowScaleKept of 1. The row divided by it reads w near 1 where the row
// holds at the engine's scale: a cone whose w is far from 1 is thin, its s_0 and s_last nearly
// equal or nearly opposite, and the engine's residuals, relative to them, would leave the row's
// own terms (c y^2 <= c with c = 1e-12) loose.
double row_scale(const QConstr &q, const RowForm &form) {
  double scale = std::fabs(q.rhs);
  if (!(scale > 0.0 && std::isfinite(scale))) {
    scale = 0.0;
    for (const auto &[j, v] : q.lin) scale = std::max(scale, std::fabs(v));
  }
  if (!(scale > 0.0))
    for (int c = 0; c < form.p.outerSize(); ++c)
      for (decltype(form.p)::InnerIterator it(form.p, c); it; ++it)
        scale = std::max(scale, std::fabs(it.value()));
  if (!(scale > 0.0) || (scale >= 1.0 / kRowScaleKept && scale <= kRowScaleKept)) return 1.0;
  return scale;
}

// sign (x'Qx + a'x) <= sign r, divided by its scale sigma, as |(2Fx, w / b - b)| <= w / b + b with
// w = sign (r - a'x) / sigma, F'F = Q / sigma and the row's balance b (1 unless given): rows
// s_0 = w / b + b, s_u = 2Fx, s_last = w / b - b of Ax + s = b. A form without rank is the
// linear row.
void Builder::add_rotated_cone(int i, const QConstr &q) {
  const double sign = q.sense == VLN_GREATER_EQUAL ? -1.0 : 1.0;
  RowRounding rounding = row_rounding(m_, q);
  const RowForm form = rounding.built ? std::move(rounding.form) : row_form(q, sign, -1, false);
  const PsdFactor factor(form.p, rounding.built ? &rounding.shares : nullptr);
  note_rounding(i, factor.within_rounding(), form.cols, factor.dropped_weights());
  if (factor.rank() == 0) {
    const SideRows rows =
        add_sides(Origin::kQuadraticRow, i, sign < 0 ? q.rhs : -kInf, sign < 0 ? kInf : q.rhs);
    for (const auto &[j, v] : q.lin) add_terms(rows, j, v);
    return;
  }
  const double scale = row_scale(q, form);
  const double b =
      static_cast<size_t>(i) < balance_.size() ? balance_[static_cast<size_t>(i)] : 1.0;
  const double r = sign * q.rhs / scale / b;
  const int first = soc_.add(r + b);
  for (int k = 0; k < factor.rank(); ++k) soc_.add(0.0);
  const int last = soc_.add(r - b);
  for (const auto &[j, v] : q.lin) {
    if (v == 0.0) continue;
    soc_.a.emplace_back(first, j, sign * v / scale / b);
    soc_.a.emplace_back(last, j, sign * v / scale / b);
  }
  add_factor_rows(factor.f(), form.cols, first + 1, -2.0 / std::sqrt(scale));
  f_.cones.push_back({i, first, last - first + 1, true});
}

// A row whose form lies below zero beyond its rounding is semidefinite only within rounding; the
// part its cone drops (weights, by the model's columns cols) matters only as far as those columns
// reach (measure_rounding).
void Builder::note_rounding(int i, bool within, const std::vector<int> &cols,
                            const Eigen::VectorXd &weights) {
  if (!within) return;
  const QConstr &q = m_.qconstrs.items[static_cast<size_t>(i)];
  double size = std::fabs(q.rhs);
  for (const auto &[j, v] : q.lin) size = std::max(size, std::fabs(v));
  for (double v : q.qval) size = std::max(size, std::fabs(v));
  f_.within_rounding.push_back({i, 0.0, size > 0.0 ? size : 1.0});
  dropped_.push_back({cols, weights});
}

// The row as written lets its cone's form exceed the side by sum_j w_j x_j^2 at most (the part
// dropped), at its largest over the points the model allows.
void Builder::measure_rounding() {
  if (dropped_.empty()) return;
  std::vector<char> wanted(static_cast<size_t>(n_), 0);
  std::vector<int> skipped;
  for (size_t k = 0; k < dropped_.size(); ++k) {
    for (int j : dropped_[k].cols) wanted[static_cast<size_t>(j)] = 1;
    skipped.push_back(f_.within_rounding[k].qrow);
  }
  const ColumnReach reach(m_, wanted, skipped);
  for (size_t k = 0; k < dropped_.size(); ++k)
    f_.within_rounding[k].excess = reach.largest(dropped_[k].cols, dropped_[k].weights);
  std::vector<Dropped>().swap(dropped_);
}

// h(z) <= c t^2 with h = |F(z - z*)|^2 + d (cone_rest): rows s_0 = t, s_u = F(z - z*) / sqrt(c),
// s_last = sqrt(d / c) of Ax + s = b (the last only where d > 0).
void Builder::add_cone_row(int i, const QConstr &q, const ConeForm &cone) {
  const ConeRest rest = cone_rest(m_, q, cone);
  const double d = std::max(0.0, rest.d);
  const int rank = rest.factor.rank();
  if (rank == 0 && d == 0.0) return;  // 0 <= c t^2 holds everywhere
  note_rounding(i, rest.within_rounding, rest.weighed_cols, rest.weights);
  const double scale = 1.0 / std::sqrt(cone.c);
  const int first = soc_.add(0.0);
  soc_.a.emplace_back(first, cone.t, -1.0);
  add_rest_rows(rest, d, first, scale);
  f_.cones.push_back({i, first, static_cast<int>(soc_.b.size()) - first, false});
}

// The rows of a cone's u that h = |F(z - z*)|^2 + d writes after the cone's first row `first`,
// times scale: F z - F z* (rank rows), then sqrt(d) where d > 0.
void Builder::add_rest_rows(const ConeRest &rest, double d, int first, double scale) {
  const Eigen::VectorXd g = -(rest.factor.f() * rest.zstar);
  for (int k = 0; k < rest.factor.rank(); ++k) soc_.add(scale * g[k]);
  add_factor_rows(rest.factor.f(), rest.cols, first + 1, -scale);
  if (d > 0.0) soc_.add(std::sqrt(d) * scale);
}

// h(z) <= c y z with h = |F(z - z*)|^2 + d (rotated_rest): rows s_0 = b y + z / b,
// s_u = 2 F(z - z*) / sqrt(c), s_d = 2 sqrt(d / c) (only where d > 0) and s_last = b y - z / b of
// Ax + s = b, with the row's balance b (1 unless given; (b y)(z / b) = y z). A rest that is zero
// everywhere leaves 0 <= c y z, which the bounds hold.
void Builder::add_hyperbolic_row(int i, const QConstr &q, const RotatedForm &rotated) {
  const ConeRest rest = rotated_rest(m_, q, rotated);
  const double d = std::max(0.0, rest.d);
  const int rank = rest.factor.rank();
  if (rank == 0 && d == 0.0) return;
  note_rounding(i, rest.within_rounding, rest.weighed_cols, rest.weights);
  const double scale = 2.0 / std::sqrt(rotated.c);
  const double b =
      static_cast<size_t>(i) < balance_.size() ? balance_[static_cast<size_t>(i)] : 1.0;
  const int first = soc_.add(0.0);
  soc_.a.emplace_back(first, rotated.y, -b);
  soc_.a.emplace_back(first, rotated.z, -1.0 / b);
  add_rest_rows(rest, d, first, scale);
  const int last = soc_.add(0.0);
  soc_.a.emplace_back(last, rotated.y, -b);
  soc_.a.emplace_back(last, rotated.z, 1.0 / b);
  f_.cones.push_back({i, first, last - first + 1, false, true});
}

// The rows of F (over local columns, cols[k] the model's) times scale, from row `from` of the
// second-order cones' block on.
void Builder::add_factor_rows(const SparseMatrix &f, const std::vector<int> &cols, int from,
                              double scale) {
  for (int c = 0; c < f.outerSize(); ++c)
    for (SparseMatrix::InnerIterator it(f, c); it; ++it)
      soc_.a.emplace_back(from + it.row(), cols[static_cast<size_t>(c)], scale * it.value());
}

void Builder::assemble() {
  conic::Problem &p = f_.problem;
  const int nz = static_cast<int>(zero_.b.size()), nn = static_cast<int>(nonneg_.b.size()),
            ns = static_cast<int>(soc_.b.size());
  const int m = nz + nn + ns;
  std::vector<Triplet> t;
  t.reserve(zero_.a.size() + nonneg_.a.size() + soc_.a.size());
  auto append = [&](Block &block, int offset) {
    for (const Triplet &e : block.a) t.emplace_back(offset + e.row(), e.col(), e.value());
    std::vector<Triplet>().swap(block.a);
  };
  append(zero_, 0);
  append(nonneg_, nz);
  for (ConeSource &c : f_.cones) c.first += nz + nn;
  append(soc_, nz + nn);
  piqp::ask_stop();
  p.A.resize(m, n_);
  p.A.setFromTriplets(t.begin(), t.end());
  piqp::ask_stop();
  p.b.resize(m);
  std::copy(zero_.b.begin(), zero_.b.end(), p.b.data());
  std::copy(nonneg_.b.begin(), nonneg_.b.end(), p.b.data() + nz);
  std::copy(soc_.b.begin(), soc_.b.end(), p.b.data() + nz + nn);
  if (nz > 0) p.cones.push_back({conic::ConeKind::kZero, nz});
  if (nn > 0) p.cones.push_back({conic::ConeKind::kNonnegative, nn});
  for (const ConeSource &c : f_.cones) p.cones.push_back({conic::ConeKind::kSecondOrder, c.dim});
  f_.rows = std::move(zero_src_);
  f_.rows.insert(f_.rows.end(), nonneg_src_.begin(), nonneg_src_.end());
}

ConicForm Builder::build() {
  f_.sense = m_.sense == VLN_MAXIMIZE ? -1.0 : 1.0;
  f_.problem.n = n_;
  add_objective();
  add_linear_rows();
  add_bounds();
  add_quadratic_rows();
  measure_rounding();
  assemble();
  return std::move(f_);
}

}  // namespace

conic::Settings form_settings(double feas_tol, double opt_tol, double iteration_limit,
                              bool (*stop)(void *), void *stop_data) {
  conic::Settings s;
  s.feas_tol = kEngineShare * feas_tol;
  s.gap_abs = s.gap_rel = kEngineShare * opt_tol;
  s.iteration_limit = iteration_limit;
  s.stop = stop;
  s.stop_data = stop_data;
  return s;
}

ConicForm conic_form(const Model &m, const std::vector<double> &balance) {
  return Builder(m, balance).build();
}

std::vector<double> cone_balances(const Model &m, const ConicForm &form, const conic::Vector &x) {
  std::vector<double> balance(static_cast<size_t>(m.qconstrs.committed), 1.0);
  if (x.size() != form.problem.A.cols() || !x.allFinite()) return {};
  const conic::Vector slack = form.problem.b - form.problem.A * x;
  bool any = false;
  for (const ConeSource &c : form.cones) {
    if (c.hyperbolic) {
      const QConstr &q = m.qconstrs.items[static_cast<size_t>(c.qrow)];
      const RotatedForm rotated = rotated_form(m, q);
      if (rotated.y < 0) continue;
      // The balance is a scale, whatever the sign of a column that the point holds within a
      // rounding of zero. Once some row is far out, every such row is balanced where it stands
      // (the balance moves none of its points): a feeder of 533 buses, whose lines hold l at 1e-13
      // to 3e-2 of v = 1, ended its run at reduced tolerances, refused by the check, with the rows
      // beyond 1e4 balanced alone, and still, 1e-6 off in stationarity, with all but the one whose
      // l stood at -5e-10; with every row balanced the run was solved and its duals proved it.
      const double ratio = std::fabs(x[rotated.z] / x[rotated.y]);
      if (!(ratio > 0.0) || !std::isfinite(ratio)) continue;
      balance[static_cast<size_t>(c.qrow)] = std::sqrt(ratio);
      if (ratio > kCheck.cone_balance_from || ratio < 1.0 / kCheck.cone_balance_from) any = true;
      continue;
    }
    if (!c.rotated) continue;
    const double w = slack[c.first] - 1.0;
    if (!(w > kCheck.cone_balance_from) || !std::isfinite(w)) continue;
    balance[static_cast<size_t>(c.qrow)] = std::sqrt(w);
    any = true;
  }
  if (!any) balance.clear();
  return balance;
}

ModelDuals model_duals(const Model &m, const ConicForm &form, const conic::Vector &x,
                       const conic::Vector &z, DualReading reading) {
  ModelDuals d;
  d.pi.assign(static_cast<size_t>(m.rows.committed), 0.0);
  d.rc.assign(static_cast<size_t>(m.cols.committed), 0.0);
  d.qcpi.assign(static_cast<size_t>(m.qconstrs.committed), 0.0);
  // The problem minimises sense f: sense grad f + A'z = 0, so a row read weight (a'x - side) <= 0
  // has the multiplier -sense weight z in grad f - A'pi = 0.
  for (size_t k = 0; k < form.rows.size(); ++k) {
    const RowSource &r = form.rows[k];
    std::vector<double> &to = r.origin == Origin::kColumn ? d.rc
                              : r.origin == Origin::kRow  ? d.pi
                                                          : d.qcpi;
    to[static_cast<size_t>(r.index)] -= form.sense * r.weight * z[static_cast<Eigen::Index>(k)];
  }
  if (form.cones.empty()) return d;
  // A cone's term in the dual residual, A_c'z_c, against the gradient of sign g(x), by column.
  const int first = form.cones.front().first;
  const Eigen::SparseMatrix<double, Eigen::RowMajor, int> cone_rows =
      form.problem.A.bottomRows(form.problem.A.rows() - first);
  const size_t n = static_cast<size_t>(m.cols.committed);
  std::vector<double> term(n, 0.0), grad(n, 0.0);
  std::vector<int> touched;
  std::vector<char> seen(n, 0);
  auto touch = [&](int j) {
    if (!seen[static_cast<size_t>(j)]) {
      seen[static_cast<size_t>(j)] = 1;
      touched.push_back(j);
    }
  };
  for (const ConeSource &c : form.cones) {
    const QConstr &q = m.qconstrs.items[static_cast<size_t>(c.qrow)];
    const double sign = q.sense == VLN_GREATER_EQUAL ? -1.0 : 1.0;
    for (int r = c.first; r < c.first + c.dim; ++r)
      for (decltype(cone_rows)::InnerIterator it(cone_rows, r - first); it; ++it) {
        touch(it.col());
        term[static_cast<size_t>(it.col())] += it.value() * z[r];
      }
    for (size_t k = 0; k < q.qval.size(); ++k) {
      const int a = q.qrow[k], b = q.qcol[k];
      const double v = sign * q.qval[k];
      touch(a);
      touch(b);
      grad[static_cast<size_t>(a)] += v * x[b];
      grad[static_cast<size_t>(b)] += v * x[a];
    }
    for (const auto &[j, v] : q.lin) {
      touch(j);
      grad[static_cast<size_t>(j)] += sign * v;
    }
    double along = 0.0, square = 0.0;
    for (int j : touched) {
      along += term[static_cast<size_t>(j)] * grad[static_cast<size_t>(j)];
      square += grad[static_cast<size_t>(j)] * grad[static_cast<size_t>(j)];
    }
    double lambda = square > 0.0 ? std::max(0.0, along / square) : 0.0;
    if (reading == DualReading::kOntoBounds) lambda = 0.0;
    for (int j : touched) {
      // The part of the term the row's gradient leaves, as a bound's multiplier would be read.
      if (reading != DualReading::kProjected)
        d.rc[static_cast<size_t>(j)] -=
            form.sense * (term[static_cast<size_t>(j)] - lambda * grad[static_cast<size_t>(j)]);
      term[static_cast<size_t>(j)] = grad[static_cast<size_t>(j)] = 0.0;
      seen[static_cast<size_t>(j)] = 0;
    }
    touched.clear();
    d.qcpi[static_cast<size_t>(c.qrow)] = -form.sense * sign * lambda;
  }
  return d;
}

}  // namespace vln

namespace vln {

void form_gradient(const conic::Problem &p, const conic::Vector &x, conic::Vector &gradient,
                   conic::Vector &terms) {
  gradient = p.q;
  terms = p.q.cwiseAbs();
  for (int j = 0; j < p.P.outerSize(); ++j)
    for (conic::SparseMatrix::InnerIterator it(p.P, j); it; ++it) {
      const int i = static_cast<int>(it.row());
      if (i > j) continue;  // the upper triangle is the matrix
      gradient[i] += it.value() * x[j];
      terms[i] += std::fabs(it.value() * x[j]);
      if (i == j) continue;
      gradient[j] += it.value() * x[i];
      terms[j] += std::fabs(it.value() * x[i]);
    }
}

void add_columns_times(const conic::SparseMatrix &a, const conic::Vector &z, conic::Vector &sum,
                       conic::Vector &terms) {
  for (int j = 0; j < a.outerSize(); ++j)
    for (conic::SparseMatrix::InnerIterator it(a, j); it; ++it) {
      sum[j] += it.value() * z[it.row()];
      terms[j] += std::fabs(it.value() * z[it.row()]);
    }
}

ActiveSet active_set(const Model &m, const ConicForm &form, const conic::Vector &x,
                     const conic::Vector &s, const conic::Vector &z) {
  // The sides whose rows the answer holds, by constraint: kUpper, kLower or both.
  constexpr unsigned char kUpper = 1, kLower = 2, kBoth = kUpper | kLower;
  std::vector<unsigned char> rows(static_cast<size_t>(m.rows.committed), 0);
  std::vector<unsigned char> cols(static_cast<size_t>(m.cols.committed), 0);
  std::vector<unsigned char> qrows(static_cast<size_t>(m.qconstrs.committed), 0);
  const conic::Problem &p = form.problem;
  const int zero =
      p.cones.empty() || p.cones.front().kind != conic::ConeKind::kZero ? 0 : p.cones.front().dim;
  // Each column's terms in the dual residual P x + q + A'z, by absolute value: what a multiplier's
  // share of its columns is measured against.
  const Eigen::Index n = static_cast<Eigen::Index>(p.n);
  conic::Vector residual, terms;
  form_gradient(p, x, residual, terms);
  add_columns_times(p.A, z, residual, terms);
  // A row's multiplier of full size: the smallest that would make up all of one of its columns'
  // terms, by row of A (by cone, against the norm of its column's entries in the cone's rows).
  const Eigen::Index nrows = p.A.rows();
  conic::Vector full = conic::Vector::Constant(nrows, std::numeric_limits<double>::infinity());
  const Eigen::Index first_cone = form.cones.empty() ? nrows : form.cones.front().first;
  std::vector<int> cone_of(static_cast<size_t>(nrows - first_cone), -1);
  for (size_t c = 0; c < form.cones.size(); ++c)
    for (int r = form.cones[c].first; r < form.cones[c].first + form.cones[c].dim; ++r)
      cone_of[static_cast<size_t>(r - first_cone)] = static_cast<int>(c);
  std::vector<double> cone_weight(form.cones.size(), 0.0);
  std::vector<int> cone_touched;
  for (Eigen::Index j = 0; j < n; ++j) {
    for (conic::SparseMatrix::InnerIterator it(p.A, j); it; ++it) {
      const Eigen::Index row = it.row();
      if (row < first_cone) {
        if (it.value() != 0.0) full[row] = std::min(full[row], terms[j] / std::fabs(it.value()));
        continue;
      }
      const int c = cone_of[static_cast<size_t>(row - first_cone)];
      if (c < 0) continue;
      if (cone_weight[static_cast<size_t>(c)] == 0.0) cone_touched.push_back(c);
      cone_weight[static_cast<size_t>(c)] += it.value() * it.value();
    }
    for (int c : cone_touched) {
      const double w = std::sqrt(cone_weight[static_cast<size_t>(c)]);
      const Eigen::Index at = form.cones[static_cast<size_t>(c)].first;
      if (w > 0.0) full[at] = std::min(full[at], terms[j] / w);
      cone_weight[static_cast<size_t>(c)] = 0.0;
    }
    cone_touched.clear();
  }
  // A side is held where its multiplier's share of its columns' terms, z / full, outweighs what
  // its slack would move the objective by at that full size, s full, relative to the objective's
  // size: z objective > s full^2. Both sides of it are free of the units of the columns, the rows
  // and the objective (where z > s is not). Without an objective to measure against, z > s.
  std::vector<double> xs(x.data(), x.data() + x.size());
  const double objective = objective_scale(m, xs.data());
  auto holds = [&](Eigen::Index at, double slack) {
    const double dual = z[at];
    if (!(dual > 0.0)) return false;
    if (!(objective > 0.0) || !std::isfinite(full[at])) return dual > slack;
    return dual * objective > std::max(slack, 0.0) * full[at] * full[at];
  };
  for (size_t k = 0; k < form.rows.size(); ++k) {
    const RowSource &r = form.rows[k];
    const Eigen::Index row = static_cast<Eigen::Index>(k);
    const bool equal = row < zero;
    if (!equal && !holds(row, s[row])) continue;
    std::vector<unsigned char> &to = r.origin == Origin::kColumn ? cols
                                     : r.origin == Origin::kRow  ? rows
                                                                 : qrows;
    to[static_cast<size_t>(r.index)] |= equal ? kBoth : r.weight > 0.0 ? kUpper : kLower;
  }
  for (const ConeSource &c : form.cones) {
    const double inside = s[c.first] - s.segment(c.first + 1, c.dim - 1).norm();
    if (holds(c.first, inside)) qrows[static_cast<size_t>(c.qrow)] = kBoth;
  }
  return read_active_set(m, [&](SideOf of, int index, signed char side, double) {
    const std::vector<unsigned char> &held = of == SideOf::kRow      ? rows
                                             : of == SideOf::kColumn ? cols
                                                                     : qrows;
    return (held[static_cast<size_t>(index)] & (side > 0 ? kUpper : kLower)) != 0;
  });
}

}  // namespace vln

namespace vln {

conic::Problem recession_problem(const ConicForm &form) {
  const conic::Problem &p = form.problem;
  const int n = p.n;
  conic::Problem r;
  r.n = n;
  r.P = SparseMatrix(n, n);
  r.q = conic::Vector::Zero(n);
  // The rows by their new places: the zero cone's first (the form's own, each rotated cone's F,
  // P's rows and the objective's q'd = -1), then the nonnegative cone's (the form's own and each
  // rotated cone's a'd <= 0), then the cone rows' cones.
  const Eigen::SparseMatrix<double, Eigen::RowMajor, int> a = p.A;
  const int zero =
      !p.cones.empty() && p.cones.front().kind == conic::ConeKind::kZero ? p.cones.front().dim : 0;
  const int first_cone = form.cones.empty() ? static_cast<int>(a.rows()) : form.cones.front().first;
  std::vector<int> zero_rows, nonneg_rows;
  for (int i = 0; i < zero; ++i) zero_rows.push_back(i);
  for (int i = zero; i < first_cone; ++i) nonneg_rows.push_back(i);
  for (const ConeSource &c : form.cones) {
    if (!c.rotated) continue;
    for (int k = c.first + 1; k < c.first + c.dim - 1; ++k) zero_rows.push_back(k);
    nonneg_rows.push_back(c.first);
  }
  std::vector<Triplet> t;
  int row = 0;
  auto copy_row = [&](int from) {
    for (decltype(a)::InnerIterator it(a, from); it; ++it)
      t.emplace_back(row, it.col(), it.value());
    ++row;
  };
  for (int i : zero_rows) copy_row(i);
  // P d = 0 by P's columns (P's upper triangle mirrored).
  const SparseMatrix pf = SparseMatrix(p.P.selfadjointView<Eigen::Upper>());
  for (int j = 0; j < pf.outerSize(); ++j) {
    bool any = false;
    for (SparseMatrix::InnerIterator it(pf, j); it; ++it) {
      t.emplace_back(row, static_cast<int>(it.row()), it.value());
      any = true;
    }
    if (any) ++row;
  }
  for (int j = 0; j < n; ++j)
    if (p.q[j] != 0.0) t.emplace_back(row, j, p.q[j]);
  const int zero_count = ++row;
  for (int i : nonneg_rows) copy_row(i);
  const int nonneg_count = row - zero_count;
  std::vector<int> dims;
  for (const ConeSource &c : form.cones) {
    if (c.rotated) continue;
    for (int k = c.first; k < c.first + c.dim; ++k) copy_row(k);
    dims.push_back(c.dim);
  }
  r.A.resize(row, n);
  r.A.setFromTriplets(t.begin(), t.end());
  r.b = conic::Vector::Zero(row);
  r.b[zero_count - 1] = -1.0;
  r.cones.push_back({conic::ConeKind::kZero, zero_count});
  if (nonneg_count > 0) r.cones.push_back({conic::ConeKind::kNonnegative, nonneg_count});
  for (int dim : dims) r.cones.push_back({conic::ConeKind::kSecondOrder, dim});
  return r;
}

}  // namespace vln
