// One view of the linear matrix (rows with their terms by column, or columns with theirs by row),
// kept as one pair of index and value arrays instead of one container per line.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <limits>
#include <new>
#include <optional>
#include <span>
#include <type_traits>
#include <utility>
#include <vector>

namespace vln {

// A growable array of a trivially copyable type, for the pools that grow with every row. Its
// storage grows through realloc: a large block is then moved by remapping its pages (glibc uses
// mremap for the blocks it maps) instead of being copied into fresh pages, each faulted in, while
// the old ones are unmapped. The interface is the part of std::vector the tables use; resize
// value-initialises the new elements as the vector does.
template <class T>
class PodArray {
  static_assert(std::is_trivially_copyable_v<T>);

 public:
  PodArray() = default;
  PodArray(const PodArray &o) {
    if (o.size_ == 0) return;
    reallocate(o.size_);
    std::memcpy(data_, o.data_, o.size_ * sizeof(T));
    size_ = o.size_;
  }
  PodArray(PodArray &&o) noexcept
      : data_(std::exchange(o.data_, nullptr)),
        size_(std::exchange(o.size_, 0)),
        cap_(std::exchange(o.cap_, 0)) {}
  PodArray &operator=(PodArray o) noexcept {
    std::swap(data_, o.data_);
    std::swap(size_, o.size_);
    std::swap(cap_, o.cap_);
    return *this;
  }
  ~PodArray() { std::free(data_); }

  size_t size() const { return size_; }
  size_t capacity() const { return cap_; }
  bool empty() const { return size_ == 0; }
  T *data() { return data_; }
  const T *data() const { return data_; }
  T *begin() { return data_; }
  T *end() { return data_ + size_; }
  const T *begin() const { return data_; }
  const T *end() const { return data_ + size_; }
  T &operator[](size_t i) { return data_[i]; }
  const T &operator[](size_t i) const { return data_[i]; }
  T &back() { return data_[size_ - 1]; }
  const T &back() const { return data_[size_ - 1]; }

  void reserve(size_t n) {
    if (n > cap_) reallocate(n);
  }
  void resize(size_t n, const T &fill = T()) {
    if (n > cap_) reallocate(std::max(n, 2 * size_));
    for (size_t i = size_; i < n; ++i) data_[i] = fill;
    size_ = n;
  }
  void assign(size_t n, const T &fill) {
    size_ = 0;
    resize(n, fill);
  }
  void push_back(const T &v) {
    if (size_ == cap_) reallocate(cap_ < 4 ? 4 : 2 * cap_);
    data_[size_++] = v;
  }
  void pop_back() { --size_; }
  // Appends n elements (not from this array), with geometric growth.
  void append(const T *p, size_t n) {
    if (size_ + n > cap_) reallocate(std::max(size_ + n, 2 * cap_));
    if (n > 0) std::memcpy(data_ + size_, p, n * sizeof(T));
    size_ += n;
  }

 private:
  // Fails with std::bad_alloc and leaves the array as it was.
  void reallocate(size_t n) {
    if (n > std::numeric_limits<size_t>::max() / sizeof(T)) throw std::bad_alloc();
    void *p = std::realloc(data_, std::max<size_t>(n, 1) * sizeof(T));
    if (p == nullptr) throw std::bad_alloc();
    data_ = static_cast<T *>(p);
    cap_ = n;
  }

  T *data_ = nullptr;
  size_t size_ = 0;
  size_t cap_ = 0;
};

// Makes room for one more element with geometric growth, so that a following push_back cannot
// throw and stores stay all-or-nothing.
template <class V>
void ensure_room(V &v) {
  if (v.size() == v.capacity()) v.reserve(v.capacity() < 4 ? 4 : 2 * v.capacity());
}

// Makes room for `need` elements in all, at least doubling the room when it grows: blocks added
// one call after another then cost amortised constant time per element, not a move of the whole
// array each (an exact reserve makes n calls cost O(n^2)).
template <class V>
void ensure_room(V &v, size_t need) {
  if (v.capacity() < need) v.reserve(std::max(need, 2 * v.capacity()));
}

// (index, coefficient) term of a row or a column.
using Term = std::pair<int, double>;
// Terms a caller holds as one list.
using TermList = std::span<const Term>;

// The terms of one line of a table: parallel index and value arrays, read as Term values.
class TermSpan {
 public:
  class iterator {
   public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = Term;
    using difference_type = std::ptrdiff_t;
    using pointer = void;
    using reference = Term;
    iterator() = default;
    iterator(const int *i, const double *v) : i_(i), v_(v) {}
    Term operator*() const { return {*i_, *v_}; }
    iterator &operator++() {
      ++i_, ++v_;
      return *this;
    }
    iterator operator++(int) {
      iterator old = *this;
      ++*this;
      return old;
    }
    bool operator==(const iterator &o) const { return i_ == o.i_; }

   private:
    const int *i_ = nullptr;
    const double *v_ = nullptr;
  };

  TermSpan() = default;
  TermSpan(const int *index, const double *value, size_t n) : i_(index), v_(value), n_(n) {}
  size_t size() const { return n_; }
  bool empty() const { return n_ == 0; }
  Term operator[](size_t k) const { return {i_[k], v_[k]}; }
  int index(size_t k) const { return i_[k]; }
  double value(size_t k) const { return v_[k]; }
  iterator begin() const { return {i_, v_}; }
  iterator end() const { return {i_ + n_, v_ + n_}; }

 private:
  const int *i_ = nullptr;
  const double *v_ = nullptr;
  size_t n_ = 0;
};

// Adds up the terms of repeated indices in place (first-seen order kept) and drops zeros;
// returns the count kept. scratch holds -1 for every index and does so again afterwards.
size_t merge_in_place(std::vector<int> &scratch, int *index, double *value, size_t n);
size_t merge_in_place(std::vector<int> &scratch, Term *t, size_t n);

// The lines of a view, each a slice of the pool arrays with room for `cap` terms. Lines added
// in bulk sit back to back without room to spare. A term appended to a full line moves the line
// to the end of the pool with twice the room, so appending stays amortised O(1); the slices left
// behind are squeezed out once they outnumber the terms (a squeeze costs no more than the moves
// that made the holes). Reading a line is a view of the pool, valid until the table next
// changes. A table whose lines sit back to back in order (see packed()) is the compressed
// sparse form itself, which the solver takes without a copy.
class TermTable {
 public:
  size_t size() const { return lines_.size() + empty_tail_; }
  bool empty() const { return size() == 0; }
  TermSpan operator[](size_t i) const {
    if (i >= lines_.size()) return TermSpan();
    const Line &l = lines_[i];
    return TermSpan(index_.data() + l.start, value_.data() + l.start, static_cast<size_t>(l.len));
  }
  // Terms of all lines together.
  size_t nnz() const { return nnz_; }

  void clear();
  // Room for `lines` more lines and `terms` more terms added with add_line/open_line.
  void reserve(size_t lines, size_t terms);
  // A new line holding n terms.
  void add_line(TermList t);
  void add_empty_lines(size_t n);
  // n new lines from the nnz terms of one block, line i the next len(i) of them (the lengths add
  // up to nnz; indices below `range`), each with repeated indices added up and zeros dropped.
  // One copy of the block; merge_in_place (with scratch, as it needs it) runs only on the lines
  // that hold a repeated index or a zero. check(i, index, value, len) sees each line's terms as
  // copied, before anything else reads them, and may throw; a failure leaves the table as it was.
  template <class Len, class Check>
  void add_block(size_t n, Len len, const int *index, const double *value, size_t nnz, size_t range,
                 std::vector<int> &scratch, Check &&check) {
    ensure_room(lines_, size() + n);
    resize_pool(std::min(index_.size(), value_.size()));
    materialize(size());
    reserve(0, nnz);
    const size_t first_line = lines_.size(), nnz_before = nnz_;
    size_t read = index_.size(), write = read;
    append_open(index, value, nnz);
    try {
      add_block_lines(n, len, read, write, range, scratch, check);
    } catch (...) {
      lines_.resize(first_line);
      nnz_ = nnz_before;
      resize_pool(read);
      throw;
    }
    resize_pool(write);
  }
  // Whether the n terms of a line need merge_in_place (a zero, or an index seen twice) before
  // they are kept; a line of more than kShortLine terms out of increasing order is not searched
  // and answers true.
  static bool needs_merge(const int *index, const double *value, size_t n) {
    bool zero = false;
    for (size_t k = 0; k < n; ++k) zero |= value[k] == 0.0;
    if (zero) return true;
    return repeats_without_table(index, n).value_or(true);
  }
  // A new last line written in place: open_line with room for `room` terms (the only step that
  // can fail), then at most that many push_open/append_open, then close_open with the count kept
  // (terms beyond it are dropped). Nothing else may change the table in between.
  void open_line(size_t room);
  void push_open(int index, double value) {
    index_.push_back(index);
    value_.push_back(value);
  }
  void append_open(const int *index, const double *value, size_t n);
  int *open_index() { return index_.data() + open_start_; }
  double *open_value() { return value_.data() + open_start_; }
  size_t open_size() const { return index_.size() - open_start_; }
  void close_open(size_t kept);
  // Appends a term to line i.
  void push(size_t i, Term t);
  // Position of the term with index `key` in line i, or -1.
  long find(size_t i, int key) const;
  void set_value(size_t i, size_t k, double v) { value_[lines_[i].start + k] = v; }
  // Removes term k of line i, keeping the order of the others.
  void erase(size_t i, size_t k);
  // Drops terms from the end of line i.
  void truncate_line(size_t i, size_t len);
  void pop_line();

  // Whether every line starts where the one before it ends, the first at 0: then line_start(i)
  // (nnz() for a line of the empty tail) and the pool arrays are the compressed sparse form of
  // the view.
  bool packed() const;
  // Makes the table packed (one pass over the terms when it is not).
  void pack() {
    if (!packed()) squeeze();
  }
  size_t line_start(size_t i) const { return i < lines_.size() ? lines_[i].start : nnz_; }
  const int *indices() const { return index_.data(); }
  const double *values() const { return value_.data(); }

  // A table whose line i' holds the terms of the line i with map_line[i] = i' >= 0, each term's
  // index j replaced by map_index[j] and dropped when that is negative (map_index empty: kept).
  TermTable filtered(const std::vector<int> &map_line, const std::vector<int> &map_index) const;
  // The other view of the same matrix: `lines` lines, line j holding (i, v) for every term (j, v)
  // of line i, in order of i.
  TermTable transposed(size_t lines) const;

 private:
  // Lines up to this long are checked for repeated indices pairwise.
  static constexpr size_t kShortLine = 16;
  // Indices in strictly increasing order, as sorted sparse data comes: none repeats.
  static bool increasing(const int *ix, size_t n) {
    bool up = true;
    for (size_t k = 1; k < n; ++k) up &= ix[k - 1] < ix[k];
    return up;
  }
  // Whether an index repeats in a line, where that is told without a table of seen indices: no
  // for one in increasing order, and a short line out of order is compared among its own terms,
  // which spares the look-ups in such a table. Nothing for a longer line out of order.
  static std::optional<bool> repeats_without_table(const int *ix, size_t n) {
    if (increasing(ix, n)) return false;
    if (n > kShortLine) return std::nullopt;
    bool seen = false;
    for (size_t a = 1; a < n; ++a)
      for (size_t b = 0; b < a; ++b) seen |= ix[a] == ix[b];
    return seen;
  }
  // Whether an index repeats among the n at ix, told with marks that are all -1 and are left so.
  static bool repeats_marked(std::vector<int> &marks, const int *ix, size_t n) {
    bool seen = false;
    for (size_t k = 0; k < n; ++k) {
      int &mark = marks[static_cast<size_t>(ix[k])];
      seen |= mark >= 0;
      mark = 0;
    }
    for (size_t k = 0; k < n; ++k) marks[static_cast<size_t>(ix[k])] = -1;
    return seen;
  }
  struct Line {
    size_t start;
    int len;
    int cap;
  };
  void squeeze();
  // The lines of add_block: their terms read from `read` in the pool and kept from `write`.
  template <class Len, class Check>
  void add_block_lines(size_t n, Len len, size_t read, size_t &write, size_t range,
                       std::vector<int> &scratch, Check &check) {
    int *ix = index_.data();
    double *vx = value_.data();
    // The last line holding each index, for lines too long to compare their terms pairwise:
    // the caller's scratch marks (all -1 between calls, set back as they are read) when they
    // reach every index, else a table of the block's own, filled once, only when such a line
    // comes. The marks spare a block of few rows a table over every column.
    std::vector<int> seen;
    const bool marks = scratch.size() >= range;
    for (size_t i = 0; i < n; ++i) {
      const size_t l = len(i);
      // Once a merge has shortened a line, the lines after it move down in this same pass.
      bool merge = false;
      for (size_t k = 0; k < l; ++k) {
        const double v = vx[read + k];
        ix[write + k] = ix[read + k];
        vx[write + k] = v;
        merge |= v == 0.0;
      }
      check(i, ix + write, vx + write, l);
      if (std::optional<bool> repeats = repeats_without_table(ix + write, l)) {
        merge |= *repeats;
      } else if (marks) {
        merge |= repeats_marked(scratch, ix + write, l);
      } else {
        if (seen.empty()) seen.assign(range, -1);
        const int line = static_cast<int>(i);
        for (size_t k = write; k < write + l; ++k) {
          int &s = seen[static_cast<size_t>(ix[k])];
          merge |= s == line;
          s = line;
        }
      }
      const size_t kept = merge ? merge_in_place(scratch, ix + write, vx + write, l) : l;
      lines_.push_back({write, static_cast<int>(kept), static_cast<int>(kept)});
      read += l;
      write += kept;
      nnz_ += kept;
    }
  }
  void resize_pool(size_t n) {
    index_.resize(n);
    value_.resize(n);
  }

  PodArray<int> index_;
  PodArray<double> value_;
  // Makes the first n lines real (the empty tail's lines have no entry in lines_).
  void materialize(size_t n) {
    if (n <= lines_.size()) return;
    const size_t real = lines_.size();
    lines_.resize(n, Line{index_.size(), 0, 0});
    empty_tail_ -= n - real;
  }

  PodArray<Line> lines_;
  // Empty lines after those of lines_, kept as a count: a model's columns without terms (or rows)
  // cost nothing in the view until a term reaches them.
  size_t empty_tail_ = 0;
  size_t nnz_ = 0;
  size_t holes_ = 0;  // pool entries outside every line's room
  size_t open_start_ = 0;
};

}  // namespace vln
