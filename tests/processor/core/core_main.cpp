// Test entry: ICU data and default locale pinned, the catalog loaded, and a
// check at the very end of the process that every framework object is gone.
#include <gtest/gtest.h>

#include "support/framework_support.h"

#include <cstdio>
#include <cstdlib>
#include <vector>

#include <unicode/ucnv.h>
#include <unicode/udata.h>
#include <unicode/uloc.h>

#include "processor/collector.h"
#include "support/catalog_fixture.h"

int main(int argc, char** argv) {
    if (!Testing::LoadIcuData(WZT_TEST_ICU_DATA)) {
        std::fprintf(stderr, "cannot load the ICU data file\n");
        return 2;
    }
    UErrorCode status = U_ZERO_ERROR;
    uloc_setDefault("en_US", &status);
    ucnv_setDefaultName("ISO-8859-1");
    Testing::EnsureProductCatalog();
    Processor::GC::SetExitCheck(Testing::CheckNothingLeft);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
