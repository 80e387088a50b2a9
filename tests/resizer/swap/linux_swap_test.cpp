/*
 * Checks the swap-area processor, kind 15, against headers built byte by byte in a recording disk
 * held in memory. Helpers write a new-format or old-format header page straight into the disk's
 * bytes, and the tests then read, format, relabel, resize or copy through the resizer's public
 * calls. Results are judged both from the partition record and from the raw bytes left on the
 * disk. The processor factories are shared global state, so they are reset around each test and
 * must be registered before a processor is created.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "resizer/swap/linux_swap.h"
#include "resizer/nofs/nofs.h"
#include "resizer/request.h"
#include "../support.h"

using namespace resizer;
using resizer_test::RecordingDisk;
using resizer_test::Text;

namespace linux_swap_tests {

// Registers swap as the sole processor, so no other kind can claim a test disk. The reset in
// TearDown keeps that registration from leaking into later tests.
class LinuxSwapTest : public ::testing::Test {
protected:
    void SetUp() override {
        ResetProcessorFactoriesForTesting();
        RegisterLinuxSwapProcessor();
    }
    void TearDown() override { ResetProcessorFactoriesForTesting(); }
};

// Builds a record as a caller has it before detection: place and sector size only. Bit 15 of the
// candidate mask limits detection to the swap kind.
PartitionInfo Place(Fdisk::SimpleDisk* disk, uint64_t start, uint64_t length) {
    PartitionInfo info;
    info.disk = disk;
    info.sectorSize = disk->GetSectorSize();
    info.startSector = start;
    info.sectorCount = length;
    info.candidateKinds = 1u << 15;
    return info;
}

// Start is in sectors, not pages. The pointer aims into the disk's own buffer, so writing through
// it changes the disk without being counted as a write request.
uint8_t* Page(RecordingDisk& disk, uint64_t start = 0) { return disk.Bytes().data() + start * disk.GetSectorSize(); }

// A new-format header: version, last page, bad list, id and label.
void WriteHeader(uint8_t* page, uint32_t version, uint32_t lastPage, const std::vector<uint32_t>& bad,
                 const char* label = "") {
    // Clears one whole page, so the buffer must hold 4096 bytes from here. The zeros also
    // terminate the label, which is copied below without its NUL.
    std::memset(page, 0, 4096);
    PutLe32(page + 1024, version);
    PutLe32(page + 1028, lastPage);
    PutLe32(page + 1032, uint32_t(bad.size()));
    for (uint8_t i = 0; i < 16; ++i) page[1036 + i] = uint8_t(0xA0 + i);
    std::memcpy(page + 1052, label, std::strlen(label));
    // The list starts at 1536 and the signature at 4086, so 2550 bytes hold 637 entries of four
    // bytes. A 638th entry would take bytes 4084 to 4087; writing the signature last keeps it
    // intact in that case, so the reader has to refuse the count itself.
    for (size_t i = 0; i < bad.size(); ++i) PutLe32(page + 1536 + 4 * i, bad[i]);
    std::memcpy(page + 4086, "SWAPSPACE2", 10);
}

// In the old format the page starts with a bitmap in which a set bit means a usable page. There is
// no page count, id or label: the size follows from the highest set bit.
void WriteOldHeader(uint8_t* page, const std::vector<uint32_t>& usable) {
    std::memset(page, 0, 4096);
    for (uint32_t i : usable) page[i / 8] |= uint8_t(1u << (i % 8));
    std::memcpy(page + 4086, "SWAP-SPACE", 10);
}

// The upper end is excluded: Range(1, 638) gives 637 numbers.
std::vector<uint32_t> Range(uint32_t from, uint32_t to) {
    std::vector<uint32_t> out;
    for (uint32_t i = from; i < to; ++i) out.push_back(i);
    return out;
}

// Gives an empty string on success and the error text otherwise; the record is filled in place.
std::string Query(PartitionInfo& info) { return Text(QueryFileSystemInfo(info)); }

std::vector<uint32_t> BadList(const uint8_t* page) {
    std::vector<uint32_t> out;
    for (uint32_t i = 0; i < GetLe32(page + 1032); ++i) out.push_back(GetLe32(page + 1536 + 4 * i));
    return out;
}

TEST_F(LinuxSwapTest, HeadersOfBothFormats) {
    struct Case {
        const char* name;
        bool old;
        uint32_t version, lastPage;
        std::vector<uint32_t> list;   // bad pages, or usable pages of the old bitmap
        std::string error;
        // Free pages are the total less the header page and the bad ones: 1000 - 1 - 637 = 362.
        // For the old bitmap {1, 5} the last usable page is 5, so there are 6 pages, of which 2, 3
        // and 4 count as bad and 2 are free.
        uint32_t blocks = 0, bad = 0, free = 0;
    } cases[] = {
        {"plain", false, 1, 999, {}, "", 1000, 0, 999},
        {"version 0", false, 0, 999, {}, "Invalid format"},
        {"version 2", false, 2, 999, {}, "Unsupported filesystem version"},
        {"one page", false, 1, 0, {}, "Invalid format"},
        {"637 bad", false, 1, 999, Range(1, 638), "", 1000, 637, 362},
        {"638 bad", false, 1, 999, Range(1, 639), "Invalid format"},
        {"duplicate", false, 1, 999, {5, 9, 5}, "Invalid format"},
        {"bad page 0", false, 1, 999, {0}, "Invalid format"},
        {"bad page past the end", false, 1, 999, {1000}, "Invalid format"},
        {"every page bad", false, 1, 9, Range(1, 10), "Invalid format"},
        {"old {1}", true, 0, 0, {1}, "", 2, 0, 1},
        {"old {1,5}", true, 0, 0, {1, 5}, "", 6, 3, 2},
        {"old empty", true, 0, 0, {}, "Invalid format"},
    };
    for (const Case& c : cases) {
        RecordingDisk disk(8 * 1000);
        if (c.old) WriteOldHeader(Page(disk), c.list);
        else WriteHeader(Page(disk), c.version, c.lastPage, c.list, "swap");
        // Creates the processor directly, without detection, so that the type of the exception can
        // be checked as well as its text.
        std::unique_ptr<FSProcessor> p = CreateProcessor(15);
        p->SetPlacement(&disk, 512, 0, 8000, nullptr, nullptr, nullptr, nullptr);
        std::string error;
        bool notSwap = false;
        try {
            p->ReadSuperblock();
        } catch (const InvalidFileSystem& e) {
            error = Text(e);
            notSwap = true;
        } catch (const Common::Error& e) {
            error = Text(e);
        }
        EXPECT_EQ(error, c.error) << c.name;
        // Only a newer version is this kind's own error; the rest say "not a swap area".
        EXPECT_EQ(notSwap, c.error == "Invalid format") << c.name;
        // The fields below are checked only after a successful read.
        if (!c.error.empty()) continue;
        EXPECT_EQ(p->badBlocks, c.bad) << c.name;
        EXPECT_EQ(p->directoriesCount, 0u) << c.name;
        uint8_t id[16];
        // An old header carries no id, so sixteen zero bytes are expected.
        for (uint8_t i = 0; i < 16; ++i) id[i] = c.old ? 0 : uint8_t(0xA0 + i);
        EXPECT_EQ(std::memcmp(p->volumeId, id, 16), 0) << c.name;
        PartitionInfo info = Place(&disk, 0, 8 * 1000);
        ASSERT_EQ(Query(info), "") << c.name;
        EXPECT_EQ(info.kind, 15u) << c.name;
        EXPECT_EQ(info.blockCount, c.blocks) << c.name;
        EXPECT_EQ(info.freeBlocks, c.free) << c.name;
        EXPECT_EQ(info.fsSectors, uint64_t(c.blocks) * 8) << c.name;
        EXPECT_EQ(info.minimumSectors, 8u) << c.name;
        EXPECT_EQ(std::u16string(info.volumeLabel), c.old ? u"" : u"swap") << c.name;
    }
}

TEST_F(LinuxSwapTest, PagesAreFourKiBWhateverTheSectorSize) {
    struct Case {
        uint32_t sectorSize;
        uint64_t sectors;
        std::string error;
        uint32_t perPage;
    } cases[] = {{512, 7, "Invalid format", 0}, {512, 16, "", 8}, {2048, 4, "", 2}, {4096, 2, "", 1},
                 {8192, 4, "Invalid format", 0}};
    for (const Case& c : cases) {
        // The eight spare sectors give the header page room in the buffer even where the partition
        // is shorter than a page: 7 sectors of 512 are only 3584 bytes. The processor is still
        // told the shorter length.
        RecordingDisk disk(c.sectors + 8, c.sectorSize);
        WriteHeader(Page(disk), 1, 1, {});
        std::unique_ptr<FSProcessor> p = CreateProcessor(15);
        p->SetPlacement(&disk, c.sectorSize, 0, c.sectors, nullptr, nullptr, nullptr, nullptr);
        std::string error;
        try {
            p->ReadSuperblock();
        } catch (const Common::Error& e) {
            error = Text(e);
        }
        EXPECT_EQ(error, c.error) << c.sectorSize;
        if (c.error.empty()) {
            EXPECT_EQ(p->sectorsPerBlock, c.perPage) << c.sectorSize;
        }
    }
    // Two pages in a partition of one page and a half: longer than the partition.
    RecordingDisk disk(64);
    WriteHeader(Page(disk), 1, 1, {});
    PartitionInfo info = Place(&disk, 0, 12);
    EXPECT_EQ(Query(info), "Invalid partition size");
    RecordingDisk big(16, 8192);
    // A sector of 8192 bytes is larger than a page, so no whole number of sectors makes up one
    // page and the format is refused.
    PartitionInfo odd = Place(&big, 0, 16);
    OperationParameters params;
    params.fs = 15;
    EXPECT_EQ(Text(FormatFileSystem(odd, params)), "Format impossible");
}

// Sizes are rounded down to whole pages: 23 sectors of 512 give 2 pages, while 15 give one, which
// is too few. 80 GiB would be 20971520 pages but is capped at 16777215. The block size counts
// sectors, so 1 matches a page on 4096-byte sectors and 8 does not.
TEST_F(LinuxSwapTest, LayoutLimits) {
    struct Case {
        uint32_t sectorSize;
        uint64_t sectors;
        bool minimize;
        uint32_t blockSize;
        std::string error;
        uint64_t pages;
    } cases[] = {
        {512, 80ull << 21, false, 0, "", 16777215},   // 80 GiB
        {512, 80ull << 21, true, 0, "", 2},
        {4096, 1000, false, 1, "", 1000},
        {4096, 1000, false, 8, "Format impossible", 0},
        {512, 15, false, 0, "Format impossible", 0},
        {512, 23, false, 0, "", 2},
    };
    for (const Case& c : cases) {
        // No disk is set: the layout is worked out from the sizes alone.
        PartitionInfo destination;
        destination.sectorSize = c.sectorSize;
        destination.sectorCount = c.sectors;
        OperationParameters params;
        params.fs = 15;
        params.minimizeSize = c.minimize;
        params.blockSize = c.blockSize;
        EXPECT_EQ(Text(CalculateLayout(destination, params)), c.error) << c.sectors;
        if (c.error.empty()) {
            EXPECT_EQ(destination.blockCount, c.pages) << c.sectors;
            EXPECT_EQ(destination.fsSectors, c.pages * (4096 / c.sectorSize)) << c.sectors;
        }
    }
}

TEST_F(LinuxSwapTest, FormatWritesOneHeaderPage) {
    RecordingDisk disk(200);
    // A non-zero fill lets the checks below tell bytes the format cleared from bytes it never
    // touched.
    std::memset(Page(disk), 0x5A, 200 * 512);
    PartitionInfo info = Place(&disk, 8, 100);
    OperationParameters params;
    params.fs = 15;
    params.setVolumeLabel = 1;
    // 17 bytes of UTF-8: the two-byte character at 15-16 does not fit.
    std::u16string label = u"abcdefghijklmno\u00e9";
    std::memcpy(params.volumeLabel, label.c_str(), label.size() * 2);
    ASSERT_EQ(Text(FormatFileSystem(info, params)), "");
    EXPECT_EQ(disk.Count(Fdisk::kIoWrite), 1u);
    const uint8_t* page = Page(disk, 8);
    EXPECT_EQ(GetLe32(page + 1024), 1u);
    EXPECT_EQ(GetLe32(page + 1028), 11u);   // 100 sectors: 12 whole pages
    EXPECT_EQ(GetLe32(page + 1032), 0u);
    // All 16 bytes of the field are compared, to show that the last character is dropped whole and
    // not cut after its first byte.
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(page + 1052), 16), std::string("abcdefghijklmno\0", 16));
    EXPECT_EQ(std::memcmp(page + 4086, "SWAPSPACE2", 10), 0);
    // The area before the version field must be cleared too, not left with the old fill.
    for (uint32_t i = 0; i < 1024; ++i) ASSERT_EQ(page[i], 0) << i;
    EXPECT_EQ(Page(disk, 16)[0], 0x5A);   // only the header page is written
    PartitionInfo again = Place(&disk, 8, 100);
    ASSERT_EQ(Query(again), "");
    EXPECT_EQ(again.blockCount, 12u);

    Bitmap bitmap;
    ResizeRequest request;
    request.source = &again;
    request.destination = &again;
    request.bitmap = &bitmap;
    request.flags = 0x2018;
    ASSERT_EQ(Text(RunRequest(request)), "");
    // The area has 12 pages, yet the bitmap covers just the header page: the contents of swap are
    // not carried by a copy.
    EXPECT_EQ(bitmap.Bits(), 1u);
    EXPECT_TRUE(bitmap.Test(0));
}

// A relabel and a resize at the same start keep the bad pages that stay
// inside the area; a copy elsewhere carries none.
TEST_F(LinuxSwapTest, BadPagesStayWhereTheyAre) {
    RecordingDisk disk(4000);
    WriteHeader(Page(disk), 1, 99, {3, 40, 90}, "old");
    PartitionInfo info = Place(&disk, 0, 800);
    OperationParameters params;
    params.setVolumeLabel = 1;
    std::memcpy(params.volumeLabel, u"new", 6);
    uint8_t partly = 0;
    ASSERT_EQ(Text(SetLabelWithResize(info, params, &partly)), "");
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(Page(disk) + 1052)), "new");
    EXPECT_EQ(BadList(Page(disk)), (std::vector<uint32_t>{3, 40, 90}));
    EXPECT_EQ(GetLe32(Page(disk) + 1028), 99u);

    // Free pages again leave out the header: 50 - 1 - 2 = 47 when page 90 falls outside, 200 - 1 -
    // 3 = 196 when all three stay, and 200 - 1 = 199 for the copy, whose new place has no known
    // bad pages.
    struct Case {
        uint64_t targetStart, targetSectors;
        std::vector<uint32_t> bad;
        uint32_t free;
    } cases[] = {{0, 8 * 50, {3, 40}, 47}, {0, 8 * 200, {3, 40, 90}, 196}, {1000, 8 * 200, {}, 199}};
    for (const Case& c : cases) {
        // The resizes at sector 0 rewrite the source's own header, so each case starts from a
        // fresh one.
        WriteHeader(Page(disk), 1, 99, {3, 40, 90}, "old");
        PartitionInfo source = Place(&disk, 0, 800);
        ASSERT_EQ(Query(source), "");
        PartitionInfo target = Place(&disk, c.targetStart, c.targetSectors);
        OperationParameters resize;
        resize.fs = 15;
        ASSERT_EQ(Text(ResizeFileSystem(target, source, resize, &partly)), "");
        const uint8_t* page = Page(disk, c.targetStart);
        EXPECT_EQ(BadList(page), c.bad) << c.targetStart << " " << c.targetSectors;
        EXPECT_EQ(target.freeBlocks, c.free) << c.targetSectors;
        EXPECT_EQ(std::memcmp(page + 1036, Page(disk) + 1036, 16), 0);   // the id travels
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(page + 1052)), "old");
    }

    // An old-format area becomes a new-format one with its unusable pages listed.
    WriteOldHeader(Page(disk), {1, 5});
    PartitionInfo old = Place(&disk, 0, 800);
    ASSERT_EQ(Text(SetLabelWithResize(old, params, &partly)), "");
    EXPECT_EQ(std::memcmp(Page(disk) + 4086, "SWAPSPACE2", 10), 0);
    EXPECT_EQ(GetLe32(Page(disk) + 1024), 1u);
    // Page 5 is the highest usable page of the old bitmap, so it becomes the last page.
    EXPECT_EQ(GetLe32(Page(disk) + 1028), 5u);
    EXPECT_EQ(BadList(Page(disk)), (std::vector<uint32_t>{2, 3, 4}));
    // Bits 1 and 5 made this byte 0x22 in the old bitmap; the new header must not keep it.
    EXPECT_EQ(Page(disk)[0], 0);
}

TEST_F(LinuxSwapTest, OnlyASwapSourceResizesIntoSwap) {
    RecordingDisk disk(400);
    PartitionInfo raw = Place(&disk, 0, 100);
    // With no candidate bit set, swap is not tried on this source, which is why the raw processor
    // has to be registered below.
    raw.candidateKinds = 0;
    ResetProcessorFactoriesForTesting();
    RegisterLinuxSwapProcessor();
    RegisterNoFSProcessor();
    ASSERT_EQ(Query(raw), "");
    PartitionInfo target = Place(&disk, 200, 100);
    OperationParameters params;
    params.fs = 15;
    uint8_t partly = 0;
    EXPECT_EQ(Text(ResizeFileSystem(target, raw, params, &partly)), "Resize impossible");
    // The refusal must come before anything is written to the target.
    EXPECT_EQ(disk.Count(Fdisk::kIoWrite), 0u);
}

}  // namespace linux_swap_tests
