// Archive computers over a fake archive that hands out memory disk images,
// the engine's callback slots, the offline location of volumes, the local
// computer, notifications and the free-letter baseline.
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "engine/archive.h"
#include "engine/bridge/simple_mirror.h"
#include "engine/callbacks.h"
#include "engine/change_notice.h"
#include "engine/computer.h"
#include "engine/engine_error.h"
#include "engine/engine_state.h"
#include "engine/scanner.h"
#include "engine/vol_handler.h"
#include "engine/volume_location.h"
#include "fdisk/simple_disk.h"

namespace {

using namespace Engine;
using Common::Layout::MutableByteView;

void PutEntry(std::vector<uint8_t>& bytes, uint64_t table, int slot, uint8_t type, uint32_t start, uint32_t count) {
    const MutableByteView view(bytes);
    const uint64_t entry = table * 512 + 446 + 16 * uint64_t(slot);
    ASSERT_TRUE(view.Fill(entry, 16, 0));
    ASSERT_TRUE(view.WriteBytes(entry + 4, &type, 1));
    ASSERT_TRUE(view.PutLe32(entry + 8, start));
    ASSERT_TRUE(view.PutLe32(entry + 12, count));
    ASSERT_TRUE(view.PutLe16(table * 512 + 510, 0xAA55));
}

// A memory image whose transfers are counted and can be made to fail.
class CountingImage : public Fdisk::SimpleDisk {
public:
    CountingImage(std::shared_ptr<Fdisk::MemoryDisk> memory, uint32_t* reads, bool fail)
        : memory_(std::move(memory)), reads_(reads), fail_(fail) {}
    uint32_t GetSectorSize() const override { return memory_->GetSectorSize(); }
    uint64_t GetLastSector() const override { return memory_->GetLastSector(); }
    Fdisk::ChsAddress GetGeometry() const override { return memory_->GetGeometry(); }
    Common::Error Io(uint32_t op, uint64_t sector, void* buffer, uint64_t count) override {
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
    std::string letters = "CDEFGHIJ";  // views 0..7; view 8 below
    uint8_t currentLetter = 0;
    std::u16string label;
    bool fails = false;
};

struct FakeDisk {
    uint32_t number = 0;
    uint64_t tableSize = 0;
    bool noTable = false;
    uint8_t bios = 0;  // 0: none
    uint32_t sectorSize = 512;
    uint32_t clientValue = 0;
    std::u16string name;
    std::shared_ptr<Fdisk::MemoryDisk> image;  // none: the archive keeps no image
    bool failingImage = false;
};

struct FakeItem {
    uint32_t kind;
    FakeDisk disk;
    FakePartition partition;
};

// The client's archive: a list of items; images come from memory disks.
class FakeArchive : public ArchiveObject {
public:
    explicit FakeArchive(std::vector<FakeItem> items, bool* deleted = nullptr)
        : items_(std::move(items)), deleted_(deleted) {}
    ~FakeArchive() override {
        if (deleted_) *deleted_ = true;
    }
    uint32_t ItemCount() override { return uint32_t(items_.size()); }
    uint32_t ItemKind(uint32_t item) override { return items_.at(item).kind; }
    Common::Error DescribePartition(uint32_t item, VolumeFsObject& fs, HolderPartitionRecord& record) override {
        const FakePartition& p = items_.at(item).partition;
        if (p.fails) return Fdisk::Error(1, 2, 0x100405, u"no description");
        fs.firstSector = p.first;
        fs.sectorCount = p.count;
        fs.dynamicVolume = p.dynamicVolume ? 1 : 0;
        HolderPartitionRecordLayout fields{};
        for (int v = 0; v < 8; ++v) fields.viewLetters[v] = uint8_t(p.letters[size_t(v)]);
        fields.viewLetters[8] = p.currentLetter;
        for (int s = 0; s < 3; ++s) fields.numbers[s] = uint32_t(10 * item + s);
        fields.kindFlags = p.kindFlags;
        fields.volumeType = p.volumeType;
        fields.active = 1;
        fields.restoreCode = 2;
        for (size_t i = 0; i < p.label.size() && i < 255; ++i) fields.label[i] = p.label[i];
        fields.groupCount = uint32_t(p.groups.size());
        MutableByteView(record.bytes).Write(0, fields);
        record.groups = p.groups;
        return Common::Error();
    }
    Common::Error VolumeNumber(uint32_t item, uint32_t& number) override {
        number = 1000 + item;
        return Common::Error();
    }
    Common::Error DescribeDisk(uint32_t item, DiskDescriptionBuffer& buffer) override {
        const FakeDisk& d = items_.at(item).disk;
        DiskDescriptionLayout description{};
        description.diskNumber = d.number;
        description.lastSector = d.image ? d.image->GetLastSector() : 99999;
        description.sectorsPerTrack = 63;
        description.highestHead = 15;
        description.cylinderLow = 7;
        description.sectorSize = d.sectorSize;
        description.biosPresent = d.bios ? 1 : 0;
        description.bios = d.bios;
        description.busType = 3;
        std::memcpy(description.model, " Archived  disk ", 16);
        description.clientValue = d.clientValue;
        for (size_t i = 0; i < d.name.size(); ++i) description.deviceName[i] = d.name[i];
        description.tableSize = d.tableSize;
        description.noTable = d.noTable ? 1 : 0;
        MutableByteView(buffer).Write(0, description);
        return Common::Error();
    }
    Common::Error ClientValue(uint32_t item, uint32_t& value) override {
        value = 0xC0DE0000 + item;
        return Common::Error();
    }
    std::unique_ptr<Fdisk::SimpleDisk> OpenDiskImage(uint32_t item) override {
        ++opens;
        const FakeDisk& d = items_.at(item).disk;
        if (!d.image) return nullptr;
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
    void SetUp() override { ResetEngineState(); }
    void TearDown() override { ResetEngineState(); }

    static std::vector<ArchiveDisk*> Disks(Computer* c) {
        std::vector<ArchiveDisk*> out;
        for (Disk* d = c->disks.First(); d; d = DiskList::Next(d)) out.push_back(static_cast<ArchiveDisk*>(d));
        return out;
    }
    static std::vector<ArchivePartitionHolder*> Partitions(Disk* d) {
        std::vector<ArchivePartitionHolder*> out;
        for (Holder* h = d->holders.First(); h; h = HolderList::Next(h))
            if (h->IsPartition()) out.push_back(static_cast<ArchivePartitionHolder*>(h));
        return out;
    }
};

// The model's process-wide state, reset around each test.
using ModelTest = ArchiveTest;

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
    dynamic.groups = {VolumeGroup{{VolumeGroupMember{2048, 100, 1}}}, VolumeGroup{{VolumeGroupMember{4096, 200, 1}}}};
    FakePartition orphan = dynamic;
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
    ArchiveComputer* computer = CreateArchiveComputer(std::make_unique<FakeArchive>(std::move(items)), 5);
    ASSERT_NE(computer, nullptr);
    EXPECT_TRUE(IsArchiveComputer(computer));
    EXPECT_FALSE(computer->HasLiveTables());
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
    ASSERT_TRUE(described->holders.First()->IsTable());
    EXPECT_EQ(described->holders.First()->start, 0u);
    EXPECT_TRUE(disks[0]->holders.First() == nullptr);
    const std::vector<ArchivePartitionHolder*> parts = Partitions(described);
    EXPECT_EQ(parts[0]->start, 63u);
    EXPECT_EQ(parts[1]->start, 500u);
    EXPECT_EQ(parts[0]->GetId() % 2, 1u);  // ids of found objects
    ASSERT_EQ(parts[0]->GetLocations().size(), 1u);
    EXPECT_EQ(parts[0]->GetLocations()[0].diskNumber, uint32_t(described->GetNumber()));
    EXPECT_EQ(parts[0]->GetLocations()[0].firstSector, 63u);

    // The dynamic volume: one location per member, on the point's disk 1.
    const std::vector<ArchivePartitionHolder*> volumes = Partitions(disks[3]);
    ASSERT_EQ(volumes.size(), 2u);
    ArchivePartitionHolder* volume = volumes[0]->ItemIndex() == 8 ? volumes[0] : volumes[1];
    ArchivePartitionHolder* orphaned = volume == volumes[0] ? volumes[1] : volumes[0];
    ASSERT_EQ(volume->GetLocations().size(), 2u);
    EXPECT_EQ(volume->GetLocations()[1].diskNumber, uint32_t(disks[3]->GetNumber()));
    EXPECT_EQ(volume->GetLocations()[1].deviceNumber, 1u);
    EXPECT_EQ(volume->GetLocations()[1].firstSector, 4096u);
    EXPECT_EQ(volume->GetLocations()[1].sectorCount, 200u);
    EXPECT_TRUE(orphaned->GetLocations().empty());
    auto* block = dynamic_cast<PartitionParameterBlock*>(volume->userData);
    ASSERT_NE(block, nullptr);
    EXPECT_EQ(block->fsState->kind, uint32_t(VolumeFsObject::kKindDynamicVolume));
    EXPECT_EQ(block->fsState->argument, 5u);
    EXPECT_EQ(block->parameters.sectorCount, 300u);
    HolderPartitionRecord record;
    EXPECT_TRUE(volume->GetPartitionRecord(record));
    EXPECT_EQ(record.groups.size(), 2u);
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
    const std::vector<ArchivePartitionHolder*> parts = Partitions(computer->disks.First());
    ASSERT_EQ(parts.size(), 3u);
    ArchivePartitionHolder* failed = parts[0];  // start 0: first
    ArchivePartitionHolder* lettered = parts[1];
    ArchivePartitionHolder* unlettered = parts[2];

    EXPECT_FALSE(failed->LoadError().IsEmpty());
    EXPECT_EQ(failed->start, 0u);
    EXPECT_EQ(failed->length, 0u);

    struct Row {
        int view;
        uint8_t lettered, unlettered;
    } rows[] = {{0, 'C', 'C'}, {3, 'F', 'F'}, {7, 'J', 'J'}, {kCurrentView, 'K', 'J'}};
    for (const Row& r : rows) {
        EXPECT_EQ(lettered->GetViewLetter(r.view), r.lettered) << r.view;
        EXPECT_EQ(unlettered->GetViewLetter(r.view), r.unlettered) << r.view;
    }
    EXPECT_EQ(lettered->GetNumber(1), 11u);
    EXPECT_EQ(lettered->GetVolumeDeviceName(), u"SYSTEM");
    EXPECT_EQ(unlettered->GetVolumeDeviceName(), u"");
    EXPECT_TRUE(lettered->RecordActive());
    EXPECT_EQ(lettered->RecordRestoreCode(), 2u);
    EXPECT_FALSE(lettered->RecordPrimary());
    uint32_t volumeNumber = 0;
    EXPECT_TRUE(lettered->GetVolumeNumber(volumeNumber).IsEmpty());
    EXPECT_EQ(volumeNumber, 1001u);
    lettered->SetLetterOverride('Q');
    EXPECT_EQ(lettered->GetViewLetter(0), 'Q');
    EXPECT_EQ(lettered->GetViewLetter(kCurrentView), 'Q');
    auto* block = dynamic_cast<PartitionParameterBlock*>(lettered->userData);
    ASSERT_NE(block, nullptr);
    EXPECT_EQ(block->fsState->holder, lettered);
    EXPECT_EQ(block->fsState->kind, uint32_t(VolumeFsObject::kKindPartition));
    // Taken while loading, before the computer reads letters under view 8:
    // the current view (7) answers for it then.
    EXPECT_EQ(block->fsState->viewLetters[kCurrentView], 'J');
    EXPECT_EQ(block->fsState->viewLetters[2], 'E');
    EXPECT_EQ(block->parameters.firstSector, 63u);
}

// A memory image holding two primaries and a chain of two logicals.
std::shared_ptr<Fdisk::MemoryDisk> ChainImage() {
    auto image = std::make_shared<Fdisk::MemoryDisk>(4096);
    auto& b = image->Bytes();
    PutEntry(b, 0, 0, 0x06, 63, 500);
    PutEntry(b, 0, 1, 0x83, 600, 400);
    PutEntry(b, 0, 2, 0x05, 1100, 2000);
    PutEntry(b, 1100, 0, 0x07, 63, 300);
    PutEntry(b, 1100, 1, 0x05, 400, 500);
    PutEntry(b, 1500, 0, 0x0B, 63, 400);
    MutableByteView(b).PutLe32(440, 0x12345678);
    return image;
}

// Data partitions of a tree as (start, length, id).
void CollectPartitions(const Holder* h, std::vector<std::vector<uint64_t>>& out, size_t limit = 5000) {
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
    probed.tableSize = 0;
    FakeDisk missing;
    missing.number = 3;
    missing.tableSize = 512;
    FakeDisk failing = tables;
    failing.number = 4;
    failing.failingImage = true;
    std::vector<FakeItem> items = {Point(), DiskItem(tables), DiskItem(probed), DiskItem(missing), DiskItem(failing)};
    auto archive = std::make_unique<FakeArchive>(std::move(items));
    FakeArchive* fake = archive.get();
    ArchiveComputer* computer = CreateArchiveComputer(std::move(archive), 0);
    const std::vector<ArchiveDisk*> disks = Disks(computer);
    ASSERT_EQ(disks.size(), 4u);
    EXPECT_EQ(fake->opens, 0u);  // images are opened on first need

    // Tables: the copy's tree as on the image, every holder with id 0.
    ArchivePlainDisk* copy = disks[0]->MakePlainCopy();
    ASSERT_NE(copy, nullptr);
    EXPECT_EQ(disks[0]->MakePlainCopy(), copy);
    EXPECT_EQ(fake->opens, 1u);
    std::vector<std::vector<uint64_t>> found;
    CollectPartitions(copy->root, found);
    const std::vector<std::vector<uint64_t>> want = {{63, 500, 0}, {600, 400, 0}, {1163, 300, 0}, {1563, 400, 0}};
    EXPECT_EQ(found, want);
    EXPECT_EQ(disks[0]->GetSchemeType(), 0);
    EXPECT_EQ(disks[0]->GetSignature(), 0x12345678u);
    EXPECT_EQ(copy->GetLastSector(), 4095u);

    // No tables: probed for its scheme and signature, no tree.
    ArchivePlainDisk* probedCopy = disks[1]->MakePlainCopy();
    ASSERT_NE(probedCopy, nullptr);
    EXPECT_EQ(probedCopy->root, nullptr);
    EXPECT_EQ(disks[1]->GetSignature(), 0x12345678u);
    EXPECT_EQ(disks[1]->GetSchemeType(), 0);

    // I/O through the archive disk reads the image.
    std::vector<uint8_t> sector(512);
    EXPECT_TRUE(disks[0]->Io(Fdisk::kIoRead, 1500, sector.data(), 1).IsEmpty());
    EXPECT_EQ(sector[510], 0x55);
    EXPECT_EQ(sector[446 + 4], 0x0B);

    // No image: the probe succeeds, every transfer fails; one attempt only.
    struct IoCase {
        uint32_t operation;
        uint32_t code;
    } cases[] = {{kIoProbe, 0}, {Fdisk::kIoRead, kErrArchiveNoImage}, {Fdisk::kIoWrite, kErrArchiveNoImage}};
    for (const IoCase& c : cases) {
        Common::Error error = disks[2]->Io(c.operation, 0, sector.data(), 1);
        EXPECT_EQ(error.GetCode(), c.code) << c.operation;
    }
    EXPECT_TRUE(disks[2]->CopyFailed());
    EXPECT_EQ(fake->opens, 3u);

    // A failing image: the cause is wrapped.
    Common::Error error = disks[3]->Io(Fdisk::kIoRead, 0, sector.data(), 1);
    EXPECT_EQ(error.GetCode(), uint32_t(kErrArchivePlainIo));
    ArchivePlainDisk bare(computer, nullptr);
    EXPECT_EQ(bare.OpInt(Fdisk::kIoRead, 0, sector.data(), 1).GetCode(), uint32_t(kErrArchivePlainNoImage));
}

TEST_F(ArchiveTest, PlainCopyWalkIsBounded) {
    // A loop: the sixth EBR links back to the first.
    auto loop = std::make_shared<Fdisk::MemoryDisk>(4096);
    PutEntry(loop->Bytes(), 0, 0, 0x05, 100, 3000);
    for (int i = 0; i < 6; ++i) {
        const uint32_t ebr = 100 + 2 * i;
        PutEntry(loop->Bytes(), ebr, 0, 0x83, 1, 1);
        PutEntry(loop->Bytes(), ebr, 1, 0x05, i == 5 ? 0 : uint32_t(2 * (i + 1)), 2);
    }
    // A chain longer than the table limit.
    auto longChain = std::make_shared<Fdisk::MemoryDisk>(4096);
    PutEntry(longChain->Bytes(), 0, 0, 0x05, 100, 3000);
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
        EXPECT_LE(fake->imageReads, c.maxReads);
        std::vector<std::vector<uint64_t>> found;
        CollectPartitions(copy->root, found);
        EXPECT_EQ(found.size(), c.partitions);
        bool flagged = false;
        for (const Holder* h = copy->root; h && h->IsTable();) {
            const auto* t = static_cast<const TableHolder*>(h);
            flagged |= (t->stateFlags & kHolderReadError) != 0;
            const Holder* next = nullptr;
            for (const TableEntry& e : t->entries)
                if (e.holder && e.holder->IsTable()) next = e.holder;
            h = next;
        }
        EXPECT_EQ(flagged, c.readError);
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
    ASSERT_NE(static_cast<ArchiveDisk*>(computer->disks.First())->MakePlainCopy(), nullptr);
    const int32_t number = computer->number;
    computer->Close();
    EXPECT_TRUE(deleted);
    EXPECT_EQ(FindComputer(number), nullptr);
}

// ---- callbacks -------------------------------------------------------------

int g_calls = 0;
int Answer7(uint32_t, const std::u16string&, uint32_t) { return ++g_calls, 7; }
int Change9() { return 9; }
void Notified(void*, uint8_t event) { g_calls += event; }

TEST_F(ModelTest, CallbackDefaultsAndSaveRestore) {
    const std::vector<std::u16string> none;
    EXPECT_EQ(ReportQuery(1, u"", 0), 1);
    EXPECT_EQ(ReportConfirm(1, 2, 3, 4, Common::Error()), 1);
    EXPECT_EQ(ReportMessage(1, 2, none, Common::Error()), 1);
    EXPECT_EQ(ReportChange(), 0);
    EXPECT_EQ(ReportLookup(), u"");
    ReportNotify(nullptr, 1);     // nothing happens
    ReportProgress(1, 2, 3, 4);   // nothing happens

    g_calls = 0;
    const CallbackSlots saved = SaveCallbacks();
    SetQueryCallback(Answer7);
    SetChangeHook(Change9);
    SetNotifyCallback(Notified);
    EXPECT_EQ(ReportQuery(1, u"", 0), 7);
    EXPECT_EQ(ReportChange(), 9);
    ReportNotify(nullptr, 3);
    EXPECT_EQ(g_calls, 4);
    RestoreCallbacks(saved);
    EXPECT_EQ(ReportQuery(1, u"", 0), 1);
    EXPECT_EQ(ReportChange(), 0);
    EXPECT_EQ(GetNotifyCallback(), nullptr);
    // The getters answer callable defaults: a client may call what it saved.
    EXPECT_EQ(GetQueryCallback()(1, u"", 0), 1);
}

// ---- offline volume location ----------------------------------------------

class LocalComputer : public PlainComputer {
public:
    bool IsLocal() const override { return true; }
    Common::Error SbGetVolumeByPath(const std::u16string& path, uint32_t& volume) override {
        volume = path == u"C:\\" ? 3 : path == u"E:\\" ? 4 : 0;
        return Common::Error();
    }
    uint32_t volumeKind = 0;
    Common::Error SbOpenVolume(uint32_t volume, VolHandler*& handler) override;
    std::vector<VolumeLocation> volumeLocations;
};

class ExtentHandler : public VolHandler {
public:
    ExtentHandler(std::vector<VolumeLocation> locations, uint32_t kind) : locations_(std::move(locations)), kind_(kind) {}
    Common::Error VolGetLocations(std::vector<VolumeLocation>& out, uint32_t& kind) override {
        out = locations_;
        kind = kind_;
        return Common::Error();
    }

private:
    std::vector<VolumeLocation> locations_;
    uint32_t kind_;
};

Common::Error LocalComputer::SbOpenVolume(uint32_t volume, VolHandler*& handler) {
    handler = volume == 3 ? new ExtentHandler(volumeLocations, volumeKind) : nullptr;
    return Common::Error();
}

// A dynamic volume that describes itself by its record.
class VolumeHolder : public PartitionHolder {
public:
    VolumeHolder(Disk* disk, uint32_t volumeType, std::vector<size_t> membersPerGroup)
        : PartitionHolder(disk, 0, 0, 4, nullptr, NextScannedObjectId()) {
        HolderPartitionRecordLayout fields{};
        fields.kindFlags = kRecordDynamicVolume;
        fields.volumeType = volumeType;
        MutableByteView(record_.bytes).Write(0, fields);
        for (size_t members : membersPerGroup) record_.groups.push_back(VolumeGroup{std::vector<VolumeGroupMember>(members)});
    }
    bool GetPartitionRecord(HolderPartitionRecord& out) const override {
        CopyHolderPartitionRecord(out, record_);
        return true;
    }

private:
    HolderPartitionRecord record_;
};

class StubVolume : public InspectedVolume {
public:
    Common::Error Identify(VolumeIdentification& out) override {
        out = identification;
        return error;
    }
    VolumeIdentification identification;
    Common::Error error;
};

class LocationTest : public ModelTest {
protected:
    void SetUp() override {
        ModelTest::SetUp();
        local_ = new LocalComputer();
        GetComputerList().Append(local_);
        SetPlainComputer(local_);
        const uint8_t bios[] = {0x81, 0x80, 0x00, 0x80};
        for (uint8_t b : bios) {
            auto* disk = new PlainDisk(local_);
            disk->SetBiosByte(b);
            local_->disks.Append(disk);
            disks_.push_back(disk);
        }
    }
    void TearDown() override {
        // Holders outside a table tree are the test's own.
        for (Holder* h : adopted_) {
            h->disk->holders.Unlink(h);
            delete h;
        }
        ModelTest::TearDown();
    }
    Holder* Adopt(Holder* holder) {
        holder->disk->holders.Append(holder);
        adopted_.push_back(holder);
        return holder;
    }
    VolumeLocation On(int disk, uint64_t first, uint64_t count) {
        VolumeLocation l;
        l.diskNumber = uint32_t(disks_[size_t(disk)]->GetNumber());
        l.firstSector = first;
        l.sectorCount = count;
        return l;
    }

    LocalComputer* local_ = nullptr;
    std::vector<PlainDisk*> disks_;
    std::vector<Holder*> adopted_;
};

TEST_F(LocationTest, ChooseLocationCases) {
    Holder* mirror = Adopt(new VolumeHolder(disks_[0], 5, {1, 1}));
    Holder* spanned = Adopt(new VolumeHolder(disks_[0], 1, {2}));
    Holder* wideMirror = Adopt(new VolumeHolder(disks_[0], 5, {2, 1}));
    PlainComputer other;  // not the local machine

    struct Case {
        const char* name;
        Computer* computer;
        const Holder* holder;
        std::vector<VolumeLocation> records;
        uint32_t code;
        int disk;
        uint64_t first;
    } cases[] = {
        {"one record", local_, nullptr, {On(0, 2048, 5)}, 0, 0, 2048},
        {"one record, no BIOS number", local_, nullptr, {On(2, 2048, 100)}, kErrLocationNoMachine, -1, 0},
        {"none", local_, mirror, {}, kErrLocationNoRecords, -1, 0},
        {"mirror on 0x81 and 0x80", local_, mirror, {On(0, 10, 5), On(1, 20, 5)}, 0, 1, 20},
        {"mirror, equal BIOS numbers: the first", local_, mirror, {On(3, 30, 5), On(1, 20, 5)}, 0, 3, 30},
        {"mirror without BIOS disks", local_, mirror, {On(2, 10, 5), On(2, 20, 5)}, kErrLocationNoMachine, -1, 0},
        {"spanned", local_, spanned, {On(0, 10, 5), On(1, 20, 5)}, kErrLocationNotMirror, -1, 0},
        {"mirror of two-member plexes", local_, wideMirror, {On(0, 10, 5), On(1, 20, 5)}, kErrLocationNotMirror, -1, 0},
        {"several, no holder", local_, nullptr, {On(0, 10, 5), On(1, 20, 5)}, kErrLocationLdmType, -1, 0},
        {"several, other computer", &other, mirror, {On(0, 10, 5), On(1, 20, 5)}, kErrLocationLdmType, -1, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        OfflineVolumeLocation out;
        out.firstSector = 99;
        Common::Error error = ChooseLocation(c.computer, c.holder, c.records.data(), c.records.size(), 0, out);
        EXPECT_EQ(error.GetCode(), c.code);
        if (c.code != 0) {
            EXPECT_EQ(out.disk, nullptr);
            EXPECT_EQ(out.firstSector, 0u);
            continue;
        }
        EXPECT_EQ(out.disk, disks_[size_t(c.disk)]);
        EXPECT_EQ(out.firstSector, c.first);
        EXPECT_EQ(out.sectorCount, 5u);
    }
}

TEST_F(LocationTest, FindLocationDiskByNumberThenDevice) {
    VolumeLocation record;
    record.diskNumber = uint32_t(disks_[1]->GetNumber());
    EXPECT_EQ(FindLocationDisk(local_, record), disks_[1]);
    record.diskNumber = 0;
    EXPECT_EQ(FindLocationDisk(local_, record), nullptr);
    record.diskNumber = uint32_t(disks_[2]->GetNumber());
    EXPECT_EQ(FindLocationDisk(local_, record), nullptr);  // no BIOS number
}

TEST_F(LocationTest, FillOfflineDiskInfo) {
    Holder* partition = Adopt(new PartitionHolder(disks_[1], 4096, 800, 4, nullptr, NextScannedObjectId()));
    local_->volumeLocations = {On(0, 63, 1000)};

    StubVolume byHolder;
    byHolder.identification.holderId = partition->GetId();
    StubVolume byPath;
    byPath.identification.volumeKey = u"C:\\";
    StubVolume unknownPath;
    unknownPath.identification.volumeKey = u"Z:\\";
    StubVolume failing;
    failing.error = Fdisk::Error(1, 3, 0x100405, u"no path");
    StubVolume otherMachine;
    int key = 0;
    otherMachine.identification.computerKey = &key;
    struct Case {
        const char* name;
        StubVolume* volume;
        uint32_t code;
        Disk* disk;
        uint64_t first;
    } cases[] = {
        {"the holder it stands for", &byHolder, 0, disks_[1], 4096},
        {"the platform volume of its path", &byPath, 0, disks_[0], 63},
        {"a path of no volume", &unknownPath, kErrLocationNoRecords, nullptr, 0},
        {"identification fails", &failing, kErrLocationSystemPath, nullptr, 0},
        {"another machine", &otherMachine, kErrLocationNoMachine, nullptr, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        OfflineVolumeLocation out;
        Common::Error error = FillOfflineDiskInfo(*c.volume, out);
        EXPECT_EQ(error.GetCode(), c.code);
        EXPECT_EQ(out.disk, c.disk);
        EXPECT_EQ(out.firstSector, c.first);
    }
}

// ---- the local computer, notifications, letter baseline ------------------

int g_made = 0;
PlainComputer* MakeLocal() {
    ++g_made;
    return new LocalComputer();
}
int g_changes = 0;
int CountChange() { return ++g_changes; }

TEST_F(ModelTest, EnsurePlainComputerUsesTheFactoryOnce) {
    EXPECT_EQ(EnsurePlainComputer(0), nullptr);  // no platform factory
    g_made = 0;
    SetLocalComputerFactory(MakeLocal);
    PlainComputer* local = EnsurePlainComputer(0);
    ASSERT_NE(local, nullptr);
    EXPECT_EQ(GetPlainComputer(), local);
    EXPECT_TRUE(IsLocalComputer(local));
    EXPECT_EQ(GetComputerList().First(), local);
    EXPECT_EQ(EnsurePlainComputer(0), local);
    EXPECT_EQ(g_made, 1);
    PlainComputer plain;
    EXPECT_FALSE(IsLocalComputer(&plain));
    EXPECT_FALSE(IsLocalComputer(nullptr));
    EXPECT_EQ(FindComputerOfObject(nullptr, local), local);
    int key = 0;
    EXPECT_EQ(FindComputerOfObject(&key, local), nullptr);
}

TEST_F(ModelTest, NotificationsNoteAndTellTheClient) {
    auto* computer = new PlainComputer();
    GetComputerList().Append(computer);
    SetChangeHook(CountChange);
    g_changes = 0;
    BeginEndBatch(1);  // immediate delivery
    struct Case {
        const char* name;
        Common::Error (*notify)(Computer&);
        uint32_t changeFlags;
        size_t notes;
    } cases[] = {
        {"disks", [](Computer& c) { return c.NotifyDisksChanged(); }, kDisksChanged, 0},
        {"volumes", [](Computer& c) { return c.NotifyVolumesChanged(); }, kVolumesChanged, 0},
        {"range", [](Computer& c) { return c.NotifyDiskRangeChanged(3, 100, 50); }, 0, 1},
        {"disk", [](Computer& c) { return c.NotifyDiskChanged(3); }, 0, 1},
        {"volume", [](Computer& c) { return c.NotifyVolumeChanged(9); }, 0, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        computer->changeFlags = 0;
        computer->changeNotes.DeleteAll();
        const int before = g_changes;
        EXPECT_TRUE(c.notify(*computer).IsEmpty());
        EXPECT_EQ(computer->changeFlags, c.changeFlags);
        size_t notes = 0;
        for (ChangeNote* n = computer->changeNotes.First(); n; n = ChangeNoteList::Next(n)) ++notes;
        EXPECT_EQ(notes, c.notes);
        EXPECT_EQ(g_changes, before + 1);
    }
    // Inside a batch the client hears of it when the batch ends.
    SetBatchMode(true);
    EXPECT_TRUE(computer->NotifyDisksChanged().IsEmpty());
    EXPECT_TRUE(computer->NotifyVolumesChanged().IsEmpty());
    const int before = g_changes;
    SetBatchMode(false);
    EXPECT_EQ(g_changes, before + 1);
}

TEST_F(ModelTest, FreeLettersBaseline) {
    auto* a = new PlainComputer();
    auto* b = new PlainComputer();
    GetComputerList().Append(a);
    GetComputerList().Append(b);
    a->freeLetters = 0x0F;
    b->freeLetters = 0xF0;
    SaveFreeLetters();
    a->freeLetters = 0;
    b->freeLetters = 0xFFFF;
    RestoreFreeLetters();
    EXPECT_EQ(a->freeLetters, 0x0Fu);
    EXPECT_EQ(b->freeLetters, 0xF0u);
}

// A disk with the platform's drive number.
class DeviceDisk : public PlainDisk {
public:
    DeviceDisk(Computer* owner, uint32_t device) : PlainDisk(owner), device_(device) {}
    uint32_t GetDeviceNumber() const override { return device_; }

private:
    uint32_t device_;
};

TEST_F(LocationTest, VolumeLocationsOfAFolder) {
    auto* device = new DeviceDisk(local_, 42);
    device->schemeType = 0;
    local_->disks.Append(device);
    disks_[1]->schemeType = 0xEE;
    Holder* partition = Adopt(new PartitionHolder(disks_[1], 4096, 800, 4, nullptr, NextScannedObjectId()));
    VolumeLocation byDevice;
    byDevice.deviceNumber = 42;
    byDevice.firstSector = 63;
    byDevice.sectorCount = 10;
    local_->volumeLocations = {byDevice, On(0, 100, 5)};

    StubVolume byHolder;
    byHolder.identification.holderId = partition->GetId();
    StubVolume byPath;
    byPath.identification.volumeKey = u"C:\\";
    StubVolume noVolume;
    noVolume.identification.volumeKey = u"Z:\\";
    StubVolume noHandler;
    noHandler.identification.volumeKey = u"E:\\";
    StubVolume failing;
    failing.error = Fdisk::Error(1, 3, 0x100405, u"no path");
    StubVolume otherMachine;
    int key = 0;
    otherMachine.identification.computerKey = &key;
    struct Case {
        const char* name;
        StubVolume* folder;
        uint32_t kind;
        uint32_t code;
        size_t count;
        uint8_t type;
    } cases[] = {
        {"the holder's locations", &byHolder, 0, 0, 1, 0xEE},
        {"a platform volume: the first disk's scheme", &byPath, 0, 0, 2, 0},
        {"a Linux LVM volume", &byPath, 2, 0, 2, 0x8E},
        {"a Linux software RAID", &byPath, 3, 0, 2, 0xFD},
        {"no volume at the path", &noVolume, 0, kErrLocationVolumeIndex, 0, 0},
        {"a volume that does not open", &noHandler, 0, kErrLocationOpenVolume, 0, 0},
        {"the folder fails", &failing, 0, kErrLocationSystemPath, 0, 0},
        {"another machine", &otherMachine, 0, kErrLocationNoMachine, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        local_->volumeKind = c.kind;
        std::vector<VolumeLocation> locations;
        uint8_t type = 0x77;
        EXPECT_EQ(GetVolLocationsByDir(c.folder, locations, type).GetCode(), c.code);
        EXPECT_EQ(locations.size(), c.count);
        EXPECT_EQ(type, c.type);
        if (c.folder == &byPath) {
            // A record without disk number takes the disk of its drive number.
            EXPECT_EQ(locations[0].diskNumber, uint32_t(device->GetNumber()));
        }
    }
    std::vector<VolumeLocation> locations;
    uint8_t type = 0;
    EXPECT_EQ(GetVolLocationsByDir(nullptr, locations, type).GetCode(), uint32_t(kErrLocationNoDir));
}

// A platform volume holder with its kind word and GUID.
class InfoHolder : public PartitionHolder {
public:
    InfoHolder(Disk* disk, uint32_t kindWord, const uint8_t* guid, std::vector<VolumeLocation> extents)
        : PartitionHolder(disk, 0, 0, 4, nullptr, NextScannedObjectId()), kindWord_(kindWord), hasGuid_(guid != nullptr) {
        if (guid) std::memcpy(guid_, guid, 16);
        SetLocations(std::move(extents));
    }
    uint32_t GetVolumeInfoKind() const override { return kindWord_; }
    bool GetVolumeGuid(uint8_t (&out)[16]) const override {
        if (hasGuid_) std::memcpy(out, guid_, 16);
        return hasGuid_;
    }

private:
    uint32_t kindWord_;
    bool hasGuid_;
    uint8_t guid_[16] = {};
};

TEST_F(LocationTest, EasyVolumeMatching) {
    const uint8_t guid[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
    uint8_t otherGuid[16];
    std::memcpy(otherGuid, guid, 16);
    otherGuid[15] = 0;
    const std::vector<VolumeLocation> extents = {On(1, 500, 10), On(0, 100, 10), On(1, 200, 10)};
    const std::vector<VolumeLocation> reordered = {On(1, 200, 10), On(1, 500, 10), On(0, 100, 10)};
    InfoHolder spanned(disks_[0], 8, guid, extents);
    InfoHolder plain(disks_[0], 0, nullptr, {On(0, 100, 10)});
    Holder freeSpace(disks_[0], 100, 10, 0, nullptr);
    struct Case {
        const char* name;
        const Holder* holder;
        const uint8_t* guid;
        std::vector<VolumeLocation> extents;
        uint32_t kind;
        bool match;
    } cases[] = {
        {"same extents in another order", &spanned, nullptr, reordered, 1, true},
        {"with its GUID", &spanned, guid, reordered, 1, true},
        {"another GUID", &spanned, otherGuid, reordered, 1, false},
        {"another kind", &spanned, nullptr, reordered, 2, false},
        {"one extent fewer", &spanned, nullptr, {On(1, 200, 10), On(1, 500, 10)}, 1, false},
        {"one extent longer", &spanned, nullptr, {On(1, 200, 10), On(1, 500, 11), On(0, 100, 10)}, 1, false},
        {"a GUID asked of a holder without one", &plain, guid, {On(0, 100, 10)}, 0, false},
        {"an ordinary volume", &plain, nullptr, {On(0, 100, 10)}, 0, true},
        {"free space", &freeSpace, nullptr, {On(0, 100, 10)}, 0, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(EasyVolumeMatches(*c.holder, c.guid, c.extents, c.kind), c.match);
    }
    HolderList list;
    list.Append(&plain);
    list.Append(&spanned);
    EXPECT_EQ(FindVolumeByExtents(list, nullptr, reordered, 1), &spanned);
    EXPECT_EQ(FindVolumeByExtents(list, nullptr, reordered, 0), nullptr);
    EXPECT_EQ(FindVolumeHolderById(spanned.GetId(), list), &spanned);
    EXPECT_EQ(FindVolumeHolderById(1, list), nullptr);
    list.Clear();
}

TEST(SimpleMirror, NullHolderIsAnError) {
    bool flag = true;
    Common::Error error = Fdisk::Old::IsSimpleMirror(nullptr, flag);
    EXPECT_EQ(error.GetCode(), uint32_t(kErrLocationLdmType));
    EXPECT_FALSE(flag);
}

}  // namespace
