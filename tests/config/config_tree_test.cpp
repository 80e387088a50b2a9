// The configuration tree's nodes and its registry keys and values, over the
// element items of one in-memory configuration document.
#include <gtest/gtest.h>

#include <memory>

#include "config/tree/config_node.h"
#include "config/tree/reg_key_impl.h"
#include "config/tree/tag_item.h"
#include "config/xml/xml_node.h"
#include "support/catalog_fixture.h"

using namespace Common;
using namespace Common::ConfigTree;

namespace {

// Tests the tree's nodes, keys and values over one in-memory XML document, so that each registry
// call can be compared with the elements it leaves. The fixture wraps the document in a TagItem,
// makes the root node from it and puts a RegKeyImpl on top. The item works on the document by
// plain pointer, so the document has to outlive the node and the key. A last test replaces the XML
// item with one that refuses changes, to separate what the nodes do from what their items do.
class ConfigTree : public ::testing::Test {
protected:
    void SetUp() override {
        Testing::EnsureProductCatalog();
        document = std::make_unique<xml_node>("registry");
        root = Node::MakeRoot(std::make_unique<TagItem>(document.get(), changed));
        key = std::make_unique<RegKeyImpl>(root);
    }
    // Keys held in local variables of a test are already gone here, so these two calls release the
    // remaining holders while the document still exists.
    void TearDown() override {
        key.reset();
        root.reset();
    }
    // Gives null on any error, so a test can check the pointer alone; tests that care about the
    // code call OpenKey directly.
    std::unique_ptr<RegKey> Open(const std::u16string& path) {
        std::unique_ptr<RegKey> out;
        Error e = key->OpenKey(path, out);
        return e.Code() ? nullptr : std::move(out);
    }
    std::unique_ptr<RegKey> Create(RegKey& parent, const std::u16string& name) {
        std::unique_ptr<RegKey> out;
        EXPECT_EQ(parent.CreateKey(name, out, 0).Code(), 0u);
        return out;
    }
    // Searches direct children and compares names by exact case, unlike the tree's own lookups.
    // The pointer is borrowed from the document.
    xml_node* Element(const xml_node* parent, const char* kind, const char* name) {
        for (auto it = parent->children_begin(); it != parent->children_end(); ++it)
            if ((*it)->name() == kind && (*it)->get_attribute("name", "") == std::string(name)) return *it;
        return nullptr;
    }

    // The item holds a reference to this flag and sets it when the document is modified.
    bool changed = false;
    std::unique_ptr<xml_node> document;
    std::shared_ptr<Node> root;
    std::unique_ptr<RegKeyImpl> key;
};

TEST_F(ConfigTree, ValuesInTheirTextForms) {
    std::unique_ptr<RegValue> value;
    // Asking for a missing value creates its element at once, as an empty TString, before any Set.
    ASSERT_EQ(key->GetValue(u"Fresh", value).Code(), 0u);
    EXPECT_TRUE(changed);
    xml_node* element = Element(document.get(), "value", "Fresh");
    ASSERT_TRUE(element);
    EXPECT_EQ(element->get_attribute("type", ""), "TString");
    EXPECT_EQ(element->text(0), u"");
    // Starts as a number so that the string read back proves Get replaced the held type as well as
    // the content.
    RegValueData data = uint32_t(9);
    ASSERT_EQ(value->Get(data, false).Code(), 0u);
    EXPECT_EQ(std::get<0>(data), u"");

    struct Case {
        RegValueData data;
        const char* type;
        std::u16string text;
    };
    // Each text is wrapped in quotes, and inner quotes are left unescaped. 4000000000 is above the
    // signed 32-bit range and must stay unsigned. Binary data is base64: 1, 2, 3 give AQID, and
    // 250 gives +g with two padding signs.
    const Case cases[] = {
        {std::u16string(u"plain \"quoted\""), "TString", u"\"plain \"quoted\"\""},
        {std::vector<std::u16string>{u"a", u"b"}, "TMultiString", u"\"a\nb\""},
        {std::vector<std::u16string>{}, "TMultiString", u"\"\""},
        {uint32_t(4000000000u), "Tdword", u"\"4000000000\""},
        {~uint64_t(0), "Tqword", u"\"18446744073709551615\""},
        {std::vector<uint8_t>{1, 2, 3, 250}, "TBinaryValue", u"\"AQID+g==\""},
    };
    for (const Case& c : cases) {
        // All cases go through the same value, so Set has to replace the type attribute along with
        // the text.
        ASSERT_EQ(value->Set(c.data, false).Code(), 0u);
        EXPECT_EQ(element->get_attribute("type", ""), c.type);
        EXPECT_EQ(element->text(0), c.text) << c.type;
        RegValueData back;
        ASSERT_EQ(value->Get(back, false).Code(), 0u);
        // An empty list and a list with one empty entry share the same stored text, so the former
        // reads back as the latter.
        if (c.data.index() == 1 && std::get<1>(c.data).empty())
            EXPECT_EQ(std::get<1>(back), std::vector<std::u16string>{u""});   // one empty entry
        else
            EXPECT_EQ(back, c.data) << c.type;
    }
}

TEST_F(ConfigTree, StoredTextsThatReadOddly) {
    struct Case {
        const char* type;
        std::u16string text;
        RegValueData expected;
    };
    // Numbers are taken from between the quotes if there are any: x"5"y gives 5. A leading space
    // is accepted, a trailing one is not, and 4294967296 is one more than 32 bits can hold.
    // Unreadable numbers and base64 give an empty string with no error. A list keeps empty entries
    // in the middle but adds none for a final line break, and a string without its closing quote
    // is returned whole.
    const Case cases[] = {
        {"Tdword", u"\"5\"", uint32_t(5)},
        {"Tdword", u"5", uint32_t(5)},
        {"Tdword", u"x\"5\"y", uint32_t(5)},
        {"Tdword", u"\" 5\"", uint32_t(5)},
        {"Tdword", u"\"5 \"", std::u16string()},
        {"Tdword", u"\"abc\"", std::u16string()},
        {"Tdword", u"\"4294967296\"", std::u16string()},
        {"TMultiString", u"\"a\n\nb\"", std::vector<std::u16string>{u"a", u"", u"b"}},
        {"TMultiString", u"\"a\n\"", std::vector<std::u16string>{u"a"}},
        {"TString", u"\"one", std::u16string(u"\"one")},
        {"TBinaryValue", u"\"!!\"", std::u16string()},
    };
    for (const Case& c : cases) {
        auto* element = new xml_node("value");
        element->set_attribute("name", "v");
        element->set_attribute("type", c.type);
        element->text(0) = c.text;
        // The element is added directly to the document after the root node was made, so the
        // lookup must notice children that did not come through the tree.
        document->append_child(element);
        std::unique_ptr<RegValue> value;
        ASSERT_EQ(key->FindValue(u"V", value).Code(), 0u);
        RegValueData data;
        EXPECT_EQ(value->Get(data, false).Code(), 0u);
        EXPECT_EQ(data, c.expected) << c.type;
        value.reset();
        // Removes the element so that the next case, which uses the same name, does not find this
        // one.
        ASSERT_EQ(key->DeleteValue(u"v").Code(), 0u);
    }
    auto* odd = new xml_node("value");
    odd->set_attribute("name", "odd");
    // Type names are matched by exact case, unlike value names. An unknown type is an error, not
    // an empty string.
    odd->set_attribute("type", "tstring");
    document->append_child(odd);
    std::unique_ptr<RegValue> value;
    ASSERT_EQ(key->FindValue(u"odd", value).Code(), 0u);
    RegValueData data = uint32_t(7);
    EXPECT_EQ(value->Get(data, false).Code(), 0xBE0063u);
    EXPECT_EQ(std::get<2>(data), 7u);   // left as it was
}

TEST_F(ConfigTree, KeysPathsAndSharedNodes) {
    auto a = Create(*key, u"A");
    auto b = Create(*a, u"B");
    std::unique_ptr<RegKey> out;
    // Creation takes a single name and refuses a path, even one that already exists; opening
    // accepts paths.
    EXPECT_EQ(key->CreateKey(u"A\\B", out, 0).Code(), 0xBE0080u);
    // Creating an existing name in another case opens the stored key and does not rename it.
    auto again = Create(*key, u"a");
    std::u16string name;
    EXPECT_EQ(again->GetName(name).Code(), 0u);
    EXPECT_EQ(name, u"A");   // the stored name
    // A trailing backslash is ignored.
    auto through = Open(u"a\\b\\");
    ASSERT_TRUE(through);
    std::unique_ptr<RegValue> value;
    ASSERT_EQ(b->GetValue(u"V", value).Code(), 0u);
    ASSERT_EQ(value->Set(uint32_t(3), false).Code(), 0u);
    std::unique_ptr<RegValue> seen;
    EXPECT_EQ(through->FindValue(u"v", seen).Code(), 0u);   // one node, one item
    // FindValue takes a plain name, so this path is treated as a name that does not exist.
    EXPECT_EQ(key->FindValue(u"A\\B\\V", seen).Code(), 0xBE006Bu);
    EXPECT_EQ(key->OpenKey(u"Missing", out).Code(), 0xBE006Au);
    EXPECT_EQ(key->DeleteValue(u"Missing").Code(), 0xBE006Bu);
    // Two keys opened separately on one element share a node, which is why a change through one is
    // seen through the other.
    EXPECT_EQ(static_cast<RegKeyImpl&>(*through).node(), static_cast<RegKeyImpl&>(*b).node());

    // Iterators give keys and values apart.
    ASSERT_EQ(a->GetValue(u"x", value).Code(), 0u);
    Create(*a, u"C");
    int keys = 0, values = 0;
    for (auto it = a->GetKeys(); it->IsValid(); it->Next()) keys += it->GetKey() != nullptr;
    for (auto it = a->GetValues(); it->IsValid(); it->Next()) values += it->GetValue() != nullptr;
    // B and C are keys and x is a value; V belongs to B and is not counted.
    EXPECT_EQ(keys, 2);
    EXPECT_EQ(values, 1);
}

TEST_F(ConfigTree, DeletedKeysAndTheirHolders) {
    auto a = Create(*key, u"A");
    auto b = Create(*a, u"B");
    std::unique_ptr<RegValue> value;
    ASSERT_EQ(b->GetValue(u"v", value).Code(), 0u);
    // The iterator is taken before the deletion to show that it becomes invalid along with its
    // node.
    auto children = static_cast<RegKeyImpl&>(*a).node()->GetChildren();
    ASSERT_TRUE(children && children->IsValid());
    ASSERT_EQ(key->DeleteKey(u"a").Code(), 0u);
    EXPECT_FALSE(Element(document.get(), "key", "A"));
    std::u16string name;
    // A deleted key can still tell its name, but its lists are null.
    EXPECT_EQ(a->GetName(name).Code(), 0u);
    EXPECT_EQ(name, u"A");
    EXPECT_FALSE(a->GetValues());
    std::unique_ptr<RegKey> out;
    // Lookups on a deleted key report the ordinary not-found codes, while calls that could create
    // something report 0xBE0064.
    EXPECT_EQ(a->OpenKey(u"B", out).Code(), 0xBE006Au);
    EXPECT_EQ(a->FindValue(u"x", value).Code(), 0xBE006Bu);
    EXPECT_EQ(a->CreateKey(u"New", out, 0).Code(), 0xBE0064u);
    EXPECT_EQ(a->GetValue(u"x", value).Code(), 0xBE0064u);
    EXPECT_EQ(b->GetValue(u"v", value).Code(), 0xBE0064u);   // descendants too
    EXPECT_FALSE(children->IsValid());
    std::shared_ptr<Node> node;
    EXPECT_EQ(children->Open(node).Code(), 0xBE0064u);
    EXPECT_EQ(key->ForceDeleteKey(u"A", 0x100).Code(), 0xBE006Au);

    // Released holders: reaching a child again makes a new node.
    auto c = Create(*key, u"C");
    const Node* first = static_cast<RegKeyImpl&>(*c).node().get();
    // A weak pointer watches the node without keeping it alive. It expires with the last key, so
    // the parent must hold no owning reference to its children.
    std::weak_ptr<Node> weak = static_cast<RegKeyImpl&>(*c).node();
    c.reset();
    EXPECT_TRUE(weak.expired());
    auto c2 = Open(u"C");
    auto c3 = Open(u"c");
    ASSERT_TRUE(c2 && c3);
    // While one holder lives, a second opening returns the same node, whatever the case of the
    // name.
    EXPECT_EQ(static_cast<RegKeyImpl&>(*c2).node(), static_cast<RegKeyImpl&>(*c3).node());
    (void)first;
}

// A removal the item refuses still leaves the child's node deleted.
class RefusingItem : public Item {
public:
    // Lists exactly one child. Every call to GetChildren starts a new iterator, so the child is
    // still listed after a refused removal.
    class Children : public ItemIterator {
    public:
        void Next() override { done_ = true; }
        bool IsValid() override { return !done_; }
        std::u16string GetName() override { return u"only"; }
        // Every child is another RefusingItem with a child of its own. The tree has no end, so
        // nodes must open items on demand and not in advance.
        Error Open(std::unique_ptr<Item>& item) override {
            item = std::make_unique<RefusingItem>();
            return Error();
        }
        Error Remove() override { return TreeError(1, kErrorTreeNotSupported); }

    private:
        bool done_ = false;
    };
    std::unique_ptr<ItemIterator> GetChildren() override { return std::make_unique<Children>(); }
    Error CreateChild(ItemKind, const std::u16string&, std::unique_ptr<Item>&) override {
        return TreeError(2, kErrorTreeNotSupported);
    }
};

TEST(ConfigTreeNodes, RefusedRemovalStillDeletes) {
    Testing::EnsureProductCatalog();
    auto root = Node::MakeRoot(std::make_unique<RefusingItem>());
    RegKeyImpl key(root);
    std::unique_ptr<RegKey> only;
    // The item supplies just the name only; matching it against ONLY is the node's work.
    ASSERT_EQ(key.OpenKey(u"ONLY", only).Code(), 0u);
    // The caller gets the item's own error, although the node is marked as deleted all the same.
    Error e = key.DeleteKey(u"only");
    EXPECT_EQ(e.Code(), 0xBE0060u);
    EXPECT_EQ(e.GetText(), u"This operation on Linux registry is not supported.");
    std::unique_ptr<RegValue> value;
    // 0xBE0064 shows that the node stopped the call itself; had it reached the item, the code
    // would be 0xBE0060, as for the root below.
    EXPECT_EQ(only->GetValue(u"v", value).Code(), 0xBE0064u);
    std::unique_ptr<RegKey> out;
    // The root was not deleted, so this request reaches the item and returns its refusal.
    EXPECT_EQ(key.CreateKey(u"x", out, 0).Code(), 0xBE0060u);
}

}  // namespace
