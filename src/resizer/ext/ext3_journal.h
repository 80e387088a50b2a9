// The ext3/ext4 journal (JBD and JBD2 as the kernel's
// Documentation/filesystems/ext4/journal.rst describes it): the reader that
// finds the committed transactions a volume still needs, and the device that
// shows the volume with their block images applied.
#pragma once

#include <cstdint>
#include <map>
#include <vector>

#include "common/error.h"
#include "fdisk/simple_disk.h"

namespace resizer {

// The outcome of reading a journal: the block images to apply (volume block
// -> bytes) and what the journal's superblock becomes once they are home.
struct JournalReplay {
    uint32_t blockSize = 0;
    std::map<uint64_t, std::vector<uint8_t>> images;
    uint64_t journalSuperblock = 0;        // volume block of the journal's superblock
    std::vector<uint8_t> emptiedSuperblock;  // s_start 0, sequence past the last transaction
};

// Reads the journal of the ext volume [start, start + length) of `disk`.
// Raises Common::Error (0x4000D) for an external journal, unknown
// incompatible journal features, a damaged journal superblock or map, and
// tags or revocations naming blocks beyond the volume.
JournalReplay ReadJournal(Fdisk::SimpleDisk& disk, uint64_t start, uint64_t length);

// Finds the committed transactions of a journal given as the list of its
// blocks (logical journal block -> volume block) read through `readBlock`;
// separated from the volume so that it can be tested on any log.
class JournalLog {
public:
    using BlockReader = std::vector<uint8_t> (*)(void* context, uint64_t volumeBlock);
    JournalLog(uint32_t blockSize, uint64_t volumeBlocks, std::vector<uint64_t> map, BlockReader reader, void* context);
    // Raises 0x4000D when the log cannot be replayed exactly.
    JournalReplay Replay();

private:
    std::vector<uint8_t> LogBlock(uint64_t position);
    uint64_t Next(uint64_t position) const { return position + 1 >= maxLen_ ? first_ : position + 1; }

    uint32_t blockSize_;
    uint64_t volumeBlocks_;
    std::vector<uint64_t> map_;
    BlockReader reader_;
    void* context_;
    uint64_t first_ = 1;
    uint64_t maxLen_ = 0;
};

// A sector device over another whose blocks held in the journal read as
// their logged images; writes go to the device below unchanged.
class Ext3BlockRemapDisk : public Fdisk::SimpleDisk {
public:
    Ext3BlockRemapDisk(Fdisk::SimpleDisk& base, uint64_t volumeStart, JournalReplay replay);
    uint32_t GetSectorSize() const override { return base_.GetSectorSize(); }
    uint64_t GetLastSector() const override { return base_.GetLastSector(); }
    Fdisk::ChsAddress GetGeometry() const override { return base_.GetGeometry(); }
    Common::Error Io(uint32_t operation, uint64_t sector, void* buffer, uint64_t count) override;

    Fdisk::SimpleDisk& Base() const { return base_; }
    const JournalReplay& Replay() const { return replay_; }

private:
    Fdisk::SimpleDisk& base_;
    uint64_t volumeStart_;
    JournalReplay replay_;
};

// CRC-32C (Castagnoli, reflected) without final inversion, as the journal
// checksums use it; CRC-32 big-endian (0x04C11DB7) for the old commit sums.
uint32_t Crc32c(uint32_t crc, const void* bytes, size_t length);
uint32_t Crc32Be(uint32_t crc, const void* bytes, size_t length);

}  // namespace resizer
