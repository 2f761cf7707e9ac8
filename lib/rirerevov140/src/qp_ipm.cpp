// The interior-point engine of a continuous convex QP: the committed model in PIQP's sparse form,
// its run, and its answer in the model's terms.
#include "qp_ipm.hpp"

#include <Eigen/SparseCore>
#include <algorithm>
#include <cmath>
#include <limits>
#include <new>
#include <piqp/piqp.hpp>
#include <utility>
#include <vector>

namespace vln {
namespace {

using SparseMatrix = Eigen::SparseMatrix<double, Eigen::ColMajor, int>;
using Triplets = std::vector<Eigen::Triplet<double, int>>;

// The smallest regularisation of PIQP's KKT systems before it fine-tunes (apply_tolerances).
constexpr double kRegularisationFloor = 1e-9;

// PIQP minimises c'x + x'Px / 2 over Ax = b, h_l <= Gx <= h_u, x_l <= x <= x_u; a maximisation is
// handed over negated. Equality rows go to A, the others to G, each keeping its place in `slot`.
struct PiqpForm {
  SparseMatrix P, A, G;
  Eigen::VectorXd c, b, h_l, h_u, x_l, x_u;
  std::vector<int> slot;       // by model row: its row of A, or of G
  std::vector<char> is_equal;  // by model row: in A
  // Some bound or side was left out as far beyond the model's scale (see FarBounds): a point is
  // checked against the model itself, and a certificate of unboundedness proves nothing.
  bool dropped_far = false;
};

// A bound or one-sided row side of 1e20 or more is infinite, as HiGHS and the MPS convention take
// it. One far beyond the model's scale, the largest finite row side (at least 1), is left out too:
// PIQP's iterates then carry slacks of that size, whose complementarity it cannot close to its
// tolerances (min sum (x_k - k)^2 with bounds of 1e10 ends at its iteration cap at the optimum;
// with 1e8, 14 iterations; without them, 7). A point that breaks such a bound fails the check and
// the next road, which keeps every bound, takes over.
struct FarBounds {
  static constexpr double kConventionalInfinity = 1e20;
  static constexpr double kBeyondScale = 1e6;
  double limit = kConventionalInfinity;
  bool dropped = false;

  explicit FarBounds(const Model &m) {
    double scale = 1.0;
    for (int i = 0; i < m.rows.committed; ++i) {
      double rhs = std::fabs(m.rows.items[static_cast<size_t>(i)].rhs);
      if (rhs < kConventionalInfinity) scale = std::max(scale, rhs);
    }
    limit = std::min(kConventionalInfinity, kBeyondScale * scale);
  }
  // The bound as PIQP gets it: infinite when it is, or far.
  double operator()(double v) {
    constexpr double inf = std::numeric_limits<double>::infinity();
    if (std::fabs(v) < limit) return v;
    if (std::fabs(v) < kConventionalInfinity) dropped = true;
    return v > 0.0 ? inf : -inf;
  }
};

// The upper triangle of the Hessian, by column: our terms are v x_a x_b of x'Px / 2, so a square
// term puts 2v on the diagonal and a cross term v in its place; repeated places add up.
SparseMatrix hessian_upper(const Model &m, int n, double sign) {
  Triplets t;
  t.reserve(m.q_val.size());
  for (size_t k = 0; k < m.q_val.size(); ++k) {
    double v = m.q_val[k];
    if (v == 0.0) continue;
    int a = std::min(m.q_row[k], m.q_col[k]), b = std::max(m.q_row[k], m.q_col[k]);
    t.emplace_back(a, b, sign * (a == b ? 2.0 * v : v));
  }
  SparseMatrix p(n, n);
  p.setFromTriplets(t.begin(), t.end());
  return p;
}

PiqpForm piqp_form(const Model &m) {
  const int n = m.cols.committed, rows = m.rows.committed;
  const double sign = m.sense == VLN_MAXIMIZE ? -1.0 : 1.0;
  PiqpForm f;
  FarBounds as_piqp(m);
  f.P = hessian_upper(m, n, sign);
  f.c.resize(n);
  f.x_l.resize(n);
  f.x_u.resize(n);
  for (int j = 0; j < n; ++j) {
    const Column &col = m.cols.items[static_cast<size_t>(j)];
    f.c[j] = sign * col.obj;
    f.x_l[j] = as_piqp(col.lb);
    f.x_u[j] = as_piqp(col.ub);
  }
  f.slot.resize(static_cast<size_t>(rows));
  f.is_equal.resize(static_cast<size_t>(rows));
  std::vector<double> b, h_l, h_u;
  for (int i = 0; i < rows; ++i) {
    const Row &r = m.rows.items[static_cast<size_t>(i)];
    const double lower = r.sense == VLN_LESS_EQUAL ? r.lower : r.rhs;
    const double upper = r.sense == VLN_GREATER_EQUAL ? kInf : r.rhs;
    const bool equal = lower == upper;
    f.is_equal[static_cast<size_t>(i)] = equal;
    if (equal) {
      f.slot[static_cast<size_t>(i)] = static_cast<int>(b.size());
      b.push_back(lower);
    } else {
      f.slot[static_cast<size_t>(i)] = static_cast<int>(h_l.size());
      h_l.push_back(as_piqp(lower));
      h_u.push_back(as_piqp(upper));
    }
  }
  // A dense matrix of millions of terms takes seconds to gather and compress: the solve's question
  // (piqp::StopScope) is asked between the steps and every few million terms.
  constexpr size_t kTermsBetweenQuestions = size_t{1} << 21;
  piqp::ask_stop();
  Triplets a, g;
  size_t terms = 0;
  m.for_each_committed_term([&](int i, int j, double v) {
    if (++terms % kTermsBetweenQuestions == 0) piqp::ask_stop();
    if (v == 0.0) return;
    int s = f.slot[static_cast<size_t>(i)];
    (f.is_equal[static_cast<size_t>(i)] ? a : g).emplace_back(s, j, v);
  });
  piqp::ask_stop();
  f.A.resize(static_cast<Eigen::Index>(b.size()), n);
  f.A.setFromTriplets(a.begin(), a.end());
  piqp::ask_stop();
  f.G.resize(static_cast<Eigen::Index>(h_l.size()), n);
  f.G.setFromTriplets(g.begin(), g.end());
  f.b = Eigen::Map<Eigen::VectorXd>(b.data(), static_cast<Eigen::Index>(b.size()));
  f.h_l = Eigen::Map<Eigen::VectorXd>(h_l.data(), static_cast<Eigen::Index>(h_l.size()));
  f.h_u = Eigen::Map<Eigen::VectorXd>(h_u.data(), static_cast<Eigen::Index>(h_u.size()));
  f.dropped_far = as_piqp.dropped;
  return f;
}

// PIQP's cap on its iterations is the user's only where IterationLimit set it (apply_tolerances);
// its own cap, like numerical trouble, means it gave up. Its certificate of unboundedness holds
// for the model only where every bound went in.
IpmOutcome outcome_of(piqp::Status status, const IpmSettings &settings, const PiqpForm &f) {
  switch (status) {
    case piqp::Status::PIQP_SOLVED:
      return IpmOutcome::kSolved;
    case piqp::Status::PIQP_PRIMAL_INFEASIBLE:
      return IpmOutcome::kPrimalInfeasible;  // left-out bounds only relax the model
    case piqp::Status::PIQP_DUAL_INFEASIBLE:
      return f.dropped_far ? IpmOutcome::kEngineGaveUp : IpmOutcome::kDualInfeasible;
    case piqp::Status::PIQP_MAX_ITER_REACHED:
      return settings.iteration_limit < kInf ? IpmOutcome::kIterationLimit
                                             : IpmOutcome::kEngineGaveUp;
    case piqp::Status::PIQP_INTERRUPTED:
      return IpmOutcome::kStopped;
    case piqp::Status::PIQP_NUMERICS:
      return IpmOutcome::kEngineGaveUp;
    default:
      return IpmOutcome::kFailed;
  }
}

// PIQP's tolerances from the model's: at the defaults of FeasibilityTol and OptimalityTol (1e-6)
// they are PIQP's own defaults, which its answers on the Maros-Meszaros set meet the optimality
// check with; they tighten and loosen with the model's.
//
// Its regularisation stops at 1e-9 rather than its 1e-10. Near the end, with mu at 1e-16 and the
// regularisation at 1e-10, the KKT systems of CONT-201 and BOYD2 are solved too inexactly for the
// dual residual and the duality gap to close: built without fused multiply-add (as a package for
// every x86-64 is), their iterates stall with a gap of 1e-5 to 1e-7 and PIQP ends at its cap of
// 250 iterations; with fused multiply-add the same steps converge, by luck of the rounding, in 16
// and 131. At 1e-9 they converge without it, in 11 and 110 iterations (at 1e-8 in 11 and 91, but
// BOYD1 then takes 43 rather than 30); PIQP still lowers the regularisation to 1e-13 where
// progress needs it, so the answer is as exact. The other instances of the set take the same
// iterations within three. Iterative refinement at every step fixes CONT-201 but not BOYD2.
void apply_tolerances(piqp::Settings<double> &s, const IpmSettings &settings) {
  s.reg_lower_limit = kRegularisationFloor;
  s.eps_abs = 1e-2 * settings.feas_tol;
  s.eps_rel = 1e-3 * settings.feas_tol;
  s.eps_duality_gap_abs = 1e-2 * settings.opt_tol;
  s.eps_duality_gap_rel = 1e-3 * settings.opt_tol;
  if (settings.iteration_limit < kInf)
    s.max_iter = static_cast<piqp::isize>(std::max(1.0, std::min(settings.iteration_limit, 1e9)));
}

// PIQP's multipliers in the check's convention. For a minimisation PIQP meets
// Px + c + A'y + G'(z_u - z_l) + z_bu - z_bl = 0, so the row multiplier of the check is -y or
// z_l - z_u and the reduced cost z_bl - z_bu; a maximisation, solved negated, flips every sign.
void take_multipliers(const Model &m, const PiqpForm &f, const piqp::Result<double> &r,
                      IpmAnswer &answer) {
  const size_t n = static_cast<size_t>(m.cols.committed), rows = f.slot.size();
  const double sign = m.sense == VLN_MAXIMIZE ? -1.0 : 1.0;
  answer.x.assign(r.x.data(), r.x.data() + n);
  answer.z.resize(n);
  for (size_t j = 0; j < n; ++j) {
    const Eigen::Index k = static_cast<Eigen::Index>(j);
    answer.z[j] = sign * (r.z_bl[k] - r.z_bu[k]);
  }
  answer.y.resize(rows);
  for (size_t i = 0; i < rows; ++i) {
    const Eigen::Index s = f.slot[i];
    answer.y[i] = sign * (f.is_equal[i] ? -r.y[s] : r.z_l[s] - r.z_u[s]);
  }
}

}  // namespace

const char *ipm_outcome_text(IpmOutcome outcome) {
  switch (outcome) {
    case IpmOutcome::kSolved:
      return "converged";
    case IpmOutcome::kPrimalInfeasible:
      return "rows and bounds proven infeasible";
    case IpmOutcome::kDualInfeasible:
      return "a direction of unbounded descent found";
    case IpmOutcome::kIterationLimit:
      return "iteration limit reached";
    case IpmOutcome::kEngineGaveUp:
      return "gave up";
    case IpmOutcome::kStopped:
      return "stopped";
    case IpmOutcome::kFailed:
      return "failed";
  }
  return "failed";
}

IpmAnswer solve_qp_with_ipm(const Model &m, const IpmSettings &settings) {
  IpmAnswer answer;
  // The same question inside PIQP's set-up and factorizations (cmake/piqp-stop-hook.patch).
  piqp::StopScope stop_scope(settings.stop, settings.stop_data);
  try {
    if (settings.stop != nullptr && settings.stop(settings.stop_data)) throw piqp::Interrupted{};
    PiqpForm f = piqp_form(m);
    piqp::SparseSolver<double> solver;
    piqp::Settings<double> &s = solver.settings();
    s.kkt_solver = piqp::KKTSolver::sparse_ldlt;
    apply_tolerances(s, settings);
    s.stop_requested = settings.stop;
    s.stop_data = settings.stop_data;
    solver.setup(f.P, f.c, f.A, f.b, f.G, f.h_l, f.h_u, f.x_l, f.x_u);
    piqp::Status status = solver.solve();
    const piqp::Result<double> &r = solver.result();
    answer.outcome = outcome_of(status, settings, f);
    answer.iterations = static_cast<double>(std::max<piqp::isize>(0, r.info.iter));
    if (answer.outcome == IpmOutcome::kFailed) {
      answer.why = "the interior-point solver could not take the model";
      return answer;
    }
    if (answer.outcome == IpmOutcome::kEngineGaveUp)
      answer.why = status == piqp::Status::PIQP_NUMERICS
                       ? "the interior-point solver met numerical trouble"
                   : status == piqp::Status::PIQP_MAX_ITER_REACHED
                       ? "the interior-point solver reached its own iteration cap"
                       : "its certificate of unboundedness left out bounds far beyond the "
                         "model's scale";
    take_multipliers(m, f, r, answer);
  } catch (const piqp::Interrupted &) {
    // Stopped inside the set-up or a factorization: no iterate to show.
    answer = IpmAnswer{};
    answer.outcome = IpmOutcome::kStopped;
  } catch (const std::bad_alloc &) {
    answer = IpmAnswer{};
    answer.why = "the interior-point solver ran out of memory";
  } catch (...) {
    // Nothing of PIQP's may end the solve: the next road takes over.
    answer = IpmAnswer{};
    answer.why = "the interior-point solver stopped with an error";
  }
  return answer;
}

}  // namespace vln
