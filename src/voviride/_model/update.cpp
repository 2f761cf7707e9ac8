// The update commit, which owns the handle index encoding, and removal marking before it.
//
// Index encoding of every handle: >= 0 the library index; -1 added but not committed, or
// detached; -2 deleted; <= -3 marked for deletion, with -3 - v the index before marking.
#include "model.h"

namespace vov::model {
namespace {

using DeleteFn = int (*)(VLNmodel *, int, const int *);
const DeleteFn kDelete[kKinds] = {VLNdelvars,     VLNdelconstrs,   VLNdelsos,
                                  VLNdelqconstrs, VLNdelnlconstrs, VLNdelgenconstrs};

// Deletes the object of a marked handle in the library and marks the handle deleted. The
// library applies the deletion at the next VLNupdatemodel, so every index of one commit refers
// to the numbering before it.
void delete_marked(py::handle self, VLNmodel *model, PyObject *h, Kind k, int mark) {
  int index = -(3 + mark);
  int rc = kDelete[k](model, 1, &index);
  if (rc != 0) rt::raise_global(kVelnorErrorName, rc, self);
  detach_handle(h, k, -2);
}

py::list cache_list(py::handle self, Kind k) {
  py::object cache = get(self, kKindInfo[k].cache);
  if (!PyList_Check(cache.ptr())) {
    rt::raise(PyExc_TypeError, "handle cache %s must be a list, not %.200s",
              kKindInfo[k].cache.text(), Py_TYPE(cache.ptr())->tp_name);
  }
  return py::reinterpret_steal<py::list>(cache.release());
}

// Deletes the objects of the marked handles of cache k in the library and replaces the cache by
// the handles kept, in their order. Variables and linear constraints number each kept handle by
// its new position as the walk reaches it (`number_kept`); the other kinds number their whole
// cache afterwards, so a refused deletion leaves every one of their handles as it was.
py::list drop_marked(py::handle self, VLNmodel *model, Kind k, const py::list &cache,
                     bool number_kept) {
  py::list kept;
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(cache.ptr()); ++i) {
    py::object h = rt::list_item(cache.ptr(), i);
    int v = handle_index(h.ptr(), k);
    if (v < -2) {
      delete_marked(self, model, h.ptr(), k, v);
    } else if (v >= -1) {
      if (number_kept) set_handle_index(h.ptr(), k, static_cast<int>(PyList_GET_SIZE(kept.ptr())));
      kept.append(h);
    }
  }
  set(self, kKindInfo[k].cache, kept);
  return kept;
}

// Variables and linear constraints: number the handles added since the last commit, then, when
// some are marked, delete those and compact the cache.
void commit_counted(py::handle self, VLNmodel *model, Kind k, const rt::Name &live,
                    const rt::Name &flag) {
  if (get(self, kKindInfo[k].cache).is_none()) return;
  py::list cache = cache_list(self, k);
  Py_ssize_t first_new = rt::check(PyNumber_AsSsize_t(get(self, live).ptr(), PyExc_OverflowError));
  {
    // The list's own lock keeps its items alive while they are borrowed: an exact handle is read
    // and written through its field without touching its reference count; any other handle is
    // held before its Python attribute runs.
    rt::CriticalSection lock(cache.ptr());
    for (Py_ssize_t i = first_new < 0 ? 0 : first_new; i < PyList_GET_SIZE(cache.ptr()); ++i) {
      PyObject *item = PyList_GET_ITEM(cache.ptr(), i);  // borrowed under the list's lock
      py::object held;
      if (Py_TYPE(item) != g_state.handles[k]) held = py::reinterpret_borrow<py::object>(item);
      // Handles made in update mode 1 carry their index already; they are left unwritten.
      const int v = handle_index(item, k);
      if (v >= -2 && v != i) set_handle_index(item, k, static_cast<int>(i));
    }
  }
  if (rt::truth(get(self, flag))) {
    drop_marked(self, model, k, cache, true);
    set(self, flag, py::bool_(false));
  }
  set(self, live, py::int_(PyList_GET_SIZE(get(self, kKindInfo[k].cache).ptr())));
}

// SOS, quadratic, nonlinear and general constraints have no committed count: marks are found by
// a scan, and every handle is renumbered at every commit.
void commit_scanned(py::handle self, VLNmodel *model, Kind k) {
  if (get(self, kKindInfo[k].cache).is_none()) return;
  py::list cache = cache_list(self, k);
  bool any_removed = false;
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(cache.ptr()) && !any_removed; ++i) {
    any_removed = handle_index(rt::list_item(cache.ptr(), i).ptr(), k) <= -2;
  }
  if (any_removed) cache = drop_marked(self, model, k, cache, false);
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(cache.ptr()); ++i) {
    set_handle_index(rt::list_item(cache.ptr(), i).ptr(), k, static_cast<int>(i));
  }
}

bool any_marked(py::handle self, Kind k) {
  py::object cache = get(self, kKindInfo[k].cache);
  if (cache.is_none()) return false;
  for (py::handle h : cache) {
    if (handle_index(h.ptr(), k) <= -2) return true;
  }
  return false;
}

struct RemovalKind {
  Kind kind;
  const char *missing;  // refusal for a handle at -1
  const rt::Name *flag;
};

const RemovalKind kRemovalKinds[kKinds] = {
    {kVar, "Tried to remove a variable that does not exist", &kDelVarsName},
    {kConstr, "Tried to remove a constraint that does not exist", &kDelConstrsName},
    {kSOS, "Tried to remove an SOS that does not exist", nullptr},
    {kQConstr, "Tried to remove a quadratic constraint that does not exist", nullptr},
    {kNLConstr, "Tried to remove a nonlinear constraint that does not exist", nullptr},
    {kGenConstr, "Tried to remove a general constraint that does not exist", nullptr},
};

// True when remove and _removeone of self's class are this module's own: the walk may then
// call them directly instead of once per element through attribute lookups.
bool plain_removal(py::handle self) {
  PyObject *cls = reinterpret_cast<PyObject *>(Py_TYPE(self.ptr()));
  if (cls == g_state.model_class) return true;
  for (const rt::Name *name : {&kRemove, &kRemoveOne}) {
    py::object theirs = rt::steal(PyObject_GetAttr(cls, name->ptr()));
    py::object ours = rt::steal(PyObject_GetAttr(g_state.model_class, name->ptr()));
    if (!theirs.is(ours)) return false;
  }
  return true;
}

void remove_each(py::handle self, py::handle iterable) {
  if (plain_removal(self)) {
    for (py::handle element : iterable) model_remove(self, element);
    return;
  }
  py::object remove = get(self, kRemove);
  for (py::handle element : iterable) remove(element);
}

}  // namespace

void model_update(py::handle self) {
  // A step (as every member that changes the caches is): no other thread adds, reads indices or
  // commits between the numbering of the handles and the library's commit, even where this
  // thread waits in the middle (for the collector in the finaliser's Python code, say).
  get(self, kRaiseIfAsyncRunning)();
  VLNmodel *model = live_model(self);

  // One range column per range row counted since the last commit; the library numbers them
  // after every other column.
  long ranges = rt::to_long(get(self, kNewRangesName));
  if (ranges > 0) {
    py::object cache = get(self, kKindInfo[kVar].cache);
    py::object append = cache.attr("append");
    py::object var = rt::global(kVarClass);
    py::int_ pending(-1);
    for (long r = 0; r < ranges; ++r) append(var(get(self, kCModelName), pending));
  }

  commit_counted(self, model, kVar, kLiveVarsName, kDelVarsName);
  commit_counted(self, model, kConstr, kLiveConstrsName, kDelConstrsName);
  for (Kind k : {kSOS, kQConstr, kNLConstr, kGenConstr}) commit_scanned(self, model, k);

  set(self, kNewRangesName, py::int_(0));
  set(self, kUpdateModeName, py::int_(-1));
  get(self, kObjectFinalizerName).attr("detach")();
  set(self, kObjectFinalizerName, arm_object_finalizer(self));
  int rc = VLNupdatemodel(model);
  if (rc != 0) rt::raise_global(kVelnorErrorName, rc, self);
}

py::object model_has_pending_deletions(py::handle self) {
  if (!get(self, kKindInfo[kVar].cache).is_none() && rt::truth(get(self, kDelVarsName))) {
    return py::bool_(true);
  }
  if (!get(self, kKindInfo[kConstr].cache).is_none() && rt::truth(get(self, kDelConstrsName))) {
    return py::bool_(true);
  }
  // Nonlinear constraints are left out, as the in-place conversion to a fixed model ignores them.
  for (Kind k : {kSOS, kQConstr, kGenConstr}) {
    if (any_marked(self, k)) return py::bool_(true);
  }
  return py::bool_(false);
}

py::object model_getupdatemode(py::handle self) {
  if (equals(get(self, kUpdateModeName), py::int_(-1))) {
    set(self, kUpdateModeName, get(get(self, kParamsLower), kUpdateModeParam));
  }
  return get(self, kUpdateModeName);
}

void model_remove(py::handle self, py::handle items) {
  if (PyList_Check(items.ptr()) || PyTuple_Check(items.ptr())) {
    remove_each(self, items);
  } else if (PyDict_Check(items.ptr())) {
    remove_each(self, items.attr(kValues.get())());
  } else if (rt::is_instance(items, rt::global(kMConstr))) {
    remove_each(self, get(get(items, kConstrarr), kFlat));
  } else if (rt::is_instance(items, rt::global(kMQConstr))) {
    remove_each(self, get(get(items, kQConstrarr), kFlat));
  } else if (rt::is_instance(items, rt::global(kMVar))) {
    remove_each(self, get(get(items, kVararr), kFlat));
  } else if (rt::is_instance(items, rt::global(kMGenConstr))) {
    remove_each(self, get(get(items, kConstrarr), kFlat));
  } else if (rt::is_instance(items, rt::global(kMNLConstr))) {
    remove_each(self, get(get(items, kConstrarr), kFlat));
  } else if (plain_removal(self)) {
    model_removeone(self, items);
  } else {
    get(self, kRemoveOne)(items);
  }
}

void model_removeone(py::handle self, py::handle item) {
  // The first kind in this order that the item is an instance of decides.
  static constexpr Kind kOrder[kKinds] = {kVar, kConstr, kSOS, kQConstr, kNLConstr, kGenConstr};
  const RemovalKind *kind = nullptr;
  for (Kind k : kOrder) {
    if (rt::is_instance(item, rt::global(kKindInfo[k].cls))) {
      kind = &kRemovalKinds[k];
      break;
    }
  }
  if (kind == nullptr) {
    rt::raise_global(kVelnorErrorName, -1,
                     "Item to be removed not a Var, Constr, SOS, QConstr, NLConstr, or GenConstr");
  }
  if (!equals(get(item, kCModelName), get(self, kCModelName))) {
    rt::raise_global(kVelnorErrorName, -1, "Item to be removed is not in model");
  }
  int v = handle_index(item.ptr(), kind->kind);
  if (v == -1) rt::raise_global(kVelnorErrorName, -1, kind->missing);
  if (v < -1) return;
  set_handle_index(item.ptr(), kind->kind, -3 - v);
  if (kind->flag != nullptr) set(self, *kind->flag, py::bool_(true));
}

}  // namespace vov::model
