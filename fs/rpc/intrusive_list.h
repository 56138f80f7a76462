#pragma once

namespace tovi::fs {

// An item's place in an IntrusiveList. It can leave its list without being told which that is.
template <typename T>
class ListLink {
 public:
  ListLink() = default;
  ListLink(const ListLink&) = delete;
  ListLink& operator=(const ListLink&) = delete;

  bool IsLinked() const { return next_ != this; }

  // Does nothing to an item that is in no list.
  void Unlink() {
    prev_->next_ = next_;
    next_->prev_ = prev_;
    prev_ = next_ = this;
  }

 private:
  template <typename U, ListLink<U> U::*>
  friend class IntrusiveList;

  void LinkBefore(ListLink* position, T* item) {
    item_ = item;
    prev_ = position->prev_;
    next_ = position;
    prev_->next_ = position->prev_ = this;
  }

  ListLink* prev_ = this;
  ListLink* next_ = this;
  T* item_ = nullptr;
};

// A list whose links are members of its items, so that queueing one never allocates. It owns
// nothing, and the end of the list reads as null.
//
// Used by one thread at a time.
template <typename T, ListLink<T> T::*Link>
class IntrusiveList {
 public:
  bool Empty() const { return !end_.IsLinked(); }
  T* Front() const { return end_.next_->item_; }
  T* Back() const { return end_.prev_->item_; }
  static T* Next(const T* item) { return (item->*Link).next_->item_; }

  void PushFront(T* item) { (item->*Link).LinkBefore(end_.next_, item); }
  void PushBack(T* item) { (item->*Link).LinkBefore(&end_, item); }

  T* PopFront() {
    T* item = Front();
    if (item) (item->*Link).Unlink();
    return item;
  }

 private:
  ListLink<T> end_;
};

}  // namespace tovi::fs
