// Templates with numbered placeholders such as "{0}".
//
// A scan cuts a text into plain-text runs and token occurrences and reports
// them to an analyzer; TokenReplacer is the analyzer that puts a replacement
// text in place of every token.
#pragma once

#include <map>
#include <set>
#include <string>

namespace Core {

using TokenText = std::u16string;

// The tokens a scan looks for (tried in ascending code-unit order, so a token
// that is a prefix of another wins) and the escape sequence (empty: none).
struct AnalyzerSettings {
    std::set<TokenText> tokens;
    TokenText escape;
};

// Receives one scan: Begin, then Text and Token reports in input order, then End.
class TokenAnalyzer {
public:
    virtual ~TokenAnalyzer() = default;
    virtual void Begin() = 0;
    virtual void Token(const TokenText& token) = 0;
    virtual void Text(const TokenText& text) = 0;
    virtual void End() = 0;
};

class TokenReplacer : public TokenAnalyzer {
public:
    // Stores or overwrites the replacement of `token`.
    void SetReplacement(const TokenText& token, const TokenText& text);
    // The map's tokens and no escape sequence.
    AnalyzerSettings MakeSettings() const;
    TokenText Result() const { return result_; }

    void Begin() override;
    void Token(const TokenText& token) override;
    void Text(const TokenText& text) override;
    void End() override;

private:
    std::map<TokenText, TokenText> replacements_;
    TokenText result_;
};

// Scans `input` with `settings` and reports to `analyzer`.  Raises
// Common::Error 0xE60001 when the token set holds the empty text.
void AnalyzeTokens(const TokenText& input, const AnalyzerSettings& settings, TokenAnalyzer& analyzer);

constexpr unsigned kErrorEmptyToken = 0xE60001;

}  // namespace Core
