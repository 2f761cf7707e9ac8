// Model-free helpers: merging repeated terms, NaN checks, file-name classification.
#include <cmath>
#include <cstring>
#include <string>
#include <unordered_map>

#include "errors.hpp"
#include "strings.hpp"
#include "voviride/vln.h"

namespace vln {
namespace {

// Merges entries with equal keys in place, keeping the first-seen order; returns the new count.
template <class Key, class KeyOf, class Move>
int merge(int n, const double *val, KeyOf key_of, Move move, double *out_val) {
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

int clean2(int *numnzP, int *ind, double *val) {
  if (numnzP == nullptr) return VLN_ERROR_NULL_ARGUMENT;
  int n = *numnzP;
  if (n < 0) return VLN_ERROR_INVALID_ARGUMENT;
  if (n == 0) return 0;
  if (ind == nullptr || val == nullptr) return VLN_ERROR_NULL_ARGUMENT;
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

bool has_suffix(const std::string &name, const char *const *suffixes) {
  std::string s = lower(name);
  for (const char *z : {".gz", ".bz2", ".zip", ".7z", ".xz"}) {
    size_t zl = std::strlen(z);
    if (s.size() > zl && s.compare(s.size() - zl, zl, z) == 0) {
      s.resize(s.size() - zl);
      break;
    }
  }
  for (const char *const *p = suffixes; *p != nullptr; ++p) {
    size_t l = std::strlen(*p);
    if (s.size() > l && s.compare(s.size() - l, l, *p) == 0) return true;
  }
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

VLN_API int VLNismodelfile(const char *filename) {
  static const char *const kModel[] = {".mps", ".rew", ".lp",  ".rlp",  ".dua",
                                       ".dlp", ".ilp", ".opb", ".json", nullptr};
  try {
    return filename != nullptr && has_suffix(filename, kModel) ? 1 : 0;
  } catch (...) {
    return 0;
  }
}

VLN_API int VLNisattrfile(const char *filename) {
  static const char *const kAttr[] = {".mst", ".sol",  ".hnt", ".bas",
                                      ".ord", ".attr", ".prm", nullptr};
  try {
    return filename != nullptr && has_suffix(filename, kAttr) ? 1 : 0;
  } catch (...) {
    return 0;
  }
}

}  // extern "C"
