// The callback-time members of Model: control calls, scalar reads and parameter changes, solution
// vectors (node relaxation, new solutions, proposals), and cuts and lazy constraints.
#include <string>
#include <vector>

#include "building.h"
#include "solving.h"

namespace vov::model {
namespace {

using namespace building;

// The callback data of the running invocation: _ptr(state._cbdata).
void *cbdata_of(py::handle state) {
  return rt::open_capsule(get(state, kCbData));
}

// The code as a C int, which the library calls take. where_in compares the Python object instead,
// so it makes no such conversion.
int where_of(py::handle state) {
  return rt::to_int(get(state, kWhere));
}

// The where code of the state object compared by Python's != with each accepted code.
bool where_in(py::handle state, std::initializer_list<int> codes) {
  py::object where = get(state, kWhere);
  // The first equal code ends the search, and an empty list of codes gives false.
  for (int code : codes)
    if (equals(where, py::int_(code))) return true;
  return false;
}

// The model-wide vector of a read (node relaxation or solution), read once per invocation into
// the state object's cache.
py::object cached_vector(py::handle state, const rt::Name &cache, int what, const char *failure) {
  // Anything but None counts as already read and is returned without a library call. Callers get
  // the cached list object itself, not a copy, so it must not be changed after this point.
  py::object values = get(state, cache);
  if (!values.is_none()) return values;
  Py_ssize_t n = PyLong_AsSsize_t(get(state, kN).ptr());
  // PyLong_AsSsize_t returns -1 both for an error and for a real -1, so only a pending exception
  // tells them apart. A real -1 goes on to the next test, which stops it before the cast to size_t
  // would turn it into a huge length.
  if (n == -1 && PyErr_Occurred()) rt::throw_pending();
  if (n < 0) rt::raise(PyExc_OverflowError, "can't convert negative value to size_t");
  std::vector<double> buffer(static_cast<size_t>(n));
  void *cbdata = cbdata_of(state);
  // The library writes through a plain pointer and is not told the length here, so the buffer must
  // already have one double for each of the n variables.
  int code = VLNcbget(cbdata, where_of(state), what, buffer.data());
  if (code != 0) rt::raise_global(kVelnorErrorName, code, failure);
  py::list list(n);
  for (Py_ssize_t j = 0; j < n; ++j) {
    // PyList_SET_ITEM takes over the new reference, so v is not released here. If a float cannot
    // be made, the list is dropped with its remaining slots still null, and the cache stays None
    // because it is bound only after the loop.
    PyObject *v = PyFloat_FromDouble(buffer[static_cast<size_t>(j)]);
    if (v == nullptr) rt::throw_pending();
    PyList_SET_ITEM(list.ptr(), j, v);
  }
  set(state, cache, list);
  return list;
}

// values[v.__cindex__()] for every v of vars, or a null list when an item is not an exact Var
// or its index is outside values (the general road then raises what it raises).
py::object list_of_exact_vars(py::handle values, py::handle vars, PyTypeObject *var_type) {
  // Taken before the length is read: the loop uses borrowed items and unchecked macros, so the
  // list must not be resized or have items replaced by another thread meanwhile.
  rt::CriticalSection lock(vars.ptr());
  Py_ssize_t n = PyList_GET_SIZE(vars.ptr()), size = PyList_GET_SIZE(values.ptr());
  py::list out(n);
  for (Py_ssize_t i = 0; i < n; ++i) {
    PyObject *v = PyList_GET_ITEM(vars.ptr(), i);
    // The type must match exactly, so a Var subclass also takes the general road. Leaving here
    // drops the partly filled list and sets no Python error, which lets pick carry on.
    if (Py_TYPE(v) != var_type) return py::object();
    // With three values, index 2 is picked, while index 3 or a negative one gives the null list.
    int j = handle_index(v, kVar);
    if (j < 0 || j >= size) return py::object();
    PyList_SET_ITEM(out.ptr(), i, rt::list_item(values.ptr(), j).release().ptr());
  }
  return out;
}

// The values of vars, shaped like it, by _map_coldata_to_vars. A list of exact Var handles (the
// common form, and a long one) is picked here with the same result, without a call per item.
py::object pick(py::handle values, py::handle vars) {
  PyTypeObject *var_type = g_state.handles[kVar];
  // PyList_GET_SIZE and PyList_GET_ITEM do no type check of their own, so both objects have to be
  // proven lists before the quick road is tried.
  if (PyList_CheckExact(vars.ptr()) && PyList_CheckExact(values.ptr()) && var_type != nullptr) {
    py::object picked = list_of_exact_vars(values, vars, var_type);
    if (picked) return picked;
  }
  return rt::global(kMapColdata)(values, vars, py::str("d"));
}

// The position of one variable handle in a proposal: a variable of this model with a library
// index, else VelnorError(VLN.ERROR_NOT_IN_MODEL, "Variable not in model").
int proposal_index(const OwnershipTest &owner, py::handle var) {
  // A negative index must not reach store: PySequence_SetItem counts it from the end, so -1 would
  // overwrite the value of the last variable.
  int j = cindex(var.ptr(), kVar);
  if (j < 0 || !owner.owns(var.ptr())) raise_var_not_in_model();
  return j;
}

// The value is stored as the Python object given, with no conversion to a float at this point. The
// list takes its own reference, and an index past its end raises IndexError.
void store(py::handle setsol, int j, py::handle value) {
  rt::check(PySequence_SetItem(setsol.ptr(), j, value.ptr()));
}

}  // namespace

void model_cb_proceed(py::handle self) {
  void *cbdata = cbdata_of(get(self, kCallback));
  int code = VLNcbproceed(cbdata);
  if (code != 0) rt::raise_global(kVelnorErrorName, code, self);
}

void model_cb_stop_one_multiobj(py::handle self, py::handle objnum) {
  py::object state = get(self, kCallback);
  VLNmodel *model = model_pointer(self);
  void *cbdata = cbdata_of(state);
  // Converted before the library call, so an objnum that is not an integer raises without touching
  // the solve.
  int num = rt::to_int(objnum);
  int code = VLNcbstoponemultiobj(model, cbdata, num);
  if (code != 0) rt::raise_global(kVelnorErrorName, code, self);
}

// Works in two steps because VLNcbget writes through an untyped pointer: the library is first
// asked for the item's type, then the item is read into a C variable of just that type.
py::object model_cb_get(py::handle self, py::handle what_in) {
  py::object state = get(self, kCallback);
  void *cbdata = cbdata_of(state);
  int what = rt::to_int(what_in);
  int type = 0, size = 0;
  int code = VLNgetcbwhatinfo(cbdata, what, &type, &size);
  if (code != 0) rt::raise_global(kVelnorErrorName, code, self);
  if (size == 1) rt::raise_global(kVelnorErrorName, 0, "Array data requested from cbGet()");
  cbdata = cbdata_of(state);
  int where = where_of(state);
  switch (type) {
    case 1: {
      int value = 0;
      code = VLNcbget(cbdata, where, what, &value);
      if (code != 0) rt::raise_global(kVelnorErrorName, code, "Callback error");
      return py::int_(value);
    }
    case 2: {
      double value = 0.0;
      code = VLNcbget(cbdata, where, what, &value);
      if (code != 0) rt::raise_global(kVelnorErrorName, code, "Callback error");
      return py::float_(value);
    }
    case 3: {
      // The library hands back a pointer to its text. PyBytes_FromString copies the text up to its
      // first zero byte, and a null pointer reads as an empty string.
      const char *value = nullptr;
      code = VLNcbget(cbdata, where, what, static_cast<void *>(&value));
      if (code != 0) rt::raise_global(kVelnorErrorName, code, "Callback error");
      py::object raw = rt::steal(PyBytes_FromString(value != nullptr ? value : ""));
      return rt::global(kBytesToString)(raw);
    }
    default: {
      // A type the library does not name cannot be read into any output place.
      std::string text = "Callback item " + std::to_string(what) + " has the unknown data type " +
                         std::to_string(type);
      rt::raise_global(kVelnorErrorName, VLN_ERROR_INVALID_ARGUMENT, text.c_str());
    }
  }
}

// Asks the environment for the parameter's type, converts the new value to that type, and calls
// the matching callback setter. The setters act on the callback data; the environment serves only
// for the type lookup.
void model_cb_set_param(py::handle self, py::handle paramname, py::handle newval) {
  py::object state = get(self, kCallback);
  if (equals(get(state, kWhere), py::int_(static_cast<int>(VLN_CB_POLLING))))
    rt::raise_global(kVelnorErrorName, VLN_ERROR_CALLBACK,
                     "Parameters can not be set from a POLLING callback");
  // cname points into this bytes object, so name has to stay alive until the setter has returned.
  py::object name = rt::global(kStringToBytes)(paramname);
  const char *cname = bytes_data(name);
  auto *env = static_cast<VLNenv *>(rt::open_capsule(get(get(self, kEnvName), kCEnv)));
  int type = VLNgetparamtype(env, cname);
  int code = 0;
  switch (type) {
    // This case has no break because raise_global throws; control must not run on into the integer
    // case.
    case -1:
      rt::raise_global(kVelnorErrorName, VLN_ERROR_UNKNOWN_PARAMETER, self);
    case 1: {
      int v = rt::to_int(newval);
      code = VLNcbsetintparam(cbdata_of(state), cname, v);
      break;
    }
    case 2: {
      double v = rt::to_double(newval);
      code = VLNcbsetdblparam(cbdata_of(state), cname, v);
      break;
    }
    case 3: {
      // Kept in a local for the length of the call, since bytes_data gives a pointer into it.
      py::object v = rt::global(kStringToBytes)(newval);
      code = VLNcbsetstrparam(cbdata_of(state), cname, bytes_data(v));
      break;
    }
    default: {
      std::string text =
          std::string("Parameter ") + cname + " has the unknown type code " + std::to_string(type);
      rt::raise_global(kVelnorErrorName, VLN_ERROR_INVALID_ARGUMENT, text.c_str());
    }
  }
  if (code != 0) rt::raise_global(kVelnorErrorName, code, self);
}

// The first call in an invocation reads the whole vector, even for a single variable. Later calls
// only pick from the cached list. The where test comes first, so a wrong phase is reported before
// the library is asked.
py::object model_cb_get_node_rel(py::handle self, py::handle vars) {
  py::object state = get(self, kCallback);
  if (!where_in(state, {VLN_CB_MIPNODE}))
    rt::raise_global(kVelnorErrorName, VLN_ERROR_CALLBACK, "where != VLN.Callback.MIPNODE");
  py::object values =
      cached_vector(state, kNodeRel, VLN_CB_MIPNODE_REL, "Node relaxation not available");
  return pick(values, vars);
}

py::object model_cb_get_solution(py::handle self, py::handle vars) {
  py::object state = get(self, kCallback);
  if (!where_in(state, {VLN_CB_MIPSOL, VLN_CB_MULTIOBJ}))
    rt::raise_global(kVelnorErrorName, VLN_ERROR_CALLBACK, "where != VLN.Callback.MIPSOL");
  // The test above let through only two codes, so whatever is not MIPSOL here is MULTIOBJ. Both
  // items share one cache attribute, which relies on the cache belonging to a single invocation.
  int what = where_in(state, {VLN_CB_MIPSOL}) ? VLN_CB_MIPSOL_SOL : VLN_CB_MULTIOBJ_SOL;
  py::object values = cached_vector(state, kSol, what, "Failed to retrieve solution in callback");
  return pick(values, vars);
}

// Writes into a list on the state object that has one slot per variable, and sends nothing to the
// library itself. Calls add up: a later one keeps the slots it does not name and overwrites those
// it does. In the dict and sequence forms a failure part way leaves the earlier values stored.
void model_cb_set_solution(py::handle self, py::handle vars, py::handle solution) {
  py::object state = get(self, kCallback);
  if (!where_in(state, {VLN_CB_MIP, VLN_CB_MIPNODE, VLN_CB_MIPSOL}))
    rt::raise_global(kVelnorErrorName, VLN_ERROR_CALLBACK,
                     "where != VLN.Callback.MIP, VLN.Callback.MIPNODE, or VLN.Callback.MIPSOL");
  py::object setsol = get(state, kSetSol);
  // Only the first call makes the list. With four variables, setting variable 2 to 1.0 leaves
  // slots 0, 1 and 3 at VLN_UNDEFINED.
  if (setsol.is_none()) {
    Py_ssize_t n = PyLong_AsSsize_t(get(state, kN).ptr());
    if (n == -1 && PyErr_Occurred()) rt::throw_pending();
    py::list list(n < 0 ? 0 : n);
    py::float_ undefined(VLN_UNDEFINED);
    // All slots share one float object, which is fine as floats cannot change. Each slot needs a
    // reference of its own because PyList_SET_ITEM takes one over.
    for (Py_ssize_t j = 0; j < n; ++j) PyList_SET_ITEM(list.ptr(), j, undefined.inc_ref().ptr());
    set(state, kSetSol, list);
    // Moved only after the state object has been given the list, since the move leaves list empty.
    setsol = std::move(list);
  }
  OwnershipTest owner(self);
  if (is_var(vars)) {
    store(setsol, proposal_index(owner, vars), solution);
    return;
  }
  if (PyDict_Check(vars.ptr())) {
    // PyMapping_Keys returns a separate list, so the loop does not iterate over the dict while the
    // lookups below may run Python code. Keys found only in solution are ignored, and a key
    // missing from it raises.
    py::object keys = rt::steal(PyMapping_Keys(vars.ptr()));
    for (py::handle key : keys) {
      py::object value = rt::steal(PyObject_GetItem(solution.ptr(), key.ptr()));
      py::object var = rt::steal(PyObject_GetItem(vars.ptr(), key.ptr()));
      store(setsol, proposal_index(owner, var), value);
    }
    return;
  }
  if (instance_of(vars, kMVar)) {
    py::object ndarray = rt::steal(PyImport_ImportModule("numpy")).attr("ndarray");
    if (!rt::is_instance(solution, ndarray))
      rt::raise(PyExc_ValueError, "'vars' is an MVar; 'solution' must be an ndarray");
    py::object sshape = get(solution, kShape), vshape = get(vars, kShape);
    // Equal shapes make the two flat iterations pair up element by element; a (2, 3) array for a
    // (3, 2) MVar is refused although both hold six values.
    if (!equals(sshape, vshape)) {
      std::string text = "Mismatch between solution shape " + py::str(sshape).cast<std::string>() +
                         " and MVar shape " + py::str(vshape).cast<std::string>();
      rt::raise(PyExc_ValueError, "%s", text.c_str());
    }
    if (!rt::truth(get(self, kOwns)(vars))) raise_var_not_in_model();
    py::object idx = get(get(vars, kIdxarr)(), kFlat);
    py::object values = get(solution, kFlat);
    std::vector<int> positions;
    // All positions are gathered and tested before the first store, so one variable without an
    // index leaves the proposal as it was.
    for (py::handle i : idx) {
      positions.push_back(rt::to_int(i));
      if (positions.back() < 0) raise_var_not_in_model();
    }
    size_t k = 0;
    for (py::handle value : values) {
      if (k >= positions.size()) break;
      store(setsol, positions[k++], value);
    }
    return;
  }
  // Any other form is read by integer position, and vars sets the length. For two variables and
  // three values the third value is ignored; for three variables and two values the third lookup
  // raises after two stores.
  Py_ssize_t n = PyObject_Length(vars.ptr());
  if (n < 0) rt::throw_pending();
  for (Py_ssize_t i = 0; i < n; ++i) {
    py::int_ pos(i);
    py::object value = rt::steal(PyObject_GetItem(solution.ptr(), pos.ptr()));
    py::object var = rt::steal(PyObject_GetItem(vars.ptr(), pos.ptr()));
    store(setsol, proposal_index(owner, var), value);
  }
}

py::object model_cb_use_solution(py::handle self) {
  py::object state = get(self, kCallback);
  if (!where_in(state, {VLN_CB_MIP, VLN_CB_MIPNODE, VLN_CB_MIPSOL}))
    rt::raise_global(kVelnorErrorName, VLN_ERROR_CALLBACK,
                     "where != VLN.Callback.MIP, VLN.Callback.MIPNODE, or VLN.Callback.MIPSOL");
  return get(state, kSolNow)();
}

// Takes a constraint already in the form expression, sense, zero, and passes it to the library as
// one row. A matrix expression is split into its elements, each sent by a call of its own, so an
// error in one leaves the rows before it added.
void model_cb_cut_or_lazy(py::handle self, py::handle lhs, py::handle sense, py::handle is_cut) {
  if (instance_of(lhs, kMLinExpr)) {
    get(lhs, kConvertToFull)();
    py::object flat = get(get(lhs, kLearr), kFlat);
    for (py::handle e : flat) model_cb_cut_or_lazy(self, e, sense, is_cut);
    return;
  }
  // None is let through here and raises its own AttributeError below, once the callback state has
  // been fetched.
  if (!lhs.is_none() && !is_linexpr(lhs)) {
    rt::raise(PyExc_TypeError, "Cannot convert %.200s to %.200s", Py_TYPE(lhs.ptr())->tp_name,
              g_state.linexpr != nullptr ? g_state.linexpr->tp_name : "LinExpr");
  }
  py::object state = get(self, kCallback);
  if (lhs.is_none()) {
    rt::raise(PyExc_AttributeError, "'NoneType' object has no attribute '_flatten'");
  }
  rt::steal(PyObject_CallMethodNoArgs(lhs.ptr(), kFlatten.ptr()));
  LinearArrays arrays;
  OwnershipTest owner(self);
  // A callback row reports a foreign or uncommitted variable with code 0.
  double constant = read_linear_fields(lhs, owner, arrays, 0);
  // VLNclean2 receives the count by address and both arrays as writable, so the calls below must
  // use count as it comes back rather than the size of the vectors.
  int count = static_cast<int>(arrays.ind.size());
  VLNclean2(&count, arrays.ind.data(), arrays.val.data());
  // The constant moves to the right-hand side: x + y - 4 <= 0 has the constant -4 and is sent as x
  // + y <= 4.
  double rhs = -constant;
  char csense = first_char_code(sense);
  bool cut = rt::truth(is_cut);
  void *cbdata = cbdata_of(state);
  int code = cut ? VLNcbcut(cbdata, count, arrays.ind.data(), arrays.val.data(), csense, rhs)
                 : VLNcblazy(cbdata, count, arrays.ind.data(), arrays.val.data(), csense, rhs);
  if (code != 0) rt::raise_global(kVelnorErrorName, code, self);
}

namespace {

// cbCut and cbLazy: the where test, then the constraint as expression, sense, zero.
void cut_or_lazy(py::handle self, py::handle lhs, py::handle sense, py::handle rhs, bool cut) {
  // Cuts are accepted in MIPNODE only, lazy constraints in MIPNODE and MIPSOL. The phase is tested
  // before any expression is built.
  py::object state = get(self, kCallback);
  if (cut ? !where_in(state, {VLN_CB_MIPNODE})
          : !where_in(state, {VLN_CB_MIPNODE, VLN_CB_MIPSOL})) {
    rt::raise_global(kVelnorErrorName, VLN_ERROR_CALLBACK,
                     cut ? "where != VLN.Callback.MIPNODE"
                         : "where != VLN.Callback.MIPNODE or VLN.Callback.MIPSOL");
  }
  py::object expr, csense;
  // A TempConstr brings its own two sides and sense, so the sense and rhs arguments are not looked
  // at. For x + y <= 4 the subtraction gives x + y - 4, and the row builder later turns the -4
  // back into a right-hand side of 4.
  if (instance_of(lhs, kTempConstr)) {
    expr = rt::steal(PyNumber_Subtract(get(lhs, kLhs).ptr(), get(lhs, kRhs).ptr()));
    csense = get(lhs, kSense);
  } else {
    expr = rt::steal(PyNumber_Subtract(lhs.ptr(), rhs.ptr()));
    csense = py::reinterpret_borrow<py::object>(sense);
  }
  get(self, kCbCutOrLazy)(expr, csense, py::bool_(cut));
}

}  // namespace

void model_cb_cut(py::handle self, py::handle lhs, py::handle sense, py::handle rhs) {
  cut_or_lazy(self, lhs, sense, rhs, true);
}

void model_cb_lazy(py::handle self, py::handle lhs, py::handle sense, py::handle rhs) {
  cut_or_lazy(self, lhs, sense, rhs, false);
}

// A const object at namespace scope is local to its source file by default; extern makes these
// texts visible to the others.
extern const char kCbProceedDoc[] =
    "Moves the running solve on to its next phase (from a callback).";
extern const char kCbStopOneMultiObjDoc[] =
    "Stops the pass of objective objnum of a multi-objective solve (from a callback).";
extern const char kCbGetDoc[] =
    "The value of callback item what (an int, float or str) in the running callback.";
extern const char kCbSetParamDoc[] =
    "Changes a limit of the running solve from a callback (TimeLimit, "
    "NodeLimit,\nSolutionLimit, MIPGap, MIPGapAbs); not available in a POLLING "
    "callback.";
extern const char kCbGetNodeRelDoc[] =
    "The node relaxation values of vars (a Var, MVar, list or dict) in a "
    "MIPNODE\ncallback, shaped like vars.";
extern const char kCbGetSolutionDoc[] =
    "The values of vars in the new solution of a MIPSOL callback (or the "
    "pass\nsolution of a MULTIOBJ callback), shaped like vars.";
extern const char kCbSetSolutionDoc[] =
    "Stores values for vars of a solution proposed from a MIP, MIPNODE or "
    "MIPSOL\ncallback; the solver receives them when the callback returns or at "
    "cbUseSolution.";
extern const char kCbUseSolutionDoc[] =
    "Hands the stored proposal to the solver now; returns the objective of "
    "the\nsolution obtained, or VLN.INFINITY when none.";
extern const char kCbCutDoc[] =
    "Adds the cutting plane lhs sense rhs (or a TempConstr) from a MIPNODE callback.";
extern const char kCbLazyDoc[] =
    "Adds the lazy constraint lhs sense rhs (or a TempConstr) from a MIPNODE "
    "or\nMIPSOL callback.";

}  // namespace vov::model
