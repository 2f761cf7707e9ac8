// The conic engine's problem data: the checks of the given problem, and its equilibrated copy.
#include "conic_data.hpp"

#include <algorithm>
#include <cmath>
#include <optional>
#include <piqp/typedefs.hpp>

namespace vln::conic {
namespace {

// Ruiz's iteration balances the KKT matrix's rows and columns to unit infinity norms within a few
// passes; the scales of one pass stay within [1/100, 100] (norms taken within [1e-4, 1e4]) and
// the products of all passes within [1e-4, 1e4], so that a column or row of no weight is not
// blown up without end.
constexpr int kRuizPasses = 10;
constexpr double kMinNorm = 1e-4, kMaxNorm = 1e4;
constexpr double kMinScale = 1e-4, kMaxScale = 1e4;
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

// The infinity norms of the columns and rows of the KKT matrix [P A'; A 0].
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
}

// A second-order cone is kept only by a scale common to all its rows: theirs are replaced by
// their mean.
void even_out_cones(const std::vector<Cone> &cones, Vector &row_scale) {
  int start = 0;
  for (const Cone &cone : cones) {
    if (cone.kind == ConeKind::kSecondOrder && cone.dim > 1) {
      const double mean = row_scale.segment(start, cone.dim).mean();
      row_scale.segment(start, cone.dim).setConstant(mean);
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

void equilibrate(ScaledData &data, TermClock &clock) {
  Vector col_norm, row_norm, col(data.n), row(data.m);
  for (int pass = 0; pass < kRuizPasses; ++pass) {
    piqp::ask_stop();
    kkt_norms(data, col_norm, row_norm, clock);
    for (int j = 0; j < data.n; ++j) col[j] = pass_scale(col_norm[j]);
    for (int i = 0; i < data.m; ++i) row[i] = pass_scale(row_norm[i]);
    even_out_cones(data.cones, row);
    take_pass(data.d, col);
    take_pass(data.e, row);
    apply_pass(data, col, row, clock);
  }
  data.q = data.q.cwiseProduct(data.d);
  data.b = data.b.cwiseProduct(data.e);
  // The objective to a unit scale: the larger of P's mean column norm and q's norm.
  Vector p_cols = Vector::Zero(data.n);
  p_norms(data.P, p_cols, clock);
  double size = data.n > 0 ? std::max(p_cols.mean(), data.q.lpNorm<Eigen::Infinity>()) : 0.0;
  data.c = size > 0.0 ? 1.0 / std::clamp(size, kMinNorm, kMaxNorm) : 1.0;
  data.P *= data.c;
  data.q *= data.c;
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

}  // namespace

void unfold(const ScaledData &data, Vector &s, Vector &z) {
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

ScaledData scale_problem(const Problem &problem) {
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
  fold_cones(data);
  data.q_norm = data.n > 0 ? problem.q.lpNorm<Eigen::Infinity>() : 0.0;
  data.b_norm = data.m > 0 ? problem.b.lpNorm<Eigen::Infinity>() : 0.0;
  data.d = Vector::Ones(data.n);
  data.e = Vector::Ones(data.m);
  equilibrate(data, clock);
  return data;
}

}  // namespace vln::conic
