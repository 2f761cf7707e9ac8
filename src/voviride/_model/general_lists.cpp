// General constraints over a resultant and a list of operands (max, min, and, or, norm) and the
// abs constraint: one adder and one getter skeleton for the list family.
#include <cmath>
#include <limits>

#include "general.h"

namespace vov::model {
namespace {

// Adds and reads general constraints that tie one resultant variable to a list of operands. Each
// kind is a constant ListKind record, and the public functions pass theirs to add_list_constr or
// get_list_constr, which branch on its op where the kinds differ. Max and min also accept numbers
// among the operands and fold them into the constant; the other kinds accept variables alone. Abs
// has a single argument and calls the library without such a record. Adders return a pending
// handle, getters a tuple that starts with the resultant.
enum class ListOp { kMax, kMin, kAnd, kOr, kNorm };

// What the shared adder and getter need to know of one kind. The function pointers have the same
// signature across kinds, so the callers need no branch around the library call.
struct ListKind {
  ListOp op;
  const char *tupledict_warning;
  // Adder and getter; the double is the constant (max, min) or `which` (norm), unused else.
  int (*add)(VLNmodel *, const char *, int, int, const int *, double);
  int (*get)(VLNmodel *, int, int *, int *, int *, double *);
};

// And and or take no number; these adapters give the library calls one shape.
int add_and(VLNmodel *m, const char *name, int res, int n, const int *vars, double) {
  return VLNaddgenconstrAnd(m, name, res, n, vars);
}
int add_or(VLNmodel *m, const char *name, int res, int n, const int *vars, double) {
  return VLNaddgenconstrOr(m, name, res, n, vars);
}
// The double pointer is left untouched here and in get_or, so the caller's number keeps its
// initial 0.0, which the getter does not return for these kinds.
int get_and(VLNmodel *m, int id, int *res, int *n, int *vars, double *) {
  return VLNgetgenconstrAnd(m, id, res, n, vars);
}
int get_or(VLNmodel *m, int id, int *res, int *n, int *vars, double *) {
  return VLNgetgenconstrOr(m, id, res, n, vars);
}

const ListKind kMax{ListOp::kMax, "Passing a tupledict to addGenConstrMax is deprecated",
                    VLNaddgenconstrMax, VLNgetgenconstrMax};
const ListKind kMin{ListOp::kMin, "Passing a tupledict to addGenConstrMin is deprecated",
                    VLNaddgenconstrMin, VLNgetgenconstrMin};
const ListKind kAnd{ListOp::kAnd, "Passing a tupledict to addGenConstrAnd is deprecated", add_and,
                    get_and};
const ListKind kOr{ListOp::kOr, "Passing a tupledict to addGenConstrOr is deprecated", add_or,
                   get_or};
const ListKind kNorm{ListOp::kNorm, "Passing a tupledict to addGenConstrNorm is deprecated",
                     VLNaddgenconstrNorm, VLNgetgenconstrNorm};

[[noreturn]] void raise_invalid_vars() {
  rt::raise_global(kVelnorErrorName, VLN_ERROR_INVALID_ARGUMENT, "Invalid data in vars array");
}

bool is_mvar(py::handle obj) {
  return building::instance_of(obj, kMVar);
}

// A number among the operands of max or min: the value Python's float() gives (numeric text
// counts), or none when _isscalar refuses the entry. NaN orders against nothing, so it is refused
// like other data that is not a number.
double folded_number(py::handle entry) {
  if (!general::is_scalar(entry)) raise_invalid_vars();
  double value = rt::to_double(rt::to_float(entry));
  if (std::isnan(value)) raise_invalid_vars();
  return value;
}

// `number` is the constant (max, min) or `which` (norm); null for and / or.
py::object add_list_constr(py::handle self, const ListKind &kind, py::handle resvar,
                           py::handle vars, py::handle number, py::handle name) {
  building::ensure_setup(self);
  int res = general::extract_index(self, kVar, resvar);
  const bool folds = kind.op == ListOp::kMax || kind.op == ListOp::kMin;
  double constant = 0.0;
  if (folds) {
    if (number.is_none()) {
      // Without a constant the fold starts from the value that changes nothing: minus infinity for
      // max, plus infinity for min, on the library's scale. max(x, 3, 7) goes from there to 3 and
      // then to 7, and the library gets x as its one operand with the constant 7.
      double inf = rt::to_double(building::vln_infinity());
      constant = kind.op == ListOp::kMax ? -inf : inf;
    } else {
      constant = rt::to_double(number);
    }
  }
  py::object operands = py::reinterpret_borrow<py::object>(vars);
  if (building::instance_of(vars, kTupledict)) {
    general::deprecation(kind.tupledict_warning);
    // Iterating a dictionary gives its keys, and the operands are its values.
    operands = rt::steal(PySequence_List(get(vars, kValues)().ptr()));
  } else if (kind.op == ListOp::kNorm && is_mvar(vars)) {
    // Norm alone unpacks an MVar given in place of the list; one with more dimensions would give
    // nested lists, whose entries are no variables.
    if (rt::to_int(get(vars, kNdim)) != 1) {
      rt::raise(PyExc_TypeError, "Applicable only to 1-dim MVar");
    }
    operands = get(vars, kTolist)();
  }
  std::vector<int> ind;
  // Reserving asks for a length, so vars must support len(): a generator raises TypeError here.
  ind.reserve(static_cast<size_t>(rt::check(PyObject_Length(operands.ptr()))));
  py::object it = rt::steal(PyObject_GetIter(operands.ptr()));
  // PyIter_Next returns null both at the end and on an error; the throw_if_pending after the loop
  // tells the two apart.
  while (PyObject *raw = PyIter_Next(it.ptr())) {
    py::object entry = py::reinterpret_steal<py::object>(raw);
    if (building::is_var(entry) || is_mvar(entry)) {
      ind.push_back(general::extract_index(self, kVar, entry));
    } else if (!folds) {
      raise_invalid_vars();
    } else {
      double value = folded_number(entry);
      // The comparison is strict, so an equal number leaves the constant alone, and a number that
      // the constant already beats is dropped: with max, constant 5 and operand 3 leave 5.
      if (kind.op == ListOp::kMax ? value > constant : value < constant) constant = value;
    }
  }
  rt::throw_if_pending();
  py::object name_b = general::text_bytes(name);
  VLNmodel *model = live_model(self);
  // For norm the double is the order of the norm; the and / or kinds keep 0.0, which their
  // adapters drop.
  if (kind.op == ListOp::kNorm) constant = rt::to_double(number);
  // ind can be empty when each operand of max or min was a number; the count is then 0 and the
  // constant carries the whole result.
  int rc = kind.add(model, building::bytes_data(name_b), res, static_cast<int>(ind.size()),
                    building::data_or_null(ind), constant);
  if (rc != 0) rt::raise_global(kVelnorErrorName, rc, self);
  return general::new_pending_handle(self, kGenConstr);
}

py::object get_list_constr(py::handle self, const ListKind &kind, py::handle genconstr) {
  int idx = general::extract_index(self, kGenConstr, genconstr);
  VLNmodel *model = live_model(self);
  int res = -1, count = 0;
  double number = 0.0;
  std::vector<int> ind;
  int rc = 0;
  {
    // The data call gets no count back: the member's hold on the Model's lock (no Python code
    // runs between the two calls) keeps a commit from renumbering in between.
    rc = kind.get(model, idx, &res, &count, nullptr, &number);
    if (rc == 0) {
      ind.resize(static_cast<size_t>(count));
      // Count and number are known from the first call, so this one asks for the indices alone.
      rc = kind.get(model, idx, nullptr, nullptr, ind.data(), nullptr);
    }
  }
  if (rc != 0) rt::raise_global(kVelnorErrorName, rc, self);
  general::CacheReader var(self, kVar);
  py::list operands;
  for (int j : ind) operands.append(var(j));
  py::object resultant = var(res);
  switch (kind.op) {
    case ListOp::kMax:
    case ListOp::kMin:
      return py::make_tuple(resultant, operands, py::float_(number));
    case ListOp::kNorm:
      // A value at or above the library's infinity is reported as Python's inf, so an infinity
      // norm reads back as float('inf'). Max and min constants are returned as the library gives
      // them.
      if (number >= rt::to_double(building::vln_infinity())) {
        number = std::numeric_limits<double>::infinity();
      }
      return py::make_tuple(resultant, operands, py::float_(number));
    default:
      return py::make_tuple(resultant, operands);
  }
}

}  // namespace

py::object model_add_genconstr_max(py::handle self, py::handle resvar, py::handle vars,
                                   py::handle constant, py::handle name) {
  return add_list_constr(self, kMax, resvar, vars, constant, name);
}
py::object model_add_genconstr_min(py::handle self, py::handle resvar, py::handle vars,
                                   py::handle constant, py::handle name) {
  return add_list_constr(self, kMin, resvar, vars, constant, name);
}
py::object model_add_genconstr_and(py::handle self, py::handle resvar, py::handle vars,
                                   py::handle name) {
  // None fills the place of the number, which add_list_constr reads for max, min and norm but not
  // for this kind.
  return add_list_constr(self, kAnd, resvar, vars, py::none(), name);
}
py::object model_add_genconstr_or(py::handle self, py::handle resvar, py::handle vars,
                                  py::handle name) {
  return add_list_constr(self, kOr, resvar, vars, py::none(), name);
}
py::object model_add_genconstr_norm(py::handle self, py::handle resvar, py::handle vars,
                                    py::handle which, py::handle name) {
  return add_list_constr(self, kNorm, resvar, vars, which, name);
}
py::object model_get_genconstr_max(py::handle self, py::handle genconstr) {
  return get_list_constr(self, kMax, genconstr);
}
py::object model_get_genconstr_min(py::handle self, py::handle genconstr) {
  return get_list_constr(self, kMin, genconstr);
}
py::object model_get_genconstr_and(py::handle self, py::handle genconstr) {
  return get_list_constr(self, kAnd, genconstr);
}
py::object model_get_genconstr_or(py::handle self, py::handle genconstr) {
  return get_list_constr(self, kOr, genconstr);
}
py::object model_get_genconstr_norm(py::handle self, py::handle genconstr) {
  return get_list_constr(self, kNorm, genconstr);
}

py::object model_add_genconstr_abs(py::handle self, py::handle resvar, py::handle argvar,
                                   py::handle name) {
  building::ensure_setup(self);
  int res = general::extract_index(self, kVar, resvar);
  // Both indices are resolved before the library call, so an argument that extract_index refuses
  // leaves the model unchanged.
  int arg = general::extract_index(self, kVar, argvar);
  py::object name_b = general::text_bytes(name);
  int rc = VLNaddgenconstrAbs(live_model(self), building::bytes_data(name_b), res, arg);
  if (rc != 0) rt::raise_global(kVelnorErrorName, rc, self);
  return general::new_pending_handle(self, kGenConstr);
}

py::object model_get_genconstr_abs(py::handle self, py::handle genconstr) {
  int idx = general::extract_index(self, kGenConstr, genconstr);
  int res = -1, arg = -1;
  int rc = VLNgetgenconstrAbs(live_model(self), idx, &res, &arg);
  if (rc != 0) rt::raise_global(kVelnorErrorName, rc, self);
  general::CacheReader var(self, kVar);
  // C++ leaves the order of evaluating call arguments open; the local makes the resultant's lookup
  // come first.
  py::object resultant = var(res);
  return py::make_tuple(resultant, var(arg));
}

}  // namespace vov::model
