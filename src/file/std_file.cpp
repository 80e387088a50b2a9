/*
 * Reads a file in sequence through a C runtime stream, and finds the folder of the running
 * program. open() passes the stream to a new object, which owns it and closes it when destroyed. A
 * read error is kept in the object.
 */
#include "file/std_file.h"

#include "common/large_file.h"
#include "common/message_catalog.h"
#include "common/text.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <unistd.h>
#include <climits>
#endif

#define WZT_SOURCE_ID 0x00C01212

std_file* std_file::open(const std::u16string& path) {
    std::FILE* f = Common::LargeFile::Open(path, "rb");
    if (!f) return nullptr;
    return new std_file(f);
}

std_file::~std_file() { std::fclose(file_); }

void std_file::read(void* buffer, uint32_t length, uint32_t* done) {
    *done = 0;
    if (failed()) return;
    size_t n = std::fread(buffer, 1, length, file_);
    *done = uint32_t(n);
    // A short count alone is the end of the file: asking for 4096 bytes with 100 left gives 100
    // and no error.
    if (n < length && std::ferror(file_))
        set_error(Common::Error(WZT_SITE(1), Common::kErrorReadFailed,
                                Common::MessageText(Common::kMsgFileReadFailed)));
}

std::u16string program_folder() {
#ifdef _WIN32
    wchar_t buf[32768];
    DWORD n = GetModuleFileNameW(nullptr, buf, DWORD(sizeof buf / sizeof buf[0]));
    // A result equal to the buffer size means the path was truncated.
    if (n == 0 || n >= sizeof buf / sizeof buf[0]) return {};
    std::u16string path(reinterpret_cast<const char16_t*>(buf), n);
    size_t slash = path.find_last_of(u"\\/");
    return slash == std::u16string::npos ? std::u16string() : path.substr(0, slash + 1);
#else
    char buf[PATH_MAX];
    ssize_t n = readlink("/proc/self/exe", buf, sizeof buf);
    // readlink() cuts long paths silently, so a full buffer counts as failure.
    if (n <= 0 || size_t(n) >= sizeof buf) return {};
    std::string path(buf, size_t(n));
    size_t slash = path.rfind('/');
    return slash == std::string::npos ? std::u16string() : Common::Utf8ToUtf16(path.substr(0, slash + 1));
#endif
}
