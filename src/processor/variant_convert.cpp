// Variant type names, checks, typed access and conversions; the formatter
// holder and the formatting shortcuts.
#include <cmath>
#include <cstring>
#include <memory>

#include <unicode/uchar.h>

#include "common/message_catalog.h"
#include "processor/enum_table.h"
#include "processor/number_format.h"
#include "processor/variant.h"

// The framework's FormatMessage, not the name windows.h turns into FormatMessageW
// (a batch of the Windows build may carry that macro from an earlier file).
#undef FormatMessage

// Turns a Variant into text, numbers, booleans or bytes, and holds the message formatting and
// base64 code this needs. The Get accessors demand an exact tag through CheckType, while the As
// conversions switch on the tag: text is parsed by TextToNumber, an interface is asked through
// Provide, and numbers become text through the shared formatter holder. A conversion with no route
// ends in RaiseConversion, which itself formats a message, so the built-in formatter must not
// start conversions that can raise. Four hook pointers, read at the moment of use, replace or
// extend parts of the formatting and parsing.
#define WZT_SOURCE_ID 0x511E870E

namespace Processor {

namespace {

// The formatters the conversions use: hexadecimal, decimal, locale numbers.
class FormatersHolder : public RefObject {
public:
    FormatersHolder()
        : hex(NewNumberFormat(1)), decimal(NewNumberFormat(2)), locale(NewNumberFormat(0)) {}
    ~FormatersHolder() override {
        locale.reset();
        decimal.reset();
        hex.reset();
    }
    std::unique_ptr<NumberFormat> hex;
    std::unique_ptr<NumberFormat> decimal;
    std::unique_ptr<NumberFormat> locale;
};

AutoRef<FormatersHolder> Formatters() { return Singleton<FormatersHolder>::GetInstance(); }

// A null hook selects the built-in behaviour: messages go to BuiltInFormat, errors give their own
// text, dates print as seconds, and numbers in text must parse as plain decimals.
MessageFormatter g_messageFormatter = nullptr;
ErrorFormatter g_errorFormatter = nullptr;
DateFormatter g_dateFormatter = nullptr;
SizeParser g_sizeParser = nullptr;

// The message takes the source type name as {0}, the value as {1} and the target type name as {2}.
// The source tag is passed apart from the value because callers that widen an identifier report it
// as a string.
[[noreturn]] void RaiseConversion(const Variant& source, int32_t sourceTag, int32_t targetTag) {
    Variant args[3] = {Variant(Variant::GetTypeName(sourceTag)), source, Variant(Variant::GetTypeName(targetTag))};
    String text;
    FormatMessage(text, String(Common::MessageText(1109)), args, 3);
    std::u16string t = text.ToU16();
    throw Variant::Error(Common::Error(0x2A7A70F8, WZT_SOURCE_ID, 0x000F0001, t.c_str()));
}

// Truncation toward zero; outside the signed 64-bit range, or NaN, gives
// 0x8000000000000000.
int64_t Truncate(double d) {
    // The test is negated so that NaN, which fails both comparisons, takes the early return. The
    // upper bound is strict because 2^63 itself does not fit, and casting an out-of-range double
    // to an integer is undefined. For example, -2.7 gives -2 and 1e19 gives INT64_MIN.
    if (!(d >= -9223372036854775808.0 && d < 9223372036854775808.0)) return INT64_MIN;
    return int64_t(d);
}

String Widen(const std::string& s) { return String(WidenBytes(s.data(), s.size())); }

String Trimmed(const String& text) {
    String copy(text);
    copy.trim();
    return copy;
}

// Accepts text only if, once trimmed, it starts with a digit and one of the two parsers consumes
// all of it; "-5" and ".5" are refused before parsing. The output is written only on success.
bool TextToNumber(const String& text, double& value) {
    String t = Trimmed(text);
    if (t.isEmpty() || t.charAt(0) < u'0' || t.charAt(0) > u'9') return false;
    AutoRef<FormatersHolder> f = Formatters();
    int32_t consumed = 0;
    double v = f->decimal->Parse(t, &consumed);
    if (consumed == t.length()) {
        value = v;
        return true;
    }
    if (g_sizeParser) {
        consumed = 0;
        if (g_sizeParser(t, v, consumed) && consumed == t.length()) {
            value = v;
            return true;
        }
    }
    return false;
}

constexpr double kEpsilon = 2.220446049250313e-16;   // 2^-52

// Tries the fixed words first, ignoring case, then a number. The words are compared untrimmed
// while TextToNumber trims, so " 1 " is true by the number route and " true " raises. "0.0" gives
// false and "2" gives true.
bool TextToBool(const String& text, const Variant& source) {
    static const struct {
        const char16_t* word;
        bool value;
    } words[] = {{u"true", true}, {u"false", false}, {u"1", true}, {u"0", false}, {u"on", true}, {u"off", false}};
    for (const auto& w : words)
        if (text.caseCompare(icu::UnicodeString(w.word), U_FOLD_CASE_DEFAULT) == 0) return w.value;
    double v;
    if (TextToNumber(text, v)) return std::fabs(v) > kEpsilon;
    (void)source;
    RaiseConversion(Variant(text), Variant::TString, Variant::TBool);
}

double TextToDoubleOrRaise(const String& text, const Variant& source, int32_t sourceTag, int32_t target) {
    double v;
    if (!TextToNumber(text, v)) RaiseConversion(source, sourceTag, target);
    return v;
}

// Numbers, booleans and dates as text: `wide` chooses the 64-bit form.
String FormatValue(const Variant& v, bool wide) {
    String out;
    if (v.GetType() == Variant::TDate) {
        double ms = v.GetDate().milliseconds;
        // A zero date gives empty text, which AppendArgument then replaces with its marker for
        // unknown values.
        if (ms == 0.0) return out;
        if (g_dateFormatter) {
            g_dateFormatter(out, ms);
        } else {
            // Without the date format: the seconds since 1970.
            out = String(FormatDecimal64W(uint64_t(Truncate(ms / 1000.0))));
        }
        return out;
    }
    if (v.GetType() == Variant::TBool) return String(v.GetBool() ? u"true" : u"false");
    AutoRef<FormatersHolder> f = Formatters();
    (wide ? f->decimal : f->locale)->Format(out, v, 0);
    return out;
}

// The value provider of a tag-7 variant asked for `tag`.
Variant Provide(const Variant& v, int32_t tag) {
    // The callers read the result with the accessor of the tag they asked for, so a provider that
    // answers with another type ends in the CheckType error instead of a further conversion.
    Interface* p = v.InterfacePointer();
    if (!p) RaiseConversion(v, Variant::TInterface, tag);
    InterfaceEntry e;
    // No query is needed when the stored metadata already describes the ValueProvider interface,
    // but a reference is still added for the entry built here.
    if (v.InterfaceMeta()->GetInterfaceId() == ValueProvider::kInterfaceId) {
        v.InterfaceMeta()->AddRef(p);
        e = InterfaceEntry(p, v.InterfaceMeta());
    } else {
        p->QueryInterface(e, ValueProvider::kInterfaceId);
    }
    if (e.IsEmpty()) RaiseConversion(v, Variant::TInterface, tag);
    Variant out;
    static_cast<ValueProvider*>(e.Pointer())->ProvideValue(out, tag);
    return out;
}

// ---- the built-in placeholder filler ----------------------------------------------------

void AppendArgument(String& out, const Variant& a) {
    // Each case reads the argument through the accessor for its own tag, so CheckType cannot raise
    // while an error message is being built. Interfaces print a marker instead of asking their
    // provider, which could raise again.
    switch (a.GetType()) {
    case Variant::TString:
        out += a.GetString();
        break;
    case Variant::TIdentifier:
        out += icu::UnicodeString(a.GetIdentifier().c_str(), static_cast<const char*>(nullptr));   // default converter
        break;
    case Variant::TBool:
        out += a.GetBool() ? u"true" : u"false";
        break;
    case Variant::TBinary:
        out += u"<binary data>";
        break;
    case Variant::TEmpty:
        out += u"<void>";
        break;
    case Variant::TError: {
        // FormatError clears its output first, so it gets its own string; passing out would erase
        // the text gathered so far.
        String t;
        FormatError(t, a.AsError());
        out += t;
        break;
    }
    case Variant::TInterface:
        out += u"<unknown interface>";
        break;
    case Variant::TDate:
    case Variant::TDouble:
    case Variant::TLong:
    case Variant::TULong:
    case Variant::TLong64:
    case Variant::TULong64: {
        String t;
        if (a.GetType() == Variant::TDate) {
            t = FormatValue(a, false);
        } else {
            AutoRef<FormatersHolder> f = Formatters();
            f->locale->Format(t, a, 0);
        }
        out += t.isEmpty() ? String(u"<unknown>") : t;
        break;
    }
    default:
        out += u"<unknown>";
        break;
    }
}

// Copies the pattern and replaces {n} with argument n. With the single argument "a", the pattern
// "{0} of {1}" gives "a of {1}", since a placeholder without an argument is copied as written.
// Inserted text goes straight to the output and is not scanned for placeholders.
void BuiltInFormat(String& out, const String& pattern, const Variant* args, int32_t count) {
    int32_t n = pattern.length();
    for (int32_t i = 0; i < n;) {
        char16_t c = pattern.charAt(i);
        if (c == u'{') {
            int32_t j = i + 1;
            int64_t index = 0;
            bool digits = false;
            while (j < n && pattern.charAt(j) >= u'0' && pattern.charAt(j) <= u'9') {
                // The index stops growing once it reaches 1000000, so a long run of digits cannot
                // overflow it; the remaining digits are still skipped.
                if (index < 1000000) index = index * 10 + (pattern.charAt(j) - u'0');
                ++j;
                digits = true;
            }
            if (digits && j < n && pattern.charAt(j) == u'}') {
                if (index < count) {
                    AppendArgument(out, args[index]);
                } else {
                    out += icu::UnicodeString(pattern, i, j + 1 - i);
                }
                i = j + 1;
                continue;
            }
        }
        // A brace that opens no complete placeholder, as in "{}" or "{x}", arrives here and is
        // copied like an ordinary character.
        out += c;
        ++i;
    }
}

}  // namespace

// ---- type names and typed access ----------------------------------------------------------

std::string Variant::GetTypeName(int32_t tag) { return TypeEnumTable().NameOf(tag); }

// No conversion is tried, so a TLong value fails a check for TLong64. The message takes the
// expected type as {0}, the actual type as {1} and the value as {2}.
void Variant::CheckType(int32_t expected) const {
    if (tag_ == expected) return;
    Variant args[3] = {Variant(GetTypeName(expected)), Variant(GetTypeName(tag_)), *this};
    String text;
    FormatMessage(text, String(Common::MessageText(1111)), args, 3);
    std::u16string t = text.ToU16();
    throw Error(Common::Error(0x2A7A70FF, WZT_SOURCE_ID, 0x000F0002, t.c_str()));
}

Variant::Date Variant::GetDate() const {
    CheckType(TDate);
    return Date{payload_.dbl};
}
double Variant::GetDouble() const {
    CheckType(TDouble);
    return payload_.dbl;
}
int32_t Variant::GetLong() const {
    CheckType(TLong);
    return int32_t(payload_.words.value);
}
uint32_t Variant::GetULong() const {
    CheckType(TULong);
    return payload_.words.value;
}
const String& Variant::GetString() const {
    CheckType(TString);
    return *payload_.str;
}
int64_t Variant::GetLong64() const {
    CheckType(TLong64);
    return payload_.i64;
}
uint64_t Variant::GetULong64() const {
    CheckType(TULong64);
    return payload_.u64;
}
const std::string& Variant::GetIdentifier() const {
    CheckType(TIdentifier);
    return *payload_.ident;
}
bool Variant::GetBool() const {
    CheckType(TBool);
    return payload_.b;
}
AutoRef<Binary> Variant::GetBinary() const {
    CheckType(TBinary);
    AutoRef<Binary> b;
    b.Attach(payload_.bin);
    return b;
}
// Unlike the other accessors, this one accepts an empty variant, for which it gives a null
// reference, as it does for an interface variant with no pointer.
AutoRef<Interface> Variant::GetInterface() const {
    AutoRef<Interface> r;
    if (tag_ == TEmpty) return r;
    CheckType(TInterface);
    if (payload_.entry.iface) {
        RefObject* object = payload_.entry.meta->ToRefObject(payload_.entry.iface);
        object->AddRef();
        r = AutoRef<Interface>(payload_.entry.iface);
    }
    return r;
}
Common::Error Variant::AsError() const {
    CheckType(TError);
    if (!payload_.err) return Common::Error();
    return Common::Error(payload_.err);
}

// ---- conversions ------------------------------------------------------------------------------

int32_t Variant::AsInt32() const {
    // Numbers that do not fit wrap instead of raising: the casts keep the low 32 bits of the
    // truncated value, so 3000000000.0 gives -1294967296 and 4294967297.0 gives 1. A date is
    // divided down from milliseconds to whole seconds. Empty, binary and error values raise.
    switch (tag_) {
    case TDate:
        return int32_t(uint32_t(uint64_t(Truncate(payload_.dbl / 1000.0))));
    case TDouble:
        return int32_t(uint32_t(uint64_t(Truncate(payload_.dbl))));
    case TLong:
    case TULong:
    case TLong64:
    case TULong64:
        return int32_t(payload_.words.value);
    case TString:
        return int32_t(uint32_t(uint64_t(Truncate(TextToDoubleOrRaise(*payload_.str, *this, TString, TLong)))));
    case TIdentifier:
        return int32_t(uint32_t(
            uint64_t(Truncate(TextToDoubleOrRaise(Widen(*payload_.ident), *this, TString, TLong)))));
    case TInterface:
        return Provide(*this, TLong).GetLong();
    case TBool:
        return payload_.b ? 1 : 0;
    default:
        RaiseConversion(*this, tag_, TLong);
    }
}

int64_t Variant::AsInt64() const {
    switch (tag_) {
    case TDate:
        return Truncate(payload_.dbl / 1000.0);
    case TDouble:
        return Truncate(payload_.dbl);
    case TLong:
        return int64_t(int32_t(payload_.words.value));
    case TULong:
        return int64_t(payload_.words.value);
    case TLong64:
    case TULong64:
        // An unsigned value above INT64_MAX is reinterpreted, so 2^64 - 1 gives -1.
        return payload_.i64;
    case TString:
        return Truncate(TextToDoubleOrRaise(*payload_.str, *this, TString, TLong64));
    case TIdentifier:
        return Truncate(TextToDoubleOrRaise(Widen(*payload_.ident), *this, TString, TLong64));
    case TInterface:
        return Provide(*this, TLong64).GetLong64();
    case TBool:
        return payload_.b ? 1 : 0;
    default:
        RaiseConversion(*this, tag_, TLong64);
    }
}

// A date yields its raw milliseconds here, while AsInt32 and AsInt64 divide by 1000: a date of
// 1500 ms gives 1500.0 here and 1 there. Integers beyond 2^53 may be rounded.
double Variant::AsDouble() const {
    switch (tag_) {
    case TDate:
    case TDouble:
        return payload_.dbl;
    case TLong:
        return double(int32_t(payload_.words.value));
    case TULong:
        return double(payload_.words.value);
    case TLong64:
        return double(payload_.i64);
    case TULong64:
        return double(payload_.u64);
    case TString:
        return TextToDoubleOrRaise(*payload_.str, *this, TString, TDouble);
    case TIdentifier:
        return TextToDoubleOrRaise(Widen(*payload_.ident), *this, TString, TDouble);
    case TInterface:
        return Provide(*this, TDouble).GetDouble();
    case TBool:
        return payload_.b ? 1.0 : 0.0;
    default:
        RaiseConversion(*this, tag_, TDouble);
    }
}

// A date is true even at 0 ms, and an interface is true when its pointer is set, without asking
// its provider. A NaN double is false, as it fails both comparisons.
bool Variant::AsBool() const {
    switch (tag_) {
    case TDate:
        return true;
    case TDouble:
        return payload_.dbl > kEpsilon || payload_.dbl < -kEpsilon;
    case TLong:
    case TULong:
        return payload_.words.value != 0;
    case TLong64:
    case TULong64:
        return payload_.u64 != 0;
    case TInterface:
        return payload_.entry.iface != nullptr;
    case TString:
        return TextToBool(*payload_.str, *this);
    case TIdentifier:
        return TextToBool(Widen(*payload_.ident), *this);
    case TBool:
        return payload_.b;
    case TEmpty:
        return false;
    default:
        RaiseConversion(*this, tag_, TBool);
    }
}

String Variant::AsString() const {
    switch (tag_) {
    case TDate:
    case TDouble:
    case TLong:
    case TULong:
    case TBool:
        return FormatValue(*this, false);
    case TLong64:
    case TULong64:
        return FormatValue(*this, true);
    case TString:
        return *payload_.str;
    case TInterface:
        return Provide(*this, TString).GetString();
    case TBinary:
        return Base64Encode(payload_.bin->Data(), payload_.bin->Size());
    case TIdentifier:
        return Widen(*payload_.ident);
    case TEmpty:
        return String();
    default:
        RaiseConversion(*this, tag_, TString);
    }
}

// Binary data comes out as raw bytes here, not as the base64 text AsString gives, and an interface
// is asked for an identifier rather than a string.
std::string Variant::AsStdString() const {
    switch (tag_) {
    case TDate:
    case TDouble:
    case TLong:
    case TULong:
    case TBool:
    case TLong64:
    case TULong64:
    case TString: {
        String s = tag_ == TString ? *payload_.str : FormatValue(*this, tag_ == TLong64 || tag_ == TULong64);
        return NarrowUnits(s.getBuffer(), size_t(s.length()));
    }
    case TInterface:
        return Provide(*this, TIdentifier).GetIdentifier();
    case TBinary:
        return std::string(reinterpret_cast<const char*>(payload_.bin->Data()), payload_.bin->Size());
    case TIdentifier:
        return *payload_.ident;
    case TEmpty:
        return std::string();
    default:
        RaiseConversion(*this, tag_, TIdentifier);
    }
}

AutoRef<Binary> Variant::AsBinary() const {
    switch (tag_) {
    case TString: {
        const String& s = *payload_.str;
        // Four characters give at most three bytes, so this is an upper bound; white space and
        // padding make the real size smaller. "TQ==" gets room for 3 bytes, and Shrink then cuts
        // the block to the 1 byte written.
        uint32_t capacity = uint32_t(s.length()) / 4 * 3;
        AutoRef<Binary> block = Binary::Create(capacity);
        if (s.isEmpty()) return block;
        uint32_t written = 0;
        if (!Base64Decode(s.getBuffer(), s.length(), block->Data(), capacity, written))
            RaiseConversion(*this, TString, TBinary);
        block->Shrink(written);
        return block;
    }
    case TBinary:
        return GetBinary();
    case TIdentifier: {
        const std::string& s = *payload_.ident;
        // An identifier is taken byte for byte, with no base64 decoding, unlike a string.
        AutoRef<Binary> block = Binary::Create(uint32_t(s.size()));
        if (!s.empty()) std::memcpy(block->Data(), s.data(), s.size());
        return block;
    }
    case TEmpty:
        return AutoRef<Binary>();
    default:
        RaiseConversion(*this, tag_, TBinary);
    }
}

// ---- formatting shortcuts -------------------------------------------------------------------

void FormatMessage(String& out, const String& pattern, const Variant* arguments, int32_t count) {
    // The output is emptied before the pattern is read, so the pattern must not be the same String
    // object as out.
    out.Clear();
    if (g_messageFormatter) {
        g_messageFormatter(out, pattern, arguments, count);
    } else {
        BuiltInFormat(out, pattern, arguments, count);
    }
}

void FormatMessage(String& out, const String& pattern, const Variant& a0) { FormatMessage(out, pattern, &a0, 1); }

void FormatMessage(String& out, const String& pattern, const Variant& a0, const Variant& a1) {
    Variant args[2] = {a0, a1};
    FormatMessage(out, pattern, args, 2);
}

void FormatError(String& out, const Common::Error& error) {
    out.Clear();
    if (g_errorFormatter) {
        g_errorFormatter(out, error);
        return;
    }
    out = String(error.GetText());
}

void FormatNumber(String& out, uint32_t kind, const Variant& value) {
    out.Clear();
    std::unique_ptr<NumberFormat> f(NewNumberFormat(kind));
    if (f) f->Format(out, value, 0);
}

// Setting null brings back the built-in behaviour. The hooks are plain globals with no locking, so
// set them before other threads format or convert.
void SetMessageFormatter(MessageFormatter f) { g_messageFormatter = f; }
void SetErrorFormatter(ErrorFormatter f) { g_errorFormatter = f; }
void SetDateFormatter(DateFormatter f) { g_dateFormatter = f; }
void SetSizeParser(SizeParser f) { g_sizeParser = f; }

// ---- base64 -------------------------------------------------------------------------------------

namespace {
const char kBase64Alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

int SextetOf(char16_t c) {
    if (c >= u'A' && c <= u'Z') return c - u'A';
    if (c >= u'a' && c <= u'z') return c - u'a' + 26;
    if (c >= u'0' && c <= u'9') return c - u'0' + 52;
    if (c == u'+') return 62;
    if (c == u'/') return 63;
    return -1;
}
bool IsSkipped(char16_t c) { return c == u'\t' || c == u'\n' || c == u'\r' || c == u' '; }
}  // namespace

// Works on 24-bit groups: the bytes of "Man" form 0x4D616E, whose 6-bit parts 19, 22, 5 and 46
// give "TWFu". One byte left over gives two characters and two pad signs, so "M" becomes "TQ==";
// two bytes give three characters and one pad sign, so "Ma" becomes "TWE=".
String Base64Encode(const uint8_t* bytes, uint32_t size) {
    std::u16string out;
    out.reserve((size_t(size) + 2) / 3 * 4);
    uint32_t i = 0;
    for (; i + 3 <= size; i += 3) {
        uint32_t v = (uint32_t(bytes[i]) << 16) | (uint32_t(bytes[i + 1]) << 8) | bytes[i + 2];
        for (int k = 3; k >= 0; --k) out.push_back(char16_t(kBase64Alphabet[(v >> (6 * k)) & 63]));
    }
    if (size - i == 1) {
        uint32_t v = uint32_t(bytes[i]) << 16;
        out.push_back(char16_t(kBase64Alphabet[(v >> 18) & 63]));
        out.push_back(char16_t(kBase64Alphabet[(v >> 12) & 63]));
        out += u"==";
    } else if (size - i == 2) {
        uint32_t v = (uint32_t(bytes[i]) << 16) | (uint32_t(bytes[i + 1]) << 8);
        out.push_back(char16_t(kBase64Alphabet[(v >> 18) & 63]));
        out.push_back(char16_t(kBase64Alphabet[(v >> 12) & 63]));
        out.push_back(char16_t(kBase64Alphabet[(v >> 6) & 63]));
        out += u"=";
    }
    return String(out);
}

// Tabs, line breaks and spaces may stand between characters, while other characters outside the
// alphabet, missing padding, or data after the padding give false. After a failure, out and
// written may hold the bytes decoded so far.
bool Base64Decode(const char16_t* text, int32_t length, uint8_t* out, uint32_t capacity, uint32_t& written) {
    written = 0;
    uint32_t acc = 0;
    int q = 0;
    auto emit = [&](uint8_t b) {
        if (written >= capacity) return false;
        out[written++] = b;
        return true;
    };
    int32_t i = 0;
    for (; i < length; ++i) {
        char16_t c = text[i];
        if (c > 127) return false;
        if (IsSkipped(c)) continue;
        if (c == u'=') {
            if (q == 2) {
                int32_t j = i + 1;
                while (j < length && IsSkipped(text[j])) ++j;
                if (j >= length || text[j] != u'=') return false;
                // Two characters hold 12 bits, of which the top 8 are the byte: for "TQ==" acc is
                // 1232, and 1232 >> 4 is 77, the letter M. The 4 spare bits are dropped.
                if (!emit(uint8_t(acc >> 4))) return false;
                i = j + 1;
            } else if (q == 3) {
                // Three characters hold 18 bits: for "TWE=" acc is 79236, which gives 77 from >>
                // 10 and 97 from the low byte of >> 2.
                if (!emit(uint8_t(acc >> 10)) || !emit(uint8_t(acc >> 2))) return false;
                i = i + 1;
            } else {
                return false;
            }
            for (; i < length; ++i)
                if (!IsSkipped(text[i])) return false;
            return true;
        }
        int s = SextetOf(c);
        if (s < 0) return false;
        acc = (acc << 6) | uint32_t(s);
        if (++q == 4) {
            if (!emit(uint8_t(acc >> 16)) || !emit(uint8_t(acc >> 8)) || !emit(uint8_t(acc))) return false;
            acc = 0;
            q = 0;
        }
    }
    // A group left incomplete without padding fails: "TWFu" ends with q at 0 and passes, while
    // "TQ" ends with q at 2.
    return q == 0;
}

}  // namespace Processor
