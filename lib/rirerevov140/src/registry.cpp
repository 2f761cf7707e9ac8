// Registry of live handles: hashed chains of registration slots whose read side takes no lock.
//
// Every entry point looks its handle up here, so a lookup must not write a shared lock word: it
// walks one bucket's chain with plain loads and pins the slot it finds with one atomic increment
// of that slot's own count. Registration and removal, rare next to lookups, serialise on a mutex.
// Slots are never freed or unlinked, so a reader may always look at the one it reached; a removed
// slot stays in its chain and is reused by a later registration in the same bucket, which bounds
// the memory by the most registrations ever live at once.
//
// Short reads of a model (an element attribute read in a loop) do with less than the pin: the
// thread stores the slot in a record of its own (a hazard pointer), one store to a line no other
// thread writes, and checks that the slot still holds the handle; a removal clears the handle
// and waits until no record shows the slot. Store and check on either side are sequentially
// consistent, so at least one of the two sees the other.
#include "registry.hpp"

#include <cstdint>
#include <mutex>
#include <new>
#include <thread>

namespace vln {
namespace registry_detail {

struct Slot {
  // The registered address; null while the slot is free. Written under the writers' mutex only.
  std::atomic<const void *> handle{nullptr};
  std::atomic<Kind> kind{Kind::kEnv};
  std::atomic<void *> object{nullptr};
  // 1 for the registration itself (until its removal) plus 1 per call that holds it. Once it has
  // fallen to 0 it never rises again until a writer reclaims the slot.
  std::atomic<int> pins{0};
  // Set, after the last pin has gone and the owning reference has been dropped, when a writer may
  // reuse the slot.
  std::atomic<bool> reusable{false};
  // The owning reference: written by a writer that reclaimed the slot before it is published,
  // and moved out by whoever drops the last pin; read only while a pin is held.
  std::shared_ptr<void> owner;
  Slot *next = nullptr;  // the chain; fixed before the slot is published
};

// One thread's hazard record. Records are never freed: a thread's record is released at its
// exit for the next new thread to take.
struct Reader {
  std::atomic<Slot *> watching{nullptr};
  std::atomic<bool> in_use{true};
  Reader *next = nullptr;  // fixed before the record is published
};

}  // namespace registry_detail

namespace {

using registry_detail::Reader;
using registry_detail::Slot;

constexpr int kBucketBits = 12;
constexpr size_t kBuckets = size_t{1} << kBucketBits;

// The chains' heads; constant-initialised and never destroyed, so lookups need no guard and
// handles freed from static destructors of a host program still find them.
std::atomic<Slot *> g_buckets[kBuckets];

std::mutex &writers_mutex() {
  static std::mutex *m = new std::mutex();
  return *m;
}

std::atomic<Slot *> &bucket_of(const void *handle) {
  // Fibonacci hashing of the address: objects are aligned, so the low bits carry nothing.
  auto a = static_cast<uint64_t>(reinterpret_cast<uintptr_t>(handle));
  return g_buckets[(a * 0x9E3779B97F4A7C15ull) >> (64 - kBucketBits)];
}

// The slot registered for handle in its chain, or null.
Slot *probe(const void *handle) {
  for (Slot *s = bucket_of(handle).load(std::memory_order_acquire); s != nullptr; s = s->next) {
    if (s->handle.load(std::memory_order_acquire) == handle) return s;
  }
  return nullptr;
}

bool try_pin(Slot *s) {
  int pins = s->pins.load(std::memory_order_acquire);
  do {
    if (pins == 0) return false;
  } while (!s->pins.compare_exchange_weak(pins, pins + 1, std::memory_order_acquire,
                                          std::memory_order_acquire));
  return true;
}

// Takes the live registration of handle out of its chain (of that kind, or of any when kind is
// null): the slot, whose registration pin the caller drops once the writers' mutex is released,
// with a copy of its owning reference, or null. Needs the writers' mutex.
Slot *take_locked(const void *handle, const Kind *kind, std::shared_ptr<void> &owner) {
  Slot *s = probe(handle);
  if (s == nullptr || (kind != nullptr && s->kind.load(std::memory_order_relaxed) != *kind))
    return nullptr;
  owner = s->owner;  // the registration's pin is still held: nobody moves it out meanwhile
  // Sequentially consistent, as the watchers' store and check (registry_watch_model).
  s->handle.store(nullptr, std::memory_order_seq_cst);
  return s;
}

// ---- Watching: hazard records ---------------------------------------------------------------

std::atomic<Reader *> g_readers{nullptr};
thread_local Reader *t_reader = nullptr;  // constant-initialised: read without a guard

// Gives the thread's record back when the thread ends.
struct ReaderRelease {
  ~ReaderRelease() {
    if (t_reader == nullptr) return;
    t_reader->watching.store(nullptr, std::memory_order_release);
    t_reader->in_use.store(false, std::memory_order_release);
    t_reader = nullptr;
  }
};

// The calling thread's record, taken at its first watch: a released one, else a new one.
Reader *claim_reader() noexcept {
  Reader *r = g_readers.load(std::memory_order_acquire);
  for (; r != nullptr; r = r->next) {
    bool free = false;
    if (!r->in_use.load(std::memory_order_relaxed) &&
        r->in_use.compare_exchange_strong(free, true, std::memory_order_acquire))
      break;
  }
  if (r == nullptr) {
    r = new (std::nothrow) Reader();
    if (r == nullptr) return nullptr;
    r->next = g_readers.load(std::memory_order_relaxed);
    // Sequentially consistent, as the removals' scan: a record published after a scan has begun
    // belongs to a watch whose check sees the handle cleared.
    while (!g_readers.compare_exchange_weak(r->next, r, std::memory_order_seq_cst,
                                            std::memory_order_relaxed)) {
    }
  }
  static thread_local ReaderRelease release;  // registered for this thread's exit
  (void)release;
  t_reader = r;
  return r;
}

// Waits until no thread watches s; its handle has been cleared, so no new watch takes it.
void wait_unwatched(Slot *s) {
  for (Reader *r = g_readers.load(std::memory_order_seq_cst); r != nullptr; r = r->next) {
    while (r->watching.load(std::memory_order_seq_cst) == s) std::this_thread::yield();
  }
}

// Drops the registration pin of a slot taken out of its chain, once no thread watches it.
void retire(Slot *s) {
  if (s->kind.load(std::memory_order_relaxed) == Kind::kModel) wait_unwatched(s);
  registry_detail::unpin(s);
}

}  // namespace

namespace registry_detail {

void unwatch(Reader *reader) noexcept {
  reader->watching.store(nullptr, std::memory_order_release);
}

void unpin(Slot *s) noexcept {
  if (s->pins.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
  // The registration is gone and no call holds it any more.
  std::shared_ptr<void> owner = std::move(s->owner);
  s->object.store(nullptr, std::memory_order_relaxed);
  s->reusable.store(true, std::memory_order_release);
}  // the owning reference is dropped here, outside every lock

}  // namespace registry_detail

void registry_add(const void *handle, Kind kind, std::shared_ptr<void> object) {
  std::shared_ptr<void> replaced;
  Slot *old = nullptr;
  {
    std::lock_guard lock(writers_mutex());
    std::atomic<Slot *> &head = bucket_of(handle);
    Slot *s = head.load(std::memory_order_relaxed);
    while (s != nullptr && !s->reusable.load(std::memory_order_acquire)) s = s->next;
    bool fresh = s == nullptr;
    if (fresh) {
      s = new Slot();  // the only step that can fail: nothing has changed yet
      s->next = head.load(std::memory_order_relaxed);
    }
    old = take_locked(handle, nullptr, replaced);
    s->reusable.store(false, std::memory_order_relaxed);
    s->kind.store(kind, std::memory_order_relaxed);
    s->object.store(object.get(), std::memory_order_relaxed);
    s->owner = std::move(object);
    s->pins.store(1, std::memory_order_release);
    s->handle.store(handle, std::memory_order_release);
    if (fresh) head.store(s, std::memory_order_release);
  }
  if (old != nullptr) retire(old);
}

std::shared_ptr<void> registry_remove(const void *handle, Kind kind) {
  if (handle == nullptr) return {};
  std::shared_ptr<void> out;
  Slot *s = nullptr;
  {
    std::lock_guard lock(writers_mutex());
    s = take_locked(handle, &kind, out);
  }
  if (s != nullptr) retire(s);
  return out;  // destroyed by the caller, outside the registry's mutex
}

namespace {

// Pins the live registration of handle with that kind: the slot, or null.
Slot *pin_slot(const void *handle, Kind kind) {
  if (handle == nullptr) return nullptr;
  for (;;) {
    Slot *s = probe(handle);
    if (s == nullptr) return nullptr;
    if (try_pin(s)) {
      // Pinned, the slot cannot change hands: it still holds handle, or it went to another.
      if (s->handle.load(std::memory_order_acquire) == handle) {
        if (s->kind.load(std::memory_order_relaxed) == kind) return s;
        registry_detail::unpin(s);
        return nullptr;
      }
      registry_detail::unpin(s);
    }
    // The registration went away while it was being pinned; look again.
  }
}

}  // namespace

Pinned registry_pin(const void *handle, Kind kind) noexcept {
  Slot *s = pin_slot(handle, kind);
  return s != nullptr ? Pinned(s, s->object.load(std::memory_order_relaxed)) : Pinned();
}

Watched registry_watch_model(const void *handle) noexcept {
  if (handle == nullptr) return {};
  Reader *r = t_reader != nullptr ? t_reader : claim_reader();
  if (r == nullptr || r->watching.load(std::memory_order_relaxed) != nullptr) return {};
  Slot *s = probe(handle);
  if (s == nullptr) return {};
  // Paired with the removal's store of the handle and scan of the records: either this check
  // sees the handle cleared, or the removal sees this record and waits.
  r->watching.store(s, std::memory_order_seq_cst);
  if (s->handle.load(std::memory_order_seq_cst) != handle ||
      s->kind.load(std::memory_order_relaxed) != Kind::kModel) {
    r->watching.store(nullptr, std::memory_order_relaxed);
    return {};
  }
  return Watched(r, s->object.load(std::memory_order_relaxed));
}

std::shared_ptr<void> registry_find(const void *handle, Kind kind) {
  Slot *s = pin_slot(handle, kind);
  if (s == nullptr) return {};
  std::shared_ptr<void> out = s->owner;  // pinned: nobody moves it out meanwhile
  registry_detail::unpin(s);
  return out;
}

}  // namespace vln
