// A machine for the inspection tests: computers, disks and partitions
// described by plain records, answering the inspection interfaces over sector
// devices the test supplies (memory disks or image files).
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "fdisk/simple_disk.h"
#include "file/file_object.h"
#include "os_inspection/model.h"

namespace OsInspectionTest {

struct FakePartition {
    uint64_t id = 0;
    uint64_t originId = 0;   // 0: none
    uint64_t start = 0;
    uint64_t size = 0;
    int numbers[3] = {0, 0, 0};
    char letters[9] = {};
    char currentLetter = 0;
    uint8_t type = 0;
    int fileSystem = qzv::kFsNone;
    uint32_t sectorsPerCluster = 0, sectorsPerFat = 0, fatCount = 0, rootEntries = 0, reservedSectors = 0;
    qzv::Guid16 guid{};
    std::string serial;
    // Opens the partition's root folder; null: not mountable.
    std::function<std::unique_ptr<rio_dir>()> openRoot;
};

struct FakeDisk {
    uint64_t id = 0;
    uint64_t originId = 0;
    Fdisk::SimpleDisk* device = nullptr;   // not owned
    uint8_t biosNumber = 0;
    uint32_t signature = 0;
    uint32_t sectorSize = 512;             // what the disk reports
    Fdisk::ChsAddress geometry{63, 254, 0};
    uint64_t pit = 0;                      // archive point, 0: live disk
    uint8_t scheme = 0;                    // 0xEE GPT, 0x42 dynamic, 0 plain MBR
    std::vector<FakePartition> partitions;
};

struct FakeComputer {
    uint64_t id = 1;
    bool local = true;
    qzv::Guid16 parameterGuid{};   // the dynamic disk group
    std::string parameterText;
    std::vector<FakeDisk> disks;
};

// The machine shared by every information object made from it.
struct FakeMachine {
    std::vector<FakeComputer> computers;
    int ioCount = 0;
};

std::unique_ptr<qzv::computer_info> MakeComputer(std::shared_ptr<FakeMachine> machine, size_t computer = 0);
std::unique_ptr<qzv::disk_info> MakeDisk(std::shared_ptr<FakeMachine> machine, size_t computer, size_t disk);
std::unique_ptr<qzv::partition_info> MakePartition(std::shared_ptr<FakeMachine> machine, size_t computer, size_t disk,
                                                   size_t partition);
std::unique_ptr<qzv::computers_workspace> MakeWorkspace(std::shared_ptr<FakeMachine> machine);

}  // namespace OsInspectionTest
