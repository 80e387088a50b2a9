// One record of a disk group's database (volume, plex, sub-disk, disk or
// disk group) as held in memory: its 128-byte blocks as read or to be
// written, the fields decoded from them, and the links that tie a group's
// records into a tree.
//
// A record's body is one byte stream that starts at byte 0x18 of its first
// block and goes on at byte 0x10 of each later block (the block headers are
// skipped).  Numbers are big-endian; a "varnum" is a length byte (0 to 8)
// followed by that many bytes, a text a length byte followed by that many
// characters.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "fdisk/id_object.h"

namespace Fdisk {

enum LdmRecordType : uint8_t {
    kLdmRecordVolume = 1,
    kLdmRecordPlex = 2,
    kLdmRecordSubdisk = 3,
    kLdmRecordDisk = 4,
    kLdmRecordDiskGroup = 5,
};

// What decoding made of a record.
enum class LdmUnpackResult {
    kAccepted,   // kind and version known, every field read
    kUnknown,    // kind or version not known: only the header, RID and name
    kDamaged,    // an item runs past the last block or a varnum is longer than 8 bytes
};

struct LdmVolumeFields {
    std::string volType;             // text, capacity 32: "gen" or "raid5"
    std::string comment;             // capacity 17
    std::array<uint8_t, 14> volState{};   // "ACTIVE", "SYNC", ... NUL-padded
    uint8_t volTypeCode = 0;
    uint32_t volNum = 0;
    uint32_t volFlags = 0;           // 0x100000: parity set of the older kind
    uint32_t numChild = 0;
    uint64_t logComId = 0;
    uint64_t id = 0;
    uint64_t volSize = 0;            // sectors
    uint64_t drlSize = 0;
    uint32_t partType = 0;           // version 4 and 5
    std::array<uint8_t, 16> guid{};  // version 5
    uint64_t prefer = 0;             // flag 0x08
    uint64_t logRid = 0;             // flag 0x20
    uint64_t subVolSize = 0;         // flag 0x40
    uint64_t checkpoint = 0;         // flag 0x80
    uint32_t recoverSeq = 0;         // flag 0x10
    std::string ntMountName;         // flag 0x02, capacity 255: the drive hint
    std::array<uint8_t, 16> tail{};  // flag 0x01
};

struct LdmPlexFields {
    std::string plexState;           // capacity 15
    uint8_t layout = 0;              // 1 striped, 2 concatenated, 3 RAID 5
    uint32_t plexFlags = 0;
    uint32_t numChild = 0;
    uint64_t logComId = 0;
    uint64_t unknown = 0;
    uint64_t parent = 0;             // RID of the volume
    uint64_t logPart = 0;
    uint64_t stripeSize = 0;         // flag 0x10, sectors
    uint32_t numColumns = 0;         // flag 0x10
    uint64_t snapId = 0;             // flag 0x20
    std::array<uint8_t, 16> tail{};  // flag 0x40
    uint64_t dcoPlex = 0;            // flag 0x80
};

struct LdmSubdiskFields {
    uint32_t flags = 0;
    uint64_t logComId = 0;
    uint64_t start = 0;              // relative to the disk's public region
    uint64_t volumeOffset = 0;
    uint64_t size = 0;
    uint64_t plexRid = 0;
    uint64_t diskRid = 0;
    uint32_t plexIndex = 0;          // flag 0x08: the column
    uint64_t deatach = 0;            // flag 0x10
    uint64_t detach = 0;             // flag 0x20
    uint32_t minor = 0;              // flag 0x40
    uint64_t hiddenSectors = 0;      // flag 0x02
    uint64_t origRid = 0;            // flag 0x80
    uint64_t origParent = 0;         // flag 0x80
};

struct LdmDiskFields {
    std::string diskGuid;            // version 3 text; version 4: built from binGuid1
    std::array<uint8_t, 16> binGuid1{};
    std::array<uint8_t, 16> binGuid2{};
    std::string altName;             // capacity 255
    uint32_t flags = 0;
    uint64_t logId = 0;
};

struct LdmDiskGroupFields {
    std::string groupGuid;           // version 3 text; version 4: built from binGuid1
    std::array<uint8_t, 16> binGuid1{};
    std::array<uint8_t, 16> binGuid2{};
    uint32_t flags = 0;
    uint64_t logId = 0;
    uint32_t copies1 = 0;            // flag 0x08
    uint32_t copies2 = 0;            // flag 0x08
    uint32_t version = 0;            // flag 0x20, 4 bytes
    uint32_t baseMinor = 0;          // flag 0x01, 4 bytes
};

class LdmRecord {
public:
    static constexpr uint32_t kBlockBytes = 128;

    LdmRecord() = default;
    // A record with room for `blocks` blocks, all zero.
    explicit LdmRecord(uint32_t blocks) : blocks_(size_t(blocks) * kBlockBytes, 0) {}

    // Decodes the header and body from the blocks.
    LdmUnpackResult Unpack();
    // Raises flags and version to the values held, then counts the blocks
    // Pack will fill.
    uint32_t CountFragments();
    // Encodes into the blocks (resized, zeroed, to CountFragments' count);
    // the block headers are the writer's.
    void Pack();

    // The column number of a plex named "<volume>-NN": NN; 0 otherwise.
    uint32_t GetPlexIndexFromName() const;
    // The commit id: LogComId of volumes, plexes and sub-disks, LogId of
    // disks and disk groups.
    uint64_t CommitId() const;

    std::vector<uint8_t>& Blocks() { return blocks_; }
    const std::vector<uint8_t>& Blocks() const { return blocks_; }
    uint32_t BlockCount() const { return uint32_t(blocks_.size() / kBlockBytes); }

    // The engine's id of the record, drawn when it is made: a volume's
    // portion keeps it from one rebuild of the layer to the next.
    uint32_t objectId = IdObject::NextId();

    // Header.
    uint8_t kind = 0;
    uint8_t version = 0;
    uint8_t flags = 0;
    uint32_t bodyLength = 0;
    uint64_t rid = 0;
    std::string name;                // capacity 32

    LdmVolumeFields volume;
    LdmPlexFields plex;
    LdmSubdiskFields subdisk;
    LdmDiskFields disk;
    LdmDiskGroupFields group;

    // Set on the records a raw change made or saved (see LdmDgAccess::RollBack).
    bool changeMark = false;
    // Set while the service's objects are read back on the records they matched.
    bool seenMark = false;
    // The service's volume or plex id once bound; zero otherwise.
    std::array<uint8_t, 16> vdsId{};

    // Tree (not owned): a plex's volume, a sub-disk's plex and disk record.
    LdmRecord* parent = nullptr;
    LdmRecord* diskParent = nullptr;
    std::vector<LdmRecord*> children;       // a volume's plexes, a plex's sub-disks
    std::vector<LdmRecord*> diskChildren;   // a disk record's sub-disks

private:
    template <class Coder>
    bool Walk(Coder& coder);

    std::vector<uint8_t> blocks_;
    // Kind and version were not understood when read: Pack keeps the blocks
    // as read rather than writing back only the header and name.
    bool opaque_ = false;
};

// The encoded varnum of `value` (length byte and bytes), for tests.
std::vector<uint8_t> LdmEncodeVarNumber(uint64_t value);

}  // namespace Fdisk
