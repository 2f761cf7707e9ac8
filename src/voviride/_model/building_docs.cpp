// Docstrings of the model-building members of Model.
#include "building.h"

namespace vov::model {

// The adjacent literals are joined into one string with nothing between them, so each line break
// in the help text needs its own \n. A const array at namespace scope is local to its source file
// unless an extern declaration comes first, which is why the header has to stay included above the
// definitions.
const char kAddVarDoc[] =
    "ROUTINE:\n  addVar(lb, ub, obj, vtype, name, column)\n\n"
    "PURPOSE:\n  Add a variable to the model.\n\n"
    "ARGUMENTS:\n"
    "  lb (float): Lower bound (default is zero)\n"
    "  ub (float): Upper bound (default is infinite)\n"
    "  obj (float): Objective coefficient (default is zero)\n"
    "  vtype (string): Variable type (default is VLN.CONTINUOUS)\n"
    "  name (string): Variable name (default is no name)\n"
    "  column (Column): Initial coefficients for column (default is None)\n\n"
    "RETURN VALUE:\n  The created Var object.\n\n"
    "EXAMPLE:\n  v = model.addVar(ub=2.0, name=\"NewVar\")";

// In the second example the ub list pairs with the indexes by position: the variable at (1, 2)
// gets the upper bound 1.0 and the one at (2, 3) gets 2.0. A dictionary would pair them by key
// instead, so its order would not matter.
const char kAddVarsDoc[] =
    "addVars(*indexes, lb=0.0, ub=VLN.INFINITY, obj=0.0, vtype=VLN.CONTINUOUS,\n"
    "        name=\"\")\n\n"
    "Add variables to the model in bulk, one for every index given by one or more lists or\n"
    "integers serving as indexes.  Returns a dictionary of Var objects, indexed by the index\n"
    "values or by tuples of them.\n\n"
    "The keyword arguments work like those of addVar, with three differences: they must be\n"
    "given by name; each may be a scalar, a list in index order or a dictionary indexed by\n"
    "the variable index; and a scalar string name is subscripted automatically by the index.\n\n"
    "Example:\n"
    "  x = model.addVars(3, 4, vtype=VLN.BINARY, name=\"x\")\n"
    "  y = model.addVars([(1, 2), (2, 3)], ub=[1.0, 2.0])";

// Given a comparison, comparison_form takes a second positional argument, which lands in sense, as
// the row's name, so addLConstr(x + y <= 1, "C1") names the row C1. A non-empty name next to it is
// an error, and so is an rhs other than None. In the three-piece form just the first character of
// sense is used.
const char kAddLConstrDoc[] =
    "ROUTINE:\n  addLConstr(lhs, sense, rhs, name)\n\n"
    "PURPOSE:\n  Add a linear constraint to the model.\n\n"
    "ARGUMENTS:\n"
    "  lhs (float, Var, LinExpr or TempConstr): Left-hand side\n"
    "  sense (str): Constraint sense (e.g., VLN.LESS_EQUAL)\n"
    "  rhs (float, Var, or LinExpr): Right-hand side\n"
    "  name (string): Constraint name (default is no name)\n\n"
    "RETURN VALUE:\n  The created Constr object.\n\n"
    "EXAMPLE:\n"
    "  c = model.addLConstr(x + y <= 1)\n"
    "  c = model.addLConstr(LinExpr([1.0,1.0], [x,y]), VLN.LESS_EQUAL, 1)\n"
    "  c = model.addLConstr(lhs = 5 * x + y, sense = VLN.LESS_EQUAL, rhs = 3 * z, name = \"C1\")";

// The examples map onto the branches of model_add_constr: the == [1, 2] line becomes a range with
// bounds 1 and 2, and must be a list since a tuple is refused; >> yields the indicator pair; and_
// and min_ have to stand on the right of == with a single variable on the left. A plain True or
// False is accepted as well and gives a constant row.
const char kAddConstrDoc[] =
    "ROUTINE:\n  addConstr(tc, name)\n\n"
    "PURPOSE:\n  Add a constraint to the model.\n\n"
    "ARGUMENTS:\n"
    "  tc (TempConstr): The constraint to add\n"
    "  name (string): Constraint name (default is no name)\n\n"
    "RETURN VALUE:\n"
    "  Depending on the data of 'tc':\n"
    "  A Constr object if tc arose from a linear expression\n"
    "  A QConstr object if tc arose from a quadratic expression\n"
    "  An NLConstr object if tc arose from a nonlinear expression\n"
    "  A GenConstr object if tc arose form a general constraint expression\n"
    "  Equivalent matrix-oriented objects if tc was constructed using MVars\n\n"
    "EXAMPLE:\n"
    "  c = model.addConstr(x + y <= 1)\n"
    "  c = model.addConstr(x + y + z == [1, 2])\n"
    "  c = model.addConstr(x*x + y*y <= 1)\n"
    "  c = model.addConstr(z == and_(y, x, w))\n"
    "  c = model.addConstr(z == min_(x, y))\n"
    "  c = model.addConstr((w == 1) >> (x + y <= 1))\n"
    "  c = model.addConstr(A @ x <= b)\n"
    "  c = model.addConstr(nlfunc.exp(2*x) <= 1.0)";

// The same comparison may be given to addConstr, whose general road hands it on as x*x + y*y - 1
// with the sense <=, unless a direct road has taken it first.
const char kAddQConstrDoc[] =
    "ROUTINE:\n  addQConstr(lhs, sense, rhs, name)\n\n"
    "PURPOSE:\n  Add a quadratic constraint to the model.\n\n"
    "ARGUMENTS:\n"
    "  lhs (float, Var, LinExpr, or QuadExpr): Left-hand side\n"
    "  sense (str): Constraint sense (e.g., VLN.LESS_EQUAL)\n"
    "  rhs (float, Var, LinExpr, or QuadExpr): Right-hand side\n"
    "  name (string): Constraint name (default is no name)\n\n"
    "RETURN VALUE:\n  The created QConstr object.\n\n"
    "EXAMPLE:\n  qc = model.addQConstr(x*x + y*y <= 1)";

// The order of the arguments is relied on in this program: add_range passes the expression, lower
// bound, upper bound and name by position when addConstr meets a two-value list. Reordering them
// would break x + y == [1, 2].
const char kAddRangeDoc[] =
    "ROUTINE:\n  addRange(expr, lhs, rhs, name)\n\n"
    "PURPOSE:\n  Add a range constraint to the model.\n\n"
    "ARGUMENTS:\n"
    "  expr (Var, or LinExpr): Linear expression being constrained\n"
    "  lower (float): Lower bound on linear expression\n"
    "  upper (float): Upper bound on linear expression\n"
    "  name (string): Constraint name (default is no name)\n\n"
    "RETURN VALUE:\n  The created Constr object.\n\n"
    "EXAMPLE:\n  c = model.addRange(x + y, 1.0, 2.0)";

// The index comes from the generator itself, so a constrs argument from which no key can be read
// ends in a KeyError. In the example the keys are 0, 1 and 2. With a dictionary as name, an index
// it lacks gives an empty name, and the value stored under each key is whatever addConstr returned
// for that constraint.
const char kAddConstrsDoc[] =
    "addConstrs(constrs, name='')\n\n"
    "Add constraints in bulk, using a generator expression.  Returns a dictionary of Constr\n"
    "objects, indexed by the values, or tuples of values, used by the generator expression.\n\n"
    "A scalar string name is subscripted by the generator index of each constraint; a\n"
    "dictionary maps each index to its name; a name equal to the underscore character '_'\n"
    "makes each name equal to the index value.\n\n"
    "Example:\n"
    "  c = model.addConstrs((x[i] + y[i] <= 1 for i in range(3)), name='c')";

// The objective is replaced, not added to: after the second example it is x + 2 * y alone, with
// nothing left of the x + y set before it.
const char kSetObjectiveDoc[] =
    "ROUTINE:\n  setObjective(expr, sense=None)\n\n"
    "PURPOSE:\n  Set the model objective equal to a LinExpr, QuadExpr, or NLExpr\n\n"
    "ARGUMENTS:\n"
    "  expr: The objective; it replaces the entire objective of the model.\n"
    "  sense (optional): VLN.MINIMIZE or VLN.MAXIMIZE picks the sense of the objective;\n"
    "    the default uses the ModelSense model attribute.\n\n"
    "RETURN VALUE:\n  None.\n\n"
    "EXAMPLE:\n"
    "  model.setObjective(x + y)\n"
    "  model.setObjective(x + 2 * y, VLN.MAXIMIZE)\n"
    "  model.setObjective(nlfunc.exp(x) + y)";

// The last setObjective example, with its exp(x) term, shows the nonlinear kind of objective this
// text refers to.
const char kDelNLObjDoc[] =
    "ROUTINE:\n  delNLObj()\n\n"
    "PURPOSE:\n  Delete the resident nonlinear objective function of this modeL.\n\n"
    "ARGUMENTS:\n  None.\n\n"
    "RETURN VALUE:\n  None.\n\n"
    "EXAMPLE:\n  model.delNLObj()";

}  // namespace vov::model
