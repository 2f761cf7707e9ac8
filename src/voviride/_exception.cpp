// Module _exception: the VelnorError class and the library error-message helpers.
#include "voviride/runtime/runtime.h"
#include "voviride/vln.h"

namespace {
namespace py = pybind11;
namespace rt = vov::rt;
namespace capi = vov::capi;

// Turns a failed library call into the Python exception VelnorError. Its constructor takes an
// error number and an argument, and _errormsg_from_object derives the message from that argument:
// a str is the message, an Env or Batch leads to its environment's last error text, and an object
// with _cmodel to its model's. Two C functions read those texts from the library and are also
// exported for other extension modules. The text is fetched once, at construction, and kept in
// _message behind the message property.
const rt::Name kMessage{"message"};
const rt::Name kPrivateMessage{"_message"};
const rt::Name kErrno{"errno"};
const rt::Name kCenv{"_cenv"};
const rt::Name kCmodel{"_cmodel"};
const rt::Name kInit{"__init__"};
const rt::Name kErrormsgFromObject{"_errormsg_from_object"};

// ---- Exported C functions ----------------------------------------------------------------------

// The library's NUL-terminated text as a str; undecodable bytes become U+FFFD.
PyObject *decode_library_text(const char *text, const char *funcname) {
  // The library promises a text for every handle; an absent one reads as empty, never as null.
  if (text == nullptr) text = "";
  PyObject *result = PyUnicode_DecodeUTF8(text, static_cast<Py_ssize_t>(strlen(text)), "replace");
  // Reports failure the C API way, with null and a pending Python error, because the functions
  // that return this result are exported as plain C entries. Callers in this module turn null into
  // a throw with rt::steal.
  if (result == nullptr) rt::add_traceback(funcname);
  return result;
}

PyObject *get_env_errormsg_string(void *env) {
  return decode_library_text(VLNgeterrormsg(static_cast<VLNenv *>(env)),
                             "voviride._exception._get_env_errormsg_string");
}

PyObject *get_model_errormsg_string(void *model) {
  return decode_library_text(VLNgetmerrormsg(static_cast<VLNmodel *>(model)),
                             "voviride._exception._get_model_errormsg_string");
}

// ---- _errormsg_from_object ---------------------------------------------------------------------

py::object env_message(py::handle owner, const char *when_none) {
  py::object cenv = owner.attr(kCenv.get());
  // Without a library environment there is no text to ask for, so the caller's fixed wording is
  // used.
  if (cenv.is_none()) return py::str(when_none);
  return rt::steal(get_env_errormsg_string(rt::open_capsule(cenv)));
}

py::object errormsg_from_object(py::handle argument) {
  // Both classes are imported at call time. _batch imports VelnorError from this module while it
  // loads, so importing it here at load would form a cycle.
  py::object batch_class = rt::import_name("voviride._batch", "Batch");
  py::object env_class = rt::import_name("voviride._core", "Env");
  if (PyUnicode_Check(argument.ptr())) return py::reinterpret_borrow<py::object>(argument);
  if (rt::is_instance(argument, env_class)) {
    return env_message(argument, "Failed to create environment");
  }
  // Must come before the _cmodel test, which would otherwise run the batch's __getattr__ hook and
  // ask the library about a name that is not a batch attribute.
  if (rt::is_instance(argument, batch_class)) {
    return env_message(argument, "Failed to create batch request");
  }
  // This form of the test tells a missing attribute from a lookup that raised; the second is
  // passed on.
  if (rt::check(PyObject_HasAttrWithError(argument.ptr(), kCmodel.ptr()))) {
    py::object cmodel = argument.attr(kCmodel.get());
    return rt::steal(get_model_errormsg_string(rt::open_capsule(cmodel)));
  }
  // An argument of any other kind leaves the message empty, and only errno tells what failed.
  return py::str("");
}

// ---- VelnorError -------------------------------------------------------------------------------

py::object velnor_get_message(py::handle self) {
  return self.attr(kPrivateMessage.get());
}

void velnor_set_message(py::handle self, py::handle message) {
  rt::check(PyObject_SetAttr(self.ptr(), kPrivateMessage.ptr(), message.ptr()));
}

// __init__(self, errno, argument); takes the Args for zero-argument super().
void velnor_init(const rt::Args &a) {
  py::handle self = a[0], errno_ = a[1], argument = a[2];
  py::object message = rt::global(kErrormsgFromObject)(argument);
  // The base class gets the finished message, not the original argument, so args is (errno,
  // message). Calling the class again with args, as unpickling does, gives the same text because a
  // str passes through unchanged.
  rt::super(a, self).attr(kInit.get())(errno_, message);
  rt::check(PyObject_SetAttr(self.ptr(), kErrno.ptr(), errno_.ptr()));
  // Goes through the property's setter and lands in _message.
  rt::check(PyObject_SetAttr(self.ptr(), kMessage.ptr(), message.ptr()));
}

py::object velnor_str(py::handle self) {
  // Reads the property, so a later change of message shows. The inherited version would print the
  // two-element args tuple.
  return self.attr(kMessage.get());
}

const rt::Member kVelnorErrorMembers[] = {
    rt::method<velnor_get_message>("_get_message", "self"),
    rt::method<velnor_set_message>("_set_message", "self, message"),
    rt::property_of("message", "_get_message", "_set_message"),
    rt::method<velnor_init>("__init__", "self, errno, argument"),
    rt::method<velnor_str>("__str__", "self"),
};

const rt::ClassDef kVelnorError{"VelnorError", "Exception", kVelnorErrorMembers,
                                "The voviride exception class."};

const rt::FunctionDef kFunctions[] = {
    rt::def<errormsg_from_object>("_errormsg_from_object", "argument"),
};

// ---- Module ------------------------------------------------------------------------------------

const rt::Export kExports[] = {
    rt::export_entry(capi::kGetEnvErrorMsgString, &get_env_errormsg_string),
    rt::export_entry(capi::kGetModelErrorMsgString, &get_model_errormsg_string),
};

const capi::EntryInfo *const kImports[] = {&capi::kPtr.info};

void define() {
  rt::add_functions(kFunctions);
  rt::add_class(kVelnorError);
}

// The two exported entries are the same ones that _batch lists among its imports, so a change to
// either must be made for both modules.
const rt::ModuleDef kModule{
    .name = "_exception", .exports = kExports, .imports = kImports, .define = define};

}  // namespace

VOV_MODULE(_exception, kModule)
