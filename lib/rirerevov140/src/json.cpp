// JSON text: the writer, a strict reader with a depth limit, and the JSON rendering of a solution.
#include "json.hpp"

#include <cmath>
#include <cstdlib>
#include <cstring>

namespace vln {

// Turns values into JSON text and JSON text back into a tree of JsonValue, and renders a model's
// current solution through the same writer. The writer keeps no nesting state: key and open look
// at the last character of the output to decide on a comma, so what is appended directly must
// leave that character meaningful. The reader is a recursive descent over one shared cursor, in
// which each step starts where the previous one stopped. Malformed text leaves through fail with
// the caller's code and the cursor's offset.
void JsonWriter::str(std::string_view s) {
  out += '"';
  for (unsigned char c : s) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20) {
      out += format("\\u%04x", c);
    } else {
      out += static_cast<char>(c);
    }
  }
  out += '"';
}

void JsonWriter::num(double v) {
  if (std::isnan(v)) {
    out += "null";
    return;
  }
  if (v >= VLN_INFINITY) v = VLN_INFINITY;
  if (v <= -VLN_INFINITY) v = -VLN_INFINITY;
  // Seventeen significant digits are enough for a double to be read back exactly; 0.1 comes out as
  // 0.10000000000000001.
  out += format("%.17g", v);
}

void JsonWriter::tree(NLTreeView t) {
  out += "{\"opcode\":";
  list(t.opcode);
  out += ",\"data\":";
  list(t.data);
  out += ",\"parent\":";
  list(t.parent);
  out += '}';
}

// A comma is needed unless this is the first member, which shows in the last character being an
// opening bracket. After {"a":1 the last character is 1, so the next key starts with a comma.
void JsonWriter::key(const char *k) {
  if (!out.empty() && out.back() != '{' && out.back() != '[') out += ',';
  str(k);
  out += ':';
}

// Only a closing bracket before it brings a comma, so the first element after '[' and a value
// after a key's ':' get none.
void JsonWriter::open(char c) {
  if (!out.empty() && (out.back() == '}' || out.back() == ']')) out += ',';
  out += c;
}

// The result points into this object's own map, so it is valid only while the value lives and the
// member stays in place.
const JsonValue *JsonValue::find(std::string_view name) const {
  if (type != Type::kObject) return nullptr;
  auto it = members.find(name);
  return it == members.end() ? nullptr : &it->second;
}

namespace {

// Nesting beyond this is refused, so a hostile file cannot exhaust the stack.
constexpr int kMaxDepth = 64;

// Holds a view of the text and a cursor into it; the text must outlive the parser, while the
// strings in the result are copies.
class Parser {
 public:
  Parser(std::string_view text, int code, const char *what) : s_(text), code_(code), what_(what) {}

  JsonValue document() {
    JsonValue v = value(0);
    skip_space();
    // Only white space may follow the value, so "1 2" is refused at the offset of the 2.
    if (pos_ != s_.size()) error("unexpected text after the value");
    return v;
  }

 private:
  [[noreturn]] void error(const char *why) {
    fail(code_, "Invalid JSON in %s at offset %zu: %s", what_, pos_, why);
  }

  void skip_space() {
    while (pos_ < s_.size() &&
           (s_[pos_] == ' ' || s_[pos_] == '\t' || s_[pos_] == '\n' || s_[pos_] == '\r'))
      ++pos_;
  }

  // Moves the cursor only on a match, so a failed try leaves the next alternative the same
  // starting point.
  bool literal(const char *word) {
    size_t n = std::strlen(word);
    if (s_.substr(pos_, n) != word) return false;
    pos_ += n;
    return true;
  }

  // The outermost value has depth 0 and each array or object adds one for what it holds: a value
  // at depth 64 is read, one at depth 65 is refused.
  JsonValue value(int depth) {
    if (depth > kMaxDepth) error("nesting too deep");
    skip_space();
    if (pos_ >= s_.size()) error("unexpected end of text");
    JsonValue v;
    char c = s_[pos_];
    if (c == '{') {
      v.type = JsonValue::Type::kObject;
      ++pos_;
      skip_space();
      if (pos_ < s_.size() && s_[pos_] == '}') {
        ++pos_;
        return v;
      }
      for (;;) {
        skip_space();
        // A comma leads back here, so a trailing one, as in {"a":1,}, is refused for want of a
        // name.
        if (pos_ >= s_.size() || s_[pos_] != '"') error("expected a member name");
        std::string k = string();
        skip_space();
        if (pos_ >= s_.size() || s_[pos_] != ':') error("expected ':'");
        ++pos_;
        v.members[k] = value(depth + 1);
        skip_space();
        if (pos_ < s_.size() && s_[pos_] == ',') {
          ++pos_;
          continue;
        }
        if (pos_ < s_.size() && s_[pos_] == '}') {
          ++pos_;
          return v;
        }
        error("expected ',' or '}'");
      }
    }
    if (c == '[') {
      v.type = JsonValue::Type::kArray;
      ++pos_;
      skip_space();
      if (pos_ < s_.size() && s_[pos_] == ']') {
        ++pos_;
        return v;
      }
      for (;;) {
        v.items.push_back(value(depth + 1));
        skip_space();
        if (pos_ < s_.size() && s_[pos_] == ',') {
          ++pos_;
          continue;
        }
        if (pos_ < s_.size() && s_[pos_] == ']') {
          ++pos_;
          return v;
        }
        error("expected ',' or ']'");
      }
    }
    if (c == '"') {
      v.type = JsonValue::Type::kString;
      v.text = string();
      return v;
    }
    if (literal("true")) {
      v.type = JsonValue::Type::kBool;
      v.boolean = true;
      return v;
    }
    if (literal("false")) {
      v.type = JsonValue::Type::kBool;
      return v;
    }
    if (literal("null")) return v;
    // Whatever matched nothing above ends here, so an unknown word or a stray ']' is reported as
    // "expected a value".
    return number();
  }

  JsonValue number() {
    size_t start = pos_;
    if (pos_ < s_.size() && s_[pos_] == '-') ++pos_;
    while (pos_ < s_.size() &&
           ((s_[pos_] >= '0' && s_[pos_] <= '9') || s_[pos_] == '.' || s_[pos_] == 'e' ||
            s_[pos_] == 'E' || s_[pos_] == '+' || s_[pos_] == '-'))
      ++pos_;
    // strtod needs a terminated string, which a view does not promise.
    std::string digits(s_.substr(start, pos_ - start));
    char *end = nullptr;
    JsonValue v;
    v.type = JsonValue::Type::kNumber;
    v.number = digits.empty() ? 0.0 : std::strtod(digits.c_str(), &end);
    // The scan takes any run of number characters and strtod judges it: "1-2" is collected whole,
    // but the conversion stops after the 1 and the text is refused. The cursor goes back first, so
    // that the offset names the number's start.
    if (digits.empty() || end != digits.c_str() + digits.size()) {
      pos_ = start;
      error("expected a value");
    }
    return v;
  }

  unsigned hex4() {
    if (pos_ + 4 > s_.size()) error("truncated escape");
    unsigned u = 0;
    for (int k = 0; k < 4; ++k) {
      char h = s_[pos_++];
      u <<= 4;
      if (h >= '0' && h <= '9')
        u |= static_cast<unsigned>(h - '0');
      else if (h >= 'a' && h <= 'f')
        u |= static_cast<unsigned>(h - 'a' + 10);
      else if (h >= 'A' && h <= 'F')
        u |= static_cast<unsigned>(h - 'A' + 10);
      else
        error("bad escape");
    }
    return u;
  }

  // Expects a code point with surrogates already resolved by string(). For example 0xE9 becomes
  // the two bytes 0xC3 0xA9.
  void utf8(std::string &out, unsigned u) {
    if (u < 0x80) {
      out += static_cast<char>(u);
    } else if (u < 0x800) {
      out += static_cast<char>(0xC0 | (u >> 6));
      out += static_cast<char>(0x80 | (u & 0x3F));
    } else if (u < 0x10000) {
      out += static_cast<char>(0xE0 | (u >> 12));
      out += static_cast<char>(0x80 | ((u >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (u & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | (u >> 18));
      out += static_cast<char>(0x80 | ((u >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((u >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (u & 0x3F));
    }
  }

  // Called with the cursor on the opening quote; leaves it just past the closing one.
  std::string string() {
    ++pos_;  // the opening quote
    std::string out;
    for (;;) {
      if (pos_ >= s_.size()) error("unterminated string");
      char c = s_[pos_++];
      if (c == '"') return out;
      // Without the cast, bytes from 0x80 up would be negative where char is signed and be refused
      // as control characters.
      if (static_cast<unsigned char>(c) < 0x20) error("control character in a string");
      if (c != '\\') {
        out += c;
        continue;
      }
      if (pos_ >= s_.size()) error("unterminated string");
      char e = s_[pos_++];
      switch (e) {
        case '"':
        case '\\':
        case '/':
          out += e;
          break;
        case 'b':
          out += '\b';
          break;
        case 'f':
          out += '\f';
          break;
        case 'n':
          out += '\n';
          break;
        case 'r':
          out += '\r';
          break;
        case 't':
          out += '\t';
          break;
        case 'u': {
          unsigned u = hex4();
          if (u >= 0xD800 && u < 0xDC00 && s_.substr(pos_, 2) == "\\u") {
            pos_ += 2;
            unsigned lo = hex4();
            if (lo < 0xDC00 || lo >= 0xE000) error("bad surrogate pair");
            u = 0x10000 + ((u - 0xD800) << 10) + (lo - 0xDC00);
          } else if (u >= 0xD800 && u < 0xE000) {
            error("lone surrogate");
          }
          utf8(out, u);
          break;
        }
        default:
          error("bad escape");
      }
    }
  }

  std::string_view s_;
  int code_;
  const char *what_;
  size_t pos_ = 0;
};

}  // namespace

JsonValue parse_json(std::string_view text, int code, const char *what) {
  return Parser(text, code, what).document();
}

std::string solution_json(const Model &m) {
  if (!m.solution)
    fail(VLN_ERROR_DATA_NOT_AVAILABLE,
         "Unable to retrieve the JSON solution: no solution information is available");
  const Solution &s = *m.solution;
  JsonWriter w;
  w.out += '{';
  w.key("SolutionInfo");
  w.out += '{';
  w.key("Status");
  w.num(s.status);
  w.key("Runtime");
  w.num(s.runtime);
  w.key("IterCount");
  w.num(s.itercount);
  w.key("BarIterCount");
  w.num(s.bar_itercount);
  if (s.is_mip) {
    w.key("NodeCount");
    w.num(s.nodecount);
  }
  w.key("SolCount");
  w.num(s.solcount);
  // The objective value, and further down the variables and constraints, are written only when a
  // solution was found, so a reader must treat them as optional.
  if (s.solcount > 0) {
    w.key("ObjVal");
    w.num(s.objval);
  }
  if (s.has_bound) {
    w.key("ObjBound");
    w.num(s.objbound);
  }
  if (s.is_mip && s.solcount > 0 && s.has_bound) {
    w.key("MIPGap");
    w.num(s.mip_gap());
  }
  w.out += '}';
  if (s.solcount > 0) {
    size_t ncols = s.x.size(), nrows = s.slack.size();
    w.key("Vars");
    w.out += '[';
    for (size_t j = 0; j < ncols; ++j) {
      w.open('{');
      w.key("VarName");
      // A column index past the model's stored columns gets an empty name, which keeps the lookup
      // in range when the solution holds more values than the model has columns.
      w.str(j < m.cols.items.size() ? m.cols.items[j].name : std::string());
      w.key("X");
      w.num(s.x[j]);
      if (s.has_duals) {
        w.key("RC");
        w.num(s.rc[j]);
      }
      w.out += '}';
    }
    w.out += ']';
    w.key("Constrs");
    w.out += '[';
    for (size_t i = 0; i < nrows; ++i) {
      w.open('{');
      w.key("ConstrName");
      w.str(i < m.rows.items.size() ? m.rows.items[i].name : std::string());
      w.key("Slack");
      w.num(s.slack[i]);
      if (s.has_duals) {
        w.key("Pi");
        w.num(s.pi[i]);
      }
      w.out += '}';
    }
    w.out += ']';
  }
  w.out += "}\n";
  return w.out;
}

}  // namespace vln
