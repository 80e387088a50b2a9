// The state of the raw-disk library stand-in: image files served as the
// machine's drives, the volumes found on them, handles, locks, letters,
// notifications and snapshots.  One lock guards everything; calls into the
// caller's notification callback happen on the stand-in's own thread, never
// under that lock.
//
// Settings, under HKLM\Software\WztStandins\frzcore (read by sbInitLibEx):
//   Log (text)               the call log: one line per call, and the path the
//                            library was loaded from; none when missing
//   Version (dword)          library version, 141 when missing
//   FlagsA, FlagsB (dword)   library flags; 0 (native) when missing
//   LetterStatus (dword)     what the letter functions answer on success
//                            (0x60000006: success, restart needed)
//   RefusedFlavours (dword)  snapshot flavours (0x40, 0x10) refused at creation
//   FreeLetters (dword)      letters volumes may take, bit 0 'A'; D..Z by default
//   SystemLetter (text)      the letter of the system volume, "C" by default
//   MountPaths (dword)       0: volumes with a letter are reported without a
//                            mount path, as when no drive of the system leads
//                            to them (under Wine nothing mounts the images, so
//                            "D:\" would name another folder or none); 1 (by
//                            default): "X:\" of their letter
//   Drives\<n> (keys 0, 1, ... without gaps), each with
//     Image (text)           the image file; a drive without one is skipped
//     ReadOnly, SectorSize (512), BiosNumber (0x80 + n; 0 for none), Heads
//     (255), SectorsPerTrack (63), Flags (0x1), BiosChs (3 bytes), Edd
//     (dword, non-zero: the extended table), Model, BusType, BusA, BusB,
//     BusC, SecondName, LockedBy (an owner holding the drive's lock from the
//     start), OwnerSize (the byte size reported for the lock's owner, filled
//     with that many bytes of whole units and no terminator; the owner's
//     true size when missing), UniqueIdLength (bytes of the volumes' unique
//     ids, 24), FailWriteFirst and FailWriteCount (dwords: writes of the
//     drive or its volumes touching that sector range fail as device
//     errors; none when the count is missing or 0), FailReadFirst and
//     FailReadCount (the same for reads: an unreadable range of the drive,
//     for the library's own look at its tables too).
// Drives are numbered from 1 (key 0 is drive 1) in sbOpenDrive, volume
// extents and notifications.
// There are never any real disks: no setting, no drives.
#pragma once

#include <windows.h>

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "engine/windows/frzcore_api.h"
#include "partition_reader.h"

namespace FrzStandin {

constexpr uint32_t kOwnerSizeUnset = 0xFFFFFFFFu;

struct DriveSettings {
    std::wstring image;
    bool readOnly = false;
    // Writes touching sectors [failWriteFirst, failWriteFirst +
    // failWriteCount) fail as device errors (count 0: none).
    uint32_t failWriteFirst = 0, failWriteCount = 0;
    // Reads touching sectors [failReadFirst, failReadFirst + failReadCount)
    // fail as device errors (count 0: none).
    uint32_t failReadFirst = 0, failReadCount = 0;
    uint32_t sectorSize = 512;
    uint32_t biosNumber = 0;   // 0: none
    uint32_t heads = 255;
    uint32_t sectorsPerTrack = 63;
    uint32_t flags = Frz::kDriveUsable;
    bool hasBiosChs = false;
    uint8_t biosChs[3] = {};
    bool edd = false;
    std::string model;
    uint32_t busType = 0, busA = 0, busB = 0, busC = 0;
    std::wstring secondName;
    std::wstring foreignLockOwner;   // pre-locked for another owner
    uint32_t ownerSize = kOwnerSizeUnset;
    uint32_t uniqueIdLength = 24;    // bytes of the volumes' unique ids (at least the 16-byte GUID's tail)
};

struct Drive {
    DriveSettings settings;
    HANDLE file = INVALID_HANDLE_VALUE;
    uint64_t sectorCount = 0;
    uint32_t flags = 0;
    Frz::Handle lockedBy = 0;   // 0: free; kForeignOwner: locked by someone else
    std::wstring lockOwner;
};

struct Volume {
    bool present = false;
    uint32_t drive = 0;
    uint64_t firstSector = 0;
    uint64_t sectorCount = 0;
    FoundPartition partition;
    char letter = 0;
    bool mounted = true;
    bool hidden = false;
    uint32_t lockMode = 0;       // 1 exclusive, 2 for writing; 0 none
    Frz::Handle lockedBy = 0;
    uint64_t writeCounter = 0;
};

enum class HandleKind { Drive, Volume, Snapshot };

struct HandleEntry {
    HandleKind kind;
    uint32_t index;   // drive index, volume number or snapshot id
};

struct SnapshotMember {
    uint32_t volume = 0;           // volume number
    Frz::Handle volumeHandle = 0;  // the caller's handle, as read records name it
    uint32_t firstBlockSector = 0, sectorsPerBlock = 0, blockCount = 0;
    std::vector<uint8_t> bitmap;   // empty: every block counts
    bool hasBitmap = false;
    // Old data of the sectors written since the start, by first sector.
    std::map<uint64_t, std::vector<uint8_t>> preserved;
};

struct PendingRun {
    size_t member = 0;
    uint64_t firstSector = 0;   // volume-relative
    uint32_t sectorCount = 0;
    bool handedOut = false;
};

struct Snapshot {
    uint32_t flavour = 0;
    bool locked = false;
    bool started = false;
    std::vector<SnapshotMember> members;
    HANDLE event = nullptr;              // signalled while a run waits
    HANDLE handedOut = nullptr;          // signalled when sbRead gave a run out
    std::vector<PendingRun> pending;
};

struct Callback {
    Frz::NotifyCallback function;
    uint32_t mask;
};

class State {
public:
    static State& Get();

    CRITICAL_SECTION lock;
    bool initialised = false;
    uint16_t version = 141;
    uint32_t flagsA = 0, flagsB = 0;
    uint32_t globalFlags = 0;
    uint32_t letterStatus = 0;
    uint32_t refusedFlavours = 0;
    char systemLetter = 'C';
    bool mountPaths = true;
    uint32_t freeLetterMask = 0x03FFFFF8;   // D..Z
    std::vector<Drive> drives;
    std::vector<Volume> volumes;            // volume number n at index n - 1
    std::map<Frz::Handle, HandleEntry> handles;
    Frz::Handle nextHandle = 0x100;
    std::map<uint32_t, Snapshot> snapshots;
    uint32_t nextSnapshot = 1;
    std::vector<Callback> callbacks;

    // Settings, drives and volumes; a failure leaves no drives.
    void Load();
    void Unload();
    Frz::Handle NewHandle(HandleKind kind, uint32_t index);
    HandleEntry* Find(Frz::Handle handle, HandleKind kind);
    // Re-reads the tables of a drive; true when its volumes changed.
    bool Rescan(uint32_t drive);
    uint32_t FreeLetters() const;
    bool ReadSectors(uint32_t drive, uint64_t first, uint32_t count, void* buffer);
    bool WriteSectors(uint32_t drive, uint64_t first, uint32_t count, const void* buffer);

private:
    State();
};

constexpr Frz::Handle kForeignOwner = ~Frz::Handle(0);

// One line of the call log: the function, its arguments, its status.
void LogCall(const char* function, const std::string& arguments, uint32_t status);
void LogLine(const std::string& line);
std::string Hex(uint64_t value);
// An address as the log writes it.
inline std::string Ptr(const void* p) { return Hex(reinterpret_cast<uintptr_t>(p)); }
// The status every export answers a parameter it cannot take with.
inline constexpr Frz::Status kInvalidParameter = Frz::kStatusInvalidParameter;
std::string Narrow(const std::wstring& text);

// Notifications: queued and delivered on the stand-in's thread.
void QueueNotification(const Frz::Notification& record);
void WaitForDelivery();   // returns once no callback runs
void StopNotifications();

// Snapshots: a write about to change sectors of a started snapshot's volume
// waits here until the old data has been handed out.  Called without the lock.
void PreserveBeforeWrite(uint32_t drive, uint64_t first, uint32_t count);
void CloseSnapshot(uint32_t id);

// Takes and leaves the state lock.
class Guard {
public:
    Guard() { EnterCriticalSection(&State::Get().lock); }
    ~Guard() { LeaveCriticalSection(&State::Get().lock); }
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
};

}  // namespace FrzStandin
