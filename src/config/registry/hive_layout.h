// The records of a registry hive file.
//
// A hive file is a 4096-byte base block followed by hive bins; every number
// is little-endian.  Words that name another part of the hive are hive
// offsets, counted from the end of the base block.  A bin is a multiple of
// 4096 bytes and holds cells; a cell begins with a signed 32-bit size
// (negative while allocated) and its content follows.
#pragma once

#include <cstddef>
#include <cstdint>

#include "common/layout.h"

namespace Common::Hive {

using Layout::Le16;
using Layout::Le32;
using Layout::Le64;

constexpr uint32_t kBaseBlockSize = 4096;
constexpr uint32_t kPageSize = 4096;
// Offset from a cell reference to its content in the file: the base block
// and the cell's size field.
constexpr uint64_t kCellContentBias = kBaseBlockSize + 4;
// A reference above this names no cell; 0xFFFFFFFF is the usual "none".
constexpr uint64_t kLastReference = 0x80000000;
constexpr uint32_t kNoCell = 0xFFFFFFFF;

// Signatures as stored (first byte first).
constexpr uint32_t kRegfSignature = 0x66676572;   // "regf"
constexpr uint32_t kHbinSignature = 0x6E696268;   // "hbin"
constexpr uint32_t kOwnBinTag = 0x61626D73;       // "smba": a bin this system made
constexpr uint16_t kKeyNodeSignature = 0x6B6E;    // "nk"
constexpr uint16_t kValueNodeSignature = 0x6B76;  // "vk"
constexpr uint16_t kSecuritySignature = 0x6B73;   // "sk"
constexpr uint16_t kFastLeafSignature = 0x666C;   // "lf": node and four-character hint
constexpr uint16_t kHashLeafSignature = 0x686C;   // "lh": node and name hash
constexpr uint16_t kIndexLeafSignature = 0x696C;  // "li": node only
constexpr uint16_t kIndexRootSignature = 0x6972;  // "ri": sub-lists
constexpr uint16_t kBigDataSignature = 0x6264;    // "db": value data in segments

struct BaseBlock {
    Le32 signature;
    Le32 primarySequence;
    Le32 secondarySequence;
    Le64 lastWritten;       // FILETIME
    Le32 majorVersion;
    Le32 minorVersion;
    Le32 fileType;
    Le32 fileFormat;
    Le32 rootCell;
    Le32 binsDataSize;
    uint8_t kept[464];      // clustering factor, file name, reserved
    Le32 checksum;
    uint8_t remainder[3584];
};
static_assert(sizeof(BaseBlock) == kBaseBlockSize);
static_assert(offsetof(BaseBlock, lastWritten) == 0x0C);
static_assert(offsetof(BaseBlock, minorVersion) == 0x18);
static_assert(offsetof(BaseBlock, rootCell) == 0x24);
static_assert(offsetof(BaseBlock, binsDataSize) == 0x28);
static_assert(offsetof(BaseBlock, checksum) == 0x1FC);

struct BinHeader {
    Le32 signature;
    Le32 offset;            // hive offset of this bin
    Le32 size;
    Le32 reserved1;
    Le32 reserved2;
    Le32 fillOffset;        // first unallocated byte, from the bin start (own bins)
    Le32 tag;               // "smba" in own bins
    Le32 sizeAgain;
};
static_assert(sizeof(BinHeader) == 32);
static_assert(offsetof(BinHeader, fillOffset) == 0x14);
static_assert(offsetof(BinHeader, tag) == 0x18);

// Key node content ("nk"), the fixed part before the name.
struct KeyNode {
    Le16 signature;
    Le16 flags;
    Le64 lastWritten;
    Le32 spare;
    Le32 parent;
    Le32 subkeyCount;
    Le32 volatileSubkeyCount;
    Le32 subkeyList;
    Le32 volatileSubkeyList;
    Le32 valueCount;
    Le32 valueList;
    Le32 security;
    Le32 className;
    Le32 largestSubkeyName;
    Le32 largestClassName;
    Le32 largestValueName;
    Le32 largestValueData;
    Le32 workVariable;
    Le16 nameLength;
    Le16 classNameLength;
};
static_assert(sizeof(KeyNode) == 76);
static_assert(offsetof(KeyNode, parent) == 0x10);
static_assert(offsetof(KeyNode, subkeyCount) == 0x14);
static_assert(offsetof(KeyNode, subkeyList) == 0x1C);
static_assert(offsetof(KeyNode, valueCount) == 0x24);
static_assert(offsetof(KeyNode, valueList) == 0x28);
static_assert(offsetof(KeyNode, security) == 0x2C);
static_assert(offsetof(KeyNode, largestSubkeyName) == 0x34);
static_assert(offsetof(KeyNode, largestValueName) == 0x3C);
static_assert(offsetof(KeyNode, nameLength) == 0x48);
constexpr uint16_t kKeyNameOneByte = 0x20;
// A key node is read as the fixed part and the first four name bytes.
constexpr uint32_t kKeyNodeReadSize = sizeof(KeyNode) + 4;

// Value node content ("vk"), the fixed part before the name.
struct ValueNode {
    Le16 signature;
    Le16 nameLength;
    Le32 dataSize;          // top bit: the data (at most 4 bytes) sits in `data`
    Le32 data;              // data cell, or the inline bytes
    Le32 type;
    Le16 flags;
    Le16 spare;
};
static_assert(sizeof(ValueNode) == 20);
static_assert(offsetof(ValueNode, dataSize) == 0x04);
static_assert(offsetof(ValueNode, type) == 0x0C);
static_assert(offsetof(ValueNode, flags) == 0x10);
constexpr uint16_t kValueNameOneByte = 0x0001;
constexpr uint32_t kInlineDataFlag = 0x80000000;
// A value node is read as the fixed part and the first four name bytes.
constexpr uint32_t kValueNodeReadSize = sizeof(ValueNode) + 4;

// The header of a subkey list; elements follow.
struct ListHeader {
    Le16 signature;
    Le16 count;
};
static_assert(sizeof(ListHeader) == 4);

// An element of an "lf" or "lh" list.
struct HashElement {
    Le32 node;
    Le32 hintOrHash;        // "lf": four name bytes; "lh": the name hash
};
static_assert(sizeof(HashElement) == 8);

// An element of an "li" list (a node) or of an "ri" list (a sub-list).
struct IndexElement {
    Le32 cell;
};
static_assert(sizeof(IndexElement) == 4);

// Security cell ("sk"), the fixed part before the descriptor.
struct SecurityCell {
    Le16 signature;
    Le16 reserved;
    Le32 next;
    Le32 previous;
    Le32 referenceCount;
    Le32 descriptorSize;
};
static_assert(sizeof(SecurityCell) == 20);
static_assert(offsetof(SecurityCell, referenceCount) == 0x0C);

// Big data record ("db"): value data longer than one cell holds, in hives of
// minor version 4 and later, split over segments named by a list cell.
struct BigDataRecord {
    Le16 signature;
    Le16 segmentCount;
    Le32 segmentList;
};
static_assert(sizeof(BigDataRecord) == 8);
// The most data one cell carries in those hives, and so one segment.
constexpr uint32_t kMaxCellData = 16344;

}  // namespace Common::Hive
