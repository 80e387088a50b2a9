// Volume handlers: the counted objects through which a holder's volume is
// opened, locked and read.  The base opens nothing; the platforms and the
// emulated computer derive their own.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "common/error.h"
#include "engine/holder.h"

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

// Locks counted as taken although the platform refused them.
uint32_t GetForcedLockCount();
uint32_t GetForcedFullLockCount();
void ResetForcedLockCounts();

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
    // Binds the handler to a device range and takes a drive letter.
    virtual Common::Error VolCreate(Disk* device, uint64_t firstSector, uint64_t sectorCount, char letter);
    virtual Common::Error VolDelete();
    // Gives the volume a drive letter; `restart` tells whether the system
    // takes it only after a restart.  The base has nothing to change.
    virtual Common::Error VolSetLetter(char letter, bool& restart) {
        (void)letter;
        restart = false;
        return Common::Error();
    }

    // The drive letter the platform gives the volume ('C'..'Z', or 0); the
    // base has no platform to ask.
    virtual Common::Error VolGetLetter(char& letter);
    // The handler becomes a view of `length` sectors of `disk` from `start`.
    void SetView(Disk* disk, uint64_t start, uint64_t length);
    uint32_t GetViewDiskNumber() const { return viewDiskNumber_; }

    uint64_t GetBaseSector() const { return baseSector_; }
    uint64_t GetSectorCount() const { return sectorCount_; }

    // The platform volume: 0 when none is open.
    virtual uint64_t GetVolumeHandle() const { return 0; }
    virtual Common::Error VolLockFull();
    virtual Common::Error VolTmpUnlock();
    virtual Common::Error VolUnlock() { return Common::Error(); }
    virtual Common::Error VolUmount();
    virtual Common::Error VolGetFlags(uint32_t& flags);
    virtual std::vector<std::u16string> VolGetOpenFiles() { return {}; }
    // Where the volume's data lies; `kind` 2 is a Linux LVM volume, 3 a
    // Linux software RAID, 0 anything else.  The base has no extents.
    virtual Common::Error VolGetLocations(std::vector<VolumeLocation>& locations, uint32_t& kind) {
        locations.clear();
        kind = 0;
        return Common::Error();
    }

    // Takes the access `flags` (write 0x1, write without questions 0x2,
    // temporary unlock 0x8) on the volume, asking the user through the
    // message callback when the platform refuses; `objectId` names the
    // holder in progress reports.
    Common::Error SmartLock(uint32_t flags, uint32_t objectId, bool noProgress);
    Common::Error SmartUnlock(uint32_t flags);

    // System Restore on the volume: the setting wanted (0 off, 1 on, 2 to be
    // asked of the platform).  The platform answers the present setting.
    enum SystemRestoreState : uint32_t { kSystemRestoreOff = 0, kSystemRestoreOn = 1, kSystemRestoreAsk = 2, kSystemRestoreAskedOn = 3 };
    virtual bool QueryState(uint32_t& state) {
        state = kSystemRestoreOff;
        return false;
    }
    // False when the state is still to be asked and the platform cannot answer.
    bool SetState(uint32_t state);
    uint32_t systemRestoreState = kSystemRestoreAsk;

    // The access flags granted so far (lock protocol).
    uint32_t mode;
    bool doNotAsk = false;
    bool hold = false;
    bool fullLockWanted;

protected:
    virtual ~VolHandler();
    uint64_t baseSector_ = 0;
    uint64_t sectorCount_ = 0;
    uint32_t viewDiskNumber_ = 0;

private:
    uint32_t references_ = 1;
    uint32_t ownerId_ = 0;
};

}  // namespace Engine
