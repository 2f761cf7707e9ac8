// The cones of the conic engine, each over a block of consecutive rows: their Nesterov-Todd
// scalings and the operations of an interior-point step on them (Jordan products, steps to the
// boundary, the blocks of the KKT matrix they own).
#pragma once

#include <utility>
#include <vector>

#include "conic.hpp"

namespace vln::conic {

// A second-order cone of more rows than this takes its scaling into the KKT matrix as its
// diagonal and two rank-one terms, carried by two extra rows and columns, rather than as a dense
// block: a cone of 10^4 rows then adds some 3 * 10^4 entries, not 5 * 10^7. Small cones too: near
// an optimum where s and z sit on opposite sides of a cone's boundary, w0 grows like mu^-1/2 and
// the dense block eta^2 (2 w w' - J) keeps its small eigenvalue eta^2 / (w0 + |w1|)^2 only to
// eps w0^4 relative (the entries are of size w0^2). From mu ~ 1e-8 the factorisation's pivots of
// those cones came out of the wrong sign and the steps stalled short of the tolerances (the SOC
// relaxations of power flow); the expansion holds that eigenvalue in its own diagonal entry. A
// cone of one row (t >= 0) is its own scalar block.
inline constexpr int kDenseSocMax = 1;

// What takes an eigenvalue e of a predicted complementarity into [low, high]: up to low, or down
// to high by no more than high (a large one is pulled in part of the way).
double into_band(double e, double low, double high);

// The product of the problem's cones. With lambda = W z = W^-1 s (W symmetric, positive definite,
// mapping the cone onto itself) the scaled complementarity of s and z is lambda o lambda, and the
// KKT matrix holds -H = -W^2 in the cones' block: s = H z.
class Cones {
 public:
  explicit Cones(const std::vector<Cone> &cones);

  int rows() const { return rows_; }
  // The degree of the cones' barrier: a nonnegative row counts one, a second-order cone one, the
  // zero cone nothing.
  int degree() const { return degree_; }

  // Moves v into the interior of the cones (s), or of their duals (z), where it is not by a
  // margin: it adds a multiple of the cone's unit element. The zero cone's rows of s become zero.
  void shift_inside(Vector &v, bool dual) const;

  // The scaling at the interior point (s, z): W and lambda. False where either is not strictly
  // inside its cone (the step went too far through rounding).
  bool update_scaling(const Vector &s, const Vector &z);

  // out = lambda o lambda.
  void lambda_squared(Vector &out) const;
  // How near the iterate is to the central path: the smallest eigenvalue of lambda o lambda over
  // all cones, as a share of mu (one on the path, towards zero where a cone nears its boundary
  // alone).
  double centrality(double mu) const;
  // out += (W^-1 ds) o (W dz) - shift e: Mehrotra's second-order term of a predicted step and
  // the centring, for a combined step's complementarity.
  void add_correction(Vector &out, const Vector &ds, const Vector &dz, double shift) const;
  // The complementarity that a step of alpha along (ds, dz) predicts, (lambda + alpha W^-1 ds) o
  // (lambda + alpha W dz), taken cone by cone into [low, high]: out is minus what moves each of
  // its eigenvalues outside the band into it, the form of a combined step's ds.
  void centring_correction(const Vector &ds, const Vector &dz, double alpha, double low,
                           double high, Vector &out) const;
  // out = W (lambda \ d), with \ the inverse of the Jordan product.
  void scaled_shift(const Vector &d, Vector &out) const;
  // Sets the zero cone's rows of v to zero.
  void clear_zero_rows(Vector &v) const;
  // out = H v = W^2 v.
  void multiply_h(const Vector &v, Vector &out) const;

  // The longest step alpha <= limit with s + alpha ds in K and z + alpha dz in K*.
  double step_length(const Vector &s, const Vector &ds, const Vector &z, const Vector &dz,
                     double limit) const;

  // The cones' block of the upper triangle of the KKT matrix, as places (i, j), i <= j, counted
  // from the block's first row; the extra rows of the expanded second-order cones come after the
  // m rows. The same order in kkt_values, which writes -H (and the extra rows' terms), or the
  // block as if W = I (for the initial point).
  int extra_rows() const { return extra_rows_; }
  std::vector<std::pair<int, int>> kkt_pattern() const;
  void kkt_values(double *out, bool identity = false) const;
  // By extra row: +1 where it joins the columns' group of the quasidefinite matrix, -1 where it
  // joins the rows'.
  std::vector<signed char> extra_signs() const;
  // The size of each row's (and extra row's) scaling, whose square is its block's scale in H: a
  // nonnegative row's w, a second-order cone's eta on all its rows and extra rows; 0 for the zero
  // cone's rows, which H does not reach. All ones as if W = I.
  void kkt_scales(double *out, bool identity = false) const;

 private:
  struct Block {
    ConeKind kind;
    int start, dim;
    int extra = -1;  // an expanded second-order cone: its first extra row
    // A second-order cone's scaling: W = eta [w0 w1'; w1 I + w1 w1' / (1 + w0)], w0 in w_ at
    // start and w1 after it, and for an expanded cone W^2 / eta^2 = D + u u' - v v' with
    // D = diag(d, 1, ..., 1), u = (u0, u1 w1), v = (0, v1 w1).
    double eta = 1.0, d = 0.5, u0 = 0.0, u1 = 0.0, v1 = 0.0;
  };
  static void soc_kkt_values(const Block &b, const double *w, double *&out);
  static void soc_expansion(Block &b, const double *w);

  std::vector<Block> blocks_;
  int rows_ = 0, degree_ = 0, extra_rows_ = 0;
  Vector w_;       // nonnegative rows: sqrt(s / z); second-order cones: their w
  Vector lambda_;  // by row
};

}  // namespace vln::conic
