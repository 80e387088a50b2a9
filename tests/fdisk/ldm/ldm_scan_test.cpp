// The start-up scan over dynamic disks written here: which headers it
// trusts, which disk of a group becomes the primary, what a damaged record
// area costs, how much it reads whatever the headers claim, and what it
// traces for each case.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "fdisk/fdisk_error.h"
#include "fdisk/ldm/ldm_group.h"
#include "fdisk/ldm/ldm_layout.h"
#include "fdisk/ldm/ldm_log.h"
#include "fdisk/ldm/ldm_sector_writes.h"
#include "fdisk/portion.h"
#include "fdisk/stage.h"
#include "support/engine_disk.h"
#include "support/log_capture.h"

using namespace Fdisk;

namespace {

// An MBR dynamic disk: one 0x42 partition from sector 63, the private
// region in the last 2048 sectors, a config area of 32 sectors (the VMDB
// and slots 4 to 127) at 17 in the region and the log at 1498.
constexpr uint64_t kSectors = 4300;
constexpr uint64_t kPrivateStart = kSectors - 2048;
constexpr uint64_t kConfigOffset = 17, kConfigSectors = 32;
constexpr uint64_t kConfigStart = kPrivateStart + kConfigOffset;
constexpr const char* kGroupGuid = "5b0e1f2a-3c4d-4e5f-8a9b-0c1d2e3f4a5b";
constexpr const char* kHostGuid = "9a8b7c6d-5e4f-4a3b-8c2d-1e0f9a8b7c6d";

std::string DiskGuid(int n) { return "d15c0000-0000-4000-8000-00000000000" + std::to_string(n); }

// A memory disk that counts the sectors read from it and notes those
// written.
class CountingMemory : public MemoryDisk {
public:
    using MemoryDisk::MemoryDisk;
    Common::Error Io(uint32_t operation, uint64_t sector, void* buffer, uint64_t count) override {
        if (operation == kIoRead) sectorsRead += count;
        if (operation == kIoWrite)
            for (uint64_t i = 0; i < count; ++i) written.insert(sector + i);
        return MemoryDisk::Io(operation, sector, buffer, count);
    }
    uint64_t sectorsRead = 0;
    std::set<uint64_t> written;
};

// The disk's sectors come first: the engine disk is built over them.
struct CountingSectors {
    CountingMemory io{kSectors};
};

class LdmTestDisk : private CountingSectors, public Testing::EngineDisk {
public:
    explicit LdmTestDisk(uint32_t id) : EngineDisk(id, &io) {}
    using CountingSectors::io;

    uint8_t* Sector(uint64_t n) { return io.Bytes().data() + n * 512; }
    uint8_t* Slot(uint32_t n) { return Sector(kConfigStart + n / 4) + (n % 4) * 128; }
    template <class T>
    T& At(uint64_t n) {
        return *reinterpret_cast<T*>(Sector(n));
    }
    LdmLayout::TocBlock& Toc(int i) { return At<LdmLayout::TocBlock>(kPrivateStart + LdmLayout::kTocOffsets[i]); }
    LdmLayout::Vmdb& Vmdb() { return At<LdmLayout::Vmdb>(kConfigStart); }
};

void PutText(char* field, size_t width, const std::string& text) {
    std::memset(field, 0, width);
    std::memcpy(field, text.data(), std::min(width, text.size()));
}

LdmRecord DiskRecord(uint64_t rid, const std::string& name, const std::string& guid, size_t altNameLength = 0) {
    LdmRecord r(1);
    r.kind = kLdmRecordDisk;
    r.version = 3;
    r.rid = rid;
    r.name = name;
    r.disk.diskGuid = guid;
    r.disk.altName = std::string(altNameLength, 'a');
    r.disk.logId = rid;
    r.Pack();
    return r;
}

// The group's database: its disk-group record (RID 1, slot 4) and a disk
// record per member i (RID 1 + i, "Disk<i>"), each in the slots after the
// one before.  Disk 2's record has a long alternative name: three blocks.
std::vector<LdmRecord> Database(int members) {
    std::vector<LdmRecord> records;
    LdmRecord dg(1);
    dg.kind = kLdmRecordDiskGroup;
    dg.version = 3;
    dg.rid = 1;
    dg.name = "TestDg0";
    dg.group.groupGuid = kGroupGuid;
    dg.group.logId = 1;
    dg.Pack();
    records.push_back(dg);
    for (int i = 1; i <= members; ++i)
        records.push_back(DiskRecord(1 + uint64_t(i), "Disk" + std::to_string(i), DiskGuid(i), i == 2 ? 200 : 0));
    return records;
}

// Writes sector 0, both PRIVHEAD copies read, the four TOCBLOCKs, the VMDB
// and the records of member `member` of the group.
void Format(LdmTestDisk& disk, int member, uint64_t timestamp, const std::vector<LdmRecord>& records) {
    uint8_t* mbr = disk.Sector(0);
    mbr[510] = 0x55;
    mbr[511] = 0xAA;
    mbr[446 + 4] = LdmLayout::kLdmMbrType;
    Common::Layout::MutableByteView(mbr, 512).PutLe32(446 + 8, 63);
    Common::Layout::MutableByteView(mbr, 512).PutLe32(446 + 12, uint32_t(kSectors - 63));

    LdmLayout::PrivHead head{};
    std::memcpy(head.magic, "PRIVHEAD", 8);
    head.versionMajor = 2;
    head.versionMinor = 11;
    head.timestamp = timestamp;
    head.sequence = 5;
    head.endCopyOffset = 2047;
    head.middleCopyOffset = 1024;
    PutText(head.diskGuid, 64, DiskGuid(member));
    PutText(head.hostGuid, 64, kHostGuid);
    PutText(head.groupGuid, 64, kGroupGuid);
    PutText(head.groupName, 31, "TestDg0");
    head.bytesPerSector = 512;
    head.publicStart = 63;
    head.publicLength = kPrivateStart - 63;
    head.privateStart = kPrivateStart;
    head.privateLength = 2048;
    head.configSize = kConfigSectors;
    head.logSize = 224;
    disk.At<LdmLayout::PrivHead>(6) = head;
    disk.At<LdmLayout::PrivHead>(kPrivateStart + 2047) = head;

    for (int i = 0; i < 4; ++i) {
        LdmLayout::TocBlock toc{};
        std::memcpy(toc.magic, "TOCBLOCK", 8);
        toc.sequence = 5;
        std::memcpy(toc.entries[0].name, "config", 6);
        toc.entries[0].start = kConfigOffset;
        toc.entries[0].size = kConfigSectors;
        std::memcpy(toc.entries[1].name, "log", 3);
        toc.entries[1].start = 1498;
        toc.entries[1].size = 224;
        disk.Toc(i) = toc;
    }

    LdmLayout::Vmdb vmdb{};
    std::memcpy(vmdb.magic, "VMDB", 4);
    vmdb.lastSlot = uint32_t(kConfigSectors * 4 - 1);
    vmdb.slotBytes = 128;
    vmdb.firstSlotOffset = 512;
    vmdb.state = 1;
    vmdb.versionMajor = 4;
    vmdb.versionMinor = 10;
    PutText(vmdb.groupName, 31, "TestDg0");
    PutText(vmdb.groupGuid, 64, kGroupGuid);
    vmdb.timestamp = timestamp;
    disk.Vmdb() = vmdb;

    uint32_t slot = LdmLayout::kFirstRecordSlot, groupNumber = 1;
    for (const LdmRecord& r : records) {
        for (uint32_t k = 0; k < r.BlockCount(); ++k, ++slot) {
            uint8_t* p = disk.Slot(slot);
            std::memcpy(p, &r.Blocks()[k * 128], 128);
            LdmLayout::VblkHeader header{};
            std::memcpy(header.magic, "VBLK", 4);
            header.slot = slot;
            header.group = groupNumber;
            header.fragment = uint16_t(k);
            header.fragmentCount = uint16_t(r.BlockCount());
            std::memcpy(p, &header, sizeof header);
        }
        ++groupNumber;
    }
}

// The disks, the layer below them (each disk's 0x42 partition) and the scan.
struct Machine {
    explicit Machine(int count) {
        for (int i = 1; i <= count; ++i) {
            disks.push_back(std::make_unique<LdmTestDisk>(uint32_t(i)));
            map[uint32_t(i)] = disks.back().get();
            SetPartitionType(i, LdmLayout::kLdmMbrType);
        }
    }
    // Disk i's one partition in the layer below, from sector 63 on.
    void SetPartitionType(int i, uint32_t type) {
        MbrEntryData entry;
        entry.type = type;
        entry.relativeStart = 63;
        entry.length = kSectors - 63;
        computer.lowerLayer.erase(uint32_t(100 + i));
        computer.lowerLayer.emplace(
            uint32_t(100 + i),
            PSPortion(1, false,
                      std::make_unique<MbrLocation>(uint32_t(i), 63, entry.length, entry,
                                                    disks[size_t(i - 1)]->GetSimpleDisk()),
                      0));
    }
    void Scan() { ASSERT_TRUE(LdmStartInit(map, computer).IsEmpty()); }
    LdmDisk* Member(int i) {
        for (LdmDisk* d : computer.disks)
            if (d->engineDisk == disks[size_t(i - 1)].get()) return d;
        return nullptr;
    }
    std::set<uint64_t> Rids() const {
        std::set<uint64_t> rids;
        if (!computer.groups.empty())
            for (const auto& r : computer.groups.front()->records) rids.insert(r->rid);
        return rids;
    }

    std::vector<std::unique_ptr<LdmTestDisk>> disks;
    DiskMap map;
    LdmComputer computer;
};

// One member of a group of three (disks 2 and 3 absent), its headers and
// record area changed one way per case.  Fields: the change, the member's
// type and whether a group is formed, the records read, a line the scan
// traces.  However the headers bound the record area, the scan reads no
// more than the config area and the headers.
TEST(LdmScanTest, HeadersAndRecordAreaOfOneDisk) {
    const std::set<uint64_t> all = {1, 2, 3, 4}, none = {};
    struct Case {
        const char* what;
        std::function<void(LdmTestDisk&)> change;
        uint32_t type;
        bool grouped;
        std::set<uint64_t> rids;
        const char* traced;
    } cases[] = {
        {"intact", [](LdmTestDisk&) {}, kLdmDiskDynamic, true, all, "Database is valid"},
        {"PRIVHEAD 2.12",
         [](LdmTestDisk& d) {
             d.At<LdmLayout::PrivHead>(6).versionMinor = 12;
             d.At<LdmLayout::PrivHead>(kPrivateStart + 2047).versionMinor = 12;
         },
         kLdmDiskDynamic, true, all, "Primary disk selected"},
        {"PRIVHEAD 2.10", [](LdmTestDisk& d) { d.At<LdmLayout::PrivHead>(kPrivateStart + 2047).versionMinor = 10; },
         kLdmDiskUnsupported, false, none, "------ Volumes Objects ------"},
        {"PRIVHEAD 2.13", [](LdmTestDisk& d) { d.At<LdmLayout::PrivHead>(kPrivateStart + 2047).versionMinor = 13; },
         kLdmDiskUnsupported, false, none, "LDM initialization complete"},
        // A damaged PRIVHEAD leaves the disk without its region: no TOCBLOCK
        // is found where the region would start.
        {"PRIVHEAD signature at sector 6", [](LdmTestDisk& d) { d.Sector(6)[0] = 'X'; }, kLdmDiskCorrupted, true, none,
         "No primary TOC selected"},
        {"PRIVHEAD signature at the region's end", [](LdmTestDisk& d) { d.Sector(kPrivateStart + 2047)[0] = 'X'; },
         kLdmDiskCorrupted, true, none, "TOCBLOCK signature 0 failed"},
        {"TOCBLOCK sequences all 0",
         [](LdmTestDisk& d) {
             for (int i = 0; i < 4; ++i) d.Toc(i).sequence = 0;
         },
         kLdmDiskCorrupted, true, none, "No primary TOC selected"},
        {"TOCBLOCK sequences 5 7 7 3: the second",
         [](LdmTestDisk& d) {
             const uint64_t sequences[4] = {5, 7, 7, 3};
             for (int i = 0; i < 4; ++i) d.Toc(i).sequence = sequences[i];
             d.Toc(2).entries[0].start = 1800;   // an empty config area in the copy not chosen
         },
         kLdmDiskDynamic, true, all, "TOC 1 selected as primary"},
        {"TOCBLOCK signatures all wrong",
         [](LdmTestDisk& d) {
             for (int i = 0; i < 4; ++i) d.Toc(i).magic[0] = 'X';
         },
         kLdmDiskCorrupted, true, none, "TOCBLOCK signature 3 failed"},
        {"first TOC entry named log: no config area",
         [](LdmTestDisk& d) {
             for (int i = 0; i < 4; ++i) std::swap(d.Toc(i).entries[0], d.Toc(i).entries[1]);
         },
         kLdmDiskCorrupted, true, none, "VMDB Signature failed"},
        {"no log entry",
         [](LdmTestDisk& d) {
             for (int i = 0; i < 4; ++i) std::memcpy(d.Toc(i).entries[1].name, "pad", 3);
         },
         kLdmDiskCorrupted, true, none, "Error in primary TOC Block"},
        {"VMDB signature", [](LdmTestDisk& d) { d.Vmdb().magic[0] = 'X'; }, kLdmDiskCorrupted, true, none,
         "VMDB Signature failed"},
        {"VMDB 4.11", [](LdmTestDisk& d) { d.Vmdb().versionMinor = 11; }, kLdmDiskUnsupported, true, none,
         "VMDB database version mismatch"},
        {"VMDB state 0: never primary", [](LdmTestDisk& d) { d.Vmdb().state = 0; }, kLdmDiskDynamic, true, none,
         "No primary disk selected"},
        {"slot bound 0xFFFFFFFF", [](LdmTestDisk& d) { d.Vmdb().lastSlot = 0xFFFFFFFF; }, kLdmDiskDynamic, true, all,
         "Next Database RID = 5"},
        {"slot bound at the last record's slot", [](LdmTestDisk& d) { d.Vmdb().lastSlot = 9; }, kLdmDiskDynamic, true,
         all, "Dirty Region Mark = 9"},
        {"slot bound one slot short", [](LdmTestDisk& d) { d.Vmdb().lastSlot = 8; }, kLdmDiskDynamic, true,
         {1, 2, 3}, "Dirty Region Mark = 8"},
        {"fragment count 0xFFFF",
         [](LdmTestDisk& d) {
             d.Slot(6)[0x0E] = 0xFF;
             d.Slot(6)[0x0F] = 0xFF;
         },
         kLdmDiskDynamic, true, {1, 2, 4}, "Next Database RID = 5"},
        {"fragment 2 of 3 missing", [](LdmTestDisk& d) { std::memset(d.Slot(8), 0, 128); }, kLdmDiskDynamic, true,
         {1, 2, 4}, "  Multiple record, len = 3"},
        {"no records", [](LdmTestDisk& d) { std::memset(d.Slot(4), 0, 6 * 128); }, kLdmDiskDynamic, true, none,
         "Next Database RID = 1"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Machine machine(1);
        LdmTestDisk& disk = *machine.disks[0];
        Format(disk, 1, 1000, Database(3));
        c.change(disk);
        Testing::LogCapture log;
        machine.Scan();
        LdmDisk* member = machine.Member(1);
        ASSERT_NE(member, nullptr);
        EXPECT_EQ(member->type, c.type);
        ASSERT_EQ(machine.computer.groups.size(), c.grouped ? 1u : 0u);
        EXPECT_EQ(machine.Rids(), c.rids);
        EXPECT_TRUE(log.Contains(c.traced)) << c.traced;
        // Sector 0, two PRIVHEAD copies, four TOCBLOCKs, the VMDB twice and
        // the rest of the config area: never more.
        EXPECT_LE(disk.io.sectorsRead, 8 + kConfigSectors);
        if (c.rids.count(2)) {
            EXPECT_EQ(member->name, "Disk1");
            EXPECT_EQ(member->rid, 2u);
        }
        // Disk records without a member add missing members to the group.
        if (c.grouped) {
            size_t missing = 0;
            for (const LdmDisk* d : machine.computer.groups.front()->disks) missing += d->type == kLdmDiskMissing;
            EXPECT_EQ(missing, size_t(c.rids.count(3) + c.rids.count(4)));
        }
    }
    // The config area is left as the first entry found it: unset.
    Machine machine(1);
    Format(*machine.disks[0], 1, 1000, Database(3));
    for (int i = 0; i < 4; ++i) std::swap(machine.disks[0]->Toc(i).entries[0], machine.disks[0]->Toc(i).entries[1]);
    machine.Scan();
    EXPECT_EQ(machine.Member(1)->configStart, 0u);
    EXPECT_EQ(machine.Member(1)->logStart, kPrivateStart + 1498);
}

// Three members of one group with the same records; their VMDB timestamps
// and states decide the primary.  The members are met in disk order.
// Fields: timestamps, VMDB states, the members' types afterwards (D Dynamic,
// S Dynamic Stalled), the primary (0: none) and a line the scan traces.
TEST(LdmScanTest, TheLatestConsistentDatabaseIsThePrimary) {
    struct Case {
        const char* what;
        uint64_t timestamps[3];
        uint16_t states[3];
        const char* types;
        int primary;
        std::vector<const char*> traced;
    } cases[] = {
        {"equal timestamps: the first met", {10, 10, 10}, {1, 1, 1}, "DDD", 1,
         {"Select as temp Primary disk", "Disk Timestamp is equal to DB", "Primary disk selected",
          "Read Database from primary disk"}},
        {"a later one replaces the primary", {10, 20, 10}, {1, 1, 1}, "SDS", 2,
         {"Disk Timestamp is late that DB", "Replace primary disk", "Disk is stalled"}},
        {"met before the later one: stale pass", {10, 10, 20}, {1, 1, 1}, "SSD", 3, {"Replace primary disk"}},
        {"older ones met after the primary", {30, 20, 10}, {1, 1, 1}, "DSS", 1,
         {"Disk Timestamp is early that DB", "Disk is stalled"}},
        {"an inconsistent later one is not chosen", {10, 99, 10}, {1, 2, 1}, "DDD", 1,
         {"VMDB is inconsistent", "Database is invalid"}},
        {"all inconsistent: none", {10, 20, 30}, {0, 2, 2}, "DDD", 0, {"No primary disk selected"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Machine machine(3);
        for (int i = 0; i < 3; ++i) {
            Format(*machine.disks[size_t(i)], i + 1, c.timestamps[i], Database(3));
            machine.disks[size_t(i)]->Vmdb().state = c.states[i];
        }
        Testing::LogCapture log;
        machine.Scan();
        ASSERT_EQ(machine.computer.groups.size(), 1u);
        const LdmDgAccess& group = *machine.computer.groups.front();
        std::string types;
        for (int i = 1; i <= 3; ++i) {
            const uint32_t t = machine.Member(i)->type;
            types += t == kLdmDiskDynamic ? 'D' : t == kLdmDiskStalled ? 'S' : '?';
        }
        EXPECT_EQ(types, c.types);
        EXPECT_EQ(group.primary, c.primary ? machine.Member(c.primary) : nullptr);
        EXPECT_EQ(group.records.size(), c.primary ? 4u : 0u);
        for (const char* line : c.traced) EXPECT_TRUE(log.Contains(line)) << line;
        // Every disk record found its member: no missing member was added.
        EXPECT_EQ(group.disks.size(), 3u);
    }
}

// A simple volume of `size` sectors on Disk1: volume 0x20, plex 0x21,
// sub-disk 0x22.
std::vector<LdmRecord> SimpleVolume(uint64_t size) {
    LdmRecord volume(1), plex(1), sub(1);
    volume.kind = kLdmRecordVolume;
    plex.kind = kLdmRecordPlex;
    sub.kind = kLdmRecordSubdisk;
    for (LdmRecord* r : {&volume, &plex, &sub}) r->version = 3;
    volume.rid = 0x20;
    volume.name = "Volume1";
    volume.volume.volType = "gen";
    volume.volume.volSize = size;
    volume.volume.numChild = 1;
    plex.rid = 0x21;
    plex.name = "Volume1-01";
    plex.plex.layout = 2;
    plex.plex.parent = 0x20;
    plex.plex.numChild = 1;
    sub.rid = 0x22;
    sub.name = "Disk1-01";
    sub.subdisk.plexRid = 0x21;
    sub.subdisk.diskRid = 2;
    sub.subdisk.size = size;
    for (LdmRecord* r : {&volume, &plex, &sub}) r->Pack();
    return {volume, plex, sub};
}

// A group scanned again keeps the records it holds: one read again takes
// its new contents in place (the volume object still points at it), a new
// one is added, one no longer on the disk stays, and no link is made twice.
TEST(LdmScanTest, ASecondScanUpdatesTheRecordsInPlace) {
    Machine machine(1);
    LdmTestDisk& disk = *machine.disks[0];
    std::vector<LdmRecord> records = Database(3), volume = SimpleVolume(100);
    records.insert(records.end(), volume.begin(), volume.end());
    Format(disk, 1, 1000, records);
    machine.Scan();
    ASSERT_EQ(machine.computer.groups.size(), 1u);
    LdmDgAccess& group = *machine.computer.groups.front();
    LdmRecord* volumeRecord = group.FindRecordByRid(0x20);
    ASSERT_NE(volumeRecord, nullptr);
    ASSERT_EQ(group.volumes.size(), 1u);
    EXPECT_EQ(group.volumes.front()->record, volumeRecord);

    // Disk3's record (RID 4) leaves the disk, Disk4's (RID 5) arrives, the
    // volume grows.
    records = Database(3);
    records.back() = DiskRecord(5, "Disk4", DiskGuid(4));
    volume = SimpleVolume(200);
    records.insert(records.end(), volume.begin(), volume.end());
    std::memset(disk.Slot(4), 0, (kConfigSectors - 1) * 512);
    Format(disk, 1, 1000, records);
    group.ScanDiskGroup();

    EXPECT_EQ(machine.Rids(), (std::set<uint64_t>{1, 2, 3, 4, 5, 0x20, 0x21, 0x22}));
    EXPECT_EQ(group.FindRecordByRid(0x20), volumeRecord);
    EXPECT_EQ(volumeRecord->volume.volSize, 200u);
    ASSERT_EQ(volumeRecord->children.size(), 1u);
    EXPECT_EQ(volumeRecord->children[0]->children.size(), 1u);
    EXPECT_EQ(group.FindRecordByRid(2)->diskChildren.size(), 1u);
    ASSERT_EQ(group.volumes.size(), 1u);
    EXPECT_EQ(machine.computer.volumes.size(), 1u);
    EXPECT_EQ(group.volumes.front()->record, volumeRecord);
    EXPECT_EQ(group.GetVolumeSize(*group.volumes.front()->record), 200u);
}

// Where the PRIVHEAD copies lie, and which a store's timestamp update
// rewrites: on an MBR disk the two the first copy names and sector 6; on a
// GPT disk (no copy at sector 6) only the two at the end of its metadata
// partition.  Fields: GPT or not, the sectors of copies 0, 1 and 2.
TEST(LdmScanTest, PrivHeadCopiesOfMbrAndGptDisks) {
    const struct {
        bool gpt;
        uint64_t copies[3];
    } cases[] = {
        {false, {kPrivateStart + 2047, kPrivateStart + 1024, 6}},
        {true, {kPrivateStart + 2048 - 192, kPrivateStart + 2047, kPrivateStart + 2048 - 192}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.gpt ? "GPT" : "MBR");
        LdmTestDisk engine(1);
        LdmDisk disk(&engine, nullptr);
        disk.isGpt = c.gpt;
        disk.privateStart = kPrivateStart;
        disk.privateLength = 2048;
        disk.privHeadCopy2 = kPrivateStart + 2047;
        disk.privHeadCopy3 = kPrivateStart + 1024;
        for (uint8_t i = 0; i < 3; ++i) EXPECT_EQ(disk.GetPrivHeadSector(i), c.copies[i]) << int(i);
        LdmSectorWrites writes;
        ASSERT_TRUE(disk.UpdatePrivHeadTimestamp(writes, 0x1122334455667788ull, 9).IsEmpty());
        const std::set<uint64_t> want(c.copies, c.copies + 3);
        EXPECT_EQ(engine.io.written, want);
        for (uint64_t sector : want) {
            LdmLayout::PrivHead& head = engine.At<LdmLayout::PrivHead>(sector);
            EXPECT_EQ(uint64_t(head.timestamp), 0x1122334455667788ull);
            EXPECT_EQ(uint64_t(head.sequence), 9u);
        }
    }
}

// Records whose parents are missing or of the wrong kind are kept but not
// linked, and the scan says which link it could not make.  Fields: the
// change to the simple volume's records (volume, plex, sub-disk), the line
// traced, the links left (volume to plex, plex to sub-disk, disk record to
// sub-disk).
TEST(LdmScanTest, RecordsWithoutTheirParentsStayUnlinked) {
    struct Case {
        const char* what;
        std::function<void(std::vector<LdmRecord>&)> change;
        const char* traced;
        size_t plexes, subDisks, diskChildren;
    } cases[] = {
        {"intact", [](std::vector<LdmRecord>&) {}, "Next Database RID = 23", 1, 1, 1},
        {"the plex's volume is absent", [](std::vector<LdmRecord>& r) { r[1].plex.parent = 0x99; },
         "    PARENT VOLUME NOT FOUND", 0, 1, 1},
        {"the sub-disk's plex is a disk record", [](std::vector<LdmRecord>& r) { r[2].subdisk.plexRid = 2; },
         "    PARENT PLEX NOT FOUND", 1, 0, 1},
        {"the sub-disk's disk is a volume", [](std::vector<LdmRecord>& r) { r[2].subdisk.diskRid = 0x20; },
         "    PARENT DISK NOT FOUND", 1, 1, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Machine machine(1);
        std::vector<LdmRecord> records = Database(1), volume = SimpleVolume(100);
        c.change(volume);
        for (LdmRecord& r : volume) r.Pack();
        records.insert(records.end(), volume.begin(), volume.end());
        Format(*machine.disks[0], 1, 1000, records);
        Testing::LogCapture log;
        machine.Scan();
        ASSERT_EQ(machine.computer.groups.size(), 1u);
        const LdmDgAccess& group = *machine.computer.groups.front();
        EXPECT_EQ(machine.Rids(), (std::set<uint64_t>{1, 2, 0x20, 0x21, 0x22}));
        EXPECT_EQ(group.FindRecordByRid(0x20)->children.size(), c.plexes);
        EXPECT_EQ(group.FindRecordByRid(0x21)->children.size(), c.subDisks);
        EXPECT_EQ(group.FindRecordByRid(2)->diskChildren.size(), c.diskChildren);
        EXPECT_TRUE(log.Contains(c.traced)) << c.traced;
        // The volume object is there, whole or not.
        ASSERT_EQ(group.volumes.size(), 1u);
        const uint32_t layout = c.plexes && c.subDisks ? kLdmVolSimple : kLdmVolInvalid;
        EXPECT_EQ(group.volumes.front()->layout, layout);
    }
}

// What the detection makes of a disk's sector 0 and PRIVHEADs, and what it
// traces on the way.  Fields: the change to a formatted member, the type,
// the code returned (0: success), the lines traced.
TEST(LdmScanTest, DetectionOfTheDiskTypeAndItsTrace) {
    struct Case {
        const char* what;
        std::function<void(Machine&)> change;
        uint32_t type, code;
        std::vector<const char*> traced;
    } cases[] = {
        {"dynamic", [](Machine&) {}, kLdmDiskDynamic, 0,
         {"MBR disk", "Look like MBR Dynamic disk", "Look like dynamic disk", "ReadPrivHead: success",
          "Disk Group = 'TestDg0'", "Priv Start = 8cc"}},
        {"no boot signature", [](Machine& m) { m.disks[0]->Sector(0)[510] = 0; }, kLdmDiskUninitialized, 0,
         {"Uninitialized disk"}},
        {"an ordinary partition", [](Machine& m) { m.SetPartitionType(1, 0x07); }, kLdmDiskBasic, 0,
         {"MBR Basic disk"}},
        {"a protective entry: GPT without dynamic-disk partitions",
         [](Machine& m) { m.disks[0]->Sector(0)[462 + 4] = 0xEE; },
         kLdmDiskBasic, 0, {"GPT disk", "GPT basic disk"}},
        {"PRIVHEAD at sector 6", [](Machine& m) { m.disks[0]->Sector(6)[0] = 'X'; }, kLdmDiskDynamic, kErrLdmCorrupt,
         {"ReadPrivHead: Sector 6 PRIVHEAD signature failed"}},
        {"PRIVHEAD at the region's end", [](Machine& m) { m.disks[0]->Sector(kPrivateStart + 2047)[0] = 'X'; },
         kLdmDiskDynamic, kErrLdmCorrupt, {"ReadPrivHead: End DB PRIVHEAD signature failed"}},
        {"region beyond the disk",
         [](Machine& m) { m.disks[0]->At<LdmLayout::PrivHead>(6).privateStart = kSectors; }, kLdmDiskDynamic, kErrLdmIo,
         {"ReadPrivHead: Load PRIVHEAD at end of DB error"}},
        {"PRIVHEAD 2.10",
         [](Machine& m) { m.disks[0]->At<LdmLayout::PrivHead>(kPrivateStart + 2047).versionMinor = 10; },
         kLdmDiskUnsupported, 0, {"VERITAS LDM disk"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Machine machine(1);
        Format(*machine.disks[0], 1, 1000, Database(1));
        c.change(machine);
        LdmDisk disk(machine.disks[0].get(), &machine.computer);
        Testing::LogCapture log;
        LdmTraceOn();
        EXPECT_EQ(disk.DetectDiskType().GetCode(), c.code);
        EXPECT_EQ(disk.type, c.type);
        for (const char* line : c.traced) EXPECT_TRUE(log.Contains(line)) << line;
    }
}

// A disk made dynamic outside the model joins the model's group, founded
// from its PRIVHEAD; one whose PRIVHEAD in sector 6 is damaged gets state 8
// and joins none.
TEST(LdmScanTest, ADiskJoinsItsGroupUnlessItsPrivHeadIsDamaged) {
    Machine m(2);
    const std::vector<LdmRecord> records = Database(2);
    Format(*m.disks[0], 1, 100, records);
    Format(*m.disks[1], 2, 100, records);
    std::memcpy(m.disks[1]->Sector(6), "PRIVHEAT", 8);
    LdmDisk* first = m.computer.AddDisk(std::make_unique<LdmDisk>(m.disks[0].get(), &m.computer));
    LdmDisk* second = m.computer.AddDisk(std::make_unique<LdmDisk>(m.disks[1].get(), &m.computer));
    LdmDgAccess* group = m.computer.JoinDisk(*first);
    ASSERT_NE(group, nullptr);
    EXPECT_EQ(first->type, uint32_t(kLdmDiskDynamic));
    EXPECT_EQ(first->group, group);
    EXPECT_EQ(group->ordinal, 1u);
    EXPECT_EQ(group->groupName, "TestDg0");
    EXPECT_EQ(m.Rids(), (std::set<uint64_t>{1, 2, 3}));
    Testing::LogCapture log;
    EXPECT_EQ(m.computer.JoinDisk(*second), nullptr);
    EXPECT_EQ(second->type, uint32_t(kLdmDiskCorrupted));
    EXPECT_EQ(second->group, nullptr);
    EXPECT_TRUE(log.Contains("LDM disk PRIVHEADs corrupted"));
    EXPECT_EQ(m.computer.groups.size(), 1u);
    // The second disk's record stands for a missing member, not for it.
    EXPECT_EQ(std::count(group->disks.begin(), group->disks.end(), second), 0);
}

}  // namespace
