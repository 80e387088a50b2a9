// Open HFS+ files: a plain file reads and writes its data fork; a hard link
// forwards every operation to the shared file object of its inode.
#define WZT_SOURCE_ID 0x00F5140E

#include <memory>

#include "fsdriver/hfsplus/hfs_backup.h"
#include "fsdriver/hfsplus/hfs_directory.h"
#include "fsdriver/hfsplus/hfs_driver.h"
#include "fsdriver/hfsplus/hfs_trees.h"

namespace FsDriver::hfsplus {

// Opens files by catalog id and shares them by counting: each reference adds one to openCount, and
// the last one to go deletes the file object. On construction the catalog record decides whether
// the object owns a FileContent or holds a counted reference to the file object of a hard link's
// inode. Later calls follow isHardLink_ to one or the other, so all links to an inode work on the
// same content and pending changes. Destruction flushes first, then leaves the directory's table,
// then lets go of the inode or content.
HFSPlusFileReference::HFSPlusFileReference(HFSPlusFileObject* file) : file_(file) { ++file_->openCount; }

HFSPlusFileReference::~HFSPlusFileReference() {
    if (--file_->openCount == 0) delete file_;
}

HFSPlusFileObject::HFSPlusFileObject(HFSPlusDriver& driver, HFSPlusDirectoryObject& directory, uint32_t fileId)
    : driver_(driver), directory_(&directory), fileId_(fileId) {
    std::vector<uint8_t> bytes;
    try {
        bytes = driver_.GetMetadata().GetCatalogFile().GetRecordById(fileId_);
    } catch (const Common::Error& error) {
        // A missing record is left to the kind check below, which reports a failed open; other
        // errors pass through unchanged.
        if (error.GetCode() != Common::kErrorNotFound) throw;
    }
    if (CatalogRecordKind(bytes) != kFileRecord) RaiseFileError(WZT_SITE(1), Common::kErrorOpenFailed);
    const FileRecord record = FileRecordOf(bytes);
    if (IsHardLink(record)) {
        isHardLink_ = true;
        OpenInodeReference();
    } else {
        content_ = std::make_unique<FileContent>(driver_, record);
    }
}

void HFSPlusFileObject::OpenInodeReference() {
    HFSPlusDirectoryObject& privateFolder = GetPrivateDataFolder(driver_);
    HFSPlusFileObject* inode = privateFolder.OpenInodeFile(fileId_);
    // An object that was its own inode would forward each call to itself without end, and its own
    // reference would keep it from being deleted.
    if (inode == this) RaiseFileError(WZT_SITE(2), Common::kErrorOpenFailed);
    inode_ = std::make_unique<HFSPlusFileReference>(inode);
}

// Errors are caught because an exception must not leave a destructor.
HFSPlusFileObject::~HFSPlusFileObject() {
    try {
        if (content_) content_->Flush();
        else if (inode_) inode_->Get()->Flush();
    } catch (const Common::Error& error) {
        // A close cannot report: the driver keeps the error for the dismount.
        driver_.RecordWriteError(error);
    }
    directory_->ReleaseFileObject(fileId_);
    // May delete the inode's object if this was its last reference, which in turn flushes and
    // unregisters it.
    inode_.reset();
    content_.reset();
}

// Turns an open plain file into a hard link while its holders keep the same pointer. The order
// matters: pending changes are flushed before the content goes, the table entry is released under
// the old id, and only then does fileId_ change, because OpenInodeReference looks up the inode by
// it.
void HFSPlusFileObject::Rebind(uint32_t linkId) {
    if (content_) content_->Flush();
    directory_->ReleaseFileObject(fileId_);
    content_.reset();
    fileId_ = linkId;
    isHardLink_ = true;
    OpenInodeReference();
    directory_->RegisterFileObject(linkId, this);
}

FileContent& HFSPlusFileObject::Content() {
    if (!content_) RaiseFileError(WZT_SITE(3), Common::kErrorNotSupported);
    return *content_;
}

HFSPlusFileObject& HFSPlusFileObject::Inode() {
    if (!inode_) RaiseFileError(WZT_SITE(4), Common::kErrorNotSupported);
    return *inode_->Get();
}

uint64_t HFSPlusFileObject::GetSize() { return isHardLink_ ? Inode().GetSize() : Content().GetSize(); }

uint64_t HFSPlusFileObject::GetSectorOfOffset(uint64_t offset) {
    // An offset above the signed 64-bit range turns negative in the cast, and FileContent refuses
    // it as a failed seek.
    return isHardLink_ ? Inode().GetSectorOfOffset(offset) : Content().GetSectorOfOffset(int64_t(offset));
}

void HFSPlusFileObject::Read(void* buffer, int64_t offset, uint32_t count, uint32_t& done) {
    if (isHardLink_) Inode().Read(buffer, offset, count, done);
    else Content().Read(buffer, offset, count, done);
}

void HFSPlusFileObject::Write(const void* buffer, int64_t offset, uint32_t count, uint32_t& done) {
    if (isHardLink_) Inode().Write(buffer, offset, count, done);
    else Content().Write(buffer, offset, count, done);
}

void HFSPlusFileObject::SetSize(int64_t size) {
    if (isHardLink_) Inode().SetSize(size);
    else Content().SetSize(size);
}

void HFSPlusFileObject::SetTimes(int64_t modification, int64_t creation, int64_t access) {
    if (isHardLink_) Inode().SetTimes(modification, creation, access);
    else Content().SetTimes(modification, creation, access);
}

void HFSPlusFileObject::Flush() {
    if (isHardLink_) Inode().Flush();
    else Content().Flush();
}

void* HFSPlusFileObject::GetAllocationMap(uint64_t offset, uint64_t length) {
    return isHardLink_ ? Inode().GetAllocationMap(offset, length) : Content().GetAllocationMap(offset, length);
}

std::unique_ptr<BackupObject> HFSPlusFileObject::CreateBackupObject(uint32_t kind) {
    // Pending changes must be in the catalog and on disk before the backup object is made. For a
    // hard link the inode is flushed, but the id passed on is the link's own.
    Flush();
    return CreateHfsBackupObject(driver_, fileId_, kind);
}

void HFSPlusFileObject::SetPermissions(const void* data, uint32_t size) {
    if (isHardLink_) Inode().SetPermissions(data, size);
    else Content().SetPermissions(data, size);
}

void HFSPlusFileObject::SetMode(uint16_t mode) {
    if (isHardLink_) Inode().SetMode(mode);
    else Content().SetMode(mode);
}

void HFSPlusFileObject::SetOwner(uint32_t user, uint32_t group) {
    if (isHardLink_) Inode().SetOwner(user, group);
    else Content().SetOwner(user, group);
}

}  // namespace FsDriver::hfsplus
