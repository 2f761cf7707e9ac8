// MLinExpr: text form, element reading and assignment, clearing, copies, sums, constants, values.
#include <string>

#include "tensorkit.h"

namespace vov::tk::mle {
namespace {

py::object format_element(py::handle x) {
  return py::str(" ") + py::str(x);
}
const rt::FunctionDef kFormatter = rt::def<format_element>("<lambda>", "x");

py::object linexpr_get_constant(py::handle le) {
  return call_method(le, kGetConstant);
}
py::object linexpr_get_value(py::handle le) {
  return call_method(le, kGetValue);
}
const rt::FunctionDef kGetConstantFn = rt::def<linexpr_get_constant>("linexpr_get_constant", "le");
const rt::FunctionDef kGetValueFn = rt::def<linexpr_get_value>("linexpr_get_value", "le");

// Runs `op` on every element of a full expression's array, typed as LinExpr.
void for_each_element(py::handle learr, std::initializer_list<const char *> flags,
                      void (*op)(PyObject *)) {
  walk(learr, nditer_args(flags, {{"readwrite"}}), [op](const Chunk *c, Py_ssize_t n) {
    for (Py_ssize_t i = 0; i < n; ++i) op(as_linexpr(c[0].obj(i)));
  });
}

void clear_element(PyObject *le) {
  if (Py_TYPE(le) != g_state.linexpr) {
    call_method(le, kClear);
    return;
  }
  LinTerms empty;
  empty.coeffs = rt::steal(PyList_New(0));
  empty.vars = rt::steal(PyList_New(0));
  assign_linexpr(le, empty);
}

void flatten_element(PyObject *le) {
  if (Py_TYPE(le) == g_state.linexpr) {
    rt::CriticalSection cs(le);
    // Already flat unless a coefficient is not a float; the method settles that case.
    PyObject *coeffs = le_of(le)->coeffs;
    bool floats = le_of(le)->cont_ref == Py_None && PyList_CheckExact(coeffs);
    for (Py_ssize_t i = 0; floats && i < PyList_GET_SIZE(coeffs); ++i) {
      floats = PyFloat_CheckExact(PyList_GET_ITEM(coeffs, i));
    }
    if (floats) return;
  }
  call_method(le, kFlatten);
}

void normalize_element(PyObject *le) {
  call_method(le, kNormalize);
}

// New lists with the entries of `src`.
py::object list_of(PyObject *src) {
  return rt::steal(PySequence_List(src));
}

}  // namespace

}  // namespace vov::tk::mle

namespace vov::tk {

std::string element_array_text(py::handle arr, const char *qualname) {
  py::object numpy = np();
  py::dict formatter;
  formatter["object"] = rt::make_function(mle::kFormatter, qualname);
  py::object options = numpy.attr("printoptions")(py::arg("formatter") = formatter);
  options.attr("__enter__")();
  std::string text;
  try {
    text = py::repr(numpy.attr("asarray")(arr)).cast<std::string>();
  } catch (...) {
    rt::hold_if_thread_exit();  // the interpreter ending the thread: no clean-up
    options.attr("__exit__")(none(), none(), none());
    throw;
  }
  options.attr("__exit__")(none(), none(), none());
  // NumPy's text without its dtype suffix: everything before the last comma, then ")".
  std::size_t comma = text.rfind(',');
  return (comma == std::string::npos ? text.substr(0, text.empty() ? 0 : text.size() - 1)
                                     : text.substr(0, comma)) +
         ")";
}

}  // namespace vov::tk

namespace vov::tk::mle {

// ---- Display, shape and element reading ---------------------------------------------------------

py::object repr(py::handle self) {
  py::object numpy = np();
  const char *marker = "";
  py::object target = py::reinterpret_borrow<py::object>(self);
  if (is_compact(self)) {
    Py_ssize_t pairs = py::len(attr(self, kMatmulparts));
    marker = pairs == 0 ? " " : pairs == 1 ? "  " : "   ";
    target = call_method(self, kToFull);
  }
  std::string text = element_array_text(attr(target, kLearr), "MLinExpr.__repr__.<locals>");
  std::string shape = py::str(attr(target, kShape)).cast<std::string>();
  return py::str("<MLinExpr " + shape + marker + ">\n" + text);
}

py::object item(py::handle self) {
  if (is_compact(self)) return call_method(call_method(self, kToFull), kItem);
  return call_method(call_method(attr(self, kLearr), kItem), kCopy);
}

py::object getitem(py::handle self, py::handle obj) {
  call_method(self, kConvertToFull);
  py::object learr = attr(self, kLearr);
  py::object sub = rt::steal(PyObject_GetItem(learr.ptr(), obj.ptr()));
  if (is_linexpr(sub)) return mlinexpr_cls()(np().attr("array")(sub));
  return wrap_selection(mlinexpr_cls(), learr, sub);
}

// ---- Element assignment -------------------------------------------------------------------------

void setitem(py::handle self, py::handle obj, py::handle value) {
  call_method(self, kConvertToFull);
  py::object numpy = np();
  if (is_linexpr(value)) {
    attr(self, kSetitemLinexpr)(obj, value);
  } else if (rt::is_instance(value, rt::global(kVar))) {
    attr(self, kSetitemLinexpr)(obj, linexpr_type()(value));
  } else if (rt::is_instance(value, rt::global(kMVar)) ||
             rt::is_instance(value, numpy.attr("ndarray"))) {
    attr(self, kSetitemIaddable)(obj, value);
  } else if (rt::is_instance(value, rt::global(kMLinExpr))) {
    py::object source = py::reinterpret_borrow<py::object>(value);
    if (is_compact(source)) {
      source = call_method(source, kCopy);
      call_method(source, kConvertToFull);
    }
    attr(self, kSetitemMlinexpr)(obj, source);
  } else if (rt::truth(rt::global(kIsScalar)(value))) {
    attr(self, kSetitemIaddable)(obj, value);
  } else {
    // A complex number, or a list holding one, fails as the conversion fails for Python's
    // complex, before any element is cleared: NumPy would keep the real parts alone.
    py::object converted;
    try {
      rt::require_real(value, "value");
      converted = numpy.attr("asarray")(value, py::arg("dtype") = numpy.attr("float64"));
    } catch (py::error_already_set &e) {
      std::string text =
          "Cannot assign " + py::str(py::type::of(value)).cast<std::string>() + " to MLinExpr";
      rt::raise_in_context(py::handle(PyExc_ValueError)(text), e.value());
    }
    attr(self, kSetitemIaddable)(obj, converted);
  }
}

void setitem_linexpr(py::handle self, py::handle obj, py::handle value) {
  PyObject *src = as_linexpr(value.ptr());
  // One snapshot of the value: another thread may change it while the targets are written.
  LinTerms terms;
  {
    rt::CriticalSection cs(src);
    VovLinExprObject *f = le_of(src);
    terms.constant = f->constant;
    terms.coeffs = list_of(f->coeffs);
    terms.vars = list_of(f->vars);
    terms.cont_ref = py::reinterpret_borrow<py::object>(f->cont_ref);
  }
  py::object sub = np().attr("asarray")(attr(self, kLearr)[obj]);
  if (empty_selection(sub, value)) return;
  walk(sub, nditer_args({"refs_ok", "external_loop", "buffered"}, {{"readwrite"}}),
       [&](const Chunk *c, Py_ssize_t n) {
         for (Py_ssize_t i = 0; i < n; ++i) {
           PyObject *le = as_linexpr(c[0].obj(i));
           if (le != src) assign_linexpr(le, terms);
         }
       });
}

namespace {

// Gives every element of the selection `sub` the value of the element of `source` (a private
// full expression whose array broadcasts onto the selection) at its position. The selection is
// walked in C order, so where an index repeats an element the last occurrence wins, as in
// NumPy's assignment.
void assign_elements(py::handle sub, py::handle source) {
  py::dict kwargs =
      nditer_args({"refs_ok", "external_loop", "buffered"}, {{"readwrite"}, {"readonly", "copy"}},
                  py::make_tuple("object", "object"));
  kwargs["order"] = "C";
  walk(py::make_tuple(sub, attr(source, kLearr)), kwargs, [](const Chunk *c, Py_ssize_t n) {
    for (Py_ssize_t i = 0; i < n; ++i) {
      PyObject *lhs = as_linexpr(c[0].obj(i));
      assign_linexpr(lhs, linexpr_terms(as_linexpr(c[1].obj(i))));
    }
  });
}

}  // namespace

void setitem_mlinexpr(py::handle self, py::handle obj, py::handle value) {
  py::object numpy = np();
  py::object learr = attr(self, kLearr);
  py::object sub = numpy.attr("asarray")(learr[obj]);
  if (empty_selection(sub, value)) return;
  py::object source = assigned_value(value, attr(sub, kNdim).cast<Py_ssize_t>());
  if (rt::truth(rt::global(kAllRefsMatch)(sub, attr(source, kLearr)))) return;
  // A private copy: no source element is also a target element, whatever the overlap.
  assign_elements(sub, call_method(source, kCopy));
}

void setitem_iaddable(py::handle self, py::handle obj, py::handle value) {
  // With a trailing Ellipsis NumPy always answers with an array (0-d for one element).
  py::object index;
  if (Py_IS_TYPE(obj.ptr(), &PyTuple_Type)) {
    bool has_ellipsis = false;
    for (py::handle item : py::reinterpret_borrow<py::tuple>(obj)) {
      has_ellipsis = has_ellipsis || item.ptr() == Py_Ellipsis;
    }
    index =
        has_ellipsis
            ? py::reinterpret_borrow<py::object>(obj)
            : py::object(py::reinterpret_borrow<py::tuple>(obj) + py::make_tuple(py::ellipsis()));
  } else if (obj.ptr() == Py_Ellipsis) {
    index = py::reinterpret_borrow<py::object>(obj);
  } else {
    index = py::make_tuple(obj, py::ellipsis());
  }
  py::object sub = attr(self, kLearr)[index];
  if (empty_selection(sub, value)) return;
  // The new contents are made apart, by the in-place addition into zeros, then written into the
  // selected elements: a value that does not fit leaves the selection as it was, and an element
  // selected twice ends with the value, not with twice the value.
  py::object contents = attr(mlinexpr_cls(), kZerosFull)(attr(sub, kShape));
  py::object addend = assigned_value(value, attr(sub, kNdim).cast<Py_ssize_t>());
  contents = rt::steal(PyNumber_InPlaceAdd(contents.ptr(), addend.ptr()));
  assign_elements(sub, contents);
}

// ---- Clearing, copies, term normalisation -------------------------------------------------------

void clear(py::handle self) {
  call_method(self, is_compact(self) ? kClearCompact : kClearFull);
}

void clear_compact(py::handle self) {
  set_attr(self, kMatmulparts, py::list());
  attr(self, kConst).attr("fill")(0.0);
}

void clear_full(py::handle self) {
  np();
  for_each_element(attr(self, kLearr), {"refs_ok", "external_loop"}, clear_element);
}

py::object copy(py::handle self) {
  bool compact = is_compact(self) && equals(attr(self, kKeepCompact), py::int_(1));
  return call_method(self, compact ? kCopyCompact : kCopyFull);
}

py::object copy_compact(py::handle self) {
  py::list parts;
  if (py::len(attr(self, kMatmulparts)) > 0) {
    call_method(self, kConcatMatmulparts);
    py::tuple pair = attr(self, kMatmulparts)[py::int_(0)];
    parts.append(py::make_tuple(call_method(pair[0], kCopy), call_method(pair[1], kCopy)));
  }
  py::object b = call_method(attr(self, kConst), kCopy);
  return mlinexpr_cls()(py::arg("matmulparts") = parts, py::arg("b") = b);
}

py::object copy_full(py::handle self) {
  py::object numpy = np();
  call_method(self, kConvertToFull);
  py::object out = numpy.attr("ndarray")(attr(self, kShape), py::arg("dtype") = "O");
  walk(py::make_tuple(attr(self, kLearr), out),
       nditer_args({"refs_ok", "external_loop", "buffered", "zerosize_ok"},
                   {{"readwrite", "no_broadcast"}, {"writeonly", "no_broadcast"}}),
       [](const Chunk *c, Py_ssize_t n) {
         for (Py_ssize_t i = 0; i < n; ++i) {
           c[1].set(i, copy_linexpr(as_linexpr(c[0].obj(i))).release().ptr());
         }
       });
  return mlinexpr_cls()(out);
}

void flatten(py::handle self) {
  np();
  if (is_compact(self)) return;
  for_each_element(attr(self, kLearr), {"refs_ok", "external_loop", "zerosize_ok"},
                   flatten_element);
}

void normalize(py::handle self) {
  np();
  if (is_compact(self)) return;
  for_each_element(attr(self, kLearr), {"buffered", "refs_ok", "external_loop"}, normalize_element);
}

// ---- Sums, constants and values -----------------------------------------------------------------

py::object sum(py::handle self, py::handle axis) {
  np();
  call_method(self, kConvertToFull);
  py::object learr = attr(self, kLearr);
  int ndim = learr.attr("ndim").cast<int>();
  py::object axes = sum_axes(axis, ndim);
  py::tuple shape = attr(learr, kShape);
  py::list kept;
  py::list axes_list = py::reinterpret_borrow<py::list>(axes);
  for (int i = 0; i < ndim; ++i) {
    if (rt::to_int(axes_list[i]) != -1) kept.append(shape[i]);
  }
  py::object out = attr(mlinexpr_cls(), kZerosFull)(py::tuple(kept));
  call_method(self, kFlatten);
  walk(py::make_tuple(learr, attr(out, kLearr)),
       nditer_args({"refs_ok", "reduce_ok", "external_loop", "buffered", "zerosize_ok"},
                   {{"readwrite"}, {"readwrite"}}, py::make_tuple("object", "object"),
                   py::make_tuple(none(), axes)),
       [](const Chunk *c, Py_ssize_t n) {
         for (Py_ssize_t i = 0; i < n; ++i) {
           PyObject *dst = as_linexpr(c[1].obj(i));
           merge_linexpr(dst, as_linexpr(c[0].obj(i)));
         }
       });
  return out;
}

py::object get_constant(py::handle self) {
  py::object numpy = np();
  if (is_compact(self)) return call_method(attr(self, kConst), kCopy);
  py::object fn = rt::make_function(kGetConstantFn, "MLinExpr.getConstant.<locals>");
  return numpy.attr("vectorize")(fn)(attr(self, kLearr));
}

py::object get_value(py::handle self) {
  py::object numpy = np();
  if (is_compact(self)) {
    py::object ret = call_method(attr(self, kConst), kCopy);
    if (py::len(attr(self, kMatmulparts)) > 0) {
      call_method(self, kConcatMatmulparts);
      py::tuple pair = attr(self, kMatmulparts)[py::int_(0)];
      py::object xval = attr(pair[1], kX);
      py::object product = rt::steal(PyNumber_MatrixMultiply(pair[0].ptr(), xval.ptr()));
      py::object shaped = product.attr("reshape")(attr(ret, kShape));
      ret = rt::steal(PyNumber_InPlaceAdd(ret.ptr(), shaped.ptr()));
    }
    return ret;
  }
  py::object fn = rt::make_function(kGetValueFn, "MLinExpr.getValue.<locals>");
  py::list otypes;
  otypes.append(py::str("float"));
  return numpy.attr("vectorize")(fn, py::arg("otypes") = otypes)(attr(self, kLearr));
}

}  // namespace vov::tk::mle
