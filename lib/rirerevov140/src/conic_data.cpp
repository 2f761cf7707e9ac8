// The conic engine's problem data: the checks of the given problem, and its equilibrated copy.
#include "conic_data.hpp"

#include <Eigen/SparseCholesky>
#include <algorithm>
#include <cmath>
#include <optional>
#include <piqp/typedefs.hpp>

namespace vln::conic {
namespace {

// Ruiz's iteration balances the KKT matrix's rows and columns to unit infinity norms within a few
// passes; the scales of one pass stay within [1/100, 100] (norms taken within [1e-4, 1e4]) and
// the products of all passes within [1e-8, 1e8]: columns and rows in units up to 10^6 apart (a
// term's size up to 10^12 off) are brought back to their natural scale, and a column or row of
// no weight is not blown up without end.
constexpr int kRuizPasses = 10;
constexpr double kMinNorm = 1e-4, kMaxNorm = 1e4;
constexpr double kMinScale = 1e-12, kMaxScale = 1e12;
// A row's side counts in its norm at this share: a row whose terms are far smaller than its side
// (1e-15 x <= 0.01, a term left of rounding) is no row to blow up to unit terms, its side then
// 10^13; a row of terms and side in one unit, however small, is scaled as its terms.
constexpr double kSideReach = 1e4;
// A cone is centred (CentredCone) where beta meets F' beta = -a / 2 to this share of a's largest
// term, and where the normal equations' product F F' costs at most this many terms to form.
constexpr double kCentreResidual = 1e-12;
constexpr long kCentreWork = long{1} << 24;
// ...and where the centre lies far from the origin beside the ellipsoid's size, |F x*|^2 at least
// this many times r + |F x*|^2: there the row as written holds |x|^2 where its room is far
// smaller. Nearer, the row as written is conditioned as well, and the centred cone, whose t and v
// are constants, ended short of the tolerances on thin caps (7 of 150 seeded caps of a ball
// |x - p| <= R, |p| ~ R, 1e-7 to 1e-3 deep) that the row as written solves.
constexpr double kCentreFar = 30.0;
// A cone of constants is folded where rho^2 keeps this share of b0^2: its digits survive the
// difference b0^2 - |b_K|^2, and the cone leaves its other rows room.
constexpr double kFoldMargin = 1e-8;
// ...and where rho is at most this share of b0: a cone whose constants cancel less is conditioned
// well enough as given, and folding it only moves the equilibration (a ball x'Qx <= r ~ 20 of
// 2000 columns, as (r + 1, 2Fx, r - 1), took half again as many iterations folded).
constexpr double kFoldRatio = 0.3;
// A compressed copy of m without its zero terms, of its upper triangle only where asked.
SparseMatrix pruned_copy(const SparseMatrix &m, Eigen::Index rows, Eigen::Index cols,
                         bool upper_only, TermClock &clock) {
  SparseMatrix out(rows, cols);
  if (m.rows() == 0 || m.cols() == 0) return out;
  std::vector<int> starts(static_cast<size_t>(cols) + 1, 0);
  for (Eigen::Index j = 0; j < cols; ++j)
    for (SparseMatrix::InnerIterator it(m, j); it; ++it) {
      clock.tick();
      if (it.value() != 0.0 && (!upper_only || it.index() <= j)) ++starts[j + 1];
    }
  for (Eigen::Index j = 0; j < cols; ++j) starts[j + 1] += starts[j];
  out.resizeNonZeros(starts.back());
  std::copy(starts.begin(), starts.end(), out.outerIndexPtr());
  int at = 0;
  for (Eigen::Index j = 0; j < cols; ++j)
    for (SparseMatrix::InnerIterator it(m, j); it; ++it) {
      clock.tick();
      if (it.value() == 0.0 || (upper_only && it.index() > j)) continue;
      out.innerIndexPtr()[at] = static_cast<int>(it.index());
      out.valuePtr()[at++] = it.value();
    }
  return out;
}

bool all_finite(const SparseMatrix &m) {
  for (Eigen::Index j = 0; j < m.outerSize(); ++j)
    for (SparseMatrix::InnerIterator it(m, j); it; ++it)
      if (!std::isfinite(it.value())) return false;
  return true;
}

// The scale of one pass for a row or column of this infinity norm.
double pass_scale(double norm) {
  if (norm == 0.0) return 1.0;
  return 1.0 / std::sqrt(std::clamp(norm, kMinNorm, kMaxNorm));
}

// Takes the infinity norms of the columns of the symmetric P (its upper triangle) into cols.
void p_norms(const SparseMatrix &P, Vector &cols, TermClock &clock) {
  for (Eigen::Index j = 0; j < P.outerSize(); ++j)
    for (SparseMatrix::InnerIterator it(P, j); it; ++it) {
      clock.tick();
      const double v = std::fabs(it.value());
      cols[j] = std::max(cols[j], v);
      cols[it.index()] = std::max(cols[it.index()], v);
    }
}

// The infinity norms of the columns and rows of the KKT matrix [P A'; A 0], a row's with its
// side's share.
void kkt_norms(const ScaledData &data, Vector &cols, Vector &rows, TermClock &clock) {
  cols.setZero(data.n);
  rows.setZero(data.m);
  p_norms(data.P, cols, clock);
  for (int j = 0; j < data.n; ++j)
    for (SparseMatrix::InnerIterator it(data.A, j); it; ++it) {
      clock.tick();
      const double v = std::fabs(it.value());
      cols[j] = std::max(cols[j], v);
      rows[it.index()] = std::max(rows[it.index()], v);
    }
  for (int i = 0; i < data.m; ++i)
    rows[i] = std::max(rows[i], std::fabs(data.b[i] * data.e[i]) / kSideReach);
}

// A second-order cone is kept only by a scale common to all its rows: the cone is scaled as one
// row of its rows' largest norm, by the least of their scales. (Their mean follows a row of small
// terms, 2e-6 x in the cone of 1e-12 x^2 + x <= 1, and blew the cone up by 10^7, its columns
// down to match.)
void even_out_cones(const std::vector<Cone> &cones, Vector &row_scale) {
  int start = 0;
  for (const Cone &cone : cones) {
    if (cone.kind == ConeKind::kSecondOrder && cone.dim > 1) {
      const double least = row_scale.segment(start, cone.dim).minCoeff();
      row_scale.segment(start, cone.dim).setConstant(least);
    }
    start += cone.dim;
  }
}

// Multiplies the scales by a pass's, kept within [kMinScale, kMaxScale]; `pass` becomes the
// factor that was applied.
void take_pass(Vector &scale, Vector &pass) {
  for (Eigen::Index k = 0; k < scale.size(); ++k) {
    const double next = std::clamp(scale[k] * pass[k], kMinScale, kMaxScale);
    pass[k] = next / scale[k];
    scale[k] = next;
  }
}

void apply_pass(ScaledData &data, const Vector &col, const Vector &row, TermClock &clock) {
  for (int j = 0; j < data.n; ++j) {
    for (SparseMatrix::InnerIterator it(data.P, j); it; ++it) {
      clock.tick();
      it.valueRef() *= col[it.index()] * col[j];
    }
    for (SparseMatrix::InnerIterator it(data.A, j); it; ++it) {
      clock.tick();
      it.valueRef() *= row[it.index()] * col[j];
    }
  }
}

// The KKT matrix's rows and columns may trade scale: D a, E / a leave A's terms as they are (and
// move only P's, b's and q's), so that where P does not pin a (a linear objective) Ruiz's passes
// drift along it, columns to one end and rows to the other, and b grows with them (10^8 on a
// model in units 10^6 apart). A pass's factors are moved along it to keep the products of the
// passes' column and row factors (col_product, row_product: the geometric scales before them
// left out, as they follow the model's units) within this factor of each other in geometric mean,
// as they are in a model's natural units (held equal, a power-flow relaxation of 1354 buses took 50
// iterations, not 47).
constexpr double kBalanceSpread = 10.0;

void balance(const Vector &col_product, const Vector &row_product, Vector &col, Vector &row) {
  if (col.size() == 0 || row.size() == 0) return;
  const double cols = (col_product.cwiseProduct(col)).array().log().mean();
  const double rows = (row_product.cwiseProduct(row)).array().log().mean();
  const double drift = rows - cols, allowed = std::log(kBalanceSpread);
  if (std::fabs(drift) <= allowed) return;
  const double a = std::exp(0.5 * (drift - std::copysign(allowed, drift)));
  col *= a;
  row /= a;
}

// Scales the objective (P and q times c) to a unit size, the larger of P's mean column norm and
// q's norm, whatever its size.
void scale_objective(ScaledData &data, TermClock &clock) {
  Vector p_cols = Vector::Zero(data.n);
  p_norms(data.P, p_cols, clock);
  const double q_size =
      data.n > 0 ? data.c * data.q.cwiseProduct(data.d).lpNorm<Eigen::Infinity>() : 0.0;
  const double size = data.n > 0 ? std::max(p_cols.mean(), q_size) : 0.0;
  if (!(std::isnormal(size) && std::isnormal(1.0 / size))) return;
  data.P *= 1.0 / size;
  data.c /= size;
}

// The rows of A in groups that share one scale: each second-order cone's rows together, every
// other row alone. Returns the number of groups.
int row_groups(const ScaledData &data, std::vector<int> &group) {
  group.resize(static_cast<size_t>(data.m));
  int start = 0, next = 0;
  for (const Cone &cone : data.cones) {
    const bool shared = cone.kind == ConeKind::kSecondOrder;
    for (int i = start; i < start + cone.dim; ++i)
      group[static_cast<size_t>(i)] = shared && i > start ? next - 1 : next++;
    start += cone.dim;
  }
  return next;
}

// The scales that bring the problem's terms nearest to one in the sense of least squares of
// their logarithms (Curtis and Reid's scaling): A's log|A_ij| + rho_g(i) + gamma_j, each cone's
// rows under one rho; the objective's log|P_jk| + omega + gamma_j + gamma_k and log|q_j| + omega +
// gamma_j, omega its own scale; the sides' log|b_i| + rho_g(i). Found by conjugate gradients on
// the normal equations. Unlike Ruiz's passes, which stop at one of many balanced matrices, this
// one is unique: a model whose rows, columns and objective are those of another times any factors
// comes out as the same problem, so that the engine takes the same steps in any units. A part of
// the problem that neither sides nor the objective weigh (rows up and columns down by one factor
// leave its terms as they are) is held in place by a light pull of every scale towards one,
// kGeometricPull of a term's weight. These scales are the second try (scale_problem): on models
// in their natural units they cost up to 4 times the iterations Ruiz's passes alone take (power
// flow, guidance problems whose steps bring terms of dt and dt^2), and a model far out along a
// thin cone (x y >= 1, y <= 1e-4) does not end.
constexpr int kGeometricIterations = 100;
constexpr double kGeometricTolerance = 1e-3;
constexpr double kGeometricPull = 1e-2;
constexpr double kGeometricReach = 18.0;  // at most log(1e8) taken

// Calls term(value, a, ta, b, tb) for each term of the problem: its value and the unknowns of its
// logarithm's least squares with their weights (b < 0: only a), rho, gamma and omega numbered as
// in geometric_scales; a term of P off its diagonal through off(value, omega, j, k).
template <class Term, class Off>
void for_each_log_term(const ScaledData &data, const std::vector<int> &group, int groups,
                       TermClock &clock, Term &&term, Off &&off) {
  const int col0 = groups, omega = groups + data.n;
  for (int j = 0; j < data.n; ++j) {
    for (SparseMatrix::InnerIterator it(data.A, j); it; ++it) {
      clock.tick();
      term(it.value(), group[static_cast<size_t>(it.index())], 1.0, col0 + j, 1.0);
    }
    for (SparseMatrix::InnerIterator it(data.P, j); it; ++it) {
      clock.tick();
      const int k = static_cast<int>(it.index());
      if (k == j)
        term(it.value(), omega, 1.0, col0 + j, 2.0);
      else
        off(it.value(), omega, col0 + j, col0 + k);
    }
    term(data.q[j], omega, 1.0, col0 + j, 1.0);
  }
  for (int i = 0; i < data.m; ++i) term(data.b[i], group[static_cast<size_t>(i)], 1.0, -1, 0.0);
}

void geometric_scales(ScaledData &data, TermClock &clock) {
  if (data.n == 0 || data.m == 0 || data.A.nonZeros() == 0) return;
  std::vector<int> group;
  const int groups = row_groups(data, group);
  const int col0 = groups, omega = groups + data.n, size = omega + 1;
  const auto counts = [](double value) { return value != 0.0 && std::isfinite(value); };
  // The normal equations M v = r: M the sum of the terms' t t' and the pull, r = -sum log|value| t.
  Vector diagonal = Vector::Constant(size, kGeometricPull), rhs = Vector::Zero(size);
  diagonal[omega] = 0.0;
  for_each_log_term(
      data, group, groups, clock,
      [&](double value, int a, double ta, int b, double tb) {
        if (!counts(value)) return;
        const double l = std::log(std::fabs(value));
        diagonal[a] += ta * ta;
        rhs[a] -= ta * l;
        if (b < 0) return;
        diagonal[b] += tb * tb;
        rhs[b] -= tb * l;
      },
      [&](double value, int a, int b, int c) {
        if (!counts(value)) return;
        const double l = std::log(std::fabs(value));
        for (const int k : {a, b, c}) {
          diagonal[k] += 1.0;
          rhs[k] -= l;
        }
      });
  const auto product = [&](const Vector &v, Vector &out) {
    out = kGeometricPull * v;
    out[omega] = 0.0;
    for_each_log_term(
        data, group, groups, clock,
        [&](double value, int a, double ta, int b, double tb) {
          if (!counts(value)) return;
          if (b < 0) {
            out[a] += ta * ta * v[a];
            return;
          }
          const double dot = ta * v[a] + tb * v[b];
          out[a] += ta * dot;
          out[b] += tb * dot;
        },
        [&](double value, int a, int b, int c) {
          if (!counts(value)) return;
          const double dot = v[a] + v[b] + v[c];
          out[a] += dot;
          out[b] += dot;
          out[c] += dot;
        });
  };
  const auto precondition = [&](const Vector &r) {
    Vector z(size);
    for (int k = 0; k < size; ++k) z[k] = diagonal[k] > 0.0 ? r[k] / diagonal[k] : 0.0;
    return z;
  };
  Vector v = Vector::Zero(size), r = rhs, z = precondition(r), p = z, mp(size);
  double rz = r.dot(z);
  const double goal = kGeometricTolerance * kGeometricTolerance * rz;
  for (int k = 0; k < kGeometricIterations && rz > goal; ++k) {
    piqp::ask_stop();
    product(p, mp);
    const double pmp = p.dot(mp);
    if (!(pmp > 0.0)) break;
    const double alpha = rz / pmp;
    v += alpha * p;
    r -= alpha * mp;
    z = precondition(r);
    const double next = r.dot(z);
    p = z + (next / rz) * p;
    rz = next;
  }
  const auto factor = [](double log_scale) {
    return std::exp(std::clamp(log_scale, -kGeometricReach, kGeometricReach));
  };
  Vector col(data.n), row(data.m);
  for (int j = 0; j < data.n; ++j) col[j] = factor(v[col0 + j]);
  for (int i = 0; i < data.m; ++i) row[i] = factor(v[group[static_cast<size_t>(i)]]);
  if (!(col.allFinite() && row.allFinite())) return;
  take_pass(data.d, col);
  take_pass(data.e, row);
  apply_pass(data, col, row, clock);
}

// Ruiz's passes, after the geometric scales where asked, with the objective brought to a unit size
// before each (as P's terms count in the columns' norms): an objective times 10^k is then the
// same problem to the engine, its scales, iterates and measures.
void equilibrate(ScaledData &data, Scaling scaling, TermClock &clock) {
  if (scaling == Scaling::kGeometric) geometric_scales(data, clock);
  Vector col_norm, row_norm, col(data.n), row(data.m);
  Vector col_product = Vector::Ones(data.n), row_product = Vector::Ones(data.m);
  for (int pass = 0; pass < kRuizPasses; ++pass) {
    piqp::ask_stop();
    scale_objective(data, clock);
    kkt_norms(data, col_norm, row_norm, clock);
    for (int j = 0; j < data.n; ++j) col[j] = pass_scale(col_norm[j]);
    for (int i = 0; i < data.m; ++i) row[i] = pass_scale(row_norm[i]);
    even_out_cones(data.cones, row);
    balance(col_product, row_product, col, row);
    take_pass(data.d, col);
    take_pass(data.e, row);
    col_product = col_product.cwiseProduct(col);
    row_product = row_product.cwiseProduct(row);
    apply_pass(data, col, row, clock);
  }
  scale_objective(data, clock);
  data.q = data.c * data.q.cwiseProduct(data.d);
  data.b = data.b.cwiseProduct(data.e);
}

// Whether each row of A holds a term.
std::vector<char> rows_with_terms(const SparseMatrix &A, int m) {
  std::vector<char> has(static_cast<size_t>(m), 0);
  for (Eigen::Index k = 0; k < A.nonZeros(); ++k)
    has[static_cast<size_t>(A.innerIndexPtr()[k])] = 1;
  return has;
}

// The cone over rows [begin, begin + dim) as a FoldedCone, if it is one.
std::optional<FoldedCone> foldable(const ScaledData &data, const std::vector<char> &has_term,
                                   int begin, int dim) {
  const auto row = [&](int k) { return static_cast<size_t>(begin + k); };
  if (dim < 3 || has_term[row(0)] || !(data.b[begin] > 0.0)) return std::nullopt;
  FoldedCone f{begin, dim, 0, data.b[begin], 0.0, {}};
  double constants_sq = 0.0;
  bool has_free_row = false;
  for (int k = 1; k < dim; ++k) {
    if (has_term[row(k)]) {
      has_free_row = true;
      continue;
    }
    f.constants.emplace_back(k, data.b[begin + k]);
    constants_sq += data.b[begin + k] * data.b[begin + k];
  }
  if (f.constants.empty() || !has_free_row) return std::nullopt;
  const double norm = std::sqrt(constants_sq);
  const double rho_sq = (f.b0 - norm) * (f.b0 + norm);
  if (!(rho_sq > kFoldMargin * f.b0 * f.b0) || rho_sq > kFoldRatio * kFoldRatio * f.b0 * f.b0)
    return std::nullopt;
  f.rho = std::sqrt(rho_sq);
  return f;
}

// Folds the cones of constants (FoldedCone) of data's A, b and cones, the given ones: their rows
// of constants leave A (they hold no term, so A's entries are only renumbered) and b.
void fold_cones(ScaledData &data) {
  const std::vector<char> has_term = rows_with_terms(data.A, data.m);
  std::vector<char> keep(static_cast<size_t>(data.m), 1);
  int start = 0;
  for (Cone &cone : data.cones) {
    const int begin = start;
    start += cone.dim;
    if (cone.kind != ConeKind::kSecondOrder) continue;
    std::optional<FoldedCone> f = foldable(data, has_term, begin, cone.dim);
    if (!f) continue;
    for (const auto &[k, value] : f->constants) keep[static_cast<size_t>(begin + k)] = 0;
    cone.dim -= static_cast<int>(f->constants.size());
    data.folded.push_back(std::move(*f));
  }
  if (data.folded.empty()) return;
  std::vector<int> new_row(static_cast<size_t>(data.m), -1);
  for (int i = 0; i < data.m; ++i)
    if (keep[static_cast<size_t>(i)]) {
      new_row[static_cast<size_t>(i)] = static_cast<int>(data.given_row.size());
      data.given_row.push_back(i);
    }
  const int m = static_cast<int>(data.given_row.size());
  SparseMatrix A(m, data.n);
  A.resizeNonZeros(data.A.nonZeros());
  std::copy_n(data.A.outerIndexPtr(), data.n + 1, A.outerIndexPtr());
  std::copy_n(data.A.valuePtr(), data.A.nonZeros(), A.valuePtr());
  for (Eigen::Index k = 0; k < data.A.nonZeros(); ++k)
    A.innerIndexPtr()[k] = new_row[static_cast<size_t>(data.A.innerIndexPtr()[k])];
  Vector b(m);
  for (int i = 0; i < m; ++i) b[i] = data.b[data.given_row[static_cast<size_t>(i)]];
  for (FoldedCone &f : data.folded) {
    f.row = new_row[static_cast<size_t>(f.start)];
    b[f.row] = f.rho;
  }
  data.A = std::move(A);
  data.b = std::move(b);
  data.m = m;
}

using RowMatrix = Eigen::SparseMatrix<double, Eigen::RowMajor, int>;

// A row of a row-major matrix as (column, value) pairs.
std::vector<std::pair<int, double>> row_terms(const RowMatrix &rows, int i) {
  std::vector<std::pair<int, double>> terms;
  for (RowMatrix::InnerIterator it(rows, i); it; ++it) terms.emplace_back(it.index(), it.value());
  return terms;
}

// The beta of the cone over rows [begin, begin + dim) of data (CentredCone), where it is one and
// can be centred: t and v rows of the same nonzero terms, t - v > 0 a constant, and F' beta = -a/2
// met (u = b_u - R x with R = -2F, t's terms a: R' beta = a, by the normal equations R R').
std::optional<Vector> centre_of(const ScaledData &data, const RowMatrix &rows, int begin, int dim,
                                Vector &scratch) {
  const int last = begin + dim - 1, k = dim - 2;
  if (dim < 3 || !(data.b[begin] - data.b[last] > 0.0)) return std::nullopt;
  const std::vector<std::pair<int, double>> a = row_terms(rows, begin);
  if (a.empty() || a != row_terms(rows, last)) return std::nullopt;
  const RowMatrix R = rows.middleRows(begin + 1, k);
  // The work of R R': the squares of R's column counts.
  std::vector<int> count(static_cast<size_t>(data.n), 0);
  for (Eigen::Index e = 0; e < R.nonZeros(); ++e)
    ++count[static_cast<size_t>(R.innerIndexPtr()[e])];
  long work = 0;
  for (int c : count) work += long{c} * c;
  if (work > kCentreWork) return std::nullopt;
  const SparseMatrix normal = SparseMatrix(R * R.transpose());
  Eigen::SimplicialLDLT<SparseMatrix> ldlt(normal);
  if (ldlt.info() != Eigen::Success) return std::nullopt;
  // scratch holds a over its columns, then the residual a - R' beta; cleared on the way out.
  double a_size = 0.0;
  for (const auto &[j, v] : a) a_size = std::max(a_size, std::fabs(v));
  const auto residual_of = [&](const Vector &beta) {
    for (const auto &[j, v] : a) scratch[j] = v;
    for (int i = 0; i < k; ++i)
      for (RowMatrix::InnerIterator it(R, i); it; ++it) scratch[it.index()] -= beta[i] * it.value();
  };
  const auto clear = [&]() {
    for (Eigen::Index e = 0; e < R.nonZeros(); ++e) scratch[R.innerIndexPtr()[e]] = 0.0;
    for (const auto &[j, v] : a) scratch[j] = 0.0;
  };
  const auto project = [&]() {  // R scratch, over R's rows
    Vector out(k);
    for (int i = 0; i < k; ++i) {
      double dot = 0.0;
      for (RowMatrix::InnerIterator it(R, i); it; ++it) dot += it.value() * scratch[it.index()];
      out[i] = dot;
    }
    return out;
  };
  Vector beta = Vector::Zero(k);
  double worst = 0.0;
  for (int step = 0; step < 2; ++step) {  // the solution and one refinement
    residual_of(beta);
    beta += ldlt.solve(project());
    residual_of(beta);
    worst = 0.0;
    for (Eigen::Index e = 0; e < R.nonZeros(); ++e)
      worst = std::max(worst, std::fabs(scratch[R.innerIndexPtr()[e]]));
    for (const auto &[j, v] : a) worst = std::max(worst, std::fabs(scratch[j]));
    clear();
  }
  if (!beta.allFinite() || worst > kCentreResidual * a_size) return std::nullopt;
  // p' = p - beta'u + |beta|^2 m must stay positive: else the set is a point or empty.
  const double m = 0.5 * (data.b[begin] - data.b[last]);
  const double p = 0.5 * (data.b[begin] + data.b[last]);
  const double p_new = p - beta.dot(data.b.segment(begin + 1, k)) + beta.squaredNorm() * m;
  if (!(p_new > 0.0) || beta.squaredNorm() * m < kCentreFar * p_new) return std::nullopt;
  return beta;
}

// Centres the cones of data's A, b that are convex rows about a centre (CentredCone): their t
// and v rows lose their terms and take their new constants, their u rows' constants move by
// -2 beta m.
void centre_cones(ScaledData &data) {
  if (data.m == 0) return;
  const RowMatrix rows = data.A;
  Vector scratch = Vector::Zero(data.n);
  std::vector<char> cleared(static_cast<size_t>(data.m), 0);
  int start = 0;
  for (const Cone &cone : data.cones) {
    const int begin = start, last = start + cone.dim - 1;
    start += cone.dim;
    if (cone.kind != ConeKind::kSecondOrder) continue;
    piqp::ask_stop();
    std::optional<Vector> beta = centre_of(data, rows, begin, cone.dim, scratch);
    if (!beta) continue;
    const int k = cone.dim - 2;
    const double m = 0.5 * (data.b[begin] - data.b[last]);
    const double p = 0.5 * (data.b[begin] + data.b[last]);
    const double p_new = p - beta->dot(data.b.segment(begin + 1, k)) + beta->squaredNorm() * m;
    data.b.segment(begin + 1, k) -= 2.0 * m * *beta;
    data.b[begin] = p_new + m;
    data.b[last] = p_new - m;
    cleared[static_cast<size_t>(begin)] = cleared[static_cast<size_t>(last)] = 1;
    data.centred.push_back({begin, cone.dim, std::move(*beta)});
  }
  if (data.centred.empty()) return;
  data.A.prune([&](const Eigen::Index &i, const Eigen::Index &, const double &) {
    return !cleared[static_cast<size_t>(i)];
  });
}

// The centring's maps back onto the given cone (CentredCone): s by the inverse null rotation,
// z by the rotation's transpose, so that s'z and the cones are kept.
void uncentre(const CentredCone &c, double *s, double *z) {
  const int k = c.dim - 2, last = c.dim - 1;
  if (s != nullptr) {
    Eigen::Map<Vector> u(s + 1, k);
    const double m = 0.5 * (s[0] - s[last]);
    const double p = 0.5 * (s[0] + s[last]) + c.beta.dot(u) + c.beta.squaredNorm() * m;
    u += 2.0 * m * c.beta;
    s[0] = p + m;
    s[last] = p - m;
  }
  if (z != nullptr) {
    Eigen::Map<Vector> u(z + 1, k);
    const double plus = 0.5 * (z[0] + z[last]);
    const double minus = 0.5 * (z[0] - z[last]) + c.beta.squaredNorm() * plus - c.beta.dot(u);
    u -= 2.0 * plus * c.beta;
    z[0] = plus + minus;
    z[last] = plus - minus;
  }
}

// The folded cones' rows back onto the given problem's (FoldedCone).
void unfold_folded(const ScaledData &data, Vector &s, Vector &z) {
  if (data.folded.empty()) return;
  for (Vector *v : {&s, &z}) {
    if (v->size() == 0) continue;
    // z's rows of constants take the opposite sign: b'z and z in K are kept with s'z.
    const double sign = v == &z ? -1.0 : 1.0;
    Vector given = Vector::Zero(data.given_m);
    for (size_t i = 0; i < data.given_row.size(); ++i)
      given[data.given_row[i]] = (*v)[static_cast<Eigen::Index>(i)];
    for (const FoldedCone &f : data.folded) {
      const double t = (*v)[f.row] / f.rho;
      given[f.start] = t * f.b0;
      for (const auto &[k, value] : f.constants) given[f.start + k] = sign * t * value;
    }
    *v = std::move(given);
  }
}

}  // namespace

void unfold(const ScaledData &data, Vector &s, Vector &z) {
  unfold_folded(data, s, z);
  for (const CentredCone &c : data.centred)
    uncentre(c, s.size() > 0 ? s.data() + c.start : nullptr,
             z.size() > 0 ? z.data() + c.start : nullptr);
}

std::string problem_fault(const Problem &problem) {
  const Eigen::Index n = problem.n, m = problem.b.size();
  if (n < 0) return "the number of columns is negative";
  if (problem.q.size() != n) return "q does not have one value per column";
  const bool no_P = problem.P.rows() == 0 && problem.P.cols() == 0;
  if (!no_P && (problem.P.rows() != n || problem.P.cols() != n))
    return "P is not a square matrix over the columns";
  const bool no_A = problem.A.rows() == 0 && problem.A.cols() == 0 && m == 0;
  if (!no_A && (problem.A.rows() != m || problem.A.cols() != n))
    return "A does not have one row per value of b and one column per column";
  long rows = 0;
  for (const Cone &cone : problem.cones) {
    if (cone.dim < 0) return "a cone has a negative dimension";
    rows += cone.dim;
  }
  if (rows != m) return "the cones' dimensions do not add up to the rows of A";
  if (!problem.q.allFinite() || !problem.b.allFinite())
    return "q or b holds a value that is not finite";
  if (!all_finite(problem.P) || !all_finite(problem.A))
    return "P or A holds a value that is not finite";
  return {};
}

ScaledData scale_problem(const Problem &problem, Scaling scaling) {
  ScaledData data;
  TermClock clock;
  data.n = problem.n;
  data.m = data.given_m = static_cast<int>(problem.b.size());
  for (const Cone &cone : problem.cones)
    if (cone.dim > 0) data.cones.push_back(cone);
  piqp::ask_stop();
  data.P = pruned_copy(problem.P, data.n, data.n, true, clock);
  data.has_P = data.P.nonZeros() > 0;
  piqp::ask_stop();
  data.A = pruned_copy(problem.A, data.m, data.n, false, clock);
  data.q = problem.q;
  data.b = problem.b;
  centre_cones(data);
  fold_cones(data);
  data.d = Vector::Ones(data.n);
  data.e = Vector::Ones(data.m);
  equilibrate(data, scaling, clock);
  return data;
}

}  // namespace vln::conic
