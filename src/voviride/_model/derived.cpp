// Copies and derived models, each wrapped in a new Model, and the in-place fixed model.
#include "model.h"

namespace vov::model {
namespace {

constexpr const char kPendingChanges[] =
    "Error: model has pending changes, not supported for VLNconverttofixed()";

// Model(cmodel=<capsule>, env=env): the new Model owns the library model from here on. Should
// wrapping fail before the Model exists, the library model is freed here instead.
py::object adopt(VLNmodel *model, py::handle env) {
  py::object capsule;
  try {
    capsule = wrap_pointer(model);
  } catch (...) {
    VLNfreemodel(model);
    throw;
  }
  py::dict kwargs;
  kwargs["cmodel"] = capsule;
  kwargs["env"] = env;
  return rt::steal(PyObject_Call(rt::global(kModelClass).ptr(), py::tuple().ptr(), kwargs.ptr()));
}

using DeriveFn = int (*)(VLNmodel *, VLNmodel **);

// The library leaves the reason of a refused derived model with the user environment too; a
// model adopted without one takes the reason from the model itself.
[[noreturn]] void raise_library_refusal(py::handle self, int rc) {
  py::object uenv = get(self, kUEnvName);
  if (uenv.is_none()) rt::raise_global(kVelnorErrorName, rc, self);
  rt::raise_global(kVelnorErrorName, rc, uenv);
}

// The pattern shared by the derived models: optionally commit, ask the library, adopt.
py::object derive(py::handle self, DeriveFn fn, bool commit_first, const char *no_model_text) {
  if (commit_first) get(self, kUpdateName)();
  VLNmodel *model = live_model(self);
  VLNmodel *result = nullptr;
  int rc = fn(model, &result);
  if (rc != 0) raise_library_refusal(self, rc);
  if (result == nullptr) rt::raise_global(kVelnorErrorName, -1, no_model_text);
  return adopt(result, get(self, kUEnvName));
}

// Marks every handle of an emptied cache deleted (they keep their _cmodel) and replaces the
// cache by a new empty list, once the library holds none of these objects any more.
void drop_converted(py::handle self, Kind k, const rt::Name &count) {
  py::object cache = get(self, kKindInfo[k].cache);
  if (cache.is_none()) return;
  VOV_ASSERT(equals(get(self, count), py::int_(0)));
  for (py::handle h : cache) set_handle_index(h.ptr(), k, -2);
  set(self, kKindInfo[k].cache, py::list());
}

}  // namespace

py::object model_copy(py::handle self, py::handle env) {
  VLNmodel *copy = nullptr;
  py::object copy_env;
  if (env.is_none()) {
    VLNmodel *model = live_model(self);
    int rc = VLNcopymodeltoenv(model, nullptr, &copy);
    if (rc != 0) rt::raise_global(kVelnorErrorName, rc, self);
    copy_env = get(self, kUEnvName);
  } else {
    py::object cenv = get(env, kCEnv);
    if (cenv.is_none())
      rt::raise_global(kVelnorErrorName, -1, "Environment is in invalid or closed state");
    VLNmodel *model = live_model(self);
    auto *target = static_cast<VLNenv *>(rt::open_capsule(cenv));
    int rc = VLNcopymodeltoenv(model, target, &copy);
    if (rc != 0) rt::raise_global(kVelnorErrorName, rc, self);
    copy_env = py::reinterpret_borrow<py::object>(env);
  }
  return adopt(copy, copy_env);
}

py::object model_relax(py::handle self) {
  return derive(self, VLNrelaxmodel, false, "Failed to create relaxation");
}

py::object model_fixed(py::handle self) {
  return derive(self, VLNfixmodel, false, "Failed to create fixed model");
}

py::object model_presolve(py::handle self) {
  return derive(self, VLNpresolvemodel, true, "Unable to create presolved model");
}

py::object model_dualize(py::handle self) {
  return derive(self, VLNdualmodel, true, "Unable to create dual model");
}

py::object model_feasibility(py::handle self) {
  return derive(self, VLNfeasibility, false, "Failed to create feasibility model");
}

py::object model_linearize(py::handle self) {
  return derive(self, VLNlinearizemodel, false, "Failed to create linearized model");
}

py::object model_single_scenario(py::handle self) {
  return derive(self, VLNsinglescenariomodel, false, "Failed to create single scenario model");
}

void model_convert_to_fixed(py::handle self) {
  VLNmodel *model = live_model(self);
  py::object not_supported = rt::global(kVLN).attr(kErrorNotSupported.get());
  if (rt::truth(get(self, kHasPendingDeletions)())) {
    rt::raise_global(kVelnorErrorName, not_supported, py::str(kPendingChanges));
  }
  // Linear constraints waiting for the commit would get the numbers of the constraints the
  // conversion adds; refuse them before the library changes anything.
  py::object constrs = get(self, kKindInfo[kConstr].cache);
  if (!constrs.is_none() && !equals(py::int_(py::len(constrs)), get(self, kLiveConstrsName))) {
    rt::raise_global(kVelnorErrorName, not_supported, py::str(kPendingChanges));
  }
  int rc = VLNconverttofixed(model);
  if (rc != 0) raise_library_refusal(self, rc);

  if (!constrs.is_none()) {
    py::object rows = get(self, kNumConstrs);
    py::object live = get(self, kLiveConstrsName);
    VOV_ASSERT(rt::compare(rows, live, Py_GE));
    if (!equals(rows, live)) {
      Py_ssize_t first = rt::check(PyNumber_AsSsize_t(live.ptr(), PyExc_OverflowError));
      Py_ssize_t last = rt::check(PyNumber_AsSsize_t(rows.ptr(), PyExc_OverflowError));
      py::object cls = rt::global(kConstrClass);
      py::list added;
      for (Py_ssize_t j = first; j < last; ++j) added.append(cls(get(self, kCModelName), j));
      constrs.attr("extend")(added);
      set(self, kLiveConstrsName, rows);
    }
  }
  drop_converted(self, kSOS, kNumSOS);
  drop_converted(self, kGenConstr, kNumGenConstrs);
}

}  // namespace vov::model
