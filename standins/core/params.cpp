// Parameter access of Env through the library: set, get, describe, match, reset, change list.
#include <cctype>
#include <climits>
#include <cstring>
#include <string>
#include <vector>

#include "core.h"

namespace vovcore {
namespace {

// Env's parameter methods turn Python arguments into calls on a VLNenv handle and the library's
// answers into Python objects. Each does its work inside rt::guarded, takes the handle from
// env_handle and, where one parameter is read or set, asks param_type which of the int, double or
// string calls applies. A nonzero library code goes through check and becomes a velnor_error with
// the library's message, while Python errors already set leave through throw_python. Pattern lists
// and the change list both start from all_names.
enum ParamType { kIntParam = VLN_INT_TYPE, kDblParam = VLN_DBL_TYPE, kStrParam = VLN_STR_TYPE };

[[noreturn]] void raise_env_error(VLNenv *env, int code) {
  std::string message = VLNgeterrormsg(env);  // copied: the next failing call replaces it
  rt::raise_call(g_state.velnor_error, code, message.c_str());
}

void check(VLNenv *env, int code) {
  if (code != 0) raise_env_error(env, code);
}

std::string text_arg(PyObject *obj, const char *what) {
  if (!PyUnicode_Check(obj)) {
    PyErr_Format(PyExc_TypeError, "%s must be str, not %.200s", what, Py_TYPE(obj)->tp_name);
    throw_python();
  }
  Py_ssize_t size = 0;
  const char *text = PyUnicode_AsUTF8AndSize(obj, &size);
  // A str with lone surrogates has no UTF-8 form: the call then returns null with the Python error
  // already set.
  if (text == nullptr) throw_python();
  // The library takes C strings: a NUL inside would cut a name or value short.
  if (std::memchr(text, 0, static_cast<size_t>(size)) != nullptr) {
    PyErr_SetString(PyExc_ValueError, "embedded null byte");
    throw_python();
  }
  return std::string(text, static_cast<size_t>(size));
}

std::string lower(std::string s) {
  // std::tolower is undefined for negative values other than EOF, and bytes of non-ASCII UTF-8
  // text are negative where char is signed, hence the cast through unsigned char.
  for (char &c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// The library's parameter names, properly cased, in its fixed order.
std::vector<std::string> all_names(VLNenv *env) {
  int n = VLNgetnumparams(env);
  // A negative count brings no error code with it, so it is reported as an invalid handle.
  if (n < 0) raise_env_error(env, VLN_ERROR_INVALID_HANDLE);
  std::vector<std::string> names;
  for (int i = 0; i < n; ++i) {
    char *name = nullptr;
    check(env, VLNgetparamname(env, i, &name));
    names.emplace_back(name);
  }
  return names;
}

int param_type(VLNenv *env, const std::string &name) {
  int type = VLNgetparamtype(env, name.c_str());
  if (type < 0) {
    // Ask the library for the reason (unknown name or bad handle) through a read that fails.
    int value = 0;
    int code = VLNgetintparam(env, name.c_str(), &value);
    // Should the read succeed after all, its code 0 cannot be raised, so unknown parameter stands
    // in. Callers therefore get a non-negative type or an exception.
    raise_env_error(env, code != 0 ? code : VLN_ERROR_UNKNOWN_PARAMETER);
  }
  return type;
}

// The type must be the one param_type gave for this same name: every code other than int and
// double is read as a string.
py::object read_value(VLNenv *env, const std::string &name, int type) {
  switch (type) {
    case kIntParam: {
      int value = 0;
      check(env, VLNgetintparam(env, name.c_str(), &value));
      return py::int_(value);
    }
    case kDblParam: {
      double value = 0.0;
      check(env, VLNgetdblparam(env, name.c_str(), &value));
      return py::float_(value);
    }
    default: {
      char value[VLN_MAX_STRLEN] = {};
      check(env, VLNgetstrparam(env, name.c_str(), value));
      return py::str(value);
    }
  }
}

// (current, minimum, maximum, default) of one parameter.
py::tuple describe(VLNenv *env, const std::string &name, int type) {
  switch (type) {
    case kIntParam: {
      int cur = 0, lo = 0, hi = 0, def = 0;
      check(env, VLNgetintparaminfo(env, name.c_str(), &cur, &lo, &hi, &def));
      return py::make_tuple(cur, lo, hi, def);
    }
    case kDblParam: {
      double cur = 0, lo = 0, hi = 0, def = 0;
      check(env, VLNgetdblparaminfo(env, name.c_str(), &cur, &lo, &hi, &def));
      return py::make_tuple(cur, lo, hi, def);
    }
    default: {
      char cur[VLN_MAX_STRLEN] = {}, def[VLN_MAX_STRLEN] = {};
      check(env, VLNgetstrparaminfo(env, name.c_str(), cur, def));
      // Strings have no range. None fills both places so that callers can index four items
      // whatever the type: the change list compares items 0 and 3.
      return py::make_tuple(py::str(cur), py::none(), py::none(), py::str(def));
    }
  }
}

// Glob match with * and ?, on lower-cased texts.
bool glob_match(const char *pattern, const char *text) {
  // The last star is remembered with the text position it has swallowed up to; on a mismatch it
  // swallows one more character and matching restarts behind it. With "a*c" on "abcc", the star
  // first takes "b", then the first "c" matches but text is left over, so the star takes "bc" and
  // the last "c" ends the match.
  const char *star = nullptr;
  const char *resume = nullptr;
  while (*text != '\0') {
    if (*pattern == '?' || *pattern == *text) {
      ++pattern;
      ++text;
    } else if (*pattern == '*') {
      star = pattern++;
      resume = text;
    } else if (star != nullptr) {
      pattern = star + 1;
      text = ++resume;
    } else {
      return false;
    }
  }
  while (*pattern == '*') ++pattern;
  // The text is used up, so what is left of the pattern may only be stars: "ab*" matches "ab" but
  // "ab?" does not.
  return *pattern == '\0';
}

// Case is ignored, the library's order is kept, and a pattern that fits nothing gives an empty
// list, not an error.
std::vector<std::string> matching(VLNenv *env, const std::string &pattern) {
  std::vector<std::string> names = all_names(env);
  std::string wanted = lower(pattern);
  for (const std::string &name : names) {
    if (lower(name) == wanted) return {name};  // an exact name never lists its look-alikes
  }
  std::vector<std::string> result;
  for (const std::string &name : names) {
    if (glob_match(wanted.c_str(), lower(name).c_str())) result.push_back(name);
  }
  return result;
}

std::string canonical_name(VLNenv *env, const std::string &name) {
  for (const std::string &candidate : all_names(env)) {
    if (lower(candidate) == lower(name)) return candidate;
  }
  param_type(env, name);  // raises the library's error for the unknown name
  // Reached only when the library accepts a name that its list does not hold; the caller's
  // spelling is then kept.
  return name;
}

// The result is a borrowed reference to a static built-in type.
PyObject *type_object(int type) {
  PyTypeObject *t = type == kIntParam   ? &PyLong_Type
                    : type == kDblParam ? &PyFloat_Type
                                        : &PyUnicode_Type;
  return reinterpret_cast<PyObject *>(t);
}

}  // namespace

// A str goes to the library as text, an int that fits goes to an int parameter unchanged, and
// every other accepted number goes through the double call, even for an int parameter. A bool
// counts as an int, so True sets 1.
PyObject *env_setparam(PyObject *self, PyObject *args) {
  PyObject *name_obj = nullptr;
  PyObject *value = nullptr;
  if (!PyArg_ParseTuple(args, "OO:setParam", &name_obj, &value)) return nullptr;
  return rt::guarded<PyObject *>(nullptr, [&]() -> PyObject * {
    VLNenv *env = env_handle(self);
    std::string name = text_arg(name_obj, "parameter name");
    int type = param_type(env, name);
    if (PyUnicode_Check(value)) {
      // The text form: "Default", or a number written out, for every type of parameter.
      std::string text = text_arg(value, "parameter value");
      int code = type == kStrParam ? VLNsetstrparam(env, name.c_str(), text.c_str())
                                   : VLNsetparam(env, name.c_str(), text.c_str());
      check(env, code);
      Py_RETURN_NONE;
    }
    if (type == kStrParam) {
      PyErr_Format(PyExc_TypeError, "parameter '%s' takes a str value, not %.200s", name.c_str(),
                   Py_TYPE(value)->tp_name);
      throw_python();
    }
    if (PyBool_Check(value) || PyLong_Check(value)) {
      int overflow = 0;
      long long v = PyLong_AsLongLongAndOverflow(value, &overflow);
      // -1 is both a possible value and the error mark, so only a pending exception tells them
      // apart. An int too large for long long also gives -1, but sets overflow and no exception.
      if (v == -1 && PyErr_Occurred()) throw_python();
      // An int out of range is not cut down but falls through to the number path: 3000000000 for
      // an int parameter is passed on as a double if classify takes it as a number.
      if (type == kIntParam && overflow == 0 && v >= INT_MIN && v <= INT_MAX) {
        check(env, VLNsetintparam(env, name.c_str(), static_cast<int>(v)));
        Py_RETURN_NONE;
      }
    }
    if (classify(value) != Operand::kNumber) {
      PyErr_Format(PyExc_TypeError, "parameter '%s' takes a number, not %.200s", name.c_str(),
                   Py_TYPE(value)->tp_name);
      throw_python();
    }
    check(env, VLNsetdblparam(env, name.c_str(), number_value(value)));
    Py_RETURN_NONE;
  });
}

PyObject *env_getparam(PyObject *self, PyObject *name_obj) {
  return rt::guarded<PyObject *>(nullptr, [&]() -> PyObject * {
    VLNenv *env = env_handle(self);
    std::string name = text_arg(name_obj, "parameter name");
    return read_value(env, name, param_type(env, name)).release().ptr();
  });
}

PyObject *env_resetparams(PyObject *self, PyObject *) {
  return rt::guarded<PyObject *>(nullptr, [&]() -> PyObject * {
    VLNenv *env = env_handle(self);
    check(env, VLNresetparams(env));
    Py_RETURN_NONE;
  });
}

// Returns (name, type, current, minimum, maximum, default), with the name in the library's casing
// whatever casing was passed.
PyObject *env_getparaminfo(PyObject *self, PyObject *name_obj) {
  return rt::guarded<PyObject *>(nullptr, [&]() -> PyObject * {
    VLNenv *env = env_handle(self);
    std::string name = text_arg(name_obj, "parameter name");
    int type = param_type(env, name);
    py::tuple info = describe(env, name, type);
    return py::make_tuple(canonical_name(env, name), py::handle(type_object(type)), info[0],
                          info[1], info[2], info[3])
        .release()
        .ptr();
  });
}

PyObject *env_paramlist(PyObject *self, PyObject *pattern) {
  return rt::guarded<PyObject *>(nullptr, [&]() -> PyObject * {
    VLNenv *env = env_handle(self);
    py::list result;
    for (const std::string &name : matching(env, text_arg(pattern, "parameter name"))) {
      result.append(py::str(name));
    }
    return result.release().ptr();
  });
}

PyObject *env_getchangelist(PyObject *self, PyObject *) {
  return rt::guarded<PyObject *>(nullptr, [&]() -> PyObject * {
    VLNenv *env = env_handle(self);
    std::string text;
    for (const std::string &name : all_names(env)) {
      int type = param_type(env, name);
      py::tuple info = describe(env, name, type);
      // Python equality decides, so one test serves numbers and strings alike.
      if (info[0].equal(info[3])) continue;
      // Empty text also marks the first change, which gets the heading; later ones get a comma, as
      // in "Parameter changes: A=1, B=2".
      text += text.empty() ? "Parameter changes: " : ", ";
      text += name + "=" + py::str(info[0]).cast<std::string>();
    }
    if (text.empty()) text = "No parameter changes";
    return py::str(text).release().ptr();
  });
}

}  // namespace vovcore
