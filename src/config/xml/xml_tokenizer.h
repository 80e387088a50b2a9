// The tokenizer of text XML: a small XML (elements, attributes, text, the
// five predefined entities, character references, CDATA sections, comments
// and processing instructions) read as UTF-8 with white space normalised.
#pragma once

#include <cstdint>
#include <string>

class i_file;

class xml_tokenizer {
public:
    enum token {
        kEnd = 0,
        kError = 1,
        kStartTag = 2,       // '<' Name
        kTagEnd = 3,         // '>'
        kEmptyEnd = 4,       // "/>"
        kEndTag = 5,         // "</" Name
        kAttributeName = 6,
        kAssign = 7,         // '=', white space, opening quote
        kText = 8,
        kBinary = 9,         // the magic "BXML"
    };

    // Reads through `input` and scans the first token at once.
    explicit xml_tokenizer(i_file& input);

    token next();
    token kind() const { return kind_; }
    const std::string& name() const { return name_; }
    const std::u16string& text() const { return text_; }
    int line() const { return line_; }
    int column() const { return column_; }

private:
    enum condition {
        kInitial = 0,
        kContent = 1,
        kCdata = 2,
        kTag = 3,
        kDoubleQuoted = 4,
        kSingleQuoted = 5,
        kComment = 6,
        kInstruction = 7,
    };

    token scan();
    token scan_reference();
    token text_token();
    token end_or_error();
    void scan_name();
    bool decode_run(size_t from);
    void fill(size_t needed);
    size_t available() const;
    uint8_t peek(size_t offset);
    bool looking_at(const char* text);
    bool at_end() const;
    void advance_position();

    i_file& input_;
    condition condition_ = kInitial;
    int space_mode_ = 2;   // 0 none pending, 1 pending, 2 suppressed
    bool end_of_input_ = false;
    int line_ = 1;
    int column_ = 0;
    std::string buffer_;
    size_t start_ = 0;
    size_t cursor_ = 0;
    token kind_ = kEnd;
    std::string name_;
    std::u16string text_;
};
