// Reading the library's text files, plain or gzip-compressed, a bounded piece at a time.
#pragma once

#include <zlib.h>

#include <cstddef>
#include <string>

namespace vln {

// The longest line a line-based file may hold; a longer one is refused (names are at most 255
// bytes, so a real line is far shorter).
constexpr size_t kMaxLineBytes = size_t{1} << 20;

// A file opened by name for reading; gzip data is inflated on the fly and any other data is
// passed through. Nothing beyond one chunk and the current line (or the document asked for) is
// held. The end of the data is checked: compressed data cut short is an error, never a shorter
// file.
class TextReader {
 public:
  explicit TextReader(const char *filename);
  ~TextReader();
  TextReader(const TextReader &) = delete;
  TextReader &operator=(const TextReader &) = delete;

  // The next line without its line end; false once the file ended cleanly. A line longer than
  // kMaxLineBytes fails.
  bool next_line(std::string &line);
  // The number of the line last returned (from 1).
  int line_number() const { return lineno_; }
  // The whole remaining file as one text; more than `limit` bytes fails, naming `what`.
  std::string rest(size_t limit, const char *what);

 private:
  // Reads the next chunk; false at a clean end of the data.
  bool fill();

  gzFile file_ = nullptr;
  std::string name_;
  char buf_[1 << 16];
  size_t pos_ = 0;
  size_t end_ = 0;
  bool at_end_ = false;
  int lineno_ = 0;
};

}  // namespace vln
