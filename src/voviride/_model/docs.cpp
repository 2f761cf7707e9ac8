// Docstrings of the Model class and of its life-cycle, cache, update and derived-model members.
#include "model.h"

namespace vov::model {

// Adjacent literals are joined into one string at compile time, so each line must carry its own
// \n; leaving one out runs two lines of the help text together. The lists are kept by hand and
// nothing ties them to the bound members, so a renamed or added method has to be changed here as
// well. A const array at namespace scope is local to its source unless it was declared extern
// before, so a new text also needs an extern declaration that this source includes.
const char kModelDoc[] =
    "\n"
    "  Velnor model object.  Commonly used methods on this object are:\n"
    "    getConstrs(): Get a list of the linear constraints in the model\n"
    "    getJSONSolution(): Get the current solution as a JSON string\n"
    "    getParamInfo(paramname): Get information on a model parameter\n"
    "    getVars(): Get a list of the variables in the model\n"
    "    optimize(): Optimize the model\n"
    "    printAttr(attrname, filter): Print attribute values\n"
    "    printQuality(): Print solution quality statistics\n"
    "    printStats(): Print model statistics\n"
    "    read(filename): Read model data (MIP start, basis, ...) from a file\n"
    "    reset(): Discard the solution information of the model\n"
    "    resetParams(): Set all parameters back to their default values\n"
    "    setParam(paramname, newval): Set a model parameter\n"
    "    write(filename): Write model data to a file\n"
    "\n"
    "  Models have attributes that can be queried or modified, for example\n"
    "  numConstrs, numVars, status and objVal.\n"
    "  Type \"help(VLN.attr)\" for a complete list.\n"
    "\n"
    "  Additional methods on this object:\n"
    "    addConstr(), addConstrs(), addGenConstrAbs(), addGenConstrAnd(), addGenConstrMax(),\n"
    "    addGenConstrMin(), addGenConstrOr(), addGenConstrIndicator(), addGenConstrPWL(),\n"
    "    addLConstr(), addQConstr(), addRange(), addSOS(), addVar(), addVars(),\n"
    "    chgCoeff(), computeIIS(), copy(), fixed(), getCoeff(), getCol(), getRow(),\n"
    "    message(), presolve(), relax(), terminate(), update()\n"
    "\n"
    "  Help is available on any of these methods, for example help(Model.optimize).\n";

// Members that reach the library through live_model() enforce the note at the end: once _cmodel is
// None or its record is marked freed, live_capsule() raises VelnorError with code 0 and "Model has
// already been freed" before any library call is made.
const char kDisposeDoc[] =
    "ROUTINE:\n  dispose()\n\n"
    "PURPOSE:\n  Free all resources associated with this Model object.\n\n"
    "ARGUMENTS:\n  None.\n\n"
    "RETURN VALUE:\n  None.\n\n"
    "EXAMPLE:\n  model.dispose()\n\n"
    "NOTES:\n  After this call the Model object must no longer be used.";

const char kCloseDoc[] =
    "ROUTINE:\n  close()\n\n"
    "PURPOSE:\n  Synonymous to Model.dispose()\n\n"
    "ARGUMENTS:\n  None.\n\n"
    "RETURN VALUE:\n  None.\n\n"
    "EXAMPLE:\n  model.close()";

// Builds the text by literal concatenation, so every argument must be a string literal; a const
// char pointer would not compile. The macro indents only the first line of an argument, so an
// argument of several lines must write "\n  " itself before each further line. With routine
// "getVars()" the text starts "ROUTINE:\n  getVars()\n\nPURPOSE:\n  ". The ARGUMENTS section is
// fixed to None, so a routine that takes arguments has to be written out in full, as
// getVarByName(name) is.
#define VOV_LIST_DOC(routine, purpose, returns, example) \
  "ROUTINE:\n  " routine                                 \
  "\n\n"                                                 \
  "PURPOSE:\n  " purpose                                 \
  "\n\n"                                                 \
  "ARGUMENTS:\n  None.\n\n"                              \
  "RETURN VALUE:\n  " returns                            \
  "\n\n"                                                 \
  "EXAMPLE:\n  " example

const char kGetVarsDoc[] = VOV_LIST_DOC("getVars()", "Obtain a list of variables in the model.",
                                        "A list of Var objects.", "vars = model.getVars()");
const char kGetConstrsDoc[] =
    VOV_LIST_DOC("getConstrs()", "Obtain a list of linear constraints in the model.",
                 "A list of Constr objects.", "constrs = model.getConstrs()");
const char kGetSOSsDoc[] =
    VOV_LIST_DOC("getSOSs()", "Obtain a list of SOS constraints in the model.",
                 "A list of SOS objects.", "soss = model.getSOSs()");
const char kGetQConstrsDoc[] =
    VOV_LIST_DOC("getQConstrs()", "Obtain a list of quadratic constraints in the model.",
                 "A list of QConstr objects.", "qconstrs = model.getQConstrs()");
const char kGetGenConstrsDoc[] =
    VOV_LIST_DOC("getGenConstrs()", "Obtain a list of general constraints in the model.",
                 "A list of GenConstr objects.", "genconstrs = model.getGenConstrs()");
const char kGetNLConstrsDoc[] =
    VOV_LIST_DOC("getNLConstrs()", "Obtain a list of nonlinear constraints in the model.",
                 "A list of NLConstr objects.", "nlconstrs = model.getNLConstrs()");

#undef VOV_LIST_DOC

const char kGetVarByNameDoc[] =
    "ROUTINE:\n  getVarByName(name)\n\n"
    "PURPOSE:\n  Retrieve a variable with the specified name from the model.\n\n"
    "ARGUMENTS:\n  name: Name of the desired variable.\n\n"
    "RETURN VALUE:\n  A Var object, or None if no matching variable is found.\n\n"
    "EXAMPLE:\n  x = model.getVarByName(\"x\")";

const char kGetConstrByNameDoc[] =
    "ROUTINE:\n  getConstrByName(name)\n\n"
    "PURPOSE:\n  Retrieve a linear constraint with the specified name from the model.\n\n"
    "ARGUMENTS:\n  name: Name of the desired linear constraint.\n\n"
    "RETURN VALUE:\n  A Constr object, or None if no matching linear constraint is found.\n\n"
    "EXAMPLE:\n  c = model.getConstrByName(\"c1\")";

const char kGetConcurrentEnvDoc[] =
    "ROUTINE:\n  getConcurrentEnv(num)\n\n"
    "PURPOSE:\n  Create or retrieve the environment of one concurrent solve, to set its\n"
    "  parameters.\n\n"
    "ARGUMENTS:\n  num: The number of the concurrent environment (0 or more).\n\n"
    "RETURN VALUE:\n  An Env object.\n\n"
    "EXAMPLE:\n  env0 = model.getConcurrentEnv(0)\n  env0.setParam(\"Method\", 0)";

const char kDiscardConcurrentEnvsDoc[] =
    "ROUTINE:\n  discardConcurrentEnvs()\n\n"
    "PURPOSE:\n  Discard the concurrent environments of the model; the concurrent optimizer\n"
    "  returns to its default behaviour.\n\n"
    "ARGUMENTS:\n  None.\n\n"
    "RETURN VALUE:\n  None.\n\n"
    "EXAMPLE:\n  model.discardConcurrentEnvs()";

const char kGetMultiobjEnvDoc[] =
    "ROUTINE:\n  getMultiobjEnv(num)\n\n"
    "PURPOSE:\n  Create or retrieve the environment of one multi-objective priority level, to\n"
    "  set its parameters.\n\n"
    "ARGUMENTS:\n  num: The number of the multi-objective environment (0 or more).\n\n"
    "RETURN VALUE:\n  An Env object.\n\n"
    "EXAMPLE:\n  env0 = model.getMultiobjEnv(0)\n  env0.setParam(\"TimeLimit\", 10)";

const char kDiscardMultiobjEnvsDoc[] =
    "ROUTINE:\n  discardMultiobjEnvs()\n\n"
    "PURPOSE:\n  Discard the multi-objective environments of the model; the optimizer returns\n"
    "  to its default behaviour.\n\n"
    "ARGUMENTS:\n  None.\n\n"
    "RETURN VALUE:\n  None.\n\n"
    "EXAMPLE:\n  model.discardMultiobjEnvs()";

const char kRemoveDoc[] =
    "ROUTINE:\n  remove(items)\n\n"
    "PURPOSE:\n  Remove variables, linear constraints, SOS constraints, quadratic constraints\n"
    "  or general constraints from the model.\n\n"
    "ARGUMENTS:\n"
    "  items: A single Constr, MConstr, Var, MVar, SOS, QConstr or GenConstr, or a list,\n"
    "    tuple or dict of them. For a dict, the values are removed, not the keys.\n\n"
    "RETURN VALUE:\n  None.\n\n"
    "EXAMPLE:\n"
    "  model.remove(model.getVars()[0])\n"
    "  model.remove(model.getConstrs()[0:10])";

// Some members commit by themselves: presolve() and dualize() call update() first, and write()
// does so when the library takes the name for a model or attribute file. copy(), relax(), fixed()
// and the other derived models do not, so the caller decides whether to commit before them.
// convertToFixed() refuses pending deletions and uncommitted linear constraints instead of
// committing them.
const char kUpdateDoc[] =
    "ROUTINE:\n  update()\n\n"
    "PURPOSE:\n  Apply any pending changes to the model.\n\n"
    "ARGUMENTS:\n  None.\n\n"
    "RETURN VALUE:\n  None.\n\n"
    "EXAMPLE:\n  model.update()\n\n"
    "NOTES:\n"
    "  Model modifications are handled in a lazy fashion. A change such as a bound change\n"
    "  takes effect only at the next call of optimize() or update().";

// Without env the library gets a null target environment and the new Model is given the user
// environment of this one. With env, its library environment is checked first: if that is None,
// VelnorError with code -1 is raised even when the model itself has been freed. The returned Model
// owns the library copy, which is freed at once if it cannot be wrapped in a capsule.
const char kCopyDoc[] =
    "ROUTINE:\n  copy(env=None)\n\n"
    "PURPOSE:\n  Create an exact copy of a model.\n\n"
    "ARGUMENTS:\n  env: Environment to copy the model into.\n\n"
    "RETURN VALUE:\n  A copy of the model.\n\n"
    "EXAMPLE:\n  copy = model.copy()";

const char kGetAttrDoc[] =
    "ROUTINE:\n"
    "  getAttr(attrname), or\n"
    "  getAttr(attrname, objs)\n\n"
    "PURPOSE:\n  Query the value of an attribute: of the model, or of a list or dict of\n"
    "  modelling objects (variables, constraints, ...).\n\n"
    "ARGUMENTS:\n"
    "  attrname: The name of the attribute.\n"
    "  objs: A list or dict of modelling objects; without it a model attribute, or the\n"
    "    element attribute of every object of its kind, is read.\n\n"
    "RETURN VALUE:\n  The value of the model attribute, a list of values, or for a dict a\n"
    "  tupledict of values with the same keys.\n\n"
    "EXAMPLE:\n"
    "  print(model.getAttr(\"NumVars\"))\n"
    "  print(model.getAttr(\"X\", model.getVars()))";

// Has the same layout and the same needs as the list macro above: literal arguments, and
// hand-written indents after the first line. The example comes last, so whatever follows it within
// that argument ends the whole text.
#define VOV_DERIVED_DOC(routine, purpose, returns, example) \
  "ROUTINE:\n  " routine                                    \
  "\n\n"                                                    \
  "PURPOSE:\n  " purpose                                    \
  "\n\n"                                                    \
  "ARGUMENTS:\n  None.\n\n"                                 \
  "RETURN VALUE:\n  " returns                               \
  "\n\n"                                                    \
  "EXAMPLE:\n  " example

// The NOTES section travels inside the example argument, because the macro has no parameter for
// it; it must therefore stay at the end, after its own blank line.
const char kRelaxDoc[] = VOV_DERIVED_DOC(
    "relax()",
    "Return the relaxed version of the MIP model: all integrality restrictions, SOS\n"
    "  conditions and semi-continuous and semi-integer requirements on variables are\n"
    "  relaxed, and general constraints are removed.",
    "The relaxed model.",
    "relaxed = model.relax()\n\n"
    "NOTES:\n  For a model that is already continuous the result is the same as a copy.");
// Unlike convertToFixed(), this leaves the handles and caches of the model alone and returns a new
// Model. When the library refuses, the error is raised with its return code and takes its reason
// from the user environment, or from the model if there is none. A zero return code without a
// model raises code -1.
const char kFixedDoc[] = VOV_DERIVED_DOC("fixed()", "Return the fixed version of the MIP model.",
                                         "The fixed model.", "fixed = model.fixed()");
// The commit that comes first acts on the source model, so pending changes are applied there even
// if the library then refuses to presolve.
const char kPresolveDoc[] =
    VOV_DERIVED_DOC("presolve()", "Return the presolved version of the model.",
                    "The presolved model.", "presolved = model.presolve()");
const char kDualizeDoc[] = VOV_DERIVED_DOC("dualize()", "Return the dual version of the model.",
                                           "The dual model.", "dual = model.dualize()");
const char kFeasibilityDoc[] =
    VOV_DERIVED_DOC("feasibility()", "Return the feasibility version of the MIP model.",
                    "A copy of the given model with a cancelled objective function.",
                    "feasmodel = model.feasibility()");
const char kLinearizeDoc[] =
    VOV_DERIVED_DOC("linearize()", "Return the linearized version of the MIQP model.",
                    "The linearized model.", "linear = model.linearize()");
// No scenario number is passed to the library call, so the parameter has to be set beforehand, as
// the example does. Its second statement carries its own line break and indent.
const char kSingleScenarioModelDoc[] = VOV_DERIVED_DOC(
    "singleScenarioModel()",
    "Return a model that represents the single scenario of the multi-scenario MIP model\n"
    "  selected by the parameter \"ScenarioNumber\".",
    "The single-scenario model.",
    "model.Params.ScenarioNumber = 0\n  scenario = model.singleScenarioModel()");

#undef VOV_DERIVED_DOC

// Handles change along with the model. Rows the conversion adds get new Constr handles at the end
// of the existing cache: with 3 live constraints before and 5 rows after, indices 3 and 4 are
// appended. Cached SOS and general constraint handles are set to index -2 and their caches
// replaced by new empty lists, so a list object taken from the old cache is not emptied.
const char kConvertToFixedDoc[] =
    "ROUTINE:\n  convertToFixed()\n\n"
    "PURPOSE:\n  Convert MIP model in-place to its fixed equivalent.\n\n"
    "ARGUMENTS:\n  None.\n\n"
    "RETURN VALUE:\n  None\n\n"
    "EXAMPLE:\n  model.convertToFixed()\n  model.optimize()";

const char kTypenameDoc[] = "Kind name of the object: \"Model\".";
const char kTypeenumDoc[] = "Object kind code of a model in the attribute system: 0.";

}  // namespace vov::model
