// Volume handlers: the counted objects through which a holder's volume is
// opened, locked and read.  The base opens nothing; the platforms and the
// emulated computer derive their own.
#pragma once

#include <cstdint>

#include "common/error.h"

namespace Engine {

class Computer;
class Disk;

class VolHandler {
public:
    VolHandler() = default;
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

    uint64_t GetBaseSector() const { return baseSector_; }
    uint64_t GetSectorCount() const { return sectorCount_; }

    // Access mode word (lock protocol); 2 at construction.
    uint32_t mode = 2;

protected:
    virtual ~VolHandler() = default;
    uint64_t baseSector_ = 0;
    uint64_t sectorCount_ = 0;

private:
    uint32_t references_ = 1;
    uint32_t ownerId_ = 0;
};

}  // namespace Engine
