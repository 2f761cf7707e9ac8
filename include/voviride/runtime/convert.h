// Conversions of Python values to C values, with the error texts of compiled Python code.
#pragma once

#include <Python.h>
#include <pybind11/pytypes.h>

#include "voviride/capi_tables.h"
#include "voviride/runtime/errors.h"
#include "voviride/runtime/real_numbers.h"

namespace vov::rt {
namespace py = pybind11;

// A C int: an int directly, any other object through its __int__ (a float is truncated toward
// zero). No __int__: TypeError "an integer is required". Outside the C int range: OverflowError
// "value too large to convert to int" when the value fits a C long, the interpreter's own
// message otherwise.
int to_int(py::handle obj);

// A C long (same rules; out of range gives the interpreter's OverflowError).
long to_long(py::handle obj);

// A C double through the object's float conversion (PyFloat_AsDouble): strings are refused with
// the interpreter's TypeError. A complex number (is_complex_number) is refused with the
// interpreter's TypeError for Python's complex, "must be real number, not <type>": NumPy's
// complex scalars convert themselves by dropping the imaginary part with no more than a warning.
double to_double(py::handle obj);

// float(obj) as a new float object, except that a complex number (is_complex_number) raises
// float()'s TypeError for Python's complex, "float() argument must be a string or a real number,
// not '<type>'", where NumPy's complex scalars would drop their imaginary part.
py::object to_float(py::handle obj);

// The character code of a one-character value: a str of length 1 gives its code point, a bytes
// or bytearray of length 1 its byte. A str of another length raises ValueError "only single
// character unicode strings can be converted to Py_UCS4, got length %zd"; a bytes or bytearray
// of another length TypeError "ord() expected a character, but string of length %zd found";
// anything else TypeError "ord() expected string of length 1, but %.200s found".
long char_code(py::handle obj);

// The bytes object a conversion returned (an encode(), os.fsencode(), ...); anything else raises
// TypeError "expected bytes, %.200s found".
py::bytes expect_bytes(py::object obj);

// The text of a bytes object handed to C as a NUL-terminated name or path. C would see only the
// part before an embedded NUL, so such a value raises ValueError "embedded null byte", as the
// interpreter's own conversions do; anything but bytes raises TypeError.
const char *c_string(py::handle bytes);

// The solver handle in a pointer capsule, opened through _util's _ptr (the module binds
// capi::kPtr): None gives null; anything but an unnamed capsule raises _ptr's error.
inline void *open_capsule(py::handle capsule) {
  void *handle = capi::ptr(capsule.ptr());
  if (handle == nullptr) throw_if_pending();
  return handle;
}

}  // namespace vov::rt
