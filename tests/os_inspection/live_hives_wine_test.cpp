// The running system's hives under Wine: an installation whose hive files
// are no hives reaches HKEY_LOCAL_MACHINE only when it is the running one.
#include <gtest/gtest.h>

#include <windows.h>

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

void Repair(const std::wstring& root, char letter) {
    auto machine = std::make_shared<FakeMachine>();
    machine->computers.resize(1);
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

    // Another letter than the running Windows folder's: the registry stays.
    const char other = running[0] == u'Q' || running[0] == u'q' ? 'R' : 'Q';
    Repair(root, other);
    EXPECT_FALSE(BareMetalMarked());

    // The running installation: its letter and "WINDOWS" name the running
    // folder (compared without regard to case).
    ASSERT_TRUE(equal_nocase(running.substr(3), u"WINDOWS"));
    Repair(root, char(running[0]));
    EXPECT_TRUE(BareMetalMarked());
    RegDeleteKeyExW(HKEY_LOCAL_MACHINE, kAgentKey, kModelView, 0);
}

}  // namespace
