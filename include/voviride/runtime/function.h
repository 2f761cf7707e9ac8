// Function objects of the runtime: one table entry per callable, bound like a Python function.
#pragma once

#include <Python.h>
#include <pybind11/pytypes.h>

#include <cstddef>
#include <source_location>
#include <span>
#include <tuple>
#include <type_traits>
#include <utility>

namespace vov::rt {
namespace py = pybind11;

// The bound arguments of one call, one per parameter in the order the signature text declares
// them (a `*args` parameter is a tuple, a `**kwargs` parameter a dict). The handles are borrowed
// and valid for the duration of the call.
class Args {
 public:
  Args(PyObject *const *items, std::size_t count, PyObject *function)
      : items_(items), count_(count), function_(function) {}
  py::handle operator[](std::size_t i) const { return items_[i]; }
  std::size_t size() const { return count_; }
  // The function object being called.
  py::handle function() const { return function_; }
  // The class whose member table defined the function (what `__class__` is to a Python method),
  // or a null handle for a module-level function.
  py::handle defining_class() const;

 private:
  PyObject *const *items_;
  std::size_t count_;
  PyObject *function_;
};

using Body = py::object (*)(const Args &);

// One callable, declared once. `signature` is a Python parameter list: "self, x, y=None",
// "*shapes", "a, /, b, *, key=1, **kw". Defaults are Python expressions evaluated once when the
// function is created, in the module's namespace (as a `def` statement evaluates them).
// The function's __name__, __qualname__, __module__, __doc__, __defaults__ and __kwdefaults__
// come from the entry; the traceback entry of a failing call names "<module>.<qualname>".
struct FunctionDef {
  const char *name;
  const char *signature;
  Body body;
  int arity;  // parameters the body takes one by one; -1 when it takes the whole Args
  const char *doc;
  const char *file;
  int line;
  // The parameter list that __text_signature__ (inspect.signature, help(), IDEs) shows, where it
  // differs from `signature`; nullptr shows `signature`.
  const char *shown = nullptr;
};

namespace detail {

template <class T>
T arg_as(py::handle h) {
  if constexpr (std::is_same_v<T, py::handle>) {
    return h;
  } else {
    // py::object, and py::tuple / py::dict for *args and **kwargs parameters, which always are
    // those exact types.
    return py::reinterpret_borrow<T>(h);
  }
}

template <class F>
struct FnTraits;
template <class R, class... P>
struct FnTraits<R (*)(P...)> {
  using Result = R;
  using Params = std::tuple<std::remove_cvref_t<P>...>;
  static constexpr bool kRaw =
      sizeof...(P) == 1 && (std::is_same_v<std::remove_cvref_t<P>, Args> && ...);
  static constexpr int kArity = kRaw ? -1 : static_cast<int>(sizeof...(P));
};

template <auto F, std::size_t... I>
py::object invoke_unpacked(const Args &a, std::index_sequence<I...>) {
  using T = FnTraits<decltype(F)>;
  if constexpr (std::is_void_v<typename T::Result>) {
    F(arg_as<std::tuple_element_t<I, typename T::Params>>(a[I])...);
    return py::none();
  } else {
    return py::object(F(arg_as<std::tuple_element_t<I, typename T::Params>>(a[I])...));
  }
}

template <auto F>
py::object invoke(const Args &a) {
  using T = FnTraits<decltype(F)>;
  if constexpr (T::kRaw && std::is_void_v<typename T::Result>) {
    F(a);
    return py::none();
  } else if constexpr (T::kRaw) {
    return py::object(F(a));
  } else {
    return invoke_unpacked<F>(a, std::make_index_sequence<std::tuple_size_v<typename T::Params>>{});
  }
}

}  // namespace detail

// Declares a callable whose body is the C++ function F. F takes either one py::handle (or
// py::object, py::tuple, py::dict) per parameter, in declaration order, or a single
// `const rt::Args &`; it returns py::object (or any pybind11 object type, or void for None) and
// throws to fail. The parameter count is checked against the signature at load.
template <auto F>
constexpr FunctionDef def(const char *name, const char *signature, const char *doc = nullptr,
                          std::source_location loc = std::source_location::current()) {
  return FunctionDef{
      name, signature,       &detail::invoke<F>,          detail::FnTraits<decltype(F)>::kArity,
      doc,  loc.file_name(), static_cast<int>(loc.line())};
}

// Creates the function object of `def`. `class_name` is the qualifying class (nullptr for a
// module-level function); the entry must outlive the function (tables are static).
py::object make_function(const FunctionDef &def, const char *class_name = nullptr);

// Creates the functions of a table in order and binds each as a module attribute.
void add_functions(std::span<const FunctionDef> defs);

// True when `obj` is a function object of this runtime.
bool is_function(py::handle obj);

}  // namespace vov::rt
