// What mtools says of a FAT image, for the FAT processor's tests.
#pragma once

#include <cstdint>
#include <map>
#include <regex>
#include <string>
#include <vector>

#include "resizer/support.h"

namespace fat_test_tools {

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
        std::regex run(R"(<(\d+)(?:-(\d+))?>)");
        std::vector<uint32_t>& blocks = out[path.substr(path.rfind("::") + 2)];
        for (std::sregex_iterator r(fat.begin(), fat.end(), run), e; r != e; ++r) {
            uint32_t a = uint32_t(std::stoul((*r)[1]));
            uint32_t b = (*r)[2].matched ? uint32_t(std::stoul((*r)[2])) : a;
            for (uint32_t c = a; c <= b; ++c) blocks.push_back(c - 2);
        }
    }
    return out;
}

}  // namespace fat_test_tools
