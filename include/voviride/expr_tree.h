// The one pre-order walk of a nonlinear expression tree (_ExprTree), shared by _core's array form
// and the Model's writer of the library's opcode/data/parent arrays; the making of a node and of
// the NLExpr of a node, shared by _core's factories and the modules' element-wise builders.
#pragma once

#include <Python.h>

#include <cstdint>
#include <memory_resource>
#include <utility>
#include <vector>

#include "voviride/expr_layout.h"
#include "voviride/expr_nodes.h"
#include "voviride/vln_constants.h"

namespace vov::tree {

inline VovExprTreeObject *node_of(PyObject *obj) {
  return reinterpret_cast<VovExprTreeObject *>(obj);
}

// Pending nodes of a walk (borrowed: nodes never change, and the caller holds the root) with
// their parents' positions. Kept by a caller that walks many trees, so that one allocation serves;
// a caller may give it storage of its own through a memory resource.
using Stack = std::pmr::vector<std::pair<PyObject *, int>>;

// Walks the tree at `root` in pre-order: root at position 0, every parent before its children,
// children in order, a shared subtree once per use. For each node, `visit(node, parent, datum)`
// gets the node, its parent's position (-1 for the root) and, for a leaf, its datum (borrowed),
// else null; it returns false with a Python error set to stop the walk. Returns false with a
// Python error set when a visit fails, an operand is not a node of `tree_type`, a leaf does not
// hold exactly one datum, or the tree has more nodes than a 32-bit position can number.
template <class Visit>
bool walk_preorder(PyObject *root, PyTypeObject *tree_type, Stack &stack, Visit &&visit) {
  stack.clear();
  stack.emplace_back(root, -1);
  int count = 0;
  while (!stack.empty()) {
    auto [obj, up] = stack.back();
    stack.pop_back();
    if (!PyObject_TypeCheck(obj, tree_type)) {
      PyErr_Format(PyExc_TypeError, "expected an expression tree node, got %.200s",
                   Py_TYPE(obj)->tp_name);
      return false;
    }
    if (count == INT32_MAX) {
      PyErr_SetString(PyExc_OverflowError,
                      "expression tree has more than 2147483647 nodes in its array form");
      return false;
    }
    VovExprTreeObject *node = node_of(obj);
    PyObject *kids = node->children;
    int here = count++;
    if (is_leaf(node->code)) {
      if (PyTuple_GET_SIZE(kids) != 1) {
        PyErr_Format(PyExc_ValueError, "leaf node %d has %zd data", here, PyTuple_GET_SIZE(kids));
        return false;
      }
      if (!visit(node, up, PyTuple_GET_ITEM(kids, 0))) return false;
      continue;
    }
    if (!visit(node, up, static_cast<PyObject *>(nullptr))) return false;
    for (Py_ssize_t i = PyTuple_GET_SIZE(kids); i-- > 0;) {
      stack.emplace_back(PyTuple_GET_ITEM(kids, i), here);
    }
  }
  return true;
}

// Whether `obj` can never reach back to a node that holds it: a number, a variable of the exact
// class `var_type` (its fields are its model's capsule and an index) or a node the collector does
// not track.
inline bool acyclic_operand(PyObject *obj, PyTypeObject *tree_type, PyTypeObject *var_type) {
  PyTypeObject *type = Py_TYPE(obj);
  return type == &PyFloat_Type || type == &PyLong_Type ||
         (var_type != nullptr && type == var_type) ||
         (type == tree_type && !PyObject_GC_IsTracked(obj));
}

// Nodes never change, so a node whose children cannot lead back to it is never part of a cycle:
// it and its tuple are left to reference counting alone, as CPython leaves such tuples, which
// spares the collector the many nodes that large models build.
inline void untrack_if_acyclic(PyObject *node, PyTypeObject *tree_type, PyTypeObject *var_type) {
  PyObject *kids = node_of(node)->children;
  if (!PyTuple_CheckExact(kids)) return;
  for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(kids); ++i) {
    if (!acyclic_operand(PyTuple_GET_ITEM(kids, i), tree_type, var_type)) return;
  }
  PyObject_GC_UnTrack(kids);
  PyObject_GC_UnTrack(node);
}

// A new node of the exact class `tree_type` with the int code `code` over the one operand or
// datum `child` (borrowed), as the node factories make it; null with the error set.
inline PyObject *new_unary_node(PyTypeObject *tree_type, PyTypeObject *var_type, long code,
                                PyObject *child) {
  PyObject *opcode = PyLong_FromLong(code);
  if (opcode == nullptr) return nullptr;
  // PyTuple_New and a store, not PyTuple_Pack: the variadic call costs more than the node.
  PyObject *kids = PyTuple_New(1);
  PyObject *self = kids != nullptr ? tree_type->tp_alloc(tree_type, 0) : nullptr;
  if (self == nullptr) {
    Py_DECREF(opcode);
    Py_XDECREF(kids);
    return nullptr;
  }
  PyTuple_SET_ITEM(kids, 0, Py_NewRef(child));
  VovExprTreeObject *node = node_of(self);
  node->opcode = opcode;
  node->children = kids;
  node->code = code;
  untrack_if_acyclic(self, tree_type, var_type);
  return self;
}

// An expression of the exact NLExpr class over a root the collector does not track can never be
// part of a cycle until its root is rebound, whose setter tracks it again for a root that could
// be: it is left to reference counting alone, as its nodes are.
inline void untrack_nlexpr_if_acyclic(PyObject *expr, PyTypeObject *tree_type) {
  PyObject *root = reinterpret_cast<VovNLExprObject *>(expr)->root;
  if (root != nullptr && Py_TYPE(root) == tree_type && !PyObject_GC_IsTracked(root)) {
    PyObject_GC_UnTrack(expr);
  }
}

// cls(tree) as a new reference (null with the error set). For `cls` the exact NLExpr class
// `nlexpr_type` and `tree` an exact node of `tree_type` it is the expression the constructor makes,
// built without its argument parsing; anything else goes through the call.
inline PyObject *call_nlexpr(PyObject *cls, PyObject *tree, PyTypeObject *nlexpr_type,
                             PyTypeObject *tree_type) {
  if (nlexpr_type == nullptr || cls != reinterpret_cast<PyObject *>(nlexpr_type) ||
      Py_TYPE(tree) != tree_type) {
    return PyObject_CallOneArg(cls, tree);
  }
  PyObject *self = nlexpr_type->tp_alloc(nlexpr_type, 0);
  if (self == nullptr) return nullptr;
  reinterpret_cast<VovNLExprObject *>(self)->root = Py_NewRef(tree);
  untrack_nlexpr_if_acyclic(self, tree_type);
  return self;
}

// NLExpr(node `code` over the variable node of `var`), as the factories and the NLExpr class make
// it for a one-operand function of a variable; null with the error set.
inline PyObject *new_unary_of_var(PyTypeObject *tree_type, PyTypeObject *var_type,
                                  PyTypeObject *nlexpr_type, PyObject *var, long code) {
  PyObject *leaf = new_unary_node(tree_type, var_type, VLN_OPCODE_VARIABLE, var);
  if (leaf == nullptr) return nullptr;
  PyObject *node = new_unary_node(tree_type, var_type, code, leaf);
  Py_DECREF(leaf);
  if (node == nullptr) return nullptr;
  PyObject *cls = reinterpret_cast<PyObject *>(nlexpr_type);
  PyObject *expr = call_nlexpr(cls, node, nlexpr_type, tree_type);
  Py_DECREF(node);
  return expr;
}

}  // namespace vov::tree
