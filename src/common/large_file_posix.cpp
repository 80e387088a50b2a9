#include "common/large_file.h"

#include <sys/types.h>

#include "common/text.h"

namespace Common::LargeFile {

std::FILE* OpenUtf8(const std::string& path, const char* mode) {
    if (path.find('\0') != std::string::npos) return nullptr;
    return std::fopen(path.c_str(), mode);
}

std::FILE* Open(const std::u16string& path, const char* mode) {
    if (path.find(u'\0') != std::u16string::npos) return nullptr;
    return OpenUtf8(Utf16ToUtf8(path), mode);
}

bool Seek(std::FILE* file, int64_t offset, int whence) { return fseeko(file, off_t(offset), whence) == 0; }

int64_t Tell(std::FILE* file) { return int64_t(ftello(file)); }

}  // namespace Common::LargeFile
