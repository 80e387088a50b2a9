// FAT volume: mounting, free count, allocation, label, flush with FAT
// mirroring, and the opener.
#define WZT_SOURCE_ID 0x00F50202

#include "fsdriver/fat/fat_driver.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "common/convert.h"
#include "file/file_object.h"
#include "fsdriver/fat/fat_directory.h"

namespace FsDriver::Fat {

using Common::Layout::ByteView;

namespace {

constexpr uint32_t kMaxFat12Clusters = 0xFF5;      // 4085
constexpr uint32_t kMaxFat16Clusters = 0xFFF5;
constexpr uint32_t kMaxFat32Clusters = 0x0FFFFFEE;
constexpr uint32_t kMinSectorSize = 512;

[[noreturn]] void Corrupt(uint32_t site1, uint32_t site2) { RaiseFileError(site1, site2, Common::kErrorCorrupted); }

bool IsPowerOfTwoUpTo128(uint32_t value) { return value != 0 && value <= 128 && (value & (value - 1)) == 0; }

}  // namespace

FileNotFound::FileNotFound()
    : Common::Error(WZT_SITE(1), Common::kErrorNotFound, Common::FileErrorCatalogText(Common::kErrorNotFound)) {}
FileDiskFull::FileDiskFull()
    : Common::Error(WZT_SITE(2), Common::kErrorDiskFull, Common::FileErrorCatalogText(Common::kErrorDiskFull)) {}

FATDriver::FATDriver(Fdisk::SimpleDisk* device, uint64_t volumeStart, uint64_t sectorCount, uint32_t cacheKey,
                     const void* firstSector, const uint8_t* clusterFilter, uint32_t filterBits)
    : FileSystemDriverWindows(device, volumeStart, sectorCount, cacheKey), filter_(clusterFilter), filterBits_(filterBits) {
    if (!filter_) filterBits_ = 0;
    Mount(firstSector);
}

void FATDriver::Mount(const void* firstSector) {
    const uint32_t sectorSize = SectorSize();
    if (sectorSize < kMinSectorSize) Corrupt(WZT_SITE(3));
    CacheBlockRef sectorZero;
    if (!firstSector) {
        sectorZero = GetBlocks(0, 1);
        firstSector = sectorZero.Data();
    }
    const ByteView view(firstSector, sectorSize);
    BootSector boot{};
    if (!view.Read(0, boot) || view.Le16At(kSignatureOffset) != kBootSignature) Corrupt(WZT_SITE(4));
    if (boot.jump[0] != 0xE9 && boot.jump[0] != 0xEB) Corrupt(WZT_SITE(5));
    sectorsPerCluster_ = boot.sectorsPerCluster;
    reservedSectors_ = boot.reservedSectors;
    fatCount_ = boot.fatCount;
    if (!IsPowerOfTwoUpTo128(sectorsPerCluster_) || reservedSectors_ == 0 || fatCount_ < 1 || fatCount_ > 127)
        Corrupt(WZT_SITE(6));
    const uint64_t totalSectors = boot.totalSectors32 != 0 ? uint32_t(boot.totalSectors32) : uint32_t(boot.totalSectors16);
    uint64_t clusterCount = 0;
    if (boot.fatSize16 == 0) {
        if (boot.fsVersion != 0) Corrupt(WZT_SITE(7));
        fatSize_ = boot.fatSize32;
        const uint64_t firstData = uint64_t(reservedSectors_) + uint64_t(fatSize_) * fatCount_;
        if (fatSize_ == 0 || firstData >= totalSectors) Corrupt(WZT_SITE(8));
        firstDataSector_ = uint32_t(firstData);
        clusterCount = (totalSectors - firstData) / sectorsPerCluster_;
        if (clusterCount < 1 || clusterCount > kMaxFat32Clusters) Corrupt(WZT_SITE(9));
        const uint64_t entriesPerSector = sectorSize / 4;
        if ((clusterCount + 1) / entriesPerSector >= fatSize_) {
            clusterCount = uint64_t(fatSize_) * entriesPerSector - 2;
            if (clusterCount < 1) Corrupt(WZT_SITE(10));
        }
        if (firstData + clusterCount * sectorsPerCluster_ > SectorCount()) Corrupt(WZT_SITE(11));
        clusterCount_ = uint32_t(clusterCount);
        rootCluster_ = boot.rootCluster;
        if (!IsValidCluster(rootCluster_)) Corrupt(WZT_SITE(12));
        const uint32_t activeFat = boot.extendedFlags & kActiveFatMask;
        if (activeFat >= fatCount_) Corrupt(WZT_SITE(13));
        activeFatStart_ = reservedSectors_ + activeFat * fatSize_;
        fsInfoSector_ = boot.fsInfoSector;
        if (fsInfoSector_ >= reservedSectors_) fsInfoSector_ = 0;
        mirrorFats_ = fatCount_ > 1 && !(boot.extendedFlags & kMirroringOff);
        rootDirSectors_ = 0;
        handler_ = MakeFat32Handler(*this);
        entryBits_ = 32;
        std::memcpy(bootLabel_, boot.label32, 11);
    } else {
        const uint32_t entriesPerSector = sectorSize / 32;
        if (boot.rootEntryCount == 0 || boot.rootEntryCount % entriesPerSector != 0) Corrupt(WZT_SITE(14));
        rootDirSectors_ = boot.rootEntryCount / entriesPerSector;
        fatSize_ = boot.fatSize16;
        const uint64_t firstData = uint64_t(reservedSectors_) + uint64_t(fatSize_) * fatCount_ + rootDirSectors_;
        if (firstData >= totalSectors) Corrupt(WZT_SITE(15));
        firstDataSector_ = uint32_t(firstData);
        clusterCount = (totalSectors - firstData) / sectorsPerCluster_;
        if (clusterCount < 1 || clusterCount > kMaxFat16Clusters) Corrupt(WZT_SITE(16));
        const uint64_t width = clusterCount <= kMaxFat12Clusters ? 3 : 4;   // nibbles per entry
        const uint64_t nibblesPerSector = uint64_t(sectorSize) * 2;
        if (((clusterCount + 2) * width - 1) / nibblesPerSector >= fatSize_) {
            const uint64_t fits = uint64_t(fatSize_) * nibblesPerSector / width;
            if (fits < 3) Corrupt(WZT_SITE(17));
            clusterCount = fits - 2;
            const uint64_t newWidth = clusterCount <= kMaxFat12Clusters ? 3 : 4;
            if (newWidth != width) Corrupt(WZT_SITE(18));
        }
        if (firstData + clusterCount * sectorsPerCluster_ > SectorCount()) Corrupt(WZT_SITE(19));
        clusterCount_ = uint32_t(clusterCount);
        activeFatStart_ = reservedSectors_;
        mirrorFats_ = fatCount_ > 1;
        rootCluster_ = 0;
        fsInfoSector_ = 0;
        handler_ = width == 3 ? MakeFat12Handler(*this) : MakeFat16Handler(*this);
        entryBits_ = width == 3 ? 12 : 16;
        if (view.Has(kLabel16Offset, 11)) std::memcpy(bootLabel_, view.Data() + kLabel16Offset, 11);
    }
}

FATDriver::~FATDriver() {
    try {
        Dismount();
    } catch (const Common::Error& error) {
        // Dismount raises to callers that ask for it (the mount cache's
        // release, a file's flush); here the error is only kept with the
        // driver.
        RecordWriteError(error);
    }
    ClearDirectoryCache();
    handler_.reset();
}

// The free count goes into the FSInfo sector as part of every dismount, so
// that its write is flushed, and its failure answered, with the rest of the
// volume's changes; it reaches the disk last, after the FAT and the folders,
// and before the device's flush (Flush).
void FATDriver::Dismount() {
    if (fsInfoSector_ != 0 && freeClusters_ != fsInfoBaseline_) {
        try {
            WriteFsInfoCount();
        } catch (const Common::Error& error) {
            // Raised by the dismount below, after the rest is flushed.
            RecordWriteError(error);
        }
    }
    dismounting_ = true;
    try {
        FileSystemDriverWindows::Dismount();
    } catch (...) {
        dismounting_ = false;
        throw;
    }
    dismounting_ = false;
}

void FATDriver::WriteFsInfoCount() {
    // A sector that is no FSInfo sector (any more) is never written: the
    // lenient count forgets it.
    const uint32_t count = GetFreeClusterCount(false);
    if (fsInfoSector_ == 0) return;
    CacheBlockRef block = GetBlocks(fsInfoSector_, 1);
    block.PrepareWrite();
    (void)block.View().Write(offsetof(FsInfoSector, freeCount), Le32::From(count));
    block.MarkDirty();
    fsInfoBaseline_ = count;
}

bool FATDriver::FilterMarks(uint32_t cluster) const {
    if (!IsValidCluster(cluster)) return false;
    const uint32_t bit = cluster - 2;
    if (bit >= filterBits_) return false;
    return (filter_[bit / 8] >> (bit % 8)) & 1;
}

uint32_t FATDriver::GetFreeClusterCount(bool strict) {
    if (fsInfoSector_ != 0 && !freeCountValid_) {
        CacheBlockRef block = GetBlocks(fsInfoSector_, 1);
        FsInfoSector info{};
        const bool signed_ = ByteView(block.Data(), block.ByteSize()).Read(0, info) && info.leadSignature == kFsInfoLead &&
                             info.structSignature == kFsInfoStruct && info.trailSignature == kBootSignature;
        if (signed_) {
            freeClusters_ += uint32_t(info.freeCount) - fsInfoBaseline_;
            fsInfoBaseline_ = info.freeCount;
            freeCountValid_ = fsInfoBaseline_ < clusterCount_;
        } else {
            fsInfoSector_ = 0;
            if (strict) Corrupt(WZT_SITE(20));
        }
    }
    if (fsInfoSector_ != 0 && freeClusters_ >= clusterCount_) freeCountValid_ = false;
    if (!freeCountValid_) {
        freeClusters_ = handler_->CountFree();
        freeCountValid_ = true;
    }
    return freeClusters_;
}

uint32_t FATDriver::AllocateCluster() {
    if (cursor_.first == cursor_.end && !handler_->FindFreeRun(cursor_, true)) throw FileDiskFull();
    const uint32_t cluster = cursor_.first++;
    handler_->SetEntry(cluster, 0xFFFFFFFF);
    --freeClusters_;
    return cluster;
}

// The chain is walked in full before anything is freed: a cyclic or
// over-long chain is refused as corrupt instead of being freed twice.
std::vector<ClusterRun> FATDriver::WalkChain(uint32_t first) {
    std::vector<ClusterRun> runs;
    if (first == 0) return runs;
    uint64_t walked = 0;
    ClusterRun run;
    run.next = first;
    while (handler_->NextRun(run)) {
        walked += run.end - run.first;
        if (walked > clusterCount_) Corrupt(WZT_SITE(21));
        runs.push_back(run);
    }
    return runs;
}

void FATDriver::FreeRuns(const std::vector<ClusterRun>& runs) {
    for (const ClusterRun& piece : runs) {
        for (uint32_t cluster = piece.first; cluster != piece.end; ++cluster) {
            // A chain that runs into a free cluster is damaged; that
            // cluster is free already and is not counted again.
            if (handler_->GetEntry(cluster) == 0) continue;
            DiscardBlock(ClusterToSector(cluster));
            directoryClusters_.erase(cluster);
            if (linksKnown_) linkedInto_[cluster - 2] = false;
            handler_->SetEntry(cluster, 0);
            ++freeClusters_;
        }
    }
}

void FATDriver::FreeChain(uint32_t first) { FreeRuns(WalkChain(first)); }

void FATDriver::CheckNotCrossLinked(uint32_t first) {
    if (!IsValidCluster(first)) return;
    const std::vector<ClusterRun> runs = WalkChain(first);
    if (!linksKnown_) {
        // The active table read past the cache (its sectors would all stay
        // cached, and each later flush of the table writes every cached
        // sector to every copy), in pieces that hold whole entries of any
        // width.
        linkedInto_.assign(clusterCount_, false);
        const uint64_t tableBytes = uint64_t(fatSize_) * SectorSize();
        const uint32_t pieceBytes = 3 * 65536;
        std::vector<uint8_t> piece(pieceBytes);
        const uint64_t limit = uint64_t(clusterCount_) + 2;
        for (uint64_t at = 0, firstEntry = 0; at < tableBytes && firstEntry < limit; at += pieceBytes) {
            const uint32_t bytes = uint32_t(std::min<uint64_t>(pieceBytes, tableBytes - at));
            ReadBytes(piece.data(), activeFatStart_, at, bytes);
            const uint64_t entries = uint64_t(bytes) * 8 / entryBits_;
            for (uint64_t k = 0; k < entries && firstEntry + k < limit; ++k) {
                const uint64_t cluster = firstEntry + k;
                if (cluster < 2) continue;
                uint32_t next;
                if (entryBits_ == 12) {
                    const uint32_t pair = uint32_t(piece[k * 3 / 2]) | uint32_t(piece[k * 3 / 2 + 1]) << 8;
                    next = k & 1 ? pair >> 4 : pair & 0xFFF;
                } else if (entryBits_ == 16) {
                    next = uint32_t(piece[2 * k]) | uint32_t(piece[2 * k + 1]) << 8;
                } else {
                    next = (uint32_t(piece[4 * k]) | uint32_t(piece[4 * k + 1]) << 8 | uint32_t(piece[4 * k + 2]) << 16 |
                            uint32_t(piece[4 * k + 3]) << 24) & 0x0FFFFFFF;
                }
                if (!IsValidCluster(next)) continue;
                if (linkedInto_[next - 2]) mergePoints_.insert(next);
                else linkedInto_[next - 2] = true;
            }
            firstEntry += entries;
        }
        linksKnown_ = true;
    }
    if (linkedInto_[first - 2]) Corrupt(WZT_SITE(26));
    for (const ClusterRun& run : runs)
        for (uint32_t cluster = run.first; cluster != run.end; ++cluster)
            if (mergePoints_.count(cluster)) Corrupt(WZT_SITE(27));
}

void FATDriver::GetSpace(uint64_t& total, uint64_t& free, uint64_t& available) {
    const uint64_t bytesPerCluster = uint64_t(sectorsPerCluster_) * SectorSize();
    total = (uint64_t(clusterCount_) * sectorsPerCluster_ + firstDataSector_) * SectorSize();
    free = available = uint64_t(GetFreeClusterCount(false)) * bytesPerCluster;
}

std::u16string FATDriver::GetLabel() {
    uint8_t bytes[11];
    std::memcpy(bytes, bootLabel_, 11);
    auto* root = static_cast<FATDirectory*>(GetDirectory(0));
    ReferencePtr<DirectoryObject> held(root);
    root->FindLabel(bytes);
    std::u16string label;
    if (!Common::OemToWString(label, reinterpret_cast<const char*>(bytes), 11)) label.clear();
    for (char16_t& c : label)
        if (c == 0) c = u' ';
    while (!label.empty() && label.back() == u' ') label.pop_back();
    return label;
}

int FATDriver::CompareNames(const void* first, const void* second) {
    return std::memcmp(first, second, 11);
}

void FATDriver::NormalizeName(std::u16string& name) { Common::ToUpperCase(name); }

DirectoryObject* FATDriver::OpenDirectory(uint32_t id) {
    if (id != 0 && !IsValidCluster(id)) RaiseFileError(WZT_SITE(22), Common::kErrorOpenFailed);
    return new FATDirectory(*this, id);
}

void FATDriver::Control(void* request) {
    if (request && static_cast<control_request*>(request)->tag == kTagMakeFilesFirst) {
        auto* names = static_cast<make_files_first_request*>(request);
        MakeFilesFirst(names->first, names->second);
        return;
    }
    FileSystemDriver::Control(request);
}

void FATDriver::MakeFilesFirst(const char16_t* name1, const char16_t* name2) {
    if (!name1) throw FileNotFound();
    auto* root = static_cast<FATDirectory*>(GetDirectory(0));
    ReferencePtr<DirectoryObject> held(root);
    root->MakeFilesFirst(name1, name2 ? name2 : name1);
}

bool FATDriver::IsDirectoryRun(uint64_t first) const {
    const uint64_t fatEnd = uint64_t(firstDataSector_) - rootDirSectors_;
    if (first < fatEnd) return false;
    if (first < firstDataSector_) return true;   // the fixed root directory
    const uint64_t cluster = (first - firstDataSector_) / sectorsPerCluster_ + 2;
    return cluster <= UINT32_MAX && directoryClusters_.count(uint32_t(cluster)) != 0;
}

// The FAT.  With mirroring, the FAT runs from the first dirty one to the end of the FAT
// area go to every copy, the copy the driver reads last: a failed copy
// stops the flush there, so the active copy never runs ahead of one that
// could not be written, and the runs stay dirty.
Common::Error FATDriver::FlushFatArea() {
    const uint64_t fatEnd = uint64_t(firstDataSector_) - rootDirSectors_;
    const auto& blocks = BlockSet();
    for (auto entry = blocks.lower_bound(reservedSectors_); entry != blocks.end() && entry->first < fatEnd; ++entry) {
        CachedRun* run = entry->second;
        if (!run->dirty) continue;
        if (!mirrorFats_) {
            Common::Error error = WriteBlock(run, run->first);
            if (!error.IsEmpty()) return error;
            continue;
        }
        std::vector<CachedRun*> fatRuns;
        for (auto rest = entry; rest != blocks.end() && rest->first < fatEnd; ++rest) fatRuns.push_back(rest->second);
        const uint32_t active = (activeFatStart_ - reservedSectors_) / fatSize_;
        std::vector<uint32_t> copies;
        for (uint32_t copy = 0; copy < fatCount_; ++copy)
            if (copy != active) copies.push_back(copy);
        copies.push_back(active);
        for (uint32_t copy : copies) {
            for (CachedRun* item : fatRuns) {
                const uint64_t target = item->first + reservedSectors_ - activeFatStart_ + uint64_t(copy) * fatSize_;
                Common::Error error = WriteRunAt(item, target);
                if (!error.IsEmpty()) return error;
            }
        }
        for (CachedRun* item : fatRuns) item->dirty = false;
        break;
    }
    return Common::Error();
}

void FATDriver::WriteTableNow() {
    {
        Common::CriticalSectionLock lock(BlockLockSection());
        Common::Error error = FlushFatArea();
        if (!error.IsEmpty()) RaiseFileError(WZT_SITE(25), Common::kErrorWriteFailed, error);
    }
    SyncDevice();
}

// Block lock held.  File data first, then the FAT, then the directories:
// an entry on disk never names clusters the FAT does not hold, and the FAT
// never holds clusters whose data did not reach the disk.  The reserved
// sectors (the FSInfo free count) come last and only in a dismount: the
// count never runs ahead of the table, and a count that cannot be written
// keeps nothing else from the disk (the flushes a change makes to order
// its own writes pass it over).  The first write that fails stops the
// flush; what was not written stays dirty.
void FATDriver::Flush() {
    Common::Error first;
    const uint64_t fatEnd = uint64_t(firstDataSector_) - rootDirSectors_;
    for (auto& entry : BlockSet()) {
        CachedRun* run = entry.second;
        if (!run->dirty || run->first < fatEnd || IsDirectoryRun(run->first)) continue;
        first = WriteBlock(run, run->first);
        if (!first.IsEmpty()) break;
    }
    if (first.IsEmpty()) first = FlushFatArea();
    if (first.IsEmpty()) {
        for (auto& entry : BlockSet()) {
            CachedRun* run = entry.second;
            if (!run->dirty || !IsDirectoryRun(run->first)) continue;
            first = WriteBlock(run, run->first);
            if (!first.IsEmpty()) break;
        }
    }
    if (first.IsEmpty() && dismounting_) {
        for (auto& entry : BlockSet()) {
            CachedRun* run = entry.second;
            if (entry.first >= reservedSectors_) break;
            if (!run->dirty) continue;
            first = WriteBlock(run, run->first);
            if (!first.IsEmpty()) break;
        }
    }
    if (!first.IsEmpty()) RaiseFileError(WZT_SITE(24), Common::kErrorWriteFailed, first);
}

FileSystemDriver* OpenFatVolume(Fdisk::SimpleDisk* device, uint64_t volumeStart, uint64_t sectorCount,
                                uint32_t cacheKey, const void* firstSector, const uint8_t* filter,
                                uint32_t filterBits) {
    try {
        return new FATDriver(device, volumeStart, sectorCount, cacheKey, firstSector, filter, filterBits);
    } catch (const Common::Error&) {
        // Not a FAT volume this driver accepts: the probe asks the next one.
        return nullptr;
    }
}

}  // namespace FsDriver::Fat
