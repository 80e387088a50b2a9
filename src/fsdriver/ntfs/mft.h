// MFT file records: the update sequence that protects every record and
// index block, the MFT's record cache, and the file records that present
// one file (its base record and extension records) as its attributes.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "fsdriver/ntfs/attribute.h"
#include "fsdriver/ntfs/bitmap.h"

namespace FsDriver::Ntfs {

class NTFSDriver;
class Attribute;

// Checks and undoes the multi-sector protection of a record or index block
// in place.  Strides are always 512 bytes whatever the sector size; the
// array must start at `minimumOffset` or later.  Raises 0x4000D.
void RemoveUpdateSequence(uint8_t* record, uint32_t minimumOffset, uint32_t size);
// Prepares a record for writing, in place (0xFFFF is followed by 1).
void ApplyUpdateSequence(uint8_t* record, uint32_t size);
// True when a block with a sound update sequence array has a sector whose
// last two bytes are not its update sequence number: a multi-sector write
// that did not complete (part of the block new, part old).
bool IsTornBlock(const uint8_t* block, uint32_t size);

// Checks the attribute walk of a record in memory form: header fields,
// every attribute inside bytes in use with its name and value or mapping
// pairs inside itself, and the end marker.  Raises 0x4000D.
void CheckRecordLayout(const uint8_t* record, uint32_t size);

// The attribute header at `offset` of a checked record, or null at the end
// marker.
struct AttributeWalk {
    const uint8_t* record;
    uint32_t offset;
    const uint8_t* Current() const;
    void Advance();
};

// An attribute's name as stored in its header.
std::u16string AttributeName(const uint8_t* header);

class BaseFileRecord;

// An empty record in use: header, update sequence number 1, end marker.
void FormatRecord(uint8_t* bytes, uint32_t size, uint16_t sequence);

class Mft {
public:
    // Reads record 0 straight from the volume; raises 0x4000D on a bad one.
    explicit Mft(NTFSDriver& driver);
    ~Mft();
    // Opens record 0 as the MFT's file record, once the driver holds the
    // MFT.
    void Open();
    Mft(const Mft&) = delete;
    Mft& operator=(const Mft&) = delete;

    // The record in memory form (update sequence removed), one more use.
    uint8_t* GetRecord(uint64_t number);
    void ReleaseRecord(uint64_t number);
    // Writes a cached record through: record 0 straight to its clusters,
    // the others through the MFT's data; records 0 to 3 also to the
    // mirror.
    void WriteRecord(uint64_t number);
    BaseFileRecord& MftRecord() { return *mftRecord_; }

    // The MFT's record bitmap: records 0 to 23 are never handed out and
    // records 0 to 15 never freed.
    class FileRecordAllocator : public Bitmap {
    public:
        explicit FileRecordAllocator(BaseFileRecord& mft);
        void FreeBits(uint64_t first, uint64_t count) override;
        bool IsReserved(uint64_t bit) const override { return bit < 24; }
    };
    FileRecordAllocator& GetRecordAllocator() { return *recordAllocator_; }
    // Records the MFT's data holds.
    uint64_t RecordCount();
    // Takes a free record from the MFT's bitmap (the MFT's data grows to
    // hold it), formats it empty and in use, writes it and answers its
    // cached buffer (one use) and its file reference.  No free bit:
    // 0x40004; a free bit over a record in use: 0x4000D, the bit stays.
    uint8_t* AllocateRecord(uint64_t& reference);
    // Once the MFT's data spans several records, one record is kept
    // allocated ahead, so that the data can take a further extent without
    // growing itself.  Takes it (its cached buffer, one use) or answers
    // null when none is held.
    uint8_t* TakeSpare(uint64_t& reference);
    // Frees a spare record still held (at dismount); errors are swallowed.
    void ReleaseSpare();

private:
    struct Entry {
        uint32_t uses = 0;
        std::vector<uint8_t> bytes;
    };
    void ReadRecordZero(std::vector<uint8_t>& bytes);

    NTFSDriver& driver_;
    std::map<uint64_t, Entry> cache_;
    std::unique_ptr<BaseFileRecord> mftRecord_;
    std::unique_ptr<FileRecordAllocator> recordAllocator_;
    uint32_t readDepth_ = 0;
    uint64_t spare_ = 0;   // reference of the spare record, 0 for none
    bool allocatingSpare_ = false;
};

// One open file: its base record and the extension records its attribute
// list names, and one reader per attribute header, kept while the record is
// open.
class BaseFileRecord {
public:
    // `asFile`: the record must be in use with links and a FILE_NAME.
    BaseFileRecord(NTFSDriver& driver, uint64_t number, bool asFile);
    ~BaseFileRecord();
    BaseFileRecord(const BaseFileRecord&) = delete;
    BaseFileRecord& operator=(const BaseFileRecord&) = delete;

    NTFSDriver& Driver() const { return driver_; }
    uint64_t Number() const { return number_; }
    uint64_t GetFileReference() const;
    const uint8_t* GetRecordHeader() const { return base_; }
    bool IsDirectory() const;

    // The reader of the attribute with that type, starting VCN and name, or
    // null.
    Attribute* FindAttribute(uint32_t type, uint64_t vcn, const std::u16string& name);
    Attribute* FindAttribute(uint32_t type) { return FindAttribute(type, 0, std::u16string()); }
    // Every attribute header of one type (all names and extents), in list
    // or record order.
    std::vector<const uint8_t*> HeadersOfType(uint32_t type);
    // The whole resident or non-resident value of an attribute header
    // (bounded by `limit` bytes; longer values raise 0x4000D).
    std::vector<uint8_t> ReadValue(const uint8_t* header, uint64_t limit);
    Attribute* ReaderFor(const uint8_t* header);
    // Writes the record that holds an attribute header.
    void Commit(const uint8_t* header);
    // Whether a resident value can take `length` bytes in its record.
    bool CanResizeResident(const uint8_t* header, uint32_t length);
    // Resizes a resident value in memory, moving the attributes after it;
    // false (nothing changed) when the record lacks room.  The caller
    // writes the value and commits the record.
    bool ResizeResident(const uint8_t* header, uint32_t length);
    // Gives an attribute header a new length in its record, moving the
    // attributes after it; false (nothing changed) when the record lacks
    // room.  Bytes the attribute gains are zero.
    bool ResizeAttribute(const uint8_t* header, uint32_t newLength);
    // Puts a new attribute (a whole header built by the caller) into the
    // file, in type and name order, with its record's next instance
    // number, and writes the records.  It goes into the base record while
    // that has room; otherwise the file gets an attribute list (a full
    // base record is split) and the attribute goes into an extension
    // record, and the list follows (moving attributes out of the base
    // record or out of it into clusters when it outgrows the record).
    // Answers the header, or null (nothing changed) when no room can be
    // made.  A failed write restores the records in memory and passes on.
    const uint8_t* InsertAttribute(const std::vector<uint8_t>& attribute);
    // Moves a resident value to newly taken clusters: the header becomes a
    // non-resident one in place (its reader is dropped; the next lookup
    // makes a new one).  Too few clusters or no room: 0x40004.
    void ConvertToNonResident(const uint8_t* header);
    // Turns an empty resident value into an empty sparse stream (no
    // clusters; compression unit 4 as ntfs-3g writes them).  0x40004 when
    // the record cannot make room for the longer header.
    void MakeSparse(const uint8_t* header);
    // Removes an attribute, resident or not (the caller frees its
    // clusters), and writes the record; in a listed file its list entry
    // goes too and an extension record left empty is freed (the list is
    // written before the record that lost the attribute), and the list
    // itself goes once every attribute is in the base record.  False
    // (nothing changed) for the attribute list itself.
    bool DeleteAttribute(const uint8_t* header);
    // Deletes a resident attribute of a base record without an attribute
    // list, in memory; false (nothing changed) for any other attribute.
    // The caller commits the record.
    bool DeleteResident(const uint8_t* header);
    // Whether splitting the record that holds the attribute at `header`
    // would give it room to grow by `wanted` bytes.
    bool CanSplitFor(const uint8_t* header, uint32_t wanted);
    // Makes room in a full base record without an attribute list: the
    // attributes from a split point on (an index root stays) move into a
    // new extension record (their instances numbered from 0), and an
    // attribute list naming every attribute goes into the base record,
    // resident, or in clusters when it is too long for the record (short
    // attributes with long names); the readers follow their headers.  The extension record is written before the base
    // record.  False (nothing changed) when the split cannot give the
    // attribute at `header` `wanted` more bytes; a failed write restores
    // the record in memory, frees the new record and passes on.  In a
    // listed file the record that holds the attribute (base or extension)
    // moves its other attributes, largest first, into extension records
    // with room or new ones, their list entries following.
    bool SplitRecord(const uint8_t* header, uint32_t wanted);
    // A stream of a listed file whose last extent's record is full: the
    // runs from `from` on (up to `clusters`), as many as an empty record
    // takes, go into a new extent (its name the stream's) in an extension
    // record, listed.  Answers the VCN the new extent ends before; `from`
    // (nothing changed) for the MFT or a file without a list.
    uint64_t AddExtent(const uint8_t* first, const std::vector<Run>& runs, uint64_t from, uint64_t clusters);
    // The bytes an attribute header could take in its record: its own
    // length and the record's free space.
    uint32_t RoomAround(const uint8_t* header);
    // The MFT's data when record 0 has no room for its runs: the runs
    // that map the first 16 records stay in record 0, the others (up to
    // `clusters`) go into a new extent in record 15, formatted in place,
    // and record 0 gets an attribute list.  Record 15 is written before
    // record 0.  False (nothing changed) when record 0 already has a list
    // or no room for it, or record 15 belongs to another file.
    bool SplitMftData(const uint8_t* header, const std::vector<Run>& runs, uint64_t clusters);
    // The MFT's data when its last extent's record is full: the runs from
    // `from` on go into a new extent in the spare record, listed in record
    // 0.  False (nothing changed) without a spare or room for the entry.
    bool AddMftExtent(const std::vector<Run>& runs, uint64_t from, uint64_t clusters);
    bool HasList() const { return hasList_; }
    uint8_t* MutableBase() { return base_; }
    // Every attribute header of the file, base record and extensions.
    std::vector<const uint8_t*> AllHeaders();
    // A consistency pass: the whole value of every attribute but the
    // unnamed data stream is read and dropped (record_consistency.cpp).
    // What a reader raises passes on; a value that reads short: 0x40001.
    void ReadAllAttributes();
    // The numbers of the file's extension records.
    std::vector<uint64_t> ExtensionNumbers();
    // The extension records that gave attributes up to another record
    // since the last call.  A caller that writes the file's records out
    // together writes these after the base record (its list no longer
    // names what they gave up) and the other extensions before it.
    std::vector<uint64_t> TakeRecordsThatGaveUp();

private:
    struct ListEntry {
        uint32_t type = 0;
        uint64_t vcn = 0;
        uint64_t reference = 0;
        uint16_t instance = 0;
        std::u16string name;
    };
    void LoadAttributeList();

    // ---- listed files (record_list.cpp) ----
    // One change to a listed file: the records that gained attributes are
    // written first, then the base record with the list, then the records
    // that lost attributes (emptied ones freed).  Until committed, the
    // destructor puts the records, the list and the readers back as they
    // were in memory and frees the records the change took.
    class ListChange;
    uint64_t NumberOfRecord(const uint8_t* record) const;
    uint64_t ReferenceOfRecord(const uint8_t* record) const;
    uint32_t FreeSpace(const uint8_t* record) const;
    // Puts a whole attribute into a record in type and name order with
    // the record's next instance number; the readers of the attributes
    // after it follow.  The caller has checked the room.
    uint8_t* PlaceInRecord(uint8_t* record, const std::vector<uint8_t>& attribute);
    // Puts a whole attribute into an extension record with room for it
    // and `spare` bytes more (never `avoid`, nor one that lost attributes
    // in this change) or a new one, and lists it.
    uint8_t* PlaceInExtension(const std::vector<uint8_t>& attribute, uint64_t avoid, ListChange& change, uint32_t spare = 0);
    ListEntry EntryOf(const uint8_t* header);
    size_t FindEntry(const uint8_t* header);
    // Moves one attribute into another extension record (with `spare`
    // bytes free beside it); its reader and its list entry follow.
    void MoveOut(const uint8_t* header, ListChange& change, uint32_t spare = 0);
    // Moves attributes out of `record` until it has `bytes` free; never
    // `keep`, the standard information or the list.  False when nothing
    // more can move.
    bool MakeRoom(uint8_t* record, uint32_t bytes, const uint8_t* keep, ListChange& change);
    // The bytes `MakeRoom` could free in `record`.
    uint32_t MovableBytes(const uint8_t* record, const uint8_t* keep);
    // Writes the list from the entries in memory: resident in the base
    // record while it takes it (attributes moving out for it), else in
    // clusters.  The records that gained attributes are written first.
    void StoreList(ListChange& change);
    // Ends a change: the list, the base record, the records that lost.
    void FinishChange(ListChange& change);
    // Whether an attribute lies outside the base record (the MFT's own
    // list always stays).
    bool ListNeeded() const;
    // Cuts the attribute list out of the base record in memory and
    // forgets its entries; answers its clusters, for the caller to free
    // once the record is written.
    std::vector<Run> DropList();
    // `SplitRecord`, `CanSplitFor` and `DeleteAttribute` for a listed
    // file.
    bool SplitListed(const uint8_t* header, uint32_t wanted);
    bool CanMakeRoomFor(const uint8_t* header, uint32_t wanted);
    // Whether the other attributes of its record can make way for the
    // attribute at `header` to grow by `wanted`, or it can move itself.
    bool OthersCanMove(const uint8_t* header, uint32_t wanted);
    bool ItselfCanMove(const uint8_t* header, uint32_t wanted);
    bool DeleteListed(const uint8_t* header);
    // Moves a value (resident or given) to newly taken clusters, the
    // header made non-resident in place; `commit` writes its record.
    void MoveValueToClusters(const uint8_t* header, const uint8_t* value, uint32_t valueLength, bool commit,
                             bool sparse = false);
    // The index of the first attribute that a split moves out, chosen so
    // that both halves fit with the list and the attribute at `header`
    // gains `wanted` bytes; -1 when none does.
    int ChooseSplit(const std::vector<const uint8_t*>& headers, const uint8_t* header, uint32_t wanted,
                    uint32_t listLength);
    // The base record's $ATTRIBUTE_LIST when it is resident, else null.
    const uint8_t* ResidentListHeader() const;
    // Moves the readers of the headers that moved (old -> new address).
    void RebaseReaders(const std::map<const uint8_t*, const uint8_t*>& moves);
    // The list entries of the base record's attributes, the list's value
    // length included.
    uint32_t ListValueLength(const std::vector<const uint8_t*>& headers) const;
    // Formats a record as a later extent of the MFT's data: the mapping
    // pairs of the clusters from `lowest` up to `clusters`.
    void FormatMftExtent(uint8_t* extension, uint16_t sequence, const std::vector<uint8_t>& pairs, uint64_t lowest,
                         uint64_t clusters);
    // A resident $ATTRIBUTE_LIST holding the entries, sorted in place by
    // type, name and starting VCN.
    std::vector<uint8_t> BuildListAttribute(std::vector<ListEntry>& entries, uint16_t instance) const;
    const uint8_t* RecordOf(uint64_t reference);
    const uint8_t* HeaderOfEntry(const ListEntry& entry);
    uint8_t* RecordHolding(const uint8_t* header);
    // Moves the bytes after the attribute at `attribute` for its new
    // length and moves the readers of the attributes after it.
    void MoveTail(uint8_t* record, uint8_t* attribute, uint32_t oldLength, uint32_t newLength);

    NTFSDriver& driver_;
    Mft* mft_;
    uint64_t number_;
    uint8_t* base_ = nullptr;
    std::map<uint64_t, uint8_t*> extensions_;
    std::map<const uint8_t*, std::unique_ptr<Attribute>> readers_;
    std::vector<ListEntry> list_;
    bool hasList_ = false;
    bool storingList_ = false;
    std::vector<uint64_t> gaveUp_;
};

// The driver's table of open file records: one shared object per record.
class FileRecordTable {
public:
    explicit FileRecordTable(NTFSDriver& driver) : driver_(driver) {}
    BaseFileRecord* Open(uint64_t number);
    void Close(BaseFileRecord* record);

private:
    struct Entry {
        uint32_t uses = 0;
        std::unique_ptr<BaseFileRecord> record;
    };
    NTFSDriver& driver_;
    std::map<uint64_t, Entry> records_;
};

// Holds one use of a file record from the table.
class RecordHolder {
public:
    RecordHolder() = default;
    RecordHolder(FileRecordTable& table, uint64_t number) : table_(&table), record_(table.Open(number)) {}
    ~RecordHolder() { Reset(); }
    RecordHolder(RecordHolder&& other) noexcept : table_(other.table_), record_(other.record_) { other.record_ = nullptr; }
    RecordHolder& operator=(RecordHolder&& other) noexcept {
        if (this != &other) {
            Reset();
            table_ = other.table_;
            record_ = other.record_;
            other.record_ = nullptr;
        }
        return *this;
    }
    void Reset() {
        if (record_) table_->Close(record_);
        record_ = nullptr;
    }
    BaseFileRecord* Get() const { return record_; }
    BaseFileRecord* operator->() const { return record_; }
    BaseFileRecord& operator*() const { return *record_; }

private:
    FileRecordTable* table_ = nullptr;
    BaseFileRecord* record_ = nullptr;
};

}  // namespace FsDriver::Ntfs
