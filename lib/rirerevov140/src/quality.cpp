// The solution-quality report: the largest bound, row and integrality violations of the current
// solution, written to the model's log.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string>

#include "boundary.hpp"
#include "registry.hpp"

namespace vln {
namespace {

// Keeps the largest violation seen and its index. The strict comparison against a start of 0
// leaves at at -1 when nothing is violated, and the first index wins a tie.
struct Worst {
  double value = 0.0;
  int at = -1;
  void see(double v, int i) {
    if (v > value) {
      value = v;
      at = i;
    }
  }
};

// Formats one report line; an at of -1 prints zero and names no element. snprintf cuts a long name
// to fit the buffer.
std::string worst_line(const char *label, const Worst &w, const char *what,
                       const std::string &who) {
  char buf[256];
  if (w.at < 0)
    std::snprintf(buf, sizeof buf, "    %-12s: %.8e", label, 0.0);
  else
    std::snprintf(buf, sizeof buf, "    %-12s: %.8e (%s %s)", label, w.value, what, who.c_str());
  return buf;
}

}  // namespace
}  // namespace vln

using namespace vln;

extern "C" {

VLN_API int VLNprintquality(VLNmodel *model) {
  return model_call(model, [&](Model &m) {
    // The column loop indexes x by committed column, so a shorter x is refused here along with a
    // missing solution.
    if (!m.solution || m.solution->solcount <= 0 ||
        m.solution->x.size() < static_cast<size_t>(m.cols.committed))
      fail(VLN_ERROR_DATA_NOT_AVAILABLE, "No solution available for the quality report");
    const std::vector<double> &x = m.solution->x;
    Worst bound, row, integrality;
    for (int j = 0; j < m.cols.committed; ++j) {
      const Column &c = m.cols.items[static_cast<size_t>(j)];
      double v = x[static_cast<size_t>(j)];
      double viol = 0.0;
      // A satisfied bound gives a negative difference, which max holds at 0: with bounds 0 and 10,
      // a value of 10.5 yields 0.5.
      if (c.lb > -kInf) viol = std::max(viol, c.lb - v);
      if (c.ub < kInf) viol = std::max(viol, v - c.ub);
      bound.see(viol, j);
      if (c.vtype == VLN_INTEGER || c.vtype == VLN_BINARY || c.vtype == VLN_SEMIINT) {
        // Distance to the nearest integer, at most 0.5: 2.7 gives 0.3.
        double frac = std::fabs(v - std::round(v));
        if (c.vtype == VLN_SEMIINT && v == 0.0) frac = 0.0;
        integrality.see(frac, j);
      }
    }
    const std::vector<double> activity = m.row_activities(x.data());
    for (int i = 0; i < m.rows.committed; ++i) {
      const Row &r = m.rows.items[static_cast<size_t>(i)];
      const double act = activity[static_cast<size_t>(i)];
      double viol = 0.0;
      // An equality row takes both this test and the next, which together give the absolute
      // difference: rhs 5 and activity 4.8 yield 0.2.
      if (r.sense == VLN_LESS_EQUAL || r.sense == VLN_EQUAL) viol = std::max(viol, act - r.rhs);
      if (r.sense == VLN_GREATER_EQUAL || r.sense == VLN_EQUAL) viol = std::max(viol, r.rhs - act);
      // A finite lower adds a second limit whatever the sense: a <= 8 row with lower 2 and
      // activity 1.5 is off by 0.5.
      if (r.lower > -kInf) viol = std::max(viol, r.lower - act);
      row.see(viol, i);
    }
    std::string title = m.name.empty() ? std::string("Solution quality statistics for model:")
                                       : "Solution quality statistics for model '" + m.name + "':";
    m.env->log(title);
    m.env->log("  Maximum violation:");
    // The label is looked up only for a real index, since at is -1 when no bound is violated.
    m.env->log(worst_line("Bound", bound, "variable", bound.at >= 0 ? col_label(m, bound.at) : ""));
    m.env->log(
        worst_line("Constraint", row, "constraint", row.at >= 0 ? row_label(m, row.at) : ""));
    m.env->log(worst_line("Integrality", integrality, "variable",
                          integrality.at >= 0 ? col_label(m, integrality.at) : ""));
  });
}

}  // extern "C"
