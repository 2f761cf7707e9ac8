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

// Members in the order the class binds them; the comment after a placeholder names the subsystem
// that builds it (6 building, 7 solving and attributes, 8 general constraints, 14 matrix form).
const rt::Member kModelMembers[] = {
    rt::static_method<model_new>("__new__", "cls, *args, **kwargs"),
    rt::method<model_init>("__init__", "self, name='', env=None, cmodel=None"),
    rt::method<model_dir>("__dir__", "self"),
    rt::method<model_mark_async_running>("_mark_async_running", "self"),
    rt::method<model_mark_async_done>("_mark_async_done", "self"),
    rt::method<model_raise_if_async_running>("_raise_if_async_running", "self"),
    rt::method<model_dispose>("dispose", "self", kDisposeDoc),
    rt::property<model_typename>("_typename", kTypenameDoc),
    rt::property<model_typeenum>("_typeenum", kTypeenumDoc),
    rt::method<model_close>("close", "self", kCloseDoc),
    rt::method<model_enter>("__enter__", "self"),
    rt::method<model_exit>("__exit__", "self, exc_type, exc_value, traceback"),
    rt::method<model_repr>("__repr__", "self"),
    rt::method<model_split_long_message>("_splitlongmessage",
                                         "self, longstring, sep=' ', length=90"),
    rt::method<model_display>("display", "self, obj=None", kDisplayDoc),
    rt::method<model_getattr>("__getattr__", "self, name"),
    rt::method<model_setattr>("__setattr__", "self, name, value"),
    rt::method<model_setup>("_setup", "self, empty=False"),
    rt::method<model_get_var>("_getVar", "self, j"),
    rt::method<model_get_constr>("_getConstr", "self, i"),
    rt::method<model_owns>("_owns", "self, object"),
    rt::method<model_get_vars>("getVars", "self", kGetVarsDoc),
    rt::method<model_get_constrs>("getConstrs", "self", kGetConstrsDoc),
    rt::method<model_get_json_solution>("getJSONSolution", "self", kGetJSONSolutionDoc),
    rt::method<model_get_soss>("getSOSs", "self", kGetSOSsDoc),
    rt::method<model_get_qconstrs>("getQConstrs", "self", kGetQConstrsDoc),
    rt::method<model_get_genconstrs>("getGenConstrs", "self", kGetGenConstrsDoc),
    rt::method<model_get_nlconstrs>("getNLConstrs", "self", kGetNLConstrsDoc),
    rt::method<model_get_var_by_name>("getVarByName", "self, name", kGetVarByNameDoc),
    rt::method<model_get_constr_by_name>("getConstrByName", "self, name", kGetConstrByNameDoc),
    rt::method<model_get_concurrent_env>("getConcurrentEnv", "self, num", kGetConcurrentEnvDoc),
    rt::method<model_discard_concurrent_envs>("discardConcurrentEnvs", "self",
                                              kDiscardConcurrentEnvsDoc),
    rt::method<model_get_multiobj_env>("getMultiobjEnv", "self, num", kGetMultiobjEnvDoc),
    rt::method<model_discard_multiobj_envs>("discardMultiobjEnvs", "self", kDiscardMultiobjEnvsDoc),
    rt::method<model_optimize>("optimize", "self, callback=None, wheres=None", kOptimizeDoc),
    rt::method<model_optimize_async>("optimizeAsync", "self, callback=None, wheres=None",
                                     kOptimizeAsyncDoc),
    rt::method<model_sync>("sync", "self", kSyncDoc),
    rt::method<model_optimize_batch>("optimizeBatch", "self", kOptimizeBatchDoc),
    rt::method<model_compute_iis>("computeIIS", "self, callback=None, wheres=None", kComputeIISDoc),
    rt::method<model_tune>("tune", "self, callback=None", kTuneDoc),
    rt::method<model_get_tune_result>("getTuneResult", "self, i", kGetTuneResultDoc),
    rt::method<model_write_tune_result>("writeTuneResult", "self, result, filename",
                                        kWriteTuneResultDoc),
    rt::method<model_remove>("remove", "self, items", kRemoveDoc),
    rt::method<model_removeone>("_removeone", "self, item"),
    rt::method<model_reset>("reset", "self, clearall=0", kResetDoc),
    rt::method<model_update>("update", "self", kUpdateDoc),
    rt::method<model_copy>("copy", "self, env=None", kCopyDoc),
    rt::method<model_write>("write", "self, filename", kWriteDoc),
    rt::method<model_get_param_info>("getParamInfo", "self, paramname", kGetParamInfoDoc),
    rt::method<model_set_objective>("setObjective", "self, expr, sense=None", kSetObjectiveDoc),
    rt::method<model_set_objective_n>(
        "setObjectiveN",
        "self, expr, index, priority=0, weight=1.0, abstol=1e-6, reltol=0.0, name=''",
        kSetObjectiveNDoc),
    rt::method<model_get_objective>("getObjective", "self, index=None", kGetObjectiveDoc),
    rt::method<model_set_pwl_obj>("setPWLObj", "self, var, x, y", kSetPWLObjDoc),
    rt::method<model_get_pwl_obj>("getPWLObj", "self, var", kGetPWLObjDoc),
    rt::method<model_set_nlobj>("setNLObj", "self, nle", kSetNLObjDoc),
    rt::method<model_set_nlobj_adv>("setNLObjAdv", "self, opcode, data, parent"),
    rt::method<model_get_nlobj>("getNLObj", "self", kGetNLObjDoc),
    rt::method<model_get_nlobj_adv>("getNLObjAdv", "self"),
    rt::method<model_del_nlobj>("delNLObj", "self", kDelNLObjDoc),
    rt::method<model_set_param>("setParam", "self, paramname, newval", kSetParamDoc),
    rt::method<model_reset_params>("resetParams", "self", kResetParamsDoc),
    rt::method<model_read>("read", "self, filename", kReadDoc),
    rt::method<model_attribute_index_list>("_attribute_index_list", "self, attrsize"),
    rt::method<model_get_attr>("getAttr", "self, attrname, objs=None", kGetAttrDoc),
    rt::method<model_set_attr>("setAttr", "self, attrname, arg1, arg2=None", kSetAttrDoc),
    rt::method<model_prefetch_attr>("prefetchAttr", "self, attrname"),
    rt::method<model_message>("message", "self, msg", kMessageDoc),
    rt::method<model_relax>("relax", "self", kRelaxDoc),
    rt::method<model_fixed>("fixed", "self", kFixedDoc),
    rt::method<model_has_pending_deletions>("_has_pending_deletions", "self"),
    rt::method<model_convert_to_fixed>("convertToFixed", "self", kConvertToFixedDoc),
    rt::method<model_presolve>("presolve", "self", kPresolveDoc),
    rt::method<model_dualize>("dualize", "self", kDualizeDoc),
    rt::method<model_feasibility>("feasibility", "self", kFeasibilityDoc),
    rt::method<model_linearize>("linearize", "self", kLinearizeDoc),
    rt::method<model_single_scenario>("singleScenarioModel", "self", kSingleScenarioModelDoc),
    rt::method<model_feasrelax_backend>(
        "_feasrelax",
        "self, relaxobjtype, minrelax, vlen, clen, vars, lbpen, ubpen, constrs, rhspen"),
    rt::method<model_feasrelax_s>("feasRelaxS", "self, relaxobjtype, minrelax, vrelax, crelax",
                                  kFeasRelaxSDoc),
    rt::method<model_feasrelax>("feasRelax",
                                "self, relaxobjtype, minrelax, vars, lbpen, ubpen, constrs, rhspen",
                                kFeasRelaxDoc),
    rt::method<model_print_attr>("printAttr", "self, attrname, filter='*'", kPrintAttrDoc),
    rt::method<model_get_constr_name>("_getConstrName", "self, index"),
    rt::method<model_print_quality>("printQuality", "self", kPrintQualityDoc),
    rt::method<model_print_stats>("printStats", "self", kPrintStatsDoc),
    rt::method<model_add_var>(
        "addVar", "self, lb=0.0, ub=1e100, obj=0.0, vtype='C', name='', column=None", kAddVarDoc),
    rt::method<model_add_vars>("addVars", "self, *indexes, **kwargs", kAddVarsDoc),
    rt::method<model_add_mvar>(
        "addMVar", "self, shape, lb=None, ub=None, obj=None, vtype=None, name=None", kAddMVarDoc),
    rt::method<model_add_lconstr>("addLConstr", "self, lhs, sense=None, rhs=None, name=''",
                                  kAddLConstrDoc),
    rt::method<model_add_constr_backend>("_addConstr", "self, expr, sense, lower, upper, name"),
    rt::method<model_add_ndconstr>("_addNDConstr", "self, ndle, sense, name"),
    rt::method<model_add_ndqconstr>("_addNDQConstr", "self, ndqe, sense, name"),
    rt::method<model_add_constr>("addConstr", "self, lhs, name=''", kAddConstrDoc),
    rt::method<model_add_qconstr>("addQConstr", "self, lhs, sense=None, rhs=None, name=''",
                                  kAddQConstrDoc),
    rt::method<model_add_range>("addRange", "self, expr, lower, upper, name=''", kAddRangeDoc),
    rt::method<model_add_constrs>("addConstrs", "self, constrs, name=''", kAddConstrsDoc),
    rt::method<model_create_x>("_createX", "self, x"),
    rt::method<model_add_mconstr>("addMConstr", "self, A, x, sense, b, name=''", kAddMConstrDoc),
    rt::method<model_add_mqconstr>("addMQConstr",
                                   "self, Q, c, sense, rhs, xQ_L=None, xQ_R=None, xc=None, name=''",
                                   kAddMQConstrDoc),
    rt::method<model_get_a>("getA", "self", kGetADoc),
    rt::method<model_get_q>("getQ", "self", kGetQDoc),
    rt::method<model_get_qcmatrices>("getQCMatrices", "self, qc", kGetQCMatricesDoc),
    rt::method<model_set_mobjective>(
        "setMObjective", "self, Q, c, constant, xQ_L=None, xQ_R=None, xc=None, sense=None",
        kSetMObjectiveDoc),
    rt::method<model_add_sos>("addSOS", "self, type, vars, wts=None", kAddSOSDoc),
    rt::method<model_add_genconstr_max>(
        "addGenConstrMax", "self, resvar, vars, constant=None, name=''", kAddGenConstrMaxDoc),
    rt::method<model_add_genconstr_min>(
        "addGenConstrMin", "self, resvar, vars, constant=None, name=''", kAddGenConstrMinDoc),
    rt::method<model_add_genconstr_abs>("addGenConstrAbs", "self, resvar, argvar, name=''",
                                        kAddGenConstrAbsDoc),
    rt::method<model_add_genconstr_and>("addGenConstrAnd", "self, resvar, vars, name=''",
                                        kAddGenConstrAndDoc),
    rt::method<model_add_genconstr_or>("addGenConstrOr", "self, resvar, vars, name=''",
                                       kAddGenConstrOrDoc),
    rt::method<model_add_genconstr_norm>("addGenConstrNorm", "self, resvar, vars, which, name=''",
                                         kAddGenConstrNormDoc),
    rt::method<model_add_genconstr_nl>("addGenConstrNL", "self, resvar, nle, name=''",
                                       kAddGenConstrNLDoc),
    rt::method<model_add_genconstr_nl_adv>(
        "addGenConstrNLAdv", "self, resvar, opcode, data, parent, name=''", kAddGenConstrNLAdvDoc),
    rt::method<model_add_one_genconstrnl_adv>("_add_one_genconstrnl_adv",
                                              "self, resvar, opcode, data, parent, name"),
    rt::method<model_add_one_nlconstr>("_add_one_nlconstr", "self, lhs, sense, rhs, name"),
    rt::method<model_add_mnlconstr_zerorhs>("_add_mnlconstr_zerorhs", "self, lhs, sense, name"),
    rt::method<model_add_nlconstr>("addNLConstr", "self, lhs, sense, rhs, name=''",
                                   kAddNLConstrDoc),
    rt::method<model_add_nlconstr_adv>(
        "addNLConstrAdv", "self, opcode, data, parent, sense, rhs, name=''", kAddNLConstrAdvDoc),
    rt::method<model_get_nlconstr_lhs>("getNLConstrLHS", "self, nlc", kGetNLConstrLHSDoc),
    rt::method<model_get_nlconstr_lhs_adv>("getNLConstrLHSAdv", "self, nlc", kGetNLConstrLHSAdvDoc),
    rt::method<model_add_genconstr_indicator>(
        "addGenConstrIndicator", "self, binvar, binval, lhs, sense=None, rhs=None, name=''",
        kAddGenConstrIndicatorDoc),
    rt::method<model_add_single_genconstr_indicator>(
        "_addSingleGenConstrIndicator", "self, binvar, binval, myvars, mycoeffs, sense, rhs, name"),
    rt::method<model_add_nd_genconstr_indicator>("_addNDGenConstrIndicator",
                                                 "self, binvar, binval, lhs, sense, rhs, name"),
    rt::method<model_add_genconstr_pwl>("addGenConstrPWL", "self, xvar, yvar, xpts, ypts, name=''",
                                        kAddGenConstrPWLDoc),
    rt::method<model_add_genconstr_poly>(
        "addGenConstrPoly", "self, xvar, yvar, p, name='', options=''", kAddGenConstrPolyDoc),
    rt::method<model_add_function<kExpKind>>(
        "addGenConstrExp", "self, xvar, yvar, name='', options=''", kAddGenConstrExpDoc),
    rt::method<model_add_function<kLogisticKind>>(
        "addGenConstrLogistic", "self, xvar, yvar, name='', options=''", kAddGenConstrLogisticDoc),
    rt::method<model_add_function_a<kExpAKind>>(
        "addGenConstrExpA", "self, xvar, yvar, a, name='', options=''", kAddGenConstrExpADoc),
    rt::method<model_add_function<kLogKind>>(
        "addGenConstrLog", "self, xvar, yvar, name='', options=''", kAddGenConstrLogDoc),
    rt::method<model_add_function_a<kLogAKind>>(
        "addGenConstrLogA", "self, xvar, yvar, a, name='', options=''", kAddGenConstrLogADoc),
    rt::method<model_add_function_a<kPowKind>>(
        "addGenConstrPow", "self, xvar, yvar, a, name='', options=''", kAddGenConstrPowDoc),
    rt::method<model_add_function<kSinKind>>(
        "addGenConstrSin", "self, xvar, yvar, name='', options=''", kAddGenConstrSinDoc),
    rt::method<model_add_function<kCosKind>>(
        "addGenConstrCos", "self, xvar, yvar, name='', options=''", kAddGenConstrCosDoc),
    rt::method<model_add_function<kTanKind>>(
        "addGenConstrTan", "self, xvar, yvar, name='', options=''", kAddGenConstrTanDoc),
    rt::method<model_get_coeff>("getCoeff", "self, constr, var", kGetCoeffDoc),
    rt::method<model_chg_coeff>("chgCoeff", "self, constr, var, newvalue", kChgCoeffDoc),
    rt::method<model_get_col>("getCol", "self, var", kGetColDoc),
    rt::method<model_get_row>("getRow", "self, constr", kGetRowDoc),
    rt::method<model_get_sos>("getSOS", "self, sos", kGetSOSDoc),
    rt::method<model_get_qcrow>("getQCRow", "self, qc", kGetQCRowDoc),
    rt::method<model_get_genconstr_max>("getGenConstrMax", "self, genconstr", kGetGenConstrMaxDoc),
    rt::method<model_get_genconstr_min>("getGenConstrMin", "self, genconstr", kGetGenConstrMinDoc),
    rt::method<model_get_genconstr_abs>("getGenConstrAbs", "self, genconstr", kGetGenConstrAbsDoc),
    rt::method<model_get_genconstr_and>("getGenConstrAnd", "self, genconstr", kGetGenConstrAndDoc),
    rt::method<model_get_genconstr_or>("getGenConstrOr", "self, genconstr", kGetGenConstrOrDoc),
    rt::method<model_get_genconstr_norm>("getGenConstrNorm", "self, genconstr",
                                         kGetGenConstrNormDoc),
    rt::method<model_get_genconstr_nl>("getGenConstrNL", "self, genconstr", kGetGenConstrNLDoc),
    rt::method<model_get_genconstr_nl_adv>("getGenConstrNLAdv", "self, genconstr",
                                           kGetGenConstrNLAdvDoc),
    rt::method<model_get_one_genconstrnl_adv>("_get_one_genconstrnl_adv", "self, genconstr"),
    rt::method<model_get_genconstr_indicator>("getGenConstrIndicator", "self, genconstr",
                                              kGetGenConstrIndicatorDoc),
    rt::method<model_get_genconstr_pwl>("getGenConstrPWL", "self, genconstr", kGetGenConstrPWLDoc),
    rt::method<model_get_genconstr_poly>("getGenConstrPoly", "self, genconstr",
                                         kGetGenConstrPolyDoc),
    rt::method<model_get_function<kExpKind>>("getGenConstrExp", "self, genconstr",
                                             kGetGenConstrExpDoc),
    rt::method<model_get_function<kExpAKind>>("getGenConstrExpA", "self, genconstr",
                                              kGetGenConstrExpADoc),
    rt::method<model_get_function<kLogKind>>("getGenConstrLog", "self, genconstr",
                                             kGetGenConstrLogDoc),
    rt::method<model_get_function<kLogAKind>>("getGenConstrLogA", "self, genconstr",
                                              kGetGenConstrLogADoc),
    rt::method<model_get_function<kPowKind>>("getGenConstrPow", "self, genconstr",
                                             kGetGenConstrPowDoc),
    rt::method<model_get_function<kLogisticKind>>("getGenConstrLogistic", "self, genconstr",
                                                  kGetGenConstrLogisticDoc),
    rt::method<model_get_function<kSinKind>>("getGenConstrSin", "self, genconstr",
                                             kGetGenConstrSinDoc),
    rt::method<model_get_function<kCosKind>>("getGenConstrCos", "self, genconstr",
                                             kGetGenConstrCosDoc),
    rt::method<model_get_function<kTanKind>>("getGenConstrTan", "self, genconstr",
                                             kGetGenConstrTanDoc),
    rt::method<model_terminate>("terminate", "self", kTerminateDoc),
    rt::method<model_singular_vectors>("singularVectors", "self"),
    rt::method<model_basis_head>("basisHead", "self"),
    rt::method<model_cb_proceed>("cbProceed", "self", kCbProceedDoc),
    rt::method<model_cb_stop_one_multiobj>("cbStopOneMultiObj", "self, objnum",
                                           kCbStopOneMultiObjDoc),
    rt::method<model_cb_get>("cbGet", "self, what", kCbGetDoc),
    rt::method<model_cb_set_param>("cbSetParam", "self, paramname, newval", kCbSetParamDoc),
    rt::method<model_cb_get_node_rel>("cbGetNodeRel", "self, vars", kCbGetNodeRelDoc),
    rt::method<model_cb_get_solution>("cbGetSolution", "self, vars", kCbGetSolutionDoc),
    rt::method<model_cb_set_solution>("cbSetSolution", "self, vars, solution", kCbSetSolutionDoc),
    rt::method<model_cb_use_solution>("cbUseSolution", "self", kCbUseSolutionDoc),
    rt::method<model_cb_cut>("cbCut", "self, lhs, sense=None, rhs=None", kCbCutDoc),
    rt::method<model_cb_lazy>("cbLazy", "self, lhs, sense=None, rhs=None", kCbLazyDoc),
    rt::method<model_cb_cut_or_lazy>("_cbCutOrLazy", "self, lhs, sense, isCut"),
    rt::method<model_getupdatemode>("_getupdatemode", "self"),
    rt::method<model_add_qpterms>("addQPTerms", "self, expr", kAddQPTermsDoc),
    rt::method<model_get_qpterms>("getQPTerms", "self", kGetQPTermsDoc),
    rt::method<model_del_qpterms>("delQPTerms", "self", kDelQPTermsDoc),
};

const rt::ClassDef kModel{"Model", "object", kModelMembers, kModelDoc};

const rt::Member kStateMembers[] = {
    rt::method<state_init>("__init__", "self"),
};

const rt::ClassDef kModelState{"_ModelState", nullptr, kStateMembers, nullptr};

const rt::FunctionDef kCompanions[] = {
    rt::def<clear_env_list>("_clear_env_list", "envs"),
    rt::def<finalize_model>("_finalize_model",
                            "cmodel, model_state, user_env, model_env, concurrent_envs, "
                            "multiobj_envs"),
    rt::def<finalize_objects>("_finalize_objects",
                              "internal_vars, constrs, sos, qconstrs, nlconstrs, genconstrs"),
};

}  // namespace

const rt::ClassDef &model_class() {
  return kModel;
}
const rt::ClassDef &model_state_class() {
  return kModelState;
}
std::span<const rt::FunctionDef> companion_functions() {
  return kCompanions;
}

}  // namespace vov::model
