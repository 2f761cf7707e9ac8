// The exception boundary of every C entry point: handle check, lock, try, record the error.
#pragma once

#include <memory>
#include <mutex>

#include "env.hpp"
#include "model.hpp"
#include "registry.hpp"

namespace vln {

// Resolves a C handle to its live object: 0 with out set, or the code the entry point returns.
template <class H, class T>
int find_live(H *handle, std::shared_ptr<T> (*find)(H *), std::shared_ptr<T> &out) noexcept {
  try {
    if (handle == nullptr) return VLN_ERROR_NULL_ARGUMENT;
    out = find(handle);
    return out ? 0 : VLN_ERROR_INVALID_HANDLE;
  } catch (...) {
    return VLN_ERROR_OUT_OF_MEMORY;
  }
}

// Runs body(Env&) under the environment's lock; failures become codes and the env's error text.
template <class F>
int env_call(VLNenv *handle, F &&body) noexcept {
  std::shared_ptr<Env> env;
  if (int code = find_live(handle, find_env, env)) return code;
  HeldLogLines held;  // log callbacks run once the lock is released
  std::lock_guard lock(env->mutex);
  try {
    body(*env);
    return 0;
  } catch (...) {
    return env->error.record_current();
  }
}

// Runs body(Model&) under the model's lock; failures become codes and the model's error text.
// Calls that only describe the library itself (attribute information and names) pass
// kEvenWhileSolving: they do not touch the model's data, so they answer during a solve too, and
// a read that follows them is the call that reports the solve in progress.
enum class SolveGuard { kRefuseWhileSolving, kEvenWhileSolving };

// Runs body(Model&) on a model whose lock the caller holds.
template <SolveGuard guard, class F>
int run_locked(Model &model, F &&body) noexcept {
  try {
    // The model is in HiGHS's hands; callers learn it at once rather than wait for the solve.
    if (guard == SolveGuard::kRefuseWhileSolving && model.solving)
      fail(VLN_ERROR_OPTIMIZATION_IN_PROGRESS, "Invalid operation: optimization is in progress");
    body(model);
    return 0;
  } catch (...) {
    return model.error.record_current();
  }
}

template <SolveGuard guard = SolveGuard::kRefuseWhileSolving, class F>
int model_call(VLNmodel *handle, F &&body) noexcept {
  if (handle == nullptr) return VLN_ERROR_NULL_ARGUMENT;
  // A pin rather than a shared reference: the call's only synchronisation besides the model's
  // lock is one increment and one decrement of the registration's own count.
  Pinned pin = registry_pin(handle, Kind::kModel);
  if (!pin) return VLN_ERROR_INVALID_HANDLE;
  Model *model = static_cast<Model *>(pin.get());
  HeldLogLines held;  // log callbacks run once the lock is released
  std::lock_guard lock(model->mutex);
  return run_locked<guard>(*model, body);
}

// model_call for short reads that neither block nor call back (an element read of a loop): the
// model is watched rather than pinned while its lock is free; a busy lock, or a model this
// thread cannot watch now, takes model_call's road, which gives every error as it does.
template <class F>
int model_read(VLNmodel *handle, F &&body) noexcept {
  {
    Watched watch = registry_watch_model(handle);
    if (watch) {
      Model *model = static_cast<Model *>(watch.get());
      std::unique_lock lock(model->mutex, std::try_to_lock);
      if (lock.owns_lock()) return run_locked<SolveGuard::kRefuseWhileSolving>(*model, body);
    }
  }
  return model_call(handle, body);
}

}  // namespace vln
