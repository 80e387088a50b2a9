// The hidden-partition operation against recording loader functions and a
// recording command interface: which loader function runs with which
// arguments for each mode, the start and outcome lines, the results, the
// coded accessors, the title and the engine preparation.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "common/message_catalog.h"
#include "operations/activate_kvt_operation.h"
#include "operations/loader_functions.h"
#include "operations/operation_report.h"
#include "processor/converter.h"
#include "processor/log.h"
#include "processor/message_format.h"
#include "recording_engine.h"
#include "recording_port.h"
#include "support/catalog_fixture.h"

namespace {

using namespace OperationsTest;
using Parvell::ActivateKVTOperationImpl;

// The log hook is a plain function pointer and cannot carry state, so the lines go to a global.
// SetUp empties it, and the table test empties it again for each case; otherwise the whole-vector
// comparisons would see lines from earlier runs.
std::vector<std::string> g_kvtLines;
void KeepKvtLine(const char* line) { g_kvtLines.push_back(line); }

// Characters of 128 and above become '?', so two texts that differ only there narrow to the same
// string. Tests that need an exact match compare the Processor::String values instead.
std::string Narrow(const Processor::String& text) {
    std::string out;
    for (char16_t c : text.ToU16()) out.push_back(c < 128 ? char(c) : '?');
    return out;
}

// The expected coded text comes from the same codec the operation uses. The tests therefore check
// which value is handed on and in which form, not what the coded form looks like. A failed encode
// is reported but does not stop the test.
std::string Coded(const char16_t* text) {
    Processor::String coded;
    EXPECT_TRUE(Processor::EncodeText(coded, Processor::String(text)));
    return Narrow(coded);
}

// The cast to unsigned lets a negative mode print as its bit pattern: int32_t(0x80000001) gives
// "80000001". That is eight digits and a terminator at most, well within the 16 bytes.
std::string Hex(int32_t mode) {
    char buffer[16];
    std::snprintf(buffer, sizeof buffer, "%X", unsigned(mode));
    return buffer;
}

// The log line of catalog text `message` at `level` with code words 100
// and `kind`.
std::string Line(int32_t level, uint16_t kind, uint32_t message) {
    std::string text;
    // Unlike Narrow, this cuts each character to a char without a check, so the helper only gives
    // the right expectation for catalog texts that are plain ASCII.
    for (const char16_t* p = Common::MessageText(message); *p; ++p) text.push_back(char(*p));
    return Processor::BuildLogLine(level, 100, kind, text.c_str());
}

// Only the address of this sink matters. RecordingLoader compares it with expectedSink and no test
// looks for a delivered event.
class SinkStub : public Parvell::LoaderMessageSink {
public:
    void Deliver(const Parvell::LoaderEvent&) override {}
};

class ProgressStub : public Progress::ProgressCallback {
public:
    void QueryInterface(Processor::InterfaceEntry& out, uint32_t id) override {
        // An id that is not answered must leave an empty entry behind, because callers test the
        // entry itself to learn whether the query worked. Leaving the old content in place could
        // pass for an answer.
        if (!Processor::AnswerInterface<Progress::ProgressCallback>(this, id, out)) out = Processor::InterfaceEntry();
    }
    void UpdateData(Progress::DataWriter*) override {}
    int32_t UpdateProgress(int32_t, const Processor::String&) override { return 0; }
};

// Takes the place of the real loader functions. A call appends one line holding the function, the
// mode in hex, the two handles and the text arguments, then answers the result set beforehand. The
// order of the lines is the order of the calls, so comparing the whole vector also catches extra,
// missing or swapped calls.
class RecordingLoader : public Parvell::LoaderFunctions {
public:
    std::vector<std::string> calls;
    bool deactivateResult = true;
    bool vaultResult = true;
    bool packageResult = true;
    // Cancels this operation from inside the loader call.
    Processor::Operation* cancelDuringCall = nullptr;
    // While these two stay null, a handle that is not null is recorded as "?progress" or "?sink".
    // A test must set them before the run to see the plain words.
    Progress::ProgressCallback* expectedProgress = nullptr;
    Parvell::LoaderMessageSink* expectedSink = nullptr;

    bool DeactivateRecoveryLoader(int32_t mode, Progress::ProgressCallback* progress,
                                  Parvell::LoaderMessageSink* sink) override {
        calls.push_back("deactivate " + Hex(mode) + Handles(progress, sink));
        return Finish(deactivateResult);
    }
    bool WriteVaultComponentFile(int32_t mode, Progress::ProgressCallback* progress, Parvell::LoaderMessageSink* sink,
                                 const Processor::String& expectedId, const Processor::String& componentIdCoded,
                                 const Processor::String& vaultText1Coded,
                                 const Processor::String& vaultText2Coded) override {
        // The four bracketed texts are the expected id, the coded component id and the two coded
        // vault texts, in parameter order. An empty expected id shows as "[]", which is how the
        // table tells that none was demanded.
        calls.push_back("vault " + Hex(mode) + Handles(progress, sink) + " [" + Narrow(expectedId) + "] [" +
                        Narrow(componentIdCoded) + "] [" + Narrow(vaultText1Coded) + "] [" +
                        Narrow(vaultText2Coded) + "]");
        return Finish(vaultResult);
    }
    bool WriteLoaderPackage(int32_t mode, Progress::ProgressCallback* progress, Parvell::LoaderMessageSink* sink,
                            const Processor::String& workingDir, const Processor::String& packageText) override {
        calls.push_back("package " + Hex(mode) + Handles(progress, sink) + " [" + Narrow(workingDir) + "] [" +
                        Narrow(packageText) + "]");
        return Finish(packageResult);
    }

private:
    std::string Handles(Progress::ProgressCallback* progress, Parvell::LoaderMessageSink* sink) {
        std::string out;
        // There are three outcomes per handle: "-" for null, the plain word for the very object
        // the test expects, and the word with a question mark for some other object. A wrong
        // pointer thus fails the comparison visibly instead of passing as present.
        out += progress == nullptr ? " -" : (progress == expectedProgress ? " progress" : " ?progress");
        out += sink == nullptr ? " -" : (sink == expectedSink ? " sink" : " ?sink");
        return out;
    }
    bool Finish(bool result) {
        // The cancel comes before the return, so the operation is already cancelled when it gets
        // the loader's answer. That lets the table show that a cancel outranks both success and
        // failure: either way the run answers 2.
        if (cancelDuringCall) cancelDuringCall->Cancel();
        return result;
    }
};

// A narrow copy of the component id that the coded accessors leave unscrambled. The accessor test
// feeds in Parvell::kVaultComponentId and expects this text, so the two must stay equal.
const std::string kWellKnown = "7E2F0537_E793_4461_B7B6_73A47574E9C1";

// Loader functions, root key opener and log hook are process-wide. The fixture swaps in its own
// versions for one test and puts the earlier loader and opener back afterwards, so tests do not
// affect each other through them.
class ActivateKvtTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The catalog has to be there before Line or the title checks ask it for message texts,
        // since the expected values are built from those texts rather than written out.
        Testing::EnsureProductCatalog();
        Processor::InstallFormats();   // as the program does at start-up
        g_kvtLines.clear();
        Processor::SetLogOutputHook(&KeepKvtLine);
        // The previous pointer is kept for TearDown. Tests that install nullptr half way do not
        // disturb this, because what TearDown restores was saved here.
        previousLoader_ = Parvell::InstallLoaderFunctions(&loader_);
        previousOpener_ = ActivateKVTOperationImpl::SetRootKeyOpenerForTesting(&CountingOpener);
        s_opens = 0;
    }
    // Undoes SetUp while the fixture still exists. loader_ is a member, so leaving it installed
    // would leave the program holding a pointer to a destroyed object once the test is over.
    void TearDown() override {
        ActivateKVTOperationImpl::SetRootKeyOpenerForTesting(previousOpener_);
        Parvell::InstallLoaderFunctions(previousLoader_);
        Processor::SetLogOutputHook(nullptr);
    }

    // Static because the opener is installed as a plain function pointer, which is also why the
    // counter is static. The empty reference it returns plays the part of a registry key that
    // could not be opened.
    static Processor::AutoRef<Processor::RegKey> CountingOpener(uint32_t) {
        ++s_opens;
        return Processor::AutoRef<Processor::RegKey>();
    }

    static int s_opens;
    RecordingPort port_;
    // Members are built in declaration order and destroyed in reverse, so the scope takes port_
    // after it exists and ends before it goes. Moving this line above port_ would break both.
    DaProcessor::ScopedDaPort scope_{port_};
    RecordingLoader loader_;
    Parvell::LoaderFunctions* previousLoader_ = nullptr;
    ActivateKVTOperationImpl::RootKeyOpener previousOpener_ = nullptr;
};
int ActivateKvtTest::s_opens = 0;

enum Outcome { kSucceeds, kFails };

// Runs one fresh operation per row and compares three things: the loader calls, the log lines and
// the result. The rows differ in mode, component id, loader answers, silence and cancelling, while
// the texts and the working directory stay the same.
TEST_F(ActivateKvtTest, ModesChooseTheLoaderCallsTheLinesAndTheResult) {
    struct Case {
        const char* name;
        int32_t mode;
        // Null means that SetComponentId is not called and the operation keeps its default. The
        // rows that do so all go through the deactivate call, whose recorded line carries no id.
        const char16_t* componentId;
        bool deactivateOk, vaultOk, packageOk;
        bool silent;
        bool cancel;
        std::vector<std::string> calls;
        // A run logs a start line of kind 124 at level 2, then kind 125 at level 2 on success or
        // kind 126 at level 4 on failure. A silent run logs neither, and a cancelled run stops
        // after the start line.
        std::vector<std::string> lines;
        // The rows use 0 for success, 1 for failure and 2 for a cancelled run. Silence changes the
        // lines only: the silent failure still answers 1.
        int32_t result;
    };
    const std::string otherCoded = Coded(u"OTHER-ID");
    const std::string text1 = Coded(u"first"), text2 = Coded(u"second");
    // Mode 0x05 makes two calls, vault with an empty expected id and then package, and a failed
    // vault call keeps the package call from running. Mode 0x20 with the well-known id makes no
    // call at all and still fails, with text 1062. Mode 0x80000020 calls deactivate but logs the
    // vault texts 774 and 775. Modes 0x11 and 0x10 start with different texts, 701 and 1011, and
    // share the success text 703.
    const Case cases[] = {
        {"deactivate", int32_t(0x80000001), nullptr, true, true, true, false, false,
         {"deactivate 80000001 - -"}, {Line(2, 124, 838), Line(2, 125, 839)}, 0},
        {"deactivate fails", int32_t(0x80000001), nullptr, false, true, true, false, false,
         {"deactivate 80000001 - -"}, {Line(2, 124, 838), Line(4, 126, 90)}, 1},
        {"activate, well-known id", 3, u"7E2F0537_E793_4461_B7B6_73A47574E9C1", true, true, true, false, false,
         {"package 3 - - [C:\\loader] [config]"}, {Line(2, 124, 701), Line(2, 125, 702)}, 0},
        {"activate, package fails", 3, u"7E2F0537_E793_4461_B7B6_73A47574E9C1", true, true, false, false, false,
         {"package 3 - - [C:\\loader] [config]"}, {Line(2, 124, 701), Line(4, 126, 700)}, 1},
        {"vault, well-known id: nothing to write", 0x20, u"7E2F0537_E793_4461_B7B6_73A47574E9C1", true, true, true,
         false, false, {}, {Line(2, 124, 774), Line(4, 126, 1062)}, 1},
        {"vault, another id", 0x21, u"OTHER-ID", true, true, true, false, false,
         {"vault 21 - - [" + kWellKnown + "] [" + otherCoded + "] [" + text1 + "] [" + text2 + "]"},
         {Line(2, 124, 774), Line(2, 125, 775)}, 0},
        {"no expected id", 0x05, u"7E2F0537_E793_4461_B7B6_73A47574E9C1", true, true, true, false, false,
         {"vault 5 - - [] [" + kWellKnown + "] [" + text1 + "] [" + text2 + "]",
          "package 5 - - [C:\\loader] [config]"},
         {Line(2, 124, 701), Line(2, 125, 702)}, 0},
        {"no expected id, vault fails", 0x05, u"7E2F0537_E793_4461_B7B6_73A47574E9C1", true, false, true, false,
         false, {"vault 5 - - [] [" + kWellKnown + "] [" + text1 + "] [" + text2 + "]"},
         {Line(2, 124, 701), Line(4, 126, 700)}, 1},
        {"activate asking to add", 0x11, u"7E2F0537_E793_4461_B7B6_73A47574E9C1", true, true, true, false, false,
         {"package 11 - - [C:\\loader] [config]"}, {Line(2, 124, 701), Line(2, 125, 703)}, 0},
        {"prepare asking to add", 0x10, u"7E2F0537_E793_4461_B7B6_73A47574E9C1", true, true, true, false, false,
         {"package 10 - - [C:\\loader] [config]"}, {Line(2, 124, 1011), Line(2, 125, 703)}, 0},
        {"prepare fails", 0x08, u"7E2F0537_E793_4461_B7B6_73A47574E9C1", true, true, false, false, false,
         {"package 8 - - [C:\\loader] [config]"}, {Line(2, 124, 1011), Line(4, 126, 1010)}, 1},
        {"vault bit wins over deactivation", int32_t(0x80000020), nullptr, true, true, true, false, false,
         {"deactivate 80000020 - -"}, {Line(2, 124, 774), Line(2, 125, 775)}, 0},
        {"silent", 3, u"7E2F0537_E793_4461_B7B6_73A47574E9C1", true, true, true, true, false,
         {"package 3 - - [C:\\loader] [config]"}, {}, 0},
        {"silent failure", int32_t(0x80000001), nullptr, false, true, true, true, false,
         {"deactivate 80000001 - -"}, {}, 1},
        {"cancelled", int32_t(0x80000001), nullptr, true, true, true, false, true,
         {"deactivate 80000001 - -"}, {Line(2, 124, 838)}, 2},
        {"cancelled failure", 3, u"7E2F0537_E793_4461_B7B6_73A47574E9C1", true, true, false, false, true,
         {"package 3 - - [C:\\loader] [config]"}, {Line(2, 124, 701)}, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        g_kvtLines.clear();
        loader_.calls.clear();
        loader_.deactivateResult = c.deactivateOk;
        loader_.vaultResult = c.vaultOk;
        loader_.packageResult = c.packageOk;
        // A new operation per row is needed because a cancelled one stays cancelled, which would
        // spoil the rows after it. The raw pointer gives access to the setters, and the reference
        // on the next line owns the object.
        auto* op = new ActivateKVTOperationImpl();
        Processor::AutoRef<Parvell::ActivateKVTOperation> ref(op);
        // The cast picks the framework operation that lies behind the operation's own interface.
        // Rows that do not cancel store null, which also clears the pointer to the previous row's
        // operation, destroyed by then.
        loader_.cancelDuringCall = c.cancel ? static_cast<Parvell::ActivateKVTOperation*>(op) : nullptr;
        op->SetMode(c.mode);
        if (c.componentId) op->SetComponentId(Processor::String(c.componentId));
        op->SetVaultText1(Processor::String(u"first"));
        op->SetVaultText2(Processor::String(u"second"));
        op->SetWorkingDir(Processor::String(u"C:\\loader"));
        op->SetPackageText(Processor::String(u"config"));
        op->SetSilent(c.silent);
        // The null argument means no progress object, and no sink was set either, so the expected
        // calls in the table show "- -" for the handles.
        EXPECT_EQ(ref->Run(nullptr), c.result);
        EXPECT_EQ(loader_.calls, c.calls);
        EXPECT_EQ(g_kvtLines, c.lines);
    }
    EXPECT_EQ(s_opens, 0);   // the working directory was given each time
}

TEST_F(ActivateKvtTest, ProgressCallbackAndSinkAreHandedOn) {
    // Declared before the operation and therefore destroyed after it, so the pointer given to
    // SetMessageSink stays valid for the operation's whole life.
    SinkStub sink;
    Processor::AutoRef<ProgressStub> progress = Processor::MakeRef<ProgressStub>();
    loader_.expectedSink = &sink;
    loader_.expectedProgress = progress.Get();
    Processor::AutoRef<Parvell::ActivateKVTOperation> op = Parvell::CreateActivateKVTOperation();
    op->SetMode(int32_t(0x80000001));
    op->SetMessageSink(&sink);
    // Run accepts a plain Processor::Interface while the loader receives a ProgressCallback. The
    // recorded word "progress" appears only if the pointer that arrives is this object's own
    // callback face.
    EXPECT_EQ(op->Run(progress.Get()), 0);
    EXPECT_EQ(loader_.calls, (std::vector<std::string>{"deactivate 80000001 progress sink"}));
}

TEST_F(ActivateKvtTest, WithoutALoaderEveryRunFails) {
    Parvell::InstallLoaderFunctions(nullptr);
    Processor::AutoRef<Parvell::ActivateKVTOperation> op = Parvell::CreateActivateKVTOperation();
    op->SetMode(int32_t(0x80000001));
    EXPECT_EQ(op->Run(nullptr), 1);
    // This is one line more than the two that a failing loader gives in the table. The count is
    // asserted because the next line reads index 2, which must exist. The last line is the usual
    // failure line for this mode, with text 90.
    ASSERT_EQ(g_kvtLines.size(), 3u);
    EXPECT_EQ(g_kvtLines[2], Line(4, 126, 90));
}

TEST_F(ActivateKvtTest, CodedAccessorsScrambleAllButTheWellKnownId) {
    Processor::AutoRef<Parvell::ActivateKVTOperation> op = Parvell::CreateActivateKVTOperation();
    const Processor::String wellKnown(Parvell::kVaultComponentId);
    // The well-known id goes in plain through the coded setter and comes back plain from both
    // getters. Running it through the codec in either direction would break these expectations.
    op->SetComponentIdCoded(wellKnown);
    EXPECT_EQ(Narrow(op->GetComponentId()), kWellKnown);
    EXPECT_EQ(Narrow(op->GetComponentIdCoded()), kWellKnown);

    Processor::String coded;
    ASSERT_TRUE(Processor::EncodeText(coded, Processor::String(u"OTHER-ID")));
    op->SetComponentIdCoded(coded);
    EXPECT_EQ(Narrow(op->GetComponentId()), "OTHER-ID");
    // The coded values are compared as Processor::String, because Narrow would turn characters
    // outside ASCII into '?' and could hide a difference.
    EXPECT_EQ(op->GetComponentIdCoded(), coded);

    // Pointers to member functions let one loop put the same checks to the two vault texts and the
    // package text. A further coded field with the same three accessors only needs another row.
    struct Field {
        bool (Parvell::ActivateKVTOperation::*setCoded)(const Processor::String&);
        Processor::String (Parvell::ActivateKVTOperation::*getCoded)();
        Processor::String (Parvell::ActivateKVTOperation::*get)();
    } fields[] = {
        {&Parvell::ActivateKVTOperation::SetVaultText1Coded, &Parvell::ActivateKVTOperation::GetVaultText1Coded,
         &Parvell::ActivateKVTOperation::GetVaultText1},
        {&Parvell::ActivateKVTOperation::SetVaultText2Coded, &Parvell::ActivateKVTOperation::GetVaultText2Coded,
         &Parvell::ActivateKVTOperation::GetVaultText2},
        {&Parvell::ActivateKVTOperation::SetPackageTextCoded, &Parvell::ActivateKVTOperation::GetPackageTextCoded,
         &Parvell::ActivateKVTOperation::GetPackageText},
    };
    for (const Field& f : fields) {
        Processor::String text;
        ASSERT_TRUE(Processor::EncodeText(text, Processor::String(u"secret text")));
        // The reference is dereferenced first and the member pointer applied to the result. The
        // outer parentheses are needed because a call binds tighter than the .* operator.
        EXPECT_TRUE(((*op).*f.setCoded)(text));
        EXPECT_EQ(Narrow(((*op).*f.get)()), "secret text");
        EXPECT_EQ(((*op).*f.getCoded)(), text);
        // The setter answers the codec's verdict, and the field holds only
        // what the codec decoded.
        const Processor::String broken(u"\x01\x02");
        Processor::String decoded;
        // Whether the codec accepts these two characters is left open. DecodeText is asked
        // directly and the setter has to agree, in its answer and in the text it leaves. The
        // earlier "secret text" must therefore not survive a refusal.
        const bool codec = Processor::DecodeText(decoded, broken);
        EXPECT_EQ(((*op).*f.setCoded)(broken), codec);
        EXPECT_EQ(((*op).*f.get)(), decoded);
    }
}

TEST_F(ActivateKvtTest, TitleWeightAndDefaults) {
    // Mode 0x28 holds both 0x20 and 0x08 and gets title 3550, the one for 0x20, so that bit is
    // decided first. The modes with neither bit, 0 among them, share title 3540.
    struct Case {
        int32_t mode;
        uint32_t title;
    } cases[] = {{0x20, 3550}, {0x28, 3550}, {0x08, 3567}, {int32_t(0x80000001), 3540}, {3, 3540}, {0, 3540}};
    Processor::AutoRef<Parvell::ActivateKVTOperation> op = Parvell::CreateActivateKVTOperation();
    for (const Case& c : cases) {
        op->SetMode(c.mode);
        EXPECT_EQ(op->GetMode(), c.mode);
        // The old content proves that GetTitle replaces the text instead of adding to it. The
        // length it answers must be that of the new text.
        Processor::String text(u"old");
        const int32_t length = op->GetTitle(text);
        EXPECT_EQ(text, Processor::String(Common::MessageText(c.title)));
        EXPECT_EQ(length, text.length());
    }
    EXPECT_EQ(op->GetWeight(), 50);
    EXPECT_TRUE(op->IsAvailable());
    EXPECT_TRUE(op->RestartsNow());
    Processor::String text(u"kept");
    // The answer 4 is the length of "kept", the text that was passed in.
    EXPECT_EQ(op->GetAlternateTitle(text), 4);

    EXPECT_TRUE(Processor::QueryInterfaceAs<Processor::Operation>(op));
    Processor::AutoRef<DaProcessor::Operation> engine = Processor::QueryInterfaceAs<DaProcessor::Operation>(op);
    ASSERT_TRUE(engine);
    EXPECT_EQ(engine->GetOpenFlags(), 8u);
    EXPECT_TRUE(engine->HandlesLockErrors());
    EXPECT_EQ(engine->GetWeight(), 50);   // slots 0 to 9 behave alike on this face
    // The query also has to work backwards, from the engine face to the operation's own interface,
    // or code that holds only the engine face could not reach the mode and text accessors.
    EXPECT_TRUE(Processor::QueryInterfaceAs<Parvell::ActivateKVTOperation>(engine));
    EXPECT_EQ(op->GetMetaClass()->GetInterfaceId(), Parvell::ActivateKVTOperation::kInterfaceId);
}

// An operation that replaces nothing of the interface's defaults.
class BareOperation : public Processor::Operation {
public:
    bool Prepare(Processor::Interface*) override { return true; }
    int32_t Run(Processor::Interface*) override { return 0; }
    void Finish() override {}
    void Cancel() override {}
};

// Pins what an operation gets when it overrides only the four required methods: weight 1000
// against the 50 of the operation above, never reported as cancelled here, and a title call that
// leaves the text alone and answers its length, 3 for "abc".
TEST(OperationDefaults, InterfaceDefaults) {
    Processor::AutoRef<BareOperation> op = Processor::MakeRef<BareOperation>();
    EXPECT_EQ(op->GetWeight(), 1000);
    EXPECT_FALSE(op->IsCancelled());
    Processor::String text(u"abc");
    EXPECT_EQ(op->GetTitle(text), 3);
    EXPECT_EQ(text, Processor::String(u"abc"));
}

TEST_F(ActivateKvtTest, PrepareOnlyPreparesTheEngine) {
    Processor::AutoRef<Parvell::ActivateKVTOperation> op = Parvell::CreateActivateKVTOperation();
    // Starting from an engine that is not initialised makes the first Prepare record "init 8 0".
    // The later calls in this test expect no such entry, so the initialisation happens once.
    port_.initialised = false;
    EXPECT_TRUE(op->Prepare(nullptr));
    EXPECT_EQ(port_.calls, (std::vector<std::string>{"init 8 0", "C7 0", "Q48"}));
    // Preparing must not touch the loader; loader functions belong to Run alone.
    EXPECT_TRUE(loader_.calls.empty());

    // No local computer: command 24 only with option bit 0x200.
    port_.calls.clear();
    port_.computerId = 0;
    EXPECT_TRUE(op->Prepare(nullptr));
    EXPECT_EQ(port_.calls, (std::vector<std::string>{"C7 0", "Q48"}));
    port_.calls.clear();
    port_.openFlags = 0x200;
    EXPECT_TRUE(op->Prepare(nullptr));
    EXPECT_EQ(port_.calls, (std::vector<std::string>{"C7 0", "Q48", "C24 0"}));

    // Another computer is selected by its id.
    Processor::AutoRef<DaProcessor::Operation> engine = Processor::QueryInterfaceAs<DaProcessor::Operation>(op);
    // The second argument is the high word of a 64-bit id: 1 * 4294967296 + 7 = 4294967303, the
    // number command 48 receives below. With an id given, the expected calls no longer include
    // command 7 or query 48.
    engine->SetComputerId(7, 1);
    port_.calls.clear();
    EXPECT_TRUE(op->Prepare(nullptr));
    EXPECT_EQ(port_.calls, (std::vector<std::string>{"C48 4294967303"}));

    // A cancelled operation is not ready; the engine is told to stop.
    EXPECT_FALSE(op->IsCancelled());
    op->Cancel();
    EXPECT_TRUE(op->IsCancelled());
    // Only the last entry is checked, since the list still holds the call from the Prepare before
    // it.
    EXPECT_EQ(port_.calls.back(), "C150 1");
    // Cancelling is permanent for this object: nothing in the test resets it, and Prepare refuses
    // from now on.
    EXPECT_FALSE(op->Prepare(nullptr));
}

TEST_F(ActivateKvtTest, WorkingDirectoryGivenIsNeverLookedUp) {
    Processor::AutoRef<Parvell::ActivateKVTOperation> op = Parvell::CreateActivateKVTOperation();
    EXPECT_TRUE(op->GetWorkingDir().IsEmpty());   // no registry key: stays empty, asked again later
    EXPECT_TRUE(op->GetWorkingDir().IsEmpty());
    // Two reads gave two opens, so an empty result is not remembered. After SetWorkingDir the
    // count stays at 2, because a directory that was given is answered without asking the
    // registry.
    EXPECT_EQ(s_opens, 2);
    op->SetWorkingDir(Processor::String(u"D:\\pkg"));
    EXPECT_EQ(Narrow(op->GetWorkingDir()), "D:\\pkg");
    EXPECT_EQ(s_opens, 2);
}

}  // namespace

namespace {

TEST_F(ActivateKvtTest, LoaderMessagesGoToTheLogWithCodeWord100) {
    Parvell::LogLoaderMessage(4, 127, Processor::String(u"Failed to find Corvane Keepvault."));
    Parvell::InstallLoaderFunctions(nullptr);   // the stand-in logs alike
    // The level comes first and the kind second, while BuildLogLine takes the code word 100
    // between them. The line must come out in the same form with no loader installed.
    Parvell::LogLoaderMessage(2, 5, Processor::String(u"Searching for Corvane Keepvault..."));
    EXPECT_EQ(g_kvtLines, (std::vector<std::string>{
                           Processor::BuildLogLine(4, 100, 127, "Failed to find Corvane Keepvault."),
                           Processor::BuildLogLine(2, 100, 5, "Searching for Corvane Keepvault...")}));
}

}  // namespace

namespace {

// The conversion to Processor::Interface happens at the call, from the exact face passed in. The
// faces are separate base parts of one object, so their addresses can differ, and the table needs
// them all as one pointer type.
Processor::Interface* AsPlain(Processor::Interface* face) { return face; }

TEST_F(ActivateKvtTest, FacesAnswerTheFrameworkQueryInTheirOrder) {
    auto* impl = new ActivateKVTOperationImpl();
    Processor::AutoRef<Parvell::ActivateKVTOperation> op(impl);
    Parvell::ActivateKVTOperation* own = impl;
    // The framework operation is answered behind the operation's own
    // interface, before the engine operation's face is tried.
    struct Face {
        uint32_t id;
        Processor::Interface* expected;
    } faces[] = {
        {0xA9608D74, AsPlain(own)},
        {0xAD093610, AsPlain(static_cast<Processor::Operation*>(own))},
        {0x941B0064, AsPlain(static_cast<DaProcessor::DaNativeBatch*>(impl))},
        {0xAD093464, AsPlain(static_cast<DaProcessor::Operation*>(impl))},
        {0xB6FB9A10, AsPlain(static_cast<Processor::BatchDummyInterface*>(impl))},
    };
    for (const Face& face : faces) {
        SCOPED_TRACE(face.id);
        Processor::InterfaceEntry entry;
        op->QueryInterface(entry, face.id);
        // Stops the test here when nothing was answered, because the lines below read the entry's
        // pointer and meta class.
        ASSERT_FALSE(entry.IsEmpty());
        // Comparing the address proves that the right face was given, not merely some face of the
        // same object. A caller that treats the pointer as another interface would call the wrong
        // functions.
        EXPECT_EQ(entry.Pointer(), face.expected);
        EXPECT_EQ(entry.Meta()->GetInterfaceId(), face.id);
    }
    // The table above uses literal ids; these checks tie the literals to the constants, so a
    // changed constant shows up as itself and not just as a failed query.
    EXPECT_EQ(DaProcessor::DaNativeBatch::kInterfaceId, 0x941B0064u);
    EXPECT_EQ(Processor::BatchDummyInterface::kInterfaceId, 0xB6FB9A10u);
    EXPECT_EQ(DaProcessor::Operation::kInterfaceId, 0xAD093464u);
    EXPECT_EQ(Processor::Operation::kInterfaceId, 0xAD093610u);
    EXPECT_EQ(Parvell::ActivateKVTOperation::kInterfaceId, 0xA9608D74u);

    // Every face reaches every other through the framework's query.
    Processor::AutoRef<DaProcessor::DaNativeBatch> batch = Processor::QueryInterfaceAs<DaProcessor::DaNativeBatch>(op);
    Processor::AutoRef<Processor::BatchDummyInterface> counts =
        Processor::QueryInterfaceAs<Processor::BatchDummyInterface>(batch);
    ASSERT_TRUE(batch);
    ASSERT_TRUE(counts);
    // The way leads from the operation to the batch, on to the counts face and back, and must end
    // at the very pointer it started from.
    EXPECT_EQ(Processor::QueryInterfaceAs<Parvell::ActivateKVTOperation>(counts).Get(), own);
    EXPECT_TRUE(Processor::QueryInterfaceAs<DaProcessor::Operation>(batch));
    // Nothing else is answered.
    for (uint32_t id : {DaProcessor::Commit::kInterfaceId, Processor::Commit::kInterfaceId, 0x12345678u}) {
        Processor::InterfaceEntry entry;
        op->QueryInterface(entry, id);
        EXPECT_TRUE(entry.IsEmpty()) << id;
    }
}

TEST_F(ActivateKvtTest, ScriptBatchFaceCapturesSetsAndGivesTheScript) {
    // The engine is handed to the operation's constructor and read by the test afterwards, so it
    // is declared first and outlives the operation.
    RecordingEngine engine;
    DaScriptComputerRecord computer;
    computer.id = 7;
    engine.state.computers.push_back(computer);
    Processor::AutoRef<Parvell::ActivateKVTOperation> op(new ActivateKVTOperationImpl(engine));
    Processor::AutoRef<DaProcessor::DaNativeBatch> batch = Processor::QueryInterfaceAs<DaProcessor::DaNativeBatch>(op);
    ASSERT_TRUE(batch);

    // An empty batch writes a fresh script for the local computer and stays
    // empty.
    std::string fresh;
    EXPECT_TRUE(batch->GetScript(fresh));
    // Searching backwards from position 0 can only match at the start, so a result of 0 means the
    // script begins with this section.
    EXPECT_EQ(fresh.rfind("[state]\n", 0), 0u) << fresh;
    // The newlines on both sides make this a whole-line match; without the closing one, "computer
    // 70" would pass as well.
    EXPECT_NE(fresh.find("\ncomputer 7\n"), std::string::npos) << fresh;
    EXPECT_NE(fresh.find("\n[commands]\ncommit\n"), std::string::npos) << fresh;
    std::string again;
    EXPECT_TRUE(batch->GetScript(again));
    EXPECT_EQ(again, fresh);
    // Two entries for two GetScript calls show that the script was written afresh each time and
    // not kept. The id 0 stands for the local computer, as no other was set.
    EXPECT_EQ(engine.collectedFor, (std::vector<uint32_t>{0, 0}));

    // The computer id given on the engine face is the one captured (its
    // low word), and a captured script is handed out as it is.
    Processor::AutoRef<DaProcessor::Operation> engineFace = Processor::QueryInterfaceAs<DaProcessor::Operation>(batch);
    engineFace->SetComputerId(9, 1);
    EXPECT_TRUE(batch->CaptureScript());
    EXPECT_EQ(engine.collectedFor.back(), 9u);
    std::string captured;
    EXPECT_TRUE(batch->GetScript(captured));
    // Two fresh scripts and one capture make three collections. GetScript after the capture adds
    // none, so it answered from the batch. The text still equals the fresh one because the
    // recording engine's state did not change.
    EXPECT_EQ(engine.collectedFor.size(), 3u);
    EXPECT_EQ(captured, fresh);

    batch->SetScript("[state]\nversion 1\n");
    std::string held;
    EXPECT_TRUE(batch->GetScript(held));
    EXPECT_EQ(held, "[state]\nversion 1\n");

    // A writer that refuses leaves the batch empty and says so.
    engine.collectResult = 2;
    // The refusal also drops the script set before. The GetScript after it finds an empty batch,
    // tries to write a fresh script, meets the same refusal and fails too.
    EXPECT_FALSE(batch->CaptureScript());
    std::string none;
    EXPECT_FALSE(batch->GetScript(none));
}

TEST_F(ActivateKvtTest, EngineFaceCapturesWithTheTitleAndReplaysTheBatch) {
    RecordingEngine engine;
    // The raw pointer stays next to the reference because HasStatusText and IsLoaderOperation are
    // called on the implementation and not through an interface.
    auto* impl = new ActivateKVTOperationImpl(engine);
    Processor::AutoRef<Parvell::ActivateKVTOperation> op(impl);
    op->SetMode(0x08);
    Processor::AutoRef<DaProcessor::Operation> engineFace = Processor::QueryInterfaceAs<DaProcessor::Operation>(op);
    ASSERT_TRUE(engineFace);
    EXPECT_TRUE(engineFace->CaptureBatch());
    EXPECT_TRUE(impl->HasStatusText());
    EXPECT_EQ(engine.collectedFor.size(), 1u);
    // The replay reads the captured script back and clears the status text.
    EXPECT_TRUE(engineFace->ReplayBatch());
    EXPECT_FALSE(impl->HasStatusText());
    EXPECT_NE(std::find(engine.calls.begin(), engine.calls.end(), "prepare"), engine.calls.end());
    // A script the reader refuses fails the replay.
    Processor::QueryInterfaceAs<DaProcessor::DaNativeBatch>(op)->SetScript("[state]\nversion 2\n");
    EXPECT_FALSE(engineFace->ReplayBatch());

    // The framework operation behind the engine face is the operation's own.
    port_.calls.clear();
    EXPECT_TRUE(engineFace->Prepare(nullptr));
    EXPECT_EQ(port_.calls, (std::vector<std::string>{"C7 0", "Q48"}));
    op->SetMode(int32_t(0x80000001));
    // The engine face runs the same operation: the mode was set through op, and the fixture's
    // loader records the call. Had the face kept a state of its own, the mode would not have
    // arrived.
    EXPECT_EQ(engineFace->Run(nullptr), 0);
    EXPECT_EQ(loader_.calls, (std::vector<std::string>{"deactivate 80000001 - -"}));
    port_.calls.clear();
    engineFace->Finish();
    // Finish sends nothing to the engine.
    EXPECT_TRUE(port_.calls.empty());
    Processor::String title(u"old");
    const int32_t length = engineFace->GetTitle(title);
    EXPECT_EQ(length, title.length());
    EXPECT_EQ(title, Processor::String(Common::MessageText(3540)));
    EXPECT_EQ(engineFace->GetWeight(), 50);
    EXPECT_TRUE(engineFace->IsAvailable());
    EXPECT_TRUE(engineFace->RestartsNow());
    EXPECT_FALSE(engineFace->IsEngineQueryTrue());
    EXPECT_TRUE(impl->IsLoaderOperation());
}

TEST_F(ActivateKvtTest, ReportCountFaceSetsTheExtraCountAndAnswersTheLastBuildsCount) {
    Processor::AutoRef<Parvell::ActivateKVTOperation> op = Parvell::CreateActivateKVTOperation();
    Processor::AutoRef<Processor::BatchDummyInterface> counts =
        Processor::QueryInterfaceAs<Processor::BatchDummyInterface>(op);
    ASSERT_TRUE(counts);
    port_.pendingOperations = {{16, 800}, {16, 200}};
    counts->SetExtraCount(3);
    // The count answers what the last build found, so a build has to run before it is read. The
    // two pending operations give 2 and not 5: the extra count of 3 is not added in.
    Operations::BuildOperationReport(0, false);
    EXPECT_EQ(Operations::OperationReportEntries().size(), 2u);
    EXPECT_EQ(counts->GetOperationCount(), 2u);
    port_.pendingOperations.clear();
    // Emptying the port's list alone changes nothing that was reported; only this second build
    // brings the count down to 0.
    Operations::BuildOperationReport(0, false);
    EXPECT_EQ(counts->GetOperationCount(), 0u);
    // The report is shared state outside the fixture, so it is cleared here to keep it from
    // reaching later tests.
    Operations::ClearOperationReport();
}

}  // namespace
