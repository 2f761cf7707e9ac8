// Pending additions and deletions, provisional indices, range columns and the commit order.
#include <string>
#include <vector>

#include "harness.hpp"

using vlntest::Fixture;

static std::string var_name(Fixture &f, int j) {
  char *s = nullptr;
  int rc = VLNgetstrattrelement(f.model, "VarName", j, &s);
  return rc == 0 && s != nullptr ? s : "<error>";
}

static std::vector<std::string> var_names(Fixture &f) {
  std::vector<std::string> out;
  for (int j = 0; j < f.num("NumVars"); ++j) out.push_back(var_name(f, j));
  return out;
}

static void add_var(Fixture &f, const char *name) {
  CHECK_EQ(VLNaddvar(f.model, 0, nullptr, nullptr, 0.0, 0.0, 10.0, 'C', name), 0);
}

TEST(additions_are_pending_until_update) {
  Fixture f;
  add_var(f, "a");
  add_var(f, "b");
  CHECK_EQ(f.num("NumVars"), 0);
  int one = 1;
  double c = 1.0;
  // The pending columns have provisional indices 0 and 1 that every call accepts.
  CHECK_EQ(VLNaddconstr(f.model, 1, &one, &c, '<', 4.0, "r0"), 0);
  CHECK_EQ(f.num("NumConstrs"), 0);
  CHECK_EQ(VLNupdatemodel(f.model), 0);
  CHECK_EQ(f.num("NumVars"), 2);
  CHECK_EQ(f.num("NumConstrs"), 1);
  CHECK_EQ(f.num("NumNZs"), 1);
  double v = 0;
  CHECK_EQ(VLNgetcoeff(f.model, 0, 1, &v), 0);
  CHECK_EQ(v, 1.0);
}

TEST(commit_order_survivors_then_additions_then_range_columns) {
  Fixture f;
  for (const char *n : {"a", "b", "c"}) add_var(f, n);
  CHECK_EQ(VLNupdatemodel(f.model), 0);
  int idx[] = {0, 1};
  double val[] = {1.0, 1.0};
  add_var(f, "d");                                                        // provisional 3
  CHECK_EQ(VLNaddrangeconstr(f.model, 2, idx, val, 1.0, 5.0, "rng"), 0);  // counted: a column
  add_var(f, "e");                                                        // provisional 4
  int del = 1;
  CHECK_EQ(VLNdelvars(f.model, 1, &del), 0);
  CHECK_EQ(f.num("NumVars"), 3);
  CHECK_EQ(VLNupdatemodel(f.model), 0);
  std::vector<std::string> want = {"a", "c", "d", "e", ""};
  CHECK(var_names(f) == want);
  // The range row became  a - r = 0  with r in [1, 5] on the last column.
  double lb = 0, ub = 0, coef = 0;
  char sense = 0;
  CHECK_EQ(VLNgetdblattrelement(f.model, "LB", 4, &lb), 0);
  CHECK_EQ(VLNgetdblattrelement(f.model, "UB", 4, &ub), 0);
  CHECK_EQ(lb, 1.0);
  CHECK_EQ(ub, 5.0);
  CHECK_EQ(VLNgetcharattrelement(f.model, "Sense", 0, &sense), 0);
  CHECK_EQ(sense, '=');
  CHECK_EQ(VLNgetcoeff(f.model, 0, 4, &coef), 0);
  CHECK_EQ(coef, -1.0);
  CHECK_EQ(VLNgetcoeff(f.model, 0, 0, &coef), 0);
  CHECK_EQ(coef, 1.0);
}

TEST(range_column_only_when_counted) {
  // (update mode, lower, upper) -> range column created?, sense of the row, its rhs
  struct Case {
    int mode;
    double lo, up;
    bool column;
    char sense;
    double rhs;
  } cases[] = {
      {1, 1.0, 5.0, true, '=', 0.0},    {1, -1e25, 1e25, true, '=', 0.0},
      {1, -1e25, 5.0, false, '<', 5.0}, {1, 1.0, 1e25, false, '>', 1.0},
      {0, 1.0, 5.0, false, '<', 5.0},   {0, -1e25, 1e25, false, '<', VLN_INFINITY},
  };
  for (const Case &c : cases) {
    Fixture f(c.mode);
    add_var(f, "x");
    CHECK_EQ(VLNupdatemodel(f.model), 0);
    int j = 0;
    double one = 1.0;
    CHECK_EQ(VLNaddrangeconstr(f.model, 1, &j, &one, c.lo, c.up, nullptr), 0);
    CHECK_EQ(VLNupdatemodel(f.model), 0);
    CHECK_EQ(f.num("NumVars"), c.column ? 2 : 1);
    char s = 0;
    double rhs = -1;
    CHECK_EQ(VLNgetcharattrelement(f.model, "Sense", 0, &s), 0);
    CHECK_EQ(VLNgetdblattrelement(f.model, "RHS", 0, &rhs), 0);
    CHECK_EQ(s, c.sense);
    CHECK_EQ(rhs, c.rhs);
  }
}

TEST(range_column_is_created_even_if_its_row_is_deleted_before_update) {
  Fixture f;
  add_var(f, "x");
  CHECK_EQ(VLNupdatemodel(f.model), 0);
  int j = 0;
  double one = 1.0;
  CHECK_EQ(VLNaddrangeconstr(f.model, 1, &j, &one, 0.0, 1.0, nullptr), 0);
  int row = 0;
  CHECK_EQ(VLNdelconstrs(f.model, 1, &row), 0);  // a provisional index
  CHECK_EQ(VLNupdatemodel(f.model), 0);
  CHECK_EQ(f.num("NumConstrs"), 0);
  CHECK_EQ(f.num("NumVars"), 2);
  CHECK_EQ(f.num("NumNZs"), 0);
}

TEST(deletions_refer_to_numbering_before_commit_and_remap_references) {
  Fixture f;
  for (const char *n : {"a", "b", "c", "d"}) add_var(f, n);
  int ind[] = {0, 1, 2, 3};
  double val[] = {1, 2, 3, 4};
  CHECK_EQ(VLNaddconstr(f.model, 4, ind, val, '<', 10.0, "r0"), 0);
  CHECK_EQ(VLNaddconstr(f.model, 2, ind + 2, val + 2, '>', 1.0, "r1"), 0);
  int qr[] = {1, 3}, qc[] = {3, 3};
  double qv[] = {5.0, 6.0};
  CHECK_EQ(VLNaddqpterms(f.model, 2, qr, qc, qv), 0);
  CHECK_EQ(VLNaddgenconstrMax(f.model, "g", 3, 3, ind, 0.0), 0);
  CHECK_EQ(VLNupdatemodel(f.model), 0);
  // Two deletions in one commit, both in the old numbering; a repeat is harmless.
  int d1 = 1, d3 = 3, r0 = 0;
  CHECK_EQ(VLNdelvars(f.model, 1, &d1), 0);
  CHECK_EQ(VLNdelvars(f.model, 1, &d3), 0);
  CHECK_EQ(VLNdelvars(f.model, 1, &d1), 0);
  CHECK_EQ(VLNdelconstrs(f.model, 1, &r0), 0);
  CHECK_EQ(VLNupdatemodel(f.model), 0);
  CHECK(var_names(f) == (std::vector<std::string>{"a", "c"}));
  CHECK_EQ(f.num("NumConstrs"), 1);
  int nz = 0, beg = 0, rind[4];
  double rval[4];
  CHECK_EQ(VLNgetconstrs(f.model, &nz, &beg, rind, rval, 0, 1), 0);
  CHECK_EQ(nz, 1);  // r1 keeps c (now 1); d is gone
  CHECK_EQ(rind[0], 1);
  CHECK_EQ(rval[0], 3.0);
  CHECK_EQ(f.num("NumQNZs"), 0);  // every quadratic term touched b or d
  int res = 7, n = 0, ops[4];
  double cst = 1;
  CHECK_EQ(VLNgetgenconstrMax(f.model, 0, &res, &n, nullptr, &cst), 0);
  CHECK_EQ(res, -1);  // the resultant d was deleted; the constraint keeps its place
  CHECK_EQ(n, 2);
  CHECK_EQ(VLNgetgenconstrMax(f.model, 0, nullptr, nullptr, ops, nullptr), 0);
  CHECK_EQ(ops[0], 0);
  CHECK_EQ(ops[1], 1);
}

TEST(deleting_a_pending_object_drops_it) {
  Fixture f;
  add_var(f, "a");
  add_var(f, "b");
  int p = 1;
  CHECK_EQ(VLNdelvars(f.model, 1, &p), 0);
  CHECK_EQ(VLNupdatemodel(f.model), 0);
  CHECK(var_names(f) == (std::vector<std::string>{"a"}));
  int bad = 5;
  CHECK_FAILS(VLNdelvars(f.model, 1, &bad), VLN_ERROR_INDEX_OUT_OF_RANGE, f, "out of range");
}

TEST(attribute_writes_take_effect_at_update) {
  Fixture f;
  add_var(f, "x");
  CHECK_EQ(VLNsetdblattrelement(f.model, "UB", 0, 3.0), 0);  // on a pending column
  CHECK_EQ(VLNupdatemodel(f.model), 0);
  double ub = 0;
  CHECK_EQ(VLNgetdblattrelement(f.model, "UB", 0, &ub), 0);
  CHECK_EQ(ub, 3.0);
  CHECK_EQ(VLNsetdblattrelement(f.model, "UB", 0, 4.0), 0);
  CHECK_EQ(VLNsetdblattrelement(f.model, "UB", 0, 5.0), 0);
  CHECK_EQ(VLNgetdblattrelement(f.model, "UB", 0, &ub), 0);
  CHECK_EQ(ub, 3.0);
  CHECK_EQ(VLNsetstrattr(f.model, "ModelName", "renamed"), 0);
  CHECK_EQ(VLNupdatemodel(f.model), 0);
  CHECK_EQ(VLNgetdblattrelement(f.model, "UB", 0, &ub), 0);
  CHECK_EQ(ub, 5.0);  // the last write wins
  char *name = nullptr;
  CHECK_EQ(VLNgetstrattr(f.model, "ModelName", &name), 0);
  CHECK(name != nullptr && std::string(name) == "renamed");
}

TEST(update_mode_is_latched_until_the_next_commit) {
  Fixture f(1);
  add_var(f, "x");  // reads update mode 1
  CHECK_EQ(VLNsetintparam(VLNgetenv(f.model), "UpdateMode", 0), 0);
  int j = 0;
  double one = 1.0;
  CHECK_EQ(VLNaddrangeconstr(f.model, 1, &j, &one, 0.0, 1.0, nullptr), 0);
  CHECK_EQ(VLNupdatemodel(f.model), 0);
  CHECK_EQ(f.num("NumVars"), 2);  // still mode 1 for this batch of changes
  CHECK_EQ(VLNaddrangeconstr(f.model, 1, &j, &one, 0.0, 1.0, nullptr), 0);
  CHECK_EQ(VLNupdatemodel(f.model), 0);
  CHECK_EQ(f.num("NumVars"), 2);  // mode 0 now: no range column
}

TEST(a_refused_bulk_row_call_stores_no_row) {
  Fixture f;
  add_var(f, "a");
  add_var(f, "b");
  const int beg[] = {0, 1};
  const int ind[] = {0, 1};
  const char sense[] = {'<', '<'};
  const double rhs[] = {1.0, 2.0};
  // The second row's coefficient is infinite; the first row must not be stored either.
  const double bad[] = {1.0, 1e101};
  CHECK(VLNaddconstrs(f.model, 2, 2, beg, ind, bad, sense, rhs, nullptr) != 0);
  const double good[] = {1.0, 2.0};
  CHECK_EQ(VLNaddconstrs(f.model, 2, 2, beg, ind, good, sense, rhs, nullptr), 0);
  CHECK_EQ(VLNupdatemodel(f.model), 0);
  CHECK_EQ(f.num("NumConstrs"), 2);
}

TEST(a_deleted_column_inside_a_tree_becomes_the_constant_zero) {
  Fixture f;
  for (const char *n : {"a", "b", "c"}) add_var(f, n);
  // exp(b) + c <= 3, and the objective sin(b) * a
  int op[] = {VLN_OPCODE_PLUS, VLN_OPCODE_EXP, VLN_OPCODE_VARIABLE, VLN_OPCODE_VARIABLE};
  double data[] = {-1, -1, 1, 2};
  int parent[] = {-1, 0, 1, 0};
  CHECK_EQ(VLNaddnlconstr(f.model, 4, op, data, parent, '<', 3.0, "t"), 0);
  int oop[] = {VLN_OPCODE_MULTIPLY, VLN_OPCODE_SIN, VLN_OPCODE_VARIABLE, VLN_OPCODE_VARIABLE};
  double odata[] = {-1, -1, 1, 0};
  CHECK_EQ(VLNsetnlobj(f.model, 4, oop, odata, parent), 0);
  CHECK_EQ(VLNupdatemodel(f.model), 0);
  int b = 1;
  CHECK_EQ(VLNdelvars(f.model, 1, &b), 0);
  CHECK_EQ(VLNupdatemodel(f.model), 0);
  int n = 4, rop[4], rparent[4];
  double rdata[4];
  CHECK_EQ(VLNgetnlconstr(f.model, 0, &n, rop, rdata, rparent), 0);
  CHECK_EQ(n, 4);
  CHECK_EQ(rop[2], VLN_OPCODE_CONSTANT);
  CHECK_EQ(rdata[2], 0.0);
  CHECK_EQ(rop[3], VLN_OPCODE_VARIABLE);
  CHECK_EQ(rdata[3], 1.0);  // c, renumbered
  n = 4;
  CHECK_EQ(VLNgetnlobj(f.model, &n, rop, rdata, rparent), 0);
  CHECK_EQ(rop[2], VLN_OPCODE_CONSTANT);
  CHECK_EQ(rdata[3], 0.0);  // a keeps column 0
}

TEST(tree_readers_take_the_count_as_the_capacity_of_their_arrays) {
  Fixture f;
  add_var(f, "a");
  int op[] = {VLN_OPCODE_EXP, VLN_OPCODE_VARIABLE};
  double data[] = {-1, 0};
  int parent[] = {-1, 0};
  CHECK_EQ(VLNaddnlconstr(f.model, 2, op, data, parent, '<', 3.0, "t"), 0);
  CHECK_EQ(VLNaddgenconstrNL(f.model, "g", 0, 2, op, data, parent), 0);
  CHECK_EQ(VLNsetnlobj(f.model, 2, op, data, parent), 0);
  CHECK_EQ(VLNupdatemodel(f.model), 0);
  int n = 1, res = 5, rop[2] = {77, 77}, rparent[2] = {77, 77};
  double rdata[2] = {77, 77};
  CHECK(VLNgetnlconstr(f.model, 0, &n, rop, rdata, rparent) != 0);
  CHECK_EQ(n, 0);
  n = 1;
  CHECK(VLNgetnlobj(f.model, &n, rop, rdata, rparent) != 0);
  n = 1;
  CHECK(VLNgetgenconstrNL(f.model, 0, &res, &n, rop, rdata, rparent) != 0);
  CHECK_EQ(rop[0], 77);  // nothing written
  CHECK_EQ(rop[1], 77);
  n = 0;  // a count-only call needs no capacity
  CHECK_EQ(VLNgetgenconstrNL(f.model, 0, &res, &n, nullptr, nullptr, nullptr), 0);
  CHECK_EQ(n, 2);
  CHECK_EQ(res, 0);
  CHECK_EQ(VLNgetgenconstrNL(f.model, 0, &res, &n, rop, rdata, rparent), 0);
  CHECK_EQ(rop[1], VLN_OPCODE_VARIABLE);
}

// The constraints' trees share one store: each keeps its own nodes through a failed addition,
// the deletion of other constraints before and after the commit, and a copy of the model.
TEST(nonlinear_constraints_keep_their_own_trees_through_deletions_and_copies) {
  Fixture f;
  for (const char *n : {"a", "b", "c"}) add_var(f, n);
  // code(var) in two nodes, or code(var, c) in three
  auto add = [&](int size, int code, int var, const char *name) {
    int op[] = {code, VLN_OPCODE_VARIABLE, VLN_OPCODE_VARIABLE};
    double data[] = {-1, static_cast<double>(var), 2};
    int parent[] = {-1, 0, 0};
    return VLNaddnlconstr(f.model, size, op, data, parent, '<', var, name);
  };
  CHECK_EQ(add(2, VLN_OPCODE_EXP, 0, "e0"), 0);
  CHECK_EQ(add(3, VLN_OPCODE_PLUS, 1, "p1"), 0);
  CHECK(add(3, VLN_OPCODE_EXP, 1, "bad") != 0);  // exp of two operands: refused, nothing kept
  CHECK_EQ(add(2, VLN_OPCODE_SIN, 2, "s2"), 0);
  CHECK_EQ(VLNupdatemodel(f.model), 0);
  CHECK_EQ(add(3, VLN_OPCODE_MULTIPLY, 0, "m3"), 0);
  int gone[] = {0, 3};
  CHECK_EQ(VLNdelnlconstrs(f.model, 2, gone), 0);  // a committed one and a pending one
  CHECK_EQ(add(2, VLN_OPCODE_COS, 1, "c4"), 0);
  CHECK_EQ(VLNupdatemodel(f.model), 0);
  CHECK_EQ(f.num("NumNLConstrs"), 3);
  VLNmodel *copy = nullptr;
  CHECK_EQ(VLNcopymodeltoenv(f.model, nullptr, &copy), 0);
  struct Want {
    int size, code, var;
  };
  const Want want[] = {{3, VLN_OPCODE_PLUS, 1}, {2, VLN_OPCODE_SIN, 2}, {2, VLN_OPCODE_COS, 1}};
  for (VLNmodel *m : {f.model, copy}) {
    for (int i = 0; i < 3; ++i) {
      int n = 3, op[3] = {}, parent[3] = {};
      double data[3] = {};
      CHECK_EQ(VLNgetnlconstr(m, i, &n, op, data, parent), 0);
      CHECK_EQ(n, want[i].size);
      CHECK_EQ(op[0], want[i].code);
      CHECK_EQ(op[1], VLN_OPCODE_VARIABLE);
      CHECK_EQ(data[1], static_cast<double>(want[i].var));
      CHECK_EQ(parent[1], 0);
      if (n == 3) CHECK_EQ(data[2], 2.0);
    }
  }
  VLNfreemodel(copy);
}

// Columns added in bulk with every value at its default are kept as a count: each must still
// read, change, delete, copy and solve as a column of its own, before and after the columns
// stored beside them.
TEST(default_columns_added_in_bulk_act_as_stored_ones) {
  Fixture f;
  add_var(f, "a");
  CHECK_EQ(VLNaddvars(f.model, 4, 0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                      nullptr),
           0);
  add_var(f, "f");
  CHECK_EQ(VLNupdatemodel(f.model), 0);
  CHECK(var_names(f) == (std::vector<std::string>{"a", "", "", "", "", "f"}));
  double v = -1;
  char t = 0;
  CHECK_EQ(VLNgetdblattrelement(f.model, "UB", 3, &v), 0);
  CHECK_EQ(v, VLN_INFINITY);
  CHECK_EQ(VLNgetcharattrelement(f.model, "VType", 3, &t), 0);
  CHECK_EQ(t, 'C');
  CHECK_EQ(VLNsetdblattrelement(f.model, "UB", 2, 5.0), 0);
  CHECK_EQ(VLNsetdblattrelement(f.model, "Obj", 0, 1.0), 0);
  int del = 1;
  CHECK_EQ(VLNdelvars(f.model, 1, &del), 0);
  CHECK_EQ(VLNaddvars(f.model, 2, 0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                      nullptr),
           0);
  CHECK_EQ(VLNupdatemodel(f.model), 0);
  CHECK_EQ(f.num("NumVars"), 7);
  CHECK_EQ(VLNgetdblattrelement(f.model, "UB", 1, &v), 0);
  CHECK_EQ(v, 5.0);
  CHECK_EQ(VLNgetdblattrelement(f.model, "UB", 2, &v), 0);
  CHECK_EQ(v, VLN_INFINITY);
  CHECK(var_name(f, 4) == "f");

  // min a  s.t.  a - x6 >= 1,  x6 >= 2  with x6 one of the counted columns, in the model and in
  // its copy.
  VLNmodel *copy = nullptr;
  CHECK_EQ(VLNcopymodeltoenv(f.model, nullptr, &copy), 0);
  for (VLNmodel *m : {f.model, copy}) {
    int ind[] = {0, 6};
    double val[] = {1.0, -1.0};
    CHECK_EQ(VLNaddconstr(m, 2, ind, val, '>', 1.0, "r0"), 0);
    CHECK_EQ(VLNaddconstr(m, 1, ind + 1, val, '>', 2.0, "r1"), 0);
    CHECK_EQ(VLNoptimize(m), 0);
    CHECK_EQ(VLNgetdblattrelement(m, "X", 0, &v), 0);
    CHECK_NEAR(v, 3.0);
    CHECK_EQ(VLNgetdblattrelement(m, "X", 6, &v), 0);
    CHECK_NEAR(v, 2.0);
  }
  CHECK_EQ(VLNgetdblattrelement(copy, "UB", 1, &v), 0);
  CHECK_EQ(v, 5.0);
  VLNfreemodel(copy);
}
