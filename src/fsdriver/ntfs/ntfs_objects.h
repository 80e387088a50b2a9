// The NTFS directory, file and iterator objects: one open directory over
// its "$I30" index, the unnamed data stream of one file, and a walk over a
// directory's entries that answers from the index entry's FILE_NAME copy.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "fsdriver/objects.h"
#include "fsdriver/ntfs/index.h"
#include "fsdriver/ntfs/mft.h"
#include "fsdriver/ntfs/ntfs_driver.h"

namespace FsDriver::Ntfs {

class NTFSIterator;

// A change of a file's metadata: each field given or not (times in NTFS
// units).
struct FileMetadataUpdate {
    bool hasCreation = false, hasModification = false, hasAccess = false, hasAttributes = false, hasSizes = false;
    uint64_t creation = 0, modification = 0, access = 0;
    uint64_t dataSize = 0, allocatedSize = 0;   // names only
    bool hasReparseTag = false;
    uint32_t reparseTag = 0;                    // names only
    uint32_t attributes = 0;
};

// The common part of every open NTFS object: the driver and the record.
class NTFSFileObject {
public:
    NTFSFileObject(NTFSDriver& driver, uint64_t number);
    virtual ~NTFSFileObject();
    BaseFileRecord& Record() const { return *record_; }
    uint64_t GetFileReference() const { return record_->GetFileReference(); }
    uint32_t GetAttributes();
    uint32_t GetSecurityId();
    // The store's descriptor of the file's id, else its own
    // $SECURITY_DESCRIPTOR, else the default one.
    std::vector<uint8_t> GetSecurityDescriptor();
    // Gives the file a descriptor: into its own $SECURITY_DESCRIPTOR when
    // it has one (or the volume predates the shared store), else as the
    // store's id in $STANDARD_INFORMATION (lengthened to 72 bytes when
    // shorter).  No time changes.
    void SetSecurity(const uint8_t* descriptor, uint32_t length);
    // Gives the file a $REPARSE_POINT with `data` (tag first), names it
    // in the volume's reparse index and sets the attribute bit and the
    // names' tag.  No reparse index, or data under 8 bytes or over 16 KiB:
    // 0x4000A.
    void SetReparsePoint(const std::vector<uint8_t>& data);
    // Writes the given fields into $STANDARD_INFORMATION; with `merge`
    // only the settable attribute bits (0x3127) are taken.
    void UpdateStandardInformation(const FileMetadataUpdate& update, bool merge);
    // The same into every FILE_NAME and the index entry naming it; a name
    // that fails is passed over.
    void UpdateFileNames(const FileMetadataUpdate& update, bool merge);

protected:
    NTFSDriver& ntfs_;
    RecordHolder record_;
};

class NTFSDirectory : public DirectoryObject, public NTFSFileObject {
public:
    NTFSDirectory(NTFSDriver& driver, uint32_t id);
    ~NTFSDirectory() override;

    static uint32_t IdOfRecord(uint64_t number);

    std::unique_ptr<IteratorObject> OpenIteratorAtIdentifier(const void* identifierBytes) override;
    std::unique_ptr<IteratorObject> OpenIteratorAtName(const std::u16string& name) override;
    std::unique_ptr<IteratorObject> OpenIterator() override;
    uint32_t GetSubdirectoryId(const std::u16string& name) override;
    FileObject* OpenFileByIdentifier(const void* identifierBytes) override;
    FileObject* OpenFileAtIterator(IteratorObject& iterator) override;
    // The directory's own backup, or a file symbolic link's as a file;
    // other children: 0x4000E.
    std::unique_ptr<BackupObject> CreateBackupObject(IteratorObject* iterator, uint32_t kind) override;
    // Writes backup records into the directory (named streams only).
    std::unique_ptr<RestoreObject> CreateRestoreObject(uint32_t kind) override;
    FileObject* OpenFile(const std::u16string& name) override;
    FileObject* CreateFile(const std::u16string& name) override;
    void DeleteFile(const std::u16string& name) override;
    void RemoveDirectory(const std::u16string& name) override;
    void CreateDirectory(const std::u16string& name) override;
    void Rename(const std::u16string& name, DirectoryObject& target, const std::u16string& newName) override;
    void CreateHardLink(const std::u16string& linkName, DirectoryObject& existingDir,
                        const std::u16string& existingName) override;
    void CreateSymbolicLink(const std::u16string& name, const std::u16string& target) override;
    void SetSecurity(const std::u16string& name, const void* data, uint32_t size) override;
    void SetAttributes(const std::u16string& name, uint32_t attributes) override;
    void SetShortName(const std::u16string& name, const std::u16string& shortName) override;

    Index& GetIndex();
    // A cursor on the entry of a name; 0x40011 when there is none.
    void FindEntry(const std::u16string& name, IndexCursor& cursor);
    // The file of an index entry; 0x40011 for directories, excluded and
    // protected system entries.
    FileObject* OpenFileForEntry(const uint8_t* entry);
    bool IsSystemEntry(const uint8_t* entry) const;
    bool IsHiddenEntry(const uint8_t* entry) const;
    // The short name of an entry, empty when it has none.
    std::u16string ShortNameOf(const uint8_t* entry);
    uint32_t LinkCountOf(const uint8_t* entry);
    // The target of a reparse point entry, empty when it has none.
    std::u16string ReparseTargetOf(const uint8_t* entry);
    std::vector<uint8_t> SecurityOf(const uint8_t* entry);
    // Replaces the index entry of a name with one carrying a new FILE_NAME
    // value; errors are swallowed.
    void UpdateEntry(const std::vector<uint8_t>& fileName, bool withSizes = false);

    void LinkIterator(NTFSIterator* iterator);
    void UnlinkIterator(NTFSIterator* iterator);
    // Every open iterator that stands on an entry remembers its name and
    // finds it again on its next use; iterators without an entry are left
    // as they are.
    void RestartIterators();

private:
    // A new record named `name` here: standard information, the name, and
    // an empty resident $DATA or an empty index; answers its reference.
    uint64_t CreateRecord(const std::u16string& name, bool directory);
    // Adds a FILE_NAME attribute to the record of `reference`, one more
    // link; no room: 0x40004.
    void AddName(uint64_t reference, const std::vector<uint8_t>& fileName);
    // Takes back a FILE_NAME that `AddName` gave the record, one link less.
    void TakeBackName(uint64_t reference, const std::vector<uint8_t>& fileName);
    // The name in the record, on disk, then a new entry here; when either
    // step fails the record loses the name again and `failure` is raised.
    void AddLinkEntry(uint64_t reference, const std::vector<uint8_t>& fileName, uint32_t failure);
    // Deletes a file or an empty directory of this directory: every index
    // entry naming it here, its records and clusters.
    void RemoveName(const std::u16string& name, bool directory);

    std::unique_ptr<Index> index_;
    std::vector<NTFSIterator*> iterators_;
};

class NTFSFile : public FileObject, public NTFSFileObject {
public:
    NTFSFile(NTFSDriver& driver, uint64_t number);
    ~NTFSFile() override;

    uint64_t GetSize() override;
    uint64_t GetSectorOfOffset(uint64_t offset) override;
    void Read(void* buffer, int64_t offset, uint32_t count, uint32_t& done) override;
    void Write(const void* buffer, int64_t offset, uint32_t count, uint32_t& done) override;
    void SetSize(int64_t size) override;
    void SetTimes(int64_t write, int64_t creation, int64_t access) override;
    void Flush() override;
    void* GetAllocationMap(uint64_t offset, uint64_t length) override;
    std::unique_ptr<BackupObject> CreateBackupObject(uint32_t kind) override;
    std::unique_ptr<RestoreObject> CreateRestoreObject(uint32_t kind) override;
    // "IBSI": the record's consistency pass (ReadAllAttributes); every
    // other request goes to the base (record_consistency.cpp).
    void Control(void* request) override;

private:
    Attribute& Data();
    // A resident stream that cannot hold `size` bytes in its record moves
    // to clusters first.
    void MakeRoomFor(uint64_t size);
    // Now as modification and access time, and the stream's sizes, in the
    // standard information and every name.
    void RecordSizeChange(bool withTimes);
    Attribute* data_ = nullptr;
    uint64_t number_;
    // Written since the last flush; times set explicitly since then.
    bool sizesPending_ = false;
    bool timesPending_ = false;
};

class NTFSIterator : public IteratorObject {
public:
    NTFSIterator(NTFSDirectory& directory, bool hide);
    NTFSIterator(NTFSDirectory& directory, const std::u16string& name, bool hide);
    ~NTFSIterator() override;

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
    const char16_t* GetShortName() override;
    uint32_t GetAttributes() override;
    uint32_t GetLinkCount() override;
    uint32_t GetSecurity(const void** out) override;
    const char16_t* GetLinkTarget() override;
    DirectoryObject* Directory() override { return directory_.Get(); }

    // The current index entry, or null.
    const uint8_t* Entry();
    // Called by the directory before a change.
    void MarkForReposition();

private:
    const uint8_t* FileName();
    void Reposition();

    ReferencePtr<NTFSDirectory> directory_;
    IndexCursor cursor_;
    std::u16string name_;
    std::u16string shortName_;
    std::u16string target_;
    std::vector<uint8_t> security_;
    bool hide_;
    bool reposition_ = false;
};

}  // namespace FsDriver::Ntfs
