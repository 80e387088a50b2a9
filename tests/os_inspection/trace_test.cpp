// The inspection trace: indentation by nesting, scope lines, descriptions.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/log_text.h"
#include "fake_model.h"
#include "os_inspection/names.h"
#include "os_inspection/trace.h"

using namespace qzv;
using namespace OsInspectionTest;

namespace {

// Holds what the tests compare from one log call. The second code and the object pointers are
// dropped; only the number of objects is kept.
struct Record {
    uint32_t level, code1;
    std::string text;
    uint32_t objects;
};
std::vector<Record>& Records() {
    static std::vector<Record> records;
    return records;
}
// The log hook is a plain function with no access to the fixture, which is why the records live
// behind a static accessor. The text is converted and copied during the call, so nothing depends
// on the caller's buffer afterwards.
void OnRecord(uint32_t level, uint32_t code1, uint32_t, const char16_t* text, const void* const*, uint32_t count) {
    Records().push_back({level, code1, narrow(text), count});
}

class Trace : public ::testing::Test {
protected:
    // Keeps the hooks that were installed before, so that TearDown can put them back. The nesting
    // level outlives a test, so it is reset here too; otherwise the first line could start out
    // indented.
    void SetUp() override {
        previous_ = Common::SetLogHooks({nullptr, nullptr, &OnRecord});
        Records().clear();
        reset_trace();
    }
    void TearDown() override {
        Common::SetLogHooks(previous_);
        reset_trace();
    }
    std::vector<std::string> Texts() {
        std::vector<std::string> texts;
        for (const Record& r : Records()) texts.push_back(r.text);
        return texts;
    }
    Common::LogHooks previous_{};
};

}  // namespace

TEST_F(Trace, ScopesIndentTheirLines) {
    auto machine = std::make_shared<FakeMachine>();
    machine->computers.resize(1);
    FakeDisk disk;
    disk.biosNumber = 128;
    FakePartition p;
    p.numbers[0] = 3;
    disk.partitions.push_back(p);
    machine->computers[0].disks.push_back(disk);
    {
        // The description string is a temporary that dies with this statement, yet the end line
        // repeats it. The scope must therefore have the finished text by the time its constructor
        // returns.
        trace_scope mbr("Detect MBR %s", describe_disk(*MakeDisk(machine, 0, 0)).c_str());
        qzv_trace_printf("MBR read error!");
        {
            trace_scope inner("Detect partition %s", describe_partition(*MakePartition(machine, 0, 0, 0)).c_str());
            qzv_trace_printf("Other OS loader detected");
        }
    }
    qzv_trace_printf("%s", describe_computer(*MakeComputer(machine, 0)).c_str());
    // The machine is shared with the computer objects made from it, so flipping this flag is
    // enough to turn the next description from local to archive.
    machine->computers[0].local = false;
    qzv_trace_printf("%s", describe_computer(*MakeComputer(machine, 0)).c_str());
    EXPECT_EQ(Texts(), (std::vector<std::string>{
                           "Detect MBR Disk BIOS num - 128 begin",
                           "  MBR read error!",
                           "  Detect partition Partition num - 3 begin",
                           "    Other OS loader detected",
                           "  Detect partition Partition num - 3 end",
                           "Detect MBR Disk BIOS num - 128 end",
                           "Computer - local",
                           "Computer - archive",
                       }));
    for (const Record& r : Records()) {
        EXPECT_EQ(r.level, 1u);
        EXPECT_EQ(r.code1, 57u);
        EXPECT_EQ(r.objects, 0u);
    }
    EXPECT_EQ(trace_level(), 0);
}

TEST_F(Trace, MoreClosedThanOpenedAndLongLines) {
    {
        auto outer = std::make_unique<trace_scope>("a");
        auto inner = std::make_unique<trace_scope>("b");
        // With two scopes open the level is 2. Closing the outer one lowers it to 1, so "x" is
        // indented by two spaces, and closing the inner one brings it back to 0.
        outer.reset();   // closed first: its line keeps its own indentation
        qzv_trace_printf("x");
        inner.reset();
    }
    EXPECT_EQ(trace_level(), 0);
    reset_trace();
    { trace_scope closing("c"); }
    // Closing more scopes than were opened leaves a negative level.
    trace_scope* dangling = new trace_scope("d");
    // Resetting while "d" is still open sets the level to 0, and deleting the scope then takes off
    // one more, which gives -1. A line written at that level gets no indentation.
    reset_trace();
    delete dangling;
    EXPECT_EQ(trace_level(), -1);
    qzv_trace_printf("flat");
    const std::string longText(3000, 'L');
    qzv_trace_printf("%s", longText.c_str());
    const std::vector<std::string> texts = Texts();
    EXPECT_EQ(texts[0], "a begin");
    EXPECT_EQ(texts[1], "  b begin");
    EXPECT_EQ(texts[2], "a end");
    EXPECT_EQ(texts[3], "  x");
    EXPECT_EQ(texts[4], "  b end");
    // Counted from the end because the lines of scopes "c" and "d" lie in between. The last line
    // shows the length limit: 3000 characters are cut to 1023.
    EXPECT_EQ(texts[texts.size() - 2], "flat");
    EXPECT_EQ(texts.back().size(), 1023u);
}
