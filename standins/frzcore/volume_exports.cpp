// The library's volume functions.
#include <cstring>
#include <vector>

#include "standin_state.h"

using namespace FrzStandin;
using Frz::Handle;
using Frz::Status;

namespace {

// The volume behind an open handle, or null.
Volume* OpenVolume(State& s, Handle handle) {
    // The handle stores a volume number that counts from 1. Zero is refused first, because taking
    // 1 from it below would wrap to a huge index.
    HandleEntry* entry = s.Find(handle, HandleKind::Volume);
    if (!entry || entry->index == 0 || entry->index > s.volumes.size()) return nullptr;
    Volume& v = s.volumes[entry->index - 1];
    return v.present ? &v : nullptr;
}

// Tests initialisation before the handle, so a closed library answers kStatusNotInitialised
// whatever the handle is. The pointer set here leads into s.volumes, which sbCreateVolume can grow
// and so move; use it only under the same Guard. On an early return *volume is not written, so
// callers start it as null.
Status Check(State& s, Handle handle, Volume** volume) {
    if (!s.initialised) return Frz::kStatusNotInitialised;
    *volume = OpenVolume(s, handle);
    return *volume ? 0 : Frz::kStatusInvalidSession;
}

// Works from the element's position, so v must point into s.volumes itself and not at a copy: the
// first element gives 1.
uint32_t VolumeNumber(const State& s, const Volume* v) { return uint32_t(v - s.volumes.data()) + 1; }

// The unique id: a fixed prefix, then the 16-byte id (the GPT partition id,
// or one made of the disk signature and the offset on MBR disks), cut or
// padded to the drive's configured length.
std::vector<uint8_t> UniqueId(State& s, const Volume& v) {
    std::vector<uint8_t> id = {'W', 'Z', 'T', 'V', 'O', 'L', 'I', 'D'};
    uint8_t guid[16] = {};
    if (v.partition.gpt) {
        std::memcpy(guid, v.partition.uniqueGuid, 16);
    } else {
        // A whole sector of the drive: 4096 bytes on a disk of 4K sectors.
        std::vector<uint8_t> mbr(s.drives[v.drive].settings.sectorSize);
        // The disk signature is the four bytes at offset 440 of the MBR. If the sector can't be
        // read, these bytes of the id stay zero and the id is still built.
        if (s.ReadSectors(v.drive, 0, 1, mbr.data())) std::memcpy(guid, mbr.data() + 440, 4);
        // The offset is in bytes, not sectors: first sector 2048 with 512-byte sectors gives
        // 1048576, stored in bytes 4 to 11.
        const uint64_t offset = v.firstSector * s.drives[v.drive].settings.sectorSize;
        std::memcpy(guid + 4, &offset, 8);
        // The drive index keeps ids apart when two disks carry the same signature and a volume at
        // the same offset. Bytes 13 to 15 stay zero.
        guid[12] = uint8_t(v.drive);
    }
    id.insert(id.end(), guid, guid + 16);
    // Prefix and id make 24 bytes. A configured length of 16 keeps the prefix and half the id; 32
    // appends eight zeros.
    id.resize(s.drives[v.drive].settings.uniqueIdLength, 0);
    return id;
}

// Shared body of sbReadVolume and sbWriteVolume. It checks under one Guard, releases it, and does
// the transfer under a second. Only the drive and absolute start sector are carried across, never
// the Volume pointer, since the list may change in between.
Status VolumeIo(const char* function, Handle handle, uint64_t first, uint32_t count, void* buffer, bool write) {
    const std::string args = Hex(handle) + ", " + std::to_string(first) + ", " + std::to_string(count) + ", " + Ptr(buffer);
    Status status = 0;
    uint32_t drive = 0;
    uint64_t start = 0;
    {
        Guard guard;
        State& s = State::Get();
        Volume* v = nullptr;
        status = Check(s, handle, &v);
        if (status == 0) {
            drive = v->drive;
            start = v->firstSector + first;
            const Drive& d = s.drives[drive];
            // Subtracting instead of adding first and count avoids overflow. On a volume of 100
            // sectors, first 90 with count 10 passes and count 11 fails. A null buffer, or first
            // equal to the size, fails even when count is 0.
            if (!buffer || first >= v->sectorCount || count > v->sectorCount - first) status = Frz::kStatusIoError;
            else if (write && d.settings.readOnly) status = Frz::kStatusIoError;
            else if (write && v->mounted && !(v->lockMode != 0 && v->lockedBy == handle)) status = Frz::kStatusNotLocked;
        }
    }
    // A count of 0 that passed the checks succeeds without touching the drive or the write
    // counter.
    if (status == 0 && count != 0) {
        // Has to run before WriteSectors, while the old contents of these sectors are still on the
        // drive. It is called between the two Guard scopes, not inside one.
        if (write) PreserveBeforeWrite(drive, start, count);
        Guard guard;
        State& s = State::Get();
        const bool ok = write ? s.WriteSectors(drive, start, count, buffer) : s.ReadSectors(drive, start, count, buffer);
        if (!ok) status = Frz::kStatusIoError;
        else if (write) {
            // Looked up again because the volume may have been deleted while no Guard was held;
            // the counter is then skipped. It rises by one for each successful call, however many
            // sectors were written.
            Volume* v = OpenVolume(s, handle);
            if (v) ++v->writeCounter;
        }
    }
    LogCall(function, args, status);
    return status;
}

// Shared by both letter functions. Once a letter is accepted or removed the answer is
// s.letterStatus, not a plain 0, so a caller can see a configured status although the letter has
// changed.
Status SetLetter(State& s, Volume& v, uint8_t letter) {
    if (letter == 0) {
        v.letter = 0;
        return s.letterStatus;
    }
    // The letter is a character code, not a drive number: 'e' (101) becomes 'E' (69), while a
    // value of 5 is refused below.
    const char upper = char(letter >= 'a' && letter <= 'z' ? letter - 'a' + 'A' : letter);
    if (upper < 'A' || upper > 'Z') return kInvalidParameter;
    // Answered before the test for free letters, so setting the letter the volume already has
    // can't be refused as taken.
    if (v.letter == upper) return s.letterStatus;
    // Bit 0 of the mask stands for A, so 'E' tests bit 4, which is 0x10.
    if (!(s.FreeLetters() & (1u << (upper - 'A')))) return Frz::kStatusAlreadyLocked;
    v.letter = upper;
    return s.letterStatus;
}

}  // namespace

extern "C" {

// The count is the number of slots, including those sbDeleteVolume has emptied. A caller that
// walks from 1 to the count must expect kStatusNoVolume from sbOpenVolume for some of them.
Status FRZ_CALL sbGetVolumes(uint32_t* count) {
    Guard guard;
    State& s = State::Get();
    Status status = !s.initialised ? Frz::kStatusNotInitialised : !count ? kInvalidParameter : 0;
    if (status == 0) *count = uint32_t(s.volumes.size());
    LogCall("sbGetVolumes", status == 0 ? std::to_string(*count) : "", status);
    return status;
}

Status FRZ_CALL sbOpenVolume(uint32_t index, Handle* volume) {
    Guard guard;
    State& s = State::Get();
    Status status = !s.initialised ? Frz::kStatusNotInitialised : !volume ? kInvalidParameter : 0;
    if (status == 0) {
        if (index == 0 || index > s.volumes.size() || !s.volumes[index - 1].present) status = Frz::kStatusNoVolume;
        else *volume = s.NewHandle(HandleKind::Volume, index);
    }
    // *volume is read only on success; on failure it may be unset or the pointer null.
    LogCall("sbOpenVolume", std::to_string(index) + (status == 0 ? " -> " + Hex(*volume) : ""), status);
    return status;
}

Status FRZ_CALL sbGetVolumeNumber(const char16_t* path, uint32_t* number) {
    Guard guard;
    State& s = State::Get();
    Status status = !s.initialised ? Frz::kStatusNotInitialised : !path || !number ? kInvalidParameter : 0;
    std::wstring text;
    // The text is gathered even when the call is going to fail, because the log line needs it. A
    // null path yields an empty text.
    for (const char16_t* p = path; p && *p; ++p) text += wchar_t(*p);
    if (status == 0) {
        // Stands unless a volume matches below; *number is then left as it was.
        status = Frz::kStatusNoLetter;
        const wchar_t letter = !text.empty() ? towupper(text[0]) : 0;
        // Only the first two characters count, so "e:" and "E:\dir" both find the volume with
        // letter E. A path without a colon in second place finds none.
        if (text.size() >= 2 && text[1] == L':')
            for (const Volume& v : s.volumes)
                if (v.present && v.letter == char(letter)) {
                    *number = VolumeNumber(s, &v);
                    status = 0;
                }
    }
    LogCall("sbGetVolumeNumber", "\"" + Narrow(text) + "\"", status);
    return status;
}

// Returns the mask itself rather than a status, and works without the initialised check the other
// functions make. The log gets the mask in place of a status.
uint32_t FRZ_CALL sbGetFreeLetters() {
    Guard guard;
    const uint32_t mask = State::Get().FreeLetters();
    LogCall("sbGetFreeLetters", "", mask);
    return mask;
}

// Meant for two calls: the first returns the needed extent and id lengths, the second passes
// buffers of that size. A missing or short buffer is not an error; the lengths are filled in and
// the data left out.
Status FRZ_CALL sbGetVolumeInfo(Handle handle, Frz::VolumeInfo* info) {
    Guard guard;
    State& s = State::Get();
    Volume* v = nullptr;
    Status status = Check(s, handle, &v);
    // The caller must set size beforehand, and it must match this structure exactly.
    if (status == 0 && (!info || info->size != sizeof *info)) status = kInvalidParameter;
    if (status == 0) {
        const uint32_t extentBytes = sizeof(Frz::Extent);
        const std::vector<uint8_t> id = UniqueId(s, *v);
        // The caller's buffers of a second step survive the refill.
        Frz::Extent* extents = info->extents;
        const uint32_t extentRoom = info->extentBytes;
        uint8_t* idBuffer = info->uniqueId;
        const uint16_t idRoom = info->uniqueIdLength;
        // Clears everything behind the size field, which has to be the first member for this
        // arithmetic to hold. The buffer pointers and lengths are wiped too, hence the copies
        // taken above.
        std::memset(reinterpret_cast<uint8_t*>(info) + sizeof info->size, 0, sizeof *info - sizeof info->size);
        info->bytesPerSector = s.drives[v->drive].settings.sectorSize;
        info->sectorCount = v->sectorCount;
        const std::string device = "\\Device\\HarddiskVolume" + std::to_string(VolumeNumber(s, v));
        // The last element is left out of the copy and stays zero from the clearing above, so the
        // name is always terminated.
        std::strncpy(info->deviceName, device.c_str(), sizeof info->deviceName - 1);
        // The path needs a mounted volume and the mountPaths setting, whereas the letter below is
        // reported regardless of both.
        if (v->letter && v->mounted && s.mountPaths) {
            info->mountPath[0] = char16_t(v->letter);
            info->mountPath[1] = u':';
            info->mountPath[2] = u'\\';
        }
        info->letter = uint8_t(v->letter);
        // The letter is tested for zero first, so a volume without one can't match an unset system
        // letter.
        info->flags = v->letter && v->letter == s.systemLetter ? uint32_t(Frz::kVolumeSystem) : 0u;
        std::memcpy(info->partitionType, v->partition.typeGuid, 16);
        info->extents = extents;
        // A volume is one contiguous run here, so the needed size is that of a single extent.
        info->extentBytes = extentBytes;
        if (extents && extentRoom >= extentBytes) {
            extents[0].drive = v->drive + 1;   // drives count from 1
            extents[0].reserved = 0;
            extents[0].firstSector = v->firstSector;
            extents[0].sectorCount = v->sectorCount;
        }
        info->uniqueId = idBuffer;
        info->uniqueIdLength = uint16_t(id.size());
        // The id is copied whole or not at all; a short buffer is left untouched.
        if (idBuffer && idRoom >= id.size()) std::memcpy(idBuffer, id.data(), id.size());
    }
    LogCall("sbGetVolumeInfo", Hex(handle), status);
    return status;
}

Status FRZ_CALL sbGetVolumeStat(Handle handle, Frz::VolumeStat* stat) {
    Guard guard;
    State& s = State::Get();
    Volume* v = nullptr;
    Status status = Check(s, handle, &v);
    if (status == 0 && (!stat || stat->size != sizeof *stat)) status = kInvalidParameter;
    if (status == 0) stat->writeCounter = v->writeCounter;
    LogCall("sbGetVolumeStat", Hex(handle), status);
    return status;
}

// No program has files open on an image, so the lists are empty.
Status FRZ_CALL sbGetVolumeOpenedFiles(Handle handle, uint32_t* byteSize, void* buffer) {
    Guard guard;
    State& s = State::Get();
    Volume* v = nullptr;
    Status status = Check(s, handle, &v);
    if (status == 0 && !byteSize) status = kInvalidParameter;
    // An empty list needs no room, so buffer is only logged and may be null.
    if (status == 0) *byteSize = 0;
    LogCall("sbGetVolumeOpenedFiles", Hex(handle) + ", " + Ptr(buffer), status);
    return status;
}

Status FRZ_CALL sbGetVolumeOpenedFileIDs(Handle handle, uint32_t mode, uint32_t* count, uint64_t* ids) {
    Guard guard;
    State& s = State::Get();
    Volume* v = nullptr;
    Status status = Check(s, handle, &v);
    if (status == 0 && !count) status = kInvalidParameter;
    if (status == 0) *count = 0;
    LogCall("sbGetVolumeOpenedFileIDs", Hex(handle) + ", " + std::to_string(mode) + ", " + Ptr(ids), status);
    return status;
}

Status FRZ_CALL sbCreateVolume(Handle driveHandle, uint64_t first, uint64_t count, uint32_t* number, uint8_t flags,
                               uint32_t reserved1, uint32_t reserved2, Handle* volume) {
    Status status = 0;
    {
        Guard guard;
        State& s = State::Get();
        HandleEntry* entry = s.Find(driveHandle, HandleKind::Drive);
        status = !s.initialised ? Frz::kStatusNotInitialised
                 : !entry ? Frz::kStatusInvalidSession
                 : !number || !volume ? kInvalidParameter : 0;
        if (status == 0) {
            // The index of a drive handle counts from 0, unlike that of a volume handle, so it is
            // used directly.
            const Drive& d = s.drives[entry->index];
            if (count == 0 || first >= d.sectorCount || count > d.sectorCount - first) status = kInvalidParameter;
        }
        if (status == 0) {
            Volume v;
            v.present = true;
            v.drive = entry->index;
            v.firstSector = first;
            v.sectorCount = count;
            v.mounted = false;   // nothing is mounted on fresh space
            // New volumes go at the end and don't reuse an emptied slot, so numbers already given
            // out keep their meaning. The new number is the size after the append: with three
            // slots present it is 4.
            s.volumes.push_back(v);
            *number = uint32_t(s.volumes.size());
            *volume = s.NewHandle(HandleKind::Volume, *number);
        }
    }
    // Queued only on success, and after the Guard's block has ended.
    if (status == 0) {
        Frz::Notification record{};
        record.size = sizeof record;
        record.type = Frz::kNotifyVolumesChanged;
        QueueNotification(record);
    }
    LogCall("sbCreateVolume", Hex(driveHandle) + ", " + std::to_string(first) + ", " + std::to_string(count) + ", " +
                                  Hex(flags) + ", " + Hex(reserved1) + ", " + Hex(reserved2),
            status);
    return status;
}

Status FRZ_CALL sbDeleteVolume(Handle handle) {
    Status status = 0;
    {
        Guard guard;
        State& s = State::Get();
        Volume* v = nullptr;
        status = Check(s, handle, &v);
        // The slot is reset but not erased. Erasing it would shift later volumes and make their
        // open handles point at the wrong one: after volume 2 of 3 is deleted, volume 3 is still
        // number 3.
        if (status == 0) *v = Volume();
    }
    if (status == 0) {
        Frz::Notification record{};
        record.size = sizeof record;
        record.type = Frz::kNotifyVolumesChanged;
        QueueNotification(record);
    }
    LogCall("sbDeleteVolume", Hex(handle), status);
    return status;
}

Status FRZ_CALL sbExtendVolume(Handle handle, uint64_t count) {
    Guard guard;
    State& s = State::Get();
    Volume* v = nullptr;
    Status status = Check(s, handle, &v);
    if (status == 0) {
        const Drive& d = s.drives[v->drive];
        // The count is the new total size, not the amount to add, and may not shrink the volume.
        // Starting at sector 2048 on a drive of 10240, a volume can reach 8192 sectors.
        if (count < v->sectorCount || count > d.sectorCount - v->firstSector) status = kInvalidParameter;
        else v->sectorCount = count;
    }
    LogCall("sbExtendVolume", Hex(handle) + ", " + std::to_string(count), status);
    return status;
}

Status FRZ_CALL sbLockVolume(Handle handle, uint32_t mode) {
    Guard guard;
    State& s = State::Get();
    Volume* v = nullptr;
    Status status = Check(s, handle, &v);
    if (status == 0) {
        if (mode == Frz::kLockVolumeTemporaryRelease) {
            // Keeps lockedBy and drops only the mode. From a handle that isn't the owner this
            // changes nothing and still succeeds.
            if (v->lockedBy == handle) v->lockMode = 0;
        } else if (mode != Frz::kLockVolumeExclusive && mode != Frz::kLockVolumeForWrite) {
            status = kInvalidParameter;
        } else if (v->lockedBy != 0 && v->lockedBy != handle && v->lockMode != 0) {
            // Refused only while another handle's lock is active. A temporarily released lock has
            // mode 0 and can be taken over, and the owner itself may switch modes.
            status = Frz::kStatusAlreadyLocked;
        } else {
            v->lockedBy = handle;
            v->lockMode = mode;
        }
    }
    LogCall("sbLockVolume", Hex(handle) + ", " + std::to_string(mode), status);
    return status;
}

Status FRZ_CALL sbUnlockVolume(Handle handle) {
    Guard guard;
    State& s = State::Get();
    Volume* v = nullptr;
    Status status = Check(s, handle, &v);
    // Unlocking through a handle that doesn't own the lock succeeds without effect.
    if (status == 0 && v->lockedBy == handle) {
        v->lockedBy = 0;
        v->lockMode = 0;
    }
    LogCall("sbUnlockVolume", Hex(handle), status);
    return status;
}

Status FRZ_CALL sbDismountVolume(Handle handle) {
    Guard guard;
    State& s = State::Get();
    Volume* v = nullptr;
    Status status = Check(s, handle, &v);
    // From here on VolumeIo lets writes through without a lock.
    if (status == 0) v->mounted = false;
    LogCall("sbDismountVolume", Hex(handle), status);
    return status;
}

Status FRZ_CALL sbUnhideVolume(Handle handle) {
    Guard guard;
    State& s = State::Get();
    Volume* v = nullptr;
    Status status = Check(s, handle, &v);
    if (status == 0) {
        v->hidden = false;
        // Unhiding also mounts the volume again, so writes need a lock once more. A Microsoft
        // reserved partition is never mounted.
        v->mounted = !IsMicrosoftReserved(v->partition);
    }
    LogCall("sbUnhideVolume", Hex(handle), status);
    return status;
}

Status FRZ_CALL sbSetVolumeLetter(Handle handle, uint8_t letter) {
    Guard guard;
    State& s = State::Get();
    Volume* v = nullptr;
    Status status = Check(s, handle, &v);
    if (status == 0) status = SetLetter(s, *v, letter);
    LogCall("sbSetVolumeLetter", Hex(handle) + ", " + std::to_string(letter), status);
    return status;
}

// Finds the volume by its exact place on the drive instead of by a volume handle; both first
// sector and length must match.
Status FRZ_CALL sbSetVolumeLetterEx(Handle driveHandle, uint64_t first, uint64_t count, uint8_t letter) {
    Guard guard;
    State& s = State::Get();
    HandleEntry* entry = s.Find(driveHandle, HandleKind::Drive);
    Status status = !s.initialised ? Frz::kStatusNotInitialised : !entry ? Frz::kStatusInvalidSession : 0;
    if (status == 0) {
        // Remains the answer when no volume has this exact range.
        status = Frz::kStatusNotMounted;
        for (Volume& v : s.volumes)
            if (v.present && v.drive == entry->index && v.firstSector == first && v.sectorCount == count) {
                status = SetLetter(s, v, letter);
                break;
            }
    }
    LogCall("sbSetVolumeLetterEx", Hex(driveHandle) + ", " + std::to_string(first) + ", " + std::to_string(count) +
                                       ", " + std::to_string(letter),
            status);
    return status;
}

Status FRZ_CALL sbReadVolume(Handle handle, uint64_t first, uint32_t count, void* buffer) {
    return VolumeIo("sbReadVolume", handle, first, count, buffer, false);
}

Status FRZ_CALL sbWriteVolume(Handle handle, uint64_t first, uint32_t count, const void* buffer) {
    // The const is cast away only to share VolumeIo's signature; with write set, the buffer is
    // passed to WriteSectors and not to ReadSectors.
    return VolumeIo("sbWriteVolume", handle, first, count, const_cast<void*>(buffer), true);
}

}  // extern "C"
