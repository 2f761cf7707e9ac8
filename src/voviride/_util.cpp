// Module _util: pointer capsules, text/scalar/shape helpers and the object-array matmul kernels.
#include "voviride/runtime/names.h"
#include "voviride/runtime/runtime.h"
#include "voviride/runtime/sparse.h"

namespace {
namespace py = pybind11;
namespace rt = vov::rt;
namespace capi = vov::capi;

const rt::Name kEncode{"encode"};
const rt::Name kDecode{"decode"};
// open_kernel looks this up through rt::global, so it must stay equal to the name under which
// kFunctions registers matmul_shape.
const rt::Name kMatmulShape{"_matmul_shape"};
const rt::Name kNdim{"ndim"};
const rt::Name kEmpty{"empty"};
const rt::Name kNewaxis{"newaxis"};
const rt::Name kTocsc{"tocsc"};
const rt::Name kTocsr{"tocsr"};
// Names the runtime's table already holds.
using rt::kData;
using rt::kIndices;
using rt::kIndptr;
using rt::kShape;

// ---- Exported C functions ----------------------------------------------------------------------

PyObject *wrapptr(void *handle) {
  // PyCapsule_New refuses a null pointer, so a null handle travels as None, and ptr turns None
  // back into null.
  if (handle == nullptr) return Py_NewRef(Py_None);
  // The capsule has no name and no destructor: dropping it never frees the handle, which stays
  // with its owner. ptr asks for the same null name, and the two must agree or unwrapping fails.
  PyObject *capsule = PyCapsule_New(handle, nullptr, nullptr);
  if (capsule == nullptr) rt::add_traceback("voviride._util._wrapptr");
  return capsule;
}

// A null result has two meanings: None was passed and no error is set, or unwrapping failed and an
// exception is pending. A caller has to look at the error indicator to tell them apart.
void *ptr(PyObject *obj) {
  if (obj == Py_None) return nullptr;
  // A named capsule (a table entry, say) or any other object fails here with ValueError.
  void *handle = PyCapsule_GetPointer(obj, nullptr);
  if (handle == nullptr) rt::add_traceback("voviride._util._ptr");
  return handle;
}

// ---- Text, scalar and shape helpers -------------------------------------------------------

py::object stringtobytes(py::handle string_in) {
  // Bytes come back as the same object with a new reference. Anything else must offer an encode
  // method, otherwise the attribute lookup raises.
  if (PyBytes_Check(string_in.ptr())) return py::reinterpret_borrow<py::object>(string_in);
  return string_in.attr(kEncode.get())("UTF-8");
}

// The mirror of stringtobytes: decode runs without arguments, which for bytes means strict UTF-8,
// so malformed input raises. Objects other than bytes pass through unchanged, whether or not they
// are text.
py::object bytestostring(py::handle bytes_in) {
  if (PyBytes_Check(bytes_in.ptr())) return bytes_in.attr(kDecode.get())();
  return py::reinterpret_borrow<py::object>(bytes_in);
}

py::object isstr(py::handle x) {
  return py::bool_(PyUnicode_Check(x.ptr()));
}

// The test is whether float(value) succeeds, so a numeric string such as "1.5" counts as a scalar
// too.
py::object isscalar(py::handle value) {
  // A complex number is no scalar, NumPy's as Python's: NumPy's complex scalars convert
  // themselves to float by dropping the imaginary part (with a warning), Python's refuses.
  if (rt::is_complex_number(value)) return py::bool_(false);
  // float(value); only the error indicator is touched, so the exception being handled by the
  // caller (sys.exc_info()) is the same after the call.
  PyObject *as_float = PyNumber_Float(value.ptr());
  if (as_float == nullptr) {
    // Whatever float() raised is dropped, not just TypeError or ValueError. Returning with the
    // indicator still set would make the call itself fail.
    PyErr_Clear();
    return py::bool_(false);
  }
  Py_DECREF(as_float);
  return py::bool_(true);
}

// Builds a list with one entry per dimension: -1 where the axis is selected, and a running number
// from 0 for the axes that remain. With axis=(0, 2) and ndim=3 the marks go from [1, 1, 1] to [-1,
// 1, -1], and the result is [-1, 0, -1]. An axis of None selects every dimension.
py::object axis_to_axeslist(py::handle axis, py::handle ndim) {
  if (axis.is_none()) {
    return rt::steal(PyNumber_Multiply(py::list(py::make_tuple(-1)).ptr(), ndim.ptr()));
  }
  py::object axes = py::reinterpret_borrow<py::object>(axis);
  // Only an exact tuple is read as several axes. Any other object is wrapped whole as a single
  // axis, so a list ends up as a list index below and raises TypeError.
  if (!PyTuple_CheckExact(axis.ptr())) axes = py::make_tuple(axis);
  py::object marks = rt::steal(PyNumber_Multiply(py::list(py::make_tuple(1)).ptr(), ndim.ptr()));
  py::int_ minus_one(-1);
  // Plain list assignment gives the axis rules: -1 marks the last dimension, a repeated axis just
  // marks the same slot again, and an axis out of range raises IndexError.
  for (py::handle ax : axes) rt::check(PyObject_SetItem(marks.ptr(), ax.ptr(), minus_one.ptr()));
  Py_ssize_t n = PyList_GET_SIZE(marks.ptr());
  long counter = 0;
  for (Py_ssize_t i = 0; i < n; ++i) {
    py::object entry = rt::steal(PyList_GetItemRef(marks.ptr(), i));
    // The filler 1 only has to differ from -1. Each slot is visited once, so numbers written here
    // are never mistaken for filler.
    if (rt::check(PyObject_RichCompareBool(entry.ptr(), minus_one.ptr(), Py_NE))) {
      // PyList_SetItem takes over the reference to the new integer, so it must not be released
      // here.
      rt::check(PyList_SetItem(marks.ptr(), i, rt::check(PyLong_FromLong(counter++))));
    }
  }
  return marks;
}

// Works out the shape of a matrix product of 1-D or 2-D operands by dropping the shared inner
// dimension: (2, 3) and (3, 4) give (2, 4), (2, 3) and (3,) give (2,), and two vectors of equal
// length give (). Unsuitable shapes yield None, or ValueError when do_raise is true.
py::object matmul_shape(py::handle shape_left, py::handle shape_right, py::handle do_raise) {
  Py_ssize_t ndim_left = PyObject_Length(shape_left.ptr());
  if (ndim_left < 0) rt::throw_pending();
  Py_ssize_t ndim_right = PyObject_Length(shape_right.ptr());
  if (ndim_right < 0) rt::throw_pending();
  // Stays null as long as the shapes fit; any text stored here marks the failure that is handled
  // after the checks.
  py::object message;
  if (ndim_left == 0) {
    message = py::str("Left operand has not enough dimensions (0)");
  } else if (ndim_left > 2) {
    message =
        rt::steal(PyUnicode_FromFormat("Left operand has too many dimensions (%zd)", ndim_left));
  } else if (ndim_right == 0) {
    message = py::str("Right operand has not enough dimensions (0)");
  } else if (ndim_right > 2) {
    message =
        rt::steal(PyUnicode_FromFormat("Right operand has too many dimensions (%zd)", ndim_right));
  } else {
    py::object last_left = rt::steal(PySequence_GetItem(shape_left.ptr(), ndim_left - 1));
    py::object first_right = rt::steal(PySequence_GetItem(shape_right.ptr(), 0));
    if (rt::check(PyObject_RichCompareBool(last_left.ptr(), first_right.ptr(), Py_NE))) {
      // Formatting with "d" yields str objects, which the %U conversions below require.
      py::str fmt("d");
      py::object l = rt::steal(PyObject_Format(last_left.ptr(), fmt.ptr()));
      py::object r = rt::steal(PyObject_Format(first_right.ptr(), fmt.ptr()));
      message = rt::steal(
          PyUnicode_FromFormat("Mismatching inner dimensions %U vs. %U", l.ptr(), r.ptr()));
    }
  }
  if (!message) {
    py::object head = rt::steal(PySequence_GetSlice(shape_left.ptr(), 0, ndim_left - 1));
    // The end bound is clipped to the length, so a 1-D right operand leaves an empty tail.
    py::object tail = rt::steal(PySequence_GetSlice(shape_right.ptr(), 1, PY_SSIZE_T_MAX));
    return rt::steal(PyNumber_Add(head.ptr(), tail.ptr()));
  }
  if (rt::truth(do_raise)) {
    PyErr_SetObject(PyExc_ValueError, message.ptr());
    rt::throw_pending();
  }
  return py::none();
}

// Lets numpy.broadcast apply the rules to one placeholder array per shape: (3, 1) and (1, 4) give
// (3, 4), and incompatible shapes raise from NumPy.
py::object broadcast_shapes(py::tuple shapes) {
  py::object np = rt::import("numpy");
  py::object empty = np.attr(kEmpty.get());
  py::list placeholders;
  // The empty list as dtype is a structure without fields and with item size zero, so a
  // placeholder has a shape but needs no element storage even when the shape is huge.
  for (py::handle shape : shapes) placeholders.append(empty(shape, py::arg("dtype") = py::list()));
  py::object b =
      rt::steal(PyObject_CallObject(np.attr("broadcast").ptr(), py::tuple(placeholders).ptr()));
  return b.attr(kShape.get());
}

// ---- Object-array matrix-product kernels -------------------------------------------------

Py_ssize_t as_index(py::handle obj) {
  // Naming OverflowError makes a value too large for Py_ssize_t raise; with a null there it would
  // be silently clipped.
  Py_ssize_t v = PyNumber_AsSsize_t(obj.ptr(), PyExc_OverflowError);
  // -1 is both a legitimate value and the error signal, so only a pending exception decides.
  if (v == -1) rt::throw_if_pending();
  return v;
}

py::object item2(py::handle arr, py::handle a, py::handle b) {
  py::tuple key = py::make_tuple(a, b);
  return rt::steal(PyObject_GetItem(arr.ptr(), key.ptr()));
}

void set_item2(py::handle arr, Py_ssize_t i, Py_ssize_t j, py::handle value) {
  py::tuple key = py::make_tuple(i, j);
  rt::check(PyObject_SetItem(arr.ptr(), key.ptr(), value.ptr()));
}

// arr[numpy.newaxis, ...] (front) or arr[..., numpy.newaxis] (back).
py::object add_axis(py::handle arr, py::handle np, bool front) {
  // A vector of shape (3,) becomes (1, 3) in front or (3, 1) at the back. On NumPy arrays this
  // indexing gives a view on the same memory, which the kernels rely on when they write results
  // through it.
  py::object newaxis = np.attr(kNewaxis.get());
  py::tuple key = front ? py::tuple(py::make_tuple(newaxis, py::ellipsis()))
                        : py::tuple(py::make_tuple(py::ellipsis(), newaxis));
  return rt::steal(PyObject_GetItem(arr.ptr(), key.ptr()));
}

// The opening steps common to the kernels: numpy, the result shape (raising before anything
// else is done) and the empty object result.
struct Opening {
  py::object np;
  py::object out_arr;
};

// Expects the operands in product order, left first, since the shape check pairs the last
// dimension of the first with the first dimension of the second.
Opening open_kernel(py::handle first, py::handle second) {
  Opening o;
  o.np = rt::import("numpy");
  py::object out_shape = rt::global(kMatmulShape)(
      first.attr(kShape.get()), second.attr(kShape.get()), py::arg("do_raise") = true);
  // Object dtype lets an entry hold whatever f_sum returns.
  o.out_arr = o.np.attr(kEmpty.get())(out_shape, py::arg("dtype") = "O");
  return o;
}

Py_ssize_t ndim_of(py::handle arr) {
  return as_index(arr.attr(kNdim.get()));
}

Py_ssize_t dim(py::handle arr, Py_ssize_t axis) {
  py::object shape = arr.attr(kShape.get());
  // PySequence_GetItem counts a negative axis from the end, so dim(arr, -1) is the last extent.
  return as_index(rt::steal(PySequence_GetItem(shape.ptr(), axis)));
}

// Computes each result entry by collecting the products f_multiply(left[i, k], right[k, j]) in a
// list and passing it to f_sum. Vectors are first widened to matrices so that one triple loop
// serves every case. If the inner dimension is 0, f_sum receives an empty list.
py::object dense_matmul_kernel(py::handle left_arr, py::handle right_arr, py::handle f_multiply,
                               py::handle f_sum) {
  Opening o = open_kernel(left_arr, right_arr);
  py::object left = py::reinterpret_borrow<py::object>(left_arr);
  py::object right = py::reinterpret_borrow<py::object>(right_arr);
  Py_ssize_t inner_dim = dim(left, -1);
  // Entries are written through view, which shares memory with out_arr and gains the same axes as
  // the operands. For two vectors out_arr has shape (), and view grows to (1,) and then (1, 1).
  py::object view = o.out_arr;
  if (ndim_of(left) == 1) {
    left = add_axis(left, o.np, true);
    view = add_axis(view, o.np, true);
  }
  if (ndim_of(right) == 1) {
    right = add_axis(right, o.np, false);
    view = add_axis(view, o.np, false);
  }
  Py_ssize_t rows = dim(view, 0), cols = dim(view, 1);
  for (Py_ssize_t i = 0; i < rows; ++i) {
    py::int_ pi(i);
    for (Py_ssize_t j = 0; j < cols; ++j) {
      py::int_ pj(j);
      py::list terms;
      for (Py_ssize_t k = 0; k < inner_dim; ++k) {
        py::int_ pk(k);
        terms.append(f_multiply(item2(left, pi, pk), item2(right, pk, pj)));
      }
      set_item2(view, i, j, f_sum(terms));
    }
  }
  // Returns the array without the added axes, so the caller gets the shape matmul_shape computed.
  return o.out_arr;
}

// The stored entries of compressed column (or row) c: its indices and values as lists of the
// arrays' own elements, cut once and reused across the dense operand's rows (or columns).
std::pair<py::list, py::list> compressed_slice(py::handle indices, py::handle data,
                                               py::handle indptr, Py_ssize_t c) {
  py::object start = rt::steal(PySequence_GetItem(indptr.ptr(), c));
  py::object stop = rt::steal(PySequence_GetItem(indptr.ptr(), c + 1));
  py::object cut = rt::steal(PySlice_New(start.ptr(), stop.ptr(), nullptr));
  py::object ind = rt::steal(PyObject_GetItem(indices.ptr(), cut.ptr()));
  py::object val = rt::steal(PyObject_GetItem(data.ptr(), cut.ptr()));
  return {py::reinterpret_steal<py::list>(rt::check(PySequence_List(ind.ptr()))),
          py::reinterpret_steal<py::list>(rt::check(PySequence_List(val.ptr())))};
}

// dense @ sparse (sparse_right) or sparse @ dense. The sparse operand is walked one compressed
// line at a time (a column on the right, a row on the left), the dense one along the other
// axis of the result; the products keep the operands' order for f_multiply.
py::object sparse_matmul_kernel(py::handle dense_arr, py::handle sparse, bool sparse_right,
                                py::handle f_multiply, py::handle f_sum) {
  Opening o = sparse_right ? open_kernel(dense_arr, sparse) : open_kernel(sparse, dense_arr);
  py::object dense = py::reinterpret_borrow<py::object>(dense_arr);
  py::object view = o.out_arr;
  if (ndim_of(dense) == 1) {
    // A dense vector on the left acts as a row and gets its new axis in front; on the right it
    // acts as a column and gets it at the back. The result lacks its axis on the same side, so one
    // flag serves both.
    dense = add_axis(dense, o.np, sparse_right);
    view = add_axis(o.out_arr, o.np, sparse_right);
  }
  py::object compressed = sparse.attr(sparse_right ? kTocsc.get() : kTocsr.get())();
  py::object data = compressed.attr(kData.get());
  py::object indices = compressed.attr(kIndices.get());
  py::object indptr = compressed.attr(kIndptr.get());
  // For a dense vector of shape (3,) times a sparse (3, 4), view is (1, 4), giving 4 lines
  // (columns) and 1 other (row).
  Py_ssize_t lines = dim(view, sparse_right ? 1 : 0), others = dim(view, sparse_right ? 0 : 1);
  for (Py_ssize_t line = 0; line < lines; ++line) {
    auto [ind, val] = compressed_slice(indices, data, indptr, line);
    Py_ssize_t n = std::min(PyList_GET_SIZE(ind.ptr()), PyList_GET_SIZE(val.ptr()));
    for (Py_ssize_t other = 0; other < others; ++other) {
      py::int_ po(other);
      py::list terms;
      // Only stored entries produce a term, so a line without any hands f_sum an empty list. Here
      // k is the position along the inner dimension: a row number in a column slice, a column
      // number in a row slice.
      for (Py_ssize_t p = 0; p < n; ++p) {
        py::object k = rt::steal(PyList_GetItemRef(ind.ptr(), p));
        py::object v = rt::steal(PyList_GetItemRef(val.ptr(), p));
        terms.append(sparse_right ? f_multiply(item2(dense, po, k), v)
                                  : f_multiply(v, item2(dense, k, po)));
      }
      if (sparse_right) {
        set_item2(view, other, line, f_sum(terms));
      } else {
        set_item2(view, line, other, f_sum(terms));
      }
    }
  }
  return o.out_arr;
}

// The kernels convert a sparse operand with SciPy, which reads its arrays again: they convert the
// checked copy.
py::object sparse_right_matmul_kernel(py::handle left_arr, py::handle right_sparse,
                                      py::handle f_multiply, py::handle f_sum) {
  py::object right = rt::checked_copy_if_sparse(right_sparse, "argument 'right_sparse'");
  return sparse_matmul_kernel(left_arr, right, true, f_multiply, f_sum);
}

py::object sparse_left_matmul_kernel(py::handle left_sparse, py::handle right_arr,
                                     py::handle f_multiply, py::handle f_sum) {
  py::object left = rt::checked_copy_if_sparse(left_sparse, "argument 'left_sparse'");
  // The dense operand is passed first on both routes; the false flag is what restores
  // sparse-times-dense order for the shape check and f_multiply.
  return sparse_matmul_kernel(right_arr, left, false, f_multiply, f_sum);
}

// The shape () has no extents and so returns false, which is right for a 0-d array holding one
// element.
bool has_no_elements(py::handle shape) {
  for (py::handle extent : shape) {
    if (as_index(extent) == 0) return true;
  }
  return false;
}

// Tests whether both arrays refer to the very same objects position by position. This is identity,
// not equality: two equal but separate objects make the answer False.
py::object all_refs_match(py::handle left, py::handle right) {
  py::object np = rt::import("numpy");
  py::object shape = left.attr(kShape.get());
  // Shapes must be equal beforehand because nditer would otherwise broadcast one operand against
  // the other.
  if (rt::check(PyObject_RichCompareBool(shape.ptr(), right.attr(kShape.get()).ptr(), Py_NE))) {
    return py::bool_(false);
  }
  // An empty selection assigned from an empty one: nothing differs (nditer would refuse the
  // zero-size operands).
  if (has_no_elements(shape)) return py::bool_(true);
  py::list operands;
  operands.append(left);
  operands.append(right);
  // refs_ok admits object arrays, and external_loop with buffered hands out 1-D chunks instead of
  // single elements, so the comparison can run in the C++ loop below.
  py::object it = np.attr("nditer")(
      operands, py::arg("flags") = py::make_tuple("refs_ok", "external_loop", "buffered"),
      py::arg("op_flags") = py::make_tuple(py::make_tuple("readonly"), py::make_tuple("readonly")),
      py::arg("op_dtypes") = py::make_tuple("object", "object"));
  // Enter and exit are called by hand to act like a with statement: exit runs after a full pass,
  // after an early break and on a Python exception.
  it.attr("__enter__")();
  bool match = true;
  try {
    for (py::handle step : it) {
      py::object chunks = py::reinterpret_borrow<py::object>(step);
      py::object lhschunk = rt::steal(PySequence_GetItem(chunks.ptr(), 0));
      py::object rhschunk = rt::steal(PySequence_GetItem(chunks.ptr(), 1));
      py::object chunk_shape = lhschunk.attr(kShape.get());
      // Both operands have the same shape, so the length of the left chunk also bounds the right
      // one.
      int chunk_size = rt::to_int(rt::steal(PySequence_GetItem(chunk_shape.ptr(), 0)));
      for (int i = 0; i < chunk_size && match; ++i) {
        py::object l = rt::steal(PySequence_GetItem(lhschunk.ptr(), i));
        py::object r = rt::steal(PySequence_GetItem(rhschunk.ptr(), i));
        match = l.ptr() == r.ptr();
      }
      if (!match) break;
    }
  } catch (py::error_already_set &e) {
    it.attr("__exit__")(e.type(), e.value(), e.trace());
    // The result of exit is ignored and the original exception goes on to the caller.
    throw;
  }
  it.attr("__exit__")(py::none(), py::none(), py::none());
  return py::bool_(match);
}

// ---- Module ------------------------------------------------------------------------------------

const rt::FunctionDef kFunctions[] = {
    rt::def<stringtobytes>("_stringtobytes", "string_in"),
    rt::def<bytestostring>("_bytestostring", "bytes_in"),
    rt::def<isstr>("_isstr", "x"),
    rt::def<isscalar>("_isscalar", "value"),
    rt::def<axis_to_axeslist>("_axis_to_axeslist", "axis, ndim"),
    rt::def<matmul_shape>("_matmul_shape", "shape_left, shape_right, do_raise=False"),
    rt::def<broadcast_shapes>("_broadcast_shapes", "*shapes"),
    rt::def<all_refs_match>("_all_refs_match", "left, right"),
    rt::def<dense_matmul_kernel>("_dense_matmul_kernel", "left_arr, right_arr, f_multiply, f_sum"),
    rt::def<sparse_right_matmul_kernel>("_sparse_right_matmul_kernel",
                                        "left_arr, right_sparse, f_multiply, f_sum"),
    rt::def<sparse_left_matmul_kernel>("_sparse_left_matmul_kernel",
                                       "left_sparse, right_arr, f_multiply, f_sum"),
};

// These two are offered to other C++ code as plain function pointers and report errors by a null
// return with an exception set, unlike the functions in kFunctions, which throw.
const rt::Export kExports[] = {
    rt::export_entry(capi::kWrapPtr, &wrapptr),
    rt::export_entry(capi::kPtr, &ptr),
};

void define() {
  rt::add_functions(kFunctions);
}

const rt::ModuleDef kModule{.name = "_util", .exports = kExports, .define = define};

}  // namespace

VOV_MODULE(_util, kModule)
