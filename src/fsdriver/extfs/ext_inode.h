// The in-memory inode of an ext volume, the counted reference callers hold,
// the per-inode cache of the blocks on the way to a data block, and the
// driver's cache of loaded inodes (at most 32 unreferenced ones stay).
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "fsdriver/driver.h"
#include "fsdriver/extfs/ext_layout.h"
#include "fsdriver/refcount.h"

namespace FsDriver::extfs {

class ExtfsDriver;
class ExtfsInode;
class ExtfsInodeCache;
class InodeLocationProcessor;

// A counted reference to a loaded inode; the last release of an inode that
// has no links left deletes it.
class ExtfsInodeRef {
public:
    ExtfsInodeRef() = default;
    explicit ExtfsInodeRef(ExtfsInode* inode);
    ExtfsInodeRef(const ExtfsInodeRef& other) : ExtfsInodeRef(other.inode_) {}
    ExtfsInodeRef(ExtfsInodeRef&& other) noexcept : inode_(other.inode_) { other.inode_ = nullptr; }
    ExtfsInodeRef& operator=(ExtfsInodeRef other) noexcept {
        std::swap(inode_, other.inode_);
        return *this;
    }
    ~ExtfsInodeRef() { Reset(); }
    void Reset();
    ExtfsInode* Get() const { return inode_; }
    ExtfsInode* operator->() const { return inode_; }
    ExtfsInode& operator*() const { return *inode_; }
    explicit operator bool() const { return inode_ != nullptr; }

private:
    ExtfsInode* inode_ = nullptr;
};

// One cached block per level of an inode's block map or extent tree.
class BlockPathCache {
public:
    BlockPathCache(ExtfsDriver& driver, uint32_t levels) : driver_(driver), levels_(levels) {}
    // Raises 0x4000D for a level at or beyond the level count.
    CacheBlockRef GetLevelBlock(uint32_t level, uint64_t block);
    // Forgets every level whose block lies in [first, end).
    void DropRange(uint64_t first, uint64_t end);

private:
    struct Level {
        CacheBlockRef ref;
        uint64_t block = ~uint64_t(0);
    };
    ExtfsDriver& driver_;
    uint32_t levels_;
    std::vector<Level> entries_;
};

class ExtfsInode : public ReferenceCount, public LRUNode<ExtfsInode> {
public:
    // Loads inode `index` (number index + 1); 0x40007 when it has no links,
    // 0x4000D when it cannot be located.
    ExtfsInode(ExtfsDriver& driver, ExtfsInodeCache& cache, uint32_t index);
    // A new inode of `kind` (no links, no times yet); mode 0xF000 means the
    // kind's default permissions.
    ExtfsInode(ExtfsDriver& driver, ExtfsInodeCache& cache, uint32_t index, uint32_t kind, uint32_t parentFlags,
               uint32_t mode, uint32_t major, uint32_t minor);
    ~ExtfsInode() override;

    uint32_t Index() const { return index_; }
    ExtfsDriver& Driver() const { return driver_; }
    void Flush();
    // Drops one reference; an unreferenced inode without links goes at once.
    void ReleaseReference();

    const InodeRecord& GetRaw() const { return *reinterpret_cast<const InodeRecord*>(raw_.data()); }
    // Raises 0x4000C on a read-only volume before anything changes.
    InodeRecord& GetRawForWrite();
    bool IsDirty() const { return dirty_; }
    // Forgets unwritten changes: a new inode that never got a link leaves
    // its slot in the inode table as it was.
    void Discard() { dirty_ = false; }
    uint16_t GetMode() const { return GetRaw().mode; }
    uint16_t GetType() const { return GetMode() & kModeTypeMask; }
    bool IsDirectory() const { return GetType() == kModeDirectory; }
    uint32_t GetFlags() const { return GetRaw().flags; }
    uint32_t GetUid() const { return uint32_t(GetRaw().uidLo) | uint32_t(GetRaw().uidHigh) << 16; }
    uint32_t GetGid() const { return uint32_t(GetRaw().gidLo) | uint32_t(GetRaw().gidHigh) << 16; }
    void SetPermissions(uint32_t mode);
    void SetOwner(uint32_t uid, uint32_t gid);
    void ClearFlags(uint32_t mask);
    uint32_t GetUsedSize() const;
    // The in-inode extended-attribute area behind the used size.
    const uint8_t* GetInlineXattrArea(uint32_t& size) const;

    // Link counts; a directory at 1 is "many links" with DIR_NLINK (0xFFFF).
    uint32_t GetLinkCount() const;
    void AddLink();
    // Whether AddLink would refuse: a count at the volume's maximum (a
    // directory on a volume that can count its links as "many" never is).
    bool IsLinkCountFull() const;
    void DropLink();
    // The last step of removing an entry: at no links the data goes and
    // the inode number returns to the allocator.
    void Unlink();

    int64_t GetModificationTime() const;
    int64_t GetChangeTime() const;
    int64_t GetAccessTime() const;
    int64_t GetCreationTime() const;
    void SetModificationTime(int64_t millis);
    void SetChangeTime(int64_t millis);
    void SetAccessTime(int64_t millis);
    void SetCreationTime(int64_t millis);

    uint32_t GetDeviceMajor() const;
    uint32_t GetDeviceMinor() const;

    // ---- data -------------------------------------------------------------------
    uint64_t GetSize() const;
    void SetSizeField(uint64_t size);
    // Changes the size: growing zero-fills, shrinking frees blocks.
    void SetSize(uint64_t size);
    uint64_t GetBlockCount() const;
    void SetBlockCount(uint64_t blocks);
    uint64_t GetAllocatedBytes() const;
    bool HasXattrBlock() const;
    uint64_t GetXattrBlock() const;
    bool HasDataBlocks() const;
    uint64_t GetFirstDataSector() const;
    // Physical block of a logical one (all ones for a hole or an unwritten
    // block) and the blocks that follow it in the same state.
    uint64_t MapBlockRun(uint64_t logical, uint64_t& run);
    uint64_t MapBlock(uint64_t logical) {
        uint64_t run = 0;
        return MapBlockRun(logical, run);
    }
    uint64_t AllocateBlock(uint64_t logical, bool unwritten);
    uint64_t AllocateRun(uint64_t first, uint64_t count, uint64_t& run, bool unwritten);
    void FreeBlocks(uint64_t first, uint64_t count);
    // Null for anything but a symbolic link.
    const char* ReadLinkTarget();
    void WriteLinkTarget(const std::string& text);
    InodeLocationProcessor& Processor() const { return *processor_; }
    BlockPathCache& PathCache() { return *pathCache_; }

private:
    void AttachProcessor();

    uint32_t index_;
    ExtfsDriver& driver_;
    // Inode-size bytes; at least a whole InodeRecord so that the extra
    // fields of a 128-byte inode read as zeros.
    std::vector<uint8_t> raw_;
    std::string linkTarget_;
    bool dirty_ = false;
    InodeLocationProcessor* processor_ = nullptr;
    ExtfsInodeCache& cache_;
    std::unique_ptr<BlockPathCache> pathCache_;
};

class ExtfsInodeCache {
public:
    static constexpr uint32_t kKeepUnreferenced = 32;

    explicit ExtfsInodeCache(ExtfsDriver& driver) : driver_(driver) {}
    ~ExtfsInodeCache();
    ExtfsInodeCache(const ExtfsInodeCache&) = delete;
    ExtfsInodeCache& operator=(const ExtfsInodeCache&) = delete;

    // Raises 0x4000D for an index at or beyond the inode count.
    ExtfsInodeRef GetInode(uint32_t index);
    // Raises 0x4000D for an index beyond the count or one already cached.
    ExtfsInodeRef CreateInode(uint32_t index, uint32_t kind, uint32_t parentFlags, uint32_t mode, uint32_t major,
                              uint32_t minor);
    void Add(ExtfsInode* inode);
    void Remove(ExtfsInode* inode);
    void FlushAll();
    // Deletes every cached inode (each writes itself back first); the
    // first write-back failure is raised after all are gone.
    void Clear();
    uint32_t Count() const { return count_; }
    bool Contains(uint32_t index) const { return map_.count(index) != 0; }

private:
    ExtfsDriver& driver_;
    uint32_t count_ = 0;
    LRUList<ExtfsInode> lru_;
    std::map<uint32_t, ExtfsInode*> map_;
};

}  // namespace FsDriver::extfs
