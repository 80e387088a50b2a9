/*
 * Tests the shared logic of win32_dir through a minimal subclass that supplies the abstract steps,
 * such as turning a name into a handle. The open and create calls of the base class end up in
 * create_handle here, which builds the path and calls the system. A directory keeps one pending
 * error: failures set it and a later successful open clears it. Unbuffered files additionally need
 * sector_size() to have been called on the same directory before.
 */
#include <gtest/gtest.h>

#include <windows.h>

#include <memory>
#include <string>

#include "file/fakes.h"
#include "file/win32_dir.h"
#include "support/catalog_fixture.h"
#include "windows/layer.h"
#include "file/wide_text_win32.h"

namespace {

// The smallest family directory: plain full paths, CreateFileW.
class plain_dir : public win32_dir {
public:
    using win32_dir::open_dir;
    // The path is kept as text and not checked against the disk. The tests pass it with its
    // closing backslash, or empty for the level above all drives.
    explicit plain_dir(std::u16string path) : win32_dir(std::move(path)) {}

    // Listing is not needed by these tests, so the iterate functions fail through none().
    iterator* iterate_identifier(const file_identifier*) override { return none(); }
    iterator* iterate_name(const char16_t*) override { return none(); }
    iterator* iterate_all() override { return none(); }
    iterator* iterate_self() override { return none(); }
    int compare_names(const file_identifier*, const file_identifier*) override { return 0; }
    // make_path returns the full path with a closing backslash, as for a folder. It is removed
    // because DeleteFileW wants a plain file name.
    void delete_file(const char16_t* name) override {
        std::u16string full;
        if (make_path(full, name, false)) {
            full.pop_back();
            DeleteFileW(W(full.c_str()));
        }
    }
    void move(const char16_t*, const char16_t*) override { unsupported(); }
    void create_dir(const char16_t*, security_source*) override { unsupported(); }
    void remove_dir(const char16_t*) override { unsupported(); }
    // Storing the size is what later allows create_unbuffered_file to succeed; returning it alone
    // would not be enough.
    uint32_t sector_size() override {
        remember_sector_size(512);
        return 512;
    }
    uint32_t program_path(wchar_t* buffer, uint32_t size) override {
        return GetModuleFileNameW(nullptr, buffer, size);
    }
    // Works on the text alone: a valid name gives a directory object even if no such folder
    // exists. Here the closing backslash stays, since a directory path needs it.
    win32_dir* open_path(const char16_t* name) override {
        std::u16string full;
        if (!make_path(full, name, false)) {
            record(Common::kErrorOpenFailed);
            return nullptr;
        }
        clear_error();
        return new plain_dir(full);
    }
    HANDLE create_handle(const char16_t* name, security_source*, DWORD access, DWORD share,
                         DWORD disposition, DWORD flags) override {
        std::u16string full;
        // The check for an empty result protects pop_back below, which is undefined on an empty
        // string.
        if (!make_path(full, name, false) || full.empty()) {
            record(Common::kErrorOpenFailed);
            return INVALID_HANDLE_VALUE;
        }
        full.pop_back();
        HANDLE h = CreateFileW(W(full.c_str()), access, share, nullptr, disposition, flags, nullptr);
        // GetLastError has to be read before any other system call can replace the value.
        if (h == INVALID_HANDLE_VALUE)
            set_error(file_system_error(1, 0xEE, GetLastError(), Common::kErrorOpenFailed,
                                        "CreateFileW"));
        return h;
    }
    void watch_changes() override {}
    // Just notes the call, so that the test can see the connect request arrive.
    void connect(const wchar_t*, const wchar_t*, HWND) override { connected = true; }
    // Compares count characters without regard to case, which is why two spellings of one folder
    // are the same in the Relations test.
    bool names_equal(const char16_t* a, const char16_t* b, size_t count) override {
        return _wcsnicmp(W(a), W(b), count) == 0;
    }

    bool connected = false;

private:
    // Records the error and returns null, so a caller sees the same failure as from a real
    // directory that cannot list.
    iterator* none() {
        unsupported();
        return nullptr;
    }
};

// Sets up one folder per process, named by the process id so that parallel runs do not meet.
class Win32Dir : public ::testing::Test {
protected:
    void SetUp() override {
        Testing::EnsureProductCatalog();
        Windows::ResolveEntryPoints();
        wchar_t temp[MAX_PATH];
        GetTempPathW(MAX_PATH, temp);
        folder_ = std::u16string(reinterpret_cast<const char16_t*>(temp)) + u"wzt-dir-" +
                  reinterpret_cast<const char16_t*>(std::to_wstring(GetCurrentProcessId()).c_str()) +
                  u"\\";
        CreateDirectoryW(W(folder_.c_str()), nullptr);
    }
    // The files must go before the folder, which can be removed only when empty. File objects held
    // by a test are closed by then, as its local variables are already destroyed.
    void TearDown() override {
        plain_dir d(folder_);
        d.delete_file(u"f.txt");
        d.delete_file(u"u.bin");
        RemoveDirectoryW(W(folder_.c_str()));
    }
    std::u16string folder_;
};

TEST_F(Win32Dir, CreateThenOpenByNameIdentifierAndEntry) {
    plain_dir d(folder_);
    std::unique_ptr<rio_file> f(d.create_file(u"f.txt", false, nullptr));
    ASSERT_TRUE(f);
    EXPECT_TRUE(d.ok());
    uint32_t done;
    f->write("hello", 5, &done);
    // Destroys the file object before the same file is opened again by name.
    f.reset();

    // This file stays open while the next two opens ask for write access to it, which works
    // because all of them share the file.
    std::unique_ptr<i_file> by_name(d.open_file(u"f.txt", true));
    ASSERT_TRUE(by_name);
    char text[8] = {};
    by_name->read(text, 8, &done);
    // Asking for 8 bytes of a 5-byte file gives a short count.
    EXPECT_EQ(done, 5u);

    the_identifier id(u"f.txt");
    std::unique_ptr<rio_file> by_id(d.open_file_for_update(&id, true));
    ASSERT_TRUE(by_id);
    Testing::list_iterator entry({u"f.txt"});
    std::unique_ptr<ro_file> by_entry(d.open_file_for_write(&entry, true));
    ASSERT_TRUE(by_entry);

    // A missing entry, a null identifier and a finished iterator fail to open.
    EXPECT_EQ(d.open_file(u"missing.txt", false), nullptr);
    EXPECT_EQ(d.last_error().Code(), 0x40011u);
    // The cast picks the overload, since a bare nullptr would fit several of them.
    EXPECT_EQ(d.open_file(static_cast<const file_identifier*>(nullptr), false), nullptr);
    EXPECT_EQ(d.last_error().Code(), 0x40007u);
    // Steps past the one entry, so the iterator no longer names a file.
    entry.next();
    EXPECT_EQ(d.open_file(&entry, false), nullptr);
    EXPECT_EQ(d.last_error().Code(), 0x40007u);
    // Success clears the directory's error.
    std::unique_ptr<i_file> again(d.open_file(u"f.txt", true));
    EXPECT_TRUE(again);
    EXPECT_TRUE(d.ok());
}

TEST_F(Win32Dir, UnbufferedFilesWaitForTheSectorSize) {
    plain_dir d(folder_);
    // Fails because the directory does not know its sector size yet. The same name succeeds below,
    // after sector_size() has stored 512.
    EXPECT_EQ(d.create_unbuffered_file(u"u.bin"), nullptr);
    EXPECT_EQ(d.last_error().Code(), 0x4000Eu);
    EXPECT_EQ(d.sector_size(), 512u);
    EXPECT_EQ(d.create_unbuffered_file(u"a\\b"), nullptr);   // not one entry name
    std::unique_ptr<rio_file> f(d.create_unbuffered_file(u"u.bin"));
    ASSERT_TRUE(f);
    // The cast reaches the concrete class, to show that the directory's sector size was handed on
    // to the file.
    auto* nocache = dynamic_cast<win32_nocache_file*>(f.get());
    ASSERT_NE(nocache, nullptr);
    EXPECT_EQ(nocache->sector_size(), 512u);
}

TEST_F(Win32Dir, Relations) {
    plain_dir d(u"C:\\data\\");
    plain_dir same(u"c:\\DATA\\");
    plain_dir inside(u"C:\\data\\sub\\");
    // As long as the path of d and different in one letter, so it is neither the same folder nor
    // inside it.
    plain_dir beside(u"C:\\datb\\");
    plain_dir above(u"C:\\");
    plain_dir all(u"");
    EXPECT_EQ(d.relation(nullptr), 2);
    EXPECT_EQ(d.relation(&d), 0);
    EXPECT_EQ(d.relation(&same), 0);
    EXPECT_EQ(d.relation(&inside), 1);
    EXPECT_EQ(d.relation(&beside), 2);
    // A parent counts as outside; the relation looks downward only.
    EXPECT_EQ(d.relation(&above), 2);
    // An empty path stands above all drives, so any folder with a path lies inside it, and another
    // empty one equals it.
    EXPECT_EQ(all.relation(&d), 1);
    Testing::path_dir no_text(u"");
    EXPECT_EQ(all.relation(&no_text), 0);
}

TEST_F(Win32Dir, ControlRequests) {
    plain_dir d(u"C:\\data\\");
    connect_request path{kControlPathText, nullptr, nullptr, nullptr};
    // Set beforehand to show that a request that is carried out clears an older error.
    d.record(Common::kErrorNotFound);
    d.control(&path);
    EXPECT_TRUE(d.ok());
    // The answer comes back in the request record itself.
    EXPECT_EQ(std::u16string(path.sub_path), u"C:\\data\\");

    nocache_dir_request nc{kControlNocacheDir, nullptr};
    d.control(&nc);
    // The cast gives the pointer of the base part, which may differ from the address of d.
    EXPECT_EQ(nc.dir, static_cast<nocache_dir*>(&d));

    connect_request self{kControlConnect, u"user", u"secret", nullptr};
    d.control(&self);
    EXPECT_TRUE(d.connected);

    d.record(Common::kErrorNotFound);
    control_request unknown{make_control_tag('Z', 'Z', 'Z', 'Z')};
    d.control(&unknown);
    EXPECT_EQ(d.last_error().Code(), 0x4000Eu);   // replaces what was pending
}

TEST_F(Win32Dir, SpecialFolders) {
    plain_dir d(u"C:\\data\\");
    EXPECT_EQ(d.open_special_dir(150), nullptr);
    EXPECT_EQ(d.last_error().Code(), 0x4000Eu);
    // This folder is looked up through the shell, unlike the list of all drives below, which opens
    // without it.
    EXPECT_EQ(d.open_special_dir(kKindCommonAppData), nullptr);   // no shell directory
    EXPECT_EQ(d.last_error().Code(), 0x40007u);
    std::unique_ptr<i_dir> all(d.open_special_dir(kKindAllDrives));
    ASSERT_TRUE(all);
    EXPECT_EQ(std::u16string(all->path_text()), u"");
    EXPECT_TRUE(d.is_system_dir());
}

}  // namespace
