// Intrusive doubly linked lists: the dependants of a matrix value, the
// buckets and the free list of an operation cache table.
//
// A link that is in no list has next == null. A list head is a link whose
// next and prev point to the head itself when the list is empty; heads are
// neither copied nor moved, since their links point at them. Destroying a
// head unlinks whatever is still in it, last first. Nothing here is
// synchronised: a list belongs to the thread that holds its context slot.
#pragma once

namespace qe_ns {

struct ListLink {
  ListLink* next = nullptr;
  ListLink* prev = nullptr;

  bool Linked() const { return next != nullptr; }
  void Unlink() {
    next->prev = prev;
    prev->next = next;
    next = nullptr;
  }
};

class ListHead {
 public:
  ListHead() { head_.next = head_.prev = &head_; }
  ListHead(const ListHead&) = delete;
  ListHead& operator=(const ListHead&) = delete;
  ~ListHead() {
    while (!Empty()) head_.prev->Unlink();
  }

  bool Empty() const { return head_.next == &head_; }
  // The most recently appended link; only when not empty.
  ListLink* Last() const { return head_.prev; }
  // The link before `link` towards the head, or null at the head.
  ListLink* Before(const ListLink* link) const { return link->prev == &head_ ? nullptr : link->prev; }

  // Appends an unlinked link at the tail.
  void Append(ListLink* link) {
    link->prev = head_.prev;
    link->next = &head_;
    head_.prev->next = link;
    head_.prev = link;
  }

 private:
  ListLink head_;
};

}  // namespace qe_ns
