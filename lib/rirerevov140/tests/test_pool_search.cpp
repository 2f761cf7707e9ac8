// The solution pool: PoolSearchMode 2 against enumeration of every feasible point (binaries and
// general integers, on HiGHS and on SCIP), mode 1, the pool gaps and size, a stop during the
// search, what a callback sees of it, a background search, and the refusals of what a mode
// cannot honour.
#include <algorithm>
#include <cmath>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "harness.hpp"

using namespace vlntest::model_calls;

namespace {

void set_int(Fixture &f, const char *param, int v) {
  CHECK_EQ(VLNsetintparam(VLNgetenv(f.model), param, v), 0);
}
void set_dbl(Fixture &f, const char *param, double v) {
  CHECK_EQ(VLNsetdblparam(VLNgetenv(f.model), param, v), 0);
}

// A small integer model with its own evaluation, for enumeration of its feasible points.
struct Problem {
  bool maximize = true;
  std::vector<std::pair<int, int>> domain;  // integer range of each column
  std::function<bool(const std::vector<int> &)> feasible;
  std::function<double(const std::vector<int> &)> objective;
  std::function<void(Fixture &)> build;

  // The objective values of every feasible point, best first.
  std::vector<double> ranked() const {
    std::vector<double> objs;
    std::vector<int> x;
    for (auto &d : domain) x.push_back(d.first);
    while (true) {
      if (feasible(x)) objs.push_back(objective(x));
      size_t k = 0;
      for (; k < x.size() && x[k] == domain[k].second; ++k) x[k] = domain[k].first;
      if (k == x.size()) break;
      ++x[k];
    }
    std::sort(objs.begin(), objs.end());
    if (maximize) std::reverse(objs.begin(), objs.end());
    return objs;
  }
};

// The pool after a solve: each point rounded, with the objective the library gives it.
struct Pool {
  std::vector<std::vector<int>> points;
  std::vector<double> objs;
};

Pool read_pool(Fixture &f, int ncols) {
  Pool p;
  int count = iattr(f.model, "SolCount");
  for (int k = 0; k < count; ++k) {
    set_int(f, "SolutionNumber", k);
    std::vector<int> x;
    for (int j = 0; j < ncols; ++j)
      x.push_back(static_cast<int>(std::lround(delem(f.model, "Xn", j))));
    p.points.push_back(x);
    p.objs.push_back(dattr(f.model, "PoolObjVal"));
  }
  set_int(f, "SolutionNumber", 0);
  return p;
}

// Every pool point is feasible, distinct and valued right, and they come best first.
void check_pool(const Problem &pr, const Pool &p) {
  std::set<std::vector<int>> seen;
  for (size_t k = 0; k < p.points.size(); ++k) {
    CHECK(pr.feasible(p.points[k]));
    CHECK_NEAR(p.objs[k], pr.objective(p.points[k]));
    CHECK(seen.insert(p.points[k]).second);
    if (k > 0)
      CHECK(pr.maximize ? p.objs[k] <= p.objs[k - 1] + 1e-9 : p.objs[k] >= p.objs[k - 1] - 1e-9);
  }
}

// max 3a + 2b + c  s.t.  a + b + c <= 1: four feasible points, objectives 3, 2, 1, 0.
Problem four_points() {
  Problem p;
  p.domain = {{0, 1}, {0, 1}, {0, 1}};
  p.feasible = [](const std::vector<int> &x) { return x[0] + x[1] + x[2] <= 1; };
  p.objective = [](const std::vector<int> &x) { return 3.0 * x[0] + 2.0 * x[1] + x[2]; };
  p.build = [](Fixture &f) {
    add_var(f.model, 3, 0, 1, VLN_BINARY);
    add_var(f.model, 2, 0, 1, VLN_BINARY);
    add_var(f.model, 1, 0, 1, VLN_BINARY);
    add_row(f.model, {0, 1, 2}, {1, 1, 1}, '<', 1);
    CHECK_EQ(VLNsetintattr(f.model, "ModelSense", VLN_MAXIMIZE), 0);
  };
  return p;
}

// A 0/1 knapsack over eight items, with a quadratic bonus for two pairs when `quadratic` (which
// sends it to SCIP).
Problem knapsack(bool quadratic) {
  static const double v[] = {5, 4, 3, 7, 6, 2, 8, 1}, w[] = {3, 2, 2, 4, 4, 1, 5, 1};
  Problem p;
  p.domain.assign(8, {0, 1});
  p.feasible = [](const std::vector<int> &x) {
    double s = 0;
    for (int j = 0; j < 8; ++j) s += w[j] * x[static_cast<size_t>(j)];
    return s <= 12;
  };
  p.objective = [quadratic](const std::vector<int> &x) {
    double s = 0;
    for (int j = 0; j < 8; ++j) s += v[j] * x[static_cast<size_t>(j)];
    if (quadratic) s += 1.5 * x[0] * x[6] - 2.0 * x[3] * x[4];
    return s;
  };
  p.build = [quadratic](Fixture &f) {
    for (double c : v) add_var(f.model, c, 0, 1, VLN_BINARY);
    add_row(f.model, {0, 1, 2, 3, 4, 5, 6, 7}, {3, 2, 2, 4, 4, 1, 5, 1}, '<', 12);
    if (quadratic) {
      int qi[] = {0, 3}, qj[] = {6, 4};
      double qv[] = {1.5, -2.0};
      CHECK_EQ(VLNaddqpterms(f.model, 2, qi, qj, qv), 0);
    }
    CHECK_EQ(VLNsetintattr(f.model, "ModelSense", VLN_MAXIMIZE), 0);
  };
  return p;
}

// min 3x - 2y + z over integers x, y in [0, 3] with x + y >= 2 and 2x - y <= 3, and a continuous
// z in [0, 2] held at z >= y / 2, which each integer point completes at its best.
Problem general_integers() {
  Problem p;
  p.maximize = false;
  p.domain = {{0, 3}, {0, 3}};
  p.feasible = [](const std::vector<int> &x) { return x[0] + x[1] >= 2 && 2 * x[0] - x[1] <= 3; };
  p.objective = [](const std::vector<int> &x) { return 3.0 * x[0] - 2.0 * x[1] + x[1] / 2.0; };
  p.build = [](Fixture &f) {
    add_var(f.model, 3, 0, 3, VLN_INTEGER);
    add_var(f.model, -2, 0, 3, VLN_INTEGER);
    add_var(f.model, 1, 0, 2);
    add_row(f.model, {0, 1}, {1, 1}, '>', 2);
    add_row(f.model, {0, 1}, {2, -1}, '<', 3);
    add_row(f.model, {2, 1}, {1, -0.5}, '>', 0);
  };
  return p;
}

// min b3  s.t.  b3 = and(b0, b1, b2),  b0 = 1: four feasible points, objectives 0, 0, 0, 1. SCIP
// solves it (a general constraint) and holds points beyond the optimum after its first solve.
Problem and_of_three() {
  Problem p;
  p.maximize = false;
  p.domain.assign(4, {0, 1});
  p.feasible = [](const std::vector<int> &x) { return x[0] == 1 && x[3] == (x[0] & x[1] & x[2]); };
  p.objective = [](const std::vector<int> &x) { return static_cast<double>(x[3]); };
  p.build = [](Fixture &f) {
    for (int j = 0; j < 4; ++j) add_var(f.model, j == 3 ? 1 : 0, 0, 1, VLN_BINARY);
    int vars[] = {0, 1, 2};
    CHECK_EQ(VLNaddgenconstrAnd(f.model, "and", 3, 3, vars), 0);
    add_row(f.model, {0}, {1}, '=', 1);
  };
  return p;
}

Pool solve_pool(const Problem &pr, int mode, int solutions, Fixture &f) {
  pr.build(f);
  set_int(f, "PoolSearchMode", mode);
  set_int(f, "PoolSolutions", solutions);
  CHECK_EQ(VLNoptimize(f.model), 0);
  CHECK_EQ(iattr(f.model, "Status"), VLN_STATUS_OPTIMAL);
  return read_pool(f, static_cast<int>(pr.domain.size()));
}

}  // namespace

TEST(mode_2_finds_the_best_points_in_order) {
  struct Case {
    const char *name;
    Problem problem;
    int solutions;
  } cases[] = {{"four points, room for ten", four_points(), 10},
               {"linear knapsack (HiGHS)", knapsack(false), 7},
               {"quadratic knapsack (SCIP)", knapsack(true), 7},
               {"general integers", general_integers(), 5},
               {"and of three binaries (SCIP)", and_of_three(), 10}};
  for (const Case &c : cases) {
    Fixture f;
    Pool pool = solve_pool(c.problem, 2, c.solutions, f);
    std::vector<double> want = c.problem.ranked();
    want.resize(std::min(want.size(), static_cast<size_t>(c.solutions)));
    CHECK_EQ(pool.objs.size(), want.size());
    for (size_t k = 0; k < std::min(want.size(), pool.objs.size()); ++k)
      if (!vlntest::near(pool.objs[k], want[k]))
        vlntest::report(__FILE__, __LINE__,
                        std::string(c.name) + ": solution " + std::to_string(k) + " has " +
                            std::to_string(pool.objs[k]) + ", the " + std::to_string(k + 1) +
                            "th best is " + std::to_string(want[k]));
    check_pool(c.problem, pool);
    CHECK_NEAR(pool.objs[0], dattr(f.model, "ObjVal"));
  }
}

TEST(pool_gaps_and_size_bound_the_pool) {
  // Objectives 3, 2, 1, 0: each setting keeps the best ones it allows.
  struct Case {
    int mode;
    const char *param;
    double value;
    size_t kept;
  } cases[] = {{2, "PoolGapAbs", 1.5, 2}, {2, "PoolGap", 0.7, 3},     {2, "PoolGapAbs", 0.0, 1},
               {1, "PoolGapAbs", 2.0, 3}, {2, "PoolSolutions", 2, 2}, {0, "PoolSolutions", 1, 1}};
  for (const Case &c : cases) {
    Fixture f;
    four_points().build(f);
    set_int(f, "PoolSearchMode", c.mode);
    if (std::string(c.param) == "PoolSolutions")
      set_int(f, c.param, static_cast<int>(c.value));
    else
      set_dbl(f, c.param, c.value);
    CHECK_EQ(VLNoptimize(f.model), 0);
    Pool pool = read_pool(f, 3);
    CHECK_EQ(pool.objs.size(), c.kept);
    for (size_t k = 0; k < pool.objs.size(); ++k)
      CHECK_NEAR(pool.objs[k], 3.0 - static_cast<double>(k));
  }
  // SCIP's own pool (mode 0) is held to PoolSolutions too.
  Fixture f;
  Pool pool = solve_pool(knapsack(true), 0, 2, f);
  CHECK(pool.objs.size() <= 2);
}

TEST(mode_1_fills_the_pool_with_distinct_feasible_points) {
  // Within an absolute gap of 1 the quadratic knapsack has eight points: fewer than the pool takes.
  struct Case {
    bool quadratic;
    double gap_abs;
  } cases[] = {{false, VLN_INFINITY}, {true, VLN_INFINITY}, {true, 1.0}};
  for (const Case &c : cases) {
    Fixture f;
    Problem pr = knapsack(c.quadratic);
    set_dbl(f, "PoolGapAbs", c.gap_abs);
    Pool pool = solve_pool(pr, 1, 12, f);
    std::vector<double> ranked = pr.ranked();
    size_t within = 0;
    while (within < ranked.size() && ranked[within] >= ranked[0] - c.gap_abs - 1e-9) ++within;
    CHECK_EQ(pool.objs.size(), std::min<size_t>(12, within));
    check_pool(pr, pool);
    CHECK_NEAR(pool.objs[0], ranked[0]);
    CHECK(pool.objs.back() >= ranked[0] - c.gap_abs - 1e-6);
  }
}

TEST(a_stop_during_the_search_ends_it_and_says_so) {
  Fixture f;
  knapsack(false).build(f);
  set_int(f, "PoolSearchMode", 2);
  set_int(f, "PoolSolutions", 50);
  // The first solve's incumbents improve up to the optimum; the first incumbent after it comes
  // from the search, and asks to stop.
  struct Seen {
    double best;
    bool reached = false;
  } seen{knapsack(false).ranked()[0]};
  auto cb = [](VLNmodel *m, void *cbdata, int where, void *data) -> int {
    auto &s = *static_cast<Seen *>(data);
    double obj = 0;
    if (where != VLN_CB_MIPSOL || VLNcbget(cbdata, where, VLN_CB_MIPSOL_OBJ, &obj) != 0) return 0;
    if (s.reached) VLNterminate(m);
    s.reached = s.reached || std::fabs(obj - s.best) < 1e-6;
    return 0;
  };
  CHECK_EQ(VLNsetcallbackfunc(f.model, cb, &seen), 0);
  CHECK_EQ(VLNoptimize(f.model), 0);
  CHECK_EQ(iattr(f.model, "Status"), VLN_STATUS_INTERRUPTED);
  int count = iattr(f.model, "SolCount");
  CHECK(count >= 1 && count < 50);
  CHECK_NEAR(dattr(f.model, "ObjVal"), knapsack(false).ranked()[0]);
}

TEST(a_callback_sees_the_search_as_one_solve_that_reports_each_new_pool_point) {
  // What the callback reads at each MIPSOL and MIP call.
  struct Call {
    int where;
    double obj, best, bound, nodes;
    int solcount;
  };
  auto cb = [](VLNmodel *, void *cbdata, int where, void *data) -> int {
    if (where != VLN_CB_MIPSOL && where != VLN_CB_MIP) return 0;
    bool sol = where == VLN_CB_MIPSOL;
    Call c{where, 0, 0, 0, 0, 0};
    if (sol) VLNcbget(cbdata, where, VLN_CB_MIPSOL_OBJ, &c.obj);
    VLNcbget(cbdata, where, sol ? VLN_CB_MIPSOL_OBJBST : VLN_CB_MIP_OBJBST, &c.best);
    VLNcbget(cbdata, where, sol ? VLN_CB_MIPSOL_OBJBND : VLN_CB_MIP_OBJBND, &c.bound);
    VLNcbget(cbdata, where, sol ? VLN_CB_MIPSOL_NODCNT : VLN_CB_MIP_NODCNT, &c.nodes);
    VLNcbget(cbdata, where, sol ? VLN_CB_MIPSOL_SOLCNT : VLN_CB_MIP_SOLCNT, &c.solcount);
    static_cast<std::vector<Call> *>(data)->push_back(c);
    return 0;
  };
  struct Case {
    const char *name;
    Problem problem;
  } cases[] = {{"HiGHS", knapsack(false)}, {"SCIP", knapsack(true)}};
  for (const Case &c : cases) {
    Fixture f;
    std::vector<Call> calls;
    CHECK_EQ(VLNsetcallbackfunc(f.model, cb, &calls), 0);
    set_int(f, "Presolve", 0);  // a search of a few nodes, so that MIP calls come
    Pool pool = solve_pool(c.problem, 2, 6, f);
    const double best = pool.objs[0];
    auto report = [&](size_t k, const char *what) {
      vlntest::report(__FILE__, __LINE__,
                      std::string(c.name) + ": call " + std::to_string(k) + " " + what);
    };
    // The incumbent never goes back nor past the bound, counts never go down, and MIPSOL counts
    // each point.
    std::vector<double> sols;
    for (size_t k = 0; k < calls.size(); ++k) {
      const Call &now = calls[k];
      if (now.where == VLN_CB_MIPSOL) sols.push_back(now.obj);
      if (std::fabs(now.bound) < VLN_INFINITY && now.best > -VLN_INFINITY &&
          now.bound < now.best - 1e-6 * (1.0 + std::fabs(now.best)))
        report(k, "reads a bound short of the incumbent");
      if (k == 0) continue;
      const Call &was = calls[k - 1];
      if (now.best < was.best - 1e-6 * (1.0 + std::fabs(was.best)))
        report(k, "reads a worse incumbent");
      if (now.nodes < was.nodes || now.solcount < was.solcount) report(k, "reads fewer");
      if (now.where == VLN_CB_MIPSOL && now.solcount <= was.solcount) report(k, "counts none");
    }
    // The incumbents rise to the optimum; then come the pool's other points, best first, once.
    size_t top = 0;
    while (top < sols.size() && !vlntest::near(sols[top], best)) ++top;
    CHECK(top < sols.size());
    for (size_t k = 1; k <= top && k < sols.size(); ++k) CHECK(sols[k] >= sols[k - 1] - 1e-9);
    std::vector<double> after(
        sols.begin() + static_cast<std::ptrdiff_t>(std::min(top + 1, sols.size())), sols.end());
    for (size_t k = 1; k < after.size(); ++k) CHECK(after[k] <= after[k - 1] + 1e-9);
    // HiGHS's first solve keeps its optimum only: every other pool point came from the search.
    if (std::string(c.name) == "HiGHS") CHECK_EQ(after.size() + 1, pool.objs.size());
    for (double obj : after)
      CHECK(std::any_of(pool.objs.begin() + 1, pool.objs.end(),
                        [&](double p) { return vlntest::near(p, obj); }));
    // The search's nodes count in the result's.
    CHECK(dattr(f.model, "NodeCount") >= calls.back().nodes);
  }
}

TEST(background_searches_on_both_engines) {
  Fixture lin, quad;
  Problem pl = knapsack(false), pq = knapsack(true);
  for (auto [f, pr] : {std::pair{&lin, &pl}, std::pair{&quad, &pq}}) {
    pr->build(*f);
    set_int(*f, "PoolSearchMode", 2);
    set_int(*f, "PoolSolutions", 4);
    CHECK_EQ(VLNoptimizeasync(f->model), 0);
  }
  for (auto [f, pr] : {std::pair{&lin, &pl}, std::pair{&quad, &pq}}) {
    CHECK_EQ(VLNsync(f->model), 0);
    Pool pool = read_pool(*f, 8);
    CHECK_EQ(pool.objs.size(), 4u);
    check_pool(*pr, pool);
    for (size_t k = 0; k < pool.objs.size(); ++k) CHECK_NEAR(pool.objs[k], pr->ranked()[k]);
  }
}

TEST(modes_that_cannot_be_honoured_are_refused) {
  struct Case {
    int mode;
    std::function<void(Fixture &)> build;
    const char *text;
  } cases[] = {
      {2,
       [](Fixture &f) {
         add_var(f.model, 1, 0, 4);
         add_row(f.model, {0}, {1}, '>', 1);
       },
       "PoolSearchMode 2 needs integer variables (pool solutions differ in their integer values) "
       "and the model has none"},
      {1,
       [](Fixture &f) {
         add_var(f.model, 1, 0, VLN_INFINITY, VLN_INTEGER, "n");
         add_row(f.model, {0}, {1}, '>', 1);
       },
       "PoolSearchMode 1 needs finite bounds on the integer variable n"},
      {2,
       [](Fixture &f) {
         add_var(f.model, 1, 0, 1, VLN_BINARY);
         int ind[] = {0};
         double val[] = {1.0};
         CHECK_EQ(VLNsetobjectiven(f.model, 1, 0, 1.0, 0, 0, "second", 0, 1, ind, val), 0);
       },
       "PoolSearchMode 2 is not available for a model with multiple objectives"},
  };
  for (const Case &c : cases) {
    Fixture f;
    c.build(f);
    set_int(f, "PoolSearchMode", c.mode);
    CHECK_FAILS(VLNoptimize(f.model), VLN_ERROR_NOT_SUPPORTED, f, c.text);
    CHECK_EQ(iattr(f.model, "Status"), VLN_STATUS_LOADED);
    // Mode 0 keeps whatever the solve finds.
    set_int(f, "PoolSearchMode", 0);
    CHECK_EQ(VLNoptimize(f.model), 0);
  }
}
