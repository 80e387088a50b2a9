// The hidden partition's emptiness test over directories whose listings are
// scripted: own entries, data, names that only look like the own ones, and
// listings that fail.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "file/file_object.h"
#include "tool/steps_disks.h"

namespace {

// The end code that Listing uses by default. The iterator's name() is null both when the names run
// out and when a read breaks off, so only the recorded code tells a complete listing from a
// partial one.
constexpr uint32_t kEnd = 0x40002;
constexpr uint32_t kReadFailed = 0x40001;

// One listing: the names in order (a null entry stands for an entry without
// a name), then `endCode` instead of the end of the entries when it is not 0.
struct Listing {
    // The pointers are not owned: they must outlive the listing, as the string literals and
    // kComponent do.
    std::vector<const char16_t*> names;
    uint32_t endCode = kEnd;
};

// Walks the scripted names by index. name() returns null for a nameless entry as well as past the
// end, so a reader that stops at the first null would miss what follows a nameless entry.
class ScriptedIterator : public i_dir::iterator {
public:
    // Settling here lets an empty listing report its end code before the first next().
    explicit ScriptedIterator(const Listing& listing) : listing_(listing) { Settle(); }
    void next() override {
        ++at_;
        Settle();
    }
    file_identifier* identifier() override { return nullptr; }
    const char16_t* name() override { return at_ < listing_.names.size() ? listing_.names[at_] : nullptr; }
    uint64_t size() override { return 0; }
    uint32_t kind() override { return 0; }

private:
    // Records the end code as soon as the index has passed the last name. With two names this
    // happens on the second next(), when at_ becomes 2.
    void Settle() {
        if (at_ >= listing_.names.size()) record(listing_.endCode);
    }
    // A copy, so the iterator does not depend on the directory that made it.
    Listing listing_;
    size_t at_ = 0;
};

// A directory in which only open_self() and iterate_all() can succeed. The two flags make either
// of them return null, which gives the tests a failure before any entry is read.
class ScriptedDir : public i_dir {
public:
    explicit ScriptedDir(const Listing& listing, bool listable = true, bool selfOpens = true)
        : listing_(listing), listable_(listable), selfOpens_(selfOpens) {}
    i_file* open_file(const file_identifier*, bool) override { return nullptr; }
    i_file* open_file(iterator*, bool) override { return nullptr; }
    i_file* open_file(const char16_t*, bool) override { return nullptr; }
    i_dir* open_dir(const file_identifier*) override { return nullptr; }
    i_dir* open_dir(iterator*) override { return nullptr; }
    i_dir* open_dir(const char16_t*) override { return nullptr; }
    i_dir* open_parent_dir(const char16_t**) override { return nullptr; }
    // The new object carries the same listing and the same listable_ flag, so a directory that
    // cannot be listed stays so after being opened again.
    i_dir* open_self() override { return selfOpens_ ? new ScriptedDir(listing_, listable_, true) : nullptr; }
    iterator* iterate_identifier(const file_identifier*) override { return nullptr; }
    iterator* iterate_name(const char16_t*) override { return nullptr; }
    iterator* iterate_all() override { return listable_ ? new ScriptedIterator(listing_) : nullptr; }
    iterator* iterate_self() override { return nullptr; }
    int relation(i_dir*) override { return 2; }
    int compare_names(const file_identifier*, const file_identifier*) override { return 0; }

private:
    Listing listing_;
    bool listable_;
    bool selfOpens_;
};

const char16_t kComponent[] = u"7E2F0537_E793_4461_B7B6_73A47574E9C1";

// Narrows each UTF-16 unit to one char, which is enough for the ASCII result texts. A line without
// text becomes "(none)", so the table can compare it like the others.
std::string Text(const Tool::ResultLine& line) {
    const char16_t* text = line.Text();
    return text ? std::string(text, text + std::char_traits<char16_t>::length(text)) : std::string("(none)");
}

// The near misses differ by case, a trailing space, a missing dot or one missing final character,
// so a comparison that ignores case or accepts a prefix would fail here.
TEST(KvtRoot, OwnEntriesAreTheTwoNamesExactly) {
    EXPECT_TRUE(Tool::IsKvtOwnEntry(kComponent));
    EXPECT_TRUE(Tool::IsKvtOwnEntry(u".meta"));
    for (const char16_t* other : {u".META", u".meta ", u"meta", u"7e2f0537_e793_4461_b7b6_73a47574e9c1",
                                  u"7E2F0537_E793_4461_B7B6_73A47574E9C", u""})
        EXPECT_FALSE(Tool::IsKvtOwnEntry(other));
    EXPECT_FALSE(Tool::IsKvtOwnEntry(nullptr));
}

// Each row checks the return value together with the line's text, because false alone does not
// tell found data from a failed listing. With the component, backup.tib and .meta, the middle name
// is foreign, so the result is false and the line says that the partition contains data.
TEST(KvtRoot, EmptinessFollowsTheListing) {
    const struct Case {
        const char* what;
        Listing listing;
        bool listable;
        bool selfOpens;
        bool empty;
        const char* line;
    } cases[] = {
        {"own entries", {{kComponent, u".meta"}}, true, true, true, "(none)"},
        {"an empty root", {{}}, true, true, true, "(none)"},
        {"a nameless entry is passed over", {{nullptr, u".meta"}}, true, true, true, "(none)"},
        {"an extra file", {{kComponent, u"backup.tib", u".meta"}}, true, true, false, "Skipped. (KVT contains data)"},
        {".META in capitals", {{u".META"}}, true, true, false, "Skipped. (KVT contains data)"},
        // A listing that breaks off proves nothing: the partition may hold
        // more than was read.
        {"a read error after the own entries", {{kComponent, u".meta"}, kReadFailed}, true, true, false, "Failed."},
        {"a read error at once", {{}, kReadFailed}, true, true, false, "Failed."},
        {"no listing", {{kComponent}}, false, true, false, "Failed."},
        {"the root does not open again", {{kComponent}}, true, false, false, "Failed."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ScriptedDir root(c.listing, c.listable, c.selfOpens);
        // The line starts with a text that no row expects, so every row also proves that the call
        // replaced or cleared it.
        Tool::ResultLine line(u"Skipped. (KVT was not created on this machine)");
        EXPECT_EQ(Tool::IsKvtEmpty(&root, line), c.empty);
        EXPECT_EQ(Text(line), c.line);
        line.Set(nullptr);   // nothing printed by the test
    }
    // A null root must end like a failed listing, not like an empty partition.
    Tool::ResultLine line(u"x");
    EXPECT_FALSE(Tool::IsKvtEmpty(nullptr, line));
    EXPECT_EQ(Text(line), "Failed.");
    line.Set(nullptr);
}

}  // namespace
