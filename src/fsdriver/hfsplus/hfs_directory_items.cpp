// The children of one folder in catalog key order.
#define WZT_SOURCE_ID 0x00F5140B

#include "fsdriver/hfsplus/hfs_directory_items.h"

#include "fsdriver/hfsplus/hfs_driver.h"
#include "fsdriver/hfsplus/hfs_trees.h"

namespace FsDriver::hfsplus {

namespace {

// Catalog leaves also hold thread records, which are not children; only these two kinds may stand
// under an iterator.
bool IsItemRecord(uint16_t type) { return type == kFolderRecord || type == kFileRecord; }

}  // namespace

// The count is the valence field, a big-endian 32-bit value at offset 4 of the folder record. It
// is taken from the record at each call, so a listing in progress sees a count that has changed
// since it began.
uint32_t HFSPlusDirectoryContent::GetItemCount() {
    const std::vector<uint8_t> record = metadata_->GetCatalogFile().GetRecordById(folderId_);
    if (LoadBe16(record.data()) != kFolderRecord) RaiseFileError(WZT_SITE(1), Common::kErrorCorrupted);
    return LoadBe32(record.data() + 4);
}

// Iterators of two different folders cannot be compared: that raises instead of answering false.
// index_ takes no part, so ended iterators of one folder are equal even if the count changed
// between their ends.
bool HFSPlusDirectoryItemsBaseIterator::operator==(const HFSPlusDirectoryItemsBaseIterator& other) const {
    if (folderId_ != other.folderId_) RaiseFileError(WZT_SITE(2), Common::kErrorCorrupted);
    return currentId_ == other.currentId_ && position_.node == other.position_.node &&
           position_.record == other.position_.record;
}

// Keeps pointers to both arguments, so the metadata and the content must outlive the iterator. It
// stands on no child until BeginAt or FindChild has placed it.
HFSPlusDirectoryItemsIterator::HFSPlusDirectoryItemsIterator(HFSPlusMetadata& metadata,
                                                             HFSPlusAbstractDirectoryContent& content)
    : HFSPlusDirectoryItemsBaseIterator(content.GetFolderId()), metadata_(&metadata), content_(&content) {}

void HFSPlusDirectoryItemsIterator::RequireFolder() {
    const std::vector<uint8_t> record = metadata_->GetCatalogFile().GetRecordById(folderId_);
    if (LoadBe16(record.data()) != kFolderRecord) RaiseFileError(WZT_SITE(3), Common::kErrorCorrupted);
}

// The strict step: the next record must exist and have this folder as its parent, or it raises.
// BeginAt uses it to reach an index that the count has promised; Advance ends the listing quietly
// instead.
RecordPosition HFSPlusDirectoryItemsIterator::NextChild(RecordPosition position) {
    CatalogFile& catalog = metadata_->GetCatalogFile();
    if (position.IsInvalid()) RaiseFileError(WZT_SITE(4), Common::kErrorCorrupted);
    const RecordPosition next = catalog.NextRecordPosition(position);
    uint32_t parent = 0;
    if (!catalog.KeyAt(next, parent) || parent != folderId_) RaiseFileError(WZT_SITE(5), Common::kErrorCorrupted);
    return next;
}

// Call this after each change of position_, since it brings currentId_ and name_ in line with it.
// Folder and file records both keep their id at offset 8, so one load serves either kind.
void HFSPlusDirectoryItemsIterator::ReadCurrent() {
    CatalogFile& catalog = metadata_->GetCatalogFile();
    if (position_.IsInvalid()) RaiseFileError(WZT_SITE(6), Common::kErrorCorrupted);
    const std::vector<uint8_t> record = catalog.RecordAt(position_);
    if (!IsItemRecord(LoadBe16(record.data()))) RaiseFileError(WZT_SITE(7), Common::kErrorCorrupted);
    currentId_ = LoadBe32(record.data() + 8);
    uint32_t parent = 0;
    if (!catalog.KeyAt(position_, parent, &name_)) RaiseFileError(WZT_SITE(8), Common::kErrorCorrupted);
}

// A position is only a node and a record number, which can come to mean another record when the
// catalog changes. Comparing the stored id with currentId_ catches this: if an insertion moves
// record 3 to 4, position 3 now shows a different id and the call raises.
std::vector<uint8_t> HFSPlusDirectoryItemsIterator::CheckedRecord() {
    if (content_->GetItemCount() == 0 || position_.IsInvalid()) RaiseFileError(WZT_SITE(9), Common::kErrorCorrupted);
    std::vector<uint8_t> record = metadata_->GetCatalogFile().RecordAt(position_);
    if (!IsItemRecord(LoadBe16(record.data())) || LoadBe32(record.data() + 8) != currentId_)
        RaiseFileError(WZT_SITE(10), Common::kErrorCorrupted);
    return record;
}

HFSPlusDirectoryItemsIterator HFSPlusDirectoryItemsIterator::BeginAt(HFSPlusMetadata& metadata,
                                                                     HFSPlusAbstractDirectoryContent& content,
                                                                     uint32_t index) {
    HFSPlusDirectoryItemsIterator it(metadata, content);
    it.RequireFolder();
    const uint32_t count = content.GetItemCount();
    // An empty folder gives an unplaced iterator for whatever index, before the range check.
    // Otherwise index must be below the count; index equal to count raises and is no way to ask
    // for the end.
    if (count == 0) return it;
    if (index >= count) RaiseFileError(WZT_SITE(11), Common::kErrorCorrupted);
    try {
        it.position_ = metadata.GetCatalogFile().FindFirstChild(it.folderId_);
    } catch (const Common::Error& error) {
        // A count above the folder's records (see Advance): no record at all.
        if (error.GetCode() != Common::kErrorNotFound || index != 0) throw;
        it.EndHere();
        return it;
    }
    // For index 2 this takes two steps from the first child and leaves index_ at 2. Only the child
    // finally reached is read.
    for (it.index_ = 0; it.index_ < index; ++it.index_) it.position_ = it.NextChild(it.position_);
    it.ReadCurrent();
    return it;
}

HFSPlusDirectoryItemsIterator HFSPlusDirectoryItemsIterator::FindChild(HFSPlusMetadata& metadata,
                                                                       HFSPlusAbstractDirectoryContent& content,
                                                                       const HFSPlusString& name) {
    HFSPlusDirectoryItemsIterator it(metadata, content);
    it.RequireFolder();
    const uint32_t count = content.GetItemCount();
    // No child has an empty name (that key is the folder's thread record).
    if (count == 0 || name.GetLength() == 0) RaiseFileError(WZT_SITE(12), Common::kErrorNotFound);
    CatalogFile& catalog = metadata.GetCatalogFile();
    const RecordPosition target = catalog.FindCatalogRecord(it.folderId_, name);
    if (target.IsInvalid()) RaiseFileError(WZT_SITE(13), Common::kErrorNotFound);
    // The key lookup gives the position but not the child's ordinal, which Advance needs in
    // index_. So the children are walked from the first one until the target is met, and the cost
    // grows with the folder.
    RecordPosition position = catalog.FindFirstChild(it.folderId_);
    uint32_t index = 0;
    while (position.node != target.node || position.record != target.record) {
        // Bounds the walk by the valence: with a count of 3, indexes 1 and 2 pass and the third
        // step raises.
        if (++index >= count) RaiseFileError(WZT_SITE(14), Common::kErrorCorrupted);
        position = catalog.NextRecordPosition(position);
        if (position.IsInvalid()) RaiseFileError(WZT_SITE(15), Common::kErrorCorrupted);
    }
    it.index_ = index;
    it.position_ = target;
    it.ReadCurrent();
    return it;
}

bool HFSPlusDirectoryItemsIterator::IsAtLastChild() {
    CatalogFile& catalog = metadata_->GetCatalogFile();
    const uint32_t count = content_->GetItemCount();
    uint32_t parent = 0;
    if (!catalog.KeyAt(position_, parent) || parent != folderId_) RaiseFileError(WZT_SITE(16), Common::kErrorCorrupted);
    // With a count of 3, indexes 0 and 1 return here. False means only that the count allows
    // another child, not that its record exists. The 64-bit sum keeps the largest index from
    // wrapping to 0.
    if (uint64_t(index_) + 1 < count) return false;
    (void)CheckedRecord();
    const RecordPosition next = catalog.NextRecordPosition(position_);
    if (!catalog.KeyAt(next, parent)) return true;
    // More children than the valence counts.
    if (parent == folderId_) RaiseFileError(WZT_SITE(17), Common::kErrorCorrupted);
    return true;
}

// Sets both marks that Advance tests, so further calls do nothing. With a count of 5 but three
// records, index_ goes from 2 straight to 5.
void HFSPlusDirectoryItemsIterator::EndHere() {
    index_ = content_->GetItemCount();
    currentId_ = kNoItem;
    position_ = RecordPosition{};
    name_.Clear();
}

void HFSPlusDirectoryItemsIterator::Advance() {
    if (currentId_ == kNoItem || index_ >= content_->GetItemCount()) return;
    if (IsAtLastChild()) {
        EndHere();
        return;
    }
    // A folder may count more children than it holds, never fewer: the
    // catalog's changes raise a count before the record it counts reaches
    // the disk and lower it only after that record is gone, so a change
    // that a failed write ended leaves the count above the records.  The
    // listing then ends where the folder's records end.  (A record beyond
    // the count is refused, as IsAtLastChild does.)
    CatalogFile& catalog = metadata_->GetCatalogFile();
    // Keys sort by parent id first, so a folder's children are contiguous and the first foreign
    // parent, or no key at all, ends them.
    const RecordPosition next = catalog.NextRecordPosition(position_);
    uint32_t parent = 0;
    if (!catalog.KeyAt(next, parent) || parent != folderId_) {
        EndHere();
        return;
    }
    ++index_;
    position_ = next;
    ReadCurrent();
}

std::vector<uint8_t> HFSPlusDirectoryItemsIterator::CurrentRecord() { return CheckedRecord(); }

// Reads the name from the key at the current position, not from name_, and checks the parent but
// not the id.
HFSPlusString HFSPlusDirectoryItemsIterator::CurrentKeyName() {
    HFSPlusString name;
    uint32_t parent = 0;
    if (!metadata_->GetCatalogFile().KeyAt(position_, parent, &name) || parent != folderId_)
        RaiseFileError(WZT_SITE(18), Common::kErrorCorrupted);
    return name;
}

}  // namespace FsDriver::hfsplus
