// Number formats: locale numbers (Windows conventions), plain hexadecimal
// and decimal digits, and pattern formats of the Unicode library; the
// factory by kind and the parsing helpers.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "processor/object.h"
#include "processor/singleton.h"
#include "processor/string.h"

U_NAMESPACE_BEGIN
class DecimalFormat;
U_NAMESPACE_END

namespace Processor {

class Variant;

class NumberFormat {
public:
    // Writes the value's text into `out` (emptied first); answers its length,
    // 0 on failure.
    virtual int32_t Format(String& out, const Variant& value, int32_t minimumLength) = 0;
    // The value of the number at the start of `text`; `consumed` (when not
    // null) receives how many units belong to it.
    virtual double Parse(const String& text, int32_t* consumed) = 0;
    virtual void SetFractionDigits(int32_t count) = 0;
    virtual ~NumberFormat() = default;
};

class NumberFormatHEX : public NumberFormat {
public:
    explicit NumberFormatHEX(int32_t radix) : radix_(radix) {}
    int32_t Format(String& out, const Variant& value, int32_t minimumDigits) override;
    double Parse(const String& text, int32_t* consumed) override;
    void SetFractionDigits(int32_t) override {}
    virtual int32_t FormatDigits(char16_t* buffer, int32_t capacity, const Variant& value, int32_t minimumDigits);
    int32_t Radix() const { return radix_; }

private:
    int32_t radix_;
};

class NumberFormatICU : public NumberFormat {
public:
    explicit NumberFormatICU(const String& pattern);
    ~NumberFormatICU() override;
    int32_t Format(String& out, const Variant& value, int32_t minimumDigits) override;
    double Parse(const String& text, int32_t* consumed) override;
    void SetFractionDigits(int32_t count) override;
    virtual int32_t FormatDigits(char16_t* buffer, int32_t capacity, const Variant& value, int32_t minimumDigits);

private:
    icu::DecimalFormat* format_;
};

// ---- locale numbers -------------------------------------------------------------------

// Locale value identifiers (the Windows LCTYPE numbers).
enum LocaleValue : uint32_t {
    kLocaleSDecimal = 0x0E,
    kLocaleSThousand = 0x0F,
    kLocaleSGrouping = 0x10,
    kLocaleIDigits = 0x11,
    kLocaleILZero = 0x12,
    kLocaleSNativeDigits = 0x13,
    kLocaleSPositiveSign = 0x50,
    kLocaleSNegativeSign = 0x51,
    kLocaleINegNumber = 0x1010,
};

// The fields of the system's number-format record.
struct NumberFormatRecord {
    uint32_t numDigits = 0;
    uint32_t leadingZero = 0;
    uint32_t grouping = 0;
    const char16_t* decimalSeparator = nullptr;
    const char16_t* thousandSeparator = nullptr;
    uint32_t negativeOrder = 0;
};

// Where the locale values and the locale number formatting come from.
class LocaleSource {
public:
    virtual ~LocaleSource() = default;
    virtual uint16_t UserDefaultLangID() = 0;
    // The user's value of `type`; false when it cannot be read.
    virtual bool GetLocaleText(uint32_t type, std::u16string& out) = 0;
    // GetNumberFormat: with `size` 0 answers the size needed (NUL included);
    // otherwise fills `buffer` and answers the units written; 0 on failure.
    virtual int32_t FormatLocaleNumber(uint16_t locale, const char16_t* digits, const NumberFormatRecord& record,
                                    char16_t* buffer, int32_t size) = 0;
};

// The platform's source: the system on Windows, fixed US-English values
// elsewhere.
LocaleSource& PlatformLocaleSource();

// Number formatting by the documented rules of the system call, over locale
// values kept in a table (used where the system is not there, and by tests).
class EmulatedLocaleSource : public LocaleSource {
public:
    EmulatedLocaleSource();   // US-English values
    void Set(uint32_t type, const std::u16string& value);
    void Remove(uint32_t type);
    uint16_t UserDefaultLangID() override { return 0x0409; }
    bool GetLocaleText(uint32_t type, std::u16string& out) override;
    int32_t FormatLocaleNumber(uint16_t locale, const char16_t* digits, const NumberFormatRecord& record,
                            char16_t* buffer, int32_t size) override;

private:
    struct Entry {
        uint32_t type;
        std::u16string value;
        bool present;
    };
    Entry entries_[9];
};

class NumberFormatWinOptions : public RefObject, public ProtectedObject {
public:
    NumberFormatWinOptions() : NumberFormatWinOptions(PlatformLocaleSource()) {}
    explicit NumberFormatWinOptions(LocaleSource& source);

    bool Ready() const { return ready_; }
    LocaleSource& Source() { return source_; }
    // Copies of the shared records (each built on first use).
    NumberFormatRecord FractionRecord();
    NumberFormatRecord IntegerRecord();

    uint32_t grouping = 0;
    uint32_t leadingZero = 0;
    String decimalSeparator;
    String thousandSeparator;
    uint32_t negativeOrder = 0;
    uint32_t fractionDigits = 0;
    String negativeSign;
    String positiveSign;
    String nativeDigits;
    int32_t signPosition = 0;   // 0 before, 1 after, 2 parentheses
    uint16_t locale = 0;

private:
    bool ReadText(uint32_t type, String& out);
    bool ReadNumber(uint32_t type, uint32_t& out);
    NumberFormatRecord BuildRecord(uint32_t digits);

    LocaleSource& source_;
    std::unique_ptr<NumberFormatRecord> fractionRecord_;
    std::unique_ptr<NumberFormatRecord> integerRecord_;
    bool ready_ = false;
    bool lastReadSucceeded_ = false;
};

class NumberFormatWin : public NumberFormat {
public:
    // The process-wide options of the user's locale.
    NumberFormatWin() = default;
    // Given options (tests, other locales).
    explicit NumberFormatWin(AutoRef<NumberFormatWinOptions> options) : options_(std::move(options)) {}

    int32_t Format(String& out, const Variant& value, int32_t minimumLength) override;
    double Parse(const String& text, int32_t* consumed) override;
    void SetFractionDigits(int32_t count) override { fractionDigits_ = count; }

private:
    AutoRef<NumberFormatWinOptions> Options();
    AutoRef<NumberFormatWinOptions> options_;
    int32_t fractionDigits_ = -1;
};

// ---- factory and helpers ---------------------------------------------------------------

// kind 0 the locale format, 1 hexadecimal, anything else decimal digits.
NumberFormat* NewNumberFormat(uint32_t kind);
NumberFormat* NewNumberFormatICU(const String& pattern);

// Asks the platform to restart the machine; true when the restart started.
bool RequestReboot(bool force);
// The platform call behind RequestReboot (0 or a system error number);
// replaceable for tests.
void SetRebootFunction(uint32_t (*reboot)(bool force));

bool ParseInt32Text(const char16_t* text, int32_t& value);
bool ParseDecimalText(const char16_t* text, double& value);

// Unsigned number text: blanks around, "0x" prefix or "h" suffix for
// hexadecimal (radix 10 only), no sign; false on anything else or above
// 2^64 - 1.
bool ParseNumberW(uint64_t& value, const char16_t* text, uint32_t radix);
// Decimal digits of `value`, no leading zeros.
std::u16string FormatDecimal64W(uint64_t value);

}  // namespace Processor
