// The guard every member of the matrix classes runs under: np.matrix arguments become plain
// arrays, and the matrix expressions among the arguments are locked for the call.
#include <algorithm>
#include <functional>
#include <memory>

#include "tensorkit.h"

namespace vov::tk {
namespace {

constexpr const char *kLockCapsule = "voviride._tensorkit._lock";

// The lock of one matrix expression. It is held across whole member calls, which run Python code
// (NumPy, SciPy, the members they call by name), so it is a real mutex that the owner may take
// again, not a critical section, which a waiting thread suspends. PyMutex lets go of the thread
// state while it waits, so a waiter never holds up the interpreter lock or a stop of the world.
struct ObjectLock {
  PyMutex mutex{};
  std::atomic<PyThreadState *> owner{nullptr};
  long depth = 0;  // written by the owner alone
};

void destroy_lock(PyObject *capsule) {
  delete static_cast<ObjectLock *>(PyCapsule_GetPointer(capsule, kLockCapsule));
}

// The capsule holding obj's lock, made on the first call and kept in the instance dictionary:
// setdefault stores exactly one, however many threads make one at once.
py::object lock_capsule(PyObject *obj) {
  py::object dict = rt::steal(PyObject_GenericGetDict(obj, nullptr));
  PyObject *found = nullptr;
  rt::check(PyDict_GetItemRef(dict.ptr(), kLockName.ptr(), &found));
  if (found == nullptr) {
    auto fresh = std::make_unique<ObjectLock>();
    py::object made = rt::steal(PyCapsule_New(fresh.get(), kLockCapsule, destroy_lock));
    fresh.release();  // the capsule owns it now
    rt::check(PyDict_SetDefaultRef(dict.ptr(), kLockName.ptr(), made.ptr(), &found));
  }
  py::object capsule = py::reinterpret_steal<py::object>(found);
  if (!PyCapsule_IsValid(capsule.ptr(), kLockCapsule)) {
    rt::raise(PyExc_TypeError, "%.200s._lock is not the expression's lock", Py_TYPE(obj)->tp_name);
  }
  return capsule;
}

ObjectLock *lock_of(const py::object &capsule) {
  return static_cast<ObjectLock *>(PyCapsule_GetPointer(capsule.ptr(), kLockCapsule));
}

bool lockable(PyObject *obj) {
  for (PyTypeObject *type : g_state.locked_classes) {
    if (type != nullptr && PyObject_TypeCheck(obj, type)) return true;
  }
  return false;
}

}  // namespace

MemberLocks::~MemberLocks() {
  for (std::size_t i = count_; i-- > 0;) {
    auto *lock = static_cast<ObjectLock *>(locks_[i]);
    if (--lock->depth == 0) {
      lock->owner.store(nullptr, std::memory_order_relaxed);
      PyMutex_Unlock(&lock->mutex);
    }
  }
}

void MemberLocks::acquire(std::span<PyObject *const> objects) {
  // A thread takes the locks of one call in address order, so two calls over the same
  // expressions never wait for each other in a circle. Locks already held are taken again.
  std::array<void *, kMaxLocks> wanted{};
  std::size_t n = 0;
  for (PyObject *obj : objects) {
    if (obj == nullptr || !lockable(obj)) continue;
    py::object capsule = lock_capsule(obj);
    void *lock = lock_of(capsule);
    if (std::find(wanted.begin(), wanted.begin() + n, lock) != wanted.begin() + n) continue;
    capsules_[n] = std::move(capsule);
    wanted[n++] = lock;
  }
  for (std::size_t i = 1; i < n; ++i) {  // a handful at most: insertion sort
    for (std::size_t j = i; j > 0 && std::less<void *>()(wanted[j], wanted[j - 1]); --j) {
      std::swap(wanted[j], wanted[j - 1]);
    }
  }
  PyThreadState *me = PyThreadState_Get();
  for (std::size_t i = 0; i < n; ++i) {
    auto *lock = static_cast<ObjectLock *>(wanted[i]);
    if (lock->owner.load(std::memory_order_relaxed) != me) {
      PyMutex_Lock(&lock->mutex);
      lock->owner.store(me, std::memory_order_relaxed);
    }
    ++lock->depth;
    locks_[count_++] = lock;
  }
}

py::object as_plain_array(PyObject *obj) {
  const NumpyKit &kit = numpy_kit();
  auto *ndarray = reinterpret_cast<PyTypeObject *>(kit.ndarray.ptr());
  if (Py_TYPE(obj) == ndarray || !PyObject_TypeCheck(obj, ndarray) ||
      !PyObject_TypeCheck(obj, reinterpret_cast<PyTypeObject *>(kit.matrix.ptr()))) {
    return py::object();
  }
  return rt::steal(PyObject_CallOneArg(kit.asarray.ptr(), obj));
}

}  // namespace vov::tk
