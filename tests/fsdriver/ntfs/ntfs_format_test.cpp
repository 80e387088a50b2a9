// NTFS on-disk rules checked without a volume: boot-sector geometry, update
// sequences, record layouts, run lists, LZNT1 units, the upcase table and
// the security descriptor hash.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <tuple>
#include <vector>

#include "common/error.h"
#include "fsdriver/ntfs/attribute.h"
#include "fsdriver/ntfs/mft.h"
#include "fsdriver/ntfs/ntfs_driver.h"
#include "fsdriver/ntfs/ntfs_format.h"
#include "fsdriver/ntfs/security.h"

using namespace FsDriver::Ntfs;

namespace {

// These tests feed hand-built byte buffers to the NTFS parsers and writers and compare either the
// decoded result or the error code. Small builders produce a valid boot sector, record or
// attribute, and a case then changes one thing in it, so that a refusal can be traced to that
// change. ErrorOf turns a thrown Common::Error into its code and answers 0 when nothing was
// thrown, so 0 stands for acceptance. No state is shared between the tests, but several calls work
// on a buffer in place, which makes the order of calls inside a test matter.
uint32_t ErrorOf(const std::function<void()>& body) {
    try {
        body();
    } catch (const Common::Error& error) {
        return error.GetCode();
    }
    return 0;
}

// Fields not set here stay zero, the sector size at 0x0B among them, so a parser has to take that
// size from its own argument. The defaults put the MFT at cluster 4 and its mirror at cluster 2,
// which are different and nonzero as the refusal cases require.
std::vector<uint8_t> BootSector(uint8_t sectorsPerCluster, int8_t perRecord, int8_t perIndex, uint64_t total,
                                uint64_t mft = 4, uint64_t mirror = 2) {
    std::vector<uint8_t> sector(512, 0);
    std::memcpy(sector.data() + 3, "NTFS    ", 8);
    sector[0x0D] = sectorsPerCluster;
    Put64(sector.data() + 0x28, total);
    Put64(sector.data() + 0x30, mft);
    Put64(sector.data() + 0x38, mirror);
    // The signed size is stored as its two's complement byte: a positive value counts clusters, a
    // negative one -n means 2^n bytes. So -10 is stored as 0xF6 and stands for 1024 bytes.
    sector[0x40] = uint8_t(perRecord);
    sector[0x44] = uint8_t(perIndex);
    Put16(sector.data() + 0x1FE, 0xAA55);
    return sector;
}

struct BootCase {
    const char* what;
    uint32_t sectorSize;
    uint8_t sectorsPerCluster;
    int8_t perRecord;
    int8_t perIndex;
    uint64_t total;
    uint64_t volume;
    uint64_t mft;
    uint64_t mirror;
    uint32_t recordSectors;   // 0: refused with 0x4000D
    uint32_t indexSectors;
};

TEST(NtfsBootSector, GeometryAndRefusals) {
    // Sizes come out in sectors: -10 is 1024 / 512 = 2, and 4 clusters of 8 sectors are 32. A size
    // of -8 is 256 bytes, less than a sector. The total may exceed the volume only by a part of a
    // cluster: 1007 is 125 whole clusters, or 1000 sectors, while 1008 is 126 clusters and no
    // longer fits. Clusters of 256 KiB would be 512 sectors, which a byte holds as 0.
    const BootCase cases[] = {
        {"1024-byte records", 512, 8, -10, 1, 8000, 8000, 4, 2, 2, 8},
        {"records of 4 clusters", 512, 8, 4, -12, 8000, 8000, 4, 2, 32, 8},
        {"records of -8", 512, 8, -8, 1, 8000, 8000, 4, 2, 0, 0},
        {"records of -17", 512, 8, -17, 1, 8000, 8000, 4, 2, 0, 0},
        {"records of 0", 512, 8, 0, 1, 8000, 8000, 4, 2, 0, 0},
        {"index buffers of 0", 512, 8, -10, 0, 8000, 8000, 4, 2, 0, 0},
        {"MFT on its mirror", 512, 8, -10, 1, 8000, 8000, 4, 4, 0, 0},
        {"MFT at 0", 512, 8, -10, 1, 8000, 8000, 0, 2, 0, 0},
        {"mirror at 0", 512, 8, -10, 1, 8000, 8000, 4, 0, 0, 0},
        {"MFT beyond 32 bits", 512, 8, -10, 1, 8000, 8000, uint64_t(1) << 32, 2, 0, 0},
        {"1007 of 1000 sectors", 512, 8, -10, 1, 1007, 1000, 4, 2, 2, 8},
        {"1008 of 1000 sectors", 512, 8, -10, 1, 1008, 1000, 4, 2, 0, 0},
        {"3 sectors per cluster", 512, 3, -10, 1, 8000, 8000, 4, 2, 0, 0},
        {"256 KiB clusters", 512, 0, -10, 1, 8000, 8000, 4, 2, 0, 0},
        {"records below a 4096-byte sector", 4096, 1, -10, 1, 8000, 8000, 4, 2, 0, 0},
        {"4096-byte records on 4096-byte sectors", 4096, 1, -12, -12, 8000, 8000, 4, 2, 1, 1},
    };
    for (const BootCase& c : cases) {
        SCOPED_TRACE(c.what);
        const std::vector<uint8_t> sector = BootSector(c.sectorsPerCluster, c.perRecord, c.perIndex, c.total, c.mft, c.mirror);
        BootGeometry geometry;
        const uint32_t code = ErrorOf([&] { geometry = ParseBootSector(sector.data(), c.sectorSize, c.volume); });
        if (c.recordSectors == 0) {
            EXPECT_EQ(code, Common::kErrorCorrupted);
            // Leaving here also keeps the case with 0 sectors per cluster away from the remainder
            // taken below, which would divide by zero.
            continue;
        }
        // After a throw the geometry was never assigned, so the checks below would compare
        // meaningless values.
        ASSERT_EQ(code, 0u);
        EXPECT_EQ(geometry.fileRecordSectors, c.recordSectors);
        EXPECT_EQ(geometry.indexBufferSectors, c.indexSectors);
        // The total must come back cut to whole clusters, so the 1007 sectors of that case cannot
        // be returned unchanged.
        EXPECT_EQ(geometry.totalSectors % c.sectorsPerCluster, 0u);
    }
}

TEST(NtfsBootSector, SignatureAndOemIdentifier) {
    std::vector<uint8_t> sector = BootSector(8, -10, 1, 8000);
    // This clears the 0x55 and leaves the 0xAA at 0x1FF, so half a signature must not be enough.
    sector[0x1FE] = 0;
    EXPECT_EQ(ErrorOf([&] { ParseBootSector(sector.data(), 512, 8000); }), Common::kErrorCorrupted);
    sector = BootSector(8, -10, 1, 8000);
    // Index 10 is the last of the eight identifier bytes at 3 to 10, a padding space, so the
    // padding has to be compared too.
    sector[10] = 'X';
    EXPECT_EQ(ErrorOf([&] { ParseBootSector(sector.data(), 512, 8000); }), Common::kErrorCorrupted);
}

// A 1024-byte record in memory form with an update sequence array at
// `arrayOffset` holding `number`.
std::vector<uint8_t> ProtectedRecord(uint16_t arrayOffset, uint16_t number) {
    std::vector<uint8_t> record(1024);
    // The pattern puts 0xF2 0xF9 at the end of each 512-byte block, a word unlike zero and unlike
    // the sequence numbers used, so a word that was not restored shows up.
    for (size_t i = 0; i < record.size(); ++i) record[i] = uint8_t(i * 7);
    Put16(record.data() + 4, arrayOffset);
    // The count is the number itself plus one saved word for each 512-byte block: 1 + 1024 / 512 =
    // 3.
    Put16(record.data() + 6, 3);
    Put16(record.data() + arrayOffset, number);
    return record;
}

// Applying raises the number, saves the last word of each block in the array and puts the number
// in its place; removing reverses the swap. The number is unsigned, so 0x7FFF goes on to 0x8000,
// and 0xFFFF wraps to 1 because 0 is skipped.
TEST(NtfsUpdateSequence, RoundTripAndNumbering) {
    struct {
        uint16_t before, after;
    } const cases[] = {{1, 2}, {0x7FFF, 0x8000}, {0xFFFF, 1}};
    for (const auto& c : cases) {
        std::vector<uint8_t> record = ProtectedRecord(0x30, c.before);
        const std::vector<uint8_t> original = record;
        ApplyUpdateSequence(record.data(), 1024);
        EXPECT_EQ(Get16(record.data() + 0x30), c.after);
        EXPECT_EQ(Get16(record.data() + 510), c.after);
        EXPECT_EQ(Get16(record.data() + 1022), c.after);
        RemoveUpdateSequence(record.data(), kRecordMinimumUsaOffset, 1024);
        for (size_t i = 0; i < record.size(); ++i) {
            // These six bytes are the array itself: the raised number and the two saved words stay
            // there after removal, so they differ from the original by design.
            if (i >= 0x30 && i < 0x36) continue;
            ASSERT_EQ(record[i], original[i]) << i;
        }
    }
}

TEST(NtfsUpdateSequence, Refusals) {
    // An array at 0x28 is an index block's, not an MFT record's.
    std::vector<uint8_t> record = ProtectedRecord(0x28, 5);
    ApplyUpdateSequence(record.data(), 1024);
    // Removal works in place, so the attempt expected to fail gets a copy and the second attempt
    // starts from an untouched record.
    std::vector<uint8_t> copy = record;
    EXPECT_EQ(ErrorOf([&] { RemoveUpdateSequence(copy.data(), kRecordMinimumUsaOffset, 1024); }), Common::kErrorCorrupted);
    EXPECT_EQ(ErrorOf([&] { RemoveUpdateSequence(record.data(), kIndexBlockMinimumUsaOffset, 1024); }), 0u);
    // A torn write: the second block's last word is not the number.
    record = ProtectedRecord(0x30, 5);
    ApplyUpdateSequence(record.data(), 1024);
    // Applying moved the number from 5 to 6; flipping the lowest bit makes the word at 1022 read
    // 7, while the first block still matches.
    record[1022] ^= 1;
    EXPECT_EQ(ErrorOf([&] { RemoveUpdateSequence(record.data(), kRecordMinimumUsaOffset, 1024); }), Common::kErrorCorrupted);
    // A count that does not match the size, and the number 0.
    record = ProtectedRecord(0x30, 5);
    ApplyUpdateSequence(record.data(), 1024);
    // A count of 2 covers the number and one block only, 512 bytes of the 1024 asked for.
    Put16(record.data() + 6, 2);
    EXPECT_EQ(ErrorOf([&] { RemoveUpdateSequence(record.data(), kRecordMinimumUsaOffset, 1024); }), Common::kErrorCorrupted);
    record = ProtectedRecord(0x30, 0xFFFF);
    ApplyUpdateSequence(record.data(), 1024);
    // Applying turns 0xFFFF into 1, so the 0 has to be written in by hand afterwards.
    Put16(record.data() + 0x30, 0);
    EXPECT_EQ(ErrorOf([&] { RemoveUpdateSequence(record.data(), kRecordMinimumUsaOffset, 1024); }), Common::kErrorCorrupted);
}

// A 1024-byte record with the given attribute bytes after a 0x38 header.
std::vector<uint8_t> RecordWith(const std::vector<uint8_t>& attributes) {
    // The attributes are copied without a bounds check: they may take at most 960 bytes, which is
    // 1024 less the 0x38 header and the 8 bytes of the end marker.
    std::vector<uint8_t> record(1024);
    Put16(record.data() + 0x14, 0x38);
    std::memcpy(record.data() + 0x38, attributes.data(), attributes.size());
    Put32(record.data() + 0x38 + attributes.size(), kAttrEnd);
    // The bytes in use include the end marker and the four bytes after it. With an attribute of
    // 0x60 bytes this is 0x38 + 0x60 + 8 = 0xA0.
    Put32(record.data() + 0x18, uint32_t(0x38 + attributes.size() + 8));
    return record;
}

// Byte 8 stays 0, which marks the attribute resident, and the value starts at 0x18. The length
// must reach past the value offset field, so at least 0x16 bytes; nothing here checks it, or that
// the value fits, which lets a case ask for one that doesn't.
std::vector<uint8_t> ResidentAttribute(uint32_t type, uint32_t length, uint32_t valueLength) {
    std::vector<uint8_t> header(length);
    Put32(header.data(), type);
    Put32(header.data() + 4, length);
    Put32(header.data() + 0x10, valueLength);
    Put16(header.data() + 0x14, 0x18);
    return header;
}

TEST(NtfsRecordLayout, AttributeWalkBounds) {
    // The unchanged attribute is accepted first, with a value ending exactly at its end (0x18 +
    // 0x48 = 0x60). Without this, the refusals below could come from the builders.
    EXPECT_EQ(ErrorOf([&] {
                  const auto record = RecordWith(ResidentAttribute(0x10, 0x60, 0x48));
                  CheckRecordLayout(record.data(), 1024);
              }),
              0u);
    // Each entry breaks one bound. A value of 0x49 bytes ends one byte past 0x60. A name of 40
    // UTF-16 units takes 0x50 bytes, and from 0x18 it ends at 0x68. A non-resident header needs
    // 0x40 bytes, so 0x30 cannot hold it.
    struct {
        const char* what;
        std::vector<uint8_t> attribute;
    } const bad[] = {
        // A length of 0 would walk the same header forever.
        {"length 0", [] { auto a = ResidentAttribute(0x10, 0x60, 0x48); Put32(a.data() + 4, 0); return a; }()},
        {"length past bytes in use", [] { auto a = ResidentAttribute(0x10, 0x60, 0x48); Put32(a.data() + 4, 0x400); return a; }()},
        {"value past the attribute", ResidentAttribute(0x10, 0x60, 0x49)},
        {"name past the attribute", [] { auto a = ResidentAttribute(0x10, 0x60, 0x10); a[9] = 40; Put16(a.data() + 0x0A, 0x18); return a; }()},
        {"non-resident too short", [] { auto a = ResidentAttribute(0x80, 0x30, 0); a[8] = 1; return a; }()},
    };
    for (const auto& c : bad) {
        SCOPED_TRACE(c.what);
        const auto record = RecordWith(c.attribute);
        EXPECT_EQ(ErrorOf([&] { CheckRecordLayout(record.data(), 1024); }), Common::kErrorCorrupted);
    }
}

TEST(NtfsRunList, Decode) {
    // In the header byte the low half gives the size of the length field and the high half that of
    // the LCN delta. Here 0x30 clusters from VCN 0 end at VCN 0x2F, the highest VCN passed in. The
    // last argument, 0, leaves the volume size unchecked.
    const uint8_t simple[] = {0x11, 0x30, 0x20, 0x00};
    std::vector<FsDriver::Ntfs::Run> runs = RunList::Decode(simple, sizeof(simple), 0, 0x2F, 0);
    ASSERT_EQ(runs.size(), 1u);
    EXPECT_EQ(runs[0].lcn, 0x20u);
    EXPECT_EQ(runs[0].length, 0x30u);
    // A pair without a delta is a hole; the next LCN is relative to the
    // run before the hole.
    const uint8_t holed[] = {0x11, 0x10, 0x20, 0x01, 0x08, 0x11, 0x04, 0xFF, 0x00};
    runs = RunList::Decode(holed, sizeof(holed), 0, 0x1B, 0);
    ASSERT_EQ(runs.size(), 3u);
    EXPECT_TRUE(runs[1].IsSparse());
    EXPECT_EQ(runs[1].vcn, 0x10u);
    // The delta 0xFF is signed, so the run lies at 0x20 - 1 = 0x1F; the hole between them doesn't
    // move the base.
    EXPECT_EQ(runs[2].lcn, 0x1Fu);

    // The first list ends at VCN 0x2F where 0x30 is claimed. A first delta of 0xF0 is -16 and
    // gives an LCN below 0. In the last case the run ends at 0x20 + 0x30 = 0x50, past a volume of
    // 0x40 clusters.
    struct {
        const char* what;
        std::vector<uint8_t> pairs;
        uint64_t highest;
        uint64_t clusters;
    } const bad[] = {
        {"last VCN differs", {0x11, 0x30, 0x20, 0x00}, 0x30, 0},
        {"no terminator", {0x11, 0x30, 0x20}, 0x2F, 0},
        {"bad fifth delta byte", {0x51, 0x30, 1, 0, 0, 0, 0x12, 0x00}, 0x2F, 0},
        {"negative LCN", {0x11, 0x30, 0xF0, 0x00}, 0x2F, 0},
        {"zero length", {0x11, 0x00, 0x20, 0x00}, 0x2F, 0},
        {"field of 6 bytes", {0x16, 1, 0, 0, 0, 0, 0, 0x00}, 0, 0},
        {"run past the volume", {0x11, 0x30, 0x20, 0x00}, 0x2F, 0x40},
    };
    for (const auto& c : bad) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(ErrorOf([&] { RunList::Decode(c.pairs.data(), uint32_t(c.pairs.size()), 0, c.highest, c.clusters); }),
                  Common::kErrorCorrupted);
    }
}

TEST(NtfsRunList, EncodeUsesTheFewestBytes) {
    std::vector<FsDriver::Ntfs::Run> runs = {{0, 0x100, 4}, {4, 0xFF, 4}, {8, 0x17F, 4}};
    const std::vector<uint8_t> encoded = RunList::Encode(runs);
    // The deltas are 0x100, -1 and 0x80. The last one needs two bytes, because a single 0x80 would
    // be read back as -128.
    const std::vector<uint8_t> expected = {0x21, 0x04, 0x00, 0x01, 0x11, 0x04, 0xFF, 0x21, 0x04, 0x80, 0x00, 0x00};
    EXPECT_EQ(encoded, expected);
    const std::vector<FsDriver::Ntfs::Run> decoded = RunList::Decode(encoded.data(), uint32_t(encoded.size()), 0, 11, 0);
    ASSERT_EQ(decoded.size(), 3u);
    EXPECT_EQ(decoded[2].lcn, 0x17Fu);
}

// Cutting splits a list at a VCN into the part below and the part from there on. A split run's
// second half must advance its LCN with its VCN (0x100 becomes 0x102 after two clusters), but a
// split hole keeps kSparseLcn in both halves.
TEST(NtfsRunList, CutAtAVcn) {
    using FsDriver::Ntfs::Run;
    const std::vector<Run> runs = {{0, 0x100, 4}, {4, kSparseLcn, 6}, {10, 0x200, 2}};
    struct Case {
        const char* what;
        uint64_t vcn;
        std::vector<Run> below;
        std::vector<Run> from;
    };
    const Case cases[] = {
        {"at a run's start", 4, {{0, 0x100, 4}}, {{4, kSparseLcn, 6}, {10, 0x200, 2}}},
        {"inside a run", 2, {{0, 0x100, 2}}, {{2, 0x102, 2}, {4, kSparseLcn, 6}, {10, 0x200, 2}}},
        {"inside a hole", 7, {{0, 0x100, 4}, {4, kSparseLcn, 3}}, {{7, kSparseLcn, 3}, {10, 0x200, 2}}},
        {"past the end", 20, runs, {}},
        {"at 0", 0, {}, runs},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<Run> below, from;
        RunList::Cut(runs, c.vcn, below, from);
        // Tuples compare all three fields at once, in order, so a wrong VCN is caught as well as a
        // wrong LCN or length.
        auto fields = [](const std::vector<Run>& list) {
            std::vector<std::tuple<uint64_t, uint64_t, uint64_t>> out;
            for (const Run& run : list) out.emplace_back(run.vcn, run.lcn, run.length);
            return out;
        };
        EXPECT_EQ(fields(below), fields(c.below));
        EXPECT_EQ(fields(from), fields(c.from));
    }
}

TEST(NtfsSecurityHash, RotatesAndSkipsTrailingBytes) {
    struct Case {
        const char* what;
        std::vector<uint8_t> bytes;
        uint32_t hash;
    };
    // Each 32-bit little-endian word is added to the hash rotated left by 3: after the words 1 and
    // 2 it is 8 + 2 = 10. The top bit 0x80000000 comes round to 4. All ones rotate to themselves,
    // and adding all ones again wraps to 0xFFFFFFFE.
    const Case cases[] = {
        {"empty", {}, 0},
        {"one word", {1, 0, 0, 0}, 1},
        {"two words: the first rotated by 3", {1, 0, 0, 0, 2, 0, 0, 0}, 10},
        {"the top bits come round", {0, 0, 0, 0x80, 0, 0, 0, 0}, 4},
        {"a trailing byte is not hashed", {1, 0, 0, 0, 2, 0, 0, 0, 0xFF}, 10},
        {"three trailing bytes neither", {1, 0, 0, 0, 2, 0, 0, 0, 0xFF, 0xFF, 0xFF}, 10},
        {"the sum wraps", {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}, 0xFFFFFFFE},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(SecurityHash(c.bytes.data(), uint32_t(c.bytes.size())), c.hash);
    }
}

TEST(NtfsLznt1, Chunks) {
    // The 0xEE filling shows which bytes the decoder wrote: a zero found later must have been put
    // there by it.
    std::vector<uint8_t> out(8192, 0xEE);
    // A stored chunk of exactly 4096 bytes is copied; the rest is zero.
    std::vector<uint8_t> stored(2 + 4096);
    // The header's low 12 bits hold the data size less one, so 0x3FFF announces 4096 bytes, and
    // its clear top bit marks the chunk as stored.
    Put16(stored.data(), 0x3FFF);
    for (size_t i = 0; i < 4096; ++i) stored[2 + i] = uint8_t(i);
    DecompressUnit(stored.data(), stored.size(), out.data(), out.size());
    EXPECT_EQ(out[4095], uint8_t(4095));
    EXPECT_EQ(out[4096], 0);
    EXPECT_EQ(out[8191], 0);
    // A stored chunk of another size ends the unit.
    Put16(stored.data(), 0x3FFE);
    std::fill(out.begin(), out.end(), 0xEE);
    DecompressUnit(stored.data(), stored.size(), out.data(), out.size());
    // The chunk's own byte at this position is 5, so a zero shows that nothing of the refused
    // chunk was copied.
    EXPECT_EQ(out[5], 0);

    // 'a', then a back-reference of displacement 1 and length 10.
    const uint8_t repeat[] = {0x04, 0xB0, 0x02, 'a', 0x07, 0x00};
    std::fill(out.begin(), out.end(), 0xEE);
    DecompressUnit(repeat, sizeof(repeat), out.data(), 4096);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(out.data()), 12), std::string(11, 'a') + '\0');
    EXPECT_EQ(out[4095], 0);

    // A displacement reaching before the window ends decoding with zeros.
    const uint8_t before[] = {0x04, 0xB0, 0x02, 'a', 0x07, 0x10};
    std::fill(out.begin(), out.end(), 0xEE);
    DecompressUnit(before, sizeof(before), out.data(), 4096);
    EXPECT_EQ(out[0], 'a');
    EXPECT_EQ(out[1], 0);

    // At position 17 the token has 5 displacement bits and 11 length bits:
    // displacement 17 (field 16), length 4 (field 1).
    std::vector<uint8_t> split = {0x00, 0xB0};
    for (int i = 0; i < 16; ++i) {
        // A flag byte goes before each group of eight items; 0x00 makes all eight of them
        // literals.
        if (i % 8 == 0) split.push_back(0x00);
        split.push_back(uint8_t('A' + i));
    }
    split.push_back(0x02);
    split.push_back('Q');
    // These two bytes form the token 0x8001: 16 << 11 is the displacement field, and the low 11
    // bits hold 1. Copying 4 bytes from 17 back at position 17 repeats the output's first four
    // letters.
    split.push_back(0x01);
    split.push_back(0x80);
    // The header is written last, once the size is known: 24 bytes in all, less the 2 of the
    // header and less one, gives 21.
    Put16(split.data(), uint16_t(0xB000 | (split.size() - 3)));
    std::fill(out.begin(), out.end(), 0xEE);
    DecompressUnit(split.data(), split.size(), out.data(), 4096);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(out.data()), 21), "ABCDEFGHIJKLMNOPQABCD");
}

TEST(NtfsUpcase, TableChecks) {
    std::vector<uint16_t> table(65536);
    for (uint32_t i = 0; i < table.size(); ++i) table[i] = uint16_t(i >= 'a' && i <= 'z' ? i - 32 : i);
    UpcaseTable upcase;
    EXPECT_EQ(ErrorOf([&] { upcase.Assign(table); }), 0u);
    std::vector<uint16_t> accented = table;
    // A mapping outside the ASCII letters may be added and is accepted, while the table below,
    // with 'a' mapped to 'B', is refused.
    accented[0xE9] = 0xC9;
    EXPECT_EQ(ErrorOf([&] { upcase.Assign(accented); }), 0u);
    EXPECT_EQ(upcase.ToUpper(0xE9), 0xC9);
    std::vector<uint16_t> wrong = table;
    wrong[0x61] = 0x42;
    EXPECT_EQ(ErrorOf([&] { upcase.Assign(wrong); }), Common::kErrorCorrupted);
    EXPECT_EQ(ErrorOf([&] { upcase.Assign({}); }), Common::kErrorCorrupted);
    // A short table whose value lies past its end cannot be checked.
    std::vector<uint16_t> shortTable(table.begin(), table.begin() + 256);
    shortTable[0xE9] = 0x1E9;
    EXPECT_EQ(ErrorOf([&] { upcase.Assign(shortTable); }), Common::kErrorCorrupted);
    shortTable[0xE9] = 0xE9;
    ASSERT_EQ(ErrorOf([&] { upcase.Assign(shortTable); }), 0u);
    // Characters past the end of a short table map to themselves.
    EXPECT_EQ(upcase.ToUpper(0x1E9), 0x1E9);
    const std::u16string abc = u"abc", ABC = u"ABC", ab = u"ab";
    EXPECT_EQ(CompareUpcase(upcase, abc.data(), 3, ABC.data(), 3), 0);
    // When one name is a prefix of the other, the shorter one sorts first.
    EXPECT_EQ(CompareUpcase(upcase, ab.data(), 2, abc.data(), 3), -1);
}

}  // namespace
