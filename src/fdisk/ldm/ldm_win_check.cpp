// The checks a volume creation or grow passes before it may go to the
// Windows dynamic-disk service, and the drive hint of a volume record.
// They read the group and the request only.
#define WZT_SOURCE_ID 0x5D1C030F

#include "fdisk/fdisk_error.h"
#include "fdisk/ldm/ldm_group.h"

namespace Fdisk {

namespace {

constexpr uint32_t kPlatformNoMirrors = 0x1;     // the client system has no mirrors or RAID-5
constexpr uint32_t kPlatformGpt = 0x8;           // GPT disks are allowed
constexpr uint32_t kPlatformAlignedOnly = 0x20;  // volumes in whole MiB only
// Sizes count 512-byte sectors, so 2048 of them are the one MiB of the flag above.
constexpr uint64_t kAlignment = 2048;
// WinCreateVolume does not pass the stripe size on to the service, so a value other than 128 has
// to be refused by the check.
constexpr uint64_t kStripe = 128;

// Site numbers run on through both checks, 1 to 22. They tell apart refusals that share a code,
// such as sites 3 and 10 with 0x109021.
Common::Error Refused(uint32_t site, uint32_t code, const char16_t* text) {
    return Fdisk::Error(site, uint32_t(WZT_SOURCE_ID), code, text);
}

}  // namespace

// The size is input and output: it may come back rounded down, even when a later check refuses, so
// the caller must go on with the returned value. The mirror count matters only for mirrored
// volumes, the stripe size only for striped and RAID-5 ones.
Common::Error LdmDgAccess::WinCheckCreateVolume(uint32_t type, uint64_t& size, uint32_t mirrors, uint64_t stripe,
                                                const std::vector<LdmSpaceRequest>& requests, uint32_t platform,
                                                bool align) const {
    const size_t n = requests.size();
    if (!root) return Refused(1, 0x109020, u"No root disk group is found.");
    if ((platform & kPlatformAlignedOnly) && size % kAlignment) {
        if (!align) return Refused(2, 0x1090B2, u"VDS cannot create non-aligned volumes.");
        // A size of 5000 becomes 4096; one below 2048 becomes 0 and is caught by the next check.
        size -= size % kAlignment;
    }
    if (size == 0) return Refused(3, 0x109021, u"An invalid volume size.");
    if (n == 0) return Refused(4, 0x109022, u"An invalid parameter for volume creation.");
    // BuildLdmWinBlock sizes a block for at most 32 pairs, so a longer list must stop here.
    if (n > 32) return Refused(5, 0x109023, u"An invalid parameter for volume creation.");
    if (platform == 0) return Refused(6, 0x109024, u"An invalid client OS type.");
    if (!(platform & kPlatformGpt))
        for (const LdmSpaceRequest& q : requests) {
            const LdmDisk* d = FindDiskByRid(q.diskRid);
            if (d && d->isGpt) return Refused(7, 0x109025, u"The GPT disk cannot be found.");
        }
    switch (type) {
    case kLdmVolSimple:
    case kLdmVolSpanned:
        return Common::Error();
    case kLdmVolStriped:
        if (stripe != kStripe) return Refused(8, 0x109026, u"An invalid stripe size.");
        // Rounds down to whole stripes over all disks: three disks give a unit of 384, so 1000
        // becomes 768. The size can drop to 0 here, hence the second zero test below.
        size -= size % (kStripe * n);
        if (n < 2) return Refused(9, 0x109028, u"An invalid parameter for stripe volume creation.");
        if (size == 0) return Refused(10, 0x109021, u"An invalid volume size.");
        return Common::Error();
    case kLdmVolMirrored:
        if (platform & kPlatformNoMirrors)
            return Refused(11, 0x109029, u"An unsupported mirrored volume type for this client OS.");
        if (mirrors == 0) return Refused(12, 0x10902A, u"Invalid mirror numbers.");
        if (mirrors > 2) return Refused(13, 0x10902B, u"Invalid mirror numbers.");
        if (n > 2) return Refused(14, 0x10902C, u"An invalid parameter for mirror volume creation.");
        return Common::Error();
    case kLdmVolRaid5:
        if (platform & kPlatformNoMirrors)
            return Refused(15, 0x10902D, u"An unsupported RAID-5 volume type for this client OS.");
        if (stripe != kStripe) return Refused(16, 0x10902E, u"An invalid stripe size for RAID-5 volume type.");
        if (n < 2) return Refused(17, 0x10902F, u"An invalid parameter for RAID5 volume creation.");
        // One disk's share of each stripe is parity, so three disks need a multiple of 256.
        // Nothing is rounded here, and the test for n < 2 must come first or a single disk would
        // make the divisor zero.
        if (size % (kStripe * (n - 1)))
            return Refused(18, 0x109030, u"An invalid parameter combination for creating a RAID-5 volume.");
        return Common::Error();
    default:
        return Refused(19, 0x109031, u"An invalid volume type.");
    }
}

Common::Error LdmDgAccess::WinCheckGrowVolume(const LdmRecord& volume, size_t n) const {
    const uint32_t type = ClassifyVolume(volume);
    if (type != kLdmVolSimple && type != kLdmVolSpanned) return Refused(20, 0x10903A, u"An invalid volume type.");
    if (n == 0) return Refused(21, 0x109038, u"An invalid parameter for spanned volumes.");
    if (n > 32) return Refused(22, 0x109039, u"An invalid parameter for spanned volumes.");
    return Common::Error();
}

// Null and empty hints differ: null stores the blank, while an empty string is stored as it is.
void LdmDgAccess::SetDriveHint(LdmRecord& volume, const std::string* hint) {
    // No hint leaves a single blank, as the service does; the record holds
    // 255 characters.
    volume.volume.ntMountName = hint ? hint->substr(0, 255) : std::string(" ");
}

}  // namespace Fdisk
