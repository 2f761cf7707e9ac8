// The expression-tree arrays of the nonlinear members (nonlinear_trees.cpp): the one writer of
// the (opcode, data, parent) arrays the library takes, with its fast road straight from the
// nodes, and the one reader of the arrays it returns.
#pragma once

#include <cstddef>
#include <memory_resource>
#include <utility>
#include <vector>

#include "general.h"
#include "voviride/expr_tree.h"

namespace vov::model::nltrees {

// The three arrays of one tree, as the library takes and gives them.
struct TreeArrays {
  std::pmr::vector<int> opcode;
  std::pmr::vector<double> data;
  std::pmr::vector<int> parent;
  TreeArrays() = default;
  explicit TreeArrays(std::pmr::memory_resource *storage)
      : opcode(storage), data(storage), parent(storage) {}
  int size() const { return static_cast<int>(opcode.size()); }
};

// The one writer: Python sequences into the library's arrays. Opcodes and parents are converted
// first, then data is walked by iteration; variable nodes take a Var (or one-element MVar) of
// this model, constant nodes a number, operator nodes anything float() takes.
TreeArrays write_tree(py::handle self, py::handle opcode, py::handle data, py::handle parent);

// Whether the VLN opcode constants, read now, are the codes this module was built with: the
// fast writer tells node kinds by the C codes of the nodes, where the Python road compares the
// opcodes with the constants.
bool opcodes_as_built();

// The fast road of the one writer: the arrays of a tree read straight from its nodes, equal to
// what write_tree stores from the tree's _to_array_repr(). It takes the trees that the modelling
// operations build: a variable node holds an exact Var, a constant node an exact float, every
// opcode fits 32 bits. For any other tree read() returns false having raised nothing, and the
// caller takes the Python road, which gives that tree its own results and errors. One writer
// serves many trees, so its buffers are allocated once.
class FastTreeWriter {
  static constexpr size_t kNodes = 16;
  // Storage inside the writer for the buffers of the trees most constraints have, so that a writer
  // made for a single constraint allocates nothing; larger trees take the heap.
  alignas(std::max_align_t) std::byte storage_[1024];
  std::pmr::monotonic_buffer_resource resource_{storage_, sizeof storage_};

 public:
  TreeArrays arrays{&resource_};

  // Room for the trees most constraints have, so that they need no growth steps.
  FastTreeWriter() {
    arrays.opcode.reserve(kNodes);
    arrays.data.reserve(kNodes);
    arrays.parent.reserve(kNodes);
    stack_.reserve(kNodes);
    vars_.reserve(kNodes);
  }
  FastTreeWriter(const FastTreeWriter &) = delete;
  FastTreeWriter &operator=(const FastTreeWriter &) = delete;

  // Pass one, the structure; false: not a tree for this road.
  bool read(PyObject *root);

  // Pass one piece by piece, for a tree whose top nodes exist only as parts (a difference of two
  // operands, a variable not yet made a node): begin() empties the arrays, each add_* appends one
  // node or subtree under the node at `up` (-1 for the root), in pre-order. The add_* return
  // false, raising nothing, for what read() would refuse.
  void begin();
  void add_operator(long code, int up);
  bool add_var(PyObject *var, int up);
  bool add_tree(PyObject *root, int up);

  // Pass two, the columns of the variable nodes, in node order; a variable that is not in this
  // model raises "Variable not in model" as _extract_varlike_cindex does.
  void resolve(const building::OwnershipTest &owner);
  // Pass two without a Python call, for a Model of this module's own class whose capsule is
  // `cmodel`: false, with the arrays to be resolved again, when a variable node holds a variable
  // without a column or of another capsule, which the ownership test must judge.
  bool resolve_in(PyObject *cmodel);

 private:
  tree::Stack stack_{&resource_};
  std::pmr::vector<std::pair<size_t, PyObject *>> vars_{&resource_};  // borrowed from the tree
};

// The Python lists (opcode, data, parent) of arrays the library returned; variable nodes become
// this model's Var.
py::tuple tree_lists(py::handle self, const TreeArrays &t);

// The one reader: `call(nnodes, opcode, data, parent)` asked first for the count (null arrays),
// then for the arrays, with the count as their capacity. Variable nodes become this model's Var.
template <typename Call>
py::tuple read_tree(py::handle self, Call &&call) {
  int n = 0;
  int rc = call(&n, nullptr, nullptr, nullptr);
  if (rc != 0) rt::raise_global(kVelnorErrorName, rc, self);
  TreeArrays t;
  t.opcode.resize(static_cast<size_t>(n));
  t.data.resize(static_cast<size_t>(n));
  t.parent.resize(static_cast<size_t>(n));
  if (n > 0) {
    rc = call(&n, t.opcode.data(), t.data.data(), t.parent.data());
    if (rc != 0) rt::raise_global(kVelnorErrorName, rc, self);
  }
  if (n < t.size()) {  // the count the library gave with the arrays
    t.opcode.resize(static_cast<size_t>(n));
    t.data.resize(static_cast<size_t>(n));
    t.parent.resize(static_cast<size_t>(n));
  }
  return tree_lists(self, t);
}

}  // namespace vov::model::nltrees
