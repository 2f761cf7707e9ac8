// The SCIP engine of a pool search: further solves of the problem that solved the model, with
// the exclusions added to it in between (SCIP takes new columns and constraints only once its
// solve is freed).
#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "pool_search.hpp"
#include "qp_check.hpp"
#include "scip_build.hpp"
#include "scip_solve.hpp"

namespace vln {
namespace {

using namespace scip;

class ScipPoolEngine final : public PoolEngine {
 public:
  ScipPoolEngine(ScipModel &sm, const Model &m, const ScipSettings &st)
      : sm_(sm), a_(sm.api), m_(m), st_(st), vars_(sm.vars) {}

  int add_binary() override {
    back_to_problem();
    Var *v = nullptr;
    sm_.check(a_.SCIPcreateVarBasic(sm_.scip, &v, "vln_pool", 0.0, 1.0, 0.0, kBinary),
              "a column of the pool search");
    Var *kept = v;
    Retcode rc = a_.SCIPaddVar(sm_.scip, v);
    // Once added, the problem holds the variable.
    a_.SCIPreleaseVar(sm_.scip, &v);
    sm_.check(rc, "a column of the pool search");
    vars_.push_back(kept);
    return static_cast<int>(vars_.size()) - 1;
  }

  void add_row(const std::vector<int> &ind, const std::vector<double> &val, double lower,
               double upper) override {
    back_to_problem();
    std::vector<Var *> v(ind.size());
    for (size_t k = 0; k < ind.size(); ++k) v[k] = vars_[static_cast<size_t>(ind[k])];
    std::vector<double> c = val;
    double inf = a_.SCIPinfinity(sm_.scip);
    Cons *cons = nullptr;
    sm_.check(a_.SCIPcreateConsBasicLinear(sm_.scip, &cons, "vln_pool", static_cast<int>(v.size()),
                                           v.data(), c.data(), lower <= -kInf ? -inf : lower,
                                           upper >= kInf ? inf : upper),
              "a constraint of the pool search");
    Retcode rc = a_.SCIPaddCons(sm_.scip, cons);
    a_.SCIPreleaseCons(sm_.scip, &cons);
    sm_.check(rc, "a constraint of the pool search");
  }

  void limit_objective(double worst, bool maximize) override {
    back_to_problem();
    double limit = worst;
    if (std::fabs(st_.cutoff) < kInf)
      limit = maximize ? std::max(limit, st_.cutoff) : std::min(limit, st_.cutoff);
    sm_.check(a_.SCIPsetObjlimit(sm_.scip, limit), "the objective limit of the pool search");
  }

  Outcome solve(bool first_only, double time_left, std::vector<double> &x, double &obj,
                int &status) override {
    back_to_problem();
    SCIP *s = sm_.scip;
    if (time_left < kInf)
      sm_.check(a_.SCIPsetRealParam(s, "limits/time",
                                    std::min(a_.SCIPgetSolvingTime(s) + time_left, 1e20)),
                "limits/time");
    if (first_only) sm_.check(a_.SCIPsetIntParam(s, "limits/solutions", 1), "limits/solutions");
    solved_ = true;
    sm_.check(a_.SCIPsolve(s), "the solve");
    int st = a_.SCIPgetStatus(s);
    Sol *best = a_.SCIPgetBestSol(s);
    if (st == kInfeasible) return Outcome::kNone;
    bool done = st == kOptimal || st == kGapLimit ||
                (first_only && (st == kSolLimit || st == kBestSolLimit));
    if (best != nullptr && done) {
      x.resize(sm_.vars.size());
      for (size_t j = 0; j < x.size(); ++j) x[j] = a_.SCIPgetSolVal(s, best, sm_.vars[j]);
      obj = sm_.objective_is_linear() ? a_.SCIPgetSolOrigObj(s, best) : objective_at(m_, x);
      return Outcome::kFound;
    }
    status = scip_status(st, std::fabs(st_.cutoff) < kInf);
    return Outcome::kStopped;
  }

  double nodes() const override { return static_cast<double>(a_.SCIPgetNNodes(sm_.scip)); }

 private:
  // The problem takes new parts only after the last solve is freed.
  void back_to_problem() {
    if (!solved_) return;
    sm_.check(a_.SCIPfreeTransform(sm_.scip), "the pool search");
    solved_ = false;
  }

  ScipModel &sm_;
  const Api &a_;
  const Model &m_;
  const ScipSettings &st_;
  std::vector<Var *> vars_;  // the model's columns, then the search's own binaries
  bool solved_ = true;       // the first solve is still there
};

}  // namespace

void search_pool_with_scip(ScipModel &sm, const Model &m, PoolSearch &p, SolveContext &ctx,
                           const ScipSettings &settings, const Solution &out) {
  if (!p.searches() || out.status != VLN_STATUS_OPTIMAL || out.solcount == 0) return;
  // SCIP tries the points of earlier solves again in the next one, the objective limit aside:
  // every point it holds is excluded.
  std::vector<std::pair<double, const std::vector<double> *>> known{{out.objval, &out.x}};
  for (size_t k = 0; k < out.pool_x.size(); ++k)
    known.emplace_back(out.pool_obj[k], &out.pool_x[k]);
  ScipPoolEngine engine(sm, m, settings);
  FirstSolve first{out.has_bound ? out.objbound : out.objval, out.nodecount};
  run_pool_search(p, engine, ctx, first, known);
}

}  // namespace vln
