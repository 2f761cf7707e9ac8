/* C layout of the _core objects that the modules read and write without a Python call. */
#ifndef VOVIRIDE_EXPR_LAYOUT_H
#define VOVIRIDE_EXPR_LAYOUT_H

#include <Python.h>
#ifndef __cplusplus
#include <stdbool.h>
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* Threads. The fields of a LinExpr or QuadExpr, and the lists they hold, are guarded by the
 * expression's critical section (Py_BEGIN_CRITICAL_SECTION(expr), rt::CriticalSection), which
 * every method of _core takes; a QuadExpr's linexpr has its own. Code outside _core that shares
 * expressions with other threads:
 *   - reads the fields only under the section, and keeps what it needs as new references (or
 *     copies of the lists, PyList_GetSlice under the section) before it leaves the section: a
 *     change (normalising, clearing) puts new lists in place and frees the old ones;
 *   - outside the section reads list items only through PyList_GetItemRef, never PyList_GET_ITEM
 *     or PySequence_Fast of a list it did not copy;
 *   - changes the fields and lists only under the section, and runs nothing there that may wait
 *     for another lock (a Python call, a library call, a section of another object that other
 *     threads hold) between the steps of one change: a wait suspends the section, and another
 *     writer could then append between a coefficient and its variable;
 *   - never calls a list function that locks the list itself (append, slice, extend, copy) on an
 *     expression's list without holding the expression's section: a writer inside the section
 *     would wait for that list lock, which suspends its section half-way through a change.
 * Under these rules an expression's own list operations never wait, so a change made under its
 * section is whole to every other thread. */

/* A linear expression: constant + sum(coeffs[i] * vars[i]) + cont_ref.
 *
 * coeffs and vars are lists of equal length (floats and Var handles) and are the expression's
 * real storage: writing a new list into a field changes the expression at once.  cont_ref is
 * None, a further LinExpr whose value belongs to this one (a deferred addend), or a _core object
 * that stands for terms shared with other expressions (a long sum built with `+`); code that
 * merges the three other fields by hand must treat an expression with cont_ref not None through
 * LinExpr.add or LinExpr._flatten instead, and never reads or writes what cont_ref points to. */
typedef struct {
  PyObject ob_base;
  double constant;
  PyObject *coeffs;   /* list of float, owned */
  PyObject *vars;     /* list of Var, owned, parallel to coeffs */
  PyObject *cont_ref; /* None or LinExpr, owned */
} VovLinExprObject;

/* A quadratic expression: linexpr + sum(coeffs[i] * vars1[i] * vars2[i]) + cont_ref.
 *
 * linexpr carries the linear terms and the constant.  cont_ref is None, a further QuadExpr whose
 * value belongs to this one, or a _core object standing for shared quadratic terms, with the same
 * rule for code that merges the fields by hand as for VovLinExprObject. */
typedef struct {
  PyObject ob_base;
  PyObject *linexpr;  /* LinExpr, owned */
  PyObject *coeffs;   /* list of float, owned */
  PyObject *vars1;    /* list of Var, owned */
  PyObject *vars2;    /* list of Var, owned, parallel to vars1 */
  PyObject *cont_ref; /* None or QuadExpr, owned */
} VovQuadExprObject;

/* An element handle (Var, Constr, QConstr, SOS, GenConstr, NLConstr): the model capsule it was
 * built with and its index in the handle index encoding (>= 0 index, -1 pending or detached,
 * -2 deleted, <= -3 marked for deletion).  The Python attribute (_colno, _rowno, ...) is a view
 * of the index field, so bulk code may read the field of an instance of the exact class. */
typedef struct {
  PyObject ob_base;
  PyObject *cmodel; /* owned; the _cmodel setter (detaching) swaps it with an atomic store */
  int index;        /* read and written with relaxed atomics: handles are shared by threads */
} VovHandleObject;

/* Index of a handle; the caller has checked that obj's type is exactly one of the _core handle
 * classes (a subclass may override the attribute, so it takes the Python road instead). */
static inline int VovHandle_GetIndex(PyObject *obj) {
  return __atomic_load_n(&((VovHandleObject *)obj)->index, __ATOMIC_RELAXED);
}

static inline void VovHandle_SetIndex(PyObject *obj, int index) {
  __atomic_store_n(&((VovHandleObject *)obj)->index, index, __ATOMIC_RELAXED);
}

/* Whether a handle (exact class, as for VovHandle_GetIndex) holds the model capsule `cmodel`,
 * which the caller keeps alive: an identity test that takes no reference, so it needs no lock. */
static inline int VovHandle_HasCModel(PyObject *obj, PyObject *cmodel) {
  return __atomic_load_n(&((VovHandleObject *)obj)->cmodel, __ATOMIC_RELAXED) == cmodel;
}

/* Model capsule of a handle (or None once its model detached it), as a new reference; same
 * precondition as VovHandle_GetIndex. Read under the handle's critical section, because a model's
 * disposal may detach the handle from another thread at any time. */
#ifndef Py_BEGIN_CRITICAL_SECTION
#define Py_BEGIN_CRITICAL_SECTION(op) {
#define Py_END_CRITICAL_SECTION() }
#endif
static inline PyObject *VovHandle_GetCModelRef(PyObject *obj) {
  PyObject *result;
  Py_BEGIN_CRITICAL_SECTION(obj);
  result = Py_NewRef(((VovHandleObject *)obj)->cmodel);
  Py_END_CRITICAL_SECTION();
  return result;
}

/* Sets the model capsule of a handle (a capsule or None: the caller has checked), same
 * precondition as VovHandle_GetIndex: what `handle._cmodel = value` does on the exact class, which
 * a model's disposal runs for every handle it made. The old capsule is released after the swap,
 * outside the handle's critical section. */
static inline void VovHandle_SetCModel(PyObject *obj, PyObject *value) {
  PyObject *old;
  Py_BEGIN_CRITICAL_SECTION(obj);
  old = ((VovHandleObject *)obj)->cmodel;
  /* Atomic: bulk reads compare the field with their model's capsule without the section. */
  __atomic_store_n(&((VovHandleObject *)obj)->cmodel, Py_NewRef(value), __ATOMIC_RELAXED);
  Py_END_CRITICAL_SECTION();
  Py_XDECREF(old);
}

/* A comparison under construction (TempConstr): lhs sense rhs.  The three fields never change
 * after construction, except on the first read of _lhs, under the object's critical section: a
 * comparison of matrix objects (matrix_pending) has its difference formed then, and a comparison
 * whose left operand was a Var of the exact class (var_lhs: lhs holds that Var) has the one-term
 * LinExpr 1.0 * var made then, which _lhs shows from the start.  A reader takes the fields under
 * that section, leaves a matrix_pending one to the Python attributes and, when var_lhs is set,
 * reads lhs as the Var term it stands for (or also leaves it to the attributes). */
typedef struct {
  PyObject ob_base;
  PyObject *lhs;   /* owned */
  PyObject *sense; /* owned */
  PyObject *rhs;   /* owned */
  bool same;       /* an equality's truth value: the operands were one object */
  bool matrix_pending;
  bool var_lhs;
} VovTempConstrObject;

/* A node of a nonlinear expression tree (_ExprTree).  Nodes never change once built, so trees
 * may share subtrees and a reader needs no lock: children is a tuple of operand nodes, or of the
 * one datum (a number, a Var) of a constant or variable node; code is opcode as a C value. */
typedef struct {
  PyObject ob_base;
  PyObject *opcode;   /* int, owned */
  PyObject *children; /* tuple, owned */
  long code;
} VovExprTreeObject;

/* A nonlinear expression (NLExpr): the root node of its tree.  In-place operators rebind root,
 * so it is read under the expression's critical section (VovNLExpr_GetRootRef). */
typedef struct {
  PyObject ob_base;
  PyObject *root; /* _ExprTree, owned; null only while the cycle collector clears it */
} VovNLExprObject;

/* Root node of an NLExpr as a new reference, or null (no error set) when it has none; the caller
 * has checked that obj is an instance of NLExpr. */
static inline PyObject *VovNLExpr_GetRootRef(PyObject *obj) {
  PyObject *result;
  Py_BEGIN_CRITICAL_SECTION(obj);
  result = Py_XNewRef(((VovNLExprObject *)obj)->root);
  Py_END_CRITICAL_SECTION();
  return result;
}

#ifdef __cplusplus
}
#endif
#endif /* VOVIRIDE_EXPR_LAYOUT_H */
