// FAT directories: loading a directory's runs, lookups, and the directory
// operations (create, delete, rename, attributes, short names).
#define WZT_SOURCE_ID 0x00F50204

#include "fsdriver/fat/fat_directory.h"

#include <cstring>

#include "common/convert.h"
#include "fsdriver/fat/fat_file.h"
#include "fsdriver/fat/fat_time.h"

namespace FsDriver::Fat {

namespace {

// Names are compared as 11 raw bytes, so the padding with spaces is part of the value.
const uint8_t kDotName[11] = {'.', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' '};
const uint8_t kDotDotName[11] = {'.', '.', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' '};

// The volume bit must be clear as well, because entries carrying it are labels or long-name parts.
bool IsDirectoryEntry(const DirEntry& entry) { return (entry.attributes & (kAttrDirectory | kAttrVolume)) == kAttrDirectory; }

// Splits the number over two fields: 0x00012345 is stored as low 0x2345 and high 0x0001.
void SetFirstCluster(DirEntry& entry, uint32_t cluster) {
    entry.clusterLow = uint16_t(cluster & 0xFFFF);
    entry.clusterHigh = uint16_t(cluster >> 16);
}

}  // namespace

// Builds one cached run for each cluster, or a single run for a root of fixed size, so that
// EntryAt can find an entry by division alone. `id` is the first cluster, with 0 standing for the
// root.
FATDirectory::FATDirectory(FATDriver& driver, uint32_t id) : DirectoryObject(driver, id), fat_(driver) {
    const uint32_t sectorSize = fat_.SectorSize();
    // No root cluster means a root of fixed size that lies directly before the data area. With
    // data from sector 100 and 32 root sectors, it starts at sector 68 and, with 512-byte sectors,
    // holds 16 * 32 = 512 entries.
    if (id == 0 && fat_.RootCluster() == 0) {
        const uint32_t sectors = fat_.RootDirectorySectors();
        runs_.push_back(fat_.GetBlocks(fat_.FirstDataSector() - sectors, sectors));
        entriesPerRun_ = entryCount_ = sectorSize / 32 * sectors;
        // 0 says that there is no chain to extend; FindSlots relies on it to refuse growth.
        lastCluster_ = 0;
        return;
    }
    // With 512-byte sectors and 8 sectors in a cluster, a run holds 16 * 8 = 128 entries.
    entriesPerRun_ = sectorSize / 32 * fat_.SectorsPerCluster();
    std::vector<uint32_t> clusters;
    ClusterRun run;
    run.next = id != 0 ? id : fat_.RootCluster();
    while (fat_.Handler().NextRun(run)) {
        // A chain longer than the volume has clusters loops back on itself.
        if (uint64_t(clusters.size()) + (run.end - run.first) > fat_.ClusterCount())
            RaiseFileError(WZT_SITE(1), Common::kErrorCorrupted);
        // Adjacent clusters are still listed one by one, because runs_ must have equal elements of
        // entriesPerRun_ entries.
        for (uint32_t cluster = run.first; cluster != run.end; ++cluster) clusters.push_back(cluster);
    }
    if (clusters.empty()) RaiseFileError(WZT_SITE(2), Common::kErrorCorrupted);
    // Only an end mark ends a folder.  A link to a free or reserved cluster,
    // a bad-cluster mark or a cluster past the volume leaves its further
    // clusters unknown: a listing that stopped there would pass for the
    // whole folder (an empty-looking root for an empty one).
    if (!fat_.IsEndMark(run.next)) RaiseFileError(WZT_SITE(25), Common::kErrorCorrupted);
    entryCount_ = uint32_t(clusters.size()) * entriesPerRun_;
    lastCluster_ = clusters.back();
    for (uint32_t cluster : clusters) {
        fat_.NoteDirectoryCluster(cluster);
        runs_.push_back(fat_.GetBlocks(fat_.ClusterToSector(cluster), fat_.SectorsPerCluster()));
    }
    // A sub-directory has to begin with "." naming its own first cluster and ".." marked as a
    // directory. This catches an id that leads to something other than a folder. The root has no
    // such entries and skips the test, which needs runs_ and entryCount_ already set.
    if (id != 0) {
        const DirEntry* dot = EntryAt(0);
        const DirEntry* dotDot = EntryAt(1);
        if (!dot || !dotDot || std::memcmp(dot->name, kDotName, 11) != 0 ||
            (dot->attributes & (kAttrDirectory | kAttrVolume)) != kAttrDirectory || FirstClusterOf(*dot) != id ||
            std::memcmp(dotDot->name, kDotDotName, 11) != 0 || !IsDirectoryEntry(*dotDot))
            RaiseFileError(WZT_SITE(3), Common::kErrorCorrupted);
    }
}

FATDirectory::~FATDirectory() = default;

// Points straight into the cached run, so a write through the result changes the directory and has
// to be marked dirty. With 128 entries in a run, index 300 is run 2, byte 44 * 32 = 1408. An index
// past the last slot gives null, which loops use as their end.
DirEntry* FATDirectory::EntryAt(uint32_t index) {
    if (index >= entryCount_ || entriesPerRun_ == 0) return nullptr;
    const CacheBlockRef& run = runs_[index / entriesPerRun_];
    const uint64_t offset = uint64_t(index % entriesPerRun_) * 32;
    if (offset + 32 > run.ByteSize()) return nullptr;
    return reinterpret_cast<DirEntry*>(run.Data() + offset);
}

// Both ends are included, since a long name and its short entry can cross a cluster border. With
// 128 entries in a run, 126 to 129 marks runs 0 and 1.
void FATDirectory::MarkEntriesDirty(uint32_t first, uint32_t last) {
    if (entriesPerRun_ == 0) return;
    for (uint32_t run = first / entriesPerRun_; run <= last / entriesPerRun_ && run < runs_.size(); ++run)
        runs_[run].MarkDirty();
}

// Comes before entry bytes are edited; the touched entries are marked dirty after the edit.
void FATDirectory::BeginChange() { runs_.front().PrepareWrite(); }

// The high half counts only where the root has a cluster (FAT32). On FAT12 and FAT16 those two
// bytes are no part of the cluster number.
uint32_t FATDirectory::FirstClusterOf(const DirEntry& entry) const {
    return fat_.RootCluster() ? uint32_t(entry.clusterHigh) << 16 | entry.clusterLow : uint32_t(entry.clusterLow);
}

// Gives the byte position on the volume, not within the directory. The index must be below
// entryCount_, as nothing here checks it.
uint64_t FATDirectory::EntryByteOffset(uint32_t index) const {
    const CacheBlockRef& run = runs_[index / entriesPerRun_];
    return run.FirstSector() * fat_.SectorSize() + uint64_t(index % entriesPerRun_) * 32;
}

// Hides deleted entries, "." and "..", labels and long-name parts. It does not know the end mark,
// so loops test for that first.
bool FATDirectory::IsVisibleEntry(const DirEntry& entry) const {
    if (entry.name[0] == kEntryDeleted || entry.name[0] == '.' || (entry.attributes & kAttrVolume)) return false;
    if (!fat_.HasFilter()) return true;
    const uint32_t cluster = FirstClusterOf(entry);
    // An empty file or one without a valid first cluster has no cluster to look up in the filter,
    // so it stays visible.
    if (entry.size == 0 && !(entry.attributes & kAttrDirectory)) return true;
    return cluster < 2 || fat_.FilterMarks(cluster);
}

// Compares the padded 11-byte form, so the name must have come through ParseShortName or from
// another entry. Absence is reported by an exception, which callers such as CreateFile and Rename
// catch as a normal outcome.
uint32_t FATDirectory::FindShortEntry(const ShortName& name) {
    for (uint32_t i = 0; i < entryCount_; ++i) {
        const DirEntry* entry = EntryAt(i);
        // Slots behind the end mark were never used or are stale, so the search must not read on.
        if (!entry || entry->name[0] == kEntryEnd) break;
        if (IsVisibleEntry(*entry) && std::memcmp(entry->name, name.data(), 11) == 0) return i;
    }
    throw FileNotFound();
}

// Tries the 8.3 form first and goes on to the long names when that fails or the name has no such
// form. The index returned is that of the short entry, also for a match on the long name.
uint32_t FATDirectory::FindEntry(const std::u16string& name) {
    ShortName shortName;
    if (ParseShortName(shortName, name)) {
        try {
            return FindShortEntry(shortName);
        } catch (const FileNotFound&) {
            // Not an 8.3 entry: look at the long names.
        }
    }
    std::u16string wanted = name;
    // Both sides go through the same normalization, otherwise spellings that count as equal would
    // not match.
    fat_.NormalizeName(wanted);
    std::u16string longName;
    for (uint32_t i = 0; i < entryCount_; ++i) {
        const DirEntry* entry = EntryAt(i);
        if (!entry || entry->name[0] == kEntryEnd) break;
        if (!IsVisibleEntry(*entry) || GetLongName(longName, i) == 0) continue;
        fat_.NormalizeName(longName);
        if (longName == wanted) return i;
    }
    throw FileNotFound();
}

// Keeps one object for each entry, so two openings of the same file share its state. The key is
// the slot index, and code that moves an entry has to call RenumberOpenFile.
FATFile* FATDirectory::GetFile(uint32_t index) {
    auto found = openFiles_.find(index);
    if (found != openFiles_.end()) return found->second;
    auto* file = new FATFile(*this, index);
    openFiles_[index] = file;
    return file;
}

void FATDirectory::RenumberOpenFile(uint32_t oldIndex, uint32_t newIndex) {
    if (oldIndex == newIndex) return;
    auto found = openFiles_.find(oldIndex);
    if (found == openFiles_.end()) return;
    FATFile* file = found->second;
    // The table key and the index inside the object change together; a later write through the
    // object would otherwise hit the old slot.
    openFiles_.erase(found);
    openFiles_[newIndex] = file;
    file->SetEntryIndex(newIndex);
}

// ---- names and entries ------------------------------------------------------------

uint32_t FATDirectory::GetLongName(std::u16string& out, uint32_t index) {
    out.clear();
    const DirEntry* entry = EntryAt(index);
    if (!entry) return 0;
    // Each long-name part carries the checksum of the short name it belongs to. A mismatch means
    // that the parts are left over from another entry.
    const uint8_t checksum = ShortNameChecksum(entry->name);
    uint32_t count = 0;
    // The parts stand before the short entry in reverse: number 1 directly in front of it, the
    // last one farthest away and flagged. This pass only checks and counts them, and a break in
    // the sequence makes the entry count as having no long name.
    for (uint32_t k = 1;; ++k) {
        // The first test keeps index - k from going below 0 at the start of the directory, the
        // second bounds the walk when no part carries the last flag.
        if (k > index || k > kMaxLongEntries) return 0;
        const auto* part = reinterpret_cast<const LongNameEntry*>(EntryAt(index - k));
        if (!part || part->attributes != kAttrLongName || part->firstCluster != 0 ||
            (part->ordinal & 0xBF) != k || part->checksum != checksum)
            return 0;
        count = k;
        if (part->ordinal & kLastLongEntry) break;
    }
    std::u16string name;
    // Each part adds 5 + 6 + 2 = 13 units, in the order of their numbers.
    for (uint32_t k = 1; k <= count; ++k) {
        const auto* part = reinterpret_cast<const LongNameEntry*>(EntryAt(index - k));
        for (const auto& c : part->chars1) name += char16_t(c.Get());
        for (const auto& c : part->chars2) name += char16_t(c.Get());
        for (const auto& c : part->chars3) name += char16_t(c.Get());
    }
    // A 20-character name fills two parts, 26 units, with the terminator at position 20. A name of
    // exactly 13 or 26 characters has no terminator and is kept whole.
    const size_t nul = name.find(u'\0');
    if (nul != std::u16string::npos) name.resize(nul);
    out = name;
    return count;
}

// Looks for a free digit 1 to 9 at `position` in one pass over the directory. `skip` is a slot
// whose name does not count as taken; -1 matches no slot.
bool FATDirectory::TryNumericTail(ShortNameCandidate& candidate, size_t position, int64_t skip) {
    bool used[10] = {};
    for (uint32_t i = 0; i < entryCount_; ++i) {
        const DirEntry* entry = EntryAt(i);
        if (!entry || entry->name[0] == kEntryEnd) break;
        if (int64_t(i) == skip || !IsVisibleEntry(*entry)) continue;
        const uint8_t digit = entry->name[position];
        if (digit < '1' || digit > '9') continue;
        // Putting the entry's own digit into the candidate makes the comparison ignore just that
        // position. For LONGFI~?TXT an entry LONGFI~3TXT marks 3 as used, while LONGFI~3DOC does
        // not.
        ShortName trial = candidate.name;
        trial[position] = digit;
        if (std::memcmp(trial.data(), entry->name, 11) == 0) used[digit - '0'] = true;
    }
    for (int digit = 1; digit <= 9; ++digit) {
        if (!used[digit]) {
            candidate.name[position] = uint8_t('0' + digit);
            return true;
        }
    }
    return false;
}

// An exact short name is returned without a search for duplicates, so callers have to rule those
// out themselves. Otherwise a numeric tail is tried first and a tail with four hex digits after
// it.
ShortNameCandidate FATDirectory::MakeUniqueShortName(const std::u16string& longName, int64_t skip) {
    ShortNameCandidate candidate = MakeShortName(longName);
    if (candidate.exact) return candidate;
    if (candidate.tailNear < candidate.tailFar) {
        const size_t far = candidate.tailFar;
        // Blanks the rest of the eight-character base, so that no letter of the stem remains
        // behind the tail.
        for (size_t k = far; k < 8; ++k) candidate.name[k] = ' ';
        candidate.name[far] = '~';
        if (TryNumericTail(candidate, far + 1, skip)) return candidate;
    }
    const size_t near = candidate.tailNear;
    for (size_t k = near; k < 8; ++k) candidate.name[k] = ' ';
    candidate.name[near] = '~';
    static const char kHex[] = "0123456789ABCDEF";
    // Every hex tail with every digit taken would need more entries than a
    // directory can hold; the bound only keeps a damaged directory from
    // turning this into an endless search.
    for (uint32_t attempt = 0; attempt < 0x40000; ++attempt) {
        // A tail of four hex digits and the numeric digit: with `near` at 2, the stem LO and the
        // value 0x3F2A, the base becomes LO~3F2A1 when digit 1 is free.
        const unsigned value = unsigned(std::rand()) & 0xFFFF;
        for (int digit = 0; digit < 4; ++digit)
            candidate.name[near + 1 + digit] = uint8_t(kHex[(value >> (12 - 4 * digit)) & 0xF]);
        if (TryNumericTail(candidate, near + 5, skip)) return candidate;
    }
    RaiseFileError(WZT_SITE(4), Common::kErrorCreateFailed);
}

// Builds the complete set of entries in memory before touching the directory and returns the index
// of the short one. Attributes, first cluster and size stay 0 for the caller to fill in.
uint32_t FATDirectory::CreateEntry(const std::u16string& name, int64_t skip) {
    (void)EntriesFor(name);
    const ShortNameCandidate candidate = MakeUniqueShortName(name, skip);
    // Filled from the back: the short entry takes the last slot and part j the slot j places
    // before it, which gives the reversed order that GetLongName expects.
    DirEntry slots[kMaxLongEntries + 1];
    std::memset(slots, 0, sizeof(slots));
    DirEntry& shortEntry = slots[kMaxLongEntries];
    std::memcpy(shortEntry.name, candidate.name.data(), 11);
    if (!candidate.needsLongName) return AddEntries(&shortEntry, 1);

    // Rounds up: 20 characters need (20 + 12) / 13 = 2 parts.
    const size_t count = (name.size() + kCharsPerLongEntry - 1) / kCharsPerLongEntry;
    std::u16string padded = name;
    // One terminator and then 0xFFFF up to the end of the part. A length that is already a
    // multiple of 13 gets neither.
    if (padded.size() % kCharsPerLongEntry) padded += u'\0';
    while (padded.size() % kCharsPerLongEntry) padded += u'\xFFFF';
    const uint8_t checksum = ShortNameChecksum(shortEntry.name);
    for (size_t j = 1; j <= count; ++j) {
        auto* part = reinterpret_cast<LongNameEntry*>(&slots[kMaxLongEntries - j]);
        part->ordinal = uint8_t(j | (j == count ? kLastLongEntry : 0));
        part->attributes = kAttrLongName;
        part->checksum = checksum;
        const char16_t* chars = padded.data() + kCharsPerLongEntry * (j - 1);
        for (size_t k = 0; k < 5; ++k) part->chars1[k] = uint16_t(chars[k]);
        for (size_t k = 0; k < 6; ++k) part->chars2[k] = uint16_t(chars[5 + k]);
        for (size_t k = 0; k < 2; ++k) part->chars3[k] = uint16_t(chars[11 + k]);
    }
    return AddEntries(&slots[kMaxLongEntries - count], uint32_t(count + 1));
}

// Finds the first stretch of `count` deleted slots. Failing that, it returns the place where the
// unused end begins, counting deleted slots directly before it: with 5 and 6 deleted and the end
// mark at 7, three entries start at 5.
uint32_t FATDirectory::FindSlots(uint32_t count, bool& atEndMarker) {
    uint32_t runStart = 0;
    uint32_t runLength = 0;
    // Set only when the search reached the end mark; AddEntries then has to write a new one behind
    // its entries.
    atEndMarker = false;
    uint32_t i = 0;
    for (; i < entryCount_; ++i) {
        const DirEntry* entry = EntryAt(i);
        if (entry->name[0] == kEntryEnd) {
            atEndMarker = true;
            break;
        }
        if (entry->name[0] == kEntryDeleted) {
            if (runLength == 0) runStart = i;
            if (++runLength == count) return runStart;
        } else {
            runLength = 0;
        }
    }
    const uint32_t start = runLength ? runStart : i;
    // Only a root of fixed size is refused here. With a cluster chain the result may reach past
    // entryCount_, and AddEntries grows the directory.
    if (uint64_t(start) + count > entryCount_ && lastCluster_ == 0) RaiseFileError(WZT_SITE(6), Common::kErrorCreateFailed);
    return start;
}

// Counts the short entry too, so a 20-character long name takes 3 slots. An empty or overlong name
// raises an error, and CreateEntry calls this for that check alone.
uint32_t FATDirectory::EntriesFor(const std::u16string& name) {
    if (name.empty() || name.size() > kMaxLongName) RaiseFileError(WZT_SITE(5), Common::kErrorCreateFailed);
    if (!MakeShortName(name).needsLongName) return 1;
    return uint32_t((name.size() + kCharsPerLongEntry - 1) / kCharsPerLongEntry + 1);
}

// Expects the entries in disk order with the short one last, and returns the index of that one.
uint32_t FATDirectory::AddEntries(const DirEntry* entries, uint32_t count) {
    bool atEndMarker = false;
    // Runs before anything changes, so a full root of fixed size is refused with the directory
    // intact.
    const uint32_t start = FindSlots(count, atEndMarker);
    const uint64_t last = uint64_t(start) + count - 1;
    BeginChange();
    // Adds clusters one at a time until the last entry has a slot.
    while (last >= entryCount_) {
        const uint32_t cluster = fat_.AllocateCluster();
        fat_.NoteDirectoryCluster(cluster);
        CacheBlockRef block = fat_.GetBlocks(fat_.ClusterToSector(cluster), fat_.SectorsPerCluster(), true);
        block.PrepareWrite();
        std::memset(block.Data(), 0, block.ByteSize());
        block.MarkDirty();
        // The cluster is zeroed on the disk, and the table marks it used,
        // before the folder's chain leads into it: what it held before
        // (entries of a removed folder naming another file's clusters)
        // never shows as entries of this one.
        fat_.WriteRunsNow({block.FirstSector()});
        fat_.WriteTableNow();
        fat_.Handler().SetEntry(lastCluster_, cluster);
        runs_.push_back(block);
        // The next turn of the loop links its cluster behind this one, so lastCluster_ has to
        // follow the chain.
        lastCluster_ = cluster;
        entryCount_ += entriesPerRun_;
    }
    // Each slot is looked up separately because the entries can lie in two clusters that are not
    // adjacent in memory.
    for (uint32_t k = 0; k < count; ++k) std::memcpy(EntryAt(start + k), &entries[k], 32);
    DirEntry* shortEntry = EntryAt(uint32_t(last));
    uint16_t date = 0, time = 0;
    uint8_t tenMs = 0;
    MillisecondsToFatDateTime(&date, &time, &tenMs, NowMilliseconds());
    // Only the short entry carries dates, and all of them start at the current time. Rename copies
    // the old dates over these afterwards.
    shortEntry->creationDate = date;
    shortEntry->creationTime = time;
    shortEntry->creationTenths = tenMs;
    shortEntry->accessDate = date;
    shortEntry->writeDate = date;
    shortEntry->writeTime = time;
    uint32_t lastTouched = uint32_t(last);
    // The new entries covered the old end mark, and the slots behind it may hold stale data. When
    // the directory is filled to its last slot, its size ends it and no mark is needed.
    if (atEndMarker && last + 1 < entryCount_) {
        EntryAt(uint32_t(last + 1))->name[0] = kEntryEnd;
        lastTouched = uint32_t(last + 1);
    }
    MarkEntriesDirty(start, lastTouched);
    return uint32_t(last);
}

// Deletes the short entry together with its long-name parts. When those do not form a valid set,
// GetLongName gives 0 and only the short entry goes.
void FATDirectory::RemoveEntryAt(uint32_t index) {
    std::u16string ignored;
    const uint32_t longEntries = GetLongName(ignored, index);
    BeginChange();
    for (uint32_t k = index - longEntries; k <= index; ++k) EntryAt(k)->name[0] = kEntryDeleted;
    MarkEntriesDirty(index - longEntries, index);
}

// Saves the short entry and then deletes it with its long name. The copy comes first because
// deleting overwrites the first byte of the name.
void FATDirectory::DetachEntry(DirEntry& saved, uint32_t index) {
    std::memcpy(&saved, EntryAt(index), 32);
    std::u16string longName;
    if (GetLongName(longName, index) != 0) {
        const size_t dot = longName.find(u'.');
        auto notAllUpper = [](std::u16string part) {
            std::u16string upper = part;
            Common::ToUpperCase(upper);
            return upper != part;
        };
        // The long name is not kept, so its case shrinks to two flags. "readme.txt" sets both,
        // "Readme.TXT" only the one for the base, as one lower-case letter is enough.
        uint8_t flags = 0;
        if (dot != std::u16string::npos && notAllUpper(longName.substr(dot + 1))) flags |= kCaseLowerExtension;
        if (notAllUpper(longName.substr(0, dot))) flags |= kCaseLowerName;
        saved.caseFlags = flags;
    }
    RemoveEntryAt(index);
}

// `first` is the first long-name part, or equals `index` when there are none. The parts must get
// the new checksum along with the name, or GetLongName would no longer accept them.
void FATDirectory::SetShortNameAt(uint32_t first, uint32_t index, const ShortName& name) {
    const uint8_t checksum = ShortNameChecksum(name.data());
    BeginChange();
    for (uint32_t k = first; k < index; ++k) reinterpret_cast<LongNameEntry*>(EntryAt(k))->checksum = checksum;
    std::memcpy(EntryAt(index)->name, name.data(), 11);
    MarkEntriesDirty(first, index);
}

// Leaves `label` untouched when the directory has none, so the caller sets its default beforehand.
void FATDirectory::FindLabel(uint8_t label[11]) {
    for (uint32_t i = 0; i < entryCount_; ++i) {
        const DirEntry* entry = EntryAt(i);
        if (!entry || entry->name[0] == kEntryEnd) return;
        // Long-name parts carry the volume bit too and have to be told apart by their full
        // attribute value.
        if (entry->name[0] != kEntryDeleted && (entry->attributes & kAttrVolume) && entry->attributes != kAttrLongName) {
            std::memcpy(label, entry->name, 11);
            return;
        }
    }
}

// ---- directory operations --------------------------------------------------------------

std::unique_ptr<IteratorObject> FATDirectory::OpenIteratorAtIdentifier(const void* identifierBytes) {
    // The identifier is the padded 11-byte short name, the same form that FindShortEntry compares.
    if (!identifierBytes) throw FileNotFound();
    ShortName name;
    std::memcpy(name.data(), identifierBytes, 11);
    return std::make_unique<FATIterator>(*this, int32_t(FindShortEntry(name)));
}

std::unique_ptr<IteratorObject> FATDirectory::OpenIteratorAtName(const std::u16string& name) {
    return std::make_unique<FATIterator>(*this, int32_t(FindEntry(name)));
}

// Returns null for a directory without visible entries; otherwise the iterator already stands on
// the first one.
std::unique_ptr<IteratorObject> FATDirectory::OpenIterator() {
    auto iterator = std::make_unique<FATIterator>(*this, FATIterator::kBeforeFirst);
    if (!iterator->Next()) return nullptr;
    return iterator;
}

uint32_t FATDirectory::GetSubdirectoryId(const std::u16string& name) {
    const DirEntry& entry = *EntryAt(FindEntry(name));
    if (!(entry.attributes & kAttrDirectory)) RaiseFileError(WZT_SITE(7), Common::kErrorOpenFailed);
    const uint32_t cluster = FirstClusterOf(entry);
    // A visible sub-directory entry never names the root: one that points
    // at cluster 0 or at the FAT32 root cluster is damaged, and following it
    // would turn operations on "dir\x" into operations on the root's x.
    if (cluster == 0 || !fat_.IsValidCluster(cluster) || cluster == fat_.RootCluster())
        RaiseFileError(WZT_SITE(8), Common::kErrorCorrupted);
    return cluster;
}

FileObject* FATDirectory::OpenFileByIdentifier(const void* identifierBytes) {
    if (!identifierBytes) throw FileNotFound();
    ShortName name;
    std::memcpy(name.data(), identifierBytes, 11);
    return GetFile(FindShortEntry(name));
}

FileObject* FATDirectory::OpenFileAtIterator(IteratorObject& iterator) {
    auto* fatIterator = dynamic_cast<FATIterator*>(&iterator);
    // An index means nothing in another directory, and a negative one belongs to an iterator that
    // has not reached an entry yet.
    if (!fatIterator || fatIterator->Directory() != this || fatIterator->Index() < 0)
        RaiseFileError(WZT_SITE(9), Common::kErrorOpenFailed);
    return GetFile(uint32_t(fatIterator->Index()));
}

FileObject* FATDirectory::OpenFile(const std::u16string& name) { return GetFile(FindEntry(name)); }

// A name that exists is not an error: its entry is reused and the file is cut to size 0. An open
// file is refused, since its object would keep working with the old contents.
FileObject* FATDirectory::CreateFile(const std::u16string& name) {
    uint32_t index;
    try {
        index = FindEntry(name);
    } catch (const FileNotFound&) {
        index = CreateEntry(name, -1);
    }
    if (openFiles_.count(index)) RaiseFileError(WZT_SITE(10), Common::kErrorCreateFailed);
    std::unique_ptr<FATFile> file(new FATFile(*this, index));
    openFiles_[index] = file.get();
    file->SetSize(0);
    return file.release();
}

void FATDirectory::DeleteFile(const std::u16string& name) {
    const uint32_t index = FindEntry(name);
    const DirEntry& entry = *EntryAt(index);
    if (entry.attributes & kAttrDirectory) RaiseFileError(WZT_SITE(11), Common::kErrorDeleteFailed);
    // An open file object would go on writing into the freed clusters and
    // the reused entry slot.
    if (openFiles_.count(index)) RaiseFileError(WZT_SITE(12), Common::kErrorDeleteFailed);
    // The chain is checked before the entry goes: a damaged chain leaves
    // the file and its clusters as they are.
    fat_.CheckNotCrossLinked(FirstClusterOf(entry));
    // The clusters are listed while the entry still names them, because RemoveEntry deletes the
    // entry first and frees from this list.
    const std::vector<ClusterRun> runs = fat_.WalkChain(FirstClusterOf(entry));
    RemoveEntry(index, runs);
}

void FATDirectory::RemoveDirectory(const std::u16string& name) {
    const uint32_t index = FindEntry(name);
    if (openFiles_.count(index)) RaiseFileError(WZT_SITE(13), Common::kErrorDeleteFailed);
    fat_.CheckNotCrossLinked(FirstClusterOf(*EntryAt(index)));
    // As in DeleteFile, the chain is checked and listed before anything changes, so a damaged one
    // leaves the entry in place.
    const std::vector<ClusterRun> runs = fat_.WalkChain(FirstClusterOf(*EntryAt(index)));
    RemoveEntry(index, runs);
}

void FATDirectory::RemoveEntry(uint32_t index, const std::vector<ClusterRun>& runs) {
    RemoveEntryAt(index);
    // The entry leaves the disk before its clusters are free (the flush
    // writes the FAT before the directories): a failure in between leaves
    // lost clusters, never an entry whose clusters the next file takes.
    fat_.FlushBlocksOnce();
    fat_.FreeRuns(runs);
}

void FATDirectory::CreateDirectory(const std::u16string& name) {
    bool exists = true;
    try {
        FindEntry(name);
    } catch (const FileNotFound&) {
        exists = false;
    }
    if (exists) RaiseFileError(WZT_SITE(14), Common::kErrorAlreadyExists);
    // A root of fixed size that has no room left refuses before the new
    // folder's cluster is taken and written: nothing of the refused
    // folder reaches the disk.
    bool atEndMarker = false;
    (void)FindSlots(EntriesFor(name), atEndMarker);
    const uint32_t cluster = fat_.AllocateCluster();
    fat_.NoteDirectoryCluster(cluster);
    try {
        {
            // The braces drop the reference to the block before the flush below.
            CacheBlockRef block = fat_.GetBlocks(fat_.ClusterToSector(cluster), fat_.SectorsPerCluster(), true);
            block.PrepareWrite();
            std::memset(block.Data(), 0, block.ByteSize());
            auto* entries = reinterpret_cast<DirEntry*>(block.Data());
            std::memcpy(entries[0].name, kDotName, 11);
            entries[0].attributes = kAttrDirectory;
            SetFirstCluster(entries[0], cluster);
            std::memcpy(entries[1].name, kDotDotName, 11);
            entries[1].attributes = kAttrDirectory;
            // ".." holds 0 when the parent is the root, on FAT32 too, because the root's id is 0
            // and not its cluster.
            SetFirstCluster(entries[1], Id());
            block.MarkDirty();
        }
        // The new directory's cluster is on the disk before an entry names it.
        fat_.FlushBlocksOnce();
        const uint32_t index = CreateEntry(name, -1);
        DirEntry& entry = *EntryAt(index);
        entry.attributes = kAttrDirectory;
        SetFirstCluster(entry, cluster);
        MarkEntryDirty(index);
    } catch (...) {
        // Gives the new cluster back when the entry cannot be made, then passes the error on.
        fat_.FreeChain(cluster);
        throw;
    }
}

// Makes a new entry, copies the file's data fields into it and deletes the old entry; the clusters
// stay where they are. `targetObject` must be a FATDirectory, as the cast is not checked.
void FATDirectory::Rename(const std::u16string& name, DirectoryObject& targetObject, const std::u16string& newName) {
    auto& target = static_cast<FATDirectory&>(targetObject);
    const bool sameDirectory = &target == this;
    const uint32_t index = FindEntry(name);
    // Open files are listed in their own directory by slot, so an open one can be renamed in place
    // but not moved to another folder.
    if (!sameDirectory && openFiles_.count(index)) RaiseFileError(WZT_SITE(15), Common::kErrorRenameFailed);
    bool taken = false;
    try {
        const uint32_t existing = target.FindEntry(newName);
        // Finding the entry itself under the new name is allowed, which makes a change of case
        // such as "readme" to "README" possible.
        taken = !sameDirectory || existing != index;
    } catch (const FileNotFound&) {
        // The new name is free.
    }
    if (taken) RaiseFileError(WZT_SITE(16), Common::kErrorAlreadyExists);
    ReferencePtr<FATDirectory> movedDirectory;
    if (!sameDirectory && (EntryAt(index)->attributes & kAttrDirectory)) {
        const uint32_t cluster = FirstClusterOf(*EntryAt(index));
        if (!fat_.IsValidCluster(cluster) || cluster == fat_.RootCluster())
            RaiseFileError(WZT_SITE(17), Common::kErrorCorrupted);
        // Loaded before anything is written: its constructor checks the folder's first entries, so
        // a damaged folder stops the move while the old entry is untouched.
        movedDirectory = ReferencePtr<FATDirectory>(static_cast<FATDirectory*>(fat_.GetDirectory(cluster)));
    }
    // The old entry still exists at this point; skipping it lets the new one take the same numeric
    // tail.
    const uint32_t newIndex = target.CreateEntry(newName, sameDirectory ? int64_t(index) : -1);
    const DirEntry& from = *EntryAt(index);
    DirEntry& to = *target.EntryAt(newIndex);
    to.attributes = from.attributes;
    to.creationTenths = from.creationTenths;
    // Bytes 14 to 27 run from the creation time to the low half of the first cluster, so dates and
    // cluster move in one copy. The name, attributes and case flags before them are not included.
    std::memcpy(reinterpret_cast<uint8_t*>(&to) + 14, reinterpret_cast<const uint8_t*>(&from) + 14, 14);
    to.size = from.size;
    target.MarkEntryDirty(newIndex);
    // The new entry reaches the disk before the old one goes: a failure
    // in between leaves the file under both names (which the checker
    // mends), never under none.
    fat_.FlushBlocksOnce();
    RemoveEntryAt(index);
    if (sameDirectory) RenumberOpenFile(index, newIndex);
    if (movedDirectory) {
        movedDirectory->BeginChange();
        // A folder moved elsewhere has to name its new parent in "..", which is entry 1.
        SetFirstCluster(*movedDirectory->EntryAt(1), target.Id());
        movedDirectory->MarkEntryDirty(1);
    }
}

// FAT entries have no link count and no link type, so both kinds of link are refused.
void FATDirectory::CreateHardLink(const std::u16string&, DirectoryObject&, const std::u16string&) {
    RaiseFileError(WZT_SITE(18), Common::kErrorNotSupported);
}

void FATDirectory::CreateSymbolicLink(const std::u16string&, const std::u16string&) {
    RaiseFileError(WZT_SITE(19), Common::kErrorNotSupported);
}

void FATDirectory::SetAttributes(const std::u16string& name, uint32_t attributes) {
    const uint32_t index = FindEntry(name);
    DirEntry& entry = *EntryAt(index);
    const uint8_t changeable = kAttrReadOnly | kAttrHidden | kAttrSystem | kAttrArchive;
    // Only the four listed bits come from the caller; the directory and volume bits keep their
    // value, so a file cannot turn into a folder here.
    const uint8_t updated = uint8_t((entry.attributes & ~changeable) | (attributes & changeable));
    if (updated == entry.attributes) return;
    BeginChange();
    entry.attributes = updated;
    MarkEntryDirty(index);
}

// Changes only the 8.3 name. When another entry holds the wanted one, that entry is given a new
// generated name, provided it has a long name to be found by.
void FATDirectory::SetShortName(const std::u16string& name, const std::u16string& shortName) {
    const uint32_t index = FindEntry(name);
    ShortName wanted;
    if (!ParseShortName(wanted, shortName)) RaiseFileError(WZT_SITE(24), Common::kErrorRenameFailed);
    if (std::memcmp(EntryAt(index)->name, wanted.data(), 11) == 0) return;
    std::u16string longName;
    const uint32_t longEntries = GetLongName(longName, index);
    // Without a long name, or with one that is itself a valid 8.3 name, the short name is the
    // file's visible name, and changing it would be a rename.
    if (longEntries == 0 || MakeShortName(longName).exact) RaiseFileError(WZT_SITE(20), Common::kErrorRenameFailed);
    uint32_t holder;
    try {
        holder = FindShortEntry(wanted);
    } catch (const FileNotFound&) {
        SetShortNameAt(index - longEntries, index, wanted);
        return;
    }
    std::u16string holderLongName;
    const uint32_t holderLongEntries = GetLongName(holderLongName, holder);
    // The holder has no other name, so taking this one away would rename its file.
    if (holderLongEntries == 0) RaiseFileError(WZT_SITE(21), Common::kErrorAlreadyExists);
    // This entry's present short name is about to become free, so it is skipped and the holder may
    // receive it. The holder's own name still counts as taken, which forces a different one.
    const ShortNameCandidate other = MakeUniqueShortName(holderLongName, index);
    if (other.exact) RaiseFileError(WZT_SITE(22), Common::kErrorAlreadyExists);
    // The holder gives up the name before it is assigned below.
    SetShortNameAt(holder - holderLongEntries, holder, other.name);
    SetShortNameAt(index - longEntries, index, wanted);
}

// Moves the entries of two short names into slots 0 and 1 and shifts the others back without
// changing their order. Both names may be the same, and then only slot 0 is filled. The long names
// of the two are dropped.
void FATDirectory::MakeFilesFirst(const char16_t* name1, const char16_t* name2) {
    ShortName short1, short2;
    if (!ParseShortName(short1, name1) || !ParseShortName(short2, name2)) throw FileNotFound();
    const uint32_t index1 = FindShortEntry(short1);
    const uint32_t index2 = FindShortEntry(short2);
    if (index1 == 0 && (index2 == 0 || index2 == 1)) return;
    // Open files of the two entries follow them to their new places.
    FATFile* file1 = nullptr;
    FATFile* file2 = nullptr;
    // Taken out of the table for the move, so that the shifting below cannot mix them up with
    // files of other slots.
    if (openFiles_.count(index1)) file1 = openFiles_[index1], openFiles_.erase(index1);
    if (index2 != index1 && openFiles_.count(index2)) file2 = openFiles_[index2], openFiles_.erase(index2);
    DirEntry saved1, saved2;
    DetachEntry(saved1, index1);
    uint32_t needed = 1;
    if (index2 != index1) {
        // index2 is still right, because detaching only marks slots as deleted and shifts nothing.
        DetachEntry(saved2, index2);
        needed = 2;
    }
    uint32_t deletedSeen = 0;
    uint32_t m = 0;
    for (;; ++m) {
        const DirEntry* entry = EntryAt(m);
        if (!entry) RaiseFileError(WZT_SITE(23), Common::kErrorCorrupted);
        // Stops at the first position up to which enough deleted slots exist. Detaching has just
        // produced at least that many, so the search ends before the end mark, and entries beyond
        // m need not move.
        if (entry->name[0] == kEntryDeleted && ++deletedSeen == needed) break;
    }
    BeginChange();
    uint32_t target = m;
    // Goes from back to front so that no entry is overwritten before it is copied. With slots A B
    // x C x and two needed, m is 4: C moves to 4, B to 3 and A to 2, which frees 0 and 1.
    for (uint32_t position = m; position-- > 0;) {
        DirEntry* entry = EntryAt(position);
        if (entry->name[0] == kEntryDeleted) continue;
        if (target != position) {
            std::memcpy(EntryAt(target), entry, 32);
            // Open files of shifted entries have to follow at once, or they would write their size
            // and dates into a foreign slot.
            RenumberOpenFile(position, target);
        }
        --target;
    }
    std::memcpy(EntryAt(0), &saved1, 32);
    if (needed == 2) std::memcpy(EntryAt(1), &saved2, 32);
    // Slots 0 to m are the ones that could have changed; the later ones kept their contents.
    MarkEntriesDirty(0, m);
    // The two files return to the table under their new slots.
    if (file1) {
        openFiles_[0] = file1;
        file1->SetEntryIndex(0);
    }
    if (file2) {
        openFiles_[1] = file2;
        file2->SetEntryIndex(1);
    }
}

}  // namespace FsDriver::Fat
