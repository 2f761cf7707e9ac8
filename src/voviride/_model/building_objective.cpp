// setObjective (one library call for the whole linear and quadratic objective) and delNLObj.
#include "building.h"
#include "voviride/runtime/sparse.h"

namespace vov::model {
namespace {

using namespace building;

// The first row of an expression's sparse matrix as a dense array, or None for no matrix. The
// matrix may be one the caller made: SciPy's toarray() is given its checked copy.
py::object first_row(py::handle a) {
  if (a.is_none()) return py::none();
  py::object checked = rt::checked_copy_if_sparse(a, "argument 'A'");
  // Item 0 of the dense 2-D array is its first row as a 1-D array, the shape the matrix form asks
  // of c.
  return rt::steal(PySequence_GetItem(rt::call_method(checked, kToarray).ptr(), 0));
}

py::object compact_linear(py::handle self, py::handle expr, py::handle sense) {
  py::tuple axb = py::reinterpret_steal<py::tuple>(
      rt::steal(PySequence_Tuple(rt::call_method(expr, kExtractAxb).ptr())).release());
  py::object constant = rt::to_float(rt::call_method(axb[2], kItem));
  // The direct route is tried first when there is a matrix; when it returns false, setMObjective
  // does the whole job with the matrix passed as a dense row.
  if (!axb[0].is_none() &&
      model_set_compact_objective(self, axb[0], axb[1], rt::to_double(constant), sense)) {
    return py::none();
  }
  py::object row = first_row(axb[0]);
  return get(self, kSetMObjective)(py::none(), row, constant, py::arg("xc") = axb[1],
                                   py::arg("sense") = sense);
}

// Splits the expression into its quadratic and linear halves and sets both with one setMObjective
// call. The linear half is either one compact matrix row or a single LinExpr element, and both end
// as a dense row, its variables and a constant.
py::object compact_quadratic(py::handle self, py::handle expr, py::handle sense) {
  py::tuple xqy = py::reinterpret_steal<py::tuple>(
      rt::steal(PySequence_Tuple(rt::call_method(expr, kExtractXQy).ptr())).release());
  py::object ndle = get(expr, kNdle);
  py::object row, xc, constant;
  if (rt::truth(get(ndle, kIsCompact))) {
    py::tuple axb = py::reinterpret_steal<py::tuple>(
        rt::steal(PySequence_Tuple(rt::call_method(ndle, kExtractAxb).ptr())).release());
    constant = rt::call_method(axb[2], kItem);
    row = first_row(axb[0]);
    xc = axb[1];
  } else {
    py::object le = rt::call_method(ndle, kItem);
    rt::call_method(le, kNormalize);
    if (!is_linexpr(le)) {
      rt::raise(PyExc_TypeError, "Expected a LinExpr element, got %.200s",
                Py_TYPE(le.ptr())->tp_name);
    }
    py::object coeffs, vars;
    {
      // The three fields are taken under the object's lock so that they belong to one state of the
      // expression. The references taken here keep both objects alive afterwards, and the array is
      // built outside the lock, where NumPy may run other Python code.
      rt::CriticalSection lock(le.ptr());
      auto *e = reinterpret_cast<VovLinExprObject *>(le.ptr());
      coeffs = py::reinterpret_borrow<py::object>(e->coeffs);
      vars = py::reinterpret_borrow<py::object>(e->vars);
      constant = py::float_(e->constant);
    }
    py::object numpy = rt::import("numpy");
    row = numpy.attr("array")(coeffs, py::arg("dtype") = numpy.attr("float64"));
    xc = get(rt::global(kMVar), kFromlist)(vars);
  }
  py::object constant_f = rt::to_float(constant);
  return get(self, kSetMObjective)(xqy[1], row, constant_f, xqy[0], xqy[2], xc, sense);
}

struct ObjectiveArrays {
  std::vector<int> lind, qrow, qcol;
  std::vector<double> lval, qval;
};

}  // namespace

py::object model_set_objective(py::handle self, py::handle expr_in, py::handle sense) {
  ensure_setup(self);
  py::object expr = py::reinterpret_borrow<py::object>(expr_in);
  // Nonlinear expressions are let through this test, as they are handled just below.
  if (instance_of(expr, kGenExpr) && !instance_of(expr, kNLExpr) && !instance_of(expr, kMNLExpr)) {
    rt::raise_global(kVelnorErrorName, -1, "Objective cannot be a general expression");
  }
  if (instance_of(expr, kMNLExpr)) expr = rt::call_method(expr, kItem);
  if (instance_of(expr, kNLExpr)) {
    get(self, kSetNLObj)(expr);
    // The nonlinear part is set; the rest now runs on the constant 0.0, so the final library call
    // gets no linear and no quadratic terms. The other branch removes a nonlinear objective set
    // earlier.
    expr = py::float_(0.0);
  } else {
    get(self, kDelNLObj)();
  }
  if (instance_of(expr, kMLinExpr) && rt::truth(get(expr, kIsCompact))) {
    return compact_linear(self, expr, sense);
  }
  const bool mquad = instance_of(expr, kMQuadExpr);
  if (mquad && rt::truth(get(expr, kIsCompact))) return compact_quadratic(self, expr, sense);

  // source stays empty for a purely linear expression, which skips the quadratic part below.
  py::object le, source;
  if (is_linexpr(expr)) {
    le = expr;
  } else if (is_quadexpr(expr)) {
    le = rt::call_method(expr, kGetLinExpr);
    source = expr;
  } else if (mquad) {
    // Compact matrix expressions have returned above, so here one has element arrays, from which
    // item() takes the single element.
    VOV_ASSERT(!rt::truth(get(expr, kIsCompact)));
    le = rt::call_method(get(expr, kNdle), kItem);
    source = rt::call_method(get(expr, kQearr), kItem);
  } else {
    le = rt::global(kSimpleExpr)(expr);
  }
  py::object constant = rt::call_method(le, kGetConstant);
  py::object lnz_obj = rt::call_method(le, kSize);
  py::object sense_code =
      sense.is_none() ? py::object(py::int_(0)) : rt::steal(PyNumber_Long(sense.ptr()));

  OwnershipTest owner(self);
  ObjectiveArrays a;
  const int lnz = rt::to_int(lnz_obj);
  if (lnz > 0) {
    a.lind.resize(static_cast<size_t>(lnz));
    a.lval.resize(static_cast<size_t>(lnz));
    TermReader terms(le, false);
    for (int i = 0; i < lnz; ++i) {
      py::object var = terms.var(i, kGetVar);
      a.lind[i] = cindex(var.ptr(), kVar);
      a.lval[i] = terms.coeff(i);
      // A negative index or a variable of another model stops here, before the library is called.
      // For 2 x + 3 y with indices 0 and 4, lind is [0, 4] and lval is [2, 3].
      if (!owner.owns(var.ptr()) || a.lind[i] < 0) raise_var_not_in_model();
    }
  }

  py::object quad;
  py::object qnz_obj = py::int_(0);
  if (source && is_quadexpr(source)) {
    quad = rt::global(kSimpleExpr)(source);
    // The simplified form may no longer be a QuadExpr; the count then stays 0 and no quadratic
    // terms are read.
    if (is_quadexpr(quad)) qnz_obj = rt::call_method(quad, kSize);
  }
  // The count is compared as a Python number, before it is narrowed to int, so that one too large
  // gets its own error code.
  if (rt::compare(qnz_obj, get(rt::global(kVLN), kMaxInt), Py_GT)) {
    rt::raise_global(kVelnorErrorName, VLN_ERROR_EXCEED_2B_NONZEROS,
                     "Objective has more than 2 billion quadratic terms");
  }
  const int qnz = rt::to_int(qnz_obj);
  if (qnz > 0) {
    a.qrow.resize(static_cast<size_t>(qnz));
    a.qcol.resize(static_cast<size_t>(qnz));
    a.qval.resize(static_cast<size_t>(qnz));
    TermReader terms(quad, true);
    for (int i = 0; i < qnz; ++i) {
      py::object v1 = terms.var(i, kGetVar1);
      py::object v2 = terms.var2(i);
      a.qrow[i] = cindex(v1.ptr(), kVar);
      a.qcol[i] = cindex(v2.ptr(), kVar);
      a.qval[i] = terms.coeff(i);
      if (!owner.owns(v1.ptr()) || a.qrow[i] < 0) raise_var_not_in_model();
      if (!owner.owns(v2.ptr()) || a.qcol[i] < 0) raise_var_not_in_model();
    }
  }

  auto *model = live_model(self);
  int error = VLNsetobjective(model, rt::to_int(sense_code), rt::to_double(constant), lnz,
                              data_or_null(a.lind), data_or_null(a.lval), qnz, data_or_null(a.qrow),
                              data_or_null(a.qcol), data_or_null(a.qval));
  a = ObjectiveArrays{};
  if (error != 0) rt::raise_global(kVelnorErrorName, error, self);
  return py::none();
}

void model_del_nlobj(py::handle self) {
  auto *model = live_model(self);
  int error = VLNdelnlobj(model);
  if (error != 0) rt::raise_global(kVelnorErrorName, error, self);
}

}  // namespace vov::model
