// The user's locale through the system.
#include <windows.h>

#include <vector>

#include "processor/number_format.h"

namespace Processor {

namespace {

// Reads the user's settings and formats numbers through the Windows locale functions, behind the
// LocaleSource interface. Text reads and formatting both follow the system's two-step pattern of
// asking for a size and then filling a buffer; here GetLocaleText does both steps, while
// FormatLocaleNumber leaves them to its caller.
class SystemLocaleSource : public LocaleSource {
public:
    uint16_t UserDefaultLangID() override { return GetUserDefaultLangID(); }

    bool GetLocaleText(uint32_t type, std::u16string& out) override {
        int size = GetLocaleInfoW(LOCALE_USER_DEFAULT, type, nullptr, 0);
        if (size < 1) return false;
        std::vector<wchar_t> buffer(size_t(size) + 1, 0);
        if (GetLocaleInfoW(LOCALE_USER_DEFAULT, type, buffer.data(), size) == 0) return false;
        // wchar_t has 16 bits on Windows, so the cast keeps the code units; assign stops at the
        // terminator.
        out.assign(reinterpret_cast<const char16_t*>(buffer.data()));
        return true;
    }

    int32_t FormatLocaleNumber(uint16_t locale, const char16_t* digits, const NumberFormatRecord& record,
                            char16_t* buffer, int32_t size) override {
        NUMBERFMTW fmt;
        fmt.NumDigits = record.numDigits;
        fmt.LeadingZero = record.leadingZero;
        fmt.Grouping = record.grouping;
        fmt.lpDecimalSep = const_cast<LPWSTR>(reinterpret_cast<LPCWSTR>(record.decimalSeparator));
        fmt.lpThousandSep = const_cast<LPWSTR>(reinterpret_cast<LPCWSTR>(record.thousandSeparator));
        fmt.NegativeOrder = record.negativeOrder;
        // The flags must be 0 when a format structure is passed.
        return ::GetNumberFormatW(locale, 0, reinterpret_cast<LPCWSTR>(digits), &fmt,
                                reinterpret_cast<LPWSTR>(buffer), size);
    }
};

}  // namespace

LocaleSource& PlatformLocaleSource() {
    // Never deleted, so references to it stay valid until the process ends.
    static SystemLocaleSource* source = new SystemLocaleSource;
    return *source;
}

}  // namespace Processor
