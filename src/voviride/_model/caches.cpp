// Handle caches: their lazy build, index lookups, ownership, handle lists and name lookups.
#include "building.h"

#include <array>

namespace vov::model {
namespace {

const rt::Name kGc{"gc"};
const rt::Name kGetThreshold{"get_threshold"};
const rt::Name kSetThreshold{"set_threshold"};
const rt::Name kStringToBytes{"_stringtobytes"};

// The count attributes read to size the caches, in kind order.
const rt::Name kNumVars{"NumVars"};
const rt::Name kNumConstrs{"NumConstrs"};
const rt::Name kNumSOS{"NumSOS"};
const rt::Name kNumQConstrs{"NumQConstrs"};
const rt::Name kNumNLConstrs{"NumNLConstrs"};
const rt::Name kNumGenConstrs{"NumGenConstrs"};
const rt::Name *const kCountNames[kKinds] = {&kNumVars,     &kNumConstrs,   &kNumSOS,
                                             &kNumQConstrs, &kNumNLConstrs, &kNumGenConstrs};

// gc.set_threshold(value): only the generation-0 threshold changes.
void set_collector_threshold(py::handle value) {
  rt::global(kGc).attr(kSetThreshold.get())(value);
}

// self._setup(), looked up on the instance each time so that a replaced _setup runs.
void call_setup(py::handle self) {
  rt::steal(PyObject_CallNoArgs(get(self, kSetupName).ptr()));
}

// The committed prefix of a variable or linear-constraint cache.
py::object committed_prefix(py::handle self, Kind k, const rt::Name &live) {
  call_setup(self);
  py::object cache = get(self, kKindInfo[k].cache);
  py::object stop = get(self, live);
  py::object slice = rt::steal(PySlice_New(nullptr, stop.ptr(), nullptr));
  return rt::steal(PyObject_GetItem(cache.ptr(), slice.ptr()));
}

// The handles of a cache that hold a library index (committed and not marked).
py::object indexed_handles(py::handle self, Kind k) {
  call_setup(self);
  py::object cache = get(self, kKindInfo[k].cache);
  py::list result;
  for (py::handle h : cache) {
    if (handle_index(h.ptr(), k) >= 0) result.append(h);
  }
  return result;
}

py::object by_name(py::handle self, py::handle name, Kind k,
                   int (*lookup)(VLNmodel *, const char *, int *)) {
  call_setup(self);
  py::object uname = rt::global(kStringToBytes)(name);
  const char *text = rt::c_string(uname);
  auto *model = live_model(self);
  int index = -1;
  int rc = lookup(model, text, &index);
  if (rc != 0) rt::raise_global(kVelnorErrorName, rc, self);
  if (index < 0) return py::none();
  py::object cache = get(self, kKindInfo[k].cache);
  return rt::steal(PySequence_GetItem(cache.ptr(), index));
}

// Makes the six caches for the given counts and binds them. All six lists are filled before any
// is bound, so a failure leaves no half-filled cache behind.
void build_caches(py::handle self, const std::array<Py_ssize_t, kKinds> &counts) {
  std::array<py::list, kKinds> lists;
  for (int k = 0; k < kKinds; ++k) {
    const bool numbered = k == kVar || k == kConstr;
    lists[k] = building::new_handles(self, static_cast<Kind>(k), counts[k], numbered ? 0 : -1);
  }
  // _internal_vars tells whether the caches exist, so it is bound last.
  set(self, kLiveVarsName, py::int_(counts[kVar]));
  set(self, kDelVarsName, py::bool_(false));
  set(self, kLiveConstrsName, py::int_(counts[kConstr]));
  set(self, kDelConstrsName, py::bool_(false));
  for (int k = kKinds - 1; k >= 0; --k) set(self, kKindInfo[k].cache, lists[k]);
}

}  // namespace

void model_setup(py::handle self, py::handle empty) {
  if (!get(self, kKindInfo[kVar].cache).is_none()) return;
  // One step, also when an adder without a step of its own (addVar) calls this directly: two
  // threads must not both find the caches missing and bind caches of their own.
  ModelStep step(self);
  if (!get(self, kKindInfo[kVar].cache).is_none()) return;
  if (rt::truth(get(self, kNoSetupName))) {
    rt::raise(PyExc_RuntimeError, "Attempted an operation requiring object handles");
  }
  std::array<Py_ssize_t, kKinds> counts{};
  if (!rt::truth(empty)) {
    for (int k = 0; k < kKinds; ++k) {
      counts[k] =
          rt::check(PyNumber_AsSsize_t(get(self, *kCountNames[k]).ptr(), PyExc_OverflowError));
      if (counts[k] < 0) rt::raise(PyExc_ValueError, "negative object count from the library");
    }
  }
  // Nonlinear constraints do not count toward the burst: the collector setting follows the
  // handles that later operations create in bulk.
  Py_ssize_t total =
      counts[kVar] + counts[kConstr] + counts[kSOS] + counts[kQConstr] + counts[kGenConstr];
  py::object old_threshold =
      py::reinterpret_borrow<py::tuple>(rt::global(kGc).attr(kGetThreshold.get())())[0];
  py::int_ burst(total);
  bool raise = rt::compare(burst, old_threshold, Py_GT);
  set_collector_threshold(raise ? py::object(burst) : old_threshold);
  try {
    build_caches(self, counts);
    get(self, kUpdateName)();
  } catch (...) {
    // The former threshold comes back on failure too; the build's error is the one reported.
    try {
      set_collector_threshold(old_threshold);
    } catch (py::error_already_set &) {
    }
    throw;
  }
  set_collector_threshold(old_threshold);
}

py::object model_get_var(py::handle self, py::handle j) {
  call_setup(self);
  return rt::steal(PyObject_GetItem(get(self, kKindInfo[kVar].cache).ptr(), j.ptr()));
}

py::object model_get_constr(py::handle self, py::handle i) {
  call_setup(self);
  return rt::steal(PyObject_GetItem(get(self, kKindInfo[kConstr].cache).ptr(), i.ptr()));
}

py::object model_owns(py::handle self, py::handle object) {
  py::object theirs = get(object, kCModelName);
  py::object ours = get(self, kCModelName);
  return rt::steal(PyObject_RichCompare(theirs.ptr(), ours.ptr(), Py_EQ));
}

py::object model_get_vars(py::handle self) {
  return committed_prefix(self, kVar, kLiveVarsName);
}

py::object model_get_constrs(py::handle self) {
  return committed_prefix(self, kConstr, kLiveConstrsName);
}

py::object model_get_soss(py::handle self) {
  return indexed_handles(self, kSOS);
}

py::object model_get_qconstrs(py::handle self) {
  return indexed_handles(self, kQConstr);
}

py::object model_get_genconstrs(py::handle self) {
  return indexed_handles(self, kGenConstr);
}

py::object model_get_nlconstrs(py::handle self) {
  return indexed_handles(self, kNLConstr);
}

py::object model_get_var_by_name(py::handle self, py::handle name) {
  return by_name(self, name, kVar, VLNgetvarbyname);
}

py::object model_get_constr_by_name(py::handle self, py::handle name) {
  return by_name(self, name, kConstr, VLNgetconstrbyname);
}

}  // namespace vov::model
