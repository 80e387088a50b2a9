// Journaled objects, special files and the volume header copies.
#define WZT_SOURCE_ID 0x00F51404

#include "fsdriver/hfsplus/hfs_objects.h"

#include <algorithm>
#include <cstring>

#include "fsdriver/hfsplus/hfs_driver.h"
#include "fsdriver/hfsplus/hfs_journal.h"

namespace FsDriver::hfsplus {

namespace {

// The sectors a transfer of `bytes` needs from the start of `area`; an area
// beginning at sector 0 keeps at least two, since (0, 0) reads as empty.
uint64_t WantedSectors(const SectorArea& area, uint64_t bytes, uint32_t sectorSize) {
    const uint64_t wanted = (bytes + sectorSize - 1) / sectorSize;
    return area.first == 0 && wanted < 2 ? 2 : wanted;
}

}  // namespace

// ---- journaled object --------------------------------------------------------------

JournaledFileSystemObject::JournaledFileSystemObject(HFSPlusDriver& driver, HFSPlusJournal* journal,
                                                     HFSPlusReplayItemsMap& replay)
    : driver_(driver), journal_(journal), replay_(replay) {}

uint64_t JournaledFileSystemObject::GetSectorOfOffset(uint64_t offset) { return GetArea(offset).first; }

SectorArea JournaledFileSystemObject::LookupReplay(SectorArea area, SectorArea& source) const {
    source = {};
    const HFSPlusReplayItem item = replay_.Find(area);
    if (item.IsEmpty()) return area;
    if (item.target.first > area.first) {
        area.last = item.target.first - 1;
        return area;
    }
    // The entry holds the area's first sector: read no further than it goes.
    if (area.last > item.target.last) area.last = item.target.last;
    const uint64_t skip = area.first - item.target.first;
    source = SectorArea::OfLength(item.source.first + skip, area.GetLength());
    return area;
}

void JournaledFileSystemObject::Read(void* buffer, int64_t offset64, uint32_t count, uint32_t& done) {
    const uint64_t size = GetSize();
    const uint64_t offset0 = uint64_t(offset64);
    if (!buffer || offset64 < 0 || offset0 >= size || count > size - offset0)
        RaiseFileError(WZT_SITE(1), Common::kErrorNotSupported);
    const uint32_t sectorSize = driver_.GetSectorSize();
    const bool overlay = journal_ && !journal_->IsEmpty();
    uint8_t* out = static_cast<uint8_t*>(buffer);
    uint64_t offset = offset0;
    uint32_t got = 0;
    while (got < count) {
        SectorArea area = GetArea(offset);
        if (area.IsEmpty()) break;
        const uint64_t inSector = (offset + AreaByteOffset()) % sectorSize;
        area.SetLength(WantedSectors(area, inSector + (count - got), sectorSize));
        SectorArea source;
        area = LookupReplay(area, source);
        const uint64_t sectors = area.GetLength();
        CacheBlockRef run = driver_.GetRun(overlay && !source.IsEmpty() ? source.first : area.first, sectors);
        const uint64_t n = std::min<uint64_t>(sectors * sectorSize - inSector, count - got);
        std::memcpy(out + got, run.Data() + inSector, size_t(n));
        got += uint32_t(n);
        offset += n;
    }
    done += got;
}

void JournaledFileSystemObject::ReplayJournalIfPending() {
    if (journal_ && !journal_->IsEmpty()) journal_->ReplayOntoDisk();
}

void JournaledFileSystemObject::Write(const void* buffer, int64_t offset64, uint32_t count, uint32_t& done) {
    const uint64_t size = GetSize();
    const uint64_t offset0 = uint64_t(offset64);
    if (driver_.IsReadOnly() || !buffer || offset64 < 0 || offset0 >= size || count > size - offset0)
        RaiseFileError(WZT_SITE(2), Common::kErrorNotSupported);
    ReplayJournalIfPending();
    driver_.NoteFirstChange();
    const uint32_t sectorSize = driver_.GetSectorSize();
    const uint8_t* in = static_cast<const uint8_t*>(buffer);
    uint64_t offset = offset0;
    uint32_t put = 0;
    while (put < count) {
        SectorArea area = GetArea(offset);
        if (area.IsEmpty()) break;
        const uint64_t inSector = (offset + AreaByteOffset()) % sectorSize;
        area.SetLength(WantedSectors(area, inSector + (count - put), sectorSize));
        SectorArea unused;
        area = LookupReplay(area, unused);
        const uint64_t sectors = area.GetLength();
        const uint64_t n = std::min<uint64_t>(sectors * sectorSize - inSector, count - put);
        CacheBlockRef run = driver_.GetRun(area.first, sectors);
        driver_.PrepareWrite(run);
        std::memcpy(run.Data() + inSector, in + put, size_t(n));
        run.MarkDirty();
        AddChangedArea(area);
        MarkDirty();
        put += uint32_t(n);
        offset += n;
    }
    done += put;
}

std::vector<SectorArea> JournaledFileSystemObject::WriteAreas(uint64_t offset, uint32_t count) {
    const uint32_t sectorSize = driver_.GetSectorSize();
    std::vector<SectorArea> areas;
    uint32_t put = 0;
    while (put < count) {
        SectorArea area = GetArea(offset);
        if (area.IsEmpty()) RaiseFileError(WZT_SITE(23), Common::kErrorCorrupted);
        const uint64_t inSector = (offset + AreaByteOffset()) % sectorSize;
        area.SetLength(WantedSectors(area, inSector + (count - put), sectorSize));
        SectorArea unused;
        area = LookupReplay(area, unused);
        const uint64_t n = std::min<uint64_t>(area.GetLength() * sectorSize - inSector, count - put);
        areas.push_back(area);
        put += uint32_t(n);
        offset += n;
    }
    return areas;
}

void JournaledFileSystemObject::SetSize(int64_t) { RaiseFileError(WZT_SITE(3), Common::kErrorNotSupported); }
void JournaledFileSystemObject::SetTimes(int64_t, int64_t, int64_t) {
    RaiseFileError(WZT_SITE(4), Common::kErrorNotSupported);
}

void JournaledFileSystemObject::Flush() {
    if (!changed_.empty()) driver_.FlushAreas(changed_);
    dirty_ = false;
}

void JournaledFileSystemObject::AddChangedArea(const SectorArea& area) {
    if (!area.IsEmpty()) changed_.insert(area);
}

void JournaledFileSystemObject::MoveSectors(const SectorArea& source, const SectorArea& destination) {
    if (driver_.IsReadOnly() || source.IsEmpty() || destination.IsEmpty() || source == destination ||
        source.GetLength() != destination.GetLength())
        RaiseFileError(WZT_SITE(5), Common::kErrorNotSupported);
    ReplayJournalIfPending();
    driver_.NoteFirstChange();
    const uint32_t sectorSize = driver_.GetSectorSize();
    uint64_t moved = 0;
    while (moved < source.GetLength()) {
        SectorArea piece(source.first + moved, source.last);
        SectorArea unused;
        piece = LookupReplay(piece, unused);
        if (piece.IsEmpty()) RaiseFileError(WZT_SITE(6), Common::kErrorCorrupted);
        const uint64_t sectors = piece.GetLength();
        CacheBlockRef from = driver_.GetRun(piece.first, sectors);
        CacheBlockRef to = driver_.GetRun(destination.first + moved, sectors, true);
        driver_.PrepareWrite(to);
        std::memcpy(to.Data(), from.Data(), size_t(sectors * sectorSize));
        to.MarkDirty();
        AddChangedArea(SectorArea::OfLength(destination.first + moved, sectors));
        moved += sectors;
    }
    MarkDirty();
}

// ---- special file ----------------------------------------------------------------------

namespace {

ForkData* SpecialForkOf(VolumeHeader& header, uint32_t cnid) {
    switch (cnid) {
    case kAllocationFileId: return &header.allocationFile;
    case kExtentsFileId: return &header.extentsFile;
    case kCatalogFileId: return &header.catalogFile;
    case kAttributesFileId: return &header.attributesFile;
    default: return nullptr;
    }
}

}  // namespace

SpecialFile::SpecialFile(uint32_t cnid, HFSPlusDriver& driver, HFSPlusJournal* journal, HFSPlusVolumeHeader& header,
                         HFSPlusReplayItemsMap& replay)
    : JournaledFileSystemObject(driver, journal, replay), cnid_(cnid), header_(header) {
    fork_ = SpecialForkOf(header.Data(), cnid);
    if (fork_) extents_.AppendFromFork(fork_->extents, 8);
}

ForkData& SpecialFile::GetForkData() {
    if (!fork_) RaiseFileError(WZT_SITE(7), Common::kErrorCorrupted);
    return *fork_;
}

bool SpecialFile::IsConsistent() { return fork_ && extents_.GetTotal() == fork_->totalBlocks; }

void SpecialFile::RequireConsistent() {
    if (!IsConsistent()) RaiseFileError(WZT_SITE(8), Common::kErrorCorrupted);
}

bool SpecialFile::HasOverflowExtents(const ForkData& fork) {
    uint64_t sum = 0;
    for (const ExtentDescriptor& e : fork.extents) sum += e.blockCount;
    return sum < fork.totalBlocks;
}

uint64_t SpecialFile::GetSize() { return GetForkData().logicalSize; }

SectorArea SpecialFile::GetArea(uint64_t offset) {
    RequireConsistent();
    const uint32_t sectorSize = driver_.GetSectorSize();
    if (offset >= GetSize() || offset % sectorSize) RaiseFileError(WZT_SITE(9), Common::kErrorCorrupted);
    const uint32_t blockSize = header_.Data().blockSize;
    const uint64_t perBlock = blockSize / sectorSize;
    const BlockArea blocks = extents_.FindBlock(offset / blockSize);
    if (blocks.IsEmpty()) RaiseFileError(WZT_SITE(10), Common::kErrorCorrupted);
    const uint64_t first = uint64_t(blocks.first) * perBlock;
    const uint64_t count = uint64_t(blocks.GetLength()) * perBlock;
    if (count == 0 || first + count > driver_.SectorCount()) RaiseFileError(WZT_SITE(11), Common::kErrorCorrupted);
    const uint64_t skip = (offset % blockSize) / sectorSize;
    return SectorArea(first + skip, first + count - 1);
}

void SpecialFile::MarkDirty() {
    header_.MarkDirty();
    dirty_ = true;
}

// ---- volume header -----------------------------------------------------------------------

bool HFSPlusVolumeHeader::CheckSignature(const VolumeHeader& header) {
    const uint16_t signature = header.signature, version = header.version;
    return !((signature == kSignatureHfsPlus && version == kVersionHfsPlus) ||
             (signature == kSignatureHfsx && version == kVersionHfsx));
}

bool HFSPlusVolumeHeader::CheckBlockSize(const VolumeHeader& header, uint32_t sectorSize) {
    const uint32_t blockSize = header.blockSize;
    return blockSize == 0 || (blockSize & (blockSize - 1)) != 0 || blockSize < sectorSize;
}

uint64_t HFSPlusVolumeHeader::HeaderPosition(uint32_t which, uint64_t volumeSectors, uint32_t sectorSize) {
    if (which == 0) return kVolumeHeaderOffset;
    if (volumeSectors == 0 || volumeSectors * sectorSize < 2 * kVolumeHeaderOffset)
        RaiseFileError(WZT_SITE(12), Common::kErrorNotSupported);
    return volumeSectors * sectorSize - kVolumeHeaderOffset;
}

void HFSPlusVolumeHeader::CheckForks(const VolumeHeader& header, uint32_t sectorSize) {
    const ForkData* forks[] = {&header.allocationFile, &header.extentsFile, &header.catalogFile,
                               &header.attributesFile, &header.startupFile};
    const uint32_t blockSize = header.blockSize;
    const uint64_t bound = uint64_t(kVolumeHeaderOffset) / sectorSize / blockSize;
    const uint64_t volumeBlocks = header.totalBlocks;
    for (int k = 0; k < 5; ++k) {
        const ForkData& fork = *forks[k];
        const bool optional = k >= 3;
        if (fork.logicalSize == 0) {
            if (!optional) RaiseFileError(WZT_SITE(13), Common::kErrorCorrupted);
            continue;
        }
        uint64_t sum = 0;
        bool ended = false;
        for (const ExtentDescriptor& e : fork.extents) {
            const uint32_t start = e.startBlock, count = e.blockCount;
            if (count == 0) {
                if (sum != fork.totalBlocks) RaiseFileError(WZT_SITE(14), Common::kErrorCorrupted);
                ended = true;
                break;
            }
            if (start <= bound || uint64_t(start) + count > volumeBlocks) RaiseFileError(WZT_SITE(15), Common::kErrorCorrupted);
            sum += count;
        }
        // Eight full extents: the rest lies in the extents overflow file,
        // except for that file itself.
        if (!ended && k == 1 && sum != fork.totalBlocks) RaiseFileError(WZT_SITE(16), Common::kErrorCorrupted);
        if (!ended && sum > fork.totalBlocks) RaiseFileError(WZT_SITE(17), Common::kErrorCorrupted);
    }
}

HFSPlusVolumeHeader::HFSPlusVolumeHeader(HFSPlusDriver& driver, uint32_t which, uint64_t volumeSectors,
                                         HFSPlusJournal* journal, HFSPlusReplayItemsMap& replay)
    : JournaledFileSystemObject(driver, journal, replay), which_(which), volumeSectors_(volumeSectors) {
    uint32_t done = 0;
    Read(&header_, 0, sizeof(header_), done);
    if (done != sizeof(header_)) RaiseFileError(WZT_SITE(18), Common::kErrorReadFailed);
    const uint32_t sectorSize = driver.GetSectorSize();
    if (CheckSignature(header_) || CheckBlockSize(header_, sectorSize)) RaiseFileError(WZT_SITE(19), Common::kErrorCorrupted);
    if (uint64_t(header_.totalBlocks) * (header_.blockSize / sectorSize) > volumeSectors)
        RaiseFileError(WZT_SITE(20), Common::kErrorCorrupted);
    CheckForks(header_, sectorSize);
    written_ = header_;
    const uint32_t attributes = header_.attributes;
    if ((attributes & kAttrHardwareLock) || (attributes & kAttrSoftwareLock) ||
        (!(attributes & kAttrUnmounted) && (attributes & kAttrInconsistent)))
        driver.SetReadOnly();
    if (!driver.IsReadOnly() && which == 0) RecordMount();
}

SectorArea HFSPlusVolumeHeader::GetArea(uint64_t offset) {
    const uint32_t sectorSize = driver_.GetSectorSize();
    if (offset >= sizeof(VolumeHeader) || offset % sectorSize) RaiseFileError(WZT_SITE(21), Common::kErrorCorrupted);
    const uint64_t position = HeaderPosition(which_, volumeSectors_, sectorSize);
    const uint64_t first = position / sectorSize;
    uint64_t last = (position + sizeof(VolumeHeader) - 1) / sectorSize;
    // With sectors above 1024 bytes the primary copy lies in sector 0, and
    // (0, 0) is the empty area: the area takes sector 1 with it (read and
    // written back as it is).
    if (first == 0 && last == 0) last = 1;
    return SectorArea(first, last);
}

uint32_t HFSPlusVolumeHeader::AreaByteOffset() const {
    const uint32_t sectorSize = driver_.GetSectorSize();
    return uint32_t(HeaderPosition(which_, volumeSectors_, sectorSize) % sectorSize);
}

void HFSPlusVolumeHeader::Flush() {
    if (!dirty_) return;
    if (!driver_.IsReadOnly()) {
        uint32_t done = 0;
        Write(&header_, 0, sizeof(header_), done);
        if (done != sizeof(header_)) RaiseFileError(WZT_SITE(22), Common::kErrorWriteFailed);
        JournaledFileSystemObject::Flush();
        written_ = header_;
    }
    dirty_ = false;
}

void HFSPlusVolumeHeader::NoteMountWritten() {
    written_.attributes = header_.attributes;
    written_.lastMountedVersion = header_.lastMountedVersion;
}

void HFSPlusVolumeHeader::WriteForks(bool all) {
    if (driver_.IsReadOnly()) return;
    VolumeHeader image = written_;
    bool changed = false;
    ForkData VolumeHeader::*const forks[] = {&VolumeHeader::extentsFile, &VolumeHeader::catalogFile,
                                             &VolumeHeader::attributesFile};
    for (const auto fork : forks) {
        const ForkData& now = header_.*fork;
        if (std::memcmp(&now, &(written_.*fork), sizeof(ForkData)) == 0) continue;
        if (!all && SpecialFile::HasOverflowExtents(now)) continue;
        image.*fork = now;
        changed = true;
    }
    if (!changed) return;
    uint32_t done = 0;
    Write(&image, 0, sizeof(image), done);
    if (done != sizeof(image)) RaiseFileError(WZT_SITE(24), Common::kErrorWriteFailed);
    JournaledFileSystemObject::Flush();
    written_ = image;
}

void HFSPlusVolumeHeader::RecordMount() {
    uint32_t attributes = header_.attributes;
    if (header_.finderInfo[0] == 0 && header_.finderInfo[1] == 0 && header_.finderInfo[5] == 0)
        attributes &= ~kAttrUnmounted;
    attributes |= kAttrInconsistent;
    header_.attributes = attributes;
    header_.lastMountedVersion = MakeFourCC('C', 'O', 'R', 'V');
    header_.modifyDate = NowHfsLocal();
    header_.writeCount = uint32_t(header_.writeCount + 1);
}

void HFSPlusVolumeHeader::RecordCleanUnmount() {
    header_.attributes = (header_.attributes & ~(kAttrUnmounted | kAttrInconsistent)) | kAttrUnmounted;
}

void HFSPlusVolumeHeader::CopyTo(HFSPlusVolumeHeader& alternate) {
    VolumeHeader& a = alternate.header_;
    const VolumeHeader& p = header_;
    a.modifyDate = p.modifyDate;
    a.fileCount = p.fileCount;
    a.folderCount = p.folderCount;
    a.freeBlocks = p.freeBlocks;
    a.nextAllocation = p.nextAllocation;
    a.nextCatalogID = p.nextCatalogID;
    a.writeCount = p.writeCount;
    a.encodingsBitmap = p.encodingsBitmap;
    std::memcpy(a.finderInfo, p.finderInfo, sizeof(a.finderInfo));
    a.allocationFile = p.allocationFile;
    a.extentsFile = p.extentsFile;
    a.catalogFile = p.catalogFile;
    a.attributesFile = p.attributesFile;
    a.startupFile = p.startupFile;
}

}  // namespace FsDriver::hfsplus
