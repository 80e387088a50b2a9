// The 9x directory under Wine: its narrow calls run on any Windows, so its
// logic is checked here over the narrow adaptation layer, with the system's
// own narrow and wide calls as the oracle.
#include <gtest/gtest.h>

#include <windows.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "file/dir_tree.h"
#include "file/nt_dir.h"
#include "file/win9x_dir.h"
#include "support/catalog_fixture.h"
#include "windows/layer.h"
#include "file/wide_text_win32.h"

namespace {

// The source length of -1 converts up to and including the terminating null, so the buffer returns
// as a C string. Both trailing nulls mean a character the ANSI code page lacks is replaced without
// any report, so this suits only names that survive the conversion.
std::string narrow(const std::u16string& text) {
    char buffer[1024] = {};
    WideCharToMultiByte(CP_ACP, 0, W(text), -1, buffer, sizeof(buffer), nullptr, nullptr);
    return buffer;
}

// Each test runs in a fresh directory of its own. The 9x layer is installed before `dir_` is
// built, and `TearDown` removes the directory tree and puts the platform's normal layer back, so a
// test may switch layers freely.
class Win9xDir : public ::testing::Test {
protected:
    void SetUp() override {
        Testing::EnsureProductCatalog();
        Windows::InitLayer(new Windows::Layer9x);
        wchar_t temp[MAX_PATH];
        GetTempPathW(MAX_PATH, temp);
        std::u16string t = U(temp);
        // `path()` appends names directly and the self iterator test strips exactly one character,
        // so `base_` has to end in a single backslash.
        if (t.back() != u'\\') t += u'\\';
        // The process id keeps parallel runs apart and the counter keeps the tests of one process
        // apart: process 1234 gets `wzt-9x-1234-0\`, then `wzt-9x-1234-1\`.
        base_ = t + u"wzt-9x-" + U(std::to_wstring(GetCurrentProcessId()).c_str()) + u"-" +
                U(std::to_wstring(counter_++).c_str()) + u"\\";
        ASSERT_TRUE(CreateDirectoryW(W(base_), nullptr));
        dir_.reset(new win9x_dir(base_));
    }
    void TearDown() override {
        dir_.reset();
        // The wide directory does the cleanup because one test leaves a folder whose full path is
        // too long for the narrow one.
        winnt_dir top(base_);
        remove_tree(&top, false);
        Windows::InitLayer(Windows::CreateLayer());
    }
    std::string path(const std::u16string& name) const { return narrow(base_ + name); }
    // Answers for files and directories alike; a failed attribute query of whatever cause counts
    // as absent.
    bool exists(const std::u16string& name) const {
        return GetFileAttributesA(path(name).c_str()) != INVALID_FILE_ATTRIBUTES;
    }
    // An existing file of that name is truncated. A failed ASSERT here leaves only this helper, so
    // the calling test carries on with the failure recorded.
    void make_file(const std::u16string& name) {
        HANDLE h = CreateFileA(path(name).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
        ASSERT_NE(h, INVALID_HANDLE_VALUE);
        CloseHandle(h);
    }

    std::u16string base_;
    std::unique_ptr<win9x_dir> dir_;
    // Static because googletest builds a new fixture object for each test; a plain member would
    // restart at 0 and the directory names would repeat.
    static int counter_;
};
int Win9xDir::counter_ = 0;

// With true the result follows the installed layer, so the same call gives a different class once
// LayerNT is in place. With false it is the 9x class even under the NT layer.
TEST_F(Win9xDir, NarrowLayerChoosesTheFamilyDirectory) {
    std::unique_ptr<win32_dir> root(make_family_root_dir(true));
    EXPECT_NE(dynamic_cast<win9x_dir*>(root.get()), nullptr);
    Windows::InitLayer(new Windows::LayerNT);
    root.reset(make_family_root_dir(true));
    EXPECT_NE(dynamic_cast<winnt_dir*>(root.get()), nullptr);
    root.reset(make_family_root_dir(false));
    EXPECT_NE(dynamic_cast<win9x_dir*>(root.get()), nullptr);
}

TEST_F(Win9xDir, CreateListAndDelete) {
    dir_->create_dir(u"folder", nullptr);
    ASSERT_TRUE(dir_->ok()) << std::hex << dir_->last_error().Code();
    std::unique_ptr<rio_file> f(dir_->create_file(u"a long file name.text", false, nullptr));
    ASSERT_TRUE(f) << std::hex << dir_->last_error().Code();
    uint32_t done = 0;
    f->write("abcd", 4, &done);
    // The file is closed before the listing so that its directory entry carries the final size,
    // and so that no open handle stands in the way of the later move.
    f.reset();

    // Holds copies of the strings, so an entry stays valid after the iterator moves on. A null
    // short name is stored as an empty string.
    struct Entry {
        std::u16string name, short_name;
        uint32_t kind;
        uint64_t size;
    };
    std::vector<Entry> seen;
    std::unique_ptr<i_dir::iterator> it(dir_->iterate_all());
    ASSERT_TRUE(it);
    for (; it->ok(); it->next())
        seen.push_back({it->name(), it->short_name() ? it->short_name() : u"", it->kind(), it->size()});
    // The loop stops on an error just as it does at the end; this code tells a complete listing
    // from one that broke off.
    EXPECT_EQ(it->last_error().Code(), Common::kErrorEndOfFile);
    // The system promises no order of enumeration. Sorted by name, the file comes first and
    // "folder" second, which the indexes below rely on.
    std::sort(seen.begin(), seen.end(), [](const Entry& a, const Entry& b) { return a.name < b.name; });
    // Exactly two entries also shows that "." and ".." are not reported.
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].name, u"a long file name.text");
    EXPECT_EQ(seen[0].kind, uint32_t(kKindFile));
    EXPECT_EQ(seen[0].size, 4u);
    EXPECT_EQ(seen[1].name, u"folder");
    EXPECT_EQ(seen[1].kind, uint32_t(kKindDirectory));

    // The short name is the one the system gives the long name.
    char short_path[MAX_PATH] = {};
    // The call returns a whole path, so only the part after the last backslash is compared with
    // the entry's short name.
    ASSERT_NE(GetShortPathNameA(path(u"a long file name.text").c_str(), short_path, MAX_PATH), 0u);
    std::string expected_short = short_path;
    expected_short = expected_short.substr(expected_short.rfind('\\') + 1);
    EXPECT_EQ(narrow(seen[0].short_name), expected_short);

    // Identifiers carry the narrow name and find the entry again.
    it.reset(dir_->iterate_name(u"folder"));
    ASSERT_TRUE(it);
    std::unique_ptr<file_identifier> id(it->identifier());
    auto* named = dynamic_cast<the_identifier*>(id.get());
    ASSERT_TRUE(named && named->data());
    EXPECT_STREQ(static_cast<const char*>(named->data()), "folder");
    std::unique_ptr<i_dir::iterator> again(dir_->iterate_identifier(id.get()));
    ASSERT_TRUE(again) << std::hex << dir_->last_error().Code();
    EXPECT_EQ(std::u16string(again->name()), u"folder");
    // The last argument counts the bytes of the narrow name with its terminator: 6 + 1 for FOLDER,
    // 3 + 1 for zzz. The comparisons below show that case is ignored and that a name sorting
    // earlier gives -1.
    the_identifier upper(u"FOLDER", "FOLDER", 7), other(u"zzz", "zzz", 4);
    EXPECT_EQ(dir_->compare_names(id.get(), &upper), 0);
    EXPECT_EQ(dir_->compare_names(id.get(), &other), -1);

    dir_->move(u"a long file name.text", u"moved.txt");
    ASSERT_TRUE(dir_->ok());
    EXPECT_TRUE(exists(u"moved.txt"));
    dir_->set_attributes(u"moved.txt", FILE_ATTRIBUTE_READONLY);
    ASSERT_TRUE(dir_->ok());
    EXPECT_TRUE(GetFileAttributesA(path(u"moved.txt").c_str()) & FILE_ATTRIBUTE_READONLY);
    // Windows refuses to delete a read-only file, so the attribute has to be cleared first.
    dir_->set_attributes(u"moved.txt", FILE_ATTRIBUTE_NORMAL);
    dir_->delete_file(u"moved.txt");
    ASSERT_TRUE(dir_->ok());
    dir_->remove_dir(u"folder");
    ASSERT_TRUE(dir_->ok());
    EXPECT_FALSE(exists(u"moved.txt"));
    EXPECT_FALSE(exists(u"folder"));

    // An empty directory ends at once, as on the NT family.
    it.reset(dir_->iterate_all());
    // An empty listing still yields an iterator, one already at its end. A lookup by name that
    // finds nothing yields null instead, with the same end-of-file code on the directory.
    ASSERT_TRUE(it);
    EXPECT_EQ(it->last_error().Code(), Common::kErrorEndOfFile);
}

TEST_F(Win9xDir, FailuresNameTheNarrowFunctionAndPath) {
    dir_->delete_file(u"missing.txt");
    EXPECT_EQ(dir_->last_error().Code(), Common::kErrorNotFound);
    EXPECT_STREQ(dir_->last_error().GetTextA("function"), "DeleteFileA");
    // The error carries the full narrow path, not the relative name passed in.
    EXPECT_EQ(std::string(dir_->last_error().GetTextA("filename")), path(u"missing.txt"));
    EXPECT_STREQ(dir_->last_error().ParameterNames(), "function,filename");

    std::unique_ptr<i_file> f(dir_->open_file(u"missing.txt", false));
    EXPECT_FALSE(f);
    EXPECT_STREQ(dir_->last_error().GetTextA("function"), "OpenFileA");

    std::unique_ptr<i_dir::iterator> it(dir_->iterate_name(u"missing.txt"));
    EXPECT_FALSE(it);
    EXPECT_EQ(dir_->last_error().Code(), Common::kErrorEndOfFile);

    dir_->create_dir(u"dup", nullptr);
    // The first call creates the folder; the second one meets it and produces the error checked
    // here.
    dir_->create_dir(u"dup", nullptr);
    EXPECT_EQ(dir_->last_error().Code(), Common::kErrorAlreadyExists);
    EXPECT_STREQ(dir_->last_error().GetTextA("function"), "CreateDirectoryA");
}

TEST_F(Win9xDir, PathsTheAnsiCodePageCannotHoldAreInvalid) {
    // Longer than 260 bytes: invalid here, fine on the NT family.
    std::u16string deep(250, u'd');
    dir_->create_dir(deep.c_str(), nullptr);
    EXPECT_EQ(dir_->last_error().Code(), Common::kErrorCreateFailed);
    // A cause of 0 means no system error lies behind the failure: the path was turned down by the
    // directory class itself.
    EXPECT_EQ(dir_->last_error().GetCause().Code(), 0u);
    winnt_dir nt(base_);
    nt.create_dir(deep.c_str(), nullptr);
    EXPECT_TRUE(nt.ok());

    // A character without an ANSI form.
    const char16_t foreign[] = {u'x', 0x4E2D, 0};
    dir_->create_dir(foreign, nullptr);
    EXPECT_EQ(dir_->last_error().Code(), Common::kErrorCreateFailed);
    dir_->delete_file(foreign);
    EXPECT_EQ(dir_->last_error().Code(), Common::kErrorDeleteFailed);
    std::unique_ptr<i_dir::iterator> it(dir_->iterate_name(foreign));
    EXPECT_FALSE(it);
    EXPECT_EQ(dir_->last_error().Code(), Common::kErrorOpenFailed);
}

TEST_F(Win9xDir, CapabilitiesTheFamilyLacks) {
    make_file(u"f.txt");
    dir_->create_hard_link(u"link.txt", u"f.txt");
    EXPECT_EQ(dir_->last_error().Code(), Common::kErrorNotSupported);
    dir_->create_junction(u"j", u"f.txt", 0, 0);
    EXPECT_EQ(dir_->last_error().Code(), Common::kErrorNotSupported);
    dir_->set_security(u"f.txt", nullptr);
    EXPECT_EQ(dir_->last_error().Code(), Common::kErrorNotSupported);
    for (uint32_t tag : {uint32_t(kControlEncrypt), uint32_t(kControlBackup),
                         uint32_t(kControlSetEntryTimes), uint32_t(kControlSetShortName)}) {
        // Only the tag is filled in, which is enough because these requests are refused by their
        // tag.
        control_request r = {tag};
        dir_->control(&r);
        EXPECT_EQ(dir_->last_error().Code(), Common::kErrorNotSupported) << std::hex << tag;
    }
    // A security source is not even asked.
    security_source refusing = {0, nullptr, nullptr, nullptr};
    dir_->create_dir(u"secured", &refusing);
    // Unlike `set_security` above, creation with a security source succeeds and ignores the
    // source. It also shows that a successful call clears the error left by the previous one.
    EXPECT_TRUE(dir_->ok());
    EXPECT_TRUE(exists(u"secured"));
}

TEST_F(Win9xDir, HandlesNeverShareDeletion) {
    make_file(u"held.txt");
    // Delete sharing is asked for on purpose. The sharing violation below proves the flag was
    // dropped before the file was opened.
    HANDLE h = dir_->create_handle(u"held.txt", nullptr, GENERIC_READ,
                                   FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                   OPEN_EXISTING, 0);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    EXPECT_FALSE(DeleteFileA(path(u"held.txt").c_str()));
    // Read before `CloseHandle`, which could overwrite the thread's last error.
    EXPECT_EQ(GetLastError(), DWORD(ERROR_SHARING_VIOLATION));
    CloseHandle(h);
    // With the handle closed the same deletion works, so the handle was the only obstacle.
    EXPECT_TRUE(DeleteFileA(path(u"held.txt").c_str()));
}

TEST_F(Win9xDir, VolumeFacts) {
    char expected_fs[64] = {};
    DWORD longest = 0, flags = 0;
    // The system's answer for C: is the reference, so the temporary directory is expected to lie
    // on that drive.
    ASSERT_TRUE(GetVolumeInformationA("C:\\", nullptr, 0, nullptr, &longest, &flags, expected_fs, 64));
    // The name starts as "?" so that a request that reports success without filling it in cannot
    // pass the comparison.
    file_system_name_request r = {kControlFileSystemName, {u'?'}};
    dir_->control(&r);
    ASSERT_TRUE(dir_->ok()) << std::hex << dir_->last_error().Code();
    EXPECT_EQ(narrow(r.name), expected_fs);
    EXPECT_EQ(dir_->volume_kind(), uint32_t(kKindFixedDrive));
    uint64_t total = 0, free = 0, available = 0;
    dir_->free_space(&total, &free, &available);
    EXPECT_TRUE(dir_->ok());
    EXPECT_GT(total, 0u);
    EXPECT_GE(total, free);
    EXPECT_GT(dir_->sector_size(), 0u);
    wchar_t program[MAX_PATH] = {}, expected_program[MAX_PATH] = {};
    GetModuleFileNameW(nullptr, expected_program, MAX_PATH);
    dir_->program_path(program, MAX_PATH);
    EXPECT_STREQ(program, expected_program);
}

// A missing key reads as an empty string. The file name has no path, so the system looks for it in
// the Windows directory.
std::string wininit_value(const char* key) {
    char value[MAX_PATH] = {};
    GetPrivateProfileStringA("rename", key, "", value, sizeof(value), "wininit.ini");
    return value;
}

TEST_F(Win9xDir, RestartRenamesGoToWininit) {
    make_file(u"old.dll");
    make_file(u"second.dll");
    char short_old[MAX_PATH] = {}, short_second[MAX_PATH] = {};
    GetShortPathNameA(path(u"old.dll").c_str(), short_old, MAX_PATH);
    GetShortPathNameA(path(u"second.dll").c_str(), short_second, MAX_PATH);

    // A null target asks for deletion at restart, which is stored as the key NUL with the short
    // source path as its value.
    pending_rename_request deletion = {kControlPendingRename, u"old.dll", nullptr};
    dir_->control(&deletion);
    ASSERT_TRUE(dir_->ok()) << std::hex << dir_->last_error().Code();
    EXPECT_EQ(wininit_value("NUL"), short_old);
    // A second deletion writes the same key again and replaces the line.
    pending_rename_request second = {kControlPendingRename, u"second.dll", nullptr};
    dir_->control(&second);
    ASSERT_TRUE(dir_->ok());
    EXPECT_EQ(wininit_value("NUL"), short_second);

    // A rename: target=source, both short; a target that does not exist has
    // no short name yet.
    make_file(u"new.dll");
    char short_new[MAX_PATH] = {};
    GetShortPathNameA(path(u"new.dll").c_str(), short_new, MAX_PATH);
    // The target is the key and the source the value. Requests are only recorded, so `old.dll` is
    // still on disk after its queued deletion and can be named again here.
    pending_rename_request rename = {kControlPendingRename, u"old.dll", u"new.dll"};
    dir_->control(&rename);
    ASSERT_TRUE(dir_->ok());
    EXPECT_EQ(wininit_value(short_new), short_old);
    pending_rename_request absent = {kControlPendingRename, u"old.dll", u"absent.dll"};
    dir_->control(&absent);
    EXPECT_STREQ(dir_->last_error().GetTextA("function"), "GetShortPathNameA");
    // The path in the error is the target's, which shows that looking up the target's short name
    // was the step that failed.
    EXPECT_EQ(std::string(dir_->last_error().GetTextA("filename")), path(u"absent.dll"));

    // A network path is refused for a restart rename, again with no system error as the cause.
    pending_rename_request remote = {kControlPendingRename, u"\\\\server\\share\\x.dll", nullptr};
    dir_->control(&remote);
    EXPECT_EQ(dir_->last_error().Code(), Common::kErrorRenameFailed);
    EXPECT_EQ(dir_->last_error().GetCause().Code(), 0u);
}

TEST_F(Win9xDir, SelfAndRootIterators) {
    std::unique_ptr<i_dir::iterator> it(dir_->iterate_self());
    ASSERT_TRUE(it) << std::hex << dir_->last_error().Code();
    // The trailing backslash has to go first, or the search for the last one would leave an empty
    // name. `C:\Temp\wzt-9x-1234-0\` gives `wzt-9x-1234-0`.
    std::u16string own = base_.substr(0, base_.size() - 1);
    EXPECT_EQ(std::u16string(it->name()), own.substr(own.rfind(u'\\') + 1));
    EXPECT_EQ(it->kind(), uint32_t(kKindDirectory));

    // A directory built with no path stands above the drives: its entries are drive names such as
    // "C:", without a backslash, and its own kind is all drives.
    win9x_dir root{std::u16string()};
    it.reset(root.iterate_all());
    ASSERT_TRUE(it);
    bool c_seen = false;
    for (; it->ok(); it->next()) c_seen |= std::u16string(it->name()) == u"C:";
    EXPECT_TRUE(c_seen);
    it.reset(root.iterate_self());
    ASSERT_TRUE(it);
    EXPECT_EQ(it->kind(), uint32_t(kKindAllDrives));

    std::unique_ptr<i_dir> temp(dir_->open_special_dir(kKindTemporary));
    ASSERT_TRUE(temp);
    // A special directory opened through a 9x directory is of the 9x class too, so work continued
    // from it keeps to the narrow calls.
    EXPECT_NE(dynamic_cast<win9x_dir*>(temp.get()), nullptr);
}

}  // namespace
