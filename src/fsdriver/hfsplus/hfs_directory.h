// Open folders, open files and directory iterators of an HFS+ volume: the
// objects through which the framework lists, reads and changes the catalog.
// A folder keeps a table of the files opened through it, so that an open
// file is never removed or moved from under its user; the hard links to one
// inode share the inode's file object, kept by the private data folder.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "fsdriver/hfsplus/hfs_directory_items.h"
#include "fsdriver/hfsplus/hfs_file_content.h"
#include "fsdriver/hfsplus/hfs_layout.h"
#include "fsdriver/objects.h"

namespace FsDriver::hfsplus {

class HFSPlusDriver;
class CatalogFile;
class HFSPlusFileObject;
class HFSPlusDirectoryObject;

// ---- catalog records as the directory layer reads them -------------------------------

// The record type of a catalog record's bytes (0 when there are none).
uint16_t CatalogRecordKind(const std::vector<uint8_t>& bytes);
// Copies of a folder or file record; 0x4000D for another kind or a short record.
FolderRecord FolderRecordOf(const std::vector<uint8_t>& bytes);
FileRecord FileRecordOf(const std::vector<uint8_t>& bytes);

bool IsHardLink(const FileRecord& record);
bool IsSymlink(const FileRecord& record);
bool IsDeviceOrFifo(const FileRecord& record);
// The inode's file record of the hard link `id`: the link must be a file
// record (0x4000D) and a hard link (0x40011); the inode a file record
// (0x4000D).  An inode that is itself a link is not followed further.
FileRecord GetHardLinkInode(CatalogFile& catalog, uint32_t id);

// Symbolic-link targets are stored as UTF-8: a surrogate pair becomes one
// four-byte sequence, and reading turns it back into the pair (malformed
// bytes read as "?", reading stops at a zero byte).
std::string LinkTargetToUtf8(const std::u16string& target);
std::u16string LinkTargetFromUtf8(const uint8_t* bytes, size_t count);
// The longest target a link may hold (the longest path macOS accepts).
constexpr uint32_t kMaxLinkTargetBytes = 1024;

// ---- the driver's table of live folders and their open files ---------------------------

using OpenFileTable = std::map<uint32_t, HFSPlusFileObject*>;

class OpenedFilesInDirectoriesMap {
public:
    virtual ~OpenedFilesInDirectoriesMap() = default;
    // 0x40013 when a live folder of that id is registered already.
    void RegisterDirectory(uint32_t folderId, OpenFileTable* table);
    // 0x40011 when no live folder has that id.
    OpenFileTable& FindOpenFiles(uint32_t folderId);
    OpenFileTable* FindOrNull(uint32_t folderId);
    void UnregisterDirectory(uint32_t folderId) { tables_.erase(folderId); }

private:
    std::map<uint32_t, OpenFileTable*> tables_;
};

// ---- open files --------------------------------------------------------------------------

// One counted hold on a file object: the framework's open count, which the
// last holder (a file reference or this) brings to 0 and deletes with.
class HFSPlusFileReference {
public:
    explicit HFSPlusFileReference(HFSPlusFileObject* file);
    ~HFSPlusFileReference();
    HFSPlusFileReference(const HFSPlusFileReference&) = delete;
    HFSPlusFileReference& operator=(const HFSPlusFileReference&) = delete;
    HFSPlusFileObject* Get() const { return file_; }
    HFSPlusFileObject* operator->() const { return file_; }

private:
    HFSPlusFileObject* file_;
};

class HFSPlusFileObject : public FileObject {
public:
    // Raises 0x40007 when the id names no file record or a hard link's
    // inode cannot be opened.
    HFSPlusFileObject(HFSPlusDriver& driver, HFSPlusDirectoryObject& directory, uint32_t fileId);
    ~HFSPlusFileObject() override;

    uint32_t FileId() const { return fileId_; }
    bool IsHardLinkObject() const { return isHardLink_; }

    uint64_t GetSize() override;
    uint64_t GetSectorOfOffset(uint64_t offset) override;
    void Read(void* buffer, int64_t offset, uint32_t count, uint32_t& done) override;
    void Write(const void* buffer, int64_t offset, uint32_t count, uint32_t& done) override;
    void SetSize(int64_t size) override;
    void SetTimes(int64_t modification, int64_t creation, int64_t access) override;
    void Flush() override;
    void* GetAllocationMap(uint64_t offset, uint64_t length) override;
    // Flushes, then the backup object of the file (a hard link: its inode).
    std::unique_ptr<BackupObject> CreateBackupObject(uint32_t kind) override;

    void SetPermissions(const void* data, uint32_t size);
    void SetMode(uint16_t mode);
    void SetOwner(uint32_t user, uint32_t group);

    // A plain file that has just become the inode of its first hard link:
    // the object (which open references hold) goes on as the link record
    // `linkId` in the same folder, reading through the inode.
    void Rebind(uint32_t linkId);

private:
    void OpenInodeReference();

    FileContent& Content();
    HFSPlusFileObject& Inode();

    HFSPlusDriver& driver_;
    ReferencePtr<HFSPlusDirectoryObject> directory_;
    uint32_t fileId_;
    bool isHardLink_ = false;
    std::unique_ptr<FileContent> content_;
    std::unique_ptr<HFSPlusFileReference> inode_;
};

// ---- open folders ------------------------------------------------------------------------

class HFSPlusAbstractDirectoryObject : public DirectoryObject {
public:
    using DirectoryObject::DirectoryObject;
    virtual void ReleaseFileObject(uint32_t fileId) = 0;
    virtual uint32_t GetFolderId() = 0;
};

class HFSPlusDirectoryObject : public HFSPlusAbstractDirectoryObject {
public:
    // Directory id 0 is the root folder (id 2); 0x40007 when the id names
    // no folder, 0x40013 when the folder has a live object already.
    HFSPlusDirectoryObject(HFSPlusDriver& driver, uint32_t id);
    ~HFSPlusDirectoryObject() override;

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
    // A name that exists already is 0x40013: the caller must not believe
    // that a link was made.
    void CreateSymbolicLink(const std::u16string& name, const std::u16string& target) override;
    void SetSecurity(const std::u16string& name, const void* data, uint32_t size) override;
    void SetAttributes(const std::u16string& name, uint32_t attributes) override;
    // The permission bits (low 12) of `mode`; the record keeps its type bits.
    void SetMode(const std::u16string& name, uint32_t mode) override;
    void SetOwner(const std::u16string& name, uint32_t uid, uint32_t gid) override;
    void SetTimes(const std::u16string& name, int64_t modification, int64_t creation, int64_t access) override;
    void CreateDeviceNode(const std::u16string& name, uint32_t kind, uint32_t mode, uint32_t major,
                          uint32_t minor) override;
    // The entry the iterator stands on, or this folder.
    std::unique_ptr<BackupObject> CreateBackupObject(IteratorObject* iterator, uint32_t kind) override;

    void ReleaseFileObject(uint32_t fileId) override;
    uint32_t GetFolderId() override { return folderId_; }

    HFSPlusDriver& Hfs() const { return hfs_; }
    // The file object of a file record: the one open through this folder,
    // or a new one entered into its table (the caller takes a hold).
    HFSPlusFileObject* GetFileObject(const FileRecord& record);
    // On the private data folder: the shared file object of a hard link's inode.
    HFSPlusFileObject* OpenInodeFile(uint32_t linkId);
    bool IsOpenHere(uint32_t fileId) const { return openFiles_.count(fileId) != 0; }
    void RegisterFileObject(uint32_t fileId, HFSPlusFileObject* file) { openFiles_[fileId] = file; }

private:
    void RequireWritable();
    void TouchFolder();
    // The record of a child, or an empty vector when the name is missing.
    std::vector<uint8_t> LookUp(const HFSPlusString& name);
    // The file object of a hard link's inode when it is open (in the private
    // data folder's table), else null.
    HFSPlusFileObject* OpenInodeOrNull(uint32_t inode);
    bool IsInodeOpen(uint32_t inode) { return OpenInodeOrNull(inode) != nullptr; }
    bool IsRemovable(const std::vector<uint8_t>& record);
    enum class MetadataChange { kSecurity, kMode, kOwner, kTimes };
    struct MetadataValues {
        const void* data = nullptr;
        uint32_t mode = 0, uid = 0, gid = 0;
        int64_t modification = 0, creation = 0, access = 0;
    };
    void ChangeMetadata(const std::u16string& name, MetadataChange change, const MetadataValues& values);

    HFSPlusDriver& hfs_;
    uint32_t folderId_;
    OpenFileTable openFiles_;
    bool registered_ = false;
};

// The private data folder's directory object (created on a writable volume
// when it is missing; 0x4000C on a read-only one).
HFSPlusDirectoryObject& GetPrivateDataFolder(HFSPlusDriver& driver);

// ---- iterators -------------------------------------------------------------------------------

// The children of a folder in catalog order, the private data folder and the
// root's journal files left out; hard links answer from their inode.
class HFSPlusIteratorObject : public IteratorObject {
public:
    // On the first visible child (none: HasCurrentEntry is false).
    HFSPlusIteratorObject(HFSPlusDriver& driver, HFSPlusDirectoryObject& directory);
    // On the named child, hidden or not (0x40011 when missing).
    HFSPlusIteratorObject(HFSPlusDriver& driver, HFSPlusDirectoryObject& directory, const std::u16string& name);

    bool HasCurrentEntry();

    bool Next() override;
    file_identifier* GetIdentifier() override;
    const char16_t* GetName() override;
    uint64_t GetSize() override;
    uint64_t GetAllocatedSize() override;
    uint32_t GetKind() override;
    int64_t GetWriteTime() override;
    int64_t GetChangeTime() override;
    int64_t GetCreationTime() override;
    int64_t GetAccessTime() override;
    bool IsHidden() override;
    uint64_t GetFileId() override;
    uint32_t GetMode() override;
    uint32_t GetSecurity(const void** out) override;
    uint32_t GetLinkCount() override;
    uint32_t GetUid() override;
    uint32_t GetGid() override;
    uint32_t GetDeviceMajor() override;
    uint32_t GetDeviceMinor() override;
    // The symbolic link's target; null for anything else.
    const char16_t* GetLinkTarget() override;
    DirectoryObject* Directory() override { return directory_.Get(); }

private:
    bool AtEnd();
    void RequireEntry();
    std::vector<uint8_t> Current();
    // The folder or file record of the current child, a hard link's inode
    // read instead when `resolve` is set; 0x4000D for another kind.
    std::vector<uint8_t> CurrentResolved(bool resolve);
    void RefreshName();
    bool IsHiddenChild();

    HFSPlusDriver& driver_;
    ReferencePtr<HFSPlusDirectoryObject> directory_;
    HFSPlusDirectoryContent content_;
    HFSPlusDirectoryItemsIterator items_;
    std::u16string name_;
    std::u16string target_;
    std::vector<uint8_t> security_;
};

}  // namespace FsDriver::hfsplus
