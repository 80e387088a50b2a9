/*
 * Cuts a text into plain runs and tokens and rebuilds it with replacements. AnalyzeTokens picks a
 * state by whether there is an escape sequence, asks it which tokens to look for, and lets Scan
 * report through StatefulAnalyzer to that state, which passes the reports on to the caller's
 * analyzer. Begin and End go to the state directly, around the scan. TokenReplacer is such an
 * analyzer: replacements must be set before MakeSettings copies their tokens, and the result is
 * read after End.
 */
#include "winsys/token_replacer.h"

#include <memory>

#include "common/error.h"
#include "common/message_catalog.h"

#define WZT_SOURCE_ID 0x00C02120

namespace Core {

void TokenReplacer::SetReplacement(const TokenText& token, const TokenText& text) {
    replacements_[token] = text;
}

AnalyzerSettings TokenReplacer::MakeSettings() const {
    AnalyzerSettings settings;
    for (const auto& entry : replacements_) settings.tokens.insert(entry.first);
    return settings;
}

void TokenReplacer::Begin() { result_.clear(); }

void TokenReplacer::Token(const TokenText& token) {
    auto it = replacements_.find(token);
    // The replacement goes straight to the result and is not scanned again, so a "{0}" inside it
    // stays as it is. A token without a replacement is kept unchanged.
    result_ += it != replacements_.end() ? it->second : token;
}

void TokenReplacer::Text(const TokenText& text) { result_ += text; }

void TokenReplacer::End() {}

namespace {

// Forwards to a target it does not own.
class TokenAnalyzerDelegate : public virtual TokenAnalyzer {
public:
    explicit TokenAnalyzerDelegate(TokenAnalyzer& target) : target_(target) {}
    void Begin() override { target_.Begin(); }
    void Token(const TokenText& token) override { target_.Token(token); }
    void Text(const TokenText& text) override { target_.Text(text); }
    void End() override { target_.End(); }

protected:
    TokenAnalyzer& target_;
};

class TokenAnalyzerState : public virtual TokenAnalyzer {
public:
    // The settings the scanner must use in this state.
    virtual AnalyzerSettings Settings() const = 0;
};

// Both bases derive virtually from TokenAnalyzer and so share one; that lets the forwarding
// methods of the delegate implement the pure ones the state inherits.
class AnalyzerRawState : public TokenAnalyzerState, public TokenAnalyzerDelegate {
public:
    AnalyzerRawState(TokenAnalyzer& target, const AnalyzerSettings& settings)
        : TokenAnalyzerDelegate(target), settings_(settings) {}
    AnalyzerSettings Settings() const override { return settings_; }

private:
    AnalyzerSettings settings_;
};

// The token behind an escape sequence reaches the target as plain text.
class EscapementAwareState : public TokenAnalyzerState, public TokenAnalyzerDelegate {
public:
    EscapementAwareState(TokenAnalyzer& target, const AnalyzerSettings& settings)
        : TokenAnalyzerDelegate(target), settings_(settings) {}

    AnalyzerSettings Settings() const override {
        AnalyzerSettings scan = settings_;
        // The escape sequence is scanned for like a token, so that Token can see it and hold back
        // the token behind it.
        scan.tokens.insert(settings_.escape);
        return scan;
    }

    void Token(const TokenText& token) override {
        if (token == settings_.escape) {
            // The escape sequence itself stays in the text. With escape "\", the input "a\{0}b"
            // collects "a", "\", "{0}" and "b" and reaches the target as one text at End.
            pending_ += token;
            escaped_ = true;
            return;
        }
        if (escaped_) {
            pending_ += token;
            escaped_ = false;
            return;
        }
        if (!pending_.empty()) {
            target_.Text(pending_);
            pending_.clear();
        }
        target_.Token(token);
    }

    void Text(const TokenText& text) override {
        // Scan reports an empty run between an escape sequence and the token right behind it; that
        // run must not reset escaped_, or the token would be replaced after all.
        if (!text.empty()) {
            pending_ += text;
            escaped_ = false;
        } else if (!escaped_ && pending_.empty()) {
            target_.Text(text);
        }
    }

    void End() override {
        // Text is held back until a token or the end, so the remainder has to go out before the
        // target's End.
        target_.Text(pending_);
        pending_.clear();
        target_.End();
    }

private:
    AnalyzerSettings settings_;
    TokenText pending_;
    bool escaped_ = false;
};

// The analyzer the scanner talks to: forwards everything to its state.
class StatefulAnalyzer : public TokenAnalyzerDelegate {
public:
    StatefulAnalyzer(TokenAnalyzer& target, std::shared_ptr<TokenAnalyzerState> state)
        : TokenAnalyzerDelegate(target), state_(std::move(state)) {}
    void Begin() override { state_->Begin(); }
    void Token(const TokenText& token) override { state_->Token(token); }
    void Text(const TokenText& text) override { state_->Text(text); }
    void End() override { state_->End(); }
    TokenAnalyzerState& State() { return *state_; }

private:
    std::shared_ptr<TokenAnalyzerState> state_;
};

void Scan(const TokenText& input, const AnalyzerSettings& settings, TokenAnalyzer& analyzer) {
    // An empty token would match everywhere without moving the position, and the loop would not
    // end. Begin has already run by then, so a replacer's earlier result is gone.
    if (settings.tokens.count(TokenText()))
        throw Common::Error(WZT_SITE(1), kErrorEmptyToken, Common::MessageText(Common::kMsgEmptyToken));
    size_t position = 0, start = 0;
    const size_t end = input.size();
    while (position < end) {
        const TokenText* hit = nullptr;
        for (const auto& token : settings.tokens) {
            if (input.compare(position, token.size(), token) == 0 && position + token.size() <= end) {
                hit = &token;
                break;
            }
        }
        if (hit) {
            analyzer.Text(input.substr(start, position - start));
            analyzer.Token(*hit);
            position += hit->size();
            start = position;
        } else {
            ++position;
        }
        // Reports the tail once, at the end of the input; it is an empty run when the input ends
        // in a token.
        if (position >= end) analyzer.Text(input.substr(start));
    }
}

}  // namespace

void AnalyzeTokens(const TokenText& input, const AnalyzerSettings& settings, TokenAnalyzer& analyzer) {
    std::shared_ptr<TokenAnalyzerState> state;
    if (!settings.escape.empty())
        state = std::make_shared<EscapementAwareState>(analyzer, settings);
    else
        state = std::make_shared<AnalyzerRawState>(analyzer, settings);
    StatefulAnalyzer stateful(analyzer, state);
    state->Begin();
    AnalyzerSettings scan = state->Settings();
    if (scan.tokens.empty())
        stateful.Text(input);
    else
        Scan(input, scan, stateful);
    state->End();
}

}  // namespace Core
