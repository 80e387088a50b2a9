// Reading and writing a FAT file: whole sectors go straight between the
// caller's buffer and the device, partial ones through the block cache;
// size changes allocate clusters at once and free them at flush.
#define WZT_SOURCE_ID 0x00F50205

#include "fsdriver/fat/fat_file.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "file/file_object.h"
#include "fsdriver/fat/fat_time.h"

namespace FsDriver::Fat {

namespace {
constexpr uint32_t kEndOfChain = 0xFFFFFFFF;
}

FATFile::FATFile(FATDirectory& directory, uint32_t entryIndex)
    : entryIndex_(entryIndex), directory_(&directory), fat_(directory.Fat()) {
    const DirEntry* entry = directory.EntryAt(entryIndex);
    if (!entry || entry->name[0] == kEntryDeleted || (entry->attributes & (kAttrDirectory | kAttrVolume)))
        RaiseFileError(WZT_SITE(1), Common::kErrorOpenFailed);
    size_ = entry->size;
    nextCluster_ = directory.FirstClusterOf(*entry);
    // A chain that loops is damaged: walked in full before anything else,
    // so that no operation reads its first clusters over and over or
    // frees, as the cut-off part, a cluster the file keeps (0x4000D).
    (void)fat_.WalkChain(nextCluster_);
}

FATFile::~FATFile() {
    directory_->ForgetFile(entryIndex_, this);
}

DirEntry& FATFile::Entry() { return *directory_->EntryAt(entryIndex_); }

uint64_t FATFile::MaxSize() const { return 0x100000000ULL - fat_.SectorSize(); }

void FATFile::ResetRun() {
    runStart_ = runFirst_ = runEnd_ = 0;
    nextCluster_ = directory_->FirstClusterOf(Entry());
}

bool FATFile::Reach(uint32_t k) {
    if (k < runStart_) ResetRun();
    while (LogicalEnd() < k) {
        ClusterRun run;
        run.next = nextCluster_;
        if (!fat_.Handler().NextRun(run)) return false;
        if (run.first == runEnd_ && runEnd_ != runFirst_) {
            runEnd_ = run.end;
        } else {
            runStart_ = LogicalEnd();
            runFirst_ = run.first;
            runEnd_ = run.end;
        }
        nextCluster_ = run.next;
    }
    return k < LogicalEnd() || fat_.IsValidCluster(nextCluster_);
}

void FATFile::ExtendRun(uint32_t k, uint64_t end) {
    // The chain is read a FAT sector at a time: a run that goes on in the
    // next sector is joined to the cached one here, so that one transfer
    // takes it whole.  Reach(LogicalEnd() + 1) reads one more piece of the
    // chain and joins it when it follows on the disk.
    const uint64_t clusterBytes = fat_.BytesPerCluster();
    const uint64_t lastNeeded = (end - 1) / clusterBytes;
    if (k == LogicalEnd()) Reach(k + 1);
    while (LogicalEnd() <= lastNeeded && nextCluster_ == runEnd_ && fat_.IsValidCluster(nextCluster_))
        Reach(LogicalEnd() + 1);
}

uint32_t FATFile::Physical(uint32_t k) const {
    return k < LogicalEnd() ? runFirst_ + (k - runStart_) : nextCluster_;
}

uint32_t FATFile::EnsureCluster(uint32_t k, Appended* appended) {
    while (!Reach(k)) {
        const uint32_t end = LogicalEnd();
        if (end < k && fat_.IsValidCluster(nextCluster_)) continue;   // Reach stopped short: walk on
        const uint32_t cluster = fat_.AllocateCluster();
        if (appended && appended->first == 0) {
            appended->first = cluster;
            appended->previousLast = end == 0 ? 0 : Physical(end - 1);
            appended->previousValue = end == 0 ? 0 : fat_.Handler().GetEntry(appended->previousLast);
        }
        if (end == 0) {
            directory_->BeginChange();
            Entry().clusterLow = uint16_t(cluster & 0xFFFF);
            Entry().clusterHigh = uint16_t(fat_.RootCluster() ? cluster >> 16 : 0);
            directory_->MarkEntryDirty(entryIndex_);
        } else {
            fat_.Handler().SetEntry(Physical(end - 1), cluster);
        }
        if (cluster == runEnd_ && runEnd_ != runFirst_) {
            ++runEnd_;
        } else {
            runStart_ = end;
            runFirst_ = cluster;
            runEnd_ = cluster + 1;
        }
        nextCluster_ = kEndOfChain;
    }
    return Physical(k);
}

void FATFile::Unappend(const Appended& appended) {
    if (appended.first == 0) return;
    if (appended.previousLast == 0) {
        directory_->BeginChange();
        Entry().clusterLow = 0;
        Entry().clusterHigh = 0;
        directory_->MarkEntryDirty(entryIndex_);
    } else {
        fat_.Handler().SetEntry(appended.previousLast, appended.previousValue);
    }
    ResetRun();
    fat_.FreeChain(appended.first);
}

void FATFile::Read(void* buffer, int64_t offset, uint32_t count, uint32_t& done) {
    if (offset < 0 || uint64_t(offset) >= size_ || count == 0) return;
    uint64_t left = std::min<uint64_t>(count, size_ - uint64_t(offset));
    const uint32_t sectorSize = fat_.SectorSize();
    const uint32_t clusterBytes = fat_.BytesPerCluster();
    auto* bytes = static_cast<uint8_t*>(buffer);
    uint64_t position = uint64_t(offset);
    while (left) {
        const uint32_t k = uint32_t(position / clusterBytes);
        const uint32_t inCluster = uint32_t(position % clusterBytes);
        if (!Reach(k)) RaiseFileError(WZT_SITE(2), Common::kErrorCorrupted);
        if (inCluster % sectorSize == 0 && left >= sectorSize) ExtendRun(k, position + left);
        const uint32_t cluster = Physical(k);
        uint64_t n;
        if (inCluster % sectorSize == 0 && left >= sectorSize) {
            // Whole sectors of the contiguous stretch starting here.
            const uint64_t stretch = k < LogicalEnd() ? LogicalEnd() - k : 1;
            const uint64_t sectors =
                std::min<uint64_t>(stretch * fat_.SectorsPerCluster() - inCluster / sectorSize, left / sectorSize);
            fat_.ReadSectors(bytes, fat_.ClusterToSector(cluster) + inCluster / sectorSize, sectors,
                             fat_.SectorsPerCluster(), fat_.FirstDataSector());
            n = sectors * sectorSize;
        } else {
            // A piece of a sector: read past the cache, which the file's
            // data (read once) would only crowd.
            n = std::min<uint64_t>(clusterBytes - inCluster, left);
            fat_.ReadBytes(bytes, fat_.ClusterToSector(cluster), inCluster, uint32_t(n));
        }
        done += uint32_t(n);
        bytes += n;
        position += n;
        left -= n;
    }
}

void FATFile::Write(const void* buffer, int64_t offset, uint32_t count, uint32_t& done) {
    if (count == 0) return;
    if (offset < 0) RaiseFileError(WZT_SITE(3), Common::kErrorWriteFailed);
    // No room for the gap raises the disk-full error: nothing of this
    // write fits, and the chain is as it was.
    if (uint64_t(offset) > size_) SetSize(offset);
    const uint64_t limit = std::max<uint64_t>(MaxSize(), size_);
    if (uint64_t(offset) >= limit) return;
    uint64_t left = std::min<uint64_t>(count, limit - uint64_t(offset));
    const uint32_t sectorSize = fat_.SectorSize();
    const uint32_t clusterBytes = fat_.BytesPerCluster();
    const auto* bytes = static_cast<const uint8_t*>(buffer);
    uint64_t position = uint64_t(offset);
    while (left) {
        const uint32_t k = uint32_t(position / clusterBytes);
        const uint32_t inCluster = uint32_t(position % clusterBytes);
        uint32_t cluster;
        try {
            cluster = EnsureCluster(k);
        } catch (const FileDiskFull&) {
            // The write ends with the clusters the file has.
            break;
        }
        const uint64_t inThisCluster = std::min<uint64_t>(clusterBytes - inCluster, left);
        uint64_t n;
        const bool aligned = reinterpret_cast<uintptr_t>(bytes) % sectorSize == 0;
        if (aligned && inCluster % sectorSize == 0 && inThisCluster >= sectorSize) {
            uint64_t sectors = inThisCluster / sectorSize;
            // Whole clusters that follow this one on the disk go in the same
            // transfer (a cluster taken here is written by the next round
            // when the run stops before it).
            if (inCluster + inThisCluster == clusterBytes) {
                uint32_t last = cluster;
                uint64_t next = position + inThisCluster;
                while (left - sectors * sectorSize >= clusterBytes && next / clusterBytes < 0xFFFFFFFFu) {
                    uint32_t following;
                    try {
                        following = EnsureCluster(uint32_t(next / clusterBytes));
                    } catch (const FileDiskFull&) {
                        break;
                    }
                    if (following != last + 1) break;
                    last = following;
                    sectors += clusterBytes / sectorSize;
                    next += clusterBytes;
                }
            }
            fat_.WriteSectors(bytes, fat_.ClusterToSector(cluster) + inCluster / sectorSize, sectors);
            n = sectors * sectorSize;
        } else {
            n = inThisCluster;
            const bool whole = inCluster == 0 && n == clusterBytes;
            const bool atEnd = inCluster == 0 && position >= size_;
            CacheBlockRef block =
                fat_.GetBlocks(fat_.ClusterToSector(cluster), fat_.SectorsPerCluster(), whole || atEnd);
            block.PrepareWrite();
            std::memcpy(block.Data() + inCluster, bytes, size_t(n));
            if (atEnd && !whole) std::memset(block.Data() + inCluster + n, 0, size_t(clusterBytes - inCluster - n));
            block.MarkDirty();
        }
        done += uint32_t(n);
        bytes += n;
        position += n;
        left -= n;
        size_ = uint32_t(std::max<uint64_t>(size_, position));
        modified_ = true;
    }
}

void FATFile::SetSize(int64_t newSize) {
    if (newSize == int64_t(size_)) return;
    if (newSize < 0) RaiseFileError(WZT_SITE(4), Common::kErrorWriteFailed);
    if (uint64_t(newSize) < size_) {
        // The clusters cut off are given up at the next flush: a chain
        // that another runs into is refused now, before anything changes.
        fat_.CheckNotCrossLinked(directory_->FirstClusterOf(Entry()));
        size_ = uint32_t(newSize);
        modified_ = true;
        return;
    }
    if (uint64_t(newSize) > MaxSize()) RaiseFileError(WZT_SITE(5), Common::kErrorWriteFailed);
    const uint32_t clusterBytes = fat_.BytesPerCluster();
    uint32_t inCluster = size_ % clusterBytes;
    const uint32_t first = size_ / clusterBytes;
    const uint32_t last = uint32_t((uint64_t(newSize) - 1) / clusterBytes);
    // A size change that cannot be made in full gives back the clusters it
    // appended: the chain never runs past the size.
    Appended appended;
    try {
        for (uint32_t k = first; k <= last; ++k) {
            const uint32_t cluster = EnsureCluster(k, &appended);
            CacheBlockRef block =
                fat_.GetBlocks(fat_.ClusterToSector(cluster), fat_.SectorsPerCluster(), inCluster == 0);
            block.PrepareWrite();
            std::memset(block.Data() + inCluster, 0, clusterBytes - inCluster);
            block.MarkDirty();
            inCluster = 0;
        }
    } catch (const Common::Error&) {
        Unappend(appended);
        throw;
    }
    size_ = uint32_t(newSize);
    modified_ = true;
}

void FATFile::Flush() {
    if (!modified_) return;
    directory_->BeginChange();
    DirEntry& entry = Entry();
    const uint32_t old = entry.size;
    entry.size = size_;
    const uint32_t clusterBytes = fat_.BytesPerCluster();
    const uint64_t needed = (uint64_t(size_) + clusterBytes - 1) / clusterBytes;
    const uint64_t had = (uint64_t(old) + clusterBytes - 1) / clusterBytes;
    uint16_t date = 0, time = 0;
    MillisecondsToFatDateTime(&date, &time, nullptr, NowMilliseconds());
    if (date != 0) {
        entry.writeDate = date;
        entry.writeTime = time;
        entry.accessDate = date;
    }
    if (size_ < old && needed < had) {
        // A shorter file: its entry with the new size (and no first cluster
        // when nothing is left) reaches the disk before the clusters cut
        // off are free, so that a failure in between leaves lost clusters
        // and never an entry over clusters the next file takes.
        uint32_t lastKept = 0;
        uint32_t firstCluster = 0;
        if (needed > 0) {
            if (!Reach(uint32_t(needed - 1))) RaiseFileError(WZT_SITE(6), Common::kErrorCorrupted);
            lastKept = Physical(uint32_t(needed - 1));
        } else {
            firstCluster = directory_->FirstClusterOf(entry);
            entry.clusterLow = 0;
            entry.clusterHigh = 0;
        }
        directory_->MarkEntryDirty(entryIndex_);
        modified_ = false;
        ResetRun();
        fat_.FlushBlocksOnce();
        if (needed > 0) {
            const uint32_t rest = fat_.Handler().GetEntry(lastKept);
            fat_.Handler().SetEntry(lastKept, kEndOfChain);
            if (fat_.IsValidCluster(rest)) fat_.FreeChain(rest);
        } else {
            fat_.FreeChain(firstCluster);
        }
        return;
    }
    directory_->MarkEntryDirty(entryIndex_);
    modified_ = false;
}

void FATFile::SetTimes(int64_t write, int64_t creation, int64_t access) {
    Flush();
    directory_->BeginChange();
    DirEntry& entry = Entry();
    uint16_t date, time;
    uint8_t tenMs;
    date = entry.writeDate, time = entry.writeTime;
    MillisecondsToFatDateTime(&date, &time, nullptr, write);
    entry.writeDate = date, entry.writeTime = time;
    date = entry.creationDate, time = entry.creationTime, tenMs = entry.creationTenths;
    MillisecondsToFatDateTime(&date, &time, &tenMs, creation);
    entry.creationDate = date, entry.creationTime = time, entry.creationTenths = tenMs;
    date = entry.accessDate;
    MillisecondsToFatDateTime(&date, nullptr, nullptr, access);
    entry.accessDate = date;
    directory_->MarkEntryDirty(entryIndex_);
}

uint64_t FATFile::GetSectorOfOffset(uint64_t offset) {
    const uint32_t sectorSize = fat_.SectorSize();
    if (offset >= size_ || offset % sectorSize != 0) RaiseFileError(WZT_SITE(7), Common::kErrorEndOfFile);
    const uint64_t sector = offset / sectorSize;
    const uint32_t k = uint32_t(sector / fat_.SectorsPerCluster());
    if (!Reach(k)) RaiseFileError(WZT_SITE(8), Common::kErrorCorrupted);
    return fat_.ClusterToSector(Physical(k)) + sector % fat_.SectorsPerCluster();
}

void FATFile::Control(void* request) {
    if (request && static_cast<control_request*>(request)->tag == kTagDefragment) {
        MakeContiguous(static_cast<defragment_request*>(request)->length);
        return;
    }
    FileObject::Control(request);
}

void FATFile::MakeContiguous(int64_t length) {
    if (length <= 0 || size_ == 0) return;
    const uint32_t clusterBytes = fat_.BytesPerCluster();
    const uint64_t wanted = (std::min<uint64_t>(uint64_t(length), size_) + clusterBytes - 1) / clusterBytes;
    const uint32_t n = uint32_t(wanted);
    ResetRun();
    if (!Reach(n - 1)) RaiseFileError(WZT_SITE(10), Common::kErrorCorrupted);
    if (runStart_ == 0 && runEnd_ - runFirst_ >= n) return;

    std::vector<uint32_t> oldClusters(n);
    for (uint32_t k = 0; k < n; ++k) {
        if (!Reach(k)) RaiseFileError(WZT_SITE(11), Common::kErrorCorrupted);
        oldClusters[k] = Physical(k);
    }
    const uint32_t follower = fat_.Handler().GetEntry(oldClusters[n - 1]);

    // n consecutive free clusters from the allocation cursor on.
    ClusterRun& cursor = fat_.Cursor();
    ClusterRun found{cursor.first, cursor.end, cursor.next};
    if (found.end - found.first < n) {
        ClusterRun search = cursor;
        search.next = found.end;
        const uint32_t begin = found.first;
        bool wrapped = false;
        uint32_t previous = found.first;
        for (uint64_t attempts = 0;; ++attempts) {
            if (attempts > fat_.ClusterCount() || !fat_.Handler().FindFreeRun(search, true)) throw FileDiskFull();
            if (search.first < previous) wrapped = true;
            if (wrapped && search.first >= begin) throw FileDiskFull();
            previous = search.first;
            if (search.first == found.end && found.end != found.first) {
                found.end = search.end;
            } else {
                found.first = search.first;
                found.end = search.end;
            }
            found.next = search.next;
            if (found.end - found.first >= n) break;
        }
    }
    const uint32_t newFirst = found.first;
    cursor = ClusterRun{newFirst + n, found.end, found.next};

    // The data goes to the new clusters and out to the disk before the
    // chain and the entry name them: a read or write error on the way
    // leaves the file on its old clusters, unchanged.
    for (uint32_t k = 0; k < n; ++k) {
        const uint64_t target = fat_.ClusterToSector(newFirst + k);
        fat_.DiscardBlock(target);
        CacheBlockRef block = fat_.GetBlocks(fat_.ClusterToSector(oldClusters[k]), fat_.SectorsPerCluster());
        block.PrepareWrite();
        fat_.WriteSectors(block.Data(), target, fat_.SectorsPerCluster());
    }
    for (uint32_t k = 0; k < n; ++k)
        fat_.Handler().SetEntry(newFirst + k, k + 1 < n ? newFirst + k + 1 : follower);
    // The new chain is in every copy of the table before the entry names
    // it, and the entry is on the disk before the old clusters are free: a
    // failure on the way leaves lost clusters, never an entry over clusters
    // the table holds free.
    try {
        fat_.WriteTableNow();
    } catch (...) {
        for (uint32_t k = 0; k < n; ++k) fat_.Handler().SetEntry(newFirst + k, 0);
        throw;
    }
    directory_->BeginChange();
    Entry().clusterLow = uint16_t(newFirst & 0xFFFF);
    Entry().clusterHigh = uint16_t(fat_.RootCluster() ? newFirst >> 16 : 0);
    directory_->MarkEntryDirty(entryIndex_);
    ResetRun();
    fat_.FlushBlocksOnce();
    // The old clusters are free now; their cached copies must not be
    // written over whatever takes those clusters next.
    for (uint32_t k = 0; k < n; ++k) {
        fat_.DiscardBlock(fat_.ClusterToSector(oldClusters[k]));
        fat_.Handler().SetEntry(oldClusters[k], 0);
    }
    ResetRun();
}

}  // namespace FsDriver::Fat
