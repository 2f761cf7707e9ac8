// The opcodes of expression trees, one row each: the operands a node takes, how it reads in text,
// its value and how the solver backend builds it. The library's tree check, evaluation and SCIP
// build, _core's array form, text and node factories all read this one table. No Python here:
// the library includes it too. The codes are those of VLN_OPCODES (vln_constants.h); a code added
// there without its row here fails to compile, and so does a new text or build form that a
// reader's switch does not handle.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdio>
#include <iterator>
#include <span>
#include <string>

#include "voviride/vln_constants.h"

namespace vov::tree {

// A node takes at least `min` and at most `max` operands (max -1: no limit).
struct OperandRange {
  int min;
  int max;
};

// How a node reads in infix text.
enum class Notation : unsigned char {
  kNumber,    // a constant: its datum
  kVariable,  // a variable: its datum's name
  kInfix,     // the operands joined by the symbol: a + b + c
  kPrefix,    // the symbol, then the one operand: -a
  kPostfix,   // the one operand, then the symbol: a ** 2
  kCall,      // the name applied to the operands: sqrt(a)
};

// How the solver backend builds a node's expression; scip_build.cpp maps each form in one place.
enum class Build : unsigned char {
  kConstant,     // the datum
  kVariable,     // the variable of the datum's column
  kSum,          // the operands added, constant ones folded into one constant
  kDifference,   // the first operand less the second, constants folded
  kProduct,      // the operands multiplied, constant ones folded into one factor
  kQuotient,     // a * b ** -1
  kNegation,     // -a
  kFunction,     // the function of a general constraint: `function` with the constant `argument`
  kPower,        // a ** b, through exp(b log a) unless b is a constant
  kTanh,         // 1 - 2 / (exp(2a) + 1): no general constraint has it
  kSignedPower,  // sign(a) |a| ** b, b a constant
};

// A node's operands' values, in order.
using Operands = std::span<const double>;

// A node's value from its operands' values; a leaf's value is its datum's (null here).
using Value = double (*)(Operands operands);

// Binding strength of a node in text; higher binds tighter.
enum Precedence : int { kSumLevel = 1, kProductLevel, kNegationLevel, kPowerLevel, kAtomLevel };

struct OpcodeRow {
  VLNOpcode code;
  const char *name;     // as the factories (_from_<name>), the builders and the call form name it
  const char *formula;  // what the node is, in its operands a and b
  OperandRange operands;
  Notation notation;
  const char *symbol;  // kInfix, kPrefix, kPostfix: what stands between or beside the operands
  int precedence;
  Value value;
  Build build;
  int function = -1;      // kFunction: the VLN_GENCONSTR_ code of the function
  double argument = 0.0;  // kFunction: its constant (an exponent, a base)
};

namespace rows {

constexpr OperandRange kNone{0, 0}, kOne{1, 1}, kTwo{2, 2}, kOneOrMore{1, -1};

constexpr OpcodeRow leaf(VLNOpcode code, const char *name, Notation notation, Build build) {
  return {code, name, name, kNone, notation, nullptr, kAtomLevel, nullptr, build};
}

constexpr OpcodeRow operation(VLNOpcode code, const char *name, const char *formula,
                              OperandRange operands, Notation notation, const char *symbol,
                              int precedence, Value value, Build build, int function = -1,
                              double argument = 0.0) {
  return {code,       name,  formula, operands, notation, symbol,
          precedence, value, build,   function, argument};
}

// One operand, in call form.
constexpr OpcodeRow call(VLNOpcode code, const char *name, const char *formula, Value value,
                         Build build, int function = -1, double argument = 0.0) {
  return operation(code, name, formula, kOne, Notation::kCall, nullptr, kAtomLevel, value, build,
                   function, argument);
}

}  // namespace rows

// Rows in the order of the codes, so that a code is its row's position.
inline constexpr OpcodeRow kOpcodes[] = {
    rows::leaf(VLN_OPCODE_CONSTANT, "constant", Notation::kNumber, Build::kConstant),
    rows::leaf(VLN_OPCODE_VARIABLE, "variable", Notation::kVariable, Build::kVariable),
    rows::operation(
        VLN_OPCODE_PLUS, "plus", "a + b + ...", rows::kOneOrMore, Notation::kInfix, " + ",
        kSumLevel,
        [](Operands a) {
          double r = 0.0;
          for (double v : a) r += v;
          return r;
        },
        Build::kSum),
    rows::operation(
        VLN_OPCODE_MINUS, "minus", "a - b", rows::kTwo, Notation::kInfix, " - ", kSumLevel,
        [](Operands a) { return a[0] - a[1]; }, Build::kDifference),
    rows::operation(
        VLN_OPCODE_MULTIPLY, "multiply", "a * b", rows::kOneOrMore, Notation::kInfix, " * ",
        kProductLevel,
        [](Operands a) {
          double r = 1.0;
          for (double v : a) r *= v;
          return r;
        },
        Build::kProduct),
    rows::operation(
        VLN_OPCODE_DIVIDE, "divide", "a / b", rows::kTwo, Notation::kInfix, " / ", kProductLevel,
        [](Operands a) { return a[0] / a[1]; }, Build::kQuotient),
    rows::operation(
        VLN_OPCODE_UMINUS, "uminus", "-a", rows::kOne, Notation::kPrefix, "-", kNegationLevel,
        [](Operands a) { return -a[0]; }, Build::kNegation),
    rows::operation(
        VLN_OPCODE_SQUARE, "square", "a ** 2", rows::kOne, Notation::kPostfix, " ** 2", kPowerLevel,
        [](Operands a) { return a[0] * a[0]; }, Build::kFunction, VLN_GENCONSTR_POW, 2.0),
    rows::call(
        VLN_OPCODE_SQRT, "sqrt", "sqrt(a)", [](Operands a) { return std::sqrt(a[0]); },
        Build::kFunction, VLN_GENCONSTR_POW, 0.5),
    rows::call(
        VLN_OPCODE_SIN, "sin", "sin(a)", [](Operands a) { return std::sin(a[0]); },
        Build::kFunction, VLN_GENCONSTR_SIN),
    rows::call(
        VLN_OPCODE_COS, "cos", "cos(a)", [](Operands a) { return std::cos(a[0]); },
        Build::kFunction, VLN_GENCONSTR_COS),
    rows::call(
        VLN_OPCODE_TAN, "tan", "tan(a)", [](Operands a) { return std::tan(a[0]); },
        Build::kFunction, VLN_GENCONSTR_TAN),
    rows::operation(
        VLN_OPCODE_POW, "pow", "a ** b", rows::kTwo, Notation::kInfix, " ** ", kPowerLevel,
        [](Operands a) { return std::pow(a[0], a[1]); }, Build::kPower),
    rows::call(
        VLN_OPCODE_EXP, "exp", "exp(a)", [](Operands a) { return std::exp(a[0]); },
        Build::kFunction, VLN_GENCONSTR_EXP),
    rows::call(
        VLN_OPCODE_LOG, "log", "log(a)", [](Operands a) { return std::log(a[0]); },
        Build::kFunction, VLN_GENCONSTR_LOG),
    rows::call(
        VLN_OPCODE_LOG2, "log2", "log2(a)", [](Operands a) { return std::log2(a[0]); },
        Build::kFunction, VLN_GENCONSTR_LOGA, 2.0),
    rows::call(
        VLN_OPCODE_LOG10, "log10", "log10(a)", [](Operands a) { return std::log10(a[0]); },
        Build::kFunction, VLN_GENCONSTR_LOGA, 10.0),
    rows::call(
        VLN_OPCODE_LOGISTIC, "logistic", "1 / (1 + exp(-a))",
        [](Operands a) { return 1.0 / (1.0 + std::exp(-a[0])); }, Build::kFunction,
        VLN_GENCONSTR_LOGISTIC),
    rows::call(
        VLN_OPCODE_TANH, "tanh", "tanh(a)", [](Operands a) { return std::tanh(a[0]); },
        Build::kTanh),
    rows::operation(
        VLN_OPCODE_SIGNPOW, "signpow", "sign(a) * abs(a) ** b", rows::kTwo, Notation::kCall,
        nullptr, kAtomLevel,
        [](Operands a) { return std::copysign(std::pow(std::fabs(a[0]), a[1]), a[0]); },
        Build::kSignedPower),
};

inline constexpr long kOpcodeCount = static_cast<long>(std::size(kOpcodes));

// Every code of VLN_OPCODES has its row at its own position, and there is no other row.
consteval bool rows_match_codes() {
#define VOV_OPCODE_VALUE_(name, value) value,
  constexpr long codes[] = {VLN_OPCODES(VOV_OPCODE_VALUE_)};
#undef VOV_OPCODE_VALUE_
  if (std::size(codes) != std::size(kOpcodes)) return false;
  for (long code : codes) {
    if (code < 0 || code >= kOpcodeCount || kOpcodes[code].code != code) return false;
  }
  return true;
}
static_assert(rows_match_codes(), "each opcode of VLN_OPCODES needs its row in kOpcodes, in order");

// The row of `code`; null for a code that names no node.
constexpr const OpcodeRow *find_opcode(long code) {
  return code >= 0 && code < kOpcodeCount ? &kOpcodes[code] : nullptr;
}

// Constant and variable nodes carry one datum instead of operands.
constexpr bool is_leaf(long code) {
  const OpcodeRow *row = find_opcode(code);
  return row != nullptr && row->operands.max == 0;
}

// Whether a node of `opcode` with `count` operands may stand in a tree.
constexpr bool node_fits(long opcode, long count) {
  const OpcodeRow *row = find_opcode(opcode);
  return row != nullptr && count >= row->operands.min &&
         (row->operands.max < 0 || count <= row->operands.max);
}

// Why node `node` of `opcode` with `count` operands may not stand in a tree (node_fits is false).
inline std::string node_fault(long opcode, long count, long node) {
  char text[128];
  if (find_opcode(opcode) == nullptr) {
    std::snprintf(text, sizeof text, "Unknown opcode %ld at node %ld", opcode, node);
  } else {
    std::snprintf(text, sizeof text, "Node %ld (opcode %ld) has a wrong number of operands (%ld)",
                  node, opcode, count);
  }
  return text;
}

}  // namespace vov::tree
