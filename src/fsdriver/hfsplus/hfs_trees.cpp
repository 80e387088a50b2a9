// The catalog, extents overflow and attributes files.
#define WZT_SOURCE_ID 0x00F51409

#include "fsdriver/hfsplus/hfs_trees.h"

#include <cstring>

#include "fsdriver/hfsplus/hfs_driver.h"

namespace FsDriver::hfsplus {

namespace {


// Builds the search key of an extents record as its stored bytes. keyLength leaves out its own two
// bytes: a length of 10 goes with a key of 12 bytes, with the fork type at 2, the file id at 4 and
// the start block at 8. The readers below load from the same offsets.
std::vector<uint8_t> ExtentKeyBytes(uint8_t forkType, uint32_t fileId, uint32_t startBlock) {
    ExtentKey key{};
    key.keyLength = 10;
    key.forkType = forkType;
    key.fileID = fileId;
    key.startBlock = startBlock;
    const uint8_t* bytes = reinterpret_cast<const uint8_t*>(&key);
    return std::vector<uint8_t>(bytes, bytes + sizeof(key));
}

// Builds an attribute key: 14 head bytes, then the name's UTF-16 units, high byte first. The
// length field leaves out its own two bytes, so a name of 3 units gives a key of 20 bytes with
// keyLength 18. A name of 128 units or more is refused before the buffer is sized.
std::vector<uint8_t> AttributeKeyBytes(uint32_t fileId, uint32_t startBlock, const std::u16string& name) {
    if (name.size() >= 128) RaiseFileError(WZT_SITE(1), Common::kErrorNotSupported);
    std::vector<uint8_t> key(14 + 2 * name.size(), 0);
    AttributeKeyHead head{};
    head.keyLength = uint16_t(12 + 2 * name.size());
    head.fileID = fileId;
    head.startBlock = startBlock;
    head.nameLength = uint16_t(name.size());
    std::memcpy(key.data(), &head, sizeof(head));
    for (size_t i = 0; i < name.size(); ++i) {
        key[14 + 2 * i] = uint8_t(name[i] >> 8);
        key[15 + 2 * i] = uint8_t(name[i]);
    }
    return key;
}

}  // namespace

// ---- extents overflow file ------------------------------------------------------------

ExtentsOverflowFile::ExtentsOverflowFile(HFSPlusDriver& driver, HFSPlusJournal* journal, HFSPlusVolumeHeader& header,
                                         HFSPlusReplayItemsMap& replay, AllocationFile& allocation, uint8_t* cleanFlags,
                                         uint32_t nodeSize)
    : SpecialFileWithBTree(TreeKind::kExtents, driver, journal, header, replay, allocation, cleanFlags) {
    // No overflow extents are loaded before the tree is opened, unlike in the catalog and
    // attributes files: this file's own extents cannot be looked up in itself, so the list taken
    // from the volume header has to be enough.
    Open(nodeSize);
}

// Searches with start block 0, which sorts before the start of any overflow record of the fork, so
// the position found is the fork's first record if it has one. An invalid position means that
// there is none.
RecordPosition ExtentsOverflowFile::FindFirstExtentsRecord(uint32_t fileId, uint8_t forkType) {
    const std::vector<uint8_t> key = ExtentKeyBytes(forkType, fileId, 0);
    const RecordPosition position = Search(key.data(), 1);
    if (position.IsInvalid()) return {};
    NodeBlock block = GetNode(position.node);
    if (position.record >= block.GetRecordCount()) return {};
    const uint8_t* found = block.GetRecord(position.record);
    // The search may land on the record of the next fork or file. Only the file id and the fork
    // type are compared, since the start block of the first record isn't known here.
    if (LoadBe32(found + 4) != fileId || found[2] != forkType) return {};
    return position;
}

// Walks the leaf records of one fork and appends their extents until totalBlocks is reached. With
// 100 blocks in the fork data and a total of 130, the first record has to start at block 100; if
// it adds 20, the next has to start at 120. Running out of records is no error here: the list then
// stays short, and the caller has to compare the totals.
void ExtentsOverflowFile::ReadOverflowExtents(uint32_t fileId, uint8_t forkType, ExtentsDescriptorArray& extents,
                                              uint64_t totalBlocks) {
    // The extents of this tree aren't kept in the tree itself; searching it for them would need
    // the very list that is being built.
    if (fileId == kExtentsFileId) return;
    RecordPosition position = FindFirstExtentsRecord(fileId, forkType);
    // Records behind the fork's last block name nothing: a shrink takes them
    // out only after the record of the shrunk fork is on the disk.
    for (uint64_t steps = 0; !position.IsInvalid() && extents.GetTotal() < totalBlocks; ++steps) {
        // A chain of leaves that loops would keep this walk going, so it ends with an error once
        // it has taken more steps than the tree says it has leaf records.
        if (steps > Header().leafRecords) RaiseFileError(WZT_SITE(2), Common::kErrorCorrupted);
        NodeBlock block = GetNode(position.node);
        if (position.record >= block.GetRecordCount()) break;
        const uint8_t* record = block.GetRecord(position.record);
        if (LoadBe32(record + 4) != fileId || record[2] != forkType) break;
        // Each record continues the fork exactly where the extents so far end,
        // and adds blocks.
        if (LoadBe32(record + 8) != extents.GetTotal()) RaiseFileError(WZT_SITE(3), Common::kErrorCorrupted);
        uint32_t length = 0;
        const uint8_t* data = RecordData(block, position.record, length);
        // A record carries eight descriptors of 8 bytes, 64 in all; a shorter one would make the
        // copy below read beyond it.
        if (length < 64) RaiseFileError(WZT_SITE(4), Common::kErrorCorrupted);
        ExtentDescriptor group[8];
        std::memcpy(group, data, sizeof(group));
        const uint64_t before = extents.GetTotal();
        extents.AppendFromFork(group, 8);
        if (extents.GetTotal() == before) RaiseFileError(WZT_SITE(5), Common::kErrorCorrupted);
        position = NextRecordPosition(position);
    }
}

// Completes the extent list of a special file; the catalog and attributes files call it before
// they open their trees. A list with more blocks than the fork's total raises an error, but one
// that is still too short passes, and is left for the file's own consistency check to find.
void ExtentsOverflowFile::LoadOverflowExtents(SpecialFile& file) {
    if (file.GetCatalogNodeId() == kExtentsFileId) return;
    const ForkData& fork = file.GetForkData();
    const uint64_t total = fork.totalBlocks;
    // Nothing is read when the fork has no overflow extents or the list already covers the total,
    // so calling this again for a complete list does no harm.
    if (!SpecialFile::HasOverflowExtents(fork) || file.Extents().GetTotal() >= total) {
        if (file.Extents().GetTotal() > total) RaiseFileError(WZT_SITE(6), Common::kErrorCorrupted);
        return;
    }
    ReadOverflowExtents(file.GetCatalogNodeId(), kDataFork, file.Extents(), total);
    if (file.Extents().GetTotal() > total) RaiseFileError(WZT_SITE(7), Common::kErrorCorrupted);
}

// Adds one record of exactly eight descriptors for a data fork. The array reference fixes the
// count at compile time, which is what makes the 64 bytes passed on correct. startBlock has to be
// the number of fork blocks in front of the group, because ReadOverflowExtents refuses a record
// that starts elsewhere.
void ExtentsOverflowFile::InsertExtentsRecord(uint32_t fileId, uint32_t startBlock, const ExtentDescriptor (&descriptors)[8]) {
    if (fileId == kExtentsFileId) RaiseFileError(WZT_SITE(8), Common::kErrorNotSupported);
    const std::vector<uint8_t> key = ExtentKeyBytes(kDataFork, fileId, startBlock);
    InsertRecord(key.data(), uint32_t(key.size()), reinterpret_cast<const uint8_t*>(descriptors), 64);
    MarkDirty();
}

// Takes out the records of a fork one by one, searching again for the first after each removal,
// because a position found earlier need not hold once the tree has changed. A fork without records
// is no error.
void ExtentsOverflowFile::RemoveExtentsRecords(uint32_t fileId, uint8_t forkType) {
    if (fileId == kExtentsFileId) return;
    if (driver_.IsReadOnly()) RaiseFileError(WZT_SITE(9), Common::kErrorReadOnly);
    // The bound is taken before the first removal: each removal lowers the
    // record count it derives from.
    const uint64_t bound = RecordBound();
    driver_.Change([&] {
        for (uint64_t steps = 0;; ++steps) {
            if (steps > bound) RaiseFileError(WZT_SITE(10), Common::kErrorCorrupted);
            const RecordPosition position = FindFirstExtentsRecord(fileId, forkType);
            if (position.IsInvalid()) break;
            DeleteRecord(position);
        }
    });
    MarkDirty();
}

// Brings the fork's records in line with the list. Group 0 belongs to the fork data, so a list of
// 20 extents is stored as records for groups 1 and 2, each keyed by the blocks in front of it.
// True means that records at or behind the new end remain. They are reported and not removed,
// since the caller must first know that the record of the shrunk fork is on the disk.
bool ExtentsOverflowFile::StoreExtentsGroups(uint32_t fileId, uint8_t forkType, const ExtentsDescriptorArray& list) {
    if (fileId == kExtentsFileId) RaiseFileError(WZT_SITE(76), Common::kErrorNotSupported);
    // Each group behind the first eight extents takes the place of the
    // record of its key, or goes in as a new one: a record that stays is
    // never taken out and put back (which could move it into the next node,
    // two writes the disk may see one of).
    bool surplus = false;
    driver_.Change([&] {
        for (size_t g = 1; g < list.GetGroupCount(); ++g) {
            ExtentDescriptor group[8];
            list.GetGroup(g, group);
            const uint64_t first = list.BlocksBeforeGroup(g);
            // The key holds the start block in 32 bits; a larger number would be cut and file the
            // group under a wrong place.
            if (first > 0xFFFFFFFFu) RaiseFileError(WZT_SITE(64), Common::kErrorCorrupted);
            const std::vector<uint8_t> key = ExtentKeyBytes(forkType, fileId, uint32_t(first));
            const RecordPosition position = Search(key.data(), 1);
            bool same = false;
            // The search may end behind the last record, where there is nothing to compare; the
            // group then goes in as a new record.
            if (!position.IsInvalid() && !IsPastEnd(position, 1)) {
                NodeBlock block = GetNode(position.node);
                if (CompareKeys(block.GetRecord(position.record), key.data()) == 0) {
                    uint32_t length = 0;
                    const uint8_t* data = RecordData(block, position.record, length);
                    if (length < sizeof(group)) RaiseFileError(WZT_SITE(77), Common::kErrorCorrupted);
                    // A record that already holds these eight extents is left alone, and the loop
                    // goes on to the next group without touching its node.
                    if (std::memcmp(data, group, sizeof(group)) == 0) continue;
                    same = true;
                }
            }
            if (same) ReplaceRecord(position, key.data(), uint32_t(key.size()), reinterpret_cast<const uint8_t*>(group), 64);
            else InsertRecord(key.data(), uint32_t(key.size()), reinterpret_cast<const uint8_t*>(group), 64);
        }
        const uint64_t end = list.GetTotal();
        // Looks for leftovers from the list's end onwards. An end that doesn't fit 32 bits can't
        // be a key, so no surplus is reported for it.
        surplus = end <= 0xFFFFFFFFu && HasExtentsRecordFrom(fileId, forkType, uint32_t(end));
        MarkDirty();
    });
    return surplus;
}

// Tells whether the fork has a record that starts at firstStart or later. With records at 100 and
// 120, a start of 110 lands on the second and gives true, while 130 lands on another fork's record
// or behind the end and gives false.
bool ExtentsOverflowFile::HasExtentsRecordFrom(uint32_t fileId, uint8_t forkType, uint32_t firstStart) {
    const std::vector<uint8_t> key = ExtentKeyBytes(forkType, fileId, firstStart);
    const RecordPosition position = Search(key.data(), 1);
    if (position.IsInvalid() || IsPastEnd(position, 1)) return false;
    NodeBlock block = GetNode(position.node);
    const uint8_t* found = block.GetRecord(position.record);
    return LoadBe32(found + 4) == fileId && found[2] == forkType;
}

// Removes the tail of a fork's records and keeps those that start before firstStart. With records
// at 100 and 120 and a firstStart of 110, only the one at 120 goes. The bound is taken beforehand,
// as in RemoveExtentsRecords.
void ExtentsOverflowFile::RemoveExtentsRecordsFrom(uint32_t fileId, uint8_t forkType, uint32_t firstStart) {
    if (fileId == kExtentsFileId) return;
    if (driver_.IsReadOnly()) RaiseFileError(WZT_SITE(78), Common::kErrorReadOnly);
    const uint64_t bound = RecordBound();
    const std::vector<uint8_t> key = ExtentKeyBytes(forkType, fileId, firstStart);
    driver_.Change([&] {
        for (uint64_t steps = 0; HasExtentsRecordFrom(fileId, forkType, firstStart); ++steps) {
            if (steps > bound) RaiseFileError(WZT_SITE(79), Common::kErrorCorrupted);
            // The loop condition has just made the same search and seen that it ends on a record
            // of this fork, so the position can be deleted without another check.
            DeleteRecord(Search(key.data(), 1));
        }
    });
    MarkDirty();
}

// Stores the groups of a special file and then drops what lies behind its end at once. In that
// order the records still in use are in place before the surplus goes.
void ExtentsOverflowFile::StoreOverflowExtents(SpecialFile& file) {
    const ExtentsDescriptorArray& list = file.Extents();
    if (StoreExtentsGroups(file.GetCatalogNodeId(), kDataFork, list)) {
        const uint64_t end = list.GetTotal();
        if (end > 0xFFFFFFFFu) RaiseFileError(WZT_SITE(80), Common::kErrorCorrupted);
        RemoveExtentsRecordsFrom(file.GetCatalogNodeId(), kDataFork, uint32_t(end));
    }
}

// ---- catalog file -------------------------------------------------------------------------

CatalogFile::CatalogFile(HFSPlusDriver& driver, HFSPlusJournal* journal, HFSPlusVolumeHeader& header,
                         HFSPlusReplayItemsMap& replay, AllocationFile& allocation, ExtentsOverflowFile& extents,
                         uint8_t* cleanFlags, uint32_t nodeSize)
    : SpecialFileWithBTree(TreeKind::kCatalog, driver, journal, header, replay, allocation, cleanFlags), extents_(extents) {
    // The extent list has to be complete before the tree is opened, because nodes beyond the fork
    // data's eight extents can be found only through it. For that reason the extents overflow file
    // has to be open already when the catalog is made.
    extents_.LoadOverflowExtents(*this);
    Open(nodeSize);
}

// Builds a catalog key: two bytes of key length, four of parent id, two of name length, then the
// name. The first field leaves itself out, so a name of 5 units gives 18 bytes with keyLength 16.
// An empty name gives the 8-byte key of a thread record, which sorts before the named items of the
// same parent id.
std::vector<uint8_t> CatalogFile::MakeKey(uint32_t parentId, const HFSPlusString& name) {
    std::vector<uint8_t> key(8 + 2 * name.GetLength(), 0);
    CatalogKeyHead head{};
    head.keyLength = uint16_t(6 + 2 * name.GetLength());
    head.parentID = parentId;
    std::memcpy(key.data(), &head, sizeof(head));
    name.Store(key.data() + 6);
    return key;
}

// Finds the record of exactly this key. The search also gives a position when the key is missing,
// so the record there is compared before it is returned. Callers tell kErrorNotFound from other
// errors, and a broken tree must not be reported as a missing name. The position holds only until
// the tree changes.
RecordPosition CatalogFile::FindCatalogRecord(uint32_t parentId, const HFSPlusString& name) {
    const std::vector<uint8_t> key = MakeKey(parentId, name);
    const RecordPosition position = Search(key.data(), 1);
    if (position.IsInvalid()) RaiseFileError(WZT_SITE(11), Common::kErrorNotFound);
    NodeBlock block = GetNode(position.node);
    if (position.record >= block.GetRecordCount() || CompareKeys(block.GetRecord(position.record), key.data()) != 0)
        RaiseFileError(WZT_SITE(12), Common::kErrorNotFound);
    return position;
}

// A thread record lies under the item's own id with an empty name, so the id alone is enough to
// find it.
RecordPosition CatalogFile::FindThreadRecord(uint32_t id) { return FindCatalogRecord(id, HFSPlusString()); }

// Returns a copy of the record's data, which stays usable when its node changes later. The length
// is checked against the record's type, so a caller that has tested for a folder or file type may
// copy the whole structure out. Of an unknown type only the two type bytes are certain to be
// there.
std::vector<uint8_t> CatalogFile::RecordAt(RecordPosition position) {
    NodeBlock block = GetNode(position.node);
    uint32_t length = 0;
    const uint8_t* data = RecordData(block, position.record, length);
    if (length < 2) RaiseFileError(WZT_SITE(13), Common::kErrorCorrupted);
    const uint16_t type = LoadBe16(data);
    const uint32_t needed = type == kFolderRecord ? sizeof(FolderRecord)
                            : type == kFileRecord ? sizeof(FileRecord)
                            : (type == kFolderThreadRecord || type == kFileThreadRecord) ? sizeof(ThreadRecordHead)
                                                                                          : 2;
    if (length < needed) RaiseFileError(WZT_SITE(14), Common::kErrorCorrupted);
    // The name length lies at byte 8 and ends the 10-byte head, so a thread with a name of 5 units
    // needs at least 20 bytes. Without this check the name could be read beyond the record.
    if (needed == sizeof(ThreadRecordHead) && length < sizeof(ThreadRecordHead) + 2u * LoadBe16(data + 8))
        RaiseFileError(WZT_SITE(15), Common::kErrorCorrupted);
    return std::vector<uint8_t>(data, data + length);
}

// Goes from an id to its record in two steps: the thread under the id gives the parent id and the
// name, and these form the key of the record itself. Whatever the thread names is what the id
// means, which CreateHardLink uses to turn a file's id over to its inode.
RecordPosition CatalogFile::FindRecordById(uint32_t id) {
    const std::vector<uint8_t> thread = RecordAt(FindThreadRecord(id));
    const uint16_t type = LoadBe16(thread.data());
    if (type != kFolderThreadRecord && type != kFileThreadRecord) RaiseFileError(WZT_SITE(16), Common::kErrorNotFound);
    const HFSPlusString name = HFSPlusString::FromStored(thread.data() + 8, thread.size() - 8);
    return FindCatalogRecord(LoadBe32(thread.data() + 4), name);
}

// Reads the parent id, and on request the name, from the key at a position. False means that no
// record is there, as after a walk past the last one; parentId and name are then left as they
// were, so callers test the result before the value.
bool CatalogFile::KeyAt(RecordPosition position, uint32_t& parentId, HFSPlusString* name) {
    if (position.IsInvalid() || position.node == RecordPosition::kNoNode) return false;
    NodeBlock block = GetNode(position.node);
    if (position.record >= block.GetRecordCount()) return false;
    const uint8_t* key = block.GetRecord(position.record);
    const uint32_t size = KeySize(key);
    if (size < sizeof(CatalogKeyHead)) RaiseFileError(WZT_SITE(60), Common::kErrorCorrupted);
    parentId = LoadBe32(key + 2);
    if (name) *name = HFSPlusString::FromStored(key + 6, size - 6);
    return true;
}

// Finds the first item listed in a folder. The search for the empty name lands on the folder's
// thread, and the record behind it is the first child if it still has the same parent id. For
// folder 20 the order is (20, empty), then (20, "a"). An empty folder raises kErrorNotFound.
RecordPosition CatalogFile::FindFirstChild(uint32_t folderId) {
    const std::vector<uint8_t> key = MakeKey(folderId, HFSPlusString());
    RecordPosition position = Search(key.data(), 1);
    uint32_t parent = 0;
    if (!KeyAt(position, parent) || parent != folderId) RaiseFileError(WZT_SITE(61), Common::kErrorNotFound);
    const uint16_t type = LoadBe16(RecordAt(position).data());
    // When the thread is missing, the search has already landed on a child, which is returned
    // without a step forward.
    if (type == kFolderThreadRecord || type == kFileThreadRecord) {
        position = NextRecordPosition(position);
        if (!KeyAt(position, parent) || parent != folderId) RaiseFileError(WZT_SITE(62), Common::kErrorNotFound);
        const uint16_t next = LoadBe16(RecordAt(position).data());
        if (next == kFolderThreadRecord || next == kFileThreadRecord) RaiseFileError(WZT_SITE(63), Common::kErrorNotFound);
    }
    return position;
}

std::vector<uint8_t> CatalogFile::GetRecordById(uint32_t id) { return RecordAt(FindRecordById(id)); }

std::vector<uint8_t> CatalogFile::GetRecordByName(const HFSPlusString& name, uint32_t parentId) {
    return RecordAt(FindCatalogRecord(parentId, name));
}

// Needs only the thread, which holds the parent id at byte 4; the item's own record isn't read.
uint32_t CatalogFile::GetParentId(uint32_t id) {
    const std::vector<uint8_t> thread = RecordAt(FindThreadRecord(id));
    const uint16_t type = LoadBe16(thread.data());
    if (type != kFolderThreadRecord && type != kFileThreadRecord) RaiseFileError(WZT_SITE(17), Common::kErrorNotFound);
    return LoadBe32(thread.data() + 4);
}

// The volume has the name of its root folder, which is taken from that folder's thread.
HFSPlusString CatalogFile::GetVolumeName() {
    const std::vector<uint8_t> thread = RecordAt(FindThreadRecord(kRootFolderId));
    if (LoadBe16(thread.data()) != kFolderThreadRecord) RaiseFileError(WZT_SITE(18), Common::kErrorNotFound);
    return HFSPlusString::FromStored(thread.data() + 8, thread.size() - 8);
}

uint32_t CatalogFile::GetPrivateDataFolderId() {
    HFSPlusString name;
    name.SetPrivateDataName();
    const std::vector<uint8_t> record = GetRecordByName(name, kRootFolderId);
    if (LoadBe16(record.data()) != kFolderRecord) RaiseFileError(WZT_SITE(19), Common::kErrorCorrupted);
    // A folder record keeps its item count at byte 4 and its id at byte 8; the id is the parent
    // under which the inodes of hard links are filed.
    return LoadBe32(record.data() + 8);
}

bool CatalogFile::PrivateDataFolderIs(uint32_t parentId) {
    // A volume without the folder has no item inside it.
    try {
        return GetPrivateDataFolderId() == parentId;
    } catch (const Common::Error& error) {
        // Only a missing folder counts as "no"; a read failure or a damaged tree has to reach the
        // caller, or a deletion could go ahead inside the private folder.
        if (error.GetCode() != Common::kErrorNotFound) throw;
        return false;
    }
}

// Comes first in the operations that change the catalog. Besides a read-only driver it refuses a
// catalog whose extents don't add up to its total, since nodes could then be written to the wrong
// place or not be found.
void CatalogFile::RequireWritable() {
    if (driver_.IsReadOnly()) RaiseFileError(WZT_SITE(20), Common::kErrorReadOnly);
    RequireConsistent();
}

// Also serves as a test that an id is a folder: any other record raises kErrorCreateFailed. The
// copy is detached from the tree, so changes to it count only after UpdateFolderRecord.
FolderRecord CatalogFile::CopyFolderRecord(uint32_t folderId) {
    const std::vector<uint8_t> record = GetRecordById(folderId);
    if (LoadBe16(record.data()) != kFolderRecord) RaiseFileError(WZT_SITE(21), Common::kErrorCreateFailed);
    FolderRecord folder;
    std::memcpy(&folder, record.data(), sizeof(folder));
    return folder;
}

// Hands out the id for a new item and moves the header's counter behind it. While ids haven't been
// reused, the counter alone is enough: 50 is returned and 51 stored. Later each candidate has to
// be looked up. The id stays used up when the creation fails afterwards, so callers make their
// checks first.
uint32_t CatalogFile::AllocateCatalogNodeId() {
    VolumeHeader& header = header_.Data();
    const uint32_t next = header.nextCatalogID;
    if (next < kFirstUserId) RaiseFileError(WZT_SITE(22), Common::kErrorCorrupted);
    if (!(header.attributes & kAttrIdsReused)) {
        if (next == 0xFFFFFFFFu) RaiseFileError(WZT_SITE(23), Common::kErrorDiskFull);
        header.nextCatalogID = next + 1;
        header_.MarkDirty();
        return next;
    }
    // An id is free when it has no thread. With a counter of 100 and threads for 100 and 101, the
    // result is 102 and the counter becomes 103. The search goes only upwards; when it reaches the
    // top, the counter is left at 0xFFFFFFFF and the disk is reported full, and the next call
    // begins at kFirstUserId.
    for (uint32_t candidate = next == 0xFFFFFFFFu ? kFirstUserId : next; candidate < 0xFFFFFFFFu; ++candidate) {
        try {
            (void)FindThreadRecord(candidate);
        } catch (const Common::Error& error) {
            if (error.GetCode() != Common::kErrorNotFound) throw;
            header.nextCatalogID = candidate + 1;
            header_.MarkDirty();
            return candidate;
        }
    }
    header.nextCatalogID = 0xFFFFFFFFu;
    header_.MarkDirty();
    RaiseFileError(WZT_SITE(24), Common::kErrorDiskFull);
}

// A dirty catalog makes the extents overflow file dirty as well. The base method is called by its
// class name, as a plain call would come back here.
void CatalogFile::MarkDirty() {
    extents_.MarkDirty();
    SpecialFileWithBTree::MarkDirty();
}

void CatalogFile::WriteOverflowExtents() {
    RequireWritable();
    // A catalog without any extent has nowhere to keep its nodes, so an empty list is taken as
    // damage and not as a small file.
    if (Extents().IsEmpty()) RaiseFileError(WZT_SITE(65), Common::kErrorCorrupted);
    if (Extents().GetCount() <= 8) return;   // all in the fork data
    extents_.StoreOverflowExtents(*this);
}

// Overwrites a folder record where it lies. The record keeps its size and key, so no other record
// moves and no node has to be reserved. The stored type is checked first, because the id could
// lead to a file.
void CatalogFile::UpdateFolderRecord(uint32_t id, const FolderRecord& record) {
    const RecordPosition position = FindRecordById(id);
    NodeBlock block = GetNode(position.node);
    uint32_t length = 0;
    // The bytes are changed inside the node itself. SetNodeDirty has to follow, or the change
    // isn't known to whatever writes the nodes back.
    uint8_t* data = const_cast<uint8_t*>(RecordData(block, position.record, length));
    if (length < sizeof(record) || LoadBe16(data) != kFolderRecord) RaiseFileError(WZT_SITE(25), Common::kErrorCorrupted);
    std::memcpy(data, &record, sizeof(record));
    SetNodeDirty(position.node);
    MarkDirty();
}

void CatalogFile::UpdateFileRecord(uint32_t id, const FileRecord& record) { OverwriteFileRecord(FindRecordById(id), record); }

// Takes a position and not an id, for the moment when the two part: while a hard link is made, the
// file's thread already names the inode, and a search by id would overwrite that record instead of
// the file's.
void CatalogFile::OverwriteFileRecord(RecordPosition position, const FileRecord& record) {
    NodeBlock block = GetNode(position.node);
    uint32_t length = 0;
    uint8_t* data = const_cast<uint8_t*>(RecordData(block, position.record, length));
    if (length < sizeof(record) || LoadBe16(data) != kFileRecord) RaiseFileError(WZT_SITE(26), Common::kErrorCorrupted);
    std::memcpy(data, &record, sizeof(record));
    SetNodeDirty(position.node);
    MarkDirty();
}

// Adjusts a folder's counts and sets its dates. Only the sign of delta matters: above zero adds
// one, below zero takes one away, and zero sets the dates alone, for an item that changes without
// coming or going.
void CatalogFile::ChangeParent(uint32_t parentId, int delta, bool folderChild) {
    FolderRecord parent = CopyFolderRecord(parentId);
    // The counts are unsigned, so a step down stops at zero: 3 becomes 2, and 0 stays 0 and
    // doesn't wrap round to the largest number.
    auto step = [delta](uint32_t count) { return delta > 0 ? count + 1 : delta < 0 && count ? count - 1 : count; };
    parent.valence = step(parent.valence);
    // The count of subfolders is kept only in folders that carry the flag; in others the field is
    // left as it is.
    if (folderChild && (uint16_t(parent.flags) & kHasFolderCountFlag)) parent.folderCount = step(parent.folderCount);
    const uint32_t now = NowHfsUtc();
    parent.contentModDate = now;
    parent.attributeModDate = now;
    UpdateFolderRecord(parentId, parent);
}

std::vector<uint8_t> CatalogFile::ThreadRecord(bool folder, const HFSPlusString& name, uint32_t parentId) {
    std::vector<uint8_t> thread(sizeof(ThreadRecordHead) + 2 * name.GetLength(), 0);
    ThreadRecordHead head{};
    head.recordType = folder ? kFolderThreadRecord : kFileThreadRecord;
    head.parentID = parentId;
    std::memcpy(thread.data(), &head, sizeof(head));
    // The stored name begins with its length, which is the last field of the head, so the name
    // starts at byte 8 and not behind the 10 bytes of the head.
    name.Store(thread.data() + 8);
    return thread;
}

// Makes an item's thread point to a new parent and name. A thread of unchanged size is overwritten
// where it lies; otherwise the record is replaced, which may move others, so callers reserve nodes
// beforehand. On that second way the catalog isn't marked dirty here, and the callers do it right
// after.
void CatalogFile::ReplaceThread(uint32_t id, bool folder, const HFSPlusString& name, uint32_t parentId) {
    const std::vector<uint8_t> threadKey = MakeKey(id, HFSPlusString());
    const std::vector<uint8_t> thread = ThreadRecord(folder, name, parentId);
    RecordPosition position;
    try {
        position = FindThreadRecord(id);
    } catch (const Common::Error& error) {
        // The caller has already found the item, so a missing thread means a damaged catalog.
        // Passed on as "not found", it could be taken for a missing name.
        if (error.GetCode() == Common::kErrorNotFound) RaiseFileError(WZT_SITE(75), Common::kErrorCorrupted);
        throw;
    }
    {
        // Of the same length (a new name of as many units): in place.
        NodeBlock block = GetNode(position.node);
        uint32_t length = 0;
        uint8_t* data = const_cast<uint8_t*>(RecordData(block, position.record, length));
        // The new size is rounded up to an even number before it is compared. A name of 5 units
        // needs 20 bytes and fits in place only where the old record is 20 bytes long too.
        if ((thread.size() + 1) / 2 * 2 == length) {
            std::memcpy(data, thread.data(), thread.size());
            SetNodeDirty(position.node);
            MarkDirty();
            return;
        }
    }
    ReplaceRecord(position, threadKey.data(), uint32_t(threadKey.size()), thread.data(), uint32_t(thread.size()));
}

// The order of a catalog change on the disk.  A commit writes the catalog's
// changed leaves in key order, so one change made before another of a larger
// key reaches the disk first; a change that must reach the disk before one
// of a smaller key is committed first (CommitStep).  What must come first:
//   - a folder's count rises before the record it counts is written and
//     falls only after that record is gone, so that the count is never
//     below the folder's records (a reader lists a folder by its records,
//     and refuses one that holds more than its count).  A folder record's
//     key (its parent's id) sorts before its children's (its own id) unless
//     the folder was moved into one made after it;
//   - a record that takes another's contents (a hard link's inode) is
//     written before the record that gives them up, and the thread that
//     finds it before the record that names it;
//   - an item's record goes before what it names: its thread, its extents
//     records (the extents overflow file is written before the catalog) and
//     its blocks.
// Records that a change moves between nodes go only into new nodes, which
// are written before the nodes that name them (SpecialFileWithBTree).
void CatalogFile::CommitStep() { driver_.Commit(); }

// Appends the keys and sizes of an item's two records, the item itself and its thread, to the
// lists for ReserveNodesFor. Nothing is reserved yet, so several items can be gathered and covered
// by one call.
void CatalogFile::ReserveItem(const HFSPlusString& name, uint32_t parentId, uint32_t size, bool folder, uint32_t id,
                              std::vector<std::vector<uint8_t>>& keys, std::vector<uint32_t>& lengths) {
    const std::vector<uint8_t> key = MakeKey(parentId, name);
    const std::vector<uint8_t> threadKey = MakeKey(id, HFSPlusString());
    keys.push_back(key);
    lengths.push_back(RecordSize(uint32_t(key.size()), size));
    keys.push_back(threadKey);
    lengths.push_back(RecordSize(uint32_t(threadKey.size()), uint32_t(ThreadRecord(folder, name, parentId).size())));
}

// Tells whether a folder's record comes before its children's in key order. Folder 30 inside
// folder 20 is filed under 20 and its children under 30, so its count is written first. Once it is
// moved into folder 45 it is filed under 45, behind its children, and the count needs a commit of
// its own.
bool CatalogFile::CountSortsFirst(uint32_t folderId) {
    return folderId == kRootFolderId || GetParentId(folderId) < folderId;
}

// Counts a new item in its folder and in the volume header. It has to run before the item's record
// is inserted, so that a count may be too high for a while but not too low.
void CatalogFile::CountItem(uint32_t parentId, bool folder) {
    ChangeParent(parentId, +1, folder);
    VolumeHeader& header = header_.Data();
    if (folder) header.folderCount = header.folderCount + 1;
    else header.fileCount = header.fileCount + 1;
    header_.MarkDirty();
    MarkDirty();
}

void CatalogFile::InsertThread(uint32_t id, bool folder, const HFSPlusString& name, uint32_t parentId) {
    const std::vector<uint8_t> threadKey = MakeKey(id, HFSPlusString());
    const std::vector<uint8_t> thread = ThreadRecord(folder, name, parentId);
    InsertRecord(threadKey.data(), uint32_t(threadKey.size()), thread.data(), uint32_t(thread.size()));
}

// Puts a new item into the catalog: the counts, its record, then its thread. The caller has
// already made sure that the name is free and the parent is a folder.
void CatalogFile::InsertItem(const HFSPlusString& name, uint32_t parentId, const uint8_t* record, uint32_t size,
                             bool folder, uint32_t id) {
    const std::vector<uint8_t> key = MakeKey(parentId, name);
    // Both records (and the parent's change, made in place) fit before
    // anything is inserted.
    std::vector<std::vector<uint8_t>> keys;
    std::vector<uint32_t> lengths;
    // Running out of nodes halfway would leave a counted item without a record, or a record
    // without its thread, so the room for both is taken before the change begins.
    ReserveItem(name, parentId, size, folder, id, keys, lengths);
    ReserveNodesFor(keys, lengths);
    driver_.Change([&] {
        CountItem(parentId, folder);
        // In key order the new record would reach the disk before the folder's higher count, so
        // the count is committed on its own first.
        if (!CountSortsFirst(parentId)) CommitStep();
        InsertRecord(key.data(), uint32_t(key.size()), record, size);
        InsertThread(id, folder, name, parentId);
        MarkDirty();
    });
}

// Removes an item's record and thread and lowers the counts. afterRecord runs when the removal of
// the record has been committed, and so is the place for whatever must outlive the record, such as
// freeing its blocks or lowering an inode's link count.
void CatalogFile::RemoveEntry(uint32_t id, const HFSPlusString& name, uint32_t parentId, bool folder,
                              const std::function<void()>& afterRecord) {
    RequireWritable();
    // Both records are found before either goes.
    try {
        (void)FindThreadRecord(id);
        (void)FindCatalogRecord(parentId, name);
    } catch (const Common::Error& error) {
        // Callers have just read the record, so a record or thread missing here means that the two
        // don't agree, and the catalog is reported as damaged before anything is removed.
        if (error.GetCode() == Common::kErrorNotFound) RaiseFileError(WZT_SITE(27), Common::kErrorCorrupted);
        throw;
    }
    driver_.Change([&] {
        DeleteRecord(FindCatalogRecord(parentId, name));
        MarkDirty();
        // The folder's record sorts before the record it counted; the
        // thread, the extents records and the blocks belong to it.
        CommitStep();
        // The thread is searched for anew, since the removal of the record may have shifted the
        // positions found before.
        DeleteRecord(FindThreadRecord(id));
        ChangeParent(parentId, -1, folder);
        VolumeHeader& header = header_.Data();
        if (folder) header.folderCount = header.folderCount ? header.folderCount - 1 : 0;
        else header.fileCount = header.fileCount ? header.fileCount - 1 : 0;
        header_.MarkDirty();
        if (afterRecord) afterRecord();
        MarkDirty();
    });
}

// Makes an empty folder (1), symbolic link (2) or plain file (any other value). The new file
// records have no blocks in either fork; content, including a link's target, has to be written
// separately.
void CatalogFile::CreateItem(const HFSPlusString& name, uint32_t parentId, int what) {
    RequireWritable();
    try {
        (void)FindCatalogRecord(parentId, name);
        // This error is raised inside the try block and passes through the handler below, which
        // holds back only kErrorNotFound. So a free name goes on, and a taken one reaches the
        // caller as kErrorAlreadyExists.
        RaiseFileError(WZT_SITE(28), Common::kErrorAlreadyExists);
    } catch (const Common::Error& error) {
        if (error.GetCode() != Common::kErrorNotFound) throw;
    }
    // The parent is proved to be a folder before an id is taken, so a failed check doesn't use one
    // up.
    const FolderRecord parent = CopyFolderRecord(parentId);
    const uint32_t id = AllocateCatalogNodeId();
    const uint32_t now = NowHfsUtc();
    if (what == 1) {
        FolderRecord folder{};
        folder.recordType = kFolderRecord;
        folder.folderID = id;
        folder.createDate = now;
        folder.contentModDate = now;
        folder.attributeModDate = now;
        folder.accessDate = now;
        folder.ownerID = 99;
        folder.groupID = 99;
        folder.fileMode = 040755;
        folder.textEncoding = parent.textEncoding;
        // HFSX volumes keep the count of each folder's folders.
        if (header_.Data().signature == kSignatureHfsx) folder.flags = kHasFolderCountFlag;
        InsertItem(name, parentId, reinterpret_cast<const uint8_t*>(&folder), sizeof(folder), true, id);
        return;
    }
    FileRecord file{};
    file.recordType = kFileRecord;
    file.flags = 0x0002;
    file.fileID = id;
    file.createDate = now;
    file.contentModDate = now;
    file.attributeModDate = now;
    file.accessDate = now;
    file.ownerID = 99;
    file.groupID = 99;
    file.textEncoding = parent.textEncoding;
    if (what == 2) {
        // The octal mode 0120644 is 0xA000 for the kind of item plus the access bits 0644; plain
        // files get 0100644, which has the kind 0x8000. CreateHardLink and DeleteFile mask with
        // 0xF000 to get the kind back.
        file.fileMode = 0120644;
        file.fileType = kTypeSymlink;
        file.fileCreator = kCreatorRhapsody;
    } else {
        file.fileMode = 0100644;
        file.fileCreator = kCreatorHfsPlus;
    }
    InsertItem(name, parentId, reinterpret_cast<const uint8_t*>(&file), sizeof(file), false, id);
}

void CatalogFile::CreateFile(const HFSPlusString& name, uint32_t parentId) { CreateItem(name, parentId, 0); }
void CatalogFile::CreateFolder(const HFSPlusString& name, uint32_t parentId) { CreateItem(name, parentId, 1); }
void CatalogFile::CreateSymlink(const HFSPlusString& name, uint32_t parentId) { CreateItem(name, parentId, 2); }

// Builds the record that stands for a file under one of its names. It has no blocks, and its dates
// come from the root folder's creation date. Kind, type and creator together are the mark by which
// CreateHardLink and DeleteFile know a link.
FileRecord CatalogFile::NewHardLinkRecord(uint32_t id, uint32_t inode, const FolderRecord& parent) {
    const std::vector<uint8_t> root = GetRecordById(kRootFolderId);
    FileRecord link{};
    link.recordType = kFileRecord;
    link.flags = 0x0002;
    link.fileID = id;
    // The four bytes are copied as they are stored, without a change of byte order on the way.
    std::memcpy(&link.createDate, root.data() + offsetof(FolderRecord, createDate), 4);
    link.contentModDate = link.createDate;
    link.attributeModDate = link.createDate;
    link.accessDate = link.createDate;
    link.fileMode = 0100000;
    // The field has two meanings: in a link it holds the id of the inode, and in the inode it
    // holds the number of links.
    link.special = inode;
    link.fileType = kTypeHardLink;
    link.fileCreator = kCreatorHfsPlus;
    link.finderFlags = 0x0100;
    link.textEncoding = parent.textEncoding;
    return link;
}

// Gives a file a second name. If the source is already a link, its inode gains one count and one
// link record is added. If not, the file itself is first turned into an inode with two links.
void CatalogFile::CreateHardLink(const HFSPlusString& newName, uint32_t newParentId, const HFSPlusString& sourceName,
                                 uint32_t sourceParentId) {
    RequireWritable();
    try {
        (void)FindCatalogRecord(newParentId, newName);
        RaiseFileError(WZT_SITE(29), Common::kErrorAlreadyExists);
    } catch (const Common::Error& error) {
        if (error.GetCode() != Common::kErrorNotFound) throw;
    }
    // The private folder isn't created here; on a volume without it the call ends with
    // kErrorNotFound before anything has changed.
    const uint32_t privateFolder = GetPrivateDataFolderId();
    if (sourceParentId == privateFolder) RaiseFileError(WZT_SITE(30), Common::kErrorCreateFailed);
    const std::vector<uint8_t> sourceBytes = GetRecordByName(sourceName, sourceParentId);
    if (LoadBe16(sourceBytes.data()) != kFileRecord) RaiseFileError(WZT_SITE(31), Common::kErrorCreateFailed);
    FileRecord source;
    std::memcpy(&source, sourceBytes.data(), sizeof(source));
    const uint16_t type = source.fileMode & 0xF000;
    const bool isLink = type == 0x8000 && source.fileType == kTypeHardLink && source.fileCreator == kCreatorHfsPlus;
    // Only plain files (0x8000) and symbolic links (0xA000) can be linked. A record with no kind
    // in its mode, where the masked value is 0, is refused too.
    if (type != 0x8000 && type != 0xA000) RaiseFileError(WZT_SITE(32), Common::kErrorCreateFailed);
    const FolderRecord newParent = CopyFolderRecord(newParentId);
    if (isLink) {
        const uint32_t inode = source.special;
        std::vector<uint8_t> inodeBytes = GetRecordById(inode);
        if (LoadBe16(inodeBytes.data()) != kFileRecord) RaiseFileError(WZT_SITE(33), Common::kErrorCorrupted);
        FileRecord inodeRecord;
        std::memcpy(&inodeRecord, inodeBytes.data(), sizeof(inodeRecord));
        // A link exists, so a count of zero contradicts it; raising it to 1 would let the first
        // deletion free a file that two names use.
        if (inodeRecord.special == 0) RaiseFileError(WZT_SITE(34), Common::kErrorCorrupted);
        const uint32_t id = AllocateCatalogNodeId();
        const FileRecord link = NewHardLinkRecord(id, inode, newParent);
        HFSPlusString inodeName;
        inodeName.SetHardLinkName(inode);
        // The link count rises before the link it counts reaches the disk: a
        // count below the links would let the deletion of the others free the
        // file under the last one.
        const bool countSortsFirst =
            CompareKeys(MakeKey(privateFolder, inodeName).data(), MakeKey(newParentId, newName).data()) < 0;
        driver_.Change([&] {
            inodeRecord.special = inodeRecord.special + 1;
            inodeRecord.attributeModDate = NowHfsUtc();
            UpdateFileRecord(inode, inodeRecord);
            MarkDirty();
            // The inode and the new link lie at different places in key order. When the inode
            // sorts behind the link, its higher count is committed before the link goes in.
            if (!countSortsFirst) CommitStep();
            InsertItem(newName, newParentId, reinterpret_cast<const uint8_t*>(&link), sizeof(link), false, id);
            MarkDirty();
        });
        return;
    }
    // The file becomes the inode "iNode<id>" in the private data folder and
    // two link records take its name and the new one.  First the inode goes
    // to the disk beside the file (two records of one id and its blocks,
    // which a checker mends), with the new link, the counts and the new
    // links' threads; then the file's thread names the inode, through which
    // the file's record is found and read from then on; then the file's
    // record becomes the other link, in place.  At no point does the disk
    // hold a link without its inode, or the file's blocks without a record
    // that owns them; and the inode has its link all along, so that a
    // checker never takes it for an orphan (whose repair would move the
    // file's own record, which its thread still names, to lost+found).
    const uint32_t sourceId = source.fileID;
    const FolderRecord sourceParent = CopyFolderRecord(sourceParentId);
    HFSPlusString inodeName;
    inodeName.SetHardLinkName(sourceId);
    // The inode keeps the file's own id, since the extents overflow records are filed under it and
    // so stay valid. The two names therefore need new ids.
    const uint32_t firstId = AllocateCatalogNodeId();
    const uint32_t secondId = AllocateCatalogNodeId();
    std::vector<std::vector<uint8_t>> keys;
    std::vector<uint32_t> lengths;
    // Three items are reserved in one call. The source name is among them although its record is
    // overwritten in place, because its new id needs a new thread.
    ReserveItem(inodeName, privateFolder, sizeof(FileRecord), false, sourceId, keys, lengths);
    ReserveItem(sourceName, sourceParentId, sizeof(FileRecord), false, firstId, keys, lengths);
    ReserveItem(newName, newParentId, sizeof(FileRecord), false, secondId, keys, lengths);
    ReserveNodesFor(keys, lengths);
    driver_.Change([&] {
        // Two folders gain a record: the private one gets the inode and the target folder the new
        // link. The source folder keeps its count, as its record only changes its contents.
        CountItem(privateFolder, false);
        CountItem(newParentId, false);
        if (!CountSortsFirst(privateFolder) || !CountSortsFirst(newParentId)) CommitStep();
        FileRecord inode = source;
        // The inode starts with both links counted, although the second one comes into being only
        // in the last step.
        inode.special = 2;
        inode.attributeModDate = NowHfsUtc();
        const std::vector<uint8_t> inodeKey = MakeKey(privateFolder, inodeName);
        InsertRecord(inodeKey.data(), uint32_t(inodeKey.size()), reinterpret_cast<const uint8_t*>(&inode), sizeof(inode));
        const FileRecord second = NewHardLinkRecord(secondId, sourceId, newParent);
        const std::vector<uint8_t> secondKey = MakeKey(newParentId, newName);
        InsertRecord(secondKey.data(), uint32_t(secondKey.size()), reinterpret_cast<const uint8_t*>(&second), sizeof(second));
        // This thread already names the old path while the file's own record is still there; the
        // record gets the matching id when it is overwritten at the end.
        InsertThread(firstId, false, sourceName, sourceParentId);
        InsertThread(secondId, false, newName, newParentId);
        MarkDirty();
        CommitStep();   // the thread that is to name the inode may sort before it
        ReplaceThread(sourceId, false, inodeName, privateFolder);
        MarkDirty();
        CommitStep();   // the file's record may sort before the thread
        const FileRecord first = NewHardLinkRecord(firstId, sourceId, sourceParent);
        // The record is looked up by name, because the file's id leads to the inode from here on.
        OverwriteFileRecord(FindCatalogRecord(sourceParentId, sourceName), first);
        ChangeParent(sourceParentId, 0, false);
        MarkDirty();
    });
}

// Collects all extents of a file's two forks, first the eight in the record and then those in the
// overflow file. The arrays have to come in empty, as the record's extents are simply appended. A
// gap in the overflow records raises an error.
void CatalogFile::GatherForkExtents(const FileRecord& record, ExtentsDescriptorArray& data,
                                    ExtentsDescriptorArray& resource) {
    data.AppendFromFork(record.dataFork.extents, 8);
    if (SpecialFile::HasOverflowExtents(record.dataFork))
        extents_.ReadOverflowExtents(record.fileID, kDataFork, data, record.dataFork.totalBlocks);
    resource.AppendFromFork(record.resourceFork.extents, 8);
    if (SpecialFile::HasOverflowExtents(record.resourceFork))
        extents_.ReadOverflowExtents(record.fileID, kResourceFork, resource, record.resourceFork.totalBlocks);
}

// Frees a file's blocks and drops its overflow records. The lists are gathered first because those
// records are the only place that names the further blocks. For a link record as NewHardLinkRecord
// makes it, both forks are empty and no block is freed.
void CatalogFile::FreeFile(const FileRecord& record) {
    ExtentsDescriptorArray data, resource;
    GatherForkExtents(record, data, resource);
    allocation_.ReleaseExtents(data);
    allocation_.ReleaseExtents(resource);
    extents_.RemoveExtentsRecords(record.fileID, kDataFork);
    extents_.RemoveExtentsRecords(record.fileID, kResourceFork);
}

// Deletes a file or one name of a hard-linked file. Items in the private data folder are refused,
// because an inode removed directly would leave its links without their file.
void CatalogFile::DeleteFile(const HFSPlusString& name, uint32_t parentId) {
    RequireWritable();
    if (PrivateDataFolderIs(parentId)) RaiseFileError(WZT_SITE(35), Common::kErrorDeleteFailed);
    const std::vector<uint8_t> bytes = GetRecordByName(name, parentId);
    if (LoadBe16(bytes.data()) != kFileRecord) RaiseFileError(WZT_SITE(36), Common::kErrorDeleteFailed);
    FileRecord record;
    std::memcpy(&record, bytes.data(), sizeof(record));
    // Every extent list is read (and checked) before anything changes.
    ExtentsDescriptorArray data, resource;
    // The lists aren't used further; gathering them makes a damaged fork fail here, while the
    // catalog is still unchanged. FreeFile reads them again later.
    GatherForkExtents(record, data, resource);
    const uint16_t type = record.fileMode & 0xF000;
    driver_.Change([&] {
        // The record goes first, then what it names: its thread, its count,
        // its blocks and extents records, and for the last link of a file
        // the inode, in the same order.
        if (type == 0x8000 && record.fileType == kTypeHardLink && record.fileCreator == kCreatorHfsPlus) {
            const uint32_t inodeId = record.special;
            const std::vector<uint8_t> inodeBytes = GetRecordById(inodeId);
            if (LoadBe16(inodeBytes.data()) != kFileRecord) RaiseFileError(WZT_SITE(37), Common::kErrorCorrupted);
            FileRecord inode;
            std::memcpy(&inode, inodeBytes.data(), sizeof(inode));
            if (inode.special == 0) RaiseFileError(WZT_SITE(38), Common::kErrorCorrupted);
            // The count decides whether the contents go. With two links, the first deletion lowers
            // it from 2 to 1 and keeps the inode; the second finds 1 and removes the link and then
            // the inode with its blocks.
            if (inode.special == 1) {
                HFSPlusString inodeName;
                inodeName.SetHardLinkName(inodeId);
                const uint32_t privateFolder = GetPrivateDataFolderId();
                RemoveEntry(record.fileID, name, parentId, false, [&] { FreeFile(record); });
                RemoveEntry(inodeId, inodeName, privateFolder, false, [&] { FreeFile(inode); });
            } else {
                // The count falls only after the link's record is gone from the disk. The other
                // way round, an interruption could leave two links with a count of 1, and deleting
                // one would free the file under the other.
                RemoveEntry(record.fileID, name, parentId, false, [&] {
                    inode.special = inode.special - 1;
                    inode.attributeModDate = NowHfsUtc();
                    UpdateFileRecord(inodeId, inode);
                    FreeFile(record);
                });
            }
        } else {
            RemoveEntry(record.fileID, name, parentId, false, [&] { FreeFile(record); });
        }
        MarkDirty();
    });
}

// Deletes an empty folder. Refused are folders inside the private data folder, that folder itself
// in the root, and any folder whose item count at byte 4 isn't zero.
void CatalogFile::DeleteFolder(const HFSPlusString& name, uint32_t parentId) {
    RequireWritable();
    if (PrivateDataFolderIs(parentId) || (parentId == kRootFolderId && name.IsPrivateDataName()))
        RaiseFileError(WZT_SITE(39), Common::kErrorDeleteFailed);
    const std::vector<uint8_t> bytes = GetRecordByName(name, parentId);
    if (LoadBe16(bytes.data()) != kFolderRecord || LoadBe32(bytes.data() + 4) != 0)
        RaiseFileError(WZT_SITE(40), Common::kErrorDeleteFailed);
    RemoveEntry(LoadBe32(bytes.data() + 8), name, parentId, true);
    MarkDirty();
}

// Renames or moves an item, which keeps its id and contents; only the key of its record and its
// thread change. A name that is already taken fails, unless it belongs to the item itself. The
// private data folder is closed as source and as target.
void CatalogFile::Rename(const HFSPlusString& oldName, uint32_t oldParentId, const HFSPlusString& newName,
                         uint32_t newParentId) {
    RequireWritable();
    if (PrivateDataFolderIs(oldParentId) || PrivateDataFolderIs(newParentId))
        RaiseFileError(WZT_SITE(41), Common::kErrorRenameFailed);
    bool sameItem = false;
    try {
        const std::vector<uint8_t> existing = GetRecordByName(newName, newParentId);
        // The very same name in the same folder is nothing to do. A name that differs only in case
        // gets past this line and is handled as a rename of the same item.
        if (newParentId == oldParentId && newName.Equals(oldName)) return;
        // In the same folder, a name that compares equal to the old one is
        // the item itself: a change of case on a volume that folds case.
        const std::vector<uint8_t> old = GetRecordByName(oldName, oldParentId);
        // Folder and file records both have their id at byte 8, so equal ids mean the same item.
        // The size is tested first because RecordAt promises only two bytes for an unknown type.
        if (newParentId != oldParentId || existing.size() < 12 || LoadBe32(existing.data() + 8) != LoadBe32(old.data() + 8))
            RaiseFileError(WZT_SITE(42), Common::kErrorRenameFailed);
        sameItem = true;
    } catch (const Common::Error& error) {
        // A free new name arrives here as kErrorNotFound and is the normal case; the errors raised
        // above for a taken name go on to the caller.
        if (error.GetCode() != Common::kErrorNotFound) throw;
    }
    const std::vector<uint8_t> bytes = GetRecordByName(oldName, oldParentId);
    (void)CopyFolderRecord(newParentId);   // the target is a folder before anything moves
    const uint16_t type = LoadBe16(bytes.data());
    if (type != kFolderRecord && type != kFileRecord) RaiseFileError(WZT_SITE(43), Common::kErrorRenameFailed);
    const bool folder = type == kFolderRecord;
    const uint32_t size = folder ? sizeof(FolderRecord) : sizeof(FileRecord);
    const uint32_t id = LoadBe32(bytes.data() + 8);
    const std::vector<uint8_t> oldKey = MakeKey(oldParentId, oldName);
    const std::vector<uint8_t> newKey = MakeKey(newParentId, newName);
    const std::vector<uint8_t> threadKey = MakeKey(id, HFSPlusString());
    const std::vector<uint8_t> thread = ThreadRecord(folder, newName, newParentId);
    // The new record and a possibly longer thread are reserved before the change, so that a full
    // tree can't stop the move between the two records.
    ReserveNodesFor({newKey, threadKey}, {RecordSize(uint32_t(newKey.size()), size),
                                          RecordSize(uint32_t(threadKey.size()), uint32_t(thread.size()))});
    driver_.Change([&] {
        if (sameItem) {
            // The keys compare equal: the record keeps its place, with its new
            // name, in one change.
            ReplaceRecord(FindCatalogRecord(oldParentId, oldName), newKey.data(), uint32_t(newKey.size()), bytes.data(), size);
            ReplaceThread(id, folder, newName, newParentId);
            // The folder holds as many items as before, so only its dates change.
            ChangeParent(newParentId, 0, folder);
            MarkDirty();
            return;
        }
        // The new folder counts the item first, then the record goes in
        // under its new name with its thread, then the old record goes,
        // then the old folder's count: a failure leaves the item under its
        // old name or under both (which a checker mends), never under none.
        ChangeParent(newParentId, +1, folder);
        MarkDirty();
        if (!CountSortsFirst(newParentId)) CommitStep();
        InsertRecord(newKey.data(), uint32_t(newKey.size()), bytes.data(), size);
        MarkDirty();
        // The thread finds the item's record (a file is read and a folder
        // opened through it): it names the new record only once that is on
        // the disk, which comes first by key unless the new folder was made
        // after the item.
        if (CompareKeys(threadKey.data(), newKey.data()) < 0) CommitStep();
        ReplaceThread(id, folder, newName, newParentId);
        MarkDirty();
        CommitStep();   // the old record may sort before the new one
        // At this point the item is filed under both names, so the record to remove has to be
        // found by the old one; the id already leads to the new record.
        DeleteRecord(FindCatalogRecord(oldParentId, oldName));
        MarkDirty();
        CommitStep();   // the old folder's record sorts before the record it counted
        // Within one folder the two count changes cancel out: 3 items become 4 while both names
        // exist, then 3 again.
        ChangeParent(oldParentId, -1, folder);
        MarkDirty();
    });
}

// ---- attributes file ------------------------------------------------------------------------

AttributesFile::AttributesFile(HFSPlusDriver& driver, HFSPlusJournal* journal, HFSPlusVolumeHeader& header,
                               HFSPlusReplayItemsMap& replay, AllocationFile& allocation, ExtentsOverflowFile& extents,
                               uint8_t* cleanFlags, uint32_t nodeSize)
    : SpecialFileWithBTree(TreeKind::kAttributes, driver, journal, header, replay, allocation, cleanFlags),
      extents_(extents) {
    // A volume may have an attributes file without blocks. The tree then stays closed, and the
    // methods below test IsOpen before they search it.
    if (GetForkData().totalBlocks != 0) {
        extents_.LoadOverflowExtents(*this);
        Open(nodeSize);
    }
}

// Writes extents records only when the list has more than eight extents, since the first eight
// have their place in the fork data of the volume header.
void AttributesFile::WriteOverflowExtents() {
    if (driver_.IsReadOnly()) RaiseFileError(WZT_SITE(66), Common::kErrorReadOnly);
    RequireConsistent();
    if (Extents().GetCount() <= 8) return;
    extents_.StoreOverflowExtents(*this);
}

// Gives the place where the key is or would be, provided that the record there belongs to the
// file. Name and start block may differ from those asked for: with block 0 and an empty name the
// result is the file's first attribute. ExactAttribute makes the full comparison.
RecordPosition AttributesFile::FindAttribute(uint32_t fileId, uint32_t startBlock, const std::u16string& name) {
    const std::vector<uint8_t> key = AttributeKeyBytes(fileId, startBlock, name);
    const RecordPosition position = Search(key.data(), 1);
    if (position.IsInvalid()) return {};
    NodeBlock block = GetNode(position.node);
    if (position.record >= block.GetRecordCount() || LoadBe32(block.GetRecord(position.record) + 4) != fileId) return {};
    return position;
}

// Lists each attribute of a file once, with the type of its first record. A volume without an open
// attributes tree gives an empty list.
void AttributesFile::ListAttributes(uint32_t fileId, std::vector<AttributeNameAndTypePair>& list) {
    list.clear();
    if (!IsOpen()) return;
    RecordPosition position = FindAttribute(fileId, 0, u"");
    for (uint64_t steps = 0; !position.IsInvalid(); ++steps) {
        if (steps > Header().leafRecords) RaiseFileError(WZT_SITE(44), Common::kErrorCorrupted);
        NodeBlock block = GetNode(position.node);
        if (position.record >= block.GetRecordCount()) break;
        const uint8_t* key = block.GetRecord(position.record);
        if (LoadBe32(key + 4) != fileId) break;
        std::u16string name;
        for (uint32_t i = 0; i < LoadBe16(key + 12); ++i) name += char16_t(LoadBe16(key + 14 + 2 * i));
        uint32_t length = 0;
        const uint8_t* data = RecordData(block, position.record, length);
        if (length < 4) RaiseFileError(WZT_SITE(45), Common::kErrorCorrupted);
        // The extents records of a large attribute repeat its name under higher start blocks and
        // follow its first record directly, so a comparison with the last entry is enough: records
        // at blocks 0 and 80 give one entry.
        if (list.empty() || list.back().name != name) list.push_back({LoadBe32(data), name});
        position = NextRecordPosition(position);
    }
}

namespace {

// The record of exactly (file, name, start block), or none.
bool ExactAttribute(AttributesFile& file, uint32_t fileId, uint32_t startBlock, const std::u16string& name,
                    RecordPosition& position) {
    // The position is set even when the record turns out to be another one, so callers may use it
    // only after a true result.
    position = file.FindAttribute(fileId, startBlock, name);
    if (position.IsInvalid()) return false;
    const std::vector<uint8_t> key = AttributeKeyBytes(fileId, startBlock, name);
    NodeBlock block = file.GetNode(position.node);
    return file.CompareKeys(block.GetRecord(position.record), key.data()) == 0;
}

}  // namespace

// Reads an attribute whose value lies in the record itself, behind 16 bytes of head. An attribute
// kept in blocks of its own raises kErrorCorrupted here, so the type from ListAttributes should be
// looked at first.
std::vector<uint8_t> AttributesFile::ReadInlineAttribute(uint32_t fileId, const std::u16string& name) {
    RecordPosition position;
    if (!IsOpen() || !ExactAttribute(*this, fileId, 0, name, position)) RaiseFileError(WZT_SITE(50), Common::kErrorNotFound);
    NodeBlock block = GetNode(position.node);
    uint32_t length = 0;
    const uint8_t* data = RecordData(block, position.record, length);
    if (length < 16 || LoadBe32(data) != kAttrInlineData) RaiseFileError(WZT_SITE(51), Common::kErrorCorrupted);
    const uint32_t size = LoadBe32(data + 12);
    // The length has been found to be at least 16, so the subtraction can't wrap. A record of 40
    // bytes may claim at most 24 bytes of value.
    if (size > 32768 || size > length - 16) RaiseFileError(WZT_SITE(52), Common::kErrorCorrupted);
    return std::vector<uint8_t>(data + 16, data + 16 + size);
}

ForkData AttributesFile::GetAttributeForkData(uint32_t fileId, const std::u16string& name) {
    RecordPosition position;
    if (!IsOpen() || !ExactAttribute(*this, fileId, 0, name, position)) RaiseFileError(WZT_SITE(53), Common::kErrorNotFound);
    NodeBlock block = GetNode(position.node);
    uint32_t length = 0;
    const uint8_t* data = RecordData(block, position.record, length);
    if (length < 8 + sizeof(ForkData) || LoadBe32(data) != kAttrForkData) RaiseFileError(WZT_SITE(54), Common::kErrorCorrupted);
    ForkData fork;
    std::memcpy(&fork, data + 8, sizeof(fork));
    return fork;
}

// Completes the extent list of an attribute kept in blocks. The caller passes either a complete
// list or exactly the extents of the fork data. Each further record is found by the blocks covered
// so far: with 100 in the fork data and a total of 130, the record at start block 100 has to
// exist. Unlike with files, a missing record is an error.
void AttributesFile::ReadAttributeExtents(uint32_t fileId, const std::u16string& name, ExtentsDescriptorArray& extents) {
    const ForkData fork = GetAttributeForkData(fileId, name);
    const uint64_t total = fork.totalBlocks;
    if (extents.GetTotal() >= total) return;
    uint64_t covered = 0;
    for (const ExtentDescriptor& e : fork.extents)
        if (e.startBlock != 0 && e.blockCount != 0) covered += e.blockCount;
    // The number of covered blocks is the key of the next record, so a list filled from elsewhere
    // would look for the wrong one.
    if (extents.GetTotal() != covered) RaiseFileError(WZT_SITE(55), Common::kErrorCorrupted);
    while (extents.GetTotal() < total) {
        RecordPosition position;
        if (covered > 0xFFFFFFFFu || !ExactAttribute(*this, fileId, uint32_t(covered), name, position))
            RaiseFileError(WZT_SITE(56), Common::kErrorCorrupted);
        NodeBlock block = GetNode(position.node);
        uint32_t length = 0;
        const uint8_t* data = RecordData(block, position.record, length);
        if (length < 8 + 64 || LoadBe32(data) != kAttrExtents) RaiseFileError(WZT_SITE(57), Common::kErrorCorrupted);
        ExtentDescriptor group[8];
        std::memcpy(group, data + 8, sizeof(group));
        extents.AppendFromFork(group, 8);
        // A record that adds nothing would be found again and again.
        if (extents.GetTotal() == covered) RaiseFileError(WZT_SITE(58), Common::kErrorCorrupted);
        covered = extents.GetTotal();
    }
    // The loop also ends when the last record goes beyond the total, which is refused here.
    if (extents.GetTotal() != total) RaiseFileError(WZT_SITE(59), Common::kErrorCorrupted);
}

// Deletes every attribute record of a file and then frees the blocks they named. After each
// removal the first remaining record is searched for again, until none has this file id.
void AttributesFile::RemoveAllAttributes(uint32_t fileId) {
    if (!IsOpen()) return;
    if (driver_.IsReadOnly()) RaiseFileError(WZT_SITE(46), Common::kErrorReadOnly);
    ExtentsDescriptorArray blocks;
    const uint64_t bound = RecordBound();   // before the removals lower the count
    driver_.Change([&] {
        for (uint64_t steps = 0;; ++steps) {
            if (steps > bound) RaiseFileError(WZT_SITE(47), Common::kErrorCorrupted);
            const RecordPosition position = FindAttribute(fileId, 0, u"");
            if (position.IsInvalid()) break;
            {
                NodeBlock block = GetNode(position.node);
                uint32_t length = 0;
                const uint8_t* data = RecordData(block, position.record, length);
                if (length < 4) RaiseFileError(WZT_SITE(48), Common::kErrorCorrupted);
                const uint32_t type = LoadBe32(data);
                ExtentDescriptor group[8];
                // A fork or extents record that is too short fails its own test and falls through
                // to the last branch, which raises an error for all but inline data. So no blocks
                // are silently left behind.
                if (type == kAttrForkData && length >= 8 + sizeof(ForkData)) {
                    std::memcpy(group, data + 8 + offsetof(ForkData, extents), sizeof(group));
                    blocks.AppendFromFork(group, 8);
                } else if (type == kAttrExtents && length >= 8 + sizeof(group)) {
                    std::memcpy(group, data + 8, sizeof(group));
                    blocks.AppendFromFork(group, 8);
                } else if (type != kAttrInlineData) {
                    RaiseFileError(WZT_SITE(49), Common::kErrorCorrupted);
                }
            }
            DeleteRecord(position);
        }
        // The blocks are freed together once all records are gone, so no record in the tree still
        // names a block that has been given back.
        allocation_.ReleaseExtents(blocks);
        MarkDirty();
    });
}

// ---- factory ---------------------------------------------------------------------------------

SpecialFileWithBTreeFactory::SpecialFileWithBTreeFactory(HFSPlusDriver& driver, HFSPlusJournal* journal,
                                                         HFSPlusReplayItemsMap& replay, HFSPlusVolumeHeader& header)
    : JournaledFileSystemObject(driver, journal, replay), header_(header) {}

// The factory is a file object itself so that it can read a tree's first sector through the
// journal before the tree's object exists. It has a size only while ReadTreeStart has set that
// sector.
uint64_t SpecialFileWithBTreeFactory::GetSize() { return sector_.IsEmpty() ? 0 : driver_.GetSectorSize(); }

SectorArea SpecialFileWithBTreeFactory::GetArea(uint64_t offset) {
    if (offset != 0 || sector_.IsEmpty()) RaiseFileError(WZT_SITE(67), Common::kErrorNotSupported);
    return sector_;
}

void SpecialFileWithBTreeFactory::Write(const void*, int64_t, uint32_t, uint32_t&) {
    RaiseFileError(WZT_SITE(68), Common::kErrorNotSupported);
}

// Reads the start of a tree from its first extent. At most 512 bytes are allowed, as only a single
// sector is mapped for the read.
void SpecialFileWithBTreeFactory::ReadTreeStart(uint8_t* buffer, uint32_t length, const ExtentDescriptor& extent) {
    if (!buffer || length == 0 || length > 512) RaiseFileError(WZT_SITE(69), Common::kErrorNotSupported);
    const uint32_t start = extent.startBlock, count = extent.blockCount;
    if (start == 0 || count == 0) RaiseFileError(WZT_SITE(70), Common::kErrorCorrupted);
    const uint32_t sectorSize = driver_.GetSectorSize();
    // Turns a block number into a sector number: with blocks of 4096 bytes and sectors of 512,
    // block 10 begins at sector 80. The product is formed in 64 bits, as it can go beyond 32 on a
    // large volume.
    const uint64_t first = uint64_t(start) * (header_.Data().blockSize / sectorSize);
    if (first >= driver_.SectorCount()) RaiseFileError(WZT_SITE(71), Common::kErrorCorrupted);
    sector_ = SectorArea(first, first);
    uint32_t done = 0;
    try {
        Read(buffer, 0, length, done);
    } catch (...) {
        // The mapped sector is cleared on failure as well as on success, or the factory would go
        // on looking like a readable file.
        sector_ = {};
        throw;
    }
    sector_ = {};
    if (done != length) RaiseFileError(WZT_SITE(72), Common::kErrorReadFailed);
}

// Takes the node size from the header node, which has to be known before any node can be
// addressed. The first node must look like a header: no node before it, height 0 and three
// records.
uint32_t SpecialFileWithBTreeFactory::ReadNodeSize(const uint8_t* buffer, uint32_t length) {
    if (!buffer || length < kNodeDescriptorSize + sizeof(HeaderRecord)) RaiseFileError(WZT_SITE(73), Common::kErrorNotSupported);
    NodeDescriptor descriptor;
    std::memcpy(&descriptor, buffer, sizeof(descriptor));
    HeaderRecord header;
    std::memcpy(&header, buffer + kNodeDescriptorSize, sizeof(header));
    const uint32_t size = header.nodeSize;
    // The last term tests for a power of two: 4096 & 4095 is 0, while 6144 & 6143 leaves 4096 and
    // is refused.
    if (descriptor.bLink != 0 || descriptor.kind != kHeaderNode || descriptor.height != 0 || descriptor.numRecords != 3 ||
        size < 512 || size > 32768 || (size & (size - 1)) != 0)
        RaiseFileError(WZT_SITE(74), Common::kErrorCorrupted);
    return size;
}

uint32_t SpecialFileWithBTreeFactory::NodeSizeOf(const ForkData& fork) {
    if (fork.totalBlocks == 0) return 0;   // a tree without blocks reads nothing
    uint8_t start[512];
    // The first extent always stands in the volume header's fork data, so the node size can be
    // read before any overflow extents are loaded.
    ReadTreeStart(start, sizeof(start), fork.extents[0]);
    return ReadNodeSize(start, sizeof(start));
}

// This tree has to be made first, since the catalog and attributes files take it by reference and
// use it in their constructors.
std::unique_ptr<ExtentsOverflowFile> SpecialFileWithBTreeFactory::CreateExtentsOverflowFile(AllocationFile& allocation,
                                                                                           uint8_t* cleanFlags) {
    const uint32_t nodeSize = NodeSizeOf(header_.Data().extentsFile);
    return std::make_unique<ExtentsOverflowFile>(driver_, journal_, header_, replay_, allocation, cleanFlags, nodeSize);
}

std::unique_ptr<CatalogFile> SpecialFileWithBTreeFactory::CreateCatalogFile(AllocationFile& allocation,
                                                                           ExtentsOverflowFile& extents,
                                                                           uint8_t* cleanFlags) {
    const uint32_t nodeSize = NodeSizeOf(header_.Data().catalogFile);
    return std::make_unique<CatalogFile>(driver_, journal_, header_, replay_, allocation, extents, cleanFlags, nodeSize);
}

std::unique_ptr<AttributesFile> SpecialFileWithBTreeFactory::CreateAttributesFile(AllocationFile& allocation,
                                                                                 ExtentsOverflowFile& extents,
                                                                                 uint8_t* cleanFlags) {
    // A null result means that the volume has no attributes file, so callers have to test the
    // pointer. A file that has a size but no blocks still gets an object, whose tree stays closed.
    if (header_.Data().attributesFile.logicalSize == 0) return nullptr;
    const uint32_t nodeSize = NodeSizeOf(header_.Data().attributesFile);
    return std::make_unique<AttributesFile>(driver_, journal_, header_, replay_, allocation, extents, cleanFlags,
                                            nodeSize);
}

}  // namespace FsDriver::hfsplus
