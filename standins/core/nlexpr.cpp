// Nonlinear expressions: NLExpr over _ExprTree nodes, as far as the model helpers use them.
#include <algorithm>
#include <array>
#include <iterator>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core.h"
#include "voviride/expr_nodes.h"
#include "voviride/expr_tree.h"
#include "voviride/runtime/convert.h"

namespace vovcore {
namespace {

// ---- _ExprTree --------------------------------------------------------------------------------

// One node of an expression tree and an expression over one; their layout is shared with the
// modules, which read them without a Python call.
using ExprTreeObject = VovExprTreeObject;
using NLExprObject = VovNLExprObject;

// An unchecked cast: the caller must already know that obj is an instance of tree_type, either
// from PyObject_TypeCheck or because obj arrived through a slot of that type.
ExprTreeObject *as_node(PyObject *obj) {
  return reinterpret_cast<ExprTreeObject *>(obj);
}

using vov::tree::is_leaf;

// A new node of `value`, its int `code` and the tuple `kids`, left to reference counting alone
// when it cannot be part of a cycle (vov::tree::untrack_if_acyclic).
py::object new_node(py::object code, long value, py::object kids) {
  // If the allocation fails, the two py::object arguments still own their references and drop them
  // while the exception unwinds. From the release() calls below on, the node owns them and
  // tree_clear is what gives them back.
  PyObject *self = g_state.tree_type->tp_alloc(g_state.tree_type, 0);
  if (self == nullptr) throw_python();
  ExprTreeObject *node = as_node(self);
  node->opcode = code.release().ptr();
  node->children = kids.release().ptr();
  node->code = value;
  // Comes last because whether a cycle is possible depends on what the node holds, so both fields
  // must be in place first.
  vov::tree::untrack_if_acyclic(self, g_state.tree_type, g_state.handle_types[kVar]);
  return py::reinterpret_steal<py::object>(self);
}

// The form behind the Python constructor. It takes any integer-like opcode and any iterable of
// children, and does not match the count or kind of the children against the opcode, so code that
// reads a node must cope with operands that do not fit. A result of -1 from PyLong_AsLong is
// either a real -1 or an error, hence the extra PyErr_Occurred test.
py::object make_node(PyObject *opcode, PyObject *children) {
  py::object code = steal_or_throw(PyNumber_Index(opcode));
  long value = PyLong_AsLong(code.ptr());
  if (value == -1 && PyErr_Occurred()) throw_python();
  return new_node(std::move(code), value, steal_or_throw(PySequence_Tuple(children)));
}

// A node over the given operands (or one datum), as the factories make it: nothing to convert.
template <class Operands>
py::object make_node(long opcode, const Operands &children) {
  // The operands come in as borrowed handles. PyTuple_SET_ITEM steals a reference, so each child
  // gets a new one for the tuple, and the caller's own objects need to live only until this call
  // returns.
  py::object kids = steal_or_throw(PyTuple_New(static_cast<Py_ssize_t>(std::size(children))));
  Py_ssize_t i = 0;
  for (const py::handle &child : children) {
    PyTuple_SET_ITEM(kids.ptr(), i++, Py_NewRef(child.ptr()));
  }
  return new_node(steal_or_throw(PyLong_FromLong(opcode)), opcode, std::move(kids));
}

// A braced list such as {left, right} cannot be deduced by the template above, so this overload
// gives it a type. The explicit template argument in the body matters: without it overload
// resolution would prefer this non-template function again and the call would recurse without end.
py::object make_node(long opcode, std::initializer_list<py::handle> children) {
  return make_node<std::initializer_list<py::handle>>(opcode, children);
}

// The datum is stored after conversion to a float, so the caller's original number object is not
// what the leaf refers to. The local variable keeps the float alive while the braced list merely
// borrows it.
py::object constant_node(PyObject *value) {
  py::object number = rt::to_float(value);
  return make_node(VLN_OPCODE_CONSTANT, {number});
}

// The leaf refers to the Var object itself, not to an index or a name, so a tree keeps its
// variables alive.
py::object var_node(PyObject *var) {
  if (!is_var(var)) {
    PyErr_Format(PyExc_TypeError, "expected a Var, got %.200s", Py_TYPE(var)->tp_name);
    throw_python();
  }
  return make_node(VLN_OPCODE_VARIABLE, {py::handle(var)});
}

// coeff * node, without the product when the coefficient is 1.
py::object scaled(py::handle coeff, py::object node) {
  double c = PyFloat_AsDouble(coeff.ptr());
  // PyFloat_AsDouble reports failure as -1.0, which is also a valid coefficient, so only a pending
  // error tells the two apart. A true -1 goes on and gives MULTIPLY(-1.0, node), and a 0 keeps its
  // product as well: just the coefficient 1 is dropped.
  if (c == -1.0 && PyErr_Occurred()) throw_python();
  if (c == 1.0) return node;
  return make_node(VLN_OPCODE_MULTIPLY, {constant_node(coeff.ptr()), node});
}

// The sum of the given term nodes; a single node stands alone, none is the constant 0.
py::object sum_node(std::vector<py::object> &terms) {
  if (terms.empty()) return make_node(VLN_OPCODE_CONSTANT, {py::float_(0.0)});
  if (terms.size() == 1) return terms[0];
  // The sum is one flat node: three terms give a PLUS with three children, not two nested ones.
  return make_node(VLN_OPCODE_PLUS, terms);
}

// Appends one node per linear term to terms and adds the constant to *constant instead of making a
// node for it, so that the callers can place a single constant after all other terms. It has two
// ways of reading: straight from the fields, or through the Python methods of the expression when
// the fields alone do not tell the whole value or a subclass may have overridden those methods.
void add_linear_terms(PyObject *le, std::vector<py::object> &terms, double *constant) {
  // An exact LinExpr without a deferred addend is read from its fields, under its lock.
  auto *fields = reinterpret_cast<VovLinExprObject *>(le);
  if (Py_TYPE(le) == g_state.linexpr_type && fields->cont_ref == Py_None) {
    py::object coeffs, vars;
    double c = 0.0;
    {
      // Under the lock the two sequences are just copied and the constant is read, so all three
      // belong to the same state of the expression. The nodes are built afterwards from the
      // private copies, without holding the lock during allocations.
      rt::CriticalSection section(le);
      coeffs = steal_or_throw(PySequence_List(fields->coeffs));
      vars = steal_or_throw(PySequence_List(fields->vars));
      c = fields->constant;
    }
    Py_ssize_t n = PyList_GET_SIZE(coeffs.ptr());
    // This test comes before the first push_back. If the lengths differ, terms and *constant are
    // still untouched and the slower path below can start over without counting a term twice.
    if (PyList_GET_SIZE(vars.ptr()) == n) {
      for (Py_ssize_t i = 0; i < n; ++i) {
        terms.push_back(
            scaled(PyList_GET_ITEM(coeffs.ptr(), i), var_node(PyList_GET_ITEM(vars.ptr(), i))));
      }
      *constant += c;
      return;
    }
  }
  py::handle expr(le);
  // Here each value comes from a method call. The Var returned by getVar is a temporary that lives
  // until the end of the statement, by which time var_node has taken its own reference.
  Py_ssize_t n = expr.attr("size")().cast<Py_ssize_t>();
  for (Py_ssize_t i = 0; i < n; ++i) {
    terms.push_back(scaled(expr.attr("getCoeff")(i), var_node(expr.attr("getVar")(i).ptr())));
  }
  *constant += expr.attr("getConstant")().cast<double>();
}

// The test is made by the caller and passed in as ok; obj serves just to name the offending type
// in the message.
void check_kind(PyObject *obj, bool ok, const char *kind) {
  if (!ok) {
    PyErr_Format(PyExc_TypeError, "expected a %s, got %.200s", kind, Py_TYPE(obj)->tp_name);
    throw_python();
  }
}

// One tree per term of a LinExpr, then a constant node when the constant is nonzero.
std::vector<py::object> linexpr_terms(PyObject *le) {
  // For 2*x + y + 5 the result is three trees: MULTIPLY(2.0, x), the bare variable node of y, and
  // the constant 5.0. An empty expression whose constant is 0 gives an empty vector, which
  // sum_node then turns into the constant 0.
  check_kind(le, is_linexpr(le), "LinExpr");
  std::vector<py::object> terms;
  double constant = 0.0;
  add_linear_terms(le, terms, &constant);
  if (constant != 0.0) terms.push_back(make_node(VLN_OPCODE_CONSTANT, {py::float_(constant)}));
  return terms;
}

// One tree per term of a QuadExpr (its linear part included), then the nonzero constant.
std::vector<py::object> quadexpr_terms(PyObject *qe) {
  check_kind(qe, is_quadexpr(qe), "QuadExpr");
  py::handle expr(qe);
  std::vector<py::object> terms;
  double constant = 0.0;
  // The constant of a QuadExpr is taken from its linear part, so it is collected here and written
  // after the quadratic terms, keeping it at the end of the list.
  add_linear_terms(expr.attr("getLinExpr")().ptr(), terms, &constant);
  for (py::handle term : expr.attr("quadTerms")()) {
    py::tuple t = py::reinterpret_borrow<py::tuple>(term);
    py::object product =
        make_node(VLN_OPCODE_MULTIPLY, {var_node(t[1].ptr()), var_node(t[2].ptr())});
    // Each quadratic term is a tuple of coefficient, first variable and second variable. A term
    // 3*x*y becomes MULTIPLY(3.0, MULTIPLY(x, y)), while x*y with coefficient 1 stays a single
    // MULTIPLY of the two variables.
    terms.push_back(scaled(t[0], product));
  }
  if (constant != 0.0) terms.push_back(make_node(VLN_OPCODE_CONSTANT, {py::float_(constant)}));
  return terms;
}

py::object linexpr_tree(PyObject *le) {
  std::vector<py::object> terms = linexpr_terms(le);
  return sum_node(terms);
}

py::object quadexpr_tree(PyObject *qe) {
  std::vector<py::object> terms = quadexpr_terms(qe);
  return sum_node(terms);
}

// The node an operand stands for at this moment: a node itself, an NLExpr's current root, the
// tree of a Var, LinExpr or QuadExpr, or a constant for anything float() accepts. Null (no
// error set) for anything else.
PyObject *try_coerce(PyObject *obj) {
  // A node is handed back as it is, with one more reference. Sharing is fine because the fields of
  // a node cannot be rebound from Python.
  if (PyObject_TypeCheck(obj, g_state.tree_type)) return Py_NewRef(obj);
  if (PyObject_TypeCheck(obj, g_state.nlexpr_type)) {
    PyObject *root = nullptr;
    // The reference must be taken inside the section: nlexpr_set_root can swap the root at the
    // same moment and release the old one, which would otherwise be freed between the read and the
    // increment. The error for a missing root is raised after the section has ended, since a C++
    // exception would jump over the macro that closes it.
    Py_BEGIN_CRITICAL_SECTION(obj);
    root = Py_XNewRef(reinterpret_cast<NLExprObject *>(obj)->root);
    Py_END_CRITICAL_SECTION();
    if (root == nullptr) PyErr_SetString(PyExc_AttributeError, "NLExpr without a tree");
    if (root == nullptr) throw_python();
    return root;
  }
  if (is_var(obj)) return var_node(obj).release().ptr();
  if (is_linexpr(obj)) return linexpr_tree(obj).release().ptr();
  if (is_quadexpr(obj)) return quadexpr_tree(obj).release().ptr();
  // float() would parse text such as '1.5', so str and bytes are turned away before it is tried;
  // complex numbers are refused at the same place.
  if (PyUnicode_Check(obj) || PyBytes_Check(obj) || rt::is_complex_number(obj)) return nullptr;
  PyObject *number = PyNumber_Float(obj);
  if (number == nullptr) {
    // Every failure of the conversion counts as not being a number, an overflow on a huge int
    // included. The pending error is cleared because null from this function means no error is
    // set.
    PyErr_Clear();
    return nullptr;
  }
  py::object n = py::reinterpret_steal<py::object>(number);
  return make_node(VLN_OPCODE_CONSTANT, {n}).release().ptr();
}

py::object coerce_node(PyObject *obj) {
  // Null means just one thing here, an operand of an unsupported kind, because the other failures
  // inside try_coerce leave it as exceptions. The message shows the str() of the operand, and if
  // that fails its own error is passed on instead.
  PyObject *node = try_coerce(obj);
  if (node == nullptr) {
    PyObject *text = PyObject_Str(obj);
    if (text == nullptr) throw_python();
    PyErr_Format(PyExc_TypeError, "Unsupported operand '%U' for an expression tree", text);
    Py_DECREF(text);
    throw_python();
  }
  return py::reinterpret_steal<py::object>(node);
}

PyObject *tree_new(PyTypeObject *, PyObject *args, PyObject *kwargs) {
  // The body reports failures by throwing, and an exception must not travel through the C frames
  // of the interpreter, so the work runs inside guarded with null as the value for a failure. When
  // argument parsing fails, the Python error is already set and a plain null return is enough.
  return rt::guarded<PyObject *>(nullptr, [&]() -> PyObject * {
    static const char *kwlist[] = {"opcode", "children", nullptr};
    PyObject *opcode = nullptr;
    PyObject *children = nullptr;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "OO:_ExprTree", const_cast<char **>(kwlist),
                                     &opcode, &children)) {
      return nullptr;
    }
    return make_node(opcode, children).release().ptr();
  });
}

int tree_traverse(PyObject *self, visitproc visit, void *arg) {
  auto *node = as_node(self);
  // Each instance of a heap type owns a reference to its type, which is visited here to match the
  // Py_DECREF(type) in tree_dealloc.
  Py_VISIT(Py_TYPE(self));
  Py_VISIT(node->opcode);
  Py_VISIT(node->children);
  return 0;
}

// Serves both the collector and tree_dealloc, and may run twice on one node: Py_CLEAR sets the
// field to null before it drops the reference, so the second run finds nothing to release.
int tree_clear(PyObject *self) {
  auto *node = as_node(self);
  Py_CLEAR(node->opcode);
  Py_CLEAR(node->children);
  return 0;
}

void tree_dealloc(PyObject *self) {
  PyTypeObject *type = Py_TYPE(self);
  // Has to come before the trashcan macro. The call accepts an object that is not tracked, which
  // matters twice: new_node may have untracked the node long ago, and a deallocation put off by
  // the trashcan enters this function again from the top.
  PyObject_GC_UnTrack(self);
  // Long chains (a += term repeated) would recurse once per level; the trashcan bounds it.
  Py_TRASHCAN_BEGIN(self, tree_dealloc) tree_clear(self);
  // The memory goes first and the type reference after it, because tp_free is called through the
  // type. Both stay inside the trashcan block, so a postponed deallocation performs them once,
  // when it finally runs.
  type->tp_free(self);
  Py_DECREF(type);
  Py_TRASHCAN_END
}

// ---- text form --------------------------------------------------------------------------------

using vov::tree::Notation;

// Binding strength of a node in infix text (a code without a row reads as a call).
int precedence(long code) {
  const vov::tree::OpcodeRow *row = vov::tree::find_opcode(code);
  return row != nullptr ? row->precedence : vov::tree::kAtomLevel;
}

std::string number_text(PyObject *value) {
  double v = PyFloat_AsDouble(value);
  if (v == -1.0 && PyErr_Occurred()) throw_python();
  // The format 'r' gives the shortest text that reads back as the same double, and the flag adds
  // '.0' to whole numbers: 3 becomes 3.0 and 0.1 stays 0.1. The buffer belongs to the caller and
  // must go back through PyMem_Free.
  char *text = PyOS_double_to_string(v, 'r', 0, Py_DTSF_ADD_DOT_0, nullptr);
  if (text == nullptr) throw_python();
  std::string result = text;
  PyMem_Free(text);
  return result;
}

// Declared ahead because render and render_child call each other.
void render(PyObject *obj, std::string &out);

// Writes an operand, in parentheses when it binds less tightly than its place needs, or as
// tightly and `wrap_equal`. A constant whose text starts with a minus sign reads as a negation.
void render_child(PyObject *child, int parent_prec, bool wrap_equal, std::string &out) {
  ExprTreeObject *node = as_node(child);
  int prec = precedence(node->code);
  std::string number;
  // The count is tested because a constant node made from Python can hold any number of children;
  // one that does not hold exactly one is left to render, which writes it as a call. The text is
  // kept in number so that it need not be formatted a second time below.
  if (node->code == VLN_OPCODE_CONSTANT && PyTuple_GET_SIZE(node->children) == 1) {
    number = number_text(PyTuple_GET_ITEM(node->children, 0));
    if (number.starts_with('-')) prec = vov::tree::kNegationLevel;
  }
  // With a parent level of 5, an operand of level 4 is wrapped, one of level 5 is wrapped when
  // wrap_equal is set, and one of level 6 stands bare.
  bool wrap = prec < parent_prec || (wrap_equal && prec == parent_prec);
  if (wrap) out += '(';
  if (number.empty()) {
    render(child, out);
  } else {
    out += number;
  }
  if (wrap) out += ')';
}

// Guards the cast in render_child, which reads each operand as a node. An empty tuple passes, so
// the callers test the count separately.
bool all_nodes(PyObject *kids) {
  for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(kids); ++i) {
    if (!PyObject_TypeCheck(PyTuple_GET_ITEM(kids, i), g_state.tree_type)) return false;
  }
  return true;
}

void render(PyObject *obj, std::string &out) {
  // The nesting of these calls follows the depth of the tree, and this guard is held for the
  // length of each one.
  RecursionLevel level(" while writing an expression");
  ExprTreeObject *node = as_node(obj);
  PyObject *kids = node->children;
  Py_ssize_t n = PyTuple_GET_SIZE(kids);
  long code = node->code;
  const vov::tree::OpcodeRow *row = vov::tree::find_opcode(code);
  // A node whose operands do not fit its notation (a count it does not take, an operand that is
  // no node) reads as a call, as does a code without a row.
  const Notation notation = row != nullptr ? row->notation : Notation::kCall;
  // Two ways lead out of a case: return once the node has been written in its own notation, and
  // break when its operands do not fit, which falls through to the call form after the switch.
  switch (notation) {
    case Notation::kNumber:
      if (n != 1) break;
      out += number_text(PyTuple_GET_ITEM(kids, 0));
      return;
    case Notation::kVariable:
      if (n != 1) break;
      out += var_label(PyTuple_GET_ITEM(kids, 0));
      return;
    case Notation::kInfix:
      // One operand is allowed and is written without any symbol; with none there would be no text
      // at all, so an empty node takes the call form.
      if (n < 1 || !all_nodes(kids)) break;
      for (Py_ssize_t i = 0; i < n; ++i) {
        if (i > 0) out += row->symbol;
        // ** groups from the right, the other operators from the left: an operand of equal
        // binding strength on the other side is wrapped.
        const bool wrap_equal = row->precedence == vov::tree::kPowerLevel ? i == 0 : i > 0;
        // The parentheses preserve the shape of the tree. For subtraction, a - (b - c) has its
        // inner node at i = 1 and keeps the parentheses, while (a - b) - c has it at i = 0 and is
        // written without them. For powers the test is turned round, so (a ** b) ** c is the one
        // that needs them.
        render_child(PyTuple_GET_ITEM(kids, i), row->precedence, wrap_equal, out);
      }
      return;
    case Notation::kPrefix:
      if (n != 1 || !all_nodes(kids)) break;
      out += row->symbol;
      render_child(PyTuple_GET_ITEM(kids, 0), row->precedence, false, out);
      return;
    case Notation::kPostfix:
      if (n != 1 || !all_nodes(kids)) break;
      // Passing the level plus one has the effect of wrap_equal: an operand of the same level now
      // binds less tightly than asked and is wrapped. At level 6 the operand is measured against
      // 7.
      render_child(PyTuple_GET_ITEM(kids, 0), row->precedence + 1, false, out);
      out += row->symbol;
      return;
    case Notation::kCall:
      break;
  }
  // The name of the row is used just for operators whose notation is a call. A node that broke out
  // of another case, or whose code has no row, is written with its number instead, so a code 999
  // without a row would begin with op999.
  out += notation == Notation::kCall && row != nullptr ? row->name : "op" + std::to_string(code);
  out += '(';
  for (Py_ssize_t i = 0; i < n; ++i) {
    if (i > 0) out += ", ";
    PyObject *kid = PyTuple_GET_ITEM(kids, i);
    // In the call form an operand may be any Python object, so those that are not nodes are
    // written with their own str().
    if (PyObject_TypeCheck(kid, g_state.tree_type)) {
      render(kid, out);
    } else {
      out += py::str(kid).cast<std::string>();
    }
  }
  out += ')';
}

PyObject *tree_str(PyObject *self) {
  return rt::guarded<PyObject *>(nullptr, [&] {
    std::string text;
    render(self, text);
    return PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size()));
  });
}

PyObject *tree_repr(PyObject *self) {
  auto *node = as_node(self);
  return PyUnicode_FromFormat("_ExprTree(%R, %R)", node->opcode, node->children);
}

// ---- array form -------------------------------------------------------------------------------

// The tree in pre-order: root at 0, every parent before its children, children in order. Shared
// subtrees are written once per use. A Var at variable nodes, the float at constants, -1.0 at
// operators.
py::tuple to_array_repr(PyObject *root) {
  // The three lists run in parallel, one entry per node. For x + 2 they are opcode [PLUS,
  // VARIABLE, CONSTANT], data [-1.0, x, 2.0] and parent [-1, 0, 0].
  py::list opcode;
  py::list data;
  py::list parent;
  py::float_ minus_one(-1.0);
  vov::tree::Stack stack;
  // The visitor stops the walk by returning false with a Python error set, and the failure is
  // thrown after the walk has ended.
  bool done = vov::tree::walk_preorder(root, g_state.tree_type, stack,
                                       [&](ExprTreeObject *node, int up, PyObject *datum) {
                                         if (PyList_Append(opcode.ptr(), node->opcode) < 0)
                                           return false;
                                         PyObject *up_index = PyLong_FromLong(up);
                                         if (up_index == nullptr) return false;
                                         int rc = PyList_Append(parent.ptr(), up_index);
                                         // PyList_Append takes its own reference, so the new int
                                         // is released here whether or not the append worked.
                                         Py_DECREF(up_index);
                                         if (rc < 0) return false;
                                         if (datum == nullptr)
                                           return PyList_Append(data.ptr(), minus_one.ptr()) == 0;
                                         if (node->code == VLN_OPCODE_VARIABLE)
                                           return PyList_Append(data.ptr(), datum) == 0;
                                         // A constant node made by the Python constructor may
                                         // carry any object as its datum, for example the int 2.
                                         // Converting here makes the list hold floats, and an
                                         // object that is no number fails at this point.
                                         PyObject *number = PyNumber_Float(datum);
                                         if (number == nullptr) return false;
                                         rc = PyList_Append(data.ptr(), number);
                                         Py_DECREF(number);
                                         return rc == 0;
                                       });
  if (!done) throw_python();
  return py::make_tuple(opcode, data, parent);
}

PyObject *tree_to_array_repr(PyObject *self, PyObject *) {
  return rt::guarded<PyObject *>(nullptr, [&] { return to_array_repr(self).release().ptr(); });
}

// A negative position marks a fault of the arrays as a whole and leaves the node out of the
// message. Because the function does not return, the callers need no code for leaving after it.
[[noreturn]] void bad_arrays(const char *text, long position) {
  if (position < 0) {
    PyErr_SetString(PyExc_ValueError, text);
  } else {
    PyErr_Format(PyExc_ValueError, "%s (node %ld)", text, position);
  }
  throw_python();
}

// The inverse of to_array_repr: any order in which parents precede their children. The arrays
// are checked whole before any node is made, as the library checks them when a constraint is
// added: each node's operands against its opcode (the shared rule of expr_nodes.h, with its
// texts), a Var at every variable node and one model for all of them.
py::object from_array_repr(PyObject *opcode, PyObject *data, PyObject *parent) {
  // The inputs are copied into lists first. Reading the entries can run Python code, such as
  // __index__, and the copies keep lengths and items fixed while that happens.
  py::list ops = steal_or_throw(PySequence_List(opcode));
  py::list values = steal_or_throw(PySequence_List(data));
  py::list parents = steal_or_throw(PySequence_List(parent));
  Py_ssize_t n = PyList_GET_SIZE(ops.ptr());
  if (PyList_GET_SIZE(values.ptr()) != n || PyList_GET_SIZE(parents.ptr()) != n) {
    bad_arrays("Expression arrays have inconsistent length", -1);
  }
  if (n == 0) bad_arrays("Expression arrays hold no node", -1);
  std::vector<std::vector<Py_ssize_t>> children(static_cast<std::size_t>(n));
  for (Py_ssize_t i = 0; i < n; ++i) {
    Py_ssize_t p = PyNumber_AsSsize_t(PyList_GET_ITEM(parents.ptr(), i), PyExc_OverflowError);
    if (p == -1 && PyErr_Occurred()) throw_python();
    // This rule excludes cycles and makes the backward pass below possible. Parents [-1, 0, 0, 1]
    // pass; [-1, 2, 0] fail at node 1, because its parent 2 comes after it. The value -1 is legal
    // for the root, which is why the line above looks for a pending error.
    if (i == 0 ? p != -1 : (p < 0 || p >= i)) {
      bad_arrays("the root is node 0 and every parent precedes its children", i);
    }
    // Nodes are visited in rising order, so each list of children is sorted and the operands keep
    // their order: parents [-1, 0, 0] give node 0 the children 1 and 2, which matters for
    // subtraction, division and powers.
    if (i > 0) children[static_cast<std::size_t>(p)].push_back(i);
  }
  std::vector<long> codes(static_cast<std::size_t>(n));
  py::object model;  // the capsule (or None) of the first variable
  Py_ssize_t first_var = -1;
  for (Py_ssize_t i = 0; i < n; ++i) {
    const auto k = static_cast<std::size_t>(i);
    py::object code = steal_or_throw(PyNumber_Index(PyList_GET_ITEM(ops.ptr(), i)));
    const long c = PyLong_AsLong(code.ptr());
    if (c == -1 && PyErr_Occurred()) throw_python();
    // Kept for the second pass, so that an opcode object is converted just once and both passes
    // see the same number.
    codes[k] = c;
    const auto count = static_cast<long>(children[k].size());
    if (!vov::tree::node_fits(c, count)) {
      PyErr_SetString(PyExc_ValueError, vov::tree::node_fault(c, count, i).c_str());
      throw_python();
    }
    if (c != VLN_OPCODE_VARIABLE) continue;
    PyObject *var = PyList_GET_ITEM(values.ptr(), i);
    if (!is_var(var)) {
      PyErr_Format(PyExc_TypeError, "expected a Var at node %zd, got %.200s", i,
                   Py_TYPE(var)->tp_name);
      throw_python();
    }
    // The first variable sets the model for all later ones. The position is used as the sign that
    // one has been seen, since the model itself can be None, and it also goes into the message
    // about a foreign variable.
    if (first_var < 0) {
      model = py::reinterpret_steal<py::object>(VovHandle_GetCModelRef(var));
      first_var = i;
    } else if (!VovHandle_HasCModel(var, model.ptr())) {
      PyErr_Format(PyExc_ValueError,
                   "the variable at node %zd belongs to another model than the one at node %zd", i,
                   first_var);
      throw_python();
    }
  }
  std::vector<py::object> nodes(static_cast<std::size_t>(n));
  // Going backwards means that the children, which have higher positions than their parent, are
  // ready when the parent is made. With parents [-1, 0, 1] node 2 is built first, then node 1 over
  // it, then the root.
  for (Py_ssize_t i = n; i-- > 0;) {
    const auto k = static_cast<std::size_t>(i);
    const long c = codes[k];
    // Used at leaves alone. What stands in data at an operator is ignored, so the -1.0 that
    // to_array_repr writes there is not required.
    PyObject *datum = PyList_GET_ITEM(values.ptr(), i);
    if (is_leaf(c)) {
      nodes[k] = c == VLN_OPCODE_VARIABLE ? var_node(datum) : constant_node(datum);
      continue;
    }
    std::vector<py::object> operands;
    operands.reserve(children[k].size());
    // Each node has one parent, so it can be moved out of its slot. A subtree that was shared
    // before to_array_repr therefore comes back as separate nodes.
    for (Py_ssize_t j : children[k])
      operands.push_back(std::move(nodes[static_cast<std::size_t>(j)]));
    nodes[k] = make_node(c, operands);
  }
  return nodes[0];
}

// ---- factories --------------------------------------------------------------------------------

PyObject *tree_from_var(PyObject *, PyObject *var) {
  return rt::guarded<PyObject *>(nullptr, [&] { return var_node(var).release().ptr(); });
}

PyObject *tree_from_constant(PyObject *, PyObject *value) {
  return rt::guarded<PyObject *>(nullptr, [&] { return constant_node(value).release().ptr(); });
}

PyObject *tree_from_linexpr(PyObject *, PyObject *le) {
  return rt::guarded<PyObject *>(nullptr, [&] {
    check_kind(le, is_linexpr(le), "LinExpr");
    return linexpr_tree(le).release().ptr();
  });
}

PyObject *tree_from_quadexpr(PyObject *, PyObject *qe) {
  return rt::guarded<PyObject *>(nullptr, [&] { return quadexpr_tree(qe).release().ptr(); });
}

// The list takes its own references to the nodes; those of the vector end with it.
PyObject *terms_list(std::vector<py::object> terms) {
  py::list result(terms.size());
  for (std::size_t i = 0; i < terms.size(); ++i) result[i] = terms[i];
  return result.release().ptr();
}

PyObject *tree_linexpr_terms(PyObject *, PyObject *le) {
  return rt::guarded<PyObject *>(nullptr, [&] { return terms_list(linexpr_terms(le)); });
}

PyObject *tree_quadexpr_terms(PyObject *, PyObject *qe) {
  return rt::guarded<PyObject *>(nullptr, [&] { return terms_list(quadexpr_terms(qe)); });
}

PyObject *tree_from_plus(PyObject *, PyObject *const *args, Py_ssize_t nargs) {
  return rt::guarded<PyObject *>(nullptr, [&] {
    std::vector<py::object> operands;
    operands.reserve(static_cast<std::size_t>(nargs));
    // All operands are converted before the PLUS node is made, so an unsupported one leaves
    // nothing half built. Unlike sum_node, a single operand still gets a PLUS node around it.
    for (Py_ssize_t i = 0; i < nargs; ++i) operands.push_back(coerce_node(args[i]));
    // An empty sum is the constant 0, so callers always get a node back.
    if (operands.empty()) return make_node(VLN_OPCODE_CONSTANT, {py::float_(0.0)}).release().ptr();
    return make_node(VLN_OPCODE_PLUS, operands).release().ptr();
  });
}

template <long Op>
PyObject *tree_binary(PyObject *, PyObject *const *args, Py_ssize_t nargs) {
  return rt::guarded<PyObject *>(nullptr, [&]() -> PyObject * {
    // A METH_FASTCALL function receives whatever number of arguments the caller passed, so the
    // count must be checked before args is indexed.
    if (nargs != 2) {
      PyErr_Format(PyExc_TypeError, "factory expected 2 arguments, got %zd", nargs);
      return nullptr;
    }
    // The left operand is converted in its own statement, so when both are unsupported the error
    // names the left one. The right node is a temporary that outlives the make_node call, which
    // takes its own reference.
    py::object left = coerce_node(args[0]);
    return make_node(Op, {left, coerce_node(args[1])}).release().ptr();
  });
}

template <long Op>
PyObject *tree_unary(PyObject *, PyObject *a) {
  return rt::guarded<PyObject *>(nullptr,
                                 [&] { return make_node(Op, {coerce_node(a)}).release().ptr(); });
}

PyObject *tree_coerce(PyObject *, PyObject *value) {
  return rt::guarded<PyObject *>(nullptr, [&] { return coerce_node(value).release().ptr(); });
}

// The factory _from_<name> of every operator row but plus (whose factory, above, takes any
// number of operands), with the row's formula as its doc: a node over one operand, or over two
// for a row that takes two or more.
constexpr bool has_factory(const vov::tree::OpcodeRow &row) {
  // Rows that take no operands are left out: leaf nodes are made by _from_var and _from_constant.
  return row.operands.max != 0 && row.code != VLN_OPCODE_PLUS;
}

// Must be a compile-time constant, since it sizes kFactoryRows and the index sequence that expands
// the method table.
constexpr std::size_t kFactoryCount =
    std::ranges::count_if(vov::tree::kOpcodes, [](const auto &row) { return has_factory(row); });

// The positions of those rows in the table.
constexpr auto kFactoryRows = [] {
  std::array<std::size_t, kFactoryCount> rows{};
  std::size_t n = 0;
  for (std::size_t i = 0; i < std::size(vov::tree::kOpcodes); ++i) {
    // The same predicate as in the count above, so n ends exactly at the size of the array.
    if (has_factory(vov::tree::kOpcodes[i])) rows[n++] = i;
  }
  return rows;
}();

// `head`, then `tail`, then `end`, as one NUL-terminated text.
template <std::size_t N>
constexpr std::array<char, N + 1> joined(std::string_view head, std::string_view tail,
                                         std::string_view end) {
  // The array starts out as zeros and is one longer than N, so the last character stays NUL. N
  // must cover the combined length of the three parts: the prefix of 6 characters and a name of 3
  // need N = 9, an array of 10.
  std::array<char, N + 1> text{};
  auto at = std::ranges::copy(head, text.begin()).out;
  at = std::ranges::copy(tail, at).out;
  std::ranges::copy(end, at);
  return text;
}

template <std::size_t Row>
struct Factory {
  static constexpr const vov::tree::OpcodeRow &row = vov::tree::kOpcodes[Row];
  static constexpr std::string_view kName = row.name, kFormula = row.formula;
  // Static storage is needed because a PyMethodDef keeps the bare pointers to its name and doc
  // text, and Python reads them for as long as the type exists.
  static constexpr auto name = joined<6 + kName.size()>("_from_", kName, "");
  static constexpr auto doc = joined<kFormula.size() + 1>("", kFormula, ".");

  static PyMethodDef def() {
    // Decided at compile time, so the calling flag and the signature of the function agree: METH_O
    // passes one object, METH_FASTCALL an array and a count.
    if constexpr (row.operands.max == 1) {
      return {name.data(), tree_unary<row.code>, METH_O | METH_STATIC, doc.data()};
    } else {
      // The inner static_cast checks the signature, and the detour through void (*)() is the usual
      // way to store such a function in a PyCFunction field without a compiler warning. The flag
      // METH_FASTCALL makes Python call it with its real signature.
      return {name.data(),
              reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(
                  static_cast<_PyCFunctionFast>(tree_binary<row.code>))),
              METH_FASTCALL | METH_STATIC, doc.data()};
    }
  }
};

// The methods of _ExprTree: the fixed ones, then the factories of the table.
template <std::size_t... I>
auto tree_method_table(std::index_sequence<I...>) {
  // Python reads the table up to the first entry with a null name, so that entry has to stay last
  // and new methods belong before it.
  return std::array{
      PyMethodDef{"_from_var", tree_from_var, METH_O | METH_STATIC, "A variable node."},
      PyMethodDef{"_from_constant", tree_from_constant, METH_O | METH_STATIC,
                  "A constant node (a float)."},
      PyMethodDef{"_from_linexpr", tree_from_linexpr, METH_O | METH_STATIC,
                  "The tree of a LinExpr."},
      PyMethodDef{"_from_quadexpr", tree_from_quadexpr, METH_O | METH_STATIC,
                  "The tree of a QuadExpr."},
      PyMethodDef{"_linexpr_terms", tree_linexpr_terms, METH_O | METH_STATIC,
                  "One tree per term of a LinExpr, then its constant when nonzero."},
      PyMethodDef{"_quadexpr_terms", tree_quadexpr_terms, METH_O | METH_STATIC,
                  "One tree per term of a QuadExpr, then its constant when nonzero."},
      PyMethodDef{"_coerce", tree_coerce, METH_O | METH_STATIC, "The node an operand stands for."},
      PyMethodDef{"_from_plus",
                  reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(tree_from_plus)),
                  METH_FASTCALL | METH_STATIC, "The sum of the operands."},
      Factory<kFactoryRows[I]>::def()...,
      PyMethodDef{"_to_array_repr", tree_to_array_repr, METH_NOARGS,
                  "The tree as (opcode, data, parent) lists in pre-order."},
      PyMethodDef{nullptr, nullptr, 0, nullptr}};
}

// Lives as long as the process, because the method objects of the type point into this table
// instead of copying its entries.
auto tree_methods = tree_method_table(std::make_index_sequence<kFactoryCount>());

// Both members are read-only. The rest of the code shares nodes between expressions and relies on
// their not changing, so making one writable would let a change in one expression show up in
// another.
PyMemberDef tree_members[] = {
    {"opcode", Py_T_OBJECT_EX, offsetof(ExprTreeObject, opcode), Py_READONLY, "Node code."},
    {"children", Py_T_OBJECT_EX, offsetof(ExprTreeObject, children), Py_READONLY,
     "Operands, or the datum of a leaf."},
    {nullptr, 0, 0, 0, nullptr}};

PyType_Slot tree_slots[] = {
    {Py_tp_new, reinterpret_cast<void *>(tree_new)},
    {Py_tp_dealloc, reinterpret_cast<void *>(tree_dealloc)},
    {Py_tp_traverse, reinterpret_cast<void *>(tree_traverse)},
    {Py_tp_clear, reinterpret_cast<void *>(tree_clear)},
    {Py_tp_repr, reinterpret_cast<void *>(tree_repr)},
    {Py_tp_str, reinterpret_cast<void *>(tree_str)},
    {Py_tp_methods, tree_methods.data()},
    {Py_tp_members, tree_members},
    {Py_tp_doc,
     const_cast<char *>("_ExprTree(opcode, children)\n--\n\nA node of an expression tree.")},
    {0, nullptr}};

// ---- NLExpr -----------------------------------------------------------------------------------

PyObject *new_nlexpr(PyTypeObject *type, py::handle root) {
  // The object is allocated directly, so for a subclass its own __new__ and __init__ are not run.
  // The root is borrowed from the caller and gets a new reference for the field.
  PyObject *self = type->tp_alloc(type, 0);
  if (self == nullptr) throw_python();
  reinterpret_cast<NLExprObject *>(self)->root = Py_NewRef(root.ptr());
  // A subclass may carry a __dict__, through which a cycle can form: it stays tracked.
  if (type == g_state.nlexpr_type) vov::tree::untrack_nlexpr_if_acyclic(self, g_state.tree_type);
  return self;
}

// Makes an exact NLExpr. Arithmetic and negation end here, so their results do not take over the
// subclass of an operand, whereas the _from_* builders and copy do keep the class.
py::object nlexpr_of(py::object root) {
  return py::reinterpret_steal<py::object>(new_nlexpr(g_state.nlexpr_type, root));
}

PyObject *nlexpr_new(PyTypeObject *type, PyObject *args, PyObject *kwargs) {
  return rt::guarded<PyObject *>(nullptr, [&]() -> PyObject * {
    static const char *kwlist[] = {"tree", nullptr};
    PyObject *tree = nullptr;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O:NLExpr", const_cast<char **>(kwlist),
                                     &tree)) {
      return nullptr;
    }
    // The constructor wraps a tree; numbers and expressions go through the _from_* builders.
    if (!PyObject_TypeCheck(tree, g_state.tree_type) &&
        !PyObject_TypeCheck(tree, g_state.nlexpr_type)) {
      PyErr_Format(PyExc_TypeError, "expected an expression tree node, got %.200s",
                   Py_TYPE(tree)->tp_name);
      return nullptr;
    }
    // Given an NLExpr, this takes the root it has at the moment; the two expressions then share
    // that tree, and rebinding _root on one leaves the other as it was.
    return new_nlexpr(type, coerce_node(tree));
  });
}

int nlexpr_traverse(PyObject *self, visitproc visit, void *arg) {
  Py_VISIT(Py_TYPE(self));
  Py_VISIT(reinterpret_cast<NLExprObject *>(self)->root);
  return 0;
}

// Afterwards the root is null, a state that the readers of the field report as an AttributeError.
int nlexpr_clear(PyObject *self) {
  Py_CLEAR(reinterpret_cast<NLExprObject *>(self)->root);
  return 0;
}

void nlexpr_dealloc(PyObject *self) {
  PyTypeObject *type = Py_TYPE(self);
  PyObject_GC_UnTrack(self);
  // No trashcan is needed for the depth of the tree: dropping the root enters tree_dealloc, which
  // limits the recursion itself.
  nlexpr_clear(self);
  type->tp_free(self);
  Py_DECREF(type);
}

PyObject *nlexpr_str(PyObject *self) {
  return rt::guarded<PyObject *>(nullptr, [&] {
    // Holds a reference of its own to the root, taken under the lock, so the tree stays alive
    // while it is written even if _root is rebound meanwhile.
    py::object root = coerce_node(self);
    std::string text;
    render(root.ptr(), text);
    return PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size()));
  });
}

PyObject *nlexpr_repr(PyObject *self) {
  PyObject *text = nlexpr_str(self);
  if (text == nullptr) return nullptr;
  PyObject *result = PyUnicode_FromFormat("<voviride.NLExpr: %U>", text);
  Py_DECREF(text);
  return result;
}

// Build is a template argument so that each builder becomes a function of its own with the
// signature the method table needs. The methods are class methods, hence cls may be a subclass and
// the result is an instance of it.
template <py::object (*Build)(PyObject *)>
PyObject *nlexpr_from(PyObject *cls, PyObject *arg) {
  return rt::guarded<PyObject *>(
      nullptr, [&] { return new_nlexpr(reinterpret_cast<PyTypeObject *>(cls), Build(arg)); });
}

PyObject *nlexpr_from_linexpr(PyObject *cls, PyObject *le) {
  return rt::guarded<PyObject *>(nullptr, [&] {
    check_kind(le, is_linexpr(le), "LinExpr");
    return new_nlexpr(reinterpret_cast<PyTypeObject *>(cls), linexpr_tree(le));
  });
}

PyObject *nlexpr_from_array_repr(PyObject *cls, PyObject *args, PyObject *kwargs) {
  return rt::guarded<PyObject *>(nullptr, [&]() -> PyObject * {
    static const char *kwlist[] = {"opcode", "data", "parent", nullptr};
    PyObject *opcode = nullptr;
    PyObject *data = nullptr;
    PyObject *parent = nullptr;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "OOO:_from_array_repr",
                                     const_cast<char **>(kwlist), &opcode, &data, &parent)) {
      return nullptr;
    }
    return new_nlexpr(reinterpret_cast<PyTypeObject *>(cls), from_array_repr(opcode, data, parent));
  });
}

PyObject *nlexpr_copy(PyObject *self, PyObject *) {
  // Nodes never change, so sharing the tree is a full copy: only _root can be rebound.
  return rt::guarded<PyObject *>(nullptr,
                                 [&] { return new_nlexpr(Py_TYPE(self), coerce_node(self)); });
}

PyObject *nlexpr_to_array_repr(PyObject *self, PyObject *) {
  return rt::guarded<PyObject *>(
      nullptr, [&] { return to_array_repr(coerce_node(self).ptr()).release().ptr(); });
}

// An operand the arithmetic and comparisons accept: a tree, an expression or a number. Matrix
// objects, arrays and lists are left to their own (reflected) operators.
bool is_operand(PyObject *obj) {
  // A false answer makes the operators below return NotImplemented, which lets Python try the
  // method of the other operand before it raises a TypeError.
  return PyObject_TypeCheck(obj, g_state.nlexpr_type) ||
         PyObject_TypeCheck(obj, g_state.tree_type) || classify(obj) != Operand::kOther;
}

template <long Op>
PyObject *nlexpr_binary(PyObject *a, PyObject *b) {
  return rt::guarded<PyObject *>(nullptr, [&]() -> PyObject * {
    // Python calls this slot with the expression on either side, so both operands are tested. For
    // 2 - e it arrives with a = 2 and b = e, and the order is kept in the node.
    if (!is_operand(a) || !is_operand(b)) Py_RETURN_NOTIMPLEMENTED;
    return nl_binary(Op, a, b).release().ptr();
  });
}

PyObject *nlexpr_pow(PyObject *a, PyObject *b, PyObject *mod) {
  return rt::guarded<PyObject *>(nullptr, [&]() -> PyObject * {
    // The third argument is None for the ** operator; a modulus, as in pow(a, b, m), is not
    // supported.
    if (mod != Py_None || !is_operand(a) || !is_operand(b)) Py_RETURN_NOTIMPLEMENTED;
    return nl_binary(VLN_OPCODE_POW, a, b).release().ptr();
  });
}

PyObject *nlexpr_neg(PyObject *a) {
  return rt::guarded<PyObject *>(nullptr, [&] {
    return nlexpr_of(make_node(VLN_OPCODE_UMINUS, {coerce_node(a)})).release().ptr();
  });
}

PyObject *nlexpr_compare(PyObject *self, PyObject *other, int op) {
  return rt::guarded<PyObject *>(nullptr, [&]() -> PyObject * {
    // Just <=, >= and == have a sense, and they produce a constraint object, not a truth value.
    // For the rest NotImplemented is returned, so < and > end in a TypeError unless the other
    // operand handles them, and != falls back to comparing identity.
    PyObject *sense = op == Py_LE   ? g_state.sense_le
                      : op == Py_GE ? g_state.sense_ge
                      : op == Py_EQ ? g_state.sense_eq
                                    : nullptr;
    if (sense == nullptr || !is_operand(other)) Py_RETURN_NOTIMPLEMENTED;
    return new_tempconstr(self, sense, other, self == other).release().ptr();
  });
}

PyMethodDef nlexpr_methods[] = {
    {"_from_var", nlexpr_from<var_node>, METH_O | METH_CLASS, "The expression of one variable."},
    {"_from_constant", nlexpr_from<constant_node>, METH_O | METH_CLASS,
     "The expression of one number."},
    {"_from_linexpr", nlexpr_from_linexpr, METH_O | METH_CLASS, "The expression of a LinExpr."},
    {"_from_quadexpr", nlexpr_from<quadexpr_tree>, METH_O | METH_CLASS,
     "The expression of a QuadExpr."},
    {"_coerce_to_exprtree", tree_coerce, METH_O | METH_STATIC,
     "The tree node of a Var, LinExpr, QuadExpr, NLExpr or number."},
    {"_from_array_repr", reinterpret_cast<PyCFunction>(nlexpr_from_array_repr),
     METH_VARARGS | METH_KEYWORDS | METH_CLASS,
     "_from_array_repr($type, opcode, data, parent)\n--\n\n"
     "The expression of the (opcode, data, parent) lists of an expression tree."},
    {"_to_array_repr", nlexpr_to_array_repr, METH_NOARGS,
     "The tree as (opcode, data, parent) lists in pre-order."},
    {"copy", nlexpr_copy, METH_NOARGS, "An independent copy of the expression."},
    {nullptr, nullptr, 0, nullptr}};

// _root reads and rebinds the field as a plain object member does (the same errors for a missing
// root), under the expression's lock; a root through which a cycle could form makes an
// expression that the collector does not track a tracked one again.
PyObject *nlexpr_get_root(PyObject *self, void *) {
  PyObject *root = VovNLExpr_GetRootRef(self);
  if (root == nullptr) {
    PyErr_Format(PyExc_AttributeError, "'%.200s' object has no attribute '_root'",
                 Py_TYPE(self)->tp_name);
  }
  return root;
}

// A null value means that the attribute is being deleted. Deleting a root that is already gone is
// an error and leaves the object as it was; the error is set after the critical section has been
// closed.
int nlexpr_set_root(PyObject *self, PyObject *value, void *) {
  PyObject *old = nullptr;
  bool missing = false;
  Py_BEGIN_CRITICAL_SECTION(self);
  old = reinterpret_cast<NLExprObject *>(self)->root;
  missing = value == nullptr && old == nullptr;
  if (!missing) {
    reinterpret_cast<NLExprObject *>(self)->root = Py_XNewRef(value);
    // The new root is harmless for the collector when there is none, or when it is an exact tree
    // node that new_node has untracked. Any other object might lead back to this expression.
    bool acyclic =
        value == nullptr || (Py_TYPE(value) == g_state.tree_type && !PyObject_GC_IsTracked(value));
    // Tracking an object twice is a fatal error in Python, hence the test. The change goes one
    // way: an expression tracked here stays so even if a later root is acyclic, which costs a
    // little collector time and nothing else.
    if (!acyclic && !PyObject_GC_IsTracked(self)) PyObject_GC_Track(self);
  }
  Py_END_CRITICAL_SECTION();
  if (missing) {
    PyErr_SetString(PyExc_AttributeError, "_root");
    return -1;
  }
  Py_XDECREF(old);  // after the lock: the old root's release may run arbitrary code
  return 0;
}

PyGetSetDef nlexpr_getsets[] = {
    {"_root", nlexpr_get_root, nlexpr_set_root, "Root node of the tree.", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr}};

PyType_Slot nlexpr_slots[] = {
    {Py_tp_new, reinterpret_cast<void *>(nlexpr_new)},
    {Py_tp_dealloc, reinterpret_cast<void *>(nlexpr_dealloc)},
    {Py_tp_traverse, reinterpret_cast<void *>(nlexpr_traverse)},
    {Py_tp_clear, reinterpret_cast<void *>(nlexpr_clear)},
    {Py_tp_repr, reinterpret_cast<void *>(nlexpr_repr)},
    {Py_tp_str, reinterpret_cast<void *>(nlexpr_str)},
    {Py_tp_richcompare, reinterpret_cast<void *>(nlexpr_compare)},
    {Py_nb_add, reinterpret_cast<void *>(nlexpr_binary<VLN_OPCODE_PLUS>)},
    {Py_nb_subtract, reinterpret_cast<void *>(nlexpr_binary<VLN_OPCODE_MINUS>)},
    {Py_nb_multiply, reinterpret_cast<void *>(nlexpr_binary<VLN_OPCODE_MULTIPLY>)},
    {Py_nb_true_divide, reinterpret_cast<void *>(nlexpr_binary<VLN_OPCODE_DIVIDE>)},
    {Py_nb_power, reinterpret_cast<void *>(nlexpr_pow)},
    {Py_nb_negative, reinterpret_cast<void *>(nlexpr_neg)},
    {Py_tp_methods, nlexpr_methods},
    {Py_tp_getset, nlexpr_getsets},
    {Py_tp_doc,
     const_cast<char *>("NLExpr(tree)\n--\n\nA nonlinear expression over an _ExprTree.")},
    {0, nullptr}};

bool add_type(PyObject *module, const char *attribute, PyType_Spec *spec, PyTypeObject **out) {
  PyObject *type = PyType_FromModuleAndSpec(module, spec, nullptr);
  if (type == nullptr) return false;
  int rc = PyModule_AddObjectRef(module, attribute, type);
  *out = reinterpret_cast<PyTypeObject *>(type);  // the module keeps it alive
  Py_DECREF(type);
  return rc == 0;
}

}  // namespace

// Nothing is simplified: x + 0 gives a PLUS over x and the constant 0, and a + b + c gives
// PLUS(PLUS(a, b), c), so a sum built up in a loop grows one level deeper with each step. The
// operands may be any kind that coerce_node accepts; others raise its TypeError.
py::object nl_binary(long opcode, PyObject *a, PyObject *b) {
  py::object left = coerce_node(a);
  py::object right = coerce_node(b);
  return nlexpr_of(make_node(opcode, {left, right}));
}

py::object nl_reflected_compare(PyObject *expr, PyObject *other, int op) {
  // Here op is the comparison as written with other on the left, so the direction is turned round
  // to put expr first: 5 <= e becomes e with the sense '>' and 5. Every op besides Py_LE and Py_GE
  // is taken as equality, so callers must pass just those two or Py_EQ.
  PyObject *sense = op == Py_LE   ? g_state.sense_ge
                    : op == Py_GE ? g_state.sense_le
                                  : g_state.sense_eq;
  return new_tempconstr(expr, sense, other, expr == other);
}

bool is_nlexpr(PyObject *obj) {
  return PyObject_TypeCheck(obj, g_state.nlexpr_type);
}

bool init_nlexpr(PyObject *module) {
  // Both types can be subclassed, which is why new_nlexpr and nlexpr_set_root compare exact types
  // before they leave an object out of garbage collection.
  constexpr unsigned kFlags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE | Py_TPFLAGS_HAVE_GC;
  static PyType_Spec tree_spec = {"voviride._core._ExprTree", sizeof(ExprTreeObject), 0,
                                  kFlags | Py_TPFLAGS_IMMUTABLETYPE, tree_slots};
  static PyType_Spec nlexpr_spec = {"voviride._core.NLExpr", sizeof(NLExprObject), 0,
                                    kFlags | Py_TPFLAGS_IMMUTABLETYPE, nlexpr_slots};
  // If the first type cannot be made, the second is not attempted, and false is returned with the
  // Python error set for the caller to raise.
  return add_type(module, "_ExprTree", &tree_spec, &g_state.tree_type) &&
         add_type(module, "NLExpr", &nlexpr_spec, &g_state.nlexpr_type);
}

}  // namespace vovcore
