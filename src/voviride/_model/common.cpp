// Helpers shared by the member bodies of module _model: errors, capsules, handle indices.
#include "model.h"

namespace vov::model {

namespace capi = vov::capi;

const rt::Name kCModelName{"_cmodel"};
const rt::Name kVelnorErrorName{"VelnorError"};
const rt::Name kUEnvName{"_uenv"};
const rt::Name kEnvName{"_env"};
const rt::Name kInternalStateName{"_internal_state"};
const rt::Name kAsyncInProgressName{"_async_in_progress"};
const rt::Name kLiveVarsName{"_livevars"};
const rt::Name kLiveConstrsName{"_liveconstrs"};
const rt::Name kDelVarsName{"_delvars"};
const rt::Name kDelConstrsName{"_delconstrs"};
const rt::Name kNewRangesName{"_newranges"};
const rt::Name kUpdateModeName{"_updatemode"};
const rt::Name kNoSetupName{"_nosetup"};
const rt::Name kObjectFinalizerName{"_object_finalizer"};
const rt::Name kFinalizerName{"_finalizer"};
const rt::Name kConcurrentEnvsName{"_concurrent_envs"};
const rt::Name kMultiobjEnvsName{"_multiobj_envs"};
const rt::Name kSetupName{"_setup"};
const rt::Name kUpdateName{"update"};
const rt::Name kCIndexName{"__cindex__"};

namespace {
const rt::Name kWeakref{"weakref"};
const rt::Name kFinalizeObjects{"_finalize_objects"};
const rt::Name kFinalize{"finalize"};

const rt::Name kVarClass{"Var"};
const rt::Name kConstrClass{"Constr"};
const rt::Name kSOSClass{"SOS"};
const rt::Name kQConstrClass{"QConstr"};
const rt::Name kNLConstrClass{"NLConstr"};
const rt::Name kGenConstrClass{"GenConstr"};
const rt::Name kColno{"_colno"};
const rt::Name kRowno{"_rowno"};
const rt::Name kSosno{"_sosno"};
const rt::Name kQConstrno{"_qconstrno"};
const rt::Name kNLConstrno{"_nlconstrno"};
const rt::Name kGenConstrno{"_genconstrno"};
const rt::Name kInternalVars{"_internal_vars"};
const rt::Name kConstrs{"_constrs"};
const rt::Name kSosCache{"_sos"};
const rt::Name kQConstrs{"_qconstrs"};
const rt::Name kNLConstrs{"_nlconstrs"};
const rt::Name kGenConstrs{"_genconstrs"};
}  // namespace

const KindInfo kKindInfo[kKinds] = {
    {kVarClass, kColno, kInternalVars, "Var"},
    {kConstrClass, kRowno, kConstrs, "Constr"},
    {kSOSClass, kSosno, kSosCache, "SOS"},
    {kQConstrClass, kQConstrno, kQConstrs, "QConstr"},
    {kNLConstrClass, kNLConstrno, kNLConstrs, "NLConstr"},
    {kGenConstrClass, kGenConstrno, kGenConstrs, "GenConstr"},
};

void raise_freed() {
  rt::raise_global(kVelnorErrorName, 0, "Model has already been freed");
}

py::object wrap_pointer(void *handle) {
  return rt::steal(capi::wrapptr(handle));
}

VLNmodel *live_model(py::handle self) {
  return live_capsule(get(self, kCModelName));
}

VLNmodel *live_capsule(py::handle cmodel) {
  if (cmodel.is_none() || rt::model_record(cmodel).freed) raise_freed();
  return static_cast<VLNmodel *>(rt::open_capsule(cmodel));
}

py::object model_capsule(py::handle self) {
  // Read from the instance dictionary, where the field lives (the class has no descriptor of that
  // name): every member asks, so the type's attribute look-up is skipped.
  PyObject *dict = PyObject_GenericGetDict(self.ptr(), nullptr);
  if (dict == nullptr) rt::throw_pending();
  PyObject *cmodel = nullptr;
  const int found = PyDict_GetItemRef(dict, kCModelName.ptr(), &cmodel);
  Py_DECREF(dict);
  if (found < 0) rt::throw_pending();
  // An instance without the field (its __init__ never ran) has no model to lock.
  return found > 0 ? rt::steal(cmodel) : py::none();
}

int handle_index(PyObject *h, Kind k) {
  if (Py_TYPE(h) == g_state.handles[k]) return VovHandle_GetIndex(h);
  return rt::to_int(get(h, kKindInfo[k].index_attr));
}

void set_handle_index(PyObject *h, Kind k, int value) {
  if (Py_TYPE(h) == g_state.handles[k]) {
    VovHandle_SetIndex(h, value);
    return;
  }
  set(h, kKindInfo[k].index_attr, py::int_(value));
}

void detach_handle(PyObject *h, Kind k, int index) {
  // An exact handle has its field set directly: a model's disposal detaches every handle it made.
  if (Py_TYPE(h) == g_state.handles[k]) {
    VovHandle_SetCModel(h, Py_None);
  } else {
    set(h, kCModelName, py::none());
  }
  set_handle_index(h, k, index);
}

py::object arm_object_finalizer(py::handle self) {
  py::object finalize = rt::global(kWeakref).attr(kFinalize.get());
  return finalize(self, rt::global(kFinalizeObjects), get(self, kInternalVars), get(self, kConstrs),
                  get(self, kSosCache), get(self, kQConstrs), get(self, kNLConstrs),
                  get(self, kGenConstrs));
}

}  // namespace vov::model
