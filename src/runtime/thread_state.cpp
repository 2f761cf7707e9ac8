// What becomes of a thread that the interpreter's end catches away from it (see thread_state.h).
#include "voviride/runtime/thread_state.h"

#include <cxxabi.h>
#include <linux/membarrier.h>
#include <pthread.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include <pybind11/pytypes.h>

#include "voviride/runtime/errors.h"

namespace vov::rt {
namespace detail {

std::atomic<int> g_threads_away{0};

namespace {
// A forked child has only the thread that forked, which is not away: the others' counts go.
void none_away_in_child() {
  g_threads_away.store(0);
}
[[maybe_unused]] const int g_none_away_in_child =
    pthread_atfork(nullptr, nullptr, none_away_in_child);
}  // namespace

// ---- The program's end ------------------------------------------------------------------------

namespace {

// The record that every module of the package shares (each links its own copy of this code): it
// lives in the interpreter's dictionary for extensions, made by the first module that executes,
// and is never freed (threads that end after the interpreter still take their depths out).
struct ProgramEnd {
  std::atomic<bool> ending{false};
  std::atomic<pthread_t> ending_thread{};
  std::mutex mutex;
  std::vector<std::pair<pthread_t, const std::atomic<int> *>> depths;  // under mutex
  std::vector<pthread_t> held;  // under mutex: threads held for good, whatever their depths
  bool light_fence = false;     // the process is registered for membarrier's expedited fence
};
constexpr const char *kProgramEndName = "voviride.program_end.v1";

ProgramEnd *g_program_end = nullptr;

// How long the end waits for other threads to leave our code: a call of ours lasts far less,
// unless it runs a long piece of Python (a callback's) or waits for one; such a thread is left
// to the interpreter's end, which may catch it in our code (hold_for_good says what then).
constexpr auto kLeaveWait = std::chrono::seconds(1);

bool others_inside(ProgramEnd &end) {
  const pthread_t self = pthread_self();
  std::lock_guard lock(end.mutex);
  for (const auto &[owner, depth] : end.depths) {
    if (pthread_equal(owner, self) || depth->load() == 0) continue;
    auto same = [owner](pthread_t h) { return pthread_equal(h, owner) != 0; };
    if (std::find_if(end.held.begin(), end.held.end(), same) == end.held.end()) return true;
  }
  return false;
}

// The interpreter's exit function (run before the interpreter finishes, after the threads that
// are not daemons were joined): from now on no other thread comes into our code, and those inside
// are given a moment to leave it.
PyObject *program_ends(PyObject *capsule, PyObject *) {
  auto *end = static_cast<ProgramEnd *>(PyCapsule_GetPointer(capsule, kProgramEndName));
  if (end == nullptr) return nullptr;
  end->ending_thread.store(pthread_self());
  end->ending.store(true);
  // Every thread's depth, stored before its next reading of `ending`, is seen below (the threads'
  // half of the fence is the compiler's only: see depth_fence).
  if (end->light_fence) syscall(SYS_membarrier, MEMBARRIER_CMD_PRIVATE_EXPEDITED, 0, 0);
  const auto deadline = std::chrono::steady_clock::now() + kLeaveWait;
  PyThreadState *state = PyEval_SaveThread();
  while (others_inside(*end) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  PyEval_RestoreThread(state);
  Py_RETURN_NONE;
}

PyMethodDef kProgramEnds = {"_program_ends", program_ends, METH_NOARGS, nullptr};

// A forked child has only the thread that forked: the others' depths go from the list.
void lock_depths() {
  g_program_end->mutex.lock();
}
void unlock_depths() {
  g_program_end->mutex.unlock();
}
void depths_in_child() {
  const pthread_t self = pthread_self();
  std::erase_if(g_program_end->depths,
                [self](const auto &entry) { return !pthread_equal(entry.first, self); });
  g_program_end->held.clear();
  g_program_end->mutex.unlock();
}

}  // namespace

constinit thread_local ThreadDepth tl_depth;
std::atomic<bool> *g_ending = nullptr;
bool g_light_fence = false;

namespace {
// Takes the thread's depth out of the list as the thread ends.
struct Unlisting {
  const std::atomic<int> *depth = nullptr;
  ~Unlisting() {
    if (depth == nullptr) return;
    std::lock_guard lock(g_program_end->mutex);
    std::erase_if(g_program_end->depths,
                  [this](const auto &entry) { return entry.second == depth; });
  }
};
thread_local Unlisting tl_unlisting;
}  // namespace

void list_thread(ThreadDepth &t) noexcept {
  if (g_program_end == nullptr) return;  // before the module executed
  try {
    std::lock_guard lock(g_program_end->mutex);
    g_program_end->depths.emplace_back(pthread_self(), &t.depth);
  } catch (...) {
    return;  // out of memory: not waited for at the end; tried again next time
  }
  t.listed = true;
  tl_unlisting.depth = &t.depth;
}

bool ending_elsewhere() noexcept {
  return !pthread_equal(g_program_end->ending_thread.load(), pthread_self());
}

void join_program_end() {
  if (g_program_end != nullptr) return;
  PyObject *dict = PyInterpreterState_GetDict(PyInterpreterState_Get());  // borrowed
  if (dict == nullptr) {
    throw_if_pending();
    return;  // no such dictionary: the end does not wait for anyone
  }
  auto made = std::make_unique<ProgramEnd>();
  made->light_fence = syscall(SYS_membarrier, MEMBARRIER_CMD_REGISTER_PRIVATE_EXPEDITED, 0, 0) == 0;
  py::object capsule = steal(PyCapsule_New(made.get(), kProgramEndName, nullptr));
  py::object key = steal(PyUnicode_FromString(kProgramEndName));
  PyObject *found = nullptr;
  const int existed = check(PyDict_SetDefaultRef(dict, key.ptr(), capsule.ptr(), &found));
  py::object kept = py::reinterpret_steal<py::object>(found);
  auto *end = static_cast<ProgramEnd *>(PyCapsule_GetPointer(kept.ptr(), kProgramEndName));
  if (end == nullptr) throw_pending();
  if (existed == 0) {
    static_cast<void>(made.release());  // the capsule's, for the process's life
    g_program_end = end;                // the fork handlers' record
    // weakref.finalize registers its exit function (which runs the finalisers still armed, a
    // Model's among them) as it makes its first finaliser; made here first, it runs after ours,
    // once no daemon thread is in our code any more to meet its models freed.
    py::object weakref = steal(PyImport_ImportModule("weakref"));
    py::object target = steal(PySet_New(nullptr));
    py::object first = steal(PyObject_CallMethod(weakref.ptr(), "finalize", "OO", target.ptr(),
                                                 reinterpret_cast<PyObject *>(&PyBaseObject_Type)));
    steal(PyObject_CallMethod(first.ptr(), "detach", nullptr));
    py::object atexit = steal(PyImport_ImportModule("atexit"));
    py::object hook = steal(PyCFunction_New(&kProgramEnds, capsule.ptr()));
    steal(PyObject_CallMethod(atexit.ptr(), "register", "O", hook.ptr()));
    if (pthread_atfork(lock_depths, unlock_depths, depths_in_child) != 0) {
      raise(PyExc_OSError, "could not register the fork handlers of the program's end");
    }
  }
  g_program_end = end;
  g_light_fence = end->light_fence;
  g_ending = &end->ending;
}

}  // namespace detail

void hold_for_good() noexcept {
  // Held at any depth in any module: the program's end no longer waits for this thread.
  if (detail::ProgramEnd *end = detail::g_program_end) {
    try {
      std::lock_guard lock(end->mutex);
      end->held.push_back(pthread_self());
    } catch (...) {
      // Out of memory: the end waits its full time for this thread.
    }
  }
  // Signals sent to the process go to the threads that still run.
  sigset_t all;
  sigfillset(&all);
  pthread_sigmask(SIG_BLOCK, &all, nullptr);
  for (;;) pause();
}

// The unwinding of pthread_exit carries no C++ object: the reference that its handler binds is
// null, by the C++ runtime's design, which UBSan's null check would report.
[[gnu::no_sanitize("null")]] void hold_if_thread_exit() noexcept {
  try {
    throw;
  } catch (abi::__forced_unwind &) {
    hold_for_good();
  } catch (...) {
  }
}

}  // namespace vov::rt
