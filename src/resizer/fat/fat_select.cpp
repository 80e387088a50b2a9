#define WZT_SOURCE_ID 0x00F7020C
// File selection on a FAT volume: a caller's callback chooses files and
// directories while the tree is walked, the chains of the others lose their
// links; a selection made earlier is taken as a bitmap of first clusters;
// the final fix-up of a filtered copy deletes the entries left out and
// writes the FATs from the chains that stay.
#include <algorithm>
#include <cstring>
#include <string>

#include "common/convert.h"
#include "common/fat_time.h"
#include "resizer/fat/fat_processor.h"
#include "resizer/helpers.h"

namespace resizer {

namespace {

// One part of an 8.3 name as text: up to a NUL, trailing blanks dropped,
// lower-cased (ASCII letters) when the entry's case bit says so.
std::u16string ShortNamePart(const uint8_t* bytes, size_t length, bool lower) {
    std::string part;
    for (size_t i = 0; i < length && bytes[i]; ++i) {
        char c = char(bytes[i]);
        if (lower && c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
        part.push_back(c);
    }
    while (!part.empty() && part.back() == ' ') part.pop_back();
    std::u16string text;
    if (!part.empty() && !Common::OemToWString(text, part.data(), part.size())) text.clear();
    return text;
}

}  // namespace

// ---- the file information a callback sees ----

FATProcessor::FileInfo::FileInfo(uint32_t ownerWord, const std::u16string& directoryPath, const uint8_t* entries,
                                 uint32_t longEntries, uint64_t position, uint64_t allocatedSize)
    : ownerWord_(ownerWord),
      entry_(entries + size_t(longEntries) * 32),
      position_(position),
      allocatedSize_(allocatedSize),
      path_(directoryPath + u"/") {
    nameStart_ = path_.size();
    // Long-name parts, the one nearest the short entry first: 5, 6 and 2
    // UTF-16 units each; the name ends at its first NUL.
    std::u16string longName;
    for (uint32_t k = longEntries; k-- > 0;) {
        const uint8_t* e = entries + size_t(k) * 32;
        static const uint8_t kUnits[13] = {1, 3, 5, 7, 9, 14, 16, 18, 20, 22, 24, 28, 30};
        for (uint8_t at : kUnits) longName.push_back(char16_t(GetLe16(e + at)));
    }
    const size_t end = longName.find(u'\0');
    if (end != std::u16string::npos) longName.resize(end);

    uint8_t base[8];
    std::memcpy(base, entry_, 8);
    if (base[0] == 0x05) base[0] = 0xE5;
    std::u16string shortName = ShortNamePart(base, 8, entry_[12] & 0x08);
    if (!shortName.empty()) {
        std::u16string extension = ShortNamePart(entry_ + 8, 3, entry_[12] & 0x10);
        if (!extension.empty()) shortName += u"." + extension;
    }
    if (!longName.empty()) {
        path_ += longName;
        shortName_ = shortName;
    } else {
        path_ += shortName;
    }
}

uint64_t FATProcessor::FileInfo::size() { return GetLe32(entry_ + 28); }

int64_t FATProcessor::FileInfo::write_time() {
    return Common::FatDateTimeToMilliseconds(GetLe16(entry_ + 24), GetLe16(entry_ + 22), 0);
}

int64_t FATProcessor::FileInfo::creation_time() {
    return Common::FatDateTimeToMilliseconds(GetLe16(entry_ + 16), GetLe16(entry_ + 14), entry_[13]);
}

int64_t FATProcessor::FileInfo::access_time() {
    return Common::FatDateTimeToMilliseconds(GetLe16(entry_ + 18), 0, 0);
}

// ---- choosing while the tree is walked ----

void FATProcessor::SelectChain(uint32_t rank) {
    for (uint32_t c = rank, steps = 0; c < usedCount_ && steps < usedCount_; ++steps) {
        filterSelected_.Set(c, true);
        const uint32_t link = links_.Get(c);
        if (link < 3) break;
        c = link - 3;
    }
}

void FATProcessor::SelectPath(const QueueNode* node) {
    if (!node) return;
    for (uint32_t block : node->path) {
        if (block >= blockCount || !used_.Test(block)) continue;
        const uint32_t rank = RankOf(block);
        if (filterSelected_.Test(rank)) break;
        SelectChain(rank);
    }
}

uint32_t FATProcessor::ChooseEntry(const QueueNode* node, const uint8_t* bytes, uint32_t index,
                                   uint32_t longEntries, bool isRoot, uint32_t rank, uint32_t size,
                                   uint64_t position, std::u16string* path) {
    const uint8_t* entry = bytes + size_t(index + longEntries) * 32;
    uint64_t blocks = 0;
    if (entry[11] & 0x10) {
        // A directory: its whole chain, which must end and fit 32 bits.
        const uint64_t limit = 0xFFFFFFFFull / clusterSectors_ / sectorSize;
        for (uint32_t c = rank;;) {
            if (++blocks > limit || blocks > usedCount_) RESIZER_THROW(1, kErrFatCorrupted, "FAT corrupted");
            const uint32_t link = links_.Get(c);
            if (link == 2) break;
            if (link < 3) RESIZER_THROW(2, kErrFatCorrupted, "FAT corrupted");
            c = link - 3;
        }
    } else if (size) {
        blocks = (uint64_t(size) - 1) / ClusterBytes() + 1;
    }
    static const std::u16string kRootPath;
    FileInfo info(callbackValue_, node ? node->name : kRootPath, bytes + size_t(index) * 32, longEntries, position,
                  blocks * ClusterBytes());
    *path = info.GetPath();
    uint32_t choice;
    if (excludeSwapFiles_ && IsSpecialSystemFile(info.name(), isRoot))
        choice = kLeaveOut;
    else if (fileReference_ && position == fileReference_)
        choice = kLeaveOut;
    else if (node && node->value)
        choice = kTakeAll;
    else
        choice = fileCallback_->ChooseFile(&info);
    if (choice > kLookInside) RESIZER_THROW(3, kErrCancelled, "Operation canceled by user");
    return choice;
}

// ---- the operations ----

void FATProcessor::SetFileFilter(Bitmap* filter) {
    if (!filter) RESIZER_INTERNAL(4, "no file filter given");
    fileFilter_.Assign(*filter);
    filterApplied_ = true;
}

void FATProcessor::SetFileCallback(FileCallback* callback, uint32_t value) {
    if (!callback) return;
    fileCallback_ = callback;
    callbackValue_ = value;
    try {
        RefreshFromSnapshot();
    } catch (...) {
        fileCallback_ = nullptr;
        filterSelected_ = Bitmap();
        throw;
    }
    fileCallback_ = nullptr;
    filterApplied_ = true;
    // A refresh done before found no callback: nothing was chosen.
    if (filterSelected_.Bits() != usedCount_) filterSelected_.Resize(usedCount_);
    // What was not chosen belongs to no chain any more.
    for (uint32_t c = 0; c < usedCount_; ++c)
        if (!filterSelected_.Test(c)) links_.Set(c, 0);
    // Only the chains' first blocks stay marked: from every marked block
    // its successors are cleared (a successor met first as if it were a
    // head has its own tail cleared already, so each link is followed
    // once).
    for (uint32_t c = 0; c < usedCount_; ++c) {
        if (!filterSelected_.Test(c)) continue;
        for (uint32_t link = links_.Get(c); link >= 3 && link - 3 < usedCount_;) {
            const uint32_t next = link - 3;
            if (!filterSelected_.Test(next)) break;
            filterSelected_.Set(next, false);
            link = links_.Get(next);
        }
    }
    fileFilter_.Resize(blockCount);
    for (uint32_t c = 0; c < usedCount_; ++c)
        if (filterSelected_.Test(c)) fileFilter_.Set(BlockOfRank(c), true);
    filterSelected_ = Bitmap();
}

void FATProcessor::GetSystemBlocks(Bitmap* inOut) {
    if (!inOut) return;
    inOut->Resize(blockCount);
    if (!filterApplied_) return;
    const uint32_t n = std::min(blockCount, fileFilter_.Bits());
    for (uint32_t b = 0; b < n; ++b)
        if (fileFilter_.Test(b)) inOut->Set(b, true);
}

void FATProcessor::FinalizeSelection() {
    // The volume as it now lies at this place (a record-built processor
    // knows its layout but not the root cluster of a FAT32 volume).
    ReadSuperblock();
    phase_ = 4;
    ReadFATs(false);
    ResetCancelFlag();
    WriteFATs();
    if (GetKind() != 13) return;
    // The information sector's free count follows the chains that stay.
    uint32_t free = blockCount;
    for (uint32_t c = 0; c < usedCount_; ++c)
        if (links_.Get(c) != 0) --free;
    SectorBuffer boot(sectorSize, sectorSize), info(sectorSize, sectorSize);
    ReadSectors(0, 1, boot.Data());
    const uint32_t infoSector = GetLe16(boot.Data() + 48);
    const uint32_t backup = GetLe16(boot.Data() + 50);
    for (uint32_t sector : {infoSector, backup ? backup + infoSector : 0u}) {
        if (sector == 0 || sector >= reservedSectors_) continue;
        ReadSectors(sector, 1, info.Data());
        if (GetLe32(info.Data()) != 0x41615252u || GetLe32(info.Data() + 484) != 0x61417272u) continue;
        PutLe32(info.Data() + 488, free);
        WriteSectors(sector, 1, info.Data());
    }
}

}  // namespace resizer
