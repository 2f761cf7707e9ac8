// The guard every member of the matrix classes runs under: np.matrix arguments become plain
// arrays, and the matrix expressions among the arguments are locked for the call.
#include <algorithm>
#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <unordered_map>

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
  long depth = 0;             // written by the owner alone
  const void *key = nullptr;  // the expression's address: its entry in the table below
};

void destroy_lock(PyObject *capsule) {
  delete static_cast<ObjectLock *>(PyCapsule_GetPointer(capsule, kLockCapsule));
}

ObjectLock *lock_of(PyObject *capsule) {
  return static_cast<ObjectLock *>(PyCapsule_GetPointer(capsule, kLockCapsule));
}

// The locks live in a table of the module's own, keyed by the expression's address, not in the
// expression: an attribute would show in vars() and dir(), and copy.copy, which copies the
// instance dictionary, would give the copy a share in the original's lock. An entry is made on
// the expression's first member call with a weak reference to the expression, whose callback
// drops the entry; the callback runs before the expression's memory is freed, so no later object
// at the same address meets an old lock. The table is split into shards, each with its own mutex,
// so that threads calling members of different expressions rarely wait for each other.
struct Entry {
  PyObject *capsule;  // owned: the ObjectLock
  PyObject *weakref;  // owned: keeps the callback that drops the entry alive
};
struct alignas(64) Shard {
  PyMutex mutex{};
  std::unordered_map<const void *, Entry> entries;
};
constexpr std::size_t kShards = 16;
std::array<Shard, kShards> g_shards;

Shard &shard_of(const void *key) {
  auto bits = reinterpret_cast<std::uintptr_t>(key) >> 4;  // allocations are 16-byte aligned
  return g_shards[(bits ^ (bits >> 7)) % kShards];
}

// A shard's mutex for one scope. Nothing under it makes or releases a Python object.
class ShardGuard {
 public:
  explicit ShardGuard(Shard &shard) : shard_(shard) { PyMutex_Lock(&shard_.mutex); }
  ~ShardGuard() { PyMutex_Unlock(&shard_.mutex); }
  ShardGuard(const ShardGuard &) = delete;
  ShardGuard &operator=(const ShardGuard &) = delete;

 private:
  Shard &shard_;
};

// The weak reference's callback, bound to the lock's capsule: the expression is dying.
PyObject *drop_lock(PyObject *capsule, PyObject *) {
  const void *key = lock_of(capsule)->key;
  Entry dropped{nullptr, nullptr};
  {
    Shard &shard = shard_of(key);
    ShardGuard guard(shard);
    auto it = shard.entries.find(key);
    if (it != shard.entries.end() && it->second.capsule == capsule) {
      dropped = it->second;
      shard.entries.erase(it);
    }
  }
  Py_XDECREF(dropped.weakref);  // the weak reference machinery holds its own while this runs
  Py_XDECREF(dropped.capsule);
  Py_RETURN_NONE;
}

PyMethodDef kDropLockDef = {"_drop_lock", drop_lock, METH_O, nullptr};

// The capsule holding obj's lock, made on the first call. Two threads that make one at once both
// build it outside the shard's mutex (making objects may run the collector, and with it callbacks
// that take a shard's mutex); the first one stored is the one both get.
py::object lock_capsule(PyObject *obj) {
  Shard &shard = shard_of(obj);
  {
    ShardGuard guard(shard);
    auto it = shard.entries.find(obj);
    if (it != shard.entries.end()) return py::reinterpret_borrow<py::object>(it->second.capsule);
  }
  auto fresh = std::make_unique<ObjectLock>();
  fresh->key = obj;
  py::object capsule = rt::steal(PyCapsule_New(fresh.get(), kLockCapsule, destroy_lock));
  fresh.release();  // the capsule owns it now
  py::object callback = rt::steal(PyCFunction_New(&kDropLockDef, capsule.ptr()));
  py::object weakref = rt::steal(PyWeakref_NewRef(obj, callback.ptr()));
  ShardGuard guard(shard);
  auto [it, made] = shard.entries.try_emplace(obj, Entry{capsule.ptr(), weakref.ptr()});
  if (made) {
    capsule.inc_ref();  // the table's references
    weakref.inc_ref();
    return capsule;
  }
  // Another thread's entry stands; this weak reference dies unused, its callback never run.
  return py::reinterpret_borrow<py::object>(it->second.capsule);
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
    void *lock = lock_of(capsule.ptr());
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
