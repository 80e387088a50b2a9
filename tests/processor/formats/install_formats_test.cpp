// The variant's formatting shortcuts routed to these formats.
#include <gtest/gtest.h>

#include <string>

#include "common/error.h"
#include "processor/error_format.h"
#include "processor/message_format.h"
#include "processor/variant.h"
#include "support/catalog_fixture.h"

// The framework's FormatMessage, not the name windows.h turns into FormatMessageW
// (a batch of the Windows build may carry that macro from an earlier file).
#undef FormatMessage

#define WZT_SOURCE_ID 0x7E570132

using Processor::String;
using Processor::Variant;

TEST(InstallFormats, ShortcutsUseTheMessageAndErrorFormats) {
    Testing::EnsureProductCatalog();
    Processor::InstallFormats();
    String out(u"old");
    Processor::FormatMessage(out, String(u"0x{0,number,hex} {1,choice,0#none|0<some}"), Variant(255u),
                             Variant(int32_t(2)));
    EXPECT_EQ(out, String(u"0xFF some"));
    Common::Error error(WZT_SITE(1), 0x40004);
    Processor::FormatError(out, error);
    EXPECT_EQ(out, Processor::ErrorFullText(error));
    Processor::SetMessageFormatter(nullptr);
    Processor::SetErrorFormatter(nullptr);
    Processor::SetDateFormatter(nullptr);
    Processor::SetSizeParser(nullptr);
}

// Texts to numbers once the size format is installed: what the decimal
// format cannot read whole is read as a size, a plain number in bytes.
TEST(InstallFormats, TextToNumberThroughTheSizeFormat) {
    Testing::EnsureProductCatalog();
    Processor::InstallFormats();
    constexpr uint32_t kConversion = 0x000F0001;
    const struct {
        const char* name;
        const char16_t* text;
        uint32_t error;   // raised by every numeric conversion
        double asDouble;
        int32_t asInt32;
        int64_t asInt64;
        bool asBool;
    } cases[] = {
        {"decimal fraction", u"1.5", 0, 1.5, 1, 1, true},
        {"fraction below one", u"0.25", 0, 0.25, 0, 0, true},
        {"group separator", u"1,234", 0, 1234.0, 1234, 1234, true},
        {"separator and fraction", u"12,345.5", 0, 12345.5, 12345, 12345, true},
        {"blanks around", u" 2.5 ", 0, 2.5, 2, 2, true},
        {"zero fraction", u"0.0", 0, 0.0, 0, 0, false},
        {"kilobytes", u"2 KB", 0, 2048.0, 2048, 2048, true},
        {"fractional megabytes", u"1.5 MB", 0, 1572864.0, 1572864, 1572864, true},
        {"big", u"6,000,000,000", 0, 6e9, int32_t(uint32_t(6000000000ULL)), 6000000000LL, true},
        {"plain integer", u"12", 0, 12.0, 12, 12, true},
        {"hexadecimal", u"0x10", 0, 16.0, 16, 16, true},
        {"trailing junk", u"1.5x", kConversion, 0, 0, 0, false},
        {"unknown unit", u"3 apples", kConversion, 0, 0, 0, false},
        {"sign first", u"-1.5", kConversion, 0, 0, 0, false},
        {"letter first", u"x1", kConversion, 0, 0, 0, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Variant v(c.text);
        std::string bytes;
        for (const char16_t* t = c.text; *t; ++t)
            bytes += char(*t);
        const Variant narrow(bytes);   // an identifier is widened, then read the same way
        for (const Variant* source : {&v, &narrow}) {
            uint32_t code = 0;
            try {
                EXPECT_EQ(source->AsDouble(), c.asDouble);
                EXPECT_EQ(source->AsInt32(), c.asInt32);
                EXPECT_EQ(source->AsInt64(), c.asInt64);
                EXPECT_EQ(source->AsBool(), c.asBool);
            } catch (const Variant::Error& e) {
                code = e.GetCode();
            }
            EXPECT_EQ(code, c.error);
        }
    }
    Processor::SetSizeParser(nullptr);
}
