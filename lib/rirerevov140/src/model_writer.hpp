// The library's own writers of model files in the LP and the free MPS format.
#pragma once

#include <string>

#include "model.hpp"

namespace vln {

enum class ModelFormat { kLp, kMps };

// The committed model as the text of an LP or free-MPS file. With `generic`, the objects are
// named C<j>, R<i>, QC<k> and SOS<k> instead of their own names. Parts of a model that the format
// cannot express (general and nonlinear constraints, nonlinear, piecewise-linear and multiple
// objectives) are refused with VLN_ERROR_NOT_SUPPORTED naming them.
std::string write_model_file(const Model &m, ModelFormat format, bool generic);

}  // namespace vln
