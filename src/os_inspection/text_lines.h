// The line rules of boot.ini and of the DOS configuration files: lines,
// comment and heading lines, key lines split into key and value.  All texts
// are 8-bit; names and keys compare without regard to ASCII case.
#pragma once

#include <cstddef>
#include <string>

namespace qzv {

// One line of a text: [start, contentEnd) without its line end; `next` is
// the position after the line feed (the text's end for a last line without
// one).
struct text_line {
    size_t start = 0;
    size_t contentEnd = 0;
    size_t next = 0;
};

// The line that starts at `position`; false when the text is used up.  The
// line feed and one carriage return before it are not part of the line; a
// last line without a line feed also loses a final carriage return.
bool read_line(const std::string& text, size_t position, text_line& line);

enum class line_kind { kKey, kComment, kHeading };

// The line's kind by its first non-blank character (';' comment, '[' heading).
line_kind classify_line(const std::string& line);
// A heading's section name: after '[' and blanks, up to ']' or the end,
// without trailing blanks.
std::string heading_name(const std::string& line);
// A key line's key (from the first non-blank up to a blank, '=' or the end)
// and value (after blanks, an optional '=' and blanks, without trailing
// blanks).  `keyStart` is the key's position in the line.
void split_key_line(const std::string& line, std::string& key, std::string& value, size_t* keyStart = nullptr);

bool equal_nocase_8bit(const std::string& a, const std::string& b);
std::string lower_8bit(std::string text);

}  // namespace qzv
