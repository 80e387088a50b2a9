// The sector writes of one change to a group's database, kept so that a
// change that cannot finish leaves every disk as it was.
//
// A disk group of one disk (every converted disk, or one Windows-made disk
// carried alone) has no other copy of its database: a store cut short by a
// failed write would leave slots of the new database under the header of
// the old one.  Readers of the format take every non-empty slot as a record
// and check its count against the VMDB, so no record can be written ahead
// of the header without making the disk unreadable until the header
// follows; and no reader honours a pending state.  The store therefore
// keeps each sector as it was before its first write, and when a write (or
// a read the writes depend on, or the flush) fails, it writes those
// sectors back, newest first, so that the disks hold the old database byte
// for byte.  Nothing is written to the disk for this: the copies live in
// memory for the duration of the change.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <utility>
#include <vector>

#include "common/error.h"

namespace Fdisk {

class LdmDisk;

class LdmSectorWrites {
public:
    LdmSectorWrites() = default;
    LdmSectorWrites(const LdmSectorWrites&) = delete;
    LdmSectorWrites& operator=(const LdmSectorWrites&) = delete;

    // One sector of `disk` as it stands now (what this change wrote, or what
    // the disk holds).  A failed read is 0x109003 with the cause.
    Common::Error Read(LdmDisk& disk, uint64_t sector, uint8_t* out);
    // Writes one sector; the sector's contents before this change are read
    // and kept first.  A sector that already holds `data` is not written.
    // A failed read or write is 0x109003 with the cause; nothing is undone
    // here (see Undo).
    Common::Error Write(LdmDisk& disk, uint64_t sector, const uint8_t* data);
    // Flushes every disk written so far; a failed flush is 0x109003.
    Common::Error Flush();
    // Puts every sector written back as it was (one whose write failed
    // too: it may hold part of that write), the newest first, and
    // flushes; goes on past a failure and returns the first.  The record of
    // the writes is emptied.
    Common::Error Undo();
    // Forgets the writes (the change is complete).
    void Forget();
    // The number of sector writes done (sectors written twice count twice).
    uint32_t WriteCount() const { return writes_; }
    bool Empty() const { return sectors_.empty(); }

private:
    struct Sector {
        LdmDisk* disk;
        uint64_t sector;
        std::array<uint8_t, 512> before;
        std::array<uint8_t, 512> now;
        // A write to it failed: what the sector holds is not known (a
        // write cut short may have landed in part), so it is put back.
        bool unknown = false;
    };
    Sector* Find(const LdmDisk& disk, uint64_t sector);

    std::vector<Sector> sectors_;   // in the order of their first write
    std::map<std::pair<const LdmDisk*, uint64_t>, size_t> index_;   // into sectors_
    uint32_t writes_ = 0;
};

// Undoes the writes of `writes` when `error` is a failure: the result is
// `error`, with the failure to put the old sectors back attached as a cause.
Common::Error UndoOnFailure(LdmSectorWrites& writes, Common::Error error);

// Runs `step` (the partition-table part of a change whose database writes
// are in `writes`): a failure, also one it raises, undoes those writes;
// success keeps them.
template <class Step>
Common::Error KeepWritesIf(LdmSectorWrites& writes, Step&& step) {
    Common::Error error;
    try {
        error = step();
    } catch (const Common::Error& raised) {
        error = raised;
    }
    if (!error.IsEmpty()) return UndoOnFailure(writes, error);
    writes.Forget();
    return error;
}

}  // namespace Fdisk
