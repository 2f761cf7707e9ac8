// Test-only module voviride._rtprobe: one function or class per runtime behaviour under test.
#include <cstdint>
#include <stdexcept>
#include <string>

#include "voviride/runtime/runtime.h"

namespace {
namespace py = pybind11;
namespace rt = vov::rt;
namespace capi = vov::capi;

// Wraps runtime helpers in thin functions callable from Python, so a test can pass in objects and
// observe the result or the exception. The kFunctions table joins each wrapper to a Python name
// and a signature text, and echo appears there under many signatures so that argument binding can
// be checked by itself. Widget and SpecialError do the same for class members and inheritance.
// define registers the functions, then Widget, then SpecialError, which names Widget as a base and
// so must come last.
const rt::Name kHook{"hook"};

// Every binding probe returns its arguments in declaration order, as a Python twin would.
py::object echo(const rt::Args &a) {
  py::list out;
  for (std::size_t i = 0; i < a.size(); ++i) out.append(a[i]);
  return py::tuple(out);
}

// Nothing registered by define is called hook, so the name has to be supplied from outside before
// this call can succeed.
py::object call_hook(py::handle x) {
  return rt::global(kHook)(x);
}
py::object lookup(py::handle name) {
  // The temporary string lives until the end of the full expression, so the pointer from c_str
  // stays valid throughout the lookup.
  return rt::global(py::str(name).cast<std::string>().c_str());
}
py::object to_int(py::handle x) {
  return py::int_(rt::to_int(x));
}
py::object to_double(py::handle x) {
  return py::float_(rt::to_double(x));
}
py::object char_code(py::handle x) {
  return py::int_(rt::char_code(x));
}
void check_invariant(py::handle ok) {
  // PyObject_IsTrue gives 1, 0, or -1 when the truth test itself raises; comparing with 1 makes
  // the last two both break the invariant.
  VOV_ASSERT(PyObject_IsTrue(ok.ptr()) == 1);
}
py::object debug_snapshot() {
  return py::bool_(rt::debug_enabled());
}
void raise_value_error(py::handle text) {
  throw py::value_error(py::str(text));
}
// Throws a plain C++ exception, with no Python error behind it, to exercise the translation at the
// boundary.
void raise_std_error() {
  throw std::runtime_error("boom");
}
void raise_formatted(py::handle n) {
  // %R inserts the repr of an object and %s a C string, so 'a' yields "key 'a' of probe".
  rt::raise(PyExc_KeyError, "key %R of %s", n.ptr(), "probe");
}
void warn_version(py::handle major, py::handle minor) {
  rt::warn_version_mismatch(rt::to_int(major), rt::to_int(minor));
}
py::object bind(py::handle module, py::handle name, py::handle signature) {
  // The entry holds bare pointers into these strings, so they must be named locals that outlive
  // the bind_entry call. The address is taken from the return value, and -1 is no usable slot
  // index.
  std::string m = py::str(module), n = py::str(name), s = py::str(signature);
  capi::EntryInfo e{m.c_str(), n.c_str(), s.c_str(), -1};
  return py::int_(reinterpret_cast<std::uintptr_t>(rt::bind_entry(e)));
}
void traceback_here(py::handle name) {
  // The error has to be pending before a traceback entry can be attached to it; only then is it
  // thrown as a C++ exception.
  PyErr_SetString(PyExc_RuntimeError, "here");
  rt::add_traceback(py::str(name).cast<std::string>().c_str());
  rt::throw_pending();
}
py::object guarded_call(py::handle fn) {
  // guarded hands back a raw pointer, so the lambda gives up its reference with release and steal
  // takes it over. Without the release, the result could be freed before r is used.
  PyObject *r = rt::guarded("voviride._rtprobe.guarded", static_cast<PyObject *>(nullptr),
                            [&] { return fn().release().ptr(); });
  return rt::steal(r);
}

// ---- Object helpers (pyops.h) ----

const rt::Name kReplace{"replace"};
const rt::Name kProbeError{"ProbeError"};

py::object compare(py::handle a, py::handle b, py::handle op) {
  return py::bool_(rt::compare(a, b, rt::to_int(op)));
}
py::object unpack3(py::handle iterable) {
  auto [x, y, z] = rt::unpack<3>(iterable);
  return py::make_tuple(x, y, z);
}
py::object replace_call(py::handle obj, py::handle a, py::handle b) {
  return rt::call_method(obj, kReplace, a, b);
}
// The elements are converted to Python objects while the view is still open, so the returned list
// does not depend on the buffer.
template <class T>
py::list items_of(py::handle obj) {
  rt::BufferView<const T> view(obj);
  py::list out;
  for (const T &v : view.span()) out.append(py::cast(v));
  return out;
}
py::object buffer_items(py::handle obj, py::handle kind) {
  std::string k = py::str(kind);
  if (k == "int32") return items_of<std::int32_t>(obj);
  if (k == "int64") return items_of<std::int64_t>(obj);
  if (k == "double") return items_of<double>(obj);
  // Any kind other than the three above lands here and is read as an array of object pointers.
  // Appending adds a reference, so the list keeps its items alive by itself.
  rt::BufferView<PyObject *const> view(obj);
  py::list out;
  for (PyObject *v : view.span()) out.append(py::handle(v));
  return out;
}
void fill_slots(py::handle arr, py::handle value) {
  rt::BufferView<PyObject *> slots(arr, PyBUF_WRITABLE);
  for (Py_ssize_t i = 0; i < slots.size(); ++i) {
    // Each slot must own a reference of its own, hence a fresh owned object on every pass instead
    // of one shared by all.
    rt::store(slots[i], py::reinterpret_borrow<py::object>(value));
  }
}
void raise_probe_error(py::handle code, py::handle text) {
  rt::raise_global(kProbeError, code, text);
}
// Returns the result of fn if it succeeds. Otherwise the caught error is put back as pending,
// taken out again as an object, and passed along as the context of a new ValueError("replaced").
py::object replace_error(py::handle fn) {
  try {
    return fn();
  } catch (py::error_already_set &e) {
    e.restore();
  }
  py::object cause = rt::take_pending_exception();
  rt::raise_in_context(rt::steal(PyObject_CallOneArg(PyExc_ValueError, py::str("replaced").ptr())),
                       cause);
}
py::object c_string(py::handle obj) {
  return rt::expect_c_string(py::reinterpret_borrow<py::object>(obj), "nul in probe");
}

// Signatures are Python parameter lists written as text, including defaults such as (1, [2]). The
// argument names here are what callers use as keywords, whatever the C++ parameters are called.
const rt::FunctionDef kFunctions[] = {
    rt::def<echo>("pos", "a, b"),
    rt::def<echo>("defaults", "a, b=2, c='x'"),
    rt::def<echo>("star", "a, *args, k, m=3, **kw"),
    rt::def<echo>("posonly", "a, b=1, /, c=2"),
    rt::def<echo>("kwonly", "*, k, j, m=(1, [2])"),
    rt::def<echo>("varkw", "a, **kw"),
    rt::def<echo>("none", ""),
    rt::def<echo>("one", "x"),
    rt::def<echo>("three", "x, y, z"),
    rt::def<echo>("with_doc", "x=None", "The docstring."),
    rt::placeholder_function("not_yet"),
    rt::def<call_hook>("call_hook", "x"),
    rt::def<lookup>("lookup", "name"),
    rt::def<to_int>("to_int", "x"),
    rt::def<to_double>("to_double", "x"),
    rt::def<char_code>("char_code", "x"),
    rt::def<check_invariant>("check_invariant", "ok"),
    rt::def<debug_snapshot>("debug_snapshot", ""),
    rt::def<raise_value_error>("raise_value_error", "text"),
    rt::def<raise_std_error>("raise_std_error", ""),
    rt::def<raise_formatted>("raise_formatted", "n"),
    rt::def<warn_version>("warn_version", "major, minor"),
    rt::def<bind>("bind", "module, name, signature"),
    rt::def<traceback_here>("traceback_here", "name"),
    rt::def<guarded_call>("guarded_call", "fn"),
    rt::def<compare>("compare", "a, b, op"),
    rt::def<unpack3>("unpack3", "iterable"),
    rt::def<replace_call>("replace_call", "obj, a, b"),
    rt::def<buffer_items>("buffer_items", "obj, kind"),
    rt::def<fill_slots>("fill_slots", "arr, value"),
    rt::def<raise_probe_error>("raise_probe_error", "code, text"),
    rt::def<replace_error>("replace_error", "fn"),
    rt::def<c_string>("c_string", "obj"),
};

// A class with one member of each kind.
void widget_init(const rt::Args &a) {
  // Takes the whole argument pack because rt::super needs it; self is item 0 and size item 1.
  py::handle self = a[0];
  rt::super(a, self).attr("__init__")();
  self.attr("_size") = a[1];
}
py::object widget_size(py::handle self) {
  return self.attr("_size");
}
void widget_set_size(py::handle self, py::handle value) {
  // The check comes before the store, so a rejected value leaves the old size in place. Zero
  // passes, -1 fails with "negative size -1", and the object given is stored, not its converted
  // integer.
  if (rt::to_int(value) < 0) rt::raise(PyExc_ValueError, "negative size %R", value.ptr());
  self.attr("_size") = value;
}
void widget_del_size(py::handle self) {
  // Deletion stores None, so a later read of size gives None instead of an AttributeError.
  self.attr("_size") = py::none();
}
// Calling cls rather than a fixed class lets a subclass get instances of itself.
py::object widget_make(py::handle cls, py::handle size) {
  return cls(size);
}
py::object widget_twice(py::handle x) {
  return py::int_(2 * rt::to_int(x));
}
// Until an instance sets its own _label, the lookup falls back to the class value 'plain'.
py::object widget_get_label(py::handle self) {
  return self.attr("_label");
}
void widget_set_label(py::handle self, py::handle v) {
  self.attr("_label") = v;
}

// Order matters: the expression for scale reads _label, which must be defined earlier;
// len('plain') * 10 gives 50. The label property refers to its accessors by name, and its nullptr
// means no deleter.
const rt::Member kWidgetMembers[] = {
    rt::value("_label", "'plain'"),
    rt::method<widget_init>("__init__", "self, size=1"),
    rt::property<widget_size, widget_set_size, widget_del_size>("size", "The size."),
    rt::class_method<widget_make>("make", "cls, size"),
    rt::static_method<widget_twice>("twice", "x"),
    rt::method<widget_get_label>("_get_label", "self"),
    rt::method<widget_set_label>("_set_label", "self, v"),
    rt::property_of("label", "_get_label", "_set_label", nullptr, "The label."),
    rt::value("scale", "len(_label) * 10"),
    rt::placeholder("resize"),
    rt::placeholder_property("area"),
    rt::method<echo>("echo", "self, a, b=2, *rest, k=0"),
};

const rt::ClassDef kWidget{"Widget", nullptr, kWidgetMembers, "A probe class."};

const rt::Member kSpecialErrorMembers[] = {rt::value("code", "7")};
// With ValueError listed first, method lookup reaches the exception's __init__ before Widget's.
const rt::ClassDef kSpecialError{"SpecialError", "ValueError, Widget", kSpecialErrorMembers,
                                 nullptr};

void define() {
  rt::add_functions(kFunctions);
  rt::add_class(kWidget);
  rt::add_class(kSpecialError);
}

// Only the name and define are given; the fields left out, such as imports, take their defaults.
const rt::ModuleDef kModule{.name = "_rtprobe", .define = define};

}  // namespace

VOV_MODULE(_rtprobe, kModule)
