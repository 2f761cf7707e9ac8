// Translation of a committed model and its parameters into a HiGHS instance (C API only), the
// choice between HiGHS and SCIP, and warm starts.
#include <algorithm>
#include <climits>
#include <cmath>
#include <limits>
#include <type_traits>
#include <vector>

#include "attr_table.hpp"
#include "multiobj.hpp"
#include "scip_solve.hpp"
#include "solve.hpp"

namespace vln {
namespace {

constexpr double kHighsInf = std::numeric_limits<double>::infinity();

double bound(double v) {
  if (v >= kInf) return kHighsInf;
  if (v <= -kInf) return -kHighsInf;
  return v;
}

HighsInt to_highs_int(size_t n, const char *what) {
  if (n > static_cast<size_t>(std::numeric_limits<HighsInt>::max()))
    fail(VLN_ERROR_EXCEED_2B_NONZEROS, "The model has too many %s for the solver (%zu)", what, n);
  return static_cast<HighsInt>(n);
}

void check_status(HighsInt status, const char *what) {
  if (status == kHighsStatusError)
    fail(VLN_ERROR_INVALID_ARGUMENT, "The solver refused the model: %s failed", what);
}

const ParamValue &param(const Env &env, const char *name) {
  return env.params[static_cast<size_t>(find_param(name))];
}

void set_int(void *h, const char *option, HighsInt v) {
  Highs_setIntOptionValue(h, option, v);
}
void set_dbl(void *h, const char *option, double v) {
  Highs_setDoubleOptionValue(h, option, v);
}

HighsInt clamp_int(double v) {
  if (v >= static_cast<double>(INT_MAX)) return INT_MAX;
  return static_cast<HighsInt>(v);
}

}  // namespace

bool model_is_mip(const Model &m) {
  for (int j = 0; j < m.cols.committed; ++j)
    if (m.cols.items[static_cast<size_t>(j)].vtype != VLN_CONTINUOUS) return true;
  return false;
}

bool model_is_qp(const Model &m) {
  for (double v : m.q_val)
    if (v != 0.0) return true;
  return false;
}

const char *check_solvable(const Model &m, SolveMode mode, TimeBudget *budget, std::string *log) {
  auto refuse = [](const char *what) {
    fail(VLN_ERROR_NOT_SUPPORTED,
         "Unable to solve the model: it has %s, which the solver (HiGHS) "
         "does not support",
         what);
  };
  if (!m.objn.empty() && mode == SolveMode::kIIS) refuse("multiple objectives");
  check_multiobj(m);
  if (mode == SolveMode::kOptimize) {
    const char *feature = scip_feature(m, budget, log);
    // The levels of several objectives are solved by HiGHS only.
    if (feature != nullptr && !m.objn.empty())
      fail(VLN_ERROR_NOT_SUPPORTED,
           "Unable to solve the model: it has multiple objectives together with %s", feature);
    if (feature != nullptr) require_scip(feature);
    return feature;
  }
  if (m.qconstrs.committed > 0) refuse("quadratic constraints");
  if (m.sos.committed > 0) refuse("SOS constraints");
  if (m.genconstrs.committed > 0) refuse("general constraints");
  if (m.nlconstrs.committed > 0) refuse("nonlinear constraints");
  if (!m.nl_obj.empty()) refuse("a nonlinear objective");
  for (int j = 0; j < m.cols.committed; ++j)
    if (m.cols.items[static_cast<size_t>(j)].pwl) refuse("piecewise-linear objectives");
  if (mode == SolveMode::kOptimize && model_is_qp(m) && model_is_mip(m))
    refuse("a quadratic objective together with integer or semi-continuous variables");
  if (mode == SolveMode::kIIS && model_is_mip(m))
    fail(VLN_ERROR_NOT_SUPPORTED,
         "Unable to compute an IIS: the model has integer or semi-continuous variables; the "
         "solver (HiGHS) computes an IIS of continuous linear models only");
  return nullptr;
}

std::vector<double> solve_start(const Model &m, bool &kept) {
  // A search cut short keeps its best point for the next solve of the same model, so that a
  // re-solve after a limit or a stop is never worse: the next one starts where it ended.
  const Solution *last = m.solution.get();
  kept = last != nullptr && last->is_mip && last->solcount > 0 &&
         last->status != VLN_STATUS_OPTIMAL && m.objn.empty() &&
         last->x.size() == static_cast<size_t>(m.cols.committed);
  if (kept) return last->x;
  static const int start_id = find_attr("Start");
  auto start = m.cols.extras.find(start_id);
  return start != m.cols.extras.end() ? start->second : std::vector<double>();
}

void load_warm_start(void *h, const Model &m, const std::vector<double> &start) {
  const int ncols = m.cols.committed, nrows = m.rows.committed;
  std::vector<HighsInt> index;
  std::vector<double> value;
  for (int j = 0; j < ncols && static_cast<size_t>(j) < start.size(); ++j) {
    double v = start[static_cast<size_t>(j)];
    if (v == VLN_UNDEFINED || std::isnan(v)) continue;
    index.push_back(j);
    value.push_back(v);
  }
  // HiGHS completes a partial start itself (fixing the given integers and solving the rest).
  if (!index.empty())
    Highs_setSparseSolution(h, static_cast<HighsInt>(index.size()), index.data(), value.data());
  if (model_is_mip(m)) return;
  static const int vbasis_id = find_attr("VBasis"), cbasis_id = find_attr("CBasis");
  auto vb = m.cols.extras.find(vbasis_id);
  auto cb = m.rows.extras.find(cbasis_id);
  if (vb == m.cols.extras.end() || cb == m.rows.extras.end() ||
      vb->second.size() < static_cast<size_t>(ncols) ||
      cb->second.size() < static_cast<size_t>(nrows))
    return;
  auto col_status = [](double v) {
    switch (static_cast<int>(v)) {
      case VLN_BASIC:
        return kHighsBasisStatusBasic;
      case VLN_NONBASIC_UPPER:
        return kHighsBasisStatusUpper;
      case VLN_SUPERBASIC:
        return kHighsBasisStatusZero;
      default:
        return kHighsBasisStatusLower;
    }
  };
  std::vector<HighsInt> cols(static_cast<size_t>(ncols)), rows(static_cast<size_t>(nrows));
  for (size_t j = 0; j < cols.size(); ++j) cols[j] = col_status(vb->second[j]);
  for (size_t i = 0; i < rows.size(); ++i) {
    // A nonbasic row sits at its only bound: the upper one of a <= row.
    double v = cb->second[i];
    if (v == VLN_BASIC)
      rows[i] = kHighsBasisStatusBasic;
    else if (v == VLN_SUPERBASIC)
      rows[i] = kHighsBasisStatusZero;
    else
      rows[i] =
          m.rows.items[i].sense == VLN_LESS_EQUAL ? kHighsBasisStatusUpper : kHighsBasisStatusLower;
  }
  // A basis HiGHS finds inconsistent is refused by it and the solve starts cold.
  Highs_setBasis(h, cols.data(), rows.data());
}

MatrixArrays matrix_arrays(const Model &m) {
  static_assert(std::is_same_v<HighsInt, int>, "the term table keeps its indices as int");
  MatrixArrays a;
  // HiGHS keeps its matrix by column: the column view goes as it is when it is current.
  a.by_column = m.cols_current;
  if (!a.by_column) m.rows_view();
  TermTable &t = a.by_column ? m.col_terms : m.row_terms;
  int lines = a.by_column ? m.cols.committed : m.rows.committed;
  int limit = a.by_column ? m.rows.committed : m.cols.committed;
  a.start.resize(static_cast<size_t>(lines) + 1);
  if (m.cols.size() == m.cols.committed && m.rows.size() == m.rows.committed) {
    // Every term is committed: the view's own arrays are the matrix once its lines sit back to
    // back (they do unless terms were added to single lines), so HiGHS copies them directly.
    a.nnz = to_highs_int(t.nnz(), "matrix coefficients");
    t.pack();
    for (int i = 0; i < lines; ++i)
      a.start[static_cast<size_t>(i)] = static_cast<HighsInt>(t.line_start(static_cast<size_t>(i)));
    a.start[static_cast<size_t>(lines)] = a.nnz;
    a.index = t.indices();
    a.value = t.values();
    return a;
  }
  // One pass: the table's own count bounds the copies (terms on pending objects stay out), and
  // reserving rather than sizing them spares a zeroing pass.
  a.index_copy.reserve(t.nnz());
  a.value_copy.reserve(t.nnz());
  for (int i = 0; i < lines; ++i) {
    a.start[static_cast<size_t>(i)] = static_cast<HighsInt>(a.index_copy.size());
    for (const Term &term : t[static_cast<size_t>(i)]) {
      if (term.first >= limit) continue;
      a.index_copy.push_back(term.first);
      a.value_copy.push_back(term.second);
    }
  }
  a.nnz = to_highs_int(a.index_copy.size(), "matrix coefficients");
  a.start[static_cast<size_t>(lines)] = a.nnz;
  a.index = a.index_copy.data();
  a.value = a.value_copy.data();
  return a;
}

void load_model(void *h, const Model &m, SolveMode mode) {
  const int ncols = m.cols.committed;
  const int nrows = m.rows.committed;
  std::vector<double> cost(static_cast<size_t>(ncols)), lower(cost.size()), upper(cost.size());
  std::vector<HighsInt> integrality;
  bool mip = mode == SolveMode::kOptimize && model_is_mip(m);
  if (mip) integrality.assign(static_cast<size_t>(ncols), kHighsVarTypeContinuous);
  for (int j = 0; j < ncols; ++j) {
    const Column &c = m.cols.items[static_cast<size_t>(j)];
    size_t u = static_cast<size_t>(j);
    cost[u] = c.obj;
    lower[u] = bound(c.lb);
    upper[u] = bound(c.ub);
    if (!mip) continue;
    switch (c.vtype) {
      case VLN_BINARY:
        lower[u] = std::max(lower[u], 0.0);
        upper[u] = std::min(upper[u], 1.0);
        integrality[u] = kHighsVarTypeInteger;
        break;
      case VLN_INTEGER:
        integrality[u] = kHighsVarTypeInteger;
        break;
      case VLN_SEMICONT:
        integrality[u] = kHighsVarTypeSemiContinuous;
        break;
      case VLN_SEMIINT:
        integrality[u] = kHighsVarTypeSemiInteger;
        break;
      default:
        break;
    }
  }

  std::vector<double> row_lower(static_cast<size_t>(nrows)), row_upper(row_lower.size());
  for (int i = 0; i < nrows; ++i) {
    size_t u = static_cast<size_t>(i);
    const Row &r = m.rows.items[u];
    switch (r.sense) {
      case VLN_LESS_EQUAL:
        row_lower[u] = bound(r.lower);
        row_upper[u] = bound(r.rhs);
        break;
      case VLN_GREATER_EQUAL:
        row_lower[u] = bound(r.rhs);
        row_upper[u] = kHighsInf;
        break;
      default:
        row_lower[u] = row_upper[u] = bound(r.rhs);
        break;
    }
  }
  MatrixArrays matrix = matrix_arrays(m);

  HighsInt sense = m.sense == VLN_MAXIMIZE ? kHighsObjSenseMaximize : kHighsObjSenseMinimize;
  double offset = m.objcon;
  if (mode == SolveMode::kIIS) {
    // Only the constraints matter for infeasibility; a zero objective keeps HiGHS on the LP path.
    std::fill(cost.begin(), cost.end(), 0.0);
    offset = 0.0;
  }
  check_status(
      Highs_passMip(h, ncols, nrows, matrix.nnz,
                    matrix.by_column ? kHighsMatrixFormatColwise : kHighsMatrixFormatRowwise, sense,
                    offset, cost.data(), lower.data(), upper.data(), row_lower.data(),
                    row_upper.data(), matrix.start.data(), matrix.index, matrix.value,
                    mip ? integrality.data() : nullptr),
      "passing the linear model");

  if (mode != SolveMode::kOptimize || !model_is_qp(m)) return;
  // Our terms are v * x_i * x_j; HiGHS minimises c'x + x'Qx / 2 with the lower triangle of Q
  // given by columns, so a square term counts twice and a cross term once on each side.
  struct Entry {
    HighsInt col, row;
    double val;
  };
  std::vector<Entry> entries;
  entries.reserve(m.q_val.size());
  for (size_t k = 0; k < m.q_val.size(); ++k) {
    if (m.q_val[k] == 0.0) continue;
    int a = m.q_row[k], b = m.q_col[k];
    double v = a == b ? 2.0 * m.q_val[k] : m.q_val[k];
    entries.push_back({std::min(a, b), std::max(a, b), v});
  }
  std::sort(entries.begin(), entries.end(), [](const Entry &x, const Entry &y) {
    return x.col != y.col ? x.col < y.col : x.row < y.row;
  });
  std::vector<HighsInt> qstart(static_cast<size_t>(ncols), 0), qindex;
  std::vector<double> qvalue;
  size_t k = 0;
  for (int j = 0; j < ncols; ++j) {
    qstart[static_cast<size_t>(j)] = static_cast<HighsInt>(qindex.size());
    for (; k < entries.size() && entries[k].col == j; ++k) {
      // (i, j) and (j, i) pairs of the store meet here and add up.
      if (!qindex.empty() && static_cast<size_t>(qstart[static_cast<size_t>(j)]) < qindex.size() &&
          qindex.back() == entries[k].row) {
        qvalue.back() += entries[k].val;
      } else {
        qindex.push_back(entries[k].row);
        qvalue.push_back(entries[k].val);
      }
    }
  }
  HighsInt qnz = to_highs_int(qindex.size(), "quadratic objective terms");
  check_status(Highs_passHessian(h, ncols, qnz, kHighsHessianFormatTriangular, qstart.data(),
                                 qindex.data(), qvalue.data()),
               "passing the quadratic objective");
}

void apply_params(void *h, const Model &m, SolveMode mode, bool route_log) {
  const Env &env = *m.env;  // the caller holds env's lock
  Highs_setBoolOptionValue(h, "output_flag", route_log ? 1 : 0);
  // Output reaches console, file and log callback through the logging callback only; HiGHS's
  // own console output would print every line twice.
  Highs_setBoolOptionValue(h, "log_to_console", 0);

  double time_limit = env.dbl_param(ParamId::kTimeLimit);
  if (time_limit < kInf) set_dbl(h, "time_limit", time_limit);
  set_dbl(h, "mip_rel_gap", env.dbl_param(ParamId::kMIPGap));
  set_dbl(h, "mip_abs_gap", param(env, "MIPGapAbs").d);
  double feas_tol = param(env, "FeasibilityTol").d;
  set_dbl(h, "primal_feasibility_tolerance", feas_tol);
  set_dbl(h, "dual_feasibility_tolerance", param(env, "OptimalityTol").d);
  // HiGHS's MIP solver holds rows, bounds and integrality to this one tolerance, and its presolve
  // rounds the bound at which every row of an integer column turns redundant by it: at 1e-5, a
  // binary b in x <= 1e6 b whose x cannot exceed 7 is fixed at 0, as if 7e-6 were 0, and the
  // optimum with b = 1 is lost. The tighter of the two keeps both promises.
  set_dbl(h, "mip_feasibility_tolerance", std::min(param(env, "IntFeasTol").d, feas_tol));
  set_int(h, "random_seed", param(env, "Seed").i);
  int solution_limit = param(env, "SolutionLimit").i;
  if (solution_limit < VLN_MAXINT) set_int(h, "mip_max_improving_sols", solution_limit);
  double node_limit = param(env, "NodeLimit").d;
  if (node_limit < kInf) set_int(h, "mip_max_nodes", clamp_int(node_limit));
  double iteration_limit = param(env, "IterationLimit").d;
  if (iteration_limit < kInf) {
    set_int(h, "simplex_iteration_limit", clamp_int(iteration_limit));
    set_int(h, "ipm_iteration_limit", clamp_int(iteration_limit));
  }
  double cutoff = param(env, "Cutoff").d;
  if (std::fabs(cutoff) < kInf) set_dbl(h, "objective_bound", cutoff);
  double target = param(env, "BestObjStop").d;
  if (std::fabs(target) < kInf) set_dbl(h, "objective_target", target);

  switch (param(env, "Presolve").i) {
    case 0:
      Highs_setStringOptionValue(h, "presolve", "off");
      break;
    case 1:
    case 2:
      Highs_setStringOptionValue(h, "presolve", "on");
      break;
    default:
      break;
  }
  // The method picks the LP algorithm; integer models and QPs keep HiGHS's own choice, which
  // would otherwise solve a relaxation or refuse.
  if (mode == SolveMode::kOptimize && !model_is_mip(m) && !model_is_qp(m)) {
    switch (param(env, "Method").i) {
      case 0:
        Highs_setStringOptionValue(h, "solver", "simplex");
        set_int(h, "simplex_strategy", 4);  // primal
        break;
      case 1:
        Highs_setStringOptionValue(h, "solver", "simplex");
        set_int(h, "simplex_strategy", 1);  // dual
        break;
      case 2:
        Highs_setStringOptionValue(h, "solver", "ipm");
        break;
      default:
        break;
    }
  }
  if (mode == SolveMode::kIIS) set_int(h, "iis_strategy", kHighsIisStrategyFromLpRowPriority);

  set_int(h, "threads", env.int_param(ParamId::kThreads));
}

}  // namespace vln
