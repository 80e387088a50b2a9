// What the command interface knows of the file system in one sector range
// of one disk beyond the life of the parameter blocks: the parameters the
// last mount read, how far the range is mounted, the identity of the file
// system seen last, and the writes an open for writing left pending.  The
// engine's rebuilds make the blocks and their file-system objects anew for
// the same ranges; the records stay until their range is rewritten.
//
// Every record sits in one process-wide list (main thread only).  A record
// is attached to the holder it was made for until the engine rebuilds its
// holders; only detached records are found again by their range.
#pragma once

#include <cstdint>

#include "common/error.h"
#include "da_api/seams/partition_parameters.h"

namespace Engine {
class Disk;
class Holder;
}  // namespace Engine

namespace DaApi {

// How far a range is mounted.
enum FsRegionMount : uint32_t {
    kRegionNotMounted = 0,
    kRegionMountedReadOnly = 1,
    kRegionMountedWritable = 2,     // or opened
    kRegionOpenedWithWriteFlag = 3,  // opened, the parameters' write flag set
};

// The record's flags since the last clear.
enum FsRegionFlag : uint32_t {
    kRegionOpened = 0x1,
    kRegionOpenedForWriting = 0x4,
};

// The flags of an open and of the reopen check.
enum FsRegionOpenFlag : uint32_t {
    kRegionReportQuietly = 0x2,    // open: no error report
    kRegionCheckAnyDisk = 0x4,     // reopen check: also on disks not opened for access
    kRegionOpenForWriting = 0x8,   // open: writing is needed
    kRegionStoreIdentity = 0x10,   // reopen check: store the identity found
    kRegionWriteAgain = 0x20,      // open: writing when the record was opened for writing before
};

// The interface's open flag that makes opens read-only unless they ask.
constexpr uint32_t kInterfaceOpensReadOnly = 0x2000;
// The code an open never reports: the volume is already held elsewhere.
constexpr uint32_t kRegionErrorNotReported = 0x70022;
// The holder's geometry as it gives it, copied whole between records.
struct FsRegionGeometry {
    uint32_t diskNumber = 0;
    uint32_t pairs[9][2] = {{127, 0}, {127, 0}, {127, 0}, {127, 0}, {127, 0},
                            {127, 0}, {127, 0}, {127, 0}, {127, 0}};
    uint32_t values[3] = {0xFFFF, 0xFFFF, 0xFFFF};
};

struct FsRegionRecord {
    // The key: the disk object and the range; the parameters as the last
    // mount read them, the error included.
    Engine::Disk* disk = nullptr;
    uint64_t start = 0;
    uint64_t length = 0;
    PartitionParameters parameters;
    uint64_t identity = 0;
    FsRegionGeometry geometry;
    uint32_t mountLevel = kRegionNotMounted;  // FsRegionMount
    const Engine::Holder* holder = nullptr;  // null: detached
    uint32_t flags = 0;                      // FsRegionFlag
    uint64_t pendingIdentity = 0;            // waiting to be stored; 0 none
    void* clientData = nullptr;
    // The kind derived from the holder's partition type; its high word is
    // all ones until a holder sets it.
    uint64_t derivedKind = 0;
    // An open for writing left writes the volume has not seen yet.
    bool writesPending = false;
};

// What the records ask of the rest of the program; each slot may be empty.
struct FsRegionHooks {
    // Reads the file system of the record's range into its parameters with
    // a query form of the resizer layer (8 detection, 9 the writable read,
    // 0x18 the raw read for writing).  Empty: the resizer layer's query.
    Common::Error (*query)(FsRegionRecord& record, uint32_t form) = nullptr;
    // The identity of the file system of the record's holder; false when
    // the holder's volume cannot tell.  Empty: no identity is known.
    bool (*identity)(const FsRegionRecord& record, uint64_t& identity) = nullptr;
    // The mount hook of the computer of the holder's disk: true when it took
    // the mount (mode 1 read-only, 2 writable, 6 opened on a writable disk).
    bool (*mountHook)(FsRegionRecord& record, uint32_t mode) = nullptr;
};
void SetFsRegionHooks(const FsRegionHooks& hooks);

// The interface's settings the records follow.
struct FsRegionSettings {
    bool fileSystemsWritable = true;  // clear: every mount is read-only
    bool identityLocked = false;      // pending identities are kept as they are
    uint32_t openFlags = 0;           // the interface's open flags
    uint32_t openCount = 0;           // the opens counted against the total
    uint32_t openTotal = 0;
};
FsRegionSettings& RegionSettings();

// The list.
FsRegionRecord* FirstFsRegion();
FsRegionRecord* NextFsRegion(const FsRegionRecord* record);
uint32_t FsRegionCount();
bool IsFsRegion(const FsRegionRecord* record);

// The first detached record of `disk` starting at `start` whose length is at
// most `length`; an attached record is never found.
FsRegionRecord* FindFsRegion(const Engine::Disk* disk, uint64_t start, uint64_t length);
FsRegionRecord* FindFsRegionForHolder(const Engine::Holder& holder);
// The first record of `disk` that meets the range: its start is at most the
// range's last sector and it ends no more than two sectors before the range
// (unsigned arithmetic: a range of length 0 at 0 meets every record).
FsRegionRecord* FindOverlappingFsRegion(const Engine::Disk* disk, uint64_t start, uint64_t length);

// The record of `holder` (or of the given range when `disk` is set), made
// when none is found; a new record reads the holder's geometry and kind and
// is mounted read-only (a failure stays in its parameters).  With
// `writable` a record that needs it is mounted writable.  Null without a
// holder and without a disk.
FsRegionRecord* GetOrCreateFsRegion(const Engine::Holder* holder, void* clientData, bool writable,
                                    Engine::Disk* disk = nullptr, uint64_t start = 0, uint64_t length = 0);
// Finds the holder's record: true when there is none, or when `writable`
// is set and the record needs a writable mount.
bool LookupFsRegion(const Engine::Holder& holder, bool writable, FsRegionRecord*& record);

// Deletes every record of `disk` that meets the range.
void DropOverlappingFsRegions(const Engine::Disk* disk, uint64_t start, uint64_t length);
void DropDetachedFsRegions();
void DetachAllFsRegions();
void ClearFsRegionOpenFlags();
void CopyFsRegionGeometry(const FsRegionRecord& from, FsRegionRecord& to);
// Forgets every record; done when the interface closes its disks.
void ForgetFsRegions();

// Whether the record is mounted writable when asked for it: no error, a
// known kind other than the ones whose resizers read them themselves, and
// not yet mounted writable.
bool NeedsWritableMount(const FsRegionRecord& record);
// Mounts the record (read-only or writable); the error stays in the record.
void MountFsRegion(FsRegionRecord& record, bool writable);
// Whether the record has to be opened again (FsRegionOpenFlag bits).
bool FsRegionNeedsReopen(FsRegionRecord& record, uint32_t flags);
// Opens the file system of the record for the parameter block; the error is
// reported (unless quiet or 0x70022) and returned.
Common::Error OpenFsRegion(FsRegionRecord& record, uint32_t flags);
void ForgetPendingIdentity(FsRegionRecord& record);
void RefreshPendingIdentity(FsRegionRecord& record);

// The pending writes of a range, kept in its detached record.
struct FsRegion {
    Engine::Disk* disk = nullptr;
    uint64_t start = 0;
    uint64_t length = 0;
};
bool RegionWritesPending(const FsRegion& region);
void SetRegionWritesPending(const FsRegion& region, bool pending);

}  // namespace DaApi
