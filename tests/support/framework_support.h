// Start-up helpers shared by the framework's test programs.
#pragma once

#include <cstdint>

namespace Testing {

// Hands ICU its common data from `path` the way the program hands over its
// archive member (udata_setCommonData); null means ICU finds its own data.
bool LoadIcuData(const char* path);

// Exit check for the collector: ends the process with code 3 when framework
// objects are still alive.
void CheckNothingLeft(int32_t live);

}  // namespace Testing

#ifdef WZT_ICU_DATA_FILE
#define WZT_TEST_ICU_DATA WZT_ICU_DATA_FILE
#else
#define WZT_TEST_ICU_DATA nullptr
#endif
