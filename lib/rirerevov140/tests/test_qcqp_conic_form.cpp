// The conic form of a convex QCQP, called directly: the factor of a semidefinite form by its rank,
// each quadratic row's cone measuring exactly the row's slack, rows and bounds by their sides, and
// a quadratic row's multiplier read back from its cone's dual, Newton steps on the active sides of
// an answer, the sides an answer holds whatever the units, and the directions of unbounded descent
// a flat form leaves.
#include <Eigen/Dense>
#include <array>
#include <cmath>
#include <limits>
#include <piqp/typedefs.hpp>
#include <random>
#include <string>
#include <vector>

#include "conic.hpp"
#include "harness.hpp"
#include "model.hpp"
#include "psd_factor.hpp"
#include "qcqp_conic_form.hpp"

using namespace vlntest::model_calls;

namespace {

using SparseMatrix = vln::PsdFactor::SparseMatrix;

// B'B for a k x n matrix B of normal entries: rank min(k, n).
Eigen::MatrixXd gram(int k, int n, unsigned seed) {
  std::mt19937 rng(seed);
  std::normal_distribution<double> normal;
  Eigen::MatrixXd b(k, n);
  for (int j = 0; j < n; ++j)
    for (int i = 0; i < k; ++i) b(i, j) = normal(rng);
  return b.transpose() * b;
}

// D'D for the differences x_{i+1} - x_i of n columns: tridiagonal, rank n - 1.
Eigen::MatrixXd differences(int n) {
  Eigen::MatrixXd d = Eigen::MatrixXd::Zero(n - 1, n);
  for (int i = 0; i + 1 < n; ++i) {
    d(i, i) = -1.0;
    d(i, i + 1) = 1.0;
  }
  return d.transpose() * d;
}

Eigen::MatrixXd blocks(int count, int k, int size, unsigned seed) {
  Eigen::MatrixXd p = Eigen::MatrixXd::Zero(count * size, count * size);
  for (int b = 0; b < count; ++b)
    p.block(b * size, b * size, size, size) = gram(k, size, seed + static_cast<unsigned>(b));
  return p;
}

TEST(a_semidefinite_factor_has_a_row_per_rank_and_reproduces_the_matrix) {
  struct Case {
    const char *what;
    Eigen::MatrixXd p;
    int rank;
  };
  Eigen::VectorXd diagonal(5);
  diagonal << 2.0, 0.0, 3.0, 0.0, 1e-20;
  const Case cases[] = {
      // 1e-20 x_4^2 is a term on its own scale, kept: only the zeros go.
      {"diagonal with zeros", diagonal.asDiagonal(), 3},
      {"dense, full rank", gram(30, 25, 1), 25},
      {"dense, rank 14 of 25", gram(14, 25, 2), 14},
      {"dense, rank 5 of 25", gram(5, 25, 3), 5},
      {"dense, rank 5, slightly indefinite",
       gram(5, 25, 4) - 1e-15 * Eigen::MatrixXd::Identity(25, 25), 5},
      // The sparse road: a zero pivot at the end, and zero pivots inside every block.
      {"sparse differences, rank n - 1", differences(300), 299},
      {"sparse blocks of rank 2 of 5", blocks(40, 2, 5, 5), 80},
  };
  for (const Case &c : cases) {
    const SparseMatrix p = c.p.sparseView();
    const vln::PsdFactor factor(p);
    const std::string what = c.what;
    if (factor.rank() != c.rank)
      vlntest::report(__FILE__, __LINE__, what + ": rank " + std::to_string(factor.rank()));
    const Eigen::MatrixXd f(factor.f());
    const double size = c.p.cwiseAbs().maxCoeff();
    if ((f.transpose() * f - c.p).cwiseAbs().maxCoeff() > 1e-9 * size)
      vlntest::report(__FILE__, __LINE__, what + ": F'F is not P");
    // A right-hand side in P's range is solved exactly.
    const Eigen::VectorXd b = c.p * Eigen::VectorXd::LinSpaced(c.p.cols(), -1.0, 2.0);
    const Eigen::VectorXd z = factor.solve(b);
    if ((c.p * z - b).cwiseAbs().maxCoeff() > 1e-8 * (1.0 + b.cwiseAbs().maxCoeff()))
      vlntest::report(__FILE__, __LINE__, what + ": P z is not b");
  }
}

// D P D with D's entries 10^-3 .. 10^3 at random.
Eigen::MatrixXd rescaled(const Eigen::MatrixXd &p, unsigned seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<double> exponent(-3.0, 3.0);
  Eigen::VectorXd d(p.rows());
  for (Eigen::Index i = 0; i < d.size(); ++i) d[i] = std::pow(10.0, exponent(rng));
  return d.asDiagonal() * p * d.asDiagonal();
}

TEST(a_factor_keeps_every_pivot_of_columns_in_different_units) {
  // Each entry of F'F against its own scale sqrt(P_ii P_jj), which the columns' units do not
  // change: a pivot judged against P's largest diagonal entry would be dropped with its column.
  struct Case {
    const char *what;
    Eigen::MatrixXd p;
    int rank;
  };
  const Case cases[] = {
      {"dense, 11 columns, full rank", rescaled(gram(14, 11, 21), 22), 11},
      {"dense, 25 columns, rank 9", rescaled(gram(9, 25, 23), 24), 9},
      {"sparse blocks, full rank", rescaled(blocks(40, 6, 5, 25), 26), 200},
      {"sparse differences, rank n - 1", rescaled(differences(300), 27), 299},
  };
  for (const Case &c : cases) {
    const vln::PsdFactor factor(c.p.sparseView());
    const std::string what = c.what;
    if (factor.rank() != c.rank)
      vlntest::report(__FILE__, __LINE__, what + ": rank " + std::to_string(factor.rank()));
    CHECK(!factor.within_rounding());
    const Eigen::MatrixXd f(factor.f());
    const Eigen::VectorXd root = c.p.diagonal().cwiseSqrt();
    const Eigen::MatrixXd own = root * root.transpose();
    const double worst = ((f.transpose() * f - c.p).cwiseAbs().array() / own.array()).maxCoeff();
    if (!(worst <= 1e-11))
      vlntest::report(__FILE__, __LINE__, what + ": F'F off P by " + std::to_string(worst));
    const Eigen::VectorXd b = c.p * Eigen::VectorXd::LinSpaced(c.p.cols(), -1.0, 2.0);
    const Eigen::VectorXd z = factor.solve(b);
    const Eigen::VectorXd size = c.p.cwiseAbs() * z.cwiseAbs();
    if (!(((c.p * z - b).cwiseAbs().array() <= 1e-9 * size.array() + 1e-300).all()))
      vlntest::report(__FILE__, __LINE__, what + ": P z is not b");
  }
}

// F F' for an n x k F whose entries are normal with probability `share`, else zero.
Eigen::MatrixXd sparse_product(int n, int k, double share, unsigned seed) {
  std::mt19937 rng(seed);
  std::normal_distribution<double> normal;
  std::uniform_real_distribution<double> pick(0.0, 1.0);
  Eigen::MatrixXd f = Eigen::MatrixXd::Zero(n, k);
  for (int j = 0; j < k; ++j)
    for (int i = 0; i < n; ++i)
      if (pick(rng) < share) f(i, j) = normal(rng);
  // A row of zeros would leave a column without terms.
  for (int i = 0; i < n; ++i)
    if (f.row(i).squaredNorm() == 0.0) f(i, i % k) = 1.0;
  return f * f.transpose();
}

Eigen::MatrixXd ones_less(int n, double e) {
  return Eigen::MatrixXd::Ones(n, n) - e * Eigen::MatrixXd::Identity(n, n);
}

TEST(a_form_is_convex_within_rounding_by_one_rule_whatever_its_size) {
  // Scaled to a unit diagonal, a form is semidefinite to its rounding where S + 32 eps ||S||_inf I
  // factorises: products semidefinite to their last digit are, whatever road factorises them; a
  // form further below zero is convex only within rounding at every size (J - e I at 40 columns as
  // at 401). Its cone then drops its part below zero alone, as its eigenvalues would: F'F - S has
  // -lambda_min(S) as its largest eigenvalue (within a factor 4 on the sparse road, a shift of S),
  // and what is dropped is bounded by weights, P's form below F'F's by at most sum w_j x_j^2: about
  // 2 e for J - e I, whatever n.
  struct Case {
    const char *what;
    Eigen::MatrixXd p;
    bool within;
    double most;   // the largest weight allowed (0: not checked)
    double share;  // the largest eigenvalue of F'F - S allowed, against -lambda_min(S)
  };
  Eigen::MatrixXd blocks_less = blocks(40, 2, 5, 31);
  blocks_less -= 1e-10 * Eigen::MatrixXd::Identity(200, 200);
  Eigen::MatrixXd gram_less = gram(50, 300, 1);
  gram_less -= 1e-11 * gram_less.cwiseAbs().maxCoeff() * Eigen::MatrixXd::Identity(300, 300);
  Eigen::MatrixXd gram_low = gram(20, 400, 2) / 20.0;
  gram_low -= 1e-10 * Eigen::MatrixXd::Identity(400, 400);
  const Case cases[] = {
      {"2 x 2, e = 0", ones_less(2, 0.0), false, 0.0, 0.0},
      {"2 x 2, e = 1e-15", ones_less(2, 1e-15), false, 0.0, 0.0},
      {"2 x 2, e = 1e-13", ones_less(2, 1e-13), true, 1.1e-13, 1.01},
      {"2 x 2, e = 1e-6", ones_less(2, 1e-6), true, 1.1e-6, 1.01},
      {"J - 1e-10 I, 40 columns", ones_less(40, 1e-10), true, 2.1e-10, 1.01},
      {"J - 1e-10 I, 200 columns", ones_less(200, 1e-10), true, 2.1e-10, 1.01},
      {"J - 1e-10 I, 401 columns", ones_less(401, 1e-10), true, 2.1e-10, 1.01},
      {"J - 1e-8 I, 401 columns", ones_less(401, 1e-8), true, 2.1e-8, 1.01},
      {"dense F F', 100 x 60", sparse_product(100, 60, 0.1, 41), false, 0.0, 0.0},
      {"sparse F F', 100 x 60", sparse_product(100, 60, 0.03, 42), false, 0.0, 0.0},
      {"sparse F F', 100 x 60, another", sparse_product(100, 60, 0.05, 43), false, 0.0, 0.0},
      {"dense B'B, rank 50 of 300", gram(50, 300, 1), false, 0.0, 0.0},
      {"sparse differences, rank n - 1", differences(300), false, 0.0, 0.0},
      {"dense B'B less 1e-11 of its largest entry", gram_less, true, 0.0, 1.01},
      {"dense B'B of rank 20 over 400 columns, less 1e-10 I", gram_low, true, 0.0, 1.01},
      {"sparse blocks of rank 2 less 1e-10 I", blocks_less, true, 0.0, 4.01},
  };
  std::mt19937 rng(44);
  std::normal_distribution<double> normal;
  for (const Case &c : cases) {
    const std::string what = c.what;
    const vln::PsdFactor factor(c.p.sparseView());
    if (factor.within_rounding() != c.within)
      vlntest::report(__FILE__, __LINE__, what + ": wrong verdict");
    const Eigen::MatrixXd f(factor.f());
    const Eigen::MatrixXd gap = f.transpose() * f - c.p;  // where the cone is tighter than P
    const Eigen::VectorXd &w = factor.dropped_weights();
    const Eigen::VectorXd root = c.p.diagonal().cwiseSqrt();
    const Eigen::Index n = c.p.rows();
    if (!c.within) {
      // F'F is P to its rounding, entry by entry against sqrt(P_ii P_jj).
      const double worst = (gap.cwiseAbs().array() / (root * root.transpose()).array()).maxCoeff();
      if (!(worst <= 1e-12 && w.isZero()))
        vlntest::report(__FILE__, __LINE__, what + ": F'F off P by " + std::to_string(worst));
      continue;
    }
    if (c.most > 0.0 && !(w.maxCoeff() <= c.most))
      vlntest::report(__FILE__, __LINE__, what + ": weights up to " + std::to_string(w.maxCoeff()));
    const auto scaled = [&](const Eigen::MatrixXd &m) {
      const Eigen::MatrixXd s =
          root.cwiseInverse().asDiagonal() * m * root.cwiseInverse().asDiagonal();
      return Eigen::SelfAdjointEigenSolver<Eigen::MatrixXd>(s).eigenvalues();
    };
    const double least = -scaled(c.p)[0], dropped = scaled(gap).maxCoeff();
    if (!(dropped <= c.share * least))
      vlntest::report(__FILE__, __LINE__,
                      what + ": the cone drops " + std::to_string(dropped) +
                          " where the form is below zero by " + std::to_string(least));
    // P z = b for b = P v, within the form's part below zero.
    const Eigen::VectorXd b = c.p * Eigen::VectorXd::LinSpaced(n, -1.0, 2.0);
    const Eigen::VectorXd z = factor.solve(b);
    const double size = (c.p.cwiseAbs() * z.cwiseAbs()).maxCoeff() + b.cwiseAbs().maxCoeff();
    if (!((c.p * z - b).cwiseAbs().maxCoeff() <= (1e-9 + 10 * least) * size))
      vlntest::report(__FILE__, __LINE__, what + ": P z is not b");
    // x'(F'F - P)x <= sum w x^2 on random points and on the ones, where J - e I's gap is largest.
    for (int trial = 0; trial < 20; ++trial) {
      Eigen::VectorXd x = Eigen::VectorXd::Ones(n);
      if (trial > 0)
        for (Eigen::Index i = 0; i < n; ++i) x[i] = normal(rng);
      const double rounding = 1e-13 * x.cwiseAbs().dot(c.p.cwiseAbs() * x.cwiseAbs());
      if (!(x.dot(gap * x) <= w.dot(x.cwiseAbs2()) + rounding))
        vlntest::report(__FILE__, __LINE__, what + ": the cone drops more than its weights say");
    }
  }
}

TEST(a_stop_question_ends_the_factorisation_of_a_large_form) {
  // Asked in the dense panels and in the sparse ordering and factorisation: a question that
  // answers yes at once ends either.
  const SparseMatrix dense = gram(300, 300, 6).sparseView();
  const SparseMatrix sparse = differences(2000).sparseView();
  for (const SparseMatrix *p : {&dense, &sparse}) {
    int asked = 0;
    piqp::StopScope scope(
        [](void *data) {
          ++*static_cast<int *>(data);
          return true;
        },
        &asked);
    bool stopped = false;
    try {
      const vln::PsdFactor factor(*p);
    } catch (const piqp::Interrupted &) {
      stopped = true;
    }
    CHECK(stopped);
    CHECK(asked >= 1);
  }
}

// A model's terms as the C API takes them.
struct Terms {
  std::vector<int> i, j;
  std::vector<double> v;
  void add(int a, int b, double w) {
    i.push_back(a);
    j.push_back(b);
    v.push_back(w);
  }
  // x'Sx over columns from..from + S.rows() - 1.
  void add_form(const Eigen::MatrixXd &s, int from, double sign) {
    for (int a = 0; a < s.rows(); ++a)
      for (int b = a; b < s.cols(); ++b)
        if (s(a, b) != 0.0) add(from + a, from + b, sign * (a == b ? 1.0 : 2.0) * s(a, b));
  }
};

void add_qrow(VLNmodel *m, const std::vector<int> &lind, const std::vector<double> &lval,
              const Terms &q, char sense, double rhs) {
  CHECK_EQ(VLNaddqconstr(m, static_cast<int>(lind.size()), lind.data(), lval.data(),
                         static_cast<int>(q.v.size()), q.i.data(), q.j.data(), q.v.data(), sense,
                         rhs, nullptr),
           0);
}

const vln::Model &committed(Fixture &f) {
  CHECK_EQ(VLNupdatemodel(f.model), 0);
  return *vln::find_model(f.model);
}

// g(x), a quadratic row's value as written.
double row_value(const vln::QConstr &q, const Eigen::VectorXd &x) {
  double v = 0.0;
  for (size_t k = 0; k < q.qval.size(); ++k) v += q.qval[k] * x[q.qrow[k]] * x[q.qcol[k]];
  for (const auto &[j, c] : q.lin) v += c * x[j];
  return v;
}

// Columns x0..x4 in [-3, 3], t in [0, 10], u free, v in [0, 5], and one quadratic row of each
// kind.
constexpr int kColumns = 8;
void quadratic_rows(Fixture &f) {
  for (int j = 0; j < 5; ++j) add_var(f.model, 0, -3, 3);
  add_var(f.model, 0, 0, 10);
  add_var(f.model, 0, -VLN_INFINITY, VLN_INFINITY);
  add_var(f.model, 0, 0, 5);
  Terms full, low, cone_leq, cone_geq, factor, cancel, open, rotated_leq, rotated_geq;
  full.add_form(gram(6, 5, 7), 0, 1.0);  // x'Sx + x0 - 2 x4 <= 4, S of full rank
  add_qrow(f.model, {0, 4}, {1, -2}, full, '<', 4);
  low.add_form(gram(2, 5, 8), 0, -1.0);  // -x'Bx + x1 >= -3, B of rank 2
  add_qrow(f.model, {1}, {1}, low, '>', -3);
  // (x0 - 1)^2 + (x1 + x2)^2 + 3 <= 2 t^2: its rest of rank 2 with a minimum of 3.
  cone_leq.add(0, 0, 1);
  cone_leq.add(1, 1, 1);
  cone_leq.add(1, 2, 2);
  cone_leq.add(2, 2, 1);
  cone_leq.add(5, 5, -2);
  add_qrow(f.model, {0}, {-2}, cone_leq, '<', -4);
  cone_geq.add(5, 5, 4);  // 4 t^2 - x3^2 - x4^2 >= 0
  cone_geq.add(3, 3, -1);
  cone_geq.add(4, 4, -1);
  add_qrow(f.model, {}, {}, cone_geq, '>', 0);
  factor.add(6, 6, 1);  // u^2 + x0^2 / 2 + 2 x1^2 <= 9, diagonal
  factor.add(0, 0, 0.5);
  factor.add(1, 1, 2);
  add_qrow(f.model, {}, {}, factor, '<', 9);
  cancel.add(0, 1, 1);  // x0 x1 - x1 x0 + x2 <= 1: terms that cancel, a linear row
  cancel.add(1, 0, -1);
  add_qrow(f.model, {2}, {1}, cancel, '<', 1);
  open.add(0, 0, 1);  // x0^2 <= 1e30: no row at all
  add_qrow(f.model, {}, {}, open, '<', 1e30);
  // (x0 - 1)^2 + x3^2 + 2 <= 2 t v: a rotated row whose rest has a minimum of 2.
  rotated_leq.add(0, 0, 1);
  rotated_leq.add(3, 3, 1);
  rotated_leq.add(5, 7, -2);
  add_qrow(f.model, {0}, {-2}, rotated_leq, '<', -3);
  // 3 v t - x1^2 - x2^2 >= 0, the product written in two halves.
  rotated_geq.add(7, 5, 1.5);
  rotated_geq.add(5, 7, 1.5);
  rotated_geq.add(1, 1, -1);
  rotated_geq.add(2, 2, -1);
  add_qrow(f.model, {}, {}, rotated_geq, '>', 0);
}

TEST(each_quadratic_row_becomes_a_cone_that_measures_its_slack) {
  Fixture f;
  quadratic_rows(f);
  const vln::Model &m = committed(f);
  const vln::ConicForm form = vln::conic_form(m);
  const vln::conic::Problem &p = form.problem;
  CHECK(!form.never_met);
  // Cones of dimension rank + 2 for the convex rows (5, 2, 3) and the rotated ones (2 + 1, 2),
  // 1 + rank (+ 1 where the rest has a positive minimum) for the cone rows.
  const std::vector<int> dims{7, 4, 4, 3, 5, 5, 4}, qrows{0, 1, 2, 3, 4, 7, 8};
  CHECK_EQ(form.cones.size(), dims.size());
  for (size_t c = 0; c < form.cones.size() && c < dims.size(); ++c) {
    CHECK_EQ(form.cones[c].qrow, qrows[c]);
    CHECK_EQ(form.cones[c].dim, dims[c]);
  }
  int cancelled = 0;
  for (const vln::RowSource &r : form.rows)
    if (r.origin == vln::Origin::kQuadraticRow) cancelled += r.index == 5 ? 1 : 100;
  CHECK_EQ(cancelled, 1);
  // s = b - Ax on a cone reads s_0^2 - |s_u|^2 = k sign (rhs - g(x)): k = 4 on a convex row's cone
  // (whose scale, |rhs| <= 9, is left as it is), 1/c on a cone row, 4/c on a rotated row; s_0 >= 0
  // wherever the row holds.
  const double k[] = {4.0, 4.0, 0.5, 0.25, 4.0, 2.0, 4.0 / 3.0};
  std::mt19937 rng(9);
  std::uniform_real_distribution<double> in(-3.0, 3.0), t(0.0, 10.0);
  for (int trial = 0; trial < 40; ++trial) {
    Eigen::VectorXd x(kColumns);
    for (int j = 0; j < 5; ++j) x[j] = in(rng);
    x[5] = t(rng);
    x[6] = in(rng);
    x[7] = 0.5 * t(rng);
    const Eigen::VectorXd s = p.b - p.A * x;
    for (size_t c = 0; c < form.cones.size() && c < dims.size(); ++c) {
      const vln::ConeSource &cone = form.cones[c];
      const vln::QConstr &q = m.qconstrs.items[static_cast<size_t>(cone.qrow)];
      const double sign = q.sense == VLN_GREATER_EQUAL ? -1.0 : 1.0;
      const double s0 = s[cone.first];
      const double su = s.segment(cone.first + 1, cone.dim - 1).squaredNorm();
      const double slack = sign * (q.rhs - row_value(q, x));
      const double err = std::fabs(s0 * s0 - su - k[c] * slack);
      if (err > 1e-9 * (1.0 + s0 * s0 + su))
        vlntest::report(__FILE__, __LINE__, "cone " + std::to_string(c) + " off its row");
      if (slack >= 0.0 && s0 < 0.0)
        vlntest::report(__FILE__, __LINE__, "cone " + std::to_string(c) + " holds below");
    }
  }
}

TEST(the_form_names_the_rows_semidefinite_only_within_rounding) {
  // x'Qx <= 1 with Q = [[1, 1], [1, 1]] - e I over columns within [-5, 5], a plain semidefinite
  // row beside it, and the same Q over two free columns. Scaled, the part dropped is S's least
  // eigenvalue, about -e, bounded by weights e on each column: within the box the row as written
  // exceeds its cone's form by at most e |x|^2 = 5e-9; over free columns by any amount.
  Fixture f;
  add_var(f.model, 0, -5, 5);
  add_var(f.model, 0, -5, 5);
  add_var(f.model, 0, -VLN_INFINITY, VLN_INFINITY);
  add_var(f.model, 0, -VLN_INFINITY, VLN_INFINITY);
  const Eigen::MatrixXd q{{1.0 - 1e-10, 1.0}, {1.0, 1.0 - 1e-10}};
  Terms rounded, plain, unboxed;
  rounded.add_form(q, 0, 1.0);
  plain.add_form(Eigen::MatrixXd{{1.0, 1.0}, {1.0, 1.0}}, 0, 1.0);
  unboxed.add_form(q, 2, 1.0);
  add_qrow(f.model, {}, {}, rounded, '<', 1);
  add_qrow(f.model, {}, {}, plain, '<', 1);
  add_qrow(f.model, {}, {}, unboxed, '<', 1);
  const vln::ConicForm form = vln::conic_form(committed(f));
  CHECK_EQ(form.within_rounding.size(), size_t{2});
  CHECK_EQ(form.cones.size(), size_t{3});
  if (form.within_rounding.size() != 2) return;
  const vln::RoundedRow &boxed = form.within_rounding[0], &far = form.within_rounding[1];
  CHECK_EQ(boxed.qrow, 0);
  CHECK(boxed.excess > 4e-9 && boxed.excess < 1e-8);
  CHECK(boxed.negligible(1e-6) && !boxed.negligible(1e-9));
  CHECK_EQ(far.qrow, 2);
  CHECK(!far.negligible(1e-6));
}

TEST(a_rounded_rows_reach_comes_from_every_row_that_bounds_its_columns) {
  // x'Qx <= 1 with Q = J - e I (e = 1e-10) over n columns without bounds of their own, whose cone
  // leaves out at most sum w_j x_j^2. How far its columns reach comes from the rows beside it: a
  // ball bounds sum x_j^2 as a whole (where the box around it would allow n times as much), a
  // definite form or a cone row with a bounded t bounds each column, and linear rows bound them
  // through each other.
  using Weights = Eigen::VectorXd;
  struct Case {
    const char *what;
    int n;
    double lb, ub;  // the columns' bounds
    void (*rows)(VLNmodel *, int);
    double (*excess)(const Weights &w);
  };
  const Case cases[] = {
      {"free columns", 2, -VLN_INFINITY, VLN_INFINITY, [](VLNmodel *, int) {},
       [](const Weights &) { return std::numeric_limits<double>::infinity(); }},
      {"a box", 2, -5, 5, [](VLNmodel *, int) {}, [](const Weights &w) { return 25 * w.sum(); }},
      {"a ball over 30 columns", 30, -VLN_INFINITY, VLN_INFINITY,
       [](VLNmodel *m, int n) {
         Terms ball;
         for (int j = 0; j < n; ++j) ball.add(j, j, 1.0);
         add_qrow(m, {}, {}, ball, '<', 25);
       },
       [](const Weights &w) { return 25 * w.maxCoeff(); }},
      {"a ball less a linear term, with a column beside it", 2, -VLN_INFINITY, VLN_INFINITY,
       [](VLNmodel *m, int) {  // (x0 - 1)^2 + x1^2 + y^2 <= 24 with y free
         add_var(m, 0, -VLN_INFINITY, VLN_INFINITY);
         Terms ball;
         for (int j = 0; j < 3; ++j) ball.add(j, j, 1.0);
         add_qrow(m, {0}, {-2}, ball, '<', 23);
       },
       [](const Weights &w) {  // x0 within 1 + sqrt 24, x1 within sqrt 24, |x|^2 <= (1 + sqrt 24)^2
         const double far = 1 + std::sqrt(24.0);
         return std::min(w[0] * far * far + w[1] * 24, w.maxCoeff() * far * far);
       }},
      {"a definite form", 2, -VLN_INFINITY, VLN_INFINITY,
       [](VLNmodel *m, int) {  // 2 x0^2 + 2 x0 x1 + 2 x1^2 <= 25: x_j^2 <= 25 (2/3)
         Terms form;
         form.add_form(Eigen::MatrixXd{{2.0, 1.0}, {1.0, 2.0}}, 0, 1.0);
         add_qrow(m, {}, {}, form, '<', 25);
       },
       [](const Weights &w) { return 25.0 * 2 / 3 * w.sum(); }},
      {"a cone row with t <= 5", 2, -VLN_INFINITY, VLN_INFINITY,
       [](VLNmodel *m, int) {  // x0^2 + x1^2 <= t^2
         add_var(m, 0, 0, 5);
         Terms cone;
         cone.add(0, 0, 1);
         cone.add(1, 1, 1);
         cone.add(2, 2, -1);
         add_qrow(m, {}, {}, cone, '<', 0);
       },
       [](const Weights &w) { return 25 * w.maxCoeff(); }},
      {"linear rows", 2, 0, VLN_INFINITY,
       [](VLNmodel *m, int) { add_row(m, {0, 1}, {1, 1}, '<', 5); },
       [](const Weights &w) { return 25 * w.sum(); }},
      {"an equality through a column's bounds", 2, -VLN_INFINITY, VLN_INFINITY,
       [](VLNmodel *m, int) {  // x0 = 2 y + 1 with y in [-2, 1]: x0 in [-3, 3]; x1 = x0
         add_var(m, 0, -2, 1);
         add_row(m, {0, 2}, {1, -2}, '=', 1);
         add_row(m, {0, 1}, {1, -1}, '=', 0);
       },
       [](const Weights &w) { return 9 * w.sum(); }},
  };
  for (const Case &c : cases) {
    Fixture f;
    for (int j = 0; j < c.n; ++j) add_var(f.model, 0, c.lb, c.ub);
    Terms q;
    q.add_form(ones_less(c.n, 1e-10), 0, 1.0);
    add_qrow(f.model, {}, {}, q, '<', 1);
    c.rows(f.model, c.n);
    const vln::ConicForm form = vln::conic_form(committed(f));
    const std::string what = c.what;
    if (form.within_rounding.size() != 1) {
      vlntest::report(__FILE__, __LINE__, what + ": not named");
      continue;
    }
    const double excess = form.within_rounding[0].excess;
    const double expected =
        c.excess(vln::PsdFactor(ones_less(c.n, 1e-10).sparseView()).dropped_weights());
    const bool right =
        std::isinf(expected) ? std::isinf(excess) : std::fabs(excess - expected) <= 1e-6 * expected;
    if (!right) vlntest::report(__FILE__, __LINE__, what + ": excess " + std::to_string(excess));
  }
}

TEST(columns_that_are_rounding_leave_the_cone_and_are_measured_where_their_bounds_reach) {
  // One row over x0, x1, x2 in [-5, 5] (x2 in [-5e3, 5e3] where a case says so) and y (or t), z in
  // [0, 10]. A column without a unit of its own in the form whose entries are rounding there
  // leaves the cone, a square of t, y or z so too; what they held is measured where the bounds
  // reach, a product split between its columns in the ratio of their reaches.
  enum class Kind { kConvex, kCone, kRotated };
  struct Case {
    const char *what;
    std::vector<std::array<double, 3>> terms;  // (i, j, v)
    char sense;
    double x2;  // x2's bound
    Kind kind;
    int dim;
    double excess;
  };
  const double e = 1e-13;
  const Case cases[] = {
      {"x0^2 + x1^2 - 1e-12 x2^2 <= 1",
       {{0, 0, 1}, {1, 1, 1}, {2, 2, -1e-12}},
       '<',
       5,
       Kind::kConvex,
       4,
       1e-12 * 25},
      {"x0^2 + x1^2 + 1e-15 x0 x2 <= 1",
       {{0, 0, 1}, {1, 1, 1}, {0, 2, 1e-15}},
       '<',
       5e3,
       Kind::kConvex,
       4,
       1e-15 * 5 * 5e3},
      {"t^2 - x0^2 - x1^2 >= 0, each square plus 1e-13",
       {{3, 3, 1 + e}, {0, 0, -1 + e}, {1, 1, -1 + e}, {2, 2, e}},
       '>',
       5,
       Kind::kCone,
       3,
       e * 25},
      {"x0^2 <= y z, each square less 1e-13",
       {{0, 0, 1 - e}, {3, 4, -1}, {3, 3, -e}, {4, 4, -e}, {2, 2, -e}},
       '<',
       5,
       Kind::kRotated,
       3,
       e * (100 + 100 + 25)},
  };
  for (const Case &c : cases) {
    Fixture f;
    for (int j = 0; j < 2; ++j) add_var(f.model, 0, -5, 5);
    add_var(f.model, 0, -c.x2, c.x2);
    for (int j = 0; j < 2; ++j) add_var(f.model, 0, 0, 10);
    Terms q;
    for (const auto &[a, b, v] : c.terms) q.add(static_cast<int>(a), static_cast<int>(b), v);
    add_qrow(f.model, {}, {}, q, c.sense, c.sense == '<' && c.kind == Kind::kConvex ? 1 : 0);
    const vln::ConicForm form = vln::conic_form(committed(f));
    const std::string what = c.what;
    if (form.cones.size() != 1 || form.within_rounding.size() != 1) {
      vlntest::report(__FILE__, __LINE__, what + ": no cone, or not named within rounding");
      continue;
    }
    const vln::ConeSource &cone = form.cones[0];
    const Kind kind = cone.rotated ? Kind::kConvex : cone.hyperbolic ? Kind::kRotated : Kind::kCone;
    if (kind != c.kind || cone.dim != c.dim)
      vlntest::report(__FILE__, __LINE__, what + ": cone of dimension " + std::to_string(cone.dim));
    const double excess = form.within_rounding[0].excess;
    if (!(std::fabs(excess - c.excess) <= 1e-9 * c.excess))
      vlntest::report(__FILE__, __LINE__, what + ": excess " + std::to_string(excess));
  }
}

TEST(a_factor_form_row_stays_sparse) {
  // y'y + x'Dx <= r over 2000 + 20 columns: a diagonal cone of 2022 rows, one term each.
  Fixture f;
  const int n = 2000, k = 20;
  Terms q;
  for (int j = 0; j < n + k; ++j) {
    add_var(f.model, 0, -VLN_INFINITY, VLN_INFINITY);
    q.add(j, j, j < n ? 0.01 + 1e-5 * j : 1.0);
  }
  add_qrow(f.model, {}, {}, q, '<', 0.04);
  const vln::ConicForm form = vln::conic_form(committed(f));
  CHECK_EQ(form.cones.size(), size_t{1});
  CHECK_EQ(form.problem.A.rows(), n + k + 2);
  CHECK_EQ(form.problem.A.nonZeros(), n + k);
}

TEST(rows_and_bounds_go_by_their_sides) {
  // Kept as lower <= expr <= upper without a range column (update mode 0).
  Fixture f(0);
  add_var(f.model, 1, -VLN_INFINITY, VLN_INFINITY);  // free: no row
  add_var(f.model, 0, -1, 2);                        // two rows
  add_var(f.model, 0, 0.5, 0.5);                     // fixed: one equality
  add_var(f.model, 0, 0, 1e20);                      // 1e20 is no bound: one row
  add_row(f.model, {0, 1}, {1, 1}, '<', 1);
  add_row(f.model, {0, 1}, {1, -1}, '>', -2);
  add_row(f.model, {1, 3}, {2, 1}, '=', 3);
  add_row(f.model, {0, 3}, {1, 1}, '<', 1e30);  // no side: no row
  const int ind[] = {0, 1};
  const double val[] = {1, 1};
  CHECK_EQ(VLNaddrangeconstr(f.model, 2, ind, val, -1, 4, nullptr), 0);
  const vln::Model &m = committed(f);
  const vln::ConicForm form = vln::conic_form(m);
  CHECK(!form.never_met);
  // The zero cone first (the fixed column, the equality row), then the nonnegative cone.
  const vln::conic::Problem &p = form.problem;
  CHECK_EQ(p.cones.size(), size_t{2});
  CHECK(p.cones[0].kind == vln::conic::ConeKind::kZero && p.cones[0].dim == 2);
  CHECK(p.cones[1].kind == vln::conic::ConeKind::kNonnegative && p.cones[1].dim == 7);
  CHECK_EQ(form.rows.size(), size_t{9});
  // A point meets a row or bound exactly where its cone rows do.
  std::mt19937 rng(10);
  std::uniform_real_distribution<double> in(-3.0, 3.0);
  for (int trial = 0; trial < 40; ++trial) {
    Eigen::VectorXd x(4);
    for (int j = 0; j < 4; ++j) x[j] = in(rng);
    const Eigen::VectorXd s = p.b - p.A * x;
    const std::vector<double> row = {x[0] + x[1], x[0] - x[1], 2 * x[1] + x[3], 0.0, x[0] + x[1]};
    const double lower[] = {-VLN_INFINITY, -2, 3, -VLN_INFINITY, -1},
                 upper[] = {1, VLN_INFINITY, 3, VLN_INFINITY, 4};
    const double lb[] = {-VLN_INFINITY, -1, 0.5, 0}, ub[] = {VLN_INFINITY, 2, 0.5, VLN_INFINITY};
    std::vector<int> met_rows(5, 1), met_cols(4, 1);
    for (size_t r = 0; r < form.rows.size(); ++r) {
      const vln::RowSource &src = form.rows[r];
      const bool holds = r < 2 ? std::fabs(s[static_cast<Eigen::Index>(r)]) < 1e-12
                               : s[static_cast<Eigen::Index>(r)] >= 0.0;
      (src.origin == vln::Origin::kColumn ? met_cols : met_rows)[static_cast<size_t>(src.index)] &=
          holds ? 1 : 0;
    }
    for (size_t i = 0; i < 5; ++i)
      CHECK_EQ(met_rows[i], row[i] >= lower[i] && row[i] <= upper[i] ? 1 : 0);
    for (size_t j = 0; j < 4; ++j) {
      const double v = x[static_cast<Eigen::Index>(j)];
      CHECK_EQ(met_cols[j], v >= lb[j] && v <= ub[j] ? 1 : 0);
    }
  }
}

TEST(a_side_that_can_never_be_met_makes_the_model_infeasible) {
  // (A bound at infinity on its closed end is refused when its column is added.)
  struct Case {
    const char *what;
    char sense;
    double rhs;
    bool quadratic;
  };
  const Case cases[] = {
      {"a row <= -inf", '<', -VLN_INFINITY, false},
      {"a row >= inf", '>', VLN_INFINITY, false},
      {"a quadratic row <= -inf", '<', -VLN_INFINITY, true},
      {"a concave quadratic row >= inf", '>', VLN_INFINITY, true},
  };
  for (const Case &c : cases) {
    Fixture f;
    add_var(f.model, 0, 0, 1);
    if (c.quadratic) {
      Terms q;
      q.add(0, 0, c.sense == '<' ? 1 : -1);
      add_qrow(f.model, {}, {}, q, c.sense, c.rhs);
    } else {
      add_row(f.model, {0}, {1}, c.sense, c.rhs);
    }
    if (!vln::conic_form(committed(f)).never_met)
      vlntest::report(__FILE__, __LINE__, std::string(c.what) + ": not found");
  }
}

TEST(a_quadratic_rows_multiplier_comes_from_its_cones_dual) {
  // At a point on each cone's boundary, the dual z_c = (1, -s_u / |s_u|) pairs with s; the
  // multiplier read back then gives the cone's whole term: qcpi grad g(x) = -sense A_c'z_c.
  Fixture f;
  quadratic_rows(f);
  for (int sense : {VLN_MINIMIZE, VLN_MAXIMIZE}) {
    CHECK_EQ(VLNsetintattr(f.model, "ModelSense", sense), 0);
    const vln::Model &m = committed(f);
    const vln::ConicForm form = vln::conic_form(m);
    const vln::conic::Problem &p = form.problem;
    // Each row's boundary along a ray from a point where it holds: x0..x4 near zero, t = v = 2.
    Eigen::VectorXd inside(kColumns);
    inside << 0.1, -0.2, 0.15, 0.05, -0.1, 2.0, 0.3, 2.0;
    for (const vln::ConeSource &cone : form.cones) {
      const vln::QConstr &q = m.qconstrs.items[static_cast<size_t>(cone.qrow)];
      const double sign = q.sense == VLN_GREATER_EQUAL ? -1.0 : 1.0;
      Eigen::VectorXd dir = Eigen::VectorXd::LinSpaced(kColumns, 1.0, -0.5);
      dir[5] = dir[7] = -0.25;  // towards a smaller t and v, where the cone rows tighten
      auto slack = [&](double a) { return sign * (q.rhs - row_value(q, inside + a * dir)); };
      double lo = 0.0, hi = 1.0;
      while (slack(hi) > 0.0) hi *= 2.0;
      for (int it = 0; it < 200; ++it) (slack(0.5 * (lo + hi)) > 0.0 ? lo : hi) = 0.5 * (lo + hi);
      const Eigen::VectorXd x = inside + lo * dir;
      const Eigen::VectorXd s = p.b - p.A * x;
      Eigen::VectorXd z = Eigen::VectorXd::Zero(p.A.rows());
      const Eigen::VectorXd su = s.segment(cone.first + 1, cone.dim - 1);
      z[cone.first] = 1.0;
      z.segment(cone.first + 1, cone.dim - 1) = -su / su.norm();
      const vln::ModelDuals d = vln::model_duals(m, form, x, z);
      const Eigen::VectorXd term = p.A.transpose() * z;
      Eigen::VectorXd grad = Eigen::VectorXd::Zero(kColumns);
      for (size_t k = 0; k < q.qval.size(); ++k) {
        grad[q.qrow[k]] += q.qval[k] * x[q.qcol[k]];
        grad[q.qcol[k]] += q.qval[k] * x[q.qrow[k]];
      }
      for (const auto &[j, c] : q.lin) grad[j] += c;
      const double qcpi = d.qcpi[static_cast<size_t>(cone.qrow)];
      const double fs = sense == VLN_MAXIMIZE ? -1.0 : 1.0;
      if ((qcpi * grad + fs * term).cwiseAbs().maxCoeff() > 1e-7 * term.cwiseAbs().maxCoeff())
        vlntest::report(
            __FILE__, __LINE__,
            "row " + std::to_string(cone.qrow) + ": multiplier " + std::to_string(qcpi));
      // The sign the sense and the row's direction give: at a minimum of a <= row, <= 0.
      CHECK(fs * sign * qcpi < 0.0);
    }
  }
}

TEST(rotated_rows_are_balanced_where_they_stand_once_one_is_far_out) {
  // x^2 <= y z for three pairs y, z >= 0 that stand at 1e9, 1e2 and (a rounding below zero) 1e12
  // apart: each cone's first row b y + z / b then has its two terms of one size. Where no pair is
  // beyond 1e4, no cone is balanced.
  Fixture f;
  add_var(f.model, 0, -VLN_INFINITY, VLN_INFINITY);
  for (int k = 0; k < 6; ++k) add_var(f.model, 0, 0, VLN_INFINITY);
  for (int k = 0; k < 3; ++k) {
    Terms t;
    t.add(0, 0, 1);
    t.add(1 + 2 * k, 2 + 2 * k, -1);
    add_qrow(f.model, {}, {}, t, '<', 0);
  }
  const vln::Model &m = committed(f);
  const vln::ConicForm plain = vln::conic_form(m);
  Eigen::VectorXd x(7);
  x << 1e-5, 1.0, 1e-9, 1.0, 1e-2, 1.0, -1e-12;
  const std::vector<double> balance = vln::cone_balances(m, plain, x);
  CHECK_EQ(balance.size(), 3u);
  const vln::ConicForm form = vln::conic_form(m, balance);
  CHECK_EQ(form.cones.size(), 3u);
  for (const vln::ConeSource &cone : form.cones) {
    std::vector<double> terms;
    for (int j = 0; j < form.problem.A.outerSize(); ++j)
      for (vln::conic::SparseMatrix::InnerIterator it(form.problem.A, j); it; ++it)
        if (it.row() == cone.first) terms.push_back(std::fabs(it.value() * x[j]));
    CHECK_EQ(terms.size(), 2u);
    if (terms.size() == 2 && std::fabs(terms[0] - terms[1]) > 1e-9 * terms[0])
      vlntest::report(__FILE__, __LINE__, "row " + std::to_string(cone.qrow) + " not balanced");
  }
  x[2] = 1e-3;
  x[6] = 1e-1;
  CHECK(vln::cone_balances(m, plain, x).empty());
}

}  // namespace

namespace {

// min t + (x0 - x1) / 2 s.t. (x0 - 1)^2 + x1^2 + 1 <= t^2 (a cone row), x0^2 + x1^2 <= 4 - x2,
// x2 fixed at 1.
void newton_fixture(Fixture &f) {
  add_var(f.model, 0.5, -VLN_INFINITY, VLN_INFINITY);   // x0
  add_var(f.model, -0.5, -VLN_INFINITY, VLN_INFINITY);  // x1
  add_var(f.model, 0, 1, 1);                            // x2
  add_var(f.model, 1, 0, VLN_INFINITY);                 // t
  Terms cone, ball;
  cone.add(0, 0, 1);
  cone.add(1, 1, 1);
  cone.add(3, 3, -1);
  add_qrow(f.model, {0}, {-2}, cone, '<', -2);
  ball.add(0, 0, 1);
  ball.add(1, 1, 1);
  add_qrow(f.model, {2}, {1}, ball, '<', 4);
}

}  // namespace

TEST(newton_steps_on_the_active_sides_reach_the_optimum_from_near_it) {
  // The optimum: with the ball inactive, t = s(a, b) = sqrt(a^2 + b^2 + 1) for a = x0 - 1, b = x1,
  // and (a - b) / 2 + s is least where a / s = -1/2, b / s = 1/2: s = sqrt(2), a = -b = -1/sqrt(2).
  // The Newton steps start near it, with the cone row and x2's bound taken as active.
  Fixture f;
  newton_fixture(f);
  const vln::Model &m = committed(f);
  const double r = 1.0 / std::sqrt(2.0);
  const std::vector<double> best{1.0 - r, r, 1.0, std::sqrt(2.0)};
  vln::ActiveSet active;
  active.rows.assign(0, 0);
  active.cols = {0, 0, 2, 0};
  active.qrows = {1, 0};
  // grad f = (1/2, -1/2, 0, 1) = qcpi grad g_0 + rc with grad g_0 = (2a, 2b, 0, -2t): qcpi =
  // -1 / (2t), and nothing is left for x2's bound.
  // A start as an interior point leaves it: off along the row's boundary by 3e-5, on the row
  // within rounding, the row's multiplier 1 % off.
  std::vector<double> x = best;
  x[0] += 3e-5, x[1] -= 2e-5;
  x[3] = std::sqrt((x[0] - 1.0) * (x[0] - 1.0) + x[1] * x[1] + 1.0);
  vln::ModelDuals d{{}, {0, 0, 0, 0}, {-1.0 / (2.0 * best[3]) * 1.01, 0.3}};
  for (int step = 0; step < 2; ++step) CHECK(vln::polish(m, active, x, d));
  for (size_t j = 0; j < 4; ++j) CHECK(std::fabs(x[j] - best[j]) < 1e-12);
  CHECK(std::fabs(d.qcpi[0] + 1.0 / (2.0 * best[3])) < 1e-12);
  CHECK_EQ(d.qcpi[1], 0.0);
  CHECK(std::fabs(d.rc[2]) < 1e-12);
}

TEST(a_direction_of_unbounded_descent_is_found_where_a_convex_rows_form_is_flat) {
  // min -x1 s.t. (x0 - x1)^2 + x0 <= 1: along (1, 1) the form is flat and the row's linear part
  // grows, so x1 is bounded; with the row's linear part -x1 instead it falls without end.
  for (double lin : {1.0, -1.0}) {
    Fixture f;
    add_var(f.model, 0, -VLN_INFINITY, VLN_INFINITY);
    add_var(f.model, -1, -VLN_INFINITY, VLN_INFINITY);
    Terms q;
    q.add(0, 0, 1);
    q.add(0, 1, -2);
    q.add(1, 1, 1);
    add_qrow(f.model, {lin > 0 ? 0 : 1}, {lin}, q, '<', 1);
    const vln::ConicForm form = vln::conic_form(committed(f));
    const vln::conic::Result r =
        vln::conic::solve(vln::recession_problem(form), vln::conic::Settings{});
    CHECK_EQ(r.status == vln::conic::Status::kSolved, lin < 0);
    if (lin < 0 && r.x.size() == 2) CHECK(r.x[1] > 0.0 && std::fabs(r.x[0] - r.x[1]) < 1e-6);
  }
}

TEST(the_sides_an_answer_holds_do_not_depend_on_units) {
  // min -x0 + x1 with x0 <= 1, x1 >= 0 and x0 + x1 <= 2, in columns of unit u and the objective
  // times o. An interior point's answer near the optimum, in the model's own units: the bounds
  // held with a slack of 3e-7 and a multiplier of 1, the row free with a slack of 1 and a
  // multiplier of 1e-9; the same sides are held whatever u and o are.
  struct Case {
    double u, o;
  };
  for (const Case c : {Case{1, 1}, Case{1e4, 1e-8}, Case{1e-4, 1e8}, Case{1e4, 1}, Case{1, 1e-8}}) {
    Fixture f;
    add_var(f.model, -c.o / c.u, 0, c.u);
    add_var(f.model, c.o / c.u, 0, VLN_INFINITY);
    add_row(f.model, {0, 1}, {1, 1}, '<', 2 * c.u);
    const vln::Model &m = committed(f);
    const vln::ConicForm form = vln::conic_form(m);
    const vln::conic::Problem &p = form.problem;
    Eigen::VectorXd x(2);
    x << c.u * (1 - 3e-7), c.u * 3e-7;
    const Eigen::VectorXd s = p.b - p.A * x;
    Eigen::VectorXd z(s.size());
    for (size_t k = 0; k < form.rows.size(); ++k) {
      const vln::RowSource &r = form.rows[k];
      const bool bound = r.origin == vln::Origin::kColumn && (r.index == 0) == (r.weight > 0.0);
      z[static_cast<Eigen::Index>(k)] = (bound ? 1.0 : 1e-9) * c.o / c.u;
    }
    const vln::ActiveSet a = vln::active_set(m, form, x, s, z);
    CHECK_EQ(a.cols[0], 1);
    CHECK_EQ(a.cols[1], -1);
    CHECK_EQ(a.rows[0], 0);
  }
}
