// The callback-time calls: proposals (VLNcbsolution), limits changed from a callback, cuts and
// lazy rows, and the refusals, each with its text on the model.
#include <cmath>
#include <string>
#include <vector>

#include "harness.hpp"

using vlntest::Fixture;
using vlntest::kKnapsackCapacity;
using vlntest::kKnapsackValue;
using vlntest::kKnapsackWeight;
using vlntest::knapsack;

namespace {

// The best 0/1 point of the knapsack (30, taking item 0), without item 0 when `no_first` (29).
std::vector<double> best_point(bool no_first, double &best) {
  std::vector<double> point(6);
  // Starting below zero lets the empty selection, worth 0, be accepted as a first point.
  best = -1;
  // Each of the 2^6 = 64 masks is one selection, with bit j standing for item j. For example, mask
  // 5 takes items 0 and 2.
  for (int mask = 0; mask < 64; ++mask) {
    double w = 0, v = 0;
    for (int j = 0; j < 6; ++j)
      if ((mask >> j) & 1) w += kKnapsackWeight[j], v += kKnapsackValue[j];
    // Since equal values are skipped too, the first of several equally good points is the one
    // returned.
    if (w > kKnapsackCapacity || (no_first && (mask & 1) != 0) || v <= best) continue;
    best = v;
    for (int j = 0; j < 6; ++j) point[static_cast<size_t>(j)] = (mask >> j) & 1;
  }
  return point;
}

std::string text(VLNmodel *m) {
  const char *t = VLNgetmerrormsg(m);
  // Building a std::string from a null pointer is undefined, so a missing text becomes an empty
  // one.
  return t != nullptr ? t : "";
}

// Shared between a test and its callback through usrdata. The counter has two uses: refusals and
// propose use it to act on the first MIP call only, while lazy_first counts the rows it added.
struct Seen {
  int refusals_checked = 0;
  double proposed = 0, infeasible = 0;
  std::vector<std::string> texts;
  std::vector<int> codes;
};

int refusals(VLNmodel *m, void *cbdata, int where, void *usrdata) {
  Seen &s = *static_cast<Seen *>(usrdata);
  // The counter rises only for MIP calls, because the first condition short-circuits. Returning 0
  // lets the solve go on.
  if (where != VLN_CB_MIP || s.refusals_checked++ > 0) return 0;
  int ind[] = {0, 1};
  double val[] = {1, 1}, nan_point[6] = {NAN, 0, 0, 0, 0, 0};
  // The refused call runs as the argument, so its text is read before the next refusal can replace
  // it.
  auto keep = [&](int code) {
    s.codes.push_back(code);
    s.texts.push_back(text(m));
  };
  // The order of these eight calls must match the codes and parts lists in the test that checks
  // them.
  keep(VLNcbcut(cbdata, 2, ind, val, '<', 1));          // not a MIPNODE call
  keep(VLNcblazy(cbdata, 2, ind, val, '<', 1));         // not a MIPNODE or MIPSOL call
  keep(VLNcbsetdblparam(cbdata, "FeasibilityTol", 1));  // not a limit
  keep(VLNcbsetintparam(cbdata, "SolutionLimit", 0));   // out of range
  keep(VLNcbsetintparam(cbdata, "TimeLimit", 5));       // a double parameter
  keep(VLNcbproceed(cbdata));
  keep(VLNcbstoponemultiobj(m, cbdata, 0));
  keep(VLNcbsolution(cbdata, nan_point, nullptr));
  return 0;
}

int propose(VLNmodel *, void *cbdata, int where, void *usrdata) {
  Seen &s = *static_cast<Seen *>(usrdata);
  if (where != VLN_CB_MIP || s.refusals_checked++ > 0) return 0;
  double best;
  std::vector<double> point = best_point(false, best);
  CHECK_EQ(VLNcbsolution(cbdata, point.data(), &s.proposed), 0);
  // Taking every item breaks the capacity, so this proposal must come back as infeasible.
  std::vector<double> all(6, 1.0);
  CHECK_EQ(VLNcbsolution(cbdata, all.data(), &s.infeasible), 0);
  return 0;
}

int lazy_first(VLNmodel *, void *cbdata, int where, void *usrdata) {
  Seen &s = *static_cast<Seen *>(usrdata);
  if (where != VLN_CB_MIPSOL) return 0;
  std::vector<double> x(6);
  CHECK_EQ(VLNcbget(cbdata, where, VLN_CB_MIPSOL_SOL, x.data()), 0);
  // Solver values can be slightly off 0 or 1, so 0.5 separates the two cases.
  if (x[0] > 0.5) {
    int ind[] = {0};
    double val[] = {1};
    // The row x0 <= 0 rejects every candidate that takes item 0.
    CHECK_EQ(VLNcblazy(cbdata, 1, ind, val, '<', 0), 0);
    ++s.refusals_checked;
  }
  return 0;
}

// Solves the knapsack of f with cb watching into s; the best value the solve must reach (the
// best point without item 0 when `no_first`).
double solve_watched(Fixture &f, VLNcallback cb, Seen &s, bool no_first) {
  CHECK_EQ(VLNsetcallbackfunc(f.model, cb, &s), 0);
  CHECK_EQ(VLNoptimize(f.model), 0);
  double best;
  best_point(no_first, best);
  return best;
}

}  // namespace

TEST(callback_time_calls_refuse_with_a_text_on_the_model) {
  Fixture f;
  knapsack(f);
  Seen s;
  double best = solve_watched(f, refusals, s, false);
  const std::vector<int> codes = {VLN_ERROR_CALLBACK,         VLN_ERROR_CALLBACK,
                                  VLN_ERROR_NOT_SUPPORTED,    VLN_ERROR_VALUE_OUT_OF_RANGE,
                                  VLN_ERROR_INVALID_ARGUMENT, VLN_ERROR_NOT_SUPPORTED,
                                  VLN_ERROR_NOT_SUPPORTED,    VLN_ERROR_INVALID_ARGUMENT};
  const std::vector<std::string> parts = {"MIPNODE", "MIPSOL", "FeasibilityTol", "SolutionLimit",
                                          "double",  "phase",  "objective",      "NaN"};
  CHECK_EQ(s.codes.size(), codes.size());
  // Both sizes bound the loop, so a wrong number of recorded calls cannot cause a read past either
  // list.
  for (size_t k = 0; k < s.codes.size() && k < codes.size(); ++k) {
    CHECK_EQ(s.codes[k], codes[k]);
    CHECK(s.texts[k].find(parts[k]) != std::string::npos);
  }
  // The refused calls must not have disturbed the solve, which still reaches the enumerated
  // optimum.
  double obj = 0;
  CHECK_EQ(VLNgetdblattr(f.model, "ObjVal", &obj), 0);
  CHECK_NEAR(obj, best);
}

TEST(a_proposal_used_now_returns_its_objective_when_feasible) {
  Fixture f;
  knapsack(f);
  Seen s;
  double best = solve_watched(f, propose, s, false);
  CHECK_NEAR(s.proposed, best);
  CHECK_EQ(s.infeasible, VLN_INFINITY);
}

TEST(lazy_rows_on_scip_cut_off_the_candidates_they_reject) {
  Fixture f;
  knapsack(f);
  CHECK_EQ(VLNsetintparam(VLNgetenv(f.model), "LazyConstraints", 1), 0);
  Seen s;
  // With item 0 ruled out by the lazy row, the target drops from 30 to 29.
  double best = solve_watched(f, lazy_first, s, true);
  double obj = 0;
  CHECK_EQ(VLNgetdblattr(f.model, "ObjVal", &obj), 0);
  CHECK_NEAR(obj, best);
  std::vector<double> x(6);
  for (int j = 0; j < 6; ++j)
    CHECK_EQ(VLNgetdblattrelement(f.model, "X", j, &x[static_cast<size_t>(j)]), 0);
  CHECK(x[0] < 0.5);
  // Proves that the callback really rejected a candidate, so the result does not come from a solve
  // that never tried item 0.
  CHECK(s.refusals_checked > 0);
}
