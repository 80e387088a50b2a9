/*
 * Holds the element tree that the readers build and the writers walk, plus the base64 code for
 * binary content kept as text. Each node owns its children through raw pointers, so deleting a
 * node deletes everything below it. insert_child and remove_child change children_ and texts_
 * together, which keeps exactly one segment more than there are children; the writers index both
 * lists by that rule. Binary content travels through segment 0, encoded by set_binary_text and
 * decoded by binary_text_as_file.
 */
#include "config/xml/xml_node.h"

#include <algorithm>
#include <cstdio>
#include <new>

#include "config/archive/memory_file.h"

xml_node::xml_node(const char* name) : name_(name ? name : ""), texts_(1) {}

xml_node::xml_node(const std::string& name) : name_(name), texts_(1) {}

xml_node::xml_node(const xml_node& other)
    : name_(other.name_), attributes_(other.attributes_), texts_(other.texts_) {
    children_.reserve(other.children_.size());
    try {
        for (const xml_node* c : other.children_) {
            std::unique_ptr<xml_node> copy(new xml_node(*c));
            copy->parent_ = this;
            children_.push_back(copy.get());
            copy.release();
        }
    } catch (...) {
        // A constructor that throws gets no destructor call, so the children copied so far must be
        // deleted here.
        for (xml_node* c : children_) delete c;
        throw;
    }
}

xml_node::~xml_node() {
    for (xml_node* c : children_) delete c;
}

xml_node* xml_node::find_child(const char* name) const {
    for (xml_node* c : children_)
        if (c->name_ == name) return c;
    return nullptr;
}

const std::u16string* xml_node::find_attribute(const char* name) const {
    auto it = attributes_.find(name);
    return it == attributes_.end() ? nullptr : &it->second;
}

std::u16string xml_node::get_attribute(const char* name, const std::u16string& fallback) const {
    const std::u16string* v = find_attribute(name);
    return v ? *v : fallback;
}

std::string xml_node::get_attribute(const char* name, const char* fallback) const {
    const std::u16string* v = find_attribute(name);
    if (!v) return fallback ? fallback : "";
    std::string out;
    out.reserve(v->size());
    // Units above 0xFF lose their high byte: U+0141 comes out as 0x41, 'A'.
    for (char16_t c : *v) out.push_back(char(c & 0xFF));
    return out;
}

uint32_t xml_node::get_attribute_uint(const char* name, uint32_t fallback) const {
    const std::u16string* v = find_attribute(name);
    if (!v) return fallback;
    std::string text = get_attribute(name, "");
    // strtoul's rules on a 32-bit unsigned long: blanks, an optional sign,
    // decimal digits up to the first other character; overflow saturates and
    // a minus sign negates modulo 2^32.
    size_t i = 0;
    while (i < text.size() && (text[i] == ' ' || (text[i] >= '\t' && text[i] <= '\r'))) ++i;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
    uint64_t value = 0;
    bool overflow = false, digits = false;
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
        digits = true;
        value = value * 10 + uint64_t(text[i] - '0');
        if (value > 0xFFFFFFFFu) {
            overflow = true;
            value = 0xFFFFFFFFu;
        }
    }
    // The fallback is only for a missing attribute; one without leading digits, even an empty one,
    // gives 0.
    if (!digits) return 0;
    // Comes before the sign, so too large a number gives the maximum with a minus sign too. "-1"
    // doesn't overflow and gives 4294967295.
    if (overflow) return 0xFFFFFFFFu;
    return negative ? uint32_t(0u - uint32_t(value)) : uint32_t(value);
}

void xml_node::set_attribute(const char* name, const std::u16string& value) { attributes_[name] = value; }

void xml_node::set_attribute(const char* name, const char* value) {
    std::u16string wide;
    for (const char* p = value; p && *p; ++p) wide.push_back(char16_t(static_cast<unsigned char>(*p)));
    attributes_[name] = wide;
}

void xml_node::set_attribute(const char* name, uint32_t value) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "%u", unsigned(value));
    set_attribute(name, buf);
}

void xml_node::set_attribute(const char* name, uint64_t value) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%llu", static_cast<unsigned long long>(value));
    set_attribute(name, buf);
}

bool xml_node::add_attribute(const std::string& name, const std::u16string& value) {
    return attributes_.emplace(name, value).second;
}

void xml_node::insert_child(size_t position, xml_node* child) {
    position = std::min(position, texts_.size());
    // Positions 0 and 1 both make the first child. They differ in where the existing text ends up:
    // at 0 the new empty segment goes in front, so the old segment 0 follows the child; at 1 it
    // stays before the child.
    size_t index = position == 0 ? 0 : position - 1;
    // Holds the child until both vectors have grown, so an exception deletes it rather than
    // leaving it without an owner.
    std::unique_ptr<xml_node> owned(child);
    texts_.insert(texts_.begin() + ptrdiff_t(position), std::u16string());
    try {
        children_.insert(children_.begin() + ptrdiff_t(index), child);
    } catch (...) {
        texts_.erase(texts_.begin() + ptrdiff_t(position));
        throw;
    }
    owned.release();
    child->parent_ = this;
}

void xml_node::append_child(xml_node* child) { insert_child(texts_.size(), child); }

bool xml_node::remove_child(xml_node* child) {
    auto it = std::find(children_.begin(), children_.end(), child);
    if (it == children_.end()) return false;
    size_t i = size_t(it - children_.begin());
    std::u16string& before = texts_[i];
    const std::u16string& after = texts_[i + 1];
    // Only when both sides touch with a space is one taken away: "a " and " b" join to "a b",
    // while "a" and "b" become "ab".
    if (!before.empty() && before.back() == u' ' && !after.empty() && after.front() == u' ') before.pop_back();
    // Must come before the erase of the segment below, since `after` refers into texts_.
    before += after;
    children_.erase(it);
    texts_.erase(texts_.begin() + ptrdiff_t(i + 1));
    return true;
}

void xml_node::set_binary_text(i_file& file) {
    // A multiple of three, so that a full block encodes to 2048 characters without padding and '='
    // can appear only at the very end.
    constexpr uint32_t kBlock = 1536;
    std::u16string& out = texts_[0];
    out.clear();
    uint8_t block[kBlock];
    char16_t chars[kBlock / 3 * 4];
    for (;;) {
        uint32_t done = 0;
        file.read(block, kBlock, &done);
        if (done > kBlock) done = 0;
        char16_t* end = base64_encode(chars, block, block + done);
        out.append(chars, end);
        if (done < kBlock) break;
    }
}

MemoryFile* xml_node::binary_text_as_file() const {
    const std::u16string& text = texts_[0];
    size_t capacity = base64_decoded_size(text.size());
    uint8_t* block = new (std::nothrow) uint8_t[capacity ? capacity : 1];
    if (!block) return nullptr;
    uint8_t* end = base64_decode(block, text.data(), text.data() + text.size());
    if (!end) {
        delete[] block;
        return nullptr;
    }
    MemoryFile* file = new (std::nothrow) MemoryFile(block, end);
    // The block is freed here only if no MemoryFile was made; otherwise it is left to the file.
    if (!file) delete[] block;
    return file;
}

// ---- base64 -----------------------------------------------------------------

namespace {

const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

int sextet(char16_t c) {
    if (c >= u'A' && c <= u'Z') return c - u'A';
    if (c >= u'a' && c <= u'z') return c - u'a' + 26;
    if (c >= u'0' && c <= u'9') return c - u'0' + 52;
    if (c == u'+') return 62;
    if (c == u'/') return 63;
    return -1;
}

bool skipped(char16_t c) { return c == u'\t' || c == u'\n' || c == u'\r' || c == u' '; }

}  // namespace

char16_t* base64_encode(char16_t* out, const uint8_t* first, const uint8_t* end) {
    // Three bytes become four characters: 4D 61 6E gives the sextets 19, 22, 5 and 46, or "TWFu".
    while (end - first >= 3) {
        uint32_t v = uint32_t(first[0]) << 16 | uint32_t(first[1]) << 8 | first[2];
        *out++ = char16_t(kAlphabet[v >> 18]);
        *out++ = char16_t(kAlphabet[(v >> 12) & 63]);
        *out++ = char16_t(kAlphabet[(v >> 6) & 63]);
        *out++ = char16_t(kAlphabet[v & 63]);
        first += 3;
    }
    if (end - first == 1) {
        uint32_t v = uint32_t(first[0]) << 16;
        *out++ = char16_t(kAlphabet[v >> 18]);
        *out++ = char16_t(kAlphabet[(v >> 12) & 63]);
        *out++ = u'=';
        *out++ = u'=';
    } else if (end - first == 2) {
        uint32_t v = uint32_t(first[0]) << 16 | uint32_t(first[1]) << 8;
        *out++ = char16_t(kAlphabet[v >> 18]);
        *out++ = char16_t(kAlphabet[(v >> 12) & 63]);
        *out++ = char16_t(kAlphabet[(v >> 6) & 63]);
        *out++ = u'=';
    }
    return out;
}

uint8_t* base64_decode(uint8_t* out, const char16_t* first, const char16_t* end) {
    uint32_t group = 0;
    int q = 0;
    const char16_t* p = first;
    for (; p != end; ++p) {
        char16_t c = *p;
        if (c > 127) return nullptr;
        if (skipped(c)) continue;
        if (c == u'=') {
            // Two sextets hold 12 bits, of which the lower four are dropped: "TQ" is 19 << 6 | 16
            // = 1232, and 1232 >> 4 = 0x4D. Three sextets hold 18 bits and give two bytes.
            if (q == 2) {
                // A second '=' must follow (white space allowed between).
                ++p;
                while (p != end && skipped(*p)) ++p;
                if (p == end || *p != u'=') return nullptr;
                *out++ = uint8_t(group >> 4);
            } else if (q == 3) {
                *out++ = uint8_t(group >> 10);
                *out++ = uint8_t(group >> 2);
            } else {
                return nullptr;
            }
            ++p;
            for (; p != end; ++p)
                if (!skipped(*p)) return nullptr;
            return out;
        }
        int s = sextet(c);
        if (s < 0) return nullptr;
        group = group << 6 | uint32_t(s);
        if (++q == 4) {
            *out++ = uint8_t(group >> 16);
            *out++ = uint8_t(group >> 8);
            *out++ = uint8_t(group);
            group = 0;
            q = 0;
        }
    }
    // Input that stops inside a group without padding is refused; empty input is valid and returns
    // `out` unchanged.
    return q == 0 ? out : nullptr;
}

// An upper bound: white space and padding make the real result shorter, so callers take its length
// from the end pointer.
size_t base64_decoded_size(size_t characters) { return characters / 4 * 3; }
