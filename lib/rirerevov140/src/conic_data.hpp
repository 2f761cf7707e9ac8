// The conic engine's problem data: the checks of the given problem, and its equilibrated copy with
// the scales that map the engine's variables back to the problem's.
#pragma once

#include <piqp/typedefs.hpp>
#include <string>
#include <utility>
#include <vector>

#include "conic.hpp"

namespace vln::conic {

// Counts the terms of a long loop and asks the stop question in place (piqp::ask_stop, which
// throws piqp::Interrupted) every two million of them.
struct TermClock {
  static constexpr long kTermsBetweenQuestions = long{1} << 21;
  long terms = 0;
  void tick() {
    if (++terms % kTermsBetweenQuestions == 0) piqp::ask_stop();
  }
};

// What is wrong with the problem as given (sizes that do not agree, a value that is not finite),
// or empty when the engine can take it.
std::string problem_fault(const Problem &problem);

// A second-order cone whose t row and some of whose u rows are constants (rows of A without a
// term), (b0, b_K, u) with |u|^2 <= b0^2 - |b_K|^2, is taken as (rho, u), rho^2 = b0^2 - |b_K|^2:
// the same set, through a hyperbolic rotation of the cone. Written as given, the cone's s lies
// next to its boundary relative to its size (a thermal limit p^2 + q^2 <= r written as
// (r + 1, 2p, 2q, r - 1)), its scaling is ill-conditioned, and the run ends short of the
// tolerances; folded, the cone is as well-conditioned as the problem. The given cone's s and z
// are those of the folded one by the rotation that keeps s'z, z in K, A'z and b'z.
struct FoldedCone {
  int start = 0, dim = 0;  // its rows in the given problem
  int row = 0;             // its folded t's row in the engine's
  double b0 = 0.0, rho = 0.0;
  std::vector<std::pair<int, double>> constants;  // its u rows of constants (from start), b_K
};

// A second-order cone (t, u, v) whose t and v rows have the same terms, t - v a constant 2 m > 0,
// is the rotated cone 4 p m >= |u|^2 of p = (t + v) / 2 = w, m: a convex row x'Qx + a'x <= r
// written as (w + 1, 2Fx, w - 1) with w = r - a'x. Where a lies in the range of F' (the row is an
// ellipsoid about a centre x*) and x* lies far from the origin beside the ellipsoid's size, the
// null rotation
//   m' = m,  u' = u - 2 beta m,  p' = p - beta'u + |beta|^2 m,  with F' beta = -a / 2,
// which maps the cone onto itself, makes p' the constant r + |beta|^2 and u' = 2F(x - x*): the
// cone of the ellipsoid about its centre, whose rows have the size of the row's own terms, not of
// |x|^2 (a ball (x - c)'(x - c) <= 1 written x'x - 2c'x <= 1 - c'c, |c|^2 ~ 700: the cone as
// written has w ~ 700 where the ball's room is 1, its scaling is ill-conditioned, and a cap cut
// from it 1e-5 deep took the engine nowhere). Its s and z are those of the given cone by the
// inverse map, and its transpose.
struct CentredCone {
  int start = 0, dim = 0;  // its rows in the given problem
  Vector beta;             // over its u rows
};

// The problem with its columns scaled by D, its rows by E (uniformly over each second-order cone,
// so that the cones are kept) and its objective by c:
//
//   minimise x'Px / 2 + q'x  subject to  Ax + s = b,  s in K,  with
//   P = c D P0 D,  q = c D q0,  A = E A0 D,  b = E b0,
//
// P0, q0, A0, b0 the given data. The given problem's variables are D x, E^-1 s and E z / c.
struct ScaledData {
  int n = 0, m = 0;
  SparseMatrix P;  // its upper triangle only
  Vector q;
  SparseMatrix A;
  Vector b;
  std::vector<Cone> cones;  // the given cones, those of no rows left out
  Vector d, e;              // the column and row scales
  double c = 1.0;           // the objective's scale
  bool has_P = false;       // P holds a nonzero term
  // The cones folded, and by row of the engine its row in the given problem (empty where none
  // was folded and the rows are the given ones).
  int given_m = 0;
  std::vector<CentredCone> centred;
  std::vector<FoldedCone> folded;
  std::vector<int> given_row;
};

// Maps the engine's s and z (unscaled, either may be empty) onto the given problem's rows.
void unfold(const ScaledData &data, Vector &s, Vector &z);

// The problem's copy, equilibrated (Scaling) and its objective scaled to a unit norm. Between its
// steps and every few million terms it asks the stop question in place (piqp::ask_stop), which
// throws piqp::Interrupted.
ScaledData scale_problem(const Problem &problem, Scaling scaling);

}  // namespace vln::conic
