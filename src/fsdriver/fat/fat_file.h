// The data of one FAT file entry over its cluster chain, with a cache of
// the physically contiguous run of the chain around the current position.
#pragma once

#include <cstdint>

#include "fsdriver/fat/fat_directory.h"

namespace FsDriver::Fat {

class FATFile : public FileObject {
public:
    // Refuses (0x40007) a deleted, directory or label entry.
    FATFile(FATDirectory& directory, uint32_t entryIndex);
    ~FATFile() override;

    uint64_t GetSize() override { return size_; }
    uint64_t GetSectorOfOffset(uint64_t offset) override;
    void Read(void* buffer, int64_t offset, uint32_t count, uint32_t& done) override;
    void Write(const void* buffer, int64_t offset, uint32_t count, uint32_t& done) override;
    void SetSize(int64_t size) override;
    void SetTimes(int64_t write, int64_t creation, int64_t access) override;
    void Flush() override;
    void Control(void* request) override;

    void SetEntryIndex(uint32_t index) { entryIndex_ = index; }
    uint32_t EntryIndex() const { return entryIndex_; }
    // Makes the first clusters covering `length` bytes consecutive.
    void MakeContiguous(int64_t length);

private:
    DirEntry& Entry();
    uint32_t LogicalEnd() const { return runStart_ + (runEnd_ - runFirst_); }
    void ResetRun();
    // Brings the run cache to logical cluster k; false when the chain ends
    // before it.
    bool Reach(uint32_t k);
    uint32_t Physical(uint32_t k) const;
    // With logical cluster k reached, takes into the run cache the clusters
    // that follow it on the disk, up to the one holding byte end - 1.
    void ExtendRun(uint32_t k, uint64_t end);
    // The clusters one size change appended: where the chain ended before
    // (0 = the file had none) and the first one added.
    struct Appended {
        uint32_t previousLast = 0;
        uint32_t previousValue = 0;
        uint32_t first = 0;
    };
    // Physical cluster of k, appending clusters where the chain ends.
    uint32_t EnsureCluster(uint32_t k, Appended* appended = nullptr);
    // Gives back the clusters a failed size change appended.
    void Unappend(const Appended& appended);
    uint64_t MaxSize() const;

    uint32_t entryIndex_;
    ReferencePtr<FATDirectory> directory_;
    FATDriver& fat_;
    uint32_t size_ = 0;
    uint32_t runStart_ = 0;
    uint32_t runFirst_ = 0;
    uint32_t runEnd_ = 0;
    uint32_t nextCluster_ = 0;
    bool modified_ = false;
};

}  // namespace FsDriver::Fat
