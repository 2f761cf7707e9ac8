// The cones of the conic engine: the nonnegative orthant's and the second-order cone's operations,
// each kind in its own namespace, and their product over the problem's rows.
#include "conic_cones.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace vln::conic {
namespace {

using ConstSegment = Eigen::Map<const Vector>;
using Segment = Eigen::Map<Vector>;

constexpr double kInf = std::numeric_limits<double>::infinity();
// The initial point's margin inside a cone below which it is shifted (the square root of the
// machine's epsilon).
const double kShiftMargin = std::sqrt(std::numeric_limits<double>::epsilon());

// The longest step alpha in (0, limit] along d from x (inside) to the boundary of the ray or half
// line where a alpha^2 + b alpha + c >= 0 holds, c > 0: the first positive root, if any.
double first_positive_root(double a, double b, double c, double limit) {
  if (a == 0.0) return b < 0.0 ? std::min(limit, -c / b) : limit;
  const double disc = b * b - 4.0 * a * c;
  if (disc < 0.0) return limit;  // a > 0: it never reaches the boundary
  const double q = -0.5 * (b + std::copysign(std::sqrt(disc), b));
  double root = limit;
  for (double r : {q / a, q != 0.0 ? c / q : kInf})
    if (r > 0.0) root = std::min(root, r);
  return root;
}

namespace nonnegative {

void shift(double *v, int dim) {
  Segment x(v, dim);
  const double least = x.minCoeff();
  if (least >= kShiftMargin) return;
  // In two steps: for a large -least, (1 - least) would round to -least and leave zeros.
  x.array() -= least;
  x.array() += 1.0;
}

bool update(const double *s, const double *z, int dim, double *w, double *lambda) {
  for (int i = 0; i < dim; ++i) {
    if (!(s[i] > 0.0 && z[i] > 0.0)) return false;
    w[i] = std::sqrt(s[i] / z[i]);
    lambda[i] = std::sqrt(s[i] * z[i]);
  }
  return true;
}

double step_length(const double *x, const double *dx, int dim, double limit) {
  for (int i = 0; i < dim; ++i)
    if (dx[i] < 0.0) limit = std::min(limit, -x[i] / dx[i]);
  return limit;
}

}  // namespace nonnegative

// The second-order cone {(t, u) : |u| <= t}, self-dual, its unit element e = (1, 0), its Jordan
// product x o y = (x'y, x0 y1 + y0 x1).
namespace second_order {

// x0^2 - |x1|^2, computed as (x0 - |x1|)(x0 + |x1|) to keep its digits near the boundary; negative
// where x is outside.
double residual(const double *x, int dim) {
  const double tail = ConstSegment(x + 1, dim - 1).norm();
  return (x[0] - tail) * (x[0] + tail);
}

void shift(double *v, int dim) {
  const double margin = v[0] - ConstSegment(v + 1, dim - 1).norm();
  if (margin >= kShiftMargin) return;
  v[0] -= margin;
  v[0] += 1.0;
}

// W x = eta (w0 x0 + w1'x1, x0 w1 + x1 + (w1'x1 / (1 + w0)) w1), and W^-1 the same with -w1 and
// 1 / eta.
void apply_w(const double *w, double eta, const double *x, double *out, int dim, bool inverse) {
  ConstSegment w1(w + 1, dim - 1), x1(x + 1, dim - 1);
  const double sign = inverse ? -1.0 : 1.0, scale = inverse ? 1.0 / eta : eta;
  const double w1x1 = w1.dot(x1), x0 = x[0];
  Segment out1(out + 1, dim - 1);
  out1 = scale * (x1 + (sign * x0 + w1x1 / (1.0 + w[0])) * w1);
  out[0] = scale * (w[0] * x0 + sign * w1x1);
}

// W^2 x = eta^2 (2 w (w'x) - J x), J = diag(1, -1, ..., -1).
void apply_w_squared(const double *w, double eta, const double *x, double *out, int dim) {
  ConstSegment wv(w, dim), xv(x, dim);
  const double wx = 2.0 * wv.dot(xv), eta2 = eta * eta;
  Segment(out, dim) = eta2 * (wx * wv + xv);
  out[0] -= 2.0 * eta2 * x[0];
}

void jordan_product(const double *x, const double *y, double *out, int dim) {
  ConstSegment x1(x + 1, dim - 1), y1(y + 1, dim - 1);
  const double first = x[0] * y[0] + x1.dot(y1);
  Segment(out + 1, dim - 1) = x[0] * y1 + y[0] * x1;
  out[0] = first;
}

// out = lambda \ d: the y with lambda o y = d.
void jordan_divide(const double *lambda, const double *d, double *out, int dim) {
  ConstSegment l1(lambda + 1, dim - 1), d1(d + 1, dim - 1);
  const double rho = residual(lambda, dim);
  const double y0 = (lambda[0] * d[0] - l1.dot(d1)) / rho;
  Segment(out + 1, dim - 1) = (d1 - y0 * l1) / lambda[0];
  out[0] = y0;
}

// p = (base + alpha W^-1 ds) o (base + alpha W dz) for one cone with scaling (w, eta), base zero
// where it is null: a predicted step's scaled complementarity, or its second-order term alone.
// a and c are the work of the two factors.
void scaled_product(const double *w, double eta, const double *base, double alpha, const double *ds,
                    const double *dz, std::vector<double> &a, std::vector<double> &c,
                    std::vector<double> &p, int dim) {
  a.resize(static_cast<size_t>(dim));
  c.resize(a.size());
  p.resize(a.size());
  apply_w(w, eta, ds, a.data(), dim, true);
  apply_w(w, eta, dz, c.data(), dim, false);
  if (base != nullptr) {
    for (int i = 0; i < dim; ++i) {
      a[i] = base[i] + alpha * a[i];
      c[i] = base[i] + alpha * c[i];
    }
  }
  jordan_product(a.data(), c.data(), p.data(), dim);
}

// The Nesterov-Todd scaling of (s, z), both inside: with s~ = s / sqrt(s'Js) and z~ likewise,
// w = (s~ + J z~) / (2 gamma), gamma^2 = (1 + s~'z~) / 2, and eta = (s'Js / z'Jz)^(1/4).
bool update(const double *s, const double *z, int dim, double *w, double &eta, double *lambda) {
  const double rs = residual(s, dim), rz = residual(z, dim);
  if (!(rs > 0.0 && rz > 0.0 && s[0] > 0.0 && z[0] > 0.0)) return false;
  const double ns = std::sqrt(rs), nz = std::sqrt(rz);
  ConstSegment sv(s, dim), zv(z, dim);
  const double gamma = std::sqrt(0.5 * (1.0 + sv.dot(zv) / (ns * nz)));
  Segment w1(w + 1, dim - 1);
  w1 = (sv.tail(dim - 1) / ns - zv.tail(dim - 1) / nz) / (2.0 * gamma);
  // w'Jw = 1 exactly, rather than through the rounding of w0's own sum.
  w[0] = std::sqrt(1.0 + w1.squaredNorm());
  eta = std::sqrt(ns / nz);
  apply_w(w, eta, z, lambda, dim, false);
  return true;
}

double step_length(const double *x, const double *dx, int dim, double limit) {
  ConstSegment x1(x + 1, dim - 1), d1(dx + 1, dim - 1);
  const double a = dx[0] * dx[0] - d1.squaredNorm();
  const double b = 2.0 * (x[0] * dx[0] - x1.dot(d1));
  const double c = std::max(0.0, residual(x, dim));
  if (c == 0.0) return 0.0;
  // t itself stays nonnegative: where the line only touches the cone (its tip, or one row), the
  // quadratic's double root can round away.
  if (dx[0] < 0.0) limit = std::min(limit, -x[0] / dx[0]);
  return first_positive_root(a, b, c, limit);
}

}  // namespace second_order

}  // namespace

Cones::Cones(const std::vector<Cone> &cones) {
  for (const Cone &cone : cones) {
    Block b{cone.kind, rows_, cone.dim};
    if (cone.kind == ConeKind::kSecondOrder && cone.dim > kDenseSocMax) {
      b.extra = extra_rows_;
      extra_rows_ += 2;
    }
    if (cone.kind == ConeKind::kNonnegative) degree_ += cone.dim;
    if (cone.kind == ConeKind::kSecondOrder) degree_ += 1;
    rows_ += cone.dim;
    blocks_.push_back(b);
  }
  w_ = Vector::Zero(rows_);
  lambda_ = Vector::Zero(rows_);
  for (Block &b : blocks_)
    if (b.kind == ConeKind::kSecondOrder) {
      w_[b.start] = 1.0;
      soc_expansion(b, w_.data() + b.start);
    } else if (b.kind == ConeKind::kNonnegative) {
      w_.segment(b.start, b.dim).setOnes();
    }
}

void Cones::shift_inside(Vector &v, bool dual) const {
  for (const Block &b : blocks_) {
    double *x = v.data() + b.start;
    switch (b.kind) {
      case ConeKind::kZero:
        if (!dual) Segment(x, b.dim).setZero();
        break;
      case ConeKind::kNonnegative:
        nonnegative::shift(x, b.dim);
        break;
      case ConeKind::kSecondOrder:
        second_order::shift(x, b.dim);
        break;
    }
  }
}

bool Cones::update_scaling(const Vector &s, const Vector &z) {
  for (Block &b : blocks_) {
    const int k = b.start;
    switch (b.kind) {
      case ConeKind::kZero:
        break;
      case ConeKind::kNonnegative:
        if (!nonnegative::update(s.data() + k, z.data() + k, b.dim, w_.data() + k,
                                 lambda_.data() + k))
          return false;
        break;
      case ConeKind::kSecondOrder:
        if (!second_order::update(s.data() + k, z.data() + k, b.dim, w_.data() + k, b.eta,
                                  lambda_.data() + k))
          return false;
        if (b.extra >= 0) soc_expansion(b, w_.data() + k);
        break;
    }
  }
  return true;
}

// W^2 / eta^2 = 2 w w' - J = D + u u' - v v' where D - v v' stays positive definite, so that the
// expanded KKT matrix stays quasidefinite: the extra row of u joins the columns' group (+eta^2 on
// its diagonal), that of v the rows' group (-eta^2). With |w|^2 = w0^2 + |w1|^2 = 2 w0^2 - 1, the
// choice d = 1 / (2 |w|^2), u0 = sqrt(|w|^2 - d), u1 = 2 w0 / u0, v1^2 = u1^2 - 2 meets the
// entries of W^2 and keeps v1^2 |w1|^2 < 1.
void Cones::soc_expansion(Block &b, const double *w) {
  const double w0 = w[0];
  const double wsq = 2.0 * w0 * w0 - 1.0;
  b.d = 0.5 / wsq;
  b.u0 = std::sqrt(wsq - b.d);
  b.u1 = 2.0 * w0 / b.u0;
  // u1^2 - 2 without its cancellation.
  b.v1 = std::sqrt((2.0 + 2.0 * b.d) / (wsq - b.d));
}

void Cones::lambda_squared(Vector &out) const {
  out.resize(rows_);
  for (const Block &b : blocks_) {
    const int k = b.start;
    switch (b.kind) {
      case ConeKind::kZero:
        out.segment(k, b.dim).setZero();
        break;
      case ConeKind::kNonnegative:
        out.segment(k, b.dim) = lambda_.segment(k, b.dim).array().square();
        break;
      case ConeKind::kSecondOrder:
        second_order::jordan_product(lambda_.data() + k, lambda_.data() + k, out.data() + k, b.dim);
        break;
    }
  }
}

double Cones::centrality(double mu) const {
  double worst = std::numeric_limits<double>::infinity();
  for (const Block &b : blocks_) {
    const int k = b.start;
    switch (b.kind) {
      case ConeKind::kZero:
        break;
      case ConeKind::kNonnegative:
        if (b.dim > 0)
          worst = std::min(worst, lambda_.segment(k, b.dim).array().square().minCoeff());
        break;
      case ConeKind::kSecondOrder: {
        const double low = lambda_[k] - ConstSegment(lambda_.data() + k + 1, b.dim - 1).norm();
        worst = std::min(worst, low * low);
        break;
      }
    }
  }
  return worst / mu;
}

void Cones::add_correction(Vector &out, const Vector &ds, const Vector &dz, double shift) const {
  std::vector<double> a, c, p;
  for (const Block &b : blocks_) {
    const int k = b.start;
    switch (b.kind) {
      case ConeKind::kZero:
        break;
      case ConeKind::kNonnegative:
        // (ds / w) o (w dz) = ds o dz
        out.segment(k, b.dim).array() +=
            ds.segment(k, b.dim).array() * dz.segment(k, b.dim).array() - shift;
        break;
      case ConeKind::kSecondOrder: {
        second_order::scaled_product(w_.data() + k, b.eta, nullptr, 1.0, ds.data() + k,
                                     dz.data() + k, a, c, p, b.dim);
        out.segment(k, b.dim) += ConstSegment(p.data(), b.dim);
        out[k] -= shift;
        break;
      }
    }
  }
}

double into_band(double e, double low, double high) {
  if (e < low) return low - e;
  if (e > high) return std::max(high - e, -high);
  return 0.0;
}

void Cones::centring_correction(const Vector &ds, const Vector &dz, double alpha, double low,
                                double high, Vector &out) const {
  out.setZero(rows_);
  std::vector<double> a, c, p;
  for (const Block &b : blocks_) {
    const int k = b.start;
    switch (b.kind) {
      case ConeKind::kZero:
        break;
      case ConeKind::kNonnegative:
        for (int i = k; i < k + b.dim; ++i) {
          const double e =
              (lambda_[i] + alpha * ds[i] / w_[i]) * (lambda_[i] + alpha * w_[i] * dz[i]);
          out[i] = -into_band(e, low, high);
        }
        break;
      case ConeKind::kSecondOrder: {
        second_order::scaled_product(w_.data() + k, b.eta, lambda_.data() + k, alpha, ds.data() + k,
                                     dz.data() + k, a, c, p, b.dim);
        // p's eigenvalues p0 -+ |p1| along the frame (1, -+u) / 2, u = p1 / |p1|: each moved
        // into the band alone.
        ConstSegment tail(p.data() + 1, b.dim - 1);
        const double norm = tail.norm();
        const double lower = into_band(p[0] - norm, low, high);
        const double upper = into_band(p[0] + norm, low, high);
        out[k] = -0.5 * (lower + upper);
        if (norm > 0.0)
          Segment(out.data() + k + 1, b.dim - 1) = (-0.5 * (upper - lower) / norm) * tail;
        break;
      }
    }
  }
}

void Cones::scaled_shift(const Vector &d, Vector &out) const {
  out.resize(rows_);
  std::vector<double> y;
  for (const Block &b : blocks_) {
    const int k = b.start;
    switch (b.kind) {
      case ConeKind::kZero:
        out.segment(k, b.dim).setZero();
        break;
      case ConeKind::kNonnegative:
        out.segment(k, b.dim) = w_.segment(k, b.dim).cwiseProduct(
            d.segment(k, b.dim).cwiseQuotient(lambda_.segment(k, b.dim)));
        break;
      case ConeKind::kSecondOrder:
        y.resize(static_cast<size_t>(b.dim));
        second_order::jordan_divide(lambda_.data() + k, d.data() + k, y.data(), b.dim);
        second_order::apply_w(w_.data() + k, b.eta, y.data(), out.data() + k, b.dim, false);
        break;
    }
  }
}

void Cones::clear_zero_rows(Vector &v) const {
  for (const Block &b : blocks_)
    if (b.kind == ConeKind::kZero) v.segment(b.start, b.dim).setZero();
}

void Cones::multiply_h(const Vector &v, Vector &out) const {
  out.resize(rows_);
  for (const Block &b : blocks_) {
    const int k = b.start;
    switch (b.kind) {
      case ConeKind::kZero:
        out.segment(k, b.dim).setZero();
        break;
      case ConeKind::kNonnegative:
        out.segment(k, b.dim) =
            w_.segment(k, b.dim).array().square().matrix().cwiseProduct(v.segment(k, b.dim));
        break;
      case ConeKind::kSecondOrder:
        second_order::apply_w_squared(w_.data() + k, b.eta, v.data() + k, out.data() + k, b.dim);
        break;
    }
  }
}

double Cones::step_length(const Vector &s, const Vector &ds, const Vector &z, const Vector &dz,
                          double limit) const {
  for (const Block &b : blocks_) {
    const int k = b.start;
    switch (b.kind) {
      case ConeKind::kZero:
        break;
      case ConeKind::kNonnegative:
        limit = nonnegative::step_length(s.data() + k, ds.data() + k, b.dim, limit);
        limit = nonnegative::step_length(z.data() + k, dz.data() + k, b.dim, limit);
        break;
      case ConeKind::kSecondOrder:
        limit = second_order::step_length(s.data() + k, ds.data() + k, b.dim, limit);
        limit = second_order::step_length(z.data() + k, dz.data() + k, b.dim, limit);
        break;
    }
  }
  return limit;
}

std::vector<std::pair<int, int>> Cones::kkt_pattern() const {
  std::vector<std::pair<int, int>> places;
  for (const Block &b : blocks_) {
    const int k = b.start;
    if (b.kind == ConeKind::kSecondOrder && b.extra < 0) {
      for (int j = 0; j < b.dim; ++j)
        for (int i = 0; i <= j; ++i) places.emplace_back(k + i, k + j);
      continue;
    }
    for (int i = 0; i < b.dim; ++i) places.emplace_back(k + i, k + i);
    if (b.extra < 0) continue;
    // The columns of u and v: the cone's rows, then their own diagonal.
    for (int x = 0; x < 2; ++x) {
      const int col = rows_ + b.extra + x;
      for (int i = x; i < b.dim; ++i) places.emplace_back(k + i, col);  // v has no first term
      places.emplace_back(col, col);
    }
  }
  return places;
}

void Cones::soc_kkt_values(const Block &b, const double *w, double *&out) {
  const double eta2 = b.eta * b.eta;
  if (b.extra < 0) {
    // -W^2 = -eta^2 (2 w w' - J), the upper triangle by columns.
    for (int j = 0; j < b.dim; ++j)
      for (int i = 0; i <= j; ++i) {
        double h = 2.0 * w[i] * w[j];
        if (i == j) h += i == 0 ? -1.0 : 1.0;
        *out++ = -eta2 * h;
      }
    return;
  }
  *out++ = -eta2 * b.d;
  for (int i = 1; i < b.dim; ++i) *out++ = -eta2;
  *out++ = eta2 * b.u0;
  for (int i = 1; i < b.dim; ++i) *out++ = eta2 * b.u1 * w[i];
  *out++ = eta2;
  for (int i = 1; i < b.dim; ++i) *out++ = eta2 * b.v1 * w[i];
  *out++ = -eta2;
}

void Cones::kkt_values(double *out, bool identity) const {
  std::vector<double> e;
  for (const Block &b : blocks_) {
    const int k = b.start;
    switch (b.kind) {
      case ConeKind::kZero:
        for (int i = 0; i < b.dim; ++i) *out++ = 0.0;
        break;
      case ConeKind::kNonnegative:
        for (int i = 0; i < b.dim; ++i) *out++ = identity ? -1.0 : -w_[k + i] * w_[k + i];
        break;
      case ConeKind::kSecondOrder: {
        if (!identity) {
          soc_kkt_values(b, w_.data() + k, out);
          break;
        }
        // W = I: eta = 1, w = e.
        Block unit = b;
        unit.eta = 1.0;
        e.assign(static_cast<size_t>(b.dim), 0.0);
        e[0] = 1.0;
        soc_expansion(unit, e.data());
        soc_kkt_values(unit, e.data(), out);
        break;
      }
    }
  }
}

void Cones::kkt_scales(double *out, bool identity) const {
  for (const Block &b : blocks_) {
    double *row = out + b.start;
    switch (b.kind) {
      case ConeKind::kZero:
        std::fill(row, row + b.dim, 0.0);
        break;
      case ConeKind::kNonnegative:
        for (int i = 0; i < b.dim; ++i) row[i] = identity ? 1.0 : w_[b.start + i];
        break;
      case ConeKind::kSecondOrder: {
        const double eta = identity ? 1.0 : b.eta;
        std::fill(row, row + b.dim, eta);
        if (b.extra >= 0) std::fill(out + rows_ + b.extra, out + rows_ + b.extra + 2, eta);
        break;
      }
    }
  }
}

std::vector<signed char> Cones::extra_signs() const {
  std::vector<signed char> signs;
  for (const Block &b : blocks_)
    if (b.extra >= 0) {
      signs.push_back(1);
      signs.push_back(-1);
    }
  return signs;
}

}  // namespace vln::conic
