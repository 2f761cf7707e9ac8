// Solving: a solve of one model, from its start under the model's lock through its roads
// (solve_roads.hpp) to its answer, synchronously or on a library thread; and the entry points.
#include <algorithm>
#include <chrono>
#include <exception>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "boundary.hpp"
#include "highs_thread.hpp"
#include "solve_roads.hpp"
#include "test_switches.hpp"

namespace vln {

double SolveRun::seconds_left() const {
  return time_limit < kInf ? std::max(0.0, time_limit - ctx.elapsed()) : kInf;
}

int SolveRun::stop_status() {
  if (model->stop_requested() || ctx.stop.load()) return VLN_STATUS_INTERRUPTED;
  if (time_limit < kInf && ctx.elapsed() >= time_limit) return VLN_STATUS_TIME_LIMIT;
  if (callback_limit_reached(ctx)) return ctx.limit_status;
  return 0;
}

bool EngineStop::asked(void *stop) {
  EngineStop &s = *static_cast<EngineStop *>(stop);
  if (s.lost != nullptr && s.lost->load()) return true;
  call_user_callback(s.run->ctx, VLN_CB_POLLING);
  s.status = s.run->stop_status();
  return s.status != 0 || (s.lost != nullptr && s.lost->load());
}

namespace {

// One solve of a model: what it owns as a whole (the model, its mode, the callbacks' context,
// TimeLimit), the roads chosen for it and the hand-over between them. Begun and finished under
// the model's lock; run() works without it, so that calls on the model meanwhile fail fast with
// OPTIMIZATION_IN_PROGRESS.
class Job : public std::enable_shared_from_this<Job> {
 public:
  Job(std::shared_ptr<Model> model, SolveMode mode) : run_(std::move(model), mode) {}
  Job(const Job &) = delete;
  Job &operator=(const Job &) = delete;

  // Under the model's lock: commits, checks, chooses the roads and marks the model as solving.
  void begin();
  // Without the lock. Never throws: a failure (memory running out in an engine or while its
  // answer is read) is kept for finish(), as the solve may run on a thread of its own.
  void run() noexcept;
  // Under the model's lock: stores the results and returns the call's code (the error text is on
  // the model when it is nonzero).
  int finish();

 private:
  bool wants_log();
  void choose_roads(const char *feature, bool use_scip);

  SolveRun run_;
  HandOver hand_over_{run_};
  std::vector<std::unique_ptr<Road>> roads_;  // in order; none when the run was cut short
  std::string convexity_log_;   // what the convexity test says, logged when the run starts
  std::exception_ptr failure_;  // what ended run() early, for finish() to report
};

// Under the model's lock: whether any log destination wants the solver's output.
bool Job::wants_log() {
  const Model &m = *run_.model;
  std::lock_guard lock(m.env->mutex);
  const Env &env = *m.env;
  bool any_sink = env.int_param(ParamId::kLogToConsole) != 0 ||
                  !env.str_param(ParamId::kLogFile).empty() || env.logcb != nullptr ||
                  run_.ctx.wants(VLN_CB_MESSAGE);
  return env.int_param(ParamId::kOutputFlag) != 0 && any_sink;
}

void Job::begin() {
  Model &m = *run_.model;
  SolveContext &ctx = run_.ctx;
  // A finished background solve that nobody synced is joined first (it no longer needs the
  // lock once it has cleared `solving`).
  if (m.worker.joinable()) m.worker.join();
  // TimeLimit counts from here: the commit and the convexity test take their share of it.
  ctx.start = std::chrono::steady_clock::now();
  if (m.has_pending()) m.commit();
  {
    std::lock_guard lock(m.env->mutex);
    run_.time_limit = m.env->dbl_param(ParamId::kTimeLimit);
  }
  // A stop asked from here on ends the run, the convexity test included.
  m.reset_stop();
  TimeBudget budget{ctx.start, run_.time_limit};
  budget.asked_to_stop = [](const void *model) {
    return static_cast<const Model *>(model)->stop_requested();
  };
  budget.stop_data = &m;
  const char *feature = check_solvable(m, run_.mode, &budget, &convexity_log_);
  bool use_scip = feature != nullptr;
  bool kept = false;
  if (run_.mode == SolveMode::kOptimize) run_.start = solve_start(m, kept);
  m.solution.reset();
  run_.is_mip = run_.mode == SolveMode::kOptimize && model_is_mip(m);

  ctx.model = &m;
  ctx.env = m.env;
  ctx.cb = m.callback;
  ctx.usrdata = m.callback_data;
  ctx.mask = m.callback_mask;
  ctx.ncols = m.cols.committed;
  if (budget.cut_short()) {
    hand_over_.end_roads(budget.stopped ? VLN_STATUS_INTERRUPTED : VLN_STATUS_TIME_LIMIT);
    m.solving = true;
    return;
  }
  // Should the engine not take the kept point, it still stands against the engine's result.
  if (kept && point_is_feasible(m, run_.start, &ctx.user_best_obj)) ctx.user_best = run_.start;
  if (!use_scip && run_.is_mip && ctx.cb != nullptr && scip_takes_callback_rows(m)) {
    require_scip("lazy constraints or cuts from a callback");
    use_scip = true;
  }
  if (run_.mode == SolveMode::kOptimize) {
    run_.pool = plan_pool_search(m, ctx.cb != nullptr && scip_takes_callback_rows(m));
    ctx.pool = &run_.pool;
  }
  choose_roads(feature, use_scip);
  m.solving = true;
}

// Under the model's lock: the roads, in order, and how the hand-over reads their answers. A model
// only SCIP takes goes to SCIP, a proven convex QCQP to its interior point first; a continuous QP
// with one objective to its engines, then the conic interior point (qp_road_order); the rest to
// HiGHS. The answers of a convex QCQP and of a continuous QP are checked whichever road gives
// them. The start, or a callback's proposal, stands against the answers of a MIP and of SCIP,
// which may end with a worse point.
void Job::choose_roads(const char *feature, bool use_scip) {
  Model &m = *run_.model;
  run_.route_log = wants_log();
  if (use_scip) {
    const bool convex_qcqp = feature == kConvexQuadraticRows;
    hand_over_.plan(m, use_scip, convex_qcqp, run_.mode == SolveMode::kOptimize);
    if (convex_qcqp) roads_.push_back(make_convex_qcqp_road(run_));
    roads_.push_back(make_scip_road(run_, feature == kNonconvexObjective
                                              ? ObjectiveShape::kNonconvex
                                              : ObjectiveShape::kUnknown));
    return;
  }
  hand_over_.plan(m, use_scip, false, run_.is_mip);
  if (!hand_over_.acceptance().active) {
    roads_.push_back(make_highs_road(run_));
    return;
  }
  // The roads load HiGHS when they come to it; its engines and the check read the snapshot.
  run_.snap = solve_snapshot(m);
  for (RoadKind road : qp_road_order(m, hand_over_.acceptance().method)) {
    if (road == RoadKind::kScip)
      roads_.push_back(make_scip_road(run_, ObjectiveShape::kConvex));
    else if (road == RoadKind::kConvexQcqp)
      roads_.push_back(make_convex_qcqp_road(run_));
    else
      roads_.push_back(make_qp_road(run_, road, weak_from_this()));
  }
}

// The roads in order: each after the first runs only when the one before it handed over and the
// hand-over lets it.
void Job::run() noexcept {
  try {
    // The engines' threads hand their log lines to this one, which writes them.
    LogRelay relay(*run_.model->env);
    if (!convexity_log_.empty()) route_log_text(run_.ctx, convexity_log_.c_str());
    hand_over_.open();
    for (size_t k = 0; k < roads_.size(); ++k) {
      if (k > 0 && !hand_over_.next_road(roads_[k]->kind())) break;
      if (roads_[k]->run(hand_over_) != RoadOutcome::kHandOver) break;
    }
    hand_over_.close();
    flush_log(run_.ctx);
  } catch (...) {
    failure_ = std::current_exception();
    try {
      flush_log(run_.ctx);
    } catch (...) {
      // The log's last partial line is lost with the memory it needed.
    }
  }
  // The window between the last answer's clearing and the new one's publishing, held open for
  // tests (hold_answer): reads meanwhile meet the refusal of a solve in progress.
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(300);
  while (test_switches().hold_answer && std::chrono::steady_clock::now() < until &&
         run_.stop_status() == 0)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

// A run that failed puts nothing on the model: its roads' answers are not read, and the model
// keeps its data, without a solution, for the next solve.
int Job::finish() {
  Model &m = *run_.model;
  m.solving = false;
  try {
    if (failure_) std::rethrow_exception(failure_);
    for (const auto &road : roads_) road->read_answer(hand_over_);
    hand_over_.report(m);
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
  // Shared with the engines' lanes, which may outlive the call (see Job::run_lanes).
  std::shared_ptr<Job> job;
  {
    std::lock_guard lock(m->mutex);
    try {
      if (m->solving)
        fail(VLN_ERROR_OPTIMIZATION_IN_PROGRESS, "Invalid operation: optimization is in progress");
      job = std::make_shared<Job>(m, mode);
      job->begin();
      if (async) {
        try {
          m->async_code = 0;
          m->worker = std::thread([m, own = job] {
            own->run();
            std::lock_guard wlock(m->mutex);
            m->async_code = own->finish();
          });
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
