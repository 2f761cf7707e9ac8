// The exported C-function tables shared between modules: entry names, signature texts, types.
//
// A module publishes entries in its `__c_exports__` dict (name -> capsule named by the signature
// text); an importing module lists the entries it needs in its rt::ModuleDef `imports`, the
// runtime binds them at load, and code calls them through the accessors below. Each extension
// module keeps its own bound pointers (the header's variables are per shared object).
#pragma once

#include <Python.h>

namespace vov::capi {

using WrapPtrFn = PyObject *(*)(void *);
using PtrFn = void *(*)(PyObject *);
using ErrorMsgFn = PyObject *(*)(void *);
using LogCallbackFn = int (*)(char *, void *);
using CallbackFn = int (*)(void *, void *, int, void *);
using AttrArrayFn = int (*)(PyObject *, PyObject *, PyObject *, PyObject *, const int *, int,
                            void *);

// Identifies one table entry. `slot` indexes this module's bound-pointer array.
struct EntryInfo {
  const char *module;     // full name of the exporting module
  const char *name;       // key in its __c_exports__
  const char *signature;  // capsule name; the text lives for the process
  int slot;
};

template <class Fn>
struct Entry {
  EntryInfo info;
};

inline constexpr Entry<WrapPtrFn> kWrapPtr{{"voviride._util", "_wrapptr", "PyObject *(void *)", 0}};
inline constexpr Entry<PtrFn> kPtr{{"voviride._util", "_ptr", "void *(PyObject *)", 1}};
inline constexpr Entry<ErrorMsgFn> kGetEnvErrorMsgString{
    {"voviride._exception", "_get_env_errormsg_string", "PyObject *(void *)", 2}};
inline constexpr Entry<ErrorMsgFn> kGetModelErrorMsgString{
    {"voviride._exception", "_get_model_errormsg_string", "PyObject *(void *)", 3}};
inline constexpr Entry<LogCallbackFn> kLogCallbackStub{
    {"voviride._core", "logcallbackstub", "int (__stdcall )(char *, void *)", 4}};
inline constexpr Entry<CallbackFn> kCallbackStub{
    {"voviride._core", "callbackstub", "int (__stdcall )(void *, void *, int, void *)", 5}};
inline constexpr Entry<CallbackFn> kTunerCallbackStub{
    {"voviride._core", "tunercallbackstub", "int (__stdcall )(void *, void *, int, void *)", 6}};
// A list read of a numeric attribute into the caller's array (_propio.cpp says what it returns).
inline constexpr Entry<AttrArrayFn> kGetTypedAttrArray{
    {"voviride._propio", "_gettypedattrarray",
     "int (PyObject *, PyObject *, PyObject *, PyObject *, const int *, int, void *)", 7}};
inline constexpr int kEntryCount = 8;

// Addresses bound at load; written once while the module executes, read afterwards.
inline void *g_bound[kEntryCount] = {};

// The bound function of an entry (null when this module does not bind it).
template <class Fn>
Fn bound(const Entry<Fn> &e) {
  return reinterpret_cast<Fn>(g_bound[e.info.slot]);
}

// Makes a pointer capsule of a solver handle: None for null (new reference; null with the
// error set on failure).
inline PyObject *wrapptr(void *handle) {
  return bound(kWrapPtr)(handle);
}
// Opens a pointer capsule: null for None with no error; null with the error set for anything
// that is not an unnamed capsule.
inline void *ptr(PyObject *capsule) {
  return bound(kPtr)(capsule);
}
// Last error text of an environment / a model as a new str (null with the error set).
inline PyObject *get_env_errormsg_string(void *env) {
  return bound(kGetEnvErrorMsgString)(env);
}
inline PyObject *get_model_errormsg_string(void *model) {
  return bound(kGetModelErrorMsgString)(model);
}
// _propio's read of a numeric attribute into `out`: 1 done, 0 not this road, -1 error set.
inline int gettypedattrarray(PyObject *fn, PyObject *obj, PyObject *attrname, PyObject *attrtype,
                             const int *ind, int len, void *out) {
  return bound(kGetTypedAttrArray)(fn, obj, attrname, attrtype, ind, len, out);
}

}  // namespace vov::capi
