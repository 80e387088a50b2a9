/*
 * Looks up product strings by name in an XML resource that is parsed on the first request and then
 * kept in one static state. Each lookup scans the root's children in document order, so the first
 * match wins. A reset empties that state, and the next lookup loads the resource again.
 */
#include "config/archive/branding.h"

#include <memory>

#include "common/message_catalog.h"
#include "config/resource_stream.h"
#include "config/xml/xml_document.h"

namespace {

const char kBrandingResource[] = "wzt_cleanup.xml";

struct branding_state {
    bool attempted = false;
    xml_document document;
};

branding_state& state() {
    static branding_state s;
    return s;
}

// The branding document, built on the first lookup (a failure is not retried).
const xml_document& branding_document() {
    branding_state& s = state();
    if (!s.attempted) {
        // Set before the opening, so that a missing resource counts as an attempt too.
        s.attempted = true;
        std::unique_ptr<Common::ResourceReader> reader(Common::OpenResource(kBrandingResource));
        // The document parser reads a file: the openers of this library hand
        // out resource streams, which carry one.
        auto* stream = dynamic_cast<resource_stream*>(reader.get());
        // Null both when the resource could not be opened and when the reader is of another kind;
        // the document then stays unloaded.
        if (stream) {
            int line = 0, column = 0;
            s.document.load(*stream->file(), &line, &column);
        }
    }
    return s.document;
}

}  // namespace

const char16_t* resource_string(const char* name) {
    const xml_node* root = branding_document().root();
    if (!root || !name) return nullptr;
    std::u16string wide;
    // The cast through unsigned char avoids sign extension: byte 0xE9 becomes U+00E9, not U+FFE9.
    for (const char* p = name; *p; ++p) wide.push_back(char16_t(static_cast<unsigned char>(*p)));
    for (auto it = root->children_begin(); it != root->children_end(); ++it) {
        const xml_node* child = *it;
        if (child->name() != "string") continue;
        const std::u16string* value = child->find_attribute("name");
        if (value && *value == wide) return child->text(0).c_str();
    }
    return nullptr;
}

void reset_branding_document() {
    branding_state& s = state();
    s.attempted = false;
    s.document.clear();
}

const char16_t* GetBrandingString(const char* name) { return resource_string(name); }
