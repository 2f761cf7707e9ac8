// Solving with SCIP: the run on a solver thread, parameters, log and callbacks, and results.
#include "scip_solve.hpp"

#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "acceptance.hpp"
#include "pool_search.hpp"
#include "process_stop.hpp"
#include "qp_check.hpp"
#include "scip_api.hpp"
#include "scip_build.hpp"
#include "scip_memory.hpp"

namespace vln {
namespace {

using namespace scip;

struct Run;

// The run on this solver thread, for SCIP's process-wide error printer, and whether SCIP reported
// an allocation that failed during it: the LP solver's failure to allocate reaches SCIP's caller
// as an LP error, told apart from a numerical one only by its message.
thread_local Run *tl_run = nullptr;
thread_local bool tl_memory_failed = false;

void on_error(void *, FILE *, const char *msg);

double from_scip(double v, double inf) {
  if (v >= inf) return VLN_INFINITY;
  if (v <= -inf) return -VLN_INFINITY;
  return v;
}

int map_status(int status, bool cutoff_set) {
  switch (status) {
    case kOptimal:
    case kGapLimit:  // within MIPGap/MIPGapAbs, as HiGHS reports it
      return VLN_STATUS_OPTIMAL;
    case kInfeasible:
      return cutoff_set ? VLN_STATUS_CUTOFF : VLN_STATUS_INFEASIBLE;
    case kUnbounded:
      return VLN_STATUS_UNBOUNDED;
    case kInfOrUnbd:
      return VLN_STATUS_INF_OR_UNBD;
    case kUserInterrupt:
    case kTerminate:
    case kRestartLimit:
      return VLN_STATUS_INTERRUPTED;
    case kNodeLimit:
    case kTotalNodeLimit:
    case kStallNodeLimit:
      return VLN_STATUS_NODE_LIMIT;
    case kTimeLimit:
      return VLN_STATUS_TIME_LIMIT;
    case kMemLimit:
      return VLN_STATUS_MEM_LIMIT;
    case kPrimalLimit:
    case kDualLimit:
      return VLN_STATUS_USER_OBJ_LIMIT;
    case kSolLimit:
    case kBestSolLimit:
      return VLN_STATUS_SOLUTION_LIMIT;
    default:
      return VLN_STATUS_NUMERIC;
  }
}

class ScipHooks;
class Watchdog;

// One SCIP run, on a solver thread, and what it shares with the solve that waits for it (on the
// solve's own thread, which calls the POLLING callback meanwhile and asks the stop test). SCIP
// looks at a stop only between its steps, some of which take seconds on a large model (a round
// of its presolve, its first LP, its set-up of the nonlinear constraints): once a stop or TimeLimit
// has ended the run and SCIP has not come back within kLeaveGrace, the solve stops waiting
// (leaves) with the best point the run has reported, and SCIP, interrupted, ends on its own. The
// run reaches the solve (its model, context and log) only through Reach, while the gate is open:
// it closes when the run publishes its answer or the solve leaves. The run is shared by both
// threads and freed by the last.
struct Run {
  Run(const Api &a, const Model &model, SolveContext &c, const ScipSettings &st)
      : api(a), m(model), ctx(c), settings(st) {}

  const Api &api;
  const Model &m;
  SolveContext &ctx;
  const ScipSettings settings;
  std::chrono::steady_clock::time_point deadline = std::chrono::steady_clock::time_point::max();
  Solution answer;                           // the run's, which the solve takes once published
  const std::vector<Var *> *vars = nullptr;  // the model's columns, once built
  ScipHooks *hooks = nullptr;                // with a user callback
  Watchdog *watchdog = nullptr;              // while SCIPsolve runs
  bool deadline_passed = false;              // the watchdog ended SCIPsolve at its deadline
  bool candidates_by_handler = false;        // MIPSOL comes from the constraint handler
  bool failed = false;
  int code = 0;
  std::string text;
  // The status of the stop that ends the run (0 while none): set by whoever asks the stop test
  // first, read by SCIP's set-up, the event handler and the watchdog.
  std::atomic<int> stop_status{0};

  std::shared_mutex gate;  // held shared by Reach, exclusively to close it
  std::atomic<bool> closed{false};
  std::mutex mutex;
  std::condition_variable published;  // answered, under mutex
  bool answered = false;              // under mutex: the answer is the solve's to take
  bool task_done = false;             // under mutex: the solver thread is done with SCIP
  // SCIP's best point so far (from its events), for the solve should it leave; under mutex.
  std::vector<double> best_x;
  double best_obj = 0.0;
  LeftEngine left_running;  // counted while the solver thread runs on after the solve returned
};

// Held while a thread other than the solve's reaches the solve through its run: the run's gate,
// shared, taken once per run however deeply SCIP's calls nest on the thread. open() is false once
// the gate has closed; nothing of the solve is touched then.
thread_local Run *tl_reached = nullptr;
class Reach {
 public:
  explicit Reach(Run &run) : run_(run), outer_(tl_reached) {
    if (outer_ == &run) return;
    lock_ = std::shared_lock(run.gate);
    tl_reached = &run;
  }
  ~Reach() { tl_reached = outer_; }
  Reach(const Reach &) = delete;
  Reach &operator=(const Reach &) = delete;
  bool open() const { return !run_.closed.load(); }

 private:
  Run &run_;
  Run *outer_;
  std::shared_lock<std::shared_mutex> lock_;
};

// The stop test of a run, asked by the solve's thread, or under Reach: the status of the stop
// that ends it (INTERRUPTED, TIME_LIMIT, or the limit a callback set), 0 for none; once given,
// the same for good.
int poll_stop(Run &run) {
  if (int status = run.stop_status.load()) return status;
  SolveContext &c = run.ctx;
  int status = 0;
  if (c.model->stop_requested() || c.stop.load())
    status = VLN_STATUS_INTERRUPTED;
  else if (callback_limit_reached(c))
    status = c.limit_status;
  else if (std::chrono::steady_clock::now() >= run.deadline)
    status = VLN_STATUS_TIME_LIMIT;
  if (status == 0) return 0;
  int none = 0;
  run.stop_status.compare_exchange_strong(none, status);
  return run.stop_status.load();
}

// A row from the user's callback: terms over model columns, sense and right-hand side.
struct UserRow {
  std::vector<int> ind;
  std::vector<double> val;
  char sense;
  double rhs;
  bool added = false;  // a lazy row made a SCIP constraint
};

// Stops a SCIP run from outside its thread once it is past its deadline or asked to stop. SCIP
// looks at both only between its steps, and the LP solver inside it measures the time limit SCIP
// hands it on a clock that falls behind the wall clock on a busy machine (a root LP given 27 s
// ran 35 s), so that a long LP would run past TimeLimit and a stop would wait for it; an
// interrupted LP ends within an iteration. SCIP's interrupt is set again at every look, as
// SCIPsolve clears it when it starts and once it has stopped on it; SCIP's LP is interrupted
// once it exists (SCIP solves: the event handler says so). The watchdog touches SCIP only until
// it is destroyed, before SCIPsolve's caller goes on.
class Watchdog {
 public:
  using Clock = std::chrono::steady_clock;
  Watchdog(const Api &api, SCIP *scip, Run &run, Clock::time_point deadline)
      : api_(api), scip_(scip), run_(run), deadline_(deadline), thread_([this] { watch(); }) {}
  ~Watchdog() {
    {
      std::lock_guard guard(mutex_);
      done_ = true;
    }
    wake_.notify_one();
    thread_.join();
  }
  Watchdog(const Watchdog &) = delete;
  Watchdog &operator=(const Watchdog &) = delete;

  // Called on SCIP's thread from the event handler once SCIP solves.
  void solving() { solving_.store(true, std::memory_order_release); }
  // Whether the watchdog stopped SCIP for its deadline.
  bool ended_by_deadline() const { return by_deadline_.load(); }

 private:
  // How often the stop test is asked.
  static constexpr std::chrono::milliseconds kPoll{20};

  void watch() {
    std::unique_lock lock(mutex_);
    bool lp_interrupted = false;
    while (!done_) {
      wake_.wait_for(lock, kPoll, [&] { return done_; });
      if (done_) break;
      const bool late = Clock::now() >= deadline_;
      int status;
      {
        Reach reach(run_);
        // A run the solve no longer waits for is ended as soon as SCIP looks.
        status = reach.open() ? poll_stop(run_) : VLN_STATUS_INTERRUPTED;
      }
      if (!late && status == 0) continue;
      if (!by_deadline_.load()) by_deadline_.store(late || status == VLN_STATUS_TIME_LIMIT);
      api_.SCIPinterruptSolve(scip_);
      if (!lp_interrupted && solving_.load(std::memory_order_acquire)) {
        api_.SCIPinterruptLP(scip_, 1);
        lp_interrupted = true;
      }
    }
  }

  const Api &api_;
  SCIP *scip_;
  Run &run_;
  Clock::time_point deadline_;
  std::mutex mutex_;
  std::condition_variable wake_;
  bool done_ = false;
  std::atomic<bool> solving_{false}, by_deadline_{false};
  std::thread thread_;  // last: it starts once the members it reads are made
};

// Cuts, lazy rows and proposals of the user's callback on SCIP. A lazy row becomes a linear
// constraint of the running solve, a cut a row of the node LP; a proposal is completed from the
// incumbent (or the columns' bounds) and tried as a solution.
class ScipHooks : public CallbackHooks {
 public:
  ScipHooks(Run &run, ScipModel &sm) : run_(run), sm_(sm), a_(sm.api) {}

  Run &run() { return run_; }

  void add_row(bool cut, int n, const int *ind, const double *val, char sense,
               double rhs) override {
    if (!cut && !run_.settings.lazy)
      fail(VLN_ERROR_NOT_SUPPORTED,
           "Lazy constraints need the parameter LazyConstraints=1 set before the solve");
    if (cut && !run_.settings.lazy && !run_.settings.precrush)
      fail(VLN_ERROR_NOT_SUPPORTED, "Cuts need the parameter PreCrush=1 set before the solve");
    UserRow r{std::vector<int>(ind, ind + n), std::vector<double>(val, val + n), sense, rhs};
    (cut ? cuts_ : lazies_).push_back(std::move(r));
  }

  double propose(const std::vector<double> &x, bool now) override {
    if (!now) {
      proposal_ = x;
      return VLN_INFINITY;
    }
    return try_solution(x);
  }

  // Tries the proposal kept by the last user call, if any.
  void submit_pending() {
    if (proposal_.empty()) return;
    std::vector<double> x;
    x.swap(proposal_);
    try_solution(x);
  }

  // Column values of sol (null: the current LP or pseudo solution).
  std::vector<double> values(Sol *sol) {
    const std::vector<Var *> &v = sol == nullptr ? transformed() : sm_.vars;
    std::vector<double> x(v.size());
    for (size_t j = 0; j < v.size(); ++j) x[j] = a_.SCIPgetSolVal(sm_.scip, sol, v[j]);
    return x;
  }

  // Whether the candidate x satisfies every lazy row; when it does and the user may be asked,
  // the MIPSOL callback sees it and may add rows that cut it off.
  bool judge(const std::vector<double> &x, bool ask_user) {
    for (const UserRow &r : lazies_)
      if (violated(r, x)) return false;
    if (!ask_user || in_user_ || x == accepted_) return true;
    size_t before = lazies_.size();
    in_user_ = true;
    call_user_callback(run_.ctx, VLN_CB_MIPSOL, x.data(), static_cast<int>(x.size()),
                       objective_at(run_.m, x));
    in_user_ = false;
    submit_pending();
    for (size_t k = before; k < lazies_.size(); ++k)
      if (violated(lazies_[k], x)) return false;
    accepted_ = x;
    return true;
  }

  // The MIPNODE call with the node relaxation; returns the plugin result.
  int node(Sepa *sepa) {
    if (in_user_) return kDidNotRun;
    std::vector<double> x = values(nullptr);
    in_user_ = true;
    call_user_node_callback(run_.ctx, x.data());
    in_user_ = false;
    submit_pending();
    int ncuts = add_cuts(sepa);
    int ncons = add_lazies();
    return ncons > 0 ? kConsAdded : ncuts > 0 ? kSeparated : kDidNotFind;
  }

  // Lazy rows not yet in SCIP become constraints; returns how many.
  int add_lazies() {
    int added = 0;
    double inf = a_.SCIPinfinity(sm_.scip);
    for (UserRow &r : lazies_) {
      if (r.added) continue;
      std::vector<Var *> v = row_vars(r);
      double lhs = r.sense == VLN_LESS_EQUAL ? -inf : r.rhs;
      double rhs = r.sense == VLN_GREATER_EQUAL ? inf : r.rhs;
      Cons *cons = nullptr;
      int n = static_cast<int>(v.size());
      sm_.check(a_.SCIPcreateConsBasicLinear(sm_.scip, &cons, "vln_lazy", n, v.data(), r.val.data(),
                                             lhs, rhs),
                "a lazy constraint");
      Retcode rc = a_.SCIPaddCons(sm_.scip, cons);
      a_.SCIPreleaseCons(sm_.scip, &cons);
      sm_.check(rc, "a lazy constraint");
      r.added = true;
      ++added;
    }
    return added;
  }

 private:
  const std::vector<Var *> &transformed() {
    if (tvars_.empty()) {
      tvars_.resize(sm_.vars.size());
      for (size_t j = 0; j < tvars_.size(); ++j)
        sm_.check(a_.SCIPgetTransformedVar(sm_.scip, sm_.vars[j], &tvars_[j]), "a column");
    }
    return tvars_;
  }

  std::vector<Var *> row_vars(const UserRow &r) {
    const std::vector<Var *> &t = transformed();
    std::vector<Var *> v(r.ind.size());
    for (size_t k = 0; k < v.size(); ++k) v[k] = t[static_cast<size_t>(r.ind[k])];
    return v;
  }

  bool violated(const UserRow &r, const std::vector<double> &x) const {
    double a = 0.0;
    for (size_t k = 0; k < r.ind.size(); ++k) a += r.val[k] * x[static_cast<size_t>(r.ind[k])];
    double tol = run_.settings.feas_tol * std::max(1.0, std::fabs(r.rhs));
    if (r.sense == VLN_LESS_EQUAL) return a > r.rhs + tol;
    if (r.sense == VLN_GREATER_EQUAL) return a < r.rhs - tol;
    return std::fabs(a - r.rhs) > tol;
  }

  int add_cuts(Sepa *sepa) {
    int added = 0;
    double inf = a_.SCIPinfinity(sm_.scip);
    for (UserRow &r : cuts_) {
      std::vector<Var *> v = row_vars(r);
      double lhs = r.sense == VLN_LESS_EQUAL ? -inf : r.rhs;
      double rhs = r.sense == VLN_GREATER_EQUAL ? inf : r.rhs;
      scip::Row *row = nullptr;
      sm_.check(a_.SCIPcreateEmptyRowSepa(sm_.scip, &row, sepa, "vln_cut", lhs, rhs, 0, 0, 1),
                "a cut");
      Bool infeasible = 0;
      Retcode rc =
          a_.SCIPaddVarsToRow(sm_.scip, row, static_cast<int>(v.size()), v.data(), r.val.data());
      if (rc == kOkay) rc = a_.SCIPaddRow(sm_.scip, row, 1, &infeasible);
      a_.SCIPreleaseRow(sm_.scip, &row);
      sm_.check(rc, "a cut");
      ++added;
    }
    cuts_.clear();
    return added;
  }

  // The proposal with its missing values taken from the incumbent (else the nearest bound to 0),
  // tried as a solution: its objective when it is one, VLN_INFINITY otherwise.
  double try_solution(std::vector<double> x) {
    Sol *best = a_.SCIPgetBestSol(sm_.scip);
    for (size_t j = 0; j < x.size(); ++j) {
      if (x[j] != VLN_UNDEFINED) continue;
      const Column &c = run_.m.cols.items[j];
      x[j] = best != nullptr ? a_.SCIPgetSolVal(sm_.scip, best, sm_.vars[j])
                             : std::min(std::max(0.0, c.lb), c.ub);
    }
    const std::vector<Var *> &t = transformed();
    Sol *sol = nullptr;
    sm_.check(a_.SCIPcreateSol(sm_.scip, &sol, nullptr), "a proposed solution");
    for (size_t j = 0; j < x.size(); ++j) a_.SCIPsetSolVal(sm_.scip, sol, t[j], x[j]);
    // A point SCIP holds already is not stored again, yet it is a solution: checked instead.
    Bool stored = 0, feasible = 0;
    Retcode rc = a_.SCIPtrySol(sm_.scip, sol, 0, 0, 1, 1, 1, &stored);
    if (rc == kOkay && stored == 0) rc = a_.SCIPcheckSol(sm_.scip, sol, 0, 0, 1, 1, 1, &feasible);
    a_.SCIPfreeSol(sm_.scip, &sol);
    sm_.check(rc, "a proposed solution");
    return stored != 0 || feasible != 0 ? objective_at(run_.m, x) : VLN_INFINITY;
  }

  Run &run_;
  ScipModel &sm_;
  const Api &a_;
  std::vector<Var *> tvars_;
  std::vector<UserRow> lazies_, cuts_;
  std::vector<double> proposal_, accepted_;
  bool in_user_ = false;
};

ScipHooks &hooks_of(Conshdlr *h) {
  return *static_cast<ScipHooks *>(library(nullptr)->SCIPconshdlrGetData(h));
}

// Enforcement of an integral LP (or pseudo) solution: lazy rows that cut it off go in.
Retcode enforce(Conshdlr *h, Bool solinfeasible, int *result) {
  try {
    ScipHooks &hk = hooks_of(h);
    Reach reach(hk.run());
    if (!reach.open()) {
      *result = kFeasible;  // nobody waits for the run, which ends at SCIP's next look
      return kOkay;
    }
    std::vector<double> x = hk.values(nullptr);
    if (hk.judge(x, solinfeasible == 0)) {
      *result = kFeasible;
    } else {
      *result = hk.add_lazies() > 0 ? kConsAdded : kInfeasible_;
    }
    return kOkay;
  } catch (...) {
    return kError;
  }
}

Retcode cons_enfolp(SCIP *, Conshdlr *h, Cons **, int, int, Bool solinfeasible, int *result) {
  return enforce(h, solinfeasible, result);
}
Retcode cons_enfops(SCIP *, Conshdlr *h, Cons **, int, int, Bool solinfeasible, Bool, int *result) {
  return enforce(h, solinfeasible, result);
}
Retcode cons_check(SCIP *, Conshdlr *h, Cons **, int, Sol *sol, Bool, Bool, Bool, Bool,
                   int *result) {
  try {
    ScipHooks &hk = hooks_of(h);
    Reach reach(hk.run());
    *result = !reach.open() || hk.judge(hk.values(sol), true) ? kFeasible : kInfeasible_;
    return kOkay;
  } catch (...) {
    return kError;
  }
}
// Dual reductions are switched off instead (see set_params): the rows are not known yet.
Retcode cons_lock(SCIP *, Conshdlr *, Cons *, int, int, int) {
  return kOkay;
}

Retcode sepa_execlp(SCIP *s, Sepa *sepa, int *result, Bool, int) {
  try {
    const Api &a = *library(nullptr);
    ScipHooks &hk = *static_cast<ScipHooks *>(a.SCIPsepaGetData(sepa));
    Reach reach(hk.run());
    *result = reach.open() ? hk.node(sepa) : kDidNotRun;
    return kOkay;
  } catch (...) {
    (void)s;
    return kError;
  }
}

// Asks the stop test and reports progress to the user's callback; keeps SCIP's best point for the
// solve should it stop waiting.
Retcode event_exec(SCIP *s, Eventhdlr *h, Event *event, void *) {
  try {
    Run &run = *static_cast<Run *>(library(nullptr)->SCIPeventhdlrGetData(h));
    const Api &a = run.api;
    Reach reach(run);
    if (!reach.open()) return a.SCIPinterruptSolve(s);  // nobody waits for the run any more
    SolveContext &c = run.ctx;
    EventType type = a.SCIPeventGetType(event);
    if (run.watchdog != nullptr && (type & (kNodeFocused | kLpSolved)) != 0)
      run.watchdog->solving();
    if ((type & kBestSolFound) != 0) {
      // A further solve of a pool search finds incumbents of a problem of its own: the search
      // reports the points that join the pool instead.
      if (!c.pool_searching.load()) {
        Sol *sol = a.SCIPeventGetSol(event);
        std::vector<double> x(static_cast<size_t>(c.ncols));
        for (size_t j = 0; j < x.size(); ++j) x[j] = a.SCIPgetSolVal(s, sol, (*run.vars)[j]);
        double obj = objective_at(run.m, x);
        {
          std::lock_guard guard(c.cb_mutex);
          ++c.solcount;
          c.best_obj = obj;
        }
        if (!run.candidates_by_handler)
          call_user_callback(c, VLN_CB_MIPSOL, x.data(), c.ncols, obj);
        std::lock_guard guard(run.mutex);
        run.best_x = std::move(x);
        run.best_obj = obj;
      }
    } else if ((type & kNodeFocused) != 0) {
      double inf = a.SCIPinfinity(s);
      {
        std::lock_guard guard(c.cb_mutex);
        if (!c.pool_searching.load()) {
          c.best_obj = from_scip(a.SCIPgetPrimalbound(s), inf);
          c.best_bound = from_scip(a.SCIPgetDualbound(s), inf);
        }
        c.nodes = c.nodes_before + static_cast<double>(a.SCIPgetNNodes(s));
        c.lp_iters = c.lp_iters_before + static_cast<double>(a.SCIPgetNLPIterations(s));
      }
      call_user_callback(c, VLN_CB_MIP);
      if (run.hooks != nullptr) run.hooks->submit_pending();
    } else {
      call_user_callback(c, VLN_CB_POLLING);
    }
    if (poll_stop(run) != 0) return a.SCIPinterruptSolve(s);
    return kOkay;
  } catch (...) {
    return kError;  // nothing may unwind through SCIP's C frames
  }
}

constexpr EventType kPolled = kBestSolFound | kNodeFocused | kLpSolved | kPresolveRound;

Retcode event_init(SCIP *s, Eventhdlr *h) {
  return library(nullptr)->SCIPcatchEvent(s, kPolled, h, nullptr, nullptr);
}
Retcode event_exit(SCIP *s, Eventhdlr *h) {
  return library(nullptr)->SCIPdropEvent(s, kPolled, h, nullptr, -1);
}

// SCIP's output goes to the model's log, line by line.
void message(Msghdlr *h, FILE *file, const char *msg) {
  if (msg == nullptr || *msg == '\0') return;  // a flush of SCIP's line buffer
  if (file != nullptr && file != stdout && file != stderr) {
    std::fputs(msg, file);  // output SCIP was asked to write to a file of its own
    return;
  }
  Run &run = *static_cast<Run *>(library(nullptr)->SCIPmessagehdlrGetData(h));
  Reach reach(run);
  try {
    if (reach.open()) route_log_text(run.ctx, msg);
  } catch (...) {
    // Nothing may unwind through SCIP's C frames: a line that finds no memory is lost.
  }
}

void on_error(void *, FILE *, const char *msg) {
  if (msg == nullptr || *msg == '\0') return;
  if (std::strstr(msg, "memory") != nullptr) tl_memory_failed = true;
  if (tl_run == nullptr) return;
  Reach reach(*tl_run);
  try {
    if (reach.open()) route_log_text(tl_run->ctx, msg);
  } catch (...) {
    // As in message().
  }
}

constexpr double kMinFeasTol = 1e-7;

// Ipopt, which SCIP runs on the NLPs of its heuristics, orders MUMPS's factorisations with METIS
// by default, and the METIS inside libscip corrupts the heap on some large QPs (scipopt/scip#211;
// STADAT1 and STADAT2 of the Maros-Meszaros set abort the process). Ipopt takes the approximate
// minimum degree ordering instead from an options file, the only way SCIP passes it that option:
// a file in memory, made once and made again should the program have closed or replaced its
// descriptor. Empty when it cannot be made (Ipopt then keeps its default).
std::string ipopt_options_file() {
  static std::mutex lock;
  static int fd = -1;
  static struct stat made = {};
  std::lock_guard guard(lock);
  struct stat now = {};
  if (fd < 0 || fstat(fd, &now) != 0 || now.st_ino != made.st_ino || now.st_dev != made.st_dev) {
    fd = memfd_create("vln-ipopt-options", MFD_CLOEXEC);
    static const char text[] = "mumps_pivot_order 0\n";
    if (fd < 0) return std::string();
    if (write(fd, text, sizeof text - 1) != static_cast<ssize_t>(sizeof text - 1) ||
        fstat(fd, &made) != 0) {
      close(fd);
      fd = -1;
      return std::string();
    }
  }
  return "/proc/self/fd/" + std::to_string(fd);
}

// SCIP's memory limit, below what the machine, the cgroup and the process's own limits leave, so
// that SCIP ends at MEM_LIMIT before an allocation fails or the kernel ends the process.
void set_memory_limit(ScipModel &sm) {
  double limit = scip_memory_limit(memory_room());
  if (limit >= kInf) return;
  sm.check(sm.api.SCIPsetRealParam(sm.scip, "limits/memory", limit / (1024.0 * 1024.0)),
           "limits/memory");
  sm.set_memory_limit(limit);
}

void set_params(ScipModel &sm, const ScipSettings &st) {
  const Api &a = sm.api;
  SCIP *s = sm.scip;
  sm.check(a.SCIPsetBoolParam(s, "misc/catchctrlc", 0), "misc/catchctrlc");
  std::string ipopt_options = ipopt_options_file();
  if (!ipopt_options.empty())
    sm.check(a.SCIPsetStringParam(s, "nlpi/ipopt/optfile", ipopt_options.c_str()),
             "nlpi/ipopt/optfile");
  sm.check(a.SCIPsetIntParam(s, "display/verblevel", st.route_log ? 4 : 0), "display/verblevel");
  sm.set_time_limit(st.time_limit);
  set_memory_limit(sm);
  sm.check(a.SCIPsetRealParam(s, "limits/gap", st.mip_gap), "limits/gap");
  sm.check(a.SCIPsetRealParam(s, "limits/absgap", std::min(st.abs_gap, 1e20)), "limits/absgap");
  // The LP solver inside pyscipopt's libscip is built without GMP: asked for an LP tolerance below
  // 1e-10 it clamps it and says so on stderr, past SCIP's message handler and every output
  // setting, each time it is asked. SCIP asks an LP for a thousandth of its tolerances when it
  // solves it again (in numerical trouble, or when the LP's point misses a row by SCIP's own
  // measure), so the tolerances it starts from stay at 1e-7 or more: its own feasibility
  // tolerance, and the dual tolerance of bound tightening by LP (OBBT), 1e-9 by default (its
  // retries asked for 1e-12). The nonlinear constraints still lower the LP's feasibility tolerance
  // as far as numerics/epsilon (1e-9) where the LP's point misses a column's bound, and a retry of
  // such an LP asks for 1e-12: with that lowering turned off, or numerics/epsilon at 1e-7, SCIP
  // never closes min (1 - u)^2 + 100 (v - u^2)^2, so it stays.
  sm.check(a.SCIPsetRealParam(s, "numerics/feastol", std::max(st.feas_tol, kMinFeasTol)),
           "numerics/feastol");
  sm.check(a.SCIPsetRealParam(s, "propagating/obbt/dualfeastol", kMinFeasTol),
           "propagating/obbt/dualfeastol");
  sm.check(a.SCIPsetIntParam(s, "randomization/randomseedshift", std::max(st.seed, 0)),
           "randomization/randomseedshift");
  if (st.node_limit < 9e18)
    sm.check(a.SCIPsetLongintParam(s, "limits/nodes", static_cast<Longint>(st.node_limit)),
             "limits/nodes");
  if (st.sol_limit < VLN_MAXINT)
    sm.check(a.SCIPsetIntParam(s, "limits/bestsol", st.sol_limit), "limits/bestsol");
  if (std::fabs(st.obj_stop) < kInf)
    sm.check(a.SCIPsetRealParam(s, "limits/primal", st.obj_stop), "limits/primal");
  if (st.presolve == 0) sm.check(a.SCIPsetIntParam(s, "presolving/maxrounds", 0), "presolving");
  if (std::fabs(st.cutoff) < kInf) sm.check(a.SCIPsetObjlimit(s, st.cutoff), "the cutoff");
  if (st.lazy) {
    // Rows still unknown may cut off what a dual argument would fix or remove.
    sm.check(a.SCIPsetBoolParam(s, "misc/allowstrongdualreds", 0), "misc/allowstrongdualreds");
    sm.check(a.SCIPsetBoolParam(s, "misc/allowweakdualreds", 0), "misc/allowweakdualreds");
    sm.check(a.SCIPsetIntParam(s, "presolving/maxrestarts", 0), "presolving/maxrestarts");
  }
}

void collect(ScipModel &sm, Run &run) {
  const Api &a = sm.api;
  SCIP *s = sm.scip;
  const Model &m = run.m;
  Solution &out = run.answer;
  double inf = a.SCIPinfinity(s);
  int status = a.SCIPgetStatus(s);
  out.by_scip = true;
  out.is_mip = true;  // a branch-and-bound ran: bound, gap and node count apply
  out.status = map_status(status, std::fabs(run.settings.cutoff) < kInf);
  if (run.ctx.limit_status != 0 && out.status == VLN_STATUS_INTERRUPTED)
    out.status = run.ctx.limit_status;
  if (run.deadline_passed && out.status == VLN_STATUS_INTERRUPTED)
    out.status = VLN_STATUS_TIME_LIMIT;
  // Interrupted by the stop test: the stop's own status.
  if (out.status == VLN_STATUS_INTERRUPTED && run.stop_status.load() != 0)
    out.status = run.stop_status.load();
  if (status == kUnknown && a.SCIPgetNSols(s) > 0) out.status = VLN_STATUS_SUBOPTIMAL;
  out.nodecount = static_cast<double>(a.SCIPgetNNodes(s));
  out.itercount = static_cast<double>(a.SCIPgetNLPIterations(s));
  // A bound SCIP has not moved from infinity is still one: the trivial bound of the sense.
  bool no_point = status == kInfeasible || status == kUnbounded || status == kInfOrUnbd;
  if (!no_point) {
    out.has_bound = true;
    out.objbound = from_scip(a.SCIPgetDualbound(s), inf);
  }
  int nsols = no_point ? 0 : a.SCIPgetNSols(s);
  Sol **sols = a.SCIPgetSols(s);
  size_t ncols = static_cast<size_t>(m.cols.committed);
  std::vector<std::pair<double, std::vector<double>>> pool;
  for (int k = 0; k < nsols; ++k) {
    std::vector<double> x(ncols);
    for (size_t j = 0; j < ncols; ++j) x[j] = a.SCIPgetSolVal(s, sols[k], sm.vars[j]);
    double obj = sm.objective_is_linear() ? a.SCIPgetSolOrigObj(s, sols[k]) : objective_at(m, x);
    pool.emplace_back(obj, std::move(x));
  }
  // SCIP orders its solutions by the auxiliary objective variable, which only bounds the
  // objective in solutions other than the best: the pool is ordered by the objective itself.
  bool maximize = m.sense == VLN_MAXIMIZE;
  std::stable_sort(pool.begin(), pool.end(), [&](const auto &p, const auto &q) {
    return maximize ? p.first > q.first : p.first < q.first;
  });
  for (size_t k = 0; k < pool.size(); ++k) {
    if (k == 0) {
      out.objval = pool[k].first;
      out.x = std::move(pool[k].second);
    } else {
      out.pool_obj.push_back(pool[k].first);
      out.pool_x.push_back(std::move(pool[k].second));
    }
  }
  out.solcount = nsols;
  if (nsols > 0) fill_slack(m, out);
}

// SCIPsolve under a watchdog (see Watchdog); SCIP's return code.
Retcode solve_watched(ScipModel &sm, Run &run) {
  Watchdog watchdog(sm.api, sm.scip, run, sm.deadline());
  run.watchdog = &watchdog;
  Retcode rc = sm.api.SCIPsolve(sm.scip);
  run.watchdog = nullptr;
  run.deadline_passed = watchdog.ended_by_deadline();
  return rc;
}

// The end of a SCIP run that could not allocate memory: MEM_LIMIT, as SCIP's own memory limit
// ends it, with the points found before (none when it failed before solving).
void end_out_of_memory(Run &run) {
  run.answer.status = VLN_STATUS_MEM_LIMIT;
  run.answer.by_scip = true;
  route_log_text(run.ctx, "SCIP could not allocate memory; the solve ends there\n");
}

// The end of a run before SCIP solves, with status, why being the reason for the log: the start
// is its point where that gives every column and meets the model within FeasibilityTol (the roads
// before SCIP hand it their best point this way). Rows the check below does not read (SOS, general
// and nonlinear constraints) leave it out.
void end_before_solving(const Model &m, const ScipSettings &settings, SolveContext &ctx, int status,
                        const std::string &why, Solution &out) {
  out = Solution{};
  out.status = status;
  out.by_scip = true;
  if (!why.empty()) route_log_text(ctx, (why + "\n").c_str());
  if (!put_start(m, settings.start, settings.feas_tol, out)) return;
  route_log_text(ctx, "The start meets the model: it is the run's point\n");
}

// SCIP's model, its handlers and the start, as the run's settings ask (under Reach).
void set_up(ScipModel &sm, Run &run) {
  const Api &a = run.api;
  Msghdlr *h = nullptr;
  sm.check(a.SCIPmessagehdlrCreate(&h, 1, nullptr, run.settings.route_log ? 0 : 1, message, message,
                                   message, nullptr, &run),
           "the message handler");
  Retcode rc = a.SCIPsetMessagehdlr(sm.scip, h);
  a.SCIPmessagehdlrRelease(&h);
  sm.check(rc, "the message handler");
  set_params(sm, run.settings);
  sm.objective_shape = run.settings.objective;
  sm.set_stop_test([](void *r) { return poll_stop(*static_cast<Run *>(r)); }, &run);
  // At 10^5 columns and rows the set-up takes seconds: the log shows it apart from SCIP's run.
  const Model &m = run.m;
  char line[160];
  std::snprintf(line, sizeof line,
                "Setting up SCIP's model of %d columns, %d rows and %d quadratic rows\n",
                m.cols.committed, m.rows.committed, m.qconstrs.committed);
  if (run.settings.route_log) route_log_text(run.ctx, line);
  // The POLLING callback once before the build, on this thread: a stop it asks for is seen by the
  // build's first stop test, however short the build (the solve's thread polls every kPumpPeriod
  // after that).
  call_user_callback(run.ctx, VLN_CB_POLLING);
  const auto started = std::chrono::steady_clock::now();
  sm.build();
  std::snprintf(line, sizeof line, "SCIP's model is set up in %.2f s\n",
                std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count());
  if (run.settings.route_log) route_log_text(run.ctx, line);
  run.vars = &sm.vars;
  Eventhdlr *ev = nullptr;
  sm.check(a.SCIPincludeEventhdlrBasic(sm.scip, &ev, "vln_progress",
                                       "stop requests and user callbacks", event_exec, &run),
           "the event handler");
  sm.check(a.SCIPsetEventhdlrInit(sm.scip, ev, event_init), "the event handler");
  sm.check(a.SCIPsetEventhdlrExit(sm.scip, ev, event_exit), "the event handler");
  if (!run.settings.start.empty()) sm.add_start(run.settings.start);
}

// The user's cuts, lazy rows and proposals on SCIP (hooks), where the callback takes them.
void install_hooks(ScipModel &sm, Run &run, ScipHooks &hooks) {
  if (run.ctx.cb == nullptr) return;
  run.hooks = &hooks;
  run.ctx.hooks = &hooks;
  if (!run.settings.lazy && !run.settings.precrush) return;
  // Every integral candidate passes the user's MIPSOL callback; node LPs its MIPNODE one.
  const Api &a = run.api;
  Conshdlr *ch = nullptr;
  sm.check(a.SCIPincludeConshdlrBasic(sm.scip, &ch, "vln_lazy", "lazy rows of the callback",
                                      -5000000, -5000000, 100, 0, cons_enfolp, cons_enfops,
                                      cons_check, cons_lock, &hooks),
           "the lazy constraint handler");
  Sepa *sepa = nullptr;
  sm.check(a.SCIPincludeSepaBasic(sm.scip, &sepa, "vln_cuts", "cuts of the callback", 100000, 1,
                                  1.0, 0, 0, sepa_execlp, nullptr, &hooks),
           "the cut separator");
  run.candidates_by_handler = true;
}

// The run's answer from SCIP's return code (under Reach).
void finish(ScipModel &sm, Run &run, Retcode rc) {
  bool out_of_memory = rc == kNoMemory || (rc == kLpError && tl_memory_failed);
  if (!out_of_memory) sm.check(rc, "the solve");
  collect(sm, run);
  if (out_of_memory) {
    end_out_of_memory(run);
  } else if (run.ctx.pool != nullptr) {
    // A failure of SCIP in a further solve of the search ends the search; the solutions found
    // so far, the run's answer among them, stand.
    try {
      search_pool_with_scip(sm, run.m, *run.ctx.pool, run.ctx, run.settings, run.answer);
    } catch (const ScipCallFailed &e) {
      route_log_text(run.ctx, (e.text() + "; the search for more solutions ends there\n").c_str());
    }
  }
}

// The end of a run that one of SCIP's calls failed (ScipCallFailed): NUMERIC, with SCIP's best
// point so far, or else the start where it meets the model (the best point of the roads before
// SCIP); the log says which call failed with which code.
void end_scip_failed(Run &run, const ScipCallFailed &e) {
  std::vector<double> x;
  double obj = 0.0;
  {
    std::lock_guard guard(run.mutex);
    x.swap(run.best_x);
    obj = run.best_obj;
  }
  const std::string why = e.text() + "; the run ends with status NUMERIC";
  if (x.empty()) {
    end_before_solving(run.m, run.settings, run.ctx, VLN_STATUS_NUMERIC, why, run.answer);
    return;
  }
  route_log_text(run.ctx, (why + " at SCIP's best point so far\n").c_str());
  run.answer = Solution{};
  run.answer.status = VLN_STATUS_NUMERIC;
  run.answer.by_scip = true;
  run.answer.is_mip = true;
  run.answer.solcount = 1;
  put_point(run.m, std::move(x), obj, run.answer);
  fill_slack(run.m, run.answer);
}

// The run's answer for an exception thrown while it ran (under Reach). Never throws, as it runs on
// SCIP's thread: memory that runs out while the answer is made fails the run as out of memory.
void record_failure(Run &run) noexcept {
  try {
    try {
      throw;
    } catch (const SetupPastTimeLimit &e) {
      end_before_solving(run.m, run.settings, run.ctx, VLN_STATUS_TIME_LIMIT,
                         e.text() + "; the run ends at TimeLimit before SCIP starts", run.answer);
    } catch (const SetupStopped &e) {
      end_before_solving(run.m, run.settings, run.ctx, e.status,
                         "The run was stopped while SCIP's model was set up", run.answer);
    } catch (const ScipCallFailed &e) {
      end_scip_failed(run, e);
    } catch (const Error &e) {
      if (e.code() == VLN_ERROR_OUT_OF_MEMORY) {
        end_out_of_memory(run);
      } else {
        run.failed = true;
        run.code = e.code();
        run.text = e.text();
      }
    } catch (...) {
      run.failed = true;
      run.code = VLN_ERROR_OUT_OF_MEMORY;
      run.text = "Out of memory while solving with SCIP";
    }
  } catch (...) {
    run.failed = true;
    run.code = VLN_ERROR_OUT_OF_MEMORY;
    run.text.clear();  // the solve's thread gives the text (see solve_with_scip)
  }
}

// Hands the answer to the solve, unless it has left; the gate closes either way. Called without
// Reach held.
void publish(Run &run) {
  std::unique_lock gate(run.gate);
  if (run.closed.load()) return;
  run.closed.store(true);
  run.ctx.hooks = nullptr;  // the hooks end with the run
  gate.unlock();
  std::lock_guard guard(run.mutex);
  run.answered = true;
  run.published.notify_all();
}

void solve_task(void *data) {
  std::shared_ptr<Run> own;
  own.swap(*static_cast<std::shared_ptr<Run> *>(data));
  delete static_cast<std::shared_ptr<Run> *>(data);
  Run &run = *own;
  Run *outer = tl_run;
  bool outer_memory_failed = tl_memory_failed;
  tl_run = &run;
  tl_memory_failed = false;
  {
    // Freed after the answer is published, which the solve does not wait for.
    std::unique_ptr<ScipModel> sm;
    std::optional<ScipHooks> hooks;
    std::optional<Reach> reach(std::in_place, run);
    try {
      if (reach->open()) {
        sm = std::make_unique<ScipModel>(run.api, run.m);
        set_up(*sm, run);
        hooks.emplace(run, *sm);
        install_hooks(*sm, run, *hooks);
        // SCIP solves without the gate: the solve may leave meanwhile.
        reach.reset();
        Retcode rc = solve_watched(*sm, run);
        reach.emplace(run);
        if (reach->open()) finish(*sm, run, rc);
      }
    } catch (...) {
      if (!reach) reach.emplace(run);
      if (reach->open()) record_failure(run);
    }
    reach.reset();
    publish(run);
  }
  std::lock_guard guard(run.mutex);
  run.task_done = true;
  run.left_running.end();
  tl_run = outer;
  tl_memory_failed = outer_memory_failed;
}

// How often the solve calls the POLLING callback and asks the stop test while SCIP runs, and how
// long it waits for SCIP to come back once a stop or TimeLimit ended the run, before it leaves.
constexpr auto kPumpPeriod = std::chrono::milliseconds(100);
constexpr auto kLeaveGrace = std::chrono::milliseconds(400);
// How soon it tries again to leave while the run holds the gate (it sets its model up, or ends).
constexpr auto kLeaveRetry = std::chrono::milliseconds(20);

// The solve stops waiting for the run, unless the run holds the gate (it then tries again) or
// has published its answer; the gate stays closed from then on.
bool leave(Run &run) {
  std::unique_lock gate(run.gate, std::try_to_lock);
  if (!gate.owns_lock() || run.closed.load()) return false;
  run.closed.store(true);
  run.ctx.hooks = nullptr;
  return true;
}

// The answer of a run the solve left: the stop's status with SCIP's best point so far (or else the
// start, where it meets the model), the bound and counts SCIP's events gave.
void answer_of_left_run(Run &run, Solution &s) {
  SolveContext &c = run.ctx;
  s = Solution{};
  const int status = run.stop_status.load();
  std::vector<double> x;
  double obj = 0.0;
  {
    std::lock_guard guard(run.mutex);
    x.swap(run.best_x);
    obj = run.best_obj;
  }
  route_log_text(c,
                 "SCIP did not come back from its current step in time; the run ends without "
                 "it (SCIP ends on its own)\n");
  if (x.empty()) {
    end_before_solving(run.m, run.settings, c, status, "", s);
  } else {
    s.status = status;
    s.solcount = 1;
    put_point(run.m, std::move(x), obj, s);
    fill_slack(run.m, s);
  }
  s.by_scip = true;
  s.is_mip = true;
  std::lock_guard guard(c.cb_mutex);
  if (std::fabs(c.best_bound) < VLN_INFINITY && !c.pool_searching.load()) {
    s.has_bound = true;
    s.objbound = c.best_bound;
  }
  s.nodecount = c.nodes;
  s.itercount = c.lp_iters;
}

// Waits for the run's answer on the solve's thread, writing the log lines SCIP's thread hands it,
// calling the POLLING callback every kPumpPeriod and asking the stop test; leaves once a stop
// has waited kLeaveGrace for SCIP. The answer goes to s; returns whether it is the run's own
// (false: the solve left).
bool wait_for_run(Run &run, Solution &s) {
  using Clock = std::chrono::steady_clock;
  const Clock::time_point never = Clock::time_point::max();
  Clock::time_point next_poll = Clock::now() + kPumpPeriod, leave_at = never;
  bool left = false;
  std::unique_lock lock(run.mutex);
  for (;;) {
    Clock::time_point until = std::min(next_poll, leave_at == never ? run.deadline : leave_at);
    if (wait_writing_log_until(lock, run.published, [&] { return run.answered; }, until)) break;
    lock.unlock();
    if (Clock::now() >= next_poll) {
      call_user_callback(run.ctx, VLN_CB_POLLING);
      next_poll = Clock::now() + kPumpPeriod;
    }
    if (leave_at == never && poll_stop(run) != 0) leave_at = Clock::now() + kLeaveGrace;
    if (Clock::now() >= leave_at) {
      left = leave(run);
      if (!left) leave_at = Clock::now() + kLeaveRetry;
    }
    lock.lock();
    if (left) break;
  }
  // The solver thread still frees SCIP's model, or runs on: counted as left running.
  if (!run.task_done) run.left_running.leave(run.ctx.model);
  lock.unlock();
  if (left) {
    answer_of_left_run(run, s);
    return false;
  }
  s = std::move(run.answer);
  return true;
}

}  // namespace

int scip_status(int status, bool cutoff_set) {
  return map_status(status, cutoff_set);
}

ScipSettings scip_settings(const Model &m, bool route_log) {
  ScipSettings st;
  const Env &env = *m.env;  // the caller holds env's lock
  auto param = [&](const char *name) -> const ParamValue & {
    return env.params[static_cast<size_t>(find_param(name))];
  };
  st.route_log = route_log;
  st.time_limit = env.dbl_param(ParamId::kTimeLimit);
  st.mip_gap = env.dbl_param(ParamId::kMIPGap);
  st.abs_gap = param("MIPGapAbs").d;
  st.feas_tol = param("FeasibilityTol").d;
  st.cutoff = param("Cutoff").d;
  st.obj_stop = param("BestObjStop").d;
  st.node_limit = param("NodeLimit").d;
  st.sol_limit = param("SolutionLimit").i;
  st.seed = param("Seed").i;
  st.presolve = param("Presolve").i;
  st.lazy = param("LazyConstraints").i != 0;
  st.precrush = param("PreCrush").i != 0;
  return st;
}

bool scip_takes_callback_rows(const Model &m) {
  std::lock_guard lock(m.env->mutex);
  const Env &env = *m.env;
  return env.params[static_cast<size_t>(find_param("LazyConstraints"))].i != 0 ||
         env.params[static_cast<size_t>(find_param("PreCrush"))].i != 0;
}

void solve_with_scip(const Model &m, SolveContext &ctx, const ScipSettings &settings, Solution &s) {
  std::string why;
  const Api *api = library(&why);
  if (api == nullptr)
    fail(VLN_ERROR_NOT_SUPPORTED, "The SCIP library could not be loaded: %s", why.c_str());
  static std::once_flag errors_routed;
  std::call_once(errors_routed, [&] { api->SCIPmessageSetErrorPrinting(on_error, nullptr); });
  auto run = std::make_shared<Run>(*api, m, ctx, settings);
  if (settings.time_limit < kInf)
    run->deadline = std::chrono::steady_clock::now() +
                    std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                        std::chrono::duration<double>(std::min(settings.time_limit, 1e9)));
  auto *task = new std::shared_ptr<Run>(run);
  try {
    post_to_solver_thread(solve_task, task);
  } catch (...) {
    delete task;
    fail(VLN_ERROR_OUT_OF_MEMORY, "Unable to start a thread for SCIP");
  }
  const bool own_answer = wait_for_run(*run, s);
  flush_log(ctx);
  if (own_answer && run->failed)
    fail(run->code, "%s",
         run->text.empty() ? "Out of memory while solving with SCIP" : run->text.c_str());
}

}  // namespace vln
