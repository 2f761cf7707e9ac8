// Internal interface of the solve: the HiGHS instance of one run, callbacks and log routing.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <vector>

#include <interfaces/highs_c_api.h>

#include "model.hpp"
#include "solve_result.hpp"
#include "time_budget.hpp"

namespace vln {

// What the engine running a callback takes from it beyond reads: cuts, lazy rows and proposed
// solutions. SCIP's run provides one; on HiGHS the callback code serves proposals itself.
struct CallbackHooks {
  virtual ~CallbackHooks() = default;
  // A cut or lazy row over columns; throws Error when the engine cannot take it.
  virtual void add_row(bool cut, int n, const int *ind, const double *val, char sense,
                       double rhs) = 0;
  // A proposal by column (VLN_UNDEFINED where the user gave no value). With `now`, tried at once:
  // the objective of the solution obtained, or VLN_INFINITY when none; else kept for later.
  virtual double propose(const std::vector<double> &x, bool now) = 0;
};

struct PoolSearch;

// State shared by a running solve and the HiGHS callback: what the user registered (copied at
// the start, so registrations made meanwhile do not race with the solve), the log line buffer
// and the MIP progress the callbacks report.
struct SolveContext {
  Model *model = nullptr;
  std::shared_ptr<Env> env;
  VLNcallback cb = nullptr;
  void *usrdata = nullptr;
  unsigned mask = 0;
  int ncols = 0;
  std::chrono::steady_clock::time_point start;

  std::mutex log_mutex;
  std::string partial_line;  // log text after the last line end

  std::recursive_mutex cb_mutex;  // the user callback is never entered twice at once
  std::atomic<bool> stop{false};  // the user callback asked to stop
  // The other engine of a race answered first: HiGHS stops at its next interrupt point.
  std::atomic<bool> highs_stop{false};
  // A continuous QP's engines run on threads of their own (lanes), which the solve may leave
  // running once their answer no longer matters. Their log lines and callback calls pass this
  // gate (held shared meanwhile); once the solve has cut them off (lanes_cut_off, set with the
  // gate held exclusively) nothing of theirs reaches the log or the user's callback.
  std::shared_mutex lanes_gate;
  bool lanes_cut_off = false;  // under lanes_gate
  int cb_result = 0;           // its first nonzero result
  // When the user's callback was last called where POLLING (steady_clock ticks): a solve that
  // waits for engines on other threads calls it itself when they have not for a while (see
  // poll_if_quiet).
  std::atomic<std::chrono::steady_clock::rep> last_polling{0};

  // MIP progress, updated by the callbacks under cb_mutex.
  double best_obj = VLN_INFINITY;
  double best_bound = -VLN_INFINITY;
  double nodes = 0.0;
  double lp_iters = 0.0;
  int solcount = 0;

  // Limits a callback set on the running solve (VLNcbset*param), checked at interrupt points;
  // limit_status is the status of the one that ended it.
  double cb_time_limit = kInf, cb_node_limit = kInf, cb_gap = -1.0, cb_abs_gap = -1.0;
  int cb_sol_limit = VLN_MAXINT;
  int limit_status = 0;

  CallbackHooks *hooks = nullptr;  // the engine's, or null on HiGHS
  PoolSearch *pool = nullptr;      // the search for more pool solutions after the first optimum
  // While the further solves of a pool search run, a callback sees one search going on: the
  // incumbent and bound stay those of the first solve, the running solve's own incumbents are
  // not reported (the search reports the pool's new points), and its counts add to those of the
  // solves before it.
  std::atomic<bool> pool_searching{false};
  double nodes_before = 0.0, lp_iters_before = 0.0;
  // HiGHS: the proposal waiting for the next user-solution point, and the best complete proposal
  // VLNcbsolution checked (kept for the result should HiGHS finish without a better one).
  std::vector<double> proposal;
  std::vector<double> user_best;
  double user_best_obj = 0.0;

  double elapsed() const {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  }
  bool wants(int where) const { return cb != nullptr && (mask & (1u << where)) != 0; }
};

// The C callback handed to HiGHS; data is the SolveContext.
void highs_callback(int type, const char *message, const HighsCallbackDataOut *out,
                    HighsCallbackDataIn *in, void *data);
// Marks the calling thread as a lane of ctx while it lives (see SolveContext::lanes_gate).
class LaneThread {
 public:
  explicit LaneThread(const SolveContext &ctx) noexcept;
  ~LaneThread();
  LaneThread(const LaneThread &) = delete;
  LaneThread &operator=(const LaneThread &) = delete;

 private:
  const SolveContext *outer_;
};
// Cuts ctx's lanes off: returns once no lane is inside a log line or a callback call, after
// which none enters one.
void cut_off_lanes(SolveContext &ctx);
// Sends the text after the last line end to the log.
void flush_log(SolveContext &ctx);
// For the other engine: log text (split into lines) and a call of the user's callback at a
// where code (sol/nsol/obj: the new incumbent of a MIPSOL call).
void route_log_text(SolveContext &ctx, const char *text);
void call_user_callback(SolveContext &ctx, int where, const double *sol = nullptr, int nsol = 0,
                        double obj = 0.0);
// A MIPNODE call with the node relaxation x (ncols values).
void call_user_node_callback(SolveContext &ctx, const double *x);
// Where an engine asks nothing for seconds (loading a large model, say), or asks a stop test far
// more often than the user's callback wants its calls: the POLLING call when none was made for
// 0.1 s.
void poll_if_quiet(SolveContext &ctx);
// Whether a limit set from a callback is reached; sets ctx.limit_status. The gap limits use
// ctx.best_obj and ctx.best_bound.
bool callback_limit_reached(SolveContext &ctx);
// Whether x satisfies the committed model's bounds, rows and integrality within the feasibility
// and integrality tolerances; with objP, its objective.
bool point_is_feasible(const Model &m, const std::vector<double> &x, double *objP);
// Puts the best proposal a callback had checked in place of the engine's result when that is
// worse or missing.
void keep_user_solution(const Model &m, const SolveContext &ctx, Solution &s);

enum class SolveMode { kOptimize, kIIS };

// Refuses what no engine can take, naming the feature; returns the first feature for which SCIP
// solves the model (see scip_feature), nullptr when HiGHS does (LP, MIP, convex continuous QP). The
// convexity test of a quadratic objective stops once budget is spent or a stop is asked
// (budget->cut_short(); the answer is then of no use), and says in log where its verdict rests on
// a search alone.
const char *check_solvable(const Model &m, SolveMode mode, TimeBudget *budget = nullptr,
                           std::string *log = nullptr);
// The start of the next solve by column (VLN_UNDEFINED: no value), empty for none: the best point
// of the last solve when a limit or a stop ended it (a change of the model since, a new Start
// among them, has dropped that solve's results), else the stored start values. kept says which.
std::vector<double> solve_start(const Model &m, bool &kept);
// Hands the start values (and for an LP the stored basis) to HiGHS as a warm start.
void load_warm_start(void *highs, const Model &m, const std::vector<double> &start);
// The committed linear matrix as flat arrays: by column (start per column, row indices) when the
// model's column view is current, else by row (start per row, column indices). start has one
// entry per line plus the end; terms on pending rows or columns are left out. index and value
// point into the view itself when it holds nothing else (no pending objects), else into copies
// kept here; either way they stay valid until the model next changes.
struct MatrixArrays {
  bool by_column = false;
  std::vector<HighsInt> start;
  const HighsInt *index = nullptr;
  const double *value = nullptr;
  HighsInt nnz = 0;
  std::vector<HighsInt> index_copy;
  std::vector<double> value_copy;
};
MatrixArrays matrix_arrays(const Model &m);

// Passes the committed model to a HiGHS instance (relaxed and without the quadratic objective
// for an IIS computation).
void load_model(void *highs, const Model &m, SolveMode mode);
// Sets the HiGHS options from the model's parameters; route_log says whether HiGHS output is
// wanted at all (it reaches the log through the callback).
void apply_params(void *highs, const Model &m, SolveMode mode, bool route_log);

// The library status for a HiGHS model status; node_limit and solution_limit_set tell the limits
// HiGHS reports alike apart.
int map_status(HighsInt status, bool is_mip, bool has_point, double node_limit,
               bool solution_limit_set);

// Keeps the basic variables of a valid HiGHS basis as the solution's basis head (api_basis.cpp).
void keep_basis_head(const std::vector<HighsInt> &col_status,
                     const std::vector<HighsInt> &row_status, Solution &s);

// After HiGHS solved a continuous linear model: the basis that sensitivity ranges start from,
// and with InfUnbdInfo=1 the ray of an unbounded or the Farkas multipliers of an infeasible model
// (solve_certificates.cpp). s holds the status, point and basis already.
void collect_lp_certificates(void *highs, const Model &m, Solution &s);
// The sensitivity ranges of the model's solution, computed on the first call from the kept
// basis (the model's lock held; the committed model is the one solved); null when there are
// none (not an optimal LP, or HiGHS could not range it).
const Solution::Ranges *sensitivity_ranges(const Model &m);

bool model_is_mip(const Model &m);
bool model_is_qp(const Model &m);

}  // namespace vln
