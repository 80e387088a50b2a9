// Scripts and the XML script's writer operations.
#include "processor/xml_script.h"

#include "config/xml/xml_node.h"
#include "file/file_object.h"
#include "processor/log.h"
#include "processor/variant.h"

namespace Processor {

// Passes tags and run requests to a list of items in order, and lets those items build an XML
// tree. XMLScript::RunElement sets current_ and then runs the items with the script itself as
// their target, so they write under that element. BeginElement and WriteChild move current_ down
// to a new child, and EndElement moves it to the parent of the element being closed.
BaseScript::~BaseScript() = default;

// Answer 1 lets the next item see the tag too, even if this one handled it; 0 and 2 end the search
// at once.
uint32_t BaseScript::ParseTag(const std::string& tag) {
    for (const std::unique_ptr<Script>& item : items_) {
        uint32_t answer = item->ParseTag(tag);
        if (answer == 0) return 0;
        if (answer == 2) {
            Variant name(tag.c_str());
            LogFormatted(1, 100, 0, String(u"Failed to parse tag: {0}"), &name, 1);
            return 2;
        }
    }
    return 1;
}

bool BaseScript::Run(Script& target) {
    for (const std::unique_ptr<Script>& item : items_) {
        if (!item->Run(target)) return false;
    }
    return true;
}

xml_node* XMLScript::BeginElement(const char* name) {
    if (!current_) return nullptr;
    xml_node* element = new xml_node(name);
    current_->append_child(element);
    current_ = element;
    return element;
}

xml_node* XMLScript::EndElement(xml_node* element, bool detach) {
    if (!element) return current_;
    xml_node* parent = element->parent();
    current_ = parent;
    // The element is deleted only after its parent has let go of it, so the tree keeps no pointer
    // to freed memory.
    if (detach && parent && parent->remove_child(element)) delete element;
    return current_;
}

void XMLScript::SetValue(xml_node* element, const char* name, const std::u16string& text) {
    xml_node* target = element ? element : current_;
    if (!target) return;
    if (!name || !*name) {
        target->text(0) = text;
    } else {
        target->set_attribute(name, text);
    }
}

void XMLScript::SetBinary(xml_node* element, i_file& source) {
    xml_node* target = element ? element : current_;
    if (!target) return;
    std::u16string& text = target->text(0);
    text.clear();
    uint8_t block[kBinaryBlockSize];
    // The block size is a multiple of 3, so 1536 bytes fill exactly 2048 characters without
    // padding and the blocks can simply be joined. Only the last, short block can need padding.
    char16_t encoded[kBinaryBlockSize / 3 * 4];
    for (;;) {
        uint32_t done = 0;
        source.read(block, kBinaryBlockSize, &done);
        if (done > kBinaryBlockSize) done = 0;
        if (done) {
            char16_t* end = base64_encode(encoded, block, block + done);
            text.append(encoded, static_cast<size_t>(end - encoded));
        }
        if (done < kBinaryBlockSize) break;
    }
}

bool XMLScript::WriteChild(const char* name, Script& item) {
    // With no current element there is nothing to write into.
    if (!current_) return false;
    xml_node* saved = current_;
    xml_node* element = new xml_node(name);
    current_->append_child(element);
    current_ = element;
    bool result = item.Run(*this);
    // Restores the position even if the item left elements open.
    current_ = saved;
    return result;
}

bool XMLScript::RunElement(xml_node* element) {
    current_ = element;
    return Run(*this);
}

}  // namespace Processor
