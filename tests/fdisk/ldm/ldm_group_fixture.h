// The group most raw-change tests start from: three dynamic disks in
// memory, each with its disk record, RIDs and commit ids counted from 1028.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "fdisk/ldm/ldm_group.h"

namespace Testing {

// A group of three disks with one disk record each; disk i's public region
// starts at 63 and its free space is given per test.
class LdmGroupFixture : public ::testing::Test {
protected:
    void SetUp() override {
        group.nextRid = 1028;
        group.nextCommitId = 1028;
        for (int i = 0; i < 3; ++i) AddDisk();
    }
    // Disk i (from 0) has the disk record of RID 1028 + i.
    void AddDisk() {
        const size_t i = disks.size();
        auto record = std::make_unique<Fdisk::LdmRecord>(1);
        record->kind = Fdisk::kLdmRecordDisk;
        record->version = 3;
        record->rid = group.NextRid();
        record->name = "Disk" + std::to_string(i + 1);
        record->disk.logId = group.NextCommitId();
        disks.push_back(std::make_unique<Fdisk::LdmDisk>(&group, "guid" + std::to_string(i), record->rid));
        disks.back()->type = Fdisk::kLdmDiskDynamic;
        disks.back()->publicStart = 63;
        disks.back()->partitionalArea = {{63, 2000000}};
        group.AddDisk(disks.back().get());
        group.AddRecord(std::move(record));
    }
    Fdisk::LdmSpaceRequest Request(int disk, uint64_t count = 0) {
        Fdisk::LdmSpaceRequest q;
        q.diskRid = 1028 + uint64_t(disk);
        q.count = count;
        return q;
    }
    std::vector<const Fdisk::LdmRecord*> Subdisks(const Fdisk::LdmRecord& volume) {
        std::vector<const Fdisk::LdmRecord*> list(volume.children.front()->children.rbegin(),
                                           volume.children.front()->children.rend());
        return list;
    }

    Fdisk::LdmDgAccess group{nullptr};
    std::vector<std::unique_ptr<Fdisk::LdmDisk>> disks;
};

}  // namespace Testing
