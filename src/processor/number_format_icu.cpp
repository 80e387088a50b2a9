// Pattern number formats of the Unicode library.
#include <unicode/decimfmt.h>
#include <unicode/fmtable.h>

#include "processor/number_format.h"
#include "processor/variant.h"

namespace Processor {

// Formats and parses numbers with an ICU DecimalFormat that is built from a pattern and owned
// until destruction. Format and FormatDigits hand 64-bit values to NumberFormatHEX, turn other
// values into a Formattable and let the shared format_ write them. Parse reads text with the same
// format_ and widens the result to double. SetFractionDigits changes format_ itself, so it affects
// later formatting calls.
NumberFormatICU::NumberFormatICU(const String& pattern) : format_(nullptr) {
    UErrorCode status = U_ZERO_ERROR;
    format_ = new icu::DecimalFormat(pattern, status);
    // The construction status is not examined: a bad pattern leaves the
    // library's own fallback.
}

NumberFormatICU::~NumberFormatICU() { delete format_; }

namespace {

// Returns false and leaves out untouched for a type without a case here; both formatting methods
// then return 0.
bool ToFormattable(const Variant& value, icu::Formattable& out) {
    switch (value.GetType()) {
    case Variant::TDate:
        out = icu::Formattable(value.GetDate().milliseconds, icu::Formattable::kIsDate);
        return true;
    case Variant::TDouble:
        out = icu::Formattable(value.GetDouble());
        return true;
    case Variant::TLong:
        out = icu::Formattable(value.GetLong());
        return true;
    case Variant::TULong:
        out = icu::Formattable(int64_t(value.GetULong()));
        return true;
    case Variant::TString:
        out = icu::Formattable(value.GetString());
        return true;
    default:
        return false;
    }
}

}  // namespace

int32_t NumberFormatICU::Format(String& out, const Variant& value, int32_t minimumDigits) {
    out.Clear();
    // The 64-bit types branch off before ToFormattable, which has no case for them, so neither the
    // pattern nor SetFractionDigits affects their text.
    if (value.GetType() == Variant::TLong64 || value.GetType() == Variant::TULong64)
        return NumberFormatHEX(10).Format(out, value, minimumDigits);
    icu::Formattable f;
    if (!format_ || !ToFormattable(value, f)) return 0;
    UErrorCode status = U_ZERO_ERROR;
    icu::FieldPosition position;
    format_->format(f, out, position, status);
    return out.length();
}

int32_t NumberFormatICU::FormatDigits(char16_t* buffer, int32_t capacity, const Variant& value,
                                      int32_t minimumDigits) {
    if (value.GetType() == Variant::TLong64 || value.GetType() == Variant::TULong64)
        return NumberFormatHEX(10).FormatDigits(buffer, capacity, value, minimumDigits);
    icu::Formattable f;
    if (!format_ || !ToFormattable(value, f)) return 0;
    UErrorCode status = U_ZERO_ERROR;
    icu::FieldPosition position;
    icu::UnicodeString text;
    format_->format(f, text, position, status);
    UErrorCode extractStatus = U_ZERO_ERROR;
    // extract returns the full text length even when it exceeds capacity, so a larger result tells
    // the caller that the text did not fit.
    return text.extract(buffer, capacity, extractStatus);
}

double NumberFormatICU::Parse(const String& text, int32_t* consumed) {
    // Set first so that the early return also reports nothing consumed.
    if (consumed) *consumed = 0;
    if (!format_) return 0.0;
    icu::Formattable result;
    icu::ParsePosition position(0);
    format_->parse(text, result, position);
    if (consumed) *consumed = position.getIndex();
    // The parser picks the result type by value. An int64 beyond 2^53 can lose its low digits when
    // widened to double.
    switch (result.getType()) {
    case icu::Formattable::kDouble:
        return result.getDouble();
    case icu::Formattable::kLong:
        return double(result.getLong());
    case icu::Formattable::kInt64:
        return double(result.getInt64());
    default:
        return 0.0;
    }
}

void NumberFormatICU::SetFractionDigits(int32_t count) {
    if (format_) format_->setMaximumFractionDigits(count);
}

}  // namespace Processor
