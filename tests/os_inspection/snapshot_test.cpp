// The offline snapshot over a fake machine: what it records, what its
// objects answer afterwards, and that only the computers and archive points
// asked for are kept.
#include <gtest/gtest.h>

#include "fake_model.h"
#include "os_inspection/offline_snapshot.h"

namespace {

using namespace OsInspectionTest;
using namespace qzv;

// Fills the three numbering slots from one argument, so Part(101, 2048, 70000, 1, kFsFat32)
// carries the numbers 1, 11 and 21. An answer taken from the wrong slot therefore shows up as a
// wrong value.
FakePartition Part(uint64_t id, uint64_t start, uint64_t size, int number, int fileSystem) {
    FakePartition p;
    p.id = id;
    p.start = start;
    p.size = size;
    p.numbers[0] = number;
    p.numbers[1] = number + 10;
    p.numbers[2] = number + 20;
    p.fileSystem = fileSystem;
    p.serial = "\x12\x34\xAB\xCD";
    return p;
}

// Builds a fresh machine on each call, so a test may change it without affecting the others.
// Computer 1 is local and has one disk with two partitions; computer 2 is not local and has one
// disk with one partition. Ids differ between computers, disks and partitions, so a mixed-up
// lookup cannot match by accident.
std::shared_ptr<FakeMachine> Machine() {
    auto m = std::make_shared<FakeMachine>();
    m->computers.resize(2);
    m->computers[0].id = 1;
    m->computers[0].local = true;
    FakeDisk disk;
    disk.id = 10;
    disk.biosNumber = 0x80;
    disk.signature = 0x8B4C3F2E;
    disk.partitions = {Part(101, 2048, 70000, 1, kFsFat32), Part(102, 73728, 40000, 2, kFsFat16)};
    m->computers[0].disks = {disk};
    m->computers[1].id = 2;
    m->computers[1].local = false;
    FakeDisk other;
    other.id = 20;
    other.signature = 0x55AA55AA;
    other.partitions = {Part(201, 63, 1000, 1, kFsNtfs)};
    m->computers[1].disks = {other};
    return m;
}

// The returned vector owns the identifiers. The tests pass it as a temporary, so the identifiers
// are gone once the snapshot call has finished.
std::vector<std::unique_ptr<computer_identifier>> Ids(std::initializer_list<uint64_t> ids) {
    std::vector<std::unique_ptr<computer_identifier>> out;
    for (uint64_t id : ids) out.push_back(std::make_unique<da1_computer_identifier>(id));
    return out;
}

TEST(OfflineSnapshot, EmptyListRecordsNoComputer) {
    auto m = Machine();
    auto snapshot = snapshot_computers_workspace(*MakeWorkspace(m), Ids({}), {});
    EXPECT_FALSE(snapshot->CreateComputerIterator()->IsValid());
    EXPECT_EQ(snapshot->GetLocalComputer(), nullptr);
    release_offline_snapshot();
}

TEST(OfflineSnapshot, AnswersFromItsRecordsAfterTheMachineChanged) {
    auto m = Machine();
    auto snapshot = snapshot_computers_workspace(*MakeWorkspace(m), Ids({1}), {});
    // The live machine changes afterwards.
    m->computers[0].disks[0].partitions.erase(m->computers[0].disks[0].partitions.begin());
    // The partition erased above is 101, the one searched for below by start 2048, and the
    // signature cleared here is the one given to FindDiskBySignature. Both lookups can succeed
    // only from recorded values.
    m->computers[0].disks[0].signature = 0;

    auto computers = snapshot->CreateComputerIterator();
    ASSERT_TRUE(computers->IsValid());
    auto computer = computers->Get();
    EXPECT_TRUE(computer->IsLocal());
    computers->Next();
    EXPECT_FALSE(computers->IsValid()) << "computer 2 was not asked for";
    auto disk = computer->FindDiskBySignature(0x8B4C3F2E, nullptr);
    ASSERT_TRUE(disk);
    EXPECT_EQ(disk->GetBiosNumber(), 0x80);
    auto first = disk->FindPartitionByStart(2048);
    ASSERT_TRUE(first);
    EXPECT_EQ(first->GetSize(), 70000u);
    EXPECT_EQ(first->GetNumber(2), 21);
    // Only slots 0 to 2 are filled; an index past them answers 0.
    EXPECT_EQ(first->GetNumber(3), 0);
    EXPECT_EQ(first->GetSerialNumber(), "\x12\x34\xAB\xCD");
    // No file system, no I/O, no path: offline.
    EXPECT_EQ(first->GetFileSystemKind(), kFsNone);
    EXPECT_EQ(first->GetFatDataStart(), 0u);
    EXPECT_EQ(first->GetRootDirectory(), nullptr);
    uint8_t sector[512];
    EXPECT_EQ(first->Io(kRead, 0, sector, 1).GetCode(), kErrorUnsupported);
    auto id = first->GetIdentifier();
    EXPECT_TRUE(id->IsEqual(da1_partition_identifier(101)));
    // Identifiers compare by value, so a newly built one finds partition 101 in the snapshot
    // although the live machine no longer has it.
    EXPECT_TRUE(find_partition_in_workspace(*snapshot, da1_partition_identifier(101)));
    std::unique_ptr<partition_info> p;
    std::unique_ptr<disk_info> d;
    EXPECT_EQ(computer->ResolvePath(u"\\local", p, d).GetCode(), kErrorUnsupported);
    release_offline_snapshot();
}

TEST(OfflineSnapshot, SignatureOfAComputerThatIsNotLocalIsAskedLive) {
    auto m = Machine();
    auto snapshot = snapshot_computers_workspace(*MakeWorkspace(m), Ids({2}), {});
    auto computer = snapshot->CreateComputerIterator()->Get();
    ASSERT_TRUE(computer);
    EXPECT_FALSE(computer->IsLocal());
    auto disk = computer->CreateDiskIterator()->Get();
    EXPECT_EQ(disk->GetSignature(), 0x55AA55AAu);
    // The first read proves little, since record and machine still agree. Changing the live
    // signature separates them: here the new value must come back, whereas the local computer in
    // the test above keeps its recorded signature.
    m->computers[1].disks[0].signature = 0x01020304;
    EXPECT_EQ(disk->GetSignature(), 0x01020304u);
    release_offline_snapshot();
}

}  // namespace
