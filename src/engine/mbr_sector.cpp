// Keeps the model's scheme type and NT signature in step with sector 0 and rewrites chosen parts
// of that sector. RefreshNtSignature reads the sector and hands it to two helpers, and
// WriteMbrSector calls the same helpers after a write that changed the signature. The scheme has
// to be set before the signature is checked, because SignatureInUse exempts disks with a scheme
// type. Both paths work in the buffer from GetSectorBuffer, and a signature found in use disables
// the disk.
#define WZT_SOURCE_ID 0x00E01032
#include "engine/mbr_sector.h"

#include <cstring>

#include "common/guid.h"
#include "engine/computer.h"
#include "engine/disk.h"
#include "engine/engine_error.h"
#include "engine/engine_state.h"
#include "engine/mbr_records.h"
#include "engine/partition_types.h"

namespace Engine {
namespace {

// The first scheme type wins and the last special type wins: entries 0x12, 0x42, 0xEE, 0xDE give
// schemeType 0x42 and schemeByte4 0xDE.
void SchemeFromSector(PlainDisk& disk, const TableSector& sector) {
    disk.schemeType = 0;
    bool schemeFound = false;
    for (const MbrEntry& entry : sector.entries) {
        if (!schemeFound && IsDiskSchemeType(entry.type)) {
            disk.schemeType = entry.type;
            schemeFound = true;
        }
        if (IsSpecialMbrType(entry.type)) disk.schemeByte4 = entry.type;
    }
}

Common::Error SignatureFromSector(PlainDisk& disk, const TableSector& sector) {
    disk.ntSignature = sector.ntSignature;
    // A disk that shows the signature of another one is kept from use.
    if (!SignatureInUse(disk, disk.ntSignature)) return Common::Error();
    // Disabling the disk is the normal outcome and no error; only a failure to disable it is
    // reported.
    Common::Error disabled = disk.Disable();
    if (disabled.IsEmpty()) return Common::Error();
    return Fdisk::WithCause(EngineError(WZT_SITE(4), kErrSignatureDisable), disabled);
}

}  // namespace

bool SignatureInUse(PlainDisk& disk, uint32_t signature) {
    if (!disk.IsReady() || disk.schemeType != 0) return false;
    // Zero counts as taken, so a ready disk without a scheme type is disabled when its signature
    // is 0, and the random choice in WriteMbrSector rejects 0.
    if (signature == 0) return true;
    Computer* computer = disk.GetComputer();
    if (!computer) return false;
    for (Disk* d = computer->disks.First(); d; d = DiskList::Next(d))
        if (d != &disk && d->IsPlainDisk() && static_cast<PlainDisk*>(d)->ntSignature == signature) return true;
    return false;
}

Common::Error RefreshNtSignature(PlainDisk* disk) {
    if (!disk) return EngineError(WZT_SITE(1), kErrSignatureNoDisk);
    uint8_t* buffer = GetSectorBuffer();
    Common::Error read = buffer ? disk->Io(Fdisk::kIoRead, 0, buffer, 1) : EngineError(WZT_SITE(2), kErrSectorBufferAlloc);
    if (!read.IsEmpty()) return Fdisk::WithCause(EngineError(WZT_SITE(3), kErrSignatureRead), read);
    TableSector sector{};
    Common::Layout::ByteView(buffer, sizeof sector).Read(0, sector);
    SchemeFromSector(*disk, sector);
    return SignatureFromSector(*disk, sector);
}

// Reads the sector, patches it in place and writes it back. The four partition entries are not
// taken from `source` under any flag; they stay as read. A false answer leaves `ioError` untouched
// when the source, the buffer or the sector size was at fault and not a transfer.
bool WriteMbrSector(const uint8_t* source, PlainDisk& disk, uint32_t flags, uint32_t signature, Common::Error* ioError) {
    const uint32_t needsSource = kMbrCopyBootInfo | kMbrCopySignature | kMbrCopyReserved;
    if ((flags & needsSource) && !source) return false;
    uint8_t* buffer = GetSectorBuffer();
    if (!buffer || disk.GetSectorSize() < sizeof(TableSector)) return false;
    Common::Error read = disk.Io(Fdisk::kIoRead, 0, buffer, 1);
    if (!read.IsEmpty()) {
        if (ioError) *ioError = read;
        else Common::DropError(read);  // the answer is false
        return false;
    }
    const Common::Layout::MutableByteView sector(buffer, sizeof(TableSector));
    // Taken before the patching, since the old signature is overwritten in the same buffer.
    const uint32_t before = sector.View().Le32At(offsetof(TableSector, ntSignature)).value_or(0);
    if (source) sector.WriteBytes(0, source, kBootCodeSize);
    if (flags & kMbrCopyBootInfo) sector.WriteBytes(offsetof(TableSector, info), source + offsetof(TableSector, info), 14);
    // The three signature flags exclude each other in this order: copy, then random, then given.
    // With none of them the disk keeps its signature.
    if (flags & kMbrCopySignature) {
        sector.WriteBytes(offsetof(TableSector, ntSignature), source + offsetof(TableSector, ntSignature), 4);
    } else if (flags & kMbrRandomSignature) {
        uint32_t fresh = 0;
        // The attempts are bounded; after 1000 taken numbers the last one is used.
        for (int attempt = 0; attempt < 1000; ++attempt) {
            if (!Common::GenerateRandomBytes(&fresh, sizeof fresh, false)) Common::FillFallbackRandom(&fresh, sizeof fresh);
            if (!SignatureInUse(disk, fresh)) break;
        }
        sector.PutLe32(offsetof(TableSector, ntSignature), fresh);
    } else if (flags & kMbrGivenSignature) {
        sector.PutLe32(offsetof(TableSector, ntSignature), signature);
    }
    if (flags & kMbrCopyReserved) sector.WriteBytes(offsetof(TableSector, reserved), source + offsetof(TableSector, reserved), 2);
    if (source) sector.WriteBytes(offsetof(TableSector, bootSignature), source + offsetof(TableSector, bootSignature), 2);
    Common::Error write = disk.Io(Fdisk::kIoWrite, 0, buffer, 1);
    if (!write.IsEmpty()) {
        if (ioError) *ioError = write;
        else Common::DropError(write);  // the answer is false
        return false;
    }
    const uint32_t after = sector.View().Le32At(offsetof(TableSector, ntSignature)).value_or(0);
    // An unchanged signature leaves the model as it is. A changed one is checked like a freshly
    // read one, so the disk can end up disabled although the answer is true.
    if (after != before) {
        TableSector record{};
        sector.View().Read(0, record);
        SchemeFromSector(disk, record);
        Common::DropError(SignatureFromSector(disk, record));  // the write itself succeeded
    }
    return true;
}

}  // namespace Engine
