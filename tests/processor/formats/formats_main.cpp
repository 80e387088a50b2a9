// Test entry for the formats tests: on Windows ICU gets its data file the way
// the program hands it over (udata_setCommonData), from the ICU build prefix.
#include <gtest/gtest.h>

#include "support/framework_support.h"

#include <cstdio>
#include <cstdlib>
#include <vector>

#include <unicode/udata.h>
#include <unicode/uloc.h>

#include "processor/collector.h"

int main(int argc, char** argv) {
    if (!Testing::LoadIcuData(WZT_TEST_ICU_DATA)) {
        std::fprintf(stderr, "cannot load the ICU data file\n");
        return 2;
    }
    // The formats read ICU's default locale; pin it.
    UErrorCode status = U_ZERO_ERROR;
    uloc_setDefault("en_US", &status);
    Processor::GC::SetExitCheck(Testing::CheckNothingLeft);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
