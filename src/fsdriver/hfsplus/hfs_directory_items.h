// The children of one folder in catalog key order, checked against the
// folder's valence as the walk goes: the folder and its item count, and the
// iterator that positions on a child by index or by name.
#pragma once

#include <cstdint>

#include "fsdriver/hfsplus/hfs_btree.h"
#include "fsdriver/hfsplus/hfs_names.h"

namespace FsDriver::hfsplus {

class HFSPlusMetadata;

class HFSPlusAbstractDirectoryContent {
public:
    virtual ~HFSPlusAbstractDirectoryContent() = default;
    virtual uint32_t GetItemCount() = 0;
    virtual uint32_t GetFolderId() = 0;
};

// A folder of the catalog; its item count is the folder record's valence,
// read anew at every call.
class HFSPlusDirectoryContent : public HFSPlusAbstractDirectoryContent {
public:
    HFSPlusDirectoryContent(HFSPlusMetadata& metadata, uint32_t folderId) : metadata_(&metadata), folderId_(folderId) {}
    uint32_t GetItemCount() override;
    uint32_t GetFolderId() override { return folderId_; }

private:
    HFSPlusMetadata* metadata_;
    uint32_t folderId_;
};

class HFSPlusDirectoryItemsBaseIterator {
public:
    static constexpr uint32_t kNoItem = 0xFFFFFFFF;

    // The end iterator of a folder.
    explicit HFSPlusDirectoryItemsBaseIterator(uint32_t folderId) : folderId_(folderId) {}

    uint32_t FolderId() const { return folderId_; }
    uint32_t CurrentItemId() const { return currentId_; }
    RecordPosition Position() const { return position_; }

    // 0x4000D when the two belong to different folders.
    bool operator==(const HFSPlusDirectoryItemsBaseIterator& other) const;
    bool operator!=(const HFSPlusDirectoryItemsBaseIterator& other) const { return !(*this == other); }

protected:
    uint32_t folderId_;
    uint32_t currentId_ = kNoItem;
    RecordPosition position_{};
};

class HFSPlusDirectoryItemsIterator : public HFSPlusDirectoryItemsBaseIterator {
public:
    // On the child with that index (0 the first); at the end for an empty
    // folder, and for index 0 of a folder that counts children it does not
    // hold; 0x4000D for an index beyond the valence.
    static HFSPlusDirectoryItemsIterator BeginAt(HFSPlusMetadata& metadata, HFSPlusAbstractDirectoryContent& content,
                                                 uint32_t index);
    // On the child of that name; 0x40011 when it is missing or the folder is empty.
    static HFSPlusDirectoryItemsIterator FindChild(HFSPlusMetadata& metadata, HFSPlusAbstractDirectoryContent& content,
                                                   const HFSPlusString& name);

    // To the next child, or to the end after the last (the last by the
    // valence, or the folder's last record when the valence counts more);
    // nothing at the end.
    void Advance();
    // The current child's folder or file record, copied.
    std::vector<uint8_t> CurrentRecord();
    HFSPlusString CurrentKeyName();
    const HFSPlusString& CurrentName() const { return name_; }
    uint32_t Index() const { return index_; }
    bool IsAtLastChild();

private:
    HFSPlusDirectoryItemsIterator(HFSPlusMetadata& metadata, HFSPlusAbstractDirectoryContent& content);
    void RequireFolder();
    void EndHere();
    RecordPosition NextChild(RecordPosition position);
    // Takes the id and name of the folder or file record at the position.
    void ReadCurrent();
    // The record at the position, which must be the current item's.
    std::vector<uint8_t> CheckedRecord();

    HFSPlusMetadata* metadata_;
    HFSPlusAbstractDirectoryContent* content_;
    uint32_t index_ = 0;
    HFSPlusString name_;
};

}  // namespace FsDriver::hfsplus
