// Checks of the stored arrays of SciPy sparse matrices and arrays, made before anything reads
// through them: SciPy's own conversions and products trust that the arrays agree with the shape
// and with one another, and read or write past them when they do not.
#pragma once

#include <Python.h>
#include <pybind11/pytypes.h>

#include <limits>
#include <type_traits>
#include <utility>

namespace vov::rt {
namespace py = pybind11;

// Whether every one of the n indices at(0), ..., at(n - 1), of the integer type I, lies in
// [0, limit): one unsigned comparison an index (a negative one reads as a large one), in a loop
// the compiler vectorises. With `out`, each index is also stored there as J, read once, so that
// the index tested is the index stored.
template <class I, class At, class J = I>
bool indices_in_range(At at, Py_ssize_t n, Py_ssize_t limit, J *out = nullptr) {
  using U = std::make_unsigned_t<I>;
  U bound = static_cast<U>(limit);
  bool bounded = true;
  if (std::cmp_greater(limit, std::numeric_limits<I>::max())) {
    // No index reaches the limit: only a negative one can lie outside.
    if constexpr (std::is_unsigned_v<I>) {
      bounded = false;
    } else {
      bound = static_cast<U>(static_cast<U>(std::numeric_limits<I>::max()) + 1);
    }
  }
  U outside = 0;
  if (out == nullptr) {
    if (!bounded) return true;
    for (Py_ssize_t k = 0; k < n; ++k) outside |= static_cast<U>(at(k)) >= bound;
  } else {
    for (Py_ssize_t k = 0; k < n; ++k) {
      const I v = at(k);
      outside |= bounded & (static_cast<U>(v) >= bound);
      out[k] = static_cast<J>(v);
    }
  }
  return outside == 0;
}

// Checks the arrays of `A`, a SciPy sparse matrix or array, against its shape and against one
// another, in one pass over the index arrays; the values themselves are not read. `what` names
// the argument in the error ("argument 'A'", "operand of @").
//
// The format is the one of SciPy's classes that A is an instance of, and A's `format` must name
// it; an object of none of them must name one of SciPy's formats. Anything else (a subclass
// whose `format` is None, or names another format) raises TypeError "Malformed sparse <what>:
// ...", since SciPy's conversions go by the class in some places and by `format` in others.
//
//  - CSR and CSC (and BSR, counted in blocks): index pointer of one entry more than the
//    compressed dimension, starting at 0, non-decreasing, its last entry within the index array;
//    index and data arrays of equal length; every index stored before that last entry within the
//    other dimension.
//  - COO: one coordinate array per axis, each as long as the data, every coordinate within its
//    axis.
//  - DIA: one row of data per offset, no offset twice.
//  - LIL: per row, a list of column indices as long as the row's list of values, every index
//    within the columns.
// Index arrays may have any integer type, any stride, and may be read-only. DOK matrices are left
// to their own conversions, which check what they read. A matrix that mark_well_formed vouched
// for has the shape, lengths and types of its arrays checked as any other, but its index values
// are not walked again.
//
// A fault raises ValueError "Malformed sparse <what>: <fault>", in SciPy's own words where its
// format check has them ("index pointer size 3 should be 4", "indices must be < 2"); an index
// array that is not an array of integers raises TypeError in the same form.
void check_sparse(py::handle A, const char *what);

// check_sparse(A, what), made on arrays of the library's own: a new matrix of the SciPy class of
// A's format and kind (matrix or array) over A's arrays as they were read, once each. The index
// arrays are copied, each item tested as it is copied (CSR, CSC, BSR: the pointers copied first,
// then checked in the copy), into int32 arrays when the caller's types fit in int32, else int64,
// that nothing can write (new_sealed_indices); the copy is vouched for as mark_well_formed
// vouches. The arrays of a matrix already vouched for are taken as they are. Values are not
// copied: the data array is A's, cut to the stored entries. LIL: every row's two lists are
// copied. A is returned itself for DOK, whose conversions check what they read, and for an object
// of none of SciPy's classes.
//
// A matrix that comes from a caller goes to SciPy's conversions and products, and to this
// system's loops, only as such a copy: they read its arrays again, and would read whatever a
// subclass's properties or another thread put there after the check.
py::object checked_copy(py::handle A, const char *what);

// checked_copy(obj, what) when scipy.sparse.issparse(obj); obj itself for anything else.
py::object checked_copy_if_sparse(py::handle obj, const char *what);

// Whether nothing can write the array `arr` nor make it writable: a NumPy array over the memory of
// a bytes object, as new_sealed_indices makes them. Its items may be read more than once: they
// cannot change in between. That says nothing of their values.
bool is_sealed(py::handle arr);

// Vouches for the index values of `A`, a CSR, CSC or COO matrix just built here from arrays
// that were checked or built whole, whose index arrays nothing can write: NumPy arrays over the
// memory of a bytes object (directly, or as views of such an array), which NumPy never lets
// anyone write or make writable. The record is kept in a registry of the library's own that
// Python code cannot reach, keyed by the matrix, and dropped with it; check_sparse takes the
// index values as they are while A holds those very arrays, with the same extent and item format,
// in the same format and shape. A matrix that the system makes for its own use is thus walked
// once, not again at each entry it is handed to. Other matrices and formats are left as they
// are, and are walked at each entry.
void mark_well_formed(py::handle A);

// A new one-dimensional NumPy array of `n` signed integers of `itemsize` bytes (4 or 8), for an
// index array of a matrix that mark_well_formed is to vouch for: it lies over the memory of a
// bytes object, so that once it is handed out nothing can write it or make it writable. `*items`
// receives that memory, which the caller fills before the array reaches any other code.
py::object new_sealed_indices(Py_ssize_t n, Py_ssize_t itemsize, void **items);

}  // namespace vov::rt
