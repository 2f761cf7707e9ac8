// The attribute table. Order is fixed: it is the order VLNgetattrname reports.
#include "attr_table.hpp"

#include <cmath>
#include <unordered_map>

#include "multiobj.hpp"
#include "solve.hpp"
#include "strings.hpp"

namespace vln {
namespace {

// Default of the start and hint attributes, so an element the user never set reads as undefined
// and not as 0.
constexpr double kUndef = VLN_UNDEFINED;

using M = const Model &;
// These accessors do not check the index; attr_access.cpp does so before a getter runs or a write
// is queued. The const forms serve the getters, the others the setters.
const Column &col(M m, int i) {
  return m.cols.items[static_cast<size_t>(i)];
}
Column &col(Model &m, int i) {
  return m.cols.items[static_cast<size_t>(i)];
}
const Row &row(M m, int i) {
  return m.rows.items[static_cast<size_t>(i)];
}
Row &row(Model &m, int i) {
  return m.rows.items[static_cast<size_t>(i)];
}
const QConstr &qc(M m, int i) {
  return m.qconstrs.items[static_cast<size_t>(i)];
}
QConstr &qc(Model &m, int i) {
  return m.qconstrs.items[static_cast<size_t>(i)];
}

int objnumber(M m) {
  std::lock_guard lock(m.env->mutex);
  return m.env->int_param(ParamId::kObjNumber);
}
// Objective number n >= 1 for writing (created on demand).
ObjN &objn_for_write(Model &m, int n) {
  // Objective 0 lives apart in obj0, and objective n sits at objn[n - 1]. Writing objective 3 when
  // only one extra exists resizes objn to 3, which also creates objective 2 with default values,
  // and NumObj then reports 4.
  if (n == 0) return m.obj0;
  if (static_cast<size_t>(n) > m.objn.size()) m.objn.resize(static_cast<size_t>(n));
  return m.objn[static_cast<size_t>(n - 1)];
}
// Reading never creates an objective: a number past the end gives null, and each ObjN getter then
// supplies its own fallback, such as weight 1.0 or priority 0.
const ObjN *objn_read(M m) {
  int n = objnumber(m);
  if (n == 0) return &m.obj0;
  if (static_cast<size_t>(n) > m.objn.size()) return nullptr;
  return &m.objn[static_cast<size_t>(n - 1)];
}
int objn_write_number(M m) {
  // While a queued write is applied, apply_objnumber holds the ObjNumber of the moment the write
  // was made; otherwise it is -1 and the current parameter counts.
  int n = m.apply_objnumber >= 0 ? m.apply_objnumber : objnumber(m);
  // objn_for_write resizes to n, so this limit also bounds how much one write can allocate.
  if (n < 0 || n > 1000000) fail(VLN_ERROR_INVALID_ARGUMENT, "Objective number %d out of range", n);
  return n;
}

long long committed_nnz(M m) {
  return static_cast<long long>(m.committed_nnz());
}
// Looks at committed columns only, so pending variables do not show up in the counts. The
// predicate's bool adds 0 or 1.
int count_cols(M m, bool (*pred)(const Column &)) {
  int n = 0;
  for (int j = 0; j < m.cols.committed; ++j) n += pred(col(m, j));
  return n;
}
// Binary and semi-integer count as integer here, so NumIntVars includes the binaries.
// Semi-continuous does not, which is why IsMIP tests for it separately.
bool is_int_type(const Column &c) {
  return c.vtype == VLN_BINARY || c.vtype == VLN_INTEGER || c.vtype == VLN_SEMIINT;
}
// Stored terms whose value is zero are left out, just as VLNgetq skips them, so NumQNZs agrees
// with the number of terms that call reports.
int num_q(M m) {
  int n = 0;
  for (double v : m.q_val) n += v != 0.0;
  return n;
}

// ---- solution values: read only when the last solve produced them ----
const Solution &sol(M m) {
  return *m.solution;  // read_num has checked that a solution exists
}
// Used as (need(available), value): the value is only evaluated when it exists.
void need(bool available) {
  // A function rather than a macro, so that it can stand left of the comma operator, whose left
  // side is evaluated first; the throw keeps the indexing on the right from running.
  if (!available) throw SolutionValueMissing{};
}
// Values of a branch-and-bound (HiGHS on an integer model, or SCIP).
void need_mip(const Solution &s) {
  if (!s.is_mip) throw SolutionValueMissing{"it is not available for a continuous model"};
}
// What SCIP never gives: bases, sensitivity ranges and certificates.
void need_not_scip(const Solution &s) {
  // Tested before the integer check in the functions below, so a SCIP result is explained by the
  // solver even when the model is also a MIP.
  if (s.by_scip)
    throw SolutionValueMissing{
        "it is not available for a model solved by SCIP (SCIP gives no duals or bases)"};
}
// Duals exist after HiGHS solved a continuous model to optimality, or another engine's optimum
// of a continuous convex model was proven (SCIP's by the library's own multipliers).
void need_duals(const Solution &s) {
  // Available duals win over everything else. Only when they are missing are the reasons tried,
  // from the most specific to the plain "no solution information" text.
  if (s.has_duals) return;
  need_not_scip(s);
  if (s.is_mip)
    throw SolutionValueMissing{"it is not available for a model with integer variables"};
  throw SolutionValueMissing{};
}
// Values that only HiGHS's simplex gives for a continuous linear model: the reason a missing one
// is missing.
void need_lp_value(const Solution &s) {
  // Returns normally when neither reason applies, so each caller must still throw its own message
  // afterwards.
  need_not_scip(s);
  if (s.is_mip)
    throw SolutionValueMissing{"it is not available for a model with integer variables"};
}
// Sensitivity ranges: after an optimal LP solve with a basis (see solve_certificates.cpp).
const Solution::Ranges &need_sa(M m) {
  // The reasons are looked into only after the ranges turned out to be missing, so the successful
  // path makes a single call.
  if (const Solution::Ranges *r = sensitivity_ranges(m)) return *r;
  need_lp_value(sol(m));
  throw SolutionValueMissing{
      "it is only available after a linear model was solved to optimality with a basis"};
}
// The member pointer picks one of the range vectors, so all SA attributes share this code. The
// index is a column for the objective and bound ranges and a row for the right-hand sides.
double sa(M m, std::vector<double> Solution::Ranges::*values, int i) {
  return (need_sa(m).*values)[static_cast<size_t>(i)];
}
// Certificates: after an LP found unbounded (ray) or infeasible (Farkas) with InfUnbdInfo=1.
const Solution &need_certificate(M m, bool Solution::*has, int status, const char *what) {
  const Solution &s = sol(m);
  // The flag decides; the status only chooses the message. UnbdRay on an infeasible model says it
  // needs an unbounded one, while on an unbounded model without a ray it points to InfUnbdInfo.
  if (s.*has) return s;
  need_lp_value(s);
  if (s.status != status) throw SolutionValueMissing{what};
  throw SolutionValueMissing{"set the parameter InfUnbdInfo to 1 before solving to obtain it"};
}
const Solution &need_ray(M m) {
  return need_certificate(m, &Solution::has_ray, VLN_STATUS_UNBOUNDED,
                          "it is only available when the model was found unbounded");
}
const Solution &need_farkas(M m) {
  return need_certificate(m, &Solution::has_farkas, VLN_STATUS_INFEASIBLE,
                          "it is only available when the model was found infeasible");
}
// Solution number SolutionNumber of the pool, checked against SolCount.
int pool_index(M m) {
  int k;
  {
    // The lock covers just the parameter read and is gone before the solution is looked at.
    std::lock_guard lock(m.env->mutex);
    k = m.env->int_param(ParamId::kSolutionNumber);
  }
  const Solution &s = sol(m);
  if (s.solcount == 0) throw SolutionValueMissing{};
  // With SolCount 3 the numbers 0, 1 and 2 pass and 3 is refused.
  if (k >= s.solcount)
    throw SolutionValueMissing{"SolutionNumber is beyond the solutions found (SolCount)"};
  return k;
}
double pool_obj(M m) {
  int k = pool_index(m);
  // Solution 0 is the main result and is not repeated in the pool vectors, so SolutionNumber 2
  // reads pool_obj[1].
  return k == 0 ? sol(m).objval : sol(m).pool_obj[static_cast<size_t>(k - 1)];
}
double pool_x(M m, int i) {
  int k = pool_index(m);
  const Solution &s = sol(m);
  // The same shift as in pool_obj: number 0 reads x itself, and number k reads pool_x[k - 1].
  return (k == 0 ? s.x : s.pool_x[static_cast<size_t>(k - 1)])[static_cast<size_t>(i)];
}
// The check comes first because a continuous solve has no gap to report.
double mip_gap(const Solution &s) {
  need_mip(s);
  return s.mip_gap();
}
// Looking the row up by name keeps the basis getters right when rows are added or moved. It cannot
// be a constant above the table, since the table itself refers to those getters.
int basis_attr(const char *name) {
  return find_attr(name);
}
// A basis after an LP solve, else the value the user stored as a warm start.
// After a SCIP or an interior-point solve with no stored basis there is nothing to give.
template <class S>
void need_basis(M m, const S &store, int id) {
  // Passes when nothing has been solved or when the store holds values for this attribute. The
  // test is per attribute and not per element, so one stored entry is enough to allow reads of all
  // of them.
  if (!m.solution || store.extras.count(id) != 0) return;
  need_not_scip(*m.solution);
  // Both interior-point cases are refused; they differ in the advice, as another Method can give a
  // basis only when there are no quadratic constraints.
  if (m.solution->by_ipm && m.qconstrs.committed > 0)
    throw SolutionValueMissing{
        "it is not available for a model solved by the interior-point solver (a model with "
        "quadratic constraints has no basis)"};
  if (m.solution->by_ipm)
    throw SolutionValueMissing{
        "it is not available for a model solved by the interior-point solver (a basis comes "
        "from HiGHS's simplex or active set: Method 0 or 1 solves a QP with the active set "
        "first)"};
}
double vbasis(M m, int i) {
  // A basis from the solve takes precedence over the one the user stored; the stored one is read
  // only when the solution has none.
  if (m.solution && m.solution->has_basis) return m.solution->vbasis[static_cast<size_t>(i)];
  // Resolved on the first call that gets here and then kept, so later reads skip the name look-up.
  static const int id = basis_attr("VBasis");
  need_basis(m, m.cols, id);
  // Elements without a stored value read as 0.
  return m.cols.extra(id, i, 0);
}
// Works like vbasis, but over the rows and their store.
double cbasis(M m, int i) {
  if (m.solution && m.solution->has_basis) return m.solution->cbasis[static_cast<size_t>(i)];
  static const int id = basis_attr("CBasis");
  need_basis(m, m.rows, id);
  return m.rows.extra(id, i, 0);
}
// The quadratic row's multiplier, in Pi's convention: from the convex road's interior point.
double qc_pi(M m, int i) {
  const Solution &s = sol(m);
  need_duals(s);
  // The vector must have one entry per committed quadratic constraint. If it does not, the value
  // is reported as missing, and the index below stays inside the vector.
  if (s.qcpi.size() != static_cast<size_t>(m.qconstrs.committed)) throw SolutionValueMissing{};
  return s.qcpi[static_cast<size_t>(i)];
}
// rhs minus the constraint's value at the solution.
double qc_slack(M m, int i) {
  // Computed on each read from the terms and x, as the solve keeps no slack for these rows. With
  // rhs 10, a linear term 2x, a quadratic term x*x and x = 3, v is 6 + 9 = 15 and the result -5.
  const Solution &s = sol(m);
  need(s.solcount > 0);
  const QConstr &q = qc(m, i);
  double v = 0.0;
  for (const auto &t : q.lin) v += t.second * s.x[static_cast<size_t>(t.first)];
  for (size_t k = 0; k < q.qval.size(); ++k)
    v += q.qval[k] * s.x[static_cast<size_t>(q.qrow[k])] * s.x[static_cast<size_t>(q.qcol[k])];
  return q.rhs - v;
}

// ---- value checks ----
double any_number(M, double v) {
  // Stores what check_number gives back, unlike finite_number, which keeps the caller's own value.
  return check_number(v, "an attribute value");
}
// Every finite value is stored as given, also beyond VLN_INFINITY (VLN_UNDEFINED, say).
double finite_number(M, double v) {
  check_number(v, "an attribute value");
  if (std::isinf(v)) fail(VLN_ERROR_INVALID_ARGUMENT, "Value %g must be finite", v);
  return v;
}
// The rows that use this check are int attributes and resolve admits only int values for those, so
// the list and element calls already pass whole numbers.
double integral(M, double v) {
  if (std::isnan(v) || v != std::trunc(v))
    fail(VLN_ERROR_INVALID_ARGUMENT, "Value %g is not an integer", v);
  return v;
}
// The type letter arrives as a double holding its character code. The cast restores the letter,
// and check_vtype's answer is widened again for the queue.
double a_vtype(M, double v) {
  return check_vtype(static_cast<char>(v));
}
double a_sense(M, double v) {
  return check_sense(static_cast<char>(v));
}
double a_modelsense(M, double v) {
  // An exact comparison is fine because the value came from an int. Zero and everything besides
  // the two constants is refused.
  if (v != VLN_MINIMIZE && v != VLN_MAXIMIZE)
    fail(VLN_ERROR_INVALID_ARGUMENT, "ModelSense must be %d (minimize) or %d (maximize), got %g",
         VLN_MINIMIZE, VLN_MAXIMIZE, v);
  return v;
}
double a_lb(M, double v) {
  check_number(v, "a lower bound");
  // Values at or above kInf would leave the variable no finite value. Minus infinity is allowed
  // and means no lower bound.
  if (v >= kInf) fail(VLN_ERROR_INVALID_ARGUMENT, "Lower bound cannot be +infinite");
  return v;
}
double a_ub(M, double v) {
  check_number(v, "an upper bound");
  // The mirror image of a_lb: plus infinity means no upper bound, and values at or below -kInf are
  // refused.
  if (v <= -kInf) fail(VLN_ERROR_INVALID_ARGUMENT, "Upper bound cannot be -infinite");
  return v;
}

// The unary plus turns the captureless lambda into a plain function pointer for the table. The
// expression may use m and i, and the void casts quiet warnings in rows that leave one unused. A
// bool or int result is converted to double.
#define GET(expr)             \
  +[](M m, int i) -> double { \
    (void)m;                  \
    (void)i;                  \
    return (expr);            \
  }
// The expression must give a pointer that outlives the call, such as c_str() of a name stored in
// the model or a literal; a temporary string would dangle.
#define GETS(expr)                  \
  +[](M m, int i) -> const char * { \
    (void)m;                        \
    (void)i;                        \
    return (expr);                  \
  }
// The argument may hold several statements, as in the ObjN rows. The preprocessor splits at commas
// outside parentheses, so a bare comma in a declaration would break the call.
#define SET(stmt)                  \
  +[](Model &m, int i, double v) { \
    (void)m;                       \
    (void)i;                       \
    (void)v;                       \
    stmt;                          \
  }
// v is the string captured when the write was queued. It is not silenced like m and i, since each
// setter uses it.
#define SETS(stmt)                             \
  +[](Model &m, int i, const std::string &v) { \
    (void)m;                                   \
    (void)i;                                   \
    stmt;                                      \
  }

// Model attributes read from counts.
#define COUNT(name, expr) \
  {name, kIntType, kModelKind, false, false, GET(expr), nullptr, nullptr, nullptr, nullptr, 0}
// Values only a solve provides.
#define SOLUTION(name, dtype, kind) \
  {name, dtype, kind, false, true, nullptr, nullptr, nullptr, nullptr, nullptr, 0}
// Values a solve provides, with their getter.
#define SOLVED(name, dtype, kind, expr) \
  {name, dtype, kind, false, true, GET(expr), nullptr, nullptr, nullptr, nullptr, 0}
// Settable values kept in the store's extras.
#define EXTRA(name, dtype, kind, check, def) \
  {name, dtype, kind, true, false, nullptr, nullptr, check, nullptr, nullptr, def}

// The fields are positional: name, type, kind, settable, solution, number getter, string getter,
// check, number setter, string setter, default for the extras. A row's position is its id, which
// keys the extras and the queued writes, so other code must get ids from find_attr and not assume
// numbers. A settable number row without a setter goes to the extras; a string row needs both its
// getter and its setter.
const AttrDef kAttrs[] = {
    // ---- model ----
    COUNT("NumVars", m.cols.committed),
    COUNT("NumConstrs", m.rows.committed),
    COUNT("NumSOS", m.sos.committed),
    COUNT("NumQConstrs", m.qconstrs.committed),
    COUNT("NumGenConstrs", m.genconstrs.committed),
    COUNT("NumNLConstrs", m.nlconstrs.committed),
    {"NumNZs", kIntType, kModelKind, false, false,
     GET(static_cast<double>(std::min<long long>(committed_nnz(m), VLN_MAXINT))), nullptr, nullptr,
     nullptr, nullptr, 0},
    {"DNumNZs", kDblType, kModelKind, false, false, GET(static_cast<double>(committed_nnz(m))),
     nullptr, nullptr, nullptr, nullptr, 0},
    COUNT("NumQNZs", num_q(m)),
    COUNT("NumQCNZs",
          [&] {
            // An inner lambda called on the spot, so that a loop fits where GET expects an
            // expression. Two committed constraints with 3 and 4 stored terms give 7; stored zeros
            // count, unlike in num_q.
            double n = 0;
            for (int k = 0; k < m.qconstrs.committed; ++k)
              n += static_cast<double>(qc(m, k).qval.size());
            return n;
          }()),
    COUNT("NumIntVars", count_cols(m, is_int_type)),
    COUNT("NumBinVars", count_cols(m, [](const Column &c) { return c.vtype == VLN_BINARY; })),
    COUNT("NumPWLObjVars", count_cols(m, [](const Column &c) { return static_cast<bool>(c.pwl); })),
    COUNT("NumObj", static_cast<double>(m.objn.size() + 1)),
    {"ModelName", kStrType, kModelKind, true, false, nullptr, GETS(m.name.c_str()), nullptr,
     nullptr, SETS(m.name = v), 0},
    {"ModelSense", kIntType, kModelKind, true, false, GET(m.sense), nullptr, a_modelsense,
     SET(m.sense = static_cast<int>(v)), nullptr, 0},
    {"ObjCon", kDblType, kModelKind, true, false, GET(m.objcon), nullptr, finite_number,
     SET(m.objcon = v), nullptr, 0},
    COUNT("IsMIP", count_cols(m, is_int_type) > 0 || m.sos.committed > 0 ||
                       count_cols(m, [](const Column &c) { return c.vtype == VLN_SEMICONT; }) > 0 ||
                       m.genconstrs.committed > 0),
    COUNT("IsQP", num_q(m) > 0),
    COUNT("IsQCP", m.qconstrs.committed > 0),
    COUNT("IsMultiObj", !m.objn.empty()),
    COUNT("IsNLP", model_is_nlp(m)),
#define RANGE(name, kind, largest)                                                               \
  {name,    kDblType, kModelKind, false,   false, GET(store_range(m, RangeKind::kind, largest)), \
   nullptr, nullptr,  nullptr,    nullptr, 0}
    RANGE("MinCoeff", kCoeff, false),
    RANGE("MaxCoeff", kCoeff, true),
    RANGE("MinQCCoeff", kQCCoeff, false),
    RANGE("MaxQCCoeff", kQCCoeff, true),
    RANGE("MinObjCoeff", kObjCoeff, false),
    RANGE("MaxObjCoeff", kObjCoeff, true),
    RANGE("MinQObjCoeff", kQObjCoeff, false),
    RANGE("MaxQObjCoeff", kQObjCoeff, true),
    RANGE("MinBound", kBound, false),
    RANGE("MaxBound", kBound, true),
    RANGE("MinRHS", kRHS, false),
    RANGE("MaxRHS", kRHS, true),
    RANGE("MinQCRHS", kQCRHS, false),
    RANGE("MaxQCRHS", kQCRHS, true),
#undef RANGE
    {"ObjNCon", kDblType, kModelKind, true, false,
     GET(objnumber(m) == 0 ? m.objcon : (objn_read(m) ? objn_read(m)->constant : 0.0)), nullptr,
     finite_number,
     SET(int n = objn_write_number(m); if (n == 0) m.objcon = v;
         else objn_for_write(m, n).constant = v),
     nullptr, 0},
    {"ObjNPriority", kIntType, kModelKind, true, false,
     GET(objn_read(m) ? objn_read(m)->priority : 0), nullptr, integral,
     SET(int n = objn_write_number(m); objn_for_write(m, n).priority = static_cast<int>(v)),
     nullptr, 0},
    {"ObjNWeight", kDblType, kModelKind, true, false,
     GET(objn_read(m) ? objn_read(m)->weight : 1.0), nullptr, finite_number,
     SET(int n = objn_write_number(m); objn_for_write(m, n).weight = v), nullptr, 0},
    {"ObjNRelTol", kDblType, kModelKind, true, false,
     GET(objn_read(m) ? objn_read(m)->reltol : 0.0), nullptr, finite_number,
     SET(int n = objn_write_number(m); objn_for_write(m, n).reltol = v), nullptr, 0},
    {"ObjNAbsTol", kDblType, kModelKind, true, false,
     GET(objn_read(m) ? objn_read(m)->abstol : 1e-6), nullptr, finite_number,
     SET(int n = objn_write_number(m); objn_for_write(m, n).abstol = v), nullptr, 0},
    {"ObjNName", kStrType, kModelKind, true, false, nullptr,
     GETS(objn_read(m) ? objn_read(m)->name.c_str() : ""), nullptr, nullptr,
     SETS(int n = objn_write_number(m); objn_for_write(m, n).name = v), 0},
    {"Status", kIntType, kModelKind, false, false,
     GET(m.solution ? m.solution->status : VLN_STATUS_LOADED), nullptr, nullptr, nullptr, nullptr,
     0},
    SOLVED("ObjVal", kDblType, kModelKind, (need(sol(m).solcount > 0), sol(m).objval)),
    SOLVED("ObjBound", kDblType, kModelKind, (need(sol(m).has_bound), sol(m).objbound)),
    SOLVED("ObjBoundC", kDblType, kModelKind, (need(sol(m).has_bound), sol(m).objbound)),
    SOLVED("ObjNVal", kDblType, kModelKind,
           (need(sol(m).solcount > 0), objective_value(m, objnumber(m), sol(m).x))),
    SOLVED("MIPGap", kDblType, kModelKind, mip_gap(sol(m))),
    SOLVED("Runtime", kDblType, kModelKind, sol(m).runtime),
    SOLUTION("Work", kDblType, kModelKind),
    SOLVED("IterCount", kDblType, kModelKind, sol(m).itercount),
    SOLVED("BarIterCount", kIntType, kModelKind, sol(m).bar_itercount),
    SOLVED("NodeCount", kDblType, kModelKind, (need_mip(sol(m)), sol(m).nodecount)),
    SOLVED("SolCount", kIntType, kModelKind, sol(m).solcount),
    SOLVED("PoolObjVal", kDblType, kModelKind, pool_obj(m)),
    SOLVED("IISMinimal", kIntType, kModelKind, (need(sol(m).has_iis), 1)),
    SOLVED("FarkasProof", kDblType, kModelKind, need_farkas(m).farkas_proof),
    SOLUTION("Kappa", kDblType, kModelKind),
    SOLUTION("MaxVio", kDblType, kModelKind),
    // ---- variables ----
    {"LB", kDblType, kVarKind, true, false, GET(col(m, i).lb), nullptr, a_lb, SET(col(m, i).lb = v),
     nullptr, 0},
    {"UB", kDblType, kVarKind, true, false, GET(col(m, i).ub), nullptr, a_ub, SET(col(m, i).ub = v),
     nullptr, 0},
    {"Obj", kDblType, kVarKind, true, false, GET(col(m, i).obj), nullptr, finite_number,
     SET(col(m, i).obj = v), nullptr, 0},
    {"VType", kCharType, kVarKind, true, false, GET(col(m, i).vtype), nullptr, a_vtype,
     SET(col(m, i).vtype = static_cast<char>(v)), nullptr, 0},
    {"VarName", kStrType, kVarKind, true, false, nullptr, GETS(col(m, i).name.c_str()), nullptr,
     nullptr, SETS(col(m, i).name = v), 0},
    {"ObjN", kDblType, kVarKind, true, false, GET(m.objn_coef(objnumber(m), i)), nullptr,
     finite_number, SET(int n = objn_write_number(m); if (n == 0) col(m, i).obj = v; else {
       ObjN &o = objn_for_write(m, n);
       // Coefficients are stored only as far as the highest index written. Writing index 4 into a
       // vector of 2 grows it to 5 and fills 2 and 3 with 0.0; writing a lower index later does
       // not shrink it.
       if (o.coef.size() <= static_cast<size_t>(i)) o.coef.resize(static_cast<size_t>(i) + 1, 0.0);
       o.coef[static_cast<size_t>(i)] = v;
     }),
     nullptr, 0},
    EXTRA("Start", kDblType, kVarKind, any_number, kUndef),
    EXTRA("PStart", kDblType, kVarKind, any_number, kUndef),
    EXTRA("VarHintVal", kDblType, kVarKind, any_number, kUndef),
    EXTRA("VarHintPri", kIntType, kVarKind, integral, 0),
    EXTRA("BranchPriority", kIntType, kVarKind, integral, 0),
    EXTRA("Partition", kIntType, kVarKind, integral, 0),
    {"VBasis", kIntType, kVarKind, true, false, vbasis, nullptr, integral, nullptr, nullptr, 0},
    EXTRA("IISLBForce", kIntType, kVarKind, integral, -1),
    EXTRA("IISUBForce", kIntType, kVarKind, integral, -1),
    SOLVED("X", kDblType, kVarKind, (need(sol(m).solcount > 0), sol(m).x[static_cast<size_t>(i)])),
    SOLVED("Xn", kDblType, kVarKind, pool_x(m, i)),
    SOLVED("RC", kDblType, kVarKind, (need_duals(sol(m)), sol(m).rc[static_cast<size_t>(i)])),
    SOLUTION("BarX", kDblType, kVarKind),
    SOLVED("UnbdRay", kDblType, kVarKind, need_ray(m).unbd_ray[static_cast<size_t>(i)]),
    SOLVED("IISLB", kIntType, kVarKind,
           (need(sol(m).has_iis), sol(m).iis_lb[static_cast<size_t>(i)])),
    SOLVED("IISUB", kIntType, kVarKind,
           (need(sol(m).has_iis), sol(m).iis_ub[static_cast<size_t>(i)])),
    SOLVED("SAObjLow", kDblType, kVarKind, sa(m, &Solution::Ranges::obj_low, i)),
    SOLVED("SAObjUp", kDblType, kVarKind, sa(m, &Solution::Ranges::obj_up, i)),
    SOLVED("SALBLow", kDblType, kVarKind, sa(m, &Solution::Ranges::lb_low, i)),
    SOLVED("SALBUp", kDblType, kVarKind, sa(m, &Solution::Ranges::lb_up, i)),
    SOLVED("SAUBLow", kDblType, kVarKind, sa(m, &Solution::Ranges::ub_low, i)),
    SOLVED("SAUBUp", kDblType, kVarKind, sa(m, &Solution::Ranges::ub_up, i)),
    // ---- linear constraints ----
    {"Sense", kCharType, kConstrKind, true, false, GET(row(m, i).sense), nullptr, a_sense,
     SET(row(m, i).sense = static_cast<char>(v)), nullptr, 0},
    {"RHS", kDblType, kConstrKind, true, false, GET(row(m, i).rhs), nullptr, any_number,
     SET(row(m, i).rhs = v), nullptr, 0},
    {"ConstrName", kStrType, kConstrKind, true, false, nullptr, GETS(row(m, i).name.c_str()),
     nullptr, nullptr, SETS(row(m, i).name = v), 0},
    EXTRA("Lazy", kIntType, kConstrKind, integral, 0),
    EXTRA("DStart", kDblType, kConstrKind, any_number, kUndef),
    {"CBasis", kIntType, kConstrKind, true, false, cbasis, nullptr, integral, nullptr, nullptr, 0},
    EXTRA("IISConstrForce", kIntType, kConstrKind, integral, -1),
    SOLVED("Pi", kDblType, kConstrKind, (need_duals(sol(m)), sol(m).pi[static_cast<size_t>(i)])),
    SOLVED("Slack", kDblType, kConstrKind,
           (need(sol(m).solcount > 0), sol(m).slack[static_cast<size_t>(i)])),
    SOLVED("FarkasDual", kDblType, kConstrKind, need_farkas(m).farkas_dual[static_cast<size_t>(i)]),
    SOLVED("IISConstr", kIntType, kConstrKind,
           (need(sol(m).has_iis), sol(m).iis_constr[static_cast<size_t>(i)])),
    SOLVED("SARHSLow", kDblType, kConstrKind, sa(m, &Solution::Ranges::rhs_low, i)),
    SOLVED("SARHSUp", kDblType, kConstrKind, sa(m, &Solution::Ranges::rhs_up, i)),
    // ---- SOS ----
    EXTRA("IISSOSForce", kIntType, kSosKind, integral, -1),
    SOLUTION("IISSOS", kIntType, kSosKind),
    // ---- quadratic constraints ----
    {"QCSense", kCharType, kQConstrKind, true, false, GET(qc(m, i).sense), nullptr, a_sense,
     SET(qc(m, i).sense = static_cast<char>(v)), nullptr, 0},
    {"QCRHS", kDblType, kQConstrKind, true, false, GET(qc(m, i).rhs), nullptr, any_number,
     SET(qc(m, i).rhs = v), nullptr, 0},
    {"QCName", kStrType, kQConstrKind, true, false, nullptr, GETS(qc(m, i).name.c_str()), nullptr,
     nullptr, SETS(qc(m, i).name = v), 0},
    EXTRA("IISQConstrForce", kIntType, kQConstrKind, integral, -1),
    SOLVED("QCPi", kDblType, kQConstrKind, qc_pi(m, i)),
    SOLVED("QCSlack", kDblType, kQConstrKind, qc_slack(m, i)),
    SOLUTION("IISQConstr", kIntType, kQConstrKind),
    // ---- general constraints ----
    {"GenConstrType", kIntType, kGenConstrKind, false, false,
     GET(m.genconstrs.items[static_cast<size_t>(i)].type), nullptr, nullptr, nullptr, nullptr, 0},
    {"GenConstrName", kStrType, kGenConstrKind, true, false, nullptr,
     GETS(m.genconstrs.items[static_cast<size_t>(i)].name.c_str()), nullptr, nullptr,
     SETS(m.genconstrs.items[static_cast<size_t>(i)].name = v), 0},
    EXTRA("FuncPieces", kIntType, kGenConstrKind, integral, 0),
    EXTRA("FuncPieceError", kDblType, kGenConstrKind, finite_number, 1e-3),
    EXTRA("FuncPieceLength", kDblType, kGenConstrKind, finite_number, 1e-2),
    EXTRA("FuncPieceRatio", kDblType, kGenConstrKind, finite_number, -1),
    EXTRA("FuncNonlinear", kIntType, kGenConstrKind, integral, -1),
    EXTRA("IISGenConstrForce", kIntType, kGenConstrKind, integral, -1),
    SOLUTION("IISGenConstr", kIntType, kGenConstrKind),
    // ---- nonlinear constraints ----
    {"NLConstrName", kStrType, kNLConstrKind, true, false, nullptr,
     GETS(m.nlconstrs.items[static_cast<size_t>(i)].name.c_str()), nullptr, nullptr,
     SETS(m.nlconstrs.items[static_cast<size_t>(i)].name = v), 0},
    {"NLConstrSense", kCharType, kNLConstrKind, false, false,
     GET(m.nlconstrs.items[static_cast<size_t>(i)].sense), nullptr, nullptr, nullptr, nullptr, 0},
    {"NLConstrRHS", kDblType, kNLConstrKind, false, false,
     GET(m.nlconstrs.items[static_cast<size_t>(i)].rhs), nullptr, nullptr, nullptr, nullptr, 0},
};

}  // namespace

// Taken from the array's size, so a new row is counted without further change. Valid ids run from
// 0 to one less than this.
int num_attrs() noexcept {
  return static_cast<int>(sizeof kAttrs / sizeof kAttrs[0]);
}

// The array has internal linkage, so this pointer is what lets other files reach the rows.
const AttrDef *const detail::attr_table = kAttrs;

// Returns -1 for an unknown name. Lower-casing and building the map allocate and may throw, so a
// failure there is caught and also comes back as -1, which keeps the function noexcept.
int find_attr(std::string_view name) noexcept {
  try {
    // Built once, on the first call, and the language makes that safe when several threads arrive
    // together. If building throws, the static stays uninitialized and the next call tries again.
    static const std::unordered_map<std::string, int> index = [] {
      std::unordered_map<std::string, int> m;
      // emplace keeps the first entry for a key, so two rows whose names differ only in letter
      // case would both resolve to the earlier one.
      for (int i = 0; i < num_attrs(); ++i) m.emplace(lower(kAttrs[i].name), i);
      return m;
    }();
    // The name is folded the same way as the keys, so "vbasis" and "VBASIS" find the same row.
    auto it = index.find(lower(name));
    return it == index.end() ? -1 : it->second;
  } catch (...) {
    return -1;
  }
}

// Gives the singular; the range messages in attr_access.cpp append an "s" themselves, so a name
// added here has to read well with one.
const char *kind_name(ObjKind kind) {
  switch (kind) {
    case kModelKind:
      return "model";
    case kVarKind:
      return "variable";
    case kConstrKind:
      return "linear constraint";
    case kSosKind:
      return "SOS";
    case kQConstrKind:
      return "quadratic constraint";
    case kGenConstrKind:
      return "general constraint";
    case kNLConstrKind:
      return "nonlinear constraint";
  }
  // Reached only for a value outside the cases above. Leaving out a default label lets the
  // compiler warn when a new kind has no case.
  return "object";
}

}  // namespace vln
