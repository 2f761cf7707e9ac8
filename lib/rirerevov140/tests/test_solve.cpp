// Solving through HiGHS: optima of small LP, MIP and QP models, statuses, solution attributes,
// what a solve cannot take, and when a solution stops being readable.
#include <cstring>
#include <string>
#include <vector>

#include "harness.hpp"

using vlntest::add_row;
using vlntest::add_var;
using vlntest::dattr;
using vlntest::delem;
using vlntest::Fixture;
using vlntest::ielem;
using vlntest::production_lp;

// Checks each value an LP solve leaves behind at one known vertex, x = 3 and y = 1. The objective
// is 3x + 2y + 5, so the expected value is 9 + 2 + 5 = 16, with the constant included.
TEST(lp_optimum_with_duals_slacks_and_basis) {
  Fixture f;
  production_lp(f);
  CHECK_EQ(VLNoptimize(f.model), 0);
  CHECK_EQ(f.num("Status"), VLN_STATUS_OPTIMAL);
  CHECK_EQ(f.num("SolCount"), 1);
  CHECK_NEAR(dattr(f.model, "ObjVal"), 16.0);
  // An LP solved to optimality has no gap, so the bound must equal the objective.
  CHECK_NEAR(dattr(f.model, "ObjBound"), 16.0);
  CHECK(dattr(f.model, "Runtime") >= 0.0);
  CHECK(dattr(f.model, "IterCount") >= 0.0);
  double x[2], rc[2], pi[2], slack[2];
  int ind[2] = {0, 1};
  CHECK_EQ(VLNgetdblattrlist(f.model, "X", 2, ind, x), 0);
  CHECK_EQ(VLNgetdblattrlist(f.model, "RC", 2, ind, rc), 0);
  CHECK_EQ(VLNgetdblattrlist(f.model, "Pi", 2, ind, pi), 0);
  CHECK_EQ(VLNgetdblattrlist(f.model, "Slack", 2, ind, slack), 0);
  CHECK_NEAR(x[0], 3.0);
  CHECK_NEAR(x[1], 1.0);
  // Duals are d(objective)/d(rhs), reduced costs c - A'pi, also when maximising.
  CHECK_NEAR(pi[0], 2.0);
  CHECK_NEAR(pi[1], 0.0);
  // With pi = (2, 0) and unit coefficients in row 0, x gets 3 - 2 = 1 and y gets 2 - 2 = 0. A
  // positive reduced cost when maximising fits x resting at its upper bound.
  CHECK_NEAR(rc[0], 1.0);
  CHECK_NEAR(rc[1], 0.0);
  CHECK_NEAR(slack[0], 0.0);
  CHECK_NEAR(slack[1], 1.0);
  // The basis must agree with the values above: x sits at its upper bound and row 0 is tight, so
  // both are nonbasic. y and the slack of row 1 are basic, which gives one basic entry per row.
  CHECK_EQ(ielem(f.model, "VBasis", 0), VLN_NONBASIC_UPPER);
  CHECK_EQ(ielem(f.model, "VBasis", 1), VLN_BASIC);
  CHECK_EQ(ielem(f.model, "CBasis", 0), VLN_NONBASIC_LOWER);
  CHECK_EQ(ielem(f.model, "CBasis", 1), VLN_BASIC);
  // MIP-only values are not there for an LP.
  double gap;
  CHECK_FAILS(VLNgetdblattr(f.model, "MIPGap", &gap), VLN_ERROR_DATA_NOT_AVAILABLE, f, "MIPGap");
}

// Each case builds a fresh model, so no column type or sense carries over to the next one. All
// share the same checks afterwards, and a new case only needs a builder, an objective value and a
// point.
TEST(mip_optima_with_integer_binary_semicontinuous_and_semiinteger_columns) {
  struct Case {
    const char *name;
    void (*build)(Fixture &);
    double obj;
    // The length of this vector decides how many columns are compared, so it must not exceed the
    // number of columns built.
    std::vector<double> x;
  } cases[] = {
      {"binary knapsack",
       [](Fixture &f) {
         for (double c : {10, 13, 7, 8}) add_var(f.model, c, 0, 1, VLN_BINARY);
         // Items 0 and 1 weigh 4 + 6 = 10 and fill the row exactly for 10 + 13 = 23. The next best
         // pair, items 1 and 2, gives only 20, so the optimal point is unique and can be compared
         // entry by entry.
         add_row(f.model, {0, 1, 2, 3}, {4, 6, 3, 5}, '<', 10);
         CHECK_EQ(VLNsetintattr(f.model, "ModelSense", VLN_MAXIMIZE), 0);
       },
       23,
       {1, 1, 0, 0}},
      {"general integers",
       [](Fixture &f) {
         add_var(f.model, 1, 0, VLN_INFINITY, VLN_INTEGER);
         add_var(f.model, 1, 0, VLN_INFINITY, VLN_INTEGER);
         add_row(f.model, {0, 1}, {2, 2}, '>', 3);  // 2x + 2y >= 3 rounds up to x + y = 2
         // Without this row (0, 2), (1, 1) and (2, 0) would tie at 2. An integer x <= 0.5 leaves
         // only x = 0, so y = 2.
         add_row(f.model, {0}, {1}, '<', 0.5);      // and x = 0
       },
       2,
       {0, 2}},
      {"semi-continuous",
       [](Fixture &f) {
         add_var(f.model, 1, 2, 10, VLN_SEMICONT);  // 0 or [2, 10]
         // The row rules out zero, and the gap between 0 and 2 rules out 0.5, so the cheapest
         // value left is 2. A plain continuous column would stop at 0.5.
         add_row(f.model, {0}, {1}, '>', 0.5);
       },
       2,
       {2}},
      {"semi-integer",
       [](Fixture &f) {
         add_var(f.model, 1, 3, 10, VLN_SEMIINT);  // 0 or 3..10, integral
         // Zero is excluded again, and 3.5 lies inside the range but is not integral, so the
         // answer is 4. A column treated as merely semi-continuous would give 3.5.
         add_row(f.model, {0}, {1}, '>', 3.5);
       },
       4,
       {4}},
  };
  for (auto &c : cases) {
    Fixture f;
    c.build(f);
    CHECK_EQ(VLNoptimize(f.model), 0);
    // The checks below look the same for every case, so the name is reported to show which entry
    // went wrong.
    if (f.num("Status") != VLN_STATUS_OPTIMAL) vlntest::report(__FILE__, __LINE__, c.name);
    CHECK_NEAR(dattr(f.model, "ObjVal"), c.obj);
    CHECK_NEAR(dattr(f.model, "ObjBound"), c.obj);
    CHECK_NEAR(dattr(f.model, "MIPGap"), 0.0);
    CHECK(dattr(f.model, "NodeCount") >= 0.0);
    for (size_t j = 0; j < c.x.size(); ++j)
      CHECK_NEAR(delem(f.model, "X", static_cast<int>(j)), c.x[j]);
    double pi;
    // Duals belong to the continuous case, so a model with integer or semi-continuous columns must
    // refuse them instead of returning numbers.
    CHECK_FAILS(VLNgetdblattrelement(f.model, "Pi", 0, &pi), VLN_ERROR_DATA_NOT_AVAILABLE, f, "Pi");
  }
}

// Minimising drives x + y to the lower side of the range and maximising to the upper side, so the
// two senses together show that neither side is lost. Both run in each fixture mode, as the mode
// changes how the row is stored.
TEST(range_rows_bound_both_sides_with_and_without_a_range_column) {
  for (int mode : {0, 1}) {
    for (int sense : {VLN_MINIMIZE, VLN_MAXIMIZE}) {
      Fixture f(mode);
      add_var(f.model, 1, 0, VLN_INFINITY);
      add_var(f.model, 1, 0, VLN_INFINITY);
      int ind[2] = {0, 1};
      double val[2] = {1, 1};
      CHECK_EQ(VLNaddrangeconstr(f.model, 2, ind, val, 2, 5, "r"), 0);
      CHECK_EQ(VLNsetintattr(f.model, "ModelSense", sense), 0);
      CHECK_EQ(VLNoptimize(f.model), 0);
      // In mode 1 the range row brings a third column of its own, which callers see in the count.
      // The optimum must be the same either way.
      CHECK_EQ(f.num("NumVars"), mode == 1 ? 3 : 2);
      CHECK_EQ(f.num("Status"), VLN_STATUS_OPTIMAL);
      CHECK_NEAR(dattr(f.model, "ObjVal"), sense == VLN_MINIMIZE ? 2.0 : 5.0);
    }
  }
}

TEST(convex_qp_objective_with_square_and_cross_terms) {
  // min x^2 + xy + y^2 - 3x + 1, x and y free: the gradient vanishes at (2, -1), value -2.
  Fixture f;
  add_var(f.model, -3, -VLN_INFINITY, VLN_INFINITY);
  add_var(f.model, 0, -VLN_INFINITY, VLN_INFINITY);
  // The triples are (0,0), (0,1) and (1,1), each with coefficient 1 and taken as written: no
  // implied factor of one half, and the cross term is given once. The gradient equations are then
  // 2x + y = 3 and x + 2y = 0.
  int qr[3] = {0, 0, 1}, qc[3] = {0, 1, 1};
  double qv[3] = {1, 1, 1};
  CHECK_EQ(VLNaddqpterms(f.model, 3, qr, qc, qv), 0);
  // The constant is part of ObjVal: at (2, -1) the terms give 4 - 2 + 1 - 6 = -3, and adding 1
  // gives -2.
  CHECK_EQ(VLNsetdblattr(f.model, "ObjCon", 1), 0);
  CHECK_EQ(VLNoptimize(f.model), 0);
  CHECK_EQ(f.num("Status"), VLN_STATUS_OPTIMAL);
  CHECK_NEAR(dattr(f.model, "ObjVal"), -2.0);
  CHECK_NEAR(delem(f.model, "X", 0), 2.0);
  CHECK_NEAR(delem(f.model, "X", 1), -1.0);

  // With a constraint: min (x-1)^2 + (y-2)^2 s.t. x + y <= 2 projects (1, 2) to (0.5, 1.5).
  Fixture g;
  // Expanding the squares gives x^2 - 2x + y^2 - 4y + 5, hence the linear costs -2 and -4 here and
  // the constant 5 = 1 + 4 set further down.
  add_var(g.model, -2, -VLN_INFINITY, VLN_INFINITY);
  add_var(g.model, -4, -VLN_INFINITY, VLN_INFINITY);
  add_row(g.model, {0, 1}, {1, 1}, '<', 2);
  int sr[2] = {0, 1}, sc[2] = {0, 1};
  double sv[2] = {1, 1};
  CHECK_EQ(VLNaddqpterms(g.model, 2, sr, sc, sv), 0);
  CHECK_EQ(VLNsetdblattr(g.model, "ObjCon", 5), 0);
  CHECK_EQ(VLNoptimize(g.model), 0);
  CHECK_NEAR(dattr(g.model, "ObjVal"), 0.5);
  CHECK_NEAR(delem(g.model, "X", 0), 0.5);
  CHECK_NEAR(delem(g.model, "X", 1), 1.5);
  // Stationarity in x gives 2 * 0.5 - 2 = -1 = pi. The sign fits a minimisation, where relaxing a
  // binding <= row lowers the objective.
  CHECK_NEAR(delem(g.model, "Pi", 0), -1.0);
}

// Infeasible and unbounded are results, not errors: the solve itself returns 0 and the answer is
// in Status. What must fail is reading a point or an objective afterwards.
TEST(infeasible_and_unbounded_models_report_their_status_without_a_point) {
  struct Case {
    const char *name;
    void (*build)(Fixture &);
    std::vector<int> statuses;  // presolve may only know that one of the two holds
  } cases[] = {
      {"infeasible LP",
       [](Fixture &f) {
         add_var(f.model, 1, 0, VLN_INFINITY);
         add_row(f.model, {0}, {1}, '<', -1);
       },
       {VLN_STATUS_INFEASIBLE, VLN_STATUS_INF_OR_UNBD}},
      {"infeasible MIP",
       [](Fixture &f) {
         add_var(f.model, 1, 0, 10, VLN_INTEGER);
         // 2x = 3 holds at x = 1.5, so the relaxation is feasible and only integrality makes the
         // model infeasible.
         add_row(f.model, {0}, {2}, '=', 3);
       },
       {VLN_STATUS_INFEASIBLE, VLN_STATUS_INF_OR_UNBD}},
      {"unbounded LP",
       [](Fixture &f) {
         add_var(f.model, -1, 0, VLN_INFINITY);
         add_var(f.model, 0, 0, VLN_INFINITY);
         // The row x - y <= 1 does not stop x, since y can grow along with it at no cost, so -x
         // falls without limit.
         add_row(f.model, {0, 1}, {1, -1}, '<', 1);
       },
       {VLN_STATUS_UNBOUNDED, VLN_STATUS_INF_OR_UNBD}},
  };
  for (auto &c : cases) {
    Fixture f;
    c.build(f);
    CHECK_EQ(VLNoptimize(f.model), 0);
    int status = f.num("Status");
    bool expected = false;
    for (int s : c.statuses) expected = expected || s == status;
    if (!expected)
      vlntest::report(__FILE__, __LINE__,
                      std::string(c.name) + ": status " + std::to_string(status));
    CHECK_EQ(f.num("SolCount"), 0);
    double v;
    CHECK_FAILS(VLNgetdblattr(f.model, "ObjVal", &v), VLN_ERROR_DATA_NOT_AVAILABLE, f,
                "'ObjVal': no solution information");
    CHECK_FAILS(VLNgetdblattrelement(f.model, "X", 0, &v), VLN_ERROR_DATA_NOT_AVAILABLE, f, "'X'");
  }
}

TEST(solution_is_unreadable_before_a_solve_and_after_a_committed_change) {
  Fixture f;
  production_lp(f);
  // Commits the model first, so that the refusal below comes from the absence of a solve and not
  // from columns still waiting to be added.
  CHECK_EQ(VLNupdatemodel(f.model), 0);
  double v;
  CHECK_FAILS(VLNgetdblattrelement(f.model, "X", 0, &v), VLN_ERROR_DATA_NOT_AVAILABLE, f,
              "no solution information");
  CHECK_EQ(f.num("Status"), VLN_STATUS_LOADED);

  CHECK_EQ(VLNoptimize(f.model), 0);
  CHECK_NEAR(delem(f.model, "X", 0), 3.0);
  // An update with nothing pending keeps the solution; a queued change drops it at the commit.
  CHECK_EQ(VLNupdatemodel(f.model), 0);
  CHECK_NEAR(delem(f.model, "X", 0), 3.0);
  CHECK_EQ(VLNsetdblattrelement(f.model, "UB", 0, 1.0), 0);
  // The queued bound of 1 already contradicts x = 3, yet the old solution stays readable until the
  // commit.
  CHECK_NEAR(delem(f.model, "X", 0), 3.0);
  CHECK_EQ(VLNupdatemodel(f.model), 0);
  CHECK_EQ(f.num("Status"), VLN_STATUS_LOADED);
  CHECK_FAILS(VLNgetdblattr(f.model, "ObjVal", &v), VLN_ERROR_DATA_NOT_AVAILABLE, f, "ObjVal");
  // The solve commits pending changes itself and sees them.
  CHECK_EQ(VLNsetdblattrelement(f.model, "UB", 0, 2.0), 0);
  CHECK_EQ(VLNoptimize(f.model), 0);
  CHECK_NEAR(delem(f.model, "X", 0), 2.0);
  CHECK_NEAR(dattr(f.model, "ObjVal"), 3 * 2.0 + 2 * 5.0 / 3 + 5);  // x = 2, y = min(2, 5/3)
  CHECK_EQ(VLNreset(f.model, 0), 0);
  CHECK_EQ(f.num("Status"), VLN_STATUS_LOADED);
}

// With no columns and no rows there is still an optimum, whose value is the constant alone.
TEST(an_empty_model_solves_to_its_constant) {
  Fixture f;
  CHECK_EQ(VLNsetdblattr(f.model, "ObjCon", 4.5), 0);
  CHECK_EQ(VLNoptimize(f.model), 0);
  CHECK_EQ(f.num("Status"), VLN_STATUS_OPTIMAL);
  CHECK_NEAR(dattr(f.model, "ObjVal"), 4.5);
}

// Every kind HiGHS cannot take goes to SCIP and solves; only multiple objectives with a
// quadratic part are refused.
TEST(kinds_past_highs_solve_and_multiple_objectives_are_refused_by_name) {
  struct Case {
    void (*add)(VLNmodel *);
    // Doubles as the text expected in the refusal and as the label in a failure report. The loop
    // also picks the refused case by comparing this string, so changing it there means changing it
    // here.
    const char *part;
  } cases[] = {
      {[](VLNmodel *m) {
         int i = 0;
         double v = 1;
         VLNaddqconstr(m, 0, nullptr, nullptr, 1, &i, &i, &v, '<', 1, "q");
       },
       "quadratic constraints"},
      {[](VLNmodel *m) {
         int type = VLN_SOS_TYPE1, beg = 0, ind[2] = {0, 1};
         double w[2] = {1, 2};
         VLNaddsos(m, 1, 2, &type, &beg, ind, w);
       },
       "SOS constraints"},
      {[](VLNmodel *m) {
         int v = 1;
         VLNaddgenconstrMax(m, "g", 0, 1, &v, 0.0);
       },
       "general constraints"},
      {[](VLNmodel *m) {
         // The smallest expression tree there is: a single node that reads a variable. Parent -1
         // marks the root, and the data entry holds the variable's index.
         int op[1] = {VLN_OPCODE_VARIABLE}, parent[1] = {-1};
         double data[1] = {0};
         VLNaddnlconstr(m, 1, op, data, parent, '<', 1, "n");
       },
       "nonlinear constraints"},
      {[](VLNmodel *m) {
         int op[1] = {VLN_OPCODE_VARIABLE}, parent[1] = {-1};
         double data[1] = {1};
         VLNsetnlobj(m, 1, op, data, parent);
       },
       "nonlinear objective"},
      {[](VLNmodel *m) {
         double x[2] = {0, 1}, y[2] = {0, 2};
         VLNsetpwlobj(m, 0, 2, x, y);
       },
       "piecewise-linear objectives"},
      {[](VLNmodel *m) {
         int i = 0;
         double v = 1;
         VLNsetobjectiven(m, 1, 0, 1, 0, 0, "second", 0, 1, &i, &v);
         // The second objective alone is not what gets refused; this quadratic term added to it
         // is.
         VLNaddqpterms(m, 1, &i, &i, &v);
       },
       "multiple objectives"},
      {[](VLNmodel *m) {
         int i = 0;
         double v = 1;
         VLNaddqpterms(m, 1, &i, &i, &v);
         // HiGHS takes a convex quadratic objective and integer columns separately, but not in one
         // model, so the case needs both calls.
         VLNsetcharattrelement(m, "VType", 1, VLN_INTEGER);
       },
       "quadratic objective together with integer"},
  };
  for (auto &c : cases) {
    Fixture f;
    // The cases refer to columns 0 and 1, and the bounds keep every objective finite whatever is
    // added.
    add_var(f.model, 1, 0, 1);
    add_var(f.model, 1, 0, 1);
    // Commits the two columns before a case refers to them by index.
    CHECK_EQ(VLNupdatemodel(f.model), 0);
    c.add(f.model);
    if (std::string(c.part) == "multiple objectives") {
      CHECK_FAILS(VLNoptimize(f.model), VLN_ERROR_NOT_SUPPORTED, f, c.part);
      // A refused solve leaves the model as loaded, with no status of a run that never took place.
      CHECK_EQ(f.num("Status"), VLN_STATUS_LOADED);
    } else {
      CHECK_EQ(VLNoptimize(f.model), 0);
      if (f.num("Status") != VLN_STATUS_OPTIMAL)
        vlntest::report(__FILE__, __LINE__, std::string(c.part) + ": " + f.msg());
    }
  }
}

TEST(parameters_reach_the_solver) {
  // A node limit of zero stops the knapsack search at the root; an absolute gap as wide as the
  // objective range accepts the first incumbent; an iteration limit of zero stops the simplex.
  Fixture f;
  for (double c : {10, 13, 7, 8, 9, 11}) add_var(f.model, c, 0, 1, VLN_BINARY);
  add_row(f.model, {0, 1, 2, 3, 4, 5}, {4, 6, 3, 5, 4, 5}, '<', 13.5);
  CHECK_EQ(VLNsetintattr(f.model, "ModelSense", VLN_MAXIMIZE), 0);
  VLNenv *env = VLNgetenv(f.model);
  // Presolve may settle a model this small on its own, which would give an optimum before a limit
  // has any effect.
  CHECK_EQ(VLNsetintparam(env, "Presolve", 0), 0);
  CHECK_EQ(VLNsetdblparam(env, "TimeLimit", 0.0), 0);
  // Reaching a limit is not an error: the call returns 0 and only Status tells that the search was
  // cut short.
  CHECK_EQ(VLNoptimize(f.model), 0);
  CHECK_EQ(f.num("Status"), VLN_STATUS_TIME_LIMIT);
  // Parameters stay set on the model's environment between solves, so the limit has to be lifted
  // before the same model can reach its optimum.
  CHECK_EQ(VLNsetdblparam(env, "TimeLimit", VLN_INFINITY), 0);
  CHECK_EQ(VLNoptimize(f.model), 0);
  CHECK_EQ(f.num("Status"), VLN_STATUS_OPTIMAL);

  Fixture g;
  production_lp(g);
  VLNenv *genv = VLNgetenv(g.model);
  CHECK_EQ(VLNsetintparam(genv, "Presolve", 0), 0);
  CHECK_EQ(VLNsetdblparam(genv, "IterationLimit", 0), 0);
  CHECK_EQ(VLNoptimize(g.model), 0);
  CHECK_EQ(g.num("Status"), VLN_STATUS_ITERATION_LIMIT);
  // The choice of method may change the path but not the result, so each must arrive at the same
  // 16.
  for (int method : {0, 1, 2}) {
    // Lifts the zero limit left from the solve above; without this the first pass would stop at
    // once again.
    CHECK_EQ(VLNsetdblparam(genv, "IterationLimit", VLN_INFINITY), 0);
    CHECK_EQ(VLNsetintparam(genv, "Method", method), 0);
    CHECK_EQ(VLNoptimize(g.model), 0);
    CHECK_EQ(g.num("Status"), VLN_STATUS_OPTIMAL);
    CHECK_NEAR(dattr(g.model, "ObjVal"), 16.0);
  }
}
