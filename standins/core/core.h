// Shared declarations of the _core stand-in: process-wide state, type builders, small helpers.
#pragma once

#include <pybind11/pybind11.h>

#include <cmath>
#include <string>
#include <vector>

#include <Python.h>

#include "voviride/expr_layout.h"
#include "voviride/runtime/compat.h"
#include "voviride/runtime/errors.h"
#include "voviride/runtime/pyops.h"
#include "voviride/vln.h"

namespace py = pybind11;

namespace vovcore {
namespace rt = vov::rt;

// Py_IsFinalizing is public from 3.13 on; the GIL of older interpreters makes this equivalent.
#if PY_VERSION_HEX < 0x030D0000
inline int Py_IsFinalizing() {
  return _Py_IsFinalizing();
}
#endif

// Object kinds of the handle classes: positions in _core's per-kind tables. These are not the
// attribute layer's VLN_KIND_* codes (Var is 1 there, and SOS comes before QConstr); each kind's
// code is the typeenum of its table entry.
enum HandleKind { kVar = 0, kConstr, kQConstr, kSOS, kGenConstr, kNLConstr, kHandleKinds };

// Everything _core shares between its files. Written once while the module executes, read only
// afterwards; the default environment is the one exception and has its own lock.
struct CoreState {
  PyObject *module = nullptr;
  PyTypeObject *env_type = nullptr;
  PyTypeObject *logdata_type = nullptr;
  PyTypeObject *velnor_type = nullptr;
  PyTypeObject *handle_types[kHandleKinds] = {};
  PyTypeObject *linexpr_type = nullptr;
  PyTypeObject *term_buffer_type = nullptr;    // _TermBuffer (not in the module's namespace)
  PyTypeObject *linexpr_tail_type = nullptr;   // _LinExprTail (not in the module's namespace)
  PyTypeObject *quadexpr_tail_type = nullptr;  // _QuadExprTail (not in the module's namespace)
  PyObject *float_one = nullptr;               // 1.0, the coefficient of a Var added to a sum
  PyObject *float_minus_one = nullptr;         // -1.0, of a Var subtracted
  PyTypeObject *quadexpr_type = nullptr;
  PyTypeObject *tempconstr_type = nullptr;
  PyTypeObject *tree_type = nullptr;       // _ExprTree
  PyTypeObject *nlexpr_type = nullptr;     // NLExpr (a Python class made at load)
  PyObject *velnor_error = nullptr;        // voviride._exception.VelnorError
  PyObject *str_propio = nullptr;          // "voviride._propio"
  PyObject *str_getattr = nullptr;         // "_getattr"
  PyObject *str_setattr = nullptr;         // "_setattr"
  PyObject *str_X = nullptr;               // "X"
  PyObject *str_linexpr = nullptr;         // "LinExpr", read from the namespace by tupledict.sum
  PyObject *str_array_priority = nullptr;  // "__array_priority__"
  // The matrix module and its classes that a TempConstr's left side is tested against.
  PyObject *str_tensorkit = nullptr;     // "voviride._tensorkit"
  PyObject *str_matrix_classes[4] = {};  // "MVar", "MLinExpr", "MQuadExpr", "MNLExpr"
  // Fields of the Model and of its CallbackClass that the solve trampoline writes or reads.
  PyObject *str_model_callback = nullptr;  // "_callback"
  PyObject *str_usercallback = nullptr;    // "_usercallback"
  PyObject *str_cbdata = nullptr;          // "_cbdata"
  PyObject *str_where = nullptr;           // "_where"
  PyObject *str_sol = nullptr;             // "_sol"
  PyObject *str_noderel = nullptr;         // "_noderel"
  PyObject *str_setsol = nullptr;          // "_setsol"
  PyObject *str_exception = nullptr;       // "_exception"
  // The console writer's road to sys.stdout.
  PyObject *sys_module = nullptr;       // sys
  PyObject *str_stdout = nullptr;       // "stdout"
  PyObject *str_write = nullptr;        // "write"
  PyObject *sense_le = nullptr;         // "<"
  PyObject *sense_ge = nullptr;         // ">"
  PyObject *sense_eq = nullptr;         // "="
  PyObject *sense_indicator = nullptr;  // "I"
  PyObject *default_env = nullptr;
#if PY_VERSION_HEX >= 0x030D0000
  PyMutex default_env_lock = {};
#endif
};

extern CoreState g_state;

// Builders called once by the module's exec step; each returns false with an error set.
bool init_logdata(PyObject *module);
bool init_env(PyObject *module);
bool init_handles(PyObject *module);
bool init_linexpr(PyObject *module);
bool init_quadexpr(PyObject *module);
bool init_tempconstr(PyObject *module);
bool init_callbacks(PyObject *module);
bool init_nlexpr(PyObject *module);
bool init_pyclasses(PyObject *module);
// The C base of tupledict (_c_dict) and the pattern helper of tuplelist; called by
// init_pyclasses before the Python-level classes are made.
bool init_tupledict_base(PyObject *module);

[[noreturn]] inline void throw_python() {
  throw py::error_already_set();
}

inline py::object steal_or_throw(PyObject *obj) {
  if (obj == nullptr) throw_python();
  return py::reinterpret_steal<py::object>(obj);
}

// PySequence_Fast(obj, message) whose items stay put: the caller's list is copied to a tuple, since
// user code run on its items (a coefficient's __float__) or another thread may change it while
// they are read as borrowed references.
inline py::object fixed_sequence(PyObject *obj, const char *message) {
  py::object seq = steal_or_throw(PySequence_Fast(obj, message));
  if (seq.ptr() == obj && PyList_Check(obj)) seq = steal_or_throw(PyList_AsTuple(obj));
  return seq;
}

// --- environments (env.cpp, params.cpp, logdata.cpp) -----------------------------------------

// The library environment of an Env (null once closed); the library checks stale handles.
VLNenv *env_handle(PyObject *env);
bool is_env(PyObject *obj);

// Parameter methods of Env.
PyObject *env_setparam(PyObject *self, PyObject *args);
PyObject *env_getparam(PyObject *self, PyObject *name);
PyObject *env_resetparams(PyObject *self, PyObject *);
PyObject *env_getparaminfo(PyObject *self, PyObject *name);
PyObject *env_paramlist(PyObject *self, PyObject *pattern);
PyObject *env_getchangelist(PyObject *self, PyObject *);
// _setup_nosignals() and _reset_nosignals() (interrupts.cpp): on the main thread, a Ctrl-C
// stops the library model that the Env's _logcbdata.cmodel names between the two instead of
// raising KeyboardInterrupt.
PyObject *env_setup_nosignals(PyObject *self, PyObject *);
PyObject *env_reset_nosignals(PyObject *self, PyObject *);
// Registers the fork handlers of the Ctrl-C handling; false with the error set.
bool init_interrupts();

// Brackets the Python code of a solve or tuning callback: while it runs on the main thread during
// a call begun by _setup_nosignals, a Ctrl-C is the interpreter's own (KeyboardInterrupt in the
// callback). end() returns -1 with the exception set when such a signal raises once the callback
// returned.
class CallbackInterrupts {
 public:
  CallbackInterrupts();
  ~CallbackInterrupts();
  CallbackInterrupts(const CallbackInterrupts &) = delete;
  CallbackInterrupts &operator=(const CallbackInterrupts &) = delete;
  int end();

 private:
  bool counted_ = false;
};

// A new LogCallbackData, registered as live until it is freed.
PyObject *new_logdata();
// New reference to the hook of the LogCallbackData at `address`, or null (no error set) when no
// live object is there or it has no hook. Safe for any address.
PyObject *logdata_callback_ref(const void *address);

// --- expressions (linexpr.cpp, quadexpr.cpp) -------------------------------------------------

// The collector and the small expressions (tracking.cpp). Element-wise rows build millions of
// expressions of a few terms, and the comparisons that hold them live until the rows are added:
// walking them made up a third of such a build. An expression of the exact class whose terms are
// floats and Var handles (objects the collector does not know), with cont_ref None, cannot be
// part of a cycle, so it and its lists are left to reference counting alone, as CPython leaves
// such tuples; only where the interpreter lock guards the tracking state.
//
// settle_tracking: untracks a LinExpr or QuadExpr just made by an operator when nothing it holds
// can lead back to it (a QuadExpr with its linear part); anything else is left as it is.
void settle_tracking(PyObject *expr);
// Tracks an expression again, with its lists (and a QuadExpr's linear part).
void track_expr(PyObject *expr);
// Tracks an untracked expression again before `operand`'s value goes into it, unless the operand
// holds nothing the collector knows (a number, a Var, an untracked expression): the change that
// would let the expression reach a cycle hands it back to the collector first.
void track_for_operand(PyObject *expr, PyObject *operand);
// Untracks a new TempConstr of the exact class whose sides hold nothing the collector must walk.
void settle_tempconstr_tracking(PyObject *tc);

// The operand kinds the expression operators accept; anything else gives NotImplemented.
enum class Operand { kNumber, kVar, kLinExpr, kQuadExpr, kOther };

Operand classify(PyObject *obj);
bool is_var(PyObject *obj);
bool is_linexpr(PyObject *obj);
bool is_quadexpr(PyObject *obj);
// Converts a number operand (classify() == kNumber) to a double, throwing on failure.
double number_value(PyObject *obj);

// Term-list access shared by the expression types.
inline py::object borrow(PyObject *obj) {
  return py::reinterpret_borrow<py::object>(obj);
}

// v times a scaling factor mult. A zero stays zero under a factor that is not finite: a term or
// constant of zero has nothing to scale, and the NaN of 0 * inf would make the model refuse a NaN
// constant instead of the infinite coefficient that the factor gave the other terms.
inline double scaled_by(double mult, double v) {
  return v == 0.0 && !std::isfinite(mult) ? v : mult * v;
}

inline double list_double(PyObject *list, Py_ssize_t i) {
  return number_value(rt::list_item(list, i).ptr());
}

// The term number `arg` of a getter, checked against the n terms; `out_of_range` is the
// IndexError's text.
inline Py_ssize_t term_index(PyObject *arg, Py_ssize_t n, const char *out_of_range) {
  Py_ssize_t i = PyNumber_AsSsize_t(arg, PyExc_IndexError);
  if (i == -1 && PyErr_Occurred()) throw_python();
  if (i < 0 || i >= n) {
    PyErr_SetString(PyExc_IndexError, out_of_range);
    throw_python();
  }
  return i;
}

// One level of the interpreter's recursion limit, for code that recurses once per link of a
// chain; `where` ends the RecursionError's text.
class RecursionLevel {
 public:
  explicit RecursionLevel(const char *where) {
    if (Py_EnterRecursiveCall(where)) throw_python();
  }
  ~RecursionLevel() {
    rt::hold_unless_attached();
    Py_LeaveRecursiveCall();
  }
  RecursionLevel(const RecursionLevel &) = delete;
  RecursionLevel &operator=(const RecursionLevel &) = delete;
};

// Reads a deferred addend `cont` of an expression through read(), under cont's section (another
// thread may hold it too) and one level of the interpreter's recursion limit, since a chain of
// addends recurses once per link; `where` ends the RecursionError's text.
template <class Read>
void read_deferred(PyObject *cont, const char *where, Read &&read) {
  RecursionLevel level(where);
  rt::CriticalSection cs(cont);
  read();
}

// Folds the deferred addend `cont` into the expression whose cont_ref field is `field`: the field
// is None while read() adds cont's value under cont's section, and holds cont again when that
// fails, so the expression's value never changes on an error.
template <class Read>
void fold_deferred(PyObject **field, py::object cont, Read &&read) {
  Py_SETREF(*field, Py_NewRef(Py_None));
  try {
    rt::CriticalSection cs(cont.ptr());
    read();
  } catch (...) {
    rt::hold_if_thread_exit();  // the interpreter ending the thread: no clean-up
    Py_SETREF(*field, cont.release().ptr());
    throw;
  }
}

// How a term shows a variable in texts: its VarName when readable, else C<index>.
std::string var_label(PyObject *v);

// New empty expressions.
py::object new_linexpr();
py::object new_quadexpr();
// coeff * var for a Var as a new LinExpr of that one term, as adding it to an empty expression
// makes it; coeff_obj, when not null, is an exact float of the value coeff, kept as the
// coefficient instead of a new float.
py::object linexpr_var_term(PyObject *var, double coeff, PyObject *coeff_obj);
// Adds mult * operand (number, Var, LinExpr) to the linear expression le in place.
void linexpr_add_operand(PyObject *le, PyObject *operand, double mult);
// Terms that long running sums share (linexpr.cpp): a coefficient list, a variable list and, for
// quadratic terms, a second variable list; or one term.
struct TermLists {
  py::object coeffs, vars, vars2;
  PyObject *coeff = nullptr;  // borrowed; one term when set
  PyObject *var = nullptr;    // borrowed
  PyObject *var2 = nullptr;   // borrowed
  Py_ssize_t size() const {
    if (coeff != nullptr) return 1;
    return coeffs ? PyList_GET_SIZE(coeffs.ptr()) : 0;
  }
};
// The cont_ref of a QuadExpr whose quadratic terms are shared with other sums.
bool is_quad_tail(PyObject *obj);
// The terms a tail stands for, as new lists.
TermLists tail_terms(PyObject *tail);
// Puts the shared terms in front of the first count of coeffs, vars, vars2 (the lists of the
// holder whose tail they were); on failure the lists are as they were.
void insert_shared_terms(const TermLists &shared, PyObject *const *lists, int count);
// The tail of a sum whose terms are those of `tail` (None or a tail), then own, then added: the
// same buffer extended when tail's terms end where it ends, else a new one; a null object when
// there are too few terms to share.
py::object shared_tail(py::handle tail, const TermLists &own, const TermLists &added,
                       bool quadratic);
// a + sign * b for a QuadExpr a and a number, Var, LinExpr or QuadExpr b, sharing a long a's
// quadratic terms (quadexpr.cpp); a null object as for linexpr_sum_shared.
py::object quadexpr_sum_shared(PyObject *a, PyObject *b, Operand kb, double sign);
// a + sign * b for a LinExpr a and a number, Var or LinExpr b (kind kb) as a new LinExpr that
// shares a long a's terms instead of copying them; a null object when a is short or its parts
// cannot be shared, and the caller builds the sum by copying.
py::object linexpr_sum_shared(PyObject *a, PyObject *b, Operand kb, double sign);
// Hands the terms of `tail` to the holder whose `count` lists (all empty) are `lists`, without a
// copy, when nothing else holds the tail (the holder's field is its one reference), its buffer or
// the buffer's lists, and the tail owns the whole buffer: the lists are swapped, and the buffer,
// freed with the tail once the holder drops it, takes the empty ones. False, nothing changed,
// otherwise, and always where no interpreter lock makes the reference counts exact.
bool take_whole_buffer(PyObject *tail, PyObject **const *lists, int count);
// The tail of `tail`'s terms and one more (items: its coefficient, variable and, for quadratic
// terms, second variable), appended to the shared buffer when tail's terms end where the buffer
// ends; a null object, nothing changed, when another sum went on from that prefix.
py::object tail_plus_term(PyObject *tail, PyObject *const *items);
// Whether le is a LinExpr of the exact class with no terms in its lists and a cont_ref of None or
// shared terms; its constant and cont_ref (a new reference) then.
bool linexpr_without_own_terms(PyObject *le, double *constant, py::object *cont);
// a + sign * v for a running total a of the exact class whose terms all lie in a shared tail and
// a Var v, sign +-1: v's term appended to the shared buffer when a's terms end where it ends, as
// a new LinExpr. Null (no error set) when a is not such a total, and the caller takes the
// general road. This is the step of Python's sum() over variables.
PyObject *linexpr_total_plus_var(PyObject *a, PyObject *v, double sign);
// a + sign * b for a running total a of the exact class whose quadratic terms all lie in a shared
// tail and whose linear part has none of its own, and a QuadExpr b of one quadratic term and a
// constant (a product of two variables), sign +-1; null (no error set) otherwise, as for
// linexpr_total_plus_var.
PyObject *quadexpr_total_plus_term(PyObject *a, PyObject *b, double sign);
// In-place forms of LinExpr._flatten, _normalize and _mul; each takes le's section.
void linexpr_flatten(PyObject *le);
void linexpr_normalize(PyObject *le);
void linexpr_scale(PyObject *le, double mult);
// Adds one term (number, Var) or one per position of two sequences to le, in place.
void linexpr_add_terms(PyObject *le, PyObject *coeffs, PyObject *vars);
// Adds mult * operand (number, Var, LinExpr, QuadExpr) to the quadratic expression qe in place.
void quadexpr_add_operand(PyObject *qe, PyObject *operand, double mult);
// The product of two linear operands (Var or LinExpr) as a new QuadExpr.
py::object linear_product(PyObject *a, PyObject *b);
// The rich comparison shared by Var and the expression classes: a TempConstr for <=, >=, ==
// against a number or an expression (== also against a list or tuple), NotImplemented otherwise.
PyObject *expr_compare(PyObject *self, PyObject *other, int op);

// Binary number slots shared by Var, LinExpr and QuadExpr.
PyObject *expr_add(PyObject *a, PyObject *b);
PyObject *expr_sub(PyObject *a, PyObject *b);
PyObject *expr_mul(PyObject *a, PyObject *b);
PyObject *expr_truediv(PyObject *a, PyObject *b);
PyObject *expr_pow(PyObject *a, PyObject *b, PyObject *mod);
PyObject *expr_neg(PyObject *a);
// A type's slot list: `own`, then (when `numbers`) the number slots above with power and
// negation, then the closing zero slot.
std::vector<PyType_Slot> slot_list(std::vector<PyType_Slot> own, bool numbers);

// a <opcode> b as a new NLExpr over the trees the operands stand for now (nlexpr.cpp).
py::object nl_binary(long opcode, PyObject *a, PyObject *b);
bool is_nlexpr(PyObject *obj);
// `other op expr` for an NLExpr expr and a Var, LinExpr or QuadExpr other: the TempConstr that
// expr's reflected comparison gives (expr on the left, the sense swapped).
py::object nl_reflected_compare(PyObject *expr, PyObject *other, int op);

// A new TempConstr (tempconstr.cpp); `same` is its truth value when it is an equality.
py::object new_tempconstr(PyObject *lhs, PyObject *sense, PyObject *rhs, bool same);
// A new TempConstr whose left side is the one-term LinExpr 1.0 * var of a Var of the exact class,
// made when _lhs is first read; until then the field holds the Var, which the direct row readers
// take as it stands.
py::object new_var_tempconstr(PyObject *var, PyObject *sense, PyObject *rhs, bool same);

}  // namespace vovcore
