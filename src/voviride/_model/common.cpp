// Helpers shared by the member bodies of module _model: errors, capsules, handle indices, walks.
#include "model.h"

namespace vov::model {

namespace capi = vov::capi;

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

py::object open_nditer(const py::object &np, const py::list &ops,
                       std::initializer_list<const char *> flags,
                       std::initializer_list<std::initializer_list<const char *>> op_flags) {
  py::list flag_list;
  for (const char *f : flags) flag_list.append(py::str(f));
  py::list op_flag_lists;
  for (const auto &one : op_flags) {
    py::list list;
    for (const char *f : one) list.append(py::str(f));
    op_flag_lists.append(list);
  }
  return get(np, kNditer)(ops, py::arg("flags") = flag_list, py::arg("op_flags") = op_flag_lists);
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
