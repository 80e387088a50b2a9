// The running system's hives under Wine: an installation whose hive files
// are no hives reaches HKEY_LOCAL_MACHINE only when it is the running one.
#include <gtest/gtest.h>

#include <windows.h>

#include <cwchar>
#include <memory>
#include <string>

#include "fake_model.h"
#include "file/nt_dir.h"
#include "os_inspection/live_hives.h"
#include "os_inspection/names.h"
#include "os_inspection/registry_repair.h"
#include "windows/layer.h"

using namespace qzv;
using OsInspectionTest::FakeMachine;
using OsInspectionTest::FakePartition;

namespace {

const wchar_t kAgentKey[] = L"Software\\Corvane\\Tarvex2";

std::wstring MakeInstallationFolder() {
    wchar_t temp[MAX_PATH + 1];
    const DWORD length = GetTempPathW(MAX_PATH + 1, temp);
    std::wstring root = std::wstring(temp, length) + L"repair" + std::to_wstring(GetCurrentProcessId());
    std::wstring folder = root;
    for (const wchar_t* part : {L"", L"\\WINDOWS", L"\\SYSTEM32", L"\\CONFIG"}) {
        folder += part;
        CreateDirectoryW(folder.c_str(), nullptr);
    }
    // Hive files that are no hives, as the running system's are to a reader.
    for (const wchar_t* name : {L"\\system", L"\\software"}) {
        HANDLE file = CreateFileW((folder + name).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
        const std::string bytes(8192, 'x');
        DWORD written = 0;
        WriteFile(file, bytes.data(), DWORD(bytes.size()), &written, nullptr);
        CloseHandle(file);
    }
    return root;
}

// The registry model works in the 32-bit view of the registry, as the
// 32-bit program does; the agent's key is made there.
constexpr REGSAM kModelView = KEY_WOW64_32KEY;

bool BareMetalMarked() {
    HKEY agent = nullptr;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, kAgentKey, 0, KEY_READ | kModelView, &agent) != ERROR_SUCCESS) return false;
    DWORD value = 0, size = sizeof value, type = 0;
    const LONG rc = RegQueryValueExW(agent, L"BareMetal", nullptr, &type, reinterpret_cast<BYTE*>(&value), &size);
    RegCloseKey(agent);
    return rc == ERROR_SUCCESS && type == REG_DWORD && value == 1;
}

// HKEY_LOCAL_MACHINE\SYSTEM as the system's own "reg export" writes it.
std::string ExportSystem(const std::wstring& file) {
    std::wstring command = L"reg.exe export HKLM\\SYSTEM \"" + file + L"\" /y";
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION process{};
    if (!CreateProcessW(nullptr, &command[0], nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup, &process)) {
        ADD_FAILURE() << "reg.exe does not start: " << GetLastError();
        return std::string();
    }
    WaitForSingleObject(process.hProcess, INFINITE);
    DWORD code = 1;
    GetExitCodeProcess(process.hProcess, &code);
    CloseHandle(process.hThread);
    CloseHandle(process.hProcess);
    EXPECT_EQ(code, 0u) << "reg export";
    std::string bytes;
    HANDLE handle = CreateFileW(file.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
    if (handle == INVALID_HANDLE_VALUE) return bytes;
    char buffer[65536];
    DWORD got = 0;
    while (ReadFile(handle, buffer, sizeof buffer, &got, nullptr) && got != 0) bytes.append(buffer, got);
    CloseHandle(handle);
    return bytes;
}

bool ExportNames(const std::string& exported, const wchar_t* text) {
    const std::string wide(reinterpret_cast<const char*>(text), std::wcslen(text) * sizeof(wchar_t));
    return exported.find(wide) != std::string::npos;
}

// What the repair needs of a SYSTEM hive to reach its disk-group step: the
// current control set with its volume instances and the volume class.
void PrepareSystemKeys() {
    for (const wchar_t* path : {L"SYSTEM\\ControlSet001\\Enum\\STORAGE\\Volume",
                                L"SYSTEM\\ControlSet001\\Control\\Class\\{71A27CDD-812A-11D0-BEC7-08002BE2092F}"}) {
        HKEY key = nullptr;
        ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, path, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr),
                  ERROR_SUCCESS);
        RegCloseKey(key);
    }
    HKEY select = nullptr;
    ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, L"SYSTEM\\Select", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &select,
                              nullptr),
              ERROR_SUCCESS);
    const DWORD current = 1;
    RegSetValueExW(select, L"Current", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&current), sizeof current);
    RegCloseKey(select);
}

void Repair(const std::wstring& root, char letter) {
    auto machine = std::make_shared<FakeMachine>();
    machine->computers.resize(1);
    // A dynamic-disk group makes the repair write into SYSTEM too.
    machine->computers[0].parameterGuid = {0x10, 0x32, 0x54, 0x76, 0x98, 0xBA, 0xDC, 0xFE,
                                           0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF};
    machine->computers[0].parameterText = "TestDg0";
    machine->computers[0].disks.resize(1);
    FakePartition partition;
    partition.id = 1;
    partition.currentLetter = letter;
    machine->computers[0].disks[0].partitions.push_back(partition);
    auto old_machine = std::make_shared<FakeMachine>();
    old_machine->computers.resize(1);
    auto computer = OsInspectionTest::MakeComputer(machine);
    auto old_computer = OsInspectionTest::MakeComputer(old_machine);
    auto system = OsInspectionTest::MakePartition(machine, 0, 0, 0);
    winnt_dir folder(std::u16string(reinterpret_cast<const char16_t*>(root.c_str())) + u"\\");
    installation_repair in;
    in.newComputer = computer.get();
    in.oldComputer = old_computer.get();
    in.partition = system.get();
    in.root = &folder;
    in.systemRoot = u"WINDOWS";
    in.callerFlag = true;
    EXPECT_TRUE(RepairInstallation(in).IsEmpty());
}

TEST(LiveHivesWine, OnlyTheRunningInstallationReachesTheRegistry) {
    Windows::StartLayer();   // the registry calls of the key objects go through it
    HKEY agent = nullptr;
    ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, kAgentKey, 0, nullptr, 0, KEY_ALL_ACCESS | kModelView, nullptr, &agent,
                              nullptr),
              ERROR_SUCCESS);
    RegCloseKey(agent);
    const std::wstring root = MakeInstallationFolder();
    const std::u16string running = platform_windows_folder();
    ASSERT_GE(running.size(), 3u);

    PrepareSystemKeys();
    const std::wstring exported = root + L"\\system.reg";
    const std::string before = ExportSystem(exported);
    ASSERT_FALSE(before.empty());

    // Another letter than the running Windows folder's: the registry stays,
    // SYSTEM exports as it did.
    const char other = running[0] == u'Q' || running[0] == u'q' ? 'R' : 'Q';
    Repair(root, other);
    EXPECT_FALSE(BareMetalMarked());
    EXPECT_TRUE(ExportSystem(exported) == before) << "HKLM\\SYSTEM changed";

    // The running installation: its letter and "WINDOWS" name the running
    // folder (compared without regard to case).
    ASSERT_TRUE(equal_nocase(running.substr(3), u"WINDOWS"));
    Repair(root, char(running[0]));
    EXPECT_TRUE(BareMetalMarked());
    const std::string after = ExportSystem(exported);
    EXPECT_TRUE(ExportNames(after, L"Primary Disk Group")) << "the running system's disk group was not written";
    EXPECT_TRUE(ExportNames(after, L"\"76543210-ba98-fedc-0123-456789abcdef\"")) << "the group's identifier is not in SYSTEM";
    RegDeleteKeyExW(HKEY_LOCAL_MACHINE, kAgentKey, kModelView, 0);
}

}  // namespace
