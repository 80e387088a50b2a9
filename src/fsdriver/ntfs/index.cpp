// NTFS index B-trees: opening the root, loading and checking INDX blocks,
// lookup and the in-order walk.
#define WZT_SOURCE_ID 0x00F51304

#include "fsdriver/ntfs/index.h"

#include <algorithm>
#include <cstring>
#include <set>
#include <string>

#include "common/log_text.h"

#include "fsdriver/ntfs/attribute.h"
#include "fsdriver/ntfs/mft.h"
#include "fsdriver/ntfs/ntfs_driver.h"
#include "fsdriver/ntfs/ntfs_format.h"

namespace FsDriver::Ntfs {

namespace {

constexpr uint32_t kRootHeaderOffset = 16;
constexpr uint32_t kBlockHeaderOffset = 24;

uint32_t RuleOf(IndexKind kind) {
    switch (kind) {
        case IndexKind::kFileName: return 1;
        case IndexKind::kReparse:
        case IndexKind::kObjectId: return 0x13;
        case IndexKind::kSecurityId: return 0x10;
        case IndexKind::kSecurityHash: return 0x12;
    }
    return 0;
}

uint32_t MinimumKeyLength(IndexKind kind) {
    switch (kind) {
        case IndexKind::kFileName: return kFileNameHeader;
        case IndexKind::kReparse: return 12;
        case IndexKind::kObjectId: return 16;
        case IndexKind::kSecurityId: return 4;
        case IndexKind::kSecurityHash: return 8;
    }
    return 0;
}

int CompareWords(const uint8_t* a, const uint8_t* b, uint32_t words) {
    for (uint32_t i = 0; i < words; ++i) {
        const uint32_t x = Get32(a + 4 * i);
        const uint32_t y = Get32(b + 4 * i);
        if (x != y) return x < y ? -1 : 1;
    }
    return 0;
}

}  // namespace

bool MakeNameKey(const std::u16string& name, std::vector<uint8_t>& key) {
    if (name.empty() || name.size() > 255) return false;
    key.assign(kFileNameHeader + 2 * name.size(), 0);
    key[64] = uint8_t(name.size());
    for (size_t i = 0; i < name.size(); ++i) Put16(key.data() + kFileNameHeader + 2 * i, uint16_t(name[i]));
    return true;
}

int CollateKeys(IndexKind kind, const UpcaseTable* upcase, const uint8_t* a, uint32_t, const uint8_t* b, uint32_t) {
    switch (kind) {
        case IndexKind::kFileName: {
            const std::u16string x = FileNameOf(a);
            const std::u16string y = FileNameOf(b);
            return CompareUpcase(*upcase, x.data(), x.size(), y.data(), y.size());
        }
        case IndexKind::kReparse: return CompareWords(a, b, 3);
        case IndexKind::kObjectId: return CompareWords(a, b, 4);
        case IndexKind::kSecurityId: return CompareWords(a, b, 1);
        case IndexKind::kSecurityHash: return CompareWords(a, b, 2);
    }
    return 0;
}

// ---- index ----------------------------------------------------------------------------------------

Index::Index(NTFSDriver& driver, BaseFileRecord& record, const std::u16string& name, IndexKind kind,
             const UpcaseTable* upcase)
    : driver_(driver), record_(record), name_(name), kind_(kind), upcase_(upcase) {
    Attribute* root = record_.FindAttribute(kAttrIndexRoot, 0, name_);
    if (!root || !root->IsResident()) RaiseFileError(WZT_SITE(1), Common::kErrorCorrupted);
    const uint64_t size = root->GetSize();
    if (size < 48) RaiseFileError(WZT_SITE(2), Common::kErrorCorrupted);
    root_.resize(static_cast<size_t>(size));
    if (root->Read(0, uint32_t(size), root_.data()) != size) RaiseFileError(WZT_SITE(3), Common::kErrorReadFailed);
    if (Get32(root_.data() + 4) != RuleOf(kind_)) RaiseFileError(WZT_SITE(4), Common::kErrorCorrupted);
    blockSize_ = Get32(root_.data() + 8);
    blockStep_ = root_[12];
    CheckNode(root_.data() + kRootHeaderOffset, uint32_t(size) - kRootHeaderOffset);
}

Index::~Index() = default;

void Index::CheckNode(const uint8_t* header, uint32_t size) const {
    const uint32_t first = Get32(header);
    const uint32_t inUse = Get32(header + 4);
    if (inUse > size || first < 16 || first > inUse || inUse - first < 16) RaiseFileError(WZT_SITE(5), Common::kErrorCorrupted);
    const uint32_t childFlag = Get32(header + 12) & 1;
    const uint32_t minimumKey = MinimumKeyLength(kind_);
    for (uint32_t offset = first;;) {
        if (offset + 16 > inUse) RaiseFileError(WZT_SITE(6), Common::kErrorCorrupted);
        const uint8_t* entry = header + offset;
        const uint32_t length = Get16(entry + 8);
        const uint32_t keyLength = Get16(entry + 10);
        const uint16_t flags = Get16(entry + 12);
        if (length < 16 || length % 8 || length > inUse - offset) RaiseFileError(WZT_SITE(7), Common::kErrorCorrupted);
        if ((flags & kIndexEntryHasChild) != childFlag) RaiseFileError(WZT_SITE(8), Common::kErrorCorrupted);
        const uint32_t childBytes = (flags & kIndexEntryHasChild) ? 8 : 0;
        if (flags & kIndexEntryEnd) {
            if (length < 16 + childBytes) RaiseFileError(WZT_SITE(9), Common::kErrorCorrupted);
            return;
        }
        if (keyLength < minimumKey || 16 + keyLength + childBytes > length) RaiseFileError(WZT_SITE(10), Common::kErrorCorrupted);
        if (kind_ == IndexKind::kFileName && kFileNameHeader + 2u * entry[16 + 64] > keyLength)
            RaiseFileError(WZT_SITE(11), Common::kErrorCorrupted);
        if (kind_ != IndexKind::kFileName) {
            const uint32_t dataOffset = Get16(entry);
            const uint32_t dataLength = Get16(entry + 2);
            if (dataLength && (dataOffset > length || dataLength > length - dataOffset))
                RaiseFileError(WZT_SITE(12), Common::kErrorCorrupted);
        }
        offset += length;
    }
}

const std::vector<uint8_t>& Index::LoadNode(uint64_t vcn) {
    auto found = nodes_.find(vcn);
    if (found != nodes_.end()) return found->second;
    if (!OpenAllocation()) RaiseFileError(WZT_SITE(13), Common::kErrorCorrupted);
    const uint64_t unit = blockSize_ / blockStep_;
    const uint64_t size = allocation_->GetSize();
    if (vcn > size / unit || vcn * unit + blockSize_ > size) RaiseFileError(WZT_SITE(15), Common::kErrorCorrupted);
    std::vector<uint8_t> block(blockSize_);
    if (allocation_->Read(vcn * unit, blockSize_, block.data()) != blockSize_)
        RaiseFileError(WZT_SITE(16), Common::kErrorReadFailed);
    if (IsTornBlock(block.data(), blockSize_)) {
        // Half of its entries may be from before a change and half from
        // after: none of them is taken.
        const std::string line = "NTFS index block at VCN " + std::to_string(vcn) + " of record " +
                                 std::to_string(record_.Number()) +
                                 " was not written whole (a sector lacks its update sequence number)";
        Common::LogTextA(Common::kLogError, WZT_SITE(63), line.c_str());
        RaiseFileError(WZT_SITE(64), Common::kErrorCorrupted);
    }
    RemoveUpdateSequence(block.data(), kIndexBlockMinimumUsaOffset, blockSize_);
    CheckNode(block.data() + kBlockHeaderOffset, blockSize_ - kBlockHeaderOffset);
    return nodes_.emplace(vcn, std::move(block)).first->second;
}

bool Index::OpenAllocation() {
    if (allocation_) return true;
    Attribute* allocation = record_.FindAttribute(kAttrIndexAllocation, 0, name_);
    Attribute* bitmap = record_.FindAttribute(kAttrBitmap, 0, name_);
    if (!allocation && !bitmap) return false;
    if (!allocation || !bitmap) RaiseFileError(WZT_SITE(14), Common::kErrorCorrupted);
    if (blockSize_ < 512 || blockSize_ % 512 || blockSize_ > 0x10000 || blockStep_ == 0 || blockSize_ % blockStep_)
        RaiseFileError(WZT_SITE(30), Common::kErrorCorrupted);
    allocation_ = allocation;
    blocks_ = std::make_unique<IndexBufferAllocator>(bitmap, blockStep_);
    blockCount_ = allocation_->GetSize() / blockSize_;
    return true;
}

Index::Node Index::GetNode(uint64_t vcn) {
    if (vcn == IndexPosition::kRoot) {
        const uint8_t* header = root_.data() + kRootHeaderOffset;
        return Node{header, uint32_t(root_.size()) - kRootHeaderOffset, Get32(header + 12) & 1};
    }
    const std::vector<uint8_t>& block = LoadNode(vcn);
    const uint8_t* header = block.data() + kBlockHeaderOffset;
    return Node{header, blockSize_ - kBlockHeaderOffset, Get32(header + 12) & 1};
}

uint32_t Index::FirstEntry(const Node& node) const { return Get32(node.header); }

uint32_t Index::FollowingEntry(const Node& node, uint32_t entry) const {
    // Nodes were checked when loaded: a keyed entry is always followed by
    // another entry inside the node.
    return entry + Get16(node.header + entry + 8);
}

uint64_t Index::ChildOf(const uint8_t* entry) const { return Get64(entry + Get16(entry + 8) - 8); }

int Index::Compare(const uint8_t* entry, const uint8_t* key, uint32_t keyLength) const {
    if (Get16(entry + 12) & kIndexEntryEnd) return -1;
    return CollateKeys(kind_, upcase_, entry + 16, Get16(entry + 10), key, keyLength);
}

void Index::Descend(IndexPosition& position, std::vector<IndexPosition>& path) {
    for (;;) {
        const Node node = GetNode(position.vcn);
        const uint8_t* entry = node.header + position.entry;
        if (!(Get16(entry + 12) & kIndexEntryHasChild)) return;
        // A path longer than the blocks there are loops through the tree.
        if (path.size() > blockCount_ + 1) RaiseFileError(WZT_SITE(17), Common::kErrorCorrupted);
        path.push_back(position);
        position.vcn = ChildOf(entry);
        if (position.vcn == IndexPosition::kRoot) RaiseFileError(WZT_SITE(18), Common::kErrorCorrupted);
        NoteDepth(position.vcn, path.size());
        position.entry = FirstEntry(GetNode(position.vcn));
    }
}

bool Index::Search(const uint8_t* key, uint32_t keyLength, IndexPosition& position, std::vector<IndexPosition>& path) {
    position = IndexPosition();
    position.entry = FirstEntry(GetNode(IndexPosition::kRoot));
    path.clear();
    for (;;) {
        const Node node = GetNode(position.vcn);
        const uint8_t* entry = node.header + position.entry;
        const uint16_t flags = Get16(entry + 12);
        const int order = Compare(entry, key, keyLength);
        if (order == 0) return true;
        if (order > 0 || (flags & kIndexEntryEnd)) {
            if (!(flags & kIndexEntryHasChild)) return false;
            if (path.size() > blockCount_ + 1) RaiseFileError(WZT_SITE(19), Common::kErrorCorrupted);
            path.push_back(position);
            position.vcn = ChildOf(entry);
            if (position.vcn == IndexPosition::kRoot) RaiseFileError(WZT_SITE(20), Common::kErrorCorrupted);
            NoteDepth(position.vcn, path.size());
            position.entry = FirstEntry(GetNode(position.vcn));
            continue;
        }
        position.entry = FollowingEntry(node, position.entry);
    }
}

bool Index::Find(const uint8_t* key, uint32_t keyLength, IndexCursor& cursor) {
    cursor.Clear();
    cursor.started_ = true;
    IndexPosition position;
    std::vector<IndexPosition> path;
    if (!Search(key, keyLength, position, path)) return false;
    cursor.position_ = position;
    cursor.path_ = std::move(path);
    cursor.valid_ = true;
    return true;
}

bool Index::LowerBound(const uint8_t* key, uint32_t keyLength, IndexCursor& cursor) {
    cursor.Clear();
    cursor.started_ = true;
    const bool found = Search(key, keyLength, cursor.position_, cursor.path_);
    if (found) {
        cursor.valid_ = true;
        return true;
    }
    // The search stops on a leaf at the first greater entry or the leaf's
    // end; from an end the next key in order is an ancestor's entry.
    return cursor.Settle();
}

void Index::ReplaceEntry(const IndexCursor& cursor, const uint8_t* entry) {
    const uint8_t* old = cursor.Entry();
    if (!old || Get16(old + 8) != Get16(entry + 8)) RaiseFileError(WZT_SITE(21), Common::kErrorWriteFailed);
    const uint32_t length = Get16(entry + 8);
    if (cursor.position_.vcn == IndexPosition::kRoot) {
        std::memcpy(root_.data() + kRootHeaderOffset + cursor.position_.entry, entry, length);
        WriteRoot();
        return;
    }
    std::vector<uint8_t>& block = nodes_.at(cursor.position_.vcn);
    std::memcpy(block.data() + kBlockHeaderOffset + cursor.position_.entry, entry, length);
    WriteNode(cursor.position_.vcn);
}

// One step of a change to the tree (an insertion, a removal, and the
// insertions a removal makes).  A block that splits, a root that moves
// into its first block, an entry that takes its predecessor's place: each
// rewrites nodes that are already on the disk so that they point at new
// ones or stop holding entries another node now holds.  Written in the
// cache's order, a disk that stops between them would leave a parent
// pointing at a block that never arrived, or a block cut in half before
// the parent that finds its other half: the folder's entries gone.  So
// the writes wait until the outermost step ends; then what nothing on the
// disk points at yet goes first, and every node after the one above it,
// each on the device before the next.  A stop anywhere leaves the old
// tree whole, at worst with entries that two nodes hold.
class Index::Change {
public:
    explicit Change(Index& index) : index_(index) {
        if (index_.changeNesting_++ == 0) index_.changeWritten_ = false;
    }
    ~Change() {
        if (--index_.changeNesting_ == 0 && !committed_) index_.AbandonChange();
    }
    Change(const Change&) = delete;
    Change& operator=(const Change&) = delete;
    void Commit() {
        if (index_.changeNesting_ != 1) return;
        committed_ = true;
        index_.CommitChange();
    }

private:
    Index& index_;
    bool committed_ = false;
};

void Index::NoteDepth(uint64_t vcn, size_t depth) { depths_[vcn] = depth; }

void Index::WriteNode(uint64_t vcn) {
    if (changeNesting_ && !addedNodes_.count(vcn)) {
        changedNodes_.insert(vcn);
        return;
    }
    StoreNode(vcn);
}

void Index::WriteNodeNow(uint64_t vcn) {
    const uint64_t clusterSize = driver_.GetClusterSize();
    const uint64_t perCluster = driver_.GetSectorsPerCluster();
    const uint64_t offset = vcn * (blockSize_ / blockStep_);
    std::vector<uint64_t> firsts;
    for (uint64_t at = offset; at < offset + blockSize_; at = (at / clusterSize + 1) * clusterSize) {
        const uint64_t sector = allocation_->MapOffset(at);
        firsts.push_back(sector - sector % perCluster);
    }
    driver_.WriteRunsNow(std::move(firsts));
}

void Index::WriteBitmapNow() {
    Attribute* bitmap = record_.FindAttribute(kAttrBitmap, 0, name_);
    if (!bitmap || bitmap->IsResident()) return;
    const uint64_t clusterSize = driver_.GetClusterSize();
    const uint64_t perCluster = driver_.GetSectorsPerCluster();
    std::vector<uint64_t> firsts;
    for (uint64_t at = 0; at < bitmap->GetSize(); at += clusterSize) {
        const uint64_t sector = bitmap->MapOffset(at);
        firsts.push_back(sector - sector % perCluster);
    }
    driver_.WriteRunsNow(std::move(firsts));
}

void Index::CommitChange() {
    changeWritten_ = true;
    std::vector<uint64_t> changed(changedNodes_.begin(), changedNodes_.end());
    auto depthOf = [this](uint64_t vcn) {
        auto found = depths_.find(vcn);
        return found == depths_.end() ? ~size_t(0) : found->second;
    };
    std::stable_sort(changed.begin(), changed.end(),
                     [&depthOf](uint64_t a, uint64_t b) { return depthOf(a) < depthOf(b); });
    try {
        if (!addedNodes_.empty()) {
            for (uint64_t vcn : addedNodes_) WriteNodeNow(vcn);
            WriteBitmapNow();
        }
        for (uint64_t vcn : takersFirst_) {
            if (!changedNodes_.erase(vcn)) continue;
            changed.erase(std::remove(changed.begin(), changed.end(), vcn), changed.end());
            StoreNode(vcn);
            WriteNodeNow(vcn);
        }
        takersFirst_.clear();
        // The root in the base record may point at a block that only the
        // allocation's runs, grown in an extension record, map (and its
        // list at an attribute that moved into one): the extensions go
        // first, then the base record, and last the records that gave
        // attributes up, which its list no longer names there.
        const std::vector<uint64_t> gaveUp = record_.TakeRecordsThatGaveUp();
        std::vector<uint64_t> before, after;
        for (uint64_t number : record_.ExtensionNumbers())
            (std::find(gaveUp.begin(), gaveUp.end(), number) == gaveUp.end() ? before : after).push_back(number);
        driver_.WriteRecordsNow(before);
        driver_.WriteRecordsNow({record_.Number()});
        driver_.WriteRecordsNow(after);
        for (uint64_t vcn : changed) {
            changedNodes_.erase(vcn);
            StoreNode(vcn);
            WriteNodeNow(vcn);
        }
    } catch (const Common::Error& error) {
        // What is left depends on what failed to arrive: none of it, nor
        // anything later of this mount, goes out (a later flush in cache
        // order would write a parent before its new block, or a block cut
        // in half before the parent that finds its other half).  The disk
        // keeps the tree as it is at this failure: whole.
        driver_.StopWrites(error);
        for (uint64_t vcn : changedNodes_) nodes_.erase(vcn);
        addedNodes_.clear();
        changedNodes_.clear();
        takersFirst_.clear();
        throw;
    }
    addedNodes_.clear();
    changedNodes_.clear();
}

void Index::AbandonChange() {
    for (uint64_t vcn : changedNodes_) nodes_.erase(vcn);
    changedNodes_.clear();
    takersFirst_.clear();
    // Nothing points at the blocks the step added: they go back, or a
    // reader that walks the allocated blocks in order (not the tree) would
    // list their entries.
    const std::set<uint64_t> added = std::move(addedNodes_);
    addedNodes_.clear();
    for (uint64_t vcn : added) {
        try {
            FreeNode(vcn);
        } catch (const Common::Error& error) {
            // The block stays allocated and unused; the step's own failure is reported.
            Common::DropError(error);
        }
    }
    // The root as its record holds it: a step that failed may have changed
    // the copy here (a split points the parent at its new block first).
    try {
        Attribute* root = record_.FindAttribute(kAttrIndexRoot, 0, name_);
        if (!root || !root->IsResident()) return;
        std::vector<uint8_t> stored(size_t(root->GetSize()));
        if (stored.size() >= 48 && root->Read(0, uint32_t(stored.size()), stored.data()) == stored.size())
            root_ = std::move(stored);
    } catch (const Common::Error& error) {
        // Called while the step's own failure unwinds: that one is reported.
        Common::DropError(error);
    }
}

void Index::StoreNode(uint64_t vcn) {
    std::vector<uint8_t>& block = nodes_.at(vcn);
    ApplyUpdateSequence(block.data(), blockSize_);
    const std::vector<uint8_t> stored = block;
    RemoveUpdateSequence(block.data(), kIndexBlockMinimumUsaOffset, blockSize_);
    if (allocation_->Write(vcn * (blockSize_ / blockStep_), blockSize_, stored.data()) != blockSize_)
        RaiseFileError(WZT_SITE(22), Common::kErrorWriteFailed);
}

void Index::WriteRoot() {
    Attribute* root = record_.FindAttribute(kAttrIndexRoot, 0, name_);
    if (!root || root->Write(0, uint32_t(root_.size()), root_.data()) != root_.size())
        RaiseFileError(WZT_SITE(23), Common::kErrorWriteFailed);
}

uint8_t* Index::MutableHeader(uint64_t vcn) {
    if (vcn == IndexPosition::kRoot) return root_.data() + kRootHeaderOffset;
    LoadNode(vcn);
    return nodes_.at(vcn).data() + kBlockHeaderOffset;
}

void Index::Splice(uint64_t vcn, uint32_t offset, uint32_t oldLength, const uint8_t* entry, uint32_t length) {
    uint8_t* header = MutableHeader(vcn);
    const uint32_t inUse = Get32(header + 4);
    const uint32_t newInUse = inUse - oldLength + length;
    if (vcn == IndexPosition::kRoot) {
        // The root's value is exactly its header and entries: the attribute
        // is resized in its record before the bytes move.
        std::vector<uint8_t> root(root_.begin(), root_.begin() + kRootHeaderOffset + offset);
        if (length) root.insert(root.end(), entry, entry + length);
        root.insert(root.end(), root_.begin() + kRootHeaderOffset + offset + oldLength,
                    root_.begin() + kRootHeaderOffset + inUse);
        Put32(root.data() + kRootHeaderOffset + 4, newInUse);
        Put32(root.data() + kRootHeaderOffset + 8, newInUse);
        Attribute* attribute = record_.FindAttribute(kAttrIndexRoot, 0, name_);
        if (!attribute || !record_.ResizeResident(attribute->GetHeader(), uint32_t(root.size())))
            RaiseFileError(WZT_SITE(24), Common::kErrorDiskFull);
        root_ = std::move(root);
        WriteRoot();
        return;
    }
    if (newInUse > Get32(header + 8)) RaiseFileError(WZT_SITE(31), Common::kErrorCorrupted);
    std::memmove(header + offset + length, header + offset + oldLength, inUse - offset - oldLength);
    if (length) std::memcpy(header + offset, entry, length);
    if (newInUse < inUse) std::memset(header + newInUse, 0, inUse - newInUse);
    Put32(header + 4, newInUse);
    WriteNode(vcn);
}

void Index::CheckTree() {
    // Each node is loaded (and so checked) once.  A node that a second
    // entry leads to again is no loop: a split that stopped after its
    // parent took the new separator, before the block that gives up half
    // its entries was written, leaves those entries in two nodes, and one
    // level up the blocks they lead to are reached from both.  A loop is a
    // node met again below itself.
    struct Step {
        uint64_t vcn;
        size_t depth;
    };
    std::vector<Step> pending{{IndexPosition::kRoot, 0}};
    std::vector<uint64_t> path;
    std::set<uint64_t> seen;
    while (!pending.empty()) {
        const Step step = pending.back();
        pending.pop_back();
        path.resize(step.depth);
        if (std::find(path.begin(), path.end(), step.vcn) != path.end()) RaiseFileError(WZT_SITE(65), Common::kErrorCorrupted);
        if (step.vcn != IndexPosition::kRoot && !seen.insert(step.vcn).second) continue;
        path.push_back(step.vcn);
        // (Loading a node opens the allocation, which counts the blocks.)
        const Node node = GetNode(step.vcn);
        if (seen.size() > blockCount_) RaiseFileError(WZT_SITE(67), Common::kErrorCorrupted);
        for (uint32_t at = FirstEntry(node);; at = FollowingEntry(node, at)) {
            const uint8_t* entry = node.header + at;
            if (Get16(entry + 12) & kIndexEntryHasChild) {
                const uint64_t child = ChildOf(entry);
                if (child == IndexPosition::kRoot) RaiseFileError(WZT_SITE(66), Common::kErrorCorrupted);
                pending.push_back(Step{child, step.depth + 1});
            }
            if (Get16(entry + 12) & kIndexEntryEnd) break;
        }
    }
}

bool Index::IsEmpty() {
    IndexCursor cursor(*this);
    return !cursor.Next();
}

// ---- allocation -------------------------------------------------------------------------------------

uint64_t Index::AllocateNode() {
    // A first block needs the allocation attributes, which only a record
    // with room for them can take.
    if (!OpenAllocation()) RaiseFileError(WZT_SITE(32), Common::kErrorDiskFull);
    const uint64_t bit = blocks_->FindFree();
    const uint64_t vcn = bit * blockStep_;
    const uint64_t offset = vcn * (blockSize_ / blockStep_);
    try {
        const uint64_t size = allocation_->GetSize();
        if (size < offset) {
            // Blocks skipped over are zeros (their bits stay clear).
            for (uint64_t at = size; at < offset;) {
                const uint32_t piece = uint32_t(std::min<uint64_t>(offset - at, 0x10000));
                if (allocation_->Write(at, piece, nullptr) != piece) RaiseFileError(WZT_SITE(33), Common::kErrorDiskFull);
                at += piece;
            }
            if (allocation_->GetSize() != offset) RaiseFileError(WZT_SITE(34), Common::kErrorDiskFull);
        }
        std::vector<uint8_t> block(blockSize_, 0);
        const uint32_t count = blockSize_ / 512 + 1;
        std::memcpy(block.data(), "INDX", 4);
        Put16(block.data() + 4, kIndexBlockMinimumUsaOffset);
        Put16(block.data() + 6, uint16_t(count));
        Put64(block.data() + 16, vcn);
        const uint32_t first = uint32_t(Align8(kIndexBlockMinimumUsaOffset + 2 * count)) - kBlockHeaderOffset;
        uint8_t* header = block.data() + kBlockHeaderOffset;
        Put32(header, first);
        Put32(header + 4, first);
        Put32(header + 8, blockSize_ - kBlockHeaderOffset);
        Put16(block.data() + kIndexBlockMinimumUsaOffset, 1);
        ApplyUpdateSequence(block.data(), blockSize_);
        if (allocation_->Write(offset, blockSize_, block.data()) != blockSize_)
            RaiseFileError(WZT_SITE(35), Common::kErrorWriteFailed);
        RemoveUpdateSequence(block.data(), kIndexBlockMinimumUsaOffset, blockSize_);
        nodes_[vcn] = std::move(block);
        blockCount_ = allocation_->GetSize() / blockSize_;
        if (changeNesting_) addedNodes_.insert(vcn);
    } catch (...) {
        blocks_->FreeBits(bit, 1);
        throw;
    }
    return vcn;
}

void Index::FreeNode(uint64_t vcn) {
    if (OpenAllocation()) blocks_->FreeBits(vcn / blockStep_, 1);
    nodes_.erase(vcn);
    addedNodes_.erase(vcn);
    changedNodes_.erase(vcn);
    takersFirst_.erase(vcn);
    depths_.erase(vcn);
}

void Index::ResetRoot() {
    std::vector<uint8_t> root(48, 0);
    std::memcpy(root.data(), root_.data(), 16);
    Put32(root.data() + 4, RuleOf(kind_));
    uint8_t* header = root.data() + kRootHeaderOffset;
    Put32(header, 16);
    Put32(header + 4, 32);
    Put32(header + 8, 32);
    Put16(header + 16 + 8, 16);
    Put16(header + 16 + 12, kIndexEntryEnd);
    Attribute* attribute = record_.FindAttribute(kAttrIndexRoot, 0, name_);
    if (!attribute || !record_.ResizeResident(attribute->GetHeader(), 48)) RaiseFileError(WZT_SITE(36), Common::kErrorDiskFull);
    root_ = std::move(root);
    WriteRoot();
}

// ---- insertion --------------------------------------------------------------------------------------

void Index::Insert(const uint8_t* entry, IndexCursor* cursor) {
    const uint32_t length = Get16(entry + 8);
    const uint32_t keyLength = Get16(entry + 10);
    if (length < 16 || length % 8 || 16 + keyLength > length || (Get16(entry + 12) & (kIndexEntryHasChild | kIndexEntryEnd)))
        RaiseFileError(WZT_SITE(37), Common::kErrorCorrupted);
    IndexPosition position;
    std::vector<IndexPosition> path;
    if (Search(entry + 16, keyLength, position, path)) RaiseFileError(WZT_SITE(38), Common::kErrorAlreadyExists);
    if (!CanInsert(length, position, path)) RaiseFileError(WZT_SITE(62), Common::kErrorDiskFull);
    Change change(*this);
    InsertAt(std::vector<uint8_t>(entry, entry + length), position, std::move(path));
    change.Commit();
    if (cursor && !Find(entry + 16, keyLength, *cursor)) RaiseFileError(WZT_SITE(39), Common::kErrorCorrupted);
}

bool Index::HasRoomFor(const uint8_t* entry) {
    IndexPosition position;
    std::vector<IndexPosition> path;
    if (Search(entry + 16, Get16(entry + 10), position, path)) return true;
    return CanInsert(Get16(entry + 8), position, path);
}

void Index::InsertAt(std::vector<uint8_t> entry, IndexPosition position, std::vector<IndexPosition> path) {
    for (;;) {
        const uint32_t length = uint32_t(entry.size());
        if (position.vcn == IndexPosition::kRoot) {
            Attribute* root = record_.FindAttribute(kAttrIndexRoot, 0, name_);
            if (!root) RaiseFileError(WZT_SITE(40), Common::kErrorCorrupted);
            if (record_.CanResizeResident(root->GetHeader(), uint32_t(root_.size()) + length)) {
                Splice(IndexPosition::kRoot, position.entry, 0, entry.data(), length);
                return;
            }
            // The record is full.  A root that takes a large share of it
            // moves into a block; for a small one the record moves other
            // attributes out into an extension record.
            if (uint64_t(Get32(root->GetHeader() + 4)) * 16 < uint64_t(driver_.GetFileRecordSize()) * 5) {
                if (!record_.SplitRecord(root->GetHeader(), length + 8)) RaiseFileError(WZT_SITE(41), Common::kErrorDiskFull);
                continue;
            }
            const uint32_t rootFirst = FirstEntry(GetNode(IndexPosition::kRoot));
            const uint32_t offset = position.entry - rootFirst;
            const uint64_t vcn = PushDown();
            path.push_back(IndexPosition{IndexPosition::kRoot, FirstEntry(GetNode(IndexPosition::kRoot))});
            position.vcn = vcn;
            position.entry = FirstEntry(GetNode(vcn)) + offset;
            continue;
        }
        uint8_t* header = MutableHeader(position.vcn);
        if (length <= Get32(header + 8) - Get32(header + 4)) {
            Splice(position.vcn, position.entry, 0, entry.data(), length);
            return;
        }
        entry = Split(entry, position, path);
    }
}

void Index::CreateAllocation(std::vector<const uint8_t*>& created) {
    const size_t nameBytes = 2 * name_.size();
    // An empty non-resident $INDEX_ALLOCATION: no runs, no clusters.
    const uint32_t pairsOffset = uint32_t(Align8(0x40 + nameBytes));
    std::vector<uint8_t> allocation(pairsOffset + 8, 0);
    Put32(allocation.data(), kAttrIndexAllocation);
    Put32(allocation.data() + 4, uint32_t(allocation.size()));
    allocation[8] = 1;
    allocation[9] = uint8_t(name_.size());
    Put16(allocation.data() + 0x0A, 0x40);
    Put64(allocation.data() + 0x18, ~uint64_t(0));
    Put16(allocation.data() + 0x20, uint16_t(pairsOffset));
    for (size_t i = 0; i < name_.size(); ++i) Put16(allocation.data() + 0x40 + 2 * i, uint16_t(name_[i]));
    // A resident $BITMAP of 8 clear bytes.
    const uint32_t valueOffset = uint32_t(Align8(0x18 + nameBytes));
    std::vector<uint8_t> bitmap(valueOffset + 8, 0);
    Put32(bitmap.data(), kAttrBitmap);
    Put32(bitmap.data() + 4, uint32_t(bitmap.size()));
    bitmap[9] = uint8_t(name_.size());
    Put16(bitmap.data() + 0x0A, 0x18);
    Put32(bitmap.data() + 0x10, 8);
    Put16(bitmap.data() + 0x14, uint16_t(valueOffset));
    for (size_t i = 0; i < name_.size(); ++i) Put16(bitmap.data() + 0x18 + 2 * i, uint16_t(name_[i]));
    for (const std::vector<uint8_t>* attribute : {&allocation, &bitmap}) {
        const uint8_t* header = record_.InsertAttribute(*attribute);
        if (!header) RaiseFileError(WZT_SITE(52), Common::kErrorDiskFull);
        created.push_back(header);
    }
}

uint64_t Index::PushDown() {
    if (OpenAllocation()) return PushDownIntoBlock();
    // The root gives up its room for the allocation attributes while its
    // entries wait in the index's copy; whatever fails from here on, the
    // root goes back as it was, or the directory would be lost.
    const std::vector<uint8_t> saved = root_;
    Attribute* root = record_.FindAttribute(kAttrIndexRoot, 0, name_);
    if (!root || !record_.ResizeResident(root->GetHeader(), 0)) RaiseFileError(WZT_SITE(53), Common::kErrorCorrupted);
    std::vector<const uint8_t*> created;
    try {
        CreateAllocation(created);
        if (!OpenAllocation()) RaiseFileError(WZT_SITE(54), Common::kErrorCorrupted);
        return PushDownIntoBlock();
    } catch (...) {
        allocation_ = nullptr;
        blocks_.reset();
        // Newest first, so that the earlier header stays where it is.
        // (Looked up again: growth may have moved them.)
        for (size_t k = created.size(); k-- > 0;) {
            Attribute* attribute = record_.FindAttribute(k == 0 ? kAttrIndexAllocation : kAttrBitmap, 0, name_);
            if (!attribute) continue;
            const std::vector<Run> runs = ClustersOf(attribute->GetHeader());
            if (record_.DeleteAttribute(attribute->GetHeader())) driver_.FreeClusters(runs);
        }
        root = record_.FindAttribute(kAttrIndexRoot, 0, name_);
        if (root && record_.ResizeResident(root->GetHeader(), uint32_t(saved.size()))) {
            root_ = saved;
            WriteRoot();
        }
        throw;
    }
}

std::vector<Run> Index::ClustersOf(const uint8_t* header) const {
    if (header[8] == 0) return {};
    const uint32_t pairs = Get16(header + 0x20);
    if (Get64(header + 0x18) == ~uint64_t(0)) return {};
    return RunList::Decode(header + pairs, Get32(header + 4) - pairs, Get64(header + 0x10), Get64(header + 0x18),
                           driver_.GetClusterCount());
}

uint64_t Index::PushDownIntoBlock() {
    const uint64_t vcn = AllocateNode();
    try {
        const uint8_t* rootHeader = root_.data() + kRootHeaderOffset;
        const uint32_t rootFirst = Get32(rootHeader);
        const uint32_t entries = Get32(rootHeader + 4) - rootFirst;
        uint8_t* header = MutableHeader(vcn);
        const uint32_t first = Get32(header);
        if (uint64_t(first) + entries > Get32(header + 8)) RaiseFileError(WZT_SITE(42), Common::kErrorDiskFull);
        std::memcpy(header + first, rootHeader + rootFirst, entries);
        Put32(header + 4, first + entries);
        Put32(header + 12, Get32(rootHeader + 12));
        WriteNode(vcn);
        std::vector<uint8_t> root(56, 0);
        std::memcpy(root.data(), root_.data(), 16);
        uint8_t* newHeader = root.data() + kRootHeaderOffset;
        Put32(newHeader, 16);
        Put32(newHeader + 4, 40);
        Put32(newHeader + 8, 40);
        Put32(newHeader + 12, 1);
        Put16(newHeader + 16 + 8, 24);
        Put16(newHeader + 16 + 12, kIndexEntryHasChild | kIndexEntryEnd);
        Put64(newHeader + 16 + 16, vcn);
        Attribute* attribute = record_.FindAttribute(kAttrIndexRoot, 0, name_);
        if (!attribute || !record_.ResizeResident(attribute->GetHeader(), 56))
            RaiseFileError(WZT_SITE(43), Common::kErrorWriteFailed);
        root_ = std::move(root);
        WriteRoot();
    } catch (...) {
        FreeNode(vcn);
        throw;
    }
    // Every block is one level further from the root now.
    for (auto& depth : depths_) ++depth.second;
    NoteDepth(vcn, 1);
    return vcn;
}

uint32_t Index::SplitPoint(const uint8_t* header) const {
    const uint32_t allocated = Get32(header + 8);
    const uint32_t inUse = Get32(header + 4);
    uint32_t previous = 0;
    uint32_t middle = Get32(header);
    for (;;) {
        const uint32_t length = Get16(header + middle + 8);
        if (length == 0 || middle + 16 > allocated || middle + length > inUse)
            RaiseFileError(WZT_SITE(45), Common::kErrorCorrupted);
        if (Get16(header + middle + 12) & kIndexEntryEnd) {
            if (!previous) RaiseFileError(WZT_SITE(46), Common::kErrorCorrupted);
            return previous;
        }
        if (middle + length >= allocated / 2) return middle;
        previous = middle;
        middle += length;
    }
}

bool Index::CanInsert(uint32_t length, IndexPosition position, const std::vector<IndexPosition>& path) {
    size_t above = path.size();
    for (;;) {
        if (position.vcn == IndexPosition::kRoot) {
            Attribute* root = record_.FindAttribute(kAttrIndexRoot, 0, name_);
            if (!root) RaiseFileError(WZT_SITE(60), Common::kErrorCorrupted);
            return record_.CanResizeResident(root->GetHeader(), uint32_t(root_.size()) + length) ||
                   uint64_t(Get32(root->GetHeader() + 4)) * 16 >= uint64_t(driver_.GetFileRecordSize()) * 5 ||
                   record_.CanSplitFor(root->GetHeader(), length + 8);
        }
        const uint8_t* header = MutableHeader(position.vcn);
        if (length <= Get32(header + 8) - Get32(header + 4)) return true;
        // A split: the entry moved up gains a child pointer when it comes
        // from a leaf.
        const uint8_t* promoted = header + SplitPoint(header);
        length = Get16(promoted + 8) + ((Get16(promoted + 12) & kIndexEntryHasChild) ? 0 : 8);
        if (above == 0) RaiseFileError(WZT_SITE(61), Common::kErrorCorrupted);
        position = path[--above];
    }
}

std::vector<uint8_t> Index::Split(const std::vector<uint8_t>& entry, IndexPosition& position,
                                  std::vector<IndexPosition>& path) {
    // Every block has the entry that led to it above it.
    if (path.empty()) RaiseFileError(WZT_SITE(44), Common::kErrorCorrupted);
    const uint64_t vcn = position.vcn;
    const uint64_t added = AllocateNode();
    try {
        uint8_t* header = MutableHeader(vcn);
        const uint32_t inUse = Get32(header + 4);
        const uint32_t middle = SplitPoint(header);
        const uint8_t* promotedEntry = header + middle;
        const uint32_t promotedLength = Get16(promotedEntry + 8);
        const bool hadChild = Get16(promotedEntry + 12) & kIndexEntryHasChild;
        const uint64_t child = hadChild ? ChildOf(promotedEntry) : 0;
        std::vector<uint8_t> promoted(promotedEntry, promotedEntry + promotedLength);
        if (!hadChild) {
            promoted.resize(promotedLength + 8, 0);
            Put16(promoted.data() + 8, uint16_t(promoted.size()));
            Put16(promoted.data() + 12, uint16_t(Get16(promoted.data() + 12) | kIndexEntryHasChild));
        }
        Put64(promoted.data() + promoted.size() - 8, vcn);

        // The entries after it, the end entry included, go to the new block.
        const uint32_t successor = middle + promotedLength;
        uint8_t* newHeader = MutableHeader(added);
        const uint32_t newFirst = Get32(newHeader);
        std::memcpy(newHeader + newFirst, header + successor, inUse - successor);
        Put32(newHeader + 4, newFirst + inUse - successor);
        Put32(newHeader + 12, Get32(header + 12));

        // This node ends with a new end entry where the promoted one was.
        uint8_t end[24] = {};
        Put16(end + 8, hadChild ? 24 : 16);
        Put16(end + 12, uint16_t(kIndexEntryEnd | (hadChild ? kIndexEntryHasChild : 0)));
        if (hadChild) Put64(end + 16, child);
        const uint32_t endLength = hadChild ? 24 : 16;
        std::memcpy(header + middle, end, endLength);
        std::memset(header + middle + endLength, 0, inUse - middle - endLength);
        Put32(header + 4, middle + endLength);

        // The parent's entry now leads to the upper half.
        const IndexPosition parent = path.back();
        uint8_t* parentEntry = MutableHeader(parent.vcn) + parent.entry;
        Put64(parentEntry + Get16(parentEntry + 8) - 8, added);

        if (position.entry < successor) {
            Splice(vcn, position.entry, 0, entry.data(), uint32_t(entry.size()));
            WriteNode(added);
        } else {
            Splice(added, position.entry - successor + newFirst, 0, entry.data(), uint32_t(entry.size()));
            WriteNode(vcn);
        }
        position = parent;
        path.pop_back();
        return promoted;
    } catch (...) {
        FreeNode(added);
        throw;
    }
}

// ---- removal ------------------------------------------------------------------------------------------

void Index::RemoveAt(const IndexPosition& position) {
    const uint8_t* entry = GetNode(position.vcn).header + position.entry;
    Splice(position.vcn, position.entry, Get16(entry + 8), nullptr, 0);
}

bool Index::Rebalance(IndexPosition position, std::vector<IndexPosition>& path, IndexPosition& reinsert) {
    for (uint64_t vcn = position.vcn;;) {
        const Node node = GetNode(vcn);
        if (!(Get16(node.header + FirstEntry(node) + 12) & kIndexEntryEnd)) return false;
        FreeNode(vcn);
        if (path.empty()) RaiseFileError(WZT_SITE(47), Common::kErrorCorrupted);
        const IndexPosition parent = path.back();
        path.pop_back();
        const Node parentNode = GetNode(parent.vcn);
        const uint8_t* parentEntry = parentNode.header + parent.entry;
        if (!(Get16(parentEntry + 12) & kIndexEntryEnd)) {
            reinsert = parent;
            return true;
        }
        if (parent.entry == FirstEntry(parentNode)) {
            if (parent.vcn != IndexPosition::kRoot) {
                vcn = parent.vcn;
                continue;
            }
            ResetRoot();
            return false;
        }
        // The last keyed entry hands its subtree to the end entry and goes
        // back into the tree itself.
        uint32_t last = FirstEntry(parentNode);
        for (uint32_t at = last; at != parent.entry;) {
            const uint32_t length = Get16(parentNode.header + at + 8);
            if (length == 0 || at + length > parent.entry) RaiseFileError(WZT_SITE(48), Common::kErrorCorrupted);
            last = at;
            at += length;
        }
        uint8_t* header = MutableHeader(parent.vcn);
        Put64(header + parent.entry + Get16(header + parent.entry + 8) - 8, ChildOf(header + last));
        reinsert = IndexPosition{parent.vcn, last};
        return true;
    }
}

void Index::RemoveEntry(const IndexCursor& cursor) {
    if (!cursor.valid_) RaiseFileError(WZT_SITE(28), Common::kErrorNotFound);
    IndexPosition position = cursor.position_;
    std::vector<IndexPosition> path = cursor.path_;
    Change change(*this);
    const uint8_t* removed = GetNode(position.vcn).header + position.entry;
    const bool inner = Get16(removed + 12) & kIndexEntryHasChild;
    IndexPosition innerPosition;
    std::vector<IndexPosition> innerPath;
    std::vector<uint8_t> predecessor;
    if (inner) {
        // The predecessor: the last key of the rightmost leaf under the
        // entry's child.
        innerPosition = position;
        innerPath = path;
        path.push_back(position);
        position.vcn = ChildOf(removed);
        NoteDepth(position.vcn, path.size());
        position.entry = FirstEntry(GetNode(position.vcn));
        for (;;) {
            if (path.size() > blockCount_ + 1) RaiseFileError(WZT_SITE(49), Common::kErrorCorrupted);
            const Node node = GetNode(position.vcn);
            uint32_t last = 0;
            uint32_t at = FirstEntry(node);
            while (!(Get16(node.header + at + 12) & kIndexEntryEnd)) {
                last = at;
                at = FollowingEntry(node, at);
            }
            if (Get16(node.header + at + 12) & kIndexEntryHasChild) {
                path.push_back(IndexPosition{position.vcn, at});
                position.vcn = ChildOf(node.header + at);
                if (position.vcn == IndexPosition::kRoot) RaiseFileError(WZT_SITE(50), Common::kErrorCorrupted);
                NoteDepth(position.vcn, path.size());
                position.entry = FirstEntry(GetNode(position.vcn));
                continue;
            }
            // A leaf without a key has no predecessor to give.
            if (at == FirstEntry(node)) RaiseFileError(WZT_SITE(51), Common::kErrorCorrupted);
            position.entry = last;
            const uint8_t* entry = node.header + last;
            predecessor.assign(entry, entry + Get16(entry + 8));
            break;
        }
    }
    RemoveAt(position);
    IndexPosition reinsert;
    bool hasReinsert = false;
    if (position.vcn != IndexPosition::kRoot) hasReinsert = Rebalance(position, path, reinsert);
    bool predecessorPlaced = false;
    if (inner) {
        const uint8_t* entry = GetNode(innerPosition.vcn).header + innerPosition.entry;
        const uint64_t child = ChildOf(entry);
        const bool reinsertIsRemoved =
            hasReinsert && reinsert.vcn == innerPosition.vcn && reinsert.entry == innerPosition.entry;
        RemoveAt(innerPosition);
        if (reinsertIsRemoved) {
            // Its subtree emptied: the removed entry goes with it, and the
            // predecessor goes back in from the root.
            hasReinsert = false;
        } else {
            // A leaf entry: its whole length is key and data.
            const uint32_t bare = uint32_t(predecessor.size());
            std::vector<uint8_t> replacement(predecessor);
            replacement.resize(bare + 8, 0);
            Put16(replacement.data() + 8, uint16_t(replacement.size()));
            Put16(replacement.data() + 12, kIndexEntryHasChild);
            Put64(replacement.data() + bare, child);
            InsertAt(std::move(replacement), innerPosition, innerPath);
            predecessorPlaced = true;
        }
    }
    if (hasReinsert) {
        const uint8_t* entry = GetNode(reinsert.vcn).header + reinsert.entry;
        std::vector<uint8_t> copy(entry, entry + Get16(entry + 8) - 8);
        Put16(copy.data() + 8, uint16_t(copy.size()));
        Put16(copy.data() + 12, uint16_t(Get16(copy.data() + 12) & ~kIndexEntryHasChild));
        RemoveAt(reinsert);
        InsertTakenEntry(copy.data());
    } else if (inner && !predecessorPlaced) {
        // The predecessor left with its leaf's removal: it goes back in
        // without a child.
        InsertTakenEntry(predecessor.data());
    }
    change.Commit();
}

void Index::InsertTakenEntry(const uint8_t* entry) {
    // The entry leaves a node above (the parent of a block given up) and
    // goes into a leaf below: the leaf that takes it must be on the disk
    // before the node that gives it up, which the top-down order of the
    // change's other blocks would write first.  When the leaf takes it
    // without a split, the leaf goes out first; a split orders its own
    // blocks as any insertion does.
    const std::set<uint64_t> before = changedNodes_;
    const size_t added = addedNodes_.size();
    Insert(entry);
    if (addedNodes_.size() != added) return;
    for (uint64_t vcn : changedNodes_)
        if (!before.count(vcn)) takersFirst_.insert(vcn);
}

// ---- cursor -------------------------------------------------------------------------------------------

bool IndexCursor::Next() {
    if (!started_) {
        started_ = true;
        path_.clear();
        position_.vcn = IndexPosition::kRoot;
        position_.entry = index_->FirstEntry(index_->GetNode(IndexPosition::kRoot));
        index_->Descend(position_, path_);
    } else if (!valid_) {
        return false;
    } else {
        position_.entry = index_->FollowingEntry(index_->GetNode(position_.vcn), position_.entry);
        index_->Descend(position_, path_);
    }
    return Settle();
}

bool IndexCursor::Settle() {
    for (;;) {
        const uint8_t* entry = index_->GetNode(position_.vcn).header + position_.entry;
        if (!(Get16(entry + 12) & kIndexEntryEnd)) {
            valid_ = true;
            return true;
        }
        if (path_.empty()) {
            valid_ = false;
            return false;
        }
        position_ = path_.back();
        path_.pop_back();
    }
}

const uint8_t* IndexCursor::Entry() const {
    if (!valid_) return nullptr;
    return index_->GetNode(position_.vcn).header + position_.entry;
}

const uint8_t* IndexCursor::Key() const {
    const uint8_t* entry = Entry();
    return entry ? entry + 16 : nullptr;
}

uint32_t IndexCursor::KeyLength() const {
    const uint8_t* entry = Entry();
    return entry ? Get16(entry + 10) : 0;
}

}  // namespace FsDriver::Ntfs
