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

// How deep the calling thread is in this package's code while it holds the interpreter: entry
// points and callbacks count one each, a Detached scope counts nothing until it ends. The
// program's end (see enter) waits for other threads' depths to come to nothing.
struct ThreadDepth {
  std::atomic<int> depth{0};
  bool listed = false;
};
extern constinit thread_local ThreadDepth tl_depth;

// Set once the interpreter runs its exit functions, before it finishes: shared by every module
// of the package in the process.
extern std::atomic<bool> *g_ending;

// Whether the end's side orders every thread's memory (membarrier): a thread's depth, stored
// before it reads g_ending, then needs no fence of its own, only the compiler's.
extern bool g_light_fence;

// The calling thread's record, its address looked up once for a scope that keeps it (the
// compiler would otherwise look the thread-local address up again at every use).
inline ThreadDepth &this_thread() noexcept {
  ThreadDepth *t = &tl_depth;
  asm("" : "+r"(t));
  return *t;
}

void list_thread(ThreadDepth &t) noexcept;
bool ending_elsewhere() noexcept;

// Between a thread's depth going up and its reading of g_ending: either the end sees the depth,
// or the thread sees the end.
inline void depth_fence() noexcept {
  if (g_light_fence) {
    std::atomic_signal_fence(std::memory_order_seq_cst);
  } else {
    std::atomic_thread_fence(std::memory_order_seq_cst);
  }
}

// Whether the program is ending for the calling thread (see enter), read after its depth went up.
inline bool ending_for_me() noexcept {
  depth_fence();
  std::atomic<bool> *ending = g_ending;
  return ending != nullptr && ending->load(std::memory_order_relaxed) && ending_elsewhere();
}

// Counts the calling thread one deeper in the package's code; false (and not counted) once the
// program is ending and this thread is not the one that ends it: such a thread, a daemon thread
// or one the library made, is no longer let in. The interpreter's end would catch it in there
// and unwind it through our frames; waiting for the depths to come to nothing first, and
// holding every later comer at the door, leaves the end nothing to unwind but Python's own.
inline bool enter(ThreadDepth &t) noexcept {
  if (!t.listed) [[unlikely]]
    list_thread(t);
  t.depth.store(t.depth.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
  if (!ending_for_me()) [[likely]]
    return true;
  t.depth.store(t.depth.load(std::memory_order_relaxed) - 1, std::memory_order_release);
  return false;
}

inline void leave(ThreadDepth &t) noexcept {
  t.depth.store(t.depth.load(std::memory_order_relaxed) - 1, std::memory_order_release);
}

// Joins the process's shared record of the program's end (made by the first module, with the
// exit function that sets it); every module does so as it executes.
void join_program_end();
}  // namespace detail

// A thread coming into the package's code from the library (a log line, a callback), attached or
// not: once the program is ending it is not let in, and the caller skips what it came for; else it
// counts as in our code until the scope ends.
class EnteringFromLibrary {
 public:
  EnteringFromLibrary() noexcept
      : depth_(detail::this_thread()), admitted_(detail::enter(depth_)) {}
  ~EnteringFromLibrary() {
    if (admitted_) detail::leave(depth_);
  }
  bool admitted() const noexcept { return admitted_; }
  EnteringFromLibrary(const EnteringFromLibrary &) = delete;
  EnteringFromLibrary &operator=(const EnteringFromLibrary &) = delete;

 private:
  detail::ThreadDepth &depth_;
  bool admitted_;
};

// One call from Python into the package's code (an entry point: a function, a method, a slot): a
// thread that is not let in is held here for good, with the interpreter let go.
class Entered : EnteringFromLibrary {
 public:
  Entered() noexcept {
    if (admitted()) [[likely]]
      return;
    if (PyThreadState_GetUnchecked() != nullptr) static_cast<void>(PyEval_SaveThread());
    hold_for_good();
  }
};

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
  Detached()
      : thread_(detail::this_thread()), depth_(thread_.depth.load(std::memory_order_relaxed)) {
    detail::g_threads_away.fetch_add(1);
    thread_.depth.store(0, std::memory_order_release);
    state_ = PyEval_SaveThread();
  }
  ~Detached() {
    detail::g_threads_away.fetch_sub(1);
    // Back in our code before the state is taken back; a thread that the program's end finds
    // coming back is held here instead (see detail::enter).
    thread_.depth.store(depth_, std::memory_order_relaxed);
    if (detail::ending_for_me()) {
      thread_.depth.store(0, std::memory_order_release);
      hold_for_good();
    }
    unless_ended([this] { PyEval_RestoreThread(state_); });
  }
  Detached(const Detached &) = delete;
  Detached &operator=(const Detached &) = delete;

 private:
  detail::ThreadDepth &thread_;
  int depth_;
  PyThreadState *state_;
};

}  // namespace vov::rt
