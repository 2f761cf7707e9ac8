// Nonlinear expressions: NLExpr over _ExprTree nodes, as far as the model helpers use them.
#include <vector>

#include "core.h"

namespace vovcore {
namespace {

// ---- _ExprTree --------------------------------------------------------------------------------

// One node of an expression tree. Nodes never change once built, so trees may share subtrees.
struct ExprTreeObject {
  PyObject_HEAD PyObject *opcode;  // int
  PyObject *children;              // tuple: operand nodes, or the datum (a number, a Var) of a leaf
};

struct NLExprObject {
  PyObject_HEAD PyObject
      *root;  // _ExprTree; rebinding it makes the expression stand for another tree
};


py::object make_node(PyObject *opcode, PyObject *children) {
  py::object code = steal_or_throw(PyNumber_Index(opcode));
  py::object kids = steal_or_throw(PySequence_Tuple(children));
  PyObject *self = g_state.tree_type->tp_alloc(g_state.tree_type, 0);
  if (self == nullptr) throw_python();
  auto *node = reinterpret_cast<ExprTreeObject *>(self);
  node->opcode = code.release().ptr();
  node->children = kids.release().ptr();
  return py::reinterpret_steal<py::object>(self);
}

py::object make_node(VLNOpcode opcode, std::initializer_list<py::handle> children) {
  py::tuple kids(children.size());
  std::size_t i = 0;
  for (py::handle c : children) kids[i++] = c;
  return make_node(py::int_(static_cast<long>(opcode)).ptr(), kids.ptr());
}

py::object make_node(VLNOpcode opcode, const std::vector<py::object> &children) {
  py::tuple kids(children.size());
  for (std::size_t i = 0; i < children.size(); ++i) kids[i] = children[i];
  return make_node(py::int_(static_cast<long>(opcode)).ptr(), kids.ptr());
}

// An operand of a node factory: a node, or an NLExpr standing for its tree.
py::object operand_node(PyObject *obj) {
  if (PyObject_TypeCheck(obj, g_state.tree_type)) return py::reinterpret_borrow<py::object>(obj);
  if (PyObject_TypeCheck(obj, g_state.nlexpr_type)) {
    return py::reinterpret_borrow<py::object>(reinterpret_cast<NLExprObject *>(obj)->root);
  }
  PyErr_Format(PyExc_TypeError, "expected an expression tree node, got %.200s",
               Py_TYPE(obj)->tp_name);
  throw_python();
}

py::object constant_node(PyObject *value) {
  py::object number = steal_or_throw(PyNumber_Float(value));
  return make_node(VLN_OPCODE_CONSTANT, {number});
}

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
  if (c == -1.0 && PyErr_Occurred()) throw_python();
  if (c == 1.0) return node;
  return make_node(VLN_OPCODE_MULTIPLY, {constant_node(coeff.ptr()), node});
}

// The sum of the given term nodes and the constant; a single node stands alone.
py::object sum_node(std::vector<py::object> &terms, double constant) {
  if (constant != 0.0 || terms.empty()) {
    terms.push_back(make_node(VLN_OPCODE_CONSTANT, {py::float_(constant)}));
  }
  if (terms.size() == 1) return terms[0];
  return make_node(VLN_OPCODE_PLUS, terms);
}

void add_linear_terms(PyObject *le, std::vector<py::object> &terms, double *constant) {
  py::handle expr(le);
  Py_ssize_t n = expr.attr("size")().cast<Py_ssize_t>();
  for (Py_ssize_t i = 0; i < n; ++i) {
    terms.push_back(scaled(expr.attr("getCoeff")(i), var_node(expr.attr("getVar")(i).ptr())));
  }
  *constant += expr.attr("getConstant")().cast<double>();
}

py::object linexpr_tree(PyObject *le) {
  if (!is_linexpr(le)) {
    PyErr_Format(PyExc_TypeError, "expected a LinExpr, got %.200s", Py_TYPE(le)->tp_name);
    throw_python();
  }
  std::vector<py::object> terms;
  double constant = 0.0;
  add_linear_terms(le, terms, &constant);
  return sum_node(terms, constant);
}

py::object quadexpr_tree(PyObject *qe) {
  if (!is_quadexpr(qe)) {
    PyErr_Format(PyExc_TypeError, "expected a QuadExpr, got %.200s", Py_TYPE(qe)->tp_name);
    throw_python();
  }
  py::handle expr(qe);
  std::vector<py::object> terms;
  double constant = 0.0;
  add_linear_terms(expr.attr("getLinExpr")().ptr(), terms, &constant);
  for (py::handle term : expr.attr("quadTerms")()) {
    py::tuple t = py::reinterpret_borrow<py::tuple>(term);
    py::object product =
        make_node(VLN_OPCODE_MULTIPLY, {var_node(t[1].ptr()), var_node(t[2].ptr())});
    terms.push_back(scaled(t[0], product));
  }
  return sum_node(terms, constant);
}

PyObject *tree_new(PyTypeObject *, PyObject *args, PyObject *kwargs) {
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
  auto *node = reinterpret_cast<ExprTreeObject *>(self);
  Py_VISIT(Py_TYPE(self));
  Py_VISIT(node->opcode);
  Py_VISIT(node->children);
  return 0;
}

int tree_clear(PyObject *self) {
  auto *node = reinterpret_cast<ExprTreeObject *>(self);
  Py_CLEAR(node->opcode);
  Py_CLEAR(node->children);
  return 0;
}

void tree_dealloc(PyObject *self) {
  PyTypeObject *type = Py_TYPE(self);
  PyObject_GC_UnTrack(self);
  tree_clear(self);
  type->tp_free(self);
  Py_DECREF(type);
}

PyObject *tree_repr(PyObject *self) {
  auto *node = reinterpret_cast<ExprTreeObject *>(self);
  return PyUnicode_FromFormat("_ExprTree(%R, %R)", node->opcode, node->children);
}

PyObject *tree_from_var(PyObject *, PyObject *var) {
  return rt::guarded<PyObject *>(nullptr, [&] { return var_node(var).release().ptr(); });
}

PyObject *tree_from_constant(PyObject *, PyObject *value) {
  return rt::guarded<PyObject *>(nullptr, [&] { return constant_node(value).release().ptr(); });
}

PyObject *tree_from_linexpr(PyObject *, PyObject *le) {
  return rt::guarded<PyObject *>(nullptr, [&] { return linexpr_tree(le).release().ptr(); });
}

PyObject *tree_from_quadexpr(PyObject *, PyObject *qe) {
  return rt::guarded<PyObject *>(nullptr, [&] { return quadexpr_tree(qe).release().ptr(); });
}

PyObject *tree_from_plus(PyObject *, PyObject *args) {
  return rt::guarded<PyObject *>(nullptr, [&] {
    std::vector<py::object> operands;
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(args); ++i) {
      operands.push_back(operand_node(PyTuple_GET_ITEM(args, i)));
    }
    // An empty sum is the constant 0, so callers always get a node back.
    if (operands.empty()) return make_node(VLN_OPCODE_CONSTANT, {py::float_(0.0)}).release().ptr();
    return make_node(VLN_OPCODE_PLUS, operands).release().ptr();
  });
}

PyObject *binary_node(VLNOpcode opcode, PyObject *args, const char *name) {
  return rt::guarded<PyObject *>(nullptr, [&]() -> PyObject * {
    PyObject *a = nullptr;
    PyObject *b = nullptr;
    if (!PyArg_UnpackTuple(args, name, 2, 2, &a, &b)) return nullptr;
    return make_node(opcode, {operand_node(a), operand_node(b)}).release().ptr();
  });
}

PyObject *tree_from_minus(PyObject *, PyObject *args) {
  return binary_node(VLN_OPCODE_MINUS, args, "_from_minus");
}

PyObject *tree_from_multiply(PyObject *, PyObject *args) {
  return binary_node(VLN_OPCODE_MULTIPLY, args, "_from_multiply");
}

PyMethodDef tree_methods[] = {
    {"_from_var", tree_from_var, METH_O | METH_STATIC, "A variable node."},
    {"_from_constant", tree_from_constant, METH_O | METH_STATIC, "A constant node (a float)."},
    {"_from_linexpr", tree_from_linexpr, METH_O | METH_STATIC, "The tree of a LinExpr."},
    {"_from_quadexpr", tree_from_quadexpr, METH_O | METH_STATIC, "The tree of a QuadExpr."},
    {"_from_plus", tree_from_plus, METH_VARARGS | METH_STATIC, "The sum of the operands."},
    {"_from_minus", tree_from_minus, METH_VARARGS | METH_STATIC, "a - b."},
    {"_from_multiply", tree_from_multiply, METH_VARARGS | METH_STATIC, "a * b."},
    {nullptr, nullptr, 0, nullptr}};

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
    {Py_tp_methods, tree_methods},
    {Py_tp_members, tree_members},
    {Py_tp_doc, const_cast<char *>("_ExprTree(opcode, children): a node of an expression tree.")},
    {0, nullptr}};

// ---- NLExpr -----------------------------------------------------------------------------------

PyObject *new_nlexpr(PyTypeObject *type, py::handle root) {
  PyObject *self = type->tp_alloc(type, 0);
  if (self == nullptr) throw_python();
  reinterpret_cast<NLExprObject *>(self)->root = Py_NewRef(root.ptr());
  return self;
}

PyObject *nlexpr_new(PyTypeObject *type, PyObject *args, PyObject *kwargs) {
  return rt::guarded<PyObject *>(nullptr, [&]() -> PyObject * {
    static const char *kwlist[] = {"tree", nullptr};
    PyObject *tree = nullptr;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O:NLExpr", const_cast<char **>(kwlist),
                                     &tree)) {
      return nullptr;
    }
    return new_nlexpr(type, operand_node(tree));
  });
}

int nlexpr_traverse(PyObject *self, visitproc visit, void *arg) {
  Py_VISIT(Py_TYPE(self));
  Py_VISIT(reinterpret_cast<NLExprObject *>(self)->root);
  return 0;
}

int nlexpr_clear(PyObject *self) {
  Py_CLEAR(reinterpret_cast<NLExprObject *>(self)->root);
  return 0;
}

void nlexpr_dealloc(PyObject *self) {
  PyTypeObject *type = Py_TYPE(self);
  PyObject_GC_UnTrack(self);
  nlexpr_clear(self);
  type->tp_free(self);
  Py_DECREF(type);
}

PyObject *nlexpr_repr(PyObject *self) {
  return PyUnicode_FromFormat("<NLExpr %R>", reinterpret_cast<NLExprObject *>(self)->root);
}

template <py::object (*Build)(PyObject *)>
PyObject *nlexpr_from(PyObject *cls, PyObject *arg) {
  return rt::guarded<PyObject *>(
      nullptr, [&] { return new_nlexpr(reinterpret_cast<PyTypeObject *>(cls), Build(arg)); });
}

PyMethodDef nlexpr_methods[] = {
    {"_from_var", nlexpr_from<var_node>, METH_O | METH_CLASS, "The expression of one variable."},
    {"_from_constant", nlexpr_from<constant_node>, METH_O | METH_CLASS,
     "The expression of one number."},
    {"_from_linexpr", nlexpr_from<linexpr_tree>, METH_O | METH_CLASS,
     "The expression of a LinExpr."},
    {"_from_quadexpr", nlexpr_from<quadexpr_tree>, METH_O | METH_CLASS,
     "The expression of a QuadExpr."},
    {nullptr, nullptr, 0, nullptr}};

PyMemberDef nlexpr_members[] = {
    {"_root", Py_T_OBJECT_EX, offsetof(NLExprObject, root), 0, "Root node of the tree."},
    {nullptr, 0, 0, 0, nullptr}};

PyType_Slot nlexpr_slots[] = {
    {Py_tp_new, reinterpret_cast<void *>(nlexpr_new)},
    {Py_tp_dealloc, reinterpret_cast<void *>(nlexpr_dealloc)},
    {Py_tp_traverse, reinterpret_cast<void *>(nlexpr_traverse)},
    {Py_tp_clear, reinterpret_cast<void *>(nlexpr_clear)},
    {Py_tp_repr, reinterpret_cast<void *>(nlexpr_repr)},
    {Py_tp_methods, nlexpr_methods},
    {Py_tp_members, nlexpr_members},
    {Py_tp_doc, const_cast<char *>("NLExpr(tree): a nonlinear expression over an _ExprTree.")},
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

bool init_nlexpr(PyObject *module) {
  constexpr unsigned kFlags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE | Py_TPFLAGS_HAVE_GC;
  static PyType_Spec tree_spec = {"voviride._core._ExprTree", sizeof(ExprTreeObject), 0,
                                  kFlags | Py_TPFLAGS_IMMUTABLETYPE, tree_slots};
  static PyType_Spec nlexpr_spec = {"voviride._core.NLExpr", sizeof(NLExprObject), 0,
                                    kFlags | Py_TPFLAGS_IMMUTABLETYPE, nlexpr_slots};
  return add_type(module, "_ExprTree", &tree_spec, &g_state.tree_type) &&
         add_type(module, "NLExpr", &nlexpr_spec, &g_state.nlexpr_type);
}

}  // namespace vovcore
