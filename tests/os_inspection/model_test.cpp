// The inspection view's shared behaviour and lookups, boot entry device
// resolution and detection of an empty computer, over fake machines.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "fake_model.h"
#include "os_inspection/boot_device.h"
#include "os_inspection/os_detect.h"

using namespace qzv;
using namespace OsInspectionTest;

namespace {

// A machine of two disks with equal signatures (a clone beside its origin).
std::shared_ptr<FakeMachine> TwoDisks() {
    // Ids encode the position: disk d holds partitions d * 10 + 1 and d * 10 + 2, so 21 is the
    // first partition of disk 2. The tests rely on these numbers, and the vectors are indexed from
    // 0, so disk 2 is disks[1].
    auto machine = std::make_shared<FakeMachine>();
    machine->computers.resize(1);
    for (uint64_t d = 1; d <= 2; ++d) {
        FakeDisk disk;
        disk.id = d;
        // Disk 1 gets 0x80 and disk 2 gets 0x81.
        disk.biosNumber = uint8_t(0x7F + d);
        disk.signature = 0xCAFE0001;
        for (uint64_t p = 1; p <= 2; ++p) {
            FakePartition partition;
            partition.id = d * 10 + p;
            // The first partition covers sectors 63 to 99062 and the second starts at 100000. The
            // gap between them lets a test ask for a sector that belongs to neither.
            partition.start = p == 1 ? 63 : 100000;
            partition.size = 99000;
            // All three numberings agree, so the result of a lookup by number does not depend on
            // which numbering a test passes.
            partition.numbers[0] = partition.numbers[1] = partition.numbers[2] = int(p);
            disk.partitions.push_back(partition);
        }
        machine->computers[0].disks.push_back(disk);
    }
    return machine;
}

// A boot entry whose operating system device is set field by field. A test fills a value and its
// has flag together; a value without its flag is reported as absent. The loader getters report
// nothing and the setters refuse, so a resolver gets its data from the Os getters and the root
// folder alone.
class Entry : public nt_boot_entry {
public:
    uint32_t bios = 0, signature = 0, number = 0;
    uint64_t start = 0;
    bool hasBios = false, hasSignature = false, hasNumber = false, hasStart = false;
    std::u16string root = u"WINDOWS";

    std::u16string GetDescription() const override { return u"entry"; }
    bool GetOsBiosDisk(uint32_t& out) const override { return Give(hasBios, bios, out); }
    bool SetOsBiosDisk(uint32_t) override { return false; }
    bool GetLoaderBiosDisk(uint32_t&) const override { return false; }
    bool SetLoaderBiosDisk(uint32_t) override { return false; }
    bool GetOsDiskSignature(uint32_t& out) const override { return Give(hasSignature, signature, out); }
    bool SetOsDiskSignature(uint32_t) override { return false; }
    bool GetLoaderDiskSignature(uint32_t&) const override { return false; }
    bool SetLoaderDiskSignature(uint32_t) override { return false; }
    bool GetOsPartitionStart(uint64_t& out) const override {
        if (hasStart) out = start;
        return hasStart;
    }
    bool SetOsPartitionStart(uint64_t) override { return false; }
    bool GetLoaderPartitionStart(uint64_t&) const override { return false; }
    bool SetLoaderPartitionStart(uint64_t) override { return false; }
    bool GetOsPartitionNumber(uint32_t& out) const override { return Give(hasNumber, number, out); }
    bool SetOsPartitionNumber(uint32_t) override { return false; }
    bool GetLoaderPartitionNumber(uint32_t&) const override { return false; }
    bool SetLoaderPartitionNumber(uint32_t) override { return false; }
    std::string GetLoaderPath() const override { return ""; }
    std::u16string GetSystemRoot() const override { return root; }
    std::u16string GetBootSectorFile() const override { return u""; }
    bool IsNtLoaderEntry() const override { return true; }
    bool IsLegacyLoaderEntry() const override { return false; }
    bool IsDosPathEntry() const override { return false; }

private:
    // The output stays untouched when the value is absent, so callers must go by the returned
    // flag.
    static bool Give(bool has, uint32_t value, uint32_t& out) {
        if (has) out = value;
        return has;
    }
};

// Reduces a lookup result to a number for comparison: a null pointer becomes 0, which no partition
// of TwoDisks uses. The cast is unchecked and needs a partition whose identifier is a
// da1_partition_identifier.
uint64_t Id(const std::unique_ptr<partition_info>& p) {
    if (!p) return 0;
    auto id = p->GetIdentifier();
    return static_cast<da1_partition_identifier&>(*id).Id();
}

}  // namespace

TEST(Model, IdentifiersCompareByKindAndId) {
    da1_partition_identifier a(5), b(5), c(6);
    EXPECT_TRUE(a.IsEqual(b));
    EXPECT_TRUE(b.IsEqual(a));
    EXPECT_FALSE(a.IsEqual(c));
    // Another kind of identifier never equals an engine one.
    class OtherKind : public partition_identifier_base {
    public:
        std::unique_ptr<partition_identifier> Clone() const override { return std::make_unique<OtherKind>(); }
        // Asks the other side whether it is of the reserved kind. An engine identifier must answer
        // no, which makes the comparison false in this direction as well.
        bool IsEqual(const partition_identifier& other) const override { return other.IsSameAs(reserved_identifier_kind_a{}); }
    } other;
    EXPECT_FALSE(a.IsEqual(other));
    EXPECT_FALSE(other.IsEqual(a));
    EXPECT_TRUE(a.Clone()->IsEqual(a));
    // Both parts are equal in p1 and p2; p3 differs in the second alone, and that is enough to
    // make it unequal.
    da1_pit_identifier p1(1, 2), p2(1, 2), p3(1, 3);
    EXPECT_TRUE(p1.IsEqual(p2));
    EXPECT_FALSE(p1.IsEqual(p3));
}

TEST(Model, FatDataStartAndFinds) {
    auto machine = TwoDisks();
    // A reference into the shared model: each MakePartition below is called after the fields
    // change and so computes from the new values.
    FakePartition& p = machine->computers[0].disks[0].partitions[0];
    p.fileSystem = kFsFat16;
    p.reservedSectors = 1, p.fatCount = 2, p.sectorsPerFat = 200, p.rootEntries = 512;
    // FAT16 counts reserved sectors, the FATs and the root directory: 1 + 2 * 200 + 512 * 32 / 512
    // = 433.
    EXPECT_EQ(MakePartition(machine, 0, 0, 0)->GetFatDataStart(), 433u);
    p.fileSystem = kFsFat32;
    // FAT32 has no fixed root directory area, so rootEntries is left out although it is still 512:
    // 1 + 400 = 401.
    EXPECT_EQ(MakePartition(machine, 0, 0, 0)->GetFatDataStart(), 401u);
    p.fileSystem = kFsNtfs;
    // Zero stands for a file system without a FAT data area.
    EXPECT_EQ(MakePartition(machine, 0, 0, 0)->GetFatDataStart(), 0u);
    // The 32-bit sum keeps only the last addition's carry.
    p.fileSystem = kFsFat16;
    // 0xFFFFFFFF + 1 * 2 wraps to 1 in 32 bits; the 16 root entries fill one more sector, which
    // gives 2.
    p.reservedSectors = 0xFFFFFFFF, p.fatCount = 1, p.sectorsPerFat = 2, p.rootEntries = 16;
    EXPECT_EQ(MakePartition(machine, 0, 0, 0)->GetFatDataStart(), 2u);
    // With no FATs the first sum stays at 0xFFFFFFFF, and adding the root directory's single
    // sector carries into bit 32.
    p.reservedSectors = 0xFFFFFFFF, p.fatCount = 0, p.rootEntries = 16;
    EXPECT_EQ(MakePartition(machine, 0, 0, 0)->GetFatDataStart(), 0x100000000ull);

    auto disk = MakeDisk(machine, 0, 0);
    EXPECT_EQ(Id(disk->FindPartitionAt(63)), 11u);
    // Sector 99062 is the last one of partition 11; the end is exclusive.
    EXPECT_EQ(Id(disk->FindPartitionAt(63 + 99000 - 1)), 11u);
    EXPECT_EQ(Id(disk->FindPartitionAt(63 + 99000)), 0u);   // just past the end
    EXPECT_EQ(Id(disk->FindPartitionByStart(100000)), 12u);
    // The first argument picks the numbering, the second is the number looked for in it.
    EXPECT_EQ(Id(disk->FindPartitionByNumber(1, 2)), 12u);
    EXPECT_EQ(disk->FindPartitionByNumber(1, 3), nullptr);
}

TEST(Model, GuidLettersAndDisksOfTheComputer) {
    auto machine = TwoDisks();
    const Guid16 wanted = {1, 2, 3};
    // The first partition of disk 1 has no GUID: that disk's later ones are not looked at.
    machine->computers[0].disks[0].partitions[1].guid = wanted;
    auto computer = MakeComputer(machine, 0);
    // Partition 12 carries the wanted GUID, yet it is not found, because partition 11 before it
    // has none.
    EXPECT_EQ(computer->FindPartitionByGuid(wanted), nullptr);
    // Any GUID on the first partition will do to have the search go on to the second. The computer
    // object made above sees this later change to the model.
    machine->computers[0].disks[1].partitions[0].guid = Guid16{9};
    machine->computers[0].disks[1].partitions[1].guid = wanted;
    EXPECT_EQ(Id(computer->FindPartitionByGuid(wanted)), 22u);

    // Slot 7 of the letters is separate from the current letter, and the second argument of the
    // lookup selects the slot. The stored 'e' and the wanted 'E' show that case does not matter.
    machine->computers[0].disks[1].partitions[0].letters[7] = 'e';
    machine->computers[0].disks[1].partitions[1].currentLetter = 'F';
    EXPECT_EQ(Id(computer->FindPartitionByDriveLetter('E', 7)), 21u);
    EXPECT_EQ(computer->FindPartitionByDriveLetter('E', 6), nullptr);
    EXPECT_EQ(Id(computer->FindPartitionByCurrentDriveLetter('f')), 22u);

    // Archive points: disk 2 is BIOS 0x80 of archive point 7.
    machine->computers[0].disks[1].pit = 7;
    machine->computers[0].disks[1].biosNumber = 0x80;
    da1_pit_identifier pit(machine->computers[0].id, 7);
    // Both disks now have BIOS number 0x80, so the archive point decides: with it the answer is
    // disk 2, and with a null pointer below it is disk 1.
    auto byBios = computer->FindDiskByBiosNumber(0x80, &pit);
    ASSERT_TRUE(byBios);
    EXPECT_EQ(static_cast<da1_disk_identifier&>(*byBios->GetIdentifier()).Id(), 2u);
    EXPECT_EQ(static_cast<da1_disk_identifier&>(*computer->FindDiskByBiosNumber(0x80, nullptr)->GetIdentifier()).Id(), 1u);
    EXPECT_EQ(computer->FindDiskBySignature(0x1234, nullptr), nullptr);

    // Lookups by identifier and origin.
    machine->computers[0].disks[1].partitions[0].originId = 11;
    machine->computers[0].disks[1].partitions[1].originId = 11;
    da1_partition_identifier eleven(11);
    // Partitions 21 and 22 share origin 11, and both are returned: the search does not stop at the
    // first match.
    EXPECT_EQ(find_partitions_by_origin_on_computer(*computer, eleven).size(), 2u);
    EXPECT_EQ(Id(find_partition_on_computer(*computer, da1_partition_identifier(22))), 22u);
    EXPECT_EQ(find_partition_on_computer(*computer, da1_partition_identifier(99)), nullptr);
    EXPECT_EQ(Id(find_partition_in_workspace(*MakeWorkspace(machine), eleven)), 11u);
    EXPECT_TRUE(MakeWorkspace(machine)->GetLocalComputer());
    // The fake computer counts as local until this flag is cleared; then the workspace has no
    // local computer to give.
    machine->computers[0].local = false;
    EXPECT_FALSE(MakeWorkspace(machine)->GetLocalComputer());
}

TEST(Model, IteratorsOverNothing) {
    auto machine = std::make_shared<FakeMachine>();
    machine->computers.resize(1);
    machine->computers[0].disks.resize(1);
    auto it = MakeDisk(machine, 0, 0)->CreatePartitionIterator();
    EXPECT_FALSE(it->IsValid());
    EXPECT_EQ(it->Get(), nullptr);
    // Stepping an iterator that is already at its end must leave it invalid.
    it->Next();
    EXPECT_FALSE(it->IsValid());
}

TEST(BootDevice, FirstBiosDiskIsTheConfigurationsOwnDisk) {
    auto machine = TwoDisks();
    Entry entry;
    // Neither signature nor start is given, so the disk comes from the BIOS number and the
    // partition from its number.
    entry.hasBios = true, entry.bios = 0x80, entry.hasNumber = true, entry.number = 2;
    boot_device_resolver resolver;
    resolver.Record(entry, kNumberingNt4, kOsDevice);
    // Found on disk 2 although disk 1 carries BIOS number 0x80.
    EXPECT_EQ(Id(resolver.Resolve(*MakeDisk(machine, 0, 1))), 22u);
    // The one-call form must agree with Record followed by Resolve.
    EXPECT_EQ(Id(resolve_boot_device(entry, *MakeDisk(machine, 0, 1), kNumberingNt4, kOsDevice)), 22u);
    // 0x81 is looked up by the disks' own BIOS numbers: starting from disk 1 it leads to disk 2.
    entry.bios = 0x81;
    resolver.Record(entry, kNumberingNt4, kOsDevice);
    EXPECT_EQ(Id(resolver.Resolve(*MakeDisk(machine, 0, 0))), 22u);
    entry.bios = 0x85;
    resolver.Record(entry, kNumberingNt4, kOsDevice);
    // No disk has number 0x85, and the configuration's disk is not used as a substitute.
    EXPECT_EQ(resolver.Resolve(*MakeDisk(machine, 0, 0)), nullptr);
}

TEST(BootDevice, SignaturesAndTakenInstallations) {
    auto machine = TwoDisks();
    Entry entry;
    entry.hasSignature = true, entry.signature = 0xCAFE0001, entry.hasNumber = true, entry.number = 1;
    boot_device_resolver resolver;
    // Disk 2 holds the configuration. Both disks match the signature, so the order of the answers
    // shows which one is preferred.
    auto configurationDisk = MakeDisk(machine, 0, 1);
    resolver.Record(entry, kNumberingNt4, kOsDevice);
    auto first = resolver.Resolve(*configurationDisk);
    EXPECT_EQ(Id(first), 21u);   // the configuration's own disk first
    // Marked in lower case while the entry says "WINDOWS": the next Resolve passes over partition
    // 21, so folder names are compared without regard to case.
    resolver.MarkTaken(*first, u"windows");
    resolver.Record(entry, kNumberingNt4, kOsDevice);
    auto second = resolver.Resolve(*configurationDisk);
    EXPECT_EQ(Id(second), 11u);   // then the clone's origin
    resolver.MarkTaken(*second, u"WINDOWS");
    resolver.Record(entry, kNumberingNt4, kOsDevice);
    // Both candidates are taken by now, and the resolver returns null rather than a partition a
    // second time.
    EXPECT_EQ(resolver.Resolve(*configurationDisk), nullptr);
    // Another folder on the same partition is another installation.
    entry.root = u"WINNT";
    resolver.Record(entry, kNumberingNt4, kOsDevice);
    EXPECT_EQ(Id(resolver.Resolve(*configurationDisk)), 21u);
    // A signature no disk carries.
    entry.signature = 0x1234;
    resolver.Record(entry, kNumberingNt4, kOsDevice);
    EXPECT_EQ(resolver.Resolve(*configurationDisk), nullptr);
    // The one-call form has no taken installations to consider, so the unknown signature alone
    // makes it fail.
    EXPECT_EQ(resolve_boot_device(entry, *configurationDisk, kNumberingNt4, kOsDevice), nullptr);
    // By start.
    entry.signature = 0xCAFE0001, entry.hasNumber = false, entry.hasStart = true, entry.start = 100000;
    // Partitions 12 and 22 both start at 100000 on disks of equal signature. The one-call form
    // answers with disk 1 here, unlike the resolver above, which began with the configuration's
    // own disk.
    EXPECT_EQ(Id(resolve_boot_device(entry, *configurationDisk, kNumberingNt4, kOsDevice)), 12u);
}

TEST(Detect, EmptyComputer) {
    auto machine = std::make_shared<FakeMachine>();
    machine->computers.resize(1);
    auto it = create_os_iterator(*MakeComputer(machine, 0));
    ASSERT_TRUE(it);
    // A computer without disks still gets an iterator, one that is at its end from the start.
    EXPECT_FALSE(it->IsValid());
}
