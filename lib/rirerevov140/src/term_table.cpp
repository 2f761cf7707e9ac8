// The pooled term table of the linear matrix.
#include "term_table.hpp"

#include <algorithm>

namespace vln {

void TermTable::clear() {
  pool_ = std::vector<Term>();
  lines_ = std::vector<Line>();
  nnz_ = holes_ = 0;
}

void TermTable::reserve(size_t lines, size_t terms) {
  lines_.reserve(lines_.size() + lines);
  pool_.reserve(pool_.size() + terms);
}

void TermTable::add_line(const Term *t, size_t n) {
  ensure_room(lines_);
  size_t start = pool_.size();
  pool_.insert(pool_.end(), t, t + n);
  lines_.push_back({start, static_cast<int>(n), static_cast<int>(n)});
  nnz_ += n;
}

void TermTable::add_empty_lines(size_t n) {
  lines_.resize(lines_.size() + n, Line{pool_.size(), 0, 0});
}

void TermTable::close_open(size_t kept) {
  ensure_room(lines_);
  pool_.resize(open_start_ + kept);
  lines_.push_back({open_start_, static_cast<int>(kept), static_cast<int>(kept)});
  nnz_ += kept;
}

void TermTable::push(size_t i, Term t) {
  Line &l = lines_[i];
  if (l.len == l.cap) {
    if (l.start + static_cast<size_t>(l.cap) == pool_.size()) {
      // The last line in the pool grows in place.
      pool_.push_back(t);
      ++l.cap;
      ++l.len;
      ++nnz_;
      return;
    }
    size_t cap = std::max<size_t>(4, 2 * static_cast<size_t>(l.len));
    size_t start = pool_.size();
    pool_.resize(start + cap);
    std::copy_n(pool_.begin() + static_cast<std::ptrdiff_t>(l.start), l.len,
                pool_.begin() + static_cast<std::ptrdiff_t>(start));
    holes_ += static_cast<size_t>(l.cap);
    l.start = start;
    l.cap = static_cast<int>(cap);
  }
  pool_[l.start + static_cast<size_t>(l.len)] = t;
  ++l.len;
  ++nnz_;
  if (holes_ > nnz_ && holes_ > 64) squeeze();
}

void TermTable::erase(size_t i, size_t k) {
  std::span<Term> t = line(i);
  std::copy(t.begin() + static_cast<std::ptrdiff_t>(k) + 1, t.end(),
            t.begin() + static_cast<std::ptrdiff_t>(k));
  --lines_[i].len;
  --nnz_;
}

void TermTable::truncate_line(size_t i, size_t len) {
  Line &l = lines_[i];
  if (len >= static_cast<size_t>(l.len)) return;
  nnz_ -= static_cast<size_t>(l.len) - len;
  l.len = static_cast<int>(len);
}

void TermTable::pop_line() {
  const Line &l = lines_.back();
  nnz_ -= static_cast<size_t>(l.len);
  if (l.start + static_cast<size_t>(l.cap) == pool_.size())
    pool_.resize(l.start);
  else
    holes_ += static_cast<size_t>(l.cap);
  lines_.pop_back();
}

void TermTable::squeeze() {
  std::vector<Term> pool;
  pool.reserve(nnz_ + nnz_ / 4);
  for (Line &l : lines_) {
    size_t start = pool.size();
    pool.insert(pool.end(), pool_.begin() + static_cast<std::ptrdiff_t>(l.start),
                pool_.begin() + static_cast<std::ptrdiff_t>(l.start + static_cast<size_t>(l.len)));
    l.start = start;
    l.cap = l.len;
  }
  pool_ = std::move(pool);
  holes_ = 0;
}

TermTable TermTable::filtered(const std::vector<int> &map_line,
                              const std::vector<int> &map_index) const {
  TermTable out;
  size_t kept = 0;
  for (size_t i = 0; i < lines_.size(); ++i) kept += map_line[i] >= 0;
  out.reserve(kept, nnz_);
  for (size_t i = 0; i < lines_.size(); ++i) {
    if (map_line[i] < 0) continue;
    out.open_line();
    for (const Term &t : (*this)[i]) {
      int j = t.first;
      if (!map_index.empty()) {
        j = static_cast<size_t>(j) < map_index.size() ? map_index[static_cast<size_t>(j)] : -1;
        if (j < 0) continue;
      }
      out.push_open({j, t.second});
    }
    out.close_open(out.open_size());
  }
  return out;
}

TermTable TermTable::transposed(size_t lines) const {
  TermTable out;
  out.lines_.assign(lines, Line{0, 0, 0});
  for (const Line &l : lines_)
    for (size_t k = 0; k < static_cast<size_t>(l.len); ++k)
      ++out.lines_[static_cast<size_t>(pool_[l.start + k].first)].len;
  size_t start = 0;
  for (Line &l : out.lines_) {
    l.start = start;
    l.cap = l.len;
    start += static_cast<size_t>(l.len);
    l.len = 0;
  }
  out.pool_.resize(start);
  for (size_t i = 0; i < lines_.size(); ++i)
    for (const Term &t : (*this)[i]) {
      Line &l = out.lines_[static_cast<size_t>(t.first)];
      out.pool_[l.start + static_cast<size_t>(l.len++)] = {static_cast<int>(i), t.second};
    }
  out.nnz_ = start;
  return out;
}

}  // namespace vln
