// The portable helpers of the NT directory: native object names, the
// file-call error, the serialised security blocks, exact reads and the
// per-thread values.
#include <gtest/gtest.h>

#include <cstring>
#include <thread>
#include <vector>

#include "file/fakes.h"
#include "file/nt_object.h"
#include "file/thread_value.h"
#include "support/catalog_fixture.h"

namespace {

TEST(NtNativeName, TranslatesEachPathForm) {
    const struct {
        const char16_t* path;
        const char16_t* native;
    } cases[] = {
        {u"C:\\x", u"\\??\\C:\\x"},
        {u"\\\\?\\C:\\x", u"\\??\\C:\\x"},
        {u"\\\\server\\share\\x", u"\\??\\UNC\\server\\share\\x"},
        {u"\\\\?\\UNC\\server\\share\\x", u"\\??\\UNC\\server\\share\\x"},
        {u"\\Device\\HarddiskVolume1\\x", u"\\Device\\HarddiskVolume1\\x"},
        {u"\\device\\x", u"\\??\\\\device\\x"},   // compared exactly
        {u"", u"\\??\\"},
    };
    for (const auto& c : cases) EXPECT_EQ(nt_native_name(c.path), c.native);
}

TEST(FileCallError, CarriesFunctionFileNameAndCause) {
    Testing::EnsureProductCatalog();
    // The third argument is the system error, and 0x40008 is the code to use when that error has
    // no mapping.
    Common::Error e = file_call_error(1, 2, 2 /* file not found */, 0x40008, "DeleteFileW",
                                      u"\\\\?\\C:\\gone.txt");
    EXPECT_EQ(e.Code(), 0x40011u);   // mapped from the system error
    EXPECT_STREQ(e.GetTextA("function"), "DeleteFileW");
    EXPECT_EQ(std::u16string(e.GetTextW("filename")), u"\\\\?\\C:\\gone.txt");
    // Each parameter is kept in one width: the function as narrow text and the file name as wide
    // text. Asking for the other width gives null, not a conversion.
    EXPECT_EQ(e.GetTextA("filename"), nullptr);
    EXPECT_EQ(e.GetTextW("function"), nullptr);
    EXPECT_STREQ(e.ParameterNames(), "function,filename");
    EXPECT_FALSE(e.GetText().empty());
    EXPECT_FALSE(e.GetCause().IsEmpty());

    Common::Error d = file_call_error(1, 2, 1117 /* unmapped */, 0x40008, "RemoveDirectoryW",
                                      u"x");
    EXPECT_EQ(d.Code(), 0x40008u);   // the default stands
    Common::Error copy = d;          // records survive copies
    EXPECT_STREQ(copy.GetTextA("function"), "RemoveDirectoryW");
}

TEST(SecurityBlocks, SerialiseInOrderWithLittleEndianLengths) {
    file_security_blocks blocks;
    // The slot number is a position and not the kind. The kinds are the Windows security
    // information bits: owner 1, group 2, DACL 4, SACL 8.
    EXPECT_EQ(blocks.at(0).kind, 4u);   // DACL, group, owner, SACL
    EXPECT_EQ(blocks.at(1).kind, 2u);
    EXPECT_EQ(blocks.at(2).kind, 1u);
    EXPECT_EQ(blocks.at(3).kind, 8u);
    const uint8_t dacl[] = {1, 2, 3};
    // 300 bytes do not fit a one-byte length, so the order of the length bytes shows below.
    const uint8_t owner[300] = {9};
    ASSERT_TRUE(blocks.assign(0, dacl, sizeof dacl));
    ASSERT_TRUE(blocks.assign(2, owner, sizeof owner));
    // The SACL could not be read: its length is 0.
    uint32_t size = 0;
    // The caller owns the returned array, and its size comes back through the argument.
    std::unique_ptr<uint8_t[]> block(blocks.serialise(&size));
    ASSERT_TRUE(block);
    // Four lengths of 4 bytes make 16, and they are written for empty blocks too.
    EXPECT_EQ(size, 16u + 3 + 300);
    const std::vector<uint8_t> head(block.get(), block.get() + 7);
    EXPECT_EQ(head, (std::vector<uint8_t>{3, 0, 0, 0, 1, 2, 3}));
    // The DACL takes bytes 0 to 6, so the group's length stands at 7, the owner's at 11 and the
    // owner's data from 15 to 314. The SACL's length fills the last four bytes, 315 to 318.
    EXPECT_EQ(block[7], 0);   // group: empty
    EXPECT_EQ(block[11], 0x2C);   // owner: 300 = 0x012C
    EXPECT_EQ(block[12], 0x01);
    EXPECT_EQ(block[size - 4], 0);   // SACL: empty

    file_security_blocks loaded;
    ASSERT_TRUE(loaded.load(block.get(), size));
    EXPECT_EQ(loaded.at(0).size, 3u);
    EXPECT_EQ(loaded.at(1).size, 0u);
    // An empty block is loaded as a null pointer, so the size must be looked at before the data is
    // used.
    EXPECT_EQ(loaded.at(1).data, nullptr);
    EXPECT_EQ(loaded.at(2).size, 300u);
    EXPECT_EQ(std::memcmp(loaded.at(2).data.get(), owner, 300), 0);
    EXPECT_EQ(loaded.at(3).size, 0u);
}

TEST(SecurityBlocks, LoadStaysInsideTheBlock) {
    // The owner claims more bytes than the block holds.
    const uint8_t block[] = {1, 0, 0, 0, 7, 0, 0, 0, 0, 0xFF, 0, 0, 0, 1, 2};
    file_security_blocks loaded;
    // The DACL has length 1 and the group 0. The owner's length at byte 9 says 255, but only 2 of
    // the 15 bytes follow it, so loading stops there: what was read before stays, the rest is
    // empty.
    EXPECT_FALSE(loaded.load(block, sizeof block));
    EXPECT_EQ(loaded.at(0).size, 1u);
    EXPECT_EQ(loaded.at(2).size, 0u);
    EXPECT_EQ(loaded.at(3).size, 0u);
    EXPECT_FALSE(loaded.load(block, 2));   // not even one length
    // The slot held 1 byte from the first load, so a failed load also clears what the object had
    // before.
    EXPECT_EQ(loaded.at(0).size, 0u);
}

TEST(ReadExact, ShortReadsEndWithTheEndOfFile) {
    Testing::EnsureProductCatalog();
    Testing::memory_file in;
    in.bytes = {1, 2, 3};
    uint8_t buffer[8] = {};
    read_exact(&in, buffer, 2);
    EXPECT_TRUE(in.ok());
    // Asks for 4 bytes with 1 left. The shortage is reported as the end of the file, on the file
    // object itself.
    read_exact(&in, buffer, 4);
    EXPECT_EQ(in.last_error().Code(), 0x40002u);
    EXPECT_EQ(buffer[0], 3);   // the byte that came stays
    Common::DropError(in.take_error());   // clears the pending error, already checked above
    // Makes the next read fail by itself. That read delivers too little as well, but the
    // end-of-file code must not replace its error.
    in.fail_next = Common::kErrorReadFailed;
    read_exact(&in, buffer, 1);
    EXPECT_EQ(in.last_error().Code(), 0x40001u);   // the read's own error stays
}

TEST(FileInfoRecord, StartsTaggedAndEmpty) {
    file_info_record r;
    EXPECT_EQ(r.tag, 0x4D544653u);
    // The three times joined by OR are 0 only if each of them is 0.
    EXPECT_EQ(r.write_time | r.creation_time | r.access_time, 0);
    // This is 1 January 1970 counted in units of 100 ns since 1601, and 10000 such units make one
    // millisecond.
    EXPECT_EQ(filetime_to_unix_millis(116444736000000000ULL), 0);
    EXPECT_EQ(filetime_to_unix_millis(116444736000000000ULL + 10000), 1);
}

TEST(ThreadValue, DefaultsAndPerThreadValues) {
    for (ThreadValue* v : {&owner_window_value(), &network_token_value(), &logon_callback_value()})
        EXPECT_EQ(v->get(), 0u);
    // A separate object, so changing its default leaves the three shared values alone.
    ThreadValue value;
    value.set_default(9);
    EXPECT_EQ(value.get(), 9u);
    value.set(0);
    EXPECT_EQ(value.get(), 0u);   // a stored 0 is not the default
    value.set(42);
    // 1 is neither the stored value nor the default, so a thread that wrote nothing would be
    // noticed. The new thread must see the default 9 and not this thread's 42.
    uintptr_t other = 1;
    std::thread([&] { other = value.get(); }).join();
    EXPECT_EQ(other, 9u);
    EXPECT_EQ(value.get(), 42u);
    // Clearing brings the default back, whereas storing 0 hides it.
    value.clear();
    EXPECT_EQ(value.get(), 9u);
}

}  // namespace

namespace {

// Writes the low byte of each unit first, as reparse data needs: "D" becomes 0x44, 0x00. No
// terminator is added, so callers append their own.
std::vector<uint8_t> utf16_bytes(const std::u16string& text) {
    std::vector<uint8_t> out;
    for (char16_t c : text) {
        out.push_back(uint8_t(c));
        out.push_back(uint8_t(c >> 8));
    }
    return out;
}

TEST(ReparseData, MountPointOfADriveRoot) {
    std::vector<uint8_t> data;
    ASSERT_TRUE(mount_point_reparse_data(u"\\\\?\\D:\\", u"D:\\", data));
    // 2 x 7 + 2 x 3 + 20 bytes.
    ASSERT_EQ(data.size(), 40u);
    // The length 32 is the 40 bytes without the 8-byte header. The name lengths 14 and 6 leave out
    // the terminators, but the print name's offset 16 counts the first one: 14 + 2. Offsets are
    // taken from byte 16 of the data.
    const std::vector<uint8_t> head(data.begin(), data.begin() + 16);
    EXPECT_EQ(head, (std::vector<uint8_t>{0x03, 0x00, 0x00, 0xA0, 32, 0, 0, 0,   // tag, length, reserved
                                          0, 0, 14, 0, 16, 0, 6, 0}));           // offsets, lengths
    std::vector<uint8_t> names = utf16_bytes(u"\\??\\D:\\");
    // Each name is followed by a two-byte zero. These two terminators and the 16 bytes before the
    // names make up the 20 in the size above.
    names.push_back(0);
    names.push_back(0);
    const std::vector<uint8_t> print = utf16_bytes(u"D:\\");
    names.insert(names.end(), print.begin(), print.end());
    names.push_back(0);
    names.push_back(0);
    EXPECT_EQ(std::vector<uint8_t>(data.begin() + 16, data.end()), names);

    // What the directory reads back is the plain target.
    std::u16string target;
    ASSERT_TRUE(reparse_link_target(data.data(), data.size(), target));
    EXPECT_EQ(target, u"D:\\");
}

TEST(ReparseData, LimitAndTargetsReadBack) {
    // Starts with contents, to show that a refusal leaves the caller's vector as it was.
    std::vector<uint8_t> data{1, 2, 3};
    // The names have 4107 and 4103 characters, so the data would need 2 x 8210 + 20 = 16440 bytes,
    // more than the 16384 allowed.
    const std::u16string long_target = u"\\\\?\\C:\\" + std::u16string(4100, u'a');
    EXPECT_FALSE(mount_point_reparse_data(long_target, long_target.substr(4), data));
    EXPECT_EQ(data.size(), 3u);   // untouched

    struct {
        const char16_t* long_path;
        const char16_t* print;
        // What reading back gives is not always the print name: a drive path is shown plain, while
        // volume and share targets keep a "\\?\" form.
        const char16_t* shown;
    } cases[] = {
        {u"\\\\?\\C:\\data", u"C:\\data", u"C:\\data"},
        {u"\\\\?\\Volume{1234}\\", u"\\\\?\\Volume{1234}\\", u"\\\\?\\Volume{1234}\\"},
        {u"\\\\?\\UNC\\server\\share", u"\\\\server\\share", u"\\\\?\\UNC\\server\\share"},
    };
    for (const auto& c : cases) {
        // The vector is reused from case to case, so the old contents must be replaced and not
        // added to.
        ASSERT_TRUE(mount_point_reparse_data(c.long_path, c.print, data));
        std::u16string target;
        ASSERT_TRUE(reparse_link_target(data.data(), data.size(), target));
        EXPECT_EQ(target, c.shown);
    }
}

// Symbolic-link data: the names start at byte 20, behind the flags word.
std::vector<uint8_t> symlink_data(const std::u16string& substitute, uint32_t flags) {
    std::vector<uint8_t> data(20, 0);
    data[0] = 0x0C;
    data[3] = 0xA0;
    data[10] = uint8_t(substitute.size() * 2);
    data[16] = uint8_t(flags);
    const auto name = utf16_bytes(substitute);
    data.insert(data.end(), name.begin(), name.end());
    return data;
}

TEST(ReparseData, SymbolicLinksAndBrokenData) {
    std::u16string target;
    // Flag 1 marks a relative link, whose target is returned as it stands.
    auto relative = symlink_data(u"..\\other", 1);
    ASSERT_TRUE(reparse_link_target(relative.data(), relative.size(), target));
    EXPECT_EQ(target, u"..\\other");
    auto absolute = symlink_data(u"\\??\\E:\\x", 0);
    ASSERT_TRUE(reparse_link_target(absolute.data(), absolute.size(), target));
    EXPECT_EQ(target, u"E:\\x");
    auto no_prefix = symlink_data(u"E:\\x", 0);
    EXPECT_FALSE(reparse_link_target(no_prefix.data(), no_prefix.size(), target));
    // A name that runs past the data, and another tag.
    EXPECT_FALSE(reparse_link_target(absolute.data(), absolute.size() - 2, target));
    // Changes the tag to 0x8000000C, which is neither a mount point nor a symbolic link.
    absolute[3] = 0x80;
    EXPECT_FALSE(reparse_link_target(absolute.data(), absolute.size(), target));
}

}  // namespace

namespace {

// The tag counts only when the reparse bit 0x400 is set and the offline bit 0x1000 is not;
// otherwise the directory bit 0x10 alone decides. One tag can give two kinds: 0xA000000C is 151 on
// a directory and 5 on a file, while 0xA0000003 has a kind of its own on directories alone.
TEST(FindEntryKind, FromAttributesAndTag) {
    const struct {
        uint32_t attributes;
        uint32_t tag;
        uint32_t kind;
    } cases[] = {
        {0x20, 0, 0},                    // archive file
        {0x10, 0, 128},                  // directory
        {0x410, 0xA0000003u, 150},       // junction / mount point
        {0x410, 0xA000000Cu, 151},       // directory symbolic link
        {0x420, 0xA000000Cu, 5},         // file symbolic link
        {0x420, 0x80000009u, 154},
        {0x1410, 0xA0000003u, 128},      // offline: a plain directory
        {0x1420, 0xA000000Cu, 0},        // offline: a plain file
        {0x410, 0x00000017u, 128},       // other tag, no name surrogate
        {0x420, 0xA0000003u, 0},         // a surrogate on a file is a file
    };
    for (const auto& c : cases)
        EXPECT_EQ(find_entry_kind(c.attributes, c.tag), c.kind) << std::hex << c.attributes << " " << c.tag;
}

}  // namespace
