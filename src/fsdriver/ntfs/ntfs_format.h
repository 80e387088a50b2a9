// NTFS on-disk constants and little-endian field access over raw buffers.
// Every offset that comes from the volume is checked by the caller against
// the buffer it points into before these accessors are used.
#pragma once

#include <chrono>
#include <cstdint>
#include <cstring>
#include <string>

namespace FsDriver::Ntfs {

inline uint16_t Get16(const uint8_t* p) { return uint16_t(p[0] | p[1] << 8); }
inline uint32_t Get32(const uint8_t* p) { return uint32_t(Get16(p)) | uint32_t(Get16(p + 2)) << 16; }
inline uint64_t Get64(const uint8_t* p) { return uint64_t(Get32(p)) | uint64_t(Get32(p + 4)) << 32; }
inline void Put16(uint8_t* p, uint16_t v) { p[0] = uint8_t(v); p[1] = uint8_t(v >> 8); }
inline void Put32(uint8_t* p, uint32_t v) { Put16(p, uint16_t(v)); Put16(p + 2, uint16_t(v >> 16)); }
inline void Put64(uint8_t* p, uint64_t v) { Put32(p, uint32_t(v)); Put32(p + 4, uint32_t(v >> 32)); }

inline uint64_t Align8(uint64_t x) { return (x + 7) & ~uint64_t(7); }

// Attribute types.
constexpr uint32_t kAttrStandardInformation = 0x10;
constexpr uint32_t kAttrAttributeList = 0x20;
constexpr uint32_t kAttrFileName = 0x30;
constexpr uint32_t kAttrObjectId = 0x40;
constexpr uint32_t kAttrSecurityDescriptor = 0x50;
constexpr uint32_t kAttrVolumeName = 0x60;
constexpr uint32_t kAttrVolumeInformation = 0x70;
constexpr uint32_t kAttrData = 0x80;
constexpr uint32_t kAttrIndexRoot = 0x90;
constexpr uint32_t kAttrIndexAllocation = 0xA0;
constexpr uint32_t kAttrBitmap = 0xB0;
constexpr uint32_t kAttrReparsePoint = 0xC0;
constexpr uint32_t kAttrEnd = 0xFFFFFFFF;

// Attribute header flags (u16 at 0x0C).
constexpr uint16_t kAttrFlagCompressionMask = 0x00FF;
constexpr uint16_t kAttrFlagEncrypted = 0x4000;
constexpr uint16_t kAttrFlagSparse = 0x8000;
// A compression unit is at most 64 KiB (LZNT1 units of 16 clusters of
// 4 KiB, or as many bytes in smaller clusters).
constexpr uint64_t kMaxCompressionUnitBytes = 0x10000;
inline bool IsCompressionUnitAllowed(uint8_t exponent, uint64_t clusterSize) {
    return exponent < 16 && (clusterSize << exponent) <= kMaxCompressionUnitBytes;
}

// File record header.
constexpr uint16_t kRecordInUse = 0x01;
constexpr uint16_t kRecordDirectory = 0x02;
constexpr uint16_t kRecordMinimumUsaOffset = 0x2A;
constexpr uint16_t kIndexBlockMinimumUsaOffset = 0x28;

// Well-known record numbers.
constexpr uint64_t kRecordMft = 0;
constexpr uint64_t kRecordMftMirror = 1;
constexpr uint64_t kRecordLogFile = 2;
constexpr uint64_t kRecordVolume = 3;
constexpr uint64_t kRecordAttrDef = 4;
constexpr uint64_t kRecordRoot = 5;
constexpr uint64_t kRecordBitmap = 6;
constexpr uint64_t kRecordSecure = 9;
constexpr uint64_t kRecordUpcase = 10;
constexpr uint64_t kRecordExtend = 11;
constexpr uint64_t kFirstUserRecord = 16;

// FILE_NAME value.
constexpr uint32_t kFileNameHeader = 66;
constexpr uint8_t kNamespacePosix = 0;
constexpr uint8_t kNamespaceWin32 = 1;
constexpr uint8_t kNamespaceDos = 2;
constexpr uint8_t kNamespaceWin32AndDos = 3;
constexpr uint32_t kFileNameFlagDirectory = 0x10000000;
constexpr uint32_t kFileAttributeSparse = 0x200;
constexpr uint32_t kFileAttributeReparsePoint = 0x400;
constexpr uint32_t kFileAttributeCompressed = 0x800;

// Reparse tags.
constexpr uint32_t kReparseTagMountPoint = 0xA0000003;
constexpr uint32_t kReparseTagSymlink = 0xA000000C;
constexpr uint32_t kReparseNameSurrogate = 0x20000000;

// Index entry flags.
constexpr uint16_t kIndexEntryHasChild = 1;
constexpr uint16_t kIndexEntryEnd = 2;

// Time: 100-ns units since 1601 against milliseconds since 1970.
constexpr uint64_t kNtfsEpochOffset = 116444736000000000ull;
inline int64_t NtfsTimeToMillis(uint64_t t) { return int64_t((t - kNtfsEpochOffset) / 10000); }
inline uint64_t MillisToNtfsTime(int64_t ms) { return uint64_t(ms) * 10000 + kNtfsEpochOffset; }
// The system clock in milliseconds since 1970 (UTC).
inline int64_t NowMillis() {
    using namespace std::chrono;
    return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

inline uint64_t RecordNumberOf(uint64_t reference) { return reference & 0xFFFFFFFFull; }

// An attribute list entry: 26 bytes, then the name; stored lengths are
// rounded up to 8.
constexpr uint32_t kListEntryHeader = 26;
// The stored length of the list entry naming the attribute at `header`.
inline uint32_t ListEntryLength(const uint8_t* header) { return uint32_t(Align8(kListEntryHeader + 2u * header[9])); }

// The name of a FILE_NAME value (caller checked kFileNameHeader + 2 x length).
inline std::u16string FileNameOf(const uint8_t* value) {
    const uint8_t length = value[64];
    std::u16string name(length, u'\0');
    for (uint32_t i = 0; i < length; ++i) name[i] = char16_t(Get16(value + kFileNameHeader + 2 * i));
    return name;
}

}  // namespace FsDriver::Ntfs
