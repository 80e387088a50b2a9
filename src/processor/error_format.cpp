// Error texts: the report layout of an error and its components.
#include "processor/error_format.h"

#include <memory>
#include <new>

#include "common/message_catalog.h"
#include "processor/number_format.h"
#include "processor/variant.h"

namespace Processor {

namespace {

// Builds error texts in layers: ErrorMessageText finds the message, ErrorCodeText adds the code,
// and ErrorFullText adds the parameters, the tag and, by calling itself, the chain of causes.
// ErrorFormatImpl gives out the full text, while SubformatError lets a message pattern pick one
// layer by its style. Numbers pass through number formats chosen by kind, and a format that can't
// be created leaves its part of the text empty.
String FormatWithKind(uint32_t kind, const Variant& value) {
    String text;
    std::unique_ptr<NumberFormat> format(NewNumberFormat(kind));
    if (format) format->Format(text, value, 0);
    return text;
}

String FormatHexMessage(const Variant& value) {
    MessageFormatImpl format;
    String out;
    // The "0x" is literal pattern text; the placeholder reaches SubformatNumber, whose hex style
    // uses number format kind 1, as ErrorCodeText does.
    format.Format(out, String(u"0x{0,number,hex}"), &value, 1);
    return out;
}

struct FrameworkText {
    uint32_t code;
    uint32_t entry;
};

// Category-4 codes and their catalog texts.
constexpr FrameworkText kFrameworkTexts[] = {
    {0x40001, 2741}, {0x40002, 2729}, {0x40003, 2747}, {0x40004, 2728}, {0x40005, 2745},
    {0x40006, 2739}, {0x40007, 2738}, {0x40008, 2742}, {0x40009, 2743}, {0x4000A, 2726},
    {0x4000B, 2736}, {0x4000C, 2740}, {0x4000D, 2725}, {0x4000E, 2746}, {0x4000F, 2724},
    {0x40010, 2727}, {0x40011, 2734}, {0x40012, 2735}, {0x40013, 2722}, {0x40014, 2721},
    {0x40015, 2731}, {0x40016, 2732}, {0x40017, 2730}, {0x40019, 2723}, {0x4001A, 2744},
};

}  // namespace

// A text carried by the error itself wins over the table. A code without a row, such as 0x40018,
// gives an empty text.
std::u16string FrameworkErrorText(const Common::Error& error) {
    std::u16string own = error.GetText();
    if (!own.empty()) return own;
    uint32_t code = error.GetCode();
    for (const FrameworkText& t : kFrameworkTexts) {
        if (t.code == code) {
            const char16_t* text = Common::MessageText(t.entry);
            // A string can't be constructed from a null pointer, so a missing catalog text becomes
            // an empty one.
            return text ? std::u16string(text) : std::u16string();
        }
    }
    return std::u16string();
}

uint64_t ErrorTag(const Common::Error& error) { return error.Position(); }

const char* ErrorFieldNames(const Common::Error& error) { return error.ParameterNames(); }

String ErrorMessageText(const Common::Error& error) {
    String text(error.GetText());
    if (!text.isEmpty()) return text;
    uint32_t code = error.GetCode();
    // A system error keeps the operating system's number in its "code" parameter; its own code
    // only marks the kind.
    if (code == Common::kErrorSystem) {
        return Win32ErrorText(static_cast<uint32_t>(error.GetNumber("code")));
    }
    // The upper 16 bits are the category: 0x40013 shifted right by 16 is 4.
    if ((code >> 16) == 4) return String(FrameworkErrorText(error));
    return text;
}

String ErrorCodeText(const Common::Error& error) {
    String text = ErrorMessageText(error);
    text.append(u"\n\n    0x");
    text.append(FormatWithKind(1, Variant(error.GetCode())));
    return text;
}

// Tries the parameter as wide text, then as narrow text, and takes it as a number only when both
// are null. A text that exists but is empty ends the search and gives an empty result without
// quotes.
String ErrorParameterText(const Common::Error& error, const char* name, bool quoted) {
    String text;
    if (const char16_t* wide = error.GetTextW(name)) {
        if (*wide) {
            if (quoted) text.append(u'"');
            text.append(String(wide));
            if (quoted) text.append(u'"');
        }
        return text;
    }
    if (const char* narrow = error.GetTextA(name)) {
        if (*narrow) {
            if (quoted) text.append(u'"');
            // The narrow text through ICU's default converter.
            text.append(icu::UnicodeString(narrow, -1, nullptr));
            if (quoted) text.append(u'"');
        }
        return text;
    }
    Variant number(static_cast<uint64_t>(error.GetNumber(name)));
    text = FormatWithKind(0, number);
    text.append(u" (0x");
    text.append(FormatWithKind(1, number));
    text.append(u')');
    return text;
}

String ErrorFullText(const Common::Error& error) {
    String text = ErrorCodeText(error);
    if (const char* names = error.ParameterNames()) {
        const char* rest = names;
        // For "ErrorValue,EnumTypeName" the first pass stops at the comma and steps over it, and
        // the second stops at the terminator. The comma is written behind the value, so the last
        // parameter has none.
        while (*rest) {
            const char* end = rest;
            while (*end && *end != ',') ++end;
            std::string name(rest, static_cast<size_t>(end - rest));
            text.append(u"\n    ");
            text.append(String(name.c_str()));
            text.append(u" = ");
            text.append(ErrorParameterText(error, name.c_str(), true));
            if (*end == ',') {
                text.append(u',');
                ++end;
            }
            rest = end;
        }
    }
    {
        MessageFormatImpl format;
        Variant tag(static_cast<uint64_t>(ErrorTag(error)));
        // MessageFormatImpl appends to its output, so the tag line lands behind the parameters
        // already in the text.
        format.Format(text, String(u"\n    Tag: 0x{0,number,hex}"), &tag, 1);
    }
    Common::Error cause = error.GetCause();
    // Code 0 marks the end of the cause chain and stops the recursion.
    if (cause.GetCode() != 0) {
        text.append(u'\n');
        text.append(ErrorFullText(cause));
    }
    // Cuts the report at the first NUL. Each cause has already been cut by its own call, but a NUL
    // in this error's part drops the causes too.
    int32_t nul = text.indexOf(static_cast<UChar>(0));
    if (nul >= 0) text.truncate(nul);
    return text;
}

int32_t ErrorFormatImpl::Format(String& out, const Common::Error& error) {
    out = ErrorFullText(error);
    return out.length();
}

// Gives null when memory runs out instead of throwing; the caller owns the object.
ErrorFormat* NewErrorFormat() { return new (std::nothrow) ErrorFormatImpl(); }

int32_t SubformatError::Format(const Variant& argument, String& out, const PlaceholderFields& fields) {
    Common::Error error = argument.AsError();
    // The style is compared untrimmed, so a space after the comma in the pattern prevents a match.
    // An unknown style appends nothing and answers 0.
    const String& style = fields.part[3];
    if (style == String(u"full")) {
        out.append(ErrorFullText(error));
    } else if (style == String(u"code")) {
        out.append(FormatHexMessage(Variant(error.GetCode())));
    } else if (style == String(u"tag")) {
        out.append(FormatHexMessage(Variant(static_cast<uint64_t>(ErrorTag(error)))));
    } else if (style == String(u"message")) {
        out.append(ErrorMessageText(error));
    } else if (style == String(u"field")) {
        std::string name = NarrowUnits(reinterpret_cast<const char16_t*>(fields.part[4].getBuffer()),
                                       static_cast<size_t>(fields.part[4].length()));
        out.append(ErrorParameterText(error, name.c_str(), false));
    } else {
        return 0;
    }
    return out.length();
}

}  // namespace Processor
