// The MBR driver's picture of one disk: the image of sector 0 and every
// entry of the MBR and of the EBR chain.  Edits change only the model and
// mark table holders dirty; Commit writes them.
//
// Three files: disk_model_reader.cpp reads the chain (the sectors that
// ChainReader, the parser, asks for), disk_model.cpp edits the model and
// disk_model_writer.cpp writes it back.
//
// Sector values are absolute on the disk unless a field says otherwise:
// an entry's first-sector field counts from sector 0 in the MBR, from its
// EBR for a logical partition and from the primary extended partition for
// a link to the next EBR.
#pragma once

#include <cstdint>
#include <list>
#include <map>
#include <utility>
#include <vector>

#include "common/error.h"
#include "fdisk/mbr/mbr_layout.h"
#include "fdisk/mbr/mbr_partition.h"

namespace Fdisk {

class SimpleDisk;

namespace Mbr {

class DiskModel {
public:
    explicit DiskModel(SimpleDisk& disk);
    DiskModel(const DiskModel&) = delete;
    DiskModel& operator=(const DiskModel&) = delete;

    // Reads and checks the layout; the error instead of raising.
    Common::Error Load();
    void InitEmpty();
    void ReadMbr();
    void WriteMbr();
    Common::Error ReadSectors(uint64_t first, void* buffer, uint32_t count);
    Common::Error WriteSectors(uint64_t first, const void* buffer, uint32_t count);
    // Writes the dirty tables (the MBR first), then the image when flagged;
    // raises the first write error.
    void Commit();
    // Writes one holder's table sector: its tail behind zero boot code
    // (sector 0 keeps the image's); raises 0x10840E.
    void WriteTable(Partition& holder);
    uint64_t ChsLimit() const;

    Partition CreatePartition(uint64_t start, uint64_t length, bool primary, uint32_t type, bool alignStart);
    void DeletePartitionAt(uint64_t start);
    void ChangeTypeAt(uint64_t start, uint32_t type);
    Partition SetHiddenAt(uint64_t start, HiddenMode mode);
    void SetActiveAt(uint64_t start, uint8_t status);
    Partition SetPrimaryAt(uint64_t start, bool primary);
    Partition MoveResize(uint64_t start, uint64_t& newStart, uint64_t& newLength);
    std::vector<Partition> ListWithFreeSpace() const;
    void NumberPartitions();

    void CopyFrom(const DiskModel& other);
    void Assign(DiskModel& work);

    const SimpleDisk& GetDisk() const { return *disk_; }
    SimpleDisk& GetDisk() { return *disk_; }
    std::list<Partition>& Partitions() { return partitions_; }
    const std::list<Partition>& Partitions() const { return partitions_; }
    const TableSector& Image() const { return image_; }
    bool ImageDirty() const { return imageDirty_; }
    // Zero boot code and tables: the next write of sector 0 carries them.
    void ZeroImage();
    // Starts of every extended container, in list order.
    std::vector<uint64_t> ContainerStarts() const;

private:
    using Iter = std::list<Partition>::iterator;

    // Bytes a sector read or written holds: the disk's sector size, at least
    // one table sector.
    uint32_t SectorBytes() const;
    Partition& Root() { return partitions_.front(); }
    Partition& Owner(const Partition& p);
    Iter FindAt(uint64_t start);
    void ReadChain();
    // Numbering flags passed down a chain: a container that follows another
    // container in the same table stops logical partitions behind it from
    // taking the second (and, for type 0x05, the third) number.
    struct NumberingFlags {
        bool skipSecond = false;
        bool skipThird = false;
    };
    // The elements of the model by (table sector, slot), in list order.
    using SlotElements = std::map<std::pair<uint64_t, int32_t>, std::vector<Partition*>>;
    void NumberTable(Partition& table, NumberingFlags received, uint32_t counters[3], uint32_t depth,
                     const SlotElements& elements);
    void Normalise();
    void MoveEbr(Iter holder, uint64_t newStart);
    void RebaseChain(Iter from, uint64_t newBase);
    uint64_t EndOfChain(const Partition& holder) const;
    void ReAddEntry(Partition& p);
    Iter InsertEbr(uint64_t start, uint64_t length, Partition& predecessor, Partition* successor, Iter before);
    Partition MakeLogicalData(uint64_t ebrStart, uint64_t length, uint32_t type, uint64_t tableSector,
                              uint64_t extendedBase);
    Partition CreatePrimary(uint64_t start, uint64_t length, uint32_t type, bool alignStart);
    Partition CreateLogical(uint64_t start, uint64_t length, uint32_t type, bool alignStart);
    void Repoint();

    SimpleDisk* disk_;
    TableSector image_;
    std::vector<uint8_t> sector0Rest_;  // sector 0 beyond 512 bytes (larger sectors)
    std::list<Partition> partitions_;
    bool imageDirty_ = false;
};

}  // namespace Mbr
}  // namespace Fdisk
