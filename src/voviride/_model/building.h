// Declarations of the model-building members of Model and the helpers their sources share.
#pragma once

#include <cstdint>
#include <deque>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "model.h"

namespace vov::model {

// ---- Member bodies, by source file ---------------------------------------------------------

// building_vars.cpp
py::object model_add_var(py::handle self, py::handle lb, py::handle ub, py::handle obj,
                         py::handle vtype, py::handle name, py::handle column);
py::object model_add_vars(py::handle self, py::tuple indexes, py::dict kwargs);

// building_rows.cpp
py::object model_add_constr_backend(py::handle self, py::handle expr, py::handle sense,
                                    py::handle lower, py::handle upper, py::handle name);
py::object model_add_range(py::handle self, py::handle expr, py::handle lower, py::handle upper,
                           py::handle name);
py::object model_add_qconstr(py::handle self, py::handle lhs, py::handle sense, py::handle rhs,
                             py::handle name);

// building_dispatch.cpp
py::object model_add_constr(py::handle self, py::handle lhs, py::handle name);
py::object model_add_constrs(py::handle self, py::handle constrs, py::handle name);

// building_lconstr.cpp
py::object model_add_lconstr(py::handle self, py::handle lhs, py::handle sense, py::handle rhs,
                             py::handle name);

// building_objective.cpp
py::object model_set_objective(py::handle self, py::handle expr, py::handle sense);
void model_del_nlobj(py::handle self);

// building_matrix.cpp (matrix-form building)
py::object model_add_mvar(py::handle self, py::handle shape, py::handle lb, py::handle ub,
                          py::handle obj, py::handle vtype, py::handle name);
py::object model_add_mconstr(py::handle self, py::handle A, py::handle x, py::handle sense,
                             py::handle b, py::handle name);
void model_set_mobjective(py::handle self, py::handle Q, py::handle c, py::handle constant,
                          py::handle xQ_L, py::handle xQ_R, py::handle xc, py::handle sense);
py::object model_add_ndconstr(py::handle self, py::handle ndle, py::handle sense, py::handle name);
// addConstr of the TempConstr `tc` when it compares a compact MLinExpr with a number or a float64
// array of its shape: the rows straight from the expression's parts. Null when tc is not of that
// kind (or the Model's members are not its own), for the general road to take it.
py::object model_add_matrix_comparison(py::handle self, py::handle tc, py::handle name);
// setObjective of a compact one-element MLinExpr whose parts are the 1-by-n CSR matrix A and the
// MVar x, with the constant given: what setMObjective(None, A's row made dense, constant, xc=x,
// sense) sets, read from A's arrays. False (nothing done) when the Model's setMObjective is not
// its own or A is not such a matrix, for setMObjective to take it.
bool model_set_compact_objective(py::handle self, py::handle A, py::handle x, double constant,
                                 py::handle sense);

// building_mquad.cpp (matrix-form quadratic building and the quadratic objective terms)
py::object model_add_mqconstr(py::handle self, py::handle Q, py::handle c, py::handle sense,
                              py::handle rhs, py::handle xQ_L, py::handle xQ_R, py::handle xc,
                              py::handle name);
py::object model_add_ndqconstr(py::handle self, py::handle ndqe, py::handle sense, py::handle name);
void model_add_qpterms(py::handle self, py::handle expr);
py::object model_get_qpterms(py::handle self);
void model_del_qpterms(py::handle self);

// building_matrix_queries.cpp (the matrix-form queries and the variable vector)
py::object model_create_x(py::handle self, py::handle x);
py::object model_get_a(py::handle self);
py::object model_get_q(py::handle self);
py::object model_get_qcmatrices(py::handle self, py::handle qc);

// building_docs.cpp
extern const char kAddMVarDoc[];
extern const char kAddMConstrDoc[];
extern const char kSetMObjectiveDoc[];
extern const char kGetADoc[];
extern const char kGetQDoc[];
extern const char kGetQCMatricesDoc[];
extern const char kAddMQConstrDoc[];
extern const char kAddQPTermsDoc[];
extern const char kGetQPTermsDoc[];
extern const char kDelQPTermsDoc[];
extern const char kAddVarDoc[];
extern const char kAddVarsDoc[];
extern const char kAddLConstrDoc[];
extern const char kAddConstrDoc[];
extern const char kAddQConstrDoc[];
extern const char kAddRangeDoc[];
extern const char kAddConstrsDoc[];
extern const char kSetObjectiveDoc[];
extern const char kDelNLObjDoc[];

// ---- Helpers shared by the building sources (building_common.cpp) ---------------------------

namespace building {

// True when self is an instance of this module's Model itself whose own dictionary does not
// replace the member `name`: the member's body may then be called directly.
bool plain_member(py::handle self, const rt::Name &name);

// self._setup(), through the instance so that a subclass's own set-up runs.
void ensure_setup(py::handle self);

// self._getupdatemode() == 1 (Python equality).
bool update_mode_is_1(py::handle self);

// VLN.INFINITY as the _vln module holds it when the call is made.
py::object vln_infinity();

// `n`, a count that the library takes (variables, nonzeros, quadratic terms of one call), as its
// int: ValueError "<what> exceeds the largest count the library takes" beyond VLN_MAXINT, checked
// before anything is allocated for that many.
int library_count(Py_ssize_t n, const char *what);

// True when obj is an instance of the _core LinExpr (or QuadExpr) type, subclasses included.
bool is_linexpr(py::handle obj);
bool is_quadexpr(py::handle obj);
bool is_exact_linexpr(py::handle obj);
bool is_exact_quadexpr(py::handle obj);
// True when obj is the exact _core Var type (a subclass takes the Python protocol). Inline: the
// row adders ask it for every term.
inline bool is_exact_var(PyObject *obj) {
  return g_state.handles[kVar] != nullptr && Py_TYPE(obj) == g_state.handles[kVar];
}
// isinstance(obj, Var) against the class in the module's globals.
bool is_var(py::handle obj);
// isinstance(obj, <the module global cls>).
inline bool instance_of(py::handle obj, const rt::Name &cls) {
  return rt::is_instance(obj, rt::global(cls));
}

// A handle's index as __cindex__() gives it (the C field for the exact _core class), as a C int.
int cindex(PyObject *handle, Kind k);

// The members and attributes of a Model read from its instance dictionary in one pass, for the
// adders that run once per element. `plain()`: self is an instance of this module's Model itself
// (as plain_member asks); `overrides(name)`: its own dictionary replaces the member `name`;
// `attr(name)`: the dictionary's entry, else getattr(self, name) (a Model's data attributes
// live in its dictionary, and the class has no data descriptor of their names).
class ModelView {
 public:
  explicit ModelView(py::handle self);
  py::handle self() const { return self_; }
  bool plain() const { return dict_.ptr() != nullptr; }
  bool overrides(const rt::Name &name) const;
  py::object attr(const rt::Name &name) const;

 private:
  py::handle self_;
  py::object dict_;
  // Members overrides() found not replaced: an adder that declines on an override and then
  // calls the helpers that ask again reads the dictionary once per name.
  mutable PyObject *kept_[4] = {};
  mutable int nkept_ = 0;
};

// A new handle cls(cmodel, index) (the exact _core classes take the call without an argument
// tuple).
py::object make_handle(py::handle cls, py::handle cmodel, py::handle index);
// Appends a new handle to a Model's cache list (a list, or anything with append).
void append_to_cache(py::handle list, py::handle handle);

// ensure_setup and update_mode_is_1 with the members and attributes read through `view`.
void ensure_setup(const ModelView &view);
bool update_mode_is_1(const ModelView &view);

// The ownership test of the row and objective adders: self._owns(obj), with the capsule compared
// directly when self's class keeps this module's _owns.
class OwnershipTest {
 public:
  explicit OwnershipTest(py::handle self);
  bool owns(PyObject *obj) const;
  // self._cmodel as read when the test was made.
  py::handle cmodel() const { return cmodel_; }
  // Whether an exact Var holding this model's capsule is owned without asking the model: the
  // model's class keeps the ownership test of Model.
  bool direct() const { return direct_; }

 private:
  py::handle self_;
  py::object cmodel_;
  bool direct_;
};

// VelnorError(VLN.ERROR_NOT_IN_MODEL, "Variable not in model").
[[noreturn]] void raise_var_not_in_model();

// The one byte handed to the library for a one-character code: sense[0] (or vtype[0]), whose
// code point is cut to its low eight bits.
char first_char_code(py::handle text);

// _stringtobytes(name): the bytes whose buffer is handed to the library; bytes_data gives that
// buffer and refuses an embedded NUL (rt::c_string).
py::object name_bytes(py::handle name);
const char *bytes_data(py::handle bytes);

// `count` new handles `cls(self._cmodel, index)` of kind k, numbered from `first` on, or all -1
// when `first` is -1 (pending until update), in a new list; with `slots`, also stored (a new
// reference each, replacing what the slot held) in slots[0 .. count-1].
py::list new_handles(py::handle self, Kind k, Py_ssize_t count, Py_ssize_t first,
                     PyObject **slots = nullptr);

// Appends a new handle `cls(self._cmodel, index)` to the cache named `cache` and returns it.
py::object append_handle(py::handle self, const rt::Name &cls, const rt::Name &cache,
                         py::handle index);

// The handle index of an element adder: len(cache) in update mode 1, -1 otherwise.
py::object new_handle_index(py::handle self, const rt::Name &cache);

// Where an element adder's new handle of kind k goes: the cache it is appended to and the index
// new_handle_index gives (update mode and cache read through `view`).
struct NewHandleSlot {
  py::object cache;
  Py_ssize_t index;
  py::object cmodel;  // the Model's capsule, its model found live
};
NewHandleSlot next_handle_slot(const ModelView &view, Kind k);
// Appends the new handle cls(cmodel, slot.index) to slot.cache and returns it; the exact _core
// class has its index written into its field. The caller runs no Python code after reading the
// slot (a subclass's constructor may, and its handle goes to the cache read afterwards).
py::object append_new_handle(const ModelView &view, Kind k, const NewHandleSlot &slot,
                             py::handle cmodel);

// VLN.LESS_EQUAL as the _vln module holds it.
py::object less_equal();

// addConstr of the TempConstr `tc` when it is of the exact _core type and compares an exact
// LinExpr (or Var) with an exact LinExpr, Var or number, every term an exact Var of this model
// with a column: the row read from the operands' fields and added, with its new handle, as
// _addConstr would add lhs - rhs (building_lconstr.cpp). Null, with nothing changed, otherwise.
py::object add_direct_comparison(py::handle self, py::handle tc, py::handle name);

// self._addConstr(expr, sense, -VLN.INFINITY, 0.0, name): the one-sided row of expr.
py::object call_backend(py::handle self, py::handle expr, py::handle sense, py::handle name);

// The array of v for the library, null when v is empty.
template <class T>
const T *data_or_null(const std::vector<T> &v) {
  return v.empty() ? nullptr : v.data();
}

// A one-dimensional, C-contiguous view of a buffer of T (NumPy arrays and the like), held while
// the view lives; unlike rt::BufferView it tests the item size only, not the format letter. Another
// number of dimensions raises the interpreter's buffer ValueError "Buffer has wrong number of
// dimensions (expected 1, got %d)"; another item type TypeError.
template <class T>
class BufferView {
 public:
  explicit BufferView(py::handle obj, bool writable = false)
      : buffer_(obj, PyBUF_FORMAT | PyBUF_ND | (writable ? PyBUF_WRITABLE : 0)) {
    const Py_buffer &v = buffer_.view();
    if (v.ndim != 1) {
      rt::raise(PyExc_ValueError, "Buffer has wrong number of dimensions (expected 1, got %d)",
                v.ndim);
    }
    if (v.itemsize != static_cast<Py_ssize_t>(sizeof(T)) || !PyBuffer_IsContiguous(&v, 'C')) {
      rt::raise(PyExc_TypeError, "Buffer has the wrong item size or layout (expected %d bytes)",
                static_cast<int>(sizeof(T)));
    }
  }
  T *data() const { return static_cast<T *>(buffer_.view().buf); }
  Py_ssize_t size() const { return buffer_.view().shape[0]; }
  std::span<T> span() const { return {data(), static_cast<size_t>(size())}; }

 private:
  rt::Buffer buffer_;  // released when the view goes, also when a check above fails
};

// The library indices of the elements of a one-dimensional MVar, read in one pass that also makes
// sure every variable belongs to this model (else VelnorError(VLN.ERROR_NOT_IN_MODEL, "Variable
// not in model")). `increasing`: every index above the one before it; `consecutive`: every index
// one above the one before it, as the columns of one addMVar block are; `committed`: no variable
// still awaiting update (index -1).
struct VarIndices {
  std::vector<int> ind;
  bool increasing = true;
  bool consecutive = true;
  bool committed = true;
};
VarIndices read_var_indices(const OwnershipTest &owner, py::handle mvar);
// The same read of a one-dimensional array of handles (an MVar's _vararr).
VarIndices read_handle_indices(const OwnershipTest &owner, py::handle arr);
// The library indices of single elements of a one-dimensional MVar, each read as it is asked
// for: a row written against a whole vector takes a few of its elements, and reading every handle
// would cost the vector's length each row. An element is checked as read_handle_indices checks
// it, and one still awaiting update is refused as well (VelnorError(VLN.ERROR_NOT_IN_MODEL,
// "Variable not in model")): no index reaches the library that is not this model's committed
// column. Elements never asked for are not read.
class ElementIndices {
 public:
  ElementIndices(const OwnershipTest &owner, py::handle mvar);
  ElementIndices(const ElementIndices &) = delete;
  ElementIndices &operator=(const ElementIndices &) = delete;
  int at(Py_ssize_t i) const;

 private:
  const OwnershipTest &owner_;
  py::object arr_;     // held while the call runs
  rt::Buffer buffer_;  // its handles, where it is an object array
  const char *base_ = nullptr;
  Py_ssize_t stride_ = 0, size_ = 0;
  VarIndices whole_;  // any other sequence: read whole
};
// The MVars' indices read within one call, by the array of handles read: x'Qx + c'x written with
// one vector throughout reads its handles once. Each array read is held, so no other array can
// take its place while the call runs.
class IndexMemo {
 public:
  IndexMemo() = default;
  IndexMemo(const IndexMemo &) = delete;
  IndexMemo &operator=(const IndexMemo &) = delete;
  ~IndexMemo();
  const VarIndices &read(const OwnershipTest &owner, py::handle mvar);

 private:
  std::deque<std::pair<py::object, VarIndices>> seen_;  // a deque keeps the answers in place
};

// Terms i of an expression through its accessors; the exact _core types are read from their
// lists, which the accessors' flattening has made complete.
class TermReader {
 public:
  TermReader(py::handle expr, bool quadratic) : expr_(expr) {
    exact_ = quadratic ? is_exact_quadexpr(expr) : is_exact_linexpr(expr);
    if (!exact_) return;
    rt::CriticalSection lock(expr.ptr());
    if (quadratic) {
      auto *e = reinterpret_cast<VovQuadExprObject *>(expr.ptr());
      coeffs_ = py::reinterpret_borrow<py::object>(e->coeffs);
      vars_ = py::reinterpret_borrow<py::object>(e->vars1);
      vars2_ = py::reinterpret_borrow<py::object>(e->vars2);
    } else {
      auto *e = reinterpret_cast<VovLinExprObject *>(expr.ptr());
      coeffs_ = py::reinterpret_borrow<py::object>(e->coeffs);
      vars_ = py::reinterpret_borrow<py::object>(e->vars);
    }
    exact_ = PyList_Check(coeffs_.ptr()) && PyList_Check(vars_.ptr()) &&
             (!quadratic || PyList_Check(vars2_.ptr()));
  }
  py::object var(int i, const rt::Name &accessor) const {
    if (exact_) return rt::list_item(vars_.ptr(), i);
    py::int_ index(i);
    return rt::steal(PyObject_CallMethodOneArg(expr_.ptr(), accessor.ptr(), index.ptr()));
  }
  py::object var2(int i) const {
    if (exact_) return rt::list_item(vars2_.ptr(), i);
    py::int_ index(i);
    return rt::steal(PyObject_CallMethodOneArg(expr_.ptr(), kGetVar2.ptr(), index.ptr()));
  }
  double coeff(int i) const {
    if (exact_) return rt::to_double(rt::list_item(coeffs_.ptr(), i));
    py::int_ index(i);
    return rt::to_double(
        rt::steal(PyObject_CallMethodOneArg(expr_.ptr(), kGetCoeff.ptr(), index.ptr())));
  }

 private:
  py::handle expr_;
  bool exact_;
  py::object coeffs_, vars_, vars2_;
};

// Arrays handed to the library for one call, sized once.
struct LinearArrays {
  std::vector<int> ind;
  std::vector<double> val;
};

// The matrix-form arguments of addMQConstr and setMObjective as library terms (building_mquad.cpp).
// `increasing`: the variable indices strictly increase, so no pair can repeat.
struct LinearTerms : LinearArrays {
  bool increasing = true;
};
struct QuadTerms {
  std::vector<int> row, col;
  std::vector<double> val;
  bool increasing = true;
};
// c and xc: nothing for c None; else c checked 1-D and against the length of self._createX(xc),
// each entry c[k] the term of xc[k]. With `row` (a quadratic row's terms), only the terms whose
// coefficient is not zero, and only their variables read (ElementIndices: each to belong to the
// model and to have a column already); else every term, each variable of xc read and checked to
// belong to the model.
std::optional<LinearTerms> linear_terms(py::handle self, const OwnershipTest &owner, py::handle c,
                                        py::handle xc, bool row, IndexMemo &memo);
// Q, xQ_L and xQ_R: nothing for Q None; else Q as float64 COO checked against the vectors'
// lengths, each stored entry (i, j, v) the term v * xQ_L[i] * xQ_R[j]. With `row`, only the
// variables of Q's stored entries are read (as linear_terms reads them); else every variable of
// both vectors, each checked to belong to the model.
std::optional<QuadTerms> quad_terms(py::handle self, const OwnershipTest &owner, py::handle Q,
                                    py::handle xQ_L, py::handle xQ_R, bool row, IndexMemo &memo);
// The first position from `k` on where the dense coefficients c[0..n) hold a term (not zero, of
// either sign; NaN counts as a term), or n.
int next_term(const double *c, int k, int n);
// Repeated terms merged and NaN refused by the library's clean-up calls.
void merge_linear_terms(LinearTerms &t);
void merge_quad_terms(QuadTerms &t);
// What addMQConstr does once its terms are read and merged: the row lin + quad (sense) rhs,
// named `name`, handed to the library, and its new QConstr.
py::object add_qconstr_row(py::handle self, LinearTerms &lin, QuadTerms &quad, py::handle sense,
                           double rhs, py::handle name);
// The flattened linear expression's constant and terms, read from its C fields; every variable
// must belong to this model and have a library index, else VelnorError(not_in_model_code,
// "Variable not in model").
double read_linear_fields(py::handle le, const OwnershipTest &owner, LinearArrays &out,
                          int not_in_model_code = VLN_ERROR_NOT_IN_MODEL);

}  // namespace building
}  // namespace vov::model
