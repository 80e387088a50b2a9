// NTFS index B-trees: opening the root, loading and checking INDX blocks,
// lookup and the in-order walk.
#define WZT_SOURCE_ID 0x00F51304

#include "fsdriver/ntfs/index.h"

#include <algorithm>
#include <cstring>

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
    if (!allocation_) {
        allocation_ = record_.FindAttribute(kAttrIndexAllocation, 0, name_);
        if (!allocation_) RaiseFileError(WZT_SITE(13), Common::kErrorCorrupted);
        if (blockSize_ < 512 || blockSize_ % 512 || blockSize_ > 0x10000 || blockStep_ == 0 || blockSize_ % blockStep_)
            RaiseFileError(WZT_SITE(14), Common::kErrorCorrupted);
        blockCount_ = allocation_->GetSize() / blockSize_;
    }
    const uint64_t unit = blockSize_ / blockStep_;
    const uint64_t size = allocation_->GetSize();
    if (vcn > size / unit || vcn * unit + blockSize_ > size) RaiseFileError(WZT_SITE(15), Common::kErrorCorrupted);
    std::vector<uint8_t> block(blockSize_);
    if (allocation_->Read(vcn * unit, blockSize_, block.data()) != blockSize_)
        RaiseFileError(WZT_SITE(16), Common::kErrorReadFailed);
    RemoveUpdateSequence(block.data(), kIndexBlockMinimumUsaOffset, blockSize_);
    CheckNode(block.data() + kBlockHeaderOffset, blockSize_ - kBlockHeaderOffset);
    return nodes_.emplace(vcn, std::move(block)).first->second;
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
        position.entry = FirstEntry(GetNode(position.vcn));
    }
}

bool Index::Find(const uint8_t* key, uint32_t keyLength, IndexCursor& cursor) {
    cursor.Clear();
    cursor.started_ = true;
    IndexPosition position;
    position.entry = FirstEntry(GetNode(IndexPosition::kRoot));
    std::vector<IndexPosition> path;
    for (;;) {
        const Node node = GetNode(position.vcn);
        const uint8_t* entry = node.header + position.entry;
        const uint16_t flags = Get16(entry + 12);
        const int order = Compare(entry, key, keyLength);
        if (order == 0) {
            cursor.position_ = position;
            cursor.path_ = std::move(path);
            cursor.valid_ = true;
            return true;
        }
        if (order > 0 || (flags & kIndexEntryEnd)) {
            if (!(flags & kIndexEntryHasChild)) return false;
            if (path.size() > blockCount_ + 1) RaiseFileError(WZT_SITE(19), Common::kErrorCorrupted);
            path.push_back(position);
            position.vcn = ChildOf(entry);
            if (position.vcn == IndexPosition::kRoot) RaiseFileError(WZT_SITE(20), Common::kErrorCorrupted);
            position.entry = FirstEntry(GetNode(position.vcn));
            continue;
        }
        position.entry = FollowingEntry(node, position.entry);
    }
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

void Index::WriteNode(uint64_t vcn) {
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

bool Index::HasRoom(uint64_t vcn, int64_t growth) {
    if (growth <= 0) return true;
    if (vcn == IndexPosition::kRoot) {
        Attribute* root = record_.FindAttribute(kAttrIndexRoot, 0, name_);
        return root && record_.CanResizeResident(root->GetHeader(), uint32_t(root_.size() + uint64_t(growth)));
    }
    const uint8_t* header = MutableHeader(vcn);
    return Get32(header + 4) + uint64_t(growth) <= blockSize_ - kBlockHeaderOffset;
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
    std::memmove(header + offset + length, header + offset + oldLength, inUse - offset - oldLength);
    if (length) std::memcpy(header + offset, entry, length);
    if (newInUse < inUse) std::memset(header + newInUse, 0, inUse - newInUse);
    Put32(header + 4, newInUse);
    WriteNode(vcn);
}

void Index::FreeSubtree(uint64_t vcn, uint32_t depth) {
    if (depth > blockCount_ + 1) RaiseFileError(WZT_SITE(25), Common::kErrorCorrupted);
    const Node node = GetNode(vcn);
    std::vector<uint64_t> children;
    if (node.childFlag)
        for (uint32_t offset = FirstEntry(node);; offset = FollowingEntry(node, offset)) {
            const uint8_t* entry = node.header + offset;
            children.push_back(ChildOf(entry));
            if (Get16(entry + 12) & kIndexEntryEnd) break;
        }
    for (uint64_t child : children) FreeSubtree(child, depth + 1);
    Attribute* bitmap = record_.FindAttribute(kAttrBitmap, 0, name_);
    const uint64_t block = vcn / blockStep_;
    uint8_t byte = 0;
    if (!bitmap || bitmap->Read(block / 8, 1, &byte) != 1) RaiseFileError(WZT_SITE(26), Common::kErrorCorrupted);
    byte = uint8_t(byte & ~(1u << (block % 8)));
    if (bitmap->Write(block / 8, 1, &byte) != 1) RaiseFileError(WZT_SITE(27), Common::kErrorWriteFailed);
    nodes_.erase(vcn);
}

bool Index::IsEmpty() {
    IndexCursor cursor(*this);
    return !cursor.Next();
}

void Index::RemoveEntry(const IndexCursor& cursor) {
    if (!cursor.valid_) RaiseFileError(WZT_SITE(28), Common::kErrorNotFound);
    RemoveAt(cursor.position_, cursor.path_);
}

void Index::RemoveAt(const IndexPosition& position, const std::vector<IndexPosition>& path) {
    const uint8_t* entry = GetNode(position.vcn).header + position.entry;
    const uint32_t length = Get16(entry + 8);
    if (!(Get16(entry + 12) & kIndexEntryHasChild)) {
        Splice(position.vcn, position.entry, length, nullptr, 0);
        return;
    }
    // The in-order predecessor, found by walking up to the entry.
    IndexCursor walk(*this);
    bool found = false;
    IndexPosition previous;
    std::vector<IndexPosition> previousPath;
    while (walk.Next()) {
        if (walk.position_.vcn == position.vcn && walk.position_.entry == position.entry) break;
        previous = walk.position_;
        previousPath = walk.path_;
        found = true;
    }
    bool inSubtree = false;
    if (found)
        for (const IndexPosition& step : previousPath)
            if (step.vcn == position.vcn && step.entry == position.entry) inSubtree = true;
    const uint64_t child = ChildOf(entry);
    if (!inSubtree) {
        // Nothing is keyed below this entry: the entry goes with its
        // subtree's blocks.
        FreeSubtree(child, uint32_t(path.size()) + 1);
        Splice(position.vcn, position.entry, length, nullptr, 0);
        return;
    }
    const uint8_t* predecessor = GetNode(previous.vcn).header + previous.entry;
    const uint32_t keyLength = Get16(predecessor + 10);
    const uint32_t bare = uint32_t(Align8(16 + keyLength));
    std::vector<uint8_t> replacement(bare + 8, 0);
    std::memcpy(replacement.data(), predecessor, std::min<uint32_t>(Get16(predecessor + 8), bare));
    Put16(replacement.data() + 8, uint16_t(replacement.size()));
    Put16(replacement.data() + 12, kIndexEntryHasChild);
    Put64(replacement.data() + bare, child);
    if (!HasRoom(position.vcn, int64_t(replacement.size()) - int64_t(length)))
        RaiseFileError(WZT_SITE(29), Common::kErrorDiskFull);
    // The predecessor sits deeper than the entry: its removal leaves the
    // entry's node as it is.
    RemoveAt(previous, previousPath);
    Splice(position.vcn, position.entry, length, replacement.data(), uint32_t(replacement.size()));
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
