// A vector whose last elements may be default records, kept as a count until one is written.
#pragma once

#include <cstddef>
#include <iterator>
#include <type_traits>
#include <utility>
#include <vector>

namespace vln {

// The records of one kind, where a block of default records added by one call (a bulk add of
// variables with every value left at its default) costs a count instead of one record each. They
// become records when anything asks for one to write: the non-const accessors, reserve and
// push_back store the tail first. Const access reads a tail record as the default one and never
// changes the container, as the solve's own thread reads the model without its lock.
//
// The interface is the part of std::vector the model's stores use. Storing the tail can throw
// (std::bad_alloc), but it never changes what the container holds.
template <class T>
class TailVector {
  static_assert(std::is_nothrow_default_constructible_v<T>);

 public:
  class const_iterator {
   public:
    using iterator_category = std::random_access_iterator_tag;
    using value_type = T;
    using difference_type = std::ptrdiff_t;
    using pointer = const T *;
    using reference = const T &;

    const_iterator() = default;
    const_iterator(const TailVector *v, size_t i) : v_(v), i_(i) {}
    reference operator*() const { return (*v_)[i_]; }
    pointer operator->() const { return &(*v_)[i_]; }
    const_iterator &operator++() {
      ++i_;
      return *this;
    }
    const_iterator operator++(int) { return const_iterator(v_, i_++); }
    difference_type operator-(const const_iterator &o) const {
      return static_cast<difference_type>(i_) - static_cast<difference_type>(o.i_);
    }
    bool operator==(const const_iterator &o) const { return i_ == o.i_; }

   private:
    const TailVector *v_ = nullptr;
    size_t i_ = 0;
  };
  using iterator = typename std::vector<T>::iterator;
  using value_type = T;

  TailVector() = default;
  TailVector &operator=(std::vector<T> &&v) noexcept {
    stored_ = std::move(v);
    tail_ = 0;
    return *this;
  }

  size_t size() const { return stored_.size() + tail_; }
  bool empty() const { return size() == 0; }
  // With a tail, the next push_back stores it: no room until then.
  size_t capacity() const { return tail_ != 0 ? size() : stored_.capacity(); }

  const T &operator[](size_t i) const { return i < stored_.size() ? stored_[i] : default_; }
  T &operator[](size_t i) {
    store_tail();
    return stored_[i];
  }
  const_iterator begin() const { return const_iterator(this, 0); }
  const_iterator end() const { return const_iterator(this, size()); }
  iterator begin() {
    store_tail();
    return stored_.begin();
  }
  iterator end() {
    store_tail();
    return stored_.end();
  }

  void reserve(size_t n) {
    if (n > stored_.capacity()) stored_.reserve(n);
    store_tail();
  }
  void push_back(T &&item) {
    store_tail();
    stored_.push_back(std::move(item));
  }
  void pop_back() {
    if (tail_ != 0)
      --tail_;
    else
      stored_.pop_back();
  }
  // Growth adds default records as a count; shrinking drops the tail first.
  void resize(size_t n) {
    if (n >= size()) {
      tail_ += n - size();
    } else if (n >= stored_.size()) {
      tail_ = n - stored_.size();
    } else {
      tail_ = 0;
      stored_.resize(n);
    }
  }
  // The records of the tail, made now. Stores the elements in place when the room is there
  // already, so that a reserve before it leaves this unable to throw.
  void store_tail() {
    if (tail_ == 0) return;
    stored_.resize(stored_.size() + tail_);
    tail_ = 0;
  }

 private:
  std::vector<T> stored_;
  size_t tail_ = 0;  // default records after the stored ones
  T default_{};
};

}  // namespace vln
