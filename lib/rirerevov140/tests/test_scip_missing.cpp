// Without a loadable libscip (run with VLN_SCIP_LIBRARY naming a missing file): the models that
// need SCIP are refused with a text that says so, HiGHS still solves the rest, and an answer of
// HiGHS that fails the optimality check is reported as what it is.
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
  CHECK_EQ(VLNaddqconstr(qcp.model, 0, nullptr, nullptr, 2, q, q, v, '<', 1, nullptr), 0);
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

TEST(an_optimum_that_fails_the_check_is_reported_suboptimal) {
  Fixture f;
  vlntest::flat_qp(f);
  CHECK_EQ(VLNoptimize(f.model), 0);
  CHECK_EQ(iattr(f.model, "Status"), VLN_STATUS_SUBOPTIMAL);
  CHECK_EQ(iattr(f.model, "SolCount"), 1);
  // HiGHS's own point, without the duals or the bound of an optimum.
  double x = vlntest::delem(f.model, "X", 0);
  CHECK(x < 10.0 - 1e-5 && x > 9.99);
  double v = 0;
  CHECK(VLNgetdblattrelement(f.model, "Pi", 0, &v) != 0);
  CHECK(VLNgetdblattr(f.model, "ObjBound", &v) != 0);
}
