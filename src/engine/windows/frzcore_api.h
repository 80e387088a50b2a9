// The interface of the maker's raw disk and snapshot library "frzcore.dll":
// its functions and the records they exchange with the caller.
//
// The records are the library's in-memory call format, not data on a disk:
// they travel by pointer into the library and use the machine's own byte
// order and alignment.  The 32-bit build keeps the library's published
// offsets exactly (checked below).  The 64-bit build widens every pointer and
// handle field in place to the machine's pointer size; the fields behind it
// move by the added bytes, and the record size the caller puts into the first
// word grows with them.  The library builds against this same header, so both
// sides agree on the 64-bit layout too.
//
// Every function answers a 32-bit status: 0 success, 0xE0000001..0xE000000D
// the library's own failures; 0x60000006 from the two letter functions is
// success with a change that needs a restart.  Handles are opaque; 0 is none.
#pragma once

#include <cstddef>
#include <cstdint>

#ifdef _WIN32
#define FRZ_CALL __stdcall
#else
#define FRZ_CALL
#endif
// The library itself (and its stand-in) exports the functions.
#if defined(_WIN32) && defined(FRZ_BUILDING_LIBRARY)
#define FRZ_API __declspec(dllexport)
#else
#define FRZ_API
#endif

namespace Frz {

using Status = uint32_t;
using Handle = uintptr_t;   // 32 bits on the 32-bit build

constexpr Status kStatusSuccess = 0;
constexpr Status kStatusNotInitialised = 0xE0000001;
constexpr Status kStatusAlreadyInitialised = 0xE0000002;
constexpr Status kStatusAlreadyStarted = 0xE0000003;
constexpr Status kStatusAlreadyStopped = 0xE0000004;
constexpr Status kStatusIoError = 0xE0000005;
constexpr Status kStatusNotMounted = 0xE0000006;
constexpr Status kStatusAlreadyLocked = 0xE0000007;
constexpr Status kStatusNotLocked = 0xE0000008;
constexpr Status kStatusIncompatible = 0xE0000009;
constexpr Status kStatusTimeout = 0xE000000A;
constexpr Status kStatusNoLetter = 0xE000000B;
constexpr Status kStatusInvalidSession = 0xE000000C;   // unknown or closed handle
constexpr Status kStatusVssError = 0xE000000D;         // from sbLock / sbUnlock: counts as success
constexpr Status kStatusRestartNeeded = 0x60000006;
constexpr Status kStatusNoVolume = 20;                 // sbOpenVolume: no volume at that index
constexpr Status kStatusInvalidParameter = 0xC000000D;   // a bad record size or argument

// ---- library start-up ------------------------------------------------------

struct InitRecord {
    uint32_t size;   // 8
    uint32_t flags;
};
static_assert(sizeof(InitRecord) == 8, "init record");

enum : uint32_t {   // InitRecord::flags
    kInitBase = 0x10,
    kInitEmulationA = 0x20,
    kInitEmulationB = 0x40,
    kInitNative = 0x80,
};

struct LibraryInfo {
    uint32_t size;   // 532
    uint16_t version;
    uint8_t reserved[518];
    uint32_t flagsA;
    uint32_t flagsB;
};
static_assert(sizeof(LibraryInfo) == 532, "library information");
static_assert(offsetof(LibraryInfo, version) == 4, "library version");
static_assert(offsetof(LibraryInfo, flagsA) == 524 && offsetof(LibraryInfo, flagsB) == 528, "library flags");

enum : uint32_t {
    kFlagsAEmulated = 0x2,       // flags A bit 1
    kFlagsAFirstState = 0x4,     // flags A bit 2
    kFlagsANotOnline = 0x1,      // flags A bit 0
    kFlagsBNotNative = 0x1,      // flags B bit 0
};

constexpr uint16_t kVersionWithSecondName = 141;

// ---- notifications -----------------------------------------------------------

enum : uint32_t {   // Notification::type
    kNotifyDisksChanged = 1,
    kNotifyVolumesChanged = 2,
    kNotifyDiskChanged = 4,
    kNotifyVolumesChangedToo = 8,
    kNotifyVolumeChanged = 16,
    kNotifyDiskRange = 64,
    kNotifyTypeMask = 0x5F,
};

// Four-byte packing: the 64-bit range words follow the device word directly.
#pragma pack(push, 4)
struct Notification {
    uint32_t size;   // 520
    uint32_t type;
    uint32_t argument;   // word 8: device or volume number; 1 for a disk range
    union {
        struct {
            uint32_t device;        // word 12
            uint64_t firstSector;   // words 16, 20
            uint64_t sectorCount;   // words 24, 28
        } range;
        char16_t text[254];         // type 16: from offset 12
    } u;
};
#pragma pack(pop)
static_assert(sizeof(Notification) == 520, "notification record");
static_assert(offsetof(Notification, type) == 4 && offsetof(Notification, argument) == 8, "notification words");
static_assert(offsetof(Notification, u) == 12, "notification text");

using NotifyCallback = void(FRZ_CALL*)(const Notification* record);

// ---- drives ------------------------------------------------------------------

enum : uint32_t {   // DriveInfo::flags
    kDriveUsable = 0x1,
    kDriveBiosChs = 0x2,
    kDriveEddA = 0x4,
    kDriveEddB = 0x8,
    kDriveSkip = 0x40,
    kDriveOffline = 0x80,
    kDriveFlag400 = 0x400,
};

struct DriveInfo {
    uint32_t size;   // 1392
    uint32_t reserved1;
    uint64_t sectorCount;
    uint32_t heads;
    uint32_t sectorsPerTrack;
    uint32_t bytesPerSector;
    uint32_t busType;   // 13 and above: unknown
    uint32_t busA, busB, busC;
    char model[256];
    char16_t deviceName[256];
    uint32_t flags;
    uint32_t biosNumber;   // 0x80..0xFF count
    uint8_t biosMaxSector;   // sector number and cylinder bits 8, 9
    uint8_t biosMaxCylinderLow;
    uint8_t biosMaxHead;
    uint8_t eddPrefix[3];
    // The BIOS extended drive parameter table (total sectors at its offset
    // 16, bytes per sector at 24).  The library fills its first 26 bytes, the
    // form every BIOS reports; a caller that keeps the 30-byte form reads the
    // 4 further bytes from behind it.
    uint8_t eddTable[26];
    char16_t secondName[270];   // library version 141 and later
};
static_assert(sizeof(DriveInfo) == 1392, "drive information");
static_assert(offsetof(DriveInfo, sectorCount) == 8 && offsetof(DriveInfo, heads) == 16, "drive geometry");
static_assert(offsetof(DriveInfo, bytesPerSector) == 24 && offsetof(DriveInfo, busType) == 28, "drive sector size");
static_assert(offsetof(DriveInfo, busA) == 32 && offsetof(DriveInfo, model) == 44, "drive bus");
static_assert(offsetof(DriveInfo, deviceName) == 300 && offsetof(DriveInfo, flags) == 812, "drive names");
static_assert(offsetof(DriveInfo, biosNumber) == 816 && offsetof(DriveInfo, biosMaxSector) == 820, "drive BIOS");
static_assert(offsetof(DriveInfo, eddPrefix) == 823 && offsetof(DriveInfo, eddTable) == 826, "drive EDD");
static_assert(offsetof(DriveInfo, secondName) == 852, "drive second name");
constexpr size_t kDriveEddKeptBytes = 33;   // prefix and the 30-byte table

// Fresh MBR request of sbInitializeDrive.
struct InitializeRecord {
    uint32_t size;   // 28
    uint32_t reserved1;
    uint32_t signature;   // random disk signature
    uint32_t reserved[4];
};
static_assert(sizeof(InitializeRecord) == 28, "initialise record");

enum : uint32_t { kLockDriveExclusive = 2 };

// The partition layout sbInvalidateDrive may be told: this header, then
// `count` entries, four for each partition table from the MBR down through
// the extended tables.
struct PartitionLayoutHeader {
    uint32_t count;
    uint32_t reserved;
};
static_assert(sizeof(PartitionLayoutHeader) == 8, "partition layout header");

struct PartitionLayoutEntry {
    uint64_t firstByte;       // 0 for an entry without a partition
    uint64_t byteLength;
    uint32_t relativeStart;   // as the table entry holds it
    uint32_t reserved1;
    uint8_t type;
    uint8_t active;           // 0x80 for the active entry
    uint8_t reserved2;
    uint8_t present;          // 1
    uint32_t reserved3;
};
static_assert(sizeof(PartitionLayoutEntry) == 32, "partition layout entry");
static_assert(offsetof(PartitionLayoutEntry, relativeStart) == 16 && offsetof(PartitionLayoutEntry, type) == 24,
              "partition layout entry fields");

// ---- volumes -------------------------------------------------------------------

// One extent of a volume, as sbGetVolumeInfo lists them.
struct Extent {
    uint32_t drive;   // the library's drive number
    uint32_t reserved;
    uint64_t firstSector;
    uint64_t sectorCount;
};
static_assert(sizeof(Extent) == 24, "volume extent");

enum : uint32_t {   // VolumeInfo::flags
    kVolumeSystem = 0x2,
    kVolumeSnapshotKind = 0x8,
};

#if UINTPTR_MAX > 0xFFFFFFFFu
#pragma pack(push, 4)
#endif
struct VolumeInfo {
    uint32_t size;   // 1080 on the 32-bit build
    uint32_t reserved1;
    uint32_t bytesPerSector;
    uint32_t reserved2;
    uint64_t sectorCount;
    uint8_t reserved3[128];
    char deviceName[256];
    char16_t mountPath[256];   // empty when not mounted
    uint32_t reserved7;
    Extent* extents;           // caller's buffer (second step)
    uint32_t extentBytes;      // 24 per extent
    uint8_t letter;
    uint8_t reserved4[15];
    uint32_t flags;
    uint8_t* uniqueId;         // caller's buffer (second step)
    uint16_t uniqueIdLength;
    uint16_t reserved5;
    uint32_t kind;             // 1: the extents describe a dynamic volume
    uint8_t partitionType[16];
    uint8_t reserved6[100];
};
#if UINTPTR_MAX > 0xFFFFFFFFu
#pragma pack(pop)
#endif
#if UINTPTR_MAX == 0xFFFFFFFFu
static_assert(sizeof(VolumeInfo) == 1080, "volume information");
static_assert(offsetof(VolumeInfo, bytesPerSector) == 8 && offsetof(VolumeInfo, sectorCount) == 16, "volume size");
static_assert(offsetof(VolumeInfo, deviceName) == 152 && offsetof(VolumeInfo, mountPath) == 408, "volume names");
static_assert(offsetof(VolumeInfo, extents) == 924 && offsetof(VolumeInfo, extentBytes) == 928, "volume extents");
static_assert(offsetof(VolumeInfo, letter) == 932 && offsetof(VolumeInfo, flags) == 948, "volume letter");
static_assert(offsetof(VolumeInfo, uniqueId) == 952 && offsetof(VolumeInfo, uniqueIdLength) == 956, "volume id");
static_assert(offsetof(VolumeInfo, kind) == 960 && offsetof(VolumeInfo, partitionType) == 964, "volume kind");
#else
static_assert(sizeof(VolumeInfo) == 1088, "volume information, pointers widened");
static_assert(offsetof(VolumeInfo, extents) == 924 && offsetof(VolumeInfo, extentBytes) == 932, "volume extents");
static_assert(offsetof(VolumeInfo, uniqueId) == 956 && offsetof(VolumeInfo, kind) == 968, "volume id");
#endif

struct VolumeStat {
    uint32_t size;   // 24
    uint32_t reserved1;
    uint64_t writeCounter;
    uint64_t reserved2;
};
static_assert(sizeof(VolumeStat) == 24 && offsetof(VolumeStat, writeCounter) == 8, "volume statistics");

enum : uint32_t {   // sbLockVolume modes
    kLockVolumeExclusive = 1,
    kLockVolumeForWrite = 2,
    kLockVolumeTemporaryRelease = 4,
};

enum : uint32_t { kOpenedFileIdsMode = 2 };

// ---- snapshots -----------------------------------------------------------------

enum : uint32_t {   // sbCreateSnapshotEx flavours
    kSnapshotPlain = 0,
    kSnapshotFlavourLocked = 0x10,
    kSnapshotFlavourStarted = 0x40,
};

// A VSS component entry: two ids and a short text.
struct VssEntry {
    uint8_t writerId[16];
    uint8_t componentId[16];
    char16_t name[16];
};
static_assert(sizeof(VssEntry) == 64, "VSS entry");

struct SnapshotParams {
    uint32_t size;   // 40
    uint32_t reserved[7];
    void* event;   // signalled while the library has data waiting to be preserved
#if UINTPTR_MAX == 0xFFFFFFFFu
    uint32_t reserved2;
#endif
};
static_assert(offsetof(SnapshotParams, event) == 32, "snapshot event");
static_assert(sizeof(SnapshotParams) == 40, "snapshot parameters");

enum : uint32_t { kReadPending = 0x4 };   // ReadInfo::flags, ReadRequest::resultFlags

#if UINTPTR_MAX > 0xFFFFFFFFu
#pragma pack(push, 4)
#endif
struct ReadInfo {
    uint32_t size;   // 32
    uint32_t reserved1;
    uint64_t firstSector;
    uint32_t sectorCount;
    uint32_t flags;
    Handle volume;
#if UINTPTR_MAX == 0xFFFFFFFFu
    uint32_t reserved2;
#endif
};

struct ReadRequest {
    uint32_t size;   // 56
    void* buffer;
    uint32_t byteCount;
#if UINTPTR_MAX == 0xFFFFFFFFu
    uint32_t reserved1;
#endif
    uint64_t firstSector;
    uint32_t sectorCount;
    uint32_t reserved2;
    uint32_t sectorsRead;
    uint32_t resultFlags;
    uint32_t reserved3[2];
    Handle volume;
#if UINTPTR_MAX == 0xFFFFFFFFu
    uint32_t reserved4;
#endif
};

struct BitmapRecord {
    uint32_t size;   // 28
    const uint8_t* bitmap;
    uint32_t firstBlockSector;
    uint32_t sectorsPerBlock;
    uint32_t blockCount;
    uint32_t bitmapBytes;   // (block count + 7) / 8; 0 without a bitmap
    Handle volume;
};
#if UINTPTR_MAX > 0xFFFFFFFFu
#pragma pack(pop)
#endif

#if UINTPTR_MAX == 0xFFFFFFFFu
static_assert(sizeof(ReadInfo) == 32 && offsetof(ReadInfo, flags) == 20 && offsetof(ReadInfo, volume) == 24,
              "read information");
static_assert(sizeof(ReadRequest) == 56 && offsetof(ReadRequest, buffer) == 4 &&
                  offsetof(ReadRequest, byteCount) == 8 && offsetof(ReadRequest, firstSector) == 16 &&
                  offsetof(ReadRequest, sectorCount) == 24 && offsetof(ReadRequest, sectorsRead) == 32 &&
                  offsetof(ReadRequest, resultFlags) == 36 && offsetof(ReadRequest, volume) == 48,
              "read request");
static_assert(sizeof(BitmapRecord) == 28 && offsetof(BitmapRecord, firstBlockSector) == 8 &&
                  offsetof(BitmapRecord, blockCount) == 16 && offsetof(BitmapRecord, bitmapBytes) == 20 &&
                  offsetof(BitmapRecord, volume) == 24,
              "bitmap record");
#else
static_assert(sizeof(ReadInfo) == 32 && offsetof(ReadInfo, volume) == 24, "read information");
static_assert(sizeof(ReadRequest) == 56 && offsetof(ReadRequest, byteCount) == 12 &&
                  offsetof(ReadRequest, firstSector) == 16 && offsetof(ReadRequest, volume) == 48,
              "read request");
static_assert(sizeof(BitmapRecord) == 36 && offsetof(BitmapRecord, firstBlockSector) == 12 &&
                  offsetof(BitmapRecord, volume) == 28,
              "bitmap record");
#endif

}  // namespace Frz

// ---- the functions ---------------------------------------------------------------

extern "C" {
FRZ_API Frz::Status FRZ_CALL sbInitLibEx(Frz::InitRecord* init, Frz::LibraryInfo* info);
FRZ_API Frz::Status FRZ_CALL sbDoneLib();
FRZ_API Frz::Status FRZ_CALL sbSetGlobalFlags(uint32_t flags);
FRZ_API Frz::Status FRZ_CALL sbAddNotification(Frz::NotifyCallback callback, uint32_t typeMask, uint32_t reserved);
FRZ_API Frz::Status FRZ_CALL sbRemoveNotification(Frz::NotifyCallback callback);
FRZ_API Frz::Status FRZ_CALL sbNotify(const Frz::Notification* record);

FRZ_API Frz::Status FRZ_CALL sbGetDrives(uint32_t* count);
FRZ_API Frz::Status FRZ_CALL sbOpenDrive(uint32_t index, Frz::Handle* drive);
FRZ_API Frz::Status FRZ_CALL sbGetDriveInfo(Frz::Handle drive, Frz::DriveInfo* info);
FRZ_API Frz::Status FRZ_CALL sbReadDrive(Frz::Handle drive, uint64_t firstSector, uint32_t sectorCount, void* buffer);
FRZ_API Frz::Status FRZ_CALL sbWriteDrive(Frz::Handle drive, uint64_t firstSector, uint32_t sectorCount,
                                  const void* buffer);
FRZ_API Frz::Status FRZ_CALL sbLockDrive(Frz::Handle drive, uint32_t mode, const char16_t* owner);
FRZ_API Frz::Status FRZ_CALL sbGetLockDriveOwner(Frz::Handle drive, char16_t* buffer, uint32_t* byteSize);
FRZ_API Frz::Status FRZ_CALL sbUnlockDrive(Frz::Handle drive);
FRZ_API Frz::Status FRZ_CALL sbInvalidateDrive(Frz::Handle drive, const void* partitionRecord);
FRZ_API Frz::Status FRZ_CALL sbInitializeDrive(Frz::Handle drive, const Frz::InitializeRecord* record);
FRZ_API Frz::Status FRZ_CALL sbMakeDriveInvisible(Frz::Handle drive);
FRZ_API Frz::Status FRZ_CALL sbSetVolumeLetterEx(Frz::Handle drive, uint64_t firstSector, uint64_t sectorCount,
                                         uint8_t letter);

// Unmovable files: files the library's driver keeps at fixed sectors.  The
// handle is 32 bits on both builds; sectors count from the file system's
// data area.
FRZ_API Frz::Status FRZ_CALL sbCreateUnmovableFile(const char16_t* path, uint32_t mode, uint32_t* handle);
FRZ_API Frz::Status FRZ_CALL sbReadUnmovableFile(uint32_t handle, uint64_t position, uint32_t count, void* buffer,
                                                 uint32_t* done);
FRZ_API Frz::Status FRZ_CALL sbWriteUnmovableFile(uint32_t handle, uint64_t position, uint32_t count,
                                                  const void* buffer, uint32_t* done);
FRZ_API Frz::Status FRZ_CALL sbFlushUnmovableFile(uint32_t handle);
FRZ_API Frz::Status FRZ_CALL sbSetSizeUnmovableFile(uint32_t handle, uint64_t size);
FRZ_API Frz::Status FRZ_CALL sbGetSectorUnmovableFile(uint32_t handle, uint64_t position, uint64_t* sector);
FRZ_API Frz::Status FRZ_CALL sbCloseUnmovableFile(uint32_t handle);
FRZ_API Frz::Status FRZ_CALL sbDeleteUnmovableFile(const char16_t* path);

FRZ_API Frz::Status FRZ_CALL sbGetVolumes(uint32_t* count);
FRZ_API Frz::Status FRZ_CALL sbOpenVolume(uint32_t index, Frz::Handle* volume);
FRZ_API Frz::Status FRZ_CALL sbGetVolumeNumber(const char16_t* path, uint32_t* number);
FRZ_API uint32_t FRZ_CALL sbGetFreeLetters();   // the mask of free letters, bit 0 'A'
FRZ_API Frz::Status FRZ_CALL sbGetVolumeInfo(Frz::Handle volume, Frz::VolumeInfo* info);
FRZ_API Frz::Status FRZ_CALL sbGetVolumeStat(Frz::Handle volume, Frz::VolumeStat* stat);
FRZ_API Frz::Status FRZ_CALL sbGetVolumeOpenedFiles(Frz::Handle volume, uint32_t* byteSize, void* buffer);
FRZ_API Frz::Status FRZ_CALL sbGetVolumeOpenedFileIDs(Frz::Handle volume, uint32_t mode, uint32_t* count, uint64_t* ids);
FRZ_API Frz::Status FRZ_CALL sbCreateVolume(Frz::Handle drive, uint64_t firstSector, uint64_t sectorCount,
                                    uint32_t* volumeNumber, uint8_t flags, uint32_t reserved1, uint32_t reserved2,
                                    Frz::Handle* volume);
FRZ_API Frz::Status FRZ_CALL sbDeleteVolume(Frz::Handle volume);
FRZ_API Frz::Status FRZ_CALL sbExtendVolume(Frz::Handle volume, uint64_t sectorCount);
FRZ_API Frz::Status FRZ_CALL sbLockVolume(Frz::Handle volume, uint32_t mode);
FRZ_API Frz::Status FRZ_CALL sbUnlockVolume(Frz::Handle volume);
FRZ_API Frz::Status FRZ_CALL sbDismountVolume(Frz::Handle volume);
FRZ_API Frz::Status FRZ_CALL sbUnhideVolume(Frz::Handle volume);
FRZ_API Frz::Status FRZ_CALL sbSetVolumeLetter(Frz::Handle volume, uint8_t letter);
FRZ_API Frz::Status FRZ_CALL sbReadVolume(Frz::Handle volume, uint64_t firstSector, uint32_t sectorCount, void* buffer);
FRZ_API Frz::Status FRZ_CALL sbWriteVolume(Frz::Handle volume, uint64_t firstSector, uint32_t sectorCount,
                                   const void* buffer);

FRZ_API Frz::Status FRZ_CALL sbCreateSnapshotEx(Frz::Handle volume, Frz::Handle* snapshot, uint32_t flavour);
FRZ_API Frz::Status FRZ_CALL sbCreateVssSnapshot(Frz::Handle volume, Frz::Handle* snapshot, const Frz::VssEntry* entries,
                                         uint32_t count, uint32_t flavour);
FRZ_API Frz::Status FRZ_CALL sbAddSnapshotVolume(Frz::Handle snapshot, Frz::Handle volume);
FRZ_API Frz::Status FRZ_CALL sbLock(Frz::Handle snapshot);
FRZ_API Frz::Status FRZ_CALL sbStart(Frz::Handle snapshot);
FRZ_API Frz::Status FRZ_CALL sbUnlock(Frz::Handle snapshot);
FRZ_API Frz::Status FRZ_CALL sbGetParams(Frz::Handle snapshot, Frz::SnapshotParams* params);
FRZ_API Frz::Status FRZ_CALL sbSetBitmap(Frz::Handle snapshot, const Frz::BitmapRecord* bitmap);
FRZ_API Frz::Status FRZ_CALL sbGetReadInfo(Frz::Handle snapshot, Frz::ReadInfo* info);
FRZ_API Frz::Status FRZ_CALL sbRead(Frz::Handle snapshot, Frz::ReadRequest* request);
FRZ_API Frz::Status FRZ_CALL sbClose(Frz::Handle handle);
}
