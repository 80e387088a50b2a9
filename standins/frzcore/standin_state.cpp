/*
 * Loads drive settings from the registry, serves image files as disks and keeps a table of the
 * volumes found on them. Load opens the images, then Rescan turns each drive's partitions into
 * volumes, reading through the same ReadSectors that applies the configured failures. State's
 * methods take no lock themselves, so callers hold Guard around them where threads can meet. Log
 * lines go out under a lock of their own. Notifications pass through a queue to one delivery
 * thread, which takes the delivery lock first and the state lock inside it; other code must keep
 * that order.
 */
#include "standin_state.h"

#include <cstdio>
#include <deque>

namespace FrzStandin {
namespace {

const wchar_t kSettingsKey[] = L"Software\\WztStandins\\frzcore";

DWORD ReadDword(HKEY key, const wchar_t* name, DWORD fallback) {
    DWORD value = 0, size = sizeof value, type = 0;
    // A value larger than four bytes makes the query fail, so it yields the fallback just as a
    // missing one does.
    if (RegQueryValueExW(key, name, nullptr, &type, reinterpret_cast<BYTE*>(&value), &size) != ERROR_SUCCESS ||
        type != REG_DWORD)
        return fallback;
    return value;
}

std::wstring ReadString(HKEY key, const wchar_t* name) {
    wchar_t buffer[1024] = {};
    // The last character is held back from the query, so the zeroed buffer stays terminated even
    // if the stored text has no terminator. Text that does not fit comes back empty, not cut
    // short.
    DWORD size = sizeof buffer - sizeof(wchar_t), type = 0;
    if (RegQueryValueExW(key, name, nullptr, &type, reinterpret_cast<BYTE*>(buffer), &size) != ERROR_SUCCESS ||
        (type != REG_SZ && type != REG_EXPAND_SZ))
        return std::wstring();
    std::wstring text(buffer);
    if (type == REG_EXPAND_SZ) {
        wchar_t expanded[1024] = {};
        if (ExpandEnvironmentStringsW(text.c_str(), expanded, 1024)) text = expanded;
    }
    return text;
}

std::vector<uint8_t> ReadBinary(HKEY key, const wchar_t* name) {
    // Data longer than 64 bytes fails the query and gives an empty vector.
    uint8_t buffer[64] = {};
    DWORD size = sizeof buffer, type = 0;
    if (RegQueryValueExW(key, name, nullptr, &type, buffer, &size) != ERROR_SUCCESS || type != REG_BINARY)
        return {};
    return std::vector<uint8_t>(buffer, buffer + size);
}

DriveSettings ReadDriveSettings(HKEY key, uint32_t index) {
    DriveSettings s;
    s.image = ReadString(key, L"Image");
    s.readOnly = ReadDword(key, L"ReadOnly", 0) != 0;
    s.failWriteFirst = ReadDword(key, L"FailWriteFirst", 0);
    s.failWriteCount = ReadDword(key, L"FailWriteCount", 0);
    s.failReadFirst = ReadDword(key, L"FailReadFirst", 0);
    s.failReadCount = ReadDword(key, L"FailReadCount", 0);
    s.sectorSize = ReadDword(key, L"SectorSize", 512);
    // "BiosNumber" 0 means none; the default numbers the drives from 0x80.
    s.biosNumber = ReadDword(key, L"BiosNumber", 0x80 + index);
    s.heads = ReadDword(key, L"Heads", 255);
    s.sectorsPerTrack = ReadDword(key, L"SectorsPerTrack", 63);
    s.flags = ReadDword(key, L"Flags", Frz::kDriveUsable);
    // Exactly three bytes are accepted. With any other length hasBiosChs stays false, and Load
    // then leaves kDriveBiosChs unset.
    const std::vector<uint8_t> chs = ReadBinary(key, L"BiosChs");
    if (chs.size() == 3) {
        s.hasBiosChs = true;
        for (int i = 0; i < 3; ++i) s.biosChs[i] = chs[i];
    }
    s.edd = ReadDword(key, L"Edd", 0) != 0;
    s.model = Narrow(ReadString(key, L"Model"));
    s.busType = ReadDword(key, L"BusType", 0);
    s.busA = ReadDword(key, L"BusA", 0);
    s.busB = ReadDword(key, L"BusB", 0);
    s.busC = ReadDword(key, L"BusC", 0);
    s.secondName = ReadString(key, L"SecondName");
    s.foreignLockOwner = ReadString(key, L"LockedBy");
    // The fallback is a marker and not a size, so an explicit 0 remains distinct from a missing
    // value.
    s.ownerSize = ReadDword(key, L"OwnerSize", kOwnerSizeUnset);
    s.uniqueIdLength = ReadDword(key, L"UniqueIdLength", 24);
    return s;
}

// ---- the call log -----------------------------------------------------------

CRITICAL_SECTION g_LogLock;
HANDLE g_Log = INVALID_HANDLE_VALUE;

struct LogInit {
    LogInit() { InitializeCriticalSection(&g_LogLock); }
} g_LogInit;

// ---- notifications ------------------------------------------------------------

CRITICAL_SECTION g_DeliveryLock;   // held while a callback runs
HANDLE g_QueueEvent = nullptr;
HANDLE g_Thread = nullptr;
volatile LONG g_Stop = 0;
std::deque<Frz::Notification> g_Queue;

struct DeliveryInit {
    DeliveryInit() { InitializeCriticalSection(&g_DeliveryLock); }
} g_DeliveryInit;

// Waits for the event, then drains the queue one record at a time. The event resets itself and
// several SetEvent calls may merge into one wake-up, so the inner loop must run until the queue is
// empty.
DWORD WINAPI DeliveryThread(void*) {
    for (;;) {
        WaitForSingleObject(g_QueueEvent, INFINITE);
        for (;;) {
            // Tested before each record: a stop lets the current record reach all its callbacks
            // but starts no further one.
            if (g_Stop) return 0;
            Frz::Notification record;
            std::vector<Callback> callbacks;
            EnterCriticalSection(&g_DeliveryLock);
            {
                Guard guard;
                if (g_Queue.empty()) {
                    LeaveCriticalSection(&g_DeliveryLock);
                    break;
                }
                record = g_Queue.front();
                g_Queue.pop_front();
                // Copied so that the state lock can be released before the calls; a callback may
                // then take Guard or change the list without disturbing this loop.
                callbacks = State::Get().callbacks;
            }
            for (const Callback& c : callbacks)
                if (c.mask & record.type) c.function(&record);
            LeaveCriticalSection(&g_DeliveryLock);
        }
    }
}

}  // namespace

// Keeps ASCII and turns every other UTF-16 unit into '?', so a character stored as a surrogate
// pair becomes two of them.
std::string Narrow(const std::wstring& text) {
    std::string narrow;
    for (wchar_t c : text) narrow += c < 0x80 ? char(c) : '?';
    return narrow;
}

std::string Hex(uint64_t value) {
    char buffer[24];
    std::snprintf(buffer, sizeof buffer, "0x%llX", static_cast<unsigned long long>(value));
    return buffer;
}

void LogLine(const std::string& line) {
    EnterCriticalSection(&g_LogLock);
    // The log is opened by the first line that finds a path, and the handle is then kept. While
    // there is none, each call looks at the setting again, so a path added later takes effect
    // without a reload.
    if (g_Log == INVALID_HANDLE_VALUE) {
        std::wstring path;
        HKEY key;
        if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, kSettingsKey, 0, KEY_READ, &key) == ERROR_SUCCESS) {
            path = ReadString(key, L"Log");
            RegCloseKey(key);
        }
        if (!path.empty())
            g_Log = CreateFileW(path.c_str(), FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    }
    if (g_Log != INVALID_HANDLE_VALUE) {
        // Text and line end go out in one write, so that another process appending to the same
        // file does not get between them.
        const std::string text = line + "\r\n";
        DWORD written = 0;
        WriteFile(g_Log, text.data(), DWORD(text.size()), &written, nullptr);
    }
    LeaveCriticalSection(&g_LogLock);
}

void LogCall(const char* function, const std::string& arguments, uint32_t status) {
    LogLine(std::string(function) + "(" + arguments + ") = " + Hex(status));
}

State::State() { InitializeCriticalSection(&lock); }

State& State::Get() {
    static State state;
    return state;
}

void State::Load() {
    // Closes the images of an earlier load first, so Load can be repeated. If the settings key is
    // missing, the drive list is left empty and the other fields keep their previous values.
    Unload();
    HKEY key;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, kSettingsKey, 0, KEY_READ, &key) != ERROR_SUCCESS) return;
    version = uint16_t(ReadDword(key, L"Version", 141));
    flagsA = ReadDword(key, L"FlagsA", 0);
    flagsB = ReadDword(key, L"FlagsB", 0);
    letterStatus = ReadDword(key, L"LetterStatus", 0);
    refusedFlavours = ReadDword(key, L"RefusedFlavours", 0);
    freeLetterMask = ReadDword(key, L"FreeLetters", 0x03FFFFF8);
    const std::wstring system = ReadString(key, L"SystemLetter");
    systemLetter = system.empty() ? 'C' : char(system[0]);
    mountPaths = ReadDword(key, L"MountPaths", 1) != 0;
    // The first missing number ends the search. A skipped key takes no place in the vector: if key
    // 0 has no image, key 1 becomes drives[0], while its default BIOS number is still 0x81.
    for (uint32_t index = 0;; ++index) {
        HKEY driveKey;
        const std::wstring name = L"Drives\\" + std::to_wstring(index);
        if (RegOpenKeyExW(key, name.c_str(), 0, KEY_READ, &driveKey) != ERROR_SUCCESS) break;
        Drive drive;
        drive.settings = ReadDriveSettings(driveKey, index);
        RegCloseKey(driveKey);
        if (drive.settings.image.empty() || drive.settings.sectorSize < 512) continue;
        drive.file = CreateFileW(drive.settings.image.c_str(),
                                 GENERIC_READ | (drive.settings.readOnly ? 0 : GENERIC_WRITE),
                                 FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL,
                                 nullptr);
        if (drive.file == INVALID_HANDLE_VALUE) {
            LogLine("drive " + std::to_string(index) + ": cannot open " + Narrow(drive.settings.image));
            continue;
        }
        LARGE_INTEGER size;
        GetFileSizeEx(drive.file, &size);
        // A partial sector at the end is not counted: 1,000,000 bytes at 512 give 1953 sectors,
        // and the last 64 bytes are ignored.
        drive.sectorCount = uint64_t(size.QuadPart) / drive.settings.sectorSize;
        drive.flags = drive.settings.flags;
        if (drive.settings.hasBiosChs) drive.flags |= Frz::kDriveBiosChs;
        if (drive.settings.edd) drive.flags |= Frz::kDriveEddA | Frz::kDriveEddB;
        if (!drive.settings.foreignLockOwner.empty()) {
            // Cannot collide with a handle from NewHandle, since those are multiples of 4.
            drive.lockedBy = kForeignOwner;
            drive.lockOwner = drive.settings.foreignLockOwner;
        }
        drives.push_back(std::move(drive));
    }
    RegCloseKey(key);
    for (uint32_t i = 0; i < drives.size(); ++i) Rescan(i);
}

// nextHandle is not reset, so a handle kept from before the unload is not found again instead of
// naming a new object.
void State::Unload() {
    for (Drive& d : drives)
        if (d.file != INVALID_HANDLE_VALUE) CloseHandle(d.file);
    drives.clear();
    volumes.clear();
    handles.clear();
}

Frz::Handle State::NewHandle(HandleKind kind, uint32_t index) {
    const Frz::Handle handle = nextHandle;
    nextHandle += 4;
    handles[handle] = HandleEntry{kind, index};
    return handle;
}

// A handle of another kind is treated like an unknown one. The pointer stays valid until that
// entry is erased.
HandleEntry* State::Find(Frz::Handle handle, HandleKind kind) {
    auto found = handles.find(handle);
    if (found == handles.end() || found->second.kind != kind) return nullptr;
    return &found->second;
}

// Worked out from the volumes on each call, so a letter is free again once its volume is gone.
// With the default mask and a volume on D, bit 3 is cleared and 0x03FFFFF0 remains.
uint32_t State::FreeLetters() const {
    uint32_t mask = freeLetterMask;
    for (const Volume& v : volumes)
        if (v.present && v.letter >= 'A' && v.letter <= 'Z') mask &= ~(1u << (v.letter - 'A'));
    return mask;
}

bool State::ReadSectors(uint32_t drive, uint64_t first, uint32_t count, void* buffer) {
    const Drive& d = drives[drive];
    const uint64_t failFirst = d.settings.failReadFirst, failEnd = failFirst + d.settings.failReadCount;
    // Overlap of two half-open ranges. With FailReadFirst 100 and FailReadCount 10, a read of 8
    // sectors at 95 reaches 102 and is refused whole, while 5 sectors at 95 end at 99 and pass.
    if (d.settings.failReadCount != 0 && first < failEnd && failFirst < first + count) {
        LogLine("drive " + std::to_string(drive) + ": read of " + std::to_string(count) + " sectors at " +
                std::to_string(first) + " refused (FailReadFirst/FailReadCount)");
        return false;
    }
    // Passing the offset with the request avoids a separate seek. Sector 0x1000000 of 512 bytes
    // lies at 0x200000000, which gives Offset 0 and OffsetHigh 2.
    OVERLAPPED at{};
    const uint64_t offset = first * d.settings.sectorSize;
    at.Offset = DWORD(offset);
    at.OffsetHigh = DWORD(offset >> 32);
    const DWORD bytes = count * d.settings.sectorSize;
    DWORD done = 0;
    return ReadFile(d.file, buffer, bytes, &done, &at) && done == bytes;
}

// Works as ReadSectors does, with its own failure range. A read-only drive's image was opened
// without write access, so WriteFile itself fails there and the result is false.
bool State::WriteSectors(uint32_t drive, uint64_t first, uint32_t count, const void* buffer) {
    const Drive& d = drives[drive];
    const uint64_t failFirst = d.settings.failWriteFirst, failEnd = failFirst + d.settings.failWriteCount;
    if (d.settings.failWriteCount != 0 && first < failEnd && failFirst < first + count) {
        LogLine("drive " + std::to_string(drive) + ": write of " + std::to_string(count) + " sectors at " +
                std::to_string(first) + " refused (FailWriteFirst/FailWriteCount)");
        return false;
    }
    OVERLAPPED at{};
    const uint64_t offset = first * d.settings.sectorSize;
    at.Offset = DWORD(offset);
    at.OffsetHigh = DWORD(offset >> 32);
    const DWORD bytes = count * d.settings.sectorSize;
    DWORD done = 0;
    return WriteFile(d.file, buffer, bytes, &done, &at) && done == bytes;
}

bool State::Rescan(uint32_t drive) {
    Drive& d = drives[drive];
    std::string problem;
    const std::vector<FoundPartition> found = ReadPartitions(
        [&](uint64_t first, uint32_t count, uint8_t* buffer) {
            // Comparing with the sectors left after first avoids a sum that could wrap around.
            return first < d.sectorCount && count <= d.sectorCount - first && ReadSectors(drive, first, count, buffer);
        },
        d.settings.sectorSize, d.sectorCount, &problem);
    if (!problem.empty()) LogLine("drive " + std::to_string(drive) + ": " + problem);
    bool changed = false;
    // Volumes that no longer match a partition go; matching ones keep their
    // numbers and letters; new partitions get new numbers.
    std::vector<bool> kept(found.size(), false);
    for (Volume& v : volumes) {
        if (!v.present || v.drive != drive) continue;
        bool match = false;
        for (size_t i = 0; i < found.size(); ++i)
            if (!kept[i] && IsMountableType(found[i]) && found[i].firstSector == v.firstSector &&
                found[i].sectorCount == v.sectorCount) {
                // Marks the partition as claimed, so no second volume can match it and the loop
                // below does not add it again.
                kept[i] = match = true;
                // Refreshes the partition's details without reporting a change; only volumes that
                // go or are added make the result true.
                v.partition = found[i];
                break;
            }
        if (!match) {
            // Blanked, not erased, because a volume's number is its index plus one and erasing
            // would renumber those after it. Its letter becomes free for the new partitions below.
            v = Volume();
            changed = true;
        }
    }
    for (size_t i = 0; i < found.size(); ++i) {
        if (kept[i] || !IsMountableType(found[i])) continue;
        Volume v;
        v.present = true;
        v.drive = drive;
        v.firstSector = found[i].firstSector;
        v.sectorCount = found[i].sectorCount;
        v.partition = found[i];
        // Windows mounts no file system on the reserved partition and gives it no letter.
        v.mounted = !IsMicrosoftReserved(found[i]);
        if (v.mounted) {
            // Asked anew for each volume, since the one just added may have taken a letter. The
            // lowest free one wins; if none is left, letter stays 0.
            const uint32_t free = FreeLetters();
            for (int bit = 0; bit < 26; ++bit)
                if (free & (1u << bit)) {
                    v.letter = char('A' + bit);
                    break;
                }
        }
        volumes.push_back(v);
        changed = true;
    }
    return changed;
}

void QueueNotification(const Frz::Notification& record) {
    {
        Guard guard;
        g_Queue.push_back(record);
        // Must exist before the thread starts, because the thread waits on it at once.
        if (!g_QueueEvent) g_QueueEvent = CreateEventW(nullptr, FALSE, FALSE, nullptr);
        if (!g_Thread) {
            g_Stop = 0;
            g_Thread = CreateThread(nullptr, 0, DeliveryThread, nullptr, 0, nullptr);
        }
    }
    SetEvent(g_QueueEvent);
}

// Passes only when no callback is running. Calling it with the state lock held can deadlock, as
// the delivery thread takes that lock inside this one. From within a callback it returns at once,
// because a critical section can be re-entered by its owner.
void WaitForDelivery() {
    EnterCriticalSection(&g_DeliveryLock);
    LeaveCriticalSection(&g_DeliveryLock);
}

void StopNotifications() {
    HANDLE thread = nullptr;
    {
        Guard guard;
        // Taking the handle under the lock means only one caller stops the thread; a second finds
        // null and returns. Records still queued are dropped undelivered.
        thread = g_Thread;
        g_Thread = nullptr;
        g_Queue.clear();
    }
    if (!thread) return;
    InterlockedExchange(&g_Stop, 1);
    // Wakes a thread that is waiting on an empty queue, so that it sees g_Stop, which must be set
    // before this.
    SetEvent(g_QueueEvent);
    // Called from the delivery thread itself (a callback ending the library):
    // the thread ends on its own once the callback returns.
    if (GetThreadId(thread) != GetCurrentThreadId()) WaitForSingleObject(thread, INFINITE);
    CloseHandle(thread);
}

}  // namespace FrzStandin
