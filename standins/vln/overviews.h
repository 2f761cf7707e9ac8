// The attribute and parameter overviews of VLN (VLN.attr, VLN.param), read from the library.
#pragma once

#include <pybind11/pybind11.h>

#include <string>
#include <vector>

namespace vovvln {
namespace py = pybind11;

struct Overviews {
  std::vector<std::string> attr_names, param_names;
  std::string attr_doc, param_doc;
};

// Asks a fresh environment and model of the library for every attribute and parameter.
Overviews read_overviews();
// A class named qualname whose help text is doc and whose constants are the names.
py::object overview_class(const char *name, const char *qualname, const std::string &doc,
                          const std::vector<std::string> &names);

}  // namespace vovvln
