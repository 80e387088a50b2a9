// The shell namespace directory and its change notification under Wine,
// with the shell's own functions as the oracle.
#include <gtest/gtest.h>

#include <windows.h>
#include <shlobj.h>

#include <memory>
#include <string>
#include <vector>

#include "file/change_watcher.h"
#include "file/nt_dir.h"
#include "file/shell_dir.h"
#include "file/shell_iterator.h"
#include "file/win9x_dir.h"
#include "support/catalog_fixture.h"
#include "windows/layer.h"
#include "file/wide_text_win32.h"

// These two give the tests a view of the watch bookkeeping: the window message a directory's watch
// uses, and the number of live registrations in the process.
UINT shell_watch_message(const win32_shell_dir& dir);
size_t shell_watch_registration_count();

namespace {

// Returns the temporary folder with a closing backslash in any case, so that callers can append a
// name directly.
std::u16string temp_folder() {
    wchar_t temp[MAX_PATH];
    GetTempPathW(MAX_PATH, temp);
    std::u16string t = U(temp);
    if (t.back() != u'\\') t += u'\\';
    return t;
}

// Gives each test the desktop directory and an empty folder of its own on disk. The setup order
// matters: the entry points and COM have to be ready, and the root directory factory set, before a
// test opens file-system folders through the desktop.
class ShellDir : public ::testing::Test {
protected:
    void SetUp() override {
        Testing::EnsureProductCatalog();
        Windows::ResolveEntryPoints();
        CoInitialize(nullptr);
        // The file-system folders are reached through the family directory.
        set_root_dir_factory(make_family_root_dir);
        desktop_ = desktop_shell_dir();
        ASSERT_NE(desktop_, nullptr);
        base_ = temp_folder() + u"wzt-shell-" + U(std::to_wstring(GetCurrentProcessId()).c_str()) +
                u"-" + U(std::to_wstring(counter_++).c_str());
        ASSERT_TRUE(CreateDirectoryW(W(base_), nullptr));
    }
    // RemoveDirectoryW takes only empty folders, so the possible children go before base_. Calls
    // for items that a test never made fail, and that is ignored.
    void TearDown() override {
        RemoveDirectoryW(W(base_ + u"\\sub"));
        RemoveDirectoryW(W(base_ + u"\\renamed"));
        DeleteFileW(W(base_ + u"\\made.txt"));
        RemoveDirectoryW(W(base_));
        CoUninitialize();
    }
    // Borrowed from desktop_shell_dir(); the fixture does not delete it.
    win32_shell_dir* desktop_ = nullptr;
    std::u16string base_;
    // Static because gtest builds a new fixture object for each test; a plain member would start
    // at 0 again and repeat the folder name.
    static int counter_;
};
int ShellDir::counter_ = 0;

// The expected value for the folder tests, asked directly from the shell. The closing backslash is
// added because path_text() ends with one. A failing query gives an empty string.
std::u16string folder_path(int csidl) {
    wchar_t path[MAX_PATH] = {};
    if (FAILED(SHGetFolderPathW(nullptr, csidl, nullptr, 0, path))) return u"";
    std::u16string text = U(path);
    if (!text.empty() && text.back() != u'\\') text += u'\\';
    return text;
}

TEST_F(ShellDir, FaultsInsideShellCallsFailTheCall) {
    // A normal result passes through unchanged, including success codes other than S_OK.
    EXPECT_EQ(shell_call([] { return HRESULT(S_FALSE); }), S_FALSE);
    const HRESULT raised = shell_call([]() -> HRESULT {
        RaiseException(0xE0001234, 0, 0, nullptr);
        return S_OK;
    });
    // The exception code itself becomes the result. Its top bit is set, so it also counts as a
    // failure for the FAILED macro.
    EXPECT_EQ(uint32_t(raised), 0xE0001234u);
    // Pointing to volatile keeps the compiler from dropping the write that has to fault.
    volatile int* nowhere = nullptr;
    const HRESULT faulted = shell_call([&]() -> HRESULT {
        *nowhere = 1;
        return S_OK;
    });
    EXPECT_EQ(uint32_t(faulted), 0xC0000005u);
    // The thread goes on normally afterwards.
    EXPECT_EQ(shell_call([] { return HRESULT(E_NOTIMPL); }), E_NOTIMPL);
}

TEST_F(ShellDir, DesktopDotAndDotDot) {
    std::unique_ptr<i_dir> same(desktop_->open_dir(u"."));
    ASSERT_TRUE(same);
    // relation() answers 0 for the same folder, 1 when the argument lies inside this one, and 2
    // otherwise.
    EXPECT_EQ(desktop_->relation(same.get()), 0);
    // The desktop is the top of the namespace, so its parent is the desktop again.
    std::unique_ptr<i_dir> up(desktop_->open_dir(u".."));
    ASSERT_TRUE(up);
    EXPECT_EQ(desktop_->relation(up.get()), 0);
    EXPECT_TRUE(desktop_->is_system_dir());
    std::unique_ptr<i_dir::iterator> self(desktop_->iterate_self());
    ASSERT_TRUE(self);
    EXPECT_NE(self->display_name(), nullptr);
}

TEST_F(ShellDir, MyComputerListsTheDrives) {
    std::unique_ptr<i_dir> computer(desktop_->open_special_dir(kKindAllDrives));
    ASSERT_TRUE(computer) << std::hex << desktop_->last_error().Code();
    // This folder exists in the shell but has no file path, hence the empty text. It also cannot
    // be opened as itself and reports zero for all space figures.
    EXPECT_EQ(std::u16string(computer->path_text()), u"");
    std::unique_ptr<i_dir> self(computer->open_self());
    EXPECT_FALSE(self);
    EXPECT_EQ(computer->volume_kind(), uint32_t(kKindUnknownDrive));
    // Nonzero start values show that free_space() writes all three results.
    uint64_t total = 1, free = 1, available = 1;
    computer->free_space(&total, &free, &available);
    EXPECT_EQ(total + free + available, 0u);
    EXPECT_EQ(desktop_->relation(computer.get()), 1);
    EXPECT_EQ(computer->relation(desktop_), 2);

    std::unique_ptr<i_dir::iterator> it(computer->iterate_all());
    ASSERT_TRUE(it) << std::hex << computer->last_error().Code();
    bool c_seen = false;
    for (; it->ok(); it->next()) {
        const std::u16string name = it->name();
        // Names carry the backslash here, as the shell's drive items do.
        if (name == u"C:\\") {
            c_seen = true;
            EXPECT_EQ(it->kind(), uint32_t(kKindFixedDrive));
            std::unique_ptr<i_dir> drive(computer->open_dir(it.get()));
            ASSERT_TRUE(drive);
            EXPECT_EQ(std::u16string(drive->path_text()), u"C:\\");
            // The drive counts as inside although the outer directory has an empty path text.
            EXPECT_EQ(computer->relation(drive.get()), 1);
            EXPECT_EQ(drive->volume_kind(), uint32_t(kKindFixedDrive));
        }
    }
    // The loop stops on any error, so this check tells a normal end of the list from a listing
    // that broke off.
    EXPECT_EQ(it->last_error().Code(), Common::kErrorEndOfFile);
    EXPECT_TRUE(c_seen);
}

TEST_F(ShellDir, ProfileFoldersAreTheShellsFolders) {
    // The desktop entry is compared with the folder on disk, CSIDL_DESKTOPDIRECTORY, because the
    // virtual desktop has no path to compare.
    struct Case {
        uint32_t kind;
        int csidl;
    } cases[] = {{kKindAppData, CSIDL_APPDATA},
                 {kKindLocalAppData, CSIDL_LOCAL_APPDATA},
                 {kKindCommonAppData, CSIDL_COMMON_APPDATA},
                 {kKindDesktop, CSIDL_DESKTOPDIRECTORY}};
    for (const Case& c : cases) {
        std::unique_ptr<i_dir> folder(desktop_->open_special_dir(c.kind));
        ASSERT_TRUE(folder) << c.kind << " " << std::hex << desktop_->last_error().Code();
        EXPECT_EQ(std::u16string(folder->path_text()), folder_path(c.csidl)) << c.kind;
    }
    // The Win32 directories find the same folders through the shell.
    winnt_dir c_root(u"C:\\");
    for (const Case& c : cases) {
        if (c.kind == kKindDesktop) continue;
        std::unique_ptr<i_dir> folder(c_root.open_special_dir(c.kind));
        ASSERT_TRUE(folder) << c.kind << " " << std::hex << c_root.last_error().Code();
        EXPECT_EQ(std::u16string(folder->path_text()), folder_path(c.csidl)) << c.kind;
    }
    std::unique_ptr<i_dir> documents(desktop_->open_special_dir(kKindDocuments));
    ASSERT_TRUE(documents) << std::hex << desktop_->last_error().Code();
    // A kind that is not known gives null and an error, which stays on the directory that was
    // asked.
    EXPECT_EQ(desktop_->open_special_dir(12345), nullptr);
    EXPECT_EQ(desktop_->last_error().Code(), Common::kErrorNotSupported);
}

TEST_F(ShellDir, FileSystemFoldersByName) {
    CreateDirectoryW(W(base_ + u"\\sub"), nullptr);
    std::unique_ptr<i_dir> folder(desktop_->open_dir(base_.c_str()));
    ASSERT_TRUE(folder) << std::hex << desktop_->last_error().Code();
    // The name was given without a closing backslash, and the directory adds it.
    EXPECT_EQ(std::u16string(folder->path_text()), base_ + u"\\");
    std::unique_ptr<i_dir> sub(folder->open_dir(u"sub"));
    ASSERT_TRUE(sub) << std::hex << folder->last_error().Code();
    EXPECT_EQ(std::u16string(sub->path_text()), base_ + u"\\sub\\");
    EXPECT_EQ(folder->relation(sub.get()), 1);
    std::unique_ptr<i_dir> parent(sub->open_dir(u".."));
    ASSERT_TRUE(parent);
    EXPECT_EQ(sub->relation(parent.get()), 2);
    // Two separate objects for the same folder compare as equal.
    EXPECT_EQ(parent->relation(folder.get()), 0);
    std::unique_ptr<i_dir::iterator> it(folder->iterate_all());
    ASSERT_TRUE(it);
    std::vector<std::u16string> names;
    for (; it->ok(); it->next()) names.push_back(it->name());
    // The listing holds real entries, without the dot and double-dot names.
    EXPECT_EQ(names, std::vector<std::u16string>{u"sub"});
    std::unique_ptr<i_dir> self(folder->open_self());
    ASSERT_TRUE(self);
    EXPECT_EQ(std::u16string(self->path_text()), base_ + u"\\");
    // Shell directories open folders, not files, so this is refused whether or not the file
    // exists.
    EXPECT_EQ(folder->open_file(u"x", false), nullptr);
    EXPECT_EQ(folder->last_error().Code(), Common::kErrorNotSupported);
}

// Counts notices; signals an event on each.
class counting_subscriber : public change_subscriber {
public:
    // An auto-reset event: a successful wait() uses up the signal, so the next wait() needs a new
    // notice.
    counting_subscriber() : event_(CreateEventW(nullptr, FALSE, FALSE, nullptr)) {}
    // The order matters. The path is stored and the watch armed again before the event is set, so
    // a test that wakes from wait() sees the new entry and can cause the next change at once.
    void notify(i_dir* dir) override {
        const char16_t* text = dir->path_text();
        paths.push_back(text ? text : u"");
        dir->rearm_watch();
        SetEvent(event_);
    }
    // The limit of 20 seconds turns a lost notice into a failed check instead of a hanging test.
    bool wait() { return WaitForSingleObject(event_, 20000) == WAIT_OBJECT_0; }
    std::vector<std::u16string> paths;

protected:
    // Protected, so an object has to come from new and end through release(); a local variable or
    // a plain delete does not compile.
    ~counting_subscriber() override { CloseHandle(event_); }

private:
    HANDLE event_;
};

// Tells the shell of a change as a program that made it does, with the
// items' lists.
void notify_shell(LONG event, const std::u16string& first, const std::u16string& second = u"") {
    PIDLIST_ABSOLUTE a = ILCreateFromPathW(W(first));
    PIDLIST_ABSOLUTE b = second.empty() ? nullptr : ILCreateFromPathW(W(second));
    ASSERT_NE(a, nullptr);
    // The flush flag holds the call until the event has been delivered, so the lists can be freed
    // right after it.
    SHChangeNotify(event, SHCNF_IDLIST | SHCNF_FLUSH, a, b);
    ILFree(a);
    if (b) ILFree(b);
}

// Wine tells a registration that is not recursive only of changes of the
// registered item itself (Windows also of the items inside it), so the
// watched folder here is the one created, renamed and deleted, and the
// notices name its parent, as the events ask.
TEST_F(ShellDir, WatchedFolderSeesCreateRenameAndDelete) {
    const std::u16string sub = base_ + u"\\sub";
    const std::u16string renamed = base_ + u"\\renamed";
    ASSERT_TRUE(CreateDirectoryW(W(sub), nullptr));
    std::unique_ptr<i_dir> folder(desktop_->open_dir(sub.c_str()));
    ASSERT_TRUE(folder);
    // A raw pointer, since its lifetime ends with release() at the bottom of the test.
    auto* subscriber = new counting_subscriber;
    folder->watch(subscriber);
    ASSERT_TRUE(folder->ok()) << std::hex << folder->last_error().Code();
    const std::u16string parent = base_ + u"\\";

    // An update of the folder itself names the folder.
    notify_shell(SHCNE_UPDATEDIR, sub);
    ASSERT_TRUE(subscriber->wait());
    ASSERT_EQ(subscriber->paths.size(), 1u);
    EXPECT_EQ(subscriber->paths[0], sub + u"\\");

    // Made, renamed, removed: each names the folder it happened in.
    notify_shell(SHCNE_MKDIR, sub);
    ASSERT_TRUE(subscriber->wait());
    ASSERT_EQ(subscriber->paths.size(), 2u);
    EXPECT_EQ(subscriber->paths[1], parent);

    // Taken while the folder exists, because the same list is needed again for the removal event,
    // when the folder is gone.
    PIDLIST_ABSOLUTE before = ILCreateFromPathW(W(sub));
    ASSERT_TRUE(MoveFileW(W(sub), W(renamed)));
    PIDLIST_ABSOLUTE after = ILCreateFromPathW(W(renamed));
    SHChangeNotify(SHCNE_RENAMEFOLDER, SHCNF_IDLIST | SHCNF_FLUSH, before, after);
    ASSERT_TRUE(subscriber->wait());
    ASSERT_EQ(subscriber->paths.size(), 3u);
    EXPECT_EQ(subscriber->paths[2], parent);
    // Moved back so that the watched path exists again for the removal step.
    ASSERT_TRUE(MoveFileW(W(renamed), W(sub)));

    ASSERT_TRUE(RemoveDirectoryW(W(sub)));
    SHChangeNotify(SHCNE_RMDIR, SHCNF_IDLIST | SHCNF_FLUSH, before, nullptr);
    ASSERT_TRUE(subscriber->wait());
    ASSERT_EQ(subscriber->paths.size(), 4u);
    EXPECT_EQ(subscriber->paths[3], parent);
    ILFree(before);
    ILFree(after);

    // An attribute change names no folder.
    ASSERT_TRUE(CreateDirectoryW(W(sub), nullptr));
    notify_shell(SHCNE_ATTRIBUTES, sub);
    // Serves as a marker behind the attribute event. Had that event caused a notice, there would
    // be a sixth entry or the fifth would name another folder.
    notify_shell(SHCNE_UPDATEDIR, sub);
    ASSERT_TRUE(subscriber->wait());
    ASSERT_EQ(subscriber->paths.size(), 5u);
    EXPECT_EQ(subscriber->paths[4], sub + u"\\");

    // The watch ends before the test gives up the subscriber, so no notice can arrive during the
    // release.
    folder->watch(nullptr);
    EXPECT_TRUE(folder->ok());
    subscriber->release();
}

// A registration belongs to a subscriber, not to a directory. Two directories with one subscriber
// share it, and it goes away when the last directory using it stops watching.
TEST_F(ShellDir, SubscribersShareRegistrations) {
    // The count covers the whole process, so the checks below are relative to this value.
    const size_t before = shell_watch_registration_count();
    CreateDirectoryW(W(base_ + u"\\sub"), nullptr);
    std::unique_ptr<i_dir> a(desktop_->open_dir(base_.c_str()));
    std::unique_ptr<i_dir> b(desktop_->open_dir((base_ + u"\\sub").c_str()));
    ASSERT_TRUE(a && b);
    auto* first = new counting_subscriber;
    auto* second = new counting_subscriber;
    a->watch(first);
    b->watch(first);
    auto* sa = static_cast<win32_shell_dir*>(a.get());
    auto* sb = static_cast<win32_shell_dir*>(b.get());
    EXPECT_NE(shell_watch_message(*sa), 0u);
    EXPECT_EQ(shell_watch_message(*sa), shell_watch_message(*sb));
    // The window message is shared, but each of the two directories keeps its own notification
    // handle.
    EXPECT_NE(sa->notify_handle_, sb->notify_handle_);
    EXPECT_EQ(shell_watch_registration_count(), before + 1);
    const UINT shared = shell_watch_message(*sa);
    b->watch(second);
    // Changing the subscriber moves b to a new registration, while a keeps the old one alive:
    // before + 2.
    EXPECT_NE(shell_watch_message(*sb), shared);
    EXPECT_EQ(shell_watch_registration_count(), before + 2);
    // Destroying a directory ends its watch just as watch(nullptr) does.
    a.reset();
    EXPECT_EQ(shell_watch_registration_count(), before + 1);
    b->watch(nullptr);
    EXPECT_EQ(shell_watch_registration_count(), before);
    first->release();
    second->release();
}

}  // namespace
