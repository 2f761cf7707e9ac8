// One view of the linear matrix (rows with their terms by column, or columns with theirs by row),
// kept in one pool of terms instead of one container per line.
#pragma once

#include <cstddef>
#include <span>
#include <utility>
#include <vector>

namespace vln {

// Makes room for one more element with geometric growth, so that a following push_back cannot
// throw and stores stay all-or-nothing.
template <class V>
void ensure_room(V &v) {
  if (v.size() == v.capacity()) v.reserve(v.capacity() < 4 ? 4 : 2 * v.capacity());
}

// (index, coefficient) term of a row or a column.
using Term = std::pair<int, double>;
using TermSpan = std::span<const Term>;

// The lines of a view, each a slice of one pool of terms with room for `cap` terms. Lines added
// in bulk sit back to back without room to spare. A term appended to a full line moves the line
// to the end of the pool with twice the room, so appending stays amortised O(1); the slices left
// behind are squeezed out once they outnumber the terms (a squeeze costs no more than the moves
// that made the holes). Reading a line is a span of the pool,
// valid until the table next changes.
class TermTable {
 public:
  size_t size() const { return lines_.size(); }
  bool empty() const { return lines_.empty(); }
  TermSpan operator[](size_t i) const {
    const Line &l = lines_[i];
    return TermSpan(pool_.data() + l.start, static_cast<size_t>(l.len));
  }
  std::span<Term> line(size_t i) {
    const Line &l = lines_[i];
    return std::span<Term>(pool_.data() + l.start, static_cast<size_t>(l.len));
  }
  // Terms of all lines together.
  size_t nnz() const { return nnz_; }

  void clear();
  // Room for `lines` more lines and `terms` more terms added with add_line/open_line.
  void reserve(size_t lines, size_t terms);
  // A new line holding n terms.
  void add_line(const Term *t, size_t n);
  void add_empty_lines(size_t n);
  // A new last line written in place: push terms with push_open, then close_open with the count
  // kept (terms beyond it are dropped). Nothing else may change the table in between.
  void open_line() { open_start_ = pool_.size(); }
  void push_open(Term t) { pool_.push_back(t); }
  Term *open_terms() { return pool_.data() + open_start_; }
  size_t open_size() const { return pool_.size() - open_start_; }
  void close_open(size_t kept);
  // Appends a term to line i.
  void push(size_t i, Term t);
  // Removes term k of line i, keeping the order of the others.
  void erase(size_t i, size_t k);
  // Drops terms from the end of line i.
  void truncate_line(size_t i, size_t len);
  void pop_line();

  // A table whose line i' holds the terms of the line i with map_line[i] = i' >= 0, each term's
  // index j replaced by map_index[j] and dropped when that is negative (map_index empty: kept).
  TermTable filtered(const std::vector<int> &map_line, const std::vector<int> &map_index) const;
  // The other view of the same matrix: `lines` lines, line j holding (i, v) for every term (j, v)
  // of line i, in order of i.
  TermTable transposed(size_t lines) const;

 private:
  struct Line {
    size_t start;
    int len;
    int cap;
  };
  void squeeze();

  std::vector<Term> pool_;
  std::vector<Line> lines_;
  size_t nnz_ = 0;
  size_t holes_ = 0;  // pool entries outside every line's room
  size_t open_start_ = 0;
};

}  // namespace vln
