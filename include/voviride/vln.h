/* The C interface of the solver library rirerevov140.
 *
 * Design note
 * ===========
 * Data model. An environment (VLNenv) holds a set of parameters, a log destination and the last
 * error text. A model (VLNmodel) owns a private environment, a copy of the parameters of the
 * environment it was created in (VLNgetenv returns it; it is freed with the model). The model
 * stores columns (bounds, objective coefficient, type, name), linear rows (coefficients, sense,
 * right-hand side, name), the quadratic objective, quadratic constraints, SOS constraints,
 * general constraints, nonlinear constraints and objective (opcode/data/parent arrays),
 * piecewise-linear objectives and further objectives. The linear matrix is kept row-wise and
 * column-wise, each view one pool of terms (no container per row or column). A block of rows
 * (VLNaddconstrs) or a loaded matrix (VLNXloadmodel) is stored in one view only; the other is
 * built in one pass when it is first read. Adding a row costs O(row length) amortised, and
 * reading a row or a column O(its length) once its view is built.
 *
 * Commit rule. Additions and deletions are pending until VLNupdatemodel. Counts (NumVars,
 * NumConstrs, ...) and name look-ups describe the committed model. Before a commit, indices
 * refer to the numbering of the last commit, extended by the pending additions of that kind in
 * order of addition (the "provisional" index of an object added since the commit is the
 * committed count plus its position among the pending additions); every call that takes an
 * index accepts provisional indices, deletions included. Attribute writes are queued and applied
 * by the next commit, in the order they were made, so a read before the commit still gives the
 * committed value; element attributes of objects that are still pending can be written (the
 * write applies once they exist) but not read. After a commit each kind is renumbered:
 * survivors in their former order, then the additions in order of addition, then, for columns
 * only, one range column per counted range row, in order of addition. A range row
 * (VLNaddrangeconstr) gets a range column r, and is stored as  expr - r = 0  with r in
 * [lower, upper], exactly when the model's update mode (parameter UpdateMode, read at the first
 * VLNaddvar/VLNaddvars/VLNaddconstr/VLNaddrangeconstr after a commit and kept until the next)
 * is 1 and both bounds are finite or both infinite (a bound at or beyond 1e25 in magnitude
 * counting as infinite); otherwise the row is stored as  lower <= expr <= upper  without a
 * column (as  expr <= upper  or  expr >= lower  when one bound is infinite).
 *
 * Threading rule. Every call on a model, or on the environment of a model, is serialised by a
 * lock of that model; different models may be used from different threads at the same time.
 * VLNterminate only sets an atomic flag and takes no lock, so it may be called while another
 * thread is inside a long call on the same model. Free-standing environments have their own
 * lock. A solve holds the model's lock only while it starts and while it stores its results;
 * while it runs (on the caller's thread, or on a library thread for VLNoptimizeasync), every other
 * call on that model fails at once with VLN_ERROR_OPTIMIZATION_IN_PROGRESS, and solve callbacks
 * run on the solving thread without the lock. Log callbacks of other calls run on the calling
 * thread. The library never enters Python itself.
 *
 * Conventions. Every function returns an int: 0 for success, else a code of VLN_ERRORS (see
 * vln_constants.h) with the reason in the last error text of the model, or of the environment
 * for environment calls. A null, freed or foreign handle gives VLN_ERROR_INVALID_HANDLE (or
 * VLN_ERROR_NULL_ARGUMENT for null), never a crash. Outputs are set to defined values (0, null)
 * before any check. Counts come before their arrays; arrays with a count of 0 are never read,
 * a null array with a positive count is refused. Arrays in are owned by the caller and copied.
 * Variable-length results take two calls: null arrays for the size, then arrays of that size.
 * Texts are NUL-terminated UTF-8; texts out are owned by the library (valid until the object
 * they describe changes or is freed) unless said otherwise. A double at or beyond VLN_INFINITY
 * in magnitude is infinite. NaN is refused wherever a number is stored.
 */
#ifndef VOVIRIDE_VLN_H
#define VOVIRIDE_VLN_H

#include <stddef.h>

#include "vln_constants.h"

#ifdef __cplusplus
extern "C" {
#endif

#if defined(VLN_BUILDING_LIBRARY)
#define VLN_API __attribute__((visibility("default")))
#else
#define VLN_API
#endif

typedef struct _VLNenv VLNenv;
typedef struct _VLNmodel VLNmodel;
typedef struct _VLNbatch VLNbatch;

/** Solve and tuning callback: the model, the library's callback data (for VLNcbget and
 *  friends), the where code and the user data given at registration. Nonzero stops the solve. */
typedef int (*VLNcallback)(VLNmodel *model, void *cbdata, int where, void *usrdata);
/** Log callback: one NUL-terminated message and the user data given at registration. */
typedef int (*VLNlogcallback)(char *msg, void *logdata);
/** Console writer: the text of one or more whole log lines (each with its line end) and the data
 *  given at installation. Returns 0 when it wrote the text, nonzero to leave it to the library,
 *  which then writes it to the process's standard output. */
typedef int (*VLNconsolewriter)(const char *text, void *data);

/* ======================================================================================
 * Environments, errors, memory
 * ====================================================================================== */

/** Creates and starts an environment.
 *  @param envP        receives the environment; set to NULL first and on failure.
 *  @param logfilename file the log is appended to, or NULL / "" for none.
 *  @returns 0, or an error code; on failure *envP may still be set to an environment that holds
 *           the reason (read it with VLNgeterrormsg, then free it), as long as memory allowed. */
VLN_API int VLNloadenv(VLNenv **envP, const char *logfilename);
/** Frees an environment created by VLNloadenv. NULL, unknown handles and environments owned by
 *  a model (VLNgetenv, VLNgetconcurrentenv, ...) are ignored.
 *  @param env the environment. */
VLN_API void VLNfreeenv(VLNenv *env);
/** Last error text of an environment.
 *  @param env the environment (may be NULL or stale).
 *  @returns the text; never NULL. It stays valid until the next failing call on that environment
 *           or until it is freed; for a NULL or unknown handle a fixed text is returned. */
VLN_API const char *VLNgeterrormsg(VLNenv *env);
/** Last error text of a model.
 *  @param model the model (may be NULL or stale).
 *  @returns the text; never NULL. It stays valid until the next failing call on that model or
 *           until it is freed; for a NULL or unknown handle a fixed text is returned. */
VLN_API const char *VLNgetmerrormsg(VLNmodel *model);
/** Releases memory the library handed to the caller (JSON solutions). NULL is ignored.
 *  @param ptr the memory. */
VLN_API void VLNfree(void *ptr);
/** Writes a message to the log of an environment (log file, console, log callback).
 *  @param env the environment.
 *  @param message the text; a line end is added unless it ends with one.
 *  @returns 0, or an error code. */
VLN_API int VLNmsg(VLNenv *env, const char *message);
/** Installs (or, with NULL, removes) the writer of the console output of every environment
 *  (log lines while OutputFlag and LogToConsole are on), for the whole process; without one the
 *  library writes them to its standard output. The writer may be called from any thread.
 *  @param writer the writer.  @param data handed back to it. */
VLN_API void VLNsetconsolewriter(VLNconsolewriter writer, void *data);
/** Library version.
 *  @param majorP, minorP, technicalP receive the parts; each may be NULL. */
VLN_API void VLNversion(int *majorP, int *minorP, int *technicalP);

/* ======================================================================================
 * Parameters (names matched without regard to case)
 * ====================================================================================== */

/** Type of a parameter.
 *  @param env the environment.
 *  @param paramname the name.
 *  @returns 1 int, 2 double, 3 string; -1 for no such parameter or a bad handle. */
VLN_API int VLNgetparamtype(VLNenv *env, const char *paramname);
/** Reads an int parameter.
 *  @param env the environment.  @param paramname the name.  @param valueP receives the value.
 *  @returns 0, VLN_ERROR_UNKNOWN_PARAMETER, or another error code. */
VLN_API int VLNgetintparam(VLNenv *env, const char *paramname, int *valueP);
/** Reads a double parameter.
 *  @param env the environment.  @param paramname the name.  @param valueP receives the value.
 *  @returns 0 or an error code. */
VLN_API int VLNgetdblparam(VLNenv *env, const char *paramname, double *valueP);
/** Reads a string parameter.
 *  @param env the environment.  @param paramname the name.
 *  @param value caller buffer of at least VLN_MAX_STRLEN bytes; receives the NUL-terminated value.
 *  @returns 0 or an error code. */
VLN_API int VLNgetstrparam(VLNenv *env, const char *paramname, char *value);
/** Sets an int parameter.
 *  @param env the environment.  @param paramname the name.  @param value the value.
 *  @returns 0, VLN_ERROR_UNKNOWN_PARAMETER, VLN_ERROR_VALUE_OUT_OF_RANGE or another code. */
VLN_API int VLNsetintparam(VLNenv *env, const char *paramname, int value);
/** Sets a double parameter (an int parameter accepts an integral double).
 *  @param env the environment.  @param paramname the name.  @param value the value.
 *  @returns 0 or an error code. */
VLN_API int VLNsetdblparam(VLNenv *env, const char *paramname, double value);
/** Sets a string parameter.
 *  @param env the environment.  @param paramname the name.  @param value the value.
 *  @returns 0 or an error code. */
VLN_API int VLNsetstrparam(VLNenv *env, const char *paramname, const char *value);
/** Sets a parameter of any type from its text form ("Default" restores the default).
 *  @param env the environment.  @param paramname the name.  @param value the text.
 *  @returns 0 or an error code. */
VLN_API int VLNsetparam(VLNenv *env, const char *paramname, const char *value);
/** Describes an int parameter. Each output may be NULL.
 *  @param env the environment.  @param paramname the name.
 *  @param valueP, minP, maxP, defP receive the current, smallest, largest and default values.
 *  @returns 0 or an error code. */
VLN_API int VLNgetintparaminfo(VLNenv *env, const char *paramname, int *valueP, int *minP,
                               int *maxP, int *defP);
/** Describes a double parameter. Each output may be NULL.
 *  @param env the environment.  @param paramname the name.
 *  @param valueP, minP, maxP, defP receive the current, smallest, largest and default values.
 *  @returns 0 or an error code. */
VLN_API int VLNgetdblparaminfo(VLNenv *env, const char *paramname, double *valueP, double *minP,
                               double *maxP, double *defP);
/** Describes a string parameter. Each output may be NULL.
 *  @param env the environment.  @param paramname the name.
 *  @param value, def caller buffers of VLN_MAX_STRLEN bytes for the current and default values.
 *  @returns 0 or an error code. */
VLN_API int VLNgetstrparaminfo(VLNenv *env, const char *paramname, char *value, char *def);
/** Sets every parameter of an environment back to its default.
 *  @param env the environment.  @returns 0 or an error code. */
VLN_API int VLNresetparams(VLNenv *env);
/** Number of parameters, in a fixed order.
 *  @param env the environment.  @returns the count, or -1 for a bad handle. */
VLN_API int VLNgetnumparams(VLNenv *env);
/** Name of parameter i in the fixed order.
 *  @param env the environment.  @param i index from 0.
 *  @param nameP receives the library-owned, properly cased name (NULL on failure).
 *  @returns 0 or an error code. */
VLN_API int VLNgetparamname(VLNenv *env, int i, char **nameP);

/* ======================================================================================
 * Models
 * ====================================================================================== */

/** Creates a model in its own copy of env's parameters, with numvars initial columns.
 *  @param env the environment.  @param modelP receives the model (NULL on failure).
 *  @param name the model name, or NULL.  @param numvars number of columns (>= 0).
 *  @param obj, lb, ub numvars doubles each, or NULL for the defaults 0, 0, VLN_INFINITY.
 *  @param vtype numvars type characters (B C I S N), or NULL for continuous.
 *  @param varnames numvars names, or NULL.
 *  @returns 0, or an error code with the reason in env's last error text. */
VLN_API int VLNnewmodel(VLNenv *env, VLNmodel **modelP, const char *name, int numvars,
                        const double *obj, const double *lb, const double *ub, const char *vtype,
                        const char *const *varnames);
/** Creates a committed linear model from column-wise data in one call.
 *  @param env the environment.  @param modelP receives the model (NULL on failure).
 *  @param name model name or NULL.  @param numvars, numconstrs sizes (>= 0).
 *  @param objsense VLN_MINIMIZE or VLN_MAXIMIZE.  @param objcon objective constant.
 *  @param obj numvars objective coefficients or NULL.
 *  @param sense, rhs numconstrs sense characters and right-hand sides.
 *  @param vbeg, vlen start and length of each column in vind/vval.
 *  @param vind, vval row indices and coefficients.
 *  @param lb, ub numvars bounds or NULL.  @param vtype numvars types or NULL.
 *  @param varnames, constrnames names or NULL.
 *  @returns 0, or an error code with the reason in env's last error text. */
VLN_API int VLNXloadmodel(VLNenv *env, VLNmodel **modelP, const char *name, int numvars,
                          int numconstrs, int objsense, double objcon, const double *obj,
                          const char *sense, const double *rhs, const size_t *vbeg, const int *vlen,
                          const int *vind, const double *vval, const double *lb, const double *ub,
                          const char *vtype, const char *const *varnames,
                          const char *const *constrnames);
/** Frees a model and its own environment. NULL and unknown handles are ignored. A running
 *  background solve is stopped and joined first; when the model is freed from inside its own
 *  callback, the solve ends on its own thread, and neither its solve nor its log callback is
 *  called again.
 *  @param model the model.  @returns 0, or an error code for an unknown handle. */
VLN_API int VLNfreemodel(VLNmodel *model);
/** The model's own environment (freed with the model).
 *  @param model the model.  @returns the environment, or NULL for a bad handle. */
VLN_API VLNenv *VLNgetenv(VLNmodel *model);
/** Applies all pending additions, deletions and changes (see the commit rule).
 *  @param model the model.  @returns 0 or an error code. */
VLN_API int VLNupdatemodel(VLNmodel *model);
/** Copies a model, pending changes included (the copy's next update commits them).
 *  @param model the source.  @param env target environment, or NULL for the source's own.
 *  @param copyP receives the copy (NULL on failure), owned by the caller.
 *  @returns 0 or an error code. */
VLN_API int VLNcopymodeltoenv(VLNmodel *model, VLNenv *env, VLNmodel **copyP);
/** Discards solution information (and, with clearall, the start values and solve history).
 *  @param model the model.  @param clearall 0 or 1.  @returns 0 or an error code. */
VLN_API int VLNreset(VLNmodel *model, int clearall);

/* ======================================================================================
 * Building
 * ====================================================================================== */

/** Adds one column.
 *  @param model the model.  @param numnz number of coefficients in existing rows.
 *  @param vind, vval row indices and coefficients (numnz each).
 *  @param obj, lb, ub objective coefficient and bounds.  @param vtype type character.
 *  @param varname name or NULL.  @returns 0 or an error code. */
VLN_API int VLNaddvar(VLNmodel *model, int numnz, const int *vind, const double *vval, double obj,
                      double lb, double ub, char vtype, const char *varname);
/** Adds columns in bulk.
 *  @param model the model.  @param numvars number of new columns.
 *  @param numnz number of coefficients; vbeg (numvars starts), vind, vval describe them.
 *  @param obj, lb, ub numvars doubles or NULL for the defaults 0, 0, VLN_INFINITY.
 *  @param vtype numvars characters or NULL.  @param varnames numvars names or NULL.
 *  @returns 0 or an error code. */
VLN_API int VLNaddvars(VLNmodel *model, int numvars, int numnz, const int *vbeg, const int *vind,
                       const double *vval, const double *obj, const double *lb, const double *ub,
                       const char *vtype, const char *const *varnames);
/** Adds one linear row  sum(cval[i] x[cind[i]]) sense rhs. Repeated columns are added up.
 *  @param model the model.  @param numnz term count.  @param cind, cval the terms.
 *  @param sense '<', '>' or '='.  @param rhs right-hand side.  @param constrname name or NULL.
 *  @returns 0 or an error code. */
VLN_API int VLNaddconstr(VLNmodel *model, int numnz, const int *cind, const double *cval,
                         char sense, double rhs, const char *constrname);
/** Adds several linear rows.
 *  @param model the model.  @param numconstrs row count.  @param numnz term count.
 *  @param cbeg numconstrs starts into cind/cval.  @param sense, rhs per row.
 *  @param constrnames names or NULL.  @returns 0 or an error code. */
VLN_API int VLNaddconstrs(VLNmodel *model, int numconstrs, int numnz, const int *cbeg,
                          const int *cind, const double *cval, const char *sense, const double *rhs,
                          const char *const *constrnames);
/** Adds a range row  lower <= expr <= upper (see the commit rule for its range column).
 *  @param model the model.  @param numnz, cind, cval the terms.  @param lower, upper bounds.
 *  @param constrname name or NULL.  @returns 0 or an error code. */
VLN_API int VLNaddrangeconstr(VLNmodel *model, int numnz, const int *cind, const double *cval,
                              double lower, double upper, const char *constrname);
/** Adds a quadratic constraint  lin + sum(qval x[qrow] x[qcol]) sense rhs.
 *  @param model the model.  @param numlnz, lind, lval linear terms.
 *  @param numqnz, qrow, qcol, qval quadratic terms.  @param sense '<', '>' or '='.
 *  @param rhs right-hand side.  @param constrname name or NULL.  @returns 0 or an error code. */
VLN_API int VLNaddqconstr(VLNmodel *model, int numlnz, const int *lind, const double *lval,
                          int numqnz, const int *qrow, const int *qcol, const double *qval,
                          char sense, double rhs, const char *constrname);
/** Adds SOS constraints.
 *  @param model the model.  @param numsos number of sets.  @param nummembers total members.
 *  @param types numsos VLN_SOS_TYPE1/2.  @param beg numsos starts into ind/weight.
 *  @param ind, weight member columns and weights.  @returns 0 or an error code. */
VLN_API int VLNaddsos(VLNmodel *model, int numsos, int nummembers, const int *types, const int *beg,
                      const int *ind, const double *weight);
/** Adds terms to the quadratic part of the objective (repeated pairs add up).
 *  @param model the model.  @param numqnz, qrow, qcol, qval the terms.
 *  @returns 0 or an error code. */
VLN_API int VLNaddqpterms(VLNmodel *model, int numqnz, const int *qrow, const int *qcol,
                          const double *qval);
/** Removes every quadratic term of the objective.
 *  @param model the model.  @returns 0 or an error code. */
VLN_API int VLNdelq(VLNmodel *model);
/** Replaces the whole objective (linear, quadratic, constant).
 *  @param model the model.  @param sense VLN_MINIMIZE, VLN_MAXIMIZE, or 0 to keep ModelSense.
 *  @param constant objective constant.  @param lnz, lind, lval linear terms.
 *  @param qnz, qrow, qcol, qval quadratic terms.  @returns 0 or an error code. */
VLN_API int VLNsetobjective(VLNmodel *model, int sense, double constant, int lnz, const int *lind,
                            const double *lval, int qnz, const int *qrow, const int *qcol,
                            const double *qval);
/** Sets objective number index of a multi-objective model (linear only).
 *  @param model the model.  @param index objective number (>= 0).  @param priority, weight,
 *  abstol, reltol its hierarchy data.  @param name name or NULL.  @param constant constant.
 *  @param lnz, lind, lval linear terms.  @returns 0 or an error code. */
VLN_API int VLNsetobjectiven(VLNmodel *model, int index, int priority, double weight, double abstol,
                             double reltol, const char *name, double constant, int lnz,
                             const int *lind, const double *lval);
/** Sets the piecewise-linear objective of one column (replacing its linear coefficient).
 *  @param model the model.  @param var column.  @param npts point count (>= 2, or 0 to remove).
 *  @param x npts nondecreasing abscissae.  @param y npts ordinates.  @returns 0 or a code. */
VLN_API int VLNsetpwlobj(VLNmodel *model, int var, int npts, const double *x, const double *y);
/** Reads the piecewise-linear objective of one column.
 *  @param model the model.  @param var column.  @param nptsP receives the point count.
 *  @param x, y arrays of *nptsP doubles, or NULL to learn the count only.
 *  @returns 0 or an error code. */
VLN_API int VLNgetpwlobj(VLNmodel *model, int var, int *nptsP, double *x, double *y);
/** Sets the nonlinear objective term (added to the linear/quadratic objective).
 *  @param model the model.  @param nnodes node count.  @param opcode, data, parent the tree.
 *  @returns 0 or an error code. */
VLN_API int VLNsetnlobj(VLNmodel *model, int nnodes, const int *opcode, const double *data,
                        const int *parent);
/** Reads the nonlinear objective tree (nnodes 0 when there is none).
 *  @param model the model.  @param nnodesP receives the node count.
 *  @param opcode, data, parent arrays of *nnodesP entries, or NULL for the count only.
 *  @returns 0 or an error code. */
VLN_API int VLNgetnlobj(VLNmodel *model, int *nnodesP, int *opcode, double *data, int *parent);
/** Removes the nonlinear objective tree.
 *  @param model the model.  @returns 0 or an error code. */
VLN_API int VLNdelnlobj(VLNmodel *model);
/** Adds a nonlinear constraint  f(x) sense rhs  given as a tree.
 *  @param model the model.  @param nnodes, opcode, data, parent the tree.
 *  @param sense '<', '>' or '='.  @param rhs right-hand side.  @param name name or NULL.
 *  @returns 0 or an error code. */
VLN_API int VLNaddnlconstr(VLNmodel *model, int nnodes, const int *opcode, const double *data,
                           const int *parent, char sense, double rhs, const char *name);
/** Reads the tree of a nonlinear constraint.
 *  @param model the model.  @param index constraint.  @param nnodesP receives the node count.
 *  @param opcode, data, parent arrays of *nnodesP entries or NULL.  @returns 0 or a code. */
VLN_API int VLNgetnlconstr(VLNmodel *model, int index, int *nnodesP, int *opcode, double *data,
                           int *parent);
/** Changes coefficients of the linear matrix (0 removes one).
 *  @param model the model.  @param cnt count.  @param cind rows.  @param vind columns.
 *  @param val values.  @returns 0 or an error code. */
VLN_API int VLNchgcoeffs(VLNmodel *model, int cnt, const int *cind, const int *vind,
                         const double *val);

/* ---- General constraints. Adders take the name (NULL or "" for none) second; getters take
 * the constraint's index second and accept NULL for every output they are not asked for. */

/** resvar = max(vars..., constant).  @param model the model.  @param name the name.
 *  @param resvar column.  @param nvars, vars operands.  @param constant constant operand.
 *  @returns 0 or an error code. */
VLN_API int VLNaddgenconstrMax(VLNmodel *model, const char *name, int resvar, int nvars,
                               const int *vars, double constant);
/** resvar = min(vars..., constant).  @param model the model.  @param name the name.
 *  @param resvar column.  @param nvars operand count.  @param vars nvars operand columns.
 *  @param constant constant operand.  @returns 0 or an error code. */
VLN_API int VLNaddgenconstrMin(VLNmodel *model, const char *name, int resvar, int nvars,
                               const int *vars, double constant);
/** resvar = |argvar|.  @param model, name, resvar, argvar as named.  @returns 0 or a code. */
VLN_API int VLNaddgenconstrAbs(VLNmodel *model, const char *name, int resvar, int argvar);
/** resvar = and(vars) of binaries.  @param model, name, resvar, nvars, vars as named.
 *  @returns 0 or a code. */
VLN_API int VLNaddgenconstrAnd(VLNmodel *model, const char *name, int resvar, int nvars,
                               const int *vars);
/** resvar = or(vars) of binaries.  @param model, name, resvar, nvars, vars as named.
 *  @returns 0 or a code. */
VLN_API int VLNaddgenconstrOr(VLNmodel *model, const char *name, int resvar, int nvars,
                              const int *vars);
/** resvar = norm_which(vars), which in {0, 1, 2, VLN_INFINITY}.
 *  @param model, name, resvar, nvars, vars, which as named.  @returns 0 or a code. */
VLN_API int VLNaddgenconstrNorm(VLNmodel *model, const char *name, int resvar, int nvars,
                                const int *vars, double which);
/** binvar = binval implies  lin sense rhs.
 *  @param model, name as named.  @param binvar, binval the condition.
 *  @param nvars, ind, val the linear terms.  @param sense, rhs the implied row.
 *  @returns 0 or a code. */
VLN_API int VLNaddgenconstrIndicator(VLNmodel *model, const char *name, int binvar, int binval,
                                     int nvars, const int *ind, const double *val, char sense,
                                     double rhs);
/** y = pwl(x) through npts points.  @param model, name as named.  @param xvar, yvar columns.
 *  @param npts, xpts, ypts the points.  @returns 0 or a code. */
VLN_API int VLNaddgenconstrPWL(VLNmodel *model, const char *name, int xvar, int yvar, int npts,
                               const double *xpts, const double *ypts);
/** y = p(x), coefficients from the highest power.  @param model, name, xvar, yvar as named.
 *  @param plen, p coefficients.  @param options option text or NULL.  @returns 0 or a code. */
VLN_API int VLNaddgenconstrPoly(VLNmodel *model, const char *name, int xvar, int yvar, int plen,
                                const double *p, const char *options);
/** y = exp(x).  @param model, name, xvar, yvar, options as named.  @returns 0 or a code. */
VLN_API int VLNaddgenconstrExp(VLNmodel *model, const char *name, int xvar, int yvar,
                               const char *options);
/** y = a^x.  @param model, name, xvar, yvar, a, options as named.  @returns 0 or a code. */
VLN_API int VLNaddgenconstrExpA(VLNmodel *model, const char *name, int xvar, int yvar, double a,
                                const char *options);
/** y = ln(x).  @param model, name, xvar, yvar, options as named.  @returns 0 or a code. */
VLN_API int VLNaddgenconstrLog(VLNmodel *model, const char *name, int xvar, int yvar,
                               const char *options);
/** y = log_a(x).  @param model, name, xvar, yvar, a, options as named.  @returns 0 or a code. */
VLN_API int VLNaddgenconstrLogA(VLNmodel *model, const char *name, int xvar, int yvar, double a,
                                const char *options);
/** y = 1/(1+exp(-x)).  @param model, name, xvar, yvar, options as named.  @returns 0 or a code. */
VLN_API int VLNaddgenconstrLogistic(VLNmodel *model, const char *name, int xvar, int yvar,
                                    const char *options);
/** y = x^a.  @param model, name, xvar, yvar, a, options as named.  @returns 0 or a code. */
VLN_API int VLNaddgenconstrPow(VLNmodel *model, const char *name, int xvar, int yvar, double a,
                               const char *options);
/** y = sin(x).  @param model, name, xvar, yvar, options as named.  @returns 0 or a code. */
VLN_API int VLNaddgenconstrSin(VLNmodel *model, const char *name, int xvar, int yvar,
                               const char *options);
/** y = cos(x).  @param model, name, xvar, yvar, options as named.  @returns 0 or a code. */
VLN_API int VLNaddgenconstrCos(VLNmodel *model, const char *name, int xvar, int yvar,
                               const char *options);
/** y = tan(x).  @param model, name, xvar, yvar, options as named.  @returns 0 or a code. */
VLN_API int VLNaddgenconstrTan(VLNmodel *model, const char *name, int xvar, int yvar,
                               const char *options);
/** resvar = f(x) for a tree.  @param model, name, resvar as named.
 *  @param nnodes, opcode, data, parent the tree.  @returns 0 or a code. */
VLN_API int VLNaddgenconstrNL(VLNmodel *model, const char *name, int resvar, int nnodes,
                              const int *opcode, const double *data, const int *parent);

/** Reads a MAX constraint.  @param model the model.  @param id constraint index.
 *  @param resvarP, nvarsP, constantP scalar outputs or NULL.
 *  @param vars array of the operand count, or NULL.  @returns 0 or a code. */
VLN_API int VLNgetgenconstrMax(VLNmodel *model, int id, int *resvarP, int *nvarsP, int *vars,
                               double *constantP);
/** Reads a MIN constraint.  @param model the model.  @param id constraint index.
 *  @param resvarP, nvarsP, constantP scalar outputs or NULL.
 *  @param vars array of the operand count (*nvarsP), or NULL.  @returns 0 or a code. */
VLN_API int VLNgetgenconstrMin(VLNmodel *model, int id, int *resvarP, int *nvarsP, int *vars,
                               double *constantP);
/** Reads an ABS constraint.  @param model, id as named.  @param resvarP, argvarP outputs.
 *  @returns 0 or a code. */
VLN_API int VLNgetgenconstrAbs(VLNmodel *model, int id, int *resvarP, int *argvarP);
/** Reads an AND constraint.  @param model, id as named.  @param resvarP, nvarsP outputs.
 *  @param vars array of the operand count or NULL.  @returns 0 or a code. */
VLN_API int VLNgetgenconstrAnd(VLNmodel *model, int id, int *resvarP, int *nvarsP, int *vars);
/** Reads an OR constraint.  @param model, id as named.  @param resvarP, nvarsP outputs.
 *  @param vars array of the operand count (*nvarsP) or NULL.  @returns 0 or a code. */
VLN_API int VLNgetgenconstrOr(VLNmodel *model, int id, int *resvarP, int *nvarsP, int *vars);
/** Reads a NORM constraint; as VLNgetgenconstrAnd plus @param whichP.  @returns 0 or a code. */
VLN_API int VLNgetgenconstrNorm(VLNmodel *model, int id, int *resvarP, int *nvarsP, int *vars,
                                double *whichP);
/** Reads an INDICATOR constraint.  @param model, id as named.
 *  @param binvarP, binvalP, nvarsP, senseP, rhsP scalar outputs or NULL.
 *  @param ind, val arrays of the term count or NULL.  @returns 0 or a code. */
VLN_API int VLNgetgenconstrIndicator(VLNmodel *model, int id, int *binvarP, int *binvalP,
                                     int *nvarsP, int *ind, double *val, char *senseP,
                                     double *rhsP);
/** Reads a PWL constraint.  @param model, id as named.  @param xvarP, yvarP outputs.
 *  @param nptsP receives the point count; with arrays it holds their capacity on entry, and
 *  more points are refused writing nothing.  @param xpts, ypts arrays or NULL.
 *  @returns 0 or a code. */
VLN_API int VLNgetgenconstrPWL(VLNmodel *model, int id, int *xvarP, int *yvarP, int *nptsP,
                               double *xpts, double *ypts);
/** Reads a POLY constraint.  @param model, id as named.  @param xvarP, yvarP outputs.
 *  @param plenP the coefficient count; the capacity of p on entry when p is not NULL, as for
 *  VLNgetgenconstrPWL.  @param p array or NULL.  @returns 0 or a code. */
VLN_API int VLNgetgenconstrPoly(VLNmodel *model, int id, int *xvarP, int *yvarP, int *plenP,
                                double *p);
/** Reads an EXP constraint.  @param model, id, xvarP, yvarP as named.  @returns 0 or a code. */
VLN_API int VLNgetgenconstrExp(VLNmodel *model, int id, int *xvarP, int *yvarP);
/** Reads an EXPA constraint.  @param model, id, xvarP, yvarP, aP as named.  @returns 0 or a code.
 */
VLN_API int VLNgetgenconstrExpA(VLNmodel *model, int id, int *xvarP, int *yvarP, double *aP);
/** Reads a LOG constraint.  @param model, id, xvarP, yvarP as named.  @returns 0 or a code. */
VLN_API int VLNgetgenconstrLog(VLNmodel *model, int id, int *xvarP, int *yvarP);
/** Reads a LOGA constraint.  @param model, id, xvarP, yvarP, aP as named.  @returns 0 or a code. */
VLN_API int VLNgetgenconstrLogA(VLNmodel *model, int id, int *xvarP, int *yvarP, double *aP);
/** Reads a LOGISTIC constraint.  @param model, id, xvarP, yvarP as named.  @returns 0 or a code. */
VLN_API int VLNgetgenconstrLogistic(VLNmodel *model, int id, int *xvarP, int *yvarP);
/** Reads a POW constraint.  @param model, id, xvarP, yvarP, aP as named.  @returns 0 or a code. */
VLN_API int VLNgetgenconstrPow(VLNmodel *model, int id, int *xvarP, int *yvarP, double *aP);
/** Reads a SIN constraint.  @param model, id, xvarP, yvarP as named.  @returns 0 or a code. */
VLN_API int VLNgetgenconstrSin(VLNmodel *model, int id, int *xvarP, int *yvarP);
/** Reads a COS constraint.  @param model, id, xvarP, yvarP as named.  @returns 0 or a code. */
VLN_API int VLNgetgenconstrCos(VLNmodel *model, int id, int *xvarP, int *yvarP);
/** Reads a TAN constraint.  @param model, id, xvarP, yvarP as named.  @returns 0 or a code. */
VLN_API int VLNgetgenconstrTan(VLNmodel *model, int id, int *xvarP, int *yvarP);
/** Reads an NL constraint.  @param model, id as named.  @param resvarP, nnodesP outputs.
 *  @param opcode, data, parent arrays of the node count or NULL.  @returns 0 or a code. */
VLN_API int VLNgetgenconstrNL(VLNmodel *model, int id, int *resvarP, int *nnodesP, int *opcode,
                              double *data, int *parent);

/* ======================================================================================
 * Deleting (pending until VLNupdatemodel; indices in the numbering before that commit)
 * ====================================================================================== */

/** Marks columns for deletion.  @param model the model.  @param num count.
 *  @param ind indices (repeats are harmless).  @returns 0 or an error code. */
VLN_API int VLNdelvars(VLNmodel *model, int num, const int *ind);
/** Marks linear rows for deletion (pending until the next update).  @param model the model.
 *  @param num count of indices.  @param ind num indices in the numbering before that commit
 *  (repeats are harmless).  @returns 0 or an error code. */
VLN_API int VLNdelconstrs(VLNmodel *model, int num, const int *ind);
/** Marks SOS constraints for deletion (pending until the next update).  @param model the model.
 *  @param num count of indices.  @param ind num indices in the numbering before that commit
 *  (repeats are harmless).  @returns 0 or an error code. */
VLN_API int VLNdelsos(VLNmodel *model, int num, const int *ind);
/** Marks quadratic constraints for deletion (pending until the next update).  @param model the
 *  model.  @param num count of indices.  @param ind num indices in the numbering before that
 *  commit (repeats are harmless).  @returns 0 or an error code. */
VLN_API int VLNdelqconstrs(VLNmodel *model, int num, const int *ind);
/** Marks nonlinear constraints for deletion (pending until the next update).  @param model the
 *  model.  @param num count of indices.  @param ind num indices in the numbering before that
 *  commit (repeats are harmless).  @returns 0 or an error code. */
VLN_API int VLNdelnlconstrs(VLNmodel *model, int num, const int *ind);
/** Marks general constraints for deletion (pending until the next update).  @param model the model.
 *  @param num count of indices.  @param ind num indices in the numbering before that commit
 *  (repeats are harmless).  @returns 0 or an error code. */
VLN_API int VLNdelgenconstrs(VLNmodel *model, int num, const int *ind);

/* ======================================================================================
 * Queries
 * ====================================================================================== */

/** Reads linear rows start .. start+len-1 (committed rows or provisional ones).
 *  @param model the model.  @param numnzP receives the nonzero count.
 *  @param cbeg len starts, or NULL.  @param cind, cval arrays of the nonzero count, or NULL
 *  (all three NULL: count only).  @param start first row.  @param len row count.
 *  @returns 0 or an error code. */
VLN_API int VLNgetconstrs(VLNmodel *model, int *numnzP, int *cbeg, int *cind, double *cval,
                          int start, int len);
/** As VLNgetconstrs with a 64-bit count and starts.  @param model the model.
 *  @param numnzP on a data call (cind or cval not NULL) the capacity of cind and cval on entry
 *  (a larger result is refused with VLN_ERROR_INVALID_ARGUMENT before anything is written);
 *  receives the nonzero count.  @param cbeg len starts, or NULL.
 *  @param cind, cval arrays of the nonzero count, or NULL.  @param start first row.
 *  @param len row count.  @returns 0 or an error code. */
VLN_API int VLNXgetconstrs(VLNmodel *model, size_t *numnzP, size_t *cbeg, int *cind, double *cval,
                           int start, int len);
/** Reads columns start .. start+len-1 (committed or provisional).  @param model the model.
 *  @param numnzP receives the nonzero count.  @param vbeg len starts, or NULL.
 *  @param vind, vval arrays of the nonzero count (row indices and values), or NULL (all three
 *  NULL: count only).  @param start first column.  @param len column count.
 *  @returns 0 or an error code. */
VLN_API int VLNgetvars(VLNmodel *model, int *numnzP, int *vbeg, int *vind, double *vval, int start,
                       int len);
/** As VLNgetvars with a 64-bit count and starts.  @param model the model.
 *  @param numnzP on a data call the capacity of vind and vval on entry, as for VLNXgetconstrs;
 *  receives the nonzero count.  @param vbeg len starts, or NULL.
 *  @param vind, vval arrays of the nonzero count, or NULL.  @param start first column.
 *  @param len column count.  @returns 0 or an error code. */
VLN_API int VLNXgetvars(VLNmodel *model, size_t *numnzP, size_t *vbeg, int *vind, double *vval,
                        int start, int len);
/** One coefficient of the linear matrix (0 when absent).
 *  @param model the model.  @param constr row.  @param var column.  @param valP the value.
 *  @returns 0 or an error code. */
VLN_API int VLNgetcoeff(VLNmodel *model, int constr, int var, double *valP);
/** Quadratic objective terms.
 *  @param model the model.  @param numqnzP on entry the capacity of the arrays (ignored when
 *  they are NULL), on return the number of terms (at most the capacity is written).
 *  @param qrow, qcol, qval caller arrays or NULL.  @returns 0 or an error code. */
VLN_API int VLNgetq(VLNmodel *model, int *numqnzP, int *qrow, int *qcol, double *qval);
/** Terms of a quadratic constraint. On a data call each count holds the capacity of its arrays
 *  on entry, and a larger result is refused (VLN_ERROR_INVALID_ARGUMENT) writing nothing.
 *  @param model the model.  @param qconstr index.  @param numlnzP receives the linear count.
 *  @param lind, lval linear arrays or NULL.  @param numqnzP receives the quadratic count.
 *  @param qrow, qcol, qval quadratic arrays or NULL.  @returns 0 or an error code. */
VLN_API int VLNgetqconstr(VLNmodel *model, int qconstr, int *numlnzP, int *lind, double *lval,
                          int *numqnzP, int *qrow, int *qcol, double *qval);
/** Members of SOS constraints start .. start+len-1. On a data call (ind or weight not NULL)
 *  *nummembersP holds their capacity on entry; a larger result is refused writing nothing.
 *  @param model the model.  @param nummembersP receives the member count.
 *  @param types, beg len entries or NULL.  @param ind, weight member arrays or NULL.
 *  @param start first SOS.  @param len count.  @returns 0 or an error code. */
VLN_API int VLNgetsos(VLNmodel *model, int *nummembersP, int *types, int *beg, int *ind,
                      double *weight, int start, int len);
/** Index of the committed column of that name (-1 when none).
 *  @param model the model.  @param name the name.  @param indexP receives the index.
 *  @returns 0 or an error code. */
VLN_API int VLNgetvarbyname(VLNmodel *model, const char *name, int *indexP);
/** Index of the committed linear row of that name (-1 when none).
 *  @param model the model.  @param name the name.  @param indexP receives the index.
 *  @returns 0 or an error code. */
VLN_API int VLNgetconstrbyname(VLNmodel *model, const char *name, int *indexP);
/** Basis head after an LP solve: entry k names the basic variable of basis position k, j <
 *  NumVars for column j and NumVars + i for the slack of row i (A x + s = b).
 *  @param model the model.  @param bhead caller array of NumConstrs ints.
 *  @returns 0, or VLN_ERROR_DATA_NOT_AVAILABLE when no basis is kept (a model with rows that
 *  was not solved as an LP since its last change). */
VLN_API int VLNgetBasisHead(VLNmodel *model, int *bhead);
/** Singular vectors of the smallest singular value sigma of the basis matrix B (columns in
 *  basis-head order, +e_i for the slack of row i): B first = sigma second.
 *  @param model the model.  @param first caller array of NumConstrs doubles, receives the right
 *  vector (by basis position).  @param second caller array of NumConstrs doubles, receives the
 *  left vector (by row).  @returns 0, VLN_ERROR_DATA_NOT_AVAILABLE without a basis, or
 *  VLN_ERROR_SIZE_LIMIT_EXCEEDED above 500 rows. */
VLN_API int VLNsingularvectors(VLNmodel *model, double *first, double *second);

/* ======================================================================================
 * Attributes (names matched without regard to case)
 * ====================================================================================== */

/** Describes an attribute. Each output may be NULL.
 *  @param model the model.  @param attrname the name.
 *  @param datatypeP 0 char, 1 int, 2 double, 3 string.
 *  @param attrtypeP object kind: 0 model, 1 variable, 2 linear constraint, 3 SOS, 4 quadratic
 *  constraint, 5 general constraint, 6 nonlinear constraint.  @param settableP 1 if writable.
 *  @returns 0, or VLN_ERROR_UNKNOWN_ATTRIBUTE for a name the library does not know. */
VLN_API int VLNgetattrinfo(VLNmodel *model, const char *attrname, int *datatypeP, int *attrtypeP,
                           int *settableP);
/** Number of attributes, in a fixed order.  @param model the model.
 *  @returns the count, or -1 for a bad handle. */
VLN_API int VLNgetnumattributes(VLNmodel *model);
/** Name of attribute i in that order.  @param model the model.  @param i index from 0.
 *  @param attrnameP receives the library-owned name (NULL on failure).  @returns 0 or a code. */
VLN_API int VLNgetattrname(VLNmodel *model, int i, char **attrnameP);
/** Tells the library that an attribute is about to be read in bulk (a check of availability).
 *  @param model the model.  @param attrname the name.  @returns 0 or an error code. */
VLN_API int VLNprefetchattr(VLNmodel *model, const char *attrname);

/** Reads an int model attribute.  @param model, attrname as named.  @param valueP the value.
 *  @returns 0 or an error code. */
VLN_API int VLNgetintattr(VLNmodel *model, const char *attrname, int *valueP);
/** Writes an int model attribute.  @param model the model.  @param attrname the name.
 *  @param newvalue the value (applied by the next update).  @returns 0 or an error code. */
VLN_API int VLNsetintattr(VLNmodel *model, const char *attrname, int newvalue);
/** Reads a double model attribute.  @param model the model.  @param attrname the name.
 *  @param valueP receives the value.  @returns 0 or an error code. */
VLN_API int VLNgetdblattr(VLNmodel *model, const char *attrname, double *valueP);
/** Writes a double model attribute.  @param model the model.  @param attrname the name.
 *  @param newvalue the value (applied by the next update).  @returns 0 or an error code. */
VLN_API int VLNsetdblattr(VLNmodel *model, const char *attrname, double newvalue);
/** Reads a string model attribute.  @param valueP receives a library-owned text.
 *  @returns 0 or an error code. */
VLN_API int VLNgetstrattr(VLNmodel *model, const char *attrname, char **valueP);
/** Writes a string model attribute.  @param model the model.  @param attrname the name.
 *  @param newvalue the NUL-terminated value (applied by the next update).
 *  @returns 0 or an error code. */
VLN_API int VLNsetstrattr(VLNmodel *model, const char *attrname, const char *newvalue);

/** Reads one element of a char attribute.  @param model, attrname as named.
 *  @param element the object's index.  @param valueP the value.  @returns 0 or a code. */
VLN_API int VLNgetcharattrelement(VLNmodel *model, const char *attrname, int element, char *valueP);
/** Writes one element of a char attribute.  @param model the model.  @param attrname the name.
 *  @param element the object's index.  @param newvalue the value.  @returns 0 or an error code. */
VLN_API int VLNsetcharattrelement(VLNmodel *model, const char *attrname, int element,
                                  char newvalue);
/** Reads one element of an int attribute.  @param model the model.  @param attrname the name.
 *  @param element the object's index.  @param valueP receives the value.  @returns 0 or an error
 *  code. */
VLN_API int VLNgetintattrelement(VLNmodel *model, const char *attrname, int element, int *valueP);
/** Writes one element of an int attribute.  @param model the model.  @param attrname the name.
 *  @param element the object's index.  @param newvalue the value.  @returns 0 or an error code. */
VLN_API int VLNsetintattrelement(VLNmodel *model, const char *attrname, int element, int newvalue);
/** Reads one element of a double attribute.  @param model the model.  @param attrname the name.
 *  @param element the object's index.  @param valueP receives the value.  @returns 0 or an error
 *  code. */
VLN_API int VLNgetdblattrelement(VLNmodel *model, const char *attrname, int element,
                                 double *valueP);
/** Writes one element of a double attribute.  @param model the model.  @param attrname the name.
 *  @param element the object's index.  @param newvalue the value.  @returns 0 or an error code. */
VLN_API int VLNsetdblattrelement(VLNmodel *model, const char *attrname, int element,
                                 double newvalue);
/** Reads one element of a string attribute.  @param model the model.  @param attrname the name.
 *  @param element the object's index.  @param valueP receives the library-owned text.
 *  @returns 0 or an error code. */
VLN_API int VLNgetstrattrelement(VLNmodel *model, const char *attrname, int element, char **valueP);
/** Writes one element of a string attribute.  @param model the model.  @param attrname the name.
 *  @param element the object's index.  @param newvalue the NUL-terminated value.  @returns 0 or
 *  an error code. */
VLN_API int VLNsetstrattrelement(VLNmodel *model, const char *attrname, int element,
                                 const char *newvalue);

/** Reads a char attribute for a list of objects; nothing is written unless all succeed.
 *  @param model, attrname as named.  @param len count.  @param ind len indices.
 *  @param values caller array of len.  @returns 0 or an error code. */
VLN_API int VLNgetcharattrlist(VLNmodel *model, const char *attrname, int len, const int *ind,
                               char *values);
/** Writes a char attribute for a list of objects; nothing changes unless all are valid.
 *  @param model the model.  @param attrname the name.  @param len count.  @param ind len indices.
 *  @param newvalues len values.  @returns 0 or an error code. */
VLN_API int VLNsetcharattrlist(VLNmodel *model, const char *attrname, int len, const int *ind,
                               const char *newvalues);
/** Reads an int attribute for a list of objects; nothing is written unless all succeed.
 *  @param model the model.  @param attrname the name.  @param len count.  @param ind len indices.
 *  @param values caller array of len.  @returns 0 or an error code. */
VLN_API int VLNgetintattrlist(VLNmodel *model, const char *attrname, int len, const int *ind,
                              int *values);
/** Writes an int attribute for a list of objects; nothing changes unless all are valid.
 *  @param model the model.  @param attrname the name.  @param len count.  @param ind len indices.
 *  @param newvalues len values.  @returns 0 or an error code. */
VLN_API int VLNsetintattrlist(VLNmodel *model, const char *attrname, int len, const int *ind,
                              const int *newvalues);
/** Reads a double attribute for a list of objects; nothing is written unless all succeed.
 *  @param model the model.  @param attrname the name.  @param len count.  @param ind len
 *  indices.  @param values caller array of len.  @returns 0 or an error code. */
VLN_API int VLNgetdblattrlist(VLNmodel *model, const char *attrname, int len, const int *ind,
                              double *values);
/** Writes a double attribute for a list of objects; nothing changes unless all are valid.
 *  @param model the model.  @param attrname the name.  @param len count.  @param ind len
 *  indices.  @param newvalues len values.  @returns 0 or an error code. */
VLN_API int VLNsetdblattrlist(VLNmodel *model, const char *attrname, int len, const int *ind,
                              const double *newvalues);
/** Reads a string attribute for a list of objects; nothing is written unless all succeed.
 *  @param model the model.  @param attrname the name.  @param len count.  @param ind len
 *  indices.  @param values caller array of len, receiving library-owned texts.  @returns 0 or an
 *  error code. */
VLN_API int VLNgetstrattrlist(VLNmodel *model, const char *attrname, int len, const int *ind,
                              char **values);
/** Writes a string attribute for a list of objects; nothing changes unless all are valid.
 *  @param model the model.  @param attrname the name.  @param len count.  @param ind len
 *  indices.  @param newvalues len NUL-terminated values.  @returns 0 or an error code. */
VLN_API int VLNsetstrattrlist(VLNmodel *model, const char *attrname, int len, const int *ind,
                              const char *const *newvalues);

/* ======================================================================================
 * Term helpers (no model needed)
 * ====================================================================================== */

/** Merges repeated indices of linear terms in place (coefficients added, first-seen order kept)
 *  and lowers the count.  @param numnzP the count (in/out).  @param ind, val the terms.
 *  @returns 0 or an error code for bad arguments. */
VLN_API int VLNclean2(int *numnzP, int *ind, double *val);
/** As VLNclean2 for quadratic terms; (i, j) and (j, i) are distinct pairs.
 *  @param numqnzP the count.  @param qrow, qcol, qval the terms.  @returns 0 or a code. */
VLN_API int VLNclean3(int *numqnzP, int *qrow, int *qcol, double *qval);
/** VLNclean2 that first looks for NaN coefficients.  @param numnzP the count (in/out).
 *  @param ind, val arrays of *numnzP terms.  @returns 0, or VLN_ERROR_INVALID_ARGUMENT when a
 *  coefficient is NaN (arrays untouched), or another code for bad arguments. */
VLN_API int VLNclean2checknan(int *numnzP, int *ind, double *val);
/** VLNclean3 that first looks for NaN coefficients.  @param numqnzP the count (in/out).
 *  @param qrow, qcol, qval arrays of *numqnzP terms.  @returns 0, or VLN_ERROR_INVALID_ARGUMENT
 *  when a coefficient is NaN (arrays untouched), or another code for bad arguments. */
VLN_API int VLNclean3checknan(int *numqnzP, int *qrow, int *qcol, double *qval);

/* ======================================================================================
 * Solving, callbacks, logging
 * ====================================================================================== */

/** Solves the model (pending changes are committed first).  @param model the model.
 *  @returns 0 when the solve ran (its outcome is the Status attribute), or an error code. */
VLN_API int VLNoptimize(VLNmodel *model);
/** Starts a solve in the background and returns (pending changes are committed first).
 *  @param model the model.  @returns 0 or an error code. */
VLN_API int VLNoptimizeasync(VLNmodel *model);
/** Waits for a background solve to end (0 at once when none runs).  @param model the model.
 *  @returns the background solve's code, 0, or an error code. */
VLN_API int VLNsync(VLNmodel *model);
/** Asks a running solve to stop; takes no lock.  @param model the model. */
VLN_API void VLNterminate(VLNmodel *model);
/** Asks every solve of the process to stop, as VLNterminate asks one: those running now and,
 *  until VLNterminateall(0), every solve that starts; a solve asked stays asked until it ends.
 *  VLNterminateall(0) lets the solves that start afterwards run. Takes no lock and allocates
 *  nothing, so it may be called from any thread at any time.  @param on 1 to stop, 0 to end. */
VLN_API void VLNterminateall(int on);
/** Counts the engines that solves which have returned left running (the engine that lost a race
 *  to another, or one that a stop or a time limit left in a phase it cannot leave): they were
 *  asked to stop, touch nothing of their caller's, and end on their own. The program's end waits
 *  for them as for the solves still running.  Takes no lock.  @returns the count. */
VLN_API int VLNengineslive(void);
/** Computes an irreducible infeasible subsystem (read through the IIS attributes).
 *  @param model the model.  @returns 0 or an error code. */
VLN_API int VLNcomputeIIS(VLNmodel *model);
/** Turns the model into its feasibility relaxation and solves it.
 *  @param model the model.  @param relaxobjtype VLN_FEASRELAX_*.  @param minrelax 0 or 1.
 *  @param lbpen, ubpen NumVars penalties or NULL.  @param rhspen NumConstrs penalties or NULL.
 *  @param feasobjP receives the relaxation's objective (may be NULL).  @returns 0 or a code. */
VLN_API int VLNfeasrelax(VLNmodel *model, int relaxobjtype, int minrelax, const double *lbpen,
                         const double *ubpen, const double *rhspen, double *feasobjP);
/** Writes the solution-quality report to the log.  @param model the model.
 *  @returns 0 or an error code. */
VLN_API int VLNprintquality(VLNmodel *model);
/** Installs (or, with NULL, removes) the solve callback.
 *  @param model the model.  @param cb the callback.  @param usrdata handed back to it.
 *  @returns 0 or an error code. */
VLN_API int VLNsetcallbackfunc(VLNmodel *model, VLNcallback cb, void *usrdata);
/** As VLNsetcallbackfunc, calling cb only for the where codes w with bit (1u << w) in wheres.
 *  @param model the model.  @param cb the callback or NULL.  @param usrdata handed back to it.
 *  @param wheres bit mask of where codes.  @returns 0 or an error code. */
VLN_API int VLNsetcallbackfuncadv(VLNmodel *model, VLNcallback cb, void *usrdata,
                                  unsigned int wheres);
/** Installs (or, with NULL, removes) the log callback of the model's environment.
 *  @param model the model.  @param cb the callback.  @param logdata handed back to it.
 *  @returns 0 or an error code. */
VLN_API int VLNsetlogcallbackfunc(VLNmodel *model, VLNlogcallback cb, void *logdata);
/** Data type and size of a callback item.  @param cbdata the callback data.  @param what code.
 *  @param typeP 1 int, 2 double, 3 string.  @param sizeP 0 scalar, 1 array.
 *  @returns 0 or an error code. */
VLN_API int VLNgetcbwhatinfo(void *cbdata, int what, int *typeP, int *sizeP);
/** Reads a callback item.  @param cbdata, where, what as named.  @param resultP an int, a
 *  double, a char pointer, or a NumVars double array, by the item's type.  @returns 0 or a code. */
VLN_API int VLNcbget(void *cbdata, int where, int what, void *resultP);
/** Leaves the current phase of the solve.  @param cbdata the callback data.  @returns 0 or a code.
 */
VLN_API int VLNcbproceed(void *cbdata);
/** Stops the solve of one objective of a multi-objective model.
 *  @param model, cbdata as named.  @param objnum the objective.  @returns 0 or a code. */
VLN_API int VLNcbstoponemultiobj(VLNmodel *model, void *cbdata, int objnum);
/** Changes an int parameter from within a callback.  @param cbdata the callback data.
 *  @param paramname the name.  @param newvalue the value.  @returns 0 or an error code. */
VLN_API int VLNcbsetintparam(void *cbdata, const char *paramname, int newvalue);
/** Changes a double parameter from within a callback.  @param cbdata the callback data.
 *  @param paramname the name.  @param newvalue the value.  @returns 0 or an error code. */
VLN_API int VLNcbsetdblparam(void *cbdata, const char *paramname, double newvalue);
/** Changes a string parameter from within a callback.  @param cbdata the callback data.
 *  @param paramname the name.  @param newvalue the value.  @returns 0 or an error code. */
VLN_API int VLNcbsetstrparam(void *cbdata, const char *paramname, const char *newvalue);
/** Adds a cutting plane from a callback.  @param cbdata the callback data.
 *  @param cutlen, cutind, cutval the terms.  @param cutsense, cutrhs the row.  @returns 0 or a
 * code. */
VLN_API int VLNcbcut(void *cbdata, int cutlen, const int *cutind, const double *cutval,
                     char cutsense, double cutrhs);
/** Adds a lazy constraint from a callback.  @param cbdata the callback data.
 *  @param lazylen term count.  @param lazyind, lazyval lazylen columns and coefficients.
 *  @param lazysense, lazyrhs the row.  @returns 0 or an error code. */
VLN_API int VLNcblazy(void *cbdata, int lazylen, const int *lazyind, const double *lazyval,
                      char lazysense, double lazyrhs);
/** Proposes a solution from a MIP, MIPNODE or MIPSOL callback.  @param cbdata the callback data.
 *  @param solution NumVars values, VLN_UNDEFINED where none is given.  @param objvalP NULL: the
 *  values are kept for the solver to use later; else they are tried now and *objvalP receives
 *  the objective of the solution obtained, or VLN_INFINITY when none.  @returns 0 or a code. */
VLN_API int VLNcbsolution(void *cbdata, const double *solution, double *objvalP);

/* ======================================================================================
 * Tuning
 * ====================================================================================== */

/** Runs the parameter tuning.  @param model the model.  @returns 0 or an error code. */
VLN_API int VLNtunemodel(VLNmodel *model);
/** Loads tuning result i into the model's parameters.  @param model the model.
 *  @param i result index.  @returns 0 or an error code. */
VLN_API int VLNgettuneresult(VLNmodel *model, int i);
/** Writes tuning result i as a parameter file.  @param model the model.
 *  @param i result index.  @param filename the file.  @returns 0 or an error code. */
VLN_API int VLNwritetunelog(VLNmodel *model, int i, const char *filename);

/* ======================================================================================
 * Derived models and environments
 * ====================================================================================== */

/** Environment for concurrent solve number num, owned by the model.
 *  @param model the model.  @param num index (>= 0).  @returns the environment or NULL. */
VLN_API VLNenv *VLNgetconcurrentenv(VLNmodel *model, int num);
/** Frees the model's concurrent environments.  @param model the model.
 *  @returns 0 or an error code. */
VLN_API int VLNdiscardconcurrentenvs(VLNmodel *model);
/** Environment for objective number num of a multi-objective solve, owned by the model.
 *  @param model the model.  @param num index (>= 0).  @returns the environment or NULL. */
VLN_API VLNenv *VLNgetmultiobjenv(VLNmodel *model, int num);
/** Frees the model's multi-objective environments.  @param model the model.
 *  @returns 0 or an error code. */
VLN_API int VLNdiscardmultiobjenvs(VLNmodel *model);
/** Relaxation: integrality, SOS and semi-continuous requirements dropped (a binary column keeps
 *  [0, 1], a semi-continuous one gets the hull of {0} and its range), general constraints removed.
 *  Works on the current model, pending changes included; the source is unchanged. A failure's
 *  text is left on the model and on the environment it was created in (as for every derived
 *  model and VLNconverttofixed).
 *  @param model the source.  @param resultP receives the new model (committed), owned by the
 *  caller; NULL on failure.  @returns 0 or a code. */
VLN_API int VLNrelaxmodel(VLNmodel *model, VLNmodel **resultP);
/** Fixed model: needs a MIP solution (else VLN_ERROR_DATA_NOT_AVAILABLE). Integer columns are
 *  fixed at their rounded values, semi-continuous ones that are off at 0, SOS members that are 0
 *  at 0; indicator constraints whose condition holds become linear rows; then as VLNrelaxmodel.
 *  @param model the source.  @param resultP receives the new model (NULL on failure).
 *  @returns 0 or an error code. */
VLN_API int VLNfixmodel(VLNmodel *model, VLNmodel **resultP);
/** Presolved model through HiGHS's presolve (LP and MIP with linear objective); commits the
 *  source first. Column and row names carry over (unnamed ones as C<j>, R<i>); a model proved
 *  infeasible or unbounded, or with other features, is refused.  As VLNrelaxmodel.
 *  @param model the source.  @param resultP receives the new model (NULL on failure).
 *  @returns 0 or an error code. */
VLN_API int VLNpresolvemodel(VLNmodel *model, VLNmodel **resultP);
/** LP dual of a continuous LP (VLN_ERROR_NOT_FOR_MIP for integer models, NOT_SUPPORTED for other
 *  features); commits the source first. One column per finite row side and nonzero finite bound,
 *  one row per primal column, named after the primal objects; the optimum is the same.
 *  As VLNrelaxmodel.
 *  @param model the source.  @param resultP receives the new model (NULL on failure).
 *  @returns 0 or an error code. */
VLN_API int VLNdualmodel(VLNmodel *model, VLNmodel **resultP);
/** Feasibility model: the objective (linear, quadratic, piecewise-linear, nonlinear, constant
 *  and further objectives) removed, ModelSense kept; as VLNrelaxmodel.
 *  @param model the source.  @param resultP receives the new model (NULL on failure).
 *  @returns 0 or an error code. */
VLN_API int VLNfeasibility(VLNmodel *model, VLNmodel **resultP);
/** Linearized model: a copy when there is nothing nonlinear; a quadratic or nonlinear part is
 *  refused with VLN_ERROR_NOT_SUPPORTED naming it. As VLNrelaxmodel.
 *  @param model the source.  @param resultP receives the new model (NULL on failure).
 *  @returns 0 or an error code. */
VLN_API int VLNlinearizemodel(VLNmodel *model, VLNmodel **resultP);
/** Single-scenario model: refused (VLN_ERROR_INVALID_ARGUMENT): the library keeps no scenarios.
 *  @param model the source.  @param resultP receives the new model (NULL on failure).
 *  @returns 0 or an error code. */
VLN_API int VLNsinglescenariomodel(VLNmodel *model, VLNmodel **resultP);
/** Converts a MIP model with a MIP solution in place into its fixed form, as VLNfixmodel, and
 *  leaves it committed: former linear rows keep their indices, added ones follow, no SOS or
 *  general constraint remains, the solution is dropped. Pending deletions are refused; pending
 *  additions (continuous columns only) are committed first.
 *  @param model the model.  @returns 0 or an error code. */
VLN_API int VLNconverttofixed(VLNmodel *model);

/* ======================================================================================
 * Files
 * ====================================================================================== */

/** Writes a file; its suffix (any case, optionally followed by .gz) chooses the content: .lp,
 *  .mps (and .rlp, .rew with generic names) the committed model; .sol the solution; .mst start
 *  values (the solution when there is one); .hnt hints; .ord branching priorities; .bas the
 *  basis (MPS basis format); .prm the parameters that differ from their defaults; .attr the
 *  settable attributes as JSON; .json the JSON solution. The name is opened as given.
 *  @param model the model.  @param filename the name.  @returns 0 or an error code. */
VLN_API int VLNwrite(VLNmodel *model, const char *filename);
/** Reads .sol/.mst (start values), .hnt, .ord, .bas, .prm or .attr data into the model. Values
 *  are attribute writes (applied by the next commit); parameters apply at once. A file that
 *  fails part-way changes nothing; unknown names in line files are skipped (and logged).
 *  @param model the model.  @param filename the name.  @returns 0 or an error code. */
VLN_API int VLNread(VLNmodel *model, const char *filename);
/** Whether the name has a model-file suffix (.lp .mps .rlp .rew .dua .dlp .ilp .opb, optionally
 *  compressed).  @param filename the name.  @returns 1 or 0. */
VLN_API int VLNismodelfile(const char *filename);
/** Whether the name has an attribute-file suffix (.sol .mst .hnt .ord .bas .attr .json,
 *  optionally compressed).  @param filename the name.  @returns 1 or 0. */
VLN_API int VLNisattrfile(const char *filename);

/* ======================================================================================
 * Batches (requests kept by a local batch store)
 * ====================================================================================== */

/** Submits the model as a batch request.  @param model the model.
 *  @param batchid caller buffer of 512 bytes; receives the NUL-terminated id.
 *  @returns 0 or an error code. */
VLN_API int VLNoptimizebatch(VLNmodel *model, char *batchid);
/** JSON text of the model's current solution: {"SolutionInfo": {Status, Runtime, IterCount,
 *  BarIterCount, NodeCount (MIP), SolCount, ObjVal, ObjBound, MIPGap (MIP)}, "Vars": [{VarName,
 *  X, RC}], "Constrs": [{ConstrName, Slack, Pi}]}, the lists only with a solution and RC/Pi only
 *  with duals. VLN_ERROR_DATA_NOT_AVAILABLE before any solve.  @param model the model.
 *  @param buffP receives a text the caller releases with VLNfree (NULL on failure).
 *  @returns 0 or an error code. */
VLN_API int VLNgetjsonsolution(VLNmodel *model, char **buffP);
/** Opens a handle on a stored batch request.  @param env the environment.
 *  @param batchid the id.  @param batchP receives the handle (NULL on failure).
 *  @returns 0, or an error code with the reason in env's last error text. */
VLN_API int VLNgetbatch(VLNenv *env, const char *batchid, VLNbatch **batchP);
/** The batch's own environment.  @param batch the handle.  @returns the environment or
 *  NULL. */
VLN_API VLNenv *VLNgetbatchenv(VLNbatch *batch);
/** Frees a batch handle.  @param batch the handle.  @returns 0 or an error code. */
VLN_API int VLNfreebatch(VLNbatch *batch);
/** Aborts the request.  @param batch the handle.  @returns 0 or an error code. */
VLN_API int VLNabortbatch(VLNbatch *batch);
/** Retries a failed or aborted request.  @param batch the handle.  @returns 0 or an error code. */
VLN_API int VLNretrybatch(VLNbatch *batch);
/** Discards the request's data.  @param batch the handle.  @returns 0 or an error code. */
VLN_API int VLNdiscardbatch(VLNbatch *batch);
/** Refreshes the handle's cached attributes; a submitted request is worked on first: solved by
 *  the library (completed with its JSON solution) or failed with the reason.
 *  @param batch the handle.  @returns 0 or an error code. */
VLN_API int VLNupdatebatch(VLNbatch *batch);
/** Type flags of a batch attribute (its data type).  @param batch, attrname as named.
 *  @param flagsP the flags.  @returns 0 or an error code. */
VLN_API int VLNgetbatchattrflags(VLNbatch *batch, const char *attrname, int *flagsP);
/** Reads an int batch attribute.  @param batch the handle.  @param attrname the name.
 *  @param valueP receives the value.  @returns 0 or an error code. */
VLN_API int VLNgetbatchintattr(VLNbatch *batch, const char *attrname, int *valueP);
/** Reads a string batch attribute.  @param batch the handle.  @param attrname the name.
 *  @param valueP receives the library-owned text.  @returns 0 or an error code. */
VLN_API int VLNgetbatchstrattr(VLNbatch *batch, const char *attrname, char **valueP);
/** Number of batch attributes.  @param env a batch environment.  @returns the count (0 or less
 *  for none). */
VLN_API int VLNgetnumbatchattributes(VLNenv *env);
/** Name of batch attribute i.  @param env a batch environment.  @param i index.
 *  @param nameP receives a library-owned text.  @returns 0 or an error code. */
VLN_API int VLNgetbatchattrname(VLNenv *env, int i, char **nameP);
/** JSON solution of a completed request.  @param batch the batch.
 *  @param buffP receives a text released with VLNfree.  @returns 0 or an error code. */
VLN_API int VLNgetbatchjsonsolution(VLNbatch *batch, char **buffP);
/** Writes the JSON solution of a completed request to a file.  @param batch the handle.
 *  @param filename the file.  @returns 0 or an error code. */
VLN_API int VLNwritebatchjsonsolution(VLNbatch *batch, const char *filename);

#ifdef __cplusplus
}
#endif
#endif /* VOVIRIDE_VLN_H */
