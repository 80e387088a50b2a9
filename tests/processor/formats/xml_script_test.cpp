// XML scripts: items over a target, the writer operations and base64 blocks.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "config/xml/xml_node.h"
#include "file/file_object.h"
#include "processor/xml_script.h"

using namespace Processor;

namespace {

// An input that hands out its bytes and counts the reads.
class CountingInput : public i_file {
public:
    explicit CountingInput(std::vector<uint8_t> bytes) : bytes_(std::move(bytes)) {}
    void read(void* buffer, uint32_t length, uint32_t* done) override {
        // Counts calls rather than bytes, so a final read that finds nothing left is counted too.
        ++reads;
        // The clamp keeps at_ from passing the end, so the subtraction cannot wrap. Once the bytes
        // are used up, n is 0 and the caller is told 0.
        size_t n = std::min<size_t>(length, bytes_.size() - at_);
        if (n) std::memcpy(buffer, bytes_.data() + at_, n);
        at_ += n;
        *done = uint32_t(n);
    }
    int reads = 0;

private:
    std::vector<uint8_t> bytes_;
    size_t at_ = 0;
};

class Item : public Script {
public:
    Item(uint32_t answer, bool result, std::vector<std::string>* log, const char* name)
        : answer_(answer), result_(result), log_(log), name_(name) {}
    uint32_t ParseTag(const std::string& tag) override {
        log_->push_back(name_ + ":" + tag);
        return answer_;
    }
    bool Run(Script& target) override {
        log_->push_back(name_ + ":run");
        if (auto* xml = dynamic_cast<XMLScript*>(&target)) {
            xml->BeginElement(name_.c_str());
            xml->SetValue(nullptr, "id", u"1");
            // Closing the element makes its parent current again, so the next item writes a
            // sibling and not a child of this one.
            xml->EndElement(xml->Current(), false);
        }
        // The element is already written by now, so an item that answers false still leaves its
        // output in the tree.
        return result_;
    }

private:
    uint32_t answer_;
    bool result_;
    // Borrowed, and shared between items so that one list shows the order of calls across them. It
    // must outlive the items.
    std::vector<std::string>* log_;
    std::string name_;
};

}  // namespace

TEST(XMLScript, EmptyScript) {
    XMLScript script;
    EXPECT_EQ(script.ParseTag("x"), 1u);
    EXPECT_TRUE(script.Run(script));
    EXPECT_EQ(script.BeginElement("a"), nullptr);   // no current element
    EXPECT_EQ(script.Current(), nullptr);
    EXPECT_FALSE(script.WriteChild("a", script));
}

TEST(XMLScript, ParseTagAndRunStopEarly) {
    std::vector<std::string> log;
    XMLScript script;
    script.AddItem(std::unique_ptr<Script>(new Item(1, true, &log, "a")));
    script.AddItem(std::unique_ptr<Script>(new Item(2, false, &log, "b")));
    script.AddItem(std::unique_ptr<Script>(new Item(1, true, &log, "c")));
    // An answer of 1 passes the tag on to the next item. The 2 from b ends the search and is
    // returned, so c is never asked.
    EXPECT_EQ(script.ParseTag("t"), 2u);
    EXPECT_EQ(log, (std::vector<std::string>{"a:t", "b:t"}));
    log.clear();
    xml_node root("root");
    EXPECT_FALSE(script.RunElement(&root));
    EXPECT_EQ(log, (std::vector<std::string>{"a:run", "b:run"}));
    // Two children, because b wrote its element before it answered false; c was not run.
    ASSERT_EQ(root.child_count(), 2u);
    EXPECT_EQ(root.child(0)->name(), "a");
    EXPECT_EQ(root.child(1)->get_attribute("id", ""), "1");
    EXPECT_EQ(script.Current(), &root);

    XMLScript stops;
    stops.AddItem(std::unique_ptr<Script>(new Item(0, true, &log, "z")));
    stops.AddItem(std::unique_ptr<Script>(new Item(1, true, &log, "y")));
    log.clear();
    // 0 ends the search just as 2 did: only 1 continues.
    EXPECT_EQ(stops.ParseTag("q"), 0u);
    EXPECT_EQ(log, (std::vector<std::string>{"z:q"}));
}

TEST(XMLScript, WriterOperations) {
    xml_node root("root");
    XMLScript script;
    // With no items this run only makes root the current element, which the writer calls below
    // need. It stays current after the run.
    script.RunElement(&root);
    xml_node* a = script.BeginElement("a");
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(a->parent(), &root);
    script.SetValue(nullptr, "", u"text");
    script.SetValue(nullptr, "k", u"v1");
    // Naming a directly reaches the same element as the null node above, which stands for the
    // current one. The second value replaces v1, so one attribute remains.
    script.SetValue(a, "k", u"v2");
    EXPECT_EQ(a->text(0), u"text");
    EXPECT_EQ(a->get_attribute("k", ""), "v2");
    EXPECT_EQ(a->attributes().size(), 1u);
    EXPECT_EQ(script.EndElement(a, false), &root);
    xml_node* b = script.BeginElement("b");
    EXPECT_EQ(script.EndElement(b, true), &root);
    EXPECT_EQ(root.child_count(), 1u);   // b was detached

    std::vector<std::string> log;
    Item failing(1, false, &log, "inner");
    // The item's false is passed on, but the child and what the item wrote inside it stay in the
    // tree.
    EXPECT_FALSE(script.WriteChild("child", failing));
    EXPECT_EQ(script.Current(), &root);   // restored whatever the item answered
    ASSERT_EQ(root.child_count(), 2u);
    EXPECT_EQ(root.child(1)->name(), "child");
    EXPECT_EQ(root.child(1)->child(0)->name(), "inner");
}

TEST(XMLScript, BinaryInBlocks) {
    // The input is read in blocks of 1536 bytes, and a short read ends the loop. So 1535 bytes
    // take one read, while 1536 need a second that returns 0. As 1536 is a multiple of 3, a full
    // block gives 2048 characters without padding, and the blocks join into one valid text.
    struct Row {
        size_t size;
        int reads;
        size_t characters;
    } rows[] = {{0, 1, 0}, {1, 1, 4}, {1535, 1, 2048}, {1536, 2, 2048}, {1537, 2, 2052}, {3072, 3, 4096}};
    for (const Row& r : rows) {
        std::vector<uint8_t> bytes(r.size);
        for (size_t i = 0; i < r.size; ++i) bytes[i] = uint8_t(i * 7);
        CountingInput input(bytes);
        xml_node root("root");
        // Text that must be replaced, not appended to: the row of 0 bytes expects 0 characters.
        root.text(0) = u"old";
        XMLScript script;
        script.RunElement(&root);
        script.SetBinary(nullptr, input);
        EXPECT_EQ(input.reads, r.reads) << r.size;
        EXPECT_EQ(root.text(0).size(), r.characters) << r.size;
        // The text decodes back to the bytes.
        std::vector<uint8_t> back(base64_decoded_size(root.text(0).size()) + 3);
        const char16_t* t = root.text(0).data();
        uint8_t* end = base64_decode(back.data(), t, t + root.text(0).size());
        ASSERT_NE(end, nullptr);
        EXPECT_EQ(std::vector<uint8_t>(back.data(), end), bytes) << r.size;
    }
}
