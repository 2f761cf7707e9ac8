// The table of attributes: name, data type, object kind, settable flag, getter and setter.
#pragma once

#include <string>
#include <string_view>

#include "codes.hpp"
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
  DataType dtype;
  ObjKind kind;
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

namespace detail {
extern const AttrDef *const attr_table;
}  // namespace detail

// Inline: every attribute call reads its definition, element reads of a loop included.
inline const AttrDef &attr_def(int id) noexcept {
  return detail::attr_table[id];
}
// Id of a name, matched without regard to case; -1 when unknown.
int find_attr(std::string_view name) noexcept;

// Calls f with the store of an element kind's objects (the model has none: f is not called
// and the result is value-initialised).
template <class M, class F>
auto with_store(M &m, ObjKind kind, F &&f) -> decltype(f(m.cols)) {
  switch (kind) {
    case kModelKind:
      break;
    case kVarKind:
      return f(m.cols);
    case kConstrKind:
      return f(m.rows);
    case kSosKind:
      return f(m.sos);
    case kQConstrKind:
      return f(m.qconstrs);
    case kGenConstrKind:
      return f(m.genconstrs);
    case kNLConstrKind:
      return f(m.nlconstrs);
  }
  return decltype(f(m.cols))();
}

// Number of stored (committed + pending) and committed objects of a kind.
inline int kind_size(const Model &m, ObjKind kind) {
  return with_store(m, kind, [](const auto &s) { return s.size(); });
}
inline int kind_committed(const Model &m, ObjKind kind) {
  return with_store(m, kind, [](const auto &s) { return s.committed; });
}
const char *kind_name(ObjKind kind);

}  // namespace vln
