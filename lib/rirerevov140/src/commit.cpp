// The update commit: pending writes, range columns, deletions and the renumbering of every kind.
#include <algorithm>
#include <cstddef>
#include <new>
#include <unordered_map>
#include <utility>
#include <vector>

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

// A store's survivors in the new numbering, with room made before anything changes (see
// Model::commit): their items' vector, reserved, and the extras' values, renumbered.
template <class T, class I>
struct Compaction {
  Store<T, I> &store;
  std::vector<int> map;
  std::vector<T> kept;
  std::unordered_map<int, std::vector<double>> extras;
};

template <class T, class I>
Compaction<T, I> prepare_compaction(Store<T, I> &s) {
  Compaction<T, I> c{s, renumber(s), {}, {}};
  if (!s.any_marked()) return c;
  c.kept.reserve(s.items.size());
  for (const auto &[id, values] : s.extras) {
    std::vector<double> &nv = c.extras[id];
    for (size_t i = 0; i < values.size() && i < c.map.size(); ++i)
      if (c.map[i] >= 0) {
        nv.resize(static_cast<size_t>(c.map[i]) + 1);
        nv[static_cast<size_t>(c.map[i])] = values[i];
      }
  }
  return c;
}

// Moves only, into the room prepare_compaction made.
template <class T, class I>
void compact(Compaction<T, I> &c) {
  Store<T, I> &s = c.store;
  if (!s.any_marked()) {
    s.committed = s.size();
    return;
  }
  for (size_t i = 0; i < s.items.size(); ++i)
    if (c.map[i] >= 0) c.kept.push_back(std::move(s.items[i]));
  s.items = std::move(c.kept);
  s.extras = std::move(c.extras);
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
  size_t done = 0;
  try {
    for (auto &w : m.pending_writes) {
      w(m);
      ++done;
    }
  } catch (...) {
    // The writes made stay made and leave the list; the rest wait for the next commit.
    m.pending_writes.erase(m.pending_writes.begin(),
                           m.pending_writes.begin() + static_cast<std::ptrdiff_t>(done));
    throw;
  }
  m.pending_writes.clear();
}

// Step 2: one range column per counted range row, after all other additions (a row deleted in
// the same update leaves its column without a term).
void add_range_columns(Model &m) {
  size_t done = 0;
  try {
    for (const auto &rc : m.pending_range_cols) {
      Column c;
      c.lb = rc.lb;
      c.ub = rc.ub;
      Term term{rc.row, -1.0};
      m.append_column(std::move(c), TermList(&term, m.rows.is_marked(rc.row) ? 0 : 1));
      ++done;
    }
  } catch (...) {
    // As in apply_writes: a column added is not added again.
    m.pending_range_cols.erase(m.pending_range_cols.begin(),
                               m.pending_range_cols.begin() + static_cast<std::ptrdiff_t>(done));
    throw;
  }
  m.pending_range_cols.clear();
}

bool any_deletion(const Model &m) {
  bool any = false;
  m.for_each_store([&](const auto &s) { any = any || s.any_marked(); });
  return any;
}

// Step 3: the linear matrix keeps the terms of surviving rows on surviving columns, renumbered.
// The current view is filtered (made here, put in place by keep_surviving_terms); the other one
// is rebuilt from it when next read.
TermTable surviving_terms(const Model &m, const std::vector<int> &colmap,
                          const std::vector<int> &rowmap) {
  bool cols_changed = m.cols.any_marked(), rows_changed = m.rows.any_marked();
  if (!cols_changed && !rows_changed) return TermTable();
  static const std::vector<int> kKeepIndices;
  if (m.rows_current) return m.row_terms.filtered(rowmap, cols_changed ? colmap : kKeepIndices);
  return m.col_terms.filtered(colmap, rows_changed ? rowmap : kKeepIndices);
}

void keep_surviving_terms(Model &m, TermTable &filtered) {
  if (!m.cols.any_marked() && !m.rows.any_marked()) return;
  if (m.rows_current) {
    m.row_terms = std::move(filtered);
    m.col_terms.clear();
    m.cols_current = false;
  } else {
    m.col_terms = std::move(filtered);
  }
}

// The coefficients of the further objectives in the new numbering, made before anything changes.
std::vector<std::vector<double>> renumbered_objectives(const Model &m,
                                                       const std::vector<int> &colmap) {
  std::vector<std::vector<double>> coefs(m.objn.size());
  for (size_t k = 0; k < m.objn.size(); ++k) {
    const std::vector<double> &coef = m.objn[k].coef;
    std::vector<double> &nc = coefs[k];
    for (size_t j = 0; j < coef.size(); ++j)
      if (colmap[j] >= 0 && coef[j] != 0.0) {
        if (nc.size() <= static_cast<size_t>(colmap[j]))
          nc.resize(static_cast<size_t>(colmap[j]) + 1, 0.0);
        nc[static_cast<size_t>(colmap[j])] = coef[j];
      }
  }
  return coefs;
}

// Step 4: every other reference to a column follows the new numbering, in place (objn_coefs from
// renumbered_objectives).
void remap_column_references(Model &m, const std::vector<int> &colmap,
                             std::vector<std::vector<double>> &objn_coefs) {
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
  // The objective's terms keep their order: the new numbering keeps distinct pairs distinct and
  // their order, so none merge and the list stays as add_q_terms left it.
  size_t kept = 0;
  for (size_t i = 0; i < m.q_val.size(); ++i) {
    int a = remap_col(colmap, m.q_row[i]), b = remap_col(colmap, m.q_col[i]);
    if (a < 0 || b < 0) continue;
    m.q_row[kept] = a;
    m.q_col[kept] = b;
    m.q_val[kept] = m.q_val[i];
    ++kept;
  }
  m.q_row.resize(kept);
  m.q_col.resize(kept);
  m.q_val.resize(kept);
  for (size_t k = 0; k < m.objn.size(); ++k) m.objn[k].coef = std::move(objn_coefs[k]);
}

}  // namespace

void Model::commit() {
  // A changed model no longer matches the results of the last solve.
  solution.reset();
  apply_writes(*this);
  add_range_columns(*this);
  if (any_deletion(*this)) {
    // What the renumbering needs is made first: memory that runs out there leaves the model as
    // it was, its deletions still to come. What follows only moves.
    auto cols_c = prepare_compaction(cols);
    auto rows_c = prepare_compaction(rows);
    auto qconstrs_c = prepare_compaction(qconstrs);
    auto sos_c = prepare_compaction(sos);
    auto genconstrs_c = prepare_compaction(genconstrs);
    auto nlconstrs_c = prepare_compaction(nlconstrs);
    TermTable terms = surviving_terms(*this, cols_c.map, rows_c.map);
    std::vector<std::vector<double>> objn_coefs;
    if (cols.any_marked()) objn_coefs = renumbered_objectives(*this, cols_c.map);

    keep_surviving_terms(*this, terms);
    if (cols.any_marked()) remap_column_references(*this, cols_c.map, objn_coefs);
    compact(cols_c);
    compact(rows_c);
    compact(qconstrs_c);
    compact(sos_c);
    compact(genconstrs_c);
    bool nl_deleted = nlconstrs.any_marked();
    compact(nlconstrs_c);
    if (nl_deleted) {
      try {
        pack_nl_pool();
      } catch (const std::bad_alloc &) {
        // The pool keeps the deleted trees' nodes, which nothing reads, until a later packing.
      }
    }
  } else {
    // Additions only: everything stored so far is committed.
    for_each_store([](auto &s) { s.committed = s.size(); });
  }
  // Names and numbering have changed only here: look-ups by name index afresh.
  for_each_store([](auto &s) { s.drop_name_index(); });
  latched_update_mode = -1;
}

}  // namespace vln
