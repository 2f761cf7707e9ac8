// The interior-point engine of a continuous convex QCQP: the committed model in the engine's
// scaled form, Mehrotra's predictor-corrector steps on the quasidefinite KKT system, and the
// answer in the model's terms.
#include "qcqp_ipm.hpp"

#include <Eigen/Cholesky>
#include <Eigen/LU>
#include <Eigen/OrderingMethods>
#include <Eigen/SparseCholesky>
#include <Eigen/SparseCore>
#include <algorithm>
#include <cmath>
#include <limits>
#include <new>
#include <utility>
#include <vector>

#include "qcqp_cone.hpp"

namespace vln {
namespace {

using SparseMatrix = Eigen::SparseMatrix<double, Eigen::ColMajor, int>;
using Triplet = Eigen::Triplet<double, int>;
using Vector = Eigen::VectorXd;

constexpr double kInfinity = std::numeric_limits<double>::infinity();
// The regularisation of the KKT system: +kReg on the columns' block, -kReg on the rows', which
// makes it quasidefinite (an LDL' factorisation exists in any order); iterative refinement
// against the system without it takes its error out.
constexpr double kReg = 1e-9;
constexpr int kRefinements = 3;
// Steps go this share of the way to the boundary of the positive orthant.
constexpr double kToBoundary = 0.99;
// Runs that have not met their tolerances after this many iterations give up (they hand over).
constexpr int kMaxIterations = 200;
// Its tolerances are a thousandth of the check's; within this multiple of them a run that can go
// no further has its point checked all the same.
constexpr double kNear = 100.0;
// A KKT system of at most kDenseMax rows whose lower triangle holds at least kDenseShare of its
// places is factorised as a dense matrix: a dense risk row makes the columns' block full, where
// the blocked dense factorisation runs some ten times faster than the simplicial sparse one.
constexpr int kDenseMax = 4000;
constexpr double kDenseShare = 0.3;
// A cone row whose h and c t^2 lie within this factor of each other is near its boundary.
constexpr double kNearCone = 2.0;

// A quadratic form's terms v x_r x_c.
struct Form {
  std::vector<int> r, c;
  std::vector<double> v;
};

// A row l <= g(x) <= u over the committed columns: linear, or with a quadratic form (convex where
// u is finite, concave where l is). Its coefficients are scaled by `scale`, its sides too.
// A quadratic row of cone form (qcqp_cone.hpp) is held as g = h(z) - cone_c t^2 <= 0, h being
// idx/val, quad and h_const (the model's row times cone_sign without t's square, less the side);
// its curvature in the KKT system is not its own (add_cone_hessian).
struct IneqRow {
  std::vector<int> idx;
  std::vector<double> val;
  Form quad;
  std::vector<int> pattern;  // the columns of its gradient, sorted
  double lo = -kInfinity, up = kInfinity;
  double scale = 1.0;
  int model_index = 0;
  bool quadratic = false;
  int cone_t = -1;  // t's column for a row of cone form, else -1
  double cone_c = 0.0, cone_sign = 1.0, h_const = 0.0;
};

// One side of a bound or of an inequality row: h(x) = sigma (value(x) - bound) <= 0, with its
// slack s (h + s = 0 at a feasible point) and multiplier lambda.
struct Side {
  int owner;  // a column j (< n) or n + the inequality row's index
  double sigma;
  double bound;
};

// min obj_scale * sense * f(x) over Ae x = be, the inequality rows and the bounds.
struct Problem {
  int n = 0;
  double sense = 1.0, obj_scale = 1.0;
  std::vector<Triplet> hess_lower;  // of the scaled objective
  SparseMatrix p_full;              // the same, both triangles
  Vector c;
  SparseMatrix ae;  // equality rows, scaled
  Vector be;
  std::vector<double> e_scale;
  std::vector<int> e_model;   // by equality row: its model row i, or -1 - its quadratic row
  std::vector<IneqRow> rows;  // the model's inequality rows, then its quadratic rows
  std::vector<Side> sides;
};

double finite_or_inf(double v) {
  if (v >= kInf) return kInfinity;
  if (v <= -kInf) return -kInfinity;
  return v;
}

// Adds the Hessian of sum v x_r x_c, times w, to t (lower triangle): a square term puts 2v on
// the diagonal, a cross term v below it.
void add_hessian(const Form &q, double w, std::vector<Triplet> &t) {
  for (size_t k = 0; k < q.v.size(); ++k) {
    const int a = std::max(q.r[k], q.c[k]), b = std::min(q.r[k], q.c[k]);
    t.emplace_back(a, b, w * (a == b ? 2.0 * q.v[k] : q.v[k]));
  }
}

double largest_coefficient(const std::vector<double> &lin, const Form &q) {
  double big = 0.0;
  for (double v : lin) big = std::max(big, std::fabs(v));
  for (size_t k = 0; k < q.v.size(); ++k)
    big = std::max(big, std::fabs(q.r[k] == q.c[k] ? 2.0 * q.v[k] : q.v[k]));
  return big;
}

void scale_row(IneqRow &row) {
  const double big = std::max(largest_coefficient(row.val, row.quad), 2.0 * row.cone_c);
  row.scale = big > 0.0 ? 1.0 / big : 1.0;
  for (double &v : row.val) v *= row.scale;
  for (double &v : row.quad.v) v *= row.scale;
  row.lo *= row.scale;
  row.up *= row.scale;
  row.cone_c *= row.scale;
  row.h_const *= row.scale;
  std::vector<int> &p = row.pattern;
  p = row.idx;
  if (row.cone_t >= 0) p.push_back(row.cone_t);
  p.insert(p.end(), row.quad.r.begin(), row.quad.r.end());
  p.insert(p.end(), row.quad.c.begin(), row.quad.c.end());
  std::sort(p.begin(), p.end());
  p.erase(std::unique(p.begin(), p.end()), p.end());
}

void add_sides(Problem &pb, int owner, double lo, double up) {
  if (lo > -kInfinity) pb.sides.push_back({owner, -1.0, lo});
  if (up < kInfinity) pb.sides.push_back({owner, 1.0, up});
}

Problem build_problem(const Model &m) {
  Problem pb;
  const int n = m.cols.committed;
  pb.n = n;
  pb.sense = m.sense == VLN_MAXIMIZE ? -1.0 : 1.0;
  Form obj{m.q_row, m.q_col, m.q_val};
  std::vector<double> c(static_cast<size_t>(n));
  for (int j = 0; j < n; ++j) c[static_cast<size_t>(j)] = m.cols.items[static_cast<size_t>(j)].obj;
  const double big = largest_coefficient(c, obj);
  pb.obj_scale = big > 0.0 ? 1.0 / big : 1.0;
  const double w = pb.sense * pb.obj_scale;
  add_hessian(obj, w, pb.hess_lower);
  {
    std::vector<Triplet> full;
    for (const Triplet &t : pb.hess_lower) {
      full.push_back(t);
      if (t.row() != t.col()) full.emplace_back(t.col(), t.row(), t.value());
    }
    pb.p_full.resize(n, n);
    pb.p_full.setFromTriplets(full.begin(), full.end());
  }
  pb.c = Eigen::Map<Vector>(c.data(), n) * w;

  // The linear rows: equalities to Ae, the others (ranges as one row) to the inequality rows.
  const int rows = m.rows.committed;
  std::vector<int> slot(static_cast<size_t>(rows), -1);
  std::vector<char> equal(static_cast<size_t>(rows), 0);
  std::vector<double> be;
  for (int i = 0; i < rows; ++i) {
    const Row &r = m.rows.items[static_cast<size_t>(i)];
    const double lower = finite_or_inf(r.sense == VLN_LESS_EQUAL ? r.lower : r.rhs);
    const double upper = finite_or_inf(r.sense == VLN_GREATER_EQUAL ? kInf : r.rhs);
    if (lower == upper) {
      equal[static_cast<size_t>(i)] = 1;
      slot[static_cast<size_t>(i)] = static_cast<int>(be.size());
      be.push_back(lower);
      pb.e_model.push_back(i);
    } else {
      slot[static_cast<size_t>(i)] = static_cast<int>(pb.rows.size());
      IneqRow row;
      row.lo = lower;
      row.up = upper;
      row.model_index = i;
      pb.rows.push_back(std::move(row));
    }
  }
  std::vector<Triplet> ae;
  m.for_each_committed_term([&](int i, int j, double v) {
    if (v == 0.0) return;
    const int s = slot[static_cast<size_t>(i)];
    if (equal[static_cast<size_t>(i)]) {
      ae.emplace_back(s, j, v);
    } else {
      pb.rows[static_cast<size_t>(s)].idx.push_back(j);
      pb.rows[static_cast<size_t>(s)].val.push_back(v);
    }
  });
  // A quadratic row without quadratic terms may be an equality: it joins Ae.
  auto linear_equality = [](const QConstr &q) {
    return q.sense == VLN_EQUAL &&
           std::all_of(q.qval.begin(), q.qval.end(), [](double v) { return v == 0.0; });
  };
  for (int i = 0; i < m.qconstrs.committed; ++i) {
    const QConstr &q = m.qconstrs.items[static_cast<size_t>(i)];
    if (!linear_equality(q)) continue;
    for (const auto &[j, v] : q.lin)
      if (v != 0.0) ae.emplace_back(static_cast<int>(be.size()), j, v);
    be.push_back(finite_or_inf(q.rhs));
    pb.e_model.push_back(-1 - i);
  }
  // Equality rows are scaled by their largest coefficient.
  const int me = static_cast<int>(be.size());
  pb.e_scale.assign(static_cast<size_t>(me), 0.0);
  for (const Triplet &t : ae)
    pb.e_scale[static_cast<size_t>(t.row())] =
        std::max(pb.e_scale[static_cast<size_t>(t.row())], std::fabs(t.value()));
  for (double &s : pb.e_scale) s = s > 0.0 ? 1.0 / s : 1.0;
  for (Triplet &t : ae)
    t = Triplet(t.row(), t.col(), t.value() * pb.e_scale[static_cast<size_t>(t.row())]);
  pb.ae.resize(me, n);
  pb.ae.setFromTriplets(ae.begin(), ae.end());
  pb.be.resize(me);
  for (int i = 0; i < me; ++i)
    pb.be[i] = be[static_cast<size_t>(i)] * pb.e_scale[static_cast<size_t>(i)];

  // The quadratic rows, one side each (a row without quadratic terms may be an equality).
  for (int i = 0; i < m.qconstrs.committed; ++i) {
    const QConstr &q = m.qconstrs.items[static_cast<size_t>(i)];
    if (linear_equality(q)) continue;
    // The convexity test let a row whose form is not convex through only as a cone.
    const ConeForm cone = cone_form(m, q);
    const double sign = cone.t >= 0 ? cone.sign : 1.0;
    IneqRow row;
    for (const auto &[j, v] : q.lin) {
      row.idx.push_back(j);
      row.val.push_back(sign * v);
    }
    for (size_t k = 0; k < q.qval.size(); ++k) {
      if (q.qval[k] == 0.0 || q.qrow[k] == cone.t) continue;
      row.quad.r.push_back(q.qrow[k]);
      row.quad.c.push_back(q.qcol[k]);
      row.quad.v.push_back(sign * q.qval[k]);
    }
    row.quadratic = true;
    row.model_index = i;
    if (cone.t >= 0) {
      row.cone_t = cone.t;
      row.cone_c = cone.c;
      row.cone_sign = cone.sign;
      row.h_const = -cone.sign * q.rhs;
      row.up = 0.0;
    } else {
      const double rhs = finite_or_inf(q.rhs);
      if (q.sense != VLN_GREATER_EQUAL) row.up = rhs;
      if (q.sense != VLN_LESS_EQUAL) row.lo = rhs;
    }
    pb.rows.push_back(std::move(row));
  }
  for (IneqRow &row : pb.rows) scale_row(row);

  for (int j = 0; j < n; ++j) {
    const Column &col = m.cols.items[static_cast<size_t>(j)];
    add_sides(pb, j, finite_or_inf(col.lb), finite_or_inf(col.ub));
  }
  for (size_t k = 0; k < pb.rows.size(); ++k)
    add_sides(pb, n + static_cast<int>(k), pb.rows[k].lo, pb.rows[k].up);
  return pb;
}

// The state of the iteration and its scratch space.
class Engine {
 public:
  Engine(const Problem &pb, const QcqpSettings &settings)
      : pb_(pb),
        settings_(settings),
        n_(pb.n),
        me_(static_cast<int>(pb.be.size())),
        mi_(static_cast<int>(pb.rows.size())),
        dim_(n_ + me_ + mi_) {}

  QcqpOutcome run(double &iterations, std::string &why);

  Vector x, y;                    // columns, equality rows
  std::vector<double> s, lambda;  // by side

 private:
  void start();
  void evaluate();
  bool factorize();
  void solve(const Vector &rhs, Vector &sol);
  void direction(const std::vector<double> &rc, Vector &dx, std::vector<double> &ds,
                 std::vector<double> &dl, Vector &dy);
  double step_to_boundary(const std::vector<double> &ds, const std::vector<double> &dl) const;

  const Problem &pb_;
  const QcqpSettings &settings_;
  const int n_, me_, mi_, dim_;
  // At the current point: each inequality row's value and gradient (over its pattern), and the
  // residuals.
  std::vector<double> g_;
  std::vector<std::vector<double>> grad_;
  Vector rd_, re_;
  std::vector<double> rs_;       // by side: h + s
  std::vector<double> owner_d_;  // sum of lambda / s by owner (column or row)
  Vector work_;
  SparseMatrix kkt_;
  Eigen::SimplicialLDLT<SparseMatrix, Eigen::Lower, Eigen::AMDOrdering<int>> ldlt_;
  // The dense road: the system both triangles, and its block elimination: H = L L' of the
  // columns' block, W = L^-1 B' of the rows', and M = W'W - C (C the rows' diagonal, negative)
  // factorised; where H or M will not factorise, the LU factorisation of the whole.
  Eigen::MatrixXd dense_kkt_, w_;
  Eigen::LLT<Eigen::MatrixXd> h_llt_, m_llt_;
  Eigen::PartialPivLU<Eigen::MatrixXd> lu_;
  bool schur_ = false;
  // With more inequality rows than columns and no equality rows, the rows go instead: G = -C^-1
  // and N = H + B'GB factorised (N dx = b1 + B'G b2, dy = -G (b2 - B dx)).
  bool by_columns_ = false;
  Vector row_weight_;
  bool factorize_dense(const std::vector<Triplet> &t);
  Vector solve_dense(const Vector &b) const;
  bool analysed_ = false, dense_ = false;
  double reg_ = kReg;
  Vector reg_diag_;

  void add_cone_hessian(int k, double w, std::vector<Triplet> &t) const;
  // Each cone row's h at the current point (0 for the other rows).
  std::vector<double> cone_h_;

  double value_of(const Side &sd) const {
    return sd.owner < n_ ? x[sd.owner] : g_[static_cast<size_t>(sd.owner - n_)];
  }
};

void Engine::start() {
  std::vector<double> lo(static_cast<size_t>(n_), -kInfinity),
      up(static_cast<size_t>(n_), kInfinity);
  for (const Side &sd : pb_.sides)
    if (sd.owner < n_) (sd.sigma < 0 ? lo : up)[static_cast<size_t>(sd.owner)] = sd.bound;
  // Zero, moved a unit inside the bounds it is near (to their midpoint where they are closer).
  x = Vector::Zero(n_);
  for (int j = 0; j < n_; ++j) {
    const double l = lo[static_cast<size_t>(j)], u = up[static_cast<size_t>(j)];
    if (u - l < 2.0)
      x[j] = 0.5 * (l + u);
    else
      x[j] = std::clamp(0.0, l + 1.0, u - 1.0);
  }
  y = Vector::Zero(me_);
  g_.assign(static_cast<size_t>(mi_), 0.0);
  cone_h_.assign(static_cast<size_t>(mi_), 0.0);
  grad_.resize(static_cast<size_t>(mi_));
  for (int k = 0; k < mi_; ++k)
    grad_[static_cast<size_t>(k)].assign(pb_.rows[static_cast<size_t>(k)].pattern.size(), 0.0);
  work_ = Vector::Zero(n_);
  evaluate();
  // A cone row starts inside, with c t^2 = 2 h + 1: at a smaller t its linearisation in t is
  // too weak to hold t up against the objective, and the steps drive t to 0.
  bool moved = false;
  for (int k = 0; k < mi_; ++k) {
    const IneqRow &row = pb_.rows[static_cast<size_t>(k)];
    if (row.cone_t < 0) continue;
    const double inside =
        std::sqrt((2.0 * std::max(cone_h_[static_cast<size_t>(k)], 0.0) + 1.0) / row.cone_c);
    const double u = up[static_cast<size_t>(row.cone_t)];
    double &t = x[row.cone_t];
    if (inside > t) {
      t = inside < u ? inside : 0.5 * (t + u);
      moved = true;
    }
  }
  if (moved) evaluate();
  const size_t ns = pb_.sides.size();
  s.resize(ns);
  lambda.assign(ns, 1.0);
  for (size_t k = 0; k < ns; ++k) {
    const Side &sd = pb_.sides[k];
    const double h = sd.sigma * (value_of(sd) - sd.bound);
    s[k] = std::max(-h, 1.0);
  }
}

void Engine::evaluate() {
  // Each row's value and gradient: the linear part, and v x_c at r and v x_r at c per term.
  for (int k = 0; k < mi_; ++k) {
    const IneqRow &row = pb_.rows[static_cast<size_t>(k)];
    double v = 0.0;
    for (size_t t = 0; t < row.idx.size(); ++t) {
      v += row.val[t] * x[row.idx[t]];
      work_[row.idx[t]] += row.val[t];
    }
    const Form &q = row.quad;
    for (size_t t = 0; t < q.v.size(); ++t) {
      const double a = x[q.r[t]], b = x[q.c[t]];
      v += q.v[t] * a * b;
      work_[q.r[t]] += q.v[t] * b;
      work_[q.c[t]] += q.v[t] * a;
    }
    std::vector<double> &gr = grad_[static_cast<size_t>(k)];
    if (row.cone_t >= 0) {
      const double h = v + row.h_const, t_val = x[row.cone_t];
      cone_h_[static_cast<size_t>(k)] = h;
      v = h - row.cone_c * t_val * t_val;
      work_[row.cone_t] = -2.0 * row.cone_c * t_val;
    }
    g_[static_cast<size_t>(k)] = v;
    for (size_t t = 0; t < row.pattern.size(); ++t) {
      gr[t] = work_[row.pattern[t]];
      work_[row.pattern[t]] = 0.0;
    }
  }
}

// The curvature of the cone row k, times w, into t (lower triangle): not its own (its -2c at t
// makes it indefinite) but t times that of h / t - c t, [grad^2 h, -grad h / t; -grad h' / t,
// 2 h / t^2], semidefinite, and equal to its own on the tangent space of an active row (where
// h = c t^2), so that the steps near an optimum are Newton's.
void Engine::add_cone_hessian(int k, double w, std::vector<Triplet> &t) const {
  const IneqRow &row = pb_.rows[static_cast<size_t>(k)];
  const std::vector<double> &gr = grad_[static_cast<size_t>(k)];
  const int tc = row.cone_t;
  const double t_val = x[tc];
  add_hessian(row.quad, w, t);
  const double h = cone_h_[static_cast<size_t>(k)], ct2 = row.cone_c * t_val * t_val;
  // Away from the boundary (h much above or below c t^2) the steps with that curvature drive t
  // to 0: there the row's curvature in z alone. The pattern stays the same either way, as the
  // sparse factorisation's analysis needs.
  const double near = h <= kNearCone * ct2 && ct2 <= kNearCone * h ? w : 0.0;
  for (size_t p = 0; p < row.pattern.size(); ++p) {
    const int j = row.pattern[p];
    if (j != tc) t.emplace_back(std::max(j, tc), std::min(j, tc), -near * gr[p] / t_val);
  }
  t.emplace_back(tc, tc, 2.0 * near * h / (t_val * t_val));
}

// The KKT matrix at the current point (lower triangle), factorised; false when it cannot be.
bool Engine::factorize() {
  const size_t ns = pb_.sides.size();
  owner_d_.assign(static_cast<size_t>(n_ + mi_), 0.0);
  for (size_t k = 0; k < ns; ++k)
    owner_d_[static_cast<size_t>(pb_.sides[k].owner)] += lambda[k] / s[k];
  std::vector<Triplet> t = pb_.hess_lower;
  // The rows' curvature, weighted by their multipliers (sigma lambda summed over the sides).
  std::vector<double> weight(static_cast<size_t>(mi_), 0.0);
  for (size_t k = 0; k < ns; ++k)
    if (pb_.sides[k].owner >= n_)
      weight[static_cast<size_t>(pb_.sides[k].owner - n_)] += pb_.sides[k].sigma * lambda[k];
  for (int k = 0; k < mi_; ++k) {
    const IneqRow &row = pb_.rows[static_cast<size_t>(k)];
    const double w = weight[static_cast<size_t>(k)];
    if (row.cone_t >= 0) {
      add_cone_hessian(k, w, t);
    } else if (row.quadratic) {
      add_hessian(row.quad, w, t);
    }
  }
  reg_diag_.resize(dim_);
  for (int j = 0; j < n_; ++j) {
    t.emplace_back(j, j, owner_d_[static_cast<size_t>(j)] + reg_);
    reg_diag_[j] = reg_;
  }
  for (int k = 0; k < pb_.ae.outerSize(); ++k)
    for (SparseMatrix::InnerIterator it(pb_.ae, k); it; ++it)
      t.emplace_back(n_ + it.row(), it.col(), it.value());
  for (int i = 0; i < me_; ++i) {
    t.emplace_back(n_ + i, n_ + i, -reg_);
    reg_diag_[n_ + i] = -reg_;
  }
  for (int k = 0; k < mi_; ++k) {
    const IneqRow &row = pb_.rows[static_cast<size_t>(k)];
    const int at = n_ + me_ + k;
    const std::vector<double> &gr = grad_[static_cast<size_t>(k)];
    for (size_t p = 0; p < row.pattern.size(); ++p) t.emplace_back(at, row.pattern[p], gr[p]);
    // A row whose multipliers have all but vanished is all but free: its diagonal stays finite.
    const double d = std::max(owner_d_[static_cast<size_t>(n_ + k)], 1e-30);
    t.emplace_back(at, at, -(1.0 / d) - reg_);
    reg_diag_[at] = -reg_;
  }
  if (!analysed_) {
    const double places = 0.5 * static_cast<double>(dim_) * (dim_ + 1);
    dense_ = dim_ <= kDenseMax && static_cast<double>(t.size()) >= kDenseShare * places;
  }
  if (dense_) {
    analysed_ = true;
    return factorize_dense(t);
  }
  kkt_.resize(dim_, dim_);
  kkt_.setFromTriplets(t.begin(), t.end());
  if (!analysed_) {
    ldlt_.analyzePattern(kkt_);
    analysed_ = true;
  }
  ldlt_.factorize(kkt_);
  return ldlt_.info() == Eigen::Success;
}

bool Engine::factorize_dense(const std::vector<Triplet> &t) {
  dense_kkt_.setZero(dim_, dim_);
  for (const Triplet &e : t) dense_kkt_(e.row(), e.col()) += e.value();
  dense_kkt_.triangularView<Eigen::StrictlyUpper>() =
      dense_kkt_.triangularView<Eigen::StrictlyLower>().transpose();
  const int m = dim_ - n_;
  by_columns_ = m > n_ && me_ == 0;
  if (by_columns_) {
    row_weight_ = -dense_kkt_.bottomRightCorner(m, m).diagonal().cwiseInverse();
    Eigen::MatrixXd u = dense_kkt_.bottomLeftCorner(m, n_).transpose() *
                        row_weight_.cwiseSqrt().asDiagonal();  // B' G^1/2
    Eigen::MatrixXd normal = dense_kkt_.topLeftCorner(n_, n_);
    normal.selfadjointView<Eigen::Lower>().rankUpdate(u, 1.0);
    h_llt_.compute(normal);
    schur_ = h_llt_.info() == Eigen::Success;
    if (schur_) return true;
    by_columns_ = false;
  }
  h_llt_.compute(dense_kkt_.topLeftCorner(n_, n_));
  schur_ = h_llt_.info() == Eigen::Success;
  if (schur_) {
    // The rows' block is diagonal: the rows meet only through the columns.
    w_ = h_llt_.matrixL().solve(dense_kkt_.bottomLeftCorner(m, n_).transpose());
    Eigen::MatrixXd schur = w_.transpose() * w_;
    schur.diagonal() -= dense_kkt_.bottomRightCorner(m, m).diagonal();
    m_llt_.compute(schur);
    schur_ = m_llt_.info() == Eigen::Success;
  }
  if (schur_) return true;
  lu_.compute(dense_kkt_);
  const double pivot = lu_.matrixLU().diagonal().cwiseAbs().minCoeff();
  return std::isfinite(pivot) && pivot > 0.0;
}

// On the dense road, by block elimination: u = H^-1 b1, M dy = B u - b2, dx = u - H^-1 B' dy.
Vector Engine::solve_dense(const Vector &b) const {
  if (!schur_) return lu_.solve(b);
  const int m = dim_ - n_;
  if (by_columns_) {
    const auto rows = dense_kkt_.bottomLeftCorner(m, n_);
    Vector out(dim_);
    out.head(n_) =
        h_llt_.solve(b.head(n_) + rows.transpose() * row_weight_.cwiseProduct(b.tail(m)));
    out.tail(m) = -row_weight_.cwiseProduct(b.tail(m) - rows * out.head(n_));
    return out;
  }
  Vector v = h_llt_.matrixL().solve(b.head(n_));  // L^-1 b1
  Vector dy = m_llt_.solve(w_.transpose() * v - b.tail(m));
  Vector out(dim_);
  out.head(n_) = h_llt_.matrixU().solve(v - w_ * dy);
  out.tail(m) = dy;
  return out;
}

// A solve with the factorised system, refined against the system without its regularisation.
void Engine::solve(const Vector &rhs, Vector &sol) {
  auto step = [&](const Vector &b) -> Vector {
    if (dense_) return solve_dense(b);
    return ldlt_.solve(b);
  };
  sol = step(rhs);
  for (int r = 0; r < kRefinements; ++r) {
    Vector product =
        dense_ ? Vector(dense_kkt_ * sol) : Vector(kkt_.selfadjointView<Eigen::Lower>() * sol);
    sol += step(rhs - (product - reg_diag_.cwiseProduct(sol)));
  }
}

// The Newton direction for the complementarity targets rc (s lambda - rc -> 0 by side).
void Engine::direction(const std::vector<double> &rc, Vector &dx, std::vector<double> &ds,
                       std::vector<double> &dl, Vector &dy) {
  const size_t ns = pb_.sides.size();
  // e by owner: sum over its sides of sigma (lambda r - rc) / s.
  std::vector<double> e(static_cast<size_t>(n_ + mi_), 0.0);
  for (size_t k = 0; k < ns; ++k) {
    const Side &sd = pb_.sides[k];
    e[static_cast<size_t>(sd.owner)] += sd.sigma * (lambda[k] * rs_[k] - rc[k]) / s[k];
  }
  Vector rhs(dim_);
  for (int j = 0; j < n_; ++j) rhs[j] = -rd_[j] - e[static_cast<size_t>(j)];
  for (int i = 0; i < me_; ++i) rhs[n_ + i] = -re_[i];
  for (int k = 0; k < mi_; ++k)
    rhs[n_ + me_ + k] =
        -e[static_cast<size_t>(n_ + k)] / std::max(owner_d_[static_cast<size_t>(n_ + k)], 1e-30);
  Vector sol;
  solve(rhs, sol);
  dx = sol.head(n_);
  dy = sol.segment(n_, me_);
  std::vector<double> slope(static_cast<size_t>(mi_));  // grad g_k . dx
  for (int k = 0; k < mi_; ++k) {
    const IneqRow &row = pb_.rows[static_cast<size_t>(k)];
    const std::vector<double> &gr = grad_[static_cast<size_t>(k)];
    double v = 0.0;
    for (size_t p = 0; p < row.pattern.size(); ++p) v += gr[p] * dx[row.pattern[p]];
    slope[static_cast<size_t>(k)] = v;
  }
  ds.resize(ns);
  dl.resize(ns);
  for (size_t k = 0; k < ns; ++k) {
    const Side &sd = pb_.sides[k];
    const double a = sd.owner < n_ ? dx[sd.owner] : slope[static_cast<size_t>(sd.owner - n_)];
    ds[k] = -rs_[k] - sd.sigma * a;
    dl[k] = (-rc[k] - lambda[k] * ds[k]) / s[k];
  }
}

double Engine::step_to_boundary(const std::vector<double> &ds,
                                const std::vector<double> &dl) const {
  double alpha = 1.0;
  for (size_t k = 0; k < ds.size(); ++k) {
    if (ds[k] < 0.0) alpha = std::min(alpha, -s[k] / ds[k]);
    if (dl[k] < 0.0) alpha = std::min(alpha, -lambda[k] / dl[k]);
  }
  return alpha;
}

QcqpOutcome Engine::run(double &iterations, std::string &why) {
  start();
  const size_t ns = pb_.sides.size();
  const double tol = 1e-3 * std::min(settings_.feas_tol, settings_.opt_tol);
  double b_size = pb_.be.size() > 0 ? pb_.be.lpNorm<Eigen::Infinity>() : 0.0;
  for (const Side &sd : pb_.sides) b_size = std::max(b_size, std::fabs(sd.bound));
  const double c_size = pb_.c.size() > 0 ? pb_.c.lpNorm<Eigen::Infinity>() : 0.0;
  const double limit = std::min(settings_.iteration_limit, 1e9);
  std::vector<double> rc(ns), ds, dl, ds2, dl2;
  Vector dx, dy, dx2, dy2;
  int stalls = 0;
  for (int it = 0;; ++it) {
    iterations = it;
    // The residuals: stationarity, equality rows, sides.
    rd_ = pb_.p_full * x + pb_.c;
    if (me_ > 0) rd_ += pb_.ae.transpose() * y;
    rs_.resize(ns);
    std::vector<double> row_mult(static_cast<size_t>(mi_), 0.0);
    double gap = 0.0, pres = 0.0;
    for (size_t k = 0; k < ns; ++k) {
      const Side &sd = pb_.sides[k];
      rs_[k] = sd.sigma * (value_of(sd) - sd.bound) + s[k];
      pres = std::max(pres, std::fabs(rs_[k]) / (1.0 + std::fabs(sd.bound)));
      gap += s[k] * lambda[k];
      if (sd.owner < n_)
        rd_[sd.owner] += sd.sigma * lambda[k];
      else
        row_mult[static_cast<size_t>(sd.owner - n_)] += sd.sigma * lambda[k];
    }
    for (int k = 0; k < mi_; ++k) {
      const IneqRow &row = pb_.rows[static_cast<size_t>(k)];
      const std::vector<double> &gr = grad_[static_cast<size_t>(k)];
      const double w = row_mult[static_cast<size_t>(k)];
      if (w != 0.0)
        for (size_t p = 0; p < row.pattern.size(); ++p) rd_[row.pattern[p]] += w * gr[p];
    }
    re_ = me_ > 0 ? Vector(pb_.ae * x - pb_.be) : Vector(0);
    for (int i = 0; i < me_; ++i)
      pres = std::max(pres, std::fabs(re_[i]) / (1.0 + std::fabs(pb_.be[i])));
    const double px = pb_.p_full.nonZeros() > 0 ? (pb_.p_full * x).lpNorm<Eigen::Infinity>() : 0.0;
    const double dres = n_ > 0 ? rd_.lpNorm<Eigen::Infinity>() : 0.0;
    const double fval = pb_.c.dot(x) + 0.5 * x.dot(pb_.p_full * x);
    if (!std::isfinite(dres) || !std::isfinite(pres) || !std::isfinite(gap)) {
      why = "the interior point diverged";
      return QcqpOutcome::kFailed;
    }
    // How far the point is from the tolerances, as a multiple of them.
    const double off = std::max({pres / (1.0 + b_size), dres / (1.0 + c_size + px),
                                 gap / (1.0 + std::fabs(fval))}) /
                       tol;
    if (off <= 1.0) return QcqpOutcome::kSolved;
    // Rounding can hold the last digits back: a run that stalls or runs out of iterations close to
    // its tolerances leaves its point to the optimality check.
    const bool near = off <= kNear;
    if (settings_.stop != nullptr && settings_.stop(settings_.stop_data))
      return QcqpOutcome::kStopped;
    if (it >= limit) return QcqpOutcome::kIterationLimit;
    if (it >= kMaxIterations) {
      if (near) return QcqpOutcome::kSolved;
      why = "the interior point did not converge within its iterations";
      return QcqpOutcome::kFailed;
    }
    bool factored = factorize();
    while (!factored && reg_ < 1e-4) {
      reg_ *= 100.0;
      factored = factorize();
    }
    if (!factored) {
      why = "the interior point's KKT system could not be factorised";
      return QcqpOutcome::kFailed;
    }
    // Predictor: the affine direction; corrector: towards sigma mu with its second-order term.
    const double mu = ns > 0 ? gap / static_cast<double>(ns) : 0.0;
    for (size_t k = 0; k < ns; ++k) rc[k] = s[k] * lambda[k];
    direction(rc, dx, ds, dl, dy);
    const double a_aff = step_to_boundary(ds, dl);
    double mu_aff = 0.0;
    for (size_t k = 0; k < ns; ++k) mu_aff += (s[k] + a_aff * ds[k]) * (lambda[k] + a_aff * dl[k]);
    mu_aff = ns > 0 ? mu_aff / static_cast<double>(ns) : 0.0;
    const double ratio = mu > 0.0 ? mu_aff / mu : 0.0;
    const double centring = std::min(1.0, ratio * ratio * ratio);
    for (size_t k = 0; k < ns; ++k) rc[k] = s[k] * lambda[k] + ds[k] * dl[k] - centring * mu;
    direction(rc, dx2, ds2, dl2, dy2);
    double alpha = std::min(1.0, kToBoundary * step_to_boundary(ds2, dl2));
    // A cone row's t stays positive (its curvature divides by t), its bound's slack
    // notwithstanding: the slack alone does not keep t inside its bound.
    for (const IneqRow &row : pb_.rows)
      if (row.cone_t >= 0 && dx2[row.cone_t] < 0.0)
        alpha = std::min(alpha, -kToBoundary * x[row.cone_t] / dx2[row.cone_t]);
    if (!(alpha > 1e-10)) {
      if (++stalls > 5) {
        if (near) return QcqpOutcome::kSolved;
        why = "the interior point stalled";
        return QcqpOutcome::kFailed;
      }
    } else {
      stalls = 0;
    }
    x += alpha * dx2;
    if (me_ > 0) y += alpha * dy2;
    for (size_t k = 0; k < ns; ++k) {
      s[k] = std::max(s[k] + alpha * ds2[k], std::numeric_limits<double>::min());
      lambda[k] = std::max(lambda[k] + alpha * dl2[k], std::numeric_limits<double>::min());
    }
    evaluate();
  }
}

// The multipliers by the model's rows and columns, in the check's convention: the engine meets
// w (sense f)' + Ae'y + sum_sides sigma lambda grad = 0 on scaled rows, so a row's multiplier is
// scale sense (lambda_lo - lambda_up) / w and an equality row's -scale sense y / w.
void take_multipliers(const Model &m, const Problem &pb, const Engine &e, QcqpAnswer &a) {
  const int n = pb.n;
  const double f = pb.sense / pb.obj_scale;
  a.x.assign(e.x.data(), e.x.data() + n);
  a.z.assign(static_cast<size_t>(n), 0.0);
  a.y.assign(static_cast<size_t>(m.rows.committed), 0.0);
  a.qy.assign(static_cast<size_t>(m.qconstrs.committed), 0.0);
  for (size_t i = 0; i < pb.e_model.size(); ++i) {
    const int row = pb.e_model[i];
    (row >= 0 ? a.y[static_cast<size_t>(row)] : a.qy[static_cast<size_t>(-1 - row)]) =
        -f * pb.e_scale[i] * e.y[static_cast<Eigen::Index>(i)];
  }
  for (size_t k = 0; k < pb.sides.size(); ++k) {
    const Side &sd = pb.sides[k];
    const double v = -sd.sigma * e.lambda[k] * f;
    if (sd.owner < n) {
      a.z[static_cast<size_t>(sd.owner)] += v;
      continue;
    }
    const IneqRow &row = pb.rows[static_cast<size_t>(sd.owner - n)];
    std::vector<double> &dst = row.quadratic ? a.qy : a.y;
    // A cone row is held as a <= row: a >= row's multiplier changes sign.
    const double per = row.cone_t >= 0 ? row.cone_sign : 1.0;
    dst[static_cast<size_t>(row.model_index)] += v * row.scale * per;
  }
}

}  // namespace

const char *qcqp_outcome_text(QcqpOutcome outcome) {
  switch (outcome) {
    case QcqpOutcome::kSolved:
      return "converged";
    case QcqpOutcome::kIterationLimit:
      return "iteration limit reached";
    case QcqpOutcome::kStopped:
      return "stopped";
    case QcqpOutcome::kFailed:
      return "failed";
  }
  return "failed";
}

QcqpAnswer solve_qcqp_with_ipm(const Model &m, const QcqpSettings &settings) {
  QcqpAnswer answer;
  try {
    const Problem pb = build_problem(m);
    Engine engine(pb, settings);
    answer.outcome = engine.run(answer.iterations, answer.why);
    if (answer.outcome == QcqpOutcome::kFailed) return answer;
    take_multipliers(m, pb, engine, answer);
  } catch (const std::bad_alloc &) {
    answer = QcqpAnswer{};
    answer.why = "the interior point ran out of memory";
  }
  return answer;
}

}  // namespace vln
