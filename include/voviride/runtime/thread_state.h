// The calling thread's interpreter state around a call that lets go of the interpreter (a library
// call that blocks, a wait for another thread), and what becomes of the thread when the
// interpreter ends while it is away.
#pragma once

#include <Python.h>

#include <atomic>

namespace vov::rt {

// Keeps the calling thread here until the process ends. An interpreter that is finishing ends
// any other thread that tries to take its state back (or to attach one) by unwinding its stack
// as pthread_exit does. Our frames cannot be unwound so: their clean-up would touch the
// interpreter without a thread state, a destructor that takes the state back is noexcept, and
// every boundary of ours and the library's stops exceptions, each of which aborts the process.
// Such a thread is left waiting instead, as newer interpreters leave theirs: its call never
// returns, and the process ends around it.
[[noreturn]] void hold_for_good() noexcept;

// For a catch (...) block: holds the thread for good when the exception being handled is that
// unwinding (the interpreter ending the thread); returns otherwise.
void hold_if_thread_exit() noexcept;

// Runs f, which enters the interpreter; should the interpreter end the thread meanwhile, the
// thread is held for good right here, before any frame between here and f is left. Exceptions
// of f pass.
template <class F>
auto unless_ended(F &&f) -> decltype(f()) {
  try {
    return f();
  } catch (...) {
    hold_if_thread_exit();
    throw;
  }
}

// For a destructor that needs the interpreter. Such a destructor runs without a thread state only
// when the interpreter's end unwinds the thread: a call in its scope let go of the interpreter
// (to wait for a lock, or for another thread to run) and was ended as it took it back. The
// thread is then held for good here, before the clean-up touches the interpreter.
inline void hold_unless_attached() noexcept {
  if (PyThreadState_GetUnchecked() == nullptr) hold_for_good();
}

namespace detail {
extern std::atomic<int> g_threads_away;
}  // namespace detail

// How many threads are away from the interpreter in a Detached scope of this module now: in a
// library call, or waiting for another thread.
inline int threads_away() noexcept {
  return detail::g_threads_away.load();
}

// The calling thread's interpreter state, detached for the guard's scope and taken back when it
// ends (unless the interpreter ended meanwhile: the thread is then held for good). Every place
// that lets go of the interpreter around a call that may last goes through it. The thread counts
// as away from before it lets go until before it takes the state back, so that the process's end
// sees every thread that may still be in the library, and none held for good there.
class Detached {
 public:
  Detached() {
    detail::g_threads_away.fetch_add(1);
    state_ = PyEval_SaveThread();
  }
  ~Detached() {
    detail::g_threads_away.fetch_sub(1);
    unless_ended([this] { PyEval_RestoreThread(state_); });
  }
  Detached(const Detached &) = delete;
  Detached &operator=(const Detached &) = delete;

 private:
  PyThreadState *state_;
};

}  // namespace vov::rt
