// Line rules of the 8-bit configuration texts.
#include "os_inspection/text_lines.h"

namespace qzv {
namespace {

// Blank means space or tab here; carriage returns and other control characters count as content.
bool IsBlank(char c) { return c == ' ' || c == '\t'; }
char Upper(char c) { return (c >= 'a' && c <= 'z') ? char(c - 'a' + 'A') : c; }

// Returns text.size() when only blanks are left, so callers compare the result with the size
// before they read a character.
size_t SkipBlanks(const std::string& text, size_t at) {
    while (at < text.size() && IsBlank(text[at])) ++at;
    return at;
}

// Never goes below `from`, so an all-blank range comes back empty and the callers' `end - at`
// cannot wrap around.
size_t TrimBlanksEnd(const std::string& text, size_t from, size_t end) {
    while (end > from && IsBlank(text[end - 1])) --end;
    return end;
}

}  // namespace

// Callers walk a text by passing `next` back as the position: "a\r\nb" gives [0,1) with next 3,
// then [3,4) with next 4, then false.
bool read_line(const std::string& text, size_t position, text_line& line) {
    if (position >= text.size()) return false;
    const size_t feed = text.find('\n', position);
    line.start = position;
    if (feed == std::string::npos) {
        line.next = text.size();
        line.contentEnd = text.size();
    } else {
        line.next = feed + 1;
        line.contentEnd = feed;
    }
    // The test against `start` keeps an empty line from losing the last character of the line
    // before it.
    if (line.contentEnd > line.start && text[line.contentEnd - 1] == '\r') --line.contentEnd;
    return true;
}

// Empty and all-blank lines also come out as kKey; split_key_line then yields an empty key and
// value.
line_kind classify_line(const std::string& line) {
    const size_t first = SkipBlanks(line, 0);
    if (first < line.size() && line[first] == ';') return line_kind::kComment;
    if (first < line.size() && line[first] == '[') return line_kind::kHeading;
    return line_kind::kKey;
}

std::string heading_name(const std::string& line) {
    size_t at = SkipBlanks(line, 0);
    if (at < line.size() && line[at] == '[') ++at;
    at = SkipBlanks(line, at);
    size_t end = line.find(']', at);
    if (end == std::string::npos) end = line.size();
    return line.substr(at, TrimBlanksEnd(line, at, end) - at);
}

// A second '=' belongs to the value: "a==b" splits into "a" and "=b", while "a b" splits into "a"
// and "b".
void split_key_line(const std::string& line, std::string& key, std::string& value, size_t* keyStart) {
    const size_t start = SkipBlanks(line, 0);
    size_t end = start;
    while (end < line.size() && !IsBlank(line[end]) && line[end] != '=') ++end;
    key = line.substr(start, end - start);
    if (keyStart) *keyStart = start;
    size_t at = SkipBlanks(line, end);
    if (at < line.size() && line[at] == '=') ++at;
    at = SkipBlanks(line, at);
    value = line.substr(at, TrimBlanksEnd(line, at, line.size()) - at);
}

bool equal_nocase_8bit(const std::string& a, const std::string& b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (Upper(a[i]) != Upper(b[i])) return false;
    return true;
}

std::string lower_8bit(std::string text) {
    for (char& c : text)
        if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
    return text;
}

}  // namespace qzv
