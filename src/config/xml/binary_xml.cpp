/*
 * Writes an element tree as version 1 binary XML and reads versions 1 and 2 back into a document.
 * On the way out, binary_xml_write checks the whole tree before binary_writer puts the header and
 * walks the elements depth first. On the way in, binary_reader picks a reader by the version byte,
 * and that reader calls back into it with start, attribute, text and end events that build the
 * tree. Writer and reader must meet names in the same order, since a name is spelled out only
 * where its number first appears. Failures settle in the stream's state, which decides the final
 * result.
 */
#include "config/xml/binary_xml.h"

#include <cstring>
#include <map>

#include "common/layout.h"

#include "common/text.h"
#include "config/archive/file_streams.h"

#define WZT_SOURCE_ID 0x00C04105

namespace {

// ---- writing ----------------------------------------------------------------

class binary_writer {
public:
    explicit binary_writer(o_file& output) : output_(output) {}

    bool write_document(const xml_node& root) {
        binary_xml_header header{};
        std::memcpy(header.magic, "BXML", sizeof header.magic);
        header.version = kBinaryXmlVersion1;
        header.reserved = 1;
        put(&header, sizeof header);
        write_element(root);
        return output_.ok();
    }

private:
    void put(const void* bytes, size_t length) {
        if (length == 0 || output_.failed()) return;
        cfg::write_exact(output_, bytes, uint32_t(length));
    }
    // Writes seven bits per byte, lowest first, with the top bit set while more follow. For 300
    // the first byte is 0x2C | 0x80 = 0xAC and the second 0x02. Zero still takes one byte because
    // the loop tests at its end.
    void put_varint(uint32_t value) {
        uint8_t bytes[5];
        size_t n = 0;
        do {
            uint8_t b = value & 0x7F;
            value >>= 7;
            bytes[n++] = uint8_t(b | (value ? 0x80 : 0));
        } while (value);
        put(bytes, n);
    }
    void put_name(const std::string& name) {
        auto it = ids_.find(name);
        if (it != ids_.end()) {
            put_varint(it->second);
            return;
        }
        uint32_t id = next_id_++;
        ids_.emplace(name, id);
        put_varint(id);
        put_varint(uint32_t(name.size()));
        put(name.data(), name.size());
    }
    void put_text(const std::u16string& text) {
        // A NUL unit ends the text in the file.
        std::string bytes = Common::Utf16ToUtf8(text.substr(0, text.find(u'\0')));
        put_varint(uint32_t(bytes.size()));
        put(bytes.data(), bytes.size());
    }
    void write_element(const xml_node& node) {
        put_name(node.name());
        // The count has one byte, so the cast holds only because writable() has refused larger
        // attribute lists.
        uint8_t count = uint8_t(node.attributes().size());
        put(&count, 1);
        for (const auto& a : node.attributes()) {
            put_name(a.first);
            put_text(a.second);
        }
        // One more than the number of children: an element with two children writes 3, and the
        // reader derives from it how many pairs of child and text follow the first text.
        put_varint(uint32_t(node.text_count()));
        put_text(node.text(0));
        for (size_t i = 0; i < node.child_count(); ++i) {
            write_element(*node.child(i));
            put_text(node.text(i + 1));
        }
    }

    o_file& output_;
    std::map<std::string, uint32_t> ids_;
    uint32_t next_id_ = 0;
};

// Can every element be written faithfully (at most 255 attributes)?
bool writable(const xml_node& node, unsigned depth) {
    if (node.attributes().size() > 255 || depth > xml_document::kMaxDepth) return false;
    for (size_t i = 0; i < node.child_count(); ++i)
        if (!writable(*node.child(i), depth + 1)) return false;
    return true;
}

}  // namespace

bool binary_xml_write(const xml_node& root, o_file& output) {
    // Checked before the first byte goes out, so a refused tree leaves nothing written. An error
    // already on the output is kept.
    if (!writable(root, 0)) {
        if (output.ok()) cfg::record_error(output, cfg::file_error(WZT_SITE(1), Common::kErrorWriteFailed));
        return false;
    }
    return binary_writer(output).write_document(root);
}

// ---- reading ----------------------------------------------------------------

bool xml_reader_core::ok() const { return input_.ok(); }

bool xml_reader_core::fail() {
    if (input_.ok()) cfg::record_error(input_, cfg::file_error(WZT_SITE(2), Common::kErrorCorrupted));
    return false;
}

bool xml_reader_core::read_byte(uint8_t* value) { return cfg::read_exact(input_, value, 1); }

bool xml_reader_core::read_varint(uint32_t* value) {
    uint32_t result = 0;
    for (int i = 0; i < 5; ++i) {
        uint8_t b;
        if (!read_byte(&b)) return false;
        if (i == 4 && (b & 0xF0) != 0) return fail();   // beyond 32 bits or a sixth byte
        result |= uint32_t(b & 0x7F) << (7 * i);
        if (!(b & 0x80)) {
            *value = result;
            return true;
        }
    }
    return fail();
}

bool xml_reader_core::read_bytes(uint32_t length, std::string* out) {
    constexpr uint32_t kStep = 65536;
    out->clear();
    while (length > 0) {
        uint32_t n = length < kStep ? length : kStep;
        size_t at = out->size();
        out->resize(at + n);
        if (!cfg::read_exact(input_, &(*out)[at], n)) return false;
        length -= n;
    }
    return true;
}

// An unknown number is followed by the length and bytes of its name, which are stored before
// returning. The pointer handed out stays valid while more names are added, as an unordered_map
// doesn't move its elements when it grows.
bool xml_reader_core::read_name(uint32_t* id, const std::string** name) {
    if (!read_varint(id)) return false;
    auto it = names_.find(*id);
    if (it == names_.end()) {
        uint32_t length;
        std::string bytes;
        if (!read_varint(&length) || !read_bytes(length, &bytes)) return false;
        it = names_.emplace(*id, std::move(bytes)).first;
    }
    *name = &it->second;
    return true;
}

bool xml_reader_binary_old::read_text(std::u16string* text) {
    uint32_t length;
    std::string bytes;
    if (!read_varint(&length) || !read_bytes(length, &bytes)) return false;
    *text = Common::Utf8ToUtf16(bytes);
    return true;
}

bool xml_reader_binary_old::read_element(unsigned depth) {
    if (depth > xml_document::kMaxDepth) return fail();
    uint32_t id;
    const std::string* name;
    if (!read_name(&id, &name)) return false;
    receiver_.start_element(*name);
    uint8_t count;
    if (!read_byte(&count)) return false;
    for (unsigned i = 0; i < count; ++i) {
        const std::string* attribute;
        std::u16string value;
        if (!read_name(&id, &attribute)) return false;
        std::string attribute_name = *attribute;
        if (!read_text(&value)) return false;
        receiver_.attribute(attribute_name, value);
    }
    uint32_t segments;
    if (!read_varint(&segments)) return false;
    if (segments == 0) return fail();
    std::u16string text;
    if (!read_text(&text)) return false;
    receiver_.text(text);
    // The first text is already read, so segments - 1 pairs remain, each a child and the text
    // behind it. A count of 3 gives two children.
    for (uint32_t i = 1; i < segments; ++i) {
        if (!read_element(depth + 1)) return false;
        if (!read_text(&text)) return false;
        receiver_.text(text);
    }
    receiver_.end_element();
    return ok();
}

// The lowest bit of the number tells the kind and the rest is the length: 7 means three raw bytes,
// 6 three bytes of UTF-8 text.
bool xml_reader_binary_new::read_content() {
    uint32_t v;
    std::string bytes;
    if (!read_varint(&v) || !read_bytes(v / 2, &bytes)) return false;
    if (v & 1)
        receiver_.raw_bytes(bytes);
    else
        receiver_.text(Common::Utf8ToUtf16(bytes));
    return true;
}

bool xml_reader_binary_new::read_element(unsigned depth) {
    if (depth > xml_document::kMaxDepth) return fail();
    uint32_t id;
    if (!read_varint(&id)) return false;
    if (id == 0) return false;   // the end of a child list
    auto known = names_.find(id);
    if (known == names_.end()) {
        uint32_t length;
        std::string bytes;
        if (!read_varint(&length) || !read_bytes(length, &bytes)) return false;
        known = names_.emplace(id, std::move(bytes)).first;
    }
    receiver_.start_element(known->second);
    for (;;) {
        uint32_t attribute_id;
        if (!read_varint(&attribute_id)) return false;
        if (attribute_id == 0) break;
        auto it = names_.find(attribute_id);
        if (it == names_.end()) {
            uint32_t length;
            std::string bytes;
            if (!read_varint(&length) || !read_bytes(length, &bytes)) return false;
            it = names_.emplace(attribute_id, std::move(bytes)).first;
        }
        std::string attribute_name = it->second;
        uint32_t v;
        std::string value;
        if (!read_varint(&v) || !read_bytes(v / 2, &value)) return false;
        receiver_.attribute(attribute_name, Common::Utf8ToUtf16(value));
    }
    if (!read_content()) return false;
    while (read_element(depth + 1)) {
        if (!read_content()) return false;
    }
    // The child loop ends at the zero terminator and on failure alike; only the state of the input
    // tells the two apart.
    if (!ok()) return false;
    receiver_.end_element();
    return ok();
}

// ---- the tree builder ---------------------------------------------------------

void binary_reader::start_element(const std::string& name) {
    // The new node is handed at once to the document or to its parent, so stack_ holds borrowed
    // pointers and a failed read leaves the nodes to the tree.
    auto* node = new xml_node(name);
    if (stack_.empty())
        document_.set_root(node);
    else
        stack_.back()->append_child(node);
    stack_.push_back(node);
}

void binary_reader::end_element() {
    if (!stack_.empty()) stack_.pop_back();
}

void binary_reader::attribute(const std::string& name, const std::u16string& value) {
    if (!stack_.empty()) stack_.back()->add_attribute(name, value);
}

void binary_reader::text(const std::u16string& text) {
    // append_child opens a new empty segment behind each child, so the last segment is the one
    // this event belongs to: segment 0 before any child, afterwards the one behind the child just
    // ended.
    if (!stack_.empty()) stack_.back()->last_text() = text;
}

bool binary_reader::read(i_file& input) {
    // The magic is already consumed, so offset 0 of this buffer is the version byte.
    uint8_t header_bytes[sizeof(binary_xml_version)];
    if (!cfg::read_exact(input, header_bytes, sizeof header_bytes)) return false;
    binary_xml_version header{};
    Common::Layout::ByteView(header_bytes, sizeof header_bytes).Read(0, header);
    std::unique_ptr<xml_reader_core> reader;
    if (header.version == kBinaryXmlVersion1)
        reader.reset(new xml_reader_binary_old(input, *this));
    else if (header.version == kBinaryXmlVersion2)
        reader.reset(new xml_reader_binary_new(input, *this));
    else
        return false;
    begin_document();
    // The result is taken from the input's state and not from this return value, since false can
    // also mean the end of a list.
    reader->read_element(0);
    end_document();
    return input.ok();
}

bool binary_xml_read(xml_document& document, i_file& input) { return binary_reader(document).read(input); }
