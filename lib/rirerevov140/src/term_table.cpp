// The pooled term table of the linear matrix.
#include "term_table.hpp"

#include <algorithm>

namespace vln {
namespace {

// The merge of both term layouts: at(k) gives the index and value of term k as references.
template <class At>
size_t merge_terms_at(std::vector<int> &scratch, size_t n, At at) {
  // On entry scratch must hold -1 for each index that occurs. The first pass folds duplicates into
  // their first occurrence, with scratch holding its position. Since w never passes k, no unread
  // term is overwritten. Terms (3, 1.0), (5, 2.0), (3, -1.0) become (3, 0.0), (5, 2.0) here, and
  // the second pass leaves (5, 2.0) and returns 1.
  size_t w = 0;
  for (size_t k = 0; k < n; ++k) {
    auto [index, value] = at(k);
    int &p = scratch[static_cast<size_t>(index)];
    if (p < 0) {
      p = static_cast<int>(w);
      auto [wi, wv] = at(w++);
      wi = index;
      wv = value;
    } else {
      at(static_cast<size_t>(p)).second += value;
    }
  }
  size_t kept = 0;
  for (size_t k = 0; k < w; ++k) {
    auto [index, value] = at(k);
    // Reset before the zero test, so that a cancelled index does not look already seen to the next
    // merge.
    scratch[static_cast<size_t>(index)] = -1;
    if (value == 0.0) continue;
    auto [ki, kv] = at(kept++);
    ki = index;
    kv = value;
  }
  return kept;
}

}  // namespace

size_t merge_in_place(std::vector<int> &scratch, int *index, double *value, size_t n) {
  return merge_terms_at(scratch, n,
                        [&](size_t k) { return std::pair<int &, double &>(index[k], value[k]); });
}

size_t merge_in_place(std::vector<int> &scratch, Term *t, size_t n) {
  return merge_terms_at(
      scratch, n, [&](size_t k) { return std::pair<int &, double &>(t[k].first, t[k].second); });
}

void TermTable::clear() {
  index_ = PodArray<int>();
  value_ = PodArray<double>();
  lines_ = PodArray<Line>();
  nnz_ = holes_ = open_start_ = empty_tail_ = 0;
}

void TermTable::reserve(size_t lines, size_t terms) {
  ensure_room(lines_, size() + lines);
  ensure_room(index_, index_.size() + terms);
  ensure_room(value_, value_.size() + terms);
}

void TermTable::add_line(TermList t) {
  open_line(t.size());
  for (const Term &term : t) push_open(term.first, term.second);
  close_open(t.size());
}

// The lines stay a count, without Line records, until a later open_line or push needs them stored.
void TermTable::add_empty_lines(size_t n) {
  empty_tail_ += n;
}

// Starts a line at the end of the pool. Terms are then appended and close_open records the line;
// until then no Line refers to them.
void TermTable::open_line(size_t room) {
  ensure_room(lines_, size() + 1);
  // Both arrays grow together; an earlier open line abandoned by a failure may have left them
  // apart.
  resize_pool(std::min(index_.size(), value_.size()));
  materialize(size());
  size_t need = index_.size() + room;
  if (index_.capacity() < need) {
    size_t cap = std::max(need, 2 * index_.capacity());
    index_.reserve(cap);
    value_.reserve(cap);
  } else if (value_.capacity() < need) {
    // Reached when the index array has the room but the value array does not, as after a reserve
    // that failed between the two.
    value_.reserve(index_.capacity());
  }
  open_start_ = index_.size();
}

void TermTable::append_open(const int *index, const double *value, size_t n) {
  index_.append(index, n);
  value_.append(value, n);
}

// Terms past kept are cut off, so a caller may append five, merge them down to three and close
// with 3. The line gets no spare room.
void TermTable::close_open(size_t kept) {
  resize_pool(open_start_ + kept);
  lines_.push_back({open_start_, static_cast<int>(kept), static_cast<int>(kept)});
  nnz_ += kept;
}

void TermTable::push(size_t i, Term t) {
  materialize(i + 1);
  Line &l = lines_[i];
  if (l.len == l.cap) {
    if (l.start + static_cast<size_t>(l.cap) == index_.size()) {
      // The last line in the pool grows in place.
      ensure_room(index_);
      if (value_.capacity() < index_.capacity()) value_.reserve(index_.capacity());
      push_open(t.first, t.second);
      ++l.cap;
      ++l.len;
      ++nnz_;
      return;
    }
    // A full line inside the pool moves to its end with doubled room: 3 terms get 6 slots, an
    // empty line gets 4. Its old slots become holes.
    size_t cap = std::max<size_t>(4, 2 * static_cast<size_t>(l.len));
    size_t start = index_.size();
    try {
      index_.resize(start + cap);
      value_.resize(start + cap);
    } catch (...) {
      resize_pool(start);  // both arrays keep one length
      throw;
    }
    // The source is found by offset after the resize, because growing may have moved the arrays.
    std::copy_n(index_.begin() + static_cast<std::ptrdiff_t>(l.start), l.len,
                index_.begin() + static_cast<std::ptrdiff_t>(start));
    std::copy_n(value_.begin() + static_cast<std::ptrdiff_t>(l.start), l.len,
                value_.begin() + static_cast<std::ptrdiff_t>(start));
    holes_ += static_cast<size_t>(l.cap);
    l.start = start;
    l.cap = static_cast<int>(cap);
  }
  index_[l.start + static_cast<size_t>(l.len)] = t.first;
  value_[l.start + static_cast<size_t>(l.len)] = t.second;
  ++l.len;
  ++nnz_;
  // Compact only when abandoned slots outnumber the live terms and exceed 64, which spares small
  // tables frequent copying. This moves lines, so pool positions taken before a push may be stale.
  if (holes_ > nnz_ && holes_ > 64) squeeze();
}

// Returns the position within the line, not in the pool. Lines still held as a count have no
// terms, hence -1.
long TermTable::find(size_t i, int key) const {
  if (i >= lines_.size()) return -1;
  const Line &l = lines_[i];
  const int *b = index_.data() + l.start;
  const int *e = b + l.len;
  const int *it = std::find(b, e, key);
  return it == e ? -1 : static_cast<long>(it - b);
}

// Closes the gap and keeps the order of the remaining terms. The line must be stored and k below
// its length; the freed slot stays as room for a later push.
void TermTable::erase(size_t i, size_t k) {
  Line &l = lines_[i];
  auto shift = [&](auto &pool) {
    auto b = pool.begin() + static_cast<std::ptrdiff_t>(l.start);
    std::copy(b + static_cast<std::ptrdiff_t>(k) + 1, b + l.len,
              b + static_cast<std::ptrdiff_t>(k));
  };
  shift(index_);
  shift(value_);
  --l.len;
  --nnz_;
}

void TermTable::truncate_line(size_t i, size_t len) {
  if (i >= lines_.size()) return;
  Line &l = lines_[i];
  if (len >= static_cast<size_t>(l.len)) return;
  nnz_ -= static_cast<size_t>(l.len) - len;
  l.len = static_cast<int>(len);
}

void TermTable::pop_line() {
  // Counted empty lines come after the stored ones, so they go first.
  if (empty_tail_ > 0) {
    --empty_tail_;
    return;
  }
  const Line &l = lines_.back();
  nnz_ -= static_cast<size_t>(l.len);
  // Pool room can be given back only at the end; elsewhere it turns into holes.
  if (l.start + static_cast<size_t>(l.cap) == index_.size())
    resize_pool(l.start);
  else
    holes_ += static_cast<size_t>(l.cap);
  lines_.pop_back();
}

// Compares against lengths, not capacities: spare room after a line breaks the packing as soon as
// another stored line follows.
bool TermTable::packed() const {
  size_t next = 0;
  for (const Line &l : lines_) {
    if (l.start != next) return false;
    next += static_cast<size_t>(l.len);
  }
  return true;
}

void TermTable::squeeze() {
  PodArray<int> index;
  PodArray<double> value;
  // Room for the live terms is taken before any Line changes, so the appends below need no
  // allocation that could fail halfway. The extra quarter (125 slots for 100 terms) serves later
  // pushes.
  index.reserve(nnz_ + nnz_ / 4);
  value.reserve(nnz_ + nnz_ / 4);
  for (Line &l : lines_) {
    size_t start = index.size();
    index.append(index_.data() + l.start, static_cast<size_t>(l.len));
    value.append(value_.data() + l.start, static_cast<size_t>(l.len));
    l.start = start;
    l.cap = l.len;
  }
  index_ = std::move(index);
  value_ = std::move(value);
  holes_ = 0;
}

// A negative map_line entry drops the line; other values only mean keep, and the order stays. An
// empty map_index leaves indices alone. With {0, -1, 1}, index 2 becomes 1 and terms of index 1
// vanish.
TermTable TermTable::filtered(const std::vector<int> &map_line,
                              const std::vector<int> &map_index) const {
  TermTable out;
  size_t kept = 0;
  for (size_t i = 0; i < size(); ++i) kept += map_line[i] >= 0;
  out.reserve(kept, nnz_);
  for (size_t i = 0; i < lines_.size(); ++i) {
    if (map_line[i] < 0) continue;
    TermSpan line = (*this)[i];
    out.open_line(line.size());
    for (const Term &t : line) {
      int j = t.first;
      if (!map_index.empty()) {
        j = static_cast<size_t>(j) < map_index.size() ? map_index[static_cast<size_t>(j)] : -1;
        if (j < 0) continue;
      }
      out.push_open(j, t.second);
    }
    out.close_open(out.open_size());
  }
  size_t tail = 0;
  for (size_t i = lines_.size(); i < size(); ++i) tail += map_line[i] >= 0;
  out.add_empty_lines(tail);
  return out;
}

// A counting sort: len first counts the terms of each new line, then restarts at 0 as its write
// cursor. Each index must be below lines. Source lines {(1, 5)} and {(0, 2), (1, 3)} give starts 0
// and 1 and values 2, 5, 3. Going through the source in order leaves each new line sorted by
// index.
TermTable TermTable::transposed(size_t lines) const {
  TermTable out;
  out.lines_.assign(lines, Line{0, 0, 0});
  for (const Line &l : lines_)
    for (size_t k = 0; k < static_cast<size_t>(l.len); ++k)
      ++out.lines_[static_cast<size_t>(index_[l.start + k])].len;
  size_t start = 0;
  for (Line &l : out.lines_) {
    l.start = start;
    l.cap = l.len;
    start += static_cast<size_t>(l.len);
    l.len = 0;
  }
  out.resize_pool(start);
  for (size_t i = 0; i < lines_.size(); ++i) {
    const Line &from = lines_[i];
    for (size_t k = 0; k < static_cast<size_t>(from.len); ++k) {
      Line &l = out.lines_[static_cast<size_t>(index_[from.start + k])];
      size_t at = l.start + static_cast<size_t>(l.len++);
      out.index_[at] = static_cast<int>(i);
      out.value_[at] = value_[from.start + k];
    }
  }
  out.nnz_ = start;
  return out;
}

}  // namespace vln
