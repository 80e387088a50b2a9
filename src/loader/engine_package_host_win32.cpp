/*
 * Supplies the process's current directory, the program's folder and the settings copy on Windows.
 * The program's folder is opened through the current directory object, so without that object
 * there is no program folder either.
 */
#include "loader/engine_package_host.h"

#include "config/settings/settings_branches.h"
#include "file/win32_dir.h"

namespace LoaderActivator {

namespace {

// The process's own current directory object: borrowed, never deleted.
std::shared_ptr<rio_dir> Borrowed(i_dir* dir) {
    rio_dir* writable = dynamic_cast<rio_dir*>(dir);
    // The empty deleter leaves the object alone when the last shared pointer goes; a directory
    // that is not writable gives null.
    return writable ? std::shared_ptr<rio_dir>(writable, [](rio_dir*) {}) : nullptr;
}

}  // namespace

std::shared_ptr<rio_dir> EnginePackageHost::CurrentDirectory() { return Borrowed(current_dir()); }

std::shared_ptr<i_dir> EnginePackageHost::ProgramFolder() {
    const wchar_t* program = module_file_name();
    if (!program) return nullptr;
    std::u16string path(reinterpret_cast<const char16_t*>(program));
    const size_t slash = path.find_last_of(u"\\/");
    if (slash == std::u16string::npos) return nullptr;
    // Drops the file name and its separator: "C:\App\tool.exe" becomes "C:\App".
    path.resize(slash);
    std::shared_ptr<rio_dir> current = CurrentDirectory();
    if (!current) return nullptr;
    std::shared_ptr<i_dir> folder(current->open_dir(path.c_str()));
    if (!folder) Common::DropError(current->take_error());   // the activator refuses a missing folder
    return folder;
}

Common::Error EnginePackageHost::CopySettingsBranches(const std::u16string& target) {
    return ::CopySettingsBranches(target);
}

}  // namespace LoaderActivator
