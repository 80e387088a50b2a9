// Sector-aligned reads and writes of attribute values: whole sectors moved
// run by run between the volume and the caller's buffer, without going
// through the clusters of the block cache one at a time.  Requests that are
// not made of whole sectors are refused before anything is read or changed.
#define WZT_SOURCE_ID 0x00F5130D

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "fsdriver/ntfs/attribute.h"
#include "fsdriver/ntfs/mft.h"
#include "fsdriver/ntfs/ntfs_driver.h"
#include "fsdriver/ntfs/ntfs_format.h"

namespace FsDriver::Ntfs {

namespace {

bool Whole(uint64_t value, uint32_t sectorSize) { return value % sectorSize == 0; }

void CheckReadRequest(NTFSDriver& driver, uint64_t offset, uint32_t count) {
    const uint32_t sector = driver.SectorSize();
    if (!Whole(offset, sector) || !Whole(count, sector)) RaiseFileError(WZT_SITE(1), Common::kErrorReadFailed);
}

// False for a request of no bytes (nothing to write).
bool CheckWriteRequest(NTFSDriver& driver, uint64_t offset, uint32_t count, const void* buffer) {
    const uint32_t sector = driver.SectorSize();
    if (!Whole(offset, sector) || !Whole(count, sector) || !Whole(reinterpret_cast<uintptr_t>(buffer), sector))
        RaiseFileError(WZT_SITE(2), Common::kErrorWriteFailed);
    if (count == 0) return false;
    if (!buffer) RaiseFileError(WZT_SITE(3), Common::kErrorWriteFailed);
    return true;
}

// The volume sector that holds the byte at `position` of a run that is
// not sparse.
uint64_t SectorOf(const Run& run, uint64_t position, uint32_t clusterSize, uint32_t sectorSize) {
    const uint32_t spc = clusterSize / sectorSize;
    return (run.lcn + (position / clusterSize - run.vcn)) * spc + (position % clusterSize) / sectorSize;
}

}  // namespace

// ---- resident values: checked, then as any read or write -----------------------------------

uint32_t Attribute::ReadAligned(uint64_t offset, uint32_t count, void* buffer) {
    CheckReadRequest(Driver(), offset, count);
    return Read(offset, count, buffer);
}

uint32_t Attribute::WriteAligned(uint64_t offset, uint32_t count, const void* buffer) {
    if (!CheckWriteRequest(Driver(), offset, count, buffer)) return 0;
    return Write(offset, count, buffer);
}

// ---- plain streams ---------------------------------------------------------------------------

uint32_t NonresAttribute::ReadAligned(uint64_t offset, uint32_t count, void* buffer) {
    CheckReadRequest(Driver(), offset, count);
    const uint64_t size = GetSize();
    if (count == 0 || offset >= size) return 0;
    const uint32_t sector = Driver().SectorSize();
    const uint32_t clusterSize = Driver().GetClusterSize();
    const uint32_t spc = Driver().GetSectorsPerCluster();
    // The bytes answered stop at the data size; the sectors filled are the
    // whole ones that hold them.
    const uint32_t answered = uint32_t(std::min<uint64_t>(count, size - offset));
    const uint32_t span = (answered + sector - 1) / sector * sector;
    const uint64_t initialized = GetInitializedSize();
    auto* out = static_cast<uint8_t*>(buffer);
    for (uint32_t done = 0; done < span;) {
        const uint64_t position = offset + done;
        if (position >= initialized) {
            std::memset(out + done, 0, span - done);
            break;
        }
        const Run run = FindRun(position / clusterSize);
        const uint64_t runEnd = (run.vcn + run.length) * clusterSize;
        const uint32_t take = uint32_t(std::min<uint64_t>(span - done, runEnd - position));
        if (run.IsSparse()) {
            std::memset(out + done, 0, take);
        } else {
            const uint64_t first = SectorOf(run, position, clusterSize, sector);
            Driver().ReadSectors(out + done, first, take / sector, spc, 0);
            // What the sectors hold past the initialized size is not data.
            if (position + take > initialized)
                std::memset(out + done + (initialized - position), 0, size_t(position + take - initialized));
        }
        done += take;
    }
    return answered;
}

// The data is on the device before the record that makes it part of the
// stream (its initialized size) changes: a failure in between leaves the
// stream as long as it was, never the clusters' old bytes as its content.
uint32_t NonresAttribute::WriteAligned(uint64_t offset, uint32_t count, const void* buffer) {
    if (!CheckWriteRequest(Driver(), offset, count, buffer)) return 0;
    Driver().CheckLogBeforeChange();
    uint64_t initialized = GetInitializedSize();
    if (offset > initialized) {
        // The gap from the initialized size is written as zeros first.
        for (uint64_t at = initialized; at < offset;) {
            const uint32_t piece = uint32_t(std::min<uint64_t>(offset - at, 0x10000));
            if (Write(at, piece, nullptr) != piece) RaiseFileError(WZT_SITE(4), Common::kErrorWriteFailed);
            at += piece;
        }
        initialized = GetInitializedSize();
    }
    const uint32_t sector = Driver().SectorSize();
    const uint32_t clusterSize = Driver().GetClusterSize();
    const uint32_t spc = Driver().GetSectorsPerCluster();
    uint64_t end = offset + count;
    if (end > GetSize()) {
        // The stream grows by what the volume can give; the count is cut to
        // what lies below the size obtained.
        const uint64_t obtainable = GetAllocatedSize() + Driver().CountFreeClusters() * clusterSize;
        const uint64_t size = std::min(end, std::max(obtainable, GetSize()));
        if (size > GetSize()) Extend(size);
        if (GetSize() < end) {
            count = GetSize() > offset ? uint32_t((GetSize() - offset) / sector * sector) : 0;
            end = offset + count;
            if (count == 0) return 0;
        }
    }
    const auto* in = static_cast<const uint8_t*>(buffer);
    std::vector<Run> written;
    for (uint32_t done = 0; done < count;) {
        const uint64_t position = offset + done;
        const Run run = FindRun(position / clusterSize);
        // Filling a hole needs clusters, which only growth allocates.
        if (run.IsSparse()) RaiseFileError(WZT_SITE(5), Common::kErrorNotSupported);
        const uint64_t runEnd = (run.vcn + run.length) * clusterSize;
        const uint32_t take = uint32_t(std::min<uint64_t>(count - done, runEnd - position));
        const uint64_t first = SectorOf(run, position, clusterSize, sector);
        if (run.lcn >= Driver().GetClusterCount() ||
            first + take / sector > Driver().GetClusterCount() * spc)
            RaiseFileError(WZT_SITE(6), Common::kErrorCorrupted);
        Driver().WriteSectors(in + done, first, take / sector);
        if (end > initialized)
            written.push_back(Run{0, run.lcn + (position / clusterSize - run.vcn), (position % clusterSize + take + clusterSize - 1) / clusterSize});
        done += take;
    }
    if (end > initialized) {
        // Sectors of clusters the cache holds went into it: they and the
        // ones written past it reach the medium first.
        Driver().WriteClustersNow(written);
        Driver().SyncDevice();
        Put64(const_cast<uint8_t*>(header_) + 0x38, end);
        record_.Commit(header_);
    }
    return count;
}

// ---- sparse and compressed streams -----------------------------------------------------------

uint32_t CompressedAttribute::ReadAligned(uint64_t offset, uint32_t count, void* buffer) {
    if (plain_) return NonresAttribute::ReadAligned(offset, count, buffer);
    CheckReadRequest(Driver(), offset, count);
    return Read(offset, count, buffer);
}

// A compressed stream is not written (0x40003, as by Write); a sparse one
// takes the write as Write does, holes filled.
uint32_t CompressedAttribute::WriteAligned(uint64_t offset, uint32_t count, const void* buffer) {
    if (plain_) return NonresAttribute::WriteAligned(offset, count, buffer);
    if (!CheckWriteRequest(Driver(), offset, count, buffer)) return 0;
    return Write(offset, count, buffer);
}

// ---- encrypted streams -------------------------------------------------------------------------

uint32_t EncryptedAttribute::ReadAligned(uint64_t offset, uint32_t count, void* buffer) {
    CheckReadRequest(Driver(), offset, count);
    return DecryptingRead(offset, count, buffer, true);
}

uint32_t EncryptedAttribute::WriteAligned(uint64_t, uint32_t, const void*) {
    RaiseFileError(WZT_SITE(7), Common::kErrorNotSupported);
}

}  // namespace FsDriver::Ntfs
