// The operands a node of an expression tree takes, by opcode: the one rule that the library's
// check of a tree and _core's building of an expression from its array form both apply, with the
// texts both report. No Python here: the library includes it too.
#pragma once

#include <cstdio>
#include <string>

#include "voviride/vln_constants.h"

namespace vov::tree {

// A node of `opcode` takes at least `min` and at most `max` operands (max -1: no limit).
struct OperandRange {
  int min;
  int max;
};

// The operand range of `opcode`; false for a code that names no node.
constexpr bool operand_range(long opcode, OperandRange &out) {
  switch (opcode) {
    case VLN_OPCODE_CONSTANT:
    case VLN_OPCODE_VARIABLE:
      out = {0, 0};  // a leaf: its datum is the constant or the variable
      return true;
    case VLN_OPCODE_PLUS:
    case VLN_OPCODE_MULTIPLY:
      out = {1, -1};
      return true;
    case VLN_OPCODE_MINUS:
    case VLN_OPCODE_DIVIDE:
    case VLN_OPCODE_POW:
    case VLN_OPCODE_SIGNPOW:
      out = {2, 2};
      return true;
    case VLN_OPCODE_UMINUS:
    case VLN_OPCODE_SQUARE:
    case VLN_OPCODE_SQRT:
    case VLN_OPCODE_SIN:
    case VLN_OPCODE_COS:
    case VLN_OPCODE_TAN:
    case VLN_OPCODE_EXP:
    case VLN_OPCODE_LOG:
    case VLN_OPCODE_LOG2:
    case VLN_OPCODE_LOG10:
    case VLN_OPCODE_LOGISTIC:
    case VLN_OPCODE_TANH:
      out = {1, 1};
      return true;
    default:
      return false;
  }
}

// Whether a node of `opcode` with `count` operands may stand in a tree.
constexpr bool node_fits(long opcode, long count) {
  OperandRange r{};
  return operand_range(opcode, r) && count >= r.min && (r.max < 0 || count <= r.max);
}

// Why node `node` of `opcode` with `count` operands may not stand in a tree (node_fits is false).
inline std::string node_fault(long opcode, long count, long node) {
  OperandRange r{};
  char text[128];
  if (!operand_range(opcode, r)) {
    std::snprintf(text, sizeof text, "Unknown opcode %ld at node %ld", opcode, node);
  } else {
    std::snprintf(text, sizeof text, "Node %ld (opcode %ld) has a wrong number of operands (%ld)",
                  node, opcode, count);
  }
  return text;
}

}  // namespace vov::tree
