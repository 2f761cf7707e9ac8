// The module runtime: load protocol, function objects, classes, globals, errors and conversions.
//
// Every extension module of the package is written against this header. A module is a set of
// static tables plus bodies: each callable is declared once (name, signature text, body,
// docstring) and the runtime makes from it a function object that binds arguments like a Python
// function, with the interpreter's own TypeError texts, and carries __name__, __qualname__,
// __module__, __doc__, __defaults__ and __kwdefaults__. Classes are plain Python classes made at
// load with type(name, bases, namespace) from a member table.
//
// Rules for bodies:
//  - arguments arrive as borrowed py::handle (or py::object/py::tuple/py::dict); every new
//    reference is owned by a pybind11 object; return py::object (or void for None);
//  - fail by throwing: rt::raise(PyExc_ValueError, "text %d", n), pybind11's exceptions
//    (py::value_error, or py::error_already_set from a failed pybind11 call), rt::check(...) on a
//    C API result. The runtime sets the Python error at the function's boundary and adds the
//    traceback entry "voviride.<module>.<qualname>";
//  - names the module imports from its siblings (VelnorError, VLN, numpy once imported, ...)
//    are read with rt::global(kName) when the body runs, never cached;
//  - internal invariants: VOV_ASSERT(cond) (bare AssertionError, off under python -O);
//  - no NumPy or SciPy import at load: rt::import("numpy") inside the body.
//  - a call that waits for the solver library runs inside an rt::BlockingCall (blocking.h);
//  - small object operations come from pyops.h, never a module's own copy: rt::is_instance,
//    rt::truth, rt::compare, rt::getattr/setattr and rt::call_method by rt::Name, rt::list_item,
//    rt::unpack<N>, rt::CriticalSection (one or two objects), rt::raise_global(kVelnorError, ...),
//    rt::take_pending_exception/raise_in_context, rt::BufferView<T> over the buffer protocol.
//
// A complete module (an extension module voviride._example):
//
//   #include "voviride/runtime/runtime.h"
//
//   namespace {
//   namespace py = pybind11;
//   namespace rt = vov::rt;
//   namespace capi = vov::capi;
//
//   const rt::Name kScale{"scale"};
//
//   py::object twice(py::handle x) { return rt::global(kScale)(x, 2); }
//   py::object scale(py::handle x, py::handle factor) {
//     return py::reinterpret_steal<py::object>(rt::check(PyNumber_Multiply(x.ptr(),
//                                                                           factor.ptr())));
//   }
//   py::object counter_init(py::handle self, py::handle start) {
//     self.attr("_count") = start;
//     return py::none();
//   }
//   py::object counter_count(py::handle self) { return self.attr("_count"); }
//   void counter_set_count(py::handle self, py::handle value) {
//     if (rt::to_int(value) < 0) rt::raise(PyExc_ValueError, "negative count");
//     self.attr("_count") = value;
//   }
//
//   const rt::FunctionDef kFunctions[] = {
//       rt::def<twice>("twice", "x", "Returns scale(x, 2)."),
//       rt::def<scale>("scale", "x, factor=1"),
//   };
//
//   const rt::Member kCounterMembers[] = {
//       rt::method<counter_init>("__init__", "self, start=0"),
//       rt::property<counter_count, counter_set_count>("count", "The current count."),
//       rt::value("step", "1"),
//       rt::placeholder("reset"),  // raises NotImplementedError("Counter.reset")
//   };
//   const rt::ClassDef kCounter{"Counter", nullptr, kCounterMembers, "A counter."};
//
//   void define() {
//     rt::import_from("voviride._exception", {"VelnorError"});
//     rt::add_functions(kFunctions);
//     rt::add_class(kCounter);
//   }
//
//   const capi::EntryInfo *const kImports[] = {&capi::kPtr.info};  // then: capi::ptr(obj)
//   const rt::ModuleDef kModule{.name = "_example", .imports = kImports, .define = define};
//   }  // namespace
//
//   VOV_MODULE(_example, kModule)
//
// Kinds of class members (class_def.h): rt::method, rt::static_method, rt::class_method
// (`__new__` must be a static_method and `__init_subclass__`/`__class_getitem__` class_methods,
// since the interpreter only converts its own functions implicitly), rt::property,
// rt::property_of (over earlier members, by name), rt::value, rt::placeholder and
// rt::placeholder_property. A method body that needs zero-argument super() takes
// `const rt::Args &` and calls rt::super(a, self).
//
// C-level entry points that are not function objects (exported table entries) wrap their code in
// rt::guarded("voviride._util._ptr", nullptr, [&] { ... }).
#pragma once

#include <Python.h>
#include <pybind11/pybind11.h>

#include "voviride/capi_tables.h"
#include "voviride/runtime/blocking.h"
#include "voviride/runtime/class_def.h"
#include "voviride/runtime/compat.h"
#include "voviride/runtime/convert.h"
#include "voviride/runtime/errors.h"
#include "voviride/runtime/function.h"
#include "voviride/runtime/module.h"
#include "voviride/runtime/pyops.h"
