// Locale numbers with the Windows conventions: the options read once per
// process, formatting through the system's number formatting, and the
// parser that undoes the same conventions.
#include <cmath>
#include <cstdio>
#include <vector>

#include "processor/number_format.h"
#include "processor/variant.h"

namespace Processor {

// ---- options ---------------------------------------------------------------------------

NumberFormatWinOptions::NumberFormatWinOptions(LocaleSource& source) : source_(source) {
    ProtectedGuard guard(*this);
    // Stays false until every read has succeeded, so an early return leaves options with which
    // Format and Parse give up and return 0.
    ready_ = false;
    lastReadSucceeded_ = true;
    locale = source_.UserDefaultLangID();
    String groupingText;
    uint32_t idigits = 0;
    if (!ReadText(kLocaleSGrouping, groupingText)) return;
    if (!ReadNumber(kLocaleILZero, leadingZero)) return;
    if (!ReadText(kLocaleSDecimal, decimalSeparator)) return;
    if (!ReadText(kLocaleSThousand, thousandSeparator)) return;
    if (!ReadNumber(kLocaleINegNumber, negativeOrder)) return;
    if (!ReadText(kLocaleSNegativeSign, negativeSign)) return;
    if (!ReadText(kLocaleSPositiveSign, positiveSign)) return;
    if (!ReadText(kLocaleSNativeDigits, nativeDigits)) return;
    if (!ReadNumber(kLocaleIDigits, idigits)) return;
    fractionDigits = idigits;
    // The grouping text becomes the number that the format record expects: "3;2;0" gives 32, which
    // groups 1234567 as 12,34,567, and a text not listed here, such as "3;0", gives 3.
    if (groupingText == String(u"3;2;0")) {
        grouping = 32;
    } else if (groupingText == String(u"2")) {
        grouping = 2;
    } else {
        grouping = 3;
    }
    // Derives from the negative order where Parse searches for the sign: 0 is before the number, 1
    // after it and 2 means parentheses. An order above 4 leaves the options not ready.
    switch (negativeOrder) {
    case 0:
        signPosition = 2;
        break;
    case 1:
    case 2:
        signPosition = 0;
        break;
    case 3:
    case 4:
        signPosition = 1;
        break;
    default:
        lastReadSucceeded_ = false;
        return;
    }
    ready_ = true;
}

bool NumberFormatWinOptions::ReadText(uint32_t type, String& out) {
    std::u16string text;
    // A failed read leaves out unchanged and is remembered in lastReadSucceeded_, which sets it
    // apart from a text that is present but empty.
    if (!source_.GetLocaleText(type, text)) {
        lastReadSucceeded_ = false;
        return false;
    }
    out = String(text);
    return true;
}

bool NumberFormatWinOptions::ReadNumber(uint32_t type, uint32_t& out) {
    String text;
    if (!ReadText(type, text)) return false;
    int32_t v;
    // Text that is not a number counts as a failed read, just like a missing entry.
    if (!ParseInt32Text(text.c_str(), v)) {
        lastReadSucceeded_ = false;
        return false;
    }
    out = uint32_t(v);
    return true;
}

NumberFormatRecord NumberFormatWinOptions::BuildRecord(uint32_t digits) {
    NumberFormatRecord r;
    r.numDigits = digits;
    r.leadingZero = leadingZero;
    r.grouping = grouping;
    // The record borrows the separator texts of this object, so the options must outlive the
    // record and the separators must not change while it is in use.
    r.decimalSeparator = decimalSeparator.c_str();
    r.thousandSeparator = thousandSeparator.c_str();
    r.negativeOrder = negativeOrder;
    return r;
}

NumberFormatRecord NumberFormatWinOptions::FractionRecord() {
    ProtectedGuard guard(*this);
    // Built on the first call and then reused. The caller gets a copy, so Format can change
    // numDigits without touching the cached record.
    if (!fractionRecord_) fractionRecord_.reset(new NumberFormatRecord(BuildRecord(fractionDigits)));
    return *fractionRecord_;
}

NumberFormatRecord NumberFormatWinOptions::IntegerRecord() {
    ProtectedGuard guard(*this);
    if (!integerRecord_) integerRecord_.reset(new NumberFormatRecord(BuildRecord(0)));
    return *integerRecord_;
}

// ---- formatting -----------------------------------------------------------------------------

AutoRef<NumberFormatWinOptions> NumberFormatWin::Options() {
    // Options set on this formatter win over the process-wide instance.
    if (options_) return options_;
    return Singleton<NumberFormatWinOptions>::GetInstance();
}

namespace {

void ReplaceAll(String& text, const String& what, const String& with) {
    // An empty search text is skipped; the positive sign, for one, may be empty.
    if (!what.isEmpty()) text.findAndReplace(what, with);
}

}  // namespace

// Writes the value as plain digits with an optional "-" and ".", then lets the locale source
// round, group and place the sign. A type without a case, options that are not ready or a failed
// call give 0 and an empty out.
int32_t NumberFormatWin::Format(String& out, const Variant& value, int32_t minimumLength) {
    out.Clear();
    AutoRef<NumberFormatWinOptions> options = Options();
    if (!options->Ready()) return 0;
    std::u16string digits;
    NumberFormatRecord record;
    switch (value.GetType()) {
    case Variant::TDouble: {
        double d = value.GetDouble();
        char buffer[100];
        // The text must fit in 99 characters. With the point and nine decimals taken off, a
        // positive value can have at most 89 integer digits.
        int n = std::snprintf(buffer, sizeof buffer, "%.9f", d);
        if (n < 0 || n >= int(sizeof buffer)) return 0;   // does not fit the working buffer
        for (int i = 0; i < n; ++i) digits.push_back(char16_t(static_cast<unsigned char>(buffer[i])));
        record = options->FractionRecord();
        // -1 means that no count was set on this formatter, so the locale's count stays.
        if (fractionDigits_ != -1) record.numDigits = uint32_t(fractionDigits_);
        // Whole values lose their fraction even when a count was set: with two digits 5.5 keeps
        // two decimals, but 5.0 becomes "5".
        if (std::fmod(d, 1.0) == 0.0) record.numDigits = 0;
        break;
    }
    case Variant::TLong: {
        int32_t v = value.GetLong();
        if (v < 0) digits.push_back(u'-');
        // Widened before the negation, because the smallest value, -2147483648, has no positive
        // counterpart in 32 bits.
        digits += FormatDecimal64W(v < 0 ? uint64_t(-int64_t(v)) : uint64_t(v));
        record = options->IntegerRecord();
        break;
    }
    case Variant::TULong:
        digits = FormatDecimal64W(value.GetULong());
        record = options->IntegerRecord();
        break;
    case Variant::TLong64: {
        int64_t v = value.GetLong64();
        if (v < 0) digits.push_back(u'-');
        // Subtracting as unsigned avoids signed overflow: the smallest value yields
        // 9223372036854775808.
        digits += FormatDecimal64W(v < 0 ? uint64_t(0) - uint64_t(v) : uint64_t(v));
        record = options->IntegerRecord();
        break;
    }
    case Variant::TULong64:
        digits = FormatDecimal64W(value.GetULong64());
        record = options->IntegerRecord();
        break;
    default:
        return 0;
    }
    String text(digits);
    // snprintf writes the decimal point of the C locale, which may be a comma, while the
    // formatting call expects ".".
    ReplaceAll(text, options->decimalSeparator, String(u"."));
    const char16_t* input = text.c_str();
    if (!input) return 0;
    LocaleSource& source = options->Source();
    // The first call, with size 0, only asks for the length including the terminator; the second
    // one fills the buffer.
    int32_t size = source.FormatLocaleNumber(options->locale, input, record, nullptr, 0);
    if (size <= 0) return 0;
    std::vector<char16_t> buffer(size_t(size) + 1, 0);
    int32_t written = source.FormatLocaleNumber(options->locale, input, record, buffer.data(), size);
    // A count that differs from the announced size is treated as a failure, so no partial text
    // gets out.
    if (written == 0 || written != size) return 0;
    out = String(buffer.data());
    while (out.length() < minimumLength) out.insert(0, u'0');
    return out.length();
}

// ---- parsing ------------------------------------------------------------------------------------

double NumberFormatWin::Parse(const String& text, int32_t* consumed) {
    if (consumed) *consumed = 0;
    AutoRef<NumberFormatWinOptions> options = Options();
    if (!options->Ready()) return 0.0;
    const NumberFormatWinOptions& o = *options;
    auto inSet = [](const String& set, char16_t c) { return set.indexOf(c) >= 0; };
    // The number span.
    int32_t start = 0, end = 0;
    int32_t n = text.length();
    // Walks the leading run of number and sign characters and stops at the first other one. A sign
    // moves start past itself and a number character moves end, so "-1,234" gives start 1 and end
    // 6.
    for (int32_t i = 0; i < n; ++i) {
        char16_t c = text.charAt(i);
        bool number = inSet(o.nativeDigits, c) || inSet(o.decimalSeparator, c) || inSet(o.thousandSeparator, c) ||
                      inSet(o.positiveSign, c);
        bool sign = inSet(o.negativeSign, c);
        if (!number && !sign) break;
        if (sign && !number) {
            start = i + 1;
        } else {
            end = i + 1;
        }
    }
    // No number character follows the last sign; a lone "-" gives start 1 and end 0.
    if (start >= end) return 0.0;
    String span = text.tempSubString(start, end - start);
    // Thousand separators must go before the decimal separator becomes ".". With German separators
    // "1.234,5" turns into "1234,5" and then "1234.5"; in the other order the decimal point would
    // be deleted too.
    ReplaceAll(span, o.thousandSeparator, String());
    ReplaceAll(span, o.decimalSeparator, String(u"."));
    if (!o.nativeDigits.isEmpty() && o.nativeDigits != String(u"0123456789")) {
        // Each native digit is replaced by the ASCII digit at the same index. The table is padded
        // with "9" so that a longer native set cannot index past its end.
        String ascii(u"0123456789");
        while (ascii.length() < o.nativeDigits.length()) ascii += ascii.charAt(ascii.length() - 1);
        for (int32_t i = 0; i < span.length(); ++i) {
            int32_t k = o.nativeDigits.indexOf(span.charAt(i));
            if (k >= 0) span.setCharAt(i, ascii.charAt(k));
        }
    }
    ReplaceAll(span, o.positiveSign, String());
    if (o.signPosition == 2) {
        ReplaceAll(span, String(u"("), String());
        ReplaceAll(span, String(u")"), String());
    } else {
        ReplaceAll(span, o.negativeSign, String());
    }
    // Possible when the span held nothing but separators, such as a single ",".
    if (span.isEmpty()) return 0.0;
    double value;
    const char16_t* cleaned = span.c_str();
    // value is set only when the parse succeeds, so a failure must return before it is used;
    // consumed is still 0 then.
    if (!cleaned || !ParseDecimalText(cleaned, value)) return 0.0;
    // The sign.
    bool negative = false;
    int32_t signIndex = 0;
    if (o.signPosition == 0) {
        // Only the text before the span is searched. For "-1,234" that is "-", so at is 0, the
        // result is -1234 and consumed is 6.
        int32_t at = o.negativeSign.isEmpty() ? -1 : text.tempSubString(0, start).indexOf(o.negativeSign);
        if (at >= 0) {
            negative = true;
            signIndex = at;
        }
    } else if (o.signPosition == 1) {
        int32_t at = o.negativeSign.isEmpty() ? -1 : text.indexOf(o.negativeSign, end);
        if (at >= 0) {
            negative = true;
            signIndex = at;
        }
    } else {
        int32_t open = text.tempSubString(0, start).indexOf(u'(');
        int32_t close = text.indexOf(u')', end);
        if (open >= 0 && close >= 0) {
            negative = true;
            signIndex = close;
        }
    }
    if (consumed) *consumed = std::max(end, signIndex);
    return negative ? -value : value;
}

// ---- the emulated source ------------------------------------------------------------------------

EmulatedLocaleSource::EmulatedLocaleSource()
    : entries_{{kLocaleSGrouping, u"3;0", true},       {kLocaleILZero, u"1", true},
               {kLocaleSDecimal, u".", true},          {kLocaleSThousand, u",", true},
               {kLocaleINegNumber, u"1", true},        {kLocaleSNegativeSign, u"-", true},
               {kLocaleSPositiveSign, u"", true},      {kLocaleSNativeDigits, u"0123456789", true},
               {kLocaleIDigits, u"2", true}} {}

// Changes a known type and makes a removed one present again; an unknown type is ignored. Options
// that were already built keep the values they read.
void EmulatedLocaleSource::Set(uint32_t type, const std::u16string& value) {
    for (Entry& e : entries_)
        if (e.type == type) {
            e.value = value;
            e.present = true;
        }
}

void EmulatedLocaleSource::Remove(uint32_t type) {
    for (Entry& e : entries_)
        if (e.type == type) e.present = false;
}

bool EmulatedLocaleSource::GetLocaleText(uint32_t type, std::u16string& out) {
    for (const Entry& e : entries_)
        if (e.type == type && e.present) {
            out = e.value;
            return true;
        }
    return false;
}

// The system's rules: the digits text is an optional "-", decimal digits and
// an optional "." with decimal digits; it is rounded half up to NumDigits
// fraction digits, the integer part is grouped, and the negative order
// places the sign.
int32_t EmulatedLocaleSource::FormatLocaleNumber(uint16_t, const char16_t* digits, const NumberFormatRecord& record,
                                              char16_t* buffer, int32_t size) {
    // 0 is the failure result throughout; a successful call returns at least 1 because the
    // terminator is counted.
    if (!digits || record.numDigits > 9 || record.negativeOrder > 4 || !record.decimalSeparator ||
        !record.thousandSeparator)
        return 0;
    std::u16string in(digits);
    bool negative = !in.empty() && in[0] == u'-';
    if (negative) in.erase(0, 1);
    size_t dot = in.find(u'.');
    // Without a dot, find returns npos and substr takes the whole text. A second dot would end up
    // in the fraction and fail the digit check below.
    std::u16string integer = in.substr(0, dot);
    std::u16string fraction = dot == std::u16string::npos ? std::u16string() : in.substr(dot + 1);
    // Rejects "", "-" and "."; one empty side is allowed, as in ".5" or "5.".
    if (integer.empty() && fraction.empty()) return 0;
    for (char16_t c : integer + fraction)
        if (c < u'0' || c > u'9') return 0;
    // Round half up to the requested fraction digits.
    std::u16string all = integer + fraction;
    // Rounding works on one digit string without the point. "1.995" with two digits becomes "1995"
    // with keep 3; the dropped "5" rounds "199" up to "200", which splits into 2 and 00.
    size_t keep = integer.size() + record.numDigits;
    while (all.size() < keep) all.push_back(u'0');
    bool roundUp = all.size() > keep && all[keep] >= u'5';
    all.resize(keep);
    if (roundUp) {
        size_t i = all.size();
        while (i > 0) {
            --i;
            // A nine turns to 0 and carries to the left. If the carry leaves the first digit, a 1
            // is put in front: "9.99" with one digit goes from "99" to "100", giving 10.0.
            if (all[i] == u'9') {
                all[i] = u'0';
            } else {
                ++all[i];
                break;
            }
            if (i == 0) {
                all.insert(all.begin(), u'1');
                break;
            }
        }
        // Reached when there is no integer part and no fraction digit is kept: ".7" rounds to "1".
        if (all.empty()) all.assign(1, u'1');
    }
    // Taken from the size after rounding, so a carried digit lands in the integer part.
    size_t integerSize = all.size() - record.numDigits;
    integer = all.substr(0, integerSize);
    fraction = all.substr(integerSize);
    while (integer.size() > 1 && integer[0] == u'0') integer.erase(0, 1);
    // Checked after rounding, so that -0.004 with two digits prints as 0.00 without a sign.
    bool zero = true;
    for (char16_t c : integer + fraction)
        if (c != u'0') zero = false;
    // Without leadingZero 0.5 prints as ".5". The next line restores the 0 when the setting asks
    // for it or when nothing else would be left.
    if (integer == u"0" && !record.leadingZero && !fraction.empty()) integer.clear();
    if (integer.empty() && (fraction.empty() || record.leadingZero)) integer.assign(1, u'0');
    // Grouping: 3 repeats groups of three, 32 is three then twos, any other
    // non-zero value is one group of that size.
    std::u16string grouped;
    if (record.grouping == 0 || integer.size() <= 1) {
        grouped = integer;
    } else {
        std::vector<size_t> sizes;
        if (record.grouping == 32) {
            sizes = {3, 2};
        } else {
            sizes = {record.grouping};
        }
        bool repeat = record.grouping == 3 || record.grouping == 32 || record.grouping == 2;
        std::u16string rest = integer;
        std::vector<std::u16string> groups;
        size_t g = 0;
        while (!rest.empty()) {
            // The last size is used again for later groups, so 32 cuts 1234567 into 567, 34 and
            // 12.
            size_t s = sizes[std::min(g, sizes.size() - 1)];
            // For a value that does not repeat, everything after the first group stays whole: with
            // 4, 123456789 becomes 12345,6789.
            if (!repeat && g >= sizes.size()) s = rest.size();
            if (rest.size() <= s) {
                groups.push_back(rest);
                rest.clear();
            } else {
                groups.push_back(rest.substr(rest.size() - s));
                rest.erase(rest.size() - s);
            }
            ++g;
        }
        // Groups were cut from the right, so they are joined from last to first.
        for (size_t i = groups.size(); i-- > 0;) {
            grouped += groups[i];
            if (i) grouped += record.thousandSeparator;
        }
    }
    std::u16string number = grouped;
    if (!fraction.empty()) number += record.decimalSeparator + fraction;
    std::u16string out;
    if (negative && !zero) {
        switch (record.negativeOrder) {
        case 0:
            out = u"(" + number + u")";
            break;
        case 1:
            out = u"-" + number;
            break;
        case 2:
            out = u"- " + number;
            break;
        case 3:
            out = number + u"-";
            break;
        default:
            out = number + u" -";
            break;
        }
    } else {
        out = number;
    }
    // The count includes the terminator, and the query and the filling call return the same value,
    // which Format checks.
    int32_t needed = int32_t(out.size()) + 1;
    if (size == 0) return needed;
    if (!buffer || size < needed) return 0;
    for (size_t i = 0; i < out.size(); ++i) buffer[i] = out[i];
    buffer[out.size()] = 0;
    return needed;
}

}  // namespace Processor
