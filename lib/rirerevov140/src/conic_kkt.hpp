// The conic engine's KKT system: the quasidefinite matrix [P A'; A -H] (H = W'W of the cones,
// second-order cones of many rows expanded to stay sparse), its factorisation scaled and
// regularised, and solves refined against the matrix itself.
#pragma once

#include <utility>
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
  void set_scaled(bool scaled) {
    scaled_ = scaled;
    kept_replaced_ = -1;  // the way of factorising is chosen again
  }
  // The way of factorising in force (scaled or not, the way chosen and how long it is kept), to
  // be put back after another was tried on the same matrix.
  struct Choice {
    bool scaled;
    int last_way, kept_replaced;
  };
  Choice choice() const { return {scaled_, last_way_, kept_replaced_}; }
  void restore(const Choice &c) {
    scaled_ = c.scaled;
    last_way_ = c.last_way;
    kept_replaced_ = c.kept_replaced;
  }
  // The iterate's point x / tau, whose sizes scale the columns of the scaled factorisation.
  void set_column_sizes(const Vector &x, double tau) { columns_ = x.cwiseAbs() / tau; }

  // Solves [P A'; A -H] [x; z] = [rx; rz] with the last factorisation, refining the answer
  // against the unregularised matrix.
  void solve(const Vector &rx, const Vector &rz, Vector &x, Vector &z);
  // The largest residual the solves left, relative to their right-hand sides, since the last
  // call; it starts again at zero.
  double take_solve_error();
  // The same, left as it is.
  double solve_error() const { return solve_error_; }

 private:
  // out = K v, K unregularised, v and out in the pivots' order.
  void multiply(const Vector &v, Vector &out) const;
  int factor_scaled(double growth, int most);
  void by_rows();
  void in_pivots_order(const Vector &v, Vector &out) const;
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
  // (and column's) place in it, and S in that order.
  std::vector<int> place_;
  Vector scale_in_order_;
  // K by rows in that order (by_rows): where each row starts and its column of the upper
  // triangle ends, each term's column (its place), K's values at the last factorisation, and
  // the cones' terms (their place among the rows' terms, their entry of kkt_).
  std::vector<int> row_start_, row_own_end_, row_columns_;
  std::vector<double> row_values_;
  std::vector<std::pair<int, int>> row_cone_terms_;
  double static_reg_ = 0.0;
  double solve_error_ = 0.0;
  bool scaled_ = true;
  int last_way_ = 0;  // the way of factorising chosen last (factor)
  // The pivots that way replaced when it was chosen, while it is kept; -1 where the ways are to
  // be tried again.
  int kept_replaced_ = -1;
  Ldl ldl_;
  Vector rhs_, sol_, err_, step_;
};

}  // namespace vln::conic
