// The update commit: pending writes, range columns, deletions and the renumbering of every kind.
#include <algorithm>

#include "model.hpp"

namespace vln {
namespace {

// New index of every stored object of a store (-1 for deleted ones): survivors in order.
template <class T, class I>
std::vector<int> renumber(const Store<T, I> &s) {
  std::vector<int> map(static_cast<size_t>(s.size()), -1);
  int next = 0;
  for (int i = 0; i < s.size(); ++i)
    if (!s.is_marked(i)) map[static_cast<size_t>(i)] = next++;
  return map;
}

template <class T, class I>
void compact(Store<T, I> &s, const std::vector<int> &map) {
  if (!s.any_marked()) {
    s.committed = s.size();
    return;
  }
  std::vector<T> kept;
  kept.reserve(s.items.size());
  for (size_t i = 0; i < s.items.size(); ++i)
    if (map[i] >= 0) kept.push_back(std::move(s.items[i]));
  s.items = std::move(kept);
  for (auto &[id, values] : s.extras) {
    std::vector<double> nv;
    for (size_t i = 0; i < values.size() && i < map.size(); ++i)
      if (map[i] >= 0) {
        nv.resize(static_cast<size_t>(map[i]) + 1);
        nv[static_cast<size_t>(map[i])] = values[i];
      }
    values = std::move(nv);
  }
  s.marked.clear();
  s.committed = s.size();
}

int remap_col(const std::vector<int> &colmap, int j) {
  return j >= 0 && static_cast<size_t>(j) < colmap.size() ? colmap[static_cast<size_t>(j)] : -1;
}

void remap_list(std::vector<int> &ind, std::vector<double> *weights, const std::vector<int> &m) {
  size_t k = 0;
  for (size_t i = 0; i < ind.size(); ++i) {
    int j = remap_col(m, ind[i]);
    if (j < 0) continue;
    ind[k] = j;
    if (weights != nullptr) (*weights)[k] = (*weights)[i];
    ++k;
  }
  ind.resize(k);
  if (weights != nullptr) weights->resize(k);
}

void remap_terms(Terms &t, const std::vector<int> &m) {
  size_t k = 0;
  for (auto &term : t) {
    int j = remap_col(m, term.first);
    if (j >= 0) t[k++] = {j, term.second};
  }
  t.resize(k);
}

// A deleted column inside a tree becomes the constant 0, so the tree stays valid and never
// names a column it does not mean.
void remap_tree(NLTreeSpan tree, const std::vector<int> &m) {
  for (size_t i = 0; i < tree.opcode.size(); ++i) {
    if (tree.opcode[i] != VLN_OPCODE_VARIABLE) continue;
    int j = remap_col(m, static_cast<int>(tree.data[i]));
    if (j < 0) {
      tree.opcode[i] = VLN_OPCODE_CONSTANT;
      tree.data[i] = 0.0;
    } else {
      tree.data[i] = j;
    }
  }
}

// Step 1: attribute writes refer to the numbering before the commit, so they go first, in the
// order they were made.
void apply_writes(Model &m) {
  for (auto &w : m.pending_writes) w(m);
  m.pending_writes.clear();
}

// Step 2: one range column per counted range row, after all other additions (a row deleted in
// the same update leaves its column without a term).
void add_range_columns(Model &m) {
  for (const auto &rc : m.pending_range_cols) {
    Column c;
    c.lb = rc.lb;
    c.ub = rc.ub;
    Term term{rc.row, -1.0};
    m.append_column(std::move(c), TermList(&term, m.rows.is_marked(rc.row) ? 0 : 1));
  }
  m.pending_range_cols.clear();
}

bool any_deletion(const Model &m) {
  bool any = false;
  m.for_each_store([&](const auto &s) { any = any || s.any_marked(); });
  return any;
}

// Step 3: the linear matrix keeps the terms of surviving rows on surviving columns, renumbered.
// The current view is filtered; the other one is rebuilt from it when next read.
void keep_surviving_terms(Model &m, const std::vector<int> &colmap,
                          const std::vector<int> &rowmap) {
  bool cols_changed = m.cols.any_marked(), rows_changed = m.rows.any_marked();
  if (!cols_changed && !rows_changed) return;
  static const std::vector<int> kKeepIndices;
  if (m.rows_current) {
    m.row_terms = m.row_terms.filtered(rowmap, cols_changed ? colmap : kKeepIndices);
    m.col_terms.clear();
    m.cols_current = false;
  } else {
    m.col_terms = m.col_terms.filtered(colmap, rows_changed ? rowmap : kKeepIndices);
  }
}

// Step 4: every other reference to a column follows the new numbering.
void remap_column_references(Model &m, const std::vector<int> &colmap) {
  for (auto &q : m.qconstrs.items) {
    remap_terms(q.lin, colmap);
    size_t k = 0;
    for (size_t i = 0; i < q.qval.size(); ++i) {
      int a = remap_col(colmap, q.qrow[i]), b = remap_col(colmap, q.qcol[i]);
      if (a < 0 || b < 0) continue;
      q.qrow[k] = a;
      q.qcol[k] = b;
      q.qval[k] = q.qval[i];
      ++k;
    }
    q.qrow.resize(k);
    q.qcol.resize(k);
    q.qval.resize(k);
  }
  for (auto &s : m.sos.items) remap_list(s.ind, &s.weight, colmap);
  // General constraints keep their place; a reference to a deleted column becomes -1 and a
  // deleted operand leaves its list, so the handles of the modules stay in step.
  for (auto &g : m.genconstrs.items) {
    g.resvar = remap_col(colmap, g.resvar);
    g.binvar = remap_col(colmap, g.binvar);
    g.xvar = remap_col(colmap, g.xvar);
    g.yvar = remap_col(colmap, g.yvar);
    remap_list(g.vars, nullptr, colmap);
    remap_terms(g.terms, colmap);
    remap_tree(g.tree, colmap);
  }
  remap_tree(m.nl_pool.all(), colmap);  // the nonlinear constraints' trees, all at once
  remap_tree(m.nl_obj, colmap);
  std::vector<int> qr = std::move(m.q_row), qc = std::move(m.q_col);
  std::vector<double> qv = std::move(m.q_val);
  m.clear_q();
  size_t kept = 0;
  for (size_t i = 0; i < qv.size(); ++i) {
    int a = remap_col(colmap, qr[i]), b = remap_col(colmap, qc[i]);
    if (a < 0 || b < 0) continue;
    qr[kept] = a;
    qc[kept] = b;
    qv[kept] = qv[i];
    ++kept;
  }
  m.add_q_terms(static_cast<int>(kept), qr.data(), qc.data(), qv.data());
  for (auto &o : m.objn) {
    std::vector<double> nc;
    for (size_t j = 0; j < o.coef.size(); ++j)
      if (colmap[j] >= 0 && o.coef[j] != 0.0) {
        if (nc.size() <= static_cast<size_t>(colmap[j]))
          nc.resize(static_cast<size_t>(colmap[j]) + 1, 0.0);
        nc[static_cast<size_t>(colmap[j])] = o.coef[j];
      }
    o.coef = std::move(nc);
  }
}

}  // namespace

void Model::commit() {
  // A changed model no longer matches the results of the last solve.
  solution.reset();
  apply_writes(*this);
  add_range_columns(*this);
  if (any_deletion(*this)) {
    std::vector<int> colmap = renumber(cols);
    std::vector<int> rowmap = renumber(rows);
    keep_surviving_terms(*this, colmap, rowmap);
    if (cols.any_marked()) remap_column_references(*this, colmap);
    compact(cols, colmap);
    compact(rows, rowmap);
    compact(qconstrs, renumber(qconstrs));
    compact(sos, renumber(sos));
    compact(genconstrs, renumber(genconstrs));
    bool nl_deleted = nlconstrs.any_marked();
    compact(nlconstrs, renumber(nlconstrs));
    if (nl_deleted) pack_nl_pool();
  } else {
    // Additions only: everything stored so far is committed.
    for_each_store([](auto &s) { s.committed = s.size(); });
  }
  // Names and numbering have changed only here: look-ups by name index afresh.
  for_each_store([](auto &s) { s.drop_name_index(); });
  latched_update_mode = -1;
}

}  // namespace vln
