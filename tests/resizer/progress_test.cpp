/*
 * Checks how Progress turns a running unit count into per-mille reports and positions. Each test
 * calls Bind with a sink, a parent counter or both, then Start, then moves the count on through
 * Advance or Report. Bind comes first because Start itself is expected to produce the zero report.
 * The parent counter supplies the base position and receives the finished total, so consecutive
 * runs add up.
 */
#include <gtest/gtest.h>

#include <vector>

#include "resizer/progress.h"
#include "support.h"

using namespace resizer;

namespace progress_tests {

struct Seen {
    uint32_t perMille;
    uint64_t position;
};

class RecordingSink : public ResizerCallback {
public:
    void Notify(uint32_t perMille, uint32_t scale, uint64_t position, uint64_t, uint64_t) override {
        EXPECT_EQ(scale, 1000u);
        seen.push_back({perMille, position});
    }
    std::vector<Seen> seen;   // read only after the notifier was shut down
};

// Feeds `total` units one at a time as an owner does.
void Feed(Progress& progress, uint64_t total) {
    for (uint64_t u = 1; u <= total; ++u) progress.Advance(u);
}

TEST(ProgressTest, OneUnitReportsZeroThenThousand) {
    RecordingSink sink;
    Progress progress;
    progress.Bind(&sink, nullptr);
    progress.Start(1, 512);
    Feed(progress, 1);
    ASSERT_EQ(sink.seen.size(), 2u);
    EXPECT_EQ(sink.seen[0].perMille, 0u);
    EXPECT_EQ(sink.seen[1].perMille, 1000u);
    EXPECT_EQ(sink.seen[1].position, 512u);
}

TEST(ProgressTest, PerMilleRisesAndThousandComesOnceAtTheEnd) {
    for (uint64_t total : {2000ull, 3ull, 999ull, 1001ull, 123457ull}) {
        RecordingSink sink;
        // A nonzero base shows that positions are offsets from the parent: 3 units of 512 must end
        // at 1000 + 1536 = 2536.
        uint64_t parent = 1000;
        {
            Progress progress;
            progress.Bind(&sink, &parent);
            progress.Start(total, 512);
            Feed(progress, total);
        }
        ASSERT_GE(sink.seen.size(), 2u);
        EXPECT_EQ(sink.seen.front().perMille, 0u);
        EXPECT_EQ(sink.seen.front().position, 1000u);
        EXPECT_EQ(sink.seen.back().perMille, 1000u);
        EXPECT_EQ(sink.seen.back().position, 1000 + total * 512);
        EXPECT_LE(sink.seen.size(), 1001u + 1);
        // Skips the first and last reports, so a 1000 anywhere in between fails. Equal neighbours
        // are allowed, but a fall is not.
        for (size_t i = 1; i + 1 < sink.seen.size(); ++i) {
            EXPECT_LT(sink.seen[i].perMille, 1000u) << total;
            EXPECT_GE(sink.seen[i].perMille, sink.seen[i - 1].perMille) << total;
            EXPECT_EQ((sink.seen[i].position - 1000) % 512, 0u);
        }
        if (total == 2000) {
            EXPECT_LE(sink.seen.size(), 1002u);
        }
        EXPECT_EQ(parent, 1000 + total * 512);
    }
}

TEST(ProgressTest, HugeTotalAndNoSink) {
    Progress huge;
    RecordingSink sink;
    huge.Bind(&sink, nullptr);
    huge.Start((uint64_t(1) << 63) + 5, 1);
    EXPECT_EQ(huge.shift, 0u);
    // The count is set directly, since 2^62 calls to Advance could never finish. 2^62 * 1000 does
    // not fit in 64 bits; the exact quotient by 2^63 + 5 lies just under 500, hence 499 below.
    huge.current = uint64_t(1) << 62;
    huge.Report();
    huge.current = (uint64_t(1) << 63) + 5;
    huge.Report();
    ASSERT_EQ(sink.seen.size(), 3u);
    EXPECT_EQ(sink.seen[1].perMille, 499u);
    EXPECT_EQ(sink.seen[2].perMille, 1000u);

    uint64_t parent = 7;
    {
        Progress quiet;
        quiet.Bind(nullptr, &parent);
        quiet.Start(100, 512);
        quiet.Advance(100);
        EXPECT_EQ(quiet.notifier, nullptr);
        EXPECT_EQ(quiet.nextThreshold, ~uint64_t(0));
    }
}

TEST(ProgressTest, ASecondRunStartsAtTheFirstOnesTotal) {
    RecordingSink sink;
    uint64_t parent = 0;
    {
        Progress first;
        first.Bind(&sink, &parent);
        first.Start(10, 512);
        Feed(first, 10);
    }
    RecordingSink second;
    {
        // Bound after the first run's scope has closed, so it starts from parent = 5120 and ends
        // at 5120 + 4 * 512 = 7168.
        Progress next;
        next.Bind(&second, &parent);
        next.Start(4, 512);
        Feed(next, 4);
    }
    EXPECT_EQ(second.seen.front().position, 10u * 512);
    EXPECT_EQ(second.seen.back().position, 14u * 512);
}

class FailingSink : public ResizerCallback {
public:
    void Notify(uint32_t, uint32_t, uint64_t, uint64_t, uint64_t) override {
        throw Common::Error(9, 0x7E57, 0x40004, "sink full");
    }
};

TEST(ProgressTest, SinkFailureReachesTheOwner) {
    FailingSink sink;
    Progress progress;
    progress.Bind(&sink, nullptr);
    // Stays outside the try block: the sink's error is expected from Report, and one thrown here
    // would fail the test.
    progress.Start(1, 1);
    progress.current = 1;
    try {
        progress.Report();
        FAIL() << "no error";
    } catch (const Common::Error& e) {
        EXPECT_EQ(resizer_test::Text(e), "sink full");
    }
}

}  // namespace progress_tests
