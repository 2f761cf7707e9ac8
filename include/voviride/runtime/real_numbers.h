// Complex numbers refused where real numbers go (coefficients, bounds, right sides, constants):
// NumPy's and SciPy's conversions to float64, and NumPy's complex scalars' own float conversion,
// drop the imaginary parts with no more than a warning.
#pragma once

#include <Python.h>
#include <pybind11/pytypes.h>

namespace vov::rt {
namespace py = pybind11;

// Whether `obj` is a complex number: Python's complex or a subclass (NumPy's complex128 is one),
// or one of NumPy's other complex scalars (complex64, clongdouble), told by their base class
// numpy.complexfloating, named in the type's method order so that NumPy is never imported for
// the test. An int or a float answers at the first test.
bool is_complex_number(py::handle obj);

// Refuses `data`, bound for float64 values, when it holds a complex number, before anything reads
// it: TypeError "<what> must hold real numbers, not <dtype or type>" (for a single number "<what>
// must be a real number, not <type>"). `what` names the argument ("argument 'A'", "operand of
// @"). What is looked at:
//  - a complex number;
//  - a NumPy array (any subclass) of a complex dtype, told by the dtype alone; an object array
//    by its elements, in one C loop without a Python call;
//  - an object whose `dtype` is a NumPy dtype of complex kind: SciPy's sparse matrices and arrays,
//    whose dtype is their values';
//  - a list or a tuple by its items, nested ones too.
// Anything else passes: ints, floats, strings and arrays of other dtypes are left to the
// conversion that follows, which refuses what it cannot read in its own words.
void require_real(py::handle data, const char *what);

}  // namespace vov::rt
