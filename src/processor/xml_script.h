// Scripts: lists of items run in turn against a target.  An XML script is
// also the target the items write into: it keeps a current element and offers
// the writer operations (elements, attributes, text, base64 binary text).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

class xml_node;
class i_file;

namespace Processor {

class Script {
public:
    // 0 stop (failed), 1 handled or not its tag, 2 a tag it cannot parse.
    virtual uint32_t ParseTag(const std::string& tag) = 0;
    virtual bool Run(Script& target) { return true; }
    virtual ~Script() = default;
};

class BaseScript : public Script {
public:
    uint32_t ParseTag(const std::string& tag) override;
    bool Run(Script& target) override;
    ~BaseScript() override;

    // The writer operations; null element arguments address the current
    // element.
    virtual xml_node* BeginElement(const char* name) = 0;
    virtual xml_node* EndElement(xml_node* element, bool detach) = 0;
    virtual void SetValue(xml_node* element, const char* name, const std::u16string& text) = 0;
    virtual void SetBinary(xml_node* element, i_file& source) = 0;
    virtual bool WriteChild(const char* name, Script& item) = 0;

    // Appends an item; the script owns it.
    void AddItem(std::unique_ptr<Script> item) { items_.push_back(std::move(item)); }
    size_t ItemCount() const { return items_.size(); }

private:
    std::vector<std::unique_ptr<Script>> items_;
};

class XMLScript : public BaseScript {
public:
    xml_node* BeginElement(const char* name) override;
    xml_node* EndElement(xml_node* element, bool detach) override;
    void SetValue(xml_node* element, const char* name, const std::u16string& text) override;
    void SetBinary(xml_node* element, i_file& source) override;
    bool WriteChild(const char* name, Script& item) override;
    // Makes `element` current and runs the script on itself.
    virtual bool RunElement(xml_node* element);

    xml_node* Current() const { return current_; }

private:
    xml_node* current_ = nullptr;
};

// Bytes read from the source per base64 block.
constexpr uint32_t kBinaryBlockSize = 1536;

}  // namespace Processor
