// NTFS index B-trees: the resident root, the INDX blocks of the
// allocation, lookup by key and in-order walks.  Every node is checked
// when loaded: its header, each entry inside it with its key, and the
// child flags.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace FsDriver::Ntfs {

class NTFSDriver;
class BaseFileRecord;
class Attribute;
class UpcaseTable;

enum class IndexKind { kFileName, kReparse, kObjectId, kSecurityId, kSecurityHash };

// Compares two keys of an index kind: -1, 0, 1.
int CollateKeys(IndexKind kind, const UpcaseTable* upcase, const uint8_t* a, uint32_t aLength, const uint8_t* b,
                uint32_t bLength);

class Index;

// A place in the tree: the node (all ones for the root) and the entry's
// offset from the node's index header.
struct IndexPosition {
    static constexpr uint64_t kRoot = ~uint64_t(0);
    uint64_t vcn = kRoot;
    uint32_t entry = 0;
};

class IndexCursor {
public:
    explicit IndexCursor(Index& index) : index_(&index) {}
    // The next keyed entry in order; from a fresh cursor the first one.
    bool Next();
    bool HasEntry() const { return valid_; }
    // The current entry (16-byte header, key, ...); valid until the index
    // changes.
    const uint8_t* Entry() const;
    const uint8_t* Key() const;
    uint32_t KeyLength() const;
    void Clear() {
        valid_ = false;
        started_ = false;
        path_.clear();
    }

private:
    friend class Index;
    Index* index_;
    IndexPosition position_;
    std::vector<IndexPosition> path_;
    bool valid_ = false;
    bool started_ = false;
};

class Index {
public:
    // Opens the named index of a record; raises 0x4000D for a missing or
    // malformed root or a collation rule that is not the kind's.
    Index(NTFSDriver& driver, BaseFileRecord& record, const std::u16string& name, IndexKind kind,
          const UpcaseTable* upcase);
    ~Index();

    // A cursor on the entry with an equal key; false when there is none.
    bool Find(const uint8_t* key, uint32_t keyLength, IndexCursor& cursor);
    // Overwrites the cursor's entry with one of the same length and writes
    // its node (or the root) back.
    void ReplaceEntry(const IndexCursor& cursor, const uint8_t* entry);
    // Removes the cursor's entry and writes every changed node back.  A
    // leaf entry is cut out; an entry with a child takes over the key of
    // its predecessor in that subtree, or goes with its subtree's blocks
    // when that subtree holds no key.  Nodes are never merged: a node may
    // be left with its end entry alone.  Room is checked before anything
    // changes.
    void RemoveEntry(const IndexCursor& cursor);
    // True when the index holds no keyed entry.
    bool IsEmpty();
    IndexKind Kind() const { return kind_; }

private:
    friend class IndexCursor;
    // The node's index header and the byte count after it.
    struct Node {
        const uint8_t* header;
        uint32_t size;   // bytes from the header to the end of the node buffer
        uint32_t childFlag;
    };
    Node GetNode(uint64_t vcn);
    const std::vector<uint8_t>& LoadNode(uint64_t vcn);
    void WriteNode(uint64_t vcn);
    void WriteRoot();
    void RemoveAt(const IndexPosition& position, const std::vector<IndexPosition>& path);
    // The bytes after a node's index header may change: room for `growth`
    // more (negative: fewer) bytes, checked without changing anything.
    bool HasRoom(uint64_t vcn, int64_t growth);
    // Replaces `oldLength` bytes at an entry's offset with `length` bytes
    // of `entry` (none to cut) and writes the node back.
    void Splice(uint64_t vcn, uint32_t offset, uint32_t oldLength, const uint8_t* entry, uint32_t length);
    // Clears the allocation bits of every block under `vcn`.
    void FreeSubtree(uint64_t vcn, uint32_t depth);
    uint8_t* MutableHeader(uint64_t vcn);
    // Checks one node's header and entries; raises 0x4000D.
    void CheckNode(const uint8_t* header, uint32_t size) const;
    uint32_t FirstEntry(const Node& node) const;
    uint32_t FollowingEntry(const Node& node, uint32_t entry) const;
    uint64_t ChildOf(const uint8_t* entry) const;
    int Compare(const uint8_t* entry, const uint8_t* key, uint32_t keyLength) const;
    // Descends from `position` to the first keyed-or-end entry of the
    // leftmost leaf, pushing positions on `path`.
    void Descend(IndexPosition& position, std::vector<IndexPosition>& path);

    NTFSDriver& driver_;
    BaseFileRecord& record_;
    std::u16string name_;
    IndexKind kind_;
    const UpcaseTable* upcase_;
    std::vector<uint8_t> root_;
    uint32_t blockSize_ = 0;
    uint32_t blockStep_ = 0;
    Attribute* allocation_ = nullptr;
    uint64_t blockCount_ = 0;
    std::map<uint64_t, std::vector<uint8_t>> nodes_;
};

}  // namespace FsDriver::Ntfs
