// Derived models (relaxed, fixed, presolved, dual, feasibility, linearized, single scenario) and
// the in-place conversion of a MIP to its fixed form.
#include <cmath>
#include <limits>
#include <string>
#include <unordered_map>
#include <vector>

#include <Highs.h>

#include "boundary.hpp"
#include "highs_thread.hpp"
#include "linearize.hpp"
#include "solve.hpp"

namespace vln {
namespace {

// Failures of these calls are also recorded on the environment the model was made in, where
// some callers look for the reason.
void record_in_user_env(const std::shared_ptr<Env> &user, const std::string &text) {
  if (!user) return;
  std::lock_guard lock(user->mutex);
  user->error.set(text);
}

// Runs body(Model&) like model_call and mirrors a failure's text into the user environment.
template <class F>
int call_recording_user_env(VLNmodel *handle, F &&body) noexcept {
  std::shared_ptr<Env> user;
  std::string text;
  int code = model_call(handle, [&](Model &m) {
    user = m.user_env.lock();
    try {
      body(m);
    } catch (...) {
      code_of_current_exception(text);
      throw;
    }
  });
  if (code != 0) {
    if (text.empty()) {
      if (auto m = find_model(handle)) {
        std::lock_guard lock(m->mutex);
        text = m->error.c_str();
      }
    }
    record_in_user_env(user, text);
  }
  return code;
}

enum class Start { kCopy, kEmpty };

// Makes a new model in the source's parameters: a committed copy of the source (or an empty
// model), then build(source, result). The result is freed again if anything fails.
template <class F>
int derive(VLNmodel *handle, VLNmodel **resultP, bool commit_source, Start start, F &&build) {
  if (resultP != nullptr) *resultP = nullptr;
  VLNmodel *created = nullptr;
  int code = call_recording_user_env(handle, [&](Model &m) {
    if (resultP == nullptr) fail(VLN_ERROR_NULL_ARGUMENT, "Null model pointer");
    if (commit_source && m.has_pending()) m.commit();
    std::shared_ptr<Model> c;
    {
      std::lock_guard lock(m.env->mutex);
      created = create_model(*m.env, nullptr, c);
    }
    std::lock_guard lock(c->mutex);
    c->user_env = m.user_env;
    if (start == Start::kCopy) {
      copy_model_contents(m, *c);
      if (c->has_pending()) c->commit();
    } else {
      c->name = m.name;
    }
    build(m, *c);
    if (c->has_pending()) c->commit();
  });
  if (code != 0) {
    if (created != nullptr) destroy_model(created);
    return code;
  }
  *resultP = created;
  return 0;
}

// The first feature of the committed model that makes it more than a linear or mixed-integer
// linear model with a convex quadratic objective, or null.
const char *extra_feature(const Model &m, bool allow_quadratic_objective) {
  if (m.qconstrs.committed > 0) return "quadratic constraints";
  if (m.sos.committed > 0) return "SOS constraints";
  if (m.genconstrs.committed > 0) return "general constraints";
  if (m.nlconstrs.committed > 0) return "nonlinear constraints";
  if (!m.nl_obj.empty()) return "a nonlinear objective";
  if (!m.objn.empty()) return "multiple objectives";
  for (int j = 0; j < m.cols.committed; ++j)
    if (m.cols.items[static_cast<size_t>(j)].pwl) return "piecewise-linear objectives";
  if (!allow_quadratic_objective && model_is_qp(m)) return "a quadratic objective";
  return nullptr;
}

void drop_sos_and_genconstrs(Model &c) {
  c.sos = Store<Sos>();
  c.genconstrs = Store<GenConstr>();
}

// ---- relaxation ----

void relax(Model &c) {
  for (Column &col : c.cols.items) {
    switch (col.vtype) {
      case VLN_BINARY:
        col.lb = std::max(col.lb, 0.0);
        col.ub = std::min(col.ub, 1.0);
        break;
      case VLN_SEMICONT:
      case VLN_SEMIINT:
        // x = 0 or lb <= x <= ub: the smallest interval holding both.
        col.lb = std::min(col.lb, 0.0);
        col.ub = std::max(col.ub, 0.0);
        break;
      default:
        break;
    }
    col.vtype = VLN_CONTINUOUS;
  }
  drop_sos_and_genconstrs(c);
}

// ---- fixing at a MIP solution ----

double int_tolerance(const Model &m) {
  std::lock_guard lock(m.env->mutex);
  return m.env->params[static_cast<size_t>(find_param("IntFeasTol"))].d;
}

// The MIP solution a fixed model is built from (the model's lock held).
std::shared_ptr<Solution> mip_solution(const Model &m, const char *what) {
  const auto &s = m.solution;
  if (!s || s->solcount == 0)
    fail(VLN_ERROR_DATA_NOT_AVAILABLE,
         "Unable to create %s: no MIP solution is available (solve the model first)", what);
  if (!s->is_mip)
    fail(VLN_ERROR_DATA_NOT_AVAILABLE,
         "Unable to create %s: the solution is not a MIP solution (the model has no integer "
         "variables)",
         what);
  if (s->x.size() != static_cast<size_t>(m.cols.committed))
    fail(VLN_ERROR_DATA_NOT_AVAILABLE, "Unable to create %s: the solution does not match the model",
         what);
  return s;
}

// Fixes c (committed, numbered as x) at the MIP point x: integer columns at their rounded
// values, semi-continuous ones at 0 when they are off, SOS members that are 0 at 0; indicator
// constraints whose condition holds become linear rows (added after the existing ones); SOS and
// general constraints are then gone and c is relaxed and committed.
void fix_at(Model &c, const std::vector<double> &x, const char *what) {
  double tol = int_tolerance(c);
  size_t n = x.size();
  auto value = [&](int j) { return x[static_cast<size_t>(j)]; };
  auto is_zero = [&](int j) { return std::fabs(value(j)) <= tol; };
  auto fix = [&](int j, double v) {
    Column &col = c.cols.items[static_cast<size_t>(j)];
    col.lb = col.ub = v;
  };
  auto is_integral_col = [&](int j) {
    char t = c.cols.items[static_cast<size_t>(j)].vtype;
    return t == VLN_BINARY || t == VLN_INTEGER;
  };

  // General constraints first: once columns are relaxed their types are lost.
  struct NewRow {
    Terms terms;
    char sense;
    double rhs;
    std::string name;
  };
  std::vector<NewRow> rows;
  for (int g = 0; g < c.genconstrs.size(); ++g) {
    const GenConstr &gc = c.genconstrs.items[static_cast<size_t>(g)];
    if (gc.type == VLN_GENCONSTR_INDICATOR) {
      if (gc.binvar < 0) continue;
      if (std::lround(value(gc.binvar)) == gc.binval)
        rows.push_back({gc.terms, gc.sense, gc.rhs, gc.name});
      continue;
    }
    // Any other kind holds at the fixed point only when every column in it is fixed.
    std::vector<int> used = gc.vars;
    for (int j : {gc.resvar, gc.binvar, gc.xvar, gc.yvar})
      if (j >= 0) used.push_back(j);
    for (const auto &t : gc.terms) used.push_back(t.first);
    for (size_t k = 0; k < gc.tree.opcode.size(); ++k)
      if (gc.tree.opcode[k] == VLN_OPCODE_VARIABLE)
        used.push_back(static_cast<int>(gc.tree.data[k]));
    for (int j : used)
      if (j >= 0 && static_cast<size_t>(j) < n && !is_integral_col(j))
        fail(VLN_ERROR_NOT_SUPPORTED,
             "Unable to create %s: general constraint %d (type %d) involves the continuous "
             "variable %d",
             what, g, gc.type, j);
  }
  for (const Sos &s : c.sos.items)
    for (int j : s.ind)
      if (is_zero(j)) fix(j, 0.0);
  for (size_t u = 0; u < n; ++u) {
    int j = static_cast<int>(u);
    Column &col = c.cols.items[u];
    switch (col.vtype) {
      case VLN_BINARY:
      case VLN_INTEGER:
        fix(j, std::round(value(j)));
        break;
      case VLN_SEMICONT:
        if (is_zero(j)) fix(j, 0.0);
        break;
      case VLN_SEMIINT:
        fix(j, is_zero(j) ? 0.0 : std::round(value(j)));
        break;
      default:
        break;
    }
    col.vtype = VLN_CONTINUOUS;
  }
  drop_sos_and_genconstrs(c);
  for (NewRow &r : rows) {
    std::vector<int> ind;
    std::vector<double> val;
    for (auto &t : r.terms) {
      ind.push_back(t.first);
      val.push_back(t.second);
    }
    c.add_row(static_cast<int>(ind.size()), ind.data(), val.data(), r.sense, r.rhs, r.name.c_str());
  }
  c.commit();
}

// ---- the LP dual ----

// The dual of  min/max c'x + c0  s.t. rows, bounds: one dual column per finite row side and per
// finite nonzero bound, one dual row per primal column.
void build_dual(const Model &m, Model &d) {
  if (const char *f = extra_feature(m, false))
    fail(VLN_ERROR_NOT_SUPPORTED,
         "Unable to create dual model: the model has %s; only linear programs can be dualized", f);
  if (model_is_mip(m))
    fail(VLN_ERROR_NOT_FOR_MIP,
         "Unable to create dual model: the model has integer or semi-continuous variables; only "
         "linear programs can be dualized");
  const bool minimize = m.sense != VLN_MAXIMIZE;
  // For a minimisation a multiplier of a <= side is <= 0 and of a >= side >= 0; a maximisation
  // flips every sign.
  auto sign_lb = [&](bool nonneg) { return nonneg == minimize ? 0.0 : -kInf; };
  auto sign_ub = [&](bool nonneg) { return nonneg == minimize ? kInf : 0.0; };
  auto finite = [](double v) { return std::fabs(v) < kInf; };
  auto named = [](const std::string &base, const char *suffix) {
    return base.empty() ? std::string() : base + suffix;
  };

  d.sense = minimize ? VLN_MAXIMIZE : VLN_MINIMIZE;
  d.objcon = m.objcon;
  const int nrows = m.rows.committed, ncols = m.cols.committed;
  std::vector<int> y_upper(static_cast<size_t>(nrows), -1), y_lower(y_upper.size(), -1);
  auto add = [&](double obj, double lb, double ub, const std::string &name) {
    return d.add_column(obj, lb, ub, VLN_CONTINUOUS, name.c_str(), 0, nullptr, nullptr);
  };
  for (int i = 0; i < nrows; ++i) {
    size_t u = static_cast<size_t>(i);
    const Row &r = m.rows.items[u];
    switch (r.sense) {
      case VLN_EQUAL:
        y_upper[u] = add(r.rhs, -kInf, kInf, r.name);
        break;
      case VLN_GREATER_EQUAL:
        if (finite(r.rhs)) y_lower[u] = add(r.rhs, sign_lb(true), sign_ub(true), r.name);
        break;
      default:
        if (finite(r.rhs)) y_upper[u] = add(r.rhs, sign_lb(false), sign_ub(false), r.name);
        if (finite(r.lower))
          y_lower[u] = add(r.lower, sign_lb(true), sign_ub(true), named(r.name, "_lower"));
        break;
    }
  }
  for (int j = 0; j < ncols; ++j) {
    size_t u = static_cast<size_t>(j);
    const Column &c = m.cols.items[u];
    Terms terms;
    for (const auto &t : m.cols_view()[u]) {
      if (t.first >= nrows) continue;
      size_t i = static_cast<size_t>(t.first);
      if (y_upper[i] >= 0) terms.emplace_back(y_upper[i], t.second);
      if (y_lower[i] >= 0) terms.emplace_back(y_lower[i], t.second);
    }
    bool need_lb = finite(c.lb), need_ub = finite(c.ub);
    char sense = VLN_EQUAL;
    // A bound at 0 needs no multiplier of its own: it turns the dual row into an inequality.
    if (need_lb && c.lb == 0.0) {
      need_lb = false;
      sense = minimize ? VLN_LESS_EQUAL : VLN_GREATER_EQUAL;
    } else if (need_ub && c.ub == 0.0) {
      need_ub = false;
      sense = minimize ? VLN_GREATER_EQUAL : VLN_LESS_EQUAL;
    }
    if (need_lb)
      terms.emplace_back(add(c.lb, sign_lb(true), sign_ub(true), named(c.name, "_lb")), 1.0);
    if (need_ub)
      terms.emplace_back(add(c.ub, sign_lb(false), sign_ub(false), named(c.name, "_ub")), 1.0);
    std::vector<int> ind;
    std::vector<double> val;
    for (auto &t : terms) {
      ind.push_back(t.first);
      val.push_back(t.second);
    }
    d.add_row(static_cast<int>(ind.size()), ind.data(), val.data(), sense, c.obj, c.name.c_str());
  }
}

// ---- presolve through HiGHS ----

class HighsInstance {
 public:
  HighsInstance() : h_(Highs_create()) {
    if (h_ == nullptr) fail(VLN_ERROR_OUT_OF_MEMORY, "Unable to create a solver instance");
    Highs_setBoolOptionValue(h_, "output_flag", 0);
  }
  ~HighsInstance() { Highs_destroy(h_); }
  HighsInstance(const HighsInstance &) = delete;
  HighsInstance &operator=(const HighsInstance &) = delete;
  void *get() const { return h_; }

 private:
  void *h_;
};

void presolve_with_highs(Model &m, Model &p) {
  HighsInstance h;
  load_model(h.get(), m, SolveMode::kOptimize);
  {
    std::lock_guard lock(m.env->mutex);
    apply_params(h.get(), m, SolveMode::kOptimize, false);
  }
  // Asked for explicitly: the Presolve parameter governs solves, not this call.
  Highs_setStringOptionValue(h.get(), "presolve", "on");
  // Names let the caller match the reduced model with the original one.
  for (int j = 0; j < m.cols.committed; ++j) Highs_passColName(h.get(), j, col_label(m, j).c_str());
  for (int i = 0; i < m.rows.committed; ++i) Highs_passRowName(h.get(), i, row_label(m, i).c_str());
  if (Highs_presolve(h.get()) == kHighsStatusError)
    fail(VLN_ERROR_NUMERIC, "Unable to create presolved model: the presolve (HiGHS) failed");
  // The model status stays unset when presolve finds the model unbounded or infeasible; the
  // reduced model left behind is then empty, and solving it would report an optimum.
  HighsInt status = Highs_getModelStatus(h.get());
  HighsPresolveStatus found = static_cast<const Highs *>(h.get())->getModelPresolveStatus();
  if (status == kHighsModelStatusInfeasible || status == kHighsModelStatusUnboundedOrInfeasible ||
      status == kHighsModelStatusUnbounded || found == HighsPresolveStatus::kInfeasible ||
      found == HighsPresolveStatus::kUnboundedOrInfeasible)
    fail(VLN_ERROR_NOT_SUPPORTED,
         "Unable to create presolved model: presolve proved the model infeasible or unbounded");
  HighsInt ncol = Highs_getPresolvedNumCol(h.get()), nrow = Highs_getPresolvedNumRow(h.get());
  HighsInt nnz = Highs_getPresolvedNumNz(h.get());
  size_t nc = static_cast<size_t>(ncol), nr = static_cast<size_t>(nrow);
  std::vector<double> cost(nc), lower(nc), upper(nc), row_lower(nr), row_upper(nr);
  std::vector<HighsInt> start(nr + 1), index(static_cast<size_t>(nnz) + 1), integrality(nc);
  std::vector<double> value(index.size());
  HighsInt gcol = 0, grow = 0, gnz = 0, sense = kHighsObjSenseMinimize;
  double offset = 0.0;
  if (Highs_getPresolvedLp(h.get(), kHighsMatrixFormatRowwise, &gcol, &grow, &gnz, &sense, &offset,
                           cost.data(), lower.data(), upper.data(), row_lower.data(),
                           row_upper.data(), start.data(), index.data(), value.data(),
                           integrality.data()) == kHighsStatusError ||
      gcol != ncol || grow != nrow || gnz != nnz)
    fail(VLN_ERROR_NUMERIC, "Unable to create presolved model: the presolved model is unavailable");
  start[nr] = nnz;

  auto from_highs = [](double v) { return std::isinf(v) ? (v > 0 ? kInf : -kInf) : v; };
  std::vector<char> name(static_cast<size_t>(kHighsMaximumStringLength), '\0');
  // HiGHS may hand a maximisation back as the minimisation of the negated objective; the
  // reduced model keeps the source's sense, so its objective values compare directly.
  int got = sense == kHighsObjSenseMaximize ? VLN_MAXIMIZE : VLN_MINIMIZE;
  double flip = got == m.sense ? 1.0 : -1.0;
  p.sense = m.sense;
  p.objcon = flip * offset;
  for (double &c : cost) c *= flip;
  bool mip = model_is_mip(m);
  for (size_t j = 0; j < nc; ++j) {
    char t = VLN_CONTINUOUS;
    if (mip) {
      switch (integrality[j]) {
        case kHighsVarTypeInteger:
          t = lower[j] >= 0.0 && upper[j] <= 1.0 ? VLN_BINARY : VLN_INTEGER;
          break;
        case kHighsVarTypeSemiContinuous:
          t = VLN_SEMICONT;
          break;
        case kHighsVarTypeSemiInteger:
          t = VLN_SEMIINT;
          break;
        default:
          break;
      }
    }
    name[0] = '\0';
    Highs_getPresolvedColName(h.get(), static_cast<HighsInt>(j), name.data());
    name.back() = '\0';
    p.add_column(cost[j], from_highs(lower[j]), from_highs(upper[j]), t, name.data(), 0, nullptr,
                 nullptr);
  }
  for (size_t i = 0; i < nr; ++i) {
    double lo = from_highs(row_lower[i]), up = from_highs(row_upper[i]);
    name[0] = '\0';
    Highs_getPresolvedRowName(h.get(), static_cast<HighsInt>(i), name.data());
    name.back() = '\0';
    int b = start[i], e = start[i + 1];
    const int *ind = index.data() + b;
    const double *val = value.data() + b;
    if (lo == up) {
      p.add_row(e - b, ind, val, VLN_EQUAL, lo, name.data());
    } else if (lo <= -kInf) {
      p.add_row(e - b, ind, val, VLN_LESS_EQUAL, up, name.data());
    } else if (up >= kInf) {
      p.add_row(e - b, ind, val, VLN_GREATER_EQUAL, lo, name.data());
    } else {
      int r = p.add_row(e - b, ind, val, VLN_LESS_EQUAL, up, name.data());
      p.rows.items[static_cast<size_t>(r)].lower = lo;
    }
  }
}

void build_presolved(Model &m, Model &p) {
  // HiGHS reduces linear and mixed-integer linear models only (its presolve refuses a Hessian
  // too): any other model the library solves comes back as an equivalent copy.
  if (const char *f = extra_feature(m, false)) {
    copy_model_contents(m, p);
    m.env->log(
        format("Presolve: the model has %s, which the presolve (HiGHS) does not take; no "
               "reductions were made",
               f));
    return;
  }
  // Asked for from a callback of a HiGHS run, the presolve runs on a thread of its own.
  clear_of_highs([&] { presolve_with_highs(m, p); });
}

static_assert(sizeof(HighsInt) == sizeof(int), "the presolved rows are read as int indices");

}  // namespace
}  // namespace vln

using namespace vln;

extern "C" {

VLN_API int VLNrelaxmodel(VLNmodel *model, VLNmodel **resultP) {
  return derive(model, resultP, false, Start::kCopy, [](Model &, Model &c) { relax(c); });
}

VLN_API int VLNfixmodel(VLNmodel *model, VLNmodel **resultP) {
  return derive(model, resultP, false, Start::kCopy, [](Model &m, Model &c) {
    auto s = mip_solution(m, "fixed model");
    // The solution is numbered as the committed source; pending deletions would renumber the copy.
    if (m.cols.any_marked())
      fail(VLN_ERROR_NOT_SUPPORTED,
           "Unable to create fixed model: the model has pending variable deletions (update it "
           "and solve it again)");
    for (int j = m.cols.committed; j < c.cols.size(); ++j)
      if (c.cols.items[static_cast<size_t>(j)].vtype != VLN_CONTINUOUS)
        fail(VLN_ERROR_NOT_SUPPORTED,
             "Unable to create fixed model: integer variable %d has no solution value", j);
    std::vector<double> x = s->x;
    x.resize(static_cast<size_t>(c.cols.size()), 0.0);
    // Columns added since the solve keep their bounds: only the solved ones are fixed.
    for (int j = m.cols.committed; j < c.cols.size(); ++j) x[static_cast<size_t>(j)] = 0.0;
    fix_at(c, x, "fixed model");
  });
}

VLN_API int VLNpresolvemodel(VLNmodel *model, VLNmodel **resultP) {
  return derive(model, resultP, true, Start::kEmpty, build_presolved);
}

VLN_API int VLNdualmodel(VLNmodel *model, VLNmodel **resultP) {
  return derive(model, resultP, true, Start::kEmpty, build_dual);
}

VLN_API int VLNfeasibility(VLNmodel *model, VLNmodel **resultP) {
  return derive(model, resultP, false, Start::kCopy, [](Model &, Model &c) {
    for (Column &col : c.cols.items) {
      col.obj = 0.0;
      col.pwl.reset();
    }
    c.objcon = 0.0;
    c.clear_q();
    c.nl_obj = NLTree();
    c.objn.clear();
  });
}

VLN_API int VLNlinearizemodel(VLNmodel *model, VLNmodel **resultP) {
  return derive(model, resultP, false, Start::kCopy, [](Model &, Model &c) { linearize(c); });
}

VLN_API int VLNsinglescenariomodel(VLNmodel *model, VLNmodel **resultP) {
  return derive(model, resultP, false, Start::kEmpty, [](Model &, Model &) {
    fail(VLN_ERROR_INVALID_ARGUMENT,
         "Unable to create single scenario model: the model is not a multi-scenario model");
  });
}

VLN_API int VLNconverttofixed(VLNmodel *model) {
  return call_recording_user_env(model, [](Model &m) {
    auto s = mip_solution(m, "the fixed model");
    if (m.cols.any_marked() || m.rows.any_marked() || m.sos.any_marked() ||
        m.genconstrs.any_marked() || m.qconstrs.any_marked() || m.nlconstrs.any_marked())
      fail(VLN_ERROR_NOT_SUPPORTED,
           "Error: model has pending changes, not supported for VLNconverttofixed()");
    for (int j = m.cols.committed; j < m.cols.size(); ++j)
      if (m.cols.items[static_cast<size_t>(j)].vtype != VLN_CONTINUOUS)
        fail(VLN_ERROR_NOT_SUPPORTED,
             "Unable to create the fixed model: integer variable %d has no solution value", j);
    // Pending additions are committed first; they follow the solved columns and rows, so the
    // solution's numbering still holds. The commit drops the solution, which s keeps alive.
    if (m.has_pending()) m.commit();
    std::vector<double> x = s->x;
    x.resize(static_cast<size_t>(m.cols.size()), 0.0);
    fix_at(m, x, "the fixed model");
  });
}

}  // extern "C"
