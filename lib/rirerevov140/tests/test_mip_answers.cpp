// MIP answers: big-M models at their optimum, and a re-solve after a limit or a stop that starts
// from the best point found so far, unless the model changed since.
#include <cmath>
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

// max value.x  s.t.  weight rows.x <= half their sums over 60 binaries, each value ten more than
// its weight in the first row (drawn from a fixed seed): a search that 20 nodes stop short of its
// optimum, whose first incumbent is worse than what they find. With `quadratic`, products of
// neighbours in the objective send it to SCIP.
void knapsacks(Fixture &f, bool quadratic) {
  const int n = 60, m = 5;
  unsigned seed = 7;
  auto next = [&seed](int k) {
    seed = seed * 1103515245u + 12345u;
    return static_cast<int>((seed >> 16) % static_cast<unsigned>(k));
  };
  std::vector<std::vector<double>> weight(m, std::vector<double>(n));
  for (auto &row : weight)
    for (double &w : row) w = 20 + next(60);
  std::vector<int> ind(n);
  for (int j = 0; j < n; ++j) {
    ind[static_cast<size_t>(j)] = j;
    add_var(f.model, weight[0][static_cast<size_t>(j)] + 10, 0, 1, VLN_BINARY);
  }
  for (const auto &row : weight) {
    double sum = 0;
    for (double w : row) sum += w;
    add_row(f.model, ind, row, '<', std::floor(sum / 2));
  }
  if (quadratic)
    for (int j = 0; j + 1 < n; j += 2) {
      int qi[] = {j}, qj[] = {j + 1};
      double qv[] = {static_cast<double>(next(9) - 4)};
      CHECK_EQ(VLNaddqpterms(f.model, 1, qi, qj, qv), 0);
    }
  CHECK_EQ(VLNsetintattr(f.model, "ModelSense", VLN_MAXIMIZE), 0);
  CHECK_EQ(VLNsetintparam(VLNgetenv(f.model), "Presolve", 0), 0);
  CHECK_EQ(VLNupdatemodel(f.model), 0);
}

void set_dbl(Fixture &f, const char *param, double v) {
  CHECK_EQ(VLNsetdblparam(VLNgetenv(f.model), param, v), 0);
}
void set_int(Fixture &f, const char *param, int v) {
  CHECK_EQ(VLNsetintparam(VLNgetenv(f.model), param, v), 0);
}

// The objective after a solve that must end with a point.
double solve_for_point(Fixture &f) {
  CHECK_EQ(VLNoptimize(f.model), 0);
  CHECK(iattr(f.model, "SolCount") >= 1);
  return dattr(f.model, "ObjVal");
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

TEST(a_resolve_after_a_limit_or_a_stop_is_never_worse) {
  struct Case {
    const char *name;
    bool quadratic;
    bool by_callback;  // stopped by VLNterminate from the callback, else by a node limit
  } cases[] = {{"HiGHS, node limit", false, false},
               {"HiGHS, stopped", false, true},
               {"SCIP, node limit", true, false}};
  for (const Case &c : cases) {
    Fixture f;
    knapsacks(f, c.quadratic);
    if (c.by_callback) {
      auto stop_after_20_nodes = [](VLNmodel *m, void *cbdata, int where, void *) -> int {
        double nodes = 0;
        if (where == VLN_CB_MIP && VLNcbget(cbdata, where, VLN_CB_MIP_NODCNT, &nodes) == 0 &&
            nodes >= 20)
          VLNterminate(m);
        return 0;
      };
      CHECK_EQ(VLNsetcallbackfunc(f.model, stop_after_20_nodes, nullptr), 0);
    } else {
      set_dbl(f, "NodeLimit", 20);
    }
    double first = solve_for_point(f);
    CHECK(iattr(f.model, "Status") != VLN_STATUS_OPTIMAL);
    CHECK_EQ(VLNsetcallbackfunc(f.model, nullptr, nullptr), 0);
    // A search stopped at its first incumbent starts from the best point of the last one.
    set_dbl(f, "NodeLimit", VLN_INFINITY);
    set_int(f, "SolutionLimit", 1);
    double again = solve_for_point(f);
    if (again < first - 1e-6)
      vlntest::report(
          __FILE__, __LINE__,
          std::string(c.name) + ": " + std::to_string(first) + ", then " + std::to_string(again));
  }
}

TEST(a_changed_model_or_start_drops_the_point_a_limit_left) {
  // After the change the re-solve is the solve of a fresh copy of the changed model.
  struct Case {
    const char *name;
    void (*change)(VLNmodel *);
  } cases[] = {
      {"objective", [](VLNmodel *m) { CHECK_EQ(VLNsetdblattrelement(m, "Obj", 0, 45), 0); }},
      {"start", [](VLNmodel *m) {
         for (int j = 0; j < 60; ++j)
           CHECK_EQ(VLNsetdblattrelement(m, "Start", j, j < 3 ? 1.0 : 0.0), 0);
       }}};
  for (const Case &c : cases) {
    Fixture f;
    knapsacks(f, false);
    set_dbl(f, "NodeLimit", 20);
    solve_for_point(f);
    c.change(f.model);
    CHECK_EQ(VLNupdatemodel(f.model), 0);
    set_dbl(f, "NodeLimit", VLN_INFINITY);
    set_int(f, "SolutionLimit", 1);
    double again = solve_for_point(f);
    VLNmodel *copy = nullptr;
    CHECK_EQ(VLNcopymodeltoenv(f.model, nullptr, &copy), 0);
    CHECK_EQ(VLNoptimize(copy), 0);
    double fresh = dattr(copy, "ObjVal");
    VLNfreemodel(copy);
    if (!vlntest::near(again, fresh))
      vlntest::report(__FILE__, __LINE__,
                      std::string(c.name) + ": " + std::to_string(again) + ", a fresh copy " +
                          std::to_string(fresh));
  }
}
