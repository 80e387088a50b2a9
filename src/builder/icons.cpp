/*
 * Turns the "icon" children of an XML element into decoded images and a name, writes such a set
 * back as XML, and reads the text of child elements. IconReader's constructor fills a map from
 * pixel size to image and one name. GetImage looks sizes up there, and Write turns both back into
 * elements, with the target's root path and the namer's file name joined into the path of the icon
 * file.
 */
#include "builder/icons.h"

#include <memory>

#include "config/archive/memory_file.h"
#include "config/xml/xml_node.h"

#define WZT_SOURCE_ID 0x00B18121

namespace Builder {

namespace {
constexpr uint32_t kMissingElement = 105;
// In a set with images, Write gives the file name to the entry of this size and to no other.
constexpr uint32_t kNamedIconSize = 48;
}  // namespace

void ThrowMissingElement(uint32_t site) {
    throw Processor::Error(Common::Error(site, WZT_SOURCE_ID, kMissingElement));
}

AutoRef<Processor::Binary> ReadIconImage(const xml_node& icon) {
    std::unique_ptr<MemoryFile> file(icon.binary_text_as_file());
    if (!file) return AutoRef<Processor::Binary>();
    return ReadIconBytes(*file);
}

AutoRef<Processor::Binary> ReadIconBytes(ri_file& file) {
    const uint64_t length = file.size();
    AutoRef<Processor::Binary> image = Processor::Binary::Create(uint32_t(length));
    uint32_t total = 0;
    // A read may give fewer bytes than asked, so reading goes on behind what has come until the
    // block is full or a read gives nothing.
    while (total < image->Size()) {
        uint32_t done = 0;
        file.read(image->Data() + total, image->Size() - total, &done);
        if (done == 0) break;
        total += done;
    }
    // A short read keeps what came; nothing uninitialised goes on.
    image->Shrink(total);
    return image;
}

IconReader::IconReader(const xml_node& element) {
    for (auto it = element.children_begin(); it != element.children_end(); ++it) {
        const xml_node& child = **it;
        if (child.name() != "icon") continue;
        const uint32_t size = child.get_attribute_uint("size", 0);
        // An icon with no size, or size 0, adds no image but can still supply the name below.
        if (size != 0) {
            AutoRef<Processor::Binary> image = ReadIconImage(child);
            // A later icon of the same size replaces the earlier one, while one that cannot be
            // decoded leaves it in place.
            if (image) images_[size] = image;
        }
        const std::u16string name = child.get_attribute("name", std::u16string());
        // The last name that is not empty wins.
        if (!name.empty()) name_ = String(name);
    }
}

AutoRef<Processor::Binary> IconReader::GetImage(uint32_t pixels) const {
    auto found = images_.find(pixels);
    return found == images_.end() ? AutoRef<Processor::Binary>() : found->second;
}

void IconReader::Write(MediaTarget& target, MediaNamer& namer, xml_node& parent) const {
    // Without images the set is still recorded, as one icon with a name and no size.
    if (images_.empty()) {
        auto icon = std::make_unique<xml_node>("icon");
        String path = target.GetRootPath();
        path += namer.GetFileName(name_, 1);
        icon->set_attribute("name", path.ToU16());
        parent.append_child(icon.release());
        return;
    }
    for (const auto& entry : images_) {
        xml_node* icon = new xml_node("icon");
        // Attached before the steps that can raise, so the parent already owns the node if one
        // does.
        parent.append_child(icon);
        if (entry.first == kNamedIconSize) {
            String path = target.GetRootPath();
            path += namer.GetFileName(name_.IsEmpty() ? String(u"_i.png") : name_, 1);
            icon->set_attribute("name", path.ToU16());
        }
        icon->set_attribute("size", entry.first);
        std::unique_ptr<Common::MemoryFile> bytes(Common::MemoryFile::Create());
        if (!bytes) throw Common::Error(WZT_SITE(1), 0x40006);
        uint32_t done = 0;
        if (entry.second->Size() != 0) bytes->write(entry.second->Data(), entry.second->Size(), &done);
        if (bytes->failed()) throw bytes->take_error();
        // Writing left the position at the end, so the file is rewound before its bytes are
        // encoded.
        bytes->seek_begin(0);
        icon->set_binary_text(*bytes);
        if (bytes->failed()) throw bytes->take_error();
    }
}

String ElementText(const xml_node& element) {
    return element.text_count() == 0 ? String() : String(element.text(0));
}

String ReadRequiredChildText(const xml_node& element, const char* name) {
    const xml_node* child = element.find_child(name);
    if (!child) ThrowMissingElement(2);
    return ElementText(*child);
}

String ReadChildTextOr(const xml_node& element, const char* name, const char* fallback) {
    const xml_node* child = element.find_child(name);
    if (child) return ElementText(*child);
    return ReadRequiredChildText(element, fallback);
}

}  // namespace Builder
