// The XML tree: a node has a name, an attribute map, an ordered list of child
// elements and the text around them.  There is always one more text segment
// than there are children: segment 0 is the text before the first child,
// segment i + 1 the text after child i.  A node named "!--" stands for a
// comment whose text is segment 0.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

class i_file;
class MemoryFile;

class xml_node {
public:
    using attribute_map = std::map<std::string, std::u16string>;
    using child_list = std::vector<xml_node*>;

    explicit xml_node(const char* name);
    explicit xml_node(const std::string& name);
    // Deep copy; the copy has no parent.
    xml_node(const xml_node& other);
    xml_node& operator=(const xml_node&) = delete;
    ~xml_node();

    const std::string& name() const { return name_; }
    xml_node* parent() const { return parent_; }

    // ---- navigation
    child_list::const_iterator children_begin() const { return children_.begin(); }
    child_list::const_iterator children_end() const { return children_.end(); }
    size_t child_count() const { return children_.size(); }
    xml_node* child(size_t index) const { return children_[index]; }
    // The first child named exactly `name`, or null.
    xml_node* find_child(const char* name) const;

    // ---- attributes (a read never changes the map)
    const attribute_map& attributes() const { return attributes_; }
    const std::u16string* find_attribute(const char* name) const;
    std::u16string get_attribute(const char* name, const std::u16string& fallback) const;
    // The value narrowed to the low byte of each unit.
    std::string get_attribute(const char* name, const char* fallback) const;
    // The value read as a decimal number with strtoul's rules, 32 bits wide.
    uint32_t get_attribute_uint(const char* name, uint32_t fallback) const;
    void set_attribute(const char* name, const std::u16string& value);
    void set_attribute(const char* name, const char* value);   // bytes widened one to one
    void set_attribute(const char* name, uint32_t value);
    void set_attribute(const char* name, uint64_t value);
    // Adds an attribute unless one of that name is there; false then.
    bool add_attribute(const std::string& name, const std::u16string& value);

    // ---- text segments
    size_t text_count() const { return texts_.size(); }
    const std::u16string& text(size_t index) const { return texts_[index]; }
    std::u16string& text(size_t index) { return texts_[index]; }
    std::u16string& last_text() { return texts_.back(); }

    // ---- structure
    // Inserts `child` (taking ownership) at text position `position`
    // (0 .. text_count()): it becomes child max(position - 1, 0) and a new
    // empty segment is inserted at `position`.
    void insert_child(size_t position, xml_node* child);
    // Appends `child` after all content, followed by a new empty segment.
    void append_child(xml_node* child);
    // Detaches `child`, joining the segments around it (a space on both sides
    // of the join becomes one); the caller owns it afterwards.  False when
    // it is not a child of this node.
    bool remove_child(xml_node* child);

    // ---- binary content
    // Segment 0 becomes the base64 form of the rest of `file`.
    void set_binary_text(i_file& file);
    // A new read-only memory file holding the base64 decoding of segment 0;
    // null when the text is not valid base64 or memory runs out.
    MemoryFile* binary_text_as_file() const;

private:
    std::string name_;
    attribute_map attributes_;
    child_list children_;
    std::vector<std::u16string> texts_;
    xml_node* parent_ = nullptr;
};

// Base64 with the standard alphabet and '=' padding.
char16_t* base64_encode(char16_t* out, const uint8_t* first, const uint8_t* end);
// Decodes [first, end); white space is skipped.  The end of the decoded bytes,
// or null on invalid input.  `out` must hold base64_decoded_size(end - first).
uint8_t* base64_decode(uint8_t* out, const char16_t* first, const char16_t* end);
size_t base64_decoded_size(size_t characters);
