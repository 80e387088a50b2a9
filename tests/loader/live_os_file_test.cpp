// The live-OS description: its document and the log lines of each missing
// piece.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/convert.h"
#include "common/log_text.h"
#include "config/archive/memory_file.h"
#include "loader/live_os_file.h"

namespace {

// CaptureText gets no pointer to the capture that is running, so it finds the list through this
// global. It is null while no LogCapture exists, and CaptureText then drops the message.
std::vector<std::string>* g_lines = nullptr;

// Keeps messages whose code1 is 0x5F and ignores the rest, because the tests compare the whole
// list and a line from elsewhere would break the match.
void CaptureText(uint32_t, uint32_t code1, uint32_t, const char16_t* text) {
    if (g_lines && code1 == 0x5F) g_lines->push_back(Common::NarrowFromWide(text));
}

// Redirects the log for the life of the object. Keep one alive at a time: the destructor sets
// g_lines to null and does not go back to an earlier list.
class LogCapture {
public:
    LogCapture() {
        // The list is published before the hook goes in, and the destructor takes the hook out
        // before clearing the pointer, so an installed hook has a list to write to.
        g_lines = &lines;
        Common::LogHooks hooks{};
        hooks.logText = CaptureText;
        previous_ = Common::SetLogHooks(hooks);
    }
    ~LogCapture() {
        Common::SetLogHooks(previous_);
        g_lines = nullptr;
    }
    std::vector<std::string> lines;

private:
    Common::LogHooks previous_{};
};

// A folder in which every lookup answers null. That is enough here, since
// FakeMachine::PartitionTextId ignores the folder it is given.
class EmptyDir : public ri_dir {
public:
    i_file* open_file(const file_identifier*, bool) override { return nullptr; }
    i_file* open_file(iterator*, bool) override { return nullptr; }
    i_file* open_file(const char16_t*, bool) override { return nullptr; }
    i_dir* open_dir(const file_identifier*) override { return nullptr; }
    i_dir* open_dir(iterator*) override { return nullptr; }
    i_dir* open_dir(const char16_t*) override { return nullptr; }
    i_dir* open_parent_dir(const char16_t**) override { return nullptr; }
    iterator* iterate_identifier(const file_identifier*) override { return nullptr; }
    iterator* iterate_name(const char16_t*) override { return nullptr; }
    iterator* iterate_all() override { return nullptr; }
    iterator* iterate_self() override { return nullptr; }
    int relation(i_dir*) override { return 2; }
    int compare_names(const file_identifier*, const file_identifier*) override { return 1; }
};

// The defaults describe a machine with every piece present. A test switches off one piece and
// leaves the others, so the log names that piece alone.
struct FakeMachine : LoaderActivator::LiveOsMachine {
    bool computer = true;
    bool folder_known = true;
    bool folder_opens = true;
    std::optional<std::u16string> partition = u"{disk 1, partition 2}";
    bool HasLocalComputer() override { return computer; }
    bool GetWindowsFolder(std::u16string& path) override {
        // The path is filled in even when the result is false, so the "no folder" case shows that
        // the return value decides and not the text. The characters &, < and > are there to
        // exercise XML escaping: the document holds &amp; and &lt; but a bare >.
        path = u"C:\\Windows & <Co>";
        return folder_known;
    }
    // Each call makes a new EmptyDir and keeps no pointer to it, so releasing it falls to the
    // caller.
    i_dir* OpenFolder(const std::u16string&) override { return folder_opens ? new EmptyDir : nullptr; }
    std::optional<std::u16string> PartitionTextId(i_dir&) override { return partition; }
};

TEST(LiveOsFile, DocumentWithThreeAttributes) {
    FakeMachine machine;
    LogCapture log;
    std::unique_ptr<Common::MemoryFile> file = LoaderActivator::GetLiveOsFile(machine);
    ASSERT_TRUE(file);
    std::string text(reinterpret_cast<const char*>(file->data()), size_t(file->size()));
    // The document starts with the three bytes of the UTF-8 byte order mark, so the XML text is
    // compared from offset 3.
    EXPECT_EQ(text.substr(0, 3), "\xEF\xBB\xBF");
    // The XML library writes a node's attributes in its own (name) order.
    EXPECT_EQ(text.substr(3), "<?xml version=\"1.0\" encoding=\"UTF-8\" ?>\r\n"
                              "<live_os live_os_type=\"windows\" partition=\"{disk 1, partition 2}\" "
                              "system_root=\"C:\\Windows &amp; &lt;Co>\" />\r\n");
    EXPECT_EQ(text.substr(text.size() - 2), "\r\n");
    EXPECT_EQ(log.lines, (std::vector<std::string>{"LoaderActivator::GetLiveOsFile begin",
                                                   "LoaderActivator::GetLiveOsFile end"}));
}

TEST(LiveOsFile, MissingPiecesAreLogged) {
    struct Case {
        const char* label;
        void (*change)(FakeMachine&);
        std::vector<std::string> middle;
    };
    // A failed folder lookup gives two lines, because the folder is then reported as bad as well.
    // A missing partition id and an empty one are told apart by their messages.
    const std::vector<Case> cases = {
        {"no computer", [](FakeMachine& m) { m.computer = false; }, {"No local computer"}},
        {"no folder", [](FakeMachine& m) { m.folder_known = false; },
         {"System root not found", "System root dir is bad"}},
        {"folder fails", [](FakeMachine& m) { m.folder_opens = false; }, {"System root dir is bad"}},
        {"no partition", [](FakeMachine& m) { m.partition.reset(); }, {"System partition not found"}},
        {"empty id", [](FakeMachine& m) { m.partition = u""; }, {"System partition strid is empty"}},
    };
    for (const Case& c : cases) {
        FakeMachine machine;
        c.change(machine);
        // A fresh capture for each case starts with an empty list, so lines of the previous case
        // cannot leak in.
        LogCapture log;
        // The result is null, yet the "end" line is still expected: it is logged on the failing
        // paths too.
        EXPECT_FALSE(LoaderActivator::GetLiveOsFile(machine)) << c.label;
        std::vector<std::string> expected = {"LoaderActivator::GetLiveOsFile begin"};
        expected.insert(expected.end(), c.middle.begin(), c.middle.end());
        expected.push_back("LoaderActivator::GetLiveOsFile end");
        EXPECT_EQ(log.lines, expected) << c.label;
    }
}

}  // namespace
