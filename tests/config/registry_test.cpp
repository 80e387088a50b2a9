// The registry key utilities over a small in-memory key tree.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "config/registry/reg_key.h"

namespace {

using Common::Error;
using Common::RegKey;
using Common::RegValue;
using Common::RegValueData;

// A key of the test tree: values and sub-keys by name; a name with '\' is not
// accepted (like the configuration tree).  `log` records the creations.
struct Node {
    std::map<std::u16string, RegValueData> values;
    // Sub-nodes are held by pointer, so a Node keeps its address while siblings come and go, and a
    // MemKey may refer to it until it is erased.
    std::map<std::u16string, std::unique_ptr<Node>> keys;
};

// Null switches the log off. It points at a test's local vector, so the test has to clear it
// before returning.
std::vector<std::u16string>* g_Created;
std::u16string g_FailOn;   // CreateKey of this name fails

// Refers to a value by node and name and looks it up on each call. It can therefore stand for a
// value that does not exist yet: Get then gives 0xBE0002, and Set creates it.
class MemValue : public RegValue {
public:
    MemValue(Node& node, std::u16string name) : node_(node), name_(std::move(name)) {}
    Error Get(RegValueData& data, bool) override {
        auto it = node_.values.find(name_);
        if (it == node_.values.end()) return Error(1, 1, 0xBE0002);
        data = it->second;
        return Error();
    }
    Error Set(const RegValueData& data, bool) override {
        node_.values[name_] = data;
        return Error();
    }
    Error GetName(std::u16string& name) override {
        name = name_;
        return Error();
    }

private:
    // Not owned: the Node must outlive every value, key and iterator made over it.
    Node& node_;
    std::u16string name_;
};

class MemKey : public RegKey {
public:
    MemKey(Node& node, std::u16string name) : node_(node), name_(std::move(name)) {}

    // Walks the live map, not a copy. Adding entries meanwhile is harmless, but erasing the
    // current one invalidates the iterator. GetValue may only be called while IsValid is true.
    class Values : public ValueIterator {
    public:
        explicit Values(Node& n) : node_(n), it_(n.values.begin()) {}
        void Next() override { ++it_; }
        bool IsValid() override { return it_ != node_.values.end(); }
        std::unique_ptr<RegValue> GetValue() override { return std::make_unique<MemValue>(node_, it_->first); }

    private:
        Node& node_;
        std::map<std::u16string, RegValueData>::iterator it_;
    };
    class Keys : public KeyIterator {
    public:
        explicit Keys(Node& n) : node_(n), it_(n.keys.begin()) {}
        void Next() override { ++it_; }
        bool IsValid() override { return it_ != node_.keys.end(); }
        std::unique_ptr<RegKey> GetKey() override { return std::make_unique<MemKey>(*it_->second, it_->first); }

    private:
        Node& node_;
        std::map<std::u16string, std::unique_ptr<Node>>::iterator it_;
    };

    Error GetName(std::u16string& name) override {
        name = name_;
        return Error();
    }
    std::unique_ptr<ValueIterator> GetValues() override { return std::make_unique<Values>(node_); }
    std::unique_ptr<KeyIterator> GetKeys() override { return std::make_unique<Keys>(node_); }
    // Succeeds for a missing value too; its absence shows only when the value is read.
    Error GetValue(const std::u16string& name, std::unique_ptr<RegValue>& value) override {
        value = std::make_unique<MemValue>(node_, name);
        return Error();
    }
    Error FindValue(const std::u16string& name, std::unique_ptr<RegValue>& value) override {
        return GetValue(name, value);
    }
    // Deleting a missing value is no error, unlike DeleteKey.
    Error DeleteValue(const std::u16string& name) override {
        node_.values.erase(name);
        return Error();
    }
    // Takes a single name, so a caller with a path has to split it first. An existing key is
    // opened and not logged.
    Error CreateKey(const std::u16string& name, std::unique_ptr<RegKey>& key, uint32_t) override {
        if (name.find(u'\\') != std::u16string::npos || name.empty() || name == g_FailOn)
            return Error(1, 2, 0xBE0080);
        // The lookup inserts a null slot, filled just below. The name is checked before it, so a
        // refused name leaves no null entry for OpenKey or Keys to dereference.
        auto& slot = node_.keys[name];
        if (!slot) {
            slot = std::make_unique<Node>();
            if (g_Created) g_Created->push_back(name);
        }
        key = std::make_unique<MemKey>(*slot, name);
        return Error();
    }
    // Walks the path one part at a time: "a\b" looks up "a" at 0, then "b" at 2, and stops as no
    // '\' follows. On failure `key` is left untouched.
    Error OpenKey(const std::u16string& path, std::unique_ptr<RegKey>& key) override {
        Node* n = &node_;
        std::u16string last = name_;
        size_t at = 0;
        // With <=, an empty path or one ending in '\' still looks up an empty part. CreateKey
        // never makes such a key, so the result is 0xBE0010.
        while (at <= path.size()) {
            size_t end = path.find(u'\\', at);
            std::u16string part = path.substr(at, end == std::u16string::npos ? std::u16string::npos : end - at);
            auto it = n->keys.find(part);
            if (it == n->keys.end()) return Error(1, 3, 0xBE0010);
            n = it->second.get();
            last = part;
            if (end == std::u16string::npos) break;
            at = end + 1;
        }
        key = std::make_unique<MemKey>(*n, last);
        return Error();
    }
    // Erasing the node frees its whole subtree, so the forced form below needs nothing more.
    Error DeleteKey(const std::u16string& name) override { return node_.keys.erase(name) ? Error() : Error(1, 4, 0xBE0011); }
    Error ForceDeleteKey(const std::u16string& name, uint32_t) override { return DeleteKey(name); }

private:
    Node& node_;
    std::u16string name_;
};

TEST(RegKeyUtilities, MultiStrings) {
    std::u16string joined;
    EXPECT_EQ(RegKey::CopyValueNames({u"a", u"b"}, joined).Code(), 0u);
    // Each entry gets one NUL and the list no closing one: a, NUL, b, NUL. The explicit length
    // keeps the embedded NULs.
    EXPECT_EQ(joined, std::u16string(u"a\0b\0", 4));
    EXPECT_EQ(RegKey::CopyValueNames({u""}, joined).Code(), 0u);
    EXPECT_EQ(joined, std::u16string(1, u'\0'));
    // An empty list gives an empty text, while a list of one empty entry gives a single NUL. The
    // earlier content of `joined` is replaced.
    EXPECT_EQ(RegKey::CopyValueNames({}, joined).Code(), 0u);
    EXPECT_EQ(joined, u"");

    // The old entry must be gone afterwards: the output list is replaced, not extended.
    std::list<std::u16string> parts{u"stale"};
    // The empty entry after "b" ends the list, so "c" is dropped.
    EXPECT_EQ(RegKey::SplitMultiString(std::u16string(u"a\0b\0\0c\0", 7), parts).Code(), 0u);
    EXPECT_EQ(parts, (std::list<std::u16string>{u"a", u"b"}));
    EXPECT_EQ(RegKey::SplitMultiString(u"", parts).Code(), 0u);
    EXPECT_TRUE(parts.empty());
    EXPECT_EQ(RegKey::SplitMultiString(u"no terminator", parts).Code(), 0u);
    EXPECT_EQ(parts, (std::list<std::u16string>{u"no terminator"}));
}

TEST(RegKeyUtilities, CreateKeyPath) {
    Node root;
    MemKey base(root, u"");
    std::vector<std::u16string> created;
    g_Created = &created;

    std::unique_ptr<RegKey> key;
    ASSERT_EQ(RegKey::CreateKeyPath(key, base, u"a\\b\\c").Code(), 0u);
    std::u16string name;
    EXPECT_EQ(key->GetName(name).Code(), 0u);
    EXPECT_EQ(name, u"c");
    // Parents come before children, each made by its own CreateKey call.
    EXPECT_EQ(created, (std::vector<std::u16string>{u"a", u"b", u"c"}));

    // An existing path is only opened.
    created.clear();
    ASSERT_EQ(RegKey::CreateKeyPath(key, base, u"a\\b").Code(), 0u);
    EXPECT_TRUE(created.empty());

    // A trailing '\' creates every component and returns the last one; a
    // doubled one stops the walk there.
    ASSERT_EQ(RegKey::CreateKeyPath(key, base, u"x\\y\\").Code(), 0u);
    EXPECT_EQ(key->GetName(name).Code(), 0u);
    EXPECT_EQ(name, u"y");
    created.clear();
    ASSERT_EQ(RegKey::CreateKeyPath(key, base, u"p\\\\q").Code(), 0u);
    // The empty part between the two '\' ends the walk with success, so "q" is never created.
    EXPECT_EQ(created, (std::vector<std::u16string>{u"p"}));

    // A leading '\' is an invalid path.
    key.reset();
    EXPECT_EQ(RegKey::CreateKeyPath(key, base, u"\\m").Code(), Common::kErrorRegistryPathInvalid);
    EXPECT_EQ(key, nullptr);

    // A failing creation ends the walk with its error; what was made stays.
    g_FailOn = u"bad";
    created.clear();
    EXPECT_EQ(RegKey::CreateKeyPath(key, base, u"k\\bad\\z").Code(), 0xBE0080u);
    // "bad" is refused before it is logged or inserted, and "z" is never reached.
    EXPECT_EQ(created, (std::vector<std::u16string>{u"k"}));
    g_FailOn.clear();
    g_Created = nullptr;
}

TEST(RegKeyUtilities, CopyKeyTree) {
    Node src;
    // The casts choose the variant's alternative, which the std::get calls below rely on: 0 text,
    // 1 list, 3 64-bit number.
    src.values[u"s"] = std::u16string(u"text");
    src.values[u"n"] = uint32_t(7);
    src.keys[u"sub"] = std::make_unique<Node>();
    src.keys[u"sub"]->values[u"list"] = std::vector<std::u16string>{u"a", u"b"};
    src.keys[u"sub"]->keys[u"deeper"] = std::make_unique<Node>();
    // Needs more than 32 bits, so a copy through a 32-bit number would show.
    src.keys[u"sub"]->keys[u"deeper"]->values[u"q"] = uint64_t(1) << 40;

    Node flat;
    flat.values[u"keep"] = uint32_t(1);
    MemKey source(src, u"src"), flat_key(flat, u"flat");
    ASSERT_EQ(RegKey::CopyKeyTree(source, flat_key, false).Code(), 0u);
    // "keep" plus the copied "s" and "n": the target's own values survive, and without recursion
    // no sub-key is made.
    EXPECT_EQ(flat.values.size(), 3u);
    EXPECT_TRUE(flat.keys.empty());

    Node deep;
    MemKey deep_key(deep, u"deep");
    ASSERT_EQ(RegKey::CopyKeyTree(source, deep_key, true).Code(), 0u);
    // Checked before indexing, because operator[] on a missing key would insert a null node and
    // the next line would dereference it.
    ASSERT_TRUE(deep.keys.count(u"sub"));
    EXPECT_EQ(std::get<1>(deep.keys[u"sub"]->values[u"list"]), (std::vector<std::u16string>{u"a", u"b"}));
    ASSERT_TRUE(deep.keys[u"sub"]->keys.count(u"deeper"));
    EXPECT_EQ(std::get<3>(deep.keys[u"sub"]->keys[u"deeper"]->values[u"q"]), uint64_t(1) << 40);
    EXPECT_EQ(std::get<0>(deep.values[u"s"]), u"text");
}

}  // namespace
