// MIP answers: big-M models at their optimum.
#include <string>
#include <vector>

#include "harness.hpp"

using namespace vlntest::model_calls;

namespace {

// min 2b + x - 3w  s.t.  x <= 7,  w <= M b,  w <= x,  w >= x - M (1 - b),  b binary,
// x, w in [0, 1e6]: the optimum -12 has b = 1, x = w = 7 (b = 0 forces w = 0).
void big_m(Fixture &f, double m) {
  add_var(f.model, 2, 0, 1, VLN_BINARY);
  add_var(f.model, 1, 0, 1e6);
  add_var(f.model, -3, 0, 1e6);
  add_row(f.model, {1}, {1}, '<', 7);
  add_row(f.model, {2, 0}, {1, -m}, '<', 0);
  add_row(f.model, {2, 1}, {1, -1}, '<', 0);
  add_row(f.model, {2, 1, 0}, {1, -1, -m}, '>', -m);
}

}  // namespace

TEST(big_m_models_keep_their_optimum) {
  // Run to a tolerance of 1e-5, HiGHS's presolve fixes b at 0 here: 7 / M lies within it of 0.
  for (double m : {1e6, 1e8, 1e10}) {
    Fixture f;
    big_m(f, m);
    CHECK_EQ(VLNoptimize(f.model), 0);
    CHECK_EQ(iattr(f.model, "Status"), VLN_STATUS_OPTIMAL);
    if (!vlntest::near(dattr(f.model, "ObjVal"), -12.0))
      vlntest::report(__FILE__, __LINE__,
                      "M = " + std::to_string(m) + ": " + std::to_string(dattr(f.model, "ObjVal")));
    CHECK_NEAR(delem(f.model, "X", 0), 1.0);
  }
}
