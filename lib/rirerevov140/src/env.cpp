// Environments and parameters: creation, the C entry points, logging.
#include "env.hpp"

#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iostream>

#include <sys/stat.h>
#include <unistd.h>

#include "boundary.hpp"
#include "registry.hpp"
#include "strings.hpp"

namespace vln {

void ErrorSlot::set(const std::string &text) noexcept {
  try {
    text_ = text;
    fixed_ = nullptr;
  } catch (...) {
    fixed_ = "Out of memory";
  }
}

const char *ErrorSlot::copy_to(std::string &buffer) const noexcept {
  try {
    buffer = c_str();
    return buffer.c_str();
  } catch (...) {
    return "Out of memory";
  }
}

int ErrorSlot::record_current() noexcept {
  try {
    std::string text;
    int code = code_of_current_exception(text);
    set(text);
    return code;
  } catch (...) {
    fixed_ = "Out of memory";
    return VLN_ERROR_OUT_OF_MEMORY;
  }
}

namespace {

// The process's console writer (VLNsetconsolewriter): set by the program that embeds the library,
// read by every environment's log.
struct ConsoleWriter {
  std::atomic<VLNconsolewriter> writer{nullptr};
  std::atomic<void *> data{nullptr};
};
ConsoleWriter g_console;

// Console lines go to the writer, or to the process's standard output when there is none or it
// leaves them to the library.
void write_console(const std::string &text) {
  VLNconsolewriter writer = g_console.writer.load();
  if (writer != nullptr && writer(text.c_str(), g_console.data.load()) == 0) return;
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

ParamValue default_value(const ParamDef &d) {
  ParamValue v;
  switch (d.type) {
    case kIntType:
      v.i = static_cast<int>(d.def);
      break;
    case kDblType:
      v.d = d.def;
      break;
    case kStrType:
      v.s = d.sdef;
      break;
    case kCharType:
      break;  // no parameter is of type char
  }
  return v;
}

// Refuses a parameter whose type is not `type`; `kind` names the expected type after an article.
void check_type(const ParamDef &d, DataType type, const char *kind) {
  if (d.type != type)
    fail(VLN_ERROR_INVALID_ARGUMENT, "Parameter '%s' is not %s parameter", d.name, kind);
}

// A log file is opened for appending when a line is written; a name that cannot be opened so
// is refused when it is set, since the log would otherwise be lost without a word. The test
// creates nothing: an existing file must be writable, a new one's folder must exist and take
// new files.
void check_log_file(const char *name) {
  if (*name == '\0') return;
  struct stat st;
  const char *problem = nullptr;
  if (::stat(name, &st) == 0) {
    if (S_ISDIR(st.st_mode)) {
      problem = "it is a folder";
    } else if (::access(name, W_OK) != 0) {
      problem = std::strerror(errno);
    }
  } else if (errno != ENOENT) {
    problem = std::strerror(errno);
  } else {
    std::filesystem::path parent = std::filesystem::path(name).parent_path();
    if (parent.empty()) parent = std::filesystem::path(".");
    if (::stat(parent.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
      problem = "its folder does not exist";
    } else if (::access(parent.c_str(), W_OK | X_OK) != 0) {
      problem = std::strerror(errno);
    }
  }
  if (problem != nullptr)
    fail(VLN_ERROR_FILE_WRITE, "Unable to open log file '%s': %s", name, problem);
}

}  // namespace

Env::Env() {
  reset();
}

Env::~Env() {
  if (file_ != nullptr) std::fclose(file_);
}

void Env::reset() {
  params.clear();
  params.reserve(static_cast<size_t>(num_params()));
  for (int i = 0; i < num_params(); ++i) params.push_back(default_value(param_def(i)));
}

void Env::set_int(int index, int value) {
  const ParamDef &d = param_def(index);
  if (d.type == kDblType) return set_dbl(index, value);
  check_type(d, kIntType, "an integer");
  if (value < d.min || value > d.max)
    fail(VLN_ERROR_VALUE_OUT_OF_RANGE,
         "Unable to set parameter %s to %d (minimum is %g, maximum is %g)", d.name, value, d.min,
         d.max);
  params[static_cast<size_t>(index)].i = value;
}

void Env::set_dbl(int index, double value) {
  const ParamDef &d = param_def(index);
  if (std::isnan(value)) fail(VLN_ERROR_INVALID_ARGUMENT, "Parameter '%s' cannot be NaN", d.name);
  if (d.type == kIntType) {
    if (value != std::trunc(value))
      fail(VLN_ERROR_INVALID_ARGUMENT, "Parameter '%s' takes an integer value, got %g", d.name,
           value);
    if (value < d.min || value > d.max)
      fail(VLN_ERROR_VALUE_OUT_OF_RANGE,
           "Unable to set parameter %s to %g (minimum is %g, maximum is %g)", d.name, value, d.min,
           d.max);
    params[static_cast<size_t>(index)].i = static_cast<int>(value);
    return;
  }
  check_type(d, kDblType, "a numeric");
  if (value >= VLN_INFINITY) value = VLN_INFINITY;
  if (value <= -VLN_INFINITY) value = -VLN_INFINITY;
  if (value < d.min || value > d.max)
    fail(VLN_ERROR_VALUE_OUT_OF_RANGE,
         "Unable to set parameter %s to %g (minimum is %g, maximum is %g)", d.name, value, d.min,
         d.max);
  params[static_cast<size_t>(index)].d = value;
}

void Env::set_str(int index, const char *value) {
  const ParamDef &d = param_def(index);
  check_type(d, kStrType, "a string");
  if (value == nullptr) fail(VLN_ERROR_NULL_ARGUMENT, "Null value for parameter '%s'", d.name);
  if (std::strlen(value) >= VLN_MAX_STRLEN)
    fail(VLN_ERROR_VALUE_OUT_OF_RANGE, "Value of parameter '%s' is longer than %d bytes", d.name,
         VLN_MAX_STRLEN - 1);
  if (index == static_cast<int>(ParamId::kLogFile)) check_log_file(value);
  params[static_cast<size_t>(index)].s = value;
}

void Env::set_from_text(int index, const char *value) {
  const ParamDef &d = param_def(index);
  if (value == nullptr) fail(VLN_ERROR_NULL_ARGUMENT, "Null value for parameter '%s'", d.name);
  if (lower(value) == "default") {
    params[static_cast<size_t>(index)] = default_value(d);
    return;
  }
  if (d.type == kStrType) return set_str(index, value);
  char *end = nullptr;
  double x = std::strtod(value, &end);
  while (end != nullptr && (*end == ' ' || *end == '\t')) ++end;
  if (end == value || end == nullptr || *end != '\0')
    fail(VLN_ERROR_INVALID_ARGUMENT, "Value '%s' of parameter '%s' is not a number", value, d.name);
  set_dbl(index, x);
}

namespace {

// The lines held back on this thread while HeldLogLines guards are alive.
struct HeldLines {
  int depth = 0;
  std::vector<LogLine> lines;
};

HeldLines &held_lines() {
  thread_local HeldLines held;
  return held;
}

// The innermost relay that the calling thread owns, or null.
thread_local LogRelay *tl_relay = nullptr;

void deliver(LogLine &line) {
  if (line.cb != nullptr) {
    line.cb(line.text.data(), line.data);
  } else {
    write_console(line.text);
  }
}

// Writes a line on the calling thread, after the lines its relay was handed before it.
void write_here(LogLine &line) {
  if (tl_relay != nullptr) tl_relay->write_pending();
  deliver(line);
}

// The console writer and the log callback run the embedding program's code, which may wait for
// another thread while that thread waits for a lock the logging call holds: inside such a call
// (HeldLogLines) the line waits until the call has let go of it. A line of an engine's own
// thread goes to the thread that runs the solve (relay, when there is one and that is another
// thread). Elsewhere it goes out now.
void emit(LogLine line, LogRelay *relay) {
  HeldLines &held = held_lines();
  try {
    if (held.depth > 0) {
      held.lines.push_back(std::move(line));
      return;
    }
    if (relay != nullptr && !relay->owned_here()) {
      relay->hand_over(line);
      return;
    }
  } catch (...) {
    // Out of memory to keep the line: a console line is written at once, a callback's is left
    // to the other destinations.
    if (line.cb != nullptr) return;
  }
  write_here(line);
}

}  // namespace

void write_relayed_log_lines() noexcept {
  if (tl_relay != nullptr) tl_relay->write_pending();
}

HeldLogLines::HeldLogLines() noexcept {
  ++held_lines().depth;
}

HeldLogLines::~HeldLogLines() {
  HeldLines &held = held_lines();
  if (--held.depth > 0) return;
  // A callback may log again (through a library call of its own): taken out first.
  std::vector<LogLine> lines;
  lines.swap(held.lines);
  for (LogLine &l : lines) write_here(l);
}

LogRelay::LogRelay(Env &env) : env_(env), outer_(tl_relay), owner_(std::this_thread::get_id()) {
  std::lock_guard lock(env.mutex);
  previous_ = env.relay;
  env.relay = this;
  tl_relay = this;
}

LogRelay::~LogRelay() {
  {
    std::lock_guard lock(env_.mutex);
    env_.relay = previous_;
  }
  write_pending();
  tl_relay = outer_;
}

void LogRelay::hand_over(LogLine &line) {
  std::mutex *waiter_mutex;
  std::condition_variable *waiter_cv;
  {
    std::lock_guard hold(mutex_);
    lines_.push_back(std::move(line));
    waiter_mutex = waiter_mutex_;
    waiter_cv = waiter_cv_;
  }
  if (waiter_cv != nullptr) {
    std::lock_guard wake(*waiter_mutex);
    waiter_cv->notify_all();
  }
}

bool LogRelay::pending() {
  std::lock_guard hold(mutex_);
  return !lines_.empty();
}

void LogRelay::write_pending() noexcept {
  // A line written here may log again on this thread (a console writer that calls the library):
  // that line goes out at once, and the rest of these after it.
  if (writing_) return;
  writing_ = true;
  for (;;) {
    LogLine line;
    {
      std::lock_guard hold(mutex_);
      if (lines_.empty()) break;
      line = std::move(lines_.front());
      lines_.pop_front();
    }
    deliver(line);
  }
  writing_ = false;
}

void wait_writing_log(std::unique_lock<std::mutex> &lock, std::condition_variable &cv,
                      const std::function<bool()> &done) {
  wait_writing_log_until(lock, cv, done, std::chrono::steady_clock::time_point::max());
}

bool wait_writing_log_until(std::unique_lock<std::mutex> &lock, std::condition_variable &cv,
                            const std::function<bool()> &done,
                            std::chrono::steady_clock::time_point until) {
  const bool timed = until != std::chrono::steady_clock::time_point::max();
  auto wait = [&] {
    if (timed)
      cv.wait_until(lock, until);
    else
      cv.wait(lock);
  };
  auto late = [&] { return timed && std::chrono::steady_clock::now() >= until; };
  LogRelay *relay = tl_relay;
  if (relay == nullptr) {
    while (!done() && !late()) wait();
    return done();
  }
  {
    std::lock_guard hold(relay->mutex_);
    relay->waiter_mutex_ = lock.mutex();
    relay->waiter_cv_ = &cv;
  }
  while (!done() && !late()) {
    if (relay->pending()) {
      lock.unlock();
      relay->write_pending();
      lock.lock();
    } else {
      wait();
    }
  }
  std::lock_guard hold(relay->mutex_);
  relay->waiter_mutex_ = nullptr;
  relay->waiter_cv_ = nullptr;
  return done();
}

void Env::log(const std::string &line) {
  VLNlogcallback cb = nullptr;
  void *data = nullptr;
  std::string file;
  bool console = false;
  LogRelay *to = nullptr;
  {
    std::lock_guard lock(mutex);
    if (int_param(ParamId::kOutputFlag) == 0) return;
    console = int_param(ParamId::kLogToConsole) != 0;
    file = str_param(ParamId::kLogFile);
    cb = logcb;
    data = logdata;
    to = relay;
  }
  std::string text = line;
  if (text.empty() || text.back() != '\n') text += '\n';
  // Outside the lock: the console writer and the callback may call back into the library.
  append_to_file(file, text);
  if (console) emit({nullptr, nullptr, text}, to);
  if (cb != nullptr) emit({cb, data, std::move(text)}, to);
}

void Env::append_to_file(const std::string &name, const std::string &text) {
  std::lock_guard lock(file_mutex_);
  if (file_ != nullptr && file_name_ != name) {
    std::fclose(file_);
    file_ = nullptr;
  }
  if (name.empty()) return;
  if (file_ == nullptr) {
    file_ = std::fopen(name.c_str(), "a");
    if (file_ == nullptr) return;
    file_name_ = name;
  }
  std::fwrite(text.data(), 1, text.size(), file_);
  // On disk line by line, as a reader of the file during a long solve expects.
  std::fflush(file_);
}

VLNenv *create_env(std::shared_ptr<Env> &out, bool model_owned) {
  out = std::make_shared<Env>();
  out->model_owned = model_owned;
  registry_add(out.get(), Kind::kEnv, out);
  return handle_of(out.get());
}

VLNenv *clone_env(const Env &src, std::shared_ptr<Env> &out, bool model_owned) {
  out = std::make_shared<Env>();
  out->params = src.params;
  out->model_owned = model_owned;
  registry_add(out.get(), Kind::kEnv, out);
  return handle_of(out.get());
}

std::shared_ptr<Env> find_env(VLNenv *handle) {
  return find_as<Env>(handle, Kind::kEnv);
}

namespace {

int param_index(const char *name) {
  if (name == nullptr) fail(VLN_ERROR_NULL_ARGUMENT, "Null parameter name");
  int i = find_param(name);
  if (i < 0) fail(VLN_ERROR_UNKNOWN_PARAMETER, "Unknown parameter '%s'", name);
  return i;
}

void copy_str(char *dst, const std::string &s) {
  size_t n = s.size() < VLN_MAX_STRLEN - 1 ? s.size() : VLN_MAX_STRLEN - 1;
  std::memcpy(dst, s.data(), n);
  dst[n] = '\0';
}

}  // namespace

}  // namespace vln

using namespace vln;

extern "C" {

VLN_API int VLNloadenv(VLNenv **envP, const char *logfilename) {
  if (envP == nullptr) return VLN_ERROR_NULL_ARGUMENT;
  *envP = nullptr;
  try {
    std::shared_ptr<Env> env;
    VLNenv *h = create_env(env, false);
    try {
      if (logfilename != nullptr && *logfilename != '\0')
        env->set_str(static_cast<int>(ParamId::kLogFile), logfilename);
    } catch (...) {
      int code = env->error.record_current();
      *envP = h;
      return code;
    }
    *envP = h;
    return 0;
  } catch (const std::bad_alloc &) {
    return VLN_ERROR_OUT_OF_MEMORY;
  } catch (...) {
    return VLN_ERROR_INTERNAL;
  }
}

VLN_API void VLNfreeenv(VLNenv *env) {
  try {
    auto e = find_env(env);
    if (!e || e->model_owned) return;
    registry_remove(env, Kind::kEnv);
  } catch (...) {
  }
}

VLN_API const char *VLNgeterrormsg(VLNenv *env) {
  try {
    if (env == nullptr) return "No environment (null handle)";
    auto e = find_env(env);
    if (!e) return "Not a valid environment handle (it was freed or never created)";
    std::lock_guard lock(e->mutex);
    thread_local std::string text;
    return e->error.copy_to(text);
  } catch (...) {
    return "Out of memory";
  }
}

VLN_API void VLNfree(void *ptr) {
  std::free(ptr);
}

VLN_API int VLNmsg(VLNenv *env, const char *message) {
  return env_call(env, [&](Env &e) {
    if (message == nullptr) fail(VLN_ERROR_NULL_ARGUMENT, "Null message");
    e.log(message);
  });
}

VLN_API void VLNsetconsolewriter(VLNconsolewriter writer, void *data) {
  // The data first: a line written meanwhile never pairs the new writer with the old data.
  g_console.data.store(writer != nullptr ? data : nullptr);
  g_console.writer.store(writer);
}

VLN_API void VLNversion(int *majorP, int *minorP, int *technicalP) {
  if (majorP != nullptr) *majorP = VLN_VERSION_MAJOR;
  if (minorP != nullptr) *minorP = VLN_VERSION_MINOR;
  if (technicalP != nullptr) *technicalP = VLN_VERSION_TECHNICAL;
}

VLN_API int VLNgetparamtype(VLNenv *env, const char *paramname) {
  try {
    if (!find_env(env) || paramname == nullptr) return -1;
    int i = find_param(paramname);
    return i < 0 ? -1 : param_def(i).type;
  } catch (...) {
    return -1;
  }
}

VLN_API int VLNgetintparam(VLNenv *env, const char *paramname, int *valueP) {
  if (valueP != nullptr) *valueP = 0;
  return env_call(env, [&](Env &e) {
    int i = param_index(paramname);
    if (valueP == nullptr) fail(VLN_ERROR_NULL_ARGUMENT, "Null value pointer");
    check_type(param_def(i), kIntType, "an integer");
    *valueP = e.params[static_cast<size_t>(i)].i;
  });
}

VLN_API int VLNgetdblparam(VLNenv *env, const char *paramname, double *valueP) {
  if (valueP != nullptr) *valueP = 0.0;
  return env_call(env, [&](Env &e) {
    int i = param_index(paramname);
    if (valueP == nullptr) fail(VLN_ERROR_NULL_ARGUMENT, "Null value pointer");
    check_type(param_def(i), kDblType, "a double");
    *valueP = e.params[static_cast<size_t>(i)].d;
  });
}

VLN_API int VLNgetstrparam(VLNenv *env, const char *paramname, char *value) {
  if (value != nullptr) *value = '\0';
  return env_call(env, [&](Env &e) {
    int i = param_index(paramname);
    if (value == nullptr) fail(VLN_ERROR_NULL_ARGUMENT, "Null value buffer");
    check_type(param_def(i), kStrType, "a string");
    copy_str(value, e.params[static_cast<size_t>(i)].s);
  });
}

VLN_API int VLNsetintparam(VLNenv *env, const char *paramname, int value) {
  return env_call(env, [&](Env &e) { e.set_int(param_index(paramname), value); });
}

VLN_API int VLNsetdblparam(VLNenv *env, const char *paramname, double value) {
  return env_call(env, [&](Env &e) { e.set_dbl(param_index(paramname), value); });
}

VLN_API int VLNsetstrparam(VLNenv *env, const char *paramname, const char *value) {
  return env_call(env, [&](Env &e) { e.set_str(param_index(paramname), value); });
}

VLN_API int VLNsetparam(VLNenv *env, const char *paramname, const char *value) {
  return env_call(env, [&](Env &e) {
    int i = param_index(paramname);
    if (value == nullptr)
      fail(VLN_ERROR_NULL_ARGUMENT, "Null value for parameter '%s'", param_def(i).name);
    e.set_from_text(i, value);
  });
}

VLN_API int VLNgetintparaminfo(VLNenv *env, const char *paramname, int *valueP, int *minP,
                               int *maxP, int *defP) {
  for (int *p : {valueP, minP, maxP, defP})
    if (p != nullptr) *p = 0;
  return env_call(env, [&](Env &e) {
    int i = param_index(paramname);
    const ParamDef &d = param_def(i);
    check_type(d, kIntType, "an integer");
    if (valueP != nullptr) *valueP = e.params[static_cast<size_t>(i)].i;
    if (minP != nullptr) *minP = static_cast<int>(d.min);
    if (maxP != nullptr) *maxP = static_cast<int>(d.max);
    if (defP != nullptr) *defP = static_cast<int>(d.def);
  });
}

VLN_API int VLNgetdblparaminfo(VLNenv *env, const char *paramname, double *valueP, double *minP,
                               double *maxP, double *defP) {
  for (double *p : {valueP, minP, maxP, defP})
    if (p != nullptr) *p = 0.0;
  return env_call(env, [&](Env &e) {
    int i = param_index(paramname);
    const ParamDef &d = param_def(i);
    check_type(d, kDblType, "a double");
    if (valueP != nullptr) *valueP = e.params[static_cast<size_t>(i)].d;
    if (minP != nullptr) *minP = d.min;
    if (maxP != nullptr) *maxP = d.max;
    if (defP != nullptr) *defP = d.def;
  });
}

VLN_API int VLNgetstrparaminfo(VLNenv *env, const char *paramname, char *value, char *def) {
  if (value != nullptr) *value = '\0';
  if (def != nullptr) *def = '\0';
  return env_call(env, [&](Env &e) {
    int i = param_index(paramname);
    const ParamDef &d = param_def(i);
    check_type(d, kStrType, "a string");
    if (value != nullptr) copy_str(value, e.params[static_cast<size_t>(i)].s);
    if (def != nullptr) copy_str(def, d.sdef);
  });
}

VLN_API int VLNresetparams(VLNenv *env) {
  return env_call(env, [&](Env &e) { e.reset(); });
}

VLN_API int VLNgetnumparams(VLNenv *env) {
  try {
    return find_env(env) ? num_params() : -1;
  } catch (...) {
    return -1;
  }
}

VLN_API int VLNgetparamname(VLNenv *env, int i, char **nameP) {
  if (nameP != nullptr) *nameP = nullptr;
  return env_call(env, [&](Env &) {
    if (nameP == nullptr) fail(VLN_ERROR_NULL_ARGUMENT, "Null name pointer");
    if (i < 0 || i >= num_params())
      fail(VLN_ERROR_INDEX_OUT_OF_RANGE, "Parameter index %d out of range [0, %d)", i,
           num_params());
    *nameP = const_cast<char *>(param_def(i).name);
  });
}

}  // extern "C"
