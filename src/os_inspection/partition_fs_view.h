// The operating system's own view of a mounted volume: the directory of its
// Win32 name, or of "\\?\GLOBALROOT" followed by its NT device name.  Only
// Windows has one; elsewhere no view opens and the volume is mounted with the
// program's drivers.
#pragma once

#include <cstdint>
#include <string>

class rio_dir;

namespace Engine {
class VolHandler;
}

namespace qzv {

// The volume's Win32 name as the raw-disk library reports it; empty when
// none.
std::u16string get_volume_win32_name(Engine::VolHandler& volume);
// "\\?\GLOBALROOT" followed by the volume's NT device name; empty when the
// volume has no device name.
std::u16string get_volume_globalroot_path(Engine::VolHandler& volume);

// The system's directory of the volume in `mode` (0: through its Win32 name;
// 2: also through its device name when it has no Win32 name; 1: never), or
// null.  A directory whose volume query is refused as unsupported is not
// the system's view and is dropped.
rio_dir* open_system_volume_view(Engine::VolHandler& volume, uint8_t mode);

// The platform's directory of a full path; null where there is none.
using system_dir_opener = rio_dir* (*)(const std::u16string& path);
// Tests put their own opener in place; null restores the platform's.
system_dir_opener set_system_dir_opener(system_dir_opener opener);
rio_dir* open_system_dir(const std::u16string& path);

}  // namespace qzv
