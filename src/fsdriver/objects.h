// The three kinds of object through which a driver shows its volume: open
// directories, open files and positions in a directory's entry list.  The
// framework reaches entries only through these operations, under the
// driver lock.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "fsdriver/driver.h"

class file_identifier;

namespace FsDriver {

class IteratorObject;
class BackupObject;
class RestoreObject;

// Entry kinds answered by IteratorObject::GetKind.
enum EntryKind : uint32_t {
    kEntryKindFile = 0,
    kEntryKindDirectory = 128,
};

class DirectoryObject : public ReferenceCount, public LRUNode<DirectoryObject> {
public:
    DirectoryObject(FileSystemDriver& driver, uint32_t id);
    ~DirectoryObject() override;

    FileSystemDriver& Driver() const { return driver_; }
    uint32_t Id() const { return id_; }

    // `identifierBytes` are the driver bytes of a file identifier (FAT: the
    // 11-byte short name).
    virtual std::unique_ptr<IteratorObject> OpenIteratorAtIdentifier(const void* identifierBytes) = 0;
    virtual std::unique_ptr<IteratorObject> OpenIteratorAtName(const std::u16string& name) = 0;
    // Null when the directory has no entry.
    virtual std::unique_ptr<IteratorObject> OpenIterator() = 0;
    virtual uint32_t GetSubdirectoryId(const std::u16string& name) = 0;
    virtual FileObject* OpenFileByIdentifier(const void* identifierBytes) = 0;
    virtual FileObject* OpenFileAtIterator(IteratorObject& iterator) = 0;
    virtual FileObject* OpenFile(const std::u16string& name) = 0;
    virtual FileObject* CreateFile(const std::u16string& name) = 0;
    virtual void DeleteFile(const std::u16string& name) = 0;
    virtual void RemoveDirectory(const std::u16string& name) = 0;
    virtual void CreateDirectory(const std::u16string& name) = 0;
    virtual void Rename(const std::u16string& name, DirectoryObject& target, const std::u16string& newName) = 0;
    virtual void CreateHardLink(const std::u16string& linkName, DirectoryObject& existingDir,
                                const std::u16string& existingName) = 0;
    virtual void CreateSymbolicLink(const std::u16string& name, const std::u16string& target) = 0;
    virtual void SetSecurity(const std::u16string& name, const void* data, uint32_t size);
    virtual void SetAttributes(const std::u16string& name, uint32_t attributes) = 0;
    virtual void SetMode(const std::u16string& name, uint32_t mode);
    virtual void SetOwner(const std::u16string& name, uint32_t uid, uint32_t gid);
    virtual void SetTimes(const std::u16string& name, int64_t modification, int64_t creation, int64_t access);
    virtual void CreateDeviceNode(const std::u16string& name, uint32_t kind, uint32_t mode, uint32_t major,
                                  uint32_t minor);
    virtual void SetShortName(const std::u16string& name, const std::u16string& shortName);
    // For this directory itself (null iterator) or the special entry the
    // iterator stands on.
    virtual std::unique_ptr<BackupObject> CreateBackupObject(IteratorObject* iterator, uint32_t kind);
    virtual std::unique_ptr<RestoreObject> CreateRestoreObject(uint32_t kind);

private:
    FileSystemDriver& driver_;
    uint32_t id_;
};

class FileObject : public LRUNode<FileObject> {
public:
    FileObject() = default;
    FileObject(const FileObject&) = delete;
    FileObject& operator=(const FileObject&) = delete;
    virtual ~FileObject() = default;

    virtual uint64_t GetSize() = 0;
    virtual uint64_t GetSectorOfOffset(uint64_t offset) = 0;
    // Both add what they transferred to `done`.
    virtual void Read(void* buffer, int64_t offset, uint32_t count, uint32_t& done) = 0;
    virtual void Write(const void* buffer, int64_t offset, uint32_t count, uint32_t& done) = 0;
    virtual void SetSize(int64_t size) = 0;
    virtual void SetTimes(int64_t write, int64_t creation, int64_t access) = 0;
    virtual void Flush() = 0;
    // Tagged requests: "ALCM" and "SFTM"; drivers test their own first.
    virtual void Control(void* request);
    virtual void* GetAllocationMap(uint64_t offset, uint64_t length);
    virtual std::unique_ptr<BackupObject> CreateBackupObject(uint32_t kind);
    virtual std::unique_ptr<RestoreObject> CreateRestoreObject(uint32_t kind);

    uint32_t openCount = 0;
    uint32_t writerCount = 0;
    uint32_t exclusiveCount = 0;
};

constexpr uint32_t kTagAllocationMap = MakeTag('A', 'L', 'C', 'M');
constexpr uint32_t kTagSetFileTimes = MakeTag('S', 'F', 'T', 'M');

class IteratorObject {
public:
    IteratorObject() = default;
    IteratorObject(const IteratorObject&) = delete;
    IteratorObject& operator=(const IteratorObject&) = delete;
    virtual ~IteratorObject() = default;

    virtual bool Next() = 0;
    // New identifier of the entry, or null past the end.
    virtual file_identifier* GetIdentifier() = 0;
    // Valid until the next call; null past the end.
    virtual const char16_t* GetName() = 0;
    virtual uint64_t GetSize() = 0;
    virtual uint64_t GetAllocatedSize() = 0;
    virtual uint32_t GetKind() = 0;
    virtual int64_t GetWriteTime() = 0;
    virtual int64_t GetChangeTime() { return 0; }
    virtual int64_t GetCreationTime() = 0;
    virtual int64_t GetAccessTime() = 0;
    virtual bool IsHidden() = 0;
    virtual uint64_t GetFileId() = 0;
    virtual const char16_t* GetShortName() { return nullptr; }
    virtual uint32_t GetAttributes() { return 0xFFFFFFFF; }
    virtual uint32_t GetMode() { return 0xFFFFFFFF; }
    virtual uint32_t GetSecurity(const void** out) {
        *out = nullptr;
        return 0;
    }
    virtual uint32_t GetLinkCount() { return 1; }
    virtual uint32_t GetUid() { return 0xFFFFFFFF; }
    virtual uint32_t GetGid() { return 0xFFFFFFFF; }
    virtual uint32_t GetDeviceMajor() { return 0; }
    virtual uint32_t GetDeviceMinor() { return 0; }
    virtual const char16_t* GetLinkTarget() { return nullptr; }
    // The directory the iterator walks (OpenFileAtIterator checks it).
    virtual DirectoryObject* Directory() = 0;
};

}  // namespace FsDriver
