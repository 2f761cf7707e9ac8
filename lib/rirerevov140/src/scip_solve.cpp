// Solving with SCIP: the run on a solver thread, parameters, log and callbacks, and results.
#include "scip_solve.hpp"

#include <algorithm>
#include <cmath>
#include <mutex>
#include <utility>
#include <string>
#include <vector>

#include "scip_api.hpp"
#include "scip_build.hpp"

namespace vln {
namespace {

using namespace scip;

// The solve running on this solver thread, for SCIP's process-wide error printer.
thread_local SolveContext *tl_context = nullptr;

void on_error(void *, FILE *, const char *msg) {
  if (msg != nullptr && *msg != '\0' && tl_context != nullptr) route_log_text(*tl_context, msg);
}

double from_scip(double v, double inf) {
  if (v >= inf) return VLN_INFINITY;
  if (v <= -inf) return -VLN_INFINITY;
  return v;
}

int map_status(int status, bool cutoff_set) {
  switch (status) {
    case kOptimal:
    case kGapLimit:  // within MIPGap/MIPGapAbs, as HiGHS reports it
      return VLN_STATUS_OPTIMAL;
    case kInfeasible:
      return cutoff_set ? VLN_STATUS_CUTOFF : VLN_STATUS_INFEASIBLE;
    case kUnbounded:
      return VLN_STATUS_UNBOUNDED;
    case kInfOrUnbd:
      return VLN_STATUS_INF_OR_UNBD;
    case kUserInterrupt:
    case kTerminate:
    case kRestartLimit:
      return VLN_STATUS_INTERRUPTED;
    case kNodeLimit:
    case kTotalNodeLimit:
    case kStallNodeLimit:
      return VLN_STATUS_NODE_LIMIT;
    case kTimeLimit:
      return VLN_STATUS_TIME_LIMIT;
    case kMemLimit:
      return VLN_STATUS_MEM_LIMIT;
    case kPrimalLimit:
    case kDualLimit:
      return VLN_STATUS_USER_OBJ_LIMIT;
    case kSolLimit:
    case kBestSolLimit:
      return VLN_STATUS_SOLUTION_LIMIT;
    default:
      return VLN_STATUS_NUMERIC;
  }
}

// One SCIP run, entirely on a solver thread.
struct Run {
  const Api &api;
  const Model &m;
  SolveContext &ctx;
  const ScipSettings &settings;
  Solution &out;
  const std::vector<Var *> *vars = nullptr;  // the model's columns, once built
  bool failed = false;
  int code = 0;
  std::string text;
};

// Polls the stop requests and reports progress to the user's callback.
Retcode event_exec(SCIP *s, Eventhdlr *h, Event *event, void *) {
  try {
    Run &run = *static_cast<Run *>(library(nullptr)->SCIPeventhdlrGetData(h));
    const Api &a = run.api;
    SolveContext &c = run.ctx;
    EventType type = a.SCIPeventGetType(event);
    if ((type & kBestSolFound) != 0) {
      Sol *sol = a.SCIPeventGetSol(event);
      std::vector<double> x(static_cast<size_t>(c.ncols));
      for (size_t j = 0; j < x.size(); ++j) x[j] = a.SCIPgetSolVal(s, sol, (*run.vars)[j]);
      double obj = objective_at(run.m, x);
      {
        std::lock_guard guard(c.cb_mutex);
        ++c.solcount;
        c.best_obj = obj;
      }
      call_user_callback(c, VLN_CB_MIPSOL, x.data(), c.ncols, obj);
    } else if ((type & kNodeFocused) != 0) {
      double inf = a.SCIPinfinity(s);
      {
        std::lock_guard guard(c.cb_mutex);
        c.best_obj = from_scip(a.SCIPgetPrimalbound(s), inf);
        c.best_bound = from_scip(a.SCIPgetDualbound(s), inf);
        c.nodes = static_cast<double>(a.SCIPgetNNodes(s));
        c.lp_iters = static_cast<double>(a.SCIPgetNLPIterations(s));
      }
      call_user_callback(c, VLN_CB_MIP);
    } else {
      call_user_callback(c, VLN_CB_POLLING);
    }
    if (c.model->terminate_requested.load() || c.stop.load()) return a.SCIPinterruptSolve(s);
    return kOkay;
  } catch (...) {
    return kError;  // nothing may unwind through SCIP's C frames
  }
}

constexpr EventType kPolled = kBestSolFound | kNodeFocused | kLpSolved | kPresolveRound;

Retcode event_init(SCIP *s, Eventhdlr *h) {
  return library(nullptr)->SCIPcatchEvent(s, kPolled, h, nullptr, nullptr);
}
Retcode event_exit(SCIP *s, Eventhdlr *h) {
  return library(nullptr)->SCIPdropEvent(s, kPolled, h, nullptr, -1);
}

// SCIP's output goes to the model's log, line by line.
void message(Msghdlr *h, FILE *file, const char *msg) {
  if (msg == nullptr || *msg == '\0') return;  // a flush of SCIP's line buffer
  if (file != nullptr && file != stdout && file != stderr) {
    std::fputs(msg, file);  // output SCIP was asked to write to a file of its own
    return;
  }
  auto *c = static_cast<SolveContext *>(library(nullptr)->SCIPmessagehdlrGetData(h));
  route_log_text(*c, msg);
}

void set_params(ScipModel &sm, const ScipSettings &st) {
  const Api &a = sm.api;
  SCIP *s = sm.scip;
  sm.check(a.SCIPsetBoolParam(s, "misc/catchctrlc", 0), "misc/catchctrlc");
  sm.check(a.SCIPsetIntParam(s, "display/verblevel", st.route_log ? 4 : 0), "display/verblevel");
  if (st.time_limit < kInf)
    sm.check(a.SCIPsetRealParam(s, "limits/time", std::min(st.time_limit, 1e20)), "limits/time");
  sm.check(a.SCIPsetRealParam(s, "limits/gap", st.mip_gap), "limits/gap");
  sm.check(a.SCIPsetRealParam(s, "limits/absgap", std::min(st.abs_gap, 1e20)), "limits/absgap");
  sm.check(a.SCIPsetRealParam(s, "numerics/feastol", std::max(st.feas_tol, 1e-9)),
           "numerics/feastol");
  sm.check(a.SCIPsetIntParam(s, "randomization/randomseedshift", std::max(st.seed, 0)),
           "randomization/randomseedshift");
  if (st.node_limit < 9e18)
    sm.check(a.SCIPsetLongintParam(s, "limits/nodes", static_cast<Longint>(st.node_limit)),
             "limits/nodes");
  if (st.sol_limit < VLN_MAXINT)
    sm.check(a.SCIPsetIntParam(s, "limits/bestsol", st.sol_limit), "limits/bestsol");
  if (std::fabs(st.obj_stop) < kInf)
    sm.check(a.SCIPsetRealParam(s, "limits/primal", st.obj_stop), "limits/primal");
  if (st.presolve == 0) sm.check(a.SCIPsetIntParam(s, "presolving/maxrounds", 0), "presolving");
  if (std::fabs(st.cutoff) < kInf) sm.check(a.SCIPsetObjlimit(s, st.cutoff), "the cutoff");
}

void collect(ScipModel &sm, Run &run) {
  const Api &a = sm.api;
  SCIP *s = sm.scip;
  const Model &m = run.m;
  Solution &out = run.out;
  double inf = a.SCIPinfinity(s);
  int status = a.SCIPgetStatus(s);
  out.by_scip = true;
  out.is_mip = true;  // a branch-and-bound ran: bound, gap and node count apply
  out.status = map_status(status, std::fabs(run.settings.cutoff) < kInf);
  if (status == kUnknown && a.SCIPgetNSols(s) > 0) out.status = VLN_STATUS_SUBOPTIMAL;
  out.nodecount = static_cast<double>(a.SCIPgetNNodes(s));
  out.itercount = static_cast<double>(a.SCIPgetNLPIterations(s));
  double bound = a.SCIPgetDualbound(s);
  if (std::fabs(bound) < inf && status != kInfeasible && status != kUnbounded &&
      status != kInfOrUnbd) {
    out.has_bound = true;
    out.objbound = bound;
  }
  bool no_point = status == kInfeasible || status == kUnbounded || status == kInfOrUnbd;
  int nsols = no_point ? 0 : a.SCIPgetNSols(s);
  Sol **sols = a.SCIPgetSols(s);
  size_t ncols = static_cast<size_t>(m.cols.committed);
  std::vector<std::pair<double, std::vector<double>>> pool;
  for (int k = 0; k < nsols; ++k) {
    std::vector<double> x(ncols);
    for (size_t j = 0; j < ncols; ++j) x[j] = a.SCIPgetSolVal(s, sols[k], sm.vars[j]);
    double obj = sm.objective_is_linear() ? a.SCIPgetSolOrigObj(s, sols[k]) : objective_at(m, x);
    pool.emplace_back(obj, std::move(x));
  }
  // SCIP orders its solutions by the auxiliary objective variable, which only bounds the
  // objective in solutions other than the best: the pool is ordered by the objective itself.
  bool maximize = m.sense == VLN_MAXIMIZE;
  std::stable_sort(pool.begin(), pool.end(), [&](const auto &p, const auto &q) {
    return maximize ? p.first > q.first : p.first < q.first;
  });
  for (size_t k = 0; k < pool.size(); ++k) {
    if (k == 0) {
      out.objval = pool[k].first;
      out.x = std::move(pool[k].second);
    } else {
      out.pool_obj.push_back(pool[k].first);
      out.pool_x.push_back(std::move(pool[k].second));
    }
  }
  out.solcount = nsols;
  if (nsols > 0) {
    size_t nrows = static_cast<size_t>(m.rows.committed);
    out.slack.assign(nrows, 0.0);
    for (size_t i = 0; i < nrows; ++i) {
      double activity = 0.0;
      for (const auto &t : m.row_terms[i])
        if (static_cast<size_t>(t.first) < ncols)
          activity += t.second * out.x[static_cast<size_t>(t.first)];
      out.slack[i] = m.rows.items[i].rhs - activity;
    }
  }
}

void solve_task(void *data) {
  Run &run = *static_cast<Run *>(data);
  SolveContext *outer = tl_context;
  tl_context = &run.ctx;
  try {
    ScipModel sm(run.api, run.m);
    const Api &a = run.api;
    Msghdlr *h = nullptr;
    sm.check(a.SCIPmessagehdlrCreate(&h, 1, nullptr, run.settings.route_log ? 0 : 1, message,
                                     message, message, nullptr, &run.ctx),
             "the message handler");
    Retcode rc = a.SCIPsetMessagehdlr(sm.scip, h);
    a.SCIPmessagehdlrRelease(&h);
    sm.check(rc, "the message handler");
    set_params(sm, run.settings);
    sm.build();
    run.vars = &sm.vars;
    Eventhdlr *ev = nullptr;
    sm.check(a.SCIPincludeEventhdlrBasic(sm.scip, &ev, "vln_progress",
                                         "stop requests and user callbacks", event_exec, &run),
             "the event handler");
    sm.check(a.SCIPsetEventhdlrInit(sm.scip, ev, event_init), "the event handler");
    sm.check(a.SCIPsetEventhdlrExit(sm.scip, ev, event_exit), "the event handler");
    if (!run.settings.start.empty()) sm.add_start(run.settings.start);
    sm.check(a.SCIPsolve(sm.scip), "the solve");
    collect(sm, run);
  } catch (const Error &e) {
    run.failed = true;
    run.code = e.code();
    run.text = e.text();
  } catch (...) {
    run.failed = true;
    run.code = VLN_ERROR_OUT_OF_MEMORY;
    run.text = "Out of memory while solving with SCIP";
  }
  tl_context = outer;
}

}  // namespace

ScipSettings scip_settings(const Model &m, bool route_log) {
  ScipSettings st;
  const Env &env = *m.env;  // the caller holds env's lock
  auto param = [&](const char *name) -> const ParamValue & {
    return env.params[static_cast<size_t>(find_param(name))];
  };
  st.route_log = route_log;
  st.time_limit = env.dbl_param(ParamId::kTimeLimit);
  st.mip_gap = env.dbl_param(ParamId::kMIPGap);
  st.abs_gap = param("MIPGapAbs").d;
  st.feas_tol = param("FeasibilityTol").d;
  st.cutoff = param("Cutoff").d;
  st.obj_stop = param("BestObjStop").d;
  st.node_limit = param("NodeLimit").d;
  st.sol_limit = param("SolutionLimit").i;
  st.seed = param("Seed").i;
  st.presolve = param("Presolve").i;
  return st;
}

void solve_with_scip(const Model &m, SolveContext &ctx, const ScipSettings &settings,
                     Solution &s) {
  std::string why;
  const Api *api = library(&why);
  if (api == nullptr)
    fail(VLN_ERROR_NOT_SUPPORTED, "The SCIP library could not be loaded: %s", why.c_str());
  static std::once_flag errors_routed;
  std::call_once(errors_routed, [&] { api->SCIPmessageSetErrorPrinting(on_error, nullptr); });
  Run run{*api, m, ctx, settings, s};
  run_on_solver_thread(solve_task, &run);
  flush_log(ctx);
  if (run.failed) fail(run.code, "%s", run.text.c_str());
}

}  // namespace vln
