// The conic engine's sparse LDL' factorisation of a symmetric quasidefinite matrix, without
// pivoting: a fill-reducing ordering and symbolic analysis once, a numeric factorisation with
// dynamic regularisation per iteration.
#pragma once

#include <limits>
#include <memory>
#include <vector>

#include "conic.hpp"

namespace vln::conic {

class Ldl {
 public:
  Ldl();
  ~Ldl();
  Ldl(const Ldl &) = delete;
  Ldl &operator=(const Ldl &) = delete;

  // The ordering and symbolic analysis of the symmetric matrix whose upper triangle (with every
  // diagonal place present) has this pattern.
  void analyse(const SparseMatrix &upper);
  // The numeric factorisation of the matrix of the analysed pattern with these values, which asks
  // the stop question in place every so much work. Pivot k is to have the sign signs[k]; one of
  // the other sign or of magnitude at most eps becomes signs[k] * delta (dynamic regularisation).
  // Returns the number of pivots so replaced, or -1 where the factorisation failed; kOverLimit,
  // the factorisation left unfinished, as soon as more than `most` were replaced.
  static constexpr int kOverLimit = -2;
  int factor(const SparseMatrix &upper, const std::vector<signed char> &signs, double eps,
             double delta, int most = std::numeric_limits<int>::max());
  // Exchanges the factorisation with the one set aside (none at first): a factorisation kept
  // while others are tried, and taken back without factorising it again.
  void swap_kept();
  // x = K^-1 x with the factorised K. Asks the stop question in place (piqp::ask_stop) every so
  // much work of the solves together, before it changes x.
  void solve(Vector &x) const;

  // x = S K^-1 S x, S the diagonal of scale, its products taken in the solve's permutations.
  void solve(Vector &x, const Vector &scale) const;

  // The pivots' order: pivot k is the given row and column order()[k] (empty before analyse).
  const Eigen::VectorXi &order() const;
  // y = S K^-1 S y with y and the diagonal of scale both in the pivots' order: the solve above
  // without its permutations, the same products in the same order, for a caller that keeps its
  // vectors in that order over several solves.
  void solve_in_order(Vector &y, const Vector &scale) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace vln::conic
