// The lock of a solver model: the critical section of its pointer capsule, which the Model, its
// handles and its matrix objects all hold as `_cmodel`; the state recorded on that capsule; and
// the steps that must stay whole even when a thread's section is suspended.
//
// A Model's members run holding the lock; element reads and writes through a handle hold it while
// they read the handle's index and call the library; the library model is freed under it. The
// solving calls let go of it with the interpreter (the thread state is detached around them), so
// callbacks and other threads may take it meanwhile.
//
// A critical section is suspended whenever its thread waits: for another lock that is taken, for
// the collector in Python code, or in a call that releases the interpreter. What must not
// interleave with another thread's work on the same model (numbering the handles and committing,
// adding an object and appending its handle, reading indices and using them) is therefore also a
// step (ModelStep): the capsule records the thread that runs one, and every other thread waits,
// letting go of its sections, until that step has ended, suspended or not.
#pragma once

#include <Python.h>
#include <pybind11/pybind11.h>

#include <cstdint>
#include <thread>

#include "voviride/runtime/pyops.h"
#include "voviride/runtime/thread_state.h"

namespace vov::rt {
namespace py = pybind11;

// What a model capsule records in its context pointer, read and written only by threads that
// hold its lock.
struct ModelRecord {
  // The model is gone for its holders: its Model disposed of it, or it was freed.
  bool freed = false;
  // The library model was freed (a second free is never attempted).
  bool released = false;
  // A solve call that waits for its result runs on the model (it lets go of the lock while the
  // library solves).
  bool solving = false;
  // The thread that runs a step on the model (ModelStep), by its thread state; 0 for none.
  std::uintptr_t step_owner = 0;
};

namespace detail {
// Thread states are allocated with at least 8-byte alignment: their addresses leave the low bits
// to the flags.
inline constexpr std::uintptr_t kFreedBit = 1, kReleasedBit = 2, kSolvingBit = 4, kFlagBits = 7;
}  // namespace detail

inline ModelRecord model_record(py::handle capsule) {
  if (!PyCapsule_CheckExact(capsule.ptr())) return {};
  auto word = reinterpret_cast<std::uintptr_t>(PyCapsule_GetContext(capsule.ptr()));
  return {(word & detail::kFreedBit) != 0, (word & detail::kReleasedBit) != 0,
          (word & detail::kSolvingBit) != 0, word & ~detail::kFlagBits};
}

inline void set_model_record(py::handle capsule, const ModelRecord &r) {
  if (!PyCapsule_CheckExact(capsule.ptr())) return;
  const std::uintptr_t word = r.step_owner | (r.solving ? detail::kSolvingBit : 0) |
                              (r.released ? detail::kReleasedBit : 0) |
                              (r.freed ? detail::kFreedBit : 0);
  check(PyCapsule_SetContext(capsule.ptr(), reinterpret_cast<void *>(word)));
}

// The calling thread as ModelRecord::step_owner records it: its thread state, the same for as
// long as a step of the thread lasts (no step spans a release of the interpreter).
inline std::uintptr_t step_owner_id() {
  return reinterpret_cast<std::uintptr_t>(PyThreadState_GetUnchecked());
}

// Waits until no other thread runs a step on the model, letting go of the calling thread's
// sections (the thread state is detached) while it waits, so that the step's thread can take
// the lock back and end it. The caller holds the lock, and holds it again on return, with the
// record as it then is.
inline ModelRecord wait_for_steps(py::handle capsule) {
  for (;;) {
    ModelRecord r = model_record(capsule);
    if (r.step_owner == 0 || r.step_owner == step_owner_id()) return r;
    Detached detached;
    std::this_thread::yield();
  }
}

// A step on the model of `capsule` (the caller holds its lock): waits for another thread's step
// to end, then records the calling thread until the step ends. A step within a step of the same
// thread is part of it. None records nothing: no model, no step.
class ModelStep {
 public:
  explicit ModelStep(py::object capsule) : capsule_(std::move(capsule)) {
    if (capsule_.is_none()) return;
    ModelRecord r = wait_for_steps(capsule_);
    if (r.step_owner != 0) return;
    r.step_owner = step_owner_id();
    set_model_record(capsule_, r);
    owns_ = true;
  }
  ~ModelStep() {
    if (!owns_) return;
    ModelRecord r = model_record(capsule_);
    r.step_owner = 0;
    try {
      set_model_record(capsule_, r);
    } catch (py::error_already_set &) {
      // The record was read from this capsule a moment ago: writing it back cannot fail.
    }
  }
  ModelStep(const ModelStep &) = delete;
  ModelStep &operator=(const ModelStep &) = delete;

 private:
  py::object capsule_;
  bool owns_ = false;
};

// Holds the lock of the model whose capsule is given (a new reference the lock keeps); None
// locks nothing, as there is no model left to guard.
class ModelLock {
 public:
  explicit ModelLock(py::object capsule)
      : capsule_(std::move(capsule)), section_(capsule_.is_none() ? nullptr : capsule_.ptr()) {}
  ModelLock(const ModelLock &) = delete;
  ModelLock &operator=(const ModelLock &) = delete;

  py::handle capsule() const { return capsule_; }
  // No model: the holder held None, or the model is gone (ModelRecord::freed).
  bool freed() const { return capsule_.is_none() || model_record(capsule_).freed; }

 private:
  py::object capsule_;
  CriticalSection section_;
};

}  // namespace vov::rt
