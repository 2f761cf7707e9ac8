// Declarations shared by the sources of module _model: load state, member bodies, helpers.
#pragma once

#include <Python.h>
#include <pybind11/pybind11.h>

#include <atomic>
#include <initializer_list>

#include "names.h"
#include "voviride/expr_layout.h"
#include "voviride/runtime/model_lock.h"
#include "voviride/runtime/runtime.h"
#include "voviride/vln.h"

namespace vov::model {
namespace py = pybind11;
namespace rt = vov::rt;

// The six kinds of modelling objects, in the order in which update() commits them.
enum Kind { kVar, kConstr, kSOS, kQConstr, kNLConstr, kGenConstr, kKinds };

// What the model's code needs to know about one kind of handle.
struct KindInfo {
  const rt::Name &cls;         // the _core handle class, looked up in the module's globals
  const rt::Name &index_attr;  // its index attribute (_colno, _rowno, ...)
  const rt::Name &cache;       // the Model's cache of such handles (_internal_vars, ...)
  const char *core_name;       // the class's name in _core
};
extern const KindInfo kKindInfo[kKinds];

// Process-wide values of the module: written once while it executes, read only afterwards, kept
// for the process.
struct State : rt::CoreTypes {  // the _core expression types whose fields members use directly
  // The exact _core handle types, so that handles of exactly these types have their index field
  // read and written without a Python call.
  PyTypeObject *handles[kKinds] = {};
  // The Model class as this module made it, so that bulk paths can tell whether a subclass has
  // replaced a member they would otherwise call once per element.
  PyObject *model_class = nullptr;
  // The exact _core TempConstr type (left null when its size is not the layout header's), and the
  // _stringtobytes this module imported: the direct row road of addConstr takes a comparison only
  // while the namespace still holds these, so that a replaced one is called as before.
  PyTypeObject *tempconstr = nullptr;
  PyObject *stringtobytes = nullptr;
  // The _listify and tupledict this module imported: while the namespace holds these, addVars
  // builds the index set and the result in C as calling them would.
  PyObject *listify = nullptr;
  PyObject *tupledict = nullptr;
  // The _gettypedattrlist this module imported: while the namespace holds it, a read over all
  // objects hands it the indices as one buffer of C ints.
  PyObject *gettypedattrlist = nullptr;
  // The MQConstr class this module imported and the __init__ it held then: while the namespace
  // holds the class and the class that __init__, the row roads fill a new instance's attributes as
  // __init__ fills them, without the call.
  PyObject *mqconstr = nullptr;
  PyObject *mqconstr_init = nullptr;
  // The class VLN (by address) and its type version tag when its opcode constants were last
  // found to be the built ones (nonlinear_trees.cpp): while the namespace's VLN is that class and
  // its tag has not changed, which any change to its attributes does, they still are.
  std::atomic<PyObject *> vln_checked{nullptr};
  std::atomic<unsigned int> vln_checked_tag{0};
};
extern State g_state;

// ---- Helpers -------------------------------------------------------------------------------

// obj.<name> and obj.<name> = value by interned name (the runtime's getattr and setattr).
inline constexpr auto &get = rt::getattr;
inline constexpr auto &set = rt::setattr;
// a == b as Python's == with its truth value.
inline bool equals(py::handle a, py::handle b) {
  return rt::compare(a, b, Py_EQ);
}

// numpy.nditer(ops, flags=flags, op_flags=op_flags) with the given flags, one list of operand
// flags per operand.
py::object open_nditer(const py::object &np, const py::list &ops,
                       std::initializer_list<const char *> flags,
                       std::initializer_list<std::initializer_list<const char *>> op_flags);

// Runs walk(iterator) in the context of the numpy.nditer `it`, which is left at the end, also on
// failure; the error that stopped the walk is the one reported, and a failure of leaving the
// context after it is dropped.
template <typename Walk>
void within_nditer(py::handle it, Walk &&walk) {
  py::object entered = get(it, kEnter)();
  try {
    walk(entered);
  } catch (...) {
    rt::hold_if_thread_exit();  // the interpreter ending the thread: no clean-up
    try {
      get(entered, kExit)(py::none(), py::none(), py::none());
    } catch (py::error_already_set &) {
    }
    throw;
  }
  get(entered, kExit)(py::none(), py::none(), py::none());
}

// The VelnorError(0, "Model has already been freed") of every operation on a disposed model.
[[noreturn]] void raise_freed();

// Wraps a library handle with _util._wrapptr (null gives None).
py::object wrap_pointer(void *handle);

// The model pointer of a live Model; a disposed one (_cmodel None, or a model already freed)
// raises raise_freed(). The caller holds the Model's lock.
VLNmodel *live_model(py::handle self);
// The same for the capsule a member read from _cmodel.
VLNmodel *live_capsule(py::handle cmodel);

// The Model's _cmodel as its instance holds it (no __getattr__ fallback); None when it has none.
py::object model_capsule(py::handle self);

// The lock of a Model's library model (rt::ModelLock over its capsule). Every member of Model runs
// holding it (members.cpp), most of them as one step (ModelStep below), so that a member's
// changes of the handle caches, counters and numbering, its reads of handle indices and the
// library calls that go with them are one piece for every other thread that works on the model,
// and so that the library model stays alive until the member returns.
class ModelLock : public rt::ModelLock {
 public:
  explicit ModelLock(py::handle self) : rt::ModelLock(model_capsule(self)) {}
};

// A step on a Model's library model (rt::ModelStep), taken under its lock. Steps of one thread
// nest; a step must not wait for another thread that may take one on the same model, so none
// spans a solve or the caller's own code where that can be helped.
class ModelStep : public rt::ModelStep {
 public:
  explicit ModelStep(py::handle self) : rt::ModelStep(model_capsule(self)) {}
};

// Index of a handle of kind k: the C field for the exact _core type, the index attribute for
// anything else. set_index writes it the same way.
int handle_index(PyObject *h, Kind k);
void set_handle_index(PyObject *h, Kind k, int value);
// Marks a handle detached from the library: _cmodel None, then the index attribute.
void detach_handle(PyObject *h, Kind k, int index);

// weakref.finalize(self, _finalize_objects, <the six caches>)
py::object arm_object_finalizer(py::handle self);

// ---- Member bodies, by source file ---------------------------------------------------------

// lifecycle.cpp
py::object model_new(const rt::Args &a);
void model_init(py::handle self, py::handle name, py::handle env, py::handle cmodel);
void model_dispose(py::handle self);
py::object model_close(py::handle self);
py::object model_enter(py::handle self);
py::object model_exit(py::handle self, py::handle exc_type, py::handle exc_value,
                      py::handle traceback);
// A solve call that waits for its result (optimize, computeIIS), from its start to its end: while
// it lasts, another solve call on the same Model is refused as the library refuses one during a
// solve. Such a call lets go of the Model's lock while the library solves, and the callback
// state and registration it sets up are the Model's own: another call could otherwise begin in
// the gap between the library's end and the first call's clean-up and take them over.
class WaitingSolve {
 public:
  explicit WaitingSolve(py::handle self);
  ~WaitingSolve();
  WaitingSolve(const WaitingSolve &) = delete;
  WaitingSolve &operator=(const WaitingSolve &) = delete;

 private:
  py::object capsule_;
};
// The refusal of WaitingSolve, for a solve call that does not wait (optimizeAsync).
void refuse_during_waiting_solve(py::handle self);
// The start of an asynchronous solve (optimizeAsync) claims the Model's user environment from its
// check that no solve runs there until its mark that one does: Models of one environment are
// locked apart, and two starts on two of them could otherwise both pass the check. A start that
// finds the claim taken is refused as a running solve is. A Model without a user environment
// claims nothing.
class AsyncStart {
 public:
  explicit AsyncStart(py::handle self);
  ~AsyncStart();
  AsyncStart(const AsyncStart &) = delete;
  AsyncStart &operator=(const AsyncStart &) = delete;

 private:
  py::object env_;  // the environment claimed, or None
};

void model_mark_async_running(py::handle self);
void model_mark_async_done(py::handle self);
void model_raise_if_async_running(py::handle self);
py::object model_get_concurrent_env(py::handle self, py::handle num);
void model_discard_concurrent_envs(py::handle self);
py::object model_get_multiobj_env(py::handle self, py::handle num);
void model_discard_multiobj_envs(py::handle self);
void state_init(py::handle self);
void clear_env_list(py::handle envs);
void finalize_model(py::handle cmodel, py::handle model_state, py::handle user_env,
                    py::handle model_env, py::handle concurrent_envs, py::handle multiobj_envs);
void finalize_objects(py::handle internal_vars, py::handle constrs, py::handle sos,
                      py::handle qconstrs, py::handle nlconstrs, py::handle genconstrs);

// presentation.cpp
py::object model_repr(py::handle self);
py::object model_dir(py::handle self);
py::object model_typename(py::handle self);
py::object model_typeenum(py::handle self);

// caches.cpp
void model_setup(py::handle self, py::handle empty);
py::object model_get_var(py::handle self, py::handle j);
py::object model_get_constr(py::handle self, py::handle i);
py::object model_owns(py::handle self, py::handle object);
py::object model_get_vars(py::handle self);
py::object model_get_constrs(py::handle self);
py::object model_get_soss(py::handle self);
py::object model_get_qconstrs(py::handle self);
py::object model_get_genconstrs(py::handle self);
py::object model_get_nlconstrs(py::handle self);
py::object model_get_var_by_name(py::handle self, py::handle name);
py::object model_get_constr_by_name(py::handle self, py::handle name);

// update.cpp
void model_update(py::handle self);
py::object model_has_pending_deletions(py::handle self);
py::object model_getupdatemode(py::handle self);
void model_remove(py::handle self, py::handle items);
void model_removeone(py::handle self, py::handle item);

// derived.cpp
py::object model_copy(py::handle self, py::handle env);
py::object model_relax(py::handle self);
py::object model_fixed(py::handle self);
py::object model_presolve(py::handle self);
py::object model_dualize(py::handle self);
py::object model_feasibility(py::handle self);
py::object model_linearize(py::handle self);
py::object model_single_scenario(py::handle self);
void model_convert_to_fixed(py::handle self);

// attributes.cpp (the read side of attribute access, which the caches and the summary use)
py::object model_getattr(py::handle self, py::handle name);
void model_setattr(py::handle self, py::handle name, py::handle value);
py::object model_get_attr(py::handle self, py::handle attrname, py::handle objs);
// _getattrinfo for the Model; with objects given (objs not None), a name the library does not
// know is reported against the kind of the first of them rather than against the Model.
py::object model_attr_info(py::handle self, py::handle attrname, py::handle objs);
void model_prefetch_attr(py::handle self, py::handle attrname);
py::object model_attribute_index_list(py::handle self, py::handle attrsize);

// docs.cpp: the docstrings of the members above.
extern const char kModelDoc[];
extern const char kDisposeDoc[];
extern const char kCloseDoc[];
extern const char kGetVarsDoc[];
extern const char kGetConstrsDoc[];
extern const char kGetSOSsDoc[];
extern const char kGetQConstrsDoc[];
extern const char kGetGenConstrsDoc[];
extern const char kGetNLConstrsDoc[];
extern const char kGetVarByNameDoc[];
extern const char kGetConstrByNameDoc[];
extern const char kGetConcurrentEnvDoc[];
extern const char kDiscardConcurrentEnvsDoc[];
extern const char kGetMultiobjEnvDoc[];
extern const char kDiscardMultiobjEnvsDoc[];
extern const char kRemoveDoc[];
extern const char kUpdateDoc[];
extern const char kCopyDoc[];
extern const char kGetAttrDoc[];
extern const char kRelaxDoc[];
extern const char kFixedDoc[];
extern const char kConvertToFixedDoc[];
extern const char kPresolveDoc[];
extern const char kDualizeDoc[];
extern const char kFeasibilityDoc[];
extern const char kLinearizeDoc[];
extern const char kSingleScenarioModelDoc[];
extern const char kTypenameDoc[];
extern const char kTypeenumDoc[];

// members.cpp
const rt::ClassDef &model_class();
const rt::ClassDef &model_state_class();
std::span<const rt::FunctionDef> companion_functions();

}  // namespace vov::model
