// The media builder's model over documents in memory and a test host:
// queries and browsing, the readers' rules and errors, parameters, the
// network table, the registry's list, the loader packages' texts and the
// ramdisk registry's folder.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "builder/builder_files.h"
#include "builder/configuration.h"
#include "builder/configuration_script.h"
#include "builder/host.h"
#include "builder/icons.h"
#include "builder/network_parameters.h"
#include "builder/packages.h"
#include "builder/parameters.h"
#include "builder/product_parameters.h"
#include "builder/products.h"
#include "builder/ramdisk.h"
#include "common/shared_library.h"
#include "common/text.h"
#include "config/archive/memory_file.h"
#include "config/xml/xml_document.h"
#include "config/xml/xml_node.h"
#include "file/posix_dir.h"
#include "support/catalog_fixture.h"
#include "support/error_expect.h"
#include "test_host.h"

namespace {

using Builder::AutoRef;
using Processor::String;
using Processor::Variant;
namespace fs = std::filesystem;

// Brings the model's strings to UTF-8 by way of their UTF-16 form, so they compare with plain
// literals and read well when an expectation fails.
std::string Utf8(const String& text) { return Common::Utf16ToUtf8(text.ToU16()); }

// A document in memory.
std::unique_ptr<xml_document> Parse(const std::string& text) {
    std::unique_ptr<Common::MemoryFile> file(Common::MemoryFile::Create());
    uint32_t done = 0;
    file->write(text.data(), uint32_t(text.size()), &done);
    // Writing leaves the position behind the text; without going back to the start the reader
    // would find nothing to read.
    file->seek_begin(0);
    auto document = std::make_unique<xml_document>();
    int line = 0, column = 0;
    // A non-fatal check, because the fatal ones of GoogleTest cannot stand in a function that
    // returns a value. A text that does not parse is printed, and its document is still handed
    // back.
    EXPECT_TRUE(document->load(*file, &line, &column)) << text;
    return document;
}

// Goes through the set's own reader instead of Parse, so whatever error the reader raises passes
// straight to the caller. ConfigurationErrorsTable relies on this when it wraps the call in
// CodeOf.
AutoRef<Builder::ProductsImpl> Load(const std::string& text) {
    std::unique_ptr<Common::MemoryFile> file(Common::MemoryFile::Create());
    uint32_t done = 0;
    file->write(text.data(), uint32_t(text.size()), &done);
    file->seek_begin(0);
    AutoRef<Builder::ProductsImpl> set = Builder::CreateProductsImpl();
    set->LoadConfigurationDocument(file.get(), nullptr);
    return set;
}

// This guid sorts before kGuidB by bytes. IteratorsStepBackAndForthWithinTheMap loads the two in
// the opposite order and counts on that.
const char* const kGuidA = "{11111111-2222-3333-4444-555555555555}";
const char* const kGuidB = "{22222222-2222-3333-4444-555555555555}";

// Puts `kind` and `extra` in as raw markup, so a caller can pass any elements, or several. The
// texts in front are written for every caller because the reader refuses a configuration that
// lacks some of them: code 105 without a guid or a status text.
std::string ConfigurationXml(const std::string& guid, const std::string& kind, const std::string& extra = "") {
    return "<configuration><guid>" + guid + "</guid><title>T</title><description>D</description>"
           "<statustext>S</statustext>" + kind + extra + "</configuration>";
}

// Gives each test a host of its own and an empty network table. The table takes its values from
// the host after SetUp has run, so a test can still change ports_, adapters_ or registry, provided
// it does so before its first lookup.
class BuilderModel : public ::testing::Test {
protected:
    void SetUp() override {
        Testing::EnsureProductCatalog();
        ::BuilderTest::SetDefaultBranding(host_);
        Builder::SetHost(&host_);
        Builder::ResetNetworkParameters();
    }
    void TearDown() override {
        // Runs while the host is still set. The host pointer is then cleared before host_, a
        // member of the fixture, is destroyed, so the builder is not left pointing at it; the
        // reset keeps this test's adapters and ports from the next one.
        Builder::ResetNetworkParameters();
        Builder::SetHost(nullptr);
    }
    ::BuilderTest::TestHost host_;
};

// ---- queries and browsing ------------------------------------------------------------

TEST_F(BuilderModel, EachClassAnswersItsFacesInOrderAndNothingElse) {
    // The configurations stand directly under the root, without a product around them. The set
    // keeps such ones in an internal product that is found by the empty guid.
    const std::string document = "<configurations>" + ConfigurationXml(kGuidA, "<dosexe name='p.exe'/>") +
                                 ConfigurationXml(kGuidB, "<kernel name='k'/><initrd name='i'/>") +
                                 ConfigurationXml("{33333333-2222-3333-4444-555555555555}", "<pxeboot name='b'/>") +
                                 "</configurations>";
    AutoRef<Builder::ProductsImpl> set = Load(document);
    AutoRef<Builder::Product> internal = set->FindProduct("");
    ASSERT_TRUE(internal);
    // `answered` lists the ids the object must answer, and `ownMeta` is the id its own meta class
    // reports. `object` is a bare pointer: the references held in the variables around the table
    // keep the objects alive.
    struct Case {
        const char* what;
        Processor::Interface* object;
        std::vector<uint32_t> answered;
        uint32_t ownMeta;
    };
    AutoRef<Builder::Configuration> dos = set->FindConfiguration(kGuidA);
    AutoRef<Builder::Configuration> linux = set->FindConfiguration(kGuidB);
    AutoRef<Builder::Configuration> pxe = set->FindConfiguration("{33333333-2222-3333-4444-555555555555}");
    const std::vector<uint32_t> common = {0x8A40980D, 0x8A46040D, 0xAD06C40D, 0xA4F59483, 0x8D1919C2, 0xA44099C2};
    // Works on a copy of the common ids, so what one row adds does not show up in the next.
    auto with = [&](std::vector<uint32_t> ids) {
        std::vector<uint32_t> all = common;
        all.insert(all.end(), ids.begin(), ids.end());
        return all;
    };
    const Case cases[] = {
        {"product set", Processor::AsInterface<Builder::Products>(set.Get()), {0xA266C80D, 0xA0122E10}, 0xA266C80D},
        {"internal product", Processor::AsInterface<Builder::Product>(internal.Get()), {0xAC68480D, 0xA0122E10},
         0xAC68480D},
        {"DOS", Processor::AsInterface<Builder::Configuration>(dos.Get()), with({0x4516980D}), 0x8A40980D},
        {"Linux", Processor::AsInterface<Builder::Configuration>(linux.Get()), with({0xB4C5B80D, 0xA168B20B}),
         0x8A40980D},
        {"PXE", Processor::AsInterface<Builder::Configuration>(pxe.Get()), with({0x447D480D}), 0x8A40980D},
    };
    // The ids each object is asked for. Four of them, 0xA122040D, 0xA322040D, 0xA4F599C2 and
    // 0x12345678, are in no row's list and must be refused by all five objects. An id that a row
    // lists but this array lacks would go untested, so a new one belongs in both places.
    const uint32_t every[] = {0xA266C80D, 0xAC68480D, 0x8A46040D, 0x8A40980D, 0x4516980D, 0xB4C5B80D,
                              0x447D480D, 0xA122040D, 0xA322040D, 0xAD06C40D, 0xA168B20B, 0xA44099C2,
                              0x8D1919C2, 0xA4F59483, 0xA4F599C2, 0xA0122E10, 0x12345678};
    for (const Case& c : cases) {
        ASSERT_NE(c.object, nullptr) << c.what;
        EXPECT_EQ(c.object->GetMetaClass()->GetInterfaceId(), c.ownMeta) << c.what;
        for (uint32_t id : every) {
            // A fresh, empty entry for each id: an entry still empty after the query is how a
            // refusal shows, so one left over from the id before would count as an answer.
            Processor::InterfaceEntry entry;
            c.object->QueryInterface(entry, id);
            const bool expected = std::find(c.answered.begin(), c.answered.end(), id) != c.answered.end();
            EXPECT_EQ(!entry.IsEmpty(), expected) << c.what << " id " << std::hex << id;
            // The entry must carry the meta class of the id asked for, not the object's own. A
            // Linux configuration asked for 0xB4C5B80D answers with that id, although its own meta
            // class reports 0x8A40980D.
            if (!entry.IsEmpty()) EXPECT_EQ(entry.Meta()->GetInterfaceId(), id) << c.what;
        }
    }
}

TEST_F(BuilderModel, ProductImplAnswersSortableFirst) {
    AutoRef<Builder::ProductsImpl> set = Load(std::string("<p><product><guid>") + kGuidA +
                                              "</guid><title>T</title></product></p>");
    // A product read from a product element is of another kind than the internal one: its own meta
    // class is 0xAD06C40D instead of 0xAC68480D, and it also answers 0xAD06C40D, 0xA4F599C2 and
    // 0x8D1919C2, which the internal product refuses.
    AutoRef<Builder::Product> product = set->FindProduct(kGuidA);
    ASSERT_TRUE(product);
    EXPECT_EQ(product->GetMetaClass()->GetInterfaceId(), 0xAD06C40Du);
    for (uint32_t id : {0xAD06C40Du, 0xA4F599C2u, 0xAC68480Du, 0xA0122E10u, 0x8D1919C2u}) {
        Processor::InterfaceEntry entry;
        product->QueryInterface(entry, id);
        EXPECT_FALSE(entry.IsEmpty()) << std::hex << id;
    }
}

TEST_F(BuilderModel, IteratorsStepBackAndForthWithinTheMap) {
    AutoRef<Builder::ProductsImpl> empty = Builder::CreateProductsImpl();
    // An empty set still gives an iterator, not null. It is invalid from the start, and a step
    // either way reports false instead of moving.
    std::unique_ptr<Processor::InterfaceIterator> none(empty->GetIterator(nullptr));
    ASSERT_TRUE(none);
    EXPECT_FALSE(none->IsValid());
    EXPECT_FALSE(none->Prev());
    EXPECT_FALSE(none->Next());

    AutoRef<Builder::ProductsImpl> set =
        Load("<configurations>" + ConfigurationXml(kGuidB, "<dosexe/>") + ConfigurationXml(kGuidA, "<dosexe/>") +
             "</configurations>");
    std::unique_ptr<Processor::InterfaceIterator> products(set->GetIterator(nullptr));
    // The first product of this set is the internal one, since neither configuration has a product
    // around it.
    AutoRef<Builder::Product> internal = Processor::InterfaceCast<Builder::Product>(products->Current());
    ASSERT_TRUE(internal);
    std::unique_ptr<Processor::InterfaceIterator> it(internal->GetIterator(nullptr));
    std::vector<std::string> order;
    // Leaves the iterator behind the last configuration, which the steps below start from: Next
    // has nowhere to go, while Prev returns to the last element and makes the iterator valid
    // again.
    for (; it->IsValid(); it->Next())
        order.push_back(Processor::InterfaceCast<Builder::Configuration>(it->Current())->GetGuid());
    EXPECT_EQ(order, (std::vector<std::string>{kGuidA, kGuidB}));   // byte order of the guids
    EXPECT_FALSE(it->Next());
    EXPECT_TRUE(it->Prev());
    EXPECT_TRUE(it->IsValid());
    // With a parent: the product's configurations from the set, none from a product.
    std::unique_ptr<Processor::InterfaceIterator> below(
        set->GetIterator(Processor::AsInterface<Builder::Product>(internal.Get())));
    EXPECT_TRUE(below && below->IsValid());
    AutoRef<Builder::Configuration> some = set->FindConfiguration(kGuidA);
    // A configuration has nothing below it, and the answer is a null pointer rather than an
    // invalid iterator as for the empty set. Callers have to test the pointer before they ask
    // IsValid.
    EXPECT_EQ(set->GetIterator(Processor::AsInterface<Builder::Configuration>(some.Get())), nullptr);
    EXPECT_EQ(internal->GetIterator(Processor::AsInterface<Builder::Configuration>(some.Get())), nullptr);
}

// ---- reading documents --------------------------------------------------------------

TEST_F(BuilderModel, ConfigurationErrorsTable) {
    // `code` is the error that loading the element must raise; 0 stands for a load without an
    // error.
    struct Case {
        const char* what;
        std::string element;
        uint32_t code;
    };
    // The initrd rows differ in one point each. Named i.gz with the source i.gz and with ramdisk
    // files, it is refused with 1005; with the name o.gz, or without ramdisk files, it loads. A
    // guid without braces gets the same 105 as a missing one. A full path without src and an
    // add-on without a name share 0x180010, while a parameter type that is not known has a code of
    // its own, 0x10074.
    const Case cases[] = {
        {"braced guid", ConfigurationXml(kGuidA, "<dosexe/>"), 0},
        {"guid without braces", ConfigurationXml("11111111-2222-3333-4444-555555555555", "<dosexe/>"), 105},
        {"no guid", "<configuration><title>T</title><description>D</description><statustext>S</statustext>"
                    "<dosexe/></configuration>", 105},
        {"no status text", "<configuration><guid>" + std::string(kGuidA) +
                               "</guid><title>T</title><description>D</description><dosexe/></configuration>", 105},
        {"fullpath without src",
         ConfigurationXml(kGuidA, "<dosexe/>", "<directory><file base='FullPath'>x</file></directory>"), 0x180010},
        {"initrd named as its source with ramdisk files",
         ConfigurationXml(kGuidA, "<kernel/>", "<initrd name='i.gz'>i.gz<ramdisk_files><file>a</file></ramdisk_files>"
                                               "</initrd>"), 1005},
        {"initrd with another name",
         ConfigurationXml(kGuidA, "<kernel/>", "<initrd name='o.gz'>i.gz<ramdisk_files><file>a</file></ramdisk_files>"
                                               "</initrd>"), 0},
        {"initrd without ramdisk files", ConfigurationXml(kGuidA, "<kernel/>", "<initrd name='i.gz'>i.gz</initrd>"), 0},
        {"addon without name",
         ConfigurationXml(kGuidA, "<kernel/>", "<initrd name='i'><ramdisk_registry><addon/></ramdisk_registry></initrd>"),
         0x180010},
        {"unknown parameter type",
         ConfigurationXml(kGuidA, "<dosexe/>", "<parameters-section><parameter name='a' type='TNumber'/>"
                                               "</parameters-section>"), 0x10074},
    };
    for (const Case& c : cases) {
        const uint32_t code = Testing::CodeOf([&] { Load("<configurations>" + c.element + "</configurations>"); });
        EXPECT_EQ(code, c.code) << c.what;
    }
}

TEST_F(BuilderModel, PrioritiesAndOrdersDecideWhichConfigurationStays) {
    // Each configuration made here has the same guid, so two in one product compete for one place
    // and the title tells which was kept. A null priority leaves the element out altogether, which
    // is a different case from a text that is no number.
    auto with = [](const char* title, const char* priority) {
        return std::string("<configuration><guid>") + kGuidA + "</guid><title>" + title +
               "</title><description>D</description><statustext>S</statustext><dosexe/>" +
               (priority ? std::string("<priority>") + priority + "</priority>" : std::string()) + "</configuration>";
    };
    struct Case {
        std::string first, second;
        const char* stays;
    };
    // The later configuration replaces the earlier one just when its priority is greater: 2 over 1
    // does, 2 against 2 does not, and neither does a text that is no number against 2. In the last
    // row a signed comparison would read 4294967295 as -1 and keep the first.
    const Case cases[] = {
        {with("first", nullptr), with("second", nullptr), "first"},
        {with("first", "2"), with("second", "2"), "first"},
        {with("first", "1"), with("second", "2"), "second"},
        {with("first", "2"), with("second", "not a number"), "first"},
        {with("first", "1"), with("second", "4294967295"), "second"},   // unsigned comparison
    };
    for (const Case& c : cases) {
        AutoRef<Builder::ProductsImpl> set = Load(std::string("<p><product><guid>") + kGuidB +
                                                  "</guid><title>P</title>" + c.first + c.second + "</product></p>");
        AutoRef<Builder::Configuration> found = set->FindConfiguration(kGuidA);
        ASSERT_TRUE(found);
        // FindConfiguration gives the general face of the configuration; the display title is on
        // another one, so it has to be cast first.
        auto displayable = Processor::InterfaceCast<Builder::DisplayableConfiguration>(found);
        EXPECT_EQ(Utf8(displayable->GetDisplayTitle()), c.stays) << c.first << c.second;
    }
    // Sort keys: product order x 65536 + order, in 32-bit arithmetic.
    AutoRef<Builder::ProductsImpl> set = Load(
        std::string("<p><product><guid>") + kGuidB + "</guid><title>P</title><order value='1'/>" +
        ConfigurationXml(kGuidA, "<dosexe/>", "<order value='65541'/>") + "</product><product><guid>" +
        "{99999999-2222-3333-4444-555555555555}</guid><title>Q</title><order value='65538'/>" +
        ConfigurationXml("{88888888-2222-3333-4444-555555555555}", "<dosexe/>", "<order value='5'/>") +
        "</product></p>");
    // By that formula the first key is 1 x 65536 + 65541 = 131077, and the second is 2 x 65536 + 5
    // = 131077, since the product order 65538 counts as 2. The expected 1 is therefore the answer
    // for equal keys; comparing with null gives -1.
    auto a = Processor::InterfaceCast<Builder::Sortable>(set->FindConfiguration(kGuidA));
    auto b = set->FindConfiguration("{88888888-2222-3333-4444-555555555555}");
    ASSERT_TRUE(a && b);
    EXPECT_EQ(a->Compare(Processor::AsInterface<Builder::Configuration>(b.Get())), 1);
    EXPECT_EQ(a->Compare(nullptr), -1);
    auto p = Processor::InterfaceCast<Builder::ProductImplementationDetails>(set->FindProduct(kGuidB));
    auto q = Processor::InterfaceCast<Builder::ProductImplementationDetails>(
        set->FindProduct("{99999999-2222-3333-4444-555555555555}"));
    EXPECT_EQ(p->GetOrder(), 1u);
    EXPECT_EQ(q->GetOrder(), 2u);   // 65538 keeps its low 16 bits
}

TEST_F(BuilderModel, SecondProductElementAddsConfigurationsOnly) {
    const std::string document = std::string("<p><product><guid>") + kGuidB + "</guid><title>First</title>" +
                                 ConfigurationXml(kGuidA, "<dosexe/>") + "</product><product><guid>" + kGuidB +
                                 "</guid><title>Second</title>" +
                                 ConfigurationXml("{77777777-2222-3333-4444-555555555555}", "<kernel/>") +
                                 "</product><product><title>no guid</title></product></p>";
    // The second element repeats the first one's guid: its configuration joins the product already
    // there, and its title is dropped. The third has no guid at all and must not make the load
    // fail.
    AutoRef<Builder::ProductsImpl> set = Load(document);
    AutoRef<Builder::Product> product = set->FindProduct(kGuidB);
    ASSERT_TRUE(product);
    EXPECT_EQ(Utf8(product->GetTitle()), "First");
    EXPECT_TRUE(product->FindConfiguration(kGuidA));
    EXPECT_TRUE(product->FindConfiguration("{77777777-2222-3333-4444-555555555555}"));
    // Form B: the root's guid and configurations.
    AutoRef<Builder::ProductsImpl> rooted = Load(std::string("<p><guid>") + kGuidB + "</guid>" +
                                                 ConfigurationXml(kGuidA, "<pxeboot/>") +
                                                 "<product>Rooted</product></p>");
    AutoRef<Builder::Product> formB = rooted->FindProduct(kGuidB);
    ASSERT_TRUE(formB);
    // In this form the title is the product element's own text, not a title element inside it.
    EXPECT_EQ(Utf8(formB->GetTitle()), "Rooted");
    EXPECT_TRUE(formB->FindConfiguration(kGuidA));
}

TEST_F(BuilderModel, DisplayableConfigurationTexts) {
    AutoRef<Builder::ProductsImpl> set = Load(
        "<configurations><configuration><guid>" + std::string(kGuidA) +
        "</guid><title>Shown</title><bootable_title>Booted</bootable_title><description>D</description>"
        "<statustext>S</statustext><dosexe/><snap_restore_off/><features><feature id='a'/><feature id='a'/>"
        "<feature/></features></configuration></configurations>");
    AutoRef<Builder::Configuration> configuration = set->FindConfiguration(kGuidA);
    auto displayable = Processor::InterfaceCast<Builder::DisplayableConfiguration>(configuration);
    // The two titles part ways when bootable_title is given: GetTitle returns it, while
    // GetDisplayTitle stays with the plain title.
    EXPECT_EQ(Utf8(configuration->GetTitle()), "Booted");
    EXPECT_EQ(Utf8(displayable->GetDisplayTitle()), "Shown");
    // The bare presence of snap_restore_off switches the answer to false; the element carries no
    // value.
    EXPECT_FALSE(configuration->GetSnapRestore());
    // Feature ids are matched with regard to case, and the repeated 'a' does no harm. The feature
    // element without an id must not turn the empty text into a feature, which the last
    // expectation checks.
    EXPECT_TRUE(displayable->HasFeature("a"));
    EXPECT_FALSE(displayable->HasFeature("A"));
    EXPECT_FALSE(displayable->HasFeature(""));
}

// ---- parameters ---------------------------------------------------------------------------

AutoRef<Builder::ConfigurationParameters> Parameter(const std::string& text) {
    // The document lives only until the return, so the parameter handed back must not keep
    // pointers to its nodes.
    std::unique_ptr<xml_document> document = Parse(text);
    // The empty reference stands for no section, as for a parameter that is read on its own.
    return Builder::CreateConfigurationParameters(*document->root(), AutoRef<Builder::ConfigurationParametersSection>());
}

TEST_F(BuilderModel, DefaultsConvertToTheDeclaredType) {
    // Set before the first lookup of a network name. The rows with $server-tcp expect this number,
    // which shows that the default was looked up and not taken from the markup.
    host_.ports_.serverTcpPort = 7777;
    struct Case {
        const char* element;
        int32_t type;
        const char* text;
    };
    // A default counts only with a type that takes one: without a type, or with TULong, TULong64
    // or TDate, the value stays empty although default='12' is given. A text starting with $ names
    // an entry of the network table. A lone $ stays as it is, and a name the table lacks gives an
    // empty text that still has the type TString.
    const Case cases[] = {
        {"<parameter name='a' default='x'/>", Variant::TEmpty, ""},
        {"<parameter name='a' type='TULong' default='12'/>", Variant::TEmpty, ""},
        {"<parameter name='a' type='TULong64' default='12'/>", Variant::TEmpty, ""},
        {"<parameter name='a' type='TDate' default='12'/>", Variant::TEmpty, ""},
        {"<parameter name='a' type='TString' default='$'/>", Variant::TString, "$"},
        {"<parameter name='a' type='TString' default='$server-tcp'/>", Variant::TString, "7777"},
        {"<parameter name='a' type='TString' default='$no-such-name'/>", Variant::TString, ""},
        {"<parameter name='a' type='TBool' default='true'/>", Variant::TBool, "true"},
        {"<parameter name='a' type='TIdentifier' default='abc'/>", Variant::TIdentifier, "abc"},
    };
    for (const Case& c : cases) {
        AutoRef<Builder::ConfigurationParameters> parameter = Parameter(c.element);
        const Variant value = parameter->GetValue();
        EXPECT_EQ(value.GetType(), c.type) << c.element;
        // Rows without a value are checked by type alone; their empty text column says nothing
        // about AsString.
        if (c.type != Variant::TEmpty) EXPECT_EQ(Utf8(value.AsString()), c.text) << c.element;
    }
    // The looked-up text passes through the same conversion as a written one: "7777" becomes the
    // number 7777 for TLong. A text that is no number, such as "many", raises an error; the test
    // leaves open which one.
    EXPECT_EQ(Parameter("<parameter name='a' type='TLong' default='$server-tcp'/>")->GetValue().GetLong(), 7777);
    EXPECT_NE(Testing::CodeOf([] { Parameter("<parameter name='a' type='TLong' default='many'/>"); }), 0u);
}

TEST_F(BuilderModel, ParameterChildren) {
    AutoRef<Builder::ConfigurationParameters> parameter = Parameter(
        "<parameter name='a' sub-name='s'><title>One</title><title>Two</title>"
        "<icon size='48'>AAEC</icon><icon size='16'>AAEC</icon><icon size='16'>AAECAw==</icon><icon>AA==</icon>"
        "<helpid> 0x1F </helpid><aml:form a='1'><b/></aml:form>"
        "<parameter name='n'><parameter name='deeper'/></parameter></parameter>");
    // The title element appears twice, and the later one wins.
    EXPECT_EQ(Utf8(parameter->GetTitle()), "Two");
    EXPECT_EQ(parameter->GetSubName(), "s");
    // The blanks around the number are ignored and the 0x prefix is understood: " 0x1F " is 31.
    EXPECT_EQ(parameter->GetHelpId(), 0x1Fu);
    const Variant small = parameter->GetSmallIcon();
    ASSERT_EQ(small.GetType(), Variant::TBinary);
    // The two icons of size 16 differ in length on purpose: AAEC decodes to 3 bytes and AAECAw==
    // to 4, so the size alone tells which one was kept.
    EXPECT_EQ(small.GetBinary()->Size(), 4u);   // the later icon of one size wins
    // The element has icons of size 48 and of no size, and neither of them counts as the large
    // icon.
    EXPECT_TRUE(parameter->GetLargeIcon().IsEmpty());
    const std::u16string form = parameter->GetForm().ToU16();
    // The form begins with the UTF-8 byte order mark, each of its three bytes widened to a
    // character of its own: 00EF 00BB 00BF instead of the single FEFF. The XML declaration follows
    // directly at index 3.
    EXPECT_EQ(form.substr(0, 3), std::u16string(u"\u00EF\u00BB\u00BF"));
    EXPECT_EQ(form.substr(3, 5), u"<?xml");
    // GetParameters lists one level only: 'deeper' belongs to 'n' and is not counted here.
    ASSERT_EQ(parameter->GetParameters().size(), 1u);
    EXPECT_FALSE(parameter->GetParameters()[0]->GetSection());
    EXPECT_EQ(parameter->GetParameters()[0]->GetParameters().size(), 1u);
}

TEST_F(BuilderModel, CredentialsCheckTable) {
    // `password` is pasted in between the quotes of the type attribute, so a row can close that
    // attribute and open another. "TString' default='secret" becomes type='TString'
    // default='secret', while "TEmpty" becomes a type with no default at all.
    auto check = [](const std::string& type, const std::string& user, const std::string& password) {
        return Parameter("<parameter name='c'><validation type='" + type +
                         "' user='u' password='p' credentials_empty_warning='empty' "
                         "invalid_credentials_error='invalid'/>"
                         "<parameter name='u' type='TString' default='" + user + "'/>"
                         "<parameter name='p' type='" + password + "'/></parameter>")
            ->Validate();
    };
    struct Case {
        std::string type, user, password;
        uint32_t code;
        const char* message;
    };
    // An empty user with an empty or absent password gives 1 and the warning's text; an empty user
    // with a password gives 2 and the error's text. Once there is a user, an empty password is
    // accepted. A password of type TLong is not objected to even with an empty user, and a
    // validation of another type checks nothing.
    const Case cases[] = {
        {"credentials", "", "TString' default='", 1, "empty"},
        {"credentials", "", "TEmpty", 1, "empty"},
        {"credentials", "", "TString' default='secret", 2, "invalid"},
        {"credentials", "", "TLong' default='3", 0, ""},
        {"credentials", "admin", "TString' default='", 0, ""},
        {"other", "", "TString' default='", 0, ""},
    };
    for (const Case& c : cases) {
        const Builder::ValidationResult result = check(c.type, c.user, c.password);
        EXPECT_EQ(result.code, c.code) << c.type << "/" << c.user << "/" << c.password;
        // The messages come from the validation element's own attributes. An accepted pair leaves
        // the text empty.
        EXPECT_EQ(Utf8(result.message), c.message);
    }
    // A check naming a parameter that is not among the nested ones accepts.
    EXPECT_EQ(Parameter("<parameter name='c'><validation type='credentials' user='x' password='y'/></parameter>")
                  ->Validate()
                  .code,
              0u);
}

// ---- the network table ---------------------------------------------------------------------

Builder::NetworkAdapterSettings Adapter(const char* address, const char* ip, bool dhcp = false) {
    Builder::NetworkAdapterSettings adapter;
    adapter.hardwareAddress = address;
    adapter.ipAddress = ip;
    adapter.subnetMask = "255.255.0.0";
    adapter.autoconfiguration = dhcp;
    return adapter;
}

// A name the table does not have comes back as the empty text, so the result cannot be told from
// an entry whose value is empty.
std::string NetworkText(const char* name) { return Utf8(Builder::GetNetworkParameter(String(name)).AsString()); }

TEST_F(BuilderModel, NetworkTableWithoutAdapters) {
    // The largest 32-bit number: it must come out as 4294967295 and not as -1, which a signed
    // conversion on the way to text would give.
    host_.ports_.serverUdpPort = 0xFFFFFFFFu;
    EXPECT_EQ(NetworkText("server-tcp"), "9876");
    EXPECT_EQ(NetworkText("server-udp"), "4294967295");
    EXPECT_EQ(NetworkText("client-udp"), "0");
    // The ten slots are there even when the host reports no adapter. Each holds placeholder texts
    // instead of being left out, so a default like $DefaultNIC7 still finds a value.
    for (int n = 1; n <= 10; ++n) {
        const std::string number = std::to_string(n);
        EXPECT_EQ(NetworkText(("DefaultNIC" + number).c_str()), "NIC" + number + ": none");
        EXPECT_EQ(NetworkText(("DefaultSubnet" + number).c_str()), "255.255.255.0");
        EXPECT_EQ(NetworkText(("DefaultAutoconf" + number).c_str()), "true");
        EXPECT_EQ(NetworkText(("HwAddress" + number).c_str()), "Absent");
        EXPECT_EQ(NetworkText(("DefaultIP" + number).c_str()), "");
    }
    // The exact number of entries, so one that is added to or lost from the table is noticed here
    // even if no test asks for it by name.
    EXPECT_EQ(Builder::ListNetworkParameters().size(), 83u);
}

TEST_F(BuilderModel, NetworkTableOrdersPhysicalAdaptersFirst) {
    // The virtual adapter is listed first, so the order the host gives is not the order expected
    // below.
    host_.adapters_.push_back(Adapter("00:50:56:C0:00:01", "10.0.0.1"));
    host_.adapters_.push_back(Adapter("00:0C:29:1A:2B:3C", "192.168.1.5", true));
    host_.adapters_[1].dnsServers = {"192.168.1.53", "192.168.1.54"};
    // Ten more adapters make twelve in all, two above the number of slots. They share one address,
    // and the last then gets an IP of its own so that it can be recognised if it ever turns up.
    for (int i = 0; i < 10; ++i) host_.adapters_.push_back(Adapter("02:00:00:00:00:09", "10.9.9.9"));
    host_.adapters_.back().ipAddress = "10.1.1.12";   // the twelfth
    // An interface lends its name to the adapter with the same six address bytes. The ten added
    // adapters match no interface, so they are shown by their hardware address, as DefaultNIC2
    // expects.
    host_.interfaces_.push_back({u"VMware Network Adapter VMnet1", {0x00, 0x50, 0x56, 0xC0, 0x00, 0x01}});
    host_.interfaces_.push_back({u"Ethernet", {0x00, 0x0C, 0x29, 0x1A, 0x2B, 0x3C}});
    EXPECT_EQ(NetworkText("DefaultNIC1"), "NIC1: Ethernet");
    EXPECT_EQ(NetworkText("DefaultIP1"), "192.168.1.5");
    EXPECT_EQ(NetworkText("DefaultAutoconf1"), "true");
    // The adapter has two DNS servers, and this entry holds the first.
    EXPECT_EQ(NetworkText("DefaultDNS1"), "192.168.1.53");
    EXPECT_EQ(NetworkText("HwAddress1"), "00:0C:29:1A:2B:3C");
    // Ten adapters are taken as listed; the virtual one goes last of them.
    EXPECT_EQ(NetworkText("DefaultNIC10"), "NIC10: VMware Network Adapter VMnet1");
    // The cut to ten comes before the ordering. The first ten listed are the virtual adapter,
    // Ethernet and eight of the others; ordered, Ethernet takes slot 1, the eight take 2 to 9 and
    // the virtual one slot 10. With the ordering first, the ten others would fill slots 2 to 10
    // and push the virtual one out.
    EXPECT_EQ(NetworkText("DefaultIP10"), "10.0.0.1");
    EXPECT_EQ(NetworkText("DefaultNIC2"), "NIC2: 02:00:00:00:00:09");
    EXPECT_EQ(NetworkText("DefaultAutoconf2"), "false");
    for (int n = 1; n <= 10; ++n) EXPECT_NE(NetworkText(("DefaultIP" + std::to_string(n)).c_str()), "10.1.1.12");
    // Names are matched with regard to case: DefaultIP1 exists, this spelling does not.
    EXPECT_EQ(NetworkText("defaultip1"), "");
}

// ---- the registry's list -------------------------------------------------------------------

TEST_F(BuilderModel, InstalledProductListTable) {
    // `lines` is the text of a registry file for the test host: "multi" adds a text to the list
    // value, "close" ends that list, and "products" sets a value of the subkey. `list` is what
    // must be read from them, and `result` is the expected return value.
    struct Case {
        const char* what;
        std::vector<std::string> lines;
        std::vector<std::string> list;
        bool result;
    };
    // The return value says whether the subkey held values, not whether anything was read: without
    // a subkey the call returns false and still fills the list with a and b. A list that lacks its
    // closing empty text loses nothing, and an empty value of the subkey is kept as an empty
    // entry.
    const Case cases[] = {
        {"multi-string and subkey", {"multi ProductList a", "multi ProductList b", "close ProductList",
                                     "products x c"}, {"a", "b", "c"}, true},
        {"no subkey", {"multi ProductList a", "multi ProductList b", "close ProductList"}, {"a", "b"}, false},
        {"no closing empty text", {"multi ProductList a", "multi ProductList b", "products x c"}, {"a", "b", "c"},
         true},
        {"no key", {}, {}, false},
        {"empty subkey value", {"products x ", "products y d"}, {"", "d"}, true},
    };
    for (const Case& c : cases) {
        ::BuilderTest::FakeRegistry fresh;
        // Starts every row from an empty registry; otherwise the values of the row before would
        // still be in it.
        host_.registry = fresh;
        const std::string path = ::testing::TempDir() + "/registry.txt";
        {
            // The block around the stream closes it, so the lines are on disk before
            // ReadRegistryFile opens the same path.
            std::ofstream out(path);
            for (const std::string& line : c.lines) out << line << "\n";
        }
        ASSERT_TRUE(::BuilderTest::ReadRegistryFile(path, host_.registry));
        std::vector<String> list;
        EXPECT_EQ(Builder::ReadInstalledProductList(list), c.result) << c.what;
        std::vector<std::string> texts;
        for (const String& text : list) texts.push_back(Utf8(text));
        EXPECT_EQ(texts, c.list) << c.what;
        // Reading must leave the registry alone: looking for the list may not create the key, even
        // when there is none.
        EXPECT_TRUE(host_.registry.created.empty()) << c.what;
    }
    host_.registry = ::BuilderTest::FakeRegistry();
    // With nothing installed the load reports false, and again no key appears.
    EXPECT_FALSE(Builder::LoadInstalledProducts());
    EXPECT_TRUE(host_.registry.created.empty());
}

// ---- finding a configuration's files -------------------------------------------------------

std::string ReadAll(i_file& file) {
    std::string text;
    char buffer[256];
    for (;;) {
        uint32_t done = 0;
        file.read(buffer, sizeof buffer, &done);
        // A read of zero bytes is the end. Neither the file's size nor a partly filled buffer is
        // trusted for that, so contents longer than the buffer are gathered over several rounds.
        if (done == 0) break;
        text.append(buffer, done);
    }
    return text;
}

TEST_F(BuilderModel, BuilderFilesAreSearchedInOrder) {
    // The process id keeps runs that share the temporary folder apart; what an earlier run with
    // the same id left is removed first.
    const std::string base = ::testing::TempDir() + "/files-" + std::to_string(::getpid());
    fs::remove_all(base);
    for (const char* folder : {"/archive", "/conf/sub", "/builder"}) fs::create_directories(base + folder);
    // Some names exist in two folders with different contents, so the text that is read tells
    // which folder was searched first: both.bin is in the archive and the configuration's folder,
    // nested.bin in the configuration's subfolder and the builder's.
    std::ofstream(base + "/archive/both.bin") << "archive";
    std::ofstream(base + "/conf/both.bin") << "configuration";
    std::ofstream(base + "/conf/sub/nested.bin") << "nested";
    std::ofstream(base + "/builder/tool.bin") << "builder";
    std::ofstream(base + "/builder/nested.bin") << "builder nested";
    host_.archiveFolder = base + "/archive";
    std::unique_ptr<i_dir> conf(Builder::NewHostDirectory(base + "/conf"));
    struct Case {
        const char16_t* name;
        const char* contents;   // null: not found
    };
    // The archive comes before the configuration's folder. A backslash in a name leads into
    // subfolders, so sub\nested.bin is found in conf/sub. tool.bin lies only in the builder's
    // folder, which is not known yet, and so it is missing.
    const Case withoutBuilder[] = {
        {u"both.bin", "archive"},
        {u"sub\\nested.bin", "nested"},
        {u"tool.bin", nullptr},
    };
    for (const Case& c : withoutBuilder) {
        std::unique_ptr<i_file> file;
        // The lookup reports a file it cannot find by an error, 0x40011, not by a null pointer.
        const uint32_t code = Testing::CodeOf([&] { file = Builder::OpenBuilderFile(c.name, conf.get()); });
        if (!c.contents) {
            EXPECT_EQ(code, 0x40011u) << Common::Utf16ToUtf8(c.name);
            continue;
        }
        ASSERT_TRUE(file) << Common::Utf16ToUtf8(c.name);
        EXPECT_EQ(ReadAll(*file), c.contents);
    }
    // The folder of the builder's program comes last; the key is created
    // by this lookup (the cleanup run never gets here).
    host_.registry = ::BuilderTest::FakeRegistry();
    // The value is the path of the program itself; the folder to search is what remains without
    // builder.exe.
    host_.registry.values[u"ExePath"] = Common::Utf8ToUtf16(base + "/builder/builder.exe");
    std::unique_ptr<i_file> tool = Builder::OpenBuilderFile(u"tool.bin", conf.get());
    EXPECT_EQ(ReadAll(*tool), "builder");
    // The registry was replaced just before this lookup, so the one key counted here was created
    // by it and not by the searches above.
    EXPECT_EQ(host_.registry.created.size(), 1u);
    fs::remove_all(base);
}

// ---- packages ---------------------------------------------------------------------------

class RecordingTarget : public Builder::MediaTarget {
public:
    // Keeps only the path; the file itself is let go.
    void AddFile(std::shared_ptr<i_file>, const String& path) override { added.push_back(Utf8(path)); }
    String GetRootPath() override { return String(u"\\root\\"); }
    i_dir* GetBuilderDirectory() override { return nullptr; }
    void QueryInterface(Processor::InterfaceEntry& out, uint32_t id) override {
        if (storedOnly && id == kStoredOnlyId) {
            AddRef();
            out = Processor::InterfaceEntry(Processor::AsInterface<Builder::MediaTarget>(this),
                                            Builder::MetaClassOf<Builder::MediaTarget>());
            return;
        }
        // Clears the entry for any other id, so a caller that passes in a used one does not take
        // its old contents for an answer.
        out = Processor::InterfaceEntry();
    }
    std::vector<std::string> added;
    bool storedOnly = false;
};

class PlainNamer : public Builder::MediaNamer {
public:
    String GetFileName(const String& name, uint32_t number) override {
        // The number goes in front, so prog.exe with number 1 becomes 1_prog.exe. This lets the
        // expected texts below show in which order the files were numbered.
        String text(std::to_string(number).c_str());
        text += String(u"_");
        text += name;
        return text;
    }
    // Names the file after its target and leaves the first name unused.
    String GetTargetName(const String&, const String& target, uint32_t number) override {
        return GetFileName(target, number);
    }
};

TEST_F(BuilderModel, LoaderScriptLines) {
    AutoRef<Builder::ProductsImpl> set = Load(
        "<configurations>" + ConfigurationXml(kGuidA, "<dosexe name='prog.exe'/>") +
        ConfigurationXml(kGuidB, "<kernel name='vmlinuz'/><initrd name='initrd.gz'/>") +
        ConfigurationXml("{77777777-2222-3333-4444-555555555555}", "<kernel name='vmlinuz' value='ro'/>"
                         "<initrd name='initrd.gz'/>", "<parameters-section><parameter name='x'>"
                         "<parameter name='LinuxKernelCommandLine' type='TString' default='vga=791'/></parameter>"
                         "<parameter name='LinuxKernelCommandLine' type='TString' default='later'/>"
                         "</parameters-section>") +
        ConfigurationXml("{33333333-2222-3333-4444-555555555555}", "<pxeboot name='boot.0'/>") + "</configurations>");
    RecordingTarget target;
    PlainNamer namer;
    struct Case {
        const char* guid;
        const char* script;
    };
    // The ramdisk is numbered before the kernel although the kernel comes first in the document:
    // 1_initrd.gz, then 2_vmlinuz. The kernel line ends with "quiet", after the kernel's own value
    // and the command line parameter. That parameter is searched in depth: vga=791, nested in 'x',
    // comes before the 'later' that stands on the upper level.
    const Case cases[] = {
        {kGuidA, "RUN \\root\\1_prog.exe\nRESTART\n"},
        {kGuidB, "VGA VESA\nMBRCRCS ON /SKIPBOOT\nINITRD \\root\\1_initrd.gz /S\nKERNEL \\root\\2_vmlinuz quiet\n"},
        {"{77777777-2222-3333-4444-555555555555}",
         "VGA VESA\nMBRCRCS ON /SKIPBOOT\nINITRD \\root\\1_initrd.gz /S\nKERNEL \\root\\2_vmlinuz ro vga=791 quiet\n"},
        {"{33333333-2222-3333-4444-555555555555}", "VGA VESA\nMBRCRCS ON\nCHAINBOOT \\root\\1_boot.0\n"},
    };
    for (const Case& c : cases) {
        auto placement = Processor::InterfaceCast<Builder::ConfigurationPlacement>(set->FindConfiguration(c.guid));
        ASSERT_TRUE(placement) << c.guid;
        // The target and the namer are shared by all rows, yet each script starts again at 1: the
        // numbers are counted within a call and not kept by either of them.
        EXPECT_EQ(Utf8(placement->GetLoaderScript(target, namer)), c.script) << c.guid;
    }
}

TEST_F(BuilderModel, KernelParametersMergeTokens) {
    struct Case {
        const char* value;
        const char* given;
        const char* result;
    };
    // In the first row product and media_for already exist in the value and are replaced where
    // they stand. Taking them out of the given text leaves their blanks, "  W", and one more blank
    // joins the two parts, hence three before W. In the second row the value has neither, so both
    // are dropped instead of added, and the joining blank is written even after an empty value.
    const Case cases[] = {
        {"a product=old b media_for=x c", "product=new media_for=y W", "a product=new b media_for=y c   W"},
        {"", "product=new media_for=y W", "   W"},
        {"ro", "quiet", "ro quiet"},
    };
    for (const Case& c : cases) {
        AutoRef<Builder::ProductsImpl> set = Load(
            "<configurations>" + ConfigurationXml(kGuidB, std::string("<kernel name='k' value='") + c.value + "'/>") +
            "</configurations>");
        auto setter = Processor::InterfaceCast<Builder::KernelParametersSetter>(set->FindConfiguration(kGuidB));
        ASSERT_TRUE(setter);
        setter->SetKernelParameters(c.given);
        // Looks the configuration up again, which shows that the setter changed the one the set
        // keeps.
        auto linux = Processor::InterfaceCast<Builder::LinuxConfiguration>(set->FindConfiguration(kGuidB));
        EXPECT_EQ(linux->GetKernelCommandLine(), c.result) << c.value << " + " << c.given;
    }
}

TEST_F(BuilderModel, ParametersPathOfTheDosProgram) {
    // What follows the dot is replaced by "etc". The dot is looked for in the whole path and not
    // just in the last part, so dir.v2\prog becomes dir.etc. Without a dot nothing of the name
    // stays.
    const std::pair<const char16_t*, const char*> cases[] = {
        {u"dos\\prog.exe", "dos\\prog.etc"},
        {u"dir.v2\\prog", "dir.etc"},
        {u"prog", "etc"},
    };
    for (const auto& c : cases) EXPECT_EQ(Utf8(Builder::ParametersPathOf(String(c.first))), c.second);
}

TEST_F(BuilderModel, IconSetsWriteTheirImagesAndName) {
    RecordingTarget target;
    PlainNamer namer;
    struct Case {
        const char* element;
        std::string written;
    };
    // The small icon stays inline with its data. The one of size 48 is also put into the target,
    // and its name comes from the namer: number 1 and "_i.png" give 1__i.png. An icon with a name
    // but no data is written as a reference alone, without a size. With no icon at all, a
    // reference with an empty name is still written, which leaves just the prefix 1_.
    const Case cases[] = {
        {"<e><icon size='16'>AAE=</icon><icon size='48'>AgM=</icon><icon name='' size='0'>AA==</icon></e>",
         "<icon size=\"16\">AAE=</icon><icon name=\"\\root\\1__i.png\" size=\"48\">AgM=</icon>"},
        {"<e><icon name='logo.png'/></e>", "<icon name=\"\\root\\1_logo.png\" />"},
        {"<e/>", "<icon name=\"\\root\\1_\" />"},
    };
    for (const Case& c : cases) {
        std::unique_ptr<xml_document> document = Parse(c.element);
        Builder::IconReader icons(*document->root());
        xml_document out;
        out.set_root(new xml_node("p"));
        icons.Write(target, namer, *out.root());
        std::unique_ptr<Common::MemoryFile> file(Common::MemoryFile::Create());
        out.save(*file, xml_document::kNoHeader);
        std::string text(reinterpret_cast<const char*>(file->data()), size_t(file->size()));
        // Looks for the fragment anywhere in the text, so the surrounding root element and what
        // follows the icons do not matter.
        EXPECT_NE(text.find(c.written), std::string::npos) << text;
    }
}

TEST_F(BuilderModel, AnIconReadShortKeepsOnlyTheBytesRead) {
    // A file that promises more bytes than its reads give.
    class ShortFile : public MemoryFile {
    public:
        ShortFile(uint8_t* begin, uint8_t* end, uint64_t claimed) : MemoryFile(begin, end), claimed_(claimed) {}
        // Overrides the size alone. The reads still come from the memory block and end after its
        // real bytes.
        uint64_t size() override { return claimed_; }

    private:
        uint64_t claimed_;
    };
    uint8_t* block = new uint8_t[5]{1, 2, 3, 4, 5};
    ShortFile file(block, block + 5, 4096);
    AutoRef<Processor::Binary> image = Builder::ReadIconBytes(file);
    ASSERT_TRUE(image);
    // The image takes its length from what was read. If it went by the claimed 4096, the other
    // 4091 bytes would be something the file never gave.
    ASSERT_EQ(image->Size(), 5u);
    EXPECT_EQ(std::memcmp(image->Data(), "\1\2\3\4\5", 5), 0);
}

TEST_F(BuilderModel, HiddenConfigurationsLeaveNoSetupTrace) {
    AutoRef<Builder::ProductsImpl> set = Load(
        std::string("<p><product><guid>") + kGuidB + "</guid><title>P</title>" +
        ConfigurationXml(kGuidA, "<dosexe name='a.exe'/>", "<hidden/>") +
        ConfigurationXml("{77777777-2222-3333-4444-555555555555}", "<dosexe name='b.exe'/>") + "</product></p>");
    // Writing the setup details is a face of the product, so the product found is cast to it and
    // asked; the configurations are reached through it.
    auto details = Processor::InterfaceCast<Builder::ProductsSetupDetails>(set->FindProduct(kGuidB));
    ASSERT_TRUE(details);
    RecordingTarget target;
    PlainNamer namer;
    xml_node parent("setup");
    details->WriteSetupDetails(target, namer, parent);
    ASSERT_EQ(parent.child_count(), 1u);
    const xml_node& product = *parent.child(0);
    std::vector<std::string> names;
    for (auto it = product.children_begin(); it != product.children_end(); ++it) names.push_back((*it)->name());
    // The product has two configurations but just one configuration element: the hidden one gets
    // none. The order of the names is part of the expectation, and language and version are
    // written although the document gives neither.
    EXPECT_EQ(names, (std::vector<std::string>{"language", "version", "guid", "title", "description", "icon",
                                               "configuration"}));
    const xml_node& configuration = *product.find_child("configuration");
    names.clear();
    for (auto it = configuration.children_begin(); it != configuration.children_end(); ++it)
        names.push_back((*it)->name());
    // The element of the configuration's kind, here dosexe, comes last, after the texts and the
    // icon.
    EXPECT_EQ(names, (std::vector<std::string>{"language", "version", "title", "description", "guid", "statustext",
                                               "icon", "dosexe"}));
    // Still listed and found.
    EXPECT_TRUE(set->FindConfiguration(kGuidA)->IsHidden());
}

// ---- the product's boot parameters -----------------------------------------------------------

TEST_F(BuilderModel, ProducerTakesTheFirstLinuxConfigurationOfTheBrandedProduct) {
    const std::string folder = ::testing::TempDir() + "/producer";
    fs::create_directories(folder);
    {
        std::ofstream out(folder + "/products.xml");
        // The guid is the one the host's branding names, which is why changing the branding at the
        // end makes the call fail. The DOS configuration stands first so that taking simply the
        // first one would give the wrong parameters.
        out << "<p><product><guid>{5B1C2E40-9D3A-4F6B-A8E1-2C7D9F0B4A63}</guid><title>P</title>"
            << ConfigurationXml(kGuidA, "<dosexe/>", "<parameters-section><parameter name='dos' type='TString' "
                                                     "default='d'/></parameters-section>")
            << ConfigurationXml(kGuidB, "<kernel/>", "<parameters-section><parameter name='Port' type='TULong' "
                                                     "default='1'><parameter name='In' type='TLong' default='4'/>"
                                                     "</parameter></parameters-section>")
            << "</product></p>";
    }
    std::string document;
    EXPECT_FALSE(Builder::ProduceProductParameters(u"Recovery", document));   // nothing installed
    // The earlier call found no key and so no products. The key has to be marked as present
    // besides getting its value.
    host_.registry.hasKey = true;
    // A list of texts in the registry's form: the first zero ends the path, the second one ends
    // the list.
    host_.registry.values[u"ProductList"] = Common::Utf8ToUtf16(folder + "/products.xml") + u'\0' + u'\0';
    ASSERT_TRUE(Builder::ProduceProductParameters(u"Recovery", document));
    const std::string header = "\xEF\xBB\xBF<?xml version=\"1.0\" encoding=\"UTF-8\" ?>\r\n<parameters>";
    EXPECT_EQ(document.substr(0, header.size()), header);
    // Skips the three bytes of the byte order mark, which the check above has just confirmed.
    std::unique_ptr<xml_document> parsed = Parse(document.substr(3));
    const xml_node* port = parsed->root()->find_child("Port");
    ASSERT_TRUE(port);   // a TULong parameter: an empty element with its nested ones
    ASSERT_EQ(port->child_count(), 1u);
    EXPECT_EQ(parsed->root()->child_count(), 1u);   // only the Linux configuration's parameters
    // Searches for the digit instead of comparing the whole text, so whatever surrounds the number
    // in the element is not fixed by this test.
    EXPECT_NE(port->child(0)->text(0).find(u"4"), std::u16string::npos);
    // With the branding naming a product that the file does not hold, there is nothing to produce,
    // though the list itself is still readable.
    host_.branding["boot-agent-product-guid"] = u"{00000000-0000-0000-0000-000000000000}";
    EXPECT_FALSE(Builder::ProduceProductParameters(u"Recovery", document));
    EXPECT_TRUE(host_.registry.created.empty());
}

// ---- the ramdisk registry's folder --------------------------------------------------------------

// A folder whose entries that are symbolic links to folders report the
// Windows kind of a folder link.
class LinkAwareDir : public posix_dir {
public:
    using posix_dir::open_dir;
    // The text is kept in a member because path_text hands out a pointer into it, which has to
    // stay valid as long as the folder object does. It ends with the separator, unlike host_path.
    explicit LinkAwareDir(std::string path) : posix_dir(path), text_(Common::Utf8ToUtf16(path + "/")) {}
    const char16_t* path_text() override { return text_.c_str(); }
    char16_t separator() override { return u'/'; }
    rio_dir* open_dir(const char16_t* name) override {
        // Opened just to learn whether the folder exists, then dropped. The result is a
        // LinkAwareDir again, so links further down are reported in the same way. For "." the path
        // is kept as it is and does not grow by "/.".
        std::unique_ptr<rio_dir> plain(posix_dir::open_dir(name));
        if (!plain) return nullptr;
        const std::u16string entry(name);
        return new LinkAwareDir(entry == u"." ? host_path() : host_path() + "/" + Common::Utf16ToUtf8(entry));
    }
    i_dir* open_dir(iterator* entry) override { return entry ? open_dir(entry->name()) : nullptr; }
    iterator* iterate_all() override;

private:
    std::u16string text_;
};

class LinkAwareIterator : public i_dir::iterator {
public:
    // Takes over the inner iterator and deletes it with itself.
    LinkAwareIterator(i_dir::iterator* inner, std::string path) : inner_(inner), path_(std::move(path)) {}
    void next() override {
        inner_->next();
        // Callers ask this object for errors, not the one inside, so a failed step has to be
        // carried over; otherwise a broken listing would look like a finished one.
        if (inner_->failed()) set_error(inner_->take_error());
    }
    file_identifier* identifier() override { return inner_->identifier(); }
    const char16_t* name() override { return inner_->name(); }
    uint64_t size() override { return inner_->size(); }
    uint32_t kind() override {
        struct stat info {};
        const std::string full = path_ + "/" + Common::Utf16ToUtf8(inner_->name());
        // lstat looks at the link itself, where stat would follow it and report the folder behind
        // it. Every symbolic link gets this kind, whatever it points to, which is enough here
        // since the test makes links to folders only.
        if (::lstat(full.c_str(), &info) == 0 && S_ISLNK(info.st_mode)) return kKindDirSymlink;
        return inner_->kind();
    }

private:
    std::unique_ptr<i_dir::iterator> inner_;
    std::string path_;
};

i_dir::iterator* LinkAwareDir::iterate_all() {
    i_dir::iterator* inner = posix_dir::iterate_all();
    if (!inner) return nullptr;
    auto* wrapped = new LinkAwareIterator(inner, host_path());
    // Starting the listing can fail as well, before the first call of next, so that error is
    // passed on here.
    if (inner->failed()) wrapped->set_error(inner->take_error());
    return wrapped;
}

// The add-on of the test: writes what `write` says into the folder.
std::function<int32_t(const std::string&)> g_addon;
int32_t TestAddon(const char16_t* folder) { return g_addon(Common::Utf16ToUtf8(folder)); }

class AddonLibrary : public Common::SharedLibrary {
public:
    // Knows a single entry point; any other name gives null, as for a library that does not export
    // it.
    void* GetSymbol(const char* name) override {
        return std::string(name) == "AppendToRamdiskRegistry" ? reinterpret_cast<void*>(&TestAddon) : nullptr;
    }
    std::u16string GetPath() const override { return u"addon.dll"; }
};

class AddonHost : public ::BuilderTest::TestHost {
public:
    // Loading succeeds for any path, with no file behind it. The path is noted so that the test
    // can check which library was asked for.
    std::unique_ptr<Common::SharedLibrary> LoadLibrary(const std::u16string& path) override {
        loaded.push_back(Common::Utf16ToUtf8(path));
        return std::make_unique<AddonLibrary>();
    }
    i_dir* OpenTemporaryDirectory() override { return new LinkAwareDir(temporary); }
    std::vector<std::string> loaded;
};

TEST_F(BuilderModel, RamdiskRegistryGathersOnlyTheFolderItsAddonsFilled) {
    AddonHost host;
    // Replaces the fixture's host for this test. It is a local object, so the fixture's one has to
    // be set again before the function ends.
    Builder::SetHost(&host);
    const std::string base = ::testing::TempDir() + "/ramdisk-" + std::to_string(::getpid());
    fs::remove_all(base);
    host.temporary = base + "/temp";
    // Lies beside the temporary folder, not in it, so its file can be reached only by following
    // the link the add-on makes.
    const std::string outside = base + "/outside";
    fs::create_directories(host.temporary);
    fs::create_directories(outside);
    std::ofstream(outside + "/secret.txt") << "outside";
    std::string folderSeen;
    g_addon = [&](const std::string& folder) {
        folderSeen = folder;
        // Names are appended directly, because the folder is handed to the add-on with a separator
        // at its end.
        fs::create_directories(folder + "sub");
        fs::create_directories(folder + "empty");
        std::ofstream(folder + "sub/x") << "x data";
        std::ofstream(folder + "top") << "top data";
        fs::create_directory_symlink(outside, folder + "link");
        return 0;
    };
    std::unique_ptr<xml_document> document =
        Parse("<initrd><ramdisk_registry><addon name='one'/><other/></ramdisk_registry></initrd>");
    // Only the add-on elements count; the <other/> beside it must not lead to a second library.
    std::shared_ptr<Builder::RamdiskRegistry> registry = Builder::ReadRamdiskRegistry(*document->root());
    ASSERT_TRUE(registry);
    std::vector<Builder::RamdiskRegistryFile> files;
    registry->CollectFiles(u"/addons/", files);
    // The library's path is the given prefix, the add-on's name and ".dll". The single entry also
    // shows that the library was loaded once.
    EXPECT_EQ(host.loaded, (std::vector<std::string>{"/addons/one.dll"}));
    std::map<std::string, std::string> gathered;
    for (const auto& file : files) {
        std::string text(size_t(file.file->size()), '\0');
        uint32_t done = 0;
        file.file->read(&text[0], uint32_t(text.size()), &done);
        // Cut to the bytes really read, so a file shorter than its stated size would show up as a
        // difference.
        gathered[Common::Utf16ToUtf8(file.path)] = text.substr(0, done);
    }
    // The folder link is not walked: nothing from outside, the outside intact.
    EXPECT_EQ(gathered, (std::map<std::string, std::string>{{"sub/x", "x data"}, {"top", "top data"}}));
    EXPECT_TRUE(fs::exists(outside + "/secret.txt"));
    // Position 0 means that the path starts with this text: the working folder is a new one inside
    // the temporary folder, recognisable by its prefix.
    EXPECT_EQ(folderSeen.find(host.temporary + "/ramdisk.registry."), 0u);
    // Outside Windows the folder link itself cannot be removed through the
    // host folders: clear what is left before the next run.
    fs::remove_all(folderSeen);

    // An add-on that fails: 0x180012, and the folder is gone.
    g_addon = [&](const std::string& folder) {
        folderSeen = folder;
        std::ofstream(folder + "partial") << "p";
        // Anything the add-on has already written does not count once it returns a value other
        // than 0.
        return 1;
    };
    std::vector<Builder::RamdiskRegistryFile> none;
    EXPECT_EQ(Testing::CodeOf([&] { registry->CollectFiles(u"/addons/", none); }), 0x180012u);
    // This folder holds a plain file and no link, so here the registry's own clean-up can be
    // checked to the end.
    EXPECT_FALSE(fs::exists(folderSeen));
    EXPECT_TRUE(none.empty());
    Builder::SetHost(&host_);
    fs::remove_all(base);
}

TEST_F(BuilderModel, RamdiskFilesOpenByTheirBase) {
    const std::string base = ::testing::TempDir() + "/entries-" + std::to_string(::getpid());
    fs::remove_all(base);
    fs::create_directories(base + "/conf");
    fs::create_directories(base + "/builder");
    std::ofstream(base + "/conf/listed.txt") << "listed";
    std::ofstream(base + "/builder/tool.txt") << "tool";
    std::ofstream(base + "/full.txt") << "full";
    {
        std::ofstream out(base + "/conf/products.xml");
        // One file for each way to give a base: none means the configuration's own folder,
        // MediaBuilder the folder passed to CollectRamdiskFiles, and fullpath the path exactly as
        // written.
        out << "<configurations>"
            << ConfigurationXml(kGuidB, "<kernel name='k'/>",
                                "<initrd name='i'><ramdisk_files><file src='listed.txt'>etc/listed</file>"
                                "<file src='tool.txt' base='MediaBuilder'>etc/tool</file>"
                                "<file src='" + base + "/full.txt' base='fullpath'>etc/full</file>"
                                "</ramdisk_files></initrd>")
            << "</configurations>";
    }
    AutoRef<Builder::ProductsImpl> set = Builder::CreateProductsImpl();
    // Loaded from disk and not with Load, because entries without a base are looked up in the
    // folder of the document.
    set->LoadConfigurationFile(String(Common::Utf8ToUtf16(base + "/conf/products.xml")), nullptr);
    AutoRef<Builder::Configuration> configuration = set->FindConfiguration(kGuidB);
    ASSERT_TRUE(configuration);
    std::unique_ptr<i_dir> builder(Builder::NewHostDirectory(base + "/builder"));
    Builder::FileEntry additional;
    additional.source = String(u"listed.txt");
    additional.name = String(u"etc/additional");
    // Additional files are collected after those the document lists, which the expected order
    // below checks. This one uses the same source as the first entry under another name, and that
    // is allowed.
    configuration->SetAdditionalFiles({additional});
    std::vector<Builder::RamdiskFile> files;
    Builder::CollectRamdiskFiles(builder.get(), *configuration, files);
    std::vector<std::string> paths;
    for (const auto& file : files) paths.push_back(file.path);
    EXPECT_EQ(paths, (std::vector<std::string>{"etc/listed", "etc/tool", "etc/full", "etc/additional"}));
    Builder::ReleaseRamdiskFiles(files);
    // Releasing also empties the list, so the entries cannot be used or released a second time.
    EXPECT_TRUE(files.empty());

    struct Case {
        const char* what;
        Builder::FileEntry entry;
        uint32_t code;
    };
    auto entry = [](const char16_t* source, uint32_t kind) {
        Builder::FileEntry made;
        made.source = String(source);
        made.name = String(u"x");
        made.base = kind;
        return made;
    };
    // The numbers are the bases: 0 the configuration's folder, 1 a full path, 2 the builder's
    // folder. A file missing from a folder that could be opened gives 0x180011; a folder that
    // cannot be opened, or a base beyond these, gives 0x180010.
    const Case cases[] = {
        {"missing in the configuration's folder", entry(u"missing.txt", 0), 0x180011},
        {"a full path whose folder is missing", entry(u"/no/such/folder/x", 1), 0x180010},
        {"missing in the builder's folder", entry(u"missing.txt", 2), 0x180011},
        {"another base", entry(u"listed.txt", 3), 0x180010},
    };
    for (const Case& c : cases) {
        // Replaces the list set before instead of adding to it, as the count of three files at the
        // end of the loop shows.
        configuration->SetAdditionalFiles({c.entry});
        std::vector<Builder::RamdiskFile> some;
        Common::Error raised;
        // Caught here rather than through CodeOf because the error's text is needed besides its
        // code.
        try {
            Builder::CollectRamdiskFiles(builder.get(), *configuration, some);
        } catch (const Common::Error& error) {
            raised = error;
        }
        EXPECT_EQ(raised.Code(), c.code) << c.what;
        // For a missing file the text is the source as it was given, without the folder it was
        // looked for in.
        if (c.code == 0x180011) EXPECT_EQ(Common::Utf16ToUtf8(raised.GetText()), Utf8(c.entry.source)) << c.what;
        EXPECT_EQ(some.size(), 3u) << c.what;   // what came before the error stays
    }
    fs::remove_all(base);
}

TEST_F(BuilderModel, RegistryWithoutAddonsIsNone) {
    // No registry element, an empty one, and one with other children but no add-on all give a null
    // pointer and no error, so callers have to test the result before they collect files.
    for (const char* element : {"<initrd/>", "<initrd><ramdisk_registry/></initrd>",
                                "<initrd><ramdisk_registry><file name='x'/></ramdisk_registry></initrd>"}) {
        std::unique_ptr<xml_document> document = Parse(element);
        EXPECT_FALSE(Builder::ReadRamdiskRegistry(*document->root())) << element;
    }
}

}  // namespace
