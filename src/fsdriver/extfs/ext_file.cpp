// ext2/3/4 directory iterators and the open regular file.
#define WZT_SOURCE_ID 0x00F5030B

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "file/file_object.h"
#include "fsdriver/extfs/ext_backup.h"
#include "fsdriver/extfs/ext_convert.h"
#include "fsdriver/extfs/ext_directory.h"
#include "fsdriver/extfs/ext_mapping.h"

namespace FsDriver::extfs {

// ---- iterators --------------------------------------------------------------------

ExtfsBaseIterator::ExtfsBaseIterator(ExtfsDirectory& directory, const DirEntryHeader& entry, uint32_t blockIndex)
    : driver_(directory.Ext()), directory_(&directory), directoryId_(directory.Id()) {
    Snapshot(entry, blockIndex);
}

// Copies the entry's name and the inode's attributes into the iterator, so its getters answer from
// members and need neither the directory block nor the inode. The values stay as they were at this
// moment until the next Snapshot.
void ExtfsBaseIterator::Snapshot(const DirEntryHeader& entry, uint32_t blockIndex) {
    // Inode numbers on disk start at 1, file ids at 0. The entry must have a nonzero inode, or the
    // subtraction would wrap around.
    fileId_ = uint32_t(entry.inode) - 1;
    blockIndex_ = blockIndex;
    // The name follows the fixed header directly and has no terminator, so its length comes from
    // the entry.
    bytes_.assign(reinterpret_cast<const char*>(&entry) + sizeof(DirEntryHeader), entry.nameLen);
    name_ = BytesToWide(bytes_);
    ExtfsInodeRef inode = driver_.GetInode(fileId_);
    mode_ = inode->GetMode();
    target_.clear();
    if (inode->GetType() == kModeSymlink) target_ = BytesToWide(inode->ReadLinkTarget());
    size_ = inode->GetSize();
    allocated_ = inode->GetAllocatedBytes();
    mtime_ = inode->GetModificationTime();
    ctime_ = inode->GetChangeTime();
    crtime_ = inode->GetCreationTime();
    atime_ = inode->GetAccessTime();
    links_ = inode->GetLinkCount();
    uid_ = inode->GetUid();
    gid_ = inode->GetGid();
    major_ = inode->GetDeviceMajor();
    minor_ = inode->GetDeviceMinor();
    firstSector_ = inode->GetFirstDataSector();
}

// The base holds a single snapshot and has no position to advance from; ExtfsIterator supplies the
// real step.
bool ExtfsBaseIterator::Next() { RaiseFileError(WZT_SITE(1), Common::kErrorNotSupported); }

file_identifier* ExtfsBaseIterator::GetIdentifier() {
    // The extra data is the block index in 4 bytes, low byte first, then the raw name bytes, then
    // 4 zero bytes. A name of 5 bytes gives 13 in all. The raw bytes go along because the wide
    // name is a converted form.
    std::vector<uint8_t> extra(bytes_.size() + 8, 0);
    for (int i = 0; i < 4; ++i) extra[i] = uint8_t(blockIndex_ >> (8 * i));
    std::memcpy(extra.data() + 4, bytes_.data(), bytes_.size());
    return new the_identifier(name_.c_str(), extra.data(), extra.size());
}

uint32_t ExtfsBaseIterator::GetKind() { return ModeToKind(mode_); }

ExtfsIterator::ExtfsIterator(ExtfsDirectory& directory, const DirEntryHeader& entry, uint64_t position)
    : ExtfsBaseIterator(directory, entry, uint32_t(position / directory.Ext().GetBlockSize())),
      inode_(directory.InodeRef()),
      position_(position),
      blockSize_(directory.Ext().GetBlockSize()),
      block_(blockSize_) {
    // Keeps a private copy of the directory block, so the walk holds no cache reference between
    // calls. Changes made to the same block in the meantime are not seen by this iterator.
    CacheBlockRef block = driver_.GetBlock(inode_->MapBlock(position_ / blockSize_));
    std::memcpy(block_.data(), block.Data(), blockSize_);
}

bool ExtfsIterator::Next() {
    for (;;) {
        const auto& current = *reinterpret_cast<const DirEntryHeader*>(block_.data() + position_ % blockSize_);
        const uint32_t length = RecLen(current, blockSize_);
        const uint64_t next = position_ + length;
        // A record length of 0 would keep the walk on the same entry for good, so it ends the
        // listing like the end of the directory does. With the position at the size, a further
        // call returns false again.
        if (next >= inode_->GetSize() || length == 0) {
            position_ = inode_->GetSize();
            return false;
        }
        // In 4096-byte blocks, an entry at 4084 with length 12 leads to 4096, which is offset 0 of
        // block 1. The copy must be replaced before the position is used to read from it.
        if (next / blockSize_ != position_ / blockSize_) {
            CacheBlockRef block = driver_.GetBlock(inode_->MapBlock(next / blockSize_));
            std::memcpy(block_.data(), block.Data(), blockSize_);
        }
        position_ = next;
        const auto& entry = *reinterpret_cast<const DirEntryHeader*>(block_.data() + position_ % blockSize_);
        const uint32_t inBlock = uint32_t(position_ % blockSize_);
        if (blockSize_ - inBlock < sizeof(DirEntryHeader)) RaiseFileError(WZT_SITE(2), Common::kErrorCorrupted);
        // The position has already moved, so an entry turned down here is passed over by its own
        // record length in the next round.
        if (!ValidateEntry(entry, inBlock, blockSize_, driver_, inode_->Index(), true)) continue;
        Snapshot(entry, uint32_t(position_ / blockSize_));
        return true;
    }
}

// ---- file --------------------------------------------------------------------------------

ExtfsFile::ExtfsFile(ExtfsDriver& driver, ExtfsInodeRef inode) : inode_(std::move(inode)), driver_(driver) {
    // Tests the member, as the parameter has been moved from by now.
    if (inode_->GetType() != kModeRegular) RaiseFileError(WZT_SITE(3), Common::kErrorCorrupted);
}

ExtfsFile::~ExtfsFile() = default;

uint64_t ExtfsFile::GetSectorOfOffset(uint64_t offset) {
    const uint32_t blockSize = driver_.GetBlockSize();
    const uint64_t physical = inode_->MapBlock(offset / blockSize);
    // A hole has no sector: the caller must not write through one.
    if (physical == kNoBlock) RaiseFileError(WZT_SITE(4), Common::kErrorSeekFailed);
    // With 4096-byte blocks and 512-byte sectors, offset 5000 lies in block 1 at byte 904, which
    // is sector 1 of the 8 that make up that block.
    return physical * driver_.SectorsPerBlock() + (offset % blockSize) / driver_.SectorSize();
}

void ExtfsFile::Read(void* buffer, int64_t offsetSigned, uint32_t count, uint32_t& done) {
    const uint64_t size = inode_->GetSize();
    uint64_t offset = uint64_t(offsetSigned);
    // A read at or past the end is not an error: it returns with done untouched. Bytes are added
    // to done as they arrive, so the caller has to set it to zero first.
    if (count == 0 || offsetSigned < 0 || offset >= size) return;
    uint64_t remaining = std::min<uint64_t>(count, size - offset);
    auto* out = static_cast<uint8_t*>(buffer);
    const uint32_t blockSize = driver_.GetBlockSize();
    uint64_t run = 0;
    uint64_t physical = kNoBlock;
    while (remaining) {
        const uint64_t logical = offset / blockSize;
        // The map is asked once per run and not once per block; run holds how many blocks from
        // here on share the answer, be it a stretch of disk or a hole.
        if (run == 0) physical = inode_->MapBlockRun(logical, run);
        const uint32_t inBlock = uint32_t(offset % blockSize);
        uint64_t piece;
        uint64_t blocks;
        // With 4096-byte blocks, 10000 bytes from offset 1000 are read as 3096 to the end of block
        // 0, the whole of block 1, and 2808 from block 2. Partial blocks go through the cache,
        // whole ones straight into the caller's buffer.
        if (inBlock != 0 || remaining < blockSize) {
            piece = std::min<uint64_t>(remaining, blockSize - inBlock);
            blocks = 1;
            if (physical == kNoBlock) {
                std::memset(out, 0, size_t(piece));
            } else {
                CacheBlockRef block = driver_.GetBlock(physical);
                std::memcpy(out, block.Data() + inBlock, size_t(piece));
            }
        } else {
            blocks = std::min<uint64_t>(run, remaining / blockSize);
            piece = blocks * blockSize;
            if (physical == kNoBlock) std::memset(out, 0, size_t(piece));
            else driver_.ReadBlocks(out, physical, blocks);
        }
        out += piece;
        offset += piece;
        remaining -= piece;
        done += uint32_t(piece);
        // A piece ends on a block boundary or ends the request, so the run can be counted down in
        // whole blocks.
        run -= std::min(run, blocks);
        // In a hole the marker has to stay as it is; adding to it would turn it into an ordinary
        // block number for the rest of the run.
        if (physical != kNoBlock) physical += blocks;
    }
}

void ExtfsFile::Write(const void* buffer, int64_t offsetSigned, uint32_t count, uint32_t& done) {
    if (offsetSigned < 0) RaiseFileError(WZT_SITE(5), Common::kErrorSeekFailed);
    uint64_t offset = uint64_t(offsetSigned);
    uint64_t remaining = count;
    const auto* in = static_cast<const uint8_t*>(buffer);
    const uint32_t blockSize = driver_.GetBlockSize();
    uint64_t run = 0;
    uint64_t physical = kNoBlock;
    // Blocks just taken for a hole hold stale bytes: a partial write into
    // one zero-fills the rest of it, as the hole read before.
    bool freshRun = false;
    while (remaining) {
        const uint64_t logical = offset / blockSize;
        const uint32_t inBlock = uint32_t(offset % blockSize);
        if (run == 0) {
            physical = inode_->MapBlockRun(logical, run);
            freshRun = false;
            if (physical == kNoBlock) {
                // Rounds up over the offset in the first block: 4000 bytes at byte 100 of a
                // 4096-byte block touch 2 blocks. AllocateRun reports in run how many it mapped,
                // and the loop asks again for the rest.
                const uint64_t want = (remaining + inBlock + blockSize - 1) / blockSize;
                physical = inode_->AllocateRun(logical, want, run, false);
                // Without a block the loop ends and no error is raised here; done then tells the
                // caller how much was written.
                if (run == 0 || physical == kNoBlock) break;
                freshRun = true;
            }
        }
        uint64_t piece;
        uint64_t blocks;
        if (inBlock != 0 || remaining < blockSize) {
            piece = std::min<uint64_t>(remaining, blockSize - inBlock);
            blocks = 1;
            const uint64_t size = inode_->GetSize();
            const uint64_t blockStart = logical * blockSize;
            // A block that starts at or past the end of the file has no valid bytes either, so it
            // is treated like a newly taken one.
            const bool fresh = freshRun || blockStart >= size;
            CacheBlockRef block = driver_.GetBlock(physical, fresh);
            block.PrepareWrite();
            // The bytes behind the old end are cleared as well, since the write may begin beyond
            // them. With a size of 1000 and a write at 3000, bytes 1000 to 2999 have to read as
            // zeros once the size covers them.
            if (fresh) std::memset(block.Data(), 0, blockSize);
            else if (size - blockStart < blockSize) std::memset(block.Data() + (size - blockStart), 0, size_t(blockSize - (size - blockStart)));
            std::memcpy(block.Data() + inBlock, in, size_t(piece));
            block.MarkDirty();
        } else {
            blocks = std::min<uint64_t>(run, remaining / blockSize);
            piece = blocks * blockSize;
            driver_.WriteBlocks(in, physical, blocks);
        }
        in += piece;
        offset += piece;
        remaining -= piece;
        done += uint32_t(piece);
        run -= std::min(run, blocks);
        physical += blocks;
        // The size follows the data piece by piece, so a write that stops early leaves it at the
        // last byte actually handed over. Writes inside the file leave it alone.
        if (offset > inode_->GetSize()) inode_->SetSizeField(offset);
    }
    if (done) modified_ = true;
}

void ExtfsFile::SetSize(int64_t size) {
    // Set up before the size changes and finished after it, so Finish is not reached if SetSize
    // raises an error.
    ExtfsDriver::FreesAfterWriteBack frees(driver_);
    inode_->SetSize(uint64_t(size));
    frees.Finish();
}

void ExtfsFile::SetTimes(int64_t write, int64_t creation, int64_t access) {
    inode_->SetModificationTime(write);
    inode_->SetCreationTime(creation);
    inode_->SetAccessTime(access);
}

void ExtfsFile::Flush() {
    if (modified_) {
        // The times are set before the dirty check below, so that they go out with this same
        // flush. The creation time is left alone.
        modified_ = false;
        const int64_t now = CurrentTimeMillis();
        inode_->SetModificationTime(now);
        inode_->SetAccessTime(now);
    }
    // The data, the blocks that map it and the bitmaps that hold them are
    // on the disk before the inode with the new size and map: a failure in
    // between leaves the file as it was, never a size over blocks whose
    // bytes did not arrive.
    if (inode_->IsDirty()) driver_.FlushBlocksOnce();
    inode_->Flush();
}

void* ExtfsFile::GetAllocationMap(uint64_t offset, uint64_t length) {
    const uint64_t size = inode_->GetSize();
    if (offset >= size) RaiseFileError(WZT_SITE(6), Common::kErrorSeekFailed);
    // Cuts the request to the file's end. The size exceeds the offset here, so the length becomes
    // 0 only if the caller asked for 0, and the answer is then an empty list.
    length = std::min(length, size - offset);
    const uint32_t blockSize = driver_.GetBlockSize();
    struct Range {
        uint64_t start, length;
    };
    std::vector<Range> ranges;
    if (length > 0) {
        const uint64_t lastBlock = (offset + length - 1) / blockSize;
        for (uint64_t logical = offset / blockSize; logical <= lastBlock;) {
            uint64_t run = 0;
            const uint64_t physical = inode_->MapBlockRun(logical, run);
            // A run may reach past the last block asked for, and a hole may reach far beyond the
            // file, so it is cut to the request.
            run = std::min(run, lastBlock + 1 - logical);
            if (physical != kNoBlock) {
                // Ranges are in bytes of the file and cut to the request, though the map works in
                // blocks. Two runs that adjoin in the file become one range even if they lie apart
                // on disk; holes are left out.
                const uint64_t start = std::max(logical * blockSize, offset);
                const uint64_t end = std::min((logical + run) * blockSize, offset + length);
                if (!ranges.empty() && ranges.back().start + ranges.back().length == start)
                    ranges.back().length += end - start;
                else
                    ranges.push_back({start, end - start});
            }
            logical += run;
        }
    }
    // The caller frees the list with free(), as every allocated-ranges answer.
    auto* result = static_cast<uint8_t*>(std::malloc(8 + 16 * ranges.size()));
    if (!result) RaiseFileError(WZT_SITE(7), Common::kErrorNoMemory);
    const uint32_t n = uint32_t(ranges.size());
    std::memcpy(result, &n, 4);
    std::memset(result + 4, 0, 4);
    for (size_t i = 0; i < ranges.size(); ++i) {
        std::memcpy(result + 8 + 16 * i, &ranges[i].start, 8);
        std::memcpy(result + 16 + 16 * i, &ranges[i].length, 8);
    }
    return result;
}

std::unique_ptr<BackupObject> ExtfsFile::CreateBackupObject(uint32_t kind) {
    // The backup object is given the inode reference this file uses, so both work on the same
    // inode.
    return std::make_unique<ExtfsBackupObject>(driver_, inode_, kind);
}

}  // namespace FsDriver::extfs
