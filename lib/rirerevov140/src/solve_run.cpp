// Solving: synchronous and background runs of HiGHS or SCIP, their results, IIS, and the entry
// points.
#include <algorithm>
#include <cmath>
#include <vector>

#include "boundary.hpp"
#include "highs_thread.hpp"
#include "multiobj.hpp"
#include "pool_search.hpp"
#include "qp_check.hpp"
#include "scip_solve.hpp"
#include "solve.hpp"

namespace vln {
namespace {

// One run of HiGHS on a snapshot of a model. Built and finished under the model's lock; run()
// works without it, so calls on the model meanwhile fail fast with OPTIMIZATION_IN_PROGRESS.
class Job {
 public:
  Job(std::shared_ptr<Model> model, SolveMode mode) : model_(std::move(model)), mode_(mode) {}
  ~Job() {
    if (highs_ != nullptr) Highs_destroy(highs_);
  }
  Job(const Job &) = delete;
  Job &operator=(const Job &) = delete;

  // Under the model's lock: commits, checks, loads HiGHS and marks the model as solving.
  void begin();
  // Without the lock.
  void run();
  // Under the model's lock: stores the results and returns the call's code (the error text is on
  // the model when it is nonzero).
  int finish();

 private:
  void collect_solution(Solution &s);
  void collect_iis(Solution &s);
  bool wants_log();
  void prepare_scip();
  void run_scip();

  std::shared_ptr<Model> model_;
  SolveMode mode_;
  void *highs_ = nullptr;
  SolveContext ctx_;
  bool is_mip_ = false;
  HighsInt run_status_ = kHighsStatusOk;
  // IIS results of run() in IIS mode.
  int iis_code_ = 0;
  std::string iis_text_;
  std::vector<HighsInt> iis_col_index_, iis_col_bound_, iis_row_status_;
  HighsInt iis_num_col_ = 0, iis_num_row_ = 0;
  // A model that only SCIP solves (see check_solvable): its settings, result or failure.
  bool use_scip_ = false;
  ScipSettings scip_settings_;
  Solution scip_solution_;
  int scip_code_ = 0;
  std::string scip_text_;
  PoolSearch pool_;
  // The review of a continuous QP's answer; TimeLimit, and whether the steps before the engine
  // used it up.
  QpReview qp_review_;
  double time_limit_ = kInf;
  bool out_of_time_ = false;
  // The start of the run by column (see solve_start), for either engine.
  std::vector<double> start_;
};

// Under the model's lock: whether any log destination wants the solver's output.
bool Job::wants_log() {
  const Model &m = *model_;
  std::lock_guard lock(m.env->mutex);
  const Env &env = *m.env;
  bool any_sink = env.int_param(ParamId::kLogToConsole) != 0 ||
                  !env.str_param(ParamId::kLogFile).empty() || env.logcb != nullptr ||
                  ctx_.wants(VLN_CB_MESSAGE);
  return env.int_param(ParamId::kOutputFlag) != 0 && any_sink;
}

void Job::begin() {
  Model &m = *model_;
  // A finished background solve that nobody synced is joined first (it no longer needs the
  // lock once it has cleared `solving`).
  if (m.worker.joinable()) m.worker.join();
  // TimeLimit counts from here: the commit and the convexity test take their share of it.
  ctx_.start = std::chrono::steady_clock::now();
  if (m.has_pending()) m.commit();
  {
    std::lock_guard lock(m.env->mutex);
    time_limit_ = m.env->dbl_param(ParamId::kTimeLimit);
  }
  TimeBudget budget{ctx_.start, time_limit_};
  use_scip_ = check_solvable(m, mode_, &budget);
  bool kept = false;
  if (mode_ == SolveMode::kOptimize) start_ = solve_start(m, kept);
  m.solution.reset();
  m.reset_stop();
  is_mip_ = mode_ == SolveMode::kOptimize && model_is_mip(m);

  ctx_.model = &m;
  ctx_.env = m.env;
  ctx_.cb = m.callback;
  ctx_.usrdata = m.callback_data;
  ctx_.mask = m.callback_mask;
  ctx_.ncols = m.cols.committed;
  if (budget.ran_out) {
    out_of_time_ = true;
    m.solving = true;
    return;
  }
  // Should the engine not take the kept point, it still stands against the engine's result.
  if (kept && point_is_feasible(m, start_, &ctx_.user_best_obj)) ctx_.user_best = start_;
  if (!use_scip_ && is_mip_ && ctx_.cb != nullptr && scip_takes_callback_rows(m)) {
    require_scip("lazy constraints or cuts from a callback");
    use_scip_ = true;
  }
  if (mode_ == SolveMode::kOptimize) {
    pool_ = plan_pool_search(m, ctx_.cb != nullptr && scip_takes_callback_rows(m));
    ctx_.pool = &pool_;
  }

  if (use_scip_) {
    // SCIP's model is built by row on the solver thread, which does not take the lock: the row
    // view is made current here, under it.
    m.rows_view();
    prepare_scip();
    m.solving = true;
    return;
  }

  highs_ = Highs_create();
  if (highs_ == nullptr) fail(VLN_ERROR_OUT_OF_MEMORY, "Unable to create a solver instance");
  // Quiet until the options are in place, so that loading the model prints nothing.
  Highs_setBoolOptionValue(highs_, "output_flag", 0);
  load_model(highs_, m, mode_);
  if (mode_ == SolveMode::kOptimize) load_warm_start(highs_, m, start_);
  bool route_log = wants_log();
  {
    std::lock_guard lock(m.env->mutex);
    apply_params(highs_, m, mode_, route_log);
  }
  Highs_setCallback(highs_, highs_callback, &ctx_);
  if (route_log) Highs_startCallback(highs_, kHighsCallbackLogging);
  // Interrupt points are where VLNterminate and the user callback can stop the solve.
  Highs_startCallback(highs_, kHighsCallbackSimplexInterrupt);
  Highs_startCallback(highs_, kHighsCallbackIpmInterrupt);
  if (is_mip_) {
    Highs_startCallback(highs_, kHighsCallbackMipInterrupt);
    Highs_startCallback(highs_, kHighsCallbackMipLogging);
    Highs_startCallback(highs_, kHighsCallbackMipImprovingSolution);
    // Where solutions proposed from the callback go in.
    if (ctx_.cb != nullptr) Highs_startCallback(highs_, kHighsCallbackCallbackMipUserSolution);
  }
  qp_review_ = plan_qp_review(m, mode_, use_scip_);
  if (qp_review_.active) prepare_scip();
  m.solving = true;
}

// Under the model's lock: the settings of a SCIP run.
void Job::prepare_scip() {
  bool route_log = wants_log();
  {
    std::lock_guard lock(model_->env->mutex);
    scip_settings_ = scip_settings(*model_, route_log);
  }
  scip_settings_.start = start_;
}

void Job::run_scip() {
  if (scip_settings_.time_limit < kInf)
    scip_settings_.time_limit = std::max(0.0, scip_settings_.time_limit - ctx_.elapsed());
  try {
    solve_with_scip(*model_, ctx_, scip_settings_, scip_solution_);
  } catch (const Error &e) {
    scip_code_ = e.code();
    scip_text_ = e.text();
  } catch (...) {
    scip_code_ = VLN_ERROR_OUT_OF_MEMORY;
    scip_text_ = "Out of memory while solving with SCIP";
  }
}

void Job::run() {
  if (out_of_time_) return;
  if (use_scip_) {
    run_scip();
    return;
  }
  auto seconds_left = [&] {
    return time_limit_ < kInf ? std::max(0.0, time_limit_ - ctx_.elapsed()) : kInf;
  };
  auto remaining_time = [&] {
    if (time_limit_ < kInf) Highs_setDoubleOptionValue(highs_, "time_limit", seconds_left());
  };
  remaining_time();
  run_status_ = model_->objn.empty() || mode_ != SolveMode::kOptimize ? Highs_run(highs_)
                                                                      : run_levels(highs_, *model_);
  if (qp_review_.active) {
    flush_log(ctx_);
    review_highs_qp(highs_, run_status_, *model_, ctx_, seconds_left(), qp_review_);
    if (qp_review_.verdict == QpVerdict::kHighsAgain) {
      // HiGHS's QP solver adds a small multiple of the identity to the Hessian; on a flat
      // objective that moves its optimum by more than the tolerances (GOULDQP2 ends 2 % above
      // the true optimum), and the same model solved without it usually reaches the optimum.
      qp_review_.again = true;
      Highs_setDoubleOptionValue(highs_, "qp_regularization_value", 0.0);
      remaining_time();
      run_status_ = Highs_run(highs_);
      flush_log(ctx_);
      review_highs_qp(highs_, run_status_, *model_, ctx_, seconds_left(), qp_review_);
    }
    if (qp_review_.verdict == QpVerdict::kScip) {
      {
        // SCIP builds the model by row (see begin()).
        std::lock_guard lock(model_->mutex);
        model_->rows_view();
      }
      use_scip_ = true;
      run_scip();
      return;
    }
  }
  if (is_mip_ && run_status_ != kHighsStatusError) search_pool_with_highs(highs_, pool_, ctx_);
  if (mode_ == SolveMode::kIIS && run_status_ != kHighsStatusError) {
    HighsInt status = Highs_getModelStatus(highs_);
    if (status == kHighsModelStatusOptimal || status == kHighsModelStatusUnbounded ||
        status == kHighsModelStatusModelEmpty) {
      iis_code_ = VLN_ERROR_IIS_NOT_INFEASIBLE;
      iis_text_ = "Cannot compute an IIS: the model is feasible";
    } else if (status == kHighsModelStatusInfeasible ||
               status == kHighsModelStatusUnboundedOrInfeasible) {
      size_t ncols = static_cast<size_t>(ctx_.ncols);
      size_t nrows = static_cast<size_t>(model_->rows.committed);
      // HiGHS fills at most one entry per column in the index and bound lists.
      iis_col_index_.assign(ncols + 1, 0);
      iis_col_bound_.assign(ncols + 1, 0);
      std::vector<HighsInt> row_index(nrows + 1), row_bound(nrows + 1);
      std::vector<HighsInt> col_status(ncols + 1);
      iis_row_status_.assign(nrows + 1, kHighsIisStatusNotInConflict);
      HighsInt rc = Highs_getIis(highs_, &iis_num_col_, &iis_num_row_, iis_col_index_.data(),
                                 row_index.data(), iis_col_bound_.data(), row_bound.data(),
                                 col_status.data(), iis_row_status_.data());
      if (rc == kHighsStatusError || iis_num_col_ + iis_num_row_ == 0) {
        iis_code_ = status == kHighsModelStatusInfeasible ? VLN_ERROR_NUMERIC
                                                          : VLN_ERROR_IIS_NOT_INFEASIBLE;
        iis_text_ = status == kHighsModelStatusInfeasible
                        ? "The solver could not find an IIS of the infeasible model"
                        : "Cannot compute an IIS: the model is not known to be infeasible (it "
                          "may be unbounded)";
      }
    } else {
      iis_code_ = VLN_ERROR_NUMERIC;
      iis_text_ = "Cannot compute an IIS: the solver could not decide feasibility";
    }
  }
  flush_log(ctx_);
}

}  // namespace

int map_status(HighsInt status, bool is_mip, bool has_point, double node_limit,
               bool solution_limit_set) {
  switch (status) {
    case kHighsModelStatusOptimal:
    case kHighsModelStatusModelEmpty:
      return VLN_STATUS_OPTIMAL;
    case kHighsModelStatusInfeasible:
      return VLN_STATUS_INFEASIBLE;
    case kHighsModelStatusUnboundedOrInfeasible:
      return VLN_STATUS_INF_OR_UNBD;
    case kHighsModelStatusUnbounded:
      return VLN_STATUS_UNBOUNDED;
    case kHighsModelStatusObjectiveBound:
      return VLN_STATUS_CUTOFF;
    case kHighsModelStatusObjectiveTarget:
      return VLN_STATUS_USER_OBJ_LIMIT;
    case kHighsModelStatusTimeLimit:
      return VLN_STATUS_TIME_LIMIT;
    case kHighsModelStatusIterationLimit:
      // HiGHS reports a reached node limit as an iteration limit.
      return is_mip && node_limit < kInf ? VLN_STATUS_NODE_LIMIT : VLN_STATUS_ITERATION_LIMIT;
    case kHighsModelStatusSolutionLimit:
      // HiGHS also ends a branch-and-bound at its node limit with this status.
      return is_mip && node_limit < kInf && !solution_limit_set ? VLN_STATUS_NODE_LIMIT
                                                                : VLN_STATUS_SOLUTION_LIMIT;
    case kHighsModelStatusInterrupt:
      return VLN_STATUS_INTERRUPTED;
    case kHighsModelStatusUnknown:
      return has_point ? VLN_STATUS_SUBOPTIMAL : VLN_STATUS_NUMERIC;
    default:
      return VLN_STATUS_NUMERIC;
  }
}

namespace {

int basis_of_col(HighsInt status) {
  switch (status) {
    case kHighsBasisStatusBasic:
      return VLN_BASIC;
    case kHighsBasisStatusUpper:
      return VLN_NONBASIC_UPPER;
    case kHighsBasisStatusZero:
      return VLN_SUPERBASIC;
    default:
      return VLN_NONBASIC_LOWER;
  }
}

void Job::collect_solution(Solution &s) {
  const Model &m = *model_;
  size_t ncols = static_cast<size_t>(ctx_.ncols), nrows = static_cast<size_t>(m.rows.committed);
  HighsInt primal = 0, dual = 0, basis = 0, simplex = 0, ipm = 0, qp = 0, crossover = 0, pdlp = 0;
  Highs_getIntInfoValue(highs_, "primal_solution_status", &primal);
  Highs_getIntInfoValue(highs_, "dual_solution_status", &dual);
  Highs_getIntInfoValue(highs_, "basis_validity", &basis);
  Highs_getIntInfoValue(highs_, "simplex_iteration_count", &simplex);
  Highs_getIntInfoValue(highs_, "ipm_iteration_count", &ipm);
  Highs_getIntInfoValue(highs_, "qp_iteration_count", &qp);
  Highs_getIntInfoValue(highs_, "crossover_iteration_count", &crossover);
  Highs_getIntInfoValue(highs_, "pdlp_iteration_count", &pdlp);
  HighsInt status = Highs_getModelStatus(highs_);
  // A feasible point that comes with a proof of unboundedness is not a solution to report.
  bool empty = status == kHighsModelStatusModelEmpty;
  bool has_point =
      empty ||
      (primal == kHighsSolutionStatusFeasible && status != kHighsModelStatusUnbounded &&
       status != kHighsModelStatusUnboundedOrInfeasible && status != kHighsModelStatusInfeasible);

  s.itercount = std::max<double>(0, simplex) + std::max<double>(0, qp) +
                std::max<double>(0, crossover) + std::max<double>(0, pdlp);
  s.bar_itercount = std::max<double>(0, ipm);
  {
    std::lock_guard lock(m.env->mutex);
    const ParamValue &limit = m.env->params[static_cast<size_t>(find_param("NodeLimit"))];
    const ParamValue &sols = m.env->params[static_cast<size_t>(find_param("SolutionLimit"))];
    s.status = map_status(status, is_mip_, has_point, limit.d, sols.i < VLN_MAXINT);
  }
  if (is_mip_) {
    int64_t nodes = 0;
    Highs_getInt64InfoValue(highs_, "mip_node_count", &nodes);
    s.nodecount = static_cast<double>(nodes);
    s.itercount = std::max(s.itercount, ctx_.lp_iters);
    double bound = 0.0;
    Highs_getDoubleInfoValue(highs_, "mip_dual_bound", &bound);
    if (std::isfinite(bound)) {
      s.has_bound = true;
      s.objbound = bound;
    }
  }

  // Levels of several objectives add rows of their own after the model's.
  size_t hrows = std::max(nrows, static_cast<size_t>(Highs_getNumRow(highs_)));
  std::vector<double> x(ncols), rc(ncols), row_value(hrows), row_dual(hrows);
  if (has_point && !empty)
    Highs_getSolution(highs_, x.data(), rc.data(), row_value.data(), row_dual.data());
  if (ctx_.limit_status != 0 && s.status == VLN_STATUS_INTERRUPTED) s.status = ctx_.limit_status;
  if (has_point) {
    s.solcount = 1;
    if (empty)
      s.objval = m.objcon;
    else
      Highs_getDoubleInfoValue(highs_, "objective_function_value", &s.objval);
    if (!m.objn.empty() && !empty) s.objval = objective_value(m, 0, x);
    s.x = std::move(x);
    s.slack.resize(nrows);
    for (size_t i = 0; i < nrows; ++i) s.slack[i] = m.rows.items[i].rhs - row_value[i];
    if (!is_mip_ && s.status == VLN_STATUS_OPTIMAL) {
      s.has_bound = true;
      s.objbound = s.objval;
    }
  }
  if (is_mip_) keep_user_solution(m, ctx_, s);
  if (!is_mip_ && qp_review_.proven && has_point) {
    s.has_duals = true;
    s.rc = qp_review_.z;
    s.pi = qp_review_.y;
  } else if (!is_mip_ && dual == kHighsSolutionStatusFeasible && has_point) {
    s.has_duals = true;
    s.rc = std::move(rc);
    row_dual.resize(nrows);
    s.pi = std::move(row_dual);
  }
  // The basis of a level solve covers the rows the levels added: none is kept then.
  if (!is_mip_ && basis == kHighsBasisValidityValid && m.objn.empty()) {
    std::vector<HighsInt> cols(ncols), rows(nrows);
    if (Highs_getBasis(highs_, cols.data(), rows.data()) != kHighsStatusError) {
      s.has_basis = true;
      s.vbasis.resize(ncols);
      s.cbasis.resize(nrows);
      for (size_t j = 0; j < ncols; ++j) s.vbasis[j] = basis_of_col(cols[j]);
      // A constraint's basis status is that of its slack, which sits at its only bound
      // whichever side of the row is active.
      for (size_t i = 0; i < nrows; ++i)
        s.cbasis[i] = rows[i] == kHighsBasisStatusBasic  ? VLN_BASIC
                      : rows[i] == kHighsBasisStatusZero ? VLN_SUPERBASIC
                                                         : VLN_NONBASIC_LOWER;
      keep_basis_head(cols, rows, s);
    }
  }
  if (!is_mip_ && m.objn.empty()) collect_lp_certificates(highs_, m, s);
}

void Job::collect_iis(Solution &s) {
  size_t ncols = static_cast<size_t>(ctx_.ncols),
         nrows = static_cast<size_t>(model_->rows.committed);
  s.has_iis = true;
  s.iis_lb.assign(ncols, 0);
  s.iis_ub.assign(ncols, 0);
  s.iis_constr.assign(nrows, 0);
  for (HighsInt k = 0; k < iis_num_col_; ++k) {
    size_t j = static_cast<size_t>(iis_col_index_[static_cast<size_t>(k)]);
    if (j >= ncols) continue;
    HighsInt b = iis_col_bound_[static_cast<size_t>(k)];
    if (b == kHighsIisBoundLower || b == kHighsIisBoundBoxed) s.iis_lb[j] = 1;
    if (b == kHighsIisBoundUpper || b == kHighsIisBoundBoxed) s.iis_ub[j] = 1;
  }
  for (size_t i = 0; i < nrows; ++i)
    s.iis_constr[i] = iis_row_status_[i] == kHighsIisStatusInConflict ? 1 : 0;
}

int Job::finish() {
  Model &m = *model_;
  m.solving = false;
  try {
    if (out_of_time_) {
      auto s = std::make_shared<Solution>();
      s->status = VLN_STATUS_TIME_LIMIT;
      s->is_mip = is_mip_;
      s->runtime = ctx_.elapsed();
      m.solution = std::move(s);
      return 0;
    }
    if (use_scip_) {
      if (scip_code_ != 0) fail(scip_code_, "%s", scip_text_.c_str());
      auto s = std::make_shared<Solution>(std::move(scip_solution_));
      s->runtime = ctx_.elapsed();
      keep_user_solution(m, ctx_, *s);
      fill_pool(pool_, *s);
      m.solution = std::move(s);
      if (ctx_.cb_result != 0)
        fail(VLN_ERROR_CALLBACK, "Optimization stopped by the callback (it returned %d)",
             ctx_.cb_result);
      return 0;
    }
    auto s = std::make_shared<Solution>();
    s->is_mip = is_mip_;
    s->runtime = ctx_.elapsed();
    if (mode_ == SolveMode::kIIS) {
      if (run_status_ == kHighsStatusError && iis_code_ == 0)
        fail(VLN_ERROR_NUMERIC, "The solver failed while looking for an IIS");
      if (iis_code_ != 0) fail(iis_code_, "%s", iis_text_.c_str());
      collect_iis(*s);
      m.solution = std::move(s);
      return 0;
    }
    collect_solution(*s);
    if (qp_review_.verdict == QpVerdict::kSuboptimal) demote_unverified(*s);
    fill_pool(pool_, *s);
    m.solution = std::move(s);
    if (ctx_.cb_result != 0)
      fail(VLN_ERROR_CALLBACK, "Optimization stopped by the callback (it returned %d)",
           ctx_.cb_result);
    if (run_status_ == kHighsStatusError && m.solution->status == VLN_STATUS_NUMERIC)
      fail(VLN_ERROR_NUMERIC, "The solver (HiGHS) failed on the model (model status %d)",
           static_cast<int>(Highs_getModelStatus(highs_)));
    return 0;
  } catch (...) {
    return m.error.record_current();
  }
}

// Starts a solve: synchronously (waiting for the result) or on a library thread.
int start_solve(VLNmodel *handle, SolveMode mode, bool async) noexcept {
  std::shared_ptr<Model> m;
  if (int code = find_live(handle, find_model, m)) return code;
  // Begun from a callback of a HiGHS run: the whole solve, its HiGHS instance's end included,
  // happens on a thread of its own (see highs_thread.hpp).
  if (inside_highs_run()) {
    try {
      return clear_of_highs([&] { return start_solve(handle, mode, async); });
    } catch (...) {
      std::lock_guard lock(m->mutex);
      return m->error.record_current();
    }
  }
  std::unique_ptr<Job> job;
  {
    std::lock_guard lock(m->mutex);
    try {
      if (m->solving)
        fail(VLN_ERROR_OPTIMIZATION_IN_PROGRESS, "Invalid operation: optimization is in progress");
      job = std::make_unique<Job>(m, mode);
      job->begin();
      if (async) {
        try {
          m->async_code = 0;
          m->worker = std::thread([m, j = job.get()] {
            std::unique_ptr<Job> own(j);
            own->run();
            std::lock_guard wlock(m->mutex);
            m->async_code = own->finish();
          });
          job.release();  // now owned by the thread
        } catch (...) {
          m->solving = false;
          throw;
        }
        return 0;
      }
    } catch (...) {
      if (job) m->solving = false;
      return m->error.record_current();
    }
  }
  job->run();
  std::lock_guard lock(m->mutex);
  return job->finish();
}

}  // namespace
}  // namespace vln

using namespace vln;

extern "C" {

VLN_API int VLNoptimize(VLNmodel *model) {
  return start_solve(model, SolveMode::kOptimize, false);
}

VLN_API int VLNoptimizeasync(VLNmodel *model) {
  return start_solve(model, SolveMode::kOptimize, true);
}

VLN_API int VLNcomputeIIS(VLNmodel *model) {
  return start_solve(model, SolveMode::kIIS, false);
}

VLN_API int VLNsync(VLNmodel *model) {
  try {
    if (model == nullptr) return VLN_ERROR_NULL_ARGUMENT;
    auto m = find_model(model);
    if (!m) return VLN_ERROR_INVALID_HANDLE;
    std::thread worker;
    {
      std::lock_guard lock(m->mutex);
      if (!m->worker.joinable()) return 0;
      // Joining from the solve's own thread (a callback calling VLNsync) would never end.
      if (m->worker.get_id() == std::this_thread::get_id()) {
        m->error.set("Invalid operation: VLNsync called from within the solve it waits for");
        return VLN_ERROR_OPTIMIZATION_IN_PROGRESS;
      }
      worker = std::move(m->worker);
    }
    worker.join();
    std::lock_guard lock(m->mutex);
    int code = m->async_code;
    m->async_code = 0;
    return code;
  } catch (...) {
    return VLN_ERROR_INTERNAL;
  }
}

VLN_API void VLNterminate(VLNmodel *model) {
  try {
    if (auto m = find_model(model)) m->terminate_requested.store(true);
  } catch (...) {
  }
}

VLN_API int VLNsetcallbackfunc(VLNmodel *model, VLNcallback cb, void *usrdata) {
  return model_call(model, [&](Model &m) {
    m.callback = cb;
    m.callback_data = cb != nullptr ? usrdata : nullptr;
    m.callback_mask = ~0u;
  });
}

VLN_API int VLNsetcallbackfuncadv(VLNmodel *model, VLNcallback cb, void *usrdata,
                                  unsigned int wheres) {
  return model_call(model, [&](Model &m) {
    m.callback = cb;
    m.callback_data = cb != nullptr ? usrdata : nullptr;
    m.callback_mask = wheres;
  });
}

VLN_API int VLNsetlogcallbackfunc(VLNmodel *model, VLNlogcallback cb, void *logdata) {
  return model_call(model, [&](Model &m) {
    std::lock_guard lock(m.env->mutex);
    m.env->logcb = cb;
    m.env->logdata = cb != nullptr ? logdata : nullptr;
  });
}

}  // extern "C"
