// The framework's tagged value.
#pragma once

#include <cstdint>
#include <string>

#include "common/error.h"
#include "processor/object.h"
#include "processor/singleton.h"
#include "processor/string.h"

namespace Processor {

class Variant {
public:
    enum Type : int32_t {
        TDate = 0,
        TDouble = 1,
        TLong = 2,
        TULong = 3,
        TString = 4,
        TLong64 = 5,
        TULong64 = 6,
        TInterface = 7,
        TBinary = 8,
        TIdentifier = 9,
        TBool = 10,
        TVariant = 11,
        TError = 12,
        TEmpty = 13,
    };

    // Raised by every type check and conversion.
    class Error : public Common::Error {
    public:
        explicit Error(const Common::Error& e) : Common::Error(e) {}
    };

    // The pool the variant strings come from (a process-wide singleton).
    class Allocator : public RefObject, public ProtectedObject {
    public:
        ~Allocator() override;
        static AutoRef<Allocator> Instance();

        static String* NewString(const icu::UnicodeString& text);
        static std::string* NewIdentifier(const std::string& text);
        static void FreeString(String* s);
        static void FreeIdentifier(std::string* s);

        uint32_t FreeStringCount() const { return freeStringCount_; }
        uint32_t FreeIdentifierCount() const { return freeIdentifierCount_; }

    private:
        uint32_t freeStringCount_ = 0;
        uint32_t freeIdentifierCount_ = 0;
        String* freeStrings_[10] = {};
        std::string* freeIdentifiers_[10] = {};
    };

    // A date: milliseconds since 1970-01-01 00:00:00 UTC.
    struct Date {
        double milliseconds;
        static Date FromSeconds(int64_t seconds) { return Date{double(seconds) * 1000.0}; }
        int64_t Seconds() const { return int64_t(milliseconds / 1000.0); }
    };

    Variant() noexcept : tag_(TEmpty) { payload_.u64 = 0; }
    Variant(Date date) noexcept : tag_(TDate) { payload_.dbl = date.milliseconds; }
    Variant(double value) noexcept : tag_(TDouble) { payload_.dbl = value; }
    Variant(int32_t value) noexcept : tag_(TLong) {
        payload_.u64 = 0;
        payload_.words.value = uint32_t(value);
    }
    Variant(uint32_t value) noexcept : tag_(TULong) {
        payload_.u64 = 0;
        payload_.words.value = value;
    }
    Variant(const icu::UnicodeString& text);
    Variant(const char16_t* text);
    Variant(const char* text);   // widened byte by byte
    Variant(int64_t value) noexcept : tag_(TLong64) { payload_.i64 = value; }
    Variant(uint64_t value) noexcept : tag_(TULong64) { payload_.u64 = value; }
    // Takes over the holder's reference; a null holder gives the empty variant.
    Variant(AutoRef<Binary>&& block) noexcept;
    Variant(const std::string& identifier);
    Variant(bool value) noexcept : tag_(TBool) {
        payload_.u64 = 0;
        payload_.b = value;
    }
    Variant(const Common::Error& error) noexcept;
    // An interface reference (a reference is added through the meta-class).
    Variant(Interface* p, MetaClass* meta) noexcept;
    template <typename I>
    static Variant FromInterface(I* p) {
        return Variant(AsInterface<I>(p), InterfaceMetaClass<I>::Instance());
    }

    Variant(const Variant& other);
    Variant(Variant&& other) noexcept : payload_(other.payload_), tag_(other.tag_) {
        other.tag_ = TEmpty;
        other.payload_.u64 = 0;
    }
    Variant& operator=(const Variant& other) {
        if (this != &other) {
            Variant copy(other);
            Clear();
            Swap(copy);
        }
        return *this;
    }
    Variant& operator=(Variant&& other) noexcept {
        if (this != &other) {
            Clear();
            Swap(other);
        }
        return *this;
    }
    ~Variant() { Clear(); }

    void Clear() noexcept;
    void Swap(Variant& other) noexcept {
        std::swap(payload_, other.payload_);
        std::swap(tag_, other.tag_);
    }

    int32_t GetType() const noexcept { return tag_; }
    bool IsEmpty() const noexcept { return tag_ == TEmpty; }

    // ---- type names, checks, typed access -------------------------------------
    static std::string GetTypeName(int32_t tag);
    void CheckType(int32_t expected) const;

    Date GetDate() const;
    double GetDouble() const;
    int32_t GetLong() const;
    uint32_t GetULong() const;
    const String& GetString() const;
    int64_t GetLong64() const;
    uint64_t GetULong64() const;
    const std::string& GetIdentifier() const;
    bool GetBool() const;
    AutoRef<Binary> GetBinary() const;
    AutoRef<Interface> GetInterface() const;
    Common::Error AsError() const;

    // ---- conversions ------------------------------------------------------------
    int32_t AsInt32() const;
    int64_t AsInt64() const;
    double AsDouble() const;
    bool AsBool() const;
    String AsString() const;
    std::string AsStdString() const;
    AutoRef<Binary> AsBinary() const;

    // Raw words (the 8-byte payload, value word first).
    uint32_t ValueWord() const noexcept { return payload_.words.value; }
    uint32_t AuxWord() const noexcept { return payload_.words.aux; }
    Interface* InterfacePointer() const noexcept { return tag_ == TInterface ? payload_.entry.iface : nullptr; }
    MetaClass* InterfaceMeta() const noexcept { return tag_ == TInterface ? payload_.entry.meta : nullptr; }

private:
    // In the 32-bit program these are three 32-bit words: value, auxiliary
    // word (the two together the 8-byte payload), tag.  With 64-bit pointers
    // the pointer members widen the payload.  The 64-bit members must not
    // raise the payload's alignment above 4 (that would pad the 32-bit
    // program's value to 16 bytes).
#pragma pack(push, 4)
    union Payload {
        struct {
            uint32_t value;
            uint32_t aux;
        } words;
        double dbl;
        int64_t i64;
        uint64_t u64;
        bool b;
        String* str;
        std::string* ident;
        Binary* bin;
        Common::ErrorRecord* err;
        struct {
            Interface* iface;
            MetaClass* meta;
        } entry;
    } payload_;
#pragma pack(pop)
    int32_t tag_;
};

static_assert(sizeof(void*) != 4 || sizeof(Variant) == 12, "three 32-bit words in the 32-bit program");

// The value-provider interface that a framework object may offer so that a
// tag-7 variant converts to a number or a text.
class ValueProvider : public Interface {
public:
    static constexpr uint32_t kInterfaceId = 0xA8C08C89;
    using Bases = InterfaceBases<Interface>;
    virtual void ProvideValue(Variant& out, int32_t requestedTag) = 0;
};

// ---- formatting shortcuts ---------------------------------------------------------

// {n} placeholders of `pattern` replaced by the arguments' texts.
#undef FormatMessage   // windows.h's macro must not rename the framework's formatter
void FormatMessage(String& out, const String& pattern, const Variant* arguments, int32_t count);
void FormatMessage(String& out, const String& pattern, const Variant& a0);
void FormatMessage(String& out, const String& pattern, const Variant& a0, const Variant& a1);
void FormatError(String& out, const Common::Error& error);
void FormatNumber(String& out, uint32_t kind, const Variant& value);

// Replaceable services of the neighbouring formats (message, error, date
// and size formats).  Null restores the built-in fallback.
using MessageFormatter = void (*)(String& out, const String& pattern, const Variant* arguments, int32_t count);
using ErrorFormatter = void (*)(String& out, const Common::Error& error);
using DateFormatter = void (*)(String& out, double milliseconds);
using SizeParser = bool (*)(const String& text, double& value, int32_t& consumed);
void SetMessageFormatter(MessageFormatter f);
void SetErrorFormatter(ErrorFormatter f);
void SetDateFormatter(DateFormatter f);
void SetSizeParser(SizeParser f);

// Base64 (standard alphabet, "=" padding).
String Base64Encode(const uint8_t* bytes, uint32_t size);
// Decodes into `out` (room for length / 4 * 3 bytes); false on invalid text.
bool Base64Decode(const char16_t* text, int32_t length, uint8_t* out, uint32_t capacity, uint32_t& written);

}  // namespace Processor
