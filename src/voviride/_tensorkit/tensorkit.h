// Declarations shared by the sources of module _tensorkit: load state, class tables, helpers.
#pragma once

#include <Python.h>
#include <pybind11/pybind11.h>

#include <array>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <source_location>
#include <span>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>

#include "names.h"
#include "voviride/expr_layout.h"
#include "voviride/runtime/ndarray.h"
#include "voviride/runtime/runtime.h"

namespace vov::tk {
namespace py = pybind11;
namespace rt = vov::rt;

// NumPy's and SciPy's objects that the hot paths use. Neither module is imported at load, so each
// set is fetched on first use and then kept for the process, as the _core types are.
struct NumpyKit {
  py::object module, ndarray, empty, matrix, asarray;
  py::object float64, int32, int64, object_;  // dtype instances
  py::object dtype_kwname;                    // ("dtype",): keyword names of a vectorcall
};
struct SparseKit {
  py::object module, issparse, csr_matrix, csc_matrix, coo_matrix;
  py::object maxprint;  // what the classes' constructors store as `maxprint`
};

// Process-wide values of the module: the _core C types whose fields the members read and write,
// set once while the module executes, and the NumPy and SciPy sets, each published once by the
// first thread that completes it (a thread that loses the race drops its own).
struct State : rt::CoreTypes {
  std::atomic<const NumpyKit *> numpy{nullptr};
  std::atomic<const SparseKit *> sparse{nullptr};
  // The classes whose instances each have a lock of their own (MLinExpr, MQuadExpr, MNLExpr;
  // member_entry.cpp keeps the locks), set once while the module executes.
  std::array<PyTypeObject *, 3> locked_classes{};
  // MVar as the module made it, set once while the module executes.
  PyTypeObject *mvar_class = nullptr;
  // MVar.copy as that class's table made it: a road that stands in for the call takes its
  // shortcut only while the class still holds this function (see holds_member).
  PyObject *mvar_copy = nullptr;
  // MVar.shape, likewise.
  PyObject *mvar_shape = nullptr;
  // MLinExpr._allows_compact and MQuadExpr._allows_compact, likewise.
  std::array<PyObject *, 2> allows_compact{};
};
extern State g_state;

const NumpyKit &fetch_numpy_kit();
const SparseKit &fetch_sparse_kit();
inline const NumpyKit &numpy_kit() {
  const NumpyKit *kit = g_state.numpy.load(std::memory_order_acquire);
  return kit != nullptr ? *kit : fetch_numpy_kit();
}
inline const SparseKit &sparse_kit() {
  const SparseKit *kit = g_state.sparse.load(std::memory_order_acquire);
  return kit != nullptr ? *kit : fetch_sparse_kit();
}

// Class tables, one per source file, created by module.cpp in the order the module defines them.
const rt::ClassDef &mvar_class();
const rt::ClassDef &mlinexpr_class();
const rt::ClassDef &mquadexpr_class();
const rt::ClassDef &mconstr_class();
const rt::ClassDef &mqconstr_class();
const rt::ClassDef &mgenconstr_class();
const rt::ClassDef &mnlexpr_class();
const rt::ClassDef &mnlconstr_class();
std::span<const rt::FunctionDef> module_functions();

// ---- Member entry -------------------------------------------------------------------------------
//
// Every member of the matrix classes runs under one guard:
// - an np.matrix argument becomes the plain array numpy.asarray makes of it, so that no road
//   meets the matrix class's two-axis indexing and products;
// - the matrix expressions among the arguments (instances of the classes in
//   State::locked_classes) are locked for the call. An expression's state (its form, its parts,
//   its constants, its element arrays) is read and written under its lock only, so threads that
//   share an expression see each member call whole: in-place additions from several threads all
//   land, and no reader meets a form half switched. Locks are taken in address order, again by a
//   thread that holds them already; a call locks only its own arguments and the expressions it
//   makes itself, never another shared one, so no two threads wait for each other in a circle.
// Element objects (LinExpr, QuadExpr) that views share with their base have their own critical
// sections (mlinexpr_walk.cpp); nothing here orders calls on a view against calls on its base.
// MVar and the matrix constraint handles take no lock of their own: no member changes their
// handle arrays, and their attributes live in the library, which guards each model itself.

// The locks of one member call, released in reverse order at the end of the call.
class MemberLocks {
 public:
  static constexpr std::size_t kMaxLocks = 8;
  MemberLocks() = default;
  ~MemberLocks();
  MemberLocks(const MemberLocks &) = delete;
  MemberLocks &operator=(const MemberLocks &) = delete;
  // Locks the lockable objects among `objects` (null entries and others are skipped).
  void acquire(std::span<PyObject *const> objects);

 private:
  std::array<py::object, kMaxLocks> capsules_;  // keep each lock alive while it is held
  std::array<void *, kMaxLocks> locks_{};
  std::size_t count_ = 0;
};

// numpy.asarray(obj) when obj is an np.matrix, else a null object.
py::object as_plain_array(PyObject *obj);

namespace detail {
template <class T>
inline constexpr bool kHandleArg = std::is_same_v<T, py::handle> || std::is_same_v<T, py::object>;

template <auto F, class Sig = decltype(F)>
struct Entry;
template <auto F, class R, class... P>
struct Entry<F, R (*)(P...)> {
  static R call(P... args) { return run(std::index_sequence_for<P...>{}, args...); }

 private:
  template <std::size_t... I>
  static R run(std::index_sequence<I...>, P... args) {
    static_assert(sizeof...(P) <= MemberLocks::kMaxLocks);
    std::array<py::object, sizeof...(P) + 1> plain;
    std::tuple<P...> passed{convert<P>(args, plain[I])...};
    std::array<PyObject *, sizeof...(P) + 1> objects{object_of(std::get<I>(passed))...};
    MemberLocks locks;
    locks.acquire(std::span<PyObject *const>(objects.data(), sizeof...(P)));
    return std::apply(F, std::move(passed));
  }

  template <class T>
  static T convert(T arg, py::object &keep) {
    if constexpr (kHandleArg<T>) {
      if (arg.ptr() != nullptr) keep = as_plain_array(arg.ptr());
      if (keep) return T(keep);
    }
    return arg;
  }
  template <class T>
  static PyObject *object_of(const T &arg) {
    if constexpr (kHandleArg<T>) {
      return arg.ptr();
    } else {
      return nullptr;
    }
  }
};
}  // namespace detail

// F run under the member guard; the declaration helpers below use it for every member.
template <auto F>
inline constexpr auto entry = &detail::Entry<F>::call;

template <auto F>
constexpr rt::Member method(const char *name, const char *signature, const char *doc = nullptr,
                            std::source_location loc = std::source_location::current()) {
  return rt::method<entry<F>>(name, signature, doc, loc);
}
template <auto F>
constexpr rt::Member static_method(const char *name, const char *signature,
                                   const char *doc = nullptr,
                                   std::source_location loc = std::source_location::current()) {
  return rt::static_method<entry<F>>(name, signature, doc, loc);
}
template <auto F>
constexpr rt::Member class_method(const char *name, const char *signature,
                                  const char *doc = nullptr,
                                  std::source_location loc = std::source_location::current()) {
  return rt::class_method<entry<F>>(name, signature, doc, loc);
}
template <auto Getter>
constexpr rt::Member property(const char *name, const char *doc = nullptr,
                              std::source_location loc = std::source_location::current()) {
  return rt::property<entry<Getter>>(name, doc, loc);
}

// Placeholders of the wrapped kinds: the member keeps its kind while its body is still missing.
constexpr rt::Member placeholder_static(
    const char *name, std::source_location loc = std::source_location::current()) {
  rt::Member m = rt::placeholder(name, loc);
  m.kind = rt::MemberKind::kStaticMethod;
  return m;
}
constexpr rt::Member placeholder_class(const char *name,
                                       std::source_location loc = std::source_location::current()) {
  rt::Member m = rt::placeholder(name, loc);
  m.kind = rt::MemberKind::kClassMethod;
  return m;
}

// A read-only property whose getter is still missing (properties of these classes have no setter).
constexpr rt::Member placeholder_getter(
    const char *name, const char *doc = nullptr,
    std::source_location loc = std::source_location::current()) {
  rt::Member m = rt::placeholder_property(name, doc, loc);
  m.setter = rt::FunctionDef{};
  return m;
}

// ---- Helpers shared by the member bodies ------------------------------------------------------

inline py::object np() {
  return numpy_kit().module;
}
inline py::object sparse() {
  return sparse_kit().module;
}

// format(obj, ""): the text the error messages embed.
inline py::str format(py::handle obj) {
  return py::reinterpret_steal<py::str>(rt::check(PyObject_Format(obj.ptr(), nullptr)));
}

inline bool is_linexpr(py::handle obj) {
  return PyObject_TypeCheck(obj.ptr(), g_state.linexpr) != 0;
}

// New empty LinExpr (exact type).
inline py::object new_linexpr() {
  return rt::steal(PyObject_CallNoArgs(reinterpret_cast<PyObject *>(g_state.linexpr)));
}

// Replaces the term lists of a LinExpr that this module has just created and nobody else holds.
void set_linexpr_terms(py::handle le, py::object coeffs, py::object vars);

// The handles of an object array in C order, as one Python list (a single NumPy call).
py::list flat_list(py::handle arr);

// The current index of every handle of `handles` (a list), read from the C field for the exact
// Var type and through `_colno` otherwise.
void read_colnos(const py::list &handles, std::int32_t *out);

// ---- Shared by the matrix expression classes ---------------------------------------------------

inline py::object none() {
  return py::none();
}
// obj.<name>, obj.<name> = value and obj.<name>(args...) by interned name.
inline constexpr auto &attr = rt::getattr;
inline constexpr auto &set_attr = rt::setattr;
using rt::call_method;
inline py::object not_implemented() {
  return py::reinterpret_borrow<py::object>(Py_NotImplemented);
}
// op(a, b) for a binary operator of the number protocol (PyNumber_Add, ...).
inline py::object binary(PyObject *(*op)(PyObject *, PyObject *), py::handle a, py::handle b) {
  return rt::steal(op(a.ptr(), b.ptr()));
}
// isinstance(obj, the module global `cls`).
inline bool is_a(py::handle obj, const rt::Name &cls) {
  return rt::is_instance(obj, rt::global(cls));
}
// a == b as list and `in` tests decide it: an object equals itself without a call.
inline bool equals(py::handle a, py::handle b) {
  return rt::check(PyObject_RichCompareBool(a.ptr(), b.ptr(), Py_EQ)) != 0;
}
inline py::object linexpr_type() {
  return py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject *>(g_state.linexpr));
}
inline py::object quadexpr_type() {
  return py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject *>(g_state.quadexpr));
}
inline bool is_quadexpr(py::handle obj) {
  return PyObject_TypeCheck(obj.ptr(), g_state.quadexpr) != 0;
}
// scipy.sparse.issparse(obj), answered without the call for the classes the compact forms hold
// and for this module's own matrix classes.
bool is_sparse(py::handle obj);
// rt::check_sparse(obj, what) when is_sparse(obj), for the constructors that keep the matrices
// they are given as they are.
void check_sparse_operand(py::handle obj, const char *what);
// rt::checked_copy(obj, what) when is_sparse(obj), obj itself otherwise: every member that reads
// a sparse matrix, or hands it to SciPy, uses the copy, whose arrays are the ones checked.
py::object checked_operand(py::handle obj, const char *what);
// The array an element-wise operator reads for `obj`: a NumPy array itself, a sparse matrix as its
// dense array (toarray(), once the operator's entry has checked it); null for anything else.
py::object array_operand(py::handle obj);
// 1.0 / obj for the operands that divide element-wise (array_operand's arrays and numbers, the
// numbers as floats); null for anything else.
py::object reciprocal_operand(py::handle obj);
// The division operators of a matrix expression `self` of linear or quadratic parts, whose
// nonlinear form `as_nonlinear(self)` takes the divisions it cannot do itself. self / other:
// element-wise by the reciprocal of an array or a number, over the nonlinear form by any
// expression; other / self: over the nonlinear form, element-wise for an array or sparse operand,
// as such for a number or a scalar expression. NotImplemented for anything else.
py::object divide_by(py::handle self, py::handle other, py::object (*as_nonlinear)(py::handle));
py::object divide_into(py::handle self, py::handle other, py::object (*as_nonlinear)(py::handle));
inline bool is_ndarray(py::handle obj) {
  return rt::is_instance(obj, numpy_kit().ndarray);
}

// numpy.issubdtype(arr.dtype, numpy.integer), read from the dtype's kind without the Python-level
// call: the signed and unsigned integers, and timedelta64, which NumPy files under them.
inline bool has_integer_dtype(py::handle arr) {
  std::string kind = py::str(arr.attr("dtype").attr("kind"));
  return kind == "i" || kind == "u" || kind == "m";
}

// The class attribute `_keep_compact` of `cls` equals 1.
bool keep_compact(py::handle cls);
// cls._allows_compact(shape); the module's own test of MLinExpr or MQuadExpr on a tuple of ints
// is run without the call by name.
bool allows_compact_of(py::handle cls, py::handle shape);
// NumPy's broadcast shape of the shapes `a` and b (_broadcast_shapes(a, b), and its error).
py::object broadcast_pair(py::handle a, py::handle b);
// 0 is one of the entries of a shape tuple.
bool contains_zero(py::handle shape);
// The property `_is_compact` of an MLinExpr or MQuadExpr.
bool is_compact(py::handle self);
// The truth of the module function `_isscalar(obj)`.
bool isscalar(py::handle obj);

// TypeError "Cannot convert <type> to <target type>", the text of a failed typed element access.
[[noreturn]] void cannot_convert(py::handle obj, PyTypeObject *target);
// `obj` typed as LinExpr (subclasses pass); None and other types raise cannot_convert.
PyObject *as_linexpr(PyObject *obj);

// NumPy's text of an element array printed with one space before each element's own text, without
// the dtype suffix (the second line of the matrix expressions' repr); `qualname` names the
// formatter function.
std::string element_array_text(py::handle arr, const char *qualname);

// True when `sub`, the selection of an assignment, is an array without elements: the assignment
// then changes nothing. A value whose shape does not broadcast onto the selection raises NumPy's
// broadcasting error first, as NumPy's own assignment does.
bool empty_selection(py::handle sub, py::handle value);
// The value of an assignment into a selection of `ndim` axes, without the leading axes of length
// 1 it has beyond those: NumPy's assignment drops them before it broadcasts the value.
py::object assigned_value(py::handle value, Py_ssize_t ndim);

// The selection `sub` of the element array `arr` really is a view: it shares arr's storage.
bool shares_storage(py::handle arr, py::handle sub);

// The result of indexing the element array `arr` of a matrix expression, wrapped by `cls`: a view
// that really shares `arr`'s storage keeps the element objects; any other array (advanced indexing,
// also when mixed with slices, Ellipsis or None) is a new array and is copied with `.copy()`.
py::object wrap_selection(py::handle cls, py::handle arr, py::handle sub);

// One element walk: numpy.nditer(operands, **kwargs) closed at the end (also on failure), every
// step's one-dimensional chunks handed to `fn` with their common length. Errors of the iterator
// (zero-size operands, broadcasting, casting) are NumPy's own.
struct Chunk {
  char *data = nullptr;
  Py_ssize_t stride = 0;
  PyObject *obj(Py_ssize_t i) const { return *reinterpret_cast<PyObject **>(data + i * stride); }
  // Stores a new reference into an object chunk, releasing the one it replaces.
  void set(Py_ssize_t i, PyObject *value) const {
    PyObject **slot = reinterpret_cast<PyObject **>(data + i * stride);
    PyObject *old = *slot;
    *slot = value;
    Py_XDECREF(old);
  }
  double dbl(Py_ssize_t i) const { return *reinterpret_cast<const double *>(data + i * stride); }
};
using ChunkFn = std::function<void(const Chunk *chunks, Py_ssize_t length)>;
void walk(py::handle operands, const py::dict &kwargs, const ChunkFn &fn);
// A list of texts, for the flags arguments of walk().
py::list texts(std::initializer_list<const char *> items);
// The keyword arguments of numpy.nditer: flags, op_flags (one list per operand) and, when given,
// op_dtypes and op_axes.
py::dict nditer_args(std::initializer_list<const char *> flags,
                     std::initializer_list<std::initializer_list<const char *>> op_flags,
                     py::handle op_dtypes = py::handle(), py::handle op_axes = py::handle());

// _axis_to_axeslist(axis, ndim) for the sums of the matrix classes: an axis out of range raises
// VelnorError(-1, "Invalid axis specifications: <axis>") instead of the IndexError.
py::object sum_axes(py::handle axis, int ndim);

// MLinExpr through the module namespace.
py::object mlinexpr_cls();

// The comparisons <=, >= and == of the matrix classes: TempConstr(self, VLN.<sense>, rhs).
py::object less_equal(py::handle self, py::handle rhs);
py::object greater_equal(py::handle self, py::handle rhs);
py::object equal_to(py::handle self, py::handle rhs);

// LinExpr fields, written by the walks directly.
inline VovLinExprObject *le_of(PyObject *obj) {
  return reinterpret_cast<VovLinExprObject *>(obj);
}
// *field += src (in-place list concatenation; a field that is src itself receives a copy of its
// items), the result stored back into the field. The field's element is in its critical section.
void extend_field(PyObject **field, py::handle src);

// The terms of a LinExpr element, read under its critical section: its constant and new lists
// with its coefficients and variables, flattened first when its fields do not hold its whole
// value.
struct LinTerms {
  double constant = 0.0;
  py::object coeffs, vars;
  py::object cont_ref;  // deferred terms to share; null for none
};
LinTerms linexpr_terms(PyObject *le);
// dst takes the value of `src`: new lists with its terms, its constant, no deferred terms.
void assign_linexpr(PyObject *dst, const LinTerms &src);
// dst += src, element by element of the in-place addition: the fields merged under both
// elements' sections (src's terms after dst's), or LinExpr.add when src defers terms.
void merge_linexpr(PyObject *dst, PyObject *src);
// A new LinExpr equal to `le` with lists of its own (LinExpr.copy(), or a direct copy of the
// fields of an exact LinExpr holding its whole value).
py::object copy_linexpr(PyObject *le);
// `x`, a coefficient or a constant, times the factor of a scaling. A zero stays zero under a factor
// that is not finite: a term or constant of zero has nothing to scale, and the NaN of 0 * inf
// would have the model refuse a NaN constant instead of the infinite coefficient the factor gave
// the other terms, which is the cause. A finite factor multiplies as NumPy does (signed zeros
// included).
inline double scaled(double x, double factor) {
  return x == 0.0 && !std::isfinite(factor) ? x : x * factor;
}
// `values *= factor` for a float64 array of an expression (a constant array, the stored values of
// its sparse matrix) under the rule of scaled(): NumPy's in-place product, its errors included,
// with the zeros left out of it for a factor that is not finite. Returns the array to store back.
py::object scale_values(py::handle values, py::handle factor);
// le._mul(value) under the rule of scaled() (direct on an exact LinExpr, flattened first when its
// fields do not hold its whole value; a subclass's own _mul).
void scale_linexpr(PyObject *le, double value);
// The same for a QuadExpr, qe._mul(value): its quadratic coefficients, then its linear part.
void scale_quadexpr(PyObject *qe, double value);
// A new object array of the broadcast shape of `elements` (LinExpr objects, or QuadExpr ones when
// `quadratic`) and `factors` (read as float64 under NumPy's safe casting): at each position a copy
// of the element scaled by the factor, as scale_linexpr and scale_quadexpr scale.
py::object scaled_copies(py::handle elements, py::handle factors, bool quadratic);

// Member bodies of MLinExpr, by topic: mlinexpr_access.cpp (display, element reading and
// assignment, clearing, copies, sums, constants, values), mlinexpr_arith.cpp (addition, scaling,
// products element by element, division, unary operators, powers, comparisons) and
// mlinexpr_products.cpp (matrix products).
namespace mle {
// The body of MLinExpr._allows_compact.
py::object allows_compact(py::handle shape);
py::object repr(py::handle self);
py::object item(py::handle self);
py::object getitem(py::handle self, py::handle obj);
void setitem(py::handle self, py::handle obj, py::handle value);
void setitem_linexpr(py::handle self, py::handle obj, py::handle value);
void setitem_mlinexpr(py::handle self, py::handle obj, py::handle value);
void setitem_iaddable(py::handle self, py::handle obj, py::handle value);
void clear(py::handle self);
void clear_compact(py::handle self);
void clear_full(py::handle self);
py::object copy(py::handle self);
py::object copy_compact(py::handle self);
py::object copy_full(py::handle self);
void flatten(py::handle self);
void normalize(py::handle self);
py::object sum(py::handle self, py::handle axis);
py::object get_constant(py::handle self);
py::object get_value(py::handle self);

py::object add(py::handle self, py::handle other);
py::object add_compact_mlinexpr(py::handle self, py::handle other);
py::object add_compact_mlinexpr_compact(py::handle self, py::handle other);
py::object add_full_mlinexpr(py::handle self, py::handle other);
py::object add_full_ndarray(py::handle self, py::handle other);
py::object radd(py::handle self, py::handle other);
py::object sub(py::handle self, py::handle other);
py::object rsub(py::handle self, py::handle other);
py::object iadd(py::handle self, py::handle other);
py::object isub(py::handle self, py::handle other);
py::object iadd_compact_var(py::handle self, py::handle other);
py::object iadd_compact_linexpr(py::handle self, py::handle other);
py::object iadd_compact_mlinexpr(py::handle self, py::handle other);
py::object iadd_compact_mlinexpr_compact(py::handle self, py::handle other);
py::object iadd_full_scalar(py::handle self, py::handle other);
py::object iadd_full_ndarray(py::handle self, py::handle other);
py::object iadd_full_mlinexpr(py::handle self, py::handle other);
py::object imul(py::handle self, py::handle other);
py::object imul_compact_scalar(py::handle self, py::handle value);
py::object imul_compact_ndarray(py::handle self, py::handle arr);
py::object imul_compact_spmatrix(py::handle self, py::handle spmat);
py::object imul_scalar(py::handle self, py::handle other);
py::object imul_ndarray(py::handle self, py::handle other);
py::object imul_full_spmatrix(py::handle self, py::handle spmat);
py::object itruediv(py::handle self, py::handle other);
py::object truediv(py::handle self, py::handle other);
py::object rtruediv(py::handle self, py::handle other);
py::object mul(py::handle self, py::handle other);
py::object rmul(py::handle self, py::handle other);
py::object mul_compact_ndarray(py::handle self, py::handle other);
py::object mul_ndarray_numpy(py::handle self, py::handle other);
py::object mul_full_mlinexpr_mvar(py::handle self, py::handle other);
py::object split_lin_quad(py::handle mixarr);
// True when the two element arrays hold a common element object.
bool shares_elements(py::handle a, py::handle b);
py::object pos(py::handle self);
py::object pow(py::handle self, py::handle other);
py::object rpow(py::handle self, py::handle other);
py::object neg(py::handle self);
py::object ne(py::handle self, py::handle rhs);

py::object matmul(py::handle self, py::handle other);
py::object matmul_compact_spmatrix_or_ndarray(py::handle self, py::handle spmat);
py::object matmul_full_spmatrix_or_ndarray(py::handle self, py::handle other);
py::object matmul_compact_mvar(py::handle self, py::handle y);
py::object matmul_full_mvar(py::handle self, py::handle y);
py::object matmul_compact_mlinexpr(py::handle self, py::handle ndle);
py::object matmul_compact_mlinexpr_compact(py::handle self, py::handle ndle);
py::object matmul_full_mlinexpr(py::handle self, py::handle ndle);
py::object rmatmul(py::handle self, py::handle other);
py::object rmatmul_compact_spmatrix_or_ndarray(py::handle self, py::handle spmat);
py::object rmatmul_full_spmatrix_or_ndarray(py::handle self, py::handle other);
py::object rmatmul_full_mvar(py::handle self, py::handle y);
py::object rmatmul_compact_mvar(py::handle self, py::handle y);
}  // namespace mle

// Member bodies of MQuadExpr, by topic: mquadexpr.cpp (state, forms, compact parts, builders),
// mquadexpr_access.cpp (display, element reading and assignment, values, clearing, copies,
// normalisation, sums) and mquadexpr_arith.cpp (addition, subtraction, scaling, products,
// division, matrix products, comparisons, unary operators, powers).
namespace mqe {
// The body of MQuadExpr._allows_compact.
py::object allows_compact(py::handle shape);
// The class through the module namespace.
py::object cls();
// Typed access to the fields of a QuadExpr element (subclasses pass); None and other types raise
// cannot_convert.
inline VovQuadExprObject *qe_of(PyObject *obj) {
  return reinterpret_cast<VovQuadExprObject *>(obj);
}
PyObject *as_quadexpr(PyObject *obj);
// A new full MQuadExpr(qearr=..., ndle=...); a bare QuadExpr becomes a 0-d object array.
py::object make_full(py::object qearr, py::handle ndle);
// A new compact MQuadExpr(quadparts=..., ndle=...).
py::object make_compact(py::handle quadparts, py::handle ndle);
// MQuadExpr as the module made it, while the module namespace still names it; null otherwise.
PyTypeObject *own_class();
// make_compact for parts this module has just made from checked ones (copies, the one-entry
// matrix of x * y) and an affine part of the expression's shape: the class's own instance is
// given the attributes __init__ sets without its checks; any other class is called.
py::object make_made_compact(py::list quadparts, py::object ndle);
// MQuadExpr._from_mvar_times_mvar(left, right) of the class as the module made it, its body called
// without the classmethod's call by name; null while the module namespace names another class.
py::object product_of_mvars(py::handle left, py::handle right);

py::object repr(py::handle self);
py::object item(py::handle self);
py::object getitem(py::handle self, py::handle obj);
void setitem(py::handle self, py::handle obj, py::handle value);
void setitem_linear(py::handle self, py::handle obj, py::handle value);
void setitem_mquadexpr(py::handle self, py::handle obj, py::handle value);
py::object get_value(py::handle self);
py::object get_constant(py::handle self);
void clear(py::handle self);
void clear_quad_array(py::handle qearr);
py::object copy(py::handle self);
py::object copy_compact(py::handle self);
py::object copy_quadparts(py::handle self);
py::object copy_full(py::handle self);
void normalize(py::handle self);
void flatten(py::handle self);
py::object sum(py::handle self, py::handle axis);

py::object iadd(py::handle self, py::handle other);
py::object iadd_compact_mquadexpr(py::handle self, py::handle other);
py::object iadd_full_mquadexpr(py::handle self, py::handle other);
py::object isub(py::handle self, py::handle other);
py::object add(py::handle self, py::handle other);
py::object radd(py::handle self, py::handle other);
py::object add_compact_mlinexpr(py::handle self, py::handle other);
py::object add_full_mlinexpr(py::handle self, py::handle other);
py::object add_compact_mquadexpr(py::handle self, py::handle other);
py::object add_full_mquadexpr(py::handle self, py::handle other);
py::object sub(py::handle self, py::handle other);
py::object rsub(py::handle self, py::handle other);
py::object imul(py::handle self, py::handle other);
py::object imul_compact_scalar(py::handle self, py::handle other);
py::object imul_compact_ndarray(py::handle self, py::handle other);
py::object imul_full_scalar(py::handle self, py::handle other);
py::object imul_full_ndarray(py::handle self, py::handle other);
py::object mul(py::handle self, py::handle other);
py::object rmul(py::handle self, py::handle other);
py::object mul_compact_ndarray(py::handle self, py::handle other);
py::object mul_full_ndarray(py::handle self, py::handle other);
py::object itruediv(py::handle self, py::handle other);
py::object truediv(py::handle self, py::handle other);
py::object rtruediv(py::handle self, py::handle other);
py::object matmul(py::handle self, py::handle other);
py::object rmatmul(py::handle self, py::handle other);
py::object matmul_compact(py::handle self, py::handle other);
py::object rmatmul_compact(py::handle self, py::handle other);
py::object matmul_full(py::handle self, py::handle other);
py::object rmatmul_full(py::handle self, py::handle other);
py::object pow(py::handle self, py::handle exponent);
py::object rpow(py::handle self, py::handle other);
}  // namespace mqe

// ---- Sparse matrices built from their arrays (mlinexpr_sparse.cpp) ------------------------------

// numpy.empty(shape, dtype=dtype) for a dtype instance of the NumPy set.
py::object empty_array(py::handle shape, const py::object &dtype);

// scipy.sparse.csr_matrix(A, dtype=float64, copy=True), or of A.T with sorted indices when
// `transposed`. A two-axis float64 array and a CSR or CSC matrix with float64 data are copied or
// transposed in one pass; anything else goes through SciPy. Corrupt index arrays raise IndexError.
py::object csr_copy(py::handle A, bool transposed);
// scipy.sparse.hstack(blocks, format="csr"); CSR matrices with float64 data in one pass.
py::object csr_hstack(const py::list &blocks);
// The n-by-n identity as a CSR matrix with float64 data (what scipy.sparse.eye(n) converts to),
// made from its arrays.
py::object csr_identity(Py_ssize_t n);
// coo_copy(csr_identity(n)): the n-by-n identity as a COO matrix, made from its arrays.
py::object coo_identity(Py_ssize_t n);
// csr_copy of numpy.zeros((1, n)): the one row of n columns without stored entries, made from
// its arrays.
py::object csr_zero_row(Py_ssize_t n);
// scipy.sparse.coo_matrix(A, copy=True); a CSR or COO matrix with float64 data in one pass.
py::object coo_copy(py::handle A);
// A.copy() of a COO matrix as SciPy's copy() makes it: new arrays, the flag of canonical format
// False; int32 coordinates and float64 data in one pass, anything else through the call.
py::object coo_duplicate(py::handle A);
// scipy.sparse.coo_matrix(([value], ([0], [0]))): the 1-by-1 matrix of one stored entry.
py::object coo_single(double value);
// scipy.sparse.coo_matrix(A, dtype=float64, copy=False): for a coo_matrix with float64 data and
// int32 coordinates a new matrix over the same arrays, its flag of canonical format False, as
// SciPy makes it; anything else through SciPy.
py::object coo_as_float_view(py::handle A);
// scipy.sparse.block_diag(blocks, format="coo"): coo_matrix blocks with float64 data and int32
// coordinates assembled in one pass (the blocks' entries one block after the other, each in its
// stored order, as SciPy lays them out), `*assembled` then set; anything else through SciPy.
py::object coo_block_diag(const py::list &blocks, bool *assembled = nullptr);
// scipy.sparse.coo_matrix(A.T @ C) as SciPy's sparse product makes it where every row of A is full
// (each column of the result lists its rows from the last to the first, entries that sum to zero
// left out), from pt, the dense C.T @ A as a C-contiguous float64 array.
py::object coo_of_full_rows_product(py::handle pt);

// MVar(arr) through the class in the module namespace.
py::object make_mvar(py::handle arr);

// ---- Direct roads of small compact operands (mlinexpr_direct.cpp) ------------------------------
//
// The expressions users write step by step, A @ x[t] + B @ u[t] with small dense A and B, are
// built from their arrays here instead of through the members' chain of calls by name (each one a
// bound-method call with its own guard). They are taken only where that chain would end in the
// same object: the module's own MVar and MLinExpr, named so in its namespace, the compact form
// switched on; anything else answers null and takes the general road.

// A new instance of one of the module's classes as `cls.__new__(cls)` leaves it, for the caller to
// give it the attributes its __init__ sets, in the same order (the instance dictionary then
// reads as the constructor's own).
py::object bare_instance(PyTypeObject *cls);
// An attribute stored into the instance dictionary, as a plain assignment stores it (MVar's
// __setattr__ stores its private names so too).
void set_field(const py::object &obj, const rt::Name &name, py::handle value);
// MLinExpr as the module made it, when the module namespace still names it and MVar as the
// module made it; null otherwise.
PyTypeObject *own_mlinexpr_class();
// MVar(vararr) through the class in the module namespace, for an array `vararr` that nobody else
// holds: while that class is the module's own, a writable one-axis object array is kept as it is
// in a new instance without the constructor's call.
py::object direct_mvar(py::handle vararr);
// A new compact MLinExpr of the module's own class, as MLinExpr(matmulparts=parts, b=b) makes it
// from parts it has no need to check: the caller built them.
py::object direct_compact(PyTypeObject *cls, py::list parts, py::object b);
// MLinExpr.zeros(shape) for a tuple `shape` the compact form takes, made as that member makes it
// (no parts and a float64 constant of zeros) while the class is the module's own and keeps the
// compact form; null otherwise.
py::object direct_zeros(py::handle shape);
// A @ x for a two-axis float64 NumPy array A (exact type) and an MVar x of one axis whose length
// is A's number of columns, both of positive length: the compact expression
// MLinExpr._from_matmul_right(A, x) builds. Null for any other operands.
py::object direct_matmul_right(py::handle A, py::handle x);
// x @ y for two MVars of one axis and one positive length: the compact expression of shape ()
// that the road through x._toexpr() @ y builds, made from its parts. Null for any other operands.
py::object direct_mvar_inner(py::handle x, py::handle y);
// Whether the class `cls` still holds `member` under `name`: a replaced member is called by name.
bool holds_member(PyTypeObject *cls, const rt::Name &name, PyObject *member);
// mvar.shape: of an exact MVar whose class holds its own property, the shape of its handle array
// read without the property's call.
py::object mvar_shape_of(py::handle mvar);
// The one-axis object array holding the items of the one-axis object arrays `arrays` one after
// the other, as numpy.concatenate(arrays) makes it; null when one of them is not such an array.
py::object concatenate_handles(std::span<const py::object> arrays);

// MLinExpr._from_mvar(fromobj): the linear expression equal to an MVar (MVar._toexpr()).
py::object mlinexpr_from_mvar(py::handle mvar);

// The summation body of MVar.sum: a full MLinExpr of the sums over `axis`.
py::object mvar_sum(py::handle mvar, py::handle axis);

// The values setAttr writes, one per element of the matrix handle `self` in C order, expanded
// from a scalar, a text, an array of the handle's shape or an iterable (shared by MVar and the
// matrix constraint handles).
py::object attr_values_per_element(py::handle self, py::handle value);

// ---- Liveness of matrix handles ----------------------------------------------------------------

// A matrix handle keeps the model capsule its first element had when it was built, while
// disposing of the Model detaches only the element handles (their _cmodel becomes None). The
// model behind `cmodel` is alive exactly while some element of `elements` still carries that very
// capsule; a stale capsule must never reach the library, whose freed address the next Model may
// reuse. False for a None capsule.
bool model_alive(py::handle cmodel, py::handle elements);

// VelnorError(0, "Model has already been freed").
[[noreturn]] void raise_freed();

// dir() of a matrix handle: the class's names, the instance's and the solver attribute names of
// the handle's kind (none once the model is gone).
py::object matrix_handle_dir(py::handle self, py::handle elements);

}  // namespace vov::tk
