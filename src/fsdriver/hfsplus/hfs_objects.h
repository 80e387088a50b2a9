// Metadata objects that live in volume sectors: the journaled object (reads
// through the journal's replay map, writes after the journal is replayed),
// the special files that map a fork of the volume header, and the two copies
// of the volume header.
#pragma once

#include <cstdint>
#include <set>
#include <vector>

#include "fsdriver/hfsplus/hfs_area.h"
#include "fsdriver/hfsplus/hfs_layout.h"
#include "fsdriver/objects.h"

namespace FsDriver::hfsplus {

class HFSPlusDriver;
class HFSPlusJournal;
class HFSPlusReplayItemsMap;
class HFSPlusVolumeHeader;

class JournaledFileSystemObject : public FileObject {
public:
    JournaledFileSystemObject(HFSPlusDriver& driver, HFSPlusJournal* journal, HFSPlusReplayItemsMap& replay);
    ~JournaledFileSystemObject() override = default;

    uint64_t GetSectorOfOffset(uint64_t offset) override;
    // Both raise 0x4000E for a null buffer or a range beyond the size.
    void Read(void* buffer, int64_t offset, uint32_t count, uint32_t& done) override;
    // Replays a pending journal first; 0x4000E on a read-only driver.
    void Write(const void* buffer, int64_t offset, uint32_t count, uint32_t& done) override;
    void SetSize(int64_t size) override;
    void SetTimes(int64_t write, int64_t creation, int64_t access) override;
    // Writes the changed areas back; raises the first failed write.
    void Flush() override;

    virtual void MarkDirty() { dirty_ = true; }
    bool IsDirty() const { return dirty_; }
    // The sectors holding the byte at `offset` and the bytes after it, as far
    // as they are contiguous; empty at the end of the object.
    virtual SectorArea GetArea(uint64_t offset) = 0;
    // Where the object's bytes begin inside the first sector of its areas.
    virtual uint32_t AreaByteOffset() const { return 0; }
    // Moves sectors through the cache (growth of B-tree files).
    void MoveSectors(const SectorArea& source, const SectorArea& destination);
    void AddChangedArea(const SectorArea& area);
    const std::set<SectorArea>& ChangedAreas() const { return changed_; }
    // The sector areas a Write of `count` bytes at `offset` puts its bytes
    // in, cut as that write cuts them.
    std::vector<SectorArea> WriteAreas(uint64_t offset, uint32_t count);
    HFSPlusDriver& Driver() const { return driver_; }

protected:
    void ReplayJournalIfPending();
    // Cuts the area at the replay entries; the entry that covers the cut area
    // (or the empty item).
    SectorArea LookupReplay(SectorArea area, SectorArea& source) const;

    HFSPlusDriver& driver_;
    HFSPlusJournal* journal_;
    HFSPlusReplayItemsMap& replay_;
    bool dirty_ = false;
    std::set<SectorArea> changed_;
};

class SpecialFile : public JournaledFileSystemObject {
public:
    SpecialFile(uint32_t cnid, HFSPlusDriver& driver, HFSPlusJournal* journal, HFSPlusVolumeHeader& header,
                HFSPlusReplayItemsMap& replay);

    uint64_t GetSize() override;
    SectorArea GetArea(uint64_t offset) override;
    void MarkDirty() override;

    ForkData& GetForkData();
    // The extents add up to the fork's totalBlocks.
    bool IsConsistent();
    void RequireConsistent();   // 0x4000D
    static bool HasOverflowExtents(const ForkData& fork);
    static bool IsSpecialFileId(uint32_t id) { return id == 3 || id == 4 || id == 6 || id == 8; }
    uint32_t GetCatalogNodeId() const { return cnid_; }
    ExtentsDescriptorArray& Extents() { return extents_; }
    HFSPlusVolumeHeader& VolumeHeaderObject() { return header_; }

protected:
    uint32_t cnid_;
    HFSPlusVolumeHeader& header_;
    ExtentsDescriptorArray extents_;
    ForkData* fork_ = nullptr;
};

class HFSPlusVolumeHeader : public JournaledFileSystemObject {
public:
    // Reads and checks one copy (0 primary, 1 alternate); may make the driver
    // read-only; the primary copy records a writable mount in memory.
    HFSPlusVolumeHeader(HFSPlusDriver& driver, uint32_t which, uint64_t volumeSectors, HFSPlusJournal* journal,
                        HFSPlusReplayItemsMap& replay);

    uint64_t GetSize() override { return sizeof(VolumeHeader); }
    SectorArea GetArea(uint64_t offset) override;
    uint32_t AreaByteOffset() const override;
    void Flush() override;

    VolumeHeader& Data() { return header_; }
    // The header as the disk has it (as read, then as last written).
    const VolumeHeader& Written() const { return written_; }
    // The mount was marked on the disk (attributes, last mounted version).
    void NoteMountWritten();
    // Writes the header as the disk has it with the fork data of the B-tree
    // files that grew or moved: those whose extents all lie in their fork
    // data, or every one with `all`.  Nothing when no such fork changed.
    void WriteForks(bool all);
    void RecordMount();
    void RecordCleanUnmount();
    void CopyTo(HFSPlusVolumeHeader& alternate);

    // True when the pair is not one of ("H+", 4), ("HX", 5).
    static bool CheckSignature(const VolumeHeader& header);
    // True when blockSize is not a power of two or below the sector size.
    static bool CheckBlockSize(const VolumeHeader& header, uint32_t sectorSize);
    // The byte position of a copy from the start of the volume.
    static uint64_t HeaderPosition(uint32_t which, uint64_t volumeSectors, uint32_t sectorSize);
    // The fork checks of a mount, in order; 0x4000D for the first failing.
    static void CheckForks(const VolumeHeader& header, uint32_t sectorSize);

private:
    VolumeHeader header_{};
    VolumeHeader written_{};
    uint32_t which_;
    uint64_t volumeSectors_;
};

}  // namespace FsDriver::hfsplus
