/* Constants of the solver library rirerevov140, the one source of truth for its C codes and for
 * the constants class VLN of the Python module voviride._vln.
 *
 * Every family is an X-macro. A consumer defines X for the shape it needs:
 *   VLN_CONST_INTS(X)      X("NAME", int)            -> VLN.NAME = int
 *   VLN_CONST_DBLS(X)      X("NAME", double)         -> VLN.NAME = float
 *   VLN_CONST_STRS(X)      X("NAME", "text")         -> VLN.NAME = str
 *   VLN_ERRORS(X)          X(NAME, code)  -> C VLN_ERROR_NAME; VLN.ERROR_NAME, VLN.Error.NAME
 *   VLN_STATUSES(X)        X(NAME, code)  -> C VLN_STATUS_NAME; VLN.NAME, VLN.Status.NAME
 *   VLN_CB_WHERES(X)       X(NAME, code)  -> C VLN_CB_NAME; VLN.Callback.NAME
 *   VLN_CB_WHATS(X)        X(NAME, code)  -> C VLN_CB_NAME; VLN.Callback.NAME
 *   VLN_OPCODES(X)         X(NAME, code)  -> C VLN_OPCODE_NAME; VLN.OPCODE_NAME
 *   VLN_BATCH_STATUSES(X)  X(NAME, code)  -> C VLN_BATCH_NAME; VLN.BATCH_NAME
 * Names of the first three families are string literals because some (INFINITY) are C macros.
 * The values used from C are also defined once as VLN_<NAME> macros below and reused by the
 * families, so the two spellings cannot disagree.
 */
#ifndef VOVIRIDE_VLN_CONSTANTS_H
#define VOVIRIDE_VLN_CONSTANTS_H

/* ---- Scalar values shared by C and the families ---- */
#define VLN_MAXINT 2000000000
#define VLN_INFINITY 1e100
#define VLN_UNDEFINED 1e101
#define VLN_MAX_NAMELEN 255
#define VLN_MAX_STRLEN 512

#define VLN_MINIMIZE 1
#define VLN_MAXIMIZE (-1)

#define VLN_LESS_EQUAL '<'
#define VLN_GREATER_EQUAL '>'
#define VLN_EQUAL '='

#define VLN_CONTINUOUS 'C'
#define VLN_BINARY 'B'
#define VLN_INTEGER 'I'
#define VLN_SEMICONT 'S'
#define VLN_SEMIINT 'N'

#define VLN_SOS_TYPE1 1
#define VLN_SOS_TYPE2 2

/* General-constraint kinds, as reported by the GenConstrType attribute. */
#define VLN_GENCONSTR_MAX 0
#define VLN_GENCONSTR_MIN 1
#define VLN_GENCONSTR_ABS 2
#define VLN_GENCONSTR_AND 3
#define VLN_GENCONSTR_OR 4
#define VLN_GENCONSTR_NORM 5
#define VLN_GENCONSTR_NL 6
#define VLN_GENCONSTR_INDICATOR 7
#define VLN_GENCONSTR_PWL 8
#define VLN_GENCONSTR_POLY 9
#define VLN_GENCONSTR_EXP 10
#define VLN_GENCONSTR_EXPA 11
#define VLN_GENCONSTR_LOG 12
#define VLN_GENCONSTR_LOGA 13
#define VLN_GENCONSTR_POW 14
#define VLN_GENCONSTR_SIN 15
#define VLN_GENCONSTR_COS 16
#define VLN_GENCONSTR_TAN 17
#define VLN_GENCONSTR_LOGISTIC 18

/* Basis status of a variable or constraint (VBasis, CBasis). */
#define VLN_BASIC 0
#define VLN_NONBASIC_LOWER (-1)
#define VLN_NONBASIC_UPPER (-2)
#define VLN_SUPERBASIC (-3)

/* Penalty kinds of the feasibility relaxation. */
#define VLN_FEASRELAX_LINEAR 0
#define VLN_FEASRELAX_QUADRATIC 1
#define VLN_FEASRELAX_CARDINALITY 2

/* Update modes (parameter UpdateMode). */
#define VLN_UPDATEMODE_DEFERRED 0
#define VLN_UPDATEMODE_IMMEDIATE 1

/* Parameter and attribute data types (VLNgetparamtype, VLNgetattrinfo). */
#define VLN_CHAR_TYPE 0
#define VLN_INT_TYPE 1
#define VLN_DBL_TYPE 2
#define VLN_STR_TYPE 3

/* Object kinds of attributes (VLNgetattrinfo). */
#define VLN_KIND_MODEL 0
#define VLN_KIND_VAR 1
#define VLN_KIND_CONSTR 2
#define VLN_KIND_SOS 3
#define VLN_KIND_QCONSTR 4
#define VLN_KIND_GENCONSTR 5
#define VLN_KIND_NLCONSTR 6

/* The code of an unexpected failure inside the library (Python: VLN.INTERNAL, flat only). */
#define VLN_INTERNAL_ERROR_CODE 10099

#define VLN_VERSION_MAJOR 1
#define VLN_VERSION_MINOR 4
#define VLN_VERSION_TECHNICAL 0

/* ---- Families ---- */

#define VLN_CONST_INTS(X)                               \
  X("MAXINT", VLN_MAXINT)                               \
  X("MAX_NAMELEN", VLN_MAX_NAMELEN)                     \
  X("MAX_STRLEN", VLN_MAX_STRLEN)                       \
  X("MINIMIZE", VLN_MINIMIZE)                           \
  X("MAXIMIZE", VLN_MAXIMIZE)                           \
  X("SOS_TYPE1", VLN_SOS_TYPE1)                         \
  X("SOS_TYPE2", VLN_SOS_TYPE2)                         \
  X("GENCONSTR_MAX", VLN_GENCONSTR_MAX)                 \
  X("GENCONSTR_MIN", VLN_GENCONSTR_MIN)                 \
  X("GENCONSTR_ABS", VLN_GENCONSTR_ABS)                 \
  X("GENCONSTR_AND", VLN_GENCONSTR_AND)                 \
  X("GENCONSTR_OR", VLN_GENCONSTR_OR)                   \
  X("GENCONSTR_NORM", VLN_GENCONSTR_NORM)               \
  X("GENCONSTR_NL", VLN_GENCONSTR_NL)                   \
  X("GENCONSTR_INDICATOR", VLN_GENCONSTR_INDICATOR)     \
  X("GENCONSTR_PWL", VLN_GENCONSTR_PWL)                 \
  X("GENCONSTR_POLY", VLN_GENCONSTR_POLY)               \
  X("GENCONSTR_EXP", VLN_GENCONSTR_EXP)                 \
  X("GENCONSTR_EXPA", VLN_GENCONSTR_EXPA)               \
  X("GENCONSTR_LOG", VLN_GENCONSTR_LOG)                 \
  X("GENCONSTR_LOGA", VLN_GENCONSTR_LOGA)               \
  X("GENCONSTR_POW", VLN_GENCONSTR_POW)                 \
  X("GENCONSTR_SIN", VLN_GENCONSTR_SIN)                 \
  X("GENCONSTR_COS", VLN_GENCONSTR_COS)                 \
  X("GENCONSTR_TAN", VLN_GENCONSTR_TAN)                 \
  X("GENCONSTR_LOGISTIC", VLN_GENCONSTR_LOGISTIC)       \
  X("BASIC", VLN_BASIC)                                 \
  X("NONBASIC_LOWER", VLN_NONBASIC_LOWER)               \
  X("NONBASIC_UPPER", VLN_NONBASIC_UPPER)               \
  X("SUPERBASIC", VLN_SUPERBASIC)                       \
  X("FEASRELAX_LINEAR", VLN_FEASRELAX_LINEAR)           \
  X("FEASRELAX_QUADRATIC", VLN_FEASRELAX_QUADRATIC)     \
  X("FEASRELAX_CARDINALITY", VLN_FEASRELAX_CARDINALITY) \
  X("INTERNAL", VLN_INTERNAL_ERROR_CODE)                \
  X("VERSION_MAJOR", VLN_VERSION_MAJOR)                 \
  X("VERSION_MINOR", VLN_VERSION_MINOR)                 \
  X("VERSION_TECHNICAL", VLN_VERSION_TECHNICAL)

#define VLN_CONST_DBLS(X)     \
  X("INFINITY", VLN_INFINITY) \
  X("UNDEFINED", VLN_UNDEFINED)

#define VLN_CONST_STRS(X) \
  X("LESS_EQUAL", "<")    \
  X("GREATER_EQUAL", ">") \
  X("EQUAL", "=")         \
  X("CONTINUOUS", "C")    \
  X("BINARY", "B")        \
  X("INTEGER", "I")       \
  X("SEMICONT", "S")      \
  X("SEMIINT", "N")

/* Error codes returned by the VLN... calls (0 is success). */
#define VLN_ERRORS(X)                    \
  X(OUT_OF_MEMORY, 10001)                \
  X(NULL_ARGUMENT, 10002)                \
  X(INVALID_ARGUMENT, 10003)             \
  X(UNKNOWN_ATTRIBUTE, 10004)            \
  X(DATA_NOT_AVAILABLE, 10005)           \
  X(INDEX_OUT_OF_RANGE, 10006)           \
  X(UNKNOWN_PARAMETER, 10007)            \
  X(VALUE_OUT_OF_RANGE, 10008)           \
  X(NO_LICENSE, 10009)                   \
  X(SIZE_LIMIT_EXCEEDED, 10010)          \
  X(CALLBACK, 10011)                     \
  X(FILE_READ, 10012)                    \
  X(FILE_WRITE, 10013)                   \
  X(NUMERIC, 10014)                      \
  X(IIS_NOT_INFEASIBLE, 10015)           \
  X(NOT_FOR_MIP, 10016)                  \
  X(NOT_IN_MODEL, 10017)                 \
  X(FAILED_TO_CREATE_MODEL, 10018)       \
  X(INVALID_PIECEWISE_OBJ, 10019)        \
  X(UPDATEMODE_CHANGE, 10020)            \
  X(NOT_SUPPORTED, 10021)                \
  X(EXCEED_2B_NONZEROS, 10022)           \
  X(INVALID_HANDLE, 10023)               \
  X(DUPLICATES, 10024)                   \
  X(QCP_EQUALITY_CONSTRAINT, 10025)      \
  X(MODEL_MODIFICATION, 10026)           \
  X(OPTIMIZATION_IN_PROGRESS, 10027)     \
  X(INVALID_NONLINEAR_EXPRESSION, 10028) \
  X(BATCH, 10029)

/* Solve outcomes (attribute Status). */
#define VLN_STATUSES(X) \
  X(LOADED, 1)          \
  X(OPTIMAL, 2)         \
  X(INFEASIBLE, 3)      \
  X(INF_OR_UNBD, 4)     \
  X(UNBOUNDED, 5)       \
  X(CUTOFF, 6)          \
  X(ITERATION_LIMIT, 7) \
  X(NODE_LIMIT, 8)      \
  X(TIME_LIMIT, 9)      \
  X(SOLUTION_LIMIT, 10) \
  X(INTERRUPTED, 11)    \
  X(NUMERIC, 12)        \
  X(SUBOPTIMAL, 13)     \
  X(INPROGRESS, 14)     \
  X(USER_OBJ_LIMIT, 15) \
  X(WORK_LIMIT, 16)     \
  X(MEM_LIMIT, 17)

/* Callback 'where' codes; a where mask has bit (1u << where) set for every code it selects. */
#define VLN_CB_WHERES(X) \
  X(POLLING, 0)          \
  X(PRESOLVE, 1)         \
  X(SIMPLEX, 2)          \
  X(MIP, 3)              \
  X(MIPSOL, 4)           \
  X(MIPNODE, 5)          \
  X(MESSAGE, 6)          \
  X(BARRIER, 7)          \
  X(MULTIOBJ, 8)         \
  X(IIS, 9)

/* Callback 'what' codes, grouped by the where code they belong to (where * 1000 + n). */
#define VLN_CB_WHATS(X)      \
  X(PRE_COLDEL, 1001)        \
  X(PRE_ROWDEL, 1002)        \
  X(PRE_SENCHG, 1003)        \
  X(PRE_BNDCHG, 1004)        \
  X(PRE_COECHG, 1005)        \
  X(SPX_ITRCNT, 2001)        \
  X(SPX_OBJVAL, 2002)        \
  X(SPX_PRIMINF, 2003)       \
  X(SPX_DUALINF, 2004)       \
  X(SPX_ISPERT, 2005)        \
  X(MIP_OBJBST, 3001)        \
  X(MIP_OBJBND, 3002)        \
  X(MIP_NODCNT, 3003)        \
  X(MIP_SOLCNT, 3004)        \
  X(MIP_CUTCNT, 3005)        \
  X(MIP_NODLFT, 3006)        \
  X(MIP_ITRCNT, 3007)        \
  X(MIP_OPENSCENARIOS, 3008) \
  X(MIP_PHASE, 3009)         \
  X(MIPSOL_SOL, 4001)        \
  X(MIPSOL_OBJ, 4002)        \
  X(MIPSOL_OBJBST, 4003)     \
  X(MIPSOL_OBJBND, 4004)     \
  X(MIPSOL_NODCNT, 4005)     \
  X(MIPSOL_SOLCNT, 4006)     \
  X(MIPNODE_STATUS, 5001)    \
  X(MIPNODE_REL, 5002)       \
  X(MIPNODE_OBJBST, 5003)    \
  X(MIPNODE_OBJBND, 5004)    \
  X(MIPNODE_NODCNT, 5005)    \
  X(MIPNODE_SOLCNT, 5006)    \
  X(MSG_STRING, 6001)        \
  X(RUNTIME, 6002)           \
  X(WORK, 6003)              \
  X(BARRIER_ITRCNT, 7001)    \
  X(BARRIER_PRIMOBJ, 7002)   \
  X(BARRIER_DUALOBJ, 7003)   \
  X(BARRIER_PRIMINF, 7004)   \
  X(BARRIER_DUALINF, 7005)   \
  X(BARRIER_COMPL, 7006)     \
  X(MULTIOBJ_OBJCNT, 8001)   \
  X(MULTIOBJ_SOLCNT, 8002)   \
  X(MULTIOBJ_SOL, 8003)      \
  X(IIS_CONSTRMIN, 9001)     \
  X(IIS_CONSTRMAX, 9002)     \
  X(IIS_CONSTRGUESS, 9003)   \
  X(IIS_BOUNDMIN, 9004)      \
  X(IIS_BOUNDMAX, 9005)      \
  X(IIS_BOUNDGUESS, 9006)

/* Node codes of nonlinear expression trees (opcode arrays). */
#define VLN_OPCODES(X) \
  X(CONSTANT, 0)       \
  X(VARIABLE, 1)       \
  X(PLUS, 2)           \
  X(MINUS, 3)          \
  X(MULTIPLY, 4)       \
  X(DIVIDE, 5)         \
  X(UMINUS, 6)         \
  X(SQUARE, 7)         \
  X(SQRT, 8)           \
  X(SIN, 9)            \
  X(COS, 10)           \
  X(TAN, 11)           \
  X(POW, 12)           \
  X(EXP, 13)           \
  X(LOG, 14)           \
  X(LOG2, 15)          \
  X(LOG10, 16)         \
  X(LOGISTIC, 17)      \
  X(TANH, 18)          \
  X(SIGNPOW, 19)

/* Status of a stored batch request (batch attribute BatchStatus). */
#define VLN_BATCH_STATUSES(X) \
  X(CREATED, 0)               \
  X(SUBMITTED, 1)             \
  X(ABORTED, 2)               \
  X(FAILED, 3)                \
  X(COMPLETED, 4)

/* ---- C enums generated from the families ---- */
#define VLN_ENUM_ERROR_(name, value) VLN_ERROR_##name = value,
#define VLN_ENUM_STATUS_(name, value) VLN_STATUS_##name = value,
#define VLN_ENUM_CB_(name, value) VLN_CB_##name = value,
#define VLN_ENUM_OPCODE_(name, value) VLN_OPCODE_##name = value,
#define VLN_ENUM_BATCH_(name, value) VLN_BATCH_##name = value,

enum VLNErrorCode {
  VLN_OK = 0,
  VLN_ERRORS(VLN_ENUM_ERROR_) VLN_ERROR_INTERNAL = VLN_INTERNAL_ERROR_CODE
};
enum VLNStatus { VLN_STATUSES(VLN_ENUM_STATUS_) };
enum VLNCallbackWhere { VLN_CB_WHERES(VLN_ENUM_CB_) };
enum VLNCallbackWhat { VLN_CB_WHATS(VLN_ENUM_CB_) };
enum VLNOpcode { VLN_OPCODES(VLN_ENUM_OPCODE_) };
enum VLNBatchStatus { VLN_BATCH_STATUSES(VLN_ENUM_BATCH_) };

#undef VLN_ENUM_ERROR_
#undef VLN_ENUM_STATUS_
#undef VLN_ENUM_CB_
#undef VLN_ENUM_OPCODE_
#undef VLN_ENUM_BATCH_

#endif /* VOVIRIDE_VLN_CONSTANTS_H */
