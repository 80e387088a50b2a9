// The $ObjId and $Reparse index holders.
#define WZT_SOURCE_ID 0x00F51309

#include "fsdriver/ntfs/extend_index.h"

#include "fsdriver/ntfs/ntfs_driver.h"
#include "fsdriver/ntfs/ntfs_format.h"

namespace FsDriver::Ntfs {

namespace {

constexpr uint32_t kObjectIdLength = 16;
// A reparse key: the tag and the file's reference.
constexpr uint32_t kReparseKeyLength = 12;

}  // namespace

// When the name is not in $Extend the constructor returns early: both members stay empty, and
// HasIndex() reports false.
ExtendIndex::ExtendIndex(NTFSDriver& driver, IndexKind kind) {
    const bool objectIds = kind == IndexKind::kObjectId;
    if (!objectIds && kind != IndexKind::kReparse) RaiseFileError(WZT_SITE(1), Common::kErrorNotSupported);
    const std::u16string fileName = objectIds ? u"$ObjId" : u"$Reparse";
    std::vector<uint8_t> key;
    MakeNameKey(fileName, key);
    // Only the number leaves the block, so the holder of $Extend's record, its index and the
    // cursor are gone before the found file's record is taken.
    uint64_t number = 0;
    {
        RecordHolder extend(driver.GetFileRecordTable(), kRecordExtend);
        Index names(driver, *extend, u"$I30", IndexKind::kFileName, &driver.GetUpcaseTable());
        IndexCursor cursor(names);
        if (!names.Find(key.data(), uint32_t(key.size()), cursor)) return;
        number = RecordNumberOf(Get64(cursor.Entry()));
    }
    record_ = RecordHolder(driver.GetFileRecordTable(), number);
    // No upcase table is needed here: CollateKeys compares these two kinds as 32-bit words and
    // uses the table for file names alone.
    index_ = std::make_unique<Index>(driver, *record_, objectIds ? u"$O" : u"$R", kind, nullptr);
}

ExtendIndex::~ExtendIndex() {
    // The index uses the record: it goes first.
    index_.reset();
}

void ExtendIndex::AddReparsePoint(uint32_t tag, uint64_t reference) {
    if (!index_ || index_->Kind() != IndexKind::kReparse) RaiseFileError(WZT_SITE(2), Common::kErrorNotSupported);
    // The 16-byte header and 12-byte key make 28 bytes, padded with zeros to 32 because Insert
    // refuses a length that is not a multiple of 8.
    uint8_t entry[32] = {};
    Put16(entry, 16 + kReparseKeyLength);   // data offset: no data
    Put16(entry + 8, sizeof entry);
    Put16(entry + 10, kReparseKeyLength);
    Put32(entry + 16, tag);
    Put64(entry + 20, reference);
    IndexCursor cursor(*index_);
    // Insert raises for a key already present, hence the lookup first. The key includes the
    // reference, so files sharing a tag get separate entries.
    if (!index_->Find(entry + 16, kReparseKeyLength, cursor)) index_->Insert(entry);
}

void ExtendIndex::RemoveObjectId(const uint8_t* objectId) {
    // Unlike AddReparsePoint, a missing index is no error here.
    if (!index_ || index_->Kind() != IndexKind::kObjectId) return;
    IndexCursor found(*index_);
    if (index_->Find(objectId, kObjectIdLength, found)) index_->RemoveEntry(found);
}

}  // namespace FsDriver::Ntfs
