// The running system's directory of a volume name, opened through the
// process's current directory as any full path is.
#include "os_inspection/partition_fs_view.h"

#include <memory>

#include "file/win32_dir.h"

namespace qzv {

rio_dir* open_system_dir(const std::u16string& path) {
    std::u16string name = path;
    if (name.empty() || name.back() != u'\\') name += u'\\';
    i_dir* current = current_dir();
    auto* base = dynamic_cast<win32_dir*>(current);
    if (!base) return nullptr;
    std::unique_ptr<win32_dir> dir(base->open_path(name.c_str()));
    if (!dir) {
        base->clear_error();
        return nullptr;
    }
    return dir.release();
}

}  // namespace qzv
