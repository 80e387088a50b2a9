// The database record codec and the assembly of records from their blocks.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "fdisk/ldm/ldm_group.h"
#include "fdisk/ldm/ldm_layout.h"
#include "fdisk/ldm/ldm_record.h"

using namespace Fdisk;

namespace {

using Bytes = std::vector<uint8_t>;

// A record body laid into blocks the way a writer lays it: body bytes from
// 0x18 of block 0, then from 0x10 of every later block.
LdmRecord RecordFromBody(uint8_t kind, uint8_t version, uint8_t flags, const Bytes& body, uint32_t blocks = 0) {
    uint32_t needed = 1;
    for (uint32_t room = 104; room < body.size(); room += 112) ++needed;
    LdmRecord r(blocks ? blocks : needed);
    Bytes& b = r.Blocks();
    b[0x12] = flags;
    b[0x13] = uint8_t(version << 4 | kind);
    uint32_t pos = 0x18;
    for (uint8_t byte : body) {
        if (pos >= b.size()) break;
        b[pos++] = byte;
        if (pos % 128 == 0) pos += 16;
    }
    return r;
}

void Append(Bytes& out, const Bytes& more) { out.insert(out.end(), more.begin(), more.end()); }
Bytes Text(const std::string& s) {
    Bytes out{uint8_t(s.size())};
    out.insert(out.end(), s.begin(), s.end());
    return out;
}
Bytes Fixed(uint64_t v, int width) {
    Bytes out;
    for (int i = width - 1; i >= 0; --i) out.push_back(uint8_t(v >> (8 * i)));
    return out;
}

// A version-3 disk record with the given alternative name.
Bytes DiskBody(uint64_t rid, const std::string& name, const std::string& altName) {
    Bytes body = LdmEncodeVarNumber(rid);
    Append(body, Text(name));
    Append(body, Text("d17c2c04-6afc-46c3-84b7-cdc2f3956c5c"));
    Append(body, Text(altName));
    Append(body, Fixed(0, 4));
    Append(body, Fixed(0x1234, 8));
    return body;
}

TEST(LdmRecordTest, VarNumbersUseTheShortestForm) {
    const struct {
        uint64_t value;
        Bytes bytes;
    } cases[] = {
        {0, {0x00}},
        {255, {0x01, 0xFF}},
        {256, {0x02, 0x01, 0x00}},
        {0x1234, {0x02, 0x12, 0x34}},
        {0x100000000ull, {0x05, 0x01, 0x00, 0x00, 0x00, 0x00}},
        {~0ull, {0x08, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}},
    };
    for (const auto& c : cases) EXPECT_EQ(LdmEncodeVarNumber(c.value), c.bytes) << c.value;
}

TEST(LdmRecordTest, DiskRecordRoundTripsAcrossBlocks) {
    // 57 bytes of fixed fields plus a 47-byte alternative name: exactly the
    // 104 body bytes of the first block, so the body ends on the block's
    // last byte and the record takes a second, header-only block.
    LdmRecord r = RecordFromBody(kLdmRecordDisk, 3, 0, DiskBody(1, "Disk1", std::string(46, 'a')));
    ASSERT_EQ(r.Unpack(), LdmUnpackResult::kAccepted);
    EXPECT_EQ(r.rid, 1u);
    EXPECT_EQ(r.name, "Disk1");
    EXPECT_EQ(r.disk.diskGuid, "d17c2c04-6afc-46c3-84b7-cdc2f3956c5c");
    EXPECT_EQ(r.disk.logId, 0x1234u);
    EXPECT_EQ(r.CountFragments(), 2u);
    LdmRecord copy = r;
    copy.Pack();
    EXPECT_EQ(copy.bodyLength, 104u);
    EXPECT_EQ(copy.BlockCount(), 2u);
    ASSERT_EQ(copy.Unpack(), LdmUnpackResult::kAccepted);
    EXPECT_EQ(copy.disk.altName, r.disk.altName);
    EXPECT_EQ(copy.disk.logId, 0x1234u);

    // One byte less stays in one block.
    LdmRecord shorter = RecordFromBody(kLdmRecordDisk, 3, 0, DiskBody(1, "Disk1", std::string(45, 'a')));
    ASSERT_EQ(shorter.Unpack(), LdmUnpackResult::kAccepted);
    EXPECT_EQ(shorter.CountFragments(), 1u);
}

// A body item that reaches the end of a block goes on behind the next
// block's 16-byte header (at position 144 of the record's blocks).  The
// alternative name's length moves the four flag bytes and the eight log-id
// bytes over the end: fields are the length and where each item starts.
TEST(LdmRecordTest, AnItemAtTheBlockEndContinuesBehindTheNextHeader) {
    const struct {
        size_t altName;
        uint32_t flagsAt, logIdAt;
    } cases[] = {{50, 120, 124}, {53, 123, 127}, {57, 127, 147}, {58, 144, 148}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.altName);
        Bytes body = DiskBody(1, "Disk1", std::string(c.altName, 'b'));
        const size_t flags = body.size() - 12;
        body[flags + 3] = 0x5A;   // flags 0x0000005A
        LdmRecord r = RecordFromBody(kLdmRecordDisk, 3, 0, body);
        ASSERT_EQ(r.BlockCount(), 2u);
        // Byte k of an item starting at `start`.
        auto at = [](uint32_t start, uint32_t k) {
            return start < 128 && start + k >= 128 ? start + k + 16 : start + k;
        };
        EXPECT_EQ(r.Blocks()[at(c.flagsAt, 3)], 0x5A);
        EXPECT_EQ(r.Blocks()[at(c.logIdAt, 7)], 0x34);
        ASSERT_EQ(r.Unpack(), LdmUnpackResult::kAccepted);
        EXPECT_EQ(r.disk.flags, 0x5Au);
        EXPECT_EQ(r.disk.logId, 0x1234u);
        LdmRecord packed = r;
        packed.Pack();
        EXPECT_EQ(packed.Blocks().size(), r.Blocks().size());
        // Packed again, the body is where it was.
        EXPECT_EQ(packed.bodyLength, body.size());
        const auto& blocks = packed.Blocks();
        EXPECT_TRUE(std::equal(blocks.begin() + 0x18, blocks.begin() + 128, r.Blocks().begin() + 0x18));
        EXPECT_TRUE(std::equal(packed.Blocks().begin() + 144, packed.Blocks().end(), r.Blocks().begin() + 144));
    }
}

TEST(LdmRecordTest, LongNamesAreCutToTheirCapacity) {
    LdmRecord r = RecordFromBody(kLdmRecordDisk, 3, 0, DiskBody(7, std::string(40, 'n'), ""));
    ASSERT_EQ(r.Unpack(), LdmUnpackResult::kAccepted);
    EXPECT_EQ(r.name, std::string(31, 'n'));
    EXPECT_EQ(r.disk.diskGuid, "d17c2c04-6afc-46c3-84b7-cdc2f3956c5c");   // read past the cut name
}

TEST(LdmRecordTest, DamagedBodiesAreReportedNotRead) {
    Bytes longNumber = {0x09, 1, 2, 3, 4, 5, 6, 7, 8, 9};
    LdmRecord r = RecordFromBody(kLdmRecordDisk, 3, 0, longNumber);
    EXPECT_EQ(r.Unpack(), LdmUnpackResult::kDamaged);

    // A 255-character text in a one-block record runs past its block.
    Bytes body = LdmEncodeVarNumber(1);
    Append(body, Text("Disk1"));
    body.push_back(0xFF);
    body.resize(body.size() + 90, 'x');
    LdmRecord cut = RecordFromBody(kLdmRecordDisk, 3, 0, body, 1);
    EXPECT_EQ(cut.Unpack(), LdmUnpackResult::kDamaged);
}

TEST(LdmRecordTest, DiskGroupVersionFieldsStayFourBytes) {
    Bytes body = LdmEncodeVarNumber(0x402);
    Append(body, Text("Red-Dg0"));
    Append(body, Text("03c0c4fc-8b6f-402b-9431-4be2e5823b1c"));
    Append(body, Fixed(0, 4));          // DgFlags
    Append(body, Fixed(0x500, 8));      // LogId
    Append(body, Fixed(7, 4));          // DgVer
    Append(body, Fixed(9, 4));          // DgBaseMn
    LdmRecord r = RecordFromBody(kLdmRecordDiskGroup, 3, 0x20 | 0x01, body);
    ASSERT_EQ(r.Unpack(), LdmUnpackResult::kAccepted);
    EXPECT_EQ(r.group.version, 7u);
    EXPECT_EQ(r.group.baseMinor, 9u);
    LdmRecord packed = r;
    packed.Pack();
    // Written back as read: 00 00 00 07 and 00 00 00 09 behind the log id.
    const uint8_t* tail = packed.Blocks().data() + 0x18 + body.size() - 8;
    EXPECT_EQ(Bytes(tail, tail + 8), Bytes({0, 0, 0, 7, 0, 0, 0, 9}));
    EXPECT_EQ(packed.bodyLength, body.size());
    ASSERT_EQ(packed.Unpack(), LdmUnpackResult::kAccepted);
    EXPECT_EQ(packed.group.version, 7u);
    EXPECT_EQ(packed.group.baseMinor, 9u);
}

Bytes VolumeBody(uint8_t version) {
    Bytes body = LdmEncodeVarNumber(0x409);
    Append(body, Text("Volume1"));
    Append(body, Text("gen"));
    Append(body, Text(""));
    Bytes state(14, 0);
    std::memcpy(state.data(), "ACTIVE", 6);
    Append(body, state);
    body.push_back(3);                  // type code
    Append(body, LdmEncodeVarNumber(5));
    Append(body, Fixed(0, 4));          // flags
    Append(body, LdmEncodeVarNumber(1));
    Append(body, Fixed(0x40a, 8));
    Append(body, Fixed(0x40b, 8));
    Append(body, LdmEncodeVarNumber(96256));
    Append(body, LdmEncodeVarNumber(0));
    if (version >= 4) Append(body, Fixed(0, 4));
    if (version >= 5) Append(body, Bytes(16, 0));
    return body;
}

TEST(LdmRecordTest, VolumeVersionsDecideTheFieldsWritten) {
    // Version 5 keeps its zero PartType and GUID.
    LdmRecord v5 = RecordFromBody(kLdmRecordVolume, 5, 0, VolumeBody(5));
    ASSERT_EQ(v5.Unpack(), LdmUnpackResult::kAccepted);
    EXPECT_EQ(v5.volume.volSize, 96256u);
    LdmRecord packed = v5;
    packed.Pack();
    EXPECT_EQ(packed.version, 5);
    EXPECT_EQ(packed.bodyLength, VolumeBody(5).size());

    // Version 3 with a GUID set is raised to 5 and written with both.
    LdmRecord v3 = RecordFromBody(kLdmRecordVolume, 3, 0, VolumeBody(3));
    ASSERT_EQ(v3.Unpack(), LdmUnpackResult::kAccepted);
    v3.volume.guid[15] = 1;
    v3.volume.ntMountName = "E:";
    v3.Pack();
    EXPECT_EQ(v3.version, 5);
    EXPECT_EQ(v3.flags, 0x02);
    EXPECT_EQ(v3.bodyLength, VolumeBody(5).size() + 3);
    ASSERT_EQ(v3.Unpack(), LdmUnpackResult::kAccepted);
    EXPECT_EQ(v3.volume.ntMountName, "E:");
    EXPECT_EQ(v3.volume.guid[15], 1);

    // An unknown version keeps its header and name only.
    LdmRecord v6 = RecordFromBody(kLdmRecordVolume, 6, 0, VolumeBody(5));
    EXPECT_EQ(v6.Unpack(), LdmUnpackResult::kUnknown);
    EXPECT_EQ(v6.name, "Volume1");
    EXPECT_EQ(v6.volume.volSize, 0u);
    const Bytes before = v6.Blocks();
    v6.Pack();
    EXPECT_EQ(v6.Blocks(), before);   // written back as read
}

TEST(LdmRecordTest, AFlaggedFieldHoldingZeroIsWrittenBackAsOneByte) {
    // Flag 0x08 announces the preferred-plex varnum, here the single byte 00.
    Bytes body = VolumeBody(5);
    body.push_back(0x00);
    LdmRecord r = RecordFromBody(kLdmRecordVolume, 5, 0x08, body);
    ASSERT_EQ(r.Unpack(), LdmUnpackResult::kAccepted);
    EXPECT_EQ(r.volume.prefer, 0u);
    r.Pack();
    EXPECT_EQ(r.flags, 0x08);
    EXPECT_EQ(r.Blocks()[0x12], 0x08);
    EXPECT_EQ(r.bodyLength, body.size());
    EXPECT_EQ(Bytes(r.Blocks().begin() + 0x18, r.Blocks().begin() + 0x18 + long(body.size())), body);
}

TEST(LdmRecordTest, VersionFourDiskRecordsCarryTheirGuidAsText) {
    Bytes body = LdmEncodeVarNumber(0x403);
    Append(body, Text("Disk1"));
    const Bytes guid = {0x85, 0x5a, 0x49, 0x06, 0xfd, 0xfb, 0xe1, 0x11,
                        0x8c, 0xf9, 0x52, 0x54, 0x00, 0x61, 0xf5, 0xdb};
    Append(body, guid);
    Append(body, Bytes(16, 0));
    Append(body, Text(""));
    Append(body, Fixed(0, 4));
    Append(body, Fixed(0, 8));
    LdmRecord r = RecordFromBody(kLdmRecordDisk, 4, 0, body);
    ASSERT_EQ(r.Unpack(), LdmUnpackResult::kAccepted);
    EXPECT_EQ(r.disk.diskGuid, "06495a85-fbfd-11e1-8cf9-52540061f5db");
}

TEST(LdmRecordTest, PlexIndexComesFromTheName) {
    const struct {
        const char* name;
        uint32_t index;
    } cases[] = {{"Volume3-02", 2}, {"Raid1-03", 3}, {"Stripe1", 0}, {"a-1x2", 12}};
    for (const auto& c : cases) {
        LdmRecord r;
        r.kind = kLdmRecordPlex;
        r.name = c.name;
        EXPECT_EQ(r.GetPlexIndexFromName(), c.index) << c.name;
    }
}

// ---- assembling records from slots ----------------------------------------

class AssembleTest : public ::testing::Test {
protected:
    AssembleTest() : area(64 * 512, 0), readable(64, true) {}
    // Puts block `number` of `count` of record group `group` into `slot`.
    void PutBlock(uint32_t slot, uint32_t group, uint16_t number, uint16_t count, const uint8_t* block) {
        uint8_t* p = &area[slot * 128];
        std::memcpy(p, block, 128);
        std::memcpy(p, "VBLK", 4);
        for (int i = 0; i < 4; ++i) p[4 + i] = uint8_t(slot >> (24 - 8 * i)), p[8 + i] = uint8_t(group >> (24 - 8 * i));
        p[12] = uint8_t(number >> 8), p[13] = uint8_t(number);
        p[14] = uint8_t(count >> 8), p[15] = uint8_t(count);
    }
    void PutRecord(uint32_t firstSlot, uint32_t group, const LdmRecord& r, uint32_t stride = 1) {
        for (uint32_t k = 0; k < r.BlockCount(); ++k)
            PutBlock(firstSlot + k * stride, group, uint16_t(k), uint16_t(r.BlockCount()), &r.Blocks()[k * 128]);
    }
    std::vector<std::unique_ptr<LdmRecord>> Assemble(uint64_t lastSlot = 0xFFFFFFFF) {
        return LdmAssembleRecords(area, readable, lastSlot, mark);
    }
    Bytes area;
    std::vector<bool> readable;
    uint32_t mark = 0;
};

TEST_F(AssembleTest, MultiBlockRecordsAreFoundByGroupAndNumber) {
    LdmRecord two = RecordFromBody(kLdmRecordDisk, 3, 0, DiskBody(0x10, "Disk1", std::string(60, 'a')));
    LdmRecord one = RecordFromBody(kLdmRecordDisk, 3, 0, DiskBody(0x11, "Disk2", ""));
    PutRecord(8, 5, two, 3);   // blocks in slots 8 and 11
    PutRecord(9, 6, one);
    auto records = Assemble();
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[1]->name, "Disk1");
    EXPECT_EQ(records[1]->disk.altName, std::string(60, 'a'));
    EXPECT_EQ(records[0]->name, "Disk2");
    EXPECT_EQ(mark, 11u);
}

TEST_F(AssembleTest, ARecordMissingABlockIsDroppedAlone) {
    LdmRecord two = RecordFromBody(kLdmRecordDisk, 3, 0, DiskBody(0x10, "Disk1", std::string(60, 'a')));
    LdmRecord one = RecordFromBody(kLdmRecordDisk, 3, 0, DiskBody(0x11, "Disk2", ""));
    PutBlock(8, 5, 0, 2, &two.Blocks()[0]);   // block 1 nowhere
    PutRecord(9, 6, one);
    auto records = Assemble();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0]->name, "Disk2");
}

TEST_F(AssembleTest, BlockCountsAndSlotBoundsFromDiskAreBounded) {
    LdmRecord one = RecordFromBody(kLdmRecordDisk, 3, 0, DiskBody(0x11, "Disk2", ""));
    PutRecord(9, 6, one);
    PutBlock(10, 7, 0, 0xFFFF, &one.Blocks()[0]);   // claims more blocks than there are slots
    auto records = Assemble(0xFFFFFFFF);             // bound far past the area
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0]->rid, 0x11u);
    EXPECT_EQ(Assemble(9).size(), 1u);   // the bound slot itself is scanned
    EXPECT_EQ(Assemble(8).size(), 0u);
}

TEST_F(AssembleTest, ALaterRecordWithTheSameRidReplacesTheEarlierWhole) {
    LdmRecord two = RecordFromBody(kLdmRecordDisk, 3, 0, DiskBody(0x10, "Disk1", std::string(60, 'a')));
    LdmRecord newer = RecordFromBody(kLdmRecordDisk, 3, 0, DiskBody(0x10, "Disk9", "z"));
    PutRecord(8, 5, two);
    PutRecord(20, 9, newer);
    auto records = Assemble();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0]->name, "Disk9");
    EXPECT_EQ(records[0]->disk.altName, "z");
    EXPECT_EQ(records[0]->BlockCount(), 1u);
}

TEST_F(AssembleTest, UnreadableSectorsAndDeadRecordsAreSkipped) {
    LdmRecord one = RecordFromBody(kLdmRecordDisk, 3, 0, DiskBody(0x11, "Disk2", ""));
    LdmRecord dead = RecordFromBody(kLdmRecordDisk, 3, 0, DiskBody(0x12, "Disk3", ""));
    dead.Blocks()[0x11] = 1;   // status not 0
    PutRecord(9, 6, one);
    PutRecord(13, 7, dead);
    PutRecord(16, 8, RecordFromBody(kLdmRecordDisk, 3, 0, DiskBody(0x13, "Disk4", "")));
    readable[4] = false;       // slots 16 to 19
    auto records = Assemble();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0]->name, "Disk2");
}

// What cannot be read whole is counted, a record passed over on purpose
// is not.  Fields: the case, what is put into the slots, the records read,
// the damage counted.
TEST_F(AssembleTest, WhatCannotBeReadWholeIsCounted) {
    const LdmRecord two = RecordFromBody(kLdmRecordDisk, 3, 0, DiskBody(0x10, "Disk1", std::string(60, 'a')));
    const LdmRecord one = RecordFromBody(kLdmRecordDisk, 3, 0, DiskBody(0x11, "Disk2", ""));
    struct Case {
        const char* what;
        std::function<void()> put;
        size_t records;
        uint32_t damaged;
    } cases[] = {
        {"whole", [&] { PutRecord(8, 5, two), PutRecord(12, 6, one); }, 2, 0},
        {"a block missing", [&] { PutBlock(8, 5, 0, 2, &two.Blocks()[0]), PutRecord(12, 6, one); },
         1, 1},
        {"the first block missing",
         [&] { PutBlock(9, 5, 1, 2, &two.Blocks()[128]), PutRecord(12, 6, one); }, 1, 1},
        {"more blocks than slots", [&] { PutBlock(8, 5, 0, 0xFFFF, &one.Blocks()[0]); }, 0, 1},
        {"a torn body",
         [&] {
             PutRecord(8, 6, one);
             std::memset(&area[8 * 128 + 0x18], 0xFF, 128 - 0x18);
         },
         0, 1},
        {"an unreadable sector", [&] { PutRecord(12, 6, one), readable[3] = false; }, 0, 1},
        {"a record passed over with its blocks",
         [&] {
             LdmRecord dead = two;
             dead.Blocks()[0x11] = 1;   // status not 0
             PutRecord(8, 5, dead);
         },
         0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::fill(area.begin(), area.end(), 0);
        std::fill(readable.begin(), readable.end(), true);
        c.put();
        uint32_t damaged = 99;
        EXPECT_EQ(LdmAssembleRecords(area, readable, 0xFFFFFFFF, mark, &damaged).size(), c.records);
        EXPECT_EQ(damaged, c.damaged);
    }
}

}  // namespace
