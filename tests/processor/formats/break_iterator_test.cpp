// Break iterators: path separators, ICU word boundaries and the factory.
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "processor/break_iterator.h"

namespace {

// Collects positions until the iterator becomes invalid. The limit ends the walk of an iterator
// that never does, so the test fails on a wrong list instead of hanging.
std::vector<int32_t> Walk(Processor::BreakIterator& it, int limit = 64) {
    std::vector<int32_t> positions;
    while (it.IsValid() && limit-- > 0) {
        positions.push_back(it.Position());
        it.Next();
    }
    return positions;
}

}  // namespace

// Boundaries are the start, the index of each separator and the end. "C:\a/b" has separators at 2
// and 4 and a length of 6, giving 0, 2, 4, 6. A separator at the start adds nothing new, and empty
// text has no position at all.
TEST(PathBreakIterator, Positions) {
    struct Case {
        const char16_t* text;
        std::vector<int32_t> positions;
    } cases[] = {
        {u"C:\\a/b", {0, 2, 4, 6}},
        {u"abc", {0, 3}},
        {u"\\", {0, 1}},
        {u"a\\\\b", {0, 1, 2, 4}},
        {u"", {}},
    };
    for (const Case& k : cases) {
        std::unique_ptr<Processor::BreakIterator> it(Processor::NewBreakIterator(2));
        ASSERT_TRUE(it);
        it->SetText(icu::UnicodeString(k.text));
        EXPECT_EQ(Walk(*it), k.positions);
        EXPECT_FALSE(it->IsValid());
        // Stepping back must not revive an iterator that has run out.
        it->Prev();
        EXPECT_FALSE(it->IsValid());
    }
}

TEST(ICUBreakIterator, WordBoundariesThenDone) {
    std::unique_ptr<Processor::BreakIterator> it(Processor::NewBreakIterator(1));
    ASSERT_TRUE(it);
    it->SetText(icu::UnicodeString(u"one two, three"));
    EXPECT_EQ(Walk(*it), (std::vector<int32_t>{0, 3, 4, 7, 8, 9, 14}));
    EXPECT_EQ(it->Position(), -1);   // DONE
    EXPECT_FALSE(it->IsValid());
    it->Next();
    it->Prev();
    EXPECT_EQ(it->Position(), -1);   // an invalid iterator stays where it is
    // New text makes the iterator valid again. The boundaries are 0, 2, 3 and 5, so two steps
    // reach 3.
    it->SetText(icu::UnicodeString(u"ab cd"));
    EXPECT_TRUE(it->IsValid());
    it->Next();
    it->Next();
    EXPECT_EQ(it->Position(), 3);
    it->Prev();
    EXPECT_EQ(it->Position(), 2);
}

TEST(ICUBreakIterator, LineBoundaries) {
    std::unique_ptr<Processor::BreakIterator> it(Processor::NewBreakIterator(0));
    ASSERT_TRUE(it);
    it->SetText(icu::UnicodeString(u"one two-three"));
    // Lines may break after a blank or a hyphen.
    EXPECT_EQ(Walk(*it), (std::vector<int32_t>{0, 4, 8, 13}));
}

TEST(NewBreakIterator, UnknownKinds) {
    EXPECT_EQ(Processor::NewBreakIterator(3), nullptr);
    EXPECT_EQ(Processor::NewBreakIterator(0xFFFFFFFFu), nullptr);
}
