// A small file tree held in memory with the platform's directory, iterator
// and file interfaces, for the mover tests: entries of every kind (files,
// folders, links with targets, hard links sharing one node), attribute
// words, and a hard-link operation whose answer the test chooses.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "file/file_object.h"

namespace MemoryTree {

// Answers the platform's directory, iterator and file calls from a tree of shared nodes instead of
// a disk. Directory objects turn names into nodes and hand out file objects and listings that hold
// those same nodes by shared pointer, so bytes written through one holder are seen by the others,
// and a node outlives its entry while something still holds it. One volume object, passed from a
// directory to what it opens, carries the root, the space limit and the failure settings. A
// refused call leaves a recorded error code.
struct Node {
    uint32_t kind = kKindFile;
    uint32_t attributes = 0x20;
    uint64_t fileId = 0;
    // Changed by the directory's hard-link and remove operations alone. A test that puts one node
    // under two names by hand must set the count itself.
    uint32_t links = 1;
    std::u16string linkTarget;
    bool locked = false;   // another process holds it (or it is unreadable): opens fail
    // A folder whose listing stops with a read error after this many
    // entries (-1: it lists to its end).
    int listingFailsAfter = -1;
    // Taken at the moment the mark is set, so a test can tell marking before the copy from marking
    // after it; later writes leave it as it was.
    bool encryptedEmpty = false;    // it was made encrypted before data came
    bool compressedEmpty = false;   // it was made compressed before data came
    // Must not be null: reads and the space count dereference it unchecked, and folders simply
    // keep an empty one.
    std::shared_ptr<std::vector<uint8_t>> data = std::make_shared<std::vector<uint8_t>>();
    std::map<std::u16string, std::shared_ptr<Node>> children;
};

// What the tree's hard-link operation answers (0: it makes the link).
struct Volume {
    std::shared_ptr<Node> root = std::make_shared<Node>();
    uint32_t hardLinkError = 0;
    // Bytes of file data the volume holds at most (0: no limit); a write
    // that does not fit writes nothing and records "disk full".
    uint64_t capacity = 0;
    // The write (counted from 1 over the volume's files) from which on
    // every write fails (0: none).
    uint64_t failWritesFrom = 0;
    // Counts attempts, refused ones included, over the files opened through this volume.
    uint64_t writes = 0;
    // A node starts as a file, so the root has to be made a folder here; otherwise opening the
    // empty path from the root would be refused.
    Volume() { root->kind = kKindDirectory; }
    // The bytes of file data below `node` (a file linked twice counts twice).
    static uint64_t Used(const Node& node) {
        // Recounts the whole subtree at each call, so no running total can go stale. The recursion
        // ends only if no folder is placed below itself.
        uint64_t used = node.data->size();
        for (const auto& child : node.children) used += Used(*child.second);
        return used;
    }
    // With no limit set this is a fixed 4 GiB, whatever is stored. With one, the comparison keeps
    // the unsigned subtraction from wrapping: capacity 1000 with 1200 bytes used gives 0.
    uint64_t Free() const {
        const uint64_t used = Used(*root);
        return capacity == 0 ? uint64_t(1) << 32 : capacity > used ? capacity - used : 0;
    }
};

class File : public rio_file {
public:
    // Without a volume the file has no space limit and no failing writes.
    File(std::shared_ptr<Node> node, std::shared_ptr<Volume> volume = nullptr)
        : node_(std::move(node)), volume_(std::move(volume)) {}
    void read(void* buffer, uint32_t length, uint32_t* done) override {
        const std::vector<uint8_t>& bytes = *node_->data;
        // The position may lie past the end after a seek; testing it first keeps the subtraction
        // from wrapping. With 100 bytes, position 80 and length 50, 20 bytes are read; at 100 or
        // beyond, none are, and no error is recorded.
        const uint64_t n = position_ < bytes.size() ? std::min<uint64_t>(length, bytes.size() - position_) : 0;
        if (n) std::memcpy(buffer, bytes.data() + position_, size_t(n));
        position_ += n;
        *done = uint32_t(n);
    }
    void write(const void* buffer, uint32_t length, uint32_t* done) override {
        std::vector<uint8_t>& bytes = *node_->data;
        *done = 0;
        if (volume_) {
            // Counted before the test, so with failWritesFrom at 3 the first two writes pass and
            // the third and later ones fail.
            ++volume_->writes;
            if (volume_->failWritesFrom != 0 && volume_->writes >= volume_->failWritesFrom)
                return record(Common::kErrorWriteFailed);
            // Only bytes past the present end need space: 50 bytes written at 80 into a file of
            // 100 grow it by 30. A gap left by a seek counts too: the same write at 200 grows it
            // by 150.
            const uint64_t growth = position_ + length > bytes.size() ? position_ + length - bytes.size() : 0;
            if (growth > volume_->Free()) return record(Common::kErrorDiskFull);
        }
        // Resizing fills a gap before the position with zeros; a write inside the file leaves its
        // size alone.
        if (bytes.size() < position_ + length) bytes.resize(size_t(position_ + length));
        std::memcpy(bytes.data() + position_, buffer, length);
        position_ += length;
        *done = length;
    }
    // "CMPR" marks the file compressed; anything else is refused.
    void control(void* request) override {
        if (static_cast<control_request*>(request)->tag != kControlCompression) return not_supported();
        node_->attributes |= 0x800;
        node_->compressedEmpty = node_->data->empty();
        clear_error();
    }
    uint64_t seek_begin(uint64_t offset) override { return position_ = offset; }
    // A negative delta becomes a large unsigned number, and the wrapping addition takes it off
    // again: position 10 with delta -4 ends at 6.
    uint64_t seek_current(int64_t delta) override { return position_ += uint64_t(delta); }
    uint64_t seek_end(int64_t delta) override { return position_ = node_->data->size() + uint64_t(delta); }
    // Cuts the data or extends it with zeros, and moves the position to the new end. It does not
    // count as a write.
    void set_end(uint64_t size) override {
        node_->data->resize(size_t(size));
        position_ = size;
    }

private:
    std::shared_ptr<Node> node_;
    std::shared_ptr<Volume> volume_;
    uint64_t position_ = 0;
};

// Walks a copy of the entry list, so creating or removing entries during a walk does not disturb
// it. The nodes themselves are shared, and their sizes and attributes are read live.
class Iterator : public i_dir::iterator {
public:
    // As the drivers' iterators: past the last entry the error is the end
    // of entries; a listing that breaks off records a read error.
    explicit Iterator(std::vector<std::pair<std::u16string, std::shared_ptr<Node>>> entries, int failsAfter = -1)
        : entries_(std::move(entries)), failsAfter_(failsAfter) {
        // An empty listing, or one that fails after 0 entries, must show its error before the
        // first step.
        Stop();
    }
    void next() override {
        ++at_;
        Stop();
    }
    file_identifier* identifier() override { return new the_identifier(name()); }
    const char16_t* name() override { return at_ < entries_.size() ? entries_[at_].first.c_str() : u""; }
    uint64_t size() override { return Current() ? Current()->data->size() : 0; }
    // Rounds up to whole 512-byte units: 513 bytes give 1024, and 0 stays 0.
    uint64_t allocated_size() override { return (size() + 511) / 512 * 512; }
    uint32_t kind() override { return Current() ? Current()->kind : 0; }
    uint32_t attributes() override { return Current() ? Current()->attributes : 0xFFFFFFFF; }
    uint32_t link_count() override { return Current() ? Current()->links : 1; }
    uint64_t file_index() override { return Current() ? Current()->fileId : 0; }
    // Null only past the last entry; an entry that is no link gives an empty text.
    const char16_t* link_target() override { return Current() ? Current()->linkTarget.c_str() : nullptr; }
    Node* Current() const { return at_ < entries_.size() ? entries_[at_].second.get() : nullptr; }

private:
    // The read failure is tested first, so it wins when it falls exactly at the end. With five
    // entries and a failure after two, entries 0 and 1 are seen, then the index jumps to 5 and the
    // accessors answer as they do past the end.
    void Stop() {
        if (failsAfter_ >= 0 && at_ >= size_t(failsAfter_)) {
            at_ = entries_.size();
            record(Common::kErrorReadFailed);
        } else if (at_ >= entries_.size()) {
            record(Common::kErrorEndOfFile);
        }
    }

    std::vector<std::pair<std::u16string, std::shared_ptr<Node>>> entries_;
    size_t at_ = 0;
    int failsAfter_ = -1;
};

class Dir : public rio_dir {
public:
    using rio_dir::open_dir;
    using rio_dir::open_file;
    using rio_dir::open_file_for_update;
    using rio_dir::open_file_for_write;

    Dir(std::shared_ptr<Volume> volume, std::shared_ptr<Node> node, std::u16string path)
        : volume_(std::move(volume)), node_(std::move(node)), path_(std::move(path)) {}

    // ---- lookups by path (components separated by '\') ------------------------------
    std::shared_ptr<Node> Find(const std::u16string& path, std::u16string* leaf = nullptr) {
        std::shared_ptr<Node> at = node_;
        size_t start = 0;
        while (start <= path.size()) {
            size_t end = path.find(u'\\', start);
            if (end == std::u16string::npos) end = path.size();
            const std::u16string part = path.substr(start, end - start);
            start = end + 1;
            if (part.empty() || part == u".") continue;
            auto found = at->children.find(part);
            if (found == at->children.end()) return nullptr;
            at = found->second;
        }
        if (leaf) *leaf = path;
        return at;
    }
    // Looks in this folder only: a name with a backslash is not split, unlike in Find.
    std::shared_ptr<Node> Child(const char16_t* name) {
        auto found = node_->children.find(name ? name : u"");
        return found == node_->children.end() ? nullptr : found->second;
    }

    rio_file* open_file_for_update(const char16_t* name, bool) override {
        std::shared_ptr<Node> node = Find(name ? name : u"");
        // Kinds below kKindDirectory open as files, the rest through open_dir, so each node can be
        // opened one way only.
        if (!node || node->kind >= kKindDirectory || node->locked) return Fail<rio_file>(Common::kErrorOpenFailed);
        clear_error();
        return new File(node, volume_);
    }
    rio_file* create_file(const char16_t* name, bool, security_source*) override {
        auto node = std::make_shared<Node>();
        // An existing entry of that name is replaced by a fresh node, not truncated; other hard
        // links and open files keep the old data.
        node_->children[name] = node;
        clear_error();
        return new File(node, volume_);
    }
    rio_dir* open_dir(const char16_t* name) override {
        std::shared_ptr<Node> node = Find(name ? name : u"");
        if (!node || node->kind < kKindDirectory || node->locked) return Fail<rio_dir>(Common::kErrorOpenFailed);
        clear_error();
        return new Dir(volume_, node, path_ + (name ? name : u""));
    }
    i_dir::iterator* iterate_name(const char16_t* name) override {
        std::shared_ptr<Node> node = Child(name);
        if (!node) return Fail<i_dir::iterator>(Common::kErrorNotFound);
        clear_error();
        return new Iterator({{name, node}});
    }
    i_dir::iterator* iterate_all() override {
        std::vector<std::pair<std::u16string, std::shared_ptr<Node>>> entries(node_->children.begin(),
                                                                           node_->children.end());
        clear_error();
        return new Iterator(std::move(entries), node_->listingFailsAfter);
    }
    void delete_file(const char16_t* name) override { Remove(name, false); }
    void remove_dir(const char16_t* name) override { Remove(name, true); }
    void create_dir(const char16_t* name, security_source*) override {
        // Unlike create_file, an existing name is refused, which keeps a folder's children from
        // being dropped.
        if (Child(name)) return record(Common::kErrorAlreadyExists);
        auto node = std::make_shared<Node>();
        node->kind = kKindDirectory;
        node_->children[name] = node;
        clear_error();
    }
    void set_attributes(const char16_t* name, uint32_t attributes) override {
        std::shared_ptr<Node> node = Child(name);
        if (!node) return record(Common::kErrorNotFound);
        // Replaces the whole word, so compressed or encrypted bits set earlier through control are
        // lost unless the caller passes them again. Other hard links to the node see the change.
        node->attributes = attributes;
        clear_error();
    }
    void create_hard_link(const char16_t* newName, const char16_t* existing) override {
        if (volume_->hardLinkError) return record(volume_->hardLinkError);
        // The existing path is resolved from the volume's root, whereas the new name goes into
        // this folder; a temporary directory on the root does the lookup.
        std::shared_ptr<Node> node = Dir(volume_, volume_->root, u"").Find(existing ? existing : u"");
        if (!node) return record(Common::kErrorNotFound);
        ++node->links;
        node_->children[newName] = node;
        clear_error();
    }
    // "CRPT" marks the named entry encrypted; anything else is refused.
    void control(void* request) override {
        auto* encrypt = static_cast<encrypt_request*>(request);
        // The name is read only once the tag matches, since another request need not have that
        // field.
        std::shared_ptr<Node> node = encrypt->tag == kControlEncrypt ? Child(encrypt->name) : nullptr;
        if (!node) return not_supported();
        node->attributes |= 0x4000;
        node->encryptedEmpty = node->data->empty();
        clear_error();
    }
    const char16_t* path_text() override { return path_.c_str(); }
    void free_space(uint64_t* total, uint64_t* free, uint64_t* available) override {
        *total = volume_->capacity != 0 ? volume_->capacity : uint64_t(1) << 32;
        *free = *available = volume_->Free();
        clear_error();
    }

    // ---- what the movers do not use ---------------------------------------------------
    i_file* open_file(const file_identifier*, bool) override { return Fail<i_file>(Common::kErrorNotSupported); }
    i_file* open_file(iterator*, bool) override { return Fail<i_file>(Common::kErrorNotSupported); }
    i_file* open_file(const char16_t* name, bool share) override { return open_file_for_update(name, share); }
    i_dir* open_dir(const file_identifier*) override { return Fail<i_dir>(Common::kErrorNotSupported); }
    // Entries are reopened by name in this folder, not by the node the iterator holds, so the
    // iterator should come from this same folder.
    i_dir* open_dir(iterator* entry) override { return entry ? open_dir(entry->name()) : nullptr; }
    rio_dir* open_parent_dir(const char16_t**) override { return Fail<rio_dir>(Common::kErrorNotSupported); }
    iterator* iterate_identifier(const file_identifier*) override { return Fail<iterator>(Common::kErrorNotSupported); }
    iterator* iterate_self() override { return Fail<iterator>(Common::kErrorNotSupported); }
    int relation(i_dir*) override { return 2; }
    int compare_names(const file_identifier*, const file_identifier*) override { return 0; }
    o_file* open_file_for_write(const char16_t* name, bool share) override { return open_file_for_update(name, share); }
    void move(const char16_t*, const char16_t*) override { unsupported(); }
    ro_file* open_file_for_write(const file_identifier*, bool) override { return Fail<ro_file>(Common::kErrorNotSupported); }
    ro_file* open_file_for_write(iterator* entry, bool share) override {
        return entry ? open_file_for_update(entry->name(), share) : nullptr;
    }
    rio_file* open_file_for_update(const file_identifier*, bool) override {
        return Fail<rio_file>(Common::kErrorNotSupported);
    }
    rio_file* open_file_for_update(iterator* entry, bool share) override {
        return entry ? open_file_for_update(entry->name(), share) : nullptr;
    }

private:
    // Lets an open record its error and return a null of the right type in one statement.
    template <typename T>
    T* Fail(uint32_t code) {
        record(code);
        return nullptr;
    }
    void Remove(const char16_t* name, bool folder) {
        std::shared_ptr<Node> node = Child(name);
        if (!node) return record(Common::kErrorNotFound);
        if (folder && !node->children.empty()) return record(Common::kErrorAccessDenied);
        // The count stays at 1 when the last name goes. With two links, the first removal takes it
        // from 2 to 1 and the other name still reaches the data.
        if (node->links > 1) --node->links;
        node_->children.erase(name);
        clear_error();
    }

    std::shared_ptr<Volume> volume_;
    std::shared_ptr<Node> node_;
    std::u16string path_;
};

}  // namespace MemoryTree
