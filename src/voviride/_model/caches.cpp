// Handle caches: their lazy build, index lookups, ownership, handle lists and name lookups.
#include "building.h"

#include <array>

namespace vov::model {
namespace {

// The count attributes read to size the caches, in kind order.
const rt::Name *const kCountNames[kKinds] = {&kNumVars,     &kNumConstrs,   &kNumSOS,
                                             &kNumQConstrs, &kNumNLConstrs, &kNumGenConstrs};

// gc.set_threshold(value): only the generation-0 threshold changes.
void set_collector_threshold(py::handle value) {
  rt::global(kGc).attr(kSetThreshold.get())(value);
}

// The collector's generation-0 threshold, the first element of gc.get_threshold().
py::object collector_threshold() {
  return py::reinterpret_borrow<py::tuple>(rt::global(kGc).attr(kGetThreshold.get())())[0];
}

// The collector threshold is process-wide, and set-ups of different models may run at once in
// several threads. Each saving and restoring it on its own would leave one's raised value in
// force (the later saves the earlier's raised value as its old one), so the running set-ups
// share one raise: the first to start saves the threshold, each raises it to at least its own
// burst, and the last to end puts the saved value back. The mutex also keeps the collector's
// two calls from running in two threads at once.
struct BurstState {
  PyMutex mutex{};
  int running = 0;
  PyObject *saved = nullptr;  // the threshold before the first running set-up
};
BurstState g_burst;

class CollectorBurst {
 public:
  explicit CollectorBurst(Py_ssize_t total) {
    Guard guard;
    py::object current = collector_threshold();
    py::int_ burst(total);
    set_collector_threshold(rt::compare(burst, current, Py_GT) ? py::object(burst) : current);
    if (g_burst.running++ == 0) g_burst.saved = current.release().ptr();
  }
  // The saved threshold back once the last running set-up ends; its error is reported.
  void end() {
    ended_ = true;
    Guard guard;
    if (--g_burst.running > 0) return;
    py::object saved = rt::steal(g_burst.saved);
    g_burst.saved = nullptr;
    set_collector_threshold(saved);
  }
  // On failure too, with the build's error the one reported.
  ~CollectorBurst() {
    if (ended_) return;
    rt::hold_unless_attached();
    try {
      end();
    } catch (py::error_already_set &) {
    }
  }
  CollectorBurst(const CollectorBurst &) = delete;
  CollectorBurst &operator=(const CollectorBurst &) = delete;

 private:
  struct Guard {
    Guard() { PyMutex_Lock(&g_burst.mutex); }
    ~Guard() { PyMutex_Unlock(&g_burst.mutex); }
  };
  bool ended_ = false;
};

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
  CollectorBurst burst(total);
  build_caches(self, counts);
  get(self, kUpdateName)();
  burst.end();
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
