// LinExpr: constant plus coefficient-variable terms, stored in the C fields of expr_layout.h.
#include <initializer_list>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "expr_methods.h"

namespace vovcore {
namespace {

VovLinExprObject *as_le(PyObject *obj) {
  return reinterpret_cast<VovLinExprObject *>(obj);
}

// The fields may have been written by other modules: check them before every use.
Py_ssize_t checked_terms_lock_held(PyObject *le) {
  VovLinExprObject *self = as_le(le);
  if (self->coeffs == nullptr || self->vars == nullptr || !PyList_Check(self->coeffs) ||
      !PyList_Check(self->vars)) {
    PyErr_SetString(PyExc_TypeError, "LinExpr.coeffs and LinExpr.vars must be lists");
    throw_python();
  }
  Py_ssize_t n = PyList_GET_SIZE(self->coeffs);
  if (PyList_GET_SIZE(self->vars) != n) {
    PyErr_Format(PyExc_ValueError, "LinExpr.coeffs and LinExpr.vars differ in length (%zd vs %zd)",
                 n, PyList_GET_SIZE(self->vars));
    throw_python();
  }
  return n;
}

void append_term(PyObject *coeffs, PyObject *vars, double coeff, PyObject *var) {
  // A variable's own term, added or subtracted, shares one float (floats never change).
  py::object c = coeff == 1.0    ? borrow(g_state.float_one)
                 : coeff == -1.0 ? borrow(g_state.float_minus_one)
                                 : steal_or_throw(PyFloat_FromDouble(coeff));
  Py_ssize_t n = PyList_GET_SIZE(coeffs);
  if (PyList_Append(coeffs, c.ptr()) < 0) throw_python();
  if (PyList_Append(vars, var) < 0) {
    PyList_SetSlice(coeffs, n, n + 1, nullptr);  // keep the lists parallel
    throw_python();
  }
}

// Whether the first n coefficients are floats of the exact type: a sum may then share them (a
// float cannot change), instead of making a new float per term.
bool all_exact_floats(PyObject *coeffs, Py_ssize_t n) {
  for (Py_ssize_t i = 0; i < n; ++i) {
    if (!PyFloat_CheckExact(PyList_GET_ITEM(coeffs, i))) return false;
  }
  return true;
}

// Appends every term of the source lists to the destination lists in two block copies; the
// lists stay parallel when the second copy fails.
void extend_terms(PyObject *coeffs, PyObject *vars, PyObject *src_coeffs, PyObject *src_vars) {
  Py_ssize_t n = PyList_GET_SIZE(coeffs);
  if (PyList_SetSlice(coeffs, n, n, src_coeffs) < 0) throw_python();
  if (PyList_SetSlice(vars, n, n, src_vars) < 0) {
    PyList_SetSlice(coeffs, n, PyList_GET_SIZE(coeffs), nullptr);
    throw_python();
  }
}

// ---- terms shared by several expressions -----------------------------------------------------
//
// a + b copies a's terms into the result, so a running total built by `+` (Python's sum(), an
// accumulate over an object array) costs O(n^2). A long total keeps its terms in a _TermBuffer
// instead: two append-only lists that several expressions share, each owning a prefix of them
// through a _LinExprTail in its cont_ref. Such an expression's value is its constant, then the
// prefix's terms, then the terms of its own lists. The sum of it and b appends b's terms to the
// buffer when its prefix ends where the buffer ends (the running-total case), else copies the
// prefix into a new buffer: nothing a holder owns ever changes, so every value stays as it was.

// Totals shorter than this are copied as before; their readers keep the fast paths that want
// cont_ref None.
constexpr Py_ssize_t kShareMinTerms = 32;

struct TermBuffer {
  PyObject ob_base;
  PyObject *coeffs;  // list of float, owned, only ever appended to
  PyObject *vars;    // list of Var, owned, parallel to coeffs
  PyObject *vars2;   // the second variables of quadratic terms, owned; null for linear terms
#ifdef Py_GIL_DISABLED
  PyMutex lock;  // guards the lists' length: holders on other threads append and read
#endif
};

struct LinExprTail {
  PyObject ob_base;
  PyObject *buffer;   // TermBuffer, owned; null once the collector has cleared a cycle
  Py_ssize_t length;  // the prefix of the buffer's lists that is the expression's
};

TermBuffer *as_buffer(PyObject *obj) {
  return reinterpret_cast<TermBuffer *>(obj);
}
LinExprTail *as_tail(PyObject *obj) {
  return reinterpret_cast<LinExprTail *>(obj);
}
bool is_tail(PyObject *obj) {
  return Py_IS_TYPE(obj, g_state.linexpr_tail_type);
}

// Every list of the buffer: coeffs, vars and (quadratic terms) vars2.
int buffer_lists(PyObject *buffer, PyObject **lists) {
  TermBuffer *b = as_buffer(buffer);
  lists[0] = b->coeffs;
  lists[1] = b->vars;
  lists[2] = b->vars2;
  return b->vars2 != nullptr ? 3 : 2;
}

// A leaf lock: nothing else is locked and no Python code runs while it is held. With the
// interpreter lock, which nothing in between releases, there is nothing to add.
class BufferLock {
 public:
  explicit BufferLock([[maybe_unused]] PyObject *buffer) {
#ifdef Py_GIL_DISABLED
    lock_ = &as_buffer(buffer)->lock;
    PyMutex_Lock(lock_);
#endif
  }
  ~BufferLock() {
#ifdef Py_GIL_DISABLED
    PyMutex_Unlock(lock_);
#endif
  }
  BufferLock(const BufferLock &) = delete;
  BufferLock &operator=(const BufferLock &) = delete;

 private:
#ifdef Py_GIL_DISABLED
  PyMutex *lock_;
#endif
};

using Terms = TermLists;

Terms slice_terms(PyObject *coeffs, PyObject *vars, Py_ssize_t n) {
  Terms t;
  t.coeffs = steal_or_throw(PyList_GetSlice(coeffs, 0, n));
  t.vars = steal_or_throw(PyList_GetSlice(vars, 0, n));
  return t;
}

}  // namespace

// The prefix of the buffer that a tail owns, as new lists.
TermLists tail_terms(PyObject *tail) {
  PyObject *buffer = as_tail(tail)->buffer;
  if (buffer == nullptr) {
    PyErr_SetString(PyExc_RuntimeError, "the terms of an expression were cleared by the collector");
    throw_python();
  }
  py::object keep = borrow(buffer);
  Py_ssize_t n = as_tail(tail)->length;
  PyObject *lists[3];
  int count = buffer_lists(buffer, lists);
  PyObject *slices[3] = {nullptr, nullptr, nullptr};
  {
    BufferLock lock(buffer);
    for (int k = 0; k < count; ++k) slices[k] = PyList_GetSlice(lists[k], 0, n);
  }
  TermLists t;
  py::object *fields[3] = {&t.coeffs, &t.vars, &t.vars2};
  for (int k = 0; k < count; ++k) {
    if (slices[k] != nullptr) *fields[k] = py::reinterpret_steal<py::object>(slices[k]);
  }
  for (int k = 0; k < count; ++k) {
    if (slices[k] == nullptr) throw_python();
    if (PyList_GET_SIZE(slices[k]) != n) {
      PyErr_SetString(PyExc_RuntimeError,
                      "the terms of an expression were cleared by the collector");
      throw_python();
    }
  }
  return t;
}

void insert_shared_terms(const TermLists &shared, PyObject *const *lists, int count) {
  PyObject *items[3] = {shared.coeffs.ptr(), shared.vars.ptr(), shared.vars2.ptr()};
  for (int k = 0; k < count; ++k) {
    if (PyList_SetSlice(lists[k], 0, 0, items[k]) < 0) {
      for (int j = 0; j < k; ++j) PyList_SetSlice(lists[j], 0, shared.size(), nullptr);
      throw_python();
    }
  }
}

namespace {

bool append_group(PyObject *const *lists, int count, const Terms &t) {
  if (t.coeff != nullptr) {
    PyObject *items[3] = {t.coeff, t.var, t.var2};
    for (int k = 0; k < count; ++k) {
      if (PyList_Append(lists[k], items[k]) < 0) return false;
    }
    return true;
  }
  if (!t.coeffs) return true;
  PyObject *items[3] = {t.coeffs.ptr(), t.vars.ptr(), t.vars2.ptr()};
  for (int k = 0; k < count; ++k) {
    if (PyList_SetSlice(lists[k], PY_SSIZE_T_MAX, PY_SSIZE_T_MAX, items[k]) < 0) return false;
  }
  return true;
}

// Appends each group of terms to the buffer's lists, which hold `at` terms; the lists are cut
// back to `at` when an append fails. The buffer's lock is held, or no other object sees it yet.
bool append_to_buffer_unlocked(PyObject *buffer, Py_ssize_t at,
                               std::initializer_list<const Terms *> groups) {
  PyObject *lists[3];
  int count = buffer_lists(buffer, lists);
  for (const Terms *t : groups) {
    if (!append_group(lists, count, *t)) {
      for (int k = 0; k < count; ++k) PyList_SetSlice(lists[k], at, PY_SSIZE_T_MAX, nullptr);
      return false;
    }
  }
  return true;
}

// ---- spare parts ------------------------------------------------------------------------------
//
// A running total makes and drops an expression per term: two lists and a tail each time, and
// arithmetic a temporary expression per operator. An expression that dies hands its lists,
// emptied, and its tail (when nothing else holds them) to the next one instead of freeing them;
// they stay live objects, so nothing is revived. Its own
// memory is kept too and made a new object with PyObject_Init, as the allocator would. Only
// where the interpreter lock orders every thread: a reference count of one is exact there, and
// the spares need no lock of their own.
#ifndef Py_GIL_DISABLED
constexpr int kSpares = 32;
struct Spares {
  PyObject *lists[2 * kSpares];
  int list_pairs = 0;
  PyObject *tails[kSpares];
  int tail_count = 0;
  PyObject *blocks[kSpares];  // the memory of dead LinExpr objects of the exact class
  int block_count = 0;
};
Spares g_spares;

bool spare_list(PyObject *list) {
  return PyList_CheckExact(list) && Py_REFCNT(list) == 1;
}

// Lists up to this long keep their item storage as spares, so that the next expression's first
// terms are appended without an allocation (a product c * x makes one term per list).
constexpr Py_ssize_t kSpareItems = 16;

// Empties a list that only the caller holds. Deleting every item would free the list's storage
// too; a short list is cut back one item at a time instead, its storage kept for the next
// appends. Each item is released after the list's size no longer counts it, since that may run
// any code. No slot is cleared: a list never reads past its size, and clearing them (a block
// store per list) was most of the cost of dropping a one-term product.
void empty_spare_list(PyObject *list) {
  Py_ssize_t n = PyList_GET_SIZE(list);
  if (n > kSpareItems) {
    PyList_SetSlice(list, 0, PY_SSIZE_T_MAX, nullptr);  // cannot fail: nothing is allocated
    return;
  }
  PyObject **slots = reinterpret_cast<PyListObject *>(list)->ob_item;
  while (n > 0) {
    PyObject *item = slots[--n];  // the list's reference, released below
    Py_SET_SIZE(list, n);
    Py_DECREF(item);
  }
}
#endif

// Takes two empty lists for a new expression; false when there are no spares.
bool take_spare_lists([[maybe_unused]] PyObject **coeffs, [[maybe_unused]] PyObject **vars) {
#ifndef Py_GIL_DISABLED
  if (g_spares.list_pairs == 0) return false;
  int k = --g_spares.list_pairs;
  *coeffs = g_spares.lists[2 * k];
  *vars = g_spares.lists[2 * k + 1];
  return true;
#else
  return false;
#endif
}

// Keeps the dying expression's lists, emptied, when they are its own; else releases them.
void release_lists(PyObject **coeffs, PyObject **vars) {
#ifndef Py_GIL_DISABLED
  if (g_spares.list_pairs < kSpares && *coeffs != nullptr && *vars != nullptr &&
      spare_list(*coeffs) && spare_list(*vars)) {
    PyObject *c = *coeffs, *v = *vars;
    *coeffs = *vars = nullptr;
    // Dropping the terms may run code that makes and drops expressions too: the spares are
    // counted after.
    empty_spare_list(c);
    empty_spare_list(v);
    if (g_spares.list_pairs < kSpares) {
      int k = g_spares.list_pairs++;
      g_spares.lists[2 * k] = c;
      g_spares.lists[2 * k + 1] = v;
      return;
    }
    Py_DECREF(c);
    Py_DECREF(v);
    return;
  }
#endif
  Py_CLEAR(*coeffs);
  Py_CLEAR(*vars);
}

py::object new_term_buffer(bool quadratic) {
  PyTypeObject *type = g_state.term_buffer_type;
  py::object obj = steal_or_throw(type->tp_alloc(type, 0));
  TermBuffer *b = as_buffer(obj.ptr());
#ifdef Py_GIL_DISABLED
  b->lock = PyMutex{};
#endif
  PyObject **fields[3] = {&b->coeffs, &b->vars, &b->vars2};
  for (int k = 0; k < (quadratic ? 3 : 2); ++k) {
    *fields[k] = PyList_New(0);
    if (*fields[k] == nullptr) throw_python();
  }
  return obj;
}

// Keeps a dying expression's tail when nothing else holds it; else releases it.
void release_tail(PyObject **cont) {
#ifndef Py_GIL_DISABLED
  PyObject *tail = *cont;
  if (tail != nullptr && is_tail(tail) && Py_REFCNT(tail) == 1 && g_spares.tail_count < kSpares) {
    *cont = nullptr;
    Py_CLEAR(as_tail(tail)->buffer);  // may free the buffer and run code: the spares come after
    if (g_spares.tail_count < kSpares) {
      g_spares.tails[g_spares.tail_count++] = tail;
      return;
    }
    Py_DECREF(tail);
    return;
  }
#endif
  Py_CLEAR(*cont);
}

py::object new_tail(PyObject *buffer, Py_ssize_t length, PyTypeObject *type) {
  py::object obj;
#ifndef Py_GIL_DISABLED
  if (type == g_state.linexpr_tail_type && g_spares.tail_count > 0)
    obj = py::reinterpret_steal<py::object>(g_spares.tails[--g_spares.tail_count]);
#endif
  if (!obj) obj = steal_or_throw(type->tp_alloc(type, 0));
  as_tail(obj.ptr())->buffer = Py_NewRef(buffer);
  as_tail(obj.ptr())->length = length;
  return obj;
}

int term_buffer_traverse(PyObject *self, visitproc visit, void *arg) {
  Py_VISIT(Py_TYPE(self));
  Py_VISIT(as_buffer(self)->coeffs);
  Py_VISIT(as_buffer(self)->vars);
  Py_VISIT(as_buffer(self)->vars2);
  return 0;
}

void term_buffer_dealloc(PyObject *self) {
  PyTypeObject *type = Py_TYPE(self);
  PyObject_GC_UnTrack(self);
  Py_CLEAR(as_buffer(self)->coeffs);
  Py_CLEAR(as_buffer(self)->vars);
  Py_CLEAR(as_buffer(self)->vars2);
  type->tp_free(self);
  Py_DECREF(type);
}

int linexpr_tail_traverse(PyObject *self, visitproc visit, void *arg) {
  Py_VISIT(Py_TYPE(self));
  Py_VISIT(as_tail(self)->buffer);
  return 0;
}

int linexpr_tail_clear(PyObject *self) {
  Py_CLEAR(as_tail(self)->buffer);
  return 0;
}

void linexpr_tail_dealloc(PyObject *self) {
  PyTypeObject *type = Py_TYPE(self);
  PyObject_GC_UnTrack(self);
  Py_CLEAR(as_tail(self)->buffer);
  type->tp_free(self);
  Py_DECREF(type);
}

PyType_Slot term_buffer_slots[] = {{Py_tp_dealloc, reinterpret_cast<void *>(term_buffer_dealloc)},
                                   {Py_tp_traverse, reinterpret_cast<void *>(term_buffer_traverse)},
                                   {0, nullptr}};

PyType_Spec term_buffer_spec = {"voviride._core._TermBuffer", sizeof(TermBuffer), 0,
                                Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_IMMUTABLETYPE |
                                    Py_TPFLAGS_DISALLOW_INSTANTIATION,
                                term_buffer_slots};

PyType_Slot linexpr_tail_slots[] = {
    {Py_tp_dealloc, reinterpret_cast<void *>(linexpr_tail_dealloc)},
    {Py_tp_traverse, reinterpret_cast<void *>(linexpr_tail_traverse)},
    {Py_tp_clear, reinterpret_cast<void *>(linexpr_tail_clear)},
    {0, nullptr}};

PyType_Spec linexpr_tail_spec = {"voviride._core._LinExprTail", sizeof(LinExprTail), 0,
                                 Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC |
                                     Py_TPFLAGS_IMMUTABLETYPE | Py_TPFLAGS_DISALLOW_INSTANTIATION,
                                 linexpr_tail_slots};

PyType_Spec quadexpr_tail_spec = {"voviride._core._QuadExprTail", sizeof(LinExprTail), 0,
                                  Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC |
                                      Py_TPFLAGS_IMMUTABLETYPE | Py_TPFLAGS_DISALLOW_INSTANTIATION,
                                  linexpr_tail_slots};

// ---- reading and changing an expression -------------------------------------------------------

// Appends mult times the first n terms of the lists to le's lists.
void append_scaled(PyObject *le, PyObject *coeffs, PyObject *vars, Py_ssize_t n, double mult) {
  VovLinExprObject *self = as_le(le);
  py::object dst_coeffs = borrow(self->coeffs), dst_vars = borrow(self->vars);
  if (mult == 1.0 && n == PyList_GET_SIZE(coeffs) && n == PyList_GET_SIZE(vars) &&
      all_exact_floats(coeffs, n)) {
    extend_terms(dst_coeffs.ptr(), dst_vars.ptr(), coeffs, vars);
    return;
  }
  for (Py_ssize_t i = 0; i < n; ++i) {
    double c = list_double(coeffs, i);
    append_term(dst_coeffs.ptr(), dst_vars.ptr(), scaled_by(mult, c), rt::list_item(vars, i).ptr());
  }
}

// The deferred addend of a LinExpr: None, a tail (shared terms that come first) or a further
// LinExpr (terms that come last); anything else is a broken field.
enum class Cont { kNone, kTail, kLinExpr };

Cont cont_kind(PyObject *cont) {
  if (cont == nullptr || cont == Py_None) return Cont::kNone;
  if (is_tail(cont)) return Cont::kTail;
  if (is_linexpr(cont)) return Cont::kLinExpr;
  PyErr_SetString(PyExc_TypeError, "LinExpr.cont_ref must be None or a LinExpr");
  throw_python();
}

// Adds mult * operand to le. Holds le's section (and operand's when it is a LinExpr); a chain of
// deferred addends (cont_ref) is read through, never changed.
void add_lock_held(PyObject *le, PyObject *operand, double mult) {
  track_for_operand(le, operand);
  VovLinExprObject *self = as_le(le);
  switch (classify(operand)) {
    case Operand::kNumber:
      self->constant += scaled_by(mult, number_value(operand));
      return;
    case Operand::kVar: {
      checked_terms_lock_held(le);
      append_term(self->coeffs, self->vars, mult, operand);
      return;
    }
    case Operand::kLinExpr: {
      checked_terms_lock_held(le);
      VovLinExprObject *src = as_le(operand);
      Py_ssize_t n = checked_terms_lock_held(operand);  // counted first: operand may be le
      py::object src_coeffs = borrow(src->coeffs), src_vars = borrow(src->vars);
      py::object cont = borrow(src->cont_ref);
      double constant = src->constant;
      Cont kind = cont_kind(cont.ptr());
      if (kind == Cont::kTail) {
        // The own terms are copied first: reading the prefix may wait for the buffer's lock,
        // which lets other threads into the sections held here, and operand may also be le.
        Terms own = slice_terms(src_coeffs.ptr(), src_vars.ptr(), n);
        src_coeffs = own.coeffs;
        src_vars = own.vars;
        Terms prefix = tail_terms(cont.ptr());
        append_scaled(le, prefix.coeffs.ptr(), prefix.vars.ptr(), prefix.size(), mult);
      }
      append_scaled(le, src_coeffs.ptr(), src_vars.ptr(), n, mult);
      self->constant += scaled_by(mult, constant);
      if (kind == Cont::kLinExpr) {
        read_deferred(cont.ptr(), " while reading a LinExpr",
                      [&] { add_lock_held(le, cont.ptr(), mult); });
      }
      return;
    }
    default:
      PyErr_Format(PyExc_TypeError,
                   "unsupported operand for LinExpr: expected a number, Var or LinExpr, got %.200s",
                   Py_TYPE(operand)->tp_name);
      throw_python();
  }
}

// Whether a list of an expression is a plain list that nothing but the expression holds, so that
// the expression may put another list in its place without anyone seeing the change. Only where
// the interpreter lock makes a reference count of one exact.
bool owned_only_here([[maybe_unused]] PyObject *list) {
#ifndef Py_GIL_DISABLED
  return PyList_CheckExact(list) && Py_REFCNT(list) == 1;
#else
  return false;
#endif
}

// Puts the shared prefix a tail stands for in front of le's own terms, unless le no longer has
// that tail once the prefix is read (reading it may wait for the buffer's lock, which lets other
// threads into le's section): false then, and nothing changed.
bool take_tail_lock_held(PyObject *le, PyObject *tail) {
  VovLinExprObject *self = as_le(le);
  Terms prefix = tail_terms(tail);
  if (self->cont_ref != tail) return false;
  Py_ssize_t n = checked_terms_lock_held(le);
  if (n == 0 && owned_only_here(self->coeffs) && owned_only_here(self->vars)) {
    // The usual case, a total made by `+`: the fresh copies become the lists, a second copy saved.
    Py_SETREF(self->coeffs, prefix.coeffs.release().ptr());
    Py_SETREF(self->vars, prefix.vars.release().ptr());
  } else {
    PyObject *lists[2] = {self->coeffs, self->vars};
    insert_shared_terms(prefix, lists, 2);
  }
  Py_SETREF(self->cont_ref, Py_NewRef(Py_None));
  return true;
}

// The result of sum() once its partial sums are gone: a total without terms of its own whose
// tail nothing else holds, the tail owning the whole buffer. The buffer's lists then become the
// total's own, without a copy.
bool take_whole_buffer_lock_held(PyObject *le) {
  VovLinExprObject *self = as_le(le);
  PyObject *tail = self->cont_ref;
  if (tail == nullptr || !is_tail(tail) || checked_terms_lock_held(le) != 0) return false;
  PyObject **lists[2] = {&self->coeffs, &self->vars};
  if (!take_whole_buffer(tail, lists, 2)) return false;
  Py_SETREF(self->cont_ref, Py_NewRef(Py_None));
  return true;
}

// Folds the deferred addend into the lists and makes every coefficient a float.
Py_ssize_t flatten_lock_held(PyObject *le) {
  VovLinExprObject *self = as_le(le);
  take_whole_buffer_lock_held(le);
  py::object cont = borrow(self->cont_ref);
  while (cont_kind(cont.ptr()) == Cont::kTail && !take_tail_lock_held(le, cont.ptr())) {
    cont = borrow(self->cont_ref);
  }
  switch (cont_kind(cont.ptr())) {
    case Cont::kNone:
    case Cont::kTail:  // taken above
      break;
    case Cont::kLinExpr:
      fold_deferred(&self->cont_ref, cont, [&] { add_lock_held(le, cont.ptr(), 1.0); });
      break;
  }
  Py_ssize_t n = checked_terms_lock_held(le);
  if (all_exact_floats(self->coeffs, n)) return n;
  for (Py_ssize_t i = 0; i < n; ++i) {
    py::object c = rt::list_item(self->coeffs, i);
    if (PyFloat_CheckExact(c.ptr())) continue;
    py::object f = steal_or_throw(PyFloat_FromDouble(number_value(c.ptr())));
    if (PyList_SetItem(self->coeffs, i, f.release().ptr()) < 0) throw_python();
  }
  return n;
}

void scale_lock_held(PyObject *le, double mult) {
  Py_ssize_t n = flatten_lock_held(le);
  VovLinExprObject *self = as_le(le);
  for (Py_ssize_t i = 0; i < n; ++i) {
    py::object f =
        steal_or_throw(PyFloat_FromDouble(scaled_by(mult, list_double(self->coeffs, i))));
    if (PyList_SetItem(self->coeffs, i, f.release().ptr()) < 0) throw_python();
  }
  self->constant = scaled_by(mult, self->constant);
}

// Normal form: one term per variable (first occurrence keeps its place), no zero coefficient.
void normalize_lock_held(PyObject *le) {
  Py_ssize_t n = flatten_lock_held(le);
  VovLinExprObject *self = as_le(le);
  std::vector<double> coeffs;
  std::vector<py::object> vars;
  std::unordered_map<PyObject *, size_t> position;
  for (Py_ssize_t i = 0; i < n; ++i) {
    py::object v = rt::list_item(self->vars, i);
    double c = list_double(self->coeffs, i);
    auto [it, inserted] = position.emplace(v.ptr(), vars.size());
    if (inserted) {
      coeffs.push_back(c);
      vars.push_back(std::move(v));
    } else {
      coeffs[it->second] += c;
    }
  }
  py::object new_coeffs = steal_or_throw(PyList_New(0));
  py::object new_vars = steal_or_throw(PyList_New(0));
  for (size_t k = 0; k < vars.size(); ++k) {
    if (coeffs[k] != 0.0) append_term(new_coeffs.ptr(), new_vars.ptr(), coeffs[k], vars[k].ptr());
  }
  Py_SETREF(self->coeffs, new_coeffs.release().ptr());
  Py_SETREF(self->vars, new_vars.release().ptr());
}

// A new object in the memory a dead LinExpr left (initialised as the allocator would: a new
// reference, the class referenced, every field null, tracked), or null when there is none.
PyObject *reuse_linexpr_block([[maybe_unused]] PyTypeObject *type) {
#ifndef Py_GIL_DISABLED
  if (type != g_state.linexpr_type || g_spares.block_count == 0) return nullptr;
  PyObject *obj = g_spares.blocks[--g_spares.block_count];
  PyObject_Init(obj, type);
  VovLinExprObject *self = as_le(obj);
  self->constant = 0.0;
  self->coeffs = self->vars = self->cont_ref = nullptr;
  PyObject_GC_Track(obj);
  return obj;
#else
  return nullptr;
#endif
}

// Keeps the memory of a dying LinExpr of the exact class (untracked, fields released) for the
// next one; false when it is to be freed.
bool keep_linexpr_block([[maybe_unused]] PyObject *self, [[maybe_unused]] PyTypeObject *type) {
#ifndef Py_GIL_DISABLED
  if (type != g_state.linexpr_type || g_spares.block_count == kSpares) return false;
  g_spares.blocks[g_spares.block_count++] = self;
  return true;
#else
  return false;
#endif
}

py::object alloc_linexpr(PyTypeObject *type) {
  PyObject *raw = reuse_linexpr_block(type);
  py::object obj = steal_or_throw(raw != nullptr ? raw : type->tp_alloc(type, 0));
  VovLinExprObject *self = as_le(obj.ptr());
  self->constant = 0.0;
  self->cont_ref = Py_NewRef(Py_None);
  if (take_spare_lists(&self->coeffs, &self->vars)) return obj;
  self->coeffs = PyList_New(0);
  if (self->coeffs == nullptr) throw_python();
  self->vars = PyList_New(0);
  if (self->vars == nullptr) throw_python();
  return obj;
}

// Adds one term (a number and a Var) or one term per position of two equal-length sequences to
// le. Everything is converted before le changes, so a bad item leaves le as it was.
void add_terms(PyObject *le, PyObject *coeffs, PyObject *vars, const char *where) {
  if (classify(coeffs) == Operand::kNumber && is_var(vars)) {  // a single term
    double c = number_value(coeffs);
    rt::CriticalSection cs(le);
    add_lock_held(le, vars, c);
    return;
  }
  // The terms' variables are not read for the collector's sake: the expression goes back to it.
  track_expr(le);
  std::string what = std::string(where) + " coeffs must be a sequence";
  py::object cs_seq = fixed_sequence(coeffs, what.c_str());
  what = std::string(where) + " vars must be a sequence";
  py::object vs_seq = fixed_sequence(vars, what.c_str());
  Py_ssize_t n = PySequence_Fast_GET_SIZE(cs_seq.ptr());
  if (PySequence_Fast_GET_SIZE(vs_seq.ptr()) != n) {
    PyErr_Format(PyExc_ValueError, "%s coeffs and vars differ in length (%zd vs %zd)", where, n,
                 PySequence_Fast_GET_SIZE(vs_seq.ptr()));
    throw_python();
  }
  std::vector<double> values(static_cast<size_t>(n));
  for (Py_ssize_t i = 0; i < n; ++i) {
    PyObject *v = PySequence_Fast_GET_ITEM(vs_seq.ptr(), i);  // borrowed from our own copy
    if (!is_var(v)) {
      PyErr_Format(PyExc_TypeError, "%s vars[%zd] must be a Var, not %.200s", where, i,
                   Py_TYPE(v)->tp_name);
      throw_python();
    }
    values[static_cast<size_t>(i)] = number_value(PySequence_Fast_GET_ITEM(cs_seq.ptr(), i));
  }
  rt::CriticalSection cs(le);
  checked_terms_lock_held(le);
  VovLinExprObject *self = as_le(le);
  for (Py_ssize_t i = 0; i < n; ++i) {
    append_term(self->coeffs, self->vars, values[static_cast<size_t>(i)],
                PySequence_Fast_GET_ITEM(vs_seq.ptr(), i));
  }
}

// LinExpr's parts for the methods it shares with QuadExpr.
struct LinOps {
  using Object = VovLinExprObject;
  static constexpr bool kQuadratic = false;
  static constexpr const char *kBadTerm = "LinExpr term index out of range";
  static Py_ssize_t flatten_lock_held(PyObject *le) { return vovcore::flatten_lock_held(le); }
  static PyTypeObject *exact_type() { return g_state.linexpr_type; }
  static py::object alloc(PyTypeObject *type) { return alloc_linexpr(type); }
  static void add_operand(PyObject *le, PyObject *operand, double mult) {
    linexpr_add_operand(le, operand, mult);
  }
  static void scale(PyObject *le, double mult) { linexpr_scale(le, mult); }
  static void normalize(PyObject *le) { linexpr_normalize(le); }
};
using Methods = ExprMethods<LinOps>;

PyObject *linexpr_new(PyTypeObject *type, PyObject *args, PyObject *kwargs) {
  static const char *kwlist[] = {"arg1", "arg2", nullptr};
  PyObject *arg1 = nullptr;
  PyObject *arg2 = nullptr;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "|OO:LinExpr", const_cast<char **>(kwlist), &arg1,
                                   &arg2)) {
    return nullptr;
  }
  return rt::guarded<PyObject *>(nullptr, [&]() -> PyObject * {
    py::object result = alloc_linexpr(type);
    if (arg2 != nullptr) {
      add_terms(result.ptr(), arg1, arg2, "LinExpr()");
    } else if (arg1 != nullptr) {
      Operand kind = classify(arg1);
      if (kind == Operand::kQuadExpr || kind == Operand::kOther) {
        PyErr_Format(PyExc_TypeError,
                     "LinExpr() argument must be a number, Var or LinExpr, not %.200s",
                     Py_TYPE(arg1)->tp_name);
        throw_python();
      }
      linexpr_add_operand(result.ptr(), arg1, 1.0);
    }
    return result.release().ptr();
  });
}

int linexpr_traverse(PyObject *self, visitproc visit, void *arg) {
  Py_VISIT(Py_TYPE(self));
  Py_VISIT(as_le(self)->coeffs);
  Py_VISIT(as_le(self)->vars);
  Py_VISIT(as_le(self)->cont_ref);
  return 0;
}

void linexpr_dealloc(PyObject *self) {
  PyTypeObject *type = Py_TYPE(self);
  PyObject_GC_UnTrack(self);
  release_lists(&as_le(self)->coeffs, &as_le(self)->vars);
  release_tail(&as_le(self)->cont_ref);
  if (!keep_linexpr_block(self, type)) type->tp_free(self);
  Py_DECREF(type);
}

PyObject *linexpr_getconstant(PyObject *self, PyObject *) {
  return Methods::with_flat(self,
                            [&](Py_ssize_t) { return PyFloat_FromDouble(as_le(self)->constant); });
}

// The value at the current solution: each variable's X attribute (which raises without one).
PyObject *linexpr_getvalue(PyObject *self, PyObject *) {
  return rt::guarded<PyObject *>(nullptr, [&]() -> PyObject * {
    py::object copy = Methods::flat_copy(self);
    VovLinExprObject *le = as_le(copy.ptr());
    double value = le->constant;
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(le->vars); ++i) {
      py::object x =
          steal_or_throw(PyObject_GetAttr(rt::list_item(le->vars, i).ptr(), g_state.str_X));
      value += list_double(le->coeffs, i) * number_value(x.ptr());
    }
    return PyFloat_FromDouble(value);
  });
}

PyObject *linexpr_clear_method(PyObject *self, PyObject *) {
  return rt::guarded<PyObject *>(nullptr, [&]() -> PyObject * {
    py::object coeffs = steal_or_throw(PyList_New(0));
    py::object vars = steal_or_throw(PyList_New(0));
    rt::CriticalSection cs(self);
    VovLinExprObject *le = as_le(self);
    le->constant = 0.0;
    Py_SETREF(le->coeffs, coeffs.release().ptr());
    Py_SETREF(le->vars, vars.release().ptr());
    Py_SETREF(le->cont_ref, Py_NewRef(Py_None));
    Py_RETURN_NONE;
  });
}

PyObject *linexpr_addterms(PyObject *self, PyObject *args, PyObject *kwargs) {
  static const char *kwlist[] = {"coeffs", "vars", nullptr};
  PyObject *coeffs = nullptr;
  PyObject *vars = nullptr;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "OO:addTerms", const_cast<char **>(kwlist),
                                   &coeffs, &vars)) {
    return nullptr;
  }
  return rt::guarded<PyObject *>(nullptr, [&]() -> PyObject * {
    add_terms(self, coeffs, vars, "addTerms()");
    Py_RETURN_NONE;
  });
}

PyObject *linexpr_addconstant(PyObject *self, PyObject *arg) {
  return rt::guarded<PyObject *>(nullptr, [&]() -> PyObject * {
    if (classify(arg) != Operand::kNumber) {
      PyErr_Format(PyExc_TypeError, "addConstant() needs a number, not %.200s",
                   Py_TYPE(arg)->tp_name);
      throw_python();
    }
    linexpr_add_operand(self, arg, 1.0);
    Py_RETURN_NONE;
  });
}

PyObject *linexpr_repr(PyObject *self) {
  return rt::guarded<PyObject *>(nullptr, [&]() -> PyObject * {
    py::object copy = Methods::flat_copy(self);
    VovLinExprObject *le = as_le(copy.ptr());
    std::string text = "<voviride.LinExpr: ";
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(le->vars); ++i) {
      py::object v = rt::list_item(le->vars, i);
      py::object c = rt::list_item(le->coeffs, i);
      text += py::repr(c).cast<std::string>() + " ";
      text += var_label(v.ptr());
      text += " + ";
    }
    text += py::repr(py::float_(le->constant)).cast<std::string>() + ">";
    return PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size()));
  });
}

PyMethodDef linexpr_methods[] = {
    {"size", Methods::size, METH_NOARGS, "Number of terms."},
    {"getVar", Methods::term_item<&VovLinExprObject::vars>, METH_O,
     "getVar(i): variable of term i."},
    {"getCoeff", Methods::term_item<&VovLinExprObject::coeffs>, METH_O,
     "getCoeff(i): coefficient of term i."},
    {"getConstant", linexpr_getconstant, METH_NOARGS, "The constant."},
    {"getValue", linexpr_getvalue, METH_NOARGS, "Value at the current solution."},
    {"copy", Methods::copy, METH_NOARGS, "An equal, independent expression."},
    {"clear", linexpr_clear_method, METH_NOARGS, "Remove every term; the constant becomes 0.0."},
    {"add", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(Methods::add)),
     METH_VARARGS | METH_KEYWORDS, "add($self, expr, mult=1.0)\n--\n\nAdd mult * expr in place."},
    {"addTerms", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(linexpr_addterms)),
     METH_VARARGS | METH_KEYWORDS,
     "addTerms($self, coeffs, vars)\n--\n\n"
     "Add one term, or one per position of two sequences, in place."},
    {"addConstant", linexpr_addconstant, METH_O, "addConstant(c): add c to the constant."},
    {"_mul", Methods::mul_method, METH_O, "_mul(x): multiply every coefficient and the constant."},
    {"_flatten", Methods::flatten, METH_NOARGS, "Hold the whole expression in coeffs and vars."},
    {"_normalize", Methods::normalize, METH_NOARGS,
     "Merge terms of the same variable and drop zero terms, in place."},
    {nullptr, nullptr, 0, nullptr}};

constexpr const char *kLinExprDoc =
    "LinExpr(arg1=None, arg2=None)\n--\n\nA linear expression: "
    "LinExpr(), LinExpr(number | Var | LinExpr) or "
    "LinExpr(coeffs, vars).";

}  // namespace

void linexpr_add_terms(PyObject *le, PyObject *coeffs, PyObject *vars) {
  add_terms(le, coeffs, vars, "addTerms()");
}

py::object new_linexpr() {
  return alloc_linexpr(g_state.linexpr_type);
}

py::object linexpr_var_term(PyObject *var, double coeff, PyObject *coeff_obj) {
  py::object result = new_linexpr();
  VovLinExprObject *self = as_le(result.ptr());  // fresh lists that nothing else sees yet
  if (coeff_obj == nullptr || coeff == 1.0 || coeff == -1.0) {
    append_term(self->coeffs, self->vars, coeff, var);
    return result;
  }
  if (PyList_Append(self->coeffs, coeff_obj) < 0 || PyList_Append(self->vars, var) < 0) {
    throw_python();  // the half-made expression is dropped with the error
  }
  return result;
}

void linexpr_add_operand(PyObject *le, PyObject *operand, double mult) {
  rt::CriticalSection cs(le, is_linexpr(operand) ? operand : nullptr);
  add_lock_held(le, operand, mult);
}

py::object shared_tail(py::handle tail, const TermLists &own, const TermLists &added,
                       bool quadratic) {
  Py_ssize_t prefix = tail.is_none() ? 0 : as_tail(tail.ptr())->length;
  Py_ssize_t total = prefix + own.size() + added.size();
  if (total < kShareMinTerms) return {};
  if (total == prefix) return borrow(tail.ptr());  // nothing to add: the same prefix
  PyTypeObject *type = quadratic ? g_state.quadexpr_tail_type : g_state.linexpr_tail_type;
  if (!tail.is_none() && as_tail(tail.ptr())->buffer != nullptr) {
    PyObject *buffer = as_tail(tail.ptr())->buffer;
    PyObject *lists[3];
    int count = buffer_lists(buffer, lists);
    bool appended = false;
    {
      BufferLock lock(buffer);
      bool at_end = true;
      for (int k = 0; k < count; ++k) at_end = at_end && PyList_GET_SIZE(lists[k]) == prefix;
      if (at_end) {
        appended = append_to_buffer_unlocked(buffer, prefix, {&own, &added});
        if (!appended) throw_python();
      }
    }
    if (appended) return new_tail(buffer, total, type);
  }
  // A fresh buffer: the terms were never shared, or another sum went on from this prefix.
  py::object buffer = new_term_buffer(quadratic);
  TermLists shared;
  if (!tail.is_none()) shared = tail_terms(tail.ptr());
  if (!append_to_buffer_unlocked(buffer.ptr(), 0, {&shared, &own, &added})) throw_python();
  return new_tail(buffer.ptr(), total, type);
}

bool is_quad_tail(PyObject *obj) {
  return Py_IS_TYPE(obj, g_state.quadexpr_tail_type);
}

py::object linexpr_sum_shared(PyObject *a, PyObject *b, Operand kb, double sign) {
  // b's part first: b may be a itself, or share a's buffer.
  Terms added;
  double constant = 0.0;
  py::object b_flat;
  if (kb == Operand::kNumber) {
    constant = sign * number_value(b);
  } else if (kb == Operand::kVar) {
    added.var = b;
    added.coeff = sign == 1.0    ? g_state.float_one
                  : sign == -1.0 ? g_state.float_minus_one
                                 : nullptr;
    if (added.coeff == nullptr) {
      b_flat = steal_or_throw(PyFloat_FromDouble(sign));
      added.coeff = b_flat.ptr();
    }
  } else if (kb == Operand::kLinExpr) {
    bool plain = false;
    {
      rt::CriticalSection cs(b);
      VovLinExprObject *f = as_le(b);
      Py_ssize_t n = checked_terms_lock_held(b);
      plain = sign == 1.0 && f->cont_ref == Py_None && all_exact_floats(f->coeffs, n);
      if (plain) {
#ifdef Py_GIL_DISABLED
        added = slice_terms(f->coeffs, f->vars, n);
#else
        // b's own lists: no code that could change them runs before they are appended.
        added.coeffs = borrow(f->coeffs);
        added.vars = borrow(f->vars);
#endif
        constant = f->constant;
      }
    }
    if (!plain) {  // scaled, or with deferred terms of its own: its terms read through
      b_flat = new_linexpr();
      linexpr_add_operand(b_flat.ptr(), b, sign);
      added.coeffs = borrow(as_le(b_flat.ptr())->coeffs);
      added.vars = borrow(as_le(b_flat.ptr())->vars);
      constant = as_le(b_flat.ptr())->constant;
    }
  } else {
    return {};
  }

  Terms own;
  py::object tail;
  {
    rt::CriticalSection cs(a);
    Py_ssize_t n = checked_terms_lock_held(a);
    tail = borrow(as_le(a)->cont_ref);
    if (!tail.is_none() && !is_tail(tail.ptr())) return {};  // a foreign addend: copy
    if (n > 0) own = slice_terms(as_le(a)->coeffs, as_le(a)->vars, n);
    constant += as_le(a)->constant;
  }
  py::object result_tail = shared_tail(tail, own, added, false);
  if (!result_tail) return {};
  py::object result = new_linexpr();
  as_le(result.ptr())->constant = constant;
  Py_SETREF(as_le(result.ptr())->cont_ref, result_tail.release().ptr());
  return result;
}

bool take_whole_buffer([[maybe_unused]] PyObject *tail, [[maybe_unused]] PyObject **const *lists,
                       [[maybe_unused]] int count) {
#ifndef Py_GIL_DISABLED
  PyObject *buffer = as_tail(tail)->buffer;
  if (Py_REFCNT(tail) != 1 || buffer == nullptr || Py_REFCNT(buffer) != 1) return false;
  PyObject *own[3];
  if (buffer_lists(buffer, own) != count) return false;
  for (int k = 0; k < count; ++k) {
    if (!owned_only_here(own[k]) || PyList_GET_SIZE(own[k]) != as_tail(tail)->length ||
        !owned_only_here(*lists[k]) || PyList_GET_SIZE(*lists[k]) != 0) {
      return false;
    }
  }
  PyObject **fields[3] = {&as_buffer(buffer)->coeffs, &as_buffer(buffer)->vars,
                          &as_buffer(buffer)->vars2};
  for (int k = 0; k < count; ++k) std::swap(*lists[k], *fields[k]);
  return true;
#else
  return false;
#endif
}

py::object tail_plus_term(PyObject *tail, PyObject *const *items) {
  PyObject *buffer = as_tail(tail)->buffer;
  if (buffer == nullptr) return {};
  PyObject *lists[3];
  int count = buffer_lists(buffer, lists);
  Py_ssize_t prefix = as_tail(tail)->length;
  // Made before the buffer grows, so that a failure leaves nothing behind.
  py::object result = new_tail(buffer, prefix + 1, Py_TYPE(tail));
  BufferLock lock(buffer);
  for (int k = 0; k < count; ++k) {
    if (PyList_GET_SIZE(lists[k]) != prefix) return {};  // another sum went on from this prefix
  }
  for (int k = 0; k < count; ++k) {
    if (PyList_Append(lists[k], items[k]) < 0) {
      for (int j = 0; j < k; ++j) PyList_SetSlice(lists[j], prefix, PY_SSIZE_T_MAX, nullptr);
      throw_python();
    }
  }
  return result;
}

bool linexpr_without_own_terms(PyObject *le, double *constant, py::object *cont) {
  if (!Py_IS_TYPE(le, g_state.linexpr_type)) return false;
  VovLinExprObject *f = as_le(le);
  rt::CriticalSection cs(le);
  PyObject *c = f->cont_ref;
  if (c == nullptr || (c != Py_None && !is_tail(c)) || f->coeffs == nullptr || f->vars == nullptr ||
      !PyList_CheckExact(f->coeffs) || !PyList_CheckExact(f->vars) ||
      PyList_GET_SIZE(f->coeffs) != 0 || PyList_GET_SIZE(f->vars) != 0) {
    return false;
  }
  *cont = borrow(c);
  *constant = f->constant;
  return true;
}

PyObject *linexpr_total_plus_var(PyObject *a, PyObject *v, double sign) {
  PyObject *coeff = sign == 1.0    ? g_state.float_one
                    : sign == -1.0 ? g_state.float_minus_one
                                   : nullptr;
  if (coeff == nullptr) return nullptr;
  py::object tail;
  double constant = 0.0;
  if (!linexpr_without_own_terms(a, &constant, &tail) || tail.is_none()) return nullptr;
  py::object result = alloc_linexpr(g_state.linexpr_type);
  PyObject *items[2] = {coeff, v};
  py::object result_tail = tail_plus_term(tail.ptr(), items);
  if (!result_tail) return nullptr;
  as_le(result.ptr())->constant = constant;
  Py_SETREF(as_le(result.ptr())->cont_ref, result_tail.release().ptr());
  return result.release().ptr();
}

void linexpr_flatten(PyObject *le) {
  rt::CriticalSection cs(le);
  flatten_lock_held(le);
}

void linexpr_normalize(PyObject *le) {
  rt::CriticalSection cs(le);
  normalize_lock_held(le);
}

void linexpr_scale(PyObject *le, double mult) {
  rt::CriticalSection cs(le);
  scale_lock_held(le, mult);
}

bool init_linexpr(PyObject *module) {
  // The shared-term types and the two coefficients are kept for the process, like the types.
  PyObject *buffer_type = PyType_FromModuleAndSpec(module, &term_buffer_spec, nullptr);
  if (buffer_type == nullptr) return false;
  g_state.term_buffer_type = reinterpret_cast<PyTypeObject *>(buffer_type);
  PyObject *tail_type = PyType_FromModuleAndSpec(module, &linexpr_tail_spec, nullptr);
  if (tail_type == nullptr) return false;
  g_state.linexpr_tail_type = reinterpret_cast<PyTypeObject *>(tail_type);
  PyObject *quad_tail_type = PyType_FromModuleAndSpec(module, &quadexpr_tail_spec, nullptr);
  if (quad_tail_type == nullptr) return false;
  g_state.quadexpr_tail_type = reinterpret_cast<PyTypeObject *>(quad_tail_type);
  g_state.float_one = PyFloat_FromDouble(1.0);
  g_state.float_minus_one = PyFloat_FromDouble(-1.0);
  if (g_state.float_one == nullptr || g_state.float_minus_one == nullptr) return false;
  rt::enable_deferred_refcount(g_state.float_one);
  rt::enable_deferred_refcount(g_state.float_minus_one);
  PyObject *type =
      Methods::make_type(module, "voviride._core.LinExpr", linexpr_new, linexpr_dealloc,
                         linexpr_traverse, linexpr_repr, linexpr_methods, kLinExprDoc);
  if (type == nullptr) return false;
  g_state.linexpr_type = reinterpret_cast<PyTypeObject *>(type);  // kept for the process
  return PyModule_AddObjectRef(module, "LinExpr", type) == 0;
}

}  // namespace vovcore
