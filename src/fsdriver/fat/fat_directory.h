// One FAT directory held in memory as cached runs, its entry-level
// operations (adding, removing and renaming entries with their long names)
// and the iterator over its visible entries.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "fsdriver/fat/fat_driver.h"
#include "fsdriver/fat/fat_names.h"
#include "fsdriver/objects.h"

namespace FsDriver::Fat {

class FATFile;

class FATDirectory : public DirectoryObject {
public:
    FATDirectory(FATDriver& driver, uint32_t id);
    ~FATDirectory() override;

    FATDriver& Fat() const { return fat_; }

    std::unique_ptr<IteratorObject> OpenIteratorAtIdentifier(const void* identifierBytes) override;
    std::unique_ptr<IteratorObject> OpenIteratorAtName(const std::u16string& name) override;
    std::unique_ptr<IteratorObject> OpenIterator() override;
    uint32_t GetSubdirectoryId(const std::u16string& name) override;
    FileObject* OpenFileByIdentifier(const void* identifierBytes) override;
    FileObject* OpenFileAtIterator(IteratorObject& iterator) override;
    FileObject* OpenFile(const std::u16string& name) override;
    FileObject* CreateFile(const std::u16string& name) override;
    void DeleteFile(const std::u16string& name) override;
    void RemoveDirectory(const std::u16string& name) override;
    void CreateDirectory(const std::u16string& name) override;
    void Rename(const std::u16string& name, DirectoryObject& target, const std::u16string& newName) override;
    void CreateHardLink(const std::u16string&, DirectoryObject&, const std::u16string&) override;
    void CreateSymbolicLink(const std::u16string&, const std::u16string&) override;
    void SetAttributes(const std::u16string& name, uint32_t attributes) override;
    void SetShortName(const std::u16string& name, const std::u16string& shortName) override;

    // ---- entries ---------------------------------------------------------------
    uint32_t EntryCount() const { return entryCount_; }
    DirEntry* EntryAt(uint32_t index);
    void MarkEntriesDirty(uint32_t first, uint32_t last);
    void MarkEntryDirty(uint32_t index) { MarkEntriesDirty(index, index); }
    void BeginChange();
    uint32_t FirstClusterOf(const DirEntry& entry) const;
    bool IsVisibleEntry(const DirEntry& entry) const;
    uint32_t FindShortEntry(const ShortName& name);
    uint32_t FindEntry(const std::u16string& name);
    FATFile* GetFile(uint32_t index);
    void RenumberOpenFile(uint32_t oldIndex, uint32_t newIndex);
    void ForgetFile(uint32_t index, const FATFile* file) {
        auto found = openFiles_.find(index);
        if (found != openFiles_.end() && found->second == file) openFiles_.erase(found);
    }
    bool HasOpenFile(uint32_t index) const { return openFiles_.count(index) != 0; }
    // Byte offset of an entry from the volume start.
    uint64_t EntryByteOffset(uint32_t index) const;

    uint32_t GetLongName(std::u16string& out, uint32_t index);
    bool TryNumericTail(ShortNameCandidate& candidate, size_t position, int64_t skip);
    ShortNameCandidate MakeUniqueShortName(const std::u16string& longName, int64_t skip);
    uint32_t CreateEntry(const std::u16string& name, int64_t skip);
    uint32_t AddEntries(const DirEntry* entries, uint32_t count);
    // Where `count` entries side by side would go: the first run of free
    // slots, else the end (which a folder of clusters grows to take); a
    // root of fixed size without the room raises 0x4000A.
    uint32_t FindSlots(uint32_t count, bool& atEndMarker);
    // The entries a name takes: its long-name entries and the short one
    // (0x4000A for a name no entry can hold).
    uint32_t EntriesFor(const std::u16string& name);
    void RemoveEntryAt(uint32_t index);
    // Removes an entry, writes the directory, then frees the entry's runs.
    void RemoveEntry(uint32_t index, const std::vector<ClusterRun>& runs);
    void DetachEntry(DirEntry& saved, uint32_t index);
    void SetShortNameAt(uint32_t first, uint32_t index, const ShortName& name);

    // The root's volume label entry, if any, into `label` (11 bytes).
    void FindLabel(uint8_t label[11]);
    void MakeFilesFirst(const char16_t* name1, const char16_t* name2);

private:
    FATDriver& fat_;
    std::map<uint32_t, FATFile*> openFiles_;
    std::vector<CacheBlockRef> runs_;
    uint32_t entryCount_ = 0;
    uint32_t entriesPerRun_ = 0;
    uint32_t lastCluster_ = 0;
};

class FATIterator : public IteratorObject {
public:
    static constexpr int32_t kBeforeFirst = -1;
    static constexpr int32_t kPastEnd = -2;

    FATIterator(FATDirectory& directory, int32_t index);

    bool Next() override;
    file_identifier* GetIdentifier() override;
    const char16_t* GetName() override;
    uint64_t GetSize() override;
    uint64_t GetAllocatedSize() override;
    uint32_t GetKind() override;
    int64_t GetWriteTime() override;
    int64_t GetCreationTime() override;
    int64_t GetAccessTime() override;
    bool IsHidden() override;
    uint64_t GetFileId() override;
    const char16_t* GetShortName() override;
    uint32_t GetAttributes() override;
    DirectoryObject* Directory() override { return directory_.Get(); }

    int32_t Index() const { return index_; }

private:
    const DirEntry* Entry();
    void LookUpNames();

    ReferencePtr<FATDirectory> directory_;
    int32_t index_;
    std::u16string shortName_;
    std::u16string name_;
    enum class NameState { kUnknown, kNoLongName, kLongName } nameState_ = NameState::kUnknown;
};

}  // namespace FsDriver::Fat
