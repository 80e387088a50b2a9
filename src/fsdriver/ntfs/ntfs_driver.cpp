// The NTFS mount: boot sector, owned metadata objects, $Volume; the
// driver's operations and the volume tables ($UpCase, $AttrDef).
#define WZT_SOURCE_ID 0x00F51303

#include "fsdriver/ntfs/ntfs_driver.h"

#include <algorithm>
#include <cstring>

#include "fsdriver/ntfs/attribute.h"
#include "fsdriver/ntfs/log_file.h"
#include "fsdriver/ntfs/ntfs_format.h"
#include "fsdriver/ntfs/ntfs_objects.h"
#include "fsdriver/ntfs/extend_index.h"
#include "fsdriver/ntfs/security.h"

namespace FsDriver::Ntfs {

namespace {

constexpr uint32_t kAttrDefEntrySize = 160;

// Sectors of a record or index buffer from its boot-sector byte; 0 when the
// value is refused.
uint32_t SizeInSectors(int8_t value, uint32_t sectorsPerCluster, uint32_t sectorSize) {
    if (value > 0) return uint32_t(value) * sectorsPerCluster;
    if (value == 0 || value < -31) return 0;
    const uint64_t bytes = uint64_t(1) << uint32_t(-value);
    return uint32_t(bytes / sectorSize);
}

}  // namespace

// ---- boot sector --------------------------------------------------------------------------------

BootGeometry ParseBootSector(const uint8_t* sector, uint32_t sectorSize, uint64_t volumeSectors) {
    if (sectorSize < 512) RaiseFileError(WZT_SITE(1), Common::kErrorCorrupted);
    if (Get16(sector + 0x1FE) != 0xAA55) RaiseFileError(WZT_SITE(2), Common::kErrorCorrupted);
    if (Get32(sector + 3) != 0x5346544E || Get32(sector + 7) != 0x20202020)
        RaiseFileError(WZT_SITE(3), Common::kErrorCorrupted);
    BootGeometry geometry;
    geometry.sectorsPerCluster = sector[0x0D];
    const uint32_t spc = geometry.sectorsPerCluster;
    if (spc == 0 || spc > 128 || (spc & (spc - 1))) RaiseFileError(WZT_SITE(4), Common::kErrorCorrupted);
    geometry.mftCluster = Get64(sector + 0x30);
    geometry.mirrorCluster = Get64(sector + 0x38);
    if (geometry.mftCluster == 0) RaiseFileError(WZT_SITE(5), Common::kErrorCorrupted);
    if (geometry.mirrorCluster == 0) RaiseFileError(WZT_SITE(6), Common::kErrorCorrupted);
    if (geometry.mftCluster == geometry.mirrorCluster) RaiseFileError(WZT_SITE(7), Common::kErrorCorrupted);
    // The MFT cluster is held in 32 bits.
    if (geometry.mftCluster >> 32) RaiseFileError(WZT_SITE(8), Common::kErrorCorrupted);
    const int8_t perRecord = int8_t(sector[0x40]);
    if (!(perRecord > 0 || (perRecord >= -16 && perRecord <= -9))) RaiseFileError(WZT_SITE(9), Common::kErrorCorrupted);
    const int8_t perIndex = int8_t(sector[0x44]);
    if (perIndex == 0) RaiseFileError(WZT_SITE(10), Common::kErrorCorrupted);
    geometry.fileRecordSectors = SizeInSectors(perRecord, spc, sectorSize);
    geometry.indexBufferSectors = SizeInSectors(perIndex, spc, sectorSize);
    // A record or index buffer smaller than one sector cannot be addressed
    // in sectors.
    if (geometry.fileRecordSectors == 0 || geometry.indexBufferSectors == 0)
        RaiseFileError(WZT_SITE(11), Common::kErrorCorrupted);
    geometry.totalSectors = Get64(sector + 0x28) / spc * spc;
    if (geometry.totalSectors == 0 || geometry.totalSectors > volumeSectors)
        RaiseFileError(WZT_SITE(12), Common::kErrorCorrupted);
    if (geometry.mftCluster >= geometry.totalSectors / spc) RaiseFileError(WZT_SITE(13), Common::kErrorCorrupted);
    return geometry;
}

// ---- tables -----------------------------------------------------------------------------------------

void UpcaseTable::Load(NTFSDriver& driver) {
    RecordHolder record(driver.GetFileRecordTable(), kRecordUpcase);
    Attribute* data = record->FindAttribute(kAttrData);
    if (!data) RaiseFileError(WZT_SITE(14), Common::kErrorCorrupted);
    const uint64_t size = data->GetSize();
    if (size > 0x20000) RaiseFileError(WZT_SITE(15), Common::kErrorCorrupted);
    std::vector<uint8_t> bytes(static_cast<size_t>(size));
    if (size && data->Read(0, uint32_t(size), bytes.data()) != size) RaiseFileError(WZT_SITE(16), Common::kErrorReadFailed);
    std::vector<uint16_t> table(size_t(size / 2));
    for (size_t i = 0; i < table.size(); ++i) table[i] = Get16(bytes.data() + 2 * i);
    Assign(std::move(table));
}

void UpcaseTable::Assign(std::vector<uint16_t> table) {
    table_ = std::move(table);
    Check();
}

void UpcaseTable::Check() const {
    if (table_.empty()) RaiseFileError(WZT_SITE(17), Common::kErrorCorrupted);
    for (size_t i = 0; i < table_.size(); ++i) {
        const uint16_t v = table_[i];
        // A mapped value past the table cannot be checked for idempotence.
        if (v != i && (v >= table_.size() || table_[v] != v)) RaiseFileError(WZT_SITE(18), Common::kErrorCorrupted);
        if (i < 128 && v != ((i >= 'a' && i <= 'z') ? i - 32 : i)) RaiseFileError(WZT_SITE(19), Common::kErrorCorrupted);
        if (i != 0 && v == 0) RaiseFileError(WZT_SITE(20), Common::kErrorCorrupted);
    }
}

int CompareUpcase(const UpcaseTable& upcase, const char16_t* a, size_t aLength, const char16_t* b, size_t bLength) {
    const size_t n = std::min(aLength, bLength);
    for (size_t i = 0; i < n; ++i) {
        const uint16_t x = upcase.ToUpper(a[i]);
        const uint16_t y = upcase.ToUpper(b[i]);
        if (x != y) return x < y ? -1 : 1;
    }
    if (aLength == bLength) return 0;
    return aLength < bLength ? -1 : 1;
}

void AttributeDefinitions::Load(NTFSDriver& driver) {
    RecordHolder record(driver.GetFileRecordTable(), kRecordAttrDef);
    Attribute* data = record->FindAttribute(kAttrData);
    if (!data) RaiseFileError(WZT_SITE(21), Common::kErrorCorrupted);
    const uint64_t size = data->GetSize();
    uint32_t type = 0;
    for (uint64_t offset = 0; type != kAttrEnd && offset < size; offset += kAttrDefEntrySize) {
        std::vector<uint8_t> entry(kAttrDefEntrySize);
        if (data->Read(offset, kAttrDefEntrySize, entry.data()) != kAttrDefEntrySize)
            RaiseFileError(WZT_SITE(22), Common::kErrorCorrupted);
        type = Get32(entry.data() + 128);
        if (type == kAttrBitmap && Get64(entry.data() + 144) == 0) {
            Put64(entry.data() + 144, 8);
            Put64(entry.data() + 152, std::max<uint64_t>(Get64(entry.data() + 152), 8));
        }
        entries_.emplace(type, std::move(entry));
    }
}

const uint8_t* AttributeDefinitions::Find(uint32_t type) const {
    auto found = entries_.find(type);
    return found == entries_.end() ? nullptr : found->second.data();
}

// ---- mount --------------------------------------------------------------------------------------

NTFSDriver::NTFSDriver(Fdisk::SimpleDisk* device, uint64_t volumeStart, uint64_t sectorCount, uint32_t cacheKey,
                       const void* firstSector, const uint8_t* filter, uint32_t filterBits)
    : FileSystemDriverWindows(device, volumeStart, sectorCount, cacheKey), filter_(filter), filterBits_(filterBits) {
    try {
        Mount(firstSector);
    } catch (...) {
        openFiles_.clear();
        reparsePoints_.reset();
        objectIds_.reset();
        clusters_.reset();
        security_.reset();
        records_.reset();
        mft_.reset();
        throw;
    }
}

NTFSDriver::~NTFSDriver() {
    ClearDirectoryCache();
    reparsePoints_.reset();
    objectIds_.reset();
    if (mft_ && clusters_) mft_->ReleaseSpare();
    clusters_.reset();
    security_.reset();
    records_.reset();
    mft_.reset();
    try {
        FileSystemDriver::Dismount();
    } catch (const Common::Error& error) {
        // Destruction cannot report; the framework keeps the first
        // write-back error for whoever dismounts.
        RecordWriteError(error);
    }
}

void NTFSDriver::Mount(const void* firstSector) {
    if (SectorSize() < 512) RaiseFileError(WZT_SITE(23), Common::kErrorCorrupted);
    BootGeometry geometry;
    if (firstSector) {
        geometry = ParseBootSector(static_cast<const uint8_t*>(firstSector), SectorSize(), SectorCount());
    } else {
        CacheBlockRef block = GetBlocks(0, 1);
        geometry = ParseBootSector(block.Data(), SectorSize(), SectorCount());
    }
    // Later reads of sector 0 go to the device, whatever run shape they ask.
    DiscardBlock(0);
    totalSectors_ = geometry.totalSectors;
    sectorsPerCluster_ = geometry.sectorsPerCluster;
    fileRecordSectors_ = geometry.fileRecordSectors;
    indexBufferSectors_ = geometry.indexBufferSectors;
    mftCluster_ = geometry.mftCluster;
    mirrorCluster_ = geometry.mirrorCluster;

    mft_ = std::make_unique<Mft>(*this);
    mft_->Open();
    records_ = std::make_unique<FileRecordTable>(*this);
    clusters_ = std::make_unique<ClusterAllocator>(*this);
    definitions_.Load(*this);
    upcase_.Load(*this);

    RecordHolder volume(*records_, kRecordVolume);
    Attribute* information = volume->FindAttribute(kAttrVolumeInformation);
    if (!information) RaiseFileError(WZT_SITE(24), Common::kErrorCorrupted);
    uint8_t info[12] = {};
    if (information->GetSize() < 12 || information->Read(0, 12, info) < 12)
        RaiseFileError(WZT_SITE(25), Common::kErrorReadFailed);
    version_ = uint16_t(info[8] << 8 | info[9]);
    if (version_ >= 0x0300) {
        if (Attribute* objectId = volume->FindAttribute(kAttrObjectId)) {
            if (objectId->GetSize() >= 16 && objectId->Read(0, 16, volumeObjectId_) < 16)
                std::memset(volumeObjectId_, 0, 16);
        }
        security_ = std::make_unique<SecurityStore>(*this);
        objectIds_ = std::make_unique<ExtendIndex>(*this, IndexKind::kObjectId);
        reparsePoints_ = std::make_unique<ExtendIndex>(*this, IndexKind::kReparse);
    }
}

// ---- block access -----------------------------------------------------------------------------------

void NTFSDriver::Flush() {
    // The mirror copies the first four records, or a whole cluster of
    // records when clusters are larger.
    const uint64_t mirrored =
        (std::max<uint64_t>(4 * uint64_t(GetFileRecordSize()), GetClusterSize()) + SectorSize() - 1) / SectorSize();
    const uint64_t mftStart = mftCluster_ * sectorsPerCluster_;
    const uint64_t mirrorStart = mirrorCluster_ * sectorsPerCluster_;
    auto within = [mirrored](uint64_t sector, uint64_t start) { return sector >= start && sector - start < mirrored; };
    std::vector<CachedRun*> order;
    bool mirroredQueued = false;
    for (const auto& entry : BlockSet()) {
        CachedRun* run = entry.second;
        if (!run->dirty) continue;
        if (within(run->first, mftStart) || within(run->first, mirrorStart)) {
            // The records first, then their copies.
            if (mirroredQueued) continue;
            mirroredQueued = true;
            for (uint64_t start : {mftStart, mirrorStart})
                for (auto pair = BlockSet().lower_bound(start); pair != BlockSet().end() && within(pair->first, start); ++pair)
                    if (pair->second->dirty) order.push_back(pair->second);
            continue;
        }
        order.push_back(run);
    }
    // With clusters smaller than a record or an index block, the clusters
    // of one go out as one request.
    Common::Error error = WriteRunsTogether(order);
    if (!error.IsEmpty()) RaiseFileError(WZT_SITE(40), Common::kErrorWriteFailed, error);
}

void NTFSDriver::ReadCluster(uint64_t lcn, uint32_t offset, uint32_t count, uint8_t* out) {
    if (lcn >= GetClusterCount() || uint64_t(offset) + count > GetClusterSize())
        RaiseFileError(WZT_SITE(26), Common::kErrorCorrupted);
    CacheBlockRef block = GetBlocks(lcn * sectorsPerCluster_, sectorsPerCluster_);
    if (block.ByteSize() < uint64_t(offset) + count) RaiseFileError(WZT_SITE(27), Common::kErrorCorrupted);
    std::memcpy(out, block.Data() + offset, count);
}

void NTFSDriver::ReadClusterBytes(uint64_t lcn, uint32_t offset, uint32_t count, uint8_t* out) {
    if (lcn >= GetClusterCount() || uint64_t(offset) + count > GetClusterSize())
        RaiseFileError(WZT_SITE(40), Common::kErrorCorrupted);
    ReadBytes(out, lcn * sectorsPerCluster_, offset, count);
}

void NTFSDriver::WriteCluster(uint64_t lcn, uint32_t offset, uint32_t count, const uint8_t* data) {
    if (lcn >= GetClusterCount() || uint64_t(offset) + count > GetClusterSize())
        RaiseFileError(WZT_SITE(30), Common::kErrorCorrupted);
    CheckLogBeforeChange();
    const bool whole = offset == 0 && count == GetClusterSize();
    CacheBlockRef block = GetBlocks(lcn * sectorsPerCluster_, sectorsPerCluster_, whole);
    if (block.ByteSize() < uint64_t(offset) + count) RaiseFileError(WZT_SITE(31), Common::kErrorCorrupted);
    block.PrepareWrite();
    if (data) std::memcpy(block.Data() + offset, data, count);
    else std::memset(block.Data() + offset, 0, count);
    ResetLogFile();
    block.MarkDirty();
}

void NTFSDriver::CheckLogBeforeChange() {
    if (logState_ == LogState::kClean) return;
    if (logState_ == LogState::kRefused) RaiseFileError(WZT_SITE(32), Common::kErrorReadOnly);
    LogFile log(*this);
    std::vector<uint8_t> page;
    uint64_t offset = 0;
    if (log.ReadRestartPage(page, offset) && page.size() > 512 && Get32(page.data()) == kLogTagRestart) {
        const uint8_t* area = page.data() + Get16(page.data() + 0x18);
        // Work still to be replayed: an in-use client while the area does
        // not say the volume was shut down cleanly.
        if (Get16(area + 0x0C) != kLogNoClient && !(Get16(area + 0x0E) & kRestartAreaClean)) {
            logState_ = LogState::kRefused;
            RaiseFileError(WZT_SITE(33), Common::kErrorReadOnly);
        }
    }
    logState_ = LogState::kClean;
}

void NTFSDriver::ResetLogFile() {
    if (logReset_) return;
    LogFile log(*this);
    uint64_t offset = 0;
    for (int pageNumber = 0; pageNumber < 2; ++pageNumber) {
        std::vector<uint8_t> page;
        if (!log.ReadRestartPage(page, offset)) break;
        const uint64_t found = offset;
        const uint32_t size = uint32_t(page.size());
        if (Get32(page.data() + 0x10) == size && Get32(page.data()) == kLogTagRestart) {
            uint8_t* area = page.data() + Get16(page.data() + 0x18);
            uint8_t* array = area + ClientArrayOffset(page.data());
            const uint32_t clients = Get16(area + 0x08);
            bool changed = false;
            uint16_t index = Get16(area + 0x0C);
            for (uint32_t steps = 0; index != kLogNoClient && index < clients && steps < clients; ++steps) {
                uint8_t* client = array + index * kLogClientSize;
                static const uint8_t kName[8] = {'N', 0, 'T', 0, 'F', 0, 'S', 0};
                if (Get32(client + 0x1C) == 8 && std::memcmp(client + 0x20, kName, 8) == 0) {
                    const uint64_t oldest = Get64(client);
                    const uint64_t restart = Get64(client + 8);
                    if (oldest || restart) {
                        const uint64_t smaller = std::min(oldest, restart);
                        if (smaller) Put64(area, smaller);
                        Put64(client, 0);
                        Put64(client + 8, 0);
                        changed = true;
                    }
                }
                index = Get16(client + 0x12);
            }
            // A page the writer refuses stays as it was; the change that
            // called the reset goes on either way.
            if (changed) (void)log.WriteRestartPage(page, found);
        }
        if (found != 0) break;
        offset = size;
    }
    logReset_ = true;
}

uint64_t NTFSDriver::CountFreeClusters() { return clusters_->GetFreeCount(); }

BaseFileRecord* NTFSDriver::ClusterAllocator::OwnerRecord() {
    if (!record_.Get()) record_ = RecordHolder(owner_.GetFileRecordTable(), kRecordBitmap);
    return record_.Get();
}

uint64_t NTFSDriver::ClusterAllocator::SizeInBits() {
    return std::min(Bitmap::SizeInBits(), owner_.GetClusterCount());
}

uint32_t NTFSDriver::ClusterAllocator::WriteBytes(uint64_t offset, uint32_t count, const uint8_t* buffer) {
    const uint32_t written = Bitmap::WriteBytes(offset, count, buffer);
    if (noting_) {
        // Each cluster of $Bitmap is one cached run, keyed by its first sector.
        const uint64_t clusterSize = owner_.GetClusterSize();
        const uint64_t perCluster = owner_.GetSectorsPerCluster();
        for (uint64_t at = offset; at < offset + written; at = (at / clusterSize + 1) * clusterSize) {
            const uint64_t sector = Reader().MapOffset(at);
            noted_.push_back(sector - sector % perCluster);
        }
    }
    return written;
}

std::vector<uint64_t> NTFSDriver::ClusterAllocator::StopNoting() {
    noting_ = false;
    return std::move(noted_);
}

uint64_t NTFSDriver::AllocateClusters(uint64_t count, uint64_t vcn, std::vector<Run>& runs) {
    std::vector<std::pair<uint64_t, uint64_t>> taken;
    uint64_t allocated = 0;
    clusters_->StartNoting();
    try {
        clusters_->Allocate(count, taken, allocated, false);
    } catch (...) {
        (void)clusters_->StopNoting();
        throw;
    }
    for (const auto& [lcn, length] : taken) {
        runs.push_back(Run{vcn, lcn, length});
        vcn += length;
    }
    // The bits reach the disk before any record maps the clusters.  (A
    // failure here leaves them set: clusters lost, never clusters shared.)
    WriteRunsNow(clusters_->StopNoting());
    return allocated;
}

void NTFSDriver::WriteClustersNow(const std::vector<Run>& runs) {
    std::vector<uint64_t> firsts;
    for (const Run& run : runs)
        if (!run.IsSparse())
            for (uint64_t k = 0; k < run.length; ++k) firsts.push_back((run.lcn + k) * sectorsPerCluster_);
    WriteRunsNow(std::move(firsts));
}

void NTFSDriver::WriteRecordsNow(const std::vector<uint64_t>& numbers) {
    Attribute* data = mft_->MftRecord().FindAttribute(kAttrData);
    if (!data) RaiseFileError(WZT_SITE(41), Common::kErrorCorrupted);
    const uint64_t recordSize = GetFileRecordSize();
    const uint64_t clusterSize = GetClusterSize();
    std::vector<uint64_t> firsts;
    for (uint64_t number : numbers) {
        const uint64_t end = (number + 1) * recordSize;
        for (uint64_t at = number * recordSize; at < end; at = (at / clusterSize + 1) * clusterSize) {
            const uint64_t sector = data->MapOffset(at);
            firsts.push_back(sector - sector % sectorsPerCluster_);
        }
    }
    WriteRunsNow(std::move(firsts));
}

void NTFSDriver::FreeClusters(const std::vector<Run>& runs) {
    const uint64_t clusters = GetClusterCount();
    for (const Run& run : runs) {
        if (run.IsSparse() || !run.length) continue;
        if (run.lcn >= clusters || run.length > clusters - run.lcn) RaiseFileError(WZT_SITE(37), Common::kErrorCorrupted);
    }
    if (releasing_) {
        pendingFrees_.insert(pendingFrees_.end(), runs.begin(), runs.end());
        return;
    }
    for (const Run& run : runs)
        if (!run.IsSparse() && run.length) clusters_->FreeBits(run.lcn, run.length);
}

NTFSDriver::ClusterRelease::ClusterRelease(NTFSDriver& driver) : driver_(driver), outermost_(!driver.releasing_) {
    driver_.releasing_ = true;
}

NTFSDriver::ClusterRelease::~ClusterRelease() {
    if (!outermost_) return;
    driver_.releasing_ = false;
    driver_.pendingFrees_.clear();
}

void NTFSDriver::ClusterRelease::Finish() {
    if (!outermost_ || driver_.pendingFrees_.empty()) return;
    // Every record that no longer maps the clusters is on the disk first.
    driver_.FlushBlocksOnce();
    driver_.releasing_ = false;
    const std::vector<Run> runs = std::move(driver_.pendingFrees_);
    driver_.pendingFrees_.clear();
    driver_.FreeClusters(runs);
}

void NTFSDriver::FreeRecord(uint64_t number) {
    if (number < kFirstUserRecord || (number >> 32)) RaiseFileError(WZT_SITE(38), Common::kErrorCorrupted);
    if (!mft_->MftRecord().FindAttribute(kAttrBitmap)) RaiseFileError(WZT_SITE(39), Common::kErrorCorrupted);
    uint8_t* record = mft_->GetRecord(number);
    try {
        Put16(record + 0x16, uint16_t(Get16(record + 0x16) & ~kRecordInUse));
        const uint16_t sequence = uint16_t(Get16(record + 0x10) + 1);
        Put16(record + 0x10, sequence ? sequence : 1);
        mft_->WriteRecord(number);
    } catch (...) {
        mft_->ReleaseRecord(number);
        throw;
    }
    mft_->ReleaseRecord(number);
    mft_->GetRecordAllocator().FreeBits(number, 1);
}

// ---- operations ----------------------------------------------------------------------------------

void NTFSDriver::GetSpace(uint64_t& total, uint64_t& free, uint64_t& available) {
    total = totalSectors_ * SectorSize();
    available = CountFreeClusters() * GetClusterSize();
    free = available;
}

std::u16string NTFSDriver::GetLabel() {
    RecordHolder volume(*records_, kRecordVolume);
    Attribute* name = volume->FindAttribute(kAttrVolumeName);
    if (!name) return std::u16string();
    const uint64_t size = std::min<uint64_t>(name->GetSize(), 512);
    std::vector<uint8_t> bytes(static_cast<size_t>(size));
    const uint32_t got = size ? name->Read(0, uint32_t(size), bytes.data()) : 0;
    std::u16string label(got / 2, u'\0');
    for (size_t i = 0; i < label.size(); ++i) label[i] = char16_t(Get16(bytes.data() + 2 * i));
    return label;
}

int NTFSDriver::CompareNames(const void* first, const void* second) {
    // Identifier bytes are the name with a terminating zero; only the low
    // 8 bits of a length count, as in a FILE_NAME value.
    auto name = [](const void* bytes) {
        std::u16string text;
        if (bytes)
            for (const auto* p = static_cast<const char16_t*>(bytes); *p; ++p) text += *p;
        text.resize(text.size() & 0xFF);
        return text;
    };
    const std::u16string a = name(first);
    const std::u16string b = name(second);
    return CompareUpcase(upcase_, a.data(), a.size(), b.data(), b.size());
}

void NTFSDriver::NormalizeName(std::u16string& name) {
    for (char16_t& unit : name) unit = upcase_.ToUpper(unit);
}

void NTFSDriver::Control(void* request) {
    auto* tag = static_cast<uint32_t*>(request);
    if (*tag == kTagSystemProtect) {
        auto* protect = static_cast<system_protect_request*>(request);
        if (protect->set) protectSystemFiles_ = protect->value != 0;
        else protect->value = protectSystemFiles_ ? 1 : 0;
        return;
    }
    FileSystemDriver::Control(request);
}

DirectoryObject* NTFSDriver::OpenDirectory(uint32_t id) { return new NTFSDirectory(*this, id); }

bool NTFSDriver::IsRecordExcluded(uint64_t number) const {
    if (filterBits_ == 0) return false;
    if ((number >> 32) || number >= filterBits_) return true;
    return !(filter_[number / 8] & (1u << (number % 8)));
}

NTFSFile* NTFSDriver::FindOpenFile(uint64_t number) const {
    auto found = openFiles_.find(uint32_t(number));
    return found == openFiles_.end() ? nullptr : found->second;
}

void NTFSDriver::RemoveOpenFile(uint64_t number, const NTFSFile* file) {
    auto found = openFiles_.find(uint32_t(number));
    if (found != openFiles_.end() && found->second == file) openFiles_.erase(found);
}

FileSystemDriver* OpenNtfsVolume(Fdisk::SimpleDisk* device, uint64_t volumeStart, uint64_t sectorCount,
                                 uint32_t cacheKey, const void* firstSector, const uint8_t* filter,
                                 uint32_t filterBits) {
    try {
        return new NTFSDriver(device, volumeStart, sectorCount, cacheKey, firstSector, filter, filterBits);
    } catch (const Common::Error&) {
        // Not an NTFS volume this driver accepts: the probe asks the next one.
        return nullptr;
    }
}

}  // namespace FsDriver::Ntfs
