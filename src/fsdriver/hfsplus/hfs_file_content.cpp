// The data fork of one catalog file.
#define WZT_SOURCE_ID 0x00F5140C

#include "fsdriver/hfsplus/hfs_file_content.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "fsdriver/hfsplus/hfs_allocation.h"
#include "fsdriver/hfsplus/hfs_driver.h"
#include "fsdriver/hfsplus/hfs_trees.h"

namespace FsDriver::hfsplus {

namespace {

// Reads, writes, resizes and edits one file of an HFS+ volume. The catalog record is fetched
// afresh by file id whenever it is needed and stored back after a change, while the extent list
// data_ stays in memory and is the truth about the file's blocks until Flush. Read and Write turn
// a file offset into sectors through that list and copy by way of cached runs, one allocation
// block per step; Write first grows the file through SetSize when it ends past the current size.
// Changed areas gather in areas_, and modified_ and extentsChanged_ tell Flush what to write: file
// bytes first, then extents and record.
constexpr uint32_t kHfsUnixEpoch = 2082844800u;

}  // namespace

// The division drops the milliseconds toward zero, and the sum is cut to 32 bits. 0 ms gives
// 2082844800 and -1000 ms gives 2082844799.
uint32_t MsToHfsUtc(int64_t milliseconds) { return uint32_t(milliseconds / 1000 + int64_t(kHfsUnixEpoch)); }

// The subtraction wraps in 32 bits on purpose, and the result is widened before the
// multiplication, which would overflow 32 bits otherwise. 2082844801 gives 1000.
uint64_t HfsToMs(uint32_t seconds) { return uint64_t(uint32_t(seconds - kHfsUnixEpoch)) * 1000u; }

// The eight extents held in the record go in first, then those of the overflow file, because the
// list must stay in file order: FindBlock is asked by block number within the file.
FileContent::FileContent(HFSPlusDriver& driver, const FileRecord& record)
    : driver_(driver), fileId_(record.fileID), unit_(driver.GetVolumeHeaderData().blockSize) {
    ExtentsOverflowFile& overflow = driver.GetMetadata().GetExtentsOverflowFile();
    data_.AppendFromFork(record.dataFork.extents, 8);
    overflow.ReadOverflowExtents(fileId_, kDataFork, data_, record.dataFork.totalBlocks);
    resource_.AppendFromFork(record.resourceFork.extents, 8);
    overflow.ReadOverflowExtents(fileId_, kResourceFork, resource_, record.resourceFork.totalBlocks);
    // Both mapping methods, ZeroRange and SetSize divide by unit_, so a zero block size is refused
    // before they can run.
    if (unit_ == 0) RaiseFileError(WZT_SITE(1), Common::kErrorCorrupted);
}

// Callers change a few fields of the copy and store the whole record, so reading it just before
// keeps what others changed in the meantime. `code` is the error raised when the record is not a
// usable file record.
FileRecord FileContent::ReadRecord(uint32_t code) {
    const std::vector<uint8_t> bytes = driver_.GetMetadata().GetCatalogFile().GetRecordById(fileId_);
    if (LoadBe16(bytes.data()) != kFileRecord || bytes.size() < sizeof(FileRecord)) RaiseFileError(WZT_SITE(2), code);
    FileRecord record;
    std::memcpy(&record, bytes.data(), sizeof(record));
    return record;
}

void FileContent::StoreRecord(const FileRecord& record) {
    driver_.GetMetadata().GetCatalogFile().UpdateFileRecord(fileId_, record);
}

void FileContent::RequireWritable() {
    if (driver_.IsReadOnly()) RaiseFileError(WZT_SITE(3), Common::kErrorReadOnly);
}

void FileContent::TouchAccessDate() {
    FileRecord record = ReadRecord(Common::kErrorOpenFailed);
    record.accessDate = NowHfsUtc();
    StoreRecord(record);
}

// The lock flag is read from the catalog on each call, so a lock set after this object was made
// still counts.
void FileContent::RequireUnlocked() {
    if (uint16_t(ReadRecord(Common::kErrorCorrupted).flags) & kFileLockedFlag)
        RaiseFileError(WZT_SITE(4), Common::kErrorLockFailed);
}

uint64_t FileContent::GetSize() { return ReadRecord(Common::kErrorCorrupted).dataFork.logicalSize; }

// Gives the sectors from the one holding `offset` to the end of its contiguous run, both ends
// included. The limit is the allocated size, not the logical one. With 4096-byte blocks and
// 512-byte sectors, offset 9000 lies in file block 2; if the run found is disk blocks 100 to 105,
// the area is sectors 801 (100 * 8 + 808 / 512) to 847 (106 * 8 - 1).
SectorArea FileContent::MapToDiskArea(uint64_t offset) {
    if (offset >= data_.GetTotal() * unit_) RaiseFileError(WZT_SITE(5), Common::kErrorCorrupted);
    const uint32_t sectorSize = driver_.GetSectorSize();
    const uint64_t perBlock = unit_ / sectorSize;
    const BlockArea run = data_.FindBlock(offset / unit_);
    // perBlock is zero when the allocation block is smaller than a sector; no sector could then be
    // worked out.
    if (run.IsEmpty() || perBlock == 0) RaiseFileError(WZT_SITE(6), Common::kErrorCorrupted);
    const uint64_t first = uint64_t(run.first) * perBlock + (offset % unit_) / sectorSize;
    const uint64_t last = (uint64_t(run.last) + 1) * perBlock - 1;
    // A damaged extent can point past the volume, so the end of the run is checked before a sector
    // number leaves this method.
    if (last >= driver_.SectorCount()) RaiseFileError(WZT_SITE(7), Common::kErrorCorrupted);
    return SectorArea(first, last);
}

// Gives the whole allocation block that holds `offset`, whatever the position inside it. Read,
// Write and ZeroRange ask the cache for exactly this area, so a given file block is always
// requested with the same start and length.
SectorArea FileContent::MapToBlockArea(uint64_t offset) {
    if (offset >= data_.GetTotal() * unit_) RaiseFileError(WZT_SITE(8), Common::kErrorCorrupted);
    const uint64_t perBlock = unit_ / driver_.GetSectorSize();
    const BlockArea run = data_.FindBlock(offset / unit_);
    if (run.IsEmpty() || perBlock == 0) RaiseFileError(WZT_SITE(9), Common::kErrorCorrupted);
    const SectorArea area = SectorArea::OfLength(uint64_t(run.first) * perBlock, perBlock);
    if (area.last >= driver_.SectorCount()) RaiseFileError(WZT_SITE(10), Common::kErrorCorrupted);
    return area;
}

// Bounded by the logical size, so allocated space past the end of the file is refused here
// although MapToDiskArea would map it.
uint64_t FileContent::GetSectorOfOffset(int64_t offset) {
    if (offset < 0 || uint64_t(offset) >= GetSize()) RaiseFileError(WZT_SITE(11), Common::kErrorSeekFailed);
    const SectorArea area = MapToDiskArea(uint64_t(offset));
    if (area.IsEmpty()) RaiseFileError(WZT_SITE(12), Common::kErrorCorrupted);
    return area.first;
}

// A read that starts at or past the end, or asks for nothing, leaves `done` alone and raises no
// error; one that crosses the end is cut short.
void FileContent::Read(void* buffer, int64_t offset, uint32_t count, uint32_t& done) {
    if (!buffer) RaiseFileError(WZT_SITE(13), Common::kErrorReadFailed);
    const uint64_t size = GetSize();
    if (offset < 0 || uint64_t(offset) >= size || count == 0) return;
    const uint32_t sectorSize = driver_.GetSectorSize();
    uint8_t* out = static_cast<uint8_t*>(buffer);
    uint64_t position = uint64_t(offset);
    uint32_t got = 0;
    while (got < count && position < size) {
        SectorArea area = MapToDiskArea(position);
        if (area.IsEmpty()) break;
        // The bytes left are rounded up to sectors without counting the offset inside the first
        // one, so the area may fall short; the loop then takes another turn. With 512-byte
        // sectors, 24 bytes at position 500 are copied as 12 and 12.
        area.SetLength((uint64_t(count - got) + sectorSize - 1) / sectorSize);
        const SectorArea block = MapToBlockArea(position);
        CacheBlockRef run = driver_.GetRun(block.first, block.GetLength());
        // The area may run on over many blocks while the cached run covers one; the overlap is
        // what this turn can copy.
        const SectorArea part = block.Overlap(area);
        if (part.IsEmpty()) RaiseFileError(WZT_SITE(14), Common::kErrorReadFailed);
        const uint64_t within = position % sectorSize;
        const uint64_t at = (part.first - block.first) * sectorSize + within;
        // The smallest of three limits: the end of the overlap, the end of the file and the end of
        // the request.
        const uint64_t n = std::min({part.GetLength() * sectorSize - within, size - position, uint64_t(count - got)});
        std::memcpy(out + got, run.Data() + at, size_t(n));
        got += uint32_t(n);
        position += n;
    }
    done += got;
}

// Flush hands these areas to the driver. The set keeps equal areas once, so many small writes to
// one block add a single entry.
void FileContent::RecordModifiedArea(const SectorArea& area) {
    RequireWritable();
    RequireUnlocked();
    areas_.insert(area);
}

void FileContent::Write(const void* buffer, int64_t offset, uint32_t count, uint32_t& done) {
    RequireWritable();
    TouchAccessDate();
    RequireUnlocked();
    if (count == 0) return;
    if (!buffer || offset < 0) RaiseFileError(WZT_SITE(15), Common::kErrorWriteFailed);
    // SetSize allocates the blocks and zeroes from the old end on, so a gap between the old end
    // and `offset` reads as zeros and the loop below finds all its offsets mapped.
    if (uint64_t(offset) + count > GetSize()) SetSize(offset + int64_t(count));
    const uint32_t sectorSize = driver_.GetSectorSize();
    const uint8_t* in = static_cast<const uint8_t*>(buffer);
    uint64_t position = uint64_t(offset);
    uint32_t put = 0;
    while (put < count) {
        SectorArea area = MapToDiskArea(position);
        area.SetLength((uint64_t(count - put) + sectorSize - 1) / sectorSize);
        const SectorArea block = MapToBlockArea(position);
        CacheBlockRef run = driver_.GetRun(block.first, block.GetLength());
        const SectorArea part = block.Overlap(area);
        if (part.IsEmpty()) RaiseFileError(WZT_SITE(16), Common::kErrorWriteFailed);
        const uint64_t within = position % sectorSize;
        const uint64_t at = (part.first - block.first) * sectorSize + within;
        // The file's end is no limit here, unlike in Read, since the file already reaches offset +
        // count.
        const uint64_t n = std::min(part.GetLength() * sectorSize - within, uint64_t(count - put));
        // The driver must be told before the cached bytes change; marking the run dirty and
        // recording the area come after the copy.
        driver_.PrepareWrite(run);
        std::memcpy(run.Data() + at, in + put, size_t(n));
        run.MarkDirty();
        RecordModifiedArea(block);
        put += uint32_t(n);
        // Counted piece by piece, so when a later block raises an error the caller still learns
        // how many bytes were taken.
        done += uint32_t(n);
        position += n;
    }
    FileRecord record = ReadRecord(Common::kErrorCorrupted);
    record.contentModDate = NowHfsUtc();
    StoreRecord(record);
    modified_ = true;
}

// Works block by block and needs the blocks up to `to` already in data_. Growing from 5000 to
// 10000 with 4096-byte blocks, the first turn zeroes bytes 904 to 4095 of block 1 and keeps the
// data before them; the second clears block 2 from its start, and position 12288 ends the loop.
void FileContent::ZeroRange(uint64_t from, uint64_t to, uint64_t oldSize) {
    for (uint64_t position = from; position < to;) {
        SectorArea block;
        try {
            block = MapToBlockArea(position);
        } catch (const Common::Error& error) {
            RaiseFileError(WZT_SITE(17), Common::kErrorWriteFailed, error);
        }
        const uint64_t within = position % unit_;
        const uint64_t blockStart = position - within;
        // A block wholly past the old end holds nobody's bytes: no need to read it.
        CacheBlockRef run = driver_.GetRun(block.first, block.GetLength(), blockStart >= oldSize);
        driver_.PrepareWrite(run);
        // Up to the end of the block: bytes past the new end read as zero too.
        std::memset(run.Data() + within, 0, size_t(unit_ - within));
        run.MarkDirty();
        RecordModifiedArea(block);
        position = blockStart + unit_;
    }
}

// Block counts are the sizes rounded up: with 4096-byte blocks, going from 5000 to 10000 bytes
// takes 2 blocks to 3. A change within the last block moves no extents. The record gets its new
// size here, but its extents only at Flush.
void FileContent::SetSize(int64_t size) {
    RequireWritable();
    TouchAccessDate();
    RequireUnlocked();
    const uint64_t oldSize = GetSize();
    if (size >= 0 && uint64_t(size) == oldSize) return;
    if (size < 0) RaiseFileError(WZT_SITE(18), Common::kErrorWriteFailed);
    const uint64_t newSize = uint64_t(size);
    const uint64_t oldBlocks = (oldSize + unit_ - 1) / unit_;
    const uint64_t newBlocks = (newSize + unit_ - 1) / unit_;
    AllocationFile& allocation = driver_.GetMetadata().GetAllocationFile();
    if (newSize > oldSize) {
        if (newBlocks > oldBlocks) {
            const uint64_t more = newBlocks - oldBlocks;
            if (more > 0xFFFFFFFFu) RaiseFileError(WZT_SITE(19), Common::kErrorWriteFailed);
            // Not as many free blocks as the file needs: the disk is full.
            if (!allocation.ExtendFork(fileId_, uint32_t(more), data_)) RaiseFileError(WZT_SITE(26), Common::kErrorDiskFull);
            // Set before the zeroing, so that if ZeroRange raises an error, Flush still stores the
            // extents data_ has gained.
            extentsChanged_ = true;
            modified_ = true;
        }
        ZeroRange(oldSize, newSize, oldSize);
    } else if (newBlocks < oldBlocks) {
        const uint64_t fewer = oldBlocks - newBlocks;
        if (data_.GetTotal() < fewer) RaiseFileError(WZT_SITE(20), Common::kErrorWriteFailed);
        ExtentsDescriptorArray removed;
        // The cut is counted from the fork's own total, not from the new size, so blocks allocated
        // beyond the logical size remain. `removed` receives the extents cut off.
        data_.TruncateTo(data_.GetTotal() - fewer, removed);
        if (removed.IsEmpty()) RaiseFileError(WZT_SITE(21), Common::kErrorWriteFailed);
        // Cached changes of the freed blocks must never reach the disk.
        for (const Extent& e : removed.Items()) {
            const uint64_t perBlock = unit_ / driver_.GetSectorSize();
            const SectorArea gone = SectorArea::OfLength(uint64_t(e.start) * perBlock, uint64_t(e.count) * perBlock);
            // Erasing returns the next iterator, so the walk goes on safely while entries leave
            // the set.
            for (auto it = areas_.begin(); it != areas_.end();)
                it = gone.Overlap(*it).IsEmpty() ? std::next(it) : areas_.erase(it);
        }
        allocation.ReleaseExtents(removed);
        extentsChanged_ = true;
    }
    FileRecord record = ReadRecord(Common::kErrorCorrupted);
    record.dataFork.logicalSize = newSize;
    record.dataFork.totalBlocks = uint32_t(data_.GetTotal());
    const uint32_t now = NowHfsUtc();
    record.contentModDate = now;
    record.attributeModDate = now;
    StoreRecord(record);
    modified_ = true;
}

void FileContent::SetTimes(int64_t modification, int64_t creation, int64_t access) {
    RequireWritable();
    FileRecord record = ReadRecord(Common::kErrorCorrupted);
    record.contentModDate = MsToHfsUtc(modification);
    record.createDate = MsToHfsUtc(creation);
    record.accessDate = MsToHfsUtc(access);
    record.attributeModDate = NowHfsUtc();
    StoreRecord(record);
    modified_ = true;
}

// The bytes go in exactly as stored on disk, in the layout the iterator's GetSecurity hands out.
// They include the whole mode field, so the type bits are replaced too, unlike in SetMode.
void FileContent::SetPermissions(const void* data, uint32_t size) {
    RequireWritable();
    if (!data || size != 16) RaiseFileError(WZT_SITE(22), Common::kErrorCorrupted);
    FileRecord record = ReadRecord(Common::kErrorCorrupted);
    std::memcpy(reinterpret_cast<uint8_t*>(&record) + offsetof(FileRecord, ownerID), data, 16);
    const uint32_t now = NowHfsUtc();
    record.accessDate = now;
    record.attributeModDate = now;
    StoreRecord(record);
    modified_ = true;
}

void FileContent::SetMode(uint16_t mode) {
    RequireWritable();
    FileRecord record = ReadRecord(Common::kErrorCorrupted);
    // A stored mode of 0x81A4 with `mode` 0x01ED becomes 0x81ED.
    record.fileMode = uint16_t((uint16_t(record.fileMode) & 0xF000) | (mode & 0x0FFF));
    const uint32_t now = NowHfsUtc();
    record.accessDate = now;
    record.attributeModDate = now;
    StoreRecord(record);
    modified_ = true;
}

void FileContent::SetOwner(uint32_t user, uint32_t group) {
    RequireWritable();
    FileRecord record = ReadRecord(Common::kErrorCorrupted);
    record.ownerID = user;
    record.groupID = group;
    const uint32_t now = NowHfsUtc();
    record.accessDate = now;
    record.attributeModDate = now;
    StoreRecord(record);
    modified_ = true;
}

// Does nothing unless something changed. On a read-only volume the pending state is dropped
// without a write.
void FileContent::Flush() {
    if (!modified_) return;
    if (driver_.IsReadOnly()) {
        modified_ = false;
        return;
    }
    // File bytes go out before the record, so a record on disk does not describe data still
    // waiting in the cache.
    if (!areas_.empty()) driver_.FlushAreas(areas_);
    // The extents records a grown fork needs go to the disk before the file's
    // record (the commit writes the extents overflow file before the
    // catalog); those a shrunk fork no longer needs are taken out only after
    // the record that no longer names them is on the disk.
    bool surplus = false;
    driver_.Change([&] {
        FileRecord record = ReadRecord(Common::kErrorCorrupted);
        if (extentsChanged_) {
            ExtentsOverflowFile& overflow = driver_.GetMetadata().GetExtentsOverflowFile();
            surplus = overflow.StoreExtentsGroups(fileId_, kDataFork, data_);
            if (!data_.IsEmpty()) {
                record.dataFork.totalBlocks = uint32_t(data_.GetTotal());
                // The first group of extents belongs in the record itself; StoreExtentsGroups has
                // dealt with the overflow file.
                data_.GetGroup(0, record.dataFork.extents);
            } else {
                record.dataFork.logicalSize = 0;
                record.dataFork.totalBlocks = 0;
                std::memset(record.dataFork.extents, 0, sizeof(record.dataFork.extents));
            }
            extentsChanged_ = false;
        }
        StoreRecord(record);
        // Cleared only once the record is stored; an error before this leaves the file marked, and
        // a later Flush tries again.
        modified_ = false;
        if (!surplus) return;
        const uint64_t end = data_.GetTotal();
        // Overflow records are addressed by a 32-bit file block number, so the total must fit
        // before it is cast.
        if (end > 0xFFFFFFFFu) RaiseFileError(WZT_SITE(27), Common::kErrorCorrupted);
        driver_.Commit();
        driver_.GetMetadata().GetExtentsOverflowFile().RemoveExtentsRecordsFrom(fileId_, kDataFork, uint32_t(end));
    });
}

// Walks the range run by run. With the run from the MapToDiskArea example, a range starting at
// 9000 gets a first fragment of 47 * 512 - 296 = 23768 bytes, ending at 32768, where that run
// ends. The range is cut at the logical size, and an empty one is an error.
uint8_t* FileContent::GetAllocationMap(uint64_t offset, uint64_t length) {
    const uint64_t size = GetSize();
    if (length == 0 || offset >= size) RaiseFileError(WZT_SITE(23), Common::kErrorNotSupported);
    uint64_t left = std::min(length, size - offset);
    const uint32_t sectorSize = driver_.GetSectorSize();
    std::vector<std::pair<uint64_t, uint64_t>> fragments;
    for (uint64_t position = offset; left > 0;) {
        const SectorArea area = MapToDiskArea(position);
        if (area.IsEmpty()) RaiseFileError(WZT_SITE(24), Common::kErrorCorrupted);
        const uint64_t n = std::min(left, area.GetLength() * sectorSize - position % sectorSize);
        fragments.emplace_back(position, n);
        position += n;
        left -= n;
    }
    // The caller frees the list with free(), as every allocated-ranges answer.
    const size_t bytes = 8 + 16 * std::max<size_t>(fragments.size(), 1);
    // calloc supplies the four zero bytes between the count and the first pair, which starts at
    // byte 8.
    auto* block = static_cast<uint8_t*>(std::calloc(1, bytes));
    if (!block) RaiseFileError(WZT_SITE(25), Common::kErrorNoMemory);
    const uint32_t count = uint32_t(fragments.size());
    std::memcpy(block, &count, 4);
    for (size_t i = 0; i < fragments.size(); ++i) {
        std::memcpy(block + 8 + 16 * i, &fragments[i].first, 8);
        std::memcpy(block + 16 + 16 * i, &fragments[i].second, 8);
    }
    return block;
}

}  // namespace FsDriver::hfsplus
