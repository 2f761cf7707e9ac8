// Attribute information, reads and writes of every data type and object kind, and range checks.
#include <cstring>
#include <string>

#include "harness.hpp"

using vlntest::Fixture;

// A committed model with one object of every kind.
static void populate(Fixture &f) {
  // Column 0 is continuous in [0, 10], column 1 binary, column 2 integer in [0, 5]. The tests
  // below hard-code results that follow from these arrays, such as UB 10 at index 0 and 5 at index
  // 2, so a change here has to be carried into them.
  double lb[] = {0, 0, 0};
  double ub[] = {10, 1, 5};
  char vt[] = {'C', 'B', 'I'};
  const char *names[] = {"x", "y", "z"};
  CHECK_EQ(VLNaddvars(f.model, 3, 0, nullptr, nullptr, nullptr, nullptr, lb, ub, vt, names), 0);
  // Both arrays are shared by the three calls that follow. The linear row uses both entries and
  // becomes x + y <= 4, while the quadratic row is given a count of 1 and the same array for rows
  // and columns, so it reads only the first entry: x * x <= 2.
  int ind[] = {0, 1};
  double val[] = {1, 1};
  CHECK_EQ(VLNaddconstr(f.model, 2, ind, val, '<', 4.0, "c0"), 0);
  int types[] = {VLN_SOS_TYPE1}, beg[] = {0};
  CHECK_EQ(VLNaddsos(f.model, 1, 2, types, beg, ind, val), 0);
  CHECK_EQ(VLNaddqconstr(f.model, 0, nullptr, nullptr, 1, ind, ind, val, '<', 2.0, "q0"), 0);
  CHECK_EQ(VLNaddgenconstrAbs(f.model, "g0", 0, 2), 0);
  // An expression tree is stored node by node, each with its parent's position and -1 for the
  // root. Node 0 is the sine and node 1 its operand, whose data value 2 is a column index, so the
  // row reads sin(z) = 0.5.
  int op[] = {VLN_OPCODE_SIN, VLN_OPCODE_VARIABLE}, par[] = {-1, 0};
  double data[] = {-1, 2};
  CHECK_EQ(VLNaddnlconstr(f.model, 2, op, data, par, '=', 0.5, "n0"), 0);
  // Additions stay pending until this commit. Without it the counts would still read 0 and element
  // reads would be refused.
  CHECK_EQ(VLNupdatemodel(f.model), 0);
}

TEST(attribute_info_is_case_insensitive_and_complete) {
  Fixture f;
  struct Case {
    const char *name;
    int dtype, kind, settable;
  } cases[] = {
      {"numvars", VLN_INT_TYPE, VLN_KIND_MODEL, 0},
      {"MODELNAME", VLN_STR_TYPE, VLN_KIND_MODEL, 1},
      {"ObjCon", VLN_DBL_TYPE, VLN_KIND_MODEL, 1},
      {"vtype", VLN_CHAR_TYPE, VLN_KIND_VAR, 1},
      {"LB", VLN_DBL_TYPE, VLN_KIND_VAR, 1},
      {"Sense", VLN_CHAR_TYPE, VLN_KIND_CONSTR, 1},
      {"IISSOSForce", VLN_INT_TYPE, VLN_KIND_SOS, 1},
      {"QCName", VLN_STR_TYPE, VLN_KIND_QCONSTR, 1},
      {"GenConstrType", VLN_INT_TYPE, VLN_KIND_GENCONSTR, 0},
      {"NLConstrName", VLN_STR_TYPE, VLN_KIND_NLCONSTR, 1},
      {"X", VLN_DBL_TYPE, VLN_KIND_VAR, 0},
  };
  for (const Case &c : cases) {
    // The settable flag is 0 or 1, so starting at -1 shows that an expected 0 was really written
    // by the call.
    int d = -1, k = -1, s = -1;
    CHECK_EQ(VLNgetattrinfo(f.model, c.name, &d, &k, &s), 0);
    CHECK_EQ(d, c.dtype);
    CHECK_EQ(k, c.kind);
    CHECK_EQ(s, c.settable);
  }
  // The three output pointers may be null, both in this refused call and in the successful lookups
  // of the loop below.
  CHECK_FAILS(VLNgetattrinfo(f.model, "NoSuchAttr", nullptr, nullptr, nullptr),
              VLN_ERROR_UNKNOWN_ATTRIBUTE, f, "NoSuchAttr");
  // Every listed name resolves, in a fixed order.
  int n = VLNgetnumattributes(f.model);
  // This is a lower bound rather than an exact count, so new attributes can be added without
  // touching the test.
  CHECK(n > 50);
  for (int i = 0; i < n; ++i) {
    char *name = nullptr;
    CHECK_EQ(VLNgetattrname(f.model, i, &name), 0);
    CHECK(name != nullptr && VLNgetattrinfo(f.model, name, nullptr, nullptr, nullptr) == 0);
  }
  char *name = nullptr;
  // Valid positions run from 0 to n - 1, which makes n the first one refused.
  CHECK_FAILS(VLNgetattrname(f.model, n, &name), VLN_ERROR_INDEX_OUT_OF_RANGE, f, "out of range");
  CHECK(name == nullptr);
}

// The order of the table is the point of this test. All lookups go to one model, so anything a
// lookup left behind would affect the next: "UBX" and "U" come right after a successful "ub" and
// must still fail, and "uB" must succeed after failures and after a different attribute.
TEST(names_read_one_after_another_resolve_as_each_alone) {
  Fixture f;
  populate(f);
  const int unknown = VLN_ERROR_UNKNOWN_ATTRIBUTE;
  struct Case {
    const char *name;
    int code;
    double value;
  } cases[] = {{"UB", 0, 10.0},    {"ub", 0, 10.0}, {"UBX", unknown, 0.0}, {"U", unknown, 0.0},
               {"", unknown, 0.0}, {"LB", 0, 0.0},  {"uB", 0, 10.0},       {"Lb", 0, 0.0}};
  for (const Case &c : cases) {
    // The start value differs from every expected one. A refused name must therefore overwrite it
    // with 0.0, not merely leave it alone.
    double v = -1.0;
    CHECK_EQ(VLNgetdblattrelement(f.model, c.name, 0, &v), c.code);
    CHECK_EQ(v, c.value);
  }
}

TEST(element_reads_and_writes_of_every_type_and_kind) {
  Fixture f;
  populate(f);
  // Each settable element attribute: write, still old before update, new after.
  CHECK_EQ(VLNsetcharattrelement(f.model, "VType", 0, 'I'), 0);
  // Each kind of object has its own numbering, so index 0 here means the first SOS, and in the
  // next lines the first quadratic, general and nonlinear constraint.
  CHECK_EQ(VLNsetintattrelement(f.model, "IISSOSForce", 0, 1), 0);
  CHECK_EQ(VLNsetdblattrelement(f.model, "QCRHS", 0, 9.5), 0);
  CHECK_EQ(VLNsetstrattrelement(f.model, "GenConstrName", 0, "absval"), 0);
  CHECK_EQ(VLNsetstrattrelement(f.model, "NLConstrName", 0, "sine"), 0);
  CHECK_EQ(VLNsetcharattrelement(f.model, "Sense", 0, '>'), 0);
  char c = 0;
  CHECK_EQ(VLNgetcharattrelement(f.model, "VType", 0, &c), 0);
  CHECK_EQ(c, 'C');
  CHECK_EQ(VLNupdatemodel(f.model), 0);
  CHECK_EQ(VLNgetcharattrelement(f.model, "VType", 0, &c), 0);
  CHECK_EQ(c, 'I');
  CHECK_EQ(VLNgetcharattrelement(f.model, "Sense", 0, &c), 0);
  CHECK_EQ(c, '>');
  int i = 0;
  CHECK_EQ(VLNgetintattrelement(f.model, "IISSOSForce", 0, &i), 0);
  CHECK_EQ(i, 1);
  CHECK_EQ(VLNgetintattrelement(f.model, "GenConstrType", 0, &i), 0);
  CHECK_EQ(i, VLN_GENCONSTR_ABS);
  double d = 0;
  CHECK_EQ(VLNgetdblattrelement(f.model, "QCRHS", 0, &d), 0);
  CHECK_EQ(d, 9.5);
  // No start value was given to column 1, so the read succeeds and returns the undefined marker
  // instead of failing.
  CHECK_EQ(VLNgetdblattrelement(f.model, "Start", 1, &d), 0);
  CHECK_EQ(d, VLN_UNDEFINED);
  char *s = nullptr;
  // Only the first element spells out std::pair. The element type of the list is deduced from it
  // alone, with both literals decaying to const char pointers, so whichever entry stands first
  // must keep the explicit type.
  for (auto [attr, want] : {std::pair{"VarName", "y"},
                            {"ConstrName", "c0"},
                            {"QCName", "q0"},
                            {"GenConstrName", "absval"},
                            {"NLConstrName", "sine"}}) {
    // The variable checked is y, column 1. The other kinds hold a single object, at index 0.
    int idx = std::strcmp(attr, "VarName") == 0 ? 1 : 0;
    CHECK_EQ(VLNgetstrattrelement(f.model, attr, idx, &s), 0);
    CHECK(s != nullptr && std::string(s) == want);
  }
}

TEST(model_attributes_and_counts) {
  Fixture f;
  populate(f);
  // NumNZs counts just the two terms of c0, not the SOS members or the quadratic term. The binary
  // y counts as an integer variable too, so NumIntVars is 2 (y and z) while NumBinVars is 1. IsQCP
  // is 1 because of q0, but IsQP stays 0 as the objective has no quadratic part.
  struct Case {
    const char *name;
    int value;
  } counts[] = {{"NumVars", 3},
                {"NumConstrs", 1},
                {"NumSOS", 1},
                {"NumQConstrs", 1},
                {"NumGenConstrs", 1},
                {"NumNLConstrs", 1},
                {"NumNZs", 2},
                {"NumIntVars", 2},
                {"NumBinVars", 1},
                {"IsMIP", 1},
                {"IsQP", 0},
                {"IsQCP", 1},
                {"ModelSense", VLN_MINIMIZE},
                {"Status", VLN_STATUS_LOADED}};
  for (const auto &c : counts) CHECK_EQ(f.num(c.name), c.value);
  CHECK_EQ(VLNsetintattr(f.model, "ModelSense", VLN_MAXIMIZE), 0);
  CHECK_EQ(VLNsetdblattr(f.model, "ObjCon", 2.5), 0);
  CHECK_EQ(VLNupdatemodel(f.model), 0);
  CHECK_EQ(f.num("ModelSense"), VLN_MAXIMIZE);
  double d = 0;
  CHECK_EQ(VLNgetdblattr(f.model, "ObjCon", &d), 0);
  CHECK_EQ(d, 2.5);
  CHECK_FAILS(VLNsetintattr(f.model, "ModelSense", 3), VLN_ERROR_INVALID_ARGUMENT, f, "ModelSense");
  CHECK_FAILS(VLNsetintattr(f.model, "NumVars", 3), VLN_ERROR_INVALID_ARGUMENT, f, "cannot be set");
}

TEST(attribute_failures_leave_outputs_defined) {
  Fixture f;
  populate(f);
  // Each output starts with a value no failed call may leave behind. The checks further down
  // expect 0.0, 0, a null character and a null pointer instead.
  double d = 42;
  int i = 42;
  char c = 'q';
  // Any non-null address will do here. It is never read as a string, only compared with null after
  // the failed call.
  char *s = reinterpret_cast<char *>(&d);
  // index checks: negative, beyond the end, pending
  CHECK_FAILS(VLNgetdblattrelement(f.model, "LB", -1, &d), VLN_ERROR_INDEX_OUT_OF_RANGE, f, "-1");
  CHECK_EQ(d, 0.0);
  CHECK_FAILS(VLNgetdblattrelement(f.model, "LB", 3, &d), VLN_ERROR_INDEX_OUT_OF_RANGE, f,
              "out of range");
  // Index 3 was just refused as beyond the end. With this column pending the same index is refused
  // again with the same code, but the text must now say that the column is not committed.
  CHECK_EQ(VLNaddvar(f.model, 0, nullptr, nullptr, 0, 0, 1, 'C', "pending"), 0);
  CHECK_FAILS(VLNgetdblattrelement(f.model, "LB", 3, &d), VLN_ERROR_INDEX_OUT_OF_RANGE, f,
              "not yet committed");
  // Writes accept the provisional index of a pending column, so 3 would be valid here and 4 is the
  // first index refused.
  CHECK_FAILS(VLNsetdblattrelement(f.model, "LB", 4, 1.0), VLN_ERROR_INDEX_OUT_OF_RANGE, f,
              "out of range");
  // type, form and value checks
  CHECK_FAILS(VLNgetintattrelement(f.model, "LB", 0, &i), VLN_ERROR_INVALID_ARGUMENT, f, "double");
  CHECK_EQ(i, 0);
  // LB belongs to variables and needs an index, so the model form of the read is refused. The next
  // check is the reverse: a model attribute read through the element form.
  CHECK_FAILS(VLNgetdblattr(f.model, "LB", &d), VLN_ERROR_INVALID_ARGUMENT, f, "element");
  CHECK_FAILS(VLNgetintattrelement(f.model, "NumVars", 0, &i), VLN_ERROR_INVALID_ARGUMENT, f,
              "model attribute");
  CHECK_FAILS(VLNsetcharattrelement(f.model, "VType", 0, 'Q'), VLN_ERROR_INVALID_ARGUMENT, f,
              "variable type");
  CHECK_FAILS(VLNsetdblattrelement(f.model, "UB", 0, std::nan("")), VLN_ERROR_INVALID_ARGUMENT, f,
              "NaN");
  CHECK_FAILS(VLNgetcharattrelement(f.model, "NoSuch", 0, &c), VLN_ERROR_UNKNOWN_ATTRIBUTE, f,
              "NoSuch");
  CHECK_EQ(c, '\0');
  CHECK_FAILS(VLNgetstrattrelement(f.model, "VarName", 9, &s), VLN_ERROR_INDEX_OUT_OF_RANGE, f,
              "9");
  CHECK(s == nullptr);
  // solution values exist but need a solve
  CHECK_FAILS(VLNgetdblattr(f.model, "ObjVal", &d), VLN_ERROR_DATA_NOT_AVAILABLE, f, "ObjVal");
  CHECK_FAILS(VLNgetdblattrelement(f.model, "X", 0, &d), VLN_ERROR_DATA_NOT_AVAILABLE, f, "'X'");
  CHECK_FAILS(VLNprefetchattr(f.model, "X"), VLN_ERROR_DATA_NOT_AVAILABLE, f, "'X'");
  // Bounds are input data, so prefetching them works without a solve, unlike X above.
  CHECK_EQ(VLNprefetchattr(f.model, "LB"), 0);
}

TEST(list_reads_and_writes_are_all_or_nothing) {
  Fixture f;
  populate(f);
  // The list is unsorted and repeats column 2. Results follow the order of the list, not of the
  // columns: 5, 10, 5.
  int idx[] = {2, 0, 2};
  double lb[3] = {-1, -1, -1};
  CHECK_EQ(VLNgetdblattrlist(f.model, "UB", 3, idx, lb), 0);
  CHECK_EQ(lb[0], 5.0);
  CHECK_EQ(lb[1], 10.0);
  CHECK_EQ(lb[2], 5.0);
  double nv[] = {1, 2, 3};
  // The first two indices are valid and only the last is not. If entries were stored one by one,
  // column 0 would get the bound 1 before the refusal.
  int bad[] = {0, 1, 7};
  CHECK_FAILS(VLNsetdblattrlist(f.model, "UB", 3, bad, nv), VLN_ERROR_INDEX_OUT_OF_RANGE, f, "7");
  // Writes show only after a commit, so without this update a partly stored list would go
  // unnoticed.
  CHECK_EQ(VLNupdatemodel(f.model), 0);
  CHECK_EQ(VLNgetdblattrlist(f.model, "UB", 3, idx, lb), 0);
  CHECK_EQ(lb[1], 10.0);  // nothing of the refused list was written
  const char *names[] = {"p", "q"};
  int two[] = {0, 1};
  CHECK_EQ(VLNsetstrattrlist(f.model, "VarName", 2, two, names), 0);
  char vts[2] = {'B', 'B'};
  CHECK_EQ(VLNsetcharattrlist(f.model, "VType", 2, two, vts), 0);
  int pri[2] = {3, 4};
  CHECK_EQ(VLNsetintattrlist(f.model, "BranchPriority", 2, two, pri), 0);
  CHECK_EQ(VLNupdatemodel(f.model), 0);
  char *out[2] = {nullptr, nullptr};
  CHECK_EQ(VLNgetstrattrlist(f.model, "VarName", 2, two, out), 0);
  CHECK(std::string(out[0]) == "p" && std::string(out[1]) == "q");
  char vout[2] = {0, 0};
  CHECK_EQ(VLNgetcharattrlist(f.model, "VType", 2, two, vout), 0);
  CHECK(vout[0] == 'B' && vout[1] == 'B');
  int pout[2] = {0, 0};
  CHECK_EQ(VLNgetintattrlist(f.model, "BranchPriority", 2, two, pout), 0);
  CHECK(pout[0] == 3 && pout[1] == 4);
  // a count of 0 never reads the arrays; a null array with a positive count is refused
  CHECK_EQ(VLNgetdblattrlist(f.model, "UB", 0, nullptr, nullptr), 0);
  CHECK_FAILS(VLNgetdblattrlist(f.model, "UB", 2, nullptr, lb), VLN_ERROR_NULL_ARGUMENT, f, "Null");
  CHECK_FAILS(VLNgetdblattrlist(f.model, "UB", -1, idx, lb), VLN_ERROR_INVALID_ARGUMENT, f,
              "Negative");
}

TEST(objective_n_follows_the_objnumber_parameter) {
  Fixture f;
  populate(f);
  // Column 0 appears twice, with 1.0 and 2.0, so its coefficient must read 3.0.
  int ind[] = {0, 0, 2};
  double val[] = {1.0, 2.0, 4.0};
  CHECK_EQ(VLNsetobjectiven(f.model, 1, 5, 2.0, 0.0, 0.0, "second", 7.0, 3, ind, val), 0);
  VLNenv *menv = VLNgetenv(f.model);
  CHECK_EQ(VLNsetintparam(menv, "ObjNumber", 1), 0);
  double d = 0;
  // No update comes between setting the objective and this read, so the new coefficients must be
  // visible at once.
  CHECK_EQ(VLNgetdblattrelement(f.model, "ObjN", 0, &d), 0);
  CHECK_EQ(d, 3.0);  // repeated terms add up
  CHECK_EQ(VLNgetdblattr(f.model, "ObjNCon", &d), 0);
  CHECK_EQ(d, 7.0);
  CHECK_EQ(f.num("NumObj"), 2);
  // ObjN now refers to objective 0, for which populate gave no coefficients, hence the 0.0 below.
  CHECK_EQ(VLNsetintparam(menv, "ObjNumber", 0), 0);
  CHECK_EQ(VLNgetdblattrelement(f.model, "ObjN", 0, &d), 0);
  CHECK_EQ(d, 0.0);
}
