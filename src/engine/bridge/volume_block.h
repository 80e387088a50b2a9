// Dynamic volumes as the object model hands them around: one flat block
// of bytes describing a volume's plexes (groups) and their members, or a
// request to create one; and the disk through which a volume of several
// disks is read and written.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <vector>

#include "common/error.h"
#include "common/layout.h"
#include "engine/disk.h"
#include "fdisk/dm/plextor.h"
#include "fdisk/named_vars.h"

namespace Fdisk {
class LdmLocation;
}

namespace Fdisk {
namespace Old {

namespace Block {
using Common::Layout::Le32;
using Common::Layout::Le64;

struct Header {
    Le32 length;        // of the whole block, in bytes
    Le64 volumeSize;    // sectors
    Le32 groupCount;
    uint8_t volumeGuid[16];
};
static_assert(sizeof(Header) == 32);
static_assert(offsetof(Header, groupCount) == 12);

struct Group {
    Le32 type;          // description: the plex type; request: the volume type
    Le32 layout;        // the parity layout of a RAID-5 plex, else 0
    Le32 memberCount;
    Le32 columnCount;
    Le64 chunkSize;
};
static_assert(sizeof(Group) == 24);

struct Member {
    Le32 column;
    Le32 diskNumber;    // kMissingDisk: the member's disk is absent
    Le64 driveHandle;   // 0: none
    Le64 start;
    Le64 count;
    Le32 usable;
};
static_assert(sizeof(Member) == 36);
static_assert(offsetof(Member, usable) == 32);

struct Trailer {
    Le32 primary, activeBoot, retaining, forceRaw;
};
static_assert(sizeof(Trailer) == 16);

constexpr uint32_t kMissingDisk = 0xFFFFFFFFu;
}  // namespace Block

// The block's contents, as read from its bytes.
struct BlockMemberView {
    uint32_t column = 0;
    uint32_t diskNumber = 0;
    uint64_t driveHandle = 0;
    uint64_t start = 0;
    uint64_t count = 0;
    uint32_t usable = 0;
};
struct BlockGroupView {
    uint32_t type = 0;
    uint32_t layout = 0;
    uint32_t columnCount = 0;
    uint64_t chunkSize = 0;
    std::vector<BlockMemberView> members;
};
struct BlockView {
    uint64_t volumeSize = 0;
    uint8_t volumeGuid[16] = {};
    std::vector<BlockGroupView> groups;
    size_t consumed = 0;   // bytes up to the end of the last member
};

using VolumeDescriptionBlock = std::vector<uint8_t>;

// Reads a block: its stated length must fit the bytes, and its groups and
// members must fit its stated length; otherwise 0x100404.
Common::Error ReadBlock(const VolumeDescriptionBlock& block, BlockView& out);

// The description of an existing volume (no trailer).
VolumeDescriptionBlock DescribeLdmVolume(const LdmLocation& location);
// A creation request from a parameter bag ("VolumeType", "VolumeSize",
// "OpRequest", the four flags); empty when one of the first three is absent.
VolumeDescriptionBlock PackCreateRequest(const VarContainer& bag);
// The bag of a creation request; raises 0x100404 for a malformed block.
VarContainer UnpackCreateRequest(const VolumeDescriptionBlock& block);

// The disk of any computer whose platform handle is `handle`; none for 0.
Engine::Disk* FindOldDiskByHandle(uint64_t handle);
// Disk number -> disk for the members whose disk is found; the members'
// disk numbers are rewritten to the found disks' numbers.  Malformed
// blocks raise 0x100404.
std::map<uint32_t, Engine::Disk*> ResolveBlockDisks(VolumeDescriptionBlock& block);
// The volume's reader/writer (raises what the volume builder raises).
std::shared_ptr<DM::PlextorIO> OpenCompositeVolume(VolumeDescriptionBlock& block);

}  // namespace Old
}  // namespace Fdisk

// The disk of a volume that spans several disks: every transfer goes to the
// volume's reader/writer.
namespace CompositeVolumeFactory {

class DMStdDisk : public Engine::Disk {
public:
    DMStdDisk(std::shared_ptr<Fdisk::DM::PlextorIO> io, uint64_t sectorCount, uint32_t sectorSize);
    ~DMStdDisk() override;
    Common::Error OpInt(uint32_t operation, uint64_t sector, void* buffer, uint64_t count) override;

private:
    std::shared_ptr<Fdisk::DM::PlextorIO> io_;
};

}  // namespace CompositeVolumeFactory

namespace Fdisk {
namespace Old {
std::unique_ptr<CompositeVolumeFactory::DMStdDisk> CreateDMStdDisk(std::shared_ptr<DM::PlextorIO> io,
                                                                    uint64_t sectorCount, uint32_t sectorSize);
}  // namespace Old
}  // namespace Fdisk
