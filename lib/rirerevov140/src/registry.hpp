// Registry of the live library objects, so that null, freed and foreign handles are caught.
#pragma once

#include <atomic>
#include <memory>

namespace vln {

enum class Kind { kEnv, kModel, kBatch };

namespace registry_detail {
struct Slot;
struct Reader;
void unpin(Slot *slot) noexcept;
void unwatch(Reader *reader) noexcept;
}  // namespace registry_detail

// Every handle given out is registered with its kind and an owning reference. A lookup pins the
// registration, which keeps the object alive for the duration of one call, even if another
// thread frees the handle meanwhile.
void registry_add(const void *handle, Kind kind, std::shared_ptr<void> object);
// Removes the handle; returns an owning reference (empty when the handle was not live). Calls
// that still hold a pin keep the object alive until the last of them ends.
std::shared_ptr<void> registry_remove(const void *handle, Kind kind);
// The object behind a live handle of that kind, or empty.
std::shared_ptr<void> registry_find(const void *handle, Kind kind);

template <class T>
std::shared_ptr<T> find_as(const void *handle, Kind kind) {
  return std::static_pointer_cast<T>(registry_find(handle, kind));
}

// A live object held for one call, released through the record that holds it (scope-bound).
template <class Record, void (*release)(Record *) noexcept>
class Held {
 public:
  Held() = default;
  Held(Record *record, void *object) : record_(record), object_(object) {}
  Held(const Held &) = delete;
  Held &operator=(const Held &) = delete;
  ~Held() {
    if (record_ != nullptr) release(record_);
  }

  void *get() const { return object_; }
  explicit operator bool() const { return object_ != nullptr; }

 private:
  Record *record_ = nullptr;
  void *object_ = nullptr;
};

// The cheap form of registry_find for the entry points: one atomic increment and one decrement
// of the registration's own count, no shared lock word.
using Pinned = Held<registry_detail::Slot, registry_detail::unpin>;

// Pins a live handle of that kind; empty when it is null, freed, foreign or of another kind.
Pinned registry_pin(const void *handle, Kind kind) noexcept;

// A live model held for one short call by one store to the calling thread's own record (no
// shared count): the thread publishes there the registration it uses, and a removal waits until
// no thread's record shows it before it lets the model go. The holder must not block (a model
// lock only by try_lock) nor call into the registry meanwhile. Available for models only.
using Watched = Held<registry_detail::Reader, registry_detail::unwatch>;

// Watches a live model handle; empty when it is not one, or when this thread cannot watch now
// (already watching one, or no record to be had): the caller then pins it instead.
Watched registry_watch_model(const void *handle) noexcept;

}  // namespace vln
