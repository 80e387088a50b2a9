// Unit tests of the pieces of a mover list that need no volume: the
// weighted progress bar, and the entry store with its objects-list view
// (order, counts, link groups, filter masks, directory numbers).
#include <gtest/gtest.h>

#include <string>
#include <unordered_map>
#include <vector>

#include "da_api/state/da_callbacks.h"
#include "da_api/split_merge/mover_entry_store.h"
#include "da_api/split_merge/weighted_progress.h"

namespace {

using namespace parter_operation;
using DaApi::ProgressAccumulator;
using DaApi::ProgressRange;

std::vector<int32_t> g_progressSeen;

int32_t RecordProgress(int32_t value, int32_t maximum, int32_t, int32_t, int32_t, int32_t, int32_t, int32_t) {
    EXPECT_EQ(maximum, 0x7FFFFFFF);
    g_progressSeen.push_back(value);
    return 0;
}

TEST(WeightedProgress, ReportsOnlyWhenTheValueGrows) {
    struct Case {
        std::vector<std::pair<uint32_t, uint32_t>> reports;
        std::vector<int32_t> seen;
    };
    const Case cases[] = {
        // 0 on the first report, half, whole.
        {{{0, 100}, {50, 100}, {100, 100}}, {0, 1073741823, 2147483647}},
        // A position beyond the total counts as the total.
        {{{0, 100}, {250, 100}}, {0, 2147483647}},
        // Going back lowers nothing; the same value is reported once.
        {{{0, 100}, {50, 100}, {20, 100}, {50, 100}, {100, 100}}, {0, 1073741823, 2147483647}},
        // While the value is 0 every report calls.
        {{{0, 100}, {0, 100}, {0, 100}}, {0, 0, 0}},
    };
    for (const Case& c : cases) {
        g_progressSeen.clear();
        ProgressAccumulator accumulator;
        {
            ProgressRange range(accumulator, &RecordProgress, 1.0);
            for (const auto& [position, total] : c.reports) range.Report(position, total);
        }
        EXPECT_EQ(g_progressSeen, c.seen);
        EXPECT_EQ(accumulator.GetScaledProgress(), 0x7FFFFFFFu);
    }
}

TEST(WeightedProgress, ANewTotalSpreadsWhatIsMissingOverEveryOpenStep) {
    ProgressAccumulator accumulator;
    auto first = accumulator.AddStep(1.0);
    accumulator.UpdateStep(first, 0, 100);
    auto second = accumulator.AddStep(0.5);
    accumulator.UpdateStep(second, 0, 300);   // scale: 1 / 400
    accumulator.UpdateStep(first, 100, 100);
    EXPECT_DOUBLE_EQ(accumulator.Fraction(), 100.0 / 400.0);
    accumulator.UpdateStep(second, 100, 300);
    EXPECT_DOUBLE_EQ(accumulator.Fraction(), 100.0 / 400.0 + 100.0 * 0.5 / 400.0);
    accumulator.CompleteStep(second);
    accumulator.CompleteStep(first);
    // A weight below 1 leaves part of the bar to what follows.
    EXPECT_LT(accumulator.GetScaledProgress(), 0x7FFFFFFFu);
}

int32_t g_clientReports = 0;
int32_t CountClientReport(int32_t, int32_t, int32_t, int32_t, int32_t, int32_t, int32_t, int32_t) {
    ++g_clientReports;
    return 0;
}

// Reports of the command interface go into the redirect's step while it is
// open, and to the client's slot again after it ends.
TEST(WeightedProgress, ARedirectCatchesTheInterfaceProgressForOneCall) {
    DaApi::DaApiCallbacks saved = DaApi::DaApiGetCallbacks();
    DaApi::DaApiCallbacks callbacks = saved;
    callbacks.progress = &CountClientReport;
    DaApi::DaApiSetCallbacks(callbacks);
    g_clientReports = 0;
    g_progressSeen.clear();
    ProgressAccumulator accumulator;
    {
        DaApi::ProgressRedirect redirect(accumulator, &RecordProgress, 1.0);
        DaApi::DaApiReportProgress(0, 10, 0, 0, 0, 0, 0, 0);
        DaApi::DaApiReportProgress(5, 10, 0, 0, 0, 0, 0, 0);
    }
    EXPECT_EQ(g_progressSeen, (std::vector<int32_t>{0, 1073741823}));
    EXPECT_EQ(g_clientReports, 0);
    EXPECT_EQ(DaApi::DaApiGetProgressOverride(), nullptr);
    DaApi::DaApiReportProgress(1, 2, 0, 0, 0, 0, 0, 0);
    EXPECT_EQ(g_clientReports, 1);
    DaApi::DaApiSetCallbacks(saved);
}

MoverObjectInfo Info(uint32_t kind, uint32_t flags, uint64_t allocated, uint16_t links = 1, uint64_t id = 0) {
    MoverObjectInfo info;
    info.kind = kind;
    info.flags = flags | kObjectExamined;
    info.allocatedSize = allocated;
    info.neededSize = allocated;
    info.linkCount = links;
    info.fileId = id;
    return info;
}

TEST(MoverEntryStore, OrderCountsAndLinkGroups) {
    MoverEntryStore store;
    store.AddEntry(u"D\\", u"dir", u"T\\", Info(kObjectDirectory, 0, 0), kEntryReady);
    store.AddEntry(u"D\\", u"plain", u"T\\", Info(kObjectRegular, 0, 10), kEntryReady);
    store.AddEntry(u"D\\", u"packed", u"T\\", Info(kObjectRegular, kObjectCompressed, 20), kEntryReady);
    // A file with three links of which two are listed: an incomplete group.
    store.AddEntry(u"D\\", u"l1", u"T\\", Info(kObjectRegular, 0, 100, 3, 7), kEntryReady);
    store.AddEntry(u"D\\", u"l2", u"T\\", Info(kObjectRegular, 0, 100, 3, 7), kEntryReady);
    // A complete group of two sorts first among the link candidates.
    store.AddEntry(u"D\\", u"m1", u"T\\", Info(kObjectRegular, 0, 50, 2, 9), kEntryReady);
    store.AddEntry(u"D\\", u"m2", u"T\\", Info(kObjectRegular, 0, 50, 2, 9), kEntryReady);
    store.AddEntry(u"D\\", u"gone", u"T\\", MoverObjectInfo(), kEntrySourceFailed);

    ASSERT_EQ(store.EntryCount(), 8u);
    EXPECT_EQ(store.CompressedCount(), 1u);
    EXPECT_EQ(store.NotMovedCount(), 1u);
    EXPECT_EQ(store.Allocated(kTotalAll), 330u);
    EXPECT_EQ(store.Allocated(kTotalPlain), 30u);
    EXPECT_EQ(store.Allocated(kTotalGroups), 150u);
    EXPECT_EQ(store.Allocated(kTotalPartial), 100u);
    const char16_t* order[] = {u"packed", u"plain", u"gone", u"m1", u"m2", u"l1", u"l2", u"dir"};
    for (uint32_t i = 0; i < 8; ++i) EXPECT_EQ(store.EntryAt(i)->name, order[i]) << i;

    // Stepping skips the final state 8 and writes states back.
    uint32_t picked = 0;
    while (MoverObjectRecord* record = store.NextEntry()) {
        EXPECT_NE(record->name, u"gone");
        record->state = kEntryMoved;
        store.UpdateEntry(*record);
        ++picked;
    }
    EXPECT_EQ(picked, 7u);
    EXPECT_EQ(store.FinishedCount(), 7u);
    EXPECT_EQ(store.NotMovedCount(), 1u);
}

TEST(MoverEntryStore, FilterMasks) {
    MoverEntryStore store;
    store.AddEntry(u"", u"busy", u"", Info(kObjectRegular, kObjectInUse, 1), kEntryReady);
    store.AddEntry(u"", u"idle", u"", Info(kObjectRegular, 0, 1), kEntryReady);
    store.AddEntry(u"", u"link", u"", Info(kObjectLink, 0, 0), kEntryReady);
    store.AddEntry(u"A\\", u"packed", u"", Info(kObjectRegular, kObjectCompressed, 1), kEntryReady);
    store.AddEntry(u"", u"A", u"", Info(kObjectDirectory, 0, 0), kEntryReady);
    ObjectsList* list = store.GetObjectsList();
    struct Case {
        uint32_t mask;
        std::vector<std::u16string> paths;
    };
    const Case cases[] = {
        {0x00010001, {u"busy"}},
        {0x00100000, {u"link"}},
        {0x00800000, {}},
        {0x00010800, {u"A\\packed"}},
    };
    for (const Case& c : cases) {
        list->SetFilter(c.mask);
        std::vector<std::u16string> paths;
        for (uint32_t i = 0; i < list->GetCount(); ++i) {
            std::u16string path;
            ASSERT_TRUE(list->GetPath(path, i));
            paths.push_back(path);
        }
        EXPECT_EQ(paths, c.paths) << std::hex << c.mask;
    }
    list->SetFilter(0x00010800);
    EXPECT_EQ(list->GetKindAndFlags(0), 0x00010820u);
    EXPECT_EQ(list->GetKindAndFlags(5), 0u);
}

// Two directory paths whose 32-bit keys are equal still get numbers of
// their own: the texts decide.
TEST(MoverEntryStore, DirectoriesWithTheSameKeyStayApart) {
    std::unordered_map<uint32_t, std::u16string> seen;
    std::u16string first, second;
    for (uint32_t n = 0; n < 1000000 && first.empty(); ++n) {
        std::string narrow = "dir" + std::to_string(n) + "\\";
        const std::u16string path(narrow.begin(), narrow.end());
        auto [it, added] = seen.emplace(MoverEntryStore::DirectoryKey(path), path);
        if (!added) {
            first = it->second;
            second = path;
        }
    }
    ASSERT_FALSE(first.empty());
    MoverEntryStore store;
    store.AddEntry(first, u"a", u"", Info(kObjectRegular, 0, 1), kEntryReady);
    store.AddEntry(second, u"b", u"", Info(kObjectRegular, 0, 1), kEntryReady);
    EXPECT_EQ(store.DirectoryPath(store.EntryAt(0)->sourceDirectory), first);
    EXPECT_EQ(store.DirectoryPath(store.EntryAt(1)->sourceDirectory), second);
}

}  // namespace
