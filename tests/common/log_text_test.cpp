/*
 * Covers three separate things: log output, the address helpers of the host identity, and loading
 * shared libraries. The log tests install hooks that gather output in globals, then compare what
 * arrived with what was sent. Hooks are process-wide state, so each test takes its own out again
 * before it ends.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "common/error.h"
#include "common/host_identity.h"
#include "common/log_text.h"
#include "common/shared_library.h"

namespace {

TEST(LogText, LevelLetters) {
    // Levels 4 and 5 share the letter E, and anything outside 1 to 5 gives a question mark.
    const std::pair<uint32_t, char> cases[] = {{0, '?'}, {1, 'D'}, {2, 'I'}, {3, 'W'}, {4, 'E'}, {5, 'E'}, {6, '?'}, {0xFFFFFFFF, '?'}};
    for (auto [level, letter] : cases) EXPECT_EQ(Common::LogLevelLetter(level), letter) << level;
}

std::string g_Out;
int g_Limit = -1;
int Collect(int ch) {
    // A negative limit means no limit. Otherwise the hook refuses further characters with -1 once
    // g_Limit of them are stored.
    if (g_Limit >= 0 && int(g_Out.size()) >= g_Limit) return -1;
    g_Out.push_back(char(ch));
    return ch;
}

TEST(LogText, PrintfToCharHook) {
    // Setting a hook returns the one it replaces, so this also shows that none was installed
    // before.
    EXPECT_EQ(Common::SetCharOutputHook(nullptr), nullptr);
    EXPECT_EQ(Common::PrintfToCharHook("%d", 42), 0);   // no hook: nothing

    Common::SetCharOutputHook(Collect);
    g_Out.clear();
    g_Limit = -1;
    EXPECT_EQ(Common::PrintfToCharHook("x=%d %s", 42, "ok"), 7);
    EXPECT_EQ(g_Out, "x=42 ok");

    // Texts longer than the stack buffer.
    for (size_t length : {199u, 200u, 5000u}) {
        g_Out.clear();
        const std::string text(length, 'a');
        EXPECT_EQ(Common::PrintfToCharHook("%s", text.c_str()), int(length));
        EXPECT_EQ(g_Out, text);
    }

    // The hook stops the output.
    g_Out.clear();
    g_Limit = 3;
    // The refused call is counted as well: three characters are stored, the fourth gets -1 and
    // ends the output, and the result is 4.
    EXPECT_EQ(Common::PrintfToCharHook("abcdef"), 4);
    EXPECT_EQ(g_Out, "abc");
    g_Limit = -1;
    EXPECT_EQ(Common::SetCharOutputHook(nullptr), &Collect);
}

struct Captured {
    uint32_t level, c1, c2;
    std::u16string text;
    uint32_t count;
};
// The hooks below are lambdas without captures, so that they can serve as plain function pointers.
// They therefore need a global to write to.
std::vector<Captured> g_Captured;

TEST(LogText, NarrowFormsWidenByteByByte) {
    Common::LogHooks hooks{};
    hooks.logText = [](uint32_t l, uint32_t a, uint32_t b, const char16_t* t) {
        g_Captured.push_back({l, a, b, t, 0});
    };
    hooks.logRecord = [](uint32_t l, uint32_t a, uint32_t b, const char16_t* t, const void* const*, uint32_t n) {
        g_Captured.push_back({l, a, b, t, n});
    };
    const Common::LogHooks previous = Common::SetLogHooks(hooks);
    g_Captured.clear();
    // The byte 0xE9 must arrive as U+00E9, with no code page and no sign extension.
    Common::LogTextA(3, 10, 20, "caf\xE9");
    Common::LogRecordA(4, 1, 2, "r", nullptr, 5);
    ASSERT_EQ(g_Captured.size(), 2u);
    EXPECT_EQ(g_Captured[0].level, 3u);
    EXPECT_EQ(g_Captured[0].c2, 20u);
    EXPECT_EQ(g_Captured[0].text, (std::u16string{u'c', u'a', u'f', char16_t(0xE9)}));
    EXPECT_EQ(g_Captured[1].count, 5u);
    // The checks after this line need the earlier hooks to have been empty, so that the dropped
    // message does not reach g_Captured.
    Common::SetLogHooks(previous);
    // Without hooks nothing happens.
    Common::LogTextA(3, 0, 0, "dropped");
    Common::LogError(1, Common::Error());
    EXPECT_EQ(g_Captured.size(), 2u);
}

// ---- portable pieces of the host identity ----------------------------------------

Common::SocketAddress Ipv4(uint8_t a, uint8_t b, uint8_t c, uint8_t d) {
    // This follows the IPv4 socket address layout: the family comes first, the address is in bytes
    // 4 to 7, and the whole takes 16 bytes.
    Common::SocketAddress s;
    s.data[0] = uint8_t(Common::kFamilyInet);
    s.data[4] = a;
    s.data[5] = b;
    s.data[6] = c;
    s.data[7] = d;
    s.length = 16;
    return s;
}

TEST(HostAddress, LoopbackIsExactly127001AndColonColon1) {
    EXPECT_TRUE(Common::IsLoopbackAddress(Ipv4(127, 0, 0, 1)));
    EXPECT_FALSE(Common::IsLoopbackAddress(Ipv4(127, 0, 0, 2)));
    EXPECT_FALSE(Common::IsLoopbackAddress(Ipv4(10, 0, 0, 1)));
    Common::SocketAddress shortOne = Ipv4(127, 0, 0, 1);
    // All four address bytes still lie within 8 bytes, but a length too short for a full IPv4
    // socket address is refused.
    shortOne.length = 8;
    EXPECT_FALSE(Common::IsLoopbackAddress(shortOne));

    Common::SocketAddress v6;
    v6.data[0] = uint8_t(Common::kFamilyInet6);
    v6.data[1] = uint8_t(Common::kFamilyInet6 >> 8);
    // The IPv6 address occupies bytes 8 to 23, so setting the last one gives ::1. Setting byte 8
    // later makes it another address.
    v6.data[23] = 1;
    v6.length = 28;
    EXPECT_TRUE(Common::IsLoopbackAddress(v6));
    v6.data[8] = 0xFE;
    EXPECT_FALSE(Common::IsLoopbackAddress(v6));
}

uint32_t Mask(uint8_t a, uint8_t b, uint8_t c, uint8_t d) {
    const uint8_t bytes[4] = {a, b, c, d};
    uint32_t v;
    // Copying the bytes keeps the mask in network order in memory, whatever the byte order of the
    // machine.
    std::memcpy(&v, bytes, 4);
    return v;
}

TEST(HostAddress, PrefixLengthFromMask) {
    EXPECT_EQ(Common::PrefixLengthFromMask(Mask(255, 255, 255, 0)), 24);
    EXPECT_EQ(Common::PrefixLengthFromMask(Mask(0, 0, 0, 0)), 0);
    EXPECT_EQ(Common::PrefixLengthFromMask(Mask(255, 255, 255, 255)), 32);
    EXPECT_EQ(Common::PrefixLengthFromMask(Mask(255, 255, 128, 0)), 17);
    EXPECT_EQ(Common::PrefixLengthFromMask(Mask(255, 0, 255, 0)), 255);
    EXPECT_EQ(Common::PrefixLengthFromMask(Mask(0, 255, 255, 255)), 255);
    EXPECT_EQ(Common::PrefixLengthFromMask(Mask(255, 255, 255, 254)), 31);
}

#ifndef _WIN32
TEST(SharedLibrary, MissingLibraryThrowsCodeOneWithToken) {
    try {
        Common::SharedLibrary::Load(u"/nowhere/libwzt_missing.so");
        FAIL() << "loaded";
    } catch (const Common::Error& e) {
        EXPECT_EQ(e.GetCode(), 1u);
        ASSERT_NE(e.GetTextW("token"), nullptr);
        EXPECT_EQ(std::u16string(e.GetTextW("token")), u"/nowhere/libwzt_missing.so");
        // The thrown error names the library in "token" and keeps the loader's failure as its
        // cause.
        EXPECT_FALSE(e.GetCause().IsEmpty());
    }
}

TEST(SharedLibrary, LoadsAndLooksUp) {
    auto lib = Common::SharedLibrary::Load(u"libm.so.6");
    ASSERT_NE(lib, nullptr);
    EXPECT_NE(lib->GetSymbol("cos"), nullptr);
    EXPECT_EQ(lib->GetSymbol("no_such_symbol_anywhere"), nullptr);
    EXPECT_NE(lib->GetPath().find(u"libm.so.6"), std::u16string::npos);
}
#endif

}  // namespace
