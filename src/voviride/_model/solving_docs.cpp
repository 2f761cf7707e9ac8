// Docstrings of the solve, file, log, attribute-write and parameter members of Model.
#include "solving.h"

namespace vov::model {

// The three solve routines share this layout, so a change to the callback or wheres text reaches
// all of their docstrings at once. The pieces join by adjacent-literal concatenation, which means
// each argument must be a string literal; a const char pointer would not compile. The macro
// indents only the first line of purpose and example, so every continuation line inside an
// argument carries its own two leading spaces.
#define VOV_SOLVE_DOC(routine, purpose, example)                                          \
  "ROUTINE:\n  " routine                                                                  \
  "\n\n"                                                                                  \
  "PURPOSE:\n  " purpose                                                                  \
  "\n\n"                                                                                  \
  "ARGUMENTS:\n"                                                                          \
  "  callback (optional): A function of two arguments, the model and the 'where' code,\n" \
  "    called by the solver while it works.\n"                                            \
  "  wheres (optional): The 'where' codes for which the callback is called; by default\n" \
  "    all of them.\n\n"                                                                  \
  "RETURN VALUE:\n  None.\n\n"                                                            \
  "EXAMPLE:\n  " example

// A const array at namespace scope has internal linkage unless it was declared extern before, so
// the declarations in solving.h are what let other source files link to these strings. In the
// example, the print line has four spaces: two of page indent and two of Python indent.
const char kOptimizeDoc[] =
    VOV_SOLVE_DOC("optimize(callback=None, wheres=None)",
                  "Optimize the model. The outcome is available through the attributes of the\n"
                  "  model (Status, ObjVal) and of its variables and constraints (X, Pi, ...).",
                  "model.optimize()\n"
                  "  if model.Status == VLN.OPTIMAL:\n"
                  "    print(model.ObjVal)");

// The commas in the signature sit inside a string literal, so the preprocessor still counts three
// macro arguments here.
const char kComputeIISDoc[] = VOV_SOLVE_DOC(
    "computeIIS(callback=None, wheres=None)",
    "Compute an Irreducible Inconsistent Subsystem of an infeasible model. The\n"
    "  IIS attributes of the variables and constraints (IISLB, IISUB, IISConstr, ...)\n"
    "  tell which ones belong to it.",
    "model.computeIIS()\n"
    "  print([c.ConstrName for c in model.getConstrs() if c.IISConstr])");

// The restriction told here shows up in code as the kRaiseIfAsyncRunning call that opens
// model_update and model_tune, and as the AttributeError that _propio raises for a read refused
// with OPTIMIZATION_IN_PROGRESS.
const char kOptimizeAsyncDoc[] =
    VOV_SOLVE_DOC("optimizeAsync(callback=None, wheres=None)",
                  "Start the optimization of the model in the background and return at once.\n"
                  "  While it runs, the model and the other models of its environment cannot be\n"
                  "  changed or queried; call sync() to wait for it to end.",
                  "model.optimizeAsync()\n"
                  "  # ... other work ...\n"
                  "  model.sync()");

// Written out in full, as VOV_SOLVE_DOC would add callback and wheres arguments that model_sync
// does not take.
const char kSyncDoc[] =
    "ROUTINE:\n  sync()\n\n"
    "PURPOSE:\n  Wait for an optimization started with optimizeAsync() to end, and report its\n"
    "  error, if any. Returns at once when none was started.\n\n"
    "ARGUMENTS:\n  None.\n\n"
    "RETURN VALUE:\n  None.\n\n"
    "EXAMPLE:\n  model.optimizeAsync()\n  model.sync()";

// This is a request, not a wait: the solve may still be running when the call returns, so after
// optimizeAsync() a caller still needs sync().
const char kTerminateDoc[] =
    "ROUTINE:\n  terminate()\n\n"
    "PURPOSE:\n  Ask a running optimization to stop as soon as it can; it ends with status\n"
    "  INTERRUPTED. May be called from a callback or from another thread.\n\n"
    "ARGUMENTS:\n  None.\n\n"
    "RETURN VALUE:\n  None.\n\n"
    "EXAMPLE:\n  model.terminate()";

// The accepted filename types are those of os.fsencode, which file_name applies; a name with an
// embedded NUL is refused.
const char kWriteDoc[] =
    "ROUTINE:\n  write(filename)\n\n"
    "PURPOSE:\n  Write model data to a file. The suffix of the name chooses what is written:\n"
    "  the model (.lp, .mps), the solution (.sol, .json), start values (.mst), the basis\n"
    "  (.bas), the changed parameters (.prm), hints (.hnt), priorities (.ord) or the\n"
    "  settable attributes (.attr).\n\n"
    "ARGUMENTS:\n  filename: The name of the file (str, bytes or path).\n\n"
    "RETURN VALUE:\n  None.\n\n"
    "EXAMPLE:\n  model.write(\"out.mps\")\n  model.write(\"out.sol\")";

// The suffixes are fewer than for write(): .lp, .mps and .json are absent, and a .sol file is
// taken as start values here.
const char kReadDoc[] =
    "ROUTINE:\n  read(filename)\n\n"
    "PURPOSE:\n  Read data into the model from a file: start values (.mst, .sol), the basis\n"
    "  (.bas), parameters (.prm), hints (.hnt), priorities (.ord) or attributes (.attr).\n\n"
    "ARGUMENTS:\n  filename: The name of the file (str, bytes or path).\n\n"
    "RETURN VALUE:\n  None.\n\n"
    "EXAMPLE:\n  model.read(\"start.mst\")";

// The default shown is text only: model_reset declares clearall without one, so a changed default
// must be changed here as well.
const char kResetDoc[] =
    "ROUTINE:\n  reset(clearall=0)\n\n"
    "PURPOSE:\n  Discard the solution information of the model, so that the next\n"
    "  optimization starts from scratch.\n\n"
    "ARGUMENTS:\n  clearall (optional): When nonzero, also discard additional information\n"
    "    such as start values.\n\n"
    "RETURN VALUE:\n  None.\n\n"
    "EXAMPLE:\n  model.reset()";

const char kMessageDoc[] =
    "ROUTINE:\n  message(msg)\n\n"
    "PURPOSE:\n  Write a line to the log of the model.\n\n"
    "ARGUMENTS:\n  msg: The text (str).\n\n"
    "RETURN VALUE:\n  None.\n\n"
    "EXAMPLE:\n  model.message(\"Starting the second phase\")";

// The result is text, not a parsed object; a caller wanting a dict passes it to json.loads.
const char kGetJSONSolutionDoc[] =
    "ROUTINE:\n  getJSONSolution()\n\n"
    "PURPOSE:\n  Return the current solution of the model as a JSON text.\n\n"
    "ARGUMENTS:\n  None.\n\n"
    "RETURN VALUE:\n  A str holding the JSON solution.\n\n"
    "EXAMPLE:\n  print(model.getJSONSolution())";

// The three forms share the two parameters arg1 and arg2 of model_set_attr, so the meaning of the
// second argument depends on whether a third is given. In the LB example objects and values pair
// up one to one: with NumVars at 3, the list is [0.0, 0.0, 0.0].
const char kSetAttrDoc[] =
    "ROUTINE:\n"
    "  setAttr(attrname, newvalue), or\n"
    "  setAttr(attrname, newvalues), or\n"
    "  setAttr(attrname, objects, newvalues)\n\n"
    "PURPOSE:\n  Set the value of an attribute: of the model, of every object of the\n"
    "  attribute's kind, or of a list or dict of modelling objects.\n\n"
    "ARGUMENTS:\n"
    "  attrname: The name of the attribute.\n"
    "  newvalue: One value, for a model attribute or for every object.\n"
    "  newvalues: One value per object, as a list (or a dict with the keys of objects).\n"
    "  objects: A list or dict of modelling objects (variables, constraints, ...).\n\n"
    "RETURN VALUE:\n  None.\n\n"
    "EXAMPLE:\n"
    "  model.setAttr(\"ModelSense\", -1)\n"
    "  model.setAttr(\"LB\", model.getVars(), [0.0] * model.NumVars)\n\n"
    "NOTES:\n  The model attributes that can be set are the model name and the objective\n"
    "  sense. Attribute changes are applied lazily: they become visible after the\n"
    "  next update() or optimize().";

// Callers rely on the order of the items: info[2] is the current value and info[5] the default.
// Since None is a normal result, test for it before indexing.
const char kGetParamInfoDoc[] =
    "ROUTINE:\n  getParamInfo(paramname)\n\n"
    "PURPOSE:\n  Describe a parameter of the model. When the name is a pattern (with '*' or\n"
    "  '?') that matches several parameters, their names are written to the log.\n\n"
    "ARGUMENTS:\n  paramname: The name of the parameter, or a pattern.\n\n"
    "RETURN VALUE:\n  A tuple of six items: the parameter's name, its type, its current value,\n"
    "  its minimum allowed value, its maximum allowed value and its default value;\n"
    "  None when no parameter or several parameters match.\n\n"
    "EXAMPLE:\n  print(model.getParamInfo(\"TimeLimit\"))";

const char kSetParamDoc[] =
    "ROUTINE:\n  setParam(paramname, newval)\n\n"
    "PURPOSE:\n  Set a parameter of the model.\n\n"
    "ARGUMENTS:\n  paramname: The name of the parameter.\n  newval: Its new value.\n\n"
    "RETURN VALUE:\n  None.\n\n"
    "EXAMPLE:\n  model.setParam(\"TimeLimit\", 60)";

// To restore a single parameter instead, pass item 5 of its getParamInfo() tuple to setParam().
const char kResetParamsDoc[] =
    "ROUTINE:\n  resetParams()\n\n"
    "PURPOSE:\n  Set all parameters of the model back to their default values.\n\n"
    "ARGUMENTS:\n  None.\n\n"
    "RETURN VALUE:\n  None.\n\n"
    "EXAMPLE:\n  model.resetParams()";

}  // namespace vov::model
