// Quadratic rows of cone form, h(z) <= c t^2 with t >= 0: their recognition, and the proof that
// h is bounded below by zero, which makes their feasible set convex.
#pragma once

#include "model.hpp"

namespace vln {

// A quadratic row that, moved to sign (g(x) - rhs) <= 0 (sign -1 for a >= row), reads
// h(z) - c t^2 <= 0: t a column with lower bound >= 0 and upper bound > 0, c > 0, and t in no
// other term of the row. Its set {h(z) <= c t^2, t >= 0} is convex when h is convex and never
// negative (h = |Fz + f|^2 + k, k >= 0: |(Fz + f, sqrt k)| <= sqrt(c) t); for t > 0 it is
// h(z) / t - c t <= 0, a convex function there (quadratic over linear). Then a point that meets
// the optimality conditions with the row as written is a global optimum.
struct ConeForm {
  int t = -1;         // -1: the row is not of cone form
  double sign = 1.0;  // +1 for a <= row, -1 for a >= row
  double c = 0.0;
};

// The row's cone form by its terms and t's bounds alone (h's convexity and sign not tested).
ConeForm cone_form(const Model &m, const QConstr &q);

// Whether h, the row's terms without t's (times cone.sign, less the side), is never below zero,
// given that its quadratic part is convex: its minimum -q'P^+q/4 + r (h = z'Pz + q'z + r) is
// attained (q in P's range) and at least zero within rounding.
bool cone_rest_nonnegative(const QConstr &q, const ConeForm &cone);

}  // namespace vln
