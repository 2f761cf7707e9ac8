// Class MQuadExpr of module _tensorkit: the matrix quadratic expression, its state, forms and
// compact quadratic parts, and the builders from a shape and from one QuadExpr.
#include "tensorkit.h"

namespace vov::tk {
namespace {

const rt::Name kQearr{"_qearr"};
const rt::Name kQuadparts{"_quadparts"};
const rt::Name kNdle{"_ndle"};
const rt::Name kShape{"shape"};
const rt::Name kNdim{"ndim"};
const rt::Name kSize{"size"};
const rt::Name kVararr{"_vararr"};
const rt::Name kIsCompact{"_is_compact"};
const rt::Name kConcat{"_concat_quadparts"};
const rt::Name kAddQuadpart{"_add_quadpart"};
const rt::Name kExtractQuadexpr{"_extract_quadexpr"};
const rt::Name kToFull{"_to_full"};
const rt::Name kZerosFull{"_zeros_full"};
const rt::Name kZeros{"zeros"};
const rt::Name kCopy{"copy"};
const rt::Name kFromLinexpr{"_from_linexpr"};
const rt::Name kGetLinExpr{"getLinExpr"};
const rt::Name kClear{"clear"};
const rt::Name kMVar{"MVar"};
const rt::Name kMQuadExpr{"MQuadExpr"};
const rt::Name kBroadcastShapes{"_broadcast_shapes"};

py::object mquad_cls() {
  return rt::global(kMQuadExpr);
}
bool allows(py::handle shape) {
  return allows_compact_of(mquad_cls(), shape);
}
bool is_integer_dtype(py::handle arr) {
  py::object numpy = np();
  return truthy(numpy.attr("issubdtype")(arr.attr("dtype"), numpy.attr("integer")));
}

// ---- State and forms ----------------------------------------------------------------------------

void mqe_init(py::handle self, py::handle qearr, py::handle quadparts, py::handle ndle) {
  py::object numpy = np();
  VOV_ASSERT(!ndle.is_none());
  if (!qearr.is_none()) {
    VOV_ASSERT(quadparts.is_none());
    VOV_ASSERT(equals(attr(qearr, kShape), attr(ndle, kShape)));
    set_attr(self, kQearr, qearr);
    set_attr(self, kQuadparts, none());
    set_attr(self, kNdle, ndle);
    return;
  }
  py::object sp = sparse();
  VOV_ASSERT(!quadparts.is_none());
  VOV_ASSERT(allows(attr(ndle, kShape)));
  VOV_ASSERT(attr(ndle, kSize).cast<Py_ssize_t>() > 0 || py::len(quadparts) == 0);
  bool debug = rt::debug_enabled();
  for (py::handle item : quadparts) {
    py::tuple triple = py::reinterpret_borrow<py::object>(item);
    if (py::len(triple) != 3) {
      rt::raise(PyExc_ValueError, "expected 3 items in a quadratic part, got %zd",
                py::len(triple));
    }
    py::object x = triple[0], Q = triple[1], y = triple[2];
    if (debug) {
      VOV_ASSERT(is_instance(Q, sp.attr("coo_matrix")));
      VOV_ASSERT(equals(Q.attr("data").attr("dtype"), numpy.attr("dtype")("float64")));
      VOV_ASSERT(is_integer_dtype(Q.attr("row")));
      VOV_ASSERT(is_integer_dtype(Q.attr("col")));
    }
    py::tuple q_shape = attr(Q, kShape);
    if (py::len(q_shape) != 2) rt::raise(PyExc_ValueError, "a quadratic part needs two axes");
    VOV_ASSERT(is_instance(x, rt::global(kMVar)));
    VOV_ASSERT(equals(attr(x, kShape), py::make_tuple(q_shape[0])));
    VOV_ASSERT(is_instance(y, rt::global(kMVar)));
    VOV_ASSERT(equals(attr(y, kShape), py::make_tuple(q_shape[1])));
  }
  set_attr(self, kQearr, none());
  set_attr(self, kQuadparts, quadparts);
  set_attr(self, kNdle, ndle);
}

py::object mqe_shape(py::handle self) {
  py::object shape = attr(attr(self, kNdle), kShape);
  if (is_compact(self)) {
    VOV_ASSERT(allows(shape));
  } else {
    VOV_ASSERT(equals(shape, attr(attr(self, kQearr), kShape)));
  }
  return shape;
}
py::object mqe_ndim(py::handle self) {
  return attr(attr(self, kNdle), kNdim);
}
py::object mqe_size(py::handle self) {
  return attr(attr(self, kNdle), kSize);
}

py::object mqe_is_compact(py::handle self) {
  bool compact = !attr(self, kQuadparts).is_none();
  if (rt::debug_enabled()) {
    py::object ndle = attr(self, kNdle);
    VOV_ASSERT(!ndle.is_none());
    if (compact) {
      VOV_ASSERT(attr(self, kQearr).is_none());
      VOV_ASSERT(allows(attr(ndle, kShape)));
    } else {
      py::object qearr = attr(self, kQearr);
      VOV_ASSERT(!qearr.is_none());
      VOV_ASSERT(equals(attr(qearr, kShape), attr(ndle, kShape)));
    }
  }
  return py::bool_(compact);
}

py::object mqe_allows_compact(py::handle shape) {
  bool ndim_ok = py::len(shape) < 3;
  bool nonsingleton_ok = true;
  py::int_ one(1);
  for (py::handle d : shape) {
    nonsingleton_ok =
        rt::check(PyObject_RichCompareBool(d.ptr(), one.ptr(), Py_LE)) != 0 && nonsingleton_ok;
  }
  return py::bool_(ndim_ok && nonsingleton_ok);
}

py::object mqe_to_full(py::handle self) {
  py::object numpy = np();
  py::object qe = call_method(self, kExtractQuadexpr);
  py::object qearr = numpy.attr("empty")(attr(self, kShape), py::arg("dtype") = "O");
  qearr[py::ellipsis()] = qe;
  py::object ndle = call_method(attr(self, kNdle), kCopy);
  return mquad_cls()(py::arg("qearr") = qearr, py::arg("ndle") = ndle);
}

void mqe_convert_to_full(py::handle self) {
  if (!is_compact(self)) return;
  py::object tmp = call_method(self, kToFull);
  set_attr(self, kQuadparts, none());
  set_attr(self, kQearr, attr(tmp, kQearr));
  set_attr(self, kNdle, attr(tmp, kNdle));
}

// ---- Compact quadratic parts --------------------------------------------------------------------

void mqe_add_quadpart(py::handle self, py::handle x, py::handle Q, py::handle y) {
  py::object numpy = np();
  py::object sp = sparse();
  if (rt::debug_enabled()) {
    VOV_ASSERT(attr(x, kNdim).cast<int>() == 1);
    VOV_ASSERT(attr(Q, kNdim).cast<int>() == 2);
    VOV_ASSERT(attr(y, kNdim).cast<int>() == 1);
    py::tuple q_shape = attr(Q, kShape);
    VOV_ASSERT(equals(q_shape[0], py::tuple(attr(x, kShape))[0]));
    VOV_ASSERT(equals(q_shape[1], py::tuple(attr(y, kShape))[0]));
    VOV_ASSERT(attr(self, kSize).cast<Py_ssize_t>() > 0);
  }
  py::object converted =
      sp.attr("coo_matrix")(Q, py::arg("dtype") = numpy.attr("float64"), py::arg("copy") = false);
  rt::check(PyList_Append(attr(self, kQuadparts).ptr(), py::make_tuple(x, converted, y).ptr()));
}

void mqe_concat_quadparts(py::handle self) {
  py::object numpy = np();
  py::object sp = sparse();
  py::object parts = attr(self, kQuadparts);
  if (py::len(parts) <= 1) return;
  py::list xs, qs, ys;
  for (py::handle t : parts) xs.append(attr(py::reinterpret_borrow<py::tuple>(t)[0], kVararr));
  for (py::handle t : parts) qs.append(py::reinterpret_borrow<py::tuple>(t)[1]);
  for (py::handle t : parts) ys.append(attr(py::reinterpret_borrow<py::tuple>(t)[2], kVararr));
  py::object x_all = make_mvar(numpy.attr("concatenate")(xs));
  py::object q_all = sp.attr("block_diag")(qs, py::arg("format") = "coo");
  py::object y_all = make_mvar(numpy.attr("concatenate")(ys));
  set_attr(self, kQuadparts, py::list());
  attr(self, kAddQuadpart)(x_all, q_all, y_all);
}

py::object mqe_extract_xQy(py::handle self) {
  if (py::len(attr(self, kQuadparts)) > 0) {
    call_method(self, kConcat);
    return attr(self, kQuadparts)[py::int_(0)];
  }
  return py::make_tuple(none(), none(), none());
}

py::object mqe_extract_quadexpr(py::handle self) {
  py::object qe = rt::steal(PyObject_CallNoArgs(quadexpr_type().ptr()));
  if (py::len(attr(self, kQuadparts)) > 0) {
    call_method(self, kConcat);
    py::tuple triple = attr(self, kQuadparts)[py::int_(0)];
    if (py::len(triple) != 3) rt::raise(PyExc_ValueError, "expected 3 items in a quadratic part");
    py::object Q = triple[1];
    py::object coeffs = Q.attr("data").attr("tolist")();
    py::object vars1 = attr(triple[0], kVararr)[Q.attr("row")].attr("tolist")();
    py::object vars2 = attr(triple[2], kVararr)[Q.attr("col")].attr("tolist")();
    auto *fields = reinterpret_cast<VovQuadExprObject *>(qe.ptr());
    Py_SETREF(fields->coeffs, coeffs.release().ptr());
    Py_SETREF(fields->vars1, vars1.release().ptr());
    Py_SETREF(fields->vars2, vars2.release().ptr());
  }
  return qe;
}

// ---- Builders -----------------------------------------------------------------------------------

py::object mqe_zeros(py::handle cls, py::handle shape_in) {
  py::object shape = rt::global(kBroadcastShapes)(shape_in);
  if (keep_compact(cls) && allows_compact_of(cls, shape)) {
    return cls(py::arg("quadparts") = py::list(),
               py::arg("ndle") = attr(mlinexpr_cls(), kZeros)(shape));
  }
  return attr(cls, kZerosFull)(shape);
}

py::object mqe_zeros_full(py::handle cls, py::handle shape_in) {
  py::object numpy = np();
  py::object shape = rt::global(kBroadcastShapes)(shape_in);
  py::object out = numpy.attr("empty")(shape, py::arg("dtype") = "object");
  walk(out, nditer_args({"refs_ok", "external_loop", "zerosize_ok"}, {{"writeonly"}}),
       [](const Chunk *c, Py_ssize_t n) {
         for (Py_ssize_t i = 0; i < n; ++i) {
           c[0].set(i, rt::check(PyObject_CallNoArgs(quadexpr_type().ptr())));
         }
       });
  return cls(py::arg("qearr") = out, py::arg("ndle") = attr(mlinexpr_cls(), kZeros)(shape));
}

py::object mqe_from_quad_expr(py::handle cls, py::handle qe) {
  py::object numpy = np();
  py::object ndle = attr(mlinexpr_cls(), kFromLinexpr)(call_method(qe, kGetLinExpr));
  py::object qe_copy = quadexpr_type()(qe);
  call_method(call_method(qe_copy, kGetLinExpr), kClear);
  py::object qearr = numpy.attr("array")(qe_copy, py::arg("dtype") = "object");
  return cls(py::arg("ndle") = ndle, py::arg("qearr") = qearr);
}

constexpr const char *kZerosDoc =
    "\n"
    "        ROUTINE:\n"
    "          zeros(shape)\n"
    "\n"
    "        PURPOSE:\n"
    "          Construct an all-zero MQuadExpr object of given shape.\n"
    "\n"
    "        ARGUMENTS:\n"
    "          shape: (int, or tuple of ints):  The requested shape.\n"
    "\n"
    "        RETURN VALUE:\n"
    "          An MQuadExpr object, filled with zeros.\n"
    "\n"
    "        EXAMPLE:\n"
    "          mqe = vp.MQuadExpr.zeros(3)\n"
    "          x = model.addMVar(3)\n"
    "          mqe += 2 * x * x\n"
    "        ";

const rt::Member kMembers[] = {
    rt::value("__array_priority__", "100"),
    rt::value("_keep_compact", "1"),
    rt::method<mqe_init>("__init__", "self, qearr=None, quadparts=None, ndle=None"),
    rt::placeholder("__repr__"),
    rt::property<mqe_shape>("shape", "The shape of the expression, as a tuple of ints"),
    rt::property<mqe_ndim>("ndim", "The number of dimensions of this expression"),
    rt::property<mqe_size>("size", "The number of elements in this expression"),
    rt::property<mqe_is_compact>("_is_compact"),
    rt::static_method<mqe_allows_compact>("_allows_compact", "shape"),
    rt::placeholder("item"),
    rt::method<mqe_add_quadpart>("_add_quadpart", "self, x, Q, y"),
    rt::method<mqe_concat_quadparts>("_concat_quadparts", "self"),
    rt::method<mqe_extract_xQy>("_extract_xQy", "self"),
    rt::method<mqe_extract_quadexpr>("_extract_quadexpr", "self"),
    rt::method<mqe_to_full>("_to_full", "self"),
    rt::method<mqe_convert_to_full>("_convert_to_full", "self"),
    rt::class_method<mqe_zeros>("zeros", "cls, shape", kZerosDoc),
    rt::class_method<mqe_zeros_full>("_zeros_full", "cls, shape"),
    placeholder_class("_from_mvar_times_mvar"),
    rt::class_method<mqe_from_quad_expr>("_from_quad_expr", "cls, qe"),
    placeholder_class("_from_quadfun"),
    placeholder_class("_from_quadfun_compact"),
    placeholder_class("_from_quadfun_full"),
    placeholder_class("_from_mlinexpr"),
    rt::placeholder("__getitem__"),
    rt::placeholder("__setitem__"),
    rt::placeholder("_setitem_linear"),
    rt::placeholder("_setitem_mquadexpr"),
    rt::placeholder("copy"),
    rt::placeholder("_copy_compact"),
    rt::placeholder("_copy_quadparts"),
    rt::placeholder("_copy_full"),
    rt::placeholder("_normalize"),
    rt::placeholder("_flatten"),
    rt::placeholder("sum"),
    rt::placeholder("__iadd__"),
    rt::placeholder("_iadd_compact_mquadexpr"),
    rt::placeholder("_iadd_full_mquadexpr"),
    rt::placeholder("__add__"),
    rt::placeholder("_add_full_mlinexpr"),
    rt::placeholder("_add_compact_mquadexpr"),
    rt::placeholder("_add_full_mquadexpr"),
    rt::placeholder("_add_compact_mlinexpr"),
    rt::placeholder("__radd__"),
    rt::placeholder("__sub__"),
    rt::placeholder("__rsub__"),
    rt::placeholder("__isub__"),
    rt::placeholder("__itruediv__"),
    rt::placeholder("__truediv__"),
    rt::placeholder("__rtruediv__"),
    rt::placeholder("__imul__"),
    rt::placeholder("_imul_compact_scalar"),
    rt::placeholder("_imul_compact_ndarray"),
    rt::placeholder("_imul_full_scalar"),
    rt::placeholder("_imul_full_ndarray"),
    rt::placeholder("__mul__"),
    rt::placeholder("__rmul__"),
    rt::placeholder("_mul_compact_ndarray"),
    rt::placeholder("_mul_full_ndarray"),
    rt::placeholder("__matmul__"),
    rt::placeholder("_matmul_compact_ndarray_or_spmatrix"),
    rt::placeholder("_matmul_full_ndarray_or_spmatrix"),
    rt::placeholder("__rmatmul__"),
    rt::placeholder("_rmatmul_compact_ndarray_or_spmatrix"),
    rt::placeholder("_rmatmul_full_ndarray_or_spmatrix"),
    rt::placeholder("getValue"),
    rt::placeholder("_getConstant"),
    rt::placeholder("clear"),
    placeholder_static("_clear_quad_array"),
    rt::placeholder("__le__"),
    rt::placeholder("__ge__"),
    rt::placeholder("__eq__"),
    rt::placeholder("__ne__"),
    rt::placeholder("__pos__"),
    rt::placeholder("__neg__"),
    rt::placeholder("__pow__"),
    rt::placeholder("__rpow__"),
};

constexpr const char *kDoc =
    "\n"
    "    Matrix quadratic expression handle, acting as an array of QuadExpr objects.\n"
    "    You create such objects through operations with MVar and MLinExpr objects\n"
    "    (add, multipliy, matrix multiply, etc.).  You can create an all-zero\n"
    "    expression using the MQuadExpr.zeros function.\n"
    "\n"
    "    Many concepts, properties and methods of the MQuadxpr class lean on\n"
    "    equivalents in NumPy's ndarray class.  For explanations of concepts like\n"
    "    shape, dimensions, or broadcasting, we refer you to the NumPy documentation.\n"
    "    ";

const rt::ClassDef kClass{"MQuadExpr", "object", kMembers, kDoc};

}  // namespace

const rt::ClassDef &mquadexpr_class() {
  return kClass;
}

}  // namespace vov::tk
