// Model life cycle: creation and adoption, disposal and finalisers, the asynchronous-solve flags,
// and the concurrent and multi-objective environment wrappers.
#include <algorithm>
#include <vector>

#include "model.h"
#include "solving.h"

namespace vov::model {
namespace {

namespace capi = vov::capi;

// Frees a library model whose Model could not be completed; the library ignores unknown handles.
void free_unowned(void *model) {
  if (model != nullptr) VLNfreemodel(static_cast<VLNmodel *>(model));
}

// A new Env wrapper of a library environment. Its keyword dict is gone when this returns, before
// the caller goes on into Python code: should the interpreter's exit end the thread there, freeing
// that dict on the way out would need the interpreter, which the thread no longer has.
py::object wrap_env(VLNenv *env) {
  py::dict kwargs;
  kwargs["cenv"] = wrap_pointer(env);
  return rt::steal(PyObject_Call(rt::global(kEnvClass).ptr(), py::tuple().ptr(), kwargs.ptr()));
}

// A getter of one environment family: a new Env wrapper per call, kept in the Model's list.
py::object get_family_env(py::handle self, py::handle num, const rt::Name &list_name,
                          VLNenv *(*getter)(VLNmodel *, int)) {
  py::int_ zero(0);
  if (rt::compare(num, zero, Py_LT)) {
    rt::raise_global(kVelnorErrorName, -1, "Environment number must be non-negative");
  }
  VLNmodel *model = live_model(self);
  int cnum = rt::to_int(num);
  VLNenv *env = getter(model, cnum);
  if (env == nullptr) return py::none();
  py::object wrapper = wrap_env(env);
  py::object list = get(self, list_name);
  list.attr("append")(wrapper);
  return wrapper;
}

void discard_family(py::handle self, const rt::Name &list_name, int (*discard)(VLNmodel *)) {
  VLNmodel *model = live_model(self);
  rt::global(kClearEnvList)(get(self, list_name));
  discard(model);
}

// Sets the asynchronous-solve flag of the model and, when it has one, of its user environment.
// The user environment is skipped when None (an adopted model without one) so that the flags
// never end up half set.
void set_async_flags(py::handle self, bool value) {
  py::object state = get(self, kInternalStateName);
  py::object uenv = get(self, kUEnvName);
  VOV_ASSERT(rt::truth(get(state, kAsyncInProgressName)) != value);
  if (!uenv.is_none()) VOV_ASSERT(rt::truth(get(uenv, kAsyncInProgressName)) != value);
  py::bool_ flag(value);
  set(state, kAsyncInProgressName, flag);
  if (!uenv.is_none()) set(uenv, kAsyncInProgressName, flag);
}

[[noreturn]] void raise_in_progress() {
  py::object code = rt::global(kVLN).attr(kError.get()).attr(kOptimizationInProgress.get());
  rt::raise_global(kVelnorErrorName, code,
                   py::str("Invalid operation: optimization is in progress"));
}

// The user environments on which an asynchronous solve is being started (AsyncStart), by
// address: each claim holds a reference to its environment while it lasts.
struct AsyncStarts {
  PyMutex mutex{};  // lets go of the thread state while it waits; held for no Python code
  std::vector<PyObject *> envs;
};
AsyncStarts g_async_starts;

struct AsyncStartsGuard {
  AsyncStartsGuard() { PyMutex_Lock(&g_async_starts.mutex); }
  ~AsyncStartsGuard() { PyMutex_Unlock(&g_async_starts.mutex); }
  AsyncStartsGuard(const AsyncStartsGuard &) = delete;
  AsyncStartsGuard &operator=(const AsyncStartsGuard &) = delete;
};

}  // namespace

// ---- Creation ----------------------------------------------------------------------------------

py::object model_new(const rt::Args &a) {
  py::handle cls = a[0];
  py::object base_new = rt::super(a, cls).attr(kNew.get());
  py::object self = base_new(cls);
  set(self, kCModelName, py::none());
  set(self, kInternalStateName, rt::global(kModelStateName)());
  return self;
}

void model_init(py::handle self, py::handle name, py::handle env_arg, py::handle cmodel) {
  set(self, kCModelName, py::none());
  set(self, kCallback, py::none());
  set(self, kUpdateModeName, py::int_(-1));
  set(self, kNewRangesName, py::int_(0));
  set(self, kNoSetupName, py::bool_(false));
  const bool fresh = cmodel.is_none();
  py::object env = py::reinterpret_borrow<py::object>(env_arg);
  if (!fresh) {
    set(self, kCModelName, cmodel);
  } else {
    if (env.is_none()) env = rt::global(kVelnorName).attr(kGetDefaultEnv.get())();
    void *envp = rt::open_capsule(get(env, kCEnv));
    py::object bname = rt::global(kStringToBytes)(name);
    const char *cname = rt::c_string(bname);
    VLNmodel *model = nullptr;
    int rc = VLNnewmodel(static_cast<VLNenv *>(envp), &model, cname, 0, nullptr, nullptr, nullptr,
                         nullptr, nullptr);
    if (rc != 0) rt::raise_global(kVelnorErrorName, rc, env);
    try {
      set(self, kCModelName, wrap_pointer(model));
    } catch (...) {
      rt::hold_if_thread_exit();  // the interpreter's exit, not a failure: the Model keeps it
      free_unowned(model);
      throw;
    }
  }

  // From here on the Model owns a library model. The model finaliser is armed as soon as the
  // model's environment wrapper exists, so that a construction failing in any later step still
  // frees the library model (when the half-built Model goes away).
  void *model = rt::open_capsule(get(self, kCModelName));
  try {
    VLNenv *model_env = VLNgetenv(static_cast<VLNmodel *>(model));
    set(self, kUEnvName, env);
    set(self, kEnvName, wrap_env(model_env));
    set(self, kConcurrentEnvsName, py::list());
    set(self, kMultiobjEnvsName, py::list());
    py::object finalize = rt::global(kWeakref).attr(kFinalize.get());
    py::object finalizer =
        finalize(self, rt::global(kFinalizeModel), get(self, kCModelName),
                 get(self, kInternalStateName), get(self, kUEnvName), get(self, kEnvName),
                 get(self, kConcurrentEnvsName), get(self, kMultiobjEnvsName));
    try {
      set(self, kFinalizerName, finalizer);
    } catch (...) {
      rt::hold_if_thread_exit();
      finalizer.attr("detach")();  // the model is freed below, not by this finaliser
      throw;
    }
  } catch (...) {
    rt::hold_if_thread_exit();
    free_unowned(model);
    throw;
  }

  for (const KindInfo &k : kKindInfo) set(self, k.cache, py::none());
  set(self, kObjectFinalizerName, arm_object_finalizer(self));
  if (fresh) {
    py::dict kwargs;
    kwargs["empty"] = py::bool_(true);
    rt::steal(PyObject_Call(get(self, kSetupName).ptr(), py::tuple().ptr(), kwargs.ptr()));
  }
  // Params and params go straight into the instance dictionary: they are no solver attributes.
  py::object dict = get(self, kDict);
  py::object params = rt::global(kParamClass)(get(self, kEnvName));
  rt::check(PyObject_SetItem(dict.ptr(), kParams.ptr(), params.ptr()));
  py::object same = rt::steal(PyObject_GetItem(dict.ptr(), kParams.ptr()));
  rt::check(PyObject_SetItem(dict.ptr(), kParamsLower.ptr(), same.ptr()));

  // The log callback's data is the environment's _logcbdata object itself (borrowed here);
  // _env keeps it alive for as long as the library model can log.
  py::object logdata = get(get(self, kEnvName), kLogCbData);
  void *cmodel_ptr = rt::open_capsule(get(self, kCModelName));
  auto stub = reinterpret_cast<VLNlogcallback>(capi::bound(capi::kLogCallbackStub));
  int rc = VLNsetlogcallbackfunc(static_cast<VLNmodel *>(cmodel_ptr), stub, logdata.ptr());
  if (rc != 0) rt::raise_global(kVelnorErrorName, rc, self);
  get(self, kUpdateName)();
}

void state_init(py::handle self) {
  set(self, kAsyncInProgressName, py::bool_(false));
}

// ---- Disposal ----------------------------------------------------------------------------------

void clear_env_list(py::handle envs) {
  while (rt::check(PyObject_Length(envs.ptr())) > 0) {
    py::object env = envs.attr("pop")();
    env.attr(kClose.get())();
  }
}

void finalize_model(py::handle cmodel, py::handle model_state, py::handle user_env,
                    py::handle model_env, py::handle concurrent_envs, py::handle multiobj_envs) {
  // Under the model's lock: whoever holds it has checked that the model was not freed and may use
  // it until it lets go. The capsule then records the free, for holders the disposal did not
  // detach (matrix objects, handles made by hand, another Model given the same capsule).
  rt::ModelLock lock(py::reinterpret_borrow<py::object>(cmodel));
  rt::ModelRecord record = rt::model_record(cmodel);
  const bool gone = record.released;
  auto *model = gone ? nullptr : static_cast<VLNmodel *>(rt::open_capsule(cmodel));
  if (rt::truth(get(model_state, kAsyncInProgressName))) {
    VLNterminate(model);
    {
      rt::Detached detached;
      VLNsync(model);
    }
    set(model_state, kAsyncInProgressName, py::bool_(false));
    if (!user_env.is_none()) set(user_env, kAsyncInProgressName, py::bool_(false));
  }
  model_env.attr(kClose.get())();
  py::object clear = rt::global(kClearEnvList);
  clear(concurrent_envs);
  clear(multiobj_envs);
  if (gone) return;
  record.freed = record.released = true;
  rt::set_model_record(cmodel, record);
  VLNfreemodel(model);
}

void finalize_objects(py::handle internal_vars, py::handle constrs, py::handle sos,
                      py::handle qconstrs, py::handle nlconstrs, py::handle genconstrs) {
  const py::handle lists[kKinds] = {internal_vars, constrs, sos, qconstrs, nlconstrs, genconstrs};
  for (int k = 0; k < kKinds; ++k) {
    if (lists[k].is_none()) continue;
    for (py::handle h : lists[k]) detach_handle(h.ptr(), static_cast<Kind>(k), -1);
  }
}

void model_dispose(py::handle self) {
  {
    // A step, so that no other thread's commit, adder or read is half done (its section suspended)
    // when the model goes. _cmodel goes last: a member that finds it None takes no lock, and
    // must find everything else gone already. The capsule then tells every holder left with it
    // that the model is gone, before the finaliser below frees it under the Model's lock.
    ModelStep step(self);
    // Freeing the library model under a running solve (from its own callback, or from another
    // thread) would lose what the waiting call returns: refused as a second solve is. Tested in
    // the step, as a blocking call counts itself in one, so that a call starting meanwhile either
    // counts before this test or finds the model freed.
    if (blocking_call_running(self)) raise_in_progress();
    py::object cmodel = model_capsule(self);
    for (const KindInfo &k : kKindInfo) set(self, k.cache, py::none());
    set(self, kUEnvName, py::none());
    {
      // Code that locks the Model object itself to read _cmodel and use it is kept out too.
      rt::CriticalSection lock(self.ptr());
      set(self, kCModelName, py::none());
    }
    if (!cmodel.is_none()) {
      rt::ModelRecord record = rt::model_record(cmodel);
      record.freed = true;
      rt::set_model_record(cmodel, record);
    }
  }
  get(self, kObjectFinalizerName)();
  get(self, kFinalizerName)();
}

py::object model_close(py::handle self) {
  return get(self, kDispose)();
}

py::object model_enter(py::handle self) {
  return py::reinterpret_borrow<py::object>(self);
}

py::object model_exit(py::handle self, py::handle, py::handle, py::handle) {
  get(self, kClose)();
  return py::bool_(false);
}

// ---- Asynchronous-solve state ------------------------------------------------------------------

void model_mark_async_running(py::handle self) {
  set_async_flags(self, true);
}

void model_mark_async_done(py::handle self) {
  set_async_flags(self, false);
}

void model_raise_if_async_running(py::handle self) {
  py::object uenv = get(self, kUEnvName);
  if (uenv.is_none() || !rt::truth(get(uenv, kAsyncInProgressName))) return;
  raise_in_progress();
}

void refuse_during_waiting_solve(py::handle self) {
  if (rt::model_record(model_capsule(self)).solving) raise_in_progress();
}

AsyncStart::AsyncStart(py::handle self) : env_(get(self, kUEnvName)) {
  if (env_.is_none()) return;
  {
    AsyncStartsGuard guard;
    std::vector<PyObject *> &envs = g_async_starts.envs;
    if (std::find(envs.begin(), envs.end(), env_.ptr()) == envs.end()) {
      envs.push_back(env_.ptr());
      return;
    }
  }
  raise_in_progress();  // no claim made: the destructor does not run
}

AsyncStart::~AsyncStart() {
  if (env_.is_none()) return;
  AsyncStartsGuard guard;
  std::vector<PyObject *> &envs = g_async_starts.envs;
  envs.erase(std::find(envs.begin(), envs.end(), env_.ptr()));
}

WaitingSolve::WaitingSolve(py::handle self) : capsule_(model_capsule(self)) {
  rt::ModelRecord r = rt::model_record(capsule_);
  if (r.solving) raise_in_progress();
  r.solving = true;
  rt::set_model_record(capsule_, r);
}

WaitingSolve::~WaitingSolve() {
  // Under the Model's lock again: the member holds it, and the solve's release has ended.
  rt::ModelRecord r = rt::model_record(capsule_);
  r.solving = false;
  try {
    rt::set_model_record(capsule_, r);
  } catch (py::error_already_set &) {
    // A capsule record cannot fail to be written once it was read; nothing to undo.
  }
}

// ---- Concurrent and multi-objective environments -----------------------------------------------

py::object model_get_concurrent_env(py::handle self, py::handle num) {
  return get_family_env(self, num, kConcurrentEnvsName, VLNgetconcurrentenv);
}

void model_discard_concurrent_envs(py::handle self) {
  discard_family(self, kConcurrentEnvsName, VLNdiscardconcurrentenvs);
}

py::object model_get_multiobj_env(py::handle self, py::handle num) {
  return get_family_env(self, num, kMultiobjEnvsName, VLNgetmultiobjenv);
}

void model_discard_multiobj_envs(py::handle self) {
  discard_family(self, kMultiobjEnvsName, VLNdiscardmultiobjenvs);
}

}  // namespace vov::model
