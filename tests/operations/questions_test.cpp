// The question record: built empty, and carrying its named values, in the
// form a progress record carries them, to the message handler unchanged.
#include <gtest/gtest.h>

#include <type_traits>
#include <vector>

#include "config/xml/xml_node.h"
#include "operations/questions.h"
#include "processor/commit.h"

using namespace Operations;

namespace {

static_assert(std::is_same<decltype(QuestionRecord::namedValues), decltype(Processor::ProgressState::items)>::value,
              "a question's named values take the form of a progress record's");

// Stands in for the user: it answers yes to each question and keeps a copy. The copy matters
// because the record arrives by mutable reference and could change after the call.
class KeepingHandler : public MessageHandler {
public:
    void QueryInterface(Processor::InterfaceEntry& out, uint32_t id) override {
        if (!Processor::AnswerInterface<Processor::Messenger>(this, id, out)) out = Processor::InterfaceEntry();
    }
    Processor::MetaClass* GetMetaClass() override {
        return Processor::InterfaceMetaClass<Processor::Messenger>::Instance();
    }
    uint32_t Ask(QuestionRecord& question) override {
        asked.push_back(question);
        return kAnswerYes;
    }
    std::vector<QuestionRecord> asked;
};

}  // namespace

TEST(QuestionRecord, StartsEmptyAndHandsItsNamedValuesToTheHandler) {
    QuestionRecord question;
    EXPECT_EQ(question.kind, 0u);
    EXPECT_EQ(question.code, 0u);
    EXPECT_TRUE(question.namedValues.empty());

    // Named values made the way a progress record gets them.
    Processor::ProgressState state;
    xml_node item("xml_data_item_name");
    item.set_attribute("value", std::u16string(u"C:"));
    Processor::ProgressCommitImpl::SetItemValue(state, item);
    // An empty list here would let the final comparison succeed without showing that anything was
    // carried over.
    ASSERT_FALSE(state.items.empty());
    question.code = QuestionCode(11, 1003);
    // A plain assignment, possible because both sides have the type asserted above.
    question.namedValues = state.items;

    Processor::AutoRef<KeepingHandler> handler = Processor::MakeRef<KeepingHandler>();
    // The handler's answer must come back unaltered through AskQuestion, which is also expected to
    // call it exactly once.
    EXPECT_EQ(AskQuestion(handler.Get(), question), uint32_t(kAnswerYes));
    ASSERT_EQ(handler->asked.size(), 1u);
    EXPECT_EQ(handler->asked[0].namedValues, state.items);
    // The first number fills the high 16 bits and the second the low ones: 11 is 0x000B and 1003
    // is 0x03EB.
    EXPECT_EQ(handler->asked[0].code, 0x000B03EBu);
}
