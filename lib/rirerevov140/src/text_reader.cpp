// Reading the library's text files, plain or gzip-compressed, a bounded piece at a time.
#include "text_reader.hpp"

#include <cerrno>
#include <cstring>

#include "errors.hpp"

namespace vln {

TextReader::TextReader(const char *filename) : name_(filename) {
  file_ = gzopen(filename, "rb");
  if (file_ == nullptr) fail(VLN_ERROR_FILE_READ, "Unable to open file '%s' for reading", filename);
}

TextReader::~TextReader() {
  if (file_ != nullptr) gzclose(file_);
}

bool TextReader::fill() {
  if (at_end_) return false;
  int n = gzread(file_, buf_, sizeof buf_);
  int err = Z_OK;
  const char *text = gzerror(file_, &err);
  // zlib reports compressed data that stops in the middle of a stream as a short read with
  // Z_BUF_ERROR, so that a growing file can be read on; here it is a damaged file.
  if (err == Z_BUF_ERROR)
    fail(VLN_ERROR_FILE_READ,
         "Unable to read file '%s': the compressed data ends early (the file is truncated)",
         name_.c_str());
  if (n < 0 || err != Z_OK)
    fail(VLN_ERROR_FILE_READ, "Unable to read file '%s': %s", name_.c_str(),
         err == Z_ERRNO ? std::strerror(errno) : text);
  pos_ = 0;
  end_ = static_cast<size_t>(n);
  if (n == 0) at_end_ = true;
  return n > 0;
}

bool TextReader::next_line(std::string &line) {
  line.clear();
  bool any = false;
  for (;;) {
    if (pos_ == end_ && !fill()) {
      if (!any) return false;
      break;
    }
    any = true;
    const char *start = buf_ + pos_;
    const void *nl = std::memchr(start, '\n', end_ - pos_);
    size_t take =
        nl == nullptr ? end_ - pos_ : static_cast<size_t>(static_cast<const char *>(nl) - start);
    if (line.size() + take > kMaxLineBytes)
      fail(VLN_ERROR_FILE_READ, "Line %d of file '%s' is longer than %zu bytes", lineno_ + 1,
           name_.c_str(), kMaxLineBytes);
    line.append(start, take);
    pos_ += take;
    if (nl != nullptr) {
      ++pos_;
      break;
    }
  }
  ++lineno_;
  return true;
}

std::string TextReader::rest(size_t limit, const char *what) {
  std::string out;
  for (;;) {
    if (pos_ == end_ && !fill()) return out;
    if (out.size() + (end_ - pos_) > limit)
      fail(VLN_ERROR_FILE_READ, "File '%s' is too large for %s (more than %zu bytes)",
           name_.c_str(), what, limit);
    out.append(buf_ + pos_, end_ - pos_);
    pos_ = end_;
  }
}

}  // namespace vln
