// The stand-in's own reader of partition tables (MBR with its EBR chain, and
// GPT), independent of the program's engine, so that the volumes it reports
// do not merely echo what the engine under test believes.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace FrzStandin {

struct FoundPartition {
    uint64_t firstSector = 0;
    uint64_t sectorCount = 0;
    uint8_t mbrType = 0;          // 0 on GPT disks
    bool gpt = false;
    uint8_t typeGuid[16] = {};    // GPT partition type (on-disk byte order)
    uint8_t uniqueGuid[16] = {};  // GPT partition id
};

// Reads `count` sectors from `first` into the buffer; false on failure.
using SectorReader = std::function<bool(uint64_t first, uint32_t count, uint8_t* buffer)>;

// The partitions of a disk of `sectorCount` sectors of `sectorSize` bytes:
// primary and logical MBR partitions (extended containers left out), or the
// GPT entries when the MBR is protective.  Entries that reach beyond the
// disk, chains that loop or run longer than 128 links and GPT headers that do
// not check out end the walk; what was found before stays.
std::vector<FoundPartition> ReadPartitions(const SectorReader& read, uint32_t sectorSize, uint64_t sectorCount,
                                           std::string* problem);

// Types Windows mounts as volumes: FAT, NTFS/exFAT and their LBA forms on
// MBR; basic data and the Microsoft reserved partition on GPT.
bool IsMountableType(const FoundPartition& partition);
bool IsMicrosoftReserved(const FoundPartition& partition);

}  // namespace FrzStandin
