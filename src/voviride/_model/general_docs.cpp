// Docstrings of the general-constraint, SOS and data-query members of Model.
#include "general.h"

namespace vov::model {

// Adjacent literals are joined by the compiler into one string, so each piece carries its own \n;
// a blank line between sections comes from the \n\n that closes a section. A namespace-scope const
// array has internal linkage in C++ unless an extern declaration precedes it, so these texts reach
// other files only through such declarations. With three members and no wts, the default weights
// by this text are 1, 2, 3; the example passes 1, 2, 4 to show that weights need not be
// consecutive.
const char kAddSOSDoc[] =
    "ROUTINE:\n  addSOS(type, vars, wts=None)\n\n"
    "PURPOSE:\n  Add an SOS constraint to the model.\n\n"
    "ARGUMENTS:\n"
    "  type (int): SOS type (VLN.SOS_TYPE1 or VLN.SOS_TYPE2)\n"
    "  vars (list): Member variables\n"
    "  wts (list): Member weights (default is 1, 2, ...)\n\n"
    "RETURN VALUE:\n  The created SOS object.\n\n"
    "EXAMPLE:\n  sos = model.addSOS(VLN.SOS_TYPE1, [x, y, z], [1, 2, 4])";

// The tuple order type, vars, weights matches the argument order of addSOS, so an unpacked result
// can be passed back in the same order. For the addSOS example it would read SOS_TYPE1, [x, y, z],
// [1, 2, 4].
const char kGetSOSDoc[] =
    "ROUTINE:\n  getSOS(sos)\n\n"
    "PURPOSE:\n  Retrieve the type, members and weights of an SOS constraint.\n\n"
    "ARGUMENTS:\n"
    "  sos (SOS): The SOS constraint\n\n"
    "RETURN VALUE:\n  A tuple (type, vars, weights).\n\n"
    "EXAMPLE:\n  (sostype, vars, weights) = model.getSOS(sos)";

// An operand list may mix variables and numbers. Since max is associative, [x, y, 3] together with
// constant=5 means max(x, y, 5), and with no constant given the 3 takes that role. For x = 1 and y
// = 2 the example fixes z at 3.
const char kAddGenConstrMaxDoc[] =
    "ROUTINE:\n  addGenConstrMax(resvar, vars, constant=None, name=\"\")\n\n"
    "PURPOSE:\n  Add a general constraint of type MAX to the model.\n\n"
    "ARGUMENTS:\n"
    "  resvar (Var): Resultant variable\n"
    "  vars (list of Var or float): Operands; numbers are folded into the constant\n"
    "  constant (float): Constant operand (default is none)\n"
    "  name (string): Name of the constraint\n\n"
    "RETURN VALUE:\n  The created GenConstr object.\n\n"
    "EXAMPLE:\n  model.addGenConstrMax(z, [x, y, 3])  # z = max(x, y, 3)";

// Three values come back even though the constraint may have been added with two arguments,
// because numbers from the operand list are reported through constant and not among vars.
const char kGetGenConstrMaxDoc[] =
    "ROUTINE:\n  getGenConstrMax(genconstr)\n\n"
    "PURPOSE:\n  Retrieve the data of a general constraint of type MAX.\n\n"
    "ARGUMENTS:\n"
    "  genconstr (GenConstr): The general constraint\n\n"
    "RETURN VALUE:\n  A tuple (resvar, vars, constant).\n\n"
    "EXAMPLE:\n  (resvar, vars, constant) = model.getGenConstrMax(genconstr)";

// Folding works as for MAX but keeps the smallest number: [x, y, 3] with constant=5 means min(x,
// y, 3). For x = 4 and y = 7 the example gives z = 3.
const char kAddGenConstrMinDoc[] =
    "ROUTINE:\n  addGenConstrMin(resvar, vars, constant=None, name=\"\")\n\n"
    "PURPOSE:\n  Add a general constraint of type MIN to the model.\n\n"
    "ARGUMENTS:\n"
    "  resvar (Var): Resultant variable\n"
    "  vars (list of Var or float): Operands; numbers are folded into the constant\n"
    "  constant (float): Constant operand (default is none)\n"
    "  name (string): Name of the constraint\n\n"
    "RETURN VALUE:\n  The created GenConstr object.\n\n"
    "EXAMPLE:\n  model.addGenConstrMin(z, [x, y, 3])  # z = min(x, y, 3)";

// The tuple has the same shape as that of getGenConstrMax, so a caller handling both types must
// remember which getter it used; the result itself doesn't tell MIN from MAX.
const char kGetGenConstrMinDoc[] =
    "ROUTINE:\n  getGenConstrMin(genconstr)\n\n"
    "PURPOSE:\n  Retrieve the data of a general constraint of type MIN.\n\n"
    "ARGUMENTS:\n"
    "  genconstr (GenConstr): The general constraint\n\n"
    "RETURN VALUE:\n  A tuple (resvar, vars, constant).\n\n"
    "EXAMPLE:\n  (resvar, vars, constant) = model.getGenConstrMin(genconstr)";

// The result comes first and the argument second, the reverse of the xvar, yvar order used by the
// function constraints further down. For x = -2 the example gives z = 2.
const char kAddGenConstrAbsDoc[] =
    "ROUTINE:\n  addGenConstrAbs(resvar, argvar, name=\"\")\n\n"
    "PURPOSE:\n  Add a general constraint of type ABS to the model.\n\n"
    "ARGUMENTS:\n"
    "  resvar (Var): Resultant variable\n"
    "  argvar (Var): Argument variable\n"
    "  name (string): Name of the constraint\n\n"
    "RETURN VALUE:\n  The created GenConstr object.\n\n"
    "EXAMPLE:\n  model.addGenConstrAbs(z, x)  # z = |x|";

// Both entries are variables, in the argument order of addGenConstrAbs: for z = |x| the tuple is
// (z, x).
const char kGetGenConstrAbsDoc[] =
    "ROUTINE:\n  getGenConstrAbs(genconstr)\n\n"
    "PURPOSE:\n  Retrieve the data of a general constraint of type ABS.\n\n"
    "ARGUMENTS:\n"
    "  genconstr (GenConstr): The general constraint\n\n"
    "RETURN VALUE:\n  A tuple (resvar, argvar).\n\n"
    "EXAMPLE:\n  (resvar, argvar) = model.getGenConstrAbs(genconstr)";

// With binary operands the result is 1 only when every operand is 1: x = 1, y = 1 gives z = 1,
// while x = 1, y = 0 gives z = 0. Unlike MAX and MIN there is no constant argument, and the
// operands are described as variables only.
const char kAddGenConstrAndDoc[] =
    "ROUTINE:\n  addGenConstrAnd(resvar, vars, name=\"\")\n\n"
    "PURPOSE:\n  Add a general constraint of type AND to the model.\n\n"
    "ARGUMENTS:\n"
    "  resvar (Var): Binary resultant variable\n"
    "  vars (list of Var): Binary operands\n"
    "  name (string): Name of the constraint\n\n"
    "RETURN VALUE:\n  The created GenConstr object.\n\n"
    "EXAMPLE:\n  model.addGenConstrAnd(z, [x, y])";

// The tuple has two entries, since AND has no constant to report; code written for the three-entry
// MAX or MIN result can't unpack it unchanged.
const char kGetGenConstrAndDoc[] =
    "ROUTINE:\n  getGenConstrAnd(genconstr)\n\n"
    "PURPOSE:\n  Retrieve the data of a general constraint of type AND.\n\n"
    "ARGUMENTS:\n"
    "  genconstr (GenConstr): The general constraint\n\n"
    "RETURN VALUE:\n  A tuple (resvar, vars).\n\n"
    "EXAMPLE:\n  (resvar, vars) = model.getGenConstrAnd(genconstr)";

// The signature equals that of addGenConstrAnd and only the logic differs: x = 1, y = 0 gives z =
// 1 here, and z is 0 only when both operands are 0.
const char kAddGenConstrOrDoc[] =
    "ROUTINE:\n  addGenConstrOr(resvar, vars, name=\"\")\n\n"
    "PURPOSE:\n  Add a general constraint of type OR to the model.\n\n"
    "ARGUMENTS:\n"
    "  resvar (Var): Binary resultant variable\n"
    "  vars (list of Var): Binary operands\n"
    "  name (string): Name of the constraint\n\n"
    "RETURN VALUE:\n  The created GenConstr object.\n\n"
    "EXAMPLE:\n  model.addGenConstrOr(z, [x, y])";

// The shape is the same as for getGenConstrAnd, the result variable first and then the list of
// operands.
const char kGetGenConstrOrDoc[] =
    "ROUTINE:\n  getGenConstrOr(genconstr)\n\n"
    "PURPOSE:\n  Retrieve the data of a general constraint of type OR.\n\n"
    "ARGUMENTS:\n"
    "  genconstr (GenConstr): The general constraint\n\n"
    "RETURN VALUE:\n  A tuple (resvar, vars).\n\n"
    "EXAMPLE:\n  (resvar, vars) = model.getGenConstrOr(genconstr)";

// The value of which picks the formula. For x = 3 and y = -4 the 1-norm is 7, the 2-norm is 5 and
// the infinity norm is 4, while the 0-norm counts the nonzero operands and gives 2. It is a
// required argument and stands before name, so a name passed by position must come fourth.
const char kAddGenConstrNormDoc[] =
    "ROUTINE:\n  addGenConstrNorm(resvar, vars, which, name=\"\")\n\n"
    "PURPOSE:\n  Add a general constraint of type NORM to the model.\n\n"
    "ARGUMENTS:\n"
    "  resvar (Var): Resultant variable\n"
    "  vars (list of Var, or 1-dim MVar): Operands\n"
    "  which (float): Norm type (0, 1, 2 or VLN.INFINITY)\n"
    "  name (string): Name of the constraint\n\n"
    "RETURN VALUE:\n  The created GenConstr object.\n\n"
    "EXAMPLE:\n  model.addGenConstrNorm(z, [x, y], 2)";

// The norm type comes last, as in the adder, and is needed to interpret the other two entries: the
// same resvar and vars describe different constraints for 1 and 2.
const char kGetGenConstrNormDoc[] =
    "ROUTINE:\n  getGenConstrNorm(genconstr)\n\n"
    "PURPOSE:\n  Retrieve the data of a general constraint of type NORM.\n\n"
    "ARGUMENTS:\n"
    "  genconstr (GenConstr): The general constraint\n\n"
    "RETURN VALUE:\n  A tuple (resvar, vars, which).\n\n"
    "EXAMPLE:\n  (resvar, vars, which) = model.getGenConstrNorm(genconstr)";

// There are two calling forms. A comparison such as x + y <= 4 already carries its sense and
// right-hand side, so sense and rhs stay None; otherwise all three parts are given separately. In
// the example b = 1 enforces x + y <= 4, while b = 0 leaves x + y = 9 allowed. Passing False for
// binval swaps the two cases.
const char kAddGenConstrIndicatorDoc[] =
    "ROUTINE:\n  addGenConstrIndicator(binvar, binval, lhs, sense=None, rhs=None, name=\"\")\n\n"
    "PURPOSE:\n  Add a general constraint of type INDICATOR to the model.\n\n"
    "ARGUMENTS:\n"
    "  binvar (Var or MVar): Binary indicator variable\n"
    "  binval (bool): Value of the indicator that switches the constraint on\n"
    "  lhs (float, Var, LinExpr, MVar, MLinExpr or TempConstr): Left-hand side, or the\n"
    "    whole linear constraint\n"
    "  sense (char): Constraint sense (unless lhs is a TempConstr)\n"
    "  rhs (float or ndarray): Right-hand side (unless lhs is a TempConstr)\n"
    "  name (string): Name of the constraint\n\n"
    "RETURN VALUE:\n  The created GenConstr object (an MGenConstr for matrix arguments).\n\n"
    "EXAMPLE:\n  model.addGenConstrIndicator(b, True, x + y <= 4)";

// Five separate entries come back even when the constraint was added as a single comparison: for
// the adder's example, the expression x + y, its sense and the right-hand side 4 are split apart
// after the indicator variable and its value.
const char kGetGenConstrIndicatorDoc[] =
    "ROUTINE:\n  getGenConstrIndicator(genconstr)\n\n"
    "PURPOSE:\n  Retrieve the data of a general constraint of type INDICATOR.\n\n"
    "ARGUMENTS:\n"
    "  genconstr (GenConstr): The general constraint\n\n"
    "RETURN VALUE:\n  A tuple (binvar, binval, expr, sense, rhs).\n\n"
    "EXAMPLE:\n  (binvar, binval, expr, sense, rhs) = model.getGenConstrIndicator(genconstr)";

// Between breakpoints y follows the straight line joining them. In the example x = 0.5 gives y =
// 0.75, halfway from 1.5 down to 0, and x = 1.5 gives y = 1.5, halfway from 0 up to 3.
// model_add_genconstr_pwl refuses lists of different lengths and fewer than two points.
const char kAddGenConstrPWLDoc[] =
    "ROUTINE:\n  addGenConstrPWL(xvar, yvar, xpts, ypts, name=\"\")\n\n"
    "PURPOSE:\n  Add a general constraint of type PWL to the model.\n\n"
    "ARGUMENTS:\n"
    "  xvar (Var): x variable\n"
    "  yvar (Var): y variable\n"
    "  xpts (list of float): x coordinates of the breakpoints\n"
    "  ypts (list of float): y coordinates of the breakpoints\n"
    "  name (string): Name of the constraint\n\n"
    "RETURN VALUE:\n  The created GenConstr object.\n\n"
    "EXAMPLE:\n  model.addGenConstrPWL(x, y, [0, 1, 2], [1.5, 0, 3])";

// The two point lists have equal length and pair up by position. They hold Python floats, so
// integer breakpoints such as [0, 1, 2] come back as [0.0, 1.0, 2.0].
const char kGetGenConstrPWLDoc[] =
    "ROUTINE:\n  getGenConstrPWL(genconstr)\n\n"
    "PURPOSE:\n  Retrieve the data of a general constraint of type PWL.\n\n"
    "ARGUMENTS:\n"
    "  genconstr (GenConstr): The general constraint\n\n"
    "RETURN VALUE:\n  A tuple (xvar, yvar, xpts, ypts).\n\n"
    "EXAMPLE:\n  (xvar, yvar, xpts, ypts) = model.getGenConstrPWL(genconstr)";

// The number of coefficients fixes the degree, so zero terms have to be written out. In the
// example four entries mean degree 3, and the 0 stands for the missing x term; at x = 2 the value
// is 16 + 6 + 0 + 1 = 23. An empty list is refused by model_add_genconstr_poly, which also issues
// a deprecation warning.
const char kAddGenConstrPolyDoc[] =
    "ROUTINE:\n  addGenConstrPoly(xvar, yvar, p, name=\"\", options=\"\")\n\n"
    "PURPOSE:\n  Add a general constraint of type POLY to the model.\n\n"
    "ARGUMENTS:\n"
    "  xvar (Var): x variable\n"
    "  yvar (Var): y variable\n"
    "  p (list of float): Coefficients, highest power first\n"
    "  name (string): Name of the constraint\n"
    "  options (string): Options of the approximation\n\n"
    "RETURN VALUE:\n  The created GenConstr object.\n\n"
    "EXAMPLE:\n  model.addGenConstrPoly(x, y, [2, 1.5, 0, 1])  # y = 2x^3 + 1.5x^2 + 1";

// The list p has one float per coefficient, so the degree is len(p) - 1. The options given to the
// adder are not part of the result.
const char kGetGenConstrPolyDoc[] =
    "ROUTINE:\n  getGenConstrPoly(genconstr)\n\n"
    "PURPOSE:\n  Retrieve the data of a general constraint of type POLY.\n\n"
    "ARGUMENTS:\n"
    "  genconstr (GenConstr): The general constraint\n\n"
    "RETURN VALUE:\n  A tuple (xvar, yvar, p).\n\n"
    "EXAMPLE:\n  (xvar, yvar, p) = model.getGenConstrPoly(genconstr)";

// Here x is the argument and y the result, so x = 0 gives y = 1. The warning issued with this
// call, stored in kExpKind, points to addNLConstr.
const char kAddGenConstrExpDoc[] =
    "ROUTINE:\n  addGenConstrExp(xvar, yvar, name=\"\", options=\"\")\n\n"
    "PURPOSE:\n  Add a general constraint of type EXP to the model.\n\n"
    "ARGUMENTS:\n"
    "  xvar (Var): x variable\n"
    "  yvar (Var): y variable\n"
    "  name (string): Name of the constraint\n"
    "  options (string): Options of the approximation\n\n"
    "RETURN VALUE:\n  The created GenConstr object.\n\n"
    "EXAMPLE:\n  model.addGenConstrExp(x, y)  # y = exp(x)";

// Two entries only: the base is fixed, so there is no parameter to return, in contrast to
// getGenConstrExpA.
const char kGetGenConstrExpDoc[] =
    "ROUTINE:\n  getGenConstrExp(genconstr)\n\n"
    "PURPOSE:\n  Retrieve the data of a general constraint of type EXP.\n\n"
    "ARGUMENTS:\n"
    "  genconstr (GenConstr): The general constraint\n\n"
    "RETURN VALUE:\n  A tuple (xvar, yvar).\n\n"
    "EXAMPLE:\n  (xvar, yvar) = model.getGenConstrExp(genconstr)";

// The curve rises from 0 towards 1 without reaching either, and x = 0 gives y = 0.5. A y fixed at
// 0 or 1 therefore has no exact solution.
const char kAddGenConstrLogisticDoc[] =
    "ROUTINE:\n  addGenConstrLogistic(xvar, yvar, name=\"\", options=\"\")\n\n"
    "PURPOSE:\n  Add a general constraint of type LOGISTIC to the model.\n\n"
    "ARGUMENTS:\n"
    "  xvar (Var): x variable\n"
    "  yvar (Var): y variable\n"
    "  name (string): Name of the constraint\n"
    "  options (string): Options of the approximation\n\n"
    "RETURN VALUE:\n  The created GenConstr object.\n\n"
    "EXAMPLE:\n  model.addGenConstrLogistic(x, y)  # y = 1 / (1 + exp(-x))";

// The argument variable comes first and the result second, as in the adder; the formula has no
// parameter, so nothing else is returned.
const char kGetGenConstrLogisticDoc[] =
    "ROUTINE:\n  getGenConstrLogistic(genconstr)\n\n"
    "PURPOSE:\n  Retrieve the data of a general constraint of type LOGISTIC.\n\n"
    "ARGUMENTS:\n"
    "  genconstr (GenConstr): The general constraint\n\n"
    "RETURN VALUE:\n  A tuple (xvar, yvar).\n\n"
    "EXAMPLE:\n  (xvar, yvar) = model.getGenConstrLogistic(genconstr)";

// The parameter a is the base and x the exponent: a = 3 and x = 2 give y = 9. In addGenConstrPow
// the same a is the exponent, so swapping the two calls changes the function.
const char kAddGenConstrExpADoc[] =
    "ROUTINE:\n  addGenConstrExpA(xvar, yvar, a, name=\"\", options=\"\")\n\n"
    "PURPOSE:\n  Add a general constraint of type EXPA to the model.\n\n"
    "ARGUMENTS:\n"
    "  xvar (Var): x variable\n"
    "  yvar (Var): y variable\n"
    "  a (float): Base of the exponential\n"
    "  name (string): Name of the constraint\n"
    "  options (string): Options of the approximation\n\n"
    "RETURN VALUE:\n  The created GenConstr object.\n\n"
    "EXAMPLE:\n  model.addGenConstrExpA(x, y, 3)  # y = 3^x";

// The base comes back as a float in third place, so a constraint added with a = 3 returns 3.0.
const char kGetGenConstrExpADoc[] =
    "ROUTINE:\n  getGenConstrExpA(genconstr)\n\n"
    "PURPOSE:\n  Retrieve the data of a general constraint of type EXPA.\n\n"
    "ARGUMENTS:\n"
    "  genconstr (GenConstr): The general constraint\n\n"
    "RETURN VALUE:\n  A tuple (xvar, yvar, a).\n\n"
    "EXAMPLE:\n  (xvar, yvar, a) = model.getGenConstrExpA(genconstr)";

// This is the natural logarithm: x = 1 gives y = 0. The function is defined only for positive x,
// which matters for the bounds of that variable.
const char kAddGenConstrLogDoc[] =
    "ROUTINE:\n  addGenConstrLog(xvar, yvar, name=\"\", options=\"\")\n\n"
    "PURPOSE:\n  Add a general constraint of type LOG to the model.\n\n"
    "ARGUMENTS:\n"
    "  xvar (Var): x variable\n"
    "  yvar (Var): y variable\n"
    "  name (string): Name of the constraint\n"
    "  options (string): Options of the approximation\n\n"
    "RETURN VALUE:\n  The created GenConstr object.\n\n"
    "EXAMPLE:\n  model.addGenConstrLog(x, y)  # y = ln(x)";

// A two-entry result also marks the natural logarithm; a logarithm with an explicit base is read
// with getGenConstrLogA, which adds a third entry.
const char kGetGenConstrLogDoc[] =
    "ROUTINE:\n  getGenConstrLog(genconstr)\n\n"
    "PURPOSE:\n  Retrieve the data of a general constraint of type LOG.\n\n"
    "ARGUMENTS:\n"
    "  genconstr (GenConstr): The general constraint\n\n"
    "RETURN VALUE:\n  A tuple (xvar, yvar).\n\n"
    "EXAMPLE:\n  (xvar, yvar) = model.getGenConstrLog(genconstr)";

// For a = 3 and x = 9 the result is y = 2. The base is required and precedes name, so a name
// passed by position comes fourth here but third in addGenConstrLog.
const char kAddGenConstrLogADoc[] =
    "ROUTINE:\n  addGenConstrLogA(xvar, yvar, a, name=\"\", options=\"\")\n\n"
    "PURPOSE:\n  Add a general constraint of type LOGA to the model.\n\n"
    "ARGUMENTS:\n"
    "  xvar (Var): x variable\n"
    "  yvar (Var): y variable\n"
    "  a (float): Base of the logarithm\n"
    "  name (string): Name of the constraint\n"
    "  options (string): Options of the approximation\n\n"
    "RETURN VALUE:\n  The created GenConstr object.\n\n"
    "EXAMPLE:\n  model.addGenConstrLogA(x, y, 3)  # y = log_3(x)";

// The third entry is the base; without it the pair of variables doesn't determine the function.
const char kGetGenConstrLogADoc[] =
    "ROUTINE:\n  getGenConstrLogA(genconstr)\n\n"
    "PURPOSE:\n  Retrieve the data of a general constraint of type LOGA.\n\n"
    "ARGUMENTS:\n"
    "  genconstr (GenConstr): The general constraint\n\n"
    "RETURN VALUE:\n  A tuple (xvar, yvar, a).\n\n"
    "EXAMPLE:\n  (xvar, yvar, a) = model.getGenConstrLogA(genconstr)";

// The parameter a is the exponent and x the base: a = 3 and x = 2 give y = 8, where
// addGenConstrExpA with the same numbers gives 9.
const char kAddGenConstrPowDoc[] =
    "ROUTINE:\n  addGenConstrPow(xvar, yvar, a, name=\"\", options=\"\")\n\n"
    "PURPOSE:\n  Add a general constraint of type POW to the model.\n\n"
    "ARGUMENTS:\n"
    "  xvar (Var): x variable\n"
    "  yvar (Var): y variable\n"
    "  a (float): Exponent\n"
    "  name (string): Name of the constraint\n"
    "  options (string): Options of the approximation\n\n"
    "RETURN VALUE:\n  The created GenConstr object.\n\n"
    "EXAMPLE:\n  model.addGenConstrPow(x, y, 3)  # y = x^3";

// The tuple looks the same as for EXPA and LOGA, but here a is the exponent, so the meaning of the
// third entry depends on the getter called.
const char kGetGenConstrPowDoc[] =
    "ROUTINE:\n  getGenConstrPow(genconstr)\n\n"
    "PURPOSE:\n  Retrieve the data of a general constraint of type POW.\n\n"
    "ARGUMENTS:\n"
    "  genconstr (GenConstr): The general constraint\n\n"
    "RETURN VALUE:\n  A tuple (xvar, yvar, a).\n\n"
    "EXAMPLE:\n  (xvar, yvar, a) = model.getGenConstrPow(genconstr)";

// The result lies between -1 and 1, and x = 0 gives y = 0.
const char kAddGenConstrSinDoc[] =
    "ROUTINE:\n  addGenConstrSin(xvar, yvar, name=\"\", options=\"\")\n\n"
    "PURPOSE:\n  Add a general constraint of type SIN to the model.\n\n"
    "ARGUMENTS:\n"
    "  xvar (Var): x variable\n"
    "  yvar (Var): y variable\n"
    "  name (string): Name of the constraint\n"
    "  options (string): Options of the approximation\n\n"
    "RETURN VALUE:\n  The created GenConstr object.\n\n"
    "EXAMPLE:\n  model.addGenConstrSin(x, y)  # y = sin(x)";

// Only the two variables are returned; an options text given when the constraint was added is not
// among the entries.
const char kGetGenConstrSinDoc[] =
    "ROUTINE:\n  getGenConstrSin(genconstr)\n\n"
    "PURPOSE:\n  Retrieve the data of a general constraint of type SIN.\n\n"
    "ARGUMENTS:\n"
    "  genconstr (GenConstr): The general constraint\n\n"
    "RETURN VALUE:\n  A tuple (xvar, yvar).\n\n"
    "EXAMPLE:\n  (xvar, yvar) = model.getGenConstrSin(genconstr)";

// The range is the same as for SIN, but x = 0 gives y = 1.
const char kAddGenConstrCosDoc[] =
    "ROUTINE:\n  addGenConstrCos(xvar, yvar, name=\"\", options=\"\")\n\n"
    "PURPOSE:\n  Add a general constraint of type COS to the model.\n\n"
    "ARGUMENTS:\n"
    "  xvar (Var): x variable\n"
    "  yvar (Var): y variable\n"
    "  name (string): Name of the constraint\n"
    "  options (string): Options of the approximation\n\n"
    "RETURN VALUE:\n  The created GenConstr object.\n\n"
    "EXAMPLE:\n  model.addGenConstrCos(x, y)  # y = cos(x)";

// The order is argument, then result: for y = cos(x) the tuple is (x, y).
const char kGetGenConstrCosDoc[] =
    "ROUTINE:\n  getGenConstrCos(genconstr)\n\n"
    "PURPOSE:\n  Retrieve the data of a general constraint of type COS.\n\n"
    "ARGUMENTS:\n"
    "  genconstr (GenConstr): The general constraint\n\n"
    "RETURN VALUE:\n  A tuple (xvar, yvar).\n\n"
    "EXAMPLE:\n  (xvar, yvar) = model.getGenConstrCos(genconstr)";

// Unlike SIN and COS the result is unbounded, and the function has no value where the cosine of x
// is 0.
const char kAddGenConstrTanDoc[] =
    "ROUTINE:\n  addGenConstrTan(xvar, yvar, name=\"\", options=\"\")\n\n"
    "PURPOSE:\n  Add a general constraint of type TAN to the model.\n\n"
    "ARGUMENTS:\n"
    "  xvar (Var): x variable\n"
    "  yvar (Var): y variable\n"
    "  name (string): Name of the constraint\n"
    "  options (string): Options of the approximation\n\n"
    "RETURN VALUE:\n  The created GenConstr object.\n\n"
    "EXAMPLE:\n  model.addGenConstrTan(x, y)  # y = tan(x)";

// The tuple has the same form as for SIN and COS, so the constraint type has to be known from
// elsewhere.
const char kGetGenConstrTanDoc[] =
    "ROUTINE:\n  getGenConstrTan(genconstr)\n\n"
    "PURPOSE:\n  Retrieve the data of a general constraint of type TAN.\n\n"
    "ARGUMENTS:\n"
    "  genconstr (GenConstr): The general constraint\n\n"
    "RETURN VALUE:\n  A tuple (xvar, yvar).\n\n"
    "EXAMPLE:\n  (xvar, yvar) = model.getGenConstrTan(genconstr)";

// The constraint comes before the variable, that is, row before column. For a constraint x + 2y <=
// 4, asking for y gives 2.0.
const char kGetCoeffDoc[] =
    "ROUTINE:\n  getCoeff(constr, var)\n\n"
    "PURPOSE:\n  Query the coefficient of a variable in a linear constraint.\n\n"
    "ARGUMENTS:\n"
    "  constr (Constr): The constraint\n"
    "  var (Var): The variable\n\n"
    "RETURN VALUE:\n  The coefficient as a float.\n\n"
    "EXAMPLE:\n  coef = model.getCoeff(constr, var)";

// The first two arguments follow getCoeff, with the new value third. The text has no RETURN VALUE
// section, since there is no result to describe.
const char kChgCoeffDoc[] =
    "ROUTINE:\n  chgCoeff(constr, var, newvalue)\n\n"
    "PURPOSE:\n  Change the coefficient of a variable in a linear constraint.\n\n"
    "ARGUMENTS:\n"
    "  constr (Constr): The constraint\n"
    "  var (Var): The variable\n"
    "  newvalue (float): The new coefficient\n\n"
    "EXAMPLE:\n  model.chgCoeff(constr, var, 2.0)";

// This reads the matrix by column: a variable with coefficient 2 in one constraint and 3 in
// another yields both pairs in a single Column.
const char kGetColDoc[] =
    "ROUTINE:\n  getCol(var)\n\n"
    "PURPOSE:\n  Retrieve the constraints in which a variable participates, with its\n"
    "  coefficients.\n\n"
    "ARGUMENTS:\n"
    "  var (Var): The variable\n\n"
    "RETURN VALUE:\n  A Column object.\n\n"
    "EXAMPLE:\n  col = model.getCol(var)";

// This is the row counterpart of getCol. For x + 2y <= 4 the expression is x + 2y; the sense and
// the 4 are not part of the left-hand side.
const char kGetRowDoc[] =
    "ROUTINE:\n  getRow(constr)\n\n"
    "PURPOSE:\n  Retrieve the left-hand side of a linear constraint.\n\n"
    "ARGUMENTS:\n"
    "  constr (Constr): The constraint\n\n"
    "RETURN VALUE:\n  A LinExpr object.\n\n"
    "EXAMPLE:\n  expr = model.getRow(constr)";

// A quadratic row may mix both kinds of terms, such as x*x + 2y, which is why the result is a
// QuadExpr and not the LinExpr that getRow returns.
const char kGetQCRowDoc[] =
    "ROUTINE:\n  getQCRow(qc)\n\n"
    "PURPOSE:\n  Retrieve the left-hand side of a quadratic constraint.\n\n"
    "ARGUMENTS:\n"
    "  qc (QConstr): The quadratic constraint\n\n"
    "RETURN VALUE:\n  A QuadExpr object.\n\n"
    "EXAMPLE:\n  expr = model.getQCRow(qc)";

}  // namespace vov::model
