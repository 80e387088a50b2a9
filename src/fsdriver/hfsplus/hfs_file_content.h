// The data fork of one catalog file: offsets mapped to sectors through the
// fork's extents, bytes moved through the driver's block cache, growth and
// shrinking through the allocation file, and the changed catalog record and
// overflow extents written back at Flush.
#pragma once

#include <cstdint>
#include <set>

#include "fsdriver/hfsplus/hfs_area.h"
#include "fsdriver/hfsplus/hfs_layout.h"

namespace FsDriver::hfsplus {

class HFSPlusDriver;

// HFS+ dates: seconds since 1904-01-01 (UTC here), from and to milliseconds
// since 1970-01-01.
uint32_t MsToHfsUtc(int64_t milliseconds);
// The difference to 1970 is taken as an unsigned 32-bit number: a date before
// 1970 reads as one between 2040 and 2106, and MsToHfsUtc gives it back.
uint64_t HfsToMs(uint32_t seconds);

class FileContent {
public:
    // The fork's extents from the record and the extents overflow file.
    FileContent(HFSPlusDriver& driver, const FileRecord& record);

    uint32_t GetFileId() const { return fileId_; }
    uint64_t GetSize();
    uint64_t GetSectorOfOffset(int64_t offset);
    // Both add what they transferred to `done`.
    void Read(void* buffer, int64_t offset, uint32_t count, uint32_t& done);
    void Write(const void* buffer, int64_t offset, uint32_t count, uint32_t& done);
    void SetSize(int64_t size);
    void SetTimes(int64_t modification, int64_t creation, int64_t access);
    // The 16 bytes of owner, group, flags, mode and special as stored.
    void SetPermissions(const void* data, uint32_t size);
    // The permission bits (low 12) of `mode`; the record keeps its type bits.
    void SetMode(uint16_t mode);
    void SetOwner(uint32_t user, uint32_t group);
    void Flush();
    // A block the caller frees with free(): a 32-bit fragment
    // count, 32 bits of zero, then (64-bit file offset, 64-bit length) pairs;
    // each fragment ends at the end of its run.
    uint8_t* GetAllocationMap(uint64_t offset, uint64_t length);

    const ExtentsDescriptorArray& DataExtents() const { return data_; }
    bool IsModified() const { return modified_; }

private:
    FileRecord ReadRecord(uint32_t code);
    void StoreRecord(const FileRecord& record);
    void RequireWritable();
    void TouchAccessDate();
    void RequireUnlocked();
    SectorArea MapToDiskArea(uint64_t offset);
    SectorArea MapToBlockArea(uint64_t offset);
    void RecordModifiedArea(const SectorArea& area);
    void ZeroRange(uint64_t from, uint64_t to, uint64_t oldSize);

    HFSPlusDriver& driver_;
    uint32_t fileId_;
    ExtentsDescriptorArray data_;
    ExtentsDescriptorArray resource_;
    uint64_t unit_;
    bool modified_ = false;
    bool extentsChanged_ = false;
    std::set<SectorArea> areas_;
};

}  // namespace FsDriver::hfsplus
