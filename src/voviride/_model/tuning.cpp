// Tuning members of Model: tune with its callback registration through the _core trampoline,
// getTuneResult and writeTuneResult.
#include "reporting.h"
#include "solving.h"

namespace vov::model {
namespace {

namespace capi = vov::capi;

}  // namespace

void model_tune(py::handle self, py::handle callback) {
  get(self, kRaiseIfAsyncRunning)();
  // The callback registration is the Model's own: a solve call on it meanwhile is refused.
  WaitingSolve waiting(self);
  get(self, kUpdateName)();
  const bool with_callback = rt::truth(callback);
  if (with_callback && !PyCallable_Check(callback.ptr()))
    rt::raise_global(kVelnorErrorName, -1, "Callback argument must be a callable");
  // Counted as running before the callback is registered, and the registration goes before it
  // stops counting, as for optimize: a dispose() from another thread came first, and the model
  // is found freed here, or is refused until the registration is gone.
  rt::BlockingCall call;
  enter_blocking_call(call, self);
  VLNmodel *model = live_model(self);
  if (with_callback) {
    auto stub = reinterpret_cast<VLNcallback>(capi::bound(capi::kTunerCallbackStub));
    // The callable is borrowed: this call's own argument keeps it alive while tuning runs.
    int code = VLNsetcallbackfunc(model, stub, callback.ptr());
    if (code != 0) rt::raise_global(kVelnorErrorName, code, self);
    call.at_exit([model] { remove_callback(model); });
  }
  int code = call.run([&] { return VLNtunemodel(model); });
  // The error takes its text from the Model before leaving the call removes the registration.
  if (code != 0) rt::raise_global(kVelnorErrorName, code, self);
  call.leave();
}

void model_get_tune_result(py::handle self, py::handle i) {
  VLNmodel *model = model_pointer(self);
  int code = VLNgettuneresult(model, rt::to_int(i));
  if (code != 0) rt::raise_global(kVelnorErrorName, code, self);
}

void model_write_tune_result(py::handle self, py::handle result, py::handle filename) {
  py::bytes name = file_name(filename);
  const char *cname = PyBytes_AS_STRING(name.ptr());
  VLNmodel *model = model_pointer(self);
  int code = VLNwritetunelog(model, rt::to_int(result), cname);
  if (code != 0) rt::raise_global(kVelnorErrorName, code, self);
}

}  // namespace vov::model
