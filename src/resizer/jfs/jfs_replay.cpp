// ReplayJournalIfNeeded builds a JFSJournalReplay and runs it when the journal is not marked clean
// and the aggregate is marked mounted. The constructor checks the block map's layout and sizes the
// cache, then Run finds the journal's end, scans the records and rebuilds the maps. Records meet
// in three shared stores: the page cache keyed by block, a summary per page of what newer records
// decided, and the working halves of the map pages, which serve as "already decided" marks during
// the scan. A pointer into the cache goes stale once GetPage adds a page, so code that holds one
// fetches it again after such calls.
#define WZT_SOURCE_ID 0x00F70305
// The JFS journal replay onto the disk: the journal is read backwards from
// its end to the last sync point, the page images of committed transactions
// are applied to metadata pages held in a page cache (a newer image of a
// part of a page hides every older one), the inode map and the block map
// are rebuilt from what the replay left, the aggregate is marked clean and
// the journal replayed, and the pages are written back in one pass: every
// other page first, the two aggregate superblocks after them, the journal's
// superblock last, so that a crash in between never leaves a clean volume
// over half-written maps.  For the check of an aggregate left mounted the
// same replay runs without writing: its pages stand over the disk for every
// later metadata read.
#include <algorithm>
#include <cstring>
#include <map>
#include <set>
#include <vector>

#include "resizer/jfs/jfs.h"
#include "resizer/jfs/jfs_layout.h"

namespace resizer {

namespace {

// Also used as a map word with its 32 bits set, meaning 32 inodes in use or 32 blocks allocated.
constexpr uint32_t kReplayNoLink = 0xFFFFFFFFu;
// Records run from the end of a page's header to its trailer.
constexpr uint32_t kJournalHeader = sizeof(jfs::LogPageEnd);
constexpr uint32_t kJournalTrailer = offsetof(jfs::LogPage, trailer);
constexpr uint32_t kDescriptorBytes = sizeof(jfs::LogRecordDescriptor);

// Record types.
constexpr uint16_t kRecCommit = 0x8000;
constexpr uint16_t kRecSyncPoint = 0x4000;
constexpr uint16_t kRecMount = 0x2000;
constexpr uint16_t kRecRedoPage = 0x800;
constexpr uint16_t kRecNoRedoPage = 0x80;
constexpr uint16_t kRecNoRedoExtent = 0x40;
constexpr uint16_t kRecUpdateMap = 0x8;

// Page summary kinds and the freed mark.
constexpr uint16_t kKindInode = 1;
constexpr uint16_t kKindXtree = 2;
constexpr uint16_t kKindDtree = 4;
constexpr uint16_t kKindData = 0x80;
// Replaces the kind of a page that was freed. Records read after that are older than the free, and
// Applies turns them away.
constexpr uint16_t kKindFreed = 4096;

[[noreturn]] void ReplayInvalidRecord() { RESIZER_INTERNAL(30, "Log replay: invalid log record"); }
[[noreturn]] void ReplayCorruptBlockMap() { RESIZER_INTERNAL(31, "Log replay: corrupt block map"); }
[[noreturn]] void ReplayCorruptInodeMap() { RESIZER_INTERNAL(32, "Log replay: corrupt inode map"); }
[[noreturn]] void ReplayUnfinished() {
    RESIZER_THROW(33, kErrUnfinishedTransactions, "Journal contains unfinished transactions");
}

// Clears the lowest set bit per round, so 0xF0 takes four rounds.
uint32_t ReplayPopCount(uint32_t v) {
    uint32_t n = 0;
    for (; v; v &= v - 1) ++n;
    return n;
}

// Copies instead of casting, so the address needs no alignment.
jfs::Pxd PxdAt(const uint8_t* at) {
    jfs::Pxd pxd;
    std::memcpy(&pxd, at, sizeof pxd);
    return pxd;
}

// A record's descriptor as read from the journal, and its body as the
// record's kind lays it out.
jfs::LogRecordDescriptor DescriptorAt(const uint8_t* at) {
    jfs::LogRecordDescriptor descriptor;
    std::memcpy(&descriptor, at, sizeof descriptor);
    return descriptor;
}
template <typename Body>
Body BodyOf(const jfs::LogRecordDescriptor& descriptor) {
    // Keeps a body type of another size from reading past the descriptor's body or leaving part of
    // it unread.
    static_assert(sizeof(Body) == sizeof descriptor.body);
    Body body;
    std::memcpy(&body, descriptor.body, sizeof body);
    return body;
}

}  // namespace

// Records come newest first, so the first one to decide a byte range or a map bit wins. The
// summaries and sets below exist to turn later, older claims away. An object serves one replay:
// construct it, then call Run once.
class JFSJournalReplay {
public:
    // Walks the block map inode's extent tree to its leftmost leaf and along the leaves, requiring
    // the extents to follow one another from the map's fixed place. It then loads the last dmap
    // and marks the bits past the aggregate's end as allocated. It throws when the tree or the
    // map's size does not fit.
    JFSJournalReplay(JFSProcessor& processor, bool toDisk);
    void Run();

private:
    // What newer records already decided for one page.
    struct PageSummary {
        jfs::Pxd extent{};
        // Zero until the first record claims the page. Records of another kind are then ignored.
        uint16_t kind = 0;
        // Inode pages: bit 0x80 >> i for inode i of the page.
        uint8_t parts[4] = {};
        // Bit 0x80 >> i is set once the extent tree root header of inode i is decided.
        uint8_t rootHeader = 0;
        // Set by a directory root record, or by an extent root record whose type has bit 0x800. It
        // keeps older inode images off the third 128 bytes of that inode.
        uint8_t rootTouched = 0;
        // One bit per 32-byte slot of an inode's directory root. The value 511, nine bits set,
        // closes the whole root to older records.
        uint16_t rootSlots[8] = {};
        // The lowest extent entry decided so far in each inode's root, with 0 for none. Entries
        // from there up belong to newer records.
        uint8_t lowestRoot[8] = {};
        // Xtree pages.
        uint8_t header = 0;
        // The same low mark for a whole extent tree page. Entries start at 2, so a mark of 2
        // together with the header means the page is settled.
        uint8_t lowest = 0;
        // Dtree and data pages: one bit per line.
        uint8_t lines[32] = {};

        bool LineMarked(uint32_t l) const { return lines[l / 8] & (0x80 >> (l % 8)); }
        void MarkLine(uint32_t l) { lines[l / 8] = uint8_t(lines[l / 8] | (0x80 >> (l % 8))); }
    };

    JFSProcessor& p_;
    bool toDisk_;
    uint32_t blockBytes_;
    uint32_t inodeMapPageCount_ = 0;
    uint32_t journalPages_ = 0;
    uint32_t blockMapPages_ = 0;
    // The body of the record being handled. Scan refills it before the record's handler runs.
    std::vector<uint8_t> record_;
    // Transactions whose commit record has been read and whose first record has not. Other
    // transactions' page and map records are skipped.
    std::set<uint32_t> committed_;
    // Inodes found with a link count of zero. Older page records that name them as owner are
    // ignored, except records of inode pages.
    std::set<uint32_t> noRedoInodes_;
    std::map<uint32_t, PageSummary> summaries_;
    // Directory pages whose free lists must wait until the scan has applied the older lines too.
    std::vector<uint32_t> extendedDtreePages_;

    // ---- page cache ----
    std::map<uint32_t, uint32_t> cacheIndex_;
    // Page images back to back; cacheIndex_ gives the slot of a block. Growing this vector moves
    // the images, which is why pointers into it are short-lived.
    std::vector<uint8_t> cache_;
    uint32_t cacheUsed_ = 0;
    // Blocks of map pages whose working map was zeroed for use as decision marks. Inode map and
    // block map pages share the set, since block numbers tell them apart.
    std::set<uint32_t> workingCleared_;

    // ---- journal reading ----
    SectorBuffer journalPage_;
    // The page held in journalPage_. ReadJournalWords compares against it to avoid reading the
    // same page again.
    uint32_t journalPageNumber_ = 0;

    // Returns the cached image of a block, adding it on first use. With read false a new page
    // starts as zeros, for callers that overwrite it whole; a page already cached is returned as
    // it stands either way. Adding a page may move the cache and make earlier pointers invalid.
    // Blocks at or past the journal's end are refused.
    uint8_t* GetPage(uint32_t block, bool read = true);
    uint8_t* FindPage(uint32_t block);
    void CommitPages();
    void WriteRuns(const std::vector<uint32_t>& blocks);

    uint32_t JournalBlock(uint32_t page) const { return p_.journalStart + page * p_.blocksPerPage; }
    // Plain arithmetic is enough because the constructor has refused a block map whose extents are
    // not contiguous.
    uint32_t BlockMapBlock(uint32_t page) const {
        return uint32_t((jfs::kBlockMapByte + uint64_t(page) * jfs::kPageBytes) / blockBytes_);
    }
    // Loads a journal page into journalPage_ and, with repair set, makes a header and trailer that
    // disagree agree. The repaired image goes into the cache, so later reads see it and
    // CommitPages writes it out.
    const uint8_t* ReadJournalPage(uint32_t page, bool repair);
    void ReadJournalWords(uint32_t words, uint8_t* destination, uint32_t& offset, uint32_t& page);
    uint32_t FindJournalEnd();
    void Scan(uint32_t end);

    void RedoPage(const uint8_t* descriptor, uint32_t transaction);
    void UpdateMapRecord(const uint8_t* descriptor);
    void NoRedoExtent(const uint8_t* descriptor);
    void NoRedoPage(const uint8_t* descriptor);
    // Tells whether a page record can still add something to its page, and claims the page for the
    // record's kind. Roots live inside inodes, so root records count as the inode kind. For root
    // records it also updates the summary, so call it once per record.
    bool Applies(PageSummary& summary, uint16_t type, uint32_t slot);
    void UpdateMap(jfs::Pxd extent, bool allocate);
    uint8_t* LoadIag(uint32_t iag);
    uint8_t* LoadDmap(uint32_t dmap);
    void InodeBaseApplied(uint32_t number, const uint8_t* inode, uint32_t transaction, uint32_t backLink,
                          uint32_t owner);

    // Marks the slots in use by following each entry's chain from the sorted table, then links the
    // remaining ones in ascending order. The free count goes to byte 18 and the first free slot to
    // byte 19. With slots 0, 1, 2 and 4 of nine in use, the count is 5 and the list runs 3, 5, 6,
    // 7, 8, 0xFF. A chain that leaves the node or meets a marked slot throws.
    void RebuildDtreeFreeList(uint8_t* node, bool root);
    // Derives the summaries, counters and free lists from the persistent inode words, which are
    // taken as the truth. It may still free inode extents through UpdateMap, so it has to run
    // while the block map's working halves hold decision marks, before RebuildBlockMap.
    void RebuildInodeMap();
    void RebuildBlockMap();
};

// ---- page cache ----

uint8_t* JFSJournalReplay::GetPage(uint32_t block, bool read) {
    if (uint64_t(block) >= uint64_t(p_.journalStart) + p_.journalLength)
        RESIZER_INTERNAL(34, "Log replay: invalid block in GetPage");
    auto found = cacheIndex_.find(block);
    if (found != cacheIndex_.end()) return cache_.data() + size_t(found->second) * jfs::kPageBytes;
    // Doubling keeps the number of moves low when the constructor's estimate proves too small.
    if (size_t(cacheUsed_ + 1) * jfs::kPageBytes > cache_.size())
        cache_.resize(std::max<size_t>(cache_.size() * 2, jfs::kPageBytes * 16), 0);
    const uint32_t slot = cacheUsed_++;
    cacheIndex_[block] = slot;
    uint8_t* page = cache_.data() + size_t(slot) * jfs::kPageBytes;
    std::memset(page, 0, jfs::kPageBytes);
    if (read) {
        SectorBuffer buffer(jfs::kPageBytes, p_.sectorSize);
        p_.ReadSectors(uint64_t(block) * p_.sectorsPerBlock, p_.pageSectors, buffer.Data());
        std::memcpy(page, buffer.Data(), jfs::kPageBytes);
    }
    return page;
}

// Returns null for a block that is not cached and does no reading. The pointer is good until
// GetPage adds a page.
uint8_t* JFSJournalReplay::FindPage(uint32_t block) {
    auto found = cacheIndex_.find(block);
    return found == cacheIndex_.end() ? nullptr : cache_.data() + size_t(found->second) * jfs::kPageBytes;
}

// Joins neighbouring pages into one write. The blocks must be cached, and they must be in
// ascending order for runs to form: with one block per page, 10, 11, 12, 20 becomes a write of
// three pages and a write of one.
void JFSJournalReplay::WriteRuns(const std::vector<uint32_t>& blocks) {
    size_t i = 0;
    while (i < blocks.size()) {
        size_t j = i + 1;
        while (j < blocks.size() && blocks[j] == blocks[j - 1] + p_.blocksPerPage) ++j;
        SectorBuffer run(size_t(j - i) * jfs::kPageBytes, p_.sectorSize);
        for (size_t k = i; k < j; ++k) std::memcpy(run.Data() + (k - i) * jfs::kPageBytes, FindPage(blocks[k]), jfs::kPageBytes);
        p_.WriteSectors(uint64_t(blocks[i]) * p_.sectorsPerBlock, uint32_t(j - i) * p_.pageSectors, run.Data());
        i = j;
    }
}

void JFSJournalReplay::CommitPages() {
    // The superblocks vouch for everything else: the aggregate's two go
    // after every other page, the journal's last of all.
    const uint32_t primary = uint32_t(jfs::kSuperblockByte / blockBytes_);
    const uint32_t secondary = uint32_t(jfs::kSecondarySuperblockByte / blockBytes_);
    const uint32_t journalSuper = JournalBlock(1);
    std::vector<uint32_t> others, supers;
    // The map is ordered by block, so the lists come out ascending, as WriteRuns needs to form its
    // runs.
    for (const auto& entry : cacheIndex_) {
        if (entry.first == primary || entry.first == secondary) supers.push_back(entry.first);
        else if (entry.first != journalSuper) others.push_back(entry.first);
    }
    WriteRuns(others);
    for (uint32_t block : supers) WriteRuns({block});
    if (FindPage(journalSuper)) WriteRuns({journalSuper});
}

// ---- journal reading ----

const uint8_t* JFSJournalReplay::ReadJournalPage(uint32_t page, bool repair) {
    if (journalPage_.Data() == nullptr) journalPage_.Allocate(jfs::kPageBytes, p_.sectorSize);
    // The cache goes first, because it may hold a repaired image that the disk does not have yet.
    if (const uint8_t* cached = FindPage(JournalBlock(page))) {
        std::memcpy(journalPage_.Data(), cached, jfs::kPageBytes);
    } else {
        p_.ReadSectors(uint64_t(JournalBlock(page)) * p_.sectorsPerBlock, p_.pageSectors, journalPage_.Data());
    }
    journalPageNumber_ = page;
    uint8_t* data = journalPage_.Data();
    jfs::LogPageEnd head, tail;
    std::memcpy(&head, data, sizeof head);
    std::memcpy(&tail, data + kJournalTrailer, sizeof tail);
    const uint32_t headPage = head.page, tailPage = tail.page;
    const uint16_t headEnd = head.endOffset, tailEnd = tail.endOffset;
    // A header and trailer that differ point to a page written in part. With different page
    // numbers the lower one is kept and the page counts as empty: 41 and 40 become 40 with no
    // records. With equal numbers the smaller end offset wins, so doubtful bytes stay outside the
    // records.
    if (repair && (headPage != tailPage || headEnd != tailEnd)) {
        if (headPage != tailPage) {
            head.page = std::min(headPage, tailPage);
            head.endOffset = uint16_t(kJournalHeader);
        } else {
            head.endOffset = std::min(headEnd, tailEnd);
        }
        tail.page = head.page;
        tail.endOffset = head.endOffset;
        std::memcpy(data, &head, sizeof head);
        std::memcpy(data + kJournalTrailer, &tail, sizeof tail);
        std::memcpy(GetPage(JournalBlock(page), false), data, jfs::kPageBytes);
    }
    return data;
}

// Reads the words that end at offset and moves offset and page back to where they begin. A run may
// reach into the previous page, but no further. With 3 words left on this page and 9 wanted, the
// last 3 come from here, the first 6 from the end of the previous page, and offset ends 24 bytes
// before that page's trailer.
void JFSJournalReplay::ReadJournalWords(uint32_t words, uint8_t* destination, uint32_t& offset, uint32_t& page) {
    const uint32_t available = offset > kJournalHeader ? (offset - kJournalHeader) / 4 : 0;
    // An offset at the header leaves nothing to read here and is refused, so callers step to the
    // previous page first.
    if (available == 0 || words > available + (kJournalTrailer - kJournalHeader) / 4) ReplayInvalidRecord();
    if (journalPageNumber_ != page || journalPage_.Data() == nullptr) ReadJournalPage(page, false);
    if (words <= available) {
        offset -= 4 * words;
        std::memcpy(destination, journalPage_.Data() + offset, 4 * size_t(words));
        return;
    }
    const uint32_t rest = words - available;
    std::memcpy(destination + 4 * size_t(rest), journalPage_.Data() + kJournalHeader, 4 * size_t(available));
    // Pages 2 to journalPages_ - 1 form a ring; page 1 holds the journal's superblock.
    page = page == 2 ? journalPages_ - 1 : page - 1;
    ReadJournalPage(page, false);
    offset = kJournalTrailer - 4 * rest;
    std::memcpy(destination, journalPage_.Data() + offset, 4 * size_t(rest));
}

// Page numbers rise around the ring up to the newest page and drop after it, so a binary search
// finds the drop. With 12, 13, 14, 9, 10, 11 in pages 2 to 7, the middle page 4 raises low, page 5
// lowers high, and page 4 is the newest. Without a drop the search closes in on the last page,
// which is why high is compared at the end. The result is a byte position in the journal.
uint32_t JFSJournalReplay::FindJournalEnd() {
    // The header of a journal page, repaired from its trailer where they differ.
    auto header = [this](uint32_t page) {
        jfs::LogPageEnd head;
        std::memcpy(&head, ReadJournalPage(page, true), sizeof head);
        return head;
    };
    const uint32_t size = journalPages_;
    uint32_t largest = header(2).page;
    uint32_t low = 2, high = size - 1;
    while (high - low > 1) {
        const uint32_t middle = low + (high - low) / 2;
        const uint32_t number = header(middle).page;
        if (number > largest) {
            low = middle;
            largest = number;
        } else {
            high = middle;
        }
    }
    const uint32_t highNumber = header(high).page;
    const uint32_t newest = highNumber > largest ? high : low;
    const uint16_t endOffset = header(newest).endOffset;
    uint64_t end = uint64_t(newest) * jfs::kPageBytes + endOffset;
    // The newest page holds no record yet, so the last record ends on the page before it.
    if (endOffset == kJournalHeader) {
        const uint32_t before = newest == 2 ? size - 1 : newest - 1;
        end = uint64_t(before) * jfs::kPageBytes + header(before).endOffset;
    }
    if (end < 2 * jfs::kPageBytes + kJournalHeader || end > uint64_t(size) * jfs::kPageBytes - kDescriptorBytes)
        ReplayUnfinished();
    return uint32_t(end);
}

// Walks from record to record towards older ones. A record is addressed by where it ends: its
// descriptor lies last, with the body in front of it. A commit is therefore met before the records
// of its transaction. The walk stops after the record at the sync address, or throws when it would
// go round the ring.
void JFSJournalReplay::Scan(uint32_t end) {
    const uint64_t lowest = 2 * jfs::kPageBytes + kJournalHeader;
    const uint64_t highest = uint64_t(journalPages_) * jfs::kPageBytes - kDescriptorBytes;
    uint32_t address = end;
    uint32_t syncAddress = 0;
    bool syncSet = false;
    uint32_t pagesSeen = 0, lastPage = kReplayNoLink;
    bool wrapped = false;
    uint8_t descriptor[kDescriptorBytes];
    for (;;) {
        uint32_t page = address / jfs::kPageBytes, offset = address % jfs::kPageBytes;
        // A record that ends where a page's records begin ended on the
        // previous page.
        if (offset <= kJournalHeader) {
            page = page == 2 ? journalPages_ - 1 : page - 1;
            offset = kJournalTrailer;
        }
        if (page != lastPage) {
            lastPage = page;
            // The ring has journalPages_ - 2 record pages, so a higher count means the walk has
            // come round again.
            if (++pagesSeen > journalPages_ - 2) RESIZER_INTERNAL(35, "Log replay: log wrapped");
        }
        ReadJournalWords(kDescriptorBytes / 4, descriptor, offset, page);
        const jfs::LogRecordDescriptor head = DescriptorAt(descriptor);
        const uint32_t transaction = head.transaction;
        const uint32_t backLink = head.backLink;
        const uint16_t type = head.type;
        const uint16_t length = head.length;
        if (length > 8192) ReplayInvalidRecord();
        const uint32_t words = (uint32_t(length) + 3) / 4;
        // Rounded up to whole words with one spare zero word, so a length of 10 gives 16 bytes.
        record_.assign(size_t(words) * 4 + 4, 0);
        if (words) {
            if (page != lastPage) {
                lastPage = page;
                if (++pagesSeen > journalPages_ - 2) RESIZER_INTERNAL(35, "Log replay: log wrapped");
            }
            // The body ends where the descriptor begins. If the descriptor began its page, the
            // body ends at the trailer of the previous page.
            uint32_t before = offset <= kJournalHeader ? kJournalTrailer : offset;
            uint32_t from = offset <= kJournalHeader ? (page == 2 ? journalPages_ - 1 : page - 1) : page;
            ReadJournalWords(words, record_.data(), before, from);
            offset = before;
            page = from;
        }
        const uint64_t previous = uint64_t(page) * jfs::kPageBytes + offset;
        if (previous < lowest || previous > highest) ReplayUnfinished();
        if (previous == address) RESIZER_INTERNAL(36, "Log replay: block number out of range");

        const bool transactional = type == kRecRedoPage || type == kRecNoRedoPage || type == kRecNoRedoExtent ||
                                   type == kRecUpdateMap;
        bool skip = false;
        if (transactional) {
            // A back link of zero marks a transaction's oldest record. Dropping the number here
            // keeps still older records that carry the same number from passing as committed.
            if (!committed_.count(transaction)) skip = true;
            else if (backLink == 0) committed_.erase(transaction);
        }
        if (!skip) {
            switch (type) {
            case kRecCommit: committed_.insert(transaction); break;
            case kRecSyncPoint:
                // The first sync point met is the newest, and older ones do not move the stopping
                // place. An address of zero makes this sync point itself the last record handled.
                if (!syncSet) {
                    syncAddress = BodyOf<jfs::LogSyncPoint>(head).address;
                    if (syncAddress == 0) syncAddress = address;
                    syncSet = true;
                }
                break;
            case kRecMount: break;
            case kRecRedoPage: RedoPage(descriptor, transaction); break;
            case kRecUpdateMap: UpdateMapRecord(descriptor); break;
            case kRecNoRedoExtent: NoRedoExtent(descriptor); break;
            case kRecNoRedoPage: NoRedoPage(descriptor); break;
            default: ReplayInvalidRecord();
            }
        }
        if (syncSet && address == syncAddress) break;
        // Positions fall as the walk goes back, except for one jump from page 2 to the end of the
        // ring. A second jump is an error.
        if (previous > address) {
            if (wrapped) RESIZER_INTERNAL(35, "Log replay: log wrapped");
            wrapped = true;
        }
        address = uint32_t(previous);
    }
}

// ---- records ----

bool JFSJournalReplay::Applies(PageSummary& s, uint16_t type, uint32_t slot) {
    // Keeps the bits that tell the layout apart: 1 for inode pages, 2 and 4 for extent and
    // directory trees, 0x10 for a root inside an inode, 0x80 for data. Modifier bits such as
    // 0x100, 0x200 and 0x800 are left out.
    const uint16_t masked = type & 0x97;
    const uint16_t kind = (masked & 0x10) ? kKindInode
                          : (masked & kKindInode) ? kKindInode
                          : (masked & kKindXtree) ? kKindXtree
                          : (masked & kKindDtree) ? kKindDtree
                                                  : kKindData;
    if (s.kind == kKindFreed) return false;
    if (s.kind == 0) s.kind = kind;
    if (s.kind != kind) return false;
    const uint8_t bit = uint8_t(0x80 >> slot);
    switch (masked) {
    case 1: return (s.parts[0] & s.parts[1] & s.parts[2] & s.parts[3]) != 0xFF;
    case 2: return !(s.header && s.lowest == 2);
    case 4:
    case 0x80:
        for (uint8_t b : s.lines)
            if (b != 0xFF) return true;
        return false;
    case 0x12: {
        // The third 128 bytes of this inode already came from a newer inode image, and the root's
        // older content must not cover them.
        if (s.parts[2] & bit) return false;
        if (type & 0x800) {
            s.rootTouched = uint8_t(s.rootTouched | bit);
            if (s.parts[1] & bit) return false;
            s.parts[1] = uint8_t(s.parts[1] | bit);
        } else {
            // An inode's root is either an extent tree or a directory tree. Closing the directory
            // slots here, and testing rootTouched below, lets the newer use of the space win over
            // the older one.
            s.rootSlots[slot] = 511;
            if (s.rootTouched & bit) return false;
        }
        return !((s.rootHeader & bit) && s.lowestRoot[slot] == 2);
    }
    case 0x14:
        if ((s.parts[2] & bit) || s.rootSlots[slot] == 511) return false;
        s.rootTouched = uint8_t(s.rootTouched | bit);
        return true;
    default: ReplayInvalidRecord();
    }
}

// Applies one page image record. The body is a row of segments, an image followed by its line
// offset and line count, which are read from the end. What is copied depends on the page kind and
// on the lines newer records have taken. Extent entries and inodes restored here also feed the
// maps.
void JFSJournalReplay::RedoPage(const uint8_t* d, uint32_t transaction) {
    const jfs::LogRecordDescriptor head = DescriptorAt(d);
    const jfs::LogRedoPage redo = BodyOf<jfs::LogRedoPage>(head);
    const uint32_t inodeNumber = redo.inode;
    const uint16_t type = redo.pageType;
    const uint16_t lineLog = redo.lineLog;
    const jfs::Pxd extent = redo.page;
    const uint32_t backLink = head.backLink;
    const uint32_t length = head.length;
    // Inode pages pass this test because such a page holds eight inodes, and the named owner does
    // not decide for them.
    if (!(type & kKindInode) && noRedoInodes_.count(inodeNumber)) return;
    if (lineLog > 12 || lineLog < 4) ReplayInvalidRecord();
    const uint32_t lineBytes = 1u << lineLog;
    const uint64_t block = extent.Address();
    if (block >= p_.blockCount) RESIZER_INTERNAL(36, "Log replay: block number out of range");
    const uint32_t slot = inodeNumber % 8;
    PageSummary& s = summaries_[uint32_t(block)];
    if (s.kind == 0) s.extent = extent;
    const uint16_t masked = type & 0x97;
    if (Applies(s, type, slot)) {
        // Changes go to a copy on the stack, since UpdateMap and InodeBaseApplied can add pages
        // and move the cache in the middle of the loop.
        uint8_t work[jfs::kPageBytes];
        std::memcpy(work, GetPage(uint32_t(block)), sizeof work);
        const uint8_t bit = uint8_t(0x80 >> slot);
        // Two lines of 128 bytes take 256 + 4 bytes, so a record of 520 bytes holds two such
        // segments and position goes 520, 260, 0. A segment that would begin before the body is
        // refused.
        uint32_t position = length & ~3u;
        while (position >= 4) {
            const uint16_t offset = GetLe16(record_.data() + position - 4);
            const uint16_t count = GetLe16(record_.data() + position - 2);
            const uint64_t bytes = uint64_t(count) * lineBytes;
            if (bytes + 4 > position) ReplayInvalidRecord();
            const uint8_t* image = record_.data() + position - 4 - bytes;
            position -= uint32_t(bytes + 4);
            if (uint64_t(offset) + count > jfs::kPageBytes / lineBytes) ReplayInvalidRecord();
            auto copy = [&](uint32_t to, uint32_t from, uint32_t n) {
                std::memcpy(work + to, image + from, n);
            };
            switch (masked) {
            case 1: {
                if (lineBytes != 128 || offset >= 32) ReplayInvalidRecord();
                uint32_t line = offset, at = 0;
                const uint32_t inode = offset / 4;
                const uint8_t ib = uint8_t(0x80 >> inode);
                bool baseApplied = false;
                // A segment that starts on an inode and has at least two lines carries its base.
                // Of the second 128 bytes 96 are copied, up to byte 224 where the root begins,
                // because roots have records of their own. Offset 20 means inode 5 of the page, at
                // byte 2560.
                if (offset % 4 == 0 && count >= 2) {
                    const bool m0 = s.parts[0] & ib, m1 = s.parts[1] & ib;
                    if (!m0) copy(inode * 512, 0, 128), baseApplied = true;
                    if (!m1) copy(inode * 512 + 128, 128, 96);
                    s.parts[0] = uint8_t(s.parts[0] | ib);
                    s.parts[1] = uint8_t(s.parts[1] | ib);
                    line += 2;
                    at = 256;
                }
                for (; line < uint32_t(offset) + count; ++line, at += 128) {
                    const uint32_t part = line % 4;
                    const uint8_t lb = uint8_t(0x80 >> (line / 4));
                    bool take = !(s.parts[part] & lb);
                    // A newer root record has already written into this range, so the older inode
                    // image must not replace it.
                    if (part == 2 && (s.rootTouched & lb || s.rootHeader & lb || s.lowestRoot[line / 4]))
                        take = false;
                    if (take) {
                        copy(line * 128, at, 128);
                        if (part == 0) baseApplied = true;
                    }
                    s.parts[part] = uint8_t(s.parts[part] | lb);
                }
                if (baseApplied) {
                    const uint8_t* inodeBytes = work + (offset / 4) * 512;
                    InodeBaseApplied(GetLe32(inodeBytes + 8), inodeBytes, transaction, backLink, inodeNumber);
                }
                break;
            }
            case 2:
            case 0x12: {
                const bool isRoot = masked == 0x12;
                // The root starts at byte 128 of the inode with type bit 0x800 and at byte 224
                // without. That leaves room for 24 or 18 entries of 16 bytes up to the inode's
                // end.
                const uint32_t base = isRoot ? slot * 512 + ((type & 0x800) ? 128 : 224) : 0;
                const uint32_t lines = isRoot ? (512 - (base - slot * 512)) / 16 : 256;
                if (lineBytes != 16 || uint32_t(offset) + count > lines) ReplayInvalidRecord();
                uint8_t& header = isRoot ? s.rootHeader : s.header;
                const uint8_t hb = isRoot ? bit : 1;
                uint8_t& lowest = isRoot ? s.lowestRoot[slot] : s.lowest;
                // A segment from entry 0 carries the header and is taken once, from the newest
                // record that has it.
                if (offset == 0) {
                    if (!(header & hb)) copy(base, 0, uint32_t(bytes));
                    header = uint8_t(header | hb);
                } else if (lowest == 0 || offset < lowest) {
                    // The newer record owns the entries from its lowest one up, so an older record
                    // supplies just those below. With lowest at 5, a segment of entries 3 to 8
                    // yields entries 3 and 4, and lowest becomes 3.
                    const uint32_t stop = lowest == 0 ? offset + count : std::min<uint32_t>(offset + count, lowest);
                    for (uint32_t e = offset; e < stop; ++e) {
                        uint8_t* entry = work + base + e * 16;
                        std::memcpy(entry, image + (e - offset) * 16, 16);
                        // The two low flag bits are cleared in the stored entry. The extent it
                        // names is then marked allocated, unless a newer record has decided those
                        // blocks.
                        entry[0] = uint8_t(entry[0] & ~0x03);
                        UpdateMap(PxdAt(entry + 8), true);
                    }
                    lowest = uint8_t(offset);
                }
                // For a root at byte 224, entry 10 begins at byte 224 + 160 = 384, the inode's
                // fourth part. Marking that part keeps older inode images off the entries.
                if (isRoot && uint32_t(offset) + count > 10) s.parts[3] = uint8_t(s.parts[3] | bit);
                break;
            }
            case 0x14: {
                if (lineBytes != 32 || uint32_t(offset) + count > jfs::kDtreeRootSlots) ReplayInvalidRecord();
                for (uint32_t l = offset; l < uint32_t(offset) + count; ++l) {
                    // Directory slots are decided one by one, because a record may carry any
                    // subset of them.
                    if (s.rootSlots[slot] & (1u << l)) continue;
                    copy(slot * 512 + 224 + l * 32, (l - offset) * 32, 32);
                    s.rootSlots[slot] = uint16_t(s.rootSlots[slot] | (1u << l));
                }
                break;
            }
            default:
                for (uint32_t l = offset; l < uint32_t(offset) + count; ++l) {
                    // The smallest line, 16 bytes, gives 256 lines per page, which is what the
                    // bitmap holds.
                    if (l >= 256 || s.LineMarked(l)) continue;
                    copy(l * lineBytes, (l - offset) * lineBytes, lineBytes);
                    s.MarkLine(l);
                }
            }
        }
        // The free list is not taken from the image but computed from the slots in use. Types
        // 0x114 and 0x104 are handled at once, while pages of type 0x204 wait until the scan is
        // over.
        if (type == 0x114) {
            RebuildDtreeFreeList(work + slot * 512 + 224, true);
        } else if (type == 0x104) {
            RebuildDtreeFreeList(work, false);
        }
        // The map updates above may have moved the cache.
        std::memcpy(GetPage(uint32_t(block)), work, sizeof work);
        if (type == 0x204) extendedDtreePages_.push_back(uint32_t(block));
    }
    // Runs even when the image was hidden. The block map has its own marks and ignores the request
    // for blocks already decided.
    if (type == 0x102 || type == 0x104 || type == 0x204) UpdateMap(extent, true);
}

// A record of an inode page names the inode that owns the page: the
// kernel logs pages of the fileset's inodes as owned by the fileset's
// inode map (aggregate inode 16, in fileset 1, the aggregate); only those
// inodes are in the fileset's inode map.
void JFSJournalReplay::InodeBaseApplied(uint32_t number, const uint8_t* inode, uint32_t transaction,
                                        uint32_t backLink, uint32_t owner) {
    if (owner != jfs::kFilesetInodeMapInode) return;
    // Page 0 of the inode map is its control page, so IAG k is page k + 1 and the highest valid k
    // is the page count less two. Inode 70 falls in word 2 of IAG 0, bit 0x02000000.
    const uint32_t iag = number / jfs::kInodesPerIag;
    if (iag >= inodeMapPageCount_ - 1) ReplayInvalidRecord();
    uint8_t* page = LoadIag(iag);
    const uint32_t within = number % jfs::kInodesPerIag;
    const uint32_t word = within / 32, bit = 0x80000000u >> (within % 32);
    const uint32_t links = GetLe32(inode + 40);
    uint8_t* working = page + 2048 + 4 * word;
    uint8_t* persistent = page + 2560 + 4 * word;
    // The working bit says that a newer record has settled this inode. Otherwise the link count at
    // byte 40 decides: with links the inode is in use and its extent descriptor is restored,
    // without links its bit is cleared.
    if (!(GetLe32(working) & bit)) {
        PutLe32(working, GetLe32(working) | bit);
        if (links) {
            PutLe32(persistent, GetLe32(persistent) | bit);
            uint8_t* descriptor = page + 3072 + 8 * word;
            if (std::memcmp(descriptor, inode + 16, 8) != 0) std::memcpy(descriptor, inode + 16, 8);
        } else {
            PutLe32(persistent, GetLe32(persistent) & ~bit);
        }
    }
    if (links == 0) {
        noRedoInodes_.insert(number);
        if (backLink == 0) committed_.erase(transaction);
    } else {
        // An inode in use needs its inode extent, so those blocks are marked allocated as well.
        UpdateMap(PxdAt(inode + 16), true);
    }
}

// Applies a record that changes the block map without a page image. Map type bit 0x8 frees a list
// of 16-byte entries with the extent at byte 8, bit 0x4 frees a list of 8-byte extents. Otherwise
// a single extent in the descriptor is allocated with bit 0x10 or freed with bit 0x1.
void JFSJournalReplay::UpdateMapRecord(const uint8_t* d) {
    const jfs::LogRecordDescriptor head = DescriptorAt(d);
    const jfs::LogUpdateMap update = BodyOf<jfs::LogUpdateMap>(head);
    const uint16_t mapType = update.mapType;
    const uint16_t count = update.extentCount;
    const uint32_t length = head.length;
    if (mapType & 0x8) {
        if (uint64_t(count) * 16 > length || count > 128) ReplayInvalidRecord();
        for (uint32_t i = 0; i < count; ++i) {
            const jfs::Pxd extent = PxdAt(record_.data() + 16 * i + 8);
            PageSummary& s = summaries_[uint32_t(extent.Address())];
            if (s.kind == 0) s.extent = extent;
            UpdateMap(extent, false);
        }
    } else if (mapType & 0x4) {
        if (uint64_t(count) * 8 > length || count > 128) ReplayInvalidRecord();
        for (uint32_t i = 0; i < count; ++i) UpdateMap(PxdAt(record_.data() + 8 * i), false);
    } else if (mapType & 0x11) {
        if (count > 1) RESIZER_INTERNAL(37, "Log replay: incorrect nxd");
        UpdateMap(update.extent, (mapType & 0x10) != 0);
    }
}

// Handles a freed inode extent: 32 inodes of 512 bytes, which is four pages. The pages become
// freed even if a newer record had claimed them, because whatever is read from here on is older
// than the free.
void JFSJournalReplay::NoRedoExtent(const uint8_t* d) {
    const jfs::LogNoRedoInodeExtent freed = BodyOf<jfs::LogNoRedoInodeExtent>(DescriptorAt(d));
    const jfs::Pxd extent = freed.extent;
    for (uint32_t k = 0; k < 4; ++k) {
        PageSummary& s = summaries_[uint32_t(extent.Address() + uint64_t(k) * p_.blocksPerPage)];
        s.kind = kKindFreed;
    }
    UpdateMap(extent, false);
    const uint32_t iag = freed.iag;
    const uint32_t index = freed.extentIndex;
    if (iag >= inodeMapPageCount_ - 1 || index >= jfs::kExtentsPerIag) ReplayInvalidRecord();
    uint8_t* page = LoadIag(iag);
    // A zero word means no newer record touched these 32 inodes. They are then settled together as
    // free and the extent's descriptor is cleared. Otherwise the extent was in use again later and
    // stays.
    if (GetLe32(page + 2048 + 4 * index) == 0) {
        PutLe32(page + 2048 + 4 * index, kReplayNoLink);
        PutLe32(page + 2560 + 4 * index, 0);
        std::memset(page + 3072 + 8 * index, 0, 8);
    }
}

// Closes a page, or one inode's root, to older images. For a root the header bit, a low mark of 2
// and the 511 slots make Applies refuse both tree kinds. Other parts of the inode page stay open.
void JFSJournalReplay::NoRedoPage(const uint8_t* d) {
    const jfs::LogRedoPage noRedo = BodyOf<jfs::LogRedoPage>(DescriptorAt(d));
    const uint32_t inodeNumber = noRedo.inode;
    const uint16_t type = noRedo.pageType;
    const jfs::Pxd extent = noRedo.page;
    if (noRedoInodes_.count(inodeNumber)) return;
    PageSummary& s = summaries_[uint32_t(extent.Address())];
    if (s.kind == 0) s.extent = extent;
    const uint32_t slot = inodeNumber % 8;
    if ((type & 0x14) == 0x14 || (type & 0x12) == 0x12) {
        s.rootHeader = uint8_t(s.rootHeader | (0x80 >> slot));
        s.lowestRoot[slot] = 2;
        s.rootSlots[slot] = 511;
    } else if (type & 0x86) {
        s.kind = kKindFreed;
    }
    if (type == 4) UpdateMap(extent, false);
}

// Returns the IAG's cached page. Its working map is zeroed on the first load, after which a set
// bit there means "decided" until RebuildInodeMap puts the real map back.
uint8_t* JFSJournalReplay::LoadIag(uint32_t iag) {
    const uint32_t block = p_.inodeMapPages[iag + 1];
    uint8_t* page = GetPage(block);
    if (workingCleared_.insert(block).second) std::memset(page + 2048, 0, 512);
    return page;
}

// Four control pages come before the first dmap, and one more is skipped after each 1024 dmaps:
// dmap 1023 is page 1027, dmap 1024 is page 1029. The working map is zeroed on first load, as in
// LoadIag.
uint8_t* JFSJournalReplay::LoadDmap(uint32_t dmap) {
    const uint32_t block = BlockMapBlock(4 + dmap + dmap / 1024);
    uint8_t* page = GetPage(block);
    if (workingCleared_.insert(block).second) std::memset(page + 2048, 0, 1024);
    return page;
}

// Records the state of an extent's blocks unless a newer record did so already. The persistent bit
// changes just while the working bit is clear, and the working bit is then set. If a block was
// freed by a newer record, an older allocation leaves it free. Block 8200 is bit 0x00800000 of
// word 0 in dmap 1. Extents past the aggregate's end throw.
void JFSJournalReplay::UpdateMap(jfs::Pxd extent, bool allocate) {
    const uint64_t address = extent.Address(), length = extent.Length();
    if (address + length > p_.blockCount) RESIZER_INTERNAL(36, "Log replay: block number out of range");
    uint64_t b = address;
    while (b < address + length) {
        const uint32_t dmap = uint32_t(b / jfs::kBlocksPerDmap);
        uint8_t* page = LoadDmap(dmap);
        const uint64_t stop = std::min<uint64_t>(address + length, uint64_t(dmap + 1) * jfs::kBlocksPerDmap);
        for (; b < stop; ++b) {
            const uint32_t within = uint32_t(b % jfs::kBlocksPerDmap);
            const uint32_t bit = 0x80000000u >> (within % 32);
            uint8_t* working = page + 2048 + 4 * (within / 32);
            uint8_t* persistent = page + 3072 + 4 * (within / 32);
            if (!(GetLe32(working) & bit))
                PutLe32(persistent, allocate ? GetLe32(persistent) | bit : GetLe32(persistent) & ~bit);
            PutLe32(working, GetLe32(working) | bit);
        }
    }
}

// ---- free-slot lists ----

void JFSJournalReplay::RebuildDtreeFreeList(uint8_t* node, bool root) {
    const int8_t entries = int8_t(node[17]);
    if (entries == -1) {
        node[18] = 0;
        node[19] = 0xFF;
        return;
    }
    // A page's slot count is in its header; its sorted-entry table is
    // sized for a full page (one byte per slot), not for the entries it
    // holds now.
    const uint32_t slots = root ? jfs::kDtreeRootSlots : node[20];
    if (!root && (slots == 0 || slots > jfs::kPageBytes / jfs::kDtreeSlotBytes))
        RESIZER_INTERNAL(38, "invalid dir entry");
    // Slot 0 is the header. On a page the slots of the sorted table are taken too: 128 slots need
    // a table of 128 bytes, which is 4 slots.
    std::vector<bool> marked(slots, false);
    marked[0] = true;
    const uint8_t* table;
    if (root) {
        table = node + jfs::kDtreeRootTableByte;
        if (uint8_t(entries) > 8) RESIZER_INTERNAL(38, "invalid dir entry");
    } else {
        const uint32_t tableSlot = node[21];
        const uint32_t tableSlots = (slots + jfs::kDtreeSlotBytes - 1) / jfs::kDtreeSlotBytes;
        if (tableSlot == 0 || uint32_t(uint8_t(entries)) > slots || tableSlot + tableSlots > slots)
            RESIZER_INTERNAL(38, "invalid dir entry");
        for (uint32_t k = 0; k < tableSlots; ++k) marked[tableSlot + k] = true;
        table = node + tableSlot * jfs::kDtreeSlotBytes;
    }
    const bool leaf = node[16] & jfs::kNodeLeaf;
    for (uint32_t i = 0; i < uint8_t(entries); ++i) {
        int32_t at = int8_t(table[i]);
        bool first = true;
        uint32_t steps = 0;
        while (at != -1) {
            // A slot reached twice means a loop or two entries sharing a slot, and the walk stops
            // with an error instead of running on.
            if (at < 0 || uint32_t(at) >= slots || marked[size_t(at)] || ++steps > slots)
                RESIZER_INTERNAL(38, "invalid dir entry");
            marked[size_t(at)] = true;
            const uint8_t* slotBytes = node + size_t(at) * jfs::kDtreeSlotBytes;
            // The link to the next slot is at byte 4 in the first slot of a leaf entry, at byte 8
            // in that of an inner entry, and at byte 0 in the slots that follow.
            at = int8_t(first ? slotBytes[leaf ? 4 : 8] : slotBytes[0]);
            first = false;
        }
    }
    uint32_t freeCount = 0;
    int32_t firstFree = -1, previous = -1;
    for (uint32_t k = 0; k < slots; ++k) {
        if (marked[k]) continue;
        ++freeCount;
        if (firstFree < 0) firstFree = int32_t(k);
        if (previous >= 0) node[size_t(previous) * jfs::kDtreeSlotBytes] = uint8_t(k);
        previous = int32_t(k);
    }
    if (previous >= 0) node[size_t(previous) * jfs::kDtreeSlotBytes] = 0xFF;
    node[18] = uint8_t(freeCount);
    // With no free slot firstFree is still -1, which is stored as 0xFF, the list's end mark.
    node[19] = uint8_t(firstFree);
}

// ---- map rebuilds ----

void JFSJournalReplay::RebuildInodeMap() {
    const uint32_t iags = inodeMapPageCount_ - 1;
    uint8_t control[jfs::kPageBytes];
    // The control page is edited in a copy, because GetPage and UpdateMap may move the cache
    // during the loop. It is copied back at the end.
    std::memcpy(control, GetPage(p_.inodeMapPages[0]), sizeof control);
    PutLe32(control + 0, kReplayNoLink);
    PutLe32(control + 8, 0);
    PutLe32(control + 12, 0);
    for (uint32_t g = 0; g < 128; ++g) {
        uint8_t* group = control + 2048 + 16 * g;
        PutLe32(group + 0, kReplayNoLink);
        PutLe32(group + 4, kReplayNoLink);
        PutLe32(group + 8, 0);
        PutLe32(group + 12, 0);
    }
    for (uint32_t l = 0; l < iags; ++l) {
        uint8_t* iag = GetPage(p_.inodeMapPages[l + 1]);
        if (GetLe32(iag + 8) != l) ReplayCorruptInodeMap();
        uint32_t freeInodes = 0, freeExtents = 0, backed = 0;
        const uint64_t group64 = GetLe64(iag) / p_.agSize;
        if (group64 >= 128) ReplayCorruptInodeMap();
        const uint32_t group = uint32_t(group64);
        for (uint32_t e = 0; e < jfs::kExtentsPerIag; ++e) {
            const uint32_t word = GetLe32(iag + 2560 + 4 * e);
            // The scan is over, so the decision marks in the working map give way to the
            // persistent state.
            PutLe32(iag + 2048 + 4 * e, word);
            uint8_t* descriptor = iag + 3072 + 8 * e;
            const jfs::Pxd extent = PxdAt(descriptor);
            uint8_t* inoSummary = iag + 32 + 4 * (e / 32);
            uint8_t* extSummary = iag + 48 + 4 * (e / 32);
            const uint32_t bit = 0x80000000u >> (e % 32);
            if (word == 0) {
                // An extent whose 32 inodes are free is given back to the block map, unless the
                // scan already decided its blocks, and its descriptor is cleared.
                if (extent.Address()) {
                    UpdateMap(extent, false);
                    // The map update may have moved the cache.
                    iag = GetPage(p_.inodeMapPages[l + 1]);
                    descriptor = iag + 3072 + 8 * e;
                    inoSummary = iag + 32 + 4 * (e / 32);
                    extSummary = iag + 48 + 4 * (e / 32);
                    std::memset(descriptor, 0, 8);
                }
                PutLe32(extSummary, GetLe32(extSummary) & ~bit);
                PutLe32(inoSummary, GetLe32(inoSummary) | bit);
                ++freeExtents;
            } else {
                if (extent.Address() == 0) ReplayCorruptInodeMap();
                PutLe32(extSummary, GetLe32(extSummary) | bit);
                // The inode summary bit is clear just where an extent exists and has a free inode.
                // A full extent, like a missing one, has it set. The extent summary bit is set
                // where an extent exists.
                if (word == kReplayNoLink) PutLe32(inoSummary, GetLe32(inoSummary) | bit);
                else PutLe32(inoSummary, GetLe32(inoSummary) & ~bit);
                backed += 32;
                freeInodes += 32 - ReplayPopCount(word);
            }
        }
        PutLe32(iag + 64, freeInodes);
        PutLe32(iag + 68, freeExtents);
        uint8_t* group16 = control + 2048 + 16 * group;
        // A wholly free IAG belongs to no group list. It joins a single chain through byte 28: if
        // IAGs 3 and 5 are free, the head is 5, IAG 5 links to 3, and 3 ends the chain.
        if (freeExtents == jfs::kExtentsPerIag) {
            for (uint32_t f = 12; f < 28; f += 4) PutLe32(iag + f, kReplayNoLink);
            // Every wholly free IAG stays reachable from the list head.
            PutLe32(iag + 28, GetLe32(control + 0));
            PutLe32(control + 0, l);
            continue;
        }
        PutLe32(iag + 28, kReplayNoLink);
        // Puts this IAG at the head of a doubly linked list of its group, with the back link 4
        // bytes after the forward one. The old head's back link is updated in its own page, and
        // iag is fetched again after that load.
        auto push = [&](uint32_t headAt, uint32_t forwardAt) {
            const uint32_t head = GetLe32(group16 + headAt);
            PutLe32(iag + forwardAt, head);
            PutLe32(iag + forwardAt + 4, kReplayNoLink);
            if (head != kReplayNoLink) {
                if (head >= iags) ReplayCorruptInodeMap();
                PutLe32(GetPage(p_.inodeMapPages[head + 1]) + forwardAt + 4, l);
                iag = GetPage(p_.inodeMapPages[l + 1]);
            }
            PutLe32(group16 + headAt, l);
        };
        PutLe32(iag + 12, kReplayNoLink);
        PutLe32(iag + 16, kReplayNoLink);
        PutLe32(iag + 20, kReplayNoLink);
        PutLe32(iag + 24, kReplayNoLink);
        if (freeInodes) {
            push(0, 12);
            PutLe32(group16 + 12, GetLe32(group16 + 12) + freeInodes);
            PutLe32(control + 12, GetLe32(control + 12) + freeInodes);
        }
        if (freeExtents) push(4, 20);
        PutLe32(group16 + 8, GetLe32(group16 + 8) + backed);
        PutLe32(control + 8, GetLe32(control + 8) + backed);
    }
    std::memcpy(GetPage(p_.inodeMapPages[0]), control, sizeof control);
}

// Builds the whole block map in memory from the persistent bits of the dmaps, then moves its pages
// into the cache. Cached dmaps are used before the disk's, so the scan's changes count. It runs
// after the last UpdateMap call, since it replaces the working halves that UpdateMap relies on.
void JFSJournalReplay::RebuildBlockMap() {
    const uint32_t n = p_.blockCount;
    const uint32_t pages = jfs::BlockMapPages(n);
    if (blockMapPages_ < pages) ReplayCorruptBlockMap();
    std::vector<uint8_t> map(size_t(pages) * jfs::kPageBytes, 0);
    SectorBuffer buffer(jfs::kPageBytes, p_.sectorSize);
    const uint32_t dmaps = (n + jfs::kBlocksPerDmap - 1) / jfs::kBlocksPerDmap;
    // The control page's builder counts over the processor's block bitmap:
    // it holds the rebuilt map for that while, and gets its own back.
    Bitmap kept;
    kept.Swap(p_.BlockBitmap);
    p_.BlockBitmap.Resize(n);
    p_.BlockBitmap.SetRange(0, n, false);
    for (uint32_t k = 0; k < dmaps; ++k) {
        const uint32_t page = 4 + k + k / 1024;
        uint8_t* dmap = map.data() + size_t(page) * jfs::kPageBytes;
        if (const uint8_t* cached = FindPage(BlockMapBlock(page))) {
            std::memcpy(dmap, cached, jfs::kPageBytes);
        } else {
            p_.ReadSectors(uint64_t(BlockMapBlock(page)) * p_.sectorsPerBlock, p_.pageSectors, buffer.Data());
            std::memcpy(dmap, buffer.Data(), jfs::kPageBytes);
        }
        if (GetLe64(dmap + 8) != uint64_t(k) * jfs::kBlocksPerDmap || GetLe32(dmap + 24) != 85)
            ReplayCorruptBlockMap();
        std::memcpy(dmap + 2048, dmap + 3072, 1024);
        // The last dmap may be partly covered: with 20000 blocks, dmap 2 covers 20000 - 16384 =
        // 3616. If 616 of those are used, the free count written is 8192 - 616 = 7576, including
        // the 4576 past the end.
        const uint32_t covered = std::min<uint32_t>(jfs::kBlocksPerDmap, n - k * jfs::kBlocksPerDmap);
        uint32_t used = 0;
        for (uint32_t b = 0; b < covered; ++b)
            if (GetLe32(dmap + 3072 + 4 * (b / 32)) & (0x80000000u >> (b % 32))) {
                ++used;
                p_.BlockBitmap.Set(k * jfs::kBlocksPerDmap + b, true);
            }
        // The builder takes the blocks beyond the aggregate off the count.
        PutLe32(dmap + 4, jfs::kBlocksPerDmap - used);
    }
    p_.BuildBlockMapControl(map.data());
    // One lowest-level control page covers 1024 dmaps of 8192 blocks, which is 8388608 blocks. A
    // larger aggregate needs one level more, and its control pages begin at page 2 instead of 3.
    const uint32_t topLevel = n > 8388608 ? 1 : 0;
    uint64_t counter = 3 - topLevel, first = 0;
    map[offsetof(jfs::BlockMapControl, largestFree)] = uint8_t(p_.BuildDmapControls(map, topLevel, first, n, counter));
    kept.Swap(p_.BlockBitmap);
    // The preferred group: the first that holds at least the average free
    // count over the groups in use.
    jfs::BlockMapControl control;
    std::memcpy(&control, map.data(), sizeof control);
    const uint32_t groups = std::min<uint32_t>(control.groupCount, 128);
    uint32_t lastActive = groups ? groups - 1 : 0;
    uint64_t total = 0, wholeFree = 0;
    for (uint32_t g = 0; g < groups; ++g) total += control.groupFree[g];
    // Wholly free groups at the end are left out of the average, so they do not raise it. With
    // four groups of 100 blocks and 20, 60, 100 and 100 free, lastActive stops at 1 and the
    // average is 80 / 2 = 40, so group 1 is the first choice. The last group may be shorter, hence
    // its own size.
    while (lastActive > 0) {
        const uint64_t size = lastActive + 1 == groups ? n - uint64_t(lastActive) * p_.agSize : p_.agSize;
        const uint64_t free = control.groupFree[lastActive];
        if (free < size) break;
        wholeFree += free;
        --lastActive;
    }
    const uint64_t average = (total - wholeFree) / (lastActive + 1);
    uint32_t preferred = control.preferredGroup;
    // The recorded group is kept while it holds at least the average.
    if (preferred >= groups || control.groupFree[preferred] < average) {
        preferred = groups;
        for (uint32_t g = 0; g <= lastActive; ++g)
            if (control.groupFree[g] >= average) {
                preferred = g;
                break;
            }
        if (preferred >= groups) ReplayCorruptBlockMap();
        control.preferredGroup = preferred;
        std::memcpy(map.data(), &control, sizeof control);
    }
    for (uint32_t page = 0; page < pages; ++page) {
        const uint32_t block = BlockMapBlock(page);
        // These control levels are unused at this size and have no content here. They are replaced
        // just when a record has already brought them into the cache; otherwise the disk's pages
        // stay untouched.
        if (page == 1 || (page == 2 && topLevel == 0)) {
            if (!FindPage(block)) continue;
        }
        std::memcpy(GetPage(block, false), map.data() + size_t(page) * jfs::kPageBytes, jfs::kPageBytes);
    }
}

// ---- the replay ----

JFSJournalReplay::JFSJournalReplay(JFSProcessor& processor, bool toDisk)
    : p_(processor), toDisk_(toDisk), blockBytes_(processor.BlockBytes()) {
    SectorBuffer page(jfs::kPageBytes, p_.sectorSize);
    // The block map file lies in one run from its fixed place.
    p_.ReadSectors((jfs::kAggregateInodeTableByte + jfs::kBlockMapInode * jfs::kInodeBytes) / p_.sectorSize,
                   std::max<uint32_t>(1, jfs::kInodeBytes / p_.sectorSize), page.Data());
    const uint8_t* inode = page.Data() + (jfs::kAggregateInodeTableByte + jfs::kBlockMapInode * jfs::kInodeBytes) %
                                             p_.sectorSize;
    // The root in the inode is shorter than a page. Padding it lets the loops below treat it and a
    // tree page alike.
    std::vector<uint8_t> node(inode + jfs::kInodeRootByte, inode + jfs::kInodeBytes);
    node.resize(jfs::kPageBytes, 0);
    SectorBuffer child(jfs::kPageBytes, p_.sectorSize);
    uint64_t self = kNone64;
    for (uint32_t level = 0;; ++level) {
        const uint8_t flags = node[16];
        if (flags & jfs::kNodeLeaf) break;
        const uint32_t next = GetLe16(node.data() + 18);
        if (!(flags & jfs::kNodeInternal) || next <= jfs::kXtreeFirstEntry || level >= jfs::kMaxTreeLevels)
            RESIZER_THROW(39, kErrInodeCorrupted, "I-node corrupted");
        const uint64_t address = PxdAt(node.data() + 16 * jfs::kXtreeFirstEntry + 8).Address();
        if (address == self || address + p_.blocksPerPage > p_.blockCount)
            RESIZER_THROW(39, kErrInodeCorrupted, "I-node corrupted");
        self = address;
        p_.ReadSectors(address * p_.sectorsPerBlock, p_.pageSectors, child.Data());
        std::memcpy(node.data(), child.Data(), jfs::kPageBytes);
    }
    uint64_t expected = jfs::kBlockMapByte / blockBytes_;
    for (uint32_t leaves = 0;; ++leaves) {
        const uint32_t next = GetLe16(node.data() + 18);
        const uint32_t slots = leaves == 0 && (node[16] & jfs::kNodeRoot) ? jfs::kXtreeRootSlots : jfs::kXtreePageSlots;
        if (next > slots) RESIZER_THROW(39, kErrInodeCorrupted, "I-node corrupted");
        for (uint32_t e = jfs::kXtreeFirstEntry; e < next; ++e) {
            const jfs::Pxd extent = PxdAt(node.data() + 16 * e + 8);
            // The map must be one unbroken run, since BlockMapBlock finds its pages by arithmetic.
            if (extent.Address() != expected) ReplayCorruptBlockMap();
            expected += extent.Length();
        }
        const uint64_t sibling = GetLe64(node.data());
        // A root in the inode has no siblings, so its first eight bytes are not followed as a
        // link.
        if (sibling == 0 || (node[16] & jfs::kNodeRoot)) break;
        if (leaves > p_.blockCount || sibling + p_.blocksPerPage > p_.blockCount) ReplayCorruptBlockMap();
        p_.ReadSectors(sibling * p_.sectorsPerBlock, p_.pageSectors, child.Data());
        std::memcpy(node.data(), child.Data(), jfs::kPageBytes);
    }
    blockMapPages_ = uint32_t((expected - jfs::kBlockMapByte / blockBytes_) / p_.blocksPerPage);
    p_.replayedPages.clear();
    // Located without marking: a replay in memory has the check locate the
    // map again through the replayed pages.
    if (p_.inodeMapPages.empty()) p_.LocateInodeMap(false);
    inodeMapPageCount_ = uint32_t(p_.inodeMapPages.size());
    const uint32_t dmapPages = jfs::BlockMapPages(p_.blockCount);
    // Room for the inode map, the block map and a few more pages up front, so that the cache
    // seldom has to grow.
    cache_.resize(size_t(inodeMapPageCount_ + dmapPages + 4) * jfs::kPageBytes, 0);
    {
        const uint32_t lastDmap = (p_.blockCount - 1) / jfs::kBlocksPerDmap;
        const uint32_t lastPage = 4 + lastDmap + lastDmap / 1024;
        // The file must have one page more than the last dmap's page count. For 20000 blocks the
        // last dmap is page 6, and 8 pages are expected.
        if (blockMapPages_ != lastPage + 2) ReplayCorruptBlockMap();
        uint8_t* dmap = LoadDmap(lastDmap);
        const uint32_t within = p_.blockCount % jfs::kBlocksPerDmap;
        if (within) {
            uint8_t* persistent = dmap + 3072;
            const uint32_t word = within / 32;
            // Bits run from the high end of a word. With 3620 blocks in the last dmap, word 113
            // keeps its first four bits and gets 0x0FFFFFFF, and words 114 to 255 become all ones.
            if (within % 32) PutLe32(persistent + 4 * word, GetLe32(persistent + 4 * word) | (0xFFFFFFFFu >> (within % 32)));
            for (uint32_t w = word + (within % 32 ? 1 : 0); w < 256; ++w) PutLe32(persistent + 4 * w, kReplayNoLink);
        }
    }
}

// Needs at least two record pages besides the first two, and a journal that fits its extent. The
// steps depend on one another: the end bounds the scan, the scan settles pages and map bits, and
// the rebuilds work on its result.
void JFSJournalReplay::Run() {
    jfs::LogSuperblock journalSuper;
    std::memcpy(&journalSuper, GetPage(JournalBlock(1)), sizeof journalSuper);
    journalPages_ = journalSuper.pages;
    if (journalPages_ < 4 || uint64_t(journalPages_) * p_.blocksPerPage > p_.journalLength) ReplayInvalidRecord();
    const uint32_t end = FindJournalEnd();
    Scan(end);
    // By now older records have filled in the lines that newer ones lacked, so the chains can be
    // followed.
    for (auto it = extendedDtreePages_.rbegin(); it != extendedDtreePages_.rend(); ++it)
        RebuildDtreeFreeList(GetPage(*it), false);
    // With this state bit set the maps are not rebuilt, and the superblocks and the journal are
    // not marked clean.
    if (!(p_.superblockState & 2)) {
        RebuildInodeMap();
        RebuildBlockMap();
        const uint32_t primary = uint32_t(jfs::kSuperblockByte / blockBytes_);
        const uint32_t secondary = uint32_t(jfs::kSecondarySuperblockByte / blockBytes_);
        uint8_t* super = GetPage(primary);
        PutLe32(super + offsetof(jfs::Superblock, state), 0);
        uint8_t* copy = GetPage(secondary, false);
        // The primary is looked up again, because loading the secondary may have moved the cache.
        // Copying the whole page makes both superblocks alike.
        std::memcpy(copy, FindPage(primary), jfs::kPageBytes);
        uint8_t* journal = GetPage(JournalBlock(1));
        jfs::LogSuperblock replayed;
        std::memcpy(&replayed, journal, sizeof replayed);
        replayed.end = end;
        std::memset(replayed.active, 0, sizeof replayed.active);
        replayed.state = jfs::kLogStateClean;
        std::memcpy(journal, &replayed, sizeof replayed);
    }
    if (toDisk_) {
        CommitPages();
        return;
    }
    // In memory: the replayed pages stand over the disk for every later
    // metadata read, which finds the aggregate as the replay leaves it.
    for (const auto& entry : cacheIndex_) {
        const uint8_t* page = cache_.data() + size_t(entry.second) * jfs::kPageBytes;
        p_.replayedPages[entry.first].assign(page, page + jfs::kPageBytes);
    }
    // Forces the inode map to be located again, this time through the replayed pages.
    p_.inodeMapPages.clear();
    if (const uint8_t* super = FindPage(uint32_t(jfs::kSuperblockByte / blockBytes_)))
        p_.superblockState = GetLe32(super + offsetof(jfs::Superblock, state));
}

// Reads the superblock and the journal's own superblock from journal page 1, and refuses a wrong
// magic or a version above 1. The replay runs when the aggregate is marked mounted and the journal
// is not clean; otherwise nothing changes. With toDisk false the result stays in replayedPages.
void JFSProcessor::ReplayJournalIfNeeded(bool toDisk) {
    ReadSuperblock();
    SectorBuffer page(jfs::kPageBytes, sectorSize);
    ReadSectors(uint64_t(journalStart + blocksPerPage) * sectorsPerBlock, pageSectors, page.Data());
    jfs::LogSuperblock journal;
    std::memcpy(&journal, page.Data(), sizeof journal);
    if (journal.magic != jfs::kLogMagic)
        RESIZER_THROW_KIND(InvalidFileSystem, 40, kErrInvalidFormat, "Invalid format");
    if (journal.version > 1)
        RESIZER_THROW_KIND(ErrorInSuperblock, 41, kErrUnsupportedVersion, "Unsupported filesystem version");
    if ((journal.state & jfs::kLogStateClean) || !(superblockState & jfs::kStateMounted)) return;
    JFSJournalReplay replay(*this, toDisk);
    replay.Run();
}

void JFSProcessor::Finalize(const OperationParameters*) {
    ResetCancelFlag();
    ReplayJournalIfNeeded(true);
    // The replay may have rewritten the superblock on disk, so the values read before it are
    // refreshed.
    ReadSuperblock();
}

}  // namespace resizer
