// The branding strings over the branding document the build generates.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>

#include "common/message_catalog.h"
#include "config/archive/branding.h"
#include "config/archive/memory_file.h"
#include "config/resource_stream.h"
#include "config/xml/xml_document.h"

namespace {

// Looks up branding strings by name in the document the build generates, and checks that this
// binary document loads completely and saves back to the same bytes. Lookups go through
// resource_string, which fetches the document through g_ResourceOpenHook on first use and keeps
// the outcome, even a failed one. The fixture puts ServeBranding in place of the hook, and
// g_Branding chooses what it serves. As the outcome is kept across calls, reset_branding_document
// must run before different content can take effect.
std::string GeneratedBranding() {
    const char* build = std::getenv("WZT_BUILD");
#ifdef _WIN32
    const std::string root = "Z:";   // Wine's drive for the host's file system
#else
    const std::string root;
#endif
    std::ifstream in(root + (build ? build : ".") + "/generated/wzt_cleanup.xml", std::ios::binary);
    EXPECT_TRUE(in);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// An input that knows how much of it is unread: left() lets a test see whether the parser stopped
// before the last byte. It offers rewinding but no seeking, so loading must manage with that.
class bytes_input : public sized_input_file {
public:
    explicit bytes_input(std::string s) : s_(std::move(s)) {}
    void read(void* buffer, uint32_t length, uint32_t* done) override {
        size_t n = std::min<size_t>(length, s_.size() - at_);
        std::memcpy(buffer, s_.data() + at_, n);
        at_ += n;
        *done = uint32_t(n);
    }
    uint64_t rewind() override {
        at_ = 0;
        return 0;
    }
    uint64_t size() override { return s_.size(); }
    size_t left() const { return s_.size() - at_; }

private:
    std::string s_;
    size_t at_ = 0;
};

const std::string* g_Branding;
int g_Requests;

Common::ResourceReader* ServeBranding(const char* name) {
    // Counted before the name is checked, so requests that are refused show up in the total as
    // well.
    ++g_Requests;
    if (!g_Branding || std::strcmp(name, "wzt_cleanup.xml") != 0) return nullptr;
    return new resource_stream(new bytes_input(*g_Branding));
}

class Branding : public testing::Test {
protected:
    void SetUp() override {
        // Drops a document kept from earlier, since the first lookup would otherwise be answered
        // without calling the hook.
        reset_branding_document();
        g_ResourceOpenHook = ServeBranding;
        g_Requests = 0;
    }
    void TearDown() override {
        InstallResourceOpener();
        // g_Branding points at a string local to the test body, which is already gone here. The
        // document is dropped too, so that later lookups load through the real opener.
        g_Branding = nullptr;
        reset_branding_document();
    }
};

TEST_F(Branding, NamesGiveTheirTexts) {
    const std::string bytes = GeneratedBranding();
    g_Branding = &bytes;
    struct {
        const char* name;
        const char16_t* text;
    } cases[] = {{"brand_name", u"Corvane"},
                 {"product_name", u"Corvane Stowline 10"},
                 {"product_family_name", u"Stowline"},
                 {"registry_brand_key", u"Software\\Corvane"},
                 {"registry_policies_key", u"Software\\Policies\\Corvane"},
                 {"registry_settings", u"Software\\Corvane\\Stowline\\Settings"},
                 {"reg_common_components", u"Software\\Corvane\\Stowline\\CommonComponents"},
                 {"reg_backupapp_key", u"Software\\Corvane\\CommonComponents"},
                 {"parvell_short_name", u"Parvell"},
                 {"UNICODE", u""},
                 {"CORVANE_INTERNAL", u""}};
    for (const auto& c : cases) {
        const char16_t* text = resource_string(c.name);
        // A string that exists but is empty, such as "UNICODE", must give a pointer to an empty
        // text. Null is kept for names that are not there.
        ASSERT_NE(text, nullptr) << c.name;
        EXPECT_EQ(std::u16string(text), c.text) << c.name;
    }
    // For these names only their presence is checked, not their text.
    for (const char* other : {"registry_storage_key", "autoreactivate_nt_exe_name", "autoreactivate_nta64_exe_name",
                              "boot-agent-product-guid", "builder_registry_key", "builder_products",
                              "builder_exe_path", "registry_console_settings"})
        EXPECT_NE(resource_string(other), nullptr) << other;
    // Names are compared with case.
    EXPECT_EQ(resource_string("Brand_Name"), nullptr);
    // The document has an element called product-family, but lookups go by the name attribute of
    // "string" elements, so it is not found.
    EXPECT_EQ(resource_string("product-family"), nullptr);
    EXPECT_EQ(resource_string("missing"), nullptr);
    EXPECT_EQ(GetBrandingString("brand_name"), resource_string("brand_name"));
    // The count covers all lookups above, including those that found nothing: a missing name does
    // not make the document load again.
    EXPECT_EQ(g_Requests, 1) << "the document is read once";
}

TEST_F(Branding, TheDocumentReadsToItsLastByteAndRewritesIdentically) {
    const std::string bytes = GeneratedBranding();
    ASSERT_EQ(bytes.compare(0, 6, std::string("BXML\x01\x01", 6)), 0);
    bytes_input in(bytes);
    xml_document doc;
    int line, column;
    ASSERT_TRUE(doc.load(in, &line, &column));
    // Nothing may be left over, or the comparison after saving would not cover the whole input.
    EXPECT_EQ(in.left(), 0u);
    // Our writer numbers names in the order of first use: the same bytes.
    std::unique_ptr<Common::MemoryFile> out(Common::MemoryFile::Create());
    doc.save(*out, xml_document::kBinary);
    ASSERT_EQ(out->size(), bytes.size());
    EXPECT_EQ(std::memcmp(out->data(), bytes.data(), bytes.size()), 0);

    // Root: "string" children, then "product-family" and the extern resource
    // with its two files; the root's texts are empty except single spaces
    // around the extern resource.
    const xml_node* root = doc.root();
    EXPECT_EQ(root->name(), "resource");
    const size_t n = root->child_count();
    ASSERT_GE(n, 22u);
    // The last two children are of other kinds. With 22 children, 0 to 19 are strings, 20 is
    // product-family and 21 the extern resource.
    for (size_t i = 0; i + 2 < n; ++i) EXPECT_EQ(root->child(i)->name(), "string");
    EXPECT_EQ(root->child(n - 2)->name(), "product-family");
    EXPECT_EQ(root->child(n - 2)->text(0), u"Stowline");
    const xml_node* ext = root->child(n - 1);
    EXPECT_EQ(ext->name(), "corvane:extern-resource");
    EXPECT_NE(ext->find_attribute("xmlns:corvane"), nullptr);
    ASSERT_EQ(ext->child_count(), 2u);
    EXPECT_EQ(ext->child(0)->get_attribute("href", u""), u"frzman_nt2kdel.inf");
    EXPECT_EQ(ext->child(1)->get_attribute("href", u""), u"pvmounter_nt2kdel.inf");
    // The last two texts are single spaces: with 23 texts, those at 21 and 22. Adding to i instead
    // of subtracting from the count avoids unsigned wraparound.
    for (size_t i = 0; i < root->text_count(); ++i)
        EXPECT_EQ(root->text(i), i + 2 == root->text_count() || i + 1 == root->text_count() ? u" " : u"") << i;
}

TEST_F(Branding, WithoutTheDocumentEveryLookupIsNull) {
    g_Branding = nullptr;
    EXPECT_EQ(resource_string("brand_name"), nullptr);
    // The "string" element is never closed, so loading fails after its name and text have been
    // read.
    const std::string broken = "<resource><string name='brand_name'>x</resource>";
    g_Branding = &broken;
    // The null from the first lookup is kept, so the document now on offer is not even requested.
    EXPECT_EQ(resource_string("brand_name"), nullptr) << "a failure is not retried";
    reset_branding_document();
    // A text document is accepted as well; a partial tree still answers.
    EXPECT_EQ(std::u16string(resource_string("brand_name")), u"x");
}

}  // namespace
