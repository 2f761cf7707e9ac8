// A factor F of a symmetric positive semidefinite matrix, F'F = P, with one row per pivot of P's
// numerical rank: the second-order cones of convex quadratic rows are written with it.
#pragma once

#include <Eigen/Core>
#include <Eigen/SparseCore>
#include <limits>
#include <vector>

namespace vln {

class PsdFactor {
 public:
  using SparseMatrix = Eigen::SparseMatrix<double, Eigen::ColMajor, int>;

  // Factorises p (n x n, both triangles stored, symmetric and semidefinite within rounding),
  // scaled first to a unit diagonal, S = D^-1/2 P D^-1/2 (D its diagonal), so that the factor does
  // not depend on the columns' units: a diagonal p directly, a nearly dense one by the dense
  // Cholesky factorisation with diagonal pivoting, any other by a sparse LDL' in a fill-reducing
  // order. Pivots of S at most 1e-12 are dropped with their columns, so that F has rank(P) rows;
  // F = F_S D^1/2. A sparse factor that does not reproduce S within rounding (dropped pivots whose
  // columns were not negligible) is made again from S shifted by a 1e-12 share of its norm, with
  // every row. Asks piqp::ask_stop() now and then (which throws piqp::Interrupted).
  explicit PsdFactor(const SparseMatrix &p);

  // r x n.
  const SparseMatrix &f() const { return f_; }
  int rank() const { return static_cast<int>(f_.rows()); }
  // Whether a dropped pivot of S lay below zero by more than the factorisation's own rounding
  // (16 rounding units a column of ||S||_inf, Higham's bound, as the convexity test allows it): P
  // is then semidefinite only within rounding, and F'F its semidefinite part (dropped_excess).
  bool negative_dropped() const { return least_dropped_ < -kRoundingPerColumn * n_ * scaled_norm_; }
  // How far P's form may fall below F'F's where |x_k| <= reach_k (infinite where a column that P
  // names reaches without end): the largest eigenvalue of the part dropped, R = S - F_S'F_S, in
  // magnitude (with the eigensolver's rounding), times |D^1/2 x|^2 at the reach, where S was
  // factorised by its eigenvalues (a form of at most 400 columns); -1 where it was not, as the
  // pivots a larger form's factor drops do not measure the form.
  double dropped_excess(const Eigen::VectorXd &reach) const;
  // A solution of P z = b, for b in the range of P (for one that is not, a z whose residual shows
  // it).
  Eigen::VectorXd solve(const Eigen::VectorXd &b) const;

 private:
  void factor(const SparseMatrix &s);
  Eigen::VectorXd solve_scaled(const Eigen::VectorXd &b) const;

  static constexpr double kRoundingPerColumn = 16.0 * std::numeric_limits<double>::epsilon();
  enum class Kind { kDiagonal, kDense, kSparse, kEigen };
  void factor_diagonal(const SparseMatrix &p);
  void factor_dense(const SparseMatrix &p);
  void factor_eigen(const SparseMatrix &p);
  bool factor_sparse(const SparseMatrix &p, double shift);

  Kind kind_ = Kind::kDiagonal;
  int n_ = 0;
  SparseMatrix f_;
  // By the factor's own order: the original index of each position, and the pivots kept.
  std::vector<int> order_;
  // Diagonal: P's diagonal, 0 where dropped; sparse: D, 0 where dropped; eigen: the eigenvalues
  // kept.
  Eigen::VectorXd pivot_;
  // The dense road: L (n x rank) in its first columns; the eigen road: the kept eigenvectors.
  Eigen::MatrixXd dense_;
  SparseMatrix lower_;    // the sparse road: L without its unit diagonal, in the factor's order
  Eigen::VectorXd root_;  // D^1/2 (1 for a column without a positive diagonal entry)
  double least_dropped_ = 0.0;
  double scaled_norm_ = 0.0;  // ||S||_inf
  // The eigen road: the largest dropped eigenvalue in magnitude, with the eigensolver's rounding.
  double dropped_eigenvalue_ = 0.0;
};

}  // namespace vln
