// The system calls of the resource archive on POSIX systems.
#include <unistd.h>

#include <climits>
#include <cstdlib>

#include "common/text.h"
#include "config/archive/disk_file.h"

namespace cfg {

std::u16string module_file_name() {
    char buf[PATH_MAX];
    ssize_t n = readlink("/proc/self/exe", buf, sizeof buf);
    // readlink() cuts a long path silently, so a result that fills the whole buffer counts as a
    // failure. It adds no terminator either, hence the explicit length below.
    if (n <= 0 || size_t(n) >= sizeof buf) return {};
    return Common::Utf8ToUtf16(std::string(buf, size_t(n)));
}

std::u16string temp_folder() {
    const char* dir = std::getenv("TMPDIR");
    std::string path = dir && *dir ? dir : "/tmp";
    // Callers can append a file name directly: "/var/tmp" becomes "/var/tmp/".
    if (path.back() != '/') path += '/';
    return Common::Utf8ToUtf16(path);
}

bool delete_file(const std::u16string& path) {
    return unlink(Common::Utf16ToUtf8(path).c_str()) == 0;
}

}  // namespace cfg
