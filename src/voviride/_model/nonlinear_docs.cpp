// Docstrings of the nonlinear-constraint, nonlinear general-constraint and objective members.
#include "nonlinear.h"

namespace vov::model {

// A namespace-scope const array has internal linkage by default in C++; the extern declarations in
// nonlinear.h, included above, are what let other files link to these texts, so a new docstring
// needs its declaration there too. On the arrays: write_tree raises ValueError unless all three
// have the same length. A root operator over x and 2.0 has data [-1, x, 2.0] and parent [-1, 0,
// 0].
const char kAddNLConstrAdvDoc[] =
    "ROUTINE:\n  addNLConstrAdv(opcode, data, parent, sense, rhs, name=\"\")\n\n"
    "PURPOSE:\n  Add a nonlinear constraint f(x) sense rhs, with f(x) given by the three\n"
    "  expression-tree arrays.\n\n"
    "ARGUMENTS:\n  opcode (list of int): Operation code of each node.\n"
    "  data (list): Var at variable nodes, the value at constant nodes, -1 at operators.\n"
    "  parent (list of int): Position of each node's parent, -1 for the root.\n"
    "  sense (str): '<', '>' or '=' (the first character counts).\n"
    "  rhs (float): Right-hand side.\n  name (str, optional): Name of the constraint.\n\n"
    "RETURN VALUE:\n  The new NLConstr object.";

const char kAddNLConstrDoc[] =
    "ROUTINE:\n  addNLConstr(lhs, sense, rhs, name=\"\")\n\n"
    "PURPOSE:\n  Add a nonlinear constraint lhs sense rhs.\n\n"
    "ARGUMENTS:\n  lhs (NLExpr): Left-hand side, or anything that converts to an NLExpr.\n"
    "  sense (str): '<', '>' or '='.\n  rhs (float): Right-hand side.\n"
    "  name (str, optional): Name of the constraint.\n\n"
    "RETURN VALUE:\n  The new NLConstr object.";

// Adjacent literals join with nothing between them, so each piece must carry its own newline or,
// as after "expression-tree" here, its trailing space. tree_lists builds the three lists: a Var at
// each variable node and a float at every other, so a constant given as the int 2 reads back as
// 2.0.
const char kGetNLConstrLHSAdvDoc[] =
    "ROUTINE:\n  getNLConstrLHSAdv(nlc)\n\n"
    "PURPOSE:\n  Retrieve the left-hand side of a nonlinear constraint as expression-tree "
    "arrays.\n\n"
    "ARGUMENTS:\n  nlc (NLConstr): The constraint.\n\n"
    "RETURN VALUE:\n  A tuple (opcode, data, parent) of three lists.";

const char kGetNLConstrLHSDoc[] =
    "ROUTINE:\n  getNLConstrLHS(nlc)\n\n"
    "PURPOSE:\n  Retrieve the left-hand side of a nonlinear constraint.\n\n"
    "ARGUMENTS:\n  nlc (NLConstr): The constraint.\n\n"
    "RETURN VALUE:\n  An NLExpr object.";

const char kAddGenConstrNLDoc[] =
    "ROUTINE:\n  addGenConstrNL(resvar, nle, name=\"\")\n\n"
    "PURPOSE:\n  Add a nonlinear general constraint resvar = nle (deprecated).\n\n"
    "ARGUMENTS:\n  resvar (Var or MVar): Resultant variable(s).\n"
    "  nle (NLExpr or MNLExpr): Nonlinear expression(s).\n"
    "  name (str, optional): Name, or name prefix for the matrix form.\n\n"
    "RETURN VALUE:\n  A GenConstr, or an MGenConstr for the matrix form.";

// The arrays follow the conventions spelled out in kAddNLConstrAdvDoc, so a change to those must
// keep both texts in step.
const char kAddGenConstrNLAdvDoc[] =
    "ROUTINE:\n  addGenConstrNLAdv(resvar, opcode, data, parent, name=\"\")\n\n"
    "PURPOSE:\n  Add a nonlinear general constraint from expression-tree arrays (deprecated).\n\n"
    "ARGUMENTS:\n  resvar (Var): Resultant variable.\n"
    "  opcode, data, parent: The expression-tree arrays.\n"
    "  name (str, optional): Name of the constraint.\n\n"
    "RETURN VALUE:\n  The new GenConstr object.";

const char kGetGenConstrNLDoc[] =
    "ROUTINE:\n  getGenConstrNL(genconstr)\n\n"
    "PURPOSE:\n  Retrieve a nonlinear general constraint (deprecated).\n\n"
    "ARGUMENTS:\n  genconstr (GenConstr): The constraint.\n\n"
    "RETURN VALUE:\n  A tuple (resvar, nlexpr).";

// The documented tuple is flat, with four items, whereas tree_lists returns its three lists as a
// tuple of their own; resvar has to go in front of them, not beside a nested tuple.
const char kGetGenConstrNLAdvDoc[] =
    "ROUTINE:\n  getGenConstrNLAdv(genconstr)\n\n"
    "PURPOSE:\n  Retrieve a nonlinear general constraint as arrays (deprecated).\n\n"
    "ARGUMENTS:\n  genconstr (GenConstr): The constraint.\n\n"
    "RETURN VALUE:\n  A tuple (resvar, opcode, data, parent).";

// nonlinear.h also declares array forms of the objective setter and getter but no docstrings for
// them, so this text and the next cover the expression forms alone.
const char kSetNLObjDoc[] =
    "ROUTINE:\n  setNLObj(self, nle)\n\n"
    "PURPOSE:\n  Set a nonlinear objective function for this model, given by a nonliner\n"
    "  expression f(x).\n\n"
    "ARGUMENTS:\n  nle (NLExpr): Nonlinear expression f(x).\n\n"
    "RETURN VALUE:\n  None.";

const char kGetNLObjDoc[] =
    "ROUTINE:\n  getNLObj()\n\n"
    "PURPOSE:\n  Retrive the resident nonlinear objective function f(x) of this modeL.\n\n"
    "ARGUMENTS:\n  None.\n\n"
    "RETURN VALUE:\n  An NLExpr object representing the nonlinear expression f(x).";

}  // namespace vov::model
