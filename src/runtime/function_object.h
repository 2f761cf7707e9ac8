// Internal layout of the runtime's function objects, shared by the runtime's sources.
#pragma once

#include <Python.h>

#include <vector>

#include "voviride/runtime/function.h"

namespace vov::rt::detail {

// A parsed parameter list. Slots are numbered in declaration order; those are the indices of
// the Args a body receives.
struct Signature {
  std::vector<PyObject *> names;  // strong, interned; one per slot
  std::vector<int> positional;    // slots of the positional parameters, in order
  int posonly = 0;                // how many of them are positional-only
  std::vector<int> kwonly;        // slots of the keyword-only parameters, in order
  int varargs = -1;               // slot of *args, or -1
  int varkw = -1;                 // slot of **kwargs, or -1
  bool simple = false;            // positional parameters only: the fast path applies
};

struct FunctionObject {
  PyObject_HEAD vectorcallfunc vectorcall;
  const FunctionDef *def;  // static table entry
  Signature *sig;          // owned
  PyObject *name;
  PyObject *qualname;
  PyObject *module;
  PyObject *doc;
  PyObject *defaults;    // tuple or null
  PyObject *kwdefaults;  // dict or null
  PyObject *dict;
  PyObject *weakrefs;
  PyObject *defining_class;  // null for a module-level function
};

// Sets the class a function was defined in (the class-creation step calls it).
void set_defining_class(PyObject *function, PyObject *cls);

}  // namespace vov::rt::detail
