// The volume of a file or folder, found by the engine's offline volume
// location from what the object says about itself.
#define WZT_SOURCE_ID 0x0A110204

#include "os_inspection/file_location.h"

#include <cstdint>

#include "file/file_object.h"
#include "fsdriver/adapters.h"
#include "fsdriver/posix_front.h"
#include "fsdriver/windows_front.h"
#include "os_inspection/partition_fs.h"

namespace qzv {

namespace {

// The program's own driver behind a file or folder of one of its volumes.
const FsDriver::FileSystemDriver* DriverOf(file_object& object) {
    if (auto* file = dynamic_cast<FsDriver::FileReference*>(&object)) return &file->Driver();
    if (auto* folder = dynamic_cast<FsDriver::PosixDirReference*>(&object)) return &folder->Driver();
    if (auto* folder = dynamic_cast<FsDriver::WindowsDirReference*>(&object)) return &folder->Driver();
    return nullptr;
}

// A file object as the engine's inspected volume.
class file_volume : public Engine::InspectedVolume {
public:
    explicit file_volume(file_object& object) : object_(object) {}
    Common::Error Identify(Engine::VolumeIdentification& out) override { return read_file_location(&object_, out); }

private:
    file_object& object_;
};

}  // namespace

Common::Error read_file_location(file_object* object, Engine::VolumeIdentification& out) {
    out = Engine::VolumeIdentification();
    if (!object) return Common::Error(WZT_SITE(4), Common::kErrorNotSupported);
    if (const FsDriver::FileSystemDriver* driver = DriverOf(*object)) {
        // The volume is the partition the inspection mounted it from; a
        // driver no longer in the cache lies on a layout that changed.
        const uint64_t partition = partition_of_cached_driver(driver);
        if (partition == 0 || (partition >> 32) != 0) return Common::Error(WZT_SITE(1), Common::kErrorNotSupported);
        out.holderId = uint32_t(partition);
        return Common::Error();
    }
    // A folder of the running system: its path names the volume on the
    // local computer.
    auto* folder = dynamic_cast<i_dir*>(object);
    const char16_t* path = folder ? folder->path_text() : nullptr;
    if (!path || *path == 0) return Common::Error(WZT_SITE(2), Common::kErrorNotSupported);
    out.volumeKey = path;
    return Common::Error();
}

Common::Error locate_file_volume(file_object* object, Engine::OfflineVolumeLocation& out) {
    out = Engine::OfflineVolumeLocation();
    if (!object) return Common::Error(WZT_SITE(3), Common::kErrorNotSupported);
    file_volume volume(*object);
    return Engine::FillOfflineDiskInfo(volume, out);
}

}  // namespace qzv
