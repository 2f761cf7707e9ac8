// QuadExpr: a linear part plus coefficient-variable-variable terms, in the C fields of
// expr_layout.h; also the product of two linear operands.
#include <map>
#include <utility>
#include <vector>

#include "expr_methods.h"

namespace vovcore {
namespace {

// A QuadExpr's value is its linear part, plus the terms in three parallel lists, plus whatever
// cont_ref defers: None, a tail of quadratic terms shared with other expressions, or another
// QuadExpr. flatten_lock_held folds cont_ref into the lists, and methods that index terms work on
// the flattened form. Functions ending in _lock_held need the caller to hold the expression's
// critical section, and since reading an operand may let other threads in, they take references
// first and check fields again afterwards. In-place addition goes through quadexpr_add_operand,
// while the two sum functions build a new expression on a shared tail and give an empty or null
// result when the operands do not fit.
VovQuadExprObject *as_qe(PyObject *obj) {
  return reinterpret_cast<VovQuadExprObject *>(obj);
}

// The fields may have been written by other modules: check them before every use.
Py_ssize_t checked_terms_lock_held(PyObject *qe) {
  VovQuadExprObject *self = as_qe(qe);
  if (self->linexpr == nullptr || !is_linexpr(self->linexpr)) {
    PyErr_SetString(PyExc_TypeError, "QuadExpr.linexpr must be a LinExpr");
    throw_python();
  }
  // PyList_GET_SIZE below does no type check of its own, so all three fields must be proven lists
  // first.
  PyObject *lists[3] = {self->coeffs, self->vars1, self->vars2};
  for (PyObject *list : lists) {
    if (list == nullptr || !PyList_Check(list)) {
      PyErr_SetString(PyExc_TypeError,
                      "QuadExpr.coeffs, QuadExpr.vars1 and QuadExpr.vars2 must be lists");
      throw_python();
    }
  }
  Py_ssize_t n = PyList_GET_SIZE(self->coeffs);
  if (PyList_GET_SIZE(self->vars1) != n || PyList_GET_SIZE(self->vars2) != n) {
    PyErr_Format(PyExc_ValueError,
                 "QuadExpr.coeffs, QuadExpr.vars1 and QuadExpr.vars2 differ in length "
                 "(%zd, %zd, %zd)",
                 n, PyList_GET_SIZE(self->vars1), PyList_GET_SIZE(self->vars2));
    throw_python();
  }
  // This counts the own terms only; terms behind cont_ref are not included until it has been
  // folded in.
  return n;
}

// Keeps the three lists in step: if a later append fails, the entries already added at index n are
// removed, so the equal-length rule still holds when the exception leaves. The lists are used
// unchecked, so qe must be new or have passed checked_terms_lock_held.
void append_quad_term(PyObject *qe, double coeff, PyObject *v1, PyObject *v2) {
  VovQuadExprObject *self = as_qe(qe);
  // The float is made before any list changes, so a failure here leaves qe as it was.
  py::object c = steal_or_throw(PyFloat_FromDouble(coeff));
  Py_ssize_t n = PyList_GET_SIZE(self->coeffs);
  if (PyList_Append(self->coeffs, c.ptr()) < 0) throw_python();
  if (PyList_Append(self->vars1, v1) < 0) {
    PyList_SetSlice(self->coeffs, n, n + 1, nullptr);
    throw_python();
  }
  if (PyList_Append(self->vars2, v2) < 0) {
    PyList_SetSlice(self->coeffs, n, n + 1, nullptr);
    PyList_SetSlice(self->vars1, n, n + 1, nullptr);
    throw_python();
  }
}

// The caller gets a reference of its own, which keeps the linear part alive through a call even if
// another thread replaces the field meanwhile, as clear() does.
py::object own_linexpr(PyObject *qe) {
  return borrow(as_qe(qe)->linexpr);
}

// Adds mult * operand to qe; holds qe's section (and operand's when it is a QuadExpr).
void add_lock_held(PyObject *qe, PyObject *operand, double mult) {
  track_for_operand(qe, operand);
  // Checked before anything is added, so a malformed qe is refused without being changed.
  checked_terms_lock_held(qe);
  Operand kind = classify(operand);
  if (kind == Operand::kNumber || kind == Operand::kVar || kind == Operand::kLinExpr) {
    // A number, Var or LinExpr touches the linear part alone; the quadratic lists and cont_ref
    // stay as they are.
    linexpr_add_operand(own_linexpr(qe).ptr(), operand, mult);
    return;
  }
  if (kind != Operand::kQuadExpr) {
    PyErr_Format(PyExc_TypeError,
                 "unsupported operand for QuadExpr: expected a number, Var, LinExpr or QuadExpr, "
                 "got %.200s",
                 Py_TYPE(operand)->tp_name);
    throw_python();
  }
  VovQuadExprObject *src = as_qe(operand);
  Py_ssize_t n = checked_terms_lock_held(operand);  // counted first: operand may be qe
  // References of our own: another thread may swap the operand's fields while an item is being
  // read, and the old lists must outlive that.
  py::object coeffs = borrow(src->coeffs), vars1 = borrow(src->vars1), vars2 = borrow(src->vars2);
  py::object src_linexpr = borrow(src->linexpr), cont = borrow(src->cont_ref);
  if (is_quad_tail(cont.ptr())) {
    // Shared terms come first. The own terms are copied before they are read: reading the
    // shared ones may wait for a lock, which lets other threads into the sections held here.
    coeffs = steal_or_throw(PyList_GetSlice(coeffs.ptr(), 0, n));
    vars1 = steal_or_throw(PyList_GetSlice(vars1.ptr(), 0, n));
    vars2 = steal_or_throw(PyList_GetSlice(vars2.ptr(), 0, n));
    TermLists shared = tail_terms(cont.ptr());
    for (Py_ssize_t i = 0; i < shared.size(); ++i) {
      append_quad_term(qe, scaled_by(mult, list_double(shared.coeffs.ptr(), i)),
                       PyList_GET_ITEM(shared.vars.ptr(), i),
                       PyList_GET_ITEM(shared.vars2.ptr(), i));
    }
  }
  // The bound is the count taken before any append. When operand is qe itself, the loop appends to
  // the lists it reads: with one term, n is 1, so the term is added once and the new entry is not
  // visited.
  for (Py_ssize_t i = 0; i < n; ++i) {
    double c = list_double(coeffs.ptr(), i);
    append_quad_term(qe, scaled_by(mult, c), rt::list_item(vars1.ptr(), i).ptr(),
                     rt::list_item(vars2.ptr(), i).ptr());
  }
  linexpr_add_operand(own_linexpr(qe).ptr(), src_linexpr.ptr(), mult);
  // What operand itself defers is part of its value, so it is added with the same multiplier: with
  // mult 2, an own term 3*x*y and a deferred 5*x*y append the coefficients 6 and 10. A tail was
  // already handled above and is left out here.
  if (cont.ptr() != nullptr && !cont.is_none() && !is_quad_tail(cont.ptr())) {
    if (!is_quadexpr(cont.ptr())) {
      PyErr_SetString(PyExc_TypeError, "QuadExpr.cont_ref must be None or a QuadExpr");
      throw_python();
    }
    read_deferred(cont.ptr(), " while reading a QuadExpr",
                  [&] { add_lock_held(qe, cont.ptr(), mult); });
  }
}

// Folds the deferred addend into the lists and flattens the linear part.
// Puts the shared terms a tail stands for in front of qe's own quadratic terms, unless qe no
// longer has that tail once they are read (reading may wait for a lock, which lets other threads
// into qe's section): false then, and nothing changed.
bool take_tail_lock_held(PyObject *qe, PyObject *tail) {
  VovQuadExprObject *self = as_qe(qe);
  TermLists shared = tail_terms(tail);
  // If another thread folded this tail in while it was being read, inserting its terms now would
  // count them twice.
  if (self->cont_ref != tail) return false;
  // The fields may have been replaced during the same wait, so they are checked again, and the
  // list pointers are read only after that.
  checked_terms_lock_held(qe);
  PyObject *lists[3] = {self->coeffs, self->vars1, self->vars2};
  insert_shared_terms(shared, lists, 3);
  // The lists now hold these terms, so the tail has to go, or they would count twice.
  Py_SETREF(self->cont_ref, Py_NewRef(Py_None));
  return true;
}

// Returns the number of quadratic terms once all of them are in the lists. The cheapest way is
// tried first: taking over a tail's whole buffer, then copying a tail's terms in front of the own
// ones, and last adding a deferred QuadExpr.
Py_ssize_t flatten_lock_held(PyObject *qe) {
  VovQuadExprObject *self = as_qe(qe);
  // The buffer's lists replace qe's own, which loses nothing only while qe has no terms of its
  // own.
  if (self->cont_ref != nullptr && is_quad_tail(self->cont_ref) &&
      checked_terms_lock_held(qe) == 0) {
    // The result of sum() once its partial sums are gone: the buffer's lists become its own.
    PyObject **lists[3] = {&self->coeffs, &self->vars1, &self->vars2};
    if (take_whole_buffer(self->cont_ref, lists, 3)) Py_SETREF(self->cont_ref, Py_NewRef(Py_None));
  }
  // take_tail_lock_held does nothing when cont_ref changed under it, so the loop looks at the
  // field anew until it no longer holds a tail.
  while (self->cont_ref != nullptr && is_quad_tail(self->cont_ref)) {
    py::object tail = borrow(self->cont_ref);
    take_tail_lock_held(qe, tail.ptr());
  }
  if (self->cont_ref != nullptr && self->cont_ref != Py_None) {
    py::object cont = borrow(self->cont_ref);
    if (!is_quadexpr(cont.ptr())) {
      PyErr_SetString(PyExc_TypeError, "QuadExpr.cont_ref must be None or a QuadExpr");
      throw_python();
    }
    // The multiplier is 1 because a deferred addend stands for its plain value.
    fold_deferred(&self->cont_ref, cont, [&] { add_lock_held(qe, cont.ptr(), 1.0); });
  }
  // Folding may have lengthened the lists, so the count is taken again here.
  Py_ssize_t n = checked_terms_lock_held(qe);
  linexpr_flatten(own_linexpr(qe).ptr());
  return n;
}

// tp_alloc zero-fills the object, so a failure part way leaves null fields, which the Py_CLEAR
// calls in quadexpr_dealloc accept. On success no field is null.
py::object alloc_quadexpr(PyTypeObject *type) {
  py::object obj = steal_or_throw(type->tp_alloc(type, 0));
  VovQuadExprObject *self = as_qe(obj.ptr());
  self->cont_ref = Py_NewRef(Py_None);
  self->linexpr = new_linexpr().release().ptr();
  PyObject **lists[3] = {&self->coeffs, &self->vars1, &self->vars2};
  for (PyObject **list : lists) {
    *list = PyList_New(0);
    if (*list == nullptr) throw_python();
  }
  return obj;
}

// Normal form: one term per unordered variable pair (first occurrence keeps its place and its
// order), no zero coefficient; the linear part normalised too.
void normalize_lock_held(PyObject *qe) {
  // Flattening comes first, or terms still deferred would escape the merging.
  Py_ssize_t n = flatten_lock_held(qe);
  VovQuadExprObject *self = as_qe(qe);
  struct Term {
    double coeff;
    py::object v1, v2;
  };
  std::vector<Term> terms;
  std::map<std::pair<PyObject *, PyObject *>, size_t> position;
  for (Py_ssize_t i = 0; i < n; ++i) {
    py::object v1 = rt::list_item(self->vars1, i), v2 = rt::list_item(self->vars2, i);
    double c = list_double(self->coeffs, i);
    // Ordering the two pointers gives x*y and y*x the same key. The term itself keeps the order it
    // first had: 2*x*y followed by 3*y*x becomes 5*x*y.
    auto key = v1.ptr() < v2.ptr() ? std::make_pair(v1.ptr(), v2.ptr())
                                   : std::make_pair(v2.ptr(), v1.ptr());
    auto [it, inserted] = position.emplace(key, terms.size());
    if (inserted) {
      // The stored references keep both variables alive, so an address used as a key cannot be
      // reused by another object during the loop.
      terms.push_back({c, std::move(v1), std::move(v2)});
    } else {
      terms[it->second].coeff += c;
    }
  }
  py::object coeffs = steal_or_throw(PyList_New(0));
  py::object vars1 = steal_or_throw(PyList_New(0));
  py::object vars2 = steal_or_throw(PyList_New(0));
  for (const Term &t : terms) {
    // Zeros are dropped only after all sums are complete, since a sum may pass through zero: 2, -2
    // and 4 for one pair must still give 4.
    if (t.coeff == 0.0) continue;
    py::object c = steal_or_throw(PyFloat_FromDouble(t.coeff));
    if (PyList_Append(coeffs.ptr(), c.ptr()) < 0 || PyList_Append(vars1.ptr(), t.v1.ptr()) < 0 ||
        PyList_Append(vars2.ptr(), t.v2.ptr()) < 0) {
      throw_python();
    }
  }
  // The new lists were built aside, so a failure above leaves the old terms in place. Py_SETREF
  // stores the new list before it releases the old one.
  Py_SETREF(self->coeffs, coeffs.release().ptr());
  Py_SETREF(self->vars1, vars1.release().ptr());
  Py_SETREF(self->vars2, vars2.release().ptr());
  linexpr_normalize(own_linexpr(qe).ptr());
}

// Flattens first, because a multiplier applied to the lists alone would miss the deferred terms.
// The number of terms stays the same.
void scale_lock_held(PyObject *qe, double mult) {
  Py_ssize_t n = flatten_lock_held(qe);
  VovQuadExprObject *self = as_qe(qe);
  for (Py_ssize_t i = 0; i < n; ++i) {
    py::object f =
        steal_or_throw(PyFloat_FromDouble(scaled_by(mult, list_double(self->coeffs, i))));
    // PyList_SetItem takes over the new float's reference. The old float is replaced, not altered,
    // since other lists may hold the same object.
    if (PyList_SetItem(self->coeffs, i, f.release().ptr()) < 0) throw_python();
  }
  linexpr_scale(own_linexpr(qe).ptr(), mult);
}

PyObject *quadexpr_new(PyTypeObject *type, PyObject *args, PyObject *kwargs) {
  static const char *kwlist[] = {"expr", nullptr};
  PyObject *expr = nullptr;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "|O:QuadExpr", const_cast<char **>(kwlist),
                                   &expr)) {
    return nullptr;
  }
  return rt::guarded<PyObject *>(nullptr, [&]() -> PyObject * {
    py::object result = alloc_quadexpr(type);
    if (expr != nullptr && expr != Py_None) {
      // Tested here so that the message speaks of the constructor's argument; add_lock_held would
      // refuse it too, but as an operand.
      if (classify(expr) == Operand::kOther) {
        PyErr_Format(PyExc_TypeError,
                     "QuadExpr() argument must be a number, Var, LinExpr or QuadExpr, not %.200s",
                     Py_TYPE(expr)->tp_name);
        throw_python();
      }
      // The argument is added to an empty expression, not adopted, so later in-place changes to
      // the result do not reach it. Without an argument, or with None, the result stays empty.
      quadexpr_add_operand(result.ptr(), expr, 1.0);
    }
    return result.release().ptr();
  });
}

int quadexpr_traverse(PyObject *self, visitproc visit, void *arg) {
  VovQuadExprObject *qe = as_qe(self);
  // Each instance owns a reference to its type, given back at the end of quadexpr_dealloc, so the
  // collector has to be shown it.
  Py_VISIT(Py_TYPE(self));
  Py_VISIT(qe->linexpr);
  Py_VISIT(qe->coeffs);
  Py_VISIT(qe->vars1);
  Py_VISIT(qe->vars2);
  Py_VISIT(qe->cont_ref);
  return 0;
}

void quadexpr_dealloc(PyObject *self) {
  // Read before tp_free: self is gone by the time the type's reference is released.
  PyTypeObject *type = Py_TYPE(self);
  VovQuadExprObject *qe = as_qe(self);
  // Untracked first, because releasing the fields may start a collection, which must not visit a
  // half-cleared object.
  PyObject_GC_UnTrack(self);
  Py_CLEAR(qe->linexpr);
  Py_CLEAR(qe->coeffs);
  Py_CLEAR(qe->vars1);
  Py_CLEAR(qe->vars2);
  Py_CLEAR(qe->cont_ref);
  type->tp_free(self);
  Py_DECREF(type);
}

// QuadExpr's parts for the methods it shares with LinExpr.
struct QuadOps {
  using Object = VovQuadExprObject;
  static constexpr bool kQuadratic = true;
  static constexpr const char *kBadTerm = "QuadExpr term index out of range";
  // The namespace prefix is needed: without it the name would find this member and call itself for
  // ever.
  static Py_ssize_t flatten_lock_held(PyObject *qe) { return vovcore::flatten_lock_held(qe); }
  static PyTypeObject *exact_type() { return g_state.quadexpr_type; }
  static py::object alloc(PyTypeObject *type) { return alloc_quadexpr(type); }
  // Takes no critical section here, unlike scale and normalize, because quadexpr_add_operand
  // enters the sections of both expressions itself.
  static void add_operand(PyObject *qe, PyObject *operand, double mult) {
    quadexpr_add_operand(qe, operand, mult);
  }
  static void scale(PyObject *qe, double mult) {
    rt::CriticalSection cs(qe);
    scale_lock_held(qe, mult);
  }
  static void normalize(PyObject *qe) {
    rt::CriticalSection cs(qe);
    normalize_lock_held(qe);
  }
};
using Methods = ExprMethods<QuadOps>;

// The expression's own linear part, not a copy: callers flatten or normalise it in place.
PyObject *quadexpr_getlinexpr(PyObject *self, PyObject *) {
  return rt::guarded<PyObject *>(nullptr, [&]() -> PyObject * {
    rt::CriticalSection cs(self);
    checked_terms_lock_held(self);
    return Py_NewRef(as_qe(self)->linexpr);
  });
}

// Runs on the flattened expression, since a deferred addend may bring a constant of its own.
PyObject *quadexpr_getconstant(PyObject *self, PyObject *) {
  return Methods::with_flat(self, [&](Py_ssize_t) {
    return PyObject_CallMethod(as_qe(self)->linexpr, "getConstant", nullptr);
  });
}

// Terms are listed as stored, so one variable pair can appear more than once unless _normalize ran
// before.
PyObject *quadexpr_quadterms(PyObject *self, PyObject *) {
  return Methods::with_flat(self, [&](Py_ssize_t n) {
    VovQuadExprObject *qe = as_qe(self);
    py::list result;
    for (Py_ssize_t i = 0; i < n; ++i) {
      result.append(py::make_tuple(rt::list_item(qe->coeffs, i), rt::list_item(qe->vars1, i),
                                   rt::list_item(qe->vars2, i)));
    }
    return result.release().ptr();
  });
}

PyObject *quadexpr_getvalue(PyObject *self, PyObject *) {
  return rt::guarded<PyObject *>(nullptr, [&]() -> PyObject * {
    // Reading X may run Python code, so it happens on a private copy: self's section is not held
    // meanwhile, and changes to self cannot disturb the loop.
    py::object copy = Methods::flat_copy(self);
    VovQuadExprObject *qe = as_qe(copy.ptr());
    py::object lin = steal_or_throw(PyObject_CallMethod(qe->linexpr, "getValue", nullptr));
    double value = number_value(lin.ptr());
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(qe->coeffs); ++i) {
      py::object x1 =
          steal_or_throw(PyObject_GetAttr(rt::list_item(qe->vars1, i).ptr(), g_state.str_X));
      py::object x2 =
          steal_or_throw(PyObject_GetAttr(rt::list_item(qe->vars2, i).ptr(), g_state.str_X));
      // The sum starts from the linear part's value: with 5 there, and a term 2*x*y at x = 3 and y
      // = 4, the result is 5 + 24 = 29.
      value += list_double(qe->coeffs, i) * number_value(x1.ptr()) * number_value(x2.ptr());
    }
    return PyFloat_FromDouble(value);
  });
}

// Swaps all five fields with an empty expression made beforehand, so nothing can fail half way.
// The section, declared after fresh, ends before fresh is destroyed, so the old parts are released
// outside it. A LinExpr obtained earlier from getLinExpr() keeps its terms but no longer belongs
// to self.
PyObject *quadexpr_clear_method(PyObject *self, PyObject *) {
  return rt::guarded<PyObject *>(nullptr, [&]() -> PyObject * {
    py::object fresh = alloc_quadexpr(g_state.quadexpr_type);
    VovQuadExprObject *src = as_qe(fresh.ptr());
    rt::CriticalSection cs(self);
    VovQuadExprObject *qe = as_qe(self);
    std::swap(qe->linexpr, src->linexpr);
    std::swap(qe->coeffs, src->coeffs);
    std::swap(qe->vars1, src->vars1);
    std::swap(qe->vars2, src->vars2);
    std::swap(qe->cont_ref, src->cont_ref);
    Py_RETURN_NONE;
  });
}

// addTerms(coeffs, vars, vars2=None): quadratic terms coeff * vars[i] * vars2[i], or linear
// terms when vars2 is None. One term takes a number and Vars; several take equal-length
// sequences. Everything is checked before the expression changes.
PyObject *quadexpr_addterms(PyObject *self, PyObject *args, PyObject *kwargs) {
  static const char *kwlist[] = {"coeffs", "vars", "vars2", nullptr};
  PyObject *coeffs = nullptr;
  PyObject *vars1 = nullptr;
  PyObject *vars2 = Py_None;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "OO|O:addTerms", const_cast<char **>(kwlist),
                                   &coeffs, &vars1, &vars2)) {
    return nullptr;
  }
  return rt::guarded<PyObject *>(nullptr, [&]() -> PyObject * {
    // The terms' variables are not read for the collector's sake: the expression goes back to it.
    track_expr(self);
    if (vars2 == Py_None) {
      linexpr_add_terms(own_linexpr(self).ptr(), coeffs, vars1);
      Py_RETURN_NONE;
    }
    std::vector<double> values;
    std::vector<py::object> firsts, seconds;
    // The single-term form applies only if all three arguments fit; any other mix is treated as
    // sequences, so a number beside a list of Vars gets the sequence error.
    if (classify(coeffs) == Operand::kNumber && is_var(vars1) && is_var(vars2)) {
      values.push_back(number_value(coeffs));
      firsts.push_back(borrow(vars1));
      seconds.push_back(borrow(vars2));
    } else {
      py::object cs = fixed_sequence(coeffs, "addTerms() coeffs must be a sequence");
      py::object v1 = fixed_sequence(vars1, "addTerms() vars must be a sequence");
      py::object v2 = fixed_sequence(vars2, "addTerms() vars2 must be a sequence");
      Py_ssize_t n = PySequence_Fast_GET_SIZE(cs.ptr());
      // Lengths are compared before any item is read, so the loop can use one index for all three.
      if (PySequence_Fast_GET_SIZE(v1.ptr()) != n || PySequence_Fast_GET_SIZE(v2.ptr()) != n) {
        PyErr_Format(PyExc_ValueError,
                     "addTerms() coeffs, vars and vars2 differ in length (%zd, %zd, %zd)", n,
                     PySequence_Fast_GET_SIZE(v1.ptr()), PySequence_Fast_GET_SIZE(v2.ptr()));
        throw_python();
      }
      for (Py_ssize_t i = 0; i < n; ++i) {
        PyObject *a = PySequence_Fast_GET_ITEM(v1.ptr(), i);  // borrowed from our own copies
        PyObject *b = PySequence_Fast_GET_ITEM(v2.ptr(), i);
        if (!is_var(a) || !is_var(b)) {
          PyErr_Format(PyExc_TypeError, "addTerms() vars[%zd] and vars2[%zd] must be Vars", i, i);
          throw_python();
        }
        // Converted now, outside self's section, so a bad coefficient anywhere in the sequence
        // stops the call before the first term is appended.
        values.push_back(number_value(PySequence_Fast_GET_ITEM(cs.ptr(), i)));
        firsts.push_back(borrow(a));
        seconds.push_back(borrow(b));
      }
    }
    // The section is entered only once all arguments are in local vectors. Terms are appended as
    // given: repeated pairs are not merged.
    rt::CriticalSection cs(self);
    checked_terms_lock_held(self);
    for (size_t i = 0; i < values.size(); ++i) {
      append_quad_term(self, values[i], firsts[i].ptr(), seconds[i].ptr());
    }
    Py_RETURN_NONE;
  });
}

PyObject *quadexpr_repr(PyObject *self) {
  return rt::guarded<PyObject *>(nullptr, [&]() -> PyObject * {
    py::object copy = Methods::flat_copy(self);
    VovQuadExprObject *qe = as_qe(copy.ptr());
    std::string text = "<voviride.QuadExpr: ";
    // Every quadratic term ends in " + " because the linear part's text always follows, even when
    // there are no linear terms.
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(qe->coeffs); ++i) {
      text += py::repr(rt::list_item(qe->coeffs, i)).cast<std::string>() + " " +
              var_label(rt::list_item(qe->vars1, i).ptr()) + " * " +
              var_label(rt::list_item(qe->vars2, i).ptr()) + " + ";
    }
    // The linear part's own text, without its "<voviride.LinExpr: " frame.
    std::string lin = py::repr(borrow(qe->linexpr)).cast<std::string>();
    const std::string frame = "<voviride.LinExpr: ";
    // The frame is removed only if the text starts with it. Nothing is added after lin, so
    // whatever closes a LinExpr's text closes this one too.
    if (lin.rfind(frame, 0) == 0) lin = lin.substr(frame.size());
    text += lin;
    return PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size()));
  });
}

// Entries with METH_KEYWORDS are called with a third argument although the table stores them as
// PyCFunction, so flag and signature must change together. In the doc strings, the part before
// "--" is what Python shows as the signature. The null entry ends the table.
PyMethodDef quadexpr_methods[] = {
    {"size", Methods::size, METH_NOARGS, "Number of quadratic terms."},
    {"getVar1", Methods::term_item<&VovQuadExprObject::vars1>, METH_O,
     "getVar1(i): first variable of quadratic term i."},
    {"getVar2", Methods::term_item<&VovQuadExprObject::vars2>, METH_O,
     "getVar2(i): second variable of quadratic term i."},
    {"getCoeff", Methods::term_item<&VovQuadExprObject::coeffs>, METH_O,
     "getCoeff(i): coefficient of quadratic term i."},
    {"getLinExpr", quadexpr_getlinexpr, METH_NOARGS, "The linear part (the object itself)."},
    {"getConstant", quadexpr_getconstant, METH_NOARGS, "The constant."},
    {"quadTerms", quadexpr_quadterms, METH_NOARGS,
     "List of (coefficient, first Var, second Var) triples."},
    {"getValue", quadexpr_getvalue, METH_NOARGS, "Value at the current solution."},
    {"copy", Methods::copy, METH_NOARGS, "An equal, independent expression."},
    {"clear", quadexpr_clear_method, METH_NOARGS, "Remove every term and the constant."},
    {"add", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(Methods::add)),
     METH_VARARGS | METH_KEYWORDS, "add($self, expr, mult=1.0)\n--\n\nAdd mult * expr in place."},
    {"addTerms", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(quadexpr_addterms)),
     METH_VARARGS | METH_KEYWORDS,
     "addTerms($self, coeffs, vars, vars2=None)\n--\n\n"
     "Add quadratic terms (linear ones without vars2)."},
    {"_mul", Methods::mul_method, METH_O, "_mul(x): multiply every coefficient and the constant."},
    {"_flatten", Methods::flatten, METH_NOARGS, "Hold the whole expression in the C fields."},
    {"_normalize", Methods::normalize, METH_NOARGS,
     "Merge terms of the same variable pair and drop zero terms, in place."},
    {nullptr, nullptr, 0, nullptr}};

// Python takes the signature from the text before "--", which works only while it begins with the
// type's own name.
constexpr const char *kQuadExprDoc =
    "QuadExpr(expr=None)\n--\n\nA quadratic expression, empty or "
    "equal to a number, Var, LinExpr or QuadExpr.";

// Terms and constant of a linear operand, read once.
struct LinearData {
  std::vector<double> coeffs;
  std::vector<py::object> vars;
  double constant = 0.0;
};

// Adding the operand to an empty LinExpr brings a number, a Var and a LinExpr to one form: 3
// becomes no terms with constant 3, and x becomes one term with constant 0. The copied values and
// references do not depend on later changes to the operand.
LinearData linear_data(PyObject *operand) {
  LinearData data;
  py::object flat = new_linexpr();
  linexpr_add_operand(flat.ptr(), operand, 1.0);
  VovLinExprObject *le = reinterpret_cast<VovLinExprObject *>(flat.ptr());
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(le->vars); ++i) {
    data.coeffs.push_back(list_double(le->coeffs, i));
    data.vars.push_back(rt::list_item(le->vars, i));
  }
  data.constant = le->constant;
  return data;
}

}  // namespace

// Makes the exact QuadExpr type, never a subclass, and needs init_quadexpr to have set
// g_state.quadexpr_type.
py::object new_quadexpr() {
  return alloc_quadexpr(g_state.quadexpr_type);
}

// The locking entry to add_lock_held: a QuadExpr operand's section is taken together with qe's,
// while for other operands the second place stays null.
void quadexpr_add_operand(PyObject *qe, PyObject *operand, double mult) {
  rt::CriticalSection cs(qe, is_quadexpr(operand) ? operand : nullptr);
  add_lock_held(qe, operand, mult);
}

// Multiplies out two linear operands: (x + 2) * (3*y + 4) gives 3*x*y, then 6*y and 4*x in the
// linear part and the constant 8. Both operands are read into local data first, so a and b may be
// the same object. Equal pairs are not merged: (x + y) times itself gives four terms.
py::object linear_product(PyObject *a, PyObject *b) {
  LinearData x = linear_data(a);
  LinearData y = linear_data(b);
  py::object result = new_quadexpr();
  for (size_t i = 0; i < x.vars.size(); ++i) {
    for (size_t j = 0; j < y.vars.size(); ++j) {
      append_quad_term(result.ptr(), x.coeffs[i] * y.coeffs[j], x.vars[i].ptr(), y.vars[j].ptr());
    }
  }
  PyObject *lin = as_qe(result.ptr())->linexpr;  // borrowed: result is not shared yet
  for (size_t j = 0; j < y.vars.size(); ++j) {
    // A zero constant is skipped, as it would only add linear terms with coefficient zero.
    if (x.constant != 0.0) linexpr_add_operand(lin, y.vars[j].ptr(), x.constant * y.coeffs[j]);
  }
  for (size_t i = 0; i < x.vars.size(); ++i) {
    if (y.constant != 0.0) linexpr_add_operand(lin, x.vars[i].ptr(), y.constant * x.coeffs[i]);
  }
  reinterpret_cast<VovLinExprObject *>(lin)->constant = x.constant * y.constant;
  return result;
}

// Builds a + sign * b as a new QuadExpr whose quadratic terms all sit in a shared tail, leaving
// a's value as it was. An empty result means that sharing does not apply.
py::object quadexpr_sum_shared(PyObject *a, PyObject *b, Operand kb, double sign) {
  // b's part first: b may be a itself, or share a's buffer. A QuadExpr b is read through, times
  // sign, into a flat copy whose linear part then joins a's.
  TermLists added;
  py::object b_flat, b_linear = borrow(b);
  Operand linear_kind = kb;
  double linear_sign = sign;
  if (kb == Operand::kQuadExpr) {
    b_flat = new_quadexpr();
    quadexpr_add_operand(b_flat.ptr(), b, sign);
    VovQuadExprObject *f = as_qe(b_flat.ptr());
    added.coeffs = borrow(f->coeffs);
    added.vars = borrow(f->vars1);
    added.vars2 = borrow(f->vars2);
    b_linear = borrow(f->linexpr);
    linear_kind = Operand::kLinExpr;
    // The sign is already in the copy: for a - (2*x*y + 3*z) it holds -2*x*y and -3*z, so its
    // linear part joins with 1.
    linear_sign = 1.0;
  } else if (kb == Operand::kOther) {
    return {};
  }
  TermLists own;
  py::object tail, a_linear;
  {
    // Everything needed from a is taken within one section, so its terms, tail and linear part
    // belong together; the sums are built after the section ends.
    rt::CriticalSection cs(a);
    Py_ssize_t n = checked_terms_lock_held(a);
    VovQuadExprObject *self = as_qe(a);
    tail = borrow(self->cont_ref);
    if (!tail.is_none() && !is_quad_tail(tail.ptr())) return {};  // a foreign addend: copy
    if (n > 0) {
      // Slices are new lists, so later in-place changes to a do not reach what is handed to the
      // tail.
      own.coeffs = steal_or_throw(PyList_GetSlice(self->coeffs, 0, n));
      own.vars = steal_or_throw(PyList_GetSlice(self->vars1, 0, n));
      own.vars2 = steal_or_throw(PyList_GetSlice(self->vars2, 0, n));
    }
    a_linear = borrow(self->linexpr);
  }
  py::object quad_tail = shared_tail(tail, own, added, true);
  if (!quad_tail) return {};
  py::object linear = linexpr_sum_shared(a_linear.ptr(), b_linear.ptr(), linear_kind, linear_sign);
  // The linear parts may be unable to share even though the quadratic ones can; they are then
  // added up in a new LinExpr. For a number, Var or LinExpr b, b_linear is b itself.
  if (!linear) {
    linear = new_linexpr();
    linexpr_add_operand(linear.ptr(), a_linear.ptr(), 1.0);
    linexpr_add_operand(linear.ptr(), b_linear.ptr(), linear_sign);
  }
  py::object result = new_quadexpr();
  // The new expression's own lists stay empty, since the tail holds the quadratic terms of both
  // operands.
  Py_SETREF(as_qe(result.ptr())->linexpr, linear.release().ptr());
  Py_SETREF(as_qe(result.ptr())->cont_ref, quad_tail.release().ptr());
  return result;
}

// A short way for a running total: a must hold its quadratic terms in a tail and none in its
// lists, and b exactly one own term and nothing deferred. Null means that the operands do not have
// this shape or the tail could not take the term; failures in steal_or_throw leave as exceptions
// instead.
PyObject *quadexpr_total_plus_term(PyObject *a, PyObject *b, double sign) {
  if (a == b || (sign != 1.0 && sign != -1.0)) return nullptr;
  auto bare_lists = [](VovQuadExprObject *f, Py_ssize_t n) {
    PyObject *lists[3] = {f->coeffs, f->vars1, f->vars2};
    for (PyObject *list : lists) {
      if (list == nullptr || !PyList_CheckExact(list) || PyList_GET_SIZE(list) != n) return false;
    }
    return true;
  };
  py::object tail, a_linear, b_linear;
  py::object items[3];
  {
    // The two sections are entered one after the other, never together; the references taken
    // inside keep the parts alive afterwards.
    rt::CriticalSection cs(a);
    VovQuadExprObject *f = as_qe(a);
    if (f->cont_ref == nullptr || !is_quad_tail(f->cont_ref) || !bare_lists(f, 0)) return nullptr;
    tail = borrow(f->cont_ref);
    a_linear = borrow(f->linexpr);
  }
  {
    rt::CriticalSection cs(b);
    VovQuadExprObject *g = as_qe(b);
    if (g->cont_ref != Py_None || !bare_lists(g, 1)) return nullptr;
    items[0] = rt::list_item(g->coeffs, 0);
    items[1] = rt::list_item(g->vars1, 0);
    items[2] = rt::list_item(g->vars2, 0);
    b_linear = borrow(g->linexpr);
  }
  // PyFloat_AS_DOUBLE below does not check its argument, so only an exact float may go on.
  if (!PyFloat_CheckExact(items[0].ptr())) return nullptr;
  double a_constant = 0.0, b_constant = 0.0;
  py::object a_cont, b_cont;
  // b's linear part may bring only a constant, while a's may also have something in cont_ref,
  // which the result takes over.
  if (!linexpr_without_own_terms(a_linear.ptr(), &a_constant, &a_cont) ||
      !linexpr_without_own_terms(b_linear.ptr(), &b_constant, &b_cont) || !b_cont.is_none()) {
    return nullptr;
  }
  if (sign != 1.0)
    items[0] = steal_or_throw(PyFloat_FromDouble(-PyFloat_AS_DOUBLE(items[0].ptr())));
  py::object result = alloc_quadexpr(g_state.quadexpr_type);
  PyObject *term[3] = {items[0].ptr(), items[1].ptr(), items[2].ptr()};
  // The array lends its references; items still owns them during the call.
  py::object result_tail = tail_plus_term(tail.ptr(), term);
  if (!result_tail) return nullptr;
  // The linear part: a's shared linear terms (a tail never changes) and both constants.
  auto *linear = reinterpret_cast<VovLinExprObject *>(as_qe(result.ptr())->linexpr);
  // Only the constants need arithmetic: with 5 in a, 2 in b and sign -1, the result holds 3.
  linear->constant = a_constant + sign * b_constant;
  Py_SETREF(linear->cont_ref, a_cont.release().ptr());
  Py_SETREF(as_qe(result.ptr())->cont_ref, result_tail.release().ptr());
  return result.release().ptr();
}

bool init_quadexpr(PyObject *module) {
  PyObject *type =
      Methods::make_type(module, "voviride._core.QuadExpr", quadexpr_new, quadexpr_dealloc,
                         quadexpr_traverse, quadexpr_repr, quadexpr_methods, kQuadExprDoc);
  if (type == nullptr) return false;
  // Must be set before new_quadexpr or clear() runs, as both allocate through this pointer.
  g_state.quadexpr_type = reinterpret_cast<PyTypeObject *>(type);  // kept for the process
  // PyModule_AddObjectRef takes a reference of its own, so the one from make_type stays with
  // g_state.
  return PyModule_AddObjectRef(module, "QuadExpr", type) == 0;
}

}  // namespace vovcore
