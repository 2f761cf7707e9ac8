// Without a loadable libscip (run with VLN_SCIP_LIBRARY naming a missing file): the models that
// need SCIP are refused with a text that says so, HiGHS still solves the rest, and an answer of
// HiGHS that fails the optimality check is reported as what it is.
#include <cmath>
#include <string>

#include "harness.hpp"

using vlntest::add_row;
using vlntest::add_var;
using vlntest::dattr;
using vlntest::Fixture;
using vlntest::iattr;

TEST(models_needing_scip_are_refused_and_lp_still_solves) {
  Fixture qcp;
  add_var(qcp.model, 1, 0, 2);
  add_var(qcp.model, 1, 0, 2);
  int q[] = {0, 1};
  double v[] = {1, 1};
  // x^2 + y^2 >= 1 is not convex: only SCIP takes it (a convex row has an engine of its own).
  CHECK_EQ(VLNaddqconstr(qcp.model, 0, nullptr, nullptr, 2, q, q, v, '>', 1, nullptr), 0);
  CHECK_FAILS(VLNoptimize(qcp.model), VLN_ERROR_NOT_SUPPORTED, qcp,
              "it has quadratic constraints, which need the SCIP solver, and the SCIP library "
              "could not be loaded");
  CHECK(qcp.msg().find("no-such-dir") != std::string::npos);
  CHECK_EQ(iattr(qcp.model, "Status"), VLN_STATUS_LOADED);

  Fixture lp;
  add_var(lp.model, -1, 0, 3);
  add_var(lp.model, -2, 0, 3);
  add_row(lp.model, {0, 1}, {1, 1}, '<', 4);
  CHECK_EQ(VLNoptimize(lp.model), 0);
  CHECK_EQ(iattr(lp.model, "Status"), VLN_STATUS_OPTIMAL);
  CHECK_NEAR(dattr(lp.model, "ObjVal"), -7.0);
}

TEST(an_optimum_that_fails_the_check_is_solved_again_by_highs_alone) {
  // HiGHS's regularised Hessian stops it short of x = 10 on so flat an objective; the second run,
  // without the regularisation, needs no other engine.
  Fixture f;
  vlntest::flat_qp(f);
  CHECK_EQ(VLNoptimize(f.model), 0);
  CHECK_EQ(iattr(f.model, "Status"), VLN_STATUS_OPTIMAL);
  CHECK(std::fabs(vlntest::delem(f.model, "X", 0) - 10.0) < 1e-5);
  CHECK(std::fabs(dattr(f.model, "ObjVal")) < 1e-9);
  // The multipliers that come with it meet stationarity: 2e-3 x - 0.02 - pi = rc.
  double pi = vlntest::delem(f.model, "Pi", 0), rc = vlntest::delem(f.model, "RC", 0);
  CHECK(std::fabs(2e-3 * 10.0 - 0.02 - pi - rc) < 1e-8);
}
