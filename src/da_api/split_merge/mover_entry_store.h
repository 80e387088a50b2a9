// The objects a mover list examined, in the order they will be moved, with
// their states, the counts and byte totals that a split or merge plans with,
// and the grouping of hard links.  Directory paths are kept once each and
// entries refer to them by number.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace parter_operation {

enum MoverObjectKind : uint32_t {
    kObjectRegular = 1,
    kObjectCharDevice = 2,
    kObjectBlockDevice = 4,
    kObjectOther = 8,
    kObjectLink = 16,
    kObjectDirectory = 128,
};

enum MoverObjectFlag : uint32_t {
    kObjectInUse = 0x0001,
    kObjectExamined = 0x0020,
    kObjectSparse = 0x0200,
    kObjectCompressed = 0x0800,
    kObjectEncrypted = 0x4000,
};

enum MoverEntryState : int32_t {
    kEntryReady = 0,
    kEntryMoved = 1,
    kEntryReorderFailed = 4,
    kEntryLinkRefused = 5,
    kEntryNoMover = 6,
    kEntryNoRoom = 7,
    kEntrySourceFailed = 8,
    kEntryDestinationFailed = 9,
    kEntryInProgress = 11,
};

struct MoverObjectInfo {
    uint64_t neededSize = 0;
    uint64_t allocatedSize = 0;
    uint64_t fileId = 0;
    uint16_t linkCount = 0;
    uint32_t kind = kObjectRegular;
    uint32_t flags = 0;
};

struct MoverEntry {
    uint32_t sourceDirectory = 0;
    uint32_t destinationDirectory = 0;
    std::u16string name;
    MoverObjectInfo info;
    int32_t state = kEntryReady;
};

// The expanded form of an entry that the list moves.
struct MoverObjectRecord {
    std::u16string sourceDirectory;
    std::u16string name;
    std::u16string destinationDirectory;
    std::u16string destinationName;
    MoverObjectInfo info;
    int32_t state = kEntryReady;
};

// A filtered selection of a store's entries by kind and flag bits.
class ObjectsList {
public:
    virtual ~ObjectsList() = default;
    virtual void SetFilter(uint32_t mask) = 0;
    virtual uint32_t GetCount() const = 0;
    virtual bool GetDirectory(std::u16string& out, uint32_t index) const = 0;
    virtual bool GetName(std::u16string& out, uint32_t index) const = 0;
    virtual bool GetPath(std::u16string& out, uint32_t index) const = 0;
    // kind << 16 | flags; 0 for an index beyond the selection.
    virtual uint32_t GetKindAndFlags(uint32_t index) const = 0;
};

// The byte totals: allocated (A) and needed (N) sizes over every entry, the
// entries outside hard-link groups, the groups (each once), the linked
// entries without a file id, and the groups the list holds only in part.
enum MoverTotal : int {
    kTotalAll,
    kTotalPlain,
    kTotalGroups,
    kTotalNoId,
    kTotalPartial,
    kTotalCount,
};

class MoverEntryStore {
public:
    MoverEntryStore();
    ~MoverEntryStore();
    MoverEntryStore(const MoverEntryStore&) = delete;
    MoverEntryStore& operator=(const MoverEntryStore&) = delete;

    void AddEntry(const std::u16string& sourceDirectory, const std::u16string& name,
                  const std::u16string& destinationDirectory, const MoverObjectInfo& info, int32_t state);
    // The next entry in state 0 or 11 at or after the cursor, expanded; null
    // when none is left.  The record stays the store's.
    MoverObjectRecord* NextEntry();
    // Writes the record's state back to the entry under the cursor.
    void UpdateEntry(const MoverObjectRecord& record);

    const MoverEntry* EntryAt(uint32_t index) const;
    uint32_t EntryCount() const { return entryCount_; }
    const std::u16string& DirectoryPath(uint32_t number) const { return directories_[number]; }

    uint32_t SparseCount() const { return sparse_; }
    uint32_t LinkCount() const { return links_; }
    uint32_t EncryptedCount() const { return encrypted_; }
    uint32_t CompressedCount() const { return compressed_; }
    uint32_t InUseCount() const { return inUse_; }
    uint32_t NotMovedCount() const { return notMoved_; }
    uint32_t FinishedCount() const { return finished_; }

    uint64_t Allocated(MoverTotal which);
    uint64_t Needed(MoverTotal which);

    ObjectsList* GetObjectsList();

    // The directory key: MD5 of the path's UTF-16 units, its words XORed.
    static uint32_t DirectoryKey(const std::u16string& path);
    uint32_t InternDirectory(const std::u16string& path);

private:
    struct LinkGroup {
        uint16_t seen = 0;
        uint16_t links = 0;
    };
    void PrepareTotals();
    bool GroupComplete(uint64_t fileId) const;
    MoverEntry* MutableEntryAt(uint32_t index);

    std::unique_ptr<MoverObjectRecord> current_;
    std::unique_ptr<ObjectsList> objectsList_;
    std::map<uint64_t, LinkGroup> groups_;
    // Keys may collide: each key lists the numbers of its paths, and the
    // texts decide.
    std::multimap<uint32_t, uint32_t> directoryIndex_;
    std::vector<std::u16string> directories_;
    std::vector<MoverEntry> regular_, compressedEntries_, linkCandidates_, directoryEntries_;
    uint32_t sparse_ = 0, links_ = 0, encrypted_ = 0, compressed_ = 0, inUse_ = 0;
    bool dirty_ = false;
    uint32_t notMoved_ = 0, finished_ = 0, entryCount_ = 0;
    uint64_t allocated_[kTotalCount] = {};
    uint64_t needed_[kTotalCount] = {};
    uint32_t cursor_ = 0;
};

}  // namespace parter_operation
