// Archive computers over a fake archive that hands out memory disk images.
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "engine/archive.h"
#include "engine/computer.h"
#include "engine/engine_error.h"
#include "engine/engine_state.h"
#include "engine/scanner.h"
#include "fdisk/simple_disk.h"

namespace {

using namespace Engine;
using Common::Layout::MutableByteView;

// Writes one partition table entry into sector `table` of an image. Slot 1 of the table in sector
// 1100 lies at 1100 * 512 + 446 + 16 = 563662. The ASSERT macros need a void function, and a
// failed one leaves only this helper, not the calling test.
void PutEntry(std::vector<uint8_t>& bytes, uint64_t table, int slot, uint8_t type, uint32_t start, uint32_t count) {
    const MutableByteView view(bytes);
    const uint64_t entry = table * 512 + 446 + 16 * uint64_t(slot);
    // Clears the whole entry first, so the active flag and the CHS fields, which are not written
    // below, are zero.
    ASSERT_TRUE(view.Fill(entry, 16, 0));
    ASSERT_TRUE(view.WriteBytes(entry + 4, &type, 1));
    ASSERT_TRUE(view.PutLe32(entry + 8, start));
    ASSERT_TRUE(view.PutLe32(entry + 12, count));
    // Stored low byte first, so byte 510 is 0x55 and byte 511 is 0xAA. Writing it again for each
    // slot of the same table does no harm.
    ASSERT_TRUE(view.PutLe16(table * 512 + 510, 0xAA55));
}

// A memory image whose transfers are counted and can be made to fail.
class CountingImage : public Fdisk::SimpleDisk {
public:
    // `reads` is borrowed and may be null. When it is set, the counter must outlive this image.
    CountingImage(std::shared_ptr<Fdisk::MemoryDisk> memory, uint32_t* reads, bool fail)
        : memory_(std::move(memory)), reads_(reads), fail_(fail) {}
    uint32_t GetSectorSize() const override { return memory_->GetSectorSize(); }
    uint64_t GetLastSector() const override { return memory_->GetLastSector(); }
    Fdisk::ChsAddress GetGeometry() const override { return memory_->GetGeometry(); }
    Common::Error Io(uint32_t op, uint64_t sector, void* buffer, uint64_t count) override {
        // Counts sectors, not calls, and does so before the failure check, so a read that is made
        // to fail is counted too.
        if (op == Fdisk::kIoRead && reads_) *reads_ += uint32_t(count);
        if (fail_) return Fdisk::Error(1, 1, 0x100405, u"image failure");
        return memory_->Io(op, sector, buffer, count);
    }

private:
    std::shared_ptr<Fdisk::MemoryDisk> memory_;
    uint32_t* reads_;
    bool fail_;
};

struct FakePartition {
    uint64_t first = 0;
    uint64_t count = 0;
    bool dynamicVolume = false;
    uint32_t kindFlags = 0;
    uint32_t volumeType = 0;
    std::vector<VolumeGroup> groups;
    // DescribePartition reads the characters 0 to 7, so a test that replaces this string must give
    // at least eight.
    std::string letters = "CDEFGHIJ";  // views 0..7; view 8 below
    // 0 means that no current letter was recorded. The tests then expect the letter of view 7 in
    // its place.
    uint8_t currentLetter = 0;
    std::u16string label;
    bool fails = false;
};

struct FakeDisk {
    uint32_t number = 0;
    // With 0 the tests expect a disk without a table tree, whose plain copy is only probed for
    // scheme and signature. A nonzero size gives it a table holder.
    uint64_t tableSize = 0;
    bool noTable = false;
    uint8_t bios = 0;  // 0: none
    uint32_t sectorSize = 512;
    uint32_t clientValue = 0;
    std::u16string name;
    // Shared, so several disk items of one test can stand on the same bytes.
    std::shared_ptr<Fdisk::MemoryDisk> image;  // none: the archive keeps no image
    bool failingImage = false;
};

// Both descriptions are always present, but only the one that fits `kind` is filled by the helpers
// below. The other keeps its defaults.
struct FakeItem {
    uint32_t kind;
    FakeDisk disk;
    FakePartition partition;
};

// The client's archive: a list of items; images come from memory disks.
class FakeArchive : public ArchiveObject {
public:
    // `deleted` is optional. It is written by the destructor, so the flag must outlive the archive
    // and whoever owns it.
    explicit FakeArchive(std::vector<FakeItem> items, bool* deleted = nullptr)
        : items_(std::move(items)), deleted_(deleted) {}
    ~FakeArchive() override {
        if (deleted_) *deleted_ = true;
    }
    uint32_t ItemCount() override { return uint32_t(items_.size()); }
    uint32_t ItemKind(uint32_t item) override { return items_.at(item).kind; }
    Common::Error DescribePartition(uint32_t item, ArchiveVolumeImage& fs, PartitionRecordWithGroups& out) override {
        const FakePartition& p = items_.at(item).partition;
        // Returns before either output is touched, so the partition keeps whatever start and
        // length its caller had set.
        if (p.fails) return Fdisk::Error(1, 2, 0x100405, u"no description");
        fs.firstSector = p.first;
        fs.sectorCount = p.count;
        fs.dynamicVolume = p.dynamicVolume ? 1 : 0;
        HolderPartitionRecord& fields = out.record;
        // The record is zeroed first, so the fields not set below, such as the GUID, read as zero.
        fields = HolderPartitionRecord{};
        for (int v = 0; v < 8; ++v) fields.viewLetters[v] = uint8_t(p.letters[size_t(v)]);
        fields.viewLetters[8] = p.currentLetter;
        // The numbers encode item and slot: item 1 gives 10, 11 and 12, so a wrong item or slot
        // shows in the value.
        for (int s = 0; s < 3; ++s) fields.numbers[s] = uint32_t(10 * item + s);
        fields.kindFlags = uint8_t(p.kindFlags);
        fields.volumeType = p.volumeType;
        fields.active = 1;
        fields.restoreCode = 2;
        // Copies at most 255 units over the zeroed record; a longer label is cut.
        for (size_t i = 0; i < p.label.size() && i < 255; ++i) fields.label[i] = p.label[i];
        // The count in the record and the list beside it come from the same vector and so agree.
        fields.groupCount = uint32_t(p.groups.size());
        out.groups = p.groups;
        return Common::Error();
    }
    Common::Error VolumeNumber(uint32_t item, uint32_t& number) override {
        // Tied to the item index, so item 1 must answer 1001.
        number = 1000 + item;
        return Common::Error();
    }
    Common::Error DescribeDisk(uint32_t item, DiskDescriptionBuffer& buffer) override {
        const FakeDisk& d = items_.at(item).disk;
        DiskDescription description{};
        description.position = d.number;
        // A disk without an image still has a size, so its description can be checked although no
        // transfer can succeed.
        description.lastSector = d.image ? d.image->GetLastSector() : 99999;
        description.geometry.sectorsPerTrack = 63;
        description.geometry.lastHead = 15;
        description.geometry.cylinders = 7;
        description.sectorSize = d.sectorSize;
        description.biosPresent = d.bios ? 1 : 0;
        description.biosNumber = d.bios;
        description.busType = 3;
        // Exactly 16 characters without a terminator. The outer spaces and the double one inside
        // are there so that the test sees them trimmed and collapsed to "Archived disk".
        std::memcpy(description.model, " Archived  disk ", 16);
        description.clientValue = d.clientValue;
        // Copied without a bound, so a test's name has to fit the field.
        for (size_t i = 0; i < d.name.size(); ++i) description.deviceName[i] = d.name[i];
        description.tableSize = d.tableSize;
        description.noTable = d.noTable ? 1 : 0;
        MutableByteView(buffer).Write(0, description);
        return Common::Error();
    }
    Common::Error ClientValue(uint32_t item, uint32_t& value) override {
        // Differs from the clientValue inside the description and carries the item index, so the
        // test can tell which disk item was asked last.
        value = 0xC0DE0000 + item;
        return Common::Error();
    }
    std::unique_ptr<Fdisk::SimpleDisk> OpenDiskImage(uint32_t item) override {
        // Counted before the image is looked up, so an attempt on a disk without an image counts
        // as well.
        ++opens;
        const FakeDisk& d = items_.at(item).disk;
        if (!d.image) return nullptr;
        // Each opened image adds to the one counter of this archive and holds a pointer to it, so
        // no image may be read after the archive is gone.
        return std::make_unique<CountingImage>(d.image, &imageReads, d.failingImage);
    }

    uint32_t opens = 0;
    uint32_t imageReads = 0;

private:
    std::vector<FakeItem> items_;
    bool* deleted_;
};

FakeItem Point() { return FakeItem{kItemArchivePoint, {}, {}}; }
FakeItem DiskItem(FakeDisk disk) { return FakeItem{kItemDisk, std::move(disk), {}}; }
FakeItem BareDisk() { return FakeItem{kItemDiskWithoutDescription, {}, {}}; }
FakeItem PartItem(FakePartition partition) { return FakeItem{kItemPartition, {}, std::move(partition)}; }

class ArchiveTest : public ::testing::Test {
protected:
    // The engine state is global. Resetting it on both sides keeps computers of one test out of
    // the next, even when an assertion ends a test early.
    void SetUp() override { ResetEngineState(); }
    void TearDown() override { ResetEngineState(); }

    // The casts are unchecked, so pass only computers made by CreateArchiveComputer.
    static std::vector<ArchiveDisk*> Disks(Computer* c) {
        std::vector<ArchiveDisk*> out;
        for (Disk* d = c->disks.First(); d; d = DiskList::Next(d)) out.push_back(static_cast<ArchiveDisk*>(d));
        return out;
    }
    // Skips table holders and keeps the order of the disk's list, which the tests rely on for the
    // sorting by start sector.
    static std::vector<ArchivePartitionHolder*> Partitions(Disk* d) {
        std::vector<ArchivePartitionHolder*> out;
        for (Holder* h = d->holders.First(); h; h = HolderList::Next(h))
            if (h->IsPartition()) out.push_back(static_cast<ArchivePartitionHolder*>(h));
        return out;
    }
};

// Covers the layout built from a flat item list: disks are ordered by point and then by their
// number within it, not by their place in the list, and partitions attach to the disk item before
// them or to a disk made up for them.
TEST_F(ArchiveTest, LoadOrdersDisksAndPlacesLoosePartitions) {
    FakePartition loose;
    loose.first = 100;
    loose.count = 50;
    FakePartition late, early;
    late.first = 500;
    late.count = 10;
    early.first = 63;
    early.count = 400;
    FakeDisk second;
    second.number = 2;
    second.tableSize = 512;
    second.bios = 0x81;
    second.clientValue = 77;
    second.name = u"ARCHIVED-PC";
    FakeDisk first;
    first.number = 1;
    first.sectorSize = 0x80000000u;  // no disk has such sectors: 512 stays
    FakePartition dynamic;
    dynamic.first = 0;
    dynamic.count = 300;
    dynamic.dynamicVolume = true;
    dynamic.kindFlags = kRecordDynamicVolume;
    // Two members on disk 1 of the point: 100 sectors from 2048 and 200 from 4096, together the
    // volume's 300.
    dynamic.groups = {VolumeGroup{{VolumeGroupMember{2048, 100, 1}}}, VolumeGroup{{VolumeGroupMember{4096, 200, 1}}}};
    FakePartition orphan = dynamic;
    // The same volume, but its one member names disk 7, which the second point does not have.
    orphan.groups = {VolumeGroup{{VolumeGroupMember{2048, 100, 7}}}};

    std::vector<FakeItem> items = {
        Point(),                  // 0
        PartItem(loose),          // 1: before any disk: an implicit disk
        DiskItem(second),         // 2
        PartItem(late),           // 3
        PartItem(early),          // 4: sorted before 500
        DiskItem(first),          // 5: listed before disk 2
        Point(),                  // 6
        BareDisk(),               // 7: disk 1 of the second point
        PartItem(dynamic),        // 8
        PartItem(orphan),         // 9: a member on a disk the point lacks
    };
    // The 5 is handed through to the volume images and is checked again as their argument.
    ArchiveComputer* computer = CreateArchiveComputer(std::make_unique<FakeArchive>(std::move(items)), 5);
    ASSERT_NE(computer, nullptr);
    EXPECT_TRUE(IsArchiveComputer(computer));
    EXPECT_FALSE(computer->HasLiveTables());
    // Item 6 is the later of the two points in the list.
    EXPECT_EQ(computer->ArchivePointIndex(), 6);
    EXPECT_NE(computer->openFlags & kOpenNoViews, 0u);
    EXPECT_EQ(GetArchiveComputerIndex(computer->GetArchive()), computer->number);
    EXPECT_EQ(GetArchiveComputerNumber(computer), computer->number);
    EXPECT_EQ(computer->clientWord, 0xC0DE0007u);  // the last disk item's client value

    struct Row {
        int32_t point;
        uint32_t numberInPoint;
        uint32_t item;
        bool easyVol;
        bool tables;
        size_t partitions;
    } rows[] = {
        {0, 1, 5, false, false, 0},
        {0, 2, 2, false, true, 2},
        {0, 3, 1, true, false, 1},  // the implicit disk, after the highest number
        {6, 1, 7, true, false, 2},
    };
    const std::vector<ArchiveDisk*> disks = Disks(computer);
    // The rows below are indexed by disk, so a wrong count has to stop the test here.
    ASSERT_EQ(disks.size(), 4u);
    for (size_t i = 0; i < disks.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(disks[i]->ArchivePoint(), rows[i].point);
        EXPECT_EQ(disks[i]->GetDiskNumberInPoint(), rows[i].numberInPoint);
        EXPECT_EQ(disks[i]->ItemIndex(), rows[i].item);
        EXPECT_EQ(disks[i]->IsEasyVolDisk(), rows[i].easyVol);
        EXPECT_EQ(disks[i]->HasTableTree(), rows[i].tables);
        EXPECT_EQ(Partitions(disks[i]).size(), rows[i].partitions);
    }

    // The described disk: its description's fields and a table holder first.
    ArchiveDisk* described = disks[1];
    EXPECT_EQ(described->GetLastSector(), 99999u);
    EXPECT_EQ(disks[0]->GetSectorSize(), 512u);
    EXPECT_EQ(GetSectorBufferSize(), 512u);
    EXPECT_EQ(described->GetGeometry().sector, 63);
    EXPECT_EQ(described->GetGeometry().head, 15);
    EXPECT_EQ(described->GetGeometry().cylinder, 7u);
    EXPECT_EQ(described->BiosNumber(), 0x81);
    EXPECT_TRUE(described->BiosVisible());
    EXPECT_FALSE(disks[0]->BiosVisible());
    EXPECT_EQ(described->Model(), "Archived disk");
    EXPECT_EQ(described->deviceName, u"ARCHIVED-PC");
    // A disk with tables starts its list with a table holder at sector 0, whereas disk 1,
    // described without tables, has an empty list.
    ASSERT_TRUE(described->holders.First()->IsTable());
    EXPECT_EQ(described->holders.First()->start, 0u);
    EXPECT_TRUE(disks[0]->holders.First() == nullptr);
    const std::vector<ArchivePartitionHolder*> parts = Partitions(described);
    // The archive lists the partition at 500 before the one at 63; the holders come out by start
    // sector.
    EXPECT_EQ(parts[0]->start, 63u);
    EXPECT_EQ(parts[1]->start, 500u);
    EXPECT_EQ(parts[0]->GetId() % 2, 1u);  // ids of found objects
    ASSERT_EQ(parts[0]->GetLocations().size(), 1u);
    // A location names the engine's own disk number, which can differ from the number the disk has
    // within its archive point.
    EXPECT_EQ(parts[0]->GetLocations()[0].diskNumber, uint32_t(described->GetNumber()));
    EXPECT_EQ(parts[0]->GetLocations()[0].firstSector, 63u);

    // The dynamic volume: one location per member, on the point's disk 1.
    const std::vector<ArchivePartitionHolder*> volumes = Partitions(disks[3]);
    ASSERT_EQ(volumes.size(), 2u);
    // Both volumes start at sector 0, so their order in the list says nothing. The item index
    // tells them apart.
    ArchivePartitionHolder* volume = volumes[0]->ItemIndex() == 8 ? volumes[0] : volumes[1];
    ArchivePartitionHolder* orphaned = volume == volumes[0] ? volumes[1] : volumes[0];
    ASSERT_EQ(volume->GetLocations().size(), 2u);
    EXPECT_EQ(volume->GetLocations()[1].diskNumber, uint32_t(disks[3]->GetNumber()));
    // The device number keeps the member's number within the point, while diskNumber above is the
    // engine's number for the same disk.
    EXPECT_EQ(volume->GetLocations()[1].deviceNumber, 1u);
    EXPECT_EQ(volume->GetLocations()[1].firstSector, 4096u);
    EXPECT_EQ(volume->GetLocations()[1].sectorCount, 200u);
    // A member whose disk is missing drops out of the locations, but the volume itself is still
    // created.
    EXPECT_TRUE(orphaned->GetLocations().empty());
    EXPECT_EQ(volume->Image().kind, uint32_t(ArchiveVolumeImage::kKindDynamicVolume));
    EXPECT_EQ(volume->Image().argument, 5u);
    EXPECT_EQ(volume->length, 300u);
    PartitionRecordWithGroups record;
    EXPECT_TRUE(volume->GetPartitionRecord(record));
    EXPECT_EQ(record.groups.size(), 2u);
    // An ordinary partition answers false, so callers must check the result before reading the
    // record.
    EXPECT_FALSE(parts[0]->GetPartitionRecord(record));
}

TEST_F(ArchiveTest, PartitionTakesLettersNumbersAndRecordFields) {
    FakePartition withLetter, withoutLetter, failing;
    withLetter.first = 63;
    withLetter.count = 1000;
    withLetter.currentLetter = 'K';
    withLetter.label = u"SYSTEM";
    withoutLetter.first = 2000;
    withoutLetter.count = 10;
    failing.fails = true;
    std::vector<FakeItem> items = {Point(), PartItem(withLetter), PartItem(withoutLetter), PartItem(failing)};
    ArchiveComputer* computer = CreateArchiveComputer(std::make_unique<FakeArchive>(std::move(items)), 0);
    // The list has no disk item, so all three partitions land on one implicit disk, the first of
    // the computer.
    const std::vector<ArchivePartitionHolder*> parts = Partitions(computer->disks.First());
    ASSERT_EQ(parts.size(), 3u);
    ArchivePartitionHolder* failed = parts[0];  // start 0: first
    ArchivePartitionHolder* lettered = parts[1];
    ArchivePartitionHolder* unlettered = parts[2];

    // A failed description does not stop the load: the partition stays in the list with its error
    // and zero extent, and the other two load as usual.
    EXPECT_FALSE(failed->LoadError().IsEmpty());
    EXPECT_EQ(failed->start, 0u);
    EXPECT_EQ(failed->length, 0u);

    struct Row {
        int view;
        uint8_t lettered, unlettered;
    } rows[] = {{0, 'C', 'C'}, {3, 'F', 'F'}, {7, 'J', 'J'}, {kCurrentView, 'K', 'J'}};
    // Views 0 to 7 come straight from the letters string, so both partitions agree there. In the
    // current view one has its recorded K and the other falls back to J, the letter of view 7.
    for (const Row& r : rows) {
        EXPECT_EQ(lettered->GetViewLetter(r.view), r.lettered) << r.view;
        EXPECT_EQ(unlettered->GetViewLetter(r.view), r.unlettered) << r.view;
    }
    // This is item 1, so slot 1 holds 10 * 1 + 1.
    EXPECT_EQ(lettered->GetNumber(1), 11u);
    EXPECT_EQ(lettered->GetVolumeDeviceName(), u"SYSTEM");
    EXPECT_EQ(unlettered->GetVolumeDeviceName(), u"");
    EXPECT_TRUE(lettered->RecordActive());
    EXPECT_EQ(lettered->RecordRestoreCode(), 2u);
    EXPECT_FALSE(lettered->RecordPrimary());
    // The record's GUID answers through the holder's own query as well.
    uint8_t guid[16] = {1};
    // The first byte is preset to 1, so reading 0 afterwards proves that the query wrote the
    // record's zero GUID. The cast makes the call go through the base class.
    EXPECT_TRUE(static_cast<const Holder&>(*lettered).GetVolumeGuid(guid));
    EXPECT_EQ(guid[0], 0);
    uint32_t volumeNumber = 0;
    EXPECT_TRUE(lettered->GetVolumeNumber(volumeNumber).IsEmpty());
    EXPECT_EQ(volumeNumber, 1001u);
    // An override replaces the letter in the fixed views as well as in the current one.
    lettered->SetLetterOverride('Q');
    EXPECT_EQ(lettered->GetViewLetter(0), 'Q');
    EXPECT_EQ(lettered->GetViewLetter(kCurrentView), 'Q');
    // The image is a snapshot from loading, so the override set above does not show in it: view 2
    // still has E.
    const ArchiveVolumeImage& image = lettered->Image();
    EXPECT_EQ(image.kind, uint32_t(ArchiveVolumeImage::kKindPartition));
    // Taken while loading, before the computer reads letters under view 8:
    // the current view (7) answers for it then.
    EXPECT_EQ(image.viewLetters[kCurrentView], 'J');
    EXPECT_EQ(image.viewLetters[2], 'E');
    EXPECT_EQ(image.firstSector, 63u);
}

// A memory image holding two primaries and a chain of two logicals.
std::shared_ptr<Fdisk::MemoryDisk> ChainImage() {
    // The size is in sectors, so the last sector is 4095.
    auto image = std::make_shared<Fdisk::MemoryDisk>(4096);
    auto& b = image->Bytes();
    PutEntry(b, 0, 0, 0x06, 63, 500);
    PutEntry(b, 0, 1, 0x83, 600, 400);
    // The extended partition starts at 1100, and the links of the chain are counted from here.
    PutEntry(b, 0, 2, 0x05, 1100, 2000);
    // The start of a logical partition is relative to its own table: 1100 + 63 = 1163.
    PutEntry(b, 1100, 0, 0x07, 63, 300);
    // The link is relative to the start of the extended partition: 1100 + 400 = 1500, the sector
    // of the second table. That table's logical then starts at 1500 + 63 = 1563.
    PutEntry(b, 1100, 1, 0x05, 400, 500);
    PutEntry(b, 1500, 0, 0x0B, 63, 400);
    MutableByteView(b).PutLe32(440, 0x12345678);
    return image;
}

// Data partitions of a tree as (start, length, id).
void CollectPartitions(const Holder* h, std::vector<std::vector<uint64_t>>& out, size_t limit = 5000) {
    // Unused table entries have a null holder and are passed over. The limit ends the recursion if
    // a tree is far larger than expected, so a broken walk fails the test instead of running on.
    if (!h || out.size() > limit) return;
    if (!h->IsTable()) {
        out.push_back({h->start, h->length, h->GetId()});
        return;
    }
    for (const TableEntry& e : static_cast<const TableHolder*>(h)->entries) CollectPartitions(e.holder, out, limit);
}

TEST_F(ArchiveTest, PlainCopyReadsTheImageTables) {
    FakeDisk tables;
    tables.number = 1;
    tables.tableSize = 1024;
    tables.image = ChainImage();
    FakeDisk probed = tables;
    probed.number = 2;
    // Same image as the first disk but no table size, so only scheme and signature should come
    // from it.
    probed.tableSize = 0;
    FakeDisk missing;
    missing.number = 3;
    missing.tableSize = 512;
    FakeDisk failing = tables;
    failing.number = 4;
    failing.failingImage = true;
    std::vector<FakeItem> items = {Point(), DiskItem(tables), DiskItem(probed), DiskItem(missing), DiskItem(failing)};
    auto archive = std::make_unique<FakeArchive>(std::move(items));
    // The computer takes ownership of the archive. This raw pointer is for reading the counters
    // and is valid until the computer closes.
    FakeArchive* fake = archive.get();
    ArchiveComputer* computer = CreateArchiveComputer(std::move(archive), 0);
    const std::vector<ArchiveDisk*> disks = Disks(computer);
    ASSERT_EQ(disks.size(), 4u);
    EXPECT_EQ(fake->opens, 0u);  // images are opened on first need

    // Tables: the copy's tree as on the image, every holder with id 0.
    ArchivePlainDisk* copy = disks[0]->MakePlainCopy();
    ASSERT_NE(copy, nullptr);
    // A second request returns the same copy, and the count below shows that the image was not
    // opened again.
    EXPECT_EQ(disks[0]->MakePlainCopy(), copy);
    EXPECT_EQ(fake->opens, 1u);
    std::vector<std::vector<uint64_t>> found;
    CollectPartitions(copy->root, found);
    const std::vector<std::vector<uint64_t>> want = {{63, 500, 0}, {600, 400, 0}, {1163, 300, 0}, {1563, 400, 0}};
    // Also fixes the order: the two primaries, then the logicals along the chain.
    EXPECT_EQ(found, want);
    EXPECT_EQ(disks[0]->GetSchemeType(), 0);
    EXPECT_EQ(disks[0]->GetSignature(), 0x12345678u);
    EXPECT_EQ(copy->GetLastSector(), 4095u);

    // No tables: probed for its scheme and signature, no tree.
    ArchivePlainDisk* probedCopy = disks[1]->MakePlainCopy();
    ASSERT_NE(probedCopy, nullptr);
    // The tree is absent, yet the signature and the scheme below were still read from sector 0.
    EXPECT_EQ(probedCopy->root, nullptr);
    EXPECT_EQ(disks[1]->GetSignature(), 0x12345678u);
    EXPECT_EQ(disks[1]->GetSchemeType(), 0);

    // I/O through the archive disk reads the image.
    std::vector<uint8_t> sector(512);
    // Sector 1500 holds the second table of the chain, so its type byte 0x0B and the signature
    // show that the right sector came back.
    EXPECT_TRUE(disks[0]->Io(Fdisk::kIoRead, 1500, sector.data(), 1).IsEmpty());
    EXPECT_EQ(sector[510], 0x55);
    EXPECT_EQ(sector[446 + 4], 0x0B);

    // No image: the probe succeeds, every transfer fails; one attempt only.
    struct IoCase {
        uint32_t operation;
        uint32_t code;
    } cases[] = {{kIoProbe, 0}, {Fdisk::kIoRead, kErrArchiveNoImage}, {Fdisk::kIoWrite, kErrArchiveNoImage}};
    // The order matters little here: after the first failed attempt to open the image the disk
    // remembers it, and the later calls do not ask the archive again.
    for (const IoCase& c : cases) {
        Common::Error error = disks[2]->Io(c.operation, 0, sector.data(), 1);
        EXPECT_EQ(error.GetCode(), c.code) << c.operation;
    }
    EXPECT_TRUE(disks[2]->CopyFailed());
    // One attempt each for the first three disks. The failing disk has not been used yet, so it
    // adds nothing.
    EXPECT_EQ(fake->opens, 3u);

    // A failing image: the cause is wrapped.
    Common::Error error = disks[3]->Io(Fdisk::kIoRead, 0, sector.data(), 1);
    // The caller sees the archive's own code, not the 0x100405 that the image returned.
    EXPECT_EQ(error.GetCode(), uint32_t(kErrArchivePlainIo));
    ArchivePlainDisk bare(computer, nullptr);
    // A copy built without an image has its own code, different from the one an archive disk gives
    // when no image could be opened.
    EXPECT_EQ(bare.OpInt(Fdisk::kIoRead, 0, sector.data(), 1).GetCode(), uint32_t(kErrArchivePlainNoImage));
}

TEST_F(ArchiveTest, PlainCopyWalkIsBounded) {
    // A loop: the sixth EBR links back to the first.
    auto loop = std::make_shared<Fdisk::MemoryDisk>(4096);
    PutEntry(loop->Bytes(), 0, 0, 0x05, 100, 3000);
    // Tables lie at 100, 102, up to 110, each with one logical in the next sector. Links count
    // from 100, so table 0 links to 2, meaning sector 102, and table 5 links to 0, meaning sector
    // 100 again.
    for (int i = 0; i < 6; ++i) {
        const uint32_t ebr = 100 + 2 * i;
        PutEntry(loop->Bytes(), ebr, 0, 0x83, 1, 1);
        PutEntry(loop->Bytes(), ebr, 1, 0x05, i == 5 ? 0 : uint32_t(2 * (i + 1)), 2);
    }
    // A chain longer than the table limit.
    auto longChain = std::make_shared<Fdisk::MemoryDisk>(4096);
    PutEntry(longChain->Bytes(), 0, 0, 0x05, 100, 3000);
    // The last table lies at 100 + 2 * 1099 = 2298, well inside the image, so it is the table
    // limit and not the end of the disk that stops the walk.
    for (int i = 0; i < 1100; ++i) {
        const uint32_t ebr = 100 + 2 * i;
        PutEntry(longChain->Bytes(), ebr, 0, 0x83, 1, 1);
        PutEntry(longChain->Bytes(), ebr, 1, 0x05, uint32_t(2 * (i + 1)), 2);
    }
    struct Case {
        std::shared_ptr<Fdisk::MemoryDisk> image;
        uint32_t maxReads;
        size_t partitions;
        bool readError;
    } cases[] = {
        {loop, 1 + 6 + 1, 6, false},  // sector 0 for the scheme, the MBR, six EBRs once each
        {longChain, 1 + kMaxTablesPerWalk + 1, kMaxTablesPerWalk - 1, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.partitions);
        // Each case starts from an empty engine, since both create their computer in the same
        // test.
        ResetEngineState();
        FakeDisk disk;
        disk.number = 1;
        disk.tableSize = 512;
        disk.image = c.image;
        auto archive = std::make_unique<FakeArchive>(std::vector<FakeItem>{Point(), DiskItem(disk)});
        FakeArchive* fake = archive.get();
        ArchiveComputer* computer = CreateArchiveComputer(std::move(archive), 0);
        ArchivePlainDisk* copy = static_cast<ArchiveDisk*>(computer->disks.First())->MakePlainCopy();
        ASSERT_NE(copy, nullptr);
        // An upper bound: reading less is fine, but a table read twice would exceed it.
        EXPECT_LE(fake->imageReads, c.maxReads);
        std::vector<std::vector<uint64_t>> found;
        CollectPartitions(copy->root, found);
        EXPECT_EQ(found.size(), c.partitions);
        bool flagged = false;
        // Goes down the chain from table to nested table and gathers the flag on the way, because
        // it may sit on any of them, not just the root.
        for (const Holder* h = copy->root; h && h->IsTable();) {
            const auto* t = static_cast<const TableHolder*>(h);
            flagged |= (t->stateFlags & kHolderReadError) != 0;
            const Holder* next = nullptr;
            for (const TableEntry& e : t->entries)
                if (e.holder && e.holder->IsTable()) next = e.holder;
            h = next;
        }
        // A loop ends the walk without an error, while reaching the table limit leaves a read
        // error on a table.
        EXPECT_EQ(flagged, c.readError);
        // Closing deletes the archive, so `fake` must not be used after this.
        computer->Close();
    }
}

TEST_F(ArchiveTest, ClosingDeletesTheArchive) {
    bool deleted = false;
    FakeDisk disk;
    disk.number = 1;
    disk.tableSize = 512;
    disk.image = ChainImage();
    ArchiveComputer* computer =
        CreateArchiveComputer(std::make_unique<FakeArchive>(std::vector<FakeItem>{Point(), DiskItem(disk)}, &deleted), 0);
    // Makes the plain copy first, so that closing is tested with an image already opened from the
    // archive.
    ASSERT_NE(static_cast<ArchiveDisk*>(computer->disks.First())->MakePlainCopy(), nullptr);
    // Saved beforehand, because the computer must not be touched once it is closed.
    const int32_t number = computer->number;
    computer->Close();
    EXPECT_TRUE(deleted);
    EXPECT_EQ(FindComputer(number), nullptr);
}

}  // namespace
