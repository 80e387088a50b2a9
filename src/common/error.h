// The program's one error value and its records.
//
// A Common::Error is a single counted reference to an immutable, variable-size
// ErrorRecord; the empty value (no record) means success.  Texts that live in
// the loaded message catalog are referenced, any other text is copied into the
// record, so an error costs one allocation.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace Common {

using WideString = std::u16string;

struct ErrorRecord;

// The constant operation table of a record kind, in this order.
struct ErrorRecordKind {
    void (*Free)(ErrorRecord* record);
    ErrorRecord* (*Clone)(const ErrorRecord* record);   // count 1, no cause
    void (*GetText)(const ErrorRecord* record, WideString& out);
    uint64_t (*GetNumber)(const ErrorRecord* record, const char* name);
    const char* (*GetTextA)(const ErrorRecord* record, const char* name);
    const char16_t* (*GetTextW)(const ErrorRecord* record, const char* name);
    const char* (*ParameterNames)(const ErrorRecord* record);
};

// Fixed part of every record; a kind's further fields and the inline texts
// follow it in the same allocation.
struct ErrorRecord {
    int32_t count;                 // interlocked only
    uint32_t code;                 // category << 16 | number; never 0
    ErrorRecord* cause;            // one reference held, or null
    const ErrorRecordKind* kind;
    uint32_t site1;                // raise place within the source file
    uint32_t site2;                // the source file
    uint32_t size;                 // whole record in bytes (system kind: the system code)
    uintptr_t text;                // 0 / offset inside the record / catalog address
};

constexpr uint32_t MakeDword(uint16_t high, uint16_t low) { return (uint32_t(high) << 16) | low; }
constexpr uint16_t LowWord(uint32_t value) { return uint16_t(value & 0xFFFF); }
constexpr uint16_t HighWord(uint32_t value) { return uint16_t(value >> 16); }

// Codes the platform fixes.
enum : uint32_t {
    kErrorNtStatus = 9,
    kErrorSystem = 0xFFF0,
    kErrorOutOfMemory = 0xFFF2,

    kErrorReadFailed = 0x40001,
    kErrorEndOfFile = 0x40002,
    kErrorWriteFailed = 0x40003,
    kErrorDiskFull = 0x40004,
    kErrorSeekFailed = 0x40005,
    kErrorNoMemory = 0x40006,
    kErrorOpenFailed = 0x40007,
    kErrorDeleteFailed = 0x40008,
    kErrorRenameFailed = 0x40009,
    kErrorCreateFailed = 0x4000A,
    kErrorDriveNotReady = 0x4000B,
    kErrorReadOnly = 0x4000C,
    kErrorCorrupted = 0x4000D,
    kErrorNotSupported = 0x4000E,
    kErrorCancelled = 0x4000F,
    kErrorDeviceBusy = 0x40010,
    kErrorNotFound = 0x40011,
    kErrorNotLastVolume = 0x40012,
    kErrorAlreadyExists = 0x40013,
    kErrorAccessDenied = 0x40014,
    kErrorNetworkDisconnected = 0x40015,
    kErrorNetworkTimedOut = 0x40016,
    kErrorLockFailed = 0x40017,
    kErrorBackupItemFailed = 0x40019,
    kErrorRestoreItemFailed = 0x4001A,
};

class [[nodiscard]] Error {
public:
    Error() noexcept : record_(nullptr) {}
    Error(uint32_t site1, uint32_t site2, uint32_t code);
    Error(uint32_t site1, uint32_t site2, uint32_t code, const char* text);
    Error(uint32_t site1, uint32_t site2, uint32_t code, const char16_t* text);
#ifdef _WIN32
    Error(uint32_t site1, uint32_t site2, uint32_t code, const wchar_t* text)
        : Error(site1, site2, code, reinterpret_cast<const char16_t*>(text)) {}
#endif
    // Adopts a record from a builder and adds one reference (null: empty).
    explicit Error(ErrorRecord* record) noexcept;

    Error(const Error& other) noexcept;
    Error(Error&& other) noexcept : record_(other.record_) { other.record_ = nullptr; }
    Error& operator=(const Error& other) noexcept;
    Error& operator=(Error&& other) noexcept;
    ~Error();

    uint32_t GetCode() const noexcept { return record_ ? record_->code : 0; }
    uint32_t Code() const noexcept { return GetCode(); }
    bool IsEmpty() const noexcept { return record_ == nullptr; }

    void GetText(WideString& out) const;
    WideString GetText() const { WideString s; GetText(s); return s; }
    Error GetCause() const;

    void AddCause(const Error& cause);
    void AddWin32Cause(int32_t win32Error);
    void AddHResultCause(uint32_t hresult);

    // Parameter access through the record's kind; neutral for the empty value.
    uint64_t GetNumber(const char* name) const;
    const char* GetTextA(const char* name) const;
    const char16_t* GetTextW(const char* name) const;
    const char* ParameterNames() const;
    // Both site identifiers as one word: first in the low half.
    uint64_t Position() const noexcept;

    ErrorRecord* Record() const noexcept { return record_; }

private:
    ErrorRecord* record_;
};

// ---- record building, for kinds defined elsewhere --------------------------

// One text of a record: narrow or wide, null allowed.
struct ErrorText {
    const void* text;
    bool wide;
    static ErrorText Narrow(const char* s) { return {s, false}; }
    static ErrorText Wide(const char16_t* s) { return {s, true}; }
};

// Allocates a record of kind `kind` whose fixed part is `fixedSize` bytes
// (at least sizeof(ErrorRecord)).  texts[i] is stored in the reference field
// at byte offset refOffsets[i] of the record: catalog texts by address, others
// copied behind the fixed part in order.  Returns null for code 0 and the
// out-of-memory record when memory runs out; otherwise a record with count 0
// whose further fields are zero.
ErrorRecord* BuildErrorRecord(const ErrorRecordKind* kind, uint32_t site1, uint32_t site2,
                              uint32_t code, size_t fixedSize, const ErrorText* texts,
                              const size_t* refOffsets, size_t textCount);

// Resolves a three-way text reference of `record`: null, inline or catalog.
const void* ErrorTextReference(const ErrorRecord* record, uintptr_t ref);

// The generic kind operations: free, clone by copying `size` bytes.
void FreeErrorRecordMemory(ErrorRecord* record);
ErrorRecord* CloneErrorRecordBySize(const ErrorRecord* record);
uint64_t NoNumberParameter(const ErrorRecord*, const char*);
const char* NoTextParameterA(const ErrorRecord*, const char*);
const char16_t* NoTextParameterW(const ErrorRecord*, const char*);
const char* NoParameterNames(const ErrorRecord*);

void AddErrorRecordRef(ErrorRecord* record) noexcept;
void ReleaseErrorRecord(ErrorRecord* record) noexcept;

// Builders of this layer (records with count 0).
ErrorRecord* MakeErrorRecord(uint32_t site1, uint32_t site2, uint32_t code);
ErrorRecord* MakeErrorRecordA(uint32_t site1, uint32_t site2, uint32_t code, const char* text);
ErrorRecord* MakeErrorRecordW(uint32_t site1, uint32_t site2, uint32_t code, const char16_t* text);
ErrorRecord* MakeSystemErrorRecord(uint32_t site1, uint32_t site2, uint32_t systemCode);

// The shared record used when memory runs out; never freed.
ErrorRecord* OutOfMemoryErrorRecord();

// The catalog text of a known NT status, null for any other value.
const char16_t* NtStatusText(uint32_t status);
Error MakeNtStatusError(uint32_t status, uint32_t site1, uint32_t site2);

// The system's message for a Windows error or HRESULT, cleaned up: carriage
// returns dropped, a final line feed dropped, and the final period of a
// one-line message dropped.  Empty when the system has none.
WideString SystemErrorText(uint32_t code);
void CleanSystemErrorText(WideString& text);

// The catalog text that a category-4 code without a text of its own shows
// (the formatter's fallback); null for any other code.
const char16_t* FileErrorCatalogText(uint32_t code);

// Drops an error on purpose.  Every place that lets an error result go
// unreported says so through this helper, with the reason in a comment, so a
// reader (and the compiler's unused-result check) can tell a deliberate drop
// from a forgotten one.
inline void DropError(const Error& /*dropped*/) noexcept {}

}  // namespace Common

// Raise-site identifiers: every source file that raises defines WZT_SOURCE_ID
// (its own constant) before using WZT_SITE(n) with a number growing through
// the file.
#define WZT_SITE(n) uint32_t(n), uint32_t(WZT_SOURCE_ID)
