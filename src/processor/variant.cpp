// Processor::Variant: construction, copying, clearing and the string pool.
#include "processor/variant.h"

namespace Processor {

// ---- allocator ---------------------------------------------------------------------

Variant::Allocator::~Allocator() {
    while (freeStringCount_) delete freeStrings_[--freeStringCount_];
    while (freeIdentifierCount_) delete freeIdentifiers_[--freeIdentifierCount_];
}

AutoRef<Variant::Allocator> Variant::Allocator::Instance() { return Singleton<Allocator>::GetInstance(); }

// Takes a pooled string when there is one and overwrites its whole content, otherwise allocates.
// The result goes back through FreeString.
String* Variant::Allocator::NewString(const icu::UnicodeString& text) {
    AutoRef<Allocator> a = Instance();
    String* s = nullptr;
    if (a->freeStringCount_) {
        a->Enter();
        // The count is tested again after Enter because another thread may have taken the last
        // string since the first test.
        if (a->freeStringCount_) s = a->freeStrings_[--a->freeStringCount_];
        a->Leave();
    }
    if (!s) return new String(text);
    *s = text;
    return s;
}

std::string* Variant::Allocator::NewIdentifier(const std::string& text) {
    AutoRef<Allocator> a = Instance();
    std::string* s = nullptr;
    if (a->freeIdentifierCount_) {
        a->Enter();
        if (a->freeIdentifierCount_) s = a->freeIdentifiers_[--a->freeIdentifierCount_];
        a->Leave();
    }
    if (!s) return new std::string(text);
    *s = text;
    return s;
}

// Keeps up to ten strings for NewString: with nine pooled, this one goes into slot 9 and the next
// one is deleted.
void Variant::Allocator::FreeString(String* s) {
    if (!s) return;
    AutoRef<Allocator> a = Instance();
    if (a->freeStringCount_ < 10) {
        s->Clear();
        a->Enter();
        if (a->freeStringCount_ < 10) {
            a->freeStrings_[a->freeStringCount_++] = s;
            // The pool owns the string now; the null turns the delete below into a no-op.
            s = nullptr;
        }
        a->Leave();
    }
    delete s;
}

void Variant::Allocator::FreeIdentifier(std::string* s) {
    if (!s) return;
    AutoRef<Allocator> a = Instance();
    if (a->freeIdentifierCount_ < 10) {
        // Cleared before Enter, while the caller is still the sole owner, which keeps the locked
        // part short.
        s->clear();
        a->Enter();
        if (a->freeIdentifierCount_ < 10) {
            a->freeIdentifiers_[a->freeIdentifierCount_++] = s;
            s = nullptr;
        }
        a->Leave();
    }
    delete s;
}

// ---- construction --------------------------------------------------------------------

Variant::Variant(const icu::UnicodeString& text) : tag_(TEmpty) {
    payload_.u64 = 0;
    payload_.str = Allocator::NewString(text);
    // The tag is set only once the pointer is valid. Copying and Clear rely on this and use a
    // TString payload without a null check.
    tag_ = TString;
}

// A null text gives a TString variant holding an empty string, not an empty variant.
Variant::Variant(const char16_t* text) : Variant(String(text)) {}

Variant::Variant(const char* text) : Variant(String(text)) {}

Variant::Variant(AutoRef<Binary>&& block) noexcept : tag_(TEmpty) {
    payload_.u64 = 0;
    // The detached reference is not counted again; Clear releases it. TBinary is set only for a
    // non-null block, so later code needs no null check.
    if (Binary* b = block.Detach()) {
        payload_.bin = b;
        tag_ = TBinary;
    }
}

Variant::Variant(const std::string& identifier) : tag_(TEmpty) {
    payload_.u64 = 0;
    payload_.ident = Allocator::NewIdentifier(identifier);
    tag_ = TIdentifier;
}

// An error without a record still gets the tag TError, which is why copying and Clear test err for
// null.
Variant::Variant(const Common::Error& error) noexcept : tag_(TError) {
    payload_.u64 = 0;
    payload_.err = error.Record();
    if (payload_.err) Common::AddErrorRecordRef(payload_.err);
}

Variant::Variant(Interface* p, MetaClass* meta) noexcept : tag_(TInterface) {
    payload_.u64 = 0;
    payload_.entry.iface = p;
    payload_.entry.meta = meta;
    // A non-null p needs a non-null meta, because copying and Clear call through meta whenever
    // iface is set.
    if (p && meta) meta->AddRef(p);
}

// The payload is first copied bit for bit, which is enough for plain values. Strings and
// identifiers then get their own copy, while interfaces, blocks and error records are shared with
// one more reference.
Variant::Variant(const Variant& other) : payload_(other.payload_), tag_(other.tag_) {
    switch (tag_) {
    case TString:
        tag_ = TEmpty;
        payload_.str = Allocator::NewString(*other.payload_.str);
        tag_ = TString;
        break;
    case TIdentifier:
        tag_ = TEmpty;
        payload_.ident = Allocator::NewIdentifier(*other.payload_.ident);
        tag_ = TIdentifier;
        break;
    case TInterface:
        if (payload_.entry.iface) payload_.entry.meta->AddRef(payload_.entry.iface);
        break;
    case TBinary:
        payload_.bin->AddRef();
        break;
    case TError:
        if (payload_.err) Common::AddErrorRecordRef(payload_.err);
        break;
    default:
        break;
    }
}

// Gives back what the tag says is held, then resets to TEmpty, so a second call or the destructor
// finds nothing to release.
void Variant::Clear() noexcept {
    switch (tag_) {
    case TString:
        Allocator::FreeString(payload_.str);
        break;
    case TIdentifier:
        Allocator::FreeIdentifier(payload_.ident);
        break;
    case TInterface:
        if (payload_.entry.iface) payload_.entry.meta->Release(payload_.entry.iface);
        break;
    case TBinary:
        payload_.bin->Release();
        break;
    case TError:
        if (payload_.err) Common::ReleaseErrorRecord(payload_.err);
        break;
    default:
        break;
    }
    payload_.u64 = 0;
    // With 64-bit pointers u64 covers only iface, so meta needs its own reset.
    payload_.entry.meta = nullptr;
    tag_ = TEmpty;
}

}  // namespace Processor
