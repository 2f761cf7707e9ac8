// Feasibility relaxation of Model: feasRelaxS, feasRelax and their back end _feasrelax, which
// builds the penalty arrays by column and by row and rebuilds the handle caches afterwards.
#include <vector>

#include "building.h"
#include "reporting.h"
#include "solving.h"

namespace vov::model {
namespace {

using namespace building;

// relaxobjtype < 0 or > 2 (Python comparisons, so that 1.5 passes).
void check_type(py::handle relaxobjtype) {
  // The limits are Python ints so that the test below follows Python's own comparison rules for
  // whatever number type the caller passed.
  py::object zero = py::int_(0), two = py::int_(2);
  // Only the range is tested here. The conversion to a C int happens later in the back end, after
  // the callers have passed this check.
  if (rt::truth(rt::steal(PyObject_RichCompare(relaxobjtype.ptr(), zero.ptr(), Py_LT))) ||
      rt::truth(rt::steal(PyObject_RichCompare(relaxobjtype.ptr(), two.ptr(), Py_GT)))) {
    rt::raise_global(kVelnorErrorName, 0, "Invalid argument of relaxobjtype");
  }
}

// Length of a Python sequence, where a negative result means that Python has already set an
// exception, which is passed on as it is.
Py_ssize_t length_of(py::handle seq) {
  Py_ssize_t n = PyObject_Length(seq.ptr());
  if (n < 0) rt::throw_pending();
  return n;
}

// Writes pen[k] at the position __cindex__() of items[k]; a position outside the array is
// refused before the library is called.
void scatter(std::vector<double> &array, py::handle items, py::handle pen, Py_ssize_t count,
             const char *not_in_model) {
  // With three columns, items at positions 2 and 0 and pen [5, 1], an array filled with infinity
  // becomes [1, inf, 5]. Positions that are not listed keep their fill value, and when an item
  // occurs twice its later penalty wins.
  for (Py_ssize_t k = 0; k < count; ++k) {
    py::object item = rt::steal(PySequence_GetItem(items.ptr(), k));
    int at = rt::to_int(rt::steal(PyObject_CallMethodNoArgs(item.ptr(), kCIndexName.ptr())));
    double value = rt::to_double(rt::steal(PySequence_GetItem(pen.ptr(), k)));
    // The negative test comes first because the cast to size_t would turn -1 into a huge number.
    // The caller supplies the message, so one loop serves both variables and constraints.
    if (at < 0 || static_cast<size_t>(at) >= array.size())
      rt::raise_global(kVelnorErrorName, VLN_ERROR_NOT_IN_MODEL, not_in_model);
    array[static_cast<size_t>(at)] = value;
  }
}

}  // namespace

// The signs of vlen and clen select the mode for columns and rows separately: 0 leaves that side
// out, a negative value gives every entry the penalty 1.0, and a positive value is the length of
// the lists to scatter. Both public methods run the model update before they come here, so the
// sizes read below include pending changes.
py::object model_feasrelax_backend(py::handle self, py::handle relaxobjtype, py::handle minrelax,
                                   py::handle vlen_obj, py::handle clen_obj, py::handle vars,
                                   py::handle lbpen, py::handle ubpen, py::handle constrs,
                                   py::handle rhspen) {
  const size_t ocols = static_cast<size_t>(rt::to_int(get(self, kGetAttrName)(py::str("NumVars"))));
  const size_t orows =
      static_cast<size_t>(rt::to_int(get(self, kGetAttrName)(py::str("NumConstrs"))));
  const Py_ssize_t vlen = rt::to_int(vlen_obj), clen = rt::to_int(clen_obj);
  const double inf = rt::to_double(vln_infinity());
  std::vector<double> plb, pub, prhs;
  if (vlen != 0) {
    // In list mode the fill is infinity, so a column the caller did not name has an infinite
    // penalty. In the negative mode 1.0 is already the final value and no list is read.
    plb.assign(ocols, vlen > 0 ? inf : 1.0);
    pub.assign(ocols, vlen > 0 ? inf : 1.0);
    // A penalty list of None leaves its whole array at infinity, so lower and upper bounds can be
    // relaxed independently for the same variables.
    if (vlen > 0 && !lbpen.is_none()) scatter(plb, vars, lbpen, vlen, "Variable not in model");
    if (vlen > 0 && !ubpen.is_none()) scatter(pub, vars, ubpen, vlen, "Variable not in model");
  }
  if (clen != 0) {
    prhs.assign(orows, clen > 0 ? inf : 1.0);
    if (clen > 0 && !rhspen.is_none())
      scatter(prhs, constrs, rhspen, clen, "Constraint not in model");
  }
  // These conversions can raise, so they are done before the blocking call is entered and counted.
  const int minr = rt::truth(minrelax) ? 1 : 0;
  const int type = rt::to_int(relaxobjtype);
  // The object must outlive the library call: entering it counts a running call on the Model's
  // state, and its exit action takes that count back, also when an exception leaves this function.
  rt::BlockingCall call;
  enter_blocking_call(call, self);
  VLNmodel *model = model_pointer(self);
  double feasobj = 0.0;
  // An empty vector's data() need not be null, so a side that takes no part is passed as an
  // explicit nullptr. The vectors are locals of this function and stay alive until the call has
  // returned.
  int error = call.run([&] {
    return VLNfeasrelax(model, type, minr, vlen != 0 ? plb.data() : nullptr,
                        vlen != 0 ? pub.data() : nullptr, clen != 0 ? prhs.data() : nullptr,
                        &feasobj);
  });
  call.leave();
  // The cached handles are dropped before the error code is looked at, so a failed call does not
  // leave the old handles in place either.
  for (const rt::Name *cache :
       {&kInternalVars, &kConstrs, &kSosCache, &kQConstrs, &kNLConstrs, &kGenConstrs})
    set(self, *cache, py::none());
  if (error != 0) rt::raise_global(kVelnorErrorName, error, self);
  ensure_setup(self);
  return py::float_(feasobj);
}

// Turns the two flags into the negative mode of the back end, which needs no lists, so None is
// passed for all of them.
py::object model_feasrelax_s(py::handle self, py::handle relaxobjtype, py::handle minrelax,
                             py::handle vrelax, py::handle crelax) {
  get(self, kUpdateName)();
  check_type(relaxobjtype);
  int vlen = rt::truth(vrelax) ? -1 : 0;
  int clen = rt::truth(crelax) ? -1 : 0;
  // With nothing to relax the model is left alone and the library is not called. The type check
  // has run by then, so a bad relaxobjtype is reported even in this case.
  if (vlen == 0 && clen == 0) return py::int_(0);
  py::object none = py::none();
  return get(self, kFeasrelaxName)(relaxobjtype, minrelax, vlen, clen, none, none, none, none,
                                   none);
}

py::object model_feasrelax(py::handle self, py::handle relaxobjtype, py::handle minrelax,
                           py::handle vars, py::handle lbpen, py::handle ubpen, py::handle constrs,
                           py::handle rhspen) {
  get(self, kUpdateName)();
  check_type(relaxobjtype);
  // None counts as length 0. A penalty list given without variables must therefore be empty or
  // None, or the comparison below refuses it.
  Py_ssize_t vlen = vars.is_none() ? 0 : length_of(vars);
  for (py::handle pen : {lbpen, ubpen}) {
    // Three variables need three lower-bound penalties, or None. The comparison matters because
    // scatter reads pen by the position of each item and would otherwise run past a shorter list
    // or ignore the tail of a longer one.
    if (!pen.is_none() && length_of(pen) != vlen)
      rt::raise_global(kVelnorErrorName, 0,
                       "Length of penalty list differs from length of variable list");
  }
  Py_ssize_t clen = constrs.is_none() ? 0 : length_of(constrs);
  if (!rhspen.is_none() && length_of(rhspen) != clen)
    rt::raise_global(kVelnorErrorName, 0,
                     "Length of penalty list differs from length of constraint list");
  if (vlen == 0 && clen == 0) return py::int_(0);
  // The lengths measured here are passed on, so the back end does not measure the sequences again.
  // They are zero or positive, which keeps this path out of the negative mode.
  return get(self, kFeasrelaxName)(relaxobjtype, minrelax, py::int_(vlen), py::int_(clen), vars,
                                   lbpen, ubpen, constrs, rhspen);
}

}  // namespace vov::model
