// Test entry for the locale number format under Wine: ICU data from the ICU
// build prefix; the first free argument names the pinned locale.
#include <gtest/gtest.h>

#include "support/framework_support.h"

#include <cstdio>
#include <string>
#include <vector>

#include <unicode/udata.h>

std::string g_pinnedLocale;

int main(int argc, char** argv) {
    if (!Testing::LoadIcuData(WZT_TEST_ICU_DATA)) {
        std::fprintf(stderr, "cannot load the ICU data file\n");
        return 2;
    }
    ::testing::InitGoogleTest(&argc, argv);
    if (argc > 1) g_pinnedLocale = argv[1];
    return RUN_ALL_TESTS();
}
