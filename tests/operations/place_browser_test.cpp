// The place browser over a recording fake of the command interface: the
// exact command and query sequences of a session and a browse, the
// hidden-partition test, and the browser's, iterator's and place's rules.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "operations/operation_interfaces.h"
#include "operations/place_browser.h"
#include "processor/log.h"
#include "processor/message_format.h"
#include "recording_port.h"
#include "support/catalog_fixture.h"

namespace {

using namespace OperationsTest;
using namespace DaProcessor;
using Calls = std::vector<std::string>;

// The log hook takes a plain function pointer, which cannot carry a fixture instance, so the
// captured lines live at namespace scope. SetUp empties the list, which lets a test count only its
// own lines.
std::vector<std::string> g_lines;
void KeepBrowserLine(const char* line) { g_lines.push_back(line); }

// What a session issues on entry (not on an archive computer) and on exit.
const Calls kSessionEntry = {"C88 187", "Q6",     "C88 48",  "C88 61", "C88 181",
                             "C88 73",  "C88 173", "C88 185", "C88 182"};
// One command is enough on exit: it carries the same 187 that opened the entry list, so a
// session's own sequence starts and ends on that number. A browse nests a second 187 pair inside
// it.
const Calls kSessionExit = {"C87 187"};

// Joins the lists in argument order, so an expected log can be put together from the shared entry
// and exit lists and the part under test. A bare brace list of strings also converts to a part.
Calls Concat(std::initializer_list<Calls> parts) {
    Calls all;
    for (const Calls& part : parts) all.insert(all.end(), part.begin(), part.end());
    return all;
}

class PlaceBrowserTest : public ::testing::Test {
protected:
    // The hook goes in last, after the list is emptied, so lines logged while the catalog and
    // formats are set up do not count towards a test.
    void SetUp() override {
        Testing::EnsureProductCatalog();
        Processor::InstallFormats();   // as the program does at start-up
        g_lines.clear();
        Processor::SetLogOutputHook(&KeepBrowserLine);
    }
    // The hook is global and would outlast the fixture. Taking it out keeps later tests from
    // writing into g_lines.
    void TearDown() override { Processor::SetLogOutputHook(nullptr); }

    // Writes straight into the fake's list and issues no command, so port_.calls stays as it was.
    // The order of the calls fixes both the walk order and the index that port_.current refers to.
    void AddHolder(uint64_t id, uint8_t type, const std::u16string& label, bool partition = true) {
        FakeHolder h;
        h.id = id;
        h.type = type;
        h.label = label;
        h.isPartition = partition;
        port_.holders.push_back(h);
    }
    // Creating the iterator makes the browser browse first if it has not yet done so, which can
    // add commands to port_.calls; compare the log before calling this. A null iterator gives an
    // empty list.
    std::vector<uint32_t> PlaceIds(PlaceBrowser& browser) {
        std::vector<uint32_t> ids;
        std::unique_ptr<Processor::Browser::Iterator> it = browser.CreateIterator();
        for (; it && it->IsValid(); it->Next()) {
            Processor::AutoRef<BackupPlace> place =
                Processor::QueryInterfaceAs<BackupPlace>(it->CurrentItem());
            // An item that is not a place is recorded as 0 instead of being skipped, so it shows
            // up as a mismatch in the compared list.
            ids.push_back(place ? place->GetPartitionId() : 0);
        }
        return ids;
    }

    // Must stay declared before scope_: members are built in order and destroyed in reverse, so
    // the port exists for as long as the scope refers to it.
    RecordingPort port_;
    ScopedDaPort scope_{port_};
};

TEST_F(PlaceBrowserTest, SessionSavesEverySettingAfterItsMarkerAndRestoresThemAtOnce) {
    { DaSession session; }
    EXPECT_EQ(port_.calls, Concat({kSessionEntry, kSessionExit}));

    // On an archive computer the archive point is saved right after the marker.
    port_.calls.clear();
    // Sets the answer to Q6, the one query in the entry sequence. With 1, C88 45 is added between
    // Q6 and C88 48; the rest of the sequence keeps its order.
    port_.answers[6] = 1;
    { DaSession session; }
    EXPECT_EQ(port_.calls, (Calls{"C88 187", "Q6", "C88 45", "C88 48", "C88 61", "C88 181", "C88 73", "C88 173",
                                  "C88 185", "C88 182", "C87 187"}));
}

TEST_F(PlaceBrowserTest, BrowseWalksEveryHolderAndListsOnlyTheHiddenPartitions) {
    AddHolder(11, 0xBC, u"CORVANE KV");
    AddHolder(12, 0x00, u"", false);   // free space
    AddHolder(13, 0x07, u"CORVANE KV");
    AddHolder(14, 0xBC, u"BACKUP");
    PlaceBrowser browser;
    EXPECT_TRUE(browser.EnsureBrowsed());
    // Each holder is dropped at its first failed test, so the groups after C39 0, Q73 differ in
    // length. Holder 11 passes all and is asked up to Q74; 12 is no partition and stops at Q292;
    // 13 has type 0x07 and stops at Q100; 14 has the right type but the label BACKUP, so it stops
    // at Q75. The last C39 0, Q73 finds no further holder.
    const Calls walk = {"C88 187", "C7 0", "Q48", "C179 5", "C181 0", "C60 0",
                        "C39 0", "Q73", "Q292", "Q100", "Q75", "Q74",
                        "C39 0", "Q73", "Q292",
                        "C39 0", "Q73", "Q292", "Q100",
                        "C39 0", "Q73", "Q292", "Q100", "Q75",
                        "C39 0", "Q73", "C87 187"};
    // The walk has its own 187 pair inside the session's, so that number is opened twice and
    // closed twice.
    EXPECT_EQ(port_.calls, Concat({kSessionEntry, walk, kSessionExit}));
    EXPECT_EQ(PlaceIds(browser), (std::vector<uint32_t>{11}));
    EXPECT_EQ(port_.OpenSessions(), 0u);
    // The walk moves the selection from holder to holder, so this shows that it is put back to
    // none afterwards.
    EXPECT_EQ(port_.current, -1);
}

TEST_F(PlaceBrowserTest, FastCheckOnlyWithItsOpenFlagAndAComputerHandleIsSignExtended) {
    AddHolder(11, 0xBC, u"CORVANE KV");
    port_.openFlags = kDaOpenFastCheckLabels;
    // As a signed 32-bit value 0xFFFFFFF0 is -16. Widened to 64 bits with its sign it becomes 2^64
    // - 16, the 18446744073709551600 expected after C49. Zero extension would give 4294967280.
    PlaceBrowser browser(0xFFFFFFF0u);
    EXPECT_TRUE(browser.EnsureBrowsed());
    // Two things differ from the walk with no handle and no flag: C49 with the handle replaces C7
    // 0, and C35 0 comes between the type query and the label query.
    const Calls walk = {"C88 187", "C49 18446744073709551600", "Q48", "C179 5", "C181 0", "C60 0",
                        "C39 0", "Q73", "Q292", "Q100", "C35 0", "Q75", "Q74",
                        "C39 0", "Q73", "C87 187"};
    EXPECT_EQ(port_.calls, Concat({kSessionEntry, walk, kSessionExit}));
}

TEST_F(PlaceBrowserTest, ComputerNotOpenedIsLoggedAndNeverBrowsedAgain) {
    AddHolder(11, 0xBC, u"CORVANE KV");
    // Q48 now answers 0, which ends the browse before C179 5. The inner 187 pair and the session
    // are still closed, as the expected log shows.
    port_.computerId = 0;
    PlaceBrowser browser;
    EXPECT_FALSE(browser.CreateIterator());
    EXPECT_EQ(port_.calls, Concat({kSessionEntry, {"C88 187", "C7 0", "Q48", "C87 187"}, kSessionExit}));
    ASSERT_EQ(g_lines.size(), 1u);
    // Level 4, code words 11 and 508, catalog pattern 943 with its two arguments.
    EXPECT_EQ(g_lines[0], "E000B01FC:Internal error: Computer was not opened! \n");

    // The computer could be opened now, so an empty log proves that the failed attempt counts as
    // the browse. A new PlaceBrowser is needed to try again.
    port_.computerId = 5;
    port_.calls.clear();
    EXPECT_FALSE(browser.HasPlaces());
    EXPECT_FALSE(browser.EnsureBrowsed());
    EXPECT_TRUE(port_.calls.empty());
}

// Rows that are not listed fail on one point each: an added space, another case, a missing letter,
// an empty label, or the right label on type 0x0C or 0x1B.
TEST_F(PlaceBrowserTest, LabelIsComparedWholeAndWithItsCase) {
    struct Case {
        uint8_t type;
        std::u16string label;
        bool listed;
    } cases[] = {
        {0xBC, u"CORVANE KV", true},   {0xBC, u"CORVANE KV ", false}, {0xBC, u" CORVANE KV", false},
        {0xBC, u"corvane kv", false},  {0xBC, u"Corvane KV", false},  {0xBC, u"CORVANE K", false},
        {0x0C, u"CORVANE KV", false},  {0x1B, u"CORVANE KV", false},  {0xBC, u"", false},
    };
    for (const Case& c : cases) {
        port_.holders.clear();
        AddHolder(21, c.type, c.label);
        // A browser walks once and keeps its result, so each row needs a fresh one.
        PlaceBrowser browser;
        EXPECT_EQ(browser.HasPlaces(), c.listed) << std::string(c.label.begin(), c.label.end());
        // Id 0 makes IsKvtPlace test the holder that is already selected, so the row's only
        // holder, at index 0, has to be selected first.
        port_.current = 0;
        EXPECT_EQ(IsKvtPlace(0), c.listed);
        EXPECT_EQ(port_.current, 0);
    }
    // A holder whose label query answers null has the empty label.
    port_.holders.clear();
    AddHolder(21, 0xBC, u"CORVANE KV");
    // The label text stays in the holder and would match, so the refusal below can only come from
    // the null answer.
    port_.holders[0].hasLabel = false;
    port_.current = 0;
    // Starts with text in it to show that a null answer clears the string and does not leave the
    // old value behind.
    Processor::String label(u"old");
    DaVolumeLabel(label);
    EXPECT_TRUE(label.IsEmpty());
    EXPECT_FALSE(IsKvtPlace(0));
}

TEST_F(PlaceBrowserTest, IsKvtPlaceSelectsByIdInsideASessionAndRestores) {
    AddHolder(21, 0x07, u"DATA");
    AddHolder(22, 0xBC, u"CORVANE KV");
    // Index 0 is holder 21, so testing 22 really moves the selection and the check for 0
    // afterwards proves it was restored.
    port_.current = 0;
    EXPECT_TRUE(IsKvtPlace(22));
    EXPECT_EQ(port_.calls, Concat({kSessionEntry, {"C74 22", "Q100", "Q75"}, kSessionExit}));
    EXPECT_EQ(port_.current, 0);
    port_.calls.clear();
    EXPECT_FALSE(IsKvtPlace(21));
    // Type 0x07 already decides the answer, so the label query Q75 is not issued.
    EXPECT_EQ(port_.calls, Concat({kSessionEntry, {"C74 21", "Q100"}, kSessionExit}));
}

// The walk lists 31 and 33: 30 has the wrong case and 32 the wrong type. FindKvtPlace then tests
// the listed places again and takes the first that passes, while FirstPlace returns the head of
// the list as it is.
TEST_F(PlaceBrowserTest, FindReturnsTheFirstPlaceThatStillPassesAndFirstPlaceDoesNotTestAgain) {
    AddHolder(30, 0xBC, u"corvane kv");
    AddHolder(31, 0xBC, u"CORVANE KV");
    AddHolder(32, 0x0C, u"CORVANE KV");
    AddHolder(33, 0xBC, u"CORVANE KV");
    // Index 2 is holder 32, which is neither result, so a selection left on a found place would be
    // noticed.
    port_.current = 2;

    Processor::AutoRef<BackupPlace> found = FindKvtPlace();
    ASSERT_TRUE(found);
    EXPECT_EQ(found->GetPartitionId(), 31u);
    Processor::AutoRef<BackupPlace> first = FirstPlace();
    ASSERT_TRUE(first);
    EXPECT_EQ(first->GetPartitionId(), 31u);
    EXPECT_EQ(port_.current, 2);
    EXPECT_EQ(port_.OpenSessions(), 0u);

    // The first place's label changes after the walk: the search takes the
    // second, the first-place answer stays with the first.
    port_.onWalkEnd = [this] { port_.holders[1].label = u"CHANGED"; };
    found = FindKvtPlace();
    ASSERT_TRUE(found);
    EXPECT_EQ(found->GetPartitionId(), 33u);
    // The label has to match again before the next walk, or 31 would not be listed at all and
    // FirstPlace would answer 33.
    port_.holders[1].label = u"CORVANE KV";
    port_.onWalkEnd = [this] { port_.holders[1].label = u"CHANGED"; };
    first = FirstPlace();
    ASSERT_TRUE(first);
    EXPECT_EQ(first->GetPartitionId(), 31u);

    port_.holders.clear();
    EXPECT_FALSE(FindKvtPlace());
    EXPECT_FALSE(FirstPlace());
}

TEST_F(PlaceBrowserTest, BrowserListsInWalkOrderAndIteratorsKeepTheirCopy) {
    AddHolder(41, 0xBC, u"CORVANE KV");
    AddHolder(42, 0xBC, u"CORVANE KV");
    Processor::AutoRef<PlaceBrowser> browser = Processor::MakeRef<PlaceBrowser>();
    // Taken before the additions below, when the list holds only 41 and 42. The count of 2 further
    // down relies on this order.
    std::unique_ptr<Processor::Browser::Iterator> it = browser->CreateIterator();
    ASSERT_TRUE(it);
    EXPECT_EQ(PlaceIds(*browser), (std::vector<uint32_t>{41, 42}));

    PlaceLocation location;
    location.words[5] = 77;
    // Places added by hand go behind those found by the walk, and the list does not ask the port
    // for them: no holder 43 or 44 exists.
    browser->AddPlace(43, location);
    browser->AddPlace(44);
    EXPECT_EQ(PlaceIds(*browser), (std::vector<uint32_t>{41, 42, 43, 44}));
    int count = 0;
    for (; it->IsValid(); it->Next()) ++count;
    EXPECT_EQ(count, 2);   // the old iterator's copy
    // The counting loop left the iterator past its last item. Next fails there without harm to the
    // position, and Prev steps back onto a valid item.
    EXPECT_FALSE(it->Next());
    EXPECT_TRUE(it->Prev());
    EXPECT_TRUE(it->IsValid());
    Processor::AutoRef<Processor::Interface> plain = it->Current();
    ASSERT_TRUE(plain);

    // Removal by comparison: an equal place of another object goes; a place
    // of another id, or an object that is not a place, removes nothing.
    BackupPlace* probe = new BackupPlace(42, nullptr);
    Processor::AutoRef<BackupPlace> holdProbe(probe);
    browser->RemovePlace(probe);
    EXPECT_EQ(PlaceIds(*browser), (std::vector<uint32_t>{41, 43, 44}));
    // Passes the browser itself as the object that is not a place. AsInterface picks the Interface
    // reached through Browser.
    browser->RemovePlace(Processor::AsInterface<Processor::Browser>(browser.Get()));
    Processor::AutoRef<BackupPlace> other = Processor::MakeRef<BackupPlace>(99, nullptr);
    browser->RemovePlace(other.Get());
    EXPECT_EQ(PlaceIds(*browser), (std::vector<uint32_t>{41, 43, 44}));

    // The browser answers no item through its container face.
    EXPECT_FALSE(browser->GetItem(0));
}

TEST_F(PlaceBrowserTest, ClonesShareThePlaceDirectoryAndAFailedOpenKeepsThePlaceUsable) {
    PlaceLocation location;
    location.words[0] = 1;
    location.words[5] = 6;
    Processor::AutoRef<BackupPlace> place = Processor::MakeRef<BackupPlace>(55, &location);
    Processor::AutoRef<Processor::BrowserItem> item = place->Clone();
    Processor::AutoRef<BackupPlace> clone = Processor::QueryInterfaceAs<BackupPlace>(item);
    ASSERT_TRUE(clone);
    EXPECT_EQ(clone->GetPartitionId(), 55u);
    ASSERT_TRUE(clone->GetLocation());
    // The location is copied into the clone: the pointers differ but the words agree, so changing
    // one place's location leaves the other's alone.
    EXPECT_NE(clone->GetLocation(), place->GetLocation());
    EXPECT_EQ(clone->GetLocation()->words[5], 6u);
    // CompareTo answers 1 for equal and 0 for not equal. It is not a three-way order, so a test
    // for 0 would read the result backwards.
    EXPECT_EQ(place->CompareTo(clone.Get()), 1);
    EXPECT_TRUE(clone->IsEqual(place.Get()));

    EXPECT_EQ(place->GetRootDir(), nullptr);
    EXPECT_EQ(clone->GetRootDir(), nullptr);
    EXPECT_EQ(port_.fileSystemOpens, 2);   // nothing held: each call tries again
    port_.calls.clear();
    // Selection works from the partition id alone and sends C74 with 55, regardless of the two
    // failed opens before it.
    EXPECT_TRUE(clone->SelectPlacePartition());
    EXPECT_EQ(port_.calls, (Calls{"C74 55"}));
}

// ---- interface ids, parents and queries -----------------------------------------

class PlainCompare : public Processor::Compare {
public:
    // A refused id overwrites the entry with an empty one, so a caller does not go on with
    // whatever the entry held before.
    void QueryInterface(Processor::InterfaceEntry& out, uint32_t id) override {
        if (!Processor::AnswerInterface<Processor::Compare>(this, id, out)) out = Processor::InterfaceEntry();
    }
    int32_t CompareTo(Processor::Interface*) override { return 0; }
};

// Tells whether a metaclass is, or descends from, the interface with the given id. Its own id is
// compared first, because the walk below covers bases only.
bool KindTest(Processor::MetaClass* meta, uint32_t id) {
    struct Search {
        uint32_t id;
    } search{id};
    if (meta->GetInterfaceId() == id) return true;
    // The callback captures nothing so that it can be passed as a plain function, and the wanted
    // id travels through the context pointer. A match in the callback becomes the result of the
    // walk.
    return meta->ForEachBase(
        nullptr,
        [](void* context, Processor::Interface*, Processor::MetaClass* base) {
            return base->GetInterfaceId() == static_cast<Search*>(context)->id;
        },
        &search);
}

namespace {

// A browser whose own browse is replaced: the operations that browse first
// reach it through its slot, never the command interface.
class PrefilledBrowser : public PlaceBrowser {
public:
    // Counts how often the base class operations call the replaced browse.
    int ensureCalls = 0;
    bool EnsureBrowsed() override {
        // Adds the place on the first call only. Later calls must not add it again, or the list
        // would grow with each operation.
        if (++ensureCalls == 1) AddPlace(21);
        return PlaceCount() != 0;
    }
};

}  // namespace

TEST_F(PlaceBrowserTest, OperationsAreSlotsThatAReplacedBrowseReaches) {
    Processor::AutoRef<PrefilledBrowser> prefilled = Processor::MakeRef<PrefilledBrowser>();
    // Calls go through the base type, so the override is reached only if the operations are
    // virtual and call EnsureBrowsed virtually.
    PlaceBrowser& browser = *prefilled;
    EXPECT_TRUE(browser.HasPlaces());
    EXPECT_EQ(PlaceIds(browser), (std::vector<uint32_t>{21}));
    // One call comes from HasPlaces and one from the CreateIterator inside PlaceIds.
    EXPECT_EQ(prefilled->ensureCalls, 2);
    EXPECT_TRUE(port_.calls.empty());
    // The slots without a use answer false or do nothing; slot 0 is the
    // interface's and answers null.
    browser.UnusedSlot3();
    browser.UnusedSlot9();
    EXPECT_FALSE(browser.UnusedQuery6());
    EXPECT_FALSE(browser.UnusedQuery7());
    EXPECT_FALSE(browser.GetItem(0));
    EXPECT_EQ(browser.PlaceCount(), 1u);
    EXPECT_TRUE(port_.calls.empty());
}

// Queries match on these numbers, so they are pinned as literals: an id that changes by accident
// fails here. The two interfaces named Operation are separate, with different ids in different
// namespaces.
TEST(OperationInterfaces, IdsAndParentsAreFixed) {
    EXPECT_EQ(Processor::IfaceContainer::kInterfaceId, 0xA0122E10u);
    EXPECT_EQ(Processor::Compare::kInterfaceId, 0xA4F68610u);
    EXPECT_EQ(Processor::CompareTree::kInterfaceId, 0xA4F0DA10u);
    EXPECT_EQ(Processor::BrowserItem::kInterfaceId, 0x9E7B2E10u);
    EXPECT_EQ(BackupPlace::kInterfaceId, 0x9D248210u);
    EXPECT_EQ(Processor::Browser::kInterfaceId, 0xA3580210u);
    EXPECT_EQ(Processor::Operation::kInterfaceId, 0xAD093610u);
    EXPECT_EQ(DaProcessor::Operation::kInterfaceId, 0xAD093464u);
    EXPECT_EQ(DaProcessor::DaNativeBatch::kInterfaceId, 0x941B0064u);
    EXPECT_EQ(Processor::BatchDummyInterface::kInterfaceId, 0xB6FB9A10u);
    EXPECT_EQ(Parvell::ActivateKVTOperation::kInterfaceId, 0xA9608D74u);
    EXPECT_EQ(Progress::ProgressCallback::kInterfaceId, 0x1873A636u);

    Processor::MetaClass* placeMeta = Processor::InterfaceMetaClass<BackupPlace>::Instance();
    EXPECT_TRUE(KindTest(placeMeta, Processor::BrowserItem::kInterfaceId));
    EXPECT_TRUE(KindTest(placeMeta, Processor::CompareTree::kInterfaceId));
    EXPECT_TRUE(KindTest(placeMeta, Processor::Compare::kInterfaceId));
    EXPECT_FALSE(KindTest(placeMeta, Processor::Browser::kInterfaceId));
    Processor::MetaClass* browserMeta = Processor::InterfaceMetaClass<Processor::Browser>::Instance();
    EXPECT_TRUE(KindTest(browserMeta, Processor::IfaceContainer::kInterfaceId));
    Processor::MetaClass* daMeta = Processor::InterfaceMetaClass<DaProcessor::Operation>::Instance();
    EXPECT_TRUE(KindTest(daMeta, Processor::Operation::kInterfaceId));
    Processor::MetaClass* kvtMeta = Processor::InterfaceMetaClass<Parvell::ActivateKVTOperation>::Instance();
    EXPECT_TRUE(KindTest(kvtMeta, Processor::Operation::kInterfaceId));
    // ActivateKVTOperation descends from Processor::Operation directly and not by way of
    // DaProcessor::Operation, so the two are siblings and a query for one must not be met by the
    // other.
    EXPECT_FALSE(KindTest(kvtMeta, DaProcessor::Operation::kInterfaceId));
}

TEST(OperationInterfaces, QueriesFollowTheParentChain) {
    Processor::AutoRef<PlainCompare> compare = Processor::MakeRef<PlainCompare>();
    // Answers go from an object up to its parents, not down: a bare Compare is not taken for a
    // place, though a place is a Compare.
    EXPECT_FALSE(Processor::QueryInterfaceAs<BackupPlace>(compare));
    EXPECT_TRUE(Processor::QueryInterfaceAs<Processor::Compare>(compare));

    Processor::AutoRef<BackupPlace> place = Processor::MakeRef<BackupPlace>(1, nullptr);
    EXPECT_TRUE(Processor::QueryInterfaceAs<Processor::BrowserItem>(place));
    EXPECT_TRUE(Processor::QueryInterfaceAs<Processor::CompareTree>(place));
    Processor::AutoRef<Processor::Compare> asCompare = Processor::QueryInterfaceAs<Processor::Compare>(place);
    ASSERT_TRUE(asCompare);
    // Asking through the Compare face still reaches the place, so the answer depends on the object
    // and not on the pointer it was asked through.
    EXPECT_TRUE(Processor::QueryInterfaceAs<BackupPlace>(asCompare));
    EXPECT_FALSE(Processor::QueryInterfaceAs<Processor::Browser>(place));
    // 0 means not equal: the argument is a Compare but not a place, so it cannot match.
    EXPECT_EQ(place->CompareTo(compare.Get()), 0);
}

}  // namespace
