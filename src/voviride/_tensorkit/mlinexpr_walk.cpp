// Helpers of the matrix expression classes: form tests, typed element access, element walks.
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "tensorkit.h"
#include "voviride/runtime/sparse.h"

namespace vov::tk {
namespace {

// The buffers of one iterator step, released when the step's work is done.
class StepBuffers {
 public:
  Chunk open(py::handle chunk, Py_ssize_t *length) {
    const Py_buffer &view = views_.emplace_back(chunk, PyBUF_RECORDS_RO).view();
    // external_loop always yields one-dimensional chunks.
    if (view.ndim != 1) throw py::value_error("element walk expects one-dimensional chunks");
    *length = view.shape[0];
    return Chunk{static_cast<char *>(view.buf), view.strides[0]};
  }

 private:
  std::deque<rt::Buffer> views_;  // a deque: the buffers stay where they were made
};

// An exact LinExpr whose fields hold its whole value: the walks may copy or scale it field by
// field. Anything else goes through its own methods. Asked under the element's section.
bool plain_linexpr(PyObject *le) {
  return Py_TYPE(le) == g_state.linexpr && le_of(le)->cont_ref == Py_None &&
         PyList_CheckExact(le_of(le)->coeffs) && PyList_CheckExact(le_of(le)->vars);
}

// Publishes a set that this thread has just completed, unless another thread was first; the set
// that stays is returned either way and lives for the process.
template <class Kit>
const Kit &publish(std::atomic<const Kit *> &slot, std::unique_ptr<Kit> kit) {
  const Kit *expected = nullptr;
  if (slot.compare_exchange_strong(expected, kit.get(), std::memory_order_acq_rel)) {
    return *kit.release();
  }
  return *expected;
}

// What SciPy's constructors store as `maxprint` when given none: the default of the module that
// defines the base class, or, should it be elsewhere, what an empty matrix holds.
py::object default_maxprint(const py::object &csr_matrix) {
  auto base = py::reinterpret_steal<py::object>(PyImport_ImportModule("scipy.sparse._base"));
  if (base) {
    PyObject *value = nullptr;
    if (rt::check(PyObject_GetOptionalAttrString(base.ptr(), "MAXPRINT", &value)) > 0) {
      return rt::steal(value);
    }
  } else {
    PyErr_Clear();
  }
  return attr(csr_matrix(py::make_tuple(1, 1)), kMaxprint);
}

}  // namespace

const NumpyKit &fetch_numpy_kit() {
  // Filled without any lock: the imports may let other threads run, and they may fill their own.
  auto kit = std::make_unique<NumpyKit>();
  kit->module = rt::import("numpy");
  kit->ndarray = kit->module.attr("ndarray");
  kit->empty = kit->module.attr("empty");
  kit->matrix = kit->module.attr("matrix");
  kit->asarray = kit->module.attr("asarray");
  py::object dtype = kit->module.attr("dtype");
  kit->float64 = dtype("float64");
  kit->int32 = dtype("int32");
  kit->int64 = dtype("int64");
  kit->object_ = dtype("O");
  kit->dtype_kwname = py::make_tuple("dtype");
  return publish(g_state.numpy, std::move(kit));
}

const SparseKit &fetch_sparse_kit() {
  auto kit = std::make_unique<SparseKit>();
  kit->module = rt::import("scipy.sparse");
  kit->issparse = kit->module.attr("issparse");
  kit->csr_matrix = kit->module.attr("csr_matrix");
  kit->csc_matrix = kit->module.attr("csc_matrix");
  kit->coo_matrix = kit->module.attr("coo_matrix");
  kit->maxprint = default_maxprint(kit->csr_matrix);
  return publish(g_state.sparse, std::move(kit));
}

bool is_sparse(py::handle obj) {
  const SparseKit &kit = sparse_kit();
  PyObject *type = reinterpret_cast<PyObject *>(Py_TYPE(obj.ptr()));
  if (type == kit.csr_matrix.ptr() || type == kit.coo_matrix.ptr() ||
      type == kit.csc_matrix.ptr()) {
    return true;
  }
  // Nor is a NumPy array itself, the other common operand, nor a number.
  if (type == numpy_kit().ndarray.ptr() || PyFloat_CheckExact(obj.ptr()) ||
      PyLong_CheckExact(obj.ptr())) {
    return false;
  }
  // SciPy tests against an abstract base class, whose first negative answer for a type walks all
  // of its registered subclasses; the matrix classes of this module are told apart here.
  for (const rt::Name *cls : {&kMVar, &kMLinExpr, &kMQuadExpr}) {
    if (type == rt::global(*cls).ptr()) return false;
  }
  return rt::truth(rt::steal(PyObject_CallOneArg(kit.issparse.ptr(), obj.ptr())));
}

void check_sparse_operand(py::handle obj, const char *what) {
  if (is_sparse(obj)) rt::check_sparse(obj, what);
}

py::object checked_operand(py::handle obj, const char *what) {
  if (!is_sparse(obj)) return py::reinterpret_borrow<py::object>(obj);
  return rt::checked_copy(obj, what);
}

py::object array_operand(py::handle obj) {
  if (is_ndarray(obj)) return py::reinterpret_borrow<py::object>(obj);
  if (is_sparse(obj)) return call_method(obj, kToarray);
  return py::object();
}

py::object reciprocal_operand(py::handle obj) {
  py::float_ one(1.0);
  if (py::object arr = array_operand(obj)) return binary(PyNumber_TrueDivide, one, arr);
  if (isscalar(obj)) return binary(PyNumber_TrueDivide, one, rt::to_float(obj));
  return py::object();
}

py::object divide_by(py::handle self, py::handle other_in, py::object (*as_nonlinear)(py::handle)) {
  py::object other = checked_operand(other_in, "operand of /");
  if (py::object factor = reciprocal_operand(other)) {
    return binary(PyNumber_Multiply, self, factor);
  }
  if (is_a(other, kVar) || is_linexpr(other) || is_quadexpr(other) || is_a(other, kNLExpr) ||
      is_a(other, kMVar) || is_a(other, kMLinExpr) || is_a(other, kMQuadExpr)) {
    return binary(PyNumber_TrueDivide, as_nonlinear(self), other);
  }
  return not_implemented();
}

py::object divide_into(py::handle self, py::handle other_in,
                       py::object (*as_nonlinear)(py::handle)) {
  py::object other = checked_operand(other_in, "operand of /");
  if (py::object arr = array_operand(other)) {
    return binary(PyNumber_TrueDivide, arr, as_nonlinear(self));
  }
  if (isscalar(other) || is_a(other, kVar) || is_linexpr(other) || is_quadexpr(other) ||
      is_a(other, kNLExpr)) {
    return binary(PyNumber_TrueDivide, other, as_nonlinear(self));
  }
  return not_implemented();
}

void extend_field(PyObject **field, py::handle src) {
  if (PyList_CheckExact(*field) && PyList_Check(src.ptr())) {
    Py_ssize_t n = PyList_GET_SIZE(*field);
    // list slice assignment copies the source first when it is the target itself
    rt::check(PyList_SetSlice(*field, n, n, src.ptr()));
    return;
  }
  PyObject *joined = rt::check(PySequence_InPlaceConcat(*field, src.ptr()));
  Py_SETREF(*field, joined);
}

// ---- Element objects ---------------------------------------------------------------------------
//
// An element LinExpr may be shared: by a view and its base, by a 0-d expression from indexing,
// by the caller who assigned it. Its fields are read and written under its critical section
// only, lists taken out of it are held as strong references, and the lists of another element
// are read under that element's section too, so that no thread meets a list that another one has
// just replaced, or a coefficient list longer than its variable list.

LinTerms linexpr_terms(PyObject *le) {
  for (int attempt = 0; attempt < 2; ++attempt) {
    {
      rt::CriticalSection cs(le);
      VovLinExprObject *f = le_of(le);
      if (f->cont_ref == Py_None && PyList_Check(f->coeffs) && PyList_Check(f->vars)) {
        LinTerms t;
        t.constant = f->constant;
        t.coeffs = rt::steal(PyList_GetSlice(f->coeffs, 0, PY_SSIZE_T_MAX));
        t.vars = rt::steal(PyList_GetSlice(f->vars, 0, PY_SSIZE_T_MAX));
        if (PyList_GET_SIZE(t.coeffs.ptr()) != PyList_GET_SIZE(t.vars.ptr())) {
          rt::raise(PyExc_ValueError,
                    "LinExpr.coeffs and LinExpr.vars differ in length (%zd vs %zd)",
                    PyList_GET_SIZE(t.coeffs.ptr()), PyList_GET_SIZE(t.vars.ptr()));
        }
        return t;
      }
    }
    rt::call_method(le, kFlatten);
  }
  // Another thread keeps adding deferred terms: a private copy is flattened instead.
  py::object copy = rt::call_method(le, kCopy);
  rt::call_method(copy, kFlatten);
  return linexpr_terms(copy.ptr());
}

void assign_linexpr(PyObject *dst, const LinTerms &src) {
  py::object coeffs = rt::steal(PyList_GetSlice(src.coeffs.ptr(), 0, PY_SSIZE_T_MAX));
  py::object vars = rt::steal(PyList_GetSlice(src.vars.ptr(), 0, PY_SSIZE_T_MAX));
  PyObject *old_coeffs, *old_vars, *old_cont;
  {
    rt::CriticalSection cs(dst);
    VovLinExprObject *f = le_of(dst);
    f->constant = src.constant;
    old_coeffs = f->coeffs;
    old_vars = f->vars;
    old_cont = f->cont_ref;
    f->coeffs = coeffs.release().ptr();
    f->vars = vars.release().ptr();
    f->cont_ref = Py_NewRef(src.cont_ref ? src.cont_ref.ptr() : Py_None);
  }
  // Released outside the section: freeing a long list must not hold up the element's readers.
  Py_XDECREF(old_coeffs);
  Py_XDECREF(old_vars);
  Py_XDECREF(old_cont);
}

void merge_linexpr(PyObject *dst, PyObject *src) {
  {
    rt::CriticalSection cs(dst, src);
    VovLinExprObject *s = le_of(src);
    if (s->cont_ref == Py_None) {
      // Strong references: the concatenation of a list subclass may run code that lets another
      // thread into the section.
      py::object coeffs = py::reinterpret_borrow<py::object>(s->coeffs);
      py::object vars = py::reinterpret_borrow<py::object>(s->vars);
      VovLinExprObject *d = le_of(dst);
      d->constant += s->constant;
      extend_field(&d->coeffs, coeffs);
      extend_field(&d->vars, vars);
      return;
    }
  }
  rt::call_method(dst, kAdd, src);
}

py::object copy_linexpr(PyObject *le) {
  if (Py_TYPE(le) == g_state.linexpr) {
    py::object out = new_linexpr();
    py::object coeffs, vars;
    double constant = 0.0;
    {
      rt::CriticalSection cs(le);
      if (plain_linexpr(le)) {
        VovLinExprObject *src = le_of(le);
        coeffs = rt::steal(PyList_GetSlice(src->coeffs, 0, PY_SSIZE_T_MAX));
        vars = rt::steal(PyList_GetSlice(src->vars, 0, PY_SSIZE_T_MAX));
        constant = src->constant;
      }
    }
    if (coeffs) {
      le_of(out.ptr())->constant = constant;
      set_linexpr_terms(out, std::move(coeffs), std::move(vars));
      return out;
    }
  }
  return rt::call_method(le, kCopy);
}

namespace {

// Multiplies an expression's coefficient list in place when it is a list of floats only; false,
// and nothing changed, otherwise. Under the expression's section.
bool scale_float_list(PyObject *coeffs, double value) {
  if (!PyList_CheckExact(coeffs)) return false;
  Py_ssize_t n = PyList_GET_SIZE(coeffs);
  for (Py_ssize_t i = 0; i < n; ++i) {
    if (!PyFloat_CheckExact(PyList_GET_ITEM(coeffs, i))) return false;
  }
  for (Py_ssize_t i = 0; i < n; ++i) {
    double c = scaled(PyFloat_AS_DOUBLE(PyList_GET_ITEM(coeffs, i)), value);
    rt::check(PyList_SetItem(coeffs, i, rt::check(PyFloat_FromDouble(c))));
  }
  return true;
}

// The scaling of one element: `fields()` scales the element's fields directly and says whether it
// could. An element of the exact class that could not (deferred terms, coefficients that are not
// floats yet) is flattened by its own _flatten first, as its _mul would; anything else, a subclass
// above all, is left to its _mul.
template <class Fields>
void scale_through(PyObject *element, PyTypeObject *exact, double value, Fields fields) {
  if (fields()) return;
  if (Py_TYPE(element) == exact) {
    rt::call_method(element, kFlatten);
    if (fields()) return;
  }
  py::float_ factor(value);
  rt::call_method(element, kMul, factor);
}

}  // namespace

void scale_linexpr(PyObject *le, double value) {
  scale_through(le, g_state.linexpr, value, [le, value] {
    rt::CriticalSection cs(le);
    if (!plain_linexpr(le) || !scale_float_list(le_of(le)->coeffs, value)) return false;
    le_of(le)->constant = scaled(le_of(le)->constant, value);
    return true;
  });
}

void scale_quadexpr(PyObject *qe, double value) {
  py::object linear;
  scale_through(qe, g_state.quadexpr, value, [qe, value, &linear] {
    rt::CriticalSection cs(qe);
    const VovQuadExprObject *fields = mqe::qe_of(qe);
    if (Py_TYPE(qe) != g_state.quadexpr || fields->cont_ref != Py_None ||
        !scale_float_list(fields->coeffs, value)) {
      return false;
    }
    linear = py::reinterpret_borrow<py::object>(fields->linexpr);
    return true;
  });
  // The linear part has a section of its own: it is scaled as a LinExpr of its own.
  if (linear) scale_linexpr(as_linexpr(linear.ptr()), value);
}

py::object scaled_copies(py::handle elements, py::handle factors, bool quadratic) {
  py::object numpy = np();
  py::object shape = broadcast_pair(attr(elements, kShape), attr(factors, kShape));
  py::object out = numpy.attr("empty")(shape, py::arg("dtype") = "object");
  walk(py::make_tuple(elements, factors, out),
       nditer_args({"external_loop", "refs_ok", "buffered", "reduce_ok", "zerosize_ok"},
                   {{"readwrite"}, {"readonly", "copy"}, {"writeonly"}},
                   py::make_tuple("object", numpy.attr("float64"), "object")),
       [quadratic](const Chunk *c, Py_ssize_t n) {
         for (Py_ssize_t i = 0; i < n; ++i) {
           PyObject *element = c[0].obj(i);
           py::object product;
           if (quadratic) {
             product = rt::call_method(mqe::as_quadexpr(element), kCopy);
             scale_quadexpr(product.ptr(), c[1].dbl(i));
           } else {
             product = copy_linexpr(as_linexpr(element));
             scale_linexpr(product.ptr(), c[1].dbl(i));
           }
           c[2].set(i, product.release().ptr());
         }
       });
  return out;
}

py::object scale_values(py::handle values, py::handle factor) {
  if (!PyFloat_Check(factor.ptr()) || std::isfinite(PyFloat_AS_DOUBLE(factor.ptr()))) {
    return binary(PyNumber_InPlaceMultiply, values, factor);
  }
  py::object nonzero = rt::steal(PyObject_RichCompare(values.ptr(), py::float_(0.0).ptr(), Py_NE));
  return np().attr("multiply")(values, factor, py::arg("out") = values, py::arg("where") = nonzero);
}

bool keep_compact(py::handle cls) {
  return equals(attr(cls, kKeepCompact), py::int_(1));
}
bool allows_compact_of(py::handle cls, py::handle shape) {
  py::object test = attr(cls, kAllowsCompact);
  if (PyTuple_CheckExact(shape.ptr()) &&
      (test.ptr() == g_state.allows_compact[0] || test.ptr() == g_state.allows_compact[1])) {
    bool ints = true;
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(shape.ptr()); ++i) {
      ints = ints && PyLong_CheckExact(PyTuple_GET_ITEM(shape.ptr(), i));
    }
    if (ints) {
      return rt::truth(test.ptr() == g_state.allows_compact[0] ? mle::allows_compact(shape)
                                                               : mqe::allows_compact(shape));
    }
  }
  return rt::truth(test(shape));
}
bool contains_zero(py::handle shape) {
  return rt::check(PySequence_Contains(shape.ptr(), py::int_(0).ptr())) != 0;
}
bool is_compact(py::handle self) {
  return rt::truth(attr(self, kIsCompact));
}
bool isscalar(py::handle obj) {
  return rt::truth(rt::global(kIsScalar)(obj));
}

py::object mlinexpr_cls() {
  return rt::global(kMLinExpr);
}

namespace {
py::object temp_constr(py::handle self, const rt::Name &sense, py::handle rhs) {
  py::object cls = rt::global(kTempConstr);
  py::object code = attr(rt::global(kVLN), sense);
  PyObject *args[] = {self.ptr(), code.ptr(), rhs.ptr()};
  return rt::steal(PyObject_Vectorcall(cls.ptr(), args, 3, nullptr));
}
}  // namespace

py::object less_equal(py::handle self, py::handle rhs) {
  return temp_constr(self, kLessEqual, rhs);
}
py::object greater_equal(py::handle self, py::handle rhs) {
  return temp_constr(self, kGreaterEqual, rhs);
}
py::object equal_to(py::handle self, py::handle rhs) {
  return temp_constr(self, kEqual, rhs);
}

void cannot_convert(py::handle obj, PyTypeObject *target) {
  rt::raise(PyExc_TypeError, "Cannot convert %.200s to %.200s", Py_TYPE(obj.ptr())->tp_name,
            target->tp_name);
}

PyObject *as_linexpr(PyObject *obj) {
  if (!PyObject_TypeCheck(obj, g_state.linexpr)) cannot_convert(obj, g_state.linexpr);
  return obj;
}

namespace {
// An array or a matrix object: a value of an assignment that has a shape.
bool shaped(py::handle value) {
  if (is_ndarray(value)) return true;
  for (const rt::Name *cls : {&kMVar, &kMLinExpr, &kMQuadExpr}) {
    if (rt::is_instance(value, rt::global(*cls))) return true;
  }
  return false;
}
}  // namespace

py::object assigned_value(py::handle value, Py_ssize_t ndim) {
  py::object out = py::reinterpret_borrow<py::object>(value);
  if (!shaped(value)) return out;
  py::tuple shape = attr(value, kShape);
  Py_ssize_t extra = PyTuple_GET_SIZE(shape.ptr()) - ndim;
  if (extra <= 0) return out;
  py::tuple lead(extra);
  for (Py_ssize_t k = 0; k < extra; ++k) {
    if (!equals(shape[k], py::int_(1))) return out;  // left to the broadcasting error
    PyTuple_SET_ITEM(lead.ptr(), k, py::int_(0).release().ptr());
  }
  return rt::steal(PyObject_GetItem(value.ptr(), lead.ptr()));
}

bool empty_selection(py::handle sub, py::handle value) {
  if (!is_ndarray(sub) || attr(sub, kSize).cast<Py_ssize_t>() != 0) return false;
  if (shaped(value)) {
    // A zero-strided stand-in of the value's shape: nothing of that size is made.
    py::object numpy = np();
    py::object stand_in = numpy.attr("broadcast_to")(py::bool_(false), attr(value, kShape));
    stand_in = assigned_value(stand_in, sub.attr("ndim").cast<Py_ssize_t>());
    numpy.attr("broadcast_to")(stand_in, attr(sub, kShape));
  }
  return true;
}

bool shares_storage(py::handle arr, py::handle sub) {
  return rt::truth(np().attr("may_share_memory")(sub, arr));
}

py::object wrap_selection(py::handle cls, py::handle arr, py::handle sub) {
  bool view = shares_storage(arr, sub);
  py::object wrapped = cls(sub);
  return view ? wrapped : wrapped.attr(kCopy.get())();
}

py::object sum_axes(py::handle axis, int ndim) {
  try {
    return rt::global(kAxisToAxeslist)(axis, ndim);
  } catch (py::error_already_set &e) {
    if (!e.matches(PyExc_IndexError)) throw;
    std::string text = "Invalid axis specifications: " + format(axis).cast<std::string>();
    rt::raise_in_context(rt::global(kVelnorErrorName)(py::int_(-1), text.c_str()), e.value());
  }
}

py::list texts(std::initializer_list<const char *> items) {
  py::list out;
  for (const char *t : items) out.append(py::str(t));
  return out;
}

py::dict nditer_args(std::initializer_list<const char *> flags,
                     std::initializer_list<std::initializer_list<const char *>> op_flags,
                     py::handle op_dtypes, py::handle op_axes) {
  py::dict kw;
  kw["flags"] = texts(flags);
  py::list ops;
  for (auto op : op_flags) ops.append(texts(op));
  kw["op_flags"] = ops;
  if (op_dtypes) kw["op_dtypes"] = op_dtypes;
  if (op_axes) kw["op_axes"] = op_axes;
  return kw;
}

void walk(py::handle operands, const py::dict &kwargs, const ChunkFn &fn) {
  py::object it = np().attr("nditer")(operands, **kwargs);
  try {
    py::object iter = rt::steal(PyObject_GetIter(it.ptr()));
    std::vector<Chunk> chunks;
    while (PyObject *raw = PyIter_Next(iter.ptr())) {
      py::object step = py::reinterpret_steal<py::object>(raw);
      StepBuffers buffers;
      chunks.clear();
      Py_ssize_t length = 0;
      if (PyTuple_Check(step.ptr())) {
        for (py::handle chunk : py::reinterpret_borrow<py::tuple>(step)) {
          Py_ssize_t n = 0;
          chunks.push_back(buffers.open(chunk, &n));
          if (chunks.size() == 1) length = n;
        }
      } else {
        chunks.push_back(buffers.open(step, &length));
      }
      fn(chunks.data(), length);
    }
    rt::throw_if_pending();
  } catch (...) {
    rt::hold_if_thread_exit();  // the interpreter ending the thread: no clean-up
    // Buffered operands are written back by close(); a failure there must not hide the first one.
    PyObject *closed = PyObject_CallMethodNoArgs(it.ptr(), kClose.ptr());
    if (closed == nullptr) PyErr_Clear();
    Py_XDECREF(closed);
    throw;
  }
  rt::call_method(it, kClose);
}

}  // namespace vov::tk
