// Module _formaids: helpers Model uses while building: index expansion, names, keys, coercions.
#include <Python.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "voviride/expr_layout.h"
#include "voviride/runtime/runtime.h"
#include "voviride/runtime/sparse.h"

namespace {
namespace py = pybind11;
namespace rt = vov::rt;

// ---- Load-time state --------------------------------------------------------------------------

// Written once while the module executes, read only afterwards; kept for the process.
struct FormaidsState {
  PyObject *linexpr_type = nullptr;   // voviride._core.LinExpr
  PyObject *quadexpr_type = nullptr;  // voviride._core.QuadExpr
  PyObject *single_key = nullptr;     // key function body of a one-variable generator
  PyObject *multi_key = nullptr;      // key function body of a several-variable generator
  PyObject *argvals_of = nullptr;     // names one instruction refers to
  PyObject *builtin_max = nullptr;    // the builtin max, as the interpreter had it at load
};
// Holds plain pointers rather than py::object, so static destruction at process exit does not
// touch reference counts after the interpreter has gone.
FormaidsState g_state;

const rt::Name kVar{"Var"};
const rt::Name kConstr{"Constr"};
const rt::Name kQConstr{"QConstr"};
const rt::Name kSOS{"SOS"};
const rt::Name kGenConstr{"GenConstr"};
const rt::Name kNLExpr{"NLExpr"};
const rt::Name kVelnorError{"VelnorError"};
const rt::Name kVLN{"VLN"};
const rt::Name kIsScalar{"_isscalar"};
const rt::Name kIsStr{"_isstr"};
const rt::Name kTupledict{"tupledict"};
const rt::Name kIterable{"Iterable"};
const rt::Name kItertools{"itertools"};
const rt::Name kFunctools{"functools"};
const rt::Name kOperator{"operator"};
const rt::Name kDis{"dis"};
const rt::Name kSimplifyTuple{"simplify_tuple"};
const rt::Name kInstructionArgvals{"_instruction_argvals"};
const rt::Name kMVar{"MVar"};
const rt::Name kMLinExpr{"MLinExpr"};
const rt::Name kMQuadExpr{"MQuadExpr"};
const rt::Name kMNLExpr{"MNLExpr"};
const rt::Name kMConstr{"MConstr"};
const rt::Name kMQConstr{"MQConstr"};
const rt::Name kMGenConstr{"MGenConstr"};

const rt::Name kItem{"item"};
const rt::Name kCindex{"__cindex__"};
const rt::Name kCmodelAttr{"_cmodel"};
const rt::Name kOwns{"_owns"};
const rt::Name kNormalize{"_normalize"};
const rt::Name kSize{"size"};
const rt::Name kGetLinExpr{"getLinExpr"};
const rt::Name kGetCoeff{"getCoeff"};
const rt::Name kGetConstant{"getConstant"};
const rt::Name kIsCompact{"_is_compact"};
const rt::Name kToFull{"_to_full"};
const rt::Name kLearr{"_learr"};
const rt::Name kIndexedData{"_indexed_data"};
const rt::Name kRoot{"_root"};
const rt::Name kOpcode{"opcode"};
const rt::Name kChildren{"children"};
const rt::Name kQuadTerms{"quadTerms"};
const rt::Name kIndex{"index"};
const rt::Name kKwargs{"kwargs"};
const rt::Name kLen{"len"};
const rt::Name kFlatten{"flatten"};
const rt::Name kGiFrame{"gi_frame"};
const rt::Name kFCode{"f_code"};
const rt::Name kFLocals{"f_locals"};
const rt::Name kCoCellvars{"co_cellvars"};
const rt::Name kCoVarnames{"co_varnames"};
const rt::Name kOpname{"opname"};
const rt::Name kArgval{"argval"};

// ---- Small helpers ----------------------------------------------------------------------------

// format(obj, ""): a str argument comes back unchanged, anything else as its str().
py::str format_empty(py::handle obj) {
  return py::reinterpret_steal<py::str>(rt::check(PyObject_Format(obj.ptr(), nullptr)));
}

[[noreturn]] void raise_not_in_model(const char *message) {
  rt::raise_global(kVelnorError, rt::global(kVLN).attr("ERROR_NOT_IN_MODEL"), message);
}

// True when the pending error of `e` is an instance of one of the given exception classes.
bool matches_any(const py::error_already_set &e, std::initializer_list<PyObject *> types) {
  for (PyObject *t : types) {
    if (e.matches(t)) return true;
  }
  return false;
}

// list(iterable): always a new list (pybind11's list conversion would hand a list back as is).
py::list new_list(py::handle iterable) {
  return py::reinterpret_steal<py::list>(rt::check(PySequence_List(iterable.ptr())));
}

// [value] * count, with the interpreter's rules for the count.
py::object repeated(py::handle value, py::handle count) {
  // A count of 3 gives three references to the same object, not copies, and a zero or negative
  // count gives an empty list.
  py::list one(1);
  one[0] = value;
  return rt::steal(PyNumber_Multiply(one.ptr(), count.ptr()));
}

// ---- Expression coercion ----------------------------------------------------------------------

py::object new_linexpr_of(py::handle arg) {
  return rt::steal(PyObject_CallOneArg(g_state.linexpr_type, arg.ptr()));
}

bool is_linexpr(py::handle obj) {
  return rt::is_instance(obj, g_state.linexpr_type);
}
bool is_quadexpr(py::handle obj) {
  return rt::is_instance(obj, g_state.quadexpr_type);
}

// Turns a scalar, variable or expression into a LinExpr or QuadExpr built for the caller.
// Quadratic input without quadratic terms comes back as its linear part, so a QuadExpr result has
// at least one quadratic term before it is normalized. Anything else raises VelnorError with errno
// -1.
py::object simpleexpr(py::handle arg) {
  if (rt::truth(rt::global(kIsScalar)(arg)) || rt::is_instance(arg, rt::global(kVar)) ||
      is_linexpr(arg)) {
    py::object result = new_linexpr_of(arg);
    result.attr(kNormalize)();
    return result;
  }
  if (rt::is_instance(arg, rt::global(kMVar)) || rt::is_instance(arg, rt::global(kMLinExpr))) {
    return new_linexpr_of(arg.attr(kItem)());
  }
  if (rt::is_instance(arg, rt::global(kMQuadExpr))) {
    // item() is taken from the full form only, so a compact matrix expression must be expanded by
    // the caller beforehand.
    VOV_ASSERT(!rt::truth(arg.attr(kIsCompact)));
    py::object qe = arg.attr(kItem)();
    py::object nterms = qe.attr(kSize)();
    // With no quadratic terms the value is linear, and returning the linear part lets the caller
    // treat it as such by its type.
    if (rt::compare(nterms, py::int_(0), Py_EQ)) {
      py::object result = qe.attr(kGetLinExpr)();
      result.attr(kNormalize)();
      return result;
    }
    qe.attr(kNormalize)();
    return qe;
  }
  if (is_quadexpr(arg)) {
    py::object nterms = arg.attr(kSize)();
    py::object result = rt::compare(nterms, py::int_(0), Py_EQ)
                            ? new_linexpr_of(arg.attr(kGetLinExpr)())
                            : rt::steal(PyObject_CallOneArg(g_state.quadexpr_type, arg.ptr()));
    result.attr(kNormalize)();
    return result;
  }
  rt::raise_global(kVelnorError, py::int_(-1), "Unable to convert argument to an expression");
}

// Input that is already an NLExpr or MNLExpr is returned as the same object, not a copy. Scalar
// kinds become NLExpr and matrix kinds MNLExpr, each through the converter for its class.
py::object coerce_into_nlexpr(py::handle nle) {
  py::object nlexpr = rt::global(kNLExpr);
  if (rt::is_instance(nle, nlexpr)) return py::reinterpret_borrow<py::object>(nle);
  if (rt::is_instance(nle, rt::global(kVar))) return nlexpr.attr("_from_var")(nle);
  if (is_linexpr(nle)) return nlexpr.attr("_from_linexpr")(nle);
  if (is_quadexpr(nle)) return nlexpr.attr("_from_quadexpr")(nle);
  if (rt::truth(rt::global(kIsScalar)(nle))) return nlexpr.attr("_from_constant")(nle);
  py::object mnlexpr = rt::global(kMNLExpr);
  if (rt::is_instance(nle, rt::global(kMVar))) return mnlexpr.attr("_from_mvar")(nle);
  if (rt::is_instance(nle, rt::global(kMLinExpr))) return mnlexpr.attr("_from_mlinexpr")(nle);
  if (rt::is_instance(nle, rt::global(kMQuadExpr))) return mnlexpr.attr("_from_mquadexpr")(nle);
  if (rt::is_instance(nle, mnlexpr)) return py::reinterpret_borrow<py::object>(nle);
  // The temporary str lives until the end of the full expression, so its pointer is still valid
  // while %U formats it.
  rt::raise(PyExc_ValueError, "Could not convert %U to NLExpr", format_empty(nle).ptr());
}

// Splits f - c into the pair (f, c). For x*y - 3.0 the root is a minus whose right child is the
// constant 3.0, so the result is (NLExpr of x*y, 3.0). Only the root is examined: a constant on
// the left, or deeper in the tree, is not split off.
py::object unpack_minus(py::handle nle) {
  py::object tree = nle.attr(kRoot);
  py::object vln = rt::global(kVLN);
  if (rt::compare(tree.attr(kOpcode), vln.attr("OPCODE_MINUS"), Py_EQ)) {
    auto operands = rt::unpack<2>(tree.attr(kChildren));
    const py::object &right = operands[1];
    if (rt::compare(right.attr(kOpcode), vln.attr("OPCODE_CONSTANT"), Py_EQ)) {
      auto value = rt::unpack<1>(right.attr(kChildren));
      return py::make_tuple(rt::global(kNLExpr)(operands[0]), value[0]);
    }
  }
  // Pairing the whole expression with 0.0 keeps one rule for both returns: the input equals the
  // first element minus the second.
  return py::make_tuple(nle, py::float_(0.0));
}

// ---- Quadratic-term arrays --------------------------------------------------------------------

// A new one-dimensional buffer of `n` elements of `format` ("i" or "d"), and its storage.
py::object typed_buffer(Py_ssize_t n, Py_ssize_t itemsize, const char *format, char **data) {
  // A null source only reserves the bytes, so they are zeroed next and elements never written read
  // as 0.
  py::object bytes = rt::steal(PyByteArray_FromStringAndSize(nullptr, n * itemsize));
  std::memset(PyByteArray_AS_STRING(bytes.ptr()), 0, static_cast<std::size_t>(n * itemsize));
  *data = PyByteArray_AS_STRING(bytes.ptr());  // stays put: an exported bytearray cannot resize
  py::object view = rt::steal(PyMemoryView_FromObject(bytes.ptr()));
  // The view keeps the byte array alive, so the raw data pointer is good for as long as the view
  // exists. Three elements of size 8 make 24 bytes, which the cast to "d" turns back into three
  // elements.
  return view.attr("cast")(format);
}

// A handle's index and model capsule (borrowed), from the C fields for the exact Var class.
int handle_index(py::handle v, PyTypeObject *var_type, py::object *cmodel) {
  // Tests the exact type, since a subclass may define its own __cindex__ or _cmodel and must be
  // asked through them.
  if (Py_TYPE(v.ptr()) == var_type) {
    *cmodel = py::reinterpret_steal<py::object>(VovHandle_GetCModelRef(v.ptr()));
    return VovHandle_GetIndex(v.ptr());
  }
  int index = rt::to_int(v.attr(kCindex)());
  *cmodel = v.attr(kCmodelAttr);
  return index;
}

// Returns the number of terms with three parallel arrays: row index, column index and coefficient
// of each term. The model argument is a capsule, compared by identity with the capsule of both
// variables in each term.
py::object quadexpr_to_qarrays(py::handle cmodel, py::handle quadexpr) {
  py::object qnz = quadexpr.attr(kSize)();
  py::object vln = rt::global(kVLN);
  // Checked before anything is allocated, so an oversized expression fails with a clear error and
  // not from lack of memory.
  if (rt::compare(qnz, vln.attr("MAXINT"), Py_GT)) {
    rt::raise_global(kVelnorError, vln.attr("ERROR_EXCEED_2B_NONZEROS"),
                     "Expression has more than 2 billion quadratic terms");
  }
  Py_ssize_t count = PyNumber_AsSsize_t(qnz.ptr(), PyExc_OverflowError);
  rt::throw_if_pending();
  // The arrays have at least one element even without terms. The returned qnz is then still 0, so
  // it and not the array length says how many entries count.
  Py_ssize_t length = count > 1 ? count : 1;
  char *rowdata = nullptr;
  char *coldata = nullptr;
  char *valdata = nullptr;
  py::object qrow = typed_buffer(length, sizeof(int), "i", &rowdata);
  py::object qcol = typed_buffer(length, sizeof(int), "i", &coldata);
  py::object qval = typed_buffer(length, sizeof(double), "d", &valdata);
  int *rows = reinterpret_cast<int *>(rowdata);
  int *cols = reinterpret_cast<int *>(coldata);
  double *vals = reinterpret_cast<double *>(valdata);

  PyTypeObject *var_type = reinterpret_cast<PyTypeObject *>(rt::global(kVar).ptr());
  py::object terms = rt::steal(PyObject_GetIter(quadexpr.attr(kQuadTerms)().ptr()));
  Py_ssize_t i = 0;
  while (PyObject *next = PyIter_Next(terms.ptr())) {
    py::object term = py::reinterpret_steal<py::object>(next);
    auto t = rt::unpack<3>(term);
    double coeff = rt::to_double(t[0]);
    py::object model1;
    py::object model2;
    int row = handle_index(t[1], var_type, &model1);
    // size() and quadTerms() are separate calls into Python, so the iterator may yield more terms
    // than were counted. The writes below go through raw pointers, and this test is what keeps
    // them inside the buffers.
    if (i >= length) rt::raise(PyExc_IndexError, "Out of bounds on buffer access (axis 0)");
    rows[i] = row;
    cols[i] = handle_index(t[2], var_type, &model2);
    vals[i] = coeff;
    // Both variables must belong to the given model and have an index of 0 or more. A negative
    // index counts as not being in the model.
    if (!model1.is(cmodel) || rows[i] < 0 || !model2.is(cmodel) || cols[i] < 0) {
      raise_not_in_model("Variable not in model");
    }
    ++i;
  }
  // PyIter_Next returns null both at the end and on an error, so the pending error has to be
  // checked after the loop or a failed iteration would pass for a complete one.
  rt::throw_if_pending();
  return py::make_tuple(qnz, qrow, qcol, qval);
}

// ---- Handle-to-index extraction ---------------------------------------------------------------

struct HandleKind {
  // Points at the name rather than the class, so the table can be a constant and the class is
  // looked up in the module's globals when a handle is converted.
  const rt::Name *element;
  const rt::Name *matrix;  // nullptr: no matrix form
  const char *type_phrase;
  const char *missing;
};

// The position of a row is its template argument: extract_varlike uses 0, then constraints 1,
// quadratic constraints 2, general constraints 3 and SOS 4. Moving or inserting a row means
// changing those wrappers as well.
constexpr HandleKind kHandleKinds[] = {
    {&kVar, &kMVar, "%U is not a variable", "Variable not in model"},
    {&kConstr, &kMConstr, "%U is not a constraint", "Constraint not in model"},
    {&kQConstr, &kMQConstr, "%U is not a quadratic constraint", "Constraint not in model"},
    {&kGenConstr, &kMGenConstr, "%U is not a general constraint",
     "General constraint not in model"},
    {&kSOS, nullptr, "%U is not an SOS", "SOS not in model"},
};

// Gives the library index of one handle of kind K. The source may be the element class or, where
// the row has one, its matrix class, from which item() takes the single element.
template <int K>
py::object extract_cindex(py::handle source, py::handle model) {
  const HandleKind &kind = kHandleKinds[K];
  py::object handle;
  if (rt::is_instance(source, rt::global(*kind.element))) {
    handle = py::reinterpret_borrow<py::object>(source);
  } else if (kind.matrix != nullptr && rt::is_instance(source, rt::global(*kind.matrix))) {
    handle = source.attr(kItem)();
  } else {
    rt::raise(PyExc_TypeError, kind.type_phrase, format_empty(source).ptr());
  }
  py::object cindex = handle.attr(kCindex)();
  // With model None only the sign of the index is tested, so index 5 is returned whatever model it
  // belongs to. With a model given, the handle must also be owned by it.
  if ((!model.is_none() && !rt::truth(model.attr(kOwns)(handle))) ||
      rt::compare(cindex, py::int_(0), Py_LT)) {
    raise_not_in_model(kind.missing);
  }
  return cindex;
}

// ---- Indicator, column and callback-mask helpers ----------------------------------------------

py::object convert_mle_to_predvar_predval(py::handle mle_arg) {
  // Reads each entry as a variable that is to equal a value. An entry x - 1 has one term with
  // coefficient 1 and constant -1, so it gives the variable x and the value 1. If one entry does
  // not have that form, the whole result is (None, None).
  py::object np = rt::import("numpy");
  py::object mle = py::reinterpret_borrow<py::object>(mle_arg);
  // The loop reads the array of separate linear expressions in _learr, so a compact expression is
  // expanded first.
  if (rt::truth(mle.attr(kIsCompact))) mle = mle.attr(kToFull)();
  py::object learr = mle.attr(kLearr);
  py::object one = py::int_(1);
  py::object tolerance = py::float_(1e-6);
  py::object flat = rt::steal(PyObject_GetIter(learr.attr("flat").ptr()));
  while (PyObject *next = PyIter_Next(flat.ptr())) {
    py::object le = py::reinterpret_steal<py::object>(next);
    if (rt::compare(le.attr(kSize)(), one, Py_NE)) return py::make_tuple(py::none(), py::none());
    py::object diff = rt::steal(PyNumber_Subtract(le.attr(kGetCoeff)(0).ptr(), one.ptr()));
    py::object dist = rt::steal(PyNumber_Absolute(diff.ptr()));
    // A coefficient of 1.0000005 passes, as it is 5e-7 away from 1, while 0.999 is 1e-3 away and
    // ends the attempt.
    if (rt::compare(dist, tolerance, Py_GE)) return py::make_tuple(py::none(), py::none());
  }
  rt::throw_if_pending();
  py::object get_var = rt::global(kOperator).attr("methodcaller")("getVar", 0);
  // The output type is given as object because vectorize would otherwise call the function on a
  // first element to find it, which fails for an empty array.
  py::list otypes(1);
  otypes[0] = py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject *>(&PyBaseObject_Type));
  py::object vars = np.attr("vectorize")(get_var, py::arg("otypes") = otypes)(learr);
  py::object constants = mle.attr(kGetConstant)();
  // The constant moves to the other side of the equation, hence the change of sign.
  return py::make_tuple(rt::global(kMVar)(vars), rt::steal(PyNumber_Negative(constants.ptr())));
}

// coldata[index of var]; a var that has no index in the model being read is refused.
py::object column_value(py::handle coldata, py::handle var, PyTypeObject *var_type,
                        py::handle model) {
  if (!model.is_none() && !rt::truth(model.attr(kOwns)(var))) {
    raise_not_in_model("Variable not in model");
  }
  py::object index;
  if (Py_TYPE(var.ptr()) == var_type) {
    index = py::int_(VovHandle_GetIndex(var.ptr()));
  } else {
    index = var.attr(kCindex)();
  }
  // Python indexing counts a negative index from the end, so without this test -1 would quietly
  // return the last column's value.
  if (rt::compare(index, py::int_(0), Py_LT)) raise_not_in_model("Variable not in model");
  return rt::steal(PyObject_GetItem(coldata.ptr(), index.ptr()));
}

py::object matrix_values(py::handle coldata, py::handle mvar, py::handle dtype, py::handle model) {
  if (!model.is_none()) {
    // Ownership is compared only when the matrix variable names a model; one with _cmodel None
    // goes straight to _indexed_data.
    py::object cmodel = mvar.attr(kCmodelAttr);
    if (!cmodel.is_none() && !rt::truth(model.attr(kOwns)(mvar))) {
      raise_not_in_model("Variable not in model");
    }
  }
  return mvar.attr(kIndexedData)(coldata, dtype);
}

// The result follows the form of v: one value for a Var, whatever _indexed_data gives for an MVar,
// a tupledict with the same keys for a dict, and a list for another sequence. An empty sequence
// gives an empty list.
py::object map_coldata_to_vars(py::handle coldata, py::handle v, py::handle dtype,
                               py::handle model) {
  py::object var_class = rt::global(kVar);
  PyTypeObject *var_type = reinterpret_cast<PyTypeObject *>(var_class.ptr());
  if (rt::is_instance(v, var_class)) return column_value(coldata, v, var_type, model);
  if (rt::is_instance(v, rt::global(kMVar))) return matrix_values(coldata, v, dtype, model);

  bool is_dict = PyDict_Check(v.ptr()) != 0;
  // A dict's values are copied to a list so that they can be indexed. Any other container is used
  // as it is and must support len() and indexing.
  py::object objlist =
      is_dict ? new_list(v.attr("values")()) : py::reinterpret_borrow<py::object>(v);
  Py_ssize_t n = PyObject_Size(objlist.ptr());
  if (n < 0) rt::throw_pending();
  py::list retvals;
  if (n > 0) {
    py::object first = rt::steal(PySequence_GetItem(objlist.ptr(), 0));
    // The first element decides for all of them, so a sequence has to hold either Var objects or
    // matrix variables throughout.
    bool of_vars = rt::is_instance(first, var_class);
    py::object it = rt::steal(PyObject_GetIter(objlist.ptr()));
    while (PyObject *next = PyIter_Next(it.ptr())) {
      py::object obj = py::reinterpret_steal<py::object>(next);
      retvals.append(of_vars ? column_value(coldata, obj, var_type, model)
                             : matrix_values(coldata, obj, dtype, model));
    }
    rt::throw_if_pending();
  }
  if (is_dict) {
    // Keys and values of a dict come in the same order, so zipping the keys with the mapped values
    // restores the pairs.
    py::object pairs = rt::steal(PyObject_CallFunctionObjArgs(
        reinterpret_cast<PyObject *>(&PyZip_Type), v.attr("keys")().ptr(), retvals.ptr(), nullptr));
    return rt::global(kTupledict)(pairs);
  }
  return retvals;
}

// Sets one bit for each number: 1 and 3 give 2 | 8 = 10. Repeats change nothing and empty input
// gives 0. The arithmetic is on Python integers, so a large number does not overflow, and a
// negative one raises from the shift.
py::object wheres_bitvector(py::handle wheres) {
  py::object mask = py::int_(0);
  py::object one = py::int_(1);
  py::object it = rt::steal(PyObject_GetIter(wheres.ptr()));
  while (PyObject *next = PyIter_Next(it.ptr())) {
    py::object where = py::reinterpret_steal<py::object>(next);
    py::object bit = rt::steal(PyNumber_Lshift(one.ptr(), where.ptr()));
    mask = rt::steal(PyNumber_Or(mask.ptr(), bit.ptr()));
  }
  rt::throw_if_pending();
  return mask;
}

// ---- Element names ----------------------------------------------------------------------------

py::object indexname(py::handle name, py::handle index) {
  // A false name, such as None or an empty str, means an unnamed element, and no index is appended
  // to it.
  if (!rt::truth(name)) return py::str("");
  py::object istr;
  try {
    // A str is iterable, so "ab" would come out as x[a,b]. The failed assertion sends it to the
    // handler below, which gives x[ab].
    VOV_ASSERT(!rt::truth(rt::global(kIsStr)(index)));
    py::list parts;
    py::object it = rt::steal(PyObject_GetIter(index.ptr()));
    while (PyObject *next = PyIter_Next(it.ptr())) {
      py::object item = py::reinterpret_steal<py::object>(next);
      parts.append(rt::steal(PyObject_Str(item.ptr())));
    }
    rt::throw_if_pending();
    istr = rt::steal(PyUnicode_Join(py::str(",").ptr(), parts.ptr()));
  } catch (py::error_already_set &e) {
    // An index that cannot be iterated ends here as well: with the name x, the tuple (1, 2) gives
    // x[1,2] and the number 5 gives x[5]. Other kinds of error are passed on.
    if (!matches_any(e, {PyExc_AssertionError, PyExc_TypeError})) throw;
    istr = rt::steal(PyObject_Str(index.ptr()));
  }
  py::object text = rt::steal(PyObject_Str(name.ptr()));
  return rt::steal(PyUnicode_FromFormat("%U[%U]", text.ptr(), istr.ptr()));
}

// The UTF-8 text of a str.
std::string utf8(py::handle s) {
  Py_ssize_t size = 0;
  const char *data = PyUnicode_AsUTF8AndSize(s.ptr(), &size);
  // A str with a lone surrogate has no UTF-8 form and raises here.
  if (data == nullptr) rt::throw_pending();
  return std::string(data, static_cast<std::size_t>(size));
}

py::object str_of(const std::string &text) {
  return rt::steal(
      PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), nullptr));
}

// Builds one name for each position of an array, in C order: prefix x and shape (2, 2) give
// x[0,0], x[0,1], x[1,0] and x[1,1]. The empty shape stands for a single element, which keeps the
// bare prefix without brackets.
py::object nd_indexed_names(py::handle prefix, py::handle shape) {
  py::object np = rt::import("numpy");
  if (rt::compare(shape, py::tuple(), Py_EQ)) {
    py::list only(1);
    only[0] = prefix;
    return only;
  }
  int n = rt::to_int(rt::steal(PyObject_CallOneArg(g_state.builtin_max, shape.ptr())));
  const std::string head = utf8(format_empty(prefix)) + "[";
  py::list idxnames;
  // For positive dimensions, the product equals the largest one only if all the others are 1, so a
  // single index varies. Shape (1, 3, 1) has its maximum at position 1, which makes the fixed
  // parts "x[0," and ",0]" and the names x[0,0,0], x[0,1,0] and x[0,2,0].
  if (rt::compare(np.attr("prod")(shape), py::int_(n), Py_EQ)) {
    Py_ssize_t ndim = PyObject_Size(shape.ptr());
    if (ndim < 0) rt::throw_pending();
    Py_ssize_t npos = rt::to_long(np.attr("argmax")(shape));
    std::string pre = head;
    for (Py_ssize_t k = 0; k < npos; ++k) pre += "0,";
    std::string post;
    for (Py_ssize_t k = 0; k < ndim - npos - 1; ++k) post += ",0";
    post += "]";
    for (int i = 0; i < n; ++i) idxnames.append(str_of(pre + std::to_string(i) + post));
    return idxnames;
  }
  // C order, last index fastest: an odometer over range(d) for every dimension d.
  std::vector<Py_ssize_t> dims;
  py::object it = rt::steal(PyObject_GetIter(shape.ptr()));
  while (PyObject *next = PyIter_Next(it.ptr())) {
    py::object d = py::reinterpret_steal<py::object>(next);
    // Accepts whatever can serve as an index, such as a NumPy integer, and refuses a float.
    py::object as_index = rt::steal(PyNumber_Index(d.ptr()));
    Py_ssize_t value = PyLong_AsSsize_t(as_index.ptr());
    // -1 is both a possible value and the error return, so only a pending error tells them apart.
    if (value == -1) rt::throw_if_pending();
    dims.push_back(value);
  }
  rt::throw_if_pending();
  for (Py_ssize_t d : dims) {
    // A dimension of 0 means an array without elements. The loop below writes a name before it
    // tests for the end, so it must not be entered in that case.
    if (d <= 0) return idxnames;
  }
  std::vector<Py_ssize_t> pos(dims.size(), 0);
  while (true) {
    std::string text = head;
    for (std::size_t k = 0; k < pos.size(); ++k) {
      if (k > 0) text += ',';
      text += std::to_string(pos[k]);
    }
    text += ']';
    idxnames.append(str_of(text));
    // Advances the last index and carries to the left. With dimensions (2, 3), position (0, 2)
    // overflows in the last place, resets it and becomes (1, 0). From (1, 2) every place
    // overflows, k reaches 0 and the loop ends.
    std::size_t k = pos.size();
    while (k > 0 && ++pos[k - 1] == dims[k - 1]) pos[--k] = 0;
    if (k == 0) break;
  }
  return idxnames;
}

// ---- Generator-expression keys ----------------------------------------------------------------

py::object simplify_tuple(py::handle tup) {
  Py_ssize_t n = PyObject_Size(tup.ptr());
  if (n < 0) rt::throw_pending();
  // Only a tuple of one is unwrapped: (3,) becomes 3, while (1, 2) and the empty tuple come back
  // unchanged.
  if (n == 1) return rt::steal(PySequence_GetItem(tup.ptr(), 0));
  return py::reinterpret_borrow<py::object>(tup);
}

// The names one instruction refers to; cell creation in the prologue is not a reference.
py::object argvals_of(py::handle instruction) {
  if (rt::compare(instruction.attr(kOpname), py::str("MAKE_CELL"), Py_EQ)) return py::tuple();
  py::object argval = instruction.attr(kArgval);
  // An instruction that handles two variables at once has a tuple of names as its argval. A number
  // or None refers to no name and gives an empty tuple.
  if (PyTuple_Check(argval.ptr())) return argval;
  if (PyUnicode_Check(argval.ptr())) return py::make_tuple(argval);
  return py::tuple();
}

// Both map and chain are lazy, so instructions are decoded only as the caller walks through the
// names. They come in bytecode order, with repeats.
py::object instruction_argvals(py::handle c) {
  py::object instructions = rt::global(kDis).attr("get_instructions")(c);
  py::object per_instruction = rt::steal(PyObject_CallFunctionObjArgs(
      reinterpret_cast<PyObject *>(&PyMap_Type), g_state.argvals_of, instructions.ptr(), nullptr));
  return rt::global(kItertools).attr("chain").attr("from_iterable")(per_instruction);
}

// Reads the frame's locals at each call, so the same key function gives the loop variable's
// current value after every step of the generator. myvars must hold at least one name.
py::object single_key(py::handle frame, py::handle myvars) {
  py::object name = rt::steal(PySequence_GetItem(myvars.ptr(), 0));
  return frame.attr(kFLocals)[name];
}

py::object multi_key(py::handle frame, py::handle varorder) {
  py::object locals = frame.attr(kFLocals);
  py::list values;
  for (py::handle v : varorder) {
    // A variable that is not bound yet is left out of the key instead of raising. With i = 1 and j
    // = 2 bound, the key is (1, 2); with only i bound, it is plain 1.
    if (rt::check(PySequence_Contains(locals.ptr(), v.ptr())) != 0) values.append(locals[v]);
  }
  return rt::global(kSimplifyTuple)(py::tuple(values));
}

// Returns a function without arguments that yields the key for the generator's current item. The
// generator must not have finished, because its gi_frame is None by then.
py::object genexpr_key(py::handle x) {
  py::object frame = x.attr(kGiFrame);
  py::object code = frame.attr(kFCode);
  py::object varnames = code.attr(kCoVarnames);
  // The first variable name is the hidden argument that carries the outermost iterator, so it is
  // cut off. Variables captured by a nested function are listed among the cell variables instead
  // and are added in front.
  py::object rest = rt::steal(PySequence_GetSlice(varnames.ptr(), 1, PY_SSIZE_T_MAX));
  py::object myvars = rt::steal(PyNumber_Add(code.attr(kCoCellvars).ptr(), rest.ptr()));
  py::object partial = rt::global(kFunctools).attr("partial");
  Py_ssize_t ncand = PyObject_Size(myvars.ptr());
  if (ncand < 0) rt::throw_pending();
  if (ncand <= 1) return partial(py::handle(g_state.single_key), frame, myvars);

  // Orders the variables by first mention in the bytecode, which follows the order of the for
  // clauses. If j in "for i in a for j in b" is captured by a lambda, myvars starts with j, yet
  // the bytecode stores i first and the order becomes i, j.
  py::list varorder;
  py::set remaining(myvars);
  py::object names = rt::steal(PyObject_GetIter(rt::global(kInstructionArgvals)(code).ptr()));
  while (PyObject *next = PyIter_Next(names.ptr())) {
    py::object v = py::reinterpret_steal<py::object>(next);
    if (rt::check(PySet_Contains(remaining.ptr(), v.ptr())) != 0) {
      varorder.append(v);
      // Each name is taken out once placed, so later mentions do not put it in the key twice.
      rt::check(PySet_Discard(remaining.ptr(), v.ptr()));
    }
  }
  rt::throw_if_pending();
  return partial(py::handle(g_state.multi_key), frame, varorder);
}

// ---- Index-set expansion ----------------------------------------------------------------------

void listify_init(py::handle self, py::tuple indexes, py::dict kwargs) {
  py::list sets;
  for (py::handle arg : indexes) {
    // Tests for the exact int type: 4 stands for range(4), the indices 0 to 3, but True does not
    // become a range.
    if (Py_IS_TYPE(arg.ptr(), &PyLong_Type)) {
      sets.append(
          rt::steal(PyObject_CallOneArg(reinterpret_cast<PyObject *>(&PyRange_Type), arg.ptr())));
    } else {
      sets.append(arg);
    }
  }
  py::list index;
  // Two or more sets are combined by their product, with tuples inside them spliced in. The sets
  // [(1, 2)] and 2 give the keys (1, 2, 0) and (1, 2, 1).
  if (PyList_GET_SIZE(sets.ptr()) >= 2) {
    py::object product = rt::global(kItertools).attr("product")(*sets);
    py::object it = rt::steal(PyObject_GetIter(product.ptr()));
    while (PyObject *next = PyIter_Next(it.ptr())) {
      py::object combo = py::reinterpret_steal<py::object>(next);
      py::list key;
      for (py::handle component : combo) {
        // Only plain tuples are spliced: a named tuple stays one key component.
        if (Py_IS_TYPE(component.ptr(), &PyTuple_Type)) {
          for (py::handle item : component) key.append(item);
        } else {
          key.append(component);
        }
      }
      index.append(py::tuple(key));
    }
    rt::throw_if_pending();
  } else {
    // The elements of a single set become the keys as they are, so 3 gives 0, 1, 2 and not tuples
    // of one. At least one set is needed; with none, fetching the first one fails.
    py::object first = rt::steal(PySequence_GetItem(sets.ptr(), 0));
    index = new_list(first);
  }
  self.attr(kIndex) = index;
  // Copied like the index list, so later changes to the caller's containers do not reach this
  // object.
  self.attr(kKwargs) = rt::steal(PyDict_Copy(kwargs.ptr()));
  self.attr(kLen) = py::int_(PyList_GET_SIZE(index.ptr()));
}

// Removes one level of nesting per call until nothing nested is left. [[1, 2], [3]] chains to [1,
// 2, 3], and the next call fails to iterate 1 and returns that list. A mixed list such as [1, [2]]
// fails at once and stays as it is. The argument is iterated twice, so it must not be a one-time
// iterator.
py::object listify_flatten(py::handle self, py::handle x) {
  {
    py::object it = rt::steal(PyObject_GetIter(x.ptr()));
    while (PyObject *next = PyIter_Next(it.ptr())) {
      py::object e = py::reinterpret_steal<py::object>(next);
      // One str stops the flattening, since chaining would break it into characters: ["ab"] would
      // become ["a", "b"].
      if (PyUnicode_Check(e.ptr())) return py::reinterpret_borrow<py::object>(x);
    }
    rt::throw_if_pending();
  }
  try {
    py::object chain = rt::global(kItertools).attr("chain");
    py::object args = rt::steal(PySequence_Tuple(x.ptr()));
    py::object chained = new_list(rt::steal(PyObject_Call(chain.ptr(), args.ptr(), nullptr)));
    // When chaining changes nothing, as with an empty list, another call would get the same input
    // and the recursion would not end.
    if (rt::compare(chained, x, Py_EQ)) return py::reinterpret_borrow<py::object>(x);
    return self.attr(kFlatten)(chained);
  } catch (py::error_already_set &e) {
    if (!e.matches(PyExc_TypeError)) throw;
    return py::reinterpret_borrow<py::object>(x);
  }
}

// Gives the values of one keyword argument as a list that follows the index keys. With keys 0, 1,
// 2, the scalar 5 becomes [5, 5, 5], and the dict {0: 1.0} with default 0 becomes [1.0, 0, 0].
// Other iterables are flattened and matched by position, so their length comes from the values and
// not from len.
py::object listify_listify(py::handle self, py::handle arg, py::handle default_value) {
  py::object val = self.attr(kKwargs).attr("get")(arg, default_value);
  if (PyDict_Check(val.ptr())) {
    py::object get = val.attr("get");
    py::list result;
    for (py::handle k : self.attr(kIndex)) result.append(get(k, default_value));
    return result;
  }
  // Must come before the iterable test, because a str is iterable and would be taken as one value
  // per character.
  if (PyUnicode_Check(val.ptr())) return repeated(val, self.attr(kLen));
  if (rt::is_instance(val, rt::global(kIterable))) {
    // A sparse matrix gives its values by position, read through its index arrays: those of a
    // checked copy, which nobody else can change.
    std::string what = "argument '" + py::str(arg).cast<std::string>() + "'";
    val = rt::checked_copy_if_sparse(val, what.c_str());
    return self.attr(kFlatten)(new_list(val));
  }
  return repeated(val, self.attr(kLen));
}

// ---- Tables -----------------------------------------------------------------------------------

py::object extract_varlike(py::handle s, py::handle m) {
  return extract_cindex<0>(s, m);
}
py::object extract_constrlike(py::handle s, py::handle m) {
  return extract_cindex<1>(s, m);
}
py::object extract_qconstrlike(py::handle s, py::handle m) {
  return extract_cindex<2>(s, m);
}
py::object extract_genconstrlike(py::handle s, py::handle m) {
  return extract_cindex<3>(s, m);
}
py::object extract_soslike(py::handle s, py::handle m) {
  return extract_cindex<4>(s, m);
}

const rt::FunctionDef kFunctions[] = {
    rt::def<simpleexpr>("_simpleexpr", "arg"),
    rt::def<extract_varlike>("_extract_varlike_cindex", "source, model=None"),
    rt::def<extract_constrlike>("_extract_constrlike_cindex", "source, model=None"),
    rt::def<extract_qconstrlike>("_extract_qconstrlike_cindex", "source, model=None"),
    rt::def<extract_genconstrlike>("_extract_genconstrlike_cindex", "source, model=None"),
    rt::def<extract_soslike>("_extract_soslike_cindex", "source, model=None"),
    rt::def<convert_mle_to_predvar_predval>("_convert_mle_to_predvar_predval", "mle"),
    rt::def<indexname>("_indexname", "name, index"),
    rt::def<simplify_tuple>("simplify_tuple", "tup"),
    rt::def<instruction_argvals>("_instruction_argvals", "c"),
    rt::def<genexpr_key>("_genexpr_key", "x"),
    rt::def<nd_indexed_names>("_nd_indexed_names", "prefix, shape"),
    // `model` lets a caller have handles of other models refused; the positional parameters and
    // their defaults are what every caller relies on.
    rt::def<map_coldata_to_vars>("_map_coldata_to_vars", "coldata, v, dtype=None, *, model=None"),
};

// define adds these after the _listify class, which sets their place in the module's namespace.
const rt::FunctionDef kLaterFunctions[] = {
    rt::def<wheres_bitvector>("_wheres_bitvector", "wheres"),
    rt::def<coerce_into_nlexpr>("_coerce_into_nlexpr", "nle"),
    rt::def<unpack_minus>("_unpack_minus", "nle"),
    rt::def<quadexpr_to_qarrays>("_quadexpr_to_qarrays", "cmodel, quadexpr"),
};

const rt::Member kListifyMembers[] = {
    rt::method<listify_init>("__init__", "self, *indexes, **kwargs"),
    rt::method<listify_flatten>("flatten", "self, x"),
    rt::method<listify_listify>("listify", "self, arg, default"),
};
const rt::ClassDef kListify{"_listify", "object", kListifyMembers, nullptr};

// Key functions and the instruction mapper: created once, never bound in the namespace.
const rt::FunctionDef kSingleKey = rt::def<single_key>("key", "frame, myvars");
const rt::FunctionDef kMultiKey = rt::def<multi_key>("key", "frame, varorder");
const rt::FunctionDef kArgvalsOf = rt::def<argvals_of>("argvals", "instruction");

// ---- Load -------------------------------------------------------------------------------------

// The _core types whose fields this module reads directly must have the layout it was built for.
void check_core_types() {
  // Besides checking the layout, this fills the two type pointers that is_linexpr, is_quadexpr and
  // new_linexpr_of use without a test for null, so it has to succeed before any of the module's
  // functions runs.
  rt::CoreTypes core = rt::import_core_types();
  g_state.linexpr_type = reinterpret_cast<PyObject *>(core.linexpr);
  g_state.quadexpr_type = reinterpret_cast<PyObject *>(core.quadexpr);
}

void define() {
  for (const char *name : {"dis", "functools", "itertools", "operator", "re", "sys"}) {
    rt::set_global(name, rt::import(name));
  }
  rt::import_from("collections.abc", {"Iterable"});
  rt::import_from("voviride._core", {"Constr", "VelnorError", "QConstr", "Var", "SOS", "GenConstr",
                                     "NLExpr", "_isscalar", "tupledict"});
  rt::import_from("voviride._vln", {"VLN"});
  rt::import_from("voviride._tensorkit", {"MConstr", "MLinExpr", "MQConstr", "MQuadExpr", "MVar",
                                          "MGenConstr", "MNLExpr"});
  rt::import_from("voviride._util", {"_isstr"});

  // These references are released into plain pointers and never dropped. The test keeps a second
  // execution of the module from overwriting them with new objects and losing the old ones.
  if (g_state.single_key == nullptr) {
    g_state.single_key = rt::make_function(kSingleKey, "_genexpr_key.<locals>").release().ptr();
    g_state.multi_key = rt::make_function(kMultiKey, "_genexpr_key.<locals>").release().ptr();
    g_state.argvals_of =
        rt::make_function(kArgvalsOf, "_instruction_argvals.<locals>").release().ptr();
    // Kept apart from the module's globals, so nd_indexed_names is not affected if the name max is
    // rebound later.
    g_state.builtin_max = rt::import_name("builtins", "max").release().ptr();
  }
  rt::add_functions(kFunctions);
  rt::add_class(kListify);
  rt::add_functions(kLaterFunctions);
}

constexpr const char *kDoc =
    "\nUtility functions that are *only* used by the Model class.\nFree to depend on voviride "
    "classes.\n";

const rt::ModuleDef kModule{
    .name = "_formaids", .doc = kDoc, .check = check_core_types, .define = define};

}  // namespace

VOV_MODULE(_formaids, kModule)
