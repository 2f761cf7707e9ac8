// The cycle collector and the small expressions: the LinExpr, QuadExpr and TempConstr objects it
// need not walk, and the changes that hand them back to it.
#include "core.h"

namespace vovcore {

#ifndef Py_GIL_DISABLED
namespace {

// Expressions of more terms stay tracked: the test below reads every term, and the element-wise
// rows that build millions of expressions hold a few terms each.
constexpr Py_ssize_t kUntrackedTerms = 16;

// A list of the exact class of `n` items that the collector does not know (floats, Var handles of
// the exact class, whose fields are a model capsule and an index): nothing in it can lead back to
// the list's holder.
bool leaf_list(PyObject *list, Py_ssize_t n) {
  if (list == nullptr || !PyList_CheckExact(list) || PyList_GET_SIZE(list) != n) return false;
  for (Py_ssize_t i = 0; i < n; ++i) {
    if (PyObject_IS_GC(PyList_GET_ITEM(list, i))) return false;
  }
  return true;
}

bool acyclic_linexpr(PyObject *le) {
  if (!Py_IS_TYPE(le, g_state.linexpr_type)) return false;
  auto *f = reinterpret_cast<VovLinExprObject *>(le);
  if (f->cont_ref != Py_None || f->coeffs == nullptr || !PyList_CheckExact(f->coeffs)) return false;
  const Py_ssize_t n = PyList_GET_SIZE(f->coeffs);
  return n <= kUntrackedTerms && leaf_list(f->coeffs, n) && leaf_list(f->vars, n);
}

bool acyclic_quadexpr(PyObject *qe) {
  if (!Py_IS_TYPE(qe, g_state.quadexpr_type)) return false;
  auto *f = reinterpret_cast<VovQuadExprObject *>(qe);
  if (f->cont_ref != Py_None || f->coeffs == nullptr || !PyList_CheckExact(f->coeffs)) return false;
  const Py_ssize_t n = PyList_GET_SIZE(f->coeffs);
  return n <= kUntrackedTerms && f->linexpr != nullptr && acyclic_linexpr(f->linexpr) &&
         leaf_list(f->coeffs, n) && leaf_list(f->vars1, n) && leaf_list(f->vars2, n);
}

void untrack(PyObject *obj) {
  if (obj != nullptr && PyObject_GC_IsTracked(obj)) PyObject_GC_UnTrack(obj);
}
void track(PyObject *obj) {
  if (obj != nullptr && PyObject_IS_GC(obj) && !PyObject_GC_IsTracked(obj)) PyObject_GC_Track(obj);
}

// An operand whose terms or value an expression may take in without the collector having to
// walk the expression: an object the collector does not know, or an expression it does not track.
bool leaf_operand(PyObject *obj) {
  return !PyObject_IS_GC(obj) ||
         ((Py_IS_TYPE(obj, g_state.linexpr_type) || Py_IS_TYPE(obj, g_state.quadexpr_type)) &&
          !PyObject_GC_IsTracked(obj));
}

}  // namespace
#endif

void settle_tracking(PyObject *expr) {
#ifndef Py_GIL_DISABLED
  if (acyclic_linexpr(expr)) {
    auto *f = reinterpret_cast<VovLinExprObject *>(expr);
    untrack(f->coeffs);
    untrack(f->vars);
    untrack(expr);
  } else if (acyclic_quadexpr(expr)) {
    auto *f = reinterpret_cast<VovQuadExprObject *>(expr);
    settle_tracking(f->linexpr);
    untrack(f->coeffs);
    untrack(f->vars1);
    untrack(f->vars2);
    untrack(expr);
  }
#else
  (void)expr;
#endif
}

void track_expr(PyObject *expr) {
#ifndef Py_GIL_DISABLED
  if (PyObject_GC_IsTracked(expr)) return;
  if (Py_IS_TYPE(expr, g_state.linexpr_type)) {
    auto *f = reinterpret_cast<VovLinExprObject *>(expr);
    track(f->coeffs);
    track(f->vars);
  } else if (Py_IS_TYPE(expr, g_state.quadexpr_type)) {
    auto *f = reinterpret_cast<VovQuadExprObject *>(expr);
    if (f->linexpr != nullptr) track_expr(f->linexpr);
    track(f->coeffs);
    track(f->vars1);
    track(f->vars2);
  }
  track(expr);
#else
  (void)expr;
#endif
}

void track_for_operand(PyObject *expr, PyObject *operand) {
#ifndef Py_GIL_DISABLED
  if (!PyObject_GC_IsTracked(expr) && !leaf_operand(operand)) track_expr(expr);
#else
  (void)expr;
  (void)operand;
#endif
}

void settle_tempconstr_tracking(PyObject *tc) {
#ifndef Py_GIL_DISABLED
  if (!Py_IS_TYPE(tc, g_state.tempconstr_type)) return;
  auto *f = reinterpret_cast<VovTempConstrObject *>(tc);
  if (f->matrix_pending || f->lhs == nullptr || f->rhs == nullptr || f->sense == nullptr) return;
  if (leaf_operand(f->lhs) && leaf_operand(f->rhs) && !PyObject_IS_GC(f->sense)) untrack(tc);
#else
  (void)tc;
#endif
}

}  // namespace vovcore
