// Concurrent calls on one model from several threads: builders, readers, commits, terminate.
#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "harness.hpp"

using vlntest::Fixture;

TEST(concurrent_calls_on_one_model_stay_consistent) {
  Fixture f;
  constexpr int kThreads = 6;
  constexpr int kRounds = 300;
  CHECK_EQ(VLNaddvars(f.model, 4, 0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                      nullptr),
           0);
  CHECK_EQ(VLNupdatemodel(f.model), 0);
  std::atomic<int> failures{0};
  std::vector<std::thread> pool;
  for (int t = 0; t < kThreads; ++t) {
    pool.emplace_back([&, t] {
      for (int r = 0; r < kRounds; ++r) {
        int ind[] = {0, 1, 2, 3};
        double val[] = {1.0, 2.0, 3.0, 4.0};
        bool ok = true;
        switch ((t + r) % 5) {
          case 0:
            ok = VLNaddvar(f.model, 0, nullptr, nullptr, 1.0, 0.0, 1.0, 'C', nullptr) == 0;
            break;
          case 1:
            ok = VLNaddconstr(f.model, 4, ind, val, '<', 1.0, "r") == 0;
            break;
          case 2: {
            int n = 0;
            double lb[4];
            ok = VLNgetintattr(f.model, "NumVars", &n) == 0 && n >= 4 &&
                 VLNgetdblattrlist(f.model, "LB", 4, ind, lb) == 0;
            break;
          }
          case 3:
            ok = VLNsetdblattrelement(f.model, "UB", r % 4, 5.0) == 0 &&
                 VLNupdatemodel(f.model) == 0;
            break;
          default: {
            VLNterminate(f.model);
            ok = VLNgetmerrormsg(f.model) != nullptr;
            int bad = -1;
            double d;
            ok = ok && VLNgetdblattrelement(f.model, "LB", bad, &d) == VLN_ERROR_INDEX_OUT_OF_RANGE;
            break;
          }
        }
        if (!ok) failures.fetch_add(1);
      }
    });
  }
  for (auto &th : pool) th.join();
  CHECK_EQ(failures.load(), 0);
  CHECK_EQ(VLNupdatemodel(f.model), 0);
  // Every addition made it, exactly once.
  int added_vars = 0, added_rows = 0;
  for (int t = 0; t < kThreads; ++t)
    for (int r = 0; r < kRounds; ++r) {
      added_vars += (t + r) % 5 == 0;
      added_rows += (t + r) % 5 == 1;
    }
  CHECK_EQ(f.num("NumVars"), 4 + added_vars);
  CHECK_EQ(f.num("NumConstrs"), added_rows);
  CHECK_EQ(f.num("NumNZs"), 4 * added_rows);
}

TEST(separate_models_in_parallel_and_a_shared_environment) {
  VLNenv *env = nullptr;
  CHECK_EQ(VLNloadenv(&env, nullptr), 0);
  std::atomic<int> failures{0};
  std::vector<std::thread> pool;
  for (int t = 0; t < 4; ++t) {
    pool.emplace_back([&] {
      for (int r = 0; r < 50; ++r) {
        VLNmodel *m = nullptr;
        if (VLNnewmodel(env, &m, "m", 2, nullptr, nullptr, nullptr, nullptr, nullptr) != 0) {
          failures.fetch_add(1);
          continue;
        }
        int n = 0;
        if (VLNsetintparam(env, "Threads", r % 8) != 0 || VLNgetintattr(m, "NumVars", &n) != 0 ||
            n != 2)
          failures.fetch_add(1);
        VLNfreemodel(m);
      }
    });
  }
  for (auto &th : pool) th.join();
  CHECK_EQ(failures.load(), 0);
  VLNfreeenv(env);
}

// Readers of a model that another thread frees: each read either succeeds on the live model or
// is refused as an invalid handle, never touches freed memory (ThreadSanitizer and ASan builds
// watch), and the registrations freed meanwhile are reused by the models made afterwards.
TEST(reads_racing_a_free_get_a_value_or_an_invalid_handle) {
  VLNenv *env = nullptr;
  CHECK_EQ(VLNloadenv(&env, nullptr), 0);
  constexpr int kReaders = 4;
  constexpr int kRounds = 40;
  std::atomic<int> failures{0};
  for (int r = 0; r < kRounds; ++r) {
    VLNmodel *m = nullptr;
    CHECK_EQ(VLNnewmodel(env, &m, "m", 3, nullptr, nullptr, nullptr, nullptr, nullptr), 0);
    std::atomic<bool> go{false};
    std::vector<std::thread> pool;
    for (int t = 0; t < kReaders; ++t) {
      pool.emplace_back([&, t] {
        while (!go.load()) std::this_thread::yield();
        for (int k = 0; k < 200; ++k) {
          double ub = 0.0;
          int code = VLNgetdblattrelement(m, "UB", (t + k) % 3, &ub);
          if (code == VLN_ERROR_INVALID_HANDLE) break;  // freed: refused from now on
          if (code != 0 || ub <= 0.0) failures.fetch_add(1);
        }
      });
    }
    go.store(true);
    std::this_thread::yield();
    CHECK_EQ(VLNfreemodel(m), 0);
    for (auto &th : pool) th.join();
    double ub = 0.0;
    CHECK_EQ(VLNgetdblattrelement(m, "UB", 0, &ub), VLN_ERROR_INVALID_HANDLE);
  }
  CHECK_EQ(failures.load(), 0);
  VLNfreeenv(env);
}

// A model's handle is never given to another model, even once the freed model's memory serves a
// new one: a caller still holding it is refused, never sent to the wrong model.
TEST(a_freed_models_handle_never_names_a_later_model) {
  VLNenv *env = nullptr;
  CHECK_EQ(VLNloadenv(&env, nullptr), 0);
  VLNmodel *freed = nullptr;
  CHECK_EQ(VLNnewmodel(env, &freed, "old", 1, nullptr, nullptr, nullptr, nullptr, nullptr), 0);
  CHECK_EQ(VLNfreemodel(freed), 0);
  std::vector<VLNmodel *> later(64, nullptr);
  for (VLNmodel *&m : later) {
    CHECK_EQ(VLNnewmodel(env, &m, "new", 2, nullptr, nullptr, nullptr, nullptr, nullptr), 0);
    CHECK(m != freed);
  }
  int n = -1;
  CHECK_EQ(VLNgetintattr(freed, "NumVars", &n), VLN_ERROR_INVALID_HANDLE);
  for (VLNmodel *m : later) VLNfreemodel(m);
  VLNfreeenv(env);
}

namespace {

// What a log line's receiver sees when it asks another thread to read the model and the
// environment and waits for the answer: that thread cannot finish while either lock is held by
// the call that logged. (Left to end on its own: were it stuck, the wait gives up and the test
// fails rather than hangs.)
struct LockProbe {
  VLNmodel *model;
  int calls = 0;
  int answered = 0;

  void on_line() {
    ++calls;
    auto done = std::make_shared<std::promise<bool>>();
    std::future<bool> answer = done->get_future();
    std::thread([m = model, done] {
      int n = 0, flag = 0;
      done->set_value(VLNgetintattr(m, "NumVars", &n) == 0 &&
                      VLNgetintparam(VLNgetenv(m), "OutputFlag", &flag) == 0);
    }).detach();
    if (answer.wait_for(std::chrono::seconds(5)) == std::future_status::ready && answer.get())
      ++answered;
  }
};

// Solves the production LP without output, then turns output on, to the console or not.
void solved_with_output(Fixture &f, bool console) {
  vlntest::production_lp(f);
  VLNenv *env = VLNgetenv(f.model);
  CHECK_EQ(VLNsetintparam(env, "OutputFlag", 0), 0);
  CHECK_EQ(VLNoptimize(f.model), 0);
  CHECK_EQ(VLNsetintparam(env, "LogToConsole", console ? 1 : 0), 0);
  CHECK_EQ(VLNsetintparam(env, "OutputFlag", 1), 0);
}

// Logs under the model's lock (the quality report) and under the environment's (a message).
void log_under_locks(Fixture &f) {
  CHECK_EQ(VLNprintquality(f.model), 0);
  CHECK_EQ(VLNmsg(VLNgetenv(f.model), "a line"), 0);
}

}  // namespace

// A log line written while a call holds the model's or the environment's lock reaches the log
// callback once that lock is free: the callback may wait for another thread that needs it (a
// Python callback waits for the interpreter, which such a thread may hold).
TEST(log_callbacks_run_once_the_calls_lock_is_free) {
  auto on_line = [](char *, void *data) {
    static_cast<LockProbe *>(data)->on_line();
    return 0;
  };
  Fixture f;
  solved_with_output(f, false);
  LockProbe probe{f.model};
  CHECK_EQ(VLNsetlogcallbackfunc(f.model, on_line, &probe), 0);
  log_under_locks(f);
  CHECK_EQ(VLNsetlogcallbackfunc(f.model, nullptr, nullptr), 0);
  CHECK(probe.calls >= 2);
  CHECK_EQ(probe.answered, probe.calls);
}

// The same for the console writer: a writer that waits for another thread (a sys.stdout whose
// write() takes a lock that thread holds while it calls the library) never holds the lock.
TEST(console_lines_go_out_once_the_calls_lock_is_free) {
  auto on_text = [](const char *, void *data) {
    static_cast<LockProbe *>(data)->on_line();
    return 0;
  };
  Fixture f;
  solved_with_output(f, true);
  LockProbe probe{f.model};
  VLNsetconsolewriter(on_text, &probe);
  log_under_locks(f);
  VLNsetconsolewriter(nullptr, nullptr);
  CHECK(probe.calls >= 2);
  CHECK_EQ(probe.answered, probe.calls);
}

// The console and log-callback lines that SCIP makes on its solver thread reach the writer and the
// callback on the thread that waits in VLNoptimize, in the order they were made: the program's
// code behind them runs on the threads the program knows.
TEST(an_engines_lines_reach_the_program_on_the_thread_that_solves) {
  struct Seen {
    std::thread::id solver = std::this_thread::get_id();
    int elsewhere = 0;
    std::string console, callback;
  };
  auto on_text = [](const char *text, void *data) {
    auto *seen = static_cast<Seen *>(data);
    if (std::this_thread::get_id() != seen->solver) ++seen->elsewhere;
    seen->console += text;
    return 0;
  };
  auto on_line = [](char *text, void *data) {
    auto *seen = static_cast<Seen *>(data);
    if (std::this_thread::get_id() != seen->solver) ++seen->elsewhere;
    seen->callback += text;
    return 0;
  };
  Fixture f;
  vlntest::add_var(f.model, 1.0, 0.0, 2.0);
  vlntest::add_var(f.model, 1.0, 0.0, 2.0);
  int q[] = {0, 1};
  double one[] = {1.0, 1.0};
  // min x + y  s.t.  x^2 + y^2 >= 1: a quadratic constraint that is not convex, which SCIP solves.
  CHECK_EQ(VLNaddqconstr(f.model, 0, nullptr, nullptr, 2, q, q, one, '>', 1.0, nullptr), 0);
  CHECK_EQ(VLNsetintparam(VLNgetenv(f.model), "OutputFlag", 1), 0);
  Seen seen;
  VLNsetconsolewriter(on_text, &seen);
  CHECK_EQ(VLNsetlogcallbackfunc(f.model, on_line, &seen), 0);
  CHECK_EQ(VLNoptimize(f.model), 0);
  VLNsetconsolewriter(nullptr, nullptr);
  CHECK_EQ(VLNsetlogcallbackfunc(f.model, nullptr, nullptr), 0);
  CHECK_EQ(vlntest::iattr(f.model, "Status"), VLN_STATUS_OPTIMAL);
  CHECK(seen.console.find("SCIP") != std::string::npos);
  CHECK_EQ(seen.elsewhere, 0);
  CHECK(seen.console == seen.callback);
}
