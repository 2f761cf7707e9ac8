// Several objectives by priority levels, the store's ranges, the feasibility relaxation, tuning
// and the quality report, through the C API.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "harness.hpp"

using vlntest::add_row;
using vlntest::add_var;
using vlntest::dattr;
using vlntest::delem;
using vlntest::Fixture;
using vlntest::near;

namespace {

// x, y in [0, 10], x + y <= 12; objective 0 = x (priority p0), objective 1 = y (priority p1).
void two_objectives(Fixture &f, int p0, int p1, int sense) {
  // Neither column gets an objective coefficient here: the objectives come from the two
  // VLNsetobjectiven calls below, one term with coefficient 1 each.
  add_var(f.model, 0, 0, 10, VLN_CONTINUOUS, "x");
  add_var(f.model, 0, 0, 10, VLN_CONTINUOUS, "y");
  CHECK_EQ(VLNupdatemodel(f.model), 0);
  add_row(f.model, {0, 1}, {1, 1}, VLN_LESS_EQUAL, 12);
  int x = 0, y = 1;
  double one = 1.0;
  CHECK_EQ(VLNsetobjectiven(f.model, 0, p0, 1.0, 0.0, 0.0, "first", 0.0, 1, &x, &one), 0);
  CHECK_EQ(VLNsetobjectiven(f.model, 1, p1, 1.0, 0.0, 0.0, "second", 0.0, 1, &y, &one), 0);
  CHECK_EQ(VLNsetintattr(f.model, "ModelSense", sense), 0);
  CHECK_EQ(VLNupdatemodel(f.model), 0);
}

}  // namespace

// The shared row makes the two objectives compete under maximization: whichever comes first takes
// 10 of the 12 and leaves 2. Under minimization both reach 0, so that case checks the sense rather
// than the order.
TEST(levels_follow_falling_priority_under_either_sense) {
  struct Case {
    int p0, p1, sense;
    double x, y;
  } cases[] = {
      {2, 1, VLN_MAXIMIZE, 10, 2},  // x first at 10, then y takes what is left
      {1, 2, VLN_MAXIMIZE, 2, 10},
      {2, 1, VLN_MINIMIZE, 0, 0},
  };
  for (const Case &c : cases) {
    Fixture f;
    two_objectives(f, c.p0, c.p1, c.sense);
    CHECK_EQ(VLNoptimize(f.model), 0);
    CHECK_EQ(f.num("Status"), VLN_STATUS_OPTIMAL);
    CHECK(near(delem(f.model, "X", 0), c.x));
    CHECK(near(delem(f.model, "X", 1), c.y));
    // In the second case this is 2, although y was optimized first and reached 10: ObjVal follows
    // the objective's index, not its priority.
    CHECK(near(dattr(f.model, "ObjVal"), c.x));  // objective 0 at the final point
    // ObjNumber selects the objective that the ObjN attributes read, so it has to be set before
    // each of them.
    CHECK_EQ(VLNsetintparam(VLNgetenv(f.model), "ObjNumber", 1), 0);
    CHECK(near(dattr(f.model, "ObjNVal"), c.y));
    int prio = -1;
    // Back to objective 0, or the priority read next would be p1.
    CHECK_EQ(VLNsetintparam(VLNgetenv(f.model), "ObjNumber", 0), 0);
    CHECK_EQ(VLNgetintattr(f.model, "ObjNPriority", &prio), 0);
    CHECK_EQ(prio, c.p0);  // objective 0 keeps its own settings
  }
}

// Ranges are taken over absolute values, and zeros and infinite bounds are left out: -7 gives
// MaxCoeff 7, the bounds -2, 300, 0 and infinity give 2 and 300.
TEST(ranges_of_the_store) {
  Fixture f;
  add_var(f.model, 0.5, -2, 300, VLN_CONTINUOUS);
  add_var(f.model, 0, 0, VLN_INFINITY, VLN_CONTINUOUS);
  CHECK_EQ(VLNupdatemodel(f.model), 0);
  add_row(f.model, {0, 1}, {0.004, -7}, VLN_LESS_EQUAL, 9);
  // Its right-hand side of 0 doesn't count, so MinRHS stays 9.
  add_row(f.model, {0}, {1}, VLN_GREATER_EQUAL, 0);
  CHECK_EQ(VLNupdatemodel(f.model), 0);
  struct Case {
    const char *attr;
    double value;
  } cases[] = {{"MinCoeff", 0.004}, {"MaxCoeff", 7},    {"MinObjCoeff", 0.5}, {"MaxObjCoeff", 0.5},
               {"MinBound", 2},     {"MaxBound", 300},  {"MinRHS", 9},        {"MaxRHS", 9},
               {"MinQCCoeff", 0},   {"MaxQObjCoeff", 0}};
  for (const Case &c : cases) {
    // Reports the attribute's name, which a plain CHECK in this loop would not show.
    if (!near(dattr(f.model, c.attr), c.value)) vlntest::report(__FILE__, __LINE__, c.attr);
  }
  CHECK_EQ(f.num("IsNLP"), 0);
}

TEST(feasibility_relaxation_is_all_or_nothing) {
  Fixture f;
  add_var(f.model, 1, 0, 10);
  CHECK_EQ(VLNupdatemodel(f.model), 0);
  add_row(f.model, {0}, {1}, VLN_GREATER_EQUAL, 12);
  CHECK_EQ(VLNupdatemodel(f.model), 0);
  double pen[1] = {2.0}, feasobj = -1;
  // x stops at 10 and the row asks for 12, so the violation of 2 at a penalty of 2 costs 4.
  CHECK_EQ(VLNfeasrelax(f.model, 0, 1, nullptr, nullptr, pen, &feasobj), 0);
  CHECK(near(feasobj, 4.0));  // the row misses by 2 at the bound
  // The relaxation rewrites the model in place: x is joined by one column for the row's violation.
  CHECK_EQ(f.num("NumVars"), 2);
  CHECK_EQ(f.num("NumConstrs"), 2);  // with the bound on the penalty
  // Negative penalties and unknown types change nothing.
  double bad[1] = {-1.0};
  CHECK_FAILS(VLNfeasrelax(f.model, 0, 0, nullptr, nullptr, bad, &feasobj),
              VLN_ERROR_INVALID_ARGUMENT, f, "negative");
  CHECK_FAILS(VLNfeasrelax(f.model, 3, 0, nullptr, nullptr, pen, &feasobj),
              VLN_ERROR_INVALID_ARGUMENT, f, "type");
  // Still the count left by the successful call, so neither refused call added a column.
  CHECK_EQ(f.num("NumVars"), 2);
}

TEST(tuning_results_and_their_file) {
  Fixture f;
  vlntest::production_lp(f);
  // Result 0 exists only once VLNtunemodel has run.
  CHECK_FAILS(VLNgettuneresult(f.model, 0), VLN_ERROR_INVALID_ARGUMENT, f, "does not exist");
  CHECK_EQ(VLNtunemodel(f.model), 0);
  CHECK_EQ(VLNgettuneresult(f.model, 0), 0);
  // mkstemps overwrites the six X's in place, so this must be a writable array; the 4 is the
  // length of ".prm".
  char path[] = "/tmp/vln_tune_XXXXXX.prm";
  int fd = mkstemps(path, 4);
  CHECK(fd >= 0);
  // Only the unique name is needed; the log is written by path.
  if (fd >= 0) close(fd);
  CHECK_EQ(VLNwritetunelog(f.model, 0, path), 0);
  CHECK_EQ(VLNread(f.model, path), 0);
  std::remove(path);
  CHECK_EQ(VLNoptimize(f.model), 0);
  CHECK_EQ(f.num("Status"), VLN_STATUS_OPTIMAL);
}

TEST(quality_report_needs_a_solution) {
  Fixture f;
  vlntest::production_lp(f);
  // The same model fails before the solve and succeeds after it, so only the solution makes the
  // difference.
  CHECK_FAILS(VLNprintquality(f.model), VLN_ERROR_DATA_NOT_AVAILABLE, f, "No solution");
  CHECK_EQ(VLNoptimize(f.model), 0);
  CHECK_EQ(VLNprintquality(f.model), 0);
}
