// The tree helpers against a directory tree kept in memory, which logs
// every change it makes and answers like the running system's directories.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "file/dir_tree.h"
#include "file/fakes.h"
#include "support/catalog_fixture.h"

namespace {

// Runs the directory and stream helpers with no disk involved. A test builds nodes through
// `tree::add`, wraps a path in a `tree_dir` and hands that to the helper; the helper's work comes
// back as virtual calls on `tree_dir`, which look the path up afresh with `tree::find`, change the
// nodes and append to the log. The directory objects of a test share one `tree`, so it must
// outlive them. The checks then read the nodes, the log, the error left on the object and the
// count of live objects.
struct node {
    uint32_t kind = kKindDirectory;   // kKindFile, kKindDirectory, 150, 151, 142 ...
    bool read_only = false;
    std::u16string target;             // links: the path they show
    std::map<std::u16string, std::unique_ptr<node>> children;
};

struct tree {
    node root;
    std::vector<std::u16string> log;
    // Compared with the full path and checked before existence, so a refused path reports access
    // denied even if it is there.
    std::set<std::u16string> refuse;   // paths whose creation the "system" refuses

    static std::vector<std::u16string> split(const std::u16string& path) {
        std::vector<std::u16string> parts;
        size_t at = 0;
        // Empty parts are dropped, so "C:/a/" and "C:/a" split alike, and "" yields no parts,
        // which `find` takes as the root.
        while (at < path.size()) {
            size_t slash = path.find(u'/', at);
            if (slash == std::u16string::npos) slash = path.size();
            if (slash > at) parts.push_back(path.substr(at, slash - at));
            at = slash + 1;
        }
        return parts;
    }
    // The node at `path`; links on the way are followed, the last one too
    // unless `follow_last` is clear.
    node* find(const std::u16string& path, bool follow_last = true) {
        node* at = &root;
        const auto parts = split(path);
        for (size_t i = 0; i < parts.size(); ++i) {
            // A link in the middle is swapped for its target before the next part is looked up.
            // With "top/junction" pointing at "data", "top/junction/precious" ends at the node of
            // "data/precious"; a target that does not exist gives null.
            if (at->kind == kKindMountPoint || at->kind == kKindDirSymlink) at = find(at->target);
            if (!at) return nullptr;
            auto it = at->children.find(parts[i]);
            if (it == at->children.end()) return nullptr;
            at = it->second.get();
        }
        if (follow_last && (at->kind == kKindMountPoint || at->kind == kKindDirSymlink))
            return find(at->target);
        return at;
    }
    // Needs a non-empty path whose parent is already there, since the result of `find(parent)` is
    // used unchecked. An entry of the same name is replaced together with its subtree. The map
    // owns the node, so the returned pointer is good until the entry is erased.
    node* add(const std::u16string& path, uint32_t kind) {
        auto parts = split(path);
        std::u16string leaf = parts.back();
        parts.pop_back();
        std::u16string parent;
        for (auto& p : parts) parent += p + u"/";
        node* at = find(parent);
        auto n = std::make_unique<node>();
        n->kind = kind;
        node* raw = n.get();
        at->children[leaf] = std::move(n);
        return raw;
    }
};

class entry_iterator : public i_dir::iterator {
public:
    explicit entry_iterator(std::vector<std::pair<std::u16string, uint32_t>> entries)
        : entries_(std::move(entries)) {
        // An empty listing is at its end from the start, so the accessors answer null or 0 instead
        // of indexing `entries_`.
        if (entries_.empty()) record(Common::kErrorEndOfFile);
    }
    void next() override {
        if (failed()) return;
        if (++at_ >= entries_.size()) record(Common::kErrorEndOfFile);
    }
    file_identifier* identifier() override {
        return failed() ? nullptr : new the_identifier(entries_[at_].first.c_str());
    }
    const char16_t* name() override { return failed() ? nullptr : entries_[at_].first.c_str(); }
    uint64_t size() override { return 0; }
    uint32_t kind() override { return failed() ? 0 : entries_[at_].second; }

private:
    std::vector<std::pair<std::u16string, uint32_t>> entries_;
    size_t at_ = 0;
};

// A directory of the tree; its path is "a/b/c" ("" is the root).
class tree_dir : public Testing::path_dir {
public:
    using Testing::path_dir::open_dir;
    tree_dir(tree& t, std::u16string path) : Testing::path_dir(u""), t_(t), p_(std::move(path)) {
        ++alive;
    }
    ~tree_dir() override { --alive; }

    // Raised by the constructor and lowered by the destructor, so a test can tell whether a helper
    // released the directory objects it opened.
    static int alive;

    // Opening by name never asks the tree, so an object can stand for a directory that does not
    // exist yet. ".." cuts the last part: "C:/a" gives "C:", "C:" gives the root "", and the root
    // has no parent and fails.
    rio_dir* open_dir(const char16_t* name) override {
        std::u16string n = name;
        clear_error();
        if (n == u".") return new tree_dir(t_, p_);
        if (n == u"..") {
            if (p_.empty()) {
                record(Common::kErrorOpenFailed);
                return nullptr;
            }
            const size_t slash = p_.rfind(u'/');
            return new tree_dir(t_, slash == std::u16string::npos ? u"" : p_.substr(0, slash));
        }
        return new tree_dir(t_, child(n));
    }
    i_dir* open_dir(iterator* entry) override {
        if (!entry || entry->failed()) {
            record(Common::kErrorOpenFailed);
            return nullptr;
        }
        return open_dir(entry->name());
    }
    const char16_t* path_text() override { return p_.c_str(); }
    iterator* iterate_self() override {
        // Links are not followed here, so an object placed on a link reports the link's own kind
        // and can be told from a real directory.
        node* n = t_.find(p_, false);
        if (!n) {
            record(Common::kErrorNotFound);
            return nullptr;
        }
        clear_error();
        return new entry_iterator({{p_, n->kind}});
    }
    iterator* iterate_all() override {
        // Unlike `iterate_self`, this follows a link and lists the target's children. Names and
        // kinds are copied, so entries can be removed while the iterator is open; they come sorted
        // by name, as the map keeps them.
        node* n = t_.find(p_);
        if (!n || n->kind == kKindFile) {
            record(Common::kErrorOpenFailed);
            return nullptr;
        }
        std::vector<std::pair<std::u16string, uint32_t>> entries;
        for (auto& c : n->children) entries.emplace_back(c.first, c.second->kind);
        clear_error();
        return new entry_iterator(entries);
    }
    // 0 is the same path, 1 means `other` lies below this directory, 2 is anything else. The slash
    // added to the prefix keeps "a/bc" from counting as below "a/b".
    int relation(i_dir* other) override {
        auto* o = dynamic_cast<tree_dir*>(other);
        if (!o) return 2;
        if (o->p_ == p_) return 0;
        if (p_.empty() || o->p_.compare(0, p_.size() + 1, p_ + u"/") == 0) return 1;
        return 2;
    }
    // With "." the object creates its own path. Refusal is checked first, then existence (a link
    // counts, whatever it points to), then the parent. Only success is logged, so a failed attempt
    // leaves nothing but its error.
    void create_dir(const char16_t* name, security_source*) override {
        const std::u16string path = std::u16string(name) == u"." ? p_ : child(name);
        const size_t slash = path.rfind(u'/');
        node* parent = t_.find(slash == std::u16string::npos ? u"" : path.substr(0, slash));
        if (t_.refuse.count(path)) {
            record(Common::kErrorAccessDenied);
        } else if (t_.find(path, false)) {
            record(Common::kErrorAlreadyExists);
        } else if (!parent || parent->kind == kKindFile) {
            record(Common::kErrorNotFound);
        } else {
            t_.add(path, kKindDirectory);
            t_.log.push_back(u"mkdir " + path);
            clear_error();
        }
    }
    void remove_dir(const char16_t* name) override {
        const std::u16string path = std::u16string(name) == u"." ? p_ : child(name);
        node* n = t_.find(path, false);
        if (!n || n->kind == kKindFile) {
            record(Common::kErrorNotFound);
            return;
        }
        // Only a real directory has to be empty. A link passes whatever its target holds, and the
        // erase takes away the link node alone.
        if (n->kind == kKindDirectory && !n->children.empty()) {
            record(Common::kErrorDeleteFailed);
            return;
        }
        erase(path);
        t_.log.push_back(u"rmdir " + path);
        clear_error();
    }
    void delete_file(const char16_t* name) override {
        const std::u16string path = child(name);
        node* n = t_.find(path, false);
        // Kinds numbered from kKindDirectory up cannot be deleted as files. The file link of the
        // sample tree must rank below it, or its "rm" entry could not appear in the log.
        if (!n || n->kind >= kKindDirectory) {
            record(Common::kErrorNotFound);
            return;
        }
        if (n->read_only) {
            record(Common::kErrorAccessDenied);
            return;
        }
        erase(path);
        t_.log.push_back(u"rm " + path);
        clear_error();
    }

private:
    std::u16string child(const std::u16string& name) const {
        return p_.empty() ? name : p_ + u"/" + name;
    }
    // The caller must have found `path` first, since the parent is used unchecked. Dropping the
    // map entry destroys the node and what it owns below it.
    void erase(const std::u16string& path) {
        const size_t slash = path.rfind(u'/');
        node* parent = t_.find(slash == std::u16string::npos ? u"" : path.substr(0, slash));
        parent->children.erase(slash == std::u16string::npos ? path : path.substr(slash + 1));
    }

    tree& t_;
    std::u16string p_;
};

int tree_dir::alive = 0;

class DirTree : public ::testing::Test {
protected:
    void SetUp() override { Testing::EnsureProductCatalog(); }
    tree t;
};

// ---- create_directories ----------------------------------------------------

TEST_F(DirTree, CreateDirectoriesMakesMissingAncestorsTopDown) {
    t.add(u"C:", kKindDirectory);
    {
        // `d` has its own scope because it counts in `alive` too; inside the block the count would
        // still include it.
        tree_dir d(t, u"C:/a/b/c");
        create_directories(&d);
        EXPECT_TRUE(d.ok());
    }
    const std::vector<std::u16string> expected = {u"mkdir C:/a", u"mkdir C:/a/b", u"mkdir C:/a/b/c"};
    EXPECT_EQ(t.log, expected);
    EXPECT_EQ(tree_dir::alive, 0);   // every directory object it opened is gone

    t.log.clear();
    tree_dir again(t, u"C:/a/b/c");
    create_directories(&again);
    EXPECT_TRUE(again.ok());
    EXPECT_TRUE(t.log.empty());   // existing: nothing changes
}

TEST_F(DirTree, CreateDirectoriesKeepsWhatItMadeAndTheFirstError) {
    t.add(u"C:", kKindDirectory);
    // C:/a can be made, C:/a/b is refused, so C:/a/b/c never gets a parent. Two rules are fixed
    // here: C:/a is not rolled back, and the refusal met later does not replace the error of the
    // first attempt.
    t.refuse.insert(u"C:/a/b");
    {
        tree_dir d(t, u"C:/a/b/c");
        create_directories(&d);
        EXPECT_TRUE(d.failed());
        // The error of the first attempt on C:/a/b/c itself: its parent was missing.
        EXPECT_EQ(d.last_error().Code(), uint32_t(Common::kErrorNotFound));
    }
    const std::vector<std::u16string> expected = {u"mkdir C:/a"};
    EXPECT_EQ(t.log, expected);
    EXPECT_EQ(tree_dir::alive, 0);
}

// ---- remove_tree -----------------------------------------------------------

void build_sample(tree& t) {
    // Parents come before children, as `add` requires. The listing of "top/sub" gives "deeper"
    // before "f2", so a log with f2 removed first shows that the helper itself puts files ahead of
    // subdirectories.
    t.add(u"top", kKindDirectory);
    t.add(u"top/f1", kKindFile);
    t.add(u"top/sub", kKindDirectory);
    t.add(u"top/sub/f2", kKindFile);
    t.add(u"top/sub/deeper", kKindDirectory);
    t.add(u"top/sub/deeper/f3", kKindFile);
    t.add(u"top/link-to-file", kKindFileSymlink);
}

TEST_F(DirTree, RemoveTreeIsDepthFirstAndRemovesTheTop) {
    build_sample(t);
    {
        tree_dir top(t, u"top");
        remove_tree(&top, false);
        EXPECT_TRUE(top.ok());
    }
    EXPECT_EQ(t.find(u"top"), nullptr);
    // Each directory is emptied and removed before its parent; the files of
    // a directory go only once its listing is closed.
    const std::vector<std::u16string> expected = {
        u"rm top/f1",          u"rm top/link-to-file", u"rm top/sub/f2",
        u"rm top/sub/deeper/f3", u"rmdir top/sub/deeper", u"rmdir top/sub", u"rmdir top"};
    EXPECT_EQ(t.log, expected);
    EXPECT_EQ(tree_dir::alive, 0);
}

TEST_F(DirTree, RemoveTreeCanKeepTheTop) {
    build_sample(t);
    tree_dir top(t, u"top");
    remove_tree(&top, true);
    ASSERT_NE(t.find(u"top"), nullptr);
    EXPECT_TRUE(t.find(u"top")->children.empty());
}

TEST_F(DirTree, LinksAreRemovedAsLinksAndNeverEntered) {
    t.add(u"data", kKindDirectory);
    t.add(u"data/precious", kKindFile);
    t.add(u"top", kKindDirectory);
    // Both links lead to "data". If one were entered, the listing would show "precious" and
    // deleting it would reach through the link into "data", so the survival of that file is the
    // real check.
    t.add(u"top/junction", kKindMountPoint)->target = u"data";
    t.add(u"top/dirlink", kKindDirSymlink)->target = u"data";
    t.add(u"top/share", kKindNetworkShare);
    {
        tree_dir top(t, u"top");
        remove_tree(&top, true);
    }
    EXPECT_NE(t.find(u"data/precious"), nullptr);
    // Looked up without following: a link with a missing target would also give null when
    // followed, which says nothing about the link itself.
    EXPECT_EQ(t.find(u"top/junction", false), nullptr);
    EXPECT_EQ(t.find(u"top/dirlink", false), nullptr);
    EXPECT_NE(t.find(u"top/share", false), nullptr);   // other kinds stay alone
}

TEST_F(DirTree, ATopThatIsALinkIsRemovedAsALink) {
    t.add(u"data", kKindDirectory);
    t.add(u"data/precious", kKindFile);
    t.add(u"menu", kKindMountPoint)->target = u"data";
    {
        tree_dir top(t, u"menu");
        remove_tree(&top, true);   // kept: nothing happens at all
        EXPECT_NE(t.find(u"menu", false), nullptr);
        remove_tree(&top, false);
        EXPECT_TRUE(top.ok());
    }
    EXPECT_EQ(t.find(u"menu", false), nullptr);
    EXPECT_NE(t.find(u"data/precious"), nullptr);
    // One entry covers both calls: the first, which keeps the top, added nothing, and the second
    // removed the link without touching a child of "data".
    const std::vector<std::u16string> expected = {u"rmdir menu"};
    EXPECT_EQ(t.log, expected);
}

TEST_F(DirTree, AReadOnlyFileKeepsItsAncestors) {
    build_sample(t);
    // One undeletable file keeps "deeper", "sub" and "top" non-empty, so none of them can be
    // removed. The walk still goes on and deletes f1 and f2, and the top object ends with the
    // error of a directory that was not empty, not with the file's access-denied one.
    t.find(u"top/sub/deeper/f3")->read_only = true;
    tree_dir top(t, u"top");
    remove_tree(&top, false);
    EXPECT_NE(t.find(u"top/sub/deeper/f3"), nullptr);
    EXPECT_EQ(t.find(u"top/sub/f2"), nullptr);
    EXPECT_EQ(t.find(u"top/f1"), nullptr);
    EXPECT_EQ(top.last_error().Code(), uint32_t(Common::kErrorDeleteFailed));
    EXPECT_EQ(tree_dir::alive, 1);   // the caller's object only
}

// ---- copies ----------------------------------------------------------------

// An input that records the size of each read it answers.
class recording_input : public Testing::memory_file {
public:
    std::vector<uint32_t> reads;
    void read(void* buffer, uint32_t length, uint32_t* done) override {
        Testing::memory_file::read(buffer, length, done);
        reads.push_back(*done);
    }
};

// An output that accepts at most `room` bytes, then writes short without
// an error (a full medium).
class short_output : public Testing::memory_file {
public:
    size_t room = 0;
    void write(const void* buffer, uint32_t length, uint32_t* done) override {
        // The inner `min` keeps the subtraction from wrapping should `bytes` be larger than
        // `room`. With room 32868 and 32768 bytes held, a write of 7232 is cut to 100.
        const uint32_t n = uint32_t(std::min<size_t>(length, room - std::min(room, bytes.size())));
        Testing::memory_file::write(buffer, n, done);
    }
};

TEST_F(DirTree, CopyStreamMovesEverythingInWholeBuffers) {
    recording_input in;
    for (size_t i = 0; i < 70000; ++i) in.bytes.push_back(uint8_t(i * 7));
    Testing::memory_file out;
    uint64_t count = 99;
    Common::Error e = copy_stream(&in, &out, &count);
    EXPECT_TRUE(e.IsEmpty());
    EXPECT_EQ(count, 70000u);
    EXPECT_EQ(out.bytes, in.bytes);
    // 70000 bytes are two buffers of 32768 and a rest of 4464. The short read does not end the
    // copy; the read that returns 0 does.
    const std::vector<uint32_t> expected = {32768, 32768, 4464, 0};
    EXPECT_EQ(in.reads, expected);
}

TEST_F(DirTree, CopyStreamOfAnEmptyInput) {
    recording_input in;
    Testing::memory_file out;
    uint64_t count = 5;
    EXPECT_TRUE(copy_stream(&in, &out, &count).IsEmpty());
    EXPECT_EQ(count, 0u);
    // `calls` would count even a write of length 0, so no write was made at all.
    EXPECT_EQ(out.calls, 0);
}

TEST_F(DirTree, CopyStreamFailures) {
    Testing::memory_file file;
    uint64_t count = 1;
    // Code 0x40001 is the source's, for a null one here and for a failed read below; with both
    // arguments null the source is reported. The count is reset although nothing was copied.
    EXPECT_EQ(copy_stream(nullptr, &file, &count).Code(), 0x40001u);
    EXPECT_EQ(count, 0u);
    EXPECT_EQ(copy_stream(&file, nullptr, &count).Code(), 0x40003u);
    EXPECT_EQ(copy_stream(nullptr, nullptr, &count).Code(), 0x40001u);

    // A failing read: its error moves out of the source.
    Testing::memory_file in;
    in.bytes.assign(100, 1);
    in.fail_next = Common::kErrorReadFailed;
    Testing::memory_file out;
    Common::Error e = copy_stream(&in, &out, &count);
    EXPECT_EQ(e.Code(), 0x40001u);
    EXPECT_TRUE(in.ok());

    // A short write without an error is a full disk; the bytes of the
    // failed block are not counted.
    recording_input big;
    big.bytes.assign(40000, 2);
    short_output full;
    // 40000 bytes arrive as 32768 and 7232. The first block fits and the second is cut to 100, so
    // `full` ends with 32868 bytes while the count stays at 32768.
    full.room = 32768 + 100;
    e = copy_stream(&big, &full, &count);
    EXPECT_EQ(e.Code(), 0x40004u);
    EXPECT_EQ(count, 32768u);
    // The disk-full error is only returned here, whereas `write_exact` records it on the output.
    EXPECT_TRUE(full.ok());
    // `in` can be read again: its error was moved out, `fail_next` cleared itself when it fired,
    // and the failed read left the position at 0.
    EXPECT_TRUE(copy_stream_counted(&in, &out).IsEmpty());
}

TEST_F(DirTree, WriteExactRecordsAFullDisk) {
    short_output out;
    out.room = 3;
    write_exact(&out, "hello", 5);
    EXPECT_EQ(out.last_error().Code(), 0x40004u);
    Testing::memory_file fine;
    write_exact(&fine, "hello", 5);
    EXPECT_TRUE(fine.ok());
    EXPECT_EQ(fine.bytes.size(), 5u);
}

}  // namespace
