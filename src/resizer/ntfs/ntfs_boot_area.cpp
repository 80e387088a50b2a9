#define WZT_SOURCE_ID 0x00F70460
// The boot area of a volume resized into larger clusters.  A volume whose
// boot area one of our two loader builds wrote gets that build again: the
// loader reads index blocks smaller than a cluster, which the volume's new
// cluster size may bring.  Other boot code is copied as it is.
#include <algorithm>
#include <cstring>

#include "resizer/ntfs/ntfs_processor.h"
#include "resizer/ntfs_boot_image_A.h"
#include "resizer/ntfs_boot_image_B.h"

namespace resizer {

using namespace ntfs;

namespace {

// The parameter block: the target's own, never taken from an image.
constexpr size_t kParameterBlockFirst = 11;
constexpr size_t kParameterBlockEnd = 84;
// How much of an image's second sector must match the volume's.
constexpr uint32_t kImageBTagBytes = 12;
constexpr uint32_t kImageATagBytes = 16;

}  // namespace

void NTFSProcessor::ChooseBootImage() {
    const NTFSProcessor* target = recordSource;
    bootImage = nullptr;
    bootImageBytes = 0;
    bootGroups = 0;
    FileRecord record(this, false);
    record.Load(kRootRecord);
    Attrlist attrs(record);
    FileRecord* holder = nullptr;
    const uint8_t* root = attrs.FindAttr(holder, kAttrIndexRoot, 0, kDirectoryIndexName, 4);
    if (!root) RESIZER_INTERNAL(90, "index root disappeared");
    IndexShape shape;
    CheckIndexRoot(root, &shape);
    // Only when the index blocks, a cluster or more today, become smaller
    // than a cluster.
    const uint32_t indexSectors = shape.blockBytes / sectorSize;
    if (indexSectors < sectorsPerBlock || indexSectors >= target->sectorsPerBlock) return;
    if (uint64_t(bootClusters) * sectorsPerBlock <= 1) return;
    // The boot sector and the one after it, which holds a build's tag.
    SectorBuffer head(2 * size_t(sectorSize), sectorSize, false);
    ReadSectors(0, 2, head.Data());
    const uint8_t* second = head.Data() + sectorSize;
    const uint32_t targetBytes = target->BlockBytes();
    auto matches = [&](const uint8_t* image, uint32_t bytes, uint32_t tagBytes) {
        return (bytes - 1) / targetBytes < target->bootClusters && uint64_t(sectorSize) + tagBytes <= bytes &&
               std::memcmp(second, image + sectorSize, tagBytes) == 0;
    };
    if (matches(kNtfsBootImageB, sizeof kNtfsBootImageB, kImageBTagBytes)) {
        bootImage = kNtfsBootImageB;
        bootImageBytes = sizeof kNtfsBootImageB;
    } else if (matches(kNtfsBootImageA, sizeof kNtfsBootImageA, kImageATagBytes)) {
        bootImage = kNtfsBootImageA;
        bootImageBytes = sizeof kNtfsBootImageA;
    } else {
        return;
    }
    bootGroups = target->bootClusters;
}

void NTFSProcessor::ReplaceBootGroups(uint32_t first, uint32_t count, const uint32_t* slots, uint8_t* data) const {
    if (!bootImage || first >= bootGroups) return;
    const uint32_t k = merge.k;
    const uint32_t groups = std::min(count, bootGroups - first);
    // The groups hold the boot area's clusters in order from cluster 0; a
    // group the boot area ends in is filled up with holes.
    for (uint32_t i = 0; i < groups; ++i) {
        for (uint32_t j = 0; j < k; ++j) {
            const uint64_t cluster = uint64_t(first + i) * k + j;
            const uint32_t slot = slots[size_t(i) * k + j];
            if (slot != cluster && !(slot == kNone32 && cluster >= bootClusters))
                RESIZER_INTERNAL(91, "boot code incorrectly relocated");
        }
    }
    const size_t targetBytes = recordSource->BlockBytes();
    const size_t from = size_t(first) * targetBytes, end = from + size_t(groups) * targetBytes;
    for (size_t at = from; at < end; ++at) {
        if (at >= kParameterBlockFirst && at < kParameterBlockEnd) continue;
        data[at - from] = at < bootImageBytes ? bootImage[at] : 0;
    }
}

}  // namespace resizer
