// Member tables of module _model: Model with its 176 members in binding order, _ModelState, and
// the module-level finaliser functions. A member still to be built is a placeholder that raises
// NotImplementedError naming itself; building it means pointing its entry at the body.
#include "building.h"
#include "general.h"
#include "model.h"
#include "nonlinear.h"
#include "reporting.h"
#include "solving.h"

namespace vov::model {
namespace {

// A member body run under the Model's lock (ModelLock, model.h) and, with `step`, as one step
// (ModelStep).
template <auto F, bool step>
struct Locked;
// Splits a body's function pointer type into its result R and the arguments A that follow self, so
// call below can repeat the body's exact signature. A body declared as R f(py::handle, X, Y), for
// example, gives A = {X, Y}. The primary template is declared but never defined, so a body whose
// first parameter is not py::handle matches nothing here and fails to compile when it is put in
// the table. Since F is a template argument, every body gets a call function of its own, with the
// body fixed at compile time and no pointer to carry around at run time.
template <class R, class... A, R (*F)(py::handle, A...), bool step>
struct Locked<F, step> {
  // Stands in for the body in the member table. self stays a py::handle, which owns no reference,
  // so the caller must keep the object alive for the whole call. The other arguments arrive by
  // value or by reference, just as the body declares them, and are moved on. A body must therefore
  // not take a non-const lvalue reference: std::move yields an rvalue, which cannot bind to it,
  // and the row would not compile.
  static R call(py::handle self, A... args) {
    // step is a template parameter, so the branch not chosen is discarded at compile time. An
    // instantiation for a locked member holds no ModelStep code at all, and there is no flag to
    // test on each call.
    if constexpr (step) {
      // The lock is the first local because the step below is made from its capsule. Locals are
      // destroyed in reverse order, so on return and on an exception alike the step ends first,
      // while the lock is still held, and only then is the lock released. Swapping the two would
      // not compile, and releasing the lock early would let the step end outside it. Unlike the
      // other branch, this one takes the lock in both kinds of interpreter build, as the step
      // needs the capsule either way.
      rt::ModelLock lock(model_capsule(self));
      // reinterpret_borrow adds a reference of its own for the object handed over, so the
      // reference behind lock.capsule() is left as it was; reinterpret_steal would drop one count
      // too many when that object dies. The step must also keep a variable name: an unnamed
      // temporary would be destroyed at the semicolon, and the body would then run with no step
      // open.
      rt::ModelStep one_step(py::reinterpret_borrow<py::object>(lock.capsule()));
      // The pack expands to one move per argument, so with two arguments this is F(self,
      // std::move(a1), std::move(a2)). The result is fully built before the step and the lock are
      // destroyed, which means converting or copying it into R still happens under both. The
      // body's own parameters, which took over the moved values, are gone by then too, so
      // references they held are dropped inside the section. The same form also serves a body that
      // returns void.
      return F(self, std::move(args)...);
    } else {
#ifdef Py_GIL_DISABLED
      // Py_GIL_DISABLED is defined by free-threaded builds of CPython. In any other build this
      // line vanishes and call merely forwards to the body, so model_capsule(self) is not
      // evaluated here. A body bound with locked must therefore not count on the wrapper having
      // already fetched the capsule: whatever it needs from self it has to obtain itself. Code
      // added to this branch should be tried in both builds, since only one of them has a variable
      // named lock.
      rt::ModelLock lock(model_capsule(self));
#endif
      // (With the interpreter lock there is no section to take: the lock serialises already.)
      return F(self, std::move(args)...);
    }
  }
};

// rt::method of a body that runs under the Model's lock as one step: the members that build,
// commit, remove, and read or write through handle indices. Their work is whole for every other
// thread on the model even where their section is suspended.
template <auto F>
constexpr rt::Member stepped(const char *name, const char *signature, const char *doc = nullptr,
                             std::source_location loc = std::source_location::current()) {
  // Passes rt::method the wrapper's address in place of the body's; both have the same signature,
  // so the argument types seen there do not change. loc has to be handed on explicitly. As a
  // default argument, source_location::current() is evaluated where stepped is called, so it names
  // the row in the table, while a call to current() inside this function would give this one line
  // for every member. doc stays null for rows that pass none, such as _getVar.
  return rt::method<&Locked<F, true>::call>(name, signature, doc, loc);
}

// rt::method of a body that runs under the Model's lock only: the members that wait for another
// thread which may call members of the same Model (a solve and its callbacks, a background
// solve, tuning, the disposal that stops a background solve), or that run the caller's own code
// (generators, log callbacks, display) which may wait so; a step there could wait for itself.
// The hot adder addVar is one too: it settles other threads' steps itself (next_handle_slot) and
// takes a step only where it needs one, since its work from the cache's length to the new
// handle's append calls no Python code and waits for no lock, so that the lock alone keeps it
// whole.
template <auto F>
constexpr rt::Member locked(const char *name, const char *signature, const char *doc = nullptr,
                            std::source_location loc = std::source_location::current()) {
  // Differs from stepped only in the false, which selects the branch without ModelStep. Both
  // helpers take the same arguments in the same order, so a member moves from one kind to the
  // other by changing just the helper's name in its row. The compiler accepts either choice for
  // any body, so nothing but the rule above guards against a wrong one. When a body starts to run
  // a callback or to wait for a background solve, its row has to be looked at again.
  return rt::method<&Locked<F, false>::call>(name, signature, doc, loc);
}

// Members in the order the class binds them.
const rt::Member kModelMembers[] = {
    rt::shown_as(rt::static_method<model_new>("__new__", "cls, *args, **kwargs"),
                 "cls, name='', env=None, cmodel=None"),
    rt::method<model_init>("__init__", "self, name='', env=None, cmodel=None"),
    locked<model_dir>("__dir__", "self"),
    locked<model_mark_async_running>("_mark_async_running", "self"),
    locked<model_mark_async_done>("_mark_async_done", "self"),
    locked<model_raise_if_async_running>("_raise_if_async_running", "self"),
    locked<model_dispose>("dispose", "self", kDisposeDoc),
    rt::property<model_typename>("_typename", kTypenameDoc),
    rt::property<model_typeenum>("_typeenum", kTypeenumDoc),
    locked<model_close>("close", "self", kCloseDoc),
    stepped<model_enter>("__enter__", "self"),
    locked<model_exit>("__exit__", "self, exc_type, exc_value, traceback"),
    stepped<model_repr>("__repr__", "self"),
    locked<model_split_long_message>("_splitlongmessage", "self, longstring, sep=' ', length=90"),
    locked<model_display>("display", "self, obj=None"),
    stepped<model_getattr>("__getattr__", "self, name"),
    stepped<model_setattr>("__setattr__", "self, name, value"),
    stepped<model_setup>("_setup", "self, empty=False"),
    stepped<model_get_var>("_getVar", "self, j"),
    stepped<model_get_constr>("_getConstr", "self, i"),
    stepped<model_owns>("_owns", "self, object"),
    stepped<model_get_vars>("getVars", "self", kGetVarsDoc),
    stepped<model_get_constrs>("getConstrs", "self", kGetConstrsDoc),
    stepped<model_get_json_solution>("getJSONSolution", "self", kGetJSONSolutionDoc),
    stepped<model_get_soss>("getSOSs", "self", kGetSOSsDoc),
    stepped<model_get_qconstrs>("getQConstrs", "self", kGetQConstrsDoc),
    stepped<model_get_genconstrs>("getGenConstrs", "self", kGetGenConstrsDoc),
    stepped<model_get_nlconstrs>("getNLConstrs", "self", kGetNLConstrsDoc),
    stepped<model_get_var_by_name>("getVarByName", "self, name", kGetVarByNameDoc),
    stepped<model_get_constr_by_name>("getConstrByName", "self, name", kGetConstrByNameDoc),
    stepped<model_get_concurrent_env>("getConcurrentEnv", "self, num", kGetConcurrentEnvDoc),
    stepped<model_discard_concurrent_envs>("discardConcurrentEnvs", "self",
                                           kDiscardConcurrentEnvsDoc),
    stepped<model_get_multiobj_env>("getMultiobjEnv", "self, num", kGetMultiobjEnvDoc),
    stepped<model_discard_multiobj_envs>("discardMultiobjEnvs", "self", kDiscardMultiobjEnvsDoc),
    locked<model_optimize>("optimize", "self, callback=None, wheres=None", kOptimizeDoc),
    locked<model_optimize_async>("optimizeAsync", "self, callback=None, wheres=None",
                                 kOptimizeAsyncDoc),
    locked<model_sync>("sync", "self", kSyncDoc),
    locked<model_optimize_batch>("optimizeBatch", "self", kOptimizeBatchDoc),
    locked<model_compute_iis>("computeIIS", "self, callback=None, wheres=None", kComputeIISDoc),
    locked<model_tune>("tune", "self, callback=None", kTuneDoc),
    locked<model_get_tune_result>("getTuneResult", "self, i", kGetTuneResultDoc),
    locked<model_write_tune_result>("writeTuneResult", "self, result, filename"),
    stepped<model_remove>("remove", "self, items", kRemoveDoc),
    stepped<model_removeone>("_removeone", "self, item"),
    stepped<model_reset>("reset", "self, clearall=0", kResetDoc),
    stepped<model_update>("update", "self", kUpdateDoc),
    stepped<model_copy>("copy", "self, env=None", kCopyDoc),
    locked<model_write>("write", "self, filename", kWriteDoc),
    stepped<model_get_param_info>("getParamInfo", "self, paramname", kGetParamInfoDoc),
    stepped<model_set_objective>("setObjective", "self, expr, sense=None", kSetObjectiveDoc),
    stepped<model_set_objective_n>(
        "setObjectiveN",
        "self, expr, index, priority=0, weight=1.0, abstol=1e-6, reltol=0.0, name=''",
        kSetObjectiveNDoc),
    stepped<model_get_objective>("getObjective", "self, index=None", kGetObjectiveDoc),
    stepped<model_set_pwl_obj>("setPWLObj", "self, var, x, y", kSetPWLObjDoc),
    stepped<model_get_pwl_obj>("getPWLObj", "self, var", kGetPWLObjDoc),
    stepped<model_set_nlobj>("setNLObj", "self, nle", kSetNLObjDoc),
    stepped<model_set_nlobj_adv>("setNLObjAdv", "self, opcode, data, parent"),
    stepped<model_get_nlobj>("getNLObj", "self", kGetNLObjDoc),
    stepped<model_get_nlobj_adv>("getNLObjAdv", "self"),
    stepped<model_del_nlobj>("delNLObj", "self", kDelNLObjDoc),
    stepped<model_set_param>("setParam", "self, paramname, newval", kSetParamDoc),
    stepped<model_reset_params>("resetParams", "self", kResetParamsDoc),
    locked<model_read>("read", "self, filename", kReadDoc),
    stepped<model_attribute_index_list>("_attribute_index_list", "self, attrsize"),
    stepped<model_get_attr>("getAttr", "self, attrname, objs=None", kGetAttrDoc),
    stepped<model_set_attr>("setAttr", "self, attrname, arg1, arg2=None", kSetAttrDoc),
    stepped<model_prefetch_attr>("prefetchAttr", "self, attrname"),
    locked<model_message>("message", "self, msg", kMessageDoc),
    stepped<model_relax>("relax", "self", kRelaxDoc),
    stepped<model_fixed>("fixed", "self", kFixedDoc),
    stepped<model_has_pending_deletions>("_has_pending_deletions", "self"),
    stepped<model_convert_to_fixed>("convertToFixed", "self", kConvertToFixedDoc),
    stepped<model_presolve>("presolve", "self", kPresolveDoc),
    stepped<model_dualize>("dualize", "self", kDualizeDoc),
    stepped<model_feasibility>("feasibility", "self", kFeasibilityDoc),
    stepped<model_linearize>("linearize", "self", kLinearizeDoc),
    stepped<model_single_scenario>("singleScenarioModel", "self", kSingleScenarioModelDoc),
    stepped<model_feasrelax_backend>(
        "_feasrelax",
        "self, relaxobjtype, minrelax, vlen, clen, vars, lbpen, ubpen, constrs, rhspen"),
    stepped<model_feasrelax_s>("feasRelaxS", "self, relaxobjtype, minrelax, vrelax, crelax",
                               kFeasRelaxSDoc),
    stepped<model_feasrelax>("feasRelax",
                             "self, relaxobjtype, minrelax, vars, lbpen, ubpen, constrs, rhspen",
                             kFeasRelaxDoc),
    locked<model_print_attr>("printAttr", "self, attrname, filter='*'", kPrintAttrDoc),
    stepped<model_get_constr_name>("_getConstrName", "self, index"),
    locked<model_print_quality>("printQuality", "self", kPrintQualityDoc),
    locked<model_print_stats>("printStats", "self", kPrintStatsDoc),
    locked<model_add_var>(
        "addVar", "self, lb=0.0, ub=1e100, obj=0.0, vtype='C', name='', column=None", kAddVarDoc),
    rt::shown_as(stepped<model_add_vars>("addVars", "self, *indexes, **kwargs", kAddVarsDoc),
                 "self, *indexes, lb=0.0, ub=VLN.INFINITY, obj=0.0, vtype=VLN.CONTINUOUS, "
                 "name=''"),
    stepped<model_add_mvar>(
        "addMVar", "self, shape, lb=None, ub=None, obj=None, vtype=None, name=None", kAddMVarDoc),
    stepped<model_add_lconstr>("addLConstr", "self, lhs, sense=None, rhs=None, name=''",
                               kAddLConstrDoc),
    stepped<model_add_constr_backend>("_addConstr", "self, expr, sense, lower, upper, name"),
    stepped<model_add_ndconstr>("_addNDConstr", "self, ndle, sense, name"),
    stepped<model_add_ndqconstr>("_addNDQConstr", "self, ndqe, sense, name"),
    stepped<model_add_constr>("addConstr", "self, lhs, name=''", kAddConstrDoc),
    stepped<model_add_qconstr>("addQConstr", "self, lhs, sense=None, rhs=None, name=''",
                               kAddQConstrDoc),
    stepped<model_add_range>("addRange", "self, expr, lower, upper, name=''", kAddRangeDoc),
    locked<model_add_constrs>("addConstrs", "self, constrs, name=''", kAddConstrsDoc),
    stepped<model_create_x>("_createX", "self, x"),
    stepped<model_add_mconstr>("addMConstr", "self, A, x, sense, b, name=''", kAddMConstrDoc),
    stepped<model_add_mqconstr>("addMQConstr",
                                "self, Q, c, sense, rhs, xQ_L=None, xQ_R=None, xc=None, name=''",
                                kAddMQConstrDoc),
    stepped<model_get_a>("getA", "self", kGetADoc),
    stepped<model_get_q>("getQ", "self", kGetQDoc),
    stepped<model_get_qcmatrices>("getQCMatrices", "self, qc", kGetQCMatricesDoc),
    stepped<model_set_mobjective>("setMObjective",
                                  "self, Q, c, constant, xQ_L=None, xQ_R=None, xc=None, sense=None",
                                  kSetMObjectiveDoc),
    stepped<model_add_sos>("addSOS", "self, type, vars, wts=None", kAddSOSDoc),
    stepped<model_add_genconstr_max>(
        "addGenConstrMax", "self, resvar, vars, constant=None, name=''", kAddGenConstrMaxDoc),
    stepped<model_add_genconstr_min>(
        "addGenConstrMin", "self, resvar, vars, constant=None, name=''", kAddGenConstrMinDoc),
    stepped<model_add_genconstr_abs>("addGenConstrAbs", "self, resvar, argvar, name=''",
                                     kAddGenConstrAbsDoc),
    stepped<model_add_genconstr_and>("addGenConstrAnd", "self, resvar, vars, name=''",
                                     kAddGenConstrAndDoc),
    stepped<model_add_genconstr_or>("addGenConstrOr", "self, resvar, vars, name=''",
                                    kAddGenConstrOrDoc),
    stepped<model_add_genconstr_norm>("addGenConstrNorm", "self, resvar, vars, which, name=''",
                                      kAddGenConstrNormDoc),
    stepped<model_add_genconstr_nl>("addGenConstrNL", "self, resvar, nle, name=''",
                                    kAddGenConstrNLDoc),
    stepped<model_add_genconstr_nl_adv>(
        "addGenConstrNLAdv", "self, resvar, opcode, data, parent, name=''", kAddGenConstrNLAdvDoc),
    stepped<model_add_one_genconstrnl_adv>("_add_one_genconstrnl_adv",
                                           "self, resvar, opcode, data, parent, name"),
    stepped<model_add_one_nlconstr>("_add_one_nlconstr", "self, lhs, sense, rhs, name"),
    stepped<model_add_mnlconstr_zerorhs>("_add_mnlconstr_zerorhs", "self, lhs, sense, name"),
    stepped<model_add_nlconstr>("addNLConstr", "self, lhs, sense, rhs, name=''", kAddNLConstrDoc),
    stepped<model_add_nlconstr_adv>(
        "addNLConstrAdv", "self, opcode, data, parent, sense, rhs, name=''", kAddNLConstrAdvDoc),
    stepped<model_get_nlconstr_lhs>("getNLConstrLHS", "self, nlc", kGetNLConstrLHSDoc),
    stepped<model_get_nlconstr_lhs_adv>("getNLConstrLHSAdv", "self, nlc", kGetNLConstrLHSAdvDoc),
    stepped<model_add_genconstr_indicator>(
        "addGenConstrIndicator", "self, binvar, binval, lhs, sense=None, rhs=None, name=''",
        kAddGenConstrIndicatorDoc),
    stepped<model_add_single_genconstr_indicator>(
        "_addSingleGenConstrIndicator", "self, binvar, binval, myvars, mycoeffs, sense, rhs, name"),
    stepped<model_add_nd_genconstr_indicator>("_addNDGenConstrIndicator",
                                              "self, binvar, binval, lhs, sense, rhs, name"),
    stepped<model_add_genconstr_pwl>("addGenConstrPWL", "self, xvar, yvar, xpts, ypts, name=''",
                                     kAddGenConstrPWLDoc),
    stepped<model_add_genconstr_poly>(
        "addGenConstrPoly", "self, xvar, yvar, p, name='', options=''", kAddGenConstrPolyDoc),
    stepped<model_add_function<kExpKind>>(
        "addGenConstrExp", "self, xvar, yvar, name='', options=''", kAddGenConstrExpDoc),
    stepped<model_add_function<kLogisticKind>>(
        "addGenConstrLogistic", "self, xvar, yvar, name='', options=''", kAddGenConstrLogisticDoc),
    stepped<model_add_function_a<kExpAKind>>(
        "addGenConstrExpA", "self, xvar, yvar, a, name='', options=''", kAddGenConstrExpADoc),
    stepped<model_add_function<kLogKind>>(
        "addGenConstrLog", "self, xvar, yvar, name='', options=''", kAddGenConstrLogDoc),
    stepped<model_add_function_a<kLogAKind>>(
        "addGenConstrLogA", "self, xvar, yvar, a, name='', options=''", kAddGenConstrLogADoc),
    stepped<model_add_function_a<kPowKind>>(
        "addGenConstrPow", "self, xvar, yvar, a, name='', options=''", kAddGenConstrPowDoc),
    stepped<model_add_function<kSinKind>>(
        "addGenConstrSin", "self, xvar, yvar, name='', options=''", kAddGenConstrSinDoc),
    stepped<model_add_function<kCosKind>>(
        "addGenConstrCos", "self, xvar, yvar, name='', options=''", kAddGenConstrCosDoc),
    stepped<model_add_function<kTanKind>>(
        "addGenConstrTan", "self, xvar, yvar, name='', options=''", kAddGenConstrTanDoc),
    stepped<model_get_coeff>("getCoeff", "self, constr, var", kGetCoeffDoc),
    stepped<model_chg_coeff>("chgCoeff", "self, constr, var, newvalue", kChgCoeffDoc),
    stepped<model_get_col>("getCol", "self, var", kGetColDoc),
    stepped<model_get_row>("getRow", "self, constr", kGetRowDoc),
    stepped<model_get_sos>("getSOS", "self, sos", kGetSOSDoc),
    stepped<model_get_qcrow>("getQCRow", "self, qc", kGetQCRowDoc),
    stepped<model_get_genconstr_max>("getGenConstrMax", "self, genconstr", kGetGenConstrMaxDoc),
    stepped<model_get_genconstr_min>("getGenConstrMin", "self, genconstr", kGetGenConstrMinDoc),
    stepped<model_get_genconstr_abs>("getGenConstrAbs", "self, genconstr", kGetGenConstrAbsDoc),
    stepped<model_get_genconstr_and>("getGenConstrAnd", "self, genconstr", kGetGenConstrAndDoc),
    stepped<model_get_genconstr_or>("getGenConstrOr", "self, genconstr", kGetGenConstrOrDoc),
    stepped<model_get_genconstr_norm>("getGenConstrNorm", "self, genconstr", kGetGenConstrNormDoc),
    stepped<model_get_genconstr_nl>("getGenConstrNL", "self, genconstr", kGetGenConstrNLDoc),
    stepped<model_get_genconstr_nl_adv>("getGenConstrNLAdv", "self, genconstr",
                                        kGetGenConstrNLAdvDoc),
    stepped<model_get_one_genconstrnl_adv>("_get_one_genconstrnl_adv", "self, genconstr"),
    stepped<model_get_genconstr_indicator>("getGenConstrIndicator", "self, genconstr",
                                           kGetGenConstrIndicatorDoc),
    stepped<model_get_genconstr_pwl>("getGenConstrPWL", "self, genconstr", kGetGenConstrPWLDoc),
    stepped<model_get_genconstr_poly>("getGenConstrPoly", "self, genconstr", kGetGenConstrPolyDoc),
    stepped<model_get_function<kExpKind>>("getGenConstrExp", "self, genconstr",
                                          kGetGenConstrExpDoc),
    stepped<model_get_function<kExpAKind>>("getGenConstrExpA", "self, genconstr",
                                           kGetGenConstrExpADoc),
    stepped<model_get_function<kLogKind>>("getGenConstrLog", "self, genconstr",
                                          kGetGenConstrLogDoc),
    stepped<model_get_function<kLogAKind>>("getGenConstrLogA", "self, genconstr",
                                           kGetGenConstrLogADoc),
    stepped<model_get_function<kPowKind>>("getGenConstrPow", "self, genconstr",
                                          kGetGenConstrPowDoc),
    stepped<model_get_function<kLogisticKind>>("getGenConstrLogistic", "self, genconstr",
                                               kGetGenConstrLogisticDoc),
    stepped<model_get_function<kSinKind>>("getGenConstrSin", "self, genconstr",
                                          kGetGenConstrSinDoc),
    stepped<model_get_function<kCosKind>>("getGenConstrCos", "self, genconstr",
                                          kGetGenConstrCosDoc),
    stepped<model_get_function<kTanKind>>("getGenConstrTan", "self, genconstr",
                                          kGetGenConstrTanDoc),
    locked<model_terminate>("terminate", "self", kTerminateDoc),
    stepped<model_singular_vectors>("singularVectors", "self"),
    stepped<model_basis_head>("basisHead", "self"),
    stepped<model_cb_proceed>("cbProceed", "self", kCbProceedDoc),
    stepped<model_cb_stop_one_multiobj>("cbStopOneMultiObj", "self, objnum", kCbStopOneMultiObjDoc),
    stepped<model_cb_get>("cbGet", "self, what", kCbGetDoc),
    stepped<model_cb_set_param>("cbSetParam", "self, paramname, newval", kCbSetParamDoc),
    stepped<model_cb_get_node_rel>("cbGetNodeRel", "self, vars", kCbGetNodeRelDoc),
    stepped<model_cb_get_solution>("cbGetSolution", "self, vars", kCbGetSolutionDoc),
    stepped<model_cb_set_solution>("cbSetSolution", "self, vars, solution", kCbSetSolutionDoc),
    stepped<model_cb_use_solution>("cbUseSolution", "self", kCbUseSolutionDoc),
    stepped<model_cb_cut>("cbCut", "self, lhs, sense=None, rhs=None", kCbCutDoc),
    stepped<model_cb_lazy>("cbLazy", "self, lhs, sense=None, rhs=None", kCbLazyDoc),
    stepped<model_cb_cut_or_lazy>("_cbCutOrLazy", "self, lhs, sense, isCut"),
    stepped<model_getupdatemode>("_getupdatemode", "self"),
    stepped<model_add_qpterms>("addQPTerms", "self, expr", kAddQPTermsDoc),
    stepped<model_get_qpterms>("getQPTerms", "self", kGetQPTermsDoc),
    stepped<model_del_qpterms>("delQPTerms", "self", kDelQPTermsDoc),
};

// Ties the class name, the table and the class doc together. In the table, __new__, __init__,
// _typename and _typeenum are bound straight through rt, so they run with neither lock nor step
// from Locked. The function constraints share templates: all nine getters are model_get_function
// with a kind, while the adders use model_add_function, or model_add_function_a for the three that
// take an extra argument a (ExpA, LogA and Pow). The Python name and the kind are separate entries
// in a row, so a row copied for a new function needs both changed; a mismatch still compiles.
const rt::ClassDef kModel{"Model", "object", kModelMembers, kModelDoc};

// Bound with plain rt::method, not with stepped or locked. Both of those call model_capsule(self)
// and so expect self to be a Model, whereas self here is the _ModelState being initialised. A
// member added to this table has to keep to the same form, and if it touches data shared with a
// Model it must arrange its own locking.
const rt::Member kStateMembers[] = {
    rt::method<state_init>("__init__", "self"),
};

// The second field is null here but "object" in kModel, and the doc is null as well, so code that
// reads a ClassDef has to accept null in both places. The table must be defined above this line,
// because the definition names it directly.
const rt::ClassDef kModelState{"_ModelState", nullptr, kStateMembers, nullptr};

// These are free functions, so they are bound with rt::def and their signatures have no self. None
// of them is given the Model: each receives the pieces it works on as arguments, such as the
// cmodel, the state and the environments for _finalize_model. Locked cannot wrap them as it does
// the members, since there is no Model to take a capsule from, and no ModelLock is taken on their
// behalf here. The two finalisers each list six names, written as adjacent string literals that
// the compiler joins, so a literal that ends in the middle of a list must keep its comma and
// space.
const rt::FunctionDef kCompanions[] = {
    rt::def<clear_env_list>("_clear_env_list", "envs"),
    rt::def<finalize_model>("_finalize_model",
                            "cmodel, model_state, user_env, model_env, concurrent_envs, "
                            "multiobj_envs"),
    rt::def<finalize_objects>("_finalize_objects",
                              "internal_vars, constrs, sos, qconstrs, nlconstrs, genconstrs"),
};

}  // namespace

// The tables sit in an unnamed namespace and have internal linkage, so other source files can
// reach them only through this function and the two after it. Keeping the tables private means
// rows can be reordered or rewritten without touching any header.
const rt::ClassDef &model_class() {
  // Returns a reference to an object with static storage duration, so callers may keep it for the
  // life of the program and must not free it. kModel is const but not declared constinit, so
  // nothing here promises that it is built at compile time. Call this after static initialisation
  // has finished, not from the initialiser of a global in another source file, where the order is
  // unspecified.
  return kModel;
}
// Kept apart from model_class because _ModelState is a class of its own with its own table, not a
// member of Model. The same rules on lifetime and on the time of the first call hold for its
// reference.
const rt::ClassDef &model_state_class() {
  return kModelState;
}
// Returns a view and not a copy. The span owns nothing, but it points into a static array, so it
// stays valid after the return. Its elements are const, so a caller can walk the definitions but
// not alter them.
std::span<const rt::FunctionDef> companion_functions() {
  // The span takes its length from the array type, which is three entries now. A function added to
  // kCompanions is therefore included without a count to update, as long as kCompanions remains a
  // real array and is not turned into a pointer.
  return kCompanions;
}

}  // namespace vov::model
