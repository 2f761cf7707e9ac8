// Reading the stored model back: single coefficients (and changing one), columns, rows and the
// rows of quadratic constraints, as expressions over the Model's own cached handles.
#include "general.h"

namespace vov::model {
namespace {

// Carries the library's own not-in-model code; the [[noreturn]] mark lets callers use it as a
// plain guard statement.
[[noreturn]] void raise_constr_not_in_model() {
  rt::raise_global(kVelnorErrorName, VLN_ERROR_NOT_IN_MODEL, "Constraint not in model");
}

// Variable then constraint, as both coefficient members convert them.
std::pair<int, int> coefficient_indices(py::handle self, py::handle constr, py::handle var) {
  // The order shows when both arguments are bad: the variable's error is the one raised. The pair
  // is returned the other way round, row first.
  int j = general::extract_index(self, kVar, var);
  int i = general::extract_index(self, kConstr, constr);
  return {i, j};
}

// Column j or row i through the library's two calls: the count, then the entries, with the
// count passed again as the arrays' capacity.
using TermReader = int (*)(VLNmodel *, size_t *, size_t *, int *, double *, int, int);

// Parallel arrays: ind[k] is the row or column index that val[k] belongs to.
struct Entries {
  std::vector<int> ind;
  std::vector<double> val;
};

// Asks for one row or column, first for the count and then for the entries. The begin offset is
// received only because the second call takes a place for it; with a single vector read, it is not
// used.
Entries read_entries(py::handle self, TermReader read, int index) {
  size_t count = 0, begin = 0;
  VLNmodel *model = live_model(self);
  int rc = read(model, &count, nullptr, nullptr, nullptr, index, 1);
  if (rc != 0) rt::raise_global(kVelnorErrorName, rc, self);
  Entries e;
  e.ind.resize(count);
  e.val.resize(count);
  rc = read(model, &count, &begin, e.ind.data(), e.val.data(), index, 1);
  if (rc != 0) rt::raise_global(kVelnorErrorName, rc, self);
  // The second call rewrites count, so the arrays are cut to what it reported and callers can rely
  // on their size.
  e.ind.resize(count);
  e.val.resize(count);
  return e;
}

}  // namespace

py::object model_get_coeff(py::handle self, py::handle constr, py::handle var) {
  auto [i, j] = coefficient_indices(self, constr, var);
  // Indices start at 0, so an index equal to the live count is already outside the model. The
  // variable is checked before the constraint, the same order as the conversion.
  if (j >= rt::to_int(get(self, kLiveVarsName))) building::raise_var_not_in_model();
  if (i >= rt::to_int(get(self, kLiveConstrsName))) raise_constr_not_in_model();
  double value = 0.0;
  int rc = VLNgetcoeff(live_model(self), i, j, &value);
  if (rc != 0) rt::raise_global(kVelnorErrorName, rc, self);
  return py::float_(value);
}

void model_chg_coeff(py::handle self, py::handle constr, py::handle var, py::handle newvalue) {
  auto [i, j] = coefficient_indices(self, constr, var);
  // A C double conversion: text is refused with TypeError rather than parsed.
  double value = rt::to_double(newvalue);
  // The call takes arrays of changes; the addresses of the three locals with a count of 1 form a
  // list of one.
  int rc = VLNchgcoeffs(live_model(self), 1, &i, &j, &value);
  if (rc != 0) rt::raise_global(kVelnorErrorName, rc, self);
}

py::object model_get_col(py::handle self, py::handle var) {
  int j = general::extract_index(self, kVar, var);
  if (j >= rt::to_int(get(self, kLiveVarsName))) building::raise_var_not_in_model();
  Entries e = read_entries(self, VLNXgetvars, j);
  py::list coeffs, constrs;
  // An empty column skips the handle cache and still returns a Column, built from two empty lists.
  if (!e.ind.empty()) {
    general::CacheReader constr(self, kConstr);
    for (size_t k = 0; k < e.ind.size(); ++k) {
      constrs.append(constr(e.ind[k]));
      coeffs.append(py::float_(e.val[k]));
    }
  }
  return rt::global(kColumn)(coeffs, constrs);
}

py::object model_get_row(py::handle self, py::handle constr) {
  int i = general::extract_index(self, kConstr, constr);
  Entries e = read_entries(self, VLNXgetconstrs, i);
  const Py_ssize_t n = static_cast<Py_ssize_t>(e.ind.size());
  // Both lists start at full length with null slots, and the loop must fill each slot once before
  // the lists reach other Python code.
  py::list coeffs(n), vars(n);
  if (n > 0) {
    general::CacheReader var(self, kVar);
    for (Py_ssize_t k = 0; k < n; ++k) {
      PyList_SET_ITEM(coeffs.ptr(), k, PyFloat_FromDouble(e.val[static_cast<size_t>(k)]));
      // PyFloat_FromDouble returns null when memory runs out; its pending error is raised before
      // the list can be used.
      if (PyList_GET_ITEM(coeffs.ptr(), k) == nullptr) rt::throw_pending();
      // PyList_SET_ITEM takes over the reference, so release() gives it up here; otherwise it
      // would be dropped twice.
      PyList_SET_ITEM(vars.ptr(), k, var(e.ind[static_cast<size_t>(k)]).release().ptr());
    }
  }
  return general::linexpr_class()(coeffs, vars);
}

// Reads the counts, then the linear and quadratic entries, and sums them into one quadratic
// expression. A row with neither kind of entry gives the empty expression.
py::object model_get_qcrow(py::handle self, py::handle qc) {
  int q = general::extract_index(self, kQConstr, qc);
  int nl = 0, nq = 0;
  int rc =
      VLNgetqconstr(live_model(self), q, &nl, nullptr, nullptr, &nq, nullptr, nullptr, nullptr);
  if (rc != 0) rt::raise_global(kVelnorErrorName, rc, self);
  building::LinearArrays lin;
  lin.ind.resize(static_cast<size_t>(nl));
  lin.val.resize(static_cast<size_t>(nl));
  std::vector<int> qrow(static_cast<size_t>(nq)), qcol(static_cast<size_t>(nq));
  std::vector<double> qval(static_cast<size_t>(nq));
  // nl and nq go back in with the values that sized the arrays.
  rc = VLNgetqconstr(live_model(self), q, &nl, lin.ind.data(), lin.val.data(), &nq, qrow.data(),
                     qcol.data(), qval.data());
  if (rc != 0) rt::raise_global(kVelnorErrorName, rc, self);
  py::object expr = py::handle(reinterpret_cast<PyObject *>(g_state.quadexpr))();
  if (nl == 0 && nq == 0) return expr;
  general::CacheReader var(self, kVar);
  auto add = [&](const py::object &term) {
    // An in-place add may return a different object, so expr is rebound to the result each time.
    expr = rt::steal(PyNumber_InPlaceAdd(expr.ptr(), term.ptr()));
  };
  for (int k = 0; k < nl; ++k) {
    py::float_ c(lin.val[static_cast<size_t>(k)]);
    add(rt::steal(PyNumber_Multiply(c.ptr(), var(lin.ind[static_cast<size_t>(k)]).ptr())));
  }
  for (int k = 0; k < nq; ++k) {
    py::float_ c(qval[static_cast<size_t>(k)]);
    // The product is built in two steps: value 2.0 with row 0 and column 1 gives 2.0 times
    // variable 0, then that times variable 1.
    py::object first =
        rt::steal(PyNumber_Multiply(c.ptr(), var(qrow[static_cast<size_t>(k)]).ptr()));
    add(rt::steal(PyNumber_Multiply(first.ptr(), var(qcol[static_cast<size_t>(k)]).ptr())));
  }
  return expr;
}

}  // namespace vov::model
