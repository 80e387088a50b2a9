// Converters: the UTF-8 coder's table, the OEM code pages against an outside
// oracle (iconv natively, the system's own code-page tables under Windows),
// the factory matrix and the scrambling codec.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "processor/converter.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <unistd.h>
#endif

using Processor::Converter;
using Bytes = std::vector<unsigned char>;

namespace {

Processor::String U(const char16_t* s) { return Processor::String(s); }

// Encodes into a buffer of the size the converter itself asks for. The extra byte keeps the buffer
// from being empty when that size is 0, and a result of zero or less gives no bytes.
Bytes EncodeAll(Converter& c, const Processor::String& text) {
    std::vector<char> buffer(static_cast<size_t>(c.MaxEncodedSize(text)) + 1);
    int32_t n = c.Encode(buffer.data(), static_cast<int32_t>(buffer.size()), text);
    return Bytes(buffer.begin(), buffer.begin() + (n > 0 ? n : 0));
}

#ifndef _WIN32
// Runs iconv over `input`; the converted bytes.
Bytes Iconv(const char* from, const char* to, const Bytes& input) {
    // A writable array, because mkstemp replaces the X characters in place with the name it picks.
    char path[] = "/tmp/fmt-iconv-XXXXXX";
    int fd = mkstemp(path);
    // Non-fatal checks, since the fatal ones of the framework work just in functions that return
    // void.
    EXPECT_GE(fd, 0);
    EXPECT_EQ(write(fd, input.data(), input.size()), ssize_t(input.size()));
    close(fd);
    // The names are pasted into the command line as they are, so a caller can add an option, as
    // the code page test does with "CP437 -c".
    std::string cmd = std::string("iconv -f ") + from + " -t " + to + " " + path;
    Bytes out;
    // If the command can't be started the result stays empty, and the caller's comparison reports
    // it.
    if (std::FILE* p = popen(cmd.c_str(), "r")) {
        int ch;
        while ((ch = std::fgetc(p)) != EOF) out.push_back(static_cast<unsigned char>(ch));
        pclose(p);
    }
    // Removed after pclose has waited for iconv to end, so the file exists for as long as it is
    // read.
    unlink(path);
    return out;
}

// Joins two bytes to a unit, the low one first: AC 20 becomes U+20AC. A single byte left at the
// end is dropped.
Processor::String FromUtf16Le(const Bytes& b) {
    Processor::String s;
    for (size_t i = 0; i + 1 < b.size(); i += 2) s.append(static_cast<UChar>(b[i] | (b[i + 1] << 8)));
    return s;
}

// The reverse of FromUtf16Le, again with the low byte first and no byte order mark.
Bytes ToUtf16Le(const Processor::String& s) {
    Bytes b;
    for (int32_t i = 0; i < s.length(); ++i) {
        b.push_back(s.charAt(i) & 0xFF);
        b.push_back(s.charAt(i) >> 8);
    }
    return b;
}
#endif

}  // namespace

// ---- the framework's UTF-8 coder ------------------------------------------------

TEST(ConverterUtf8, EncodesEachUnitOnItsOwn) {
    // The expected lengths follow the UTF-8 limits: one byte up to 7F, two up to 7FF, three above.
    // U+20AC splits into the bits 0010, 000010 and 101100, giving E2 82 AC. The third check stands
    // on both sides of each limit.
    Processor::ConverterUTF8 c;
    EXPECT_EQ(EncodeAll(c, U(u"\u00E9")), (Bytes{0xC3, 0xA9}));
    EXPECT_EQ(EncodeAll(c, U(u"\u20AC")), (Bytes{0xE2, 0x82, 0xAC}));
    EXPECT_EQ(EncodeAll(c, U(u"A\u007F\u0080\u07FF\u0800")),
              (Bytes{0x41, 0x7F, 0xC2, 0x80, 0xDF, 0xBF, 0xE0, 0xA0, 0x80}));
    // A surrogate pair: two three-byte sequences of the units' own values.
    EXPECT_EQ(EncodeAll(c, U(u"\U0001F600")), (Bytes{0xED, 0xA0, 0xBD, 0xED, 0xB8, 0x80}));
    // The bound is four bytes for each unit, more than the three a single unit takes in the checks
    // above.
    EXPECT_EQ(c.MaxEncodedSize(5), 20);
}

TEST(ConverterUtf8, WritesOnlyWholeSequences) {
    Processor::ConverterUTF8 c;
    char buffer[4] = {0, 0, 0, 0};
    // "A" fits, the euro sign needs three more bytes than the two left.
    EXPECT_EQ(c.Encode(buffer, 3, U(u"A\u20ACB")), 1);
    EXPECT_EQ(buffer[0], 'A');
    // With four bytes, "A" and the euro sign fill the buffer exactly and "B" is left out.
    EXPECT_EQ(c.Encode(buffer, 4, U(u"A\u20ACB")), 4);
}

TEST(ConverterUtf8, DecodeTable) {
    // The payload bits are joined without checking the second byte: C3 41 gives 3 * 64 + 1, which
    // is U+00C1. A lead byte whose sequence is cut short ends the decoding, and what was decoded
    // before it stays.
    struct Case {
        Bytes in;
        std::u16string out;
    } cases[] = {
        {{0x41, 0xC3, 0xA9}, u"A\u00E9"},
        {{0xE2, 0x82, 0xAC}, u"\u20AC"},
        {{0xF0, 0x9F, 0x98, 0x80}, u"\uF600"},      // low 16 bits of U+1F600
        {{0xA9}, u"\u00A9"},                         // stray continuation byte
        {{0xF5, 0xFF}, u"\u00F5\u00FF"},             // no lead bytes
        {{0xC3, 0x41}, u"\u00C1"},                   // continuation taken whatever it is
        {{0x41, 0xE2, 0x82}, u"A"},                  // cut short: no unit, no over-read
        {{0xF0}, u""},
    };
    for (const Case& k : cases) {
        Processor::ConverterUTF8 c;
        // An exact-size heap copy, so a read past the end is caught.
        std::unique_ptr<char[]> in(new char[k.in.size()]);
        std::memcpy(in.get(), k.in.data(), k.in.size());
        // The seed shows that this form appends. Its result is the length of the whole string, so
        // the seed counts too and 1 is added to the expected length.
        Processor::String out(u"=");
        EXPECT_EQ(c.Decode(out, in.get(), int32_t(k.in.size())), int32_t(k.out.size() + 1));
        EXPECT_EQ(out, Processor::String(u"=") + Processor::String(k.out.c_str()));
        // Larger than any output in the table, so capacity plays no part here. The buffer form
        // counts just the units it wrote.
        char16_t units[8];
        EXPECT_EQ(c.Decode(units, 8, in.get(), int32_t(k.in.size())), int32_t(k.out.size()));
        EXPECT_EQ(std::u16string(units, k.out.size()), k.out);
    }
}

TEST(ConverterUtf8, DecodeBufferStopsAtCapacity) {
    Processor::ConverterUTF8 c;
    char16_t units[2];
    // The third character has no room and is dropped without an error.
    EXPECT_EQ(c.Decode(units, 2, "abc", 3), 2);
    EXPECT_EQ(units[1], u'b');
}

#ifndef _WIN32
TEST(ConverterUtf8, MatchesIconvOnTheBmpOutsideSurrogates) {
    Processor::String text;
    // Samples the range in steps of 97, starting past NUL and stopping before the surrogates,
    // which this coder and iconv treat differently.
    for (UChar u = 1; u < 0xD800; u += 97) text.append(u);
    // The second condition ends the loop when the 16-bit counter wraps. The last unit is 0xFFFC,
    // and adding 89 gives 0x0055, which is below 0xFFFE again, so the loop would otherwise never
    // stop.
    for (UChar u = 0xE000; u < 0xFFFE && u >= 0xE000; u += 89) text.append(u);
    Processor::ConverterUTF8 c;
    Bytes ours = EncodeAll(c, text);
    EXPECT_EQ(ours, Iconv("UTF-16LE", "UTF-8", ToUtf16Le(text)));
    Processor::String back;
    c.Decode(back, reinterpret_cast<const char*>(ours.data()), int32_t(ours.size()));
    EXPECT_EQ(back, text);
}
#endif

// ---- byte copier ----------------------------------------------------------------

TEST(ConverterFast, KeepsTheLowByte) {
    Processor::ConverterFast c;
    // The high byte is lost: U+20AC becomes AC.
    EXPECT_EQ(EncodeAll(c, U(u"\u20ACa\u00E9")), (Bytes{0xAC, 0x61, 0xE9}));
    Processor::String out(u"x");
    // Appends to the string like the UTF-8 coder but answers the number of new units, 2, and not
    // the total length of 3.
    EXPECT_EQ(c.Decode(out, "\xE9\x41", 2), 2);
    EXPECT_EQ(out, U(u"x\u00E9A"));
    EXPECT_FALSE(c.SetUnmappableAction(0));
}

// ---- OEM code pages -------------------------------------------------------------

TEST(SharedCodePages, OemNameTable) {
    // A null name means that the table has no converter for the page. 737 and 775 have no
    // converter of their own and get those of 869 and 850.
    struct Row {
        uint32_t cp;
        const char* name;
    } rows[] = {
        {437, "windows-437"}, {737, "windows-869"}, {775, "windows-850"}, {850, "windows-850"},
        {852, "windows-852"}, {855, "windows-855"}, {857, "windows-857"}, {866, "windows-866"},
        {869, "windows-869"}, {720, nullptr},       {1252, nullptr},      {0, nullptr},
    };
    for (const Row& r : rows) {
        const char* got = Processor::OemConverterName(r.cp);
        if (r.name) {
            // Fatal, because the comparison below needs a real string.
            ASSERT_NE(got, nullptr) << r.cp;
            EXPECT_STREQ(got, r.name) << r.cp;
        } else {
            EXPECT_EQ(got, nullptr) << r.cp;
        }
    }
}

TEST(SharedCodePages, OemConverterFollowsTheSystemCodePage) {
    Processor::SharedCodePages& shared = Processor::SharedCodePages::Instance();
    ASSERT_NE(shared.OemConverter(), nullptr);
    const char* expected = Processor::OemConverterName(Processor::SystemOemCodePage());
    if (expected) {
        UErrorCode status = U_ZERO_ERROR;
        // Both sides go through ucnv_getName, since a converter reports its canonical name and not
        // the alias it was opened with.
        EXPECT_STREQ(ucnv_getName(shared.OemConverter(), &status),
                     ucnv_getName(ucnv_open(expected, &status), &status));
    } else {
        // A page outside the table has no name, yet the check at the top still demands a converter
        // for it.
        EXPECT_EQ(shared.OemName(), nullptr);
    }
    EXPECT_EQ(shared.OemConverter(), shared.OemConverter());   // opened once
    ASSERT_NE(shared.Utf8Converter(), nullptr);
}

// Every OEM converter of the table decodes each byte of the upper half of its
// code page as the outside oracle does, and encodes it back to the same byte.
// ICU's tables and the oracles' differ in a few known cells, listed here.
TEST(ConverterICU, OemCodePagesMatchTheOracle) {
    struct Known {
        uint32_t cp;
        int byte;
    };
    const Known known[] = {
        {437, 0xE6},               // ICU: U+03BC, oracle: U+00B5 (micro sign)
        {852, 0xAA},               // ICU leaves it unmapped, oracle: U+00AC
        {869, 0x88}, {869, 0xEF},  // middle dot / tonos variants
    };
    auto isKnown = [&](uint32_t cp, int b) {
        for (const Known& k : known)
            if (k.cp == cp && k.byte == b) return true;
        return false;
    };
    // 737 and 775 are left out: the table gives them the converters of other pages, so the
    // oracle's own tables for them would not match.
    const uint32_t pages[] = {437, 850, 852, 855, 857, 866, 869};
    for (uint32_t cp : pages) {
        SCOPED_TRACE(cp);
        UErrorCode status = U_ZERO_ERROR;
        UConverter* handle = ucnv_open(Processor::OemConverterName(cp), &status);
        ASSERT_TRUE(U_SUCCESS(status));
        Processor::ConverterICU c(handle);
        // With action 2 a character that can't be mapped makes Encode fail. A substitute character
        // could otherwise pass for a result.
        ASSERT_TRUE(c.SetUnmappableAction(2));
        // The oracle's mapping of each byte; 0 where it has none.
        std::vector<UChar> oracle(256, 0);
#ifdef _WIN32
        for (int b = 0x80; b <= 0xFF; ++b) {
            char byte = static_cast<char>(b);
            wchar_t wide[2];
            // A byte the code page leaves undefined comes back as the C1
            // control of the same value: no mapping.
            if (MultiByteToWideChar(cp, MB_ERR_INVALID_CHARS, &byte, 1, wide, 2) == 1 &&
                !(wide[0] == b && b < 0xA0))
                oracle[b] = static_cast<UChar>(wide[0]);
        }
#else
        Bytes input;
        for (int b = 0x80; b <= 0xFF; ++b) {
            input.push_back(static_cast<unsigned char>(b));
            // The line break marks where each byte ends. iconv runs with -c and drops bytes it
            // can't map, so without the marks the later characters would move to the wrong byte.
            input.push_back('\n');
        }
        Processor::String lines =
            FromUtf16Le(Iconv(("CP" + std::to_string(cp) + " -c").c_str(), "UTF-16LE", input));
        int b = 0x80;
        // A line break moves on to the next byte, and a character before it belongs to the current
        // one. An empty line leaves the 0 that means no mapping.
        for (int32_t i = 0; i < lines.length() && b <= 0xFF; ++i) {
            if (lines.charAt(i) == u'\n') {
                ++b;
            } else {
                oracle[b] = lines.charAt(i);
            }
        }
        // 128 line breaks lead from 0x80 to 0x100. Any other end means that the output is cut
        // short, and the assignments above can't be relied on.
        ASSERT_EQ(b, 0x100);
#endif
        int compared = 0;
        for (int b = 0x80; b <= 0xFF; ++b) {
            if (!oracle[b] || isKnown(cp, b)) continue;
            char byte = static_cast<char>(b);
            Processor::String ours;
            c.Decode(ours, &byte, 1);
            // Any length other than 1 is turned into 0xFFFF, so it shows up as a mismatch with the
            // oracle.
            EXPECT_EQ(ours.length() == 1 ? ours.charAt(0) : 0xFFFF, oracle[b])
                << std::hex << "cp " << std::dec << cp << " byte 0x" << std::hex << b;
            char back[4];
            UChar u = oracle[b];
            // The way back starts from the oracle's character and not from our own decoding, so
            // two matching mistakes can't cancel out.
            ASSERT_EQ(c.Encode(back, 4, reinterpret_cast<const char16_t*>(&u), 1), 1)
                << "cp " << cp << " byte 0x" << std::hex << b;
            EXPECT_EQ(back[0], byte);
            ++compared;
        }
        // At most 128 bytes can be compared. The lower bound keeps a page from passing when the
        // oracle came back almost empty.
        EXPECT_GT(compared, 100);
    }
}

TEST(ConverterICU, UnmappableActions) {
    // Opens a new handle on each call, so no unmappable action set elsewhere carries over.
    auto open437 = [] {
        UErrorCode status = U_ZERO_ERROR;
        return ucnv_open("windows-437", &status);
    };
    // Code page 437 has no euro sign, so the middle character is the one that each action must
    // deal with.
    const char16_t text[] = u"a\u20ACb";
    char out[16];
    {
        Processor::ConverterICU c(open437());
        EXPECT_TRUE(c.SetUnmappableAction(1));   // skip
        ASSERT_EQ(c.Encode(out, 16, text, 3), 2);
        EXPECT_EQ(std::string(out, 2), "ab");
        EXPECT_TRUE(c.SetUnmappableAction(2));   // stop: the buffer form fails
        // One unmappable character voids the whole call, including the "a" before it.
        EXPECT_EQ(c.Encode(out, 16, text, 3), 0);
        EXPECT_TRUE(c.SetUnmappableAction(0));   // substitute
        EXPECT_EQ(c.Encode(out, 16, text, 3), 3);
        // 0 to 2 are the known actions. Another number is refused.
        EXPECT_FALSE(c.SetUnmappableAction(3));
    }
    // A converter without a handle refuses the action, and its size and buffer forms answer 0.
    Processor::ConverterICU none(nullptr);
    EXPECT_FALSE(none.SetUnmappableAction(0));
    EXPECT_EQ(none.MaxEncodedSize(U(u"abc")), 0);
    EXPECT_EQ(none.Encode(out, 16, text, 3), 0);
    char16_t units[4];
    EXPECT_EQ(none.Decode(units, 4, "ab", 2), 0);
    // The string forms fall back on ICU's default converter.
    Processor::String decoded;
    EXPECT_EQ(none.Decode(decoded, "ab", 2), 2);
    EXPECT_EQ(decoded, U(u"ab"));
}

TEST(ConverterICU, Utf8ConverterMatchesTheOracle) {
    std::unique_ptr<Converter> c(Processor::NewConverter(3, false));
    ASSERT_TRUE(c);
    Processor::String text(u"K\u00F6ln \u20AC \U0001F600");
    Bytes ours = EncodeAll(*c, text);
    // Here the surrogate pair becomes one four-byte sequence, F0 9F 98 80, where ConverterUTF8
    // writes two sequences of three bytes.
    EXPECT_EQ(ours, (Bytes{'K', 0xC3, 0xB6, 'l', 'n', ' ', 0xE2, 0x82, 0xAC, ' ', 0xF0, 0x9F,
                           0x98, 0x80}));
    Processor::String back(u"old");
    EXPECT_EQ(c->Decode(back, reinterpret_cast<const char*>(ours.data()), int32_t(ours.size())),
              text.length());
    EXPECT_EQ(back, text);   // replaced, not appended
}

// ---- factory --------------------------------------------------------------------

TEST(NewConverter, Matrix) {
    using namespace Processor;
    // Kinds 0 to 4 exist with either flag, and larger numbers give null. The flag changes the
    // class for kinds 0 and 2 alone.
    for (bool windows : {false, true}) {
        SCOPED_TRACE(windows);
        std::unique_ptr<Converter> c0(NewConverter(0, windows));
        std::unique_ptr<Converter> c1(NewConverter(1, windows));
        std::unique_ptr<Converter> c2(NewConverter(2, windows));
        std::unique_ptr<Converter> c3(NewConverter(3, windows));
        std::unique_ptr<Converter> c4(NewConverter(4, windows));
        EXPECT_EQ(NewConverter(5, windows), nullptr);
        EXPECT_EQ(NewConverter(0xFFFFFFFFu, windows), nullptr);
        EXPECT_NE(dynamic_cast<ConverterUTF8*>(c1.get()), nullptr);
        EXPECT_NE(dynamic_cast<ConverterStd*>(c3.get()), nullptr);
        EXPECT_NE(dynamic_cast<ConverterEncode*>(c4.get()), nullptr);
        if (windows) {
            auto* w0 = dynamic_cast<ConverterWin*>(c0.get());
            auto* w2 = dynamic_cast<ConverterWin*>(c2.get());
            ASSERT_NE(w0, nullptr);
            ASSERT_NE(w2, nullptr);
            // 0 and 1 are the Windows constants for the system's ANSI and OEM code pages, not page
            // numbers of their own.
            EXPECT_EQ(w0->CodePage(), 0u);
            EXPECT_EQ(w2->CodePage(), 1u);
            // Two bytes are reserved for each unit, so 7 units need 14.
            EXPECT_EQ(w0->MaxEncodedSize(7), 14);
        } else {
            EXPECT_NE(dynamic_cast<ConverterICU*>(c0.get()), nullptr);
            // Kind 0 is a ConverterICU but not a ConverterStd, the class that kinds 2 and 3 give.
            EXPECT_EQ(dynamic_cast<ConverterStd*>(c0.get()), nullptr);
            EXPECT_NE(dynamic_cast<ConverterStd*>(c2.get()), nullptr);
        }
    }
    Converter* fast = NewConverterFast();
    EXPECT_NE(dynamic_cast<ConverterFast*>(fast), nullptr);
    // Takes the pointer by reference and sets it to null, which is what makes the second call
    // below harmless.
    ReleaseConverter(fast);
    EXPECT_EQ(fast, nullptr);
    ReleaseConverter(fast);   // a null holder is left alone
}

TEST(NewConverter, SharedConvertersOutliveTheirUsers) {
    // Fetched before the converter in the block below is created and destroyed. That converter
    // must leave the shared handle open, or the calls after it would use a closed one.
    UConverter* shared = Processor::SharedCodePages::Instance().Utf8Converter();
    { std::unique_ptr<Converter> c(Processor::NewConverter(3, false)); }
    UErrorCode status = U_ZERO_ERROR;
    EXPECT_NE(ucnv_getName(shared, &status), nullptr);
    EXPECT_TRUE(U_SUCCESS(status));
    std::unique_ptr<Converter> again(Processor::NewConverter(3, false));
    EXPECT_EQ(EncodeAll(*again, U(u"\u00E9")), (Bytes{0xC3, 0xA9}));
}

TEST(ConverterWin, AnsiAndOemRoundTrip) {
    std::unique_ptr<Converter> c(Processor::NewConverter(0, true));
    Bytes bytes = EncodeAll(*c, U(u"plain ASCII"));
    EXPECT_EQ(std::string(bytes.begin(), bytes.end()), "plain ASCII");
    Processor::String out(u"gone");
    // The old content is replaced, and the result counts the new units.
    EXPECT_EQ(c->Decode(out, "abc", 3), 3);
    EXPECT_EQ(out, U(u"abc"));
#ifdef _WIN32
    std::unique_ptr<Converter> oem(Processor::NewConverter(2, true));
    char byte = 0;
    wchar_t e = 0x00E9;
    // The byte for this letter depends on the system's OEM page, so Windows itself supplies the
    // expected value.
    ASSERT_EQ(WideCharToMultiByte(CP_OEMCP, 0, &e, 1, &byte, 1, nullptr, nullptr), 1);
    EXPECT_EQ(EncodeAll(*oem, U(u"\u00E9")), (Bytes{static_cast<unsigned char>(byte)}));
#endif
}

// ---- scrambling codec -----------------------------------------------------------

TEST(ScramblingCodec, RoundTripAndSize) {
    // The last text starts with a NUL and needs its explicit length, or it would be empty. It
    // shows that the codec goes by length and not by a terminator.
    const std::u16string texts[] = {u"a", u"password", u"K\u00F6ln \u20AC \U0001F600",
                                   std::u16string(u"\u0000x", 2)};
    for (const std::u16string& t : texts) {
        Processor::String text(t.data(), int32_t(t.size()));
        Processor::String encoded, decoded;
        ASSERT_TRUE(Processor::EncodeText(encoded, text));
        // Each unit becomes three symbols, and a header of three comes first: the 8 units of
        // "password" give 27.
        EXPECT_EQ(encoded.length(), 3 * (text.length() + 1));
        for (int32_t i = 0; i < encoded.length(); ++i) EXPECT_LT(encoded.charAt(i), 0x80);
        ASSERT_TRUE(Processor::DecodeText(decoded, encoded));
        EXPECT_EQ(decoded, text);
    }
}

TEST(ScramblingCodec, Refusals) {
    Processor::String out(u"keep");
    // Empty text is refused, and the output keeps its old content.
    EXPECT_FALSE(Processor::EncodeText(out, Processor::String()));
    EXPECT_EQ(out, U(u"keep"));
    Processor::String encoded;
    ASSERT_TRUE(Processor::EncodeText(encoded, U(u"abc")));
    Processor::String decoded;
    EXPECT_FALSE(Processor::DecodeText(decoded, Processor::String()));
    // One or two symbols don't even make up the header triple.
    EXPECT_FALSE(Processor::DecodeText(decoded, encoded.tempSubString(0, 1)));
    EXPECT_FALSE(Processor::DecodeText(decoded, encoded.tempSubString(0, 2)));
    EXPECT_FALSE(Processor::DecodeText(decoded, encoded.tempSubString(0, 3)));   // header only
    Processor::String broken(encoded);
    // Changes the last symbol of the header. Choosing between two letters makes sure that the new
    // symbol differs from the old one. The header then no longer matches, and decoding must fail.
    broken.setCharAt(2, broken.charAt(2) == u'K' ? u'7' : u'K');
    EXPECT_FALSE(Processor::DecodeText(decoded, broken));
    EXPECT_TRUE(decoded.isEmpty());
    // Trailing symbols that make no triple are ignored.
    EXPECT_TRUE(Processor::DecodeText(decoded, encoded + U(u"Kd")));
    EXPECT_EQ(decoded, U(u"abc"));
}

TEST(ScramblingCodec, MixPositionWrapsAfter2040) {
    // Header at position 0, unit i (from 0) at position i + 1: unit 2038 is
    // the 2,039th, unit 2039 (the 2,040th) is mixed at position 0 again.
    Processor::String text;
    // Long enough to see the last position before the wrap, the wrap itself and one unit after it.
    for (int i = 0; i < 2041; ++i) text.append(static_cast<UChar>(0x41));
    Processor::ConverterEncode codec(Processor::ConverterEncode::DefaultHeader());
    std::vector<char> out(static_cast<size_t>(codec.MaxEncodedSize(text)));
    // 2041 units and the header make 2042 triples.
    ASSERT_EQ(codec.Encode(out.data(), int32_t(out.size()), text), 3 * 2042);
    // The added 1 steps over the header triple.
    auto triple = [&](int unitIndex) { return std::string(out.data() + 3 * (unitIndex + 1), 3); };
    auto expect = [](int position) {
        // Rebuilds the expected triple for a mix position. The cast keeps 16 bits, which split
        // into 4, 6 and 6: 0xABCD would give the symbols 10, 47 and 13.
        uint32_t c = static_cast<uint16_t>(0x41 ^ Processor::ConverterEncode::Mix(position));
        std::string s;
        s += Processor::ConverterEncode::Symbol(c >> 12);
        s += Processor::ConverterEncode::Symbol((c >> 6) & 63);
        s += Processor::ConverterEncode::Symbol(c & 63);
        return s;
    };
    EXPECT_EQ(triple(2038), expect(2039));
    EXPECT_EQ(triple(2039), expect(0));
    // After the wrap the positions count up again from 0.
    EXPECT_EQ(triple(2040), expect(1));
    Processor::String back;
    EXPECT_EQ(codec.Decode(back, out.data(), int32_t(out.size())), 2041);
    EXPECT_EQ(back, text);
}

TEST(ScramblingCodec, ShortBuffers) {
    Processor::ConverterEncode codec(0x1234);
    char out[8];
    EXPECT_EQ(codec.Encode(out, 2, u"ab", 2), 0);   // not even the header fits
    // The two triples take 6 bytes. A third would need 9, so "b" is left out and no partial triple
    // is written.
    EXPECT_EQ(codec.Encode(out, 8, u"ab", 2), 6);   // header and one unit
    char16_t units[1];
    EXPECT_EQ(codec.Decode(units, 1, out, 6), 1);
    EXPECT_EQ(units[0], u'a');
    Processor::ConverterEncode other(0x4321);
    // A codec with another header value doesn't accept the text and decodes nothing.
    EXPECT_EQ(other.Decode(units, 1, out, 6), 0);
    // Four units and the header, three symbols each.
    EXPECT_EQ(codec.MaxEncodedSize(4), 15);
}
