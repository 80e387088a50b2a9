// What mtools says of a FAT image, for the FAT processor's tests.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <sstream>
#include <map>
#include <regex>
#include <string>
#include <vector>

#include "resizer/support.h"

namespace fat_test_tools {

// The blocks (cluster - 2) of mshowfat's runs in its output `fat`.
inline std::vector<uint32_t> MtoolsRuns(const std::string& fat) {
    std::vector<uint32_t> blocks;
    std::regex run(R"(<(\d+)(?:-(\d+))?>)");
    for (std::sregex_iterator r(fat.begin(), fat.end(), run), e; r != e; ++r) {
        uint32_t a = uint32_t(std::stoul((*r)[1]));
        uint32_t b = (*r)[2].matched ? uint32_t(std::stoul((*r)[2])) : a;
        for (uint32_t c = a; c <= b; ++c) blocks.push_back(c - 2);
    }
    return blocks;
}

// The root directory's chain of a FAT32 volume (nothing for a fixed root).
inline std::vector<uint32_t> MtoolsRootChain(const std::string& image) {
    return MtoolsRuns(resizer_test::Capture("MTOOLS_SKIP_CHECK=1 mshowfat -i " + image + " ::/"));
}

// Every path's blocks (cluster - 2) in chain order as mshowfat lists them,
// by path from the root ("/SUB/F1.BIN"); the paths come from mdir -/ -b.
inline std::map<std::string, std::vector<uint32_t>> MtoolsChains(const std::string& image) {
    std::map<std::string, std::vector<uint32_t>> out;
    std::string list = resizer_test::Capture("MTOOLS_SKIP_CHECK=1 mdir -/ -b -i " + image + " ::");
    std::regex line(R"(([^\n]+)\n)");
    for (std::sregex_iterator it(list.begin(), list.end(), line), end; it != end; ++it) {
        std::string path = (*it)[1];
        if (!path.empty() && path.back() == '/') path.pop_back();
        std::string fat = resizer_test::Capture("MTOOLS_SKIP_CHECK=1 mshowfat -i " + image + " '" + path + "'");
        out[path.substr(path.rfind("::") + 2)] = MtoolsRuns(fat);
    }
    return out;
}

// fsck.fat -n: exit 0 and no line but its version and its summary.
inline void ExpectFsckClean(const std::string& image) {
    std::string out = resizer_test::Capture("fsck.fat -n -c 437 " + image + " 2>&1; echo rc=$?");
    std::istringstream lines(out);
    std::string line;
    int count = 0;
    while (std::getline(lines, line)) ++count;
    EXPECT_EQ(count, 3) << out;
    EXPECT_NE(out.find("\nrc=0\n"), std::string::npos) << out;
}

}  // namespace fat_test_tools
