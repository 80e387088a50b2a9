// The NTFS log file ($LogFile, record 2) as far as the driver touches it:
// finding, checking, unprotecting, protecting and writing its restart
// pages.  The log is never replayed.
#pragma once

#include <cstdint>
#include <vector>

#include "fsdriver/ntfs/mft.h"

namespace FsDriver::Ntfs {

class Attribute;

bool ValidateRestartPageHeader(const uint8_t* page, uint64_t offset);
bool ValidateRestartArea(const uint8_t* page);
bool ValidateClientLists(const uint8_t* page, bool firstSectorOnly);
bool ApplyLogUpdateSequence(uint8_t* page, uint32_t size);
bool RemoveLogUpdateSequence(uint8_t* page, uint32_t size, uint32_t minimumOffset);

class LogFile {
public:
    explicit LogFile(NTFSDriver& driver);
    // A restart page at `offset` or beyond (0, 512, 1024, 2048, ... from 0;
    // offset, 2 x offset, ... otherwise): the page in memory form and where
    // it lies; false when none is found.
    bool ReadRestartPage(std::vector<uint8_t>& page, uint64_t& offset);
    // Protects a copy of a checked page and writes it at `offset`.
    bool WriteRestartPage(const std::vector<uint8_t>& page, uint64_t offset);

private:
    uint32_t ReadAt(uint64_t offset, uint32_t count, uint8_t* out);

    RecordHolder record_;
    Attribute* data_ = nullptr;
};

// Restart-page fields the driver reads.
constexpr uint32_t kLogTagRestart = 0x52545352;   // "RSTR"
constexpr uint32_t kLogTagRecord = 0x44524352;    // "RCRD"
constexpr uint32_t kLogTagCheck = 0x444B4843;     // "CHKD"
constexpr uint32_t kLogMinimumUsaOffset = 30;
constexpr uint32_t kLogClientSize = 160;
constexpr uint16_t kLogNoClient = 0xFFFF;
constexpr uint16_t kRestartAreaClean = 0x0002;

// The restart area's client array offset.
uint32_t ClientArrayOffset(const uint8_t* page);

}  // namespace FsDriver::Ntfs
