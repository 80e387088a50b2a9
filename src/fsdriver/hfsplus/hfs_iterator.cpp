// HFS+ directory iterators: every answer read from the catalog at the call.
#define WZT_SOURCE_ID 0x00F5140F

#include <cstring>
#include <string>

#include "file/file_object.h"
#include "fsdriver/hfsplus/hfs_directory.h"
#include "fsdriver/hfsplus/hfs_driver.h"
#include "fsdriver/hfsplus/hfs_trees.h"

namespace FsDriver::hfsplus {

namespace {

// Walks the children of one folder and answers questions about the current entry, reading its
// catalog record again for each answer. Construction and Next set the position, and Next passes
// over the private data folder and the journal files. Questions about content, such as size,
// times, owner and mode, go through CurrentResolved, which swaps a hard link for its inode; kind,
// file id and link target use the entry's own record. The name, security bytes and link target are
// handed out as pointers into buffers the iterator owns, so they last only until the buffer is
// next refilled or cleared.
constexpr uint16_t kFinderInvisible = 0x4000;

HFSPlusMetadata& MetadataOf(HFSPlusDriver& driver) { return driver.GetMetadata(); }

// The top four bits of a mode hold the POSIX file type: 0x41ED is a directory, while 0x81A4, like
// a mode of zero, falls to the default.
uint32_t KindOfMode(uint16_t mode) {
    switch (mode & 0xF000) {
    case 0x2000: return 1;
    case 0x6000: return 2;
    case 0x1000: return 3;
    case 0xC000: return 4;
    case 0xA000: return 5;
    case 0x4000: return kEntryKindDirectory;
    default: return kEntryKindFile;
    }
}

// The fields folder and file records share, at the same offsets.
struct CommonFields {
    uint32_t createDate, contentModDate, attributeModDate, accessDate;
    uint32_t ownerID, groupID;
    uint16_t fileMode;
    uint32_t special;
    uint16_t finderFlags;
    uint8_t permissions[16];
};

// Anything but a folder record is read as a file record, so callers pass only what Current has
// checked. The lists below fill CommonFields by position and must follow the order of its fields.
CommonFields FieldsOf(const std::vector<uint8_t>& bytes) {
    CommonFields fields{};
    if (CatalogRecordKind(bytes) == kFolderRecord) {
        const FolderRecord record = FolderRecordOf(bytes);
        fields = {record.createDate, record.contentModDate, record.attributeModDate, record.accessDate,
                  record.ownerID, record.groupID, record.fileMode, record.special,
                  LoadBe16(record.userInfo + 8), {}};
    } else {
        const FileRecord record = FileRecordOf(bytes);
        fields = {record.createDate, record.contentModDate, record.attributeModDate, record.accessDate,
                  record.ownerID, record.groupID, record.fileMode, record.special, record.finderFlags, {}};
    }
    // Owner, group, flags, mode and special lie at bytes 32 to 47 in both record kinds and are
    // kept raw, in disk byte order.
    std::memcpy(fields.permissions, bytes.data() + 32, 16);
    return fields;
}

}  // namespace

HFSPlusIteratorObject::HFSPlusIteratorObject(HFSPlusDriver& driver, HFSPlusDirectoryObject& directory)
    : driver_(driver),
      directory_(&directory),
      content_(MetadataOf(driver), directory.GetFolderId()),
      items_(HFSPlusDirectoryItemsIterator::BeginAt(MetadataOf(driver), content_, 0)) {
    // An empty folder has no entry to name. Otherwise the name is loaded first, because
    // IsHiddenChild judges by name_.
    if (AtEnd()) return;
    RefreshName();
    if (IsHiddenChild()) Next();
}

// Starts at the named child and does not skip hidden ones: a caller who asks for such a name gets
// it. name_ holds the caller's spelling until the catalog's is loaded.
HFSPlusIteratorObject::HFSPlusIteratorObject(HFSPlusDriver& driver, HFSPlusDirectoryObject& directory,
                                             const std::u16string& name)
    : driver_(driver),
      directory_(&directory),
      content_(MetadataOf(driver), directory.GetFolderId()),
      items_(HFSPlusDirectoryItemsIterator::FindChild(MetadataOf(driver), content_, HFSPlusString(name))),
      name_(name) {}

bool HFSPlusIteratorObject::AtEnd() { return items_.CurrentItemId() == HFSPlusDirectoryItemsBaseIterator::kNoItem; }

bool HFSPlusIteratorObject::HasCurrentEntry() { return !AtEnd(); }

void HFSPlusIteratorObject::RequireEntry() {
    if (AtEnd()) RaiseFileError(WZT_SITE(1), Common::kErrorEndOfFile);
}

void HFSPlusIteratorObject::RefreshName() {
    name_.clear();
    items_.CurrentName().ToWide(name_);
}

// Looks at name_ and not at the record, so RefreshName must have run for the current position. The
// folder id is passed along because the journal test depends on where the file lies.
bool HFSPlusIteratorObject::IsHiddenChild() {
    return IsPrivateDataFolderName(name_) || IsJournalFileName(name_, content_.GetFolderId());
}

// Once at the end it stays there and keeps returning false. Moving on clears target_, so a pointer
// from GetLinkTarget is not valid afterwards.
bool HFSPlusIteratorObject::Next() {
    for (;;) {
        if (AtEnd()) return false;
        items_.Advance();
        target_.clear();
        if (AtEnd()) {
            name_.clear();
            return false;
        }
        RefreshName();
        if (!IsHiddenChild()) return true;
    }
}

std::vector<uint8_t> HFSPlusIteratorObject::Current() {
    RequireEntry();
    std::vector<uint8_t> bytes = items_.CurrentRecord();
    const uint16_t kind = CatalogRecordKind(bytes);
    // The catalog also holds thread records; only folder and file records can be a folder's
    // entries.
    if (kind != kFolderRecord && kind != kFileRecord) RaiseFileError(WZT_SITE(2), Common::kErrorCorrupted);
    return bytes;
}

// With `resolve` set, a hard link's record is replaced by that of its inode, which holds the real
// size, dates and owner. Folders and plain files come back unchanged.
std::vector<uint8_t> HFSPlusIteratorObject::CurrentResolved(bool resolve) {
    std::vector<uint8_t> bytes = Current();
    if (!resolve || CatalogRecordKind(bytes) != kFileRecord) return bytes;
    const FileRecord record = FileRecordOf(bytes);
    if (!IsHardLink(record)) return bytes;
    const FileRecord inode = GetHardLinkInode(MetadataOf(driver_).GetCatalogFile(), record.fileID);
    // The inode goes back as raw record bytes, so callers parse it as they would any catalog
    // record.
    bytes.assign(reinterpret_cast<const uint8_t*>(&inode), reinterpret_cast<const uint8_t*>(&inode) + sizeof(inode));
    return bytes;
}

file_identifier* HFSPlusIteratorObject::GetIdentifier() {
    const char16_t* name = GetName();
    // The name travels as the identifier's bytes too: the framework hands a
    // directory only those.
    return new the_identifier(name, name, (std::char_traits<char16_t>::length(name) + 1) * sizeof(char16_t));
}

// The pointer is into name_, which Next and IsHidden rewrite as well, so the caller must copy a
// name it wants to keep.
const char16_t* HFSPlusIteratorObject::GetName() {
    RequireEntry();
    RefreshName();
    if (name_.empty()) RaiseFileError(WZT_SITE(3), Common::kErrorEndOfFile);
    return name_.c_str();
}

uint64_t HFSPlusIteratorObject::GetSize() {
    const std::vector<uint8_t> bytes = CurrentResolved(true);
    if (CatalogRecordKind(bytes) == kFolderRecord) return 0;
    return FileRecordOf(bytes).dataFork.logicalSize;
}

uint64_t HFSPlusIteratorObject::GetAllocatedSize() {
    const std::vector<uint8_t> bytes = CurrentResolved(true);
    if (CatalogRecordKind(bytes) == kFolderRecord) return 0;
    // Widened to 64 bits before multiplying: 2000000 blocks of 4096 bytes are 8192000000 bytes,
    // more than 32 bits can hold.
    return uint64_t(uint32_t(FileRecordOf(bytes).dataFork.totalBlocks)) * driver_.GetVolumeHeaderData().blockSize;
}

uint32_t HFSPlusIteratorObject::GetKind() { return KindOfMode(FieldsOf(Current()).fileMode); }

int64_t HFSPlusIteratorObject::GetWriteTime() { return int64_t(HfsToMs(FieldsOf(CurrentResolved(true)).contentModDate)); }
int64_t HFSPlusIteratorObject::GetChangeTime() {
    return int64_t(HfsToMs(FieldsOf(CurrentResolved(true)).attributeModDate));
}
int64_t HFSPlusIteratorObject::GetCreationTime() { return int64_t(HfsToMs(FieldsOf(CurrentResolved(true)).createDate)); }
int64_t HFSPlusIteratorObject::GetAccessTime() { return int64_t(HfsToMs(FieldsOf(CurrentResolved(true)).accessDate)); }

bool HFSPlusIteratorObject::IsHidden() {
    RequireEntry();
    RefreshName();
    // A leading dot settles the question without reading the record.
    if (!name_.empty() && name_[0] == u'.') return true;
    return (FieldsOf(CurrentResolved(true)).finderFlags & kFinderInvisible) != 0;
}

// For a hard link this is the link's own id, not the inode's, so two links to one file differ
// here.
uint64_t HFSPlusIteratorObject::GetFileId() {
    const std::vector<uint8_t> bytes = Current();
    if (CatalogRecordKind(bytes) == kFolderRecord) return uint32_t(FolderRecordOf(bytes).folderID);
    return uint32_t(FileRecordOf(bytes).fileID);
}

uint32_t HFSPlusIteratorObject::GetMode() { return FieldsOf(CurrentResolved(true)).fileMode; }

// The output pointer is cleared first, so an error further on leaves the caller with null rather
// than a stale address.
uint32_t HFSPlusIteratorObject::GetSecurity(const void** out) {
    *out = nullptr;
    RequireEntry();
    const CommonFields fields = FieldsOf(CurrentResolved(true));
    // Kept by the iterator until the next call, so the caller frees nothing.
    security_.assign(fields.permissions, fields.permissions + 16);
    *out = security_.data();
    return 16;
}

// The framework's adapter fails the whole iterator on any raised error, so
// the questions that do not apply to an entry get the framework's answers
// for "none" (one link, device 0, no target) instead of 0x4000E.
uint32_t HFSPlusIteratorObject::GetLinkCount() {
    const std::vector<uint8_t> bytes = Current();
    if (CatalogRecordKind(bytes) != kFileRecord || !IsHardLink(FileRecordOf(bytes))) return 1;
    // In an inode's record the special field holds the number of links.
    const uint32_t links = GetHardLinkInode(MetadataOf(driver_).GetCatalogFile(), FileRecordOf(bytes).fileID).special;
    if (links == 0) RaiseFileError(WZT_SITE(5), Common::kErrorCorrupted);
    return links;
}

uint32_t HFSPlusIteratorObject::GetUid() { return FieldsOf(CurrentResolved(true)).ownerID; }
uint32_t HFSPlusIteratorObject::GetGid() { return FieldsOf(CurrentResolved(true)).groupID; }

// The special field packs both numbers: 0x00030005 is major 3, minor 5.
uint32_t HFSPlusIteratorObject::GetDeviceMajor() {
    const std::vector<uint8_t> bytes = Current();
    if (CatalogRecordKind(bytes) != kFileRecord || !IsDeviceOrFifo(FileRecordOf(bytes))) return 0;
    return uint32_t(FileRecordOf(bytes).special) >> 16;
}

uint32_t HFSPlusIteratorObject::GetDeviceMinor() {
    const std::vector<uint8_t> bytes = Current();
    if (CatalogRecordKind(bytes) != kFileRecord || !IsDeviceOrFifo(FileRecordOf(bytes))) return 0;
    return uint32_t(FileRecordOf(bytes).special) & 0xFFFF;
}

// A symbolic link keeps its target as UTF-8 text in its data fork, so the target is read like any
// file. Entries that are not links give null, not an error.
const char16_t* HFSPlusIteratorObject::GetLinkTarget() {
    RequireEntry();
    const std::vector<uint8_t> bytes = Current();
    if (CatalogRecordKind(bytes) != kFileRecord || !IsSymlink(FileRecordOf(bytes))) return nullptr;
    const FileRecord record = FileRecordOf(bytes);
    OpenFileTable& table = driver_.OpenedFiles().FindOpenFiles(directory_->GetFolderId());
    auto open = table.find(record.fileID);
    // An object already open is used before a new one is made, so changes it has not flushed yet
    // are seen.
    HFSPlusFileObject* file = open != table.end() ? open->second : directory_->GetFileObject(record);
    // Counts as one more opening during the read. On return, or when an error is raised, the count
    // drops again, and the object is deleted if nobody else holds it.
    HFSPlusFileReference hold(file);
    const uint64_t size = file->GetSize();
    // The size comes from the catalog: nothing is allocated for a target
    // longer than any link may hold.
    if (size == 0 || size > kMaxLinkTargetBytes) RaiseFileError(WZT_SITE(9), Common::kErrorCorrupted);
    // One byte more than the target, left at zero, ends the text.
    std::vector<uint8_t> data(size_t(size) + 1, 0);
    uint32_t done = 0;
    file->Read(data.data(), 0, uint32_t(size), done);
    // A short read would pass off a cut path as the whole target, so it counts as corruption.
    if (done != size) RaiseFileError(WZT_SITE(10), Common::kErrorCorrupted);
    target_ = LinkTargetFromUtf8(data.data(), size_t(size));
    return target_.c_str();
}

}  // namespace FsDriver::hfsplus
