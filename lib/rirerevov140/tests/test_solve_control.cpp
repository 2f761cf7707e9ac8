// Controlling a solve: the log, the solve callback and VLNcbget, background solves with
// VLNsync, VLNterminate and the stop of every solve, and the IIS of an infeasible model.
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "harness.hpp"

using vlntest::add_row;
using vlntest::Fixture;
using vlntest::knapsack;

namespace {

// A market-split feasibility model: equality knapsacks over 30 binaries that branch and bound
// needs a long time to settle, so a solve is reliably still running when a test acts on it.
void hard_mip(Fixture &f) {
  const int n = 30, m = 4;
  unsigned seed = 12345;
  auto next = [&seed] {
    seed = seed * 1103515245u + 12345u;
    return static_cast<int>((seed >> 16) % 100);
  };
  for (int j = 0; j < n; ++j)
    CHECK_EQ(VLNaddvar(f.model, 0, nullptr, nullptr, 1.0, 0, 1, VLN_BINARY, nullptr), 0);
  for (int i = 0; i < m; ++i) {
    std::vector<int> ind(n);
    std::vector<double> val(n);
    double sum = 0;
    for (int j = 0; j < n; ++j) {
      ind[static_cast<size_t>(j)] = j;
      val[static_cast<size_t>(j)] = next();
      sum += val[static_cast<size_t>(j)];
    }
    add_row(f.model, ind, val, '=', std::floor(sum / 2));
  }
  VLNenv *env = VLNgetenv(f.model);
  CHECK_EQ(VLNsetintparam(env, "Presolve", 0), 0);
  // Only a guard against a hanging test: every test stops the solve long before.
  CHECK_EQ(VLNsetdblparam(env, "TimeLimit", 300), 0);
}

struct Recorder {
  std::vector<int> wheres;
  std::vector<std::vector<double>> solutions;
  std::vector<double> solution_objs;
  double nodes = -1, bound = 0, best = 0, runtime = -1;
  int solcount = -1;
  int stop_at_where = -1;
  int failures = 0;
};

int record(VLNmodel *, void *cbdata, int where, void *usrdata) {
  auto &r = *static_cast<Recorder *>(usrdata);
  r.wheres.push_back(where);
  if (VLNcbget(cbdata, where, VLN_CB_RUNTIME, &r.runtime) != 0) ++r.failures;
  if (where == VLN_CB_MIP) {
    if (VLNcbget(cbdata, where, VLN_CB_MIP_NODCNT, &r.nodes) != 0) ++r.failures;
    if (VLNcbget(cbdata, where, VLN_CB_MIP_OBJBND, &r.bound) != 0) ++r.failures;
    if (VLNcbget(cbdata, where, VLN_CB_MIP_OBJBST, &r.best) != 0) ++r.failures;
    if (VLNcbget(cbdata, where, VLN_CB_MIP_SOLCNT, &r.solcount) != 0) ++r.failures;
  }
  if (where == VLN_CB_MIPSOL) {
    int type = 0, size = 0;
    if (VLNgetcbwhatinfo(cbdata, VLN_CB_MIPSOL_SOL, &type, &size) != 0 || type != 2 || size != 1)
      ++r.failures;
    std::vector<double> x(6, -1);
    double obj = 0;
    if (VLNcbget(cbdata, where, VLN_CB_MIPSOL_SOL, x.data()) != 0) ++r.failures;
    if (VLNcbget(cbdata, where, VLN_CB_MIPSOL_OBJ, &obj) != 0) ++r.failures;
    r.solutions.push_back(x);
    r.solution_objs.push_back(obj);
    // An item of another where code is refused.
    double other;
    if (VLNcbget(cbdata, where, VLN_CB_MIP_NODCNT, &other) == 0) ++r.failures;
  }
  return where == r.stop_at_where ? 1 : 0;
}

// Holds a solve in its callback until opened: what a test does meanwhile happens while the solve
// runs and polls nothing, so nothing depends on timing.
struct Gate {
  std::mutex mu;
  std::condition_variable cv;
  bool entered = false, released = false;

  void wait_entered() {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return entered; });
  }
  void open() {
    {
      std::lock_guard lock(mu);
      released = true;
    }
    cv.notify_all();
  }
};

int hold_at_gate(VLNmodel *, void *, int, void *data) {
  auto &g = *static_cast<Gate *>(data);
  std::unique_lock lock(g.mu);
  g.entered = true;
  g.cv.notify_all();
  g.cv.wait(lock, [&] { return g.released; });
  return 0;
}

int count(const std::vector<int> &v, int x) {
  int n = 0;
  for (int e : v) n += e == x;
  return n;
}

}  // namespace

TEST(log_lines_reach_the_log_callback_as_the_parameters_say) {
  struct Case {
    int output_flag;
    bool expect_lines;
  } cases[] = {{1, true}, {0, false}};
  for (auto &c : cases) {
    Fixture f;
    knapsack(f);
    VLNenv *env = VLNgetenv(f.model);
    CHECK_EQ(VLNsetintparam(env, "LogToConsole", 0), 0);
    CHECK_EQ(VLNsetintparam(env, "OutputFlag", c.output_flag), 0);
    std::vector<std::string> lines;
    CHECK_EQ(VLNsetlogcallbackfunc(
                 f.model,
                 [](char *msg, void *data) {
                   static_cast<std::vector<std::string> *>(data)->push_back(msg);
                   return 0;
                 },
                 &lines),
             0);
    CHECK_EQ(VLNoptimize(f.model), 0);
    CHECK_EQ(!lines.empty(), c.expect_lines);
    bool mentions_highs = false;
    for (auto &l : lines) {
      // One line per call, with its line end.
      CHECK(!l.empty() && l.back() == '\n' && l.find('\n') == l.size() - 1);
      mentions_highs = mentions_highs || l.find("HiGHS") != std::string::npos;
    }
    CHECK_EQ(mentions_highs, c.expect_lines);
  }
}

TEST(callback_sees_mip_progress_and_each_new_incumbent) {
  Fixture f;
  knapsack(f);
  Recorder r;
  CHECK_EQ(VLNsetcallbackfunc(f.model, record, &r), 0);
  CHECK_EQ(VLNoptimize(f.model), 0);
  CHECK_EQ(r.failures, 0);
  CHECK(count(r.wheres, VLN_CB_MIPSOL) >= 1);
  CHECK(count(r.wheres, VLN_CB_MIP) >= 1);
  CHECK(r.runtime >= 0.0);
  CHECK(r.nodes >= 0.0);
  // Incumbents improve and the last one is the optimum the model reports.
  for (size_t k = 1; k < r.solution_objs.size(); ++k)
    CHECK(r.solution_objs[k] >= r.solution_objs[k - 1]);
  double obj = 0, x[6];
  int ind[6] = {0, 1, 2, 3, 4, 5};
  CHECK_EQ(VLNgetdblattr(f.model, "ObjVal", &obj), 0);
  CHECK_EQ(VLNgetdblattrlist(f.model, "X", 6, ind, x), 0);
  CHECK(std::fabs(r.solution_objs.back() - obj) < 1e-6);
  for (int j = 0; j < 6; ++j)
    CHECK(std::fabs(r.solutions.back()[static_cast<size_t>(j)] - x[j]) < 1e-6);

  // A where mask limits the calls to the codes it selects.
  Recorder only_sol;
  CHECK_EQ(VLNsetcallbackfuncadv(f.model, record, &only_sol, 1u << VLN_CB_MIPSOL), 0);
  CHECK_EQ(VLNoptimize(f.model), 0);
  CHECK(count(only_sol.wheres, VLN_CB_MIPSOL) >= 1);
  CHECK_EQ(count(only_sol.wheres, VLN_CB_MIPSOL), static_cast<int>(only_sol.wheres.size()));

  // Outside a callback the callback data is refused.
  double v;
  CHECK_EQ(VLNcbget(&r, VLN_CB_MIP, VLN_CB_MIP_NODCNT, &v), VLN_ERROR_INVALID_ARGUMENT);
}

TEST(a_callback_that_returns_nonzero_stops_the_solve_with_an_error) {
  Fixture f;
  hard_mip(f);
  Recorder r;
  r.stop_at_where = VLN_CB_MIP;
  CHECK_EQ(VLNsetcallbackfunc(f.model, record, &r), 0);
  CHECK_FAILS(VLNoptimize(f.model), VLN_ERROR_CALLBACK, f, "callback");
  CHECK_EQ(f.num("Status"), VLN_STATUS_INTERRUPTED);
  CHECK_EQ(count(r.wheres, VLN_CB_MIP), 1);  // not called again once it asked to stop

  // After the registration is removed, the same model solves to its time limit untouched.
  CHECK_EQ(VLNsetcallbackfunc(f.model, nullptr, nullptr), 0);
  CHECK_EQ(VLNsetdblparam(VLNgetenv(f.model), "TimeLimit", 0), 0);
  CHECK_EQ(VLNoptimize(f.model), 0);
  CHECK_EQ(f.num("Status"), VLN_STATUS_TIME_LIMIT);
}

TEST(background_solve_is_stopped_from_another_thread_and_joined_by_sync) {
  Fixture f;
  hard_mip(f);
  // The callback holds the solve at its first MIP progress report until the test has looked
  // at the model and asked the solve to stop, so nothing depends on timing.
  Gate gate;
  CHECK_EQ(VLNsetcallbackfuncadv(f.model, hold_at_gate, &gate, 1u << VLN_CB_MIP), 0);
  CHECK_EQ(VLNoptimizeasync(f.model), 0);
  gate.wait_entered();
  // While the solve runs, the model answers at once with OPTIMIZATION_IN_PROGRESS.
  int status = -1;
  CHECK_FAILS(VLNgetintattr(f.model, "Status", &status), VLN_ERROR_OPTIMIZATION_IN_PROGRESS, f,
              "optimization is in progress");
  CHECK_FAILS(VLNoptimize(f.model), VLN_ERROR_OPTIMIZATION_IN_PROGRESS, f, "in progress");
  // What describes the library itself still answers, so a caller can tell a known attribute
  // that cannot be read now from an unknown one.
  int dtype = -1, kind = -1, settable = -1;
  CHECK_EQ(VLNgetattrinfo(f.model, "ObjVal", &dtype, &kind, &settable), 0);
  CHECK_EQ(dtype, VLN_DBL_TYPE);
  char *name = nullptr;
  CHECK_EQ(VLNgetattrname(f.model, 0, &name), 0);
  CHECK(name != nullptr);
  CHECK_FAILS(VLNaddvar(f.model, 0, nullptr, nullptr, 0, 0, 1, 'C', nullptr),
              VLN_ERROR_OPTIMIZATION_IN_PROGRESS, f, "in progress");
  std::thread stopper([&] { VLNterminate(f.model); });
  stopper.join();
  gate.open();
  CHECK_EQ(VLNsync(f.model), 0);
  CHECK_EQ(f.num("Status"), VLN_STATUS_INTERRUPTED);
  CHECK_EQ(VLNsync(f.model), 0);  // nothing left to wait for
  CHECK_EQ(f.num("NumVars"), 30);

  // A later solve starts afresh: the stop request does not linger.
  CHECK_EQ(VLNsetcallbackfunc(f.model, nullptr, nullptr), 0);
  CHECK_EQ(VLNsetdblparam(VLNgetenv(f.model), "TimeLimit", 0), 0);
  CHECK_EQ(VLNoptimizeasync(f.model), 0);
  CHECK_EQ(VLNsync(f.model), 0);
  CHECK_EQ(f.num("Status"), VLN_STATUS_TIME_LIMIT);
}

TEST(a_stop_of_every_solve_reaches_running_held_and_starting_solves_until_lifted) {
  // One background solve runs freely, one is held in its callback and polls nothing while the stop
  // is in force, one starts while it is in force; another starts once it is lifted.
  Fixture running, held, starting, after;
  for (Fixture *f : {&running, &held, &starting, &after}) hard_mip(*f);
  Gate gate;
  CHECK_EQ(VLNsetcallbackfuncadv(held.model, hold_at_gate, &gate, 1u << VLN_CB_MIP), 0);
  CHECK_EQ(VLNoptimizeasync(running.model), 0);
  CHECK_EQ(VLNoptimizeasync(held.model), 0);
  gate.wait_entered();
  VLNterminateall(1);
  CHECK_EQ(VLNoptimizeasync(starting.model), 0);
  VLNterminateall(0);
  gate.open();
  for (Fixture *f : {&running, &held, &starting}) {
    CHECK_EQ(VLNsync(f->model), 0);
    CHECK_EQ(f->num("Status"), VLN_STATUS_INTERRUPTED);
  }
  // A solve begun once the stop is lifted runs to its limit, on a stopped model as on another.
  for (Fixture *f : {&after, &running}) {
    CHECK_EQ(VLNsetdblparam(VLNgetenv(f->model), "TimeLimit", 0.2), 0);
    CHECK_EQ(VLNoptimize(f->model), 0);
    CHECK_EQ(f->num("Status"), VLN_STATUS_TIME_LIMIT);
  }
}

TEST(a_child_forked_while_every_solve_is_stopped_solves_its_own) {
  Fixture f;
  hard_mip(f);
  VLNenv *env = VLNgetenv(f.model);
  // One thread and a short limit: the child starts no thread and ends soon.
  CHECK_EQ(VLNsetintparam(env, "Threads", 1), 0);
  CHECK_EQ(VLNsetdblparam(env, "TimeLimit", 0.2), 0);
  VLNterminateall(1);
  pid_t child = fork();
  if (child == 0) {
    int status = -1;
    bool ran = VLNoptimize(f.model) == 0 && VLNgetintattr(f.model, "Status", &status) == 0;
    _exit(ran && status == VLN_STATUS_TIME_LIMIT ? 0 : 1);
  }
  VLNterminateall(0);
  CHECK(child > 0);
  int wstatus = -1;
  CHECK_EQ(waitpid(child, &wstatus, 0), child);
  CHECK(WIFEXITED(wstatus) && WEXITSTATUS(wstatus) == 0);
}

TEST(freeing_a_model_stops_its_background_solve) {
  Fixture f;
  hard_mip(f);
  std::atomic<bool> entered{false};
  CHECK_EQ(VLNsetcallbackfuncadv(
               f.model,
               [](VLNmodel *, void *, int, void *data) {
                 static_cast<std::atomic<bool> *>(data)->store(true);
                 return 0;
               },
               &entered, 1u << VLN_CB_MIP),
           0);
  CHECK_EQ(VLNoptimizeasync(f.model), 0);
  while (!entered.load()) std::this_thread::yield();
  CHECK_EQ(VLNfreemodel(f.model), 0);  // returns once the solve has stopped
  f.model = nullptr;
}

// The solve's own thread cannot wait for itself, so a model freed from its callback (as when a
// binding's last reference to its model goes inside the callback) solves on for a moment. The
// callback and log data may be gone by then: the solve must not call either again.
TEST(a_model_freed_from_its_own_callback_calls_back_no_more) {
  Fixture f;
  hard_mip(f);
  VLNenv *menv = VLNgetenv(f.model);
  CHECK_EQ(VLNsetintparam(menv, "LogToConsole", 0), 0);
  CHECK_EQ(VLNsetintparam(menv, "OutputFlag", 1), 0);
  struct Probe {
    VLNmodel *model;
    bool freed = false;
    int calls_after_free = 0;
    int free_code = -1;
    // Signalled by a thread-local destructor when the solve's thread ends, which is the only
    // way left to wait for a solve whose model is gone.
    std::mutex mu;
    std::condition_variable cv;
    bool thread_ended = false;
  } probe{f.model};
  struct ThreadEnd {
    Probe *p = nullptr;
    ~ThreadEnd() {
      if (p == nullptr) return;
      std::lock_guard lock(p->mu);
      p->thread_ended = true;
      p->cv.notify_all();
    }
  };
  CHECK_EQ(VLNsetlogcallbackfunc(
               f.model,
               [](char *, void *data) {
                 auto &p = *static_cast<Probe *>(data);
                 if (p.freed) ++p.calls_after_free;
                 return 0;
               },
               &probe),
           0);
  CHECK_EQ(VLNsetcallbackfuncadv(
               f.model,
               [](VLNmodel *, void *, int where, void *data) {
                 auto &p = *static_cast<Probe *>(data);
                 if (p.freed) {
                   ++p.calls_after_free;
                   return 0;
                 }
                 // In branch and bound, so that stopping it still has a report to print.
                 if (where != VLN_CB_MIP) return 0;
                 thread_local ThreadEnd end;
                 end.p = &p;
                 p.free_code = VLNfreemodel(p.model);
                 p.freed = true;
                 return 0;
               },
               &probe, (1u << VLN_CB_MIP) | (1u << VLN_CB_MESSAGE)),
           0);
  CHECK_EQ(VLNoptimizeasync(f.model), 0);
  f.model = nullptr;  // freed by the callback
  {
    std::unique_lock lock(probe.mu);
    probe.cv.wait(lock, [&] { return probe.thread_ended; });
  }
  CHECK(probe.freed);
  CHECK_EQ(probe.free_code, 0);
  CHECK_EQ(probe.calls_after_free, 0);
}

// SCIP's set-up of a large model takes seconds before SCIP itself asks anything: the POLLING
// callback is called as it begins and meanwhile, and a stop from it ends the run before SCIP
// solves. The bilinear rows x_i y_i <= 1 are not convex, so the model goes to SCIP at once, and
// the first POLLING call of the run is the set-up's.
TEST(a_stop_while_scip_sets_up_its_model_ends_the_run_there) {
  Fixture f;
  const int n = 20000;
  CHECK_EQ(VLNaddvars(f.model, 2 * n, 0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                      nullptr, nullptr),
           0);
  CHECK_EQ(VLNupdatemodel(f.model), 0);
  for (int j = 0; j < 2 * n; ++j) {
    CHECK_EQ(VLNsetdblattrelement(f.model, "LB", j, 0.1), 0);
    CHECK_EQ(VLNsetdblattrelement(f.model, "UB", j, 10.0), 0);
    CHECK_EQ(VLNsetdblattrelement(f.model, "Obj", j, -1.0), 0);
  }
  for (int i = 0; i < n; ++i)
    vlntest::qconstr(f.model, {}, {}, {2 * i}, {2 * i + 1}, {1.0}, '<', 1);
  VLNenv *env = VLNgetenv(f.model);
  CHECK_EQ(VLNsetintparam(env, "LogToConsole", 0), 0);
  CHECK_EQ(VLNsetintparam(env, "OutputFlag", 1), 0);
  // Called by one thread at a time (the library holds its callback lock around each call).
  struct Probe {
    bool setting_up = false, set_up = false;
    int polls_while_setting_up = 0;
  } probe;
  CHECK_EQ(VLNsetcallbackfunc(
               f.model,
               [](VLNmodel *model, void *cbdata, int where, void *data) {
                 auto &p = *static_cast<Probe *>(data);
                 if (where == VLN_CB_MESSAGE) {
                   const char *line = nullptr;
                   if (VLNcbget(cbdata, where, VLN_CB_MSG_STRING, &line) != 0) return 1;
                   p.setting_up =
                       p.setting_up || std::strncmp(line, "Setting up SCIP's model", 23) == 0;
                   p.set_up = p.set_up || std::strncmp(line, "SCIP's model is set up", 22) == 0;
                 } else if (where == VLN_CB_POLLING && !p.set_up) {
                   ++p.polls_while_setting_up;
                   VLNterminate(model);
                 }
                 return 0;
               },
               &probe),
           0);
  CHECK_EQ(VLNoptimize(f.model), 0);
  CHECK_EQ(f.num("Status"), VLN_STATUS_INTERRUPTED);
  CHECK(probe.polls_while_setting_up >= 1);
  CHECK(probe.setting_up);
  CHECK(!probe.set_up);
  CHECK_EQ(f.num("SolCount"), 0);
}

TEST(iis_of_an_infeasible_lp_and_refusals) {
  // x + y >= 5 cannot hold with x <= 1 and y <= 1; the row on z is not involved.
  Fixture f;
  CHECK_EQ(VLNaddvar(f.model, 0, nullptr, nullptr, 1, 0, 1, 'C', "x"), 0);
  CHECK_EQ(VLNaddvar(f.model, 0, nullptr, nullptr, 1, 0, 1, 'C', "y"), 0);
  CHECK_EQ(VLNaddvar(f.model, 0, nullptr, nullptr, 1, 0, 100, 'C', "z"), 0);
  add_row(f.model, {0, 1}, {1, 1}, '>', 5);
  add_row(f.model, {2}, {1}, '<', 10);
  CHECK_EQ(VLNcomputeIIS(f.model), 0);
  int constr[2], lb[3], ub[3], ind[3] = {0, 1, 2};
  CHECK_EQ(VLNgetintattrlist(f.model, "IISConstr", 2, ind, constr), 0);
  CHECK_EQ(VLNgetintattrlist(f.model, "IISLB", 3, ind, lb), 0);
  CHECK_EQ(VLNgetintattrlist(f.model, "IISUB", 3, ind, ub), 0);
  CHECK_EQ(constr[0], 1);
  CHECK_EQ(constr[1], 0);
  CHECK_EQ(ub[0], 1);
  CHECK_EQ(ub[1], 1);
  CHECK_EQ(ub[2], 0);
  CHECK_EQ(lb[0] + lb[1] + lb[2], 0);
  CHECK_EQ(f.num("IISMinimal"), 1);

  // A feasible model has no IIS; an integer model is refused; neither leaves IIS data.
  CHECK_EQ(VLNsetdblattrelement(f.model, "UB", 0, 10), 0);
  CHECK_FAILS(VLNcomputeIIS(f.model), VLN_ERROR_IIS_NOT_INFEASIBLE, f, "feasible");
  int v;
  CHECK_FAILS(VLNgetintattrelement(f.model, "IISConstr", 0, &v), VLN_ERROR_DATA_NOT_AVAILABLE, f,
              "IISConstr");
  CHECK_EQ(VLNsetcharattrelement(f.model, "VType", 0, VLN_INTEGER), 0);
  CHECK_FAILS(VLNcomputeIIS(f.model), VLN_ERROR_NOT_SUPPORTED, f, "continuous linear models");
}
