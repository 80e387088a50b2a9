// Builds snapshot errors with their catalog text and supplies the default answers for optional
// snapshot operations. Each default ignores its arguments and returns an unsupported error, so a
// platform overrides just the operations it offers.
#define WZT_SOURCE_ID 0x00F02001
#include "fdisk/snapshot_volume.h"

#include "common/message_catalog.h"

namespace Fdisk {
namespace {

struct SnapshotCodeEntry {
    uint32_t code;
    uint32_t entry;
};

// A new snapshot code needs a row here to get its text.
const SnapshotCodeEntry kSnapshotTexts[] = {
    {kErrSnapshotHandleUnsupported, 1176}, {kErrSnapshotBlockDeviceUnsupported, 1177},
    {kErrSnapshotLockSequence, 1178},      {kErrSnapshotMemorySequence, 1179},
    {kErrSnapshotHandleSequence, 1180},    {kErrSnapshotLockFailed, 1181},
    {kErrSnapshotBitmapSequence, 1182},    {kErrSnapshotReadOnly, 1183},
    {kErrSnapshotExt2Unsupported, 1184},   {kErrSnapshotVssUnsupported, 1185},
};

}  // namespace

Common::Error SnapshotError(uint32_t site1, uint32_t site2, uint32_t code) {
    for (const SnapshotCodeEntry& e : kSnapshotTexts)
        if (e.code == code) return Common::Error(site1, site2, code, Common::MessageText(e.entry));
    // A code without a row is still reported, only without text.
    return Common::Error(site1, site2, code);
}

Common::Error SnapshotVolume::SetSnapshotHandle(uint64_t) {
    return SnapshotError(WZT_SITE(1), kErrSnapshotHandleUnsupported);
}

Common::Error SnapshotVolume::SetVssEntries(const SnapshotVssEntry*, size_t) {
    return SnapshotError(WZT_SITE(2), kErrSnapshotVssUnsupported);
}

Common::Error SnapshotVolume::CreateBlockDevice() {
    return SnapshotError(WZT_SITE(3), kErrSnapshotBlockDeviceUnsupported);
}

Common::Error SnapshotVolume::SetExt2Optimization(bool) {
    return SnapshotError(WZT_SITE(4), kErrSnapshotExt2Unsupported);
}

// Shares its code with SetExt2Optimization and leaves the request's bits untouched.
// SupportsSnapshotBitmap is false by default, so an override of one calls for the other.
Common::Error SnapshotVolume::ReadSnapshotBitmap(const SnapshotBitmapRequest&) {
    return SnapshotError(WZT_SITE(5), kErrSnapshotExt2Unsupported);
}

}  // namespace Fdisk
