// Declarations of the nonlinear-constraint, nonlinear general-constraint and nonlinear-objective
// members of Model (nonlinear.cpp) and their docstrings (nonlinear_docs.cpp).
#pragma once

#include "model.h"

namespace vov::model {

py::object model_add_nlconstr_adv(py::handle self, py::handle opcode, py::handle data,
                                  py::handle parent, py::handle sense, py::handle rhs,
                                  py::handle name);
py::object model_add_nlconstr(py::handle self, py::handle lhs, py::handle sense, py::handle rhs,
                              py::handle name);
py::object model_add_one_nlconstr(py::handle self, py::handle lhs, py::handle sense, py::handle rhs,
                                  py::handle name);
// addConstr of the TempConstr `tc` when it is of the exact _core type and compares an exact
// NLExpr with an exact Var, an exact NLExpr or a number, and the Model's own members would add
// it: the constraint written from the comparison's fields as _add_one_nlconstr adds it. Null,
// with nothing changed, otherwise.
py::object add_direct_nl_comparison(py::handle self, py::handle tc, py::handle name);
py::object model_get_nlconstr_lhs_adv(py::handle self, py::handle nlc);
py::object model_get_nlconstr_lhs(py::handle self, py::handle nlc);

py::object model_add_genconstr_nl(py::handle self, py::handle resvar, py::handle nle,
                                  py::handle name);
py::object model_add_genconstr_nl_adv(py::handle self, py::handle resvar, py::handle opcode,
                                      py::handle data, py::handle parent, py::handle name);
py::object model_add_one_genconstrnl_adv(py::handle self, py::handle resvar, py::handle opcode,
                                         py::handle data, py::handle parent, py::handle name);
py::object model_get_genconstr_nl(py::handle self, py::handle genconstr);
py::object model_get_genconstr_nl_adv(py::handle self, py::handle genconstr);
py::object model_get_one_genconstrnl_adv(py::handle self, py::handle genconstr);

py::object model_set_nlobj(py::handle self, py::handle nle);
void model_set_nlobj_adv(py::handle self, py::handle opcode, py::handle data, py::handle parent);
py::object model_get_nlobj_adv(py::handle self);
py::object model_get_nlobj(py::handle self);

py::object model_add_mnlconstr_zerorhs(py::handle self, py::handle lhs, py::handle sense,
                                       py::handle name);

// addConstr of a comparison of an exact MVar or MNLExpr with an exact MNLExpr of the same shape
// (`tc`, a TempConstr whose difference is not formed yet): the constraints that
// _add_mnlconstr_zerorhs adds for the difference, written from the two sides without forming it.
// Null when the comparison is not one for this road.
py::object model_add_mnl_comparison(py::handle self, py::handle tc, py::handle name);

extern const char kAddNLConstrAdvDoc[], kAddNLConstrDoc[], kGetNLConstrLHSAdvDoc[],
    kGetNLConstrLHSDoc[], kAddGenConstrNLDoc[], kAddGenConstrNLAdvDoc[], kGetGenConstrNLDoc[],
    kGetGenConstrNLAdvDoc[], kSetNLObjDoc[], kGetNLObjDoc[];

}  // namespace vov::model
