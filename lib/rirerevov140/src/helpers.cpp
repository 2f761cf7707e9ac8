// Model-free helpers: merging repeated terms and NaN checks.
#include <algorithm>
#include <cmath>
#include <unordered_map>
#include <vector>

#include "voviride/vln.h"

namespace vln {
namespace {

// A list of at most this many terms is merged by a direct search, without a table.
constexpr int kShort = 16;

// Merges entries with equal keys in place, keeping the first-seen order; returns the new count.
template <class Key, class KeyOf, class Move>
int merge(int n, const double *val, KeyOf key_of, Move move, double *out_val) {
  // A short list (a row of a few terms, added one by one) is searched directly: no table to
  // allocate and hash into for each row.
  if (n <= kShort) {
    Key kept[kShort];
    int k = 0;
    for (int i = 0; i < n; ++i) {
      const Key key = key_of(i);
      int at = 0;
      while (at < k && kept[at] != key) ++at;
      if (at < k) {
        out_val[at] += val[i];
        continue;
      }
      kept[k] = key;
      move(i, k);
      out_val[k] = val[i];
      ++k;
    }
    return k;
  }
  std::unordered_map<Key, int> first;
  first.reserve(static_cast<size_t>(n));
  int k = 0;
  for (int i = 0; i < n; ++i) {
    auto [it, fresh] = first.emplace(key_of(i), k);
    if (fresh) {
      move(i, k);
      out_val[k] = val[i];
      ++k;
    } else {
      out_val[it->second] += val[i];
    }
  }
  return k;
}

// Whether no key of ind[0 .. n) repeats, so that the merge would leave the list as it is. A list
// in increasing order (the common case: rows built from a matrix in canonical form) is told in one
// pass; a longer one by a sorted copy of its keys, far cheaper than the table the merge fills; a
// short one that is out of order is left to the merge, whose direct search costs no more.
bool distinct_keys(int n, const int *ind) {
  bool increasing = true;
  for (int i = 1; i < n && increasing; ++i) increasing = ind[i] > ind[i - 1];
  if (increasing) return true;
  if (n <= kShort) return false;
  std::vector<int> sorted(ind, ind + n);
  std::sort(sorted.begin(), sorted.end());
  return std::adjacent_find(sorted.begin(), sorted.end()) == sorted.end();
}

int clean2(int *numnzP, int *ind, double *val) {
  if (numnzP == nullptr) return VLN_ERROR_NULL_ARGUMENT;
  int n = *numnzP;
  if (n < 0) return VLN_ERROR_INVALID_ARGUMENT;
  if (n == 0) return 0;
  if (ind == nullptr || val == nullptr) return VLN_ERROR_NULL_ARGUMENT;
  if (distinct_keys(n, ind)) return 0;
  *numnzP = merge<int>(
      n, val, [&](int i) { return ind[i]; }, [&](int i, int k) { ind[k] = ind[i]; }, val);
  return 0;
}

int clean3(int *numqnzP, int *qrow, int *qcol, double *qval) {
  if (numqnzP == nullptr) return VLN_ERROR_NULL_ARGUMENT;
  int n = *numqnzP;
  if (n < 0) return VLN_ERROR_INVALID_ARGUMENT;
  if (n == 0) return 0;
  if (qrow == nullptr || qcol == nullptr || qval == nullptr) return VLN_ERROR_NULL_ARGUMENT;
  *numqnzP = merge<long long>(
      n, qval,
      [&](int i) {
        return (static_cast<long long>(qrow[i]) << 32) | static_cast<unsigned>(qcol[i]);
      },
      [&](int i, int k) {
        qrow[k] = qrow[i];
        qcol[k] = qcol[i];
      },
      qval);
  return 0;
}

bool any_nan(int n, const double *val) {
  for (int i = 0; i < n; ++i)
    if (std::isnan(val[i])) return true;
  return false;
}

}  // namespace
}  // namespace vln

using namespace vln;

extern "C" {

VLN_API int VLNclean2(int *numnzP, int *ind, double *val) {
  try {
    return clean2(numnzP, ind, val);
  } catch (...) {
    return VLN_ERROR_OUT_OF_MEMORY;
  }
}

VLN_API int VLNclean3(int *numqnzP, int *qrow, int *qcol, double *qval) {
  try {
    return clean3(numqnzP, qrow, qcol, qval);
  } catch (...) {
    return VLN_ERROR_OUT_OF_MEMORY;
  }
}

VLN_API int VLNclean2checknan(int *numnzP, int *ind, double *val) {
  if (numnzP != nullptr && *numnzP > 0 && val != nullptr && any_nan(*numnzP, val))
    return VLN_ERROR_INVALID_ARGUMENT;
  return VLNclean2(numnzP, ind, val);
}

VLN_API int VLNclean3checknan(int *numqnzP, int *qrow, int *qcol, double *qval) {
  if (numqnzP != nullptr && *numqnzP > 0 && qval != nullptr && any_nan(*numqnzP, qval))
    return VLN_ERROR_INVALID_ARGUMENT;
  return VLNclean3(numqnzP, qrow, qcol, qval);
}

}  // extern "C"
