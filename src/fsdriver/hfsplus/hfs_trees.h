// The catalog, extents overflow and attributes files: their keys, record
// lookups and the catalog's changes (create, link, rename, delete).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "fsdriver/hfsplus/hfs_btree.h"
#include "fsdriver/hfsplus/hfs_names.h"

namespace FsDriver::hfsplus {

class ExtentsOverflowFile : public SpecialFileWithBTree {
public:
    ExtentsOverflowFile(HFSPlusDriver& driver, HFSPlusJournal* journal, HFSPlusVolumeHeader& header,
                        HFSPlusReplayItemsMap& replay, AllocationFile& allocation, uint8_t* cleanFlags, uint32_t nodeSize);

    RecordPosition FindFirstExtentsRecord(uint32_t fileId, uint8_t forkType);
    // Appends the extents of the fork's overflow records, in key order, until
    // they cover the fork's blocks.
    void ReadOverflowExtents(uint32_t fileId, uint8_t forkType, ExtentsDescriptorArray& extents, uint64_t totalBlocks);
    // Completes a special file's extents from its overflow records.
    void LoadOverflowExtents(SpecialFile& file);
    void InsertExtentsRecord(uint32_t fileId, uint32_t startBlock, const ExtentDescriptor (&descriptors)[8]);
    void RemoveExtentsRecords(uint32_t fileId, uint8_t forkType);
    // Stores the groups of eight extents behind the first eight of a fork
    // as its records (each in the place of the record of its key, or new);
    // true when records behind them are left, which RemoveExtentsRecordsFrom
    // takes out once nothing names them.
    bool StoreExtentsGroups(uint32_t fileId, uint8_t forkType, const ExtentsDescriptorArray& list);
    bool HasExtentsRecordFrom(uint32_t fileId, uint8_t forkType, uint32_t firstStart);
    void RemoveExtentsRecordsFrom(uint32_t fileId, uint8_t forkType, uint32_t firstStart);
    // Replaces the overflow records of a tree file's data fork with its
    // extents behind the first eight.
    void StoreOverflowExtents(SpecialFile& file);
};

class CatalogFile : public SpecialFileWithBTree {
public:
    CatalogFile(HFSPlusDriver& driver, HFSPlusJournal* journal, HFSPlusVolumeHeader& header,
                HFSPlusReplayItemsMap& replay, AllocationFile& allocation, ExtentsOverflowFile& extents,
                uint8_t* cleanFlags, uint32_t nodeSize);

    static std::vector<uint8_t> MakeKey(uint32_t parentId, const HFSPlusString& name);

    // Lookups: 0x40011 when nothing has that key.
    RecordPosition FindThreadRecord(uint32_t id);
    RecordPosition FindCatalogRecord(uint32_t parentId, const HFSPlusString& name);
    RecordPosition FindRecordById(uint32_t id);
    // The folder's first child, behind its thread record (0x40011 when the
    // folder has none).
    RecordPosition FindFirstChild(uint32_t folderId);
    // The parent id (and name) in the key at `position`; false when no record
    // is there.
    bool KeyAt(RecordPosition position, uint32_t& parentId, HFSPlusString* name = nullptr);
    // The record's bytes (its data, behind the key), copied.
    std::vector<uint8_t> RecordAt(RecordPosition position);
    std::vector<uint8_t> GetRecordById(uint32_t id);
    std::vector<uint8_t> GetRecordByName(const HFSPlusString& name, uint32_t parentId);
    uint32_t GetParentId(uint32_t id);
    HFSPlusString GetVolumeName();
    uint32_t GetPrivateDataFolderId();

    // Changes.
    void CreateFile(const HFSPlusString& name, uint32_t parentId);
    void CreateFolder(const HFSPlusString& name, uint32_t parentId);
    void CreateSymlink(const HFSPlusString& name, uint32_t parentId);
    void CreateHardLink(const HFSPlusString& newName, uint32_t newParentId, const HFSPlusString& sourceName,
                        uint32_t sourceParentId);
    void DeleteFile(const HFSPlusString& name, uint32_t parentId);
    void DeleteFolder(const HFSPlusString& name, uint32_t parentId);
    void Rename(const HFSPlusString& oldName, uint32_t oldParentId, const HFSPlusString& newName, uint32_t newParentId);
    uint32_t AllocateCatalogNodeId();

    void UpdateFolderRecord(uint32_t id, const FolderRecord& record);
    void UpdateFileRecord(uint32_t id, const FileRecord& record);
    void MarkDirty() override;
    void WriteOverflowExtents() override;

private:
    void RequireWritable();
    FolderRecord CopyFolderRecord(uint32_t folderId);
    // Commits the steps of a change made so far (the order of a catalog
    // change is explained where it is defined).
    void CommitStep();
    // The keys and record lengths an item's record and thread need, for
    // ReserveNodesFor.
    void ReserveItem(const HFSPlusString& name, uint32_t parentId, uint32_t size, bool folder, uint32_t id,
                     std::vector<std::vector<uint8_t>>& keys, std::vector<uint32_t>& lengths);
    // One item more in the folder and the volume header's counts.
    void CountItem(uint32_t parentId, bool folder);
    // The folder's record sorts before its children in the catalog.
    bool CountSortsFirst(uint32_t folderId);
    void InsertThread(uint32_t id, bool folder, const HFSPlusString& name, uint32_t parentId);
    // The folder's count (committed first when its record sorts behind the
    // folder's children), then the record and its thread.
    void InsertItem(const HFSPlusString& name, uint32_t parentId, const uint8_t* record, uint32_t size, bool folder,
                    uint32_t id);
    // The record, committed, then the thread, the folder's count and what
    // `afterRecord` removes of what the record named.
    void RemoveEntry(uint32_t id, const HFSPlusString& name, uint32_t parentId, bool folder,
                     const std::function<void()>& afterRecord = nullptr);
    void OverwriteFileRecord(RecordPosition position, const FileRecord& record);
    // One child more or fewer in the folder (a folder child also counts in
    // its folder count when the folder keeps one); its dates become now.
    void ChangeParent(uint32_t parentId, int delta, bool folderChild);
    void GatherForkExtents(const FileRecord& record, ExtentsDescriptorArray& data, ExtentsDescriptorArray& resource);
    void FreeFile(const FileRecord& record);
    void CreateItem(const HFSPlusString& name, uint32_t parentId, int what);
    FileRecord NewHardLinkRecord(uint32_t id, uint32_t inode, const FolderRecord& parent);
    bool PrivateDataFolderIs(uint32_t parentId);
    // The thread record of `id` names `name` in `parentId`.
    void ReplaceThread(uint32_t id, bool folder, const HFSPlusString& name, uint32_t parentId);
    std::vector<uint8_t> ThreadRecord(bool folder, const HFSPlusString& name, uint32_t parentId);

    ExtentsOverflowFile& extents_;
};

class AttributesFile : public SpecialFileWithBTree {
public:
    AttributesFile(HFSPlusDriver& driver, HFSPlusJournal* journal, HFSPlusVolumeHeader& header,
                   HFSPlusReplayItemsMap& replay, AllocationFile& allocation, ExtentsOverflowFile& extents,
                   uint8_t* cleanFlags, uint32_t nodeSize);

    struct AttributeNameAndTypePair {
        uint32_t recordType;
        std::u16string name;
    };
    RecordPosition FindAttribute(uint32_t fileId, uint32_t startBlock, const std::u16string& name);
    void ListAttributes(uint32_t fileId, std::vector<AttributeNameAndTypePair>& list);
    // An inline attribute's bytes (0x40011 when there is none of that name,
    // 0x4000D for another kind or more than 32768 bytes).
    std::vector<uint8_t> ReadInlineAttribute(uint32_t fileId, const std::u16string& name);
    // The 80-byte fork data of a fork attribute.
    ForkData GetAttributeForkData(uint32_t fileId, const std::u16string& name);
    // Completes the extents of a fork attribute (its first eight already in
    // `extents`) from its extents records; each record must continue the fork
    // exactly and add blocks (0x4000D).
    void ReadAttributeExtents(uint32_t fileId, const std::u16string& name, ExtentsDescriptorArray& extents);
    // Removes every attribute record of the file and frees its fork attributes' blocks.
    void RemoveAllAttributes(uint32_t fileId);
    void WriteOverflowExtents() override;

private:
    ExtentsOverflowFile& extents_;
};

// Makes the three tree files of a mount.  Each tree's node size comes from
// its header node, whose first bytes are the first sector of the tree's
// first extent (read through the journal's replay map); the tree then opens
// with it.  Lives only while the volume is mounted.
class SpecialFileWithBTreeFactory : public JournaledFileSystemObject {
public:
    SpecialFileWithBTreeFactory(HFSPlusDriver& driver, HFSPlusJournal* journal, HFSPlusReplayItemsMap& replay,
                                HFSPlusVolumeHeader& header);

    std::unique_ptr<ExtentsOverflowFile> CreateExtentsOverflowFile(AllocationFile& allocation, uint8_t* cleanFlags);
    std::unique_ptr<CatalogFile> CreateCatalogFile(AllocationFile& allocation, ExtentsOverflowFile& extents,
                                                   uint8_t* cleanFlags);
    // None when the volume header's attributes fork is empty.
    std::unique_ptr<AttributesFile> CreateAttributesFile(AllocationFile& allocation, ExtentsOverflowFile& extents,
                                                         uint8_t* cleanFlags);

    // The first `length` (up to 512) bytes of the first sector of `extent`:
    // 0x4000E without a buffer or length, 0x4000D for an empty extent,
    // 0x40001 when the sector cannot be read.
    void ReadTreeStart(uint8_t* buffer, uint32_t length, const ExtentDescriptor& extent);
    // The node size of a header node's first bytes: no backward link, kind
    // header, height 0, three records and a node size of 512 to 32768, a
    // power of two (0x4000D otherwise).  The forward link may name the
    // first map node of a large tree.
    static uint32_t ReadNodeSize(const uint8_t* buffer, uint32_t length);

    uint64_t GetSize() override;
    SectorArea GetArea(uint64_t offset) override;
    void Write(const void*, int64_t, uint32_t, uint32_t&) override;
    void Flush() override {}

private:
    uint32_t NodeSizeOf(const ForkData& fork);

    HFSPlusVolumeHeader& header_;
    SectorArea sector_;   // the sector ReadTreeStart reads
};

}  // namespace FsDriver::hfsplus
