// The conic interior-point engine called directly: optima, certificates checked against their
// definitions, random problems of known optimum, degenerate forms, limits and stops.
#include <Eigen/QR>
#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include <piqp/typedefs.hpp>

#include "conic.hpp"
#include "conic_cones.hpp"
#include "conic_data.hpp"
#include "conic_kkt.hpp"
#include "conic_ldl.hpp"
#include "harness.hpp"

namespace {

using vln::conic::Cone;
using vln::conic::ConeKind;
using vln::conic::Problem;
using vln::conic::Result;
using vln::conic::Settings;
using vln::conic::SparseMatrix;
using vln::conic::Status;
using vln::conic::Vector;

constexpr ConeKind kZero = ConeKind::kZero, kNonneg = ConeKind::kNonnegative,
                   kSoc = ConeKind::kSecondOrder;

// A sparse matrix from its dense rows.
SparseMatrix dense(int rows, int cols, const std::vector<double> &v) {
  SparseMatrix m(rows, cols);
  for (int i = 0; i < rows; ++i)
    for (int j = 0; j < cols; ++j)
      if (v[static_cast<size_t>(i * cols + j)] != 0.0)
        m.insert(i, j) = v[static_cast<size_t>(i * cols + j)];
  m.makeCompressed();
  return m;
}

Vector vec(const std::vector<double> &v) {
  return Eigen::Map<const Vector>(v.data(), static_cast<Eigen::Index>(v.size()));
}

Problem problem(int n, const std::vector<double> &P, const std::vector<double> &q,
                const std::vector<double> &A, const std::vector<double> &b,
                std::vector<Cone> cones) {
  Problem p;
  p.n = n;
  if (!P.empty()) p.P = dense(n, n, P);
  p.q = vec(q);
  const int m = static_cast<int>(b.size());
  p.A = dense(m, n, A);
  p.b = vec(b);
  p.cones = std::move(cones);
  return p;
}

double inf_norm(const Vector &v) {
  return v.size() == 0 ? 0.0 : v.lpNorm<Eigen::Infinity>();
}

// How far v lies outside the cones (or their duals: the zero cone's dual is free).
double cone_violation(const Problem &p, const Vector &v, bool dual) {
  double worst = 0.0;
  int k = 0;
  for (const Cone &c : p.cones) {
    if (c.kind == kZero && !dual) worst = std::max(worst, inf_norm(v.segment(k, c.dim)));
    if (c.kind == kNonneg) worst = std::max(worst, -v.segment(k, c.dim).minCoeff());
    if (c.kind == kSoc) worst = std::max(worst, v.segment(k + 1, c.dim - 1).norm() - v[k]);
    k += c.dim;
  }
  return worst;
}

Vector Px(const Problem &p, const Vector &x) {
  if (p.P.nonZeros() == 0) return Vector::Zero(p.n);
  SparseMatrix upper = p.P.triangularView<Eigen::Upper>();
  return upper.selfadjointView<Eigen::Upper>() * x;
}

// The answer meets the optimality conditions on the data as given, to `tol`.
void check_optimal(const Problem &p, const Result &r, double tol, const std::string &what) {
  if (r.x.size() != p.n || r.s.size() != p.b.size() || r.z.size() != p.b.size()) {
    vlntest::report(__FILE__, __LINE__, what + ": the answer has the wrong sizes");
    return;
  }
  const Vector ax = p.A * r.x, px = Px(p, r.x), atz = p.A.transpose() * r.z;
  const double primal = inf_norm(ax + r.s - p.b) / (1 + std::max({inf_norm(p.b), inf_norm(ax)}));
  const double dual = inf_norm(px + p.q + atz) / (1 + std::max({inf_norm(p.q), inf_norm(px)}));
  const double pobj = 0.5 * r.x.dot(px) + p.q.dot(r.x), dobj = -0.5 * r.x.dot(px) - p.b.dot(r.z);
  const bool ok = primal <= tol && dual <= tol && cone_violation(p, r.s, false) <= tol &&
                  cone_violation(p, r.z, true) <= tol &&
                  std::fabs(pobj - dobj) <= tol * (1 + std::fabs(pobj));
  if (!ok)
    vlntest::report(__FILE__, __LINE__,
                    what + ": not optimal (primal " + std::to_string(primal) + ", dual " +
                        std::to_string(dual) + ", gap " + std::to_string(pobj - dobj) + ")");
}

// The certificate meets its definition: A'z = 0, b'z < 0, z in K*; or Px = 0, Ax in -K, q'x < 0,
// to 1e-4 of its objective: the reduced tolerance at which a run that goes no further may take
// it (reduced_factor times infeas_rel).
void check_certificate(const Problem &p, const Result &r, const std::string &what) {
  bool ok = false;
  if (r.status == Status::kPrimalInfeasible && r.z.size() == p.b.size()) {
    const double bz = p.b.dot(r.z);
    ok = bz < 0 && inf_norm(p.A.transpose() * r.z) <= 1e-4 * -bz &&
         cone_violation(p, r.z, true) <= 1e-9;
  } else if (r.status == Status::kDualInfeasible && r.x.size() == p.n) {
    const double qx = p.q.dot(r.x);
    ok = qx < 0 && inf_norm(Px(p, r.x)) <= 1e-4 * -qx &&
         cone_violation(p, -(p.A * r.x), false) <= 1e-4 * -qx;
  }
  if (!ok) vlntest::report(__FILE__, __LINE__, what + ": not a certificate");
}

struct Known {
  const char *what;
  Problem p;
  double objective;
  std::vector<double> x;  // where the optimum is unique
};

// Solved, optimal on the data as given, at the known objective and x (where it is unique).
void check_known(const Known &c) {
  const Result r = vln::conic::solve(c.p, Settings{});
  if (r.status != Status::kSolved) {
    vlntest::report(__FILE__, __LINE__,
                    std::string(c.what) + ": " + vln::conic::status_text(r.status) + " " + r.why);
    return;
  }
  check_optimal(c.p, r, 1e-7, c.what);
  if (std::fabs(r.primal_objective - c.objective) > 1e-7 * (1 + std::fabs(c.objective)))
    vlntest::report(__FILE__, __LINE__, std::string(c.what) + ": wrong objective");
  for (size_t j = 0; j < c.x.size(); ++j)
    if (std::fabs(r.x[static_cast<Eigen::Index>(j)] - c.x[j]) > 1e-6 * (1 + std::fabs(c.x[j])))
      vlntest::report(__FILE__, __LINE__, std::string(c.what) + ": x differs");
}

TEST(the_engine_reaches_known_optima) {
  const double r2 = std::sqrt(2.0);
  const Known cases[] = {
      // min x + 2y, x + y >= 1, x, y >= 0
      {"an LP",
       problem(2, {}, {1, 2}, {-1, -1, -1, 0, 0, -1}, {-1, 0, 0}, {{kNonneg, 3}}),
       1,
       {1, 0}},
      // min (x^2 + y^2) / 2 - x - 3y, x + y = 1: (-1/2, 3/2)
      {"an equality-constrained QP",
       problem(2, {1, 0, 0, 1}, {-1, -3}, {1, 1}, {1}, {{kZero, 1}}),
       0.125 + 1.125 + 0.5 - 4.5,
       {-0.5, 1.5}},
      // min |x - (1, -2)|^2 / 2 (without its constant) over x >= 0: (1, 0)
      {"a QP on the orthant",
       problem(2, {1, 0, 0, 1}, {-1, 2}, {-1, 0, 0, -1}, {0, 0}, {{kNonneg, 2}}),
       -0.5,
       {1, 0}},
      // min -x - y, |(x, y)| <= 1
      {"an SOCP",
       problem(2, {}, {-1, -1}, {0, 0, -1, 0, 0, -1}, {1, 0, 0}, {{kSoc, 3}}),
       -r2,
       {1 / r2, 1 / r2}},
      // min t, x = 2, x^2 <= t as the rotated cone |(2x, t - 1)| <= t + 1
      {"a rotated cone as an SOC",
       problem(2, {}, {0, 1}, {1, 0, 0, -1, -2, 0, 0, -1}, {2, 1, 0, -1}, {{kZero, 1}, {kSoc, 3}}),
       4,
       {2, 4}},
      // min t, x = 0, |(x - (1, 2, -1), 0, 0, 0)| <= t: a cone of 7 rows, expanded in the KKT
      // system
      {"an expanded cone",
       problem(4, {}, {0, 0, 0, 1},
               {1, 0,  0, 0, 0, 1, 0,  0, 0, 0, 1, 0, 0, 0, 0, -1, -1, 0, 0, 0,
                0, -1, 0, 0, 0, 0, -1, 0, 0, 0, 0, 0, 0, 0, 0, 0,  0,  0, 0, 0},
               {0, 0, 0, 0, -1, -2, 1, 0, 0, 0}, {{kZero, 3}, {kSoc, 7}}),
       std::sqrt(6.0),
       {0, 0, 0, std::sqrt(6.0)}},
  };
  for (const Known &c : cases) check_known(c);
}

TEST(infeasible_and_unbounded_problems_end_with_certificates) {
  struct Case {
    const char *what;
    Problem p;
    Status expected;
  };
  const Case cases[] = {
      // x >= 1 and x <= 0
      {"contradicting rows", problem(1, {}, {1}, {-1, 1}, {-1, 0}, {{kNonneg, 2}}),
       Status::kPrimalInfeasible},
      // x = 2 and |(1, x)| <= 1
      {"an equality outside a cone",
       problem(1, {}, {0}, {1, 0, -1}, {2, 1, 0}, {{kZero, 1}, {kSoc, 2}}),
       Status::kPrimalInfeasible},
      // x'x / 2 with x + y = 1, x + y = 2: parallel equalities that disagree
      {"parallel equalities", problem(2, {1, 0, 0, 0}, {0, 0}, {1, 1, 2, 2}, {1, 4}, {{kZero, 2}}),
       Status::kPrimalInfeasible},
      // min -x, x >= 0
      {"a ray of an LP", problem(1, {}, {-1}, {-1}, {0}, {{kNonneg, 1}}), Status::kDualInfeasible},
      // min x^2 / 2 - y over y >= 0: P's null space
      {"a ray of a QP", problem(2, {1, 0, 0, 0}, {0, -1}, {0, -1}, {0}, {{kNonneg, 1}}),
       Status::kDualInfeasible},
      // min -t over |x| <= t, x free of rows otherwise
      {"a ray of a cone",
       problem(3, {}, {0, 0, -1}, {0, 0, -1, -1, 0, 0, 0, -1, 0}, {0, 0, 0}, {{kSoc, 3}}),
       Status::kDualInfeasible},
      // no columns: b = -1 outside the orthant
      {"no columns", problem(0, {}, {}, {}, {-1}, {{kNonneg, 1}}), Status::kPrimalInfeasible},
      // min x + y with no rows
      {"no rows", problem(2, {}, {1, -1}, {}, {}, {}), Status::kDualInfeasible},
  };
  for (const Case &c : cases) {
    Result r = vln::conic::solve(c.p, Settings{});
    if (r.status != c.expected) {
      vlntest::report(__FILE__, __LINE__,
                      std::string(c.what) + ": " + vln::conic::status_text(r.status) + " " + r.why);
      continue;
    }
    check_certificate(c.p, r, c.what);
  }
}

// Random problems whose optimum is known by construction: a primal-dual pair (x, s, z) with
// s in K, z in K*, s'z = 0 on each cone, and the data made to meet the optimality conditions
// (b = Ax + s, q = -Px - A'z).
std::vector<Cone> random_cones(std::mt19937 &g, int &m) {
  std::uniform_int_distribution<int> pick(0, 99);
  std::vector<Cone> cones;
  m = 0;
  for (int k = 0, count = 1 + pick(g) % 5; k < count; ++k) {
    const ConeKind kind = k % 3 == 0 ? kZero : (k % 3 == 1 ? kNonneg : kSoc);
    const int dim = 1 + pick(g) % (kind == kSoc ? 9 : 4);
    cones.push_back({kind, dim});
    m += dim;
  }
  return cones;
}

// A dense random matrix with some 60% of its places filled.
Eigen::MatrixXd random_matrix(std::mt19937 &g, int rows, int cols) {
  std::normal_distribution<double> N(0.0, 1.0);
  std::uniform_int_distribution<int> pick(0, 99);
  Eigen::MatrixXd a = Eigen::MatrixXd::Zero(rows, cols);
  for (int i = 0; i < rows; ++i)
    for (int j = 0; j < cols; ++j)
      if (pick(g) < 60) a(i, j) = N(g);
  return a;
}

Problem random_with_optimum(std::mt19937 &g, double &optimum) {
  std::normal_distribution<double> N(0.0, 1.0);
  std::uniform_int_distribution<int> pick(0, 99);
  const int n = 2 + pick(g) % 12;
  int m = 0;
  const std::vector<Cone> cones = random_cones(g, m);
  Vector x(n), s = Vector::Zero(m), z = Vector::Zero(m);
  for (int j = 0; j < n; ++j) x[j] = N(g);
  int k = 0;
  for (const Cone &c : cones) {
    auto sv = s.segment(k, c.dim), zv = z.segment(k, c.dim);
    const int mode = pick(g) % 3;  // s inside, z inside, or both on the boundary
    if (c.kind == kZero) {
      for (int i = 0; i < c.dim; ++i) zv[i] = N(g);
    } else if (c.kind == kNonneg) {
      for (int i = 0; i < c.dim; ++i) (pick(g) % 2 ? sv[i] : zv[i]) = std::fabs(N(g)) + 0.1;
    } else if (c.dim == 1 || mode == 0 || mode == 1) {
      Vector v(c.dim);
      for (int i = 0; i < c.dim; ++i) v[i] = N(g);
      v[0] = v.tail(c.dim - 1).norm() + 0.1 + std::fabs(N(g));
      (mode == 0 ? sv : zv) = v;
    } else {
      Vector u(c.dim - 1);
      for (int i = 0; i < c.dim - 1; ++i) u[i] = N(g);
      const double scale = std::fabs(N(g)) + 0.1;
      sv[0] = u.norm();
      sv.tail(c.dim - 1) = u;
      zv[0] = scale * u.norm();
      zv.tail(c.dim - 1) = -scale * u;
    }
    k += c.dim;
  }
  Problem p;
  p.n = n;
  p.cones = cones;
  const Eigen::MatrixXd A = random_matrix(g, m, n), G = random_matrix(g, n / 2 + 1, n);
  const bool quadratic = pick(g) % 2 == 0;
  const Eigen::MatrixXd P =
      quadratic ? Eigen::MatrixXd(G.transpose() * G) : Eigen::MatrixXd::Zero(n, n);
  p.A = A.sparseView();
  p.P = P.sparseView();
  p.b = A * x + s;
  p.q = -P * x - A.transpose() * z;
  optimum = 0.5 * x.dot(P * x) + p.q.dot(x);
  return p;
}

TEST(random_problems_reach_their_known_optima) {
  std::mt19937 g(20240611);
  int solved = 0;
  const int trials = 300;
  for (int trial = 0; trial < trials; ++trial) {
    double optimum = 0.0;
    const Problem p = random_with_optimum(g, optimum);
    const Result r = vln::conic::solve(p, Settings{});
    const std::string what = "random problem " + std::to_string(trial);
    if (r.status != Status::kSolved) {
      vlntest::report(__FILE__, __LINE__,
                      what + ": " + vln::conic::status_text(r.status) + " " + r.why);
      continue;
    }
    ++solved;
    check_optimal(p, r, 1e-7, what);
    if (std::fabs(r.primal_objective - optimum) > 1e-6 * (1 + std::fabs(optimum)))
      vlntest::report(__FILE__, __LINE__,
                      what + ": objective " + std::to_string(r.primal_objective) + ", known " +
                          std::to_string(optimum));
  }
  CHECK_EQ(solved, trials);
}

// The problem in other units: x = col x' (A and P's columns, q times col), each row times row (a
// second-order cone's rows by one factor) and the objective times 10^k.
Problem rescaled(const Problem &p, const Vector &col, const Vector &row, double objective) {
  Problem r = p;
  r.A = row.asDiagonal() * p.A * col.asDiagonal();
  r.b = row.cwiseProduct(p.b);
  r.P = col.asDiagonal() * p.P * col.asDiagonal();
  r.P *= objective;
  r.q = objective * col.cwiseProduct(p.q);
  return r;
}

// Factors 10^U(-e, e), one per row but one per second-order cone.
Vector row_factors(std::mt19937 &g, const Problem &p, double e) {
  std::uniform_real_distribution<double> exponent(-e, e);
  Vector f(p.b.size());
  int k = 0;
  for (const Cone &c : p.cones) {
    const double cone = std::pow(10.0, exponent(g));
    for (int i = 0; i < c.dim; ++i) f[k + i] = c.kind == kSoc ? cone : std::pow(10.0, exponent(g));
    k += c.dim;
  }
  return f;
}

TEST(a_problem_in_other_units_or_its_objective_rescaled_ends_at_the_same_optimum) {
  struct Case {
    const char *what;
    double columns, rows, objective;  // 10^U(-e, e) per column and row; the objective's 10^k
    vln::conic::Scaling scaling = vln::conic::Scaling::kRuiz;
  };
  constexpr vln::conic::Scaling kGeometric = vln::conic::Scaling::kGeometric;
  // Ruiz's passes take the objective's scale out; the geometric scales the units of rows and
  // columns too.
  const Case cases[] = {
      {"as given", 0, 0, 0},
      {"the objective times 1e-8", 0, 0, -8},
      {"the objective times 1e8", 0, 0, 8},
      {"as given, by the geometric scales", 0, 0, 0, kGeometric},
      {"units 1e6 apart, by the geometric scales", 6, 6, 0, kGeometric},
      {"units 1e6 apart, the objective times 1e-6, by the geometric scales", 6, 6, -6, kGeometric},
      {"units 1e9 apart, by the geometric scales", 9, 9, 0, kGeometric},
      {"units 1e9 apart, the objective times 1e8, by the geometric scales", 9, 9, 8, kGeometric}};
  std::mt19937 g(20261216);
  for (int trial = 0; trial < 40; ++trial) {
    double optimum = 0.0;
    const Problem p = random_with_optimum(g, optimum);
    for (const Case &c : cases) {
      std::uniform_real_distribution<double> exponent(-c.columns, c.columns);
      Vector col(p.n);
      for (int j = 0; j < p.n; ++j) col[j] = std::pow(10.0, exponent(g));
      const Vector row = row_factors(g, p, c.rows);
      const double k = std::pow(10.0, c.objective);
      Settings settings;
      settings.scaling = c.scaling;
      const Result r = vln::conic::solve(rescaled(p, col, row, k), settings);
      const std::string what = "random problem " + std::to_string(trial) + ", " + c.what;
      if (r.status != Status::kSolved) {
        vlntest::report(__FILE__, __LINE__,
                        what + ": " + vln::conic::status_text(r.status) + " " + r.why);
        continue;
      }
      if (std::fabs(r.primal_objective / k - optimum) > 1e-6 * (1 + std::fabs(optimum)))
        vlntest::report(__FILE__, __LINE__,
                        what + ": objective " + std::to_string(r.primal_objective / k) +
                            ", known " + std::to_string(optimum));
      Result back = r;
      back.x = col.cwiseProduct(r.x);
      back.s = r.s.cwiseQuotient(row);
      back.z = row.cwiseProduct(r.z) / k;
      check_optimal(p, back, 1e-6, what + ", mapped back");
    }
  }
}

// Bounds |u_i|^2 <= r_i with r_i from 1 to 1e4, written as the rotated cones
// |(2 u_i, r_i - 1)| <= r_i + 1 of constant t rows, and min c'u: the optimum is
// -sum sqrt(r_i) |c_i| at u_i = -sqrt(r_i) c_i / |c_i|. With `beyond`, the row u_0[0] >= sqrt(r_0)
// + 1 makes it infeasible.
Problem constant_row_cones(std::mt19937 &g, int k, bool beyond, double &optimum) {
  std::uniform_real_distribution<double> exponent(0.0, 4.0);
  std::normal_distribution<double> normal;
  Problem p;
  p.n = 2 * k;
  p.q.resize(p.n);
  const int extra = beyond ? 1 : 0, m = 4 * k + extra;
  p.b = Vector::Zero(m);
  std::vector<Eigen::Triplet<double>> terms;
  optimum = 0.0;
  double r0 = 0.0;
  if (beyond) p.cones.push_back({kNonneg, 1});
  for (int i = 0; i < k; ++i) {
    const double r = std::pow(10.0, exponent(g));
    if (i == 0) r0 = r;
    const int row = extra + 4 * i;
    p.b[row] = r + 1;
    p.b[row + 3] = r - 1;
    terms.emplace_back(row + 1, 2 * i, -2.0);
    terms.emplace_back(row + 2, 2 * i + 1, -2.0);
    p.cones.push_back({kSoc, 4});
    p.q[2 * i] = normal(g);
    p.q[2 * i + 1] = normal(g);
    optimum -= std::sqrt(r) * std::hypot(p.q[2 * i], p.q[2 * i + 1]);
  }
  if (beyond) {
    terms.emplace_back(0, 0, -1.0);
    p.b[0] = -(std::sqrt(r0) + 1);
  }
  p.A.resize(m, p.n);
  p.A.setFromTriplets(terms.begin(), terms.end());
  return p;
}

TEST(cones_of_constant_rows_reach_their_optima_and_certificates_on_the_given_rows) {
  std::mt19937 g(20261215);
  for (int k : {3, 6, 10, 40}) {
    double optimum = 0.0;
    const Problem p = constant_row_cones(g, k, false, optimum);
    const std::string what = std::to_string(k) + " cones of constant rows";
    const Result r = vln::conic::solve(p, Settings{});
    if (r.status != Status::kSolved) {
      vlntest::report(__FILE__, __LINE__,
                      what + ": " + vln::conic::status_text(r.status) + " " + r.why);
      continue;
    }
    check_optimal(p, r, 1e-7, what);
    if (std::fabs(r.primal_objective - optimum) > 1e-7 * (1 + std::fabs(optimum)))
      vlntest::report(__FILE__, __LINE__,
                      what + ": objective " + std::to_string(r.primal_objective) + ", known " +
                          std::to_string(optimum));
    const Problem beyond = constant_row_cones(g, k, true, optimum);
    const Result c = vln::conic::solve(beyond, Settings{});
    CHECK_EQ(static_cast<int>(c.status), static_cast<int>(Status::kPrimalInfeasible));
    check_certificate(beyond, c, what + " and a row beyond one");
  }
}

TEST(degenerate_forms_are_solved) {
  const Known cases[] = {
      // min x0^2 / 2 + x1, x1 >= 1: x0 free in P alone, x2 in nothing at all
      {"a free column and one in nothing",
       problem(3, {1, 0, 0, 0, 0, 0, 0, 0, 0}, {0, 1, 0}, {0, -1, 0}, {-1}, {{kNonneg, 1}}),
       1,
       {0, 1}},
      // min |x|^2 / 2 - x0 without rows
      {"no rows", problem(2, {1, 0, 0, 1}, {-1, 0}, {}, {}, {}), -0.5, {1, 0}},
      // no columns: b = 1 in the orthant
      {"no columns", problem(0, {}, {}, {}, {1}, {{kNonneg, 1}}), 0, {}},
      // min x0 + x1, x0 + x1 = 2, x0 - x1 = 0
      {"equalities alone", problem(2, {}, {1, 1}, {1, 1, 1, -1}, {2, 0}, {{kZero, 2}}), 2, {1, 1}},
      // min x0 + 2 x1, x0 + x1 = 1 twice, x >= 0
      {"duplicate equalities",
       problem(2, {}, {1, 2}, {1, 1, 1, 1, -1, 0, 0, -1}, {1, 1, 0, 0}, {{kZero, 2}, {kNonneg, 2}}),
       1,
       {1, 0}},
      // min -x - 2y, x + y <= 1, 2x + 2y <= 2, x, y >= 0
      {"parallel inequalities",
       problem(2, {}, {-1, -2}, {1, 1, 2, 2, -1, 0, 0, -1}, {1, 2, 0, 0}, {{kNonneg, 4}}),
       -2,
       {0, 1}},
      // min -t, 3 - t in the cone of dimension 1
      {"a cone of one row", problem(1, {}, {-1}, {1}, {3}, {{kSoc, 1}}), -3, {3}},
      // min t, |u| <= t, u = -2
      {"a cone of two rows",
       problem(2, {}, {1, 0}, {0, 1, -1, 0, 0, -1}, {-2, 0, 0}, {{kZero, 1}, {kSoc, 2}}),
       2,
       {2, -2}},
      // min x, x >= 2, with a zero row of each kind
      {"zero rows",
       problem(1, {}, {1}, {-1, 0, 0}, {-2, 0, 1}, {{kNonneg, 1}, {kZero, 1}, {kNonneg, 1}}),
       2,
       {2}},
      // min 1e-6 (x + 2y), 1e6 (x + y) >= 1e6, x, y >= 0 (x within what an absolute gap of 1e-8
      // on an objective of 1e-6 tells); and the other way round
      {"scales 1e-6 and 1e6",
       problem(2, {}, {1e-6, 2e-6}, {-1e6, -1e6, -1, 0, 0, -1}, {-1e6, 0, 0}, {{kNonneg, 3}}),
       1e-6,
       {}},
      {"scales 1e6 and 1e-6",
       problem(2, {}, {1e6, 2e6}, {-1e-6, -1e-6, -1, 0, 0, -1}, {-1e-6, 0, 0}, {{kNonneg, 3}}),
       1e6,
       {1, 0}},
  };
  for (const Known &c : cases) check_known(c);
}

// One on the central path (s o z = mu e), the smallest eigenvalue's share of mu off it: the
// measure that lets the engine take a centring step only where there is a path to go back to.
TEST(centrality_is_one_on_the_central_path_and_small_where_one_cone_nears_its_boundary) {
  vln::conic::Cones cones({{kNonneg, 2}, {kSoc, 3}});
  const auto centrality = [&](const Vector &s, const Vector &z) {
    CHECK(cones.update_scaling(s, z));
    return cones.centrality(s.dot(z) / 3.0);
  };
  Vector e(5), z(5);
  e << 1.0, 1.0, 1.0, 0.0, 0.0;
  CHECK(std::fabs(centrality(e, e) - 1.0) < 1e-12);
  // Scaled alike, s and z stay on the path.
  z = 4.0 * e;
  CHECK(std::fabs(centrality(0.25 * e, z) - 1.0) < 1e-12);
  // One nonnegative row at 1e-4 of the others: lambda^2 = 1e-4 against mu = (2 + 1e-4) / 3.
  Vector s = e;
  s[1] = 1e-4;
  CHECK(std::fabs(centrality(s, e) - 1e-4 * 3.0 / (2.0 + 1e-4)) < 1e-12);
  // The second-order cone near its boundary on both sides, s = (1, 0.99, 0) and z = (1, -0.99, 0):
  // lambda = (sqrt(s'z), 0, 0) with the cone's s'z = 1 - 0.99^2, against mu = (2 + s'z) / 3.
  s = e;
  z = e;
  s[3] = 0.99;
  z[3] = -0.99;
  const double cone = 1.0 - 0.99 * 0.99;
  CHECK(std::fabs(centrality(s, z) - cone * 3.0 / (2.0 + cone)) < 1e-12);
}

TEST(kkt_solves_meet_the_dense_answer_as_the_scaling_grows_towards_an_optimum) {
  // [P A'; A -H] over a zero row, two nonnegative rows and a second-order cone of three: each
  // solve, refined in the pivots' order and with the way of factorising kept from one
  // factorisation to the next, against the dense matrix's own answer while the cones' scalings
  // spread by orders of magnitude, as near an optimum (w^2 from 1e-12 to 1e12).
  std::mt19937 g(7);
  std::uniform_real_distribution<double> u(-1.0, 1.0);
  vln::conic::ScaledData data;
  data.n = 4;
  data.m = 6;
  data.cones = {{kZero, 1}, {kNonneg, 2}, {kSoc, 3}};
  Eigen::MatrixXd a = Eigen::MatrixXd::NullaryExpr(6, 4, [&] { return u(g); });
  a(1, 2) = a(3, 0) = 0.0;
  data.A = a.sparseView();
  data.P = dense(4, 4, {2, 0.5, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0});  // singular
  vln::conic::Cones cones(data.cones);
  vln::conic::KktSystem kkt(data, cones);
  const Vector rx = vec({1.0, -2.0, 0.5, 3.0}), rz = vec({0.3, -1.0, 2.0, 1.0, 0.2, -0.4});
  for (int k = 0; k <= 6; ++k) {
    const double t = std::pow(10.0, k);  // s / z grows on one side, falls on the other
    const Vector s = vec({0.0, t, 1.0 / t, 1.0 + 1.0 / t, 1.0 - 0.1 / t, 0.0});
    const Vector z = vec({1.0, 1.0 / t, t, 1.0 + 1.0 / t, -1.0 + 0.1 / t, 0.0});
    CHECK(cones.update_scaling(s, z));
    kkt.set_column_sizes(vec({1.0, 10.0 * t, 1.0, 0.5}), 1.0);
    CHECK(kkt.factor(cones, k == 0));
    Eigen::MatrixXd h(6, 6);
    Vector e(6), column;
    for (int j = 0; j < 6; ++j) {
      e.setZero();
      e[j] = 1.0;
      cones.multiply_h(e, column);
      h.col(j) = column;
    }
    if (k == 0) h = Eigen::MatrixXd::Identity(6, 6);
    h(0, 0) = 0.0;  // the zero cone's row
    Eigen::MatrixXd full = Eigen::MatrixXd::Zero(10, 10);
    full.topLeftCorner(4, 4) = Eigen::MatrixXd(data.P).selfadjointView<Eigen::Upper>();
    full.bottomLeftCorner(6, 4) = a;
    full.topRightCorner(4, 6) = a.transpose();
    full.bottomRightCorner(6, 6) = -h;
    Vector rhs(10), x, zz;
    rhs << rx, rz;
    const Vector expected = full.colPivHouseholderQr().solve(rhs);
    kkt.solve(rx, rz, x, zz);
    Vector got(10);
    got << x, zz;
    const double error = (got - expected).lpNorm<Eigen::Infinity>() /
                         std::max(1.0, expected.lpNorm<Eigen::Infinity>());
    if (!(error < 1e-8))
      vlntest::report(__FILE__, __LINE__,
                      "t = " + std::to_string(t) + ": error " + std::to_string(error));
  }
  CHECK(kkt.take_solve_error() < 1e-10);
}

TEST(centring_correction_moves_the_predicted_products_eigenvalues_into_the_band) {
  // At s = z = e the scaling is the identity and lambda = e, so a step (ds, 0) of alpha = 1
  // predicts the products (e + ds) o e = e + ds: the nonnegative rows' 1 + ds_i and the cone's
  // (1, ds_1, ds_2), whose eigenvalues are 1 -+ |(ds_1, ds_2)|.
  vln::conic::Cones cones({{kNonneg, 2}, {kSoc, 3}});
  Vector e(5), ds(5), out;
  e << 1.0, 1.0, 1.0, 0.0, 0.0;
  CHECK(cones.update_scaling(e, e));
  const Vector none = Vector::Zero(5);
  // Inside the band, nothing moves.
  cones.centring_correction(none, none, 1.0, 0.5, 2.0, out);
  CHECK(out.lpNorm<Eigen::Infinity>() == 0.0);
  // Row 0 at 49 comes down by no more than high, row 1 at 1 stays, and the cone's eigenvalues
  // 0.5 and 1.5 go to the band where they lie outside it: in [0.8, 10] only 0.5 moves, by 0.3
  // along (1, -1, 0) / 2; in [0.8, 1.2] both do, (1, 0.5, 0) + t = (1, 0.2, 0). out is minus the
  // change.
  ds << 48.0, 0.0, 0.0, 0.5, 0.0;
  Vector expected(5);
  cones.centring_correction(ds, none, 1.0, 0.8, 10.0, out);
  expected << 10.0, 0.0, -0.15, 0.15, 0.0;
  CHECK((out - expected).lpNorm<Eigen::Infinity>() < 1e-14);
  cones.centring_correction(ds, none, 1.0, 0.8, 1.2, out);
  expected << 1.2, 0.0, 0.0, 0.3, 0.0;
  CHECK((out - expected).lpNorm<Eigen::Infinity>() < 1e-14);
}

TEST(bad_input_is_refused_with_its_reason) {
  const Problem good = problem(2, {}, {1, 1}, {-1, 0, 0, -1}, {0, 0}, {{kNonneg, 2}});
  struct Case {
    const char *what;
    std::function<void(Problem &)> spoil;
  };
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const Case cases[] = {
      {"q", [](Problem &p) { p.q.resize(3); }},
      {"P", [](Problem &p) { p.P.resize(2, 3); }},
      {"A", [](Problem &p) { p.A.resize(2, 3); }},
      {"cones", [](Problem &p) { p.cones = {{kNonneg, 3}}; }},
      {"negative", [](Problem &p) { p.cones = {{kNonneg, 3}, {kZero, -1}}; }},
      {"finite", [nan](Problem &p) { p.A.coeffRef(0, 0) = nan; }},
      {"finite", [](Problem &p) { p.b[1] = std::numeric_limits<double>::infinity(); }},
  };
  for (const Case &c : cases) {
    Problem p = good;
    c.spoil(p);
    const Result r = vln::conic::solve(p, Settings{});
    if (r.status != Status::kNumerical || r.why.find(c.what) == std::string::npos)
      vlntest::report(__FILE__, __LINE__, std::string("spoilt ") + c.what + ": " + r.why);
  }
}

// min -x - y over |(x, y)| <= 1 and a few more rows: some ten iterations.
Problem small_socp() {
  return problem(2, {1, 0, 0, 1}, {-1, -1}, {0, 0, -1, 0, 0, -1, 1, 1}, {1, 0, 0, 1.2},
                 {{kSoc, 3}, {kNonneg, 1}});
}

void count_call(void *calls, const double *) {
  ++*static_cast<int *>(calls);
}

TEST(the_users_iteration_limit_ends_with_the_last_iterate) {
  const Problem p = small_socp();
  for (double limit : {0.0, 2.0}) {
    int observed = 0;
    Settings s;
    s.iteration_limit = limit;
    s.observe = count_call;
    s.observe_data = &observed;
    const Result r = vln::conic::solve(p, s);
    CHECK(r.status == Status::kIterationLimit);
    CHECK_EQ(r.iterations, static_cast<int>(limit));
    CHECK_EQ(observed, r.iterations);
    CHECK(r.x.size() == 2 && r.s.size() == 4 && r.z.size() == 4);
  }
}

// The engine's own cap ends a run that goes on as one that gave up: with the best point it met on
// the given rows (cones folded or not), not an empty answer, and its reason.
TEST(a_run_that_gives_up_keeps_its_best_point_on_the_given_rows) {
  std::mt19937 g(7);
  double optimum = 0.0;
  const Problem problems[] = {small_socp(), constant_row_cones(g, 6, false, optimum)};
  for (const Problem &p : problems) {
    Settings s;
    s.max_iterations = 2;
    s.reduced_factor = 1.0;
    const Result r = vln::conic::solve(p, s);
    CHECK(r.status == Status::kMaxIterations);
    CHECK(!r.why.empty());
    CHECK(r.x.size() == p.n && r.s.size() == p.b.size() && r.z.size() == p.b.size());
    CHECK(r.x.allFinite() && r.s.allFinite() && r.z.allFinite());
    CHECK(std::isfinite(r.primal_residual) && std::isfinite(r.dual_residual));
  }
}

// Answers yes from its k-th question on, counting them.
struct StopAfter {
  long k, asked = 0;
  static bool ask(void *self) {
    StopAfter &s = *static_cast<StopAfter *>(self);
    return ++s.asked >= s.k;
  }
};

// Counts its questions; answers yes once told to.
// An n x n matrix of standard normal entries, drawn with seed.
Eigen::MatrixXd gaussian_square(int n, unsigned seed) {
  std::mt19937 g(seed);
  std::normal_distribution<double> N(0.0, 1.0);
  Eigen::MatrixXd G(n, n);
  for (int i = 0; i < n; ++i)
    for (int j = 0; j < n; ++j) G(i, j) = N(g);
  return G;
}

struct CountingStop {
  long asked = 0;
  bool yes = false;
  static bool ask(void *self) {
    CountingStop &s = *static_cast<CountingStop *>(self);
    ++s.asked;
    return s.yes;
  }
};

TEST(the_solves_ask_the_stop_by_their_work) {
  // A dense block of 1000 columns, whose factor holds half a million places: an iteration's
  // solves (three, each refined up to ten times) on such a factor take as long as a
  // factorisation's share of work between two questions many times over.
  const int n = 1000;
  const Eigen::MatrixXd G = gaussian_square(n, 3);
  const Eigen::MatrixXd M = G.transpose() * G / n + Eigen::MatrixXd::Identity(n, n);
  const SparseMatrix upper = Eigen::MatrixXd(M.triangularView<Eigen::Upper>()).sparseView();
  const std::vector<signed char> signs(n, 1);
  vln::conic::Ldl ldl;
  ldl.analyse(upper);
  CountingStop stop;
  piqp::StopScope scope(&CountingStop::ask, &stop);
  CHECK(ldl.factor(upper, signs, 1e-13, 1e-7) == 0);
  const Vector b = Vector::Ones(n);
  const long after_factor = stop.asked;
  Vector y = b;
  for (int k = 0; k < 40; ++k) {
    y = b;
    ldl.solve(y);
  }
  CHECK((M * y - b).lpNorm<Eigen::Infinity>() < 1e-10);
  CHECK(stop.asked > after_factor);
  // A yes ends a solve before it changes its vector.
  stop.yes = true;
  bool thrown = false;
  for (int k = 0; k < 40 && !thrown; ++k) {
    y = b;
    try {
      ldl.solve(y);
    } catch (const piqp::Interrupted &) {
      thrown = true;
      CHECK(y == b);
    }
  }
  CHECK(thrown);
}

TEST(a_stop_ends_the_run_wherever_it_lands) {
  // A dense QP whose factorisations are long enough to ask the question inside them; every
  // question of a whole run is answered yes once.
  const int n = 500;
  const Eigen::MatrixXd G = gaussian_square(n, 7);
  Problem p;
  p.n = n;
  p.P = Eigen::MatrixXd(G.transpose() * G / n).sparseView();
  p.q = Vector::Ones(n);
  p.A = -Eigen::MatrixXd::Identity(n, n).sparseView();
  p.b = Vector::Zero(n);
  p.cones = {{kNonneg, n}};
  StopAfter never{std::numeric_limits<long>::max()};
  Settings s;
  s.stop = StopAfter::ask;
  s.stop_data = &never;
  const Result whole = vln::conic::solve(p, s);
  CHECK(whole.status == Status::kSolved);
  CHECK(never.asked > whole.iterations + 2);
  for (long k = 1; k <= never.asked; ++k) {
    StopAfter at{k};
    s.stop_data = &at;
    const Result r = vln::conic::solve(p, s);
    // The questions in the ordering are asked by the clock, so a run may ask fewer.
    if (at.asked < k) continue;
    if (r.status != Status::kStopped) {
      vlntest::report(__FILE__, __LINE__,
                      "stop " + std::to_string(k) + ": " + vln::conic::status_text(r.status));
      continue;
    }
    // Stopped before its first iterate it has none, after it the last.
    CHECK(r.x.size() == 0 || (r.x.size() == n && r.z.size() == n));
    if (k == 1) CHECK(r.x.size() == 0 && r.iterations == 0);
  }
}

TEST(larger_problems_reach_known_optima_through_the_dense_factorisation) {
  std::mt19937 g(99);
  std::normal_distribution<double> N(0.0, 1.0);
  std::uniform_int_distribution<int> pick(0, 99);
  // min t over |(t, b - Ax)| with A dense 400 x 150: t = min |Ax - b|. The cone's 400 dense rows
  // update the columns' dense block together (one product).
  {
    const int rows = 400, cols = 150;
    Eigen::MatrixXd A(rows, cols);
    Vector b(rows);
    for (int i = 0; i < rows; ++i) {
      b[i] = N(g);
      for (int j = 0; j < cols; ++j) A(i, j) = N(g);
    }
    Eigen::MatrixXd C = Eigen::MatrixXd::Zero(rows + 1, cols + 1);
    C(0, cols) = -1.0;
    C.bottomLeftCorner(rows, cols) = A;
    Problem p;
    p.n = cols + 1;
    p.q = Vector::Zero(cols + 1);
    p.q[cols] = 1.0;
    p.A = C.sparseView();
    p.b = Vector::Zero(rows + 1);
    p.b.tail(rows) = b;
    p.cones = {{kSoc, rows + 1}};
    const double least = (A * A.householderQr().solve(b) - b).norm();
    check_known({"a residual cone", p, least, {}});
  }
  // min x'Px / 2 + q'x over 0 <= x <= 1, P dense of 600 columns (a block wider than a chunk of
  // the factorisation), q made so that a chosen x with a third of its columns at each bound is
  // optimal.
  {
    const int n = 600;
    Eigen::MatrixXd G(n, n);
    for (int i = 0; i < n; ++i)
      for (int j = 0; j < n; ++j) G(i, j) = N(g) / std::sqrt(double(n));
    const Eigen::MatrixXd P = G.transpose() * G;
    Vector x(n), reduced(n);
    for (int j = 0; j < n; ++j) {
      const int where = pick(g) % 3;
      x[j] = where == 0 ? 0.0 : (where == 1 ? 1.0 : 0.2 + 0.6 * (pick(g) / 100.0));
      reduced[j] = where == 0 ? 0.5 + std::fabs(N(g)) : (where == 1 ? -0.5 - std::fabs(N(g)) : 0.0);
    }
    Eigen::MatrixXd A(2 * n, n);
    A << -Eigen::MatrixXd::Identity(n, n), Eigen::MatrixXd::Identity(n, n);
    Problem p;
    p.n = n;
    p.P = P.sparseView();
    p.q = reduced - P * x;
    p.A = A.sparseView();
    p.b = Vector::Zero(2 * n);
    p.b.tail(n).setOnes();
    p.cones = {{kNonneg, 2 * n}};
    check_known({"a dense QP in a box", p, 0.5 * x.dot(P * x) + p.q.dot(x),
                 std::vector<double>(x.data(), x.data() + n)});
  }
}

// A random vector strictly inside the cones, or their duals (where the zero cone's part is free).
Vector inside(std::mt19937 &g, const std::vector<Cone> &cones, bool dual) {
  std::normal_distribution<double> N(0.0, 1.0);
  int m = 0;
  for (const Cone &c : cones) m += c.dim;
  Vector v(m);
  int k = 0;
  for (const Cone &c : cones) {
    auto part = v.segment(k, c.dim);
    for (int i = 0; i < c.dim; ++i) part[i] = N(g);
    if (c.kind == kZero && !dual) part.setZero();
    if (c.kind == kNonneg) part = part.cwiseAbs().array() + 0.1;
    if (c.kind == kSoc) part[0] = part.tail(c.dim - 1).norm() + 0.1 + std::fabs(N(g));
    k += c.dim;
  }
  return v;
}

TEST(random_infeasible_and_unbounded_problems_end_with_their_certificates) {
  // Infeasible: A'z = 0 and b'z = -1 for a z inside K*, while the dual is feasible (so that
  // no certificate of unboundedness exists). Unbounded: P d = 0, A d = -s with s inside K and
  // q'd = -1, while the primal is feasible.
  std::mt19937 g(5150);
  std::normal_distribution<double> N(0.0, 1.0);
  std::uniform_int_distribution<int> pick(0, 99);
  for (int trial = 0; trial < 200; ++trial) {
    const bool infeasible = trial % 2 == 0;
    const int n = 2 + pick(g) % 10;
    int m = 0;
    Problem p;
    p.n = n;
    p.cones = random_cones(g, m);
    Eigen::MatrixXd A = random_matrix(g, m, n), G = random_matrix(g, n / 2 + 1, n);
    Vector x0(n), q0(n), b0(m);
    for (int j = 0; j < n; ++j) x0[j] = N(g), q0[j] = N(g);
    for (int i = 0; i < m; ++i) b0[i] = N(g);
    const bool quadratic = pick(g) % 2 == 0;
    if (infeasible) {
      const Vector z = inside(g, p.cones, true);
      A -= z * (z.transpose() * A) / z.squaredNorm();
      A = A.unaryExpr([](double v) { return std::fabs(v) < 1e-12 ? 0.0 : v; });
      const Eigen::MatrixXd P =
          quadratic ? Eigen::MatrixXd(G.transpose() * G) : Eigen::MatrixXd::Zero(n, n);
      p.P = P.sparseView();
      p.b = b0 - z * (b0.dot(z) + 1.0) / z.squaredNorm();
      p.q = -P * x0 - A.transpose() * inside(g, p.cones, true);
    } else {
      Vector d(n);
      for (int j = 0; j < n; ++j) d[j] = N(g);
      G -= (G * d) * d.transpose() / d.squaredNorm();
      A -= (A * d + inside(g, p.cones, false)) * d.transpose() / d.squaredNorm();
      p.P = quadratic ? Eigen::MatrixXd(G.transpose() * G).sparseView() : SparseMatrix(n, n);
      p.q = q0 - d * (q0.dot(d) + 1.0) / d.squaredNorm();
      p.b = A * x0 + inside(g, p.cones, false);
    }
    p.A = A.sparseView();
    const Result r = vln::conic::solve(p, Settings{});
    const std::string what = "random problem " + std::to_string(trial);
    const Status expected = infeasible ? Status::kPrimalInfeasible : Status::kDualInfeasible;
    if (r.status != expected) {
      vlntest::report(__FILE__, __LINE__,
                      what + ": " + vln::conic::status_text(r.status) + " " + r.why);
      continue;
    }
    check_certificate(p, r, what);
  }
}

}  // namespace
