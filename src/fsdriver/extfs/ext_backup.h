// The backup object of one ext file or directory: the records of its
// attribute word, POSIX attributes, extended attributes, data (as backup
// streams, sparse where the file has holes) and times.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "fsdriver/extfs/ext_inode.h"
#include "fsdriver/pumps.h"

namespace FsDriver::extfs {

class ExtfsDriver;

// Record types in the order they are produced.
enum BackupRecordType : uint32_t {
    kRecordEnd = 0,
    kRecordAttributeWord = 1,
    kRecordData = 2,
    kRecordTimes = 5,
    kRecordPosix = 6,
    kRecordXattrs = 7,
};
constexpr uint32_t kBackupSkipData = 0x4;

class ExtfsBackupObject : public BackupObject {
public:
    ExtfsBackupObject(ExtfsDriver& driver, ExtfsInodeRef inode, uint32_t flags);
    // The next piece of the current record (0 when it is complete); raises
    // 0x4000D in a state without a record or on damaged attributes.
    uint32_t Read(void* buffer) override;

private:
    void Advance();
    bool HasXattrs();
    uint32_t ReadPosix(uint8_t* out);
    uint32_t ReadXattrs(uint8_t* out);
    uint32_t ReadData(uint8_t* out);

    ExtfsDriver& driver_;
    ExtfsInodeRef inode_;
    uint32_t flags_;
    uint64_t nextBlock_ = 0;
    uint64_t runEnd_ = 0;
};

}  // namespace FsDriver::extfs
