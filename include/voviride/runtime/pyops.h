// Small operations on Python objects that every module needs, written once: tests and
// comparisons, attribute access and method calls by interned name, unpacking, critical sections
// over one or two objects, raising and replacing exceptions, and typed views of buffers.
#pragma once

#include <Python.h>
#include <pybind11/pybind11.h>

#include <array>
#include <cstddef>
#include <span>
#include <type_traits>
#include <utility>

#include "voviride/runtime/compat.h"
#include "voviride/runtime/errors.h"
#include "voviride/runtime/module.h"
#include "voviride/runtime/thread_state.h"

namespace vov::rt {
namespace py = pybind11;

// ---- Tests and comparisons ----------------------------------------------------------------------

// isinstance(obj, cls); the interpreter's errors are thrown.
inline bool is_instance(py::handle obj, py::handle cls) {
  return check(PyObject_IsInstance(obj.ptr(), cls.ptr())) != 0;
}

// bool(obj).
inline bool truth(py::handle obj) {
  return check(PyObject_IsTrue(obj.ptr())) != 0;
}

// bool(a <op> b) for op one of Py_LT, Py_LE, Py_EQ, Py_NE, Py_GT, Py_GE, as Python evaluates it
// (no identity shortcut); two exact floats are compared in C, which gives the same answer.
bool compare(py::handle a, py::handle b, int op);

// ---- Attributes, items and calls
// -----------------------------------------------------------------

// obj.<name>, through the ordinary attribute protocol.
inline py::object getattr(py::handle obj, const Name &name) {
  return steal(PyObject_GetAttr(obj.ptr(), name.ptr()));
}

// obj.<name> = value, through the class's __setattr__.
inline void setattr(py::handle obj, const Name &name, py::handle value) {
  check(PyObject_SetAttr(obj.ptr(), name.ptr(), value.ptr()));
}

// obj.<name>(args...) without a bound-method object; the arguments are Python objects.
template <class... H>
  requires(std::is_convertible_v<H, py::handle> && ...)
py::object call_method(py::handle obj, const Name &name, const H &...args) {
  PyObject *argv[] = {obj.ptr(), py::handle(args).ptr()...};
  return steal(PyObject_VectorcallMethod(name.ptr(), argv, sizeof...(H) + 1, nullptr));
}

// The item at position i of a list, as a new reference: a list that user code or another thread
// may change is never read through a borrowed item.
inline py::object list_item(py::handle list, Py_ssize_t i) {
  return steal(PyList_GetItemRef(list.ptr(), i));
}

namespace detail {
void unpack_into(py::handle iterable, py::object *out, std::size_t n);
}  // namespace detail

// `a, b, ... = iterable` for exactly N items, with the interpreter's TypeError and ValueError
// texts ("cannot unpack non-iterable ...", "not enough values to unpack (expected N, got k)",
// "too many values to unpack (expected N)").
template <std::size_t N>
std::array<py::object, N> unpack(py::handle iterable) {
  std::array<py::object, N> items;
  detail::unpack_into(iterable, items.data(), N);
  return items;
}

// ---- Critical sections ------------------------------------------------------------------------

// The per-object locks of the free-threaded build over one object, or two held together (the
// second may be null or the first), for the guard's scope; a null first object locks nothing.
// Without free-threading the interpreter lock already serialises and the guard does nothing.
// Unlike the Py_BEGIN/END macros, an exception thrown inside still ends the section. A section
// over what the thread's innermost section already holds is skipped (held_by_current_section),
// so that a locked member may call another one that locks the same object.
class CriticalSection {
 public:
  explicit CriticalSection([[maybe_unused]] PyObject *a, [[maybe_unused]] PyObject *b = nullptr) {
#ifdef Py_GIL_DISABLED
    if (a == nullptr) return;
    if (b == nullptr || b == a) {
      if (held_by_current_section(a)) return;
      kind_ = kOne;
      PyCriticalSection_Begin(&one_, a);
    } else {
      if (held_by_current_section(a) && held_by_current_section(b)) return;
      kind_ = kTwo;
      PyCriticalSection2_Begin(&two_, a, b);
    }
#endif
  }
  ~CriticalSection() {
#ifdef Py_GIL_DISABLED
    if (kind_ != kNone) hold_unless_attached();
    if (kind_ == kTwo) {
      PyCriticalSection2_End(&two_);
    } else if (kind_ == kOne) {
      PyCriticalSection_End(&one_);
    }
#endif
  }
  CriticalSection(const CriticalSection &) = delete;
  CriticalSection &operator=(const CriticalSection &) = delete;

 private:
#ifdef Py_GIL_DISABLED
  enum Kind : unsigned char { kNone, kOne, kTwo };
  PyCriticalSection one_;
  PyCriticalSection2 two_;
  Kind kind_ = kNone;
#endif
};

// ---- Raising ------------------------------------------------------------------------------------

namespace detail {
// A call argument as pybind11 takes it: a C enum value (an error code) as its int.
template <class A>
decltype(auto) call_arg(A &&a) {
  if constexpr (std::is_enum_v<std::remove_cvref_t<A>>) {
    return static_cast<long>(a);
  } else {
    return std::forward<A>(a);
  }
}
}  // namespace detail

// `raise cls(args...)`; the arguments are converted as pybind11 converts call arguments (int,
// C enum value, const char *, any handle).
template <class... A>
[[noreturn]] void raise_call(py::handle cls, A &&...args) {
  raise_instance(cls(detail::call_arg(std::forward<A>(args))...));
}

// `raise Name(args...)` with the class read from the module's globals when it runs, so that a
// replaced module attribute is what is raised (VelnorError).
template <class... A>
[[noreturn]] void raise_global(const Name &cls, A &&...args) {
  raise_call(global(cls), std::forward<A>(args)...);
}

// Takes the pending Python error out of the interpreter when it is an ordinary exception (an
// Exception subclass) and returns it; anything else (KeyboardInterrupt, SystemExit) is thrown on
// unchanged.
py::object take_pending_exception();

// `raise exc` while `context` is being handled: `context` becomes exc.__context__, whatever the
// interpreter itself is handling at the time.
[[noreturn]] void raise_in_context(py::handle exc, py::handle context);

// ---- Buffers ------------------------------------------------------------------------------------

// The buffer of an object, held from a successful request to the guard's end
// (PyObject_GetBuffer, PyBuffer_Release). The exporter stays alive while the buffer is held.
class Buffer {
 public:
  Buffer() = default;
  // Requests the buffer with `flags` (PyBUF_*); a refusal is thrown.
  Buffer(py::handle obj, int flags) {
    check(PyObject_GetBuffer(obj.ptr(), &view_, flags));
    held_ = true;
  }
  ~Buffer() {
    if (!held_) return;
    hold_unless_attached();
    PyBuffer_Release(&view_);
  }
  Buffer(const Buffer &) = delete;
  Buffer &operator=(const Buffer &) = delete;

  // Requests the buffer of an empty guard; false, with the error cleared, when `obj` refuses.
  bool try_acquire(py::handle obj, int flags) noexcept;
  bool held() const { return held_; }
  const Py_buffer &view() const { return view_; }
  // The item code of a one-item format ("d", "<i", "=q", ...): the letter after an optional
  // native or little-endian byte-order mark; 0 for any other format.
  char item_code() const;

 private:
  Py_buffer view_{};
  bool held_ = false;
};

namespace detail {
// True when a buffer item of format letter `code` and size `itemsize` is a T.
template <class T>
constexpr bool item_is(char code, Py_ssize_t itemsize) {
  using U = std::remove_const_t<T>;
  if (itemsize != static_cast<Py_ssize_t>(sizeof(U))) return false;
  if constexpr (std::is_same_v<U, PyObject *>) {
    return code == 'O';
  } else if constexpr (std::is_floating_point_v<U>) {
    return code == 'e' || code == 'f' || code == 'd';
  } else if constexpr (std::is_integral_v<U> && std::is_signed_v<U>) {
    return code == 'b' || code == 'h' || code == 'i' || code == 'l' || code == 'q' || code == 'n';
  } else if constexpr (std::is_integral_v<U>) {
    return code == 'B' || code == 'H' || code == 'I' || code == 'L' || code == 'Q' || code == 'N';
  } else {
    return false;
  }
}
[[noreturn]] void raise_item_mismatch(const Py_buffer &view, const char *expected);
}  // namespace detail

// A C-contiguous buffer of T items (const T for read-only use), its format checked against T:
// TypeError otherwise. PyBUF_FORMAT and PyBUF_C_CONTIGUOUS are always requested; ask for
// PyBUF_WRITABLE to write.
template <class T>
class BufferView {
 public:
  explicit BufferView(py::handle obj, int flags = 0)
      : buffer_(obj, flags | PyBUF_FORMAT | PyBUF_C_CONTIGUOUS) {
    const Py_buffer &v = buffer_.view();
    if (!detail::item_is<T>(buffer_.item_code(), v.itemsize)) {
      detail::raise_item_mismatch(v, typeid_text());
    }
  }
  std::span<T> span() const { return {data(), static_cast<std::size_t>(size())}; }
  T *data() const { return static_cast<T *>(buffer_.view().buf); }
  Py_ssize_t size() const { return buffer_.view().len / buffer_.view().itemsize; }
  T &operator[](Py_ssize_t i) const { return data()[i]; }

 private:
  static constexpr const char *typeid_text() {
    using U = std::remove_const_t<T>;
    if constexpr (std::is_same_v<U, PyObject *>)
      return "object";
    else if constexpr (std::is_floating_point_v<U>)
      return "floating-point";
    else
      return "integer";
  }
  Buffer buffer_;
};

// Stores a new reference in an object slot (an element of an object array's buffer) and releases
// the reference it held.
inline void store(PyObject *&slot, py::object value) {
  PyObject *old = slot;
  slot = value.release().ptr();
  Py_XDECREF(old);
}

// ---- Load-time checks and byte strings
// ------------------------------------------------------------

// The _core expression types whose fields modules read and write through the layout header.
struct CoreTypes {
  PyTypeObject *linexpr = nullptr;
  PyTypeObject *quadexpr = nullptr;
  PyTypeObject *exprtree = nullptr;  // _ExprTree
  PyTypeObject *nlexpr = nullptr;    // NLExpr
};

// Imports voviride._core's LinExpr, QuadExpr, _ExprTree and NLExpr and checks their instance
// sizes against the layout header (import_checked_type's errors); the types are kept for the
// process.
CoreTypes import_core_types();

// A byte string that a C function will read up to its first NUL (a file name, an identifier):
// `obj` must be bytes (expect_bytes's TypeError) without an embedded NUL, which would name
// another file or request than the one given; ValueError `nul_text` otherwise.
py::bytes expect_c_string(py::object obj, const char *nul_text = "embedded null byte");

}  // namespace vov::rt
