// The NT directory, its iterators and the tree helpers on the running
// system (under Wine); the system's own calls serve as the oracle.
#include <gtest/gtest.h>

#include <windows.h>

#include <algorithm>
#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "file/dir_tree.h"
#include "file/nt_dir.h"
#include "file/nt_iterator.h"
#include "file/nt_object_guards.h"
#include "file/thread_value.h"
#include "support/catalog_fixture.h"
#include "windows/layer.h"
#include "file/wide_text_win32.h"

namespace {

// The "\\?\" prefix lets paths longer than MAX_PATH through, and it switches off path
// normalisation, so the argument must be absolute and use backslashes.
DWORD attributes_of(const std::u16string& path) {
    return GetFileAttributesW(W(u"\\\\?\\" + path));
}
// A query that fails for whatever reason, such as denied access, also counts as absent here.
bool exists(const std::u16string& path) { return attributes_of(path) != INVALID_FILE_ATTRIBUTES; }

// CREATE_ALWAYS replaces a file already there, and the text goes in without its terminating zero,
// so "hello" makes a file of 5 bytes.
void write_file(const std::u16string& path, const char* text) {
    HANDLE h = CreateFileW(W(u"\\\\?\\" + path), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
    // ASSERT_NE returns from this helper only. The calling test is marked as failed but runs on.
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    DWORD done = 0;
    WriteFile(h, text, DWORD(strlen(text)), &done, nullptr);
    CloseHandle(h);
}

// A layer that records the redirection calls; `disable_works` says what
// the disabling call answers.
class counting_layer : public Windows::LayerNT {
public:
    // Hands out a fixed marker as the old state, so the revert call can prove that exactly this
    // value was carried back to it. The marker is stored even when the answer is FALSE.
    BOOL Wow64DisableWow64FsRedirection(PVOID* old_value) override {
        ++disables;
        *old_value = reinterpret_cast<PVOID>(uintptr_t(0x5A5A));
        return disable_works;
    }
    BOOL Wow64RevertWow64FsRedirection(PVOID old_value) override {
        // The call is counted before its argument is checked, so a revert with a wrong value
        // raises both reverts and wrong_values.
        ++reverts;
        if (old_value != reinterpret_cast<PVOID>(uintptr_t(0x5A5A))) ++wrong_values;
        return TRUE;
    }
    int disables = 0, reverts = 0, wrong_values = 0;
    BOOL disable_works = TRUE;
};

// Gives each test a directory of its own below the temporary directory and takes it away
// afterwards. Tests may install their own layer or set files read-only, because TearDown undoes
// both.
class NtDir : public ::testing::Test {
protected:
    void SetUp() override {
        Testing::EnsureProductCatalog();
        Windows::ResolveEntryPoints();
        wchar_t temp[MAX_PATH];
        GetTempPathW(MAX_PATH, temp);
        std::u16string t = U(temp);
        // Makes sure of one separator before the name is appended.
        if (t.back() != u'\\') t += u'\\';
        // The process id keeps parallel runs apart and the counter keeps the tests of one run
        // apart: in process 1234 the first test gets "wzt-nt-1234-0\" and the second
        // "wzt-nt-1234-1\".
        base_ = t + u"wzt-nt-" + U(std::to_wstring(GetCurrentProcessId()).c_str()) + u"-" +
                U(std::to_wstring(counter_++).c_str()) + u"\\";
        // CreateDirectoryW fails if the name exists, so a test never starts in a directory with
        // leftovers. A fatal failure in SetUp also keeps the test body from running.
        ASSERT_TRUE(CreateDirectoryW(W(u"\\\\?\\" + base_), nullptr));
    }
    void TearDown() override {
        winnt_dir top(base_);
        // This has to come before remove_tree, which leaves read-only files and the directories
        // above them in place.
        clear_read_only(base_);
        remove_tree(&top, false);
        // Puts an ordinary layer back, so that a counting layer installed by one test does not
        // serve the next.
        Windows::InitLayer(Windows::CreateLayer());
    }
    // Walks the directory depth first and resets the attributes of each entry. The argument must
    // end with a backslash, because names are appended to it directly; the recursive call adds one
    // for the same reason.
    static void clear_read_only(const std::u16string& dir) {
        WIN32_FIND_DATAW fd;
        HANDLE h = FindFirstFileW(W(u"\\\\?\\" + dir + u"*"), &fd);
        // A directory that cannot be listed is passed over without an error, since this is only
        // cleanup.
        if (h == INVALID_HANDLE_VALUE) return;
        do {
            std::u16string name = U(fd.cFileName);
            // Following ".." would climb out of the test's directory, and following "." would
            // never end.
            if (name == u"." || name == u"..") continue;
            SetFileAttributesW(W(u"\\\\?\\" + dir + name), FILE_ATTRIBUTE_NORMAL);
            // The walk does not enter junctions or links. Otherwise it would change files at their
            // targets, which may lie outside the test's directory.
            if ((fd.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) &&
                !(fd.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT))
                clear_read_only(dir + name + u"\\");
        } while (FindNextFileW(h, &fd));
        FindClose(h);
    }
    // Absolute path with a closing backslash and without the "\\?\" prefix, so tests append names
    // directly and the helpers add the prefix.
    std::u16string base_;
    // Static because googletest builds a new fixture object for each test; an ordinary member
    // would start at 0 every time and the directory names would collide.
    static int counter_;
};

int NtDir::counter_ = 0;

// Collects names from the iterator's present position until it stops being ok, which covers both
// the normal end and an error. The names are copied into strings, a null iterator gives an empty
// list, and the caller keeps ownership of the iterator.
std::vector<std::u16string> names_of(i_dir::iterator* it) {
    std::vector<std::u16string> names;
    for (; it && it->ok(); it->next()) names.push_back(it->name());
    return names;
}

// ---- paths and operations --------------------------------------------------

TEST_F(NtDir, LongPathsAreCreatedOpenedAndDeleted) {
    // Each component is 111 characters plus a backslash, so three of them add 336 characters. That
    // is beyond MAX_PATH (260), while each single name stays below the usual limit of 255.
    const std::u16string part(110, u'x');
    winnt_dir top(base_);
    std::u16string deep = base_ + part + u"1\\" + part + u"2\\" + part + u"3\\";
    ASSERT_GT(deep.size(), 300u);
    winnt_dir d(deep);
    create_directories(&d);
    ASSERT_TRUE(d.ok()) << std::hex << d.last_error().Code();
    ASSERT_NE(attributes_of(deep), INVALID_FILE_ATTRIBUTES);
    EXPECT_TRUE(attributes_of(deep) & FILE_ATTRIBUTE_DIRECTORY);

    std::unique_ptr<rio_file> f(d.create_file(u"file.txt", false, nullptr));
    ASSERT_TRUE(f);
    uint32_t done = 0;
    f->write("abc", 3, &done);
    // The writer is destroyed before the file is checked and opened again for reading.
    f.reset();
    EXPECT_TRUE(exists(deep + u"file.txt"));
    std::unique_ptr<i_file> in(d.open_file(u"file.txt", false));
    ASSERT_TRUE(in);
    // Four zeroed bytes for a read of three: the last one stays 0 and ends the string for the
    // comparison.
    char text[4] = {};
    in->read(text, 3, &done);
    EXPECT_STREQ(text, "abc");
    in.reset();

    std::unique_ptr<i_dir::iterator> it(d.iterate_name(u"file.txt"));
    ASSERT_TRUE(it);
    EXPECT_EQ(std::u16string(it->name()), u"file.txt");
    EXPECT_EQ(it->kind(), uint32_t(kKindFile));
    EXPECT_EQ(it->size(), 3u);
    // The iterator goes before the file and its directory are deleted, so nothing it may still
    // hold stands in the way.
    it.reset();

    d.delete_file(u"file.txt");
    EXPECT_TRUE(d.ok());
    EXPECT_FALSE(exists(deep + u"file.txt"));
    // The name "." stands for the directory of the object itself. Its two long-named parents stay
    // behind for TearDown.
    d.remove_dir(u".");
    EXPECT_TRUE(d.ok());
    EXPECT_FALSE(exists(deep));
}

TEST_F(NtDir, RedirectionIsSwitchedOffThroughTheLayerAroundEachCall) {
    // The plain pointer is kept because the counters are read after the layer has been handed
    // over.
    auto* layer = new counting_layer;
    Windows::InitLayer(layer);
    winnt_dir d(base_);
    d.create_dir(u"sub", nullptr);
    EXPECT_TRUE(d.ok());
    // One operation makes exactly one pair of calls. The counts below rise by one for each further
    // operation, whether it succeeds or fails.
    EXPECT_EQ(layer->disables, 1);
    EXPECT_EQ(layer->reverts, 1);
    d.delete_file(u"missing.txt");   // failing calls are guarded too
    // 0x40011 is the code that system error 2, file not found, is mapped to.
    EXPECT_EQ(d.last_error().Code(), 0x40011u);
    EXPECT_EQ(layer->disables, 2);
    EXPECT_EQ(layer->reverts, 2);
    std::unique_ptr<i_dir::iterator> it(d.iterate_all());
    ASSERT_TRUE(it);
    EXPECT_EQ(layer->disables, 3);
    EXPECT_EQ(layer->reverts, 3);
    // Releasing the iterator adds no pair of its own: the counts go from 3 to 4 across this line
    // and the remove_dir together.
    it.reset();
    d.remove_dir(u"sub");
    EXPECT_EQ(layer->disables, 4);
    EXPECT_EQ(layer->reverts, 4);
    // Each of the four reverts received the marker that the disabling call had stored.
    EXPECT_EQ(layer->wrong_values, 0);

    // Redirection that could not be switched off is not switched back on.
    layer->disable_works = FALSE;
    // The operation still runs when the disabling call answers FALSE. That call is counted as the
    // fifth, while the reverts stay at 4.
    d.create_dir(u"sub", nullptr);
    EXPECT_TRUE(d.ok());
    EXPECT_EQ(layer->disables, 5);
    EXPECT_EQ(layer->reverts, 4);
    d.remove_dir(u"sub");
    EXPECT_TRUE(d.ok());
}

TEST_F(NtDir, FailuresCarryFunctionAndLongFileName) {
    winnt_dir d(base_);
    d.delete_file(u"missing.txt");
    const Common::Error& e = d.last_error();
    EXPECT_EQ(e.Code(), 0x40011u);
    EXPECT_STREQ(e.GetTextA("function"), "DeleteFileW");
    // Checked first because building a string from a null pointer is undefined.
    ASSERT_NE(e.GetTextW("filename"), nullptr);
    // The caller passed a bare name, but the error carries the full path in the long form that was
    // given to the system.
    EXPECT_EQ(std::u16string(e.GetTextW("filename")), u"\\\\?\\" + base_ + u"missing.txt");
    EXPECT_STREQ(e.ParameterNames(), "function,filename");
    // The system's own error is kept as the cause below the mapped code.
    EXPECT_EQ(e.GetCause().Code() != 0, true);

    d.create_dir(u"twice", nullptr);
    EXPECT_TRUE(d.ok());
    // The second call meets the directory made by the first. An existing directory is an error
    // here, unlike in create_directories, which accepts one.
    d.create_dir(u"twice", nullptr);
    EXPECT_EQ(d.last_error().Code(), 0x40013u);
    EXPECT_STREQ(d.last_error().GetTextA("function"), "CreateDirectoryW");

    // The parent directory does not exist, so both opens fail. The function text in the error
    // depends on the request: creating with FILE_FLAG_NO_BUFFERING gives one label, and opening an
    // existing file without it gives another.
    HANDLE h = d.create_handle(u"no-such-dir\\f.bin", nullptr, GENERIC_WRITE, 0, CREATE_ALWAYS,
                               FILE_FLAG_NO_BUFFERING);
    EXPECT_EQ(h, INVALID_HANDLE_VALUE);
    EXPECT_STREQ(d.last_error().GetTextA("function"), "CreateFileNoCacheW");
    h = d.create_handle(u"no-such-dir\\f.bin", nullptr, GENERIC_READ, 0, OPEN_EXISTING, 0);
    EXPECT_EQ(h, INVALID_HANDLE_VALUE);
    EXPECT_STREQ(d.last_error().GetTextA("function"), "OpenFileW");

    // A directory with a file in it cannot be removed; nothing is retried.
    write_file(base_ + u"twice\\f.txt", "x");
    d.remove_dir(u"twice");
    // The exact code is left open; what counts is that an error is reported and the file inside
    // survives.
    EXPECT_NE(d.last_error().Code(), 0u);
    EXPECT_TRUE(exists(base_ + u"twice\\f.txt"));
}

// A security source whose attributes are counted and may be refused.
struct test_source;
// The error and free callbacks receive only the attributes pointer, not the source, so this is
// their way back to it. It remembers one source at a time, which is enough because each test
// source is finished with before the next is used.
test_source* g_made_by = nullptr;   // the source whose attributes are out

// Stands in for a real source by filling the callbacks of its base. A refusal other than 0 is the
// system error the check answers, and out_of_memory makes the creation return null.
struct test_source : security_source {
    int made = 0, freed = 0;
    uint32_t refusal = 0;
    bool out_of_memory = false;
    // A null descriptor asks for default security, and FALSE makes handles not inheritable.
    SECURITY_ATTRIBUTES attributes = {sizeof(SECURITY_ATTRIBUTES), nullptr, FALSE};
    test_source() {
        value = 0;
        make = [](security_source* self) -> void* {
            // The cast is valid because the callback is installed by test_source itself, so self
            // is the base part of such an object.
            auto* me = static_cast<test_source*>(self);
            ++me->made;
            g_made_by = me;
            // The attributes are a member of the source, so nothing is allocated, and null plays
            // the part of a failed allocation.
            return me->out_of_memory ? nullptr : &me->attributes;
        };
        error = [](void* a) -> uint32_t {
            EXPECT_EQ(a, &g_made_by->attributes);
            return g_made_by->refusal;
        };
        // Only counts the call, since the attributes live and die with the source.
        free = [](void* a) {
            EXPECT_EQ(a, &g_made_by->attributes);
            ++g_made_by->freed;
        };
    }
};

TEST_F(NtDir, SecuritySourcesAreMadeCheckedAndFreed) {
    winnt_dir d(base_);
    test_source ok_source;
    d.create_dir(u"secured", &ok_source);
    EXPECT_TRUE(d.ok());
    EXPECT_EQ(ok_source.made, 1);
    EXPECT_EQ(ok_source.freed, 1);

    test_source refusing;
    // Attributes are made but then refused by the check, so the call must stop before the
    // directory is created and still free them once.
    refusing.refusal = ERROR_ACCESS_DENIED;
    d.create_dir(u"refused", &refusing);
    EXPECT_EQ(d.last_error().Code(), 0x40014u);
    EXPECT_STREQ(d.last_error().GetTextA("function"), "GetSecurityAttributes");
    EXPECT_EQ(refusing.freed, 1);
    EXPECT_FALSE(exists(base_ + u"refused"));
    // The same source is used a second time, which is why its freed count reaches 2 below.
    HANDLE h = d.create_handle(u"f.bin", &refusing, GENERIC_WRITE, 0, CREATE_ALWAYS, 0);
    EXPECT_EQ(h, INVALID_HANDLE_VALUE);
    EXPECT_EQ(d.last_error().Code(), 0x40014u);
    EXPECT_EQ(d.last_error().GetTextA("function"), nullptr);   // a plain error here
    EXPECT_EQ(refusing.freed, 2);

    // With null from the creation callback, free must not be called, so a source need not accept
    // null there.
    test_source empty;
    empty.out_of_memory = true;
    d.create_dir(u"nomem", &empty);
    EXPECT_EQ(d.last_error().Code(), 0x40006u);
    EXPECT_EQ(empty.freed, 0);
}

TEST_F(NtDir, MoveAndNetworkTokenGuard) {
    winnt_dir d(base_);
    write_file(base_ + u"a.txt", "a");
    d.move(u"a.txt", u"b.txt");
    EXPECT_TRUE(d.ok());
    EXPECT_TRUE(exists(base_ + u"b.txt"));
    EXPECT_FALSE(exists(base_ + u"a.txt"));

    // With a network-access token registered, a move between a share and a
    // local path is refused before any call.
    network_token_value().set(0x1234);
    d.move(u"\\\\srv\\shr\\a", u"b.txt");
    EXPECT_EQ(d.last_error().Code(), 0x40014u);
    EXPECT_EQ(d.last_error().GetTextA("function"), nullptr);
    // The value belongs to the thread and outlasts the test, so it is removed here; reading then
    // gives the default, 0.
    network_token_value().clear();
    EXPECT_EQ(network_token_value().get(), 0u);
}

TEST_F(NtDir, NamesCompareIgnoringCase) {
    winnt_dir d(base_);
    // The first two differ in case alone and compare as 0. With "abd" the third letter decides,
    // and the sign follows the order of the arguments.
    the_identifier abc(u"ABC"), lower(u"abc"), abd(u"abd");
    EXPECT_EQ(d.compare_names(&abc, &lower), 0);
    EXPECT_EQ(d.compare_names(&abc, &abd), -1);
    EXPECT_EQ(d.compare_names(&abd, &abc), 1);
    // The length limits the comparison: "ABx" and "abY" are equal over 2 characters and differ
    // over 3. The pair with the umlaut shows that folding case goes beyond ASCII.
    struct { const char16_t* a; const char16_t* b; size_t n; bool equal; } cases[] = {
        {u"ABC", u"abc", 3, true},
        {u"ABx", u"abY", 2, true},
        {u"ABx", u"abY", 3, false},
        {u"\u00c4x", u"\u00e4x", 2, true},
        {u"same", u"same", 4, true},
    };
    for (const auto& c : cases) EXPECT_EQ(d.names_equal(c.a, c.b, c.n), c.equal) << c.n;
}

TEST_F(NtDir, VolumeQueries) {
    winnt_dir d(base_);
    uint64_t total = 1, free = 1, available = 1;
    d.free_space(&total, &free, &available);
    EXPECT_TRUE(d.ok());
    EXPECT_GT(total, 0u);
    EXPECT_LE(free, total);
    EXPECT_EQ(d.volume_kind(), uint32_t(kKindFixedDrive));
    EXPECT_GE(d.sector_size(), 512u);
    std::unique_ptr<i_dir> temp(d.open_special_dir(kKindTemporary));
    ASSERT_TRUE(temp);
    // A colon as the second character means that the temporary directory is given as a path with a
    // drive letter.
    EXPECT_EQ(temp->path_text()[1], u':');
    wchar_t program[MAX_PATH] = {};
    EXPECT_GT(d.program_path(program, MAX_PATH), 0u);
}

TEST_F(NtDir, ConnectingALocalDriveIsNotSupported) {
    // A local drive is refused at the universal-name step (Windows answers
    // "not connected"; Wine refuses the query itself); no connection is tried.
    winnt_dir d(base_);
    d.connect(nullptr, nullptr, nullptr);
    const char* function = d.last_error().GetTextA("function");
    // Two outcomes are accepted: the plain code 0x4000E, or another code whose error must then
    // name the universal-name query.
    if (d.last_error().Code() != 0x4000Eu) {
        ASSERT_NE(function, nullptr);
        EXPECT_STREQ(function, "WNetGetUniversalNameW");
    }
    winnt_dir root(u"");
    root.connect(nullptr, nullptr, nullptr);
    EXPECT_EQ(root.last_error().Code(), 0x4000Eu);
}

TEST_F(NtDir, RootOfAllDrives) {
    win32_dir* root = windows_root_dir();
    ASSERT_NE(root, nullptr);
    // The root is handed out as a win32_dir, and the cast shows that an NT system gets the NT
    // class.
    EXPECT_NE(dynamic_cast<winnt_dir*>(root), nullptr);
    std::unique_ptr<i_dir::iterator> self(root->iterate_self());
    ASSERT_TRUE(self);
    EXPECT_EQ(self->kind(), uint32_t(kKindAllDrives));
    // The root of all drives has no name of its own, so code that uses the identifier must be
    // ready for null.
    EXPECT_EQ(self->identifier(), nullptr);
    // An iterator over the directory itself holds a single entry. Moving past it sets 0x40002,
    // which marks the normal end and not a failure.
    self->next();
    EXPECT_EQ(self->last_error().Code(), 0x40002u);

    std::unique_ptr<i_dir::iterator> letters(root->iterate_all());
    ASSERT_TRUE(letters);
    std::vector<std::u16string> drives = names_of(letters.get());
    // Drive entries are named without a backslash, so searching for "C:\" would find nothing.
    EXPECT_NE(std::find(drives.begin(), drives.end(), u"C:"), drives.end());

    winnt_dir c(u"C:\\");
    std::unique_ptr<i_dir::iterator> drive(c.iterate_self());
    ASSERT_TRUE(drive);
    EXPECT_EQ(std::u16string(drive->name()), u"C:");
}

// ---- iterators -------------------------------------------------------------

TEST_F(NtDir, IteratorKindsAndEmptyDirectories) {
    winnt_dir d(base_);
    d.create_dir(u"empty", nullptr);
    d.create_dir(u"folder", nullptr);
    write_file(base_ + u"file.txt", "hello");
    write_file(base_ + u"folder\\inner.txt", "x");

    std::unique_ptr<rio_dir> empty(d.open_dir(u"empty"));
    ASSERT_TRUE(empty);
    std::unique_ptr<i_dir::iterator> none(empty->iterate_all());
    ASSERT_TRUE(none);
    // An empty directory gives an iterator that already stands at its end, not a null pointer, and
    // the directory itself stays without an error.
    EXPECT_EQ(none->last_error().Code(), 0x40002u);
    EXPECT_TRUE(empty->ok());

    std::unique_ptr<i_dir::iterator> all(d.iterate_all());
    ASSERT_TRUE(all);
    std::vector<std::pair<std::u16string, uint32_t>> seen;
    for (; all->ok(); all->next()) seen.emplace_back(all->name(), all->kind());
    // The order of a listing depends on the file system, so the entries are sorted before
    // comparing. The file inside "folder" must not show up, because the listing covers one level.
    std::sort(seen.begin(), seen.end());
    const std::vector<std::pair<std::u16string, uint32_t>> expected = {
        {u"empty", kKindDirectory}, {u"file.txt", kKindFile}, {u"folder", kKindDirectory}};
    EXPECT_EQ(seen, expected);

    std::unique_ptr<i_dir::iterator> self(empty->iterate_self());
    ASSERT_TRUE(self);
    EXPECT_EQ(std::u16string(self->name()), u"empty");
    EXPECT_EQ(self->kind(), uint32_t(kKindDirectory));
    self->next();
    EXPECT_EQ(self->last_error().Code(), 0x40002u);

    std::unique_ptr<i_dir::iterator> missing(d.iterate_name(u"missing"));
    // A missing name gives null, and the error is then read from the directory, since there is no
    // iterator to ask.
    EXPECT_FALSE(missing);
    EXPECT_EQ(d.last_error().Code(), 0x40011u);
    EXPECT_STREQ(d.last_error().GetTextA("function"), "FindFirstFileW");
    // A name with a separator is refused, because the lookup takes one entry of this directory and
    // not a path.
    EXPECT_EQ(d.iterate_name(u"a\\b"), nullptr);
    EXPECT_EQ(d.last_error().Code(), 0x40007u);

    std::unique_ptr<i_dir::iterator> file(d.iterate_name(u"file.txt"));
    ASSERT_TRUE(file);
    EXPECT_EQ(file->size(), 5u);
    EXPECT_GE(file->allocated_size(), 0u);
    EXPECT_EQ(file->link_count(), 1u);
    // Null comes together with an error on the iterator, so asking an ordinary file for its target
    // leaves the iterator no longer ok.
    EXPECT_EQ(file->link_target(), nullptr);   // no junction or link
    EXPECT_EQ(file->last_error().Code(), 0x40007u);
}

TEST_F(NtDir, HardLinksShareTheirIndex) {
    // Runs the same checks over both ways of making the link. Each pass deletes both names at its
    // end, so the next can use them again.
    for (bool native : {false, true}) {
        force_native_hard_links_for_testing(native);
        winnt_dir d(base_);
        write_file(base_ + u"original.txt", "data");
        // The new name comes first and the existing file second.
        d.create_hard_link(u"link.txt", u"original.txt");
        ASSERT_TRUE(d.ok()) << native;
        EXPECT_TRUE(exists(base_ + u"link.txt"));
        std::unique_ptr<i_dir::iterator> a(d.iterate_name(u"original.txt"));
        std::unique_ptr<i_dir::iterator> b(d.iterate_name(u"link.txt"));
        ASSERT_TRUE(a && b);
        // The count includes the original name, so one added link gives 2.
        EXPECT_EQ(a->link_count(), 2u);
        EXPECT_EQ(a->file_index(), b->file_index());
        EXPECT_NE(a->file_index(), 0u);
        a.reset();
        b.reset();
        d.delete_file(u"link.txt");
        d.delete_file(u"original.txt");
        EXPECT_TRUE(d.ok());
    }
    // The switch stays as it was last set, so it is turned off for the tests that follow.
    force_native_hard_links_for_testing(false);
}

TEST_F(NtDir, JunctionsAnswerTheirKindAndTarget) {
    winnt_dir d(base_);
    d.create_dir(u"target", nullptr);
    // This file shows later whether removing the junction reached through to the target.
    write_file(base_ + u"target\\kept.txt", "keep");
    d.create_junction(u"jn", (base_ + u"target").c_str(), 0, 0);
    if (d.failed()) {
        // The failed junction leaves no directory behind.
        EXPECT_FALSE(exists(base_ + u"jn"));
        // The error names the control code that stores the link data, not a function, because that
        // is the step that failed.
        EXPECT_STREQ(d.last_error().GetTextA("function"), "FSCTL_SET_REPARSE_POINT");
    }
    // The skip comes after the checks above, so the cleanup of a failed junction is tested even on
    // systems without reparse points. The conditional keeps a null pointer out of the message
    // stream.
    if (d.failed())
        GTEST_SKIP() << "this system's file system keeps no reparse points (Wine 8 refuses them): "
                     << (d.last_error().GetTextA("function") ? d.last_error().GetTextA("function") : "")
                     << " " << d.last_error().GetCause().Code();
    EXPECT_TRUE(attributes_of(base_ + u"jn") & FILE_ATTRIBUTE_REPARSE_POINT);
    std::unique_ptr<i_dir::iterator> it(d.iterate_name(u"jn"));
    ASSERT_TRUE(it);
    EXPECT_EQ(it->kind(), uint32_t(kKindMountPoint));
    ASSERT_NE(it->link_target(), nullptr);
    // The target reads back as a plain path, without the native or the "\\?\" prefix.
    EXPECT_EQ(std::u16string(it->link_target()), base_ + u"target");
    it.reset();

    // The tree helper removes the junction as a link and leaves its target.
    winnt_dir top(base_);
    // Opening the object does not need the directory to exist; it is made on the next line.
    std::unique_ptr<rio_dir> holder(d.open_dir(u"holder"));
    d.create_dir(u"holder", nullptr);
    d.create_junction(u"holder\\link", (base_ + u"target").c_str(), 0, 0);
    ASSERT_TRUE(d.ok());
    remove_tree(holder.get(), false);
    EXPECT_TRUE(holder->ok());
    EXPECT_FALSE(exists(base_ + u"holder"));
    EXPECT_TRUE(exists(base_ + u"target\\kept.txt"));

    // A target whose names would need more than 16384 bytes is refused
    // before anything is made.
    d.create_junction(u"big", (base_ + std::u16string(5000, u'y')).c_str(), 0, 0);
    // The path is stored twice, as substitute and as print name, at two bytes a character: the
    // 5000 letters alone need 2 x 2 x 5000 = 20000 bytes.
    EXPECT_EQ(d.last_error().Code(), 0x4000Au);
    EXPECT_FALSE(exists(base_ + u"big"));
}

TEST_F(NtDir, SecurityBlocksOfAnEntry) {
    winnt_dir d(base_);
    write_file(base_ + u"secured.txt", "s");
    std::unique_ptr<i_dir::iterator> it(d.iterate_name(u"secured.txt"));
    ASSERT_TRUE(it);
    // The block and its size go in empty and are filled by the control call.
    security_blocks_request request = {kControlSecurityBlocks, nullptr, 0};
    it->control(&request);
    ASSERT_TRUE(it->ok());
    ASSERT_NE(request.block, nullptr);
    file_security_blocks loaded;
    EXPECT_TRUE(loaded.load(request.block, request.size));
    // Equal sizes show that the block holds the four parts and no spare bytes.
    EXPECT_EQ(loaded.serialised_size(), request.size);
    // The block belongs to the caller and was allocated as an array.
    delete[] request.block;
    const char16_t* owner = it->owner();
    // The owner may be missing, so the text is checked only when there is one. String forms of
    // Windows security identifiers begin with "S-".
    if (owner) {
        EXPECT_EQ(std::u16string(owner).substr(0, 2), u"S-");
    }
}

// ---- tree helpers ----------------------------------------------------------

TEST_F(NtDir, RemoveTreeLeavesReadOnlyFilesUntilTheirAttributesAreCleared) {
    winnt_dir d(base_);
    d.create_dir(u"tree", nullptr);
    d.create_dir(u"tree\\a", nullptr);
    d.create_dir(u"tree\\a\\b", nullptr);
    write_file(base_ + u"tree\\top.txt", "1");
    write_file(base_ + u"tree\\a\\b\\locked.txt", "2");
    write_file(base_ + u"tree\\a\\free.txt", "3");
    ASSERT_TRUE(SetFileAttributesW(W(base_ + u"tree\\a\\b\\locked.txt"), FILE_ATTRIBUTE_READONLY));

    std::unique_ptr<rio_dir> tree(d.open_dir(u"tree"));
    ASSERT_TRUE(tree);
    // The removal does not stop at the first file it cannot delete: the other files still go, and
    // only the chain of directories above the locked file remains.
    remove_tree(tree.get(), false);
    // The read-only file and every directory above it stay.
    EXPECT_TRUE(exists(base_ + u"tree\\a\\b\\locked.txt"));
    EXPECT_FALSE(exists(base_ + u"tree\\a\\free.txt"));
    EXPECT_FALSE(exists(base_ + u"tree\\top.txt"));
    EXPECT_NE(tree->last_error().Code(), 0u);
    // The caller sees the failure to remove the top directory, which is not empty, and not the
    // failed delete of the file further down.
    EXPECT_STREQ(tree->last_error().GetTextA("function"), "RemoveDirectoryW");

    // Cleared attributes (as the cleanup does first) let it go.
    d.set_attributes(u"tree\\a\\b\\locked.txt", FILE_ATTRIBUTE_NORMAL);
    EXPECT_TRUE(d.ok());
    // The same object is used again: the error of the first attempt does not stick once the
    // removal succeeds.
    remove_tree(tree.get(), false);
    EXPECT_TRUE(tree->ok());
    EXPECT_FALSE(exists(base_ + u"tree"));
}

TEST_F(NtDir, RemoveTreeCanKeepTheTop) {
    winnt_dir d(base_);
    d.create_dir(u"kept", nullptr);
    d.create_dir(u"kept\\sub", nullptr);
    write_file(base_ + u"kept\\sub\\f.txt", "x");
    std::unique_ptr<rio_dir> kept(d.open_dir(u"kept"));
    // With true, the contents are removed but the directory itself stays.
    remove_tree(kept.get(), true);
    EXPECT_TRUE(exists(base_ + u"kept"));
    EXPECT_FALSE(exists(base_ + u"kept\\sub"));
}

TEST_F(NtDir, CreateDirectoriesMakesTheChainInOrder) {
    winnt_dir chain(base_ + u"a\\b\\c\\");
    create_directories(&chain);
    EXPECT_TRUE(chain.ok());
    EXPECT_TRUE(attributes_of(base_ + u"a\\b\\c") & FILE_ATTRIBUTE_DIRECTORY);
    // Existing: nothing changes, no error.
    create_directories(&chain);
    EXPECT_TRUE(chain.ok());

    // A file in the way: the ancestors above it stay made, the caller's
    // object holds the error of its own first attempt.
    write_file(base_ + u"x", "file");
    // The component "x" is a file, so nothing can be made below it.
    winnt_dir blocked(base_ + u"x\\y\\z\\");
    create_directories(&blocked);
    EXPECT_TRUE(blocked.failed());
    EXPECT_STREQ(blocked.last_error().GetTextA("function"), "CreateDirectoryW");
    // The name in the error has lost the closing backslash of the path the object was made with.
    EXPECT_EQ(std::u16string(blocked.last_error().GetTextW("filename")),
              u"\\\\?\\" + base_ + u"x\\y\\z");
}

// ---- thread values ---------------------------------------------------------

DWORD WINAPI read_values(void* out) {
    auto* values = static_cast<uintptr_t*>(out);
    values[0] = owner_window_value().get();
    values[1] = network_token_value().get();
    values[2] = logon_callback_value().get();
    return 0;
}

TEST(ThreadValues, ReadZeroOnEveryThread) {
    // Starting at 1 makes a value that was never written show up as a failure.
    uintptr_t here[3] = {1, 1, 1};
    read_values(here);
    // The combined value is 0 only if all three are 0.
    EXPECT_EQ(here[0] | here[1] | here[2], 0u);
    network_token_value().set(77);
    EXPECT_EQ(network_token_value().get(), 77u);
    uintptr_t there[3] = {1, 1, 1};
    HANDLE t = CreateThread(nullptr, 0, read_values, there, 0, nullptr);
    // The new thread writes into an array on this stack, so it has to finish before the array is
    // read or goes away.
    WaitForSingleObject(t, INFINITE);
    CloseHandle(t);
    EXPECT_EQ(there[0] | there[1] | there[2], 0u);   // set on another thread only
    network_token_value().set(0);   // a stored 0 reads 0, not the default
    network_token_value().set_default(5);
    EXPECT_EQ(network_token_value().get(), 0u);
    network_token_value().clear();
    EXPECT_EQ(network_token_value().get(), 5u);
    // The default is shared by all threads and would otherwise reach later tests.
    network_token_value().set_default(0);
}

TEST(ImpersonationGuards, DoNothingWithoutATokenOrForLocalPaths) {
    network_token_value().clear();
    {
        // The path calls for a token but none is registered, so the guard stays inactive. The
        // inner scope ends it before the value changes.
        ImpersonationGuard guard(true);
        EXPECT_FALSE(guard.active());
    }
    // The opposite case: a value is registered, but the path does not call for it, so this made-up
    // number is not used as a token.
    network_token_value().set(0x4321);
    {
        ImpersonationGuard guard(false);   // not a "\\?\UNC\" path
        EXPECT_FALSE(guard.active());
    }
    network_token_value().clear();
}

TEST(Times, NowAndTheZoneBias) {
    FILETIME ft;
    GetSystemTimeAsFileTime(&ft);
    // FILETIME counts units of 100 ns since 1601. Dividing by 10000 gives milliseconds, and the
    // constant is the distance from 1601 to 1970 in milliseconds.
    const int64_t expected =
        int64_t(((uint64_t(ft.dwHighDateTime) << 32) | ft.dwLowDateTime) / 10000) - 11644473600000LL;
    const int64_t now = CurrentTimeMillis();
    // The system time was read first, so the later reading cannot be smaller unless the clock is
    // set back. Five seconds leave room for a slow machine.
    EXPECT_GE(now, expected);
    EXPECT_LT(now - expected, 5000);
    // The bias is a whole number of minutes, whatever the zone.
    EXPECT_EQ(TimeZoneBiasMillis() % 60000, 0);
}

TEST(NtObjectNames, FillTheNativeStructures) {
    nt_object_name name(u"C:\\x");
    EXPECT_EQ(name.text(), u"\\??\\C:\\x");
    EXPECT_EQ(name.name()->Length, 16u);
    EXPECT_EQ(name.name()->MaximumLength, 16u);
    // The attributes point at the name inside the same object, so they must not be used after the
    // object is gone.
    EXPECT_EQ(name.attributes()->ObjectName, name.name());
    EXPECT_EQ(name.attributes()->Attributes, ULONG(OBJ_CASE_INSENSITIVE));
    EXPECT_EQ(name.attributes()->Length, ULONG(sizeof(OBJECT_ATTRIBUTES)));
}

}  // namespace
