// A backup archive as the command interface's client hands it over: two
// archive points (items 0 and 2), each with one described disk numbered 1
// whose image holds an MBR with one NTFS-typed partition at sector 63, and
// one partition item in the second point.  The archive records what the
// engine asks of it beyond the listing (checks, copies) and answers with
// the error the test chooses; its index is optional.
#pragma once

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "da_api/seams/resizer_seam.h"
#include "engine/archive.h"
#include "fdisk/simple_disk.h"

namespace DaApi {

// Two-way channel between a test and the archive it handed away. The test fills in answer,
// withIndex, size and tableSize, while the archive writes the counters, items and flags. The
// archive holds a plain pointer to it, so it must outlive the archive. Counters just grow, and a
// test that runs several cases clears them itself.
struct ArchiveCalls {
    uint32_t checks = 0;
    std::vector<uint32_t> checkedPoints;
    bool checkHadStop = false;
    uint32_t tableCopies = 0;
    uint32_t tableCopyItem = 0;
    uint32_t partitionCopies = 0;
    uint32_t partitionCopyItem = 0;
    Engine::ArchiveCopyTarget partitionTarget;
    uint32_t partitionKind = 0;
    Common::Error answer;       // what checks and copies answer
    bool withIndex = true;
    uint64_t size = 0;
    uint64_t tableSize = 1;     // what the disk descriptions say
};

// Item indexes of the two archive points and the partition item.
constexpr uint32_t kFirstPointItem = 0;
constexpr uint32_t kSecondPointItem = 2;
constexpr uint32_t kPartitionItem = 4;
constexpr uint64_t kImagePartitionStart = 63;
constexpr uint64_t kImagePartitionLength = 0x1000;

// Sixteen consecutive byte values starting at 0xA0 + item * 16. Item 0 gives A0 to AF and item 2
// gives C0 to CF, so the two points share no byte. Both the archive and its index take ids from
// here, which keeps them in agreement.
inline void ArchivePointIdOf(uint32_t item, uint8_t (&id)[16]) {
    for (int i = 0; i < 16; ++i) id[i] = uint8_t(0xA0 + item * 16 + i);
}

// With a null calls pointer the archive records nothing, reports size 0, offers an index, and
// answers checks and copies with success. Tests that just need a listing can therefore leave the
// pointer out.
class TwoPointArchive : public Engine::ArchiveObject {
public:
    explicit TwoPointArchive(ArchiveCalls* calls = nullptr) : calls_(calls) {
        for (int i = 0; i < 2; ++i) {
            images_[i] = std::make_shared<Fdisk::MemoryDisk>(20000);
            images_[i]->SetGeometry(Fdisk::DefaultGeometry(20000));
            auto& b = images_[i]->Bytes();
            // Bytes 440 and 441 begin the MBR's disk signature. The images start it with 11 EE and
            // 22 EE, so the disks of the two points can be told apart.
            b[440] = uint8_t(0x11 * (i + 1));
            b[441] = 0xEE;
            b[446 + 4] = 0x07;
            // The image's table agrees with what the archive describes.
            for (int k = 0; k < 4; ++k) {
                // Start and length are stored low byte first, as an MBR entry requires. Start 63
                // becomes 3F 00 00 00 and length 0x1000 becomes 00 10 00 00. DescribePartition
                // reports the same two constants.
                b[446 + 8 + k] = uint8_t(kImagePartitionStart >> (8 * k));
                b[446 + 12 + k] = uint8_t(kImagePartitionLength >> (8 * k));
            }
            // The 55 AA mark at the end of the sector is what makes it count as an MBR.
            b[510] = 0x55;
            b[511] = 0xAA;
        }
    }
    // Must agree with the length of the table in ItemKind. A subclass with another listing has to
    // override both, and keep its points at items 0 and 2 if it wants the inherited ids and index
    // to work.
    uint32_t ItemCount() override { return 5; }
    uint32_t ItemKind(uint32_t item) override {
        static const uint32_t kinds[] = {Engine::kItemArchivePoint, Engine::kItemDisk, Engine::kItemArchivePoint,
                                         Engine::kItemDisk, Engine::kItemPartition};
        // Items 1 and 3 are the disks of the points at 0 and 2. An item past the end answers kind
        // 0 instead of reading beyond the table.
        return item < 5 ? kinds[item] : 0;
    }
    Common::Error DescribePartition(uint32_t, Engine::ArchiveVolumeImage& image,
                                    Engine::PartitionRecordWithGroups& record) override {
        image.firstSector = kImagePartitionStart;
        image.sectorCount = kImagePartitionLength;
        record.record = Engine::HolderPartitionRecord{};
        return Common::Error();
    }
    Common::Error VolumeNumber(uint32_t item, uint32_t& number) override {
        number = item;
        return Common::Error();
    }
    // Both disks get the same description, whatever the item. The last sector 19999 matches the
    // 20000-sector images built in the constructor, and a change of one needs a change of the
    // other.
    Common::Error DescribeDisk(uint32_t, Engine::DiskDescriptionBuffer& buffer) override {
        Engine::DiskDescription d{};
        d.position = 1;
        d.lastSector = 19999;
        d.geometry.sectorsPerTrack = 63;
        d.geometry.lastHead = 15;
        d.sectorSize = 512;
        d.tableSize = calls_ ? calls_->tableSize : 1;
        // Just sizeof d bytes are written. The buffer must be at least that large, and anything
        // after the description keeps its previous content.
        std::memcpy(buffer.data(), &d, sizeof d);
        return Common::Error();
    }
    Common::Error ClientValue(uint32_t, uint32_t& value) override {
        value = 0;
        return Common::Error();
    }
    std::unique_ptr<Fdisk::SimpleDisk> OpenDiskImage(uint32_t item) override {
        // Item 1 opens the first image and any other item the second. The caller owns a new
        // wrapper, but the sectors behind it are shared, so writes through one opened image show
        // in later ones and in Image().
        return std::make_unique<SharedImage>(images_[item == 1 ? 0 : 1]);
    }
    bool ArchivePointId(uint32_t item, uint8_t (&id)[16]) override {
        if (item != kFirstPointItem && item != kSecondPointItem) return false;
        ArchivePointIdOf(item, id);
        return true;
    }
    uint64_t Size() override { return calls_ ? calls_->size : 0; }
    std::unique_ptr<Engine::ArchiveIndex> OpenIndex() override {
        if (calls_ && !calls_->withIndex) return nullptr;
        return std::make_unique<Index>();
    }
    Common::Error CopyTableAreas(uint32_t diskItem, Fdisk::SimpleDisk& target, Resizer::ResizerCallback*,
                                 uint64_t*) override {
        // The call is counted and its item noted before the chosen answer is looked at, so a test
        // can see that a refused copy was still requested. The target stays untouched in that
        // case.
        if (!calls_) return Common::Error();
        ++calls_->tableCopies;
        calls_->tableCopyItem = diskItem;
        if (!calls_->answer.IsEmpty()) return calls_->answer;
        // The image's MBR is the table area.
        std::vector<uint8_t> sector(512);
        // The buffer holds 512 bytes and one sector is moved, so this relies on 512-byte sectors.
        // A failed read skips the write, and its error is the one returned.
        Common::Error error = images_[diskItem == 1 ? 0 : 1]->Io(Fdisk::kIoRead, 0, sector.data(), 1);
        if (error.IsEmpty()) error = target.Io(Fdisk::kIoWrite, 0, sector.data(), 1);
        return error;
    }
    Common::Error CopyPartition(uint32_t item, const Engine::ArchiveCopyTarget& target,
                                Resizer::OperationParameters& parameters) override {
        if (!calls_) return Common::Error();
        ++calls_->partitionCopies;
        calls_->partitionCopyItem = item;
        // The target is copied into the record, so a test can inspect it after the caller's object
        // is gone. No sectors move here; the answer alone decides the outcome.
        calls_->partitionTarget = target;
        calls_->partitionKind = parameters.fs;
        return calls_->answer;
    }
    Common::Error CheckPoints(const uint32_t* points, uint32_t count, const volatile uint8_t* stop,
                              Resizer::ResizerCallback*) override {
        if (!calls_) return Common::Error();
        ++calls_->checks;
        // The points are copied because the array belongs to the caller. The stop pointer is just
        // tested for null; the flag behind it is not read.
        calls_->checkedPoints.assign(points, points + count);
        calls_->checkHadStop = stop != nullptr;
        return calls_->answer;
    }
    Common::Error Check(const volatile uint8_t* stop, Resizer::ResizerCallback*) override {
        if (!calls_) return Common::Error();
        ++calls_->checks;
        // A check of the whole archive leaves the list empty, as does CheckPoints with a count of
        // 0. Clearing also removes the points of an earlier check.
        calls_->checkedPoints.clear();
        calls_->checkHadStop = stop != nullptr;
        return calls_->answer;
    }

    std::shared_ptr<Fdisk::MemoryDisk> Image(int point) const { return images_[point]; }

private:
    class Index : public Engine::ArchiveIndex {
    public:
        bool DescribePoint(uint32_t item, Engine::ArchivePointInfo& info) override {
            // Items other than the two points are refused before info is touched. For the points,
            // time and type depend on the item: 0x1000 and 7 for item 0, 0x1002 and 9 for item 2.
            if (item != kFirstPointItem && item != kSecondPointItem) return false;
            ArchivePointIdOf(item, info.id);
            info.description = item == kFirstPointItem ? u"first backup" : u"second backup";
            info.time = 0x1000 + item;
            info.type = 7 + item;
            return true;
        }
    };
    // Lets callers own and delete a disk object while the archive keeps the image. Each call is
    // forwarded unchanged to the shared memory disk, which lives until its last holder is gone.
    class SharedImage : public Fdisk::SimpleDisk {
    public:
        explicit SharedImage(std::shared_ptr<Fdisk::MemoryDisk> d) : d_(std::move(d)) {}
        uint32_t GetSectorSize() const override { return d_->GetSectorSize(); }
        uint64_t GetLastSector() const override { return d_->GetLastSector(); }
        Fdisk::ChsAddress GetGeometry() const override { return d_->GetGeometry(); }
        Common::Error Io(uint32_t op, uint64_t s, void* b, uint64_t n) override { return d_->Io(op, s, b, n); }

    private:
        std::shared_ptr<Fdisk::MemoryDisk> d_;
    };
    ArchiveCalls* calls_;
    std::shared_ptr<Fdisk::MemoryDisk> images_[2];
};

}  // namespace DaApi
