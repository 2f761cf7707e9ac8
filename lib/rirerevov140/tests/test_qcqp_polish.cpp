// Newton steps on the active sides of a convex QCQP's answer, called directly: many active cone
// rows that share their columns, in both spellings, reach the optimum from near it.
#include <cmath>
#include <numbers>
#include <vector>

#include "harness.hpp"
#include "model.hpp"
#include "qcqp_polish.hpp"

using namespace vlntest::model_calls;

namespace {

constexpr int kPlaces = 8;

// min sum_i t_i s.t. |z - a_i|^2 <= t_i^2, t_i >= 0, over the corners a_i of a regular polygon
// on the unit circle: by symmetry the optimum is z = 0, every t_i = 1, and grad f = qcpi_i grad
// g_i on t_i gives qcpi_i = -1/2 for a row written <=, +1/2 for one negated and written >=. Every
// row reads both columns of z, so each row's gradient shares them with all the others.
void polygon(Fixture &f) {
  add_var(f.model, 0, -VLN_INFINITY, VLN_INFINITY);
  add_var(f.model, 0, -VLN_INFINITY, VLN_INFINITY);
  for (int i = 0; i < kPlaces; ++i) add_var(f.model, 1, 0, VLN_INFINITY);
  for (int i = 0; i < kPlaces; ++i) {
    const double angle = 2.0 * std::numbers::pi * i / kPlaces;
    const double s = i % 2 == 0 ? 1.0 : -1.0;
    vlntest::qconstr(f.model, {0, 1}, {-2.0 * s * std::cos(angle), -2.0 * s * std::sin(angle)},
                     {0, 1, 2 + i}, {0, 1, 2 + i}, {s, s, -s}, s > 0 ? '<' : '>', -s);
  }
}

}  // namespace

TEST(newton_steps_on_many_active_cone_rows_sharing_columns_reach_the_optimum) {
  Fixture f;
  polygon(f);
  CHECK_EQ(VLNupdatemodel(f.model), 0);
  const vln::Model &m = *vln::find_model(f.model);
  vln::ActiveSet active;
  active.cols.assign(2 + kPlaces, 0);
  active.qrows.assign(kPlaces, 1);
  // A start as an interior point leaves it: z off by 3e-5, each row met, its multiplier 1 % off.
  std::vector<double> x(2 + kPlaces, 0.0);
  x[0] = 3e-5, x[1] = -2e-5;
  vln::ModelDuals d{{}, std::vector<double>(2 + kPlaces, 0.0), {}};
  for (int i = 0; i < kPlaces; ++i) {
    const double angle = 2.0 * std::numbers::pi * i / kPlaces;
    x[2 + static_cast<size_t>(i)] = std::hypot(x[0] - std::cos(angle), x[1] - std::sin(angle));
    d.qcpi.push_back((i % 2 == 0 ? -0.5 : 0.5) * 1.01);
  }
  for (int step = 0; step < 2; ++step) CHECK(vln::polish(m, active, x, d));
  CHECK(std::fabs(x[0]) < 1e-12 && std::fabs(x[1]) < 1e-12);
  for (int i = 0; i < kPlaces; ++i) {
    CHECK(std::fabs(x[2 + static_cast<size_t>(i)] - 1.0) < 1e-12);
    CHECK(std::fabs(d.qcpi[static_cast<size_t>(i)] - (i % 2 == 0 ? -0.5 : 0.5)) < 1e-12);
  }
}
