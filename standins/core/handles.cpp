// The element handle classes Var, Constr, QConstr, SOS, GenConstr and NLConstr.
#include "core.h"

#include <atomic>
#include <climits>

namespace vovcore {
namespace {

struct KindInfo {
  const char *name;        // class name, also _typename
  const char *index_attr;  // the Python face of the index field
  int typeenum;            // object kind code of the attribute layer
  const char *name_attr;   // the solver attribute holding the element's name, if it has one
};

const KindInfo kKinds[kHandleKinds] = {
    {"Var", "_colno", VLN_KIND_VAR, "VarName"},
    {"Constr", "_rowno", VLN_KIND_CONSTR, "ConstrName"},
    {"QConstr", "_qconstrno", VLN_KIND_QCONSTR, "QCName"},
    {"SOS", "_sosno", VLN_KIND_SOS, nullptr},
    {"GenConstr", "_genconstrno", VLN_KIND_GENCONSTR, "GenConstrName"},
    {"NLConstr", "_nlconstrno", VLN_KIND_NLCONSTR, "NLConstrName"},
};

VovHandleObject *as_handle(PyObject *self) {
  return reinterpret_cast<VovHandleObject *>(self);
}

bool is_exact_handle_type(PyTypeObject *type) {
  for (PyTypeObject *t : g_state.handle_types) {
    if (t == type) return true;
  }
  return false;
}

// Converts an index written from Python; only integers are indices (no float truncation).
bool to_index(PyObject *value, int *out) {
  if (PyLong_CheckExact(value)) {
    int overflow = 0;
    const long v = PyLong_AsLongAndOverflow(value, &overflow);
    if (overflow == 0 && v >= INT_MIN && v <= INT_MAX) {
      *out = static_cast<int>(v);
      return true;
    }
  }
  PyObject *number = PyNumber_Index(value);
  if (number == nullptr) return false;
  long v = PyLong_AsLong(number);
  Py_DECREF(number);
  if (v == -1 && PyErr_Occurred()) return false;
  if (v < INT_MIN || v > INT_MAX) {
    PyErr_SetString(PyExc_OverflowError, "handle index does not fit a C int");
    return false;
  }
  *out = static_cast<int>(v);
  return true;
}

// A new handle of `type` on cmodel and the index object (checked to be an int in range).
PyObject *make_handle(PyTypeObject *type, PyObject *cmodel, PyObject *index_obj) {
  int index = 0;
  if (!to_index(index_obj, &index)) return nullptr;
  // The exact classes are no cycle collector types (see init_handles); a subclass, which may add a
  // __dict__, is one, and its own allocator tracks its instances.
  PyObject *self = is_exact_handle_type(type)
                       ? reinterpret_cast<PyObject *>(PyObject_New(VovHandleObject, type))
                       : type->tp_alloc(type, 0);
  if (self == nullptr) return nullptr;
  as_handle(self)->cmodel = Py_NewRef(cmodel);
  as_handle(self)->index = index;
  return self;
}

PyObject *handle_new(PyTypeObject *type, PyObject *args, PyObject *kwargs) {
  static const char *kwlist[] = {"cmodel", "index", nullptr};
  PyObject *cmodel = nullptr;
  PyObject *index_obj = nullptr;
  // Models build handles by the thousand, always positionally: skip the general parser then.
  if (kwargs == nullptr && PyTuple_GET_SIZE(args) == 2) {
    cmodel = PyTuple_GET_ITEM(args, 0);  // borrowed from args, alive for the call
    index_obj = PyTuple_GET_ITEM(args, 1);
  } else if (!PyArg_ParseTupleAndKeywords(args, kwargs, "OO", const_cast<char **>(kwlist), &cmodel,
                                          &index_obj)) {
    return nullptr;
  }
  return make_handle(type, cmodel, index_obj);
}

// A call of an exact handle class, Var(cmodel, index), as the type's call makes it (tp_new; the
// initialiser is object's, which accepts the arguments) without the argument tuple. A type's
// vectorcall is not inherited, so subclasses keep the full type call with their own __init__.
PyObject *handle_vectorcall(PyObject *type, PyObject *const *args, size_t nargsf,
                            PyObject *kwnames) {
  auto *tp = reinterpret_cast<PyTypeObject *>(type);
  const Py_ssize_t nargs = PyVectorcall_NARGS(nargsf);
  if (kwnames == nullptr && nargs == 2) return make_handle(tp, args[0], args[1]);
  // Anything else goes through the parser, for its messages.
  PyObject *tuple = PyTuple_New(nargs);
  if (tuple == nullptr) return nullptr;
  for (Py_ssize_t i = 0; i < nargs; ++i) PyTuple_SET_ITEM(tuple, i, Py_NewRef(args[i]));
  PyObject *kwargs = nullptr;
  const Py_ssize_t nkw = kwnames != nullptr ? PyTuple_GET_SIZE(kwnames) : 0;
  if (nkw > 0) {
    kwargs = PyDict_New();
    for (Py_ssize_t i = 0; kwargs != nullptr && i < nkw; ++i) {
      if (PyDict_SetItem(kwargs, PyTuple_GET_ITEM(kwnames, i), args[nargs + i]) < 0) {
        Py_CLEAR(kwargs);
      }
    }
    if (kwargs == nullptr) {
      Py_DECREF(tuple);
      return nullptr;
    }
  }
  PyObject *result = handle_new(tp, tuple, kwargs);
  Py_DECREF(tuple);
  Py_XDECREF(kwargs);
  return result;
}

// A subclass instance reaches here from the interpreter's subclass deallocator, which has already
// taken it off the collector's lists and freed its __dict__; tp_free is then the subclass's.
void handle_dealloc(PyObject *self) {
  PyTypeObject *type = Py_TYPE(self);
  Py_CLEAR(as_handle(self)->cmodel);
  type->tp_free(self);
  Py_DECREF(type);
}

Py_hash_t handle_hash(PyObject *self) {
  // Identity hash, as object's; spelled out because Var defines rich comparison.
  Py_uhash_t y = reinterpret_cast<uintptr_t>(self);
  y = (y >> 4) | (y << (8 * sizeof(void *) - 4));
  Py_hash_t h = static_cast<Py_hash_t>(y);
  return h == -1 ? -2 : h;
}

PyObject *handle_get_cmodel(PyObject *self, void *) {
  return VovHandle_GetCModelRef(self);
}

// A model detaches its handles (None) when it is disposed of or deletes them; the old capsule is
// released after the swap, outside the critical section.
int handle_set_cmodel(PyObject *self, PyObject *value, void *) {
  if (value == nullptr) {
    PyErr_SetString(PyExc_AttributeError, "cannot delete _cmodel");
    return -1;
  }
  if (value != Py_None && !PyCapsule_CheckExact(value)) {
    PyErr_SetString(PyExc_TypeError, "_cmodel must be a model capsule or None");
    return -1;
  }
  VovHandle_SetCModel(self, value);
  return 0;
}

PyObject *handle_get_index(PyObject *self, void *) {
  return PyLong_FromLong(VovHandle_GetIndex(self));
}

int handle_set_index(PyObject *self, PyObject *value, void *closure) {
  if (value == nullptr) {
    PyErr_Format(PyExc_AttributeError, "cannot delete %s",
                 static_cast<const KindInfo *>(closure)->index_attr);
    return -1;
  }
  int index = 0;
  if (!to_index(value, &index)) return -1;
  VovHandle_SetIndex(self, index);
  return 0;
}

PyObject *handle_get_typename(PyObject *, void *closure) {
  return PyUnicode_FromString(static_cast<const KindInfo *>(closure)->name);
}

PyObject *handle_get_typeenum(PyObject *, void *closure) {
  return PyLong_FromLong(static_cast<const KindInfo *>(closure)->typeenum);
}

const KindInfo &kind_of(PyObject *self) {
  for (int k = 0; k < kHandleKinds; ++k) {
    if (PyObject_TypeCheck(self, g_state.handle_types[k])) return kKinds[k];
  }
  return kKinds[kVar];  // unreachable: only handle types carry these slots
}

// The kind of an instance of exactly one of the handle classes, else -1.
int exact_handle_kind(PyObject *self) {
  for (int k = 0; k < kHandleKinds; ++k) {
    if (Py_IS_TYPE(self, g_state.handle_types[k])) return k;
  }
  return -1;
}

bool is_exact_handle(PyObject *self) {
  return exact_handle_kind(self) >= 0;
}

PyObject *handle_cindex(PyObject *self, PyObject *) {
  for (int k = 0; k < kHandleKinds; ++k) {
    if (Py_IS_TYPE(self, g_state.handle_types[k])) return handle_get_index(self, nullptr);
  }
  // A subclass may redefine the index attribute: ask it.
  return PyObject_GetAttrString(self, kind_of(self).index_attr);
}

bool is_solver_attribute_name(PyObject *name) {
  return PyUnicode_Check(name) && PyUnicode_GET_LENGTH(name) > 0 &&
         PyUnicode_READ_CHAR(name, 0) != '_';
}

PyObject *import_propio() {
  PyObject *propio = PyImport_GetModule(g_state.str_propio);
  if (propio == nullptr && !PyErr_Occurred()) propio = PyImport_Import(g_state.str_propio);
  return propio;
}

// The attribute layer's C road for reads of exact handles (its "_handle_getattr" export): 1 with
// *result set when it took the read, 0 (nothing set) when its _getattr is to be called.
using HandleReadFn = int (*)(PyObject *, PyObject *, PyObject **);
constexpr char kHandleReadSignature[] = "int (PyObject *, PyObject *, PyObject **)";

// The module the road was bound from, and the road; bound at the first read and kept for the
// process (published once, with the module, which stays alive as its reference is kept).
struct HandleReader {
  PyObject *module;
  HandleReadFn read;
};
std::atomic<HandleReader *> g_handle_reader{nullptr};

// The C road of the attribute layer `propio` (what sys.modules holds now), or null when it has
// none: another module put in its place, or one without the export.
HandleReadFn handle_reader(PyObject *propio) {
  HandleReader *bound = g_handle_reader.load(std::memory_order_acquire);
  if (bound != nullptr) return bound->module == propio ? bound->read : nullptr;
  PyObject *exports = nullptr;
  PyObject *capsule = nullptr;
  void *address = nullptr;
  if (PyObject_GetOptionalAttrString(propio, "__c_exports__", &exports) > 0 &&
      PyDict_Check(exports) && PyDict_GetItemStringRef(exports, "_handle_getattr", &capsule) > 0 &&
      PyCapsule_IsValid(capsule, kHandleReadSignature)) {
    address = PyCapsule_GetPointer(capsule, kHandleReadSignature);
  }
  Py_XDECREF(capsule);
  Py_XDECREF(exports);
  PyErr_Clear();
  if (address == nullptr) return nullptr;
  auto *reader = new HandleReader{Py_NewRef(propio), reinterpret_cast<HandleReadFn>(address)};
  HandleReader *expected = nullptr;
  if (!g_handle_reader.compare_exchange_strong(expected, reader, std::memory_order_acq_rel)) {
    Py_DECREF(reader->module);  // another thread bound it first
    delete reader;
    return expected->module == propio ? expected->read : nullptr;
  }
  return reader->read;
}

// sys.modules' entry for the attribute layer, mirrored by a dict watcher so that a read need not
// look it up: the object the entry holds (compared by identity only, never used), null for none.
// Until the watcher runs, or once it cannot tell (sys.modules cleared or cloned), reads look it up.
std::atomic<bool> g_modules_mirrored{false};
std::atomic<PyObject *> g_propio_entry{nullptr};

bool is_propio_key(PyObject *key) {
  return key == g_state.str_propio ||
         (PyUnicode_Check(key) && PyUnicode_CompareWithASCIIString(key, "voviride._propio") == 0);
}

// Called before sys.modules changes; it must not fail.
int modules_watcher(PyDict_WatchEvent event, PyObject *, PyObject *key, PyObject *new_value) {
  switch (event) {
    case PyDict_EVENT_ADDED:
    case PyDict_EVENT_MODIFIED:
    case PyDict_EVENT_DELETED:
      if (is_propio_key(key)) {
        g_propio_entry.store(event == PyDict_EVENT_DELETED ? nullptr : new_value,
                             std::memory_order_release);
      }
      return 0;
    default:
      g_modules_mirrored.store(false, std::memory_order_release);
      return 0;
  }
}

// Starts the mirror; without a free watcher, reads look the entry up. A load that failed after
// starting it left it running: it serves the next load as it is.
bool watch_modules() {
  if (g_modules_mirrored.load(std::memory_order_acquire)) return true;
  PyObject *modules = PyImport_GetModuleDict();
  int id = PyDict_AddWatcher(modules_watcher);
  if (id < 0 || PyDict_Watch(id, modules) < 0) {
    PyErr_Clear();
    return true;
  }
  PyObject *entry = nullptr;
  if (PyDict_GetItemRef(modules, g_state.str_propio, &entry) < 0) return false;
  g_propio_entry.store(entry, std::memory_order_release);
  Py_XDECREF(entry);  // only its identity is kept
  g_modules_mirrored.store(true, std::memory_order_release);
  return true;
}

// The C road of the attribute layer that sys.modules holds now, or null.
HandleReadFn current_reader() {
  HandleReader *bound = g_handle_reader.load(std::memory_order_acquire);
  // The bound module stays alive (its reference is kept), so an entry equal to it is it.
  if (bound != nullptr && g_modules_mirrored.load(std::memory_order_acquire)) {
    return g_propio_entry.load(std::memory_order_acquire) == bound->module ? bound->read : nullptr;
  }
  PyObject *propio = nullptr;
  if (PyDict_GetItemRef(PyImport_GetModuleDict(), g_state.str_propio, &propio) < 0) {
    PyErr_Clear();  // the general road looks again and reports it
    return nullptr;
  }
  HandleReadFn read =
      propio != nullptr && PyModule_CheckExact(propio) ? handle_reader(propio) : nullptr;
  Py_XDECREF(propio);
  return read;
}

// The attribute layer's read of one solver attribute of a handle through its _getattr. The layer
// is whatever sys.modules holds now (a test may put another there); its _getattr is taken from
// there directly; while the module is still being imported (no _getattr yet) the import
// machinery's own look-up waits for it and gives its errors.
PyObject *propio_getattr(PyObject *self, PyObject *name) {
  PyObject *propio = nullptr;
  PyObject *fn = nullptr;
  if (PyDict_GetItemRef(PyImport_GetModuleDict(), g_state.str_propio, &propio) < 0) return nullptr;
  if (propio != nullptr && PyModule_CheckExact(propio) &&
      PyObject_GetOptionalAttr(propio, g_state.str_getattr, &fn) < 0) {
    Py_DECREF(propio);
    return nullptr;
  }
  Py_XDECREF(propio);
  if (fn != nullptr) {
    PyObject *args[2] = {self, name};
    PyObject *result = PyObject_Vectorcall(fn, args, 2, nullptr);
    Py_DECREF(fn);
    return result;
  }
  propio = import_propio();
  if (propio == nullptr) return nullptr;
  PyObject *result = PyObject_CallMethodObjArgs(propio, g_state.str_getattr, self, name, nullptr);
  Py_DECREF(propio);
  return result;
}

// A read of an exact handle takes the layer's C road when it has one, else its _getattr.
PyObject *propio_get_exact(PyObject *self, PyObject *name) {
  if (HandleReadFn read = current_reader()) {
    PyObject *result = nullptr;
    if (read(self, name, &result) != 0) return result;
  }
  return propio_getattr(self, name);
}

// The attribute layer's read of one solver attribute of any handle.
PyObject *propio_get(PyObject *self, PyObject *name) {
  return is_exact_handle(self) ? propio_get_exact(self, name) : propio_getattr(self, name);
}

int propio_set(PyObject *self, PyObject *name, PyObject *value) {
  PyObject *propio = import_propio();
  if (propio == nullptr) return -1;
  PyObject *result =
      PyObject_CallMethodObjArgs(propio, g_state.str_setattr, self, name, value, nullptr);
  Py_DECREF(propio);
  if (result == nullptr) return -1;
  Py_DECREF(result);
  return 0;
}

// The element's name when its model can tell it and it has one; null (no error set) otherwise:
// a display never fails because the handle is pending, removed or of a freed model.
PyObject *display_name(PyObject *self) {
  const char *attr = kind_of(self).name_attr;
  if (attr == nullptr || VovHandle_GetIndex(self) < 0) return nullptr;
  PyObject *key = PyUnicode_FromString(attr);
  if (key == nullptr) {
    PyErr_Clear();
    return nullptr;
  }
  PyObject *name = propio_get(self, key);
  Py_DECREF(key);
  if (name == nullptr) {
    PyErr_Clear();
    return nullptr;
  }
  if (!PyUnicode_Check(name) || PyUnicode_GetLength(name) == 0) {
    Py_DECREF(name);
    return nullptr;
  }
  return name;
}

PyObject *handle_repr(PyObject *self) {
  PyObject *name = display_name(self);
  if (name != nullptr) {
    PyObject *text = PyUnicode_FromFormat("<voviride.%s %U>", kind_of(self).name, name);
    Py_DECREF(name);
    return text;
  }
  return PyUnicode_FromFormat("<voviride.%s (index %d)>", kind_of(self).name,
                              VovHandle_GetIndex(self));
}

// h.getAttr(name) and h.setAttr(name, value): the method forms of h.Name and h.Name = value.
PyObject *handle_getattr_method(PyObject *self, PyObject *name) {
  return propio_get(self, name);
}

PyObject *handle_setattr_method(PyObject *self, PyObject *const *args, Py_ssize_t nargs) {
  if (nargs != 2) {
    PyErr_Format(PyExc_TypeError, "setAttr() takes exactly 2 arguments (%zd given)", nargs);
    return nullptr;
  }
  if (propio_set(self, args[0], args[1]) < 0) return nullptr;
  Py_RETURN_NONE;
}

// Names of solver attributes that the exact handle class of each kind is known not to define.
// The classes and their base are immutable, so a name's look-up in them never changes: a loop of
// h.X needs it once, not per read. Each entry holds a reference to its name, never released,
// so that its address stays that name's (at most kKnownNames names a kind, each way).
constexpr int kKnownNames = 8;
std::atomic<PyObject *> g_absent_names[kHandleKinds][kKnownNames];
std::atomic<PyObject *> g_present_names[kHandleKinds][kKnownNames];

// Whether the class of self or a base defines name, where the generic look-up would find it.
bool mro_defines(PyObject *self, PyObject *name) {
  PyObject *mro = Py_TYPE(self)->tp_mro;  // set once when the class was made
  for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(mro); ++i) {
    PyObject *dict = PyType_GetDict(reinterpret_cast<PyTypeObject *>(PyTuple_GET_ITEM(mro, i)));
    const int found = PyDict_Contains(dict, name);  // a str key: cannot fail
    Py_DECREF(dict);
    if (found != 0) return true;
  }
  return false;
}

// Whether name is among those kept in `known`; on a miss, *free_entry is the first free entry
// (kKnownNames when there is none).
bool known_name(std::atomic<PyObject *> *known, PyObject *name, int *free_entry) {
  int k = 0;
  for (; k < kKnownNames; ++k) {
    PyObject *entry = known[k].load(std::memory_order_acquire);
    if (entry == name) return true;
    if (entry == nullptr) break;
  }
  *free_entry = k;
  return false;
}

// Keeps name in entry k, unless another thread took that entry first (the name is then looked
// up again next time, and may go further on).
void keep_name(std::atomic<PyObject *> *known, int k, PyObject *name) {
  // Interned names are the ones that come back (attribute names in code); others are not kept.
  if (k >= kKnownNames || !PyUnicode_CHECK_INTERNED(name)) return;
  PyObject *expected = nullptr;
  Py_INCREF(name);
  if (!known[k].compare_exchange_strong(expected, name, std::memory_order_acq_rel)) {
    Py_DECREF(name);
  }
}

bool class_lacks(int kind, PyObject *self, PyObject *name) {
  int absent_at = 0, present_at = 0;
  if (known_name(g_absent_names[kind], name, &absent_at)) return true;
  if (known_name(g_present_names[kind], name, &present_at)) return false;
  if (mro_defines(self, name)) {
    keep_name(g_present_names[kind], present_at, name);
    return false;
  }
  keep_name(g_absent_names[kind], absent_at, name);
  return true;
}

// Names that ordinary lookup does not find are solver attributes (h.X, h.LB). Names starting
// with "_" never are: protocol probes (NumPy's __array_interface__, copy's __deepcopy__, ...)
// must get a plain AttributeError rather than a library call.
PyObject *handle_getattro(PyObject *self, PyObject *name) {
  // An instance of exactly a handle class has no dictionary of its own: a solver attribute name
  // its class does not define goes straight to the attribute layer, without the AttributeError
  // the generic lookup would make and drop first.
  int kind = exact_handle_kind(self);
  if (kind >= 0 && PyUnicode_CheckExact(name) && is_solver_attribute_name(name) &&
      class_lacks(kind, self, name)) {
    return propio_get_exact(self, name);
  }
  PyObject *result = PyObject_GenericGetAttr(self, name);
  if (result != nullptr || !PyErr_ExceptionMatches(PyExc_AttributeError) ||
      !is_solver_attribute_name(name)) {
    return result;
  }
  PyErr_Clear();
  return propio_get(self, name);
}

int handle_setattro(PyObject *self, PyObject *name, PyObject *value) {
  if (!is_solver_attribute_name(name)) return PyObject_GenericSetAttr(self, name, value);
  if (value == nullptr) {
    PyErr_Format(PyExc_AttributeError, "cannot delete solver attribute '%U'", name);
    return -1;
  }
  return propio_set(self, name, value);
}

// Var == number, Var == expression and Var <= / >= build constraints (an == one's truth value is
// identity, so handles still work as dict keys and in lists; the hash stays the identity hash).
// != is not a constraint: NotImplemented lets Python fall back to identity.
PyObject *var_richcompare(PyObject *self, PyObject *other, int op) {
  return expr_compare(self, other, op);
}

PyObject *var_pos(PyObject *self) {
  return Py_NewRef(self);
}

// A handle names an object inside the library: a copy is the handle itself.
PyObject *handle_copy(PyObject *self, PyObject *) {
  return Py_NewRef(self);
}

// dir(h): what ordinary look-up finds, and the solver attributes of the element's kind that
// attribute syntax reaches (h.X, h.LB, h.Pi), as dir(model) lists the model's, so that tab
// completion offers them. A handle detached from its model has no library to ask.
PyObject *handle_dir(PyObject *self, PyObject *) {
  PyObject *names =
      PyObject_CallMethod(reinterpret_cast<PyObject *>(&PyBaseObject_Type), "__dir__", "O", self);
  if (names == nullptr) return nullptr;
  PyObject *unique = PySet_New(names);
  Py_DECREF(names);
  if (unique == nullptr) return nullptr;
  PyObject *cmodel = handle_get_cmodel(self, nullptr);
  PyObject *attrs = nullptr;
  if (cmodel != nullptr && cmodel != Py_None) {
    PyObject *propio = import_propio();
    if (propio != nullptr) {
      attrs = PyObject_CallMethod(propio, "_attrlist", "Oi", cmodel, kind_of(self).typeenum);
      Py_DECREF(propio);
    }
  } else if (cmodel != nullptr) {
    attrs = PyList_New(0);
  }
  Py_XDECREF(cmodel);
  PyObject *iter = attrs != nullptr ? PyObject_GetIter(attrs) : nullptr;
  Py_XDECREF(attrs);
  bool added = iter != nullptr;
  while (added) {
    PyObject *item = PyIter_Next(iter);
    if (item == nullptr) {
      added = PyErr_Occurred() == nullptr;
      break;
    }
    added = PySet_Add(unique, item) == 0;
    Py_DECREF(item);
  }
  Py_XDECREF(iter);
  PyObject *result = added ? PySequence_List(unique) : nullptr;
  Py_DECREF(unique);
  if (result != nullptr && PyList_Sort(result) < 0) Py_CLEAR(result);
  return result;
}

PyMethodDef handle_methods[] = {
    {"__cindex__", handle_cindex, METH_NOARGS, "Current index of the element in its model."},
    {"__dir__", handle_dir, METH_NOARGS, nullptr},
    {"getAttr", handle_getattr_method, METH_O,
     "getAttr(attrname): the value of a solver attribute of the element."},
    {"setAttr", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(handle_setattr_method)),
     METH_FASTCALL,
     "setAttr($self, attrname, newval, /)\n--\n\nSet a solver attribute of the element."},
    {"__copy__", handle_copy, METH_NOARGS, nullptr},
    {"__deepcopy__", handle_copy, METH_O, nullptr},
    {nullptr, nullptr, 0, nullptr}};

// One getset table per class: the index attribute's name differs, and the closure tells every
// getter which kind it serves (a subclass keeps its base's kind).
PyGetSetDef handle_getsets[kHandleKinds][5];

void fill_getsets(int k) {
  void *closure = const_cast<KindInfo *>(&kKinds[k]);
  PyGetSetDef *g = handle_getsets[k];
  g[0] = {"_cmodel", handle_get_cmodel, handle_set_cmodel,
          "Model capsule the handle was built with, or None once its model detached it.", nullptr};
  g[1] = {kKinds[k].index_attr, handle_get_index, handle_set_index,
          "Index of the element in the library.", closure};
  g[2] = {"_typename", handle_get_typename, nullptr, "Class name used in messages.", closure};
  g[3] = {"_typeenum", handle_get_typeenum, nullptr, "Object kind code.", closure};
  g[4] = {nullptr, nullptr, nullptr, nullptr, nullptr};
}

const char *const kTypeNames[kHandleKinds] = {
    "voviride._core.Var", "voviride._core.Constr",    "voviride._core.QConstr",
    "voviride._core.SOS", "voviride._core.GenConstr", "voviride._core.NLConstr"};

// Each class's docstring opens with its own call signature, which inspect.signature reads.
const char *const kTypeDocs[kHandleKinds] = {
    "Var(cmodel, index)\n--\n\nA variable of a model.",
    "Constr(cmodel, index)\n--\n\nA linear constraint of a model.",
    "QConstr(cmodel, index)\n--\n\nA quadratic constraint of a model.",
    "SOS(cmodel, index)\n--\n\nAn SOS constraint of a model.",
    "GenConstr(cmodel, index)\n--\n\nA general constraint of a model.",
    "NLConstr(cmodel, index)\n--\n\nA nonlinear constraint of a model."};

}  // namespace

bool init_handles(PyObject *module) {
  if (!watch_modules()) return false;
  for (int k = 0; k < kHandleKinds; ++k) {
    fill_getsets(k);
    std::vector<PyType_Slot> own = {{Py_tp_new, reinterpret_cast<void *>(handle_new)},
                                    {Py_tp_dealloc, reinterpret_cast<void *>(handle_dealloc)},
                                    {Py_tp_hash, reinterpret_cast<void *>(handle_hash)},
                                    {Py_tp_repr, reinterpret_cast<void *>(handle_repr)},
                                    {Py_tp_getattro, reinterpret_cast<void *>(handle_getattro)},
                                    {Py_tp_setattro, reinterpret_cast<void *>(handle_setattro)},
                                    {Py_tp_methods, handle_methods},
                                    {Py_tp_getset, handle_getsets[k]},
                                    {Py_tp_doc, const_cast<char *>(kTypeDocs[k])}};
    // Arithmetic and comparisons exist on Var only.
    if (k == kVar) {
      own.push_back({Py_tp_richcompare, reinterpret_cast<void *>(var_richcompare)});
      own.push_back({Py_nb_positive, reinterpret_cast<void *>(var_pos)});
    }
    std::vector<PyType_Slot> slots = slot_list(std::move(own), k == kVar);
    // No cycle collector type: a handle holds only a model capsule (or None), so it can close no
    // reference cycle, and a model holds 10^6 of them. As collector objects each would carry a
    // collector header, count towards the next young collection when made (a model built in
    // one call would trigger a collection that walks its whole tupledict) and be visited at
    // every pass over the containers holding them. A subclass, which may add a __dict__, is a
    // collector type all the same (the interpreter makes every class statement's type one).
    PyType_Spec spec = {kTypeNames[k], sizeof(VovHandleObject), 0,
                        Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE | Py_TPFLAGS_IMMUTABLETYPE,
                        slots.data()};
    PyObject *type = PyType_FromModuleAndSpec(module, &spec, nullptr);
    if (type == nullptr) return false;
    g_state.handle_types[k] = reinterpret_cast<PyTypeObject *>(type);  // kept for the process
    // Set before the type is published; the interpreter's calls of the class use it from then on.
    g_state.handle_types[k]->tp_vectorcall = handle_vectorcall;
    if (PyModule_AddObjectRef(module, kKinds[k].name, type) < 0) return false;
  }
  return true;
}

}  // namespace vovcore
