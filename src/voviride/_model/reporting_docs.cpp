// Docstrings of the objective read-back, piecewise-linear objective, batch and report members.
#include "reporting.h"

namespace vov::model {

// The pieces are joined into one literal by the compiler, so each line break of the text has to be
// written as \n. In the example the second call leaves the priority at 0 while the first sets 2,
// which puts the two objectives on different levels.
const char kSetObjectiveNDoc[] =
    "ROUTINE:\n  setObjectiveN(expr, index)\n\n"
    "PURPOSE:\n  Set the model objective equal to a LinExpr or QuadExpr\n\n"
    "ARGUMENTS:\n  expr: New objective (a linear expression, a variable or a constant).\n"
    "  index: Index of the objective.\n"
    "  priority (int, default 0): Priority of the objective.\n"
    "  weight (float, default 1.0): Weight of the objective within its priority level.\n"
    "  abstol (float, default 1e-6): Absolute degradation allowed to lower levels.\n"
    "  reltol (float, default 0.0): Relative degradation allowed to lower levels.\n"
    "  name (str, default \"\"): Name of the objective.\n\n"
    "RETURN VALUE:\n  None.\n\n"
    "EXAMPLE:\n  model.setObjectiveN(x + y, 0, priority=2)\n  model.setObjectiveN(x - y, 1)";

// The return type depends on the kind of objective, so calling code should not assume a LinExpr
// when it gives no index.
const char kGetObjectiveDoc[] =
    "ROUTINE:\n  getObjective()\n\n"
    "PURPOSE:\n  Query the model objective\n\n"
    "ARGUMENTS:\n  None.\n\n"
    "RETURN VALUE:\n  The model objective, as a LinExpr, QuadExpr or NLExpr (index: the linear\n"
    "  part of that objective of several).\n\n"
    "EXAMPLE:\n  obj = model.getObjective()\n  obj1 = model.getObjective(1)";

// The example's points are (0, 0), (1, 1) and (2, 4), so the slope is 1 on the first piece and 3
// on the second.
const char kSetPWLObjDoc[] =
    "ROUTINE:\n  setPWLObj(var, x, y)\n\n"
    "PURPOSE:\n  Set a piecewise-linear objective for a variable\n\n"
    "ARGUMENTS:\n  var: The variable.\n  x: x values of the points (nondecreasing).\n"
    "  y: y values of the points.\n\n"
    "RETURN VALUE:\n  None.\n\n"
    "EXAMPLE:\n  model.setPWLObj(x, [0, 1, 2], [0, 1, 4])";

// Each tuple is one point, so the x and y values that setPWLObj takes as two lists come back
// paired.
const char kGetPWLObjDoc[] =
    "ROUTINE:\n  getPWLObj(var)\n\n"
    "PURPOSE:\n  Retrieves the piecewise-linear objective for a variable\n\n"
    "ARGUMENTS:\n  var: The variable.\n\n"
    "RETURN VALUE:\n  A list of tuples, where each tuple captures a point on\n"
    "  the piecewise-linear function.\n\n"
    "EXAMPLE:\n  points = model.getPWLObj(x)";

// The names in a list have to share one kind because they become columns over the same rows; LB
// and UB both belong to variables. Rows whose numeric values are all within 1e-6 of zero are left
// out of the table.
const char kPrintAttrDoc[] =
    "ROUTINE:\n  printAttr(attrname, filter='*')\n\n"
    "PURPOSE:\n  Print the values of attributes as a table.\n\n"
    "ARGUMENTS:\n  attrname: An attribute name or a list of names of one object kind.\n"
    "  filter (str, default '*'): Name pattern of the objects listed.\n\n"
    "RETURN VALUE:\n  None.\n\n"
    "EXAMPLE:\n  model.printAttr('X')\n  model.printAttr(['LB', 'UB'], 'x*')";

// The report varies with the model: lines on piecewise-linear, SOS, quadratic and general parts
// appear only if the model contains them.
const char kPrintStatsDoc[] =
    "ROUTINE:\n  printStats()\n\n"
    "PURPOSE:\n  Print statistics of the model: sizes and coefficient ranges.\n\n"
    "ARGUMENTS:\n  None.\n\n"
    "RETURN VALUE:\n  None.";

// A freed model raises an error, and so does a nonzero code from the library.
const char kPrintQualityDoc[] =
    "ROUTINE:\n  printQuality()\n\n"
    "PURPOSE:\n  Print the largest violations of the current solution.\n\n"
    "ARGUMENTS:\n  None.\n\n"
    "RETURN VALUE:\n  None.";

// Pending changes are applied before submission, so the caller need not update the model first.
const char kOptimizeBatchDoc[] =
    "ROUTINE:\n  optimizeBatch()\n\n"
    "PURPOSE:\n  Submit the model as a new batch request.\n\n"
    "ARGUMENTS:\n  None.\n\n"
    "RETURN VALUE:\n  The batch id (str).";

// The example allows constraint violations only: the back end passes no arrays for the variable
// bounds and a penalty of 1.0 for every row. If both flags are false, the call returns 0 and
// leaves the model as it was.
const char kFeasRelaxSDoc[] =
    "ROUTINE:\n  feasRelaxS(relaxobjtype, minrelax, vrelax, crelax)\n\n"
    "PURPOSE:\n  Modify the model to minimise the violation of its bounds and constraints.\n\n"
    "ARGUMENTS:\n  relaxobjtype: The penalty: linear (0), quadratic (1), or cardinality (2).\n"
    "  minrelax: Indicate whether to solve feasrelax model to\n"
    "    enforce minimal relaxation.\n"
    "  vrelax: If True, variable bound violations are allowed.\n"
    "  crelax: If True, constraint violations are allowed.\n\n"
    "RETURN VALUE:\n  feasRelax model objective value, if minimal relaxation is enforced,\n"
    "  0 otherwise.\n\n"
    "EXAMPLE:\n  model.feasRelaxS(0, False, False, True)";

// In the example the variable side is None throughout and is left out, while each listed
// constraint gets penalty 1.0. A constraint missing from the list keeps an infinite penalty, and
// an object that is not in the model is refused.
const char kFeasRelaxDoc[] =
    "ROUTINE:\n  feasRelax(relaxobjtype, minrelax, vars, lbpen, ubpen, constrs, rhspen)\n\n"
    "PURPOSE:\n  Modify the model to minimise the penalised violation of the listed bounds and\n"
    "  constraints.\n\n"
    "ARGUMENTS:\n  relaxobjtype: The penalty: linear (0), quadratic (1), or cardinality (2).\n"
    "  minrelax: Indicate whether to solve feasrelax model to\n"
    "    enforce minimal relaxation.\n"
    "  vars: Variables whose bounds may be violated (or None).\n"
    "  lbpen, ubpen: Penalties of their lower and upper bounds (or None).\n"
    "  constrs: Constraints that may be violated (or None).\n"
    "  rhspen: Penalties of their right-hand sides (or None).\n\n"
    "RETURN VALUE:\n  feasRelax model objective value, if minimal relaxation is enforced,\n"
    "  0 otherwise.\n\n"
    "EXAMPLE:\n  model.feasRelax(0, True, None, None, None, constrs, [1.0] * len(constrs))";

// The example loads result 0 after tuning, because running tune and loading the settings of a
// result are separate calls.
const char kTuneDoc[] =
    "ROUTINE:\n  tune(callback=None)\n\n"
    "PURPOSE:\n  Try parameter settings on copies of the model and keep the fastest.\n\n"
    "ARGUMENTS:\n  callback (optional): Called once per trial with the where code; raising stops\n"
    "    the tuning.\n\n"
    "RETURN VALUE:\n  None.\n\n"
    "EXAMPLE:\n  model.tune()\n  model.getTuneResult(0)";

// Results are numbered from 0 in order of speed, so a larger i selects a slower setting.
const char kGetTuneResultDoc[] =
    "ROUTINE:\n  getTuneResult(i)\n\n"
    "PURPOSE:\n  Load the parameter settings of tuning result i (0 is the fastest).\n\n"
    "ARGUMENTS:\n  i (int): The result number.\n\n"
    "RETURN VALUE:\n  None.";

}  // namespace vov::model
