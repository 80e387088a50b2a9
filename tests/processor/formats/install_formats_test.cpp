// The variant's formatting shortcuts routed to these formats.
#include <gtest/gtest.h>

#include "common/error.h"
#include "processor/error_format.h"
#include "processor/message_format.h"
#include "processor/variant.h"
#include "support/catalog_fixture.h"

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
