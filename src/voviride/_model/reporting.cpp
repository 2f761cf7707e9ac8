// Printed reports of Model: display, printAttr with _getConstrName, printStats and printQuality,
// and the batch submission optimizeBatch. Every line goes to the solver log through message.
#include <cstring>
#include <string>
#include <vector>

#include "building.h"
#include "reporting.h"
#include "solving.h"

namespace vov::model {
namespace {

void write_line(py::handle self, py::handle line) {
  get(self, kMessage)(line);
}
// Overload for text built in C++; it converts to a Python str and hands over to the overload
// above.
void write_line(py::handle self, const std::string &line) {
  write_line(self, py::str(line));
}

// Python's %-format of fmt with args (a tuple or one value).
py::object percent(const char *fmt, py::handle args) {
  // Python spreads a tuple over the placeholders, so callers wrap even a single value in a
  // one-element tuple. Without that, a value that is itself a tuple would be taken apart.
  return rt::steal(PyNumber_Remainder(py::str(fmt).ptr(), args.ptr()));
}

// format(value, spec)
std::string formatted(py::handle value, const char *spec) {
  // An empty spec gives the value's default text, which is how the model name and some counts are
  // formatted.
  py::object text = rt::steal(PyObject_Format(value.ptr(), py::str(spec).ptr()));
  return text.cast<std::string>();
}

py::object attr(py::handle self, const char *name) {
  return get(self, kGetAttrName)(py::str(name));
}

// The comparison is made by Python, so the attribute value needs no prior conversion to a C type.
bool greater(py::handle a, long b) {
  return rt::truth(rt::steal(PyObject_RichCompare(a.ptr(), py::int_(b).ptr(), Py_GT)));
}
bool less(py::handle a, py::handle b) {
  return rt::truth(rt::steal(PyObject_RichCompare(a.ptr(), b.ptr(), Py_LT)));
}

py::object vln(const char *name) {
  return rt::global(kVLN).attr(name);
}

// One line of the statistics: two spaces, the label padded to 28, ": " and the value text.
void stats_line(py::handle self, const char *label, const std::string &value) {
  // The padding only fills up and does not cut. The labels used in this file are shorter than 28
  // characters, so the colons line up in one column.
  std::string line = "  " + formatted(py::str(label), "<28") + ": " + value;
  write_line(self, line);
}

// The spec keeps one significant digit: limits of 1 and 300 give "[1e+00, 3e+02]".
std::string range_text(py::handle self, const char *lo, const char *hi) {
  std::string a = formatted(attr(self, lo), "1.0e");
  std::string b = formatted(attr(self, hi), "1.0e");
  return "[" + a + ", " + b + "]";
}

// The objects and row names of one object kind for printAttr.
struct KindRows {
  const char *label;
  py::object objects;
  py::object names;  // a list parallel to objects
};

// Maps the kind code from the attribute information to the objects and their row names. The names
// are fetched with one call for the whole list, so names and objects share the same order, and
// printAttr relies on that when it indexes both by row number.
KindRows kind_rows(py::handle self, int kind) {
  auto by_attr = [&](const char *label, const rt::Name &getter, const char *name_attr) {
    py::object objs = get(self, getter)();
    py::object names = get(self, kGetAttrName)(py::str(name_attr), objs);
    return KindRows{label, objs, names};
  };
  switch (kind) {
    case 1:
      return by_attr("Variable", kGetVarsName, "VarName");
    case 2:
      return by_attr("Constraint", kGetConstrsName, "ConstrName");
    case 3: {
      py::object objs = get(self, kGetSOSsName)();
      // The names of this kind are built from the index of each object, so the entry at position 0
      // is listed as SOS0.
      py::list names;
      for (py::handle s : objs) {
        py::object index = rt::steal(PyObject_CallMethodNoArgs(s.ptr(), kCIndexName.ptr()));
        names.append(rt::steal(
            PyNumber_Add(py::str("SOS").ptr(), rt::steal(PyObject_Str(index.ptr())).ptr())));
      }
      return KindRows{"SOS", objs, names};
    }
    case 4:
      return by_attr("QConstraint", kGetQConstrsName, "QCName");
    case 5:
      return by_attr("GenConstr", kGetGenConstrsName, "GenConstrName");
    // Any code other than 1 to 5 ends up here. The caller asks for rows only when the kind is
    // positive, so model attributes, which have kind 0, do not reach this branch.
    default:
      return by_attr("NLConstr", kGetNLConstrsName, "NLConstrName");
  }
}

// A fallback name of _getConstrName: prefix and the position within the kind.
py::object numbered(const char *prefix, py::handle index) {
  return rt::steal(PyNumber_Add(py::str(prefix).ptr(), rt::steal(PyObject_Str(index.ptr())).ptr()));
}

// An empty name is false in Python and is replaced by the numbered form; a name that is set is
// returned unchanged.
py::object name_or(py::handle handle, const char *attr_name, const char *prefix, py::handle index) {
  py::object name = handle.attr(attr_name);
  if (rt::truth(name)) return name;
  return numbered(prefix, index);
}

py::object sub(py::handle a, py::handle b) {
  return rt::steal(PyNumber_Subtract(a.ptr(), b.ptr()));
}

py::object item_at(py::handle list, py::handle index) {
  return rt::steal(PyObject_GetItem(list.ptr(), index.ptr()));
}

}  // namespace

// The update at the start matters because the sizes and ranges are read as attributes afterwards
// and should include pending changes. Counts that are used more than once are read a single time.
void model_print_stats(py::handle self) {
  get(self, kUpdateName)();
  py::object name = attr(self, "ModelName");
  py::object nconstrs = attr(self, "NumConstrs");
  py::object nvars = attr(self, "NumVars");
  py::object nbin = attr(self, "NumBinVars");
  py::object nint = attr(self, "NumIntVars");
  // The integer count is taken to include the binaries, as the printed line shows: 10 variables
  // with 4 integer, 3 of them binary, give "6 continuous, 4 integer (3 binary)".
  py::object ncont = sub(nvars, nint);
  py::object npwl = attr(self, "NumPWLObjVars");
  py::object nsos = attr(self, "NumSOS");
  py::object nqc = attr(self, "NumQConstrs");
  py::object ngen = attr(self, "NumGenConstrs");
  const bool mip = rt::truth(attr(self, "isMIP"));
  const char *kind = "";
  // The order decides when several flags hold: quadratic constraints outrank a quadratic
  // objective, and both outrank the nonlinear flag.
  if (rt::truth(attr(self, "isQCP"))) {
    kind = "QCP";
  } else if (rt::truth(attr(self, "isQP"))) {
    kind = "QP";
  } else if (rt::truth(attr(self, "isNLP"))) {
    kind = "NLP";
  }
  // The name is put together from two parts, so an integer model with a quadratic objective
  // becomes MIQP. Two combinations need repair: no part at all means LP, and a bare "MI" is
  // completed to MIP.
  std::string type = std::string(mip ? "MI" : "") + kind;
  if (type.empty()) type = "LP";
  if (type == "MI") type = "MIP";

  if (equals(name, py::str(""))) {
    write_line(self, std::string("Statistics for unnamed model:"));
  } else {
    write_line(self, "Statistics for model '" + formatted(name, "") + "':");
  }
  stats_line(self, "Problem type", type);
  // DNumNZs is converted to an int first because the "d" format does not accept a float.
  stats_line(self, "Linear constraint matrix",
             formatted(nconstrs, "d") + " rows, " + formatted(nvars, "d") + " columns, " +
                 formatted(rt::steal(PyNumber_Long(attr(self, "DNumNZs").ptr())), "d") +
                 " nonzeros");
  stats_line(self, "Variable types",
             formatted(ncont, "d") + " continuous, " + formatted(nint, "d") + " integer (" +
                 formatted(nbin, "d") + " binary)");
  // The lines for special features appear only when the model has some, so a plain linear model
  // gets a short report.
  if (greater(npwl, 0)) stats_line(self, "PWL Objective variables", formatted(npwl, "d"));
  if (greater(nsos, 0)) stats_line(self, "SOS constraints", formatted(nsos, "d"));
  if (greater(nqc, 0)) {
    stats_line(
        self, "Quadratic constraints",
        formatted(nqc, "d") + " constrs, " + formatted(attr(self, "NumQCNZs"), "") + " nonzeros");
  }
  if (greater(ngen, 0)) stats_line(self, "General constraints", formatted(ngen, "d") + " constrs");
  stats_line(self, "Matrix range", range_text(self, "MinCoeff", "MaxCoeff"));
  if (greater(nqc, 0)) {
    stats_line(self, "QMatrix range", range_text(self, "MinQCCoeff", "MaxQCCoeff"));
  }
  stats_line(self, "Objective range", range_text(self, "MinObjCoeff", "MaxObjCoeff"));
  // This range depends on the quadratic terms of the objective, not on the quadratic constraints
  // that govern the other Q lines.
  if (greater(attr(self, "NumQNZs"), 0)) {
    stats_line(self, "QObjective range", range_text(self, "MinQObjCoeff", "MaxQObjCoeff"));
  }
  stats_line(self, "Bounds range", range_text(self, "MinBound", "MaxBound"));
  stats_line(self, "RHS range", range_text(self, "MinRHS", "MaxRHS"));
  if (greater(nqc, 0)) stats_line(self, "QRHS range", range_text(self, "MinQCRHS", "MaxQCRHS"));
}

void model_print_quality(py::handle self) {
  // The handle is tested first so that a freed model gives the dedicated error and no pointer to
  // it reaches the library.
  if (get(self, kCModelName).is_none()) raise_freed();
  int code = VLNprintquality(model_pointer(self));
  if (code != 0) rt::raise_global(kVelnorErrorName, code, self);
}

// Prints one table row per object, or a single row for model attributes. The work goes in stages:
// resolve the names and their common kind, print the header, fetch whole columns, then filter and
// print row by row.
void model_print_attr(py::handle self, py::handle attrname, py::handle filter) {
  py::object args;
  // A str is iterable as well, so it must be caught before the iterable test, or 'LB' would be
  // read as two attributes named L and B.
  if (PyUnicode_Check(attrname.ptr())) {
    py::list one;
    one.append(attrname);
    args = one;
  } else if (rt::is_instance(attrname, rt::global(kIterable))) {
    args = py::reinterpret_borrow<py::object>(attrname);
  } else {
    rt::raise_global(kVelnorErrorName, 0, "Invalid argument");
  }
  const Py_ssize_t nargs = PyObject_Length(args.ptr());
  if (nargs < 0) rt::throw_pending();
  std::vector<py::object> names;
  std::vector<bool> numeric;
  int kind = 0;
  // The first name fixes the kind and each later one must match it, since all columns share the
  // same rows. Nothing has been printed yet, so an unsuitable name leaves no half table in the
  // log.
  for (Py_ssize_t i = 0; i < nargs; ++i) {
    py::object name = rt::steal(PySequence_GetItem(args.ptr(), i));
    py::object info = rt::global(kGetattrinfo)(self, name);
    int dtype = rt::to_int(info[py::int_(0)]);
    int k = rt::to_int(info[py::int_(1)]);
    if (i > 0 && k != kind)
      rt::raise_global(kVelnorErrorName, 0, "Attribute types are not compatible");
    kind = k;
    names.push_back(name);
    // Columns with type code 1 or 2 are printed as numbers and take part in the near-zero filter
    // below; the others are printed as text.
    numeric.push_back(dtype == 1 || dtype == 2);
  }
  // A cell is 12 characters and a space, so 13 in total, and the rule under the header counts on
  // that width. Longer text is not cut and pushes the rest of its line to the right.
  auto cell = [](bool number, py::handle value) {
    return percent(number ? "%12g " : "%12s ", py::make_tuple(value)).cast<std::string>();
  };
  write_line(self, std::string());
  KindRows rows{};
  if (kind > 0) rows = kind_rows(self, kind);
  std::string header;
  if (kind > 0) header += cell(false, py::str(rows.label));
  for (const py::object &n : names) header += cell(false, n);
  write_line(self, header);
  // Two attributes of a variable give three cells, so 39 characters and 38 dashes; the last cell's
  // trailing space is not underlined. With no columns the width is 0, and the test keeps the
  // unsigned subtraction from wrapping around.
  size_t width = 13 * names.size() + (kind > 0 ? 13 : 0);
  write_line(self, std::string(width > 0 ? width - 1 : 0, '-'));
  // Model attributes have no objects to list, so the name filter plays no part for them.
  if (kind == 0) {
    std::string line;
    for (size_t a = 0; a < names.size(); ++a)
      line += cell(numeric[a], get(self, kGetAttrName)(names[a]));
    write_line(self, line);
    return;
  }
  // One call per attribute returns the values for all objects, so a row is assembled from position
  // r of each column.
  std::vector<py::object> values;
  for (const py::object &n : names) values.push_back(get(self, kGetAttrName)(n, rows.objects));
  py::object fnmatch = rt::import("fnmatch").attr("fnmatch");
  const Py_ssize_t count = PyObject_Length(rows.objects.ptr());
  if (count < 0) rt::throw_pending();
  for (Py_ssize_t r = 0; r < count; ++r) {
    py::object rowname = rt::steal(PySequence_GetItem(rows.names.ptr(), r));
    // The pattern uses shell wildcards: 'x*' keeps x1 and drops y1. Testing the name first avoids
    // reading values for rows that are dropped.
    if (!rt::truth(fnmatch(rowname, filter))) continue;
    std::vector<py::object> row;
    bool shown = false;
    // A row is shown if it has a text column or at least one number whose absolute value exceeds
    // 1e-6. A variable with X = 0 is left out of a table of X alone, but appears when a second
    // column holds 3. The loop reads all values even after a hit, because the row is printed from
    // them.
    for (size_t a = 0; a < names.size(); ++a) {
      py::object v = rt::steal(PySequence_GetItem(values[a].ptr(), r));
      if (!numeric[a]) {
        shown = true;
      } else {
        py::object mag = rt::steal(PyNumber_Absolute(v.ptr()));
        if (rt::truth(rt::steal(PyObject_RichCompare(mag.ptr(), py::float_(1e-6).ptr(), Py_GT))))
          shown = true;
      }
      row.push_back(v);
    }
    if (!shown) continue;
    std::string line = cell(false, rowname);
    for (size_t a = 0; a < names.size(); ++a) line += cell(numeric[a], row[a]);
    write_line(self, line);
  }
}

// Treats the index as running through linear, quadratic, SOS and general constraints in that
// order, subtracting the size of each kind it passes. With 3 linear, 2 quadratic and 1 SOS
// constraint, index 4 is the second quadratic one and reads QC1 if it has no name, 5 is SOS0, and
// 6 is the first general one.
py::object model_get_constr_name(py::handle self, py::handle index_in) {
  py::object index = py::reinterpret_borrow<py::object>(index_in);
  if (less(index, attr(self, "NumConstrs"))) {
    return name_or(item_at(get(self, kGetConstrsName)(), index), "ConstrName", "R", index);
  }
  // From here on the index is relative to the next kind, which is also the number that a fallback
  // name shows.
  index = sub(index, attr(self, "NumConstrs"));
  if (less(index, attr(self, "NumQConstrs"))) {
    return name_or(item_at(get(self, kGetQConstrsName)(), index), "QCName", "QC", index);
  }
  index = sub(index, attr(self, "NumQConstrs"));
  if (less(index, attr(self, "NumSOS"))) return numbered("SOS", index);
  index = sub(index, attr(self, "NumSOS"));
  // The last kind has no count test, so an index beyond it is left to the item lookup.
  return name_or(item_at(get(self, kGetGenConstrsName)(), index), "GenConstrName", "GC", index);
}

py::object model_optimize_batch(py::handle self) {
  get(self, kUpdateName)();
  VLNmodel *model = model_pointer(self);
  char buffer[512];
  // With the buffer zeroed, the length search below finds an empty id if the library wrote
  // nothing.
  std::memset(buffer, 0, sizeof buffer);
  rt::BlockingCall call;
  int code = call.run([&] { return VLNoptimizebatch(model, buffer); });
  if (code != 0) rt::raise_global(kVelnorErrorName, code, self);
  // The id ends at the first NUL within the buffer, or at its end.
  size_t n = strnlen(buffer, sizeof buffer);
  py::bytes id(buffer, n);
  return rt::global(kBytesToString)(id);
}

void model_display(py::handle self, py::handle obj) {
  // PyErr_WarnEx reports failure when the user's filters turn warnings into errors, so its result
  // has to be checked before anything is printed.
  rt::check(PyErr_WarnEx(PyExc_DeprecationWarning, "Model.display() is deprecated", 1));
  py::object split = get(self, kSplitLongMessage);
  // None stands for the whole model, which calls this method again through the Model for each
  // linear and quadratic constraint. Any other argument goes to the single-constraint part at the
  // end.
  if (obj.is_none()) {
    bool maximize = equals(attr(self, "modelsense"), vln("MAXIMIZE"));
    write_line(self, std::string(maximize ? "Maximize" : "Minimize"));
    py::object objective = rt::steal(PyObject_Str(get(self, kGetObjectiveName)().ptr()));
    split(percent("  %s", py::make_tuple(objective)), py::arg("sep") = py::str("+-"));
    write_line(self, std::string("Subject To"));
    py::object display = get(self, kDisplayName);
    for (py::handle c : get(self, kGetConstrsName)()) display(c);
    for (py::handle q : get(self, kGetQConstrsName)()) display(q);
    py::list binaries, integers;
    // One pass over the variables fills all three lists, although their sections are printed one
    // after the other. The bounded variables are held as objects because their bounds are read
    // again when the section is written.
    std::vector<py::object> bounded;
    py::object binary = vln("BINARY"), integer = vln("INTEGER");
    py::object zero = py::int_(0), one = py::int_(1);
    auto ne = [](py::handle a, py::handle b) {
      return rt::truth(rt::steal(PyObject_RichCompare(a.ptr(), b.ptr(), Py_NE)));
    };
    for (py::handle v : get(self, kGetVarsName)()) {
      py::object vtype = v.attr("vType"), name = v.attr("varName");
      py::object lb = v.attr("lb"), ub = v.attr("ub");
      py::object text = rt::steal(PyObject_Str(name.ptr()));
      // Only bounds that differ from what the type implies are listed. A binary with 0 and 1 is
      // skipped, and so is a continuous variable from 0 to 1e30 or more; a continuous variable
      // with upper bound 10 is listed. Integers use the smaller limit of 1e9 for their upper
      // bound.
      if (equals(vtype, binary)) {
        binaries.append(text);
        if (ne(lb, zero) || ne(ub, one)) bounded.push_back(py::reinterpret_borrow<py::object>(v));
      } else if (equals(vtype, integer)) {
        integers.append(text);
        if (ne(lb, zero) || less(ub, py::float_(1e9)))
          bounded.push_back(py::reinterpret_borrow<py::object>(v));
      } else if (ne(lb, zero) || less(ub, py::float_(1e30))) {
        bounded.push_back(py::reinterpret_borrow<py::object>(v));
      }
    }
    if (!bounded.empty()) {
      write_line(self, std::string("Bounds"));
      for (const py::object &v : bounded) {
        py::object lb = v.attr("lb"), ub = v.attr("ub");
        py::object text = rt::steal(PyObject_Str(v.attr("varName").ptr()));
        // Equal bounds are tested first and print as a fixed value. A variable is free only if its
        // lower bound is at most -1e30 and its upper bound at least 1e30; one with a single finite
        // side prints both limits.
        if (equals(lb, ub)) {
          write_line(self, percent("  %s = %g", py::make_tuple(text, lb)));
        } else if (!less(py::float_(-1e30), lb) && !less(ub, py::float_(1e30))) {
          write_line(self, percent("  %s free", py::make_tuple(text)));
        } else {
          write_line(self, percent("  %g <= %s <= %g", py::make_tuple(lb, text, ub)));
        }
      }
    }
    if (PyList_GET_SIZE(binaries.ptr()) > 0) {
      write_line(self, std::string("Binaries"));
      // The list is a single %s argument, so it appears in Python's list form, such as ['a', 'b'].
      split(percent("  %s", py::make_tuple(binaries)));
    }
    if (PyList_GET_SIZE(integers.ptr()) > 0) {
      write_line(self, std::string("General Integers"));
      split(percent("  %s", py::make_tuple(integers)));
    }
    return;
  }
  const bool linear = rt::is_instance(obj, rt::global(kConstrClass));
  // Objects that are neither linear nor quadratic constraints print nothing and raise no error.
  if (!linear && !rt::is_instance(obj, rt::global(kQConstrClass))) return;
  py::object sense = obj.attr(linear ? "sense" : "qcsense");
  // Two senses are compared explicitly and whatever remains is written as ">=".
  const char *text = equals(sense, vln("EQUAL"))        ? "="
                     : equals(sense, vln("LESS_EQUAL")) ? "<="
                                                        : ">=";
  py::object name = rt::steal(PyObject_Str(obj.attr(linear ? "constrName" : "qcName").ptr()));
  py::object row = get(self, linear ? kGetRowName : kGetQCRowName)(obj);
  py::object row_text = rt::steal(PyObject_Str(row.ptr()));
  py::object rhs = obj.attr(linear ? "rhs" : "qcrhs");
  // A constraint c0 with row x + y, sense "<=" and right side 4 gives "  c0: x + y <= 4".
  split(percent("  %s: %s %s %g", py::make_tuple(name, row_text, py::str(text), rhs)));
}

}  // namespace vov::model
