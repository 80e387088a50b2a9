// The HFS+ driver: mount, write-back and the shared services.
#define WZT_SOURCE_ID 0x00F5140A

#include "fsdriver/hfsplus/hfs_driver.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <ctime>
#include <new>
#include <vector>

#include "fsdriver/hfsplus/hfs_allocation.h"
#include "fsdriver/hfsplus/hfs_directory.h"
#include "fsdriver/hfsplus/hfs_journal.h"
#include "fsdriver/hfsplus/hfs_objects.h"
#include "fsdriver/hfsplus/hfs_trees.h"

namespace FsDriver::hfsplus {

namespace {

constexpr uint32_t kHfsEpochOffset = 2082844800u;   // seconds from 1904-01-01 to 1970-01-01

int64_t HfsNowMillis() {
    using namespace std::chrono;
    return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

// UTC minus local time, in milliseconds, at this moment.
int64_t HfsZoneBiasMillis() {
    const std::time_t now = std::time(nullptr);
    std::tm local{}, utc{};
#ifdef _WIN32
    if (localtime_s(&local, &now) != 0 || gmtime_s(&utc, &now) != 0) return 0;
#else
    if (!localtime_r(&now, &local) || !gmtime_r(&now, &utc)) return 0;
#endif
    utc.tm_isdst = local.tm_isdst;
    return int64_t(std::difftime(std::mktime(&utc), std::mktime(&local)) * 1000);
}

}  // namespace

uint32_t NowHfsUtc() { return uint32_t(HfsNowMillis() / 1000 + kHfsEpochOffset); }
// The volume header's dates are local times.
uint32_t NowHfsLocal() { return uint32_t((HfsNowMillis() - HfsZoneBiasMillis()) / 1000 + kHfsEpochOffset); }

// ---- metadata holder ---------------------------------------------------------------------

HFSPlusMetadata::HFSPlusMetadata() = default;

HFSPlusMetadata::~HFSPlusMetadata() {
    attributes.reset();
    catalog.reset();
    extents.reset();
    allocation.reset();
    alternate.reset();
    header.reset();
    journal.reset();
    replay.reset();
}

template <typename T>
static T& PresentObject(const std::unique_ptr<T>& object) {
    if (!object) RaiseFileError(WZT_SITE(1), Common::kErrorCorrupted);
    return *object;
}

HFSPlusReplayItemsMap& HFSPlusMetadata::GetReplayItemsMap() { return PresentObject(replay); }
HFSPlusVolumeHeader& HFSPlusMetadata::GetVolumeHeader() { return PresentObject(header); }
HFSPlusVolumeHeader& HFSPlusMetadata::GetAlternateVolumeHeader() { return PresentObject(alternate); }
AllocationFile& HFSPlusMetadata::GetAllocationFile() { return PresentObject(allocation); }
ExtentsOverflowFile& HFSPlusMetadata::GetExtentsOverflowFile() { return PresentObject(extents); }
CatalogFile& HFSPlusMetadata::GetCatalogFile() { return PresentObject(catalog); }
AttributesFile& HFSPlusMetadata::GetAttributesFile() { return PresentObject(attributes); }

bool HFSPlusMetadata::Has(int k) const {
    switch (k) {
    case 0: return header && alternate;
    case 1: return bool(journal);
    case 2: return bool(allocation);
    case 3: return bool(extents);
    case 4: return bool(catalog);
    case 5: return bool(attributes);
    default: return false;
    }
}

// ---- mount ----------------------------------------------------------------------------------

HFSPlusDriver::HFSPlusDriver(Fdisk::SimpleDisk* device, uint64_t volumeStart, uint64_t sectorCount, uint32_t cacheKey,
                             const uint8_t* bitmap, uint32_t bitmapLength)
    : FileSystemDriverPosix(device, volumeStart, sectorCount, cacheKey) {
    if (bitmapLength) readOnly_ = true;
    openedFiles_ = std::make_unique<OpenedFilesInDirectoriesMap>();
    try {
        Mount(bitmap, bitmapLength);
    } catch (...) {
        // Nothing was written; drop what was read.
        ReleaseDirectories();
        metadata_.reset();
        throw;
    }
}

void HFSPlusDriver::ReleaseDirectories() {
    if (privateFolder_) {
        privateFolder_->Release();
        privateFolder_ = nullptr;
    }
    ClearDirectoryCache();
}

void HFSPlusDriver::Mount(const uint8_t* bitmap, uint32_t bitmapLength) {
    metadata_ = std::make_unique<HFSPlusMetadata>();
    metadata_->replay = std::make_unique<HFSPlusReplayItemsMap>();
    const uint32_t sectorSize = GetSectorSize();
    VolumeHeader first{};
    {
        const uint64_t sector = kVolumeHeaderOffset / sectorSize;
        if (sector >= SectorCount()) RaiseFileError(WZT_SITE(2), Common::kErrorCorrupted);
        CacheBlockRef run = GetRun(sector, 1);
        std::memcpy(&first, run.Data() + kVolumeHeaderOffset % sectorSize, sizeof(first));
    }
    if (HFSPlusVolumeHeader::CheckSignature(first)) RaiseFileError(WZT_SITE(3), Common::kErrorCorrupted);
    if (HFSPlusVolumeHeader::CheckBlockSize(first, sectorSize)) RaiseFileError(WZT_SITE(4), Common::kErrorCorrupted);
    if (first.attributes & kAttrJournaled) {
        const uint64_t infoSector = uint64_t(uint32_t(first.journalInfoBlock)) * (first.blockSize / sectorSize);
        if (infoSector >= SectorCount()) RaiseFileError(WZT_SITE(5), Common::kErrorCorrupted);
        // Locks and an unclean mount of another system make the volume
        // read-only before the journal decides whether to initialise itself.
        const uint32_t attributes = first.attributes;
        if ((attributes & kAttrHardwareLock) || (attributes & kAttrSoftwareLock) ||
            (!(attributes & kAttrUnmounted) && (attributes & kAttrInconsistent)))
            readOnly_ = true;
        metadata_->journal = std::make_unique<HFSPlusJournal>(*this, first, *metadata_->replay);
    }
    HFSPlusJournal* journal = metadata_->journal.get();
    HFSPlusReplayItemsMap& replay = *metadata_->replay;
    metadata_->header = std::make_unique<HFSPlusVolumeHeader>(*this, 0, SectorCount(), journal, replay);
    metadata_->alternate = std::make_unique<HFSPlusVolumeHeader>(*this, 1, SectorCount(), journal, replay);
    HFSPlusVolumeHeader& header = *metadata_->header;
    caseSensitive_ = uint16_t(header.Data().signature) == kSignatureHfsx;
    metadata_->allocation =
        std::make_unique<AllocationFile>(*this, journal, header, replay, bitmap, bitmapLength, &cleanFlags_);
    SpecialFileWithBTreeFactory factory(*this, journal, replay, header);
    metadata_->extents = factory.CreateExtentsOverflowFile(*metadata_->allocation, &cleanFlags_);
    metadata_->extents->LoadOverflowExtents(*metadata_->allocation);
    metadata_->allocation->Load();
    metadata_->catalog = factory.CreateCatalogFile(*metadata_->allocation, *metadata_->extents, &cleanFlags_);
    metadata_->attributes = factory.CreateAttributesFile(*metadata_->allocation, *metadata_->extents, &cleanFlags_);
    if (!metadata_->attributes) cleanFlags_ |= kCleanAttributes;
    caseSensitive_ = caseSensitive_ && metadata_->catalog->KeyCompareType() == kCompareBinary;
}

HFSPlusDriver::~HFSPlusDriver() {
    if (metadata_ && !readOnly_) {
        try {
            WriteBack(true);
        } catch (const Common::Error& error) {
            // The destructor cannot report: the next look at the volume
            // finds it not cleanly unmounted.
            RecordWriteError(error);
        }
    }
    ReleaseDirectories();
    metadata_.reset();
}

// The commit.  Nothing on the disk may point at what is not there yet: the
// blocks taken are marked in use first, then come the B-tree nodes nothing
// points at, the fork data of trees that grew or moved, each tree's header
// node and changed nodes (the extents overflow file before the trees whose
// extents it keeps), the blocks released, and last the volume headers, the
// alternate before the primary.  The first failed write ends the commit, and
// the volume stays marked as mounted: it is marked cleanly unmounted only
// when every special file reached the disk.
void HFSPlusDriver::WriteBack(bool finalUnmount) {
    if (!halted_.IsEmpty()) throw halted_;
    HFSPlusMetadata& m = GetMetadata();
    SpecialFileWithBTree* const trees[] = {m.extents.get(), m.catalog.get(), m.attributes.get()};
    bool anyDirty = m.allocation->IsDirty() || m.header->IsDirty();
    for (SpecialFileWithBTree* tree : trees)
        if (tree && (tree->IsDirty() || tree->IsBroken())) anyDirty = true;
    if (!anyDirty && unmountWritten_) return;
    for (SpecialFileWithBTree* tree : trees)
        if (tree) tree->StageNodes();
    m.allocation->WriteTaken();
    for (SpecialFileWithBTree* tree : trees)
        if (tree) tree->WriteUnreferencedNodes();
    FlushDevice();
    HFSPlusVolumeHeader& primary = *m.header;
    HFSPlusVolumeHeader& alternate = *m.alternate;
    primary.WriteForks(false);
    m.extents->Flush();
    primary.WriteForks(true);
    m.catalog->Flush();
    if (m.attributes) m.attributes->Flush();
    // A tree's own writes (the header node of a grown tree) mark the extents
    // overflow file changed with it, after that file was written: nothing of
    // it changed since, and its flush writes nothing but its clean state, so
    // that the volume can be marked cleanly unmounted now and not only by the
    // driver's release, which cannot report a failure.
    m.extents->Flush();
    FlushDevice();
    m.allocation->Flush();
    if (!IsModified() && !primary.IsDirty()) return;   // nothing of this mount reached the volume
    primary.CopyTo(alternate);
    if (primary.IsDirty()) alternate.MarkDirty();
    if (finalUnmount && (cleanFlags_ & kCleanAll) == kCleanAll) {
        primary.RecordCleanUnmount();
        primary.CopyTo(alternate);
        alternate.Data().attributes = primary.Data().attributes;
        primary.MarkDirty();
        alternate.MarkDirty();
    }
    alternate.Flush();
    primary.Flush();
    FlushDevice();
    unmountWritten_ = finalUnmount && (cleanFlags_ & kCleanAll) == kCleanAll;
}

void HFSPlusDriver::Commit() {
    if (readOnly_ || !metadata_) return;
    // Open files first: their contents, then their records and extents.
    for (FileObject* file = Writers().First(); file;) {
        FileObject* next = LRUList<FileObject>::NextOf(file);
        file->Flush();
        file = next;
    }
    WriteBack(false);
}

void HFSPlusDriver::Dismount() {
    // The open files' contents and records first, then the commit.
    FileSystemDriver::Dismount();
    if (!readOnly_ && metadata_) WriteBack(true);
}

// Called when the block cache must give up runs, and by the framework's
// dismount: file contents go to the disk at any time (their blocks are not
// yet named by anything on the disk, or are the file's own), the metadata
// only through the commit, in its order.
void HFSPlusDriver::Flush() {
    if (!halted_.IsEmpty()) throw halted_;
    std::vector<SectorArea> held;
    if (metadata_) {
        const JournaledFileSystemObject* objects[] = {metadata_->header.get(),  metadata_->alternate.get(),
                                                      metadata_->allocation.get(), metadata_->extents.get(),
                                                      metadata_->catalog.get(), metadata_->attributes.get()};
        for (const JournaledFileSystemObject* object : objects)
            if (object) held.insert(held.end(), object->ChangedAreas().begin(), object->ChangedAreas().end());
    }
    // The held areas by their first sector, each with the furthest last
    // sector of it and those before it: a run is held when an area that
    // begins at or before its end reaches its start.
    held.erase(std::remove_if(held.begin(), held.end(), [](const SectorArea& h) { return h.IsEmpty(); }), held.end());
    std::sort(held.begin(), held.end());
    std::vector<uint64_t> reach(held.size());
    for (size_t i = 0; i < held.size(); ++i) reach[i] = i ? std::max(reach[i - 1], held[i].last) : held[i].last;
    const auto isHeld = [&](const SectorArea& area) {
        const auto after = std::upper_bound(held.begin(), held.end(), area.last,
                                            [](uint64_t sector, const SectorArea& h) { return sector < h.first; });
        return after != held.begin() && reach[size_t(after - held.begin()) - 1] >= area.first;
    };
    std::vector<CachedRun*> runs;
    {
        Common::CriticalSectionLock lock(BlockLockSection());
        for (const auto& entry : BlockSet()) {
            CachedRun* run = entry.second;
            if (!run->dirty) continue;
            if (isHeld(SectorArea::OfLength(run->first, run->count))) continue;
            runs.push_back(run);
        }
    }
    for (CachedRun* run : runs) {
        Common::Error error = WriteBlock(run, run->first);
        if (error.IsEmpty()) continue;
        try {
            RaiseFileError(WZT_SITE(17), Common::kErrorWriteFailed, error);
        } catch (const Common::Error& raised) {
            Halt(raised);
            throw;
        }
    }
}

void HFSPlusDriver::GetSpace(uint64_t& total, uint64_t& free, uint64_t& available) {
    const VolumeHeader& header = GetVolumeHeaderData();
    total = uint64_t(header.totalBlocks) * header.blockSize;
    free = uint64_t(header.freeBlocks) * header.blockSize;
    available = free;
}

std::u16string HFSPlusDriver::GetLabel() {
    std::u16string label;
    GetMetadata().GetCatalogFile().GetVolumeName().ToWide(label);
    return label;
}

int HFSPlusDriver::CompareNames(const void* first, const void* second) {
    const std::u16string a(static_cast<const char16_t*>(first));
    const std::u16string b(static_cast<const char16_t*>(second));
    if (a == b) return 0;
    return a < b ? -1 : 1;
}

DirectoryObject* HFSPlusDriver::OpenDirectory(uint32_t id) { return new HFSPlusDirectoryObject(*this, id); }

HFSPlusDirectoryObject& HFSPlusDriver::OpenPrivateDataFolder() {
    if (privateFolder_) return *privateFolder_;
    const uint32_t id = GetMetadata().GetCatalogFile().GetPrivateDataFolderId();
    auto* folder = dynamic_cast<HFSPlusDirectoryObject*>(GetDirectory(id));
    if (!folder) RaiseFileError(WZT_SITE(6), Common::kErrorCorrupted);
    folder->AddRef();
    privateFolder_ = folder;
    return *folder;
}

OpenedFilesInDirectoriesMap& HFSPlusDriver::OpenedFiles() {
    if (!openedFiles_) RaiseFileError(WZT_SITE(16), Common::kErrorCorrupted);
    return *openedFiles_;
}

uint32_t HFSPlusDriver::GetSectorSize() const {
    if (SectorSize() == 0) RaiseFileError(WZT_SITE(7), Common::kErrorNotSupported);
    return SectorSize();
}

uint64_t HFSPlusDriver::BytesToSectors(uint64_t bytes) const {
    const uint32_t size = GetSectorSize();
    if (bytes % size) RaiseFileError(WZT_SITE(8), Common::kErrorNotSupported);
    return bytes / size;
}

VolumeHeader& HFSPlusDriver::GetVolumeHeaderData() { return GetMetadata().GetVolumeHeader().Data(); }

HFSPlusMetadata& HFSPlusDriver::GetMetadata() {
    if (!metadata_) RaiseFileError(WZT_SITE(9), Common::kErrorCorrupted);
    return *metadata_;
}

bool HFSPlusDriver::IsCaseSensitive() const { return caseSensitive_; }

CacheBlockRef HFSPlusDriver::GetRun(uint64_t first, uint64_t count, bool noRead) {
    if (count == 0 || first >= SectorCount() || count > SectorCount() - first)
        RaiseFileError(WZT_SITE(10), Common::kErrorCorrupted);
    // Runs of another shape over these sectors: write back and drop them.
    std::vector<uint64_t> stale;
    {
        Common::CriticalSectionLock lock(BlockLockSection());
        const auto& blocks = BlockSet();
        auto it = blocks.upper_bound(first);
        if (it != blocks.begin()) --it;
        for (; it != blocks.end() && it->first < first + count; ++it) {
            const CachedRun* run = it->second;
            if (run->first + run->count <= first) continue;
            if (run->first == first && run->count == count) continue;
            if (run->useCount != 0) RaiseFileError(WZT_SITE(11), Common::kErrorCorrupted);
            stale.push_back(run->first);
        }
    }
    for (uint64_t start : stale) {
        CachedRun* run = nullptr;
        {
            Common::CriticalSectionLock lock(BlockLockSection());
            auto found = BlockSet().find(start);
            if (found != BlockSet().end()) run = found->second;
        }
        if (!run) continue;
        if (run->dirty) {
            Common::Error error = WriteBlock(run, run->first);
            if (!error.IsEmpty()) RaiseFileError(WZT_SITE(12), Common::kErrorWriteFailed, error);
        }
        DiscardBlock(start);
    }
    return GetBlocks(first, count, noRead);
}

void HFSPlusDriver::PrepareWrite(CacheBlockRef& run) {
    if (!halted_.IsEmpty()) throw halted_;
    try {
        run.PrepareWrite();
    } catch (const Common::Error& error) {
        Halt(error);
        throw;
    }
}

void HFSPlusDriver::FlushAreas(std::set<SectorArea>& areas) {
    if (!halted_.IsEmpty() && !areas.empty()) throw halted_;
    while (!areas.empty()) {
        const SectorArea area = *areas.begin();
        if (area.IsEmpty()) {
            areas.erase(areas.begin());
            continue;
        }
        std::vector<CachedRun*> runs;
        {
            Common::CriticalSectionLock lock(BlockLockSection());
            const auto& blocks = BlockSet();
            for (auto it = blocks.lower_bound(area.first); it != blocks.end() && it->first <= area.last; ++it)
                if (it->second->dirty) runs.push_back(it->second);
        }
        for (CachedRun* run : runs) {
            Common::Error error = WriteBlock(run, run->first);
            // The first failed write ends the flush: what comes after it may
            // point at what did not reach the disk.  This area and the ones
            // behind it stay owed.
            if (error.IsEmpty()) continue;
            try {
                RaiseFileError(WZT_SITE(13), Common::kErrorWriteFailed, error);
            } catch (const Common::Error& raised) {
                Halt(raised);
                throw;
            }
        }
        areas.erase(areas.begin());
    }
}

void HFSPlusDriver::Halt(const Common::Error& error) {
    if (halted_.IsEmpty()) halted_ = error;
}

void HFSPlusDriver::OnWriteFailure() {
    if (!halted_.IsEmpty()) return;
    try {
        RaiseFileError(WZT_SITE(18), Common::kErrorWriteFailed);
    } catch (const Common::Error& error) {
        Halt(error);
    }
}

void HFSPlusDriver::Change(const std::function<void()>& change) {
    const uint64_t before = changes_;
    try {
        change();
    } catch (const Common::Error& error) {
        if (changes_ != before) Halt(error);
        throw;
    }
}

void HFSPlusDriver::NoteFirstChange() {
    if (mountWritten_ || readOnly_) return;
    if (!halted_.IsEmpty()) throw halted_;
    try {
        MarkMounted();
    } catch (const Common::Error& error) {
        Halt(error);
        throw;
    }
    // Only now: until the mark is on the disk, no change may follow it there.
    mountWritten_ = true;
}

void HFSPlusDriver::MarkMounted() {
    HFSPlusVolumeHeader& header = GetMetadata().GetVolumeHeader();
    const SectorArea area = header.GetArea(0);
    CacheBlockRef run = GetRun(area.first, area.GetLength());
    PrepareWrite(run);
    VolumeHeader* onDisk = reinterpret_cast<VolumeHeader*>(run.Data() + header.AreaByteOffset());
    onDisk->attributes = header.Data().attributes;
    onDisk->lastMountedVersion = header.Data().lastMountedVersion;
    run.MarkDirty();
    run.Reset();
    std::set<SectorArea> areas{area};
    FlushAreas(areas);
    FlushDevice();
    header.NoteMountWritten();
}

void HFSPlusDriver::FlushDevice() {
    Common::Error error = Device()->Io(Fdisk::kIoFlush, 0, nullptr, 0);
    if (error.IsEmpty()) return;
    // What was written since the last flush may not be on the disk: nothing
    // written after it may point at it, so the mount ends as at a failed write.
    try {
        RaiseFileError(WZT_SITE(14), Common::kErrorWriteFailed, error);
    } catch (const Common::Error& raised) {
        Halt(raised);
        throw;
    }
}

void HFSPlusDriver::DropCachedBlocks(const BlockArea& blocks) {
    const uint64_t perBlock = GetVolumeHeaderData().blockSize / GetSectorSize();
    const uint64_t first = uint64_t(blocks.first) * perBlock;
    const uint64_t end = (uint64_t(blocks.last) + 1) * perBlock;
    std::vector<uint64_t> idle;
    {
        Common::CriticalSectionLock lock(BlockLockSection());
        for (auto it = BlockSet().lower_bound(first); it != BlockSet().end() && it->first < end; ++it)
            if (it->second->useCount == 0) idle.push_back(it->first);
    }
    for (uint64_t start : idle) DiscardBlock(start);
}

void HFSPlusDriver::CreatePrivateDataFolder() {
    if (readOnly_) RaiseFileError(WZT_SITE(15), Common::kErrorReadOnly);
    HFSPlusString name;
    name.SetPrivateDataName();
    GetMetadata().GetCatalogFile().CreateFolder(name, kRootFolderId);
}

FileSystemDriver* OpenHfsPlusVolume(Fdisk::SimpleDisk* device, uint64_t volumeStart, uint64_t sectorCount,
                                    uint32_t cacheKey, const void* /*firstSector*/, const uint8_t* bitmap,
                                    uint32_t bitmapLength) {
    HFSPlusDriver* driver = nullptr;
    try {
        driver = new HFSPlusDriver(device, volumeStart, sectorCount, cacheKey, bitmap, bitmapLength);
    } catch (const Common::Error&) {
        return nullptr;
    }
    return driver;
}

}  // namespace FsDriver::hfsplus
