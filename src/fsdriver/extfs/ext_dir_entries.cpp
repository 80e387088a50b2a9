// ext2/3/4 directory entries: validation, the linear scan, lookup, the
// search for room, insertion and removal, and a new directory's first block.
#define WZT_SOURCE_ID 0x00F50309

#include <cstring>

#include "fsdriver/extfs/ext_convert.h"
#include "fsdriver/extfs/ext_directory.h"
#include "fsdriver/extfs/ext_mapping.h"

namespace FsDriver::extfs {

namespace {

// Reads and changes the linked records in a directory's blocks. Both walks here fetch a block
// through ReadDirectoryBlock, which keeps one block in current_, check the record with
// ValidateEntry and step on by RecLen. Removal finds its entry with FindEntry, while AddEntry uses
// the same walk to refuse a duplicate and to find room. Entry pointers lead into the block that
// current_ held at the time, so once another block may have been read, the lookup must be repeated
// or a reference to the block kept. AddEntry leaves its record invisible until the caller fills in
// the inode number and name length.
[[noreturn]] void EntryCorrupt(uint32_t site1, uint32_t site2) { RaiseFileError(site1, site2, Common::kErrorCorrupted); }

const char* NameOf(const DirEntryHeader& entry) { return reinterpret_cast<const char*>(&entry) + sizeof(DirEntryHeader); }

// A record with name length 0 can be taken whole; a named one gives up only its tail, and only as
// the last of its block. If the last name has 3 bytes and the new one 5, DirentSize gives 12 and
// 16, so the record must be at least 28 bytes long.
bool EntryHasRoom(const std::string& name, const DirEntryHeader& entry, bool endsBlock, uint32_t blockSize) {
    const uint32_t need = DirentSize(uint32_t(name.size()));
    const uint32_t length = RecLen(entry, blockSize);
    if (entry.nameLen == 0) return length >= need;
    return endsBlock && length >= DirentSize(entry.nameLen) + need;
}

}  // namespace

// Below 64 KiB blocks the stored value is the length itself. Above that the two low bits, spare
// because lengths are multiples of 4, move up to bits 16 and 17: 0x0011 reads as 0x10 plus
// 0x10000, which is 65552.
uint32_t RecLen(const DirEntryHeader& entry, uint32_t blockSize) {
    const uint32_t raw = entry.recLen;
    if (blockSize < 65536) return raw;
    if (raw == 65535 || raw == 0) return 65536;
    return (raw & 65532) | ((raw & 3) << 16);
}

void SetRecLen(DirEntryHeader& entry, uint32_t length, uint32_t blockSize) {
    // 65536 does not fit in 16 bits, so it is stored as the marker that RecLen turns back. A
    // shorter length such as 65524 (65536 - 12) is stored unchanged.
    if (blockSize >= 65536 && length >= 65536) entry.recLen = 65535;
    else entry.recLen = uint16_t((length & 65532) | ((length >> 16) & 3));
}

bool IsDotEntry(const DirEntryHeader& entry) { return entry.nameLen == 1 && NameOf(entry)[0] == '.'; }
bool IsDotDotEntry(const DirEntryHeader& entry) {
    return entry.nameLen == 2 && NameOf(entry)[0] == '.' && NameOf(entry)[1] == '.';
}

// False means a record to pass over; damage raises instead. The length checks come before the
// inode test, so unused records are checked too and a caller can step on by RecLen whatever the
// result.
bool ValidateEntry(const DirEntryHeader& entry, uint32_t offset, uint32_t blockSize, ExtfsDriver& driver,
                   uint32_t directoryIndex, bool skipDots) {
    if (offset % 4 != 0) EntryCorrupt(WZT_SITE(1));
    const uint32_t room = blockSize - offset % blockSize;
    if (room < sizeof(DirEntryHeader)) EntryCorrupt(WZT_SITE(2));
    const uint32_t recLen = RecLen(entry, blockSize);
    // The minimum of 8 makes each step of a walk go forward, and the room limit keeps a record
    // inside its block: at offset 4084 of a 4096-byte block 12 bytes are left, so a length of 16
    // raises.
    if (recLen % 4 != 0 || recLen < uint32_t(entry.nameLen) + 8 || recLen > room) EntryCorrupt(WZT_SITE(3));
    const uint32_t inode = entry.inode;
    if (inode > driver.GetInodeCount()) EntryCorrupt(WZT_SITE(4));
    if (inode == 0) return false;
    if (entry.nameLen == 0) EntryCorrupt(WZT_SITE(5));
    const char* name = NameOf(entry);
    for (uint32_t i = 0; i < entry.nameLen; ++i)
        if (name[i] == 0 || name[i] == '/') EntryCorrupt(WZT_SITE(6));
    // Entries hold inode numbers counted from 1, while the driver and directoryIndex count from 0,
    // hence the - 1 here and the + 1 below.
    const bool excluded = driver.IsInodeExcluded(inode - 1);
    const bool dot = IsDotEntry(entry);
    if (dot && inode != directoryIndex + 1) EntryCorrupt(WZT_SITE(7));
    if (!dot && !IsDotDotEntry(entry)) return !excluded;
    if (entry.fileType != 0 && entry.fileType != 2) EntryCorrupt(WZT_SITE(8));
    // An ordinary entry of an excluded inode is only hidden, but a dot entry leading to one counts
    // as corruption.
    if (excluded) EntryCorrupt(WZT_SITE(9));
    return !skipDots;
}

// The result is the member itself, so a later call for another block changes what an earlier
// caller sees through it. Copy the CacheBlockRef to keep hold of a block.
CacheBlockRef& ExtfsDirectory::ReadDirectoryBlock(uint64_t offset) {
    if (offset >= inode_->GetSize()) EntryCorrupt(WZT_SITE(10));
    const uint32_t blockSize = ext_.GetBlockSize();
    const uint32_t index = uint32_t(offset / blockSize);
    if (!current_ || currentIndex_ != index) {
        current_.Reset();
        // Cleared before the read, so that if MapBlock or GetBlock raises, the old index does not
        // stay behind without its block.
        currentIndex_ = 0xFFFFFFFF;
        current_ = ext_.GetBlock(inode_->MapBlock(index));
        currentIndex_ = index;
    }
    return current_;
}

// On success offset is already past the reported entry, ready for the next call; the entry itself
// starts at offset minus its RecLen.
bool ExtfsDirectory::NextValidEntry(DirEntryHeader*& entry, uint64_t& offset, bool skipDots) {
    const uint32_t blockSize = ext_.GetBlockSize();
    const uint64_t size = inode_->GetSize();
    while (offset < size) {
        CacheBlockRef& block = ReadDirectoryBlock(offset);
        const uint32_t inBlock = uint32_t(offset % blockSize);
        if (blockSize - inBlock < sizeof(DirEntryHeader)) EntryCorrupt(WZT_SITE(11));
        auto* e = reinterpret_cast<DirEntryHeader*>(block.Data() + inBlock);
        const bool report = ValidateEntry(*e, inBlock, blockSize, ext_, inode_->Index(), skipDots);
        offset += RecLen(*e, blockSize);
        if (report) {
            entry = e;
            return true;
        }
    }
    entry = nullptr;
    return false;
}

// On a hit offset is the start of the entry. On a miss it becomes 0, and slot is the first record
// with room, or limit if none had any; AddEntry passes the directory size as limit and so reads
// that as "append a block".
bool ExtfsDirectory::FindEntryOrSlot(const std::string& name, DirEntryHeader*& entry, uint64_t& offset,
                                     uint64_t& slot, uint64_t limit) {
    const uint32_t blockSize = ext_.GetBlockSize();
    const uint64_t size = inode_->GetSize();
    bool haveSlot = false;
    slot = offset;
    // Entries with inode 0 are not reported by the scan but offer room, so
    // the walk here looks at every entry itself.
    while (offset < limit && offset < size) {
        CacheBlockRef& block = ReadDirectoryBlock(offset);
        const uint32_t inBlock = uint32_t(offset % blockSize);
        if (blockSize - inBlock < sizeof(DirEntryHeader)) EntryCorrupt(WZT_SITE(12));
        auto* e = reinterpret_cast<DirEntryHeader*>(block.Data() + inBlock);
        const bool live = ValidateEntry(*e, inBlock, blockSize, ext_, inode_->Index(), false);
        const uint64_t start = offset;
        offset += RecLen(*e, blockSize);
        // offset has already moved past the record, so a multiple of the block size means this
        // record is the last of its block.
        if (!haveSlot && EntryHasRoom(name, *e, offset % blockSize == 0, blockSize)) {
            slot = start;
            haveSlot = true;
        }
        if (live && e->nameLen == name.size() && std::memcmp(NameOf(*e), name.data(), name.size()) == 0) {
            entry = e;
            offset = start;
            return true;
        }
    }
    entry = nullptr;
    offset = 0;
    if (!haveSlot) slot = limit;
    return false;
}

// A nonzero offset is a hint and must be the start of a record. With 4096-byte blocks a hint of
// 8192 searches up to 12288 first; a miss there falls back to a scan from the start, so an
// outdated hint costs time but does not hide the entry.
bool ExtfsDirectory::FindEntry(const std::string& name, DirEntryHeader*& entry, uint64_t& offset) {
    const uint32_t blockSize = ext_.GetBlockSize();
    uint64_t slot = 0;
    if (offset != 0 && offset < inode_->GetSize()) {
        uint64_t start = offset;
        if (FindEntryOrSlot(name, entry, start, slot, (offset / blockSize + 1) * blockSize)) {
            offset = start;
            return true;
        }
    }
    offset = 0;
    return FindEntryOrSlot(name, entry, offset, slot, ~uint64_t(0));
}

void ExtfsDirectory::AddEntry(const std::string& name, uint32_t kind, CacheBlockRef& blockOut, uint64_t& offsetOut) {
    if (name.empty() || name.size() > kMaxNameLength || name == "." || name == "..")
        RaiseFileError(WZT_SITE(13), Common::kErrorCreateFailed);
    const uint32_t blockSize = ext_.GetBlockSize();
    const uint64_t size = inode_->GetSize();
    DirEntryHeader* found = nullptr;
    uint64_t offset = 0;
    uint64_t slot = 0;
    if (FindEntryOrSlot(name, found, offset, slot, size)) RaiseFileError(WZT_SITE(14), Common::kErrorAlreadyExists);
    // The new name goes only into the linear records, so a hashed index would no longer cover
    // every entry.
    inode_->ClearFlags(kInodeFlagIndex);
    DirEntryHeader* fresh = nullptr;
    if (slot >= size) {
        // The size is a whole number of blocks, which the constructor checks, so the division
        // gives the next logical block: 8192 bytes in 4096-byte blocks add block 2, and the size
        // becomes 12288.
        const uint64_t physical = inode_->AllocateBlock(size / blockSize, false);
        current_.Reset();
        currentIndex_ = 0xFFFFFFFF;
        CacheBlockRef block = ext_.GetBlock(physical, true);
        block.PrepareWrite();
        std::memset(block.Data(), 0, blockSize);
        fresh = reinterpret_cast<DirEntryHeader*>(block.Data());
        SetRecLen(*fresh, blockSize, blockSize);
        inode_->SetSizeField(size + blockSize);
        blockOut = block;
        offsetOut = size;
    } else {
        CacheBlockRef block = ReadDirectoryBlock(slot);
        block.PrepareWrite();
        uint64_t o = slot;
        auto* e = reinterpret_cast<DirEntryHeader*>(block.Data() + o % blockSize);
        if (e->nameLen != 0) {
            // The last record shrinks to what its name needs and the rest becomes the new one: at
            // offset 24 with length 4072 and a 3-byte name, 12 bytes stay and the new record
            // starts at 36 with length 4060.
            const uint32_t keep = DirentSize(e->nameLen);
            SetRecLen(*e, keep, blockSize);
            o += keep;
            fresh = reinterpret_cast<DirEntryHeader*>(block.Data() + o % blockSize);
            std::memset(fresh, 0, blockSize - o % blockSize);
            SetRecLen(*fresh, uint32_t(blockSize - o % blockSize), blockSize);
        } else {
            // An unnamed record keeps its length, even if longer than needed, because the next
            // record begins where it ends.
            fresh = e;
        }
        blockOut = block;
        offsetOut = o;
    }
    // With both fields 0 a lookup passes over the record, and if the caller fails before naming
    // it, a later insertion can take it.
    fresh->inode = 0;
    fresh->nameLen = 0;
    fresh->fileType = ext_.HasFiletype() ? KindToEntryType(kind) : 0;
    std::memcpy(reinterpret_cast<char*>(fresh) + sizeof(DirEntryHeader), name.data(), name.size());
    blockOut.MarkDirty();
    const int64_t now = CurrentTimeMillis();
    inode_->SetModificationTime(now);
    inode_->SetAccessTime(now);
}

bool ExtfsDirectory::IsEmptyDirectory() {
    DirEntryHeader* entry = nullptr;
    uint64_t offset = 0;
    return !NextValidEntry(entry, offset, true);
}

void ExtfsDirectory::RemoveEntry(const std::string& name, bool directory) {
    if (name == "." || name == "..") RaiseFileError(WZT_SITE(15), Common::kErrorDeleteFailed);
    DirEntryHeader* entry = nullptr;
    uint64_t offset = 0;
    if (!FindEntry(name, entry, offset)) RaiseFileError(WZT_SITE(16), Common::kErrorOpenFailed);
    if (entry->fileType != 0 && (entry->fileType == 2) != directory) RaiseFileError(WZT_SITE(17), Common::kErrorDeleteFailed);
    ExtfsInodeRef target = ext_.GetInode(entry->inode - 1);
    // This is not the link count, which GetLinkCount returns. Any value but 1 refuses the removal
    // while nothing has been changed yet.
    if (target->ReferenceCountValue() != 1) RaiseFileError(WZT_SITE(18), Common::kErrorAccessDenied);
    if (target->IsDirectory() != directory) RaiseFileError(WZT_SITE(19), Common::kErrorDeleteFailed);
    if (directory) {
        // Only an empty directory goes: its remaining entries would lose
        // their names and their inodes would be orphaned.
        ExtfsDirectory child(ext_, target->Index() == kRootInodeNumber - 1 ? 0 : target->Index());
        if (!child.IsEmptyDirectory()) RaiseFileError(WZT_SITE(20), Common::kErrorDeleteFailed);
    }
    // The child object, which held its own reference to an inode, is gone by now, so the count is
    // tested again just before the change.
    if (target->ReferenceCountValue() != 1) RaiseFileError(WZT_SITE(21), Common::kErrorAccessDenied);
    // The lookups above may have moved the current block: find it again.
    offset = 0;
    if (!FindEntry(name, entry, offset)) RaiseFileError(WZT_SITE(22), Common::kErrorOpenFailed);
    // The entry leaves the disk first, then the inode loses its link (and
    // at none its blocks), then the blocks and the inode number are free:
    // a failure in between leaves an unnamed inode or lost blocks, which a
    // checker gives back, never a name over a freed inode or blocks in use
    // marked free.
    current_.PrepareWrite();
    // Inode 0 hides the record, while its unchanged length still leads the walk to the next one.
    entry->inode = 0;
    current_.MarkDirty();
    ext_.WriteBack();
    ExtfsDriver::FreesAfterWriteBack frees(ext_);
    target->Unlink();
    frees.Finish();
}

// Lays out "." as 12 bytes, the DirentSize of a 1-byte name, and gives ".." the rest of the block,
// 4084 of 4096 bytes. The names follow the 8-byte headers, at 8 and 20. The first insertion then
// splits the ".." record at offset 24.
void ExtfsDirectory::InitDirectoryBlock(ExtfsInode& child) {
    const uint32_t blockSize = ext_.GetBlockSize();
    const uint64_t physical = child.AllocateBlock(0, false);
    CacheBlockRef block = ext_.GetBlock(physical, true);
    block.PrepareWrite();
    std::memset(block.Data(), 0, blockSize);
    const uint8_t type = ext_.HasFiletype() ? 2 : 0;
    auto* dot = reinterpret_cast<DirEntryHeader*>(block.Data());
    dot->inode = child.Index() + 1;
    SetRecLen(*dot, 12, blockSize);
    dot->nameLen = 1;
    dot->fileType = type;
    block.Data()[8] = '.';
    auto* dotdot = reinterpret_cast<DirEntryHeader*>(block.Data() + 12);
    dotdot->inode = inode_->Index() + 1;
    SetRecLen(*dotdot, blockSize - 12, blockSize);
    dotdot->nameLen = 2;
    dotdot->fileType = type;
    block.Data()[20] = '.';
    block.Data()[21] = '.';
    block.MarkDirty();
    child.SetSizeField(blockSize);
}

ExtfsInodeRef ExtfsDirectory::OpenEntryInode(const std::string& name) {
    DirEntryHeader* entry = nullptr;
    uint64_t offset = 0;
    if (!FindEntry(name, entry, offset)) RaiseFileError(WZT_SITE(23), Common::kErrorOpenFailed);
    return ext_.GetInode(entry->inode - 1);
}

}  // namespace FsDriver::extfs
