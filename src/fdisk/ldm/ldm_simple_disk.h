// A dynamic volume as an engine disk: its sub-disks, spread over the
// group's disks in one of the layouts, assembled into a software-RAID
// volume that reads and writes like one disk.  An absent member of a group
// stands in as a disk that refuses all I/O.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "fdisk/dm/plextor.h"
#include "fdisk/portion.h"
#include "fdisk/stage.h"

namespace Fdisk {

class LdmVolume;

// The engine disk of a member whose disk is absent.
class DiskMissing : public Disk {
public:
    DiskMissing() : restricted_(std::make_shared<SimpleDiskRestricted>(nullptr, 2)) {}
    explicit DiskMissing(uint32_t id) : Disk(id), restricted_(std::make_shared<SimpleDiskRestricted>(nullptr, 2)) {}
    Common::Error Refresh() override { return Common::Error(); }
    SimpleDisk* GetSimpleDisk() override { return restricted_.get(); }
    Common::Error Lock() override { return Common::Error(); }
    Common::Error Unlock() override { return Common::Error(); }

private:
    std::shared_ptr<SimpleDiskRestricted> restricted_;
};

struct LdmSubDiskDescription {
    uint32_t diskId = 0;
    uint64_t start = 0;          // on the disk
    uint64_t count = 0;
    uint64_t volumeOffset = 0;
    uint32_t plexIndex = 0;      // from the plex's name: 1, 2, ...
    uint32_t column = 0;
    uint32_t plexFlag = 0;       // the plex is marked stale (PlxFlags 0x02)
    bool rebuild = false;        // the sub-disk awaits its column's rebuild (Flags 0x08)
    uint32_t memberType = 0;     // Dynamic, Dynamic Stalled, else Dynamic Missing
    uint64_t subDiskRid = 0;     // the sub-disk's record (0: none, a lost column)
};

struct LdmVolumeDescription {
    std::map<uint32_t, LdmSubDiskDescription> subDisks;   // in the group's order
    uint32_t layout = 0;
    uint64_t size = 0;
    uint32_t stripeSize = 0;
    uint32_t computerId = 0;
    uint32_t stageId = 0;
    const DiskMap* disks = nullptr;   // disk id -> engine disk, absent members included
};

// The description of a volume of the model.  Sub-disks of a plex marked
// for resynchronisation and those awaiting a rebuild take no part in reads:
// they do not hold the volume's data yet.  Nor do the members of a
// redundant volume on a stalled disk (the disk missed a change of the
// group and may have missed writes); a volume without redundancy has no
// other copy of its data, which is current wherever it lies: its members
// on a stalled disk take part.
LdmVolumeDescription DescribeLdmVolume(const LdmVolume& volume, const DiskMap& disks);

// Brings the marked plexes and columns of a mirrored, RAID 0+1 or RAID-5
// volume in line with the rest: a healthy plex copied onto every plex
// marked for resynchronisation, a column awaiting its rebuild written from
// the parity and the other columns.  The marks themselves stay (the caller
// clears them in the records).  A read or write that fails, or a plex that
// lost a member on the way, is the result.
Common::Error SynchronizeLdmVolume(const LdmVolume& volume, const DiskMap& disks);

// Sub-disks in the order they are added: by plex index, column and volume
// offset; of several with the same three, the first.
class SubDiskCursor {
public:
    explicit SubDiskCursor(const std::map<uint32_t, LdmSubDiskDescription>& subDisks) : subDisks_(subDisks) {}
    void First();
    const LdmSubDiskDescription* Next();

private:
    const LdmSubDiskDescription* Smallest(const LdmSubDiskDescription* after) const;
    const std::map<uint32_t, LdmSubDiskDescription>& subDisks_;
    const LdmSubDiskDescription* current_ = nullptr;
};

namespace DM {

class PlextorBuilder {
public:
    PlextorBuilder(const VarContainer& vars, const SimpleDiskMap& disks)
        : disks_(disks), sink_(std::make_shared<MessageSink>()), plextor_(vars) {}
    // 0 (and nothing added) when the bag says "Composite".
    uint32_t AddPlex(const VarContainer& vars);
    // Raises 0x102C05 for a plex id not in the volume.
    uint32_t AddSubDisk(uint32_t plexId, uint32_t column, uint64_t start, uint64_t count, uint32_t diskId,
                        bool present);
    Plextor& GetPlextor() { return plextor_; }
    std::shared_ptr<MessageSink> GetSink() { return sink_; }

private:
    SimpleDiskMap disks_;
    std::shared_ptr<MessageSink> sink_;
    Plextor plextor_;
};

std::shared_ptr<PlextorBuilder> CreatePlextor(const VarContainer& vars, const SimpleDiskMap& disks);

// Told of the members of a redundant volume that did not take a write the
// volume took (their disk absent, stalled, or failing): it records them as
// stale so that nothing reads them as current.  Its failure fails the
// write.
using LdmStaleMemberRecorder = std::function<Common::Error(const std::vector<LdmSubDiskDescription>& members)>;

class LdmSimpleDisk : public SimpleDisk {
public:
    explicit LdmSimpleDisk(const LdmVolumeDescription& description);
    uint32_t GetSectorSize() const override { return kSectorBytes; }
    uint64_t GetLastSector() const override { return size_ ? size_ - 1 : 0; }
    ChsAddress GetGeometry() const override { return geometry_; }
    Common::Error Io(uint32_t operation, uint64_t sector, void* buffer, uint64_t count) override;
    // The volume's I/O object, or none for a volume that cannot be read.
    PlextorIO* GetPlextorIo() const { return io_; }
    PlextorBuilder* GetBuilder() const { return builder_.get(); }
    // A write to a redundant volume answers success only once the members
    // that did not take it are recorded: those known not to take it
    // (absent, stalled) before it is passed on, those that failed on the
    // way after.  Without a recorder nothing is recorded.
    void SetStaleMemberRecorder(LdmStaleMemberRecorder recorder) { recorder_ = std::move(recorder); }

private:
    struct Member {
        uint32_t plexId;
        LdmSubDiskDescription description;
        bool recorded;   // marked stale in the records, or told to the recorder
    };
    // Tells the recorder of the members whose sub-disks take no I/O now
    // and that it was not told of before.
    Common::Error RecordStaleMembers();

    uint64_t size_;
    ChsAddress geometry_;
    std::shared_ptr<PlextorBuilder> builder_;
    PlextorIO* io_ = nullptr;
    bool redundant_ = false;
    std::vector<Member> members_;
    LdmStaleMemberRecorder recorder_;
    std::mutex recordMutex_;
};

}  // namespace DM
}  // namespace Fdisk
