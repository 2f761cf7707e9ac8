// The conic engine's iteration: Mehrotra's predictor-corrector on the homogeneous embedding of
// the problem with its quadratic objective kept (tau, kappa), Nesterov-Todd scaled, each step one
// factorisation and three solves of the KKT system.
#include <piqp/typedefs.hpp>

#include <algorithm>
#include <cmath>
#include <iterator>
#include <limits>
#include <optional>
#include <utility>

#include "conic.hpp"
#include "conic_cones.hpp"
#include "conic_data.hpp"
#include "conic_info.hpp"
#include "conic_kkt.hpp"

namespace vln::conic {
namespace {

// A step goes this share of the way to the cones' boundary.
constexpr double kStepFraction = 0.99;
// A shorter step than this cannot make progress: the run ends.
constexpr double kShortestStep = 1e-4;
// A combined step shorter than this is measured against a pure centring step (sigma = 1, no
// second-order term), which is taken where it goes further and the iterate is off the central
// path, its centrality (Cones::centrality) below kOffCentre. On the path a centring step has
// nowhere to go: taken for its length alone, steps of nothing followed each other until the run
// stalled (a power-flow relaxation of 4661 buses from the central start).
constexpr double kCentringBelow = 0.1;
constexpr double kOffCentre = 0.1;
// A centring step of kFullCentring or longer followed by a combined step still shorter than
// kCentringBelow: the iterate was not what held the steps. A run of kHalvingIterations or more
// whose solves were exact (kExactSolve) and whose merit fell by less than kCreepFactor over its
// last kHalvingIterations then has its Newton steps, and they are what this scaling of the problem
// makes of them: the run ends, for the next start or scaling (the plain spelling of a 4661-bus
// power-flow relaxation, its merit down by 1.6 in those 15 iterations, went on from there for 15
// iterations of such steps and mu fell by a third; its geometric run then solved it). A run whose
// merit still falls goes on: the SOC relaxation of a 588-bus power flow, its merit down by 17 in
// 15 iterations, took one such step of 0.007, then steps of 0.26 and 0.55, and was solved 27
// iterations later; ended there, its geometric run stalled at reduced tolerances.
constexpr double kFullCentring = 0.99;
constexpr double kCreepFactor = 10.0;
// A run none of whose measures (the optimality merit, either certificate's ratio) has improved
// on its own best by kProgressShare for this many iterations has stalled, and so has one none of
// whose measures has halved in kHalvingIterations: it creeps, and another start or scaling goes
// further sooner.
constexpr int kStallIterations = 10;
constexpr double kProgressShare = 0.99;
constexpr int kHalvingIterations = 15;
// A stalled run whose solves over its last kHalvingIterations iterations all met the KKT system
// to this share of their right-hand sides has its Newton steps: the other factorisation solves the
// same system to the same steps, and the next start or scaling goes on instead (a 4661-bus
// power-flow relaxation stalled at mu 4e-5 with solves exact to 1e-11, and the other
// factorisation went on for 48 iterations to stall again short of the tolerances).
constexpr double kExactSolve = 1e-9;
// A run whose last kShortSteps steps were each shorter than kCentringBelow, with solves not all
// exact, takes the other factorisation then rather than at a stall (the geometric run of a
// 4661-bus power-flow relaxation went ten steps of 0.002 to 0.06 with solves inexact to 4e-6 before
// its stall, and the other factorisation solved it in ten more).
constexpr int kShortSteps = 5;
// Centrality correctors (Gondzio's) for a combined step shorter than kCorrectBelow: up to
// kCorrectors a step, each aiming the step at kCorrectorReach further than it goes, with the
// complementarity that step predicts moved into [kBandLow, kBandHigh] sigma mu; one is kept where
// it lengthens the step by kCorrectorGain of the reach. An iterate far off centre in a few cones
// holds every step short (the SOC relaxation of a 4661-bus power flow went 200 iterations at steps
// of 0.2 to 0.4 without them, under 90 with them). Longer steps go without: there they changed
// the course of runs that had gone well, and a thin cap's last steps or an infeasible model's
// certificate came out less exact.
constexpr double kCorrectBelow = 0.5;
constexpr int kCorrectors = 3;
constexpr double kCorrectorReach = 0.2;
constexpr double kCorrectorGain = 0.1;
constexpr double kBandLow = 0.1, kBandHigh = 10.0;
// A step whose solves refinement left off by more than kTrustedSolve of their right-hand sides is
// not trusted: the same step is taken once a start from the other factorisation (which then
// stays, as at a stall), and kept where that one's solves meet the system (kExactSolve) and its
// step is no shorter, the first's taken otherwise. The SOC relaxation of a 1354-bus power flow,
// whose scaled factorisation with its regularisation grown left solves off by 1e-2 from its 35th
// iteration on while it took long steps, left its cones at the 54th and its dual residual stalled
// at 6e-8; the plain one's solves were exact to 4e-12, and the run ended in 44 iterations, 112
// with its rerun before. Solves merely nearer are no reason: a chain of 10,000 springs, whose
// optimum lies far out, kept the plain factorisation for solves off by 2e-4 for 1e-3 and a step
// of 0.99 for 0.11, and ended 2.6e-6 off its optimum after 148 iterations for 97; the far point
// of a rotated cone met only from 1e5 on has solves off by 2e-5 from the plain one for 5e-2 from
// the scaled one, and a step of 0.014 for 0.59.
constexpr double kTrustedSolve = 1e-3;

// The points a run starts from, taken in this order until one leads to an answer.
//  - kProjected: x minimises the objective plus |Ax - b|^2 / 2, s and z from its rows, each
//    shifted into its cone (as Clarabel and ECOS start);
//  - kMirrored, for a QP: the same with z = s, which suits some problems the first does not;
//  - kCentral: x = 0, s = z = the cones' unit elements, tau = kappa = 1: on the central path.
//    The projection can put a cone's s or z next to its boundary far from the other cones' (a
//    cone with rows of constants, as a bound r - |u|^2 >= 0 written as a rotated cone gives), so
//    that the first step cannot move; the central start has no such cone.
// A projected or mirrored start whose first step is shorter than kFirstStep is put back behind
// the central start: its cones lie unevenly near their boundaries, and the steps after the first
// stay short for a while too, each with solves that take many rounds of refinement (a feeder of
// 24,000 buses went 10 steps of 0.003 to 0.06 and 35 iterations in all, 26 with the put-back
// step; of 44 smaller cone models, those whose first projected step is as short took from 5 fewer
// to 4 more iterations from the central start, while those whose first step is long take fewer
// from theirs). A first step that cannot be taken at all (shorter than kShortestStep) puts the
// start back the same way, without the other factorisation first: the start's point is what held
// it (a feeder of 50,000 buses spent 7 s on its projected and mirrored starts, each factorised
// both ways, before the central one solved it; 4.9 s so), and the start is taken to its end, both
// factorisations included, where the central one leads nowhere.
constexpr double kFirstStep = 0.1;
enum class Start { kProjected, kMirrored, kCentral };

// Whether v, a direction of unbounded descent (dual, x: Px = 0, -Ax in K, q'x < 0) or a certificate
// of infeasibility (z: A'z = 0, z in K*, b'z < 0) of the given problem, in its units, holds within
// the engine's own tolerances on that problem's data: the residual (|Px| and the distance of -Ax
// from K, or |A'z| and the distance of z from K*, cone by cone), of v scaled to a largest entry of
// 1, within infeas_rel of the objective's fall, which is beyond infeas_abs. on_terms (a
// certificate of infeasibility only): each column's sum (A'z)_j within reduced_factor times
// infeas_rel of its own terms |A_ij z_i| instead, and b'z below zero, with no absolute floor,
// which in the given problem's units is no measure of a certificate's size.
bool holds_as_given(const Problem &p, Vector v, bool dual, const Settings &settings,
                    bool on_terms = false) {
  const double size = v.lpNorm<Eigen::Infinity>();
  if (!(size > 0.0) || !std::isfinite(size)) return false;
  v /= size;
  const Vector image = dual ? Vector(-(p.A * v)) : v;  // in K for x, in K* for z
  double residual = 0.0;
  int start = 0;
  for (const Cone &cone : p.cones) {
    const auto rows = image.segment(start, cone.dim);
    if (cone.kind == ConeKind::kZero) {
      if (dual) residual = std::max(residual, rows.lpNorm<Eigen::Infinity>());
    } else if (cone.kind == ConeKind::kNonnegative) {
      residual = std::max(residual, -std::min(0.0, rows.minCoeff()));
    } else if (cone.dim > 0) {
      residual = std::max(residual, rows.tail(cone.dim - 1).norm() - rows[0]);
    }
    start += cone.dim;
  }
  double fall = 0.0;
  if (dual) {
    if (p.P.nonZeros() > 0)
      residual = std::max(
          residual, Vector(p.P.selfadjointView<Eigen::Upper>() * v).lpNorm<Eigen::Infinity>());
    fall = -p.q.dot(v);
  } else if (on_terms) {
    if (!(residual <= settings.reduced_factor * settings.infeas_rel)) return false;
    Vector sum = Vector::Zero(p.n), terms = Vector::Zero(p.n);
    for (int j = 0; j < p.A.outerSize(); ++j)
      for (SparseMatrix::InnerIterator it(p.A, j); it; ++it) {
        sum[j] += it.value() * v[it.row()];
        terms[j] += std::fabs(it.value() * v[it.row()]);
      }
    fall = -p.b.dot(v);
    return fall > 0.0 &&
           (sum.cwiseAbs().array() <= settings.reduced_factor * settings.infeas_rel * terms.array())
               .all();
  } else {
    residual = std::max(residual, Vector(p.A.transpose() * v).lpNorm<Eigen::Infinity>());
    fall = -p.b.dot(v);
  }
  return fall > settings.infeas_abs && residual <= settings.infeas_rel * fall;
}

// A step of the embedding's variables.
struct Direction {
  Vector x, s, z;
  double tau = 0.0, kappa = 0.0;
};

class Engine {
 public:
  Engine(const Problem &given, const ScaledData &data, const Settings &settings)
      : given_(given), data_(data), settings_(settings), cones_(data.cones), kkt_(data, cones_) {}

  Result run();

 private:
  bool initial_point(Start start);
  // The iteration from one start; nothing where may_put_back and its first step is short
  // (kFirstStep) or cannot be taken: the start is put back.
  std::optional<Result> iterate(Start start, bool may_put_back);
  // Forgets the best iterate and the stall count of an earlier start.
  void restart_tracking();
  // Takes the other factorisation of the KKT system, once a start; false where it was taken.
  bool switch_factorisation();
  // Whether the solves of the last kHalvingIterations iterations met the system (kExactSolve).
  bool solves_exact() const;
  // The affine and combined steps from the current iterate, its length in alpha_; false where
  // the step was too short or the system could not be solved. take_step takes it.
  bool step();
  void take_step();
  // Where the step's solves were not trusted (kTrustedSolve), the same step from the other
  // factorisation, kept where its solves are exact and it goes as far; the kept step's solve
  // error.
  double step_other_way(double error);
  // Centrality correctors on the combined step of length alpha from (tau, kappa), towards the
  // complementarity `target` (sigma mu): the step and alpha are replaced where one goes further.
  void correct_centrality(double tau, double kappa, double target, double &alpha);
  void direction(const Vector &dx, const Vector &dz, double dtau, const Vector &ds, double dkappa,
                 Direction &out);
  double step_length(const Direction &d, double limit) const;
  double progress() const;
  // Counts the iteration towards a stall unless one of the measures improved on its best.
  void track_stall();
  // Whether the certificate `status` of the iterate `it` holds on the given problem
  // (holds_as_given).
  bool holds(Status status, const Iterate &it) const;
  // Whether the iterate `it`, of measures `m`, is a certificate of infeasibility that falls short
  // of the reduced tolerances only by its objective's absolute size (small_certificate).
  bool small_certificate(const Measures &m, const Iterate &it) const;
  // The end of a run that can go no further: the reduced tolerances decide, else `status`.
  Result give_up(Status status, const char *why);
  Result finish(Status status, const Iterate &it, const Measures &m) const;
  void observe();

  const Problem &given_;
  const ScaledData &data_;
  const Settings &settings_;
  Cones cones_;
  KktSystem kkt_;
  Iterate it_, best_;
  Residuals res_;
  Measures measures_, best_measures_;
  bool has_iterate_ = false, has_best_ = false, switched_ = false;
  bool tried_other_ = false;  // whether step_other_way was taken in this start
  double alpha_ = 0.0;        // the last step's length
  bool centring_ = false;     // whether the last step was a centring step
  int short_steps_ = 0;       // the steps shorter than kCentringBelow since the last longer one
  int iterations_ = 0, since_progress_ = 0, since_halved_ = 0;
  // Whether this start gave up on a certificate met to the reduced tolerances that does not hold
  // on the given problem (give_up): its iterates went out along a direction the rows allow only
  // to a share of their size.
  bool went_out_ = false;
  // The measures as they stood when one of them last halved.
  double halving_mark_[3] = {};
  // The largest relative residual of each of the last kHalvingIterations iterations' solves, by
  // iteration modulo kHalvingIterations (KktSystem::take_solve_error).
  double solve_errors_[kHalvingIterations] = {};
  // The merit of the iterate each of the last kHalvingIterations steps was taken from, by
  // iteration modulo kHalvingIterations.
  double merits_[kHalvingIterations] = {};
  double best_progress_ = std::numeric_limits<double>::infinity();
  // The best optimality merit and certificate ratios met since the start.
  double best_merit_ = 0.0, best_pinf_ = 0.0, best_dinf_ = 0.0;
  // The step's work: the solution of the constant system [P A'; A -H] [x1; z1] = [-q; b], the
  // terms of tau's equation and the directions.
  Vector x1_, z1_, x2_, z2_, slope_, shift_, ds_, rhs_x_, rhs_z_, observed_;
  double tau_denominator_ = 0.0;
  Direction affine_, combined_, corrector_, trial_, kept_;
  Vector band_, none_x_, none_z_;
};

bool Engine::initial_point(Start start) {
  // With W = I: x minimises x'Px / 2 + q'x + |Ax - b|^2 / 2, s = b - Ax, and for a QP z = -s
  // (the second start z = s); for an LP, x and s from the same with q = 0, z from
  // [0 A'; A -I] [x; z] = [-q; 0]. Both then shifted into their cones.
  // Written in place below: a stop inside this start's factorisation or solves finds no iterate
  // of it, and none of an earlier start's half overwritten.
  has_iterate_ = false;
  Iterate &it = it_;
  it.tau = it.kappa = 1.0;
  if (start == Start::kCentral) {
    it.x.setZero(data_.n);
    it.s.setZero(data_.m);
    it.z.setZero(data_.m);
    cones_.shift_inside(it.s, false);
    cones_.shift_inside(it.z, true);
    has_iterate_ = true;
    return true;
  }
  if (!kkt_.factor(cones_, true)) return false;
  Vector t;
  if (data_.has_P) {
    kkt_.solve(-data_.q, data_.b, it.x, it.z);
    it.s = -it.z;
    if (start == Start::kMirrored) it.z = it.s;
  } else {
    kkt_.solve(Vector::Zero(data_.n), data_.b, it.x, t);
    it.s = -t;
    kkt_.solve(-data_.q, Vector::Zero(data_.m), t, it.z);
  }
  cones_.shift_inside(it.s, false);
  cones_.shift_inside(it.z, true);
  has_iterate_ = true;
  return true;
}

void Engine::direction(const Vector &dx, const Vector &dz, double dtau, const Vector &ds,
                       double dkappa, Direction &out) {
  // With lambda o (W^-1 Ds + W Dz) = -ds and kappa Dtau + tau Dkappa = -dkappa eliminated:
  //   [P A'; A -H] [Dx; Dz] = [-dx - q Dtau; -dz + W (lambda \ ds) + b Dtau],
  // so (Dx, Dz) = (x2, z2) + Dtau (x1, z1), and tau's linearised equation gives Dtau.
  const double tau = it_.tau, kappa = it_.kappa;
  cones_.scaled_shift(ds, shift_);
  rhs_x_ = -dx;
  rhs_z_ = shift_ - dz;
  kkt_.solve(rhs_x_, rhs_z_, x2_, z2_);
  out.tau = (dtau - dkappa / tau + slope_.dot(x2_) + data_.b.dot(z2_)) / tau_denominator_;
  out.x = x2_ + out.tau * x1_;
  out.z = z2_ + out.tau * z1_;
  // Ds = -W (lambda \ ds) - H Dz with the H the KKT system was solved with: its expanded
  // second-order cones hold H, which is ill-conditioned near the boundary, in another rounding
  // than W^2 itself, and the primal residual would take the difference. By the system's second
  // row that is Ds = b Dtau - dz - A Dx, zero on the zero cone.
  out.s.noalias() = -(data_.A * out.x);
  out.s += out.tau * data_.b - dz;
  cones_.clear_zero_rows(out.s);
  out.kappa = -(dkappa + kappa * out.tau) / tau;
}

double Engine::step_length(const Direction &d, double limit) const {
  limit = cones_.step_length(it_.s, d.s, it_.z, d.z, limit);
  if (d.tau < 0.0) limit = std::min(limit, -it_.tau / d.tau);
  if (d.kappa < 0.0) limit = std::min(limit, -it_.kappa / d.kappa);
  return limit;
}

bool Engine::step() {
  const double tau = it_.tau, kappa = it_.kappa;
  rhs_z_ = data_.b;
  kkt_.solve(-data_.q, rhs_z_, x1_, z1_);
  // tau's equation: (q + 2 P xi)'Dx + b'Dz - (xi'P xi + kappa / tau) Dtau = -dtau + dkappa / tau,
  // xi = x / tau, with Dtau's factor xi'P xi + kappa / tau - (q + 2 P xi)'x1 - b'z1 taken as
  // (xi - x1)'P (xi - x1) - x1'P x1 + kappa / tau - q'x1 - b'z1. Where the constant system is
  // solved exactly that is (xi - x1)'P (xi - x1) + z1'H z1 + kappa / tau > 0, the fallback where
  // rounding leaves the first form no longer positive; with a singular system (no rows, P = 0)
  // only the first form holds, through the regularisation.
  slope_ = data_.q + (2.0 / tau) * res_.Px;
  x2_ = it_.x / tau - x1_;
  rhs_x_.noalias() = data_.P.selfadjointView<Eigen::Upper>() * x2_;
  shift_.noalias() = data_.P.selfadjointView<Eigen::Upper>() * x1_;
  const double offset = x2_.dot(rhs_x_);
  tau_denominator_ = offset - x1_.dot(shift_) + kappa / tau - data_.q.dot(x1_) - data_.b.dot(z1_);
  if (!(tau_denominator_ > 0.0)) {
    cones_.multiply_h(z1_, rhs_z_);
    tau_denominator_ = offset + z1_.dot(rhs_z_) + kappa / tau;
  }
  if (!(tau_denominator_ > 0.0) || !std::isfinite(tau_denominator_)) return false;
  const double mu = (it_.s.dot(it_.z) + tau * kappa) / (cones_.degree() + 1);

  // The predictor: the residuals and the complementarity to zero.
  cones_.lambda_squared(ds_);
  direction(res_.rx, res_.rz, res_.rtau, ds_, tau * kappa, affine_);
  const double alpha_affine = step_length(affine_, 1.0);
  const double sigma = std::pow(1.0 - alpha_affine, 3);

  // The corrector: the residuals reduced by (1 - sigma), the complementarity to sigma mu with
  // the predictor's second-order term.
  cones_.add_correction(ds_, affine_.s, affine_.z, sigma * mu);
  const double dkappa = tau * kappa + affine_.tau * affine_.kappa - sigma * mu;
  direction((1.0 - sigma) * res_.rx, (1.0 - sigma) * res_.rz, (1.0 - sigma) * res_.rtau, ds_,
            dkappa, combined_);
  double alpha = std::min(1.0, kStepFraction * step_length(combined_, 1.0 / kStepFraction));
  correct_centrality(tau, kappa, sigma * mu, alpha);
  if (alpha < kCentringBelow && cones_.centrality(mu) < kOffCentre) {
    // An iterate far off the central path in a few cones (cones at their tip, as total variation
    // puts half of its own) blocks the predictor and the corrector alike, and mu then stays put
    // until the run stalls at reduced tolerances. A step that leaves the residuals and mu as they
    // are but moves towards the path lets the next steps go far again.
    const Vector none = Vector::Zero(data_.m);
    cones_.lambda_squared(ds_);
    cones_.add_correction(ds_, none, none, mu);
    direction(Vector::Zero(data_.n), none, 0.0, ds_, tau * kappa - mu, affine_);
    const double centring =
        std::min(1.0, kStepFraction * step_length(affine_, 1.0 / kStepFraction));
    if (centring > alpha) {
      std::swap(affine_, combined_);
      alpha = centring;
      centring_ = true;
    }
  }
  if (!(alpha >= kShortestStep)) return false;
  alpha_ = alpha;
  return true;
}

void Engine::take_step() {
  const double alpha = alpha_;
  it_.x += alpha * combined_.x;
  it_.s += alpha * combined_.s;
  it_.z += alpha * combined_.z;
  it_.tau += alpha * combined_.tau;
  it_.kappa += alpha * combined_.kappa;
}

double Engine::step_other_way(double error) {
  tried_other_ = true;
  const KktSystem::Choice choice = kkt_.choice();
  const double alpha = alpha_;
  const bool centring = centring_;
  std::swap(combined_, kept_);
  kkt_.set_scaled(!kkt_.scaled());
  centring_ = false;
  if (kkt_.factor(cones_) && step() && kkt_.solve_error() <= kExactSolve && alpha_ >= alpha) {
    switched_ = true;
    short_steps_ = 0;
    return kkt_.take_solve_error();
  }
  kkt_.take_solve_error();
  kkt_.restore(choice);
  std::swap(combined_, kept_);
  alpha_ = alpha;
  centring_ = centring;
  return error;
}

void Engine::correct_centrality(double tau, double kappa, double target, double &alpha) {
  if (!(alpha < kCorrectBelow)) return;
  const double low = kBandLow * target, high = kBandHigh * target;
  // The correctors' zero residuals, sized once (direction reads them and leaves them zero).
  if (none_x_.size() != data_.n) none_x_.setZero(data_.n);
  if (none_z_.size() != data_.m) none_z_.setZero(data_.m);
  for (int k = 0; k < kCorrectors && alpha < 1.0; ++k) {
    const double aim = std::min(1.0, alpha + kCorrectorReach);
    cones_.centring_correction(combined_.s, combined_.z, aim, low, high, band_);
    const double tk = (tau + aim * combined_.tau) * (kappa + aim * combined_.kappa);
    direction(none_x_, none_z_, 0.0, band_, -into_band(tk, low, high), corrector_);
    trial_.x = combined_.x + corrector_.x;
    trial_.s = combined_.s + corrector_.s;
    trial_.z = combined_.z + corrector_.z;
    trial_.tau = combined_.tau + corrector_.tau;
    trial_.kappa = combined_.kappa + corrector_.kappa;
    const double longer = std::min(1.0, kStepFraction * step_length(trial_, 1.0 / kStepFraction));
    if (!(longer >= alpha + kCorrectorGain * kCorrectorReach)) return;
    std::swap(trial_, combined_);
    alpha = longer;
  }
}

// A certificate's residual's ratio to its objective and tolerance (infinite where its objective
// does not have the sign of one).
double certificate_ratio(double objective, double residual, const Settings &settings) {
  const double rel = std::max(settings.infeas_rel, std::numeric_limits<double>::min());
  return objective < 0.0 ? residual / (-objective * rel) : std::numeric_limits<double>::infinity();
}

// How near the iterate is to an answer: its optimality measures' ratio to their tolerances, or,
// where kappa / tau shows a sign of infeasibility and a certificate is nearer, that certificate's
// ratio. Only the measure that could prove a status counts: a certificate's ratio of an iterate
// that tends to an optimum would keep an early iterate as the best.
double Engine::progress() const {
  const Measures &m = measures_;
  if (m.kt_ratio <= 1.0) return m.merit;
  return std::min({m.merit, certificate_ratio(m.pinf_objective, m.pinf_residual, settings_),
                   certificate_ratio(m.dinf_objective, m.dinf_residual, settings_)});
}

// Each measure against its own best: the merit of a run that tends to an optimum can fall by
// orders while a certificate's ratio, nearer at the start, does not move, and the run goes on.
void Engine::track_stall() {
  const Measures &m = measures_;
  const double now[] = {m.merit, certificate_ratio(m.pinf_objective, m.pinf_residual, settings_),
                        certificate_ratio(m.dinf_objective, m.dinf_residual, settings_)};
  double *best[] = {&best_merit_, &best_pinf_, &best_dinf_};
  bool improved = false;
  for (int k = 0; k < 3; ++k) {
    if (now[k] < kProgressShare * *best[k]) improved = true;
    *best[k] = std::min(*best[k], now[k]);
  }
  since_progress_ = improved ? 0 : since_progress_ + 1;
  bool halved = since_halved_ == 0 && halving_mark_[0] == 0.0;  // the run's first iterate
  for (int k = 0; k < 3; ++k)
    if (now[k] < 0.5 * halving_mark_[k]) halved = true;
  if (halved) {
    std::copy(std::begin(now), std::end(now), std::begin(halving_mark_));
    since_halved_ = 0;
  } else if (++since_halved_ >= kHalvingIterations) {
    since_progress_ = std::max(since_progress_, kStallIterations);
  }
}

// A run that can go no further goes on, once, from where it stands with the KKT system
// factorised the other way (KktSystem::set_scaled): the scaled factorisation holds the blocks of
// cones at their boundary to their own size (cones at their tip by the thousand), the plain one
// regularises them by eps, which steadies a thin cap (a ball and a half-space nearly parallel
// where both hold, whose rows are nearly dependent); each ends short where the other goes on.
bool Engine::switch_factorisation() {
  if (switched_) return false;
  switched_ = true;
  short_steps_ = 0;
  kkt_.set_scaled(!kkt_.scaled());
  since_progress_ = 0;
  since_halved_ = 0;
  std::fill(std::begin(halving_mark_), std::end(halving_mark_), 0.0);
  return true;
}

bool Engine::solves_exact() const {
  return std::all_of(std::begin(solve_errors_), std::end(solve_errors_),
                     [](double e) { return e <= kExactSolve; });
}

void Engine::restart_tracking() {
  switched_ = false;
  tried_other_ = false;
  went_out_ = false;
  short_steps_ = 0;
  centring_ = false;
  kkt_.set_scaled(true);
  has_best_ = false;
  best_progress_ = best_merit_ = best_pinf_ = best_dinf_ = std::numeric_limits<double>::infinity();
  since_progress_ = 0;
  since_halved_ = 0;
  std::fill(std::begin(halving_mark_), std::end(halving_mark_), 0.0);
  std::fill(std::begin(solve_errors_), std::end(solve_errors_), 0.0);
  std::fill(std::begin(merits_), std::end(merits_), 0.0);
  kkt_.take_solve_error();  // an earlier start's last solves
}

void Engine::observe() {
  if (settings_.observe == nullptr) return;
  // An iterate whose kappa / tau shows a certificate coming (as progress reads it) is no point of
  // the problem's: x / tau runs out along the certificate's direction, where rows whose terms
  // cancel are met within their terms' rounding alone (a cone row h(z) + d <= c t^2 that no
  // point meets, out to |z| = 5e9 along F's null space), and such a point with a ray of descent
  // made an infeasible model unbounded.
  if (it_.kappa > it_.tau) return;
  observed_ = data_.d.cwiseProduct(it_.x) / it_.tau;
  settings_.observe(settings_.observe_data, observed_.data());
}

Result Engine::finish(Status status, const Iterate &it, const Measures &m) const {
  Result r;
  r.status = status;
  r.iterations = iterations_;
  r.column_scale = data_.d;
  if (status == Status::kPrimalInfeasible) {
    r.z = data_.e.cwiseProduct(it.z);
    unfold(data_, r.s, r.z);
    r.z /= r.z.lpNorm<Eigen::Infinity>();
    r.primal_residual = m.pinf_residual;
    r.dual_objective = -m.pinf_objective;
    return r;
  }
  if (status == Status::kDualInfeasible) {
    r.x = data_.d.cwiseProduct(it.x);
    r.far_x = r.x / it.tau;
    r.x /= r.x.lpNorm<Eigen::Infinity>();
    r.dual_residual = m.dinf_residual;
    r.primal_objective = m.dinf_objective;
    return r;
  }
  r.x = data_.d.cwiseProduct(it.x) / it.tau;
  r.s = it.s.cwiseQuotient(data_.e) / it.tau;
  r.z = data_.e.cwiseProduct(it.z) / (data_.c * it.tau);
  unfold(data_, r.s, r.z);
  r.primal_residual = m.primal_residual;
  r.dual_residual = m.dual_residual;
  r.gap = m.gap;
  r.primal_objective = m.primal_objective;
  r.dual_objective = m.dual_objective;
  return r;
}

bool Engine::holds(Status status, const Iterate &it) const {
  if (status == Status::kDualInfeasible)
    return holds_as_given(given_, data_.d.cwiseProduct(it.x), true, settings_);
  if (status != Status::kPrimalInfeasible) return true;
  Vector s, z = data_.e.cwiseProduct(it.z);
  unfold(data_, s, z);
  return holds_as_given(given_, z, false, settings_);
}

// The equilibrated problem's b is as small as the given one's terms make it: two balls 1e-5 apart
// with rows and columns in units 1e-8 to 1e8 had iterates whose certificate's residual was 1e-12 of
// its objective b'z, which stayed at 6e-9 of |z| all the same, below the absolute floor
// (reduced_factor times infeas_abs), and the run gave up on short steps. Such a certificate is
// taken where, on the given problem, each column's sum is within the reduced tolerance of its own
// terms (holds_as_given on_terms); the road checks it on the model as written all the same.
bool Engine::small_certificate(const Measures &m, const Iterate &it) const {
  if (!(m.kt_ratio > 1.0 && m.pinf_objective < 0.0 &&
        m.pinf_residual <= -settings_.reduced_factor * settings_.infeas_rel * m.pinf_objective))
    return false;
  Vector s, z = data_.e.cwiseProduct(it.z);
  unfold(data_, s, z);
  return holds_as_given(given_, z, false, settings_, true);
}

Result Engine::give_up(Status status, const char *why) {
  // The best iterate first: the last steps of a run that went no further may have lost ground. A
  // certificate met only to the reduced tolerances is taken where it holds on the given problem
  // (holds_as_given): a model whose optimum lies far out (a hanging chain of springs, its optimum
  // at 4e7) has iterates that run out along a direction of descent that its rows allow only to
  // 1e-5 of its size, and the run that ends there has found no ray.
  const double factor = settings_.reduced_factor;
  const auto certificate = [](Status s) {
    return s == Status::kPrimalInfeasible || s == Status::kDualInfeasible;
  };
  if (has_best_)
    if (std::optional<Status> best = proven_status(best_measures_, settings_, factor)) {
      if (holds(*best, best_)) return finish(*best, best_, best_measures_);
      went_out_ = went_out_ || certificate(*best);
    }
  if (std::optional<Status> last = proven_status(measures_, settings_, factor)) {
    if (holds(*last, it_)) return finish(*last, it_, measures_);
    went_out_ = went_out_ || certificate(*last);
  }
  if (has_best_ && small_certificate(best_measures_, best_))
    return finish(Status::kPrimalInfeasible, best_, best_measures_);
  if (small_certificate(measures_, it_)) return finish(Status::kPrimalInfeasible, it_, measures_);
  Result r = has_best_ ? finish(status, best_, best_measures_) : finish(status, it_, measures_);
  r.why = why;
  // The best iterate of a run that went out may stand where it set out from (its certificate's
  // ratio best early on); where the cones stand far out is told by its last.
  if (went_out_) r.far_x = data_.d.cwiseProduct(it_.x) / it_.tau;
  return r;
}

// A problem that a start leads nowhere (a stall, a step too short, the engine's own cap) is taken
// once more from the next: the starts suit different problems (of 5000 random QPs and conic
// programs of known optimum, and as many infeasible or unbounded ones, each of the first two alone
// fails on a few that the other solves). Where all go nowhere, the run that came nearest to an
// answer gives its best iterate. The user's iteration limit counts all runs. A start put back
// (kFirstStep) is taken again after the central one, to its end, unless every start taken to its
// end went out (went_out_): each ran out along a direction that the rows allow only to a share of
// their size, and gave up on a certificate that does not hold. That direction is the problem's,
// not a start's, and a start whose first step was short goes out along it as well, while the
// caller takes such an end further (its probes, its cones balanced where the run went out): a
// chain of 10,000 springs, its optimum at -4e10, went out from the central start in 12
// iterations, then from the projected one put back in 41 more to a certificate further off.
Result Engine::run() {
  Result kept, done;
  double kept_progress = std::numeric_limits<double>::infinity();
  Start later[2] = {};
  int put_back = 0;
  int short_runs = 0, went_out = 0;  // the starts taken to an end short of an answer
  // Whether the run from `start` ends the engine's, with its result in `done`.
  auto ends = [&](Start start, bool may_put_back) {
    restart_tracking();
    std::optional<Result> r = iterate(start, may_put_back);
    if (!r) {
      later[put_back++] = start;
      return false;
    }
    if (r->status != Status::kNumerical && r->status != Status::kMaxIterations) {
      done = std::move(*r);
      return true;
    }
    ++short_runs;
    if (went_out_) ++went_out;
    if (best_progress_ < kept_progress || kept.why.empty()) {
      kept = std::move(*r);
      kept_progress = best_progress_;
    }
    return false;
  };
  for (Start start : {Start::kProjected, Start::kMirrored, Start::kCentral}) {
    if (start == Start::kMirrored && !data_.has_P) continue;
    if (ends(start, start != Start::kCentral)) return done;
  }
  const bool all_went_out = short_runs > 0 && went_out == short_runs;
  for (int k = 0; k < put_back && !all_went_out; ++k)
    if (ends(later[k], false)) return done;
  // The iterations of every start count, those after the kept run's included.
  kept.iterations = iterations_;
  return kept;
}

std::optional<Result> Engine::iterate(Start start, bool may_put_back) {
  const int first = iterations_;
  // Whether a full centring step (kFullCentring) was followed by a step still short.
  bool held = false;
  try {
    if (!initial_point(start)) {
      Result r;
      r.why = "the KKT system of the initial point could not be factorised";
      return r;
    }
    for (;;) {
      res_.update(data_, it_);
      measures_ = measure(data_, it_, res_, settings_);
      if (!std::isfinite(measures_.primal_residual) || !std::isfinite(measures_.dual_residual) ||
          !std::isfinite(res_.rtau))
        return give_up(Status::kNumerical, "the iterate is no longer finite");
      const double now = progress();
      track_stall();
      if (!has_best_ || now < best_progress_) {
        best_ = it_;
        best_measures_ = measures_;
        best_progress_ = now;
        has_best_ = true;
      }
      if (std::optional<Status> proven = proven_status(measures_, settings_, 1.0))
        return finish(*proven, it_, measures_);
      if (iterations_ >= settings_.iteration_limit)
        return finish(Status::kIterationLimit, it_, measures_);
      if (iterations_ >= settings_.max_iterations)
        return give_up(Status::kMaxIterations, "the engine reached its own iteration cap");
      if (held) return give_up(Status::kNumerical, "centring did not lengthen the steps");
      if (short_steps_ >= kShortSteps && !solves_exact() && switch_factorisation()) continue;
      if (since_progress_ >= kStallIterations) {
        if (!solves_exact() && switch_factorisation()) continue;
        return give_up(Status::kNumerical, "the iterates stopped making progress");
      }
      if (settings_.stop != nullptr && settings_.stop(settings_.stop_data))
        return finish(Status::kStopped, it_, measures_);
      if (!cones_.update_scaling(it_.s, it_.z))
        return give_up(Status::kNumerical, "the iterate left the interior of its cones");
      kkt_.set_column_sizes(it_.x, it_.tau);
      if (!kkt_.factor(cones_)) {
        if (switch_factorisation()) continue;
        return give_up(Status::kNumerical, "the KKT system could not be factorised");
      }
      const bool after_centring = centring_ && alpha_ >= kFullCentring;
      centring_ = false;
      if (!step()) {
        if (may_put_back && iterations_ == first) return std::nullopt;
        if (switch_factorisation()) continue;
        return give_up(Status::kNumerical, "the step to the cones' boundary is too short");
      }
      double error = kkt_.take_solve_error();
      if (!switched_ && !tried_other_ && error > kTrustedSolve) error = step_other_way(error);
      take_step();
      solve_errors_[iterations_ % kHalvingIterations] = error;
      // The merit kHalvingIterations steps ago against this step's, then this step's kept.
      double &merit = merits_[iterations_ % kHalvingIterations];
      const bool creeping = merit < kCreepFactor * measures_.merit;
      merit = measures_.merit;
      ++iterations_;
      short_steps_ = alpha_ < kCentringBelow ? short_steps_ + 1 : 0;
      held = after_centring && !centring_ && alpha_ < kCentringBelow &&
             iterations_ - first > kHalvingIterations && solves_exact() && creeping;
      observe();
      if (may_put_back && iterations_ == first + 1 && alpha_ < kFirstStep) return std::nullopt;
    }
  } catch (const piqp::Interrupted &) {
    // Inside a factorisation or a solve: the iterate from before the step stands.
    if (!has_iterate_) {
      Result r;
      r.status = Status::kStopped;
      r.iterations = iterations_;
      return r;
    }
    res_.update(data_, it_);
    return finish(Status::kStopped, it_, measure(data_, it_, res_, settings_));
  }
}

}  // namespace

const char *status_text(Status status) {
  switch (status) {
    case Status::kSolved:
      return "solved";
    case Status::kAlmostSolved:
      return "solved to reduced tolerances";
    case Status::kPrimalInfeasible:
      return "primal infeasible";
    case Status::kDualInfeasible:
      return "dual infeasible";
    case Status::kIterationLimit:
      return "iteration limit reached";
    case Status::kMaxIterations:
      return "gave up at its own iteration cap";
    case Status::kNumerical:
      return "gave up on numerical trouble";
    case Status::kStopped:
      return "stopped";
  }
  return "gave up on numerical trouble";
}

Result solve(const Problem &problem, const Settings &settings) {
  Result result;
  const std::string fault = problem_fault(problem);
  if (!fault.empty()) {
    result.why = fault;
    return result;
  }
  // The same question inside the set-up, the ordering and the factorisations.
  piqp::StopScope stop_scope(settings.stop, settings.stop_data);
  try {
    if (settings.stop != nullptr && settings.stop(settings.stop_data)) throw piqp::Interrupted{};
    const ScaledData data = scale_problem(problem, settings.scaling);
    Engine engine(problem, data, settings);
    return engine.run();
  } catch (const piqp::Interrupted &) {
    result = Result{};
    result.status = Status::kStopped;
  }
  return result;
}

}  // namespace vln::conic
