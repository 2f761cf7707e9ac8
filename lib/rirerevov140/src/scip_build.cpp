// Translation of every stored kind into SCIP: columns, rows, quadratic and nonlinear parts (with
// exact identities for the functions SCIP lacks), SOS, general constraints and the objective.
#include "scip_build.hpp"

#include <Eigen/SparseCore>
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <string>
#include <utility>

#include "cholesky_work.hpp"
#include "qp_check.hpp"
#include "scip_solve.hpp"
#include "test_switches.hpp"
#include "voviride/expr_nodes.h"

namespace vln {
namespace {

using scip::kOkay;
using vov::tree::Build;

// SCIP's start-up work on one quadratic constraint grows fast with its size: it tests the curvature
// on a dense matrix of the columns (n^2 memory, and LAPACK's n^3 eigenvalues unless a column of a
// cross term has no square in it, which ends the test at once; no limit is checked, and 5000
// columns take a minute), and builds the constraint's symmetry graph in time growing with the
// square of the terms. Up to these sizes an objective costs it a small share of a second.
constexpr size_t kWholeColumns = 500;
constexpr size_t kWholeTerms = 10000;
// The columns of one piece of an objective given in pieces (SCIP's dense matrix of it: 128 MB),
// and of a piece of squares alone, whose diagonal SCIP decomposes densely (within a millisecond).
constexpr size_t kPieceColumns = 4096;
constexpr size_t kSquareColumns = 64;
// Operations a second of SCIP's dense eigenvalues (LAPACK's, 4/3 n^3 operations) and of a sparse
// factorisation in its NLP solver, with the reference BLAS of pyscipopt's libscip on a busy
// machine; the shares of the time left that the curvature test of a convex objective and one
// factorisation may take: beyond them the curvature comes too late to be of use, and the NLP
// heuristics, which check the limit between factorisations, cannot finish and overrun it.
constexpr double kDenseRate = 4e9;
constexpr double kFactorRate = 1e9;
// The rate of that factorisation on the matrix of the objective by rows (rows_form_kkt), whose
// zero block of multipliers takes pivots of two rows: 1.1 s a factorisation of work 4.8e8.
constexpr double kKktFactorRate = 4e8;
constexpr double kCurvatureShare = 0.5;
constexpr double kNlpShare = 0.05;
// SCIP's work on each product of a quadratic expression: its presolve brings every product to a
// canonical form and its handlers detect each one once, about 30 us a product whatever the
// density (500,000 products take 15 s), none of it interruptible; each keeps about 7 KB. The
// shares of the time left and of SCIP's memory limit that the products of an objective may take
// before it goes to SCIP by rows (add_by_rows).
constexpr double kProductSeconds = 3e-5;
constexpr double kProductBytes = 8e3;
constexpr double kProductTimeShare = 0.25;
constexpr double kProductMemoryShare = 0.5;
// SoPlex's presolve keeps, for each column it removes as a singleton of a row, a copy of that
// row. At SCIP's first LP the auxiliary column of each product of a constraint is a singleton of
// the constraint's row, so that presolve takes memory growing with the square of the products
// of one constraint (3.5 GB for 20,000): past this many, SCIP's LPs go without it.
constexpr size_t kLpPresolveProducts = 2048;
// The same of the model's linear rows: a column in one linear row alone (and otherwise only in
// quadratic or nonlinear constraints, which the first LP does not hold) is a singleton of that
// row, and the copies take the row's entries times its singletons (a truss's volume row of 63,190
// members, each also in its cone alone: 11 GB and more in a few seconds). Past as many as
// kLpPresolveProducts products would take, SCIP's LPs go without it.
constexpr double kLpPresolveCopies = static_cast<double>(kLpPresolveProducts * kLpPresolveProducts);
// SCIP's set-up of an objective by rows, per entry of its rows: their transformation and the
// first round of the linear constraints' presolve, which checks no limit (1.2 us an entry, 5.5 s
// for 4.5 million), and the freeing of them after the run.
constexpr double kRowEntrySeconds = 1.4e-6;
// SCIP's work on each product of a quadratic row with a finite side, several times that on one of
// the objective (whose column t leaves it free): each round of its presolve propagates the side
// through every product and back (21 s for the 125,000 products of one dense row on one core).
constexpr double kRowProductSeconds = 1.7e-4;
// SCIP's dense test of whether a quadratic constraint is a second-order cone in disguise: LAPACK's
// eigenvalues with their vectors, about 9 n^3 operations against 4/3 n^3 for the values alone.
constexpr double kSocOperations = 9.0;

using QuadTerm = ScipModel::QuadTerm;

// Sorts the terms, each once as i <= j, in the order of the rows (i) and then of the columns.
void sort_by_rows(std::vector<QuadTerm> &terms) {
  for (QuadTerm &t : terms)
    if (t.i > t.j) std::swap(t.i, t.j);
  std::sort(terms.begin(), terms.end(), [](const QuadTerm &a, const QuadTerm &b) {
    return a.i != b.i ? a.i < b.i : a.j < b.j;
  });
}

// The terms of x'Qx given as (rows, cols, vals) as sort_by_rows leaves them, those of one pair
// added up, zeros left out.
std::vector<QuadTerm> merged_terms(const std::vector<int> &rows, const std::vector<int> &cols,
                                   const std::vector<double> &vals) {
  std::vector<QuadTerm> terms;
  terms.reserve(vals.size());
  for (size_t k = 0; k < vals.size(); ++k)
    if (vals[k] != 0.0) terms.push_back({rows[k], cols[k], vals[k]});
  sort_by_rows(terms);
  size_t kept = 0;
  for (size_t k = 0; k < terms.size(); ++k) {
    if (kept > 0 && terms[kept - 1].i == terms[k].i && terms[kept - 1].j == terms[k].j)
      terms[kept - 1].v += terms[k].v;
    else
      terms[kept++] = terms[k];
  }
  terms.resize(kept);
  terms.erase(
      std::remove_if(terms.begin(), terms.end(), [](const QuadTerm &t) { return t.v == 0.0; }),
      terms.end());
  return terms;
}

// The columns the terms hold, each once, in increasing order. Sorted rather than marked in an
// array of every column: a model's rows are many and short (63,190 cone rows of three terms over
// 189,570 columns took half a minute to mark).
std::vector<int> columns_of(const std::vector<QuadTerm> &terms) {
  std::vector<int> columns;
  columns.reserve(2 * terms.size());
  for (const QuadTerm &t : terms) {
    columns.push_back(t.i);
    columns.push_back(t.j);
  }
  std::sort(columns.begin(), columns.end());
  columns.erase(std::unique(columns.begin(), columns.end()), columns.end());
  return columns;
}

// Whether SCIP's curvature test of the terms ends at once: a column of a cross term has no square
// (see kWholeColumns).
bool curvature_test_stops_at_once(const std::vector<QuadTerm> &terms) {
  std::vector<int> squares;
  for (const QuadTerm &t : terms)
    if (t.i == t.j) squares.push_back(t.i);
  std::sort(squares.begin(), squares.end());
  auto squared = [&](int j) { return std::binary_search(squares.begin(), squares.end(), j); };
  return std::any_of(terms.begin(), terms.end(), [&](const QuadTerm &t) {
    return t.i != t.j && (!squared(t.i) || !squared(t.j));
  });
}

// Seconds of SCIP's dense eigenvalues of an n x n matrix (operations: per n^3).
double dense_seconds(size_t n, double operations) {
  double d = static_cast<double>(n);
  return n < 2 ? 0.0 : operations * d * d * d / kDenseRate;
}

// The end of each row of terms as sort_by_rows leaves them.
std::vector<size_t> row_ends(const std::vector<QuadTerm> &terms) {
  std::vector<size_t> ends;
  for (size_t k = 1; k <= terms.size(); ++k)
    if (k == terms.size() || terms[k].i != terms[k - 1].i) ends.push_back(k);
  return ends;
}

// The pattern of the matrix an NLP solver factorises for x'Qx in the form of
// add_by_rows, over ncols columns, then a column y_r and a multiplier of its row for
// each row r of more than one term (dim gets the count): x_i y_r, and y_r and every x_j of the
// row with the multiplier; a row of one term stays x_i x_j. Its rows' entries make the matrix far
// denser than x'Qx's Hessian alone.
std::vector<QuadTerm> rows_form_kkt(const std::vector<QuadTerm> &terms, size_t ncols, size_t &dim) {
  std::vector<size_t> ends = row_ends(terms);
  size_t nrows = 0;
  for (size_t r = 0, begin = 0; r < ends.size(); begin = ends[r++]) nrows += ends[r] - begin > 1;
  std::vector<QuadTerm> kkt;
  kkt.reserve(terms.size() + 3 * nrows);
  int y = static_cast<int>(ncols), multiplier = static_cast<int>(ncols + nrows);
  for (size_t r = 0, begin = 0; r < ends.size(); begin = ends[r++]) {
    if (ends[r] - begin == 1) {
      kkt.push_back(terms[begin]);
      continue;
    }
    kkt.push_back({terms[begin].i, y, 1.0});
    kkt.push_back({y, multiplier, 1.0});
    for (size_t k = begin; k < ends[r]; ++k) kkt.push_back({terms[k].j, multiplier, 1.0});
    ++y;
    ++multiplier;
  }
  dim = ncols + 2 * nrows;
  return kkt;
}

// The columns of the terms numbered from 0 in increasing order: li[k] and lj[k] for term k; returns
// how many there are. Numbered through an array of every column where the terms are many beside
// the columns, else by a search among their own (a row of a few terms among 10^5 columns, where
// an array of every column for each row took seconds).
size_t local_columns(const std::vector<QuadTerm> &terms, size_t ncols, std::vector<int> &li,
                     std::vector<int> &lj) {
  li.resize(terms.size());
  lj.resize(terms.size());
  if (8 * terms.size() >= ncols) {
    std::vector<int> number(ncols, -1);
    for (const QuadTerm &t : terms)
      number[static_cast<size_t>(t.i)] = number[static_cast<size_t>(t.j)] = 0;
    int k = 0;
    for (int &n : number)
      if (n == 0) n = k++;
    for (size_t q = 0; q < terms.size(); ++q) {
      li[q] = number[static_cast<size_t>(terms[q].i)];
      lj[q] = number[static_cast<size_t>(terms[q].j)];
    }
    return static_cast<size_t>(k);
  }
  const std::vector<int> columns = columns_of(terms);
  auto number = [&](int j) {
    return static_cast<int>(std::lower_bound(columns.begin(), columns.end(), j) - columns.begin());
  };
  for (size_t q = 0; q < terms.size(); ++q) {
    li[q] = number(terms[q].i);
    lj[q] = number(terms[q].j);
  }
  return columns.size();
}

// Cuts the terms, as sort_by_rows leaves them, where a piece would pass kPieceColumns columns
// (kSquareColumns while it holds squares alone): a piece takes whole rows where they are short and
// a run of one row where it is long. li and lj number the terms' columns 0 to ncolumns - 1 (see
// local_columns). Returns the end of each piece.
std::vector<size_t> cut_into_pieces(const std::vector<QuadTerm> &terms, const std::vector<int> &li,
                                    const std::vector<int> &lj, size_t ncolumns_all) {
  std::vector<size_t> ends;
  std::vector<size_t> piece_of(ncolumns_all, SIZE_MAX);  // the last piece holding each column
  size_t begin = 0, ncolumns = 0;
  bool cross = false;
  for (size_t k = 0; k < terms.size(); ++k) {
    const QuadTerm &t = terms[k];
    const size_t i = static_cast<size_t>(li[k]), j = static_cast<size_t>(lj[k]);
    size_t piece = ends.size();
    size_t fresh = (piece_of[i] != piece) + (t.j != t.i && piece_of[j] != piece);
    size_t limit = cross || t.i != t.j ? kPieceColumns : kSquareColumns;
    if (k > begin && ncolumns + fresh > limit) {
      ends.push_back(k);
      begin = k;
      ncolumns = 0;
      cross = false;
      piece = ends.size();
      fresh = t.j != t.i ? 2 : 1;
    }
    piece_of[i] = piece_of[j] = piece;
    ncolumns += fresh;
    cross = cross || t.i != t.j;
  }
  if (begin < terms.size()) ends.push_back(terms.size());
  return ends;
}

// The column whose square leaves the piece of terms [first, last) with cross terms, so that SCIP's
// curvature test of the piece stops at once: -1 when a column of a cross term has no square in it
// already. square_in and cross_in tell, by column as li and lj number them, the last piece holding
// its square and a cross term of it. SCIP's presolve may fix a column at a bound when it is in one
// constraint only and the objective is concave in it, which a column in a second constraint
// escapes; preferred, so that nothing is lost: a column whose square is convex in the direction of
// the optimisation (sign * v > 0), then one in a linear row anyway.
int column_to_set_apart(const std::vector<QuadTerm> &terms, size_t first, size_t last,
                        const std::vector<int> &li, const std::vector<int> &lj, size_t piece,
                        const std::vector<size_t> &square_in, const std::vector<size_t> &cross_in,
                        double sign, const std::vector<char> &in_rows) {
  int best = -1, best_rank = 3;  // rank 0: convex square, 1: in a row, 2: any other
  for (size_t k = first; k < last; ++k) {
    const QuadTerm &t = terms[k];
    const size_t i = static_cast<size_t>(li[k]), j = static_cast<size_t>(lj[k]);
    if (t.i != t.j) {
      if (square_in[i] != piece || square_in[j] != piece) return -1;
      continue;
    }
    if (cross_in[i] != piece) continue;
    int rank = sign * t.v > 0.0 ? 0 : in_rows[static_cast<size_t>(t.i)] ? 1 : 2;
    if (rank < best_rank) {
      best = t.i;
      best_rank = rank;
    }
  }
  return best;
}

// The work of factorising a matrix with the pattern of x'Qx's Hessian (terms as sort_by_rows
// leaves them, each pair once), as an NLP solver does at each of its steps; once a lower bound of
// it passes enough, that bound: the factor holds at least the lower triangle and the diagonal, so
// its work is at least their count squared over the columns (Cauchy-Schwarz over the column
// counts), and the symbolic analysis of a dense pattern takes seconds.
double hessian_factor_work(const std::vector<QuadTerm> &terms, size_t ncols, double enough) {
  double lower = static_cast<double>(ncols);
  for (const QuadTerm &t : terms) lower += t.i != t.j;
  if (double bound = lower * lower / static_cast<double>(std::max<size_t>(ncols, 1));
      bound >= enough)
    return bound;
  // A column without a term is a diagonal entry alone, one unit of work: only the columns of the
  // terms are ordered (a row of a few terms among 10^5 columns costs microseconds, not an
  // ordering of every column).
  const std::vector<int> columns = columns_of(terms);
  auto local = [&](int j) {
    return static_cast<int>(std::lower_bound(columns.begin(), columns.end(), j) - columns.begin());
  };
  const int k = static_cast<int>(columns.size());
  std::vector<Eigen::Triplet<double, int>> entries;
  entries.reserve(2 * terms.size() + columns.size());
  for (int j = 0; j < k; ++j) entries.emplace_back(j, j, 1.0);
  for (const QuadTerm &t : terms) {
    if (t.i == t.j) continue;
    entries.emplace_back(local(t.i), local(t.j), 1.0);
    entries.emplace_back(local(t.j), local(t.i), 1.0);
  }
  Eigen::SparseMatrix<double, Eigen::ColMajor, int> h(k, k);
  h.setFromTriplets(entries.begin(), entries.end());
  AmdCholesky pattern;
  pattern.analyzePattern(h);
  return pattern.work() + static_cast<double>(ncols - columns.size());
}

std::vector<std::vector<int>> children_of(NLTreeView t) {
  std::vector<std::vector<int>> kids(t.opcode.size());
  for (size_t i = 1; i < t.opcode.size(); ++i)
    kids[static_cast<size_t>(t.parent[i])].push_back(static_cast<int>(i));
  return kids;
}

}  // namespace

ScipModel::ScipModel(const scip::Api &a, const Model &m) : api(a), m_(m) {
  check(api.SCIPcreate(&scip), "creating an instance");
  check(api.SCIPincludeDefaultPlugins(scip), "loading its plugins");
  check(api.SCIPcreateProbBasic(scip, m.name.c_str()), "creating the problem");
  inf_ = api.SCIPinfinity(scip);
}

ScipModel::~ScipModel() {
  for (Expr *&e : exprs_) api.SCIPreleaseExpr(scip, &e);
  for (Var *&v : owned_) api.SCIPreleaseVar(scip, &v);
  if (scip != nullptr) api.SCIPfree(&scip);
}

void ScipModel::check(scip::Retcode rc, const char *what) const {
  if (rc == scip::kNoMemory)
    fail(VLN_ERROR_OUT_OF_MEMORY, "The solver (SCIP) ran out of memory on %s", what);
  if (rc != kOkay)
    throw ScipCallFailed(format("The solver (SCIP) failed on %s (SCIP code %d)", what, rc), rc);
}

void ScipModel::set_time_limit(double seconds) {
  time_limit_ = seconds;
  apply_time_limit();
}

// What is left of the time limit since this instance was made. The freeing of SCIP's model after
// its run (about as long as building it took: 0.8 s after a build of 1.1 s for 4.5 million terms)
// comes after the answer, which the solve does not wait for.
void ScipModel::apply_time_limit() {
  if (time_limit_ >= kInf) return;
  auto now = std::chrono::steady_clock::now();
  double spent = std::chrono::duration<double>(now - created_).count();
  double left = std::max(0.0, time_limit_ - spent);
  deadline_ = now + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                        std::chrono::duration<double>(left));
  check(api.SCIPsetRealParam(scip, "limits/time", std::min(left, 1e20)), "limits/time");
}

// Asks the stop test between the SCIP calls of the set-up (seconds at 10^5 columns and rows, a
// call microseconds): every kStepsPerAsk calls, or sooner once kAskEvery has passed since the
// last ask, as some calls take far longer than others.
void ScipModel::ask_stop() {
  constexpr unsigned kStepsPerAsk = 256;
  constexpr auto kAskEvery = std::chrono::milliseconds(20);
  if (stop_asked_ == nullptr) return;
  const auto now = std::chrono::steady_clock::now();
  if (++steps_ % kStepsPerAsk != 0 && now - last_ask_ < kAskEvery) return;
  last_ask_ = now;
  if (int status = stop_asked_(stop_data_)) throw SetupStopped(status);
}

ScipModel::Var *ScipModel::new_var(double lb, double ub, double obj, int type) {
  auto clip = [&](double v) { return v >= inf_ ? inf_ : v <= -inf_ ? -inf_ : v; };
  Var *v = nullptr;
  ask_stop();
  ensure_room(owned_);
  check(api.SCIPcreateVarBasic(scip, &v, "", clip(lb), clip(ub), obj, type), "a variable");
  owned_.push_back(v);
  check(api.SCIPaddVar(scip, v), "a variable");
  return v;
}

void ScipModel::add(scip::Cons *cons, const char *what) {
  scip::Retcode rc = api.SCIPaddCons(scip, cons);
  api.SCIPreleaseCons(scip, &cons);
  check(rc, what);
  ask_stop();
}

void ScipModel::linear(std::vector<Var *> v, std::vector<double> c, double lhs, double rhs) {
  scip::Cons *cons = nullptr;
  check(api.SCIPcreateConsBasicLinear(scip, &cons, "", static_cast<int>(v.size()), v.data(),
                                      c.data(), lhs, rhs),
        "a linear constraint");
  add(cons, "a linear constraint");
}

void ScipModel::indicator(Var *bin, std::vector<Var *> v, std::vector<double> c, double rhs) {
  scip::Cons *cons = nullptr;
  check(api.SCIPcreateConsBasicIndicator(scip, &cons, "", bin, static_cast<int>(v.size()), v.data(),
                                         c.data(), rhs),
        "an indicator constraint");
  add(cons, "an indicator constraint");
}

void ScipModel::nonlinear(Expr *e, double lhs, double rhs) {
  scip::Cons *cons = nullptr;
  check(api.SCIPcreateConsBasicNonlinear(scip, &cons, "", e, lhs, rhs), "a nonlinear constraint");
  add(cons, "a nonlinear constraint");
}

ScipModel::Var *ScipModel::negated(Var *v) {
  Var *n = nullptr;
  check(api.SCIPgetNegatedVar(scip, v, &n), "a negated variable");
  return n;
}

ScipModel::Expr *ScipModel::keep(Expr *e) {
  try {
    exprs_.push_back(e);
  } catch (...) {
    api.SCIPreleaseExpr(scip, &e);
    throw;
  }
  return e;
}

ScipModel::Expr *ScipModel::var_expr(Var *v) {
  return made(api.SCIPcreateExprVar, v);
}

ScipModel::Expr *ScipModel::value(double c) {
  return made(api.SCIPcreateExprValue, c);
}

ScipModel::Expr *ScipModel::sum(std::vector<Expr *> terms, std::vector<double> coefs,
                                double constant) {
  return made(api.SCIPcreateExprSum, static_cast<int>(terms.size()), terms.data(), coefs.data(),
              constant);
}

ScipModel::Expr *ScipModel::product(std::vector<Expr *> factors, double coef) {
  return made(api.SCIPcreateExprProduct, static_cast<int>(factors.size()), factors.data(), coef);
}

ScipModel::Expr *ScipModel::power(Expr *base, double exponent) {
  if (exponent == 0.0) return value(1.0);
  if (exponent == 1.0) return base;
  return made(api.SCIPcreateExprPow, base, exponent);
}

ScipModel::Expr *ScipModel::exp(Expr *e) {
  return made(api.SCIPcreateExprExp, e);
}
ScipModel::Expr *ScipModel::log(Expr *e) {
  return made(api.SCIPcreateExprLog, e);
}
ScipModel::Expr *ScipModel::sin(Expr *e) {
  return made(api.SCIPcreateExprSin, e);
}
ScipModel::Expr *ScipModel::cos(Expr *e) {
  return made(api.SCIPcreateExprCos, e);
}
ScipModel::Expr *ScipModel::abs(Expr *e) {
  return made(api.SCIPcreateExprAbs, e);
}

// The functions SCIP has no expression for, by exact identities:
//   tan x = sin x / cos x, a^x = exp(x ln a), log_a x = ln x / ln a,
//   logistic x = 1 / (1 + exp(-x)), tanh x = 1 - 2 / (exp(2x) + 1).
ScipModel::Expr *ScipModel::function(int type, Expr *x, double a) {
  switch (type) {
    case VLN_GENCONSTR_EXP:
      return exp(x);
    case VLN_GENCONSTR_EXPA:
      return exp(sum({x}, {std::log(a)}));
    case VLN_GENCONSTR_LOG:
      return log(x);
    case VLN_GENCONSTR_LOGA:
      return sum({log(x)}, {1.0 / std::log(a)});
    case VLN_GENCONSTR_POW:
      return power(x, a);
    case VLN_GENCONSTR_SIN:
      return sin(x);
    case VLN_GENCONSTR_COS:
      return cos(x);
    case VLN_GENCONSTR_TAN:
      return product({sin(x), power(cos(x), -1.0)});
    default:  // VLN_GENCONSTR_LOGISTIC
      return power(sum({exp(sum({x}, {-1.0}))}, {1.0}, 1.0), -1.0);
  }
}

ScipModel::Expr *ScipModel::tree(NLTreeView t) {
  auto kids = children_of(t);
  std::vector<Expr *> e(t.opcode.size(), nullptr);
  // Parents precede their children, so a backward pass meets every child before its parent.
  for (size_t i = t.opcode.size(); i-- > 0;) {
    std::vector<Expr *> k;
    for (int c : kids[i]) k.push_back(e[static_cast<size_t>(c)]);
    auto constant_child = [&](size_t n, double &v) {
      size_t c = static_cast<size_t>(kids[i][n]);
      if (t.opcode[c] != VLN_OPCODE_CONSTANT) return false;
      v = t.data[c];
      return true;
    };
    Expr *r = nullptr;
    double c = 0.0;
    const vov::tree::OpcodeRow *row = vov::tree::find_opcode(t.opcode[i]);
    if (row == nullptr)
      fail(VLN_ERROR_INVALID_NONLINEAR_EXPRESSION, "Unknown opcode %d", t.opcode[i]);
    switch (row->build) {
      case Build::kConstant:
        r = value(t.data[i]);
        break;
      case Build::kVariable:
        r = var_expr(vars[static_cast<size_t>(t.data[i])]);
        break;
      case Build::kSum:
      case Build::kDifference:
      case Build::kProduct: {
        // Constant operands become the sum's constant or the product's factor, the form SCIP
        // builds itself from an expression such as 0.1 * x + 1.
        bool multiply = row->build == Build::kProduct;
        double folded = multiply ? 1.0 : 0.0;
        std::vector<Expr *> rest;
        std::vector<double> coefs;
        for (size_t n = 0; n < k.size(); ++n) {
          double sign = row->build == Build::kDifference && n == 1 ? -1.0 : 1.0;
          if (constant_child(n, c)) {
            folded = multiply ? folded * c : folded + sign * c;
          } else {
            rest.push_back(k[n]);
            coefs.push_back(sign);
          }
        }
        if (rest.empty())
          r = value(folded);
        else if (multiply && rest.size() == 1)
          r = sum(rest, {folded});  // c * x is a sum of one term to SCIP
        else if (multiply)
          r = product(rest, folded);
        else
          r = sum(rest, coefs, folded);
        break;
      }
      case Build::kQuotient:
        r = product({k[0], power(k[1], -1.0)});
        break;
      case Build::kNegation:
        r = sum(k, {-1.0});
        break;
      case Build::kFunction:
        r = function(row->function, k[0], row->argument);
        break;
      case Build::kPower:
        if (constant_child(1, c))
          r = power(k[0], c);
        else if (constant_child(0, c) && c > 0.0)
          r = exp(sum({k[1]}, {std::log(c)}));  // c^y = exp(y ln c)
        else
          r = exp(product({k[1], log(k[0])}));  // x^y = exp(y ln x), x > 0
        break;
      case Build::kTanh:
        r = sum({power(sum({exp(sum({k[0]}, {2.0}))}, {1.0}, 1.0), -1.0)}, {-2.0}, 1.0);
        break;
      case Build::kSignedPower:
        if (!constant_child(1, c))
          fail(VLN_ERROR_NOT_SUPPORTED,
               "Unable to solve the model: a signed power needs a constant exponent");
        if (c > 1.0) {
          r = made(api.SCIPcreateExprSignpower, k[0], c);
        } else {
          r = product({k[0], power(abs(k[0]), c - 1.0)});  // sign(x)|x|^c = x |x|^(c-1)
        }
        break;
    }
    e[i] = r;
  }
  return e[0];
}

void ScipModel::build() {
  add_columns();
  add_rows();
  for (int i = 0; i < m_.genconstrs.committed; ++i)
    add_general(m_.genconstrs.items[static_cast<size_t>(i)]);
  add_objective();
  // The products of one expression each add a column that SCIP's first LP holds in that
  // expression's row alone (see kLpPresolveProducts).
  if (largest_products_ > kLpPresolveProducts || lp_presolve_copies_ > kLpPresolveCopies)
    check(api.SCIPsetBoolParam(scip, "lp/presolving", 0), "lp/presolving");
  // SCIP's search for cones among the quadratic constraints decomposes each densely, with no
  // limit checked: left out when it would take more than the curvature tests' share of the time.
  double elapsed =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - created_).count();
  if (time_limit_ < kInf && soc_seconds_ > kCurvatureShare * (time_limit_ - elapsed))
    check(api.SCIPsetBoolParam(scip, "nlhdlr/soc/compeigenvalues", 0),
          "nlhdlr/soc/compeigenvalues");
  // SCIP's sub-NLP heuristic copies the problem into a SCIP of its own and sets it up again, as
  // long as SCIP's own start-up took and with no limit checked, whenever it runs: started shortly
  // before the time limit it would run past it by that much. Left out when that start-up is more
  // than kNlpShare of the time left.
  if (time_limit_ < kInf && product_seconds_ > kNlpShare * (time_limit_ - elapsed))
    check(api.SCIPsetIntParam(scip, "heuristics/subnlp/freq", -1), "heuristics/subnlp/freq");
  apply_time_limit();
}

void ScipModel::add_columns() {
  const int ncols = m_.cols.committed;
  // Operands and resultants of AND/OR and indicator variables are binaries to SCIP.
  std::vector<char> binary(static_cast<size_t>(ncols), 0);
  for (int i = 0; i < m_.genconstrs.committed; ++i) {
    const GenConstr &g = m_.genconstrs.items[static_cast<size_t>(i)];
    if (g.type == VLN_GENCONSTR_AND || g.type == VLN_GENCONSTR_OR) {
      binary[static_cast<size_t>(g.resvar)] = 1;
      for (int v : g.vars) binary[static_cast<size_t>(v)] = 1;
    } else if (g.type == VLN_GENCONSTR_INDICATOR) {
      binary[static_cast<size_t>(g.binvar)] = 1;
    }
  }
  vars.reserve(static_cast<size_t>(ncols));
  // The linear part of a quadratic or nonlinear objective goes into the constraint that bounds
  // the rest of it (see add_objective), not into SCIP's objective.
  bool objective_in_rows = model_is_qp(m_) || !m_.nl_obj.empty();
  std::vector<int> semi;
  for (int j = 0; j < ncols; ++j) {
    const Column &c = m_.cols.items[static_cast<size_t>(j)];
    double obj = !c.pwl && !objective_in_rows ? c.obj : 0.0;
    double lb = c.lb, ub = c.ub;
    int type = scip::kContinuous;
    if (c.vtype == VLN_BINARY || binary[static_cast<size_t>(j)]) {
      type = scip::kBinary;
      lb = std::max(lb, 0.0);
      ub = std::min(ub, 1.0);
    } else if (c.vtype == VLN_INTEGER || c.vtype == VLN_SEMIINT) {
      type = scip::kInteger;
    }
    // A semi-continuous column is 0 or within [lb, ub]; with lb <= 0 that is just [lb, ub].
    if ((c.vtype == VLN_SEMICONT || c.vtype == VLN_SEMIINT) && lb > 0.0) {
      semi.push_back(j);
      lb = 0.0;
    }
    vars.push_back(new_var(lb, ub, obj, type));
  }
  for (int j : semi) {
    // z = 0 forces x to 0; z = 1 keeps x at or above its lower bound.
    Var *x = vars[static_cast<size_t>(j)];
    Var *z = new_var(0.0, 1.0, 0.0, scip::kBinary);
    linear({x, z}, {1.0, -m_.cols.items[static_cast<size_t>(j)].lb}, 0.0, inf_);
    indicator(negated(z), {x}, {1.0}, 0.0);
  }
  check(api.SCIPsetObjsense(scip, m_.sense == VLN_MAXIMIZE ? scip::kMaximize : scip::kMinimize),
        "the objective sense");
  if (m_.objcon != 0.0) check(api.SCIPaddOrigObjoffset(scip, m_.objcon), "the objective constant");
}

void ScipModel::add_rows() {
  const size_t ncols = static_cast<size_t>(m_.cols.committed);
  auto side = [&](double v) { return v >= kInf ? inf_ : v <= -kInf ? -inf_ : v; };
  auto sides = [&](char sense, double rhs, double lower, double &lhs, double &r) {
    switch (sense) {
      case VLN_LESS_EQUAL:
        lhs = side(lower);
        r = side(rhs);
        break;
      case VLN_GREATER_EQUAL:
        lhs = side(rhs);
        r = inf_;
        break;
      default:
        lhs = r = side(rhs);
        break;
    }
  };
  std::vector<Var *> v;
  std::vector<double> c;
  in_rows_.assign(ncols, 0);
  const TermTable &rows = m_.rows_view();
  for (int i = 0; i < m_.rows.committed; ++i) {
    const Row &row = m_.rows.items[static_cast<size_t>(i)];
    v.clear();
    c.clear();
    for (const auto &t : rows[static_cast<size_t>(i)]) {
      if (static_cast<size_t>(t.first) >= ncols) continue;
      v.push_back(vars[static_cast<size_t>(t.first)]);
      c.push_back(t.second);
      in_rows_[static_cast<size_t>(t.first)] = 1;
    }
    double lhs, rhs;
    sides(row.sense, row.rhs, row.lower, lhs, rhs);
    linear(v, c, lhs, rhs);
  }
  count_lp_presolve_copies(rows);
  for (int i = 0; i < m_.qconstrs.committed; ++i) {
    const QConstr &q = m_.qconstrs.items[static_cast<size_t>(i)];
    double lhs, rhs;
    sides(q.sense, q.rhs, -kInf, lhs, rhs);
    add_quadratic_row(q, lhs, rhs);
  }
  for (int i = 0; i < m_.sos.committed; ++i) {
    const Sos &s = m_.sos.items[static_cast<size_t>(i)];
    std::vector<Var *> sv;
    for (int j : s.ind) sv.push_back(vars[static_cast<size_t>(j)]);
    std::vector<double> w = s.weight;
    scip::Cons *cons = nullptr;
    auto make = s.type == VLN_SOS_TYPE1 ? api.SCIPcreateConsBasicSOS1 : api.SCIPcreateConsBasicSOS2;
    check(make(scip, &cons, "", static_cast<int>(sv.size()), sv.data(), w.data()),
          "an SOS constraint");
    add(cons, "an SOS constraint");
  }
  for (int i = 0; i < m_.nlconstrs.committed; ++i) {
    const NLConstr &n = m_.nlconstrs.items[static_cast<size_t>(i)];
    double lhs, rhs;
    sides(n.sense, n.rhs, -kInf, lhs, rhs);
    NLTreeView t = m_.nl_tree(i);
    largest_products_ = std::max(largest_products_, t.opcode.size());
    nonlinear(tree(t), lhs, rhs);
  }
}

// The entries SoPlex's presolve would copy for the singleton columns of the model's linear rows
// (see kLpPresolveCopies): each row's entries times its columns that are in no other linear row.
void ScipModel::count_lp_presolve_copies(const TermTable &rows) {
  const size_t ncols = static_cast<size_t>(m_.cols.committed);
  std::vector<int> in_rows(ncols, 0);
  for (int i = 0; i < m_.rows.committed; ++i)
    for (const auto &t : rows[static_cast<size_t>(i)])
      if (static_cast<size_t>(t.first) < ncols) ++in_rows[static_cast<size_t>(t.first)];
  for (int i = 0; i < m_.rows.committed; ++i) {
    double entries = 0.0, singletons = 0.0;
    for (const auto &t : rows[static_cast<size_t>(i)]) {
      if (static_cast<size_t>(t.first) >= ncols) continue;
      entries += 1.0;
      singletons += in_rows[static_cast<size_t>(t.first)] == 1;
    }
    lp_presolve_copies_ += entries * singletons;
  }
}

void ScipModel::add_objective() {
  // Piecewise-linear terms: y_j = f_j(x_j) with y_j in the objective.
  for (int j = 0; j < m_.cols.committed; ++j) {
    const Column &c = m_.cols.items[static_cast<size_t>(j)];
    if (!c.pwl) continue;
    linear_objective_ = false;
    other_columns_ = true;
    Var *y = new_var(-inf_, inf_, 1.0, scip::kContinuous);
    add_pwl(vars[static_cast<size_t>(j)], y, c.pwl->x, c.pwl->y);
  }
  bool quadratic = model_is_qp(m_);
  if (!quadratic && m_.nl_obj.empty()) return;
  // SCIP's objective is linear: t carries the quadratic and nonlinear parts, bounded by them
  // from the side the optimisation pushes it to (t >= f when minimising).
  linear_objective_ = false;
  bool maximize = m_.sense == VLN_MAXIMIZE;
  double lhs = maximize ? 0.0 : -inf_, rhs = maximize ? inf_ : 0.0;
  if (m_.nl_obj.empty()) {
    add_quadratic_objective(lhs, rhs);
    return;
  }
  Var *t = new_var(-inf_, inf_, 1.0, scip::kContinuous);
  objective_columns_.push_back({t, {}, true});
  largest_products_ = std::max(largest_products_, m_.nl_obj.opcode.size() + m_.q_val.size());
  std::vector<Expr *> terms{tree(m_.nl_obj), var_expr(t)};
  std::vector<double> coefs{1.0, -1.0};
  std::vector<Var *> lin;
  linear_objective(lin, coefs);
  for (Var *v : lin) terms.push_back(var_expr(v));
  for (size_t k = 0; k < m_.q_val.size(); ++k) {
    if (m_.q_val[k] == 0.0) continue;
    Expr *a = var_expr(vars[static_cast<size_t>(m_.q_row[k])]);
    terms.push_back(m_.q_row[k] == m_.q_col[k]
                        ? power(a, 2.0)
                        : product({a, var_expr(vars[static_cast<size_t>(m_.q_col[k])])}));
    coefs.push_back(m_.q_val[k]);
  }
  nonlinear(sum(terms, coefs), lhs, rhs);
}

// t >= q (t <= q when maximising; for a row's piece, as its sides lhs and rhs say) for the terms
// [first, last) of x'Qx, less the square of column skip_square, and the objective's linear part
// when with_linear is set (see piece_row).
void ScipModel::add_quadratic_part(const QuadTerm *first, const QuadTerm *last, int skip_square,
                                   bool with_linear, double lhs, double rhs) {
  QuadRow q;
  ObjectiveColumn column{nullptr, {}};
  for (const QuadTerm *t = first; t != last; ++t) {
    if (t->i == skip_square && t->j == skip_square) continue;
    q.add(vars[static_cast<size_t>(t->i)], vars[static_cast<size_t>(t->j)], t->v);
    column.terms.push_back(*t);
  }
  column.linear = with_linear;
  piece_row(std::move(column), q, lhs, rhs);
}

// The constraint -t + q (+ the objective's linear part when column.linear is set) >= 0 (<= 0 when
// maximising), t a new column of SCIP's objective that carries what the column lists; while a
// row is given in pieces (row_pieces_), t goes to that row instead, with no objective coefficient,
// and the constraint waits there for its scale (see add_row_pieces). Counts SCIP's start-up work
// on the constraint (see products_fit and build).
void ScipModel::piece_row(ObjectiveColumn column, const QuadRow &q, double lhs, double rhs) {
  bool in_row = row_pieces_ != nullptr;
  Var *t = new_var(-inf_, inf_, in_row ? 0.0 : 1.0, scip::kContinuous);
  std::vector<Var *> lin{t};
  std::vector<double> lc{-1.0};
  if (column.linear) linear_objective(lin, lc);
  column.t = t;
  (in_row ? piece_columns_ : objective_columns_).push_back(std::move(column));
  largest_products_ = std::max(largest_products_, q.c.size());
  products_ += q.c.size();
  product_seconds_ +=
      static_cast<double>(q.c.size()) * (in_row ? kRowProductSeconds : kProductSeconds);
  std::vector<Var *> columns = q.v1;
  columns.insert(columns.end(), q.v2.begin(), q.v2.end());
  std::sort(columns.begin(), columns.end());
  size_t ncolumns =
      static_cast<size_t>(std::unique(columns.begin(), columns.end()) - columns.begin());
  soc_seconds_ += dense_seconds(ncolumns, kSocOperations);
  if (in_row) {
    row_pieces_->push_back({t, q, lhs, rhs});
    return;
  }
  quadratic_constraint("objective", lin, lc, q, 1.0, lhs, rhs, "the objective");
}

// The constraint lhs <= scale (lc'lin + q) <= rhs (sides unscaled) named name.
void ScipModel::quadratic_constraint(const char *name, std::vector<Var *> lin,
                                     std::vector<double> lc, const QuadRow &q, double scale,
                                     double lhs, double rhs, const char *what) {
  std::vector<Var *> q1 = q.v1, q2 = q.v2;
  std::vector<double> qc = q.c;
  for (double &c : lc) c *= scale;
  for (double &c : qc) c *= scale;
  scip::Cons *cons = nullptr;
  check(api.SCIPcreateConsBasicQuadraticNonlinear(
            scip, &cons, name, static_cast<int>(lin.size()), lin.data(), lc.data(),
            static_cast<int>(qc.size()), q1.data(), q2.data(), qc.data(), lhs, rhs),
        what);
  add(cons, what);
}

// The pieces of one quadratic row, each bounding its column t_k, once the row is cut. SCIP holds a
// nonlinear constraint to its feasibility tolerance as an absolute violation, and the linear row
// a'x + sum t_k to one relative to its size: unscaled, P pieces each violated within the
// tolerance leave the row as written violated by up to P times it (a risk row of 10^4 assets in
// 157 pieces came back 1.5e-5 over with FeasibilityTol 1e-6). Each piece scaled by 2P (its sides
// 0 or infinite either way) is held to a 2P-th of it, so that together they use at most half of
// the row's tolerance, whatever the count.
void ScipModel::add_row_pieces(const std::vector<RowPiece> &pieces) {
  const double scale =
      test_switches().unscaled_pieces ? 1.0 : 2.0 * static_cast<double>(pieces.size());
  for (const RowPiece &p : pieces)
    quadratic_constraint("", {p.t}, {-1.0}, p.q, scale, p.lhs, p.rhs, "a quadratic constraint");
}

// Appends the objective's linear terms (the columns' coefficients, piecewise-linear ones aside).
void ScipModel::linear_objective(std::vector<Var *> &v, std::vector<double> &c) const {
  for (int j = 0; j < m_.cols.committed; ++j) {
    const Column &col = m_.cols.items[static_cast<size_t>(j)];
    if (col.pwl || col.obj == 0.0) continue;
    v.push_back(vars[static_cast<size_t>(j)]);
    c.push_back(col.obj);
  }
}

// x'Qx and the linear part in the objective. A small one (up to kWholeColumns and kWholeTerms) is
// one constraint with them, and so is a convex one (concave when maximising), whose curvature
// SCIP finds and uses, while SCIP's dense test of it fits in its share of the time left. Any other
// spares SCIP the start-up work that grows with it (spare_startup), and past kWholeColumns takes
// the form that ends SCIP's curvature test at once (add_apart). Whatever its curvature, one whose
// products would take more than their share of the time left or of SCIP's memory goes by rows
// (add_by_rows). The convexity test takes its time from the time limit; cut short, it leaves the
// objective as it is.
void ScipModel::add_quadratic_objective(double lhs, double rhs) {
  std::vector<QuadTerm> terms = merged_terms(m_.q_row, m_.q_col, m_.q_val);
  size_t ncolumns = columns_of(terms).size();
  bool many_columns = ncolumns > kWholeColumns, many_terms = terms.size() > kWholeTerms;
  TimeBudget budget{created_, time_limit_};
  if (stop_asked_ != nullptr) {
    budget.asked_to_stop = [](const void *self) {
      const ScipModel &sm = *static_cast<const ScipModel *>(self);
      return sm.stop_asked_(sm.stop_data_) != 0;
    };
    budget.stop_data = this;
  }
  if (!products_fit(static_cast<double>(terms.size()) * kProductSeconds, terms.size(),
                    budget.elapsed())) {
    end_past_time_limit(terms.size(), budget.elapsed(), "the objective's");
    size_t dim = 0;
    std::vector<QuadTerm> kkt = rows_form_kkt(terms, vars.size(), dim);
    spare_startup(kkt, dim, kKktFactorRate, many_terms, budget.elapsed());
    add_by_rows(terms, true, lhs, rhs);
    return;
  }
  bool test_fits = time_limit_ >= kInf ||
                   dense_seconds(ncolumns, 4.0 / 3.0) <=
                       kCurvatureShare * (time_limit_ - budget.elapsed()) - curvature_seconds_;
  auto convex = [&] {
    return objective_shape == ObjectiveShape::kUnknown ? quadratic_objective_is_convex(m_, &budget)
                                                       : objective_shape == ObjectiveShape::kConvex;
  };
  const bool whole = !(many_columns || many_terms) || (test_fits && convex());
  if (budget.stopped) throw SetupStopped(stop_asked_(stop_data_));
  if (!whole) {
    spare_startup(terms, vars.size(), kFactorRate, many_terms, budget.elapsed());
    if (many_columns) {
      add_apart(terms, m_.sense == VLN_MAXIMIZE ? -1.0 : 1.0, true, lhs, rhs);
      return;
    }
  }
  add_quadratic_part(terms.data(), terms.data() + terms.size(), -1, true, lhs, rhs);
}

// A quadratic row lhs <= a'x + x'Qx <= rhs. Whole while SCIP's start-up work on it fits: its
// dense curvature test (none when a column of a cross term has no square in it; the tests of the
// rows kept whole share kCurvatureShare of the time left, and SCIP's dense matrix of the test is
// kept within kPieceColumns columns) and the work on its products. Otherwise its quadratic part
// goes in pieces q_k, each bounded by a column t_k of its own as the objective's are (add_apart:
// no piece whose test takes more than a moment), and the row holds a'x + sum t_k in their place:
// t_k >= q_k under a right-hand side alone, t_k <= q_k under a left-hand side alone, t_k = q_k
// under both, which leaves the same points feasible (t_k = q_k(x) at each). A row whose products
// would take more than their share of the time left or of SCIP's memory goes by rows
// (add_by_rows), as the objective does.
void ScipModel::add_quadratic_row(const QConstr &q, double lhs, double rhs) {
  std::vector<QuadTerm> terms = merged_terms(q.qrow, q.qcol, q.qval);
  std::vector<Var *> lv;
  std::vector<double> lc;
  for (const auto &t : q.lin) {
    lv.push_back(vars[static_cast<size_t>(t.first)]);
    lc.push_back(t.second);
  }
  size_t ncolumns = columns_of(terms).size();
  bool many_terms = terms.size() > kWholeTerms;
  TimeBudget budget{created_, time_limit_};
  double left = time_limit_ - budget.elapsed();
  double seconds = static_cast<double>(terms.size()) * kRowProductSeconds;
  bool by_rows = !products_fit(seconds, terms.size(), budget.elapsed());
  double test = curvature_test_stops_at_once(terms) ? 0.0 : dense_seconds(ncolumns, 4.0 / 3.0);
  bool whole = !by_rows && ncolumns <= kPieceColumns &&
               (time_limit_ >= kInf || curvature_seconds_ + test <= kCurvatureShare * left);
  if (whole) {
    curvature_seconds_ += test;
    if (ncolumns > kWholeColumns || many_terms)
      spare_startup(terms, vars.size(), kFactorRate, many_terms, budget.elapsed());
    largest_products_ = std::max(largest_products_, terms.size());
    products_ += terms.size();
    product_seconds_ += seconds;
    soc_seconds_ += dense_seconds(ncolumns, kSocOperations);
    QuadRow qr;
    for (const QuadTerm &t : terms)
      qr.add(vars[static_cast<size_t>(t.i)], vars[static_cast<size_t>(t.j)], t.v);
    scip::Cons *cons = nullptr;
    check(api.SCIPcreateConsBasicQuadraticNonlinear(
              scip, &cons, q.name.c_str(), static_cast<int>(lv.size()), lv.data(), lc.data(),
              static_cast<int>(qr.c.size()), qr.v1.data(), qr.v2.data(), qr.c.data(), lhs, rhs),
          "a quadratic constraint");
    add(cons, "a quadratic constraint");
    return;
  }
  bool upper = rhs<inf_, lower = lhs> - inf_;
  double piece_lhs = lower ? 0.0 : -inf_, piece_rhs = upper ? 0.0 : inf_;
  std::vector<RowPiece> pieces;
  struct Pieces {  // row_pieces_ points at pieces while they are made, on every way out
    std::vector<RowPiece> *&at;
    ~Pieces() { at = nullptr; }
  } making{row_pieces_};
  row_pieces_ = &pieces;
  if (by_rows) {
    end_past_time_limit(terms.size(), budget.elapsed(), "a quadratic constraint's");
    size_t dim = 0;
    std::vector<QuadTerm> kkt = rows_form_kkt(terms, vars.size(), dim);
    spare_startup(kkt, dim, kKktFactorRate, many_terms, budget.elapsed());
    add_by_rows(terms, false, piece_lhs, piece_rhs);
  } else {
    spare_startup(terms, vars.size(), kFactorRate, many_terms, budget.elapsed());
    add_apart(terms, upper ? 1.0 : -1.0, false, piece_lhs, piece_rhs);
  }
  add_row_pieces(pieces);
  for (const RowPiece &p : pieces) {
    lv.push_back(p.t);
    lc.push_back(1.0);
  }
  linear(std::move(lv), std::move(lc), lhs, rhs);
}

// Whether SCIP's work and memory on nterms more products, seconds of work by their estimate, fit
// with those counted so far (product_seconds_, products_) in their shares of the time left and of
// its memory limit.
bool ScipModel::products_fit(double seconds, size_t nterms, double elapsed) const {
  double n = static_cast<double>(products_ + nterms);
  return (time_limit_ >= kInf ||
          product_seconds_ + seconds <= kProductTimeShare * (time_limit_ - elapsed)) &&
         (memory_limit_ >= kInf || n * kProductBytes <= kProductMemoryShare * memory_limit_);
}

// Ends the run at TimeLimit (SetupPastTimeLimit) when SCIP's set-up of nterms quadratic terms
// (what: whose) by rows, which nothing can interrupt, would not fit in the time left.
void ScipModel::end_past_time_limit(size_t nterms, double elapsed, const char *what) const {
  double left = time_limit_ - elapsed, setup = static_cast<double>(nterms) * kRowEntrySeconds;
  if (time_limit_ < kInf && setup > left)
    throw SetupPastTimeLimit(
        format("SCIP cannot be stopped while it sets up %s %zu quadratic terms, which takes about "
               "%.1f s, and %.1f s are left",
               what, nterms, setup, std::max(left, 0.0)));
}

// The parameters that keep SCIP's start-up on a large x'Qx within the time limit: no symmetry
// graph past kWholeTerms terms (seconds to minutes), and no NLP when one factorisation of the
// NLP solver's matrix, the pattern over dim columns factorised at rate, would take more than
// kNlpShare of the time left.
void ScipModel::spare_startup(const std::vector<QuadTerm> &pattern, size_t dim, double rate,
                              bool many_terms, double elapsed) {
  if (many_terms) check(api.SCIPsetIntParam(scip, "misc/usesymmetry", 0), "misc/usesymmetry");
  if (time_limit_ >= kInf) return;
  double enough = rate * kNlpShare * (time_limit_ - elapsed);
  if (hessian_factor_work(pattern, dim, enough) > enough)
    check(api.SCIPsetBoolParam(scip, "nlp/disable", 1), "nlp/disable");
}

// x'Qx as one constraint t >= q (sign -1: t <= q) while its columns fit in SCIP's dense matrix of
// kPieceColumns, else as pieces t_k >= q_k with every t_k in SCIP's objective (or the row being
// given in pieces; the same optimum and the same solutions), each with a column of a cross term
// whose square is elsewhere (see column_to_set_apart); the first with the objective's linear part
// when with_linear is set.
void ScipModel::add_apart(std::vector<QuadTerm> &terms, double sign, bool with_linear, double lhs,
                          double rhs) {
  sort_by_rows(terms);
  std::vector<int> li, lj;
  const size_t ncolumns = local_columns(terms, vars.size(), li, lj);
  std::vector<size_t> ends = cut_into_pieces(terms, li, lj, ncolumns);
  std::vector<size_t> square_in(ncolumns, SIZE_MAX), cross_in(ncolumns, SIZE_MAX);
  size_t begin = 0;
  for (size_t p = 0; p < ends.size(); ++p) {
    for (size_t k = begin; k < ends[p]; ++k) {
      const size_t i = static_cast<size_t>(li[k]), j = static_cast<size_t>(lj[k]);
      if (terms[k].i == terms[k].j)
        square_in[i] = p;
      else
        cross_in[i] = cross_in[j] = p;
    }
    int apart =
        column_to_set_apart(terms, begin, ends[p], li, lj, p, square_in, cross_in, sign, in_rows_);
    const QuadTerm *first = terms.data() + begin, *last = terms.data() + ends[p];
    add_quadratic_part(first, last, apart, with_linear && p == 0, lhs, rhs);
    if (apart >= 0) {
      QuadTerm square{apart, apart, 0.0};
      for (const QuadTerm *t = first; t != last; ++t)
        if (t->i == apart && t->j == apart) square.v += t->v;
      add_quadratic_part(&square, &square + 1, -1, false, lhs, rhs);
    }
    begin = ends[p];
  }
}

// x'Qx as sum_i x_i y_i with y_i = sum_{j >= i} Q_ij x_j a column of its own (one cross term of
// a row stays a product): SCIP's work on a row entry is a small share of its work on a product.
// The constraint holds two columns per row, x_i and y_i, and none of them squared, so that SCIP's
// curvature test ends at once; past kPieceColumns columns it is cut into pieces t_k >= q_k (as
// add_apart), the first with the objective's linear part when with_linear is set. A row that is
// a square alone stays one, and those squares go in pieces of their own (add_apart), whose dense
// test SCIP makes in a moment. The y_i are kept from being substituted back by SCIP's presolve,
// which would rebuild the products.
void ScipModel::add_by_rows(std::vector<QuadTerm> &terms, bool with_linear, double lhs,
                            double rhs) {
  constexpr size_t kRowsPerPiece = kPieceColumns / 2;
  std::vector<size_t> ends = row_ends(terms);
  std::vector<QuadTerm> squares;
  QuadRow q;
  ObjectiveColumn column{nullptr, {}};
  for (size_t r = 0, begin = 0; r < ends.size(); begin = ends[r++]) {
    const QuadTerm &first = terms[begin];
    Var *x = vars[static_cast<size_t>(first.i)];
    if (ends[r] - begin == 1 && first.i == first.j) {
      squares.push_back(first);
    } else {
      if (ends[r] - begin == 1)
        q.add(x, vars[static_cast<size_t>(first.j)], first.v);
      else
        q.add(x, row_column(terms.data() + begin, terms.data() + ends[r]), 1.0);
      column.terms.insert(column.terms.end(), terms.begin() + static_cast<std::ptrdiff_t>(begin),
                          terms.begin() + static_cast<std::ptrdiff_t>(ends[r]));
    }
    if (q.c.empty() || (q.c.size() < kRowsPerPiece && r + 1 < ends.size())) continue;
    column.linear = with_linear;
    with_linear = false;
    piece_row(std::move(column), q, lhs, rhs);
    q = QuadRow();
    column = ObjectiveColumn{nullptr, {}};
  }
  if (!squares.empty()) add_apart(squares, 1.0, with_linear, lhs, rhs);
}

// A new column y with y = sum v x_j over the terms [first, last) of one row.
ScipModel::Var *ScipModel::row_column(const QuadTerm *first, const QuadTerm *last) {
  Var *y = new_var(-inf_, inf_, 0.0, scip::kContinuous);
  check(api.SCIPmarkDoNotAggrVar(scip, y), "a column of the objective");
  check(api.SCIPmarkDoNotMultaggrVar(scip, y), "a column of the objective");
  std::vector<Var *> v{y};
  std::vector<double> c{-1.0};
  for (const QuadTerm *t = first; t != last; ++t) {
    v.push_back(vars[static_cast<size_t>(t->j)]);
    c.push_back(t->v);
  }
  linear(std::move(v), std::move(c), 0.0, 0.0);
  product_seconds_ += static_cast<double>(last - first) * kRowEntrySeconds;
  row_columns_.push_back({y, std::vector<QuadTerm>(first, last)});
  return y;
}

// y = pwl(x) as x = sum l_k x_k, y = sum l_k y_k, sum l_k = 1 with (l_k) SOS2; two rays beyond
// the first and last points continue the end segments.
void ScipModel::add_pwl(Var *x, Var *y, const std::vector<double> &xs,
                        const std::vector<double> &ys) {
  size_t n = xs.size();
  std::vector<Var *> order, lam;
  std::vector<double> cx, cy;
  double dxl = n > 1 ? xs[1] - xs[0] : 0.0, dxr = n > 1 ? xs[n - 1] - xs[n - 2] : 0.0;
  Var *left = nullptr, *right = nullptr;
  if (dxl > 0.0) {
    left = new_var(0.0, inf_, 0.0, scip::kContinuous);
    order.push_back(left);
  }
  for (size_t k = 0; k < n; ++k) {
    Var *l = new_var(0.0, 1.0, 0.0, scip::kContinuous);
    lam.push_back(l);
    order.push_back(l);
  }
  if (dxr > 0.0) {
    right = new_var(0.0, inf_, 0.0, scip::kContinuous);
    order.push_back(right);
  }
  linear(lam, std::vector<double>(n, 1.0), 1.0, 1.0);
  std::vector<Var *> vx = lam, vy = lam;
  cx = xs;
  cy = ys;
  for (auto &v : cx) v = -v;
  for (auto &v : cy) v = -v;
  vx.push_back(x);
  cx.push_back(1.0);
  vy.push_back(y);
  cy.push_back(1.0);
  if (left != nullptr) {
    vx.push_back(left);
    cx.push_back(dxl);
    vy.push_back(left);
    cy.push_back(ys[1] - ys[0]);
  }
  if (right != nullptr) {
    vx.push_back(right);
    cx.push_back(-dxr);
    vy.push_back(right);
    cy.push_back(-(ys[n - 1] - ys[n - 2]));
  }
  linear(vx, cx, 0.0, 0.0);
  linear(vy, cy, 0.0, 0.0);
  std::vector<double> w(order.size());
  for (size_t k = 0; k < w.size(); ++k) w[k] = static_cast<double>(k + 1);
  scip::Cons *cons = nullptr;
  check(api.SCIPcreateConsBasicSOS2(scip, &cons, "", static_cast<int>(order.size()), order.data(),
                                    w.data()),
        "a piecewise-linear function");
  add(cons, "a piecewise-linear function");
}

// res = max (or min) of the operands: res on the right side of each, and a selector binary per
// operand whose choice makes res equal to it.
void ScipModel::add_extremum(Var *res, const std::vector<Var *> &ops, bool has_constant,
                             double constant, bool is_max) {
  double s = is_max ? 1.0 : -1.0;
  std::vector<Var *> pick;
  for (Var *op : ops) {
    linear({res, op}, {s, -s}, 0.0, inf_);
    Var *b = new_var(0.0, 1.0, 0.0, scip::kBinary);
    pick.push_back(b);
    indicator(b, {res, op}, {s, -s}, 0.0);
  }
  if (has_constant) {
    linear({res}, {s}, s * constant, inf_);
    Var *b = new_var(0.0, 1.0, 0.0, scip::kBinary);
    pick.push_back(b);
    indicator(b, {res}, {s}, s * constant);
  }
  if (!pick.empty()) linear(pick, std::vector<double>(pick.size(), 1.0), 1.0, 1.0);
}

void ScipModel::add_general(const GenConstr &g) {
  auto col = [&](int j) { return vars[static_cast<size_t>(j)]; };
  auto equal_to = [&](Var *res, Expr *e) {
    nonlinear(sum({var_expr(res), e}, {1.0, -1.0}), 0.0, 0.0);
  };
  std::vector<Var *> ops;
  for (int j : g.vars) ops.push_back(col(j));
  switch (g.type) {
    case VLN_GENCONSTR_MAX:
    case VLN_GENCONSTR_MIN: {
      bool is_max = g.type == VLN_GENCONSTR_MAX;
      bool has_constant = is_max ? g.constant > -kInf : g.constant < kInf;
      add_extremum(col(g.resvar), ops, has_constant, g.constant, is_max);
      break;
    }
    case VLN_GENCONSTR_ABS:
      equal_to(col(g.resvar), abs(var_expr(col(g.xvar))));
      break;
    case VLN_GENCONSTR_AND:
    case VLN_GENCONSTR_OR: {
      scip::Cons *cons = nullptr;
      auto make =
          g.type == VLN_GENCONSTR_AND ? api.SCIPcreateConsBasicAnd : api.SCIPcreateConsBasicOr;
      check(make(scip, &cons, "", col(g.resvar), static_cast<int>(ops.size()), ops.data()),
            "an and/or constraint");
      add(cons, "an and/or constraint");
      break;
    }
    case VLN_GENCONSTR_NORM: {
      if (g.which == 0.0)
        fail(VLN_ERROR_NOT_SUPPORTED,
             "Unable to solve the model: the solver (SCIP) has no exact form of a 0-norm "
             "constraint");
      std::vector<Expr *> parts;
      if (g.which == 1.0) {
        for (Var *v : ops) parts.push_back(abs(var_expr(v)));
        equal_to(col(g.resvar), sum(parts, std::vector<double>(parts.size(), 1.0)));
      } else if (g.which == 2.0) {
        for (Var *v : ops) parts.push_back(power(var_expr(v), 2.0));
        equal_to(col(g.resvar), power(sum(parts, std::vector<double>(parts.size(), 1.0)), 0.5));
      } else {  // infinity: the largest absolute value
        std::vector<Var *> mags;
        for (Var *v : ops) {
          Var *a = new_var(0.0, inf_, 0.0, scip::kContinuous);
          equal_to(a, abs(var_expr(v)));
          mags.push_back(a);
        }
        add_extremum(col(g.resvar), mags, true, 0.0, true);
      }
      break;
    }
    case VLN_GENCONSTR_INDICATOR: {
      Var *bin = g.binval == 1 ? col(g.binvar) : negated(col(g.binvar));
      std::vector<Var *> v;
      std::vector<double> c;
      for (const auto &t : g.terms) {
        v.push_back(col(t.first));
        c.push_back(t.second);
      }
      if (g.sense != VLN_GREATER_EQUAL) indicator(bin, v, c, g.rhs);
      if (g.sense != VLN_LESS_EQUAL) {
        for (double &x : c) x = -x;
        indicator(bin, v, c, -g.rhs);
      }
      break;
    }
    case VLN_GENCONSTR_PWL:
      add_pwl(col(g.xvar), col(g.yvar), g.xpts, g.ypts);
      break;
    case VLN_GENCONSTR_POLY: {
      std::vector<Expr *> parts;
      std::vector<double> coefs;
      double constant = 0.0;
      Expr *x = var_expr(col(g.xvar));
      size_t degree = g.p.empty() ? 0 : g.p.size() - 1;
      for (size_t k = 0; k < g.p.size(); ++k) {
        if (g.p[k] == 0.0) continue;
        if (degree - k == 0) {
          constant += g.p[k];
          continue;
        }
        parts.push_back(power(x, static_cast<double>(degree - k)));
        coefs.push_back(g.p[k]);
      }
      equal_to(col(g.yvar), sum(parts, coefs, constant));
      break;
    }
    case VLN_GENCONSTR_NL:
      equal_to(col(g.resvar), tree(g.tree));
      break;
    default:  // the function constraints y = f(x)
      if ((g.type == VLN_GENCONSTR_EXPA || g.type == VLN_GENCONSTR_LOGA) &&
          !(g.a > 0.0 && g.a != 1.0))
        fail(VLN_ERROR_INVALID_ARGUMENT,
             "Unable to solve the model: the base %g of an exponential or logarithm must be "
             "positive and not 1",
             g.a);
      equal_to(col(g.yvar), function(g.type, var_expr(col(g.xvar)), g.a));
      break;
  }
}

void ScipModel::add_start(const std::vector<double> &start) {
  if (!add_whole_start(start)) add_partial_start(start);
}

void ScipModel::add_partial_start(const std::vector<double> &start) {
  scip::Sol *sol = nullptr;
  check(api.SCIPcreatePartialSol(scip, &sol, nullptr), "the start solution");
  scip::Retcode rc = kOkay;
  for (size_t j = 0; j < start.size() && j < vars.size() && rc == kOkay; ++j)
    if (start[j] != VLN_UNDEFINED && !std::isnan(start[j]))
      rc = api.SCIPsetSolVal(scip, sol, vars[j], start[j]);
  if (rc != kOkay) api.SCIPfreeSol(scip, &sol);
  check(rc, "the start solution");
  scip::Bool stored = 0;
  check(api.SCIPaddSolFree(scip, &sol, &stored), "the start solution");
}

// False, and nothing added, when the start cannot go as a whole solution (see add_start).
bool ScipModel::add_whole_start(const std::vector<double> &start) {
  size_t own = objective_columns_.size() + piece_columns_.size() + row_columns_.size();
  if (own == 0 || other_columns_ || start.size() < vars.size() ||
      api.SCIPgetNOrigVars(scip) != static_cast<int>(vars.size() + own))
    return false;
  // Undefined values (and NaN) fail the test too.
  std::vector<double> x(start.begin(), start.begin() + static_cast<std::ptrdiff_t>(vars.size()));
  if (!std::all_of(x.begin(), x.end(), [&](double v) { return std::fabs(v) < inf_; })) return false;
  std::vector<std::pair<Var *, double>> values;
  std::vector<const ObjectiveColumn *> columns;
  for (const ObjectiveColumn &c : objective_columns_) columns.push_back(&c);
  for (const ObjectiveColumn &c : piece_columns_) columns.push_back(&c);
  for (const ObjectiveColumn *column : columns) {
    const ObjectiveColumn &c = *column;
    double v = 0.0;
    if (c.rest) {
      v = objective_at(m_, x) - m_.objcon;
    } else {
      for (const QuadTerm &t : c.terms)
        v += t.v * x[static_cast<size_t>(t.i)] * x[static_cast<size_t>(t.j)];
      for (size_t j = 0; j < x.size() && c.linear; ++j)
        if (!m_.cols.items[j].pwl) v += m_.cols.items[j].obj * x[j];
    }
    values.emplace_back(c.t, v);
  }
  for (const RowColumn &c : row_columns_) {
    double v = 0.0;
    for (const QuadTerm &t : c.terms) v += t.v * x[static_cast<size_t>(t.j)];
    values.emplace_back(c.y, v);
  }
  for (size_t j = 0; j < x.size(); ++j) values.emplace_back(vars[j], x[j]);
  if (!std::all_of(values.begin(), values.end(),
                   [&](const auto &p) { return std::fabs(p.second) < inf_; }))
    return false;
  scip::Sol *sol = nullptr;
  check(api.SCIPcreateSol(scip, &sol, nullptr), "the start solution");
  scip::Retcode rc = kOkay;
  for (size_t k = 0; k < values.size() && rc == kOkay; ++k)
    rc = api.SCIPsetSolVal(scip, sol, values[k].first, values[k].second);
  if (rc != kOkay) api.SCIPfreeSol(scip, &sol);
  check(rc, "the start solution");
  scip::Bool stored = 0;
  check(api.SCIPaddSolFree(scip, &sol, &stored), "the start solution");
  return true;
}

}  // namespace vln
