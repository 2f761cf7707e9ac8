// The conic engine's sparse LDL' factorisation: Eigen's approximate minimum degree ordering,
// postordered; supernodes (relaxed); a left-looking supernodal numeric factorisation whose
// updates and diagonal blocks are dense matrix products; dynamic regularisation of the pivots.
#include "conic_ldl.hpp"

#include <Eigen/Dense>
#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <memory>
#include <piqp/sparse/ordering.hpp>
#include <piqp/sparse/utils.hpp>
#include <type_traits>

namespace vln::conic {
namespace {

using Matrix = Eigen::MatrixXd;
using Stride = Eigen::OuterStride<>;
using BlockMap = Eigen::Map<Matrix, 0, Stride>;
using ConstBlockMap = Eigen::Map<const Matrix, 0, Stride>;

// Relaxed supernodes: a child joins its parent where the merged supernode has at most
// kRelax[k].columns columns and a share of explicit zeros below kRelax[k].zeros, or any size with
// a share below kRelaxAnyZeros. The solves, some ten a step with their refinement, go over every
// zero stored: with all zeros allowed up to 4 columns and 0.8 up to 16, a 24,000-bus feeder's
// engine took 12.6 s, with these 9.5 s. Stricter still (0.25, 0.1) gains little more, and the sums
// of the factor run in another order each time: an earlier, stricter set left the last iterations
// of thin caps and power-flow relaxations, held to a hundredth of the tolerances, at reduced
// tolerances.
struct Relax {
  int columns;
  double zeros;
};
constexpr Relax kRelax[] = {{4, 0.5}, {16, 0.3}, {48, 0.1}};
constexpr double kRelaxAnyZeros = 0.05;
// The columns of a panel of a diagonal block's factorisation, and of the chunks of the dense
// products between two stop questions (at most some 10^8 multiply-adds each).
constexpr int kPanel = 64;
// The solves and updates take supernodes of up to this many columns by plain loops.
constexpr int kNarrow = 8;
constexpr int kChunk = 256;
// The updates of a supernode from descendants that cover at least this share of it are gathered,
// up to kBatchColumns columns, into one dense matrix product; the supernode must have at least
// kBatchArea places for it to pay.
constexpr double kBatchShare = 0.25;
constexpr int kBatchColumns = 256;
constexpr long kBatchArea = 4096;
// Others are gathered too where scattering them would cost more: a place scattered, not among
// consecutive ones, costs as much as kScatterCost multiply-adds of a dense product.
constexpr double kScatterCost = 6.0;
// The numeric factorisation and the solves ask the stop question every so many multiply-adds;
// zeroing a place of a block counts as kZeroingWork of them, a solve as two for each place of L.
constexpr double kFlopsBetweenQuestions = 1 << 25;
constexpr double kZeroingWork = 16.0;

// Counts work and asks the stop question (piqp::ask_stop) when enough has been done.
struct WorkClock {
  double flops = 0.0;
  void add(double f) {
    flops += f;
    if (flops >= kFlopsBetweenQuestions) {
      flops = 0.0;
      piqp::ask_stop();
    }
  }
};

}  // namespace

struct Ldl::Impl {
  int n = 0;
  piqp::sparse::AMDOrdering<int> ordering;  // P[k]: the given index of pivot k
  // The permuted upper triangle's pattern, and where each given entry lands in it.
  SparseMatrix permuted;
  Eigen::VectorXi to_permuted;
  // Supernode s holds the pivots first[s] .. first[s + 1] - 1; below its diagonal block the rows
  // rows[row_start[s] ..] (sorted); its values a column-major block of (width + rows) x width at
  // values[block_start[s]].
  int supernodes = 0;
  std::vector<int> first, row_start, rows, supernode_of;
  std::vector<long> block_start;
  std::unique_ptr<double[]> values;  // left unset until each factorisation writes its blocks
  // By supernode, from entry_start[s]: the values of the given entries it takes and their places
  // in its block. The given entries' values at the last factorisation, and where each is kept in
  // `assembled`: most of a KKT matrix is the same from one factorisation to the next, and only
  // the values that changed are gathered again (read in the given order, they would be read
  // from all over the matrix for each supernode).
  std::vector<int> entry_start, slot;
  std::vector<long> offsets;
  std::vector<double> assembled, last_given;
  bool values_taken = false;  // by a factorisation since the analysis
  Vector D;
  std::vector<signed char> sign;  // by pivot
  bool finite = true;             // every pivot of the last factorisation finite
  // A factorisation set aside (Ldl::swap_kept): its blocks, pivots and finiteness.
  std::unique_ptr<double[]> kept_values;
  Vector kept_D;
  bool kept_finite = true;
  // Work of the numeric factorisation and the solves.
  // relative: by row, its place in the supernode at hand; head and link: the descendants waiting
  // for each supernode, next_row their first row there; batch_x, batch_y: gathered updates.
  // places: a narrow update's rows by their places in its target.
  std::vector<int> relative, head, link, next_row, places;
  Matrix batch_x, batch_y, update;
  int batched = 0;
  mutable Vector work, gather;
  // The solves' work since the last question: the interior point solves the system three times an
  // iteration, each refined by up to ten more solves, which on a large factor take longer between
  // them than the factorisation does between its own questions.
  mutable WorkClock solve_clock;

  void analyse(const SparseMatrix &upper);
  int factor(const double *given, double eps, double delta, int most);
  void solve(Vector &x, const double *scale) const;
  void solve_in_order(double *y) const;
  void swap_kept();

 private:
  void order(const SparseMatrix &upper);
  void find_supernodes(const std::vector<int> &parent, const std::vector<int> &count);
  void find_rows(const std::vector<int> &parent);
  void map_entries();
  int width(int s) const { return first[s + 1] - first[s]; }
  int below(int s) const { return row_start[s + 1] - row_start[s]; }
  void take_values(const double *given, WorkClock &clock);
  void assemble(int t, WorkClock &clock);
  void apply_updates(int t, WorkClock &clock);
  void gather_columns(int s, int t, int p, int q);
  void flush(int t, WorkClock &clock);
  bool gathered_pays(int s, int p, int nr, int nk, int ld, int w) const;
  void wait_for(int s, int target);
  void update_from(int s, int target, int p, int q, WorkClock &clock);
  int factor_block(int s, double eps, double delta, WorkClock &clock);
};

namespace {

// The elimination tree of the symmetric matrix whose upper triangle (by columns) is given.
std::vector<int> elimination_tree(const SparseMatrix &upper) {
  const int n = static_cast<int>(upper.cols());
  std::vector<int> parent(n, -1), ancestor(n, -1);
  for (int k = 0; k < n; ++k)
    for (SparseMatrix::InnerIterator it(upper, k); it; ++it) {
      int i = static_cast<int>(it.index());
      while (i != -1 && i < k) {
        const int next = ancestor[i];
        ancestor[i] = k;
        if (next == -1) parent[i] = k;
        i = next;
      }
    }
  return parent;
}

// The tree's nodes in postorder (children before parents, each subtree contiguous).
std::vector<int> postorder(const std::vector<int> &parent) {
  const int n = static_cast<int>(parent.size());
  std::vector<int> child_head(n, -1), sibling(n, -1), order, stack;
  order.reserve(n);
  for (int j = n - 1; j >= 0; --j)
    if (parent[j] != -1) {
      sibling[j] = child_head[parent[j]];
      child_head[parent[j]] = j;
    }
  for (int root = 0; root < n; ++root) {
    if (parent[root] != -1) continue;
    stack.push_back(root);
    while (!stack.empty()) {
      const int j = stack.back();
      if (child_head[j] != -1) {
        const int c = child_head[j];
        child_head[j] = sibling[c];
        stack.push_back(c);
      } else {
        stack.pop_back();
        order.push_back(j);
      }
    }
  }
  return order;
}

// The number of entries below the diagonal of each column of L, by the row subtrees.
std::vector<int> column_counts(const SparseMatrix &upper, const std::vector<int> &parent) {
  const int n = static_cast<int>(upper.cols());
  std::vector<int> count(n, 0), flag(n, -1);
  long steps = 0;
  for (int k = 0; k < n; ++k) {
    flag[k] = k;
    for (SparseMatrix::InnerIterator it(upper, k); it; ++it)
      for (int i = static_cast<int>(it.index()); i < k && flag[i] != k; i = parent[i]) {
        ++count[i];
        flag[i] = k;
        if (++steps % (long{1} << 22) == 0) piqp::ask_stop();
      }
  }
  return count;
}

}  // namespace

void Ldl::Impl::order(const SparseMatrix &upper) {
  ordering.init(upper);
  piqp::ask_stop();
  // Postordered, a supernode's pivots are consecutive.
  SparseMatrix first_pass;
  piqp::sparse::permute_sparse_symmetric_matrix(upper, first_pass, ordering);
  const std::vector<int> post = postorder(elimination_tree(first_pass));
  Eigen::VectorXi amd = ordering.P;
  for (int k = 0; k < n; ++k) ordering.P[k] = amd[post[k]];
  for (int k = 0; k < n; ++k) ordering.P_inv[ordering.P[k]] = k;
  piqp::ask_stop();
  to_permuted = piqp::sparse::permute_sparse_symmetric_matrix(upper, permuted, ordering);
}

void Ldl::Impl::find_supernodes(const std::vector<int> &parent, const std::vector<int> &count) {
  // Fundamental supernodes: j + 1 continues j's where it is j's parent, its only child, and its
  // column has the same rows but j + 1.
  std::vector<int> children(n, 0);
  for (int j = 0; j < n; ++j)
    if (parent[j] != -1) ++children[parent[j]];
  std::vector<int> start;
  for (int j = 0; j < n; ++j)
    if (j == 0 || parent[j - 1] != j || children[j] != 1 || count[j - 1] != count[j] + 1)
      start.push_back(j);
  start.push_back(n);
  // Relaxed: a supernode takes in the one just before it where that is its child (the last one,
  // in postorder) and the explicit zeros stay few.
  std::vector<int> merged = {0};
  std::vector<double> zeros = {0.0};
  for (size_t s = 1; s + 1 < start.size(); ++s) {
    const int f = merged.back(), mid = start[s], l = start[s + 1] - 1;
    const bool child = parent[mid - 1] >= mid && parent[mid - 1] <= l;
    const double w_child = mid - f, w_parent = l - mid + 1;
    const double r_child = count[mid - 1], r_parent = count[l];
    const double added = w_child * (w_parent + r_parent - r_child);
    const double z = zeros.back() + added;
    const double w = w_child + w_parent;
    const double stored = w * (w + 1) / 2 + w * r_parent;
    bool join = false;
    if (child) {
      for (const Relax &r : kRelax)
        if (w <= r.columns && z < r.zeros * stored) join = true;
      if (z < kRelaxAnyZeros * stored) join = true;
    }
    if (join) {
      zeros.back() = z;
    } else {
      merged.push_back(mid);
      zeros.push_back(0.0);
    }
  }
  merged.push_back(n);
  first = merged;
  supernodes = static_cast<int>(first.size()) - 1;
  supernode_of.assign(n, 0);
  for (int s = 0; s < supernodes; ++s)
    for (int j = first[s]; j < first[s + 1]; ++j) supernode_of[j] = s;
}

void Ldl::Impl::find_rows(const std::vector<int> &parent) {
  // The rows below supernode s: those of its columns in the lower triangle of the matrix and of
  // its children's supernodes, beyond its last column.
  const SparseMatrix lower = permuted.transpose();
  std::vector<std::vector<int>> children(supernodes);
  for (int s = 0; s < supernodes; ++s) {
    const int up = parent[first[s + 1] - 1];
    if (up != -1) children[supernode_of[up]].push_back(s);
  }
  std::vector<int> mark(n, -1);
  row_start.assign(supernodes + 1, 0);
  rows.clear();
  for (int s = 0; s < supernodes; ++s) {
    const int last = first[s + 1] - 1;
    const size_t begin = rows.size();
    auto take = [&](int r) {
      if (r > last && mark[r] != s) {
        mark[r] = s;
        rows.push_back(r);
      }
    };
    for (int j = first[s]; j <= last; ++j)
      for (SparseMatrix::InnerIterator it(lower, j); it; ++it) take(static_cast<int>(it.index()));
    for (int c : children[s])
      for (int k = row_start[c]; k < row_start[c + 1]; ++k) take(rows[static_cast<size_t>(k)]);
    std::sort(rows.begin() + static_cast<long>(begin), rows.end());
    row_start[s + 1] = static_cast<int>(rows.size());
    if (s % 1024 == 0) piqp::ask_stop();
  }
}

void Ldl::Impl::map_entries() {
  block_start.assign(supernodes + 1, 0);
  for (int s = 0; s < supernodes; ++s)
    block_start[s + 1] = block_start[s] + static_cast<long>(width(s) + below(s)) * width(s);
  values.reset(new double[static_cast<size_t>(block_start[supernodes])]);
  // Entry (i, j), i <= j, of the permuted upper triangle is L's (j, i): in column i's supernode,
  // at row j within it; its place in that supernode's block.
  std::vector<long> permuted_place(static_cast<size_t>(permuted.nonZeros()));
  std::vector<int> permuted_owner(permuted_place.size());
  for (int j = 0; j < n; ++j)
    for (int k = permuted.outerIndexPtr()[j]; k < permuted.outerIndexPtr()[j + 1]; ++k) {
      const int i = permuted.innerIndexPtr()[k], s = supernode_of[i];
      int local = j - first[s];
      if (j >= first[s + 1]) {
        const auto b = rows.begin() + row_start[s], e = rows.begin() + row_start[s + 1];
        local = width(s) + static_cast<int>(std::lower_bound(b, e, j) - b);
      }
      permuted_place[static_cast<size_t>(k)] =
          static_cast<long>(i - first[s]) * (width(s) + below(s)) + local;
      permuted_owner[static_cast<size_t>(k)] = s;
    }
  // By supernode: the given entries it takes and their places within its block.
  const size_t entries_given = static_cast<size_t>(to_permuted.size());
  std::vector<int> owner(entries_given);
  entry_start.assign(supernodes + 1, 0);
  for (size_t k = 0; k < entries_given; ++k) {
    owner[k] = permuted_owner[static_cast<size_t>(to_permuted[static_cast<Eigen::Index>(k)])];
    ++entry_start[owner[k] + 1];
  }
  for (int s = 0; s < supernodes; ++s) entry_start[s + 1] += entry_start[s];
  slot.assign(entries_given, 0);
  offsets.assign(entries_given, 0);
  std::vector<int> at(entry_start.begin(), entry_start.end() - 1);
  for (size_t k = 0; k < entries_given; ++k) {
    const int s = owner[k];
    slot[k] = at[s]++;
    offsets[static_cast<size_t>(slot[k])] =
        permuted_place[static_cast<size_t>(to_permuted[static_cast<Eigen::Index>(k)])];
  }
  assembled.assign(entries_given, 0.0);
  last_given.assign(entries_given, 0.0);
  values_taken = false;
}

void Ldl::Impl::analyse(const SparseMatrix &upper) {
  n = static_cast<int>(upper.rows());
  if (n == 0) {
    supernodes = 0;
    first = {0};
    return;
  }
  order(upper);
  piqp::ask_stop();
  const std::vector<int> parent = elimination_tree(permuted);
  const std::vector<int> count = column_counts(permuted, parent);
  find_supernodes(parent, count);
  find_rows(parent);
  piqp::ask_stop();
  map_entries();
  D.resize(n);
  sign.assign(n, 1);
  relative.assign(n, 0);
  head.assign(supernodes, -1);
  link.assign(supernodes, -1);
  next_row.assign(supernodes, 0);
  int most_below = 0, most_width = 0;
  for (int s = 0; s < supernodes; ++s) {
    most_below = std::max(most_below, below(s));
    most_width = std::max(most_width, width(s));
  }
  work.resize(n);
  gather.resize(most_below);
  places.assign(static_cast<size_t>(most_below), 0);
}

namespace {

// Calls fn(std::integral_constant<int, w>) for a narrow supernode's width w (1 to kNarrow): its
// loops over the supernode's columns then unroll (a tree's supernodes are mostly a column or a
// few, and loops of a few steps whose count changes from one supernode to the next took a
// quarter of a 10,000-bus feeder's solves).
template <class Fn>
void by_width(int w, Fn &&fn) {
  static_assert(kNarrow == 8, "by_width dispatches widths 1 to 8");
  switch (w) {
    case 1:
      return fn(std::integral_constant<int, 1>{});
    case 2:
      return fn(std::integral_constant<int, 2>{});
    case 3:
      return fn(std::integral_constant<int, 3>{});
    case 4:
      return fn(std::integral_constant<int, 4>{});
    case 5:
      return fn(std::integral_constant<int, 5>{});
    case 6:
      return fn(std::integral_constant<int, 6>{});
    case 7:
      return fn(std::integral_constant<int, 7>{});
    default:
      return fn(std::integral_constant<int, 8>{});
  }
}

// A narrow supernode's update (W columns, W known when compiled so that the loops over them
// unroll) of a target block of leading dimension ld: ls its rows' values from the first row
// below that reaches the target (lds apart by column), ds its pivots, at those rows' places in
// the target (nr of them, the first nk within its columns). Each place's term is summed over the
// columns in their order and subtracted where it lands.
template <int W>
void narrow_update(const double *ls, int lds, const double *ds, const int *at, int nr, int nk,
                   double *f, int ld) {
  for (int a = 0; a < nk; ++a) {
    double m[W];
    for (int k = 0; k < W; ++k) m[k] = ls[a + static_cast<long>(k) * lds] * ds[k];
    double *col = f + static_cast<long>(at[a]) * ld;
    for (int b = a; b < nr; ++b) {
      double sum = ls[b] * m[0];
      for (int k = 1; k < W; ++k) sum += ls[b + static_cast<long>(k) * lds] * m[k];
      col[at[b]] -= sum;
    }
  }
}

}  // namespace

// Subtracts supernode s's update of supernode `target`: L_R D_s L_K', R the rows of s from place p
// on (all within or below target), K those from p to q (within target's columns).
void Ldl::Impl::update_from(int s, int target, int p, int q, WorkClock &clock) {
  const int ws = width(s), lds = ws + below(s);
  const int nr = below(s) - p, nk = q - p;
  const int *rs = rows.data() + row_start[s] + p;
  const double *ls = values.get() + block_start[s] + ws + p;  // the block's row of rs[0], column 0
  const double *ds = D.data() + first[s];
  const int ld = width(target) + below(target);
  double *f = values.get() + block_start[target];
  if (ws <= kNarrow) {
    // Narrow: plain loops, without a dense product's set-up, unrolled over s's columns.
    clock.add(double(nr) * nk * ws);
    int *at = places.data();
    for (int b = 0; b < nr; ++b) at[b] = relative[rs[b]];
    by_width(ws, [&](auto cols) { narrow_update<cols>(ls, lds, ds, at, nr, nk, f, ld); });
    return;
  }
  // By chunks of kChunk columns of the update, each the sum of products over chunks of s's
  // columns: no product runs long between two stop questions.
  ConstBlockMap lr(ls, nr, ws, Stride(lds));
  for (int a0 = 0; a0 < nk; a0 += kChunk) {
    const int na = std::min(kChunk, nk - a0), rows_below = nr - a0;
    update.setZero(rows_below, na);
    for (int k0 = 0; k0 < ws; k0 += kChunk) {
      const int kb = std::min(kChunk, ws - k0);
      update.noalias() +=
          lr.block(a0, k0, rows_below, kb) *
          (lr.block(a0, k0, na, kb) * Eigen::Map<const Vector>(ds + k0, kb).asDiagonal())
              .transpose();
      clock.add(double(rows_below) * na * kb);
    }
    for (int a = 0; a < na; ++a) {
      double *col = f + static_cast<long>(relative[rs[a0 + a]]) * ld;
      for (int b = a; b < rows_below; ++b) col[relative[rs[a0 + b]]] -= update(b, a);
    }
  }
}

// The LDL' of supernode s's block in place, by panels: pivots of the wrong sign or too small
// replaced; the number replaced.
int Ldl::Impl::factor_block(int s, double eps, double delta, WorkClock &clock) {
  const int w = width(s), ld = w + below(s), f0 = first[s];
  BlockMap F(values.get() + block_start[s], ld, w, Stride(ld));
  int replaced = 0;
  for (int k0 = 0; k0 < w; k0 += kPanel) {
    const int b = std::min(kPanel, w - k0);
    for (int j = k0; j < k0 + b; ++j) {
      double d = F(j, j);
      // A value that is not finite reaches the pivots of every row it spreads to; the
      // regularisation below would hide it in D, not in L.
      if (!std::isfinite(d)) finite = false;
      const signed char sg = sign[f0 + j];
      if (!(sg * d > eps)) {
        d = sg * delta;
        ++replaced;
      }
      D[f0 + j] = d;
      const int rest = ld - j - 1;
      if (rest == 0) continue;
      // The panel's later columns less this one's part, then the column scaled (plain loops for
      // a narrow block, whose columns are a few places each).
      if (w <= kNarrow) {
        double *cj = F.col(j).data();
        for (int c = j + 1; c < k0 + b; ++c) {
          double *cc = F.col(c).data();
          const double m = cj[c] / d;
          for (int i = c; i < ld; ++i) cc[i] -= m * cj[i];
        }
        for (int i = j + 1; i < ld; ++i) cj[i] /= d;
        continue;
      }
      for (int c = j + 1; c < k0 + b; ++c)
        F.col(c).tail(ld - c) -= (F(c, j) / d) * F.col(j).tail(ld - c);
      F.col(j).tail(rest) /= d;
    }
    clock.add(double(ld - k0) * b * b);
    // The trailing columns less the panel's part L2 D1 L1', by chunks of columns.
    const int t0 = k0 + b;
    if (t0 >= w) continue;
    const Eigen::Map<const Vector> dp(D.data() + f0 + k0, b);
    for (int c0 = t0; c0 < w; c0 += kChunk) {
      const int nc = std::min(w - c0, kChunk);
      const Matrix right = F.block(c0, k0, nc, b) * dp.asDiagonal();
      F.block(c0, c0, nc, nc).triangularView<Eigen::Lower>() -=
          F.block(c0, k0, nc, b) * right.transpose();
      if (ld > c0 + nc)
        F.block(c0 + nc, c0, ld - c0 - nc, nc).noalias() -=
            F.block(c0 + nc, k0, ld - c0 - nc, b) * right.transpose();
      clock.add(double(ld - c0) * nc * b);
    }
  }
  return replaced;
}

// Supernode t's block from the given matrix's entries, zeroed first; the places of its rows in it.
void Ldl::Impl::assemble(int t, WorkClock &clock) {
  const int w = width(t), r = below(t), ld = w + r, f0 = first[t];
  double *f = values.get() + block_start[t];
  // Zeroed by columns: first touched here, a large block's pages cost as much as many
  // multiply-adds.
  for (int c = 0; c < w; ++c) {
    std::fill(f + static_cast<long>(c) * ld, f + static_cast<long>(c + 1) * ld, 0.0);
    clock.add(kZeroingWork * ld);
  }
  for (int k = entry_start[t]; k < entry_start[t + 1]; ++k)
    f[offsets[static_cast<size_t>(k)]] += assembled[static_cast<size_t>(k)];
  for (int c = 0; c < w; ++c) relative[f0 + c] = c;
  for (int k = 0; k < r; ++k) relative[rows[static_cast<size_t>(row_start[t] + k)]] = w + k;
}

// Takes supernode s's columns (its rows from place p on, those up to q within t's columns) into
// the gathered update of t, scaled by D on one side.
void Ldl::Impl::gather_columns(int s, int t, int p, int q) {
  const int ws = width(s), lds = ws + below(s), nr = below(s) - p, nk = q - p;
  const int ld = width(t) + below(t);
  if (batched == 0) {
    batch_x.setZero(ld, kBatchColumns);
    batch_y.setZero(width(t), kBatchColumns);
  }
  const int *rs = rows.data() + row_start[s] + p;
  const double *ls = values.get() + block_start[s] + ws + p;
  for (int c = 0; c < ws; ++c, ++batched) {
    const double d = D[first[s] + c];
    for (int b = 0; b < nr; ++b)
      batch_x(relative[rs[b]], batched) = ls[b + static_cast<long>(c) * lds] * d;
    for (int a = 0; a < nk; ++a)
      batch_y(relative[rs[a]], batched) = ls[a + static_cast<long>(c) * lds];
  }
}

// Subtracts the gathered update from t's block, by chunks of columns, each from its diagonal
// down.
void Ldl::Impl::flush(int t, WorkClock &clock) {
  if (batched == 0) return;
  const int w = width(t), ld = w + below(t);
  BlockMap F(values.get() + block_start[t], ld, w, Stride(ld));
  for (int c0 = 0; c0 < w; c0 += kChunk) {
    const int nc = std::min(kChunk, w - c0);
    F.block(c0, c0, ld - c0, nc).noalias() -=
        batch_x.block(c0, 0, ld - c0, batched) * batch_y.block(c0, 0, nc, batched).transpose();
    clock.add(double(ld - c0) * nc * batched);
  }
  batched = 0;
}

// The updates of the descendants that reach supernode t, those covering much of it or costly to
// scatter gathered into one product; each descendant then waits for the next supernode its rows
// reach.
void Ldl::Impl::apply_updates(int t, WorkClock &clock) {
  const int w = width(t), ld = w + below(t), last = first[t] + w - 1;
  const bool batching = static_cast<long>(ld) * w >= kBatchArea;
  for (int s = head[t]; s != -1;) {
    const int after = link[s], p = next_row[s];
    const int *rs = rows.data() + row_start[s];
    int q = p;
    while (q < below(s) && rs[q] <= last) ++q;
    const int ws = width(s), nr = below(s) - p, nk = q - p;
    if (batching && ws <= kBatchColumns && gathered_pays(s, p, nr, nk, ld, w)) {
      if (batched + ws > kBatchColumns) flush(t, clock);
      gather_columns(s, t, p, q);
    } else {
      update_from(s, t, p, q, clock);
    }
    next_row[s] = q;
    if (q < below(s)) wait_for(s, supernode_of[rs[q]]);
    s = after;
  }
  flush(t, clock);
}

// Whether supernode s's update of a block of ld x w, its rows from place p on (nr of them, nk
// within the block's columns), is better gathered than applied on its own. Gathered, its ws
// columns take part in a product over the block's lower part; on its own, its nr nk places are
// scattered into the block, each at the price of some multiply-adds where they are not
// consecutive there (a load and store far apart in a large block).
bool Ldl::Impl::gathered_pays(int s, int p, int nr, int nk, int ld, int w) const {
  if (double(nr) * nk >= kBatchShare * double(ld) * w) return true;
  const int *rs = rows.data() + row_start[s];
  const bool consecutive = relative[rs[below(s) - 1]] - relative[rs[p]] == nr - 1;
  const double ws = width(s), lower = double(ld) * w - 0.5 * double(w) * w;
  return !consecutive && double(nr) * nk * (kScatterCost + ws) >= ws * lower;
}

void Ldl::Impl::wait_for(int s, int target) {
  link[s] = head[target];
  head[target] = s;
}

// The given values that changed since the last factorisation into `assembled`, compared by
// their bits (a NaN given twice is the same value).
void Ldl::Impl::take_values(const double *given, WorkClock &clock) {
  for (size_t k = 0; k < last_given.size(); ++k) {
    if (k % 4096 == 0) clock.add(4096);
    const auto now = std::bit_cast<std::uint64_t>(given[k]);
    if (values_taken && now == std::bit_cast<std::uint64_t>(last_given[k])) continue;
    last_given[k] = given[k];
    assembled[static_cast<size_t>(slot[k])] = given[k];
  }
  values_taken = true;
}

int Ldl::Impl::factor(const double *given, double eps, double delta, int most) {
  WorkClock clock;
  take_values(given, clock);
  std::fill(head.begin(), head.end(), -1);
  finite = true;
  int replaced = 0;
  for (int t = 0; t < supernodes; ++t) {
    assemble(t, clock);
    apply_updates(t, clock);
    replaced += factor_block(t, eps, delta, clock);
    if (replaced > most && finite) return Ldl::kOverLimit;
    next_row[t] = 0;
    if (below(t) > 0) wait_for(t, supernode_of[rows[static_cast<size_t>(row_start[t])]]);
  }
  return replaced;
}

void Ldl::Impl::swap_kept() {
  if (!kept_values) {
    kept_values.reset(new double[static_cast<size_t>(block_start[supernodes])]);
    kept_D.resize(n);
  }
  std::swap(values, kept_values);
  D.swap(kept_D);
  std::swap(finite, kept_finite);
}

namespace {

// The solves' steps for a narrow supernode of W columns (by_width) with r rows below: f is its
// block, y its pivots' values, rs the rows below (places in the whole vector `all`).
// Forward: y = L_11^-1 y, then L_21 y off each row below, summed over the columns in one access.
template <int W>
void forward_narrow(const double *f, int r, const int *rs, double *y, double *all) {
  const long ld = W + r;
  for (int j = 0; j < W; ++j)
    for (int i = j + 1; i < W; ++i) y[i] -= f[j * ld + i] * y[j];
  for (int k = 0; k < r; ++k) {
    double sum = f[W + k] * y[0];
    for (int j = 1; j < W; ++j) sum += f[j * ld + W + k] * y[j];
    all[rs[k]] -= sum;
  }
}

// Backward: y = L_11'^-1 (y - L_21' of the rows below), the rows below read once.
template <int W>
void backward_narrow(const double *f, int r, const int *rs, double *y, const double *all) {
  const long ld = W + r;
  double v[W];
  for (int j = 0; j < W; ++j) v[j] = y[j];
  for (int k = 0; k < r; ++k) {
    const double b = all[rs[k]];
    for (int j = 0; j < W; ++j) v[j] -= f[j * ld + W + k] * b;
  }
  for (int j = W - 1; j >= 0; --j) {
    for (int i = j + 1; i < W; ++i) v[j] -= f[j * ld + i] * v[i];
    y[j] = v[j];
  }
}

}  // namespace

void Ldl::Impl::solve(Vector &x, const double *scale) const {
  const int *p = ordering.P.data();
  if (scale != nullptr) {
    for (int k = 0; k < n; ++k) work[k] = x[p[k]] * scale[p[k]];
  } else {
    for (int k = 0; k < n; ++k) work[k] = x[p[k]];
  }
  solve_in_order(work.data());
  if (scale != nullptr) {
    for (int k = 0; k < n; ++k) x[p[k]] = work[k] * scale[p[k]];
  } else {
    for (int k = 0; k < n; ++k) x[p[k]] = work[k];
  }
}

void Ldl::Impl::solve_in_order(double *y) const {
  solve_clock.add(2.0 * static_cast<double>(block_start[supernodes]));
  // Each supernode's pivots are divided by D as soon as its update of the rows below is done.
  for (int s = 0; s < supernodes; ++s) {
    const int w = width(s), r = below(s), ld = w + r;
    const double *f = values.get() + block_start[s];
    const int *rs = rows.data() + row_start[s];
    double *ys = y + first[s];
    if (w <= kNarrow) {
      by_width(w, [&](auto cols) { forward_narrow<cols>(f, r, rs, ys, y); });
    } else {
      ConstBlockMap F(f, ld, w, Stride(ld));
      Eigen::Map<Vector> pivots(ys, w);
      F.topRows(w).triangularView<Eigen::UnitLower>().solveInPlace(pivots);
      if (r > 0) {
        gather.head(r).noalias() = F.bottomRows(r) * pivots;
        for (int k = 0; k < r; ++k) y[rs[k]] -= gather[k];
      }
    }
    for (int j = 0; j < w; ++j) ys[j] /= D[first[s] + j];
  }
  for (int s = supernodes - 1; s >= 0; --s) {
    const int w = width(s), r = below(s), ld = w + r;
    const double *f = values.get() + block_start[s];
    const int *rs = rows.data() + row_start[s];
    double *ys = y + first[s];
    if (w <= kNarrow) {
      by_width(w, [&](auto cols) { backward_narrow<cols>(f, r, rs, ys, y); });
    } else {
      ConstBlockMap F(f, ld, w, Stride(ld));
      Eigen::Map<Vector> pivots(ys, w);
      if (r > 0) {
        for (int k = 0; k < r; ++k) gather[k] = y[rs[k]];
        pivots.noalias() -= F.bottomRows(r).transpose() * gather.head(r);
      }
      F.topRows(w).transpose().triangularView<Eigen::UnitUpper>().solveInPlace(pivots);
    }
  }
}

Ldl::Ldl() : impl_(std::make_unique<Impl>()) {}
Ldl::~Ldl() = default;

void Ldl::analyse(const SparseMatrix &upper) {
  impl_->analyse(upper);
}

int Ldl::factor(const SparseMatrix &upper, const std::vector<signed char> &signs, double eps,
                double delta, int most) {
  Impl &f = *impl_;
  if (f.n == 0) return 0;
  for (int k = 0; k < f.n; ++k) f.sign[k] = signs[static_cast<size_t>(f.ordering.P[k])];
  const int replaced = f.factor(upper.valuePtr(), eps, delta, most);
  if (replaced == kOverLimit) return replaced;
  // A value that is not finite spreads through the factor: no regularisation mends that.
  return f.finite ? replaced : -1;
}

void Ldl::swap_kept() {
  if (impl_->n > 0) impl_->swap_kept();
}

void Ldl::solve(Vector &x) const {
  if (impl_->n > 0) impl_->solve(x, nullptr);
}

void Ldl::solve(Vector &x, const Vector &scale) const {
  if (impl_->n > 0) impl_->solve(x, scale.data());
}

const Eigen::VectorXi &Ldl::order() const {
  return impl_->ordering.P;
}

void Ldl::solve_in_order(Vector &y, const Vector &scale) const {
  const Impl &f = *impl_;
  if (f.n == 0) return;
  for (int k = 0; k < f.n; ++k) y[k] *= scale[k];
  f.solve_in_order(y.data());
  for (int k = 0; k < f.n; ++k) y[k] *= scale[k];
}

}  // namespace vln::conic
