// Quadratic rows of cone form, h(z) <= c t^2 with t >= 0 or h(z) <= c y z with y, z >= 0: their
// recognition, and h as a sum of squares plus a constant, which proves it bounded below by zero and
// so their feasible set convex.
#pragma once

#include <Eigen/Core>
#include <Eigen/SparseCore>
#include <unordered_map>
#include <vector>

#include "model.hpp"
#include "psd_factor.hpp"

namespace vln {

// A quadratic row that, moved to sign (g(x) - rhs) <= 0 (sign -1 for a >= row), reads
// h(z) - c t^2 <= 0: t a column with lower bound >= 0 and upper bound > 0, c > 0, and t in no
// other term of the row. Its set {h(z) <= c t^2, t >= 0} is convex when h is convex and never
// negative (h = |Fz + f|^2 + k, k >= 0: |(Fz + f, sqrt k)| <= sqrt(c) t); for t > 0 it is
// h(z) / t - c t <= 0, a convex function there (quadratic over linear). Then a point that meets
// the optimality conditions with the row as written is a global optimum.
struct ConeForm {
  int t = -1;         // -1: the row is not of cone form
  double sign = 1.0;  // +1 for a <= row, -1 for a >= row
  double c = 0.0;
};

// The row's cone form by its terms and t's bounds alone (h's convexity and sign not tested). A
// column that holds nothing but the form's rounding (RowRounding) is no t.
ConeForm cone_form(const Model &m, const QConstr &q);

// A quadratic row that, moved to sign (g(x) - rhs) <= 0, reads h(z) - c y z <= 0: y and z two
// columns with lower bounds >= 0 that appear in no other term of the row (no square, no other
// product, no linear term), c > 0. Its set {h(z) <= c y z, y, z >= 0} is the rotated cone
// |(2 (Fz + f, sqrt k) / sqrt(c), y - z)| <= y + z when h = |Fz + f|^2 + k is convex and never
// negative (4 h / c + (y - z)^2 <= (y + z)^2 is h <= c y z, and y + z >= |y - z| is y, z >= 0),
// so convex, though the row's form has a negative eigenvalue; for y, z > 0 the row is
// h(z) / y - c z <= 0, a convex function there (quadratic over linear). Not of cone form: a row
// whose h holds y or z, and one where several products could be the pair.
struct RotatedForm {
  int y = -1, z = -1;  // -1: the row is not of rotated form
  double sign = 1.0;   // +1 for a <= row, -1 for a >= row
  double c = 0.0;
};

// The row's rotated form by its terms and y's and z's bounds alone (h's convexity and sign not
// tested). A row of cone form (cone_form) is not of rotated form. A square of y or z that is the
// form's rounding (RowRounding) is no square.
RotatedForm rotated_form(const Model &m, const QConstr &q);

// A quadratic row's form sign x'Qx over the columns it names, as a symmetric matrix on those
// columns alone (both triangles: a cross term v x_a x_b puts v/2 at (a, b) and (b, a)). The
// columns skip and skip2 (-1: none) are left out with every term they are in; with_lin, the
// columns of the row's linear terms are taken in too.
struct RowForm {
  std::vector<int> cols;  // the model's column of each local one
  Eigen::SparseMatrix<double, Eigen::ColMajor, int> p;
  Eigen::VectorXd lin;  // with_lin: sign a by local column
};
RowForm row_form(const QConstr &q, double sign, int skip, bool with_lin, int skip2 = -1);

// What of a quadratic row's signed form is rounding rather than curvature (rounding_shares,
// measured where the columns' bounds keep them, over the whole form, t's square and y's and z's
// product included): the columns that hold nothing but rounding, which the convexity test and the
// factor of the row's cone take as zero alike, and the squares that are rounding, which the
// recognition of t, y and z does not count. A row where no bounded column lacks a unit of its own
// (most rows: a look at its terms tells) has none, and its form is not built.
struct RowRounding {
  bool built = false;
  RowForm form;                        // built: row_form(q, sign, -1, false)
  RoundingShares shares;               // built: by local column of form
  std::unordered_map<int, int> local;  // the model's column -> local column of form
  bool beyond = false;  // a column taken as zero held entries beyond the form's own rounding
  // By the model's column (RoundingShares: none is dropped and no share is rounding outside a
  // built form).
  bool dropped(int col) const;
  bool square_is_rounding(int col) const;
  double square_share(int col) const;
  double column_share(int col) const;
};
RowRounding row_rounding(const Model &m, const QConstr &q);

// h, the row's terms without t's (times cone.sign, less the side), given that its quadratic part
// z'Pz is convex, as |F(z - z*)|^2 + d: F'F = P (psd_factor.hpp) over the columns of h, z* a
// minimiser of h and d = h(z*). in_range: the linear part of h lies in P's range within
// rounding, so that z* is a minimiser at all (otherwise h falls without bound).
// The columns of h that hold nothing but the row's rounding (RowRounding) are taken as zero in P.
struct ConeRest {
  std::vector<int> cols;  // the model's column of each entry of z
  PsdFactor factor;
  Eigen::VectorXd zstar;
  double d = 0.0;
  bool in_range = false;
  // d's terms, which cancel: d is zero within rounding where it is at most this share of them.
  double d_terms = 0.0;
  // Whether the row is convex only within rounding: h's factor is (PsdFactor::within_rounding), or
  // a rotated row's squares of y and z, left out as rounding, lie beyond the form's own.
  bool within_rounding = false;
  // What the cone leaves out of the row, as PsdFactor::dropped_weights, by the model's columns
  // weighed_cols (h's, then y and z where their squares were left out).
  std::vector<int> weighed_cols;
  Eigen::VectorXd weights;
};
ConeRest cone_rest(const Model &m, const QConstr &q, const ConeForm &cone);
// The same for a row of rotated form: h without y's and z's product (and their squares that are
// rounding).
ConeRest rotated_rest(const Model &m, const QConstr &q, const RotatedForm &rotated);

// Whether h is never below zero: its minimum d is attained and at least zero within rounding.
bool rest_nonnegative(const ConeRest &rest);

}  // namespace vln
