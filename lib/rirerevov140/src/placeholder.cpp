// Placeholder translation unit of the solver library.
#include <interfaces/highs_c_api.h>
// Maximises one column with cost 1 and bounds 0 to 10 in HiGHS, returning 0 if the solution is
// exactly 10, else 1.
extern "C" __attribute__((visibility("default"))) int VLNplaceholder() {
  void *h = Highs_create();
  Highs_setBoolOptionValue(h, "output_flag", 0);
  Highs_addCol(h, 1.0, 0.0, 10.0, 0, nullptr, nullptr);
  Highs_changeObjectiveSense(h, -1);
  int st = Highs_run(h);
  double x = 0; 
  Highs_getSolution(h, &x, nullptr, nullptr, nullptr);
  Highs_destroy(h);
  return (st == 0 && x == 10.0) ? 0 : 1;
}
