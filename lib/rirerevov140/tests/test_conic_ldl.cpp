// The conic engine's LDL' factorisation called directly: quasidefinite matrices with dense rows and
// columns and with large supernodes solved to a small residual, refactorisation on the analysed
// pattern, and the dynamic regularisation of pivots of the wrong sign or too small.
#include <algorithm>
#include <cmath>
#include <random>
#include <string>
#include <vector>

#include "conic_ldl.hpp"
#include "harness.hpp"

namespace {

using vln::conic::Ldl;
using vln::conic::SparseMatrix;
using vln::conic::Vector;

// The engine's pivot floor and replacement.
constexpr double kEps = 1e-13, kDelta = 2e-7;

struct Kkt {
  SparseMatrix upper;
  std::vector<signed char> signs;
};

struct Shape {
  const char *name;
  int n, m;        // columns, rows
  bool scattered;  // each row's columns drawn anywhere (much fill) or near its own (little)
  int dense_rows;  // rows over every column
  int dense_cols;  // columns in every row
};

// [P A'; A -H] with P (banded, diagonally dominant) positive definite and H positive diagonal:
// quasidefinite, so that an LDL' with the pivots' signs +1 (columns) and -1 (rows) exists in any
// order. The dense rows and columns come first, where an ordering that kept them would spread
// their fill over everything.
Kkt quasidefinite(const Shape &s, unsigned seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<double> u(0.1, 1.0);
  std::vector<Eigen::Triplet<double, int>> t;
  const int n = s.n, m = s.m;
  for (int j = 0; j < n; ++j) {
    t.emplace_back(j, j, 2.0 + u(rng));
    if (j + 1 < n) t.emplace_back(j, j + 1, 0.5 * u(rng));
  }
  for (int i = 0; i < m; ++i) {
    const int row = n + i;
    std::vector<int> cols;
    if (i < s.dense_rows) {
      for (int j = 0; j < n; ++j) cols.push_back(j);
    } else {
      const int centre = static_cast<int>(static_cast<long>(i) * n / m);
      for (int k = 0; k < 4; ++k)
        cols.push_back(s.scattered ? static_cast<int>(rng() % static_cast<unsigned>(n))
                                   : std::min(n - 1, centre + k));
      for (int j = 0; j < s.dense_cols; ++j) cols.push_back(j);
    }
    std::sort(cols.begin(), cols.end());
    cols.erase(std::unique(cols.begin(), cols.end()), cols.end());
    for (int j : cols) t.emplace_back(j, row, u(rng) - 0.55);
    t.emplace_back(row, row, -(0.5 + u(rng)));
  }
  Kkt k;
  k.upper.resize(n + m, n + m);
  k.upper.setFromTriplets(t.begin(), t.end());
  k.upper.makeCompressed();
  k.signs.assign(static_cast<size_t>(n + m), -1);
  std::fill(k.signs.begin(), k.signs.begin() + n, 1);
  return k;
}

// |K x - b| relative to |K| |x| + |b|, K from its upper triangle.
double residual(const SparseMatrix &upper, const Vector &x, const Vector &b) {
  const SparseMatrix full = upper.selfadjointView<Eigen::Upper>();
  const SparseMatrix magnitude = full.cwiseAbs();
  const Vector scale = magnitude * x.cwiseAbs() + b.cwiseAbs();
  return ((full * x - b).cwiseAbs().array() / (scale.array() + 1e-300)).maxCoeff();
}

Vector right_side(int size) {
  Vector b(size);
  for (int i = 0; i < size; ++i) b[i] = std::sin(1.0 + i);
  return b;
}

TEST(quasidefinite_matrices_solve_to_a_small_residual_without_regularised_pivots) {
  // Narrow and wide supernodes, a dense trailing block of a few rows and columns (set aside by
  // the ordering), and a dense block of some hundreds of columns from scattered rows (panels,
  // chunks and gathered updates of the supernodal factorisation).
  const Shape shapes[] = {
      {"banded", 300, 200, false, 0, 0},
      {"dense rows and columns", 1200, 900, false, 2, 2},
      {"a column in every row", 3000, 2999, false, 0, 1},
      {"a dense halfspace", 2000, 1, false, 1, 0},
      {"scattered rows", 700, 600, true, 0, 0},
      {"scattered rows, dense both ways", 700, 600, true, 3, 3},
  };
  for (const Shape &s : shapes) {
    const Kkt k = quasidefinite(s, 7);
    Ldl ldl;
    ldl.analyse(k.upper);
    const int replaced = ldl.factor(k.upper, k.signs, kEps, kDelta);
    const Vector b = right_side(s.n + s.m);
    Vector x = b;
    ldl.solve(x);
    const double r = residual(k.upper, x, b);
    if (replaced != 0 || !(r < 1e-12))
      vlntest::report(__FILE__, __LINE__,
                      std::string(s.name) + ": replaced " + std::to_string(replaced) +
                          ", residual " + std::to_string(r));
  }
}

// [P A'; A -H] over a graph's nodes and edges: P diagonal over the nodes, a row by edge over its
// two ends, H diagonal. Trees and grids, as the KKT matrices of models over networks and images
// are: an ordering that keeps them sparse leaves supernodes of a column or a few, with few rows
// below.
Kkt over_graph(const std::vector<std::pair<int, int>> &edges, int nodes, unsigned seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<double> u(0.5, 1.5);
  std::vector<Eigen::Triplet<double, int>> t;
  const int m = static_cast<int>(edges.size());
  for (int j = 0; j < nodes; ++j) t.emplace_back(j, j, u(rng));
  for (int e = 0; e < m; ++e) {
    const int row = nodes + e;
    t.emplace_back(std::min(edges[e].first, edges[e].second), row, u(rng));
    t.emplace_back(std::max(edges[e].first, edges[e].second), row, -u(rng));
    t.emplace_back(row, row, -u(rng));
  }
  Kkt k;
  k.upper.resize(nodes + m, nodes + m);
  k.upper.setFromTriplets(t.begin(), t.end());
  k.upper.makeCompressed();
  k.signs.assign(static_cast<size_t>(nodes + m), -1);
  std::fill(k.signs.begin(), k.signs.begin() + nodes, 1);
  return k;
}

std::vector<std::pair<int, int>> random_tree(int nodes, unsigned seed) {
  std::mt19937 rng(seed);
  std::vector<std::pair<int, int>> edges;
  for (int j = 1; j < nodes; ++j) edges.emplace_back(static_cast<int>(rng() % unsigned(j)), j);
  return edges;
}

std::vector<std::pair<int, int>> path(int nodes) {
  std::vector<std::pair<int, int>> edges;
  for (int j = 1; j < nodes; ++j) edges.emplace_back(j - 1, j);
  return edges;
}

std::vector<std::pair<int, int>> grid(int side) {
  std::vector<std::pair<int, int>> edges;
  for (int i = 0; i < side; ++i)
    for (int j = 0; j < side; ++j) {
      if (i + 1 < side) edges.emplace_back(i * side + j, (i + 1) * side + j);
      if (j + 1 < side) edges.emplace_back(i * side + j, i * side + j + 1);
    }
  return edges;
}

// A hub joined to every node, after a tree: a column in thousands of rows, which the ordering sets
// aside.
std::vector<std::pair<int, int>> tree_and_hub(int nodes, unsigned seed) {
  std::vector<std::pair<int, int>> edges = random_tree(nodes - 1, seed);
  for (int j = 0; j + 1 < nodes; ++j) edges.emplace_back(j, nodes - 1);
  return edges;
}

TEST(trees_and_grids_solve_to_a_small_residual_and_refactorise_with_some_values_changed) {
  struct Case {
    const char *name;
    std::vector<std::pair<int, int>> edges;
    int nodes;
  };
  const Case cases[] = {
      {"a random tree", random_tree(20000, 5), 20000},
      {"a path", path(20000), 20000},
      {"a grid", grid(120), 120 * 120},
      {"a tree and a hub", tree_and_hub(5000, 9), 5000},
  };
  for (const Case &c : cases) {
    Kkt k = over_graph(c.edges, c.nodes, 3);
    Ldl ldl;
    ldl.analyse(k.upper);
    const Vector b = right_side(static_cast<int>(k.upper.cols()));
    for (int round = 0; round < 3; ++round) {
      // As an interior point's iterations: the rows' diagonal changes by orders of magnitude,
      // the rest of the matrix stays as it was.
      if (round > 0)
        for (int j = c.nodes; j < k.upper.outerSize(); ++j)
          k.upper.coeffRef(j, j) *= (j + round) % 3 == 0 ? 1e3 : 0.5;
      const int replaced = ldl.factor(k.upper, k.signs, kEps, kDelta);
      Vector x = b;
      ldl.solve(x);
      const double r = residual(k.upper, x, b);
      if (replaced != 0 || !(r < 1e-12))
        vlntest::report(__FILE__, __LINE__,
                        std::string(c.name) + ", round " + std::to_string(round) + ": replaced " +
                            std::to_string(replaced) + ", residual " + std::to_string(r));
    }
  }
}

TEST(a_second_factorisation_of_the_analysed_pattern_takes_the_new_values) {
  const Shape s{"dense rows and columns", 500, 400, true, 2, 2};
  Kkt k = quasidefinite(s, 3);
  Ldl ldl;
  ldl.analyse(k.upper);
  CHECK_EQ(ldl.factor(k.upper, k.signs, kEps, kDelta), 0);
  // Every value changed, the diagonal of the rows by orders of magnitude as an interior point's
  // scaling does.
  for (int j = 0; j < k.upper.outerSize(); ++j)
    for (SparseMatrix::InnerIterator it(k.upper, j); it; ++it)
      it.valueRef() *= (it.row() == it.col() && j >= s.n) ? 1e4 : 1.0 + 0.01 * (j % 7);
  CHECK_EQ(ldl.factor(k.upper, k.signs, kEps, kDelta), 0);
  const Vector b = right_side(s.n + s.m);
  Vector x = b;
  ldl.solve(x);
  CHECK(residual(k.upper, x, b) < 1e-12);
}

// A matrix from the upper triangle's entries (i <= j).
SparseMatrix upper_of(int size, const std::vector<Eigen::Triplet<double, int>> &t) {
  SparseMatrix m(size, size);
  m.setFromTriplets(t.begin(), t.end());
  m.makeCompressed();
  return m;
}

TEST(pivots_of_the_wrong_sign_or_too_small_are_replaced_by_delta_of_their_sign) {
  // Diagonal: each pivot is its entry, and x = b / D shows what became of it.
  const SparseMatrix k = upper_of(4, {{0, 0, 2.0}, {1, 1, 3.0}, {2, 2, 1e-15}, {3, 3, -4.0}});
  const std::vector<signed char> signs = {1, -1, 1, -1};
  Ldl ldl;
  ldl.analyse(k);
  CHECK_EQ(ldl.factor(k, signs, kEps, kDelta), 2);
  Vector x = Vector::Ones(4);
  ldl.solve(x);
  CHECK_NEAR(x[0], 0.5);
  CHECK_NEAR(x[1], -1.0 / kDelta);  // 3 where -1 was asked: -delta
  CHECK_NEAR(x[2], 1.0 / kDelta);   // 1e-15 below the floor: +delta
  CHECK_NEAR(x[3], -0.25);
}

TEST(a_dense_rows_pivot_that_elimination_turns_to_the_wrong_sign_is_replaced) {
  // Columns 0..n-1 with 1 on the diagonal, the last row over all of them with 0.5 / n on its own:
  // its pivot after elimination is 0.5 / n - n (1/n)^2 < 0, where +1 is asked.
  const int n = 400;
  std::vector<Eigen::Triplet<double, int>> t;
  for (int j = 0; j < n; ++j) {
    t.emplace_back(j, j, 1.0);
    t.emplace_back(j, n, 1.0 / n);
  }
  t.emplace_back(n, n, 0.5 / n);
  const SparseMatrix k = upper_of(n + 1, t);
  const std::vector<signed char> positive(static_cast<size_t>(n + 1), 1);
  Ldl ldl;
  ldl.analyse(k);
  CHECK_EQ(ldl.factor(k, positive, kEps, kDelta), 1);
  // With the row's sign asked as it is, nothing is replaced and the solve is exact.
  std::vector<signed char> signs = positive;
  signs.back() = -1;
  CHECK_EQ(ldl.factor(k, signs, kEps, kDelta), 0);
  const Vector b = right_side(n + 1);
  Vector x = b;
  ldl.solve(x);
  CHECK(residual(k, x, b) < 1e-12);
}

TEST(a_solve_in_the_pivots_order_gives_the_given_orders_answer_to_the_last_bit) {
  // The same products in the same order: a caller that keeps its vectors in the pivots' order
  // over several solves meets the answers it met permuting each of them.
  const Shape s{"dense rows and columns", 300, 200, true, 1, 1};
  const Kkt k = quasidefinite(s, 11);
  const int size = s.n + s.m;
  Ldl ldl;
  ldl.analyse(k.upper);
  CHECK_EQ(ldl.factor(k.upper, k.signs, kEps, kDelta), 0);
  Vector scale(size);
  for (int j = 0; j < size; ++j) scale[j] = j % 3 == 0 ? 1.0 : 1.0 / (1.0 + j);
  const Vector b = right_side(size);
  Vector x = b;
  ldl.solve(x, scale);
  const Eigen::VectorXi &order = ldl.order();
  Vector y(size), scale_in_order(size);
  for (int i = 0; i < size; ++i) {
    y[i] = b[order[i]];
    scale_in_order[i] = scale[order[i]];
  }
  ldl.solve_in_order(y, scale_in_order);
  int differ = 0;
  for (int i = 0; i < size; ++i) differ += y[i] != x[order[i]];
  CHECK_EQ(differ, 0);
}

TEST(a_value_that_is_not_finite_fails_the_factorisation_and_an_empty_matrix_does_not) {
  SparseMatrix k = upper_of(3, {{0, 0, 1.0}, {0, 2, 0.5}, {1, 1, -1.0}, {2, 2, -2.0}});
  const std::vector<signed char> signs = {1, -1, -1};
  Ldl ldl;
  ldl.analyse(k);
  k.coeffRef(0, 2) = std::nan("");
  CHECK_EQ(ldl.factor(k, signs, kEps, kDelta), -1);
  k.coeffRef(0, 2) = 0.5;
  CHECK_EQ(ldl.factor(k, signs, kEps, kDelta), 0);

  Ldl empty;
  const SparseMatrix none(0, 0);
  empty.analyse(none);
  CHECK_EQ(empty.factor(none, {}, kEps, kDelta), 0);
  Vector x(0);
  empty.solve(x);
  CHECK_EQ(x.size(), 0);
}

}  // namespace
