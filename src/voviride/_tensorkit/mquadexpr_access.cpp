// MQuadExpr: text form, element reading and assignment, values, clearing, copies, normalisation
// and sums.
#include <array>
#include <string>

#include "tensorkit.h"

namespace vov::tk::mqe {
namespace {

// New lists with the entries of `src`.
PyObject *list_of(PyObject *src) {
  // PySequence_List hands back a new reference that the caller owns; quad_terms takes it over with
  // rt::steal. The list is new but its entries are shared with the source.
  return rt::check(PySequence_List(src));
}

// Whether the element's three term lists hold all its quadratic terms. Asked under its section.
bool flat_lock_held(PyObject *qe) {
  VovQuadExprObject *f = qe_of(qe);
  // The type test is exact, so an element of a QuadExpr subclass never takes the shortcut and goes
  // through its own kFlatten method.
  return Py_TYPE(qe) == g_state.quadexpr && f->cont_ref == Py_None &&
         PyList_CheckExact(f->coeffs) && PyList_CheckExact(f->vars1) && PyList_CheckExact(f->vars2);
}

// The element's term lists complete in its three fields (QuadExpr._flatten unless already so).
void flatten_element(PyObject *qe) {
  {
    // The section ends with this block, so the method call below runs without it.
    rt::CriticalSection cs(qe);
    if (flat_lock_held(qe)) return;
  }
  call_method(qe, kFlatten);
}

// The quadratic terms of an element as new lists, read under its section (flattened first).
std::array<py::object, 3> quad_terms(PyObject *qe) {
  flatten_element(qe);
  rt::CriticalSection cs(qe);
  VovQuadExprObject *f = qe_of(qe);
  return {rt::steal(list_of(f->coeffs)), rt::steal(list_of(f->vars1)),
          rt::steal(list_of(f->vars2))};
}

// Gives `dst` new term lists with the entries of `src` (flattened first).
void assign_terms(PyObject *dst, PyObject *src) {
  // The terms are copied before the section of dst opens. The sections of src and dst are
  // therefore never nested here, and dst and src may be the same element.
  std::array<py::object, 3> terms = quad_terms(src);
  PyObject *old[3];
  {
    rt::CriticalSection cs(dst);
    VovQuadExprObject *f = qe_of(dst);
    PyObject **fields[3] = {&f->coeffs, &f->vars1, &f->vars2};
    for (int k = 0; k < 3; ++k) {
      // The old lists are only remembered here and released after the section has ended, because
      // dropping a last reference can run other code. Py_XDECREF also accepts a field that was
      // null.
      old[k] = *fields[k];
      *fields[k] = terms[k].release().ptr();
    }
  }
  for (PyObject *list : old) Py_XDECREF(list);
}

// An element array whose selection NumPy hands back as a single element is wrapped 0-d.
py::object as_array(py::object sub) {
  // Indexing an object array down to one entry yields the entry itself, which has no axes to
  // iterate. The 0-d array refers to that same object, so changes made to it through the array
  // reach the original element.
  if (is_quadexpr(sub)) return np().attr("array")(sub, py::arg("dtype") = "object");
  return sub;
}

}  // namespace

PyObject *as_quadexpr(PyObject *obj) {
  // An object array can hold anything, None included. The walk callbacks pass their entries
  // through here before reading them as quadratic expressions; subclasses are accepted.
  if (!PyObject_TypeCheck(obj, g_state.quadexpr)) cannot_convert(obj, g_state.quadexpr);
  return obj;
}

// ---- Display and element access -----------------------------------------------------------------

py::object repr(py::handle self) {
  py::object numpy = np();
  const char *marker = "";
  py::object target = py::reinterpret_borrow<py::object>(self);
  if (is_compact(self)) {
    Py_ssize_t parts = py::len(attr(self, kQuadparts));
    // The number of trailing spaces tells the forms apart: one for a compact expression without
    // parts, two for one part, three for several. A full expression gets none.
    marker = parts == 0 ? " " : parts == 1 ? "  " : "   ";
    target = call_method(self, kToFull);
  }
  py::object ndle = attr(self, kNdle);
  if (is_compact(ndle)) ndle = call_method(ndle, kToFull);
  py::object total = rt::steal(PyNumber_Add(attr(target, kQearr).ptr(), attr(ndle, kLearr).ptr()));
  std::string text = element_array_text(total, "MQuadExpr.__repr__.<locals>");
  std::string shape = py::str(attr(target, kShape)).cast<std::string>();
  return py::str("<MQuadExpr " + shape + marker + ">\n" + text);
}

py::object item(py::handle self) {
  if (is_compact(self)) return call_method(call_method(self, kToFull), kItem);
  // NumPy's item() without arguments raises ValueError unless the array holds exactly one element,
  // so larger or empty expressions are refused here.
  py::object qe = call_method(attr(self, kQearr), kItem);
  py::object le = call_method(attr(self, kNdle), kItem);
  return rt::steal(PyNumber_Add(qe.ptr(), le.ptr()));
}

py::object getitem(py::handle self, py::handle obj) {
  np();
  // The conversion happens in place: reading an element of a compact expression leaves that
  // expression full. The element array read below depends on it.
  call_method(self, kConvertToFull);
  py::object ndle = rt::steal(PyObject_GetItem(attr(self, kNdle).ptr(), obj.ptr()));
  py::object qearr = attr(self, kQearr);
  py::object sub = rt::steal(PyObject_GetItem(qearr.ptr(), obj.ptr()));
  if (is_quadexpr(sub)) return make_full(sub, ndle);
  py::object wrapped = make_full(sub, ndle);
  // The view test of the linear class: only a selection that shares the element array's storage
  // keeps the element objects; any new array is copied.
  if (!shares_storage(qearr, sub)) return call_method(wrapped, kCopy);
  return wrapped;
}

void setitem(py::handle self, py::handle obj, py::handle value_in) {
  py::object numpy = np();
  call_method(self, kConvertToFull);
  py::object value = py::reinterpret_borrow<py::object>(value_in);
  if (rt::is_instance(value, rt::global(kVar)) || is_linexpr(value) ||
      rt::is_instance(value, rt::global(kMVar)) || rt::is_instance(value, mlinexpr_cls()) ||
      is_ndarray(value)) {
    attr(self, kSetitemLinear)(obj, value);
    return;
  }
  if (is_quadexpr(value)) {
    attr(self, kSetitemMquadexpr)(obj, attr(cls(), kFromQuadExpr)(value));
    return;
  }
  if (rt::is_instance(value, cls())) {
    if (is_compact(value)) {
      // kConvertToFull changes its object in place, so it is applied to a copy; the compact
      // expression the caller passed in stays compact.
      value = call_method(value, kCopy);
      call_method(value, kConvertToFull);
    }
    attr(self, kSetitemMquadexpr)(obj, value);
    return;
  }
  if (isscalar(value)) {
    attr(self, kSetitemLinear)(obj, value);
    return;
  }
  // A complex number, or a list holding one, fails as the conversion fails for Python's complex,
  // before any element is cleared: NumPy would keep the real parts alone.
  py::object converted;
  try {
    rt::require_real(value, "value");
    converted = numpy.attr("asarray")(value, py::arg("dtype") = numpy.attr("float64"));
  } catch (py::error_already_set &e) {
    std::string text = "Cannot assign " + py::str(py::type::handle_of(value)).cast<std::string>() +
                       " to MQuadExpr";
    // Whatever Python error the check or the conversion raised, the caller sees a ValueError
    // naming the type of the value, with the first error attached as context.
    rt::raise_in_context(py::handle(PyExc_ValueError)(text), e.value());
  }
  attr(self, kSetitemLinear)(obj, converted);
}

void setitem_linear(py::handle self, py::handle obj, py::handle value) {
  np();
  py::object sub = rt::steal(PyObject_GetItem(attr(self, kQearr).ptr(), obj.ptr()));
  if (empty_selection(sub, value)) return;
  // The affine part first: a value it refuses leaves the quadratic terms in place.
  py::object ndle = attr(self, kNdle);
  rt::check(PyObject_SetItem(ndle.ptr(), obj.ptr(), value.ptr()));
  // An index that selects one entry gives the QuadExpr itself, any other an array. Even when that
  // array is new, its entries are the element objects of self, so clearing them in place is enough
  // and nothing has to be written back.
  if (is_quadexpr(sub)) {
    call_method(sub, kClear);
  } else {
    clear_quad_array(sub);
  }
}

void setitem_mquadexpr(py::handle self, py::handle obj, py::handle value_in) {
  py::object numpy = np();
  py::object qearr = attr(self, kQearr);
  // asarray turns a single selected element into a 0-d array, so that the number of dimensions can
  // be read in either case.
  py::object sub = numpy.attr("asarray")(rt::steal(PyObject_GetItem(qearr.ptr(), obj.ptr())));
  if (empty_selection(sub, value_in)) return;
  py::object source = assigned_value(value_in, attr(sub, kNdim).cast<Py_ssize_t>());
  py::object ndle = attr(self, kNdle);
  rt::check(PyObject_SetItem(ndle.ptr(), obj.ptr(), attr(source, kNdle).ptr()));
  // When the selection already refers to the elements of the source, their quadratic terms are in
  // place and only the affine part, assigned above, had to be written.
  if (rt::truth(rt::global(kAllRefsMatch)(sub, attr(source, kQearr)))) return;
  // From here on only a copy is read: the elements read are never the ones being written.
  py::object value = call_method(source, kCopy);
  sub = as_array(rt::steal(PyObject_GetItem(qearr.ptr(), obj.ptr())));
  py::list ops;
  ops.append(sub);
  ops.append(attr(value, kQearr));
  walk(ops,
       nditer_args({"refs_ok", "external_loop", "buffered", "zerosize_ok"},
                   {{"readwrite"}, {"readonly", "copy"}}, py::make_tuple("object", "object")),
       [](const Chunk *c, Py_ssize_t n) {
         for (Py_ssize_t i = 0; i < n; ++i) {
           PyObject *lhs = as_quadexpr(c[0].obj(i));
           PyObject *rhs = as_quadexpr(c[1].obj(i));
           // The element objects stay and only their term lists are replaced. When a value of
           // shape (1,) is broadcast onto four elements, each call makes new lists, so the four
           // share none.
           assign_terms(lhs, rhs);
         }
       });
}

// ---- Values and clearing ------------------------------------------------------------------------

py::object get_value(py::handle self) {
  py::object numpy = np();
  py::object ret = call_method(attr(self, kNdle), kGetValue);
  if (is_compact(self)) {
    py::tuple xqy = call_method(self, kExtractXQy);
    // Without a matrix there is no quadratic part, and the affine value is the whole result.
    if (xqy[1].is_none()) return ret;
    py::object xv = attr(xqy[0], kX);
    py::object yv = attr(xqy[2], kX);
    // This computes x Q y from the variables' values. With x = y = [1, 2] and Q = diag(1, 3), left
    // is [1, 6] and the product is 13, which is added to the affine value.
    py::object left = rt::steal(PyNumber_MatrixMultiply(xv.ptr(), xqy[1].ptr()));
    py::object value = rt::steal(PyNumber_MatrixMultiply(left.ptr(), yv.ptr()));
    return rt::steal(PyNumber_InPlaceAdd(ret.ptr(), value.ptr()));
  }
  py::object qearr = attr(self, kQearr);
  // The array starts uninitialised; the walk below writes each slot. It runs unbuffered, so the
  // stride steps through the memory of this array itself.
  py::object values = numpy.attr("empty")(attr(qearr, kShape), py::arg("dtype") = "float64");
  py::list ops;
  ops.append(qearr);
  ops.append(values);
  walk(ops, nditer_args({"refs_ok", "external_loop", "zerosize_ok"}, {{"readonly"}, {"writeonly"}}),
       [](const Chunk *c, Py_ssize_t n) {
         for (Py_ssize_t i = 0; i < n; ++i) {
           double v = rt::to_double(call_method(as_quadexpr(c[0].obj(i)), kGetValue));
           *reinterpret_cast<double *>(c[1].data + i * c[1].stride) = v;
         }
       });
  // The returned object is used rather than ret, since an in-place addition on an immutable number
  // yields a new object.
  return rt::steal(PyNumber_InPlaceAdd(ret.ptr(), values.ptr()));
}

py::object get_constant(py::handle self) {
  return call_method(attr(self, kNdle), kGetConstant);
}

void clear(py::handle self) {
  call_method(attr(self, kNdle), kClear);
  if (is_compact(self)) {
    // The attribute gets a new list instead of the old one being emptied, whereas the full form
    // keeps its array and clears each element in place.
    set_attr(self, kQuadparts, py::list());
  } else {
    clear_quad_array(attr(self, kQearr));
  }
}

void clear_quad_array(py::handle qearr) {
  np();
  // An array without elements has nothing to clear.
  walk(qearr, nditer_args({"refs_ok", "external_loop", "zerosize_ok"}, {{"readwrite"}}),
       [](const Chunk *c, Py_ssize_t n) {
         for (Py_ssize_t i = 0; i < n; ++i) call_method(as_quadexpr(c[0].obj(i)), kClear);
       });
}

// ---- Copies -------------------------------------------------------------------------------------

py::object copy(py::handle self) {
  return is_compact(self) ? call_method(self, kCopyCompact) : call_method(self, kCopyFull);
}

py::object copy_compact(py::handle self) {
  py::object quadparts = call_method(self, kCopyQuadparts);
  py::object ndle = call_method(attr(self, kNdle), kCopy);
  // The module's own copy_quadparts made the parts from checked ones: they need no second check.
  if (Py_TYPE(self.ptr()) == own_class() && PyList_CheckExact(quadparts.ptr())) {
    return make_made_compact(py::reinterpret_borrow<py::list>(quadparts), ndle);
  }
  // A subclass may replace kCopyQuadparts and return parts of its own making, so those take this
  // road.
  return make_compact(quadparts, ndle);
}

py::object copy_quadparts(py::handle self) {
  py::object sp = sparse();
  // This test has to come first: with no parts, reading index 0 below would fail.
  if (py::len(attr(self, kQuadparts)) == 0) return py::list();
  // The parts are joined within self first, which is why copying the part at index 0 covers all of
  // them.
  call_method(self, kConcatQuadparts);
  py::object first = attr(self, kQuadparts)[py::int_(0)];
  py::tuple triple = rt::steal(PySequence_Tuple(first.ptr()));
  if (py::len(triple) != 3) rt::raise(PyExc_ValueError, "expected 3 items in a quadratic part");
  py::object x = call_method(triple[0], kCopy);
  // The matrix must be a copy: scaled_quadparts overwrites the data of the matrices returned here,
  // which would otherwise change self.
  py::object Q = coo_copy(triple[1]);
  py::object y = call_method(triple[2], kCopy);
  py::list out;
  out.append(py::make_tuple(x, Q, y));
  return out;
}

py::object copy_full(py::handle self) {
  py::object numpy = np();
  py::object ndle = call_method(attr(self, kNdle), kCopy);
  py::object out = numpy.attr("ndarray")(attr(self, kShape), py::arg("dtype") = "O");
  py::list ops;
  ops.append(attr(self, kQearr));
  ops.append(out);
  walk(ops,
       nditer_args({"refs_ok", "external_loop", "buffered", "zerosize_ok"},
                   {{"readwrite", "no_broadcast"}, {"writeonly", "no_broadcast"}}),
       [](const Chunk *c, Py_ssize_t n) {
         for (Py_ssize_t i = 0; i < n; ++i) {
           PyObject *qe = as_quadexpr(c[0].obj(i));
           // The call returns a new reference, which goes straight into the output slot. Both
           // operands are marked no_broadcast, so each source element fills exactly one slot.
           c[1].set(i, rt::check(PyObject_CallMethodNoArgs(qe, kCopy.ptr())));
         }
       });
  return make_full(out, ndle);
}

// ---- Normalisation and sums ---------------------------------------------------------------------

void normalize(py::handle self) {
  np();
  call_method(attr(self, kNdle), kNormalize);
  // A compact expression has no element objects, so its quadratic parts are left as they are.
  if (is_compact(self)) return;
  walk(attr(self, kQearr), nditer_args({"buffered", "refs_ok", "external_loop"}, {{"readwrite"}}),
       [](const Chunk *c, Py_ssize_t n) {
         for (Py_ssize_t i = 0; i < n; ++i) call_method(as_quadexpr(c[0].obj(i)), kNormalize);
       });
}

void flatten(py::handle self) {
  np();
  if (is_compact(self)) return;
  walk(attr(self, kQearr),
       nditer_args({"refs_ok", "external_loop", "zerosize_ok"}, {{"readwrite"}}),
       [](const Chunk *c, Py_ssize_t n) {
         for (Py_ssize_t i = 0; i < n; ++i) call_method(c[0].obj(i), kFlatten);
       });
}

py::object sum(py::handle self, py::handle axis) {
  np();
  call_method(self, kConvertToFull);
  py::object qearr = attr(self, kQearr);
  py::object axeslist = sum_axes(axis, attr(qearr, kNdim).cast<int>());
  py::tuple shape = attr(qearr, kShape);
  py::list kept;
  for (size_t k = 0; k < py::len(axeslist); ++k) {
    // The list gives the result axis for each axis of the array, with -1 for an axis summed away.
    // For shape (2, 3) summed over axis 0 it is [-1, 0], so only the 3 is kept and the result has
    // shape (3,).
    if (py::int_(axeslist[py::int_(k)]).cast<int>() != -1) kept.append(shape[k]);
  }
  py::tuple result_shape(kept);
  py::object ndle_sum = attr(attr(self, kNdle), kSum)(axis);
  VOV_ASSERT(equals(attr(ndle_sum, kShape), result_shape));
  // The full form is forced because the loop below adds terms to the elements of the result.
  py::object out = attr(cls(), kFromMlinexpr)(ndle_sum, py::arg("force_full") = true);
  flatten(self);
  py::list ops;
  ops.append(qearr);
  ops.append(attr(out, kQearr));
  // Several source elements meet the same result element, which NumPy permits only with reduce_ok
  // and a readwrite operand. The axes list maps the result onto the source, whose own axes are
  // used as they stand.
  walk(ops,
       nditer_args({"refs_ok", "reduce_ok", "external_loop", "buffered", "zerosize_ok"},
                   {{"readwrite"}, {"readwrite"}}, py::make_tuple("object", "object"),
                   py::make_tuple(none(), axeslist)),
       [](const Chunk *c, Py_ssize_t n) {
         for (Py_ssize_t i = 0; i < n; ++i) {
           PyObject *src = as_quadexpr(c[0].obj(i));
           PyObject *dst = as_quadexpr(c[1].obj(i));
           // The source terms are copied before the section of dst opens, so the two sections are
           // not nested. The three fields then grow under one section, which keeps coefficients
           // and variables aligned: summing x*x and 2*x*y gives coefficients [1, 2] with variables
           // [x, x] and [x, y].
           std::array<py::object, 3> terms = quad_terms(src);
           rt::CriticalSection cs(dst);
           extend_field(&qe_of(dst)->coeffs, terms[0]);
           extend_field(&qe_of(dst)->vars1, terms[1]);
           extend_field(&qe_of(dst)->vars2, terms[2]);
         }
       });
  return out;
}

}  // namespace vov::tk::mqe
