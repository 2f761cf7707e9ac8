// Solving: synchronous and background runs of HiGHS or SCIP, their results, IIS, and the entry
// points.
#include <sched.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "boundary.hpp"
#include "highs_thread.hpp"
#include "multiobj.hpp"
#include "pool_search.hpp"
#include "qcqp_road.hpp"
#include "qp_check.hpp"
#include "qp_ipm.hpp"
#include "scip_api.hpp"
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
  int finish_qp();
  void collect_solution(Solution &s, const QpReview &review);
  void collect_iis(Solution &s);
  bool wants_log();
  void prepare_scip(ObjectiveShape objective);
  void run_scip();
  bool run_convex_qcqp_road();
  double seconds_left() const;
  void run_highs();

  void load_highs();
  void start_callbacks(void *highs);

  // The roads of a continuous QP, and each of their steps.
  // kRace: the interior point and HiGHS's active set at once, on two threads.
  enum class QpRoad { kIpm, kHighs, kRace, kScip, kNone };
  static constexpr const char *kRoadNames[] = {": solving the model again with the interior point",
                                               ": solving the model again with HiGHS's active set",
                                               "", ": solving the model again with SCIP"};
  std::vector<QpRoad> qp_roads(int method);
  // A road's answer and the review of it (its verdict, why it was not kept, a proof's
  // multipliers): the job's own for the roads one after another, one each in a race.
  struct QpLane {
    QpReview &review;
    Solution &answer;
  };
  void run_qp_roads();
  bool road_stopped();
  int stop_status();
  static bool ipm_should_stop(void *job);
  void log_next_road(const char *what);
  RoadPoint road_point(std::vector<double> x);
  void hand_over(const Solution &answer);
  void run_ipm_road(QpLane lane);
  void put_road_answer(QpLane lane, std::vector<double> x, std::vector<double> y,
                       std::vector<double> z);
  void put_point_if_feasible(QpLane lane, std::vector<double> x, int status);
  void run_highs_road(QpLane lane);
  bool race_allowed();
  void run_race();
  void run_scip_from_best();
  void take_last_answer();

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
  bool convex_qcqp_ = false;  // SCIP's model, proven a convex QCQP: the convex road goes first
  ScipSettings scip_settings_;
  Solution scip_solution_;
  int scip_code_ = 0;
  std::string scip_text_;
  PoolSearch pool_;
  // The review of a continuous QP's answers; the feasible points of the roads before the last
  // (and a kept start), the iterations those roads took, and the answer reported.
  QpReview qp_review_;
  QpRoad last_road_ = QpRoad::kNone;
  bool route_log_ = false;  // whether the solver's log is wanted, as begin() found it
  std::vector<RoadPoint> qp_points_;
  double qp_iters_ = 0.0, qp_bar_iters_ = 0.0;
  Solution qp_answer_;
  int ipm_stop_status_ = 0;  // the status of the stop that ended the interior point's run
  // Set when HiGHS's active set answered a race first: the interior point stops.
  std::atomic<bool> ipm_lost_race_{false};
  // HiGHS's model status at the end of its run (its instance is gone after a race).
  HighsInt highs_model_status_ = kHighsModelStatusNotset;
  // TimeLimit, and the status that ends the run when the steps before the engine used it up or
  // were stopped (TIME_LIMIT or INTERRUPTED; 0 otherwise).
  double time_limit_ = kInf;
  int cut_short_status_ = 0;
  // The start of the run by column (see solve_start), for either engine.
  std::vector<double> start_;
  std::string convexity_log_;  // what the convexity test says, logged when the run starts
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
  // A stop asked from here on ends the run, the convexity test included.
  m.reset_stop();
  TimeBudget budget{ctx_.start, time_limit_};
  budget.asked_to_stop = [](const void *model) {
    return static_cast<const Model *>(model)->stop_requested();
  };
  budget.stop_data = &m;
  const char *feature = check_solvable(m, mode_, &budget, &convexity_log_);
  use_scip_ = feature != nullptr;
  convex_qcqp_ = feature == kConvexQuadraticRows;
  bool kept = false;
  if (mode_ == SolveMode::kOptimize) start_ = solve_start(m, kept);
  m.solution.reset();
  is_mip_ = mode_ == SolveMode::kOptimize && model_is_mip(m);

  ctx_.model = &m;
  ctx_.env = m.env;
  ctx_.cb = m.callback;
  ctx_.usrdata = m.callback_data;
  ctx_.mask = m.callback_mask;
  ctx_.ncols = m.cols.committed;
  if (budget.cut_short()) {
    cut_short_status_ = budget.stopped ? VLN_STATUS_INTERRUPTED : VLN_STATUS_TIME_LIMIT;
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
    prepare_scip(feature == kNonconvexObjective ? ObjectiveShape::kNonconvex
                                                : ObjectiveShape::kUnknown);
    m.solving = true;
    return;
  }

  route_log_ = wants_log();
  qp_review_ = plan_qp_review(m, mode_, use_scip_);
  if (qp_review_.active) {
    // The roads load HiGHS when they come to it.
    prepare_scip(ObjectiveShape::kConvex);
    m.solving = true;
    return;
  }
  load_highs();
  if (is_mip_) {
    Highs_startCallback(highs_, kHighsCallbackMipInterrupt);
    Highs_startCallback(highs_, kHighsCallbackMipLogging);
    Highs_startCallback(highs_, kHighsCallbackMipImprovingSolution);
    // Where solutions proposed from the callback go in.
    if (ctx_.cb != nullptr) Highs_startCallback(highs_, kHighsCallbackCallbackMipUserSolution);
  }
  m.solving = true;
}

// A HiGHS instance with the committed model, its start, options and callbacks. The model is
// solving, so nothing changes it: a road may load it without the lock.
void Job::load_highs() {
  const Model &m = *model_;
  highs_ = Highs_create();
  if (highs_ == nullptr) fail(VLN_ERROR_OUT_OF_MEMORY, "Unable to create a solver instance");
  // Quiet until the options are in place, so that loading the model prints nothing.
  Highs_setBoolOptionValue(highs_, "output_flag", 0);
  load_model(highs_, m, mode_);
  if (mode_ == SolveMode::kOptimize) load_warm_start(highs_, m, start_);
  {
    std::lock_guard lock(m.env->mutex);
    apply_params(highs_, m, mode_, route_log_);
  }
  start_callbacks(highs_);
}

// The callbacks of a HiGHS run: its log, and the interrupt points, where VLNterminate and the user
// callback can stop the solve.
void Job::start_callbacks(void *highs) {
  Highs_setCallback(highs, highs_callback, &ctx_);
  if (route_log_) Highs_startCallback(highs, kHighsCallbackLogging);
  Highs_startCallback(highs, kHighsCallbackSimplexInterrupt);
  Highs_startCallback(highs, kHighsCallbackIpmInterrupt);
}

// Under the model's lock: the settings of a SCIP run.
void Job::prepare_scip(ObjectiveShape objective) {
  bool route_log = wants_log();
  {
    std::lock_guard lock(model_->env->mutex);
    scip_settings_ = scip_settings(*model_, route_log);
  }
  scip_settings_.start = start_;
  scip_settings_.objective = objective;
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

// The convex road of a QCQP (qcqp_road.hpp): its interior point's proven optimum, limit or stop
// ends the run; otherwise SCIP goes on from the road's feasible point, or where SCIP cannot be
// loaded, that point stands as suboptimal (none: the road's failure is the solve's).
bool Job::run_convex_qcqp_road() {
  QcqpRoad road = solve_convex_qcqp(*model_, ctx_, &Job::ipm_should_stop, this);
  if (road.answer.status == VLN_STATUS_INTERRUPTED && ipm_stop_status_ != 0)
    road.answer.status = ipm_stop_status_;
  if (!road.kept && scip::library(nullptr) != nullptr) {
    route_log_text(ctx_, (road.why + ": solving the model again with SCIP\n").c_str());
    if (!road.start.empty()) scip_settings_.start = std::move(road.start);
    return false;
  }
  if (!road.kept && road.answer.solcount == 0) {
    scip_code_ = VLN_ERROR_NUMERIC;
    scip_text_ = road.why;
  }
  scip_solution_ = std::move(road.answer);
  return true;
}

double Job::seconds_left() const {
  return time_limit_ < kInf ? std::max(0.0, time_limit_ - ctx_.elapsed()) : kInf;
}

// HiGHS with what is left of TimeLimit.
void Job::run_highs() {
  // HiGHS measures its time limit from its first run on: a second run gets what is left.
  Highs_zeroAllClocks(highs_);
  if (time_limit_ < kInf) Highs_setDoubleOptionValue(highs_, "time_limit", seconds_left());
  run_status_ = model_->objn.empty() || mode_ != SolveMode::kOptimize ? Highs_run(highs_)
                                                                      : run_levels(highs_, *model_);
  flush_log(ctx_);
}

// The roads of a continuous QP, in order (see qp_roads): the interior point and HiGHS's active
// set, then SCIP from the best point found so far. A road whose answer the optimality check
// proves, or that ends by a limit, a stop or a proof of infeasibility, ends the roads; one that
// fails or gives an answer the check does not prove hands over to the next. No road starts once a
// stop was asked or TimeLimit is spent. The answer is the last road's with the best point of all
// roads (or of a kept start) in it, so that no road ends worse than the one before it.
void Job::run_qp_roads() {
  if (!ctx_.user_best.empty()) qp_points_.push_back(road_point(ctx_.user_best));
  bool first = true;
  for (QpRoad road : qp_roads(qp_review_.method)) {
    if (road_stopped()) break;
    if (road == QpRoad::kScip && scip::library(nullptr) == nullptr) {
      // The failure stands, unless a road found a point, which is then reported as suboptimal.
      log_next_road("; SCIP is not available");
      break;
    }
    if (!first) log_next_road(kRoadNames[static_cast<size_t>(road)]);
    first = false;
    last_road_ = road;
    qp_review_.verdict = QpVerdict::kNextRoad;
    switch (road) {
      case QpRoad::kIpm:
        run_ipm_road({qp_review_, qp_answer_});
        break;
      case QpRoad::kHighs:
        run_highs_road({qp_review_, qp_answer_});
        break;
      case QpRoad::kRace:
        run_race();
        break;
      case QpRoad::kScip:
        run_scip_from_best();
        break;
      case QpRoad::kNone:
        break;
    }
    if (qp_review_.verdict == QpVerdict::kKeep) break;
    hand_over(qp_answer_);
  }
  take_last_answer();
  keep_best_point(*model_, qp_review_.feas_tol, qp_points_, qp_answer_);
}

// A road that hands over keeps its iterations, and its point when it is feasible.
void Job::hand_over(const Solution &answer) {
  qp_iters_ += answer.itercount;
  qp_bar_iters_ += answer.bar_itercount;
  if (answer.solcount > 0 && !answer.x.empty()) {
    RoadPoint p = road_point(answer.x);
    if (p.violation <= qp_review_.feas_tol) qp_points_.push_back(std::move(p));
  }
}

// The order of the roads. Method 0 and 1 (the simplex methods of an LP) put HiGHS's active set
// first, whose answer comes with a basis; Method 2 (barrier) leaves it out. Otherwise both
// engines race where two threads are allowed, else the interior point comes first: on the
// Maros-Meszaros set it solves every instance, most in milliseconds, where the active set's work
// grows with the columns strictly inside their bounds; where its factorisation fills in and few
// columns end strictly inside their bounds (a random sparse B'B), the active set is the faster
// by far.
std::vector<Job::QpRoad> Job::qp_roads(int method) {
  switch (method) {
    case 0:
    case 1:
      return {QpRoad::kHighs, QpRoad::kIpm, QpRoad::kScip};
    case 2:
      return {QpRoad::kIpm, QpRoad::kScip};
    default:
      if (race_allowed()) return {QpRoad::kRace, QpRoad::kScip};
      return {QpRoad::kIpm, QpRoad::kHighs, QpRoad::kScip};
  }
}

// Whether a stop was asked or TimeLimit is spent before a road starts: the roads then end with
// INTERRUPTED or TIME_LIMIT (the best point so far goes in later).
bool Job::road_stopped() {
  int status = stop_status();
  if (status == 0) return false;
  qp_answer_ = Solution{};
  qp_answer_.status = status;
  qp_review_.verdict = QpVerdict::kKeep;
  last_road_ = QpRoad::kNone;
  return true;
}

// The status that a stop asked of this solve, a limit set from a callback or the spent TimeLimit
// ends it with; 0 while none.
int Job::stop_status() {
  if (model_->stop_requested() || ctx_.stop.load()) return VLN_STATUS_INTERRUPTED;
  if (time_limit_ < kInf && ctx_.elapsed() >= time_limit_) return VLN_STATUS_TIME_LIMIT;
  if (callback_limit_reached(ctx_)) return ctx_.limit_status;
  return 0;
}

// Asked by the interior point once an iteration: the user's callback has its POLLING call, as at
// HiGHS's interrupt points, and any stop ends the run.
bool Job::ipm_should_stop(void *job) {
  Job &j = *static_cast<Job *>(job);
  // The lines HiGHS logged meanwhile on its own thread, in a race, go out here.
  write_relayed_log_lines();
  call_user_callback(j.ctx_, VLN_CB_POLLING);
  j.ipm_stop_status_ = j.stop_status();
  return j.ipm_stop_status_ != 0 || j.ipm_lost_race_.load();
}

// Why the last answer was not kept, and what comes next, to the log.
void Job::log_next_road(const char *what) {
  std::string line = qp_review_.why + what + "\n";
  route_log_text(ctx_, line.c_str());
}

// A point of a road, with its objective and its violation of the rows and bounds as the check
// measures it.
RoadPoint Job::road_point(std::vector<double> x) {
  RoadPoint p;
  p.obj = objective_at(*model_, x);
  p.violation = primal_violation(*model_, x.data(), qp_review_.feas_tol);
  p.x = std::move(x);
  return p;
}

// The interior point (qp_ipm.hpp). Its converged answer is kept once the optimality check proves
// it; a limit, a stop and a certificate of infeasibility end the roads with its status.
void Job::run_ipm_road(QpLane lane) {
  QpReview &review = lane.review;
  Solution &answer = lane.answer;
  IpmSettings settings;
  settings.feas_tol = review.feas_tol;
  settings.opt_tol = review.opt_tol;
  settings.iteration_limit = review.iteration_limit;
  settings.stop = &Job::ipm_should_stop;
  settings.stop_data = this;
  const Model &m = *model_;
  char line[200];
  std::snprintf(line, sizeof line,
                "Interior point (PIQP %s) on %d rows, %d columns, %zu matrix nonzeros and %zu "
                "quadratic terms\n",
                kIpmVersion, m.rows.committed, m.cols.committed, m.committed_nnz(), m.q_val.size());
  route_log_text(ctx_, line);
  const double started = ctx_.elapsed();
  IpmAnswer a = solve_qp_with_ipm(m, settings);
  std::snprintf(line, sizeof line, "Interior point: %s after %.0f iterations in %.2f s\n",
                ipm_outcome_text(a.outcome), a.iterations, ctx_.elapsed() - started);
  route_log_text(ctx_, line);
  answer = Solution{};
  answer.by_ipm = true;
  answer.bar_itercount = a.iterations;
  review.verdict = QpVerdict::kKeep;
  switch (a.outcome) {
    case IpmOutcome::kSolved:
      if (check_qp_point(*model_, a.x, a.z, a.y, true, seconds_left(), review)) {
        answer.status = VLN_STATUS_OPTIMAL;
        put_road_answer(lane, std::move(a.x), std::move(a.y), std::move(a.z));
        return;
      }
      review.why = "The interior point's answer " + review.why;
      review.verdict = QpVerdict::kNextRoad;
      put_point_if_feasible(lane, std::move(a.x), VLN_STATUS_NUMERIC);
      return;
    case IpmOutcome::kPrimalInfeasible:
      answer.status = VLN_STATUS_INFEASIBLE;
      return;
    case IpmOutcome::kDualInfeasible:
      // Its certificate is a direction of unbounded descent if the rows can be met at all.
      answer.status = VLN_STATUS_INF_OR_UNBD;
      return;
    case IpmOutcome::kIterationLimit:
      put_point_if_feasible(lane, std::move(a.x), VLN_STATUS_ITERATION_LIMIT);
      return;
    case IpmOutcome::kStopped:
      put_point_if_feasible(lane, std::move(a.x), ipm_stop_status_);
      return;
    case IpmOutcome::kFailed:
      review.why = "The interior point failed: " + a.why;
      review.verdict = QpVerdict::kNextRoad;
      answer.status = VLN_STATUS_NUMERIC;
      return;
  }
}

// The answer of a road whose point the check proved optimal, with its multipliers (or those of
// the check's own proof).
void Job::put_road_answer(QpLane lane, std::vector<double> x, std::vector<double> y,
                          std::vector<double> z) {
  const Model &m = *model_;
  Solution &answer = lane.answer;
  double obj = objective_at(m, x);
  answer.solcount = 1;
  put_point(m, std::move(x), obj, answer);
  answer.has_bound = true;
  answer.objbound = obj;
  answer.has_duals = true;
  answer.pi = lane.review.proven ? std::move(lane.review.y) : std::move(y);
  answer.rc = lane.review.proven ? std::move(lane.review.z) : std::move(z);
}

// A road's point that is not proven optimal goes in with the status given when it satisfies the
// rows and bounds as the check measures them; otherwise the status stands without a point.
void Job::put_point_if_feasible(QpLane lane, std::vector<double> x, int status) {
  lane.answer.status = status;
  const Model &m = *model_;
  const double tol = lane.review.feas_tol;
  if (x.size() != static_cast<size_t>(m.cols.committed) ||
      !std::all_of(x.begin(), x.end(), [](double v) { return std::isfinite(v); }) ||
      primal_violation(m, x.data(), tol) > tol)
    return;
  lane.answer.solcount = 1;
  const double obj = objective_at(m, x);  // before x moves away
  put_point(m, std::move(x), obj, lane.answer);
}

// HiGHS's active set with what is left of TimeLimit; its answer with duals and a basis when the
// check proves it, else without them.
void Job::run_highs_road(QpLane lane) {
  lane.answer = Solution{};
  if (highs_ == nullptr) {
    try {
      load_highs();
    } catch (...) {
      // Its instance or the model's copy could not be made: the next road takes over.
      lane.review.why = "HiGHS could not take the QP";
      lane.review.verdict = QpVerdict::kNextRoad;
      lane.answer.status = VLN_STATUS_NUMERIC;
      return;
    }
  }
  run_highs();
  highs_model_status_ = Highs_getModelStatus(highs_);
  review_highs_qp(highs_, run_status_, *model_, seconds_left(), lane.review);
  lane.answer.is_mip = is_mip_;
  collect_solution(lane.answer, lane.review);
  if (lane.review.verdict == QpVerdict::kNextRoad) demote_unverified(lane.answer);
}

// Whether the interior point and the active set may race: Threads allows two threads and the
// process may run on two cores (its affinity, which taskset and container limits narrow).
bool Job::race_allowed() {
  int threads = 0;
  {
    std::lock_guard lock(model_->env->mutex);
    threads = model_->env->int_param(ParamId::kThreads);
  }
  if (threads == 1) return false;
  cpu_set_t cores;
  if (sched_getaffinity(0, sizeof cores, &cores) != 0)
    return std::thread::hardware_concurrency() >= 2;
  return CPU_COUNT(&cores) >= 2;
}

// The interior point on this thread and HiGHS's active set on a thread of its own, at once. The
// first to end with an answer the check proves, or a proof of infeasibility, wins, and the other
// is stopped; a limit or a stop ends both. Where neither is kept, the roads go on to SCIP. The
// answer kept is the winner's; the other's iterations count, and its point stands among the
// roads' points. HiGHS's instance lives and ends on its own thread (see highs_thread.hpp).
//
// The active set starts once the interior point has had kRaceHeadStart to itself, or has handed
// over before that: the interior point answers most QPs within it, and HiGHS, once started,
// polls for a stop only from its first iteration on (a quarter of a second into a separable QP
// of 10^5 columns), so that a race it joins at once would hold up such answers.
void Job::run_race() {
  constexpr auto kRaceHeadStart = std::chrono::milliseconds(250);
  QpReview highs_review = qp_review_, ipm_review = qp_review_;
  Solution highs_answer, ipm_answer;
  std::atomic<int> winner{-1};  // 0: the interior point, 1: the active set
  std::mutex mutex;
  std::condition_variable ipm_done;
  bool ipm_ended = false, highs_started = false;  // under mutex
  auto kept = [](const QpReview &r, const Solution &a) {
    return r.verdict == QpVerdict::kKeep && a.status != VLN_STATUS_INTERRUPTED &&
           a.status != VLN_STATUS_TIME_LIMIT;
  };
  ctx_.highs_stop.store(false);
  ipm_lost_race_.store(false);
  std::thread highs_lane;
  try {
    highs_lane = std::thread([&] {
      {
        std::unique_lock lock(mutex);
        ipm_done.wait_for(lock, kRaceHeadStart, [&] { return ipm_ended; });
        // The interior point's answer, a limit or a stop: nothing left to race for.
        if (ipm_ended && ipm_review.verdict == QpVerdict::kKeep) return;
        highs_started = true;
      }
      run_highs_road({highs_review, highs_answer});
      if (highs_ != nullptr) {
        Highs_destroy(highs_);  // on the thread whose scheduler it ends
        highs_ = nullptr;
      }
      int none = -1;
      if (kept(highs_review, highs_answer) && winner.compare_exchange_strong(none, 1))
        ipm_lost_race_.store(true);
    });
  } catch (...) {
    // No thread to race on: the interior point alone, then the active set.
    run_ipm_road({qp_review_, qp_answer_});
    if (qp_review_.verdict == QpVerdict::kKeep) return;
    hand_over(qp_answer_);
    last_road_ = QpRoad::kHighs;
    log_next_road(kRoadNames[static_cast<size_t>(QpRoad::kHighs)]);
    run_highs_road({qp_review_, qp_answer_});
    return;
  }
  run_ipm_road({ipm_review, ipm_answer});
  int none = -1;
  if (kept(ipm_review, ipm_answer) && winner.compare_exchange_strong(none, 0))
    ctx_.highs_stop.store(true);
  {
    std::lock_guard lock(mutex);
    ipm_ended = true;
  }
  ipm_done.notify_one();
  highs_lane.join();
  ctx_.highs_stop.store(false);
  const bool highs_won =
      winner.load() == 1 || (winner.load() < 0 && ipm_review.verdict != QpVerdict::kKeep &&
                             highs_review.verdict == QpVerdict::kKeep);
  QpReview &review = highs_won ? highs_review : ipm_review;
  Solution &answer = highs_won ? highs_answer : ipm_answer;
  hand_over(highs_won ? ipm_answer : highs_answer);
  last_road_ = highs_won ? QpRoad::kHighs : QpRoad::kIpm;
  if (highs_started && winner.load() >= 0)
    route_log_text(ctx_, highs_won ? "HiGHS's active set answered first; the interior point "
                                     "was stopped\n"
                                   : "The interior point answered first; HiGHS's active set was "
                                     "stopped\n");
  if (review.verdict != QpVerdict::kKeep)
    review.why = ipm_review.why + "; " + highs_review.why;  // neither was kept
  qp_review_ = std::move(review);
  qp_answer_ = std::move(answer);
}

// SCIP from the best point the roads before it found, so that it can only improve on it.
void Job::run_scip_from_best() {
  {
    // SCIP builds the model by row (see begin()).
    std::lock_guard lock(model_->mutex);
    model_->rows_view();
  }
  // Its optimum has to meet the check's tolerance, which is finer than a MIP's default gap: a
  // start within that gap would otherwise end the run as optimal at once.
  scip_settings_.mip_gap = std::min(scip_settings_.mip_gap, qp_review_.opt_tol);
  if (const RoadPoint *best = best_point(*model_, qp_points_)) {
    scip_settings_.start = best->x;
    char line[96];
    std::snprintf(line, sizeof line,
                  "SCIP starts from the best point found so far (objective %.10g)\n", best->obj);
    route_log_text(ctx_, line);
  }
  run_scip();
  qp_review_.verdict = QpVerdict::kKeep;
}

// The answer of the road that ended the roads. SCIP's points are checked as the other roads'
// are; a failed SCIP run after roads that found points leaves those points to report.
void Job::take_last_answer() {
  if (last_road_ == QpRoad::kScip) {
    if (scip_code_ != 0 && !qp_points_.empty()) {
      std::string line =
          "SCIP failed (" + scip_text_ + "); the best point found before it is reported\n";
      route_log_text(ctx_, line.c_str());
      scip_code_ = 0;
      qp_answer_ = Solution{};
      qp_answer_.status = VLN_STATUS_NUMERIC;
    } else {
      qp_answer_ = std::move(scip_solution_);
    }
  }
  // Whatever road answered, a point that violates the model beyond FeasibilityTol is not reported.
  if (int n = drop_infeasible_points(*model_, qp_review_.feas_tol, qp_answer_)) {
    char line[160];
    std::snprintf(line, sizeof line,
                  "%d point%s violate%s the model's rows or bounds beyond FeasibilityTol and %s "
                  "not reported\n",
                  n, n == 1 ? "" : "s", n == 1 ? "s" : "", n == 1 ? "is" : "are");
    route_log_text(ctx_, line);
  }
  qp_answer_.itercount += qp_iters_;
  qp_answer_.bar_itercount += qp_bar_iters_;
}

void Job::run() {
  // The engines' threads hand their log lines to this one, which writes them.
  LogRelay relay(*model_->env);
  if (!convexity_log_.empty()) route_log_text(ctx_, convexity_log_.c_str());
  if (cut_short_status_ != 0) return;
  if (use_scip_) {
    if (!convex_qcqp_ || !run_convex_qcqp_road()) run_scip();
    return;
  }
  if (qp_review_.active) {
    run_qp_roads();
    flush_log(ctx_);
    return;
  }
  run_highs();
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

void Job::collect_solution(Solution &s, const QpReview &review) {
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
  if (!is_mip_ && review.proven && has_point) {
    s.has_duals = true;
    s.rc = review.z;
    s.pi = review.y;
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
    if (cut_short_status_ != 0) {
      auto s = std::make_shared<Solution>();
      s->status = cut_short_status_;
      s->is_mip = is_mip_;
      s->runtime = ctx_.elapsed();
      m.solution = std::move(s);
      return 0;
    }
    if (qp_review_.active) return finish_qp();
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
    collect_solution(*s, qp_review_);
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

// Under the model's lock: the answer of a continuous QP's roads (see run_qp_roads).
int Job::finish_qp() {
  Model &m = *model_;
  if (scip_code_ != 0) fail(scip_code_, "%s", scip_text_.c_str());
  auto s = std::make_shared<Solution>(std::move(qp_answer_));
  s->runtime = ctx_.elapsed();
  fill_pool(pool_, *s);
  m.solution = std::move(s);
  if (ctx_.cb_result != 0)
    fail(VLN_ERROR_CALLBACK, "Optimization stopped by the callback (it returned %d)",
         ctx_.cb_result);
  // A last road that failed without any point to show stays an error.
  if (m.solution->status != VLN_STATUS_NUMERIC || m.solution->solcount > 0) return 0;
  if (last_road_ == QpRoad::kHighs && run_status_ == kHighsStatusError)
    fail(VLN_ERROR_NUMERIC, "The solver (HiGHS) failed on the model (model status %d)",
         static_cast<int>(highs_model_status_));
  if (last_road_ == QpRoad::kIpm) fail(VLN_ERROR_NUMERIC, "%s", qp_review_.why.c_str());
  return 0;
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
