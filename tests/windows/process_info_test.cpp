/*
 * Checks the process queries against facts the test can find out for itself: the running process
 * must appear in the system's process list, and its image path must equal its module path. What a
 * successful query hands back belongs to the test, which frees the list with FreeSystemInformation
 * and the path with delete[]. The looked-up system functions are state shared by the tests, so the
 * fixture resets them after each one.
 */
#include <gtest/gtest.h>

#include <windows.h>

#include <cstring>
#include <cwchar>
#include <string>

#include "windows/process_info.h"

namespace {

// The records of system information class 5 (32- or 64-bit layout alike):
// next-entry offset first, the process id after the image name.
struct ProcessRecordHead {
    ULONG next;
    ULONG threads;
    LARGE_INTEGER reserved[3];
    LARGE_INTEGER create_time;
    LARGE_INTEGER user_time;
    LARGE_INTEGER kernel_time;
    USHORT name_length;
    USHORT name_maximum;
    PWSTR name;
    LONG base_priority;
    HANDLE process_id;
};

// Answers null for whatever name it is asked, so each lookup made through it fails as on a system
// without the function.
FARPROC NothingResolves(const char*) { return nullptr; }

class ProcessInfo : public ::testing::Test {
protected:
    void TearDown() override { Windows::ResetProcessQueryEntryPoints(nullptr); }
};

TEST_F(ProcessInfo, ProcessListHoldsThisProcess) {
    void* table = nullptr;
    ASSERT_EQ(Windows::QuerySystemInformation(5, &table), 0u);
    ASSERT_NE(table, nullptr);
    bool found = false;
    auto* at = static_cast<uint8_t*>(table);
    // The bound ends the walk even if a damaged chain of offsets never reached 0.
    for (int guard = 0; guard < 100000; ++guard) {
        ProcessRecordHead head;
        // Copying the head out means the record need not be aligned for the struct.
        std::memcpy(&head, at, sizeof head);
        if (reinterpret_cast<uintptr_t>(head.process_id) == GetCurrentProcessId()) {
            found = true;
            ASSERT_NE(head.name, nullptr);
            // The length counts bytes and the name is not taken to end in NUL: 22 bytes give 11
            // characters.
            std::wstring name(head.name, head.name_length / 2);
            EXPECT_NE(name.find(L".exe"), std::wstring::npos);
        }
        if (head.next == 0) break;
        // The offset counts from the current record, not from the start of the table, and 0 marks
        // the last record, so that test must come before this step.
        at += head.next;
    }
    EXPECT_TRUE(found);
    Windows::FreeSystemInformation(table);
}

TEST_F(ProcessInfo, NullOutPointerIsAnInvalidParameter) {
    EXPECT_EQ(Windows::QuerySystemInformation(5, nullptr), DWORD(ERROR_INVALID_PARAMETER));
    EXPECT_EQ(Windows::ReadProcessImagePath(GetCurrentProcess(), nullptr),
              DWORD(ERROR_INVALID_PARAMETER));
}

TEST_F(ProcessInfo, MissingEntryPointsGiveProcedureNotFound) {
    Windows::ResetProcessQueryEntryPoints(NothingResolves);
    // A non-null start value shows that the failing call itself clears the pointer.
    void* table = reinterpret_cast<void*>(1);
    EXPECT_EQ(Windows::QuerySystemInformation(5, &table), DWORD(ERROR_PROC_NOT_FOUND));
    EXPECT_EQ(table, nullptr);
    wchar_t* path = reinterpret_cast<wchar_t*>(1);
    EXPECT_EQ(Windows::ReadProcessImagePath(GetCurrentProcess(), &path), DWORD(ERROR_PROC_NOT_FOUND));
    EXPECT_EQ(path, nullptr);
    char basic[64];
    EXPECT_EQ(Windows::QueryProcessInformation(GetCurrentProcess(), 0, basic, sizeof basic),
              DWORD(ERROR_PROC_NOT_FOUND));
}

TEST_F(ProcessInfo, ImagePathOfThisProcessIsItsModulePath) {
    wchar_t* path = nullptr;
    ASSERT_EQ(Windows::ReadProcessImagePath(GetCurrentProcess(), &path), 0u);
    ASSERT_NE(path, nullptr);
    wchar_t module[MAX_PATH];
    GetModuleFileNameW(nullptr, module, MAX_PATH);
    std::wstring image(path);
    // The system may keep the path in its NT form.
    if (image.rfind(L"\\??\\", 0) == 0) image.erase(0, 4);
    // Windows paths ignore case, so the two sources may spell the same file differently.
    EXPECT_EQ(_wcsicmp(image.c_str(), module), 0) << "image path differs";
    delete[] path;
}

TEST_F(ProcessInfo, AnExitedProcessGivesAnErrorAndNoText) {
    // CreateProcessW may write to its command line, so this must be an array and not a pointer to
    // a literal.
    wchar_t command[] = L"cmd.exe /c exit 0";
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION info{};
    if (!CreateProcessW(nullptr, command, nullptr, nullptr, FALSE, CREATE_NO_WINDOW, nullptr,
                        nullptr, &startup, &info))
        GTEST_SKIP() << "cannot start cmd.exe";
    // The open handle keeps the process object alive after the exit, so the query below gets a
    // valid handle to a process that has ended.
    WaitForSingleObject(info.hProcess, 30000);
    wchar_t* path = reinterpret_cast<wchar_t*>(1);
    DWORD error = Windows::ReadProcessImagePath(info.hProcess, &path);
    EXPECT_NE(error, 0u);
    EXPECT_EQ(path, nullptr);
    CloseHandle(info.hThread);
    CloseHandle(info.hProcess);
}

}  // namespace
