// Class MVar of module _tensorkit: the matrix variable, an array of Var handles.
#include <climits>
#include <vector>

#include "tensorkit.h"
#include "voviride/vln_constants.h"

namespace vov::tk {
namespace {
namespace capi = vov::capi;

// The array is handed back as the MVar holds it, without a copy, so anything written into it would
// show in each MVar built over the same array.
py::object vararr_of(py::handle self) {
  return self.attr(kVararr.get());
}
// The conversion is looked up as a method on the object, so a subclass may supply its own. The
// scalar branches of mvar_mul and mvar_rmul multiply the result in place, so the conversion has to
// return an expression that nobody else holds.
py::object toexpr(py::handle self) {
  return self.attr(kToexpr.get())();
}

// The answer depends on the shape of the result after broadcasting, not on either operand alone,
// which is why the callers run broadcast_pair first.
bool allows_compact(py::handle shape) {
  return rt::global(kMLinExpr).attr("_allows_compact")(shape).cast<bool>();
}

// Python's `a in (Var, LinExpr, QuadExpr, NLExpr, ...)` test of the power and division operators.
bool is_term_operand(py::handle obj, bool with_ndarray) {
  // MVar, MLinExpr and MQuadExpr are not in this list. mvar_pow tests for them itself, while
  // mvar_rpow and mvar_rtruediv answer NotImplemented for them.
  if (rt::is_instance(obj, rt::global(kVar)) || is_linexpr(obj) ||
      PyObject_TypeCheck(obj.ptr(), g_state.quadexpr) ||
      rt::is_instance(obj, rt::global(kNLExpr))) {
    return true;
  }
  return with_ndarray && is_ndarray(obj);
}

// ---- Construction and conversion ---------------------------------------------------------------

// The first element in C order of a NumPy array of dtype object that is writable, read through its
// buffer, or null when `arr` is no such array; `*empty` tells an array without elements.
py::object first_of_writable_objects(py::handle arr, bool *empty) {
  // Only the exact ndarray type passes. A subclass may override attribute access or indexing, so
  // it goes the long way through NumPy.
  if (Py_TYPE(arr.ptr()) != reinterpret_cast<PyTypeObject *>(numpy_kit().ndarray.ptr())) {
    return py::object();
  }
  rt::Buffer buf;
  // Asking for a writable buffer makes the request fail on a read-only array, which then falls to
  // numpy.require and its "W" requirement. The format is requested as well, because without it the
  // item code could not tell object pointers from other items of the same size.
  if (!buf.try_acquire(arr, PyBUF_WRITABLE | PyBUF_FORMAT | PyBUF_STRIDES) ||
      buf.item_code() != 'O' || buf.view().itemsize != sizeof(PyObject *)) {
    return py::object();
  }
  const Py_buffer &v = buf.view();
  *empty = v.len == 0;
  // None here is a real object, so the callers' test for null still counts the array as accepted.
  // The buffer of an array without elements must not be read, so this return has to come before
  // the dereference below.
  if (*empty) return py::none();
  // The buffer starts at the element of index 0 on every axis, whatever the strides.
  return py::reinterpret_borrow<py::object>(*static_cast<PyObject **>(v.buf));
}

void mvar_init(py::handle self, py::handle arr) {
  // What numpy.require(arr, dtype="O", requirements="W") returns for an array that is one
  // already: the array itself, read here without the call.
  bool empty = false;
  // On success the array is kept as it is and shared with the caller. On null the constructor lets
  // NumPy convert, which may produce a new array.
  py::object first = first_of_writable_objects(arr, &empty);
  py::object vararr = py::reinterpret_borrow<py::object>(arr);
  if (!first) {
    vararr = np().attr("require")(arr, py::arg("dtype") = "O", py::arg("requirements") = "W");
    // The flag has to be worked out again from the converted array, since the quick read may have
    // returned before setting it.
    empty = vararr.attr(kSize.get()).cast<Py_ssize_t>() == 0;
    if (!empty) first = vararr.attr("flat")[py::int_(0)];
  }
  py::object cmodel = py::none();
  // The model comes from the first element alone, and the other elements are not compared with it.
  // An array without elements leaves None here, which mvar_get_attr and mvar_set_attr take as the
  // sign that there is nothing to ask the library.
  if (!empty) cmodel = first.attr(kCModel.get());
  rt::check(PyObject_SetAttr(self.ptr(), kVararr.ptr(), vararr.ptr()));
  rt::check(PyObject_SetAttr(self.ptr(), kCModel.ptr(), cmodel.ptr()));
}

py::object mvar_dir(py::handle self) {
  return matrix_handle_dir(self, vararr_of(self));
}

py::object mvar_repr(py::handle self) {
  py::object numpy = np();
  py::object shape = self.attr(kShape.get());
  std::string text = "<MVar " + py::str(shape).cast<std::string>();
  py::object idx = self.attr("_idxarr")();
  // Index -1 marks a variable still waiting for a model update, and -2 or lower a removed one.
  // Indices [0, -1, -3] therefore put both remarks into the text, because the two tests below are
  // independent of each other.
  py::int_ pending(-1), removed(-2);
  py::object is_pending = rt::steal(PyObject_RichCompare(idx.ptr(), pending.ptr(), Py_EQ));
  if (numpy.attr("any")(is_pending).cast<bool>()) text += " *awaiting update*";
  py::object is_removed = rt::steal(PyObject_RichCompare(idx.ptr(), removed.ptr(), Py_LE));
  if (numpy.attr("any")(is_removed).cast<bool>()) text += " (some removed)";
  text += ">\n";
  std::string varinfo = py::repr(vararr_of(self)).cast<std::string>();
  // The text "array([a, b], dtype=object)" is cut at its last comma to "array([a, b]", and the
  // closing parenthesis is then added back.
  std::size_t last = varinfo.rfind(',');
  // Drops the dtype entry NumPy appends to an object array's text; without a comma the cut takes
  // only the closing parenthesis, which is put back.
  varinfo = (last == std::string::npos ? varinfo.substr(0, varinfo.empty() ? 0 : varinfo.size() - 1)
                                       : varinfo.substr(0, last)) +
            ")";
  return py::str(text + varinfo);
}

py::object mvar_copy(py::handle self) {
  // The constructor keeps a writable object array as it is, so the new MVar shares the handle
  // array itself and not only the Var objects in it.
  return make_mvar(vararr_of(self));
}

py::object mvar_tolist(py::handle self) {
  return vararr_of(self).attr("tolist")();
}

// Two roads lead to the array. A flat list made up of Vars is filled through numpy.fromiter, which
// accepts dtype object from NumPy 1.23 on. Nested lists, other sequences and older NumPy releases
// go through numpy.array. An empty list passes the quick test and gives an MVar of shape (0,)
// without a model.
py::object mvar_fromlist(py::handle varlist) {
  py::object numpy = np();
  py::object var_cls = rt::global(kVar);
  py::object vararr;
  bool fast =
      numpy.attr("lib").attr("NumpyVersion")(numpy.attr("__version__")) >= py::str("1.23.0");
  fast = fast && PyList_Check(varlist.ptr());
  if (fast) {
    Py_ssize_t n = PyList_Size(varlist.ptr());
    for (Py_ssize_t i = 0; i < n && fast; ++i) {
      // A new reference is held while the type is tested, since the test may run Python code that
      // changes the list. The first item that is not a Var, an inner list for example, ends the
      // loop and sends the whole input down the slower road.
      py::object item = rt::steal(PyList_GetItemRef(varlist.ptr(), i));
      fast = rt::is_instance(item, var_cls);
    }
  }
  if (fast) {
    vararr = numpy.attr("fromiter")(varlist, py::arg("count") = py::len(varlist),
                                    py::arg("dtype") = "O");
  } else {
    vararr = numpy.attr("array")(varlist, py::arg("dtype") = "O");
    // The elements are checked after the conversion because nesting is only resolved then. Uneven
    // input such as [[v0, v1], [v2]] becomes an array of two lists, and the first of these is
    // refused with the message below.
    for (py::handle obj : flat_list(vararr)) {
      if (!rt::is_instance(obj, var_cls)) {
        std::string text = "MVar.fromlist expects a list of Vars, '" +
                           format(obj).cast<std::string>() + "' is not valid input";
        throw py::value_error(text);
      }
    }
  }
  return make_mvar(vararr);
}

py::object mvar_fromvar(py::handle var) {
  return make_mvar(np().attr("array")(var, py::arg("dtype") = "O"));
}

py::object mvar_nl(py::handle self) {
  return rt::global(kMNLExpr).attr(kFromMvar.get())(self);
}

py::object mvar_toexpr(py::handle self) {
  return mlinexpr_from_mvar(self);
}

// ---- Shape and indexing ------------------------------------------------------------------------

py::object mvar_transpose(py::handle self) {
  return make_mvar(vararr_of(self).attr(kTranspose.get())());
}

py::object mvar_T(py::handle self) {
  return self.attr(kTranspose.get())();
}

// The shape arrives as the tuple of positional arguments and is passed on as such. Both
// x.reshape(2, 3) and x.reshape((2, 3)) work, because ndarray.reshape takes either form.
py::object mvar_reshape(py::handle self, py::tuple shape, py::handle order) {
  py::dict kwargs;
  kwargs["order"] = order;
  py::object reshaped = rt::steal(
      PyObject_Call(vararr_of(self).attr(kReshape.get()).ptr(), shape.ptr(), kwargs.ptr()));
  return make_mvar(reshaped);
}

// arr[idx] for a one-axis object array `arr` and a non-empty list `idx` of exact ints within its
// length: the new array NumPy's integer-array indexing makes (the items in the list's order, in
// a fresh C-ordered array of its own), made without converting the list to an index array. Null
// for anything else, which NumPy's own indexing takes (and refuses in its own words).
py::object small_take(py::handle arr, py::handle idx) {
  // Subclasses of list and of ndarray are left to NumPy, since they may define their own item
  // access.
  if (!PyList_CheckExact(idx.ptr()) || !rt::is_exact_ndarray(arr)) return {};
  // The list's items as they are at one moment, each held while it is read.
  py::tuple positions = rt::steal(PyList_AsTuple(idx.ptr()));
  const Py_ssize_t k = PyTuple_GET_SIZE(positions.ptr());
  // An empty list gives null here, so NumPy decides on the shape and type of the empty result.
  if (k == 0) return {};
  rt::Buffer buf;
  if (!buf.try_acquire(arr, PyBUF_FORMAT | PyBUF_STRIDES) || buf.item_code() != 'O' ||
      buf.view().ndim != 1 || buf.view().itemsize != sizeof(PyObject *)) {
    return {};
  }
  const Py_ssize_t n = buf.view().shape[0], stride = buf.view().strides[0];
  std::vector<Py_ssize_t> at(static_cast<std::size_t>(k));
  for (Py_ssize_t i = 0; i < k; ++i) {
    PyObject *p = PyTuple_GET_ITEM(positions.ptr(), i);
    // The exact type test matters for bool, which is a subclass of int. A list such as [True,
    // False] is a mask to NumPy and must not be read as the positions 1 and 0.
    if (!PyLong_CheckExact(p)) return {};
    int overflow = 0;
    long long j = PyLong_AsLongLongAndOverflow(p, &overflow);
    // The valid range is -n to n - 1. With n = 5 the position -2 becomes 3 on the next line, while
    // 5 or -6 gives null, so NumPy raises its own IndexError. Positions are all checked before the
    // output array is made, so nothing is left half filled.
    if (overflow != 0 || j < -n || j >= n) return {};
    at[static_cast<std::size_t>(i)] = static_cast<Py_ssize_t>(j < 0 ? j + n : j);
  }
  py::object out = rt::new_vector(k, rt::NumKind::kObject);
  rt::BufferView<PyObject *> slots(out, PyBUF_WRITABLE);
  const char *base = static_cast<const char *>(buf.view().buf);
  for (Py_ssize_t i = 0; i < k; ++i) {
    // The stride is in bytes and may be negative. In a reversed view of pointers of 8 bytes it is
    // -8, and position 2 then lies 16 bytes before base, which is correct because base is the
    // address of element 0 of the view.
    PyObject *item =
        *reinterpret_cast<PyObject *const *>(base + at[static_cast<std::size_t>(i)] * stride);
    // The source array owns the item, so the slot needs a reference of its own.
    rt::store(slots[i], py::reinterpret_borrow<py::object>(item));
  }
  return out;
}

// A list of positions takes the short road first, and slices, masks, tuples and the rest go to
// NumPy. The result is an MVar in either case, also when a single element is selected.
py::object mvar_getitem(py::handle self, py::handle obj) {
  py::object vararr = vararr_of(self);
  if (py::object taken = small_take(vararr, obj)) return direct_mvar(taken);
  py::object sub = rt::steal(PyObject_GetItem(vararr.ptr(), obj.ptr()));
  py::object var = rt::global(kVar);
  // NumPy returns the bare Var when the index selects one element, as x[0] does on one axis. It is
  // wrapped in a 0-d array so that indexing gives an MVar, and item() then leads to the Var
  // itself.
  if (Py_TYPE(sub.ptr()) == reinterpret_cast<PyTypeObject *>(var.ptr())) {
    // numpy.array(v) of an exact Var, which holds no array of its own: a new 0-d object array
    // holding it, made without NumPy asking the handle for each of its array protocols.
    py::object held = empty_array(py::tuple(), numpy_kit().object_);
    {
      // The inner block ends the buffer view before the array is moved on. The Var is moved into
      // the slot, so sub is empty until the assignment after the block.
      rt::BufferView<PyObject *> slot(held, PyBUF_WRITABLE);
      rt::store(slot[0], std::move(sub));
    }
    sub = std::move(held);
  } else if (rt::is_instance(sub, var)) {
    sub = np().attr("array")(sub);
  }
  return direct_mvar(sub);
}

py::object mvar_item(py::handle self) {
  return vararr_of(self).attr("item")();
}

py::object mvar_typename(py::handle) {
  return py::str("MVar");
}
// This is the constant against which variable_attr_info compares the object kind of an attribute.
py::object mvar_typeenum(py::handle) {
  return py::int_(VLN_KIND_VAR);
}

// Python calls __getattr__ only after the normal lookup has failed, so methods and properties such
// as shape do not pass through here. Any other public name is taken for a solver attribute, which
// makes x.UB the same as x.getAttr("UB").
py::object mvar_getattr(py::handle self, py::handle name) {
  // Names with a leading underscore are refused at once. This keeps protocol probes such as
  // __array_interface__ away from the library, and it stops endless recursion when _cmodel is
  // missing, since getAttr itself reads that field. The length test comes first because an empty
  // name has no character to read.
  if (PyUnicode_GetLength(name.ptr()) > 0 && PyUnicode_ReadChar(name.ptr(), 0) == '_') {
    PyErr_Format(PyExc_AttributeError, "'voviride.%s' object has no attribute '%U'",
                 Py_TYPE(self.ptr())->tp_name, name.ptr());
    rt::throw_pending();
  }
  return self.attr(kGetAttr.get())(name);
}

// Unlike __getattr__, this runs for every assignment on the object, so the internal fields and the
// solver attributes have to be told apart here.
void mvar_setattr(py::handle self, py::handle name, py::handle value) {
  if (!PyUnicode_Check(name.ptr())) {
    rt::raise(PyExc_TypeError, "attribute name must be string, not '%.200s'",
              Py_TYPE(name.ptr())->tp_name);
  }
  // Underscore names are stored on the object by the generic routine, which does not come back to
  // this method. Every other name, even that of a property such as shape, goes to setAttr as a
  // solver attribute.
  if (PyUnicode_GetLength(name.ptr()) > 0 && PyUnicode_ReadChar(name.ptr(), 0) == '_') {
    rt::check(PyObject_GenericSetAttr(self.ptr(), name.ptr(), value.ptr()));
    return;
  }
  self.attr(kSetAttr.get())(name, value);
}

py::object mvar_squeeze(py::handle self, py::handle axis) {
  return make_mvar(vararr_of(self).attr("squeeze")(py::arg("axis") = axis));
}

// The index array has the shape of the MVar and is freshly made in C order, so position i of its
// buffer belongs to item i of the flattened handles. A caller that does not need the lowest index
// passes null.
py::object idx_array(py::handle self, std::int32_t *min_index) {
  py::object numpy = np();
  py::object vararr = vararr_of(self);
  py::list handles = flat_list(vararr);
  std::vector<std::int32_t> values(py::len(handles));
  read_colnos(handles, values.data());
  py::object idx =
      numpy.attr("empty")(vararr.attr(kShape.get()), py::arg("dtype") = numpy.attr("int32"));
  // The search starts at 0, so the reported value is the true minimum only when some index is
  // negative. Indices [4, 7] report 0 and [4, -1] report -1, which is enough for the sign test in
  // mvar_indexed_data.
  std::int32_t lowest = 0;
  {
    rt::BufferView<std::int32_t> out(idx, PyBUF_WRITABLE);
    for (std::size_t i = 0; i < values.size(); ++i) {
      out[static_cast<Py_ssize_t>(i)] = values[i];
      if (values[i] < lowest) lowest = values[i];
    }
  }
  if (min_index != nullptr) *min_index = lowest;
  return idx;
}

py::object mvar_idxarr(py::handle self) {
  return idx_array(self, nullptr);
}

// Picks from `a` the entry at each variable's index and returns the picks in the MVar's shape.
// With a = [10, 20, 30, 40] and indices [[3, 0], [1, 1]] the result is [[40, 10], [20, 20]]; a
// variable that occurs twice simply reads its entry twice.
py::object mvar_indexed_data(py::handle self, py::handle a, py::handle dtype) {
  py::object numpy = np();
  py::object tmp = numpy.attr("array")(a, py::arg("dtype") = dtype);
  py::object result = numpy.attr("empty_like")(vararr_of(self), py::arg("dtype") = dtype);
  std::int32_t lowest = 0;
  py::object idx = idx_array(self, &lowest);
  // A negative index would silently select an entry counted from the end.
  if (lowest < 0) {
    rt::raise_global(kVelnorErrorName, rt::global(kVLN).attr("ERROR_NOT_IN_MODEL"),
                     "Variable not in model");
  }
  py::object picked = rt::steal(PyObject_GetItem(tmp.ptr(), idx.attr("flat").ptr()));
  // numpy.empty_like may follow the memory layout of a transposed handle array. Writing through
  // flat goes in C order whatever the layout, which matches the order of the picked values.
  result.attr("flat") = picked;
  return result;
}

// ---- Solver attributes of all elements at once ----------------------------------------------

// The library indices of the elements in C order, as one Python list.
py::object element_indices(py::handle self) {
  // Flattening first makes the outcome one flat list for every shape. Without it a 0-d MVar would
  // give a bare int and a 2-d one nested lists.
  return idx_array(self, nullptr).attr("ravel")().attr("tolist")();
}

// _getattrinfo's (data type, object kind, settable) for a variable attribute; an attribute of
// another object kind is refused as a Var attribute.
py::tuple variable_attr_info(py::handle self, py::handle attrname) {
  // The function is looked up in the namespace at call time, so its answer is turned into a tuple
  // and its length checked before the callers index into it.
  py::tuple info = py::reinterpret_borrow<py::tuple>(
      rt::steal(PySequence_Tuple(rt::global(kGetattrinfo)(self, attrname).ptr())));
  if (info.size() != 3) rt::raise(PyExc_ValueError, "attribute information must have 3 items");
  if (rt::compare(info[1], py::int_(VLN_KIND_VAR), Py_NE)) {
    PyErr_Format(PyExc_AttributeError, "'voviride.Var' object has no attribute '%U'",
                 attrname.ptr());
    rt::throw_pending();
  }
  return info;
}

[[noreturn]] void raise_attribute_error(const char *text) {
  PyErr_SetString(PyExc_AttributeError, text);
  rt::throw_pending();
}

// The values of a numeric attribute (data type 1 or 2) read straight into a new array of `dtype`
// in the MVar's shape: the elements' indices go to the library as one buffer of C ints, and the
// library writes into the array's own buffer. None when the namespace's _gettypedattrlist is not
// the attribute layer's own, or the attribute is of another data type: the list road answers.
py::object read_into_array(py::handle self, py::handle attrname, py::handle attrtype,
                           py::handle getter, const py::object &numpy, py::handle dtype) {
  // The view on the next line reads this array's memory, so idx has to stay alive until the
  // library call has returned.
  py::object idx = idx_array(self, nullptr);
  rt::BufferView<const std::int32_t> ind(idx);
  // The library takes the count as a C int. A longer array returns None here, and the caller then
  // uses the list road.
  if (ind.size() > INT_MAX) return py::none();
  py::object result = numpy.attr("empty")(self.attr(kShape.get()), py::arg("dtype") = dtype);
  rt::Buffer out(result, PyBUF_WRITABLE | PyBUF_C_CONTIGUOUS);
  // A negative answer means that a Python exception is already set, and 1 means that the buffer
  // has been filled. With any other answer the array still holds uninitialised memory, so it is
  // dropped and None is returned instead.
  int done = capi::gettypedattrarray(getter.ptr(), self.ptr(), attrname.ptr(), attrtype.ptr(),
                                     ind.data(), static_cast<int>(ind.size()), out.view().buf);
  if (done < 0) rt::throw_pending();
  return done == 1 ? result : py::object(py::none());
}

// The checks run in a fixed order: no model, freed model, unknown or foreign attribute, and only
// then the read. Int and double attributes try the direct buffer read first, and what that
// declines is fetched as a list and converted.
py::object mvar_get_attr(py::handle self, py::handle attrname) {
  py::object numpy = np();
  py::object cmodel = self.attr(kCModel.get());
  if (cmodel.is_none()) {
    // An MVar without elements answers with an empty float array in its own shape, such as (0, 3).
    // The attribute name is not looked at in this case.
    return numpy.attr("array")(py::list()).attr(kReshape.get())(self.attr(kShape.get()));
  }
  if (!model_alive(cmodel, vararr_of(self))) raise_freed();
  py::tuple info = variable_attr_info(self, attrname);
  py::object attrtype = info[0];
  // The result's dtype follows the attribute's data type: character, int, double, string.
  py::object dtype = py::none();
  // A data type outside 0 to 3 leaves -1 here and None as the dtype, so the direct read is skipped
  // and NumPy chooses the dtype from the listed values.
  int type = -1;
  // The position in this table is the attribute's data type code, so the order of the entries must
  // not change.
  const py::object dtypes[] = {py::str("U1"), numpy.attr("int32"), numpy.attr("float64"),
                               py::str("object")};
  for (int code = 0; code < 4; ++code) {
    if (rt::check(PyObject_RichCompareBool(attrtype.ptr(), py::int_(code).ptr(), Py_EQ))) {
      dtype = dtypes[code];
      type = code;
      break;
    }
  }
  // The getter is fetched once and the same object serves both roads, so the function examined by
  // the direct read is also the one called when that read declines.
  py::object getter = rt::global(kGettypedattrlist);
  if (type == VLN_INT_TYPE || type == VLN_DBL_TYPE) {
    py::object result = read_into_array(self, attrname, attrtype, getter, numpy, dtype);
    if (!result.is_none()) return result;
  }
  // The list has one value per element in C order, and the reshape below puts the values back into
  // the MVar's shape.
  py::object values = getter(self, attrname, attrtype, element_indices(self));
  return numpy.attr("array")(values, py::arg("dtype") = dtype)
      .attr(kReshape.get())(self.attr(kShape.get()));
}

void mvar_set_attr(py::handle self, py::handle attrname, py::handle value) {
  py::object cmodel = self.attr(kCModel.get());
  // Without elements there is nothing to set, so the call returns quietly, even for an unknown
  // attribute name or an unsuitable value.
  if (cmodel.is_none()) return;
  if (!model_alive(cmodel, vararr_of(self))) raise_freed();
  py::tuple info = variable_attr_info(self, attrname);
  py::int_ zero(0);
  if (rt::check(PyObject_RichCompareBool(info[2].ptr(), zero.ptr(), Py_EQ))) {
    PyErr_Format(PyExc_AttributeError, "Attribute '%U' cannot be set", attrname.ptr());
    rt::throw_pending();
  }
  // The values are expanded and checked against the shape before the library is called, so a
  // mismatch raises before any element has been changed. They come in C order, the same order as
  // element_indices.
  py::object values = attr_values_per_element(self, value);
  rt::global(kSettypedattrlist)(self, attrname, info[0], element_indices(self), values);
}

void mvar_prefetch_attr(py::handle self, py::handle attrname) {
  // A freed model is passed over in silence here, whereas getAttr and setAttr raise for it.
  if (!model_alive(self.attr(kCModel.get()), vararr_of(self))) return;
  rt::global(kPrefetchattr)(self, attrname);
}

py::object mvar_sum_method(py::handle self, py::handle axis) {
  return mvar_sum(self, axis);
}

py::object mvar_diagonal(py::handle self, py::handle offset, py::handle axis1, py::handle axis2) {
  return make_mvar(vararr_of(self).attr("diagonal")(offset, axis1, axis2));
}

py::object mvar_shape(py::handle self) {
  return vararr_of(self).attr(kShape.get());
}
py::object mvar_ndim(py::handle self) {
  return vararr_of(self).attr("ndim");
}
py::object mvar_size(py::handle self) {
  return vararr_of(self).attr(kSize.get());
}

// ---- Operators ---------------------------------------------------------------------------------

// An exact MNLExpr operand gets the variables themselves through its reflected operator: it builds
// the same variable node per element that it would read from a single-term LinExpr, without
// forming one LinExpr per element first.
bool defer_to_mnlexpr(py::handle other) {
  return Py_TYPE(other.ptr()) == reinterpret_cast<PyTypeObject *>(rt::global(kMNLExpr).ptr());
}

// The kind of result follows the operand. Another MVar gives a quadratic expression, tried first
// by the direct product and, when that returns null, by the MQuadExpr constructor method. Arrays
// and scalars scale the variables, and everything else is left to the operator of the linear
// expression.
py::object mvar_mul(py::handle self, py::handle other) {
  if (defer_to_mnlexpr(other)) return not_implemented();
  if (rt::is_instance(other, rt::global(kMVar))) {
    if (py::object product = mqe::product_of_mvars(self, other)) return product;
    return rt::global(kMQuadExpr).attr("_from_mvar_times_mvar")(self, other);
  }
  if (is_ndarray(other)) {
    py::object shape = broadcast_pair(self.attr(kShape.get()), other.attr(kShape.get()));
    if (allows_compact(shape)) return binary(PyNumber_Multiply, toexpr(self), other);
    // When the compact form is not allowed for the broadcast shape, NumPy multiplies the Var
    // objects one by one and MLinExpr wraps the resulting object array.
    py::object arr = binary(PyNumber_Multiply, vararr_of(self), other);
    return rt::global(kMLinExpr)(arr);
  }
  // The expression was made just now for this product, so scaling it in place avoids building a
  // second one.
  if (isscalar(other)) return binary(PyNumber_InPlaceMultiply, toexpr(self), other);
  return binary(PyNumber_Multiply, toexpr(self), other);
}

// The left operand stays on the left in each product, except for a scalar, where the order has no
// effect and the new expression can be scaled in place.
py::object mvar_rmul(py::handle self, py::handle other) {
  if (rt::is_instance(other, rt::global(kMVar))) {
    if (py::object product = mqe::product_of_mvars(other, self)) return product;
    return rt::global(kMQuadExpr).attr("_from_mvar_times_mvar")(other, self);
  }
  if (is_ndarray(other)) {
    py::object shape = broadcast_pair(other.attr(kShape.get()), self.attr(kShape.get()));
    if (allows_compact(shape)) return binary(PyNumber_Multiply, other, toexpr(self));
    py::object arr = binary(PyNumber_Multiply, other, vararr_of(self));
    return rt::global(kMLinExpr)(arr);
  }
  if (isscalar(other)) return binary(PyNumber_InPlaceMultiply, toexpr(self), other);
  return binary(PyNumber_Multiply, other, toexpr(self));
}

py::object nl_power(py::handle self, py::handle exponent) {
  py::object base = rt::global(kMNLExpr).attr(kFromMvar.get())(self);
  return rt::steal(PyNumber_Power(base.ptr(), exponent.ptr(), Py_None));
}

// An exponent equal to 2 is turned into a product, so x ** 2 stays a quadratic expression. Every
// other accepted exponent gives a nonlinear one through nl_power.
py::object mvar_pow(py::handle self, py::handle other) {
  if (is_ndarray(other)) {
    if (other.attr(kSize.get()).cast<Py_ssize_t>() == 1 &&
        other.attr("item")().equal(py::float_(2.0))) {
      // A one-element exponent can still add axes. For x of shape (3,) and an exponent of shape
      // (1, 1) the broadcast shape is (1, 3), which has the same three elements, so a reshape is
      // enough to give the square the shape broadcasting asks for.
      py::object shape = broadcast_pair(self.attr(kShape.get()), other.attr(kShape.get()));
      py::object base = self.attr(kReshape.get())(shape);
      return binary(PyNumber_Multiply, base, base);
    }
    return nl_power(self, other);
  }
  if (isscalar(other)) {
    // The comparison is by value, so the int 2 and the float 2.0 both take the quadratic road.
    if (py::reinterpret_borrow<py::object>(other).equal(py::float_(2.0))) {
      return binary(PyNumber_Multiply, self, self);
    }
    return nl_power(self, other);
  }
  if (is_term_operand(other, false) || rt::is_instance(other, rt::global(kMVar)) ||
      rt::is_instance(other, rt::global(kMLinExpr)) ||
      rt::is_instance(other, rt::global(kMQuadExpr))) {
    return nl_power(self, other);
  }
  return not_implemented();
}

// The variables are the exponent here, as in 2.0 ** x, so the result is nonlinear whatever the
// base is and no case for squares is needed.
py::object mvar_rpow(py::handle self, py::handle other) {
  np();
  if (is_term_operand(other, true) || isscalar(other)) {
    py::object exponent = rt::global(kMNLExpr).attr(kFromMvar.get())(self);
    return rt::steal(PyNumber_Power(other.ptr(), exponent.ptr(), Py_None));
  }
  return not_implemented();
}

[[noreturn]] void raise_not_enough_dimensions() {
  throw py::value_error("Input operand does not have enough dimensions");
}

// Arrays and sparse matrices on the right give a linear expression. For two MVars the direct inner
// product is tried first, and when it returns null the left side becomes a linear expression whose
// own @ operator completes the work.
py::object mvar_matmul(py::handle self, py::handle other) {
  if (is_ndarray(other) || is_sparse(other)) {
    return rt::global(kMLinExpr).attr("_from_matmul_left")(py::arg("x") = self,
                                                           py::arg("A") = other);
  }
  if (rt::is_instance(other, rt::global(kMVar))) {
    if (py::object product = direct_mvar_inner(self, other)) return product;
    return binary(PyNumber_MatrixMultiply, toexpr(self), other);
  }
  // A scalar raises ValueError, as NumPy's own matmul does, instead of the TypeError that would
  // follow from NotImplemented.
  if (isscalar(other)) raise_not_enough_dimensions();
  return not_implemented();
}

py::object mvar_rmatmul(py::handle self, py::handle other) {
  // The direct product is tried before the operand's type is looked at, and a null answer leads on
  // to the general cases below.
  if (py::object product = direct_matmul_right(other, self)) return product;
  if (is_ndarray(other) || is_sparse(other)) {
    return rt::global(kMLinExpr).attr("_from_matmul_right")(py::arg("A") = other,
                                                            py::arg("x") = self);
  }
  if (isscalar(other)) raise_not_enough_dimensions();
  return not_implemented();
}

// Addition, subtraction and division by an operand share one pattern: the variables become a
// linear expression, and its operator deals with the other operand. The reflected forms keep the
// other operand on the left, which matters for subtraction.
py::object mvar_add(py::handle self, py::handle other) {
  if (defer_to_mnlexpr(other)) return not_implemented();
  return binary(PyNumber_Add, toexpr(self), other);
}
py::object mvar_radd(py::handle self, py::handle other) {
  return binary(PyNumber_Add, other, toexpr(self));
}
py::object mvar_sub(py::handle self, py::handle other) {
  if (defer_to_mnlexpr(other)) return not_implemented();
  return binary(PyNumber_Subtract, toexpr(self), other);
}
py::object mvar_rsub(py::handle self, py::handle other) {
  return binary(PyNumber_Subtract, other, toexpr(self));
}
py::object mvar_truediv(py::handle self, py::handle other) {
  if (defer_to_mnlexpr(other)) return not_implemented();
  return binary(PyNumber_TrueDivide, toexpr(self), other);
}

// Variables in the denominator make the quotient nonlinear, so they are turned into an MNLExpr
// first. Operands that are neither scalars, arrays, single terms nor sparse matrices are declined.
py::object mvar_rtruediv(py::handle self, py::handle other_in) {
  py::object other = checked_operand(other_in, "operand of /");
  if (isscalar(other) || is_term_operand(other, true)) {
    py::object denominator = rt::global(kMNLExpr).attr(kFromMvar.get())(self);
    return binary(PyNumber_TrueDivide, other, denominator);
  }
  if (is_sparse(other)) {
    py::object denominator = rt::global(kMNLExpr).attr(kFromMvar.get())(self);
    // The quotient has an element at every position, also where the sparse matrix stores no entry,
    // so the numerator is made dense first.
    return binary(PyNumber_TrueDivide, other.attr("toarray")(), denominator);
  }
  return not_implemented();
}

py::object mvar_neg(py::handle self) {
  // This goes through __mul__ with a scalar, so -x is a linear expression and no longer an MVar.
  return binary(PyNumber_Multiply, self, py::int_(-1));
}
py::object mvar_pos(py::handle self) {
  return py::reinterpret_borrow<py::object>(self);
}

// Python's default != calls __eq__ and negates the outcome, which would turn x != y into the truth
// value of a constraint object. Raising here prevents that.
py::object mvar_ne(py::handle, py::handle) {
  rt::raise_global(kVelnorErrorName, py::int_(-1), "Inequality constraints not supported");
}

// ---- Docstrings --------------------------------------------------------------------------------

constexpr const char *kClassDoc =
    "Matrix variable handle: an array of Var objects.\n"
    "\n"
    "MVar objects are created through Model.addMVar() or MVar.fromlist(). They behave like a\n"
    "NumPy ndarray of Var objects for shape, dimensions, indexing and broadcasting; see\n"
    "numpy.ndarray.";

constexpr const char *kCopyDoc =
    "ROUTINE:\n  copy()\n\n"
    "PURPOSE:\n  Return a copy of this MVar, over the same Var objects.\n\n"
    "ARGUMENTS:\n  None.\n\n"
    "RETURN VALUE:\n  A new MVar.\n\n"
    "EXAMPLE:\n  x_copy = x.copy()";
constexpr const char *kTolistDoc =
    "ROUTINE:\n  tolist()\n\n"
    "PURPOSE:\n  Return the Var objects of this MVar as (nested) Python lists.\n\n"
    "ARGUMENTS:\n  None.\n\n"
    "RETURN VALUE:\n  Nested lists of Var objects, one level per dimension; the Var itself for\n"
    "  a 0-d MVar.\n\n"
    "EXAMPLE:\n  varlist = x.tolist()";
constexpr const char *kFromlistDoc =
    "ROUTINE:\n  fromlist(varlist)\n\n"
    "PURPOSE:\n  Build an MVar from a (nested) list of Var objects.\n\n"
    "ARGUMENTS:\n  varlist: A list of Var objects, nested for more dimensions.\n\n"
    "RETURN VALUE:\n  An MVar whose shape follows the nesting of the list.\n\n"
    "EXAMPLE:\n  x = MVar.fromlist([x0, x1, x2])";
constexpr const char *kFromvarDoc =
    "ROUTINE:\n  fromvar(var)\n\n"
    "PURPOSE:\n  Build a 0-d MVar holding one Var.\n\n"
    "ARGUMENTS:\n  var: A Var object.\n\n"
    "RETURN VALUE:\n  A 0-d MVar.\n\n"
    "EXAMPLE:\n  x = MVar.fromvar(v)";
constexpr const char *kNlDoc =
    "PROPERTY:\n  nl\n\n"
    "PURPOSE:\n  This MVar as a matrix nonlinear expression.\n\n"
    "ARGUMENTS:\n  None.\n\n"
    "RETURN VALUE:\n  An MNLExpr of the same shape.\n\n"
    "EXAMPLE:\n  expr = x.nl";
constexpr const char *kTransposeDoc =
    "ROUTINE:\n  transpose()\n\n"
    "PURPOSE:\n  Return an MVar with the axes in reverse order.\n\n"
    "ARGUMENTS:\n  None.\n\n"
    "RETURN VALUE:\n  A new MVar over the same Var objects.\n\n"
    "EXAMPLE:\n  x_t = x.transpose()\n\n"
    "NOTES:\n  A 0-d or 1-d MVar keeps its shape.";
constexpr const char *kTDoc =
    "PROPERTY:\n  T\n\n"
    "PURPOSE:\n  The transposed MVar, as transpose() returns it.\n\n"
    "ARGUMENTS:\n  None.\n\n"
    "RETURN VALUE:\n  A new MVar over the same Var objects.\n\n"
    "EXAMPLE:\n  x_t = x.T";
constexpr const char *kReshapeDoc =
    "ROUTINE:\n  reshape(shape, order='C')\n\n"
    "PURPOSE:\n  Return a copy of the MVar with the same variables under a new shape.\n\n"
    "ARGUMENTS:\n"
    "  shape: The new shape, compatible with the MVar's shape; -1 at one position infers\n"
    "    that length.\n"
    "  order: 'C' or 'F': read and write the elements in C-like or Fortran-like order.\n\n"
    "RETURN VALUE:\n  A new MVar over the same Var objects.\n\n"
    "EXAMPLE:\n"
    "  x = model.addMVar((2, 2))\n"
    "  x.reshape(-1)             # x[0,0], x[0,1], x[1,0], x[1,1]\n"
    "  x.reshape(-1, order='F')  # x[0,0], x[1,0], x[0,1], x[1,1]";
constexpr const char *kItemDoc =
    "ROUTINE:\n  item()\n\n"
    "PURPOSE:\n  Return the single Var of a one-element MVar.\n\n"
    "ARGUMENTS:\n  None.\n\n"
    "RETURN VALUE:\n  A Var object.\n\n"
    "EXAMPLE:\n  v = x[0].item()\n\n"
    "NOTES:\n  Raises ValueError when the MVar does not have exactly one element.";
constexpr const char *kSumDoc =
    "ROUTINE:\n  sum(axis=None)\n\n"
    "PURPOSE:\n  Sum the elements of the MVar.\n\n"
    "ARGUMENTS:\n  axis: An int axis (or a tuple of them) to sum over; None sums over all axes.\n\n"
    "RETURN VALUE:\n  An MLinExpr representing the sum.\n\n"
    "EXAMPLE:\n"
    "  x = model.addMVar((2, 2))\n"
    "  x.sum(axis=0)  # x[0,j] + x[1,j]\n"
    "  x.sum(axis=1)  # x[i,0] + x[i,1]\n"
    "  x.sum()        # all four";
constexpr const char *kDiagonalDoc =
    "ROUTINE:\n  diagonal(offset=0, axis1=0, axis2=1)\n\n"
    "PURPOSE:\n  Return the given diagonal of the MVar, as numpy.diagonal does.\n\n"
    "ARGUMENTS:\n"
    "  offset: Diagonal offset: above the main diagonal when positive, below when negative.\n"
    "  axis1, axis2: The two axes that span the diagonal.\n\n"
    "RETURN VALUE:\n  A new MVar over the diagonal's Var objects.\n\n"
    "EXAMPLE:\n  d = x.diagonal()";
constexpr const char *kGetAttrDoc =
    "ROUTINE:\n  getAttr(attrname)\n\n"
    "PURPOSE:\n  Query the value of a variable attribute for every element of the MVar.\n\n"
    "ARGUMENTS:\n  attrname: The name of the attribute.\n\n"
    "RETURN VALUE:\n  A NumPy array of the attribute values, in the shape of the MVar.\n\n"
    "EXAMPLE:\n  print(x.getAttr(\"X\"))\n  print(x.X)\n\n"
    "NOTES:\n  See the list of attributes for the variable attributes that can be read.";
constexpr const char *kSetAttrDoc =
    "ROUTINE:\n  setAttr(attrname, value)\n\n"
    "PURPOSE:\n  Set the value of a variable attribute for every element of the MVar.\n\n"
    "ARGUMENTS:\n"
    "  attrname: The name of the attribute.\n"
    "  value: A scalar or text for every element, or an ndarray of the MVar's shape (a\n"
    "    list for a one-dimensional MVar) with one value per element.\n\n"
    "RETURN VALUE:\n  None.\n\n"
    "EXAMPLE:\n  x.setAttr(\"UB\", 1.0)\n  x.LB = numpy.zeros(x.shape)\n\n"
    "NOTES:\n"
    "  See the list of attributes for the variable attributes that can be set. Changes take\n"
    "  effect lazily, after the next update() or optimize() of the model.";
constexpr const char *kShapeDoc = "Tuple of the MVar's dimensions.";
constexpr const char *kNdimDoc = "Number of dimensions of the MVar.";
constexpr const char *kSizeDoc = "Number of elements of the MVar.";

// The signature texts fix the order in which arguments reach the functions and supply the
// defaults, such as order='C' for reshape. The array priority of 100 is above that of ndarray, so
// NumPy gives way when the array is on the left, and A * x arrives in mvar_rmul.
const rt::Member kMembers[] = {
    rt::value("__array_priority__", "100"),
    method<mvar_init>("__init__", "self, arr"),
    method<mvar_dir>("__dir__", "self"),
    method<mvar_repr>("__repr__", "self"),
    method<mvar_copy>("copy", "self", kCopyDoc),
    method<mvar_tolist>("tolist", "self", kTolistDoc),
    static_method<mvar_fromlist>("fromlist", "varlist", kFromlistDoc),
    static_method<mvar_fromvar>("fromvar", "var", kFromvarDoc),
    property<mvar_nl>("nl", kNlDoc),
    method<mvar_transpose>("transpose", "self", kTransposeDoc),
    property<mvar_T>("T", kTDoc),
    method<mvar_reshape>("reshape", "self, *shape, order='C'", kReshapeDoc),
    method<mvar_getitem>("__getitem__", "self, obj"),
    method<mvar_item>("item", "self", kItemDoc),
    property<mvar_typename>("_typename"),
    property<mvar_typeenum>("_typeenum"),
    method<mvar_getattr>("__getattr__", "self, name"),
    method<mvar_setattr>("__setattr__", "self, name, value"),
    method<mvar_mul>("__mul__", "self, other"),
    method<mvar_pow>("__pow__", "self, other"),
    method<mvar_rpow>("__rpow__", "self, other"),
    method<mvar_matmul>("__matmul__", "self, other"),
    method<mvar_add>("__add__", "self, other"),
    method<mvar_radd>("__radd__", "self, other"),
    method<mvar_sub>("__sub__", "self, other"),
    method<mvar_rsub>("__rsub__", "self, other"),
    method<mvar_rmul>("__rmul__", "self, other"),
    method<mvar_rmatmul>("__rmatmul__", "self, other"),
    method<mvar_neg>("__neg__", "self"),
    method<mvar_pos>("__pos__", "self"),
    method<mvar_truediv>("__truediv__", "self, other"),
    method<mvar_rtruediv>("__rtruediv__", "self, other"),
    method<mvar_squeeze>("_squeeze", "self, axis=None"),
    method<mvar_toexpr>("_toexpr", "self"),
    method<mvar_idxarr>("_idxarr", "self"),
    method<mvar_sum_method>("sum", "self, axis=None", kSumDoc),
    method<mvar_diagonal>("diagonal", "self, offset=0, axis1=0, axis2=1", kDiagonalDoc),
    method<mvar_indexed_data>("_indexed_data", "self, a, dtype"),
    method<mvar_get_attr>("getAttr", "self, attrname", kGetAttrDoc),
    method<mvar_set_attr>("setAttr", "self, attrname, value", kSetAttrDoc),
    method<mvar_prefetch_attr>("prefetchAttr", "self, attrname"),
    property<mvar_shape>("shape", kShapeDoc),
    property<mvar_ndim>("ndim", kNdimDoc),
    property<mvar_size>("size", kSizeDoc),
    method<less_equal>("__le__", "self, rhs"),
    method<greater_equal>("__ge__", "self, rhs"),
    method<equal_to>("__eq__", "self, rhs"),
    method<mvar_ne>("__ne__", "self, rhs"),
};

const rt::ClassDef kClass{"MVar", "object", kMembers, kClassDoc};

}  // namespace

const rt::ClassDef &mvar_class() {
  return kClass;
}

// The class is looked up in the namespace and called like any Python class, so a replacement
// installed there is honoured and its __init__ runs.
py::object make_mvar(py::handle arr) {
  return rt::global(kMVar)(arr);
}

// Builds the same object as make_mvar but skips the constructor call. That is only valid while the
// namespace still holds the built-in class and the array needs no conversion; otherwise first
// stays null and make_mvar takes over.
py::object direct_mvar(py::handle vararr) {
  bool empty = false;
  py::object first;
  if (rt::global(kMVar).ptr() == reinterpret_cast<PyObject *>(g_state.mvar_class)) {
    first = first_of_writable_objects(vararr, &empty);
  }
  // Any other array, or another class in the namespace, takes the constructor.
  if (!first) return make_mvar(vararr);
  // No __init__ runs for this instance, so both fields have to be set before it is returned.
  py::object mvar = bare_instance(g_state.mvar_class);
  py::object cmodel = py::none();
  if (!empty) {
    // The _cmodel attribute of an exact Var is a view of its field, read here directly.
    cmodel = Py_TYPE(first.ptr()) == reinterpret_cast<PyTypeObject *>(rt::global(kVar).ptr())
                 ? rt::steal(VovHandle_GetCModelRef(first.ptr()))
                 : py::object(first.attr(kCModel.get()));
  }
  // What __init__ stores, in its order.
  set_field(mvar, kVararr, vararr);
  set_field(mvar, kCModel, cmodel);
  return mvar;
}

// Returns a flat list with one value per element in C order. Text, scalars and one-element arrays
// or lists are repeated, larger arrays must match the shape exactly, and lists are accepted only
// for a one-dimensional MVar of the same length. Any other value raises AttributeError.
py::object attr_values_per_element(py::handle self, py::handle value) {
  py::object numpy = np();
  py::object shape = self.attr(kShape.get());
  // The product over the empty shape () is 1, so a 0-d MVar gets exactly one value.
  py::object n = numpy.attr("prod")(shape, py::arg("dtype") = "i");
  // Repeats a one-item list n times: the value 1.0 for shape (2, 3) gives six entries, all
  // referring to the same object.
  auto repeated = [&](py::handle item) {
    py::list one;
    one.append(item);
    return rt::steal(PyNumber_Multiply(one.ptr(), n.ptr()));
  };
  // Text has to be caught before the test for iterables, which would otherwise split it into its
  // characters.
  if (rt::global(kIsStr)(value).cast<bool>()) return repeated(value);
  if (is_ndarray(value)) {
    if (value.attr(kSize.get()).cast<Py_ssize_t>() == 1) {
      return repeated(rt::to_float(value.attr("item")()));
    }
    // No broadcasting takes place here. An array of shape (3,) is refused for an MVar of shape (1,
    // 3), although both have three elements.
    if (!rt::check(PyObject_RichCompareBool(value.attr(kShape.get()).ptr(), shape.ptr(), Py_EQ))) {
      raise_attribute_error("Shape mismatch");
    }
    return rt::steal(PySequence_List(value.attr("flat").ptr()));
  }
  if (isscalar(value)) return repeated(rt::to_float(value));
  // A sparse matrix gives its values by position, read through its index arrays.
  py::object values = checked_operand(value, "argument 'value'");
  if (rt::is_instance(values, rt::global(kIterable))) {
    // The values are drawn into a list once, so an iterator that can be read only a single time
    // also works.
    py::list items = py::reinterpret_steal<py::list>(rt::check(PySequence_List(values.ptr())));
    if (py::len(items) == 1) return repeated(items[0]);
    // Nested lists are refused for two or more dimensions: [[1, 2], [3, 4]] does not fit a (2, 2)
    // MVar, while an ndarray with the same content does.
    py::tuple dims = py::reinterpret_borrow<py::tuple>(shape);
    if (dims.size() != 1 || dims[0].cast<Py_ssize_t>() != static_cast<Py_ssize_t>(py::len(items))) {
      raise_attribute_error("Shape mismatch");
    }
    return items;
  }
  raise_attribute_error("Use scalar or ndarray to set attribute");
}

// ---- MVar.sum ----------------------------------------------------------------------------------

py::object mvar_sum(py::handle mvar, py::handle axis) {
  np();
  py::object vararr = vararr_of(mvar);
  int ndim = vararr.attr("ndim").cast<int>();
  py::object axes = sum_axes(axis, ndim);
  py::tuple shape = vararr.attr(kShape.get());
  std::vector<Py_ssize_t> lengths(ndim);
  std::vector<int> target(ndim);
  py::list kept;
  for (int i = 0; i < ndim; ++i) {
    lengths[i] = shape[i].cast<Py_ssize_t>();
    target[i] = rt::to_int(py::reinterpret_borrow<py::list>(axes)[i]);
    // An entry of -1 marks an axis that is summed away. All other axes stay in the result with
    // their length and in their order.
    if (target[i] != -1) kept.append(shape[i]);
  }
  py::object result = rt::global(kMLinExpr).attr("_zeros_full")(py::tuple(kept));
  // The list refers to the same expression objects as the result's array, so terms appended
  // through it appear in the result without being written back.
  py::list les = flat_list(result.attr(kLearr.get()));
  py::list vars = flat_list(vararr);
  // Strides of the result's kept axes in C order, in the axis numbering of the MVar.
  std::vector<Py_ssize_t> result_stride(ndim, 0);
  Py_ssize_t stride = 1;
  for (int i = ndim - 1; i >= 0; --i) {
    if (target[i] == -1) continue;
    // Summed axes keep stride 0, so moving along them does not change the result position. For
    // shape (2, 3, 4) summed over axis 1 the strides are [4, 0, 1].
    result_stride[i] = stride;
    stride *= lengths[i];
  }
  std::vector<Py_ssize_t> counter(ndim, 0);
  py::float_ one(1.0);
  Py_ssize_t nvars = py::len(vars);
  Py_ssize_t r = 0;
  for (Py_ssize_t k = 0; k < nvars; ++k) {
    auto *le = reinterpret_cast<VovLinExprObject *>(PyList_GET_ITEM(les.ptr(), r));
    // Coefficients and variables are parallel lists and must grow together. Each append takes its
    // own reference, so the single float object can serve every term.
    rt::check(PyList_Append(le->coeffs, one.ptr()));
    rt::check(PyList_Append(le->vars, PyList_GET_ITEM(vars.ptr(), k)));
    // Advance the multi-index in C order and keep the result position in step with it.
    for (int i = ndim - 1; i >= 0; --i) {
      // Take shape (2, 3) summed over axis 0, with strides [0, 1]. The position r runs 0, 1, 2,
      // and the next step makes it 3; the counter has then reached the length, so 3 is taken off
      // again and the carry moves to axis 0, whose stride of 0 leaves r at 0 for the second row.
      r += result_stride[i];
      if (++counter[i] < lengths[i]) break;
      r -= result_stride[i] * lengths[i];
      counter[i] = 0;
    }
  }
  return result;
}

}  // namespace vov::tk
