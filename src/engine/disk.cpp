// Carries sector transfers to a device and keeps each disk's geometry, BIOS number, bus place,
// lock depth and partition-table trees. A request enters at Io, which redirects sector 0 and keeps
// the counters, passes through SmartIo for retries and ends in the virtual OpInt of the platform
// class. Sector size, geometry and last sector are shared state that the transfer and capacity
// code both build on. On plain disks the trees own the table and partition holders while the
// holder list merely links them, so teardown empties the list before the nodes are deleted.
#define WZT_SOURCE_ID 0x00E01031
#include "engine/disk.h"

#include "fdisk/build_computer.h"

#include <cstring>
#include <optional>
#include <vector>

#include "common/layout.h"
#include "engine/callbacks.h"
#include "engine/computer.h"
#include "engine/engine_error.h"
#include "engine/engine_state.h"
#include "engine/scanner.h"

namespace Engine {
Disk::Disk(Computer* owner) : owner_(owner), number_(TakeDiskNumber()) {
    // 512 is a power of two: growing the shared buffer cannot fail here
    // but for memory, which the first transfer reports again.
    Common::DropError(SetSectorSize(512));
}

Disk::~Disk() {
    // Leaving the owner's list comes first, so no listed disk carries a number that was already
    // given back. A PlainDisk has emptied its holder list by now, so DeleteAll does not meet its
    // tree nodes again.
    if (owner_) owner_->disks.Unlink(this);
    GiveBackDiskNumber(number_);
    freeRegions.DeleteAll();
    holders.DeleteAll();
}

// Defined here because converting to the base pointer needs the complete Computer type, which the
// header merely declares.
Fdisk::OldEngineComputer* Disk::GetOwner() const { return owner_; }

const std::u16string& Disk::HardwareSerial() const {
    static const std::u16string kNone;
    return kNone;
}

Common::Error Disk::OpInt(uint32_t, uint64_t, void*, uint64_t) {
    return EngineError(WZT_SITE(1), kErrBaseOpInt);
}

Common::Error Disk::Io(uint32_t operation, uint64_t sector, void* buffer, uint64_t count) {
    // Set ahead of both the redirection and the transfer, so a redirected or failed write marks
    // the disk too.
    if (operation == Fdisk::kIoWrite && sector == 0 && count != 0) sectorZeroWritten = true;
    if (sector == 0 && RedirectsMbr()) {
        // A disk-manager overlay keeps the real MBR in sector 1.
        SetMbrRedirect(false);
        Common::Error result;
        // Sectors 0 to 2, for example, become one sector at 1 for the start of the buffer, then
        // two sectors at 1 for the space after it.
        if (count >= 1) result = Io(operation, 1, buffer, 1);
        if (result.IsEmpty() && count >= 2)
            result = Io(operation, 1, buffer ? static_cast<uint8_t*>(buffer) + sectorSize_ : nullptr, count - 1);
        // Errors are held in result instead of returned early, so the redirection comes back on
        // after a failure as well.
        SetMbrRedirect(true);
        return result;
    }
    if (operation == Fdisk::kIoRead) windowSectors += count;
    // A redirected write arrives here as sector 1 and therefore requests no probe.
    if (operation == Fdisk::kIoWrite && sector == 0) recheck = true;
    return SmartIo(operation, sector, buffer, count);
}

Common::Error Disk::SmartIo(uint32_t operation, uint64_t sector, void* buffer, uint64_t count) {
    Common::Error whole = OpInt(operation, sector, buffer, count);
    // A flush carries no sectors to retry one by one: its failure is the
    // answer (a write it could not put on the medium is lost).
    if (whole.IsEmpty() || operation == kIoProbe || operation == Fdisk::kIoFlush) return whole;
    auto* bytes = static_cast<uint8_t*>(buffer);
    for (uint64_t i = 0; i < count; ++i) {
        // Clearing before the single try keeps leftovers of the failed whole transfer out of a
        // sector that is then skipped.
        if (operation == Fdisk::kIoRead && bytes) std::memset(bytes, 0, sectorSize_);
        if (removed || IsRemoved()) {
            removed = true;
            return EngineError(WZT_SITE(2), kErrRemovedDisk);
        }
        for (;;) {
            Common::Error one = OpInt(operation, sector + i, bytes, 1);
            // The flag lives on the disk, so once set it also silences the question for later
            // requests.
            if (one.IsEmpty() || skipBadSectors) break;
            // The base sector is added for the report alone; the transfer keeps the disk's own
            // numbering.
            const int answer = ReportConfirm(uint32_t(number_), operation, sector + i + GetBaseSector(), 0, one);
            if (answer == kIoErrorFail) return one;
            if (answer == kIoErrorRetry) continue;
            if (answer == kIoErrorIgnoreAll) skipBadSectors = true;
            break;
        }
        if (bytes) bytes += sectorSize_;
    }
    // Success can include skipped sectors: inside the loop, just a removed disk or the answer
    // kIoErrorFail returns an error.
    return Common::Error();
}

uint32_t Disk::GetPosition() const {
    if (!owner_) return 0;
    uint32_t position = 1;
    for (const Disk* d = owner_->disks.First(); d; d = DiskList::Next(d), ++position)
        if (d == this) return position;
    return 0;
}

bool Disk::IsReady() const { return IsPlainDisk() && owner_ && owner_->IsOnline(); }

Common::Error Disk::SetSectorSize(uint32_t size) {
    // The shared buffer must hold one sector of the new size before that size takes effect; on
    // failure the old size stays.
    Common::Error error = GrowSectorBuffer(size);
    if (!error.IsEmpty()) return error;
    sectorSize_ = size;
    return Common::Error();
}

void Disk::RecomputeCylinders() {
    if (geometry_.sector == 0) return;
    // The head field is the highest head number, hence the +1, and the result is the highest
    // cylinder number. With 63 sectors, head 15 and last sector 2015: 2015 / 16 = 125, 125 / 63 =
    // 1, so cylinders 0 and 1.
    geometry_.cylinder = lastSector_ / (uint64_t(geometry_.head) + 1) / geometry_.sector;
}

void Disk::SetGeometry(uint8_t sectorsPerTrack, uint8_t highestHead) {
    geometry_.sector = sectorsPerTrack;
    geometry_.head = highestHead;
    RecomputeCylinders();
}

void Disk::SetBiosByte(uint8_t bios) {
    bios_ = bios;
    biosVisible_ = bios >= 0x80 ? 1 : 0;
}

bool Disk::SetBiosOverride(uint8_t bios) {
    if (pendingBios_ == bios && pendingBiosVisible_) return false;
    pendingBios_ = bios;
    pendingBiosVisible_ = 1;
    return true;
}

bool Disk::SetBiosOverrideHasNumber(bool has) {
    if ((pendingBiosVisible_ != 0) == has) return false;
    pendingBiosVisible_ = has ? 1 : 0;
    return true;
}

bool Disk::SetBiosOverrideInForce(bool on) {
    const uint8_t number = BiosNumber();
    const bool visible = BiosVisible();
    selectPending_ = on ? 1 : 0;
    // Compares the effective pair, so switching to an override equal to the disk's own values
    // answers false.
    return BiosNumber() != number || BiosVisible() != visible;
}

void Disk::SetBusInfo(uint32_t busType, uint32_t a, uint32_t b, uint32_t c) {
    busType_ = busType < 13 ? busType : 0;
    busA_ = a;
    busB_ = b;
    busC_ = c;
}

void Disk::SetModel(const char* text, size_t length) {
    model_.clear();
    bool pendingBlank = false;
    for (size_t i = 0; text && i < length; ++i) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        if (c <= 0x20) {
            // A blank is held back until a visible character follows, which drops trailing ones;
            // the empty test drops leading ones. "  AB   CD " becomes "AB CD".
            pendingBlank = !model_.empty();
            continue;
        }
        if (pendingBlank) model_.push_back(' ');
        pendingBlank = false;
        model_.push_back(char(c));
    }
}

Common::Error Disk::LockDevice(std::u16string&, bool& owned) {
    owned = false;
    return Common::Error();
}

Common::Error Disk::Lock(std::u16string& owner) {
    if (lockDepth == 0) {
        bool owned = false;
        Common::Error error = LockDevice(owner, owned);
        // A refused lock leaves the depth at 0, so the next call asks the platform again.
        if (!error.IsEmpty()) return error;
    }
    ++lockDepth;
    return Common::Error();
}

void Disk::Unlock() {
    if (lockDepth == 0) return;
    if (--lockDepth == 0) Common::DropError(UnlockDevice());  // releasing never fails the caller
}

void Disk::Probe() {
    if (!recheck) return;
    // A failed probe leaves recheck set, so the next call tries again. SmartIo hands a probe's
    // error back without asking the user.
    recheck = !Io(kIoProbe, 0, nullptr, 1).IsEmpty();
}

// ---- plain disks -------------------------------------------------------

PlainDisk::PlainDisk(Computer* owner) : Disk(owner) {}

PlainDisk::~PlainDisk() { FreeAllTables(); }

void PlainDisk::UnlinkHolders() {
    while (Holder* holder = holders.Last()) {
        holders.Unlink(holder);
        // Other holders belong to a table tree and are deleted with it, so here they are just
        // unlinked.
        if (holder->IsFreeSpace()) delete holder;
    }
}

namespace {

void CollectTree(Holder* holder, std::vector<Holder*>& out) {
    if (!holder) return;
    out.push_back(holder);
    if (!holder->IsTable()) return;
    for (TableEntry& entry : static_cast<TableHolder*>(holder)->entries) CollectTree(entry.holder, out);
}

}  // namespace

void PlainDisk::FreeTableTree() {
    UnlinkHolders();
    if (!root) return;
    // A linking walk makes (and reads) the holders still missing, as every
    // tree walk does; then the whole tree goes.
    PartitionScanner scanner;
    scanner.Init(this, kScanLinkAll);
    while (!scanner.Visit()) {
        if (!scanner.Advance()) break;
    }
    // The nodes are gathered before the first delete, because deleting a table would lose the
    // links to its children.
    std::vector<Holder*> tree;
    CollectTree(root, tree);
    root = nullptr;
    for (Holder* holder : tree) {
        holders.Unlink(holder);
        delete holder;
    }
    UnlinkHolders();
}

void PlainDisk::FreeAllTables() {
    FreeTableTree();
    // The first call left root null, so the swap clears savedRoot and lets the second call free
    // the saved tree.
    std::swap(root, savedRoot);
    FreeTableTree();
}

bool PlainDisk::ComputeChsCapacity() {
    // The record: a 3-byte prefix, then the table with its 64-bit total
    // sector count at 16 and its 16-bit sector size at 24.
    constexpr size_t kPrefix = 3, kTotalAt = kPrefix + 16, kSizeAt = kPrefix + 24;
    const Common::Layout::ByteView record(driveParameters);
    const std::optional<uint16_t> bytesPerSector = record.Le16At(kSizeAt);
    const std::optional<uint64_t> total = record.Le64At(kTotalAt);
    // The size field ends at byte 29, so a shorter record counts as no record.
    if (!bytesPerSector || !total) return SetChsCapacity(nullptr);
    DriveParameters parameters;
    parameters.bytesPerSector = *bytesPerSector;
    parameters.totalSectors = *total;
    return SetChsCapacity(&parameters);
}

bool PlainDisk::SetChsCapacity(const DriveParameters* parameters) {
    beyondChs = false;
    if (geometry_.sector == 0) return false;
    const uint64_t perCylinder = (uint64_t(geometry_.head) + 1) * geometry_.sector;
    // Cylinder 1023, head 254 and 63 sectors give 1024 * 16065 - 1 = 16450559. The cylinder must
    // still be the CHS value, since raising the capacity below overwrites it.
    lastSector_ = (geometry_.cylinder + 1) * perCylinder - 1;
    chsLastSector = lastSector_;
    if (!parameters || (parameters->bytesPerSector != 0 && parameters->bytesPerSector != 512)) return true;
    if (parameters->totalSectors > lastSector_) {
        lastSector_ = parameters->totalSectors - 1;
        RecomputeCylinders();
    }
    // Set for a usable record even when its total did not raise the last sector.
    beyondChs = true;
    return true;
}

void PlainDisk::SaveSchemeBytes() {
    // The index order must match RestoreSchemeBytes, and SchemeUnchanged reads slot 0 as the
    // scheme type.
    savedScheme[0] = schemeType;
    savedScheme[1] = schemeByte2;
    savedScheme[2] = schemeByte3;
    savedScheme[3] = schemeByte4;
    savedBeyondChs = beyondChs;
}

void PlainDisk::RestoreSchemeBytes() {
    schemeType = savedScheme[0];
    schemeByte2 = savedScheme[1];
    schemeByte3 = savedScheme[2];
    schemeByte4 = savedScheme[3];
    beyondChs = savedBeyondChs;
}

// ---- local disks -------------------------------------------------------

LocalDisk::LocalDisk() : PlainDisk(GetPlainComputer()) {}

LocalDisk::~LocalDisk() = default;

Common::Error LocalDisk::ConvertToDynamic(const uint8_t (&groupId)[16], uint32_t value) {
    return Fdisk::BuildComputer(*this, groupId, value);
}

}  // namespace Engine
