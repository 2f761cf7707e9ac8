// The library's internal checks of a QP, called directly: the optimality check of a point and
// its multipliers, and the convexity test of the quadratic objective with its time budget.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "acceptance.hpp"
#include "harness.hpp"
#include "model.hpp"
#include "qp_check.hpp"
#include "scip_api.hpp"
#include "scip_solve.hpp"
#include "solve.hpp"

using namespace vlntest::model_calls;

namespace {

using vlntest::qterms;

const vln::Model &committed(Fixture &f) {
  CHECK_EQ(VLNupdatemodel(f.model), 0);
  return *vln::find_model(f.model);
}

TEST(the_check_catches_each_kind_of_wrong_point) {
  // min (x - 1)^2 + (y - 2)^2 - 5  s.t.  x + y <= 2,  x, y >= 0: the optimum (0.5, 1.5), where
  // Qx + c = (-1, -1) is met by the row's multiplier -1 alone.
  Fixture f;
  add_var(f.model, -2, 0, VLN_INFINITY);
  add_var(f.model, -4, 0, VLN_INFINITY);
  add_row(f.model, {0, 1}, {1, 1}, '<', 2);
  qterms(f.model, {0, 1}, {0, 1}, {1, 1});
  const vln::Model &m = committed(f);
  using Field = double vln::KktErrors::*;
  const Field primal = &vln::KktErrors::primal, stationarity = &vln::KktErrors::stationarity,
              dual = &vln::KktErrors::dual;
  struct Case {
    const char *what;
    std::vector<double> x, z, y;
    std::vector<Field> failing;  // the errors that must exceed the tolerance
  };
  const Case cases[] = {
      {"the optimum", {0.5, 1.5}, {0, 0}, {-1}, {}},
      // A regularised solver's answer: the multiplier of a slightly different problem.
      {"stationarity", {0.5, 1.5}, {0, 0}, {-1.01}, {stationarity}},
      {"row multiplier of the wrong sign", {0.5, 1.5}, {-2, -2}, {1}, {dual}},
      // x at its lower bound, the row slack: its multiplier must be zero, z_x >= 0.
      {"complementarity", {0, 1.5}, {-1, 0}, {-1}, {dual}},
      {"row violated", {1, 2}, {0, 0}, {0}, {primal}},
      // Stationary, but x below its bound and z of the wrong signs.
      {"bound violated", {-0.5, 2.5}, {-2, 2}, {-1}, {primal, dual}},
  };
  for (const Case &c : cases) {
    vln::KktErrors e = vln::kkt_errors(m, c.x.data(), c.z.data(), c.y.data(), 1e-6);
    for (Field field : {primal, stationarity, dual}) {
      bool expected = std::find(c.failing.begin(), c.failing.end(), field) != c.failing.end();
      if ((e.*field > 1e-6) != expected)
        vlntest::report(__FILE__, __LINE__, std::string(c.what) + ": wrong verdict");
    }
  }
  // Maximising the negated objective keeps the same point and multipliers up to their sign.
  CHECK_EQ(VLNsetintattr(f.model, "ModelSense", VLN_MAXIMIZE), 0);
  CHECK_EQ(VLNsetdblattrelement(f.model, "Obj", 0, 2), 0);
  CHECK_EQ(VLNsetdblattrelement(f.model, "Obj", 1, 4), 0);
  CHECK_EQ(VLNdelq(f.model), 0);
  qterms(f.model, {0, 1}, {0, 1}, {-1, -1});
  const vln::Model &mx = committed(f);
  double x[] = {0.5, 1.5}, z[] = {0, 0}, y_right[] = {1}, y_wrong[] = {-1};
  vln::KktErrors right = vln::kkt_errors(mx, x, z, y_right, 1e-6);
  CHECK(right.primal <= 1e-6 && right.stationarity <= 1e-6 && right.dual <= 1e-6);
  CHECK(vln::kkt_errors(mx, x, z, y_wrong, 1e-6).stationarity > 1e-6);
}

TEST(the_primal_violation_alone_is_the_checks_primal_error) {
  // Bounds, rows of each sense, a cone row, a rotated one and a row of side 0, at points inside
  // and outside: the engine's best point is measured by the primal part alone, and must be
  // measured as the whole check measures it.
  Fixture f;
  add_var(f.model, 1, 0, 4);
  add_var(f.model, -1, -2, VLN_INFINITY);
  add_var(f.model, 0, -VLN_INFINITY, 3);
  add_var(f.model, 0, 0, VLN_INFINITY);
  add_row(f.model, {0, 1}, {1, 1}, '<', 2);
  add_row(f.model, {1, 2}, {2, -1e3}, '>', -1);
  add_row(f.model, {0, 2, 3}, {1e-4, 1, 1}, '=', 1);
  vlntest::qconstr(f.model, {}, {}, {0, 1, 3}, {0, 1, 3}, {1, 1, -1}, '<', 0);  // x'x <= t^2
  vlntest::qconstr(f.model, {}, {}, {2, 0}, {2, 3}, {1, -2}, '<', 0);           // z^2 <= 2 x t
  vlntest::qconstr(f.model, {0, 2}, {3, -1}, {0, 1}, {0, 1}, {1, 1}, '<', 5);
  vlntest::qconstr(f.model, {1}, {1}, {2}, {2}, {1}, '>', 0.5);
  const vln::Model &m = committed(f);
  std::mt19937 rng(3);
  std::uniform_real_distribution<double> any(-5, 5);
  const std::vector<double> zero(4, 0.0), no_rows(3, 0.0);
  for (int k = 0; k < 200; ++k) {
    std::vector<double> x(4);
    for (double &v : x) v = k % 4 == 0 ? std::round(any(rng)) : any(rng) * (k % 3 == 0 ? 1e-3 : 1);
    const double whole = vln::kkt_errors(m, x.data(), zero.data(), no_rows.data(), 1e-6).primal;
    CHECK_EQ(vln::primal_violation(m, x.data(), 1e-6), whole);
  }
}

TEST(the_check_measures_each_column_and_row_on_its_own_scale) {
  // Small QPs, each with a point and multipliers (check's convention) and whether it must stand.
  struct Case {
    const char *what;
    void (*build)(VLNmodel *);
    std::vector<double> x, z, y;
    bool optimal;
  };
  // min (x - y)^2 - x - y over x - y <= 1, x >= 0: unbounded along (1, 1), where Qx = 0.
  auto unbounded_pair = [](VLNmodel *m) {
    add_var(m, -1, 0, VLN_INFINITY);
    add_var(m, -1, -VLN_INFINITY, VLN_INFINITY);
    add_row(m, {0, 1}, {1, -1}, '<', 1);
    qterms(m, {0, 0, 1}, {0, 1, 1}, {1, -2, 1});
  };
  // min (1e4 x - 1)^2 + (1e-4 y - 1)^2 over 1e4 x + 1e-4 y <= 1: x = 5e-5, y = 5e3, y_row = -1.
  auto scaled_pair = [](VLNmodel *m) {
    add_var(m, -2e4, -VLN_INFINITY, VLN_INFINITY);
    add_var(m, -2e-4, -VLN_INFINITY, VLN_INFINITY);
    add_row(m, {0, 1}, {1e4, 1e-4}, '<', 1);
    qterms(m, {0, 1}, {0, 1}, {1e8, 1e-8});
  };
  // min sum x_j^2 over sum a_j x_j = 1, x >= 0, a from 1e-4 down to 2e-21: x = a / |a|^2 with the
  // row's multiplier 2 / |a|^2.
  auto tiny_rows = [](VLNmodel *m) {
    for (int j = 0; j < 4; ++j) add_var(m, 0, 0, VLN_INFINITY);
    add_row(m, {0, 1, 2, 3}, {1e-4, 1e-8, 1e-12, 2e-21}, '=', 1);
    qterms(m, {0, 1, 2, 3}, {0, 1, 2, 3}, {1, 1, 1, 1});
  };
  // min x^2 + 2x + y^2 - 2e4 y over x >= 0: x = 0 with z = 2, y = 1e4, objective -1e8.
  auto bound_beside_large = [](VLNmodel *m) {
    add_var(m, 2, 0, VLN_INFINITY);
    add_var(m, -2e4, -VLN_INFINITY, VLN_INFINITY);
    qterms(m, {0, 1}, {0, 1}, {1, 1});
  };
  // min y^2 - 2e4 y + 1e-9 w over |w| <= 1e12: y = 1e4, and w = -1e12 with z = 1e-9, a gradient
  // that no column but its own may be measured against, and which moves the objective by 1e3.
  auto small_beside_large = [](VLNmodel *m) {
    add_var(m, -2e4, -VLN_INFINITY, VLN_INFINITY);
    add_var(m, 1e-9, -1e12, 1e12);
    qterms(m, {0}, {0}, {1});
  };
  // min y^2 - 2e4 y - x over x >= 0 and a row x <= 1e12 (or <= 100): at x = 0 the gradient -1 is
  // left whole. A row that lets x go to 1e12 lets the objective fall by 1e12 (the point is not an
  // optimum, however small x is); one that stops it at 100 moves the objective of 1e8 by 100, an
  // engine's noise.
  auto far_by_row = [](VLNmodel *m) {
    add_var(m, -2e4, -VLN_INFINITY, VLN_INFINITY);
    add_var(m, -1, 0, VLN_INFINITY);
    add_row(m, {1}, {1}, '<', 1e12);
    qterms(m, {0}, {0}, {1});
  };
  auto near_by_row = [](VLNmodel *m) {
    add_var(m, -2e4, -VLN_INFINITY, VLN_INFINITY);
    add_var(m, -1, 0, VLN_INFINITY);
    add_row(m, {1}, {1}, '<', 100);
    qterms(m, {0}, {0}, {1});
  };
  // min x0 + 1e8 x1 over x0 <= 5, x >= 0: at x0 = 5 a multiplier of +1 balances x0's cost, on the
  // side x0 >= 5 the row does not have. Beside the 1e8 of x1's terms it is small, beside x0's it
  // is all: x0 = 5 is no optimum (0 is).
  auto sideless_row = [](VLNmodel *m) {
    add_var(m, 1, 0, VLN_INFINITY);
    add_var(m, 1e8, 0, VLN_INFINITY);
    add_row(m, {0}, {1}, '<', 5);
  };
  const double a2 = 1e-8 + 1e-16 + 1e-24 + 4e-42;
  const Case cases[] = {
      {"unbounded pair at 1e7", unbounded_pair, {1e7, 1e7}, {0, 0}, {0}, false},
      {"unbounded pair at 1e11", unbounded_pair, {1e11, 1e11}, {0, 0}, {0}, false},
      // The row is nearly active relative to the size of its terms, but its normal (1, -1)
      // cannot cancel a gradient along (1, 1).
      {"unbounded pair with the row's multiplier", unbounded_pair, {1e7, 1e7}, {0, 0}, {-1}, false},
      {"scaled pair at its optimum", scaled_pair, {5e-5, 5e3}, {0, 0}, {-1}, true},
      {"rows of 2e-21 at their optimum",
       tiny_rows,
       {1e-4 / a2, 1e-8 / a2, 1e-12 / a2, 2e-21 / a2},
       {0, 0, 0, 0},
       {2 / a2},
       true},
      // An interior point's answer: x 0.8 off its bound at a cost of 2.9 in 1e8.
      {"a bound's column a little off it", bound_beside_large, {0.8, 1e4}, {3.6, 0}, {}, true},
      {"a bound's column far off it", bound_beside_large, {1e3, 1e4}, {2002, 0}, {}, false},
      {"a small gradient at its bound", small_beside_large, {1e4, -1e12}, {0, 1e-9}, {}, true},
      {"a small gradient left whole", small_beside_large, {1e4, 0}, {0, 0}, {}, false},
      {"a gradient left where a row lets the column go far",
       far_by_row,
       {1e4, 0},
       {0, 0},
       {0},
       false},
      {"a gradient left where a row stops the column near",
       near_by_row,
       {1e4, 0},
       {0, 0},
       {0},
       true},
      {"a row's multiplier on the side it does not have",
       sideless_row,
       {5, 0},
       {0, 1e8},
       {1},
       false},
      {"a row's multiplier on its side", sideless_row, {0, 0}, {1, 1e8}, {0}, true},
  };
  for (const Case &c : cases) {
    Fixture f;
    c.build(f.model);
    vln::KktErrors e = vln::kkt_errors(committed(f), c.x.data(), c.z.data(), c.y.data(), 1e-6);
    bool optimal = e.primal <= 1e-6 && e.stationarity <= 1e-6 && e.dual <= 1e-6;
    if (optimal != c.optimal)
      vlntest::report(__FILE__, __LINE__, std::string(c.what) + ": wrong verdict");
  }
}

// Q = B'B for a random B of `rows` rows with `per_row` entries, as quadratic terms (x'Qx / 2 of
// the objective: Q_aa / 2 on squares, Q_ab on each pair), minus `dent` on the first square.
void random_gram(Fixture &f, int n, int rows, int per_row, double dent, unsigned seed) {
  std::mt19937 rng(seed);
  std::uniform_int_distribution<int> col(0, n - 1);
  std::uniform_real_distribution<double> val(-1.0, 1.0);
  std::map<std::pair<int, int>, double> q;
  for (int r = 0; r < rows; ++r) {
    std::vector<std::pair<int, double>> terms{{r % n, val(rng)}};
    while (static_cast<int>(terms.size()) < per_row) {
      int c = col(rng);
      bool seen = false;
      for (auto &t : terms) seen = seen || t.first == c;
      if (!seen) terms.emplace_back(c, val(rng));
    }
    for (auto &[a, va] : terms)
      for (auto &[b, vb] : terms)
        if (a <= b) q[{a, b}] += (a == b ? 0.5 : 1.0) * va * vb;
  }
  q[{0, 0}] -= dent;
  for (int j = 0; j < n; ++j) add_var(f.model, 0, -1, 1);
  std::vector<int> qi, qj;
  std::vector<double> qv;
  for (auto &[k, v] : q) {
    qi.push_back(k.first);
    qj.push_back(k.second);
    qv.push_back(v);
  }
  qterms(f.model, qi, qj, qv);
}

TEST(a_highs_point_is_proven_after_a_newton_step_or_goes_to_the_next_road) {
  // HiGHS run with a large regularisation of the Hessian stops far from the optimum x = 10 of the
  // flat QP and calls it optimal. Its multipliers do not prove its point; a Newton step on the
  // sides they hold (none) moves it to the optimum, which it proves. With x >= 3 the regularised
  // answer holds that bound, which the optimum does not: its multiplier has the wrong sign there,
  // and neither the step nor the linearization proves the point.
  struct Case {
    const char *what;
    double lb;
    bool proven;
  };
  const Case cases[] = {{"free columns", -100, true}, {"a bound held wrongly", 3, false}};
  for (const Case &c : cases) {
    Fixture f;
    vlntest::flat_qp(f);
    for (int j = 0; j < 2; ++j) CHECK_EQ(VLNsetdblattrelement(f.model, "LB", j, c.lb), 0);
    const vln::Model &m = committed(f);
    std::unique_ptr<void, void (*)(void *)> h(Highs_create(), Highs_destroy);
    Highs_setBoolOptionValue(h.get(), "output_flag", 0);
    vln::load_model(h.get(), m, vln::SolveMode::kOptimize);
    Highs_setDoubleOptionValue(h.get(), "qp_regularization_value", 1e-2);
    HighsInt run = Highs_run(h.get());
    CHECK_EQ(Highs_getModelStatus(h.get()), kHighsModelStatusOptimal);
    const vln::Acceptance acceptance = vln::plan_acceptance(m, vln::SolveMode::kOptimize, false);
    CHECK(acceptance.active);
    vln::AnswerReview review;
    vln::review_highs_qp(h.get(), run, m, VLN_INFINITY, {}, acceptance, review);
    auto fault = [&](const char *what) {
      vlntest::report(__FILE__, __LINE__, std::string(c.what) + ": " + what);
    };
    if ((review.verdict == vln::QpVerdict::kKeep) != c.proven || review.proven != c.proven)
      fault("wrong verdict");
    if (c.proven && (review.x.size() != 2 || std::fabs(review.x[0] - 10) > 1e-6 ||
                     std::fabs(review.x[1] - 10) > 1e-6))
      fault("not moved to the optimum");
    if (!c.proven && review.why.find("fails the optimality check") == std::string::npos)
      fault("no reason given");
  }
}

TEST(the_answer_keeps_the_best_point_of_all_roads) {
  // Two columns in [0, 10] and the row x + y >= 1; objective values are given with the points.
  // The last road's answer has its own point (1, 1) of value 2 or none; an earlier road found
  // the point (0.5, 0.5) of value `earlier`.
  Fixture f;
  add_var(f.model, 1, 0, 10);
  add_var(f.model, 1, 0, 10);
  add_row(f.model, {0, 1}, {1, 1}, '>', 1);
  CHECK_EQ(VLNupdatemodel(f.model), 0);
  vln::Model &m = *vln::find_model(f.model);
  struct Case {
    const char *what;
    int sense, status;
    bool is_mip, own;  // a branch-and-bound answer; one with a point of its own
    double earlier;
    int expected;            // the status reported
    bool replaced;           // the earlier point is reported
    double violation = 0.0;  // the earlier point's, as the check measures it
  };
  const int kMin = VLN_MINIMIZE, kMax = VLN_MAXIMIZE;
  const Case cases[] = {
      {"SCIP at its time limit behind an earlier point", kMin, VLN_STATUS_TIME_LIMIT, true, true,
       1.5, VLN_STATUS_TIME_LIMIT, true},
      {"SCIP's proven optimum ahead of the earlier point", kMin, VLN_STATUS_OPTIMAL, true, true, 3,
       VLN_STATUS_OPTIMAL, false},
      {"a proven optimum that an earlier point beats within the tolerance", kMin,
       VLN_STATUS_OPTIMAL, false, true, 1.999999, VLN_STATUS_OPTIMAL, false},
      {"a lower value bought with the tolerance", kMin, VLN_STATUS_TIME_LIMIT, true, true, 1.5,
       VLN_STATUS_TIME_LIMIT, false, 5e-7},
      {"a violation that is rounding", kMin, VLN_STATUS_TIME_LIMIT, true, true, 1.5,
       VLN_STATUS_TIME_LIMIT, true, 1e-12},
      {"a point better only by the engines' rounding", kMin, VLN_STATUS_OPTIMAL, false, true,
       2 - 1e-12, VLN_STATUS_OPTIMAL, false},
      {"an unproven point behind an earlier one", kMin, VLN_STATUS_SUBOPTIMAL, false, true, 1.5,
       VLN_STATUS_SUBOPTIMAL, true},
      {"a failure after a road that found a point", kMin, VLN_STATUS_NUMERIC, false, false, 1.5,
       VLN_STATUS_SUBOPTIMAL, true},
      {"an infeasibility the earlier point disproves", kMin, VLN_STATUS_INFEASIBLE, true, false,
       1.5, VLN_STATUS_SUBOPTIMAL, true},
      {"an unbounded answer", kMin, VLN_STATUS_UNBOUNDED, false, false, 1.5, VLN_STATUS_UNBOUNDED,
       false},
      {"a cutoff", kMin, VLN_STATUS_CUTOFF, true, false, 1.5, VLN_STATUS_CUTOFF, false},
      {"maximising: the larger value is the better", kMax, VLN_STATUS_TIME_LIMIT, true, true, 3,
       VLN_STATUS_TIME_LIMIT, true},
      {"maximising: a smaller earlier value stays out", kMax, VLN_STATUS_TIME_LIMIT, true, true,
       1.5, VLN_STATUS_TIME_LIMIT, false},
  };
  const std::vector<double> own_x{1, 1}, earlier_x{0.5, 0.5};
  for (const Case &c : cases) {
    m.sense = c.sense;
    vln::Solution s;
    s.status = c.status;
    s.is_mip = c.is_mip;
    if (c.own) {
      s.solcount = c.is_mip ? 2 : 1;
      s.x = own_x;
      s.objval = 2;
      s.slack = {-1};
      s.has_duals = !c.is_mip;
      s.pi = {1};
      s.rc = {0, 0};
      s.has_basis = !c.is_mip;
      if (c.is_mip) {
        s.pool_x = {{2, 2}};
        s.pool_obj = {4};
      }
      s.has_bound = c.is_mip || c.status == VLN_STATUS_OPTIMAL;
      s.objbound = c.is_mip ? 1.25 : 2;
    }
    const vln::Solution before = s;
    vln::keep_best_point(
        m, 1e-6, {{c.earlier, c.violation, earlier_x}, {c.sense == kMin ? 9.0 : -9.0, 0.0, {5, 5}}},
        s);
    auto fault = [&](const char *what) {
      vlntest::report(__FILE__, __LINE__, std::string(c.what) + ": " + what);
    };
    if (s.status != c.expected) fault("wrong status");
    if (!c.replaced) {
      if (s.x != before.x || s.objval != before.objval || s.solcount != before.solcount ||
          s.has_duals != before.has_duals || s.has_basis != before.has_basis)
        fault("the answer changed");
      continue;
    }
    if (s.x != earlier_x || s.objval != c.earlier) fault("not the earlier point");
    if (s.slack.size() != 1 || s.slack[0] != 0.0) fault("slack of another point");
    if (s.has_duals || s.has_basis) fault("multipliers or basis of another point");
    // The answer's own point stays a solution, ahead of the rest of its pool.
    int own_count = c.own ? before.solcount : 0;
    if (s.solcount != own_count + 1 || s.pool_x.size() != static_cast<size_t>(own_count) ||
        (c.own && (s.pool_x[0] != own_x || s.pool_obj[0] != 2)))
      fault("wrong pool");
    // A branch-and-bound bound still holds; a continuous optimum's bound is its value.
    if (c.is_mip && c.own && (!s.has_bound || s.objbound != 1.25)) fault("bound lost");
    if (s.status == VLN_STATUS_OPTIMAL && !c.is_mip && (!s.has_bound || s.objbound != s.objval))
      fault("bound of another point");
  }
}

TEST(scip_takes_a_start_of_a_continuous_qp_as_it_is) {
  if (vln::scip::library(nullptr) == nullptr) return;  // the QP needs SCIP
  // The nonconvex min x*y - x over [-1, 1]^2 goes to SCIP; with a limit of one solution, a start
  // (-0.5, 1) of value 0 is where it stops. Completed as a partial start, the columns would have
  // moved.
  Fixture f;
  add_var(f.model, -1, -1, 1);
  add_var(f.model, 0, -1, 1);
  qterms(f.model, {0}, {1}, {1});
  CHECK_EQ(VLNupdatemodel(f.model), 0);
  CHECK_EQ(VLNsetdblattrelement(f.model, "Start", 0, -0.5), 0);
  CHECK_EQ(VLNsetdblattrelement(f.model, "Start", 1, 1.0), 0);
  CHECK_EQ(VLNsetintparam(VLNgetenv(f.model), "SolutionLimit", 1), 0);
  CHECK_EQ(VLNoptimize(f.model), 0);
  CHECK_EQ(iattr(f.model, "Status"), VLN_STATUS_SOLUTION_LIMIT);
  CHECK_EQ(dattr(f.model, "ObjVal"), 0.0);
  CHECK_EQ(vlntest::delem(f.model, "X", 0), -0.5);
  CHECK_EQ(vlntest::delem(f.model, "X", 1), 1.0);
  // A start without a value for every column is still taken, and completed.
  CHECK_EQ(VLNsetdblattrelement(f.model, "Start", 1, VLN_UNDEFINED), 0);
  CHECK_EQ(VLNoptimize(f.model), 0);
  CHECK_EQ(iattr(f.model, "Status"), VLN_STATUS_SOLUTION_LIMIT);
}

TEST(convexity_of_singular_indefinite_and_block_hessians) {
  struct Case {
    const char *what;
    int n, rows;
    double dent;
    bool convex;
  };
  // Fewer rows than columns make B'B singular; the larger random blocks fill in too much to be
  // factorised and are searched for negative curvature instead.
  const Case cases[] = {
      {"small singular", 60, 30, 0.0, true},      {"small indefinite", 60, 30, 1.0, false},
      {"large singular", 3000, 2500, 0.0, true},  {"large indefinite", 3000, 2500, 1.0, false},
      {"large full rank", 3000, 3000, 0.0, true},
  };
  for (const Case &c : cases) {
    Fixture f;
    random_gram(f, c.n, c.rows, 5, c.dent, 7);
    if (vln::quadratic_objective_is_convex(committed(f)) != c.convex)
      vlntest::report(__FILE__, __LINE__, std::string(c.what) + ": wrong verdict");
  }
  // (x - y)^2 + (z - w)^2, and the same with a concave (z - w) block: each block on its own.
  Fixture f;
  for (int j = 0; j < 4; ++j) add_var(f.model, 0, -1, 1);
  qterms(f.model, {0, 0, 1, 2, 2, 3}, {0, 1, 1, 2, 3, 3}, {1, -2, 1, 1, -2, 1});
  CHECK(vln::quadratic_objective_is_convex(committed(f)));
  CHECK_EQ(VLNdelq(f.model), 0);
  qterms(f.model, {0, 0, 1, 2, 2, 3}, {0, 1, 1, 2, 3, 3}, {1, -2, 1, -1, 2, -1});
  CHECK(!vln::quadratic_objective_is_convex(committed(f)));
}

TEST(the_convexity_test_stops_when_its_budget_is_spent) {
  Fixture f;
  random_gram(f, 400, 400, 5, 0.0, 3);
  const vln::Model &m = committed(f);
  vln::TimeBudget none{std::chrono::steady_clock::now(), VLN_INFINITY};
  CHECK(vln::quadratic_objective_is_convex(m, &none) && !none.cut_short());
  vln::TimeBudget spent{std::chrono::steady_clock::now(), 0.0};
  vln::quadratic_objective_is_convex(m, &spent);
  CHECK(spent.ran_out);
  // A stop asked of the solve ends the test as well.
  vln::TimeBudget stopped{std::chrono::steady_clock::now(), VLN_INFINITY};
  stopped.asked_to_stop = [](const void *) { return true; };
  CHECK(vln::objective_convexity(m, &stopped) == vln::Convexity::kUnproven);
  CHECK(stopped.stopped && !stopped.ran_out);
  // Through a solve: the test ends it with the status of the limit and no point.
  CHECK_EQ(VLNsetdblparam(VLNgetenv(f.model), "TimeLimit", 0.0), 0);
  CHECK_EQ(VLNoptimize(f.model), 0);
  CHECK_EQ(iattr(f.model, "Status"), VLN_STATUS_TIME_LIMIT);
  CHECK_EQ(iattr(f.model, "SolCount"), 0);
}

}  // namespace

TEST(points_of_scip_that_violate_the_model_are_not_reported) {
  // x + y <= 1 over [0, 10]^2; a violation relative to the row's size below the tolerance stays.
  Fixture f;
  add_var(f.model, -1, 0, 10);
  add_var(f.model, -1, 0, 10);
  add_row(f.model, {0, 1}, {1, 1}, '<', 1);
  const vln::Model &m = committed(f);
  struct Case {
    const char *what;
    std::vector<std::vector<double>> points;  // the best first
    int status, expected, kept;
  };
  const Case cases[] = {
      {"all feasible", {{0.5, 0.5}, {0, 0}}, VLN_STATUS_OPTIMAL, VLN_STATUS_OPTIMAL, 2},
      {"within the tolerance", {{0.5, 0.5 + 1e-7}}, VLN_STATUS_OPTIMAL, VLN_STATUS_OPTIMAL, 1},
      {"the best violates", {{1, 1}, {0.5, 0.5}}, VLN_STATUS_OPTIMAL, VLN_STATUS_SUBOPTIMAL, 1},
      {"every one violates", {{1, 1}}, VLN_STATUS_OPTIMAL, VLN_STATUS_NUMERIC, 0},
      {"a limit stays", {{1, 1}}, VLN_STATUS_TIME_LIMIT, VLN_STATUS_TIME_LIMIT, 0},
      {"not a number", {{NAN, 0}, {0.5, 0.5}}, VLN_STATUS_OPTIMAL, VLN_STATUS_SUBOPTIMAL, 1},
  };
  for (const Case &c : cases) {
    vln::Solution s;
    s.status = c.status;
    s.solcount = static_cast<int>(c.points.size());
    s.x = c.points[0];
    s.objval = -(c.points[0][0] + c.points[0][1]);
    s.slack = {1 + s.objval};
    for (size_t k = 1; k < c.points.size(); ++k) {
      s.pool_x.push_back(c.points[k]);
      s.pool_obj.push_back(-(c.points[k][0] + c.points[k][1]));
    }
    int dropped = vln::drop_infeasible_points(m, 1e-6, s);
    bool right = s.status == c.expected && s.solcount == c.kept &&
                 dropped == static_cast<int>(c.points.size()) - c.kept &&
                 s.pool_x.size() == static_cast<size_t>(std::max(c.kept - 1, 0)) &&
                 (c.kept == 0 ? s.x.empty()
                              : s.slack.size() == 1 && s.slack[0] == 1 - (s.x[0] + s.x[1]) &&
                                    s.objval == -(s.x[0] + s.x[1]));
    if (!right) vlntest::report(__FILE__, __LINE__, std::string(c.what) + ": wrong answer");
  }
}

TEST(a_qp_with_a_two_sided_row_in_two_rows_is_solved_with_multipliers_of_either_side) {
  // min (x - 3)^2 + (y - 0.5)^2 over x, y >= 0 s.t. 1 <= x + y <= 2 as two rows: the optimum
  // (2, 0) holds the upper side, whose multiplier is -2, and the lower side's is 0; with them,
  // Qx + c = (-2, -1) leaves y the reduced cost 1. Each engine gives them: the interior point
  // first (by default, and alone under Method 2), and HiGHS under Method 1.
  Fixture f;
  add_var(f.model, -6, 0, VLN_INFINITY);
  add_var(f.model, -1, 0, VLN_INFINITY);
  add_row(f.model, {0, 1}, {1, 1}, '>', 1);
  add_row(f.model, {0, 1}, {1, 1}, '<', 2);
  qterms(f.model, {0, 1}, {0, 1}, {1, 1});
  for (int method : {-1, 1, 2}) {
    CHECK_EQ(VLNsetintparam(VLNgetenv(f.model), "Method", method), 0);
    CHECK_EQ(VLNoptimize(f.model), 0);
    CHECK_EQ(iattr(f.model, "Status"), VLN_STATUS_OPTIMAL);
    const double expected[][2] = {{2, 0}, {0, 1}, {0, -2}};
    const char *attrs[] = {"X", "RC", "Pi"};
    for (int a = 0; a < 3; ++a)
      for (int i = 0; i < 2; ++i)
        CHECK(std::fabs(delem(f.model, attrs[a], i) - expected[a][i]) < 1e-6);
  }
}

TEST(no_road_starts_after_a_stop_was_asked) {
  // Under Method 1 HiGHS answers the flat QP first; a stop asked while HiGHS runs (from its log's
  // callback) stops HiGHS at its next poll and ends the roads there: INTERRUPTED, and the
  // interior point never runs. A point, when HiGHS had one, satisfies the model.
  Fixture f;
  vlntest::flat_qp(f);
  CHECK_EQ(VLNsetintparam(VLNgetenv(f.model), "Method", 1), 0);
  CHECK_EQ(VLNsetintparam(VLNgetenv(f.model), "OutputFlag", 1), 0);
  CHECK_EQ(VLNsetintparam(VLNgetenv(f.model), "LogToConsole", 0), 0);
  auto stop = [](VLNmodel *model, void *, int where, void *) {
    if (where == VLN_CB_MESSAGE) VLNterminate(model);
    return 0;
  };
  CHECK_EQ(VLNsetcallbackfuncadv(f.model, stop, nullptr, 1u << VLN_CB_MESSAGE), 0);
  CHECK_EQ(VLNoptimize(f.model), 0);
  CHECK_EQ(iattr(f.model, "Status"), VLN_STATUS_INTERRUPTED);
  CHECK_EQ(iattr(f.model, "BarIterCount"), 0);
  if (iattr(f.model, "SolCount") > 0)
    CHECK(delem(f.model, "X", 0) + delem(f.model, "X", 1) <= 100 + 1e-6);
  // Without the stop, HiGHS's answer, a Newton step on its sides from it, is the optimum.
  CHECK_EQ(VLNsetcallbackfunc(f.model, nullptr, nullptr), 0);
  CHECK_EQ(VLNoptimize(f.model), 0);
  CHECK_EQ(iattr(f.model, "Status"), VLN_STATUS_OPTIMAL);
  CHECK_EQ(iattr(f.model, "BarIterCount"), 0);
  CHECK(std::fabs(delem(f.model, "X", 0) - 10) < 1e-6);
}
