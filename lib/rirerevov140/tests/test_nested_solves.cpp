// Models solved from inside the callback of a HiGHS solve: solves, IIS, presolve and ranges of
// other models, a callback of the inner solve that solves a third model, a stop of the inner
// solve alone, and a stop of every solve that reaches each level.
#include <functional>
#include <thread>
#include <utility>

#include "harness.hpp"

using vlntest::dattr;
using vlntest::delem;
using vlntest::Fixture;
using vlntest::ielem;
using vlntest::knapsack;
using vlntest::production_lp;

namespace {

// The first few calls of one where code run the work: enough for repeated nested solves at
// different moments of the outer search.
struct Nested {
  int where;
  std::function<void()> work;
  int calls = 0;
};
constexpr int kCalls = 3;

int run_at_where(VLNmodel *, void *, int where, void *usrdata) {
  Nested &n = *static_cast<Nested *>(usrdata);
  if (where != n.where || n.calls >= kCalls) return 0;
  ++n.calls;
  n.work();
  return 0;
}

// Solves the knapsack (optimum 30) with `work` run at its callbacks of kind `where`.
void solve_outer(int where, std::function<void()> work) {
  Fixture outer;
  knapsack(outer);
  Nested n{where, std::move(work)};
  CHECK_EQ(VLNsetcallbackfunc(outer.model, run_at_where, &n), 0);
  CHECK_EQ(VLNoptimize(outer.model), 0);
  CHECK_EQ(outer.num("Status"), VLN_STATUS_OPTIMAL);
  CHECK_NEAR(dattr(outer.model, "ObjVal"), 30.0);
  CHECK(n.calls > 0);
}

// production_lp with the rows x + y <= 1 and x + y >= 2 instead: infeasible, both rows in the IIS.
void infeasible_lp(Fixture &f) {
  vlntest::add_var(f.model, 1, 0, 3);
  vlntest::add_var(f.model, 1, 0, 3);
  vlntest::add_row(f.model, {0, 1}, {1, 1}, '<', 1);
  vlntest::add_row(f.model, {0, 1}, {1, 1}, '>', 2);
}

// The inner solve's callback: solves the production LP at each MIPSOL call and counts them.
int solve_lp_at_mipsol(VLNmodel *, void *, int where, void *usrdata) {
  if (where != VLN_CB_MIPSOL) return 0;
  Fixture third;
  production_lp(third);
  CHECK_EQ(VLNoptimize(third.model), 0);
  CHECK_NEAR(dattr(third.model, "ObjVal"), 16.0);
  ++*static_cast<int *>(usrdata);
  return 0;
}

// Stops its own solve from another thread at a MIP call, as the Ctrl-C watcher does.
int terminate_at_mip(VLNmodel *model, void *, int where, void *) {
  if (where != VLN_CB_MIP) return 0;
  std::thread stopper([model] { VLNterminate(model); });
  stopper.join();
  return 0;
}

// Stops every solve of the process from another thread at a MIP call, as the Ctrl-C watcher
// does.
int terminate_all_at_mip(VLNmodel *, void *, int where, void *) {
  if (where != VLN_CB_MIP) return 0;
  std::thread stopper([] { VLNterminateall(1); });
  stopper.join();
  return 0;
}

}  // namespace

TEST(models_solve_inside_the_callbacks_of_a_highs_mip) {
  struct Inner {
    void (*build)(Fixture &);
    double optimum;
  } inners[] = {{production_lp, 16.0}, {knapsack, 30.0}};
  for (int where : {VLN_CB_MIPSOL, VLN_CB_MIP})
    for (const Inner &in : inners)
      solve_outer(where, [&] {
        Fixture inner;
        in.build(inner);
        CHECK_EQ(VLNoptimize(inner.model), 0);
        CHECK_EQ(inner.num("Status"), VLN_STATUS_OPTIMAL);
        CHECK_NEAR(dattr(inner.model, "ObjVal"), in.optimum);
      });
}

TEST(iis_presolve_ranges_and_background_solves_inside_a_callback) {
  // The ranges of the production LP's first row as the plain thread computes them.
  double rhs_up = 0;
  {
    Fixture plain;
    production_lp(plain);
    CHECK_EQ(VLNoptimize(plain.model), 0);
    rhs_up = delem(plain.model, "SARHSUp", 0);
  }
  solve_outer(VLN_CB_MIPSOL, [&] {
    Fixture lp;
    production_lp(lp);
    CHECK_EQ(VLNoptimize(lp.model), 0);
    CHECK_NEAR(delem(lp.model, "SARHSUp", 0), rhs_up);

    VLNmodel *presolved = nullptr;
    CHECK_EQ(VLNpresolvemodel(lp.model, &presolved), 0);
    CHECK(presolved != nullptr);
    if (presolved != nullptr) {
      CHECK_EQ(VLNoptimize(presolved), 0);
      CHECK_NEAR(dattr(presolved, "ObjVal"), 16.0);
      VLNfreemodel(presolved);
    }

    CHECK_EQ(VLNoptimizeasync(lp.model), 0);
    CHECK_EQ(VLNsync(lp.model), 0);
    CHECK_NEAR(dattr(lp.model, "ObjVal"), 16.0);

    Fixture infeasible;
    infeasible_lp(infeasible);
    CHECK_EQ(VLNcomputeIIS(infeasible.model), 0);
    CHECK_EQ(ielem(infeasible.model, "IISConstr", 0), 1);
    CHECK_EQ(ielem(infeasible.model, "IISConstr", 1), 1);
  });
}

TEST(a_callback_of_the_inner_solve_solves_a_third_model) {
  solve_outer(VLN_CB_MIPSOL, [] {
    Fixture inner;
    knapsack(inner);
    int third_solves = 0;
    CHECK_EQ(VLNsetcallbackfunc(inner.model, solve_lp_at_mipsol, &third_solves), 0);
    CHECK_EQ(VLNoptimize(inner.model), 0);
    CHECK_NEAR(dattr(inner.model, "ObjVal"), 30.0);
    CHECK(third_solves > 0);
  });
}

TEST(terminating_the_inner_solve_stops_it_and_not_the_outer_one) {
  solve_outer(VLN_CB_MIPSOL, [] {
    Fixture inner;
    knapsack(inner);
    CHECK_EQ(VLNsetcallbackfunc(inner.model, terminate_at_mip, nullptr), 0);
    CHECK_EQ(VLNoptimize(inner.model), 0);
    CHECK_EQ(inner.num("Status"), VLN_STATUS_INTERRUPTED);
  });
}

TEST(a_stop_of_every_solve_reaches_each_level_of_nested_solves) {
  // Each level solves the next at its first MIP call; the third stops every solve. Each inner
  // level runs on a thread of its own, and its caller waits in the callback meanwhile.
  Fixture levels[3];
  for (Fixture &f : levels) knapsack(f);
  Nested third{VLN_CB_MIP, [&] { CHECK_EQ(VLNoptimize(levels[2].model), 0); }};
  Nested second{VLN_CB_MIP, [&] { CHECK_EQ(VLNoptimize(levels[1].model), 0); }};
  CHECK_EQ(VLNsetcallbackfunc(levels[0].model, run_at_where, &second), 0);
  CHECK_EQ(VLNsetcallbackfunc(levels[1].model, run_at_where, &third), 0);
  CHECK_EQ(VLNsetcallbackfunc(levels[2].model, terminate_all_at_mip, nullptr), 0);
  CHECK_EQ(VLNoptimize(levels[0].model), 0);
  VLNterminateall(0);
  CHECK_EQ(second.calls, 1);  // the stop came at the first call of each level
  CHECK_EQ(third.calls, 1);
  for (Fixture &f : levels) CHECK_EQ(f.num("Status"), VLN_STATUS_INTERRUPTED);

  // Once the stop is lifted, each model solves again to its optimum.
  for (Fixture &f : levels) {
    CHECK_EQ(VLNsetcallbackfunc(f.model, nullptr, nullptr), 0);
    CHECK_EQ(VLNoptimize(f.model), 0);
    CHECK_EQ(f.num("Status"), VLN_STATUS_OPTIMAL);
    CHECK_NEAR(dattr(f.model, "ObjVal"), 30.0);
  }
}
