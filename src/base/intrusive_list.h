// A doubly linked list threaded through its elements: putting an element on
// or taking it off costs no allocation and no search, which is what a
// queue of check runs and a context's list of children need on every run.
// The list neither owns its elements nor locks: its owner guards it, and
// takes each element off before the element's memory goes.
#pragma once

#include <cstddef>

namespace rarada::base {

// An element's place in one list; an element on several lists has one each.
template <class T>
struct ListLink {
  T* prev = nullptr;
  T* next = nullptr;
};

template <class T, ListLink<T> T::*kLink>
class IntrusiveList {
 public:
  IntrusiveList() = default;
  IntrusiveList(const IntrusiveList&) = delete;
  IntrusiveList& operator=(const IntrusiveList&) = delete;

  bool empty() const { return head_ == nullptr; }
  T* front() const { return head_; }

  // `node` is on no list of this link.
  void PushBack(T& node) {
    ListLink<T>& link = node.*kLink;
    link.prev = tail_;
    link.next = nullptr;
    (tail_ != nullptr ? (tail_->*kLink).next : head_) = &node;
    tail_ = &node;
  }

  // `node` is on this list.
  void Remove(T& node) {
    ListLink<T>& link = node.*kLink;
    (link.prev != nullptr ? (link.prev->*kLink).next : head_) = link.next;
    (link.next != nullptr ? (link.next->*kLink).prev : tail_) = link.prev;
    link.prev = link.next = nullptr;
  }

  // Empties the list, first to last, handing each element to `fn` once it
  // is off: `fn` may let it go, but not change the list.
  template <class Fn>
  void Clear(Fn&& fn) {
    for (T* node = head_; node != nullptr;) {
      ListLink<T>& link = node->*kLink;
      T* next = link.next;
      link.prev = link.next = nullptr;
      fn(*node);
      node = next;
    }
    head_ = tail_ = nullptr;
  }

  std::size_t size() const {
    std::size_t n = 0;
    for (const T* node = head_; node != nullptr; node = (node->*kLink).next) ++n;
    return n;
  }

 private:
  T* head_ = nullptr;
  T* tail_ = nullptr;
};

}  // namespace rarada::base
