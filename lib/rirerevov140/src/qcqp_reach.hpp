// How far the columns of a continuous model reach at the points that meet its bounds, its linear
// rows and its convex quadratic rows: what a quadratic row convex only within rounding needs to
// measure the part of its form that its cone leaves out (qcqp_conic_form.hpp).
#pragma once

#include <Eigen/Core>
#include <Eigen/SparseCore>
#include <algorithm>
#include <vector>

#include "model.hpp"

namespace vln {

// How far a value x may move within [lo, up]: to the farther end (infinite where one is missing).
inline double travel_within(double x, double lo, double up) {
  return std::max({0.0, x - lo, up - x});
}

class ColumnReach {
 public:
  // The reach of the committed model's columns: each column's bounds, narrowed by the linear rows
  // with finite sides (bound propagation, a few passes), by each convex quadratic row whose form
  // is definite on its columns (an ellipsoid, which bounds each of them) and by each cone row
  // h(z) <= c t^2 or rotated row h(z) <= c y z with bounded t, or y and z, whose h is definite;
  // a row with a diagonal form (a ball x @ x <= r) also bounds the weighted sum of its columns'
  // squares as a whole, where the box around it allows n times as much. Only the quadratic rows
  // that hold a column marked in `wanted` are read, and none of the rows in `skipped`. Asks
  // piqp::ask_stop() between its steps.
  ColumnReach(const Model &m, const std::vector<char> &wanted, const std::vector<int> &skipped);

  // |x_j| <= far(j) at every point of the model (infinite where nothing bounds it).
  double far(int j) const;
  // How far column j may move from the value x at the points of the model: to the farther end of
  // its reach (infinite where it has none on a side).
  double travel(int j, double x) const;
  // The largest sum_k w_k x_{cols[k]}^2 (w >= 0) at a point of the model: by the columns' own
  // reach, or by a row that bounds a weighted sum of some of their squares, whichever is less;
  // infinite where a column with w_k > 0 reaches without end.
  double largest(const std::vector<int> &cols, const Eigen::VectorXd &w) const;

 private:
  // sum_k weight[k] x_{cols[k]}^2 <= bound at every point of the model, cols ascending.
  struct Ellipsoid {
    std::vector<int> cols;
    std::vector<double> weight;
    double bound;
  };
  void propagate(const Model &m);
  void read_quadratic_rows(const Model &m, const std::vector<char> &wanted,
                           const std::vector<int> &skipped);
  // z'Pz + p'z <= rhs over the columns cols (p by local column; P definite where rank == cols).
  void add_ellipsoid(const std::vector<int> &cols, const Eigen::SparseMatrix<double> &p,
                     const Eigen::VectorXd &lin, double rhs, const std::vector<char> &wanted);
  void narrow(int j, double lo, double up);

  std::vector<double> lo_, up_;
  std::vector<Ellipsoid> ellipsoids_;
};

}  // namespace vln
