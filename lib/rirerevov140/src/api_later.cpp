// The concurrent and multi-objective environments of a model: stored and handed out, read by
// nothing else yet.
#include "boundary.hpp"
#include "registry.hpp"

namespace vln {
namespace {

// Grows the chosen list one clone at a time until number num exists: on an empty list, num 2
// creates 0, 1 and 2. Null comes back for an unknown model, a num outside 0 to 1024, or a thrown
// exception.
VLNenv *model_env_at(VLNmodel *model, int num, bool multiobj) {
  try {
    auto m = find_model(model);
    if (!m || num < 0 || num > 1024) return nullptr;
    std::lock_guard lock(m->mutex);
    auto &list = multiobj ? m->multiobj_envs : m->concurrent_envs;
    while (list.size() <= static_cast<size_t>(num)) {
      std::shared_ptr<Env> e;
      std::lock_guard elock(m->env->mutex);
      clone_env(*m->env, e, true);
      try {
        list.push_back(e);
      } catch (...) {
        // The list did not take the environment, so its registry entry must go before e releases
        // it.
        registry_remove(e.get(), Kind::kEnv);
        throw;
      }
    }
    return handle_of(list[static_cast<size_t>(num)].get());
  } catch (...) {
    return nullptr;
  }
}

// Registry entries go first, while the list still keeps the environments alive; the next request
// starts again at number 0.
int discard_envs(VLNmodel *model, bool multiobj) {
  return model_call(model, [&](Model &m) {
    auto &list = multiobj ? m.multiobj_envs : m.concurrent_envs;
    for (auto &e : list) registry_remove(e.get(), Kind::kEnv);
    list.clear();
  });
}

}  // namespace
}  // namespace vln

using namespace vln;

extern "C" {

VLN_API VLNenv *VLNgetconcurrentenv(VLNmodel *model, int num) {
  return model_env_at(model, num, false);
}
VLN_API int VLNdiscardconcurrentenvs(VLNmodel *model) {
  return discard_envs(model, false);
}
VLN_API VLNenv *VLNgetmultiobjenv(VLNmodel *model, int num) {
  return model_env_at(model, num, true);
}
VLN_API int VLNdiscardmultiobjenvs(VLNmodel *model) {
  return discard_envs(model, true);
}

}  // extern "C"
