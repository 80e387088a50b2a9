/*
 * Checks which byte images are accepted as a message catalog and how loaded texts are reached by
 * entry number. An image holds an entry count and a text size, both little-endian, then one 32-bit
 * offset per entry, then the text block. The refused images are mostly altered copies of the
 * product's catalog, each with one thing wrong. Loading publishes global pointers, so the fixture
 * reloads the product catalog after each case.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "common/error.h"
#include "common/message_catalog.h"
#include "support/catalog_fixture.h"

namespace {

using Bytes = std::vector<unsigned char>;

// Reads the low byte first and does no bounds check, so four bytes must exist from `at` on. The
// casts keep the shift by 24 out of signed int.
uint32_t Le32(const Bytes& b, size_t at) {
    return uint32_t(b[at]) | uint32_t(b[at + 1]) << 8 | uint32_t(b[at + 2]) << 16 | uint32_t(b[at + 3]) << 24;
}
// Overwrites four existing bytes, so the buffer must be resized beforehand. 0x01020304 is stored
// as 04 03 02 01.
void PutLe32(Bytes& b, size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) b[at + i] = uint8_t(v >> (8 * i));
}

// A catalog of `count` entries made from the product's texts: the offsets
// table is cut or extended (extra entries point at the first text).
Bytes WithCount(uint32_t count) {
    const Bytes& product = Testing::ProductCatalogBytes();
    const uint32_t n = Le32(product, 0);
    const uint32_t textSize = Le32(product, 4);
    Bytes out(8);
    PutLe32(out, 0, count);
    PutLe32(out, 4, textSize);
    for (uint32_t i = 0; i < count; ++i) {
        // Offset 0 is valid, so with 3594 entries only the count is wrong.
        uint32_t off = i < n ? Le32(product, 8 + 4 * i) : 0;
        out.resize(out.size() + 4);
        PutLe32(out, out.size() - 4, off);
    }
    // Offsets count from the start of the text block, so the block can be copied unchanged
    // although the table before it has another length.
    out.insert(out.end(), product.begin() + 8 + 4 * n, product.end());
    return out;
}

class CatalogTest : public ::testing::Test {
protected:
    // Each case loads into its own owner; the product catalog is reloaded
    // afterwards so that other tests of this program keep working.
    void TearDown() override {
        owner_.Release();
        Testing::EnsureProductCatalog();
    }
    bool Load(const Bytes& bytes) { return Testing::LoadCatalogBytes(bytes, owner_); }
    Common::MessageCatalog owner_;
};

TEST_F(CatalogTest, ProductCatalogLoads) {
    ASSERT_TRUE(Load(Testing::ProductCatalogBytes()));
    EXPECT_EQ(std::u16string(Common::MessageText(2193)), u"Access is denied.");
    EXPECT_STREQ(Common::MessageTextA(545), "windows-1252");
    EXPECT_EQ(std::u16string(Common::MessageText(201)), u"Corvane");
    EXPECT_EQ(std::u16string(Common::MessageText(2754)), u"StowlineMonitor.exe");
    EXPECT_EQ(std::u16string(Common::MessageText(2893)), u"Software\\Corvane\\DVQ\\ConnectionStrings");
    EXPECT_EQ(std::u16string(Common::MessageText(0)), u"");   // unnamed entries are empty
    // Published bounds cover every text, and every entry has its own text.
    const Bytes& product = Testing::ProductCatalogBytes();
    EXPECT_EQ(Common::g_CatalogEnd - Common::g_CatalogBegin, ptrdiff_t(Le32(product, 4)));
    for (uint32_t i = 0; i < Common::kMessageCount; ++i) {
        auto* p = static_cast<const uint8_t*>(Common::g_MessageTable[i]);
        ASSERT_GE(p, Common::g_CatalogBegin);
        // Strictly below the end, since even an empty text needs room for its terminator.
        ASSERT_LT(p, Common::g_CatalogEnd);
        if (i > 0) {
            ASSERT_NE(Common::g_MessageTable[i], Common::g_MessageTable[i - 1]);
        }
    }
    // The 8-bit texts lie behind all UTF-16 texts.
    EXPECT_GT(static_cast<const void*>(Common::MessageTextA(545)),
              static_cast<const void*>(Common::MessageText(3592)));
}

TEST_F(CatalogTest, RefusesBadFiles) {
    const Bytes& product = Testing::ProductCatalogBytes();
    struct Case { const char* what; Bytes bytes; };
    std::vector<Case> cases;
    cases.push_back({"3592 entries", WithCount(3592)});
    cases.push_back({"3594 entries", WithCount(3594)});
    cases.push_back({"empty", Bytes()});
    // Six bytes hold the entry count but only half of the text size.
    cases.push_back({"half a header", Bytes(product.begin(), product.begin() + 6)});
    // The header is complete, but 100 bytes hold just 25 offsets.
    cases.push_back({"offsets cut short", Bytes(product.begin(), product.begin() + 8 + 100)});
    cases.push_back({"text block cut short", Bytes(product.begin(), product.end() - 1)});
    Bytes longer = product;
    longer.push_back(0);
    cases.push_back({"bytes behind the text block", longer});
    Bytes outside = product;
    // Valid offsets run from 0 to size - 1, so the size itself is the first one outside.
    PutLe32(outside, 8 + 4 * 10, Le32(product, 4));   // offset at the block's end
    cases.push_back({"offset outside the block", outside});
    Bytes odd = product;
    PutLe32(odd, 8 + 4 * 201, Le32(product, 8 + 4 * 201) + 1);
    cases.push_back({"UTF-16 text at an odd offset", odd});
    Bytes unterminated = product;
    unterminated[unterminated.size() - 1] = 'x';   // the last 8-bit text loses its NUL
    cases.push_back({"unterminated text", unterminated});
    Bytes huge = product;
    // In 32-bit arithmetic the header and table, 8 + 4 * 3593 = 14380 bytes, plus this size would
    // wrap to 14364, which is less than the file has. The size must be refused all the same.
    PutLe32(huge, 4, 0xFFFFFFF0u);
    cases.push_back({"text size beyond the file", huge});

    for (const Case& c : cases) {
        // A fresh owner per case keeps one refused image from affecting the next.
        Common::MessageCatalog owner;
        EXPECT_FALSE(Testing::LoadCatalogBytes(c.bytes, owner)) << c.what;
    }
}

TEST_F(CatalogTest, NarrowEntries) {
    ASSERT_TRUE(Load(Testing::ProductCatalogBytes()));
    const uint32_t narrow[] = {545, 546, 2125, 2154, 2159, 2163, 2186, 2190, 2191, 2192,
                               2221, 2265, 2687, 3158, 3159, 3161, 3162, 3168, 3170, 3171,
                               3179, 3180, 3206, 3328, 3360, 3424, 3425, 3426, 3590};
    for (uint32_t e : narrow) EXPECT_TRUE(Common::IsNarrowMessage(e)) << e;
    EXPECT_FALSE(Common::IsNarrowMessage(544));
    // 3592 is the last entry, and it is UTF-16 although its neighbour 3590 is narrow.
    EXPECT_FALSE(Common::IsNarrowMessage(3592));
    EXPECT_STREQ(Common::MessageTextA(2125), "Corvane Bootwick");
    EXPECT_STREQ(Common::MessageTextA(3206), "CorvaneAgent");
}

TEST_F(CatalogTest, ErrorsReferToTheLoadedCatalog) {
    ASSERT_TRUE(Load(Testing::ProductCatalogBytes()));
    const char16_t* brand = Common::MessageText(201);
    Common::Error e(1, 2, 0x40001, brand);
    // The record keeps the text's address as an integer, not a copy, so it can be read only while
    // this catalog stays loaded.
    EXPECT_EQ(e.Record()->text, reinterpret_cast<uintptr_t>(brand));
}

}  // namespace
