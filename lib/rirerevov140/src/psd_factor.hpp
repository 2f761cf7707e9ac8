// A factor F of a symmetric positive semidefinite matrix, F'F = P, with one row per pivot of P's
// numerical rank: the second-order cones of convex quadratic rows are written with it. Also the
// one notion of rounding for such a form, which the convexity test and the factor share.
#pragma once

#include <Eigen/Core>
#include <Eigen/SparseCore>
#include <limits>
#include <span>
#include <vector>

namespace vln {

// What rounding a quadratic form is judged by, scaled to a unit diagonal (S = D^-1/2 P D^-1/2, so
// that the columns' units do not count). S is semidefinite to its own rounding where
// S + rounding I is positive definite, rounding = kUnits rounding units of ||S||_inf (the product
// F F' of a 100 x 60 F, computed in floating point, has eigenvalues down to about -1e-16
// ||S||_inf). No count of columns enters, so that a form's verdict does not turn with its size:
// J - e I (J all ones, e = 1e-10) lies beyond its rounding at 40 columns as at 4000, and would be
// taken as semidefinite only from some 14000 columns, where e is that share of its norm.
struct FormRounding {
  static constexpr double kUnits = 32.0;
  // A form further below zero, by at most this share of ||S||_inf, is still taken as convex (the
  // convexity test's shift), only within rounding: its cone drops the part below zero, which is
  // measured against the reach of its columns.
  static constexpr double kShift = 1e-9;
  // A pivot at most this share of the largest diagonal entry (1 once scaled) is a zero of a
  // semidefinite matrix less rounding: the part of S it leaves out weighs at most n times that
  // share of S's largest entry, and the part of P that share of each entry's own scale
  // sqrt(P_ii P_jj), whatever the columns' units.
  static constexpr double kDrop = 1e-12;

  static double rounding(double norm) {
    return kUnits * std::numeric_limits<double>::epsilon() * norm;
  }
  // Whether an entry of this share of its form's norm (rounding_shares) is rounding rather than
  // curvature, and whether it lies beyond the form's own rounding (then the form is convex only
  // within rounding, and what its cone leaves out is measured).
  static bool is_rounding(double share) { return share <= kShift; }
  static bool beyond_own(double share) { return share > rounding(1.0); }
};

// The columns a form's unit diagonal cannot scale: a square that is not positive, or one too small
// for an entry beside it (P_ij^2 > P_ii P_jj, a 2 x 2 minor below zero). Such a column has no unit
// of its own in the form, so that -1e-16 |Q| on a zero diagonal (Q - 1e-16 |Q| I) would read as
// curvature before any shift. Its entries are measured where the columns' bounds keep them
// (|x_j| <= reach_j): each entry's term |P_ik| reach_i reach_k against the form's norm there,
// the largest row sum of those terms over the bounded columns, which no change of the columns'
// units moves. Where every entry of such a column is rounding by that share (FormRounding::
// is_rounding), the column is that rounding, not curvature: taken as zero, by the convexity test
// and the factor alike, what it leaves out weighed like the rest of a form convex only within
// rounding. A column that reaches without end has no such scale, and its entries stay curvature.
struct RoundingShares {
  // By column: the largest share of its entries where the unit diagonal cannot scale it, else
  // infinity.
  std::vector<double> column;
  // By column: its square's share (0 without one; infinity where the column reaches without end).
  std::vector<double> square;
  // By column: how far it reaches (empty where not known).
  std::vector<double> reach;
  bool dropped(int j) const { return FormRounding::is_rounding(column[static_cast<size_t>(j)]); }
};
// p symmetric (both triangles), reach by column (infinite where a bound is missing).
RoundingShares rounding_shares(const Eigen::SparseMatrix<double, Eigen::ColMajor, int> &p,
                               std::span<const double> reach);

class PsdFactor {
 public:
  using SparseMatrix = Eigen::SparseMatrix<double, Eigen::ColMajor, int>;

  // Factorises p (n x n, both triangles stored, symmetric and semidefinite within kShift), scaled
  // first to a unit diagonal S, so that the factor does not depend on the columns' units: a
  // diagonal p directly, a nearly dense one by the dense Cholesky factorisation with diagonal
  // pivoting (which drops its pivots at most kDrop with the rest of the matrix), any other by a
  // sparse LDL' in a fill-reducing order (which drops each such pivot's column). F = F_S D^1/2.
  // Where pivots were dropped, S + rounding I is factorised too. Where that fails, P is convex
  // only within rounding: the dense road's F'F is then S's semidefinite part (from its positive
  // eigenspace, which two products with S find from the pivoted factor's range), the sparse
  // road's S + delta I (delta the least of a few shifts that factorises), and what F'F leaves
  // out is bounded by dropped_weights. A sparse factor without diagonal pivoting may drop pivots
  // that are only its own cancellation (a sparse B B' semidefinite to the last digit, pivots of
  // -1.5e-8 ||S||): where it does not reproduce S on a probe, F is S + rounding I's factor, with
  // every row. With shares (rounding_shares), the columns that hold nothing but rounding are
  // taken as zero first: where any of their entries lies beyond the form's own rounding, P is
  // convex only within rounding, and their entries count in dropped_weights too. Asks
  // piqp::ask_stop() now and then (which throws piqp::Interrupted).
  explicit PsdFactor(const SparseMatrix &p, const RoundingShares *shares = nullptr);

  // r x n.
  const SparseMatrix &f() const { return f_; }
  int rank() const { return static_cast<int>(f_.rows()); }
  // Whether S lies below zero beyond its rounding (S + rounding I is not positive definite), or
  // columns taken as zero held entries beyond it: P is then convex only within rounding, and F'F
  // drops a part below zero, dropped_weights().
  bool within_rounding() const { return within_rounding_; }
  // By column of P (in P's units), weights w >= 0 such that P's form lies below F'F's by at most
  // sum_j w_j x_j^2 at every x: Gershgorin's bound of each row of S - F_S'F_S on the dense road,
  // delta on the sparse one, and Gershgorin's of the entries of the columns taken as zero. Zero
  // where !within_rounding().
  const Eigen::VectorXd &dropped_weights() const { return dropped_; }
  // A solution of P z = b, for b in the range of P (for one that is not, a z whose residual shows
  // it).
  Eigen::VectorXd solve(const Eigen::VectorXd &b) const;

 private:
  enum class Kind { kDiagonal, kDense, kSparse };
  // The symbolic analysis of the sparse factorisation: S in the approximate minimum degree order
  // (its upper triangle), the elimination tree and where each column of L starts.
  struct SparsePattern {
    SparseMatrix upper;
    std::vector<int> order, parent, start;
  };
  static SparsePattern analyse(const SparseMatrix &s);
  void factor(const SparseMatrix &s);
  void factor_diagonal(const SparseMatrix &s);
  void factor_dense(const SparseMatrix &s);
  void factor_ritz(const SparseMatrix &s, int rank);
  bool factor_sparse(const SparseMatrix &s, const SparsePattern &pattern, double shift);
  void factor_sparse_within_rounding(const SparseMatrix &s, const SparsePattern &pattern);
  bool reproduces(const SparseMatrix &s) const;
  Eigen::VectorXd solve_scaled(const Eigen::VectorXd &b) const;

  Kind kind_ = Kind::kDiagonal;
  int n_ = 0;
  SparseMatrix f_;
  // By the factor's own order: the original index of each position, and the pivots kept.
  std::vector<int> order_;
  // Diagonal: S's diagonal, 0 where dropped; sparse: D, 0 where dropped.
  Eigen::VectorXd pivot_;
  Eigen::MatrixXd dense_;     // the dense road: L (n x rank) in its first columns
  SparseMatrix lower_;        // the sparse road: L without its unit diagonal, in the factor's order
  Eigen::VectorXd root_;      // D^1/2 (1 for a column without a positive diagonal entry)
  double scaled_norm_ = 0.0;  // ||S||_inf
  bool within_rounding_ = false;
  Eigen::VectorXd dropped_;  // by column, on S's scale until the constructor ends
};

}  // namespace vln
