// Which installation may stand in for its hive files with the running
// system's registry: the decision, and the platform's running Windows folder.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "fake_model.h"
#include "os_inspection/live_hives.h"

using namespace qzv;
using OsInspectionTest::FakeMachine;
using OsInspectionTest::FakePartition;

namespace {

// Each row builds a machine with a single partition and asks whether its letter and system root
// together name the running Windows folder.
TEST(LiveHives, OnlyTheRunningInstallation) {
    struct Case {
        const char* what;
        bool local;
        char letter;
        const char16_t* systemRoot;
        const char16_t* running;
        bool allowed;
    };
    // The accepted rows show that case and outer backslashes do not count. The folder must match
    // as a whole, so neither WIN nor WINDOWS\X passes for WINDOWS. In the row with the digit the
    // texts agree, so only a check of the letter itself can refuse it.
    const Case cases[] = {
        {"the running installation", true, 'C', u"WINDOWS", u"C:\\WINDOWS", true},
        {"case and backslashes aside", true, 'c', u"\\Windows\\", u"C:\\WINDOWS\\", true},
        {"a deeper system root", true, 'C', u"OS\\WINNT", u"C:\\OS\\WINNT", true},
        {"another letter", true, 'D', u"WINDOWS", u"C:\\WINDOWS", false},
        {"another folder", true, 'C', u"WINNT", u"C:\\WINDOWS", false},
        {"a folder below the running one", true, 'C', u"WINDOWS\\X", u"C:\\WINDOWS", false},
        {"a longer running folder", true, 'C', u"WIN", u"C:\\WINDOWS", false},
        {"no letter", true, 0, u"WINDOWS", u"C:\\WINDOWS", false},
        {"no letter but a digit", true, '1', u"WINDOWS", u"1:\\WINDOWS", false},
        {"no Windows running", true, 'C', u"WINDOWS", u"", false},
        {"an archive computer", false, 'C', u"WINDOWS", u"C:\\WINDOWS", false},
    };
    for (const Case& c : cases) {
        // A new machine for each row keeps one row's letter and locality out of the next.
        auto machine = std::make_shared<FakeMachine>();
        machine->computers.resize(1);
        machine->computers[0].local = c.local;
        machine->computers[0].disks.resize(1);
        FakePartition partition;
        partition.id = 1;
        partition.currentLetter = c.letter;
        machine->computers[0].disks[0].partitions.push_back(partition);
        auto computer = OsInspectionTest::MakeComputer(machine);
        auto system = OsInspectionTest::MakePartition(machine, 0, 0, 0);
        // EXPECT and the row's name let the remaining rows run after a failure and tell which one
        // it was.
        EXPECT_EQ(is_running_installation(*computer, *system, c.systemRoot, c.running), c.allowed) << c.what;
    }
}

// A global, because the seam takes plain functions that cannot carry state of their own.
int g_opened = 0;
// Returns no key, so the caller gets nothing whether it asked or not. Only the counter tells the
// two cases apart.
std::unique_ptr<Fdisk::RegKey> CountOpen(const std::u16string&) {
    ++g_opened;
    return nullptr;
}
std::u16string RunningFromC() { return u"C:\\WINDOWS"; }

TEST(LiveHives, TheSeamIsAskedOnlyForTheRunningInstallation) {
    // The seam is shared by the whole process, so the old one is kept and put back at the end for
    // the tests that follow.
    const live_registry_seam saved = set_live_registry_seam(live_registry_seam{&CountOpen, &RunningFromC});
    auto machine = std::make_shared<FakeMachine>();
    machine->computers.resize(1);
    machine->computers[0].disks.resize(1);
    FakePartition partition;
    // E: does not match the C: that RunningFromC reports, so the first call must be turned down
    // before the registry is asked.
    partition.currentLetter = 'E';
    machine->computers[0].disks[0].partitions.push_back(partition);
    auto computer = OsInspectionTest::MakeComputer(machine);
    g_opened = 0;
    EXPECT_FALSE(open_running_installation_hive(*computer, *OsInspectionTest::MakePartition(machine, 0, 0, 0),
                                                u"WINDOWS", u"system"));
    EXPECT_EQ(g_opened, 0);
    // Only the letter changes, which makes it the sole reason for the count going from 0 to 1. The
    // partition object is built anew below to pick it up.
    machine->computers[0].disks[0].partitions[0].currentLetter = 'C';
    EXPECT_FALSE(open_running_installation_hive(*computer, *OsInspectionTest::MakePartition(machine, 0, 0, 0),
                                                u"WINDOWS", u"system"));
    EXPECT_EQ(g_opened, 1);
    set_live_registry_seam(saved);
}

// The platform names its Windows folder as "X:\..." where Windows runs, and
// none elsewhere.
TEST(LiveHives, PlatformWindowsFolder) {
    const std::u16string folder = platform_windows_folder();
#ifdef _WIN32
    // ASSERT and not EXPECT, since the next lines read characters 1 and 2 and must not run on a
    // shorter text.
    ASSERT_GE(folder.size(), 3u);
    EXPECT_EQ(folder[1], u':');
    EXPECT_EQ(folder[2], u'\\');
#else
    EXPECT_TRUE(folder.empty());
    // Without Windows there is no live registry, so the platform's opener has to give back
    // nothing.
    EXPECT_FALSE(open_platform_live_hive(u"system"));
#endif
}

}  // namespace
