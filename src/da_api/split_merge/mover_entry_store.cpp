/*
 * Keeps the objects of a split or merge in four ordered parts and hands them out one at a time.
 * AddEntry files an object in its part, interns its directories and updates the counts and running
 * totals, while the sorting of hard links and the group totals wait for PrepareTotals. NextEntry
 * settles that order, then rests its cursor on an entry still to be moved. UpdateEntry writes to
 * that same cursor position, so it belongs after NextEntry. The objects list is a filtered view
 * that holds indexes into the joined parts.
 */
#include "da_api/split_merge/mover_entry_store.h"

#include <algorithm>

#include "common/md5.h"

namespace parter_operation {

namespace {

// States 2 to 10 count as left behind; 0 (ready), 1 (moved) and 11 (in progress) do not.
bool NotMoved(int32_t state) { return state >= 2 && state <= 10; }
// States 2 and 10 are not moved yet not finished either, so the two counts can differ.
bool Finished(int32_t state) { return state == 1 || (state >= 3 && state <= 9); }

// Sizes come from damaged volumes too: totals stop at the top, never wrap.
void AddSaturating(uint64_t& total, uint64_t value) { total = value > ~total ? ~uint64_t(0) : total + value; }

// Holds store indexes, not copies. The store owns this view, so the reference lives as long as the
// view does.
class MoverContainerObjectsList : public ObjectsList {
public:
    explicit MoverContainerObjectsList(const MoverEntryStore& store) : store_(store) {}

    void SetFilter(uint32_t mask) override {
        // An unchanged mask keeps the selection without a new pass. The starting mask 0 matches no
        // entry, which agrees with the empty selection.
        if (mask == mask_) return;
        mask_ = mask;
        selection_.clear();
        for (uint32_t i = 0; i < store_.EntryCount(); ++i) {
            const MoverEntry* entry = store_.EntryAt(i);
            // Mask 0x10200 and a regular file with flags 0x0220 leave 0x10200, a kind bit and a
            // flag bit, so the file is selected. Without its sparse flag only 0x10000 remains and
            // the file is passed over.
            const uint32_t bits = mask & (entry->info.kind << 16 | entry->info.flags);
            // Kinds 2, 4, 8 and 16 select by their kind bit alone; files and
            // directories need their kind bit and a flag bit of the mask.
            if (((bits & 0xFFFF) != 0 && bits > 0xFFFF) || (bits & 0x1E0000) != 0) selection_.push_back(i);
        }
    }
    uint32_t GetCount() const override { return uint32_t(selection_.size()); }
    bool GetDirectory(std::u16string& out, uint32_t index) const override {
        const MoverEntry* entry = Selected(index);
        if (!entry) return false;
        out = store_.DirectoryPath(entry->sourceDirectory);
        return true;
    }
    bool GetName(std::u16string& out, uint32_t index) const override {
        const MoverEntry* entry = Selected(index);
        if (!entry) return false;
        out = entry->name;
        return true;
    }
    bool GetPath(std::u16string& out, uint32_t index) const override {
        const MoverEntry* entry = Selected(index);
        if (!entry) return false;
        // No separator is put between the two, so the stored directory path has to end in one.
        out = store_.DirectoryPath(entry->sourceDirectory) + entry->name;
        return true;
    }
    uint32_t GetKindAndFlags(uint32_t index) const override {
        const MoverEntry* entry = Selected(index);
        return entry ? (entry->info.kind << 16 | entry->info.flags) : 0;
    }

private:
    // Turns a position in the selection into a store index. Null beyond the end makes the getters
    // return false or 0.
    const MoverEntry* Selected(uint32_t index) const {
        return index < selection_.size() ? store_.EntryAt(selection_[index]) : nullptr;
    }
    const MoverEntryStore& store_;
    uint32_t mask_ = 0;
    std::vector<uint32_t> selection_;
};

}  // namespace

MoverEntryStore::MoverEntryStore() = default;
MoverEntryStore::~MoverEntryStore() = default;

uint32_t MoverEntryStore::DirectoryKey(const std::u16string& path) {
    return Common::Md5NameHash(path.data(), path.size());
}

// The number is the position in directories_, which only grows, so numbers held by entries stay
// good.
uint32_t MoverEntryStore::InternDirectory(const std::u16string& path) {
    const uint32_t key = DirectoryKey(path);
    auto [first, last] = directoryIndex_.equal_range(key);
    for (auto it = first; it != last; ++it)
        if (directories_[it->second] == path) return it->second;
    const uint32_t number = uint32_t(directories_.size());
    directories_.push_back(path);
    directoryIndex_.emplace(key, number);
    return number;
}

void MoverEntryStore::AddEntry(const std::u16string& sourceDirectory, const std::u16string& name,
                               const std::u16string& destinationDirectory, const MoverObjectInfo& info,
                               int32_t state) {
    // A link count of 0 lands here too, not just counts above 1. These sizes also enter the plain
    // total below, because an entry without a file id cannot join a group.
    if (info.linkCount != 1 && info.fileId == 0) {
        AddSaturating(allocated_[kTotalNoId], info.allocatedSize);
        AddSaturating(needed_[kTotalNoId], info.neededSize);
    }
    const bool candidate = info.linkCount != 1 && info.fileId != 0;
    // The order of the tests decides: a directory stays with the directories even when linked, and
    // a compressed file with several names goes to the link candidates.
    std::vector<MoverEntry>& target = info.kind == kObjectDirectory ? directoryEntries_
                                      : candidate                   ? linkCandidates_
                                      : (info.flags & kObjectCompressed) ? compressedEntries_
                                                                         : regular_;
    MoverEntry entry;
    entry.destinationDirectory = InternDirectory(destinationDirectory);
    entry.sourceDirectory = InternDirectory(sourceDirectory);
    entry.name = name;
    entry.info = info;
    entry.state = state;
    target.push_back(std::move(entry));

    if (info.kind == kObjectLink) ++links_;
    if (info.flags & kObjectSparse) ++sparse_;
    if (info.flags & kObjectCompressed) ++compressed_;
    if (info.flags & kObjectEncrypted) ++encrypted_;
    if (info.flags & kObjectInUse) ++inUse_;
    if (candidate) {
        // The first name seen fixes the group's link count; later names only raise seen.
        auto found = groups_.find(info.fileId);
        if (found != groups_.end()) ++found->second.seen;
        else groups_[info.fileId] = LinkGroup{1, info.linkCount};
    } else {
        AddSaturating(allocated_[kTotalPlain], info.allocatedSize);
        AddSaturating(needed_[kTotalPlain], info.neededSize);
    }
    AddSaturating(allocated_[kTotalAll], info.allocatedSize);
    AddSaturating(needed_[kTotalAll], info.neededSize);
    if (NotMoved(state)) ++notMoved_;
    ++entryCount_;
    dirty_ = true;
}

// The index runs through the parts in this order, directories last. With 2 compressed and 3
// regular entries, index 4 becomes 2 after the first part and finds the third regular entry. This
// order is also the order of moving.
MoverEntry* MoverEntryStore::MutableEntryAt(uint32_t index) {
    for (std::vector<MoverEntry>* part : {&compressedEntries_, &regular_, &linkCandidates_, &directoryEntries_}) {
        if (index < part->size()) return &(*part)[index];
        index -= uint32_t(part->size());
    }
    return nullptr;
}

const MoverEntry* MoverEntryStore::EntryAt(uint32_t index) const {
    // The lookup changes nothing; the cast lets both forms share one part order.
    return const_cast<MoverEntryStore*>(this)->MutableEntryAt(index);
}

MoverObjectRecord* MoverEntryStore::NextEntry() {
    // Has to precede the cursor's use: sorting the link candidates changes which entry an index
    // means.
    PrepareTotals();
    for (; cursor_ < entryCount_; ++cursor_) {
        const MoverEntry* entry = EntryAt(cursor_);
        // The cursor stays on the entry it returns, so the same entry comes back until UpdateEntry
        // gives it another state.
        if (entry->state != kEntryReady && entry->state != kEntryInProgress) continue;
        auto record = std::make_unique<MoverObjectRecord>();
        record->sourceDirectory = directories_[entry->sourceDirectory];
        record->name = entry->name;
        record->destinationDirectory = directories_[entry->destinationDirectory];
        record->destinationName = entry->name;
        record->info = entry->info;
        record->state = entry->state;
        // Frees the record of the call before, so a pointer to that one must no longer be used.
        current_ = std::move(record);
        return current_.get();
    }
    return nullptr;
}

void MoverEntryStore::UpdateEntry(const MoverObjectRecord& record) {
    MoverEntry* entry = MutableEntryAt(cursor_);
    if (!entry) return;
    // Each count changes by the difference between new and old state: going from 11 to 6 raises
    // both, from 11 to 1 only finished_.
    notMoved_ = notMoved_ + (NotMoved(record.state) ? 1 : 0) - (NotMoved(entry->state) ? 1 : 0);
    finished_ = finished_ + (Finished(record.state) ? 1 : 0) - (Finished(entry->state) ? 1 : 0);
    entry->state = record.state;
}

bool MoverEntryStore::GroupComplete(uint64_t fileId) const {
    auto found = groups_.find(fileId);
    return found != groups_.end() && found->second.seen == found->second.links;
}

void MoverEntryStore::PrepareTotals() {
    if (!dirty_) return;
    // Only these two are rebuilt here; the others are running sums from AddEntry and must keep
    // their values.
    for (MoverTotal which : {kTotalGroups, kTotalPartial}) allocated_[which] = needed_[which] = 0;
    // Brings the names of one file together, complete groups first. Being stable, the sort leaves
    // names of one file in the order they were added.
    std::stable_sort(linkCandidates_.begin(), linkCandidates_.end(), [this](const MoverEntry& a, const MoverEntry& b) {
        const bool completeA = GroupComplete(a.info.fileId), completeB = GroupComplete(b.info.fileId);
        if (completeA != completeB) return completeA;
        return a.info.fileId < b.info.fileId;
    });
    // Counts each group by its first entry, then jumps over its other names. With 3 of 3 names of
    // file 7 and 1 of 2 of file 5, i goes 0, 3, 4; both files enter the group total and only file
    // 5 the partial one.
    for (size_t i = 0; i < linkCandidates_.size();) {
        const MoverEntry& entry = linkCandidates_[i];
        AddSaturating(allocated_[kTotalGroups], entry.info.allocatedSize);
        AddSaturating(needed_[kTotalGroups], entry.info.neededSize);
        if (!GroupComplete(entry.info.fileId)) {
            AddSaturating(allocated_[kTotalPartial], entry.info.allocatedSize);
            AddSaturating(needed_[kTotalPartial], entry.info.neededSize);
        }
        const uint16_t seen = groups_[entry.info.fileId].seen;
        // A step of at least 1 keeps the loop moving even when seen is 0.
        i += seen == 0 ? 1 : seen;
    }
    dirty_ = false;
}

uint64_t MoverEntryStore::Allocated(MoverTotal which) {
    // The other totals are current after every AddEntry and need no preparation.
    if (which == kTotalGroups || which == kTotalPartial) PrepareTotals();
    return allocated_[which];
}

uint64_t MoverEntryStore::Needed(MoverTotal which) {
    if (which == kTotalGroups || which == kTotalPartial) PrepareTotals();
    return needed_[which];
}

ObjectsList* MoverEntryStore::GetObjectsList() {
    // One view per store, made on first use, so all callers share its filter.
    if (!objectsList_) objectsList_ = std::make_unique<MoverContainerObjectsList>(*this);
    return objectsList_.get();
}

}  // namespace parter_operation
