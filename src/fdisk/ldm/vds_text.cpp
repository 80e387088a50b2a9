#include "fdisk/ldm/vds_text.h"

#include "fdisk/fdisk_error.h"
#include "fdisk/ldm/ldm_group.h"

namespace Fdisk {

namespace {
// The service's volume types.
constexpr uint32_t kVdsSimple = 10, kVdsSpan = 11, kVdsStripe = 12, kVdsMirror = 13, kVdsParity = 14;
constexpr uint32_t kVdsStripeBytes = 0x10000;
// Refusals before the service is asked.
constexpr uint32_t kErrForcedWayRestricted = 0x109012;
// Names this short carry no disk number ("\\?\PhysicalDrive" is 17 long).
constexpr size_t kShortestNumberedName = 16;
}  // namespace

std::optional<uint32_t> VdsDiskNumberFromName(const char16_t* name, size_t capacity) {
    if (!name) return std::nullopt;
    size_t length = 0;
    while (length < capacity && name[length] != 0) ++length;
    if (length < kShortestNumberedName) return std::nullopt;
    size_t first = length;
    while (first > 0 && name[first - 1] >= u'0' && name[first - 1] <= u'9') --first;
    if (first == length) return std::nullopt;
    uint64_t number = 0;
    for (size_t i = first; i < length; ++i) {
        number = number * 10 + uint64_t(name[i] - u'0');
        if (number > UINT32_MAX) return std::nullopt;
    }
    return uint32_t(number);
}

std::string VdsAccessPathText(const std::string& hint) {
    if (hint.find(":\\") != std::string::npos) return hint;
    // A text that already ends in its colon takes only the backslash:
    // doubling the colon ("E::\") makes a path the service refuses.
    if (!hint.empty() && hint.back() == ':') return hint + "\\";
    return hint + ":\\";
}

uint32_t VdsVolumeShapeFor(uint32_t ldmVolType, VdsVolumeShape& shape) {
    switch (ldmVolType) {
    case kLdmVolSimple: shape = {kVdsSimple, 0}; return 0;
    case kLdmVolSpanned: shape = {kVdsSpan, 0}; return 0;
    case kLdmVolStriped: shape = {kVdsStripe, kVdsStripeBytes}; return 0;
    case kLdmVolMirrored: shape = {kVdsMirror, 0}; return 0;
    case kLdmVolRaid5:
    case kLdmVolParityStripeSet: shape = {kVdsParity, kVdsStripeBytes}; return 0;
    case kLdmVolRaid01: return kErrForcedWayRestricted;
    default: return kErrLdmVolumeParameter;
    }
}

}  // namespace Fdisk
