// Mover lists over a file tree held in memory: hard links (made, refused,
// failed), a symbolic link to a volume that keeps none, a read-only file.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "da_api/split_merge/mover_list.h"
#include "../memory_tree.h"

namespace {

using namespace parter_operation;
using MemoryTree::Node;
using MemoryTree::Volume;

std::shared_ptr<Volume> g_volumes[3];

rio_dir* OpenTree(uint64_t id) {
    if (id == 0 || id > 2 || !g_volumes[id]) return nullptr;
    return new MemoryTree::Dir(g_volumes[id], g_volumes[id]->root, u"");
}

class MoverTree : public ::testing::Test {
protected:
    void SetUp() override {
        g_volumes[1] = std::make_shared<Volume>();
        g_volumes[2] = std::make_shared<Volume>();
        Mounter::SetRootOpener(&OpenTree);
    }
    void TearDown() override {
        Mounter::SetRootOpener(nullptr);
        g_volumes[1].reset();
        g_volumes[2].reset();
        FreeMoveBuffers();
    }
    static std::shared_ptr<Node> Add(std::shared_ptr<Node> folder, const std::u16string& name, uint32_t kind) {
        auto node = std::make_shared<Node>();
        node->kind = kind;
        folder->children[name] = node;
        return node;
    }
    // Runs a list over `path` into the folder T and gives the entries'
    // states by name.
    std::map<std::u16string, int32_t> Move(const std::u16string& path, bool hardLinks, uint32_t& status) {
        Mounter source(1), destination(2);
        MoverListImpl list(source, destination);
        list.flags.hardLinks = hardLinks;
        list.AddPath(path);
        list.SetTargetDirectory(u"T");
        EXPECT_TRUE(list.Prepare());
        list.SetStatus(0);
        for (int steps = 0; steps < 100 && list.Execute(); ++steps) {
        }
        status = list.GetStatus();
        std::map<std::u16string, int32_t> states;
        const MoverEntryStore& store = list.List()->Store();
        for (uint32_t i = 0; i < store.EntryCount(); ++i) states[store.EntryAt(i)->name] = store.EntryAt(i)->state;
        return states;
    }
};

// The second link of a file becomes a link to the first one's copy; its
// source name goes only once that link exists.
TEST_F(MoverTree, HardLinksAreMadeBeforeTheSourceNameGoes) {
    struct Case {
        uint32_t hardLinkError;
        int32_t secondState;
        bool secondStaysAtSource;
    };
    const Case cases[] = {
        {0, kEntryMoved, false},
        {Common::kErrorNotSupported, kEntryLinkRefused, true},
        {Common::kErrorWriteFailed, kEntryDestinationFailed, true},
    };
    for (const Case& c : cases) {
        SetUp();
        g_volumes[2]->hardLinkError = c.hardLinkError;
        auto folder = Add(g_volumes[1]->root, u"D", kKindDirectory);
        auto file = Add(folder, u"f", kKindFile);
        file->links = 2;
        file->fileId = 5;
        *file->data = {1, 2, 3};
        folder->children[u"g"] = file;
        uint32_t status = 0;
        std::map<std::u16string, int32_t> states = Move(u"D", true, status);
        EXPECT_EQ(states[u"f"], kEntryMoved);
        EXPECT_EQ(states[u"g"], c.secondState) << c.hardLinkError;
        EXPECT_EQ(status, c.hardLinkError ? 7u : 6u);
        auto target = g_volumes[2]->root->children[u"T"]->children[u"D"];
        ASSERT_TRUE(target);
        EXPECT_EQ(*target->children[u"f"]->data, (std::vector<uint8_t>{1, 2, 3}));
        EXPECT_EQ(folder->children.count(u"g") == 1, c.secondStaysAtSource) << c.hardLinkError;
        if (!c.hardLinkError) {
            EXPECT_EQ(target->children[u"g"], target->children[u"f"]);
        }
        TearDown();
    }
}

// A volume that keeps no links: the link leaves the source and is not made;
// the metadata step finds no entry, so the object counts as not moved
// (state 9) rather than as moved.
TEST_F(MoverTree, ASymbolicLinkToAVolumeWithoutLinks) {
    auto link = Add(g_volumes[1]->root, u"L", kKindFileSymlink);
    link->linkTarget = u"elsewhere";
    uint32_t status = 0;
    std::map<std::u16string, int32_t> states = Move(u"L", false, status);
    EXPECT_EQ(states[u"L"], kEntryDestinationFailed);
    EXPECT_EQ(status, 7u);
    EXPECT_EQ(g_volumes[1]->root->children.count(u"L"), 0u);
}

// Read-only at the source: the trial open and the copy clear the bit for a
// while; both ends show it afterwards (the source until it is deleted).
TEST_F(MoverTree, AReadOnlyFileKeepsItsAttributes) {
    auto file = Add(g_volumes[1]->root, u"r", kKindFile);
    file->attributes = 0x21;
    *file->data = {9};
    uint32_t status = 0;
    std::map<std::u16string, int32_t> states = Move(u"r", false, status);
    EXPECT_EQ(states[u"r"], kEntryMoved);
    auto moved = g_volumes[2]->root->children[u"T"]->children[u"r"];
    ASSERT_TRUE(moved);
    EXPECT_EQ(moved->attributes, 0x21u);
    EXPECT_EQ(*moved->data, std::vector<uint8_t>{9});
    EXPECT_EQ(g_volumes[1]->root->children.count(u"r"), 0u);
}

// What examination finds, and how such objects arrive: compressed and
// encrypted files are made so at the destination before their data, a file
// another process holds is flagged in use (and stays where it is).
TEST_F(MoverTree, ExaminedKindsAndFlags) {
    auto folder = Add(g_volumes[1]->root, u"D", kKindDirectory);
    auto packed = Add(folder, u"packed", kKindFile);
    packed->attributes = 0x820;
    *packed->data = {1};
    auto secret = Add(folder, u"secret", kKindFile);
    secret->attributes = 0x4020;
    *secret->data = {2};
    auto busy = Add(folder, u"busy", kKindFile);
    busy->locked = true;
    Add(folder, u"link", kKindFileSymlink)->linkTarget = u"x";

    Mounter source(1), destination(2);
    MoverListImpl list(source, destination);
    list.AddPath(u"D");
    ASSERT_TRUE(list.Prepare());
    SimpleMoverList& simple = *list.List();
    EXPECT_EQ(simple.GetCompressedCount(), 1u);
    EXPECT_EQ(simple.GetEncryptedCount(), 1u);
    EXPECT_EQ(simple.GetInUseCount(), 1u);
    EXPECT_EQ(simple.GetLinkCount(), 1u);
    ObjectsList* objects = simple.GetObjectsList();
    objects->SetFilter(0x00014801);   // files that are in use, compressed or encrypted
    ASSERT_EQ(objects->GetCount(), 3u);
    std::u16string first;
    ASSERT_TRUE(objects->GetName(first, 0));
    EXPECT_EQ(first, u"packed");   // compressed objects move first
    EXPECT_EQ(objects->GetKindAndFlags(0), 0x00010820u);

    list.SetStatus(0);
    for (int steps = 0; steps < 100 && list.Execute(); ++steps) {
    }
    auto target = g_volumes[2]->root->children[u"D"];
    ASSERT_TRUE(target);
    EXPECT_TRUE(target->children[u"packed"]->compressedEmpty);
    EXPECT_TRUE(target->children[u"secret"]->encryptedEmpty);
    EXPECT_EQ(*target->children[u"secret"]->data, std::vector<uint8_t>{2});
    EXPECT_EQ(folder->children.count(u"busy"), 1u);
}

// A folder whose listing breaks off on an error is not taken for walked:
// what it listed moves, the folder itself is neither listed nor removed,
// the walk counts it (by its path) as skipped, and the run ends with
// status 7 ("done, but some object not moved") instead of 6.
TEST_F(MoverTree, AFolderWhoseListingBreaksOffStays) {
    auto folder = Add(g_volumes[1]->root, u"D", kKindDirectory);
    auto sub = Add(folder, u"Sub", kKindDirectory);
    *Add(sub, u"a", kKindFile)->data = {1};
    *Add(sub, u"b", kKindFile)->data = {2};
    sub->listingFailsAfter = 1;   // "a" is listed, then a read error
    *Add(folder, u"c", kKindFile)->data = {3};
    Mounter source(1), destination(2);
    MoverListImpl list(source, destination);
    list.AddPath(u"D");
    list.SetTargetDirectory(u"T");
    ASSERT_TRUE(list.Prepare());
    EXPECT_EQ(list.GetSkippedCount(), 1u);
    ASSERT_EQ(list.GetSkippedPaths().size(), 1u);
    EXPECT_EQ(list.GetSkippedPaths()[0], u"D\\Sub\\");
    list.SetStatus(0);
    for (int steps = 0; steps < 100 && list.Execute(); ++steps) {
    }
    EXPECT_EQ(list.GetStatus(), 7u);
    const MoverEntryStore& store = list.List()->Store();
    for (uint32_t i = 0; i < store.EntryCount(); ++i) EXPECT_NE(store.EntryAt(i)->name, u"Sub");
    // What was listed moved; the folder and what it could not list stay.
    auto target = g_volumes[2]->root->children[u"T"]->children[u"D"];
    ASSERT_TRUE(target);
    EXPECT_EQ(target->children[u"Sub"]->children.count(u"a"), 1u);
    EXPECT_EQ(target->children.count(u"c"), 1u);
    ASSERT_EQ(folder->children.count(u"Sub"), 1u);
    EXPECT_EQ(sub->children.count(u"b"), 1u);
    EXPECT_EQ(sub->children.count(u"a"), 0u);
}

// A folder is removed from the source only after a listing proves it
// empty: one whose listing fails when its turn comes stays, although the
// volume would let it go.
TEST_F(MoverTree, AFolderIsRemovedOnlyWhenListedEmpty) {
    auto folder = Add(g_volumes[1]->root, u"D", kKindDirectory);
    Mounter source(1), destination(2);
    MoverListImpl list(source, destination);
    list.AddPath(u"D");
    ASSERT_TRUE(list.Prepare());
    folder->listingFailsAfter = 0;   // unreadable from now on
    list.SetStatus(0);
    for (int steps = 0; steps < 100 && list.Execute(); ++steps) {
    }
    EXPECT_EQ(g_volumes[1]->root->children.count(u"D"), 1u);
    EXPECT_EQ(g_volumes[2]->root->children.count(u"D"), 1u);
}

// A file whose copy fails leaves no namesake at the destination: it stays
// whole on the source only, counted as not moved.  A name that was there
// before the move is someone else's and is never removed.
TEST_F(MoverTree, AFailedCopyLeavesNoNamesake) {
    struct Case {
        const char* name;
        uint64_t failWritesFrom;   // at the destination
        bool taken;                // the destination already has the name
    };
    const Case cases[] = {
        {"the first write fails", 1, false},
        {"the second chunk fails", 2, false},
        {"the name is taken", 0, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        auto file = Add(g_volumes[1]->root, u"f", kKindFile);
        file->data->assign(MoverFile::kChunk + 10, 0x5A);
        const std::vector<uint8_t> original = *file->data;
        g_volumes[2]->failWritesFrom = c.failWritesFrom;
        std::shared_ptr<Node> theirs;
        if (c.taken) {
            theirs = Add(Add(g_volumes[2]->root, u"T", kKindDirectory), u"f", kKindFile);
            *theirs->data = {7};
        }
        uint32_t status = 0;
        std::map<std::u16string, int32_t> states = Move(u"f", false, status);
        EXPECT_EQ(states[u"f"], kEntryDestinationFailed);
        EXPECT_EQ(status, 7u);
        ASSERT_EQ(g_volumes[1]->root->children.count(u"f"), 1u);
        EXPECT_EQ(*g_volumes[1]->root->children[u"f"]->data, original);
        auto target = g_volumes[2]->root->children[u"T"];
        if (c.taken) {
            ASSERT_TRUE(target && target->children.count(u"f"));
            EXPECT_EQ(*target->children[u"f"]->data, std::vector<uint8_t>{7});
        } else {
            EXPECT_TRUE(!target || target->children.count(u"f") == 0);
        }
        TearDown();
    }
}

// A source that cannot be mounted lists nothing: the list's preparation
// fails (status 2) instead of moving an empty tree.
TEST_F(MoverTree, AnUnmountableSourceIsNoEmptyTree) {
    g_volumes[1].reset();
    Mounter source(1), destination(2);
    MoverListImpl list(source, destination);
    list.AddPath(u"D");
    EXPECT_FALSE(list.Prepare());
    EXPECT_EQ(list.GetStatus(), 2u);
}

}  // namespace
