// The library's own writers of model files in the LP and the free MPS format.
#pragma once

#include <string>

#include "model.hpp"

namespace vln {

enum class ModelFormat { kLp, kMps };

// How many objects the file names otherwise than by their own name or generic name, because
// that name was taken: variables, and linear and quadratic constraints together.
struct RenamedCounts {
  int cols = 0;
  int constrs = 0;
};

// The committed model as the text of an LP or free-MPS file. With `generic`, the objects are
// named C<j>, R<i>, QC<k> and SOS<k> instead of their own names. Parts of a model that the format
// cannot express (general and nonlinear constraints, nonlinear, piecewise-linear and multiple
// objectives) are refused with VLN_ERROR_NOT_SUPPORTED naming them. Names that would repeat in
// the file are made unique (model_writer.cpp says how), and `renamed` counts them.
std::string write_model_file(const Model &m, ModelFormat format, bool generic,
                             RenamedCounts &renamed);

}  // namespace vln
