// Small text helpers shared by the tables and the C entry points.
#pragma once

#include <string>
#include <string_view>

namespace vln {

std::string lower(std::string_view s);
// The text of a C string argument; a null pointer is the empty text.
inline std::string_view text_of(const char *s) {
  return s == nullptr ? std::string_view() : s;
}

}  // namespace vln
