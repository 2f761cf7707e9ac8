// Ctrl-C during a blocking library call: while the main thread waits for the library, SIGINT
// stops every solve in the process, as terminate() stops one, instead of raising
// KeyboardInterrupt only once the solve has ended by itself: the solves the main thread waits
// for, those started on other threads or in the background, and those nested in their callbacks,
// whichever thread runs them. The stop stays in force until the main thread's outermost call
// ends, so that a solve that a callback starts meanwhile stops too. While the main thread runs
// Python code (no call waits, or a callback's code runs on it), a Ctrl-C is the interpreter's
// own: KeyboardInterrupt there, and the solves on other threads go on, for the program to stop
// or not. A callback's code keeps that until it makes a blocking call of its own: the main
// thread then waits in the library again.
#include <pthread.h>
#include <semaphore.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <mutex>
#include <thread>
#include <vector>

#include "core.h"

namespace vovcore {
namespace {

// The handler is process-wide and so is this state. The main thread alone begins and ends the
// calls (signal handlers belong to it); the watcher thread and the outermost call's end meet under
// the mutex, and the signal handler touches only the atomics, the semaphore and `previous`, which
// is written before the handler is installed and not changed while it is.
struct Interrupts {
  std::mutex mutex;
  // Per call in progress, innermost last: the count of callbacks on the main thread as the call
  // found it, put back when it ends.
  std::vector<int> calls;
  struct sigaction previous = {};  // the handler found when the outermost call began
  std::atomic<pthread_t> main_thread{};
  std::atomic<bool> installed{false};
  std::atomic<bool> caught{false};     // a Ctrl-C came during the calls in progress
  std::atomic<int> python_on_main{0};  // the main thread runs a callback's Python code
  bool stopping = false;  // the library's stop of every solve is in force (under the mutex)
  sem_t wake = {};
  pid_t watcher_pid = 0;  // the process whose watcher thread runs; 0 before it starts
};

Interrupts g_interrupts;

static_assert(std::atomic<bool>::is_always_lock_free && std::atomic<int>::is_always_lock_free &&
                  std::atomic<pthread_t>::is_always_lock_free,
              "the signal handler and the library threads may only touch lock-free atomics");

// The interpreter's handler gets the signal as if ours were not there.
void forward(int sig, siginfo_t *info, void *context) {
  const struct sigaction &p = g_interrupts.previous;
  if ((p.sa_flags & SA_SIGINFO) != 0)
    p.sa_sigaction(sig, info, context);
  else if (p.sa_handler != SIG_DFL && p.sa_handler != SIG_IGN)
    p.sa_handler(sig);
}

// Async-signal-safe: atomics and sem_post only. The watcher thread does the library call.
void on_sigint(int sig, siginfo_t *info, void *context) {
  int saved = errno;
  Interrupts &s = g_interrupts;
  if (s.python_on_main.load() > 0) {
    forward(sig, info, context);
  } else {
    s.caught.store(true);
    sem_post(&s.wake);
  }
  errno = saved;
}

bool is_ours(const struct sigaction &action) {
  return (action.sa_flags & SA_SIGINFO) != 0 && action.sa_sigaction == on_sigint;
}

// Puts the library's stop of every solve in force once a Ctrl-C came, unless the calls it came
// during have ended meanwhile. The library keeps the stop for the solves running then until they
// end, and applies it to every solve that starts until the outermost call ends.
void watch() {
  sigset_t mask;
  sigemptyset(&mask);
  sigaddset(&mask, SIGINT);
  pthread_sigmask(SIG_BLOCK, &mask, nullptr);  // the signal goes to the threads that wait
  Interrupts &s = g_interrupts;
  for (;;) {
    while (sem_wait(&s.wake) != 0 && errno == EINTR) {
    }
    std::lock_guard lock(s.mutex);
    if (s.caught.load()) {
      VLNterminateall(1);
      s.stopping = true;
    }
  }
}

// One watcher thread per process, started with the first call that installs the handler and
// never ended (it is detached and waits on the semaphore). False when it cannot run.
bool start_watcher() {
  Interrupts &s = g_interrupts;
  if (s.watcher_pid != 0) return true;
  if (sem_init(&s.wake, 0, 0) != 0) return false;
  std::thread(watch).detach();
  s.watcher_pid = ::getpid();
  return true;
}

// Around a fork, the mutex is held, so that the child's copy is not one that the watcher or the
// end of a call held at that moment.
void before_fork() {
  g_interrupts.mutex.lock();
}

void after_fork_in_parent() {
  g_interrupts.mutex.unlock();
}

// A child forked during a call (by another thread while the main thread waits in the library)
// has only the thread that forked, which is its main thread now: no call is in progress there,
// and no watcher turns a caught Ctrl-C into a stop. It starts afresh: the handler found before
// the call back in place (unless something replaced ours meanwhile), nothing caught, no stop in
// force (the library lifts its own in the child), and a watcher of its own with its next call.
void after_fork_in_child() {
  Interrupts &s = g_interrupts;
  if (s.installed.load()) {
    struct sigaction current = {};
    if (sigaction(SIGINT, nullptr, &current) == 0 && is_ours(current))
      sigaction(SIGINT, &s.previous, nullptr);
  }
  s.installed.store(false);
  s.calls.clear();
  s.main_thread.store(pthread_t{});
  s.caught.store(false);
  s.python_on_main.store(0);
  s.stopping = false;
  if (s.watcher_pid != 0) sem_destroy(&s.wake);
  s.watcher_pid = 0;
  s.mutex.unlock();
}

// Whether the calling thread is the main thread of the main interpreter, the one thread the
// interpreter runs signal handlers on.
bool on_main_thread() {
  if (PyInterpreterState_Get() != PyInterpreterState_Main()) return false;
  py::object threading = steal_or_throw(PyImport_ImportModule("threading"));
  py::object main = threading.attr("main_thread")();
  unsigned long ident = PyLong_AsUnsignedLong(main.attr("ident").ptr());
  if (ident == static_cast<unsigned long>(-1) && PyErr_Occurred()) throw_python();
  return ident == PyThread_get_thread_ident();
}

// Begins a call of the main thread during which a Ctrl-C stops every solve: true when the handler
// is in place for it (the caller then ends it with end_call), false when the call is not on the
// main thread, or the program has chosen to ignore Ctrl-C or to be ended by it. Calls on other
// threads need no handler of their own: the stop that the main thread's Ctrl-C makes reaches
// them, and while the main thread runs Python code the interpreter has the signal.
bool begin_call(VLNmodel *model) {
  if (model == nullptr || !on_main_thread()) return false;
  Interrupts &s = g_interrupts;
  if (s.calls.empty()) {
    struct sigaction current = {};
    if (sigaction(SIGINT, nullptr, &current) != 0) return false;
    if ((current.sa_flags & SA_SIGINFO) == 0 &&
        (current.sa_handler == SIG_DFL || current.sa_handler == SIG_IGN))
      return false;
    if (!start_watcher()) return false;
    s.previous = current;
    s.main_thread.store(pthread_self());
    s.caught.store(false);
    struct sigaction ours = {};
    ours.sa_sigaction = on_sigint;
    ours.sa_flags = SA_SIGINFO | SA_RESTART | SA_ONSTACK;
    sigemptyset(&ours.sa_mask);
    if (sigaction(SIGINT, &ours, nullptr) != 0) return false;
    s.installed.store(true);
  }
  s.calls.push_back(s.python_on_main.load());
  // A call made by a callback's Python code: while it runs, the main thread waits in the library
  // and a Ctrl-C stops the solves, this one among them.
  s.python_on_main.store(0);
  return true;
}

// Ends the innermost call begun on this thread; the outermost puts the handler it found back
// (unless something replaced ours meanwhile, which then stays).
void end_call() {
  Interrupts &s = g_interrupts;
  if (!s.installed.load() || !pthread_equal(pthread_self(), s.main_thread.load())) return;
  s.python_on_main.store(s.calls.back());
  s.calls.pop_back();
  if (!s.calls.empty()) return;
  s.installed.store(false);
  struct sigaction current = {};
  if (sigaction(SIGINT, nullptr, &current) == 0 && is_ours(current))
    sigaction(SIGINT, &s.previous, nullptr);
  // Under the mutex, so that the watcher, once it has let go of it, puts no stop in force that
  // the solves started from here on would find.
  std::lock_guard lock(s.mutex);
  s.caught.store(false);
  if (s.stopping) VLNterminateall(0);
  s.stopping = false;
}

}  // namespace

PyObject *env_setup_nosignals(PyObject *self, PyObject *) {
  return rt::guarded<PyObject *>(nullptr, [&]() -> PyObject * {
    // The caller names the model of its call in the log data first, so that the log lines reach
    // that model's hooks; the same capsule says which model a Ctrl-C stops.
    py::object logdata = steal_or_throw(PyObject_GetAttrString(self, "_logcbdata"));
    py::object cmodel = steal_or_throw(PyObject_GetAttrString(logdata.ptr(), "cmodel"));
    VLNmodel *model = nullptr;
    if (!cmodel.is_none()) {
      model = static_cast<VLNmodel *>(PyCapsule_GetPointer(cmodel.ptr(), nullptr));
      if (model == nullptr) throw_python();
    }
    return PyBool_FromLong(begin_call(model));
  });
}

PyObject *env_reset_nosignals(PyObject *, PyObject *) {
  end_call();
  Py_RETURN_NONE;
}

bool init_interrupts() {
  if (pthread_atfork(before_fork, after_fork_in_parent, after_fork_in_child) == 0) return true;
  PyErr_SetString(PyExc_OSError, "Unable to register the Ctrl-C handling's fork handlers");
  return false;
}

CallbackInterrupts::CallbackInterrupts() {
  Interrupts &s = g_interrupts;
  counted_ = s.installed.load() && pthread_equal(pthread_self(), s.main_thread.load());
  if (counted_) s.python_on_main.fetch_add(1);
}

int CallbackInterrupts::end() {
  if (!counted_) return 0;
  counted_ = false;
  g_interrupts.python_on_main.fetch_sub(1);
  // A signal the interpreter's handler took after the callback's last check is the callback's.
  return PyErr_CheckSignals();
}

CallbackInterrupts::~CallbackInterrupts() {
  if (counted_) g_interrupts.python_on_main.fetch_sub(1);
}

}  // namespace vovcore
