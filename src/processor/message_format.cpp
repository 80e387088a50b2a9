// The message format: the pattern scan, the placeholder emitter and the
// subformats.
#include "processor/message_format.h"

#include <climits>
#include <new>

#include "common/message_catalog.h"
#include "processor/break_iterator.h"
#include "processor/date_format.h"
#include "processor/error_format.h"
#include "processor/number_format.h"
#include "processor/size_format.h"

namespace Processor {

namespace {

// The catalog's plural-rule switch (a narrow text): non-zero selects the
// two-form rule.
constexpr uint32_t kPluralRuleEntry = 2221;

// Skips white space, takes an optional sign and stops at the first non-digit: " 12abc" gives 12.
// Null or a text without digits gives 0.
int32_t ReadDecimalNarrow(const char* p) {
    if (!p) return 0;
    while (*p == ' ' || (*p >= '\t' && *p <= '\r')) ++p;
    bool negative = false;
    if (*p == '+' || *p == '-') negative = *p++ == '-';
    long long value = 0;
    for (; *p >= '0' && *p <= '9'; ++p) {
        value = value * 10 + (*p - '0');
        // The cap is one above INT_MAX so that "-2147483648" still reaches INT_MIN exactly; a
        // positive value is cut to INT_MAX below.
        if (value > 1LL + INT_MAX) value = 1LL + INT_MAX;   // saturate, never overflow
    }
    if (negative) value = -value;
    if (value > INT_MAX) return INT_MAX;
    if (value < INT_MIN) return INT_MIN;
    return static_cast<int32_t>(value);
}

// The argument as a number for the choice tests.
double ChoiceValue(const Variant& v) {
    switch (v.GetType()) {
    case Variant::TDate: return v.GetDate().milliseconds;
    case Variant::TDouble: return v.GetDouble();
    case Variant::TLong: return v.GetLong();
    case Variant::TULong: return v.GetULong();
    case Variant::TLong64: return static_cast<double>(v.GetLong64());
    case Variant::TULong64: return static_cast<double>(v.GetULong64());
    // A string counts by its length, so a clause with limit 0 can test for an empty text.
    case Variant::TString: return v.GetString().length();
    case Variant::TBool: return v.GetBool() ? 1 : 0;
    default: return 0;
    }
}

}  // namespace

// Empty text reads as 0, which is why "{}" stands for the first argument.
int32_t ReadDecimalIndex(const String& text) {
    std::string narrow = NarrowUnits(text.getBuffer() ? reinterpret_cast<const char16_t*>(text.getBuffer()) : u"",
                                     static_cast<size_t>(text.length()));
    return ReadDecimalNarrow(narrow.c_str());
}

// ---- the pattern scan -----------------------------------------------------------

struct MessageFormatImpl::Scan {
    const String& pattern;
    // Shared by the outer scan and its nested scans, so the outer one resumes behind the
    // placeholder that an inner one has consumed.
    int32_t position;
    const Variant* arguments;
    int32_t count;
};

MessageFormatImpl::MessageFormatImpl() {
    // The keys are the type names that Emit looks up from a placeholder's second field; the table
    // owns the subformats.
    table_[String(u"number")].reset(new SubformatNumber());
    table_[String(u"date")].reset(new SubformatDate(0));
    // One class serves three names; the kind selects a date (0), a time (1) or both (2).
    table_[String(u"time")].reset(new SubformatDate(1));
    table_[String(u"date_time")].reset(new SubformatDate(2));
    table_[String(u"choice")].reset(new SubformatChoice());
    table_[String(u"concord")].reset(new SubformatConcord());
    table_[String(u"error")].reset(new SubformatError());
    table_[String(u"size")].reset(new SubformatSize());
    table_[String(u"ellipsis")].reset(new SubformatEllipsis());
    table_[String(u"path_ellipsis")].reset(new SubformatPathEllipsis());
    table_[String(u"time_span")].reset(new SubformatTimeSpan());
}

MessageFormatImpl::~MessageFormatImpl() = default;

// Appends to the output without clearing it, and answers the length of the whole output, including
// what was there before.
int32_t MessageFormatImpl::Format(String& out, const String& pattern, const Variant* arguments,
                                  int32_t count) {
    Scan scan{pattern, 0, arguments, count};
    ScanPattern(scan, out, false);
    return out.length();
}

int32_t MessageFormatImpl::FormatToBuffer(char16_t* buffer, int32_t capacity,
                                          const char16_t* pattern, int32_t patternLength,
                                          const Variant* arguments, int32_t count) {
    String text;
    Format(text, String(pattern, patternLength), arguments, count);
    // Copies at most the capacity and adds no terminator. The answer is the full length, so the
    // caller can detect a cut text, or measure with a null buffer.
    int32_t n = text.length() < capacity ? text.length() : capacity;
    if (buffer && n > 0) text.extract(0, n, reinterpret_cast<UChar*>(buffer));
    return text.length();
}

// Part 0 gathers literal text, part 1 the argument index, part 2 the type, part 3 the style and
// part 4 an extra. In "Size {0,size,MB}!" they hold "Size ", "0", "size" and "MB" when the closing
// brace triggers Emit; the "!" then starts a new part 0.
void MessageFormatImpl::ScanPattern(Scan& scan, String& out, bool nested) {
    PlaceholderFields fields;
    int32_t current = 0;
    bool inside = false;
    bool quoted = false;
    const String& p = scan.pattern;
    while (scan.position < p.length()) {
        char16_t u = p.charAt(scan.position++);
        if (u == kMessageQuote) {
            quoted = !quoted;
            // A quote is dropped from literal text but kept in a field, because ScanClauses does
            // its own quote handling on the field later.
            if (current != 0) fields.part[current].append(static_cast<UChar>(u));
            continue;
        }
        if (quoted) {
            fields.part[current].append(static_cast<UChar>(u));
            continue;
        }
        switch (u) {
        case u',':
            if (!inside) {
                fields.part[current].append(static_cast<UChar>(u));
            } else if (current < 4) {
                // After the fourth field, commas are dropped and the text runs on in part 4:
                // "{0,number,integer,a,b}" leaves "ab" there.
                ++current;
            }
            break;
        case u'{':
            if (!inside) {
                current = 1;
                inside = true;
            } else {
                // A placeholder inside a placeholder: its text becomes part
                // of the current field.
                --scan.position;
                String inner;
                // The nested scan reads the opening brace itself, uses fields of its own and
                // returns behind the matching closing brace. In "{0,choice,0#none|0<{0} files}"
                // the choice therefore receives a list with the inner number already filled in.
                ScanPattern(scan, inner, true);
                fields.part[current].append(inner);
            }
            break;
        case u'}':
            if (!inside) {
                fields.part[current].append(static_cast<UChar>(u));
                break;
            }
            // The count includes part 0, so a placeholder with only an index passes 2.
            Emit(scan, fields, current + 1, out);
            if (nested) return;
            // Only the parts up to the current one can hold text; they must be empty before the
            // next literal run starts.
            for (int32_t i = 0; i <= current; ++i) fields.part[i].remove();
            current = 0;
            inside = false;
            break;
        default:
            fields.part[current].append(static_cast<UChar>(u));
            break;
        }
    }
    // Literal text behind the last placeholder has not met an Emit call, so it is written here.
    out.append(fields.part[current]);
}

void MessageFormatImpl::Emit(Scan& scan, const PlaceholderFields& fields, int32_t used, String& out) {
    out.append(fields.part[0]);
    int32_t index = ReadDecimalIndex(fields.part[1]);
    // A placeholder without an argument stays visible, reduced to its index: with two arguments,
    // "{5,number,hex}" comes out as "{5}".
    if (index < 0 || index >= scan.count || !scan.arguments) {
        out.append(u'{');
        out.append(fields.part[1]);
        out.append(u'}');
        return;
    }
    const Variant& argument = scan.arguments[index];
    // No type was given. The plain subformat is created on first use and then kept, so the date
    // and number formats it holds are reused by later placeholders.
    if (used <= 2) {
        if (!simple_) simple_.reset(new SubformatSimple());
        simple_->Format(argument, out, fields);
        return;
    }
    String type(fields.part[2]);
    // Trimming lets "{0, number}" find its type. An unknown type appends nothing.
    type.trim();
    auto found = table_.find(type);
    if (found != table_.end()) found->second->Format(argument, out, fields);
}

MessageFormat* NewMessageFormat() { return new (std::nothrow) MessageFormatImpl(); }

// ---- plain values ---------------------------------------------------------------

SubformatSimple::SubformatSimple() = default;
SubformatSimple::~SubformatSimple() = default;

int32_t SubformatSimple::Format(const Variant& argument, String& out, const PlaceholderFields&) {
    switch (argument.GetType()) {
    case Variant::TDate: {
        if (!date_) date_.reset(NewDateTimeFormat(0));
        String text;
        if (date_ && date_->Format(text, argument.GetDate().milliseconds) > 0) {
            out.append(text);
        } else {
            out.append(u"<unknown>");
        }
        break;
    }
    case Variant::TString:
        out.append(argument.GetString());
        break;
    case Variant::TInterface: {
        AutoRef<NamedProperties> named =
            QueryInterfaceAs<NamedProperties>(argument.GetInterface().Get());
        if (!named) {
            out.append(u"<unknown interface>");
            break;
        }
        // An object is shown by its "Name" property. One without a property value appends nothing,
        // and a value that isn't a string is replaced by the object's description in angle
        // brackets.
        AutoRef<Interface> property = named->Property("Name", 0);
        AutoRef<PropertyValue> value = QueryInterfaceAs<PropertyValue>(property.Get());
        if (!value) break;
        Variant v = value->Value();
        if (v.GetType() == Variant::TString) {
            out.append(v.GetString());
        } else {
            out.append(u'<');
            out.append(String(named->Description(0)));
            out.append(u'>');
        }
        break;
    }
    case Variant::TBinary:
        out.append(u"<binary data>");
        break;
    case Variant::TIdentifier: {
        const std::string& id = argument.GetIdentifier();
        // The narrow text through ICU's default converter.
        out.append(icu::UnicodeString(id.data(), static_cast<int32_t>(id.size()), nullptr));
        break;
    }
    case Variant::TBool:
        out.append(argument.GetBool() ? u"true" : u"false");
        break;
    case Variant::TError: {
        ErrorFormatImpl format;
        // ErrorFormatImpl replaces its output, so it needs a string of its own to keep the text
        // already in out.
        String text;
        format.Format(text, argument.AsError());
        out.append(text);
        break;
    }
    case Variant::TEmpty:
        out.append(u"<void>");
        break;
    case Variant::TDouble:
    case Variant::TLong:
    case Variant::TULong:
    case Variant::TLong64:
    case Variant::TULong64: {
        if (!number_) number_.reset(NewNumberFormat(0));
        String text;
        // An answer of 0 or less counts as failure and shows as "<unknown>".
        if (number_ && number_->Format(text, argument, 0) > 0) {
            out.append(text);
        } else {
            out.append(u"<unknown>");
        }
        break;
    }
    default:
        out.append(u"<unknown>");
        break;
    }
    return out.length();
}

// ---- number ---------------------------------------------------------------------

int32_t SubformatNumber::Format(const Variant& argument, String& out, const PlaceholderFields& fields) {
    const String& style = fields.part[3];
    std::unique_ptr<NumberFormat> format;
    if (style == String(u"integer")) {
        // Only this style uses the fourth part, which it passes on as the ICU format's own text.
        format.reset(NewNumberFormatICU(fields.part[4]));
    } else if (style == String(u"hex")) {
        format.reset(NewNumberFormat(1));
    } else if (style == String(u"simple")) {
        format.reset(NewNumberFormat(2));
    } else {
        format.reset(NewNumberFormat(0));
    }
    if (!format) return 0;
    String text;
    // Unlike the plain subformat, a failure here leaves no mark in the output.
    if (format->Format(text, argument, 0) <= 0) return 0;
    out.append(text);
    return out.length();
}

// ---- date -----------------------------------------------------------------------

SubformatDate::SubformatDate(int32_t kind) : kind_(kind) {}
SubformatDate::~SubformatDate() = default;

int32_t SubformatDate::Format(const Variant& argument, String& out, const PlaceholderFields& fields) {
    const String& keyword = fields.part[3];
    int32_t style = keyword == String(u"full") ? 3
                  : keyword == String(u"medium") ? 1
                  : keyword == String(u"long") ? 2
                                               : 0;
    // The format object is kept for the last style used, so repeated placeholders of one style
    // share it and a change of style rebuilds it.
    if (style != style_) {
        format_.reset();
        style_ = style;
    }
    if (!format_) {
        format_.reset(kind_ == 0 ? NewDateFormat(style) : kind_ == 1 ? NewTimeFormat(style)
                                                                      : NewDateTimeFormat(style));
    }
    double milliseconds;
    switch (argument.GetType()) {
    case Variant::TDate: milliseconds = argument.GetDate().milliseconds; break;
    case Variant::TDouble: milliseconds = argument.GetDouble(); break;
    case Variant::TLong64: milliseconds = static_cast<double>(argument.GetLong64()); break;
    case Variant::TULong64: milliseconds = static_cast<double>(argument.GetULong64()); break;
    // 32-bit integers count seconds, while dates, doubles and 64-bit integers are already
    // milliseconds: a long of 60 becomes 60000. Multiplying by a double avoids a 32-bit overflow.
    case Variant::TLong: milliseconds = argument.GetLong() * 1000.0; break;
    case Variant::TULong: milliseconds = argument.GetULong() * 1000.0; break;
    case Variant::TString:
        // A string is taken as an already formatted date and copied unchanged.
        out.append(argument.GetString());
        return out.length();
    default:
        out.append(u"<invalid date>");
        return out.length();
    }
    String text;
    if (!format_ || format_->Format(text, milliseconds) <= 0) return 0;
    out.append(text);
    return out.length();
}

// ---- choice and concord ---------------------------------------------------------

SubformatChoice::SubformatChoice() = default;
SubformatChoice::~SubformatChoice() = default;

int32_t SubformatChoice::Format(const Variant& argument, String& out, const PlaceholderFields& fields) {
    return ScanClauses(argument, out, fields.part[3]);
}

// Splits the list into clauses of limit, relation and text, and tests each as soon as it is
// complete. For the argument 5, "0#none|0<5 files" first fails on 0 = 5, then matches 0 < 5 and
// writes "5 files". SubformatConcord uses the same scan with a test of its own.
int32_t SubformatChoice::ScanClauses(const Variant& argument, String& out, const String& list) {
    enum { kLimit = 0, kRelation = 1, kText = 2 };
    String clause[3];
    int current = kLimit;
    bool quoted = false;
    for (int32_t i = 0; i < list.length(); ++i) {
        char16_t u = list.charAt(i);
        if (u == kMessageQuote) {
            // A quote right behind the relation already starts the text. Between quotes, "|" and
            // the relation signs are ordinary characters.
            if (current == kRelation) current = kText;
            quoted = !quoted;
            continue;
        }
        if (quoted) {
            clause[current].append(static_cast<UChar>(u));
            continue;
        }
        switch (u) {
        case u'<':
            // A "<" behind a relation sign begins the text, so "0<<b" has the relation "<" and the
            // text "<b".
            if (current == kRelation) {
                current = kText;
                clause[kText].append(static_cast<UChar>(u));
                break;
            }
            [[fallthrough]];
        case u'#':
        case u'\u2264':
        case u'>':
            // Relation signs can add up: "5<#many" collects "<#" and so matches 5 and everything
            // above it.
            if (current != kText) current = kRelation;
            clause[current].append(static_cast<UChar>(u));
            break;
        case u' ':
            // A space ends the relation and belongs to the text, but is dropped from the limit: "1
            // # one" gives limit "1" and text " one".
            if (current == kRelation) current = kText;
            if (current == kText) clause[kText].append(static_cast<UChar>(u));
            break;
        case u'|':
            if (current == kLimit) {
                clause[kLimit].append(static_cast<UChar>(u));
                break;
            }
            // A match answers the output's length, and a nonzero answer ends the scan, so later
            // clauses are not tried.
            if (int32_t answer = TestClause(argument, out, clause)) return answer;
            for (String& c : clause) c.remove();
            current = kLimit;
            break;
        default:
            if (current == kRelation) current = kText;
            clause[current].append(static_cast<UChar>(u));
            break;
        }
    }
    // The last clause has no "|" behind it to trigger its test.
    return TestClause(argument, out, clause);
}

int32_t SubformatChoice::ReadLimit(const String& limit) {
    if (!number_) number_.reset(NewNumberFormat(0));
    if (!number_) return 0;
    double value = number_->Parse(limit, nullptr);
    // Casting an out-of-range double to an integer is undefined, so such limits go to the nearest
    // end. NaN fails both comparisons and becomes INT_MIN.
    if (!(value > -2147483649.0 && value < 2147483648.0)) return value > 0 ? INT_MAX : INT_MIN;
    return static_cast<int32_t>(value);
}

int32_t SubformatChoice::TestClause(const Variant& argument, String& out, const String* clause) {
    double limit = ReadLimit(clause[0]);
    double value = ChoiceValue(argument);
    int order = limit < value ? 1 : limit > value ? -1 : 0;
    const String& relation = clause[1];
    for (int32_t i = 0; i < relation.length(); ++i) {
        char16_t u = relation.charAt(i);
        // The relation reads with the limit on the left: "<" matches when the limit is below the
        // value. The 2 for other characters equals no order, so they never match.
        int wanted = (u == u'#' || u == u'\u2264') ? 0 : u == u'<' ? 1 : u == u'>' ? -1 : 2;
        if (wanted == order) {
            out.append(clause[2]);
            return out.length();
        }
    }
    return 0;
}

int32_t SubformatConcord::Format(const Variant& argument, String& out, const PlaceholderFields& fields) {
    // The fallback and the category are members because TestClause, called from inside
    // ScanClauses, has to reach them; the fallback must not survive from an earlier placeholder.
    fallback_.remove();
    double value = ChoiceValue(argument);
    // A missing catalog text reads as 0 and selects the three-form rule.
    if (ReadDecimalNarrow(Common::MessageTextA(kPluralRuleEntry)) != 0) {
        category_ = value == 1 ? 0 : 1;
    } else if (!(value > -2147483649.0 && value < 2147483648.0) ||
               static_cast<double>(static_cast<int32_t>(value)) != value) {
        // Outside the 32-bit range or with a fraction, as in 1.5, the number takes form 1.
        category_ = 1;
    } else {
        // Held in 64 bits so that INT_MIN can be negated.
        int64_t n = static_cast<int32_t>(value);
        if (n < 0) n = -n;
        // The teens are tested first, since 11 to 14 would otherwise go by their last digit. So 1
        // and 21 take form 0, 22 takes form 1, and 5, 12, 25 and 112 take form 2.
        if (n % 100 >= 5 && n % 100 <= 20) {
            category_ = 2;
        } else if (n % 10 == 1) {
            category_ = 0;
        } else if (n % 10 >= 2 && n % 10 <= 4) {
            category_ = 1;
        } else {
            category_ = 2;
        }
    }
    // When no clause carries the category, the text of the last clause is used: "0#file|1#files"
    // gives "files" for category 2.
    if (int32_t answer = ScanClauses(argument, out, fields.part[3])) return answer;
    out.append(fallback_);
    return out.length();
}

int32_t SubformatConcord::TestClause(const Variant&, String& out, const String* clause) {
    // The relation sign only separates limit and text here; the limit is compared as the form
    // number.
    if (ReadLimit(clause[0]) == category_) {
        out.append(clause[2]);
        return out.length();
    }
    fallback_ = clause[2];
    return 0;
}

// ---- ellipses -------------------------------------------------------------------

int32_t SubformatEllipsis::Format(const Variant& argument, String& out, const PlaceholderFields& fields) {
    String text = argument.AsString();
    int32_t maximum = ReadDecimalIndex(fields.part[3]);
    // Below 4 there is no room for a character and the three dots, so the text is left whole.
    if (maximum < 4 || text.length() <= maximum) {
        out.append(text);
        return out.length();
    }
    int32_t limit = maximum - 3;
    String kept;
    std::unique_ptr<BreakIterator> words(NewBreakIterator(kWordBreaks));
    if (words) {
        words->SetText(text);
        // Keeps the longest run of whole words that fits. For "hello wonderful" and a maximum of
        // 10 the limit is 7; of the boundaries 0, 5, 6 and 15 the last that fits is 6, which gives
        // "hello ...".
        while (words->IsValid() && words->Position() <= limit) {
            kept = String(text.tempSubString(0, words->Position()));
            words->Next();
        }
    }
    // Without an iterator, or when the first word alone exceeds the limit, the text is cut inside
    // the word.
    if (kept.isEmpty()) kept = String(text.tempSubString(0, limit));
    out.append(kept);
    out.append(u"...");
    return out.length();
}

int32_t SubformatPathEllipsis::Format(const Variant& argument, String& out,
                                      const PlaceholderFields& fields) {
    String text = argument.AsString();
    int32_t maximum = ReadDecimalIndex(fields.part[3]);
    int32_t separators[10];
    int32_t count = 0;
    for (int32_t i = 0; i < text.length() && count < 10; ++i) {
        char16_t u = text.charAt(i);
        if (u == u'\\' || u == u'/') separators[count++] = i;
    }
    // With fewer than three separators there is no middle part to replace, so the text is kept
    // whole whatever the maximum.
    if (count < 3) {
        out.append(text);
        return out.length();
    }
    String candidate;
    auto tryTail = [&](int32_t t) {
        icu::UnicodeString tail = text.tempSubString(separators[t]);
        // Tries the longest head first. For "C:\alpha\beta\c.txt" and a maximum of 15,
        // "C:\alpha\...\c.txt" has 18 characters, so the next head gives "C:\...\c.txt" with 12.
        for (int32_t h = t - 1; h >= 0; --h) {
            candidate = String(text.tempSubString(0, separators[h] + 1));
            candidate.append(u"...");
            candidate.append(tail);
            if (candidate.length() <= maximum) return true;
        }
        return false;
    };
    // With more than three separators the tail first keeps the last two names, and only when that
    // fails the last one alone. With exactly three, index 2 is already the last separator, so
    // there is no second try.
    int32_t t = count > 3 ? count - 2 : 2;
    if (!tryTail(t) && !(t < count - 1 && tryTail(count - 1))) {
        // Nothing fits: the last candidate, head up to the first separator.
    }
    out.append(candidate);
    return out.length();
}

// ---- time span and size ---------------------------------------------------------

SubformatTimeSpan::SubformatTimeSpan() : format_(NewTimeSpanFormat()) {}
SubformatTimeSpan::~SubformatTimeSpan() = default;

int32_t SubformatTimeSpan::Format(const Variant& argument, String& out, const PlaceholderFields&) {
    uint32_t milliseconds;
    switch (argument.GetType()) {
    case Variant::TLong: milliseconds = static_cast<uint32_t>(argument.GetLong()); break;
    case Variant::TULong: milliseconds = argument.GetULong(); break;
    case Variant::TLong64: milliseconds = static_cast<uint32_t>(argument.GetLong64()); break;
    case Variant::TULong64: milliseconds = static_cast<uint32_t>(argument.GetULong64()); break;
    case Variant::TDouble: {
        double d = argument.GetDouble();
        // Truncated toward zero, then its low 32 bits (out-of-range values
        // wrap the way the 64-bit integer does).
        int64_t whole = (d > -9.2e18 && d < 9.2e18) ? static_cast<int64_t>(d) : 0;
        milliseconds = static_cast<uint32_t>(whole);
        break;
    }
    default:
        out.append(u"<invalid time span>");
        return out.length();
    }
    String text;
    if (!format_ || format_->Format(text, milliseconds, false) <= 0) return 0;
    out.append(text);
    return out.length();
}

SubformatSize::SubformatSize() : format_(new SizeFormatImpl()) {}
SubformatSize::~SubformatSize() = default;

int32_t SubformatSize::Format(const Variant& argument, String& out, const PlaceholderFields& fields) {
    double size = argument.AsDouble();   // a non-number raises Variant::Error
    const String& style = fields.part[3];
    // Style names must match in exact case; an absent or unknown one selects the automatic unit.
    int32_t unit = style == String(u"bytes") ? kSizeBytes
                 : style == String(u"KB") ? kSizeKB
                 : style == String(u"MB") ? kSizeMB
                 : style == String(u"GB") ? kSizeGB
                 : style == String(u"TB") ? kSizeTB
                                          : kSizeAutomatic;
    String text;
    format_->Format(text, size, unit, -1);
    out.append(text);
    return out.length();
}

// ---- the variant's shortcuts ----------------------------------------------------

namespace {

// The setters take plain functions, so each hook builds a format object for the single call and
// keeps no state between calls.
void FormatMessageHook(String& out, const String& pattern, const Variant* arguments, int32_t count) {
    MessageFormatImpl format;
    format.Format(out, pattern, arguments, count);
}

void FormatErrorHook(String& out, const Common::Error& error) {
    ErrorFormatImpl format;
    format.Format(out, error);
}

void FormatDateHook(String& out, double milliseconds) {
    std::unique_ptr<DateFormat> format(NewDateTimeFormat(0));
    // Cleared first, so that a format that can't be created leaves an empty text instead of the
    // previous content.
    out.remove();
    if (format) format->Format(out, milliseconds);
}

}  // namespace

void InstallFormats() {
    SetMessageFormatter(FormatMessageHook);
    SetErrorFormatter(FormatErrorHook);
    SetDateFormatter(FormatDateHook);
    SetSizeParser(ParseSizeText);
}

}  // namespace Processor
