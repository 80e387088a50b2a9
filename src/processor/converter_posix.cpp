// The Windows code-page converter outside Windows: the ANSI code page is
// ICU's default converter, the OEM code page the shared OEM converter.
#include "processor/converter.h"

namespace Processor {

// 0 has no entry in OemConverterName, so the shared OEM converter becomes ICU's default.
uint32_t SystemOemCodePage() { return 0; }

namespace {

// Runs `body` with the converter that stands for the code page.
template <typename Body>
int32_t WithCodePage(uint32_t codePage, Body body) {
    // Borrowed, so it is not closed here. It may be null, which is why the bodies test for it.
    if (codePage == 1) return body(SharedCodePages::Instance().OemConverter());
    UErrorCode status = U_ZERO_ERROR;
    // Opened and closed within each call, so a ConverterWin keeps no ICU state between calls.
    UConverter* c = ucnv_open(nullptr, &status);
    if (U_FAILURE(status) || !c) return 0;
    int32_t result = body(c);
    ucnv_close(c);
    return result;
}

}  // namespace

int32_t ConverterWin::Encode(char* buffer, int32_t capacity, const String& text) {
    return Encode(buffer, capacity, reinterpret_cast<const char16_t*>(text.getBuffer()),
                  text.length());
}

int32_t ConverterWin::Encode(char* buffer, int32_t capacity, const char16_t* units,
                             int32_t count) {
    // Empty input ends here, before a converter is opened for nothing.
    if (!buffer || !units || capacity <= 0 || count <= 0) return 0;
    return WithCodePage(codePage_, [&](UConverter* c) -> int32_t {
        if (!c) return 0;
        UErrorCode status = U_ZERO_ERROR;
        int32_t n = ucnv_fromUChars(c, buffer, capacity, reinterpret_cast<const UChar*>(units),
                                    count, &status);
        // The warning only says that the bytes filled the buffer with no room for a terminating
        // zero; the text is complete and n is right. On overflow ICU returns the size needed
        // together with an error, hence the 0.
        if (U_FAILURE(status) || status == U_STRING_NOT_TERMINATED_WARNING) {
            return U_FAILURE(status) ? 0 : n;
        }
        return n;
    });
}

int32_t ConverterWin::Decode(String& out, const char* bytes, int32_t length) {
    // Opens the string for direct writing and so replaces its content. It must be closed with
    // releaseBuffer before the string is used again.
    char16_t* target = reinterpret_cast<char16_t*>(out.getBuffer(length > 0 ? length : 1));
    if (!target) return 0;
    int32_t n = length > 0 ? Decode(target, length, bytes, length) : 0;
    // Sets the new length; after a failed decode n is 0 and the string ends up empty.
    out.releaseBuffer(n);
    return n;
}

int32_t ConverterWin::Decode(char16_t* buffer, int32_t capacity, const char* bytes,
                             int32_t length) {
    if (!buffer || !bytes || capacity <= 0 || length <= 0) return 0;
    return WithCodePage(codePage_, [&](UConverter* c) -> int32_t {
        if (!c) return 0;
        UErrorCode status = U_ZERO_ERROR;
        int32_t n = ucnv_toUChars(c, reinterpret_cast<UChar*>(buffer), capacity, bytes, length,
                                  &status);
        return U_FAILURE(status) ? 0 : n;
    });
}

}  // namespace Processor
