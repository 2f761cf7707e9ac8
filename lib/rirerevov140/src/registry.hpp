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

// A live object held for one call: the cheap form of registry_find for the entry points, one
// atomic increment and one decrement of the registration's own count, no shared lock word.
class Pinned {
 public:
  Pinned() = default;
  Pinned(registry_detail::Slot *slot, void *object) : slot_(slot), object_(object) {}
  Pinned(Pinned &&other) noexcept : slot_(other.slot_), object_(other.object_) {
    other.slot_ = nullptr;
    other.object_ = nullptr;
  }
  Pinned(const Pinned &) = delete;
  Pinned &operator=(const Pinned &) = delete;
  Pinned &operator=(Pinned &&) = delete;
  ~Pinned() {
    if (slot_ != nullptr) registry_detail::unpin(slot_);
  }

  void *get() const { return object_; }
  explicit operator bool() const { return object_ != nullptr; }

 private:
  registry_detail::Slot *slot_ = nullptr;
  void *object_ = nullptr;
};

// Pins a live handle of that kind; empty when it is null, freed, foreign or of another kind.
Pinned registry_pin(const void *handle, Kind kind) noexcept;

// A live model held for one short call without any atomic read-modify-write: the calling
// thread publishes the registration it uses in a record of its own, and a removal waits until
// no thread's record shows it before it lets the model go. The holder must not block (a model
// lock only by try_lock) nor call into the registry meanwhile. Available for models only.
class Watched {
 public:
  Watched() = default;
  Watched(registry_detail::Reader *reader, void *object) : reader_(reader), object_(object) {}
  Watched(const Watched &) = delete;
  Watched &operator=(const Watched &) = delete;
  ~Watched() {
    if (reader_ != nullptr) registry_detail::unwatch(reader_);
  }

  void *get() const { return object_; }
  explicit operator bool() const { return object_ != nullptr; }

 private:
  registry_detail::Reader *reader_ = nullptr;
  void *object_ = nullptr;
};

// Watches a live model handle; empty when it is not one, or when this thread cannot watch now
// (already watching one, or no record to be had): the caller then pins it instead.
Watched registry_watch_model(const void *handle) noexcept;

}  // namespace vln
