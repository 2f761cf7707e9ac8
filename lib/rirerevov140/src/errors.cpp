// Error formatting and the translation of exceptions into library error codes.
#include "errors.hpp"

#include <cstdio>
#include <vector>

namespace vln {

static std::string vformat(const char *fmt, va_list ap) {
  va_list ap2;
  // The first vsnprintf uses up ap, so a second pass over the arguments needs this copy.
  va_copy(ap2, ap);
  char small[256];
  int n = std::vsnprintf(small, sizeof small, fmt, ap);
  std::string out;
  if (n < 0) {
    out = fmt;
  } else if (static_cast<size_t>(n) < sizeof small) {
    // n leaves out the terminator: 255 characters still fit in small, while 256 take the branch
    // below with a 257-byte buffer.
    out.assign(small, static_cast<size_t>(n));
  } else {
    std::vector<char> big(static_cast<size_t>(n) + 1);
    std::vsnprintf(big.data(), big.size(), fmt, ap2);
    out.assign(big.data(), static_cast<size_t>(n));
  }
  va_end(ap2);
  return out;
}

std::string format(const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  std::string s = vformat(fmt, ap);
  va_end(ap);
  return s;
}

void fail(int code, const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  std::string s = vformat(fmt, ap);
  va_end(ap);
  throw Error(code, std::move(s));
}

// Rethrows the exception in flight so the catch clauses can sort it by type; with none in flight,
// `throw;` ends the process. Error and bad_alloc must stay ahead of std::exception, their base.
// Assigning text may itself throw, which ErrorSlot::record_current catches.
int code_of_current_exception(std::string &text) {
  try {
    throw;
  } catch (const Error &e) {
    text = e.text();
    return e.code();
  } catch (const std::bad_alloc &) {
    text = "Out of memory";
    return VLN_ERROR_OUT_OF_MEMORY;
  } catch (const std::exception &e) {
    text = std::string("Internal error: ") + e.what();
    return VLN_ERROR_INTERNAL;
  } catch (...) {
    text = "Internal error";
    return VLN_ERROR_INTERNAL;
  }
}

}  // namespace vln
