// One disk as the dynamic-disk engine sees it: the engine disk it reads
// through, its type, its identity from its PRIVHEAD, where its database
// lies and whether that database passed its checks; and its two region
// lists (the part of its public region left to dynamic volumes, and what of
// that no sub-disk uses).
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "common/error.h"
#include "fdisk/driver.h"

namespace Fdisk {

class Disk;
class LdmComputer;
class LdmDgAccess;
class LdmSectorWrites;

enum LdmDiskType : uint32_t {
    kLdmDiskUndetermined = 0,
    kLdmDiskUninitialized = 1,
    kLdmDiskBasic = 2,
    kLdmDiskDynamic = 3,
    kLdmDiskForeign = 4,
    kLdmDiskMissing = 5,
    kLdmDiskStalled = 6,
    kLdmDiskUnsupported = 7,
    kLdmDiskCorrupted = 8,
};

enum LdmDbState : uint32_t {
    kLdmDbValid = 0,
    kLdmDbValidating = 1,
    kLdmDbInconsistent = 2,
    kLdmDbNotValidated = 3,
};

// Classifies one portion of the layer below the dynamic-disk layer: which
// location kind it has, and the location itself.
class LdmLowerLayerVisitor : public LocationVisitor {
public:
    explicit LdmLowerLayerVisitor(const PSPortion& portion);
    void VisitMbr(MbrLocation& location) override { mbr = &location; }
    void VisitGpt(GptLocation& location) override { gpt = &location; }
    void VisitLdm(LdmLocation&) override { ldm = true; }
    void VisitRaw(RawLocation& location) override { raw = &location; }

    PSPortion portion;
    MbrLocation* mbr = nullptr;
    GptLocation* gpt = nullptr;
    RawLocation* raw = nullptr;
    bool ldm = false;
};

// The text LogDiskType writes for a type.
const char* LdmDiskTypeLine(uint32_t type);

struct LdmRegion {
    uint64_t start = 0;
    uint64_t count = 0;
    bool operator==(const LdmRegion& o) const { return start == o.start && count == o.count; }
};
// Regions are added at the front: a list holds them newest first.
using LdmRegionList = std::vector<LdmRegion>;

// Removes [start, start + count) from every region of the list; a range
// that would run past `limit` (the end of the disk) is cut there.
void CutRegion(LdmRegionList& list, uint64_t start, uint64_t count, uint64_t limit = UINT64_MAX);

class LdmDisk {
public:
    // A present disk.
    LdmDisk(Disk* engineDisk, LdmComputer* computer);
    // A member of `group` whose disk is absent: type Dynamic Missing.
    LdmDisk(LdmDgAccess* group, const std::string& diskGuid, uint64_t rid);

    Common::Error ReadSectors(uint64_t sector, void* buffer, uint64_t count);
    Common::Error WriteSectors(uint64_t sector, const void* buffer, uint64_t count);

    Common::Error DetectDiskType();
    Common::Error ReadPrivHead();
    Common::Error ValidateDatabase();
    void LogDiskType() const;

    // Flushes the engine disk's writes; a failure is 0x109003.
    Common::Error Flush();

    // The header updates of a store (ldm_store.cpp), each sector read and
    // written through `writes`: every PRIVHEAD copy gets `timestamp` (0:
    // now) and `sequence`, the TOCBLOCK copies `sequence`, the two KLOG
    // sectors the commit id.  A TOCBLOCK or KLOG place whose sector carries
    // no signature holds none and is left alone.  A failed read or write is
    // the result, at once.
    Common::Error UpdatePrivHeadTimestamp(LdmSectorWrites& writes, uint64_t timestamp, uint64_t sequence);
    Common::Error UpdateTocSequence(LdmSectorWrites& writes, uint64_t sequence);
    Common::Error UpdateKlog(LdmSectorWrites& writes, uint64_t commitId);
    // Both KLOG sectors with state 0 and no commit id (after a new
    // database has been stored).
    Common::Error ClearKlog(LdmSectorWrites& writes);

    // The disk's type; a disk not classified yet is read first
    // (DetectDiskType).
    uint32_t GetState();

    // Where PRIVHEAD copy `index` lies.
    uint64_t GetPrivHeadSector(uint8_t index) const;
    // The engine disk's id, or the disk's own id when it has none.
    uint32_t GetDiskId() const;
    uint64_t GetSectorCount() const;

    void CalculatePartitionalSpace();
    void GetLdmFreeSpaces();
    uint64_t GetTotalFreeSpace() const;
    // The smallest free region of at least `wanted` sectors, else the
    // largest; with a window (start or length not 0; length 0: no end) only
    // regions overlapping it take part, and they are trimmed to it in the
    // list itself (GetLdmFreeSpaces rebuilds the list).  nullptr when no
    // region takes part.
    const LdmRegion* FindFreeSpace(uint64_t wanted, uint64_t windowStart, uint64_t windowLength);

    Disk* engineDisk = nullptr;
    LdmComputer* computer = nullptr;
    LdmDgAccess* group = nullptr;
    uint64_t rid = 0;
    std::string name;                // the disk record's name
    uint32_t type = kLdmDiskUndetermined;
    std::string diskGuid, hostGuid, groupGuid, groupName;
    bool isGpt = false;
    uint64_t privateStart = 0, privateLength = 0;
    uint64_t publicStart = 0, publicLength = 0;
    uint32_t dbState = kLdmDbNotValidated;
    uint64_t vmdbTimestamp = 0;
    uint64_t configStart = 0, configSize = 0;
    uint64_t logStart = 0, logSize = 0;
    bool hasPrivHead = false;
    std::array<uint8_t, 512> privHead{};   // the end-of-region copy
    uint64_t privHeadCopy2 = 0, privHeadCopy3 = 0, firstPrivHead = 0;
    LdmRegionList partitionalArea;
    LdmRegionList freeSpaces;
    bool mark = false;
    std::array<uint8_t, 16> vdsId{};      // the service's disk id once bound; zero otherwise
    bool inService = false;               // listed by the Windows dynamic-disk service

private:
    void ProbeMbr();
    void ProbeGpt();

    uint32_t ownId_;
};

}  // namespace Fdisk
