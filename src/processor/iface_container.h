// Browsable containers: an object that holds other framework objects hands
// out iterators over them.  The paired iterator walks a standard map whose
// values are references; it keeps the map's begin and end from its creation,
// so the map must not change while the iterator is in use.
#pragma once

#include <cstdint>
#include <utility>

#include "processor/object.h"

namespace Processor {

// The place browser hands out its items by index; the media builder's
// products and product set are browsed with iterators.  Each answers the
// other operation with nothing.
class IfaceContainer : public Interface {
public:
    static constexpr uint32_t kInterfaceId = 0xA0122E10;
    using Bases = InterfaceBases<Interface>;
    virtual AutoRef<Interface> GetItem(uint32_t index) = 0;
    // A new iterator owned by the caller over what the container holds below
    // `parent` (null: its top level); null when there is nothing to browse.
    virtual InterfaceIterator* GetIterator(Interface* parent) { return nullptr; }
};

// Iterator over [begin, end) of a map; `Face` turns a map value into a new
// reference to its object's interface (null for an empty value).
template <typename ConstIterator, typename Face>
class PairedStlIterator : public InterfaceIterator {
public:
    PairedStlIterator(ConstIterator begin, ConstIterator end, Face face = Face())
        : current_(begin), begin_(begin), end_(end), face_(std::move(face)) {}

    bool Prev() override {
        if (current_ == begin_) return false;
        --current_;
        return true;
    }
    bool Next() override {
        if (current_ == end_) return false;
        ++current_;
        return true;
    }
    bool IsValid() override { return current_ != end_; }
    AutoRef<Interface> Current() override {
        if (current_ == end_) return AutoRef<Interface>();
        return face_(current_->second);
    }

private:
    ConstIterator current_;
    ConstIterator begin_;
    ConstIterator end_;
    Face face_;
};

template <typename Map, typename Face>
InterfaceIterator* NewPairedIterator(const Map& map, Face face) {
    return new PairedStlIterator<typename Map::const_iterator, Face>(map.begin(), map.end(), std::move(face));
}

// Answers a query for exactly I's id with the face I of `self`.
template <typename I, typename Self>
bool AnswerFace(Self* self, uint32_t id, InterfaceEntry& out) {
    if (id != I::kInterfaceId) return false;
    Interface* p = AsInterface<I>(static_cast<I*>(self));
    static_cast<RefObject*>(p)->AddRef();
    out = InterfaceEntry(p, InterfaceMetaClass<I>::Instance());
    return true;
}

// A new reference to the object behind an interface reference, as the
// iterators hand it out.
template <typename I>
AutoRef<Interface> InterfaceOf(I* p) {
    if (!p) return AutoRef<Interface>();
    Interface* face = AsInterface<I>(p);
    static_cast<RefObject*>(face)->AddRef();
    return AutoRef<Interface>(face);
}

// The interface I of the object behind `p`, by a query; null when the object
// does not answer.
template <typename I>
AutoRef<I> InterfaceCast(Interface* p) {
    if (!p) return AutoRef<I>();
    InterfaceEntry e;
    p->QueryInterface(e, I::kInterfaceId);
    if (e.IsEmpty()) return AutoRef<I>();
    if (e.Meta() && e.Meta()->GetInterfaceId() != I::kInterfaceId) {
        InterfaceEntry wrapped;
        e.Meta()->Make(wrapped, I::kInterfaceId, e.Pointer());
        return AutoRef<I>(FromInterface<I>(wrapped.Detach()));
    }
    return AutoRef<I>(FromInterface<I>(e.Detach()));
}
template <typename I, typename From>
AutoRef<I> InterfaceCast(const AutoRef<From>& p) {
    return InterfaceCast<I>(p ? AsInterface<From>(p.Get()) : nullptr);
}

}  // namespace Processor
