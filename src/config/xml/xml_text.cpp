// Text XML: the tokenizer, the tree builder of xml_document::load and the
// writer of xml_document::save.
#include <cstring>
#include <string>

#include "config/archive/file_streams.h"
#include "common/text.h"
#include "config/xml/xml_document.h"
#include "config/xml/xml_tokenizer.h"

// ---- tokenizer --------------------------------------------------------------

namespace {

bool is_space(uint8_t c) { return c == 9 || c == 10 || c == 13 || c == 32; }
bool is_name_start(uint8_t c) { return c == ':' || (c >= 'A' && c <= 'Z') || c == '_' || (c >= 'a' && c <= 'z'); }
bool is_name_char(uint8_t c) {
    return is_name_start(c) || c == '-' || c == '.' || (c >= '0' && c <= '9');
}
bool is_hex(uint8_t c) { return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F') || (c >= 'a' && c <= 'f'); }

}  // namespace

// Reads the first token at once, so kind() is valid as soon as the object exists; load() relies on
// this when it looks for the magic or the root tag.
xml_tokenizer::xml_tokenizer(i_file& input) : input_(input) { next(); }

size_t xml_tokenizer::available() const { return buffer_.size() - cursor_; }

// Makes at least `needed` bytes available from the cursor unless the input ends first. Bytes
// before the token start are dropped and start_ and cursor_ shift down with them, so an index into
// buffer_ kept across a call can go stale. The token itself, from start_ on, stays whole.
void xml_tokenizer::fill(size_t needed) {
    while (available() < needed && !end_of_input_) {
        if (start_ > 0) {
            buffer_.erase(0, start_);
            cursor_ -= start_;
            start_ = 0;
        }
        // While the condition is kInitial a read asks for four bytes, the length of the magic, so
        // that the binary reader finds its version byte still in the input.
        const uint32_t step = condition_ == kInitial ? 4 : 1024;
        size_t at = buffer_.size();
        buffer_.resize(at + step);
        uint32_t done = 0;
        if (input_.ok()) input_.read(&buffer_[at], step, &done);
        if (done > step) done = 0;
        buffer_.resize(at + done);
        if (done == 0) {
            end_of_input_ = true;
            // One NUL stands behind the last byte, so scanning loops stop without a separate
            // length check, and at_end() looks for it.
            buffer_.push_back('\0');
        }
    }
}

// Gives 0 past the end of the input, the same value as a NUL byte inside it. Callers that meet 0
// use end_or_error() to learn which of the two it was.
uint8_t xml_tokenizer::peek(size_t offset) {
    fill(offset + 1);
    return cursor_ + offset < buffer_.size() ? uint8_t(buffer_[cursor_ + offset]) : 0;
}

bool xml_tokenizer::looking_at(const char* text) {
    size_t n = std::strlen(text);
    fill(n);
    return available() >= n && buffer_.compare(cursor_, n, text) == 0;
}

bool xml_tokenizer::at_end() const { return end_of_input_ && cursor_ + 1 >= buffer_.size(); }

// Moves the token start up to the cursor, counting lines and columns.
void xml_tokenizer::advance_position() {
    // The column counts from 0 and a tab moves it to the next multiple of eight: (3 | 7) + 1 = 8,
    // and (8 | 7) + 1 = 16. Other bytes count one each, so a multi-byte character takes several
    // columns.
    for (; start_ < cursor_; ++start_) {
        uint8_t c = uint8_t(buffer_[start_]);
        if (c == '\t')
            column_ = (column_ | 7) + 1;
        else if (c == '\n') {
            ++line_;
            column_ = 0;
        } else
            ++column_;
    }
}

xml_tokenizer::token xml_tokenizer::end_or_error() { return at_end() ? kEnd : kError; }

// Settles the white space seen before this token. In space_mode_, 0 means none is pending, 1 that
// a run was seen and becomes one space here, and 2 that white space is ignored because a start tag
// or a value has just opened. After text the mode is 0, so later white space counts again.
xml_tokenizer::token xml_tokenizer::text_token() {
    if (space_mode_ == 1) text_.insert(text_.begin(), u' ');
    space_mode_ = 0;
    return kText;
}

void xml_tokenizer::scan_name() {
    name_.clear();
    while (is_name_char(peek(0))) name_.push_back(char(buffer_[cursor_++]));
}

// Decodes the bytes of a run [from, cursor) into the token text.  A run
// starts at the token start, which refills keep in place.
bool xml_tokenizer::decode_run(size_t from) {
    const auto* p = reinterpret_cast<const uint8_t*>(buffer_.data());
    size_t i = from;
    while (i < cursor_) {
        uint8_t c = p[i];
        size_t left = cursor_ - i;
        auto cont = [&](size_t k, uint8_t lo, uint8_t hi) { return k < left && p[i + k] >= lo && p[i + k] <= hi; };
        if (c >= 0x20 && c <= 0x7F) {
            text_.push_back(char16_t(c));
            i += 1;
        } else if (c >= 0xC2 && c <= 0xDF && cont(1, 0x80, 0xBF)) {
            text_.push_back(char16_t((c & 0x1F) << 6 | (p[i + 1] & 0x3F)));
            i += 2;
        } else if (c >= 0xE0 && c <= 0xEF &&
                   ((c == 0xE0 && cont(1, 0xA0, 0xBF)) || (((c >= 0xE1 && c <= 0xEC) || c == 0xEE) && cont(1, 0x80, 0xBF)) ||
                    (c == 0xED && cont(1, 0x80, 0x9F)) || (c == 0xEF && cont(1, 0x80, 0xBF))) &&
                   cont(2, 0x80, 0xBF)) {
            // Three bytes give 4 + 6 + 6 bits: E2 82 AC becomes 0x2000 | 0x80 | 0x2C = U+20AC. The
            // ranges checked above shut out overlong forms and surrogates.
            char16_t unit = char16_t((c & 0x0F) << 12 | (p[i + 1] & 0x3F) << 6 | (p[i + 2] & 0x3F));
            if (unit == 0xFFFE || unit == 0xFFFF) {
                column_ += int(i - from) - 1;
                return false;
            }
            text_.push_back(unit);
            i += 3;
        } else if (c >= 0xF0 && c <= 0xF4 &&
                   ((c == 0xF0 && cont(1, 0x90, 0xBF)) || ((c >= 0xF1 && c <= 0xF3) && cont(1, 0x80, 0xBF)) ||
                    (c == 0xF4 && cont(1, 0x80, 0x8F))) &&
                   cont(2, 0x80, 0xBF) && cont(3, 0x80, 0xBF)) {
            // Characters beyond U+FFFF become a surrogate pair.
            uint32_t cp = uint32_t(c & 0x07) << 18 | uint32_t(p[i + 1] & 0x3F) << 12 |
                          uint32_t(p[i + 2] & 0x3F) << 6 | (p[i + 3] & 0x3F);
            // Takes U+1F600 to 0xF600, whose upper ten bits 0x3D give D83D and lower ten bits
            // 0x200 give DE00.
            cp -= 0x10000;
            text_.push_back(char16_t(0xD800 + (cp >> 10)));
            text_.push_back(char16_t(0xDC00 + (cp & 0x3FF)));
            i += 4;
        } else {
            column_ += int(i - from) - 1;
            return false;
        }
    }
    return true;
}

// "&...;" at the cursor: one of the five entities or a character reference.
xml_tokenizer::token xml_tokenizer::scan_reference() {
    static const struct {
        const char* text;
        char16_t unit;
    } entities[] = {{"&amp;", u'&'}, {"&apos;", u'\''}, {"&gt;", u'>'}, {"&lt;", u'<'}, {"&quot;", u'"'}};
    for (const auto& e : entities) {
        if (looking_at(e.text)) {
            cursor_ += std::strlen(e.text);
            // The unit comes back as a token of its own and isn't scanned again, so "&amp;lt;"
            // yields the text "&lt;" and no '<'.
            text_.assign(1, e.unit);
            return text_token();
        }
    }
    if (peek(1) != '#') return kError;
    bool hex = peek(2) == 'x';
    // k is the offset of the first digit from '&' and ends on the ';'. For "&#65;" it runs from 2
    // to 4, and the cursor then moves by 5.
    size_t k = hex ? 3 : 2;
    uint64_t value = 0;
    size_t digits = 0;
    for (;; ++k, ++digits) {
        uint8_t c = peek(k);
        if (hex ? !is_hex(c) : !(c >= '0' && c <= '9')) break;
        unsigned d = c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10;
        value = value * (hex ? 16 : 10) + d;
        if (value > 0xFFFFFFFFu) value = 0xFFFFFFFFu + uint64_t(1);   // saturates below
    }
    if (digits == 0 || peek(k) != ';') return kError;
    if (value > 0xFFFFFFFFu) value = 0xFFFFFFFFu;
    // One reference yields one UTF-16 unit, so values above U+FFFF are refused, as are halves of
    // surrogate pairs and the two noncharacters U+FFFE and U+FFFF.
    if (value >= 0xFFFE || (value >= 0xD800 && value <= 0xDFFF)) return kError;
    cursor_ += k + 1;
    text_.assign(1, char16_t(value));
    return text_token();
}

// Each pass starts a token at the cursor and works in the current condition. Input that yields no
// token, such as white space, comments and processing instructions, ends its pass with continue,
// while condition_ and space_mode_ carry over. A returned token can be one piece of a longer text,
// so callers join neighbouring kText tokens.
xml_tokenizer::token xml_tokenizer::scan() {
    for (;;) {
        advance_position();
        text_.clear();
        name_.clear();
        switch (condition_) {
        case kInitial:
            fill(4);
            // From here on fill() reads 1024 bytes at a time, so the magic must be in the buffer
            // before this switch; looking_at() then finds it without another read.
            condition_ = kContent;
            if (looking_at("BXML")) {
                cursor_ += 4;
                return kBinary;
            }
            if (looking_at("\xEF\xBB\xBF")) cursor_ += 3;
            continue;

        case kContent: {
            fill(9);
            uint8_t c = peek(0);
            if (is_space(c)) {
                while (is_space(peek(0))) ++cursor_;
                // Only mode 0 turns into a pending space: mode 2, left by a start tag, drops the
                // white space at the beginning of an element's content.
                if (space_mode_ == 0) space_mode_ = 1;
                continue;
            }
            if (c == '&') return scan_reference();
            if (c == '<') {
                if (looking_at("<!--")) {
                    cursor_ += 4;
                    condition_ = kComment;
                    continue;
                }
                if (looking_at("<?")) {
                    cursor_ += 2;
                    condition_ = kInstruction;
                    continue;
                }
                if (looking_at("<![CDATA[")) {
                    if (space_mode_ == 1) {
                        text_.clear();
                        return text_token();   // one space first; the section follows
                    }
                    cursor_ += 9;
                    condition_ = kCdata;
                    space_mode_ = 0;
                    continue;
                }
                if (peek(1) == '/' && is_name_start(peek(2))) {
                    cursor_ += 2;
                    scan_name();
                    condition_ = kTag;
                    // Drops white space pending before the end tag: "<a>x </a>" gives the text
                    // "x".
                    space_mode_ = 0;
                    return kEndTag;
                }
                if (is_name_start(peek(1))) {
                    // The pending space goes out as a token while the cursor stays on '<'.
                    // text_token() sets the mode to 0, so the next call passes this test and takes
                    // the tag. In "x <b/>" the text before b is thus "x ".
                    if (space_mode_ == 1) {
                        text_.clear();
                        return text_token();
                    }
                    cursor_ += 1;
                    scan_name();
                    condition_ = kTag;
                    space_mode_ = 2;
                    return kStartTag;
                }
                return kError;
            }
            if (c < 0x20) return end_or_error();
            for (;;) {
                uint8_t b = peek(0);
                if (b < 0x20 || b == ' ' || b == '&' || b == '<') break;
                ++cursor_;
            }
            // start_ is read only now because peek() may have moved the buffer's contents while
            // the run grew.
            if (!decode_run(start_)) return kError;
            return text_token();
        }

        case kCdata: {
            fill(3);
            uint8_t c = peek(0);
            if (c == '\t' || c == '\n') {
                ++cursor_;
                text_.assign(1, char16_t(c));
                return text_token();
            }
            if (c == '\r') {
                // Carriage returns are dropped in a section, so CR LF reads as a line feed; the
                // writer counts on that when it puts CR LF for each line feed.
                ++cursor_;
                continue;
            }
            if (looking_at("]]>")) {
                cursor_ += 3;
                condition_ = kContent;
                return text_token();
            }
            if (c == ']') {
                ++cursor_;
                text_.assign(1, u']');
                return text_token();
            }
            if (c < 0x20) return end_or_error();
            for (;;) {
                uint8_t b = peek(0);
                if (b < 0x20 || b == ']') break;
                ++cursor_;
            }
            if (!decode_run(start_)) return kError;
            return text_token();
        }

        case kTag: {
            fill(2);
            uint8_t c = peek(0);
            if (is_space(c)) {
                while (is_space(peek(0))) ++cursor_;
                continue;
            }
            if (c == '/') {
                if (peek(1) != '>') return kError;
                cursor_ += 2;
                condition_ = kContent;
                space_mode_ = 0;
                return kEmptyEnd;
            }
            if (is_name_start(c)) {
                scan_name();
                return kAttributeName;
            }
            if (c == '=') {
                size_t k = 1;
                while (is_space(peek(k))) ++k;
                uint8_t q = peek(k);
                if (q != '"' && q != '\'') return kError;
                cursor_ += k + 1;
                condition_ = q == '"' ? kDoubleQuoted : kSingleQuoted;
                space_mode_ = 2;
                return kAssign;
            }
            if (c == '>') {
                ++cursor_;
                condition_ = kContent;
                return kTagEnd;
            }
            return end_or_error();
        }

        case kDoubleQuoted:
        case kSingleQuoted: {
            fill(6);
            const uint8_t quote = condition_ == kDoubleQuoted ? '"' : '\'';
            uint8_t c = peek(0);
            if (is_space(c)) {
                while (is_space(peek(0))) ++cursor_;
                if (space_mode_ == 0) space_mode_ = 1;
                continue;
            }
            if (c == quote) {
                // The closing quote gives no token. Pending white space is forgotten, and the next
                // token, an attribute name or the tag's end, tells read_element() that the value
                // is complete.
                ++cursor_;
                condition_ = kTag;
                space_mode_ = 2;
                continue;
            }
            if (c == '&') return scan_reference();
            if (c == '<') return kError;
            if (c < 0x20) return end_or_error();
            for (;;) {
                uint8_t b = peek(0);
                if (b < 0x20 || b == ' ' || b == '&' || b == '<' || b == quote) break;
                ++cursor_;
            }
            if (!decode_run(start_)) return kError;
            return text_token();
        }

        case kComment:
        case kInstruction: {
            fill(3);
            const char* close = condition_ == kComment ? "-->" : "?>";
            if (looking_at(close)) {
                cursor_ += std::strlen(close);
                condition_ = kContent;
                continue;
            }
            uint8_t c = peek(0);
            if (c < 0x20 && c != '\t' && c != '\n' && c != '\r') return end_or_error();
            ++cursor_;
            continue;
        }
        }
        return kError;
    }
}

xml_tokenizer::token xml_tokenizer::next() {
    kind_ = scan();
    return kind_;
}

// ---- tree builder -----------------------------------------------------------

namespace {

// Reads the element whose start-tag name was just taken; `t` holds the token
// after the name.
bool read_element(xml_tokenizer& t, xml_node& node, unsigned depth) {
    if (depth > xml_document::kMaxDepth) return false;
    // Attributes.
    for (;;) {
        xml_tokenizer::token k = t.kind();
        if (k == xml_tokenizer::kTagEnd) break;
        if (k == xml_tokenizer::kEmptyEnd) {
            // Every successful return leaves the token behind the element current, and the caller
            // carries on from t.kind().
            t.next();
            return true;
        }
        if (k != xml_tokenizer::kAttributeName) return false;
        std::string name = t.name();
        // A repeated attribute fails the load here, while the binary readers keep the first value.
        if (node.find_attribute(name.c_str())) return false;
        if (t.next() != xml_tokenizer::kAssign) return false;
        std::u16string value;
        while (t.next() == xml_tokenizer::kText) value += t.text();
        node.add_attribute(name, value);
    }
    // Content.
    xml_tokenizer::token k = t.next();
    for (;;) {
        if (k == xml_tokenizer::kStartTag) {
            auto* child = new xml_node(t.name());
            // Attached before it is read, so the parent owns it whatever happens below and a
            // failed load frees it with the tree.
            node.append_child(child);
            t.next();
            if (!read_element(t, *child, depth + 1)) return false;
            k = t.kind();
        } else if (k == xml_tokenizer::kText) {
            node.last_text() += t.text();
            k = t.next();
        } else if (k == xml_tokenizer::kEndTag) {
            if (t.name() != node.name()) return false;
            if (t.next() != xml_tokenizer::kTagEnd) return false;
            t.next();
            return true;
        } else {
            return false;
        }
    }
}

}  // namespace

bool xml_document::load(i_file& input, int* line, int* column) {
    clear();
    xml_tokenizer t(input);
    bool ok = false;
    if (t.kind() == xml_tokenizer::kBinary) {
        ok = binary_xml_read(*this, input);
    } else if (t.kind() == xml_tokenizer::kStartTag) {
        set_root(new xml_node(t.name()));
        t.next();
        // The token behind the root must be kEnd, so a second element or stray text fails the
        // load. The tokenizer treats a failed input like one that has ended, hence the separate
        // look at input.ok().
        ok = read_element(t, *root(), 0) && t.kind() == xml_tokenizer::kEnd && input.ok();
    }
    if (line) *line = t.line();
    if (column) *column = t.column() + 1;
    return ok;
}

// ---- writer -----------------------------------------------------------------

namespace {

// The character at `i` (a surrogate pair joined); `i` moves past it.
uint32_t take_char(const std::u16string& s, size_t& i) {
    uint32_t c = s[i++];
    if (c >= 0xD800 && c <= 0xDBFF && i < s.size() && s[i] >= 0xDC00 && s[i] <= 0xDFFF)
        c = 0x10000 + ((c - 0xD800) << 10) + (s[i++] - 0xDC00);
    return c;
}

void escape(std::string& out, const std::u16string& text, bool attribute) {
    // Text with line feeds goes into a CDATA section, because outside one the tokenizer would fold
    // them into a space. A "]]>" would end the section early and other control characters are
    // errors inside it, so such text takes the escaped form below.
    if (!attribute && text.find(u'\n') != std::u16string::npos && text.find(u"]]>") == std::u16string::npos) {
        bool plain = true;
        for (char16_t c : text)
            if (c < 0x20 && c != u'\t' && c != u'\n') plain = false;
        if (plain) {
            out += "<![CDATA[";
            for (size_t i = 0; i < text.size();) {
                uint32_t c = take_char(text, i);
                if (c == '\n')
                    out += "\r\n";
                else
                    Common::AppendUtf8(out, c);
            }
            out += "]]>";
            return;
        }
    }
    // Keeps spaces that the tokenizer would drop or merge. A space is written plainly only inside
    // the text and not right after another plain one; otherwise it becomes a reference. "a" and
    // "b" with two spaces between them give "a &#32;b", which reads back as two spaces.
    bool after_plain_space = true;
    for (size_t i = 0; i < text.size();) {
        size_t at = i;
        uint32_t c = take_char(text, i);
        if (c == ' ' && at != 0 && !after_plain_space && i != text.size()) {
            out.push_back(' ');
            after_plain_space = true;
            continue;
        }
        after_plain_space = false;
        if (c <= 32) {
            out += "&#" + std::to_string(c) + ";";
        } else if (c == '<') {
            out += "&lt;";
        } else if (c == '&') {
            out += "&amp;";
        } else if (attribute && c == '"') {
            out += "&quot;";
        } else {
            Common::AppendUtf8(out, c);
        }
    }
}

class text_writer {
public:
    explicit text_writer(o_file& output) : output_(output) {}

    void put(const std::string& bytes) {
        if (!bytes.empty() && output_.ok()) cfg::write_exact(output_, bytes.data(), uint32_t(bytes.size()));
    }

    // `d` is the nesting depth that sets the indentation, or -1 for none. At -1 the width d + 1 is
    // 0, so line breaks that stand for a space come without tabs.
    void write_element(const xml_node& node, int d) {
        std::string out;
        // A comment must not contain "--", so a '-' behind another '-' gets U+200B in front of it.
        if (node.name() == "!--") {
            out += "<!-- ";
            const std::u16string& text = node.text(0);
            for (size_t i = 0; i < text.size();) {
                size_t at = i;
                uint32_t c = take_char(text, i);
                if (c == '\n')
                    out += "\r\n";
                else if (c == '-' && at > 0 && text[at - 1] == u'-')
                    out += "\xE2\x80\x8B-";
                else
                    Common::AppendUtf8(out, c);
            }
            out += " -->";
            put(out);
            return;
        }
        out += '<';
        out += node.name();
        for (const auto& a : node.attributes()) {
            out += ' ';
            out += a.first;
            out += "=\"";
            escape(out, a.second, true);
            out += '"';
        }
        if (node.child_count() == 0 && node.text(0).empty()) {
            out += " />";
            put(out);
            return;
        }
        out += '>';
        const size_t segments = node.text_count();
        for (size_t i = 0; i < segments; ++i) {
            const bool last = i + 1 == segments;
            std::u16string text = node.text(i);
            bool newline_after = d >= 0;
            // A space before a child is written as the line break, which reads back as one space:
            // "x " before b is put as x, CR LF and b.
            if (!last && !text.empty() && text.back() == u' ') {
                text.pop_back();
                newline_after = true;
            }
            if (!text.empty()) {
                bool newline_before = d >= 0;
                if (i == 0 && text.size() > 1 && text.front() == u' ') {
                    text.erase(0, 1);
                    newline_before = true;
                }
                if (newline_before) {
                    out += "\r\n";
                    out.append(size_t(d + 1), '\t');
                }
                escape(out, text, false);
            }
            if (newline_after) {
                out += "\r\n";
                if (!last) out.append(size_t(d + 1), '\t');
            }
            if (!last) {
                // The child writes straight to the output, so what has gathered for this element
                // must go out first.
                put(out);
                out.clear();
                write_element(*node.child(i), d < 0 ? -1 : d + 1);
            }
        }
        // The last segment ended with a bare line break, so the closing tag gets its own tabs, one
        // fewer than the contents.
        if (d > 0) out.append(size_t(d), '\t');
        out += "</";
        out += node.name();
        out += '>';
        put(out);
    }

private:
    o_file& output_;
};

}  // namespace

void xml_document::save(o_file& output, unsigned flags) const {
    if (!root_) return;
    if (flags & kBinary) {
        binary_xml_write(*root_, output);
        output.flush();
        return;
    }
    text_writer w(output);
    if (flags & kByteOrderMark) w.put("\xEF\xBB\xBF");
    if (!(flags & kNoHeader)) w.put("<?xml version=\"1.0\" encoding=\"UTF-8\" ?>\r\n");
    w.write_element(*root_, (flags & kIndent) ? 0 : -1);
    w.put("\r\n");
    output.flush();
}
