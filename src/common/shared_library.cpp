/*
 * Builds the error for a library that failed to load and supplies the callbacks that read it back.
 * MakeLibraryLoadError lays out a record with a message text and the path; kLibraryKind then lets
 * generic error code fetch both without knowing the record type.
 */
#include "common/shared_library.h"

#include <cstddef>
#include <cstring>

#include "common/error.h"
#include "common/message_catalog.h"

namespace Common {

namespace {

// A wide text and the wide parameter "token", both three-way references.
struct LibraryErrorRecord {
    // Must stay first: LibraryGetTextW receives a pointer to the base and casts it to the whole
    // record.
    ErrorRecord base;
    uintptr_t token;
};

void LibraryGetText(const ErrorRecord* r, WideString& out) {
    out.clear();
    if (const auto* s = static_cast<const char16_t*>(ErrorTextReference(r, r->text))) out.assign(s);
}

const char16_t* LibraryGetTextW(const ErrorRecord* r, const char* name) {
    if (!name || std::strcmp(name, "token") != 0) return nullptr;
    return static_cast<const char16_t*>(
        ErrorTextReference(r, reinterpret_cast<const LibraryErrorRecord*>(r)->token));
}

const char* SharedLibraryParameterNames(const ErrorRecord*) { return "token"; }

const ErrorRecordKind kLibraryKind = {FreeErrorRecordMemory, CloneErrorRecordBySize, LibraryGetText,
                                      NoNumberParameter,     NoTextParameterA,       LibraryGetTextW,
                                      SharedLibraryParameterNames};

}  // namespace

SharedLibrary::~SharedLibrary() = default;

Error MakeLibraryLoadError(uint32_t site1, uint32_t site2, const char16_t* path) {
    const ErrorText texts[2] = {ErrorText::Wide(MessageText(kMsgCannotLoadLibrary)), ErrorText::Wide(path)};
    // Entry i says which field receives texts[i], so both arrays must keep the same order.
    const size_t offsets[2] = {offsetof(ErrorRecord, text), offsetof(LibraryErrorRecord, token)};
    return Error(BuildErrorRecord(&kLibraryKind, site1, site2, 1, sizeof(LibraryErrorRecord), texts, offsets, 2));
}

}  // namespace Common
