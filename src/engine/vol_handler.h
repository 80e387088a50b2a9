// Volume handlers: the counted objects through which a holder's volume is
// opened, locked and read.  The base opens nothing; the platforms and the
// emulated computer derive their own.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "common/error.h"
#include "engine/holder.h"

namespace Fdisk {
class SnapshotVolume;
}

namespace Engine {

class Computer;
class Disk;
class VolHandler;

// The System Restore setting of a handler: a stored 0 or 1 as it is, else
// the platform's answer; false without a handler or an answer.
bool GetHandlerState(VolHandler* handler, uint32_t& state);
// Every handler of the computer's current trees: states 0 to 2 are set as
// given; 3 turns on the handlers still to be asked.
void SetComputerHandlerStates(Computer* computer, uint32_t state);

// Volume kinds as VolGetLocations reports them.
enum VolumeKind : uint32_t {
    kVolumeOrdinary = 0,
    kVolumeDynamic = 1,
    kVolumeLinuxLvm = 2,
    kVolumeLinuxRaid = 3,
};

// System Restore states of a volume.
enum SystemRestoreState : uint32_t {
    kSystemRestoreOff = 0,
    kSystemRestoreOn = 1,
    kSystemRestoreAsk = 2,
    // Given to SetComputerHandlerStates: the handlers still to be asked
    // are turned on.
    kSystemRestoreAskedOn = 3,
};

// Locks counted as taken although the platform refused them.
uint32_t GetForcedLockCount();
uint32_t GetForcedFullLockCount();
void ResetForcedLockCounts();
// Only the full-lock count: a rebuild asks the full locks again, while the
// volumes locked by force stay locked (and still need the restart).
void ResetForcedFullLockCount();

class VolHandler {
public:
    explicit VolHandler(uint32_t initialMode = 0) : mode(initialMode), fullLockWanted((initialMode & 0x2) != 0) {}
    VolHandler(const VolHandler&) = delete;
    VolHandler& operator=(const VolHandler&) = delete;

    void AddRef() { ++references_; }
    // Drops one reference; the last one deletes the handler.
    void Release();
    uint32_t References() const { return references_; }

    virtual Computer* GetComputer() const { return nullptr; }
    // The platform's volume number; 0 when no platform volume is open.
    virtual uint32_t GetDeviceNumber() const { return 0; }
    // Tells the handler the id of the holder it serves.
    virtual Common::Error SetOwnerId(uint32_t id);
    uint32_t GetOwnerId() const { return ownerId_; }
    // Sector I/O relative to the volume's first sector.
    virtual Common::Error OpInt(uint32_t operation, uint64_t sector, void* buffer, uint64_t count);
    // Whether the handler passes its I/O to a disk it was hooked onto
    // instead of a platform volume; every platform handler answers no.
    virtual bool IsHookedKind() const { return false; }
    // Binds the handler to a device range and takes a drive letter.
    virtual Common::Error VolCreate(Disk* device, uint64_t firstSector, uint64_t sectorCount, char letter);
    virtual Common::Error VolDelete();

    uint64_t GetBaseSector() const { return baseSector_; }
    uint64_t GetSectorCount() const { return sectorCount_; }
    uint32_t GetSectorSize() const { return sectorSize_; }
    // The number of the disk the volume lies on (0: none known).
    uint32_t GetNumber() const { return diskNumber_; }
    // The volume's own sector size and count, as the platform reports them.
    void SetSectorGeometry(uint32_t sectorSize, uint64_t sectorCount);
    // The handler becomes a sector view of a range of `device`: its sector
    // size and disk number, `start` as base sector, `length` sectors (the
    // volume's own count when 0).
    void SetView(Disk* device, uint64_t start, uint64_t length);

    // ---- platform volume operations; the base answers what a platform
    // without the operation answers (mostly internal errors) ----------------
    // The platform's device name of the volume; empty when none.
    virtual Common::Error GetDeviceName(std::u16string& name);
    virtual Common::Error VolExtend(uint64_t sectorCount);
    // A copy of the volume's 16-byte GUID; empty when it has none.
    virtual Common::Error VolGetSysGuid(std::vector<uint8_t>& guid);
    virtual Common::Error VolGetLetter(uint8_t& letter);
    // Where the volume's data lies; `kind` a VolumeKind.
    virtual Common::Error VolGetLocations(std::vector<VolumeLocation>& locations, uint32_t& kind);
    // The path where the volume is mounted; null when none.  The text is
    // kept by the handler until the next call.
    virtual Common::Error VolGetPath(const char16_t*& path);
    // The volume's own sector count; 0 when unknown.
    virtual uint64_t GetVolumeSectors() { return 0; }
    virtual Common::Error VolGetWriteCounter(uint64_t& counter);
    virtual Common::Error VolLockFast();
    // `restartNeeded` is set when the change takes effect only after a restart.
    virtual Common::Error VolSetLetter(uint8_t letter, bool& restartNeeded);
    // Switches System Restore for the volume; true when it was switched.
    virtual bool VolSetSystemRestore(bool on) { return false; }
    // The volume's System Restore state; false when it cannot be told.
    virtual bool QueryState(uint32_t& state);
    virtual Common::Error VolAllowMount() { return Common::Error(); }
    virtual bool VolCanSnapshot() { return false; }
    // A new snapshot volume of this volume (the caller owns it); null when none.
    virtual Fdisk::SnapshotVolume* VolCreateSnapshot() { return nullptr; }
    // Creates the platform volume on a device range; `flag` is passed to the
    // platform (the letter wanted).
    virtual Common::Error VolCreateInt(Disk* device, uint64_t firstSector, uint64_t sectorCount, uint8_t flag);
    // Opens the handler over a volume of several disks, described by a
    // dynamic-volume description block: the volume's composite disk
    // replaces the present one, the block's GUID is handed over
    // (VolSetParameters) and the handler is opened over the whole composite
    // disk.  `computer` and `guid` are not used.
    virtual Common::Error VolCreateComposite(Computer* computer, const uint8_t* guid, std::vector<uint8_t>& block);
    // The volume's parameters: its 16-byte GUID, or none.
    virtual Common::Error VolSetParameters(const uint8_t* guid) {
        (void)guid;
        return Common::Error();
    }
    // The composite disk opened by VolCreateComposite; none otherwise.
    Disk* GetCompositeDisk() const { return compositeDisk_.get(); }

    // Whether the medium under the volume refuses writes; the base (and
    // every platform volume that cannot tell) answers no.
    virtual Common::Error IsWriteProtected(bool& writeProtected) {
        writeProtected = false;
        return Common::Error();
    }
    // The platform volume: 0 when none is open.
    virtual uint64_t GetVolumeHandle() const { return 0; }
    virtual Common::Error VolLockFull();
    virtual Common::Error VolTmpUnlock();
    virtual Common::Error VolUnlock() { return Common::Error(); }
    virtual Common::Error VolUmount();
    virtual Common::Error VolGetFlags(uint32_t& flags);
    // The names of the files open on the volume (for the lock question).
    virtual std::vector<std::u16string> VolGetOpenFiles() { return {}; }

    // Takes the access `flags` (write 0x1, write without questions 0x2,
    // temporary unlock 0x8) on the volume, asking the user through the
    // message callback when the platform refuses; `objectId` names the
    // holder in progress reports.
    Common::Error SmartLock(uint32_t flags, uint32_t objectId, bool noProgress);
    Common::Error SmartUnlock(uint32_t flags);

    // Stores the System Restore setting wanted; false when the state is
    // still to be asked and the platform cannot answer.
    bool SetState(uint32_t state);

    // The access flags granted so far (lock protocol).
    uint32_t mode;
    bool doNotAsk = false;
    bool hold = false;
    bool fullLockWanted;
    // The System Restore setting wanted for the volume (SystemRestoreState).
    uint32_t systemRestoreState = kSystemRestoreAsk;

protected:
    virtual ~VolHandler();
    uint64_t baseSector_ = 0;
    uint64_t sectorCount_ = 0;
    uint32_t sectorSize_ = 512;
    uint32_t diskNumber_ = 0;
    std::shared_ptr<Disk> compositeDisk_;

private:
    uint32_t references_ = 1;
    uint32_t ownerId_ = 0;
};

// The placeholder that stands for the volume of a whole-disk scheme (a
// dynamic disk, or a GPT disk) at the root of the disk's table tree: it
// reports a platform volume as open, so the root counts as a volume the
// old model does not own and a write lock on it goes through the lock
// question instead of being granted silently.  It opens nothing itself.
class LdmStubVolHandler : public VolHandler {
public:
    LdmStubVolHandler() : VolHandler(0) {}
    uint64_t GetVolumeHandle() const override { return 1; }

protected:
    ~LdmStubVolHandler() override = default;
};

}  // namespace Engine
