// The file-system parameters of a volume as its file-system object reports
// them; the queries of the command interface answer the file-system codes
// from this record.
#pragma once

#include <cstdint>

#include "common/error.h"

namespace DaApi {

constexpr uint32_t kLabelChars = 256;
constexpr uint32_t kSerialBytes = 16;
constexpr uint32_t kKindDataBytes = 128;

enum ParameterFlag : uint32_t {
    kParamFat12 = 0x1,  // the FAT file system is FAT12
};

struct PartitionParameters {
    uint32_t sectorSize = 0;
    uint64_t start = 0;
    uint64_t length = 0;
    uint32_t fsKind = 0;
    Common::Error error;
    uint32_t warnings = 0;
    uint64_t fsSize = 0;
    uint32_t sectorsPerBlock = 0;
    uint64_t blocks = 0;
    uint64_t blocksFree = 0;
    uint32_t bootValue = 0;
    uint32_t optionWord = 0;
    uint32_t fatValue = 0;
    uint32_t fatCount = 0;
    uint32_t rootEntries16 = 0;
    uint32_t rootUsed = 0;
    uint32_t inode = 0;
    uint64_t inodes = 0;
    uint32_t inodeBytes = 0;
    char16_t label[kLabelChars] = {};
    uint8_t serial[kSerialBytes] = {};
    uint32_t checkResult = 0;
    uint64_t useful = 0;
    uint64_t blocksBad = 0;
    uint64_t inodesFree = 0;
    uint64_t files = 0;
    uint64_t dirs = 0;
    uint64_t linksHard = 0;
    uint64_t linksSym = 0;
    uint64_t devsBlock = 0;
    uint64_t devsChar = 0;
    uint64_t sockets = 0;
    uint64_t fifos = 0;
    uint64_t journal = 0;
    uint64_t safeShrinkSize = 0;
    // What the queries do not name of the resizer's kind-specific record:
    // its eighth kind value and its kind bytes (an ext volume's data blocks
    // in use and its minimum, a FAT volume's cluster demand), carried so
    // that a layout made from this record knows what the file system holds.
    uint64_t kindValueLast = 0;
    uint8_t kindData[kKindDataBytes] = {};
    uint32_t flags = 0;   // ParameterFlag
    int32_t diskNumber = 0;  // the engine disk the record describes; 0 none
};

}  // namespace DaApi
