// The system's view of a volume: the names and the mode rule.
#include "os_inspection/partition_fs_view.h"

#include <memory>

#include "common/error.h"
#include "engine/vol_handler.h"
#include "file/file_object.h"
#include "os_inspection/partition_fs.h"

namespace qzv {

namespace {

// "The operation is not supported.": the directory is not a view of the
// volume after all (the query has nothing to ask).
constexpr uint32_t kErrorNotSupported = 0x4000E;

system_dir_opener& Opener() {
    static system_dir_opener opener = nullptr;
    return opener;
}

}  // namespace

std::u16string get_volume_win32_name(Engine::VolHandler& volume) {
    const char16_t* path = nullptr;
    const Common::Error error = volume.VolGetPath(path);
    if (!error.IsEmpty() || !path) {
        Common::DropError(error);   // a volume without a name has no view
        return std::u16string();
    }
    return std::u16string(path);
}

std::u16string get_volume_globalroot_path(Engine::VolHandler& volume) {
    std::u16string device;
    const Common::Error error = volume.GetDeviceName(device);
    if (!error.IsEmpty() || device.empty()) {
        Common::DropError(error);   // no device name: no view through it
        return std::u16string();
    }
    return u"\\\\?\\GLOBALROOT" + device;
}

system_dir_opener set_system_dir_opener(system_dir_opener opener) {
    const system_dir_opener previous = Opener();
    Opener() = opener;
    return previous;
}

rio_dir* open_system_volume_view(Engine::VolHandler& volume, uint8_t mode) {
    if (mode == kFsModeDriversOnly) return nullptr;
    std::u16string name = get_volume_win32_name(volume);
    if (name.empty() && mode == kFsModeSystemViewOrDevice) name = get_volume_globalroot_path(volume);
    if (name.empty()) return nullptr;
    std::unique_ptr<rio_dir> dir(Opener() ? Opener()(name) : open_system_dir(name));
    if (!dir) return nullptr;
    char16_t label[64] = {};
    dir->volume_label(label, 64);
    if (dir->last_error().Code() == kErrorNotSupported) return nullptr;
    // Any other failure of the query is the directory's own to report.
    return dir.release();
}

}  // namespace qzv
