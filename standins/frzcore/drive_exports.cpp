// The library's start-up, notification and drive functions.
#include <cstring>

#include "standin_state.h"

using namespace FrzStandin;
using Frz::Handle;
using Frz::Status;

namespace {

// A write may not touch a volume that the system has mounted unless that
// volume is locked or dismounted, as on Windows.
bool WriteHitsMountedVolume(const State& s, uint32_t drive, uint64_t first, uint64_t count) {
    for (const Volume& v : s.volumes) {
        // Any lock mode other than 0 lifts the protection; which handle holds the lock is not
        // asked.
        if (!v.present || v.drive != drive || !v.mounted || v.lockMode != 0) continue;
        // Both ranges exclude their end. For a volume starting at sector 2048, a write of 48
        // sectors from 2000 ends just before it and passes, while 49 sectors hit it.
        if (first < v.firstSector + v.sectorCount && v.firstSector < first + count) return true;
    }
    return false;
}

// Adds one per write call to each present volume the range touches, however many sectors it covers
// and whether or not the volume is mounted. The caller holds Guard.
void CountVolumeWrites(State& s, uint32_t drive, uint64_t first, uint64_t count) {
    for (Volume& v : s.volumes)
        if (v.present && v.drive == drive && first < v.firstSector + v.sectorCount && v.firstSector < first + count)
            ++v.writeCounter;
}

// The common path of reading and writing. It checks everything under Guard, lets go of it, and
// takes it again for the transfer. The order of the checks decides which status a caller sees when
// several things are wrong.
Status DriveIo(const char* function, Handle handle, uint64_t first, uint32_t count, void* buffer, bool write) {
    const std::string args = Hex(handle) + ", " + std::to_string(first) + ", " + std::to_string(count) + ", " + Ptr(buffer);
    Status status = 0;
    uint32_t drive = 0;
    {
        Guard guard;
        State& s = State::Get();
        HandleEntry* entry = s.Find(handle, HandleKind::Drive);
        if (!s.initialised) status = Frz::kStatusNotInitialised;
        else if (!entry) status = Frz::kStatusInvalidSession;
        else if (!buffer) status = Frz::kStatusIoError;
        else {
            drive = entry->index;
            const Drive& d = s.drives[drive];
            // Subtracting avoids the overflow that first + count could have, and the first test
            // keeps the subtraction from going below zero. On a drive of 100 sectors, 10 sectors
            // from 90 pass and 11 fail.
            if (first >= d.sectorCount || count > d.sectorCount - first) status = Frz::kStatusIoError;
            else if (write && d.settings.readOnly) status = Frz::kStatusIoError;
            else if (write && d.lockedBy != 0 && d.lockedBy != handle) status = Frz::kStatusAlreadyLocked;
            else if (write && WriteHitsMountedVolume(s, drive, first, count)) status = Frz::kStatusNotLocked;
        }
    }
    // A count of 0 at a valid position succeeds without touching the drive or any write counter.
    if (status == 0 && count != 0) {
        // Has to come before WriteSectors, while the drive still holds the old sectors. It runs
        // between the two Guard scopes, with neither held.
        if (write) PreserveBeforeWrite(drive, first, count);
        Guard guard;
        State& s = State::Get();
        const bool ok = write ? s.WriteSectors(drive, first, count, buffer) : s.ReadSectors(drive, first, count, buffer);
        if (!ok) status = Frz::kStatusIoError;
        else if (write) CountVolumeWrites(s, drive, first, count);
    }
    LogCall(function, args, status);
    return status;
}

// Queues a notification from the library itself. The record starts zeroed, and its size is set to
// the exact value sbNotify also demands. The callers here have released Guard before they call it.
Status Notify(uint32_t type, uint32_t argument) {
    Frz::Notification record{};
    record.size = sizeof record;
    record.type = type;
    record.argument = argument;
    QueueNotification(record);
    return 0;
}

}  // namespace

extern "C" {

Status FRZ_CALL sbInitLibEx(Frz::InitRecord* init, Frz::LibraryInfo* info) {
    Status status = 0;
    {
        Guard guard;
        State& s = State::Get();
        // Both records must carry exactly the size known here, so a caller built with another
        // layout is refused before any other field is used.
        if (!init || init->size != sizeof *init || !info || info->size != sizeof *info) status = kInvalidParameter;
        else if (s.initialised) status = Frz::kStatusAlreadyInitialised;
#ifdef FRZ_STANDIN_DECOY
        // The decoy never starts, so nothing else of it works either.
        else if (true) status = Frz::kStatusIncompatible;
#endif
        else {
            // The state is loaded before the library counts as initialised. A second start without
            // sbDoneLib in between is refused and loads nothing.
            s.Load();
            s.initialised = true;
            info->version = s.version;
            info->flagsA = s.flagsA;
            info->flagsB = s.flagsB;
        }
    }
    LogCall("sbInitLibEx", "flags=" + Hex(init ? init->flags : 0), status);
    return status;
}

// Shuts down in two steps: the flag is cleared under Guard, then the notifications are stopped and
// the state unloaded. Without a prior start it only reports that status.
Status FRZ_CALL sbDoneLib() {
    Status status = 0;
    {
        Guard guard;
        State& s = State::Get();
        if (!s.initialised) status = Frz::kStatusNotInitialised;
        // Cleared first, so that calls arriving during the shutdown are already refused as not
        // initialised.
        s.initialised = false;
    }
    if (status == 0) {
        // Called with Guard released, and before the callback list is emptied. Guard is taken
        // again for the unloading.
        StopNotifications();
        Guard guard;
        State::Get().Unload();
        State::Get().callbacks.clear();
    }
    LogCall("sbDoneLib", "", status);
    return status;
}

Status FRZ_CALL sbSetGlobalFlags(uint32_t flags) {
    Guard guard;
    State& s = State::Get();
    const Status status = s.initialised ? 0 : Frz::kStatusNotInitialised;
    // Replaces the former flags as a whole; nothing is combined with them.
    if (status == 0) s.globalFlags = flags;
    LogCall("sbSetGlobalFlags", Hex(flags), status);
    return status;
}

Status FRZ_CALL sbAddNotification(Frz::NotifyCallback callback, uint32_t mask, uint32_t reserved) {
    Guard guard;
    State& s = State::Get();
    Status status = !s.initialised ? Frz::kStatusNotInitialised : !callback ? kInvalidParameter : 0;
    // There is no check for duplicates: a callback added twice has two entries, each with its own
    // mask, and needs two removals.
    if (status == 0) s.callbacks.push_back(Callback{callback, mask});
    LogCall("sbAddNotification", Ptr(reinterpret_cast<const void*>(callback)) + ", " + Hex(mask) + ", " + Hex(reserved),
            status);
    return status;
}

Status FRZ_CALL sbRemoveNotification(Frz::NotifyCallback callback) {
    // Remains the answer when the callback is not in the list, which is also the case after
    // sbDoneLib has emptied it.
    Status status = Frz::kStatusInvalidSession;
    {
        Guard guard;
        auto& list = State::Get().callbacks;
        for (auto it = list.begin(); it != list.end(); ++it)
            if (it->function == callback) {
                // Erasing makes the iterator invalid, so the loop has to be left at once. Only the
                // first matching entry goes.
                list.erase(it);
                status = 0;
                break;
            }
    }
    // No call of the removed callback is under way once this returns.
    WaitForDelivery();
    LogCall("sbRemoveNotification", Ptr(reinterpret_cast<const void*>(callback)), status);
    return status;
}

Status FRZ_CALL sbNotify(const Frz::Notification* record) {
    // The size is compared before other fields of the record are used; a null record is refused in
    // the same way.
    Status status = !record || record->size != sizeof *record ? kInvalidParameter : 0;
    {
        Guard guard;
        if (status == 0 && !State::Get().initialised) status = Frz::kStatusNotInitialised;
    }
    if (status == 0) QueueNotification(*record);
    LogCall("sbNotify", record ? "type=" + Hex(record->type) + ", word8=" + Hex(record->argument) : "null", status);
    return status;
}

Status FRZ_CALL sbGetDrives(uint32_t* count) {
    Guard guard;
    State& s = State::Get();
    Status status = !s.initialised ? Frz::kStatusNotInitialised : !count ? kInvalidParameter : 0;
    // Counts offline drives too, since sbMakeDriveInvisible sets a flag and removes nothing.
    if (status == 0) *count = uint32_t(s.drives.size());
    LogCall("sbGetDrives", count && status == 0 ? std::to_string(*count) : "", status);
    return status;
}

Status FRZ_CALL sbOpenDrive(uint32_t index, Handle* drive) {
    Guard guard;
    State& s = State::Get();
    // Drives are numbered from 1, as the library's callers count them.
    Status status = !s.initialised ? Frz::kStatusNotInitialised
                    : !drive || index == 0 || index > s.drives.size() ? kInvalidParameter : 0;
    // The handle entry keeps the index from 0, so drive 1 is stored as 0. A drive already open is
    // not refused; locks belong to a handle, so two handles of one drive can exclude each other.
    if (status == 0) *drive = s.NewHandle(HandleKind::Drive, index - 1);
    LogCall("sbOpenDrive", std::to_string(index) + (status == 0 ? " -> " + Hex(*drive) : ""), status);
    return status;
}

Status FRZ_CALL sbGetDriveInfo(Handle handle, Frz::DriveInfo* info) {
    Guard guard;
    State& s = State::Get();
    HandleEntry* entry = s.Find(handle, HandleKind::Drive);
    Status status = !s.initialised ? Frz::kStatusNotInitialised
                    : !entry ? Frz::kStatusInvalidSession
                    : !info || info->size != sizeof *info ? kInvalidParameter : 0;
    if (status == 0) {
        const Drive& d = s.drives[entry->index];
        const DriveSettings& c = d.settings;
        // Clears everything after the size field, which the caller set and which stays. Fields not
        // filled below are therefore zero, and the strings copied below end in a zero.
        std::memset(reinterpret_cast<uint8_t*>(info) + sizeof info->size, 0, sizeof *info - sizeof info->size);
        info->sectorCount = d.sectorCount;
        info->heads = c.heads;
        info->sectorsPerTrack = c.sectorsPerTrack;
        info->bytesPerSector = c.sectorSize;
        info->busType = c.busType;
        info->busA = c.busA;
        info->busB = c.busB;
        info->busC = c.busC;
        // Copies at most one character less than the field holds, so the last byte stays zero as
        // terminator even for a long model name.
        std::strncpy(info->model, c.model.c_str(), sizeof info->model - 1);
        // Device names count from 0, unlike sbOpenDrive: the drive opened as 1 is
        // "\Device\Harddisk0\DR0".
        const std::wstring device = L"\\Device\\Harddisk" + std::to_wstring(entry->index) + L"\\DR" +
                                    std::to_wstring(entry->index);
        for (size_t i = 0; i < device.size() && i < 255; ++i) info->deviceName[i] = char16_t(device[i]);
        info->flags = d.flags;
        info->biosNumber = c.biosNumber;
        // Without these settings the three BIOS fields stay zero from the clearing above.
        if (c.hasBiosChs) {
            info->biosMaxSector = c.biosChs[0];
            info->biosMaxCylinderLow = c.biosChs[1];
            info->biosMaxHead = c.biosChs[2];
        }
        if (c.edd) {
            // EDD 1.1 table: size, flags, geometry, total sectors at 16,
            // bytes per sector at 24.
            uint8_t* t = info->eddTable;
            // The table's length in bytes: its last field, two bytes at 24, ends at 26. The upper
            // byte of the size is zero from the clearing above.
            t[0] = 26;
            const uint64_t sectors = d.sectorCount;
            std::memcpy(t + 16, &sectors, 8);
            const uint16_t bytes = uint16_t(c.sectorSize);
            std::memcpy(t + 24, &bytes, 2);
        }
        for (size_t i = 0; i < c.secondName.size() && i < 269; ++i) info->secondName[i] = char16_t(c.secondName[i]);
    }
    LogCall("sbGetDriveInfo", Hex(handle), status);
    return status;
}

Status FRZ_CALL sbReadDrive(Handle handle, uint64_t first, uint32_t count, void* buffer) {
    return DriveIo("sbReadDrive", handle, first, count, buffer, false);
}

Status FRZ_CALL sbWriteDrive(Handle handle, uint64_t first, uint32_t count, const void* buffer) {
    // The cast only serves the shared signature: with `write` set, DriveIo passes the buffer to
    // WriteSectors and not to ReadSectors.
    return DriveIo("sbWriteDrive", handle, first, count, const_cast<void*>(buffer), true);
}

Status FRZ_CALL sbLockDrive(Handle handle, uint32_t mode, const char16_t* owner) {
    Guard guard;
    State& s = State::Get();
    HandleEntry* entry = s.Find(handle, HandleKind::Drive);
    Status status = !s.initialised ? Frz::kStatusNotInitialised
                    : !entry ? Frz::kStatusInvalidSession
                    : mode != Frz::kLockDriveExclusive ? kInvalidParameter : 0;
    std::wstring name;
    // A null owner gives an empty name and is no error.
    for (const char16_t* p = owner; p && *p; ++p) name += wchar_t(*p);
    if (status == 0) {
        Drive& d = s.drives[entry->index];
        // The holder may lock again, which replaces the owner's name. Locks are not counted, so a
        // single sbUnlockDrive frees the drive.
        if (d.lockedBy != 0 && d.lockedBy != handle) status = Frz::kStatusAlreadyLocked;
        else {
            d.lockedBy = handle;
            d.lockOwner = name;
        }
    }
    LogCall("sbLockDrive", Hex(handle) + ", " + std::to_string(mode) + ", \"" + Narrow(name) + "\"", status);
    return status;
}

// Can be called with a null buffer to learn the size first. The needed size is stored even when
// the status is an error, so a caller whose buffer was too small can try again.
Status FRZ_CALL sbGetLockDriveOwner(Handle handle, char16_t* buffer, uint32_t* byteSize) {
    Guard guard;
    State& s = State::Get();
    HandleEntry* entry = s.Find(handle, HandleKind::Drive);
    Status status = !s.initialised ? Frz::kStatusNotInitialised
                    : !entry ? Frz::kStatusInvalidSession
                    : !byteSize ? kInvalidParameter : 0;
    if (status == 0) {
        const Drive& d = s.drives[entry->index];
        const bool sizeSet = d.settings.ownerSize != kOwnerSizeUnset;
        // In bytes with the terminator: the owner "Setup" needs (5 + 1) * 2 = 12. A size given in
        // the settings takes the place of this.
        const uint32_t needed =
            sizeSet ? d.settings.ownerSize : uint32_t((d.lockOwner.size() + 1) * sizeof(char16_t));
        if (d.lockedBy == 0) status = Frz::kStatusNotLocked;
        else if (buffer && *byteSize < needed) status = Frz::kStatusIoError;
        else if (buffer && sizeSet) {
            // A library that reports a size of its own fills only that many
            // whole units, without a terminator.
            const size_t units = needed / sizeof(char16_t);
            // With a set size of 6 there are 3 units, so "Setup" is handed out as "Set". Units
            // beyond the end of a shorter name are filled with 0.
            for (size_t i = 0; i < units; ++i) buffer[i] = i < d.lockOwner.size() ? char16_t(d.lockOwner[i]) : 0;
        } else if (buffer) {
            for (size_t i = 0; i < d.lockOwner.size(); ++i) buffer[i] = char16_t(d.lockOwner[i]);
            buffer[d.lockOwner.size()] = 0;
        }
        *byteSize = needed;
    }
    LogCall("sbGetLockDriveOwner", Hex(handle) + ", " + Ptr(buffer), status);
    return status;
}

Status FRZ_CALL sbUnlockDrive(Handle handle) {
    Guard guard;
    State& s = State::Get();
    HandleEntry* entry = s.Find(handle, HandleKind::Drive);
    Status status = !s.initialised ? Frz::kStatusNotInitialised : !entry ? Frz::kStatusInvalidSession : 0;
    if (status == 0) {
        Drive& d = s.drives[entry->index];
        // Covers both a drive locked through another handle and one not locked at all.
        if (d.lockedBy != handle) status = Frz::kStatusNotLocked;
        else {
            d.lockedBy = 0;
            d.lockOwner.clear();
        }
    }
    LogCall("sbUnlockDrive", Hex(handle), status);
    return status;
}

// Reads the drive's layout anew and tells the callbacks. The caller's record has no influence on
// this; it is only written to the log, even when the call fails.
Status FRZ_CALL sbInvalidateDrive(Handle handle, const void* record) {
    Status status = 0;
    uint32_t drive = 0;
    bool changed = false;
    {
        Guard guard;
        State& s = State::Get();
        HandleEntry* entry = s.Find(handle, HandleKind::Drive);
        status = !s.initialised ? Frz::kStatusNotInitialised : !entry ? Frz::kStatusInvalidSession : 0;
        if (status == 0) {
            drive = entry->index;
            // The result decides whether a second notification, about the volumes, follows the one
            // about the disk.
            changed = s.Rescan(drive);
        }
    }
    if (status == 0) {
        // Callers count drives from 1, so the index kept in the handle entry is raised by one.
        Notify(Frz::kNotifyDiskChanged, drive + 1);
        if (changed) Notify(Frz::kNotifyVolumesChanged, 0);
    }
    LogCall("sbInvalidateDrive", Hex(handle) + ", " + Ptr(record), status);
    if (record) {
        // The partition layout the caller told: one log line, entry by entry
        // "first byte/byte length/relative start/type/active".
        const auto* header = static_cast<const Frz::PartitionLayoutHeader*>(record);
        const auto* entries = reinterpret_cast<const Frz::PartitionLayoutEntry*>(header + 1);
        std::string line = "  layout " + std::to_string(header->count) + ":";
        // At most 256 entries are printed, while the line's head shows the full count: a count of
        // 300 is logged as 300, followed by 256 entries.
        for (uint32_t i = 0; i < header->count && i < 256; ++i)
            line += " " + std::to_string(entries[i].firstByte) + "/" + std::to_string(entries[i].byteLength) + "/" +
                    std::to_string(entries[i].relativeStart) + "/" + Hex(entries[i].type) + "/" +
                    Hex(entries[i].active) + (entries[i].present == 1 ? "" : "/absent");
        LogLine(line);
    }
    return status;
}

Status FRZ_CALL sbInitializeDrive(Handle handle, const Frz::InitializeRecord* record) {
    Status status = 0;
    uint32_t drive = 0;
    {
        Guard guard;
        State& s = State::Get();
        HandleEntry* entry = s.Find(handle, HandleKind::Drive);
        status = !s.initialised ? Frz::kStatusNotInitialised
                 : !entry ? Frz::kStatusInvalidSession
                 : !record || record->size != sizeof *record ? kInvalidParameter : 0;
        if (status == 0) {
            drive = entry->index;
            Drive& d = s.drives[drive];
            // A full sector of zeros, so boot code and partition entries of the old first sector
            // are gone after the write.
            std::vector<uint8_t> sector(d.settings.sectorSize, 0);
            // The layout of a master boot record: the disk signature at 440 and the mark 55 AA in
            // bytes 510 and 511.
            std::memcpy(&sector[440], &record->signature, 4);
            sector[510] = 0x55;
            sector[511] = 0xAA;
            if (d.settings.readOnly) status = Frz::kStatusIoError;
            else if (!s.WriteSectors(drive, 0, 1, sector.data())) status = Frz::kStatusIoError;
            else s.Rescan(drive);
        }
    }
    if (status == 0) Notify(Frz::kNotifyDiskChanged, drive + 1);
    LogCall("sbInitializeDrive", Hex(handle) + ", signature=" + Hex(record ? record->signature : 0), status);
    return status;
}

Status FRZ_CALL sbMakeDriveInvisible(Handle handle) {
    Status status = 0;
    {
        Guard guard;
        State& s = State::Get();
        HandleEntry* entry = s.Find(handle, HandleKind::Drive);
        status = !s.initialised ? Frz::kStatusNotInitialised : !entry ? Frz::kStatusInvalidSession : 0;
        // Adds the flag to those already set; sbGetDriveInfo hands it out in `flags`. Handles stay
        // valid and locks are kept.
        if (status == 0) s.drives[entry->index].flags |= Frz::kDriveOffline;
    }
    // Sent with the argument 0, so it names no single drive, unlike the notifications of
    // sbInvalidateDrive and sbInitializeDrive.
    if (status == 0) Notify(Frz::kNotifyDisksChanged, 0);
    LogCall("sbMakeDriveInvisible", Hex(handle), status);
    return status;
}

// Closes a handle of any kind and frees the lock taken through it. Locks held through other
// handles of the same drive or volume stay.
Status FRZ_CALL sbClose(Handle handle) {
    Status status = 0;
    uint32_t snapshot = 0;
    {
        Guard guard;
        State& s = State::Get();
        auto found = s.handles.find(handle);
        if (found == s.handles.end()) status = Frz::kStatusInvalidSession;
        else {
            // Copied because erasing the entry destroys the original, and its kind and index are
            // still needed below.
            const HandleEntry entry = found->second;
            s.handles.erase(found);
            if (entry.kind == HandleKind::Drive) {
                Drive& d = s.drives[entry.index];
                if (d.lockedBy == handle) d.lockedBy = 0;
            } else if (entry.kind == HandleKind::Volume) {
                // A volume's index counts from 1, whereas a drive's counts from 0, hence the range
                // check and the subtraction.
                if (entry.index >= 1 && entry.index <= s.volumes.size()) {
                    Volume& v = s.volumes[entry.index - 1];
                    if (v.lockedBy == handle) {
                        v.lockedBy = 0;
                        // With the mode back at 0, WriteHitsMountedVolume protects the volume
                        // again if it is mounted.
                        v.lockMode = 0;
                    }
                }
            } else {
                // Only remembered here, as CloseSnapshot is called after Guard is released; 0
                // means that there is no snapshot to close.
                snapshot = entry.index;
            }
        }
    }
    if (snapshot) CloseSnapshot(snapshot);
    LogCall("sbClose", Hex(handle), status);
    return status;
}

}  // extern "C"

BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, LPVOID) {
    // Logs the path of the loaded file once per process, so a test can see which copy of the
    // library was picked and whether it was the decoy.
    if (reason == DLL_PROCESS_ATTACH) {
        wchar_t path[MAX_PATH] = {};
        GetModuleFileNameW(instance, path, MAX_PATH);
#ifdef FRZ_STANDIN_DECOY
        LogLine("DECOY loaded from " + Narrow(path));
#else
        LogLine("loaded from " + Narrow(path));
#endif
    }
    return TRUE;
}
