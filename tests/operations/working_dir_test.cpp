// `GetWorkingDir` of the hidden-partition operation: the product's settings
// key named by the branding document, its "WorkingDir" value, read once.
// The branding document is the one the build generates; the registry is a
// recording fake behind the root-key seam.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "config/archive/branding.h"
#include "config/archive/memory_file.h"
#include "config/resource_stream.h"
#include "operations/activate_kvt_operation.h"
#include "processor/variant.h"

namespace {

using Parvell::ActivateKVTOperationImpl;

// Reads the whole generated document from the build folder that WZT_BUILD names, or from the
// current folder when it is not set. A file that cannot be opened gives an empty string, which
// SetUp turns into a fatal failure.
std::string GeneratedBranding() {
    const char* build = std::getenv("WZT_BUILD");
#ifdef _WIN32
    const std::string root = "Z:";   // Wine's drive for the host's file system
#else
    const std::string root;
#endif
    std::ifstream in(root + (build ? build : ".") + "/generated/wzt_cleanup.xml", std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Points at the fixture's own string from SetUp to TearDown; while it is null, ServeBranding
// answers no name at all.
const std::string* g_branding = nullptr;

// Takes the place of the resource opener: a single name is answered, and any other one gets a null
// result.
Common::ResourceReader* ServeBranding(const char* name) {
    if (!g_branding || std::strcmp(name, "wzt_cleanup.xml") != 0) return nullptr;
    auto* bytes = new uint8_t[g_branding->size()];
    std::memcpy(bytes, g_branding->data(), g_branding->size());
    return new resource_stream(new ::MemoryFile(bytes, bytes + g_branding->size()));
}

// The fakes log here in call order, so one comparison checks which lookups were made, their
// arguments and their sequence.
std::vector<std::string> g_registryCalls;
// What FakeValue::Get hands out, looked up at the time of the call; a test can change it between
// two calls on the same operation.
Processor::Variant g_value;
bool g_valueExists = true;

// Cuts each UTF-16 unit to one char, which is right for ASCII only; the names and paths used here
// stay within that.
std::string NarrowWorking(const Processor::String& text) {
    std::string out;
    for (char16_t c : text.ToU16()) out.push_back(char(c));
    return out;
}

class FakeValue : public Processor::RegValue {
public:
    void QueryInterface(Processor::InterfaceEntry& out, uint32_t id) override {
        if (!Processor::AnswerInterface<Processor::RegValue>(this, id, out)) out = Processor::InterfaceEntry();
    }
    void Get(Processor::Variant& out, bool expand) override {
        g_registryCalls.push_back(std::string("get ") + (expand ? "expanded" : "raw"));
        out = g_value;
    }
    bool Set(const Processor::Variant&) override { return false; }
    Processor::String Name() override { return Processor::String(u"WorkingDir"); }
};

// Plays the root and the key opened below it alike. It accepts whatever path or value name it is
// given and logs it, so a wrong name shows up in the comparison of g_registryCalls and not as a
// failed open.
class FakeKey : public Processor::RegKey {
public:
    void QueryInterface(Processor::InterfaceEntry& out, uint32_t id) override {
        if (!Processor::AnswerInterface<Processor::RegKey>(this, id, out)) out = Processor::InterfaceEntry();
    }
    Iterator* Values() override { return nullptr; }
    SubkeyIterator* Subkeys() override { return nullptr; }
    Processor::String Name() override { return Processor::String(); }
    // Goes through FindValue, so the log reads the same whichever of the two the operation calls.
    Processor::AutoRef<Processor::RegValue> GetValue(const Processor::String& name) override { return FindValue(name); }
    Processor::AutoRef<Processor::RegValue> FindValue(const Processor::String& name) override {
        g_registryCalls.push_back("value " + NarrowWorking(name));
        if (!g_valueExists) return Processor::AutoRef<Processor::RegValue>();
        return Processor::MakeRef<FakeValue>();
    }
    void DeleteValue(const Processor::String&) override {}
    Processor::AutoRef<Processor::RegKey> CreateKey(const Processor::String&) override {
        return Processor::AutoRef<Processor::RegKey>();
    }
    Processor::AutoRef<Processor::RegKey> OpenKey(const Processor::String& path) override {
        g_registryCalls.push_back("open " + NarrowWorking(path));
        return Processor::MakeRef<FakeKey>();
    }
    void DeleteKey(const Processor::String&) override {}
};

Processor::AutoRef<Processor::RegKey> OpenFakeRoot(uint32_t root) {
    g_registryCalls.push_back("root " + std::to_string(root));
    return Processor::MakeRef<FakeKey>();
}

class WorkingDirTest : public ::testing::Test {
protected:
    void SetUp() override {
        branding_ = GeneratedBranding();
        ASSERT_FALSE(branding_.empty());
        g_branding = &branding_;
        previousHook_ = Common::g_ResourceOpenHook;
        Common::g_ResourceOpenHook = &ServeBranding;
        // Has to follow the hook, so that a document loaded from here on comes through
        // ServeBranding.
        reset_branding_document();
        previousOpener_ = ActivateKVTOperationImpl::SetRootKeyOpenerForTesting(&OpenFakeRoot);
        g_registryCalls.clear();
        g_valueExists = true;
    }
    void TearDown() override {
        ActivateKVTOperationImpl::SetRootKeyOpenerForTesting(previousOpener_);
        Common::g_ResourceOpenHook = previousHook_;
        reset_branding_document();
        g_branding = nullptr;
        g_value = Processor::Variant();
    }
    std::string branding_;
    Common::ResourceOpenHook previousHook_ = nullptr;
    ActivateKVTOperationImpl::RootKeyOpener previousOpener_ = nullptr;
};

// An empty result is not kept: the second call repeats the full lookup and finds the path, and the
// third answers from the operation itself. The "get raw" entry pins that Get is called with expand
// false.
TEST_F(WorkingDirTest, ReadFromTheSettingsKeyOnceItHoldsAText) {
    Processor::AutoRef<Parvell::ActivateKVTOperation> op = Parvell::CreateActivateKVTOperation();
    g_value = Processor::Variant(u"");
    EXPECT_TRUE(op->GetWorkingDir().IsEmpty());   // an empty value leaves it empty
    const std::vector<std::string> lookup = {"root 1", "open Software\\Corvane\\Stowline\\Settings",
                                             "value WorkingDir", "get raw"};
    EXPECT_EQ(g_registryCalls, lookup);

    g_registryCalls.clear();
    g_value = Processor::Variant(u"C:\\Program Files\\Corvane\\Loader");
    EXPECT_EQ(NarrowWorking(op->GetWorkingDir()), "C:\\Program Files\\Corvane\\Loader");
    EXPECT_EQ(g_registryCalls, lookup);
    g_registryCalls.clear();
    EXPECT_EQ(NarrowWorking(op->GetWorkingDir()), "C:\\Program Files\\Corvane\\Loader");
    EXPECT_TRUE(g_registryCalls.empty());   // kept: the registry is not read again
}

// Both calls use one operation; the second reaches the registry again because the first left the
// text empty. An int32 is then raised as Variant::Error instead of being turned into the text "7".
TEST_F(WorkingDirTest, MissingValueLeavesItEmptyAndAValueOfAnotherTypeRaises) {
    Processor::AutoRef<Parvell::ActivateKVTOperation> op = Parvell::CreateActivateKVTOperation();
    g_valueExists = false;
    EXPECT_TRUE(op->GetWorkingDir().IsEmpty());
    g_valueExists = true;
    g_value = Processor::Variant(int32_t(7));
    EXPECT_THROW(op->GetWorkingDir(), Processor::Variant::Error);
}

}  // namespace
