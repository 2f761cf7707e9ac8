// Several objectives solved by priority levels on one HiGHS instance, objective values at a point,
// and the coefficient ranges the statistics report.
#include "multiobj.hpp"

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>

#include "errors.hpp"

namespace vln {
namespace {

// Reduces several ranked or blended linear objectives to a series of single-objective solves on
// one HiGHS instance. run_levels flattens the model's objectives into a list, writes one weighted
// cost vector per distinct priority, and carries each optimum into the next solve as a row, so the
// instance grows as the levels advance. It reads linear coefficients and constants only, which is
// why check_multiobj refuses the other kinds. objective_value and store_range work from the model
// alone, without a solver.
struct Objective {
  int priority;
  double weight, abstol, reltol;
  double constant;
  const std::vector<double> *coef;  // null: objective 0, read from the columns
};

// The entries point into m.objn, so the list holds only while the model's objectives stay
// unchanged.
std::vector<Objective> objectives(const Model &m) {
  std::vector<Objective> list;
  list.push_back({m.obj0.priority, m.obj0.weight, m.obj0.abstol, m.obj0.reltol, m.objcon, nullptr});
  for (const ObjN &o : m.objn)
    list.push_back({o.priority, o.weight, o.abstol, o.reltol, o.constant, &o.coef});
  return list;
}

// A further objective may store fewer coefficients than there are columns; the missing ones count
// as 0.
double coef_of(const Model &m, const Objective &o, size_t j) {
  if (o.coef == nullptr) return m.cols.items[j].obj;
  return j < o.coef->size() ? (*o.coef)[j] : 0.0;
}

}  // namespace

// The value is the objective's own: its weight is not applied. Number 1 is objn[0], and entries of
// x without a matching coefficient are ignored.
double objective_value(const Model &m, int number, const std::vector<double> &x) {
  double v = 0.0;
  if (number == 0) {
    v = m.objcon;
    for (size_t j = 0; j < x.size() && j < m.cols.items.size(); ++j)
      v += m.cols.items[j].obj * x[j];
    return v;
  }
  if (number < 0 || static_cast<size_t>(number) > m.objn.size())
    fail(VLN_ERROR_DATA_NOT_AVAILABLE, "Objective number %d does not exist", number);
  const ObjN &o = m.objn[static_cast<size_t>(number - 1)];
  v = o.constant;
  for (size_t j = 0; j < x.size() && j < o.coef.size(); ++j) v += o.coef[j] * x[j];
  return v;
}

void check_multiobj(const Model &m) {
  if (m.objn.empty()) return;
  auto refuse = [](const char *what) {
    fail(VLN_ERROR_NOT_SUPPORTED,
         "Unable to solve the model: it has multiple objectives together with %s; only "
         "linear objectives can be ranked or blended",
         what);
  };
  // Explicitly stored zeros do not make the objective quadratic.
  for (double v : m.q_val)
    if (v != 0.0) refuse("a quadratic objective");
  for (int j = 0; j < m.cols.committed; ++j)
    if (m.cols.items[static_cast<size_t>(j)].pwl) refuse("piecewise-linear objectives");
  if (!m.nl_obj.empty()) refuse("a nonlinear objective");
}

HighsInt run_levels(void *h, const Model &m) {
  const size_t ncols = static_cast<size_t>(m.cols.committed);
  std::vector<Objective> list = objectives(m);
  std::vector<int> priorities;
  for (const Objective &o : list) priorities.push_back(o.priority);
  std::sort(priorities.begin(), priorities.end(), std::greater<int>());
  // Leaves one entry per level, highest first: priorities 1, 3, 3 become 3, 1.
  priorities.erase(std::unique(priorities.begin(), priorities.end()), priorities.end());
  const bool maximize = m.sense == VLN_MAXIMIZE;
  std::vector<double> cost(ncols);
  std::vector<HighsInt> index(ncols);
  for (size_t j = 0; j < ncols; ++j) index[j] = static_cast<HighsInt>(j);
  HighsInt status = kHighsStatusError;
  for (size_t level = 0; level < priorities.size(); ++level) {
    std::fill(cost.begin(), cost.end(), 0.0);
    double offset = 0.0;
    // Starting from infinity lets the smallest tolerance among the level's objectives decide.
    double abstol = std::numeric_limits<double>::infinity();
    double reltol = abstol;
    for (const Objective &o : list) {
      if (o.priority != priorities[level]) continue;
      // The sense is the same for all levels; a negative weight turns an objective against it.
      for (size_t j = 0; j < ncols; ++j) cost[j] += o.weight * coef_of(m, o, j);
      offset += o.weight * o.constant;
      abstol = std::min(abstol, o.abstol);
      reltol = std::min(reltol, o.reltol);
    }
    if (ncols > 0) Highs_changeColsCostByRange(h, 0, static_cast<HighsInt>(ncols) - 1, cost.data());
    Highs_changeObjectiveOffset(h, offset);
    status = Highs_run(h);
    // No row is needed after the last level, since no later solve would have to respect it.
    if (status == kHighsStatusError || level + 1 == priorities.size()) break;
    // Without a proven optimum there is no value to hold the next levels to, so the lower
    // priorities are not solved.
    if (Highs_getModelStatus(h) != kHighsModelStatusOptimal) break;
    double best = 0.0;
    Highs_getDoubleInfoValue(h, "objective_function_value", &best);
    // The next levels keep this level's objective within its degradation of the optimum.
    double slack = std::max(std::max(abstol, 0.0), std::max(reltol, 0.0) * std::fabs(best));
    // The row's activity leaves out the constant, so the offset comes off the optimum. Minimising
    // with best 105, offset 5, abstol 2 and reltol 0.1, slack is max(2, 10.5) = 10.5, limit is 100
    // and the row's upper bound 110.5.
    double limit = best - offset;
    double lower = maximize ? limit - slack : -std::numeric_limits<double>::infinity();
    double upper = maximize ? std::numeric_limits<double>::infinity() : limit + slack;
    std::vector<HighsInt> nz_index;
    std::vector<double> nz_value;
    for (size_t j = 0; j < ncols; ++j) {
      if (cost[j] == 0.0) continue;
      nz_index.push_back(index[j]);
      nz_value.push_back(cost[j]);
    }
    // The row stays in the instance after the return, so its row count then exceeds the model's.
    if (Highs_addRow(h, lower, upper, static_cast<HighsInt>(nz_index.size()), nz_index.data(),
                     nz_value.data()) == kHighsStatusError)
      return kHighsStatusError;
  }
  return status;
}

bool model_is_nlp(const Model &m) {
  return m.nlconstrs.committed > 0 || !m.nl_obj.empty();
}

double store_range(const Model &m, RangeKind kind, bool largest) {
  double lo = std::numeric_limits<double>::infinity(), hi = 0.0;
  auto see = [&](double v) {
    v = std::fabs(v);
    // Bounds at or beyond kInf mean unbounded and would otherwise swamp the range.
    if (v == 0.0 || !std::isfinite(v) || v >= kInf) return;
    lo = std::min(lo, v);
    hi = std::max(hi, v);
  };
  const int ncols = m.cols.committed;
  switch (kind) {
    case RangeKind::kCoeff:
      m.for_each_committed_value(see);
      break;
    case RangeKind::kQCCoeff:
      for (int k = 0; k < m.qconstrs.committed; ++k)
        for (double v : m.qconstrs.items[static_cast<size_t>(k)].qval) see(v);
      break;
    case RangeKind::kObjCoeff:
      for (int j = 0; j < ncols; ++j) see(m.cols.items[static_cast<size_t>(j)].obj);
      break;
    case RangeKind::kQObjCoeff:
      for (double v : m.q_val) see(v);
      break;
    case RangeKind::kBound:
      for (int j = 0; j < ncols; ++j) {
        see(m.cols.items[static_cast<size_t>(j)].lb);
        see(m.cols.items[static_cast<size_t>(j)].ub);
      }
      break;
    case RangeKind::kRHS:
      for (int i = 0; i < m.rows.committed; ++i) see(m.rows.items[static_cast<size_t>(i)].rhs);
      break;
    case RangeKind::kQCRHS:
      for (int k = 0; k < m.qconstrs.committed; ++k)
        see(m.qconstrs.items[static_cast<size_t>(k)].rhs);
      break;
  }
  // Zeros are never recorded, so hi still at 0 means no entry qualified and lo is still infinite.
  if (hi == 0.0) return 0.0;
  return largest ? hi : lo;
}

}  // namespace vln
