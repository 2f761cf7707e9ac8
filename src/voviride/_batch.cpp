// Module _batch: the Batch class, a local handle on a request kept by the batch service.
#include <cstring>
#include <memory>

#include "voviride/runtime/runtime.h"
#include "voviride/vln.h"

namespace {
namespace py = pybind11;
namespace rt = vov::rt;
namespace capi = vov::capi;

// Gives Python a Batch object that owns one library handle, kept as a capsule in _cbatch beside
// the batch's own environment in _cenv and the environment it was opened with in _uenv. The
// constructor opens the handle, attribute reads and request commands borrow it through batch_of,
// and dispose frees it and puts None back. None in _cbatch marks a freed batch throughout. Library
// calls on the handle run inside the instance's critical section, so they and a dispose exclude
// one another. A failed command raises VelnorError built from the batch, while an unknown
// attribute raises AttributeError with the environment's text.
const rt::Name kCbatch{"_cbatch"};
const rt::Name kCenv{"_cenv"};
const rt::Name kUenv{"_uenv"};
const rt::Name kBatch{"Batch"};
const rt::Name kVelnorError{"VelnorError"};
const rt::Name kVLN{"VLN"};
const rt::Name kVelnor{"velnor"};
const rt::Name kOs{"os"};
const rt::Name kStringToBytes{"_stringtobytes"};
const rt::Name kBytesToString{"_bytestostring"};
const rt::Name kInternal{"INTERNAL"};
const rt::Name kGetDefaultEnv{"_getdefaultenv"};
const rt::Name kFsencode{"fsencode"};
const rt::Name kLower{"lower"};
const rt::Name kDispose{"dispose"};
const rt::Name kClose{"close"};
const rt::Name kBatchID{"BatchID"};
const rt::Name kBatchIDLower{"batchID"};
const rt::Name kNew{"__new__"};

// Flags of a batch attribute: the data type in the low four bits, and the read-only mark.
constexpr int kTypeMask = 0xF;
// Both masks apply to one flags word: 0x12 gives the type 0x12 & 0xF = 2, and 0x12 & 0x10 is
// nonzero, so the attribute is read-only. batch_getattr uses the type and batch_setattr the mark.
constexpr int kReadOnlyFlag = 0x10;

// ---- Helpers ---------------------------------------------------------------------------------

[[noreturn]] void raise_freed() {
  // The argument is a str, which _errormsg_from_object hands back unchanged, so this text becomes
  // the message and no library environment is asked. That matters here because a freed batch has
  // none left.
  rt::raise_global(kVelnorError, 0, py::str("Batch has already been freed"));
}

// Reached when a flags word names a type that batch_getattr has no case for, or when batch_setattr
// meets an attribute without the read-only mark.
[[noreturn]] void raise_internal() {
  rt::raise_global(kVelnorError, rt::global(kVLN).attr(kInternal.get()),
                   py::str("Unexpected internal error"));
}

// AttributeError is the type that hasattr and getattr with a default take to mean that a name is
// absent. An unknown batch attribute therefore behaves like any missing Python attribute.
[[noreturn]] void raise_attribute_error(py::handle message) {
  rt::raise_with(PyExc_AttributeError, message);
}

// The batch capsule as stored in the instance. Read without the __getattr__ hook: an instance
// made without Batch.__new__ has no field, and asking the hook for it would recurse; such an
// instance counts as freed.
py::object cbatch_field(py::handle self) {
  PyObject *value = PyObject_GenericGetAttr(self.ptr(), kCbatch.ptr());
  if (value == nullptr) {
    // Only a missing field counts as freed. Any other error from the lookup is passed on instead
    // of being mistaken for a disposed batch.
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) rt::throw_pending();
    PyErr_Clear();
    return py::none();
  }
  return py::reinterpret_steal<py::object>(value);
}

// The pointer stays valid only while the instance's critical section is held, since dispose may
// free the handle as soon as the section ends. Take the lock first and do not keep the result
// beyond it.
VLNbatch *batch_of(py::handle self) {
  return static_cast<VLNbatch *>(rt::open_capsule(cbatch_field(self)));
}

// Unlike cbatch_field, this uses the normal lookup. If _cenv was never set because __init__
// failed, Python falls back to batch_getattr, which finds _cbatch None and raises the freed error.
VLNenv *batch_env_of(py::handle self) {
  return static_cast<VLNenv *>(rt::open_capsule(self.attr(kCenv.get())));
}

// The attribute name as the library takes it: lower case, UTF-8, without an embedded NUL.
py::bytes library_name(py::handle name) {
  // The lookup ignores case because the name is lowered first: BatchID and batchID both reach the
  // library as batchid. batch_eq and batch_repr depend on this, as they spell the same attribute
  // differently.
  py::bytes b = rt::expect_bytes(rt::global(kStringToBytes)(name.attr(kLower.get())()));
  // Called for its check alone. The library reads up to the first NUL, so a longer name with one
  // inside would otherwise match the shorter attribute before it.
  rt::c_string(b);
  return b;
}

// The batch environment's last error text as an AttributeError.
[[noreturn]] void raise_batch_env_text(py::handle self) {
  // The environment holds the text of its last error only, so this has to follow the failed call
  // before anything else is asked of that environment.
  VLNenv *env = batch_env_of(self);
  raise_attribute_error(rt::steal(capi::get_env_errormsg_string(env)));
}

// Flags of an attribute of an open batch; an unknown name raises the batch environment's text.
int attribute_flags(py::handle self, const py::bytes &uname) {
  int flags = 0;
  int code;
  {
    rt::CriticalSection lock(self.ptr());
    code = VLNgetbatchattrflags(batch_of(self), PyBytes_AS_STRING(uname.ptr()), &flags);
  }
  // The error is raised after the block has ended, so the Python code that builds it does not run
  // inside the critical section.
  if (code != 0) raise_batch_env_text(self);
  return flags;
}

// One library call on the batch handle; a failure is reported with the batch as the owner.
// The handle is read and used under the instance's lock, so a dispose in another thread cannot
// free it in between.
template <class F>
void batch_call(py::handle self, F &&call) {
  int code;
  {
    rt::CriticalSection lock(self.ptr());
    code = call(batch_of(self));
  }
  // VelnorError receives the batch itself and finds the text through its _cenv, in the Batch
  // branch of _errormsg_from_object.
  if (code != 0) rt::raise_global(kVelnorError, code, self);
}

// The file system's bytes for a path; a NUL inside would silently name another file.
py::bytes file_name_bytes(py::handle filename) {
  return rt::expect_c_string(rt::global(kOs).attr(kFsencode.get())(filename));
}

// ---- Members ---------------------------------------------------------------------------------

py::object batch_new(const rt::Args &a) {
  py::handle cls = a[0];
  // Only cls goes on to the base __new__; batchID and env are left for __init__, because
  // object.__new__ refuses extra arguments for a class that overrides __new__.
  py::object self = rt::super(a, cls).attr(kNew.get())(cls);
  // Set before __init__ runs, so a constructor that fails leaves None here and the later __del__
  // finds nothing to free. The leading underscore makes batch_setattr store the value straight in
  // the instance dictionary.
  rt::check(PyObject_SetAttr(self.ptr(), kCbatch.ptr(), Py_None));
  return self;
}

// Opens an existing request. An exact str is used as it is and anything else goes through str(),
// so the number 7 becomes the identifier "7". Without env, the default environment is fetched at
// the time of the call, not at import.
void batch_init(py::handle self, py::handle batch_id, py::handle env_arg) {
  py::object id_text = PyUnicode_CheckExact(batch_id.ptr())
                           ? py::reinterpret_borrow<py::object>(batch_id)
                           : rt::steal(PyObject_Str(batch_id.ptr()));
  // A NUL would cut the identifier short and open another request.
  py::bytes uid = rt::expect_c_string(rt::global(kStringToBytes)(id_text),
                                      "embedded null character in batch identifier");
  py::object env = py::reinterpret_borrow<py::object>(env_arg);
  if (env.is_none()) env = rt::global(kVelnor).attr(kGetDefaultEnv.get())();
  auto *cenv = static_cast<VLNenv *>(rt::open_capsule(env.attr(kCenv.get())));

  VLNbatch *batch = nullptr;
  int code = VLNgetbatch(cenv, PyBytes_AS_STRING(uid.ptr()), &batch);
  // The error is built from env because the batch has no environment of its own yet; its _cenv is
  // set only further down.
  if (code != 0) rt::raise_global(kVelnorError, code, env);
  rt::CriticalSection lock(self.ptr());
  py::object capsule = rt::steal(capi::wrapptr(batch));
  // This field must be stored first, because batch_of on the next line reads the handle back from
  // it to ask for the batch's environment.
  rt::check(PyObject_SetAttr(self.ptr(), kCbatch.ptr(), capsule.ptr()));
  py::object benv = rt::steal(capi::wrapptr(VLNgetbatchenv(batch_of(self))));
  rt::check(PyObject_SetAttr(self.ptr(), kCenv.ptr(), benv.ptr()));
  // Holds a reference to the environment object, so it outlives the caller's own reference for as
  // long as the batch is open. dispose drops it.
  rt::check(PyObject_SetAttr(self.ptr(), kUenv.ptr(), env.ptr()));
}

// Python calls this hook only after the normal lookup has failed, so methods and the underscore
// fields stored by __init__ do not pass through here. The library is asked first for the
// attribute's type and then for its value with the matching typed call.
py::object batch_getattr(py::handle self, py::handle name) {
  if (cbatch_field(self).is_none()) raise_freed();
  py::bytes uname = library_name(name);
  const char *n = PyBytes_AS_STRING(uname.ptr());
  int flags = attribute_flags(self, uname);
  switch (flags & kTypeMask) {
    case VLN_INT_TYPE: {
      int value = 0;
      int code;
      {
        rt::CriticalSection lock(self.ptr());
        code = VLNgetbatchintattr(batch_of(self), n, &value);
      }
      // The flags query resolved the name; a failing read is still a failure, not a value.
      if (code != 0) raise_batch_env_text(self);
      return py::int_(value);
    }
    case VLN_STR_TYPE: {
      py::object text;
      int code;
      {
        // Copied under the lock: the text belongs to the handle and goes with it.
        rt::CriticalSection lock(self.ptr());
        char *value = nullptr;
        code = VLNgetbatchstrattr(batch_of(self), n, &value);
        // A null text with a success code reads as an empty string. The bytes object makes its own
        // copy, so decoding can wait until the lock is released.
        if (code == 0) text = py::bytes(value != nullptr ? value : "");
      }
      if (code != 0) raise_batch_env_text(self);
      return rt::global(kBytesToString)(text);
    }
    default:
      raise_internal();
  }
}

// Names that begin with an underscore are the object's own fields and go to the instance
// dictionary. For any other name the method ends in an error: freed batch, unknown name, read-only
// attribute, or internal error for one not marked read-only. An empty name already fails when its
// first character is fetched.
void batch_setattr(py::handle self, py::handle name, py::handle value) {
  py::object first = rt::steal(PySequence_GetItem(name.ptr(), 0));
  py::str underscore("_");
  if (rt::check(PyObject_RichCompareBool(first.ptr(), underscore.ptr(), Py_EQ))) {
    // Writing to the dictionary directly is what keeps this from recursing, since an ordinary
    // attribute assignment on self would enter this same hook again.
    py::object dict = rt::steal(PyObject_GenericGetDict(self.ptr(), nullptr));
    rt::check(PyObject_SetItem(dict.ptr(), name.ptr(), value.ptr()));
    return;
  }
  if (cbatch_field(self).is_none()) raise_freed();
  int flags = attribute_flags(self, library_name(name));
  if (flags & kReadOnlyFlag) {
    py::object text = rt::steal(PyNumber_Add(py::str("Attribute '").ptr(), name.ptr()));
    text = rt::steal(PyNumber_Add(text.ptr(), py::str("' cannot be set").ptr()));
    raise_attribute_error(text);
  }
  raise_internal();
}

// Goes through attribute lookup, so a subclass that overrides dispose has its own version run at
// finalization too.
void batch_del(py::handle self) {
  self.attr(kDispose.get())();
}

// Can be called repeatedly: a second call, or __del__ after an explicit dispose, sets the two
// environment fields to None again and returns once it sees None in _cbatch.
void batch_dispose(py::handle self) {
  rt::check(PyObject_SetAttr(self.ptr(), kCenv.ptr(), Py_None));
  rt::check(PyObject_SetAttr(self.ptr(), kUenv.ptr(), Py_None));
  int code;
  {
    // Reading, freeing and clearing the handle form one step, so that no other thread sees a
    // freed handle in the field, and the handle is freed once.
    rt::CriticalSection lock(self.ptr());
    py::object capsule = cbatch_field(self);
    if (capsule.is_none()) return;
    code = VLNfreebatch(static_cast<VLNbatch *>(rt::open_capsule(capsule)));
    // The field is cleared before the code is looked at, so a failing free still leaves the batch
    // marked as freed and the handle is not passed to the library twice.
    rt::check(PyObject_SetAttr(self.ptr(), kCbatch.ptr(), Py_None));
  }
  if (code != 0) rt::raise_global(kVelnorError, code, self);
}

py::object batch_close(py::handle self) {
  return self.attr(kDispose.get())();
}

py::object batch_enter(py::handle self) {
  return py::reinterpret_borrow<py::object>(self);
}

// Closes the batch whether or not the with block raised. Returning False lets an exception from
// the block go on to the caller.
py::object batch_exit(py::handle self, py::handle, py::handle, py::handle) {
  self.attr(kClose.get())();
  return py::bool_(false);
}

// Two Batch objects are equal when their identifiers are, even if they hold separate handles.
// Another type gives False without touching self, while comparing with a Batch reads both
// identifiers and so raises if either one is freed.
py::object batch_eq(py::handle self, py::handle other) {
  py::object cls = rt::global(kBatch);
  if (!rt::is_instance(other, cls)) return py::bool_(false);
  py::object mine = self.attr(kBatchIDLower.get());
  py::object theirs = other.attr(kBatchIDLower.get());
  return rt::steal(PyObject_RichCompare(mine.ptr(), theirs.ptr(), Py_EQ));
}

py::object batch_repr(py::handle self) {
  // Tested first so that printing a disposed batch gives a fixed text; reading BatchID would raise
  // the freed error instead.
  if (cbatch_field(self).is_none()) return py::str("<voviride.Batch, invalid or closed state>");
  return py::str("<voviride.Batch, ID {}>").format(self.attr(kBatchID.get()));
}

// Joins three sources: the library's attribute names, the names of the class and the keys of the
// instance dictionary. A set removes duplicates before the result is sorted.
py::object batch_dir(py::handle self) {
  py::list names;
  int count = VLNgetnumbatchattributes(batch_env_of(self));
  py::object decode = rt::global(kBytesToString);
  for (int i = 0; i < count; ++i) {
    py::object name;
    {
      rt::CriticalSection lock(self.ptr());
      char *text = nullptr;
      // A name the library cannot give is left out rather than read unset.
      if (VLNgetbatchattrname(batch_env_of(self), i, &text) == 0 && text != nullptr) {
        name = py::bytes(text);
      }
    }
    if (name) names.append(decode(name));
  }
  py::object cls =
      py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject *>(Py_TYPE(self.ptr())));
  // Asks the type rather than the instance, because dir() on self would call this method again.
  py::list all = rt::steal(PyObject_Dir(cls.ptr()));
  py::object dict = rt::steal(PyObject_GenericGetDict(self.ptr(), nullptr));
  for (py::handle key : py::list(dict)) all.append(key);
  for (py::handle n : names) all.append(n);
  py::list result = rt::steal(PySequence_List(py::set(all).ptr()));
  rt::check(PyList_Sort(result.ptr()));
  return result;
}

void batch_abort(py::handle self) {
  batch_call(self, VLNabortbatch);
}
void batch_retry(py::handle self) {
  batch_call(self, VLNretrybatch);
}
void batch_discard(py::handle self) {
  batch_call(self, VLNdiscardbatch);
}
void batch_update(py::handle self) {
  batch_call(self, VLNupdatebatch);
}

// Deleter for text that the library allocates and hands over. It must go back through VLNfree,
// unlike the attribute text in batch_getattr, which stays with the handle.
struct LibraryText {
  void operator()(char *p) const { VLNfree(p); }
};

py::object batch_get_json_solution(py::handle self) {
  std::unique_ptr<char, LibraryText> text;
  int code;
  {
    rt::CriticalSection lock(self.ptr());
    char *raw = nullptr;
    code = VLNgetbatchjsonsolution(batch_of(self), &raw);
    text.reset(raw);  // released on every path from here on, decoding failures included
  }
  if (code != 0) rt::raise_global(kVelnorError, code, self);
  const char *t = text ? text.get() : "";
  // Decoding is strict, so malformed UTF-8 raises instead of giving an altered solution. Error
  // messages in _exception replace bad bytes instead. A null text decodes to an empty str.
  return rt::steal(PyUnicode_DecodeUTF8(t, static_cast<Py_ssize_t>(std::strlen(t)), "strict"));
}

void batch_write_json_solution(py::handle self, py::handle filename) {
  py::bytes name = file_name_bytes(filename);
  batch_call(self, [&](VLNbatch *batch) {
    return VLNwritebatchjsonsolution(batch, PyBytes_AS_STRING(name.ptr()));
  });
}

// ---- Docstrings ------------------------------------------------------------------------------

const char kBatchDoc[] = R"(Batch(batchID, env=None)

A local handle on a batch request kept by the batch service. Open it with the
identifier that Model.optimizeBatch() returned.

Common methods: abort(), discard(), dispose(), getJSONSolution(), retry(),
update(), writeJSONSolution().

Attributes (read-only; refreshed from the service by update()):
  BatchErrorCode:    last error code of the request
  BatchErrorMessage: last error message of the request
  BatchID:           identifier of the request
  BatchStatus:       status of the request (VLN.BATCH_CREATED, VLN.BATCH_SUBMITTED,
                     VLN.BATCH_ABORTED, VLN.BATCH_FAILED or VLN.BATCH_COMPLETED)
)";

const char kDisposeDoc[] = R"(
  ROUTINE:
    dispose()

  PURPOSE:
    Free the local handle on the batch request. The request itself stays on
    the batch service.

  ARGUMENTS:
    None.

  RETURN VALUE:
    None.

  NOTES:
    The Batch object must not be used after this call.

  EXAMPLE:
    batch.dispose()
)";

const char kCloseDoc[] = R"(
  ROUTINE:
    close()

  A synonym of dispose().
)";

const char kAbortDoc[] = R"(
  ROUTINE:
    abort()

  PURPOSE:
    Stop the processing of this batch request. Its status becomes
    VLN.BATCH_ABORTED.

  ARGUMENTS:
    None.

  RETURN VALUE:
    None.

  EXAMPLE:
    batch.abort()
)";

const char kRetryDoc[] = R"(
  ROUTINE:
    retry()

  PURPOSE:
    Retry the optimization of a failed or aborted batch request. Its status
    becomes VLN.BATCH_SUBMITTED.

  ARGUMENTS:
    None.

  RETURN VALUE:
    None.

  EXAMPLE:
    batch.retry()
)";

const char kDiscardDoc[] = R"(
  ROUTINE:
    discard()

  PURPOSE:
    Discard the input and output data of this batch request, its stored
    solution included. Later queries of the request fail with
    VLN_ERROR_DATA_NOT_AVAILABLE.

  ARGUMENTS:
    None.

  RETURN VALUE:
    None.

  EXAMPLE:
    batch.discard()
)";

const char kUpdateDoc[] = R"(
  ROUTINE:
    update()

  PURPOSE:
    Refresh the locally cached attributes of this batch request from the
    batch service.

  ARGUMENTS:
    None.

  RETURN VALUE:
    None.

  EXAMPLE:
    batch.update()
    print(batch.BatchStatus)
)";

const char kGetJSONSolutionDoc[] = R"(
  ROUTINE:
    getJSONSolution()

  PURPOSE:
    Retrieve the solution of a completed batch request (status
    VLN.BATCH_COMPLETED) as JSON text.

  ARGUMENTS:
    None.

  RETURN VALUE:
    The solution as a JSON string.

  EXAMPLE:
    solution = json.loads(batch.getJSONSolution())
)";

const char kWriteJSONSolutionDoc[] = R"(
  ROUTINE:
    writeJSONSolution(filename)

  PURPOSE:
    Write the solution of a completed batch request (status
    VLN.BATCH_COMPLETED) as JSON text to a file.

  ARGUMENTS:
    filename: the name of the file (str, bytes or path-like object).

  RETURN VALUE:
    None.

  EXAMPLE:
    batch.writeJSONSolution("solution.json")
)";

// ---- Module ----------------------------------------------------------------------------------

const rt::Member kBatchMembers[] = {
    rt::shown_as(rt::static_method<batch_new>("__new__", "cls, *args, **kwargs"),
                 "cls, batchID, env=None"),
    rt::method<batch_init>("__init__", "self, batchID, env=None"),
    rt::method<batch_getattr>("__getattr__", "self, name"),
    rt::method<batch_setattr>("__setattr__", "self, name, value"),
    rt::method<batch_del>("__del__", "self"),
    rt::method<batch_dispose>("dispose", "self", kDisposeDoc),
    rt::method<batch_close>("close", "self", kCloseDoc),
    rt::method<batch_enter>("__enter__", "self"),
    rt::method<batch_exit>("__exit__", "self, exc_type, exc_value, traceback"),
    rt::method<batch_eq>("__eq__", "self, other"),
    rt::method<batch_repr>("__repr__", "self"),
    rt::method<batch_dir>("__dir__", "self"),
    rt::method<batch_abort>("abort", "self", kAbortDoc),
    rt::method<batch_retry>("retry", "self", kRetryDoc),
    rt::method<batch_discard>("discard", "self", kDiscardDoc),
    rt::method<batch_update>("update", "self", kUpdateDoc),
    rt::method<batch_get_json_solution>("getJSONSolution", "self", kGetJSONSolutionDoc),
    rt::method<batch_write_json_solution>("writeJSONSolution", "self, filename",
                                          kWriteJSONSolutionDoc),
};
const rt::ClassDef kBatchClass{"Batch", nullptr, kBatchMembers, kBatchDoc};

// Members look up their globals by name when they run, so each name they pass to rt::global has to
// be bound here. Batch itself, which batch_eq needs, comes from add_class.
void define() {
  rt::set_global("os", rt::import("os"));
  rt::import_from("voviride._core", {"velnor"});
  rt::import_from("voviride._exception", {"VelnorError"});
  rt::import_from("voviride._vln", {"VLN"});
  rt::import_from("voviride._util", {"_bytestostring", "_stringtobytes"});
  rt::add_class(kBatchClass);
}

// Bound at load as the module's contract with _exception and _util (a missing or changed entry
// fails the import), also where no member calls an entry yet.
const capi::EntryInfo *const kImports[] = {&capi::kGetEnvErrorMsgString.info,
                                           &capi::kGetModelErrorMsgString.info,
                                           &capi::kWrapPtr.info, &capi::kPtr.info};

const rt::ModuleDef kModule{.name = "_batch", .imports = kImports, .define = define};

}  // namespace

VOV_MODULE(_batch, kModule)
