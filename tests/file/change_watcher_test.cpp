// The change-notification watcher under Wine.
#include <gtest/gtest.h>

#include <windows.h>

#include <memory>
#include <string>
#include <vector>

#include "file/change_watcher.h"
#include "file/dir_tree.h"
#include "file/nt_dir.h"
#include "support/catalog_fixture.h"
#include "file/wide_text_win32.h"

namespace {

// Counts its notifications and signals an event for each.
class counting_subscriber : public change_subscriber {
public:
    counting_subscriber() { event = CreateEventW(nullptr, FALSE, FALSE, nullptr); }
    void notify(i_dir* dir) override {
        ++calls;
        last_path = dir && dir->path_text() ? dir->path_text() : u"";
        if (on_notify) on_notify(dir);
        SetEvent(event);
    }
    bool wait(DWORD ms) { return WaitForSingleObject(event, ms) == WAIT_OBJECT_0; }

    HANDLE event;
    volatile long calls = 0;
    std::u16string last_path;
    void (*on_notify)(i_dir*) = nullptr;

protected:
    ~counting_subscriber() override { CloseHandle(event); }
};

void touch(const std::u16string& path) {
    HANDLE h = CreateFileW(W(path), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    CloseHandle(h);
}

class ChangeWatcher : public ::testing::Test {
protected:
    void SetUp() override {
        Testing::EnsureProductCatalog();
        wchar_t temp[MAX_PATH];
        GetTempPathW(MAX_PATH, temp);
        base_ = std::u16string(U(temp)) + u"wzt-watch-" +
                U(std::to_wstring(GetCurrentProcessId()).c_str()) + u"\\";
        CreateDirectoryW(W(base_), nullptr);
    }
    void TearDown() override {
        winnt_dir top(base_);
        remove_tree(&top, false);
    }
    std::u16string base_;
};

// Generous bounds: they only keep a broken watcher from hanging the test.
constexpr DWORD kGuardMs = 30000;

// Waits until the last subscription has ended; a notification still running
// on the watcher's thread ends it when it returns.
void WaitUntilNoWatches() {
    const ULONGLONG until = GetTickCount64() + kGuardMs;
    while (change_watch_used_count() != 0 && GetTickCount64() < until) Sleep(1);
}

TEST_F(ChangeWatcher, SubscribeNotifyRearmAndUnsubscribe) {
    auto* subscriber = new counting_subscriber;
    {
        winnt_dir d(base_);
        d.watch(subscriber);
        ASSERT_TRUE(d.ok());
        EXPECT_EQ(d.watch_number(), 1u);
        EXPECT_EQ(change_watch_used_count(), 1u);
        EXPECT_EQ(change_watch_thread_count(), 1u);

        touch(base_ + u"one.txt");
        ASSERT_TRUE(subscriber->wait(kGuardMs));
        EXPECT_EQ(subscriber->calls, 1);
        EXPECT_EQ(subscriber->last_path, base_);

        // Not re-armed: a further change is not reported.
        touch(base_ + u"two.txt");
        EXPECT_FALSE(subscriber->wait(500));
        EXPECT_EQ(subscriber->calls, 1);

        d.rearm_watch();
        touch(base_ + u"three.txt");
        ASSERT_TRUE(subscriber->wait(kGuardMs));
        EXPECT_GE(subscriber->calls, 2);

        // The fresh object the watcher destroyed did not end the subscription.
        EXPECT_EQ(change_watch_used_count(), 1u);
        d.watch(nullptr);
        EXPECT_TRUE(d.ok());
        EXPECT_EQ(d.watch_number(), 0u);
    }
    // The last subscription ended (once a notification still running on it
    // has ended): every block and thread is gone.
    WaitUntilNoWatches();
    EXPECT_EQ(change_watch_used_count(), 0u);
    EXPECT_EQ(change_watch_block_count(), 0u);
    subscriber->release();
}

// Tells whether it was destroyed.
class tracked_subscriber : public change_subscriber {
public:
    explicit tracked_subscriber(bool* gone) : gone_(gone) {}
    void notify(i_dir*) override {}

protected:
    ~tracked_subscriber() override { *gone_ = true; }

private:
    bool* gone_;
};

TEST_F(ChangeWatcher, ReplacingTheSubscriberKeepsTheNumber) {
    bool first_gone = false, second_gone = false;
    auto* first = new tracked_subscriber(&first_gone);
    auto* second = new tracked_subscriber(&second_gone);
    {
        winnt_dir d(base_);
        d.watch(first);
        const uint32_t number = d.watch_number();
        ASSERT_NE(number, 0u);
        first->release();
        EXPECT_FALSE(first_gone);   // the registry holds it
        d.watch(second);
        EXPECT_TRUE(d.ok());
        EXPECT_EQ(d.watch_number(), number);
        EXPECT_TRUE(first_gone);    // released when replaced
        second->release();
        EXPECT_FALSE(second_gone);
    }
    EXPECT_TRUE(second_gone);
    EXPECT_EQ(change_watch_block_count(), 0u);
}

TEST_F(ChangeWatcher, DestroyingTheDirectoryEndsItsSubscription) {
    auto* subscriber = new counting_subscriber;
    {
        winnt_dir d(base_);
        d.watch(subscriber);
        ASSERT_TRUE(d.ok());
        EXPECT_EQ(change_watch_used_count(), 1u);
    }
    EXPECT_EQ(change_watch_used_count(), 0u);
    EXPECT_EQ(change_watch_block_count(), 0u);
    subscriber->release();
}

TEST_F(ChangeWatcher, TheRootOfAllDrivesCannotBeWatched) {
    auto* subscriber = new counting_subscriber;
    winnt_dir root(u"");
    root.watch(subscriber);
    EXPECT_EQ(root.last_error().Code(), 0x40007u);
    EXPECT_EQ(root.watch_number(), 0u);
    subscriber->release();
}

TEST_F(ChangeWatcher, TheSixtyFourthSubscriptionStartsASecondBlock) {
    auto* subscriber = new counting_subscriber;
    std::vector<std::unique_ptr<winnt_dir>> dirs;
    for (int i = 0; i < 64; ++i) {
        const std::u16string path = base_ + u"d" + U(std::to_wstring(i).c_str()) + u"\\";
        CreateDirectoryW(W(path), nullptr);
        dirs.emplace_back(new winnt_dir(path));
        dirs.back()->watch(subscriber);
        ASSERT_TRUE(dirs.back()->ok()) << i;
    }
    EXPECT_EQ(dirs[62]->watch_number(), 63u);
    EXPECT_EQ(dirs[63]->watch_number(), 64u);
    EXPECT_EQ(change_watch_block_count(), 2u);
    EXPECT_EQ(change_watch_thread_count(), 2u);

    // A change in the second block's directory reaches the subscriber.
    touch(base_ + u"d63\\f.txt");
    ASSERT_TRUE(subscriber->wait(kGuardMs));
    EXPECT_EQ(subscriber->last_path, base_ + u"d63\\");

    dirs.clear();
    WaitUntilNoWatches();
    EXPECT_EQ(change_watch_used_count(), 0u);
    EXPECT_EQ(change_watch_block_count(), 0u);
    subscriber->release();
}

// Ends the subscription of the directory it was told about.
void end_from_inside(i_dir* dir) { dir->watch(nullptr); }

TEST_F(ChangeWatcher, EndingASubscriptionInsideItsNotificationFreesTheSlot) {
    auto* subscriber = new counting_subscriber;
    subscriber->on_notify = end_from_inside;
    winnt_dir d(base_);
    d.watch(subscriber);
    ASSERT_TRUE(d.ok());
    touch(base_ + u"x.txt");
    ASSERT_TRUE(subscriber->wait(kGuardMs));
    // The slot is freed once the notification has ended.
    WaitUntilNoWatches();
    EXPECT_EQ(change_watch_used_count(), 0u);
    d.set_watch_number(0);   // its slot was ended through the fresh object
    subscriber->release();
}

}  // namespace
