// Files spread over several MFT records: new attributes placed where there
// is room, attributes moved out of a full record, attributes deleted, new
// extents of a stream, and the attribute list that names them all, kept
// resident in the base record while it fits there and in clusters after.
#define WZT_SOURCE_ID 0x00F5130A

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <utility>

#include "fsdriver/ntfs/attribute.h"
#include "fsdriver/ntfs/mft.h"
#include "fsdriver/ntfs/ntfs_driver.h"
#include "fsdriver/ntfs/ntfs_format.h"

namespace FsDriver::Ntfs {

namespace {

// A later extent's header: the name, then the mapping pairs.
constexpr uint32_t kExtentHeader = 0x40;


// Keeps the order of first insertion. A record that gives up several attributes in one change is
// thus written or freed once in FinishChange.
void AddUnique(std::vector<uint64_t>& numbers, uint64_t number) {
    if (std::find(numbers.begin(), numbers.end(), number) == numbers.end()) numbers.push_back(number);
}

bool Contains(const std::vector<uint64_t>& numbers, uint64_t number) {
    return std::find(numbers.begin(), numbers.end(), number) != numbers.end();
}

}  // namespace

// ---- one change ----------------------------------------------------------------------------

class BaseFileRecord::ListChange {
public:
    // Takes the snapshot that the destructor puts back, so it must be built before the first edit
    // to a record, the list or a reader. Records are saved whole, and readers by address, because
    // their key in readers_ changes when their header moves.
    explicit ListChange(BaseFileRecord& file) : file_(file) {
        // Every extension record is loaded first, so that the saved bytes
        // cover whatever the change may touch.
        (void)file_.ExtensionNumbers();
        const uint32_t recordSize = file_.driver_.GetFileRecordSize();
        saved_[file_.number_].assign(file_.base_, file_.base_ + recordSize);
        for (const auto& [number, bytes] : file_.extensions_) saved_[number].assign(bytes, bytes + recordSize);
        list_ = file_.list_;
        hasList_ = file_.hasList_;
        for (const auto& [header, reader] : file_.readers_) readers_.emplace_back(reader.get(), header);
    }
    // Without Commit the change is undone in memory: created records are given back, saved bytes
    // copied in, then the list and the readers reset. Extension records already written to the
    // disk are not written again here.
    ~ListChange() {
        if (committed_) return;
        // The pointer leaves extensions_ before the record is released, so the map never holds a
        // buffer that was given back. The release happens even when freeing the record raised an
        // error.
        for (uint64_t number : created) {
            file_.extensions_.erase(number);
            try {
                file_.driver_.FreeRecord(number);
            } catch (const Common::Error& error) {
                // In use and named by nothing: a checker's find, no loss.
                Common::DropError(error);
            }
            file_.mft_->ReleaseRecord(number);
        }
        // Buffers are looked up again by number. A number that extensions_ no longer holds has
        // nowhere to be restored to and is skipped.
        for (const auto& [number, bytes] : saved_) {
            uint8_t* record = number == file_.number_ ? file_.base_ : nullptr;
            const auto found = file_.extensions_.find(number);
            if (found != file_.extensions_.end()) record = found->second;
            if (record) std::memcpy(record, bytes.data(), bytes.size());
        }
        file_.list_ = list_;
        file_.hasList_ = hasList_;
        // The readers go back to their headers; readers made during the
        // change go.
        std::map<const uint8_t*, std::unique_ptr<Attribute>> readers;
        // Readers are matched by their own address, since the header they are filed under may have
        // shifted. The saved bytes are back in place by now, so each one is rebased onto its old
        // header.
        for (auto& [header, reader] : file_.readers_) {
            for (const auto& [saved, at] : readers_) {
                if (saved != reader.get()) continue;
                reader->Rebase(at);
                readers[at] = std::move(reader);
                break;
            }
        }
        // Assigning the new map destroys the old one, and with it the readers that found no match
        // above.
        file_.readers_ = std::move(readers);
    }
    ListChange(const ListChange&) = delete;
    ListChange& operator=(const ListChange&) = delete;
    // Called once the base record is written. From then on the destructor does nothing, even if a
    // later step raises an error.
    void Commit() { committed_ = true; }

    std::vector<uint64_t> gained;    // written before the list
    std::vector<uint64_t> lost;      // written (or freed) after it
    std::vector<uint64_t> created;   // taken from the MFT by this change

private:
    BaseFileRecord& file_;
    std::map<uint64_t, std::vector<uint8_t>> saved_;
    std::vector<ListEntry> list_;
    bool hasList_ = false;
    // Each reader with the header it stood at when the change began. The pointers do not own;
    // readers_ of the file does.
    std::vector<std::pair<Attribute*, const uint8_t*>> readers_;
    bool committed_ = false;
};

// ---- records -------------------------------------------------------------------------------

uint64_t BaseFileRecord::NumberOfRecord(const uint8_t* record) const {
    // Compares buffer addresses, so the pointer must be the start of a record, not a header inside
    // it. A buffer that belongs to neither the base nor a loaded extension raises an error.
    if (record == base_) return number_;
    for (const auto& [number, bytes] : extensions_)
        if (bytes == record) return number;
    RaiseFileError(WZT_SITE(1), Common::kErrorCorrupted);
}

// The record number fills the low 48 bits and the sequence number at 0x10 the top 16. Record 0x2A
// with sequence 3 gives 0x000300000000002A.
uint64_t BaseFileRecord::ReferenceOfRecord(const uint8_t* record) const {
    return NumberOfRecord(record) | uint64_t(Get16(record + 0x10)) << 48;
}

// The allocated size in the record is capped at the volume's record size. With 1024 allocated and
// 1000 in use the result is 24; a used size at or above the allocated one gives 0 instead of
// wrapping around.
uint32_t BaseFileRecord::FreeSpace(const uint8_t* record) const {
    const uint32_t allocated = std::min(Get32(record + 0x1C), driver_.GetFileRecordSize());
    const uint32_t inUse = Get32(record + 0x18);
    return inUse < allocated ? allocated - inUse : 0;
}

// The caller must have checked FreeSpace, as nothing here does. Attributes are kept sorted by
// type, then by name. Those after the insertion point shift up by the new length, so pointers to
// their headers held elsewhere go stale. Only memory changes; writing the record is left to the
// caller.
uint8_t* BaseFileRecord::PlaceInRecord(uint8_t* record, const std::vector<uint8_t>& attribute) {
    const uint32_t length = uint32_t(attribute.size());
    const uint32_t inUse = Get32(record + 0x18);
    const uint32_t type = Get32(attribute.data());
    const std::u16string name = AttributeName(attribute.data());
    const UpcaseTable& upcase = driver_.GetUpcaseTable();
    uint32_t at = Get16(record + 0x14);
    for (AttributeWalk walk{record, at}; const uint8_t* header = walk.Current(); walk.Advance()) {
        at = walk.offset;
        const uint32_t otherType = Get32(header);
        if (otherType > type) break;
        if (otherType == type) {
            const std::u16string other = AttributeName(header);
            int order = CompareUpcase(upcase, other.data(), other.size(), name.data(), name.size());
            // Names that differ only in case compare equal through the upcase table, so the raw
            // characters settle their order.
            if (order == 0) order = other.compare(name) < 0 ? -1 : (other == name ? 0 : 1);
            // Extents of one stream follow each other by VCN; otherwise a
            // new attribute goes before its equals.
            const bool laterExtent =
                order == 0 && header[8] && attribute[8] && Get64(header + 0x10) < Get64(attribute.data() + 0x10);
            if (order >= 0 && !laterExtent) break;
        }
        // Passing an attribute leaves the insertion point just behind it. If the walk runs out,
        // that is where the end marker stands, and in an empty record it is the first attribute
        // offset.
        at = walk.offset + Get32(header + 4);
    }
    // The tail that moves includes the end marker, so the record stays terminated without writing
    // a new one.
    std::memmove(record + at + length, record + at, inUse - at);
    std::memcpy(record + at, attribute.data(), length);
    // The attribute takes the record's next instance number, replacing the one it was built or
    // copied with. Its list entry can therefore only be made after it is placed.
    const uint16_t instance = Get16(record + 0x28);
    Put16(record + at + 0x0E, instance);
    Put16(record + 0x28, uint16_t(instance + 1));
    Put32(record + 0x18, inUse + length);
    // Readers of the attributes from the insertion point on follow them.
    std::map<const uint8_t*, std::unique_ptr<Attribute>> moved;
    // Moved readers are gathered in a second map first. If 0x60 bytes go in before two attributes
    // of 0x60 each, the first one's new address is the second one's old key, and refiling in place
    // would collide.
    for (auto it = readers_.begin(); it != readers_.end();) {
        if (it->first >= record + at && it->first < record + inUse) {
            it->second->Rebase(it->first + length);
            moved[it->first + length] = std::move(it->second);
            it = readers_.erase(it);
        } else {
            ++it;
        }
    }
    for (auto& entry : moved) readers_[entry.first] = std::move(entry.second);
    return record + at;
}

// Describes the attribute where it stands now. Resident attributes have no starting VCN and are
// entered with 0.
BaseFileRecord::ListEntry BaseFileRecord::EntryOf(const uint8_t* header) {
    ListEntry entry;
    entry.type = Get32(header);
    entry.vcn = header[8] ? Get64(header + 0x10) : 0;
    entry.reference = ReferenceOfRecord(RecordHolding(header));
    entry.instance = Get16(header + 0x0E);
    entry.name = AttributeName(header);
    return entry;
}

// The name is not compared, since the instance number already tells attributes of one record
// apart. Call it before the header moves or its bytes are overwritten, because record, type,
// instance and VCN are read from there.
size_t BaseFileRecord::FindEntry(const uint8_t* header) {
    const uint64_t number = NumberOfRecord(RecordHolding(header));
    const uint64_t vcn = header[8] ? Get64(header + 0x10) : 0;
    for (size_t i = 0; i < list_.size(); ++i) {
        const ListEntry& entry = list_[i];
        if (entry.type == Get32(header) && entry.instance == Get16(header + 0x0E) && entry.vcn == vcn &&
            RecordNumberOf(entry.reference) == number)
            return i;
    }
    RaiseFileError(WZT_SITE(2), Common::kErrorCorrupted);
}

// Takes the first extension record with enough room, or else a new one. Records in change.lost are
// passed over: a gained record is written before the list, and writing one that also lost an
// attribute would remove that attribute while the list on the disk still names it there. The spare
// bytes are only required to be free, not filled.
uint8_t* BaseFileRecord::PlaceInExtension(const std::vector<uint8_t>& attribute, uint64_t avoid, ListChange& change,
                                          uint32_t spare) {
    const uint32_t length = uint32_t(attribute.size()) + spare;
    uint8_t* target = nullptr;
    uint64_t targetNumber = 0;
    for (uint64_t number : ExtensionNumbers()) {
        if (number == avoid || Contains(change.lost, number)) continue;
        uint8_t* record = extensions_.at(number);
        if (FreeSpace(record) >= length) {
            target = record;
            targetNumber = number;
            break;
        }
    }
    if (!target) {
        uint64_t reference = 0;
        target = mft_->AllocateRecord(reference);
        targetNumber = RecordNumberOf(reference);
        // Noted before anything else can fail, so that an error below still gives the record back.
        change.created.push_back(targetNumber);
        extensions_[targetNumber] = target;
        // The reference to the base record marks the new record as an extension of this file.
        Put64(target + 0x20, GetFileReference());
        // An attribute larger than an empty record has no home.
        if (FreeSpace(target) < length) RaiseFileError(WZT_SITE(3), Common::kErrorDiskFull);
    }
    uint8_t* header = PlaceInRecord(target, attribute);
    // The new entry goes at the end. MoveOut relies on this to keep its index valid, and
    // InsertAttribute to find the entry with back().
    list_.push_back(EntryOf(header));
    AddUnique(change.gained, targetNumber);
    return header;
}

// The attribute is placed in its new record before it leaves the old one, and its old list entry
// is looked up before either. The header pointer is of no use afterwards.
void BaseFileRecord::MoveOut(const uint8_t* header, ListChange& change, uint32_t spare) {
    uint8_t* source = RecordHolding(header);
    const uint64_t sourceNumber = NumberOfRecord(source);
    const size_t index = FindEntry(header);
    // Copied out because the source bytes are overwritten when the gap closes.
    const std::vector<uint8_t> copy(header, header + Get32(header + 4));
    uint8_t* placed = PlaceInExtension(copy, sourceNumber, change, spare);
    list_.erase(list_.begin() + std::ptrdiff_t(index));
    // The reader is taken out of the map before the gap closes, because the attribute that follows
    // slides to this very address and its reader needs the key.
    std::unique_ptr<Attribute> reader;
    const auto found = readers_.find(header);
    if (found != readers_.end()) {
        reader = std::move(found->second);
        readers_.erase(found);
    }
    MoveTail(source, const_cast<uint8_t*>(header), Get32(header + 4), 0);
    if (reader) {
        reader->Rebase(placed);
        readers_[placed] = std::move(reader);
    }
    // The base record is not noted as lost, because FinishChange writes it in any case.
    if (sourceNumber != number_) AddUnique(change.lost, sourceNumber);
}

namespace {

// The standard information and the list stay in the base record, and an
// index root stays where it is, as ntfs-3g leaves them when it makes room.
bool StaysInRecord(const uint8_t* header, const uint8_t* keep) {
    const uint32_t type = Get32(header);
    return header == keep || type == kAttrStandardInformation || type == kAttrAttributeList || type == kAttrIndexRoot;
}

}  // namespace

uint32_t BaseFileRecord::MovableBytes(const uint8_t* record, const uint8_t* keep) {
    uint32_t bytes = 0;
    for (AttributeWalk walk{record, Get16(record + 0x14)}; const uint8_t* header = walk.Current(); walk.Advance())
        if (!StaysInRecord(header, keep)) bytes += Get32(header + 4);
    return bytes;
}

// On false, some attributes may already have moved. SplitListed then lets the uncommitted change
// undo them, while StoreList keeps the moves and carries on. To get 200 bytes with 40 free and
// movable attributes of 72 and 120, the 120 goes first (160 free), then the 72 (232 free).
bool BaseFileRecord::MakeRoom(uint8_t* record, uint32_t bytes, const uint8_t* keep, ListChange& change) {
    while (FreeSpace(record) < bytes) {
        // The largest attribute that can move goes first.
        const uint8_t* chosen = nullptr;
        for (AttributeWalk walk{record, Get16(record + 0x14)}; const uint8_t* header = walk.Current(); walk.Advance())
            if (!StaysInRecord(header, keep) && (!chosen || Get32(header + 4) > Get32(chosen + 4))) chosen = header;
        if (!chosen) return false;
        const uint32_t length = Get32(chosen + 4);
        // If the kept attribute lies behind the one that leaves, it slides down by that length.
        // Kept at 0x200, with 0x60 bytes leaving from 0x100, it ends up at 0x1A0, and the pointer
        // must follow or the next pass would not recognise it.
        const bool keepMoves = keep && keep > chosen && keep >= record && keep < record + driver_.GetFileRecordSize();
        MoveOut(chosen, change);
        if (keepMoves) keep -= length;
    }
    return true;
}

// Only a test that changes nothing. The MFT's own record is never split this way, and the
// attribute list cannot be made to leave the base record.
bool BaseFileRecord::CanMakeRoomFor(const uint8_t* header, uint32_t wanted) {
    return number_ != kRecordMft && Get32(header) != kAttrAttributeList &&
           (OthersCanMove(header, wanted) || ItselfCanMove(header, wanted));
}

// The wanted bytes come on top of the attribute's present length. The sum is taken in 64 bits so
// that it cannot wrap.
bool BaseFileRecord::OthersCanMove(const uint8_t* header, uint32_t wanted) {
    const uint8_t* record = RecordHolding(header);
    return uint64_t(FreeSpace(record)) + MovableBytes(record, header) >= wanted;
}

bool BaseFileRecord::ItselfCanMove(const uint8_t* header, uint32_t wanted) {
    // The attribute goes where it can grow: into a record of its own if
    // need be (its list entry keeps its length).
    const uint32_t recordSize = driver_.GetFileRecordSize();
    // What a fresh record offers after its header and update sequence array. The array has one
    // 2-byte slot per 512 bytes plus one, so a 1024-byte record uses 2 * (2 + 1) = 6 bytes for it.
    const uint32_t emptyRecord = uint32_t(recordSize - Align8(kRecordMinimumUsaOffset + 2 * (recordSize / 512 + 1)) - 8);
    return !StaysInRecord(header, nullptr) && uint64_t(Get32(header + 4)) + wanted <= emptyRecord;
}

// Moving the neighbours is preferred; only if that cannot yield enough does the attribute itself
// go, to a record with the wanted bytes spare. After true the header may have moved, so callers
// must look it up again.
bool BaseFileRecord::SplitListed(const uint8_t* header, uint32_t wanted) {
    if (!CanMakeRoomFor(header, wanted)) return false;
    driver_.CheckLogBeforeChange();
    ListChange change(*this);
    if (OthersCanMove(header, wanted)) {
        if (!MakeRoom(RecordHolding(header), wanted, header, change)) return false;
    } else {
        MoveOut(header, change, wanted);
    }
    FinishChange(change);
    return true;
}

// ---- the list ------------------------------------------------------------------------------

void BaseFileRecord::StoreList(ListChange& change) {
    // Moves change the entries, never their lengths.
    const uint32_t valueLength = [&] {
        // A trial build on a copy, only to learn the length; the 0x18 bytes of attribute header in
        // front of the value are not counted.
        std::vector<ListEntry> entries = list_;
        return uint32_t(BuildListAttribute(entries, 0).size()) - 0x18;
    }();
    auto listHeader = [&]() -> const uint8_t* {
        for (AttributeWalk walk{base_, Get16(base_ + 0x14)}; const uint8_t* header = walk.Current(); walk.Advance())
            if (Get32(header) == kAttrAttributeList) return header;
        RaiseFileError(WZT_SITE(4), Common::kErrorCorrupted);
    };
    const uint8_t* header = listHeader();
    if (header[8] == 0 && !CanResizeResident(header, valueLength)) {
        // Other attributes make way for it first.
        const uint32_t grown = uint32_t(Align8(uint64_t(Get16(header + 0x14)) + valueLength));
        // With the value at 0x18 and 0x8C bytes long, the attribute needs 0xA4, rounded up to
        // 0xA8; if it has 0x88 now, 0x20 more are asked for. The result is ignored, because a list
        // that still does not fit goes to clusters below. The moves can shift the list's own
        // header, hence the second lookup.
        MakeRoom(base_, grown - Get32(header + 4), header, change);
        header = listHeader();
    }
    // The records the list will name are on the disk before it.
    for (uint64_t number : change.gained) mft_->WriteRecord(number);
    change.gained.clear();
    // Built only now, since making room above may have changed which record and instance some
    // entries name.
    std::vector<ListEntry> entries = list_;
    const std::vector<uint8_t> image = BuildListAttribute(entries, 0);
    list_ = std::move(entries);
    const uint8_t* value = image.data() + 0x18;
    if (header[8] == 0) {
        if (ResizeResident(header, valueLength)) {
            std::memcpy(const_cast<uint8_t*>(header) + Get16(header + 0x14), value, valueLength);
            return;
        }
        // Too long for the base record: the list moves to clusters.
        MoveValueToClusters(header, value, valueLength, false);
        return;
    }
    Attribute* reader = ReaderFor(header);
    if (reader->Write(0, valueLength, value) != valueLength) RaiseFileError(WZT_SITE(5), Common::kErrorWriteFailed);
    // A shorter list would otherwise keep old entries behind its new end. The cut comes after the
    // new value is written.
    if (reader->GetSize() > valueLength) reader->SetSize(valueLength);
}

std::vector<uint64_t> BaseFileRecord::TakeRecordsThatGaveUp() {
    return std::exchange(gaveUp_, {});
}

// The MFT's own record keeps its list even when all its attributes are in the base record.
bool BaseFileRecord::ListNeeded() const {
    if (number_ == kRecordMft) return true;
    return std::any_of(list_.begin(), list_.end(),
                       [&](const ListEntry& entry) { return RecordNumberOf(entry.reference) != number_; });
}

// Only valid when ListNeeded is false, as the entries are discarded. The clusters are returned,
// not freed, because the base record on the disk still names them until it is rewritten.
std::vector<Run> BaseFileRecord::DropList() {
    const uint8_t* header = nullptr;
    for (AttributeWalk walk{base_, Get16(base_ + 0x14)}; const uint8_t* current = walk.Current(); walk.Advance())
        if (Get32(current) == kAttrAttributeList) header = current;
    if (!header) RaiseFileError(WZT_SITE(40), Common::kErrorCorrupted);
    std::vector<Run> runs;
    // A last VCN of all ones marks a nonresident attribute without clusters, so there are no runs
    // to decode.
    if (header[8] != 0 && Get64(header + 0x18) != ~uint64_t(0)) {
        const uint32_t pairs = Get16(header + 0x20);
        runs = RunList::Decode(header + pairs, Get32(header + 4) - pairs, Get64(header + 0x10), Get64(header + 0x18),
                               driver_.GetClusterCount());
    }
    readers_.erase(header);
    MoveTail(base_, const_cast<uint8_t*>(header), Get32(header + 4), 0);
    list_.clear();
    hasList_ = false;
    return runs;
}

// Makes a prepared change permanent in a fixed order: gained records, the list, the base record,
// then the records that lost attributes. At each point the list on the disk names attributes that
// are already there. The flag turns a nested call, made while the list is being stored, into an
// error.
void BaseFileRecord::FinishChange(ListChange& change) {
    if (storingList_) RaiseFileError(WZT_SITE(6), Common::kErrorCorrupted);
    storingList_ = true;
    // Once every attribute is back in the base record the list goes; its
    // clusters are given back after the record no longer names them.
    std::vector<Run> listClusters;
    try {
        if (ListNeeded()) StoreList(change);
        else listClusters = DropList();
        mft_->WriteRecord(number_);
    } catch (...) {
        storingList_ = false;
        throw;
    }
    storingList_ = false;
    // The base record on the disk now has the new state, so memory must not fall back to the old
    // one if freeing something below fails.
    change.Commit();
    // The list no longer names what the records below lost.
    for (uint64_t number : change.lost) {
        const auto found = extensions_.find(number);
        if (found == extensions_.end()) continue;
        uint8_t* record = found->second;
        // A record whose first attribute is the end marker is empty. Others are rewritten without
        // what they lost and remembered for TakeRecordsThatGaveUp.
        if (Get32(record + Get16(record + 0x14)) != kAttrEnd) {
            mft_->WriteRecord(number);
            AddUnique(gaveUp_, number);
            continue;
        }
        // An extension record left empty is freed.
        extensions_.erase(found);
        try {
            driver_.FreeRecord(number);
        } catch (...) {
            mft_->ReleaseRecord(number);
            throw;
        }
        mft_->ReleaseRecord(number);
    }
    driver_.FreeClusters(listClusters);
}

// ---- inserting and deleting ------------------------------------------------------------------

const uint8_t* BaseFileRecord::InsertAttribute(const std::vector<uint8_t>& attribute) {
    const uint32_t length = uint32_t(attribute.size());
    // A null result means that the attribute was not inserted; failures while reading or writing
    // raise errors instead. The size must cover at least a resident header and be a multiple of 8.
    if (length < 0x18 || length % 8) return nullptr;
    const uint32_t type = Get32(attribute.data());
    const uint32_t entryLength = ListEntryLength(attribute.data());
    if (!hasList_) {
        if (FreeSpace(base_) >= length) {
            const uint8_t* header = PlaceInRecord(base_, attribute);
            mft_->WriteRecord(number_);
            return header;
        }
        // A full base record is split first, keeping room for the new
        // attribute and its list entry where it can.
        if (type <= kAttrAttributeList || number_ == kRecordMft) return nullptr;
        const uint8_t* first = base_ + Get16(base_ + 0x14);
        // The second try asks for the least possible room, since the attribute can still go to an
        // extension record once the file has a list.
        if (!SplitRecord(first, length + entryLength) && !SplitRecord(first, 8)) return nullptr;
    }
    // Nothing but the standard information goes before the list.
    if (type <= kAttrAttributeList) return nullptr;
    const uint8_t* list = ResidentListHeader();
    // A list kept in clusters grows there and costs the base record nothing.
    const uint32_t listGrowth = list ? entryLength : 0;
    if (number_ == kRecordMft && (!list || FreeSpace(base_) < length + listGrowth)) return nullptr;
    driver_.CheckLogBeforeChange();
    ListChange change(*this);
    if (FreeSpace(base_) >= length + listGrowth) {
        list_.push_back(EntryOf(PlaceInRecord(base_, attribute)));
    } else {
        PlaceInExtension(attribute, number_, change);
    }
    // Copied because storing the list replaces list_. The header is then found again through the
    // entry, as its address may have changed.
    const ListEntry placed = list_.back();
    FinishChange(change);
    return HeaderOfEntry(placed);
}

// Takes away the entry, the reader and the header, in that order, while the header can still be
// read. Clusters named by the attribute's own runs are not given back here.
bool BaseFileRecord::DeleteListed(const uint8_t* header) {
    if (Get32(header) == kAttrAttributeList) return false;
    driver_.CheckLogBeforeChange();
    ListChange change(*this);
    uint8_t* record = RecordHolding(header);
    const uint64_t number = NumberOfRecord(record);
    list_.erase(list_.begin() + std::ptrdiff_t(FindEntry(header)));
    readers_.erase(header);
    MoveTail(record, const_cast<uint8_t*>(header), Get32(header + 4), 0);
    if (number != number_) AddUnique(change.lost, number);
    FinishChange(change);
    return true;
}

// The greatest length the attribute can reach in its record without moving others: 0x40 free and a
// length of 0x60 give 0xA0.
uint32_t BaseFileRecord::RoomAround(const uint8_t* header) { return FreeSpace(RecordHolding(header)) + Get32(header + 4); }

// Puts the runs from the given VCN on into a new extent and returns the first VCN it does not
// cover. Getting the same VCN back means that nothing was added. The first extent is only read, so
// its own runs are not shortened here.
uint64_t BaseFileRecord::AddExtent(const uint8_t* first, const std::vector<Run>& runs, uint64_t from, uint64_t clusters) {
    if (number_ == kRecordMft || !hasList_ || from == 0 || from >= clusters) return from;
    std::vector<Run> below, moved;
    RunList::Cut(runs, from, below, moved);
    const uint32_t nameLength = first[9];
    // Sparse and compressed streams keep the field at 0x40 in every
    // extent, as the first one has it.
    const uint32_t extentHeader = Get16(first + 0x0C) & (kAttrFlagCompressionMask | kAttrFlagSparse) ? 0x48 : kExtentHeader;
    // A five-character name takes 10 bytes, so the pairs start at 0x4A rounded up to 0x50, or at
    // 0x58 with the longer header.
    const uint32_t pairsOffset = uint32_t(Align8(extentHeader + 2 * nameLength));
    const uint32_t recordSize = driver_.GetFileRecordSize();
    const uint32_t emptyRecord = uint32_t(recordSize - Align8(kRecordMinimumUsaOffset + 2 * (recordSize / 512 + 1)) - 8);
    // As many runs as an empty record takes.
    const size_t count = emptyRecord > pairsOffset ? RunList::Fitting(moved, emptyRecord - pairsOffset) : 0;
    if (count == 0) return from;
    // If runs at VCN 100, 150 and 220 remain and only two fit, the extent ends before 220 and its
    // last VCN is 219. This must be read before the resize drops the third run.
    const uint64_t end = count == moved.size() ? clusters : moved[count].vcn;
    moved.resize(count);
    const std::vector<uint8_t> pairs = RunList::Encode(moved);
    // Zero-filled, so the size fields stay 0; NTFS keeps the stream's sizes in the first extent
    // only. The instance number is set when the extent is placed.
    std::vector<uint8_t> extent(Align8(pairsOffset + pairs.size()), 0);
    Put32(extent.data(), Get32(first));
    Put32(extent.data() + 4, uint32_t(extent.size()));
    extent[8] = 1;
    extent[9] = uint8_t(nameLength);
    Put16(extent.data() + 0x0A, uint16_t(extentHeader));
    Put16(extent.data() + 0x0C, Get16(first + 0x0C));
    Put64(extent.data() + 0x10, from);
    Put64(extent.data() + 0x18, end - 1);
    Put16(extent.data() + 0x20, uint16_t(pairsOffset));
    std::memcpy(extent.data() + extentHeader, first + Get16(first + 0x0A), 2 * nameLength);
    std::memcpy(extent.data() + pairsOffset, pairs.data(), pairs.size());
    driver_.CheckLogBeforeChange();
    ListChange change(*this);
    PlaceInExtension(extent, number_, change);
    FinishChange(change);
    return end;
}

}  // namespace FsDriver::Ntfs
