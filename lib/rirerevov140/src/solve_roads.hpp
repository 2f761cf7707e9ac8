// The roads of one solve: what they share, the stop test their engines ask, the hand-over that
// every answer passes through, and the roads themselves (one source file each).
#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "acceptance.hpp"
#include "pool_search.hpp"
#include "scip_solve.hpp"
#include "solve.hpp"

namespace vln {

// What every road of one solve reads; the solve (solve_run.cpp) owns it. Set under the model's
// lock when the solve begins, read without it while the roads run.
struct SolveRun {
  SolveRun(std::shared_ptr<Model> m, SolveMode solve_mode)
      : model(std::move(m)), mode(solve_mode) {}
  std::shared_ptr<Model> model;
  SolveMode mode;
  SolveContext ctx;
  double time_limit = kInf;  // TimeLimit, counted from ctx.start
  bool is_mip = false;
  bool route_log = false;     // whether any log destination wants the engines' output
  std::vector<double> start;  // the start by column (see solve_start), for every engine
  PoolSearch pool;            // the search for more pool solutions (see plan_pool_search)
  // The committed model as a continuous QP's roads read it without the lock (see
  // solve_snapshot); the lanes keep it, and the solve, alive while they run. Null for the other
  // roads, which read the model itself (marked solving, so that it does not change meanwhile).
  std::shared_ptr<const Model> snap;

  const Model &solved() const { return snap ? *snap : *model; }
  double seconds_left() const;
  // The status that a stop asked of this solve, a limit set from a callback or the spent
  // TimeLimit ends it with; 0 while none.
  int stop_status();
};

// The stop test an engine asks at each step of its set-up, its factorisations and its iterations
// (the interior points' stop callback; stop_data is the EngineStop): the user's callback has its
// POLLING call, as at HiGHS's interrupt points, and any stop of the solve ends the run, as does
// the end of the engine's part in a race (lost set).
struct EngineStop {
  SolveRun *run = nullptr;
  const std::atomic<bool> *lost = nullptr;  // null: the engine runs alone
  int status = 0;                           // the status of the stop that ended the run
  static bool asked(void *stop);
};

// The roads. kRace: the interior point and HiGHS's active set at once, on two threads.
enum class RoadKind { kHighs, kInteriorPoint, kActiveSet, kRace, kConvexQcqp, kScip, kNone };

// What a road's end means for the roads (see HandOver::settle).
enum class RoadOutcome { kAnswer, kStopped, kHandOver };

// How the call fails when the solve's answer is a road's failure (a failure status and no point):
// reporting nothing, for an engine's error, or reporting the answer first.
struct RoadFailure {
  int code = 0;  // 0: the road's answer is no failure of the call
  std::string text;
  bool reports_answer = false;
};

// The one hand-over between a solve's roads, which every answer passes through: it reads each
// engine's end (settle), checks the answers of a continuous convex model (take), keeps the
// feasible points and iterations of the roads that hand over, says whether the next road runs,
// and makes the solve's answer from the last road's: its best point, its status after a stop or a
// limit, and the failure the call reports.
class HandOver {
 public:
  explicit HandOver(SolveRun &run) : run_(run) {}

  // Under the model's lock, before the roads: how their answers are read. The roads of a
  // continuous convex model (a QP, or a QCQP whose quadratic rows the convexity test proved
  // convex: convex_qcqp) are reviewed (acceptance().active): each answer is checked, the feasible
  // points of the roads (and a feasible start) kept, and the best of them reported. Other answers
  // stand as their road gives them; with user_point, a start or a callback's proposal that the
  // answer does not beat takes its place.
  void plan(const Model &m, bool use_scip, bool convex_qcqp, bool user_point);
  // The solve's acceptance, which every road reads and none changes.
  const Acceptance &acceptance() const { return acceptance_; }
  // Before the first road: a feasible start counts among the reviewed roads' points.
  void open();
  // Whether the road after one that handed over runs: not when a stop was asked or TimeLimit is
  // spent, nor where SCIP cannot be loaded; the answer then says why, and the log says what comes
  // next. Before SCIP takes a reviewed model, the ray test runs (unless the road before it ran
  // it): with a direction of unbounded descent the roads end there, as SCIP, started from a point
  // far along it, could only report that point.
  bool next_road(RoadKind road);

  // The one reading of an engine's end, for every road (static: engines' threads call it): its
  // answer ends the roads (a proven optimum, a proof of infeasibility or unboundedness, the
  // user's IterationLimit, which acceptance holds), a stop or a limit ends them, or the next road
  // takes over. Sets review.verdict to match.
  static RoadOutcome settle(RoadKind road, const Acceptance &acceptance, AnswerReview &review,
                            Solution &answer);
  // The answer of a road with its review, read as outcome says (settle's, or kAnswer where no road
  // follows); failure applies should it stay the solve's. A reviewed model's answer passes the
  // check first (see check_answer). Returns outcome.
  RoadOutcome take(RoadKind road, AnswerReview review, Solution answer, RoadOutcome outcome,
                   RoadFailure failure = {});
  // A road whose engines do not run (the test switch skip_engines) hands over at once.
  RoadOutcome skip(RoadKind road);
  // An answer that is not the road's (the other engine of a race): its iterations count, and its
  // point stands among the roads' points when it is feasible.
  void keep(const Solution &answer);
  // The roads end with status and without a point: a stop or a limit came before an engine
  // answered (INTERRUPTED, TIME_LIMIT or a callback's limit), or the ray test settled the model.
  RoadOutcome end_roads(int status);
  // SCIP failed with an error instead of answering.
  RoadOutcome scip_failed(int code, std::string text);
  // The best feasible point of the roads so far; nullptr while none.
  const RoadPoint *best_point() const;

  // After the last road (without the lock): the solve's answer.
  void close();
  // Under the model's lock: puts the answer on the model; throws the call's failure.
  void report(Model &m);

 private:
  void check_answer(RoadKind road, RoadOutcome outcome, Solution &answer);
  void prove_optimum(Solution &answer, bool at_time_limit = false);
  int ray_status();
  void check_bound();
  void keep_start(const Model &m);
  ProofSettings proof_settings();
  int stopped_status() const;
  void replace_answer(Solution answer);
  void keep_point(const Solution &answer);
  void log_next_road(const char *what);

  SolveRun &run_;
  Acceptance acceptance_;
  std::string why_;          // why the last road's answer was not kept, for the log
  bool ray_tested_ = false;  // a road ran the ray test and found no direction
  bool user_point_ = false;
  Solution answer_;
  bool answer_handed_over_ = false;  // its road handed over, and none has answered since
  RoadFailure failure_;
  std::vector<RoadPoint> points_;
  double iters_ = 0.0, bar_iters_ = 0.0;  // of the roads before the last, and other engines
  double road_started_ = 0.0;             // when the last road began, in ctx.elapsed()'s seconds
  // The stop test of the hand-over's own proofs, on the solve's thread.
  EngineStop stop_{&run_, nullptr, 0};
};

// A road of a solve: one engine, or two racing.
class Road {
 public:
  virtual ~Road() = default;
  virtual RoadKind kind() const = 0;
  // Without the model's lock: runs the road's engines and gives their answer to hand_over;
  // returns its reading of that answer.
  virtual RoadOutcome run(HandOver &hand_over) = 0;
  // Under the model's lock, after the roads: an answer that is read only then (HiGHS's answer to
  // an LP or a MIP reads the model itself).
  virtual void read_answer(HandOver & /*hand_over*/) {}
};

// The roads, each made under the model's lock when the solve begins.
// LP, MIP and IIS by HiGHS, loaded here (solve_road_highs.cpp).
std::unique_ptr<Road> make_highs_road(SolveRun &run);
// A continuous QP's engines on threads of their own: kind kInteriorPoint, kActiveSet or kRace;
// owner keeps the solve alive while an engine runs on (solve_road_qp.cpp).
std::unique_ptr<Road> make_qp_road(SolveRun &run, RoadKind kind, std::weak_ptr<void> owner);
// The order of a continuous QP's roads for Method (solve_road_qp.cpp).
std::vector<RoadKind> qp_road_order(const Model &m, int method);
// The interior point of a convex QCQP (solve_road_qcqp.cpp).
std::unique_ptr<Road> make_convex_qcqp_road(SolveRun &run);
// SCIP, with its settings read here (solve_road_scip.cpp).
std::unique_ptr<Road> make_scip_road(SolveRun &run, ObjectiveShape objective);

// HiGHS for the roads that run it (solve_road_highs.cpp). A HiGHS instance with the committed
// model m (the model itself under its lock, or the snapshot), the start, options and callbacks.
void *new_highs(SolveRun &run, const Model &m);
// Runs HiGHS with what is left of TimeLimit; the run's status.
HighsInt run_highs(SolveRun &run, void *highs, const Model &m);
// HiGHS's answer on m (review: the check's verdict on a continuous QP's answer, whose proof's
// point and multipliers take the place of HiGHS's where it has them).
void collect_solution(const SolveRun &run, void *highs, const Model &m, Solution &s,
                      const AnswerReview &review);

}  // namespace vln
