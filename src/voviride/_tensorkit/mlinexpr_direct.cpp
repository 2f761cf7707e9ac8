// MLinExpr: direct roads for the small compact operands of expressions written step by step
// (A @ x[t] + B @ u[t]), built from their arrays without the members' calls by name.
#include <cstring>
#include <span>
#include <vector>

#include "tensorkit.h"

namespace vov::tk {
namespace {

// A one-axis object array of the exact NumPy type, read through its buffer (held while read).
struct HandleArray {
  rt::Buffer buf;
  Py_ssize_t length = 0;

  bool read(py::handle arr, int flags) {
    if (Py_TYPE(arr.ptr()) != reinterpret_cast<PyTypeObject *>(numpy_kit().ndarray.ptr()) ||
        !buf.try_acquire(arr, flags | PyBUF_FORMAT | PyBUF_STRIDES) || buf.item_code() != 'O' ||
        buf.view().ndim != 1 || buf.view().itemsize != sizeof(PyObject *)) {
      return false;
    }
    length = buf.view().shape[0];
    return true;
  }
  PyObject *item(Py_ssize_t i) const {
    const Py_buffer &v = buf.view();
    return *reinterpret_cast<PyObject *const *>(static_cast<const char *>(v.buf) +
                                                i * v.strides[0]);
  }
};

// The shape (rows, cols) of a two-axis float64 NumPy array of the exact type; false otherwise.
bool float_matrix_dims(py::handle A, Py_ssize_t *rows, Py_ssize_t *cols) {
  if (Py_TYPE(A.ptr()) != reinterpret_cast<PyTypeObject *>(numpy_kit().ndarray.ptr())) return false;
  rt::Buffer buf;
  if (!buf.try_acquire(A, PyBUF_FORMAT | PyBUF_STRIDES)) return false;
  const Py_buffer &v = buf.view();
  if (v.ndim != 2 || !rt::detail::item_is<double>(buf.item_code(), v.itemsize)) return false;
  *rows = v.shape[0];
  *cols = v.shape[1];
  return true;
}

// numpy.zeros(n): a new float64 array of n zeros.
py::object zeros(Py_ssize_t n) {
  py::object arr = rt::new_vector(n, rt::NumKind::kFloat64);
  rt::BufferView<double> values(arr, PyBUF_WRITABLE);
  std::memset(values.data(), 0, static_cast<std::size_t>(values.size()) * sizeof(double));
  return arr;
}

}  // namespace

py::object bare_instance(PyTypeObject *cls) {
  py::tuple no_args;
  return rt::steal(cls->tp_new(cls, no_args.ptr(), nullptr));
}

void set_field(const py::object &obj, const rt::Name &name, py::handle value) {
  rt::check(PyObject_GenericSetAttr(obj.ptr(), name.ptr(), value.ptr()));
}

PyTypeObject *own_mlinexpr_class() {
  PyTypeObject *own = g_state.locked_classes[0];
  const bool named = rt::global(kMLinExpr).ptr() == reinterpret_cast<PyObject *>(own) &&
                     rt::global(kMVar).ptr() == reinterpret_cast<PyObject *>(g_state.mvar_class);
  return named ? own : nullptr;
}

py::object direct_compact(PyTypeObject *cls, py::list parts, py::object b) {
  py::object expr = bare_instance(cls);
  set_field(expr, kLearr, py::none());
  set_field(expr, kMatmulparts, parts);
  set_field(expr, kConst, b);
  return expr;
}

py::object direct_zeros(py::handle shape) {
  PyTypeObject *cls = own_mlinexpr_class();
  if (cls == nullptr || !PyTuple_CheckExact(shape.ptr())) return {};
  const py::handle linear(reinterpret_cast<PyObject *>(cls));
  if (!keep_compact(linear) || !allows_compact_of(linear, shape)) return {};
  py::object b = empty_array(shape, numpy_kit().float64);
  {
    rt::BufferView<double> values(b, PyBUF_WRITABLE);
    std::memset(values.data(), 0, static_cast<std::size_t>(values.size()) * sizeof(double));
  }
  return direct_compact(cls, py::list(), std::move(b));
}

py::object direct_matmul_right(py::handle A, py::handle x) {
  if (Py_TYPE(x.ptr()) != g_state.mvar_class) return {};
  PyTypeObject *cls = own_mlinexpr_class();
  if (cls == nullptr || !keep_compact(py::handle(reinterpret_cast<PyObject *>(cls)))) return {};
  Py_ssize_t rows = 0, cols = 0;
  if (!float_matrix_dims(A, &rows, &cols) || rows == 0 || cols == 0) return {};
  py::object vararr = attr(x, kVararr);
  {
    HandleArray handles;
    if (!handles.read(vararr, PyBUF_SIMPLE) || handles.length != cols) return {};
  }
  // What _from_compact_affine_expr makes of it: a zero constant of the product's shape, the
  // matrix's CSR copy and an MVar over the variables' own flat view.
  py::object b = zeros(rows);
  // vararr.reshape(-1) of a one-axis array: a view of it.
  py::object flat = rt::view_of(vararr);
  py::list parts;
  parts.append(py::make_tuple(csr_copy(A, false), direct_mvar(flat)));
  return direct_compact(cls, std::move(parts), std::move(b));
}

py::object direct_mvar_inner(py::handle x, py::handle y) {
  if (Py_TYPE(x.ptr()) != g_state.mvar_class || Py_TYPE(y.ptr()) != g_state.mvar_class) return {};
  PyTypeObject *linear = own_mlinexpr_class();
  PyTypeObject *quadratic = mqe::own_class();
  if (linear == nullptr || quadratic == nullptr ||
      !keep_compact(py::handle(reinterpret_cast<PyObject *>(linear))) ||
      !keep_compact(py::handle(reinterpret_cast<PyObject *>(quadratic)))) {
    return {};
  }
  py::object x_arr = attr(x, kVararr), y_arr = attr(y, kVararr);
  Py_ssize_t n = 0;
  {
    HandleArray left, right;
    if (!left.read(x_arr, PyBUF_SIMPLE) || !right.read(y_arr, PyBUF_SIMPLE) ||
        left.length != right.length || left.length == 0) {
      return {};
    }
    n = left.length;
  }
  // What x._toexpr() @ y makes through MLinExpr: x's expression is I x + 0 over a flat view of
  // x's handles, so the product's affine part is the zero vector times y, and its one part is
  // (y flat, I as COO, the copy of the expression's MVar over that view). The zero vector times
  // y is made here as _from_compact_affine_expr makes it: the CSR copy of the one row of zeros
  // (made from its arrays) over an MVar of y's own flat view, and a zero constant of shape ().
  py::list affine;
  affine.append(py::make_tuple(csr_zero_row(n), direct_mvar(rt::view_of(y_arr))));
  py::object constant = empty_array(py::tuple(), numpy_kit().float64);
  {
    rt::BufferView<double> value(constant, PyBUF_WRITABLE);
    value.data()[0] = 0.0;
  }
  py::object ndle = direct_compact(linear, std::move(affine), std::move(constant));
  // The module's own MVar.copy makes a new MVar over the same handle array: the expression's
  // MVar, which nothing else sees, is then not made at all.
  py::object x_part;
  if (rt::global(kMVar).ptr() == reinterpret_cast<PyObject *>(g_state.mvar_class) &&
      holds_member(g_state.mvar_class, kCopy, g_state.mvar_copy)) {
    x_part = direct_mvar(rt::view_of(x_arr));
  } else {
    x_part = call_method(direct_mvar(rt::view_of(x_arr)), kCopy);
  }
  py::list parts;
  parts.append(py::make_tuple(direct_mvar(rt::view_of(y_arr)), coo_identity(n), x_part));
  return mqe::make_made_compact(std::move(parts), std::move(ndle));
}

bool holds_member(PyTypeObject *cls, const rt::Name &name, PyObject *member) {
  // A member deleted from the class is no shortcut either: the call by name then fails as before.
  PyObject *held = nullptr;
  rt::check(PyObject_GetOptionalAttr(reinterpret_cast<PyObject *>(cls), name.ptr(), &held));
  const bool same = held == member;
  Py_XDECREF(held);
  return same;
}

py::object mvar_shape_of(py::handle mvar) {
  if (Py_TYPE(mvar.ptr()) == g_state.mvar_class &&
      holds_member(g_state.mvar_class, kShape, g_state.mvar_shape)) {
    return attr(attr(mvar, kVararr), kShape);
  }
  return attr(mvar, kShape);
}

py::object concatenate_handles(std::span<const py::object> arrays) {
  std::vector<HandleArray> sources(arrays.size());
  Py_ssize_t total = 0;
  for (std::size_t s = 0; s < arrays.size(); ++s) {
    if (!sources[s].read(arrays[s], PyBUF_SIMPLE)) return {};
    total += sources[s].length;
  }
  py::object out = rt::new_vector(total, rt::NumKind::kObject);
  rt::BufferView<PyObject *> slots(out, PyBUF_WRITABLE);
  Py_ssize_t k = 0;
  for (const HandleArray &src : sources) {
    for (Py_ssize_t i = 0; i < src.length; ++i)
      rt::store(slots[k++], py::reinterpret_borrow<py::object>(src.item(i)));
  }
  return out;
}

}  // namespace vov::tk
