/*
 * Tests Windows files in buffered and unbuffered form, the parameters used to open them, time
 * conversion and the drive letter iterator. Most tests work on a real file in a folder named by
 * the process id. The write tests replace write_call in a subclass, so that a full disk or scarce
 * system resources can be imitated, and they record the lengths asked for. A pending error blocks
 * later calls on a file until take_error removes it. A failed open has no file object to hold its
 * error, so it goes to a separate reporter.
 */
#include <gtest/gtest.h>

#include <windows.h>
#include <winioctl.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "file/win32_dir.h"
#include "file/win32_file.h"
#include "support/catalog_fixture.h"
#include "windows/layer.h"

namespace {

// GetTempPathW ends its result with a backslash, so callers append a name directly.
std::wstring TempFolder() {
    wchar_t temp[MAX_PATH];
    GetTempPathW(MAX_PATH, temp);
    return temp;
}

// Each test works on the same path, which is removed afterwards together with its folder. Files
// that a test holds open are closed before TearDown, as its local variables are destroyed first.
class Win32Files : public ::testing::Test {
protected:
    void SetUp() override {
        Testing::EnsureProductCatalog();
        Windows::ResolveEntryPoints();
        dir_ = TempFolder() + L"wzt-files-" + std::to_wstring(GetCurrentProcessId());
        CreateDirectoryW(dir_.c_str(), nullptr);
        path_ = dir_ + L"\\data.bin";
    }
    void TearDown() override {
        DeleteFileW(path_.c_str());
        RemoveDirectoryW(dir_.c_str());
    }
    // Opens without sharing. On failure the pointer is empty and the reason is in reporter_.
    std::unique_ptr<win32_file> Open(win32_open_kind kind) {
        std::unique_ptr<win32_file> f(open_win32_file(path_.c_str(), kind, false, reporter_));
        return f;
    }
    // Asks by path and not through the file object, so it gives an independent view of the size.
    // The largest 64-bit value marks a failed query, which no expected size equals.
    static uint64_t SizeOnDisk(const std::wstring& path) {
        WIN32_FILE_ATTRIBUTE_DATA data{};
        if (!GetFileAttributesExW(path.c_str(), GetFileExInfoStandard, &data)) return UINT64_MAX;
        return (uint64_t(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
    }

    std::wstring dir_;
    std::wstring path_;
    // Stands in for the object that receives the error of a failed open.
    struct reporter : file_object {} reporter_;
};

TEST_F(Win32Files, CreateWriteSeekReadAndSetEnd) {
    auto f = Open(win32_open_kind::create);
    ASSERT_TRUE(f) << "create failed";
    EXPECT_EQ(f->seek_end(0), 0u);   // an empty file
    EXPECT_TRUE(f->ok());
    // More than 64 KiB, so that offsets and counts no longer fit into 16 bits.
    std::vector<uint8_t> data(70000);
    for (size_t i = 0; i < data.size(); ++i) data[i] = uint8_t(i * 13 + 1);
    uint32_t done = 0;
    f->write(data.data(), uint32_t(data.size()), &done);
    EXPECT_EQ(done, data.size());
    f->flush();
    EXPECT_EQ(SizeOnDisk(path_), 70000u);
    EXPECT_EQ(f->size(), 70000u);
    EXPECT_EQ(f->seek_current(0), 70000u);
    EXPECT_EQ(f->seek_begin(65536), 65536u);
    uint8_t buffer[8192];
    f->read(buffer, sizeof buffer, &done);
    // From 65536 to the end there are 4464 bytes, fewer than the buffer holds.
    EXPECT_EQ(done, 70000u - 65536u);
    EXPECT_EQ(std::memcmp(buffer, data.data() + 65536, done), 0);
    // The read stopped at the end, so 70000 - 10 = 69990.
    EXPECT_EQ(f->seek_current(-10), 69990u);

    // 5000000000 is 4294967296 + 705032704, so without the high half the file would end at
    // 705032704.
    f->set_end(5000000000ULL);   // beyond 4 GiB: the high half travels too
    EXPECT_EQ(SizeOnDisk(path_), 5000000000ULL);
    EXPECT_EQ(f->seek_current(0), 5000000000ULL);
    f->set_end(100);
    EXPECT_EQ(SizeOnDisk(path_), 100u);
    EXPECT_EQ(f->rewind(), 0u);
    f->read(buffer, sizeof buffer, &done);
    EXPECT_EQ(done, 100u);
    EXPECT_TRUE(f->ok());
}

TEST_F(Win32Files, OpeningAMissingFileMapsTheSystemError) {
    // Makes sure that the file is missing, whatever an earlier run left behind.
    DeleteFileW(path_.c_str());
    auto f = Open(win32_open_kind::read);
    EXPECT_FALSE(f);
    // A reference into reporter_, so the checks on it have to come before the next Open, which may
    // change it.
    const Common::Error& e = reporter_.last_error();
    EXPECT_EQ(e.Code(), 0x40011u);
    EXPECT_EQ(e.GetText(), u"The specified file does not exist.");
    EXPECT_STREQ(e.GetTextA("function"), "CreateFile");
    // The outer error has the library's own code; the system's error hangs below it as the cause.
    Common::Error cause = e.GetCause();
    EXPECT_EQ(cause.Code(), 0xFFF0u);
    // The system error 2, file not found, in its HRESULT form: 0x80070000 + 2.
    EXPECT_EQ(cause.GetNumber("code"), 0x80070002u);
    // Opening for writing never creates the file.
    EXPECT_FALSE(Open(win32_open_kind::write));
    EXPECT_EQ(GetFileAttributesW(path_.c_str()), INVALID_FILE_ATTRIBUTES);
}

TEST_F(Win32Files, ReadingAWriteOnlyFileIsDeniedAndStaysPending) {
    // Leaves an empty, closed file behind, because opening for writing needs one that exists.
    delete open_win32_file(path_.c_str(), win32_open_kind::create, false, reporter_);
    auto f = Open(win32_open_kind::write);
    ASSERT_TRUE(f);
    uint8_t byte;
    uint32_t done = 5;
    // The handle has write access alone, so the system refuses to read from it.
    f->read(&byte, 1, &done);
    EXPECT_EQ(done, 0u);
    ASSERT_EQ(f->last_error().Code(), 0x40014u);
    EXPECT_STREQ(f->last_error().GetTextA("function"), "ReadFile");
    f->set_end(10);   // pending: nothing changes
    EXPECT_EQ(SizeOnDisk(path_), 0u);
    // The error of the failed read also stops this write, although the handle would allow it.
    f->write("abc", 3, &done);
    EXPECT_EQ(done, 0u);
    Common::DropError(f->take_error());   // clears the pending error, already checked above
    f->write("abc", 3, &done);
    EXPECT_EQ(done, 3u);
}

TEST_F(Win32Files, SharingFollowsTheShareFlag) {
    auto first = Open(win32_open_kind::create);
    ASSERT_TRUE(first);
    // A second reporter keeps this error apart from those of the fixture.
    struct reporter : file_object {} other;
    std::unique_ptr<win32_file> second(
        open_win32_file(path_.c_str(), win32_open_kind::read, false, other));
    EXPECT_FALSE(second);
    EXPECT_EQ(other.last_error().Code(), 0x40014u);   // sharing violation
}

// The locks belong to the handle and not to the process, so two handles in one thread can stand in
// for two programs.
TEST_F(Win32Files, LocksConflictBetweenHandles) {
    // Both handles share the file: a handle opened without sharing refuses
    // the second open before any lock is tried.
    std::unique_ptr<win32_file> a(open_win32_file(path_.c_str(), win32_open_kind::create, true, reporter_));
    ASSERT_TRUE(a);
    uint32_t done;
    a->write("0123456789", 10, &done);
    std::unique_ptr<win32_file> b(
        open_win32_file(path_.c_str(), win32_open_kind::update, true, reporter_));
    ASSERT_TRUE(b) << "a second shared handle was refused";
    a->lock_exclusive(0, 5, false);
    ASSERT_TRUE(a->ok());
    // The lock is refused at once. Waiting for it would hang the test, since the same thread holds
    // the other lock.
    b->lock_exclusive(0, 5, false);
    EXPECT_EQ(b->last_error().Code(), 0x40017u);
    EXPECT_STREQ(b->last_error().GetTextA("function"), "LockFileEx");
    // Without this the pending error would turn the later calls on b into no-ops.
    Common::DropError(b->take_error());   // clears the pending error, already checked above
    a->unlock(0, 5);
    EXPECT_TRUE(a->ok());
    b->lock_shared(0, 5, false);
    EXPECT_TRUE(b->ok());
    b->unlock(0, 5);
    a->unlock(0, 5);   // not locked any more
    EXPECT_EQ(a->last_error().Code(), 0x40017u);
    EXPECT_STREQ(a->last_error().GetTextA("function"), "UnlockFileEx");
}

TEST_F(Win32Files, SetFileTimesRequest) {
    auto f = Open(win32_open_kind::create);
    ASSERT_TRUE(f);
    // Zero times are passed on as zero, which leaves them unchanged.
    set_file_times_request r{kControlSetFileTimes, 1000000000000LL, 0, 946684800000LL};
    f->control(&r);
    ASSERT_TRUE(f->ok());
    FILETIME creation, access, write;
    ASSERT_TRUE(GetFileTime(f->handle(), &creation, &access, &write));
    auto value = [](const FILETIME& ft) {
        return (uint64_t(ft.dwHighDateTime) << 32) | ft.dwLowDateTime;
    };
    // The first time in the request becomes the write time. Milliseconds since 1970 turn into
    // units of 100 ns since 1601: (1000000000000 + 11644473600000) * 10000.
    EXPECT_EQ(value(write), 126444736000000000ULL);
    EXPECT_EQ(value(access), (946684800000ULL + 11644473600000ULL) * 10000ULL);
}

TEST_F(Win32Files, IoControlAnswersInTheRecordOnly) {
    auto f = Open(win32_open_kind::create);
    ASSERT_TRUE(f);
    io_control_request r{kControlIoControl,
                         uint32_t(CTL_CODE(0x8000, 0x7FF, METHOD_BUFFERED, FILE_ANY_ACCESS)),
                         nullptr, 0, nullptr, 0, 77, 0};
    // The refusal by the system is stored in the request, not as the pending error of the file, so
    // the file stays usable.
    f->control(&r);
    EXPECT_NE(r.error, 0u);
    EXPECT_EQ(r.bytes_returned, 0u);
    EXPECT_TRUE(f->ok());
}

TEST_F(Win32Files, VolumeSectorNeedsASectorBoundary) {
    auto f = Open(win32_open_kind::create);
    ASSERT_TRUE(f);
    uint32_t done;
    f->write("abc", 3, &done);
    volume_sector_request r{kControlVolumeSector, 0, 7};
    // Position 1 is not on a sector boundary, so no sector can be named for it.
    f->seek_begin(1);
    f->control(&r);
    EXPECT_EQ(r.found, 0);
    uint32_t code = f->last_error().Code();
    // Either code is accepted; the second is the one that an unsupported request gets.
    EXPECT_TRUE(code == 0x40002u || code == 0x4000Eu) << std::hex << code;
}

TEST_F(Win32Files, UnknownRequestIsNotSupported) {
    auto f = Open(win32_open_kind::create);
    ASSERT_TRUE(f);
    // A tag that the file does not handle has to end in an error instead of being ignored.
    control_request r{make_control_tag('N', 'O', 'N', 'E')};
    f->control(&r);
    EXPECT_EQ(f->last_error().Code(), 0x4000Eu);
}

// Lists the system parameters for the ways to open a file. Reading without the share flag still
// lets others read, while writing without it shuts them out. An unbuffered file is never shared,
// even when asked. Only create and unbuffered replace an existing file; the other kinds need one.
TEST(Win32OpenParameters, AccessSharingAndCreation) {
    const DWORD all = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
    struct Case {
        win32_open_kind kind;
        bool share;
        win32_open_parameters expected;
    } cases[] = {
        {win32_open_kind::read, false, {GENERIC_READ, FILE_SHARE_READ, OPEN_EXISTING, 0x80}},
        {win32_open_kind::read, true, {GENERIC_READ, all, OPEN_EXISTING, 0x80}},
        {win32_open_kind::write, false, {GENERIC_WRITE, 0, OPEN_EXISTING, 0x80}},
        {win32_open_kind::update, true, {GENERIC_READ | GENERIC_WRITE, all, OPEN_EXISTING, 0x80}},
        {win32_open_kind::create, false, {GENERIC_READ | GENERIC_WRITE, 0, CREATE_ALWAYS, 0x80}},
        {win32_open_kind::unbuffered, true, {GENERIC_READ | GENERIC_WRITE, 0, CREATE_ALWAYS, 0x20000080}},
    };
    for (const auto& c : cases) {
        win32_open_parameters p = open_parameters(c.kind, c.share);
        EXPECT_EQ(p.access, c.expected.access);
        EXPECT_EQ(p.share, c.expected.share);
        EXPECT_EQ(p.disposition, c.expected.disposition);
        EXPECT_EQ(p.flags, c.expected.flags);
    }
}

// The earliest FAT date stands for no date at all, so it converts to 0. Since FAT keeps local
// time, the value to recognise depends on the time zone and is built here with the system's own
// conversion.
TEST(FileTimes, FatZeroDateInThisZoneReadsAsUnknown) {
    // 1980-01-01 00:00 local time as the system converts it.
    SYSTEMTIME midnight{};
    midnight.wYear = 1980;
    midnight.wMonth = 1;
    midnight.wDay = 1;
    FILETIME local{}, utc{};
    ASSERT_TRUE(SystemTimeToFileTime(&midnight, &local));
    ASSERT_TRUE(LocalFileTimeToFileTime(&local, &utc));
    uint64_t value = (uint64_t(utc.dwHighDateTime) << 32) | utc.dwLowDateTime;
    reset_time_zone_bias_for_testing();
    EXPECT_EQ(filetime_to_time(value), 0);
    // One millisecond later, 10000 units of 100 ns, is an ordinary time again. In a zone without
    // offset the result is 315532800001, one millisecond after the start of 1980.
    EXPECT_EQ(filetime_to_time(value + 10000), (int64_t(value) / 10000 + 1) - 11644473600000LL);
}

// ---- short writes: the medium takes less than asked -----------------------

// A buffered file on a medium with `room` bytes left.
class full_medium_file : public win32_file {
public:
    full_medium_file(HANDLE h, uint32_t room) : win32_file(h), room_(room) {}
    // The lengths of all attempts in order, including refused ones.
    std::vector<uint32_t> asked;

protected:
    // Takes a transfer whole or not at all, like a full disk. What fits is really written, so the
    // size on disk can be checked too.
    BOOL write_call(const void* buffer, DWORD length, DWORD* written) override {
        asked.push_back(length);
        if (length > room_) {
            *written = 0;
            SetLastError(ERROR_DISK_FULL);
            return FALSE;
        }
        room_ -= length;
        return win32_file::write_call(buffer, length, written);
    }

private:
    uint32_t room_;
};

TEST_F(Win32Files, BufferedWriteFillsTheMediumAndReportsTheShortCount) {
    HANDLE h = CreateFileW(path_.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    // The test does not close h itself; the file object does so when it goes.
    full_medium_file f(h, 3);
    uint32_t done = 0;
    f.write("0123456789", 10, &done);
    // A full disk makes write() try again with smaller lengths, from 10 down to 1, until the 3
    // free bytes are used. The caller sees a short count and no error.
    EXPECT_EQ(done, 3u);
    EXPECT_TRUE(f.ok());
    EXPECT_EQ(f.asked.front(), 10u);
    EXPECT_EQ(f.asked.back(), 1u);
    EXPECT_EQ(SizeOnDisk(path_), 3u);
}

// An unbuffered file on a system that refuses transfers above `limit` for
// lack of resources.
class scarce_system_file : public win32_nocache_file {
public:
    // The limit is the largest transfer accepted, and error is the system code set for anything
    // above it.
    scarce_system_file(HANDLE h, uint32_t sector, uint32_t limit, DWORD error)
        : win32_nocache_file(h, sector), limit_(limit), error_(error) {}
    std::vector<uint32_t> asked;
    uint64_t total = 0;

protected:
    // Nothing reaches the disk: accepted lengths are just added up, so a test can use large
    // amounts and an ordinary handle.
    BOOL write_call(const void*, DWORD length, DWORD* written) override {
        asked.push_back(length);
        if (length > limit_) {
            *written = 0;
            SetLastError(error_);
            return FALSE;
        }
        *written = length;
        total += length;
        return TRUE;
    }

private:
    uint32_t limit_;
    DWORD error_;
};

TEST_F(Win32Files, UnbufferedWriteShrinksTowardTheSectorSizeAndRemembersIt) {
    HANDLE h = CreateFileW(path_.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    scarce_system_file f(h, 512, 64 * 1024, ERROR_NO_SYSTEM_RESOURCES);
    // 1 MiB is 16 times the limit, so the write has to find a smaller size and then continue in
    // pieces.
    std::vector<uint8_t> data(1024 * 1024);
    uint32_t done = 0;
    f.write(data.data(), uint32_t(data.size()), &done);
    EXPECT_TRUE(f.ok());
    EXPECT_EQ(done, data.size());
    EXPECT_EQ(f.total, data.size());
    // Halved toward the sector size: (128 KiB + 512) / 2.
    EXPECT_EQ(f.largest_transfer(), (128u * 1024u + 512u) / 2u);
    // Unbuffered transfers have to be whole sectors, also after the size was halved.
    for (uint32_t n : f.asked) EXPECT_EQ(n % 512, 0u);
    // The next write starts at the remembered size.
    f.asked.clear();
    f.write(data.data(), 256 * 1024, &done);
    EXPECT_EQ(done, 256u * 1024u);
    // The remembered size is (131072 + 512) / 2 = 65792, which is 128 sectors and a half. Rounded
    // down to whole sectors it gives 65536, just within the limit.
    EXPECT_EQ(f.asked.front(), 64u * 1024u);
}

TEST_F(Win32Files, UnbufferedWriteOfLessThanOneSectorWritesNothing) {
    HANDLE h = CreateFileW(path_.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    // With this limit no transfer is refused, so the counts below come from the rounding to
    // sectors alone.
    scarce_system_file f(h, 512, UINT32_MAX, 0);
    uint8_t data[600] = {};
    uint32_t done = 9;
    f.write(data, 100, &done);
    EXPECT_EQ(done, 0u);
    EXPECT_TRUE(f.ok());
    // 100 bytes round down to zero sectors, so the system is not called at all, and the count of 0
    // is the one sign of it.
    EXPECT_TRUE(f.asked.empty());
    f.write(data, 600, &done);   // the tail is not written
    // One sector of 512 bytes goes out and the other 88 stay with the caller, who has to compare
    // the count with the length.
    EXPECT_EQ(done, 512u);
}

TEST_F(Win32Files, UnbufferedWriteThatCannotShrinkFails) {
    HANDLE h = CreateFileW(path_.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    // A limit of 0 refuses every transfer, whatever its size.
    scarce_system_file f(h, 512, 0, ERROR_IO_DEVICE);
    uint8_t data[4096] = {};
    uint32_t done = 0;
    f.write(data, sizeof data, &done);
    EXPECT_EQ(f.last_error().Code(), 0x40003u);
    EXPECT_STREQ(f.last_error().GetTextA("function"), "WriteFileNoCache");
    // Smaller sizes were tried down to one sector. Below that an unbuffered transfer is
    // impossible, so the error is reported.
    EXPECT_EQ(f.asked.back(), 512u);
}

// ---- drive letters ---------------------------------------------------------------

TEST(DriveLetters, OnlyTheDrivesOfTheMask) {
    Testing::EnsureProductCatalog();
    // Bit 0 stands for A:, so bits 2 and 3 give a mask of 12.
    win32_dir::letter_iterator it((1u << 2) | (1u << 3));   // C: and D:
    // The iterator starts in front of the first drive, so next() has to come before the first use.
    it.next();
    ASSERT_TRUE(it.ok());
    EXPECT_EQ(std::u16string(it.name()), u"C:");
    // The caller owns the returned identifier.
    std::unique_ptr<file_identifier> id(it.identifier());
    auto* named = dynamic_cast<the_identifier*>(id.get());
    ASSERT_NE(named, nullptr);
    EXPECT_EQ(std::u16string(named->name()), u"C:");
    // Compares 3 bytes, the two characters and the closing NUL, which shows that the identifier
    // stores narrow text.
    EXPECT_EQ(std::memcmp(named->data(), "C:", 3), 0);
    EXPECT_EQ(it.entry_class(), 2u);
    it.next();
    EXPECT_EQ(std::u16string(it.name()), u"D:");
    it.next();
    EXPECT_EQ(it.last_error().Code(), 0x40002u);
    EXPECT_EQ(it.name(), nullptr);

    // E: is not in the mask, so looking for it fails like running off the end.
    it.seek_letter(u'e');
    EXPECT_EQ(it.last_error().Code(), 0x40002u);
    // A successful search clears the earlier error and ignores the case of the letter.
    it.seek_letter(u'd');
    EXPECT_TRUE(it.ok());
    EXPECT_EQ(std::u16string(it.name()), u"D:");
}

TEST(DriveLetters, TheMachinesDrivesAndTheirKinds) {
    Testing::EnsureProductCatalog();
    wchar_t strings[256] = {};
    GetLogicalDriveStringsW(256, strings);
    std::vector<std::u16string> expected;
    // The system returns the roots one after another, each closed by a NUL, with an empty string
    // at the end. Just the letter is taken, because the iterator's names have no backslash.
    for (const wchar_t* s = strings; *s; s += wcslen(s) + 1)
        expected.push_back(std::u16string(1, char16_t(s[0])) + u":");
    std::vector<std::u16string> seen;
    win32_dir::letter_iterator it;
    for (it.next(); it.ok(); it.next()) {
        seen.push_back(it.name());
        // GetDriveTypeW wants the root with its backslash, so it is rebuilt from the letter.
        wchar_t root[4] = {wchar_t(it.name()[0]), L':', L'\\', 0};
        EXPECT_EQ(it.kind(), drive_type_kind(GetDriveTypeW(root)));
    }
    // Also compares the order, which is by letter on both sides.
    EXPECT_EQ(seen, expected);
    it.seek_letter(u'c');
    ASSERT_TRUE(it.ok());
    EXPECT_EQ(it.kind(), 131u);   // a fixed drive
}

}  // namespace
