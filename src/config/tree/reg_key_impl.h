// The configuration layer's registry keys and values over the nodes of the
// configuration tree.  Paths use "\" and names are matched without regard
// to case.  A value is an element whose attribute "type" names its kind and
// whose text is its text form in quotation marks:
//
//   "TString"      the text              "Tdword"        decimal digits
//   "TMultiString" entries joined by LF  "Tqword"        decimal digits (unsigned)
//   "TBinaryValue" base64 of the bytes
//
// Unlike the live registry, FindValue only finds and GetValue creates.
#pragma once

#include <memory>

#include "config/registry/reg_key.h"
#include "config/tree/config_node.h"

namespace Common::ConfigTree {

class RegKeyImpl : public RegKey {
public:
    explicit RegKeyImpl(std::shared_ptr<Node> node) : node_(std::move(node)) {}

    Error GetName(std::u16string& name) override;
    std::unique_ptr<ValueIterator> GetValues() override;
    std::unique_ptr<KeyIterator> GetKeys() override;
    Error GetValue(const std::u16string& name, std::unique_ptr<RegValue>& value) override;
    Error FindValue(const std::u16string& name, std::unique_ptr<RegValue>& value) override;
    Error DeleteValue(const std::u16string& name) override;
    Error CreateKey(const std::u16string& name, std::unique_ptr<RegKey>& key, uint32_t reserved) override;
    Error OpenKey(const std::u16string& path, std::unique_ptr<RegKey>& key) override;
    Error DeleteKey(const std::u16string& path) override;
    Error ForceDeleteKey(const std::u16string& name, uint32_t view) override;

    const std::shared_ptr<Node>& node() const { return node_; }
    // Writes the configuration files below this key that have changes; the
    // first error (a release writes them too, but can only log).
    Error Flush() { return node_->Flush(); }

private:
    // An iterator positioned on the child of that kind at the end of `path`.
    std::unique_ptr<NodeIterator> Find(ItemKind kind, const std::u16string& path);

    std::shared_ptr<Node> node_;
};

class RegValueImpl : public RegValue {
public:
    explicit RegValueImpl(std::shared_ptr<Node> node) : node_(std::move(node)) {}
    Error Get(RegValueData& data, bool expand) override;
    Error Set(const RegValueData& data, bool expand) override;
    Error GetName(std::u16string& name) override;

private:
    std::shared_ptr<Node> node_;
};

// The type name and text form (without quotation marks) of a value.
void ValueTextForm(const RegValueData& data, std::u16string& type, std::u16string& text);

}  // namespace Common::ConfigTree
