// The real stage's requests: create, delete and change a partition and its
// volume, and clear a disk of every scheme's portions.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "fdisk/stage.h"

namespace Fdisk {
namespace Utility {

// Locks the disks under one or more portions.
class DiskLocker {
public:
    DiskLocker(uint32_t stageId, uint32_t computerId, uint32_t portionId);
    DiskLocker(uint32_t stageId, uint32_t computerId, const std::vector<uint32_t>& portionIds);
    ~DiskLocker();
    Common::Error Lock();
    Common::Error Unlock();
    const std::vector<uint32_t>& GetDiskIds() const;

    class Impl;

private:
    std::unique_ptr<Impl> impl_;
};

}  // namespace Utility

Common::Error LockPortionDisks(uint32_t stageId, uint32_t computerId, uint32_t portionId);
Common::Error UnlockPortionDisks(uint32_t stageId, uint32_t computerId, uint32_t portionId);

// The format interface of a new volume: runs the format job (none present).
Common::Error FormatVolume(Volume& volume, const VarContainer& bag);

namespace Operation {

class Create {
public:
    explicit Create(const VarContainer& bag);
    ~Create();
    uint32_t GetVolumeId() const { return volumeId_; }

private:
    uint32_t stageId_, computerId_, lockedPortion_, volumeId_ = 0;
};

class Delete {
public:
    explicit Delete(const VarContainer& bag);
    ~Delete();

private:
    VarContainer bag_;
    std::unique_ptr<Utility::DiskLocker> locker_;
};

class Change {
public:
    explicit Change(const VarContainer& bag);
    ~Change();

private:
    uint32_t stageId_, computerId_, portionId_;
};

class ClearDisk {
public:
    explicit ClearDisk(const VarContainer& bag);
    ~ClearDisk();

private:
    std::unique_ptr<Utility::DiskLocker> locker_;
};

}  // namespace Operation
}  // namespace Fdisk
