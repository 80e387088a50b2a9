// Turns the engine's volume operations into calls on the raw disk library, all made on the one
// handle in handle_. A zero handle means no volume is open: transfers and most queries then fail
// with an error of their own, while locking, unmounting and deleting succeed without doing
// anything. Most queries take a fresh information record from the library, so apart from the
// sector cache, the last device name and the last mount path, little is kept between calls.
// Transfers pass through a cache that is built on first use and dropped when the handler creates
// another volume. A library failure comes back as a volume error with the library's status as its
// cause.
#define WZT_SOURCE_ID 0x00E07001
#include "engine/windows/win_vol_handler.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <new>

#include "common/system_restore.h"
#include "engine/computer.h"
#include "engine/disk.h"
#include "engine/engine_state.h"
#include "engine/volume_errors.h"
#include "engine/windows/disk_w.h"
#include "engine/windows/win_snapshot_volume.h"

namespace Engine {

namespace {

// The library counts sectors of one transfer in 32 bits.
constexpr uint64_t kMaxTransferSectors = 0xFFFFFFFFull;
// Tested against the computer's openFlags in VolCanSnapshot; when the bit is set, no volume of
// that computer offers snapshots.
constexpr uint32_t kOpenNoSnapshots = 0x4000;
// Bounds on what the library's sizes may make us allocate.
constexpr size_t kMaxExtents = 0x10000;
constexpr uint32_t kMaxOpenFilesBytes = 64u << 20;

// Mode word values that choose the snapshot kind.
constexpr uint32_t kModeSnapshotOnce = 1;

// Makes the inner half of an error: the library's status as an NT status error. ReadInfo returns
// it bare, and its callers wrap it with Failure and a code of their own.
Common::Error StatusCause(Frz::Status status, uint32_t site1, uint32_t site2) {
    return Common::MakeNtStatusError(status, site1, site2);
}

// Makes the outer half: a volume error whose code names the operation that failed, with the given
// cause beneath it. Site numbers are used once each in this file, from 1 to 70, so a new error
// needs a fresh one to stay distinguishable.
Fdisk::Error Failure(uint32_t site1, uint32_t site2, uint32_t code, const Common::Error& cause) {
    return Fdisk::WithCause(VolumeError(site1, site2, code), cause);
}

// The cast changes only the type: on Windows wchar_t is a 16-bit UTF-16 unit, just like char16_t.
// It would not hold on a platform with 32-bit wchar_t.
const wchar_t* AsWide(const char16_t* text) { return reinterpret_cast<const wchar_t*>(text); }

}  // namespace

// handle_ keeps its initial 0, so IsCreated answers false until VolCreateInt stores a handle.
WinVolHandler::WinVolHandler() : VolHandler(2) {}

WinVolHandler::WinVolHandler(Frz::Handle handle, uint32_t volumeNumber)
    : VolHandler(0), volumeNumber_(volumeNumber), handle_(handle) {}

// VolDelete and the autopart branch of VolCreateInt set handle_ to 0 when they are done with it,
// which keeps the handle from being closed again here.
WinVolHandler::~WinVolHandler() {
    if (handle_ != 0) sbClose(handle_);
}

// Does not look at handle_ itself, so the methods here test IsCreated first. The record starts
// zeroed and therefore offers no buffer for the unique id or the extents. The first call yields
// only their lengths; VolGetSysGuid and VolGetLocations then set the pointers and ask a second
// time with the same record.
Common::Error WinVolHandler::ReadInfo(Frz::VolumeInfo& info) {
    std::memset(&info, 0, sizeof info);
    info.size = sizeof info;
    const Frz::Status status = sbGetVolumeInfo(handle_, &info);
    if (status != Frz::kStatusSuccess) return StatusCause(status, WZT_SITE(1));
    return Common::Error();
}

// On failure name is empty, but deviceName_ still holds the last name read when the handle is
// missing or the record cannot be read.
Common::Error WinVolHandler::GetDeviceName(std::u16string& name) {
    name.clear();
    if (!IsCreated()) return VolumeError(WZT_SITE(2), kErrWinVolDevNameNotCreated);
    Frz::VolumeInfo info;
    Common::Error read = ReadInfo(info);
    if (!read.IsEmpty()) return Failure(WZT_SITE(3), kErrWinVolDevName, read);
    // The bounded length covers a name that fills the whole field and has no terminator.
    const size_t length = strnlen(info.deviceName, sizeof info.deviceName);
    try {
        deviceName_.assign(length, u'\0');
    } catch (const std::bad_alloc&) {
        return VolumeError(WZT_SITE(4), kErrWinVolDevNameMemory);
    }
    // The step through uint8_t stops sign extension: a byte 0xE9 in a signed char would otherwise
    // become 0xFFE9 instead of 0x00E9.
    for (size_t i = 0; i < length; ++i) deviceName_[i] = char16_t(uint8_t(info.deviceName[i]));
    name = deviceName_;
    return Common::Error();
}

// Checks run from the request to the handler: a flush succeeds even with no buffer and no volume,
// then come the operation, the buffer and the handle. Only after these is the count checked and
// the cache touched.
Common::Error WinVolHandler::OpInt(uint32_t operation, uint64_t sector, void* buffer, uint64_t count) {
    const bool read = operation == Fdisk::kIoRead;
    // The library has no flush of a volume either; its transfers are whole
    // when they return (see DiskW).
    if (operation == Fdisk::kIoFlush) return Common::Error();
    if (!read && operation != Fdisk::kIoWrite) return VolumeError(WZT_SITE(5), kErrWinVolUnknownOperation);
    if (!buffer) return VolumeError(WZT_SITE(6), read ? kErrWinVolReadNoBuffer : kErrWinVolWriteNoBuffer);
    if (!IsCreated()) return VolumeError(WZT_SITE(7), read ? kErrWinVolReadNotCreated : kErrWinVolWriteNotCreated);
    const uint32_t failure = read ? kErrWinVolRead : kErrWinVolWrite;
    // A count the library cannot take whole is refused rather than cut: a
    // cut count would move fewer sectors than asked and still report success.
    if (count > kMaxTransferSectors)
        return Failure(WZT_SITE(8), failure, Fdisk::Error(WZT_SITE(9), Fdisk::kErrInvalidParameter));
    // The limit above makes the later narrowing to 32 bits exact for writes; without it a count of
    // 0x100000001 would reach the library as 1.
    auto* bytes = static_cast<uint8_t*>(buffer);
    // The cache works in whole sectors of one size, so a changed sector size calls for a new one;
    // what the old one held is lost, not converted.
    if (!cache_ || cache_->SectorSize() != GetSectorSize()) cache_ = std::make_unique<SectorCache>(GetSectorSize());
    if (!read) {
        // Taken before the library writes, so that the cache is told a point that precedes the
        // transfer. Moving it below sbWriteVolume would change what the value means.
        const uint64_t started = SectorCache::WriteStarts();
        const Frz::Status status = sbWriteVolume(handle_, sector, uint32_t(count), buffer);
        // The cache hears of failed writes too, not only of good ones, so this call must stay
        // ahead of the early return.
        cache_->Written(sector, count, bytes, status == Frz::kStatusSuccess, started);
        if (status != Frz::kStatusSuccess) return Failure(WZT_SITE(10), failure, StatusCause(status, WZT_SITE(11)));
        return Common::Error();
    }
    // The cache calls the lambda for sectors it wants from the library, and the lambda's error is
    // what a failed read reports. The range it asks for is the cache's choice, hence the separate
    // first and sectors.
    return cache_->Read(sector, count, bytes, [this, failure](uint64_t first, uint64_t sectors, uint8_t* into) {
        const Frz::Status status = sbReadVolume(handle_, first, uint32_t(sectors), into);
        if (status != Frz::kStatusSuccess)
            return Common::Error(Failure(WZT_SITE(69), failure, StatusCause(status, WZT_SITE(70))));
        return Common::Error();
    });
}

Common::Error WinVolHandler::VolCreate(Disk* device, uint64_t firstSector, uint64_t sectorCount, char letter) {
    Common::Error created = VolCreateInt(device, firstSector, sectorCount, uint8_t(letter));
    // The view is set only once the volume exists. In autopart mode this point is also reached
    // with the handle already closed, so the handler has a view but IsCreated answers false.
    if (!created.IsEmpty()) return created;
    // The handler becomes a sector view of the range (the volume's own size
    // when the range gives none).
    SetView(device, firstSector, sectorCount);
    return Common::Error();
}

Common::Error WinVolHandler::VolDelete() {
    if (!IsCreated()) return Common::Error();
    const Frz::Status status = sbDeleteVolume(handle_);
    // The volume is gone for the engine whatever the library answered.
    volumeNumber_ = 0;
    // Keeps the destructor and later calls from using the handle of a deleted volume. The status
    // was saved first, so a failure is still reported below.
    handle_ = 0;
    if (status != Frz::kStatusSuccess)
        return Failure(WZT_SITE(12), kErrWinVolDelete, StatusCause(status, WZT_SITE(13)));
    return Common::Error();
}

Common::Error WinVolHandler::VolExtend(uint64_t sectorCount) {
    const Frz::Status status = sbExtendVolume(handle_, sectorCount);
    if (status != Frz::kStatusSuccess)
        return Failure(WZT_SITE(14), kErrWinVolExtend, StatusCause(status, WZT_SITE(15)));
    // Recorded only after the library agreed. sectorCount replaces the old count as it stands and
    // is not added to it.
    SetSectorGeometry(GetSectorSize(), sectorCount);
    return Common::Error();
}

Common::Error WinVolHandler::VolGetFlags(uint32_t& flags) {
    // Cleared before any check, so the flags read as 0 after each failure. VolLockFull and
    // ChooseSnapshotKind drop the error and rely on that.
    flags = 0;
    if (!IsCreated()) return VolumeError(WZT_SITE(16), kErrWinVolFlagsNotCreated);
    Frz::VolumeInfo info;
    Common::Error read = ReadInfo(info);
    if (!read.IsEmpty()) return Failure(WZT_SITE(17), kErrWinVolFlags, read);
    flags = info.flags;
    return Common::Error();
}

// Answers the last 16 bytes of the volume's unique id, which takes two calls: one for the length,
// one for the bytes. An id shorter than 16 bytes is an error, not a padded answer.
Common::Error WinVolHandler::VolGetSysGuid(std::vector<uint8_t>& guid) {
    constexpr size_t kGuidBytes = 16;
    guid.clear();
    if (!IsCreated()) return VolumeError(WZT_SITE(18), kErrWinVolGuidNotCreated);
    Frz::VolumeInfo info;
    Common::Error read = ReadInfo(info);
    if (!read.IsEmpty()) return Failure(WZT_SITE(19), kErrWinVolGuid1, read);
    const size_t length = info.uniqueIdLength;
    if (length < kGuidBytes) return VolumeError(WZT_SITE(20), kErrWinVolGuidShort);
    std::unique_ptr<uint8_t[]> id(new (std::nothrow) uint8_t[length]);
    if (!id) return VolumeError(WZT_SITE(21), kErrWinVolGuidIdMemory);
    // Second step: the same record, now with room for the id.
    info.uniqueId = id.get();
    info.uniqueIdLength = uint16_t(length);
    const Frz::Status status = sbGetVolumeInfo(handle_, &info);
    if (status != Frz::kStatusSuccess)
        return Failure(WZT_SITE(22), kErrWinVolGuid2, StatusCause(status, WZT_SITE(23)));
    // The id lies in our buffer only as far as that buffer reaches.
    const size_t filled = info.uniqueIdLength;
    // The second call may report another length than the first. Below 16 the start of the copy
    // would lie before the buffer, and above length its end would lie past it.
    if (filled < kGuidBytes || filled > length) return VolumeError(WZT_SITE(24), kErrWinVolGuidShort);
    try {
        // With 20 bytes filled, for instance, this copies bytes 4 to 19 and leaves out the first
        // four.
        guid.assign(id.get() + filled - kGuidBytes, id.get() + filled);
    } catch (const std::bad_alloc&) {
        return VolumeError(WZT_SITE(25), kErrWinVolGuidMemory);
    }
    return Common::Error();
}

Common::Error WinVolHandler::VolGetLetter(uint8_t& letter) {
    letter = 0;
    if (!IsCreated()) return VolumeError(WZT_SITE(26), kErrWinVolLetterNotCreated);
    Frz::VolumeInfo info;
    Common::Error read = ReadInfo(info);
    if (!read.IsEmpty()) return Failure(WZT_SITE(27), kErrWinVolLetterInfo, read);
    letter = info.letter;
    return Common::Error();
}

Common::Error WinVolHandler::VolGetLocations(std::vector<VolumeLocation>& locations, uint32_t& kind) {
    Common::DropError(VolHandler::VolGetLocations(locations, kind));  // the base only empties the answer
    if (!IsCreated()) return VolumeError(WZT_SITE(28), kErrWinVolLocationsNotCreated);
    Frz::VolumeInfo info;
    Common::Error read = ReadInfo(info);
    if (!read.IsEmpty()) return Failure(WZT_SITE(29), kErrWinVolLocations1, read);
    // The first call gave the extents' size in bytes; division drops a trailing partial extent. No
    // extents at all is a success with an empty list.
    size_t count = info.extentBytes / sizeof(Frz::Extent);
    if (count == 0) return Common::Error();
    // No volume has more extents than this; a larger answer is not taken
    // as a reason to allocate without bound.
    if (count > kMaxExtents) return VolumeError(WZT_SITE(66), kErrWinVolLocationsMemory);
    std::unique_ptr<Frz::Extent[]> extents(new (std::nothrow) Frz::Extent[count]);
    if (!extents) return VolumeError(WZT_SITE(30), kErrWinVolLocationsMemory);
    info.extents = extents.get();
    // The size offered is rounded down to whole extents, so it never exceeds the size the library
    // reported.
    info.extentBytes = uint32_t(count * sizeof(Frz::Extent));
    const Frz::Status status = sbGetVolumeInfo(handle_, &info);
    if (status != Frz::kStatusSuccess)
        return Failure(WZT_SITE(31), kErrWinVolLocations2, StatusCause(status, WZT_SITE(32)));
    // Only the extents the library put into our buffer count.
    count = std::min(count, size_t(info.extentBytes / sizeof(Frz::Extent)));
    // Any other kind leaves the value the base class put there. By now count is the smaller of
    // both answers: with room for 3 extents, a second answer of 5 gives 3 and one of 2 gives 2.
    if (info.kind == 1) kind = kVolumeDynamic;
    try {
        locations.resize(count);
    } catch (const std::bad_alloc&) {
        return VolumeError(WZT_SITE(33), kErrWinVolLocationsAnswerMemory);
    }
    for (size_t i = 0; i < count; ++i) {
        // The disk number is the caller's to fill; the library's drive
        // number names the device.
        locations[i].diskNumber = 0;
        locations[i].deviceNumber = extents[i].drive;
        locations[i].firstSector = extents[i].firstSector;
        locations[i].sectorCount = extents[i].sectorCount;
    }
    return Common::Error();
}

// Asks for the size with a null buffer, then for the names. The caller's buffer is filled by the
// swap at the end, so after any error it is empty and never half filled.
Common::Error WinVolHandler::GetOpenFilesBuffer(std::vector<char16_t>& buffer) {
    buffer.clear();
    if (!IsCreated()) return VolumeError(WZT_SITE(34), kErrWinVolOpenFilesNotCreated);
    uint32_t size = 0;
    Frz::Status status = sbGetVolumeOpenedFiles(handle_, &size, nullptr);
    if (status != Frz::kStatusSuccess)
        return Failure(WZT_SITE(35), kErrWinVolOpenFiles1, StatusCause(status, WZT_SITE(36)));
    if (size == 0) return Common::Error();
    if (size > kMaxOpenFilesBytes)
        return Failure(WZT_SITE(67), kErrWinVolOpenFiles2, Fdisk::Error(WZT_SITE(68), Fdisk::kErrOutOfMemory));
    // Rounds an odd byte count up to whole UTF-16 units: 7 bytes become 8, room for 4 units. The
    // limit checked above also keeps size + 1 from wrapping.
    const uint32_t room = (size + 1) & ~1u;
    std::vector<char16_t> names;
    try {
        names.assign(room / 2, u'\0');
    } catch (const std::bad_alloc&) {
        return Failure(WZT_SITE(37), kErrWinVolOpenFiles2, Fdisk::Error(WZT_SITE(38), Fdisk::kErrOutOfMemory));
    }
    uint32_t filled = room;
    status = sbGetVolumeOpenedFiles(handle_, &filled, names.data());
    if (status != Frz::kStatusSuccess)
        return Failure(WZT_SITE(39), kErrWinVolOpenFiles2, StatusCause(status, WZT_SITE(40)));
    // The list is the library's up to what fits our buffer.
    names.resize(std::min<size_t>(names.size(), (filled + 1) / 2));
    // The length was cut to what the library reported, again rounded up to a unit (5 bytes keep 3
    // units) and never beyond the buffer, since the list may have changed between the two calls.
    buffer.swap(names);
    return Common::Error();
}

std::vector<std::u16string> WinVolHandler::VolGetOpenFiles() {
    std::vector<std::u16string> files;
    std::vector<char16_t> buffer;
    Common::Error error = GetOpenFilesBuffer(buffer);
    if (!error.IsEmpty()) {
        Common::DropError(error);  // the lock question goes out without the list
        return files;
    }
    std::u16string name;
    // Empty names are skipped, so doubled or closing zeros add nothing: "a", 0, "b", 0, 0 gives
    // two names.
    for (char16_t unit : buffer) {
        if (unit != u'\0') {
            name.push_back(unit);
        } else if (!name.empty()) {
            files.push_back(name);
            name.clear();
        }
    }
    // Catches a last name that lacks its terminator, as happens when the list was cut to the
    // buffer.
    if (!name.empty()) files.push_back(name);
    return files;
}

// The answer points into path_, so it lives no longer than the handler and the next successful
// call overwrites it. A volume with no mount path is a success with a null path, so callers must
// test the pointer as well as the error.
Common::Error WinVolHandler::VolGetPath(const char16_t*& path) {
    path = nullptr;
    if (!IsCreated()) return VolumeError(WZT_SITE(41), kErrWinVolPathNotCreated);
    Frz::VolumeInfo info;
    Common::Error read = ReadInfo(info);
    if (!read.IsEmpty()) return Failure(WZT_SITE(42), kErrWinVolPath, read);
    if (info.mountPath[0] == u'\0') return Common::Error();
    // Of the 256 units one is kept for the terminator; a longer mount path is cut to 255.
    constexpr size_t kUnits = sizeof path_ / sizeof path_[0];
    size_t length = 0;
    while (length < kUnits - 1 && info.mountPath[length] != u'\0') ++length;
    std::memcpy(path_, info.mountPath, length * sizeof(char16_t));
    path_[length] = u'\0';
    path = path_;
    return Common::Error();
}

// 0 stands for no volume as well as for a failed query; a caller cannot tell the two apart.
uint64_t WinVolHandler::GetVolumeSectors() {
    if (!IsCreated()) return 0;
    Frz::VolumeInfo info;
    Common::Error read = ReadInfo(info);
    if (!read.IsEmpty()) {
        Common::DropError(read);  // an unknown size answers 0
        return 0;
    }
    return info.sectorCount;
}

Common::Error WinVolHandler::VolGetWriteCounter(uint64_t& counter) {
    counter = 0;
    if (!IsCreated()) return VolumeError(WZT_SITE(43), kErrWinVolWriteCounterNotCreated);
    Frz::VolumeStat stat{};
    // The library expects the record's size in the record itself, as in ReadInfo.
    stat.size = sizeof stat;
    const Frz::Status status = sbGetVolumeStat(handle_, &stat);
    if (status != Frz::kStatusSuccess)
        return Failure(WZT_SITE(44), kErrWinVolWriteCounter, StatusCause(status, WZT_SITE(45)));
    counter = stat.writeCounter;
    return Common::Error();
}

// Asks for the write lock, VolLockFull for the exclusive one. VolTmpUnlock goes through the same
// library call with a release kind, whereas VolUnlock has a call of its own.
Common::Error WinVolHandler::VolLockFast() {
    if (!IsCreated()) return Common::Error();
    const Frz::Status status = sbLockVolume(handle_, Frz::kLockVolumeForWrite);
    if (status != Frz::kStatusSuccess)
        return Failure(WZT_SITE(46), kErrWinVolLockFast, StatusCause(status, WZT_SITE(47)));
    return Common::Error();
}

Common::Error WinVolHandler::VolLockFull() {
    if (!IsCreated()) return Common::Error();
    uint32_t flags = 0;
    Common::DropError(VolGetFlags(flags));  // unknown flags: the library decides
    // Windows never lets the system volume go: the library is not asked.
    if (flags & Frz::kVolumeSystem) return VolumeError(WZT_SITE(48), kErrWinVolLockSystem);
    const Frz::Status status = sbLockVolume(handle_, Frz::kLockVolumeExclusive);
    if (status != Frz::kStatusSuccess)
        return Failure(WZT_SITE(49), kErrWinVolLockFull, StatusCause(status, WZT_SITE(50)));
    return Common::Error();
}

Common::Error WinVolHandler::VolTmpUnlock() {
    if (!IsCreated()) return Common::Error();
    const Frz::Status status = sbLockVolume(handle_, Frz::kLockVolumeTemporaryRelease);
    if (status != Frz::kStatusSuccess)
        return Failure(WZT_SITE(51), kErrWinVolTmpUnlock, StatusCause(status, WZT_SITE(52)));
    return Common::Error();
}

Common::Error WinVolHandler::VolSetLetter(uint8_t letter, bool& restartNeeded) {
    if (!IsCreated()) return Common::Error();
    const Frz::Status status = sbSetVolumeLetter(handle_, letter);
    // A status of kStatusRestartNeeded is no failure: the method then returns no error and
    // restartNeeded is true. With no volume created, restartNeeded is left untouched, so the
    // caller should set it beforehand.
    restartNeeded = status != Frz::kStatusSuccess;
    if (status != Frz::kStatusSuccess && status != Frz::kStatusRestartNeeded)
        return Failure(WZT_SITE(53), kErrWinVolSetLetter, StatusCause(status, WZT_SITE(54)));
    return Common::Error();
}

bool WinVolHandler::VolSetSystemRestore(bool on) {
    const char16_t* path = nullptr;
    Common::Error error = VolGetPath(path);
    Common::DropError(error);  // no path: nothing can be switched
    if (!error.IsEmpty() || !path) return false;
    Common::Error switched = Common::SetSystemRestore(AsWide(path), on);
    // Read before the error is dropped, because the answer depends on it.
    const bool done = switched.IsEmpty();
    Common::DropError(switched);  // the answer says it
    return done;
}

// The return value says whether state is an answer at all; state itself begins as off and changes
// only when the system gives a definite reply.
bool WinVolHandler::QueryState(uint32_t& state) {
    state = kSystemRestoreOff;
    const char16_t* path = nullptr;
    Common::Error error = VolGetPath(path);
    Common::DropError(error);  // no path: no answer
    if (!error.IsEmpty() || !path) return false;
    int restore = Common::kRestoreUnknown;
    Common::Error query = Common::GetSystemRestoreState(restore, AsWide(path));
    if (!query.IsEmpty()) restore = Common::kRestoreUnknown;
    Common::DropError(query);  // a failed query is a state that cannot be told
    if (restore != Common::kRestoreUnknown) {
        state = restore != Common::kRestoreOff ? kSystemRestoreOn : kSystemRestoreOff;
        return true;
    }
    // Cannot tell: only a volume with a hard-disk letter can be asked about.
    uint8_t letter = 0;
    Common::DropError(VolGetLetter(letter));  // no letter: no answer
    // state is still off here. A volume at D answers true with off; one at A or B, or with no
    // letter (0), answers false. Only capital letters pass the test.
    return letter >= 'C' && letter <= 'Z';
}

Common::Error WinVolHandler::VolUmount() {
    if (!IsCreated()) return Common::Error();
    const Frz::Status status = sbDismountVolume(handle_);
    if (status != Frz::kStatusSuccess)
        return Failure(WZT_SITE(55), kErrWinVolDismount, StatusCause(status, WZT_SITE(56)));
    return Common::Error();
}

Common::Error WinVolHandler::VolAllowMount() {
    if (!IsCreated()) return Common::Error();
    const Frz::Status status = sbUnhideVolume(handle_);
    if (status != Frz::kStatusSuccess)
        return Failure(WZT_SITE(57), kErrWinVolUnhide, StatusCause(status, WZT_SITE(58)));
    return Common::Error();
}

Common::Error WinVolHandler::VolUnlock() {
    if (!IsCreated()) return Common::Error();
    const Frz::Status status = sbUnlockVolume(handle_);
    if (status != Frz::kStatusSuccess)
        return Failure(WZT_SITE(59), kErrWinVolUnlock, StatusCause(status, WZT_SITE(60)));
    return Common::Error();
}

bool WinVolHandler::VolCanSnapshot() {
    const PlainComputer* computer = GetPlainComputer();
    // The null test must come before openFlags is read, since there may be no plain computer.
    return IsCreated() && computer && !(computer->openFlags & kOpenNoSnapshots);
}

// The volume's own flag goes first, then the handler's mode. Not a pure query: with mode 1 the
// first call returns the three combined bits and clears bit 0, so the next one sees mode 0 and
// returns kSnapshotThrough.
uint32_t WinVolHandler::ChooseSnapshotKind() {
    uint32_t flags = 0;
    Common::DropError(VolGetFlags(flags));  // unknown flags choose the plain kinds
    const uint32_t m = mode;
    // Returns before the once-only branch, so on such a volume mode 1 is not used up.
    if (flags & Frz::kVolumeSnapshotKind) return (m >= 1 && m <= 3) ? uint32_t(kSnapshotDirect) : 0u;
    if (m == kModeSnapshotOnce) {
        mode &= ~kModeSnapshotOnce;  // that choice is made once
        return kSnapshotDirect | kSnapshotLocks | kSnapshotThrough;
    }
    // Mode 3 has bit 0 set too, but only the exact value 1 is used up; 2 and 3 give the same kind
    // on each call.
    if (m == 2 || m == 3) return kSnapshotDirect;
    return kSnapshotThrough;
}

// Null means either no volume or no memory. The handle is tested first so that a handler without a
// volume does not spend its once-only mode.
Fdisk::SnapshotVolume* WinVolHandler::VolCreateSnapshot() {
    if (!IsCreated()) return nullptr;
    const uint32_t kind = ChooseSnapshotKind();
    return new (std::nothrow) WinSnapshotVolume(this, kind);
}

Common::Error WinVolHandler::VolCreateInt(Disk* device, uint64_t firstSector, uint64_t sectorCount, uint8_t flag) {
    // A volume being created is not asked about when its lock fails.
    doNotAsk = true;
    if (!device) return VolumeError(WZT_SITE(61), kErrWinVolCreateNoDisk);
    // Closed before the new volume is asked for, so a failed creation leaves the handler not
    // created rather than back on its old volume.
    if (handle_ != 0) sbClose(handle_);  // a handler is created once at a time
    handle_ = 0;
    // The sectors this handler read belong to the volume it was: the new one
    // is another range, whose sector n is not the old one's.
    cache_.reset();
    // The disk's own library handle names the device. The library writes the new volume's number
    // and handle straight into the members.
    const Frz::Status status = sbCreateVolume(Frz::Handle(device->GetVolumeHandle()), firstSector, sectorCount,
                                              &volumeNumber_, flag, 0, 0, &handle_);
    if (status != Frz::kStatusSuccess) {
        // Whatever the failed call left in handle_ must not be taken for an open volume or closed
        // by the destructor.
        handle_ = 0;
        return Failure(WZT_SITE(62), kErrWinVolCreate, StatusCause(status, WZT_SITE(63)));
    }
    if (IsAutopartMode()) {
        // The library keeps the new volume to itself in this mode.
        const Frz::Status closed = sbClose(handle_);
        // Cleared even when closing fails. The handler then counts as not created although the
        // volume exists, and volumeNumber_ still holds its number.
        handle_ = 0;
        if (closed != Frz::kStatusSuccess)
            return Failure(WZT_SITE(64), kErrWinVolAutopartClose, StatusCause(closed, WZT_SITE(65)));
    }
    return Common::Error();
}

}  // namespace Engine
