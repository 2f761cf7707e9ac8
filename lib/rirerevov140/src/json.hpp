// A small JSON writer and reader for the library's own files, and the JSON solution.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "model.hpp"

namespace vln {

// Appends JSON text to `out`; separators between members and elements are added by key/open.
class JsonWriter {
 public:
  std::string out;

  void str(std::string_view s);
  // JSON has no infinity: infinite values are written as the library's infinity, NaN as null.
  void num(double v);
  void num(int v) { out += std::to_string(v); }
  void chr(char c) { str(std::string_view(&c, 1)); }
  // [v0, v1, ...] of a vector or a span of numbers.
  template <class Range>
  void list(const Range &v) {
    out += '[';
    for (size_t i = 0; i < v.size(); ++i) {
      if (i) out += ',';
      num(v[i]);
    }
    out += ']';
  }
  // [[index, value], ...] of a list of terms or a line of a term table.
  template <class Line>
  void terms(const Line &t) {
    out += '[';
    for (size_t i = 0; i < t.size(); ++i) {
      if (i) out += ',';
      out += '[';
      num(t[i].first);
      out += ',';
      num(t[i].second);
      out += ']';
    }
    out += ']';
  }
  void tree(NLTreeView t);
  void key(const char *k);
  void open(char c);
};

// A parsed JSON value. Objects keep their members in a map; duplicate keys keep the last value.
struct JsonValue {
  enum class Type { kNull, kBool, kNumber, kString, kArray, kObject };
  Type type = Type::kNull;
  bool boolean = false;
  double number = 0.0;
  std::string text;
  std::vector<JsonValue> items;
  std::map<std::string, JsonValue, std::less<>> members;

  bool is_object() const { return type == Type::kObject; }
  bool is_array() const { return type == Type::kArray; }
  bool is_number() const { return type == Type::kNumber; }
  bool is_string() const { return type == Type::kString; }
  // The member of that name, or null when absent (or when this is not an object).
  const JsonValue *find(std::string_view name) const;
};

// Parses a whole text; malformed input fails with `code` and a text naming `what` and the offset.
JsonValue parse_json(std::string_view text, int code, const char *what);

// The JSON rendering of a model's current solution (the model's lock held by the caller).
std::string solution_json(const Model &m);

}  // namespace vln
