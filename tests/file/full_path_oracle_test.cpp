// The expected full paths of the shared table against the system's own
// GetFullPathNameW, for the cases where both rules agree.
#include <gtest/gtest.h>

#include <windows.h>

#include <cstdio>
#include <string>

#include "file/full_path_cases.h"
#include "file/wide_text_win32.h"

namespace {

std::string Narrow(const std::wstring& text) {
    std::string out;
    for (wchar_t c : text) out += c < 128 ? char(c) : '?';
    return out;
}

TEST(FullPathOracle, ExpectedValuesMatchGetFullPathName) {
    wchar_t saved[MAX_PATH];
    GetCurrentDirectoryW(MAX_PATH, saved);
    int compared = 0;
    for (const auto& c : Testing::kFullPathCases) {
        if (!c.system_agrees) continue;
        std::wstring base = W(c.base);
        CreateDirectoryW(base.c_str(), nullptr);
        ASSERT_TRUE(SetCurrentDirectoryW(base.c_str())) << Narrow(base);
        wchar_t full[MAX_PATH] = {};
        DWORD n = GetFullPathNameW(W(c.path), MAX_PATH, full, nullptr);
        ASSERT_GT(n, 0u) << Narrow(W(c.path));
        // Both without a trailing backslash (the system keeps one that the
        // input or the current directory had).
        std::wstring expected = W(c.expected);
        if (expected.size() > 3 && expected.back() == L'\\') expected.pop_back();
        std::wstring system(full, n);
        if (system.size() > 3 && system.back() == L'\\') system.pop_back();
        std::printf("%-12s %-22s system %-22s table %s\n", Narrow(base).c_str(),
                    Narrow(W(c.path)).c_str(), Narrow(system).c_str(), Narrow(expected).c_str());
        EXPECT_EQ(Narrow(system), Narrow(expected)) << "base " << Narrow(base) << " path "
                                                  << Narrow(W(c.path));
        ++compared;
    }
    SetCurrentDirectoryW(saved);
    EXPECT_GE(compared, 14);
}

}  // namespace
