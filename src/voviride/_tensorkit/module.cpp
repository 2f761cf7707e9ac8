// Module _tensorkit: load protocol, imports and the creation of the eight matrix classes.
#include "tensorkit.h"

namespace vov::tk {

State g_state;

namespace {
namespace capi = vov::capi;

// The _core types whose fields the members read directly must have the layout this module was
// built for; they are kept for the life of the process.
void check_core_types() {
  static_cast<rt::CoreTypes &>(g_state) = rt::import_core_types();
}

// The type of a class made at load, kept for the process like the _core types.
PyTypeObject *class_type(py::object cls) {
  return reinterpret_cast<PyTypeObject *>(cls.release().ptr());
}

// The member `name` of a class made at load, as the class returns it, kept for the process.
PyObject *member_of(PyTypeObject *cls, const rt::Name &name) {
  return rt::steal(PyObject_GetAttr(reinterpret_cast<PyObject *>(cls), name.ptr())).release().ptr();
}

void define() {
  rt::set_global("itertools", rt::import("itertools"));
  rt::import_from("collections.abc", {"Iterable"});
  rt::import_from("voviride._propio", {"_attrlist", "_getattrinfo", "_gettypedattrlist",
                                       "_prefetchattr", "_settypedattrlist"});
  rt::import_from("voviride._core", {"Constr", "GenConstr", "QConstr", "TempConstr", "Var",
                                     "GenExpr", "NLExpr", "NLConstr", "_ExprTree"});
  rt::import_from("voviride._exception", {"VelnorError"});
  rt::import_from("voviride._vln", {"VLN"});
  rt::import_from("voviride._util", {"_all_refs_match", "_axis_to_axeslist", "_broadcast_shapes",
                                     "_isscalar", "_isstr", "_matmul_shape", "_dense_matmul_kernel",
                                     "_sparse_right_matmul_kernel", "_sparse_left_matmul_kernel"});
  g_state.mvar_class = class_type(rt::add_class(mvar_class()));
  g_state.mvar_copy = member_of(g_state.mvar_class, kCopy);
  g_state.mvar_shape = member_of(g_state.mvar_class, kShape);
  g_state.locked_classes[0] = class_type(rt::add_class(mlinexpr_class()));
  g_state.locked_classes[1] = class_type(rt::add_class(mquadexpr_class()));
  for (std::size_t k = 0; k < 2; ++k) {
    g_state.allows_compact[k] = member_of(g_state.locked_classes[k], kAllowsCompact);
  }
  rt::add_class(mconstr_class());
  rt::add_class(mqconstr_class());
  rt::add_class(mgenconstr_class());
  rt::add_functions(module_functions());
  g_state.locked_classes[2] = class_type(rt::add_class(mnlexpr_class()));
  rt::add_class(mnlconstr_class());
}

const capi::EntryInfo *const kImports[] = {&capi::kPtr.info, &capi::kGetTypedAttrArray.info};

const rt::ModuleDef kModule{
    .name = "_tensorkit", .imports = kImports, .check = check_core_types, .define = define};

}  // namespace
}  // namespace vov::tk

VOV_MODULE(_tensorkit, vov::tk::kModule)

namespace vov::tk {

void set_linexpr_terms(py::handle le, py::object coeffs, py::object vars) {
  auto *obj = reinterpret_cast<VovLinExprObject *>(le.ptr());
  Py_SETREF(obj->coeffs, coeffs.release().ptr());
  Py_SETREF(obj->vars, vars.release().ptr());
}

py::list flat_list(py::handle arr) {
  return py::reinterpret_steal<py::list>(
      rt::check(PyObject_CallMethod(arr.attr("ravel")().ptr(), "tolist", nullptr)));
}

void read_colnos(const py::list &handles, std::int32_t *out) {
  py::object var_cls = rt::global(kVar);
  Py_ssize_t n = PyList_GET_SIZE(handles.ptr());
  for (Py_ssize_t i = 0; i < n; ++i) {
    PyObject *h = PyList_GET_ITEM(handles.ptr(), i);  // borrowed from our own list
    if (reinterpret_cast<PyObject *>(Py_TYPE(h)) == var_cls.ptr()) {
      out[i] = VovHandle_GetIndex(h);
    } else {
      py::object colno = rt::steal(PyObject_GetAttr(h, kColno.ptr()));
      out[i] = rt::to_int(colno);
    }
  }
}

}  // namespace vov::tk
