// The list through which the old partition model hands its disks to the
// engine core's local computer ("OldDiskList", a std::vector<OldDisk*>),
// and what the computer's rebuild feeds back into those disks.
#pragma once

#include <cstdint>
#include <vector>

#include "fdisk/driver.h"
#include "fdisk/portion.h"
#include "fdisk/stage.h"

namespace Fdisk {

// Stores an empty list.
void ResetOldDiskList(Computer& computer);
// Appends the disk unless it is removed; a disk added twice is listed twice.
void AddOldDisk(Computer& computer, OldDisk* disk);
// Takes every copy of the disk out of the list.
void RemoveOldDisk(Computer& computer, OldDisk* disk);

// 0x42 when the GPT-protected disk `number` carries a member of a dynamic
// volume of the computer's current stage; otherwise `type`.
uint8_t DetectGptLdmDisk(Computer* computer, uint8_t type, uint32_t number);

// After the drivers' refresh: a GPT-protected disk with a dynamic-volume
// member becomes scheme 0x42 over 0xEE; every disk learns whether a driver
// found it corrupted.
void FeedBackToOldDisks(Computer& computer, const std::vector<OldDisk*>& disks);

// Finds the dynamic-disk location among locations.
class LdmDetector : public LocationVisitor {
public:
    explicit LdmDetector(PSPortion::Location& location) { location.Accept(*this); }
    void VisitLdm(LdmLocation& location) override { found = &location; }
    LdmLocation* found = nullptr;
};

namespace Old {
// Tells whether a driver is the dynamic-disk driver; usable as a predicate
// over (driver id, driver) pairs.
class LdmFound : public PSDriverVisitor {
public:
    void VisitLdm(PSDriver&) override { flag = true; }
    template <class Pair>
    bool operator()(const Pair& entry) {
        flag = false;
        if (entry.second) entry.second->Accept(*this);
        return flag;
    }
    bool flag = false;
};
}  // namespace Old

}  // namespace Fdisk
