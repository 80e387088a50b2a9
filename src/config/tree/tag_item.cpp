/*
 * Shows an XML element and its children as items of the configuration tree. Edits go straight into
 * the element tree and raise a change flag, which tells the file's item that there is something to
 * write. Items for children are made on demand and are given the same flag, so edits deeper down
 * are noticed too.
 */
#include "config/tree/tag_item.h"

#define WZT_SOURCE_ID 0x4B1E0B02

namespace Common::ConfigTree {

namespace {

// Attribute names are narrowed unit by unit (low byte kept).
std::string Narrow(const std::u16string& text) {
    std::string narrow;
    for (char16_t c : text) narrow.push_back(char(uint8_t(c)));
    return narrow;
}

}  // namespace

std::unique_ptr<ItemIterator> TagItem::GetChildren() { return std::make_unique<Iterator>(*this); }

std::unique_ptr<ItemProps> TagItem::GetProps() { return std::make_unique<Props>(*this); }

Error TagItem::CreateChild(ItemKind kind, const std::u16string& name, std::unique_ptr<Item>& child) {
    // No search for an element of the same name is made here; a caller that needs unique names has
    // to look first.
    auto* element = new xml_node(kind == kValueItem ? "value" : "key");
    element->set_attribute("name", name);
    element_->append_child(element);
    changed_ = true;
    child = std::make_unique<TagItem>(element, changed_);
    return Error();
}

std::u16string TagItem::Iterator::GetName() {
    return item_.element()->child(position_)->get_attribute("name", std::u16string());
}

// An element with any other name counts as a key.
bool TagItem::Iterator::IsValue() { return item_.element()->child(position_)->name() == "value"; }

Error TagItem::Iterator::Open(std::unique_ptr<Item>& item) {
    item = std::make_unique<TagItem>(item_.element()->child(position_), item_.changed());
    return Error();
}

Error TagItem::Iterator::Remove() {
    item_.changed() = true;
    xml_node* child = item_.element()->child(position_);
    // The element must leave its parent's list before it is deleted, or the parent would keep a
    // dangling pointer.
    if (!item_.element()->remove_child(child)) return TreeError(1, kErrorRemoveTag);
    delete child;
    return Error();
}

std::u16string TagItem::Props::GetAttribute(const std::u16string& name) {
    return item_.element()->get_attribute(Narrow(name).c_str(), std::u16string());
}

void TagItem::Props::SetAttribute(const std::u16string& name, const std::u16string& text) {
    item_.element()->set_attribute(Narrow(name).c_str(), text);
    item_.changed() = true;
}

std::u16string TagItem::Props::GetText() {
    xml_node* element = item_.element();
    // The count is tested first, so an element without text reads as empty.
    return element->text_count() ? element->text(0) : std::u16string();
}

void TagItem::Props::SetText(const std::u16string& text) {
    item_.changed() = true;
    item_.element()->text(0) = text;
}

}  // namespace Common::ConfigTree
