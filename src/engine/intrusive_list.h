// Intrusive doubly linked lists: the owner keeps the head (first, last),
// each element its own next and previous links.  Walks go first to last;
// deleting goes last to first.
#pragma once

#include <cstddef>

namespace Engine {

template <class T>
struct ListLinks {
    T* next = nullptr;
    T* prev = nullptr;
};

template <class T, ListLinks<T> T::*Links>
class IntrusiveList {
public:
    IntrusiveList() = default;
    IntrusiveList(const IntrusiveList&) = delete;
    IntrusiveList& operator=(const IntrusiveList&) = delete;

    T* First() const { return first_; }
    T* Last() const { return last_; }
    bool Empty() const { return first_ == nullptr; }
    static T* Next(const T* element) { return (element->*Links).next; }
    static T* Prev(const T* element) { return (element->*Links).prev; }

    void Append(T* element) { InsertAfter(last_, element); }
    void PushFront(T* element) { InsertAfter(nullptr, element); }

    // Inserts behind `after`, or at the front when `after` is null.
    void InsertAfter(T* after, T* element) {
        ListLinks<T>& links = element->*Links;
        links.prev = after;
        links.next = after ? (after->*Links).next : first_;
        if (links.next) (links.next->*Links).prev = element;
        else last_ = element;
        if (after) (after->*Links).next = element;
        else first_ = element;
    }

    // Takes an element out; an element that is not in this list is left
    // alone.  Afterwards its links are null.
    bool Unlink(T* element) {
        ListLinks<T>& links = element->*Links;
        if (!Holds(element)) return false;
        if (links.prev) (links.prev->*Links).next = links.next;
        else first_ = links.next;
        if (links.next) (links.next->*Links).prev = links.prev;
        else last_ = links.prev;
        links.next = links.prev = nullptr;
        return true;
    }

    bool Holds(const T* element) const {
        const ListLinks<T>& links = element->*Links;
        if (!links.prev && first_ != element) return false;
        if (!links.next && last_ != element) return false;
        if (links.prev && (links.prev->*Links).next != element) return false;
        if (links.next && (links.next->*Links).prev != element) return false;
        return true;
    }

    // Unlinks and deletes every element, the last first.
    void DeleteAll() {
        while (T* element = last_) {
            Unlink(element);
            delete element;
        }
    }

    // Unlinks every element without deleting it.
    void Clear() {
        while (T* element = last_) Unlink(element);
    }

    size_t Count() const {
        size_t n = 0;
        for (T* e = first_; e; e = (e->*Links).next) ++n;
        return n;
    }

private:
    T* first_ = nullptr;
    T* last_ = nullptr;
};

}  // namespace Engine
