// HFS+ folders: lookups, creation, removal, moves, links and metadata.
#define WZT_SOURCE_ID 0x00F5140D

#include "fsdriver/hfsplus/hfs_directory.h"

#include <cstring>

#include "fsdriver/hfsplus/hfs_backup.h"
#include "fsdriver/hfsplus/hfs_driver.h"
#include "fsdriver/hfsplus/hfs_trees.h"

namespace FsDriver::hfsplus {

namespace {

// A mode word carries the file type in its top four bits and the permissions in the low twelve, so
// 0x81A4 splits into type 0x8000 (regular) and permissions 0x01A4.
constexpr uint16_t kTypeMask = 0xF000;
constexpr uint16_t kTypeRegular = 0x8000;
constexpr uint16_t kTypeLink = 0xA000;
constexpr uint16_t kPermissionMask = 0x0FFF;

// Separates "no such record" from real failures. The handlers below swallow or translate only this
// code and rethrow the rest, so a damaged or unreadable catalog is not taken for an absent name.
bool IsMissing(const Common::Error& error) { return error.GetCode() == Common::kErrorNotFound; }

// A hold of the framework's open count for the length of one operation.
class ScopedFileHold {
public:
    // The file must not be null: the count is raised through it at once.
    explicit ScopedFileHold(HFSPlusFileObject* file) : file_(file) { ++file_->openCount; }
    ~ScopedFileHold() {
        // Letting go of the last hold deletes the object, also when the scope is left by an
        // exception. Whoever still needs the pointer afterwards must have a count of its own.
        if (--file_->openCount == 0) delete file_;
    }
    // A copy would lower the count twice for one raise.
    ScopedFileHold(const ScopedFileHold&) = delete;
    ScopedFileHold& operator=(const ScopedFileHold&) = delete;
    HFSPlusFileObject* operator->() const { return file_; }

private:
    HFSPlusFileObject* file_;
};

}  // namespace

// ---- records -------------------------------------------------------------------------------

uint16_t CatalogRecordKind(const std::vector<uint8_t>& bytes) { return bytes.size() < 2 ? 0 : LoadBe16(bytes.data()); }

// Raises kErrorCorrupted unless the bytes are tagged as a folder record and cover the whole
// structure. Longer input is accepted and its tail ignored. Callers that want another error for
// the wrong kind test CatalogRecordKind first.
FolderRecord FolderRecordOf(const std::vector<uint8_t>& bytes) {
    if (CatalogRecordKind(bytes) != kFolderRecord || bytes.size() < sizeof(FolderRecord))
        RaiseFileError(WZT_SITE(1), Common::kErrorCorrupted);
    FolderRecord record;
    // Copying avoids any demand on the alignment of the byte buffer.
    std::memcpy(&record, bytes.data(), sizeof(record));
    return record;
}

FileRecord FileRecordOf(const std::vector<uint8_t>& bytes) {
    if (CatalogRecordKind(bytes) != kFileRecord || bytes.size() < sizeof(FileRecord))
        RaiseFileError(WZT_SITE(2), Common::kErrorCorrupted);
    FileRecord record;
    std::memcpy(&record, bytes.data(), sizeof(record));
    return record;
}

// Type and creator codes alone do not make a link: the mode must also say regular file, so a
// symbolic link with the same codes is not counted.
bool IsHardLink(const FileRecord& record) {
    return (uint16_t(record.fileMode) & kTypeMask) == kTypeRegular && uint32_t(record.fileType) == kTypeHardLink &&
           uint32_t(record.fileCreator) == kCreatorHfsPlus;
}

bool IsSymlink(const FileRecord& record) { return (uint16_t(record.fileMode) & kTypeMask) == kTypeLink; }

// These are the POSIX type bits for FIFO, character device, block device and socket, so sockets
// count here too, although the name leaves them out.
bool IsDeviceOrFifo(const FileRecord& record) {
    const uint16_t type = uint16_t(record.fileMode) & kTypeMask;
    return type == 0x1000 || type == 0x2000 || type == 0x6000 || type == 0xC000;
}

// Takes the id of the link record, not of the inode, and returns the inode's record. The step
// between them is the link's special field, which holds the inode id; in the returned record the
// same field holds the link count.
FileRecord GetHardLinkInode(CatalogFile& catalog, uint32_t id) {
    const FileRecord link = FileRecordOf(catalog.GetRecordById(id));
    if (!IsHardLink(link)) RaiseFileError(WZT_SITE(3), Common::kErrorNotFound);
    std::vector<uint8_t> inode;
    try {
        inode = catalog.GetRecordById(link.special);
    } catch (const Common::Error& error) {
        // A link whose inode is absent is damage, not an ordinary miss. It gets a different code
        // because DeleteFile turns kErrorNotFound into a plain delete failure, and this case must
        // come through as corruption.
        if (!IsMissing(error)) throw;
        RaiseFileError(WZT_SITE(4), Common::kErrorCorrupted);
    }
    const FileRecord record = FileRecordOf(inode);
    // A link to a link is damage: it is not followed further.
    if (IsHardLink(record)) RaiseFileError(WZT_SITE(63), Common::kErrorCorrupted);
    return record;
}

// Encodes up to the first NUL or the end of the string. A surrogate without its partner is not
// dropped: it goes through the three-byte branch, and LinkTargetFromUtf8 turns those three bytes
// back into the same unit.
std::string LinkTargetToUtf8(const std::u16string& target) {
    std::string out;
    for (size_t i = 0; i < target.size() && target[i] != 0; ++i) {
        uint32_t c = target[i];
        // Joins a high and a low surrogate and steps over the second unit. D83D DE00 gives 0x10000
        // + (0x3D << 10) + 0x200 = 0x1F600, written below as F0 9F 98 80. The length test comes
        // before target[i + 1] is read.
        if (c >= 0xD800 && c < 0xDC00 && i + 1 < target.size() && target[i + 1] >= 0xDC00 && target[i + 1] < 0xE000)
            c = 0x10000 + ((c - 0xD800) << 10) + (uint32_t(target[++i]) - 0xDC00);
        if (c < 0x80) {
            out += char(c);
        } else if (c < 0x800) {
            out += char(0xC0 | (c >> 6));
            out += char(0x80 | (c & 0x3F));
        } else if (c < 0x10000) {
            out += char(0xE0 | (c >> 12));
            out += char(0x80 | ((c >> 6) & 0x3F));
            out += char(0x80 | (c & 0x3F));
        } else {
            out += char(0xF0 | (c >> 18));
            out += char(0x80 | ((c >> 12) & 0x3F));
            out += char(0x80 | ((c >> 6) & 0x3F));
            out += char(0x80 | (c & 0x3F));
        }
    }
    return out;
}

// Decodes at most count bytes, ending earlier at a NUL, so the buffer needs no terminator. Bad
// input never fails: each byte that starts no valid sequence becomes a question mark.
std::u16string LinkTargetFromUtf8(const uint8_t* b, size_t count) {
    size_t n = 0;
    while (n < count && b[n] != 0) ++n;
    // Includes the bounds test, so the branches below may read b[i + 1] once isCont(i + 1) has
    // passed. Keep that order in their conditions.
    auto isCont = [&](size_t i) { return i < n && (b[i] & 0xC0) == 0x80; };
    std::u16string out;
    for (size_t i = 0; i < n;) {
        const uint32_t lead = b[i];
        if (lead < 0x80) {
            out += char16_t(lead);
            i += 1;
        } else if (lead >= 0xC2 && lead <= 0xDF && isCont(i + 1)) {
            // C3 A9 gives (0x03 << 6) | 0x29 = 0xE9. Leads C0 and C1 are left out because they
            // could only spell values below 0x80, which have a one-byte form.
            out += char16_t((lead & 0x1F) << 6 | (b[i + 1] & 0x3F));
            i += 2;
        } else if (lead >= 0xE0 && lead <= 0xEF && isCont(i + 1) && !(lead == 0xE0 && b[i + 1] < 0xA0) &&
                   isCont(i + 2)) {
            // E2 82 AC gives 0x20AC. After lead E0 a second byte below A0 is refused, since the
            // value would fit in two bytes.
            out += char16_t((lead & 0x0F) << 12 | (b[i + 1] & 0x3F) << 6 | (b[i + 2] & 0x3F));
            i += 3;
        } else if (lead >= 0xF0 && lead <= 0xF4 && isCont(i + 1) && !(lead == 0xF0 && b[i + 1] < 0x90) &&
                   !(lead == 0xF4 && b[i + 1] >= 0x90) && isCont(i + 2) && isCont(i + 3)) {
            // The limits on the second byte after F0 and F4 keep c between 0x10000 and 0x10FFFF,
            // so c - 0x10000 fits in the twenty bits that a surrogate pair can carry.
            const uint32_t c =
                (lead & 0x07) << 18 | uint32_t(b[i + 1] & 0x3F) << 12 | uint32_t(b[i + 2] & 0x3F) << 6 | (b[i + 3] & 0x3F);
            // For 0x1F600 the remainder is 0xF600: its upper ten bits, 0x3D, give D83D and its
            // lower ten, 0x200, give DE00.
            out += char16_t(0xD800 + ((c - 0x10000) >> 10));
            out += char16_t(0xDC00 + ((c - 0x10000) & 0x3FF));
            i += 4;
        } else {
            // Moves on by one byte, not by the length the lead promised, so a valid character
            // right after a broken sequence is still decoded. A cut-off E2 82 gives two question
            // marks.
            out += u'?';
            i += 1;
        }
    }
    return out;
}

// ---- live folders ----------------------------------------------------------------------------

void OpenedFilesInDirectoriesMap::RegisterDirectory(uint32_t folderId, OpenFileTable* table) {
    // emplace leaves an existing entry alone and reports it, so a folder id can have one live
    // directory object at a time. The map keeps a plain pointer to a table inside that object,
    // which must unregister before it goes away.
    if (!tables_.emplace(folderId, table).second) RaiseFileError(WZT_SITE(5), Common::kErrorAlreadyExists);
}

// For callers that need the folder to have a live object; where its absence is a normal answer,
// FindOrNull is the one to use.
OpenFileTable& OpenedFilesInDirectoriesMap::FindOpenFiles(uint32_t folderId) {
    OpenFileTable* table = FindOrNull(folderId);
    if (!table) RaiseFileError(WZT_SITE(6), Common::kErrorNotFound);
    return *table;
}

OpenFileTable* OpenedFilesInDirectoriesMap::FindOrNull(uint32_t folderId) {
    auto found = tables_.find(folderId);
    return found == tables_.end() ? nullptr : found->second;
}

// Tries the live object first, then opens the folder from the catalog, and creates it only if the
// catalog says it is absent. A call can therefore write to the volume; on a read-only one it
// raises kErrorReadOnly instead.
HFSPlusDirectoryObject& GetPrivateDataFolder(HFSPlusDriver& driver) {
    if (HFSPlusDirectoryObject* folder = driver.PrivateDataFolderObject()) return *folder;
    try {
        return driver.OpenPrivateDataFolder();
    } catch (const Common::Error& error) {
        if (!IsMissing(error)) throw;
    }
    if (driver.IsReadOnly()) RaiseFileError(WZT_SITE(7), Common::kErrorReadOnly);
    driver.CreatePrivateDataFolder();
    return driver.OpenPrivateDataFolder();
}

// ---- construction ------------------------------------------------------------------------------

HFSPlusDirectoryObject::HFSPlusDirectoryObject(HFSPlusDriver& driver, uint32_t id)
    : HFSPlusAbstractDirectoryObject(driver, id), hfs_(driver), folderId_(id == 0 ? kRootFolderId : id) {
    // Stays empty when the id is not in the catalog. Empty bytes have kind 0, so a missing record
    // and a record of another kind both end in kErrorOpenFailed. An id of 0 has already been
    // replaced by the root folder's.
    std::vector<uint8_t> record;
    try {
        record = hfs_.GetMetadata().GetCatalogFile().GetRecordById(folderId_);
    } catch (const Common::Error& error) {
        if (!IsMissing(error)) throw;
    }
    if (CatalogRecordKind(record) != kFolderRecord) RaiseFileError(WZT_SITE(8), Common::kErrorOpenFailed);
    hfs_.OpenedFiles().RegisterDirectory(folderId_, &openFiles_);
    // Set after RegisterDirectory has returned, so it tells the destructor that the map entry
    // under folderId_ belongs to this object.
    registered_ = true;
}

HFSPlusDirectoryObject::~HFSPlusDirectoryObject() {
    if (registered_) {
        // The driver may answer with no map, and then there is no entry to take out. Otherwise the
        // entry has to go now, because it points to openFiles_, which dies with this object.
        if (OpenedFilesInDirectoriesMap* map = hfs_.OpenedFilesOrNull()) map->UnregisterDirectory(folderId_);
    }
}

void HFSPlusDirectoryObject::RequireWritable() {
    if (hfs_.IsReadOnly()) RaiseFileError(WZT_SITE(9), Common::kErrorReadOnly);
}

// Reads the folder's record afresh, stamps the access date and writes it back. The changing
// operations call it after their first argument checks and before the main work, so the date moves
// even if a later step refuses. It also fails early when the folder is no longer in the catalog.
void HFSPlusDirectoryObject::TouchFolder() {
    CatalogFile& catalog = hfs_.GetMetadata().GetCatalogFile();
    const std::vector<uint8_t> bytes = catalog.GetRecordById(folderId_);
    if (CatalogRecordKind(bytes) != kFolderRecord) RaiseFileError(WZT_SITE(10), Common::kErrorOpenFailed);
    FolderRecord record = FolderRecordOf(bytes);
    record.accessDate = NowHfsUtc();
    catalog.UpdateFolderRecord(folderId_, record);
}

// Turns a miss into an empty vector, which callers read as "the name is free". Other errors pass
// through, so a failed read is not mistaken for a free name.
std::vector<uint8_t> HFSPlusDirectoryObject::LookUp(const HFSPlusString& name) {
    try {
        return hfs_.GetMetadata().GetCatalogFile().GetRecordByName(name, folderId_);
    } catch (const Common::Error& error) {
        if (!IsMissing(error)) throw;
    }
    return {};
}

// ---- opening -----------------------------------------------------------------------------------

std::unique_ptr<IteratorObject> HFSPlusDirectoryObject::OpenIteratorAtIdentifier(const void* identifierBytes) {
    // The identifier is read as a NUL-terminated UTF-16 name, and building a string from a null
    // pointer would be undefined, hence the test.
    if (!identifierBytes) RaiseFileError(WZT_SITE(11), Common::kErrorOpenFailed);
    return OpenIteratorAtName(static_cast<const char16_t*>(identifierBytes));
}

std::unique_ptr<IteratorObject> HFSPlusDirectoryObject::OpenIteratorAtName(const std::u16string& name) {
    return std::make_unique<HFSPlusIteratorObject>(hfs_, *this, name);
}

std::unique_ptr<IteratorObject> HFSPlusDirectoryObject::OpenIterator() {
    auto iterator = std::make_unique<HFSPlusIteratorObject>(hfs_, *this);
    // An iterator that starts without an entry is thrown away: callers get null for a folder with
    // nothing to list.
    if (!iterator->HasCurrentEntry()) return nullptr;
    return iterator;
}

// Does not go through LookUp, so an absent name leaves as the catalog's own error, while a name
// that belongs to a file raises kErrorOpenFailed.
uint32_t HFSPlusDirectoryObject::GetSubdirectoryId(const std::u16string& name) {
    const std::vector<uint8_t> record = hfs_.GetMetadata().GetCatalogFile().GetRecordByName(HFSPlusString(name), folderId_);
    if (CatalogRecordKind(record) != kFolderRecord) RaiseFileError(WZT_SITE(12), Common::kErrorOpenFailed);
    return FolderRecordOf(record).folderID;
}

// Gives one shared object per file id: a second open of the same id returns the pointer already in
// openFiles_. The open count is not raised here, so the caller must take its own count.
HFSPlusFileObject* HFSPlusDirectoryObject::GetFileObject(const FileRecord& record) {
    const uint32_t id = record.fileID;
    auto found = openFiles_.find(id);
    if (found != openFiles_.end()) return found->second;
    // Held by a unique_ptr until the table has its entry, so a throw while inserting frees the
    // object. The table does not own what it points to.
    auto file = std::make_unique<HFSPlusFileObject>(hfs_, *this, id);
    openFiles_[id] = file.get();
    return file.release();
}

// Works only on the object for the private data folder, which is checked by looking that folder up
// under the root and comparing ids. It takes the link's id, but the file is opened and listed in
// openFiles_ under the inode's id.
HFSPlusFileObject* HFSPlusDirectoryObject::OpenInodeFile(uint32_t linkId) {
    CatalogFile& catalog = hfs_.GetMetadata().GetCatalogFile();
    HFSPlusString privateName;
    privateName.SetPrivateDataName();
    const std::vector<uint8_t> folder = catalog.GetRecordByName(privateName, kRootFolderId);
    if (CatalogRecordKind(folder) != kFolderRecord || uint32_t(FolderRecordOf(folder).folderID) != folderId_)
        RaiseFileError(WZT_SITE(13), Common::kErrorOpenFailed);
    return GetFileObject(GetHardLinkInode(catalog, linkId));
}

// A hard link is opened under its own record's id, not its inode's, so two links to one inode get
// two file objects.
FileObject* HFSPlusDirectoryObject::OpenFile(const std::u16string& name) {
    const std::vector<uint8_t> record = hfs_.GetMetadata().GetCatalogFile().GetRecordByName(HFSPlusString(name), folderId_);
    if (CatalogRecordKind(record) != kFileRecord) RaiseFileError(WZT_SITE(14), Common::kErrorOpenFailed);
    return GetFileObject(FileRecordOf(record));
}

FileObject* HFSPlusDirectoryObject::OpenFileByIdentifier(const void* identifierBytes) {
    if (!identifierBytes) RaiseFileError(WZT_SITE(15), Common::kErrorOpenFailed);
    return OpenFile(static_cast<const char16_t*>(identifierBytes));
}

FileObject* HFSPlusDirectoryObject::OpenFileAtIterator(IteratorObject& iterator) {
    // A name from another folder's iterator could match a different file here, so the iterator
    // must belong to this object.
    if (iterator.Directory() != this) RaiseFileError(WZT_SITE(16), Common::kErrorOpenFailed);
    const char16_t* name = iterator.GetName();
    if (!name) RaiseFileError(WZT_SITE(17), Common::kErrorOpenFailed);
    return OpenFile(name);
}

// Only drops the table entry and does not delete the object. An id that is not listed is ignored.
void HFSPlusDirectoryObject::ReleaseFileObject(uint32_t fileId) { openFiles_.erase(fileId); }

// ---- creating and removing -------------------------------------------------------------------

HFSPlusFileObject* HFSPlusDirectoryObject::OpenInodeOrNull(uint32_t inode) {
    // Open inodes are listed in the private data folder's table. If that folder does not exist,
    // has no live object or does not list the inode, the answer is null, meaning not open; nothing
    // is opened or created to find out.
    uint32_t privateId = 0;
    try {
        privateId = hfs_.GetMetadata().GetCatalogFile().GetPrivateDataFolderId();
    } catch (const Common::Error& error) {
        if (!IsMissing(error)) throw;
        return nullptr;
    }
    const OpenFileTable* table = hfs_.OpenedFiles().FindOrNull(privateId);
    if (!table) return nullptr;
    auto found = table->find(inode);
    return found == table->end() ? nullptr : found->second;
}

// Creates the file, or empties an existing one of that name. A folder of that name, or a file that
// is in use, is refused.
FileObject* HFSPlusDirectoryObject::CreateFile(const std::u16string& name) {
    RequireWritable();
    if (IsDotOrDotDot(name)) RaiseFileError(WZT_SITE(18), Common::kErrorCreateFailed);
    TouchFolder();
    const HFSPlusString hfsName(name);
    std::vector<uint8_t> bytes = LookUp(hfsName);
    if (bytes.empty()) {
        hfs_.GetMetadata().GetCatalogFile().CreateFile(hfsName, folderId_);
        // The new record is read back because its file id, the key for openFiles_, is assigned in
        // the catalog.
        return GetFileObject(FileRecordOf(hfs_.GetMetadata().GetCatalogFile().GetRecordByName(hfsName, folderId_)));
    }
    if (CatalogRecordKind(bytes) != kFileRecord) RaiseFileError(WZT_SITE(19), Common::kErrorDeleteFailed);
    const FileRecord record = FileRecordOf(bytes);
    if (IsOpenHere(record.fileID)) RaiseFileError(WZT_SITE(20), Common::kErrorDeleteFailed);
    // A link shares its data with the inode's other names, so emptying it would also cut a file
    // that is open through one of them. The link's own id does not show that; the inode has to be
    // asked for.
    if (IsHardLink(record) && IsInodeOpen(record.special)) RaiseFileError(WZT_SITE(21), Common::kErrorDeleteFailed);
    HFSPlusFileObject* file = GetFileObject(record);
    // Counted by hand and not with ScopedFileHold, because the object has to outlive this method
    // when all goes well.
    ++file->openCount;
    try {
        file->SetSize(0);
    } catch (...) {
        if (--file->openCount == 0) delete file;
        throw;
    }
    // Lowers the count without deleting, even at zero: the object is handed to the caller, who
    // takes the next count.
    --file->openCount;
    return file;
}

// Answers whether the entry may go, without removing it. Damage, such as a link without an inode
// or an inode with a zero link count, raises an error and is not answered with false.
bool HFSPlusDirectoryObject::IsRemovable(const std::vector<uint8_t>& bytes) {
    CatalogFile& catalog = hfs_.GetMetadata().GetCatalogFile();
    switch (CatalogRecordKind(bytes)) {
    case kFolderRecord: {
        const FolderRecord folder = FolderRecordOf(bytes);
        if (uint32_t(folder.folderID) == kRootFolderId || uint32_t(folder.valence) != 0) return false;
        // Reached for an empty folder that is not the root. The private data folder must stay even
        // when it is empty. This call may create it on a volume that has none, which fails if the
        // volume is read-only.
        HFSPlusDirectoryObject& privateFolder = GetPrivateDataFolder(hfs_);
        return privateFolder.GetFolderId() != uint32_t(folder.folderID);
    }
    case kFileRecord: {
        const FileRecord file = FileRecordOf(bytes);
        if (IsOpenHere(file.fileID)) return false;
        if (!IsHardLink(file)) return true;
        std::vector<uint8_t> inodeBytes;
        try {
            inodeBytes = catalog.GetRecordById(file.special);
        } catch (const Common::Error& error) {
            if (!IsMissing(error)) throw;
        }
        if (CatalogRecordKind(inodeBytes) != kFileRecord) RaiseFileError(WZT_SITE(22), Common::kErrorCorrupted);
        // In an inode record the special field is the link count, while in the link record it is
        // the inode id.
        const uint32_t links = FileRecordOf(inodeBytes).special;
        if (links == 0) RaiseFileError(WZT_SITE(23), Common::kErrorCorrupted);
        // Only the last link is held back by an open inode. With links at 2 the inode survives the
        // removal, so the link may go even while the inode is in use.
        return !(links == 1 && IsInodeOpen(file.special));
    }
    default:
        RaiseFileError(WZT_SITE(24), Common::kErrorCorrupted);
    }
}

// Removes one name. Checks and the link count come first, then the catalog entry, then the
// extended attributes, which are keyed by file id.
void HFSPlusDirectoryObject::DeleteFile(const std::u16string& name) {
    RequireWritable();
    if (IsDotOrDotDot(name) || IsJournalFileName(name, folderId_)) RaiseFileError(WZT_SITE(25), Common::kErrorDeleteFailed);
    TouchFolder();
    HFSPlusMetadata& metadata = hfs_.GetMetadata();
    CatalogFile& catalog = metadata.GetCatalogFile();
    const HFSPlusString hfsName(name);
    try {
        const std::vector<uint8_t> bytes = catalog.GetRecordByName(hfsName, folderId_);
        if (CatalogRecordKind(bytes) != kFileRecord) RaiseFileError(WZT_SITE(26), Common::kErrorDeleteFailed);
        const FileRecord record = FileRecordOf(bytes);
        // Zero in both means the entry is not a hard link, and the attribute step below relies on
        // that.
        uint32_t inode = 0, links = 0;
        if (IsHardLink(record)) {
            inode = record.special;
            // Must be read before the catalog removal: afterwards the link record is gone and its
            // inode can no longer be reached through it.
            const FileRecord inodeRecord = GetHardLinkInode(catalog, record.fileID);
            links = inodeRecord.special;
            if (links == 0) RaiseFileError(WZT_SITE(27), Common::kErrorCorrupted);
        }
        if (!IsRemovable(bytes)) RaiseFileError(WZT_SITE(28), Common::kErrorDeleteFailed);
        catalog.DeleteFile(hfsName, folderId_);
        if (metadata.Has(5)) {
            metadata.GetAttributesFile().RemoveAllAttributes(record.fileID);
            // The inode's attributes belong to all its names. With links at 1 this removal took
            // the last name and they go too; with links at 2 they stay for the other one.
            if (inode != 0 && links == 1) metadata.GetAttributesFile().RemoveAllAttributes(inode);
        }
    } catch (const Common::Error& error) {
        // A name or record that is not found is reported as a failed delete with the original
        // error attached; other errors keep their own code.
        if (!IsMissing(error)) throw;
        RaiseFileError(WZT_SITE(29), Common::kErrorDeleteFailed, error);
    }
}

void HFSPlusDirectoryObject::RemoveDirectory(const std::u16string& name) {
    RequireWritable();
    if (IsDotOrDotDot(name)) RaiseFileError(WZT_SITE(30), Common::kErrorDeleteFailed);
    TouchFolder();
    HFSPlusMetadata& metadata = hfs_.GetMetadata();
    CatalogFile& catalog = metadata.GetCatalogFile();
    const HFSPlusString hfsName(name);
    try {
        const std::vector<uint8_t> bytes = catalog.GetRecordByName(hfsName, folderId_);
        if (CatalogRecordKind(bytes) != kFolderRecord) RaiseFileError(WZT_SITE(31), Common::kErrorDeleteFailed);
        // Taken before the folder record is deleted, since the attributes below are found by this
        // id and not by name.
        const uint32_t id = FolderRecordOf(bytes).folderID;
        // IsRemovable refuses folders that still have entries, so removal does not descend into
        // the contents.
        if (id == kRootFolderId || !IsRemovable(bytes)) RaiseFileError(WZT_SITE(32), Common::kErrorDeleteFailed);
        catalog.DeleteFolder(hfsName, folderId_);
        if (metadata.Has(5)) metadata.GetAttributesFile().RemoveAllAttributes(id);
    } catch (const Common::Error& error) {
        if (!IsMissing(error)) throw;
        RaiseFileError(WZT_SITE(33), Common::kErrorDeleteFailed, error);
    }
}

void HFSPlusDirectoryObject::CreateDirectory(const std::u16string& name) {
    RequireWritable();
    if (IsDotOrDotDot(name)) RaiseFileError(WZT_SITE(34), Common::kErrorCreateFailed);
    TouchFolder();
    const HFSPlusString hfsName(name);
    const std::vector<uint8_t> bytes = LookUp(hfsName);
    // A name already taken gives two different errors: kErrorCreateFailed for a folder,
    // kErrorAlreadyExists for anything else. The folder test has to come first, as the second one
    // matches any record.
    if (CatalogRecordKind(bytes) == kFolderRecord) RaiseFileError(WZT_SITE(35), Common::kErrorCreateFailed);
    if (!bytes.empty()) RaiseFileError(WZT_SITE(36), Common::kErrorAlreadyExists);
    hfs_.GetMetadata().GetCatalogFile().CreateFolder(hfsName, folderId_);
}

// ---- moves and links -----------------------------------------------------------------------------

void HFSPlusDirectoryObject::Rename(const std::u16string& name, DirectoryObject& target, const std::u16string& newName) {
    // The checks come before catalog.Rename, so a refused move leaves both names as they were,
    // though the access date may already have changed. An existing target is not replaced.
    RequireWritable();
    if (IsDotOrDotDot(name) || IsDotOrDotDot(newName)) RaiseFileError(WZT_SITE(37), Common::kErrorRenameFailed);
    auto* targetDirectory = dynamic_cast<HFSPlusDirectoryObject*>(&target);
    if (!targetDirectory) RaiseFileError(WZT_SITE(38), Common::kErrorRenameFailed);
    TouchFolder();
    const uint32_t targetId = targetDirectory->GetFolderId();
    const bool sameFolder = targetId == folderId_;
    CatalogFile& catalog = hfs_.GetMetadata().GetCatalogFile();
    const HFSPlusString oldHfs(name), newHfs(newName);
    // Read outside the try block below, so a missing source name keeps its not-found code and does
    // not become kErrorRenameFailed.
    const std::vector<uint8_t> bytes = catalog.GetRecordByName(oldHfs, folderId_);
    uint32_t itemId = 0;
    switch (CatalogRecordKind(bytes)) {
    case kFolderRecord: {
        const FolderRecord folder = FolderRecordOf(bytes);
        itemId = folder.folderID;
        // A folder with entries can be renamed in place, but only an empty one can move to another
        // folder.
        if (!sameFolder && uint32_t(folder.valence) != 0) RaiseFileError(WZT_SITE(39), Common::kErrorRenameFailed);
        break;
    }
    case kFileRecord: {
        const FileRecord file = FileRecordOf(bytes);
        itemId = file.fileID;
        if (IsHardLink(file)) {
            if (!hfs_.OpenedFiles().FindOrNull(targetId)) RaiseFileError(WZT_SITE(40), Common::kErrorRenameFailed);
            const std::vector<uint8_t> existing = targetDirectory->LookUp(newHfs);
            if (CatalogRecordKind(existing) == kFileRecord) {
                const FileRecord other = FileRecordOf(existing);
                // Both names already lead to the same inode, so nothing is done and both stay, as
                // POSIX rename does. Without this return the check further down would report the
                // target name as taken.
                if (IsHardLink(other) && uint32_t(other.special) == uint32_t(file.special)) return;
            }
        }
        break;
    }
    default:
        RaiseFileError(WZT_SITE(41), Common::kErrorRenameFailed);
    }
    // An open file is listed in this folder's table and its object was made with this directory. A
    // move would leave both pointing at the wrong folder, while a rename in place keeps them
    // right.
    if (!sameFolder && IsOpenHere(itemId)) RaiseFileError(WZT_SITE(42), Common::kErrorRenameFailed);
    const std::vector<uint8_t> existing = targetDirectory->LookUp(newHfs);
    if (!existing.empty()) {
        uint32_t existingId = 0;
        if (CatalogRecordKind(existing) == kFolderRecord) existingId = FolderRecordOf(existing).folderID;
        else if (CatalogRecordKind(existing) == kFileRecord) existingId = FileRecordOf(existing).fileID;
        // Where names compare without regard to case, renaming "readme" to "README" finds the item
        // itself. The same id in the same folder is therefore let through, and any other match is
        // a collision.
        if (!sameFolder || existingId != itemId) RaiseFileError(WZT_SITE(43), Common::kErrorAlreadyExists);
    }
    if (!hfs_.OpenedFiles().FindOrNull(targetId)) RaiseFileError(WZT_SITE(44), Common::kErrorRenameFailed);
    try {
        catalog.Rename(oldHfs, folderId_, newHfs, targetId);
    } catch (const Common::Error& error) {
        if (!IsMissing(error)) throw;
        RaiseFileError(WZT_SITE(45), Common::kErrorRenameFailed, error);
    }
}

// Makes linkName in this folder a further name for an existing file, which may itself be a link
// already. The file's open object, if there is one, is flushed before the catalog changes and
// rebound after it.
void HFSPlusDirectoryObject::CreateHardLink(const std::u16string& linkName, DirectoryObject& existingDir,
                                            const std::u16string& existingName) {
    RequireWritable();
    if (IsDotOrDotDot(linkName) || IsDotOrDotDot(existingName)) RaiseFileError(WZT_SITE(46), Common::kErrorCreateFailed);
    auto* source = dynamic_cast<HFSPlusDirectoryObject*>(&existingDir);
    if (!source) RaiseFileError(WZT_SITE(47), Common::kErrorCreateFailed);
    TouchFolder();
    // The inode goes to the private data folder: a volume made without it
    // gets it now, as a removal would make it.
    (void)GetPrivateDataFolder(hfs_);
    CatalogFile& catalog = hfs_.GetMetadata().GetCatalogFile();
    const HFSPlusString linkHfs(linkName), sourceHfs(existingName);
    if (!LookUp(linkHfs).empty()) RaiseFileError(WZT_SITE(48), Common::kErrorDeleteFailed);
    const std::vector<uint8_t> sourceBytes = catalog.GetRecordByName(sourceHfs, source->GetFolderId());
    if (CatalogRecordKind(sourceBytes) != kFileRecord) RaiseFileError(WZT_SITE(49), Common::kErrorCreateFailed);
    const FileRecord sourceRecord = FileRecordOf(sourceBytes);
    // Regular files and symbolic links (and records without known type bits,
    // which list as regular files); the catalog refuses what it cannot link.
    if (IsDeviceOrFifo(sourceRecord) || (uint16_t(sourceRecord.fileMode) & kTypeMask) == 0x4000)
        RaiseFileError(WZT_SITE(50), Common::kErrorCreateFailed);
    const uint32_t sourceId = sourceRecord.fileID;
    // From here on the parent comes from the catalog by file id, and it selects both the open file
    // table and the folder for the catalog call. FindOpenFiles raises an error if that folder has
    // no live object.
    const uint32_t sourceParent = catalog.GetParentId(sourceId);
    OpenFileTable& sourceTable = hfs_.OpenedFiles().FindOpenFiles(sourceParent);
    auto open = sourceTable.find(sourceId);
    HFSPlusFileObject* openFile = open == sourceTable.end() ? nullptr : open->second;
    // Has to come before CreateHardLink, which can turn this file's record into a link: what the
    // open object still holds belongs to the record as it is now.
    if (openFile) openFile->Flush();
    catalog.CreateHardLink(linkHfs, folderId_, sourceHfs, sourceParent);
    if (openFile && !IsHardLink(sourceRecord)) {
        // The open file became a link: its object now reads through the
        // inode, so it is made again for the new link record in its place.
        const std::vector<uint8_t> linkBytes = catalog.GetRecordByName(sourceHfs, sourceParent);
        if (CatalogRecordKind(linkBytes) != kFileRecord) RaiseFileError(WZT_SITE(51), Common::kErrorCreateFailed);
        const uint32_t newId = FileRecordOf(linkBytes).fileID;
        // The id is read back by name because the record now under that name may have a different
        // one. Rebinding the same object keeps the pointers that others hold to it valid. A source
        // that was a link before needs none of this.
        openFile->Rebind(newId);
    }
}

// Creates the catalog entry first and then writes the target, as UTF-8 without a terminator, as
// the content of that file.
void HFSPlusDirectoryObject::CreateSymbolicLink(const std::u16string& name, const std::u16string& target) {
    RequireWritable();
    if (IsDotOrDotDot(name)) RaiseFileError(WZT_SITE(52), Common::kErrorCreateFailed);
    // Encoding stops at the first NUL, so a target that begins with one would come out empty and
    // is refused along with the empty string.
    if (target.empty() || target[0] == 0) RaiseFileError(WZT_SITE(53), Common::kErrorNotSupported);
    const std::string bytes = LinkTargetToUtf8(target);
    // A target the reading side would refuse is not written.
    if (bytes.size() > kMaxLinkTargetBytes) RaiseFileError(WZT_SITE(54), Common::kErrorCreateFailed);
    TouchFolder();
    const HFSPlusString hfsName(name);
    if (!LookUp(hfsName).empty()) RaiseFileError(WZT_SITE(55), Common::kErrorAlreadyExists);
    CatalogFile& catalog = hfs_.GetMetadata().GetCatalogFile();
    catalog.CreateSymlink(hfsName, folderId_);
    // The hold keeps the count above zero through Write and Flush. Nobody receives this object, so
    // it is deleted at the end of the scope unless someone else has it open.
    ScopedFileHold file(GetFileObject(FileRecordOf(catalog.GetRecordByName(hfsName, folderId_))));
    uint32_t done = 0;
    file->Write(bytes.data(), 0, uint32_t(bytes.size()), done);
    if (done != bytes.size()) RaiseFileError(WZT_SITE(56), Common::kErrorCreateFailed);
    file->Flush();
}

// ---- metadata ---------------------------------------------------------------------------------

void HFSPlusDirectoryObject::ChangeMetadata(const std::u16string& name, MetadataChange change,
                                            const MetadataValues& values) {
    // All metadata setters end here. Folders and closed files have their catalog record changed,
    // open files are changed through their object, and a hard link is first swapped for its inode.
    RequireWritable();
    if (change == MetadataChange::kSecurity && !values.data) RaiseFileError(WZT_SITE(57), Common::kErrorCorrupted);
    TouchFolder();
    CatalogFile& catalog = hfs_.GetMetadata().GetCatalogFile();
    const std::vector<uint8_t> bytes = catalog.GetRecordByName(HFSPlusString(name), folderId_);
    const uint32_t now = NowHfsUtc();
    const void* security = values.data;
    // Declared out here because security may point to it until the setter or apply has copied from
    // it.
    uint8_t inodeSecurity[16];
    // The fields shared by folder and file records, at the same offsets.
    auto apply = [&](auto& record) {
        switch (change) {
        case MetadataChange::kSecurity:
            // Copies sixteen raw bytes starting at ownerID and running over the fields after it,
            // so the caller's block must already have the record's on-disk layout.
            std::memcpy(&record.ownerID, security, 16);
            break;
        case MetadataChange::kMode:
            // Keeps the type bits and takes only permissions from the caller: a record mode of
            // 0x81A4 with a requested 0x41ED becomes 0x81ED, so a file cannot be turned into a
            // folder this way.
            record.fileMode = uint16_t((uint16_t(record.fileMode) & kTypeMask) | (values.mode & kPermissionMask));
            break;
        case MetadataChange::kOwner:
            record.ownerID = values.uid;
            record.groupID = values.gid;
            break;
        case MetadataChange::kTimes:
            // The three dates are written together; a caller who wants to change one must pass the
            // present values of the others.
            record.contentModDate = MsToHfsUtc(values.modification);
            record.createDate = MsToHfsUtc(values.creation);
            record.accessDate = MsToHfsUtc(values.access);
            break;
        }
        // Stamped for every kind of change, with one time taken at the start.
        record.attributeModDate = now;
    };
    switch (CatalogRecordKind(bytes)) {
    case kFolderRecord: {
        FolderRecord record = FolderRecordOf(bytes);
        apply(record);
        catalog.UpdateFolderRecord(record.folderID, record);
        return;
    }
    case kFileRecord: {
        FileRecord record = FileRecordOf(bytes);
        auto open = openFiles_.find(record.fileID);
        HFSPlusFileObject* openFile = open != openFiles_.end() ? open->second : nullptr;
        if (IsHardLink(record)) {
            // A hard link's mode, owner and dates are its inode's: every
            // reader takes them from there, and an open link changes them
            // there too.  The link record keeps what it was made with.
            record = GetHardLinkInode(catalog, record.fileID);
            // The link may be closed in this folder while its inode is open through the private
            // data folder. The record is the inode's by now, so its fileID is the right key.
            if (!openFile) openFile = OpenInodeOrNull(record.fileID);
            if (change == MetadataChange::kSecurity) {
                // The block's last field is the inode's link count: it stays.
                std::memcpy(inodeSecurity, values.data, 12);
                // Twelve bytes come from the caller and the last four from the inode's record.
                // Taking all sixteen would overwrite the link count, which DeleteFile and
                // IsRemovable rely on.
                std::memcpy(inodeSecurity + 12, &record.special, 4);
                security = inodeSecurity;
            }
        }
        if (openFile) {
            HFSPlusFileObject& file = *openFile;
            switch (change) {
            case MetadataChange::kSecurity: file.SetPermissions(security, 16); break;
            case MetadataChange::kMode: file.SetMode(uint16_t(values.mode)); break;
            case MetadataChange::kOwner: file.SetOwner(values.uid, values.gid); break;
            case MetadataChange::kTimes: file.SetTimes(values.modification, values.creation, values.access); break;
            }
            // The open object has taken the change, so the record read above is now stale and must
            // not be written back.
            return;
        }
        apply(record);
        // For a hard link the record was replaced above, so this id is the inode's and the link
        // record is left alone.
        catalog.UpdateFileRecord(record.fileID, record);
        return;
    }
    default:
        RaiseFileError(WZT_SITE(58), Common::kErrorNotFound);
    }
}

// Checks for a read-only volume before the arguments, so that error wins even if the block is bad.
// The size must be exactly 16, as the copying code takes that many bytes without asking again.
void HFSPlusDirectoryObject::SetSecurity(const std::u16string& name, const void* data, uint32_t size) {
    if (hfs_.IsReadOnly()) RaiseFileError(WZT_SITE(59), Common::kErrorReadOnly);
    if (!data || size != 16) RaiseFileError(WZT_SITE(60), Common::kErrorCorrupted);
    MetadataValues values;
    values.data = data;
    ChangeMetadata(name, MetadataChange::kSecurity, values);
}

// Raises kErrorNotSupported whatever the arguments, before looking at the name or the volume.
void HFSPlusDirectoryObject::SetAttributes(const std::u16string&, uint32_t) {
    RaiseFileError(WZT_SITE(61), Common::kErrorNotSupported);
}

// Only the twelve permission bits take effect on a record changed directly in the catalog; type
// bits in mode are dropped there.
void HFSPlusDirectoryObject::SetMode(const std::u16string& name, uint32_t mode) {
    MetadataValues values;
    values.mode = mode;
    ChangeMetadata(name, MetadataChange::kMode, values);
}

void HFSPlusDirectoryObject::SetOwner(const std::u16string& name, uint32_t uid, uint32_t gid) {
    MetadataValues values;
    values.uid = uid;
    values.gid = gid;
    ChangeMetadata(name, MetadataChange::kOwner, values);
}

// The times are in milliseconds and are converted to HFS+ dates when stored. The order is
// modification, creation, access, and as all three have the same type the compiler will not notice
// a swap.
void HFSPlusDirectoryObject::SetTimes(const std::u16string& name, int64_t modification, int64_t creation,
                                      int64_t access) {
    MetadataValues values;
    values.modification = modification;
    values.creation = creation;
    values.access = access;
    ChangeMetadata(name, MetadataChange::kTimes, values);
}

void HFSPlusDirectoryObject::CreateDeviceNode(const std::u16string&, uint32_t, uint32_t, uint32_t, uint32_t) {
    RaiseFileError(WZT_SITE(62), Common::kErrorNotSupported);
}

// With an iterator the backup is for the entry it stands on; without one it is for this folder
// itself.
std::unique_ptr<BackupObject> HFSPlusDirectoryObject::CreateBackupObject(IteratorObject* iterator, uint32_t kind) {
    const uint32_t id = iterator ? uint32_t(iterator->GetFileId()) : folderId_;
    return CreateHfsBackupObject(hfs_, id, kind);
}

}  // namespace FsDriver::hfsplus
