// The XML tree, text XML and binary XML.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "config/archive/memory_file.h"
#include "config/xml/binary_xml.h"
#include "config/xml/xml_document.h"

namespace {

using Bytes = std::string;

// An input over a string held in memory. At the end a read delivers fewer bytes than asked for,
// then 0, and that is how the loader learns that the input is over.
class string_input : public i_file {
public:
    explicit string_input(std::string s) : s_(std::move(s)) {}
    void read(void* buffer, uint32_t length, uint32_t* done) override {
        // at_ never passes the size, so the subtraction cannot wrap below zero.
        size_t n = std::min<size_t>(length, s_.size() - at_);
        std::memcpy(buffer, s_.data() + at_, n);
        at_ += n;
        *done = uint32_t(n);
    }
    // The binary tests use this to check that the loader took the input up to its last byte.
    size_t left() const { return s_.size() - at_; }

private:
    std::string s_;
    size_t at_ = 0;
};

struct Loaded {
    bool ok;
    int line, column;
};

Loaded Load(xml_document& doc, const std::string& text) {
    string_input in(text);
    // Zeroed first, so line and column have a defined value even where load does not set them.
    Loaded r{};
    r.ok = doc.load(in, &r.line, &r.column);
    return r;
}

// Expects the write to succeed, so the test of a refused document calls save itself. An empty
// document leaves no data, which becomes an empty string.
std::string Save(const xml_document& doc, unsigned flags) {
    std::unique_ptr<Common::MemoryFile> out(Common::MemoryFile::Create());
    doc.save(*out, flags);
    EXPECT_TRUE(out->ok());
    const char* data = reinterpret_cast<const char*>(out->data());
    return data ? std::string(data, size_t(out->size())) : std::string();
}

// Document A: attributes that need escaping, a leaf with text, an empty child.
xml_document DocumentA() {
    xml_document doc;
    // Nodes are made with new and handed over: append_child and set_root take ownership, so
    // nothing here is deleted.
    auto* r = new xml_node("r");
    // Two spaces in a row, because the reader would reduce them to one unless the writer escapes
    // the second.
    r->set_attribute("a", std::u16string(u"x  y"));
    r->set_attribute("b", std::u16string(u"<&\">'"));
    auto* c = new xml_node("c");
    c->text(0) = u"t";
    r->append_child(c);
    r->append_child(new xml_node("e"));
    doc.set_root(r);
    return doc;
}

const std::string kHeader = "<?xml version=\"1.0\" encoding=\"UTF-8\" ?>\r\n";

// ---- the model ---------------------------------------------------------------------

TEST(XmlNode, SegmentsFollowTheChildren) {
    // A node with n children has n + 1 text segments: segment i stands before child i and the last
    // one after the last child. So a new node has one empty segment, and two children make three.
    xml_node n("n");
    EXPECT_EQ(n.text_count(), 1u);
    EXPECT_EQ(n.text(0), u"");
    n.append_child(new xml_node("a"));
    n.append_child(new xml_node("b"));
    EXPECT_EQ(n.text_count(), 3u);
    // Inserting at position 0 puts the child first, at position 1 after the
    // first segment (also first).
    n.text(0) = u"s0";
    // Positions count segments and children together: 0 is before segment 0 and 1 is after it. The
    // new child brings its own empty segment, text(1), so s0 stays in front and the children
    // become z, a, b.
    n.insert_child(1, new xml_node("z"));
    EXPECT_EQ(n.child(0)->name(), "z");
    EXPECT_EQ(n.child(0)->parent(), &n);
    EXPECT_EQ(n.text(0), u"s0");
    EXPECT_EQ(n.text(1), u"");
    EXPECT_EQ(n.find_child("b"), n.child(2));
    EXPECT_EQ(n.find_child("B"), nullptr);
}

TEST(XmlNode, RemovingAChildJoinsItsSegments) {
    // When both sides have a space at the joint, one of them is dropped: "1 " and " 2" give "1 2".
    // A space on one side stays, and none is added where there was none, so "1" and "2" give "12".
    struct {
        std::u16string before, after, joined;
    } cases[] = {{u"1 ", u" 2", u"1 2"}, {u"1", u" 2", u"1 2"}, {u"1 ", u"2", u"1 2"}, {u"1", u"2", u"12"},
                 {u"", u" 2", u" 2"}};
    for (const auto& c : cases) {
        xml_node n("n");
        auto* child = new xml_node("c");
        n.append_child(child);
        n.text(0) = c.before;
        n.text(1) = c.after;
        ASSERT_TRUE(n.remove_child(child));
        // remove_child gives the node back to the caller, who must free it. It stays alive to the
        // end of the loop body, so the second removal below gets a valid pointer that is no longer
        // a child.
        std::unique_ptr<xml_node> owned(child);
        EXPECT_EQ(n.text_count(), 1u);
        EXPECT_EQ(n.text(0), c.joined);
        EXPECT_FALSE(n.remove_child(child));
    }
}

TEST(XmlNode, DeepCopyAndAttributes) {
    xml_document a = DocumentA();
    // The copy has its own children, whose parent pointers lead to the copy and not to the source,
    // and it has no parent itself.
    xml_node copy(*a.root());
    EXPECT_EQ(copy.parent(), nullptr);
    ASSERT_EQ(copy.child_count(), 2u);
    EXPECT_NE(copy.child(0), a.root()->child(0));
    EXPECT_EQ(copy.child(0)->parent(), &copy);
    EXPECT_EQ(copy.child(0)->text(0), u"t");

    xml_node n("n");
    n.set_attribute("k", "1");
    // Setting a name again replaces its value, so the list still holds one attribute.
    n.set_attribute("k", uint32_t(4294967295u));
    EXPECT_EQ(n.attributes().size(), 1u);
    EXPECT_EQ(n.get_attribute("k", ""), "4294967295");
    n.set_attribute("big", uint64_t(18446744073709551615ull));
    EXPECT_EQ(n.get_attribute("big", u""), u"18446744073709551615");
    // Numbers are read as strtoul reads them: leading spaces are skipped, reading stops at the
    // first other character, and no digits give 0. A minus sign wraps modulo 2^32, so -5 becomes
    // 4294967291, while a number that is too large becomes 4294967295.
    struct {
        const char* value;
        uint32_t number;
    } numbers[] = {{"12abc", 12}, {"", 0}, {"-1", 4294967295u}, {"-5", 4294967291u}, {"  7", 7},
                   {"99999999999", 4294967295u}, {"x1", 0}};
    for (const auto& c : numbers) {
        n.set_attribute("u", c.value);
        // The default of 3 is for a missing attribute; one that is present but unreadable, such as
        // "x1", gives 0.
        EXPECT_EQ(n.get_attribute_uint("u", 3), c.number) << c.value;
    }
    EXPECT_EQ(n.get_attribute_uint("missing", 3), 3u);
    // Narrowing keeps the low byte of each unit.
    n.set_attribute("w", std::u16string(u"A\u0142"));
    EXPECT_EQ(n.get_attribute("w", ""), std::string("A\x42"));
}

TEST(Base64, EncodeAndDecode) {
    // Inputs of 0 to 3 bytes cover each kind of last group: none, two padding signs, one, and a
    // full group. The 4-byte case also reaches the slash of the alphabet and needs its length
    // given because of the NUL inside.
    struct {
        std::string bytes;
        std::u16string text;
    } cases[] = {{"", u""}, {"M", u"TQ=="}, {"Ma", u"TWE="}, {"Man", u"TWFu"}, {std::string("\xff\xfe\x00\x01", 4), u"//4AAQ=="}};
    for (const auto& c : cases) {
        // Each 3 bytes become 4 units, and the 8 extra leave room for a last partial group: 4
        // bytes reserve 12 units and use 8.
        std::vector<char16_t> out(c.bytes.size() / 3 * 4 + 8);
        char16_t* end = base64_encode(out.data(), reinterpret_cast<const uint8_t*>(c.bytes.data()),
                                      reinterpret_cast<const uint8_t*>(c.bytes.data()) + c.bytes.size());
        EXPECT_EQ(std::u16string(out.data(), end), c.text);
        // The extra byte keeps data() from being null for an empty text. There the returned end
        // equals the start, and a null end means that the text was refused.
        std::vector<uint8_t> back(base64_decoded_size(c.text.size()) + 1);
        uint8_t* bend = base64_decode(back.data(), c.text.data(), c.text.data() + c.text.size());
        ASSERT_NE(bend, nullptr);
        EXPECT_EQ(std::string(back.data(), bend), c.bytes);
    }
    // White space is skipped anywhere, even between two padding signs. Refused are a group that is
    // not full, such as TWF, anything but white space after the padding, and characters outside
    // the alphabet. T=== fails because one symbol carries 6 bits, less than a byte.
    struct {
        std::u16string text;
        const char* bytes;   // null: refused
    } decode[] = {{u"TW\n Fu", "Man"}, {u"TWF", nullptr}, {u"TW=", nullptr}, {u"TQ==  \r\n", "M"},
                  {u"TQ==x", nullptr}, {u"TWE=TWE=", nullptr}, {u"T\u00e9Fu", nullptr}, {u"T===", nullptr},
                  {u"TQ= =", "M"}, {u"TWFu!", nullptr}};
    for (const auto& c : decode) {
        std::vector<uint8_t> back(base64_decoded_size(c.text.size()) + 1);
        uint8_t* end = base64_decode(back.data(), c.text.data(), c.text.data() + c.text.size());
        if (!c.bytes) {
            EXPECT_EQ(end, nullptr);
        } else {
            ASSERT_NE(end, nullptr);
            EXPECT_EQ(std::string(back.data(), end), c.bytes);
        }
    }
}

TEST(XmlNode, BinaryTextInBlocksOf1536Bytes) {
    // 1536 is divisible by 3, so a block of this size encodes to 1536 / 3 * 4 = 2048 units with no
    // padding, and the blocks can be joined into one valid text.
    std::string bytes(1536, '\0');
    // A factor of 7 has no divisor in common with 256, so the pattern runs through all byte
    // values.
    for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = char(i * 7);
    string_input in(bytes);
    xml_node n("n");
    n.set_binary_text(in);
    EXPECT_EQ(n.text(0).size(), 2048u);
    EXPECT_EQ(n.text(0).find(u'='), std::u16string::npos);
    std::unique_ptr<MemoryFile> back(n.binary_text_as_file());
    ASSERT_TRUE(back);
    // More is asked for than there is; done must come back as 1536.
    std::string got(2000, '\0');
    uint32_t done = 0;
    back->read(&got[0], 2000, &done);
    EXPECT_EQ(got.substr(0, done), bytes);

    // 1538 bytes are a full block and 2 more. The rest becomes eHk= at position 2048, 2052 units
    // in total, and replaces the earlier text instead of following it.
    string_input tail(bytes + "xy");
    n.set_binary_text(tail);
    EXPECT_EQ(n.text(0).size(), 2052u);
    EXPECT_EQ(n.text(0).substr(2048), u"eHk=");
    n.text(0) = u"not base64!";
    EXPECT_EQ(n.binary_text_as_file(), nullptr);
}

// ---- reading text XML -----------------------------------------------------------------

TEST(TextXml, WhiteSpaceAndSegments) {
    // Runs of white space become one space, and white space at the start or end of an element is
    // dropped. Next to a child it stays, so "1 <b/> 2" keeps both spaces. A space written as &#32;
    // or inside CDATA is content and is not touched, though CR LF in CDATA still becomes a line
    // feed.
    struct {
        std::string text;
        std::vector<std::u16string> segments;   // of the root
    } cases[] = {
        {"<a>a   b</a>", {u"a b"}},
        {"<a>\n  a \t b \n</a>", {u"a b"}},
        {"<a>1<b/>2</a>", {u"1", u"2"}},
        {"<a>1 <b/> 2</a>", {u"1 ", u" 2"}},
        {"<a> <b/> </a>", {u"", u""}},
        {"<a>x<b/> <c/></a>", {u"x", u" ", u""}},
        {"<a>&#32;x&#32;</a>", {u" x "}},
        {"<a>a &amp; b</a>", {u"a & b"}},
        {"<a>&lt;&gt;&quot;&apos;&amp;</a>", {u"<>\"'&"}},
        {"<a>&#x41;&#66;</a>", {u"AB"}},
        {"<a>&#0;</a>", {std::u16string(1, u'\0')}},
        {"<a>x <![CDATA[ y<\r\n]]]></a>", {u"x  y<\n]"}},
        {"<a>x<![CDATA[]]></a>", {u"x"}},
        {"<a>'\"></a>", {u"'\">"}},
        {"\xEF\xBB\xBF<a>b</a>", {u"b"}},
        {"<?xml version=\"1.0\"?>\n<!-- c -- c -->\n<a>b<!-- x --></a>\n<!-- after -->\n<?pi?>  ", {u"b"}},
        {"<a>\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80</a>", {u"\u00e9\u20ac\U0001F600"}},
    };
    for (const auto& c : cases) {
        xml_document doc;
        Loaded r = Load(doc, c.text);
        ASSERT_TRUE(r.ok) << c.text << " at " << r.line << ":" << r.column;
        std::vector<std::u16string> got;
        for (size_t i = 0; i < doc.root()->text_count(); ++i) got.push_back(doc.root()->text(i));
        EXPECT_EQ(got, c.segments) << c.text;
    }
}

// Tokens longer than the 1024-byte reading steps, and a reader that hands out
// its bytes a few at a time.
class trickle_input : public i_file {
public:
    // step must be above 0, because a read that delivers nothing counts as the end of the input.
    trickle_input(std::string s, size_t step) : s_(std::move(s)), step_(step) {}
    void read(void* buffer, uint32_t length, uint32_t* done) override {
        // Gives at most step bytes even when more are asked for and available, so the loader must
        // not take a short read for the end.
        size_t n = std::min<size_t>({length, step_, s_.size() - at_});
        std::memcpy(buffer, s_.data() + at_, n);
        at_ += n;
        *done = uint32_t(n);
    }

private:
    std::string s_;
    size_t step_;
    size_t at_ = 0;
};

TEST(TextXml, LongTokensAcrossReads) {
    std::string word;
    for (int i = 0; i < 3000; ++i) word += char('a' + i % 26);
    std::string utf8;
    // One group is 2 + 3 + 4 = 9 bytes, and 1024 is not a multiple of 9, so some reading steps end
    // inside a character.
    for (int i = 0; i < 900; ++i) utf8 += "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80";
    std::u16string utf16;
    for (int i = 0; i < 900; ++i) utf16 += u"\u00e9\u20ac\U0001F600";
    const std::string name = "n" + std::string(2000, 'x');
    // The three spaces in the text must come out as one, even when a read ends between them, and
    // the CDATA part must join the same segment.
    const std::string text = "<?xml version=\"1.0\"?><" + name + " v=\"" + word + " " + utf8 + "\">" + word +
                             "   " + utf8 + "<![CDATA[" + word + "]]></" + name + ">";
    // Steps of 1, 3 and 1000 bytes cut names, characters and markup at different places. The last
    // is larger than the whole text, so there the loader's own steps decide.
    for (size_t step : {size_t(1), size_t(3), size_t(1000), size_t(1 << 20)}) {
        xml_document doc;
        trickle_input in(text, step);
        int line, column;
        ASSERT_TRUE(doc.load(in, &line, &column)) << step << " at " << line << ":" << column;
        const std::u16string w(word.begin(), word.end());
        EXPECT_EQ(doc.root()->name(), name);
        EXPECT_EQ(doc.root()->get_attribute("v", u""), w + u" " + utf16) << step;
        EXPECT_EQ(doc.root()->text(0), w + u" " + utf16 + w) << step;
    }
}

TEST(TextXml, AttributeValues) {
    xml_document doc;
    // Values follow the rules for text: white space at the edges goes, a tab or a run inside
    // becomes one space, and &#32; stays. The default "-" in the checks tells an empty value, as
    // in e, from a missing attribute.
    ASSERT_TRUE(Load(doc, "<a x=\" x \" y = '&#32;y&#32;' z=\"a\tb  c\" e='' q='\"'/>").ok);
    const xml_node* a = doc.root();
    EXPECT_EQ(a->get_attribute("x", u"-"), u"x");
    EXPECT_EQ(a->get_attribute("y", u"-"), u" y ");
    EXPECT_EQ(a->get_attribute("z", u"-"), u"a b c");
    EXPECT_EQ(a->get_attribute("e", u"-"), u"");
    EXPECT_EQ(a->get_attribute("q", u"-"), u"\"");
}

TEST(TextXml, Refused) {
    // The list mixes broken structure with characters XML does not allow: a surrogate (D800),
    // U+FFFE, an overlong form (C0 80), a code above U+10FFFF (F4 90 80 80) and a character cut
    // short. A hexadecimal reference needs a small x.
    const char* cases[] = {
        " \xEF\xBB\xBF<a/>",          // a mark after a space is text
        "<a>&#xD800;</a>", "<a>&#65534;</a>", "<a>&#X41;</a>", "<a>&#;</a>", "<a>&#65</a>",
        "<a>&nbsp;</a>", "<a>& b</a>", "<a x='1' x='2'/>", "<a></b>", "<a/><b/>", "<a/>text",
        "<!DOCTYPE a><a/>", "<a>\x01</a>", "<a>\xC0\x80</a>", "<a>\xED\xA0\x80</a>", "<a>\xEF\xBF\xBE</a>",
        "<a>\xF4\x90\x80\x80</a>", "<a>\xF0\x9F\x98</a>", "<a x=y/>", "<a x='<'/>", "<a / >", "<a>",
        "<a><b></a>", "", "text", "<a>\0</a>", "<1/>", "<a x='1'", "<a x='1",
    };
    for (const char* text : cases) {
        xml_document doc;
        EXPECT_FALSE(Load(doc, text).ok) << text;
    }
    xml_document doc;
    // A C string ends at its first NUL, so the entry in the list above is read as "<a>". With the
    // length of 8 given, the NUL itself reaches the loader.
    EXPECT_FALSE(Load(doc, std::string("<a>\0</a>", 8)).ok);
}

TEST(TextXml, StopPositionIsReported) {
    xml_document doc;
    // On the second line two spaces and <b> fill columns 1 to 5, so column 6 is the start of the
    // end tag that does not match.
    Loaded r = Load(doc, "<a>\n  <b></c></a>");
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.line, 2);
    EXPECT_EQ(r.column, 6);
    // The position is set on success too, and then tells where reading ended.
    r = Load(doc, "<a>\n\tx</a>");
    EXPECT_TRUE(r.ok);
    EXPECT_EQ(r.line, 2);
}

TEST(TextXml, NestingDepthIsBounded) {
    // Pins the limit between two depths without naming it: 200 levels must load, while 100000 must
    // be refused and not use up the stack.
    auto nested = [](int depth) {
        std::string s;
        for (int i = 0; i < depth; ++i) s += "<e>";
        for (int i = 0; i < depth; ++i) s += "</e>";
        return s;
    };
    xml_document doc;
    EXPECT_TRUE(Load(doc, nested(200)).ok);
    EXPECT_FALSE(Load(doc, nested(100000)).ok);
}

// ---- writing text XML -------------------------------------------------------------------

TEST(TextXml, WriterOutputForEachFlag) {
    xml_document doc = DocumentA();
    // Just the second space is escaped, since a single one survives reading. Inside double quotes
    // > and ' can stand as they are.
    const std::string open = "<r a=\"x &#32;y\" b=\"&lt;&amp;&quot;>'\">";
    EXPECT_EQ(Save(doc, 0), kHeader + open + "<c>t</c><e /></r>\r\n");
    const std::string indented = open + "\r\n\t<c>\r\n\t\tt\r\n\t</c>\r\n\t<e />\r\n</r>\r\n";
    EXPECT_EQ(Save(doc, xml_document::kIndent), kHeader + indented);
    EXPECT_EQ(Save(doc, xml_document::kIndent | xml_document::kByteOrderMark), "\xEF\xBB\xBF" + kHeader + indented);
    EXPECT_EQ(Save(doc, xml_document::kNoHeader), open + "<c>t</c><e /></r>\r\n");
    // Names are numbered from 0 in order of first use, elements and attributes together: r 0, a 1,
    // b 2, c 3, e 4. After the name come the number of attributes, the number of segments, and
    // then segments and children in turn, each text after its length. The literal is split before
    // letters such as a, b and c, which a hex escape would otherwise swallow.
    const std::string binary(
        "BXML\x01\x01"
        "\x00\x01r\x02"
        "\x01\x01" "a\x04x  y"
        "\x02\x01" "b\x05<&\">'"
        "\x03\x00"
        "\x03\x01" "c\x00\x01\x01t"
        "\x00"
        "\x04\x01" "e\x00\x01\x00"
        "\x00",
        44);
    // The indent flag changes nothing in the binary form, where added white space would become
    // part of the text.
    EXPECT_EQ(Save(doc, xml_document::kBinary | xml_document::kIndent), binary);
    EXPECT_EQ(Save(xml_document(), 0), "");
}

TEST(TextXml, WriterSegmentsCdataAndComments) {
    xml_document doc;
    auto* p = new xml_node("p");
    p->append_child(new xml_node("x"));
    p->text(0) = u"1 ";
    p->text(1) = u" 2";
    doc.set_root(p);
    // A space before a child may be written as a line break, since the reader turns it back into a
    // space. The leading space of the next segment is written as &#32;.
    EXPECT_EQ(Save(doc, xml_document::kNoHeader), "<p>1\r\n<x />&#32;2</p>\r\n");

    p->text(0) = u"l1\nl2";
    p->text(1) = u"a\r\nb";
    // Text with a line feed goes into CDATA, where the break survives as CR LF and reads back as a
    // line feed. A carriage return would be lost there, so that text uses references instead.
    EXPECT_EQ(Save(doc, xml_document::kNoHeader), "<p><![CDATA[l1\r\nl2]]><x />a&#13;&#10;b</p>\r\n");
    // The text contains the mark that ends CDATA, so the line feed has to be written as a
    // reference.
    p->text(0) = u"x]]>\ny";
    p->text(1) = u"";
    EXPECT_EQ(Save(doc, xml_document::kNoHeader), "<p>x]]>&#10;y<x /></p>\r\n");

    // A node named !-- is written as a comment. Two hyphens may not stand inside one, so a
    // zero-width space (U+200B, the bytes E2 80 8B) is put between them.
    auto* comment = new xml_node("!--");
    comment->text(0) = u"a--b\nc";
    p->text(0) = u"";
    p->append_child(comment);
    EXPECT_EQ(Save(doc, xml_document::kNoHeader), "<p><x /><!-- a-\xE2\x80\x8B-b\r\nc --></p>\r\n");
}

// What the writer writes, the reader reads back (names, attributes, texts).
// Indentation adds white space at segment edges, which reads back as one
// space: with `trimmed` the segments are compared without edge spaces.
std::u16string Trim(std::u16string s) {
    while (!s.empty() && s.front() == u' ') s.erase(0, 1);
    while (!s.empty() && s.back() == u' ') s.pop_back();
    return s;
}

void ExpectSameTree(const xml_node& a, const xml_node& b, bool trimmed = false) {
    EXPECT_EQ(a.name(), b.name());
    EXPECT_EQ(a.attributes(), b.attributes());
    // This must stop the function, because the loops below index both trees by the counts of a.
    // Equal child counts also mean equal segment counts.
    ASSERT_EQ(a.child_count(), b.child_count()) << a.name();
    for (size_t i = 0; i < a.text_count(); ++i) {
        if (trimmed)
            EXPECT_EQ(Trim(a.text(i)), Trim(b.text(i))) << a.name() << " segment " << i;
        else
            EXPECT_EQ(a.text(i), b.text(i)) << a.name() << " segment " << i;
    }
    for (size_t i = 0; i < a.child_count(); ++i) ExpectSameTree(*a.child(i), *b.child(i), trimmed);
}

xml_document RichDocument() {
    xml_document doc;
    auto* r = new xml_node("root");
    r->set_attribute("emoji", std::u16string(u"smile \U0001F600 and \u00e9\u20ac"));
    // Raw spaces at the edges of a value would be trimmed by the reader, so this one comes back
    // whole just when the writer escapes them.
    r->set_attribute("spaces", std::u16string(u"  lead and trail  "));
    r->set_attribute("xmlns:ns", "urn:x");
    r->set_attribute("ns:k", "v");
    auto* a = new xml_node("item");
    a->text(0) = u"text with \U0001F4BE and <&>";
    r->append_child(a);
    auto* b = new xml_node("multi");
    // As plain text the line feed and the tab would both be read as spaces.
    b->text(0) = u"line 1\nline 2\tTab";
    r->append_child(b);
    auto* c = new xml_node("mixed");
    c->append_child(new xml_node("x"));
    c->text(0) = u"before ";
    c->text(1) = u" after";
    r->append_child(c);
    r->append_child(new xml_node("root"));   // the root's name again, deeper
    doc.set_root(r);
    return doc;
}

TEST(TextXml, RoundTripsForEveryFlagIncludingCharactersBeyondTheBmp) {
    xml_document doc = RichDocument();
    for (unsigned flags : {0u, 1u, 2u, 3u, 4u, 5u, 8u}) {
        std::string bytes = Save(doc, flags);
        xml_document back;
        Loaded r = Load(back, bytes);
        ASSERT_TRUE(r.ok) << "flags " << flags << " at " << r.line << ":" << r.column;
        // The comparison ignores edge spaces for the indented forms alone; for the others a
        // changed space is an error.
        ExpectSameTree(*doc.root(), *back.root(), (flags & xml_document::kIndent) != 0);
    }
    // The supplementary characters are written as 4-byte UTF-8.
    EXPECT_NE(Save(doc, 0).find("\xF0\x9F\x98\x80"), std::string::npos);
}

TEST(TextXml, TextToBinaryToText) {
    const std::string text =
        "<?xml version=\"1.0\"?><cfg a=\"1\"><k n=\"x\">v \U0001F600</k> <k n=\"y\"/>tail<z/></cfg>";
    xml_document first;
    ASSERT_TRUE(Load(first, text).ok);
    xml_document second;
    // load gets no flag for the form: the same call reads the binary bytes here and text
    // elsewhere.
    ASSERT_TRUE(Load(second, Save(first, xml_document::kBinary)).ok);
    ExpectSameTree(*first.root(), *second.root());
    xml_document third;
    ASSERT_TRUE(Load(third, Save(second, 0)).ok);
    // Compared with the first tree and not the second, so small losses in the two steps cannot add
    // up unseen.
    ExpectSameTree(*first.root(), *third.root());
    EXPECT_EQ(Save(first, 0), Save(third, 0));
}

#ifndef _WIN32
TEST(TextXml, WriterOutputIsWellFormedForXmllint) {
    // Without WZT_BUILD the files go below the current directory.
    const char* build = std::getenv("WZT_BUILD");
    std::string dir = std::string(build ? build : ".") + "/tests/config/xmllint/";
    std::system(("mkdir -p '" + dir + "'").c_str());
    xml_document a = DocumentA();
    xml_document rich = RichDocument();
    int n = 0;
    for (const xml_document* doc : {&a, &rich}) {
        for (unsigned flags : {0u, 1u, 3u}) {
            std::string path = dir + "doc" + std::to_string(n++) + ".xml";
            // The stream is a temporary, closed at the end of this statement, so the file is
            // complete before xmllint opens it.
            std::ofstream(path, std::ios::binary) << Save(*doc, flags);
            EXPECT_EQ(std::system(("xmllint --noout '" + path + "'").c_str()), 0) << path;
        }
    }
}
#endif

// ---- binary XML -------------------------------------------------------------------------

TEST(BinaryXml, TheVersion1ExampleDecodes) {
    xml_document doc;
    // After the 6-byte head come id 0, the length 8 with the name, no attributes, one segment and
    // its length 0, 19 bytes in all. The length is given because the literal contains NULs.
    string_input in(std::string("BXML\x01\x01\x00\x08resource\x00\x01\x00", 19));
    int line, column;
    ASSERT_TRUE(doc.load(in, &line, &column));
    EXPECT_EQ(doc.root()->name(), "resource");
    EXPECT_TRUE(doc.root()->attributes().empty());
    EXPECT_EQ(doc.root()->child_count(), 0u);
    EXPECT_EQ(in.left(), 0u);
    EXPECT_EQ(Save(doc, xml_document::kBinary), std::string("BXML\x01\x01\x00\x08resource\x00\x01\x00", 19));
}

TEST(BinaryXml, Version2IsRead) {
    // r{k="vv"} "a" <c/> then a raw item (odd length), then the ends.
    const std::string v2("BXML\x02\x01"
                         "\x01\x01r"
                         "\x02\x01k\x04vv"
                         "\x00"
                         "\x02" "a"
                         "\x03\x01" "c\x00\x00\x00"
                         "\x03Z"
                         "\x00",
                         27);
    // Here ids start at 1, since 0 ends a list of attributes or children. Text lengths are
    // doubled: 2 stands for one character and 4 for two. The odd 3 marks one raw byte, the Z,
    // which is passed over and leaves text(1) empty.
    xml_document doc;
    string_input in(v2);
    int line, column;
    ASSERT_TRUE(doc.load(in, &line, &column));
    const xml_node* r = doc.root();
    EXPECT_EQ(r->name(), "r");
    EXPECT_EQ(r->get_attribute("k", u""), u"vv");
    ASSERT_EQ(r->child_count(), 1u);
    EXPECT_EQ(r->child(0)->name(), "c");
    EXPECT_EQ(r->text(0), u"a");
    EXPECT_EQ(r->text(1), u"");
    EXPECT_EQ(in.left(), 0u);

    // A root whose name id is 0 gives an empty document and success.
    xml_document empty;
    string_input zero(std::string("BXML\x02\x01\x00", 7));
    EXPECT_TRUE(empty.load(zero, &line, &column));
    EXPECT_EQ(empty.root(), nullptr);
}

TEST(BinaryXml, RefusedInputs) {
    // Builds depth elements with two segments each, around one leaf. The first spells out the name
    // e and the others refer to it by id 0. The closing zero bytes are the empty second segments,
    // one for each open element.
    auto nested = [](int depth) {
        std::string s("BXML\x01\x01\x00\x01" "e\x00\x02\x00", 12);
        for (int i = 1; i < depth; ++i) s += std::string("\x00\x00\x02\x00", 4);
        s += std::string("\x00\x00\x01\x00", 4);
        for (int i = 0; i < depth; ++i) s += std::string("\x00", 1);
        return s;
    };
    // The fifth byte of a varint has room for 4 bits of a 32-bit number, so 1F there is too much.
    // F0 FF FF FF 0F does fit and gives 4294967280, a length that must be refused against the few
    // bytes left, both for a name and for a text.
    const std::string cases[] = {
        std::string("BXML\x03\x01\x00\x01r\x00\x01\x00", 12),             // version 3
        std::string("BXML\x01\x01\x00\x01r\x00\x00", 11),                 // no segments
        std::string("BXML\x01\x01\x00\x01r\x00\x01", 10),                 // short
        std::string("BXML\x01\x01\x00\xFF\xFF\xFF\xFF\x1F", 12),          // varint beyond 32 bits
        std::string("BXML\x01\x01\x00\xFF\xFF\xFF\xFF\xFF\x01", 13),      // six-byte varint
        std::string("BXML\x01\x01\x00\xF0\xFF\xFF\xFF\x0Fr", 13),         // length beyond the input
        std::string("BXML\x01\x01\x00\x01r\x00\x01\xF0\xFF\xFF\xFF\x0F", 15),
        std::string("BXML\x01\x01\x00\x01r\x00\x02\x00\x07", 13),         // unknown id without a name
        nested(1000),
    };
    for (const auto& c : cases) {
        xml_document doc;
        string_input in(c);
        int line, column;
        EXPECT_FALSE(doc.load(in, &line, &column)) << c.size();
    }
    xml_document ok;
    // The same shape with fewer levels loads, so the refusal of nested(1000) comes from its depth
    // and not from its bytes.
    string_input in(nested(100));
    int line, column;
    EXPECT_TRUE(ok.load(in, &line, &column));
}

TEST(BinaryXml, NamesAreWrittenOnceThenById) {
    xml_document doc;
    auto* r = new xml_node("n");
    auto* c = new xml_node("m");
    c->append_child(new xml_node("n"));
    r->append_child(c);
    doc.set_root(r);
    // The inner n appears as the single id 0 with no name after it; n and m are spelled out once,
    // as ids 0 and 1.
    EXPECT_EQ(Save(doc, xml_document::kBinary),
              std::string("BXML\x01\x01\x00\x01n\x00\x02\x00\x01\x01m\x00\x02\x00\x00\x00\x01\x00\x00\x00", 24));
}

TEST(BinaryXml, MoreThan255AttributesAreRefused) {
    xml_document doc;
    auto* r = new xml_node("r");
    for (int i = 0; i < 256; ++i) r->set_attribute(("a" + std::to_string(i)).c_str(), "v");
    doc.set_root(r);
    // Saved without the Save helper, which expects success. The refusal shows in the file's failed
    // state, and its size of 0 means that no partial document was left in it.
    std::unique_ptr<Common::MemoryFile> out(Common::MemoryFile::Create());
    doc.save(*out, xml_document::kBinary);
    EXPECT_TRUE(out->failed());
    EXPECT_EQ(out->size(), 0u);
}

}  // namespace
