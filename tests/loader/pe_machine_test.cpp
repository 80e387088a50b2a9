// The machine kind of program files: real DLLs of both mingw targets and
// crafted headers, among them header offsets that point anywhere.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <vector>

#include "loader/loader_config.h"
#include "loader/pe_machine.h"

namespace {

using LoaderActivator::PeMachineKind;

// Presents the bytes as a file to the function under test. The file object is local, so the bytes
// need to last only for this call.
PeMachineKind KindOf(const std::vector<uint8_t>& bytes) {
    LoaderActivator::StrFileImpl file(bytes.data(), uint32_t(bytes.size()));
    return LoaderActivator::GetPeMachineKind(file);
}

// Builds a zero-filled image with the header offset at byte 60. The size must be at least 64,
// because the marks and the offset are written without a check.
std::vector<uint8_t> Crafted(uint32_t offset, uint16_t machine, size_t size) {
    std::vector<uint8_t> bytes(size, 0);
    bytes[0] = 'M';
    bytes[1] = 'Z';
    std::memcpy(&bytes[60], &offset, 4);
    // The header is written only where it fits, so wild offsets can be tested without writing
    // outside the buffer. The sum is taken in 64 bits because 0xFFFFFFFF + 6 would wrap to 5 in 32
    // bits and pass.
    if (offset >= 64 && uint64_t(offset) + 6 <= size) {
        std::memcpy(&bytes[offset], "PE\0\0", 4);
        std::memcpy(&bytes[offset + 4], &machine, 2);
    }
    return bytes;
}

TEST(PeMachineKind, CraftedHeaders) {
    struct Case {
        const char* name;
        std::vector<uint8_t> bytes;
        PeMachineKind expected;
    };
    std::vector<uint8_t> no_mz = Crafted(64, 0x14C, 256);
    no_mz[0] = 'X';
    std::vector<uint8_t> no_pe = Crafted(64, 0x14C, 256);
    // Byte 65 is the E of the signature that starts at 64.
    no_pe[65] = 'X';
    // A header needs 24 bytes, 4 of signature and 20 of file header: 232 + 24 = 256 just fits, 233
    // + 24 = 257 does not, although Crafted still writes its mark there. The offset 0x100000
    // itself is accepted, the next one is not.
    const Case cases[] = {
        {"i386", Crafted(64, 0x014C, 256), PeMachineKind::kX86},
        {"ia64", Crafted(128, 0x0200, 256), PeMachineKind::kItanium},
        {"amd64", Crafted(200, 0x8664, 256), PeMachineKind::kX64},
        {"arm", Crafted(64, 0x01C0, 256), PeMachineKind::kUnknown},
        {"header at the last place", Crafted(232, 0x8664, 256), PeMachineKind::kX64},
        {"header one byte too far", Crafted(233, 0x8664, 256), PeMachineKind::kUnknown},
        {"offset below 64", Crafted(32, 0x14C, 256), PeMachineKind::kUnknown},
        {"offset 0", Crafted(0, 0x14C, 256), PeMachineKind::kUnknown},
        {"offset past the end", Crafted(0x7FFFFFF0, 0x14C, 256), PeMachineKind::kUnknown},
        {"offset 0xFFFFFFFF", Crafted(0xFFFFFFFF, 0x14C, 256), PeMachineKind::kUnknown},
        {"offset above 1 MiB", Crafted(0x100001, 0x14C, 0x100100), PeMachineKind::kUnknown},
        {"offset at 1 MiB", Crafted(0x100000, 0x14C, 0x100100), PeMachineKind::kX86},
        {"no MZ", no_mz, PeMachineKind::kUnknown},
        {"no PE", no_pe, PeMachineKind::kUnknown},
        {"short", std::vector<uint8_t>{'M', 'Z'}, PeMachineKind::kUnknown},
        {"DOS header only", Crafted(64, 0x14C, 64), PeMachineKind::kUnknown},
    };
    for (const Case& c : cases) EXPECT_EQ(KindOf(c.bytes), c.expected) << c.name;
}

std::vector<uint8_t> ReadHostFile(const char* path) {
    std::ifstream in(path, std::ios::binary);
    // A file that cannot be opened gives an empty vector, which the size checks in the test below
    // report.
    return std::vector<uint8_t>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

TEST(PeMachineKind, MingwLibraries) {
#ifdef WZT_MINGW_I686_DLL
    const std::vector<uint8_t> x86 = ReadHostFile(WZT_MINGW_I686_DLL);
    ASSERT_GT(x86.size(), 1024u);
    EXPECT_EQ(KindOf(x86), PeMachineKind::kX86);
    const std::vector<uint8_t> x64 = ReadHostFile(WZT_MINGW_X64_DLL);
    ASSERT_GT(x64.size(), 1024u);
    EXPECT_EQ(KindOf(x64), PeMachineKind::kX64);
#else
    GTEST_SKIP() << "the mingw libraries are looked for by the native build only";
#endif
}

}  // namespace
