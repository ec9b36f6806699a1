// A vector whose first N elements live in the object itself: what a hot
// path keeps for a moment (a select's cases and locks, a JSON writer's
// nesting) costs no allocation in the usual case, and grows onto the heap
// past it. Elements are trivially copyable; copies and moves are plain.
#pragma once

#include <cassert>
#include <cstddef>
#include <type_traits>
#include <vector>

namespace rarada::base {

template <class T, std::size_t N>
class SmallVector {
  static_assert(std::is_trivially_copyable_v<T> && N > 0);

 public:
  SmallVector() = default;
  // `size` value-initialised elements.
  explicit SmallVector(std::size_t size) { resize(size); }

  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  T* data() { return OnHeap() ? heap_.data() : inline_; }
  const T* data() const { return OnHeap() ? heap_.data() : inline_; }
  T* begin() { return data(); }
  T* end() { return data() + size_; }
  const T* begin() const { return data(); }
  const T* end() const { return data() + size_; }
  T& operator[](std::size_t i) { return data()[i]; }
  T& back() {
    assert(size_ > 0);
    return data()[size_ - 1];
  }

  void push_back(const T& value) {
    if (!OnHeap() && size_ == N) heap_.assign(inline_, inline_ + N);
    if (OnHeap()) {
      heap_.push_back(value);
    } else {
      inline_[size_] = value;
    }
    ++size_;
  }
  void pop_back() {
    assert(size_ > 0);
    --size_;
    if (OnHeap()) heap_.pop_back();
  }
  // Shrinks to, or grows to with value-initialised elements, `size`.
  void resize(std::size_t size) {
    if (OnHeap() || size > N) {
      if (!OnHeap()) heap_.assign(inline_, inline_ + size_);
      heap_.resize(size);
    } else {
      for (std::size_t i = size_; i < size; ++i) inline_[i] = T{};
    }
    size_ = size;
  }

 private:
  // Once on the heap, every element is there until none is left.
  bool OnHeap() const { return !heap_.empty(); }

  T inline_[N] = {};
  std::vector<T> heap_;
  std::size_t size_ = 0;
};

}  // namespace rarada::base
