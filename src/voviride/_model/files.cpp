// Files and log text of Model: write, read, reset, message, _splitlongmessage and the JSON
// solution.
#include <cstring>

#include "solving.h"

namespace vov::model {
namespace {

py::object slice(py::handle text, py::handle start, py::handle stop) {
  py::object s = rt::steal(PySlice_New(start.ptr(), stop.ptr(), nullptr));
  return rt::steal(PyObject_GetItem(text.ptr(), s.ptr()));
}

}  // namespace

// os.fsencode(filename). The library opens the name as a C string, so a name with an embedded
// NUL would open another file than the one named: it is refused as open() refuses it.
py::bytes file_name(py::handle filename) {
  return rt::expect_c_string(rt::global(kOs).attr(kFsencode.get())(filename));
}

void model_write(py::handle self, py::handle filename) {
  py::bytes name = file_name(filename);
  const char *cname = PyBytes_AS_STRING(name.ptr());
  if (VLNismodelfile(cname) != 0 || VLNisattrfile(cname) != 0) get(self, kUpdateName)();
  int code = VLNwrite(model_pointer(self), cname);
  if (code != 0) rt::raise_global(kVelnorErrorName, code, self);
}

void model_read(py::handle self, py::handle filename) {
  py::bytes name = file_name(filename);
  int code = VLNread(model_pointer(self), PyBytes_AS_STRING(name.ptr()));
  if (code != 0) rt::raise_global(kVelnorErrorName, code, self);
  get(get(get(self, kEnvName), kLogCbData), kSync)();
}

void model_reset(py::handle self, py::handle clearall) {
  bool extra = rt::compare(clearall, py::int_(0), Py_NE);
  py::str text(extra ? "Discarded solution information including additional information"
                     : "Discarded solution information");
  get(self, kMessage)(text);
  VLNmodel *model = model_pointer(self);
  int code = VLNreset(model, rt::to_int(clearall));
  if (code != 0) rt::raise_global(kVelnorErrorName, code, self);
}

void model_message(py::handle self, py::handle msg) {
  py::object line = rt::steal(PyNumber_Add(msg.ptr(), py::str("\n").ptr()));
  py::object bytes = rt::global(kStringToBytes)(line);
  const char *text = PyBytes_AsString(bytes.ptr());
  if (text == nullptr) rt::throw_pending();
  VLNmsg(VLNgetenv(model_pointer(self)), text);
}

void model_split_long_message(py::handle self, py::handle longstring, py::handle sep,
                              py::handle length_arg) {
  py::object message = get(self, kMessage);
  py::object rfind = longstring.attr(kRfind.get());
  py::int_ length = py::reinterpret_steal<py::int_>(rt::check(PyNumber_Index(length_arg.ptr())));
  py::object start = py::int_(0);
  py::object end = length;
  auto less = [](py::handle a, py::handle b) { return rt::compare(a, b, Py_LT); };
  // The length is taken anew on every test.
  auto size = [&] {
    Py_ssize_t n = PyObject_Length(longstring.ptr());
    if (n < 0) rt::throw_pending();
    return py::int_(n);
  };
  while (less(end, size())) {
    // Largest separator position in [start, end); the window's own first character does not
    // count, since cutting there would not move on.
    py::object cut = py::int_(-1);
    for (py::handle s : sep) {
      py::object at = rfind(s, start, end);
      if (less(cut, at)) cut = at;
    }
    if (!less(start, cut)) {
      // No separator to cut at: the window is cut hard at its width, so every piece is written
      // and the loop ends.
      if (!less(start, end)) rt::raise(PyExc_ValueError, "length must be positive");
      cut = end;
    }
    message(slice(longstring, start, cut).attr(kStrip.get())());
    start = cut;
    end = rt::steal(PyNumber_Add(cut.ptr(), length.ptr()));
  }
  if (less(start, size())) message(slice(longstring, start, py::none()));
}

py::object model_get_json_solution(py::handle self) {
  char *buffer = nullptr;
  int code = VLNgetjsonsolution(model_pointer(self), &buffer);
  if (code != 0) rt::raise_global(kVelnorErrorName, code, self);
  if (buffer == nullptr) return py::str("");
  PyObject *text =
      PyUnicode_DecodeUTF8(buffer, static_cast<Py_ssize_t>(std::strlen(buffer)), "strict");
  VLNfree(buffer);
  return rt::steal(text);
}

}  // namespace vov::model
