#define WZT_SOURCE_ID 0x00E01182
#include "engine/windows/disk_w.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "common/guid.h"
#include "engine/computer.h"
#include "engine/locks.h"
#include "engine/refresh.h"
#include "engine/windows/drive_errors.h"

namespace Engine {
namespace {

uint16_t g_libraryVersion = 0;
bool g_autopart = false;

constexpr uint32_t kMaxSectorsPerCall = 0xFFFFFFFFu;
constexpr uint8_t kMaxHighestHead = 255;
constexpr uint8_t kMaxSectorsPerTrack = 63;
constexpr uint64_t kMaxChsCylinder = 1023;

// Where the kept extended parameters begin in the drive information: the
// 3-byte prefix, then the 30-byte table (the record's fields behind the
// library's 26 bytes complete it).
constexpr size_t kEddKeptOffset = offsetof(Frz::DriveInfo, eddPrefix);

std::u16string FixedText(const char16_t* text, size_t units) {
    size_t length = 0;
    while (length < units && text[length]) ++length;
    return std::u16string(text, length);
}

Frz::DriveInfo EmptyDriveInfo() {
    Frz::DriveInfo info;
    std::memset(&info, 0, sizeof info);
    info.size = sizeof info;
    return info;
}

// The partition layout of the disk's table tree, for the library's re-read.
// Every table visited is marked modified: the tables are written again
// after the re-read.
void AddTableLayout(TableHolder& table, uint32_t sectorSize, std::vector<Frz::PartitionLayoutEntry>& out) {
    table.modified = true;
    std::vector<TableHolder*> extended;
    for (TableEntry& entry : table.entries) {
        Frz::PartitionLayoutEntry e{};
        if (entry.holder) e.firstByte = entry.holder->start * sectorSize;
        e.byteLength = uint64_t(uint32_t(entry.raw.count)) * sectorSize;
        e.relativeStart = entry.raw.start;
        e.type = entry.restoreCode == kRestoreZeroed ? 0 : entry.restoreCode == kRestoreHidden ? 0xBB : entry.raw.type;
        e.active = entry.raw.bootFlag & 0x80;
        e.present = 1;
        out.push_back(e);
        if (entry.holder && entry.holder->IsTable()) extended.push_back(static_cast<TableHolder*>(entry.holder));
    }
    for (TableHolder* next : extended) AddTableLayout(*next, sectorSize, out);
}

}  // namespace

uint16_t GetLibraryVersion() { return g_libraryVersion; }
void SetLibraryVersion(uint16_t version) { g_libraryVersion = version; }
bool IsAutopartMode() { return g_autopart; }
void SetAutopartMode(bool on) { g_autopart = on; }

DiskW::DiskW(Frz::Handle handle, uint32_t deviceNumber, bool biosSizeFlag, Common::Error& error)
    : handle_(handle), deviceNumber_(deviceNumber) {
    error = Construct(biosSizeFlag);
}

DiskW::~DiskW() {
    // The trees go while the drive can still be read: the walk that frees
    // them may read tables that were never read.
    FreeAllTables();
    if (handle_) Common::DropError(CloseDevice());  // nothing is left to report it to
}

Common::Error DiskW::Construct(bool biosSizeFlag) {
    info_ = EmptyDriveInfo();
    const Frz::Status status = sbGetDriveInfo(handle_, &info_);
    if (status != Frz::kStatusSuccess) return DriveStatusError(WZT_SITE(1), DriveMessage::kDriveInfo, status);
    if (info_.flags & Frz::kDriveOffline) return DriveError(WZT_SITE(2), DriveMessage::kOffline);
    if (info_.sectorsPerTrack == 0) return DriveError(WZT_SITE(3), DriveMessage::kTrackZero);
    if (info_.sectorCount == 0) return DriveError(WZT_SITE(4), DriveMessage::kSizeZero);
    if (!(info_.flags & Frz::kDriveUsable)) return DriveError(WZT_SITE(5), DriveMessage::kSkipped);
    if (info_.flags & Frz::kDriveSkip) return DriveError(WZT_SITE(6), DriveMessage::kSkipped);

    const uint8_t highestHead = uint8_t(std::min<uint32_t>(info_.heads - 1, kMaxHighestHead));
    const uint8_t sectorsPerTrack = uint8_t(std::min<uint32_t>(info_.sectorsPerTrack, kMaxSectorsPerTrack));
    lastSector_ = info_.sectorCount - 1;
    SetGeometry(sectorsPerTrack, highestHead);

    if (info_.biosNumber >= 0x80 && info_.biosNumber <= 0xFF) SetBiosGeometry(biosSizeFlag);

    // The BIOS limit bounds only the CHS-addressable part: the disk itself
    // spans the whole drive.
    lastSector_ = info_.sectorCount - 1;
    RecomputeCylinders();

    Common::Error sizeError = SetSectorSize(info_.bytesPerSector);
    if (!sizeError.IsEmpty()) return Fdisk::WithCause(DriveError(WZT_SITE(7), DriveMessage::kSectorSize), sizeError);

    SetBusInfo(info_.busType, info_.busA, info_.busB, info_.busC);
    SetModel(info_.model, strnlen(info_.model, sizeof info_.model));
    deviceName = FixedText(info_.deviceName, sizeof info_.deviceName / sizeof(char16_t));
    secondDeviceName_ = deviceName;
    if (GetLibraryVersion() >= Frz::kVersionWithSecondName) {
        std::u16string second = FixedText(info_.secondName, sizeof info_.secondName / sizeof(char16_t));
        if (!second.empty()) thirdDeviceName_ = std::move(second);
    }
    listed = true;
    return Common::Error();
}

void DiskW::SetBiosGeometry(bool biosSizeFlag) {
    const Fdisk::ChsAddress saved = geometry_;
    if (info_.flags & Frz::kDriveBiosChs) {
        geometry_.sector = info_.biosMaxSector & 0x3F;
        geometry_.head = info_.biosMaxHead;
        geometry_.cylinder = (uint64_t(info_.biosMaxSector & 0xC0) << 2) | info_.biosMaxCylinderLow;
    } else {
        RecomputeCylinders();
        geometry_.cylinder = std::min(geometry_.cylinder, kMaxChsCylinder);
    }
    const uint32_t eddFlags = Frz::kDriveEddA | Frz::kDriveEddB;
    driveParameters.clear();
    if ((info_.flags & eddFlags) == eddFlags) {
        const auto* bytes = reinterpret_cast<const uint8_t*>(&info_);
        driveParameters.assign(bytes + kEddKeptOffset, bytes + kEddKeptOffset + Frz::kDriveEddKeptBytes);
    }
    if (ComputeChsCapacity()) {
        SetBiosByte(uint8_t(info_.biosNumber));
        if (driveParameters.empty() && biosSizeFlag) beyondChs = true;
    } else {
        geometry_ = saved;
    }
}

Common::Error DiskW::OpInt(uint32_t operation, uint64_t sector, void* buffer, uint64_t count) {
    if (operation == Fdisk::kIoRead || operation == Fdisk::kIoWrite) return Transfer(operation, sector, buffer, count);
    if (operation == kIoInvalidate) return Invalidate();
    // The raw disk library offers no flush of a drive: each of its
    // transfers returns only once the drive has taken it whole, so there is
    // nothing of ours left to put on the medium.
    if (operation == Fdisk::kIoFlush) return Common::Error();
    return DriveError(WZT_SITE(8), DriveMessage::kUnknownOperation);
}

Common::Error DiskW::Transfer(uint32_t operation, uint64_t sector, void* buffer, uint64_t count) {
    const bool write = operation == Fdisk::kIoWrite;
    if (!buffer)
        return write ? DriveError(WZT_SITE(9), DriveMessage::kWriteNoBuffer)
                     : DriveError(WZT_SITE(10), DriveMessage::kReadNoBuffer);
    if (!handle_)
        return write ? DriveError(WZT_SITE(11), DriveMessage::kWriteNoHandle)
                     : DriveError(WZT_SITE(12), DriveMessage::kReadNoHandle);
    if (count > kMaxSectorsPerCall) {
        // The library takes a 32-bit count: cutting it would move only part
        // of the request while reporting the whole.
        Fdisk::Error tooLarge = DriveError(WZT_SITE(13), DriveMessage::kTransferTooLarge);
        return write ? Fdisk::WithCause(DriveError(WZT_SITE(14), DriveMessage::kWriteFailed), tooLarge)
                     : Fdisk::WithCause(DriveError(WZT_SITE(15), DriveMessage::kReadFailed), tooLarge);
    }
    auto* bytes = static_cast<uint8_t*>(buffer);
    if (!cache_ || cache_->SectorSize() != GetSectorSize()) cache_ = std::make_unique<SectorCache>(GetSectorSize());
    if (write) {
        const uint64_t started = SectorCache::WriteStarts();
        const Frz::Status status = sbWriteDrive(handle_, sector, uint32_t(count), buffer);
        cache_->Written(sector, count, bytes, status == Frz::kStatusSuccess, started);
        if (status == Frz::kStatusSuccess) return Common::Error();
        return DriveStatusError(WZT_SITE(16), DriveMessage::kWriteFailed, status);
    }
    return cache_->Read(sector, count, bytes, [this](uint64_t first, uint64_t sectors, uint8_t* into) {
        const Frz::Status status = sbReadDrive(handle_, first, uint32_t(sectors), into);
        if (status == Frz::kStatusSuccess) return Common::Error();
        return Common::Error(DriveStatusError(WZT_SITE(17), DriveMessage::kReadFailed, status));
    });
}

Common::Error DiskW::Invalidate() {
    if (IsAutopartMode()) return Common::Error();
    if (!handle_) return DriveError(WZT_SITE(18), DriveMessage::kInvalidateNoHandle);
    Computer* computer = GetComputer();
    std::vector<uint8_t> record;
    if (computer && (computer->openFlags & kOpenPartitionRecord) && root) {
        std::vector<Frz::PartitionLayoutEntry> entries;
        AddTableLayout(*root, GetSectorSize(), entries);
        Frz::PartitionLayoutHeader header{uint32_t(entries.size()), 0};
        record.resize(sizeof header + entries.size() * sizeof(Frz::PartitionLayoutEntry));
        std::memcpy(record.data(), &header, sizeof header);
        if (!entries.empty())
            std::memcpy(record.data() + sizeof header, entries.data(), entries.size() * sizeof entries[0]);
    }
    const Frz::Status status = sbInvalidateDrive(handle_, record.empty() ? nullptr : record.data());
    if (!record.empty()) {
        record.clear();
        // Every table was marked modified: the library's re-read is followed
        // by writing them again, under the disk's access lock.
        const bool granted = DiskRequestAccess(*this, kAccessWrite);
        (void)granted;  // the write below meets a refused lock itself
        Common::DropError(ApplyDiskChanges(computer, true, this, false));  // the disk keeps its write error
        DiskReleaseAccess(*this, kAccessWrite);
    }
    if (status == Frz::kStatusSuccess) return Common::Error();
    if (computer) computer->stateBytes[0] = 1;
    return DriveStatusError(WZT_SITE(19), DriveMessage::kInvalidateFailed, status);
}

bool DiskW::IsRemoved() {
    Frz::DriveInfo now = EmptyDriveInfo();
    if (sbGetDriveInfo(handle_, &now) != Frz::kStatusSuccess) return true;
    return (now.flags & Frz::kDriveOffline) != 0;
}

Common::Error DiskW::CloseDevice() {
    if (!handle_) return Common::Error();
    const Frz::Status status = sbClose(handle_);
    handle_ = 0;
    deviceNumber_ = 0;
    if (status == Frz::kStatusSuccess) return Common::Error();
    return DriveStatusError(WZT_SITE(20), DriveMessage::kCloseDrive, status);
}

Common::Error DiskW::Disable() {
    const Frz::Status status = sbMakeDriveInvisible(handle_);
    if (Computer* computer = GetComputer()) computer->stateBytes[0] = 1;
    if (status == Frz::kStatusSuccess) return Common::Error();
    return DriveStatusError(WZT_SITE(21), DriveMessage::kDisable, status);
}

Common::Error DiskW::LockDevice(std::u16string& owner, bool& owned) {
    const Frz::Status status = sbLockDrive(handle_, Frz::kLockDriveExclusive, owner.c_str());
    owner.clear();
    owned = false;
    if (status == Frz::kStatusSuccess) return Common::Error();
    // Who holds the lock: asked for the byte size first.  A name needs at
    // least one unit for its terminator; a smaller answer names no one.
    uint32_t byteSize = 0;
    if (sbGetLockDriveOwner(handle_, nullptr, &byteSize) == Frz::kStatusSuccess && byteSize >= sizeof(char16_t)) {
        const size_t units = byteSize / sizeof(char16_t);
        std::vector<char16_t> name(units, 0);
        uint32_t filled = uint32_t(units * sizeof(char16_t));
        if (sbGetLockDriveOwner(handle_, name.data(), &filled) == Frz::kStatusSuccess) {
            name[units - 1] = 0;
            owner = name.data();
            owned = true;
        }
    }
    return DriveStatusError(WZT_SITE(22), DriveMessage::kLock, status);
}

Common::Error DiskW::UnlockDevice() {
    const Frz::Status status = sbUnlockDrive(handle_);
    if (status == Frz::kStatusSuccess) return Common::Error();
    return DriveStatusError(WZT_SITE(23), DriveMessage::kUnlock, status);
}

Common::Error DiskW::AssignLetterToRange(uint64_t firstSector, uint64_t sectorCount, uint8_t letter,
                                         bool& restartNeeded) {
    const Frz::Status status = sbSetVolumeLetterEx(handle_, firstSector, sectorCount, letter);
    restartNeeded = status != Frz::kStatusSuccess;
    if (status == Frz::kStatusSuccess || status == Frz::kStatusRestartNeeded) return Common::Error();
    return DriveStatusError(WZT_SITE(24), DriveMessage::kAssignLetter, status);
}

Common::Error DiskW::StartFreshMbr() {
    Frz::InitializeRecord record{};
    record.size = sizeof record;
    uint32_t signature = 0;
    // Not strict: without the system's source the runtime's generator will
    // do for a disk signature.
    const bool generated = Common::GenerateRandomBytes(&signature, sizeof signature, false);
    (void)generated;
    record.signature = signature;
    const Frz::Status status = sbInitializeDrive(handle_, &record);
    // The library wrote the drive's first sectors itself.
    SectorCache::Forget();
    if (status == Frz::kStatusSuccess) return Common::Error();
    return DriveStatusError(WZT_SITE(25), DriveMessage::kInitializeDrive, status);
}

}  // namespace Engine
