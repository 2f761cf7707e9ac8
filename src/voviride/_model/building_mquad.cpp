// Matrix-form quadratic building: addMQConstr, the adder behind addConstr for matrix quadratic
// expressions, and the quadratic objective terms (addQPTerms, getQPTerms, delQPTerms). The
// matrix-form conversion of Q and c is shared with setMObjective.
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>

#include "building.h"
#include "voviride/runtime/sparse.h"

namespace vov::model {

namespace building {

// The first position from `k` on where c's term is not zero (NaN counts as a term), or n. A dense
// c over every column of a long vector is mostly zeros: they are passed over four at a time, as
// bits (the sign bit aside, so that -0.0 is zero as well).
int next_term(const double *c, int k, int n) {
  // Clearing the top bit maps 0.0 and -0.0 to the integer 0, while a NaN keeps its exponent bits
  // and so counts as a term.
  constexpr std::uint64_t kMagnitude = ~(std::uint64_t{1} << 63);
  auto bits = [c](int i) {
    std::uint64_t b;
    std::memcpy(&b, c + i, sizeof b);
    return b & kMagnitude;
  };
  // The block loop only finds the group of four that holds a term; the loop below finds the place
  // in it and also covers the last entries, up to three. For {0, 0, 0, 0, -0.0, 5} and k = 0 the
  // first block is passed, k = 4 leaves too few for a block, and position 5 is returned.
  for (; k + 4 <= n; k += 4) {
    if ((bits(k) | bits(k + 1) | bits(k + 2) | bits(k + 3)) != 0) break;
  }
  for (; k < n; ++k) {
    if (bits(k) != 0) return k;
  }
  return n;
}

namespace {

int first_dim(py::handle mvar) {
  py::tuple shape = get(mvar, kShape);
  return rt::to_int(shape[0]);
}

py::object require(const py::object &np, py::handle obj, py::handle dtype) {
  py::list reqs;
  reqs.append(py::str("C"));
  return np.attr("require")(obj, py::arg("dtype") = dtype, py::arg("requirements") = reqs);
}

// One array of a COO matrix's entries read as T: in place when it is a one-axis C-contiguous
// array of T (or, for an integer T, of int32, which every small matrix's coordinates are), else
// as NumPy's conversion to T's dtype gives it.
template <class T>
class EntryArray {
 public:
  // The buffer is asked for with its format, so that the element type can be checked before the
  // memory is read as T. An early return keeps the buffer held for the object's lifetime, which
  // operator[] and size() depend on.
  EntryArray(const py::object &np, py::handle arr, const char *dtype) {
    in_place_.emplace();
    if (in_place_->try_acquire(arr, PyBUF_FORMAT | PyBUF_C_CONTIGUOUS) &&
        in_place_->view().ndim == 1) {
      const char code = in_place_->item_code();
      const Py_ssize_t itemsize = in_place_->view().itemsize;
      if (rt::detail::item_is<T>(code, itemsize)) return;
      if constexpr (std::is_integral_v<T>) {
        // narrow_ records that the items are 4 bytes wide though T is wider, so operator[] must
        // step through them as int32 and widen each value.
        narrow_ = rt::detail::item_is<std::int32_t>(code, itemsize);
        if (narrow_) return;
      }
    }
    // The unsuitable buffer is let go before the conversion, so exactly one of in_place_ and
    // converted_ is set once the constructor ends, and the accessors choose by converted_.
    in_place_.reset();
    converted_.emplace(require(np, arr, np.attr(dtype)));
  }
  Py_ssize_t size() const {
    if (converted_) return converted_->size();
    return in_place_->view().len / in_place_->view().itemsize;
  }
  T operator[](Py_ssize_t i) const {
    if (converted_) return converted_->data()[i];
    if (narrow_) return static_cast<const std::int32_t *>(in_place_->view().buf)[i];
    return static_cast<const T *>(in_place_->view().buf)[i];
  }

 private:
  std::optional<rt::Buffer> in_place_;
  bool narrow_ = false;
  std::optional<BufferView<T>> converted_;
};
}  // namespace

std::optional<LinearTerms> linear_terms(py::handle self, const OwnershipTest &owner,
                                        py::handle c_in, py::handle xc_in, bool row,
                                        IndexMemo &memo) {
  // There are two kinds of nothing: nullopt means no c was given, while an empty LinearTerms means
  // a c of length 0.
  if (c_in.is_none()) return std::nullopt;
  py::object np = rt::import("numpy");
  // A sparse c is read as the check copied it.
  py::object c = rt::checked_copy_if_sparse(c_in, "argument 'c'");
  rt::require_real(c, "argument 'c'");
  py::tuple cshape = get(c, kShape);
  if (cshape.size() != 1)
    rt::raise_global(kVelnorErrorName, -1, "'c' argument must be a 1-D array");
  // A None xc becomes all cached variables here, so c must then have one entry for each of them to
  // pass the length check below.
  py::object xc = get(self, kCreateXName)(xc_in);
  int lnz = first_dim(xc);
  if (lnz != rt::to_int(cshape[0]))
    rt::raise_global(kVelnorErrorName, -1, "Incompatible 'c' argument length");
  LinearTerms out;
  if (lnz == 0) return out;
  // Read from c's own buffer where it is already contiguous float64.
  BufferView<double> cv(np.attr("ascontiguousarray")(c, py::arg("dtype") = np.attr("float64")));
  const double *val = cv.data();
  // Outside row mode every entry is kept, zeros included, so ind and val line up with c, and the
  // memo supplies the indices and whether they increase.
  if (!row) {
    const VarIndices &idx = memo.read(owner, xc);
    out.increasing = idx.increasing;
    out.ind = idx.ind;
    out.val.assign(val, val + lnz);
    return out;
  }
  // A dense c over every column (a row of a few terms written against the whole vector) would
  // hand the library a term a column, which it drops as zero after checking each: only the
  // nonzero terms are taken (a NaN among them, for the library's check), and only their
  // variables are read.
  const ElementIndices idx(owner, xc);
  out.increasing = false;  // the caller merges them
  // With c = [0, 2, 0, 3] over variables with indices 4 to 7, the loop takes k = 1 and k = 3 and
  // gives ind [5, 7] and val [2, 3].
  for (int k = next_term(val, 0, lnz); k < lnz; k = next_term(val, k + 1, lnz)) {
    out.ind.push_back(idx.at(k));
    out.val.push_back(val[k]);
  }
  return out;
}

// Works in place: the library takes the length by pointer and writes back the new one, and both
// vectors are cut to it so that they stay equally long. A nonzero return is raised as the NaN
// error.
void merge_linear_terms(LinearTerms &t) {
  int lnz = static_cast<int>(t.ind.size());
  if (lnz == 0) return;
  int r = VLNclean2checknan(&lnz, t.ind.data(), t.val.data());
  if (r != 0) rt::raise_global(kVelnorErrorName, r, "Linear coefficients include NaN values");
  t.ind.resize(static_cast<size_t>(lnz));
  t.val.resize(static_cast<size_t>(lnz));
}

// Turns Q into triplets of library variable indices: a stored entry (i, j, v) becomes (index of
// xQ_L[i], index of xQ_R[j], v). For left indices [4, 5] and right indices [0, 1, 2], the entry
// (1, 2, 7.0) becomes row 5, column 2, value 7.0. As for c, nullopt means no Q, and empty terms
// mean a Q without stored entries.
std::optional<QuadTerms> quad_terms(py::handle self, const OwnershipTest &owner, py::handle Q_in,
                                    py::handle xQ_L, py::handle xQ_R, bool row, IndexMemo &memo) {
  if (Q_in.is_none()) return std::nullopt;
  py::object np = rt::import("numpy");
  py::object sp = rt::import("scipy.sparse");
  py::object xl = get(self, kCreateXName)(xQ_L);
  py::object xr = get(self, kCreateXName)(xQ_R);
  // SciPy's conversion below reads a sparse Q's arrays again: it is given the checked copy.
  py::object Q_checked = rt::checked_copy_if_sparse(Q_in, "argument 'Q'");
  rt::require_real(Q_checked, "argument 'Q'");
  // SciPy's conversion of a coo_matrix with float64 data is the matrix over its own arrays: it is
  // read as it is.
  const py::object coo_class = sp.attr("coo_matrix");
  // The exact class is compared, so subclasses, other sparse formats and dense arrays take SciPy's
  // conversion, as does a coo_matrix of another dtype.
  const bool plain =
      Py_TYPE(Q_checked.ptr()) == reinterpret_cast<PyTypeObject *>(coo_class.ptr()) &&
      py::object(Q_checked.attr("dtype")).is(np.attr("dtype")("float64"));
  py::object Q = plain ? Q_checked
                       : sp.attr("coo_matrix")(Q_checked, py::arg("dtype") = np.attr("float64"),
                                               py::arg("copy") = false);
  py::tuple qshape = get(Q, kShape);
  const int mq = rt::to_int(qshape[0]), nq = rt::to_int(qshape[1]);
  // This check also makes the position test in fill sufficient: a row below mq is then a valid
  // place in xl, and a column below nq one in xr.
  if (mq != first_dim(xl) || nq != first_dim(xr)) {
    rt::raise_global(kVelnorErrorName, -1, "Q and x dimensions do not match");
  }
  QuadTerms out;
  const Py_ssize_t stored = rt::to_long(Q.attr("nnz"));
  if (stored == 0) return out;
  const int qnz = library_count(stored, "Number of quadratic terms");
  const EntryArray<long long> rows(np, Q.attr("row"), "int64");
  const EntryArray<long long> cols(np, Q.attr("col"), "int64");
  const EntryArray<double> vals(np, Q.attr("data"), "float64");
  // nnz and the three arrays are separate attributes of a Python object, and the loops below index
  // without a bounds check, so the lengths are compared first.
  if (rows.size() < qnz || cols.size() < qnz || vals.size() < qnz) {
    throw py::value_error("Entries of argument 'Q' are shorter than its number of stored entries");
  }
  out.row.resize(static_cast<size_t>(qnz));
  out.col.resize(static_cast<size_t>(qnz));
  out.val.resize(static_cast<size_t>(qnz));
  for (int i = 0; i < qnz; ++i) out.val[static_cast<size_t>(i)] = vals[i];
  // Foreign and uncommitted variables are refused here, before anything reaches the library.
  const auto fill = [&](const auto &left, const auto &right) {
    for (int i = 0; i < qnz; ++i) {
      long long r = rows[i], k = cols[i];
      // A negative position would turn into a huge size_t in the lookups below, so both ends are
      // tested.
      if (r < 0 || r >= mq || k < 0 || k >= nq) {
        throw py::value_error("Positions of argument 'Q' lie outside its variable vectors");
      }
      out.row[i] = left(r);
      out.col[i] = right(k);
    }
  };
  if (row) {
    // Row mode looks variables up entry by entry, so vector elements that no stored entry refers
    // to are not looked up.
    const ElementIndices left(owner, xl), right(owner, xr);
    out.increasing = false;  // the caller merges them
    fill([&](long long r) { return left.at(r); }, [&](long long k) { return right.at(k); });
  } else {
    const VarIndices &left = memo.read(owner, xl);
    // left is still used after this second read, so IndexMemo has to keep an earlier result in
    // place when it stores another.
    const VarIndices &right = memo.read(owner, xr);
    out.increasing = left.increasing && right.increasing;
    fill([&](long long r) { return left.ind[static_cast<size_t>(r)]; },
         [&](long long k) { return right.ind[static_cast<size_t>(k)]; });
  }
  return out;
}

// The triplet counterpart of merge_linear_terms: the three vectors are changed in place and cut to
// one common new length.
void merge_quad_terms(QuadTerms &t) {
  int qnz = static_cast<int>(t.row.size());
  if (qnz == 0) return;
  int r = VLNclean3checknan(&qnz, t.row.data(), t.col.data(), t.val.data());
  if (r != 0) rt::raise_global(kVelnorErrorName, r, "Quadratic coefficients include NaN values");
  t.row.resize(static_cast<size_t>(qnz));
  t.col.resize(static_cast<size_t>(qnz));
  t.val.resize(static_cast<size_t>(qnz));
}

}  // namespace building

namespace {

using namespace building;

// One-element scratch storage stands in for an absent part: every pointer handed over is valid.
struct Scratch {
  // i and d are only pointed at when the matching count is 0, so row and col may share the same i.
  // The object must outlive the library call.
  int i = 0;
  double d = 0.0;
  int *ip(std::vector<int> &v) { return v.empty() ? &i : v.data(); }
  double *dp(std::vector<double> &v) { return v.empty() ? &d : v.data(); }
};

}  // namespace

// ---- addMQConstr -------------------------------------------------------------------------------

py::object model_add_mqconstr(py::handle self, py::handle Q, py::handle c, py::handle sense,
                              py::handle rhs_in, py::handle xQ_L, py::handle xQ_R, py::handle xc,
                              py::handle name) {
  py::object np = rt::import("numpy");
  // The module is not kept: the import makes a missing SciPy fail here, even for a call with a Q
  // of None.
  rt::import("scipy.sparse");
  py::object rhs = py::reinterpret_borrow<py::object>(rhs_in);
  if (rt::is_instance(rhs, np.attr("ndarray"))) rhs = rhs.attr("item")();
  rhs = rt::to_float(rhs);
  ensure_setup(self);
  OwnershipTest owner(self);

  LinearTerms lin;
  // Row mode in both calls below leaves the memo untouched; it is passed because the signatures
  // ask for it.
  IndexMemo memo;
  // The terms come back unmerged (increasing is false), so each part is merged before it is handed
  // on. An absent part stays an empty struct, which add_qconstr_row passes on as a count of 0.
  if (auto terms = linear_terms(self, owner, c, xc, true, memo)) {
    lin = std::move(*terms);
    merge_linear_terms(lin);
  }
  QuadTerms quad;
  if (auto terms = quad_terms(self, owner, Q, xQ_L, xQ_R, true, memo)) {
    quad = std::move(*terms);
    merge_quad_terms(quad);
  }
  return add_qconstr_row(self, lin, quad, sense, rt::to_double(rhs), name);
}

py::object building::add_qconstr_row(py::handle self, LinearTerms &lin, QuadTerms &quad,
                                     py::handle sense, double rhs, py::handle name) {
  py::object uname = name_bytes(name);
  auto *model = live_model(self);
  if (PyUnicode_Check(sense.ptr()) && PyUnicode_GetLength(sense.ptr()) != 1) {
    rt::raise(PyExc_ValueError,
              "only single character unicode strings can be converted to Py_UCS4, got length %zd",
              PyUnicode_GetLength(sense.ptr()));
  }
  // ord() of a text of one character is that character, read here without the builtin's call.
  long code;
  if (PyUnicode_Check(sense.ptr())) {
    code = static_cast<long>(rt::check(PyUnicode_ReadChar(sense.ptr(), 0)));
  } else {
    code = rt::to_long(rt::import("builtins").attr("ord")(sense));
  }
  const char sense_char = static_cast<char>(code & 0xff);
  Scratch s;
  int error = VLNaddqconstr(model, static_cast<int>(lin.ind.size()), s.ip(lin.ind), s.dp(lin.val),
                            static_cast<int>(quad.row.size()), s.ip(quad.row), s.ip(quad.col),
                            s.dp(quad.val), sense_char, rhs, bytes_data(uname));
  if (error != 0) rt::raise_global(kVelnorErrorName, error, self);
  // The handle is appended only once the library has taken the constraint, so a failed call adds
  // no handle to the cache.
  return append_handle(self, kKindInfo[kQConstr].cls, kKindInfo[kQConstr].cache, py::int_(-1));
}

// ---- _addNDQConstr -----------------------------------------------------------------------------

namespace {

py::object add_full_qconstrs(py::handle self, const py::object &np, py::handle ndqe,
                             py::handle sense, py::handle namelist) {
  py::object shape = get(ndqe, kShape);
  get(get(ndqe, kNdle), kConvertToFull)();
  // A 0-d array with one empty name broadcasts over all elements; given names are shaped like the
  // expression instead, so that each element meets its own.
  py::object names =
      namelist.is_none()
          ? np.attr("array")(py::str(""), py::arg("dtype") = "O")
          : np.attr("array")(namelist, py::arg("dtype") = "O").attr("reshape")(shape);
  py::object out = np.attr("empty")(py::arg("dtype") = "O", py::arg("shape") = shape);
  py::list ops;
  ops.append(get(ndqe, kQearr));
  ops.append(get(get(ndqe, kNdle), kLearr));
  ops.append(names);
  ops.append(out);
  // names is a readwrite operand, and NumPy refuses to broadcast such an operand unless reduce_ok
  // is set. refs_ok is needed for the object dtype, and external_loop hands out 1-D chunks, hence
  // the inner index loop.
  py::object it =
      open_nditer(np, ops, {"refs_ok", "external_loop", "reduce_ok", "buffered", "zerosize_ok"},
                  {{"readwrite"}, {"readwrite"}, {"readwrite"}, {"writeonly"}});
  py::object lower = rt::steal(PyNumber_Negative(vln_infinity().ptr()));
  py::float_ zero(0.0);
  // The iterator is buffered, so what is written to the fourth chunk may reach out only when the
  // iterator closes; out is therefore wrapped after within_nditer returns.
  within_nditer(it, [&](py::handle entered) {
    for (py::handle chunk : entered) {
      py::tuple parts = py::reinterpret_borrow<py::tuple>(chunk);
      Py_ssize_t len = rt::check(PyObject_Length(parts[1].ptr()));
      for (Py_ssize_t i = 0; i < len; ++i) {
        py::int_ key(i);
        py::object qe = rt::steal(PyObject_GetItem(parts[0].ptr(), key.ptr()));
        py::object le = rt::steal(PyObject_GetItem(parts[1].ptr(), key.ptr()));
        py::object nm = rt::steal(PyObject_GetItem(parts[2].ptr(), key.ptr()));
        py::object expr = rt::steal(PyNumber_Add(qe.ptr(), le.ptr()));
        py::object handle = get(self, kAddConstrBackend)(expr, sense, lower, zero, nm);
        rt::check(PyObject_SetItem(parts[3].ptr(), key.ptr(), handle.ptr()));
      }
    }
  });
  return rt::global(kMQConstr)(out);
}

// The dense vector of `A`, a checked copy of one row: what SciPy's toarray().reshape(-1) gives,
// made here for a CSR matrix with float64 data (the checked copy's index arrays lie within its
// shape), its duplicates summed in their order as toarray sums them; SciPy's call otherwise.
py::object dense_row(const py::object &np, py::handle A) {
  py::object sp = rt::import("scipy.sparse");
  const bool plain =
      Py_TYPE(A.ptr()) == reinterpret_cast<PyTypeObject *>(sp.attr("csr_matrix").ptr()) &&
      py::object(A.attr("dtype")).is(np.attr("dtype")("float64"));
  py::tuple shape = get(A, kShape);
  if (!plain || rt::to_long(shape[0]) != 1) return A.attr("toarray")().attr("reshape")(-1);
  py::object out = np.attr("zeros")(shape[1]);
  BufferView<double> dense(out, true);
  const EntryArray<long long> indptr(np, A.attr("indptr"), "int64");
  const EntryArray<long long> indices(np, A.attr("indices"), "int64");
  const EntryArray<double> data(np, A.attr("data"), "float64");
  double *d = dense.data();
  // The += sums repeated columns: indices [2, 0, 2] with data [1, 4, 5] over 3 columns give [4, 0,
  // 6]. The loop has no bounds check and rests on the checked copy's indices.
  for (long long k = indptr[0]; k < indptr[1]; ++k) d[indices[k]] += data[k];
  return out;
}

// Passes the whole expression to addMQConstr as one constraint. xqy holds the left variables, Q
// and the right variables in that order, while addMQConstr wants Q first, hence the order 1, 0, 2
// below.
py::object add_compact_qconstr(py::handle self, const py::object &np, py::handle ndqe,
                               py::handle sense, py::handle namelist) {
  py::tuple xqy = rt::steal(PySequence_Tuple(get(ndqe, kExtractXQy)().ptr()));
  py::object ndle = get(ndqe, kNdle);
  // c and x stay None together when there is no linear matrix; addMQConstr then skips the linear
  // part before it looks at x, so the None is not taken for all variables.
  py::object c = py::none(), x = py::none(), b;
  if (rt::truth(get(ndle, kIsCompact))) {
    py::tuple axb = rt::steal(PySequence_Tuple(get(ndle, kExtractAxb)().ptr()));
    b = axb[2].attr("item")();
    if (!axb[0].is_none()) {
      // The matrix may be one the caller made: its dense row is read from its checked copy.
      c = dense_row(np, rt::checked_copy_if_sparse(axb[0], "argument 'A'"));
      x = axb[1];
    }
  } else {
    py::object le = get(ndle, kLearr).attr("item")();
    if (!is_linexpr(le)) {
      rt::raise(PyExc_TypeError, "Cannot convert %.200s to LinExpr", Py_TYPE(le.ptr())->tp_name);
    }
    get(le, kNormalize)();
    // The fields are read straight from the object, past its methods, so normalize has to run
    // before this.
    auto *f = reinterpret_cast<VovLinExprObject *>(le.ptr());
    c = np.attr("array")(py::handle(f->coeffs), py::arg("dtype") = np.attr("float64"));
    x = rt::global(kMVar)(np.attr("array")(py::handle(f->vars), py::arg("dtype") = "O"));
    b = py::float_(f->constant);
  }
  // The constant moves to the other side: x'Qy + a'x + 3 against 0 becomes a right-hand side of
  // -3.
  py::object rhs = rt::steal(PyNumber_Negative(rt::to_float(b).ptr()));
  py::object add = get(self, kAddMQConstr);
  py::object qc = namelist.is_none()
                      ? add(xqy[1], c, sense, rhs, xqy[0], xqy[2], x)
                      : add(xqy[1], c, sense, rhs, xqy[0], xqy[2], x, namelist[py::int_(0)]);
  py::object out = np.attr("empty")(py::arg("shape") = get(ndqe, kShape), py::arg("dtype") = "O");
  out[py::ellipsis()] = qc;
  return rt::global(kMQConstr)(out);
}

}  // namespace

py::object model_add_ndqconstr(py::handle self, py::handle ndqe, py::handle sense,
                               py::handle name) {
  py::object np = rt::import("numpy");
  py::object shape = get(ndqe, kShape);
  // No elements, no library call: the result is an MQConstr array of the same empty shape. Both
  // branches below can count on at least one element.
  if (rt::to_long(get(ndqe, kSize)) == 0) {
    return rt::global(kMQConstr)(np.attr("empty")(shape, py::arg("dtype") = "O"));
  }
  py::object namelist = py::none();
  // None and an empty text are both false, so both leave namelist None and take the path without
  // names.
  if (rt::truth(name)) {
    py::object prefix = PyUnicode_CheckExact(name.ptr()) ? py::reinterpret_borrow<py::object>(name)
                                                         : rt::steal(PyObject_Str(name.ptr()));
    namelist = rt::global(kNdIndexedNames)(prefix, shape);
  }
  if (rt::truth(get(ndqe, kIsCompact))) return add_compact_qconstr(self, np, ndqe, sense, namelist);
  return add_full_qconstrs(self, np, ndqe, sense, namelist);
}

// ---- Quadratic objective terms -----------------------------------------------------------------

void model_add_qpterms(py::handle self, py::handle expr) {
  if (!is_quadexpr(expr)) {
    std::string text = "Argument must be a QuadExpr, not " +
                       py::str(py::type::handle_of(expr)).cast<std::string>();
    throw py::type_error(text);
  }
  py::object lin = get(expr, kGetLinExpr)();
  py::float_ zero(0.0);
  // The library call below takes only quadratic triplets, so a constant or linear part would be
  // lost; it is refused instead.
  if (!equals(get(lin, kGetConstant)(), zero)) {
    throw py::value_error("Expression cannot contain a constant");
  }
  if (rt::to_long(get(lin, kSize)()) > 0) {
    throw py::value_error("Expression cannot contain linear terms");
  }
  if (rt::to_long(get(expr, kSize)()) == 0) return;
  py::tuple arrays = rt::steal(
      PySequence_Tuple(rt::global(kQuadExprToQarrays)(get(self, kCModelName), expr).ptr()));
  if (py::len(arrays) != 4) throw py::value_error("expected 4 arrays of quadratic terms");
  const int qnz = rt::to_int(arrays[0]);
  BufferView<int> rows(arrays[1]);
  BufferView<int> cols(arrays[2]);
  BufferView<double> vals(arrays[3]);
  // The library reads qnz entries from each bare pointer, so all three buffers must hold at least
  // that many.
  if (rows.size() < qnz || cols.size() < qnz || vals.size() < qnz) {
    rt::raise(PyExc_IndexError, "Out of bounds on buffer access (axis %d)", 0);
  }
  auto *model = live_model(self);
  int error = VLNaddqpterms(model, qnz, rows.data(), cols.data(), vals.data());
  if (error != 0) rt::raise_global(kVelnorErrorName, error, self);
}

py::object model_get_qpterms(py::handle self) {
  py::object quadexpr =
      rt::steal(PyObject_CallNoArgs(reinterpret_cast<PyObject *>(g_state.quadexpr)));
  int qnz = rt::to_int(get(self, kGetAttrName)(py::str("NumQNZs")));
  if (qnz == 0) return quadexpr;
  std::vector<int> rows(static_cast<size_t>(qnz)), cols(static_cast<size_t>(qnz));
  std::vector<double> vals(static_cast<size_t>(qnz));
  // The call overwrites qnz with the number of terms, so the size of the vectors is kept for the
  // check after it.
  const int capacity = qnz;
  auto *model = live_model(self);
  int error = VLNgetq(model, &qnz, rows.data(), cols.data(), vals.data());
  if (error != 0) rt::raise_global(kVelnorErrorName, error, self);
  if (qnz > capacity) rt::raise(PyExc_IndexError, "Out of bounds on buffer access (axis %d)", 0);
  py::object add_terms = get(quadexpr, kAddTerms);
  py::object get_var = get(self, kPrivateGetVar);
  // Each triplet (i, j, v) is turned back into v times variable i times variable j, and only the
  // first qnz entries are read if the library wrote fewer than the capacity.
  for (int i = 0; i < qnz; ++i) {
    py::float_ coeff(vals[static_cast<size_t>(i)]);
    py::object v1 = get_var(rows[static_cast<size_t>(i)]);
    py::object v2 = get_var(cols[static_cast<size_t>(i)]);
    add_terms(coeff, v1, v2);
  }
  return quadexpr;
}

void model_del_qpterms(py::handle self) {
  auto *model = live_model(self);
  int error = VLNdelq(model);
  if (error != 0) rt::raise_global(kVelnorErrorName, error, self);
}

// ---- Docstrings --------------------------------------------------------------------------------

const char kAddMQConstrDoc[] =
    "ROUTINE:\n  addMQConstr(Q, c, sense, rhs, xQ_L=None, xQ_R=None, xc=None, name='')\n\n"
    "PURPOSE:\n  Add a quadratic constraint in matrix form:\n"
    "    xQ_L' Q xQ_R + c' xc (sense) rhs\n"
    "  where the sense comes from the 'sense' argument.\n\n"
    "ARGUMENTS:\n"
    "  Q (NumPy ndarray or SciPy sparse matrix): 2-D quadratic coefficient matrix, or None.\n"
    "  c (NumPy ndarray): 1-D linear coefficient vector, or None.\n"
    "  sense (str): Constraint sense.\n"
    "  rhs (float): Right-hand side value.\n"
    "  xQ_L (MVar, list of Var, or None): Left variables of the quadratic part.\n"
    "  xQ_R (MVar, list of Var, or None): Right variables of the quadratic part.\n"
    "  xc (MVar, list of Var, or None): Variables of the linear part.\n"
    "  name (string, optional): Name of the new constraint.\n"
    "  A variable argument of None stands for all variables of the model.\n\n"
    "RETURN VALUE:\n  The created QConstr object.\n\n"
    "EXAMPLE:\n"
    "  Q = numpy.full((2, 3), 1.0)\n"
    "  xL = model.addMVar(2)\n"
    "  xR = model.addMVar(3)\n"
    "  model.addMQConstr(Q, None, VLN.LESS_EQUAL, 1.0, xL, xR)";

const char kAddQPTermsDoc[] =
    "ROUTINE:\n  addQPTerms(expr)\n\n"
    "PURPOSE:\n  Add quadratic terms to the model objective.\n\n"
    "ARGUMENTS:\n  expr (QuadExpr): A quadratic expression with only quadratic terms (no\n"
    "  constant and no linear terms).\n\n"
    "RETURN VALUE:\n  None.\n\n"
    "EXAMPLE:\n  model.addQPTerms(x**2 + x * y)";

const char kGetQPTermsDoc[] =
    "ROUTINE:\n  getQPTerms()\n\n"
    "PURPOSE:\n  Retrieve all quadratic terms of the model objective.\n\n"
    "ARGUMENTS:\n  None.\n\n"
    "RETURN VALUE:\n  A QuadExpr holding only the quadratic terms of the objective.\n\n"
    "EXAMPLE:\n  expr = model.getQPTerms()";

const char kDelQPTermsDoc[] =
    "ROUTINE:\n  delQPTerms()\n\n"
    "PURPOSE:\n  Delete all quadratic terms from the model objective.\n\n"
    "ARGUMENTS:\n  None.\n\n"
    "RETURN VALUE:\n  None.\n\n"
    "EXAMPLE:\n  model.delQPTerms()";

}  // namespace vov::model
