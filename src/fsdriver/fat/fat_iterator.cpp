// Walking the visible entries of a FAT directory and answering the
// per-entry queries from the entry bytes.
#define WZT_SOURCE_ID 0x00F50206

#include "file/file_object.h"
#include "fsdriver/fat/fat_directory.h"
#include "fsdriver/fat/fat_time.h"

namespace FsDriver::Fat {

// Steps through a directory's slots by index and answers each query by reading the current entry
// again through the directory, so little besides the index is stored. A negative index means no
// entry, and the getters then return null, zero or another fixed answer. Next() moves to a visible
// entry and drops the cached names; LookUpNames() fills them on the first name query at that
// position.
FATIterator::FATIterator(FATDirectory& directory, int32_t index) : directory_(&directory), index_(index) {}

const DirEntry* FATIterator::Entry() { return index_ < 0 ? nullptr : directory_->EntryAt(uint32_t(index_)); }

bool FATIterator::Next() {
    shortName_.clear();
    name_.clear();
    nameState_ = NameState::kUnknown;
    if (index_ == kPastEnd) return false;
    for (uint32_t i = uint32_t(index_ + 1); i < directory_->EntryCount(); ++i) {
        const DirEntry* entry = directory_->EntryAt(i);
        // A first byte of 0 ends the directory even when EntryCount() leaves more slots; an entry
        // that cannot be had ends the walk too.
        if (!entry || entry->name[0] == kEntryEnd) break;
        if (directory_->IsVisibleEntry(*entry)) {
            index_ = int32_t(i);
            return true;
        }
    }
    // From here on each further call returns false at once.
    index_ = kPastEnd;
    return false;
}

void FATIterator::LookUpNames() {
    if (nameState_ != NameState::kUnknown) return;
    if (directory_->GetLongName(name_, uint32_t(index_)) != 0) {
        nameState_ = NameState::kLongName;
    } else {
        // Dereferences Entry() unchecked, so callers must have found an entry first.
        name_ = ShortNameToDisplay(*Entry());
        nameState_ = NameState::kNoLongName;
    }
}

file_identifier* FATIterator::GetIdentifier() {
    const DirEntry* entry = Entry();
    if (!entry) return nullptr;
    // GetName() runs for directories only, so a file's identifier costs no long-name lookup.
    const bool isDirectory = entry->attributes & kAttrDirectory;
    return new the_identifier(isDirectory ? GetName() : u"", entry->name, 11);
}

// The pointer refers to name_ and holds only until Next() clears it.
const char16_t* FATIterator::GetName() {
    if (!Entry()) return nullptr;
    LookUpNames();
    return name_.c_str();
}

const char16_t* FATIterator::GetShortName() {
    const DirEntry* entry = Entry();
    if (!entry) return nullptr;
    LookUpNames();
    // Null means there is no separate short name: GetName() already returns the short form then.
    if (nameState_ != NameState::kLongName) return nullptr;
    if (shortName_.empty()) shortName_ = ShortNameToDisplay(*entry);
    return shortName_.c_str();
}

uint64_t FATIterator::GetSize() {
    const DirEntry* entry = Entry();
    return entry ? uint32_t(entry->size) : 0;
}

uint64_t FATIterator::GetAllocatedSize() {
    const DirEntry* entry = Entry();
    if (!entry) return 0;
    FATDriver& fat = directory_->Fat();
    const uint64_t clusterBytes = fat.BytesPerCluster();
    // A file's figure is its size rounded up to whole clusters, without reading the chain: 5000
    // bytes with 4096-byte clusters give 8192.
    if (!(entry->attributes & kAttrDirectory))
        return (uint64_t(uint32_t(entry->size)) + clusterBytes - 1) / clusterBytes * clusterBytes;
    // The walk stops after as many clusters as the volume has: a cyclic
    // chain answers what was counted up to there.
    uint64_t clusters = 0;
    ClusterRun run;
    run.next = directory_->FirstClusterOf(*entry);
    while (clusters < fat.ClusterCount() && fat.Handler().NextRun(run)) clusters += run.end - run.first;
    // The last run can carry the sum past the cluster count, hence the cap.
    return std::min<uint64_t>(clusters, fat.ClusterCount()) * clusterBytes;
}

uint32_t FATIterator::GetKind() {
    const DirEntry* entry = Entry();
    return entry && (entry->attributes & kAttrDirectory) ? kEntryKindDirectory : kEntryKindFile;
}

int64_t FATIterator::GetWriteTime() {
    const DirEntry* entry = Entry();
    return entry ? FatDateTimeToMilliseconds(entry->writeDate, entry->writeTime, 0) : 0;
}

int64_t FATIterator::GetCreationTime() {
    const DirEntry* entry = Entry();
    return entry ? FatDateTimeToMilliseconds(entry->creationDate, entry->creationTime, entry->creationTenths) : 0;
}

// The entry stores only a date for the last access, so the time of day is passed as 0.
int64_t FATIterator::GetAccessTime() {
    const DirEntry* entry = Entry();
    return entry ? FatDateTimeToMilliseconds(entry->accessDate, 0, 0) : 0;
}

bool FATIterator::IsHidden() {
    const DirEntry* entry = Entry();
    return !entry || (entry->attributes & kAttrHidden);
}

uint64_t FATIterator::GetFileId() {
    return Entry() ? directory_->EntryByteOffset(uint32_t(index_)) : 0;
}

// Attributes fill one byte, so 0xFFFFFFFF cannot be mistaken for a real set.
uint32_t FATIterator::GetAttributes() {
    const DirEntry* entry = Entry();
    return entry ? entry->attributes : 0xFFFFFFFF;
}

}  // namespace FsDriver::Fat
