#include <unistd.h>

#include <climits>

#include "common/convert.h"
#include "file/posix_dir.h"
#include "loader/engine_package_host.h"

#define WZT_SOURCE_ID 0x00B11106

namespace LoaderActivator {

// Outside Windows the program's folders are the host's; the settings live
// in the Windows registry, so there is nothing to export.
std::shared_ptr<rio_dir> EnginePackageHost::CurrentDirectory() { return std::make_shared<posix_dir>("."); }

std::shared_ptr<i_dir> EnginePackageHost::ProgramFolder() {
    char buffer[PATH_MAX];
    const ssize_t length = readlink("/proc/self/exe", buffer, sizeof buffer - 1);
    if (length <= 0) return nullptr;
    std::string path(buffer, size_t(length));
    const size_t slash = path.rfind('/');
    if (slash == std::string::npos) return nullptr;
    return std::make_shared<posix_dir>(slash == 0 ? "/" : path.substr(0, slash));
}

Common::Error EnginePackageHost::CopySettingsBranches(const std::u16string&) {
    return Common::Error(WZT_SITE(1), Common::kErrorNotSupported);
}

}  // namespace LoaderActivator
