/*
 * Pins down the default behaviour that file, directory and iterator classes inherit, using small
 * fakes, and then the helpers for identifiers, times and errors. Files, directories and iterators
 * keep a pending error inside the object: a failing call records it, last_error looks at it and
 * take_error removes it, so the order of calls within a test matters. Two things outlive a single
 * test: the product catalog, which supplies the message texts, and the time zone bias source,
 * which the tests that replace it put back at their end.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>

#include "file/fakes.h"
#include "file/file_object.h"
#include "support/catalog_fixture.h"

namespace {

// The fixture exists for the catalog: many tests compare message texts, which come from there.
// SetUp runs before each test, so the call has to bear repetition.
class FileInterfaces : public ::testing::Test {
protected:
    void SetUp() override { Testing::EnsureProductCatalog(); }
};

std::u16string Text(const Common::Error& e) { return e.GetText(); }

// ---- pending errors of files ----------------------------------------------

TEST_F(FileInterfaces, PendingErrorStopsEveryFileOperationUntilTaken) {
    Testing::memory_file f;
    f.bytes = {1, 2, 3, 4, 5};
    f.fail_next = Common::kErrorReadFailed;
    uint8_t buffer[8] = {};
    // Starts at a value no read here could give, so the 0 below proves that a failing read writes
    // the count itself.
    uint32_t done = 99;
    f.read(buffer, 2, &done);
    EXPECT_EQ(done, 0u);
    ASSERT_EQ(f.last_error().Code(), Common::kErrorReadFailed);
    EXPECT_EQ(Text(f.last_error()), u"Error occurred while reading the file.");

    // With an error pending, each call must return before it reaches the storage. The counter
    // therefore stays put, seek_end and size answer 0 instead of 5, and set_end(1) leaves all five
    // bytes in place.
    int calls = f.calls;
    f.read(buffer, 2, &done);
    EXPECT_EQ(done, 0u);
    f.write(buffer, 2, &done);
    EXPECT_EQ(done, 0u);
    EXPECT_EQ(f.seek_end(0), 0u);
    EXPECT_EQ(f.size(), 0u);
    f.set_end(1);
    EXPECT_EQ(f.calls, calls);
    EXPECT_EQ(f.bytes.size(), 5u);
    EXPECT_EQ(f.last_error().Code(), Common::kErrorReadFailed);

    // Taking the error is what makes the file usable again. The next read asks for 8 bytes and
    // gets all 5, which also shows that neither the failed read nor the refused calls moved the
    // position.
    Common::Error taken = f.take_error();
    EXPECT_EQ(taken.Code(), Common::kErrorReadFailed);
    EXPECT_TRUE(f.ok());
    f.read(buffer, 8, &done);
    EXPECT_EQ(done, 5u);
}

TEST_F(FileInterfaces, RandomAccessAnswersSizeAndRewindBySeeking) {
    Testing::memory_file f;
    f.bytes.assign(100, 0);
    // Starts from 40, neither the beginning nor the end, so that a size which forgets to seek back
    // would show up as position 100 or 0.
    EXPECT_EQ(f.seek_begin(40), 40u);
    EXPECT_EQ(f.size(), 100u);
    EXPECT_EQ(f.position, 40u);   // size leaves the position where it was
    EXPECT_EQ(f.rewind(), 0u);
    EXPECT_EQ(f.position, 0u);
    EXPECT_TRUE(f.ok());
}

TEST_F(FileInterfaces, LockAndControlDefaultsKeepAPendingError) {
    Testing::memory_file f;
    // With nothing pending, the default lock records that it is not supported. This first half
    // sets the baseline for the second, where an earlier error must win over that code.
    f.lock_shared(0, 1, false);
    EXPECT_EQ(f.last_error().Code(), Common::kErrorNotSupported);
    EXPECT_EQ(Text(f.last_error()), u"The operation is not supported.");
    Common::DropError(f.take_error());   // clears the pending error, already checked above

    f.fail_next = Common::kErrorWriteFailed;
    uint32_t done;
    f.write("x", 1, &done);
    ASSERT_EQ(f.last_error().Code(), Common::kErrorWriteFailed);
    // A tag that is none of the known requests, so the call falls through to the default of
    // control. That default and the three lock calls would each report an unsupported operation,
    // but the write error came first and has to survive all four.
    control_request unknown{make_control_tag('X', 'X', 'X', 'X')};
    f.control(&unknown);
    f.lock_shared(0, 1, true);
    f.lock_exclusive(0, 1, true);
    f.unlock(0, 1);
    EXPECT_EQ(f.last_error().Code(), Common::kErrorWriteFailed);
}

TEST_F(FileInterfaces, ControlTagsSpellTheirLettersInMemoryOrder) {
    // The first letter sits in the lowest byte: 'S' is 0x53, 'F' 0x46, 'T' 0x54 and 'M' 0x4D,
    // which makes SFTM 0x4D544653.
    struct Case {
        uint32_t tag;
        const char* letters;
        uint32_t value;
    } cases[] = {
        {kControlSetFileTimes, "SFTM", 0x4D544653}, {kControlCompression, "CMPR", 0x52504D43},
        {kControlAllocatedRanges, "ALCM", 0x4D434C41}, {kControlVolumeSector, "GSEC", 0x43455347},
        {kControlIoControl, "WIOC", 0x434F4957}, {kControlNocacheDir, "NCDR", 0x5244434E},
        {kControlConnect, "SPWD", 0x44575053}, {kControlPathText, "GSYP", 0x50595347},
        {kControlSecurityBlocks, "GRSQ", 0x51535247}, {kControlRestore, "RSTR", 0x52545352},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.tag, c.value) << c.letters;
        // Takes the bytes out by shifting, lowest first, so the comparison does not depend on the
        // byte order of the machine running the test.
        uint8_t bytes[4] = {uint8_t(c.value), uint8_t(c.value >> 8), uint8_t(c.value >> 16),
                            uint8_t(c.value >> 24)};
        EXPECT_EQ(std::memcmp(bytes, c.letters, 4), 0) << c.letters;
    }
}

// ---- directories and iterators ---------------------------------------------

TEST_F(FileInterfaces, DirectoryDefaultsReplaceThePendingError) {
    Testing::path_dir d(u"C:\\data\\");
    // Unlike the lock defaults of a file, these directory defaults overwrite what is pending. A
    // different error is planted before each call so that the replacement can be seen.
    d.record(Common::kErrorNotFound);
    // Nonzero at the start, so a sum of 0 shows that all three outputs were written although the
    // call fails.
    uint64_t total = 1, free = 1, available = 1;
    d.free_space(&total, &free, &available);
    EXPECT_EQ(total + free + available, 0u);
    EXPECT_EQ(d.last_error().Code(), Common::kErrorNotSupported);

    d.record(Common::kErrorNotFound);
    // Filled beforehand for the same reason: a caller that ignores the error must find an empty
    // label, not its old text.
    char16_t label[4] = {u'x', u'y', 0, 0};
    d.volume_label(label, 4);
    EXPECT_EQ(label[0], 0);
    EXPECT_EQ(d.last_error().Code(), Common::kErrorNotSupported);

    d.record(Common::kErrorNotFound);
    EXPECT_EQ(d.open_special_dir(kKindTemporary), nullptr);
    EXPECT_EQ(d.last_error().Code(), Common::kErrorNotSupported);

    // The control default keeps what is pending.
    d.record(Common::kErrorNotFound);
    control_request unknown{make_control_tag('Q', 'Q', 'Q', 'Q')};
    d.control(&unknown);
    EXPECT_EQ(d.last_error().Code(), Common::kErrorNotFound);

    // Plain queries answer as stated.
    EXPECT_EQ(d.volume_kind(), uint32_t(kKindUnknownDrive));
    EXPECT_TRUE(d.is_separator(u'/'));
    EXPECT_TRUE(d.is_separator(u'\\'));
    EXPECT_FALSE(d.is_separator(u':'));
    EXPECT_EQ(d.separator(), u'\\');
    EXPECT_FALSE(d.is_system_dir());
    EXPECT_EQ(std::u16string(d.path_text()), u"C:\\data\\");
}

TEST_F(FileInterfaces, EmptyDirectoryIteratorStartsAtTheEnd) {
    Testing::path_dir d(u"C:\\data\\");
    // The caller owns the iterator. Having no entries is reported as an end-of-file error on the
    // iterator alone; the directory itself stays without error, as the last check shows.
    std::unique_ptr<i_dir::iterator> it(d.iterate_all());
    ASSERT_TRUE(it);
    EXPECT_FALSE(it->ok());
    EXPECT_EQ(it->last_error().Code(), Common::kErrorEndOfFile);
    EXPECT_EQ(Text(it->last_error()), u"The end of the file has been reached.");
    EXPECT_TRUE(d.ok());
}

TEST_F(FileInterfaces, IteratorDefaultsAndNeutralValues) {
    Testing::list_iterator it({u"one", u"two"});
    ASSERT_TRUE(it.ok());
    EXPECT_EQ(std::u16string(it.display_name()), u"one");
    EXPECT_EQ(it.short_name(), nullptr);
    EXPECT_EQ(it.allocated_size(), 7u);
    // All ones stands for unknown, not for a set of flags. Tested as a mask it would include the
    // hidden bit, yet is_hidden answers false here.
    EXPECT_EQ(it.attributes(), UINT32_MAX);
    EXPECT_EQ(it.mode(), UINT32_MAX);
    EXPECT_FALSE(it.is_hidden());
    EXPECT_EQ(it.link_count(), 1u);
    EXPECT_EQ(it.entry_class(), 1u);
    EXPECT_EQ(it.write_time(), 0);
    it.next();
    EXPECT_EQ(std::u16string(it.name()), u"two");
    it.next();
    EXPECT_EQ(it.last_error().Code(), Common::kErrorEndOfFile);
    // With the end pending every query is neutral.
    EXPECT_EQ(it.name(), nullptr);
    EXPECT_EQ(it.display_name(), nullptr);
    EXPECT_EQ(it.allocated_size(), 0u);
    // The neutral answer flips to true at the end, while the same query gave false for a real
    // entry. Code that loops over entries has to check ok before it trusts this value.
    EXPECT_TRUE(it.is_hidden());
    EXPECT_EQ(it.identifier(), nullptr);
    // Stepping past the end is allowed and leaves the same error pending.
    it.next();
    EXPECT_EQ(it.last_error().Code(), Common::kErrorEndOfFile);
}

TEST_F(FileInterfaces, OpenParentDirAdvancesToTheLastElement) {
    Testing::path_dir d(u"C:\\data\\");
    // Mixes both separators on purpose. The call moves the caller's pointer behind the last one,
    // so the directory covers "sub\deeper" and the pointer is left at "name.txt" inside the same
    // string.
    const char16_t* path = u"sub\\deeper/name.txt";
    std::unique_ptr<rio_dir> parent(d.open_parent_dir(&path));
    ASSERT_TRUE(parent);
    EXPECT_EQ(std::u16string(parent->path_text()), u"C:\\data\\sub\\deeper\\");
    EXPECT_EQ(std::u16string(path), u"name.txt");

    // Without a separator the pointer stays where it was, and the result is still a separate
    // object with the same path, which the caller must free.
    const char16_t* plain = u"name.txt";
    std::unique_ptr<rio_dir> self(d.open_parent_dir(&plain));
    ASSERT_TRUE(self);
    EXPECT_EQ(std::u16string(self->path_text()), u"C:\\data\\");
    EXPECT_EQ(std::u16string(plain), u"name.txt");

    // A drive prefix counts as the parent part even without a backslash: the pointer moves two
    // characters on to "x", and the parent is the root of D:, not a folder below C:\data.
    const char16_t* drive = u"D:x";
    std::unique_ptr<rio_dir> root(d.open_parent_dir(&drive));
    ASSERT_TRUE(root);
    EXPECT_EQ(std::u16string(root->path_text()), u"D:\\");
    EXPECT_EQ(std::u16string(drive), u"x");
}

TEST_F(FileInterfaces, OpenDirByIdentifier) {
    Testing::path_dir d(u"C:\\data\\");
    the_identifier id(u"sub");
    std::unique_ptr<i_dir> sub(d.open_dir(static_cast<const file_identifier*>(&id)));
    ASSERT_TRUE(sub);
    EXPECT_EQ(std::u16string(sub->path_text()), u"C:\\data\\sub\\");
    // A null identifier is answered with null and an open error on the directory, so it needs no
    // check by the caller. The cast gives the null its type for the choice of overload.
    EXPECT_EQ(d.open_dir(static_cast<const file_identifier*>(nullptr)), nullptr);
    EXPECT_EQ(d.last_error().Code(), Common::kErrorOpenFailed);
    EXPECT_EQ(Text(d.last_error()), u"Error occurred while opening the file.");
}

TEST_F(FileInterfaces, OpenSelfOfAReadWriteDirectoryOpensDot) {
    Testing::path_dir d(u"\\\\srv\\shr\\");
    // The path comes back unchanged because a "." element adds nothing to it, here with a network
    // share as the base.
    std::unique_ptr<i_dir> self(d.open_self());
    ASSERT_TRUE(self);
    EXPECT_EQ(std::u16string(self->path_text()), u"\\\\srv\\shr\\");
}

TEST_F(FileInterfaces, ResolveLinkDefaultGivesThisDirectoryAndAClone) {
    Testing::path_dir d(u"C:\\data\\");
    the_identifier id(u"entry");
    // Both members are new objects that pass to the caller, hence the two deletes below. They
    // cannot be d and id themselves, which live on the stack.
    dir_and_identifier r = d.resolve_link(&id, true);
    ASSERT_TRUE(r.dir && r.identifier);
    EXPECT_EQ(std::u16string(r.dir->path_text()), u"C:\\data\\");
    EXPECT_EQ(std::u16string(static_cast<the_identifier*>(r.identifier)->name()), u"entry");
    delete r.dir;
    delete r.identifier;
}

TEST_F(FileInterfaces, LongPathsOfADirectory) {
    Testing::path_dir d(u"C:\\data\\");
    // One string serves all the calls; each successful one replaces its content instead of
    // appending.
    std::u16string out;
    ASSERT_TRUE(d.long_path(out, u"f.txt", false));
    EXPECT_EQ(out, u"\\\\?\\C:\\data\\f.txt");
    // The last argument admits a stream name behind a colon.
    ASSERT_TRUE(d.long_path(out, u"f.txt:s", true));
    EXPECT_EQ(out, u"\\\\?\\C:\\data\\f.txt:s");
    // The directory's own path keeps its trailing backslash, while the path of an entry above ends
    // without one.
    ASSERT_TRUE(d.own_long_path(out));
    EXPECT_EQ(out, u"\\\\?\\C:\\data\\");
    // A full path ignores the directory it is given to, and the prefix is normalised: "unc" comes
    // out in capitals.
    ASSERT_TRUE(d.long_path(out, u"\\\\?\\unc\\srv\\shr\\f", false));
    EXPECT_EQ(out, u"\\\\?\\UNC\\srv\\shr\\f");
    // Going up from the root of the drive leaves an empty path, and that has no long form.
    EXPECT_FALSE(d.long_path(out, u"C:\\..", false));

    // An empty path means the level above all drives. It has no long path of its own, and its
    // valid names are drives such as "c:", without a backslash; inside an ordinary directory the
    // same text is refused.
    Testing::path_dir all(u"");
    EXPECT_FALSE(all.own_long_path(out));
    EXPECT_TRUE(all.is_valid_name(u"c:"));
    EXPECT_FALSE(all.is_valid_name(u"c:\\"));
    EXPECT_TRUE(d.is_valid_name(u"name"));
    EXPECT_FALSE(d.is_valid_name(u"c:"));
}

// ---- identifiers ------------------------------------------------------------

TEST_F(FileInterfaces, IdentifiersShareOneCountedBlock) {
    // The zero at the end belongs to the data. The identifier keeps plain bytes with a length, so
    // they are compared with memcmp and not as a string.
    const uint8_t extra[3] = {'C', ':', 0};
    the_identifier a(u"name", extra, sizeof extra);
    EXPECT_FALSE(a.uses_empty_block());
    EXPECT_EQ(std::u16string(a.name()), u"name");
    ASSERT_NE(a.data(), nullptr);
    EXPECT_EQ(std::memcmp(a.data(), extra, 3), 0);
    EXPECT_EQ(a.share_count(), 1);
    {
        // A clone adds a reference to the block instead of copying it: the count goes from 1 to 2
        // and drops back when the clone is destroyed.
        std::unique_ptr<the_identifier> b(a.clone());
        EXPECT_EQ(a.share_count(), 2);
        EXPECT_EQ(b->name(), a.name());   // the same block
    }
    EXPECT_EQ(a.share_count(), 1);

    the_identifier name_only(u"x");
    EXPECT_EQ(name_only.data(), nullptr);
    // Bytes without a name still need a block of their own. The name then reads as an empty
    // string, not as null.
    the_identifier bytes_only(nullptr, extra, 1);
    EXPECT_FALSE(bytes_only.uses_empty_block());
    EXPECT_EQ(std::u16string(bytes_only.name()), u"");
}

TEST_F(FileInterfaces, EmptyAndUnallocatableIdentifiersShareTheStaticBlock) {
    the_identifier empty(u"");
    the_identifier null_name(nullptr);
    ASSERT_TRUE(empty.uses_empty_block());
    ASSERT_TRUE(null_name.uses_empty_block());
    // Read rather than assumed, because every empty identifier alive counts on the same static
    // block; here there are at least two.
    int32_t count = empty.share_count();
    {
        std::unique_ptr<the_identifier> copy(empty.clone());
        EXPECT_EQ(empty.share_count(), count + 1);
    }
    EXPECT_EQ(empty.share_count(), count);
    // A block too large to allocate.
    const uint8_t one = 1;
    // The size has to be checked for overflow: "n" with its terminator takes 4 bytes, and SIZE_MAX
    // - 2 plus 4 wraps round to 1. The constructor falls back to the static block, dropping both
    // name and data, and raises no error.
    the_identifier huge(u"n", &one, SIZE_MAX - 2);
    EXPECT_TRUE(huge.uses_empty_block());
    EXPECT_EQ(std::u16string(huge.name()), u"");
    EXPECT_EQ(huge.data(), nullptr);
    // Repeated clones and deletes must leave the static block intact, since the other empty
    // identifiers still read from it.
    for (int i = 0; i < 3; ++i) delete huge.clone();
    EXPECT_EQ(std::u16string(empty.name()), u"");
}

// ---- times ------------------------------------------------------------------

int32_t BiasCentralEurope() { return -60; }
// A bias is the number of minutes to add to local time to get UTC, as Windows defines it: positive
// west of Greenwich, negative east of it.
int32_t BiasNewYork() { return 300; }

TEST_F(FileInterfaces, TimesAndFileTimes) {
    set_time_zone_bias_source(BiasCentralEurope);
    // Times are milliseconds since 1970, file times are 100 ns ticks since 1601, so 1000 ms adds
    // 10,000,000 ticks to 116444736000000000. Zero means unknown on both sides and maps to zero,
    // not to the start of 1970.
    struct Case {
        int64_t ms;
        uint64_t filetime;
    } cases[] = {
        {0, 0},
        {1000, 116444736010000000ULL},
        {-1000, 116444735990000000ULL},
        // 2001-09-09 01:46:40 UTC (date -u -d @1000000000)
        {1000000000000LL, 126444736000000000ULL},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(time_to_filetime(c.ms), c.filetime) << c.ms;
        EXPECT_EQ(filetime_to_time(c.filetime), c.ms) << c.ms;
    }
    // 1970-01-01 00:00 UTC reads as unknown; the division truncates.
    EXPECT_EQ(filetime_to_time(116444736000000000ULL), 0);
    EXPECT_EQ(filetime_to_time(116444736010009999ULL), 1000);
    reset_time_zone_bias_for_testing();
}

TEST_F(FileInterfaces, FatEntryWithoutDateReadsAsUnknown) {
    // 1980-01-01 00:00 UTC is 315532800 s (date -u -d 1980-01-01 +%s).
    const uint64_t utc_1980 = 119600064000000000ULL;
    // Ties the constant to its parts: seconds from 1970 to 1980 plus seconds from 1601 to 1970, in
    // milliseconds, times 10,000 ticks.
    ASSERT_EQ(utc_1980, (315532800000ULL + 11644473600000ULL) * 10000ULL);
    set_time_zone_bias_source(BiasCentralEurope);
    // Local midnight in UTC+1 is 23:00 UTC the day before.
    EXPECT_EQ(filetime_to_time(utc_1980 - 60ULL * 600000000ULL), 0);
    // The same instant is 01:00 local time in this zone, so it is a real time and is kept.
    EXPECT_EQ(filetime_to_time(utc_1980), 315532800000LL);
    set_time_zone_bias_source(BiasNewYork);
    // Five hours behind UTC, local midnight falls at 05:00 UTC. One minute is 600,000,000 ticks.
    EXPECT_EQ(filetime_to_time(utc_1980 + 300ULL * 600000000ULL), 0);
    // This instant read as unknown under the other bias; here it is 18:00 on the last day of 1979
    // and converts normally.
    EXPECT_EQ(filetime_to_time(utc_1980 - 60ULL * 600000000ULL), 315529200000LL);
    reset_time_zone_bias_for_testing();
    // With the bias passed in as 0, midnight UTC itself is the unknown date.
    EXPECT_EQ(filetime_to_time_with_bias(utc_1980, 0), 0);
}

TEST_F(FileInterfaces, ZoneBiasFromTheSystemsReport) {
    // The arguments are the system's result code, the base bias, then the extra for standard and
    // for daylight time. Result 2 adds the last one, -60 + -60 = -120; result 0 ignores both
    // extras, even the 10 given below.
    EXPECT_EQ(time_zone_bias_from(1, -60, 0, -60), -60);     // standard time
    EXPECT_EQ(time_zone_bias_from(2, -60, 0, -60), -120);    // daylight time
    EXPECT_EQ(time_zone_bias_from(0, 300, 10, -60), 300);    // no zone rule
    EXPECT_EQ(time_zone_bias_from(0xFFFFFFFFu, 300, 0, -60), 0);   // failure
}

// ---- the library's errors -----------------------------------------------------

TEST_F(FileInterfaces, WindowsErrorsMapToTheLibraryCodes) {
    struct Case {
        uint32_t windows_error;
        uint32_t code;
        const char16_t* text;
    } cases[] = {
        {2, 0x40011, u"The specified file does not exist."},
        {5, 0x40014, u"Access to the file is denied."},
        {32, 0x40014, u"Access to the file is denied."},
        {8, 0x40006, u"Not enough memory to complete the operation."},
        {18, 0x40002, u"The end of the file has been reached."},
        {38, 0x40002, u"The end of the file has been reached."},
        {19, 0x4000C, u"The file is read-only."},
        {21, 0x4000B, u"The drive is not ready."},
        {33, 0x40017, u"Failed to lock the file."},
        {39, 0x40004, u"The disk is full."},
        {112, 0x40004, u"The disk is full."},
        {67, 0x40015, u"Network disconnected."},
        {1203, 0x40015, u"Network disconnected."},
        {1231, 0x40015, u"Network disconnected."},
        {1232, 0x40015, u"Network disconnected."},
        {183, 0x40013, u"The file (folder) already exists."},
        {1219, 0x40013, u"The file (folder) already exists."},
        {1005, 0x4000E, u"The operation is not supported."},
        {1223, 0x4000F, u"Canceled."},
        // not in the table: the operation's own code
        {87, 0x40001, u"Error occurred while reading the file."},
        {1117, 0x40003, u"Error occurred while writing the file."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.windows_error);
        // Rows found in the table must override this fallback. Error 1117 gets a different one
        // from 87, which proves that an unlisted error takes the code passed in and not a fixed
        // default.
        uint32_t fallback = c.windows_error == 1117 ? 0x40003 : 0x40001;
        Common::Error e = file_system_error(1, 2, c.windows_error, fallback, "ReadFile");
        EXPECT_EQ(e.Code(), c.code);
        EXPECT_EQ(e.GetText(), c.text);
        EXPECT_STREQ(e.GetTextA("function"), "ReadFile");
        EXPECT_EQ(e.GetTextA("filename"), nullptr);
        EXPECT_STREQ(e.ParameterNames(), "function");
        // Several system errors share one library code, 5 and 32 for example, so the exact number
        // survives only in the cause, in HRESULT form: 5 becomes 0x80070005.
        Common::Error cause = e.GetCause();
        EXPECT_EQ(cause.Code(), 0xFFF0u);
        EXPECT_EQ(cause.GetNumber("code"), 0x80070000u | c.windows_error);
    }
}

TEST_F(FileInterfaces, FunctionErrorsKeepCatalogTextsByReference) {
    const char16_t* catalog_text = file_error_text(Common::kErrorNotFound);
    Common::Error e = file_function_error(1, 2, Common::kErrorNotFound, catalog_text, "CreateFile");
    auto* record = e.Record();
    // Compares addresses, not characters: the record points into the catalog, so the catalog text
    // has to outlive the error.
    EXPECT_EQ(reinterpret_cast<const void*>(record->text), catalog_text);
    // The function name is copied behind the fixed part.
    Common::Error copy = file_function_error(1, 2, Common::kErrorNotFound, u"own text", "X");
    EXPECT_EQ(copy.GetText(), u"own text");
    EXPECT_STREQ(copy.GetTextA("function"), "X");
    // Code 0 means success, so the result is empty even though a text and a function name were
    // given.
    EXPECT_TRUE(file_function_error(1, 2, 0, u"t", "f").IsEmpty());
}

TEST_F(FileInterfaces, LibraryCodesHaveTheirTexts) {
    struct Case {
        uint32_t code;
        const char16_t* text;
    } cases[] = {
        {0x40001, u"Error occurred while reading the file."},
        {0x40003, u"Error occurred while writing the file."},
        {0x40005, u"Error occurred while searching in the file."},
        {0x40007, u"Error occurred while opening the file."},
        {0x40008, u"Error occurred while deleting the file."},
        {0x40009, u"Error occurred while renaming the file."},
        {0x4000A, u"Error occurred while creating the file."},
        {0x4000D, u"The file is corrupted."},
        {0x4000E, u"The operation is not supported."},
        {0x4001A, u"Error occurred while recovering."},
    };
    for (const auto& c : cases) {
        // Must stop the test on null, because building a string from a null pointer on the next
        // line would be undefined.
        ASSERT_NE(file_error_text(c.code), nullptr) << std::hex << c.code;
        EXPECT_EQ(std::u16string(file_error_text(c.code)), c.text) << std::hex << c.code;
    }
    // A code without a text gives null, not an empty string.
    EXPECT_EQ(file_error_text(0x40018), nullptr);
}

TEST_F(FileInterfaces, DriveTypesAsKinds) {
    // Indexed by the value GetDriveType returns, 2 for removable up to 6 for a RAM disk. Unknown
    // (0), no root (1) and the out-of-range 7 all end up as 137.
    const uint32_t kinds[] = {137, 137, 130, 131, 132, 133, 136, 137};
    for (uint32_t type = 0; type < 8; ++type) EXPECT_EQ(drive_type_kind(type), kinds[type]) << type;
}

}  // namespace
