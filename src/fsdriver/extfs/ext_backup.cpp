// Backup records of one ext file or directory.
#define WZT_SOURCE_ID 0x00F5030C

#include "fsdriver/extfs/ext_backup.h"

#include <algorithm>
#include <cstring>

#include "fsdriver/extfs/ext_convert.h"
#include "fsdriver/extfs/ext_driver.h"
#include "fsdriver/extfs/ext_mapping.h"

namespace FsDriver::extfs {

namespace {

// Turns one inode into a series of backup records handed out by repeated calls of Read. Advance
// keeps recordType, chunkSize and alignment describing the record that comes next and passes over
// attribute and data records the inode does not need. Read fills the buffer with the current
// record and then moves on; the data record alone can take several calls, with nextBlock_ and
// runEnd_ holding the position between them. The caller must look at recordType and chunkSize
// before Read, because they describe the following record once it returns.
[[noreturn]] void BackupCorrupt(uint32_t site1, uint32_t site2) { RaiseFileError(site1, site2, Common::kErrorCorrupted); }

constexpr uint32_t kRecordLimit = 0x40000;
constexpr uint32_t kPlainHeader = 20;
// The plain header followed by the 8-byte file offset that a sparse piece carries at byte 20.
constexpr uint32_t kSparseHeader = 28;
constexpr uint32_t kXattrHeaderSize = 32;
constexpr uint32_t kXattrEntrySize = 16;

void Put16(uint8_t* p, uint16_t v) { std::memcpy(p, &v, 2); }
void Put32(uint8_t* p, uint32_t v) { std::memcpy(p, &v, 4); }
// Copied as bytes because a 64-bit field can start at an offset such as 20, which is not a
// multiple of eight.
void Put64(uint8_t* p, uint64_t v) { std::memcpy(p, &v, 8); }
uint32_t Get32(const uint8_t* p) {
    Le32 v;
    std::memcpy(&v, p, 4);
    return v;
}
uint16_t Get16(const uint8_t* p) {
    Le16 v;
    std::memcpy(&v, p, 2);
    return v;
}

// The result has no trailing dot; ParseXattrList adds it. An index without a case of its own is
// reported under "user".
const char* XattrPrefix(uint8_t index) {
    switch (index) {
    case 2: return "system.posix_acl_access";
    case 3: return "system.posix_acl_default";
    case 4: return "trusted";
    case 5: return "lustre";
    case 6: return "security";
    default: return "user";
    }
}

// Appends the entries of one attribute list to `out`; values are found from
// `valueBase` (the first entry in the inode, the block start in a block).
void ParseXattrList(const uint8_t* area, uint32_t areaSize, uint32_t first, uint32_t valueBase,
                    std::vector<uint8_t>& out) {
    uint32_t at = first;
    // Rounding up to four can carry the position past the area, so it is compared before the
    // subtraction, which would otherwise wrap to a huge unsigned number.
    while (at <= areaSize && areaSize - at >= kXattrEntrySize) {
        const uint8_t* e = area + at;
        // Four zero bytes where an entry would start end the list.
        if (Get32(e) == 0) break;
        const uint32_t nameLength = e[0];
        const uint8_t index = e[1];
        const uint32_t valueOffset = Get16(e + 2);
        const uint32_t valueSize = Get32(e + 8);
        const uint64_t entryEnd = uint64_t(at) + kXattrEntrySize + nameLength;
        if (entryEnd > areaSize) BackupCorrupt(WZT_SITE(1));
        const uint64_t valueStart = uint64_t(valueBase) + valueOffset;
        // A value has to begin after its own entry and end inside the area. The sums are 64-bit,
        // so a huge size cannot wrap around and pass. Entries with an empty value skip the test,
        // as their offset is not used.
        if (valueSize != 0 && (valueStart < entryEnd || valueStart + valueSize > areaSize)) BackupCorrupt(WZT_SITE(2));
        const std::string name = std::string(XattrPrefix(index)) + "." +
                                 std::string(reinterpret_cast<const char*>(e + kXattrEntrySize), nameLength);
        // The limit covers everything gathered in the output so far, so the inline and block lists
        // together still fit the chunkSize announced for this record.
        if (out.size() + 10 + name.size() + valueSize > kRecordLimit) BackupCorrupt(WZT_SITE(3));
        const size_t base = out.size();
        // Each entry becomes a 2-byte name length, a 4-byte value size, 4 bytes left zero, the
        // name and the value. The name "user.ab" with a 3-byte value takes 10 + 7 + 3 = 20 bytes.
        out.resize(base + 10 + name.size() + valueSize, 0);
        Put16(out.data() + base, uint16_t(name.size()));
        Put32(out.data() + base + 2, valueSize);
        std::memcpy(out.data() + base + 10, name.data(), name.size());
        if (valueSize) std::memcpy(out.data() + base + 10 + name.size(), area + valueStart, valueSize);
        // Entries start on 4-byte boundaries: one at 0 with a 5-byte name ends at 21, and the next
        // is read at 24.
        at = uint32_t((entryEnd + 3) & ~uint64_t(3));
    }
}

}  // namespace

ExtfsBackupObject::ExtfsBackupObject(ExtfsDriver& driver, ExtfsInodeRef inode, uint32_t flags)
    : driver_(driver), inode_(std::move(inode)), flags_(flags) {
    // Starting from the end state lets the first Advance step select the attribute word.
    recordType = kRecordEnd;
    Advance();
}

// Uses the same tests as ReadXattrs, so the record is announced just when there is a list to
// parse. Change both together.
bool ExtfsBackupObject::HasXattrs() {
    if (inode_->HasXattrBlock()) return true;
    uint32_t size = 0;
    const uint8_t* area = inode_->GetInlineXattrArea(size);
    return area && size >= 4 && Get32(area) == kXattrMagic;
}

// Moves to the next record in the order attribute word, POSIX, extended attributes, data, times,
// end. A record that does not apply is passed over by going round the loop again with recordType
// already set to it.
void ExtfsBackupObject::Advance() {
    alignment = 1;
    for (;;) {
        switch (recordType) {
        case kRecordEnd:
            recordType = kRecordAttributeWord;
            chunkSize = 4;
            return;
        case kRecordAttributeWord:
            recordType = kRecordPosix;
            chunkSize = kRecordLimit;
            return;
        case kRecordPosix:
            recordType = kRecordXattrs;
            chunkSize = kRecordLimit;
            if (HasXattrs()) return;
            continue;
        case kRecordXattrs:
            recordType = kRecordData;
            if (inode_->GetType() == kModeRegular && inode_->GetSize() != 0 && !(flags_ & kBackupSkipData)) {
                // Room for the larger of the two stream headers on top of the full data limit, so
                // the block count per call does not depend on which header is written.
                chunkSize = kRecordLimit + kSparseHeader;
                alignment = driver_.SectorSize();
                return;
            }
            continue;
        case kRecordData:
            recordType = kRecordTimes;
            chunkSize = 16;
            return;
        default:
            recordType = kRecordEnd;
            chunkSize = 0;
            return;
        }
    }
}

uint32_t ExtfsBackupObject::Read(void* buffer) {
    auto* out = static_cast<uint8_t*>(buffer);
    uint32_t count = 0;
    switch (recordType) {
    case kRecordAttributeWord:
        Put32(out, inode_->IsDirectory() ? 0x10 : 0);
        count = 4;
        break;
    case kRecordPosix:
        count = ReadPosix(out);
        break;
    case kRecordXattrs:
        count = ReadXattrs(out);
        break;
    case kRecordData:
        // Data returns directly because ReadData calls Advance itself once the last block is
        // reached; the shared Advance below would cut the stream off after one piece.
        return ReadData(out);
    case kRecordTimes:
        Put64(out, uint64_t(inode_->GetModificationTime()));
        Put64(out + 8, uint64_t(inode_->GetCreationTime()));
        count = 16;
        break;
    default:
        BackupCorrupt(WZT_SITE(4));
    }
    Advance();
    return count;
}

uint32_t ExtfsBackupObject::ReadPosix(uint8_t* out) {
    const uint32_t kind = ModeToKind(inode_->GetMode());
    std::u16string target;
    uint32_t length = 20;
    if (kind == kKindCharDevice || kind == kKindBlockDevice) length = 28;
    if (kind == kKindSymlink) {
        target = BytesToWide(inode_->ReadLinkTarget());
        // The character count is stored in 16 bits. With a chunkSize of 0x40000 the second term is
        // 131060, so 65534 is the bound that applies, and the longest record is 24 + 131068 =
        // 131092 bytes.
        const size_t most = std::min<size_t>(65534, (chunkSize - 22) / 2 - 1);
        if (target.size() > most) target.resize(most);
        length = uint32_t(24 + 2 * target.size());
    }
    if (length > chunkSize) return 0;
    std::memset(out, 0, length);
    Put32(out, length);
    Put32(out + 4, kind);
    Put32(out + 8, inode_->GetUid());
    Put32(out + 12, inode_->GetGid());
    // The file type bits are dropped here since the kind at byte 4 already carries them.
    Put32(out + 16, inode_->GetMode() & 0xFFF);
    if (length == 28) {
        Put32(out + 20, inode_->GetDeviceMajor());
        Put32(out + 24, inode_->GetDeviceMinor());
    }
    if (kind == kKindSymlink) {
        Put16(out + 20, uint16_t(target.size()));
        std::memcpy(out + 22, target.data(), target.size() * 2);
    }
    return length;
}

uint32_t ExtfsBackupObject::ReadXattrs(uint8_t* out) {
    std::vector<uint8_t> record;
    uint32_t size = 0;
    const uint8_t* area = inode_->GetInlineXattrArea(size);
    // Inline entries follow the 4-byte magic and their value offsets count from the first entry,
    // so the area is passed without the magic and with base 0.
    if (area && size >= 4 && Get32(area) == kXattrMagic) ParseXattrList(area + 4, size - 4, 0, 0, record);
    if (inode_->HasXattrBlock()) {
        CacheBlockRef block = driver_.GetBlock(inode_->GetXattrBlock());
        const uint8_t* data = block.Data();
        const uint32_t blockSize = driver_.GetBlockSize();
        // The block must carry the magic, a nonzero reference count and a block count of 1 before
        // its entries are trusted.
        if (Get32(data) != kXattrMagic || Get32(data + 4) == 0 || Get32(data + 8) != 1) BackupCorrupt(WZT_SITE(5));
        ParseXattrList(data, blockSize, kXattrHeaderSize, 0, record);
    }
    std::memcpy(out, record.data(), record.size());
    return uint32_t(record.size());
}

uint32_t ExtfsBackupObject::ReadData(uint8_t* out) {
    const uint32_t blockSize = driver_.GetBlockSize();
    const uint64_t size = inode_->GetSize();
    const uint64_t total = size / blockSize + (size % blockSize ? 1 : 0);
    uint32_t header = 0;
    // Both are equal at the start and whenever a mapped run has been used up; then a new run is
    // located and gets its own header. Otherwise this call continues the run with data alone.
    if (nextBlock_ == runEnd_) {
        while (nextBlock_ < total) {
            uint64_t run = 0;
            if (inode_->MapBlockRun(nextBlock_, run) != kNoBlock) break;
            nextBlock_ += run;
        }
        nextBlock_ = std::min(nextBlock_, total);
        runEnd_ = nextBlock_;
        // Joins neighbouring mapped pieces even if they lie apart on disk, since a stream
        // describes file positions.
        while (runEnd_ < total) {
            uint64_t run = 0;
            if (inode_->MapBlockRun(runEnd_, run) == kNoBlock) break;
            runEnd_ += run;
        }
        runEnd_ = std::min(runEnd_, total);
        if (nextBlock_ == 0 && runEnd_ == total) {
            header = kPlainHeader;
            std::memset(out, 0, header);
            Put32(out, 1);
            Put64(out + 8, size);
        } else {
            // With 4096-byte blocks, a size of 10000 and a hole in block 0, start is 4096, end is
            // 10000 and the stream length is 5904 + 8, the 8 being the offset field. A file ending
            // in a hole gets a last header with start equal to the size and no data, which keeps
            // its length.
            header = kSparseHeader;
            const uint64_t start = std::min(nextBlock_ * blockSize, size);
            const uint64_t end = std::min(runEnd_ * blockSize, size);
            std::memset(out, 0, header);
            Put32(out, 9);
            Put32(out + 4, 8);
            Put64(out + 8, end - start + 8);
            Put64(out + 20, start);
        }
    }
    const uint64_t oldNext = nextBlock_;
    // Whole blocks are read into the buffer even at the end of the file, so the bound counts
    // blocks: 64 for each call with 4096-byte blocks.
    const uint64_t most = (chunkSize - kSparseHeader) / blockSize;
    uint64_t stored = 0;
    while (nextBlock_ < runEnd_ && stored < most) {
        uint64_t run = 0;
        const uint64_t physical = inode_->MapBlockRun(nextBlock_, run);
        if (physical == kNoBlock) BackupCorrupt(WZT_SITE(6));
        const uint64_t n = std::min({run, runEnd_ - nextBlock_, most - stored});
        driver_.ReadBlocks(out + header + stored * blockSize, physical, n);
        stored += n;
        nextBlock_ += n;
    }
    // Clamping both ends to the size drops the unused tail of the last block: blocks 0 to 2 of a
    // 10000-byte file give 20 + 10000 bytes, not 20 + 12288.
    const uint32_t bytes = uint32_t(header + std::min(nextBlock_ * blockSize, size) - std::min(oldNext * blockSize, size));
    if (nextBlock_ >= total) Advance();
    return bytes;
}

}  // namespace FsDriver::extfs
