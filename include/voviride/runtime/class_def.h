// Classes of the runtime: plain Python classes made at load from a member table.
#pragma once

#include <pybind11/pytypes.h>

#include <span>

#include "voviride/runtime/function.h"

namespace vov::rt {
namespace py = pybind11;

enum class MemberKind {
  kFunction,             // a plain function: an instance method when looked up on an instance
  kStaticMethod,         // staticmethod(function)
  kClassMethod,          // classmethod(function)
  kProperty,             // property(getter, setter, deleter, doc) from entries of its own
  kPropertyOf,           // property over functions defined earlier in the same table, by name
  kValue,                // a class attribute: a Python expression evaluated at load
  kPlaceholder,          // a function that raises NotImplementedError("<Class>.<member>")
  kPlaceholderProperty,  // a property whose getter and setter raise that NotImplementedError
};

// One class member, declared once; build entries with the helpers below.
struct Member {
  MemberKind kind;
  FunctionDef fn;  // the function; the getter of a property
  FunctionDef setter;
  FunctionDef deleter;
  const char *name;  // the namespace key
  const char *doc;   // property docstring
  // kValue: the expression; kPropertyOf: the getter, setter and deleter names (or nullptr).
  const char *text[3];
};

// A class made at load by `type(name, bases, namespace)`: the namespace holds __module__,
// __qualname__, __doc__ (when given) and the members in table order. `bases` is a comma-separated
// list of names looked up like globals (module namespace, then builtins; dotted names allowed),
// nullptr for object.
struct ClassDef {
  const char *name;
  const char *bases;
  std::span<const Member> members;
  const char *doc;
};

// Creates the class, binds it as a module attribute and returns it.
py::object add_class(const ClassDef &def);

namespace detail {
inline constexpr FunctionDef kNoFunction{};
py::object placeholder_body(const Args &a);
}  // namespace detail

template <auto F>
constexpr Member method(const char *name, const char *signature, const char *doc = nullptr,
                        std::source_location loc = std::source_location::current()) {
  return Member{
      MemberKind::kFunction, def<F>(name, signature, doc, loc), {}, {}, name, nullptr, {}};
}

template <auto F>
constexpr Member static_method(const char *name, const char *signature, const char *doc = nullptr,
                               std::source_location loc = std::source_location::current()) {
  return Member{
      MemberKind::kStaticMethod, def<F>(name, signature, doc, loc), {}, {}, name, nullptr, {}};
}

template <auto F>
constexpr Member class_method(const char *name, const char *signature, const char *doc = nullptr,
                              std::source_location loc = std::source_location::current()) {
  return Member{
      MemberKind::kClassMethod, def<F>(name, signature, doc, loc), {}, {}, name, nullptr, {}};
}

// A property with its own accessor functions, all named `name` as with the @property idiom:
// Getter(self), Setter(self, value), Deleter(self); pass nullptr for an absent one.
template <auto Getter, auto Setter = nullptr, auto Deleter = nullptr>
constexpr Member property(const char *name, const char *doc = nullptr,
                          std::source_location loc = std::source_location::current()) {
  Member m{MemberKind::kProperty, def<Getter>(name, "self", nullptr, loc), {}, {}, name, doc, {}};
  if constexpr (!std::is_null_pointer_v<decltype(Setter)>) {
    m.setter = def<Setter>(name, "self, value", nullptr, loc);
  }
  if constexpr (!std::is_null_pointer_v<decltype(Deleter)>) {
    m.deleter = def<Deleter>(name, "self", nullptr, loc);
  }
  return m;
}

// `name = property(getter, setter, deleter, doc)` over members defined earlier in the table.
constexpr Member property_of(const char *name, const char *getter, const char *setter = nullptr,
                             const char *deleter = nullptr, const char *doc = nullptr) {
  return Member{MemberKind::kPropertyOf, {}, {}, {}, name, doc, {getter, setter, deleter}};
}

// `name = <expression>` in the class body; the expression sees the namespace built so far, then
// the module's globals.
constexpr Member value(const char *name, const char *expression) {
  return Member{MemberKind::kValue, {}, {}, {}, name, nullptr, {expression, nullptr, nullptr}};
}

// A member whose behaviour has not been built yet: calling it raises
// NotImplementedError("<Class>.<name>").
constexpr Member placeholder(const char *name,
                             std::source_location loc = std::source_location::current()) {
  return Member{MemberKind::kPlaceholder,
                FunctionDef{name, "*args, **kwargs", &detail::placeholder_body, -1, nullptr,
                            loc.file_name(), static_cast<int>(loc.line())},
                {},
                {},
                name,
                nullptr,
                {}};
}

constexpr Member placeholder_property(const char *name, const char *doc = nullptr,
                                      std::source_location loc = std::source_location::current()) {
  FunctionDef fn{name,    "*args, **kwargs", &detail::placeholder_body,   -1,
                 nullptr, loc.file_name(),   static_cast<int>(loc.line())};
  return Member{MemberKind::kPlaceholderProperty, fn, fn, {}, name, doc, {}};
}

// A module-level function whose behaviour has not been built yet (NotImplementedError("<name>")).
constexpr FunctionDef placeholder_function(
    const char *name, std::source_location loc = std::source_location::current()) {
  return FunctionDef{name,    "*args, **kwargs", &detail::placeholder_body,   -1,
                     nullptr, loc.file_name(),   static_cast<int>(loc.line())};
}

// `m` showing `shown` as its parameter list to inspect.signature, help() and IDEs, for a member
// that takes its arguments through *args or **kwargs and checks them itself: the parameters it
// really accepts. A class's call signature is read from its __new__ when the class defines one,
// so a __new__ that passes everything on to __init__ shows __init__'s parameters.
constexpr Member shown_as(Member m, const char *shown) {
  m.fn.shown = shown;
  return m;
}

// super() of a method body: super(<defining class>, self).
py::object super(const Args &a, py::handle self);

}  // namespace vov::rt
