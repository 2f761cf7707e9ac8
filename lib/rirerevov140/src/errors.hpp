// Error type of the library internals and the boundary that turns it into C return codes.
#pragma once

#include <cstdarg>
#include <exception>
#include <new>
#include <string>

#include "voviride/vln_constants.h"

namespace vln {

// Thrown inside the library; the entry point stores the text and returns the code.
class Error : public std::exception {
 public:
  Error(int code, std::string text) : code_(code), text_(std::move(text)) {}
  int code() const noexcept { return code_; }
  const std::string &text() const noexcept { return text_; }
  const char *what() const noexcept override { return text_.c_str(); }

 private:
  int code_;
  std::string text_;
};

// printf-style formatting into a std::string.
std::string format(const char *fmt, ...) __attribute__((format(printf, 1, 2)));

// Cold paths kept out of line so the callers stay small.
[[noreturn]] void fail(int code, const char *fmt, ...) __attribute__((format(printf, 2, 3)));

// Translates the exception in flight into a code and text; called only from catch blocks.
int code_of_current_exception(std::string &text);

}  // namespace vln
