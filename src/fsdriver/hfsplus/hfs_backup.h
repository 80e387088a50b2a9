// Backup of HFS+ files, folders and symbolic links: each entry is a chain of
// items, each producing one record or one part of a record kind's stream,
// read in order by the framework's backup loop.
//
//   regular file (a hard link: its inode)  1 attributes, 4 data fork, 6 POSIX, 5 times, 7 extended
//   folder                                 1 attributes, 6 POSIX, 5 times, 7 extended
//   symbolic link                          1 attributes, 6 POSIX with the target, 5 times, 7 extended
//   device, FIFO or socket                 1 attributes, 6 POSIX with the device numbers, 5 times, 7
//
// The kind-7 stream is "com.apple.FinderInfo" (32 bytes), then for every
// entry but a folder "com.apple.ResourceFork" (the resource fork's bytes),
// then each extended attribute of the attributes file; each is a header
// (u16 name length, u64 value length as two u32 halves, the UTF-8 name and a
// zero byte when the name is not empty) followed by the value.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "fsdriver/hfsplus/hfs_area.h"
#include "fsdriver/hfsplus/hfs_layout.h"
#include "fsdriver/pumps.h"

namespace FsDriver::hfsplus {

class HFSPlusDriver;

class HFSPlusBackupedItem : public BackupObject {
public:
    // The next piece of the current record; the item is finished when its
    // recordType is 0.
    uint32_t Read(void* buffer) override = 0;
};

// An item whose whole payload is ready at construction.
class HFSPlusBackupPayload : public HFSPlusBackupedItem {
public:
    HFSPlusBackupPayload(uint32_t kind, std::vector<uint8_t> payload);
    uint32_t Read(void* buffer) override;

private:
    std::vector<uint8_t> payload_;
};

// Kind 1: 0x10 for a folder record, 0 for a file record.
std::unique_ptr<HFSPlusBackupedItem> MakeBackupAttributes(const std::vector<uint8_t>& record);
// Kind 5: modification and creation times in ms since 1970.
std::unique_ptr<HFSPlusBackupedItem> MakeBackupFileTimes(const std::vector<uint8_t>& record);
// Kind 6: length, kind code, owner, group, mode; a device record adds major
// and minor, a symbolic link its target (UTF-16, at most 1024 bytes).
std::unique_ptr<HFSPlusBackupedItem> MakeBackupPosixAttributes(const std::vector<uint8_t>& record);
std::unique_ptr<HFSPlusBackupedItem> MakeBackupSymlinkTarget(const std::vector<uint8_t>& record,
                                                             const std::u16string& target);
std::unique_ptr<HFSPlusBackupedItem> MakeBackupDeviceContent(const std::vector<uint8_t>& record);
// Kind 7: an extended attribute's header (names of 128 bytes or more: 0x40019).
std::unique_ptr<HFSPlusBackupedItem> MakeBackupAttributeHeader(const std::string& name, uint64_t valueLength);
// Kind 7: the 32 bytes of Finder info, as stored.
std::unique_ptr<HFSPlusBackupedItem> MakeBackupFinderInfo(const std::vector<uint8_t>& record);

// The bytes of one fork, read from the volume in pieces of at most 64 KiB,
// each from one extent and starting at a block boundary of the fork.
class HFSPlusBackupExtentsArray : public HFSPlusBackupedItem {
public:
    // The data fork (kind 4; finished under flag 4), the resource fork
    // (kind 7) of a file record, and a fork-stored extended attribute (kind 7).
    static std::unique_ptr<HFSPlusBackupExtentsArray> DataFork(const std::vector<uint8_t>& record,
                                                               HFSPlusDriver& driver, uint32_t flags);
    static std::unique_ptr<HFSPlusBackupExtentsArray> ResourceFork(const std::vector<uint8_t>& record,
                                                                   HFSPlusDriver& driver, uint32_t flags);
    static std::unique_ptr<HFSPlusBackupExtentsArray> AttributeFork(uint32_t fileId, const std::u16string& name,
                                                                    const ForkData& fork, HFSPlusDriver& driver,
                                                                    uint32_t flags);
    uint32_t Read(void* buffer) override;

private:
    HFSPlusBackupExtentsArray(const ForkData& fork, HFSPlusDriver& driver, uint32_t flags);
    void RequireComplete(uint32_t totalBlocks);

    HFSPlusDriver& driver_;
    ExtentsDescriptorArray extents_;
    uint64_t logicalSize_ = 0;
    uint32_t blockSize_ = 0;
    uint64_t blocksRead_ = 0;
};

// Items read one after the other; its fields mirror the current item's.
class HFSPlusBackupComposite : public HFSPlusBackupedItem {
public:
    HFSPlusBackupComposite() { recordType = 0; }
    void AddItem(std::unique_ptr<HFSPlusBackupedItem> item);
    uint32_t Read(void* buffer) override;

private:
    void Settle();
    std::vector<std::unique_ptr<HFSPlusBackupedItem>> items_;
    size_t current_ = 0;
};

// The backup object of the catalog entry `id` (a hard link: its inode, as a
// regular file); 0x40019 for a record that is neither file nor folder.
std::unique_ptr<BackupObject> CreateHfsBackupObject(HFSPlusDriver& driver, uint32_t id, uint32_t flags);

}  // namespace FsDriver::hfsplus
