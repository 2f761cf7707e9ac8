// Tuning members of Model: tune with its callback registration through the _core trampoline,
// getTuneResult and writeTuneResult.
#include "reporting.h"
#include "solving.h"

namespace vov::model {
namespace {

namespace capi = vov::capi;

const rt::Name kRaiseIfAsyncRunning{"_raise_if_async_running"};
const rt::Name kSetupNoSignals{"_setup_nosignals"};
const rt::Name kResetNoSignals{"_reset_nosignals"};

}  // namespace

void model_tune(py::handle self, py::handle callback) {
  get(self, kRaiseIfAsyncRunning)();
  get(self, kUpdateName)();
  const bool with_callback = rt::truth(callback);
  if (with_callback) {
    if (!PyCallable_Check(callback.ptr()))
      rt::raise_global(kVelnorErrorName, -1, "Callback argument must be a callable");
    auto stub = reinterpret_cast<VLNcallback>(capi::bound(capi::kTunerCallbackStub));
    // The callable is borrowed: this call's own argument keeps it alive while tuning runs.
    int code = VLNsetcallbackfunc(model_pointer(self), stub, callback.ptr());
    if (code != 0) rt::raise_global(kVelnorErrorName, code, self);
  }
  py::object env = get(self, kEnvName);
  auto clean_up = [&](bool do_reset) {
    if (do_reset) get(env, kResetNoSignals)();
    if (with_callback) {
      int rc = VLNsetcallbackfunc(model_pointer(self), nullptr, nullptr);
      VOV_ASSERT(rc == 0);
    }
  };
  bool do_reset = false;
  try {
    do_reset = rt::truth(get(env, kSetupNoSignals)());
    int code = VLNtunemodel(model_pointer(self));
    if (code != 0) rt::raise_global(kVelnorErrorName, code, self);
  } catch (...) {
    // The error already holds its text; a failing clean-up must not replace it.
    PyObject *type, *value, *tb;
    PyErr_Fetch(&type, &value, &tb);
    try {
      clean_up(do_reset);
    } catch (...) {
      PyErr_Clear();
    }
    PyErr_Restore(type, value, tb);
    throw;
  }
  clean_up(do_reset);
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
