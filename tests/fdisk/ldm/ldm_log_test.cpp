// The dynamic-disk log: GUIDs in storage order, the hex dump behind its
// switch, lines cut at 1023 characters.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "fdisk/ldm/ldm_log.h"
#include "support/log_capture.h"

using namespace Fdisk;

namespace {

TEST(LdmLogTest, AGuidShowsItsBytesInStorageOrderInFourGroups) {
    const uint8_t guid[16] = {0x03, 0x00, 0x0D, 0x5A, 0x01, 0x02, 0x03, 0x04,
                              0xA0, 0xB1, 0xC2, 0xD3, 0xe4, 0xf5, 0x06, 0x5D};
    Testing::LogCapture log;
    LdmTraceOn();
    LdmLogGuid("Disk GUID = ", guid);
    ASSERT_EQ(log.lines.size(), 1u);
    EXPECT_EQ(log.lines[0], "Disk GUID = 03000D5A-01020304-A0B1C2D3-E4F5065D");
}

TEST(LdmLogTest, TheHexDumpIsWrittenOnlyWhileItsSwitchIsOn) {
    std::vector<uint8_t> bytes(18);
    for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = uint8_t(0xF0 + i);
    Testing::LogCapture log;
    LdmTraceOn();
    LdmLogHex("TOC", bytes.data(), bytes.size());
    EXPECT_TRUE(log.lines.empty());
    SetLdmHexDump(true);
    LdmLogHex("TOC", bytes.data(), bytes.size());
    SetLdmHexDump(false);
    ASSERT_EQ(log.lines.size(), 1u);
    EXPECT_EQ(log.lines[0],
              "TOC\nF0 F1 F2 F3 F4 F5 F6 F7 F8 F9 FA FB FC FD FE FF \n"
              "00 01 \n");
}

// A sector's dump (32 lines of 49 characters) goes out as one log line,
// cut at 1023 characters as every line; with the log switch off nothing.
TEST(LdmLogTest, ASectorDumpIsCutAsEveryLine) {
    std::vector<uint8_t> sector(512, 0xAB);
    Testing::LogCapture log;
    SetLdmHexDump(true);
    LdmTraceOff();
    LdmLogHex("TOC", sector.data(), sector.size());
    EXPECT_TRUE(log.lines.empty());
    LdmTraceOn();
    LdmLogHex("TOC", sector.data(), sector.size());
    SetLdmHexDump(false);
    ASSERT_EQ(log.lines.size(), 1u);
    EXPECT_EQ(log.lines[0].size(), 1023u);
    EXPECT_EQ(log.lines[0].substr(0, 8), "TOC\nAB A");
    LdmLog("%s", std::string(2000, 'x').c_str());
    ASSERT_EQ(log.lines.size(), 2u);
    EXPECT_EQ(log.lines[1], std::string(1023, 'x'));
}

}  // namespace
