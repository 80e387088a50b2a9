// The mover list of a split or merge: walks the source tree from the chosen
// paths (or the whole root), examines every object into an entry store, and
// then moves the objects one small step per Execute call, each through a
// mover of its kind.  It reports through its status word and the entries'
// states; nothing throws.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "da_api/split_merge/mover_entry_store.h"
#include "da_api/split_merge/movers.h"
#include "da_api/split_merge/partition_mounter.h"

namespace parter_operation {

// The flags the operation sets before Prepare.
struct MoverListFlags {
    uint8_t sizeByMaximum = 0;
    uint8_t hardLinks = 0;
    uint8_t copySecurity = 0;
};

// One pass over one set of objects: examination, counts, sizes, stepping.
class SimpleMoverList {
public:
    SimpleMoverList(Mounter& source, Mounter& destination, const MoverListFlags* flags);
    virtual ~SimpleMoverList();

    uint32_t GetSparseCount() const { return store_.SparseCount(); }
    uint32_t GetLinkCount() const { return store_.LinkCount(); }
    uint32_t GetEncryptedCount() const { return store_.EncryptedCount(); }
    uint32_t GetCompressedCount() const { return store_.CompressedCount(); }
    uint32_t GetInUseCount() const { return store_.InUseCount(); }
    ObjectsList* GetObjectsList() { return store_.GetObjectsList(); }
    uint32_t GetNotMovedCount() const { return store_.NotMovedCount(); }
    uint32_t GetFinishedCount() const { return store_.FinishedCount(); }
    uint32_t GetEntryCount() const { return store_.EntryCount(); }
    uint64_t GetExaminedAllocated() const { return examinedAllocated_; }
    virtual uint64_t GetWriteSize() = 0;
    virtual uint64_t GetNeededSize() = 0;
    uint64_t GetDoneBytes() const;
    virtual uint64_t GetExtraAllocated() = 0;
    virtual uint64_t GetExtraNeeded() = 0;
    bool GetCopySecurity() const { return flags_ && flags_->copySecurity; }
    bool GetSizeByMaximum() const { return !flags_ || flags_->sizeByMaximum; }

    void AddObject(const std::u16string& sourceDirectory, const std::u16string& name,
                   const std::u16string& destinationDirectory, const std::u16string& destinationName);
    // One step of the current (or next) mover; false when nothing is left.
    bool Step();
    // The run stops with the current mover waiting for room: the mover
    // gives up its object, which stays where it was.
    void GiveUpWaiting();
    uint32_t ListStatus() const { return listStatus_; }
    bool More() const { return more_; }
    const MoverEntryStore& Store() const { return store_; }

protected:
    virtual std::unique_ptr<MoverObjectBase> CreateMover(const MoverObjectRecord& record) = 0;
    uint64_t Total(MoverTotal which, bool needed) {
        return needed ? store_.Needed(which) : store_.Allocated(which);
    }
    // The bytes of the entries outside link groups plus each group once.
    uint64_t PlainAndGroups(bool needed);

    Mounter& source_;
    Mounter& destination_;

private:
    MoverObjectBase* NextMover();
    void ReportStep(MoverObjectBase& mover);

    const MoverListFlags* flags_;
    MoverEntryStore store_;
    MoverObjectRecord* record_ = nullptr;
    std::unique_ptr<MoverObjectBase> mover_;
    bool more_ = true;
    uint32_t listStatus_ = 0;
    uint64_t doneBytes_ = 0;
    uint64_t currentProgress_ = 0;
    uint64_t examinedAllocated_ = 0;
    bool sourceIsOurs_;
};

class SimpleMoverListWithHardLink : public SimpleMoverList {
public:
    using SimpleMoverList::SimpleMoverList;
    uint64_t GetWriteSize() override;
    uint64_t GetNeededSize() override;
    uint64_t GetExtraAllocated() override;
    uint64_t GetExtraNeeded() override;

protected:
    std::unique_ptr<MoverObjectBase> CreateMover(const MoverObjectRecord& record) override;

private:
    std::map<uint64_t, std::u16string> firstLinks_;
};

class SimpleMoverListWithoutHardLink : public SimpleMoverList {
public:
    using SimpleMoverList::SimpleMoverList;
    uint64_t GetWriteSize() override;
    uint64_t GetNeededSize() override;
    uint64_t GetExtraAllocated() override;
    uint64_t GetExtraNeeded() override;

protected:
    std::unique_ptr<MoverObjectBase> CreateMover(const MoverObjectRecord& record) override;
};

class MoverListImpl : public virtual Mover {
public:
    // Folders nested deeper than this count as unreadable.
    static constexpr size_t kMaxDepth = 512;

    MoverListImpl(Mounter& source, Mounter& destination);
    ~MoverListImpl() override;

    double GetReservePercent() override { return 3.0; }
    void SetReservePercent(double) override {}
    bool Prepare() override;
    bool Execute() override;
    uint64_t GetTotal() override { return list_ ? list_->GetWriteSize() >> 9 : 0; }
    uint64_t GetDone() override { return list_ ? list_->GetDoneBytes() >> 9 : 0; }

    void AddPath(const std::u16string& path) { paths_.push_back(path); }
    void AddExcludedPath(const std::u16string& path) { excluded_.push_back(path); }
    uint32_t GetStatus() const { return status_; }
    void SetStatus(uint32_t status) { status_ = status; }
    virtual bool MovesWholeRoot() const { return false; }
    void SetTargetDirectory(const std::u16string& path) { target_ = path; }
    // What the next Prepare walks (it empties both lists), and the target.
    const std::vector<std::u16string>& GetPaths() const { return paths_; }
    const std::vector<std::u16string>& GetExcludedPaths() const { return excluded_; }
    const std::u16string& GetTargetDirectory() const { return target_; }
    // Objects the last Prepare found but could not list: a folder or entry
    // that cannot be opened, a folder whose listing stopped on an error, a
    // folder already on its own path, a folder nested too deep.  What they
    // hold stays behind on the source, and the run ends with status 7.
    uint32_t GetSkippedCount() const { return skipped_; }
    // Their paths (relative to the source root, the first kMaxSkippedPaths).
    const std::vector<std::u16string>& GetSkippedPaths() const { return skippedPaths_; }
    static constexpr size_t kMaxSkippedPaths = 256;
    // Whether a path (separator-terminated, from the source root) is one
    // the list leaves where it is.
    bool IsExcluded(const std::u16string& path) const { return Excluded(path); }
    // Names a folder found unreadable after the walk (it counts as skipped).
    void AddSkippedPath(const std::u16string& path) { Skip(path); }
    void ReloadList();
    void UmountAll();
    // The moves stop here: an object waiting for room is given up.
    void GiveUpWaiting();

    MoverListFlags flags;
    SimpleMoverList* List() { return list_.get(); }

private:
    void FillRecursivelyRoot();
    void FillRecursively(const std::u16string& path, const std::u16string& destination);
    bool Excluded(const std::u16string& path) const;
    void Skip(const std::u16string& path);

    uint32_t status_ = 1;
    std::unique_ptr<SimpleMoverList> list_;
    Mounter& source_;
    Mounter& destination_;
    std::vector<std::u16string> paths_;
    std::vector<std::u16string> excluded_;
    std::u16string target_;
    uint32_t skipped_ = 0;
    std::vector<std::u16string> skippedPaths_;
};

}  // namespace parter_operation
