// Term merging, name look-ups, copies, queries of every constraint kind, file-name checks.
#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include "harness.hpp"

using vlntest::Fixture;

TEST(clean_merges_repeated_terms_and_reports_nan) {
  int n = 5;
  int ind[] = {3, 1, 3, 2, 1};
  double val[] = {1, 2, 3, 4, 5};
  CHECK_EQ(VLNclean2(&n, ind, val), 0);
  CHECK_EQ(n, 3);
  CHECK(ind[0] == 3 && ind[1] == 1 && ind[2] == 2);
  CHECK(val[0] == 4 && val[1] == 7 && val[2] == 4);
  int q = 4;
  int r[] = {0, 1, 0, 0}, c[] = {1, 0, 1, 0};
  double qv[] = {1, 2, 3, 4};
  CHECK_EQ(VLNclean3(&q, r, c, qv), 0);
  CHECK_EQ(q, 3);  // (0,1) merged; (1,0) stays a separate pair
  CHECK(qv[0] == 4 && qv[1] == 2 && qv[2] == 4);
  int m = 2;
  int mi[] = {0, 0};
  double mv[] = {1.0, std::nan("")};
  CHECK(VLNclean2checknan(&m, mi, mv) != 0);
  CHECK_EQ(m, 2);
  int mq = 1;
  CHECK(VLNclean3checknan(&mq, mi, mi, mv + 1) != 0);
  CHECK_EQ(VLNclean2checknan(&n, ind, val), 0);
  int zero = 0;
  CHECK_EQ(VLNclean2(&zero, nullptr, nullptr), 0);
  CHECK(VLNclean2(nullptr, ind, val) != 0);
}

// Rows long and short, in order, out of order, with and without repeats: each cleaned row equals
// the first-seen-order merge of a plain reference, and a row without repeats keeps its arrays.
TEST(clean_keeps_rows_without_repeats_and_merges_the_others_in_first_seen_order) {
  auto reference = [](const std::vector<int> &ind, const std::vector<double> &val) {
    std::vector<int> ri;
    std::vector<double> rv;
    for (size_t i = 0; i < ind.size(); ++i) {
      size_t at = 0;
      while (at < ri.size() && ri[at] != ind[i]) ++at;
      if (at < ri.size()) {
        rv[at] += val[i];
      } else {
        ri.push_back(ind[i]);
        rv.push_back(val[i]);
      }
    }
    return std::make_pair(ri, rv);
  };
  auto row = [](int n, int step, int start) {
    std::vector<int> ind;
    for (int i = 0; i < n; ++i) ind.push_back(((start + i * step) % n + n) % n);
    return ind;
  };
  struct Case {
    const char *what;
    std::vector<int> ind;
  } cases[] = {
      {"short, increasing", row(5, 1, 0)},
      {"short, out of order", row(5, -1, 4)},
      {"short, repeated", {3, 1, 3, 2, 1}},
      {"long, increasing", row(40, 1, 0)},
      {"long, out of order", row(40, 7, 3)},
      {"long, one repeat far apart",
       [&] {
         std::vector<int> r = row(30, 11, 0);
         r.push_back(r.front());
         return r;
       }()},
      {"long, increasing then a repeat",
       [&] {
         std::vector<int> r = row(20, 1, 0);
         r.push_back(19);
         return r;
       }()},
      {"long, all one column", std::vector<int>(20, 7)},
  };
  for (const Case &c : cases) {
    std::vector<int> ind = c.ind;
    std::vector<double> val;
    for (size_t i = 0; i < ind.size(); ++i) val.push_back(0.5 + static_cast<double>(i));
    auto [want_ind, want_val] = reference(ind, val);
    int n = static_cast<int>(ind.size());
    CHECK_EQ(VLNclean2checknan(&n, ind.data(), val.data()), 0);
    CHECK_EQ(n, static_cast<int>(want_ind.size()));
    bool same = true;
    for (int k = 0; k < n; ++k) same = same && ind[k] == want_ind[k] && val[k] == want_val[k];
    if (!same) std::fprintf(stderr, "case: %s\n", c.what);
    CHECK(same);
  }
}

TEST(names_are_found_for_committed_objects_only) {
  Fixture f;
  const char *names[] = {"x", "y"};
  CHECK_EQ(VLNaddvars(f.model, 2, 0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                      names),
           0);
  CHECK_EQ(VLNaddconstr(f.model, 0, nullptr, nullptr, '<', 0, "row"), 0);
  int i = 99;
  CHECK_EQ(VLNgetvarbyname(f.model, "y", &i), 0);
  CHECK_EQ(i, -1);
  CHECK_EQ(VLNupdatemodel(f.model), 0);
  CHECK_EQ(VLNgetvarbyname(f.model, "y", &i), 0);
  CHECK_EQ(i, 1);
  CHECK_EQ(VLNgetconstrbyname(f.model, "row", &i), 0);
  CHECK_EQ(i, 0);
  CHECK_EQ(VLNgetvarbyname(f.model, "Y", &i), 0);
  CHECK_EQ(i, -1);
}

TEST(name_look_ups_follow_renames_deletions_and_repeated_names) {
  Fixture f;
  const char *names[] = {"a", "b", "a", "c"};
  CHECK_EQ(VLNaddvars(f.model, 4, 0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                      names),
           0);
  CHECK_EQ(VLNupdatemodel(f.model), 0);
  struct Step {
    const char *what;
    int (*change)(VLNmodel *);
    const char *name;
    int index;
  } steps[] = {
      {"first of a repeated name", nullptr, "a", 0},
      {"renamed, old name", [](VLNmodel *m) { return VLNsetstrattrelement(m, "VarName", 1, "d"); },
       "b", -1},
      {"renamed, new name", nullptr, "d", 1},
      {"first one deleted",
       [](VLNmodel *m) {
         int k = 0;
         return VLNdelvars(m, 1, &k);
       },
       "a", 1},
      {"renumbered", nullptr, "c", 2},
  };
  for (const Step &s : steps) {
    if (s.change != nullptr) {
      CHECK_EQ(s.change(f.model), 0);
      CHECK_EQ(VLNupdatemodel(f.model), 0);
    }
    int i = 99;
    CHECK_EQ(VLNgetvarbyname(f.model, s.name, &i), 0);
    if (i != s.index)
      vlntest::report(__FILE__, __LINE__, std::string(s.what) + ": " + std::to_string(i));
  }
}

TEST(copy_is_independent_and_uses_the_given_environment) {
  Fixture f;
  int j[] = {0, 1};
  double v[] = {1, 2};
  CHECK_EQ(VLNaddvars(f.model, 2, 0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                      nullptr),
           0);
  CHECK_EQ(VLNaddconstr(f.model, 2, j, v, '=', 3, "c"), 0);
  CHECK_EQ(VLNsetintparam(f.env, "Threads", 3), 0);
  VLNmodel *copy = nullptr;
  CHECK_EQ(VLNcopymodeltoenv(f.model, f.env, &copy), 0);  // pending changes travel along
  int n = 0, t = 0;
  CHECK_EQ(VLNgetintattr(copy, "NumNZs", &n), 0);
  CHECK_EQ(n, 0);
  CHECK_EQ(VLNupdatemodel(copy), 0);
  CHECK_EQ(VLNgetintattr(copy, "NumNZs", &n), 0);
  CHECK_EQ(n, 2);
  CHECK_EQ(VLNgetintparam(VLNgetenv(copy), "Threads", &t), 0);
  CHECK_EQ(t, 3);
  int zero = 0;
  CHECK_EQ(VLNdelvars(copy, 1, &zero), 0);
  CHECK_EQ(VLNupdatemodel(copy), 0);
  CHECK_EQ(VLNupdatemodel(f.model), 0);
  CHECK_EQ(f.num("NumVars"), 2);
  CHECK_EQ(VLNfreemodel(copy), 0);
}

TEST(general_constraints_round_trip) {
  Fixture f;
  CHECK_EQ(VLNaddvars(f.model, 4, 0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                      nullptr),
           0);
  int ops[] = {1, 2, 3};
  double pts[] = {0, 1, 2};
  CHECK_EQ(VLNaddgenconstrMin(f.model, "mn", 0, 3, ops, 2.5), 0);
  CHECK_EQ(VLNaddgenconstrNorm(f.model, nullptr, 0, 2, ops, 2.0), 0);
  CHECK_EQ(VLNaddgenconstrIndicator(f.model, "ind", 3, 0, 2, ops, pts + 1, '>', 1.5), 0);
  CHECK_EQ(VLNaddgenconstrPWL(f.model, "pwl", 1, 2, 3, pts, pts), 0);
  CHECK_EQ(VLNaddgenconstrPow(f.model, "pow", 1, 2, 3.0, "FuncPieces=2"), 0);
  int code[] = {VLN_OPCODE_PLUS, VLN_OPCODE_VARIABLE, VLN_OPCODE_CONSTANT}, par[] = {-1, 0, 0};
  double data[] = {-1, 1, 4.0};
  CHECK_EQ(VLNaddgenconstrNL(f.model, "nl", 0, 3, code, data, par), 0);
  CHECK_EQ(VLNupdatemodel(f.model), 0);
  CHECK_EQ(f.num("NumGenConstrs"), 6);
  int res = -9, n = 0, out[3] = {};
  double k = 0;
  CHECK_EQ(VLNgetgenconstrMin(f.model, 0, &res, &n, nullptr, &k), 0);
  CHECK_EQ(VLNgetgenconstrMin(f.model, 0, nullptr, nullptr, out, nullptr), 0);
  CHECK(res == 0 && n == 3 && k == 2.5 && out[2] == 3);
  CHECK_EQ(VLNgetgenconstrNorm(f.model, 1, &res, &n, out, &k), 0);
  CHECK(n == 2 && k == 2.0);
  int bv = 0, bval = 9;
  char s = 0;
  double rhs = 0, vals[2];
  CHECK_EQ(VLNgetgenconstrIndicator(f.model, 2, &bv, &bval, &n, out, vals, &s, &rhs), 0);
  CHECK(bv == 3 && bval == 0 && n == 2 && s == '>' && rhs == 1.5 && vals[1] == 2.0);
  int x = 0, y = 0;
  double a = 0, xs[3];
  n = 3;  // the capacity of xs
  CHECK_EQ(VLNgetgenconstrPWL(f.model, 3, &x, &y, &n, xs, nullptr), 0);
  CHECK(x == 1 && y == 2 && n == 3 && xs[2] == 2.0);
  CHECK_EQ(VLNgetgenconstrPow(f.model, 4, &x, &y, &a), 0);
  CHECK_EQ(a, 3.0);
  int oc[3], op[3];
  double od[3];
  CHECK_EQ(VLNgetgenconstrNL(f.model, 5, &res, &n, oc, od, op), 0);
  CHECK(n == 3 && oc[2] == VLN_OPCODE_CONSTANT && od[2] == 4.0 && op[1] == 0);
  CHECK_FAILS(VLNgetgenconstrMax(f.model, 0, &res, &n, nullptr, &k), VLN_ERROR_INVALID_ARGUMENT, f,
              "MIN");
  CHECK_FAILS(VLNgetgenconstrAbs(f.model, 6, &x, &y), VLN_ERROR_INDEX_OUT_OF_RANGE, f, "6");
  int badpar[] = {-1, 5, 0};
  CHECK_FAILS(VLNaddgenconstrNL(f.model, "bad", 0, 3, code, data, badpar),
              VLN_ERROR_INVALID_NONLINEAR_EXPRESSION, f, "parent");
}

TEST(matrix_quadratic_and_sos_queries) {
  Fixture f;
  CHECK_EQ(VLNaddvars(f.model, 3, 0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                      nullptr),
           0);
  int a[] = {0, 2, 0}, b[] = {1, 2};
  double av[] = {1, 2, 3}, bv[] = {4, 5};
  CHECK_EQ(VLNaddconstr(f.model, 3, a, av, '<', 1, nullptr), 0);  // x0 repeated: 1 + 3
  CHECK_EQ(VLNaddconstr(f.model, 2, b, bv, '>', 1, nullptr), 0);
  int cr[] = {1}, cc[] = {0};
  double cv[] = {7};
  CHECK_EQ(VLNchgcoeffs(f.model, 1, cr, cc, cv), 0);
  CHECK_EQ(VLNupdatemodel(f.model), 0);
  CHECK_EQ(f.num("NumNZs"), 5);
  size_t nz = 0, beg[2];
  int ind[5];
  double val[5];
  CHECK_EQ(VLNXgetconstrs(f.model, &nz, nullptr, nullptr, nullptr, 1, 1), 0);
  CHECK_EQ(nz, size_t{3});
  CHECK_EQ(VLNXgetvars(f.model, &nz, beg, ind, val, 0, 1), 0);
  CHECK(nz == 2 && ind[0] == 0 && val[0] == 4.0 && ind[1] == 1 && val[1] == 7.0);
  CHECK_FAILS(VLNgetconstrs(f.model, nullptr, nullptr, nullptr, nullptr, 0, 3),
              VLN_ERROR_NULL_ARGUMENT, f, "Null");
  int inz = 0;
  CHECK_FAILS(VLNgetconstrs(f.model, &inz, nullptr, nullptr, nullptr, 1, 2),
              VLN_ERROR_INDEX_OUT_OF_RANGE, f, "range");
  // quadratic objective: replaced by setobjective, extended by addqpterms, read with a capacity
  int qr[] = {0, 1}, qc[] = {0, 2};
  double qv[] = {1, 2};
  CHECK_EQ(VLNsetobjective(f.model, VLN_MAXIMIZE, 1.0, 1, a, av, 2, qr, qc, qv), 0);
  CHECK_EQ(VLNaddqpterms(f.model, 1, qr, qc, qv), 0);
  int cap = 1, r[2], c[2];
  double v[2];
  CHECK_EQ(VLNgetq(f.model, &cap, r, c, v), 0);
  CHECK(cap == 1 && r[0] == 0 && v[0] == 2.0);
  cap = 0;
  CHECK_EQ(VLNgetq(f.model, &cap, nullptr, nullptr, nullptr), 0);
  CHECK_EQ(cap, 2);
  CHECK_EQ(VLNdelq(f.model), 0);
  CHECK_EQ(f.num("NumQNZs"), 0);
  CHECK_EQ(f.num("ModelSense"), VLN_MAXIMIZE);
  // quadratic constraint, SOS, piecewise-linear and nonlinear objective
  CHECK_EQ(VLNaddqconstr(f.model, 1, a, av, 2, qr, qc, qv, '<', 4, "qc"), 0);
  int ln = 0, qn = 0;
  CHECK_EQ(VLNgetqconstr(f.model, 0, &ln, nullptr, nullptr, &qn, nullptr, nullptr, nullptr), 0);
  CHECK(ln == 1 && qn == 2);
  int types[] = {2}, sbeg[] = {0};
  CHECK_EQ(VLNaddsos(f.model, 1, 3, types, sbeg, a, av), VLN_ERROR_DUPLICATES);
  CHECK_EQ(VLNaddsos(f.model, 1, 2, types, sbeg, b, bv), 0);
  int mem = 2, st[1], sb[1], si[2];  // mem: the capacity of si and sw
  double sw[2];
  CHECK_EQ(VLNgetsos(f.model, &mem, st, sb, si, sw, 0, 1), 0);
  CHECK(mem == 2 && st[0] == 2 && si[1] == 2 && sw[1] == 5.0);
  double px[] = {0, 1, 2}, py[] = {0, 1, 4};
  CHECK_EQ(VLNsetpwlobj(f.model, 1, 3, px, py), 0);
  int np = 0;
  double gx[3], gy[3];
  CHECK_EQ(VLNgetpwlobj(f.model, 1, &np, gx, gy), 0);
  CHECK(np == 3 && gy[2] == 4.0);
  double down[] = {2, 1, 0};
  CHECK_EQ(VLNsetpwlobj(f.model, 1, 3, down, py), VLN_ERROR_INVALID_PIECEWISE_OBJ);
  int code[] = {VLN_OPCODE_SQRT, VLN_OPCODE_VARIABLE}, par[] = {-1, 0};
  double data[] = {-1, 2};
  CHECK_EQ(VLNsetnlobj(f.model, 2, code, data, par), 0);
  int nn = 0;
  CHECK_EQ(VLNgetnlobj(f.model, &nn, nullptr, nullptr, nullptr), 0);
  CHECK_EQ(nn, 2);
  CHECK_EQ(VLNdelnlobj(f.model), 0);
  CHECK_EQ(VLNgetnlobj(f.model, &nn, nullptr, nullptr, nullptr), 0);
  CHECK_EQ(nn, 0);
}

TEST(file_names_are_classified_by_suffix) {
  struct Case {
    const char *name;
    int model, attr;
  } cases[] = {{"a.lp", 1, 0},   {"a.MPS.gz", 1, 0}, {"dir/a.sol", 0, 1}, {"a.mst.bz2", 0, 1},
               {"a.txt", 0, 0},  {".lp", 0, 0},      {"", 0, 0},          {"a.rlp.gz", 1, 0},
               {"a.json", 0, 1}, {"a.prm", 0, 0},    {"a.attr", 0, 1},    {"dir/.mps", 0, 0}};
  for (const Case &c : cases) {
    CHECK_EQ(VLNismodelfile(c.name), c.model);
    CHECK_EQ(VLNisattrfile(c.name), c.attr);
  }
  CHECK_EQ(VLNismodelfile(nullptr), 0);
}
