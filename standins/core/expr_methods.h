// The methods that LinExpr and QuadExpr share, written once over each type's own parts.
#pragma once

#include "core.h"

namespace vovcore {

// Ops names one expression type's parts:
//   using Object = VovLinExprObject;                          its C layout
//   static constexpr bool kQuadratic;                         whether it holds quadratic terms
//   static constexpr const char *kBadTerm;                    IndexError text of a term getter
//   static Py_ssize_t flatten_lock_held(PyObject *self);      deferred terms folded in; term count
//   static PyTypeObject *exact_type();                        the class itself
//   static py::object alloc(PyTypeObject *type);              a new empty instance of `type`
//   static void add_operand(PyObject *self, PyObject *operand, double mult);   takes sections
//   static void scale(PyObject *self, double mult);           takes self's section
//   static void normalize(PyObject *self);                    takes self's section
// Every entry point below is a CPython slot or method.
template <class Ops>
struct ExprMethods {
  using Object = typename Ops::Object;

  static Object *as_obj(PyObject *self) { return reinterpret_cast<Object *>(self); }

  // Runs body(n), n the number of terms, on the flattened expression under its section.
  template <class Body>
  static PyObject *with_flat(PyObject *self, Body &&body) {
    return rt::guarded<PyObject *>(nullptr, [&]() -> PyObject * {
      rt::CriticalSection cs(self);
      Py_ssize_t n = Ops::flatten_lock_held(self);
      return body(n);
    });
  }

  // A new expression of the exact class with self's whole value in its own lists (deferred
  // terms read through), for readers that walk the lists.
  static py::object flat_copy(PyObject *self) {
    py::object copy = Ops::alloc(Ops::exact_type());
    Ops::add_operand(copy.ptr(), self, 1.0);
    return copy;
  }

  static PyObject *size(PyObject *self, PyObject *) {
    return with_flat(self, [](Py_ssize_t n) { return PyLong_FromSsize_t(n); });
  }

  // getVar(i), getCoeff(i), ...: the item of term i in the list `field`.
  template <PyObject *Object::*field>
  static PyObject *term_item(PyObject *self, PyObject *arg) {
    return with_flat(self, [&](Py_ssize_t n) {
      PyObject *list = as_obj(self)->*field;
      return rt::list_item(list, term_index(arg, n, Ops::kBadTerm)).release().ptr();
    });
  }

  static PyObject *copy(PyObject *self, PyObject *) {
    return rt::guarded<PyObject *>(nullptr, [&]() -> PyObject * {
      py::object result = Ops::alloc(Py_TYPE(self));
      Ops::add_operand(result.ptr(), self, 1.0);
      return result.release().ptr();
    });
  }

  static PyObject *pos(PyObject *self) { return copy(self, nullptr); }

  // add(expr, mult=1.0)
  static PyObject *add(PyObject *self, PyObject *args, PyObject *kwargs) {
    static const char *kwlist[] = {"expr", "mult", nullptr};
    PyObject *expr = nullptr;
    PyObject *mult = nullptr;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O|O:add", const_cast<char **>(kwlist), &expr,
                                     &mult)) {
      return nullptr;
    }
    return rt::guarded<PyObject *>(nullptr, [&]() -> PyObject * {
      Ops::add_operand(self, expr, mult != nullptr ? number_value(mult) : 1.0);
      Py_RETURN_NONE;
    });
  }

  static PyObject *mul_method(PyObject *self, PyObject *arg) {
    return rt::guarded<PyObject *>(nullptr, [&]() -> PyObject * {
      Ops::scale(self, number_value(arg));
      Py_RETURN_NONE;
    });
  }

  static PyObject *flatten(PyObject *self, PyObject *) {
    return with_flat(self, [](Py_ssize_t) { Py_RETURN_NONE; });
  }

  static PyObject *normalize(PyObject *self, PyObject *) {
    return rt::guarded<PyObject *>(nullptr, [&]() -> PyObject * {
      Ops::normalize(self);
      Py_RETURN_NONE;
    });
  }

  // self += sign * other, in place; a QuadExpr added to a LinExpr makes a new, quadratic object.
  static PyObject *iadd_sign(PyObject *self, PyObject *other, double sign) {
    return rt::guarded<PyObject *>(nullptr, [&]() -> PyObject * {
      Operand kind = classify(other);
      if (kind == Operand::kOther) return Py_NewRef(Py_NotImplemented);
      if (kind == Operand::kQuadExpr && !Ops::kQuadratic)
        return sign > 0 ? expr_add(self, other) : expr_sub(self, other);
      Ops::add_operand(self, other, sign);
      return Py_NewRef(self);
    });
  }

  static PyObject *iadd(PyObject *self, PyObject *other) { return iadd_sign(self, other, 1.0); }

  static PyObject *isub(PyObject *self, PyObject *other) { return iadd_sign(self, other, -1.0); }

  static PyObject *imul(PyObject *self, PyObject *other) {
    if (classify(other) != Operand::kNumber) return expr_mul(self, other);
    return rt::guarded<PyObject *>(nullptr, [&]() -> PyObject * {
      Ops::scale(self, number_value(other));
      return Py_NewRef(self);
    });
  }

  // tp_clear: only cont_ref is cleared. The lists break their own cycles, and keeping them means
  // code that reads the fields never meets null.
  static int clear(PyObject *self) {
    Py_SETREF(as_obj(self)->cont_ref, Py_NewRef(Py_None));
    return 0;
  }

  // The class `name` (a subclassable collector type) from the type's own entry points and these
  // methods; null with the Python error set when it cannot be made.
  static PyObject *make_type(PyObject *module, const char *name, newfunc tp_new, destructor dealloc,
                             traverseproc traverse, reprfunc repr, PyMethodDef *methods,
                             const char *doc) {
    std::vector<PyType_Slot> slots =
        slot_list({{Py_tp_new, reinterpret_cast<void *>(tp_new)},
                   {Py_tp_dealloc, reinterpret_cast<void *>(dealloc)},
                   {Py_tp_traverse, reinterpret_cast<void *>(traverse)},
                   {Py_tp_clear, reinterpret_cast<void *>(clear)},
                   {Py_tp_repr, reinterpret_cast<void *>(repr)},
                   {Py_tp_hash, reinterpret_cast<void *>(PyObject_HashNotImplemented)},
                   {Py_tp_richcompare, reinterpret_cast<void *>(expr_compare)},
                   {Py_tp_methods, methods},
                   {Py_tp_doc, const_cast<char *>(doc)},
                   {Py_nb_positive, reinterpret_cast<void *>(pos)},
                   {Py_nb_inplace_add, reinterpret_cast<void *>(iadd)},
                   {Py_nb_inplace_subtract, reinterpret_cast<void *>(isub)},
                   {Py_nb_inplace_multiply, reinterpret_cast<void *>(imul)}},
                  true);
    // basicsize is exactly the header's struct: the modules compare it at load.
    PyType_Spec spec = {
        name, sizeof(Object), 0,
        Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_IMMUTABLETYPE,
        slots.data()};
    return PyType_FromModuleAndSpec(module, &spec, nullptr);
  }
};

}  // namespace vovcore
