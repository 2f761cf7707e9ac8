// Class MConstr of module _tensorkit (the matrix linear-constraint handle), and the body that the
// four matrix constraint handle classes share.
#include <string>

#include "constr_family.h"
#include "voviride/vln.h"

namespace vov::tk {

// ---- Liveness and listing, shared with MVar ----------------------------------------------------

bool model_alive(py::handle cmodel, py::handle elements) {
  // None is what init stores for an empty element array, so such a handle counts as not alive
  // without a look at its elements.
  if (cmodel.is_none()) return false;
  // The first element is where the capsule came from: it answers at once unless it was removed.
  if (elements.attr("size").cast<Py_ssize_t>() > 0) {
    py::object first = elements.attr("flat")[py::int_(0)];
    if (rt::steal(PyObject_GetAttr(first.ptr(), kCModel.ptr())).is(cmodel)) return true;
  }
  // With the first element removed and the second still in the model, the test above fails and
  // this scan succeeds at the second. The capsules are compared by identity, and one match is
  // enough.
  for (py::handle h : flat_list(elements)) {
    if (rt::steal(PyObject_GetAttr(h.ptr(), kCModel.ptr())).is(cmodel)) return true;
  }
  return false;
}

// get_attr and set_attr return early for a None model, so from them this error means a handle that
// once had a model and has lost it in every element.
void raise_freed() {
  rt::raise_global(kVelnorErrorName, py::int_(0), "Model has already been freed");
}

// Merges three sources of names: the class, the instance dictionary and the attribute list for
// this object kind. A model that is no longer alive is handed on as None, so the list is never
// asked for with a stale capsule.
py::object matrix_handle_dir(py::handle self, py::handle elements) {
  py::object cmodel = self.attr(kCModel.get());
  py::object live = model_alive(cmodel, elements) ? cmodel : py::object(py::none());
  py::object attrs = rt::global(kAttrlist)(live, self.attr(kTypeenum.get()));
  // The type is listed, not self: dir() on self would call `__dir__`, which leads back here and
  // would recurse.
  py::list names = py::reinterpret_steal<py::list>(
      rt::check(PyObject_Dir(reinterpret_cast<PyObject *>(Py_TYPE(self.ptr())))));
  py::object dict = rt::steal(PyObject_GenericGetDict(self.ptr(), nullptr));
  for (py::handle key : dict) names.append(key);
  for (py::handle name : attrs) names.append(name);
  // A name can come from more than one source; the set drops repeats but has no order, hence the
  // sort below.
  py::set unique(names);
  py::list result = py::reinterpret_steal<py::list>(rt::check(PySequence_List(unique.ptr())));
  rt::check(PyList_Sort(result.ptr()));
  return result;
}

namespace family {

namespace {

// If the field was never set, the lookup falls through to `__getattr__`, which refuses names with
// a leading underscore, so it ends in AttributeError.
py::object elements_of(const ConstrFamily &f, py::handle self) {
  return self.attr(f.array.get());
}

py::object cmodel_of(py::handle self) {
  return self.attr(kCModel.get());
}

// The data type, object kind and settable flag of an attribute, unpacked as `a, b, c = info`.
py::tuple attr_info(py::handle self, py::handle attrname) {
  py::object info = rt::global(kGetattrinfo)(self, attrname);
  py::tuple items = py::reinterpret_steal<py::tuple>(rt::check(PySequence_Tuple(info.ptr())));
  // Callers index items 0 to 2 without a test of their own, so any other length has to stop here.
  if (items.size() != 3) {
    rt::raise(PyExc_ValueError, "expected 3 values to unpack (got %zd)", items.size());
  }
  return items;
}

// The prefix must end with an opening quote, since only the closing one is added: for MConstr and
// the name Foo the text ends in "no attribute 'Foo'".
[[noreturn]] void raise_no_attribute(const char *prefix, py::handle name) {
  PyErr_Format(PyExc_AttributeError, "%s%U'", prefix, name.ptr());
  rt::throw_pending();
}

// The attribute's kind must be the elements' kind: `kind != <required kind>` as Python compares.
void check_kind(const ConstrFamily &f, py::handle self, py::handle kind, py::handle attrname,
                const char *prefix) {
  // A table value of 0 defers to the handle's own `_attrtype`; MConstr has 2 and never reads that
  // field.
  py::object required =
      f.typeenum != 0 ? py::object(py::int_(f.typeenum)) : py::object(self.attr(kAttrtype.get()));
  if (rt::check(PyObject_RichCompareBool(kind.ptr(), required.ptr(), Py_NE))) {
    raise_no_attribute(prefix, attrname);
  }
}

// Pending (-1) before removed (below -1) elements, for the classes that test their indices.
void check_indices(const ConstrFamily &f, py::handle idx) {
  // MConstr has nullptr here, so its indices go on to the attribute calls untested.
  if (f.checked_element == nullptr) return;
  py::object numpy = np();
  py::int_ minus_one(-1);
  py::object code = rt::global(kVLN).attr("Error").attr("NOT_IN_MODEL");
  // The comparison runs elementwise over the index array and np.any reduces it to one answer. For
  // indices [0, -1, -3] the pending error is raised, although the last element was removed.
  py::object pending = rt::steal(PyObject_RichCompare(idx.ptr(), minus_one.ptr(), Py_EQ));
  if (numpy.attr("any")(pending).cast<bool>()) {
    std::string text = std::string(f.checked_element) + " has not yet been added to the model";
    rt::raise_global(kVelnorErrorName, code, text.c_str());
  }
  py::object removed = rt::steal(PyObject_RichCompare(idx.ptr(), minus_one.ptr(), Py_LT));
  if (numpy.attr("any")(removed).cast<bool>()) {
    std::string text = std::string(f.checked_element) + " was removed from the model";
    rt::raise_global(kVelnorErrorName, code, text.c_str());
  }
}

bool first_char_is_underscore(py::handle name) {
  // name[0] as Python takes it: an empty name has no first character.
  py::object first = rt::steal(PySequence_GetItem(name.ptr(), 0));
  // A name that is not a str can yield an item of another type, such as an int from bytes, so type
  // and length are tested before the character is read.
  return PyUnicode_Check(first.ptr()) && PyUnicode_GetLength(first.ptr()) == 1 &&
         PyUnicode_ReadChar(first.ptr(), 0) == '_';
}

}  // namespace

// Stores the array itself, not a copy, and takes the model from the first element alone; the other
// elements are not compared with it. Both fields must be set before the other members can work.
void init(const ConstrFamily &f, py::handle self, py::handle arr) {
  py::object cmodel = py::none();
  // arr.flat[0], read in place from an array of the handles' usual kind.
  if (rt::ObjectItems items = rt::object_items(arr); items.size >= 0) {
    // A size of 0 leaves the model None; a negative size means the array's items can't be read in
    // place and sends control to the general path below.
    if (items.size > 0) {
      cmodel = py::reinterpret_borrow<py::object>(items.items[0]).attr(kCModel.get());
    }
  } else {
    VOV_ASSERT(rt::is_instance(arr, np().attr("ndarray")));
    if (arr.attr("size").cast<Py_ssize_t>() > 0) {
      cmodel = arr.attr("flat")[py::int_(0)].attr(kCModel.get());
    }
  }
  // The generic setter goes round the class's own `__setattr__`, so these two writes don't depend
  // on its sorting of names.
  rt::check(PyObject_GenericSetAttr(self.ptr(), kCModel.ptr(), cmodel.ptr()));
  rt::check(PyObject_GenericSetAttr(self.ptr(), f.array.ptr(), arr.ptr()));
}

py::object dir(const ConstrFamily &f, py::handle self) {
  return matrix_handle_dir(self, elements_of(f, self));
}

// Builds text such as "<MConstr (3,) *awaiting model update*>". Without a live model, only the
// name and shape appear, because indices and counts say nothing then.
py::object repr(const ConstrFamily &f, py::handle self) {
  py::object numpy = np();
  std::string text =
      "<" + std::string(f.name) + " " + py::str(self.attr(kShape.get())).cast<std::string>();
  if (model_alive(cmodel_of(self), elements_of(f, self))) {
    py::object count = py::none();
    // The count stays None for classes without a counter; the count_attr test in the condition
    // below keeps that None from being compared.
    if (f.count_attr != nullptr) count = self.attr(f.count_method)();
    py::object idx = self.attr(kIdxarr.get())();
    py::int_ minus_one(-1), minus_two(-2);
    auto any = [&](py::handle other, int op) {
      py::object cmp = rt::steal(PyObject_RichCompare(idx.ptr(), other.ptr(), op));
      return numpy.attr("any")(cmp).cast<bool>();
    };
    if (any(minus_one, Py_EQ) || (f.count_attr != nullptr && any(count, Py_GT))) {
      text += " *awaiting model update*";
    }
    // Independent of the note above: indices [-1, -2] produce both.
    if (any(minus_two, Py_LE)) text += " (some removed)";
  }
  return py::str(text + ">");
}

// Shape, size and ndim are read from the element array at each call, so the handle keeps no copy
// that could drift from it.
py::object shape(const ConstrFamily &f, py::handle self) {
  return elements_of(f, self).attr(kShape.get());
}
py::object size(const ConstrFamily &f, py::handle self) {
  return elements_of(f, self).attr("size");
}
py::object ndim(const ConstrFamily &f, py::handle self) {
  return elements_of(f, self).attr("ndim");
}

py::object typeenum(const ConstrFamily &f, py::handle self) {
  if (f.typeenum != 0) return py::int_(f.typeenum);
  return self.attr(kAttrtype.get());
}

// Collects the elements' indices into a new int32 array of the handle's shape. The result is laid
// out row by row, so slot 3 of a 2 by 3 result is element (1, 0), and flat_list has to yield the
// handles in that order.
py::object idxarr(const ConstrFamily &f, py::handle self) {
  py::object numpy = np();
  py::object arr = elements_of(f, self);
  py::list handles = flat_list(arr);
  // np.empty leaves the contents undefined; the loop must write every slot.
  py::object result =
      numpy.attr("empty")(arr.attr(kShape.get()), py::arg("dtype") = numpy.attr("int32"));
  rt::BufferView<std::int32_t> out(result, PyBUF_WRITABLE);
  PyObject *cls = rt::global(f.element).ptr();
  Py_ssize_t n = PyList_GET_SIZE(handles.ptr());
  for (Py_ssize_t i = 0; i < n; ++i) {
    PyObject *h = PyList_GET_ITEM(handles.ptr(), i);  // borrowed from our own list
    // Only the exact element class takes the direct read. A subclass may define the index
    // attribute anew, so its instances go through normal lookup.
    if (reinterpret_cast<PyObject *>(Py_TYPE(h)) == cls) {
      out[i] = VovHandle_GetIndex(h);
    } else {
      out[i] = rt::to_int(rt::steal(PyObject_GetAttr(h, f.index_attr.ptr())));
    }
  }
  return result;
}

// Needs a non-null count_attr, which is why only counted_members binds it. It gives None when the
// model is gone.
py::object count(const ConstrFamily &f, py::handle self) {
  py::object cmodel = cmodel_of(self);
  if (!model_alive(cmodel, elements_of(f, self))) return py::none();
  void *model = rt::open_capsule(cmodel);
  int value = 0;
  VLNgetintattr(static_cast<VLNmodel *>(model), f.count_attr, &value);
  return py::int_(value);
}

// NumPy does the indexing, so slices, masks and tuples work as on the array. The result is always
// a handle: on a 1-D handle, [0:2] has shape (2,) and [0] has shape ().
py::object getitem(const ConstrFamily &f, py::handle self, py::handle key) {
  py::object numpy = np();
  py::object sub = rt::steal(PyObject_GetItem(elements_of(f, self).ptr(), key.ptr()));
  // A bare element has no shape or flat, which the handle needs, so it is wrapped in a 0-d array.
  if (rt::is_instance(sub, rt::global(f.element))) sub = numpy.attr("array")(sub);
  // The class is looked up by its table name, so a subclass instance yields the base class. The
  // constructor picks the model anew, and an empty selection gets None.
  return rt::global(f.name)(sub);
}

// ndarray.item() without arguments raises ValueError unless the array holds exactly one element.
py::object item(const ConstrFamily &f, py::handle self) {
  return elements_of(f, self).attr("item")();
}

// The nesting follows the dimensions; a 0-d handle gives the bare element, not a list.
py::object tolist(const ConstrFamily &f, py::handle self) {
  return elements_of(f, self).attr("tolist")();
}

py::object fromlist(const ConstrFamily &f, py::handle cls, py::handle list) {
  py::object numpy = np();
  // An object dtype lets NumPy infer the shape from the nesting. A ragged input such as [[a, b],
  // [c]] becomes a 1-D array of two lists, which the element test then refuses.
  py::object arr = numpy.attr("array")(list, py::arg("dtype") = "O");
  py::object element = rt::global(f.element);
  for (py::handle obj : flat_list(arr)) {
    if (!rt::is_instance(obj, element)) {
      std::string text =
          std::string(f.fromlist_text) + format(obj).cast<std::string>() + "' is not valid input";
      throw py::value_error(text);
    }
  }
  // Calling cls, unlike getitem's lookup by name, gives a subclass its own type.
  return py::reinterpret_borrow<py::object>(cls)(arr);
}

py::object get_attr(const ConstrFamily &f, py::handle self, py::handle attrname) {
  py::object numpy = np();
  py::object cmodel = cmodel_of(self);
  if (cmodel.is_none()) {
    // A None model goes with an empty array, so an empty result fits its shape, for example (0,
    // 3). The attribute name is not examined on this path.
    return numpy.attr("array")(py::list()).attr("reshape")(self.attr(kShape.get()));
  }
  if (!model_alive(cmodel, elements_of(f, self))) raise_freed();
  py::tuple info = attr_info(self, attrname);
  check_kind(f, self, info[1], attrname, f.get_kind_prefix);
  py::object dtype = py::none();
  // Indexed by the attribute's data type code, 0 to 3. With another code dtype stays None and
  // NumPy chooses from the values.
  const py::object dtypes[] = {py::str("U1"), numpy.attr("int32"), numpy.attr("float64"),
                               py::str("object")};
  for (int code = 0; code < 4; ++code) {
    if (rt::check(PyObject_RichCompareBool(info[0].ptr(), py::int_(code).ptr(), Py_EQ))) {
      dtype = dtypes[code];
      break;
    }
  }
  py::object idx = self.attr(kIdxarr.get())();
  check_indices(f, idx);
  // The flat index array itself: _propio reads it straight from its buffer.
  py::object values = rt::global(kGettypedattrlist)(self, attrname, info[0], idx.attr("ravel")());
  // The values come back flat, in the order of the raveled indices, and take the handle's shape
  // again here.
  return numpy.attr("array")(values, py::arg("dtype") = dtype)
      .attr("reshape")(self.attr(kShape.get()));
}

void prefetch_attr(const ConstrFamily &f, py::handle self, py::handle attrname) {
  // Returns quietly for a freed model, where getAttr raises.
  if (!model_alive(cmodel_of(self), elements_of(f, self))) return;
  rt::global(kPrefetchattr)(self, attrname);
}

py::object getattr(const ConstrFamily &, py::handle self, py::handle name) {
  // Without this test a missing internal field would be requested through getAttr, which reads the
  // same fields, and the calls would recurse.
  if (first_char_is_underscore(name)) {
    PyErr_Format(PyExc_AttributeError, "'voviride.%s' object has no attribute '%U'",
                 Py_TYPE(self.ptr())->tp_name, name.ptr());
    rt::throw_pending();
  }
  return self.attr(kGetAttr.get())(name);
}

void set_attr(const ConstrFamily &f, py::handle self, py::handle attrname, py::handle value) {
  np();
  py::object cmodel = cmodel_of(self);
  if (cmodel.is_none()) return;
  if (!model_alive(cmodel, elements_of(f, self))) raise_freed();
  py::tuple info = attr_info(self, attrname);
  check_kind(f, self, info[1], attrname, f.set_kind_prefix);
  py::int_ zero(0);
  // Tested after the kind, so an attribute of another kind is reported as absent, not as
  // read-only.
  if (rt::check(PyObject_RichCompareBool(info[2].ptr(), zero.ptr(), Py_EQ))) {
    PyErr_Format(PyExc_AttributeError, "Attribute '%U' cannot be set", attrname.ptr());
    rt::throw_pending();
  }
  // The value is expanded before the indices are checked, so an unsuitable value is reported ahead
  // of a pending or removed element.
  py::object values = attr_values_per_element(self, value);
  py::object idx = self.attr(kIdxarr.get())();
  check_indices(f, idx);
  rt::global(kSettypedattrlist)(self, attrname, info[0], idx.attr("ravel")(), values);
}

void setattr(const ConstrFamily &, py::handle self, py::handle name, py::handle value) {
  if (first_char_is_underscore(name)) {
    // Writing to the dictionary directly avoids a second trip through `__setattr__`.
    py::object dict = rt::steal(PyObject_GenericGetDict(self.ptr(), nullptr));
    rt::check(PyDict_SetItem(dict.ptr(), name.ptr(), value.ptr()));
    return;
  }
  // Every name without a leading underscore is taken as a model attribute: mc.RHS = 0 becomes
  // setAttr("RHS", 0), and even shape goes this way.
  self.attr(kSetAttr.get())(name, value);
}

}  // namespace family

// ---- MConstr -----------------------------------------------------------------------------------

namespace {

constexpr const char *kGetAttrDoc =
    "ROUTINE:\n  getAttr(attrname)\n\n"
    "PURPOSE:\n  Request the values of a constraint attribute.\n\n"
    "ARGUMENTS:\n  attrname (string): The name of the requested attribute.\n\n"
    "RETURN VALUE:\n  NumPy ndarray of values.\n\n"
    "EXAMPLE:\n  mc = model.addConstr(A @ x <= b)\n  model.update()\n"
    "  print(mc.getAttr(\"RHS\"))\n\n"
    "NOTES:\n  For a list of all attributes, see help(VLN.attr).";
constexpr const char *kSetAttrDoc =
    "ROUTINE:\n  setAttr(attrname, value)\n\n"
    "PURPOSE:\n  Change the values of a constraint attribute.\n\n"
    "ARGUMENTS:\n  attrname (string): The name of the attribute.\n"
    "  value (ndarray): The new values, with a dtype suiting the attribute type; a scalar is\n"
    "    promoted to the appropriate shape.\n\n"
    "RETURN VALUE:\n  None.\n\n"
    "EXAMPLE:\n  mc = model.addConstr(A @ x <= b)\n  model.update()\n"
    "  mc.setAttr(\"RHS\", np.arange(A.shape[0]))\n\n"
    "NOTES:\n  Attribute changes are lazy: they take effect at the next Model.update() or\n"
    "  Model.optimize(). For a list of all attributes, see help(VLN.attr).";
constexpr const char *kTolistDoc =
    "ROUTINE:\n  tolist()\n\n"
    "PURPOSE:\n  Convert this matrix constraint into a list of Constr objects.\n\n"
    "ARGUMENTS:\n  None.\n\n"
    "RETURN VALUE:\n  A list of Constr objects.\n\n"
    "EXAMPLE:\n  mc = model.addConstr(A @ x <= b)\n  constrlist = mc.tolist()";
constexpr const char *kFromlistDoc =
    "ROUTINE:\n  fromlist(constrlist)\n\n"
    "PURPOSE:\n  Convert a list of Constr objects into an MConstr object. The shape is\n"
    "  inferred from the contents of the list: a list of Constr objects produces a 1-D\n"
    "  MConstr, a list of lists of Constr objects a 2-D MConstr, and so on.\n\n"
    "ARGUMENTS:\n  constrlist: The Constr objects that populate the returned MConstr.\n\n"
    "RETURN VALUE:\n  The MConstr corresponding to the input constraints.\n\n"
    "EXAMPLE:\n  constrs = model.getConstrs()\n"
    "  mc = MConstr.fromlist(constrs)  # 1-D MConstr";

// Filled by position, so the entries must keep the field order of ConstrFamily; two swapped
// strings would still compile. The template arguments below refer to this object itself, which
// therefore needs static storage.
constexpr family::ConstrFamily kFamily{
    "MConstr",
    kConstrarr,
    kConstr,
    kRowno,
    2,
    "NumConstrs",
    "_numrows",
    "'voviride.Constr' object has no attribute '",
    "'voviride.Constr' object has no attribute '",
    nullptr,
    "MConstr.fromlist expects a list of Constrs, '",
    "self, constrarr",
    "cls, constrlist",
    {kGetAttrDoc, kSetAttrDoc, kTolistDoc, kFromlistDoc, nullptr,
     "The shape of the matrix constraint, as a tuple of ints",
     "The number of Constr objects encapsulated by this matrix\n        constraint",
     "The number of dimensions of this matrix constraint"},
};
constexpr auto kMembers = family::counted_members<kFamily>();

constexpr const char *kDoc =
    "Matrix constraint handle, acting as an array of Constr objects.\n"
    "    Usually you don't create such objects directly, but receive them as a\n"
    "    result of Model.addConstr(MLinExpr).\n    ";

const rt::ClassDef kClass{"MConstr", "object", kMembers, kDoc};

}  // namespace

// The definition sits in an unnamed namespace, so other sources reach it through this accessor;
// the reference stays valid for the life of the program.
const rt::ClassDef &mconstr_class() {
  return kClass;
}

}  // namespace vov::tk
