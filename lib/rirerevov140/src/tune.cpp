// Parameter tuning: timed solves of copies of the model under settings that reach HiGHS, until all
// are tried or the tuning time limit is spent; the results, fastest first, can be loaded into the
// model's environment or written as a parameter file. Everything runs on the calling thread, so
// the tuning callback (once per trial, where POLLING) is called there.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "boundary.hpp"
#include "params_table.hpp"
#include "registry.hpp"
#include "solve.hpp"

namespace vln {
namespace {

using Setting = std::vector<std::pair<const char *, const char *>>;

// The trials: the model's own settings first, then the choices HiGHS acts on.
std::vector<Setting> trials(bool mip) {
  if (mip) return {{}, {{"Presolve", "0"}}, {{"Seed", "1"}}, {{"Seed", "2"}}, {{"Threads", "1"}}};
  return {{},
          {{"Method", "0"}},
          {{"Method", "1"}},
          {{"Method", "2"}},
          {{"Presolve", "0"}},
          {{"Presolve", "0"}, {"Method", "1"}}};
}

struct Trial {
  double seconds;
  size_t order;
  std::vector<std::pair<int, std::string>> params;
};

// Runs before tune_results is indexed with a caller's number, so a negative or too large i becomes
// an error.
void check_result(const Model &m, int i) {
  if (i < 0 || static_cast<size_t>(i) >= m.tune_results.size())
    fail(VLN_ERROR_INVALID_ARGUMENT, "Tuning result %d does not exist (%zu results)", i,
         m.tune_results.size());
}

}  // namespace
}  // namespace vln

using namespace vln;

extern "C" {

VLN_API int VLNtunemodel(VLNmodel *model) {
  if (int code = VLNupdatemodel(model)) return code;
  VLNcallback cb = nullptr;
  void *usrdata = nullptr;
  bool mip = false;
  double time_limit = -1.0;
  int keep = -1;
  // Held for the whole run, so that a stop can be read between trials without entering model_call.
  std::shared_ptr<Model> tuned = find_model(model);
  // Copies out what the loop needs, the parameters under the environment's mutex; the trials then
  // run outside this call.
  int code = model_call(model, [&](Model &m) {
    m.reset_stop();
    cb = m.callback;
    usrdata = m.callback_data;
    mip = model_is_mip(m);
    std::lock_guard lock(m.env->mutex);
    time_limit = m.env->params[static_cast<size_t>(find_param("TuneTimeLimit"))].d;
    keep = m.env->params[static_cast<size_t>(find_param("TuneResults"))].i;
  });
  if (code != 0) return code;
  const auto start = std::chrono::steady_clock::now();
  auto elapsed = [&] {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  };
  std::vector<Trial> done;
  std::string failure;
  int failure_code = 0;
  const std::vector<Setting> list = trials(mip);
  for (size_t t = 0; t < list.size(); ++t) {
    // A negative limit means none. The limit is tested only once a result exists: with a limit of
    // 0 the first trial still runs, and once it is recorded the loop ends at t = 1.
    if (time_limit >= 0.0 && elapsed() >= time_limit && !done.empty()) break;
    // A stop requested on the model ends tuning with the trials done so far.
    if (tuned->stop_requested() && !done.empty()) break;
    if (cb != nullptr) {
      int rc = cb(model, nullptr, VLN_CB_POLLING, usrdata);
      if (rc != 0) {
        // Fails inside model_call with the callback's own code, before tune_results is replaced.
        return model_call(
            model, [&](Model &) { fail(rc, "Tuning stopped by the callback (code %d)", rc); });
      }
    }
    VLNmodel *copy = nullptr;
    if (int rc = VLNcopymodeltoenv(model, nullptr, &copy)) return rc;
    // Frees the copy on every way out of the iteration, the continue statements included.
    struct Release {
      VLNmodel *h;
      ~Release() { VLNfreemodel(h); }
    } release{copy};
    if (std::shared_ptr<Model> trial_model = find_model(copy)) trial_model->solved_for = tuned;
    VLNenv *env = VLNgetenv(copy);
    VLNsetintparam(env, "OutputFlag", 0);
    // Each trial gets what is left of the tuning time: with a limit of 60 s and 45 s gone, 15 s.
    // The first trial may start past the limit, so the difference is kept from going negative.
    if (time_limit >= 0.0) VLNsetdblparam(env, "TimeLimit", std::max(0.0, time_limit - elapsed()));
    Trial trial{0.0, t, {}};
    bool applied = true;
    for (const auto &[name, value] : list[t]) {
      if (VLNsetparam(env, name, value) != 0) applied = false;
      trial.params.emplace_back(find_param(name), value);
    }
    // A setting that was refused drops the whole trial, since its time would be credited to
    // parameters that were not in force.
    if (!applied) continue;
    auto t0 = std::chrono::steady_clock::now();
    int rc = VLNoptimize(copy);
    // Times the solve alone, without the copying and the parameter calls.
    trial.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    int status = 0;
    VLNgetintattr(copy, "Status", &status);
    if (rc != 0) {
      failure_code = rc;
      // Copied into a string because the copy that gave the message is freed at the end of this
      // iteration. A later failure overwrites it.
      failure = VLNgetmerrormsg(copy);
      continue;
    }
    // A trial that did not finish counts after every finished one.
    if (status != VLN_STATUS_OPTIMAL && status != VLN_STATUS_INFEASIBLE &&
        status != VLN_STATUS_UNBOUNDED && status != VLN_STATUS_INF_OR_UNBD)
      trial.seconds = std::numeric_limits<double>::infinity();
    // One line per trial in the model's log, written here on the calling thread.
    std::string line = "Tuning trial " + std::to_string(t) + ":";
    if (list[t].empty()) line += " the model's own settings";
    for (const auto &[name, value] : list[t]) line += std::string(" ") + name + " " + value;
    char took[64];
    std::snprintf(took, sizeof took, ", %.3f s", trial.seconds);
    line += std::isfinite(trial.seconds) ? took : ", not finished";
    model_call(model, [&](Model &m) { m.env->log(line); });
    done.push_back(std::move(trial));
  }
  return model_call(model, [&](Model &m) {
    if (done.empty())
      fail(failure_code != 0 ? failure_code : VLN_ERROR_NUMERIC, "Tuning found no result: %s",
           failure.empty() ? "no trial ran" : failure.c_str());
    // Stability keeps equal times in trial order, which also orders the unfinished trials, all at
    // infinity: times 2.0, inf, 1.5, inf give trials 2, 0, 1, 3.
    std::stable_sort(done.begin(), done.end(),
                     [](const Trial &a, const Trial &b) { return a.seconds < b.seconds; });
    // A negative count keeps all results and 0 still keeps one; a count above the number of trials
    // is bounded by the loop below.
    size_t n = keep < 0 ? done.size() : std::max<size_t>(1, static_cast<size_t>(keep));
    m.tune_results.clear();
    for (size_t k = 0; k < done.size() && k < n; ++k) m.tune_results.push_back(done[k].params);
  });
}

VLN_API int VLNgettuneresult(VLNmodel *model, int i) {
  return model_call(model, [&](Model &m) {
    check_result(m, i);
    std::lock_guard lock(m.env->mutex);
    // The values are set on a scratch copy and moved over at the end, so a value that fails leaves
    // the environment as it was. Parameters the result does not name keep their current values.
    Env scratch;
    scratch.params = m.env->params;
    for (const auto &[p, value] : m.tune_results[static_cast<size_t>(i)])
      scratch.set_from_text(p, value.c_str());
    m.env->params = std::move(scratch.params);
  });
}

VLN_API int VLNwritetunelog(VLNmodel *model, int i, const char *filename) {
  return model_call(model, [&](Model &m) {
    check_result(m, i);
    if (filename == nullptr) fail(VLN_ERROR_NULL_ARGUMENT, "Null file name");
    // The text is complete before the file is opened. A result with two settings gives the heading
    // and then lines such as "Presolve 0" and "Method 1"; the model's own settings give the
    // heading alone.
    std::string text = "# Tuning result " + std::to_string(i) + "\n";
    for (const auto &[p, value] : m.tune_results[static_cast<size_t>(i)])
      text += std::string(param_def(p).name) + " " + value + "\n";
    std::FILE *f = std::fopen(filename, "w");
    if (f == nullptr) fail(VLN_ERROR_FILE_WRITE, "Unable to write tuning result to '%s'", filename);
    bool ok = std::fwrite(text.data(), 1, text.size(), f) == text.size();
    // fclose stands first so that the file is closed even after a short write; its result counts
    // because buffered data may fail only when flushed here.
    ok = std::fclose(f) == 0 && ok;
    if (!ok) fail(VLN_ERROR_FILE_WRITE, "Unable to write tuning result to '%s'", filename);
  });
}

}  // extern "C"
