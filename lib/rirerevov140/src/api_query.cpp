// C entry points that read the model: rows, columns, coefficients, quadratic data, SOS, names.
#include <algorithm>
#include <optional>

#include "boundary.hpp"

namespace vln {
namespace {

// Checks that the objects start .. start+len-1 all exist; `what` names them in the plural.
void check_range(int start, int len, int size, const char *what) {
  if (len < 0 || start < 0 || start > size || len > size - start)
    fail(VLN_ERROR_INDEX_OUT_OF_RANGE, "Range of %d %s from %d out of range (%d)", len, what, start,
         size);
}

// Refuses a data call whose arrays (sized by an earlier size call) are too small for the data as
// it stands now, before anything is written.
void check_capacity(size_t capacity, size_t needed, const char *what) {
  if (needed > capacity)
    fail(VLN_ERROR_INVALID_ARGUMENT,
         "The arrays have room for %zu %s but the data holds %zu (the model changed after the "
         "size was read)",
         capacity, what, needed);
}

// Rows (or columns) start .. start+len-1 of a by-row (by-column) term table. With `capacity`
// set, the index and value arrays have that many entries and a larger result is refused.
template <class Count>
void read_terms(const TermTable &table, int size, const char *what, Count *numnzP, Count *beg,
                int *ind, double *val, int start, int len,
                std::optional<size_t> capacity = std::nullopt) {
  if (numnzP == nullptr) fail(VLN_ERROR_NULL_ARGUMENT, "Null count pointer");
  check_range(start, len, size, what);
  if (capacity && (ind != nullptr || val != nullptr)) {
    size_t total = 0;
    for (int k = 0; k < len; ++k) total += table[static_cast<size_t>(start + k)].size();
    check_capacity(*capacity, total, "terms");
  }
  Count n = 0;
  for (int k = 0; k < len; ++k) {
    TermSpan t = table[static_cast<size_t>(start + k)];
    if (beg != nullptr) beg[k] = n;
    for (const Term &term : t) {
      if (ind != nullptr) ind[n] = term.first;
      if (val != nullptr) val[n] = term.second;
      ++n;
    }
  }
  *numnzP = n;
}

// Index of the first committed object of the table with that name, left at -1 when none has it.
template <class Table>
void find_by_name(const Table &table, const char *name, int *indexP) {
  if (name == nullptr || indexP == nullptr) fail(VLN_ERROR_NULL_ARGUMENT, "Null argument");
  if (*name == '\0') return;  // unnamed objects are not found by name
  int k = table.find_name(name);
  if (k >= 0) *indexP = k;
}

}  // namespace
}  // namespace vln

using namespace vln;

extern "C" {

VLN_API int VLNgetconstrs(VLNmodel *model, int *numnzP, int *cbeg, int *cind, double *cval,
                          int start, int len) {
  if (numnzP != nullptr) *numnzP = 0;
  return model_call(model, [&](Model &m) {
    read_terms(m.rows_view(), m.rows.size(), "constraints", numnzP, cbeg, cind, cval, start, len);
  });
}

VLN_API int VLNXgetconstrs(VLNmodel *model, size_t *numnzP, size_t *cbeg, int *cind, double *cval,
                           int start, int len) {
  // On a data call the count holds the capacity of the arrays.
  size_t capacity = numnzP != nullptr ? *numnzP : 0;
  if (numnzP != nullptr) *numnzP = 0;
  return model_call(model, [&](Model &m) {
    read_terms(m.rows_view(), m.rows.size(), "constraints", numnzP, cbeg, cind, cval, start, len,
               capacity);
  });
}

VLN_API int VLNgetvars(VLNmodel *model, int *numnzP, int *vbeg, int *vind, double *vval, int start,
                       int len) {
  if (numnzP != nullptr) *numnzP = 0;
  return model_call(model, [&](Model &m) {
    read_terms(m.cols_view(), m.cols.size(), "variables", numnzP, vbeg, vind, vval, start, len);
  });
}

VLN_API int VLNXgetvars(VLNmodel *model, size_t *numnzP, size_t *vbeg, int *vind, double *vval,
                        int start, int len) {
  // On a data call the count holds the capacity of the arrays.
  size_t capacity = numnzP != nullptr ? *numnzP : 0;
  if (numnzP != nullptr) *numnzP = 0;
  return model_call(model, [&](Model &m) {
    read_terms(m.cols_view(), m.cols.size(), "variables", numnzP, vbeg, vind, vval, start, len,
               capacity);
  });
}

VLN_API int VLNgetcoeff(VLNmodel *model, int constr, int var, double *valP) {
  if (valP != nullptr) *valP = 0.0;
  return model_call(model, [&](Model &m) {
    m.check_row(constr, "a coefficient query");
    m.check_col(var, "a coefficient query");
    if (valP == nullptr) fail(VLN_ERROR_NULL_ARGUMENT, "Null value pointer");
    // Search the row, or the column when only that view is current or it is the shorter.
    TermSpan r = m.rows_current ? m.row_terms[static_cast<size_t>(constr)] : TermSpan();
    TermSpan c = m.cols_current ? m.col_terms[static_cast<size_t>(var)] : TermSpan();
    if (m.rows_current && (!m.cols_current || r.size() <= c.size())) {
      for (const Term &t : r)
        if (t.first == var) *valP = t.second;
    } else {
      for (const Term &t : c)
        if (t.first == constr) *valP = t.second;
    }
  });
}

VLN_API int VLNgetq(VLNmodel *model, int *numqnzP, int *qrow, int *qcol, double *qval) {
  int capacity = numqnzP != nullptr ? *numqnzP : 0;
  if (numqnzP != nullptr) *numqnzP = 0;
  return model_call(model, [&](Model &m) {
    if (numqnzP == nullptr) fail(VLN_ERROR_NULL_ARGUMENT, "Null count pointer");
    bool arrays = qrow != nullptr || qcol != nullptr || qval != nullptr;
    int n = 0;
    for (size_t k = 0; k < m.q_val.size(); ++k) {
      if (m.q_val[k] == 0.0) continue;
      if (arrays) {
        if (n >= capacity) break;
        if (qrow != nullptr) qrow[n] = m.q_row[k];
        if (qcol != nullptr) qcol[n] = m.q_col[k];
        if (qval != nullptr) qval[n] = m.q_val[k];
      }
      ++n;
    }
    *numqnzP = n;
  });
}

VLN_API int VLNgetqconstr(VLNmodel *model, int qconstr, int *numlnzP, int *lind, double *lval,
                          int *numqnzP, int *qrow, int *qcol, double *qval) {
  // On a data call each count holds the capacity of its arrays.
  int lcap = numlnzP != nullptr ? *numlnzP : 0;
  int qcap = numqnzP != nullptr ? *numqnzP : 0;
  if (numlnzP != nullptr) *numlnzP = 0;
  if (numqnzP != nullptr) *numqnzP = 0;
  return model_call(model, [&](Model &m) {
    if (qconstr < 0 || qconstr >= m.qconstrs.size())
      fail(VLN_ERROR_INDEX_OUT_OF_RANGE, "Quadratic constraint index %d out of range (%d)", qconstr,
           m.qconstrs.size());
    const QConstr &q = m.qconstrs.items[static_cast<size_t>(qconstr)];
    if (lind != nullptr || lval != nullptr)
      check_capacity(static_cast<size_t>(std::max(lcap, 0)), q.lin.size(), "linear terms");
    if (qrow != nullptr || qcol != nullptr || qval != nullptr)
      check_capacity(static_cast<size_t>(std::max(qcap, 0)), q.qval.size(), "quadratic terms");
    if (numlnzP != nullptr) *numlnzP = static_cast<int>(q.lin.size());
    if (numqnzP != nullptr) *numqnzP = static_cast<int>(q.qval.size());
    for (size_t k = 0; k < q.lin.size(); ++k) {
      if (lind != nullptr) lind[k] = q.lin[k].first;
      if (lval != nullptr) lval[k] = q.lin[k].second;
    }
    for (size_t k = 0; k < q.qval.size(); ++k) {
      if (qrow != nullptr) qrow[k] = q.qrow[k];
      if (qcol != nullptr) qcol[k] = q.qcol[k];
      if (qval != nullptr) qval[k] = q.qval[k];
    }
  });
}

VLN_API int VLNgetsos(VLNmodel *model, int *nummembersP, int *types, int *beg, int *ind,
                      double *weight, int start, int len) {
  // On a data call the count holds the capacity of the member arrays.
  int capacity = nummembersP != nullptr ? *nummembersP : 0;
  if (nummembersP != nullptr) *nummembersP = 0;
  return model_call(model, [&](Model &m) {
    if (nummembersP == nullptr) fail(VLN_ERROR_NULL_ARGUMENT, "Null count pointer");
    check_range(start, len, m.sos.size(), "SOS constraints");
    if (ind != nullptr || weight != nullptr) {
      size_t total = 0;
      for (int k = 0; k < len; ++k) total += m.sos.items[static_cast<size_t>(start + k)].ind.size();
      check_capacity(static_cast<size_t>(std::max(capacity, 0)), total, "members");
    }
    int n = 0;
    for (int k = 0; k < len; ++k) {
      const Sos &s = m.sos.items[static_cast<size_t>(start + k)];
      if (types != nullptr) types[k] = s.type;
      if (beg != nullptr) beg[k] = n;
      for (size_t p = 0; p < s.ind.size(); ++p, ++n) {
        if (ind != nullptr) ind[n] = s.ind[p];
        if (weight != nullptr) weight[n] = s.weight[p];
      }
    }
    *nummembersP = n;
  });
}

VLN_API int VLNgetvarbyname(VLNmodel *model, const char *name, int *indexP) {
  if (indexP != nullptr) *indexP = -1;
  return model_call(model, [&](Model &m) { find_by_name(m.cols, name, indexP); });
}

VLN_API int VLNgetconstrbyname(VLNmodel *model, const char *name, int *indexP) {
  if (indexP != nullptr) *indexP = -1;
  return model_call(model, [&](Model &m) { find_by_name(m.rows, name, indexP); });
}

}  // extern "C"
