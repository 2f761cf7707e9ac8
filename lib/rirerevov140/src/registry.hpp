// Registry of the live library objects, so that null, freed and foreign handles are caught.
#pragma once

#include <memory>

namespace vln {

enum class Kind { kEnv, kModel, kBatch };

// Every handle given out is registered with its kind and an owning reference. A lookup returns
// a shared reference that keeps the object alive for the duration of one call, even if another
// thread frees the handle meanwhile.
void registry_add(const void *handle, Kind kind, std::shared_ptr<void> object);
// Removes the handle; returns the owning reference (empty when the handle was not live).
std::shared_ptr<void> registry_remove(const void *handle, Kind kind);
// The object behind a live handle of that kind, or empty.
std::shared_ptr<void> registry_find(const void *handle, Kind kind);

template <class T>
std::shared_ptr<T> find_as(const void *handle, Kind kind) {
  return std::static_pointer_cast<T>(registry_find(handle, kind));
}

}  // namespace vln
