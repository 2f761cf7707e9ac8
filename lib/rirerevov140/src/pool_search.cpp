// The solution pool: its parameters, the further solves of PoolSearchMode 1 and 2 (each one
// excluding the integer values of the points found before it), their HiGHS engine, and the pool
// a result keeps.
#include "pool_search.hpp"

#include <Highs.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>

namespace vln {
namespace {

// Whether two points agree in every column (SCIP may hold one point twice, apart in its own
// auxiliary columns only).
bool same_point(const std::vector<double> &x, const std::vector<double> &y) {
  for (size_t j = 0; j < x.size(); ++j)
    if (std::fabs(x[j] - y[j]) > 1e-9 * std::max(1.0, std::fabs(x[j]))) return false;
  return true;
}

// Rows (and binary columns) that cut off every point with the integer values of x and no other.
// A binary that is 1 in x contributes 1 - z, one that is 0 contributes z: the standard cut
// asks one of them to differ. A general integer column y with value v in [L, U] differs when
// y <= v - 1 or y >= v + 1, each side switched on by a binary d of its own:
//   y + (U - v + 1) d <= U     (d = 1: y <= v - 1),
//   y - (v + 1 - L) d >= L     (d = 1: y >= v + 1),
// and the switches count in the cut like the binaries that differ.
void exclude(const PoolSearch &p, PoolEngine &e, const std::vector<double> &x) {
  std::vector<int> ind;
  std::vector<double> val;
  double lower = 1.0;
  for (int j : p.binaries) {
    bool one = x[static_cast<size_t>(j)] > 0.5;
    ind.push_back(j);
    val.push_back(one ? -1.0 : 1.0);
    if (one) lower -= 1.0;
  }
  for (const PoolSearch::Bounded &g : p.integers) {
    double v = std::round(x[static_cast<size_t>(g.col)]);
    if (v > g.lb) {
      int d = e.add_binary();
      e.add_row({g.col, d}, {1.0, g.ub - v + 1.0}, -kInf, g.ub);
      ind.push_back(d);
      val.push_back(1.0);
    }
    if (v < g.ub) {
      int d = e.add_binary();
      e.add_row({g.col, d}, {1.0, -(v + 1.0 - g.lb)}, g.lb, kInf);
      ind.push_back(d);
      val.push_back(1.0);
    }
  }
  // With every integer column fixed there is nothing to switch: 0 >= 1 ends the search.
  e.add_row(ind, val, lower, kInf);
}

double node_count(void *highs) {
  int64_t n = 0;
  Highs_getInt64InfoValue(highs, "mip_node_count", &n);
  return static_cast<double>(std::max<int64_t>(n, 0));
}

// HiGHS: the further solves run on a copy of the instance that solved the model (its options,
// model and callbacks), so that the first result stays readable there.
class HighsPoolEngine final : public PoolEngine {
 public:
  HighsPoolEngine(void *source, SolveContext &ctx) : h_(Highs_create()), ncols_(ctx.ncols) {
    if (h_ == nullptr) fail(VLN_ERROR_OUT_OF_MEMORY, "Unable to create a solver instance");
    // The C interface's instance is the C++ one; only the latter copies a whole model.
    Highs &dst = *static_cast<Highs *>(h_);
    const Highs &src = *static_cast<const Highs *>(source);
    if (dst.passOptions(src.getOptions()) == HighsStatus::kError ||
        dst.passModel(src.getModel()) == HighsStatus::kError)
      fail(VLN_ERROR_NUMERIC, "The solver (HiGHS) could not copy the model for the pool search");
    Highs_setCallback(h_, highs_callback, &ctx);
    HighsInt output = 0;
    Highs_getBoolOptionValue(h_, "output_flag", &output);
    if (output != 0) Highs_startCallback(h_, kHighsCallbackLogging);
    for (int type :
         {kHighsCallbackSimplexInterrupt, kHighsCallbackIpmInterrupt, kHighsCallbackMipInterrupt,
          kHighsCallbackMipLogging, kHighsCallbackMipImprovingSolution})
      Highs_startCallback(h_, type);
  }
  ~HighsPoolEngine() override { Highs_destroy(h_); }
  HighsPoolEngine(const HighsPoolEngine &) = delete;
  HighsPoolEngine &operator=(const HighsPoolEngine &) = delete;

  int add_binary() override {
    if (Highs_addCol(h_, 0.0, 0.0, 1.0, 0, nullptr, nullptr) == kHighsStatusError)
      fail(VLN_ERROR_NUMERIC, "The solver (HiGHS) refused a column of the pool search");
    HighsInt j = Highs_getNumCol(h_) - 1;
    Highs_changeColIntegrality(h_, j, kHighsVarTypeInteger);
    return j;
  }

  void add_row(const std::vector<int> &ind, const std::vector<double> &val, double lower,
               double upper) override {
    double inf = Highs_getInfinity(h_);
    if (Highs_addRow(h_, lower <= -kInf ? -inf : lower, upper >= kInf ? inf : upper,
                     static_cast<HighsInt>(ind.size()), ind.data(),
                     val.data()) == kHighsStatusError)
      fail(VLN_ERROR_NUMERIC, "The solver (HiGHS) refused a row of the pool search");
  }

  // The MIP HiGHS solves has a linear objective: a row holds it within the limit.
  void limit_objective(double worst, bool maximize) override {
    const HighsLp &lp = static_cast<const Highs *>(h_)->getLp();
    std::vector<int> ind;
    std::vector<double> val;
    for (std::ptrdiff_t j = 0; j < ncols_; ++j)
      if (lp.col_cost_[static_cast<size_t>(j)] != 0.0) {
        ind.push_back(static_cast<int>(j));
        val.push_back(lp.col_cost_[static_cast<size_t>(j)]);
      }
    double bound = worst - lp.offset_;
    add_row(ind, val, maximize ? bound : -kInf, maximize ? kInf : bound);
  }

  Outcome solve(bool first_only, double time_left, std::vector<double> &x, double &obj,
                int &status) override {
    if (first_only) Highs_setIntOptionValue(h_, "mip_max_improving_sols", 1);
    // HiGHS measures its time limit from its first run on.
    Highs_zeroAllClocks(h_);
    if (time_left < kInf) Highs_setDoubleOptionValue(h_, "time_limit", time_left);
    HighsInt rc = Highs_run(h_);
    HighsInt model_status = Highs_getModelStatus(h_);
    HighsInt primal = 0, max_nodes = 0, max_sols = 0;
    Highs_getIntInfoValue(h_, "primal_solution_status", &primal);
    bool has_point = primal == kHighsSolutionStatusFeasible;
    if (model_status == kHighsModelStatusInfeasible) return Outcome::kNone;
    if (has_point && (model_status == kHighsModelStatusOptimal ||
                      (first_only && model_status == kHighsModelStatusSolutionLimit))) {
      std::vector<double> all(static_cast<size_t>(Highs_getNumCol(h_)));
      Highs_getSolution(h_, all.data(), nullptr, nullptr, nullptr);
      x.assign(all.begin(), all.begin() + ncols_);
      Highs_getDoubleInfoValue(h_, "objective_function_value", &obj);
      return Outcome::kFound;
    }
    Highs_getIntOptionValue(h_, "mip_max_nodes", &max_nodes);
    Highs_getIntOptionValue(h_, "mip_max_improving_sols", &max_sols);
    const HighsInt unlimited = std::numeric_limits<HighsInt>::max();
    status = rc == kHighsStatusError
                 ? VLN_STATUS_NUMERIC
                 : map_status(model_status, true, has_point, max_nodes < unlimited ? 1.0 : kInf,
                              max_sols < unlimited);
    return Outcome::kStopped;
  }

  double nodes() const override { return node_count(h_); }

 private:
  void *h_;
  std::ptrdiff_t ncols_;
};

// The further solves read to a callback as the first solve going on, until the search ends.
class OneSearch {
 public:
  OneSearch(SolveContext &ctx, double best, const FirstSolve &first) : ctx_(ctx) {
    std::lock_guard guard(ctx.cb_mutex);
    ctx.pool_searching.store(true);
    ctx.best_obj = best;
    ctx.best_bound = first.bound;
    ctx.nodes = ctx.nodes_before = first.nodes;
    ctx.lp_iters_before = ctx.lp_iters;
    nodes_ = ctx.nodes_before;
    lp_iters_ = ctx.lp_iters_before;
  }
  ~OneSearch() { ctx_.pool_searching.store(false); }
  OneSearch(const OneSearch &) = delete;
  OneSearch &operator=(const OneSearch &) = delete;

  // After each further solve: its nodes (and the LP iterations its callbacks reported) count
  // from now on in the search's own.
  void solved(PoolSearch &p, double nodes) {
    std::lock_guard guard(ctx_.cb_mutex);
    ctx_.nodes = ctx_.nodes_before += nodes;
    ctx_.lp_iters_before = ctx_.lp_iters = std::max(ctx_.lp_iters, ctx_.lp_iters_before);
    p.nodes = ctx_.nodes_before - nodes_;
    p.lp_iters = ctx_.lp_iters_before - lp_iters_;
  }

  // A new point of the pool, as an incumbent is reported.
  void report(const std::vector<double> &x, double obj) {
    {
      std::lock_guard guard(ctx_.cb_mutex);
      ++ctx_.solcount;
    }
    call_user_callback(ctx_, VLN_CB_MIPSOL, x.data(), static_cast<int>(x.size()), obj);
  }

 private:
  SolveContext &ctx_;
  double nodes_, lp_iters_;  // the first solve's
};

}  // namespace

bool PoolSearch::better(double obj, double than) const {
  double gain = maximize ? obj - than : than - obj;
  return gain > 1e-9 * std::max(1.0, std::fabs(than));
}

bool PoolSearch::within_gaps(double obj, double best) const {
  double worse = maximize ? best - obj : obj - best;
  // Objective values carry the engines' rounding: equal ones pass whatever the gaps.
  double noise = 1e-9 * std::max(1.0, std::fabs(best));
  if (worse <= noise) return true;
  return worse <= gap_abs + noise && (gap >= kInf || worse <= gap * std::fabs(best) + noise);
}

PoolSearch plan_pool_search(const Model &m, bool callback_rows) {
  PoolSearch p;
  {
    std::lock_guard lock(m.env->mutex);
    const Env &env = *m.env;
    auto param = [&](const char *name) -> const ParamValue & {
      return env.params[static_cast<size_t>(find_param(name))];
    };
    p.mode = param("PoolSearchMode").i;
    p.solutions = param("PoolSolutions").i;
    p.gap = param("PoolGap").d;
    p.gap_abs = param("PoolGapAbs").d;
    p.time_limit = env.dbl_param(ParamId::kTimeLimit);
  }
  p.maximize = m.sense == VLN_MAXIMIZE;
  p.ncols = m.cols.committed;
  if (p.mode == 0) return p;

  if (!m.objn.empty())
    fail(VLN_ERROR_NOT_SUPPORTED,
         "Unable to solve the model: PoolSearchMode %d is not available for a model with "
         "multiple objectives",
         p.mode);
  if (callback_rows)
    fail(VLN_ERROR_NOT_SUPPORTED,
         "Unable to solve the model: PoolSearchMode %d cannot be combined with lazy constraints "
         "or cuts from a callback",
         p.mode);
  for (int j = 0; j < p.ncols; ++j) {
    const Column &c = m.cols.items[static_cast<size_t>(j)];
    double lb = c.lb, ub = c.ub;
    switch (c.vtype) {
      case VLN_BINARY:
        p.binaries.push_back(j);
        continue;
      case VLN_SEMIINT:
        // 0, or an integer in [lb, ub].
        lb = std::min(lb, 0.0);
        ub = std::max(ub, 0.0);
        break;
      case VLN_INTEGER:
        break;
      default:
        continue;
    }
    if (!(std::fabs(lb) < kInf && std::fabs(ub) < kInf))
      fail(VLN_ERROR_NOT_SUPPORTED,
           "Unable to solve the model: PoolSearchMode %d needs finite bounds on the integer "
           "variable %s",
           p.mode, col_label(m, j).c_str());
    lb = std::ceil(lb - 1e-9);
    ub = std::floor(ub + 1e-9);
    if (c.vtype == VLN_INTEGER && lb >= 0.0 && ub <= 1.0)
      p.binaries.push_back(j);
    else
      p.integers.push_back({j, lb, ub});
  }
  if (p.binaries.empty() && p.integers.empty())
    fail(VLN_ERROR_NOT_SUPPORTED,
         "Unable to solve the model: PoolSearchMode %d needs integer variables (pool solutions "
         "differ in their integer values) and the model has none",
         p.mode);
  return p;
}

void run_pool_search(PoolSearch &p, PoolEngine &e, SolveContext &ctx, const FirstSolve &first,
                     const std::vector<std::pair<double, const std::vector<double> *>> &known) {
  const double best = known.front().first;
  OneSearch search(ctx, best, first);
  // Every point known is excluded from the further solves; those within the gaps are in the
  // pool's running (fill_pool keeps the best of them and of what the search finds).
  std::vector<double> candidates;
  for (size_t k = 0; k < known.size(); ++k) {
    const std::vector<double> &x = *known[k].second;
    auto same = [&](const auto &y) { return same_point(x, *y.second); };
    if (std::any_of(known.begin(), known.begin() + static_cast<std::ptrdiff_t>(k), same)) continue;
    exclude(p, e, x);
    if (p.within_gaps(known[k].first, best)) candidates.push_back(known[k].first);
  }
  // Points beyond the gaps are kept from the engine's reach altogether.
  double allowed = std::min(p.gap_abs, p.gap >= kInf ? kInf : p.gap * std::fabs(best));
  if (allowed < kInf) {
    allowed += 1e-9 * std::max(1.0, std::fabs(best));
    e.limit_objective(p.maximize ? best - allowed : best + allowed, p.maximize);
  }
  // The pool points settled so far. Mode 1 keeps every point within the gaps. In mode 2 each
  // further solve finds the best point not yet known, so no point still unknown beats the last
  // one found (at first: the optimum); the known points at least as good as it are settled.
  auto settled = [&](double last) {
    size_t n = p.found.size();
    for (double obj : candidates) n += p.mode == 1 || !p.better(last, obj);
    return n;
  };
  std::vector<double> x;
  double obj = best;
  int status = 0;
  while (settled(obj) < static_cast<size_t>(p.solutions)) {
    if (ctx.model->stop_requested() || ctx.stop.load()) {
      p.status = VLN_STATUS_INTERRUPTED;
      break;
    }
    double left = p.time_limit >= kInf ? kInf : p.time_limit - ctx.elapsed();
    if (left <= 0.0) {
      p.status = VLN_STATUS_TIME_LIMIT;
      break;
    }
    PoolEngine::Outcome outcome = e.solve(p.mode == 1, left, x, obj, status);
    search.solved(p, e.nodes());
    if (outcome == PoolEngine::Outcome::kNone) break;
    if (outcome == PoolEngine::Outcome::kStopped) {
      // A limit set from a callback ends the solve as an interruption.
      p.status =
          status == VLN_STATUS_INTERRUPTED && ctx.limit_status != 0 ? ctx.limit_status : status;
      break;
    }
    exclude(p, e, x);
    if (!p.within_gaps(obj, best)) {
      // In mode 2 the best point left lies beyond the gaps: so does every other one. Mode 1
      // stops at the first point of each solve, which may be one the engine held from an
      // earlier solve, where the objective limit did not apply: excluded now, it does not recur.
      if (p.mode == 2) break;
      continue;
    }
    if (p.mode == 2) {
      // The known points better than this one, and those found before it, are all that can
      // rank ahead of it: with the pool full of them, no point still unknown gets in either.
      size_t ahead = p.found.size();
      for (double c : candidates) ahead += p.better(c, obj);
      if (ahead >= static_cast<size_t>(p.solutions)) break;
    }
    p.found.emplace_back(obj, x);
    search.report(x, obj);
  }
}

void search_pool_with_highs(void *highs, PoolSearch &p, SolveContext &ctx) noexcept {
  if (!p.searches() || Highs_getModelStatus(highs) != kHighsModelStatusOptimal) return;
  try {
    std::vector<double> best(static_cast<size_t>(Highs_getNumCol(highs)));
    Highs_getSolution(highs, best.data(), nullptr, nullptr, nullptr);
    double obj = 0.0;
    Highs_getDoubleInfoValue(highs, "objective_function_value", &obj);
    FirstSolve first{obj, node_count(highs)};
    Highs_getDoubleInfoValue(highs, "mip_dual_bound", &first.bound);
    HighsPoolEngine engine(highs, ctx);
    run_pool_search(p, engine, ctx, first, {{obj, &best}});
  } catch (...) {
    p.error_code = code_of_current_exception(p.error_text);
  }
}

void fill_pool(const PoolSearch &p, Solution &s) {
  if (p.error_code != 0) fail(p.error_code, "%s", p.error_text.c_str());
  if (s.solcount == 0) return;
  std::vector<std::pair<double, std::vector<double>>> pool;
  for (size_t k = 0; k < s.pool_x.size(); ++k)
    pool.emplace_back(s.pool_obj[k], std::move(s.pool_x[k]));
  pool.insert(pool.end(), p.found.begin(), p.found.end());
  std::stable_sort(pool.begin(), pool.end(), [&](const auto &a, const auto &b) {
    return p.maximize ? a.first > b.first : a.first < b.first;
  });
  s.pool_x.clear();
  s.pool_obj.clear();
  auto kept = [&](const std::vector<double> &x) {
    auto same = [&](const std::vector<double> &y) { return same_point(x, y); };
    return same(s.x) || std::any_of(s.pool_x.begin(), s.pool_x.end(), same);
  };
  for (auto &[obj, x] : pool) {
    if (s.pool_x.size() + 1 >= static_cast<size_t>(p.solutions) || !p.within_gaps(obj, s.objval))
      break;
    if (kept(x)) continue;
    s.pool_obj.push_back(obj);
    s.pool_x.push_back(std::move(x));
  }
  s.solcount = static_cast<int>(s.pool_x.size()) + 1;
  if (p.status != 0) s.status = p.status;
  s.nodecount += p.nodes;
  s.itercount += p.lp_iters;
}

}  // namespace vln
