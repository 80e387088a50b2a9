/*
 * Keeps the tree of opened keys and values: a Node wraps one Item and hands out child nodes
 * through NodeIterator or FindOrCreate. A parent caches its children weakly while a child holds
 * its parent strongly, so ancestors outlive their descendants without a reference cycle. Deletion
 * empties item_ but leaves the Node to its holders, and later calls check for that. Flush and
 * Invalidate hold the node's lock while they take that of each live child, so locks go from parent
 * to child.
 */
#include "config/tree/config_node.h"

#include "common/convert.h"
#include "common/message_catalog.h"

#define WZT_SOURCE_ID 0x4B1E0B01

namespace Common::ConfigTree {

namespace {

uint32_t CatalogEntryOf(uint32_t code) {
    switch (code) {
    case kErrorTreeNotSupported: return 2928;
    case kErrorBadInitializer: return 2931;
    case kErrorValueUnreadable: return 2926;
    case kErrorBadValueType: return 2922;
    case kErrorDeletedItem: return 2920;
    case kErrorDeletedEntry: return 2923;
    case kErrorCreateDirectory: return 2924;
    case kErrorRemoveTag: return 2927;
    case kErrorKeyNotFound: return 2929;
    case kErrorValueNotFound: return 2930;
    case kErrorBadKeyPath: return 2919;
    // Zero means no catalog text; TreeError then builds the error from the code alone, as it does
    // when the catalog returns null.
    default: return 0;
    }
}

std::u16string Upper(std::u16string text) {
    ToUpperCase(text);
    return text;
}

}  // namespace

Error TreeError(uint32_t site1, uint32_t code) {
    const uint32_t entry = CatalogEntryOf(code);
    const char16_t* text = entry ? MessageText(entry) : nullptr;
    return text ? Error(site1, WZT_SOURCE_ID, code, text) : Error(site1, WZT_SOURCE_ID, code);
}

// The prefix keeps a value and a sub-key of the same name apart in one cache: "Port" is stored as
// "vPort" or "kPort".
std::u16string ChildKey(bool is_value, const std::u16string& name) {
    return (is_value ? u"v" : u"k") + name;
}

// ---- nodes ----------------------------------------------------------------------------

std::shared_ptr<Node> Node::MakeRoot(std::unique_ptr<Item> item) {
    return std::make_shared<Node>(u"root", nullptr, std::move(item));
}

Node::Node(std::u16string name, std::shared_ptr<Node> parent, std::unique_ptr<Item> item)
    : name_(std::move(name)), parent_(std::move(parent)), item_(std::move(item)) {}

Node::~Node() {
    // The item goes first: a configuration file writes itself back while its
    // ancestors are still alive.
    item_.reset();
}

std::unique_ptr<NodeIterator> Node::GetChildren() {
    CriticalSectionLock hold(lock_);
    if (!item_) return nullptr;
    std::unique_ptr<ItemIterator> items = item_->GetChildren();
    if (!items) return nullptr;
    // The iterator shares ownership of this node, so the node must itself be owned by a
    // shared_ptr.
    return std::make_unique<NodeIterator>(shared_from_this(), std::move(items));
}

std::unique_ptr<NodeProps> Node::GetProps() {
    CriticalSectionLock hold(lock_);
    if (!item_) return nullptr;
    std::unique_ptr<ItemProps> props = item_->GetProps();
    if (!props) return nullptr;
    return std::make_unique<NodeProps>(shared_from_this(), std::move(props));
}

// Gives the child at the iterator's position, reusing the live node if there is one so that all
// its users share one item. The caller must hold lock_, as the cache is read and changed here.
Error Node::ChildNode(ItemIterator& items, std::shared_ptr<Node>& node) {
    const std::u16string key = ChildKey(items.IsValue(), items.GetName());
    auto cached = cache_.find(key);
    if (cached != cache_.end()) {
        if (std::shared_ptr<Node> live = cached->second.lock()) {
            node = std::move(live);
            return Error();
        }
    }
    std::unique_ptr<Item> item;
    Error error = items.Open(item);
    if (error.Code()) return error;
    auto made = std::make_shared<Node>(items.GetName(), shared_from_this(), std::move(item));
    // Replaces an expired entry left by a node that has since been released.
    cache_[key] = made;
    node = std::move(made);
    return Error();
}

// Looks through the existing children without regard to case before creating one, so asking for
// "mail" gives an existing "Mail". On failure `node` and `existed` are left as they were.
Error Node::FindOrCreate(ItemKind kind, const std::u16string& name, std::shared_ptr<Node>& node,
                         bool& existed) {
    CriticalSectionLock hold(lock_);
    if (!item_) return TreeError(1, kErrorDeletedItem);
    const std::u16string wanted = ChildKey(kind == kValueItem, name);
    const std::u16string wanted_upper = Upper(wanted);
    if (std::unique_ptr<ItemIterator> items = item_->GetChildren()) {
        for (; items->IsValid(); items->Next()) {
            // The kind prefix is uppercased too, so "VPORT" and "KPORT" still differ.
            if (Upper(ChildKey(items->IsValue(), items->GetName())) != wanted_upper) continue;
            std::shared_ptr<Node> found;
            Error error = ChildNode(*items, found);
            if (error.Code()) return error;
            node = std::move(found);
            existed = true;
            return Error();
        }
    }
    std::unique_ptr<Item> item;
    Error error = item_->CreateChild(kind, name, item);
    if (error.Code()) return error;
    auto made = std::make_shared<Node>(name, shared_from_this(), std::move(item));
    cache_[wanted] = made;
    node = std::move(made);
    existed = false;
    return Error();
}

void Node::Invalidate() {
    CriticalSectionLock hold(lock_);
    if (!item_) return;
    // Live descendants are emptied first, while their parent's item still exists.
    for (auto& entry : cache_)
        if (std::shared_ptr<Node> child = entry.second.lock()) child->Invalidate();
    // Comes before the release because letting go of a configuration file is what writes it back.
    item_->Discard();
    item_.reset();
}

Error Node::Flush() {
    CriticalSectionLock hold(lock_);
    // A deleted node has nothing to write and counts as success.
    if (!item_) return Error();
    Error first;
    for (auto& entry : cache_) {
        if (std::shared_ptr<Node> child = entry.second.lock()) {
            Error error = child->Flush();
            // Only the first failure is kept, but the remaining children and this node's own item
            // are still flushed.
            if (first.IsEmpty() && error.Code()) first = error;
        }
    }
    Error own = item_->Flush();
    return first.IsEmpty() ? own : first;
}

// ---- iterators and properties ---------------------------------------------------------

NodeIterator::NodeIterator(std::shared_ptr<Node> owner, std::unique_ptr<ItemIterator> items)
    : owner_(std::move(owner)), items_(std::move(items)) {}

NodeIterator::~NodeIterator() {
    // The item iterator goes before the owner it walks.
    items_.reset();
}

void NodeIterator::Next() {
    CriticalSectionLock hold(owner_->lock_);
    // After the owner's deletion the iterator stands still and IsValid answers false, so a running
    // loop ends.
    if (!owner_->IsDeleted()) items_->Next();
}

bool NodeIterator::IsValid() {
    CriticalSectionLock hold(owner_->lock_);
    return !owner_->IsDeleted() && items_->IsValid();
}

std::u16string NodeIterator::GetName() {
    CriticalSectionLock hold(owner_->lock_);
    return owner_->IsDeleted() ? std::u16string() : items_->GetName();
}

bool NodeIterator::IsValue() {
    CriticalSectionLock hold(owner_->lock_);
    return !owner_->IsDeleted() && items_->IsValue();
}

Error NodeIterator::Open(std::shared_ptr<Node>& node) {
    CriticalSectionLock hold(owner_->lock_);
    if (owner_->IsDeleted()) return TreeError(2, kErrorDeletedItem);
    std::shared_ptr<Node> child;
    Error error = owner_->ChildNode(*items_, child);
    if (error.Code()) return error;
    // Another holder may keep a deleted child alive in the cache; it is refused here and `node`
    // stays unchanged.
    if (child->IsDeleted()) return TreeError(3, kErrorDeletedEntry);
    node = std::move(child);
    return Error();
}

Error NodeIterator::Remove() {
    CriticalSectionLock hold(owner_->lock_);
    if (owner_->IsDeleted()) return TreeError(4, kErrorDeletedItem);
    const std::u16string key = ChildKey(items_->IsValue(), items_->GetName());
    auto cached = owner_->cache_.find(key);
    if (cached != owner_->cache_.end()) {
        if (std::shared_ptr<Node> live = cached->second.lock()) {
            if (live->IsDeleted()) return TreeError(5, kErrorDeletedItem);
            // An open child must be emptied before its entry goes, or its later release could
            // write the removed file again.
            live->Invalidate();
        }
    }
    return items_->Remove();
}

NodeProps::NodeProps(std::shared_ptr<Node> node, std::unique_ptr<ItemProps> props)
    : node_(std::move(node)), lock_(node_->lock_), props_(std::move(props)) {}

}  // namespace Common::ConfigTree
