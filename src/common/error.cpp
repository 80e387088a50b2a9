// Common::Error and the record kinds of the platform layer.
#include "common/error.h"

#include <cstdlib>
#include <cstring>
#include <new>

#include "common/message_catalog.h"

#define WZT_SOURCE_ID 0x00C01101

namespace Common {

namespace {

// Counts units up to the NUL, without it; the text must not be null.
template <typename Char>
size_t TextLength(const Char* s) {
    size_t n = 0;
    while (s[n]) ++n;
    return n;
}

// Tells whether a text may be referenced in place instead of copied. The end address is outside
// the range, and while no catalog is loaded the answer is false, so texts are then copied.
bool IsCatalogText(const void* text) {
    const uint8_t* p = static_cast<const uint8_t*>(text);
    return g_CatalogBegin != nullptr && p >= g_CatalogBegin && p < g_CatalogEnd;
}

// ---- plain kinds ----------------------------------------------------------

void GetTextNone(const ErrorRecord*, WideString& out) { out.clear(); }

void GetTextNarrow(const ErrorRecord* r, WideString& out) {
    out.clear();
    // Read as unsigned so that a byte such as 0xE9 becomes unit 0x00E9 and is not sign-extended to
    // 0xFFE9.
    const auto* s = static_cast<const unsigned char*>(ErrorTextReference(r, r->text));
    if (!s) return;
    // Each byte becomes the UTF-16 unit of the same value.
    for (; *s; ++s) out.push_back(char16_t(*s));
}

void GetTextWide(const ErrorRecord* r, WideString& out) {
    out.clear();
    const auto* s = static_cast<const char16_t*>(ErrorTextReference(r, r->text));
    if (s) out.assign(s);
}

// The three plain kinds differ only in how they read the main text; none has parameters. Entries
// are positional: free, clone, main text, number, narrow text, wide text, parameter names.
const ErrorRecordKind kPlainKind = {FreeErrorRecordMemory, CloneErrorRecordBySize, GetTextNone,
                                    NoNumberParameter, NoTextParameterA, NoTextParameterW,
                                    NoParameterNames};
const ErrorRecordKind kNarrowKind = {FreeErrorRecordMemory, CloneErrorRecordBySize, GetTextNarrow,
                                     NoNumberParameter, NoTextParameterA, NoTextParameterW,
                                     NoParameterNames};
const ErrorRecordKind kWideKind = {FreeErrorRecordMemory, CloneErrorRecordBySize, GetTextWide,
                                   NoNumberParameter, NoTextParameterA, NoTextParameterW,
                                   NoParameterNames};

// ---- system error kind: the system code replaces the size -----------------

void SystemGetText(const ErrorRecord* r, WideString& out) { out = SystemErrorText(r->size); }

// The code is widened without a sign: 0x80070005 stays 0x80070005 in the 64-bit result.
uint64_t SystemGetNumber(const ErrorRecord* r, const char* name) {
    return name && std::strcmp(name, "code") == 0 ? uint64_t(r->size) : 0;
}

const char* SystemParameterNames(const ErrorRecord*) { return "code"; }

// Copies a fixed sizeof(ErrorRecord), because the size field of this kind holds the system code
// and cannot serve as a length. Count and cause follow the same rules as in
// CloneErrorRecordBySize.
ErrorRecord* SystemClone(const ErrorRecord* r) {
    void* mem = std::malloc(sizeof(ErrorRecord));
    if (!mem) return nullptr;
    std::memcpy(mem, r, sizeof(ErrorRecord));
    auto* copy = static_cast<ErrorRecord*>(mem);
    copy->count = 1;
    copy->cause = nullptr;
    return copy;
}

const ErrorRecordKind kSystemKind = {FreeErrorRecordMemory, SystemClone, SystemGetText,
                                     SystemGetNumber, NoTextParameterA, NoTextParameterW,
                                     SystemParameterNames};

// ---- NT status kind: text plus the number parameter "code" ----------------

struct NtStatusRecord {
    // First member, so that a pointer to the whole record is also a pointer to its common part.
    ErrorRecord base;
    uint32_t codeLow;
    uint32_t codeHigh;
};

uint64_t NtStatusGetNumber(const ErrorRecord* r, const char* name) {
    if (!name || std::strcmp(name, "code") != 0) return 0;
    const auto* nt = reinterpret_cast<const NtStatusRecord*>(r);
    return (uint64_t(nt->codeHigh) << 32) | nt->codeLow;
}

const char* NtStatusParameterNames(const ErrorRecord*) { return "code"; }

// The main text is read like that of the wide kind; only the number parameter and its name are
// added.
const ErrorRecordKind kNtStatusKind = {FreeErrorRecordMemory, CloneErrorRecordBySize, GetTextWide,
                                       NtStatusGetNumber, NoTextParameterA, NoTextParameterW,
                                       NtStatusParameterNames};

// The out-of-memory record: count starts at 1, so it is never freed.
ErrorRecord g_OutOfMemory = {1, kErrorOutOfMemory, nullptr, &kPlainKind, 0, 0,
                             uint32_t(sizeof(ErrorRecord)), 0};

// Site identifiers of the causes attached by the two Add...Cause operations.
constexpr uint32_t kWin32CauseSite = 1;
constexpr uint32_t kHResultCauseSite = 2;

}  // namespace

// ---- generic record operations --------------------------------------------

const void* ErrorTextReference(const ErrorRecord* record, uintptr_t ref) {
    if (ref == 0) return nullptr;
    if (ref < record->size) return reinterpret_cast<const uint8_t*>(record) + ref;
    return reinterpret_cast<const void*>(ref);
}

void FreeErrorRecordMemory(ErrorRecord* record) { std::free(record); }

// A plain byte copy is enough because texts inside the record are referred to by offset, which
// stays valid at the new address. The copy belongs to the caller with count 1. Its cause is
// cleared because no reference to the original's cause was taken.
ErrorRecord* CloneErrorRecordBySize(const ErrorRecord* record) {
    void* mem = std::malloc(record->size);
    if (!mem) return nullptr;
    std::memcpy(mem, record, record->size);
    auto* copy = static_cast<ErrorRecord*>(mem);
    copy->count = 1;
    copy->cause = nullptr;
    return copy;
}

uint64_t NoNumberParameter(const ErrorRecord*, const char*) { return 0; }
const char* NoTextParameterA(const ErrorRecord*, const char*) { return nullptr; }
const char16_t* NoTextParameterW(const ErrorRecord*, const char*) { return nullptr; }
const char* NoParameterNames(const ErrorRecord*) { return ""; }

// Works in two passes: the first adds up the memory needed, the second copies the texts behind the
// fixed part and stores their references. Both must treat null texts, catalog texts and padding
// alike, or the copy would run past the block. With a fixed part of 48 bytes, the wide text "ab"
// takes 6 more, so the total is 54 and the reference 48. The result has count 0; putting it into
// an Error takes the first reference.
ErrorRecord* BuildErrorRecord(const ErrorRecordKind* kind, uint32_t site1, uint32_t site2,
                              uint32_t code, size_t fixedSize, const ErrorText* texts,
                              const size_t* refOffsets, size_t textCount) {
    if (code == 0) return nullptr;
    size_t total = fixedSize;
    for (size_t i = 0; i < textCount; ++i) {
        const void* t = texts[i].text;
        if (!t || IsCatalogText(t)) continue;
        if (texts[i].wide) total = (total + 1) & ~size_t(1);   // wide texts on even offsets
        total += texts[i].wide ? (TextLength(static_cast<const char16_t*>(t)) + 1) * 2
                               : TextLength(static_cast<const char*>(t)) + 1;
    }
    // The size field has 32 bits, so a larger total is answered like an exhausted heap.
    if (total > UINT32_MAX) return OutOfMemoryErrorRecord();
    void* mem = std::calloc(1, total);
    if (!mem) return OutOfMemoryErrorRecord();
    auto* r = static_cast<ErrorRecord*>(mem);
    r->count = 0;
    r->code = code;
    r->cause = nullptr;
    r->kind = kind;
    r->site1 = site1;
    r->site2 = site2;
    r->size = uint32_t(total);
    size_t at = fixedSize;
    for (size_t i = 0; i < textCount; ++i) {
        const void* t = texts[i].text;
        uintptr_t ref = 0;
        if (t && IsCatalogText(t)) {
            // Catalog texts are stored by address, so the catalog must stay loaded as long as the
            // record is in use.
            ref = reinterpret_cast<uintptr_t>(t);
        } else if (t) {
            size_t bytes = texts[i].wide ? (TextLength(static_cast<const char16_t*>(t)) + 1) * 2
                                         : TextLength(static_cast<const char*>(t)) + 1;
            // Same rounding as in the first pass: a wide text after a narrow one that ended at 51
            // starts at 52.
            if (texts[i].wide) at = (at + 1) & ~size_t(1);
            std::memcpy(static_cast<uint8_t*>(mem) + at, t, bytes);
            ref = at;
            at += bytes;
        }
        // The field is given as a byte offset from the caller's own record type, so the reference
        // is copied in bytewise. A null text stores 0.
        std::memcpy(static_cast<uint8_t*>(mem) + refOffsets[i], &ref, sizeof ref);
    }
    return r;
}

void AddErrorRecordRef(ErrorRecord* record) noexcept {
    if (record) __atomic_add_fetch(&record->count, 1, __ATOMIC_ACQ_REL);
}

// Drops one reference. When it was the last, the record is freed and the reference it held on its
// cause is dropped in the next round; the loop ends at the first record that others still hold.
void ReleaseErrorRecord(ErrorRecord* record) noexcept {
    // Iterative, so that long cause chains need no recursion.
    while (record) {
        if (__atomic_sub_fetch(&record->count, 1, __ATOMIC_ACQ_REL) != 0) return;
        // Read before Free, which ends the record's memory.
        ErrorRecord* cause = record->cause;
        record->kind->Free(record);
        record = cause;
    }
}

ErrorRecord* OutOfMemoryErrorRecord() { return &g_OutOfMemory; }

ErrorRecord* MakeErrorRecord(uint32_t site1, uint32_t site2, uint32_t code) {
    return BuildErrorRecord(&kPlainKind, site1, site2, code, sizeof(ErrorRecord), nullptr, nullptr, 0);
}

ErrorRecord* MakeErrorRecordA(uint32_t site1, uint32_t site2, uint32_t code, const char* text) {
    const ErrorText t = ErrorText::Narrow(text);
    const size_t off = offsetof(ErrorRecord, text);
    return BuildErrorRecord(&kNarrowKind, site1, site2, code, sizeof(ErrorRecord), &t, &off, 1);
}

ErrorRecord* MakeErrorRecordW(uint32_t site1, uint32_t site2, uint32_t code, const char16_t* text) {
    const ErrorText t = ErrorText::Wide(text);
    const size_t off = offsetof(ErrorRecord, text);
    return BuildErrorRecord(&kWideKind, site1, site2, code, sizeof(ErrorRecord), &t, &off, 1);
}

// Unlike BuildErrorRecord, it makes a record for code 0 as well. The system code goes into the
// size field, where the system kind's own functions expect it.
ErrorRecord* MakeSystemErrorRecord(uint32_t site1, uint32_t site2, uint32_t systemCode) {
    void* mem = std::malloc(sizeof(ErrorRecord));
    if (!mem) return OutOfMemoryErrorRecord();
    auto* r = static_cast<ErrorRecord*>(mem);
    *r = ErrorRecord{0, kErrorSystem, nullptr, &kSystemKind, site1, site2, systemCode, 0};
    return r;
}

// ---- Common::Error ----------------------------------------------------------

Error::Error(uint32_t site1, uint32_t site2, uint32_t code)
    : Error(MakeErrorRecord(site1, site2, code)) {}

Error::Error(uint32_t site1, uint32_t site2, uint32_t code, const char* text)
    : Error(MakeErrorRecordA(site1, site2, code, text)) {}

Error::Error(uint32_t site1, uint32_t site2, uint32_t code, const char16_t* text)
    : Error(MakeErrorRecordW(site1, site2, code, text)) {}

// Takes a reference of its own, which brings a freshly built record from count 0 to 1. A null
// record gives an empty Error.
Error::Error(ErrorRecord* record) noexcept : record_(record) { AddErrorRecordRef(record_); }

Error::Error(const Error& other) noexcept : record_(other.record_) { AddErrorRecordRef(record_); }

Error& Error::operator=(const Error& other) noexcept {
    AddErrorRecordRef(other.record_);   // first, so self-assignment is safe
    ReleaseErrorRecord(record_);
    record_ = other.record_;
    return *this;
}

Error& Error::operator=(Error&& other) noexcept {
    // Moving onto itself must do nothing: the release could free the very record that is then
    // kept.
    if (this != &other) {
        ReleaseErrorRecord(record_);
        record_ = other.record_;
        other.record_ = nullptr;
    }
    return *this;
}

Error::~Error() { ReleaseErrorRecord(record_); }

void Error::GetText(WideString& out) const {
    if (!record_) {
        out.clear();
        return;
    }
    record_->kind->GetText(record_, out);
}

// The returned Error holds its own reference, so it stays valid after this one is gone. Without a
// record or a cause it is empty.
Error Error::GetCause() const { return Error(record_ ? record_->cause : nullptr); }

// Attaches a cause without changing a record that other Errors share. An empty Error simply takes
// over the cause's record. A sole holder replaces its cause in place; otherwise a clone gets the
// new cause and this Error moves to it, while the other holders keep the old record with its old
// cause.
void Error::AddCause(const Error& cause) {
    ErrorRecord* c = cause.record_;
    // Taken before the count is looked at. If an Error is added to itself, its count of 1 becomes
    // 2, so the clone path is taken and the record does not become its own cause.
    AddErrorRecordRef(c);
    if (!record_) {
        record_ = c;
        return;
    }
    if (__atomic_load_n(&record_->count, __ATOMIC_ACQUIRE) == 1) {
        ReleaseErrorRecord(record_->cause);
        record_->cause = c;
        return;
    }
    // The shared out-of-memory record also comes this way: its own count of 1 plus this holder's
    // makes at least 2, so it is not modified.
    ErrorRecord* clone = record_->kind->Clone(record_);
    if (!clone) {
        // Without memory for the clone the error stays as it was, and the reference taken above is
        // given back.
        ReleaseErrorRecord(c);
        return;
    }
    clone->cause = c;
    ReleaseErrorRecord(record_);
    record_ = clone;
}

void Error::AddWin32Cause(int32_t win32Error) {
    uint32_t value = uint32_t(win32Error);
    // A positive code is wrapped as an HRESULT, so 5 becomes 0x80070005. Zero and negative values,
    // which may already be HRESULTs, pass unchanged.
    if (win32Error > 0) value = MakeDword(0x8007, LowWord(value));
    AddCause(Error(MakeSystemErrorRecord(WZT_SITE(kWin32CauseSite), value)));
}

void Error::AddHResultCause(uint32_t hresult) {
    // The temporary Error brings the new record to count 1 and AddCause to 2; when the temporary
    // ends, only the reference held through this Error remains.
    AddCause(Error(MakeSystemErrorRecord(WZT_SITE(kHResultCauseSite), hresult)));
}

// An empty Error, an unknown name and a parameter whose value is zero all give 0.
uint64_t Error::GetNumber(const char* name) const {
    return record_ ? record_->kind->GetNumber(record_, name) : 0;
}

const char* Error::GetTextA(const char* name) const {
    return record_ ? record_->kind->GetTextA(record_, name) : nullptr;
}

const char16_t* Error::GetTextW(const char* name) const {
    return record_ ? record_->kind->GetTextW(record_, name) : nullptr;
}

// Null means that there is no record; a record without parameters gives an empty string instead.
const char* Error::ParameterNames() const {
    return record_ ? record_->kind->ParameterNames(record_) : nullptr;
}

// The second site value forms the upper half: site1 = 2 and site2 = 1 give 0x100000002.
uint64_t Error::Position() const noexcept {
    return record_ ? (uint64_t(record_->site2) << 32) | record_->site1 : 0;
}

// ---- NT status errors -------------------------------------------------------

const char16_t* NtStatusText(uint32_t status) {
    for (const auto& row : kNtStatusTexts)
        if (row.status == status) return MessageText(row.entry);
    return nullptr;
}

// Uses the catalog's text for a listed status and the general unknown-status text otherwise. In
// the second case the status is also attached as a system error cause, so that the system's own
// text can be shown.
Error MakeNtStatusError(uint32_t status, uint32_t site1, uint32_t site2) {
    const char16_t* text = NtStatusText(status);
    const bool known = text != nullptr;
    if (!known) text = MessageText(kMsgUnknownStatus);
    const ErrorText t = ErrorText::Wide(text);
    const size_t off = offsetof(ErrorRecord, text);
    ErrorRecord* r = BuildErrorRecord(&kNtStatusKind, site1, site2, kErrorNtStatus,
                                      sizeof(NtStatusRecord), &t, &off, 1);
    // The shared out-of-memory record ends with the common fields, so the code must not be written
    // behind them.
    if (r != OutOfMemoryErrorRecord()) {
        auto* nt = reinterpret_cast<NtStatusRecord*>(r);
        nt->codeLow = status;
        nt->codeHigh = 0;
    }
    Error e(r);
    // A status such as 0xC0000005 is negative as a signed number, so AddWin32Cause passes it on
    // unchanged.
    if (!known) e.AddWin32Cause(int32_t(status));
    return e;
}

// ---- system error texts -----------------------------------------------------

void CleanSystemErrorText(WideString& text) {
    WideString out;
    out.reserve(text.size());
    for (char16_t c : text)
        if (c != u'\r') out.push_back(c);
    if (!out.empty() && out.back() == u'\n') out.pop_back();
    if (!out.empty() && out.back() == u'.' && out.find(u'\n') == WideString::npos) out.pop_back();
    text.swap(out);
}

const char16_t* FileErrorCatalogText(uint32_t code) {
    // Only codes from 0x00040000 to 0x0004FFFF are looked up; others give null without a search,
    // as does a code in that range that has no row.
    if (HighWord(code) != 4) return nullptr;
    for (const auto& row : kFileErrorTexts)
        if (row.code == code) return MessageText(row.entry);
    return nullptr;
}

}  // namespace Common
