// Environments: parameter values, log destination and last error text.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "errors.hpp"
#include "params_table.hpp"
#include "voviride/vln.h"

namespace vln {

// Last error text of one object. The returned pointer stays valid until the next failure.
class ErrorSlot {
 public:
  void set(const std::string &text) noexcept;
  const char *c_str() const noexcept { return fixed_ != nullptr ? fixed_ : text_.c_str(); }
  // The text copied into `buffer`, storage of the calling thread's own (the error-text entry
  // points hand that out): another thread's failure replaces the text, and with it what c_str()
  // points to, as soon as the caller releases the object's lock, which it holds here.
  const char *copy_to(std::string &buffer) const noexcept;
  // Records the exception in flight and returns its code; called from catch blocks only.
  int record_current() noexcept;

 private:
  std::string text_;
  const char *fixed_ = nullptr;
};

// One log line on its way to a log callback, or to the console when cb is null.
struct LogLine {
  VLNlogcallback cb = nullptr;
  void *data = nullptr;
  std::string text;
};

class LogRelay;

struct ParamValue {
  int i = 0;
  double d = 0.0;
  std::string s;
};

struct Env {
  Env();
  ~Env();
  Env(const Env &) = delete;
  Env &operator=(const Env &) = delete;
  std::recursive_mutex mutex;
  std::vector<ParamValue> params;  // in the order of the parameter table
  ErrorSlot error;
  VLNlogcallback logcb = nullptr;
  void *logdata = nullptr;
  // Set for the environments that belong to a model; VLNfreeenv leaves those alone.
  bool model_owned = false;
  // The relay of the solve that runs on this environment now, or null (under mutex).
  LogRelay *relay = nullptr;

  // Typed reads for library code (the caller holds the mutex or owns the only reference).
  int int_param(ParamId id) const { return params[static_cast<size_t>(id)].i; }
  double dbl_param(ParamId id) const { return params[static_cast<size_t>(id)].d; }
  const std::string &str_param(ParamId id) const { return params[static_cast<size_t>(id)].s; }

  void set_int(int index, int value);
  void set_dbl(int index, double value);
  void set_str(int index, const char *value);
  // Sets a parameter of any type from its text form; "Default" (any case) restores the default.
  void set_from_text(int index, const char *value);
  void reset();
  // Writes one line (a line end is added unless it has one) to the log destinations chosen by the
  // parameters.
  void log(const std::string &line);

 private:
  // Appends to the log file `name` (none: ""), opened once and kept open until the name changes.
  void append_to_file(const std::string &name, const std::string &text);

  std::mutex file_mutex_;
  std::FILE *file_ = nullptr;  // under file_mutex_
  std::string file_name_;      // the name file_ was opened under
};

// Holds back, on the calling thread, the log callback and console lines written while the guard
// lives, and hands them to their callbacks and the console writer when the outermost guard ends.
// The entry points put one around every call that takes a model's or an environment's lock,
// outside that lock: a log callback or a console writer runs the caller's code, which may wait
// for another thread (a Python callback that writes to a file waits for the interpreter, a
// sys.stdout may take a lock of its own) while that thread waits for the lock.
// On a thread that runs a solve (owns a relay): writes the lines other threads handed to it so
// far. A thread busy with an engine of its own calls it now and then, so that the lines of
// another engine's thread do not wait for the end of the solve.
void write_relayed_log_lines() noexcept;

class HeldLogLines {
 public:
  HeldLogLines() noexcept;
  ~HeldLogLines();
  HeldLogLines(const HeldLogLines &) = delete;
  HeldLogLines &operator=(const HeldLogLines &) = delete;
};

// The lines an engine logs on threads of its own (HiGHS's workers, the SCIP solver thread) are
// written by the thread that waits for the engine. The console writer and the log callback run
// the embedding program's code: there a line keeps its place among what the waiting thread
// writes itself, and no thread that the program does not know enters it (an interpreter that
// is finishing ends such a thread where it stands, with the engine's frames on its stack).
// A solve keeps a relay on the thread that runs it, registered with the model's environment
// while it lives. A line logged to that environment on another thread, outside a call of that
// thread's own (HeldLogLines), is handed to the relay; the relay's thread writes what it was
// handed before each line of its own, while it waits for an engine (wait_writing_log) and, at
// the latest, when the relay ends. Every thread that hands lines over is one the relay's
// thread waits for, so the relay outlives them.
class LogRelay {
 public:
  explicit LogRelay(Env &env);
  ~LogRelay();
  LogRelay(const LogRelay &) = delete;
  LogRelay &operator=(const LogRelay &) = delete;

  bool owned_here() const noexcept { return owner_ == std::this_thread::get_id(); }
  // Any thread: keeps the line (moved from) for the relay's thread. Throws, line intact, when
  // out of memory.
  void hand_over(LogLine &line);
  // The relay's thread: writes the lines handed over so far, in the order they came.
  void write_pending() noexcept;

 private:
  friend bool wait_writing_log_until(std::unique_lock<std::mutex> &lock,
                                     std::condition_variable &cv, const std::function<bool()> &done,
                                     std::chrono::steady_clock::time_point until);
  bool pending();

  Env &env_;
  LogRelay *previous_ = nullptr;  // the environment's relay before this one
  LogRelay *outer_ = nullptr;     // the thread's relay before this one
  std::thread::id owner_;
  bool writing_ = false;  // the relay's thread is inside write_pending
  std::mutex mutex_;
  std::deque<LogLine> lines_;  // under mutex_
  // What the relay's thread waits on in wait_writing_log, woken for each line (under mutex_).
  std::mutex *waiter_mutex_ = nullptr;
  std::condition_variable *waiter_cv_ = nullptr;
};

// Waits on cv, lock held on entry and on return, until done() (called with lock held) is true.
// Lines handed to the calling thread's relay meanwhile are written as they come, with lock
// released. Whoever makes done() true notifies cv with lock's mutex held.
void wait_writing_log(std::unique_lock<std::mutex> &lock, std::condition_variable &cv,
                      const std::function<bool()> &done);
// As wait_writing_log, returning at until at the latest: whether done() is true.
bool wait_writing_log_until(std::unique_lock<std::mutex> &lock, std::condition_variable &cv,
                            const std::function<bool()> &done,
                            std::chrono::steady_clock::time_point until);

// Creates a registered environment. model_owned environments are freed with their model.
VLNenv *create_env(std::shared_ptr<Env> &out, bool model_owned);
// Creates a registered copy of the parameters of src (src's mutex must be held by the caller).
VLNenv *clone_env(const Env &src, std::shared_ptr<Env> &out, bool model_owned);
std::shared_ptr<Env> find_env(VLNenv *handle);

inline VLNenv *handle_of(Env *env) {
  return reinterpret_cast<VLNenv *>(env);
}

}  // namespace vln
