// Size texts: a number in the user's number format and a catalog unit name.
#include "processor/size_format.h"

#include <cmath>
#include <new>

#include "common/message_catalog.h"
#include "processor/variant.h"

namespace Processor {
namespace {

// Catalog entries of the unit names, by unit index.
constexpr uint32_t kUnitNameEntry[5] = {612, 614, 615, 613, 616};

}  // namespace

String SizeUnitName(int32_t unit) {
    // Any index outside the table, kSizeAutomatic included, gives an empty name.
    if (unit < 0 || unit > 4) return String();
    return String(Common::MessageText(kUnitNameEntry[unit]));
}

// The formatter at index d writes d fraction digits, so Format can use its decimals as the index.
// A null from NewNumberFormat is kept here, and Format or Parse then answers 0.
SizeFormatImpl::SizeFormatImpl() : parser_(NewNumberFormat(0)) {
    for (int d = 0; d < 4; ++d) {
        formatters_[d].reset(NewNumberFormat(0));
        if (formatters_[d]) formatters_[d]->SetFractionDigits(d);
    }
    double factor = 1.0;
    for (int u = 0; u < 5; ++u) {
        factors_[u] = factor;
        // The limit is 999 of a unit, not 1023, so a size of 1000 already moves to unit 1 and
        // reads as about 0.977.
        thresholds_[u] = 999.0 * factor;
        factor *= 1024.0;
    }
}

SizeFormatImpl::~SizeFormatImpl() = default;

void SizeFormatImpl::LoadNames() {
    if (namesLoaded_) return;
    for (int u = 0; u < 5; ++u) {
        String name = SizeUnitName(u);
        // Parse skips the spaces before a unit itself, so the names are compared without theirs.
        name.trim();
        upperNames_[u] = name;
        upperNames_[u].toUpper();
        lowerNames_[u] = name;
        lowerNames_[u].toLower();
    }
    namesLoaded_ = true;
}

// A size above the limit of unit 3 ends in unit 4, and a negative one meets the first limit.
// lowestUnit can raise the result but not lower it.
int32_t SizeFormatImpl::ChooseUnit(double size, int32_t lowestUnit) {
    int32_t unit = 4;
    for (int32_t i = 0; i < 4; ++i) {
        if (thresholds_[i] >= size) {
            unit = i;
            break;
        }
    }
    return unit > lowestUnit ? unit : lowestUnit;
}

// Fewer decimals go with more integer digits: 1536 in unit 1 is 1.5 and gets 3, while 153600 is
// 150 and gets 1.
int32_t SizeFormatImpl::ChooseDecimals(double size, int32_t unit, int32_t maximum) {
    if (unit < 0 || unit > 4) unit = ChooseUnit(size, 0);
    double v = size / factors_[unit];
    int32_t decimals = v >= 1000.0 ? 0 : v >= 100.0 ? 1 : v >= 10.0 ? 2 : 3;
    return decimals < maximum ? decimals : maximum;
}

int32_t SizeFormatImpl::Format(String& out, double size, int32_t unit, int32_t decimals) {
    // Callers pass units 0 to 5 and decimals -1 to 3; anything else is taken
    // as automatic (unit) or pinned to the nearest formatter (decimals).
    if (unit < 0 || unit > 4) unit = ChooseUnit(size, 0);
    if (decimals == -1 || decimals < -1) decimals = ChooseDecimals(size, unit, 1000);
    if (decimals > 3) decimals = 3;
    LoadNames();
    // Emptied before the steps that can fail, so an answer of 0 leaves no old text behind.
    out.remove();
    NumberFormat* formatter = formatters_[decimals].get();
    if (!formatter) return 0;
    String number;
    if (formatter->Format(number, Variant(size / factors_[unit]), 0) <= 0) return 0;
    out = number;
    out.append(SizeUnitName(unit));
    return out.length();
}

// The status is not passed on; a caller sees that the text did not fit when the returned length
// exceeds capacity.
int32_t SizeFormatImpl::FormatToBuffer(char16_t* buffer, int32_t capacity, double size,
                                       int32_t unit, int32_t decimals) {
    String text;
    Format(text, size, unit, decimals);
    UErrorCode status = U_ZERO_ERROR;
    text.extract(reinterpret_cast<UChar*>(buffer), capacity, status);
    return text.length();
}

double SizeFormatImpl::Parse(const String& text, int32_t* consumed, int32_t defaultUnit) {
    LoadNames();
    if (!parser_) return 0;
    String upper(text);
    upper.toUpper();
    int32_t used = 0;
    double value = parser_->Parse(upper, &used);
    // Zero is the same in every unit, so the unit name is not read: for "0" followed by a name,
    // consumed covers the number only.
    if (value == 0 || used == 0) {
        if (consumed) *consumed = used;
        return value;
    }
    int32_t at = used;
    while (at < upper.length() && upper.charAt(at) == u' ') ++at;
    int32_t unit = defaultUnit;
    bool named = false;
    for (int32_t u = 4; u >= 0; --u) {
        const String& name = upperNames_[u];
        // Units are tried from 4 down to 0 and the first match wins. An empty name is skipped
        // because it would match at any position.
        if (name.length() && upper.compare(at, name.length(), name) == 0) {
            unit = u;
            at += name.length();
            named = true;
            break;
        }
    }
    if (unit < 0 || unit > 4) return 0;
    if (consumed) *consumed = named ? at : used;
    return value * factors_[unit];
}

// The caller owns the object; null means its memory could not be allocated.
SizeFormat* NewSizeFormat() { return new (std::nothrow) SizeFormatImpl(); }

bool ParseSizeText(const String& text, double& value, int32_t& consumed) {
    SizeFormatImpl format;
    consumed = 0;
    // A number without a unit name counts in bytes: with the automatic unit
    // a plain "1.5" would read as nothing.
    value = format.Parse(text, &consumed, kSizeBytes);
    // The value cannot signal failure because 0 is a valid size, so success is judged by the
    // characters consumed.
    return consumed > 0;
}

}  // namespace Processor
