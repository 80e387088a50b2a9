// Test entry for the formats tests: on Windows ICU gets its data file the way
// the program hands it over (udata_setCommonData), from the ICU build prefix.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <vector>

#include <unicode/udata.h>
#include <unicode/uloc.h>

#include "processor/collector.h"

namespace {

bool LoadIcuData() {
#ifdef WZT_ICU_DATA_FILE
    static std::vector<char> data;
    std::FILE* f = std::fopen(WZT_ICU_DATA_FILE, "rb");
    if (!f) return false;
    char block[65536];
    size_t n;
    while ((n = std::fread(block, 1, sizeof block, f)) > 0) data.insert(data.end(), block, block + n);
    std::fclose(f);
    UErrorCode status = U_ZERO_ERROR;
    udata_setCommonData(data.data(), &status);
    return U_SUCCESS(status);
#else
    return true;
#endif
}

void CheckNothingLeft(int32_t live) {
    if (live != 0) {
        std::fprintf(stderr, "framework objects still alive at exit: %d\n", int(live));
        std::fflush(stderr);
        std::_Exit(3);
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (!LoadIcuData()) {
        std::fprintf(stderr, "cannot load the ICU data file\n");
        return 2;
    }
    // The formats read ICU's default locale; pin it.
    UErrorCode status = U_ZERO_ERROR;
    uloc_setDefault("en_US", &status);
    Processor::GC::SetExitCheck(CheckNothingLeft);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
