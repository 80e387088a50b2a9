// Text helpers of the registry steps: templates, splitting, filtering and
// cutting the program path out of a command line.  UTF-16 throughout.
#pragma once

#include <cstdint>
#include <list>
#include <memory>
#include <string>
#include <vector>

namespace Tool {

using WText = std::u16string;

// Every "{0}" of `templ` replaced by `value` (empty for null); raises what
// the token replacer raises.
WText& FormatTemplate(WText& out, const WText& templ, const WText* value);

// Appends the pieces between separators, empty ones included; the piece
// after the last separator is always appended.
std::list<WText>& SplitString(const WText& text, char16_t separator, std::list<WText>& out);
std::vector<WText>& SplitString(const WText& text, char16_t separator, std::vector<WText>& out);

// Removes from `entries` every entry that contains, ignoring case, any of
// `patterns`; an empty pattern removes everything.
void RemoveContaining(std::list<WText>& entries, const std::list<WText>& patterns);

// The program path of a command line: the quoted part when it starts with a
// quote, else the whole text; at most 259 units.  Returns 0, or 87 for an
// opening quote without a closing one (`out` is then empty).
uint32_t ExecutablePathOf(const WText& commandLine, WText& out);

// Each byte widened to one unit, without a code page; null gives null.
std::unique_ptr<WText> WideFromNarrow(const char* narrow);

// Both texts lowered unit by unit, then a substring search.
bool ContainsIgnoringCase(const WText& text, const WText& pattern);

// Empty or only NUL characters.
bool IsBlank(const WText& text);

// Registry data as UTF-16 text: empty data gives an empty text, an odd byte
// size is not text (false).  A string's terminating NUL stays its last unit.
bool ValueText(const std::vector<uint8_t>& data, WText& out);

// The text up to its first NUL.
WText UpToNul(const WText& text);

}  // namespace Tool
