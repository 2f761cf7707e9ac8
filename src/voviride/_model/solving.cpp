// The solve calls of Model: optimize, computeIIS, optimizeAsync, sync and terminate, with the
// registration of the user's callback through the _core trampoline.
#include <climits>

#include "solving.h"

namespace vov::model {
namespace {

namespace capi = vov::capi;

using SolveCall = int (*)(VLNmodel *);

// The C unsigned int of a where mask, with the overflow texts of compiled Python code.
unsigned int to_mask(py::handle value) {
  py::object index = rt::steal(PyNumber_Index(value.ptr()));
  if (rt::compare(index, py::int_(0), Py_LT)) {
    rt::raise(PyExc_OverflowError, "can't convert negative value to unsigned int");
  }
  unsigned long long wide = PyLong_AsUnsignedLongLong(index.ptr());
  if (wide == static_cast<unsigned long long>(-1) && PyErr_Occurred()) {
    PyErr_Clear();
    wide = ULLONG_MAX;
  }
  if (wide > UINT_MAX) rt::raise(PyExc_OverflowError, "value too large to convert to unsigned int");
  return static_cast<unsigned int>(wide);
}

// The callback object of a solve call: _callback becomes a new CallbackClass, or None. A callback
// that is not callable leaves the field as it was.
void set_callback_object(py::handle self, py::handle callback) {
  if (callback.is_none()) {
    set(self, kCallback, py::none());
    return;
  }
  if (!PyCallable_Check(callback.ptr()))
    rt::raise_global(kVelnorErrorName, -1, "Callback argument must be a callable");
  set(self, kCallback, rt::global(kCallbackClass)(self, callback));
}

// Registers the trampoline with the Model as user data (borrowed: _callback and the running call
// keep what it reaches alive).
void register_callback(py::handle self, VLNmodel *model, py::handle wheres) {
  auto stub = reinterpret_cast<VLNcallback>(capi::bound(capi::kCallbackStub));
  int code;
  if (wheres.is_none()) {
    code = VLNsetcallbackfunc(model, stub, self.ptr());
  } else {
    unsigned int mask = to_mask(rt::global(kWheresBitvector)(wheres));
    code = VLNsetcallbackfuncadv(model, stub, self.ptr(), mask);
  }
  if (code != 0) rt::raise_global(kVelnorErrorName, code, self);
}

// The number of blocking calls running on the Model's state object (none before the first).
long blocking_calls(py::handle state) {
  PyObject *value = nullptr;
  rt::check(PyObject_GetOptionalAttr(state.ptr(), kBlockingCalls.ptr(), &value));
  if (value == nullptr) return 0;
  py::object owned = rt::steal(value);
  long count = PyLong_AsLong(owned.ptr());
  if (count == -1) rt::throw_if_pending();
  return count;
}

// Counts one blocking call in or out, as one step on the Model: the read and the write of the
// count touch the state object's dictionary, whose lock may suspend the Model's section, and two
// calls counted at once must not lose one.
void count_blocking_call(py::handle self, py::handle state, long delta) {
  ModelStep step(self);
  set(state, kBlockingCalls, py::int_(blocking_calls(state) + delta));
}

// The first exception the user's callback raised during the call, taken off the state object so
// that it is raised once; None when it raised none.
py::object take_callback_exception(py::handle state) {
  py::object exc = get(state, kException);
  if (!exc.is_none()) set(state, kException, py::none());
  return exc;
}

// The end of a waiting solve call, shared with sync: with a callback, the error text is read before
// the call is left and the registration goes; an exception of the callback is raised in place of
// the library's error (also when the stop made the library report no error, so that it is never
// lost).
void finish_call(rt::BlockingCall &call, py::handle self, int code) {
  py::object state = get(self, kCallback);
  if (state.is_none()) {
    call.leave();
    if (code != 0) rt::raise_global(kVelnorErrorName, code, self);
    return;
  }
  VLNmodel *model = model_pointer(self);
  py::object text = code == 0 ? py::str("") : rt::steal(capi::get_model_errormsg_string(model));
  call.leave();
  py::object exc = take_callback_exception(state);
  if (!exc.is_none()) rt::raise_instance(exc);
  if (code != 0) rt::raise_global(kVelnorErrorName, code, text);
}

void solve_and_wait(py::handle self, py::handle callback, py::handle wheres, SolveCall solve) {
  get(self, kRaiseIfAsyncRunning)();
  WaitingSolve waiting(self);
  get(self, kUpdateName)();
  set_callback_object(self, callback);
  // The call counts as running before the callback is registered, and the registration goes
  // before it stops counting: a dispose() from another thread either came first, and the model
  // is found freed here, or is refused until the registration is gone.
  rt::BlockingCall call;
  enter_blocking_call(call, self);
  VLNmodel *model = live_model(self);
  if (!get(self, kCallback).is_none()) {
    register_callback(self, model, wheres);
    call.at_exit([model] { remove_callback(model); });
  }
  int code = call.run([&] { return solve(model); });
  finish_call(call, self, code);
}

}  // namespace

void remove_callback(VLNmodel *model) {
  int rc = VLNsetcallbackfunc(model, nullptr, nullptr);
  VOV_ASSERT(rc == 0);
}

bool blocking_call_running(py::handle self) {
  return blocking_calls(get(self, kInternalStateName)) > 0;
}

void enter_blocking_call(rt::BlockingCall &call, py::handle self) {
  py::object state = get(self, kInternalStateName);
  count_blocking_call(self, state, 1);
  call.at_exit([owner = py::reinterpret_borrow<py::object>(self), state] {
    count_blocking_call(owner, state, -1);
  });
  call.enter(get(self, kEnvName), get(self, kCModelName));
}

void model_optimize(py::handle self, py::handle callback, py::handle wheres) {
  solve_and_wait(self, callback, wheres, VLNoptimize);
}

void model_compute_iis(py::handle self, py::handle callback, py::handle wheres) {
  solve_and_wait(self, callback, wheres, VLNcomputeIIS);
}

void model_optimize_async(py::handle self, py::handle callback, py::handle wheres) {
  // One step from the check that no solve runs to the mark that one does: two threads starting
  // at once must not both pass the check, on this Model (its step) nor on another Model of the
  // same environment (the environment's claim). The call only starts the solve, so nothing here
  // waits for the callbacks, which take steps of their own.
  ModelStep step(self);
  AsyncStart start(self);
  get(self, kRaiseIfAsyncRunning)();
  refuse_during_waiting_solve(self);
  get(self, kUpdateName)();
  set_callback_object(self, callback);
  VLNmodel *model = model_pointer(self);
  bool registered = !get(self, kCallback).is_none();
  if (registered) register_callback(self, model, wheres);
  // The library thread calls back with the Model as a borrowed pointer. Were the last reference
  // dropped while the solve runs, the finaliser would stop the solve from inside the Model's
  // deallocation and the callback would revive a dying object; a reference from the Model to
  // itself keeps it whole until sync, or until the cycle collector runs the finaliser on an
  // intact object.
  if (registered) set(self, kAsyncKeepalive, self);
  // Only starts the solve, so the interpreter stays attached.
  int code = VLNoptimizeasync(model);
  if (code != 0) {
    // Nothing runs that could call back: the registration goes before the error is raised.
    py::object text = rt::steal(capi::get_model_errormsg_string(model));
    if (registered) {
      remove_callback(model);
      set(self, kAsyncKeepalive, py::none());
    }
    rt::raise_global(kVelnorErrorName, code, text);
  }
  get(self, kMarkAsyncRunning)();
}

void model_sync(py::handle self) {
  if (!rt::truth(get(get(self, kInternalStateName), kAsyncInProgressName))) return;
  rt::BlockingCall call;
  enter_blocking_call(call, self);
  // A disposal that came before the call counted itself stops the solve and waits for it, and
  // the registration goes with the model: nothing is left to wait for.
  VLNmodel *model = model_pointer(self);
  if (model == nullptr) return;
  // The registration optimizeAsync made goes once the background solve has ended, before the call
  // stops counting as running (and so before a dispose() can free the model).
  if (!get(self, kCallback).is_none()) call.at_exit([model] { remove_callback(model); });
  int code = call.run([&] { return VLNsync(model); });
  {
    // The wait let go of the Model's lock: another sync, or a disposal, may have ended the same
    // solve meanwhile and reported it. The check and the mark are one step, so that of two syncs
    // that waited for the same solve exactly one reports it.
    ModelStep step(self);
    if (!rt::truth(get(get(self, kInternalStateName), kAsyncInProgressName))) return;
    get(self, kMarkAsyncDone)();
    set(self, kAsyncKeepalive, py::none());
  }
  finish_call(call, self, code);
}

void model_terminate(py::handle self) {
  VLNterminate(model_pointer(self));
}

}  // namespace vov::model
