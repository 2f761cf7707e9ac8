// Declarations of the general-constraint, SOS, data-query and basis members of Model, and the
// helpers their sources share.
#pragma once

#include <vector>

#include "building.h"
#include "model.h"

namespace vov::model {

// ---- Member bodies, by source file ---------------------------------------------------------

// general_sos.cpp
py::object model_add_sos(py::handle self, py::handle type, py::handle vars, py::handle wts);
py::object model_get_sos(py::handle self, py::handle sos);

// general_lists.cpp: max, min, abs, and, or, norm
py::object model_add_genconstr_max(py::handle self, py::handle resvar, py::handle vars,
                                   py::handle constant, py::handle name);
py::object model_add_genconstr_min(py::handle self, py::handle resvar, py::handle vars,
                                   py::handle constant, py::handle name);
py::object model_add_genconstr_abs(py::handle self, py::handle resvar, py::handle argvar,
                                   py::handle name);
py::object model_add_genconstr_and(py::handle self, py::handle resvar, py::handle vars,
                                   py::handle name);
py::object model_add_genconstr_or(py::handle self, py::handle resvar, py::handle vars,
                                  py::handle name);
py::object model_add_genconstr_norm(py::handle self, py::handle resvar, py::handle vars,
                                    py::handle which, py::handle name);
py::object model_get_genconstr_max(py::handle self, py::handle genconstr);
py::object model_get_genconstr_min(py::handle self, py::handle genconstr);
py::object model_get_genconstr_abs(py::handle self, py::handle genconstr);
py::object model_get_genconstr_and(py::handle self, py::handle genconstr);
py::object model_get_genconstr_or(py::handle self, py::handle genconstr);
py::object model_get_genconstr_norm(py::handle self, py::handle genconstr);

// general_indicator.cpp
py::object model_add_genconstr_indicator(py::handle self, py::handle binvar, py::handle binval,
                                         py::handle lhs, py::handle sense, py::handle rhs,
                                         py::handle name);
py::object model_add_single_genconstr_indicator(py::handle self, py::handle binvar,
                                                py::handle binval, py::handle myvars,
                                                py::handle mycoeffs, py::handle sense,
                                                py::handle rhs, py::handle name);
py::object model_get_genconstr_indicator(py::handle self, py::handle genconstr);

// general_indicator_nd.cpp
py::object model_add_nd_genconstr_indicator(py::handle self, py::handle binvar, py::handle binval,
                                            py::handle lhs, py::handle sense, py::handle rhs,
                                            py::handle name);

// general_functions.cpp: piecewise-linear, polynomial and the nine function constraints
py::object model_add_genconstr_pwl(py::handle self, py::handle xvar, py::handle yvar,
                                   py::handle xpts, py::handle ypts, py::handle name);
py::object model_add_genconstr_poly(py::handle self, py::handle xvar, py::handle yvar, py::handle p,
                                    py::handle name, py::handle options);
py::object model_get_genconstr_pwl(py::handle self, py::handle genconstr);
py::object model_get_genconstr_poly(py::handle self, py::handle genconstr);

// One function constraint kind: its library calls and the texts of its deprecation warnings.
struct FunctionKind {
  const char *add_warning;
  const char *get_warning;
  int (*add)(VLNmodel *, const char *, int, int, const char *);
  int (*add_a)(VLNmodel *, const char *, int, int, double, const char *);
  int (*get)(VLNmodel *, int, int *, int *);
  int (*get_a)(VLNmodel *, int, int *, int *, double *);
};
extern const FunctionKind kExpKind, kLogisticKind, kExpAKind, kLogKind, kLogAKind, kPowKind,
    kSinKind, kCosKind, kTanKind;

py::object add_function_constr(py::handle self, const FunctionKind &kind, py::handle xvar,
                               py::handle yvar, const py::handle *a, py::handle name,
                               py::handle options);
py::object get_function_constr(py::handle self, const FunctionKind &kind, py::handle genconstr);

// Member bodies of the function family, one instance per kind.
template <const FunctionKind &K>
py::object model_add_function(py::handle self, py::handle xvar, py::handle yvar, py::handle name,
                              py::handle options) {
  return add_function_constr(self, K, xvar, yvar, nullptr, name, options);
}
template <const FunctionKind &K>
py::object model_add_function_a(py::handle self, py::handle xvar, py::handle yvar, py::handle a,
                                py::handle name, py::handle options) {
  return add_function_constr(self, K, xvar, yvar, &a, name, options);
}
template <const FunctionKind &K>
py::object model_get_function(py::handle self, py::handle genconstr) {
  return get_function_constr(self, K, genconstr);
}

// queries.cpp
py::object model_get_coeff(py::handle self, py::handle constr, py::handle var);
void model_chg_coeff(py::handle self, py::handle constr, py::handle var, py::handle newvalue);
py::object model_get_col(py::handle self, py::handle var);
py::object model_get_row(py::handle self, py::handle constr);
py::object model_get_qcrow(py::handle self, py::handle qc);

// basis.cpp
py::object model_singular_vectors(py::handle self);
py::object model_basis_head(py::handle self);

// general_docs.cpp
extern const char kAddSOSDoc[], kGetSOSDoc[];
extern const char kAddGenConstrMaxDoc[], kAddGenConstrMinDoc[], kAddGenConstrAbsDoc[];
extern const char kAddGenConstrAndDoc[], kAddGenConstrOrDoc[], kAddGenConstrNormDoc[];
extern const char kGetGenConstrMaxDoc[], kGetGenConstrMinDoc[], kGetGenConstrAbsDoc[];
extern const char kGetGenConstrAndDoc[], kGetGenConstrOrDoc[], kGetGenConstrNormDoc[];
extern const char kAddGenConstrIndicatorDoc[], kGetGenConstrIndicatorDoc[];
extern const char kAddGenConstrPWLDoc[], kAddGenConstrPolyDoc[];
extern const char kGetGenConstrPWLDoc[], kGetGenConstrPolyDoc[];
extern const char kAddGenConstrExpDoc[], kAddGenConstrLogisticDoc[], kAddGenConstrExpADoc[],
    kAddGenConstrLogDoc[], kAddGenConstrLogADoc[], kAddGenConstrPowDoc[], kAddGenConstrSinDoc[],
    kAddGenConstrCosDoc[], kAddGenConstrTanDoc[];
extern const char kGetGenConstrExpDoc[], kGetGenConstrLogisticDoc[], kGetGenConstrExpADoc[],
    kGetGenConstrLogDoc[], kGetGenConstrLogADoc[], kGetGenConstrPowDoc[], kGetGenConstrSinDoc[],
    kGetGenConstrCosDoc[], kGetGenConstrTanDoc[];
extern const char kGetCoeffDoc[], kChgCoeffDoc[], kGetColDoc[], kGetRowDoc[], kGetQCRowDoc[];

// ---- Helpers shared by these sources (general_common.cpp) -----------------------------------

namespace general {

// The library index of a handle argument through the _formaids extractor of its kind, called
// with model=self (kVar, kConstr, kSOS, kQConstr or kGenConstr).
int extract_index(py::handle self, Kind k, py::handle obj);

// The name or options text for the library: None gives the empty text, anything else
// _stringtobytes. The bytes object owns the buffer.
py::object text_bytes(py::handle text);

// warnings.warn(message, DeprecationWarning).
void deprecation(const char *message);

// A new GenConstr (or SOS) handle with index -1 appended to its cache.
py::object new_pending_handle(py::handle self, Kind k);

// Handles of cache entries by library index, as self._getVar / self._getConstr return them:
// when the Model keeps this module's member, the cache list is read once and indexed directly.
class CacheReader {
 public:
  CacheReader(py::handle self, Kind k);
  py::object operator()(int index) const;

 private:
  py::handle self_;
  py::object method_;  // the overriding member, or null
  py::object list_;
};

// The term lists and constant of a LinExpr (its C-level fields), read under its critical
// section; the lists are the expression's own.
struct LinTerms {
  py::object vars, coeffs;
  double constant = 0.0;
};
LinTerms linexpr_terms(py::handle le);

// The _core LinExpr type, to call as LinExpr(...).
inline py::handle linexpr_class() {
  return reinterpret_cast<PyObject *>(g_state.linexpr);
}

// _isscalar(obj), answered without the call for exact floats and ints.
bool is_scalar(py::handle obj);

// VelnorError(VLN.ERROR_INVALID_ARGUMENT, text).
[[noreturn]] void raise_invalid_argument(const char *text);

}  // namespace general
}  // namespace vov::model
