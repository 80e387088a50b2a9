/*
 * Checks fixed-layout records and bounds-checked views over raw bytes. A view copies a whole
 * record in or out at any offset, while the byte-order field types do the conversion when a field
 * is read or assigned. Accesses that do not fit give false or an empty optional.
 */
#include "common/layout.h"

#include <array>
#include <cstddef>
#include <limits>
#include <vector>

#include <gtest/gtest.h>

namespace {

using namespace Common::Layout;

// The fields follow each other without padding, 1 + 2 + 4 + 8 = 15 bytes, so offset starts at 7.
// The assertions below stop the build if a field type gains alignment.
struct SampleRecord {
    uint8_t kind;
    Le16 count;
    Be32 magic;
    Le64 offset;
};
static_assert(sizeof(SampleRecord) == 15);
static_assert(offsetof(SampleRecord, offset) == 7);
static_assert(kIsRecord<SampleRecord>);

TEST(Layout, FieldsStoreTheirByteOrder) {
    const std::array<uint8_t, 15> bytes = {0x07, 0x34, 0x12, 0xDE, 0xAD, 0xBE, 0xEF,
                                           1, 2, 3, 4, 5, 6, 7, 0x88};
    const ByteView view(bytes);
    SampleRecord record;
    ASSERT_TRUE(view.Read(0, record));
    EXPECT_EQ(record.kind, 7);
    EXPECT_EQ(record.count, 0x1234);
    EXPECT_EQ(record.magic, 0xDEADBEEFu);
    EXPECT_EQ(record.offset, 0x8807060504030201ull);

    std::array<uint8_t, 15> written{};
    SampleRecord copy{};
    copy.kind = 7;
    copy.count = 0x1234;
    copy.magic = 0xDEADBEEF;
    copy.offset = 0x8807060504030201ull;
    ASSERT_TRUE(MutableByteView(written).Write(0, copy));
    EXPECT_EQ(written, bytes);
}

TEST(Layout, ReadsPastTheEndFail) {
    std::vector<uint8_t> bytes(16, 0xAB);
    const ByteView view(bytes);
    SampleRecord record{};
    EXPECT_TRUE(view.Read(1, record));
    EXPECT_FALSE(view.Read(2, record));
    // 13 + 4 is 17, one past the 16 bytes, while 12 + 4 just fits.
    EXPECT_FALSE(view.Le32At(13).has_value());
    EXPECT_TRUE(view.Le32At(12).has_value());
    EXPECT_FALSE(view.Slice(8, 9).has_value());
    EXPECT_TRUE(view.Slice(16, 0).has_value());
    EXPECT_FALSE(view.From(17).has_value());
    // Offset + length would wrap: never inside.
    const uint64_t huge = std::numeric_limits<uint64_t>::max();
    // 8 + (huge - 4) wraps round to 3, which a plain sum would accept. Likewise, 2^63 UTF-16 units
    // below double to a byte count of 0.
    EXPECT_FALSE(view.Has(8, huge - 4));
    EXPECT_FALSE(view.Slice(huge, 2).has_value());
    EXPECT_FALSE(view.Utf16Le(0, huge / 2 + 1).has_value());
    EXPECT_FALSE(view.Bytes(15, 2).has_value());
    EXPECT_FALSE(MutableByteView(bytes).PutLe64(9, 1));
    // A refused write must not store the part that would have fitted.
    EXPECT_EQ(bytes[9], 0xAB);
}

TEST(Layout, SlicesAndStrings) {
    const std::array<uint8_t, 8> bytes = {'A', 0, 'B', 0, 0x3A, 0x26, 'x', 'y'};
    const ByteView view(bytes);
    EXPECT_EQ(view.Utf16Le(0, 3), std::u16string(u"AB\u263A"));
    EXPECT_EQ(view.Bytes(6, 2), std::string("xy"));
    auto tail = view.Slice(4, 4);
    ASSERT_TRUE(tail);
    EXPECT_EQ(tail->Be16At(0), 0x3A26);
    EXPECT_FALSE(tail->U8(4).has_value());
    EXPECT_TRUE(view.Matches(6, "xy", 2));
    EXPECT_FALSE(view.Matches(7, "yz", 2));
}

}  // namespace
