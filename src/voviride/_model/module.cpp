// Module _model: load protocol, bindings, Python-level imports and the creation of its classes.
#include "model.h"
#include "solving.h"

namespace vov::model {

// Fills the process-wide g_state and the module's namespace when _model loads. kModule hands the
// loader two functions: check_core_types stores the _core expression types, and define imports the
// Python names, records some of them in g_state and adds the classes and functions. The recorded
// pointers are what members later compare types and namespace entries with to choose between a
// direct C road and an ordinary Python call.
State g_state;

namespace {
namespace capi = vov::capi;

// The _core types whose fields the members read directly must have the layout this module was
// built for.
void check_core_types() {
  // The cast assigns only the CoreTypes base of g_state; the fields that State itself adds keep
  // their values.
  static_cast<rt::CoreTypes &>(g_state) = rt::import_core_types();
}

// The exact _core handle types, for the index-field fast path. A type whose instances do not
// have the handle layout is simply left out: its handles then take the attribute road.
void bind_handle_types() {
  // k indexes kKindInfo and handles alike, from kVar = 0 to kGenConstr = 5; kKinds = 6 is the
  // count and ends the loop.
  for (int k = 0; k < kKinds; ++k) {
    py::object type = rt::import_name("voviride._core", kKindInfo[k].core_name);
    // A larger instance is accepted, since the fields of VovHandleObject still lie within it; a
    // smaller one would be read past its end.
    if (PyType_Check(type.ptr()) && reinterpret_cast<PyTypeObject *>(type.ptr())->tp_basicsize >=
                                        static_cast<Py_ssize_t>(sizeof(VovHandleObject))) {
      // release() keeps the reference for the process. A slot left null equals no object's type,
      // so exact-type tests against it fail.
      g_state.handles[k] = reinterpret_cast<PyTypeObject *>(type.release().ptr());
    }
  }
  py::object tc = rt::import_name("voviride._core", "TempConstr");
  // Here the size must match exactly, so a larger TempConstr is refused too;
  // add_direct_nl_comparison then declines every comparison at its first test.
  if (PyType_Check(tc.ptr()) && reinterpret_cast<PyTypeObject *>(tc.ptr())->tp_basicsize ==
                                    static_cast<Py_ssize_t>(sizeof(VovTempConstrObject))) {
    g_state.tempconstr = reinterpret_cast<PyTypeObject *>(tc.release().ptr());
  }
}

void define() {
  for (const char *name :
       {"fnmatch", "gc", "glob", "itertools", "numbers", "os", "types", "warnings", "weakref"}) {
    rt::set_global(name, rt::import(name));
  }
  rt::import_from("collections.abc", {"Iterable"});
  rt::import_from("voviride._propio", {"_attrlist", "_getattr", "_getattrinfo", "_gettypedattrlist",
                                       "_prefetchattr", "_setattr", "_settypedattrlist"});
  rt::import_from("voviride._core", {"SOS", "CallbackClass", "Column", "Constr", "Env", "GenConstr",
                                     "GenExpr", "ParamClass", "QConstr", "NLConstr", "Var",
                                     "NLExpr", "TempConstr", "velnor", "tupledict"});
  rt::import_from("voviride._exception", {"VelnorError"});
  rt::import_from("voviride._vln", {"VLN"});
  rt::import_from("voviride._tensorkit", {"MConstr", "MGenConstr", "MLinExpr", "MQConstr",
                                          "MQuadExpr", "MVar", "MNLExpr", "MNLConstr"});
  rt::import_from(
      "voviride._formaids",
      {"_convert_mle_to_predvar_predval", "_extract_constrlike_cindex",
       "_extract_qconstrlike_cindex", "_extract_genconstrlike_cindex", "_extract_varlike_cindex",
       "_extract_soslike_cindex", "_genexpr_key", "_indexname", "_listify", "_map_coldata_to_vars",
       "_nd_indexed_names", "_simpleexpr", "_wheres_bitvector", "_coerce_into_nlexpr",
       "_unpack_minus", "_quadexpr_to_qarrays"});
  rt::import_from("voviride._util",
                  {"_all_refs_match", "_axis_to_axeslist", "_broadcast_shapes", "_bytestostring",
                   "_isscalar", "_isstr", "_matmul_shape", "_stringtobytes"});
  bind_handle_types();
  // These reads must follow the imports that bind the names. Each pointer owns a reference, so
  // even after a name is rebound the old object's address cannot be reused and an identity test
  // stays valid.
  g_state.stringtobytes = rt::global("_stringtobytes").release().ptr();
  g_state.listify = rt::global("_listify").release().ptr();
  g_state.tupledict = rt::global("tupledict").release().ptr();
  g_state.gettypedattrlist = rt::global("_gettypedattrlist").release().ptr();
  g_state.mqconstr = rt::global("MQConstr").release().ptr();
  // Looked up on the class, not on an instance, so no instance is bound into it.
  g_state.mqconstr_init =
      rt::steal(PyObject_GetAttrString(g_state.mqconstr, "__init__")).release().ptr();
  rt::add_class(model_state_class());
  rt::add_functions(companion_functions());
  g_state.model_class = rt::add_class(model_class()).release().ptr();
  stop_left_solves_at_exit();
}

const capi::EntryInfo *const kImports[] = {
    &capi::kLogCallbackStub.info,        &capi::kCallbackStub.info, &capi::kTunerCallbackStub.info,
    &capi::kGetModelErrorMsgString.info, &capi::kWrapPtr.info,      &capi::kPtr.info};

// C++20 requires these designators in the order in which ModuleDef declares its fields.
const rt::ModuleDef kModule{
    .name = "_model", .imports = kImports, .check = check_core_types, .define = define};

}  // namespace
}  // namespace vov::model

VOV_MODULE(_model, vov::model::kModule)
