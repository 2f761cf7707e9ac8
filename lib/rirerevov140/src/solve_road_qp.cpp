// The roads of a continuous QP's engines: the interior point (PIQP, qp_ipm.hpp) and HiGHS's
// active set, each on a thread of its own (a lane), alone or racing; and the order of the roads.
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

#include "qp_ipm.hpp"
#include "solve_roads.hpp"
#include "test_switches.hpp"

namespace vln {
namespace {

// An engine of a continuous QP on a thread of its own. It reads the solve's snapshot and the
// solve's shared context; what it writes is its own.
struct Lane {
  RoadKind road = RoadKind::kNone;  // kInteriorPoint or kActiveSet
  AnswerReview review;
  Solution answer;
  RoadOutcome outcome = RoadOutcome::kHandOver;
  EngineStop stop_test;  // the interior point's, with the status of the stop that ended its run
  HighsInt run_status = kHighsStatusOk;  // HiGHS: its run's status and its model's at the end
  HighsInt model_status = kHighsModelStatusNotset;
  std::atomic<bool> stop{false};  // its answer is no longer wanted
  std::thread thread;
  bool started = false, ended = false, left = false;  // under the road's mutex
  // The solve's own thread alone, once it waits no more: the lane ended and was joined (or ran
  // on that thread), so that its answer is there to read.
  bool joined = false;
  LeftEngine left_running;  // counted from when the solve leaves it running until it ends
};

// The bytes of HiGHS's active set's dense matrices where they would far outgrow the interior
// point's memory, else 0, told from sizes known before either engine starts. The active set keeps
// the reduced Hessian dense: its factor holds (n - active)^2 doubles, and as many again while it is
// factorised afresh. A column without bounds is never active and each row takes at most one
// column's place, so past as many free columns as rows that matrix grows with their square whatever
// the iterations (a 2-D Laplacian of 10^4 free columns: 0.8 GB on its first step). The interior
// point's factor is sparse: allowed kIpmFill times the KKT matrix's entries.
double active_set_outgrows(const Model &m) {
  constexpr double kDenseFloor = 256.0 * 1024 * 1024;
  constexpr double kIpmFill = 16.0;
  constexpr double kFarBeyond = 16.0;
  double free = 0.0;
  for (int j = 0; j < m.cols.committed; ++j) {
    const Column &c = m.cols.items[static_cast<size_t>(j)];
    free += c.lb <= -kInf && c.ub >= kInf;
  }
  const double k = std::max(0.0, free - m.rows.committed);
  const double dense = 2.0 * sizeof(double) * k * k;
  const double kkt = static_cast<double>(m.cols.committed) + m.rows.committed +
                     static_cast<double>(m.q_val.size() + m.committed_nnz());
  const double ipm = kIpmFill * (sizeof(double) + sizeof(int)) * kkt;
  return dense > kDenseFloor && dense > kFarBeyond * ipm ? dense : 0.0;
}

// The iterations HiGHS's active set may take on a QP: each adds or drops one bound or row of its
// working set, and a run that does not cycle ends within a few passes over the columns and rows.
double active_set_budget(const Model &m) {
  constexpr double kPasses = 10.0;
  constexpr double kFloor = 1000.0;
  if (test_switches().stall_active_set) return 1.0;
  return kFloor + kPasses * (static_cast<double>(m.cols.committed) + m.rows.committed);
}

// One road of a continuous QP: the interior point, HiGHS's active set, or both racing. In a race
// the active set starts once the interior point has had kRaceHeadStart to itself, or has handed
// over before that: the interior point answers most QPs within it, and a race costs those
// nothing. The solve's thread waits, writing the lanes' log lines and calling the POLLING
// callback where the engines have not for a while, until a lane's answer ends the road (the first
// proven answer, or a proof of infeasibility, wins; the other lane is told to stop and left to
// end on its own), every lane has handed over, or a stop or TimeLimit ends the road: the lanes
// are then told to stop, and those that do not end within kStopGrace are left running.
class QpLanes final : public Road {
 public:
  QpLanes(SolveRun &run, RoadKind kind, std::weak_ptr<void> owner)
      : run_(run), kind_(kind), owner_(std::move(owner)) {}
  RoadKind kind() const override { return kind_; }
  RoadOutcome run(HandOver &hand_over) override;

 private:
  int wait_for_lanes(std::unique_lock<std::mutex> &lock, Lane *ipm, Lane *highs);
  void start_lane(Lane &lane);
  void lane_main(Lane &lane);
  void leave_or_join(Lane &lane);
  RoadOutcome take_lanes(HandOver &hand_over, Lane *ipm, Lane *highs, int stopped);
  void run_ipm(Lane &lane);
  void put_road_answer(Lane &lane, std::vector<double> x, std::vector<double> y,
                       std::vector<double> z);
  void put_point_if_feasible(Lane &lane, std::vector<double> x, int status);
  void run_active_set(Lane &lane);
  void check_claim(Lane &lane);

  SolveRun &run_;
  const Acceptance *acceptance_ = nullptr;  // the hand-over's, while the lanes run
  RoadKind kind_;
  std::weak_ptr<void> owner_;  // the solve, which a lane keeps alive while it runs
  Lane ipm_, highs_;
  std::mutex mutex_;
  std::condition_variable lane_ended_;
};

RoadOutcome QpLanes::run(HandOver &hand_over) {
  // No lane starts once a stop was asked or TimeLimit is spent.
  if (int stopped = run_.stop_status()) return hand_over.end_roads(stopped);
  if (test_switches().skip_engines) return hand_over.skip(kind_);
  Lane *ipm = kind_ == RoadKind::kActiveSet ? nullptr : &ipm_;
  Lane *highs = kind_ == RoadKind::kInteriorPoint ? nullptr : &highs_;
  if (kind_ == RoadKind::kRace) {
    if (const double bytes = active_set_outgrows(run_.solved())) {
      char line[160];
      std::snprintf(line, sizeof line,
                    "HiGHS's active set stays out of the race: its dense matrices would take "
                    "about %.0f MB\n",
                    bytes / (1024.0 * 1024.0));
      route_log_text(run_.ctx, line);
      highs = nullptr;
    }
  }
  acceptance_ = &hand_over.acceptance();
  for (Lane *lane : {ipm, highs}) {
    if (lane == nullptr) continue;
    lane->road = lane == ipm ? RoadKind::kInteriorPoint : RoadKind::kActiveSet;
    lane->stop_test = EngineStop{&run_, &lane->stop, 0};
  }
  run_.ctx.highs_stop.store(false);
  std::unique_lock lock(mutex_);
  const int stopped = wait_for_lanes(lock, ipm, highs);
  bool any_left = false;
  for (Lane *lane : {ipm, highs}) {
    if (lane == nullptr) continue;
    leave_or_join(*lane);
    any_left = any_left || lane->left;
  }
  lock.unlock();
  write_relayed_log_lines();
  // From here on nothing of a lane left running reaches the log or the user's callback.
  // HiGHS's stop stays asked: a HiGHS lane left running ends at its next interrupt point.
  if (any_left) cut_off_lanes(run_.ctx);
  return take_lanes(hand_over, ipm, highs, stopped);
}

// Starts the lanes and waits, with lock held, until the road ends; the status of the stop that
// ended it, 0 for none.
int QpLanes::wait_for_lanes(std::unique_lock<std::mutex> &lock, Lane *ipm, Lane *highs) {
  constexpr auto kRaceHeadStart = std::chrono::milliseconds(250);
  constexpr auto kPoll = std::chrono::milliseconds(20);
  constexpr auto kStopGrace = std::chrono::milliseconds(400);
  const auto head_start_end = std::chrono::steady_clock::now() + kRaceHeadStart;
  lock.unlock();
  start_lane(ipm != nullptr ? *ipm : *highs);
  lock.lock();
  auto ends_road = [](const Lane *l) {
    return l != nullptr && l->ended && l->outcome != RoadOutcome::kHandOver;
  };
  for (;;) {
    if (ends_road(ipm) || ends_road(highs)) return 0;
    const bool ipm_over = ipm == nullptr || ipm->ended;
    if (ipm_over && (highs == nullptr || highs->ended)) return 0;
    // An interior point that handed over (its answer refused after its second run, or given up)
    // ends the race: the model goes on to the conic engine at once rather than wait for an active
    // set whose iterations, each dense in the columns strictly inside their bounds, can take
    // minutes on a model the interior point reads in a second.
    if (ipm != nullptr && highs != nullptr && ipm->ended) return 0;
    if (highs != nullptr && !highs->started &&
        (ipm_over || std::chrono::steady_clock::now() >= head_start_end)) {
      lock.unlock();
      start_lane(*highs);
      lock.lock();
      continue;
    }
    lock.unlock();
    write_relayed_log_lines();
    // The engines call the POLLING callback at their interrupt points; where they have not for a
    // while (HiGHS loading a large model, say), the solve calls it itself.
    poll_if_quiet(run_.ctx);
    const int stopped = run_.stop_status();
    lock.lock();
    if (stopped != 0) {
      // Both engines see the stop themselves, and end with their points where they can.
      lane_ended_.wait_for(lock, kStopGrace, [&] {
        return (ipm == nullptr || !ipm->started || ipm->ended) &&
               (highs == nullptr || !highs->started || highs->ended);
      });
      return stopped;
    }
    auto until = std::chrono::steady_clock::now() + kPoll;
    if (highs != nullptr && !highs->started) until = std::min(until, head_start_end);
    lane_ended_.wait_until(lock, until);
  }
}

// One engine's run on its lane: the thread keeps the solve (and with it the snapshot and the
// model) alive until the run ends, whether or not the solve still waits for it.
void QpLanes::start_lane(Lane &lane) {
  {
    std::lock_guard lock(mutex_);
    lane.started = true;
  }
  try {
    std::shared_ptr<void> owner = owner_.lock();
    if (owner == nullptr) throw std::bad_weak_ptr();
    lane.thread = std::thread([owner = std::move(owner), this, &lane] { lane_main(lane); });
  } catch (...) {
    // No thread to run it on: it runs here, and the solve waits for it.
    lane_main(lane);
  }
}

void QpLanes::lane_main(Lane &lane) {
  {
    LaneThread mark(run_.ctx);
    if (test_switches().hold_lanes)
      while (!lane.stop.load() && run_.stop_status() == 0)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    try {
      if (!lane.stop.load()) {
        if (lane.road == RoadKind::kInteriorPoint)
          run_ipm(lane);
        else
          run_active_set(lane);
      }
      lane.outcome = HandOver::settle(lane.road, *acceptance_, lane.review, lane.answer);
    } catch (...) {
      lane.answer = Solution{};
      lane.answer.status = VLN_STATUS_NUMERIC;
      lane.outcome = RoadOutcome::kHandOver;
      // The text allocates: memory that ran out may run out again here, and nothing may leave
      // the lane's thread.
      try {
        lane.review.why = "The engine failed";
      } catch (...) {
        lane.review.why.clear();
      }
    }
  }
  std::lock_guard lock(mutex_);
  lane.ended = true;
  lane_ended_.notify_all();
  if (lane.left) lane.left_running.end();
}

// A lane the solve no longer waits for: joined when it has ended, else told to stop and left to
// end on its own, counted as left running (freeing the model waits for it, and so does the
// program's end). Called with mutex_ held.
void QpLanes::leave_or_join(Lane &lane) {
  if (!lane.thread.joinable()) {
    lane.joined = lane.started && lane.ended;  // never started, or ran on this thread
    return;
  }
  if (lane.ended) {
    lane.thread.join();
    lane.joined = true;
    return;
  }
  lane.stop.store(true);
  if (lane.road == RoadKind::kActiveSet) run_.ctx.highs_stop.store(true);
  lane.left = true;
  lane.left_running.leave(run_.model.get());
  lane.thread.detach();
}

// The road's answer from its lanes: that of the lane whose answer ended the road, else, after a
// stop, the stop's status, else (every lane handed over) the interior point's, with both reasons.
// The other lane's iterations count, and its point stands among the roads' points.
RoadOutcome QpLanes::take_lanes(HandOver &hand_over, Lane *ipm, Lane *highs, int stopped) {
  auto ended_road = [](const Lane *l) {
    return l != nullptr && l->joined && l->outcome != RoadOutcome::kHandOver;
  };
  Lane *winner = ended_road(ipm) ? ipm : ended_road(highs) ? highs : nullptr;
  if (winner == nullptr && stopped == 0) winner = ipm != nullptr ? ipm : highs;
  for (Lane *lane : {ipm, highs})
    if (lane != nullptr && lane != winner && lane->joined) hand_over.keep(lane->answer);
  if (winner == nullptr) return hand_over.end_roads(stopped);
  Lane *other = winner == ipm ? highs : ipm;
  if (other != nullptr && other->started && winner->outcome == RoadOutcome::kAnswer)
    route_log_text(run_.ctx, winner == highs ? "HiGHS's active set answered first; the interior "
                                               "point was stopped\n"
                                             : "The interior point answered first; HiGHS's "
                                               "active set was stopped\n");
  if (winner->outcome == RoadOutcome::kHandOver && other != nullptr && other->joined)
    winner->review.why += "; " + other->review.why;  // neither was kept
  else if (winner->outcome == RoadOutcome::kHandOver && other != nullptr && other->started)
    route_log_text(run_.ctx, "The interior point handed over; HiGHS's active set was stopped\n");
  // Should its answer stay the solve's without a point, its failure is the call's.
  RoadFailure failure;
  if (winner == ipm) {
    failure = {VLN_ERROR_NUMERIC, winner->review.why, true};
  } else if (winner->run_status == kHighsStatusError) {
    char text[96];
    std::snprintf(text, sizeof text, "The solver (HiGHS) failed on the model (model status %d)",
                  static_cast<int>(winner->model_status));
    failure = {VLN_ERROR_NUMERIC, text, true};
  }
  return hand_over.take(winner->road, std::move(winner->review), std::move(winner->answer),
                        winner->outcome, std::move(failure));
}

// The interior point. Its converged answer is kept once the optimality check proves it; what
// else ends it is read by the hand-over's settle.
void QpLanes::run_ipm(Lane &lane) {
  AnswerReview &review = lane.review;
  Solution &answer = lane.answer;
  IpmSettings settings;
  settings.feas_tol = acceptance_->feas_tol;
  settings.opt_tol = acceptance_->opt_tol;
  settings.iteration_limit = acceptance_->iteration_limit;
  settings.stop = &EngineStop::asked;
  settings.stop_data = &lane.stop_test;
  const Model &m = run_.solved();
  char line[200];
  std::snprintf(line, sizeof line,
                "Interior point (PIQP %s) on %d rows, %d columns, %zu matrix nonzeros and %zu "
                "quadratic terms\n",
                kIpmVersion, m.rows.committed, m.cols.committed, m.committed_nnz(), m.q_val.size());
  route_log_text(run_.ctx, line);
  const double started = run_.ctx.elapsed();
  IpmAnswer a = solve_qp_with_ipm(m, settings);
  if (lane.stop.load()) return;  // nobody reads its answer
  std::snprintf(line, sizeof line, "Interior point: %s after %.0f iterations in %.2f s\n",
                ipm_outcome_text(a.outcome), a.iterations, run_.ctx.elapsed() - started);
  route_log_text(run_.ctx, line);
  answer = Solution{};
  answer.by_ipm = true;
  review.verdict = QpVerdict::kKeep;
  const StopTest stop{&EngineStop::asked, &lane.stop_test};
  auto proves = [&](const IpmAnswer &p) {
    if (test_switches().refuse_interior_point) {
      review.why = "fails the optimality check (VLN_TEST_SWITCHES=refuse_interior_point)";
      return false;
    }
    return check_qp_point(m, p.x, p.z, p.y, true, run_.seconds_left(), run_.ctx.elapsed() - started,
                          stop, *acceptance_, review);
  };
  bool proven = a.outcome == IpmOutcome::kSolved && proves(a);
  if (a.outcome == IpmOutcome::kSolved && !proven) {
    // The check refused the converged point: the log says why, and PIQP runs once more with its
    // objective scaled to coefficients of about 1 and its tolerances tighter, which meets the
    // check where the first run's absolute tolerances were loose beside the objective's size.
    route_log_text(run_.ctx, ("Interior point: its answer " + review.why + "\n").c_str());
    const std::string refused = review.why;
    IpmSettings again = settings;
    again.scale_objective = true;
    again.feas_tol *= kCheck.tighter_pass;
    again.opt_tol *= kCheck.tighter_pass;
    again.iteration_limit = settings.iteration_limit - a.iterations;
    if (again.iteration_limit >= 1.0 && run_.stop_status() == 0) {
      std::snprintf(line, sizeof line,
                    "Interior point: running again with the objective scaled and tolerances "
                    "%.0e, %.0e\n",
                    again.feas_tol, again.opt_tol);
      route_log_text(run_.ctx, line);
      const double again_started = run_.ctx.elapsed();
      IpmAnswer b = solve_qp_with_ipm(m, again);
      if (lane.stop.load()) return;
      std::snprintf(line, sizeof line, "Interior point: %s after %.0f iterations in %.2f s\n",
                    ipm_outcome_text(b.outcome), b.iterations, run_.ctx.elapsed() - again_started);
      route_log_text(run_.ctx, line);
      b.iterations += a.iterations;
      if (b.outcome == IpmOutcome::kSolved && proves(b)) {
        a = std::move(b);
        proven = true;
      } else {
        if (b.outcome == IpmOutcome::kSolved)
          route_log_text(run_.ctx, ("Interior point: its answer " + review.why + "\n").c_str());
        a.iterations = b.iterations;
        review.why = refused;
      }
    }
    if (!proven) {
      answer.bar_itercount = a.iterations;
      review.why = "The interior point's answer " + refused;
      review.verdict = QpVerdict::kNextRoad;
      put_point_if_feasible(lane, std::move(a.x), VLN_STATUS_NUMERIC);
      return;
    }
  }
  answer.bar_itercount = a.iterations;
  switch (a.outcome) {
    case IpmOutcome::kSolved:
      answer.status = VLN_STATUS_OPTIMAL;
      put_road_answer(lane, std::move(a.x), std::move(a.y), std::move(a.z));
      return;
    case IpmOutcome::kPrimalInfeasible:
      answer.status = VLN_STATUS_INFEASIBLE;
      check_claim(lane);
      return;
    case IpmOutcome::kDualInfeasible:
      // Its certificate is a direction of unbounded descent if the rows can be met at all.
      answer.status = VLN_STATUS_INF_OR_UNBD;
      return;
    case IpmOutcome::kIterationLimit:
      // settle keeps ITERATION_LIMIT only when the user's IterationLimit was set.
      put_point_if_feasible(lane, std::move(a.x), VLN_STATUS_ITERATION_LIMIT);
      return;
    case IpmOutcome::kStopped:
      put_point_if_feasible(
          lane, std::move(a.x),
          lane.stop_test.status != 0 ? lane.stop_test.status : VLN_STATUS_INTERRUPTED);
      return;
    case IpmOutcome::kEngineGaveUp:
      review.why = "The interior point gave up: " + a.why;
      review.verdict = QpVerdict::kNextRoad;
      put_point_if_feasible(lane, std::move(a.x), VLN_STATUS_NUMERIC);
      return;
    case IpmOutcome::kFailed:
      review.why = "The interior point failed: " + a.why;
      review.verdict = QpVerdict::kNextRoad;
      answer.status = VLN_STATUS_NUMERIC;
      return;
  }
}

// The answer of a road whose point the check proved optimal, with its multipliers (or the point
// and multipliers of the check's own proof).
void QpLanes::put_road_answer(Lane &lane, std::vector<double> x, std::vector<double> y,
                              std::vector<double> z) {
  const Model &m = run_.solved();
  Solution &answer = lane.answer;
  if (lane.review.proven && !lane.review.x.empty()) x = std::move(lane.review.x);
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
void QpLanes::put_point_if_feasible(Lane &lane, std::vector<double> x, int status) {
  lane.answer.status = status;
  const Model &m = run_.solved();
  const double tol = acceptance_->feas_tol;
  if (!meets_model(m, x, tol)) return;
  lane.answer.solcount = 1;
  const double obj = objective_at(m, x);  // before x moves away
  put_point(m, std::move(x), obj, lane.answer);
}

// HiGHS's active set with what is left of TimeLimit; its answer with duals and a basis when the
// check proves it, else without them. Its instance lives and ends on the lane's thread (see
// highs_thread.hpp).
void QpLanes::run_active_set(Lane &lane) {
  lane.answer = Solution{};
  const Model &m = run_.solved();
  void *h = nullptr;
  try {
    h = new_highs(run_, m);
  } catch (...) {
    // Its instance or the model's copy could not be made: the next road takes over.
    lane.review.why = "HiGHS could not take the QP";
    lane.review.verdict = QpVerdict::kNextRoad;
    lane.answer.status = VLN_STATUS_NUMERIC;
    return;
  }
  std::unique_ptr<void, void (*)(void *)> own(h, Highs_destroy);
  // Loading a large model takes a while and asks nothing: a stop or a lost race meanwhile ends
  // the lane before HiGHS starts.
  if (lane.stop.load()) return;
  if (int stopped = run_.stop_status()) {
    lane.answer.status = stopped;
    lane.review.verdict = QpVerdict::kKeep;
    return;
  }
  // The active set's iterations are bounded by a budget that follows the model's size, or by the
  // user's IterationLimit where that is less: a run that cycles (on a degenerate QP it can take
  // millions of iterations without moving) ends there and hands over.
  const double budget = active_set_budget(m);
  const bool users_limit = acceptance_->iteration_limit <= budget;
  Highs_setIntOptionValue(
      h, "qp_iteration_limit",
      static_cast<HighsInt>(users_limit ? std::max(0.0, acceptance_->iteration_limit) : budget));
  lane.run_status = run_highs(run_, h, m);
  if (lane.stop.load()) return;  // nobody reads its answer
  lane.model_status = Highs_getModelStatus(h);
  if (lane.model_status == kHighsModelStatusIterationLimit && !users_limit) {
    char why[120];
    std::snprintf(why, sizeof why, "HiGHS's active set spent its budget of %.0f iterations",
                  budget);
    route_log_text(run_.ctx, (std::string(why) + "\n").c_str());
    lane.review.why = why;
    lane.review.verdict = QpVerdict::kNextRoad;
    lane.answer.status = VLN_STATUS_NUMERIC;
    return;
  }
  review_highs_qp(h, lane.run_status, m, run_.seconds_left(), {&EngineStop::asked, &lane.stop_test},
                  *acceptance_, lane.review);
  lane.answer.is_mip = run_.is_mip;
  collect_solution(run_, h, m, lane.answer, lane.review);
  if (lane.review.verdict == QpVerdict::kNextRoad) demote_unverified(lane.answer);
  if (lane.review.verdict == QpVerdict::kKeep) check_claim(lane);
}

// An engine's word that the QP is infeasible or unbounded ends the road only where it stands
// (judge_claim); otherwise the lane hands over.
void QpLanes::check_claim(Lane &lane) {
  const ProofSettings settings{acceptance_->feas_tol, acceptance_->opt_tol, run_.seconds_left(),
                               StopTest{&EngineStop::asked, &lane.stop_test}};
  judge_claim(run_.solved(), settings, lane.review, lane.answer);
  if (lane.answer.status == VLN_STATUS_INTERRUPTED && lane.stop_test.status != 0)
    lane.answer.status = lane.stop_test.status;
  if (lane.review.verdict == QpVerdict::kNextRoad)
    lane.review.why =
        (lane.road == RoadKind::kInteriorPoint ? "The interior point " : "HiGHS's active set ") +
        lane.review.why;
}

// Whether the interior point and the active set may race: Threads allows two threads and the
// process may run on two cores (its affinity, which taskset and container limits narrow).
bool race_allowed(const Model &m) {
  int threads = 0;
  {
    std::lock_guard lock(m.env->mutex);
    threads = m.env->int_param(ParamId::kThreads);
  }
  if (threads == 1) return false;
  cpu_set_t cores;
  if (sched_getaffinity(0, sizeof cores, &cores) != 0)
    return std::thread::hardware_concurrency() >= 2;
  return CPU_COUNT(&cores) >= 2;
}

}  // namespace

std::unique_ptr<Road> make_qp_road(SolveRun &run, RoadKind kind, std::weak_ptr<void> owner) {
  return std::make_unique<QpLanes>(run, kind, std::move(owner));
}

// Method 0 and 1 (the simplex methods of an LP) put HiGHS's active set first, whose answer comes
// with a basis; Method 2 (barrier) leaves it out. Otherwise both engines race where two threads
// are allowed (the active set stays out of a race where its dense matrices would far outgrow the
// interior point's factor: see active_set_outgrows), else the interior point comes first: on the
// Maros-Meszaros set it solves every instance, most in milliseconds, where the active set's work
// grows with the columns strictly inside their bounds; where its factorisation fills in and few
// columns end strictly inside their bounds (a random sparse B'B), the active set is the faster by
// far. Where the interior point hands over, the conic interior point takes the QP next (a conic
// problem whose only cone is the nonnegative one; in a race the active set is then stopped): a
// third engine, with its own equilibration and starts, whose answers and certificates are checked
// on the model as written, bounded in its work as the active set is not (each of its iterations is
// dense in the columns strictly inside their bounds); then the active set, where one thread runs
// the engines in turn, and SCIP.
std::vector<RoadKind> qp_road_order(const Model &m, int method) {
  switch (method) {
    case 0:
    case 1:
      return {RoadKind::kActiveSet, RoadKind::kInteriorPoint, RoadKind::kConvexQcqp,
              RoadKind::kScip};
    case 2:
      return {RoadKind::kInteriorPoint, RoadKind::kConvexQcqp, RoadKind::kScip};
    default:
      if (race_allowed(m)) return {RoadKind::kRace, RoadKind::kConvexQcqp, RoadKind::kScip};
      return {RoadKind::kInteriorPoint, RoadKind::kConvexQcqp, RoadKind::kActiveSet,
              RoadKind::kScip};
  }
}

}  // namespace vln
