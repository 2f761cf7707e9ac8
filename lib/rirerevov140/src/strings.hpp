// Small text helpers shared by the tables and the C entry points.
#pragma once

#include <string>
#include <string_view>

namespace vln {

std::string lower(std::string_view s);

}  // namespace vln
