// A small in-memory driver for testing the framework without a disk
// format: directories and files live in maps; every directory object call
// is counted.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "fsdriver/objects.h"
#include "fsdriver/posix_front.h"
#include "fsdriver/pumps.h"

namespace FsDriverTest {

// Keeps a file system as a tree of shared nodes. The driver hands out directory objects by id; a
// directory object looks names up in its node's children and gives out iterators over a copied
// listing, or file objects that read and write the node's bytes. A global registry finds the file
// object a node already has, so a second open meets the same one. Backup and restore objects move
// a file's content as typed records. Subdirectory lookups, directory opens, flushes and restore
// writes are counted for tests to check.
struct MemoryNode {
    bool directory = false;
    uint32_t id = 0;
    std::string data;
    std::map<std::u16string, std::shared_ptr<MemoryNode>> children;
};

class MemoryDriver;

class MemoryIterator : public FsDriver::IteratorObject {
public:
    // The iterator owns its copy of the listing, and the shared pointers in it keep the nodes
    // alive, so names created or deleted during a walk neither show up nor invalidate it.
    MemoryIterator(FsDriver::DirectoryObject* directory, std::vector<std::pair<std::u16string, std::shared_ptr<MemoryNode>>> entries, size_t at)
        : directory_(directory), entries_(std::move(entries)), at_(at) {}
    // Moves first, then tests: with two entries and a start at 0, the first call answers true and
    // the second false. Past the end the name is null and the size, kind and id are 0.
    bool Next() override { return ++at_ < entries_.size(); }
    file_identifier* GetIdentifier() override { return nullptr; }
    const char16_t* GetName() override { return at_ < entries_.size() ? entries_[at_].first.c_str() : nullptr; }
    uint64_t GetSize() override { return at_ < entries_.size() ? entries_[at_].second->data.size() : 0; }
    uint64_t GetAllocatedSize() override { return GetSize(); }
    uint32_t GetKind() override {
        return at_ < entries_.size() && entries_[at_].second->directory ? uint32_t(FsDriver::kEntryKindDirectory) : 0u;
    }
    int64_t GetWriteTime() override { return 0; }
    int64_t GetCreationTime() override { return 0; }
    int64_t GetAccessTime() override { return 0; }
    bool IsHidden() override { return false; }
    uint64_t GetFileId() override { return at_ < entries_.size() ? entries_[at_].second->id : 0; }
    FsDriver::DirectoryObject* Directory() override { return directory_; }
    std::shared_ptr<MemoryNode> Node() const { return at_ < entries_.size() ? entries_[at_].second : nullptr; }

private:
    FsDriver::DirectoryObject* directory_;
    std::vector<std::pair<std::u16string, std::shared_ptr<MemoryNode>>> entries_;
    size_t at_;
};

// One file object per node while it is open, as real drivers keep them.
inline std::map<MemoryNode*, class MemoryFile*>& OpenMemoryFiles() {
    // The pointers here do not own the files; the constructor and destructor of MemoryFile add and
    // remove them. As a local static of an inline function, the map is one and the same in all
    // sources that include this header.
    static std::map<MemoryNode*, MemoryFile*> files;
    return files;
}

class MemoryFile : public FsDriver::FileObject {
public:
    // The key is taken from the member, because the parameter has already been moved from.
    explicit MemoryFile(std::shared_ptr<MemoryNode> node) : node_(std::move(node)) { OpenMemoryFiles()[node_.get()] = this; }
    ~MemoryFile() override { OpenMemoryFiles().erase(node_.get()); }
    // Gives the object already open on the node, if there is one, so its flush counter and
    // failFlush switch are seen through every open of that node.
    static MemoryFile* For(const std::shared_ptr<MemoryNode>& node) {
        auto found = OpenMemoryFiles().find(node.get());
        return found != OpenMemoryFiles().end() ? found->second : new MemoryFile(node);
    }
    uint64_t GetSize() override { return node_->data.size(); }
    uint64_t GetSectorOfOffset(uint64_t) override { return 0; }
    void Read(void* buffer, int64_t offset, uint32_t count, uint32_t& done) override {
        // At or past the end nothing is read and done stays as it was; that is how a caller sees
        // the end of the file.
        if (offset < 0 || uint64_t(offset) >= node_->data.size()) return;
        // Cuts the read at the end of the data: 5 bytes asked at offset 8 of 10 give 2. The count
        // is added to done, not stored over it.
        const size_t n = std::min<size_t>(count, node_->data.size() - size_t(offset));
        std::memcpy(buffer, node_->data.data() + offset, n);
        done += uint32_t(n);
    }
    void Write(const void* buffer, int64_t offset, uint32_t count, uint32_t& done) override {
        // Growing the string fills any gap with zero bytes: 2 bytes written at offset 5 of a
        // 3-byte file make it 7 long, with bytes 3 and 4 zero.
        if (node_->data.size() < size_t(offset) + count) node_->data.resize(size_t(offset) + count);
        std::memcpy(&node_->data[size_t(offset)], buffer, count);
        done += count;
    }
    void SetSize(int64_t size) override { node_->data.resize(size_t(size)); }
    void SetTimes(int64_t, int64_t, int64_t) override {}
    void Flush() override {
        // Counted before the failure is raised, so a failed flush counts too.
        ++flushes;
        if (failFlush) FsDriver::RaiseFileError(1, 6, Common::kErrorReadOnly);
    }
    std::unique_ptr<FsDriver::BackupObject> CreateBackupObject(uint32_t kind) override;
    std::unique_ptr<FsDriver::RestoreObject> CreateRestoreObject(uint32_t kind) override;
    int flushes = 0;
    bool failFlush = false;   // the flush raises 0x4000C

private:
    std::shared_ptr<MemoryNode> node_;
};

class MemoryDirectory : public FsDriver::DirectoryObject {
public:
    MemoryDirectory(FsDriver::FileSystemDriver& driver, uint32_t id, std::shared_ptr<MemoryNode> node, int& subdirCalls)
        : DirectoryObject(driver, id), node_(std::move(node)), subdirCalls_(subdirCalls) {}

    // Raises when the name is missing, so callers use the result without a null check. Names match
    // exactly, case included.
    std::shared_ptr<MemoryNode> Find(const std::u16string& name) {
        auto found = node_->children.find(name);
        if (found == node_->children.end()) FsDriver::RaiseFileError(1, 2, Common::kErrorNotFound);
        return found->second;
    }
    std::vector<std::pair<std::u16string, std::shared_ptr<MemoryNode>>> Entries() {
        return {node_->children.begin(), node_->children.end()};
    }
    std::unique_ptr<FsDriver::IteratorObject> OpenIteratorAtIdentifier(const void*) override { return nullptr; }
    // The iterator gets the full listing and a start index, so Next goes on with the names after
    // the one asked for: opened at b among a, b, c, it moves on to c.
    std::unique_ptr<FsDriver::IteratorObject> OpenIteratorAtName(const std::u16string& name) override {
        auto entries = Entries();
        for (size_t k = 0; k < entries.size(); ++k)
            if (entries[k].first == name) return std::make_unique<MemoryIterator>(this, entries, k);
        FsDriver::RaiseFileError(1, 3, Common::kErrorNotFound);
    }
    std::unique_ptr<FsDriver::IteratorObject> OpenIterator() override {
        // An empty directory has no first entry to stand on, so the answer is null instead of an
        // iterator at its end.
        if (node_->children.empty()) return nullptr;
        return std::make_unique<MemoryIterator>(this, Entries(), 0);
    }
    uint32_t GetSubdirectoryId(const std::u16string& name) override {
        // Counted before the lookup, so calls that end in an error are included.
        ++subdirCalls_;
        auto node = Find(name);
        if (!node->directory) FsDriver::RaiseFileError(1, 4, Common::kErrorOpenFailed);
        return node->id;
    }
    FsDriver::FileObject* OpenFileByIdentifier(const void*) override { return nullptr; }
    FsDriver::FileObject* OpenFileAtIterator(FsDriver::IteratorObject& iterator) override {
        // The cast is unchecked: the iterator must come from this driver, and it must stand on an
        // entry.
        return MemoryFile::For(static_cast<MemoryIterator&>(iterator).Node());
    }
    FsDriver::FileObject* OpenFile(const std::u16string& name) override { return MemoryFile::For(Find(name)); }
    FsDriver::FileObject* CreateFile(const std::u16string& name) override;
    // A missing name is no error. An open file object shares ownership of the node, so its data
    // outlives the name.
    void DeleteFile(const std::u16string& name) override { node_->children.erase(name); }
    void RemoveDirectory(const std::u16string& name) override { node_->children.erase(name); }
    void CreateDirectory(const std::u16string& name) override;
    void Rename(const std::u16string& name, DirectoryObject& target, const std::u16string& newName) override {
        // The local pointer keeps the node alive while it has no name. Erasing before inserting
        // also lets a rename to the same name in the same directory keep its entry; the other way
        // round would remove it.
        auto node = Find(name);
        node_->children.erase(name);
        static_cast<MemoryDirectory&>(target).node_->children[newName] = node;
    }
    void CreateHardLink(const std::u16string&, DirectoryObject&, const std::u16string&) override {}
    void CreateSymbolicLink(const std::u16string&, const std::u16string&) override {}
    void SetAttributes(const std::u16string&, uint32_t) override {}
    std::unique_ptr<FsDriver::RestoreObject> CreateRestoreObject(uint32_t) override;

private:
    std::shared_ptr<MemoryNode> node_;
    // Refers to the driver's counter, so the calls of all its directory objects add up in one
    // place; the driver must outlive them.
    int& subdirCalls_;
};

// Records of a file: attributes (type 1, 0x20), then the data (type 2) in
// pieces of at most 5 bytes.
class MemoryBackup : public FsDriver::BackupObject {
public:
    explicit MemoryBackup(std::shared_ptr<MemoryNode> node) : node_(std::move(node)) {
        recordType = 1;
        chunkSize = 16;
    }
    // A return of 0 ends the current record, and recordType by then names the next one, or 0 when
    // there is none. A 7-byte file answers 4, 0, 5, 2, 0; an empty one 4, 0, 0.
    uint32_t Read(void* buffer) override {
        if (recordType == 1) {
            if (attributesDone_) {
                recordType = 2;
                return 0;
            }
            attributesDone_ = true;
            const uint8_t attributes[4] = {0x20, 0, 0, 0};
            std::memcpy(buffer, attributes, 4);
            return 4;
        }
        const size_t n = std::min<size_t>(5, node_->data.size() - at_);
        if (n == 0) {
            recordType = 0;
            return 0;
        }
        std::memcpy(buffer, node_->data.data() + at_, n);
        at_ += n;
        return uint32_t(n);
    }

private:
    std::shared_ptr<MemoryNode> node_;
    bool attributesDone_ = false;
    size_t at_ = 0;
};

// Writes the data records into the file; counts every call.
class MemoryRestore : public FsDriver::RestoreObject {
public:
    explicit MemoryRestore(std::shared_ptr<MemoryNode> node) : node_(std::move(node)) {}
    uint32_t Write(uint8_t type, const void* buffer, uint32_t count) override {
        // Refused writes are counted as well, since this comes before the test of node and type.
        ++calls;
        lastCount = count;
        if (!node_ || type != FsDriver::kRecordWinStreams) return 0;
        // Data goes to the end of the file, so the order of the calls decides where each piece
        // lands.
        node_->data.append(static_cast<const char*>(buffer), count);
        return count;
    }
    // Shared by all restore objects and kept from one test to the next, so a test has to reset it
    // or compare with an earlier value.
    static inline int calls = 0;
    static inline uint32_t lastCount = 0;

private:
    std::shared_ptr<MemoryNode> node_;
};

// Defined down here because make_unique needs the complete MemoryBackup type.
inline std::unique_ptr<FsDriver::BackupObject> MemoryFile::CreateBackupObject(uint32_t) {
    return std::make_unique<MemoryBackup>(node_);
}
inline std::unique_ptr<FsDriver::RestoreObject> MemoryFile::CreateRestoreObject(uint32_t) {
    return std::make_unique<MemoryRestore>(node_);
}
inline std::unique_ptr<FsDriver::RestoreObject> MemoryDirectory::CreateRestoreObject(uint32_t) {
    // Without a node the object counts each write but stores nothing and answers 0.
    return std::make_unique<MemoryRestore>(nullptr);
}

class MemoryDriver : public FsDriver::FileSystemDriverPosix {
public:
    MemoryDriver(Fdisk::SimpleDisk* disk, uint32_t key) : FileSystemDriverPosix(disk, 0, disk->GetLastSector() + 1, key) {
        root_ = std::make_shared<MemoryNode>();
        root_->directory = true;
        // The root has id 0; nextId_ starts at 1, so no added node can take its place.
        nodes_[0] = root_;
    }
    ~MemoryDriver() override {
        try {
            // Done here because virtual calls from the base destructor would no longer reach this
            // class's overrides. An error leaving a destructor would end the program, hence the
            // catch.
            Dismount();
        } catch (const Common::Error&) {
            // Tests read the recorded error.
        }
    }
    void GetSpace(uint64_t& total, uint64_t& free, uint64_t& available) override { total = free = available = 0; }
    std::u16string GetLabel() override { return u"MEMORY"; }
    int CompareNames(const void*, const void*) override { return 0; }
    FsDriver::DirectoryObject* OpenDirectory(uint32_t id) override {
        ++opened;
        auto found = nodes_.find(id);
        if (found == nodes_.end()) FsDriver::RaiseFileError(1, 5, Common::kErrorOpenFailed);
        // Each open makes a new directory object, but those with the same id share one node and so
        // see each other's changes.
        return new MemoryDirectory(*this, id, found->second, subdirCalls);
    }
    const char* GetName() override { return "MEMFS"; }
    bool SupportsBackup() override { return backups; }
    bool SupportsRestore() override { return backups; }
    bool backups = false;
    // Only numbers the node and, for a directory, makes it reachable by id; the caller must put it
    // among a parent's children.
    std::shared_ptr<MemoryNode> AddNode(bool directory) {
        auto node = std::make_shared<MemoryNode>();
        node->directory = directory;
        node->id = nextId_++;
        if (directory) nodes_[node->id] = node;
        return node;
    }
    // Makes every directory of a slash-separated path.
    void MakeTree(const std::u16string& path) {
        auto node = root_;
        // Starts behind the leading slash, which the path must have; it must not end in one. For
        // /a/b the rounds take "a" at 1 and "b" at 3, and position 5 ends the loop.
        size_t position = 1;
        while (position <= path.size()) {
            size_t end = path.find(u'/', position);
            if (end == std::u16string::npos) end = path.size();
            const std::u16string name = path.substr(position, end - position);
            // A reference to the map slot, so a missing directory is filled in place and an
            // existing one is reused.
            auto& child = node->children[name];
            if (!child) child = AddNode(true);
            node = child;
            position = end + 1;
        }
    }
    int subdirCalls = 0;
    int opened = 0;

private:
    std::shared_ptr<MemoryNode> root_;
    std::map<uint32_t, std::shared_ptr<MemoryNode>> nodes_;
    uint32_t nextId_ = 1;
    friend class MemoryDirectory;
};

inline FsDriver::FileObject* MemoryDirectory::CreateFile(const std::u16string& name) {
    auto& driver = static_cast<MemoryDriver&>(Driver());
    auto node = driver.AddNode(false);
    node_->children[name] = node;
    // A node made just now cannot be in the registry, so there is no need to search it.
    return new MemoryFile(node);
}

inline void MemoryDirectory::CreateDirectory(const std::u16string& name) {
    auto& driver = static_cast<MemoryDriver&>(Driver());
    // Tested before AddNode, so a refused call uses up no id and registers no directory. A file of
    // that name refuses it too.
    if (node_->children.count(name)) FsDriver::RaiseFileError(1, 6, Common::kErrorAlreadyExists);
    node_->children[name] = driver.AddNode(true);
}

}  // namespace FsDriverTest
