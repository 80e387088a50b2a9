// Icon sets of products and configurations (one image per pixel size, kept
// as base64 text in "icon" elements, and the name of an icon file) and the
// readers of a child element's text.
#pragma once

#include <cstdint>
#include <map>

#include "builder/interfaces.h"
#include "file/file_object.h"

namespace Builder {

using IconMap = std::map<uint32_t, AutoRef<Processor::Binary>>;

// The image of an "icon" element: its base64 text decoded into a block that
// keeps exactly the bytes that could be read; null when the text yields no
// file.
AutoRef<Processor::Binary> ReadIconImage(const xml_node& icon);
// The bytes of `file` from its position, in a block as long as the file
// says it is, cut to what the reads gave.
AutoRef<Processor::Binary> ReadIconBytes(ri_file& file);

class IconReader {
public:
    explicit IconReader(const xml_node& element);

    // The image of exactly that size, or null.
    AutoRef<Processor::Binary> GetImage(uint32_t pixels) const;
    const String& GetIconSetName() const { return name_; }
    const IconMap& GetImages() const { return images_; }

    // Appends "icon" children describing the set to `parent`.
    void Write(MediaTarget& target, MediaNamer& namer, xml_node& parent) const;

private:
    IconMap images_;
    String name_;
};

// The first text piece of an element.
String ElementText(const xml_node& element);
// The text of the first child named `name`; raises Processor::Error 105 (no
// text) when there is none.
String ReadRequiredChildText(const xml_node& element, const char* name);
// The text of the first child named `name`, else that of `fallback` (which
// is then required).
String ReadChildTextOr(const xml_node& element, const char* name, const char* fallback);

// Processor::Error 105 without text: a required element is missing or
// malformed.
[[noreturn]] void ThrowMissingElement(uint32_t site);

}  // namespace Builder
