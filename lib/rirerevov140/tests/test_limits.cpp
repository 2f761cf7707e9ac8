// Counts at VLN_MAXINT, the largest count the library takes: an addition that would pass it is
// refused whole, and the model stays as it was and goes on working. Columns at their defaults
// cost no record, so a model with VLN_MAXINT of them is cheap to make; the other kinds would need
// tens of gigabytes to get there.
#include <string>

#include "harness.hpp"

using vlntest::Fixture;

namespace {

constexpr int kFull = VLN_MAXINT;

// `f` holds `count` committed columns at their defaults.
void fill(Fixture &f, int count) {
  CHECK_EQ(VLNaddvars(f.model, count, 0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                      nullptr, nullptr),
           0);
  CHECK_EQ(VLNupdatemodel(f.model), 0);
  CHECK_EQ(f.num("NumVars"), count);
}

// The model still takes a row and reports it.
void still_builds(Fixture &f, int rows_before) {
  int j = 0;
  double two = 2.0;
  CHECK_EQ(VLNaddconstr(f.model, 1, &j, &two, VLN_LESS_EQUAL, 1.0, "after"), 0);
  CHECK_EQ(VLNupdatemodel(f.model), 0);
  CHECK_EQ(f.num("NumConstrs"), rows_before + 1);
  double coef = 0.0;
  CHECK_EQ(VLNgetcoeff(f.model, rows_before, 0, &coef), 0);
  CHECK_EQ(coef, 2.0);
}

}  // namespace

TEST(columns_past_the_limit_are_refused_with_nothing_changed) {
  Fixture f;
  fill(f, kFull);
  const std::string part = "Too many variables: the model holds 2000000000 and ";
  double obj[10] = {}, lb[10] = {}, ub[10] = {1, 1, 1, 1, 1, 1, 1, 1, 1, 1};
  char types[10] = {'B', 'B', 'B', 'B', 'B', 'B', 'B', 'B', 'B', 'B'};
  CHECK_FAILS(VLNaddvars(f.model, 10, 0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                         nullptr, nullptr),
              VLN_ERROR_SIZE_LIMIT_EXCEEDED, f,
              part + "10 more would pass the limit of 2000000000");
  CHECK_FAILS(VLNaddvars(f.model, 10, 0, nullptr, nullptr, nullptr, obj, lb, ub, types, nullptr),
              VLN_ERROR_SIZE_LIMIT_EXCEEDED, f, part + "10 more");
  CHECK_FAILS(VLNaddvar(f.model, 0, nullptr, nullptr, 0.0, 0.0, 1.0, VLN_CONTINUOUS, "x"),
              VLN_ERROR_SIZE_LIMIT_EXCEEDED, f, part + "1 more");
  // A counted range row would add its column at the commit: the row is refused too.
  int j = 0;
  double one = 1.0;
  CHECK_FAILS(VLNaddrangeconstr(f.model, 1, &j, &one, 0.0, 1.0, "rng"),
              VLN_ERROR_SIZE_LIMIT_EXCEEDED, f, part + "1 more");
  // An empty addition still passes.
  CHECK_EQ(VLNaddvars(f.model, 0, 0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                      nullptr),
           0);
  CHECK_EQ(VLNupdatemodel(f.model), 0);
  CHECK_EQ(f.num("NumVars"), kFull);
  CHECK_EQ(f.num("NumConstrs"), 0);
  still_builds(f, 0);
}

TEST(pending_range_columns_count_toward_the_limit) {
  Fixture f;
  fill(f, kFull - 1);
  int j = 0;
  double one = 1.0;
  CHECK_EQ(VLNaddrangeconstr(f.model, 1, &j, &one, 0.0, 1.0, "rng"), 0);  // its column: the last
  // Refused twice with the same count held: the first refusal added nothing. (The commit is not
  // run: storing a column behind a block of default ones writes out every one of them.)
  for (int k = 0; k < 2; ++k) {
    CHECK_FAILS(VLNaddvar(f.model, 0, nullptr, nullptr, 0.0, 0.0, 1.0, VLN_CONTINUOUS, "x"),
                VLN_ERROR_SIZE_LIMIT_EXCEEDED, f, "the model holds 2000000000 and 1 more");
    CHECK_FAILS(VLNaddrangeconstr(f.model, 1, &j, &one, 0.0, 1.0, "rng2"),
                VLN_ERROR_SIZE_LIMIT_EXCEEDED, f, "the model holds 2000000000 and 1 more");
  }
  CHECK_EQ(f.num("NumVars"), kFull - 1);
  // A range row without a column of its own still goes in.
  CHECK_EQ(VLNaddrangeconstr(f.model, 1, &j, &one, -1e30, 1.0, "half"), 0);
}

TEST(a_copy_of_a_full_model_keeps_the_limit) {
  Fixture f;
  fill(f, kFull);
  VLNmodel *copy = nullptr;
  CHECK_EQ(VLNcopymodeltoenv(f.model, nullptr, &copy), 0);
  CHECK_EQ(VLNaddvar(copy, 0, nullptr, nullptr, 0.0, 0.0, 1.0, VLN_CONTINUOUS, nullptr),
           VLN_ERROR_SIZE_LIMIT_EXCEEDED);
  CHECK_EQ(VLNupdatemodel(copy), 0);
  int n = 0;
  CHECK_EQ(VLNgetintattr(copy, "NumVars", &n), 0);
  CHECK_EQ(n, kFull);
  VLNfreemodel(copy);
}

TEST(a_load_past_the_limit_is_refused_before_anything_is_made) {
  Fixture f;
  struct Case {
    int numvars, numconstrs;
    const char *part;
  } cases[] = {
      {VLN_MAXINT + 1, 0, "Too many variables: the model holds 0 and 2000000001 more"},
      {0, VLN_MAXINT + 1, "Too many linear constraints: the model holds 0 and 2000000001 more"},
  };
  for (const Case &c : cases) {
    // Null arrays of that length: the count is refused before any of them is read.
    VLNmodel *m = nullptr;
    CHECK_EQ(VLNXloadmodel(f.env, &m, "big", c.numvars, c.numconstrs, VLN_MINIMIZE, 0.0, nullptr,
                           nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                           nullptr, nullptr, nullptr),
             VLN_ERROR_SIZE_LIMIT_EXCEEDED);
    CHECK(m == nullptr);
    const std::string text = VLNgeterrormsg(f.env);
    if (text.find(c.part) == std::string::npos)
      vlntest::report(__FILE__, __LINE__, "error text '" + text + "' lacks '" + c.part + "'");
  }
}
