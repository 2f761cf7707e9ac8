// The linearised model (VLNlinearizemodel).
#pragma once

#include "model.hpp"

namespace vln {

// Replaces, in the committed model c, every product with a binary factor in the objective and
// in the quadratic constraints by a column of its own tied to its factors by linear rows (or, for
// a factor without finite bounds, by indicator constraints); the quadratic constraints become
// linear rows after the existing ones. Refuses, naming it, a product without a binary factor
// and any nonlinear part.
void linearize(Model &c);

}  // namespace vln
