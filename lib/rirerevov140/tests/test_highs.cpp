// The HiGHS shared library links and runs from our toolchain (through its C API only).
#include <interfaces/highs_c_api.h>

#include "harness.hpp"

TEST(highs_instance_solves_a_tiny_lp) {
  void *h = Highs_create();
  CHECK(h != nullptr);
  Highs_setBoolOptionValue(h, "output_flag", 0);
  CHECK_EQ(Highs_addCol(h, 1.0, 0.0, 10.0, 0, nullptr, nullptr), 0);
  Highs_changeObjectiveSense(h, -1);
  CHECK_EQ(Highs_run(h), 0);
  double x = 0;
  Highs_getSolution(h, &x, nullptr, nullptr, nullptr);
  CHECK_EQ(x, 10.0);
  Highs_destroy(h);
}
