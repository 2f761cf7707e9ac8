// Declarations of the solve, file, log, attribute-write and parameter members of Model.
#pragma once

#include "model.h"

namespace vov::model {

// _ptr(self._cmodel): the library model, or null for a disposed Model (or one whose library model
// was freed), which the library refuses with an error code (the calls here that tolerate a
// disposed Model rely on that).
inline VLNmodel *model_pointer(py::handle self) {
  py::object cmodel = get(self, kCModelName);
  if (rt::model_record(cmodel).freed) return nullptr;
  return static_cast<VLNmodel *>(rt::open_capsule(cmodel));
}

// solving.cpp
// Enters a blocking call of the Model (a solve, the wait for one, tuning, a relaxation) in call:
// the Model counts as busy until the call is left, and the environment's log data and Ctrl-C
// handling are set up for it.
void enter_blocking_call(rt::BlockingCall &call, py::handle self);
// Removes the solve or tuning callback registration; a refusal fails the internal assertion.
void remove_callback(VLNmodel *model);
// Whether a blocking call of the Model runs (from its own callback, or another thread asks):
// dispose() is refused then, as a second solve is.
bool blocking_call_running(py::handle self);
void model_optimize(py::handle self, py::handle callback, py::handle wheres);
void model_compute_iis(py::handle self, py::handle callback, py::handle wheres);
void model_optimize_async(py::handle self, py::handle callback, py::handle wheres);
void model_sync(py::handle self);
void model_terminate(py::handle self);

// process_end.cpp
// Has the process's end stop the solves that daemon threads leave running, and wait a moment for
// them, before its static objects go.
void stop_left_solves_at_exit();

// callbacks.cpp
void model_cb_proceed(py::handle self);
void model_cb_stop_one_multiobj(py::handle self, py::handle objnum);
py::object model_cb_get(py::handle self, py::handle what);
void model_cb_set_param(py::handle self, py::handle paramname, py::handle newval);
py::object model_cb_get_node_rel(py::handle self, py::handle vars);
py::object model_cb_get_solution(py::handle self, py::handle vars);
void model_cb_set_solution(py::handle self, py::handle vars, py::handle solution);
py::object model_cb_use_solution(py::handle self);
void model_cb_cut_or_lazy(py::handle self, py::handle lhs, py::handle sense, py::handle is_cut);
void model_cb_cut(py::handle self, py::handle lhs, py::handle sense, py::handle rhs);
void model_cb_lazy(py::handle self, py::handle lhs, py::handle sense, py::handle rhs);
extern const char kCbProceedDoc[];
extern const char kCbStopOneMultiObjDoc[];
extern const char kCbGetDoc[];
extern const char kCbSetParamDoc[];
extern const char kCbGetNodeRelDoc[];
extern const char kCbGetSolutionDoc[];
extern const char kCbSetSolutionDoc[];
extern const char kCbUseSolutionDoc[];
extern const char kCbCutDoc[];
extern const char kCbLazyDoc[];

// files.cpp
// os.fsencode(filename); a name with an embedded NUL is refused as open() refuses it.
py::bytes file_name(py::handle filename);
void model_write(py::handle self, py::handle filename);
void model_read(py::handle self, py::handle filename);
void model_reset(py::handle self, py::handle clearall);
void model_message(py::handle self, py::handle msg);
void model_split_long_message(py::handle self, py::handle longstring, py::handle sep,
                              py::handle length);
py::object model_get_json_solution(py::handle self);

// attrs_write.cpp
void model_set_attr(py::handle self, py::handle attrname, py::handle arg1, py::handle arg2);

// params.cpp
py::object model_get_param_info(py::handle self, py::handle paramname);
void model_set_param(py::handle self, py::handle paramname, py::handle newval);
void model_reset_params(py::handle self);

// solving_docs.cpp
extern const char kOptimizeDoc[];
extern const char kComputeIISDoc[];
extern const char kOptimizeAsyncDoc[];
extern const char kSyncDoc[];
extern const char kTerminateDoc[];
extern const char kWriteDoc[];
extern const char kReadDoc[];
extern const char kResetDoc[];
extern const char kMessageDoc[];
extern const char kGetJSONSolutionDoc[];
extern const char kSetAttrDoc[];
extern const char kGetParamInfoDoc[];
extern const char kSetParamDoc[];
extern const char kResetParamsDoc[];

}  // namespace vov::model
