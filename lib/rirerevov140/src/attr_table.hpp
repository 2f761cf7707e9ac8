// The table of attributes: name, data type, object kind, settable flag, getter and setter.
#pragma once

#include <string>
#include <string_view>

#include "model.hpp"

namespace vln {

// Thrown by a getter whose value the last solve did not produce (no duals after a MIP, no point
// after an infeasible solve); the reader turns it into an error naming the attribute.
// why says what is missing when a solution exists (nullptr: no solution information at all).
struct SolutionValueMissing {
  const char *why = nullptr;
};

struct AttrDef {
  const char *name;
  int dtype;  // 0 char, 1 int, 2 double, 3 string
  int kind;   // 0 model ... 6 nonlinear constraint
  bool settable;
  // Values that only a solve provides; reading them fails until one has run (and, through
  // SolutionValueMissing, when the last one did not produce them).
  bool solution;
  // Numeric getter (char and int values travel as doubles); idx is -1 for model attributes.
  double (*get_num)(const Model &m, int idx);
  const char *(*get_str)(const Model &m, int idx);
  // Checks a written value and returns the value to store (throws Error when refused).
  double (*check_num)(const Model &m, double v);
  void (*set_num)(Model &m, int idx, double v);
  void (*set_str)(Model &m, int idx, const std::string &v);
  // Default of a settable value kept in the store's extras (used when get_num is null).
  double extra_default;
};

int num_attrs() noexcept;
const AttrDef &attr_def(int id) noexcept;
// Id of a name, matched without regard to case; -1 when unknown.
int find_attr(std::string_view name) noexcept;

// Number of stored (committed + pending) and committed objects of a kind.
int kind_size(const Model &m, int kind);
int kind_committed(const Model &m, int kind);
const char *kind_name(int kind);

}  // namespace vln
