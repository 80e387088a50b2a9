// ext2/3/4 directories (linked entries scanned linearly; a hashed index is
// read through its linear form and dropped on the first insertion), their
// iterators and the open file.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "fsdriver/extfs/ext_driver.h"
#include "fsdriver/extfs/ext_inode.h"
#include "fsdriver/objects.h"

namespace FsDriver::extfs {

bool IsDotEntry(const DirEntryHeader& entry);
bool IsDotDotEntry(const DirEntryHeader& entry);
// Record lengths are 16 bits on disk: with 64 KiB blocks a whole block is
// stored as 65535 (or 0), and the two low bits carry bits 16 and 17.
uint32_t RecLen(const DirEntryHeader& entry, uint32_t blockSize);
void SetRecLen(DirEntryHeader& entry, uint32_t length, uint32_t blockSize);
// Bytes an entry with a name of `length` bytes needs.
constexpr uint32_t DirentSize(uint32_t length) { return (length + 11) & ~3u; }
// Whether the entry at `offset` of a directory block is one to report;
// damaged entries raise 0x4000D.  `blockRoom` is what is left of the block.
bool ValidateEntry(const DirEntryHeader& entry, uint32_t offset, uint32_t blockSize, ExtfsDriver& driver,
                   uint32_t directoryIndex, bool skipDots);

class ExtfsDirectory : public DirectoryObject {
public:
    // Directory id 0 is the root (inode 2); any other id is inode number - 1.
    ExtfsDirectory(ExtfsDriver& driver, uint32_t id);
    ~ExtfsDirectory() override;

    ExtfsDriver& Ext() const { return ext_; }
    ExtfsInode& Inode() const { return *inode_; }
    const ExtfsInodeRef& InodeRef() const { return inode_; }

    std::unique_ptr<IteratorObject> OpenIteratorAtIdentifier(const void* identifierBytes) override;
    std::unique_ptr<IteratorObject> OpenIteratorAtName(const std::u16string& name) override;
    std::unique_ptr<IteratorObject> OpenIterator() override;
    uint32_t GetSubdirectoryId(const std::u16string& name) override;
    FileObject* OpenFileByIdentifier(const void* identifierBytes) override;
    FileObject* OpenFileAtIterator(IteratorObject& iterator) override;
    FileObject* OpenFile(const std::u16string& name) override;
    FileObject* CreateFile(const std::u16string& name) override;
    void DeleteFile(const std::u16string& name) override;
    void RemoveDirectory(const std::u16string& name) override;
    void CreateDirectory(const std::u16string& name) override;
    void Rename(const std::u16string& name, DirectoryObject& target, const std::u16string& newName) override;
    void CreateHardLink(const std::u16string& linkName, DirectoryObject& existingDir,
                        const std::u16string& existingName) override;
    void CreateSymbolicLink(const std::u16string& name, const std::u16string& target) override;
    void SetAttributes(const std::u16string& name, uint32_t attributes) override;
    void SetMode(const std::u16string& name, uint32_t mode) override;
    void SetOwner(const std::u16string& name, uint32_t uid, uint32_t gid) override;
    void SetTimes(const std::u16string& name, int64_t modification, int64_t creation, int64_t access) override;
    void CreateDeviceNode(const std::u16string& name, uint32_t kind, uint32_t mode, uint32_t major,
                          uint32_t minor) override;
    std::unique_ptr<BackupObject> CreateBackupObject(IteratorObject* iterator, uint32_t kind) override;

    // ---- entries ---------------------------------------------------------------
    // The current block made to hold byte `offset` of the directory.
    CacheBlockRef& ReadDirectoryBlock(uint64_t offset);
    bool NextValidEntry(DirEntryHeader*& entry, uint64_t& offset, bool skipDots);
    bool FindEntryOrSlot(const std::string& name, DirEntryHeader*& entry, uint64_t& offset, uint64_t& slot,
                         uint64_t limit);
    bool FindEntry(const std::string& name, DirEntryHeader*& entry, uint64_t& offset);
    // A new invisible entry (inode 0, name length 0) holding the name.
    void AddEntry(const std::string& name, uint32_t kind, CacheBlockRef& block, uint64_t& offset);
    void RemoveEntry(const std::string& name, bool directory);
    void InitDirectoryBlock(ExtfsInode& child);
    ExtfsInodeRef OpenEntryInode(const std::string& name);
    ExtfsInodeRef CreateEntryAndInode(const std::string& name, uint32_t kind, const std::string* target,
                                      uint32_t mode, uint32_t major, uint32_t minor);
    uint32_t CurrentBlockIndex() const { return currentIndex_; }

private:
    std::unique_ptr<IteratorObject> IteratorAt(DirEntryHeader* entry, uint64_t offset);
    FileObject* OpenFileByName(const std::string& name, uint64_t hint);
    // Whether the directory holds nothing but "." and "..".
    bool IsEmptyDirectory();

    ExtfsDriver& ext_;
    ExtfsInodeRef inode_;
    CacheBlockRef current_;
    uint32_t currentIndex_ = 0xFFFFFFFF;
};

// A snapshot of one entry, answering every query without the disk.
class ExtfsBaseIterator : public IteratorObject {
public:
    ExtfsBaseIterator(ExtfsDirectory& directory, const DirEntryHeader& entry, uint32_t blockIndex);

    bool Next() override;
    file_identifier* GetIdentifier() override;
    const char16_t* GetName() override { return name_.c_str(); }
    uint64_t GetSize() override { return size_; }
    uint64_t GetAllocatedSize() override { return allocated_; }
    uint32_t GetKind() override;
    int64_t GetWriteTime() override { return mtime_; }
    int64_t GetChangeTime() override { return ctime_; }
    int64_t GetCreationTime() override { return crtime_; }
    int64_t GetAccessTime() override { return atime_; }
    bool IsHidden() override { return !bytes_.empty() && bytes_[0] == '.'; }
    uint64_t GetFileId() override { return fileId_; }
    uint32_t GetMode() override { return mode_ & 0xFFF; }
    uint32_t GetLinkCount() override { return links_; }
    uint32_t GetUid() override { return uid_; }
    uint32_t GetGid() override { return gid_; }
    uint32_t GetDeviceMajor() override { return major_; }
    uint32_t GetDeviceMinor() override { return minor_; }
    const char16_t* GetLinkTarget() override { return target_.empty() ? nullptr : target_.c_str(); }
    uint64_t GetFirstDataSector() const { return firstSector_; }
    DirectoryObject* Directory() override { return directory_.Get(); }
    uint32_t DirectoryId() const { return directoryId_; }
    const std::string& StoredName() const { return bytes_; }
    uint32_t BlockIndex() const { return blockIndex_; }

protected:
    void Snapshot(const DirEntryHeader& entry, uint32_t blockIndex);
    ExtfsDriver& driver_;
    ReferencePtr<ExtfsDirectory> directory_;

private:
    uint32_t directoryId_;
    uint32_t fileId_ = 0;
    uint32_t blockIndex_ = 0;
    std::string bytes_;
    std::u16string name_;
    uint16_t mode_ = 0;
    std::u16string target_;
    uint64_t size_ = 0, allocated_ = 0;
    int64_t mtime_ = 0, ctime_ = 0, crtime_ = 0, atime_ = 0;
    uint32_t links_ = 0, uid_ = 0, gid_ = 0, major_ = 0, minor_ = 0;
    uint64_t firstSector_ = 0;
};

// Walks every visible entry of a directory from its own copy of the
// current directory block.
class ExtfsIterator : public ExtfsBaseIterator {
public:
    ExtfsIterator(ExtfsDirectory& directory, const DirEntryHeader& entry, uint64_t position);
    bool Next() override;

private:
    ExtfsInodeRef inode_;
    uint64_t position_;
    uint32_t blockSize_;
    std::vector<uint8_t> block_;
};

class ExtfsFile : public FileObject {
public:
    // Raises 0x4000D for anything but a regular file.
    ExtfsFile(ExtfsDriver& driver, ExtfsInodeRef inode);
    ~ExtfsFile() override;

    uint64_t GetSize() override { return inode_->GetSize(); }
    uint64_t GetSectorOfOffset(uint64_t offset) override;
    void Read(void* buffer, int64_t offset, uint32_t count, uint32_t& done) override;
    void Write(const void* buffer, int64_t offset, uint32_t count, uint32_t& done) override;
    // Blocks cut off stay in use until the shorter inode is on the disk.
    void SetSize(int64_t size) override;
    void SetTimes(int64_t write, int64_t creation, int64_t access) override;
    void Flush() override;
    void* GetAllocationMap(uint64_t offset, uint64_t length) override;
    std::unique_ptr<BackupObject> CreateBackupObject(uint32_t kind) override;

private:
    ExtfsInodeRef inode_;
    ExtfsDriver& driver_;
    bool modified_ = false;
};

}  // namespace FsDriver::extfs
