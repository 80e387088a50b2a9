// The message format: patterns with numbered placeholders filled from a list
// of variants, "{index[,type[,style[,extra]]]}", with the quote character
// U+F800 and the subformats number, date, time, date_time, choice, concord,
// error, size, ellipsis, path_ellipsis and time_span.
#pragma once

#include <cstdint>
#include <map>
#include <memory>

#include "processor/object.h"
#include "processor/string.h"
#include "processor/variant.h"

namespace Processor {

class DateFormat;
class NumberFormat;
class SizeFormatImpl;
class TimeSpanFormat;

// The quote character of message patterns.
constexpr char16_t kMessageQuote = 0xF800;

// The five parts of a placeholder: literal text before it, argument index,
// type keyword, style, extra parameter.
struct PlaceholderFields {
    String part[5];
};

class SubformatBase {
public:
    // Appends to `out`; answers out's length afterwards, 0 when the value
    // could not be formatted.
    virtual int32_t Format(const Variant& argument, String& out, const PlaceholderFields& fields) = 0;
    virtual ~SubformatBase() = default;
};

class SubformatSimple : public SubformatBase {
public:
    SubformatSimple();
    ~SubformatSimple() override;
    int32_t Format(const Variant& argument, String& out, const PlaceholderFields& fields) override;

private:
    std::unique_ptr<NumberFormat> number_;
    std::unique_ptr<DateFormat> date_;
};

class SubformatNumber : public SubformatBase {
public:
    int32_t Format(const Variant& argument, String& out, const PlaceholderFields& fields) override;
};

class SubformatDate : public SubformatBase {
public:
    explicit SubformatDate(int32_t kind);   // 0 date, 1 time, 2 date and time
    ~SubformatDate() override;
    int32_t Format(const Variant& argument, String& out, const PlaceholderFields& fields) override;

private:
    int32_t kind_;
    std::unique_ptr<DateFormat> format_;
    int32_t style_ = 0;
};

class SubformatChoice : public SubformatBase {
public:
    SubformatChoice();
    ~SubformatChoice() override;
    int32_t Format(const Variant& argument, String& out, const PlaceholderFields& fields) override;
    // Appends the clause's text when the clause holds for the argument;
    // answers out's length then, else 0.
    virtual int32_t TestClause(const Variant& argument, String& out, const String* clause);

protected:
    int32_t ScanClauses(const Variant& argument, String& out, const String& list);
    int32_t ReadLimit(const String& limit);

private:
    std::unique_ptr<NumberFormat> number_;
};

class SubformatConcord : public SubformatChoice {
public:
    int32_t Format(const Variant& argument, String& out, const PlaceholderFields& fields) override;
    int32_t TestClause(const Variant& argument, String& out, const String* clause) override;

private:
    int32_t category_ = 0;
    String fallback_;
};

class SubformatEllipsis : public SubformatBase {
public:
    int32_t Format(const Variant& argument, String& out, const PlaceholderFields& fields) override;
};

class SubformatPathEllipsis : public SubformatBase {
public:
    int32_t Format(const Variant& argument, String& out, const PlaceholderFields& fields) override;
};

class SubformatTimeSpan : public SubformatBase {
public:
    SubformatTimeSpan();
    ~SubformatTimeSpan() override;
    int32_t Format(const Variant& argument, String& out, const PlaceholderFields& fields) override;

private:
    std::unique_ptr<TimeSpanFormat> format_;
};

class SubformatSize : public SubformatBase {
public:
    SubformatSize();
    ~SubformatSize() override;
    int32_t Format(const Variant& argument, String& out, const PlaceholderFields& fields) override;

private:
    std::unique_ptr<SizeFormatImpl> format_;
};

class MessageFormat {
public:
    // Appends the formatted pattern to `out`; answers out's length.
    virtual int32_t Format(String& out, const String& pattern, const Variant* arguments,
                           int32_t count) = 0;
    virtual ~MessageFormat() = default;
};

class MessageFormatImpl : public MessageFormat {
public:
    MessageFormatImpl();
    ~MessageFormatImpl() override;

    int32_t Format(String& out, const String& pattern, const Variant* arguments,
                   int32_t count) override;
    // Formats into `buffer` up to its capacity; answers the full length.
    virtual int32_t FormatToBuffer(char16_t* buffer, int32_t capacity, const char16_t* pattern,
                                   int32_t patternLength, const Variant* arguments, int32_t count);

private:
    struct Scan;
    void ScanPattern(Scan& scan, String& out, bool nested);
    void Emit(Scan& scan, const PlaceholderFields& fields, int32_t used, String& out);

    std::map<String, std::unique_ptr<SubformatBase>> table_;
    std::unique_ptr<SubformatSimple> simple_;
};

MessageFormat* NewMessageFormat();

// Reads a text the way the C runtime's atoi does (blanks, sign, digits);
// saturates instead of overflowing.
int32_t ReadDecimalIndex(const String& text);

// The named-property interfaces an argument object may offer to the plain
// subformat.
class PropertyValue : public Interface {
public:
    static constexpr uint32_t kInterfaceId = 0x9B0849E6;
    using Bases = InterfaceBases<Interface>;
    virtual Variant Value() = 0;
};

class NamedProperties : public Interface {
public:
    static constexpr uint32_t kInterfaceId = 0x9CF3BDE6;
    using Bases = InterfaceBases<Interface>;
    // A narrow description of the object.
    virtual const char* Description(int32_t flags) = 0;
    virtual void Reserved1() {}
    virtual void Reserved2() {}
    // The property of that name, or null.
    virtual AutoRef<Interface> Property(const char* name, int32_t flags) = 0;
};

// Routes the variant's formatting shortcuts to the message, error, date and
// size formats of this library.
void InstallFormats();

}  // namespace Processor
