// Two-call reads that refuse data grown past their arrays, and the basis head and singular
// vectors kept after an LP solve.
#include <algorithm>
#include <cmath>
#include <vector>

#include "harness.hpp"

using vlntest::add_row;
using vlntest::add_var;
using vlntest::Fixture;
using vlntest::production_lp;

TEST(data_calls_refuse_arrays_smaller_than_the_data) {
  Fixture f;
  for (int k = 0; k < 3; ++k) add_var(f.model, 0, 0, 1);
  add_row(f.model, {0, 1, 2}, {1, 2, 3}, '<', 1);
  int ind[3] = {-7, -7, -7}, ti[1], tb[1];
  double val[3] = {-7, -7, -7};
  size_t nz = 2, beg[1];
  CHECK_FAILS(VLNXgetconstrs(f.model, &nz, beg, ind, val, 0, 1), VLN_ERROR_INVALID_ARGUMENT, f,
              "room for 2");
  CHECK(ind[0] == -7 && val[0] == -7.0);
  nz = 3;
  CHECK_EQ(VLNXgetconstrs(f.model, &nz, beg, ind, val, 0, 1), 0);
  CHECK(nz == 3 && ind[2] == 2 && val[2] == 3.0);
  nz = 0;
  CHECK_FAILS(VLNXgetvars(f.model, &nz, beg, ind, val, 1, 1), VLN_ERROR_INVALID_ARGUMENT, f,
              "room for 0");
  CHECK_EQ(VLNXgetvars(f.model, &nz, nullptr, nullptr, nullptr, 1, 1), 0);  // size call
  CHECK_EQ(nz, size_t{1});

  int types[] = {VLN_SOS_TYPE1}, sbeg[] = {0}, members[] = {0, 1, 2};
  double weights[] = {1, 2, 3};
  CHECK_EQ(VLNaddsos(f.model, 1, 3, types, sbeg, members, weights), 0);
  int count = 2;
  CHECK_FAILS(VLNgetsos(f.model, &count, ti, tb, ind, val, 0, 1), VLN_ERROR_INVALID_ARGUMENT, f,
              "members");
  count = 3;
  CHECK_EQ(VLNgetsos(f.model, &count, ti, tb, ind, val, 0, 1), 0);
  CHECK(count == 3 && ti[0] == VLN_SOS_TYPE1 && val[2] == 3.0);

  int qr[] = {0, 1}, qc[] = {0, 2};
  double qv[] = {1, 2};
  CHECK_EQ(VLNaddqconstr(f.model, 2, members, weights, 2, qr, qc, qv, '<', 4, "q"), 0);
  int ln = 2, qn = 2, qa[2], qb[2];
  double qx[2];
  CHECK_EQ(VLNgetqconstr(f.model, 0, &ln, ind, val, &qn, qa, qb, qx), 0);
  CHECK(ln == 2 && qn == 2 && qb[1] == 2);
  ln = 1;
  CHECK_FAILS(VLNgetqconstr(f.model, 0, &ln, ind, val, &qn, qa, qb, qx), VLN_ERROR_INVALID_ARGUMENT,
              f, "linear terms");
  ln = 2;
  qn = 1;
  CHECK_FAILS(VLNgetqconstr(f.model, 0, &ln, ind, val, &qn, qa, qb, qx), VLN_ERROR_INVALID_ARGUMENT,
              f, "quadratic terms");

  double xs[] = {0, 1, 2}, ys[] = {1, 0, 3}, p[] = {2, 1.5, 0, 1};
  CHECK_EQ(VLNaddgenconstrPWL(f.model, "pwl", 0, 1, 3, xs, ys), 0);
  CHECK_EQ(VLNaddgenconstrPoly(f.model, "poly", 0, 1, 4, p, ""), 0);
  CHECK_EQ(VLNupdatemodel(f.model), 0);
  int x = 0, y = 0, n = 2;
  double gx[4] = {-7, -7, -7, -7}, gy[4];
  CHECK_FAILS(VLNgetgenconstrPWL(f.model, 0, &x, &y, &n, gx, gy), VLN_ERROR_INVALID_ARGUMENT, f,
              "room for 2");
  CHECK(gx[0] == -7.0);
  CHECK_FAILS(VLNgetgenconstrPWL(f.model, 0, &x, &y, nullptr, gx, gy), VLN_ERROR_NULL_ARGUMENT, f,
              "Null count");
  n = 3;
  CHECK_EQ(VLNgetgenconstrPWL(f.model, 0, &x, &y, &n, gx, gy), 0);
  CHECK(n == 3 && gy[2] == 3.0 && x == 0 && y == 1);
  n = 3;
  CHECK_FAILS(VLNgetgenconstrPoly(f.model, 1, &x, &y, &n, gx), VLN_ERROR_INVALID_ARGUMENT, f,
              "room for 3");
  n = 4;
  CHECK_EQ(VLNgetgenconstrPoly(f.model, 1, &x, &y, &n, gx), 0);
  CHECK(n == 4 && gx[1] == 1.5);
}

TEST(basis_head_after_an_lp_solve_and_not_otherwise) {
  Fixture f;
  production_lp(f);
  CHECK_EQ(VLNupdatemodel(f.model), 0);
  int head[2] = {-1, -1};
  CHECK_FAILS(VLNgetBasisHead(f.model, head), VLN_ERROR_DATA_NOT_AVAILABLE, f, "No basis");
  CHECK_EQ(VLNoptimize(f.model), 0);
  CHECK_EQ(VLNgetBasisHead(f.model, head), 0);
  std::vector<int> got(head, head + 2);
  std::sort(got.begin(), got.end());
  CHECK(got == (std::vector<int>{1, 3}));  // y, and the slack of row 1 (2 columns + 1)
  // A change committed since drops the basis.
  add_row(f.model, {0}, {1}, '<', 10);
  CHECK_EQ(VLNupdatemodel(f.model), 0);
  int head3[3];
  CHECK_FAILS(VLNgetBasisHead(f.model, head3), VLN_ERROR_DATA_NOT_AVAILABLE, f, "No basis");
  double a[3], b[3];
  CHECK_FAILS(VLNsingularvectors(f.model, a, b), VLN_ERROR_DATA_NOT_AVAILABLE, f, "No basis");
  // A MIP solve keeps no basis either.
  CHECK_EQ(VLNsetcharattrelement(f.model, "VType", 1, VLN_INTEGER), 0);
  CHECK_EQ(VLNoptimize(f.model), 0);
  CHECK_FAILS(VLNgetBasisHead(f.model, head3), VLN_ERROR_DATA_NOT_AVAILABLE, f, "No basis");
}

TEST(singular_vectors_of_the_smallest_singular_value) {
  Fixture f;
  production_lp(f);
  CHECK_EQ(VLNoptimize(f.model), 0);
  int head[2];
  double v[2], u[2];
  CHECK_EQ(VLNgetBasisHead(f.model, head), 0);
  CHECK_EQ(VLNsingularvectors(f.model, v, u), 0);
  // The basis matrix in head order: column y = (1, 3), slack of row 1 = (0, 1).
  double bm[2][2];
  for (int k = 0; k < 2; ++k) {
    bm[0][k] = head[k] == 1 ? 1.0 : 0.0;
    bm[1][k] = head[k] == 1 ? 3.0 : 1.0;
  }
  double bv[2], btu[2], sigma = 0;
  for (int i = 0; i < 2; ++i) {
    bv[i] = bm[i][0] * v[0] + bm[i][1] * v[1];
    btu[i] = bm[0][i] * u[0] + bm[1][i] * u[1];
    sigma += bv[i] * u[i];
  }
  // The smallest eigenvalue of B^T B = [[10, 3], [3, 1]] (or its permutation) is sigma^2.
  double expected = std::sqrt((11.0 - std::sqrt(117.0)) / 2.0);
  CHECK_NEAR(sigma, expected);
  CHECK_NEAR(v[0] * v[0] + v[1] * v[1], 1.0);
  CHECK_NEAR(u[0] * u[0] + u[1] * u[1], 1.0);
  for (int i = 0; i < 2; ++i) {
    CHECK(std::fabs(bv[i] - sigma * u[i]) < 1e-9);
    CHECK(std::fabs(btu[i] - sigma * v[i]) < 1e-9);
  }
}

TEST(basis_queries_of_a_model_without_rows_need_no_solve) {
  Fixture f;
  add_var(f.model, 1, 0, 1);
  CHECK_EQ(VLNupdatemodel(f.model), 0);
  CHECK_EQ(VLNgetBasisHead(f.model, nullptr), 0);
  CHECK_EQ(VLNsingularvectors(f.model, nullptr, nullptr), 0);
}

TEST(objective_quadratic_terms_merge_repeated_pairs_in_order_of_first_appearance) {
  Fixture f;
  for (int k = 0; k < 4; ++k) add_var(f.model, 0, 0, 1);
  // Unsorted, with repeats inside one call and across calls.
  int r1[] = {2, 0, 2, 1, 0}, c1[] = {3, 1, 3, 1, 1};
  double v1[] = {1, 2, 3, 4, 5};
  CHECK_EQ(VLNaddqpterms(f.model, 5, r1, c1, v1), 0);
  int r2[] = {1, 3, 2}, c2[] = {1, 0, 3};
  double v2[] = {10, 20, 30};
  CHECK_EQ(VLNaddqpterms(f.model, 3, r2, c2, v2), 0);
  CHECK_EQ(VLNupdatemodel(f.model), 0);
  CHECK_EQ(f.num("NumQNZs"), 4);
  int n = 4, qr[4], qc[4];
  double qv[4];
  CHECK_EQ(VLNgetq(f.model, &n, qr, qc, qv), 0);
  CHECK(n == 4);
  CHECK(qr[0] == 2 && qc[0] == 3 && qv[0] == 34.0);
  CHECK(qr[1] == 0 && qc[1] == 1 && qv[1] == 7.0);
  CHECK(qr[2] == 1 && qc[2] == 1 && qv[2] == 14.0);
  CHECK(qr[3] == 3 && qc[3] == 0 && qv[3] == 20.0);
  // The whole objective replaced: increasing pairs are kept as given, repeats still merge.
  int r3[] = {0, 0, 1, 1}, c3[] = {0, 2, 1, 1};
  double v3[] = {1, 2, 3, 4};
  CHECK_EQ(VLNsetobjective(f.model, 0, 0.0, 0, nullptr, nullptr, 4, r3, c3, v3), 0);
  CHECK_EQ(VLNupdatemodel(f.model), 0);
  CHECK_EQ(f.num("NumQNZs"), 3);
  n = 4;
  CHECK_EQ(VLNgetq(f.model, &n, qr, qc, qv), 0);
  CHECK(n == 3 && qr[2] == 1 && qc[2] == 1 && qv[2] == 7.0 && qc[1] == 2);
}
