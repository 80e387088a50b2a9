// ext2/3/4 inode: loading, creation, write-back, link counts, times,
// owner, permissions and device numbers; the inode cache and the
// per-inode path cache.
#define WZT_SOURCE_ID 0x00F50304

#include "fsdriver/extfs/ext_inode.h"

#include <algorithm>
#include <cstring>

#include "fsdriver/extfs/ext_allocator.h"
#include "fsdriver/extfs/ext_convert.h"
#include "fsdriver/extfs/ext_driver.h"
#include "fsdriver/extfs/ext_mapping.h"

namespace FsDriver::extfs {

namespace {

[[noreturn]] void InodeCorrupt(uint32_t site1, uint32_t site2) { RaiseFileError(site1, site2, Common::kErrorCorrupted); }

// The creating constructor applies these masks in turn to the parent's flags. From 0x10081 a
// directory keeps 0x10081, a regular file 0x81 and any other kind 0x80.
constexpr uint32_t kInheritedFlags = 0x1C4FF;
constexpr uint32_t kRegularInheritedFlags = 0xC4FF;
constexpr uint32_t kOtherInheritedFlags = 0xC0;
// What GetLinkCount answers for a directory whose stored count is 1; Unlink compares against it.
constexpr uint32_t kManyLinks = 0xFFFF;

}  // namespace

// ---- references ------------------------------------------------------------------

ExtfsInodeRef::ExtfsInodeRef(ExtfsInode* inode) : inode_(inode) {
    if (inode_) inode_->AddRef();
}

void ExtfsInodeRef::Reset() {
    // The pointer is cleared before the release, because ReleaseReference may delete the inode. A
    // second Reset, or the destructor after one, then finds null and does nothing.
    if (ExtfsInode* inode = std::exchange(inode_, nullptr)) inode->ReleaseReference();
}

// ---- path cache ----------------------------------------------------------------------

CacheBlockRef BlockPathCache::GetLevelBlock(uint32_t level, uint64_t block) {
    if (level >= levels_) InodeCorrupt(WZT_SITE(1));
    if (entries_.size() <= level) entries_.resize(level + 1);
    Level& entry = entries_[level];
    // A hit needs both the same block number and a held reference. The number is stored after
    // GetBlock succeeds, so a failed fetch leaves the level's old pair intact.
    if (entry.block != block || !entry.ref) {
        entry.ref = driver_.GetBlock(block);
        entry.block = block;
    }
    return entry.ref;
}

void BlockPathCache::DropRange(uint64_t first, uint64_t end) {
    for (Level& entry : entries_) {
        // Unused levels hold all ones, which is below no end value, so they never match. A dropped
        // level is fetched anew at its next use.
        if (entry.block >= first && entry.block < end) {
            entry.ref.Reset();
            entry.block = ~uint64_t(0);
        }
    }
}

// ---- inode -------------------------------------------------------------------------

ExtfsInode::ExtfsInode(ExtfsDriver& driver, ExtfsInodeCache& cache, uint32_t index)
    : index_(index), driver_(driver), cache_(cache) {
    uint32_t offset = 0;
    CacheBlockRef block = driver_.LocateInode(index, offset);
    const uint32_t size = driver_.GetInodeSize();
    // The record must lie wholly inside the block returned, or the copy below would read past its
    // end.
    if (block.ByteSize() < uint64_t(offset) + size) InodeCorrupt(WZT_SITE(2));
    raw_.assign(std::max<size_t>(size, sizeof(InodeRecord)), 0);
    std::memcpy(raw_.data(), block.Data() + offset, size);
    // Raised before AttachProcessor, so an inode without links never enters the cache.
    if (GetRaw().linksCount == 0) RaiseFileError(WZT_SITE(3), Common::kErrorOpenFailed);
    AttachProcessor();
}

// Builds the record in memory only; the table slot is written by a later Flush. The link count
// stays 0 until AddLink, so dropping the last reference before that deletes the object, and its
// destructor writes the record unless Discard was called.
ExtfsInode::ExtfsInode(ExtfsDriver& driver, ExtfsInodeCache& cache, uint32_t index, uint32_t kind,
                       uint32_t parentFlags, uint32_t mode, uint32_t major, uint32_t minor)
    : index_(index), driver_(driver), cache_(cache) {
    raw_.assign(std::max<size_t>(driver_.GetInodeSize(), sizeof(InodeRecord)), 0);
    dirty_ = true;
    // On a read-only volume this raises before the inode is entered in the cache. The reference
    // stays valid throughout, as raw_ is not resized again.
    InodeRecord& raw = GetRawForWrite();
    const uint16_t type = KindToMode(kind);
    const uint32_t permissions = mode == 0xF000 ? DefaultPermissions(kind) : mode;
    raw.mode = uint16_t(type | (permissions & 0xFFF));
    uint32_t flags = parentFlags & kInheritedFlags;
    if (kind == kKindRegular) flags &= kRegularInheritedFlags;
    else if (kind != kKindDirectory) flags &= kOtherInheritedFlags;
    if (driver_.HasExtents() && (kind == kKindRegular || kind == kKindDirectory)) flags |= kInodeFlagExtents;
    raw.flags = flags;
    // Has to be set before any time is stored, since GetUsedSize derives from it whether the extra
    // time words exist.
    if (driver_.GetInodeSize() > kInodeBaseSize) raw.extraIsize = uint16_t(driver_.GetNewInodeExtraSize());
    // Must come after raw.flags is final, because the flags choose the processor, and before
    // InitBlockArea, which needs that processor.
    AttachProcessor();
    if (kind == kKindCharDevice || kind == kKindBlockDevice) {
        // Large numbers go into the second word and leave the first at zero, which is how the
        // getters tell the two forms apart. Major 8, minor 300 (0x12C) gives 0x800 | 0x2C |
        // 0x100000 = 0x10082C. In the small form, major 8, minor 1 is 0x801 in the first word.
        if (major > 255 || minor > 255) {
            const Le32 word = Le32::From((major << 8) | (minor & 0xFF) | ((minor & 0xFFF00) << 12));
            std::memcpy(raw.block + 4, &word, 4);
        } else {
            const Le32 word = Le32::From(minor | (major << 8));
            std::memcpy(raw.block, &word, 4);
        }
    } else {
        processor_->InitBlockArea(raw.block);
    }
}

// Sets the dirty mark at the call, not at the change, so call it only when a change follows. The
// time setters call it just for the read-only check and this mark.
InodeRecord& ExtfsInode::GetRawForWrite() {
    if (driver_.IsReadOnly()) RaiseFileError(WZT_SITE(12), Common::kErrorReadOnly);
    dirty_ = true;
    return *reinterpret_cast<InodeRecord*>(raw_.data());
}

void ExtfsInode::AttachProcessor() {
    processor_ = &driver_.GetLocationProcessor(GetRaw().flags);
    pathCache_ = std::make_unique<BlockPathCache>(driver_, processor_->GetPathDepth());
    cache_.Add(this);
}

ExtfsInode::~ExtfsInode() {
    try {
        Flush();
    } catch (const Common::Error& error) {
        // The cache deletes inodes where nobody can hear; the dismount
        // reports what the driver kept.
        driver_.RecordWriteError(error);
    }
    // Runs even when Flush raised an error the handler above took, so that the cache keeps no
    // pointer to a deleted inode.
    cache_.Remove(this);
}

void ExtfsInode::Flush() {
    if (!dirty_) return;
    uint32_t offset = 0;
    CacheBlockRef block = driver_.LocateInode(index_, offset);
    block.PrepareWrite();
    // Copies the volume's inode size, not raw_.size(): for 128-byte inodes raw_ is longer, and the
    // surplus would overwrite the next inode in the block.
    std::memcpy(block.Data() + offset, raw_.data(), driver_.GetInodeSize());
    block.MarkDirty();
    // Cleared only after the copy, so an inode whose block could not be fetched stays dirty and a
    // later Flush tries again.
    dirty_ = false;
}

void ExtfsInode::ReleaseReference() {
    if (Decrement() != 0) return;
    // An inode that still has links stays cached for the next GetInode. After the delete no member
    // may be touched, so this must remain the last statement.
    if (GetRaw().linksCount == 0) delete this;
}

// Base size plus the extra fields in use: extraIsize 32 in a 256-byte inode gives 160. A value
// reaching beyond the inode, such as 200, is ignored and only the 128 base bytes count.
uint32_t ExtfsInode::GetUsedSize() const {
    const uint32_t size = driver_.GetInodeSize();
    if (size == kInodeBaseSize) return kInodeBaseSize;
    const uint32_t used = kInodeBaseSize + GetRaw().extraIsize;
    return used > size ? kInodeBaseSize : used;
}

const uint8_t* ExtfsInode::GetInlineXattrArea(uint32_t& size) const {
    const uint32_t used = GetUsedSize();
    // GetUsedSize never exceeds the inode size, so this cannot wrap. With 160 of 256 bytes used
    // the area is 96 bytes long. The pointer returned goes into raw_ and lives only as long as the
    // inode.
    size = driver_.GetInodeSize() - used;
    return size ? raw_.data() + used : nullptr;
}

void ExtfsInode::SetPermissions(uint32_t mode) {
    InodeRecord& raw = GetRawForWrite();
    raw.mode = uint16_t((raw.mode & kModeTypeMask) | (mode & 0xFFF));
    const int64_t now = CurrentTimeMillis();
    SetChangeTime(now);
    SetAccessTime(now);
}

void ExtfsInode::SetOwner(uint32_t uid, uint32_t gid) {
    InodeRecord& raw = GetRawForWrite();
    // The id is split into two 16-bit halves that GetUid and GetGid join again: 70000 is 0x11170,
    // stored as 0x1170 and 1.
    raw.uidLo = uint16_t(uid);
    raw.uidHigh = uint16_t(uid >> 16);
    raw.gidLo = uint16_t(gid);
    raw.gidHigh = uint16_t(gid >> 16);
    const int64_t now = CurrentTimeMillis();
    SetChangeTime(now);
    SetAccessTime(now);
}

void ExtfsInode::ClearFlags(uint32_t mask) {
    InodeRecord& raw = GetRawForWrite();
    raw.flags = raw.flags & ~mask;
    const int64_t now = CurrentTimeMillis();
    SetChangeTime(now);
    SetAccessTime(now);
}

// A stored 1 is legal for a directory only with the DIR_NLINK bit, where it means the real number
// is no longer counted. Without the bit it is treated as corruption.
uint32_t ExtfsInode::GetLinkCount() const {
    const uint32_t count = GetRaw().linksCount;
    if (IsDirectory() && count == 1) {
        if (driver_.GetRoCompatWord() & kRoCompatDirNlink) return kManyLinks;
        InodeCorrupt(WZT_SITE(4));
    }
    return count;
}

bool ExtfsInode::IsLinkCountFull() const {
    const uint32_t max = driver_.GetMaxLinkCount();
    const uint32_t count = GetRaw().linksCount;
    const bool manyLinks = (driver_.GetRoCompatWord() & kRoCompatDirNlink) || driver_.Kind() == kVolumeExt4;
    // Same threshold as in AddLink: with a maximum of 65000, a directory at 64999 can still switch
    // to the uncounted state. This test only asks and does not set the feature bit.
    if (IsDirectory() && count != 1 && count >= max - 1 && manyLinks) return false;
    return count >= max;
}

void ExtfsInode::AddLink() {
    const uint32_t max = driver_.GetMaxLinkCount();
    uint32_t count = GetRaw().linksCount;
    const bool dirNlink = driver_.GetRoCompatWord() & kRoCompatDirNlink;
    // With a maximum of 65000, a directory at 64999 switches to the stored count 1.
    // EnsureRoCompatBit stands last so that it is called only when the switch is due. If it
    // refuses, the branch below still counts to 65000 and raises at the next link.
    if (IsDirectory() && count != 1 && count >= max - 1 && driver_.EnsureRoCompatBit(kRoCompatDirNlink)) {
        GetRawForWrite().linksCount = 1;
        count = 1;
    } else {
        if (count >= max) RaiseFileError(WZT_SITE(5), Common::kErrorCreateFailed);
        const bool fresh = count == 0;
        if (IsDirectory()) {
            // A new directory starts at 2, for its entry in the parent and its own "." entry. One
            // at 1 stays there, since its links are no longer counted.
            if (count == 0) count = 2;
            else if (count == 1) {
                if (!dirNlink) InodeCorrupt(WZT_SITE(6));
            } else {
                ++count;
            }
        } else {
            ++count;
        }
        GetRawForWrite().linksCount = uint16_t(count);
        const int64_t now = CurrentTimeMillis();
        // The first link completes a new inode: the constructor leaves its times at zero, and a
        // deletion time must not remain on an inode in use.
        if (fresh) {
            GetRawForWrite().dtime = 0;
            SetModificationTime(now);
            SetCreationTime(now);
            SetAccessTime(now);
        }
    }
    SetChangeTime(CurrentTimeMillis());
}

// Reverses AddLink: a directory at 2 falls straight to 0, as its parent entry and its "." vanish
// together. One at 1 stays at 1, because the true number is unknown; Unlink finishes that case.
void ExtfsInode::DropLink() {
    uint32_t count = GetRaw().linksCount;
    if (count == 0) InodeCorrupt(WZT_SITE(7));
    if (IsDirectory()) {
        if (count == 2) count = 0;
        else if (count == 1) {
            if (!(driver_.GetRoCompatWord() & kRoCompatDirNlink)) InodeCorrupt(WZT_SITE(8));
        } else {
            --count;
        }
    } else {
        --count;
    }
    GetRawForWrite().linksCount = uint16_t(count);
    SetChangeTime(CurrentTimeMillis());
}

void ExtfsInode::Unlink() {
    const uint32_t count = GetLinkCount();
    // A directory with more than 2 links still holds subdirectories, so it is refused before
    // anything changes. A count of "many" says nothing about them and passes; emptiness is not
    // tested here.
    if (IsDirectory() && count != 2 && count != kManyLinks) RaiseFileError(WZT_SITE(9), Common::kErrorDeleteFailed);
    DropLink();
    // DropLink leaves an uncounted directory at 1, so the count is brought to 0 here. Otherwise
    // the next line would return and its blocks and number would never be freed.
    if (IsDirectory() && GetRaw().linksCount == 1) GetRawForWrite().linksCount = 0;
    if (GetRaw().linksCount > 0) return;
    // The blocks are freed while the inode still owns its number, which goes back to the allocator
    // last. The object itself lives on until its last reference is released, and its destructor
    // then writes the final record.
    SetSize(0);
    // The deletion time is the present, as the kernel stamps it: e2fsck
    // takes a zero or small value for an inode on the orphan list.
    GetRawForWrite().dtime = MillisToSeconds(CurrentTimeMillis());
    driver_.GetInodeAllocator().Free(index_, ModeToKind(GetMode()));
}

namespace {

struct TimeField {
    size_t seconds;
    size_t extra;
    uint32_t needs;   // used size that covers the extra word
};
// Each limit is the offset just behind the extra word: mtimeExtra begins at 136, so 140 bytes must
// be in use. An inode using 136 bytes therefore has an extra word for ctime only.
constexpr TimeField kMtimeField{offsetof(InodeRecord, mtime), offsetof(InodeRecord, mtimeExtra), 140};
constexpr TimeField kCtimeField{offsetof(InodeRecord, ctime), offsetof(InodeRecord, ctimeExtra), 136};
constexpr TimeField kAtimeField{offsetof(InodeRecord, atime), offsetof(InodeRecord, atimeExtra), 144};
constexpr TimeField kCrtimeField{offsetof(InodeRecord, crtime), offsetof(InodeRecord, crtimeExtra), 152};

uint32_t LoadLe32(const uint8_t* p) {
    Le32 v;
    std::memcpy(&v, p, 4);
    return v;
}
void StoreLe32(uint8_t* p, uint32_t value) {
    const Le32 v = Le32::From(value);
    std::memcpy(p, &v, 4);
}

int64_t ReadTime(const uint8_t* raw, uint32_t used, const TimeField& field) {
    // An extra word outside the used size is taken as zero, since those bytes may belong to the
    // extended attributes.
    const uint32_t extra = used >= field.needs ? LoadLe32(raw + field.extra) : 0;
    return ExtTimeToMillis(LoadLe32(raw + field.seconds), extra);
}

void WriteTime(uint8_t* raw, uint32_t used, const TimeField& field, int64_t millis) {
    uint32_t seconds = 0, extra = 0;
    MillisToExtTime(millis, seconds, extra);
    // Writing the extra word here would damage the attribute area that starts at the used size.
    if (used < field.needs) {
        // Without an extra word only seconds in the signed 32-bit range
        // fit; the field keeps the whole seconds toward zero.
        StoreLe32(raw + field.seconds, MillisToSeconds(millis));
        return;
    }
    StoreLe32(raw + field.seconds, seconds);
    StoreLe32(raw + field.extra, extra);
}

}  // namespace

int64_t ExtfsInode::GetModificationTime() const { return ReadTime(raw_.data(), GetUsedSize(), kMtimeField); }
int64_t ExtfsInode::GetChangeTime() const { return ReadTime(raw_.data(), GetUsedSize(), kCtimeField); }
int64_t ExtfsInode::GetAccessTime() const { return ReadTime(raw_.data(), GetUsedSize(), kAtimeField); }
int64_t ExtfsInode::GetCreationTime() const {
    // Unlike the other three times, creation time has even its seconds beyond the 128 base bytes,
    // so a small inode has none and 0 is returned.
    if (GetUsedSize() < kCrtimeField.needs) return 0;
    return ReadTime(raw_.data(), GetUsedSize(), kCrtimeField);
}
void ExtfsInode::SetModificationTime(int64_t millis) {
    GetRawForWrite();
    WriteTime(raw_.data(), GetUsedSize(), kMtimeField, millis);
}
void ExtfsInode::SetChangeTime(int64_t millis) {
    GetRawForWrite();
    WriteTime(raw_.data(), GetUsedSize(), kCtimeField, millis);
}
void ExtfsInode::SetAccessTime(int64_t millis) {
    GetRawForWrite();
    WriteTime(raw_.data(), GetUsedSize(), kAtimeField, millis);
}
void ExtfsInode::SetCreationTime(int64_t millis) {
    // Tested before GetRawForWrite, so an inode without the field is neither marked dirty nor
    // refused on a read-only volume.
    if (GetUsedSize() < kCrtimeField.needs) return;
    GetRawForWrite();
    WriteTime(raw_.data(), GetUsedSize(), kCrtimeField, millis);
}

uint32_t ExtfsInode::GetDeviceMajor() const {
    if (GetType() != kModeCharDevice && GetType() != kModeBlockDevice) return 0;
    const uint32_t old = LoadLe32(GetRaw().block);
    // A nonzero first word is the small form: 0x801 gives major 8. Otherwise the second word is
    // read, where 0x10082C also gives 8.
    if (old != 0) return (old >> 8) & 0xFF;
    return (LoadLe32(GetRaw().block + 4) >> 8) & 0xFFF;
}

uint32_t ExtfsInode::GetDeviceMinor() const {
    if (GetType() != kModeCharDevice && GetType() != kModeBlockDevice) return 0;
    const uint32_t old = LoadLe32(GetRaw().block);
    if (old != 0) return old & 0xFF;
    const uint32_t word = LoadLe32(GetRaw().block + 4);
    // Joins the two parts of the minor: 0x10082C gives 0x100 from the upper bits and 0x2C from the
    // low byte, together 300.
    return ((word >> 12) & 0xFFF00) | (word & 0xFF);
}

// ---- cache ---------------------------------------------------------------------------

ExtfsInodeCache::~ExtfsInodeCache() {
    try {
        Clear();
    } catch (const Common::Error& error) {
        driver_.RecordWriteError(error);
    }
}

// Ends because each inode's destructor calls Remove, which takes it off the front of the list.
// References are not looked at, so no ExtfsInodeRef may outlive this call.
void ExtfsInodeCache::Clear() {
    while (ExtfsInode* inode = lru_.First()) delete inode;
}

ExtfsInodeRef ExtfsInodeCache::GetInode(uint32_t index) {
    if (index >= driver_.GetInodeCount()) InodeCorrupt(WZT_SITE(10));
    auto found = map_.find(index);
    if (found != map_.end()) {
        // Hits move to the back, which keeps the least recently used inode at the front, where
        // eviction starts.
        lru_.MoveToBack(found->second);
        return ExtfsInodeRef(found->second);
    }
    // count_ includes referenced inodes, which the walk passes over, so the cache grows past 32
    // when all are in use. At 32, with the first two referenced, the third is deleted, the count
    // falls to 31 and the walk stops.
    if (count_ >= kKeepUnreferenced) {
        for (ExtfsInode* inode = lru_.First(); inode && count_ >= kKeepUnreferenced;) {
            // Fetched before the delete, which unlinks the node and frees it.
            ExtfsInode* next = LRUList<ExtfsInode>::NextOf(inode);
            if (!inode->IsReferenced()) delete inode;
            inode = next;
        }
    }
    // The constructor enters the inode into the cache as its last step, so
    // a failed load leaves nothing behind.
    return ExtfsInodeRef(new ExtfsInode(driver_, *this, index));
}

ExtfsInodeRef ExtfsInodeCache::CreateInode(uint32_t index, uint32_t kind, uint32_t parentFlags, uint32_t mode,
                                           uint32_t major, uint32_t minor) {
    // A second object for a cached index would hold its own copy of the record, and whichever was
    // written last would win.
    if (index >= driver_.GetInodeCount() || map_.count(index)) InodeCorrupt(WZT_SITE(11));
    auto* inode = new ExtfsInode(driver_, *this, index, kind, parentFlags, mode, major, minor);
    return ExtfsInodeRef(inode);
}

void ExtfsInodeCache::Add(ExtfsInode* inode) {
    lru_.PushBack(inode);
    map_[inode->Index()] = inode;
    ++count_;
}

void ExtfsInodeCache::Remove(ExtfsInode* inode) {
    // Makes the call harmless for an inode that is not listed, so count_ drops only for one that
    // Add counted.
    if (!lru_.Contains(inode)) return;
    lru_.Unlink(inode);
    map_.erase(inode->Index());
    --count_;
}

void ExtfsInodeCache::FlushAll() {
    // Writes the records into their cache blocks and keeps every inode loaded. An error ends the
    // walk, and the inodes after it stay dirty.
    for (ExtfsInode* inode = lru_.First(); inode; inode = LRUList<ExtfsInode>::NextOf(inode)) inode->Flush();
}

}  // namespace FsDriver::extfs
