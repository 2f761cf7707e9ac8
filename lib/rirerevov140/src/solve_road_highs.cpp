// The HiGHS road: an LP or a MIP (one objective or several, level by level), or the IIS of an
// LP; and the HiGHS instances, runs and answers that the continuous QP's active set uses too.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include <Highs.h>

#include "highs_thread.hpp"
#include "multiobj.hpp"
#include "solve_roads.hpp"
#include "test_switches.hpp"

namespace vln {
namespace {

// The callbacks of a HiGHS run: its log, and the interrupt points, where VLNterminate and the user
// callback can stop the solve.
void start_callbacks(SolveRun &run, void *highs) {
  Highs_setCallback(highs, highs_callback, &run.ctx);
  if (run.route_log) Highs_startCallback(highs, kHighsCallbackLogging);
  Highs_startCallback(highs, kHighsCallbackSimplexInterrupt);
  Highs_startCallback(highs, kHighsCallbackIpmInterrupt);
}

int basis_of_col(HighsInt status) {
  switch (status) {
    case kHighsBasisStatusBasic:
      return VLN_BASIC;
    case kHighsBasisStatusUpper:
      return VLN_NONBASIC_UPPER;
    case kHighsBasisStatusZero:
      return VLN_SUPERBASIC;
    default:
      return VLN_NONBASIC_LOWER;
  }
}

// HiGHS's iteration counts, status, and for a MIP its node count and bound; returns whether its
// answer has a point to report.
bool collect_status(const SolveRun &run, void *highs, const Model &m, Solution &s) {
  HighsInt primal = 0, simplex = 0, ipm = 0, qp = 0, crossover = 0, pdlp = 0;
  Highs_getIntInfoValue(highs, "primal_solution_status", &primal);
  Highs_getIntInfoValue(highs, "simplex_iteration_count", &simplex);
  Highs_getIntInfoValue(highs, "ipm_iteration_count", &ipm);
  Highs_getIntInfoValue(highs, "qp_iteration_count", &qp);
  Highs_getIntInfoValue(highs, "crossover_iteration_count", &crossover);
  Highs_getIntInfoValue(highs, "pdlp_iteration_count", &pdlp);
  HighsInt status = Highs_getModelStatus(highs);
  // A feasible point that comes with a proof of unboundedness is not a solution to report.
  bool has_point =
      status == kHighsModelStatusModelEmpty ||
      (primal == kHighsSolutionStatusFeasible && status != kHighsModelStatusUnbounded &&
       status != kHighsModelStatusUnboundedOrInfeasible && status != kHighsModelStatusInfeasible);

  s.itercount = std::max<double>(0, simplex) + std::max<double>(0, qp) +
                std::max<double>(0, crossover) + std::max<double>(0, pdlp);
  s.bar_itercount = std::max<double>(0, ipm);
  {
    std::lock_guard lock(m.env->mutex);
    const ParamValue &limit = m.env->params[static_cast<size_t>(find_param("NodeLimit"))];
    const ParamValue &sols = m.env->params[static_cast<size_t>(find_param("SolutionLimit"))];
    s.status = map_status(status, run.is_mip, has_point, limit.d, sols.i < VLN_MAXINT);
  }
  if (run.is_mip) {
    int64_t nodes = 0;
    Highs_getInt64InfoValue(highs, "mip_node_count", &nodes);
    s.nodecount = static_cast<double>(nodes);
    s.itercount = std::max(s.itercount, run.ctx.lp_iters);
    double bound = 0.0;
    Highs_getDoubleInfoValue(highs, "mip_dual_bound", &bound);
    if (std::isfinite(bound)) {
      s.has_bound = true;
      s.objbound = bound;
    }
  }
  if (run.ctx.limit_status != 0 && s.status == VLN_STATUS_INTERRUPTED)
    s.status = run.ctx.limit_status;
  return has_point;
}

// The basis HiGHS ended with, as the model's basis statuses and head.
void collect_basis(void *highs, const Model &m, Solution &s) {
  size_t ncols = static_cast<size_t>(m.cols.committed),
         nrows = static_cast<size_t>(m.rows.committed);
  std::vector<HighsInt> cols(ncols), rows(nrows);
  if (Highs_getBasis(highs, cols.data(), rows.data()) == kHighsStatusError) return;
  s.has_basis = true;
  s.vbasis.resize(ncols);
  s.cbasis.resize(nrows);
  for (size_t j = 0; j < ncols; ++j) s.vbasis[j] = basis_of_col(cols[j]);
  // A constraint's basis status is that of its slack, which sits at its only bound whichever side
  // of the row is active.
  for (size_t i = 0; i < nrows; ++i)
    s.cbasis[i] = rows[i] == kHighsBasisStatusBasic  ? VLN_BASIC
                  : rows[i] == kHighsBasisStatusZero ? VLN_SUPERBASIC
                                                     : VLN_NONBASIC_LOWER;
  keep_basis_head(cols, rows, s);
}

// The test switch highs_out_of_memory: whether this run is the process's first, which fails.
bool first_run_fails() {
  static std::atomic<bool> failed{false};
  return !failed.exchange(true);
}

// One run of HiGHS on an LP or a MIP, or for the IIS of an LP, on the model itself: loaded under
// the model's lock when the solve begins, run without it, its answer read under it again.
class HighsRoad final : public Road {
 public:
  explicit HighsRoad(SolveRun &run);
  ~HighsRoad() override {
    if (highs_ != nullptr) Highs_destroy(highs_);
  }
  HighsRoad(const HighsRoad &) = delete;
  HighsRoad &operator=(const HighsRoad &) = delete;

  RoadKind kind() const override { return RoadKind::kHighs; }
  RoadOutcome run(HandOver &hand_over) override;
  void read_answer(HandOver &hand_over) override;

 private:
  void find_iis();
  void collect_iis(Solution &s) const;

  SolveRun &run_;
  void *highs_ = nullptr;
  HighsInt run_status_ = kHighsStatusOk;
  // What the IIS computation found, or why it failed.
  int iis_code_ = 0;
  std::string iis_text_;
  std::vector<HighsInt> iis_col_index_, iis_col_bound_, iis_row_status_;
  HighsInt iis_num_col_ = 0, iis_num_row_ = 0;
};

HighsRoad::HighsRoad(SolveRun &run) : run_(run) {
  highs_ = new_highs(run, *run.model);
  if (!run.is_mip) {
    // An LP's presolve reaches no interrupt point while it reads a large matrix in and scans it
    // (seconds at some millions of nonzeros): it asks this test instead (at most once a
    // millisecond), which gives the POLLING callback its calls and ends presolve on a stop.
    static_cast<Highs *>(highs_)->setPresolveStopCheck([&run] {
      InsideHighsRun mark;  // as at HiGHS's own callbacks (see highs_thread.hpp)
      poll_if_quiet(run.ctx);
      return run.stop_status() != 0;
    });
    return;
  }
  Highs_startCallback(highs_, kHighsCallbackMipInterrupt);
  Highs_startCallback(highs_, kHighsCallbackMipLogging);
  Highs_startCallback(highs_, kHighsCallbackMipImprovingSolution);
  // Where solutions proposed from the callback go in.
  if (run.ctx.cb != nullptr) Highs_startCallback(highs_, kHighsCallbackCallbackMipUserSolution);
}

// Its answer is read under the lock (see read_answer).
RoadOutcome HighsRoad::run(HandOver & /*hand_over*/) {
  run_status_ = run_highs(run_, highs_, *run_.model);
  if (test_switches().highs_out_of_memory && first_run_fails()) throw std::bad_alloc();
  if (run_status_ == kHighsStatusError) return RoadOutcome::kAnswer;
  if (run_.is_mip) search_pool_with_highs(highs_, run_.pool, run_.ctx);
  if (run_.mode == SolveMode::kIIS) find_iis();
  return RoadOutcome::kAnswer;
}

void HighsRoad::find_iis() {
  HighsInt status = Highs_getModelStatus(highs_);
  if (status == kHighsModelStatusOptimal || status == kHighsModelStatusUnbounded ||
      status == kHighsModelStatusModelEmpty) {
    iis_code_ = VLN_ERROR_IIS_NOT_INFEASIBLE;
    iis_text_ = "Cannot compute an IIS: the model is feasible";
    return;
  }
  if (status != kHighsModelStatusInfeasible && status != kHighsModelStatusUnboundedOrInfeasible) {
    iis_code_ = VLN_ERROR_NUMERIC;
    iis_text_ = "Cannot compute an IIS: the solver could not decide feasibility";
    return;
  }
  size_t ncols = static_cast<size_t>(run_.ctx.ncols);
  size_t nrows = static_cast<size_t>(run_.model->rows.committed);
  // HiGHS fills at most one entry per column in the index and bound lists.
  iis_col_index_.assign(ncols + 1, 0);
  iis_col_bound_.assign(ncols + 1, 0);
  std::vector<HighsInt> row_index(nrows + 1), row_bound(nrows + 1);
  std::vector<HighsInt> col_status(ncols + 1);
  iis_row_status_.assign(nrows + 1, kHighsIisStatusNotInConflict);
  HighsInt rc = Highs_getIis(highs_, &iis_num_col_, &iis_num_row_, iis_col_index_.data(),
                             row_index.data(), iis_col_bound_.data(), row_bound.data(),
                             col_status.data(), iis_row_status_.data());
  if (rc != kHighsStatusError && iis_num_col_ + iis_num_row_ > 0) return;
  iis_code_ =
      status == kHighsModelStatusInfeasible ? VLN_ERROR_NUMERIC : VLN_ERROR_IIS_NOT_INFEASIBLE;
  iis_text_ = status == kHighsModelStatusInfeasible
                  ? "The solver could not find an IIS of the infeasible model"
                  : "Cannot compute an IIS: the model is not known to be infeasible (it may be "
                    "unbounded)";
}

void HighsRoad::read_answer(HandOver &hand_over) {
  Solution s;
  s.is_mip = run_.is_mip;
  RoadFailure failure;
  if (run_.mode == SolveMode::kIIS) {
    if (run_status_ == kHighsStatusError && iis_code_ == 0)
      failure = {VLN_ERROR_NUMERIC, "The solver failed while looking for an IIS", false};
    else if (iis_code_ != 0)
      failure = {iis_code_, iis_text_, false};
    if (failure.code != 0)
      s.status = VLN_STATUS_NUMERIC;
    else
      collect_iis(s);
  } else {
    collect_solution(run_, highs_, *run_.model, s, AnswerReview{});
    // A stop in an LP's presolve ends it as its time limit does: the stop's own status.
    if (s.status == VLN_STATUS_TIME_LIMIT && !run_.is_mip)
      if (const int stopped = run_.stop_status()) s.status = stopped;
    if (run_status_ == kHighsStatusError) {
      char text[96];
      std::snprintf(text, sizeof text, "The solver (HiGHS) failed on the model (model status %d)",
                    static_cast<int>(Highs_getModelStatus(highs_)));
      failure = {VLN_ERROR_NUMERIC, text, true};
    }
  }
  hand_over.take(kind(), AnswerReview{}, std::move(s), RoadOutcome::kAnswer, std::move(failure));
}

void HighsRoad::collect_iis(Solution &s) const {
  size_t ncols = static_cast<size_t>(run_.ctx.ncols),
         nrows = static_cast<size_t>(run_.model->rows.committed);
  s.has_iis = true;
  s.iis_lb.assign(ncols, 0);
  s.iis_ub.assign(ncols, 0);
  s.iis_constr.assign(nrows, 0);
  for (HighsInt k = 0; k < iis_num_col_; ++k) {
    size_t j = static_cast<size_t>(iis_col_index_[static_cast<size_t>(k)]);
    if (j >= ncols) continue;
    HighsInt b = iis_col_bound_[static_cast<size_t>(k)];
    if (b == kHighsIisBoundLower || b == kHighsIisBoundBoxed) s.iis_lb[j] = 1;
    if (b == kHighsIisBoundUpper || b == kHighsIisBoundBoxed) s.iis_ub[j] = 1;
  }
  for (size_t i = 0; i < nrows; ++i)
    s.iis_constr[i] = iis_row_status_[i] == kHighsIisStatusInConflict ? 1 : 0;
}

}  // namespace

std::unique_ptr<Road> make_highs_road(SolveRun &run) {
  return std::make_unique<HighsRoad>(run);
}

void *new_highs(SolveRun &run, const Model &m) {
  std::unique_ptr<void, void (*)(void *)> h(Highs_create(), Highs_destroy);
  if (h == nullptr) fail(VLN_ERROR_OUT_OF_MEMORY, "Unable to create a solver instance");
  // Quiet until the options are in place, so that loading the model prints nothing.
  Highs_setBoolOptionValue(h.get(), "output_flag", 0);
  load_model(h.get(), m, run.mode);
  if (run.mode == SolveMode::kOptimize) load_warm_start(h.get(), m, run.start);
  {
    std::lock_guard lock(m.env->mutex);
    apply_params(h.get(), m, run.mode, run.route_log);
  }
  start_callbacks(run, h.get());
  return h.release();
}

HighsInt run_highs(SolveRun &run, void *highs, const Model &m) {
  // HiGHS measures its time limit from its first run on: a second run gets what is left.
  Highs_zeroAllClocks(highs);
  if (run.time_limit < kInf) Highs_setDoubleOptionValue(highs, "time_limit", run.seconds_left());
  HighsInt status =
      m.objn.empty() || run.mode != SolveMode::kOptimize ? Highs_run(highs) : run_levels(highs, m);
  flush_log(run.ctx);
  return status;
}

void collect_solution(const SolveRun &run, void *highs, const Model &m, Solution &s,
                      const AnswerReview &review) {
  size_t ncols = static_cast<size_t>(run.ctx.ncols), nrows = static_cast<size_t>(m.rows.committed);
  const bool has_point = collect_status(run, highs, m, s);
  const bool empty = Highs_getModelStatus(highs) == kHighsModelStatusModelEmpty;
  // Levels of several objectives add rows of their own after the model's.
  size_t hrows = std::max(nrows, static_cast<size_t>(Highs_getNumRow(highs)));
  std::vector<double> x(ncols), rc(ncols), row_value(hrows), row_dual(hrows);
  if (has_point && !empty)
    Highs_getSolution(highs, x.data(), rc.data(), row_value.data(), row_dual.data());
  if (has_point) {
    s.solcount = 1;
    if (empty)
      s.objval = m.objcon;
    else
      Highs_getDoubleInfoValue(highs, "objective_function_value", &s.objval);
    if (!m.objn.empty() && !empty) s.objval = objective_value(m, 0, x);
    s.x = std::move(x);
    s.slack.resize(nrows);
    for (size_t i = 0; i < nrows; ++i) s.slack[i] = m.rows.items[i].rhs - row_value[i];
    if (!run.is_mip && s.status == VLN_STATUS_OPTIMAL) {
      s.has_bound = true;
      s.objbound = s.objval;
    }
  }
  if (run.is_mip) return;
  HighsInt dual = 0, basis = 0;
  Highs_getIntInfoValue(highs, "dual_solution_status", &dual);
  Highs_getIntInfoValue(highs, "basis_validity", &basis);
  if (review.proven && has_point) {
    if (!review.x.empty()) {
      put_point(m, review.x, objective_at(m, review.x), s);
      s.objbound = s.objval;
    }
    s.has_duals = true;
    s.rc = review.z;
    s.pi = review.y;
  } else if (dual == kHighsSolutionStatusFeasible && has_point) {
    s.has_duals = true;
    s.rc = std::move(rc);
    row_dual.resize(nrows);
    s.pi = std::move(row_dual);
  }
  // The basis of a level solve covers the rows the levels added: none is kept then.
  if (basis == kHighsBasisValidityValid && m.objn.empty()) collect_basis(highs, m, s);
  if (m.objn.empty()) collect_lp_certificates(highs, m, s);
}

int map_status(HighsInt status, bool is_mip, bool has_point, double node_limit,
               bool solution_limit_set) {
  switch (status) {
    case kHighsModelStatusOptimal:
    case kHighsModelStatusModelEmpty:
      return VLN_STATUS_OPTIMAL;
    case kHighsModelStatusInfeasible:
      return VLN_STATUS_INFEASIBLE;
    case kHighsModelStatusUnboundedOrInfeasible:
      return VLN_STATUS_INF_OR_UNBD;
    case kHighsModelStatusUnbounded:
      return VLN_STATUS_UNBOUNDED;
    case kHighsModelStatusObjectiveBound:
      return VLN_STATUS_CUTOFF;
    case kHighsModelStatusObjectiveTarget:
      return VLN_STATUS_USER_OBJ_LIMIT;
    case kHighsModelStatusTimeLimit:
      return VLN_STATUS_TIME_LIMIT;
    case kHighsModelStatusIterationLimit:
      // HiGHS reports a reached node limit as an iteration limit.
      return is_mip && node_limit < kInf ? VLN_STATUS_NODE_LIMIT : VLN_STATUS_ITERATION_LIMIT;
    case kHighsModelStatusSolutionLimit:
      // HiGHS also ends a branch-and-bound at its node limit with this status.
      return is_mip && node_limit < kInf && !solution_limit_set ? VLN_STATUS_NODE_LIMIT
                                                                : VLN_STATUS_SOLUTION_LIMIT;
    case kHighsModelStatusInterrupt:
      return VLN_STATUS_INTERRUPTED;
    case kHighsModelStatusUnknown:
      return has_point ? VLN_STATUS_SUBOPTIMAL : VLN_STATUS_NUMERIC;
    default:
      return VLN_STATUS_NUMERIC;
  }
}

}  // namespace vln
