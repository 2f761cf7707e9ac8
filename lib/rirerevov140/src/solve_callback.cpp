// The HiGHS callback: log routing, the user's solve callback, interrupts, proposals at the
// user-solution point; and the callback-time calls (VLNcbget, limits, rows, proposals).
#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

#include "highs_thread.hpp"
#include "params_table.hpp"
#include "qp_check.hpp"
#include "scip_solve.hpp"
#include "solve.hpp"

namespace vln {
namespace {

// The cbdata handed to the user's callback; valid only during that call, on that thread.
struct CallbackData {
  // Lets refuse() reach the model to record an error, and lets call_user() tell a call nested in
  // the same solve from one that belongs to another solve.
  SolveContext *ctx;
  // VLNcbget refuses a request whose where argument differs from this value.
  int where;
  const double *sol = nullptr;  // MIPSOL: the new incumbent
  // Length of sol; VLNcbget clamps it to 0..ncols before copying and fills the rest with zeros.
  int nsol = 0;
  const double *noderel = nullptr;  // MIPNODE: the node relaxation (ncols values)
  double solobj = 0.0;
  const char *msg = nullptr;  // MESSAGE: the log line
};

// The callback data of the user call running on this thread; VLNcbget accepts only it, so a
// stale or foreign pointer is refused instead of read.
thread_local CallbackData *tl_current = nullptr;

// The solve whose lane runs on this thread, and how deep its gate is held here.
thread_local const SolveContext *tl_lane_of = nullptr;
// Counts the nested GatePass objects of this thread, because a thread may not lock a
// std::shared_mutex it already holds, even shared.
thread_local int tl_gate_depth = 0;

// Held around a log line or a callback call: on a lane's thread, the solve's gate, shared; open()
// says whether the lane may still reach the log and the user.
class GatePass {
 public:
  // Passes nest: route_text() holds one while emit_line() leads to call_user(), which makes
  // another. The depth goes 0 to 1 with a lock, then 1 to 2 without one, so the outermost pass
  // alone owns the lock.
  explicit GatePass(SolveContext &c) {
    // A thread that is no lane of this solve takes no lock and is not counted, so the solve's own
    // thread still logs and calls back after the lanes are cut off.
    if (tl_lane_of != &c) return;
    counted_ = true;
    if (tl_gate_depth++ == 0) lock_ = std::shared_lock(c.lanes_gate);
  }
  // The body lowers the depth first and lock_ is released after it, as a member. Passes must
  // therefore end in reverse order of their creation, which scoped objects do.
  ~GatePass() {
    if (counted_) --tl_gate_depth;
  }
  GatePass(const GatePass &) = delete;
  GatePass &operator=(const GatePass &) = delete;
  // For a lane the flag is read under the shared lock of this pass or of an outer one on the same
  // thread; other threads do not read it at all.
  bool open(const SolveContext &c) const { return tl_lane_of != &c || !c.lanes_cut_off; }

 private:
  std::shared_lock<std::shared_mutex> lock_;
  bool counted_ = false;
};

// Log lines, polls, MIP progress, nodes and incumbents all reach the user through here. The order
// is the cheap tests first, then the gate, the test for nesting and the mutex; a lane can thus
// wait for cb_mutex while it holds its gate.
void call_user(SolveContext &c, CallbackData &d) {
  if (!c.wants(d.where) || c.stop.load()) return;
  // Stored before the gate and the mutex, so a poll that still waits for another thread's callback
  // to end already counts, and poll_if_quiet() does not queue a second one behind it during the
  // next 0.1 s.
  if (d.where == VLN_CB_POLLING)
    c.last_polling.store(std::chrono::steady_clock::now().time_since_epoch().count());
  GatePass gate(c);
  if (!gate.open(c)) return;
  // A solution tried from inside the user's callback (cbUseSolution on SCIP) is checked by the
  // engine on this thread; the user's callback is not entered again from within itself.
  if (tl_current != nullptr && tl_current->ctx == &c) return;
  // The mutex has to be recursive: during the call the user's code comes back through VLNcbget,
  // the limit setters and VLNcbsolution, which lock it again on this thread.
  std::lock_guard guard(c.cb_mutex);
  // Tested after the wait for the mutex, so a model marked released in the meantime gets no
  // further call.
  if (c.model->released.load()) return;
  // Kept because a callback may itself run another solve on this thread: the inner call replaces
  // tl_current, and restoring it makes the outer cbdata acceptable again.
  CallbackData *outer = tl_current;
  tl_current = &d;
  int result;
  // An exception from the user's code must not unwind through the engine. It becomes an error code
  // and, being nonzero, stops the solve like a returned one.
  try {
    result = c.cb(handle_of(c.model), &d, d.where, c.usrdata);
  } catch (...) {
    result = VLN_ERROR_CALLBACK;
  }
  tl_current = outer;
  // The exchange lets one caller win: if one call returns 7 and a later one 9, cb_result stays 7.
  // Once stop is set, call_user() returns at its first test.
  if (result != 0 && !c.stop.exchange(true)) c.cb_result = result;
}

// The log takes the line without its line end, while the user's MESSAGE callback gets it with one
// added.
void emit_line(SolveContext &c, const std::string &line) {
  c.env->log(line);
  if (c.wants(VLN_CB_MESSAGE)) {
    std::string text = line + "\n";
    CallbackData d{&c, VLN_CB_MESSAGE};
    // Points into the local string above, so the message is valid only until the callback returns.
    d.msg = text.c_str();
    call_user(c, d);
  }
}

// Text arrives in arbitrary pieces, so only complete lines go out and the remainder waits in
// partial_line for the next piece or for flush_log().
void route_text(SolveContext &c, const char *text) {
  GatePass gate(c);
  if (!gate.open(c)) return;
  // Held while the lines go out, so lines of concurrent HiGHS threads keep their order.
  std::lock_guard guard(c.log_mutex);
  c.partial_line += text;
  size_t begin = 0, end;
  // With "ab" left over and "c\nde" arriving, the buffer is "abc\nde": the loop emits "abc", and
  // the erase after it leaves "de".
  while ((end = c.partial_line.find('\n', begin)) != std::string::npos) {
    emit_line(c, c.partial_line.substr(begin, end - begin));
    begin = end + 1;
  }
  c.partial_line.erase(0, begin);
}

// Copies the engine's figures into the context under cb_mutex, where VLNcbget and
// callback_limit_reached() read them. A null out leaves the previous figures in place.
void note_progress(SolveContext &c, const HighsCallbackDataOut *out) {
  if (out == nullptr) return;
  std::lock_guard guard(c.cb_mutex);
  // Gives the missing values their direction: when minimizing, no incumbent is +VLN_INFINITY and
  // no bound is -VLN_INFINITY; when maximizing, both signs flip.
  double sign = c.model->sense == VLN_MAXIMIZE ? -1.0 : 1.0;
  // NaN fails both comparisons and so counts as missing too.
  auto finite = [](double v) { return v > -VLN_INFINITY && v < VLN_INFINITY; };
  if (!c.pool_searching.load()) {
    c.best_obj = finite(out->mip_primal_bound) ? out->mip_primal_bound : sign * VLN_INFINITY;
    c.best_bound = finite(out->mip_dual_bound) ? out->mip_dual_bound : -sign * VLN_INFINITY;
  }
  // Outside a pool search the base is 0. With 500 nodes from earlier solves and 20 in the running
  // one, the callback sees 520.
  c.nodes = c.nodes_before + static_cast<double>(out->mip_node_count);
  c.lp_iters = c.lp_iters_before + static_cast<double>(out->mip_total_lp_iterations);
}

// Only compares the pointer and does not dereference it, so any value a caller passes can be
// tested here.
CallbackData *current(void *cbdata) {
  return cbdata != nullptr && cbdata == tl_current ? tl_current : nullptr;
}

// Records a failure of a callback-time call on the model, for the caller's error message.
int refuse(CallbackData *d, int code, const std::string &text) {
  // Without a current call there is no model to hold the text, so only the code goes back.
  // Returning the code lets callers write the failure as one return statement.
  if (d != nullptr) {
    std::lock_guard lock(d->ctx->model->mutex);
    d->ctx->model->error.set(text);
  }
  return code;
}

// Data type (1 int, 2 double, 3 string) and shape (0 scalar, 1 array of NumVars) of an item.
bool what_info(int what, int &type, int &size) {
  // Codes are read as group * 1000 + item. The items listed first differ in type or shape from the
  // default of their group, so they must be matched before the ranges below.
  size = 0;
  switch (what) {
    case VLN_CB_MIPSOL_SOL:
    case VLN_CB_MIPNODE_REL:
    case VLN_CB_MULTIOBJ_SOL:
      type = 2;
      size = 1;
      return true;
    case VLN_CB_MSG_STRING:
      type = 3;
      return true;
    case VLN_CB_SPX_ISPERT:
    case VLN_CB_MIP_SOLCNT:
    case VLN_CB_MIP_CUTCNT:
    case VLN_CB_MIP_OPENSCENARIOS:
    case VLN_CB_MIP_PHASE:
    case VLN_CB_MIPSOL_SOLCNT:
    case VLN_CB_MIPNODE_STATUS:
    case VLN_CB_MIPNODE_SOLCNT:
    case VLN_CB_BARRIER_ITRCNT:
    case VLN_CB_MULTIOBJ_OBJCNT:
    case VLN_CB_MULTIOBJ_SOLCNT:
      type = 1;
      return true;
    default:
      break;
  }
  // For a code not listed above, 2003 is group 2, item 3 and passes as a double scalar, while 2006
  // is past the group's last item and is refused.
  int group = what / 1000;
  if (group == 1 || group == 9) {  // presolve and IIS counts
    type = 1;
    return what % 1000 >= 1 && what % 1000 <= (group == 1 ? 5 : 6);
  }
  type = 2;
  switch (group) {
    case 2:
      return what % 1000 >= 1 && what % 1000 <= 5;
    case 3:
      return what % 1000 >= 1 && what % 1000 <= 9;
    case 4:
    case 5:
      return what % 1000 >= 1 && what % 1000 <= 6;
    case 6:
      return what % 1000 >= 1 && what % 1000 <= 3;
    case 7:
      return what % 1000 >= 1 && what % 1000 <= 6;
    case 8:
      return what % 1000 >= 1 && what % 1000 <= 3;
    default:
      return false;
  }
}

// The values of a proposal by column; NaN is refused, VLN_UNDEFINED kept.
int read_proposal(CallbackData *d, const double *solution, std::vector<double> &x) {
  // Reads ncols values without a length to check against, so the caller's array must hold at least
  // that many.
  x.assign(solution, solution + d->ctx->ncols);
  // NaN is not equal to VLN_UNDEFINED, so without this test it would be handed on as a value the
  // user gave.
  for (double v : x)
    if (std::isnan(v))
      return refuse(d, VLN_ERROR_INVALID_ARGUMENT, "Proposed solution value is NaN");
  return 0;
}

// HiGHS takes a proposal only at its user-solution points: it waits there. A proposal to use
// now is checked here and kept when it is better than the best known.
double highs_propose(SolveContext &c, const std::vector<double> &x, bool now) {
  std::lock_guard guard(c.cb_mutex);
  // There is one waiting slot: a newer proposal replaces one HiGHS has not yet fetched. The
  // returned infinity is not passed on, as the user gave no place for an objective.
  if (!now) {
    c.proposal = x;
    return VLN_INFINITY;
  }
  double obj = 0.0;
  // A proposal with gaps cannot be checked here, so it is queued unchecked and the user is told
  // that no solution was obtained yet.
  for (double v : x)
    if (v == VLN_UNDEFINED) {
      c.proposal = x;  // HiGHS completes it at its next user-solution point
      return VLN_INFINITY;
    }
  // An infeasible point is dropped and leaves a proposal that is already waiting untouched.
  if (!point_is_feasible(*c.model, x, &obj)) return VLN_INFINITY;
  // The checked point is also queued, so the search itself can profit from it; user_best only
  // secures it for the final result.
  c.proposal = x;
  bool maximize = c.model->sense == VLN_MAXIMIZE;
  // On an equal objective the earlier point stays.
  bool better = c.user_best.empty() || (maximize ? obj > c.user_best_obj : obj < c.user_best_obj);
  if (better) {
    c.user_best = x;
    c.user_best_obj = obj;
    // best_obj starts at +VLN_INFINITY whatever the sense. When maximizing, that value would look
    // unbeatable, so it is taken as no incumbent; when minimizing, the plain comparison already
    // covers it.
    bool beats = maximize ? obj > c.best_obj || c.best_obj >= VLN_INFINITY : obj < c.best_obj;
    if (c.solcount == 0 || beats) c.best_obj = obj;
  }
  return obj;
}

// The index of a limit a callback may change, or -1.
enum class CbLimit { kNone, kTime, kNodes, kSolutions, kGap, kAbsGap };
// Compares parameter ids rather than text, so any spelling that find_param() resolves to the same
// id matches. Null and unknown names give kNone.
CbLimit cb_limit(const char *name) {
  int id = name != nullptr ? find_param(name) : -1;
  if (id < 0) return CbLimit::kNone;
  static const struct {
    const char *name;
    CbLimit limit;
  } kLimits[] = {{"TimeLimit", CbLimit::kTime},
                 {"NodeLimit", CbLimit::kNodes},
                 {"SolutionLimit", CbLimit::kSolutions},
                 {"MIPGap", CbLimit::kGap},
                 {"MIPGapAbs", CbLimit::kAbsGap}};
  for (const auto &l : kLimits)
    if (find_param(l.name) == id) return l.limit;
  return CbLimit::kNone;
}

// Serves both the int and the double entry point; integer says which one was called. The new limit
// takes effect when callback_limit_reached() next runs.
int set_limit(void *cbdata, const char *name, double value, bool integer) {
  CallbackData *d = current(cbdata);
  if (d == nullptr) return VLN_ERROR_INVALID_ARGUMENT;
  if (name == nullptr) return refuse(d, VLN_ERROR_NULL_ARGUMENT, "Null parameter name");
  if (d->where == VLN_CB_POLLING)
    return refuse(d, VLN_ERROR_CALLBACK, "Parameters can not be set from a POLLING callback");
  CbLimit limit = cb_limit(name);
  if (limit == CbLimit::kNone)
    return refuse(d, VLN_ERROR_NOT_SUPPORTED,
                  format("Parameter %s cannot be changed during a solve; TimeLimit, NodeLimit, "
                         "SolutionLimit, MIPGap and MIPGapAbs can",
                         name));
  // SolutionLimit is the one int among the five. Setting TimeLimit through the int call gives true
  // against false and is refused with the hint that it takes a double.
  if (integer != (limit == CbLimit::kSolutions))
    return refuse(d, VLN_ERROR_INVALID_ARGUMENT,
                  format("Parameter %s takes %s value", name, integer ? "a double" : "an int"));
  // NaN needs its own test because it is not less than anything. A solution limit starts at 1,
  // while 0 is valid for the others: a gap of 0 asks for bound and incumbent to meet.
  if (std::isnan(value) || value < (limit == CbLimit::kSolutions ? 1.0 : 0.0))
    return refuse(d, VLN_ERROR_VALUE_OUT_OF_RANGE,
                  format("Value %g out of range for parameter %s", value, name));
  SolveContext &c = *d->ctx;
  std::lock_guard guard(c.cb_mutex);
  switch (limit) {
    case CbLimit::kTime:
      c.cb_time_limit = value;
      break;
    case CbLimit::kNodes:
      c.cb_node_limit = value;
      break;
    case CbLimit::kSolutions:
      c.cb_sol_limit = static_cast<int>(value);
      break;
    case CbLimit::kGap:
      c.cb_gap = value;
      break;
    case CbLimit::kAbsGap:
      c.cb_abs_gap = value;
      break;
    // Refused above; listed so that the switch covers the whole enum.
    case CbLimit::kNone:
      break;
  }
  return 0;
}

// Checks the row before an engine sees it. An empty row may come with null arrays; repeated
// indices and an infinite right-hand side are passed on as they are.
int check_row(CallbackData *d, int n, const int *ind, const double *val, char sense, double rhs) {
  if (n < 0) return refuse(d, VLN_ERROR_INVALID_ARGUMENT, "Negative term count");
  if (n > 0 && (ind == nullptr || val == nullptr))
    return refuse(d, VLN_ERROR_NULL_ARGUMENT, "Null term array");
  for (int k = 0; k < n; ++k) {
    if (ind[k] < 0 || ind[k] >= d->ctx->ncols)
      return refuse(d, VLN_ERROR_INDEX_OUT_OF_RANGE,
                    format("Variable index %d out of range", ind[k]));
    if (!std::isfinite(val[k]))
      return refuse(d, VLN_ERROR_INVALID_ARGUMENT, "Coefficient is not finite");
  }
  if (sense != VLN_LESS_EQUAL && sense != VLN_GREATER_EQUAL && sense != VLN_EQUAL)
    return refuse(d, VLN_ERROR_INVALID_ARGUMENT, format("Invalid sense '%c'", sense));
  if (std::isnan(rhs)) return refuse(d, VLN_ERROR_INVALID_ARGUMENT, "Right-hand side is NaN");
  return 0;
}

int add_row(void *cbdata, bool cut, int n, const int *ind, const double *val, char sense,
            double rhs) {
  CallbackData *d = current(cbdata);
  if (d == nullptr) return VLN_ERROR_INVALID_ARGUMENT;
  // A cut needs a node relaxation to act on, so only MIPNODE is accepted; a lazy row may also
  // answer a new incumbent, hence MIPSOL.
  bool where_ok =
      cut ? d->where == VLN_CB_MIPNODE : d->where == VLN_CB_MIPNODE || d->where == VLN_CB_MIPSOL;
  if (!where_ok)
    return refuse(d, VLN_ERROR_CALLBACK,
                  cut ? "Cuts can be added only in a MIPNODE callback"
                      : "Lazy constraints can be added only in a MIPNODE or MIPSOL callback");
  if (int rc = check_row(d, n, ind, val, sense, rhs)) return rc;
  // Tested after the row itself, so a malformed row is reported as such even where the engine
  // takes no rows.
  if (d->ctx->hooks == nullptr)
    return refuse(
        d, VLN_ERROR_NOT_SUPPORTED,
        cut ? "Cuts need the parameter PreCrush=1 set before the solve"
            : "Lazy constraints need the parameter LazyConstraints=1 set before the solve");
  // The engine's own refusal reaches the user with its code and text; other exceptions go on to
  // the extern "C" function, which turns them into an internal error.
  try {
    d->ctx->hooks->add_row(cut, n, ind, val, sense, rhs);
  } catch (const Error &e) {
    return refuse(d, e.code(), e.text());
  }
  return 0;
}

}  // namespace

// Remembers the previous mark so that the destructor can restore it when lanes of different solves
// nest on one thread. Must be destroyed on the thread that created it.
LaneThread::LaneThread(const SolveContext &ctx) noexcept : outer_(tl_lane_of) {
  tl_lane_of = &ctx;
}

LaneThread::~LaneThread() {
  tl_lane_of = outer_;
}

// The exclusive lock waits for every lane that is inside its gate, and later ones find the flag
// set. Do not call it from within a lane's own pass, nor with cb_mutex or log_mutex held: a lane
// may be waiting for either with its gate held, and neither side would move on.
void cut_off_lanes(SolveContext &ctx) {
  std::unique_lock gate(ctx.lanes_gate);
  ctx.lanes_cut_off = true;
}

void flush_log(SolveContext &c) {
  GatePass gate(c);
  if (!gate.open(c)) return;
  std::lock_guard guard(c.log_mutex);
  if (c.partial_line.empty()) return;
  std::string rest;
  // Emptied before the line goes out, so a second flush has nothing to repeat.
  rest.swap(c.partial_line);
  emit_line(c, rest);
}

void route_log_text(SolveContext &c, const char *text) {
  route_text(c, text);
}

// Leaves noderel null, so a MIPNODE call made this way reports the status VLN_STATUS_LOADED and
// has no relaxation to fetch.
void call_user_callback(SolveContext &c, int where, const double *sol, int nsol, double obj) {
  CallbackData d{&c, where};
  d.sol = sol;
  d.nsol = nsol;
  d.solobj = obj;
  call_user(c, d);
}

void poll_if_quiet(SolveContext &c) {
  constexpr auto kQuiet = std::chrono::milliseconds(100);
  if (!c.wants(VLN_CB_POLLING)) return;
  using Clock = std::chrono::steady_clock;
  // last_polling is 0 until the first poll, which lies at the clock's epoch; taking the later of
  // it and the start makes the quiet time count from the start of the solve.
  const Clock::time_point last{Clock::duration{c.last_polling.load()}};
  // With the last poll 0.25 s into the solve, a test at 0.30 s does nothing and one at 0.35 s or
  // later calls.
  if (Clock::now() - std::max(last, c.start) >= kQuiet) call_user_callback(c, VLN_CB_POLLING);
}

// x must hold ncols values, since VLNcbget copies that many. A null x is reported as a node
// without a relaxation.
void call_user_node_callback(SolveContext &c, const double *x) {
  CallbackData d{&c, VLN_CB_MIPNODE};
  d.noderel = x;
  call_user(c, d);
}

// The first limit found stays: later calls return true without testing again. When several are
// reached at once, the order time, nodes, solutions, gaps decides the status.
bool callback_limit_reached(SolveContext &c) {
  std::lock_guard guard(c.cb_mutex);
  if (c.limit_status != 0) return true;
  // With incumbent 200 and bound 198 the gap is 2; a relative limit of 0.02 allows 0.02 * 200 = 4,
  // so the solve ends as optimal. Negative limits mean not set, and have_both keeps the infinite
  // placeholders out.
  double gap = std::fabs(c.best_obj - c.best_bound);
  bool have_both = std::fabs(c.best_obj) < VLN_INFINITY && std::fabs(c.best_bound) < VLN_INFINITY;
  if (c.cb_time_limit < kInf && c.elapsed() >= c.cb_time_limit)
    c.limit_status = VLN_STATUS_TIME_LIMIT;
  else if (c.cb_node_limit < kInf && c.nodes >= c.cb_node_limit)
    c.limit_status = VLN_STATUS_NODE_LIMIT;
  else if (c.cb_sol_limit < VLN_MAXINT && c.solcount >= c.cb_sol_limit)
    c.limit_status = VLN_STATUS_SOLUTION_LIMIT;
  // The gaps concern the first solve's proof, which a pool search has completed.
  else if (have_both && !c.pool_searching.load() &&
           ((c.cb_abs_gap >= 0.0 && gap <= c.cb_abs_gap) ||
            (c.cb_gap >= 0.0 && gap <= c.cb_gap * std::fabs(c.best_obj))))
    c.limit_status = VLN_STATUS_OPTIMAL;
  return c.limit_status != 0;
}

bool point_is_feasible(const Model &m, const std::vector<double> &x, double *objP) {
  double feas = 1e-6, intfeas = 1e-5;
  {
    // Held only while the two tolerances are read, not during the check of the point.
    std::lock_guard lock(m.env->mutex);
    feas = m.env->params[static_cast<size_t>(find_param("FeasibilityTol"))].d;
    intfeas = m.env->params[static_cast<size_t>(find_param("IntFeasTol"))].d;
  }
  size_t ncols = static_cast<size_t>(m.cols.committed);
  // A longer vector is accepted and its extra entries are ignored; columns still pending are not
  // checked.
  if (x.size() < ncols) return false;
  for (size_t j = 0; j < ncols; ++j) {
    const Column &col = m.cols.items[j];
    double v = x[j];
    if (!std::isfinite(v)) return false;
    // Semi-continuous columns may be zero although their bounds exclude it: with bounds 5 and 10,
    // the values 0 and 7 pass and 3 fails.
    bool semi = col.vtype == VLN_SEMICONT || col.vtype == VLN_SEMIINT;
    if (semi && std::fabs(v) <= feas) continue;
    if (v < col.lb - feas || v > col.ub + feas) return false;
    bool integral = col.vtype == VLN_BINARY || col.vtype == VLN_INTEGER || col.vtype == VLN_SEMIINT;
    // Distance to the nearest integer: with a tolerance of 1e-5, 2.000004 passes and 2.0001 does
    // not.
    if (integral && std::fabs(v - std::round(v)) > intfeas) return false;
  }
  const std::vector<double> activity = m.row_activities(x.data());
  for (size_t i = 0; i < static_cast<size_t>(m.rows.committed); ++i) {
    const Row &r = m.rows.items[i];
    const double a = activity[i];
    bool ok = r.sense == VLN_LESS_EQUAL      ? a <= r.rhs + feas
              : r.sense == VLN_GREATER_EQUAL ? a >= r.rhs - feas
                                             : std::fabs(a - r.rhs) <= feas;
    // A row may carry a second limit below its right-hand side: a less-or-equal row with rhs 8 and
    // lower 3 accepts activities from 3 to 8, each side widened by the tolerance.
    if (ok && r.lower > -kInf) ok = a >= r.lower - feas;
    if (!ok) return false;
  }
  // Written only for a point that passed, so callers must not use the objective after a false
  // result.
  if (objP != nullptr) *objP = objective_at(m, x);
  return true;
}

// Reads the context without cb_mutex, so no callback of this solve may still be running.
void keep_user_solution(const Model &m, const SolveContext &c, Solution &s) {
  if (c.user_best.empty()) return;
  bool maximize = m.sense == VLN_MAXIMIZE;
  // The user's point must win by more than rounding: at an objective of 5000 the margin is 5e-6,
  // and near zero it is 1e-9. Within it the engine's own solution stays.
  double margin = 1e-9 * std::max(1.0, std::fabs(c.user_best_obj));
  bool better =
      s.solcount == 0 || s.x.empty() ||
      (maximize ? c.user_best_obj > s.objval + margin : c.user_best_obj < s.objval - margin);
  if (!better) return;
  put_point(m, c.user_best, c.user_best_obj, s);
  s.solcount = std::max(s.solcount, 1);
  // Only an interrupted or numerically failed solve changes status, and only if a limit set from a
  // callback was reached; any other status is kept.
  if (s.status == VLN_STATUS_INTERRUPTED || s.status == VLN_STATUS_NUMERIC)
    s.status = c.limit_status != 0 ? c.limit_status : s.status;
}

void highs_callback(int type, const char *message, const HighsCallbackDataOut *out,
                    HighsCallbackDataIn *in, void *data) {
  SolveContext &c = *static_cast<SolveContext *>(data);
  // What the user's code starts from here must keep clear of this run's scheduler.
  InsideHighsRun mark;
  try {
    // Set only by the cases where HiGHS asks whether to go on; the others leave user_interrupt
    // alone.
    bool interrupt_point = false;
    switch (type) {
      case kHighsCallbackLogging:
        if (message != nullptr) route_text(c, message);
        break;
      case kHighsCallbackSimplexInterrupt:
      case kHighsCallbackIpmInterrupt: {
        CallbackData d{&c, VLN_CB_POLLING};
        call_user(c, d);
        interrupt_point = true;
        break;
      }
      case kHighsCallbackMipInterrupt: {
        // Comes before the user's call so that VLNcbget returns the figures of this very point.
        note_progress(c, out);
        CallbackData d{&c, VLN_CB_MIP};
        call_user(c, d);
        interrupt_point = true;
        break;
      }
      case kHighsCallbackMipLogging:
        note_progress(c, out);
        break;
      case kHighsCallbackCallbackMipUserSolution: {
        std::vector<double> x;
        {
          std::lock_guard guard(c.cb_mutex);
          // Takes the proposal out, so it is offered once, and frees the mutex before the work for
          // HiGHS below.
          x.swap(c.proposal);
        }
        if (x.empty() || in == nullptr) break;
        std::vector<HighsInt> index;
        std::vector<double> value;
        // Only values the user gave are passed: {1, VLN_UNDEFINED, 3} becomes the indices {0, 2}
        // with the values {1, 3}.
        for (size_t j = 0; j < x.size(); ++j)
          if (x[j] != VLN_UNDEFINED) {
            index.push_back(static_cast<HighsInt>(j));
            value.push_back(x[j]);
          }
        if (index.empty()) break;
        if (Highs_setCallbackSparseSolution(in, static_cast<HighsInt>(index.size()), index.data(),
                                            value.data()) != kHighsStatusError)
          in->user_has_solution = 1;  // HiGHS drops the values without it
        break;
      }
      case kHighsCallbackMipImprovingSolution: {
        note_progress(c, out);
        if (c.pool_searching.load()) break;  // the search reports the pool's new points
        {
          std::lock_guard guard(c.cb_mutex);
          // Counted before the user's call, so the solution count read in the MIPSOL callback
          // includes the new incumbent.
          ++c.solcount;
        }
        // Without a solution vector the incumbent is still counted, but no MIPSOL call is made.
        if (out == nullptr || out->mip_solution == nullptr) break;
        CallbackData d{&c, VLN_CB_MIPSOL};
        d.sol = out->mip_solution;
        d.nsol = out->mip_solution_size;
        d.solobj = out->objective_function_value;
        call_user(c, d);
        break;
      }
      default:
        break;
    }
    // Tested after the user's call, so a stop asked for there takes effect at this same point. The
    // limits come last because testing them can set limit_status; a solve stopped for another
    // reason leaves it unset here.
    if (interrupt_point && in != nullptr &&
        (c.model->stop_requested() || c.stop.load() || c.highs_stop.load() ||
         callback_limit_reached(c)))
      in->user_interrupt = 1;
  } catch (...) {
    // Nothing may unwind into HiGHS; a failure here loses one log line or one progress update.
  }
}

}  // namespace vln

using namespace vln;

extern "C" {

VLN_API int VLNgetcbwhatinfo(void *cbdata, int what, int *typeP, int *sizeP) {
  // Cleared first, so a failed call leaves zeros rather than old values in the caller's variables.
  if (typeP != nullptr) *typeP = 0;
  if (sizeP != nullptr) *sizeP = 0;
  try {
    CallbackData *d = current(cbdata);
    if (d == nullptr) return VLN_ERROR_INVALID_ARGUMENT;
    int type, size;
    if (!what_info(what, type, size))
      return refuse(d, VLN_ERROR_INVALID_ARGUMENT, format("Unknown callback item %d", what));
    if (typeP == nullptr || sizeP == nullptr)
      return refuse(d, VLN_ERROR_NULL_ARGUMENT, "Null output pointer");
    *typeP = type;
    *sizeP = size;
    return 0;
  } catch (...) {
    return VLN_ERROR_INTERNAL;
  }
}

VLN_API int VLNcbget(void *cbdata, int where, int what, void *resultP) {
  try {
    CallbackData *d = current(cbdata);
    if (d == nullptr) return VLN_ERROR_INVALID_ARGUMENT;
    if (resultP == nullptr) return refuse(d, VLN_ERROR_NULL_ARGUMENT, "Null result pointer");
    if (where != d->where)
      return refuse(d, VLN_ERROR_CALLBACK,
                    format("Callback item %d requested with where %d inside a where %d callback",
                           what, where, d->where));
    SolveContext &c = *d->ctx;
    // Keeps other threads from updating the progress figures while one is being read.
    std::lock_guard guard(c.cb_mutex);
    auto dbl = [&](double v) {
      *static_cast<double *>(resultP) = v;
      return 0;
    };
    auto integer = [&](int v) {
      *static_cast<int *>(resultP) = v;
      return 0;
    };
    // Available under each where code, hence outside the switch.
    if (what == VLN_CB_RUNTIME) return dbl(c.elapsed());
    // Joins the pair into one key: where 3 with item 3001 gives 33001, so each case names the item
    // together with its where code.
    switch (where * 10000 + what) {
      case VLN_CB_MIP * 10000 + VLN_CB_MIP_OBJBST:
      case VLN_CB_MIPSOL * 10000 + VLN_CB_MIPSOL_OBJBST:
      case VLN_CB_MIPNODE * 10000 + VLN_CB_MIPNODE_OBJBST:
        return dbl(c.best_obj);
      case VLN_CB_MIP * 10000 + VLN_CB_MIP_OBJBND:
      case VLN_CB_MIPSOL * 10000 + VLN_CB_MIPSOL_OBJBND:
      case VLN_CB_MIPNODE * 10000 + VLN_CB_MIPNODE_OBJBND:
        return dbl(c.best_bound);
      case VLN_CB_MIP * 10000 + VLN_CB_MIP_NODCNT:
      case VLN_CB_MIPSOL * 10000 + VLN_CB_MIPSOL_NODCNT:
      case VLN_CB_MIPNODE * 10000 + VLN_CB_MIPNODE_NODCNT:
        return dbl(c.nodes);
      case VLN_CB_MIP * 10000 + VLN_CB_MIP_SOLCNT:
      case VLN_CB_MIPSOL * 10000 + VLN_CB_MIPSOL_SOLCNT:
      case VLN_CB_MIPNODE * 10000 + VLN_CB_MIPNODE_SOLCNT:
        return integer(c.solcount);
      case VLN_CB_MIP * 10000 + VLN_CB_MIP_ITRCNT:
        return dbl(c.lp_iters);
      case VLN_CB_MIPSOL * 10000 + VLN_CB_MIPSOL_OBJ:
        return dbl(d->solobj);
      case VLN_CB_MIPSOL * 10000 + VLN_CB_MIPSOL_SOL: {
        // The caller's buffer holds NumVars values; HiGHS's vector has as many.
        double *out = static_cast<double *>(resultP);
        // With 5 columns and nsol 3, three values are copied and two zeros follow; a negative nsol
        // gives only zeros.
        size_t n = static_cast<size_t>(std::min(std::max(d->nsol, 0), c.ncols));
        if (n > 0) std::memcpy(out, d->sol, sizeof(double) * n);
        std::fill(out + n, out + c.ncols, 0.0);
        return 0;
      }
      case VLN_CB_MIPNODE * 10000 + VLN_CB_MIPNODE_STATUS:
        return integer(d->noderel != nullptr ? VLN_STATUS_OPTIMAL : VLN_STATUS_LOADED);
      case VLN_CB_MIPNODE * 10000 + VLN_CB_MIPNODE_REL: {
        if (d->noderel == nullptr)
          return refuse(d, VLN_ERROR_DATA_NOT_AVAILABLE, "No node relaxation at this node");
        std::memcpy(resultP, d->noderel, sizeof(double) * static_cast<size_t>(c.ncols));
        return 0;
      }
      // Hands out the pointer, not a copy: the text ends with the callback, so a user who wants to
      // keep it must copy it.
      case VLN_CB_MESSAGE * 10000 + VLN_CB_MSG_STRING:
        *static_cast<const char **>(resultP) = d->msg;
        return 0;
      default:
        return refuse(
            d, VLN_ERROR_INVALID_ARGUMENT,
            format("Callback item %d is not available in a where %d callback", what, where));
    }
  } catch (...) {
    return VLN_ERROR_INTERNAL;
  }
}

VLN_API int VLNcbproceed(void *cbdata) {
  CallbackData *d = current(cbdata);
  if (d == nullptr) return VLN_ERROR_INVALID_ARGUMENT;
  // The call changes nothing in the solve; it only records on the model why it has no effect.
  return refuse(d, VLN_ERROR_NOT_SUPPORTED,
                "The solve has no phase to proceed from: it runs as one phase");
}

VLN_API int VLNcbstoponemultiobj(VLNmodel *model, void *cbdata, int) {
  CallbackData *d = current(cbdata);
  // The handle must be that of the model whose callback is running, not just any model.
  if (d == nullptr || handle_of(d->ctx->model) != model) return VLN_ERROR_INVALID_ARGUMENT;
  return refuse(d, VLN_ERROR_NOT_SUPPORTED,
                "No multi-objective pass is running: the solve optimizes one objective");
}

VLN_API int VLNcbsetintparam(void *cbdata, const char *paramname, int newvalue) {
  try {
    // An int converts to double exactly, so one range check and one setter serve both types.
    return set_limit(cbdata, paramname, static_cast<double>(newvalue), true);
  } catch (...) {
    return VLN_ERROR_INTERNAL;
  }
}

VLN_API int VLNcbsetdblparam(void *cbdata, const char *paramname, double newvalue) {
  try {
    return set_limit(cbdata, paramname, newvalue, false);
  } catch (...) {
    return VLN_ERROR_INTERNAL;
  }
}

VLN_API int VLNcbsetstrparam(void *cbdata, const char *paramname, const char *) {
  try {
    CallbackData *d = current(cbdata);
    if (d == nullptr) return VLN_ERROR_INVALID_ARGUMENT;
    if (d->where == VLN_CB_POLLING)
      return refuse(d, VLN_ERROR_CALLBACK, "Parameters can not be set from a POLLING callback");
    // None of the limits a callback may change is a string, so each name is refused and the new
    // value is not looked at.
    return refuse(d, VLN_ERROR_NOT_SUPPORTED,
                  format("Parameter %s cannot be changed during a solve",
                         paramname != nullptr ? paramname : ""));
  } catch (...) {
    return VLN_ERROR_INTERNAL;
  }
}

VLN_API int VLNcbcut(void *cbdata, int cutlen, const int *cutind, const double *cutval,
                     char cutsense, double cutrhs) {
  try {
    return add_row(cbdata, true, cutlen, cutind, cutval, cutsense, cutrhs);
  } catch (...) {
    return VLN_ERROR_INTERNAL;
  }
}

VLN_API int VLNcblazy(void *cbdata, int lazylen, const int *lazyind, const double *lazyval,
                      char lazysense, double lazyrhs) {
  try {
    return add_row(cbdata, false, lazylen, lazyind, lazyval, lazysense, lazyrhs);
  } catch (...) {
    return VLN_ERROR_INTERNAL;
  }
}

// objvalP chooses the mode: with it the proposal is tried at once, without it the proposal is kept
// for later. An infeasible proposal is no error: the call returns 0 and the objective is
// VLN_INFINITY.
VLN_API int VLNcbsolution(void *cbdata, const double *solution, double *objvalP) {
  try {
    CallbackData *d = current(cbdata);
    if (d == nullptr) return VLN_ERROR_INVALID_ARGUMENT;
    if (d->where != VLN_CB_MIP && d->where != VLN_CB_MIPNODE && d->where != VLN_CB_MIPSOL)
      return refuse(d, VLN_ERROR_CALLBACK,
                    "Solutions can be proposed only in a MIP, MIPNODE or MIPSOL callback");
    if (solution == nullptr) return refuse(d, VLN_ERROR_NULL_ARGUMENT, "Null solution");
    std::vector<double> x;
    if (int rc = read_proposal(d, solution, x)) return rc;
    SolveContext &c = *d->ctx;
    bool now = objvalP != nullptr;
    // An engine with hooks handles the proposal itself; without them it is checked and stored here
    // for HiGHS.
    double obj = c.hooks != nullptr ? c.hooks->propose(x, now) : highs_propose(c, x, now);
    if (now) *objvalP = obj;
    return 0;
  } catch (...) {
    return VLN_ERROR_OUT_OF_MEMORY;
  }
}

}  // extern "C"
