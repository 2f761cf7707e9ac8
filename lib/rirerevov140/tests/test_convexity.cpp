// The convexity test of a quadratic objective, called directly: its verdicts on badly scaled,
// singular, dense and zero-diagonal Hessians, by factorisation and by the search for negative
// curvature, and what it writes to the log; and its verdicts on quadratic rows of cone and rotated
// form, and on rows semidefinite only within rounding.
#include <Eigen/Dense>
#include <algorithm>
#include <chrono>
#include <cmath>
#include <random>
#include <string>
#include <vector>

#include "harness.hpp"
#include "model.hpp"
#include "scip_solve.hpp"

using namespace vlntest::model_calls;

namespace {

struct Term {
  int i, j;
  double v;
};

// A model of n columns in [-1, 1] whose objective is the sum of the terms v x_i x_j.
void objective(Fixture &f, int n, const std::vector<Term> &terms) {
  for (int j = 0; j < n; ++j) add_var(f.model, 0, -1, 1);
  std::vector<int> qi, qj;
  std::vector<double> qv;
  for (const Term &t : terms) {
    qi.push_back(t.i);
    qj.push_back(t.j);
    qv.push_back(t.v);
  }
  CHECK_EQ(VLNaddqpterms(f.model, static_cast<int>(qv.size()), qi.data(), qj.data(), qv.data()), 0);
  CHECK_EQ(VLNupdatemodel(f.model), 0);
}

const vln::Model &model_of(Fixture &f) {
  return *vln::find_model(f.model);
}

// x'Hx / 2 as terms, for a symmetric H: H_ii / 2 on squares, H_ij on each pair.
std::vector<Term> hessian_terms(const Eigen::MatrixXd &h) {
  std::vector<Term> terms;
  for (int i = 0; i < h.rows(); ++i)
    for (int j = i; j < h.cols(); ++j)
      if (h(i, j) != 0.0) terms.push_back({i, j, i == j ? 0.5 * h(i, i) : h(i, j)});
  return terms;
}

// V diag(lambda) V' with V a random orthogonal matrix of size n, lambda = first and then n - 1
// values geometric from 1e-3 to 3e6: eigenvalues spread over nine orders, no structure that the
// scaling or the diagonal could give away.
Eigen::MatrixXd rotated_spectrum(int n, double first, unsigned seed) {
  std::mt19937 rng(seed);
  std::normal_distribution<double> normal;
  Eigen::MatrixXd g(n, n);
  for (int j = 0; j < n; ++j)
    for (int i = 0; i < n; ++i) g(i, j) = normal(rng);
  Eigen::MatrixXd v = Eigen::HouseholderQR<Eigen::MatrixXd>(g).householderQ();
  Eigen::VectorXd lambda(n);
  lambda[0] = first;
  for (int k = 1; k < n; ++k) lambda[k] = 1e-3 * std::pow(3e9, (k - 1.0) / (n - 2.0));
  Eigen::MatrixXd h = v * lambda.asDiagonal() * v.transpose();
  return 0.5 * (h + h.transpose());
}

TEST(scaled_singular_and_zero_diagonal_blocks_get_the_right_verdict) {
  struct Case {
    const char *what;
    int n;
    std::vector<Term> terms;
    bool convex;
  };
  // None of these Hessians is diagonally dominant, so each one is factorised.
  const Case cases[] = {
      // [[2e9, 8e4], [8e4, 2]]: a determinant of 4e9 - 6.4e9, with curvature -0.6 along y, far
      // below 1e-9 of the block's largest entry.
      {"badly scaled, indefinite", 2, {{0, 0, 1e9}, {0, 1, 8e4}, {1, 1, 1}}, false},
      {"badly scaled, convex", 2, {{0, 0, 1e9}, {0, 1, 3e4}, {1, 1, 1}}, true},
      // (1e4 x + y + 1e-3 z)^2: rank one over seven orders of scale.
      {"badly scaled, singular semidefinite",
       3,
       {{0, 0, 1e8}, {1, 1, 1}, {2, 2, 1e-6}, {0, 1, 2e4}, {0, 2, 20}, {1, 2, 2e-3}},
       true},
      // (x + y + z)^2 + (x - y)^2: rank two, the row of z not dominant.
      {"singular semidefinite, rank two",
       3,
       {{0, 0, 2}, {1, 1, 2}, {2, 2, 1}, {0, 2, 2}, {1, 2, 2}},
       true},
      {"zero diagonal entry", 2, {{0, 0, 1}, {0, 1, 1}}, false},
      {"zero diagonal entry in a larger block",
       3,
       {{0, 0, 4}, {1, 1, 4}, {0, 1, 1}, {1, 2, 1e-6}},
       false},
      {"negative diagonal entry", 2, {{0, 0, 1}, {0, 1, 3}, {1, 1, -1e-3}}, false},
      // 5 x y - 5 y x: the block's entries off the diagonal add up to zero, no curvature at all.
      {"terms that cancel", 2, {{0, 0, 1}, {0, 1, 5}, {1, 0, -5}}, true},
      {"terms that cancel entirely", 2, {{0, 1, 5}, {1, 0, -5}}, true},
  };
  for (const Case &c : cases) {
    Fixture f;
    objective(f, c.n, c.terms);
    std::string log;
    if (vln::quadratic_objective_is_convex(model_of(f), nullptr, &log) != c.convex)
      vlntest::report(__FILE__, __LINE__, std::string(c.what) + ": wrong verdict");
    if (!log.empty()) vlntest::report(__FILE__, __LINE__, std::string(c.what) + ": searched");
  }
}

TEST(dense_blocks_are_factorised_whatever_their_work) {
  struct Case {
    const char *what;
    double first;  // the smallest eigenvalue
    vln::Convexity verdict;
  };
  const Case cases[] = {
      {"indefinite", -10.0, vln::Convexity::kNonconvex},
      {"singular", 0.0, vln::Convexity::kConvex},
      {"definite", 1e-3, vln::Convexity::kConvex},
  };
  // No work allowed for a factorisation and no search steps: a dense block is factorised all the
  // same, and its verdict is proven.
  const vln::ConvexityLimits no_work{0.0, 0, true, 0.0};
  for (const Case &c : cases) {
    Fixture f;
    objective(f, 1000, hessian_terms(rotated_spectrum(1000, c.first, 5)));
    std::string log;
    if (vln::objective_convexity(model_of(f), nullptr, &log, no_work) != c.verdict)
      vlntest::report(__FILE__, __LINE__, std::string(c.what) + ": wrong verdict");
    if (!log.empty()) vlntest::report(__FILE__, __LINE__, std::string(c.what) + ": searched");
  }
  // The dense factorisation stops when the time is up.
  Fixture f;
  objective(f, 1000, hessian_terms(rotated_spectrum(1000, 1.0, 6)));
  vln::TimeBudget spent{std::chrono::steady_clock::now(), 0.0};
  vln::quadratic_objective_is_convex(model_of(f), &spent);
  CHECK(spent.ran_out);
}

TEST(the_search_finds_clear_negative_curvature_and_says_when_a_verdict_rests_on_it) {
  // No factorisation allowed, dense blocks included: every block that is not settled by its
  // diagonal is searched.
  const vln::ConvexityLimits search_only{0.0, 1000, false, 0.0};
  {
    Fixture f;
    objective(f, 1000, hessian_terms(rotated_spectrum(1000, -10.0, 7)));
    std::string log;
    CHECK(vln::objective_convexity(model_of(f), nullptr, &log, search_only) ==
          vln::Convexity::kNonconvex);
    CHECK(log.empty());
  }
  // B'B for a random B of 400 rows of five entries over 600 columns: singular, its null space
  // apart from the rest of its spectrum, so that the smallest Ritz value settles at zero; and
  // one of full rank, well apart from zero.
  for (int rows : {400, 1800}) {
    std::mt19937 rng(11);
    std::uniform_int_distribution<int> col(0, 599);
    std::uniform_real_distribution<double> val(-1.0, 1.0);
    Eigen::MatrixXd b = Eigen::MatrixXd::Zero(rows, 600);
    for (int r = 0; r < rows; ++r)
      for (int k = 0; k < 5; ++k) b(r, col(rng)) = val(rng);
    Fixture f;
    objective(f, 600, hessian_terms(b.transpose() * b));
    std::string log;
    CHECK(vln::objective_convexity(model_of(f), nullptr, &log, search_only) ==
          vln::Convexity::kConvex);
    CHECK(log.find("rests on a search for negative curvature alone") != std::string::npos);
    CHECK(log.find("found none") != std::string::npos && log.find("settled)") != std::string::npos);
    CHECK(log.find("not settled") == std::string::npos);
  }
}

TEST(a_search_that_does_not_settle_proves_nothing) {
  // The dense indefinite block of 1200 columns whose eigenvalue -10 lies among eigenvalues from
  // 1e-3 to 3e6: 29 steps of the search come nowhere near it, nor settle. Its verdict is open;
  // factorised, as dense blocks are, it is proven nonconvex.
  Fixture f;
  objective(f, 1200, hessian_terms(rotated_spectrum(1200, -10.0, 9)));
  const vln::ConvexityLimits short_search{0.0, 29, false, 0.0};
  std::string ritz[2];
  for (std::string &seen : ritz) {
    std::string log;
    CHECK(vln::objective_convexity(model_of(f), nullptr, &log, short_search) ==
          vln::Convexity::kUnproven);
    CHECK(log.find("is not proven") != std::string::npos);
    CHECK(log.find("29 Lanczos steps") != std::string::npos &&
          log.find("not settled") != std::string::npos);
    seen = log.substr(std::min(log.size(), log.find("smallest Ritz value")));
  }
  // The search starts from the same vector each time, so that its verdict does not vary.
  CHECK(!ritz[0].empty() && ritz[0] == ritz[1]);
  // Where the work of its factorisation is within the limit for unsettled blocks, the block is
  // factorised after all, and proven nonconvex.
  const vln::ConvexityLimits short_search_then_factor{0.0, 29, false};
  std::string tested;
  CHECK(vln::objective_convexity(model_of(f), nullptr, &tested, short_search_then_factor) ==
        vln::Convexity::kNonconvex);
  CHECK(tested.find("tested by its factorisation after all") != std::string::npos);
  std::string log;
  CHECK(vln::objective_convexity(model_of(f), nullptr, &log) == vln::Convexity::kNonconvex);
  CHECK(log.empty());
}

TEST(a_cone_row_is_convex_only_where_its_rest_is_convex_and_never_negative) {
  // Columns x, y and t (t in [lb_t, 10], x and y in [-5, 5]); the row lin + terms sense rhs.
  struct Case {
    const char *what;
    std::vector<Term> terms;
    std::vector<double> lin;  // by column x, y, t
    char sense;
    double rhs;
    double lb_t;
    bool convex;
  };
  const Case cases[] = {
      {"(x - 1)^2 + 3 <= t^2", {{0, 0, 1}, {2, 2, -1}}, {-2, 0, 0}, '<', -4, 0, true},
      {"t^2 - (x - 1)^2 >= 3", {{0, 0, -1}, {2, 2, 1}}, {2, 0, 0}, '>', 4, 0, true},
      {"x^2 + y^2 <= 2 t^2, the square in two parts",
       {{0, 0, 1}, {1, 1, 1}, {2, 2, -1}, {2, 2, -1}},
       {0, 0, 0},
       '<',
       0,
       0,
       true},
      // (x - y + 1)^2: P singular, q in its range, minimum 0.
      {"(x - y + 1)^2 <= t^2",
       {{0, 0, 1}, {1, 1, 1}, {0, 1, -2}, {2, 2, -1}},
       {2, -2, 0},
       '<',
       -1,
       0,
       true},
      // (x - y)^2 + 2x: q leaves P's range, the rest falls without bound along x = y.
      {"(x - y)^2 + 2x <= t^2",
       {{0, 0, 1}, {1, 1, 1}, {0, 1, -2}, {2, 2, -1}},
       {2, 0, 0},
       '<',
       0,
       0,
       false},
      {"x^2 - 1 <= t^2", {{0, 0, 1}, {2, 2, -1}}, {0, 0, 0}, '<', 1, 0, false},
      {"x^2 <= t^2 with t >= -1", {{0, 0, 1}, {2, 2, -1}}, {0, 0, 0}, '<', 0, -1, false},
      {"x^2 - y^2 <= t^2", {{0, 0, 1}, {1, 1, -1}, {2, 2, -1}}, {0, 0, 0}, '<', 0, 0, false},
      {"x^2 + x t <= t^2", {{0, 0, 1}, {0, 2, 1}, {2, 2, -1}}, {0, 0, 0}, '<', 0, 0, false},
      {"x^2 <= t^2 + t", {{0, 0, 1}, {2, 2, -1}}, {0, 0, -1}, '<', 0, 0, false},
  };
  for (const Case &c : cases) {
    Fixture f;
    add_var(f.model, 0, -5, 5);
    add_var(f.model, 0, -5, 5);
    add_var(f.model, 0, c.lb_t, 10);
    std::vector<int> qi, qj, li{0, 1, 2};
    std::vector<double> qv, lv = c.lin;
    for (const Term &t : c.terms) {
      qi.push_back(t.i);
      qj.push_back(t.j);
      qv.push_back(t.v);
    }
    CHECK_EQ(VLNaddqconstr(f.model, 3, li.data(), lv.data(), static_cast<int>(qv.size()), qi.data(),
                           qj.data(), qv.data(), c.sense, c.rhs, nullptr),
             0);
    CHECK_EQ(VLNupdatemodel(f.model), 0);
    const bool convex = vln::quadratic_rows_convexity(model_of(f)) == vln::Convexity::kConvex;
    if (convex != c.convex)
      vlntest::report(__FILE__, __LINE__, std::string(c.what) + ": wrong verdict");
  }
}

// A model of columns by their bounds and one quadratic row lin + terms sense rhs, committed.
void one_row(Fixture &f, const std::vector<std::pair<double, double>> &bounds,
             const std::vector<Term> &terms, const std::vector<double> &lin, char sense,
             double rhs) {
  for (const auto &[lb, ub] : bounds) add_var(f.model, 0, lb, ub);
  std::vector<int> qi, qj, li;
  std::vector<double> qv, lv;
  for (const Term &t : terms) {
    qi.push_back(t.i);
    qj.push_back(t.j);
    qv.push_back(t.v);
  }
  for (size_t j = 0; j < lin.size(); ++j)
    if (lin[j] != 0.0) {
      li.push_back(static_cast<int>(j));
      lv.push_back(lin[j]);
    }
  CHECK_EQ(VLNaddqconstr(f.model, static_cast<int>(li.size()), li.data(), lv.data(),
                         static_cast<int>(qv.size()), qi.data(), qj.data(), qv.data(), sense, rhs,
                         "budget"),
           0);
  CHECK_EQ(VLNupdatemodel(f.model), 0);
}

TEST(a_rotated_row_is_convex_only_with_its_pair_bounded_below_and_alone) {
  // Columns x, y, z, w: x and w in [-5, 5], y and z in [lb, 10].
  struct Case {
    const char *what;
    std::vector<Term> terms;
    std::vector<double> lin;  // by column x, y, z, w
    char sense;
    double rhs;
    double lb;
    bool convex;
  };
  const Case cases[] = {
      {"x^2 <= y z", {{0, 0, 1}, {1, 2, -1}}, {}, '<', 0, 0, true},
      {"x^2 + w^2 <= 2 y z", {{0, 0, 1}, {3, 3, 1}, {1, 2, -2}}, {}, '<', 0, 0, true},
      {"z y >= x^2, the product in two halves",
       {{2, 1, 0.5}, {1, 2, 0.5}, {0, 0, -1}},
       {},
       '>',
       0,
       0,
       true},
      {"(x - w + 1)^2 + 2 <= y z, y, z >= 1",
       {{0, 0, 1}, {3, 3, 1}, {0, 3, -2}, {1, 2, -1}},
       {2, 0, 0, -2},
       '<',
       -3,
       1,
       true},
      // (x - w)^2 + 2x: its linear part leaves the form's range, the rest falls without bound.
      {"(x - w)^2 + 2x <= y z",
       {{0, 0, 1}, {3, 3, 1}, {0, 3, -2}, {1, 2, -1}},
       {2, 0, 0, 0},
       '<',
       0,
       0,
       false},
      {"x^2 <= y z with y, z >= -1", {{0, 0, 1}, {1, 2, -1}}, {}, '<', 0, -1, false},
      {"x^2 - 1 <= y z", {{0, 0, 1}, {1, 2, -1}}, {}, '<', 1, 0, false},
      {"x^2 <= y z + y", {{0, 0, 1}, {1, 2, -1}}, {0, -1, 0, 0}, '<', 0, 0, false},
      {"x^2 <= y z + y^2", {{0, 0, 1}, {1, 2, -1}, {1, 1, -1}}, {}, '<', 0, 0, false},
      {"x^2 <= y z + x y", {{0, 0, 1}, {1, 2, -1}, {0, 1, -1}}, {}, '<', 0, 0, false},
      {"x^2 + y z <= 1", {{0, 0, 1}, {1, 2, 1}}, {}, '<', 1, 0, false},
      {"x^2 <= y z + w x", {{0, 0, 1}, {1, 2, -1}, {0, 3, -1}}, {}, '<', 0, 0, false},
  };
  for (const Case &c : cases) {
    Fixture f;
    one_row(f, {{-5, 5}, {c.lb, 10}, {c.lb, 10}, {-5, 5}}, c.terms, c.lin, c.sense, c.rhs);
    const bool convex = vln::quadratic_rows_convexity(model_of(f)) == vln::Convexity::kConvex;
    if (convex != c.convex)
      vlntest::report(__FILE__, __LINE__, std::string(c.what) + ": wrong verdict");
  }
}

TEST(a_row_semidefinite_only_within_rounding_is_convex_and_named_in_the_log) {
  // x'Qx <= 1 with Q = [[1, 1], [1, 1]] - e I, in units a thousand apart: its smallest eigenvalue
  // after scaling to a unit diagonal is about -e.
  struct Case {
    double e;
    vln::Convexity verdict;
    bool logged;
  };
  const Case cases[] = {
      {0.0, vln::Convexity::kConvex, false},
      {1e-10, vln::Convexity::kConvex, true},
      {1e-8, vln::Convexity::kNonconvex, false},
  };
  for (const Case &c : cases) {
    Fixture f;
    const double a = 1e3, b = 1e-3;  // x0 = a u, x1 = b v: Q's terms by the columns' scales
    one_row(f, {{-5, 5}, {-5, 5}},
            {{0, 0, (1 - c.e) / (a * a)}, {1, 1, (1 - c.e) / (b * b)}, {0, 1, 2 / (a * b)}}, {},
            '<', 1);
    std::string log;
    const vln::Convexity verdict = vln::quadratic_rows_convexity(model_of(f), nullptr, &log);
    CHECK(verdict == c.verdict);
    CHECK_EQ(
        log.find("Quadratic constraint budget is convex only within rounding") != std::string::npos,
        c.logged);
  }
}

TEST(the_verdict_within_rounding_does_not_turn_with_the_count_of_columns) {
  // x'(J - e I)x <= 1, J all ones: scaled, its least eigenvalue is about -e, against a rounding of
  // 32 rounding units of ||S||_inf = n; convex within rounding at every n here (within the
  // test's shift, 1e-9 n), never semidefinite beyond doubt. A product F F' semidefinite to its
  // last digit is convex beyond doubt.
  struct Case {
    int n;
    double e;
    bool logged;
  };
  const Case cases[] = {{200, 1e-10, true}, {250, 1e-10, true}, {400, 1e-10, true},
                        {401, 1e-10, true}, {200, 1e-8, true},  {401, 1e-8, true},
                        {401, 0.0, false}};
  for (const Case &c : cases) {
    Fixture f;
    std::vector<Term> terms;
    for (int i = 0; i < c.n; ++i) {
      terms.push_back({i, i, 1.0 - c.e});
      for (int j = i + 1; j < c.n; ++j) terms.push_back({i, j, 2.0});
    }
    one_row(
        f,
        std::vector<std::pair<double, double>>(static_cast<size_t>(c.n), {-vln::kInf, vln::kInf}),
        terms, {}, '<', 1);
    std::string log;
    CHECK(vln::quadratic_rows_convexity(model_of(f), nullptr, &log) == vln::Convexity::kConvex);
    if ((log.find("is convex only within rounding") != std::string::npos) != c.logged)
      vlntest::report(
          __FILE__, __LINE__,
          "n = " + std::to_string(c.n) + ", e = " + std::to_string(c.e) + ": wrong log");
  }
  std::mt19937 rng(5);
  std::normal_distribution<double> normal;
  Eigen::MatrixXd b(100, 60);
  for (Eigen::Index j = 0; j < b.size(); ++j) b.data()[j] = normal(rng);
  Fixture f;
  one_row(f, std::vector<std::pair<double, double>>(100, {-vln::kInf, vln::kInf}),
          hessian_terms(2.0 * b * b.transpose()), {}, '<', 1);
  std::string log;
  CHECK(vln::quadratic_rows_convexity(model_of(f), nullptr, &log) == vln::Convexity::kConvex);
  CHECK(log.find("within rounding") == std::string::npos);
}

TEST(columns_whose_entries_are_rounding_where_their_bounds_keep_them_are_no_curvature) {
  // Columns x0, x1, x2 in [-5, 5] and t (or y) and z in [0, 10] unless a case says otherwise. A
  // column whose square is not positive has no unit in the form: its entries are measured where
  // the bounds keep the columns, against the form's terms there, so that -1e-16 |Q| on a zero
  // diagonal is rounding in any units, and a square that reaches without end stays curvature.
  struct Case {
    const char *what;
    std::vector<Term> terms;
    char sense;
    std::vector<std::pair<double, double>> bounds;
    vln::Convexity verdict;
    bool logged;
  };
  using C = vln::Convexity;
  const std::pair<double, double> x{-5, 5}, t{0, 10};
  const std::vector<std::pair<double, double>> box{x, x, x, t, t};
  const double e = 1e-13;
  const Case cases[] = {
      {"x0^2 + x1^2 - 1e-16 x2^2 <= 1",
       {{0, 0, 1}, {1, 1, 1}, {2, 2, -1e-16}},
       '<',
       box,
       C::kConvex,
       false},
      {"x0^2 + x1^2 - 1e-12 x2^2 <= 1",
       {{0, 0, 1}, {1, 1, 1}, {2, 2, -1e-12}},
       '<',
       box,
       C::kConvex,
       true},
      // The same in other units (x0 and x1 a million times smaller, x2 a million times larger):
      // x2's square is the form's largest entry as written, its term the least in the box.
      {"the same, x2's -1 the largest entry",
       {{0, 0, 1e-12}, {1, 1, 1e-12}, {2, 2, -1}},
       '<',
       {{-5e6, 5e6}, {-5e6, 5e6}, {-5e-6, 5e-6}, t, t},
       C::kConvex,
       true},
      {"x0^2 + x1^2 - 1e-3 x2^2 <= 1",
       {{0, 0, 1}, {1, 1, 1}, {2, 2, -1e-3}},
       '<',
       box,
       C::kNonconvex,
       false},
      {"x0^2 + x1^2 - 1e-16 x2^2 <= 1, x2 free",
       {{0, 0, 1}, {1, 1, 1}, {2, 2, -1e-16}},
       '<',
       {x, x, {-vln::kInf, vln::kInf}, t, t},
       C::kNonconvex,
       false},
      {"x0^2 - x2^2 <= 1, x2 fixed at 0",
       {{0, 0, 1}, {2, 2, -1}},
       '<',
       {x, x, {0, 0}, t, t},
       C::kConvex,
       false},
      {"x0^2 + 1e-12 x0 x2 <= 1, no square of x2",
       {{0, 0, 1}, {0, 2, 1e-12}},
       '<',
       box,
       C::kConvex,
       true},
      {"x0^2 + 0.5 x0 x2 <= 1, no square of x2",
       {{0, 0, 1}, {0, 2, 0.5}},
       '<',
       box,
       C::kNonconvex,
       false},
      // A cone row's mirror with 1e-13 added to every square, x2's outside its cone: in the
      // signed form every square less 1e-13, x2's below zero beside t's.
      {"t^2 - x0^2 - x1^2 >= 0, each square plus 1e-13",
       {{3, 3, 1 + e}, {0, 0, -1 + e}, {1, 1, -1 + e}, {2, 2, e}},
       '>',
       box,
       C::kConvex,
       true},
      {"x0^2 + x1^2 - 1e-3 x2^2 <= t^2",
       {{0, 0, 1}, {1, 1, 1}, {2, 2, -1e-3}, {3, 3, -1}},
       '<',
       box,
       C::kNonconvex,
       false},
      {"x0^2 <= y z, each square less 1e-13",
       {{0, 0, 1 - e}, {3, 4, -1}, {3, 3, -e}, {4, 4, -e}, {2, 2, -e}},
       '<',
       box,
       C::kConvex,
       true},
  };
  for (const Case &c : cases) {
    Fixture f;
    // A side of 0 for the rows with t, y and z (their rest is never negative), else 1.
    const bool cone = std::any_of(c.terms.begin(), c.terms.end(),
                                  [](const Term &u) { return u.i == 3 || u.j == 3; });
    one_row(f, c.bounds, c.terms, {}, c.sense, cone ? 0.0 : 1.0);
    std::string log;
    const vln::Convexity verdict = vln::quadratic_rows_convexity(model_of(f), nullptr, &log);
    if (verdict != c.verdict)
      vlntest::report(__FILE__, __LINE__, std::string(c.what) + ": wrong verdict");
    if ((log.find("is convex only within rounding") != std::string::npos) != c.logged)
      vlntest::report(__FILE__, __LINE__, std::string(c.what) + ": wrong log");
  }
}

}  // namespace
