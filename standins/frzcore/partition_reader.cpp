/*
 * Walks a disk's partition tables through a caller-supplied sector reader and collects the results
 * in one vector. ReadPartitions starts at sector 0: a 0xEE entry there hands the job to ReadGpt,
 * otherwise the four primary entries are taken first and then the chain of extended boot records.
 * A range enters the result only after Within has placed it inside the disk. Errors go as text to
 * the optional problem string, and partitions already collected are still returned. The type tests
 * at the end look only at finished FoundPartition records.
 */
#include "partition_reader.h"

#include <cstddef>
#include <cstring>
#include <set>

#include "common/layout.h"

namespace FrzStandin {
namespace {

using Common::Layout::ByteView;
using Common::Layout::Le16;
using Common::Layout::Le32;
using Common::Layout::Le64;

// The classic partition table entry and boot sector (MBR and EBR alike).
struct MbrEntry {
    uint8_t status;
    uint8_t chsFirst[3];
    uint8_t type;
    uint8_t chsLast[3];
    Le32 firstLba;
    Le32 sectorCount;
};
// Padding would shift the fields read from raw bytes: 8 bytes of status, CHS and type come first,
// then two 32-bit values, 16 in all.
static_assert(sizeof(MbrEntry) == 16 && offsetof(MbrEntry, firstLba) == 8, "MBR entry");

struct BootSector {
    uint8_t code[446];
    MbrEntry entries[4];
    uint8_t signature[2];   // 0x55 0xAA
};
// 446 + 4 * 16 + 2 = 512, so the signature sits in bytes 510 and 511 even when the disk's sectors
// are larger.
static_assert(sizeof(BootSector) == 512 && offsetof(BootSector, entries) == 446, "boot sector");

// The GPT header (UEFI 2.x, section 5.3.2) and entry (section 5.3.3).
struct GptHeader {
    char signature[8];   // "EFI PART"
    Le32 revision;
    Le32 headerSize;
    Le32 headerCrc;
    Le32 reserved;
    Le64 myLba;
    Le64 alternateLba;
    Le64 firstUsableLba;
    Le64 lastUsableLba;
    uint8_t diskGuid[16];
    Le64 entriesLba;
    Le32 entryCount;
    Le32 entrySize;
    Le32 entriesCrc;
};
static_assert(sizeof(GptHeader) == 92 && offsetof(GptHeader, entriesLba) == 72, "GPT header");

struct GptEntry {
    uint8_t typeGuid[16];
    uint8_t uniqueGuid[16];
    Le64 firstLba;
    Le64 lastLba;
    Le64 attributes;
    Le16 name[36];
};
static_assert(sizeof(GptEntry) == 128 && offsetof(GptEntry, firstLba) == 32, "GPT entry");

// Extended entries are containers: they lead to the EBR chain and are not reported themselves.
bool IsExtended(uint8_t type) { return type == 0x05 || type == 0x0F || type == 0x85; }
bool HasBootSignature(const BootSector& s) { return s.signature[0] == 0x55 && s.signature[1] == 0xAA; }

// Ends a chain that never repeats a sector, which the visited set alone would follow on and on.
constexpr int kMaxChain = 128;
constexpr uint32_t kMaxGptEntries = 1024;

// GPT type ids in on-disk byte order.
const uint8_t kBasicData[16] = {0xA2, 0xA0, 0xD0, 0xEB, 0xE5, 0xB9, 0x33, 0x44,
                                0x87, 0xC0, 0x68, 0xB6, 0xB7, 0x26, 0x99, 0xC7};
const uint8_t kMicrosoftReserved[16] = {0x16, 0xE3, 0xC9, 0xE3, 0x5C, 0x0B, 0xB8, 0x4D,
                                        0x81, 0x7D, 0xF9, 0x2D, 0xF0, 0x02, 0x15, 0xAE};

// Bitwise reflected CRC-32. 0u - (crc & 1) is all ones when the low bit is set and zero otherwise,
// so the polynomial is applied without a branch.
uint32_t Crc32(const uint8_t* data, size_t length) {
    uint32_t crc = 0xFFFFFFFFu;
    for (size_t i = 0; i < length; ++i) {
        crc ^= data[i];
        for (int bit = 0; bit < 8; ++bit) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1)));
    }
    return ~crc;
}

// Compares count with sectorCount - first because first + count could wrap. On 1000 sectors, first
// 900 passes with count 100 and fails with 101; a count of zero fails too.
bool Within(uint64_t first, uint64_t count, uint64_t sectorCount) {
    return count != 0 && first < sectorCount && count <= sectorCount - first;
}

void Report(std::string* problem, const char* text) {
    if (problem) *problem = text;
}

// Each check guards the next step, and found is touched only after both CRCs match, so a failing
// header or array adds nothing.
void ReadGpt(const SectorReader& read, uint32_t sectorSize, uint64_t sectorCount,
             std::vector<FoundPartition>& found, std::string* problem) {
    std::vector<uint8_t> sector(sectorSize);
    if (!read(1, 1, sector.data())) return Report(problem, "GPT header unreadable");
    const ByteView view(sector);
    auto header = view.Get<GptHeader>(0);
    if (!header || std::memcmp(header->signature, "EFI PART", 8) != 0) return Report(problem, "no GPT signature");
    const uint32_t headerSize = header->headerSize;
    // The CRC covers headerSize bytes, which may be more than the struct, so the size must be at
    // least 92 and fit the one sector read.
    auto headerBytes = view.Slice(0, headerSize);
    if (headerSize < sizeof(GptHeader) || !headerBytes) return Report(problem, "GPT header size");
    std::vector<uint8_t> copy(headerBytes->Data(), headerBytes->Data() + headerSize);
    // The header CRC is computed with its own field as zero. Clearing it in a copy keeps the
    // stored value for the comparison.
    std::memset(&copy[offsetof(GptHeader, headerCrc)], 0, 4);
    if (Crc32(copy.data(), copy.size()) != header->headerCrc) return Report(problem, "GPT header CRC");
    const uint32_t entryCount = header->entryCount, entrySize = header->entrySize;
    // Entries may be longer than the 128 bytes known here; the loop steps by entrySize and ignores
    // the rest.
    if (entrySize < sizeof(GptEntry) || entrySize % 8 || entryCount == 0 || entryCount > kMaxGptEntries)
        return Report(problem, "GPT entry array");
    const uint64_t bytes = uint64_t(entryCount) * entrySize;
    // Rounds up to whole sectors: 128 entries of 128 bytes are 16384 bytes, so 32 sectors of 512
    // or 4 of 4096.
    const uint64_t sectors = (bytes + sectorSize - 1) / sectorSize;
    if (!Within(header->entriesLba, sectors, sectorCount)) return Report(problem, "GPT entries outside the disk");
    std::vector<uint8_t> entries(size_t(sectors) * sectorSize);
    if (!read(header->entriesLba, uint32_t(sectors), entries.data())) return Report(problem, "GPT entries unreadable");
    // Covers the exact bytes of the entries, not the padding after them in the last sector.
    if (Crc32(entries.data(), size_t(bytes)) != header->entriesCrc) return Report(problem, "GPT entries CRC");
    static const uint8_t kUnused[16] = {};
    const ByteView array(entries);
    for (uint32_t i = 0; i < entryCount; ++i) {
        auto entry = array.Get<GptEntry>(uint64_t(i) * entrySize);
        // An all-zero type marks an unused slot. Used slots may follow it, so the loop goes on.
        if (!entry || std::memcmp(entry->typeGuid, kUnused, 16) == 0) continue;
        const uint64_t first = entry->firstLba, last = entry->lastLba;
        // lastLba is inclusive: 2048 to 4095 is 2048 sectors. The order test comes first because
        // the subtraction would wrap otherwise. A bad entry is skipped and the others are still
        // read.
        if (last < first || !Within(first, last - first + 1, sectorCount)) continue;
        FoundPartition p;
        p.gpt = true;
        p.firstSector = first;
        p.sectorCount = last - first + 1;
        std::memcpy(p.typeGuid, entry->typeGuid, 16);
        std::memcpy(p.uniqueGuid, entry->uniqueGuid, 16);
        found.push_back(p);
    }
}

}  // namespace

std::vector<FoundPartition> ReadPartitions(const SectorReader& read, uint32_t sectorSize, uint64_t sectorCount,
                                           std::string* problem) {
    std::vector<FoundPartition> found;
    if (sectorSize < sizeof(BootSector) || sectorCount == 0) return found;
    std::vector<uint8_t> sector(sectorSize);
    if (!read(0, 1, sector.data())) {
        Report(problem, "MBR unreadable");
        return found;
    }
    auto mbr = ByteView(sector).Get<BootSector>(0);
    if (!mbr || !HasBootSignature(*mbr)) return found;
    // One 0xEE entry in any slot decides for GPT; the other MBR entries are then not reported,
    // even if ReadGpt fails.
    for (const MbrEntry& e : mbr->entries)
        if (e.type == 0xEE) {
            ReadGpt(read, sectorSize, sectorCount, found, problem);
            return found;
        }
    uint64_t extendedStart = 0;
    for (const MbrEntry& e : mbr->entries) {
        const uint64_t first = e.firstLba, count = e.sectorCount;
        if (e.type == 0 || !Within(first, count, sectorCount)) continue;
        if (IsExtended(e.type)) {
            // Only the first extended entry inside the disk is followed. Zero can stand for "none"
            // because sector 0 holds the MBR itself.
            if (!extendedStart) extendedStart = first;
            continue;
        }
        FoundPartition p;
        p.mbrType = e.type;
        p.firstSector = first;
        p.sectorCount = count;
        found.push_back(p);
    }
    // Logical partitions: each EBR's first entry is relative to that EBR, its
    // link relative to the start of the extended partition.
    std::set<uint64_t> visited;
    uint64_t ebr = extendedStart;
    for (int link = 0; ebr && link < kMaxChain; ++link) {
        if (!visited.insert(ebr).second || ebr >= sectorCount) {
            Report(problem, "EBR chain loops");
            break;
        }
        // Overwrites the buffer the MBR was read into, so the primary entries must be finished
        // with by now.
        if (!read(ebr, 1, sector.data())) {
            Report(problem, "EBR unreadable");
            break;
        }
        auto boot = ByteView(sector).Get<BootSector>(0);
        if (!boot || !HasBootSignature(*boot)) break;
        const MbrEntry& data = boot->entries[0];
        const MbrEntry& next = boot->entries[1];
        if (data.type != 0 && !IsExtended(data.type)) {
            // With the extended partition at 1000, a first entry of 63 gives 1063. A link of 5000
            // leads to the EBR at 6000, whose own 63 then gives 6063.
            const uint64_t first = ebr + uint64_t(data.firstLba), count = data.sectorCount;
            if (Within(first, count, sectorCount)) {
                FoundPartition p;
                p.mbrType = data.type;
                p.firstSector = first;
                p.sectorCount = count;
                found.push_back(p);
            }
        }
        // A link that is not of an extended type, or is zero, sets ebr to 0 and so ends the loop.
        ebr = IsExtended(next.type) && uint32_t(next.firstLba) ? extendedStart + uint64_t(next.firstLba) : 0;
    }
    return found;
}

bool IsMicrosoftReserved(const FoundPartition& p) { return p.gpt && std::memcmp(p.typeGuid, kMicrosoftReserved, 16) == 0; }

// GPT records are judged by type GUID alone, since their mbrType stays 0.
bool IsMountableType(const FoundPartition& p) {
    if (p.gpt) return std::memcmp(p.typeGuid, kBasicData, 16) == 0 || IsMicrosoftReserved(p);
    switch (p.mbrType) {
    case 0x01: case 0x04: case 0x06: case 0x07: case 0x0B: case 0x0C: case 0x0E:
        return true;
    default:
        return false;
    }
}

}  // namespace FrzStandin
