// Boot sector classification, the OS kind table and the PE version reader
// over images built here field by field.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "common/layout.h"
#include "os_inspection/boot_probes.h"
#include "os_inspection/model.h"
#include "os_inspection/os_kinds.h"
#include "os_inspection/pe_version.h"
#include "support/catalog_fixture.h"

using namespace qzv;

namespace {

// Checks the boot sector classifier, the OS kind table and the PE version reader on bytes made in
// memory, with no disk or outside tool. One helper places loader names in the boot code window of
// a file system, and the classifier must turn them into a loader code. Another writes a small PE
// image whose version the reader must find by way of the headers, section table and resource tree.
// The failure tests damage one such image at a time.
std::vector<uint8_t> BootSector(int kind, const std::vector<std::string>& texts) {
    std::vector<uint8_t> sector(512, 0);
    size_t at = boot_code_window_of(kind).first + 4;
    for (const std::string& text : texts) {
        std::memcpy(&sector[at], text.data(), text.size());
        // Three zero bytes keep neighbouring names apart: on FAT16 an 11-byte name at 66 is
        // followed by the next one at 80.
        at += text.size() + 3;
    }
    sector[510] = 0x55, sector[511] = 0xAA;
    return sector;
}

}  // namespace

// The three known windows all end at byte 510, just before the 55 AA mark: 80 + 430, 62 + 448 and
// 90 + 420. Another file system gets the whole sector.
TEST(BootProbes, Windows) {
    EXPECT_EQ(boot_code_window_of(kFsNtfs).first, 80u);
    EXPECT_EQ(boot_code_window_of(kFsNtfs).length, 430u);
    EXPECT_EQ(boot_code_window_of(kFsFat16).first, 62u);
    EXPECT_EQ(boot_code_window_of(kFsFat16).length, 448u);
    EXPECT_EQ(boot_code_window_of(kFsFat32).first, 90u);
    EXPECT_EQ(boot_code_window_of(kFsFat32).length, 420u);
    EXPECT_EQ(boot_code_window_of(kFsExt3).first, 0u);
    EXPECT_EQ(boot_code_window_of(kFsExt3).length, 512u);
}

TEST(BootProbes, Classification) {
    struct Case {
        int kind;
        std::vector<std::string> texts;
        int code;
    };
    // The same text can give different codes by file system. With no known name, FAT gives
    // kLoaderOtherFat but NTFS kLoaderOwnOrUnknown. The LDR name counts on NTFS only with a zero
    // after each character; its explicit length of 10 keeps those zeros in the string.
    const Case cases[] = {
        {kFsFat16, {"NTLDR      ", "BOOTMGR    "}, kLoaderNtldr},
        {kFsFat16, {"BOOTMGR    ", "NTLDR      "}, kLoaderNtldr},   // the list's order wins, not the sector's
        {kFsFat32, {"IO      SYSMSDOS   SYS"}, kLoaderDos},
        {kFsFat32, {"PTSDOS  SYS", "KERNEL  SYS"}, kLoaderKernelSys},
        {kFsFat32, {"OS2BOOT"}, kLoaderOs2Boot},
        {kFsFat32, {"LODEKIT SYS"}, kLoaderOwnOrUnknown},
        {kFsFat32, {"NOTHING"}, kLoaderOtherFat},
        {kFsNtfs, {"LOADMGR"}, kLoaderBootmgr},
        {kFsNtfs, {"NTLDR"}, kLoaderNtldr},
        {kFsNtfs, {std::string("$\0L\0D\0R\0$\0", 10), "NTLDR"}, kLoaderLdr},
        {kFsNtfs, {"$LDR$"}, kLoaderOwnOrUnknown},
        {kFsExt3, {"GRUB "}, kLoaderOtherFs},
        {kFsExt3, {"LODEKIT SYS"}, kLoaderOwnOrUnknown},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.texts[0]);
        // The sector is a temporary that lives until the whole statement ends, so the view stays
        // valid during the call.
        EXPECT_EQ(classify_boot_sector(c.kind, Common::Layout::ByteView(BootSector(c.kind, c.texts))), c.code);
    }
    // A name just outside the FAT32 window does not count.
    std::vector<uint8_t> outside(512, 0);
    // The letters lie at 80 to 84, before the FAT32 window at 90 but inside the FAT16 one at 62,
    // so the same bytes give two answers.
    std::memcpy(&outside[80], "NTLDR      ", 11);
    EXPECT_EQ(classify_boot_sector(kFsFat32, Common::Layout::ByteView(outside)), kLoaderOtherFat);
    EXPECT_EQ(classify_boot_sector(kFsFat16, Common::Layout::ByteView(outside)), kLoaderNtldr);
    // The name itself fits in these 100 bytes, but the window reaches to 510, so a short sector is
    // not classified.
    EXPECT_EQ(classify_boot_sector(kFsFat16, Common::Layout::ByteView(outside.data(), 100)), kLoaderOwnOrUnknown);
}

TEST(OsKinds, TableAndNames) {
    Testing::EnsureProductCatalog();
    // Indexes run from 0 to 49; 50 is the first one past the end.
    EXPECT_EQ(os_kind_table_entry(50), nullptr);
    const os_kind_entry* first = os_kind_table_entry(0);
    ASSERT_TRUE(first);
    EXPECT_EQ(first->id, 1u);
    EXPECT_EQ(std::u16string(first->keyword), u"drdos");
    EXPECT_EQ(os_kind_display_name(20), u"Windows XP");
    EXPECT_EQ(os_kind_display_name(13), os_kind_display_name(12));
    EXPECT_EQ(os_kind_display_name(12), u"Windows NT Installation");
    EXPECT_EQ(os_kind_display_name(48), os_kind_display_name(30));
    EXPECT_EQ(os_kind_display_name(44), u"Corvane Keepvault");
    EXPECT_EQ(os_kind_display_name(52), u"");
    // Kind 50 does have a table entry, at index 49, yet no display name; 52 lies beyond the table
    // and 0 is no id.
    EXPECT_EQ(os_kind_display_name(50), u"");
    EXPECT_EQ(os_kind_display_name(0), u"");
    // An id is its index plus one, so entries must stay in order with no gaps.
    for (uint32_t i = 0; i < 50; ++i) EXPECT_EQ(os_kind_table_entry(i)->id, i + 1);
}

TEST(OsKinds, VersionsFamilyAndViews) {
    struct Case {
        uint32_t major, minor;
        int kind;
    };
    // 6.2 shares kind 23 with 6.1, while versions without a kind of their own, such as 5.3 and
    // 10.0, fall to 52.
    const Case versions[] = {{3, 51, 17}, {4, 0, 18}, {5, 0, 19}, {5, 1, 20}, {5, 2, 21}, {5, 3, 52},
                             {6, 0, 22},  {6, 1, 23}, {6, 2, 23}, {10, 0, 52}, {2, 0, 52}};
    for (const Case& c : versions) EXPECT_EQ(os_kind_from_windows_version(c.major, c.minor), c.kind) << c.major << "." << c.minor;
    // The family is exactly 17 to 23. Kind 12 is outside it despite its Windows NT name.
    for (int id = 0; id < 60; ++id) EXPECT_EQ(is_nt_kind(id), id >= 17 && id <= 23) << id;
    const int views[][2] = {{0, 0},  {1, 2},  {5, 2},  {43, 2}, {2, 3},  {11, 3}, {41, 3}, {24, 4}, {25, 4}, {37, 5},
                            {12, 6}, {17, 6}, {13, 7}, {16, 7}, {18, 7}, {23, 7}, {51, 8}, {30, 9}, {52, 9}};
    for (const auto& v : views) EXPECT_EQ(os_kind_letter_view(v[0]), v[1]) << v[0];
}

namespace {

// A PE image with one resource section holding a version resource whose
// fixed file information starts `signatureOffset` bytes into the data.
std::vector<uint8_t> BuildPe(uint16_t magic, uint32_t signatureOffset, uint32_t versionMs, bool withResources = true) {
    // Headers fill the first 0x400 bytes and the resource section the other 0x400.
    std::vector<uint8_t> image(0x800, 0);
    Common::Layout::MutableByteView out(image);
    const uint32_t pe = 0x80;
    // The standard sizes with 16 data directories. An unknown magic gets the 32-bit size.
    const uint16_t optionalSize = magic == 0x20B ? 240 : 224;
    out.PutLe16(0, 0x5A4D);
    out.PutLe32(60, pe);
    out.PutLe32(pe, 0x4550);
    out.PutLe16(pe + 6, 1);
    out.PutLe16(pe + 20, optionalSize);
    out.PutLe16(pe + 24, magic);
    // The resource entry is the third data directory: 24 + 96 + 16 = 136 from the PE signature for
    // 32-bit images, 24 + 112 + 16 = 152 for 64-bit ones.
    if (withResources) out.PutLe32(pe + (magic == 0x20B ? 152 : 136), 0x1000);
    const uint32_t section = pe + 24 + optionalSize;
    out.WriteBytes(section, ".rsrc\0\0\0", 8);
    out.PutLe32(section + 8, 0x400);    // virtual size
    out.PutLe32(section + 12, 0x1000);  // virtual address
    out.PutLe32(section + 16, 0x400);   // raw size
    out.PutLe32(section + 20, 0x400);   // raw pointer
    const uint32_t r = 0x400;
    // Writes a table with a single numbered entry: the count at 14, then the id and the target.
    // That takes 24 bytes, hence the tables at 0, 0x18 and 0x30 and the data entry at 0x48.
    auto directory = [&](uint32_t at, uint32_t id, uint32_t target) {
        out.PutLe16(r + at + 14, 1);
        out.PutLe32(r + at + 16, id);
        out.PutLe32(r + at + 20, target);
    };
    // The levels are type 16 (version), name 1 and language 0x409. The high bit marks a target as
    // another table, and targets count from the start of the section.
    directory(0x00, 16, 0x80000000u | 0x18);
    directory(0x18, 1, 0x80000000u | 0x30);
    directory(0x30, 0x409, 0x48);
    // Unlike the table targets this is a virtual address: 0x1060 lies 0x60 into the section, at
    // file offset 0x460.
    out.PutLe32(r + 0x48, 0x1000 + 0x60);   // data RVA
    out.PutLe32(r + 0x4C, 0x200);
    out.PutLe32(r + 0x60 + signatureOffset, 0xFEEF04BD);
    out.PutLe32(r + 0x60 + signatureOffset + 4, 0x10000);
    // The high word is the major and the low word the minor version: 0x00050001 is 5.1.
    out.PutLe32(r + 0x60 + signatureOffset + 8, versionMs);
    return image;
}

bool Version(const std::vector<uint8_t>& image, file_version& version) {
    pe_memory_source source(Common::Layout::ByteView(image.data(), image.size()));
    return read_pe_file_version(source, version);
}

}  // namespace

TEST(PeVersion, ResourceEntryByOptionalHeaderMagic) {
    file_version version;
    ASSERT_TRUE(Version(BuildPe(0x10B, 40, 0x00050001), version));
    EXPECT_EQ(version.major, 5u);
    EXPECT_EQ(version.minor, 1u);
    ASSERT_TRUE(Version(BuildPe(0x20B, 40, 0x00060001), version));
    EXPECT_EQ(version.major, 6u);
    EXPECT_EQ(version.minor, 1u);
    // The last word of the first 200 bytes still counts.
    ASSERT_TRUE(Version(BuildPe(0x10B, 196, 0x00040000), version));
    EXPECT_EQ(version.major, 4u);
}

TEST(PeVersion, Failures) {
    file_version version;
    EXPECT_FALSE(Version(BuildPe(0x10B, 200, 0x00050001), version));   // signature beyond the first 200 bytes
    EXPECT_FALSE(Version(BuildPe(0x107, 40, 0x00050001), version));    // unknown optional header
    // The .rsrc section is still there, so the reader must go by the data directory and not by the
    // section's name.
    EXPECT_FALSE(Version(BuildPe(0x10B, 40, 0x00050001, false), version));
    std::vector<uint8_t> image = BuildPe(0x10B, 40, 0x00050001);
    // The tables and the data entry end at 0x458 and survive; the cut removes the signature at
    // 0x460 + 40 = 0x488.
    image.resize(0x480);   // the resource tree is cut off
    EXPECT_FALSE(Version(image, version));
    image = BuildPe(0x10B, 40, 0x00050001);
    image[0] = 'X';
    EXPECT_FALSE(Version(image, version));
    image = BuildPe(0x10B, 40, 0x00050001);
    // Adding 24 to this pointer in 32 bits would wrap to 8, back inside the file, so the range
    // check has to withstand overflow.
    Common::Layout::MutableByteView(image).PutLe32(60, 0xFFFFFFF0u);   // header pointer outside the file
    EXPECT_FALSE(Version(image, version));
    image = BuildPe(0x10B, 40, 0x00050001);
    // Offset 0x414 is the target of the root table's only entry.
    Common::Layout::MutableByteView(image).PutLe32(0x400 + 20, 0x7FFFFFF0u);   // a subdirectory far away
    EXPECT_FALSE(Version(image, version));
    image = BuildPe(0x10B, 40, 0x00050001);
    Common::Layout::MutableByteView(image).PutLe32(0x400 + 16, 15);   // no entry of type 16
    EXPECT_FALSE(Version(image, version));
}
