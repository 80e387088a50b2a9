// The ext2/3/4 directory object: lookups, creation of entries with their
// inodes, deletion, renames, links and attribute changes.
#define WZT_SOURCE_ID 0x00F5030A

#include "fsdriver/extfs/ext_directory.h"

#include <cstring>

#include "fsdriver/extfs/ext_allocator.h"
#include "fsdriver/extfs/ext_backup.h"
#include "fsdriver/extfs/ext_convert.h"
#include "fsdriver/extfs/ext_mapping.h"

namespace FsDriver::extfs {

namespace {

// Carries out the directory operations on top of the entry functions, turning wide names into
// bytes first. Opening goes from a name or identifier through FindEntry to an inode, with the
// block index as a search hint. Creating, linking and renaming share one pattern: AddEntry makes
// an invisible record, the inode side is written back, and only then do the inode number and name
// length make the entry visible. That order, and the matching link count changes on parent
// directories, must be kept so that a failure part way does not leave a name without its inode.
[[noreturn]] void DirCorrupt(uint32_t site1, uint32_t site2) { RaiseFileError(site1, site2, Common::kErrorCorrupted); }

// Id 0 stands for the root, whose inode number is 2 and index 1; any other id is the index itself,
// so inode 12 has id and index 11. IdForIndex is the way back and gives the root its 0 again.
uint32_t IndexForId(uint32_t id) { return id == 0 ? kRootInodeNumber - 1 : id; }
uint32_t IdForIndex(uint32_t index) { return index == kRootInodeNumber - 1 ? 0 : index; }

// Holds one inode number taken from the allocator until the new entry
// names it; otherwise the number goes back.
class ExtfsInodeReservation {
public:
    ExtfsInodeReservation(ExtfsDriver& driver, uint32_t kind)
        : driver_(driver), kind_(kind), index_(driver.GetInodeAllocator().Allocate(kind)) {}
    ~ExtfsInodeReservation() {
        // kNoBlock marks that there is nothing to give back, as after Commit.
        if (index_ == kNoBlock) return;
        try {
            driver_.GetInodeAllocator().Free(index_, kind_);
        } catch (const Common::Error& error) {
            // The number stays taken: a lost inode, never one in use twice.
            driver_.RecordWriteError(error);
        }
    }
    uint32_t Value() const {
        // Raises if the allocator gave no number, and also after Commit, so the value has to be
        // read before that.
        if (index_ == kNoBlock) DirCorrupt(WZT_SITE(1));
        return uint32_t(index_);
    }
    void Commit() { index_ = kNoBlock; }

private:
    ExtfsDriver& driver_;
    uint32_t kind_;
    uint64_t index_;
};

struct IdentifierView {
    uint32_t blockIndex;
    std::string name;
};
// The identifier is a 4-byte little-endian block index followed by the name: bytes 02 01 00 00
// give block 258. The name ends at a zero byte or at kMaxNameLength, so a name of full length
// needs no terminator.
IdentifierView ReadIdentifier(const void* bytes) {
    IdentifierView view{};
    if (!bytes) RaiseFileError(WZT_SITE(2), Common::kErrorOpenFailed);
    const auto* p = static_cast<const uint8_t*>(bytes);
    view.blockIndex = uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
    const char* name = reinterpret_cast<const char*>(p + 4);
    view.name.assign(name, strnlen(name, kMaxNameLength));
    return view;
}

}  // namespace

ExtfsDirectory::ExtfsDirectory(ExtfsDriver& driver, uint32_t id)
    : DirectoryObject(driver, id), ext_(driver), inode_(driver.GetInode(IndexForId(id))) {
    const uint64_t size = inode_->GetSize();
    // The entry code relies on this: blocks are read and appended whole, and a directory has at
    // least the block with its dot entries.
    if (!inode_->IsDirectory() || size == 0 || size % driver.GetBlockSize() != 0) DirCorrupt(WZT_SITE(3));
}

ExtfsDirectory::~ExtfsDirectory() {
    current_.Reset();
    inode_.Reset();
}

std::unique_ptr<IteratorObject> ExtfsDirectory::IteratorAt(DirEntryHeader* entry, uint64_t offset) {
    return std::make_unique<ExtfsBaseIterator>(*this, *entry, uint32_t(offset / ext_.GetBlockSize()));
}

std::unique_ptr<IteratorObject> ExtfsDirectory::OpenIteratorAtIdentifier(const void* identifierBytes) {
    const IdentifierView id = ReadIdentifier(identifierBytes);
    DirEntryHeader* entry = nullptr;
    // Widened before the multiplication, so a large block index does not overflow 32 bits. The
    // result is only a hint for FindEntry; block 3 of 4096 bytes starts the search at 12288.
    uint64_t offset = uint64_t(id.blockIndex) * ext_.GetBlockSize();
    if (!FindEntry(id.name, entry, offset)) RaiseFileError(WZT_SITE(4), Common::kErrorNotFound);
    return IteratorAt(entry, offset);
}

std::unique_ptr<IteratorObject> ExtfsDirectory::OpenIteratorAtName(const std::u16string& name) {
    DirEntryHeader* entry = nullptr;
    uint64_t offset = 0;
    if (!FindEntry(WideToBytes(name), entry, offset)) RaiseFileError(WZT_SITE(5), Common::kErrorNotFound);
    return IteratorAt(entry, offset);
}

std::unique_ptr<IteratorObject> ExtfsDirectory::OpenIterator() {
    DirEntryHeader* entry = nullptr;
    uint64_t offset = 0;
    // Null tells the caller that there is no entry to show, which is not an error.
    if (!NextValidEntry(entry, offset, true)) return nullptr;
    // NextValidEntry has moved offset past the entry, so its length is taken off to give the
    // iterator the entry's own position.
    return std::make_unique<ExtfsIterator>(*this, *entry, offset - RecLen(*entry, ext_.GetBlockSize()));
}

uint32_t ExtfsDirectory::GetSubdirectoryId(const std::u16string& name) {
    DirEntryHeader* entry = nullptr;
    uint64_t offset = 0;
    if (!FindEntry(WideToBytes(name), entry, offset)) RaiseFileError(WZT_SITE(6), Common::kErrorNotFound);
    const uint32_t index = entry->inode - 1;
    // Type 0 means the entry does not say what it names, so the inode has to be read; otherwise
    // the type byte settles it without that read.
    if (entry->fileType == 0) {
        if (!ext_.GetInode(index)->IsDirectory()) RaiseFileError(WZT_SITE(7), Common::kErrorOpenFailed);
    } else if (entry->fileType != 2) {
        RaiseFileError(WZT_SITE(8), Common::kErrorOpenFailed);
    }
    return IdForIndex(index);
}

FileObject* ExtfsDirectory::OpenFileByName(const std::string& name, uint64_t hint) {
    DirEntryHeader* entry = nullptr;
    uint64_t offset = hint;
    if (!FindEntry(name, entry, offset)) RaiseFileError(WZT_SITE(9), Common::kErrorOpenFailed);
    // Type 0 passes here because the ExtfsFile constructor refuses any inode that is not a regular
    // file.
    if (entry->fileType != 0 && entry->fileType != 1) RaiseFileError(WZT_SITE(10), Common::kErrorOpenFailed);
    return new ExtfsFile(ext_, ext_.GetInode(entry->inode - 1));
}

FileObject* ExtfsDirectory::OpenFileByIdentifier(const void* identifierBytes) {
    const IdentifierView id = ReadIdentifier(identifierBytes);
    return OpenFileByName(id.name, uint64_t(id.blockIndex) * ext_.GetBlockSize());
}

FileObject* ExtfsDirectory::OpenFileAtIterator(IteratorObject& iterator) {
    auto* ext = dynamic_cast<ExtfsBaseIterator*>(&iterator);
    // The iterator's name and block index mean something only in the directory they were taken
    // from.
    if (!ext || ext->DirectoryId() != Id()) RaiseFileError(WZT_SITE(11), Common::kErrorOpenFailed);
    // The iterator is a snapshot, so the entry is looked up again by name; if it has since moved
    // to another block, FindEntry still finds it.
    return OpenFileByName(ext->StoredName(), uint64_t(ext->BlockIndex()) * ext_.GetBlockSize());
}

FileObject* ExtfsDirectory::OpenFile(const std::u16string& name) {
    // A missing name raises kErrorNotFound in this call, not the kErrorOpenFailed that the lookups
    // by identifier or iterator give.
    auto iterator = OpenIteratorAtName(name);
    if (!iterator) RaiseFileError(WZT_SITE(12), Common::kErrorOpenFailed);
    return OpenFileAtIterator(*iterator);
}

FileObject* ExtfsDirectory::CreateFile(const std::u16string& name) {
    const std::string bytes = WideToBytes(name);
    DirEntryHeader* entry = nullptr;
    uint64_t offset = 0;
    // An empty name skips the lookup and is refused by AddEntry. An existing regular file is
    // emptied and keeps its inode, so its other hard links see the empty file too.
    if (!bytes.empty() && FindEntry(bytes, entry, offset)) {
        ExtfsInodeRef inode = ext_.GetInode(entry->inode - 1);
        if (inode->GetType() != kModeRegular) RaiseFileError(WZT_SITE(13), Common::kErrorCreateFailed);
        // The emptied inode is on the disk before its blocks are free.
        ExtfsDriver::FreesAfterWriteBack frees(ext_);
        inode->SetSize(0);
        frees.Finish();
        // The reused inode gets the permissions and owner of a new file instead of keeping its old
        // ones.
        inode->SetPermissions(DefaultPermissions(kKindRegular));
        inode->SetOwner(0, 0);
        return new ExtfsFile(ext_, inode);
    }
    return new ExtfsFile(ext_, CreateEntryAndInode(bytes, kKindRegular, nullptr, 0xF000, 0, 0));
}

void ExtfsDirectory::DeleteFile(const std::u16string& name) { RemoveEntry(WideToBytes(name), false); }

void ExtfsDirectory::RemoveDirectory(const std::u16string& name) {
    RemoveEntry(WideToBytes(name), true);
    // The removed directory's ".." counted as a link to this one. RemoveEntry raises on failure,
    // so the count drops only after a removal that went through.
    inode_->DropLink();
}

void ExtfsDirectory::CreateDirectory(const std::u16string& name) {
    CreateEntryAndInode(WideToBytes(name), kKindDirectory, nullptr, 0xF000, 0, 0);
}

// Makes the record, the inode and its contents in that order, then names the record. A failure
// before the write-back leaves the record invisible, and the reservation returns the inode number
// by itself.
ExtfsInodeRef ExtfsDirectory::CreateEntryAndInode(const std::string& name, uint32_t kind, const std::string* target,
                                                  uint32_t mode, uint32_t major, uint32_t minor) {
    if (kind == kKindSymlink && (!target || target->empty())) DirCorrupt(WZT_SITE(14));
    // Only character and block devices need a device number; other kinds pass with 0 and 0.
    if ((kind == kKindCharDevice || kind == kKindBlockDevice) && major == 0 && minor == 0) DirCorrupt(WZT_SITE(15));
    // A new folder's ".." is one more link of this one: a count at its
    // maximum refuses before the entry, the inode and its block are made.
    if (kind == kKindDirectory && inode_->IsLinkCountFull()) RaiseFileError(WZT_SITE(31), Common::kErrorCreateFailed);
    CacheBlockRef block;
    uint64_t offset = 0;
    AddEntry(name, kind, block, offset);
    // Taken after AddEntry, so that a bad or duplicate name raises before an inode number is used
    // up.
    ExtfsInodeReservation reservation(ext_, kind);
    ExtfsInodeRef inode = ext_.CreateInode(reservation.Value(), kind, inode_->GetFlags(), mode, major, minor);
    try {
        if (kind == kKindSymlink) inode->WriteLinkTarget(*target);
        if (kind == kKindDirectory) {
            InitDirectoryBlock(*inode);
            // Counts the new directory's ".." and comes last in the try block, so the handler
            // below has no parent link to take back.
            inode_->AddLink();
        }
    } catch (...) {
        // The inode was never linked: its blocks go back and its slot in
        // the inode table stays as it was (nothing of it is written).
        try {
            // An inode without data blocks has no block tree to free, so the range is released
            // only when there is one.
            if (inode->HasDataBlocks())
                inode->Processor().FreeRange(inode->GetRawForWrite().block, 0, inode->Processor().GetMaxBlocks(),
                                             inode->PathCache());
        } catch (const Common::Error& error) {
            ext_.RecordWriteError(error);
        }
        inode->Discard();
        throw;
    }
    // The inode (and a new directory's first block) is on the disk before
    // the entry names it: a failure in between leaves an unnamed inode,
    // which a checker takes into lost+found, never a name over an inode
    // that is not there.  From here on the number stays taken.
    block.PrepareWrite();
    inode->AddLink();
    reservation.Commit();
    ext_.WriteBack();
    auto* entry = reinterpret_cast<DirEntryHeader*>(block.Data() + offset % ext_.GetBlockSize());
    // From this store on, lookups can find the entry. The cast of the name length holds because
    // AddEntry has refused names above kMaxNameLength.
    entry->inode = inode->Index() + 1;
    entry->nameLen = uint8_t(name.size());
    block.MarkDirty();
    return inode;
}

// Adds the new name, writes it back and then clears the old one; the inode keeps its number and
// link count. An existing newName is not replaced, because AddEntry raises on a duplicate. Only a
// directory that changes its parent needs its ".." and both parents' link counts changed.
void ExtfsDirectory::Rename(const std::u16string& name, DirectoryObject& targetObject, const std::u16string& newName) {
    const std::string oldBytes = WideToBytes(name);
    const std::string newBytes = WideToBytes(newName);
    if (oldBytes == "." || oldBytes == "..") RaiseFileError(WZT_SITE(16), Common::kErrorCreateFailed);
    auto* target = dynamic_cast<ExtfsDirectory*>(&targetObject);
    if (!target) RaiseFileError(WZT_SITE(17), Common::kErrorRenameFailed);
    DirEntryHeader* entry = nullptr;
    uint64_t offset = 0;
    if (!FindEntry(oldBytes, entry, offset)) RaiseFileError(WZT_SITE(18), Common::kErrorOpenFailed);
    const uint32_t movedIndex = entry->inode - 1;
    uint32_t kind = EntryTypeToKind(entry->fileType);
    // Kept because AddEntry may load another block into current_ when the target is this
    // directory, which makes entry unusable. The offset stays right, since an insertion may
    // shorten a record but does not move one.
    const uint64_t oldOffset = offset;
    CacheBlockRef newBlock;
    uint64_t newOffset = 0;
    target->AddEntry(newBytes, kind, newBlock, newOffset);
    ExtfsInodeRef moved = ext_.GetInode(movedIndex);
    // Without a type byte the kind is unknown, and a claimed directory is checked against the
    // inode, since the ".." handling below depends on it.
    if (kind == kKindUnknown || kind == kKindDirectory) kind = ModeToKind(moved->GetMode());
    const bool movedDirectory = kind == kKindDirectory && target != this;
    DirEntryHeader* dotdot = nullptr;
    uint64_t dotdotAt = 0;
    std::unique_ptr<ExtfsDirectory> child;
    if (movedDirectory) {
        child = std::make_unique<ExtfsDirectory>(ext_, IdForIndex(movedIndex));
        // The ".." must still lead here before any link count is touched; otherwise the parent
        // losing a link would be the wrong one.
        if (!child->FindEntry("..", dotdot, dotdotAt) || dotdot->inode != inode_->Index() + 1) DirCorrupt(WZT_SITE(19));
        // The new parent's count goes up before the write-back and the old one's goes down after
        // it, so a failure in between leaves a count too high, not too low.
        target->Inode().AddLink();
    }
    newBlock.PrepareWrite();
    auto* fresh = reinterpret_cast<DirEntryHeader*>(newBlock.Data() + newOffset % ext_.GetBlockSize());
    fresh->inode = movedIndex + 1;
    fresh->nameLen = uint8_t(newBytes.size());
    fresh->fileType = ext_.HasFiletype() ? KindToEntryType(kind) : 0;
    newBlock.MarkDirty();
    // The new entry is on the disk before the old one goes: a failure in
    // between leaves two names (which a checker mends), never none.
    ext_.WriteBack();
    if (movedDirectory) {
        // Looked up again after the write-back, so that dotdot points into the block the child
        // holds now; ReadDirectoryBlock with the same offset then returns that same block.
        if (!child->FindEntry("..", dotdot, dotdotAt)) DirCorrupt(WZT_SITE(30));
        CacheBlockRef& block = child->ReadDirectoryBlock(dotdotAt);
        block.PrepareWrite();
        dotdot->inode = target->Inode().Index() + 1;
        block.MarkDirty();
        inode_->DropLink();
    }
    CacheBlockRef& oldBlock = ReadDirectoryBlock(oldOffset);
    oldBlock.PrepareWrite();
    auto* old = reinterpret_cast<DirEntryHeader*>(oldBlock.Data() + oldOffset % ext_.GetBlockSize());
    old->inode = 0;
    // With the name length also 0, EntryHasRoom offers the whole record to a later insertion.
    old->nameLen = 0;
    oldBlock.MarkDirty();
    const int64_t now = CurrentTimeMillis();
    moved->SetChangeTime(now);
}

void ExtfsDirectory::CreateHardLink(const std::u16string& linkName, DirectoryObject& existingDir,
                                    const std::u16string& existingName) {
    const std::string linkBytes = WideToBytes(linkName);
    if (linkBytes == "." || linkBytes == "..") RaiseFileError(WZT_SITE(20), Common::kErrorCreateFailed);
    auto* source = dynamic_cast<ExtfsDirectory*>(&existingDir);
    if (!source) RaiseFileError(WZT_SITE(21), Common::kErrorCreateFailed);
    ExtfsInodeRef inode = source->OpenEntryInode(WideToBytes(existingName));
    // A second name for a directory would give it two parents, while its single ".." can name only
    // one.
    if (inode->IsDirectory()) RaiseFileError(WZT_SITE(22), Common::kErrorCreateFailed);
    // Checked before AddEntry, so that a full count leaves no record behind.
    if (inode->GetLinkCount() >= ext_.GetMaxLinkCount()) RaiseFileError(WZT_SITE(23), Common::kErrorCreateFailed);
    CacheBlockRef block;
    uint64_t offset = 0;
    AddEntry(linkBytes, ModeToKind(inode->GetMode()), block, offset);
    inode->AddLink();
    block.PrepareWrite();
    // The raised link count is on the disk before the new name: a checker
    // lowers a count, while a count too low would free the inode under
    // its other name.
    ext_.WriteBack();
    auto* entry = reinterpret_cast<DirEntryHeader*>(block.Data() + offset % ext_.GetBlockSize());
    // Up to here the new record was invisible; the inode number and name length make it a second
    // name for the same inode.
    entry->inode = inode->Index() + 1;
    entry->nameLen = uint8_t(linkBytes.size());
    block.MarkDirty();
}

void ExtfsDirectory::CreateSymbolicLink(const std::u16string& name, const std::u16string& target) {
    const std::string bytes = WideToBytes(name);
    const std::string text = WideToBytes(target);
    if (bytes == "." || bytes == ".." || text.empty()) RaiseFileError(WZT_SITE(24), Common::kErrorCreateFailed);
    DirEntryHeader* entry = nullptr;
    uint64_t offset = 0;
    // An existing symbolic link gets the new target in place and keeps its inode; anything else
    // under that name raises. The type byte can refuse without reading the inode, but with type 0
    // the inode's mode decides.
    if (!bytes.empty() && FindEntry(bytes, entry, offset)) {
        if (entry->fileType != 0 && entry->fileType != 7) RaiseFileError(WZT_SITE(25), Common::kErrorAlreadyExists);
        ExtfsInodeRef inode = ext_.GetInode(entry->inode - 1);
        if (inode->GetType() != kModeSymlink) RaiseFileError(WZT_SITE(26), Common::kErrorAlreadyExists);
        inode->WriteLinkTarget(text);
        return;
    }
    CreateEntryAndInode(bytes, kKindSymlink, &text, 0xF000, 0, 0);
}

void ExtfsDirectory::SetAttributes(const std::u16string&, uint32_t) {
    RaiseFileError(WZT_SITE(27), Common::kErrorNotSupported);
}

void ExtfsDirectory::SetMode(const std::u16string& name, uint32_t mode) {
    // OpenEntryInode raises when the name is missing, so the result is used without a check, here
    // and in the two setters below.
    OpenEntryInode(WideToBytes(name))->SetPermissions(mode);
}

void ExtfsDirectory::SetOwner(const std::u16string& name, uint32_t uid, uint32_t gid) {
    OpenEntryInode(WideToBytes(name))->SetOwner(uid, gid);
}

void ExtfsDirectory::SetTimes(const std::u16string& name, int64_t modification, int64_t creation, int64_t access) {
    ExtfsInodeRef inode = OpenEntryInode(WideToBytes(name));
    inode->SetModificationTime(modification);
    inode->SetCreationTime(creation);
    inode->SetAccessTime(access);
}

void ExtfsDirectory::CreateDeviceNode(const std::u16string& name, uint32_t kind, uint32_t mode, uint32_t major,
                                      uint32_t minor) {
    // The mode is cut to its low 16 bits. A character or block device with major and minor both 0
    // is refused in CreateEntryAndInode before anything is made.
    CreateEntryAndInode(WideToBytes(name), kind, nullptr, mode & 0xFFFF, major, minor);
}

std::unique_ptr<BackupObject> ExtfsDirectory::CreateBackupObject(IteratorObject* iterator, uint32_t kind) {
    // Without an iterator the backup covers this directory's own inode; with one, the entry is
    // found again by its stored name, starting from the block it was last seen in.
    if (!iterator) return std::make_unique<ExtfsBackupObject>(ext_, inode_, kind);
    auto* ext = dynamic_cast<ExtfsBaseIterator*>(iterator);
    if (!ext || ext->DirectoryId() != Id()) RaiseFileError(WZT_SITE(28), Common::kErrorOpenFailed);
    DirEntryHeader* entry = nullptr;
    uint64_t offset = uint64_t(ext->BlockIndex()) * ext_.GetBlockSize();
    if (!FindEntry(ext->StoredName(), entry, offset)) RaiseFileError(WZT_SITE(29), Common::kErrorOpenFailed);
    return std::make_unique<ExtfsBackupObject>(ext_, ext_.GetInode(entry->inode - 1), kind);
}

}  // namespace FsDriver::extfs
