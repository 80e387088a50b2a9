// Errors as text: the full report layout (message, code, parameters, tag
// line, cause chain), its components, and the system's error messages.
#pragma once

#include <cstdint>

#include "common/error.h"
#include "processor/message_format.h"
#include "processor/string.h"

namespace Processor {

class ErrorFormat {
public:
    virtual int32_t Format(String& out, const Common::Error& error) { return 0; }
    virtual ~ErrorFormat() = default;
};

class ErrorFormatImpl : public ErrorFormat {
public:
    // Replaces `out` with the full text; answers its length.
    int32_t Format(String& out, const Common::Error& error) override;
};

ErrorFormat* NewErrorFormat();

// The system's message for an error number, trimmed; "Unknown Win32 error"
// when it has none; empty for 0.
String Win32ErrorText(uint32_t code);
String ErrorMessageText(const Common::Error& error);
String ErrorCodeText(const Common::Error& error);
String ErrorFullText(const Common::Error& error);
String ErrorParameterText(const Common::Error& error, const char* name, bool quoted);
uint64_t ErrorTag(const Common::Error& error);
const char* ErrorFieldNames(const Common::Error& error);

// The framework's text for a category-4 code without a text of its own.
std::u16string FrameworkErrorText(const Common::Error& error);

// The message format's "error" subformat: style "full", "code", "tag",
// "message" or "field" (with the parameter name as extra part).
class SubformatError : public SubformatBase {
public:
    int32_t Format(const Variant& argument, String& out, const PlaceholderFields& fields) override;
};

}  // namespace Processor
