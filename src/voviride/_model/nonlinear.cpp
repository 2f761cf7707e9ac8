// Nonlinear constraints, nonlinear general constraints and the nonlinear objective, over the one
// writer and the one reader of the expression-tree arrays (nonlinear_trees.h).
#include <cstring>
#include <deque>
#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "general.h"
#include "nonlinear.h"
#include "nonlinear_trees.h"

namespace vov::model {
namespace {

using building::bytes_data;
using nltrees::FastTreeWriter;
using nltrees::opcodes_as_built;
using nltrees::read_tree;
using nltrees::TreeArrays;
using nltrees::write_tree;

// _coerce_into_nlexpr(obj), through the module namespace.
py::object coerce_into_nlexpr(py::handle obj) {
  return rt::steal(PyObject_CallOneArg(rt::global(kCoerceIntoNLExpr).ptr(), obj.ptr()));
}

bool instance_of(py::handle obj, const rt::Name &cls) {
  return rt::is_instance(obj, rt::global(cls));
}

// The three items of expr._to_array_repr() (or expr._root._to_array_repr()), as a tuple.
py::tuple array_repr(py::handle expr, bool through_root) {
  py::object owner = through_root ? get(expr, kRoot) : py::reinterpret_borrow<py::object>(expr);
  py::object items = get(owner, kToArrayRepr)();
  py::tuple t = rt::steal(PySequence_Tuple(items.ptr())).cast<py::tuple>();
  if (PyTuple_GET_SIZE(t.ptr()) != 3) {
    rt::raise(PyExc_ValueError, "expected 3 values to unpack (got %zd)", PyTuple_GET_SIZE(t.ptr()));
  }
  return t;
}

// The library index of a nonlinear constraint handle of this model: an NLConstr, or a
// one-element MNLConstr through item(). A handle of another model or a negative index is not
// in this model.
int nlconstr_index(py::handle self, py::handle nlc_in) {
  py::object nlc = py::reinterpret_borrow<py::object>(nlc_in);
  if (instance_of(nlc, kMNLConstr)) nlc = get(nlc, kItem)();
  if (!instance_of(nlc, kNLConstrClass)) {
    py::str text(nlc);
    rt::raise(PyExc_TypeError, "%U is not a nonlinear constraint", text.ptr());
  }
  py::object mine = get(self, kCModelName);
  py::object theirs = get(nlc, kCModelName);
  int index = rt::to_int(get(nlc, kCIndexName)());
  if (theirs.is(py::none()) || !theirs.is(mine) || index < 0) {
    rt::raise_global(kVelnorErrorName, VLN_ERROR_NOT_IN_MODEL, "Nonlinear constraint not in model");
  }
  return index;
}

// The one-dimensional chunks of one step of an external-loop iterator over object arrays, the
// last one written: their items read and written in place when every chunk is an object array,
// by item access otherwise.
class ObjectChunks {
 public:
  ObjectChunks(py::handle step, Py_ssize_t count) : step_(step) {
    for (Py_ssize_t j = 0; j < count; ++j) {
      PyObject *chunk = PyTuple_GET_ITEM(step.ptr(), j);
      const Py_buffer &v = views_.emplace_back().view();
      int flags = j == count - 1 ? PyBUF_RECORDS : PyBUF_RECORDS_RO;
      if (!views_.back().try_acquire(chunk, flags) || v.ndim != 1 ||
          v.itemsize != static_cast<Py_ssize_t>(sizeof(PyObject *)) || v.format == nullptr ||
          std::string_view(v.format) != "O") {
        views_.clear();
        break;
      }
    }
    size_ = rt::check(PyObject_Length(PyTuple_GET_ITEM(step.ptr(), 0)));
  }
  Py_ssize_t size() const { return size_; }

  // Item i of chunk j, a new reference.
  py::object get(Py_ssize_t j, Py_ssize_t i) const {
    if (views_.empty()) return rt::steal(PySequence_GetItem(chunk(j), i));
    return py::reinterpret_borrow<py::object>(*slot(j, i));
  }
  // Item i of chunk j = value.
  void set(Py_ssize_t j, Py_ssize_t i, py::handle value) const {
    if (views_.empty()) {
      rt::check(PySequence_SetItem(chunk(j), i, value.ptr()));
      return;
    }
    PyObject **item = slot(j, i);
    Py_XSETREF(*item, Py_NewRef(value.ptr()));
  }

 private:
  PyObject *chunk(Py_ssize_t j) const { return PyTuple_GET_ITEM(step_.ptr(), j); }
  PyObject **slot(Py_ssize_t j, Py_ssize_t i) const {
    const Py_buffer &v = views_[static_cast<size_t>(j)].view();
    return reinterpret_cast<PyObject **>(static_cast<char *>(v.buf) + i * v.strides[0]);
  }

  py::handle step_;
  std::deque<rt::Buffer> views_;  // a deque: the views stay where they were made
  Py_ssize_t size_ = 0;
};

// One constraint per element of `inputs` (object arrays of one shape, never broadcast), in
// NumPy's iteration order, named prefix[i,j] when `name` is true (else the empty name): `add`
// receives each element of every input and the element's name and returns the new handle, which
// lands at the element's position of the result, wrapped by the class `result_cls`.
template <typename Add>
py::object add_per_element(const py::list &inputs, py::handle name, const rt::Name &result_cls,
                           Add &&add) {
  py::module_ np = py::module_::import("numpy");
  py::object shape = inputs[inputs.size() - 1].attr("shape");
  py::object out = np.attr("empty")(py::arg("dtype") = "O", py::arg("shape") = shape);
  if (out.attr("size").cast<Py_ssize_t>() == 0) return rt::global(result_cls)(out);
  py::object namearr;
  if (rt::truth(name)) {
    py::object names = rt::global(kNdIndexedNames)(py::str(name), shape);
    namearr = np.attr("array")(names, py::arg("dtype") = "O").attr("reshape")(shape);
  } else {
    namearr = np.attr("array")("", py::arg("dtype") = "O");
  }
  py::list ops;
  py::list op_flags;
  for (py::handle input : inputs) {
    ops.append(input);
    op_flags.append(py::make_tuple("readonly", "no_broadcast"));
  }
  ops.append(namearr);
  op_flags.append(py::make_tuple("readonly"));
  ops.append(out);
  op_flags.append(py::make_tuple("writeonly", "no_broadcast"));
  py::list flags;
  for (const char *f : {"refs_ok", "external_loop", "reduce_ok", "buffered"}) flags.append(f);
  py::object it = np.attr("nditer")(ops, py::arg("flags") = flags, py::arg("op_flags") = op_flags);
  const Py_ssize_t k = static_cast<Py_ssize_t>(inputs.size());
  within_nditer(it, [&](py::handle entered) {
    std::vector<py::object> elements(static_cast<size_t>(k));
    for (py::handle step : entered) {
      ObjectChunks chunks(step, k + 2);
      for (Py_ssize_t i = 0; i < chunks.size(); ++i) {
        for (Py_ssize_t j = 0; j < k; ++j) elements[static_cast<size_t>(j)] = chunks.get(j, i);
        py::object handle = add(elements, chunks.get(k, i));
        chunks.set(k + 1, i, handle);
      }
    }
  });
  return rt::global(result_cls)(out);
}

}  // namespace

// ---- the one writer and the one adder of nonlinear rows ----------------------------------------

namespace {

// A nonlinear row as the library takes it beside its tree: a constraint `tree sense rhs`, or a
// general constraint `resvar = tree` (resvar's column `resind`).
struct NLRow {
  bool general = false;
  char sense = 0;
  double rhs = 0.0;
  int resind = -1;
};

// The sense's first character, the one byte the library takes; a sense that is no text is refused.
char nlconstr_sense(py::handle sense) {
  if (!PyUnicode_Check(sense.ptr())) rt::raise(PyExc_TypeError, "Sense must be a string");
  return building::first_char_code(sense);
}

// The constraint row `sense rhs`, the sense checked before the right-hand side.
NLRow constraint_row(py::handle sense, py::handle rhs) {
  NLRow row;
  row.sense = nlconstr_sense(sense);
  if (PyFloat_CheckExact(rhs.ptr())) {
    row.rhs = PyFloat_AS_DOUBLE(rhs.ptr());
  } else if (general::is_scalar(rhs)) {
    row.rhs = PyFloat_AS_DOUBLE(rt::to_float(rhs).ptr());
  } else {
    rt::raise(PyExc_TypeError, "RHS must be numeric");
  }
  return row;
}

NLRow general_row(int resind) {
  NLRow row;
  row.general = true;
  row.resind = resind;
  return row;
}

// The nonlinear rows (and the objective's tree) of one call of a Model: the one writer of a
// row's arrays, from the Python sequences or from the nodes of a tree, and the one adder, which
// every road of the constraint, general-constraint and objective members takes. What they ask
// the Model is asked once per call, when first needed: the set-up of its handle caches before a
// tree is written, its capsule and ownership test when variable nodes are resolved, the class
// and cache of the new handles when a row is added.
class NLRows {
 public:
  explicit NLRows(py::handle self) : model_(self) {}
  // With the Model's dictionary as already read.
  explicit NLRows(const building::ModelView &model) : model_(model) {}
  NLRows(const NLRows &) = delete;
  NLRows &operator=(const NLRows &) = delete;

  // The tree of the next row, read from its nodes (FastTreeWriter::read or piece by piece).
  FastTreeWriter writer;

  // Sets up the Model's handle caches, once.
  void set_up() {
    if (set_up_) return;
    building::ensure_setup(model_);
    set_up_ = true;
  }

  // The arrays of Python sequences (opcode, data, parent), after the set-up.
  TreeArrays write(py::handle opcode, py::handle data, py::handle parent) {
    set_up();
    return write_tree(model_.self(), opcode, data, parent);
  }

  // The writer's arrays with the columns of its variable nodes, after the set-up. Variables that
  // hold the capsule of a Model of this module's own class are told without a Python call; any
  // other takes the ownership test, which raises for a variable not in this model.
  const TreeArrays &resolved() {
    set_up();
    if (!model_.plain() || !writer.resolve_in(cmodel().ptr())) {
      if (!owner_) owner_.emplace(model_.self());
      writer.resolve(*owner_);
    }
    return writer.arrays;
  }

  // Adds the row of tree `t` to the library and returns its new pending handle (an NLConstr, or
  // a GenConstr for a general constraint), appended to the Model's cache of that kind.
  py::object add(const TreeArrays &t, const NLRow &row, py::handle name) {
    // An ASCII text without a NUL is its own UTF-8 encoding: no bytes object to make.
    const char *name_text = nullptr;
    Py_ssize_t name_size = -1;
    if (PyUnicode_CheckExact(name.ptr()) && PyUnicode_IS_ASCII(name.ptr())) {
      name_text = PyUnicode_AsUTF8AndSize(name.ptr(), &name_size);
      if (name_text == nullptr) PyErr_Clear();  // the bytes road below meets the same failure
    }
    py::object name_b;
    if (name_text == nullptr || std::strlen(name_text) != static_cast<size_t>(name_size)) {
      name_b = general::text_bytes(name);
      name_text = bytes_data(name_b);
    }
    VLNmodel *model = live_capsule(cmodel());
    const Handles &handles = handles_of(row.general ? kGenConstr : kNLConstr);
    int rc = row.general ? VLNaddgenconstrNL(model, name_text, row.resind, t.size(),
                                             t.opcode.data(), t.data.data(), t.parent.data())
                         : VLNaddnlconstr(model, t.size(), t.opcode.data(), t.data.data(),
                                          t.parent.data(), row.sense, row.rhs, name_text);
    if (rc != 0) rt::raise_global(kVelnorErrorName, rc, model_.self());
    py::object handle = building::make_handle(handles.cls, cmodel(), pending_);
    building::append_to_cache(handles.cache, handle);
    return handle;
  }

 private:
  // The class and cache of the new handles of one kind.
  struct Handles {
    py::object cls;
    py::object cache;
  };

  // The class and cache of kind k (kNLConstr or kGenConstr), read once, before the first row
  // of that kind goes to the library.
  const Handles &handles_of(Kind k) {
    Handles &h = handles_[k == kGenConstr ? 1 : 0];
    if (!h.cls) {
      h.cls = rt::global(kKindInfo[k].cls);
      h.cache = model_.attr(kKindInfo[k].cache);
    }
    return h;
  }

  // self._cmodel, read once.
  const py::object &cmodel() {
    if (!cmodel_) cmodel_ = model_.attr(kCModelName);
    return cmodel_;
  }

  building::ModelView model_;
  bool set_up_ = false;
  py::object cmodel_;
  std::optional<building::OwnershipTest> owner_;
  Handles handles_[2];  // of the constraints, of the general constraints
  py::int_ pending_{-1};
};

}  // namespace

py::object model_add_nlconstr_adv(py::handle self, py::handle opcode, py::handle data,
                                  py::handle parent, py::handle sense, py::handle rhs,
                                  py::handle name) {
  NLRows rows(self);
  TreeArrays t = rows.write(opcode, data, parent);
  return rows.add(t, constraint_row(sense, rhs), name);
}

namespace {

// self.addNLConstrAdv(*arrays, sense, rhs, name), the body called directly unless a subclass
// replaced the member.
py::object call_add_nlconstr_adv(py::handle self, const py::tuple &arrays, py::handle sense,
                                 py::handle rhs, py::handle name) {
  if (building::plain_member(self, kAddNLConstrAdv)) {
    return model_add_nlconstr_adv(self, arrays[0], arrays[1], arrays[2], sense, rhs, name);
  }
  return get(self, kAddNLConstrAdv)(arrays[0], arrays[1], arrays[2], sense, rhs, name);
}

// Whether trees may go to the library through the fast writer rather than through
// self.addNLConstrAdv: only when that member is this module's own.
bool fast_road(py::handle self) {
  return building::plain_member(self, kAddNLConstrAdv) && opcodes_as_built();
}

// The constraint `tree sense rhs` of the tree in the writer of `rows` (the work of
// addNLConstrAdv on the tree's arrays).
py::object add_written(NLRows &rows, py::handle sense, py::handle rhs, py::handle name) {
  const TreeArrays &t = rows.resolved();
  return rows.add(t, constraint_row(sense, rhs), name);
}

// The constraint `tree sense rhs` through the fast road, or null when the tree is not for that
// road.
py::object add_tree_fast(NLRows &rows, PyObject *tree, py::handle sense, py::handle rhs,
                         py::handle name) {
  if (!rows.writer.read(tree)) return py::object();
  return add_written(rows, sense, rhs, name);
}

// Reads the tree of `expr` with `writer` when `expr` is an exact NLExpr, `member` (the adder its
// arrays would go to) is the Model's own and the tree is one for the fast writer; `root` keeps
// the tree alive. False: the arrays take the Python road.
bool read_expr_fast(py::handle self, const rt::Name &member, py::handle expr,
                    FastTreeWriter &writer, py::object &root) {
  if (Py_TYPE(expr.ptr()) != g_state.nlexpr || !building::plain_member(self, member) ||
      !opcodes_as_built()) {
    return false;
  }
  root = py::reinterpret_steal<py::object>(VovNLExpr_GetRootRef(expr.ptr()));
  return root && writer.read(root.ptr());
}

// self.addNLConstrAdv(*expr._root._to_array_repr(), sense, rhs, name).
py::object add_expr(py::handle self, py::handle expr, py::handle sense, py::handle rhs,
                    py::handle name) {
  NLRows rows(self);
  py::object root;
  if (read_expr_fast(self, kAddNLConstrAdv, expr, rows.writer, root)) {
    return add_written(rows, sense, rhs, name);
  }
  py::tuple t = array_repr(expr, true);
  return call_add_nlconstr_adv(self, t, sense, rhs, name);
}

}  // namespace

py::object model_add_nlconstr(py::handle self, py::handle lhs, py::handle sense, py::handle rhs,
                              py::handle name) {
  py::object expr = coerce_into_nlexpr(lhs);
  return add_expr(self, expr, sense, rhs, name);
}

namespace {

// An exact _core expression or variable: _isscalar refuses them (they have no float conversion),
// and asking it would raise and swallow an exception.
bool is_core_expression(py::handle obj) {
  PyTypeObject *type = Py_TYPE(obj.ptr());
  return type == g_state.nlexpr || type == g_state.linexpr || type == g_state.quadexpr ||
         type == g_state.handles[kVar];
}

}  // namespace

namespace {

// The node that an exact Var or an exact NLExpr stands for in a difference: the variable itself
// (`is_var`) or the expression's root; false for anything else.
bool difference_operand(py::handle side, py::object &node, bool &is_var) {
  PyTypeObject *type = Py_TYPE(side.ptr());
  is_var = type == g_state.handles[kVar];
  if (is_var) {
    node = py::reinterpret_borrow<py::object>(side);
    return true;
  }
  if (type != g_state.nlexpr) return false;
  node = py::reinterpret_steal<py::object>(VovNLExpr_GetRootRef(side.ptr()));
  return node && Py_TYPE(node.ptr()) == g_state.exprtree;
}

// The tree of `left - right` for the nodes difference_operand read, written into `writer`; false
// when a side's tree is not one for the writer.
bool write_difference(FastTreeWriter &writer, const py::object &left, bool left_var,
                      const py::object &right, bool right_var) {
  writer.begin();
  writer.add_operator(VLN_OPCODE_MINUS, -1);
  auto write = [&](const py::object &node, bool is_var) {
    return is_var ? writer.add_var(node.ptr(), 0) : writer.add_tree(node.ptr(), 0);
  };
  return write(left, left_var) && write(right, right_var);
}

// `lhs - rhs sense 0` for an exact NLExpr and an exact Var or NLExpr (either way round), with the
// tree of the difference that the subtraction would make written straight from the two sides.
// Null when the sides or their trees are not for the fast road.
py::object add_scalar_difference_fast(py::handle self, py::handle lhs, py::handle sense,
                                      py::handle rhs, py::handle name) {
  py::object left, right;
  bool left_var = false, right_var = false;
  if (!difference_operand(lhs, left, left_var) || !difference_operand(rhs, right, right_var) ||
      (left_var && right_var) || !fast_road(self)) {
    return {};
  }
  NLRows rows(self);
  if (!write_difference(rows.writer, left, left_var, right, right_var)) return {};
  return add_written(rows, sense, py::float_(0.0), name);
}

}  // namespace

py::object model_add_one_nlconstr(py::handle self, py::handle lhs, py::handle sense, py::handle rhs,
                                  py::handle name) {
  py::object expr;
  py::object value;
  if (!is_core_expression(rhs) && general::is_scalar(rhs)) {
    expr = coerce_into_nlexpr(lhs);
    value = rt::to_float(rhs);
  } else if (py::object handle = add_scalar_difference_fast(self, lhs, sense, rhs, name)) {
    return handle;
  } else {
    expr = coerce_into_nlexpr(rt::steal(PyNumber_Subtract(lhs.ptr(), rhs.ptr())));
    value = py::float_(0.0);
  }
  return add_expr(self, expr, sense, value, name);
}

// ---- the direct element road of addConstr ----------------------------------------------------
//
// `y == exp(x)` added one comparison at a time is what element-wise nonlinear models do by the
// hundred thousand. Such a comparison is read here from the TempConstr's fields and its tree
// written straight into the library's arrays: the same tree, sense, right-hand side and name that
// addConstr's general road hands the library through _add_one_nlconstr, without reading the
// comparison's attributes, the class tests of the matrix kinds and the Model's members one by
// one. Anything this road does not take declines before any change, and the general road then
// produces its own result or error.

namespace {

// Whether the Model's own members answer for the general road's steps: self is an instance of
// this module's Model whose dictionary replaces none of the members that road calls, and the
// opcodes are the ones the writer was built with.
bool direct_nl_model(const building::ModelView &model) {
  return model.plain() && !model.overrides(kAddOneNLConstr) && !model.overrides(kAddNLConstrAdv) &&
         !model.overrides(kSetupName) && opcodes_as_built();
}

}  // namespace

py::object add_direct_nl_comparison(py::handle self, py::handle tc, py::handle name) {
  if (g_state.tempconstr == nullptr || Py_TYPE(tc.ptr()) != g_state.tempconstr) return {};
  py::object lhs, sense, rhs;
  {
    rt::CriticalSection lock(tc.ptr());
    auto *t = reinterpret_cast<VovTempConstrObject *>(tc.ptr());
    if (t->matrix_pending || t->var_lhs || t->lhs == nullptr || t->sense == nullptr ||
        t->rhs == nullptr || Py_TYPE(t->lhs) != g_state.nlexpr) {
      return {};
    }
    lhs = py::reinterpret_borrow<py::object>(t->lhs);
    sense = py::reinterpret_borrow<py::object>(t->sense);
    rhs = py::reinterpret_borrow<py::object>(t->rhs);
  }
  // The sense's first character is the library's one byte (an exact, nonempty text).
  if (!PyUnicode_CheckExact(sense.ptr()) || PyUnicode_GET_LENGTH(sense.ptr()) == 0) return {};
  const char sense_char = static_cast<char>(PyUnicode_READ_CHAR(sense.ptr(), 0) & 0xFF);
  // An exact NLExpr on the left; an exact Var, an exact NLExpr or a number on the right.
  py::object left, right;
  bool left_var = false, right_var = false;
  const bool number = Py_IS_TYPE(rhs.ptr(), &PyFloat_Type) || Py_IS_TYPE(rhs.ptr(), &PyLong_Type);
  if (!difference_operand(lhs, left, left_var) ||
      (!number && !difference_operand(rhs, right, right_var))) {
    return {};
  }
  building::ModelView model(self);
  if (!direct_nl_model(model)) return {};
  NLRows rows(model);
  NLRow row;
  row.sense = sense_char;
  if (number) {
    // `expr sense number`: the left side's tree against the number, as _add_one_nlconstr reads
    // it after _coerce_into_nlexpr, which is called here as there (it may be replaced); a tree
    // the writer does not take goes on along that road.
    py::object expr = coerce_into_nlexpr(lhs);
    py::object value = rt::to_float(rhs);
    py::object root;
    if (Py_TYPE(expr.ptr()) == g_state.nlexpr) {
      root = py::reinterpret_steal<py::object>(VovNLExpr_GetRootRef(expr.ptr()));
    }
    if (!root || !rows.writer.read(root.ptr())) return add_expr(self, expr, sense, value, name);
    row.rhs = PyFloat_AS_DOUBLE(value.ptr());
    return rows.add(rows.resolved(), row, name);
  }
  // `left - right sense 0`, the tree of the difference written from the two sides.
  if (!write_difference(rows.writer, left, left_var, right, right_var)) return {};
  return rows.add(rows.resolved(), row, name);
}

py::object model_get_nlconstr_lhs_adv(py::handle self, py::handle nlc) {
  int index = nlconstr_index(self, nlc);
  VLNmodel *model = live_model(self);
  return read_tree(self, [&](int *n, int *op, double *d, int *p) {
    return VLNgetnlconstr(model, index, n, op, d, p);
  });
}

py::object model_get_nlconstr_lhs(py::handle self, py::handle nlc) {
  py::tuple t = get(self, kGetNLConstrLHSAdv)(nlc).cast<py::tuple>();
  return get(rt::global(kNLExpr), kFromArrayRepr)(t[0], t[1], t[2]);
}

// ---- nonlinear general constraints ----------------------------------------------------------

py::object model_add_one_genconstrnl_adv(py::handle self, py::handle resvar, py::handle opcode,
                                         py::handle data, py::handle parent, py::handle name) {
  NLRows rows(self);
  rows.set_up();
  int resind = general::extract_index(self, kVar, resvar);
  TreeArrays t = rows.write(opcode, data, parent);
  return rows.add(t, general_row(resind), name);
}

py::object model_add_genconstr_nl_adv(py::handle self, py::handle resvar, py::handle opcode,
                                      py::handle data, py::handle parent, py::handle name) {
  general::deprecation(
      "Model.addGenConstrNLAdv() is deprecated. Please use Model.addNLConstrAdv() instead.");
  return get(self, kAddOneGenConstrNLAdv)(resvar, opcode, data, parent, name);
}

py::object model_add_genconstr_nl(py::handle self, py::handle resvar, py::handle nle_in,
                                  py::handle name) {
  py::object nle = coerce_into_nlexpr(nle_in);
  general::deprecation(
      "Model.addGenConstrNL() is deprecated. Please use Model.addNLConstr() instead.");
  py::object adder = get(self, kAddOneGenConstrNLAdv);
  if (!instance_of(resvar, kMVar) && !instance_of(nle, kMNLExpr)) {
    NLRows rows(self);
    py::object root;
    if (read_expr_fast(self, kAddOneGenConstrNLAdv, nle, rows.writer, root)) {
      rows.set_up();
      int resind = general::extract_index(self, kVar, resvar);
      return rows.add(rows.resolved(), general_row(resind), name);
    }
    py::tuple t = array_repr(nle, true);
    return adder(resvar, t[0], t[1], t[2], name);
  }
  py::module_ np = py::module_::import("numpy");  // only the matrix form needs it
  py::object resvararr = instance_of(resvar, kVarClass)
                             ? np.attr("array")(resvar, py::arg("dtype") = "O")
                             : get(resvar, kVararr);
  py::object nlearr =
      instance_of(nle, kNLExpr) ? np.attr("array")(nle, py::arg("dtype") = "O") : get(nle, kNlearr);
  py::list inputs;
  inputs.append(resvararr);
  inputs.append(nlearr);
  return add_per_element(inputs, name, kMGenConstr,
                         [&](const std::vector<py::object> &e, py::handle element_name) {
                           py::tuple t = array_repr(e[1], false);
                           return adder(e[0], t[0], t[1], t[2], element_name);
                         });
}

py::object model_get_one_genconstrnl_adv(py::handle self, py::handle genconstr) {
  int index = general::extract_index(self, kGenConstr, genconstr);
  VLNmodel *model = live_model(self);
  int resind = -1;
  py::tuple t = read_tree(self, [&](int *n, int *op, double *d, int *p) {
    return VLNgetgenconstrNL(model, index, &resind, n, op, d, p);
  });
  general::CacheReader vars(self, kVar);
  return py::make_tuple(vars(resind), t[0], t[1], t[2]);
}

py::object model_get_genconstr_nl_adv(py::handle self, py::handle genconstr) {
  general::deprecation(
      "Model.getGenConstrNLAdv() is deprecated. Please use Model.getNLConstrLHSAdv() instead.");
  return get(self, kGetOneGenConstrNLAdv)(genconstr);
}

py::object model_get_genconstr_nl(py::handle self, py::handle genconstr) {
  general::deprecation(
      "Model.getGenConstrNL() is deprecated. Please use Model.getNLConstrLHS() instead.");
  py::tuple t = get(self, kGetOneGenConstrNLAdv)(genconstr).cast<py::tuple>();
  py::object expr = get(rt::global(kNLExpr), kFromArrayRepr)(t[1], t[2], t[3]);
  return py::make_tuple(t[0], expr);
}

// ---- the nonlinear objective ----------------------------------------------------------------

namespace {

void set_nlobj_arrays(py::handle self, const TreeArrays &t) {
  VLNmodel *model = live_model(self);
  int rc = VLNsetnlobj(model, t.size(), t.opcode.data(), t.data.data(), t.parent.data());
  if (rc != 0) rt::raise_global(kVelnorErrorName, rc, self);
}

}  // namespace

void model_set_nlobj_adv(py::handle self, py::handle opcode, py::handle data, py::handle parent) {
  set_nlobj_arrays(self, NLRows(self).write(opcode, data, parent));
}

py::object model_set_nlobj(py::handle self, py::handle nle_in) {
  if (nle_in.is_none()) return get(self, kDelNLObj)();
  py::object nle = coerce_into_nlexpr(nle_in);
  if (instance_of(nle, kMNLExpr)) nle = get(nle, kItem)();
  NLRows tree(self);
  py::object root;
  if (read_expr_fast(self, kSetNLObjAdv, nle, tree.writer, root)) {
    set_nlobj_arrays(self, tree.resolved());
    return py::none();
  }
  py::tuple t = array_repr(nle, true);
  return get(self, kSetNLObjAdv)(t[0], t[1], t[2]);
}

py::object model_get_nlobj_adv(py::handle self) {
  VLNmodel *model = live_model(self);
  return read_tree(
      self, [&](int *n, int *op, double *d, int *p) { return VLNgetnlobj(model, n, op, d, p); });
}

py::object model_get_nlobj(py::handle self) {
  py::tuple t = get(self, kGetNLObjAdv)().cast<py::tuple>();
  if (rt::check(PyObject_Length(t[0].ptr())) == 0) return py::none();
  return get(rt::global(kNLExpr), kFromArrayRepr)(t[0], t[1], t[2]);
}

// ---- matrix nonlinear constraints -----------------------------------------------------------

namespace {

// _unpack_minus(element) without the Python call, for an exact NLExpr whose tree is a fast
// writer's: sets `tree` (borrowed from `root`, which receives the element's root) and `rhs` and
// returns true, or returns false for an element the Python road must take.
bool unpack_minus_fast(PyObject *element, py::object &root, PyObject *&tree, PyObject *&rhs) {
  if (Py_TYPE(element) != g_state.nlexpr) return false;
  root = py::reinterpret_steal<py::object>(VovNLExpr_GetRootRef(element));
  // The Python road reads the opcode attributes of the root and of its right operand: exact
  // nodes, whose attributes are their fields.
  if (!root || Py_TYPE(root.ptr()) != g_state.exprtree) return false;
  tree = root.ptr();
  VovExprTreeObject *node = tree::node_of(tree);
  if (node->code != VLN_OPCODE_MINUS) return true;
  // The Python road unpacks exactly two operands.
  if (PyTuple_GET_SIZE(node->children) != 2) return false;
  PyObject *left = PyTuple_GET_ITEM(node->children, 0);
  PyObject *right = PyTuple_GET_ITEM(node->children, 1);
  if (Py_TYPE(right) != g_state.exprtree) return false;
  VovExprTreeObject *constant = tree::node_of(right);
  if (constant->code != VLN_OPCODE_CONSTANT) return true;
  if (PyTuple_GET_SIZE(constant->children) != 1) return false;
  tree = left;
  rhs = PyTuple_GET_ITEM(constant->children, 0);
  return true;
}

}  // namespace

namespace {

// One element of _add_mnlconstr_zerorhs: the constraint `element sense 0`, or `left sense c` for
// an element `left - c` (_unpack_minus), through the fast road where the element's tree allows
// (`fast`), else through self.addNLConstrAdv.
py::object add_zerorhs_element(py::handle self, bool fast, NLRows &rows, py::handle unpack,
                               py::handle element, py::handle sense, py::handle name,
                               py::handle zero) {
  py::object root;
  PyObject *tree = nullptr;
  PyObject *rhs = zero.ptr();
  if (fast && unpack_minus_fast(element.ptr(), root, tree, rhs)) {
    py::object handle = add_tree_fast(rows, tree, sense, rhs, name);
    if (handle) return handle;
  }
  py::tuple pair = rt::steal(PySequence_Tuple(unpack(element).ptr())).cast<py::tuple>();
  return call_add_nlconstr_adv(self, array_repr(pair[0], false), sense, pair[1], name);
}

}  // namespace

py::object model_add_mnlconstr_zerorhs(py::handle self, py::handle lhs, py::handle sense,
                                       py::handle name) {
  VOV_ASSERT(instance_of(lhs, kMNLExpr));
  py::object unpack = rt::global(kUnpackMinus);
  bool fast = fast_road(self);
  NLRows rows(self);
  py::float_ zero(0.0);
  py::list inputs;
  inputs.append(get(lhs, kNlearr));
  return add_per_element(
      inputs, name, kMNLConstr, [&](const std::vector<py::object> &e, py::handle element_name) {
        return add_zerorhs_element(self, fast, rows, unpack, e[0], sense, element_name, zero);
      });
}

// ---- comparisons of matrix nonlinear expressions ----------------------------------------------

namespace {

// One side of a comparison `left sense right` of matrix objects: an exact MVar (its variables)
// or an exact MNLExpr (the roots of its elements), flat in C order.
struct ComparisonSide {
  enum class Kind { kVar, kTree };
  Kind kind = Kind::kTree;
  py::object shape;
  std::vector<py::object> roots;    // kTree: exact _ExprTree roots of exact NLExpr
  py::object holder;                // kVar: the array of our own that holds `vars`
  std::span<PyObject *const> vars;  // kVar: exact Var

  bool is_var() const { return kind == Kind::kVar; }
  size_t size() const { return kind == Kind::kTree ? roots.size() : vars.size(); }
  PyObject *item(size_t i) const { return kind == Kind::kTree ? roots[i].ptr() : vars[i]; }

  // Reads `side`; false when it is neither, or an element is not of those exact kinds (then the
  // difference is formed as the operators form it).
  bool read(py::handle side, const py::object &ndarray) {
    if (Py_TYPE(side.ptr()) == reinterpret_cast<PyTypeObject *>(rt::global(kMVar).ptr())) {
      py::object arr = get(side, kVararr);
      if (Py_TYPE(arr.ptr()) != reinterpret_cast<PyTypeObject *>(ndarray.ptr())) return false;
      kind = Kind::kVar;
      shape = arr.attr("shape");
      if (PyTuple_GET_SIZE(shape.ptr()) == 0) return false;
      return read_vars(arr.attr("flatten")());  // a copy of our own, in C order
    }
    if (Py_TYPE(side.ptr()) != reinterpret_cast<PyTypeObject *>(rt::global(kMNLExpr).ptr())) {
      return false;
    }
    py::object arr = get(side, kNlearr);
    if (Py_TYPE(arr.ptr()) != reinterpret_cast<PyTypeObject *>(ndarray.ptr())) return false;
    shape = arr.attr("shape");
    py::object flat = arr.attr("ravel")().attr("tolist")();
    if (!PyList_CheckExact(flat.ptr())) return false;  // a 0-d array gives its element
    Py_ssize_t n = PyList_GET_SIZE(flat.ptr());
    roots.reserve(static_cast<size_t>(n));
    for (Py_ssize_t i = 0; i < n; ++i) {
      PyObject *item = PyList_GET_ITEM(flat.ptr(), i);  // the list is ours alone
      if (Py_TYPE(item) != g_state.nlexpr) return false;
      py::object root = py::reinterpret_steal<py::object>(VovNLExpr_GetRootRef(item));
      if (!root || Py_TYPE(root.ptr()) != g_state.exprtree) return false;
      roots.push_back(std::move(root));
    }
    return true;
  }

 private:
  // Takes the variables of `flat`, a one-dimensional array that nothing else changes; false
  // unless it is a contiguous object array of exact Var.
  bool read_vars(py::object flat) {
    rt::Buffer view;
    if (!view.try_acquire(flat, PyBUF_FORMAT | PyBUF_C_CONTIGUOUS) || view.item_code() != 'O' ||
        view.view().itemsize != static_cast<Py_ssize_t>(sizeof(PyObject *))) {
      return false;
    }
    auto *first = static_cast<PyObject *const *>(view.view().buf);
    vars = std::span(first, static_cast<size_t>(view.view().len / view.view().itemsize));
    for (PyObject *var : vars) {
      if (Py_TYPE(var) != g_state.handles[kVar]) return false;
    }
    holder = std::move(flat);
    return true;
  }
};

// Appends the node that side element `item` stands for under `up`.
bool write_side(FastTreeWriter &writer, const ComparisonSide &side, PyObject *item, int up) {
  switch (side.kind) {
    case ComparisonSide::Kind::kVar:
      return writer.add_var(item, up);
    case ComparisonSide::Kind::kTree:
      break;
  }
  return writer.add_tree(item, up);
}

// The constraint of element i of `left - right sense 0` through the fast road, written straight
// from the two sides: the difference's tree, or its left side against the constant of a right
// side that is a constant node (what _unpack_minus makes of it). Null when the element's trees
// are not for that road.
py::object add_difference_fast(NLRows &rows, const ComparisonSide &left,
                               const ComparisonSide &right, size_t i, py::handle sense,
                               py::handle name, py::handle zero) {
  PyObject *a = left.item(i);
  PyObject *b = right.item(i);
  FastTreeWriter &writer = rows.writer;
  writer.begin();
  PyObject *rhs = zero.ptr();
  bool written;
  VovExprTreeObject *node = right.kind == ComparisonSide::Kind::kTree ? tree::node_of(b) : nullptr;
  if (node != nullptr && node->code == VLN_OPCODE_CONSTANT) {
    if (PyTuple_GET_SIZE(node->children) != 1) return py::object();
    rhs = PyTuple_GET_ITEM(node->children, 0);
    written = write_side(writer, left, a, -1);
  } else {
    writer.add_operator(VLN_OPCODE_MINUS, -1);
    written = write_side(writer, left, a, 0) && write_side(writer, right, b, 0);
  }
  if (!written) return py::object();
  return add_written(rows, sense, rhs, name);
}

// The element names of _add_mnlconstr_zerorhs for `shape`, flat in C order: prefix[i,j] when
// `name` is true, else the empty name for every element (one text, no list).
struct ElementNames {
  py::object list;  // of prefix[i,j], ours alone (its items are read borrowed); None for ""
  py::str empty{""};

  ElementNames(const py::object &np, py::handle name, py::handle shape) {
    if (!rt::truth(name)) {
      list = py::none();
      return;
    }
    py::object names = rt::global(kNdIndexedNames)(py::str(name), shape);
    py::object arr = np.attr("array")(names, py::arg("dtype") = "O").attr("reshape")(shape);
    list = arr.attr("ravel")().attr("tolist")();
  }
  // Whether there is one name per element of `size`.
  bool fits(Py_ssize_t size) const {
    return list.is_none() || (PyList_CheckExact(list.ptr()) && PyList_GET_SIZE(list.ptr()) == size);
  }
  py::handle operator[](Py_ssize_t i) const {
    return list.is_none() ? py::handle(empty) : py::handle(PyList_GET_ITEM(list.ptr(), i));
  }
};

// Element i of `left - right` as the element-wise subtraction makes it: NLExpr over a minus node
// of the two sides' nodes.
py::object difference_element(const ComparisonSide &left, const ComparisonSide &right, size_t i) {
  py::handle tree_cls(reinterpret_cast<PyObject *>(g_state.exprtree));
  auto node = [&](const ComparisonSide &side) -> py::object {
    if (side.kind == ComparisonSide::Kind::kTree) return side.roots[i];
    return tree_cls.attr("_from_var")(py::handle(side.item(i)));
  };
  py::object a = node(left);
  py::object minus = tree_cls.attr("_from_minus")(a, node(right));
  return rt::steal(tree::call_nlexpr(reinterpret_cast<PyObject *>(g_state.nlexpr), minus.ptr(),
                                     g_state.nlexpr, g_state.exprtree));
}

}  // namespace

py::object model_add_mnl_comparison(py::handle self, py::handle tc, py::handle name) {
  py::object operands = get(tc, kMatrixOperands);
  if (operands.is_none()) return {};
  if (!fast_road(self) || !building::plain_member(self, kAddMNLConstrZeroRhs)) return {};
  py::object np = py::module_::import("numpy");
  py::object ndarray = np.attr("ndarray");
  ComparisonSide left, right;
  if (!left.read(rt::steal(PySequence_GetItem(operands.ptr(), 0)), ndarray) ||
      !right.read(rt::steal(PySequence_GetItem(operands.ptr(), 1)), ndarray) ||
      (left.is_var() && right.is_var())) {
    return {};
  }
  // Other shapes broadcast, or are 0-d or empty: the element-wise operators' own road.
  if (!equals(left.shape, right.shape) || PyTuple_GET_SIZE(left.shape.ptr()) == 0 ||
      left.size() == 0) {
    return {};
  }
  py::object sense = get(tc, kSense);
  Py_ssize_t size = static_cast<Py_ssize_t>(left.size());
  ElementNames names(np, name, left.shape);
  if (!names.fits(size)) return {};
  py::object out = np.attr("empty")(py::arg("dtype") = "O", py::arg("shape") = left.shape);
  rt::BufferView<PyObject *> slots(out, PyBUF_WRITABLE);  // new, so C-contiguous
  py::object unpack = rt::global(kUnpackMinus);
  NLRows rows(self);
  py::float_ zero(0.0);
  for (Py_ssize_t i = 0; i < size; ++i) {
    auto k = static_cast<size_t>(i);
    py::handle element_name = names[i];
    py::object handle = add_difference_fast(rows, left, right, k, sense, element_name, zero);
    if (!handle) {
      py::object element = difference_element(left, right, k);
      handle = add_zerorhs_element(self, true, rows, unpack, element, sense, element_name, zero);
    }
    rt::store(slots[i], std::move(handle));
  }
  return rt::global(kMNLConstr)(out);
}

}  // namespace vov::model
