// Function objects: argument binding with the interpreter's texts, attributes, descriptor.
#include <pybind11/pybind11.h>
#include <structmember.h>

#include <algorithm>
#include <cstddef>
#include <string>
#include <string_view>

#include "function_object.h"
#include "voviride/runtime/compat.h"
#include "voviride/runtime/errors.h"
#include "voviride/runtime/module.h"

namespace vov::rt {
namespace detail {
namespace {

PyTypeObject *g_function_type = nullptr;  // created at the first load, lives for the process

// ---- Signature text ----------------------------------------------------------------------

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\n')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\n')) s.remove_suffix(1);
  return s;
}

// Splits at commas outside brackets and quotes.
std::vector<std::string_view> split_params(std::string_view text) {
  // The pieces are views into `text`, which must outlive them. "a, b=(1, 2), c=','" gives three:
  // the comma in the brackets is at depth 1, and the one in quotes is passed over while `quote` is
  // set.
  std::vector<std::string_view> out;
  int depth = 0;
  char quote = 0;
  std::size_t start = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (quote) {
      if (c == '\\') {
        ++i;
      } else if (c == quote) {
        quote = 0;
      }
    } else if (c == '\'' || c == '"') {
      quote = c;
    } else if (c == '(' || c == '[' || c == '{') {
      ++depth;
    } else if (c == ')' || c == ']' || c == '}') {
      --depth;
    } else if (c == ',' && depth == 0) {
      out.push_back(trim(text.substr(start, i - start)));
      start = i + 1;
    }
  }
  std::string_view last = trim(text.substr(start));
  // Blank text means no parameters, but "a," yields "a" and an empty piece, which parse_signature
  // refuses.
  if (!last.empty() || !out.empty()) out.push_back(last);
  return out;
}

[[noreturn]] void bad_signature(const std::string &qualname, const char *text, const char *why) {
  raise(PyExc_SystemError, "bad signature (%s) of %s: %s", text, qualname.c_str(), why);
}

// Runs when the function is made, not when it is called, so calls share the value, as with
// Python's def. Names in the expression must by then be globals of the module. Without a module,
// an empty dict serves and only builtins can be named.
py::object eval_default(std::string_view expr) {
  std::string code(expr);
  PyObject *globals = module() ? PyModule_GetDict(module().ptr()) : nullptr;  // borrowed
  py::object scratch;
  if (globals == nullptr) {
    scratch = steal(PyDict_New());
    globals = scratch.ptr();
  }
  return steal(PyRun_String(code.c_str(), Py_eval_input, globals, globals));
}

bool is_identifier(std::string_view s) {
  if (s.empty()) return false;
  py::object str = steal(PyUnicode_FromStringAndSize(s.data(), static_cast<Py_ssize_t>(s.size())));
  return PyUnicode_IsIdentifier(str.ptr()) == 1;
}

// Parses `def.signature` and evaluates its defaults (positional ones into a tuple, keyword-only
// ones into a dict).
Signature *parse_signature(const FunctionDef &def, const std::string &qualname,
                           py::object &defaults, py::object &kwdefaults) {
  // Slots number the parameters as declared. "a, /, b, *args, c=1, **kw" gives the names a to kw
  // the slots 0 to 4, with posonly 1, positional {0, 1}, varargs 2, kwonly {3} and varkw 4. The
  // body receives its arguments in this order.
  auto sig = std::make_unique<Signature>();
  py::list pos_defaults;
  py::dict kw_defaults;
  bool star_seen = false;
  bool slash_seen = false;
  for (std::string_view param : split_params(def.signature ? def.signature : "")) {
    if (param.empty()) bad_signature(qualname, def.signature, "empty parameter");
    if (param == "/") {
      if (slash_seen || star_seen || sig->positional.empty()) {
        bad_signature(qualname, def.signature, "misplaced /");
      }
      slash_seen = true;
      sig->posonly = static_cast<int>(sig->positional.size());
      continue;
    }
    if (sig->varkw >= 0) bad_signature(qualname, def.signature, "parameter after **kwargs");
    std::string_view name = param;
    std::string_view expr;
    if (auto eq = param.find('='); eq != std::string_view::npos) {
      name = trim(param.substr(0, eq));
      expr = trim(param.substr(eq + 1));
      if (expr.empty()) bad_signature(qualname, def.signature, "empty default");
    }
    int kind = 0;  // 0 ordinary, 1 *args, 2 **kwargs
    if (name.starts_with("**")) {
      kind = 2;
      name.remove_prefix(2);
    } else if (name.starts_with("*")) {
      kind = 1;
      name.remove_prefix(1);
      if (star_seen) bad_signature(qualname, def.signature, "second *");
      star_seen = true;
      if (name.empty()) {
        if (!expr.empty()) bad_signature(qualname, def.signature, "default of *");
        continue;  // a bare *: what follows is keyword-only
      }
    }
    if (!is_identifier(name)) bad_signature(qualname, def.signature, "not an identifier");
    if (kind != 0 && !expr.empty()) bad_signature(qualname, def.signature, "default of */**");
    PyObject *pyname =
        check(PyUnicode_FromStringAndSize(name.data(), static_cast<Py_ssize_t>(name.size())));
    // Interned names are unique objects, so the duplicate check below and the first pass of
    // find_keyword can compare pointers. The call may replace `pyname` with the string interned
    // earlier.
    PyUnicode_InternInPlace(&pyname);
    for (PyObject *other : sig->names) {
      if (other == pyname) {
        Py_DECREF(pyname);
        bad_signature(qualname, def.signature, "duplicate parameter");
      }
    }
    int slot = static_cast<int>(sig->names.size());
    sig->names.push_back(pyname);
    if (kind == 1) {
      sig->varargs = slot;
    } else if (kind == 2) {
      sig->varkw = slot;
    } else if (star_seen) {
      sig->kwonly.push_back(slot);
      if (!expr.empty()) kw_defaults[py::handle(pyname)] = eval_default(expr);
    } else {
      // Defaults must be contiguous at the end, since bind_and_call matches the tuple with the
      // last positional parameters: two defaults among three parameters belong to the second and
      // third.
      if (!expr.empty()) {
        pos_defaults.append(eval_default(expr));
      } else if (!pos_defaults.empty()) {
        bad_signature(qualname, def.signature, "parameter without a default after one with");
      }
      sig->positional.push_back(slot);
    }
  }
  // In such a signature slot i is positional argument i, which lets function_vectorcall pass the
  // caller's array straight to the body. Positional-only parameters do not disturb this.
  sig->simple = sig->varargs < 0 && sig->varkw < 0 && sig->kwonly.empty();
  if (!pos_defaults.empty()) defaults = steal(PyList_AsTuple(pos_defaults.ptr()));
  if (!kw_defaults.empty()) kwdefaults = kw_defaults;
  // The caller now owns the struct and the name references in it, and gives both back through
  // free_signature.
  return sig.release();
}

void free_signature(Signature *sig) {
  if (sig == nullptr) return;
  for (PyObject *n : sig->names) Py_DECREF(n);
  delete sig;
}

// ---- Argument binding ------------------------------------------------------------------------

PyObject *call_body(FunctionObject *f, PyObject *const *items, std::size_t count) {
  // Both call paths end here. `items` are borrowed and must stay alive until the body returns. An
  // exception thrown by the body becomes the interpreter's error together with a null result.
  Entered entered;
  prepare_exception_state();
  try {
    py::object result = f->def->body(Args(items, count, reinterpret_cast<PyObject *>(f)));
    if (!result) throw_pending();
    return result.release().ptr();
  } catch (...) {
    translate_current_exception();
  }
  py::object where =
      py::reinterpret_steal<py::object>(PyUnicode_FromFormat("%s.%U", module_name(), f->qualname));
  if (where) {
    add_traceback(PyUnicode_AsUTF8(where.ptr()), f->def->file, f->def->line);
  } else {
    PyErr_Clear();
  }
  return nullptr;
}

// "x", "x and y", "x, y, and z" of the reprs of the names.
PyObject *missing_names_text(const std::vector<PyObject *> &names) {
  py::list reprs;
  for (PyObject *n : names) reprs.append(steal(PyObject_Repr(n)));
  std::size_t len = names.size();
  if (len == 1) return reprs[0].ptr() ? Py_NewRef(reprs[0].ptr()) : nullptr;
  if (len == 2) return PyUnicode_FromFormat("%U and %U", reprs[0].ptr(), reprs[1].ptr());
  // From three names on, the last two go into the tail and leave the list before the rest is
  // joined: for a, b and c the head is "'a'" and the tail ", 'b', and 'c'".
  py::object tail =
      steal(PyUnicode_FromFormat(", %U, and %U", reprs[len - 2].ptr(), reprs[len - 1].ptr()));
  check(PyList_SetSlice(reprs.ptr(), static_cast<Py_ssize_t>(len - 2), static_cast<Py_ssize_t>(len),
                        nullptr));
  py::object head = steal(PyUnicode_Join(py::str(", ").ptr(), reprs.ptr()));
  return PyUnicode_Concat(head.ptr(), tail.ptr());
}

[[noreturn]] void missing_arguments(FunctionObject *f, const char *kind,
                                    const std::vector<PyObject *> &names) {
  py::object text = steal(missing_names_text(names));
  raise(PyExc_TypeError, "%U() missing %i required %s argument%s: %U", f->qualname,
        static_cast<int>(names.size()), kind, names.size() == 1 ? "" : "s", text.ptr());
}

// Runs after the keywords are bound, since it counts keyword-only arguments in the slots. For f(a,
// b=1) given 3 the text is "f() takes from 1 to 2 positional arguments but 3 were given". For f(a,
// *, k) given 2 and k it ends "takes 1 positional argument but 2 positional arguments (and 1
// keyword-only argument) were given".
[[noreturn]] void too_many_positional(FunctionObject *f, Py_ssize_t given, PyObject *const *slots) {
  const Signature &s = *f->sig;
  Py_ssize_t kwonly_given = 0;
  for (int slot : s.kwonly) kwonly_given += slots[slot] != nullptr;
  Py_ssize_t argcount = static_cast<Py_ssize_t>(s.positional.size());
  Py_ssize_t defcount = f->defaults ? PyTuple_GET_SIZE(f->defaults) : 0;
  bool plural;
  py::object sig;
  if (defcount) {
    plural = true;
    sig = steal(PyUnicode_FromFormat("from %zd to %zd", argcount - defcount, argcount));
  } else {
    plural = argcount != 1;
    sig = steal(PyUnicode_FromFormat("%zd", argcount));
  }
  py::object kwonly_sig;
  if (kwonly_given) {
    kwonly_sig = steal(
        PyUnicode_FromFormat(" positional argument%s (and %zd keyword-only argument%s)",
                             given != 1 ? "s" : "", kwonly_given, kwonly_given != 1 ? "s" : ""));
  } else {
    kwonly_sig = py::str("");
  }
  raise(PyExc_TypeError, "%U() takes %U positional argument%s but %zd%U %s given", f->qualname,
        sig.ptr(), plural ? "s" : "", given, kwonly_sig.ptr(),
        given == 1 && !kwonly_given ? "was" : "were");
}

// Index in `slots` of the parameter a keyword names, or -1.
int find_keyword(const Signature &s, PyObject *keyword) {
  // Compares pointers over all candidates first, as keywords written in source are normally
  // interned; only then does it compare by value, for strings built at run time. The search starts
  // at posonly, so a positional-only name is never matched.
  std::size_t npos = s.positional.size();
  for (std::size_t i = static_cast<std::size_t>(s.posonly); i < npos; ++i) {
    if (s.names[s.positional[i]] == keyword) return s.positional[i];
  }
  for (int slot : s.kwonly) {
    if (s.names[slot] == keyword) return slot;
  }
  for (std::size_t i = static_cast<std::size_t>(s.posonly); i < npos; ++i) {
    if (check(PyObject_RichCompareBool(keyword, s.names[s.positional[i]], Py_EQ))) {
      return s.positional[i];
    }
  }
  for (int slot : s.kwonly) {
    if (check(PyObject_RichCompareBool(keyword, s.names[slot], Py_EQ))) return slot;
  }
  return -1;
}

// Called once a keyword has matched no parameter. Gathers every clash so that the text names them
// together: f(a, b, /) called as f(a=1, b=2) reports 'a, b'. Without a clash it returns, and the
// caller raises its own error.
void check_positional_only_as_keyword(FunctionObject *f, PyObject *kwnames) {
  const Signature &s = *f->sig;
  py::list conflicts;
  Py_ssize_t nkw = PyTuple_GET_SIZE(kwnames);
  for (int k = 0; k < s.posonly; ++k) {
    PyObject *posonly_name = s.names[s.positional[k]];
    for (Py_ssize_t k2 = 0; k2 < nkw; ++k2) {
      PyObject *kwname = PyTuple_GET_ITEM(kwnames, k2);  // borrowed from an immutable tuple
      if (kwname == posonly_name || check(PyObject_RichCompareBool(posonly_name, kwname, Py_EQ))) {
        conflicts.append(kwname);
      }
    }
  }
  if (!conflicts.empty()) {
    py::object names = steal(PyUnicode_Join(py::str(", ").ptr(), conflicts.ptr()));
    raise(PyExc_TypeError,
          "%U() got some positional-only arguments passed as keyword arguments: '%U'", f->qualname,
          names.ptr());
  }
}

// Fills one slot per parameter: positional arguments first, then keywords, then defaults where
// nothing was given. Slots hold borrowed references, to the caller's arguments, the function's
// defaults or objects owned by the locals here, so varargs, varkw and held are declared outside
// the try block to live until the body has returned.
PyObject *bind_and_call(FunctionObject *f, PyObject *const *args, Py_ssize_t nargs,
                        PyObject *kwnames) {
  const Signature &s = *f->sig;
  std::size_t nslots = s.names.size();
  PyObject *inline_slots[16];
  std::vector<PyObject *> heap_slots;
  PyObject **slots = inline_slots;
  if (nslots > std::size(inline_slots)) {
    heap_slots.resize(nslots);
    slots = heap_slots.data();
  }
  // Null marks a parameter as not yet bound, which the tests for duplicate, missing and defaulted
  // arguments below go by.
  std::fill(slots, slots + nslots, nullptr);
  py::object varargs, varkw;
  std::vector<py::object> held;
  try {
    Py_ssize_t argcount = static_cast<Py_ssize_t>(s.positional.size());
    Py_ssize_t n = std::min(nargs, argcount);
    for (Py_ssize_t i = 0; i < n; ++i) slots[s.positional[i]] = args[i];
    if (s.varargs >= 0) {
      // For f(a, *args) called as f(1, 2, 3), argcount is 1 and extra 2, so args becomes (2, 3).
      // Without a surplus it is an empty tuple, not null.
      Py_ssize_t extra = nargs > argcount ? nargs - argcount : 0;
      varargs = steal(PyTuple_New(extra));
      for (Py_ssize_t i = 0; i < extra; ++i) {
        PyTuple_SET_ITEM(varargs.ptr(), i, Py_NewRef(args[argcount + i]));
      }
      slots[s.varargs] = varargs.ptr();
    }
    if (s.varkw >= 0) {
      varkw = steal(PyDict_New());
      slots[s.varkw] = varkw.ptr();
    }
    if (kwnames != nullptr) {
      Py_ssize_t nkw = PyTuple_GET_SIZE(kwnames);
      for (Py_ssize_t i = 0; i < nkw; ++i) {
        PyObject *keyword = PyTuple_GET_ITEM(kwnames, i);  // borrowed from an immutable tuple
        PyObject *value = args[nargs + i];
        if (!PyUnicode_Check(keyword)) {
          raise(PyExc_TypeError, "%U() keywords must be strings", f->qualname);
        }
        int slot = find_keyword(s, keyword);
        if (slot >= 0) {
          if (slots[slot] != nullptr) {
            raise(PyExc_TypeError, "%U() got multiple values for argument '%S'", f->qualname,
                  keyword);
          }
          slots[slot] = value;
          continue;
        }
        // With **kwargs a positional-only name is free for use as a keyword: f(a, /, **kw) called
        // as f(1, a=2) binds the parameter to 1 and puts a=2 into kw.
        if (s.varkw < 0) {
          if (s.posonly) check_positional_only_as_keyword(f, kwnames);
          raise(PyExc_TypeError, "%U() got an unexpected keyword argument '%S'", f->qualname,
                keyword);
        }
        check(PyDict_SetItem(varkw.ptr(), keyword, value));
      }
    }
    if (nargs > argcount && s.varargs < 0) too_many_positional(f, nargs, slots);
    if (nargs < argcount) {
      Py_ssize_t defcount = f->defaults ? PyTuple_GET_SIZE(f->defaults) : 0;
      // m is the number of positional parameters without a default. For f(a, b, c=3) called as
      // f(1), argcount is 3 and m is 2, so the loop looks at b alone and reports it unless a
      // keyword filled it.
      Py_ssize_t m = argcount - defcount;
      std::vector<PyObject *> missing;
      for (Py_ssize_t i = nargs; i < m; ++i) {
        if (slots[s.positional[i]] == nullptr) missing.push_back(s.names[s.positional[i]]);
      }
      if (!missing.empty()) missing_arguments(f, "positional", missing);
      // Starts past the defaults whose parameters got a positional argument: for f(a, b=1, c=2)
      // called as f(7, 8), m is 1 and i starts at 1, so only c is considered. A value given by
      // keyword stays.
      for (Py_ssize_t i = std::max<Py_ssize_t>(0, nargs - m); i < defcount; ++i) {
        PyObject *&slot = slots[s.positional[m + i]];
        // Borrowed from __defaults__, which the function holds for the whole call.
        if (slot == nullptr) slot = PyTuple_GET_ITEM(f->defaults, i);
      }
    }
    if (!s.kwonly.empty()) {
      std::vector<PyObject *> missing;
      for (int slot : s.kwonly) {
        if (slots[slot] != nullptr) continue;
        if (f->kwdefaults != nullptr) {
          // The dict is reachable (and mutable) through __kwdefaults__, so its items are held.
          PyObject *d = nullptr;
          check(PyDict_GetItemRef(f->kwdefaults, s.names[slot], &d));
          if (d != nullptr) {
            held.push_back(py::reinterpret_steal<py::object>(d));
            slots[slot] = d;
            continue;
          }
        }
        missing.push_back(s.names[slot]);
      }
      if (!missing.empty()) missing_arguments(f, "keyword-only", missing);
    }
  } catch (...) {
    // No traceback entry is added here, unlike in call_body: the body has not been entered.
    translate_current_exception();
    return nullptr;
  }
  return call_body(f, slots, nslots);
}

PyObject *function_vectorcall(PyObject *self, PyObject *const *args, std::size_t nargsf,
                              PyObject *kwnames) {
  auto *f = reinterpret_cast<FunctionObject *>(self);
  Py_ssize_t nargs = PyVectorcall_NARGS(nargsf);
  // A call with the exact count and no keywords needs no binding and copies nothing. f(a, b=2)
  // called as f(1, 2) goes straight to the body; f(1) needs the default and takes the long way.
  if (kwnames == nullptr && f->sig->simple &&
      nargs == static_cast<Py_ssize_t>(f->sig->positional.size())) {
    return call_body(f, args, static_cast<std::size_t>(nargs));
  }
  return bind_and_call(f, args, nargs, kwnames);
}

// ---- Type slots ------------------------------------------------------------------------------

int function_traverse(PyObject *self, visitproc visit, void *arg) {
  auto *f = reinterpret_cast<FunctionObject *>(self);
  // Instances of a heap type own a reference to it, so the collector has to see it. The weak
  // reference list is not owned and is left out, and the names in sig are strings, which form no
  // cycles.
  Py_VISIT(Py_TYPE(self));
  Py_VISIT(f->name);
  Py_VISIT(f->qualname);
  Py_VISIT(f->module);
  Py_VISIT(f->doc);
  Py_VISIT(f->defaults);
  Py_VISIT(f->kwdefaults);
  Py_VISIT(f->dict);
  Py_VISIT(f->defining_class);
  return 0;
}

// Breaks cycles such as the one between a class and its methods through defining_class. It also
// does the releasing for function_dealloc, which frees sig separately.
int function_clear(PyObject *self) {
  auto *f = reinterpret_cast<FunctionObject *>(self);
  Py_CLEAR(f->name);
  Py_CLEAR(f->qualname);
  Py_CLEAR(f->module);
  Py_CLEAR(f->doc);
  Py_CLEAR(f->defaults);
  Py_CLEAR(f->kwdefaults);
  Py_CLEAR(f->dict);
  Py_CLEAR(f->defining_class);
  return 0;
}

void function_dealloc(PyObject *self) {
  auto *f = reinterpret_cast<FunctionObject *>(self);
  PyTypeObject *tp = Py_TYPE(self);
  // Comes first, so that a collection set off by the releases below does not traverse a
  // half-emptied object.
  PyObject_GC_UnTrack(self);
  if (f->weakrefs != nullptr) PyObject_ClearWeakRefs(self);
  function_clear(self);
  free_signature(f->sig);
  f->sig = nullptr;
  tp->tp_free(self);
  Py_DECREF(tp);
}

PyObject *function_repr(PyObject *self) {
  auto *f = reinterpret_cast<FunctionObject *>(self);
  return PyUnicode_FromFormat("<function %U at %p>", f->qualname, self);
}

// Read from the class, the function comes back as it is; read from an instance, it is bound as a
// method, so self becomes the first positional argument.
PyObject *function_descr_get(PyObject *self, PyObject *obj, PyObject *) {
  if (obj == nullptr || obj == Py_None) return Py_NewRef(self);
  return PyMethod_New(self, obj);
}

// The three offset entries are read by PyType_FromSpec, which learns from them where the dict, the
// weak reference list and the vectorcall pointer lie. An object field that is null reads as an
// AttributeError.
PyMemberDef function_members[] = {
    {"__name__", Py_T_OBJECT_EX, offsetof(FunctionObject, name), Py_READONLY, nullptr},
    {"__qualname__", Py_T_OBJECT_EX, offsetof(FunctionObject, qualname), Py_READONLY, nullptr},
    {"__module__", Py_T_OBJECT_EX, offsetof(FunctionObject, module), 0, nullptr},
    {"__doc__", Py_T_OBJECT_EX, offsetof(FunctionObject, doc), 0, nullptr},
    {"__dictoffset__", Py_T_PYSSIZET, offsetof(FunctionObject, dict), Py_READONLY, nullptr},
    {"__weaklistoffset__", Py_T_PYSSIZET, offsetof(FunctionObject, weakrefs), Py_READONLY, nullptr},
    {"__vectorcalloffset__", Py_T_PYSSIZET, offsetof(FunctionObject, vectorcall), Py_READONLY,
     nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

PyObject *get_defaults(PyObject *self, void *) {
  PyObject *d = reinterpret_cast<FunctionObject *>(self)->defaults;
  return Py_NewRef(d ? d : Py_None);
}

PyObject *get_kwdefaults(PyObject *self, void *) {
  PyObject *d = reinterpret_cast<FunctionObject *>(self)->kwdefaults;
  return Py_NewRef(d ? d : Py_None);
}

// The parameter list in the form inspect.signature reads for callables that are not Python
// functions, so that help(), IDEs and notebooks show the arguments; __doc__ stays the entry's
// own text.
PyObject *get_text_signature(PyObject *self, void *) {
  const FunctionDef *def = reinterpret_cast<FunctionObject *>(self)->def;
  const char *text = def->shown ? def->shown : def->signature;
  return PyUnicode_FromFormat("(%s)", text ? text : "");
}

PyGetSetDef function_getset[] = {
    {"__defaults__", get_defaults, nullptr, nullptr, nullptr},
    {"__kwdefaults__", get_kwdefaults, nullptr, nullptr, nullptr},
    {"__text_signature__", get_text_signature, nullptr, nullptr, nullptr},
    {"__dict__", PyObject_GenericGetDict, PyObject_GenericSetDict, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// tp_call forwards to the vectorcall pointer, so calls made with a tuple and a dict are bound by
// function_vectorcall too.
PyType_Slot function_slots[] = {
    {Py_tp_dealloc, reinterpret_cast<void *>(&function_dealloc)},
    {Py_tp_traverse, reinterpret_cast<void *>(&function_traverse)},
    {Py_tp_clear, reinterpret_cast<void *>(&function_clear)},
    {Py_tp_repr, reinterpret_cast<void *>(&function_repr)},
    {Py_tp_call, reinterpret_cast<void *>(&PyVectorcall_Call)},
    {Py_tp_descr_get, reinterpret_cast<void *>(&function_descr_get)},
    {Py_tp_members, function_members},
    {Py_tp_getset, function_getset},
    {0, nullptr},
};

// No dot in the name: a dotted name would put a type-level __module__ in the type's dict and
// hide the per-function __module__ member.
PyType_Spec function_spec = {
    "voviride_function",
    sizeof(FunctionObject),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_HAVE_VECTORCALL |
        Py_TPFLAGS_METHOD_DESCRIPTOR | Py_TPFLAGS_IMMUTABLETYPE | Py_TPFLAGS_DISALLOW_INSTANTIATION,
    function_slots,
};

PyTypeObject *function_type() {
  if (g_function_type == nullptr) {
    g_function_type = reinterpret_cast<PyTypeObject *>(check(PyType_FromSpec(&function_spec)));
  }
  return g_function_type;
}

}  // namespace

// Called by add_class once type() has made the class. The class holds the function and the
// function now holds the class, a cycle left to the garbage collector. Py_XSETREF stores the new
// value before it drops the old one.
void set_defining_class(PyObject *function, PyObject *cls) {
  auto *f = reinterpret_cast<FunctionObject *>(function);
  Py_XSETREF(f->defining_class, Py_NewRef(cls));
}

}  // namespace detail

// The handle is borrowed from the function, and null for a function made outside a class. The type
// test has to precede the cast, which is valid for this one type only.
py::handle Args::defining_class() const {
  if (function_ == nullptr || !is_function(function_)) return py::handle();
  return reinterpret_cast<detail::FunctionObject *>(function_)->defining_class;
}

// Keeps the address of `def`, not a copy, so the entry must outlive the function. With class_name
// "C" a function f gets the qualified name "C.f"; with null it stays "f".
py::object make_function(const FunctionDef &def, const char *class_name) {
  using detail::FunctionObject;
  std::string qualname = class_name ? std::string(class_name) + "." + def.name : def.name;
  py::object defaults, kwdefaults;
  detail::Signature *sig = detail::parse_signature(def, qualname, defaults, kwdefaults);
  int nparams = static_cast<int>(sig->names.size());
  // nparams counts *args and **kwargs as one each, as the body receives them. A negative arity
  // skips the test.
  if (def.arity >= 0 && def.arity != nparams) {
    detail::free_signature(sig);
    raise(PyExc_SystemError, "body of %s takes %d arguments but its signature declares %d",
          qualname.c_str(), def.arity, nparams);
  }
  PyTypeObject *tp = detail::function_type();
  auto *f = PyObject_GC_New(FunctionObject, tp);
  if (f == nullptr) {
    detail::free_signature(sig);
    throw_pending();
  }
  f->vectorcall = &detail::function_vectorcall;
  f->def = &def;
  f->sig = sig;
  // PyObject_GC_New leaves these fields uninitialised. They are set before `result` takes over, so
  // if a check below throws, function_dealloc meets valid or null pointers.
  f->name = f->qualname = f->module = f->doc = nullptr;
  f->defaults = defaults.release().ptr();
  f->kwdefaults = kwdefaults.release().ptr();
  f->dict = f->weakrefs = f->defining_class = nullptr;
  py::object result = py::reinterpret_steal<py::object>(reinterpret_cast<PyObject *>(f));
  f->name = check(PyUnicode_InternFromString(def.name));
  f->qualname = check(PyUnicode_FromString(qualname.c_str()));
  f->module = check(PyUnicode_FromString(module_name()));
  f->doc = def.doc ? check(PyUnicode_FromString(def.doc)) : Py_NewRef(Py_None);
  // Tracked only when complete, since the collector may traverse it from here on.
  PyObject_GC_Track(result.ptr());
  enable_deferred_refcount(result.ptr());
  return result;
}

void add_functions(std::span<const FunctionDef> defs) {
  // The loop must take `d` by reference: make_function stores its address, and a copy would be
  // gone after the round.
  for (const FunctionDef &d : defs) set_global(d.name, make_function(d));
}

// The exact type test is enough, as the flags lack Py_TPFLAGS_BASETYPE and so rule out subclasses.
// Before the first function is made the answer is false.
bool is_function(py::handle obj) {
  return detail::g_function_type != nullptr && Py_IS_TYPE(obj.ptr(), detail::g_function_type);
}

}  // namespace vov::rt
