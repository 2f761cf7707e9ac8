// The expression-tree arrays of the nonlinear members: the one writer, its fast road from the
// nodes, and the one reader.
#include "nonlinear_trees.h"

#include <climits>
#include <utility>

namespace vov::model::nltrees {
namespace {

py::object vln_constant(const rt::Name &name) {
  return get(rt::global(kVLN), name);
}

[[noreturn]] void inconsistent_length() {
  rt::raise(PyExc_ValueError, "Expression arrays have inconsistent length");
}

// opcode == constant by Python's ==, without the call for two exact ints.
bool op_equals(py::handle op, py::handle constant) {
  if (PyLong_CheckExact(op.ptr()) && PyLong_CheckExact(constant.ptr())) {
    int overflow = 0;
    long a = PyLong_AsLongAndOverflow(op.ptr(), &overflow);
    long b = PyLong_AsLongAndOverflow(constant.ptr(), &overflow);
    if (overflow == 0 && !(a == -1 && PyErr_Occurred()) && !(b == -1 && PyErr_Occurred())) {
      return a == b;
    }
    PyErr_Clear();
  }
  return equals(op, constant);
}

// True when `value` is the exact int `code`.
bool is_code(py::handle value, long code) {
  if (!PyLong_CheckExact(value.ptr())) return false;
  int overflow = 0;
  long v = PyLong_AsLongAndOverflow(value.ptr(), &overflow);
  return overflow == 0 && v == code;
}

}  // namespace

TreeArrays write_tree(py::handle self, py::handle opcode, py::handle data, py::handle parent) {
  Py_ssize_t n = rt::check(PyObject_Length(opcode.ptr()));
  if (rt::check(PyObject_Length(data.ptr())) != n) inconsistent_length();
  if (rt::check(PyObject_Length(parent.ptr())) != n) inconsistent_length();
  if (n > INT_MAX) rt::raise(PyExc_OverflowError, "value too large to convert to int");
  TreeArrays t;
  t.opcode.resize(static_cast<size_t>(n));
  t.data.resize(static_cast<size_t>(n));
  t.parent.resize(static_cast<size_t>(n));
  for (Py_ssize_t i = 0; i < n; ++i) {
    t.opcode[static_cast<size_t>(i)] = rt::to_int(rt::steal(PySequence_GetItem(opcode.ptr(), i)));
    t.parent[static_cast<size_t>(i)] = rt::to_int(rt::steal(PySequence_GetItem(parent.ptr(), i)));
  }
  py::object var_op = vln_constant(kOpVariable);
  py::object const_op = vln_constant(kOpConstant);
  py::object var_cls = rt::global(kVarClass);
  py::object mvar_cls = rt::global(kMVar);
  py::object iterator = rt::steal(PyObject_GetIter(data.ptr()));
  Py_ssize_t j = 0;
  while (PyObject *raw = PyIter_Next(iterator.ptr())) {
    py::object d = rt::steal(raw);
    // An iterator that yields more than its len() said would write past the arrays.
    if (j >= n) inconsistent_length();
    py::object op = rt::steal(PySequence_GetItem(opcode.ptr(), j));
    bool is_var_op = op_equals(op, var_op);
    bool is_const_op = op_equals(op, const_op);
    double value;
    if (!is_var_op && !is_const_op) {
      value = PyFloat_AS_DOUBLE(rt::to_float(d).ptr());
    } else if (is_var_op && rt::is_instance(d, var_cls)) {
      value = general::extract_index(self, kVar, d);
    } else if (is_var_op && rt::is_instance(d, mvar_cls)) {
      value = general::extract_index(self, kVar, get(d, kItem)());
    } else if (is_const_op && general::is_scalar(d)) {
      value = PyFloat_AS_DOUBLE(rt::to_float(d).ptr());
    } else {
      rt::raise(PyExc_ValueError, "unexpected entry in data[%zd]", j);
    }
    t.data[static_cast<size_t>(j++)] = value;
  }
  if (PyErr_Occurred()) throw py::error_already_set();
  // Fewer items would leave entries unset.
  if (j != n) inconsistent_length();
  return t;
}

namespace {

// 1 when the class `vln` holds the three codes as exact ints in its own namespace and they are
// the built ones, 0 when one of them differs, -1 when the namespace does not tell: for a class
// whose metaclass is type itself, an exact int there is what getattr returns (type has no
// descriptor of these names, and an int is none), so it is read without the attribute protocol.
int opcodes_in_namespace(PyObject *vln) {
  if (!Py_IS_TYPE(vln, &PyType_Type)) return -1;
  py::object ns = rt::steal(PyType_GetDict(reinterpret_cast<PyTypeObject *>(vln)));
  int verdict = 1;
  for (auto [name, code] :
       {std::pair{&kOpVariable, VLN_OPCODE_VARIABLE}, std::pair{&kOpConstant, VLN_OPCODE_CONSTANT},
        std::pair{&kOpMinus, VLN_OPCODE_MINUS}}) {
    PyObject *value = nullptr;
    if (rt::check(PyDict_GetItemRef(ns.ptr(), name->ptr(), &value)) == 0) return -1;
    py::object held = py::reinterpret_steal<py::object>(value);
    if (!PyLong_CheckExact(value)) return -1;
    if (!is_code(held, code)) verdict = 0;
  }
  return verdict;
}

// The type version tag of `vln` (0: none), read as the interpreter reads it.
unsigned int version_tag(PyObject *vln) {
  return __atomic_load_n(&reinterpret_cast<PyTypeObject *>(vln)->tp_version_tag, __ATOMIC_RELAXED);
}

}  // namespace

bool opcodes_as_built() {
  py::object vln = rt::global(kVLN);
  // A class whose namespace held the right codes and that has not changed since (a type's version
  // tag is never given to another state of it or to another type) needs no new look.
  // (The address alone may be another object's by now: only a class's tag is read.)
  if (Py_IS_TYPE(vln.ptr(), &PyType_Type) &&
      g_state.vln_checked.load(std::memory_order_acquire) == vln.ptr()) {
    unsigned int tag = version_tag(vln.ptr());
    if (tag != 0 && tag == g_state.vln_checked_tag.load(std::memory_order_acquire)) return true;
  }
  int verdict = opcodes_in_namespace(vln.ptr());
  if (verdict < 0) {
    return is_code(get(vln, kOpVariable), VLN_OPCODE_VARIABLE) &&
           is_code(get(vln, kOpConstant), VLN_OPCODE_CONSTANT) &&
           is_code(get(vln, kOpMinus), VLN_OPCODE_MINUS);
  }
  if (verdict == 1 &&
      PyUnstable_Type_AssignVersionTag(reinterpret_cast<PyTypeObject *>(vln.ptr())) != 0) {
    // The tag is stored first: a reader that sees this class sees its tag, or a stale one that
    // no state of the class can have again.
    g_state.vln_checked_tag.store(version_tag(vln.ptr()), std::memory_order_release);
    g_state.vln_checked.store(vln.ptr(), std::memory_order_release);
  }
  return verdict == 1;
}

bool FastTreeWriter::read(PyObject *root) {
  begin();
  return add_tree(root, -1);
}

void FastTreeWriter::begin() {
  arrays.opcode.clear();
  arrays.data.clear();
  arrays.parent.clear();
  vars_.clear();
}

void FastTreeWriter::add_operator(long code, int up) {
  arrays.opcode.push_back(static_cast<int>(code));
  arrays.parent.push_back(up);
  arrays.data.push_back(-1.0);
}

bool FastTreeWriter::add_var(PyObject *var, int up) {
  if (Py_TYPE(var) != g_state.handles[kVar]) return false;
  vars_.emplace_back(arrays.data.size(), var);
  arrays.opcode.push_back(VLN_OPCODE_VARIABLE);
  arrays.parent.push_back(up);
  arrays.data.push_back(-1.0);
  return true;
}

bool FastTreeWriter::add_tree(PyObject *root, int up) {
  // Positions the walk numbers from the subtree's own root; the subtree starts at `base`.
  const size_t base = arrays.opcode.size();
  auto visit = [&](VovExprTreeObject *node, int inner_up, PyObject *datum) {
    if (node->code < INT_MIN || node->code > INT_MAX) return false;
    if (arrays.opcode.size() >= static_cast<size_t>(INT_MAX)) return false;
    double value = -1.0;
    if (datum != nullptr && node->code == VLN_OPCODE_VARIABLE) {
      if (Py_TYPE(datum) != g_state.handles[kVar]) return false;
      vars_.emplace_back(arrays.data.size(), datum);
    } else if (datum != nullptr) {
      if (!PyFloat_CheckExact(datum)) return false;
      value = PyFloat_AS_DOUBLE(datum);
    }
    arrays.opcode.push_back(static_cast<int>(node->code));
    arrays.parent.push_back(inner_up < 0 ? up : static_cast<int>(base) + inner_up);
    arrays.data.push_back(value);
    return true;
  };
  bool done = tree::walk_preorder(root, g_state.exprtree, stack_, visit);
  if (!done) PyErr_Clear();  // the Python road raises the same error, in its own order
  return done;
}

void FastTreeWriter::resolve(const building::OwnershipTest &owner) {
  for (auto [position, var] : vars_) {
    int index = VovHandle_GetIndex(var);
    if (!owner.owns(var) || index < 0) building::raise_var_not_in_model();
    arrays.data[position] = index;
  }
}

bool FastTreeWriter::resolve_in(PyObject *cmodel) {
  for (auto [position, var] : vars_) {
    int index = VovHandle_GetIndex(var);
    if (!VovHandle_HasCModel(var, cmodel) || index < 0) return false;
    arrays.data[position] = index;
  }
  return true;
}

py::tuple tree_lists(py::handle self, const TreeArrays &t) {
  int n = t.size();
  py::list opcode, data, parent;
  py::object var_op = vln_constant(kOpVariable);
  general::CacheReader vars(self, kVar);
  for (int i = 0; i < n; ++i) {
    py::int_ op(t.opcode[static_cast<size_t>(i)]);
    opcode.append(op);
    parent.append(py::int_(t.parent[static_cast<size_t>(i)]));
    double d = t.data[static_cast<size_t>(i)];
    if (equals(op, var_op)) {
      data.append(vars(static_cast<int>(d)));
    } else {
      data.append(py::float_(d));
    }
  }
  return py::make_tuple(opcode, data, parent);
}

}  // namespace vov::model::nltrees
