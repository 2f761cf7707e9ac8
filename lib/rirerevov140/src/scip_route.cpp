// Which engine solves a model: HiGHS takes LP, MIP and convex continuous QP, SCIP the rest.
#include <algorithm>
#include <cmath>
#include <numeric>
#include <unordered_map>
#include <vector>

#include "scip_api.hpp"
#include "scip_solve.hpp"

namespace vln {
namespace {

int find_root(std::vector<int> &parent, int i) {
  while (parent[static_cast<size_t>(i)] != i) {
    int &p = parent[static_cast<size_t>(i)];
    p = parent[static_cast<size_t>(p)];
    i = p;
  }
  return i;
}

// Whether the symmetric matrix (dense, n x n, row-major) is positive semidefinite: a Cholesky
// factorisation of A + delta I, delta a tiny multiple of the largest entry, so that singular
// semidefinite matrices such as that of (x - y)^2 pass and any clearly negative curvature fails.
bool semidefinite(std::vector<double> &a, size_t n) {
  double scale = 0.0;
  for (double v : a) scale = std::max(scale, std::fabs(v));
  if (scale == 0.0) return true;
  // Diagonal dominance with a nonnegative diagonal proves it at once (Gershgorin), which covers
  // separable and most banded objectives without the cubic factorisation.
  bool dominant = true;
  for (size_t i = 0; i < n && dominant; ++i) {
    double off = 0.0;
    for (size_t j = 0; j < n; ++j) off += j == i ? 0.0 : std::fabs(a[i * n + j]);
    dominant = a[i * n + i] >= off;
  }
  if (dominant) return true;
  double delta = 1e-9 * scale * static_cast<double>(n);
  for (size_t i = 0; i < n; ++i) a[i * n + i] += delta;
  for (size_t j = 0; j < n; ++j) {
    double d = a[j * n + j];
    for (size_t k = 0; k < j; ++k) d -= a[j * n + k] * a[j * n + k];
    if (!(d > 0.0)) return false;
    double l = std::sqrt(d);
    a[j * n + j] = l;
    for (size_t i = j + 1; i < n; ++i) {
      double s = a[i * n + j];
      for (size_t k = 0; k < j; ++k) s -= a[i * n + k] * a[j * n + k];
      a[i * n + j] = s / l;
    }
  }
  return true;
}

}  // namespace

bool quadratic_objective_is_convex(const Model &m) {
  // Terms v x_i x_j; the Hessian splits into blocks of columns linked by terms, each tested on
  // its own, so separable and block-structured objectives stay cheap.
  std::unordered_map<int, int> slot;  // column -> local index
  std::vector<int> cols;
  auto local = [&](int j) {
    auto [it, added] = slot.emplace(j, static_cast<int>(cols.size()));
    if (added) cols.push_back(j);
    return it->second;
  };
  struct HessianEntry {
    int a, b;
    double v;
  };
  std::vector<HessianEntry> terms;
  double sign = m.sense == VLN_MAXIMIZE ? -1.0 : 1.0;  // a maximised objective must be concave
  for (size_t k = 0; k < m.q_val.size(); ++k)
    if (m.q_val[k] != 0.0)
      terms.push_back({local(m.q_row[k]), local(m.q_col[k]), sign * m.q_val[k]});
  std::vector<int> parent(cols.size());
  std::iota(parent.begin(), parent.end(), 0);
  for (const HessianEntry &t : terms)
    parent[static_cast<size_t>(find_root(parent, t.a))] = find_root(parent, t.b);
  std::unordered_map<int, std::vector<int>> blocks;  // root -> members (local indices)
  for (int i = 0; i < static_cast<int>(cols.size()); ++i) blocks[find_root(parent, i)].push_back(i);
  std::unordered_map<int, std::vector<HessianEntry>> block_terms;
  for (const HessianEntry &t : terms) block_terms[find_root(parent, t.a)].push_back(t);
  std::vector<int> pos(cols.size());
  for (auto &[root, members] : blocks) {
    size_t n = members.size();
    for (size_t i = 0; i < n; ++i) pos[static_cast<size_t>(members[i])] = static_cast<int>(i);
    std::vector<double> h(n * n, 0.0);
    for (const HessianEntry &t : block_terms[root]) {
      size_t a = static_cast<size_t>(pos[static_cast<size_t>(t.a)]);
      size_t b = static_cast<size_t>(pos[static_cast<size_t>(t.b)]);
      // x'Hx / 2 = sum v x_a x_b: a square term puts 2v on the diagonal, a cross term v on both
      // off-diagonal places.
      if (a == b) {
        h[a * n + a] += 2.0 * t.v;
      } else {
        h[a * n + b] += t.v;
        h[b * n + a] += t.v;
      }
    }
    if (!semidefinite(h, n)) return false;
  }
  return true;
}

const char *scip_feature(const Model &m) {
  if (m.qconstrs.committed > 0) return "quadratic constraints";
  if (m.sos.committed > 0) return "SOS constraints";
  if (m.genconstrs.committed > 0) return "general constraints";
  if (m.nlconstrs.committed > 0) return "nonlinear constraints";
  if (!m.nl_obj.empty()) return "a nonlinear objective";
  for (int j = 0; j < m.cols.committed; ++j)
    if (m.cols.items[static_cast<size_t>(j)].pwl) return "piecewise-linear objectives";
  if (model_is_qp(m)) {
    if (model_is_mip(m))
      return "a quadratic objective together with integer or semi-continuous variables";
    if (!quadratic_objective_is_convex(m)) return "a nonconvex quadratic objective";
  }
  return nullptr;
}

void require_scip(const char *feature) {
  std::string why;
  if (scip::library(&why) == nullptr)
    fail(VLN_ERROR_NOT_SUPPORTED,
         "Unable to solve the model: it has %s, which need the SCIP solver, and the SCIP "
         "library could not be loaded: %s",
         feature, why.c_str());
}

}  // namespace vln
