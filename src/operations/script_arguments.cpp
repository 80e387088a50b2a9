/*
 * Turns the argument of a recorded command into script text and back. Both directions ask
 * DaArgumentEncodingOf first, so moving a code to another encoding changes writing and reading
 * together, and scripts written before the move no longer read back the same. Writing follows
 * pointer arguments into memory; reading rebuilds the buffer and gives it to the engine, whose
 * answer becomes the argument.
 */
#include "operations/script_arguments.h"

#include <cstring>
#include <vector>

#include "operations/script_errors.h"
#include "operations/script_names.h"
#include "operations/script_text.h"

namespace Operations {

namespace {

constexpr uint64_t kWordBytes = 4;
// The length word at the front of a byte block counts itself.
constexpr uint64_t kBlockLengthBytes = 4;

const void* AddressOf(uint64_t argument) {
    return reinterpret_cast<const void*>(static_cast<uintptr_t>(argument));
}

// The leading 32-bit word of a letter-hex token, in memory order; missing
// bytes stay 0.
uint32_t LeadingWord(const std::string& token) {
    // Zeroed first because DecodeLetterHex leaves the bytes it does not reach untouched: the token
    // "ac" gives 02 00 00 00, which is 2 on a little-endian machine.
    uint8_t bytes[4] = {};
    DecodeLetterHex(token, bytes, sizeof(bytes));
    uint32_t word = 0;
    std::memcpy(&word, bytes, sizeof(word));
    return word;
}

}  // namespace

DaArgumentEncoding DaArgumentEncodingOf(int32_t code) {
    if (code >= 1 && code <= 42) {
        return DaArgumentEncoding::kNone;
    }
    // A code not listed, 0 and 43 included, falls through to kNumber instead of being refused. A
    // new command with a pointer argument therefore needs a case here, or its bare address would
    // be written as a decimal number.
    switch (code) {
    case 44:
        return DaArgumentEncoding::kWordArray;
    case 68: case 69: case 75: case 80: case 89: case 90: case 125:
        return DaArgumentEncoding::kText;
    case 79: case 92:
        return DaArgumentEncoding::kByteBlock;
    case 87: case 88: case 209:
        return DaArgumentEncoding::kCommandName;
    case 111: case 120:
        return DaArgumentEncoding::kFileSystemName;
    default:
        return DaArgumentEncoding::kNumber;
    }
}

void AppendDaArgument(std::string& out, int32_t code, uint64_t argument) {
    switch (DaArgumentEncodingOf(code)) {
    case DaArgumentEncoding::kNone:
        return;
    case DaArgumentEncoding::kWordArray: {
        uint32_t count = 0;
        // A null argument and an array of zero words both end as "aaaaaaaa", which
        // DecodeDaArgument turns into a null argument. The count is copied with memcpy, so the
        // address need not be aligned.
        if (argument != 0) {
            std::memcpy(&count, AddressOf(argument), sizeof(count));
        }
        if (count == 0) {
            const uint8_t zero[4] = {};
            AppendLetterHex(out, zero, sizeof(zero));
            return;
        }
        // The count word is written along with the words it counts: a count of 3 gives 4 * (3 + 1)
        // = 16 bytes, or 32 letters.
        AppendLetterHex(out, static_cast<const uint8_t*>(AddressOf(argument)), kWordBytes * (uint64_t(count) + 1));
        return;
    }
    case DaArgumentEncoding::kText: {
        const char16_t* text = static_cast<const char16_t*>(AddressOf(argument));
        // Null and empty texts are both written as "aaaa", so either comes back as an empty text
        // buffer, not as null.
        AppendLetterHexText(out, text ? std::u16string_view(text) : std::u16string_view());
        return;
    }
    case DaArgumentEncoding::kByteBlock: {
        uint32_t length = 0;
        if (argument != 0) {
            std::memcpy(&length, AddressOf(argument), sizeof(length));
        }
        // A length below 4 cannot even cover its own word, so the block is written as length 0 and
        // reads back as null.
        if (length < kBlockLengthBytes) {
            const uint8_t zero[4] = {};
            AppendLetterHex(out, zero, sizeof(zero));
            return;
        }
        // Unlike the word array, nothing is added here: a length of 12 already means the length
        // word and 8 bytes after it.
        AppendLetterHex(out, static_cast<const uint8_t*>(AddressOf(argument)), length);
        return;
    }
    case DaArgumentEncoding::kCommandName: {
        const char* name = DaCommandNameOfCode(static_cast<int32_t>(argument));
        // Every code without a name gets this same word, so the original number cannot be
        // recovered from the script.
        out += name ? name : "unknown";
        return;
    }
    case DaArgumentEncoding::kFileSystemName: {
        const char* name = DaFileSystemNameOfKind(static_cast<uint32_t>(argument));
        out += name ? name : "unknown";
        return;
    }
    case DaArgumentEncoding::kNumber:
        AppendScriptNumber(out, argument);
        return;
    }
}

int DecodeDaArgument(const std::string& token, int32_t code, DaScriptEngine& engine, uint64_t& argument) {
    // Cleared first, so the null and corrupted cases leave 0 and not the caller's earlier value.
    argument = 0;
    switch (DaArgumentEncodingOf(code)) {
    case DaArgumentEncoding::kNone:
        return kDaScriptOk;
    case DaArgumentEncoding::kWordArray: {
        const uint64_t count = LeadingWord(token);
        if (count == 0) {
            return kDaScriptOk;   // a null argument
        }
        // N + 1 words counted in 64 bits: a count of 0xFFFFFFFF must not
        // wrap to an empty allocation that the decoding then overruns.
        const uint64_t bytes = kWordBytes * (count + 1);
        // Checked before the allocation, so a huge count in a short token fails here instead of
        // requesting gigabytes. A count of 2, for example, needs room for 12 bytes.
        if (bytes > LetterHexCapacity(token)) {
            return kDaScriptCorrupted;
        }
        std::vector<uint8_t> words(static_cast<size_t>(bytes), 0);
        // Decoding starts again at the front of the token, so the buffer holds the count word too,
        // in the layout AppendDaArgument reads.
        DecodeLetterHex(token, words.data(), words.size());
        argument = engine.AdoptArgument(std::move(words));
        return kDaScriptOk;
    }
    case DaArgumentEncoding::kText: {
        const std::vector<char16_t> text = DecodeLetterHexText(token);
        argument = engine.AdoptTextArgument(text);
        return kDaScriptOk;
    }
    case DaArgumentEncoding::kByteBlock: {
        const uint64_t length = LeadingWord(token);
        if (length == 0) {
            return kDaScriptOk;   // a null argument
        }
        // The length counts its own word, so a block shorter than it is as
        // corrupt as one longer than the token.
        if (length < kBlockLengthBytes || length > LetterHexCapacity(token)) {
            return kDaScriptCorrupted;
        }
        std::vector<uint8_t> block(static_cast<size_t>(length), 0);
        DecodeLetterHex(token, block.data(), block.size());
        argument = engine.AdoptArgument(std::move(block));
        return kDaScriptOk;
    }
    case DaArgumentEncoding::kCommandName:
        // The cast to 32 unsigned bits keeps the upper half of the argument zero; a negative code
        // would otherwise be sign-extended.
        argument = static_cast<uint32_t>(DaCommandCodeOfName(token));
        return kDaScriptOk;
    case DaArgumentEncoding::kFileSystemName:
        argument = DaFileSystemKindOfName(token);
        return kDaScriptOk;
    case DaArgumentEncoding::kNumber:
        argument = ParseScriptNumber64(token);
        return kDaScriptOk;
    }
    return kDaScriptOk;
}

}  // namespace Operations
