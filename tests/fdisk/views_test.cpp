/*
 * Checks the layers that stand between a caller and a disk: a view that limits access by mode, a
 * view of a sector range, the recognition of raw content, and portions that carry such views. The
 * tests go through Io and compare error codes, or look into the bytes of the memory disk beneath.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "fdisk/portion.h"
#include "support/catalog_fixture.h"

using namespace Fdisk;

namespace {

TEST(ViewsTest, RestrictedModes) {
    Testing::EnsureProductCatalog();
    MemoryDisk disk(100);
    uint8_t buffer[512] = {};
    SimpleDiskRestricted full(&disk, 0), readOnly(&disk, 1), offline(&disk, 2), odd(&disk, 9);
    EXPECT_TRUE(full.Io(kIoWrite, 1, buffer, 1).IsEmpty());
    EXPECT_EQ(readOnly.Io(kIoWrite, 1, buffer, 1).GetCode(), 0x100402u);
    EXPECT_TRUE(readOnly.Io(kIoRead, 1, buffer, 1).IsEmpty());
    EXPECT_EQ(offline.Io(kIoRead, 1, buffer, 1).GetCode(), 0x100403u);
    EXPECT_EQ(odd.Io(kIoRead, 1, buffer, 1).GetCode(), 0x100401u);
    SimpleDiskRestricted none(nullptr, 0);
    EXPECT_THROW(Common::DropError(none.Io(kIoRead, 0, buffer, 1)), Fdisk::Error);
}

TEST(ViewsTest, ContiguousRange) {
    MemoryDisk disk(1000);
    ContiguousDisk range(&disk, 100, 100);
    std::vector<uint8_t> buffer(11 * 512, 0xAB);
    EXPECT_EQ(range.GetLastSector(), 99u);
    EXPECT_TRUE(range.Io(kIoWrite, 90, buffer.data(), 10).IsEmpty());
    // Sector 90 of the range is sector 190 of the disk; the sector before it must stay untouched.
    EXPECT_EQ(disk.Bytes()[190 * 512], 0xAB);
    EXPECT_EQ(disk.Bytes()[189 * 512], 0);
    EXPECT_EQ(range.Io(kIoRead, 90, buffer.data(), 11).GetCode(), 0x102001u);
    // UINT64_MAX + 2 wraps around to 1, so a plain check of start + count against the range length
    // would let this request pass.
    EXPECT_EQ(range.Io(kIoRead, UINT64_MAX, buffer.data(), 2).GetCode(), 0x102001u);
}

TEST(ViewsTest, RawContentKind) {
    struct Case {
        uint8_t types[4];
        bool signature;
        const char* start;
        uint32_t kind;
    } cases[] = {
        {{0x07, 0xEE, 0, 0}, true, "", 5},
        {{0x42, 0xEE, 0, 0}, true, "", 1},
        {{0x83, 0, 0, 0}, true, "", 0},
        {{0, 0, 0, 0}, false, "ER", 6},
        {{0xEE, 0, 0, 0}, false, "", 0},
    };
    // Each case needs a fresh disk. Type 0xEE gives kind 5 beside 0x07 but not beside 0x42, which
    // takes precedence, and without the signature the types do not count at all.
    for (const Case& c : cases) {
        MemoryDisk disk(10);
        uint8_t* s = disk.Bytes().data();
        for (int i = 0; i < 4; ++i) s[446 + 16 * i + 4] = c.types[i];
        if (c.signature) s[510] = 0x55, s[511] = 0xAA;
        std::memcpy(s, c.start, std::strlen(c.start));
        RawLocation location(1, &disk);
        EXPECT_EQ(location.GetContentKind(), c.kind);
    }
}

TEST(ViewsTest, PortionCopiesKeepIdAndShareTheRangeView) {
    MemoryDisk disk(1000);
    std::unique_ptr<PSPortion::Location> l(new GptLocation(1, 10, 20, Common::Guid{}, Common::Guid{}, &disk));
    PSPortion original(5, false, std::move(l), 1);
    PSPortion copy(original);
    EXPECT_EQ(copy.GetId(), original.GetId());
    EXPECT_EQ(copy.GetView().GetAccessMode(), 1u);
    EXPECT_EQ(copy.GetLocation().GetDisk(), original.GetLocation().GetDisk());
    PSPortion placeholder;
    uint8_t buffer[512];
    // A default portion has no usable disk behind it, and its view answers with the same code as
    // access mode 2.
    EXPECT_EQ(placeholder.GetView().Io(kIoRead, 0, buffer, 1).GetCode(), 0x100403u);
    EXPECT_TRUE(placeholder.IsFree());
    EXPECT_NE(placeholder.GetId(), original.GetId());
}

}  // namespace
