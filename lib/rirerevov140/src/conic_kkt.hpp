// The conic engine's KKT system: the quasidefinite matrix [P A'; A -H] (H = W'W of the cones,
// second-order cones of many rows expanded to stay sparse), its factorisation scaled and
// regularised, and solves refined against the matrix itself.
#pragma once

#include <vector>

#include "conic_cones.hpp"
#include "conic_data.hpp"
#include "conic_ldl.hpp"

namespace vln::conic {

class KktSystem {
 public:
  // The matrix's pattern, its ordering and symbolic factorisation. Asks the stop question in
  // place (piqp::ask_stop) between its steps.
  KktSystem(const ScaledData &data, const Cones &cones);

  // Takes the cones' current scaling (or W = I) into the matrix and factorises it, regularised.
  // False where no regularisation gives a factorisation.
  bool factor(const Cones &cones, bool identity = false);

  // Whether factor scales the cones' rows by their scaling (the default) or takes the matrix as
  // it stands.
  bool scaled() const { return scaled_; }
  void set_scaled(bool scaled) { scaled_ = scaled; }
  // The iterate's point x / tau, whose sizes scale the columns of the scaled factorisation.
  void set_column_sizes(const Vector &x, double tau) { columns_ = x.cwiseAbs() / tau; }

  // Solves [P A'; A -H] [x; z] = [rx; rz] with the last factorisation, refining the answer
  // against the unregularised matrix.
  void solve(const Vector &rx, const Vector &rz, Vector &x, Vector &z);
  // The largest residual the solves left, relative to their right-hand sides, since the last
  // call; it starts again at zero.
  double take_solve_error();

 private:
  // out = K v, K unregularised, v and out in the pivots' order.
  void multiply(const Vector &v, Vector &out) const;
  int factor_scaled(double growth, int most);
  // v = K^-1 v by the factorisation of the scaled, regularised S K S, v in the pivots' order.
  void scaled_solve(Vector &v) const;

  int n_ = 0, m_ = 0, size_ = 0;
  SparseMatrix kkt_;                // the upper triangle, unregularised
  SparseMatrix regularised_;        // the same with the static regularisation
  std::vector<int> diagonal_;       // by column: its diagonal's place in kkt_
  std::vector<int> cone_places_;    // the places of the cones' block (Cones::kkt_pattern's order)
  std::vector<signed char> signs_;  // by column: +1 the columns' group, -1 the rows'
  std::vector<double> cone_values_;
  Vector columns_;  // |x| / tau at the iterate, by column
  Vector scale_;    // S, by row and column of the matrix
  // The pivots' order of the factorisation, in which the solves keep their vectors: each row's
  // (and column's) place in it, each entry of kkt_ its row's, and S in that order.
  std::vector<int> place_, placed_rows_;
  Vector scale_in_order_;
  double static_reg_ = 0.0;
  double solve_error_ = 0.0;
  bool scaled_ = true;
  int last_way_ = 0;  // the way of factorising chosen last (factor)
  Ldl ldl_;
  Vector rhs_, sol_, err_, step_;
};

}  // namespace vln::conic
