// Converts dynamic volumes to and from one flat byte block, and opens such a block as a disk. A
// block is a header followed by groups, each directly followed by its members; a creation request
// adds four flag words at the end. DescribeLdmVolume and PackCreateRequest compute the full length
// first and then fill the bytes, while the reading side relies on WalkBlock to check the bounds.
// To open a volume, the members are first matched to present disks, then each group becomes a plex
// of a builder, and the resulting reader/writer serves a DMStdDisk.
#define WZT_SOURCE_ID 0x00E01251
#include "engine/bridge/volume_block.h"

#include <algorithm>
#include <cstring>
#include <set>
#include <tuple>

#include "engine/bridge/var_container.h"
#include "engine/computer.h"
#include "fdisk/ldm/ldm_disk.h"
#include "fdisk/ldm/ldm_driver.h"
#include "fdisk/ldm/ldm_simple_disk.h"
#include "fdisk/var_keys.h"

namespace Fdisk {
namespace Old {

namespace {

using Common::Layout::ByteView;
using Common::Layout::MutableByteView;

constexpr uint32_t kPlexRaid0 = DM::kPlexRaid0;
constexpr uint32_t kPlexSimple = DM::kPlexSimple;
constexpr uint32_t kPlexRaid5 = DM::kPlexRaid5;
// A request block's type when its members fall into several groups.
constexpr uint32_t kRequestSeveralGroups = kLdmVolMirrored;

Common::Error Malformed(uint32_t site) { return Fdisk::Error(WZT_SOURCE_ID, site, kErrInvalidParameter); }

// The GUID as the platform keeps it in memory: the first three fields
// little-endian.
void PlatformGuid(const std::array<uint8_t, 16>& stored, uint8_t (&out)[16]) {
    // Only the first 4, 2 and 2 bytes are reversed: 00 11 22 33 44 55 66 77 becomes 33 22 11 00 55
    // 44 77 66, and the last eight bytes stay in order.
    std::memcpy(out, stored.data(), 16);
    std::reverse(out, out + 4);
    std::reverse(out + 4, out + 6);
    std::reverse(out + 6, out + 8);
}

// Plex type and parity layout of a volume type.
void PlexOfVolumeType(uint32_t volumeType, uint32_t& type, uint32_t& layout) {
    // Stays 0 except for the two parity types, which share a plex type and differ only in this
    // layout.
    layout = 0;
    switch (volumeType) {
    case kLdmVolStriped:
    case kLdmVolRaid01:
        type = kPlexRaid0;
        break;
    case kLdmVolRaid5:
        type = kPlexRaid5;
        layout = DM::kLeftSymmetric;
        break;
    case kLdmVolParityStripeSet:
        type = kPlexRaid5;
        layout = DM::kRightAsymmetric;
        break;
    // Mirrors land here too: each plex is written as a group of its own, so the mirroring shows in
    // the number of groups and not in their type.
    default:
        type = kPlexSimple;
        break;
    }
}

// The tests run from general to special. A resync value of 1 rules a member out whatever its disk
// state; then the state must lie between dynamic and foreign, or be stalled. A stalled disk is
// accepted only for volume types outside the mirrored to RAID 0+1 range, and not for an invalid
// type.
bool MemberUsable(const LdmExtent& e, uint32_t volumeType) {
    if (e.resync == 1) return false;
    if (e.diskState < kLdmDiskDynamic) return false;
    if (e.diskState > kLdmDiskForeign && e.diskState != kLdmDiskStalled) return false;
    if (e.diskState == kLdmDiskStalled &&
        (volumeType == kLdmVolInvalid || (volumeType >= kLdmVolMirrored && volumeType <= kLdmVolRaid01)))
        return false;
    return true;
}

// The 0 returned for an unknown disk is the block's own value for "no handle", so callers can
// store it directly.
uint64_t HandleOfDiskNumber(uint32_t number) {
    Engine::Disk* disk = Engine::FindDiskByNumber(int32_t(number));
    return disk ? disk->GetVolumeHandle() : 0;
}

// Walks the groups and members of a block, bounded by its stated length.
// `visit(groupOffset, memberOffset)` is called for each member.
template <typename Visit>
Common::Error WalkBlock(ByteView bytes, uint32_t& groupCount, size_t& consumed, Visit visit) {
    Block::Header header{};
    if (!bytes.Read(0, header)) return Malformed(1);
    const uint64_t length = header.length;
    // The stated length may be shorter than the buffer but not longer, and must cover at least the
    // header.
    if (length < sizeof header || length > bytes.Size()) return Malformed(2);
    // From here on reads are limited to the stated length, so a group header cannot be taken from
    // bytes behind it.
    ByteView block(bytes.Data(), size_t(length));
    groupCount = header.groupCount;
    uint64_t offset = sizeof header;
    for (uint32_t g = 0; g < groupCount; ++g) {
        Block::Group group{};
        if (!block.Read(offset, group)) return Malformed(3);
        const uint64_t groupOffset = offset;
        offset += sizeof group;
        const uint64_t members = group.memberCount;
        // Dividing the space left avoids a product that could overflow, and the successful group
        // read guarantees offset <= length. With a length of 128 and one group, the offset is 56,
        // and 72 / 36 leaves room for 2 members; a count of 3 is refused.
        if (members > (length - offset) / sizeof(Block::Member)) return Malformed(4);
        for (uint64_t m = 0; m < members; ++m) {
            visit(g, groupOffset, offset);
            offset += sizeof(Block::Member);
        }
    }
    // May be less than the length: what remains is where a request keeps its flags.
    consumed = size_t(offset);
    return Common::Error();
}

}  // namespace

Common::Error ReadBlock(const VolumeDescriptionBlock& block, BlockView& out) {
    // Cleared first and filled only at the end, so a failed read leaves an empty view.
    out = BlockView();
    ByteView bytes(block);
    uint32_t groupCount = 0;
    size_t consumed = 0;
    std::vector<BlockGroupView> groups;
    Block::Header header{};
    if (!bytes.Read(0, header)) return Malformed(5);
    // A full walk with a visitor that does nothing checks every count and offset before anything
    // is built. That is why the loops below ignore the results of their reads.
    Common::Error valid = WalkBlock(bytes, groupCount, consumed, [](uint32_t, uint64_t, uint64_t) {});
    if (!valid.IsEmpty()) return valid;
    uint64_t offset = sizeof header;
    for (uint32_t g = 0; g < groupCount; ++g) {
        Block::Group group{};
        bytes.Read(offset, group);
        offset += sizeof group;
        BlockGroupView view;
        view.type = group.type;
        view.layout = group.layout;
        view.columnCount = group.columnCount;
        view.chunkSize = group.chunkSize;
        for (uint32_t m = 0; m < group.memberCount; ++m) {
            Block::Member member{};
            bytes.Read(offset, member);
            offset += sizeof member;
            view.members.push_back(BlockMemberView{member.column, member.diskNumber, member.driveHandle,
                                                   member.start, member.count, member.usable});
        }
        groups.push_back(std::move(view));
    }
    out.volumeSize = header.volumeSize;
    std::memcpy(out.volumeGuid, header.volumeGuid, 16);
    out.groups = std::move(groups);
    out.consumed = consumed;
    return Common::Error();
}

VolumeDescriptionBlock DescribeLdmVolume(const LdmLocation& location) {
    std::vector<LdmExtent> members;
    // The map's keys are dropped; the sort below sets the order that the grouping depends on.
    for (const auto& item : location.extents) members.push_back(item.second);
    // A column is the concatenation of its members in volume order.
    std::stable_sort(members.begin(), members.end(), [](const LdmExtent& a, const LdmExtent& b) {
        return std::tie(a.plexIndex, a.column, a.volumeOffset, a.start) <
               std::tie(b.plexIndex, b.column, b.volumeOffset, b.start);
    });
    std::set<uint32_t> plexes;
    for (const LdmExtent& e : members) plexes.insert(e.plexIndex);
    // The length is needed before writing, hence the separate count of plexes. Two plexes of one
    // member each give 32 + 2 * 24 + 2 * 36 = 152 bytes.
    const size_t length = sizeof(Block::Header) + sizeof(Block::Group) * plexes.size() +
                          sizeof(Block::Member) * members.size();
    VolumeDescriptionBlock block(length, 0);
    MutableByteView out(block);
    Block::Header header{};
    header.length = uint32_t(length);
    header.volumeSize = location.size;
    header.groupCount = uint32_t(plexes.size());
    PlatformGuid(location.volumeGuid, header.volumeGuid);
    out.Write(0, header);

    uint32_t type = 0, layout = 0;
    PlexOfVolumeType(location.layout, type, layout);
    size_t offset = sizeof header;
    size_t i = 0;
    while (i < members.size()) {
        const uint32_t plex = members[i].plexIndex;
        size_t end = i;
        uint32_t columns = 1;
        // Finds the end of the run with the same plex and counts a column at each change of
        // number. This works only on sorted members: columns 0, 0, 1 give 2 columns for 3 members.
        for (; end < members.size() && members[end].plexIndex == plex; ++end)
            if (end > i && members[end].column != members[end - 1].column) ++columns;
        Block::Group group{};
        group.type = type;
        group.layout = layout;
        group.memberCount = uint32_t(end - i);
        group.columnCount = columns;
        group.chunkSize = location.stripeSize;
        out.Write(offset, group);
        offset += sizeof group;
        for (; i < end; ++i) {
            const LdmExtent& e = members[i];
            Block::Member member{};
            member.column = e.column;
            // A missing disk gets the marker number, which ResolveBlockDisks skips, and no handle
            // lookup is made for it.
            if (e.diskState == kLdmDiskMissing) {
                member.diskNumber = Block::kMissingDisk;
                member.driveHandle = 0;
            } else {
                member.diskNumber = e.diskId;
                member.driveHandle = HandleOfDiskNumber(e.diskId);
            }
            member.start = e.start;
            member.count = e.size;
            member.usable = MemberUsable(e, location.layout) ? 1 : 0;
            out.Write(offset, member);
            offset += sizeof member;
        }
    }
    return block;
}

VolumeDescriptionBlock PackCreateRequest(const VarContainer& bag) {
    // All three keys must be present before any value is read; the required reads below would
    // otherwise raise instead of giving an empty block.
    if (!bag.Contains(Keys::kVolumeType) || !bag.Contains(Keys::kVolumeSize) || !bag.Contains(Keys::kOpRequest))
        return VolumeDescriptionBlock();
    // The fallback is not reached, since the key's presence was checked above.
    const uint32_t type = Engine::Vars::GetOrLdmVolType(bag, Keys::kVolumeType, LdmVolType(0xFFFFFFFFu));
    const LdmOpRequests requests = Engine::Vars::GetRequiredOpRequests(bag);
    const uint64_t size = Engine::Vars::GetRequiredUInt64(bag, Keys::kVolumeSize);
    Block::Trailer trailer{};
    trailer.primary = Engine::Vars::GetOrBool(bag, Keys::kPrimaryFlag, false) ? 1 : 0;
    trailer.activeBoot = Engine::Vars::GetOrBool(bag, Keys::kActiveBootStatus, false) ? 1 : 0;
    trailer.retaining = Engine::Vars::GetOrBool(bag, Keys::kRetainingVolume, false) ? 1 : 0;
    trailer.forceRaw = Engine::Vars::GetOrBool(bag, Keys::kForceRawMode, false) ? 1 : 0;

    // Counts members per group. The map's ascending order also fixes the order of the groups in
    // the block.
    std::map<uint32_t, uint32_t> perGroup;
    for (const LdmOpRequest& r : requests) ++perGroup[r.plex];
    // Three requests in two groups take 3 * 36 + 2 * 24 + 32 + 16 = 204 bytes.
    const size_t length = sizeof(Block::Member) * requests.size() + sizeof(Block::Group) * perGroup.size() +
                          sizeof(Block::Header) + sizeof(Block::Trailer);
    VolumeDescriptionBlock block(length, 0);
    MutableByteView out(block);
    out.Write(length - sizeof trailer, trailer);
    Block::Header header{};
    header.length = uint32_t(length);
    header.volumeSize = size;
    header.groupCount = uint32_t(perGroup.size());
    out.Write(0, header);

    // Each group's first member slot, in ascending group order.
    std::map<uint32_t, size_t> nextMember;
    size_t offset = sizeof header;
    // Writes the group headers and leaves a gap behind each for its members. With requests for
    // plexes 0, 1, 0, group 0 is at 32 with members from 56, and group 1 is at 128 with its member
    // at 152.
    for (const auto& g : perGroup) {
        Block::Group group{};
        group.type = type;
        group.memberCount = g.second;
        out.Write(offset, group);
        nextMember[g.first] = offset + sizeof group;
        offset += sizeof group + sizeof(Block::Member) * g.second;
    }
    for (const LdmOpRequest& r : requests) {
        Block::Member member{};
        member.diskNumber = uint32_t(r.diskKey);
        member.driveHandle = HandleOfDiskNumber(uint32_t(r.diskKey));
        member.count = r.count;
        // A reference into the map, so advancing it moves the group's next free slot. Requests of
        // different groups may therefore be interleaved and still keep their order within each
        // group.
        size_t& at = nextMember[r.plex];
        out.Write(at, member);
        at += sizeof member;
    }
    return block;
}

VarContainer UnpackCreateRequest(const VolumeDescriptionBlock& block) {
    BlockView view;
    Common::Error read = ReadBlock(block, view);
    if (!read.IsEmpty()) throw Fdisk::Error(read);
    LdmOpRequests requests;
    for (uint32_t g = 0; g < view.groups.size(); ++g) {
        for (const BlockMemberView& m : view.groups[g].members) {
            // The handle decides when it finds a disk, because the number may have changed since
            // packing; otherwise the stored number is kept.
            Engine::Disk* disk = FindOldDiskByHandle(m.driveHandle);
            LdmOpRequest request;
            request.diskKey = disk ? uint32_t(disk->GetNumber()) : m.diskNumber;
            request.count = m.count;
            // The group's position, not the original plex number: plexes 3 and 7 come back as 0
            // and 1.
            request.plex = g;
            requests.push_back(request);
        }
    }
    VarContainer bag;
    bag.Put(Keys::kOpRequest, requests);
    // One group passes its own type on, no groups give 0, and two or more give the several-groups
    // type whatever they store.
    const uint32_t type = view.groups.size() < 2 && !view.groups.empty() ? view.groups[0].type
                          : view.groups.empty()                          ? 0
                                                                         : kRequestSeveralGroups;
    bag.Put(Keys::kVolumeType, LdmVolType(type));
    bag.Put(Keys::kVolumeSize, uint64_t(view.volumeSize));
    ByteView bytes(block);
    const uint64_t length = bytes.Le32At(0).value_or(0);
    // Cannot wrap: ReadBlock has succeeded, so the consumed bytes lie within the stated length.
    const uint64_t left = length - view.consumed;
    const size_t at = view.consumed;
    auto flag = [&](size_t word) { return bytes.Le32At(at + 4 * word).value_or(0) == 1; };
    // Each flag is put only if the block reaches its word, so a block without a trailer leaves all
    // four keys absent rather than false. A word counts as set only when it equals 1.
    if (left > 0) bag.Put(Keys::kPrimaryFlag, flag(0));
    if (left > 4) bag.Put(Keys::kActiveBootStatus, flag(1));
    if (left > 8) bag.Put(Keys::kRetainingVolume, flag(2));
    if (left > 12) bag.Put(Keys::kForceRawMode, flag(3));
    return bag;
}

Engine::Disk* FindOldDiskByHandle(uint64_t handle) {
    if (handle == 0) return nullptr;
    // Searches each computer's disks in list order; the first disk with the handle wins.
    for (Engine::Computer* c = Engine::GetComputerList().First(); c; c = Engine::ComputerList::Next(c))
        for (Engine::Disk* d = c->disks.First(); d; d = Engine::DiskList::Next(d))
            if (d->GetVolumeHandle() == handle) return d;
    return nullptr;
}

std::map<uint32_t, Engine::Disk*> ResolveBlockDisks(VolumeDescriptionBlock& block) {
    std::map<uint32_t, Engine::Disk*> disks;
    uint32_t groups = 0;
    size_t consumed = 0;
    MutableByteView out(block);
    ByteView bytes(block);
    // The visitor writes into the block being walked. It changes only a member's disk number,
    // never a count or length, so the walk's bounds stay valid.
    Common::Error walked = WalkBlock(bytes, groups, consumed, [&](uint32_t, uint64_t, uint64_t at) {
        Block::Member member{};
        bytes.Read(at, member);
        if (member.diskNumber == Block::kMissingDisk) return;
        // A nonzero handle is the only thing looked up; the number is used just for members
        // without one.
        Engine::Disk* disk = member.driveHandle != 0 ? FindOldDiskByHandle(member.driveHandle)
                                                     : Engine::FindDiskByNumber(int32_t(member.diskNumber.Get()));
        if (!disk) return;
        member.diskNumber = uint32_t(disk->GetNumber());
        out.Write(at, member);
        // Several members may lie on one disk; emplace keeps the entry already there.
        disks.emplace(uint32_t(disk->GetNumber()), disk);
    });
    if (!walked.IsEmpty()) throw Fdisk::Error(walked);
    return disks;
}

std::shared_ptr<DM::PlextorIO> OpenCompositeVolume(VolumeDescriptionBlock& block) {
    // Must come before ReadBlock, so that the view holds the rewritten disk numbers, which are the
    // keys of this map.
    std::map<uint32_t, Engine::Disk*> disks = ResolveBlockDisks(block);
    BlockView view;
    Common::Error read = ReadBlock(block, view);
    if (!read.IsEmpty()) throw Fdisk::Error(read);
    DM::SimpleDiskMap simpleDisks;
    for (const auto& d : disks) simpleDisks[d.first] = d.second;
    std::shared_ptr<DM::PlextorBuilder> builder = DM::CreatePlextor(VarContainer(), simpleDisks);
    for (const BlockGroupView& group : view.groups) {
        VarContainer bag;
        Common::DropError(Engine::Vars::SetPlexType(bag, Keys::kPlexTypeName, DM::PlexType(group.type)));  // a fresh bag holds no read-only variable
        Common::DropError(Engine::Vars::SetUInt(bag, Keys::kChunkSize, uint32_t(group.chunkSize)));  // as above
        Common::DropError(Engine::Vars::SetLayoutType(bag, Keys::kLayoutName, DM::LayoutType(group.layout)));  // as above
        const uint32_t plexId = builder->AddPlex(bag);
        for (const BlockMemberView& m : group.members) {
            // A member whose disk was not found refuses its I/O.
            const bool present = m.usable != 0 && disks.count(m.diskNumber) != 0;
            builder->AddSubDisk(plexId, m.column, m.start, m.count, m.diskNumber, present);
        }
    }
    // Points at the I/O object but shares ownership of the builder, so the builder lives as long
    // as a caller holds the result.
    return std::shared_ptr<DM::PlextorIO>(builder, &builder->GetPlextor().GetIo());
}

std::unique_ptr<CompositeVolumeFactory::DMStdDisk> CreateDMStdDisk(std::shared_ptr<DM::PlextorIO> io,
                                                                    uint64_t sectorCount, uint32_t sectorSize) {
    return std::make_unique<CompositeVolumeFactory::DMStdDisk>(std::move(io), sectorCount, sectorSize);
}

}  // namespace Old
}  // namespace Fdisk

namespace CompositeVolumeFactory {

DMStdDisk::DMStdDisk(std::shared_ptr<Fdisk::DM::PlextorIO> io, uint64_t sectorCount, uint32_t sectorSize)
    : Engine::Disk(nullptr), io_(std::move(io)) {
    Common::DropError(SetSectorSize(sectorSize));  // a power of two; memory failures show at the first transfer
    // The last sector is inclusive: 2048 sectors give 2047. The test keeps a count of 0 from
    // wrapping to the largest value.
    SetLastSector(sectorCount ? sectorCount - 1 : 0);
    geometry_.head = 254;
}

DMStdDisk::~DMStdDisk() { io_.reset(); }

// Every transfer goes through io_, so the constructor must be given a non-null one.
Common::Error DMStdDisk::OpInt(uint32_t operation, uint64_t sector, void* buffer, uint64_t count) {
    return io_->Io(operation, sector, buffer, count);
}

}  // namespace CompositeVolumeFactory
