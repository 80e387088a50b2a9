// Test entry for the locale number format under Wine: ICU data from the ICU
// build prefix; the first free argument names the pinned locale.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include <unicode/udata.h>

std::string g_pinnedLocale;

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

}  // namespace

int main(int argc, char** argv) {
    if (!LoadIcuData()) {
        std::fprintf(stderr, "cannot load the ICU data file\n");
        return 2;
    }
    ::testing::InitGoogleTest(&argc, argv);
    if (argc > 1) g_pinnedLocale = argv[1];
    return RUN_ALL_TESTS();
}
