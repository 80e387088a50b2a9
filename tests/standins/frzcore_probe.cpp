// Drives the raw-disk library stand-in from a test script: every argument is
// one step ("verb:arg:arg..."), every step prints what the library answered.
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "engine/windows/frzcore_api.h"

namespace {

// Keeps empty fields, so "a::b" gives "a", "" and "b", and an empty text gives one empty part. The
// result therefore has at least one element, which is why Step can take p[0] without a check.
std::vector<std::string> Split(const std::string& text, char separator) {
    std::vector<std::string> parts;
    size_t start = 0;
    for (;;) {
        const size_t at = text.find(separator, start);
        parts.push_back(text.substr(start, at == std::string::npos ? std::string::npos : at - start));
        if (at == std::string::npos) return parts;
        start = at + 1;
    }
}

// A field that is missing or not a number reads as 0, so trailing arguments can be left off a
// step. Base 0 lets strtoull pick the notation: "0x10" is 16, "16" is 16, and "010" is octal 8.
uint64_t Number(const std::vector<std::string>& parts, size_t index) {
    return index < parts.size() ? std::strtoull(parts[index].c_str(), nullptr, 0) : 0;
}

// Filled by the drives step and indexed from 0. Steps that name a drive index it directly, so
// drives has to run before them.
std::vector<Frz::Handle> g_Drives;
// Indexed by the library's own volume number, which starts at 1. A zero entry means that no handle
// has been stored for that number yet.
std::vector<Frz::Handle> g_Volumes(64, 0);
// Auto-reset, so two notes in quick succession may leave only one signal. Waiters therefore go by
// g_NotificationCount and use the event just to wake early.
HANDLE g_Notified = CreateEventW(nullptr, FALSE, FALSE, nullptr);
volatile LONG g_NotificationCount = 0;
// Shared between the library's callback and the wait step, so it is touched only under
// g_NotificationLock. The counter needs no lock because it is raised with an interlocked call.
std::string g_NotificationTypes;
CRITICAL_SECTION g_NotificationLock;

// The order matters: the text is appended first, then the count goes up, then the event is set.
// Whoever sees the new count can rely on the matching text being in g_NotificationTypes already.
void FRZ_CALL OnNotification(const Frz::Notification* record) {
    EnterCriticalSection(&g_NotificationLock);
    g_NotificationTypes += std::to_string(record->type) + ":" + std::to_string(record->argument) + " ";
    LeaveCriticalSection(&g_NotificationLock);
    InterlockedIncrement(&g_NotificationCount);
    SetEvent(g_Notified);
}

// Opens a volume on first use and hands out the stored handle afterwards, so volume steps work
// without a volumes step before them. A failed open is not stored, so the next call tries again.
Frz::Handle VolumeHandle(uint32_t number) {
    if (number < g_Volumes.size() && g_Volumes[number]) return g_Volumes[number];
    Frz::Handle handle = 0;
    if (sbOpenVolume(number, &handle) == 0 && number < g_Volumes.size()) g_Volumes[number] = handle;
    return handle;
}

void PrintGuid(const uint8_t* g) {
    for (int i = 0; i < 16; ++i) std::printf("%02x", g[i]);
}

// Waits for the library's thread to deliver notes; a generous bound turns a
// missing note into a failed test instead of a hung one.
void WaitForNotifications(LONG count) {
    const DWORD started = GetTickCount();
    // The count is the total since the program started, not the number of notes since this call,
    // so the function returns at once if enough have already arrived.
    while (g_NotificationCount < count) {
        // The unsigned subtraction stays right when the tick counter wraps: a start of 0xFFFFFF00
        // and a current tick of 0x100 give 0x200, or 512 ms.
        if (GetTickCount() - started > 30000) {
            std::printf("timeout waiting for notification %ld\n", count);
            return;
        }
        // The limit of one second brings the loop back to the deadline check even if no further
        // note is ever signalled.
        WaitForSingleObject(g_Notified, 1000);
    }
}

// ---- the snapshot reader: takes every pending run while the probe writes ----

struct Reader {
    // Set by the snapshot step, together with the event, before the thread starts; the thread only
    // reads them.
    Frz::Handle snapshot = 0;
    HANDLE event = nullptr;
    volatile LONG stop = 0;
    volatile LONG runs = 0;
    // Written only while runs is still 0 and before taken is set, so the sread step can read it
    // without a lock once taken is signalled.
    std::vector<uint8_t> firstOld;   // old data of the first run taken
    // Manual-reset, so it stays signalled after the first run and every later sread step passes
    // straight through.
    HANDLE taken = CreateEventW(nullptr, TRUE, FALSE, nullptr);   // set once a run was taken
};

// Each round waits for the snapshot's event, asks which run of sectors is pending, and reads
// exactly that run into a buffer of matching size. Failures are not printed; the loop simply waits
// again.
DWORD WINAPI ReaderThread(void* argument) {
    auto* reader = static_cast<Reader*>(argument);
    while (!reader->stop) {
        // The 50 ms limit lets the loop look at stop regularly, so the done step can end the
        // thread even when no event comes.
        if (WaitForSingleObject(reader->event, 50) != WAIT_OBJECT_0) continue;
        Frz::ReadInfo info{};
        info.size = sizeof info;
        // A wake-up alone does not prove that a run is waiting; without the pending flag the
        // sector range in info is not used.
        if (sbGetReadInfo(reader->snapshot, &info) != 0 || !(info.flags & Frz::kReadPending)) continue;
        // Sectors are taken as 512 bytes here, so a run of 8 sectors gets a buffer of 4096 bytes.
        std::vector<uint8_t> data(size_t(info.sectorCount) * 512);
        Frz::ReadRequest request{};
        request.size = sizeof request;
        request.buffer = data.data();
        request.byteCount = uint32_t(data.size());
        request.firstSector = info.firstSector;
        request.sectorCount = info.sectorCount;
        request.volume = info.volume;
        // A successful read counts as a taken run only if the library also reports it as pending
        // in the result flags.
        if (sbRead(reader->snapshot, &request) == 0 && (request.resultFlags & Frz::kReadPending)) {
            // The copy has to come before the counter and the event, since sread prints both as
            // soon as taken is set.
            if (reader->runs == 0) reader->firstOld = data;
            InterlockedIncrement(&reader->runs);
            SetEvent(reader->taken);
        }
    }
    return 0;
}

Reader g_Reader;
HANDLE g_ReaderThread = nullptr;

// Runs one step and prints its outcome. Handles, notification counts and the reader live in
// globals, so a step can build on what earlier ones in the same process left behind.
void Step(const std::string& step) {
    const std::vector<std::string> p = Split(step, ':');
    const std::string& verb = p[0];
    if (verb == "init") {
        Frz::InitRecord init{sizeof(Frz::InitRecord), 0x90};
        Frz::LibraryInfo info{};
        info.size = sizeof info;
        const Frz::Status status = sbInitLibEx(&init, &info);
        std::printf("init 0x%X version %u flagsA 0x%X flagsB 0x%X\n", status, info.version, info.flagsA, info.flagsB);
    } else if (verb == "drives") {
        uint32_t count = 0;
        const Frz::Status listed = sbGetDrives(&count);
        std::printf("drives 0x%X %u\n", listed, count);
        for (uint32_t i = 0; i < count; ++i) {
            Frz::Handle handle = 0;
            sbOpenDrive(i + 1, &handle);   // the library counts drives from 1
            // Stored even if the open failed, which keeps the position equal to the printed index:
            // "read:0:0:1" goes to the drive the library calls 1.
            g_Drives.push_back(handle);
            Frz::DriveInfo info{};
            info.size = sizeof info;
            const Frz::Status status = sbGetDriveInfo(handle, &info);
            std::printf("drive %u status 0x%X sectors %llu size %u heads %u spt %u bios 0x%X flags 0x%X model %s\n", i,
                        status, static_cast<unsigned long long>(info.sectorCount), info.bytesPerSector, info.heads,
                        info.sectorsPerTrack, info.biosNumber, info.flags, info.model);
        }
    } else if (verb == "volumes") {
        uint32_t count = 0;
        const Frz::Status listed = sbGetVolumes(&count);
        std::printf("volumes 0x%X %u\n", listed, count);
        for (uint32_t number = 1; number <= count; ++number) {
            Frz::Handle handle = 0;
            const Frz::Status status = sbOpenVolume(number, &handle);
            // A volume that does not open is reported and skipped, so the remaining numbers are
            // still listed and its slot in g_Volumes is left alone.
            if (status != 0) {
                std::printf("volume %u status %u\n", number, status);
                continue;
            }
            if (number < g_Volumes.size()) g_Volumes[number] = handle;
            // Two steps: the sizes first, then the caller's buffers.
            Frz::VolumeInfo info{};
            info.size = sizeof info;
            sbGetVolumeInfo(handle, &info);
            // The extra element here and in id keeps both buffers non-empty when the library
            // reports a length of zero.
            std::vector<Frz::Extent> extents(info.extentBytes / sizeof(Frz::Extent) + 1);
            std::vector<uint8_t> id(info.uniqueIdLength + 1);
            info.extents = extents.data();
            info.uniqueId = id.data();
            const Frz::Status second = sbGetVolumeInfo(handle, &info);
            // extentBytes is a length in bytes and an extent takes 24 of them, so 48 prints as two
            // extents.
            std::printf("volume %u status 0x%X extents %u", number, second, info.extentBytes / 24u);
            for (uint32_t e = 0; e < info.extentBytes / 24u; ++e)
                std::printf(" drive %u first %llu count %llu", extents[e].drive,
                            static_cast<unsigned long long>(extents[e].firstSector),
                            static_cast<unsigned long long>(extents[e].sectorCount));
            std::printf(" letter %c flags 0x%X idlen %u type ", info.letter ? info.letter : '-', info.flags,
                        info.uniqueIdLength);
            PrintGuid(info.partitionType);
            std::printf("\n");
        }
    } else if (verb == "uniqueid") {
        // uniqueid:<volume>: the volume's unique id in hexadecimal.
        const Frz::Handle handle = VolumeHandle(uint32_t(Number(p, 1)));
        Frz::VolumeInfo info{};
        info.size = sizeof info;
        const Frz::Status first = sbGetVolumeInfo(handle, &info);
        std::vector<uint8_t> id(info.uniqueIdLength);
        info.uniqueId = id.data();
        // If the size query failed, the second call is skipped and the first status is the one
        // printed, followed by no id bytes unless a length was filled in.
        const Frz::Status second = first == 0 ? sbGetVolumeInfo(handle, &info) : first;
        std::printf("uniqueid 0x%X size %u ", second, info.sectorCount ? info.bytesPerSector : 0u);
        for (uint8_t byte : id) std::printf("%02x", byte);
        std::printf("\n");
    } else if (verb == "free") {
        std::printf("free 0x%X\n", sbGetFreeLetters());
    } else if (verb == "write" || verb == "read" || verb == "vwrite" || verb == "vread") {
        // write:<drive>:<sector>:<count>:<byte>, vwrite:<volume>:<sector>:<count>:<byte>
        const bool volume = verb[0] == 'v';
        const bool write = verb.find("write") != std::string::npos;
        const uint64_t target = Number(p, 1), sector = Number(p, 2);
        const uint32_t count = uint32_t(Number(p, 3));
        // Allows 4096 bytes for each sector, so a count of 2 gives 8192 bytes. A count of 0 still
        // allocates one sector, which keeps buffer[0] valid. For writes the fourth argument is the
        // fill byte.
        std::vector<uint8_t> buffer(size_t(count ? count : 1) * 4096, uint8_t(Number(p, 4)));
        const Frz::Handle handle = volume ? VolumeHandle(uint32_t(target)) : g_Drives[size_t(target)];
        Frz::Status status;
        if (volume)
            status = write ? sbWriteVolume(handle, sector, count, buffer.data()) : sbReadVolume(handle, sector, count, buffer.data());
        else
            status = write ? sbWriteDrive(handle, sector, count, buffer.data()) : sbReadDrive(handle, sector, count, buffer.data());
        std::printf("%s 0x%X", verb.c_str(), status);
        // Shown only after a successful read; otherwise the value would merely be the byte the
        // buffer was filled with.
        if (!write && status == 0) std::printf(" byte0 0x%02X", buffer[0]);
        std::printf("\n");
    } else if (verb == "dropentry") {
        // dropentry:<drive>:<index>: clears one entry of the MBR through the library
        const Frz::Handle drive = g_Drives[size_t(Number(p, 1))];
        uint8_t sector[4096] = {};
        Frz::Status status = sbReadDrive(drive, 0, 1, sector);
        // Writing back is tied to a good read, because otherwise the zeroed local buffer would
        // replace the whole sector.
        if (status == 0) {
            // The partition table of an MBR starts at byte 446 and has four entries of 16 bytes,
            // so index 2 clears bytes 478 to 493.
            std::memset(sector + 446 + 16 * Number(p, 2), 0, 16);
            status = sbWriteDrive(drive, 0, 1, sector);
        }
        std::printf("dropentry 0x%X\n", status);
    } else if (verb == "initialize") {
        Frz::InitializeRecord record{};
        record.size = sizeof record;
        record.signature = 0x5EEDF00D;
        std::printf("initialize 0x%X\n", sbInitializeDrive(g_Drives[size_t(Number(p, 1))], &record));
    } else if (verb == "invisible") {
        const Frz::Handle drive = g_Drives[size_t(Number(p, 1))];
        const Frz::Status status = sbMakeDriveInvisible(drive);
        Frz::DriveInfo info{};
        info.size = sizeof info;
        // Queried after the call, so the printed flags show the drive's state once the request has
        // been handled.
        sbGetDriveInfo(drive, &info);
        std::printf("invisible 0x%X flags 0x%X\n", status, info.flags);
    } else if (verb == "nobuffer") {
        const Frz::Status read = sbReadDrive(g_Drives[0], 0, 1, nullptr);
        const Frz::Status written = sbWriteDrive(g_Drives[0], 0, 1, nullptr);
        std::printf("nobuffer read 0x%X write 0x%X\n", read, written);
    } else if (verb == "badhandle") {
        uint8_t sector[512];
        std::printf("badhandle 0x%X\n", sbReadDrive(0x7777, 0, 1, sector));
    } else if (verb == "lock") {
        // Widens character by character, which suits plain ASCII names. The owner field must be
        // present, and it cannot contain a colon because Split would cut it there.
        std::u16string owner(p[2].begin(), p[2].end());
        const Frz::Status status = sbLockDrive(g_Drives[size_t(Number(p, 1))], 2, owner.c_str());
        std::printf("lock 0x%X\n", status);
    } else if (verb == "owner") {
        const Frz::Handle drive = g_Drives[size_t(Number(p, 1))];
        uint32_t size = 0;
        Frz::Status status = sbGetLockDriveOwner(drive, nullptr, &size);
        // The size is in bytes and a char16_t takes two: 10 bytes give 5 units plus one more that
        // starts as zero and ends the text.
        std::vector<char16_t> text(size / 2 + 1);
        if (status == 0) status = sbGetLockDriveOwner(drive, text.data(), &size);
        std::string narrow;
        for (char16_t c : text)
            if (c) narrow += char(c);
            else break;
        std::printf("owner 0x%X size %u %s\n", status, size, narrow.c_str());
    } else if (verb == "unlock") {
        std::printf("unlock 0x%X\n", sbUnlockDrive(g_Drives[size_t(Number(p, 1))]));
    } else if (verb == "vlock") {
        std::printf("vlock 0x%X\n", sbLockVolume(VolumeHandle(uint32_t(Number(p, 1))), uint32_t(Number(p, 2))));
    } else if (verb == "vunlock") {
        std::printf("vunlock 0x%X\n", sbUnlockVolume(VolumeHandle(uint32_t(Number(p, 1)))));
    } else if (verb == "dismount") {
        std::printf("dismount 0x%X\n", sbDismountVolume(VolumeHandle(uint32_t(Number(p, 1)))));
    } else if (verb == "letter") {
        // Only the first character counts: "letter:1:X" passes 0x58, while "letter:1:" passes 0.
        // The second colon is required.
        std::printf("letter 0x%X\n", sbSetVolumeLetter(VolumeHandle(uint32_t(Number(p, 1))), uint8_t(p[2][0])));
    } else if (verb == "stat") {
        Frz::VolumeStat stat{};
        stat.size = sizeof stat;
        const Frz::Status status = sbGetVolumeStat(VolumeHandle(uint32_t(Number(p, 1))), &stat);
        std::printf("stat 0x%X writes %llu\n", status, static_cast<unsigned long long>(stat.writeCounter));
    } else if (verb == "listen") {
        std::printf("listen 0x%X\n", sbAddNotification(OnNotification, Frz::kNotifyTypeMask, 0));
    } else if (verb == "invalidate") {
        // Taken before the call, because the note may arrive while sbInvalidateDrive is still
        // running. With 3 notes so far, the step waits for the fourth.
        const LONG before = g_NotificationCount;
        std::printf("invalidate 0x%X\n", sbInvalidateDrive(g_Drives[size_t(Number(p, 1))], nullptr));
        // The disk-changed note always comes; wait for it.
        WaitForNotifications(before + 1);
    } else if (verb == "wait") {
        // wait:<count>: until that many notifications arrived in all
        WaitForNotifications(LONG(Number(p, 1)));
        EnterCriticalSection(&g_NotificationLock);
        std::printf("notifications %s\n", g_NotificationTypes.c_str());
        LeaveCriticalSection(&g_NotificationLock);
    } else if (verb == "sendnote") {
        Frz::Notification record{};
        // The optional second argument overrides the record size, so "sendnote:4:8" announces 8
        // bytes; left out or 0, the real size is used.
        record.size = uint32_t(Number(p, 2) ? Number(p, 2) : sizeof record);
        record.type = uint32_t(Number(p, 1));
        record.argument = 7;
        std::printf("sendnote 0x%X\n", sbNotify(&record));
    } else if (verb == "unlisten") {
        std::printf("unlisten 0x%X\n", sbRemoveNotification(OnNotification));
        // Taken after the removal, so the difference printed below covers only notes that still
        // reached the callback afterwards; 0 means none did.
        const LONG after = g_NotificationCount;
        Frz::Notification record{};
        record.size = sizeof record;
        record.type = Frz::kNotifyDisksChanged;
        sbNotify(&record);
        sbDoneLib();   // stops the library's thread: anything still queued is dropped or delivered by now
        std::printf("after-removal %ld\n", g_NotificationCount - after);
    } else if (verb == "snapshot") {
        // snapshot:<volume>:<flavour>: create, set a bitmap of 8-sector blocks, start, run the reader
        const Frz::Handle volume = VolumeHandle(uint32_t(Number(p, 1)));
        Frz::Status status = sbCreateSnapshotEx(volume, &g_Reader.snapshot, uint32_t(Number(p, 2)));
        std::printf("snapshot create 0x%X\n", status);
        // Leaves before any thread is created, so a later done step has no reader to stop.
        if (status) return;
        Frz::BitmapRecord bitmap{};
        bitmap.size = sizeof bitmap;
        bitmap.firstBlockSector = 0;
        bitmap.sectorsPerBlock = 8;
        bitmap.blockCount = 0;   // no bitmap: every block counts
        bitmap.volume = volume;
        std::printf("snapshot bitmap 0x%X\n", sbSetBitmap(g_Reader.snapshot, &bitmap));
        const Frz::Status locked = sbLock(g_Reader.snapshot);
        // The second lock is deliberate: it prints how the library answers when the snapshot is
        // already asked to lock once.
        const Frz::Status lockedAgain = sbLock(g_Reader.snapshot);
        std::printf("snapshot lock 0x%X again 0x%X\n", locked, lockedAgain);
        std::printf("snapshot start 0x%X\n", sbStart(g_Reader.snapshot));
        Frz::SnapshotParams params{};
        params.size = sizeof params;
        const Frz::Status got = sbGetParams(g_Reader.snapshot, &params);
        std::printf("snapshot params 0x%X event %s\n", got, params.event ? "set" : "none");
        // Must be stored before the thread is created, since ReaderThread waits on it from its
        // first round.
        g_Reader.event = params.event;
        g_ReaderThread = CreateThread(nullptr, 0, ReaderThread, &g_Reader, 0, nullptr);
    } else if (verb == "sread") {
        // sread:<volume>:<sector>: the snapshot's view of one sector.  The
        // library lets the writer go on from inside the reader's sbRead, so
        // the reader may not have counted its run yet: wait for it.
        WaitForSingleObject(g_Reader.taken, 30000);
        std::vector<uint8_t> data(512);
        Frz::ReadRequest request{};
        request.size = sizeof request;
        request.buffer = data.data();
        request.byteCount = 512;
        request.firstSector = Number(p, 2);
        request.sectorCount = 1;
        request.volume = VolumeHandle(uint32_t(Number(p, 1)));
        const Frz::Status status = sbRead(g_Reader.snapshot, &request);
        // old0 is the first byte of the first run the reader took, and 0 if the wait ended without
        // one.
        std::printf("sread 0x%X byte0 0x%02X runs %ld old0 0x%02X\n", status, data[0], g_Reader.runs,
                    g_Reader.firstOld.empty() ? 0 : g_Reader.firstOld[0]);
    } else if (verb == "refused") {
        // A local handle keeps this attempt from overwriting the snapshot the reader may be using.
        Frz::Handle snapshot = 0;
        std::printf("refused 0x%X\n", sbCreateSnapshotEx(VolumeHandle(uint32_t(Number(p, 1))), &snapshot,
                                                         uint32_t(Number(p, 2))));
    } else if (verb == "done") {
        if (g_ReaderThread) {
            g_Reader.stop = 1;
            // The thread has to be gone before the snapshot is closed, because it may be inside a
            // call on that handle.
            WaitForSingleObject(g_ReaderThread, INFINITE);
            sbClose(g_Reader.snapshot);
        }
        std::printf("done 0x%X\n", sbDoneLib());
    } else {
        std::printf("unknown step %s\n", step.c_str());
    }
    // Sends the output on before the next step, so finished lines are not lost if a later step
    // hangs or crashes.
    std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
    // Needed before the first step, because the callback enters this lock.
    InitializeCriticalSection(&g_NotificationLock);
    // Steps run strictly in argument order. The exit code is 0 even when a step reports an error,
    // so a test has to judge the printed lines.
    for (int i = 1; i < argc; ++i) Step(argv[i]);
    return 0;
}
