// The library's snapshot functions: copy-on-write views of volumes.
//
// Once a snapshot is started, a write that would change a block of a member
// volume (a block the member's bitmap marks as used, or any sector when it set
// no bitmap) first keeps the old data, reports it as a pending run through the
// snapshot's event and sbGetReadInfo, and waits until the caller has taken
// that run with sbRead (result flag 0x4).  Reads through the snapshot give the
// data as it was at the start.
#include <algorithm>
#include <cstring>

#include "standin_state.h"

using namespace FrzStandin;
using Frz::Handle;
using Frz::Status;

namespace {

// How long a write waits for the caller to take the old data before it goes
// ahead anyway and says so in the log: a caller without a reader thread
// would otherwise hang the writer for good.
constexpr DWORD kHandOutWaitMs = 60000;

// Goes from handle to id to map entry. A handle whose snapshot has already been erased gives null
// like an unknown one. The pointer leads into the shared state, so callers use it only while their
// Guard lives.
Snapshot* FindSnapshot(State& s, Handle handle, uint32_t* id = nullptr) {
    HandleEntry* entry = s.Find(handle, HandleKind::Snapshot);
    if (!entry) return nullptr;
    auto found = s.snapshots.find(entry->index);
    if (found == s.snapshots.end()) return nullptr;
    if (id) *id = entry->index;
    return &found->second;
}

// Volume numbers count from 1, so number n is volumes[n - 1] and 0 is rejected. The number is
// written only on success; a volume no longer present counts as a bad handle.
const Volume* VolumeOfHandle(State& s, Handle handle, uint32_t* number) {
    HandleEntry* entry = s.Find(handle, HandleKind::Volume);
    if (!entry || entry->index == 0 || entry->index > s.volumes.size()) return nullptr;
    const Volume& v = s.volumes[entry->index - 1];
    if (!v.present) return nullptr;
    *number = entry->index;
    return &v;
}

// Shared by both create functions. The first failing check decides the status, and *snapshot is
// written only on success. The new snapshot has one member and is not started, so writes do not
// yet preserve anything for it.
Status Create(const char* function, Handle volume, Handle* snapshot, uint32_t flavour) {
    Guard guard;
    State& s = State::Get();
    uint32_t number = 0;
    Status status = !s.initialised ? Frz::kStatusNotInitialised
                    : !VolumeOfHandle(s, volume, &number) ? Frz::kStatusInvalidSession
                    : !snapshot ? kInvalidParameter : 0;
    // One bit in common with refusedFlavours is enough to refuse the request.
    if (status == 0 && (flavour & s.refusedFlavours)) status = Frz::kStatusVssError;
    if (status == 0) {
        const uint32_t id = s.nextSnapshot++;
        Snapshot& snap = s.snapshots[id];
        snap.flavour = flavour;
        // Manual reset: it stays signalled while runs are pending, until sbRead finds none left
        // and clears it.
        snap.event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
        // The opposite direction: sbRead sets it to wake writers waiting in PreserveBeforeWrite.
        snap.handedOut = CreateEventW(nullptr, TRUE, FALSE, nullptr);
        SnapshotMember member;
        member.volume = number;
        member.volumeHandle = volume;
        snap.members.push_back(member);
        *snapshot = s.NewHandle(HandleKind::Snapshot, id);
    }
    LogCall(function, Hex(volume) + ", " + Hex(flavour) + (status == 0 ? " -> " + Hex(*snapshot) : ""), status);
    return status;
}

// Without bitmap data every block counts as used, the cautious answer. Blocks past blockCount
// count as unused. Bits run from the lowest up: block 10 is bit 2 of byte 1.
bool BlockUsed(const SnapshotMember& m, uint64_t block) {
    if (!m.hasBitmap || m.bitmap.empty()) return true;
    if (block >= m.blockCount) return false;
    return (m.bitmap[size_t(block / 8)] >> (block % 8)) & 1;
}

}  // namespace

namespace FrzStandin {

// Must run before the sectors are overwritten, as it reads the old data from the drive itself. The
// first part copies and queues the old data under the Guard; the second waits without holding it,
// because sbRead needs the Guard to take the runs. For the same reason the caller must not hold it
// either.
void PreserveBeforeWrite(uint32_t drive, uint64_t first, uint32_t count) {
    std::vector<uint32_t> waitingOn;
    {
        Guard guard;
        State& s = State::Get();
        for (auto& [id, snap] : s.snapshots) {
            if (!snap.started) continue;
            bool added = false;
            for (size_t index = 0; index < snap.members.size(); ++index) {
                SnapshotMember& m = snap.members[index];
                const Volume& v = s.volumes[m.volume - 1];
                if (!v.present || v.drive != drive) continue;
                // Clips the write to the volume in drive sectors; the loop below then counts from
                // the volume's start, as the bitmap and the pending runs do.
                const uint64_t begin = std::max(first, v.firstSector);
                const uint64_t end = std::min(first + count, v.firstSector + v.sectorCount);
                if (begin >= end) continue;
                // The unit of preservation: one block inside the block grid,
                // one sector before it.
                const uint64_t per = m.sectorsPerBlock ? m.sectorsPerBlock : 1;
                // Walks the write unit by unit. With the grid starting at 100 and 8 sectors per
                // block, a write to sectors 98 to 117 touches the units 98, 99, 100-107, 108-115
                // and 116-123.
                for (uint64_t sector = begin - v.firstSector; sector < end - v.firstSector;) {
                    uint64_t unitFirst = sector, unitCount = 1;
                    bool used = true;
                    if (m.hasBitmap && sector >= m.firstBlockSector) {
                        const uint64_t block = (sector - m.firstBlockSector) / per;
                        // Goes back to the start of the block, so a write into its middle still
                        // saves the whole block: sector 110 in that grid gives unit 108.
                        unitFirst = m.firstBlockSector + block * per;
                        // The last block may reach past the end of the volume and is cut there.
                        unitCount = std::min<uint64_t>(per, v.sectorCount - unitFirst);
                        used = BlockUsed(m, block);
                    }
                    sector = unitFirst + unitCount;
                    // Only the first write to a unit after the start saves it. Saving again would
                    // replace the start's data with newer data. A unit already saved queues no
                    // second run either.
                    if (!used || m.preserved.count(unitFirst)) continue;
                    const uint32_t size = s.drives[drive].settings.sectorSize;
                    std::vector<uint8_t> old(size_t(unitCount) * size);
                    if (!s.ReadSectors(drive, v.firstSector + unitFirst, uint32_t(unitCount), old.data())) continue;
                    m.preserved[unitFirst] = std::move(old);
                    // Refers to the member by index, which holds because members are only
                    // appended.
                    snap.pending.push_back(PendingRun{index, unitFirst, uint32_t(unitCount), false});
                    added = true;
                }
            }
            if (added) {
                SetEvent(snap.event);
                waitingOn.push_back(id);
            }
        }
    }
    // One start time serves all snapshots in the list, so the limit covers the whole wait and not
    // each snapshot. The unsigned subtraction stays right when the tick count wraps.
    const DWORD started = GetTickCount();
    for (uint32_t id : waitingOn) {
        for (;;) {
            HANDLE handedOut = nullptr;
            {
                Guard guard;
                // Looked up anew by id on each turn, since the snapshot may be closed while no
                // Guard is held; the wait for it then ends.
                auto found = State::Get().snapshots.find(id);
                if (found == State::Get().snapshots.end()) break;
                bool open = false;
                // Looks at the snapshot's whole list, so this write also waits for runs queued by
                // other writes.
                for (const PendingRun& r : found->second.pending) open |= !r.handedOut;
                if (!open) break;
                handedOut = found->second.handedOut;
                // Reset under the same Guard as the check above. A read that takes a run after the
                // Guard is released sets the event again, so its signal is not wiped out by this
                // reset.
                ResetEvent(handedOut);
            }
            if (GetTickCount() - started > kHandOutWaitMs) {
                LogLine("write went ahead: snapshot " + std::to_string(id) + " did not take its old data");
                break;
            }
            // The short timeout makes the loop check the list and the deadline again even if
            // another writer has reset the event in the meantime.
            WaitForSingleObject(handedOut, 100);
        }
    }
}

// Ends a snapshot by id; an unknown id does nothing. Erasing the entry also drops its saved data
// and pending runs, so a writer's next lookup finds no snapshot and stops waiting.
void CloseSnapshot(uint32_t id) {
    Guard guard;
    State& s = State::Get();
    auto found = s.snapshots.find(id);
    if (found == s.snapshots.end()) return;
    SetEvent(found->second.handedOut);   // writers waiting on it go ahead
    CloseHandle(found->second.event);
    CloseHandle(found->second.handedOut);
    s.snapshots.erase(found);
}

}  // namespace FrzStandin

extern "C" {

Status FRZ_CALL sbCreateSnapshotEx(Handle volume, Handle* snapshot, uint32_t flavour) {
    return Create("sbCreateSnapshotEx", volume, snapshot, flavour);
}

// The entries are only written to the log and have no effect on the snapshot. They are logged
// before creation, so they show up even when that fails.
Status FRZ_CALL sbCreateVssSnapshot(Handle volume, Handle* snapshot, const Frz::VssEntry* entries, uint32_t count,
                                    uint32_t flavour) {
    LogLine("sbCreateVssSnapshot: " + std::to_string(count) + " component entries at " + Ptr(entries));
    // Each entry as it arrived: its first id byte, its second id byte and
    // its text (at most the field's 16 units).
    for (uint32_t i = 0; entries && i < count && i < 64; ++i) {
        std::string name;
        for (char16_t unit : entries[i].name) {
            if (!unit) break;
            name += unit < 0x80 ? char(unit) : '?';
        }
        LogLine("vss entry " + std::to_string(entries[i].writerId[0]) + " " + std::to_string(entries[i].componentId[0]) +
                " " + name);
    }
    return Create("sbCreateVssSnapshot", volume, snapshot, flavour);
}

// A volume can join only before the start: earlier writes to a late one would have gone by without
// being preserved.
Status FRZ_CALL sbAddSnapshotVolume(Handle snapshot, Handle volume) {
    Guard guard;
    State& s = State::Get();
    Snapshot* snap = FindSnapshot(s, snapshot);
    uint32_t number = 0;
    Status status = !snap ? Frz::kStatusInvalidSession : !VolumeOfHandle(s, volume, &number) ? Frz::kStatusInvalidSession : 0;
    if (status == 0 && snap->started) status = Frz::kStatusAlreadyStarted;
    if (status == 0) {
        SnapshotMember member;
        member.volume = number;
        member.volumeHandle = volume;
        snap->members.push_back(member);
    }
    LogCall("sbAddSnapshotVolume", Hex(snapshot) + ", " + Hex(volume), status);
    return status;
}

// A second lock fails but leaves the snapshot locked, so one sbUnlock is enough afterwards.
Status FRZ_CALL sbLock(Handle snapshot) {
    Guard guard;
    Snapshot* snap = FindSnapshot(State::Get(), snapshot);
    Status status = !snap ? Frz::kStatusInvalidSession : snap->locked ? Frz::kStatusVssError : 0;
    if (snap) snap->locked = true;
    LogCall("sbLock", Hex(snapshot), status);
    return status;
}

Status FRZ_CALL sbUnlock(Handle snapshot) {
    Guard guard;
    Snapshot* snap = FindSnapshot(State::Get(), snapshot);
    Status status = !snap ? Frz::kStatusInvalidSession : !snap->locked ? Frz::kStatusVssError : 0;
    if (snap) snap->locked = false;
    LogCall("sbUnlock", Hex(snapshot), status);
    return status;
}

// From here on PreserveBeforeWrite takes this snapshot into account. It works once per snapshot,
// and a bitmap is not required: members without one are preserved sector by sector.
Status FRZ_CALL sbStart(Handle snapshot) {
    Guard guard;
    Snapshot* snap = FindSnapshot(State::Get(), snapshot);
    Status status = !snap ? Frz::kStatusInvalidSession : snap->started ? Frz::kStatusAlreadyStarted : 0;
    if (status == 0) snap->started = true;
    LogCall("sbStart", Hex(snapshot), status);
    return status;
}

// The caller fills in size beforehand, and a mismatch is refused. The event still belongs to the
// snapshot, and CloseSnapshot closes it, so the caller must not close it.
Status FRZ_CALL sbGetParams(Handle snapshot, Frz::SnapshotParams* params) {
    Guard guard;
    Snapshot* snap = FindSnapshot(State::Get(), snapshot);
    Status status = !snap ? Frz::kStatusInvalidSession : !params || params->size != sizeof *params ? kInvalidParameter : 0;
    if (status == 0) params->event = snap->event;
    LogCall("sbGetParams", Hex(snapshot), status);
    return status;
}

Status FRZ_CALL sbSetBitmap(Handle snapshot, const Frz::BitmapRecord* record) {
    Guard guard;
    Snapshot* snap = FindSnapshot(State::Get(), snapshot);
    Status status = !snap ? Frz::kStatusInvalidSession : !record || record->size != sizeof *record ? kInvalidParameter : 0;
    SnapshotMember* member = nullptr;
    if (status == 0) {
        // Matches the handle value given when the member was added, not the volume behind it; a
        // different handle to the same volume is not found.
        for (SnapshotMember& m : snap->members)
            if (m.volumeHandle == record->volume) member = &m;
        // Zero sectors per block would describe no grid. A bitmap, if given, needs a bit for every
        // block, rounded up to bytes: 17 blocks need 3.
        if (!member || record->sectorsPerBlock == 0) status = kInvalidParameter;
        else if (record->bitmap && record->bitmapBytes < (uint64_t(record->blockCount) + 7) / 8) status = kInvalidParameter;
    }
    if (status == 0) {
        member->hasBitmap = true;
        member->firstBlockSector = record->firstBlockSector;
        member->sectorsPerBlock = record->sectorsPerBlock;
        member->blockCount = record->blockCount;
        // Copies the bits, so the caller may free its buffer after the call. A null bitmap leaves
        // an empty one: the grid still applies, with every block taken as used.
        member->bitmap.assign(record->bitmap, record->bitmap ? record->bitmap + record->bitmapBytes : record->bitmap);
    }
    LogCall("sbSetBitmap", Hex(snapshot) + (record ? ", first=" + std::to_string(record->firstBlockSector) +
                                                         ", per=" + std::to_string(record->sectorsPerBlock) +
                                                         ", blocks=" + std::to_string(record->blockCount)
                                                   : ""),
            status);
    return status;
}

// Shows the oldest run not yet taken without marking it, so repeated calls give the same run until
// sbRead takes it. Zero flags mean that nothing is pending.
Status FRZ_CALL sbGetReadInfo(Handle snapshot, Frz::ReadInfo* info) {
    Guard guard;
    Snapshot* snap = FindSnapshot(State::Get(), snapshot);
    Status status = !snap ? Frz::kStatusInvalidSession : !info || info->size != sizeof *info ? kInvalidParameter : 0;
    if (status == 0) {
        info->flags = 0;
        info->firstSector = 0;
        info->sectorCount = 0;
        info->volume = 0;
        for (const PendingRun& r : snap->pending)
            if (!r.handedOut) {
                info->flags = Frz::kReadPending;
                info->firstSector = r.firstSector;
                info->sectorCount = r.sectorCount;
                // The handle the member was added with, which is the one sbRead matches against.
                info->volume = snap->members[r.member].volumeHandle;
                break;
            }
    }
    LogCall("sbGetReadInfo", Hex(snapshot), status);
    return status;
}

// Copies the sectors out first and settles the pending runs only when all of them succeeded. After
// a failed read the runs stay pending and sectorsRead is 0, though part of the buffer may already
// be filled.
Status FRZ_CALL sbRead(Handle snapshot, Frz::ReadRequest* request) {
    Guard guard;
    State& s = State::Get();
    Snapshot* snap = FindSnapshot(s, snapshot);
    Status status = !snap ? Frz::kStatusInvalidSession
                    : !request || request->size != sizeof *request || !request->buffer ? kInvalidParameter : 0;
    size_t index = 0;
    if (status == 0) {
        status = kInvalidParameter;
        for (size_t i = 0; i < snap->members.size(); ++i)
            if (snap->members[i].volumeHandle == request->volume) {
                index = i;
                status = 0;
            }
    }
    if (status == 0) {
        SnapshotMember& m = snap->members[index];
        const Volume& v = s.volumes[m.volume - 1];
        const uint32_t size = s.drives[v.drive].settings.sectorSize;
        const uint64_t first = request->firstSector;
        const uint32_t count = request->sectorCount;
        // Subtracting first instead of adding count avoids wrapping, and the byte size is computed
        // in 64 bits for the same reason.
        if (!v.present || first >= v.sectorCount || count > v.sectorCount - first ||
            uint64_t(count) * size > request->byteCount)
            status = Frz::kStatusIoError;
        auto* out = static_cast<uint8_t*>(request->buffer);
        for (uint32_t i = 0; status == 0 && i < count; ++i) {
            const uint64_t sector = first + i;
            // The old data of a preserved unit, else the volume as it is.
            auto unit = m.preserved.upper_bound(sector);
            bool served = false;
            if (unit != m.preserved.begin()) {
                --unit;
                const uint64_t offset = (sector - unit->first) * size;
                if (offset < unit->second.size()) {
                    std::memcpy(out + size_t(i) * size, unit->second.data() + offset, size);
                    served = true;
                }
            }
            // Live data also answers for blocks the bitmap marks as unused, since writes to those
            // are not preserved.
            if (!served && !s.ReadSectors(v.drive, v.firstSector + sector, 1, out + size_t(i) * size))
                status = Frz::kStatusIoError;
        }
        request->sectorsRead = status == 0 ? count : 0;
        request->resultFlags = 0;
        if (status == 0) {
            for (PendingRun& r : snap->pending)
                if (!r.handedOut && r.member == index && r.firstSector < first + count &&
                    first < r.firstSector + r.sectorCount) {
                    r.handedOut = true;
                    request->resultFlags |= Frz::kReadPending;
                }
            bool open = false;
            for (const PendingRun& r : snap->pending) open |= !r.handedOut;
            // The event stays signalled as long as one run of any member is open, so the caller
            // knows to ask again.
            if (!open) ResetEvent(snap->event);
            // Wakes writers only when this read took a run; they then check the list for
            // themselves.
            if (request->resultFlags) SetEvent(snap->handedOut);
        }
    }
    LogCall("sbRead", Hex(snapshot) + (request ? ", " + std::to_string(request->firstSector) + ", " +
                                                     std::to_string(request->sectorCount)
                                               : ""),
            status);
    return status;
}

}  // extern "C"
