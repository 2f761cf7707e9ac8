// The matrix-form queries getA, getQ and getQCMatrices, and _createX, the variable vector of the
// matrix-form adders. The library writes straight into NumPy arrays that SciPy then wraps.
#include "building.h"

namespace vov::model {
namespace {

using namespace building;

namespace capi = vov::capi;

const rt::Name kMVar{"MVar"};
const rt::Name kFromlist{"fromlist"};
const rt::Name kNumConstrsAttr{"numConstrs"};
const rt::Name kNumVarsAttr{"numVars"};
const rt::Name kNumNzsAttr{"numNzs"};
const rt::Name kNumQNZsAttr{"numQNZs"};
const rt::Name kNumVarsUpper{"NumVars"};
const rt::Name kExtractQConstrlike{"_extract_qconstrlike_cindex"};

py::object int32(const py::object &np) {
  return np.attr("int32");
}
py::object float64(const py::object &np) {
  return np.attr("float64");
}

template <class T>
T *data_of(py::handle arr) {
  // Fresh arrays of this module: contiguous and writable by construction.
  // The array keeps its memory after the buffer is released; NumPy does not move it.
  return static_cast<T *>(rt::Buffer(arr, PyBUF_C_CONTIGUOUS | PyBUF_WRITABLE).view().buf);
}

py::object empty(const py::object &np, Py_ssize_t n, const py::object &dtype) {
  return np.attr("empty")(n, py::arg("dtype") = dtype);
}

// The model's last error text, read before the error is raised.
[[noreturn]] void raise_with_model_text(int code, void *model) {
  // The exception raised here carries the text itself, while getA and getQ pass the model object
  // along with the code.
  py::object text = rt::steal(capi::get_model_errormsg_string(model));
  rt::raise_global(kVelnorErrorName, py::int_(code), text);
}

}  // namespace

// An MVar is handed back as a new reference to the same object, not a copy. None stands for the
// model's whole variable cache, so the result then has one entry for each cached variable, in
// cache order; other input goes through MVar's fromlist.
py::object model_create_x(py::handle self, py::handle x) {
  py::object mvar = rt::global(kMVar);
  if (rt::is_instance(x, mvar)) return py::reinterpret_borrow<py::object>(x);
  if (equals(x, py::none())) {
    ensure_setup(self);
    return get(mvar, kFromlist)(get(self, kKindInfo[kVar].cache));
  }
  return get(mvar, kFromlist)(x);
}

// Builds the constraint matrix as CSR: the library fills the row starts, column indices and values
// in one call over all rows. The counts are read after the update call, because they size the
// arrays the library writes into.
py::object model_get_a(py::handle self) {
  py::object np = rt::import("numpy");
  py::object sp = rt::import("scipy.sparse");
  get(self, kUpdateName)();
  const int rows = rt::to_int(get(self, kNumConstrsAttr));
  const int cols = rt::to_int(get(self, kNumVarsAttr));
  const int nnz = rt::to_int(get(self, kNumNzsAttr));
  // Zeros rather than empty: with no nonzeros the library call is skipped, and rows + 1 zeros are
  // already the valid row pointer of an empty matrix.
  py::object beg = np.attr("zeros")(rows + 1, py::arg("dtype") = int32(np));
  py::object ind = empty(np, nnz, int32(np));
  py::object val = empty(np, nnz, float64(np));
  if (nnz > 0) {
    auto *model = live_model(self);
    int nz = 0;
    int *pbeg = data_of<int>(beg);
    int error = VLNgetconstrs(model, &nz, pbeg, data_of<int>(ind), data_of<double>(val), 0, rows);
    if (error != 0) rt::raise_global(kVelnorErrorName, error, self);
    // The call is relied on for the starts of the rows only; CSR also needs the end of the last
    // one. Two rows with 3 and 2 entries give starts 0 and 3, and this line adds 5.
    pbeg[rows] = nz;
  }
  return sp.attr("csr_matrix")(py::make_tuple(val, ind, beg),
                               py::arg("shape") = py::make_tuple(rows, cols),
                               py::arg("copy") = false);
}

py::object model_get_q(py::handle self) {
  py::object np = rt::import("numpy");
  py::object sp = rt::import("scipy.sparse");
  const int cols = rt::to_int(get(self, kNumVarsAttr));
  const int qnz = rt::to_int(get(self, kNumQNZsAttr));
  py::object qrow = empty(np, qnz, int32(np));
  py::object qcol = empty(np, qnz, int32(np));
  py::object qval = empty(np, qnz, float64(np));
  if (qnz > 0) {
    auto *model = live_model(self);
    // The capacity goes in; the number of terms written comes back.
    int qnz2 = qnz;
    int error =
        VLNgetq(model, &qnz2, data_of<int>(qrow), data_of<int>(qcol), data_of<double>(qval));
    if (error != 0) rt::raise_global(kVelnorErrorName, error, self);
    // Only the written head is passed on: the arrays come from NumPy's empty, so their tail holds
    // arbitrary values. With qnz 10 and qnz2 8, entries 8 and 9 are cut off.
    if (qnz2 < qnz) {
      py::slice head(0, qnz2, 1);
      qrow = qrow[head];
      qcol = qcol[head];
      qval = qval[head];
    }
  }
  return sp.attr("coo_matrix")(py::make_tuple(qval, py::make_tuple(qrow, qcol)),
                               py::arg("shape") = py::make_tuple(cols, cols));
}

py::object model_get_qcmatrices(py::handle self, py::handle qc) {
  py::object np = rt::import("numpy");
  py::object sp = rt::import("scipy.sparse");
  VLNmodel *model = live_model(self);
  const int qcindex = rt::to_int(rt::global(kExtractQConstrlike)(qc, py::arg("model") = self));
  auto *m = static_cast<VLNmodel *>(model);
  int lnz = 0, qnz = 0;
  // First pass with null arrays: only the two counts come back, and they size the arrays for the
  // second pass.
  int error = VLNgetqconstr(m, qcindex, &lnz, nullptr, nullptr, &qnz, nullptr, nullptr, nullptr);
  if (error != 0) raise_with_model_text(error, model);
  py::object lind = empty(np, lnz, int32(np));
  py::object lval = empty(np, lnz, float64(np));
  py::object qrow = empty(np, qnz, int32(np));
  py::object qcol = empty(np, qnz, int32(np));
  py::object qval = empty(np, qnz, float64(np));
  int lnz2 = lnz, qnz2 = qnz;
  error = VLNgetqconstr(m, qcindex, &lnz2, data_of<int>(lind), data_of<double>(lval), &qnz2,
                        data_of<int>(qrow), data_of<int>(qcol), data_of<double>(qval));
  if (error != 0) raise_with_model_text(error, model);
  const int cols = rt::to_int(get(self, kNumVarsUpper));
  py::object Q = sp.attr("coo_matrix")(py::make_tuple(qval, py::make_tuple(qrow, qcol)),
                                       py::arg("shape") = py::make_tuple(cols, cols));
  // One column needs just two pointers, 0 and lnz, so a constraint with 3 linear terms gets [0,
  // 3], and its variable indices serve as row numbers of a cols by 1 matrix.
  py::list bounds;
  bounds.append(py::int_(0));
  bounds.append(py::int_(lnz));
  py::object indptr = np.attr("array")(bounds, py::arg("dtype") = int32(np));
  py::object c = sp.attr("csc_matrix")(py::make_tuple(lval, lind, indptr),
                                       py::arg("shape") = py::make_tuple(cols, 1));
  return py::make_tuple(Q, c);
}

}  // namespace vov::model
