/*
 * Builds the error records for failed on-demand loading and answers the parameter queries made on
 * them. Each Make function lists its texts with the offsets of the fields that refer to them, and
 * BuildErrorRecord places everything in one memory block. The kind table stored in the record
 * later leads a generic query back to the matching accessor here. An accessor casts the record to
 * the layout its table was built with, so table, record type and builder must be changed together.
 */
#include "common/delay_load_error.h"

#include <cstddef>
#include <cstring>

namespace Common {
namespace {

// The path takes the place of the main text reference; the function kinds
// add their second parameter behind the common fields.
struct DelayLoadFunctionRecord {
    // Must stay the first member: the generic code handles the record through an ErrorRecord
    // pointer, and the accessors cast that pointer back.
    ErrorRecord base;
    uintptr_t function;   // three-way text reference to an 8-bit name
};

struct DelayLoadOrdinalRecord {
    ErrorRecord base;
    uint32_t ordinalLow;
    uint32_t ordinalHigh;
};

bool IsName(const char* name, const char* expected) { return name && std::strcmp(name, expected) == 0; }

void EmptyText(const ErrorRecord*, WideString& out) { out.clear(); }

// Serves all three kinds, because each keeps the path in the common text field. A null path was
// stored as reference 0 and comes back as null.
const char16_t* PathParameter(const ErrorRecord* record, const char* name) {
    if (!IsName(name, "path")) return nullptr;
    return static_cast<const char16_t*>(ErrorTextReference(record, record->text));
}

// Valid only for records of kDelayLoadFunctionErrorKind; the field it reads lies behind the common
// part.
const char* FunctionName(const ErrorRecord* record, const char* name) {
    if (!IsName(name, "function")) return nullptr;
    const auto* r = reinterpret_cast<const DelayLoadFunctionRecord*>(record);
    return static_cast<const char*>(ErrorTextReference(record, r->function));
}

// Puts the two halves together again: high 1 and low 2 give 0x100000002. A wrong parameter name
// gives 0, which a caller cannot tell from ordinal 0.
uint64_t OrdinalNumber(const ErrorRecord* record, const char* name) {
    if (!IsName(name, "function")) return 0;
    const auto* r = reinterpret_cast<const DelayLoadOrdinalRecord*>(record);
    return (uint64_t(r->ordinalHigh) << 32) | r->ordinalLow;
}

const char* DelayLoadLibraryParameterNames(const ErrorRecord*) { return "path"; }
const char* FunctionParameterNames(const ErrorRecord*) { return "path,function"; }

const ErrorRecordKind kDelayLoadLibraryErrorKind = {
    FreeErrorRecordMemory, CloneErrorRecordBySize, EmptyText,    NoNumberParameter,
    NoTextParameterA,      PathParameter,          DelayLoadLibraryParameterNames};

const ErrorRecordKind kDelayLoadFunctionErrorKind = {
    FreeErrorRecordMemory, CloneErrorRecordBySize, EmptyText,    NoNumberParameter,
    FunctionName,          PathParameter,          FunctionParameterNames};

// The parameter is called "function" here too, but it is answered by the number accessor, while
// the text accessor gives null.
const ErrorRecordKind kDelayLoadOrdinalErrorKind = {
    FreeErrorRecordMemory, CloneErrorRecordBySize, EmptyText,    OrdinalNumber,
    NoTextParameterA,      PathParameter,          FunctionParameterNames};

}  // namespace

ErrorRecord* MakeDelayLoadLibraryError(uint32_t site1, uint32_t site2, uint32_t code, const char16_t* path) {
    const ErrorText texts[1] = {ErrorText::Wide(path)};
    const size_t offsets[1] = {offsetof(ErrorRecord, text)};
    return BuildErrorRecord(&kDelayLoadLibraryErrorKind, site1, site2, code, sizeof(ErrorRecord), texts,
                            offsets, 1);
}

ErrorRecord* MakeDelayLoadFunctionError(uint32_t site1, uint32_t site2, uint32_t code, const char16_t* path,
                                        const char* function) {
    const ErrorText texts[2] = {ErrorText::Wide(path), ErrorText::Narrow(function)};
    // Entry i is the field that receives the reference to texts[i], so both arrays must keep the
    // same order.
    const size_t offsets[2] = {offsetof(ErrorRecord, text), offsetof(DelayLoadFunctionRecord, function)};
    return BuildErrorRecord(&kDelayLoadFunctionErrorKind, site1, site2, code, sizeof(DelayLoadFunctionRecord),
                            texts, offsets, 2);
}

ErrorRecord* MakeDelayLoadOrdinalError(uint32_t site1, uint32_t site2, uint32_t code, const char16_t* path,
                                       uint64_t ordinal) {
    const ErrorText texts[1] = {ErrorText::Wide(path)};
    const size_t offsets[1] = {offsetof(ErrorRecord, text)};
    ErrorRecord* record = BuildErrorRecord(&kDelayLoadOrdinalErrorKind, site1, site2, code,
                                           sizeof(DelayLoadOrdinalRecord), texts, offsets, 1);
    // The ordinal is written only into a record built here. Code 0 gave null, and the shared
    // out-of-memory record has no room behind its common fields.
    if (record && record != OutOfMemoryErrorRecord()) {
        auto* r = reinterpret_cast<DelayLoadOrdinalRecord*>(record);
        r->ordinalLow = uint32_t(ordinal);
        r->ordinalHigh = uint32_t(ordinal >> 32);
    }
    return record;
}

}  // namespace Common
