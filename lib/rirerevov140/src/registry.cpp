// Registry of live handles: a hash map from address to kind and owner, under a reader-writer lock.
#include "registry.hpp"

#include <mutex>
#include <shared_mutex>
#include <unordered_map>

namespace vln {
namespace {

struct Entry {
  Kind kind;
  std::shared_ptr<void> object;
};

struct Registry {
  std::shared_mutex mutex;
  std::unordered_map<const void *, Entry> entries;
};

// Created on first use (thread-safe static) and never destroyed, so that handles freed from
// static destructors of a host program still find it.
Registry &registry() {
  static Registry *r = new Registry();
  return *r;
}

}  // namespace

void registry_add(const void *handle, Kind kind, std::shared_ptr<void> object) {
  Registry &r = registry();
  std::unique_lock lock(r.mutex);
  r.entries[handle] = Entry{kind, std::move(object)};
}

std::shared_ptr<void> registry_remove(const void *handle, Kind kind) {
  if (handle == nullptr) return {};
  Registry &r = registry();
  std::shared_ptr<void> out;
  {
    std::unique_lock lock(r.mutex);
    auto it = r.entries.find(handle);
    if (it == r.entries.end() || it->second.kind != kind) return {};
    out = std::move(it->second.object);
    r.entries.erase(it);
  }
  return out;  // destroyed by the caller, outside the registry lock
}

std::shared_ptr<void> registry_find(const void *handle, Kind kind) {
  if (handle == nullptr) return {};
  Registry &r = registry();
  std::shared_lock lock(r.mutex);
  auto it = r.entries.find(handle);
  if (it == r.entries.end() || it->second.kind != kind) return {};
  return it->second.object;
}

}  // namespace vln
