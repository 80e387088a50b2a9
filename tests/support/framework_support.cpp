/*
 * Reads ICU's data file into memory that lasts as long as the process, and turns a nonzero count
 * of live objects into exit code 3.
 */
#include "support/framework_support.h"

#include <cstdio>
#include <cstdlib>
#include <vector>

#include <unicode/udata.h>

namespace Testing {

bool LoadIcuData(const char* path) {
    if (!path) return true;
    static std::vector<char> data;   // ICU keeps pointers into it until exit
    std::FILE* f = std::fopen(path, "rb");
    if (!f) return false;
    char block[65536];
    size_t n;
    while ((n = std::fread(block, 1, sizeof block, f)) > 0) data.insert(data.end(), block, block + n);
    std::fclose(f);
    UErrorCode status = U_ZERO_ERROR;
    udata_setCommonData(data.data(), &status);
    return U_SUCCESS(status);
}

void CheckNothingLeft(int32_t live) {
    if (live != 0) {
        std::fprintf(stderr, "framework objects still alive at exit: %d\n", int(live));
        // _Exit runs no static destructors or atexit handlers and need not flush streams, hence
        // the flush first.
        std::fflush(stderr);
        std::_Exit(3);
    }
}

}  // namespace Testing
