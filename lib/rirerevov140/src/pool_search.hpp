// The solution pool: which solutions a solve keeps (PoolSolutions, PoolGap, PoolGapAbs) and,
// with PoolSearchMode 1 or 2, the further solves that look for more of them.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "solve.hpp"

namespace vln {

class ScipModel;
struct ScipSettings;

// A pool search: planned under the model's lock before the solve, run on the solve's own thread
// (which reads only this plan and the engine), merged into the result under the lock again.
struct PoolSearch {
  int mode = 0;        // PoolSearchMode
  int solutions = 10;  // PoolSolutions
  double gap = kInf, gap_abs = kInf;
  double time_limit = kInf;
  bool maximize = false;
  int ncols = 0;
  // Pool solutions differ in their integer values: the binary columns, and the other integer
  // columns with the bounds that hold every value they may take.
  std::vector<int> binaries;
  struct Bounded {
    int col;
    double lb, ub;
  };
  std::vector<Bounded> integers;

  // The pool's new points the further solves found (objective, values by column), the status of
  // a stop or limit that ended them early (0: none), and the nodes and LP iterations they took.
  std::vector<std::pair<double, std::vector<double>>> found;
  int status = 0;
  double nodes = 0.0, lp_iters = 0.0;
  // A failure of the search on a thread that cannot throw, raised again by fill_pool.
  int error_code = 0;
  std::string error_text;

  bool searches() const { return mode != 0 && solutions > 1; }
  // Whether obj lies within the pool gaps of the best objective.
  bool within_gaps(double obj, double best) const;
  // Whether obj is better than `than` by more than the engines' rounding.
  bool better(double obj, double than) const;
};

// Reads the pool parameters (the caller holds the model's lock) and, for modes 1 and 2, the
// integer columns. Refuses, with the reason, a mode the model cannot honour: one without integer
// variables, with several objectives, with rows from a callback (callback_rows), or with an
// integer variable that lacks a finite bound.
PoolSearch plan_pool_search(const Model &m, bool callback_rows);

// An engine's side of a search: columns and rows of its own beyond the model's, and solves.
class PoolEngine {
 public:
  virtual ~PoolEngine() = default;
  // A new binary column; returns its index (after the model's columns).
  virtual int add_binary() = 0;
  virtual void add_row(const std::vector<int> &ind, const std::vector<double> &val, double lower,
                       double upper) = 0;
  // Lets further solves find only points whose objective is at least as good as `worst`.
  virtual void limit_objective(double worst, bool maximize) = 0;
  enum class Outcome { kFound, kNone, kStopped };
  // Solves again within time_left seconds, stopping at the first feasible point when first_only.
  // kFound gives the point's values by model column and its objective; kStopped the status of
  // the limit or stop that ended the solve.
  virtual Outcome solve(bool first_only, double time_left, std::vector<double> &x, double &obj,
                        int &status) = 0;
  // The branch-and-bound nodes of the last solve.
  virtual double nodes() const = 0;
};

// What the first solve ended with beyond its points: its bound and the nodes it took.
struct FirstSolve {
  double bound, nodes;
};

// The further solves of modes 1 and 2: each excludes the integer values of every point known so
// far (`known`: objective and values, the best one first) and keeps the point it finds, until the
// pool is full, no point is left within the pool gaps, or a limit or stop ends the search. To a
// callback the further solves continue the first one: each point that joins the pool is a MIPSOL
// call, and the incumbent, bound and counts read on from where the first solve ended.
void run_pool_search(PoolSearch &p, PoolEngine &e, SolveContext &ctx, const FirstSolve &first,
                     const std::vector<std::pair<double, const std::vector<double> *>> &known);

// The engines: HiGHS on a copy of the instance that solved the model, SCIP on the problem that
// did (after its solve has been collected into out).
void search_pool_with_highs(void *highs, PoolSearch &p, SolveContext &ctx) noexcept;
void search_pool_with_scip(ScipModel &sm, const Model &m, PoolSearch &p, SolveContext &ctx,
                           const ScipSettings &settings, const Solution &out);

// Under the model's lock: the pool of s (s.x first, then s.pool_x) from what the solve and the
// search found: best first, within the pool gaps, at most PoolSolutions; the search's nodes and
// iterations count in the solve's. Throws the failure of the search, if any.
void fill_pool(const PoolSearch &p, Solution &s);

}  // namespace vln
