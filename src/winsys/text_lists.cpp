/*
 * Text steps for registry values: filling templates, splitting and filtering lists, cutting out a
 * program path. ValueText keeps a stored terminating NUL as a unit of the text, so
 * ContainsIgnoringCase cuts both sides with UpToNul before it searches, and IsBlank counts a text
 * of NULs as blank. No state is kept between calls; the splitting functions append to `out`, while
 * the template, path and registry functions overwrite it.
 */
#include "winsys/text_lists.h"

#include <cwctype>

#include "common/layout.h"
#include "winsys/token_replacer.h"

namespace Tool {

namespace {

char16_t Lower(char16_t c) { return char16_t(std::towlower(wint_t(c))); }

template <class Container>
Container& SplitInto(const WText& text, char16_t separator, Container& out) {
    // "a,,b" split at ',' adds "a", "" and "b": n separators give n + 1 pieces, so an empty text
    // still adds one empty piece.
    size_t start = 0;
    for (;;) {
        size_t at = text.find(separator, start);
        if (at == WText::npos) break;
        out.push_back(text.substr(start, at - start));
        start = at + 1;
    }
    out.push_back(text.substr(start));
    return out;
}

}  // namespace

WText& FormatTemplate(WText& out, const WText& templ, const WText* value) {
    Core::TokenReplacer replacer;
    std::unique_ptr<WText> token = WideFromNarrow("{0}");
    replacer.SetReplacement(*token, value ? *value : WText());
    Core::AnalyzeTokens(templ, replacer.MakeSettings(), replacer);
    // Assigned after the scan has finished, so `out` may be the same object as `templ`.
    out = replacer.Result();
    return out;
}

std::list<WText>& SplitString(const WText& text, char16_t separator, std::list<WText>& out) {
    return SplitInto(text, separator, out);
}

std::vector<WText>& SplitString(const WText& text, char16_t separator, std::vector<WText>& out) {
    return SplitInto(text, separator, out);
}

void RemoveContaining(std::list<WText>& entries, const std::list<WText>& patterns) {
    for (auto it = entries.begin(); it != entries.end();) {
        bool hit = false;
        for (const auto& pattern : patterns)
            if (ContainsIgnoringCase(*it, pattern)) { hit = true; break; }
        // erase returns the entry after the removed one; the erased iterator itself can no longer
        // be advanced.
        it = hit ? entries.erase(it) : std::next(it);
    }
}

uint32_t ExecutablePathOf(const WText& commandLine, WText& out) {
    constexpr size_t kMaxUnits = 259;
    out.clear();
    if (!commandLine.empty() && commandLine[0] == u'"') {
        size_t close = commandLine.find(u'"', 1);
        if (close == WText::npos) return 87;   // ERROR_INVALID_PARAMETER
        // For "C:\a.exe" in quotes the closing quote is at 9, so 8 units are taken; a longer path
        // is cut and still returns 0.
        out = commandLine.substr(1, std::min(close - 1, kMaxUnits));
        return 0;
    }
    out = commandLine.substr(0, std::min(commandLine.size(), kMaxUnits));
    return 0;
}

std::unique_ptr<WText> WideFromNarrow(const char* narrow) {
    if (!narrow) return nullptr;
    auto wide = std::make_unique<WText>();
    // Without the cast a signed char 0xE9 would widen to 0xFFE9 instead of 0x00E9.
    for (const char* p = narrow; *p; ++p) wide->push_back(char16_t(static_cast<unsigned char>(*p)));
    return wide;
}

bool ContainsIgnoringCase(const WText& text, const WText& pattern) {
    WText a(text.size(), u'\0'), b(pattern.size(), u'\0');
    for (size_t i = 0; i < text.size(); ++i) a[i] = Lower(text[i]);
    for (size_t i = 0; i < pattern.size(); ++i) b[i] = Lower(pattern[i]);
    // Both compared as NUL-terminated texts, as the registry gives them.
    return UpToNul(a).find(UpToNul(b)) != WText::npos;
}

// A NUL followed by other text is not blank, although UpToNul would cut it to nothing.
bool IsBlank(const WText& text) {
    for (char16_t c : text)
        if (c != u'\0') return false;
    return true;
}

bool ValueText(const std::vector<uint8_t>& data, WText& out) {
    out.clear();
    if (data.empty()) return true;
    if (data.size() % 2) return false;
    // Registry texts are UTF-16LE.
    std::optional<std::u16string> text = Common::Layout::ByteView(data).Utf16Le(0, data.size() / 2);
    if (!text) return false;
    out.assign(text->begin(), text->end());
    return true;
}

WText UpToNul(const WText& text) {
    size_t nul = text.find(u'\0');
    return nul == WText::npos ? text : text.substr(0, nul);
}

}  // namespace Tool
