// The keys and values inside one configuration file: element items over the
// file's XML elements.  A child element "value" is a value; any other child
// element is a key; the attribute "name" names both.  Every change sets the
// file's changed flag, which decides whether the file is written back.
#pragma once

#include <memory>
#include <string>

#include "config/tree/config_node.h"
#include "config/xml/xml_node.h"

namespace Common::ConfigTree {

class TagItem : public Item {
public:
    // `element` belongs to the file's document; `changed` to the file item.
    TagItem(xml_node* element, bool& changed) : element_(element), changed_(changed) {}

    std::unique_ptr<ItemIterator> GetChildren() override;
    std::unique_ptr<ItemProps> GetProps() override;
    Error CreateChild(ItemKind kind, const std::u16string& name, std::unique_ptr<Item>& child) override;

    xml_node* element() const { return element_; }
    bool& changed() const { return changed_; }

    class Iterator;
    class Props;

private:
    xml_node* element_;
    bool& changed_;
};

class TagItem::Iterator : public ItemIterator {
public:
    explicit Iterator(TagItem& item) : item_(item) {}
    void Next() override { ++position_; }
    bool IsValid() override { return position_ < item_.element()->child_count(); }
    std::u16string GetName() override;
    bool IsValue() override;
    Error Open(std::unique_ptr<Item>& item) override;
    Error Remove() override;

private:
    TagItem& item_;
    size_t position_ = 0;
};

class TagItem::Props : public ItemProps {
public:
    explicit Props(TagItem& item) : item_(item) {}
    std::u16string GetAttribute(const std::u16string& name) override;
    void SetAttribute(const std::u16string& name, const std::u16string& text) override;
    std::u16string GetText() override;
    void SetText(const std::u16string& text) override;

private:
    TagItem& item_;
};

}  // namespace Common::ConfigTree
