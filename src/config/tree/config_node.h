// The configuration tree: configuration data kept in files, shown as a
// registry.
//
// Items are the places of the tree (fixed path components, a mount point's
// directory, a configuration file, a key or value element inside it); every
// kind answers the item interfaces below.  Above the items lies a tree of
// nodes: a node names its item, keeps its parent alive, remembers the nodes
// of its children in use (so everyone who reaches a child shares one node
// and one item) and marks what has been removed as deleted.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "common/error.h"
#include "common/sync.h"

namespace Common::ConfigTree {

enum ItemKind : uint32_t { kKeyItem = 0, kValueItem = 1 };

// Error codes of the tree.
enum : uint32_t {
    kErrorTreeNotSupported = 0xBE0060,
    kErrorBadInitializer = 0xBE0061,
    kErrorValueUnreadable = 0xBE0062,
    kErrorBadValueType = 0xBE0063,
    kErrorDeletedItem = 0xBE0064,
    kErrorDeletedEntry = 0xBE0065,
    kErrorCreateDirectory = 0xBE0066,
    kErrorRemoveTag = 0xBE0068,
    kErrorKeyNotFound = 0xBE006A,
    kErrorValueNotFound = 0xBE006B,
    kErrorBadKeyPath = 0xBE0080,
};
// The error of one of the codes above, with its catalog text.
Error TreeError(uint32_t site1, uint32_t code);

class Item;

class ItemIterator {
public:
    ItemIterator() = default;
    ItemIterator(const ItemIterator&) = delete;
    ItemIterator& operator=(const ItemIterator&) = delete;
    virtual ~ItemIterator() = default;
    virtual void Next() = 0;
    virtual bool IsValid() = 0;
    virtual std::u16string GetName() = 0;
    virtual bool IsValue() { return false; }
    virtual Error Open(std::unique_ptr<Item>& item) = 0;
    virtual Error Remove() = 0;
};

class ItemProps {
public:
    ItemProps() = default;
    ItemProps(const ItemProps&) = delete;
    ItemProps& operator=(const ItemProps&) = delete;
    virtual ~ItemProps() = default;
    virtual std::u16string GetAttribute(const std::u16string& name) = 0;
    virtual void SetAttribute(const std::u16string& name, const std::u16string& text) = 0;
    virtual std::u16string GetText() = 0;
    virtual void SetText(const std::u16string& text) = 0;
};

class Item {
public:
    Item() = default;
    Item(const Item&) = delete;
    Item& operator=(const Item&) = delete;
    virtual ~Item() = default;
    // Positioned on the first child; none when the item cannot list.
    virtual std::unique_ptr<ItemIterator> GetChildren() = 0;
    virtual std::unique_ptr<ItemProps> GetProps() { return nullptr; }
    // The item is being removed: nothing is to be written back.
    virtual void Discard() {}
    virtual Error CreateChild(ItemKind kind, const std::u16string& name, std::unique_ptr<Item>& child) = 0;
    // Writes pending changes back now; the first error.  Items that keep
    // nothing of their own answer success.
    virtual Error Flush() { return Error(); }
};

class Node;

// The children of a node in use; every operation holds the owner's lock.
class NodeIterator {
public:
    NodeIterator(std::shared_ptr<Node> owner, std::unique_ptr<ItemIterator> items);
    ~NodeIterator();
    void Next();
    bool IsValid();
    std::u16string GetName();
    bool IsValue();
    Error Open(std::shared_ptr<Node>& node);
    Error Remove();

private:
    std::shared_ptr<Node> owner_;
    std::unique_ptr<ItemIterator> items_;
};

// The properties of a node's item; the node stays locked while this lives.
class NodeProps {
public:
    NodeProps(std::shared_ptr<Node> node, std::unique_ptr<ItemProps> props);
    std::u16string GetAttribute(const std::u16string& name) { return props_->GetAttribute(name); }
    void SetAttribute(const std::u16string& name, const std::u16string& text) { props_->SetAttribute(name, text); }
    std::u16string GetText() { return props_->GetText(); }
    void SetText(const std::u16string& text) { props_->SetText(text); }

private:
    std::shared_ptr<Node> node_;
    CriticalSectionLock lock_;
    std::unique_ptr<ItemProps> props_;
};

class Node : public std::enable_shared_from_this<Node> {
public:
    // The root of a tree: named "root", without a parent.
    static std::shared_ptr<Node> MakeRoot(std::unique_ptr<Item> item);
    Node(std::u16string name, std::shared_ptr<Node> parent, std::unique_ptr<Item> item);
    ~Node();
    Node(const Node&) = delete;
    Node& operator=(const Node&) = delete;

    const std::u16string& Name() const { return name_; }
    bool IsDeleted() const { return !item_; }

    std::unique_ptr<NodeIterator> GetChildren();
    std::unique_ptr<NodeProps> GetProps();
    // Finds the child of that kind and name (case ignored) or creates it.
    Error FindOrCreate(ItemKind kind, const std::u16string& name, std::shared_ptr<Node>& node,
                       bool& existed);
    // Marks this node and its live descendants deleted, discarding their items.
    void Invalidate();
    // Writes back the pending changes of this node's item and of every live
    // descendant's; the first error.
    Error Flush();

private:
    friend class NodeIterator;
    friend class NodeProps;
    // The node of the child under `items`, found in the cache or made.
    Error ChildNode(ItemIterator& items, std::shared_ptr<Node>& node);

    // Destroyed in reverse order: the item first, the name last.
    std::u16string name_;
    std::shared_ptr<Node> parent_;
    std::map<std::u16string, std::weak_ptr<Node>> cache_;
    CriticalSection lock_;
    std::unique_ptr<Item> item_;
};

// The cache key of a child: "v" or "k" followed by its name.
std::u16string ChildKey(bool is_value, const std::u16string& name);

}  // namespace Common::ConfigTree
