// NTFS directories, files and iterators over the "$I30" index.
#define WZT_SOURCE_ID 0x00F51305

#include "fsdriver/ntfs/ntfs_objects.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>

#include "file/file_object.h"
#include "fsdriver/ntfs/attribute.h"
#include "fsdriver/ntfs/extend_index.h"
#include "fsdriver/ntfs/ntfs_backup.h"
#include "fsdriver/ntfs/ntfs_restore.h"
#include "fsdriver/ntfs/ntfs_format.h"
#include "fsdriver/ntfs/security.h"

namespace FsDriver::Ntfs {

namespace {

// Upper bound in bytes for a whole reparse value, its 8-byte header included. SetReparsePoint and
// CreateSymbolicLink refuse more than this, and ReparseTargetOf answers an empty target for a
// larger one.
constexpr uint64_t kMaxReparseData = 16384;
// GetKind answers these two for directories with a reparse point: 151 for a symbolic-link tag, 150
// for another tag with the name-surrogate bit. A mount point is such a tag, since 0xA0000003 &
// 0x20000000 is not zero.
constexpr uint32_t kKindSymlinkDirectory = 151;
constexpr uint32_t kKindSurrogateDirectory = 150;

// An index entry starts with the file reference (8 bytes), the entry length at 8, the key length
// at 10 and the flags at 12; the FILE_NAME key follows at 16. The pointer leads into the entry's
// own buffer and lasts no longer than that.
const uint8_t* FileNameOfEntry(const uint8_t* entry) { return entry + 16; }

// Appends a resident attribute to a record being built, before its end
// marker; the record's next instance number is taken.  No room: 0x40004.
void AppendResidentAttribute(uint8_t* record, uint32_t recordSize, uint32_t type, const std::u16string& name,
                             const std::vector<uint8_t>& value, bool indexed) {
    const uint32_t inUse = Get32(record + 0x18);
    // The in-use count at 0x18 includes the 8-byte end marker, so the new attribute starts where
    // the old marker stands and overwrites it.
    const uint32_t at = inUse - 8;
    // The value follows the 24-byte header and the name, both parts rounded up to 8. For the name
    // "$I30" and a 48-byte value the value offset is 24 + 8 = 32 and the total is 80; without a
    // name, 48 bytes take 24 + 48 = 72.
    const uint32_t valueOffset = uint32_t(Align8(0x18 + 2 * name.size()));
    const uint32_t total = uint32_t(Align8(uint64_t(valueOffset) + value.size()));
    // The extra 8 bytes are for the new end marker. The check stands before the first change, so a
    // refused attribute leaves the record and its instance counter as they were.
    if (uint64_t(at) + total + 8 > recordSize) RaiseFileError(WZT_SITE(53), Common::kErrorDiskFull);
    const uint16_t instance = Get16(record + 0x28);
    Put16(record + 0x28, uint16_t(instance + 1));
    uint8_t* attribute = record + at;
    // The zeros count: byte 8 marks the attribute as resident, the flags at 0x0C say neither
    // compressed nor sparse, and the padding holds no old record bytes.
    std::memset(attribute, 0, total);
    Put32(attribute, type);
    Put32(attribute + 4, total);
    attribute[9] = uint8_t(name.size());
    Put16(attribute + 0x0A, 0x18);
    Put16(attribute + 0x0E, instance);
    Put32(attribute + 0x10, uint32_t(value.size()));
    Put16(attribute + 0x14, uint16_t(valueOffset));
    // Set for a FILE_NAME, whose value is also the key of an entry in the parent directory's
    // index.
    attribute[0x16] = indexed ? 1 : 0;
    for (size_t i = 0; i < name.size(); ++i) Put16(attribute + 0x18 + 2 * i, uint16_t(name[i]));
    if (!value.empty()) std::memcpy(attribute + valueOffset, value.data(), value.size());
    Put32(record + at + total, kAttrEnd);
    Put32(record + at + total + 4, 0x11477982);
    // The marker's 8 bytes are counted again, which is what the next append subtracts.
    Put32(record + 0x18, at + total + 8);
}
// A FILE_NAME value begins with its parent's file reference. Only the record number is kept; the
// sequence number in the top bits is dropped, so this alone does not show whether the parent
// record has been reused.
uint64_t ParentRecordOf(const uint8_t* fileName) { return RecordNumberOf(Get64(fileName)); }
// The flags at 56 mark a directory with 0x10000000, not with the Windows attribute 0x10;
// NTFSIterator::GetAttributes translates between the two.
bool IsDirectoryName(const uint8_t* fileName) { return Get32(fileName + 56) & kFileNameFlagDirectory; }

std::u16string NameFromIdentifier(const void* bytes) {
    std::u16string name;
    // The bytes must end in a zero unit, as those made by NTFSIterator::GetIdentifier do. A null
    // pointer gives the empty name.
    if (bytes)
        for (const auto* p = static_cast<const char16_t*>(bytes); *p; ++p) name += *p;
    return name;
}

}  // namespace

// ---- file object ----------------------------------------------------------------------------------

NTFSFileObject::NTFSFileObject(NTFSDriver& driver, uint64_t number)
    : ntfs_(driver), record_(driver.GetFileRecordTable(), number) {}

NTFSFileObject::~NTFSFileObject() = default;

uint32_t NTFSFileObject::GetAttributes() {
    // The first 48 bytes are common to the short and the long form of the standard information:
    // four times, then the attributes at 32. Less than that is treated as damage.
    Attribute* information = record_->FindAttribute(kAttrStandardInformation);
    uint8_t value[48];
    if (!information || information->GetSize() < 48 || information->Read(0, 48, value) < 48)
        RaiseFileError(WZT_SITE(1), Common::kErrorCorrupted);
    return Get32(value + 32);
}

uint32_t NTFSFileObject::GetSecurityId() {
    Attribute* information = record_->FindAttribute(kAttrStandardInformation);
    if (!information) RaiseFileError(WZT_SITE(2), Common::kErrorCorrupted);
    uint8_t value[72];
    // The 48-byte form has no security id field. Zero tells GetSecurityDescriptor to look for a
    // descriptor in the record itself.
    if (information->GetSize() < 72 || information->Read(0, 72, value) < 72) return 0;
    return Get32(value + 52);
}

std::vector<uint8_t> NTFSFileObject::GetSecurityDescriptor() {
    // Three sources in order: the shared store when the record has a nonzero id, else the record's
    // own descriptor attribute, else the default. An id on a volume without a store is damage, not
    // a reason to fall through.
    if (const uint32_t id = GetSecurityId()) {
        SecurityStore* store = ntfs_.GetSecurityStore();
        if (!store) RaiseFileError(WZT_SITE(33), Common::kErrorCorrupted);
        return store->GetDescriptor(id);
    }
    Attribute* own = record_->FindAttribute(kAttrSecurityDescriptor);
    if (own) return record_->ReadValue(own->GetHeader(), 0x10000);
    return DefaultSecurityDescriptor();
}

// Writes the descriptor where the record keeps it. An existing descriptor attribute is rewritten
// in place; a version 1.2 volume gets one if it is missing; otherwise the descriptor goes into the
// shared store and the standard information takes its id.
void NTFSFileObject::SetSecurity(const uint8_t* descriptor, uint32_t length) {
    constexpr uint32_t kVersionWithOwnDescriptors = 0x0102;
    Attribute* own = record_->FindAttribute(kAttrSecurityDescriptor);
    if (!own && ntfs_.GetVersion() == kVersionWithOwnDescriptors) {
        // A resident attribute with an empty value: 0x18 bytes of header, and a value offset that
        // points just past it. The write below gives it its content.
        std::vector<uint8_t> attribute(0x18, 0);
        Put32(attribute.data(), kAttrSecurityDescriptor);
        Put32(attribute.data() + 4, 0x18);
        Put16(attribute.data() + 0x0A, 0x18);
        Put16(attribute.data() + 0x14, 0x18);
        if (!record_->InsertAttribute(attribute)) RaiseFileError(WZT_SITE(71), Common::kErrorDiskFull);
        // The insert answers a raw header, while writing needs the Attribute reader, hence the
        // lookup.
        own = record_->FindAttribute(kAttrSecurityDescriptor);
        if (!own) RaiseFileError(WZT_SITE(72), Common::kErrorCorrupted);
    }
    if (own) {
        if (length && own->Write(0, length, descriptor) != length) RaiseFileError(WZT_SITE(73), Common::kErrorWriteFailed);
        // A descriptor shorter than the one it replaces leaves the old tail behind the write;
        // setting the size cuts it off. For length zero nothing is written and this alone empties
        // the value.
        own->SetSize(length);
        return;
    }
    Attribute* information = record_->FindAttribute(kAttrStandardInformation);
    if (!information) RaiseFileError(WZT_SITE(74), Common::kErrorCorrupted);
    // A 48-byte value is read into a zeroed 72-byte buffer and written back whole, so the record
    // gains the long form, with zeros in each added field except the id at 52. A 72-byte value
    // keeps its other fields.
    uint8_t value[72] = {};
    const uint32_t have = uint32_t(std::min<uint64_t>(information->GetSize(), sizeof value));
    if (information->Read(0, have, value) != have) RaiseFileError(WZT_SITE(75), Common::kErrorReadFailed);
    SecurityStore* store = ntfs_.GetSecurityStore();
    if (!store) RaiseFileError(WZT_SITE(76), Common::kErrorCorrupted);
    Put32(value + 52, store->FindOrAdd(descriptor, length));
    if (information->Write(0, sizeof value, value) != sizeof value) RaiseFileError(WZT_SITE(77), Common::kErrorWriteFailed);
}

void NTFSFileObject::SetReparsePoint(const std::vector<uint8_t>& data) {
    ExtendIndex* reparsePoints = ntfs_.GetReparseIndex();
    // Refused before anything is inserted: without the $Reparse index the point could not be
    // registered, and 8 bytes is the least that holds the tag and the data length.
    if (!reparsePoints || !reparsePoints->HasIndex() || data.size() < 8 || data.size() > kMaxReparseData)
        RaiseFileError(WZT_SITE(79), Common::kErrorCreateFailed);
    // The data goes in resident when the record takes it, else it moves
    // out to clusters.
    std::vector<uint8_t> attribute(0x18, 0);
    Put32(attribute.data(), kAttrReparsePoint);
    Put32(attribute.data() + 4, 0x18);
    Put16(attribute.data() + 0x0A, 0x18);
    Put16(attribute.data() + 0x14, 0x18);
    BaseFileRecord& record = *record_;
    const uint8_t* header = record.InsertAttribute(attribute);
    if (!header) RaiseFileError(WZT_SITE(69), Common::kErrorDiskFull);
    const uint32_t total = uint32_t(data.size());
    if (!record.CanResizeResident(header, total)) record.ConvertToNonResident(header);
    // Looked up after the possible move to clusters, since the header used above describes the
    // attribute as it was inserted.
    Attribute* reparse = record.FindAttribute(kAttrReparsePoint);
    if (!reparse || reparse->Write(0, total, data.data()) != total) RaiseFileError(WZT_SITE(70), Common::kErrorWriteFailed);
    const uint32_t tag = Get32(data.data());
    reparsePoints->AddReparsePoint(tag, GetFileReference());
    // The reparse bit and the tag are also kept in the standard information and in the names,
    // where listings read them. Merging is off because 0x400 lies outside kSettableAttributes and
    // would be masked away.
    FileMetadataUpdate update;
    update.hasAttributes = update.hasReparseTag = true;
    update.attributes = GetAttributes() | kFileAttributeReparsePoint;
    update.reparseTag = tag;
    UpdateStandardInformation(update, false);
    UpdateFileNames(update, false);
}

namespace {

// The attribute bits a caller may change. Directory, sparse, reparse and compressed bits are
// outside the mask, since they describe how the file is stored.
constexpr uint32_t kSettableAttributes = 0x3127;

uint32_t MergedAttributes(uint32_t old, uint32_t given, bool merge) {
    // With merge, only the settable bits come from the caller. Old 0x10000020 and given 0x1 make
    // 0x10000001: the directory bit stays, 0x20 is cleared and 0x1 is set. Without merge the given
    // value replaces the old one entirely.
    return merge ? (old & ~kSettableAttributes) | (given & kSettableAttributes) : given;
}

}  // namespace

void NTFSFileObject::UpdateStandardInformation(const FileMetadataUpdate& update, bool merge) {
    Attribute* information = record_->FindAttribute(kAttrStandardInformation);
    if (!information) RaiseFileError(WZT_SITE(34), Common::kErrorCorrupted);
    uint8_t value[48];
    if (information->GetSize() < 48 || information->Read(0, 48, value) < 48)
        RaiseFileError(WZT_SITE(35), Common::kErrorReadFailed);
    bool changed = false;
    // Notes a change only when the stored value differs, so an update that alters nothing causes
    // no write.
    auto set64 = [&](uint32_t offset, uint64_t v) {
        if (Get64(value + offset) != v) {
            Put64(value + offset, v);
            changed = true;
        }
    };
    if (update.hasCreation) set64(0, update.creation);
    // A new modification time also becomes the record change time at 16. When the modification
    // time is already the given one, the change time is left alone.
    if (update.hasModification && Get64(value + 8) != update.modification) {
        set64(8, update.modification);
        set64(16, update.modification);
    }
    if (update.hasAccess) set64(24, update.access);
    if (update.hasAttributes) {
        const uint32_t attributes = MergedAttributes(Get32(value + 32), update.attributes, merge);
        if (attributes != Get32(value + 32)) {
            Put32(value + 32, attributes);
            changed = true;
        }
    }
    // Only the first 48 bytes are written back; the later fields of the long form, the security id
    // among them, are not touched.
    if (changed && information->Write(0, 48, value) != 48) RaiseFileError(WZT_SITE(36), Common::kErrorWriteFailed);
}

// Brings each FILE_NAME of the record up to date and then the copy of it in the parent directory's
// index. A file with hard links can have names in several directories, so the parent is opened
// anew for each name.
void NTFSFileObject::UpdateFileNames(const FileMetadataUpdate& update, bool merge) {
    const std::vector<const uint8_t*> headers = record_->HeadersOfType(kAttrFileName);
    if (headers.empty()) RaiseFileError(WZT_SITE(37), Common::kErrorCorrupted);
    for (const uint8_t* header : headers) {
        try {
            Attribute* reader = record_->ReaderFor(header);
            std::vector<uint8_t> value = record_->ReadValue(header, 0x10000);
            // Byte 64 holds the name length in UTF-16 units, so a five-letter name needs 66 + 10 =
            // 76 bytes. The check comes before the fixed offsets below are used.
            if (value.size() < kFileNameHeader || kFileNameHeader + 2u * value[64] > value.size())
                RaiseFileError(WZT_SITE(38), Common::kErrorReadFailed);
            bool changed = false;
            auto set64 = [&](uint32_t offset, uint64_t v) {
                if (Get64(value.data() + offset) != v) {
                    Put64(value.data() + offset, v);
                    changed = true;
                }
            };
            if (update.hasCreation) set64(8, update.creation);
            if (update.hasModification) {
                set64(16, update.modification);
                set64(24, update.modification);
            }
            if (update.hasAccess) set64(32, update.access);
            if (update.hasReparseTag && Get32(value.data() + 60) != update.reparseTag) {
                Put32(value.data() + 60, update.reparseTag);
                changed = true;
            }
            // Allocated size at 40, data size at 48. The standard information has no size fields,
            // so sizes are passed on only here.
            if (update.hasSizes) {
                set64(40, update.allocatedSize);
                set64(48, update.dataSize);
            }
            if (update.hasAttributes) {
                const uint32_t flags = MergedAttributes(Get32(value.data() + 56), update.attributes, merge);
                if (flags != Get32(value.data() + 56)) {
                    Put32(value.data() + 56, flags);
                    changed = true;
                }
            }
            if (changed && reader->Write(0, uint32_t(value.size()), value.data()) != value.size())
                RaiseFileError(WZT_SITE(39), Common::kErrorWriteFailed);
            // IdOfRecord raises for parents in the reserved records other than the root. The
            // handler below then drops that name's index update, while the record's own value is
            // already written.
            const uint64_t parent = RecordNumberOf(Get64(value.data()));
            ReferencePtr<DirectoryObject> directory(ntfs_.GetDirectory(NTFSDirectory::IdOfRecord(parent)));
            if (auto* ntfsDirectory = dynamic_cast<NTFSDirectory*>(directory.Get())) ntfsDirectory->UpdateEntry(value, update.hasSizes);
        } catch (const Common::Error& error) {
            // One name that cannot be updated leaves the others to be done.
            Common::DropError(error);
        }
    }
}

// ---- directory ------------------------------------------------------------------------------------

NTFSDirectory::NTFSDirectory(NTFSDriver& driver, uint32_t id)
    : DirectoryObject(driver, id), NTFSFileObject(driver, [&] {
          // Directory ids count from the root record: id 0 is record 5 and id 11 is record 16. Ids
          // 1 to 10 would be reserved records and are refused here, before the base class takes
          // hold of a record.
          const uint64_t number = uint64_t(id) + kRecordRoot;
          if (number < kFirstUserRecord && number != kRecordRoot) RaiseFileError(WZT_SITE(3), Common::kErrorNotFound);
          return number;
      }()) {
    if (!record_->IsDirectory()) RaiseFileError(WZT_SITE(4), Common::kErrorNotFound);
}

NTFSDirectory::~NTFSDirectory() {
    for (NTFSIterator* iterator : iterators_) (void)iterator;
    // The index was built on record_, so it goes while the record is still held.
    index_.reset();
}

uint32_t NTFSDirectory::IdOfRecord(uint64_t number) {
    // The inverse of the constructor's mapping. Reserved records have no id, except the root, and
    // the number must fit in 32 bits because ids do.
    if ((number < kFirstUserRecord && number != kRecordRoot) || (number >> 32))
        RaiseFileError(WZT_SITE(5), Common::kErrorOpenFailed);
    return uint32_t(number - kRecordRoot);
}

Index& NTFSDirectory::GetIndex() {
    // Built on first use and then shared by this directory's cursors and iterators. A change made
    // through one cursor can therefore move entries under the others, which is what
    // RestartIterators prepares for.
    if (!index_) index_ = std::make_unique<Index>(ntfs_, *record_, u"$I30", IndexKind::kFileName, &ntfs_.GetUpcaseTable());
    return *index_;
}

void NTFSDirectory::FindEntry(const std::u16string& name, IndexCursor& cursor) {
    std::vector<uint8_t> key;
    // A name that cannot be made into a key is reported as not found, like an absent one.
    // CreateFile relies on this code to go on to CreateRecord, which then refuses such a name with
    // its own error.
    if (!MakeNameKey(name, key) || !GetIndex().Find(key.data(), uint32_t(key.size()), cursor))
        RaiseFileError(WZT_SITE(6), Common::kErrorNotFound);
}

bool NTFSDirectory::IsSystemEntry(const uint8_t* entry) const {
    const uint64_t number = RecordNumberOf(Get64(entry));
    const uint64_t parent = ParentRecordOf(FileNameOfEntry(entry));
    // System entries are the reserved records themselves, the root's own entry included, and
    // whatever lies in a reserved directory other than the root, such as $Extend (record 11).
    return number < kFirstUserRecord || (parent < kFirstUserRecord && parent != kRecordRoot);
}

bool NTFSDirectory::IsHiddenEntry(const uint8_t* entry) const {
    // DOS names are hidden so that a file with a long and a short name is listed once; the short
    // one is still available through ShortNameOf.
    return ntfs_.IsRecordExcluded(RecordNumberOf(Get64(entry))) || IsSystemEntry(entry) ||
           FileNameOfEntry(entry)[65] == kNamespaceDos;
}

std::unique_ptr<IteratorObject> NTFSDirectory::OpenIteratorAtIdentifier(const void* identifierBytes) {
    return OpenIteratorAtName(NameFromIdentifier(identifierBytes));
}

std::unique_ptr<IteratorObject> NTFSDirectory::OpenIteratorAtName(const std::u16string& name) {
    // The constructor looks the name up at once, so a missing or hidden name raises here and not
    // at the first use of the iterator.
    return std::make_unique<NTFSIterator>(*this, name, true);
}

std::unique_ptr<IteratorObject> NTFSDirectory::OpenIterator() {
    // A listing is whole or refused: a damaged block found halfway would
    // leave its reader with part of the folder as if it were all of it.
    GetIndex().CheckTree();
    auto iterator = std::make_unique<NTFSIterator>(*this, true);
    // The iterator is handed out already standing on its first visible entry. A folder with
    // nothing visible gives null.
    if (!iterator->Next()) return nullptr;
    return iterator;
}

uint32_t NTFSDirectory::GetSubdirectoryId(const std::u16string& name) {
    IndexCursor cursor(GetIndex());
    FindEntry(name, cursor);
    const uint8_t* entry = cursor.Entry();
    if (!IsDirectoryName(FileNameOfEntry(entry))) RaiseFileError(WZT_SITE(7), Common::kErrorOpenFailed);
    return IdOfRecord(RecordNumberOf(Get64(entry)));
}

// Answers the file object already open for this record, if there is one, so that two opens share
// one cached state. Otherwise the filter, the directory bit and the system-file protection decide,
// and each refusal reads as not found.
FileObject* NTFSDirectory::OpenFileForEntry(const uint8_t* entry) {
    const uint64_t number = RecordNumberOf(Get64(entry));
    if (NTFSFile* open = ntfs_.FindOpenFile(number)) return open;
    if (IsDirectoryName(FileNameOfEntry(entry)) || ntfs_.IsRecordExcluded(number) ||
        (ntfs_.ProtectsSystemFiles() && IsSystemEntry(entry)))
        RaiseFileError(WZT_SITE(8), Common::kErrorNotFound);
    return new NTFSFile(ntfs_, number);
}

FileObject* NTFSDirectory::OpenFileByIdentifier(const void* identifierBytes) {
    return OpenFile(NameFromIdentifier(identifierBytes));
}

FileObject* NTFSDirectory::OpenFileAtIterator(IteratorObject& iterator) {
    auto* ntfsIterator = dynamic_cast<NTFSIterator*>(&iterator);
    // An iterator of another directory is refused: its entry would be judged by this directory's
    // rules.
    if (!ntfsIterator || ntfsIterator->Directory() != this) RaiseFileError(WZT_SITE(9), Common::kErrorOpenFailed);
    const uint8_t* entry = ntfsIterator->Entry();
    if (!entry) RaiseFileError(WZT_SITE(10), Common::kErrorNotFound);
    return OpenFileForEntry(entry);
}

std::unique_ptr<BackupObject> NTFSDirectory::CreateBackupObject(IteratorObject* iterator, uint32_t kind) {
    // Without an iterator the directory itself is backed up. With one, only an entry that is a
    // symbolic link to a file is accepted here; ordinary files get their backup object from
    // NTFSFile.
    if (!iterator) return std::make_unique<NTFSBackupObject>(ntfs_, record_->Number(), kind, true);
    auto* ntfsIterator = dynamic_cast<NTFSIterator*>(iterator);
    if (!ntfsIterator || ntfsIterator->Directory() != this || ntfsIterator->GetKind() != ::kKindFileSymlink ||
        !ntfsIterator->Entry())
        RaiseFileError(WZT_SITE(78), Common::kErrorNotSupported);
    return std::make_unique<NTFSBackupObject>(ntfs_, RecordNumberOf(Get64(ntfsIterator->Entry())), kind, false);
}

std::unique_ptr<RestoreObject> NTFSDirectory::CreateRestoreObject(uint32_t kind) {
    return std::make_unique<NTFSRestoreObject>(ntfs_, record_->Number(), kind, true);
}

FileObject* NTFSDirectory::OpenFile(const std::u16string& name) {
    IndexCursor cursor(GetIndex());
    FindEntry(name, cursor);
    return OpenFileForEntry(cursor.Entry());
}

FileObject* NTFSDirectory::CreateFile(const std::u16string& name) {
    uint64_t number = 0;
    try {
        IndexCursor cursor(GetIndex());
        FindEntry(name, cursor);
        number = RecordNumberOf(Get64(cursor.Entry()));
    } catch (const Common::Error& error) {
        // Only an absent name leads to creation. Any other failure, such as a damaged index, must
        // not be answered by adding a second entry.
        if (error.GetCode() != Common::kErrorNotFound) throw;
        return new NTFSFile(ntfs_, RecordNumberOf(CreateRecord(name, false)));
    }
    // An existing file is emptied.
    const bool owned = !ntfs_.FindOpenFile(number);
    // Ownership had to be settled before this call, because the NTFSFile constructor registers
    // itself and the lookup would then find it in either case. An object that others already hold
    // is not deleted when emptying fails.
    FileObject* file = OpenFile(name);
    try {
        if (file->GetSize() != 0) file->SetSize(0);
    } catch (...) {
        if (owned) delete file;
        throw;
    }
    return file;
}

// Creates a file or an empty directory in a fixed order: check the name, build the record, put it
// on the disk, insert the index entry. A failure before the entry is written frees the record
// again. Answers the new file reference.
uint64_t NTFSDirectory::CreateRecord(const std::u16string& name, bool directory) {
    std::vector<uint8_t> key;
    // The FILE_NAME keeps a name's length in one byte.
    if (!MakeNameKey(name, key)) RaiseFileError(WZT_SITE(11), Common::kErrorCreateFailed);
    {
        IndexCursor cursor(GetIndex());
        if (GetIndex().Find(key.data(), uint32_t(key.size()), cursor))
            RaiseFileError(WZT_SITE(54), Common::kErrorAlreadyExists);
    }
    // Stands before the first change, so a volume whose log still holds work is refused with
    // nothing allocated.
    ntfs_.CheckLogBeforeChange();
    const uint32_t securityId = GetSecurityId();
    const uint64_t now = MillisToNtfsTime(NowMillis());
    // The directory bit goes into the standard information as well as into the name.
    // SetReparsePoint later replaces the name's flags with those of the standard information, and
    // the bit survives only because it is in both.
    const uint32_t attributes = directory ? kFileNameFlagDirectory : 0;
    const uint32_t recordSize = ntfs_.GetFileRecordSize();

    // From version 3.0 the standard information is 72 bytes and carries a security id; the new
    // item shares the one of this directory. Earlier volumes use the 48-byte form, which has no
    // room for it.
    std::vector<uint8_t> information(ntfs_.GetVersion() >= 0x300 ? 72 : 48, 0);
    for (uint32_t k = 0; k < 4; ++k) Put64(information.data() + 8 * k, now);
    Put32(information.data() + 32, attributes);
    if (information.size() >= 72) Put32(information.data() + 52, securityId);

    // The search key has the layout of a FILE_NAME value, so it serves as the start of the real
    // one. Parent, the four times at 8 to 39, flags and namespace are filled in below.
    std::vector<uint8_t> fileName = key;
    Put64(fileName.data(), GetFileReference());
    for (uint32_t k = 0; k < 4; ++k) Put64(fileName.data() + 8 + 8 * k, now);
    Put32(fileName.data() + 56, attributes);
    // A POSIX name stands alone, without a DOS partner, so RemoveName needs to find just this one
    // FILE_NAME.
    fileName[65] = kNamespacePosix;

    Mft& mft = ntfs_.GetMft();
    uint64_t reference = 0;
    // The record stays held until ReleaseRecord, which both the normal path and the handler call
    // once before anything else is done with it.
    uint8_t* record = mft.AllocateRecord(reference);
    const uint64_t number = RecordNumberOf(reference);
    try {
        // The link count: one, for the single name added below.
        Put16(record + 0x12, 1);
        AppendResidentAttribute(record, recordSize, kAttrStandardInformation, std::u16string(), information, false);
        AppendResidentAttribute(record, recordSize, kAttrFileName, std::u16string(), fileName, true);
        if (directory) {
            // An empty index: the 48-byte root with its end entry.
            const uint32_t bufferSize = ntfs_.GetIndexBufferSize();
            const uint32_t sectors = bufferSize / ntfs_.SectorSize();
            const uint32_t perCluster = ntfs_.GetSectorsPerCluster();
            std::vector<uint8_t> root(48, 0);
            Put32(root.data(), kAttrFileName);
            Put32(root.data() + 4, 1);
            Put32(root.data() + 8, bufferSize);
            // The buffer size in clusters, or in sectors when a buffer is smaller than a cluster.
            // A 4096-byte buffer with 512-byte sectors is 8 sectors: with 8 sectors to a cluster
            // this stores 1, with 128 it stores 8.
            root[12] = uint8_t(sectors >= perCluster ? sectors / perCluster : sectors);
            // The index header starts at 16 and its offsets count from there: first entry at 16,
            // so at byte 32 of the value; 32 bytes used and 32 allocated, made of the 16-byte
            // header and the 16-byte end entry.
            Put32(root.data() + 16, 16);
            Put32(root.data() + 20, 32);
            Put32(root.data() + 24, 32);
            Put16(root.data() + 32 + 8, 16);
            Put16(root.data() + 32 + 12, kIndexEntryEnd);
            AppendResidentAttribute(record, recordSize, kAttrIndexRoot, u"$I30", root, false);
            Put16(record + 0x16, uint16_t(Get16(record + 0x16) | kRecordDirectory));
        } else {
            // An empty unnamed stream is needed even for a new file, because NTFSFile::Data treats
            // a record without one as damaged.
            AppendResidentAttribute(record, recordSize, kAttrData, std::u16string(), std::vector<uint8_t>(), false);
        }
        mft.WriteRecord(number);
        // The record reaches the disk before any entry names it: a write
        // that fails leaves no name pointing at an empty record.
        ntfs_.FlushBlocksOnce();
    } catch (...) {
        mft.ReleaseRecord(number);
        try {
            ntfs_.FreeRecord(number);
        } catch (const Common::Error& error) {
            // The record stays unnamed; the first failure is the one to report.
            Common::DropError(error);
        }
        throw;
    }
    mft.ReleaseRecord(number);

    // The entry is its 16-byte head and the FILE_NAME, rounded up to 8. For a five-letter name the
    // key is 76 bytes and the entry 96: 96 is stored at 8 and the unrounded 76 at 10.
    std::vector<uint8_t> entry(Align8(16 + fileName.size()), 0);
    Put64(entry.data(), reference);
    Put16(entry.data() + 8, uint16_t(entry.size()));
    Put16(entry.data() + 10, uint16_t(fileName.size()));
    std::memcpy(entry.data() + 16, fileName.data(), fileName.size());
    // Must come before the insert: each iterator saves the name it stands on while its entry can
    // still be read.
    RestartIterators();
    try {
        GetIndex().Insert(entry.data());
    } catch (...) {
        // An entry already on its way to the disk keeps its record.
        if (!GetIndex().ChangeWritten()) ntfs_.FreeRecord(number);
        throw;
    }
    return reference;
}
void NTFSDirectory::DeleteFile(const std::u16string& name) { RemoveName(name, false); }
void NTFSDirectory::RemoveDirectory(const std::u16string& name) { RemoveName(name, true); }

// Removes a name, and the file with it when that was the last one. If other names remain, only
// this name and its DOS or Win32 partner go. Otherwise the object id, the extension records, the
// base record and finally the clusters are given back. Both paths finish their checks and reads
// before the first change.
void NTFSDirectory::RemoveName(const std::u16string& name, bool directory) {
    IndexCursor cursor(GetIndex());
    FindEntry(name, cursor);
    const uint8_t* entry = cursor.Entry();
    const uint64_t reference = Get64(entry);
    const uint64_t number = RecordNumberOf(reference);
    if (ntfs_.IsRecordExcluded(number)) RaiseFileError(WZT_SITE(12), Common::kErrorNotFound);
    if (IsDirectoryName(FileNameOfEntry(entry)) != directory || IsSystemEntry(entry))
        RaiseFileError(WZT_SITE(13), Common::kErrorDeleteFailed);
    RecordHolder target(ntfs_.GetFileRecordTable(), number);
    // The whole reference is compared, sequence number included, so an entry that outlived its
    // file does not delete the file that now uses the record.
    if (target->GetFileReference() != reference || target->IsDirectory() != directory)
        RaiseFileError(WZT_SITE(41), Common::kErrorCorrupted);
    // The name's link is the name itself and, for a long name with a DOS
    // name of its own, its partner in the same directory; a file with any
    // other name (a hard link) is not removed here.
    const uint8_t nameSpace = FileNameOfEntry(entry)[65];
    // 0xFF matches none of the namespace values 0 to 3, so POSIX names and combined Win32-and-DOS
    // names have no partner.
    const uint8_t partner = nameSpace == kNamespaceWin32 ? kNamespaceDos
                            : nameSpace == kNamespaceDos ? kNamespaceWin32
                                                         : 0xFF;
    // Everything that can be found damaged is read before the first change:
    // the names this directory holds for the file and the runs of its
    // non-resident attributes.
    std::vector<std::vector<uint8_t>> keys;
    std::vector<const uint8_t*> linkHeaders;
    bool otherNames = false;
    for (const uint8_t* header : target->HeadersOfType(kAttrFileName)) {
        const std::vector<uint8_t> value = target->ReadValue(header, 0x400);
        if (value.size() < kFileNameHeader || kFileNameHeader + 2u * value[64] > value.size())
            RaiseFileError(WZT_SITE(44), Common::kErrorCorrupted);
        const bool sameName = value[65] == nameSpace && FileNameOf(value.data()) == FileNameOf(FileNameOfEntry(entry));
        // A name in another directory, or a further name in this one that is not the partner,
        // keeps the record alive. Rename depends on this: with the new name in place, the old one
        // goes without the open-file and empty-directory checks.
        if (ParentRecordOf(value.data()) != record_->Number() || (!sameName && value[65] != partner)) {
            otherNames = true;
            continue;
        }
        // The value is copied because it is used as an index key, and to find the attribute again,
        // after the headers may have moved.
        keys.push_back(value);
        linkHeaders.push_back(header);
    }
    if (!otherNames) {
        // The record goes: an open file object would go on writing into
        // freed clusters, and a directory must be empty.
        if (ntfs_.FindOpenFile(number)) RaiseFileError(WZT_SITE(40), Common::kErrorDeleteFailed);
        if (directory) {
            Index contents(ntfs_, *target, u"$I30", IndexKind::kFileName, &ntfs_.GetUpcaseTable());
            if (!contents.IsEmpty()) RaiseFileError(WZT_SITE(43), Common::kErrorDeleteFailed);
        }
    }
    if (otherNames) {
        // A hard link: only this name goes, the file stays with its others.
        for (const uint8_t* header : linkHeaders)
            if (header[8] != 0) RaiseFileError(WZT_SITE(49), Common::kErrorDeleteFailed);
        // A trial run over all keys: each must be in the index and lead to this record. Finding
        // the second one missing only after the first was removed would leave half a pair.
        for (const std::vector<uint8_t>& key : keys) {
            IndexCursor found(GetIndex());
            if (!GetIndex().Find(key.data(), uint32_t(key.size()), found) || RecordNumberOf(Get64(found.Entry())) != number)
                RaiseFileError(WZT_SITE(50), Common::kErrorCorrupted);
        }
        ntfs_.CheckLogBeforeChange();
        RestartIterators();
        for (const std::vector<uint8_t>& key : keys) {
            IndexCursor found(GetIndex());
            if (!GetIndex().Find(key.data(), uint32_t(key.size()), found))
                RaiseFileError(WZT_SITE(51), Common::kErrorCorrupted);
            GetIndex().RemoveEntry(found);
        }
        // The entries leave the disk before the record loses its names.
        ntfs_.FlushBlocksOnce();
        // Each name is looked up again: a removal moves the headers after
        // it, and in a listed file it may empty and free a record.
        for (const std::vector<uint8_t>& key : keys) {
            const uint8_t* found = nullptr;
            for (const uint8_t* header : target->HeadersOfType(kAttrFileName))
                if (target->ReadValue(header, 0x400) == key) found = header;
            // With an attribute list the attribute may lie in another record and its list entry
            // has to go too, so the removal differs from that in a single record.
            const bool removed = found && (target->HasList() ? target->DeleteAttribute(found) : target->DeleteResident(found));
            if (!removed) RaiseFileError(WZT_SITE(52), Common::kErrorCorrupted);
        }
        uint8_t* base = target->MutableBase();
        const uint16_t links = Get16(base + 0x12);
        // One link is taken off for each FILE_NAME removed, and the count does not fall below 1.
        // With 3 links and a Win32 and DOS pair removed, 1 is left.
        Put16(base + 0x12, uint16_t(links > linkHeaders.size() ? links - linkHeaders.size() : 1));
        ntfs_.GetMft().WriteRecord(number);
        return;
    }
    std::vector<Run> runs;
    for (const uint8_t* header : target->AllHeaders()) {
        // Byte 8 is the non-resident flag. Resident values live in the record and own no clusters.
        if (header[8] == 0) continue;
        // The run list starts at the offset stored at 0x20 and may extend to the attribute's end.
        // An attribute split over several records has a header for each part, with its own first
        // and last cluster number at 0x10 and 0x18, so each part is decoded by itself.
        const uint32_t pairs = Get16(header + 0x20);
        const std::vector<Run> decoded = RunList::Decode(header + pairs, Get32(header + 4) - pairs, Get64(header + 0x10),
                                                         Get64(header + 0x18), ntfs_.GetClusterCount());
        runs.insert(runs.end(), decoded.begin(), decoded.end());
    }
    // The numbers are collected while the base record is still held, since they can no longer be
    // read from it once it is freed.
    const std::vector<uint64_t> extensions = target->ExtensionNumbers();
    std::vector<uint8_t> objectId;
    if (Attribute* id = target->FindAttribute(kAttrObjectId)) {
        objectId.resize(16);
        // The object id is needed after the record is gone, to remove its entry from the $ObjId
        // index.
        if (id->GetSize() < 16 || id->Read(0, 16, objectId.data()) != 16) RaiseFileError(WZT_SITE(48), Common::kErrorCorrupted);
    }
    std::vector<IndexCursor> cursors;
    // Checks that each name is present and belongs to this record; the real removal below uses
    // fresh cursors.
    for (const std::vector<uint8_t>& key : keys) {
        cursors.emplace_back(GetIndex());
        if (!GetIndex().Find(key.data(), uint32_t(key.size()), cursors.back()) ||
            RecordNumberOf(Get64(cursors.back().Entry())) != number)
            RaiseFileError(WZT_SITE(46), Common::kErrorCorrupted);
    }
    ntfs_.CheckLogBeforeChange();
    RestartIterators();
    // Each removal can move the others: every name is looked up again.
    for (const std::vector<uint8_t>& key : keys) {
        IndexCursor found(GetIndex());
        if (!GetIndex().Find(key.data(), uint32_t(key.size()), found)) RaiseFileError(WZT_SITE(47), Common::kErrorCorrupted);
        GetIndex().RemoveEntry(found);
    }
    // Each step is on the disk before the next: no entry names a freed
    // record, and no record in use maps clusters the bitmap calls free.  A
    // failure in between leaves an unnamed record or lost clusters, which a
    // checker gives back.
    ntfs_.FlushBlocksOnce();
    // The hold on the record ends before the record is freed.
    target.Reset();
    if (!objectId.empty() && ntfs_.GetObjectIdIndex()) ntfs_.GetObjectIdIndex()->RemoveObjectId(objectId.data());
    // The extension records go before the base record, so a failure in between leaves a base that
    // can still be recognised as the owner.
    for (uint64_t extension : extensions) ntfs_.FreeRecord(extension);
    ntfs_.FreeRecord(number);
    ntfs_.FlushBlocksOnce();
    ntfs_.FreeClusters(runs);
}
void NTFSDirectory::CreateDirectory(const std::u16string& name) { (void)CreateRecord(name, true); }
// Adds a FILE_NAME to the record only; the index entry is AddLinkEntry's work. The reference is
// compared whole, so a reused record gets no stray name.
void NTFSDirectory::AddName(uint64_t reference, const std::vector<uint8_t>& fileName) {
    RecordHolder record(ntfs_.GetFileRecordTable(), RecordNumberOf(reference));
    if (record->GetFileReference() != reference) RaiseFileError(WZT_SITE(55), Common::kErrorCorrupted);
    const uint32_t valueOffset = 0x18;
    // Header and value rounded up to 8: a 76-byte FILE_NAME makes 24 + 76 = 100, stored as 104.
    // The exact length of 76 goes to 0x10.
    std::vector<uint8_t> attribute(Align8(valueOffset + fileName.size()), 0);
    Put32(attribute.data(), kAttrFileName);
    Put32(attribute.data() + 4, uint32_t(attribute.size()));
    Put16(attribute.data() + 0x0A, 0x18);
    Put32(attribute.data() + 0x10, uint32_t(fileName.size()));
    Put16(attribute.data() + 0x14, valueOffset);
    attribute[0x16] = 1;
    std::memcpy(attribute.data() + valueOffset, fileName.data(), fileName.size());
    uint8_t* base = record->MutableBase();
    const uint16_t links = Get16(base + 0x12);
    // The count is raised together with the name and put back when the record has no room for the
    // attribute.
    Put16(base + 0x12, uint16_t(links + 1));
    if (!record->InsertAttribute(attribute)) {
        Put16(base + 0x12, links);
        RaiseFileError(WZT_SITE(56), Common::kErrorDiskFull);
    }
}

// Undoes AddName after a failed index insert. The attribute is found by its whole value, because
// its header may have moved since it was added.
void NTFSDirectory::TakeBackName(uint64_t reference, const std::vector<uint8_t>& fileName) {
    RecordHolder record(ntfs_.GetFileRecordTable(), RecordNumberOf(reference));
    const uint8_t* found = nullptr;
    for (const uint8_t* header : record->HeadersOfType(kAttrFileName))
        if (record->ReadValue(header, 0x400) == fileName) found = header;
    if (!found || !(record->HasList() ? record->DeleteAttribute(found) : record->DeleteResident(found)))
        RaiseFileError(WZT_SITE(80), Common::kErrorCorrupted);
    uint8_t* base = record->MutableBase();
    const uint16_t links = Get16(base + 0x12);
    Put16(base + 0x12, uint16_t(links > 1 ? links - 1 : 1));
    ntfs_.GetMft().WriteRecord(RecordNumberOf(reference));
}

// Gives an existing record one more name: first the FILE_NAME, flushed to the disk, then the index
// entry. Errors on the way are raised again with the caller's code in `failure` and the first
// error attached; a name already in use keeps its own code.
void NTFSDirectory::AddLinkEntry(uint64_t reference, const std::vector<uint8_t>& fileName, uint32_t failure) {
    std::vector<uint8_t> entry(Align8(16 + fileName.size()), 0);
    Put64(entry.data(), reference);
    Put16(entry.data() + 8, uint16_t(entry.size()));
    Put16(entry.data() + 10, uint16_t(fileName.size()));
    std::memcpy(entry.data() + 16, fileName.data(), fileName.size());
    {
        IndexCursor present(GetIndex());
        if (GetIndex().Find(fileName.data(), uint32_t(fileName.size()), present))
            RaiseFileError(WZT_SITE(82), Common::kErrorAlreadyExists);
    }
    // Iterators save their names before the index changes below.
    RestartIterators();
    try {
        AddName(reference, fileName);
    } catch (const Common::Error& error) {
        RaiseFileError(WZT_SITE(57), failure, error);
    }
    try {
        // The record holds the name on disk before an entry names it: a
        // write that fails leaves no entry without its FILE_NAME.
        ntfs_.FlushBlocksOnce();
        GetIndex().Insert(entry.data());
    } catch (const Common::Error& error) {
        // The cached record loses the name again, so that neither a later
        // flush nor a second try finds it; an entry already on its way to
        // the disk keeps it.
        if (!GetIndex().ChangeWritten()) {
            try {
                TakeBackName(reference, fileName);
            } catch (const Common::Error& undo) {
                Common::DropError(undo);
            }
        }
        RaiseFileError(WZT_SITE(81), failure, error);
    }
}

// A rename adds the new name and then removes the old one, so for a moment the file has both. That
// also covers a move to another directory: the entry goes into the destination's index and the
// removal works on this one.
void NTFSDirectory::Rename(const std::u16string& name, DirectoryObject& target, const std::u16string& newName) {
    auto* destination = dynamic_cast<NTFSDirectory*>(&target);
    if (!destination) RaiseFileError(WZT_SITE(15), Common::kErrorRenameFailed);
    std::vector<uint8_t> fileName;
    if (!MakeNameKey(newName, fileName)) RaiseFileError(WZT_SITE(16), Common::kErrorRenameFailed);
    IndexCursor cursor(GetIndex());
    FindEntry(name, cursor);
    // A copy, because the insert below may move or rewrite the block the cursor points into, above
    // all when both names are in the same directory.
    const std::vector<uint8_t> old(cursor.Entry(), cursor.Entry() + Get16(cursor.Entry() + 8));
    if (IsSystemEntry(old.data())) RaiseFileError(WZT_SITE(58), Common::kErrorRenameFailed);
    const uint8_t* oldName = FileNameOfEntry(old.data());
    // Times, sizes, flags and reparse tag go with the name.
    std::memcpy(fileName.data() + 8, oldName + 8, 56);
    // The parent reference is what ties the name to its new directory. The copy above started at
    // byte 8, so it did not carry the old parent over.
    Put64(fileName.data(), destination->GetFileReference());
    fileName[65] = kNamespacePosix;
    ntfs_.CheckLogBeforeChange();
    destination->AddLinkEntry(Get64(old.data()), fileName, Common::kErrorRenameFailed);
    // The new entry is on the disk before the old one goes: a failure from
    // here on leaves the file under both names (which a checker mends),
    // never under none.
    ntfs_.FlushBlocksOnce();
    // The record has two names now: the old one goes alone, whatever the
    // directory holds.
    RemoveName(name, IsDirectoryName(oldName));
}

void NTFSDirectory::CreateHardLink(const std::u16string& linkName, DirectoryObject& existingDir,
                                   const std::u16string& existingName) {
    auto* source = dynamic_cast<NTFSDirectory*>(&existingDir);
    if (!source) RaiseFileError(WZT_SITE(59), Common::kErrorCreateFailed);
    std::vector<uint8_t> fileName;
    if (!MakeNameKey(linkName, fileName)) RaiseFileError(WZT_SITE(60), Common::kErrorCreateFailed);
    IndexCursor cursor(source->GetIndex());
    source->FindEntry(existingName, cursor);
    const std::vector<uint8_t> existing(cursor.Entry(), cursor.Entry() + Get16(cursor.Entry() + 8));
    const uint8_t* existingFileName = FileNameOfEntry(existing.data());
    // Directories take no hard links, and the reserved records keep their names.
    if (IsDirectoryName(existingFileName) || source->IsSystemEntry(existing.data()))
        RaiseFileError(WZT_SITE(61), Common::kErrorCreateFailed);
    // Copies bytes 8 to 63 of the existing name: times, sizes, flags and reparse tag. The name
    // length at 64 and the text stay those of the new link.
    std::memcpy(fileName.data() + 8, existingFileName + 8, 56);
    Put64(fileName.data(), GetFileReference());
    fileName[65] = kNamespacePosix;
    ntfs_.CheckLogBeforeChange();
    AddLinkEntry(Get64(existing.data()), fileName, Common::kErrorCreateFailed);
}
void NTFSDirectory::CreateSymbolicLink(const std::u16string& name, const std::u16string& target) {
    // A junction: a directory with mount-point reparse data.
    CreateDirectory(name);
    const std::u16string substitute = u"\\??\\" + target;
    // 20 bytes of overhead: the 8-byte reparse header, four 16-bit offsets and lengths, and two
    // terminating zeros. The target "C:\a" has 4 units and its substitute name 8, so the total is
    // 8 + 16 + 20 = 44.
    const uint64_t total = 2 * target.size() + 2 * substitute.size() + 20;
    if (total > kMaxReparseData) RaiseFileError(WZT_SITE(17), Common::kErrorCreateFailed);
    std::vector<uint8_t> data(total, 0);
    Put32(data.data(), kReparseTagMountPoint);
    // The length field leaves out the 8-byte header. In the example above it is 36, the substitute
    // name has length 16, and the printable name starts at 18, past the terminator, with length 8.
    Put16(data.data() + 4, uint16_t(total - 8));
    Put16(data.data() + 10, uint16_t(2 * substitute.size()));
    Put16(data.data() + 12, uint16_t(2 * substitute.size() + 2));
    Put16(data.data() + 14, uint16_t(2 * target.size()));
    for (size_t i = 0; i < substitute.size(); ++i) Put16(data.data() + 16 + 2 * i, uint16_t(substitute[i]));
    for (size_t i = 0; i < target.size(); ++i)
        Put16(data.data() + 16 + 2 * substitute.size() + 2 + 2 * i, uint16_t(target[i]));
    IndexCursor cursor(GetIndex());
    FindEntry(name, cursor);
    const uint64_t reference = Get64(cursor.Entry());
    ExtendIndex* reparsePoints = ntfs_.GetReparseIndex();
    if (!reparsePoints || !reparsePoints->HasIndex()) RaiseFileError(WZT_SITE(68), Common::kErrorCreateFailed);
    // The new directory is opened by its own record, since the reparse data belongs to the
    // junction and not to this parent.
    NTFSDirectory junction(ntfs_, IdOfRecord(RecordNumberOf(reference)));
    junction.SetReparsePoint(data);
}
void NTFSDirectory::SetSecurity(const std::u16string& name, const void* descriptor, uint32_t length) {
    IndexCursor cursor(GetIndex());
    FindEntry(name, cursor);
    const uint64_t number = RecordNumberOf(Get64(cursor.Entry()));
    if (ntfs_.IsRecordExcluded(number) || (ntfs_.ProtectsSystemFiles() && IsSystemEntry(cursor.Entry())))
        RaiseFileError(WZT_SITE(18), Common::kErrorNotFound);
    // A file object on the record alone is enough here; it is not registered as an open file, and
    // it works for directories too.
    NTFSFileObject object(ntfs_, number);
    object.SetSecurity(static_cast<const uint8_t*>(descriptor), length);
}
void NTFSDirectory::SetAttributes(const std::u16string& name, uint32_t attributes) {
    IndexCursor cursor(GetIndex());
    FindEntry(name, cursor);
    const uint64_t number = RecordNumberOf(Get64(cursor.Entry()));
    if (ntfs_.IsRecordExcluded(number) || (ntfs_.ProtectsSystemFiles() && IsSystemEntry(cursor.Entry())))
        RaiseFileError(WZT_SITE(19), Common::kErrorNotFound);
    const int64_t now = NowMillis();
    FileMetadataUpdate update;
    update.hasModification = update.hasAccess = update.hasAttributes = true;
    update.modification = update.access = MillisToNtfsTime(now);
    update.attributes = attributes;
    NTFSFileObject object(ntfs_, number);
    // Merging keeps the bits outside kSettableAttributes, so a caller cannot turn a file into a
    // directory or mark it compressed this way.
    object.UpdateStandardInformation(update, true);
    object.UpdateFileNames(update, true);
}
// Gives an entry a DOS name. The new short name is added first, then a name that stood alone
// becomes the Win32 half of the pair, and the previous short name goes last.
void NTFSDirectory::SetShortName(const std::u16string& name, const std::u16string& shortName) {
    std::vector<uint8_t> shortKey;
    if (!MakeNameKey(shortName, shortKey)) RaiseFileError(WZT_SITE(20), Common::kErrorRenameFailed);
    {
        IndexCursor present(GetIndex());
        if (GetIndex().Find(shortKey.data(), uint32_t(shortKey.size()), present))
            RaiseFileError(WZT_SITE(62), Common::kErrorRenameFailed);
    }
    IndexCursor cursor(GetIndex());
    FindEntry(name, cursor);
    const std::vector<uint8_t> entry(cursor.Entry(), cursor.Entry() + Get16(cursor.Entry() + 8));
    const uint8_t* named = FileNameOfEntry(entry.data());
    const uint8_t nameSpace = named[65];
    const uint64_t reference = Get64(entry.data());
    std::vector<uint8_t> fileName = shortKey;
    // The short name repeats the times, sizes, flags and tag of the long one, so both entries
    // describe the file alike.
    std::memcpy(fileName.data() + 8, named + 8, 56);
    Put64(fileName.data(), GetFileReference());
    fileName[65] = kNamespaceDos;

    RecordHolder record(ntfs_.GetFileRecordTable(), RecordNumberOf(reference));
    if (record->GetFileReference() != reference) RaiseFileError(WZT_SITE(63), Common::kErrorCorrupted);
    bool win32Here = false;
    std::vector<uint8_t> oldShort;
    std::vector<uint8_t> own;
    const UpcaseTable& upcase = ntfs_.GetUpcaseTable();
    const std::u16string longName = FileNameOf(named);
    for (const uint8_t* header : record->HeadersOfType(kAttrFileName)) {
        const std::vector<uint8_t> value = record->ReadValue(header, 0x400);
        if (value.size() < kFileNameHeader || kFileNameHeader + 2u * value[64] > value.size())
            RaiseFileError(WZT_SITE(64), Common::kErrorReadFailed);
        // Names in other directories are hard links and have no part in this pair.
        if (RecordNumberOf(Get64(value.data())) != record_->Number()) continue;
        const uint8_t space = value[65];
        if (space == kNamespaceWin32 || space == kNamespaceWin32AndDos) {
            win32Here = true;
            // A POSIX name cannot become the Win32 half when this directory already holds a Win32
            // name for the same file.
            if (nameSpace == kNamespacePosix) RaiseFileError(WZT_SITE(65), Common::kErrorRenameFailed);
        }
        const std::u16string text = FileNameOf(value.data());
        if (space == kNamespaceDos) {
            oldShort = value;
        } else if (nameSpace != kNamespaceWin32 &&
                   CompareUpcase(upcase, text.data(), text.size(), longName.data(), longName.size()) == 0) {
            // The long name's own FILE_NAME, noted only when it is not yet a plain Win32 name. A
            // combined Win32-and-DOS name is split this way: the old value becomes Win32 and the
            // new one DOS.
            own = value;
        }
    }
    // With no Win32 name here and no long name to convert, the new name has to serve as both.
    if (!win32Here && own.empty()) fileName[65] = kNamespaceWin32AndDos;
    ntfs_.CheckLogBeforeChange();
    record.Reset();
    AddLinkEntry(reference, fileName, Common::kErrorRenameFailed);
    // The long name becomes the Win32 half of the pair.
    if (!own.empty()) {
        RecordHolder again(ntfs_.GetFileRecordTable(), RecordNumberOf(reference));
        for (const uint8_t* header : again->HeadersOfType(kAttrFileName)) {
            std::vector<uint8_t> value = again->ReadValue(header, 0x400);
            if (value != own) continue;
            value[65] = kNamespaceWin32;
            if (again->ReaderFor(header)->Write(0, uint32_t(value.size()), value.data()) != value.size())
                RaiseFileError(WZT_SITE(66), Common::kErrorWriteFailed);
            // The index entry holds a copy of the FILE_NAME, so the changed namespace byte must
            // reach it too.
            UpdateEntry(value);
            break;
        }
    }
    // The old short name goes, entry and attribute.
    if (!oldShort.empty()) {
        RecordHolder again(ntfs_.GetFileRecordTable(), RecordNumberOf(reference));
        for (const uint8_t* header : again->HeadersOfType(kAttrFileName)) {
            if (again->ReadValue(header, 0x400) != oldShort) continue;
            if (!again->DeleteAttribute(header)) RaiseFileError(WZT_SITE(67), Common::kErrorRenameFailed);
            uint8_t* base = again->MutableBase();
            Put16(base + 0x12, uint16_t(std::max(1, Get16(base + 0x12) - 1)));
            ntfs_.GetMft().WriteRecord(again->Number());
            break;
        }
        IndexCursor old(GetIndex());
        RestartIterators();
        if (GetIndex().Find(oldShort.data(), uint32_t(oldShort.size()), old)) GetIndex().RemoveEntry(old);
    }
}

// A DOS entry is its own short name. A Win32 entry has its partner looked up among the record's
// names; the other namespaces have none.
std::u16string NTFSDirectory::ShortNameOf(const uint8_t* entry) {
    const uint8_t* fileName = FileNameOfEntry(entry);
    const uint8_t space = fileName[65];
    if (space == kNamespaceDos) return FileNameOf(fileName);
    if (space != kNamespaceWin32) return std::u16string();
    RecordHolder record(ntfs_.GetFileRecordTable(), RecordNumberOf(Get64(entry)));
    for (const uint8_t* header : record->HeadersOfType(kAttrFileName)) {
        const std::vector<uint8_t> value = record->ReadValue(header, 0x10000);
        if (value.size() < kFileNameHeader || kFileNameHeader + 2u * value[64] > value.size())
            RaiseFileError(WZT_SITE(21), Common::kErrorCorrupted);
        // The partner must name the same parent, compared with its sequence number, or the short
        // name of a hard link elsewhere would be taken.
        if (value[65] != kNamespaceDos || Get64(value.data()) != Get64(fileName)) continue;
        const std::u16string shortName = FileNameOf(value.data());
        IndexCursor cursor(GetIndex());
        // Confirms that the directory really lists the short name; if not, this raises, and
        // NTFSIterator::GetShortName reports none.
        FindEntry(shortName, cursor);
        return shortName;
    }
    return std::u16string();
}

uint32_t NTFSDirectory::LinkCountOf(const uint8_t* entry) {
    RecordHolder record(ntfs_.GetFileRecordTable(), RecordNumberOf(Get64(entry)));
    uint32_t posix = 0;
    bool other = false;
    for (const uint8_t* header : record->HeadersOfType(kAttrFileName)) {
        const std::vector<uint8_t> value = record->ReadValue(header, 0x10000);
        if (value.size() < kFileNameHeader) RaiseFileError(WZT_SITE(22), Common::kErrorReadFailed);
        if (value[65] == kNamespacePosix) ++posix;
        else other = true;
    }
    // Win32 and DOS names together add one, since a long name and its short form are one link. A
    // pair and two POSIX names make 3.
    return posix + (other ? 1 : 0);
}

std::u16string NTFSDirectory::ReparseTargetOf(const uint8_t* entry) {
    RecordHolder record(ntfs_.GetFileRecordTable(), RecordNumberOf(Get64(entry)));
    Attribute* reparse = record->FindAttribute(kAttrReparsePoint);
    if (!reparse || reparse->GetSize() > kMaxReparseData) return std::u16string();
    const std::vector<uint8_t> data = record->ReadValue(reparse->GetHeader(), kMaxReparseData);
    if (data.size() < 8) return std::u16string();
    const uint32_t tag = Get32(data.data());
    uint32_t base = 0;
    // Start of the name buffer. A symbolic link has 4 more bytes of flags before it, so it begins
    // at 20 and not at 16.
    if (tag == kReparseTagMountPoint) base = 16;
    else if (tag == kReparseTagSymlink) base = 20;
    else return std::u16string();
    if (data.size() < base) RaiseFileError(WZT_SITE(23), Common::kErrorCorrupted);
    const uint32_t offset = Get16(data.data() + 8);
    const uint32_t length = Get16(data.data() + 10);
    // The name offset counts from the buffer's start, and the sum is made in 64 bits. The data
    // comes from the volume, so the range is checked before the loop reads it.
    if (uint64_t(base) + offset + length > data.size()) RaiseFileError(WZT_SITE(24), Common::kErrorCorrupted);
    std::u16string target(length / 2, u'\0');
    for (size_t i = 0; i < target.size(); ++i) target[i] = char16_t(Get16(data.data() + base + offset + 2 * i));
    const bool relative = tag == kReparseTagSymlink && (Get32(data.data() + 16) & 1);
    if (relative) return target;
    if (target.compare(0, 4, u"\\??\\") != 0) RaiseFileError(WZT_SITE(25), Common::kErrorOpenFailed);
    target.erase(0, 4);
    if (target.size() == 2 && target[1] == u':') target += u'\\';
    const size_t slash = target.find(u'\\');
    const std::u16string head = target.substr(0, slash);
    if (!(head.size() == 2 && head[1] == u':')) target = u"\\\\?\\" + target;
    return target;
}

std::vector<uint8_t> NTFSDirectory::SecurityOf(const uint8_t* entry) {
    const uint64_t number = RecordNumberOf(Get64(entry));
    // An entry that leads back to this directory, as the root's own entry does, is served from the
    // record already held.
    if (number == record_->Number()) return GetSecurityDescriptor();
    NTFSFileObject object(ntfs_, number);
    return object.GetSecurityDescriptor();
}

// Refreshes the index copy of a FILE_NAME. It is called from UpdateFileNames for each parent, and
// from SetShortName when a namespace changes.
void NTFSDirectory::UpdateEntry(const std::vector<uint8_t>& fileName, bool withSizes) {
    try {
        IndexCursor cursor(GetIndex());
        FindEntry(FileNameOf(fileName.data()), cursor);
        RestartIterators();
        const uint8_t* old = cursor.Entry();
        const uint32_t length = Get16(old + 8);
        const size_t copied = kFileNameHeader + 2u * fileName[64];
        // The entry keeps its length. A value that does not fit in it is left out, not allowed to
        // run into the next entry.
        if (16 + copied > length) return;
        std::vector<uint8_t> entry(old, old + length);
        // The sizes stay the entry's own (other writers keep them current
        // in the index entry only) unless the update carries sizes.
        uint8_t sizes[16];
        std::memcpy(sizes, old + 16 + 40, 16);
        std::memcpy(entry.data() + 16, fileName.data(), copied);
        if (!withSizes) std::memcpy(entry.data() + 16 + 40, sizes, 16);
        GetIndex().ReplaceEntry(cursor, entry.data());
    } catch (const Common::Error& error) {
        // The entry's copy is a cache of the record's value; a failure to
        // refresh it leaves the record's value correct.
        Common::DropError(error);
    }
}

void NTFSDirectory::LinkIterator(NTFSIterator* iterator) { iterators_.push_back(iterator); }

void NTFSDirectory::UnlinkIterator(NTFSIterator* iterator) {
    iterators_.erase(std::remove(iterators_.begin(), iterators_.end(), iterator), iterators_.end());
}

void NTFSDirectory::RestartIterators() {
    // Call this before changing the index, not after: each iterator reads its current name now and
    // finds its place again by that name when next used.
    for (NTFSIterator* iterator : iterators_) iterator->MarkForReposition();
}

// ---- file --------------------------------------------------------------------------------------------

NTFSFile::NTFSFile(NTFSDriver& driver, uint64_t number) : NTFSFileObject(driver, number), number_(number) {
    // From here on OpenFileForEntry hands out this object for the record, and RemoveName refuses
    // to delete the file while it is registered.
    ntfs_.AddOpenFile(number_, this);
}

NTFSFile::~NTFSFile() { ntfs_.RemoveOpenFile(number_, this); }

Attribute& NTFSFile::Data() {
    if (!data_) {
        // The reader is found once and kept. Code that moves the stream to clusters must clear
        // data_, so that the next call looks it up again.
        data_ = record_->FindAttribute(kAttrData);
        if (!data_) RaiseFileError(WZT_SITE(26), Common::kErrorCorrupted);
    }
    return *data_;
}

uint64_t NTFSFile::GetSize() { return Data().GetSize(); }

uint64_t NTFSFile::GetSectorOfOffset(uint64_t offset) { return Data().MapOffset(offset); }

void NTFSFile::Read(void* buffer, int64_t offset, uint32_t count, uint32_t& done) {
    const uint64_t size = Data().GetSize();
    // Reading exactly at the end is no error and yields nothing; only an offset beyond it raises.
    // With size 100, a read of 50 at 90 is cut to 10.
    if (offset < 0 || uint64_t(offset) > size) RaiseFileError(WZT_SITE(27), Common::kErrorEndOfFile);
    count = uint32_t(std::min<uint64_t>(count, size - uint64_t(offset)));
    if (count == 0) return;
    done += Data().ReadData(uint64_t(offset), count, buffer);
}

void NTFSFile::Write(const void* buffer, int64_t offset, uint32_t count, uint32_t& done) {
    if (offset < 0) RaiseFileError(WZT_SITE(28), Common::kErrorWriteFailed);
    if (count == 0) return;
    const uint64_t end = uint64_t(offset) + count;
    if (end > Data().GetSize()) MakeRoomFor(end);
    // A write past the end lengthens the stream.
    done += Data().Write(uint64_t(offset), count, buffer);
    // The names and their index entries are not updated for each write. Flush does that once, so
    // listings show the old size until then.
    sizesPending_ = timesPending_ = true;
}

void NTFSFile::MakeRoomFor(uint64_t size) {
    Attribute& data = Data();
    if (!data.IsResident()) return;
    // A size that does not fit in 32 bits cannot be resident, so it skips the question and goes
    // straight to clusters.
    if (size <= 0xFFFFFFFFull && record_->CanResizeResident(data.GetHeader(), uint32_t(size))) return;
    // Cleared before the move, so that a failure halfway does not leave a cached reader of the
    // resident form.
    data_ = nullptr;
    record_->ConvertToNonResident(data.GetHeader());
}

void NTFSFile::SetSize(int64_t size) {
    if (size < 0) RaiseFileError(WZT_SITE(29), Common::kErrorWriteFailed);
    if (uint64_t(size) == Data().GetSize()) return;
    if (uint64_t(size) > Data().GetSize()) MakeRoomFor(uint64_t(size));
    constexpr uint16_t kLayoutFlags = kAttrFlagCompressionMask | kAttrFlagSparse;
    // Taken before the size changes, because shrinking to nothing may clear these flags; the
    // comparison afterwards shows whether it did.
    const bool hadLayout = !Data().IsResident() && (Data().Flags() & kLayoutFlags);
    // Clusters cut off stay in use until the shorter file is on the disk.
    NTFSDriver::ClusterRelease release(ntfs_);
    Data().SetSize(uint64_t(size));
    RecordSizeChange(true);
    if (hadLayout && !(Data().Flags() & kLayoutFlags)) {
        // A compressed or sparse stream emptied became an ordinary one: the
        // file's attributes say so too, since readers judge the unnamed
        // stream by them.
        FileMetadataUpdate update;
        update.hasAttributes = true;
        update.attributes = GetAttributes() & ~(kFileAttributeCompressed | kFileAttributeSparse);
        // Merging is off: the compressed and sparse bits lie outside kSettableAttributes, and a
        // merge would put them back.
        UpdateStandardInformation(update, false);
        UpdateFileNames(update, false);
    }
    // Comes last, after the sizes and attributes are recorded, since this is what writes the
    // changes out and then frees the clusters.
    release.Finish();
}

void NTFSFile::RecordSizeChange(bool withTimes) {
    FileMetadataUpdate update;
    // Without times only the sizes go out. Flush uses this after SetTimes, so that the times just
    // set are not replaced by the present.
    update.hasModification = update.hasAccess = withTimes;
    update.hasSizes = true;
    update.modification = update.access = MillisToNtfsTime(NowMillis());
    update.dataSize = Data().GetSize();
    update.allocatedSize = Data().GetAllocatedSize();
    UpdateStandardInformation(update, true);
    UpdateFileNames(update, true);
}
void NTFSFile::SetTimes(int64_t write, int64_t creation, int64_t access) {
    FileMetadataUpdate update;
    update.hasCreation = update.hasModification = update.hasAccess = true;
    update.creation = MillisToNtfsTime(creation);
    update.modification = MillisToNtfsTime(write);
    update.access = MillisToNtfsTime(access);
    UpdateStandardInformation(update, true);
    UpdateFileNames(update, true);
    // Cancels the time stamp still owed for earlier writes, while their size update stays pending.
    timesPending_ = false;
}
void NTFSFile::Flush() {
    // After writes: the sizes go to the names, and now becomes the
    // modification time unless times were set since.
    if (!sizesPending_) return;
    RecordSizeChange(timesPending_);
    sizesPending_ = timesPending_ = false;
}

std::unique_ptr<BackupObject> NTFSFile::CreateBackupObject(uint32_t kind) {
    return std::make_unique<NTFSBackupObject>(ntfs_, number_, kind, false);
}

std::unique_ptr<RestoreObject> NTFSFile::CreateRestoreObject(uint32_t kind) {
    // The restore may move the stream to clusters: the cached reader goes.
    data_ = nullptr;
    return std::make_unique<NTFSRestoreObject>(ntfs_, number_, kind, false);
}

void* NTFSFile::GetAllocationMap(uint64_t offset, uint64_t length) {
    std::map<uint64_t, uint64_t> ranges;
    // The ranges are keyed by start, so the block lists them in ascending order. Two ranges make 8
    // + 2 * 16 = 40 bytes.
    Data().GetDataRanges(offset, length, ranges);
    // The platform's answer block: the count, 4 unused bytes, then pairs of
    // 64-bit start and length; the caller frees it.
    auto* block = static_cast<uint8_t*>(std::malloc(8 + ranges.size() * 16));
    if (!block) RaiseFileError(WZT_SITE(31), Common::kErrorNoMemory);
    Put32(block, uint32_t(ranges.size()));
    Put32(block + 4, 0);
    size_t at = 8;
    for (const auto& range : ranges) {
        Put64(block + at, range.first);
        Put64(block + at + 8, range.second);
        at += 16;
    }
    return block;
}

// ---- iterator -----------------------------------------------------------------------------------------

NTFSIterator::NTFSIterator(NTFSDirectory& directory, bool hide)
    : directory_(&directory), cursor_(directory.GetIndex()), hide_(hide) {
    // The cursor stands before the first entry; Next has to be called before there is anything to
    // read.
    directory_->LinkIterator(this);
}

NTFSIterator::NTFSIterator(NTFSDirectory& directory, const std::u16string& name, bool hide)
    : directory_(&directory), cursor_(directory.GetIndex()), name_(name), hide_(hide), reposition_(true) {
    directory_->LinkIterator(this);
    try {
        Reposition();
    } catch (...) {
        // The destructor does not run for a constructor that throws, so the directory would keep a
        // pointer to a dead iterator.
        directory_->UnlinkIterator(this);
        throw;
    }
}

NTFSIterator::~NTFSIterator() { directory_->UnlinkIterator(this); }

void NTFSIterator::Reposition() {
    // The search is put off until the iterator is used, so several index changes in a row cost one
    // lookup. If the entry has been removed meanwhile, the lookup raises not found.
    if (!reposition_) return;
    directory_->FindEntry(name_, cursor_);
    if (hide_ && directory_->IsHiddenEntry(cursor_.Entry())) RaiseFileError(WZT_SITE(32), Common::kErrorNotFound);
    reposition_ = false;
    // Takes the spelling stored in the index, which may differ in case from the one that was
    // searched for.
    name_ = FileNameOf(FileNameOfEntry(cursor_.Entry()));
    shortName_.clear();
    target_.clear();
}

void NTFSIterator::MarkForReposition() {
    // Only an iterator standing on an entry has a name to find again.
    if (reposition_ || !cursor_.HasEntry()) return;
    // Saves the name while the cursor is still valid. The flag must be set afterwards, because
    // GetName goes through Reposition and would otherwise start the search at once.
    GetName();
    reposition_ = true;
}

const uint8_t* NTFSIterator::Entry() {
    Reposition();
    return cursor_.Entry();
}

const uint8_t* NTFSIterator::FileName() {
    const uint8_t* entry = Entry();
    return entry ? FileNameOfEntry(entry) : nullptr;
}

bool NTFSIterator::Next() {
    // Finds the old place first, so that the step goes on from the current entry even after the
    // index has changed.
    Reposition();
    name_.clear();
    shortName_.clear();
    target_.clear();
    while (cursor_.Next()) {
        if (hide_ && directory_->IsHiddenEntry(cursor_.Entry())) continue;
        return true;
    }
    return false;
}

file_identifier* NTFSIterator::GetIdentifier() {
    const char16_t* name = GetName();
    if (!name) return nullptr;
    const std::u16string text = name;
    // The byte count includes the terminating zero, which NameFromIdentifier needs to find the
    // end: three letters make 8 bytes.
    return new the_identifier(name, text.c_str(), (text.size() + 1) * sizeof(char16_t));
}

const char16_t* NTFSIterator::GetName() {
    const uint8_t* fileName = FileName();
    if (!fileName) return nullptr;
    if (name_.empty()) name_ = FileNameOf(fileName);
    return name_.c_str();
}

uint64_t NTFSIterator::GetSize() {
    const uint8_t* fileName = FileName();
    // Sizes come from the index entry, not from the file's record, so a listing opens no file;
    // they are as recent as the last UpdateEntry.
    return fileName ? Get64(fileName + 48) : 0;
}

uint64_t NTFSIterator::GetAllocatedSize() {
    const uint8_t* fileName = FileName();
    return fileName ? Get64(fileName + 40) : 0;
}

uint32_t NTFSIterator::GetKind() {
    const uint8_t* fileName = FileName();
    if (!fileName) return kEntryKindFile;
    const uint32_t flags = Get32(fileName + 56);
    const bool directory = flags & kFileNameFlagDirectory;
    // The symbolic-link tag is tested first because it also has the surrogate bit. A reparse point
    // with another tag on a file, such as a stored-elsewhere mark, counts as an ordinary file.
    if (flags & kFileAttributeReparsePoint) {
        const uint32_t tag = Get32(fileName + 60);
        if (tag == kReparseTagSymlink) return directory ? kKindSymlinkDirectory : ::kKindFileSymlink;
        if (directory && (tag & kReparseNameSurrogate)) return kKindSurrogateDirectory;
    }
    return directory ? kEntryKindDirectory : kEntryKindFile;
}

int64_t NTFSIterator::GetWriteTime() {
    const uint8_t* fileName = FileName();
    // The stored time counts 100-ns units from 1601: 116444736010000000 is 10000000 units past
    // 1970, which gives 1000 ms. Without an entry the answer is 0.
    return fileName ? NtfsTimeToMillis(Get64(fileName + 16)) : 0;
}
int64_t NTFSIterator::GetChangeTime() {
    const uint8_t* fileName = FileName();
    return fileName ? NtfsTimeToMillis(Get64(fileName + 24)) : 0;
}
int64_t NTFSIterator::GetCreationTime() {
    const uint8_t* fileName = FileName();
    return fileName ? NtfsTimeToMillis(Get64(fileName + 8)) : 0;
}
int64_t NTFSIterator::GetAccessTime() {
    const uint8_t* fileName = FileName();
    return fileName ? NtfsTimeToMillis(Get64(fileName + 32)) : 0;
}

bool NTFSIterator::IsHidden() {
    const uint8_t* fileName = FileName();
    return fileName && (Get32(fileName + 56) & 0x2);
}

uint64_t NTFSIterator::GetFileId() {
    const uint8_t* entry = Entry();
    // The full reference with its sequence number, so a record that is used again gets a different
    // id.
    return entry ? Get64(entry) : 0;
}

const char16_t* NTFSIterator::GetShortName() {
    const uint8_t* entry = Entry();
    if (!entry) return nullptr;
    try {
        shortName_ = directory_->ShortNameOf(entry);
    } catch (const Common::Error&) {
        // A short name that cannot be read is reported as none.
        shortName_.clear();
    }
    return shortName_.empty() ? nullptr : shortName_.c_str();
}

uint32_t NTFSIterator::GetAttributes() {
    const uint8_t* fileName = FileName();
    if (!fileName) return 0xFFFFFFFF;
    uint32_t flags = Get32(fileName + 56);
    // Translates the name's directory bit into the Windows one: 0x10000002 becomes 0x12.
    if (flags & kFileNameFlagDirectory) flags = (flags & ~kFileNameFlagDirectory) | 0x10;
    return flags;
}

uint32_t NTFSIterator::GetLinkCount() {
    const uint8_t* entry = Entry();
    return entry ? directory_->LinkCountOf(entry) : 0;
}

uint32_t NTFSIterator::GetSecurity(const void** out) {
    *out = nullptr;
    const uint8_t* entry = Entry();
    if (!entry) return 0;
    try {
        // The bytes are kept in the iterator, so the pointer given out holds until the next call
        // replaces them.
        security_ = directory_->SecurityOf(entry);
    } catch (const Common::Error&) {
        // A descriptor that cannot be read is reported as none.
        return 0;
    }
    *out = security_.data();
    return uint32_t(security_.size());
}

const char16_t* NTFSIterator::GetLinkTarget() {
    const uint8_t* entry = Entry();
    // Null means no reparse point. An empty string means there is one whose tag or data gives no
    // target.
    if (!entry || !(Get32(FileNameOfEntry(entry) + 56) & kFileAttributeReparsePoint)) return nullptr;
    if (target_.empty()) target_ = directory_->ReparseTargetOf(entry);
    return target_.c_str();
}

}  // namespace FsDriver::Ntfs
