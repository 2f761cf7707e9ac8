// The check of continuous answers with quadratic rows, called directly: the optimality measures
// with QCPi, multipliers found for a point that has none, the ray of an unbounded convex model,
// an engine's word that a model is unbounded or infeasible confirmed or refused, and a quadratic
// row that SCIP takes in pieces met as written.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <numbers>
#include <random>
#include <string>
#include <vector>

#include "acceptance.hpp"
#include "answer_proof.hpp"
#include "harness.hpp"
#include "model.hpp"
#include "qp_check.hpp"
#include "scip_api.hpp"
#include "scip_solve.hpp"
#include "solve_roads.hpp"

using namespace vlntest::model_calls;

namespace {

using vlntest::qconstr;
using vlntest::qterms;

const vln::Model &committed(Fixture &f) {
  CHECK_EQ(VLNupdatemodel(f.model), 0);
  return *vln::find_model(f.model);
}

// Small convex QCQPs with a known optimum x* and its multipliers (the check's convention):
// min -x - y over x^2 + y^2 <= 2: x* = (1, 1), where grad f = (-1, -1) = qy (2, 2), qy = -1/2.
void disk(VLNmodel *m) {
  add_var(m, -1, -VLN_INFINITY, VLN_INFINITY);
  add_var(m, -1, -VLN_INFINITY, VLN_INFINITY);
  qconstr(m, {}, {}, {0, 1}, {0, 1}, {1, 1}, '<', 2);
}
// The same maximising x + y: the same point, qy = +1/2.
void disk_max(VLNmodel *m) {
  add_var(m, 1, -VLN_INFINITY, VLN_INFINITY);
  add_var(m, 1, -VLN_INFINITY, VLN_INFINITY);
  qconstr(m, {}, {}, {0, 1}, {0, 1}, {1, 1}, '<', 2);
  CHECK_EQ(VLNsetintattr(m, "ModelSense", VLN_MAXIMIZE), 0);
}
// min x + y over -x^2 - y^2 >= -2: x* = (-1, -1), grad g = (2, 2), qy = +1/2.
void disk_ge(VLNmodel *m) {
  add_var(m, 1, -VLN_INFINITY, VLN_INFINITY);
  add_var(m, 1, -VLN_INFINITY, VLN_INFINITY);
  qconstr(m, {}, {}, {0, 1}, {0, 1}, {-1, -1}, '>', -2);
}
// The cone row x^2 <= t^2, t in [0, 2], min -x: x* = (2, 2), grad g = (4, -4), qy = -1/4, and t's
// upper bound holds z_t = -1.
void cone(VLNmodel *m) {
  add_var(m, -1, -VLN_INFINITY, VLN_INFINITY);
  add_var(m, 0, 0, 2);
  qconstr(m, {}, {}, {0, 1}, {0, 1}, {1, -1}, '<', 0);
}

using Field = double vln::KktErrors::*;
constexpr Field kPrimal = &vln::KktErrors::primal, kStationarity = &vln::KktErrors::stationarity,
                kDual = &vln::KktErrors::dual;

TEST(the_check_judges_quadratic_rows_and_their_multipliers) {
  struct Case {
    const char *what;
    void (*build)(VLNmodel *);
    std::vector<double> x, z, qy;
    std::vector<Field> failing;  // the errors that must exceed the tolerance
  };
  const Case cases[] = {
      {"the optimum", disk, {1, 1}, {0, 0}, {-0.5}, {}},
      {"a multiplier too small", disk, {1, 1}, {0, 0}, {-0.4}, {kStationarity}},
      {"a multiplier of the wrong sign", disk, {1, 1}, {0, 0}, {0.5}, {kStationarity, kDual}},
      // Stationary, but the row is slack: its multiplier must be zero.
      {"complementarity", disk, {0.5, 0.5}, {0, 0}, {-1}, {kDual}},
      // A multiplier on a side the point breaks prices the breach (the dual error's share).
      {"the row violated", disk, {1.01, 1.01}, {0, 0}, {-1 / 2.02}, {kPrimal, kDual}},
      {"maximising", disk_max, {1, 1}, {0, 0}, {0.5}, {}},
      {"maximising with the minimum's sign",
       disk_max,
       {1, 1},
       {0, 0},
       {-0.5},
       {kStationarity, kDual}},
      {"a >= row", disk_ge, {-1, -1}, {0, 0}, {0.5}, {}},
      {"a >= row with a <= row's sign", disk_ge, {-1, -1}, {0, 0}, {-0.5}, {kStationarity, kDual}},
      {"a cone row", cone, {2, 2}, {0, -1}, {-0.25}, {}},
      {"a cone row without its bound's multiplier", cone, {2, 2}, {0, 0}, {-0.25}, {kStationarity}},
      {"a cone row violated", cone, {2.01, 2}, {0, -1}, {-0.25}, {kPrimal, kStationarity, kDual}},
  };
  for (const Case &c : cases) {
    Fixture f;
    c.build(f.model);
    const vln::Model &m = committed(f);
    vln::KktErrors e = vln::kkt_errors(m, c.x.data(), c.z.data(), nullptr, 1e-6, c.qy.data());
    for (Field field : {kPrimal, kStationarity, kDual}) {
      bool expected = std::find(c.failing.begin(), c.failing.end(), field) != c.failing.end();
      if ((e.*field > 1e-6) != expected)
        vlntest::report(__FILE__, __LINE__, std::string(c.what) + ": wrong verdict");
    }
    // The violation alone, as the points of every road are judged.
    if ((vln::primal_violation(m, c.x.data(), 1e-6) > 1e-6) != (e.primal > 1e-6))
      vlntest::report(__FILE__, __LINE__, std::string(c.what) + ": violation differs");
  }
}

TEST(multipliers_prove_a_point_that_has_none) {
  const double off = 0.01;  // a point of the disk's circle turned off the optimum by this angle
  const double turned[] = {std::sqrt(2.0) * std::cos(std::numbers::pi / 4 + off),
                           std::sqrt(2.0) * std::sin(std::numbers::pi / 4 + off)};
  struct Case {
    const char *what;
    void (*build)(VLNmodel *);
    std::vector<double> x;
    bool proven;
    std::vector<double> qy, z;  // the multipliers expected of a proof
  };
  const Case cases[] = {
      {"the optimum", disk, {1, 1}, true, {-0.5}, {0, 0}},
      {"maximising", disk_max, {1, 1}, true, {0.5}, {0, 0}},
      {"a >= row", disk_ge, {-1, -1}, true, {0.5}, {0, 0}},
      {"a cone row", cone, {2, 2}, true, {-0.25}, {0, -1}},
      {"a feasible point inside", disk, {0.5, 0.5}, false, {}, {}},
      {"a point of the row past the optimum", disk, {turned[0], turned[1]}, false, {}, {}},
      {"a point off the row", disk, {1.01, 1.01}, false, {}, {}},
      {"a cone row's feasible point below its optimum", cone, {1, 2}, false, {}, {}},
  };
  for (const Case &c : cases) {
    Fixture f;
    c.build(f.model);
    const vln::Model &m = committed(f);
    vln::PointProof p = vln::prove_optimal(m, c.x.data(), {});
    auto fault = [&](const char *what) {
      vlntest::report(__FILE__, __LINE__, std::string(c.what) + ": " + what);
    };
    if (p.proven != c.proven) {
      fault("wrong verdict");
      continue;
    }
    if (!c.proven) continue;
    for (size_t i = 0; i < c.qy.size(); ++i)
      if (std::fabs(p.qy[i] - c.qy[i]) > 1e-6) fault("wrong QCPi");
    for (size_t j = 0; j < c.z.size(); ++j)
      if (std::fabs(p.z[j] - c.z[j]) > 1e-6) fault("wrong RC");
    if (p.errors.primal > 1e-6 || p.errors.stationarity > 1e-6 || p.errors.dual > 1e-6)
      fault("the proof's multipliers fail the check");
  }
}

TEST(the_interior_points_qcpi_is_found_again_for_its_point_alone) {
  // A risk row x'Sx <= 1/4 with S = F F' + diag(d) and the return mu'x maximised, answered by
  // the convex road; its point without multipliers, as SCIP gives one, is proven with the same
  // QCPi and Pi. Nudged along the row off its optimum, it is not.
  Fixture f;
  const int n = 6;
  std::mt19937 rng(3);
  std::uniform_real_distribution<double> u(0.5, 1.5), nf(-1.0, 1.0);
  std::vector<double> factor(2 * n);
  for (double &v : factor) v = nf(rng);
  for (int j = 0; j < n; ++j) add_var(f.model, u(rng), -VLN_INFINITY, VLN_INFINITY);
  add_var(f.model, 0, -VLN_INFINITY, VLN_INFINITY);  // s = sum x, a row of its own
  std::vector<int> qi, qj, li(n + 1);
  std::vector<double> qv, lv(n + 1, 1.0);
  for (int a = 0; a < n; ++a) {
    li[static_cast<size_t>(a)] = a;
    for (int b = a; b < n; ++b) {
      double s = 0.0;
      for (int k = 0; k < 2; ++k)
        s += factor[static_cast<size_t>(2 * a + k)] * factor[static_cast<size_t>(2 * b + k)];
      if (a == b) s += u(rng);
      qi.push_back(a);
      qj.push_back(b);
      qv.push_back(a == b ? s : 2 * s);
    }
  }
  lv[n] = -1.0;
  li[n] = n;
  add_row(f.model, li, lv, '=', 0);
  qconstr(f.model, {}, {}, qi, qj, qv, '<', 0.25);
  CHECK_EQ(VLNsetintattr(f.model, "ModelSense", VLN_MAXIMIZE), 0);
  CHECK_EQ(VLNoptimize(f.model), 0);
  CHECK_EQ(iattr(f.model, "Status"), VLN_STATUS_OPTIMAL);
  std::vector<double> x(n + 1);
  for (int j = 0; j <= n; ++j) x[static_cast<size_t>(j)] = delem(f.model, "X", j);
  const vln::Model &m = *vln::find_model(f.model);
  vln::PointProof p = vln::prove_optimal(m, x.data(), {});
  CHECK(p.proven);
  CHECK(std::fabs(p.qy[0] - delem(f.model, "QCPi", 0)) <= 1e-5 * std::fabs(p.qy[0]));
  CHECK(std::fabs(p.y[0] - delem(f.model, "Pi", 0)) <= 1e-5 * (1 + std::fabs(p.y[0])));
  // Two columns exchange a little of their value, and s stays their sum; then the row is met
  // again by scaling the point towards 0.
  x[0] += 1e-2;
  x[1] -= 1e-2;
  double value = 0.0;
  for (size_t k = 0; k < qv.size(); ++k)
    value += qv[k] * x[static_cast<size_t>(qi[k])] * x[static_cast<size_t>(qj[k])];
  for (double &v : x) v *= std::sqrt(0.25 / value);
  CHECK(vln::primal_violation(m, x.data(), 1e-6) <= 1e-6);
  CHECK(!vln::prove_optimal(m, x.data(), {}).proven);
}

// A QP of `n` columns in [0, 1] and n / 2 dense random rows, whose gradient LP at 0 takes HiGHS
// some simplex iterations.
void dense_qp(Fixture &f, int n) {
  std::mt19937 rng(11);
  std::uniform_real_distribution<double> u(0.1, 1.0);
  for (int j = 0; j < n; ++j) add_var(f.model, -u(rng), 0, 1);
  std::vector<int> ind(static_cast<size_t>(n));
  for (int j = 0; j < n; ++j) ind[static_cast<size_t>(j)] = j;
  for (int i = 0; i < n / 2; ++i) {
    std::vector<double> val(static_cast<size_t>(n));
    for (double &v : val) v = u(rng);
    add_row(f.model, ind, val, '<', n / 8.0);
  }
  std::vector<double> ones(static_cast<size_t>(n), 0.01);
  qterms(f.model, ind, ind, ones);
}

TEST(a_stop_ends_the_proofs_linear_program) {
  Fixture f;
  dense_qp(f, 300);
  const vln::Model &m = committed(f);
  const std::vector<double> x(300, 0.0), z(300, 0.0), y(150, 0.0);
  // The point 0 is feasible and far from optimal: without a stop the LP runs to its end.
  vln::PointProof whole = vln::prove_optimal(m, x.data(), {});
  CHECK(!whole.proven && !whole.stopped && whole.gap > 1.0);
  // A stop that answers yes from its second question on: the first is asked before the LP
  // starts, the others by HiGHS at its interrupt points.
  struct Asked {
    int count = 0;
  } asked;
  vln::StopTest stop{[](void *data) { return ++static_cast<Asked *>(data)->count > 1; }, &asked};
  vln::PointProof stopped = vln::prove_optimal(m, x.data(), {1e-6, 1e-6, VLN_INFINITY, stop});
  CHECK(stopped.stopped && !stopped.proven && asked.count >= 2);
  // Through the check of an engine's answer, whose own multipliers (none) fail.
  asked.count = 0;
  const vln::Acceptance acceptance = vln::plan_acceptance(m, vln::SolveMode::kOptimize, false);
  vln::AnswerReview review;
  CHECK(
      !vln::check_qp_point(m, x, z, y, true, VLN_INFINITY, VLN_INFINITY, stop, acceptance, review));
  CHECK(asked.count >= 2 && !review.proven);
}

// min e (x - y)^2 - e x + z^2 over x - y <= 1, x, y free, z >= 0: unbounded along (1, 1, 0), as
// the objective's curvature vanishes there and its slope is -e. With zrow, z enters the objective
// linearly and a quadratic row bounds it: z^2 <= 1, or the cone row z^2 + 1 <= t^2, t in [0, 5].
// bounded: x <= 10. sign -1: the negated objective, maximised.
enum class ZRow { kNone, kSquare, kCone };
void descending(VLNmodel *m, double e, ZRow zrow, bool bounded, double sign) {
  add_var(m, -sign * e, -VLN_INFINITY, bounded ? 10 : VLN_INFINITY);
  add_var(m, 0, -VLN_INFINITY, VLN_INFINITY);
  add_var(m, zrow == ZRow::kNone ? 0 : sign, 0, VLN_INFINITY);
  add_row(m, {0, 1}, {1, -1}, '<', 1);
  qterms(m, {0, 0, 1}, {0, 1, 1}, {sign * e, -2 * sign * e, sign * e});
  if (zrow == ZRow::kNone) qterms(m, {2}, {2}, {sign});
  if (zrow == ZRow::kSquare) qconstr(m, {}, {}, {2}, {2}, {1}, '<', 1);
  if (zrow == ZRow::kCone) {
    add_var(m, 0, 0, 5);
    qconstr(m, {}, {}, {2, 3}, {2, 3}, {1, -1}, '<', -1);
  }
  if (sign < 0) CHECK_EQ(VLNsetintattr(m, "ModelSense", VLN_MAXIMIZE), 0);
}

TEST(the_ray_of_an_unbounded_convex_model_and_none_of_a_bounded_one) {
  for (ZRow zrow : {ZRow::kNone, ZRow::kSquare, ZRow::kCone})
    for (double e : {0.1, 1e-4, 1e-5, 1e-7})
      for (bool bounded : {false, true})
        for (double sign : {1.0, -1.0}) {
          Fixture f;
          descending(f.model, e, zrow, bounded, sign);
          vln::DescentRay ray = vln::find_descent_ray(committed(f), {});
          char what[120];
          std::snprintf(what, sizeof what, "z row %d, e %g, %s, sign %g: ", static_cast<int>(zrow),
                        e, bounded ? "bounded" : "unbounded", sign);
          auto fault = [&](const char *text) {
            vlntest::report(__FILE__, __LINE__, std::string(what) + text);
          };
          if (ray.found == bounded) {
            fault("wrong verdict");
            continue;
          }
          if (bounded) continue;
          const double expected[] = {1, 1, 0, 0};
          for (size_t j = 0; j < ray.d.size(); ++j)
            if (std::fabs(ray.d[j] - expected[j]) > 1e-9) fault("wrong direction");
          if (std::fabs(ray.slope + e) > 1e-9 * e) fault("wrong slope");
        }
}

TEST(an_engines_claim_stands_only_where_the_model_bears_it_out) {
  // min (x - 1)^2 - x' with x + x' <= 4 (x' in [0, 1]), bounded: a claim that it is unbounded hands
  // over; and its rows have a point, so a claim that it is infeasible hands over with that point.
  auto bounded = [](VLNmodel *m) {
    add_var(m, -2, -VLN_INFINITY, VLN_INFINITY);
    add_var(m, -1, 0, 1);
    qterms(m, {0}, {0}, {1});
    add_row(m, {0, 1}, {1, 1}, '<', 4);
  };
  // min -x with x + x' <= 4 and x - x' >= 5 over x' in [0, 1]: the rows have no point.
  auto infeasible = [](VLNmodel *m) {
    add_var(m, -1, -VLN_INFINITY, VLN_INFINITY);
    add_var(m, 0, 0, 1);
    qterms(m, {1}, {1}, {1});
    add_row(m, {0, 1}, {1, 1}, '<', 4);
    add_row(m, {0, 1}, {1, -1}, '>', 5);
  };
  // min x'^2 - x with x - y <= 1, x and y free: unbounded along x = y.
  auto unbounded = [](VLNmodel *m) {
    add_var(m, -1, -VLN_INFINITY, VLN_INFINITY);
    add_var(m, 0, -VLN_INFINITY, VLN_INFINITY);
    add_var(m, 0, 0, VLN_INFINITY);
    qterms(m, {2}, {2}, {1});
    add_row(m, {0, 1}, {1, -1}, '<', 1);
  };
  struct Case {
    const char *what;
    void (*build)(VLNmodel *);
    int claim, status;
    bool stands, point;
  };
  const Case cases[] = {
      {"unbounded, of a bounded model", bounded, VLN_STATUS_UNBOUNDED, VLN_STATUS_NUMERIC, false,
       false},
      {"infeasible, of a feasible model", bounded, VLN_STATUS_INFEASIBLE, VLN_STATUS_NUMERIC, false,
       true},
      {"infeasible or unbounded, of a bounded model", bounded, VLN_STATUS_INF_OR_UNBD,
       VLN_STATUS_NUMERIC, false, true},
      {"infeasible, of an infeasible model", infeasible, VLN_STATUS_INFEASIBLE,
       VLN_STATUS_INFEASIBLE, true, false},
      {"infeasible or unbounded, of an infeasible model", infeasible, VLN_STATUS_INF_OR_UNBD,
       VLN_STATUS_INFEASIBLE, true, false},
      {"unbounded, of an unbounded model", unbounded, VLN_STATUS_UNBOUNDED, VLN_STATUS_UNBOUNDED,
       true, false},
      {"infeasible or unbounded, of an unbounded model", unbounded, VLN_STATUS_INF_OR_UNBD,
       VLN_STATUS_UNBOUNDED, true, false},
  };
  for (const Case &c : cases) {
    Fixture f;
    c.build(f.model);
    const vln::Model &m = committed(f);
    vln::AnswerReview review;
    vln::Solution answer;
    answer.status = c.claim;
    vln::judge_claim(m, {}, review, answer);
    auto fault = [&](const char *what) {
      vlntest::report(__FILE__, __LINE__, std::string(c.what) + ": " + what);
    };
    if (answer.status != c.status) fault("wrong status");
    if ((review.verdict == vln::QpVerdict::kKeep) != c.stands) fault("wrong verdict");
    if ((answer.solcount > 0) != c.point) fault("a point or none, wrongly");
    if (answer.solcount > 0 && vln::primal_violation(m, answer.x.data(), 1e-6) > 1e-6)
      fault("an infeasible point");
  }
}

TEST(a_quadratic_row_scip_takes_in_pieces_is_met_as_written) {
  if (vln::scip::library(nullptr) == nullptr) return;
  // min -mu'x over sum x = 1, x >= 0 and the risk row sum d_j x_j^2 <= 2e-4 over 4200 columns,
  // with an integer column that takes the model to SCIP: past 4096 columns the row goes to SCIP
  // in pieces of 64 squares, each bounded by a column of its own. Each piece within SCIP's
  // tolerance, they left the row 3e-5 over (FeasibilityTol 1e-6) and the answer OPTIMAL.
  const int n = 4200;
  const double risk = 2e-4;
  Fixture f;
  std::mt19937 rng(7);
  std::uniform_real_distribution<double> mu(0.0, 0.2), d(0.01, 0.05);
  std::vector<int> ind(n);
  std::vector<double> ones(n, 1.0), dv(n);
  for (int j = 0; j < n; ++j) {
    add_var(f.model, -mu(rng), 0, VLN_INFINITY);
    ind[static_cast<size_t>(j)] = j;
    dv[static_cast<size_t>(j)] = d(rng);
  }
  add_var(f.model, 0.01, 0, 3, VLN_INTEGER);
  add_row(f.model, ind, ones, '=', 1);
  qconstr(f.model, {}, {}, ind, ind, dv, '<', risk);
  CHECK_EQ(VLNoptimize(f.model), 0);
  CHECK_EQ(iattr(f.model, "Status"), VLN_STATUS_OPTIMAL);
  double value = 0.0, largest = 0.0;
  for (int j = 0; j < n; ++j) {
    const double x = delem(f.model, "X", j), term = dv[static_cast<size_t>(j)] * x * x;
    value += term;
    largest = std::max(largest, term);
  }
  CHECK((value - risk) / (1 + std::max(largest, risk)) <= 1e-6);
}

TEST(a_ray_holds_only_where_the_model_as_written_keeps_it) {
  // min -y over x + a y <= 1, x >= 0, y free: bounded for every a > 0 however small, so that
  // (0, 1) breaks the row by all its terms; with the row x - y <= 1 it is a ray. And min -x over
  // x^2 <= 1: (1) keeps every linear row (there is none), but the points along it leave the row.
  struct Case {
    const char *what;
    double a;  // the row's y coefficient; 0: the quadratic row instead
    std::vector<double> d;
    bool holds;
  };
  const Case cases[] = {
      {"a = 1", 1.0, {0, 1}, false},
      {"a = 3e-9", 3e-9, {0, 1}, false},
      {"a = 1e-15", 1e-15, {0, 1}, false},
      {"a = -1", -1.0, {0, 1}, true},
      {"a = -1, ascent", -1.0, {0, -1}, false},
      {"quadratic row", 0.0, {1, 0}, false},
  };
  for (const Case &c : cases) {
    Fixture f;
    add_var(f.model, c.a == 0.0 ? -1.0 : 0.0, c.a == 0.0 ? -VLN_INFINITY : 0.0, VLN_INFINITY);
    add_var(f.model, c.a == 0.0 ? 0.0 : -1.0, -VLN_INFINITY, VLN_INFINITY);
    if (c.a == 0.0)
      qconstr(f.model, {}, {}, {0}, {0}, {1}, '<', 1);
    else
      add_row(f.model, {0, 1}, {1, c.a}, '<', 1);
    const vln::Model &m = committed(f);
    const std::vector<double> x0 = {0, 0};
    const bool linear = vln::ray_holds(m, c.d, nullptr, {});
    const bool along = vln::ray_holds(m, c.d, &x0, {});
    if (along != c.holds || (c.a != 0.0 && linear != c.holds))
      vlntest::report(__FILE__, __LINE__, std::string(c.what) + ": wrong verdict");
  }
}

TEST(measures_that_no_scale_can_fool) {
  // Each case: a model, a point (with multipliers, or none), and whether the check passes it. A
  // row's violation is measured against what terms that cancel cannot inflate, so that neither a
  // column's units (coefficients of 1e12) nor a point far out along a face hides a violation as
  // large as the side; a cone row read as written (G = 8) is met within about FeasibilityTol; a
  // duality gap is judged against the objective's own size, never 1.
  struct Case {
    const char *what;
    void (*build)(VLNmodel *);
    std::vector<double> x, z, y, qy;
    bool passes;
  };
  // T'T <= G^2 over three free thrust columns and 2 <= G <= 8.
  auto thrust = [](VLNmodel *m) {
    for (int j = 0; j < 3; ++j) add_var(m, 0, -VLN_INFINITY, VLN_INFINITY);
    add_var(m, 0, 2, 8);
    qconstr(m, {}, {}, {0, 1, 2, 3}, {0, 1, 2, 3}, {1, 1, 1, -1}, '<', 0);
  };
  // x0^2 + x1^2 <= 1 with x0 in units of 1e-6 (y0 = 1e-6 x0): 1e12 y0^2 + x1^2 <= 1.
  auto scaled_disk = [](VLNmodel *m) {
    add_var(m, 0, -VLN_INFINITY, VLN_INFINITY);
    add_var(m, 0, -VLN_INFINITY, VLN_INFINITY);
    qconstr(m, {}, {}, {0, 1}, {0, 1}, {1e12, 1}, '<', 1);
  };
  // min x - y over x - y >= 1 in [0, 1e8]: a face of optima reaching out to 1e8.
  auto face = [](VLNmodel *m) {
    add_var(m, 1, 0, 1e8);
    add_var(m, -1, 0, 1e8);
    add_row(m, {0, 1}, {1, -1}, '>', 1);
  };
  // (x - 1)^2 <= t^2 expanded, x^2 - 2x - t^2 <= -1, with t >= 0: the side 1 cancels.
  auto shifted_cone = [](VLNmodel *m) {
    add_var(m, 0, -VLN_INFINITY, VLN_INFINITY);
    add_var(m, 0, 0, VLN_INFINITY);
    qconstr(m, {0}, {-2}, {0, 1}, {0, 1}, {1, -1}, '<', -1);
  };
  // min 1e-8 x over 0 <= x <= 10, and the same at 1.
  auto small_objective = [](VLNmodel *m) { add_var(m, 1e-8, 0, 10); };
  auto unit_objective = [](VLNmodel *m) { add_var(m, 1, 0, 10); };
  const double over = std::sqrt(64 + 1.3e-5);
  const Case cases[] = {
      {"a thrust row broken by 1.3e-5", thrust, {over, 0, 0, 8}, {0, 0, 0, 0}, {}, {0}, false},
      {"a thrust row met to 1e-7",
       thrust,
       {std::sqrt(64 + 1e-7), 0, 0, 8},
       {0, 0, 0, 0},
       {},
       {0},
       true},
      {"a disk in other units broken by more than its side",
       scaled_disk,
       {1.2e-6, 0.9},
       {0, 0},
       {},
       {0},
       false},
      {"a disk in other units met", scaled_disk, {0.6e-6, 0.8}, {0, 0}, {}, {0}, true},
      // Broken by 1e-4 of t = 0.012: 2.9e-8 of its side as written, 2e-4 of its cone's side.
      {"a shifted cone broken by 1e-4 of t",
       shifted_cone,
       {1 + 0.012 * (1 + 1e-4), 0.012},
       {0, 0},
       {},
       {0},
       false},
      {"a shifted cone met", shifted_cone, {1 + 0.012, 0.012}, {0, 0}, {}, {0}, true},
      {"a row far out along a face broken by 40", face, {5e7, 5e7 + 39}, {0, 0}, {0}, {}, false},
      {"a row far out along a face met", face, {5e7 + 1, 5e7}, {0, 0}, {1}, {}, true},
      {"an objective of 1e-8 half-way off its optimum",
       small_objective,
       {0.5},
       {1e-8},
       {},
       {},
       false},
      {"an objective of 1 half-way off its optimum", unit_objective, {0.5}, {1}, {}, {}, false},
      {"an objective of 1e-8 at its optimum", small_objective, {0}, {1e-8}, {}, {}, true},
  };
  for (const Case &c : cases) {
    Fixture f;
    c.build(f.model);
    const vln::Model &m = committed(f);
    const vln::KktErrors e = vln::kkt_errors(m, c.x.data(), c.z.data(), c.y.data(), 1e-6,
                                             c.qy.empty() ? nullptr : c.qy.data());
    if (vln::errors_prove_optimal(e, 1e-6, 1e-6) != c.passes)
      vlntest::report(__FILE__, __LINE__, std::string(c.what) + ": wrong verdict");
  }
  // The same point in either units is judged the same.
  Fixture unit, scaled;
  add_var(unit.model, 0, -VLN_INFINITY, VLN_INFINITY);
  add_var(unit.model, 0, -VLN_INFINITY, VLN_INFINITY);
  qconstr(unit.model, {}, {}, {0, 1}, {0, 1}, {1, 1}, '<', 1);
  scaled_disk(scaled.model);
  const std::vector<double> x = {1.2, 0.9}, y = {1.2e-6, 0.9};
  CHECK(std::fabs(vln::primal_violation(committed(unit), x.data(), 1e-6) -
                  vln::primal_violation(committed(scaled), y.data(), 1e-6)) <=
        1e-12 * vln::primal_violation(committed(unit), x.data(), 1e-6));
}

TEST(newtons_steps_meet_a_curved_row_whatever_the_columns_units) {
  // The disk's optimum (1, 1) in its own units, and with x = 1e-4 u and y = 1e4 v and the
  // objective times 1e-8 (the Newton system's entries then span 1e16): from a point of the circle
  // turned off the optimum by 1e-4 (its first step's point is then 5e-9 off the row, within
  // FeasibilityTol) and the optimum's multipliers, the steps prove a point within 1e-6 of the
  // optimum within the few they may take.
  struct Case {
    const char *what;
    double su, sv, obj;  // x = su u, y = sv v; the objective's factor
  };
  const Case cases[] = {{"own units", 1, 1, 1}, {"columns in units 1e-4 and 1e4", 1e-4, 1e4, 1e-8}};
  const double off = 1e-4;
  for (const Case &c : cases) {
    Fixture f;
    add_var(f.model, -c.obj * c.su, -VLN_INFINITY, VLN_INFINITY);
    add_var(f.model, -c.obj * c.sv, -VLN_INFINITY, VLN_INFINITY);
    qconstr(f.model, {}, {}, {0, 1}, {0, 1}, {c.su * c.su, c.sv * c.sv}, '<', 2);
    const vln::Model &m = committed(f);
    std::vector<double> x = {std::sqrt(2.0) * std::cos(std::numbers::pi / 4 + off) / c.su,
                             std::sqrt(2.0) * std::sin(std::numbers::pi / 4 + off) / c.sv};
    vln::PointProof p;
    p.z = {0, 0};
    p.qy = {-0.5 * c.obj};
    if (!vln::polish_point(m, x, p, {}) || std::fabs(x[0] * c.su - 1) > 1e-6 ||
        std::fabs(x[1] * c.sv - 1) > 1e-6 || std::fabs(p.qy[0] / c.obj + 0.5) > 1e-6)
      vlntest::report(__FILE__, __LINE__, std::string(c.what) + ": not moved to the optimum");
  }
}

TEST(a_direction_stands_only_where_every_curvature_along_it_is_rounding) {
  // min e (x0^2 + x1^2) - x0 over free columns: along (1, 0) the objective falls until 1 / (2e),
  // then rises; with e = 0 on x0 (only x1 curves) it falls without end.
  for (const double e : {1e-7, 0.0}) {
    Fixture f;
    add_var(f.model, -1, -VLN_INFINITY, VLN_INFINITY);
    add_var(f.model, 0, -VLN_INFINITY, VLN_INFINITY);
    qterms(f.model, {0, 1}, {0, 1}, {e, 1});
    const vln::Model &m = committed(f);
    const std::vector<double> d = {1, 0}, x0 = {0, 0};
    CHECK_EQ(vln::ray_holds(m, d, &x0, {}), e == 0.0);
  }
}

TEST(a_directions_entries_are_rounding_only_in_their_own_columns_units) {
  // The paraboloid x^2 <= y, min -x + 1e-11 y: no ray, the optimum far out. The direction
  // (1e-10, 1) crosses it at a slant: its x entry is a rounding of y's only where x's unit is y's;
  // where the engine's unit of x is 1e-10 of y's (x in other units), that entry is a whole step.
  Fixture f;
  add_var(f.model, -1, -VLN_INFINITY, VLN_INFINITY);
  add_var(f.model, 1e-11, 0, VLN_INFINITY);
  qconstr(f.model, {1}, {-1}, {0}, {0}, {1}, '<', 0);
  const vln::Model &m = committed(f);
  const std::vector<double> d = {1e-10, 1};
  struct Case {
    std::vector<double> units;
    bool holds;
  };
  for (const Case &c : {Case{{}, true}, Case{{1, 1}, true}, Case{{1e-10, 1}, false}}) {
    vln::ProofSettings settings;
    settings.column_units = c.units;
    CHECK_EQ(vln::ray_holds(m, d, nullptr, settings), c.holds);
  }
}

TEST(a_proof_stage_ends_when_its_budget_is_spent) {
  vln::StageStop open({}, VLN_INFINITY), spent({}, 0.0);
  const vln::StopTest a = open.test(), b = spent.test();
  CHECK(!a.asked());
  while (!b.asked()) {
  }
  CHECK(spent.spent() && !open.spent());
}

}  // namespace
