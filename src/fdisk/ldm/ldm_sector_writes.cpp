// Keeps the old and the present contents of each sector a database change writes, so that the
// change can be taken back. Write fetches the old contents on first touch and passes new data to
// the disk at once; Read answers from the kept copy where there is one. A change ends with Forget
// on success, or with Undo, usually through UndoOnFailure, on failure; both leave the object empty
// for the next change.
#define WZT_SOURCE_ID 0x5D1C0350

#include "fdisk/ldm/ldm_sector_writes.h"

#include <algorithm>
#include <cstring>

#include "fdisk/fdisk_error.h"
#include "fdisk/ldm/ldm_disk.h"
#include "fdisk/ldm/ldm_log.h"

namespace Fdisk {

LdmSectorWrites::Sector* LdmSectorWrites::Find(const LdmDisk& disk, uint64_t sector) {
    auto it = index_.find({&disk, sector});
    return it == index_.end() ? nullptr : &sectors_[it->second];
}

Common::Error LdmSectorWrites::Read(LdmDisk& disk, uint64_t sector, uint8_t* out) {
    if (const Sector* known = Find(disk, sector)) {
        std::memcpy(out, known->now.data(), known->now.size());
        return Common::Error();
    }
    Common::Error e = disk.ReadSectors(sector, out, 1);
    if (e.IsEmpty()) return e;
    return WithCause(Ldm::Error(WZT_SITE(1), kErrLdmIo), e);
}

Common::Error LdmSectorWrites::Write(LdmDisk& disk, uint64_t sector, const uint8_t* data) {
    Sector* known = Find(disk, sector);
    if (!known) {
        Sector fresh;
        fresh.disk = &disk;
        fresh.sector = sector;
        Common::Error e = disk.ReadSectors(sector, fresh.before.data(), 1);
        if (!e.IsEmpty()) return WithCause(Ldm::Error(WZT_SITE(2), kErrLdmIo), e);
        fresh.now = fresh.before;
        // The index holds positions rather than pointers, because push_back may move the sectors.
        // The size before the push is the new entry's position.
        index_[{&disk, sector}] = sectors_.size();
        sectors_.push_back(fresh);
        known = &sectors_.back();
    }
    // After a failed write the kept copy may differ from the disk, so even equal data must be
    // written again.
    if (!known->unknown && std::memcmp(known->now.data(), data, known->now.size()) == 0) return Common::Error();
    Common::Error e = disk.WriteSectors(sector, data, 1);
    if (!e.IsEmpty()) {
        known->unknown = true;
        return WithCause(Ldm::Error(WZT_SITE(3), kErrLdmIo), e);
    }
    known->unknown = false;
    std::memcpy(known->now.data(), data, known->now.size());
    ++writes_;
    return Common::Error();
}

Common::Error LdmSectorWrites::Flush() {
    std::vector<LdmDisk*> done;
    for (const Sector& s : sectors_) {
        if (std::find(done.begin(), done.end(), s.disk) != done.end()) continue;
        done.push_back(s.disk);
        Common::Error e = s.disk->Flush();
        if (!e.IsEmpty()) return e;
    }
    return Common::Error();
}

Common::Error LdmSectorWrites::Undo() {
    Common::Error first;
    for (auto s = sectors_.rbegin(); s != sectors_.rend(); ++s) {
        if (s->now == s->before && !s->unknown) continue;
        Common::Error e = s->disk->WriteSectors(s->sector, s->before.data(), 1);
        if (e.IsEmpty()) {
            s->now = s->before;
            s->unknown = false;
            continue;
        }
        LdmLog("Undo: sector %llx could not be put back", static_cast<unsigned long long>(s->sector));
        if (first.IsEmpty()) first = WithCause(Ldm::Error(WZT_SITE(4), kErrLdmIo), e);
    }
    // Flush walks sectors_, so it must run before Forget empties it. It runs even after a failed
    // write-back, for the sake of the sectors that were put back.
    Common::Error flushed = Flush();
    if (first.IsEmpty()) first = flushed;
    Forget();
    return first;
}

void LdmSectorWrites::Forget() {
    sectors_.clear();
    index_.clear();
    writes_ = 0;
}

Common::Error UndoOnFailure(LdmSectorWrites& writes, Common::Error error) {
    if (error.IsEmpty()) return error;
    Common::Error undone = writes.Undo();
    if (!undone.IsEmpty()) {
        LdmLog("The old database could not be put back in full");
        error.AddCause(undone);
    }
    return error;
}

}  // namespace Fdisk
