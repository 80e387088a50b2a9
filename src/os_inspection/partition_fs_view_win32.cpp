// The running system's directory of a volume name, opened through the
// process's current directory as any full path is.
#include "os_inspection/partition_fs_view.h"

#include <memory>

#include "file/nt_dir.h"
#include "file/win32_dir.h"

namespace qzv {

rio_dir* open_system_dir(const std::u16string& path) {
    // The volumes this program inspects are the NT family's (the cleanup
    // runs there only).
    static const bool ntRoot = (install_nt_root_dir_factory(), true);
    (void)ntRoot;
    i_dir* current = current_dir();
    if (!current) return nullptr;
    std::u16string name = path;
    if (name.empty() || name.back() != u'\\') name += u'\\';
    std::unique_ptr<i_dir> dir(current->open_dir(name.c_str()));
    if (!dir || dir->failed()) {
        current->clear_error();
        return nullptr;
    }
    auto* view = dynamic_cast<rio_dir*>(dir.get());
    if (!view) return nullptr;
    dir.release();
    return view;
}

}  // namespace qzv
