// The SCIP 10 C API as this library uses it: opaque handles, constants and a table of function
// pointers resolved at run time from the libscip that the pyscipopt wheel ships (no headers).
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

extern "C" {
// Lets the solver code call SCIP without its headers: these tags are left incomplete, so the
// library can only pass pointers to them and cannot know a size or touch a field. They stand at
// global scope because the aliases in vln::scip name them as ::Scip, ::SCIP_Var and so on. Objects
// come from create calls in the function table, travel through it as pointers and go back through
// the matching release or free call. No SCIP header checks the constants and signatures below, so
// they must agree with the loaded library by hand.
struct Scip;
// Reference counted: SCIPcreateVarBasic hands the caller one reference. ScipModel::new_var records
// it in owned_ before SCIPaddVar can fail, and the destructor releases it before SCIPfree, while
// the instance still exists.
struct SCIP_Var;
// ScipModel::add gives up its own reference straight after SCIPaddCons, before it checks the
// return code, so a failed add does not leak the constraint. The problem holds its own reference
// to one that was added.
struct SCIP_Cons;
// A created expression carries one reference for its creator, and a parent expression takes its
// own reference to each child. ScipModel::keep therefore lists expressions in exprs_ for release
// by the destructor, and a subexpression can be used in several parents, as the x of a polynomial
// is.
struct SCIP_Expr;
// A solution being filled belongs to the caller until SCIPaddSolFree takes it, which frees it
// whether or not it is stored. If a SCIPsetSolVal fails first, the start code must call
// SCIPfreeSol itself.
struct SCIP_Sol;
// ScipModel passes a null pointer of this type when it creates a start solution, which tells SCIP
// that no heuristic found it.
struct SCIP_Heur;
// The message callbacks receive this handle and not the user data, which they get back through
// SCIPmessagehdlrGetData.
struct SCIP_Messagehdlr;
struct SCIP_Eventhdlr;
struct SCIP_Event;
struct SCIP_Conshdlr;
struct SCIP_Sepa;
struct SCIP_Row;
}

namespace vln::scip {

using SCIP = ::Scip;
using Var = ::SCIP_Var;
using Cons = ::SCIP_Cons;
using Expr = ::SCIP_Expr;
using Sol = ::SCIP_Sol;
using Heur = ::SCIP_Heur;
using Msghdlr = ::SCIP_Messagehdlr;
using Eventhdlr = ::SCIP_Eventhdlr;
using Event = ::SCIP_Event;
using Conshdlr = ::SCIP_Conshdlr;
using Sepa = ::SCIP_Sepa;
using Row = ::SCIP_Row;
using Retcode = int;        // enum; 1 is success
using Bool = unsigned int;  // SCIP's boolean
using Longint = long long;
using EventType = std::uint64_t;

// Success is 1 and failure is 0 or negative, so a return code must be compared with kOkay and not
// tested as a boolean: kNoMemory (-1) would count as true.
constexpr Retcode kOkay = 1;
constexpr Retcode kError = 0;
// ScipModel::check looks for this code first and reports it as VLN_ERROR_OUT_OF_MEMORY. Other
// codes than kOkay become a ScipCallFailed that carries the code.
constexpr Retcode kNoMemory = -1;
constexpr Retcode kLpError = -6;

// Variable types, objective senses.
constexpr int kBinary = 0, kInteger = 1, kContinuous = 3;
// The sense also decides how the auxiliary column t of a quadratic or nonlinear objective f is
// bounded: t >= f under kMinimize, t <= f under kMaximize. With the sides exchanged, t could run
// off to infinity and the model would be unbounded.
constexpr int kMaximize = -1, kMinimize = 1;

// Solve outcomes.
enum Status {
  // The values are compared with the plain int that SCIPgetStatus returns, so they must keep
  // SCIP's numbering, gaps included. Zero means that no outcome has been established yet.
  kUnknown = 0,
  kOptimal = 1,
  kInfeasible = 2,
  kUnbounded = 3,
  // Presolve can prove that there is no finite optimum without finding out which of the two cases
  // holds, so this must not be read as either one alone.
  kInfOrUnbd = 4,
  // The status a solve ends with after SCIPinterruptSolve; solutions found before the interruption
  // are still there to be read.
  kUserInterrupt = 10,
  kTerminate = 11,
  // Counts the nodes of the current run only, and a restart begins a new run; kTotalNodeLimit
  // counts over all runs, and kStallNodeLimit counts nodes since the last improvement of the best
  // solution.
  kNodeLimit = 20,
  kTotalNodeLimit = 21,
  kStallNodeLimit = 22,
  // Refers to SCIP's own "limits/time", which apply_time_limit sets to what the set-up has left
  // over: with a limit of 10 s and 3 s spent on building, SCIP gets 7 s. When nothing is left it
  // gets 0, not a negative number.
  kTimeLimit = 23,
  kMemLimit = 24,
  // The solve stopped because the gap between primal and dual bound was small enough for the
  // limit, which is weaker than the proof behind kOptimal.
  kGapLimit = 25,
  kPrimalLimit = 26,
  kDualLimit = 27,
  // Counts feasible solutions found, whereas kBestSolLimit counts improvements of the best one.
  kSolLimit = 28,
  kBestSolLimit = 29,
  kRestartLimit = 30,
};

// Events caught by our handler.
constexpr EventType kPresolveRound = 0x0000040000ULL;
// Each event constant is a single bit, so several can be combined with | into one mask for
// SCIPcatchEvent: kPresolveRound | kNodeFocused is 0xC0000. SCIPdropEvent needs the same mask that
// was caught.
constexpr EventType kNodeFocused = 0x0000080000ULL;
// One node can raise this several times, since its LP is solved again after cuts are added, so it
// can come much more often than kNodeFocused.
constexpr EventType kLpSolved = 0x0004000000ULL;
// The new incumbent is read from the event with SCIPeventGetSol, which applies to solution events
// only; other events must be told apart first by SCIPeventGetType.
constexpr EventType kBestSolFound = 0x0010000000ULL;

// Results of plugin callbacks.
enum Result {
  // A callback writes one of these through its int * parameter and separately returns a Retcode.
  // Both are ints to the compiler, so a mix-up goes unnoticed: returning kDidNotRun (1) reads as
  // kOkay, while returning kFeasible (4) reads as a failure.
  kDidNotRun = 1,
  // The callback did its search and came back with nothing, unlike kDidNotRun, where it skipped
  // the search.
  kDidNotFind = 3,
  kFeasible = 4,
  // The trailing underscore keeps the name apart from Status::kInfeasible: both enums are unscoped
  // and share this namespace. The values differ as well, 5 here against 2 there, so using the
  // wrong one compiles but tells SCIP something else.
  kInfeasible_ = 5,
  // Reports that a cutting plane was added, for instance by SCIPaddRow, so SCIP solves the LP
  // again with it.
  kSeparated = 8,
  // Reports that the candidate was dealt with by adding a constraint, not a cut, so SCIP goes on
  // with the enlarged problem instead of accepting the candidate.
  kConsAdded = 11,
};

using ConsEnfoLpFn = Retcode (*)(SCIP *, Conshdlr *, Cons **, int, int, Bool, int *);
using ConsEnfoPsFn = Retcode (*)(SCIP *, Conshdlr *, Cons **, int, int, Bool, Bool, int *);
using ConsCheckFn = Retcode (*)(SCIP *, Conshdlr *, Cons **, int, Sol *, Bool, Bool, Bool, Bool,
                                int *);
using ConsLockFn = Retcode (*)(SCIP *, Conshdlr *, Cons *, int, int, int);
using SepaExecLpFn = Retcode (*)(SCIP *, Sepa *, int *, Bool, int);
using SepaExecSolFn = Retcode (*)(SCIP *, Sepa *, Sol *, int *, Bool, int);
using MsgFn = void (*)(Msghdlr *, FILE *, const char *);
using MsgFreeFn = Retcode (*)(Msghdlr *);
using ErrorFn = void (*)(void *, FILE *, const char *);
using EventExecFn = Retcode (*)(SCIP *, Eventhdlr *, Event *, void *);
using EventInitFn = Retcode (*)(SCIP *, Eventhdlr *);

// return type, name, parameters: one line per function used.
#define VLN_SCIP_FUNCTIONS(F)                                                                      \
  F(int, SCIPmajorVersion, (void))                                                                 \
  F(int, SCIPminorVersion, (void))                                                                 \
  F(int, SCIPtechVersion, (void))                                                                  \
  F(Retcode, SCIPcreate, (SCIP **))                                                                \
  F(Retcode, SCIPfree, (SCIP **))                                                                  \
  F(Retcode, SCIPincludeDefaultPlugins, (SCIP *))                                                  \
  F(Retcode, SCIPcreateProbBasic, (SCIP *, const char *))                                          \
  F(Retcode, SCIPsetObjsense, (SCIP *, int))                                                       \
  F(Retcode, SCIPaddOrigObjoffset, (SCIP *, double))                                               \
  F(Retcode, SCIPsetObjlimit, (SCIP *, double))                                                    \
  F(double, SCIPinfinity, (SCIP *))                                                                \
  F(Retcode, SCIPcreateVarBasic, (SCIP *, Var **, const char *, double, double, double, int))      \
  F(Retcode, SCIPaddVar, (SCIP *, Var *))                                                          \
  F(Retcode, SCIPreleaseVar, (SCIP *, Var **))                                                     \
  F(Retcode, SCIPgetNegatedVar, (SCIP *, Var *, Var **))                                           \
  F(Retcode, SCIPmarkDoNotAggrVar, (SCIP *, Var *))                                                \
  F(Retcode, SCIPmarkDoNotMultaggrVar, (SCIP *, Var *))                                            \
  F(Retcode, SCIPaddCons, (SCIP *, Cons *))                                                        \
  F(Retcode, SCIPreleaseCons, (SCIP *, Cons **))                                                   \
  F(Retcode, SCIPcreateConsBasicLinear,                                                            \
    (SCIP *, Cons **, const char *, int, Var **, double *, double, double))                        \
  F(Retcode, SCIPcreateConsBasicQuadraticNonlinear,                                                \
    (SCIP *, Cons **, const char *, int, Var **, double *, int, Var **, Var **, double *, double,  \
     double))                                                                                      \
  F(Retcode, SCIPcreateConsBasicNonlinear,                                                         \
    (SCIP *, Cons **, const char *, Expr *, double, double))                                       \
  F(Retcode, SCIPcreateConsBasicSOS1, (SCIP *, Cons **, const char *, int, Var **, double *))      \
  F(Retcode, SCIPcreateConsBasicSOS2, (SCIP *, Cons **, const char *, int, Var **, double *))      \
  F(Retcode, SCIPcreateConsBasicIndicator,                                                         \
    (SCIP *, Cons **, const char *, Var *, int, Var **, double *, double))                         \
  F(Retcode, SCIPcreateConsBasicAnd, (SCIP *, Cons **, const char *, Var *, int, Var **))          \
  F(Retcode, SCIPcreateConsBasicOr, (SCIP *, Cons **, const char *, Var *, int, Var **))           \
  F(Retcode, SCIPcreateExprVar, (SCIP *, Expr **, Var *, void *, void *))                          \
  F(Retcode, SCIPcreateExprValue, (SCIP *, Expr **, double, void *, void *))                       \
  F(Retcode, SCIPcreateExprSum, (SCIP *, Expr **, int, Expr **, double *, double, void *, void *)) \
  F(Retcode, SCIPcreateExprProduct, (SCIP *, Expr **, int, Expr **, double, void *, void *))       \
  F(Retcode, SCIPcreateExprPow, (SCIP *, Expr **, Expr *, double, void *, void *))                 \
  F(Retcode, SCIPcreateExprSignpower, (SCIP *, Expr **, Expr *, double, void *, void *))           \
  F(Retcode, SCIPcreateExprExp, (SCIP *, Expr **, Expr *, void *, void *))                         \
  F(Retcode, SCIPcreateExprLog, (SCIP *, Expr **, Expr *, void *, void *))                         \
  F(Retcode, SCIPcreateExprSin, (SCIP *, Expr **, Expr *, void *, void *))                         \
  F(Retcode, SCIPcreateExprCos, (SCIP *, Expr **, Expr *, void *, void *))                         \
  F(Retcode, SCIPcreateExprAbs, (SCIP *, Expr **, Expr *, void *, void *))                         \
  F(Retcode, SCIPreleaseExpr, (SCIP *, Expr **))                                                   \
  F(Retcode, SCIPsolve, (SCIP *))                                                                  \
  F(int, SCIPgetStatus, (SCIP *))                                                                  \
  F(double, SCIPgetPrimalbound, (SCIP *))                                                          \
  F(double, SCIPgetDualbound, (SCIP *))                                                            \
  F(double, SCIPgetSolvingTime, (SCIP *))                                                          \
  F(Longint, SCIPgetNNodes, (SCIP *))                                                              \
  F(Longint, SCIPgetNLPIterations, (SCIP *))                                                       \
  F(int, SCIPgetNSols, (SCIP *))                                                                   \
  F(Sol **, SCIPgetSols, (SCIP *))                                                                 \
  F(double, SCIPgetSolVal, (SCIP *, Sol *, Var *))                                                 \
  F(double, SCIPgetSolOrigObj, (SCIP *, Sol *))                                                    \
  F(Retcode, SCIPcreatePartialSol, (SCIP *, Sol **, Heur *))                                       \
  F(Retcode, SCIPsetSolVal, (SCIP *, Sol *, Var *, double))                                        \
  F(Retcode, SCIPaddSolFree, (SCIP *, Sol **, Bool *))                                             \
  F(Retcode, SCIPsetRealParam, (SCIP *, const char *, double))                                     \
  F(Retcode, SCIPsetIntParam, (SCIP *, const char *, int))                                         \
  F(Retcode, SCIPsetLongintParam, (SCIP *, const char *, Longint))                                 \
  F(Retcode, SCIPsetBoolParam, (SCIP *, const char *, Bool))                                       \
  F(Retcode, SCIPsetStringParam, (SCIP *, const char *, const char *))                             \
  F(Retcode, SCIPinterruptSolve, (SCIP *))                                                         \
  F(Retcode, SCIPinterruptLP, (SCIP *, Bool))                                                      \
  F(Retcode, SCIPmessagehdlrCreate,                                                                \
    (Msghdlr **, Bool, const char *, Bool, MsgFn, MsgFn, MsgFn, MsgFreeFn, void *))                \
  F(void *, SCIPmessagehdlrGetData, (Msghdlr *))                                                   \
  F(Retcode, SCIPmessagehdlrRelease, (Msghdlr **))                                                 \
  F(Retcode, SCIPsetMessagehdlr, (SCIP *, Msghdlr *))                                              \
  F(void, SCIPsetMessagehdlrQuiet, (SCIP *, Bool))                                                 \
  F(void, SCIPmessageSetErrorPrinting, (ErrorFn, void *))                                          \
  F(Retcode, SCIPincludeEventhdlrBasic,                                                            \
    (SCIP *, Eventhdlr **, const char *, const char *, EventExecFn, void *))                       \
  F(Retcode, SCIPsetEventhdlrInit, (SCIP *, Eventhdlr *, EventInitFn))                             \
  F(Retcode, SCIPsetEventhdlrExit, (SCIP *, Eventhdlr *, EventInitFn))                             \
  F(void *, SCIPeventhdlrGetData, (Eventhdlr *))                                                   \
  F(Retcode, SCIPcatchEvent, (SCIP *, EventType, Eventhdlr *, void *, int *))                      \
  F(Retcode, SCIPdropEvent, (SCIP *, EventType, Eventhdlr *, void *, int))                         \
  F(EventType, SCIPeventGetType, (Event *))                                                        \
  F(Sol *, SCIPeventGetSol, (Event *))                                                             \
  F(Retcode, SCIPincludeConshdlrBasic,                                                             \
    (SCIP *, Conshdlr **, const char *, const char *, int, int, int, Bool, ConsEnfoLpFn,           \
     ConsEnfoPsFn, ConsCheckFn, ConsLockFn, void *))                                               \
  F(void *, SCIPconshdlrGetData, (Conshdlr *))                                                     \
  F(Retcode, SCIPincludeSepaBasic,                                                                 \
    (SCIP *, Sepa **, const char *, const char *, int, int, double, Bool, Bool, SepaExecLpFn,      \
     SepaExecSolFn, void *))                                                                       \
  F(void *, SCIPsepaGetData, (Sepa *))                                                             \
  F(Retcode, SCIPcreateEmptyRowSepa,                                                               \
    (SCIP *, Row **, Sepa *, const char *, double, double, Bool, Bool, Bool))                      \
  F(Retcode, SCIPaddVarsToRow, (SCIP *, Row *, int, Var **, double *))                             \
  F(Retcode, SCIPaddRow, (SCIP *, Row *, Bool, Bool *))                                            \
  F(Retcode, SCIPreleaseRow, (SCIP *, Row **))                                                     \
  F(Retcode, SCIPgetTransformedVar, (SCIP *, Var *, Var **))                                       \
  F(Retcode, SCIPcreateSol, (SCIP *, Sol **, Heur *))                                              \
  F(int, SCIPgetNOrigVars, (SCIP *))                                                               \
  F(Retcode, SCIPtrySol, (SCIP *, Sol *, Bool, Bool, Bool, Bool, Bool, Bool *))                    \
  F(Retcode, SCIPcheckSol, (SCIP *, Sol *, Bool, Bool, Bool, Bool, Bool, Bool *))                  \
  F(Retcode, SCIPfreeSol, (SCIP *, Sol **))                                                        \
  F(Sol *, SCIPgetBestSol, (SCIP *))                                                               \
  F(Retcode, SCIPfreeTransform, (SCIP *))

// Members carry the exact names of the C functions, so a call such as api.SCIPsolve(scip) reads
// like a direct one. A default-constructed table holds null pointers throughout and calling
// through it is undefined; callers take theirs from library() and check that result for nullptr
// first.
struct Api {
// Turns one list entry into one member: F(int, SCIPgetStatus, (SCIP *)) becomes
// int(*SCIPgetStatus)(SCIP *) = nullptr. The parameter list brings its own parentheses, which keep
// its commas inside a single macro argument.
#define VLN_SCIP_POINTER(ret, name, args) ret(*name) args = nullptr;
  // Adding an entry to the list is enough to declare its pointer here. The signature must match
  // SCIP's own in parameter count, order and width, since a mismatch still compiles and then
  // passes wrong arguments at run time.
  VLN_SCIP_FUNCTIONS(VLN_SCIP_POINTER)
#undef VLN_SCIP_POINTER
};

// The process-wide table, loaded on first use; nullptr when libscip cannot be loaded, with the
// reason in *why. Thread-safe; the outcome is fixed for the life of the process.
const Api *library(std::string *why);

// Starts task on one of the library's long-lived SCIP threads and returns; the caller waits for
// it as it sees fit. Every SCIP call goes through here: SCIP's expression interpreter numbers each
// thread that ever evaluates an expression and fails past 64 of them, so SCIP never sees the
// callers' own threads. Called on one of those threads (a solve begun from a callback of a SCIP
// solve), it runs task there before it returns. Throws when no thread can be started.
void post_to_solver_thread(void (*task)(void *), void *data);

}  // namespace vln::scip
