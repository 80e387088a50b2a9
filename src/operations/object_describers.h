// Short texts for the command interface's current selection, as reports,
// progress texts and log lines show them: a partition's name (its drive
// letter, or disk and partition numbers), device-style names, the text of a
// partition type byte and the name of a file-system code.
//
// With an object id (not 0) a describer first opens a `DaSession` and
// selects the partition with that 64-bit id, and closes the session before
// it returns; with 0 it describes what is selected now.
#pragma once

#include <cstdint>

#include "processor/string.h"

namespace DaProcessor {

enum DescribeKind : uint32_t {
    kDescribeName = 0,         // the partition's name (as `DaDescribePartition`)
    kDescribeDiskAndNumber = 1,   // "d(<BIOS disk>)p(<number>)"
    kDescribeSystemName = 2,   // the system's device name, e.g. "hdb3"
};

// Appends the description of `kind`; false for a kind it does not know.
bool DaDescribeObject(Processor::String& text, uint32_t kind, uint64_t objectId);
// The text becomes the drive letter with ":" or "<disk>-<number>"; true.
bool DaDescribePartition(Processor::String& text, uint64_t objectId);
// The partition's drive letter from 'A' to 'Z'; 0 otherwise.
char16_t DaDriveLetter(uint64_t objectId);
// The text becomes "0x" and the byte in upper-case hexadecimal, followed
// by the type's name in parentheses when it has one.
Processor::String& DaFormatPartitionType(Processor::String& text, uint8_t type);
// The type's display name, or the catalog's "Unknown".
void DaPartitionTypeName(Processor::String& text, uint8_t type);
// The catalog name of a file-system code; FAT12 or FAT16 by `fatWidth`.
const char16_t* DaFileSystemName(uint32_t code, uint32_t fatWidth);

}  // namespace DaProcessor
