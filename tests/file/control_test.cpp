// The NT directory's own control requests under Wine: where Wine answers
// a function for real (file times, volume information, security, restart
// renames) the system's own calls are the oracle; where it lacks one or
// only pretends (encryption, short names) the error path runs against Wine
// and the success path against the stand-in.
#include "control_support.h"

namespace {

using namespace control_support;

// ---- "STME", "GFST", "PDRN", "SRSQ", "CMPR" -----------------------------------

TEST_F(Control, EntryTimesAreSetOnAFileAndAFolder) {
    write_file(path(u"t.txt"), "x");
    ASSERT_TRUE(CreateDirectoryW(W(Long(path(u"sub"))), nullptr));
    for (const char16_t* name : {u"t.txt", u"sub"}) {
        entry_times_request r = {kControlSetEntryTimes, name, 1000, 86400000ull * 365, 0};
        dir_->control(&r);
        ASSERT_TRUE(dir_->ok()) << std::hex << dir_->last_error().Code();
        // The request counts milliseconds from 1970, the system 100 ns units from 1601. 1970 is
        // 116444736000000000 there, and 1000 ms add 1000 * 10000 = 10000000.
        EXPECT_EQ(file_time(path(name), kWrite), 116444736010000000ull);
        // Wine keeps no creation time of its own (it shows the earlier of
        // the write and change times), so only the write time is compared.
        const uint64_t access = file_time(path(name), kAccess);
        // All three 0: the file is opened and nothing changes.
        entry_times_request none = {kControlSetEntryTimes, name, 0, 0, 0};
        dir_->control(&none);
        ASSERT_TRUE(dir_->ok());
        EXPECT_EQ(file_time(path(name), kWrite), 116444736010000000ull);
        EXPECT_EQ(file_time(path(name), kAccess), access);
    }
    entry_times_request missing = {kControlSetEntryTimes, u"nothing.txt", 1000, 0, 0};
    dir_->control(&missing);
    // The failure comes from opening the entry, before any time is set, as the function name in
    // the next check shows.
    EXPECT_EQ(dir_->last_error().Code(), Common::kErrorNotFound);
    EXPECT_STREQ(dir_->last_error().GetTextA("function"), "OpenFileW");
}

TEST_F(Control, FileSystemNameOfAFolderAndARoot) {
    wchar_t expected[64] = {};
    DWORD longest = 0, flags = 0;
    ASSERT_TRUE(GetVolumeInformationW(L"C:\\", nullptr, 0, nullptr, &longest, &flags, expected, 64));
    for (const char16_t* where : {u"C:\\", base_.c_str()}) {
        winnt_dir d(where);
        // The name starts as "?", so a request that succeeds without filling it in cannot pass.
        file_system_name_request r = {kControlFileSystemName, {u'?'}};
        d.control(&r);
        ASSERT_TRUE(d.ok()) << std::hex << d.last_error().Code();
        EXPECT_EQ(std::u16string(r.name), U(expected));
    }
}

// Returns the registry's list of renames due at restart as a flat sequence of source, target,
// source, target. A missing key or value gives an empty list.
std::vector<std::wstring> pending_renames() {
    std::vector<std::wstring> out;
    HKEY key;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"System\\CurrentControlSet\\Control\\Session Manager", 0,
                      KEY_READ, &key) != ERROR_SUCCESS)
        return out;
    DWORD size = 0, type = 0;
    if (RegQueryValueExW(key, L"PendingFileRenameOperations", nullptr, &type, nullptr, &size) ==
            ERROR_SUCCESS &&
        size) {
        // The size is in bytes, two to a character. The two extra zeros end the last string even
        // if the stored value lacks its terminators.
        std::vector<wchar_t> text(size / 2 + 2, 0);
        RegQueryValueExW(key, L"PendingFileRenameOperations", nullptr, &type,
                         reinterpret_cast<BYTE*>(text.data()), &size);
        // An empty string is a valid target here, so the loop runs by length and does not stop at
        // the first empty entry. For a,0,0,b,0,c,0,0 the positions 0, 2, 3, 5 and 7 give "a", "",
        // "b", "c" and "", the last from the list's own terminator.
        for (size_t at = 0; at < size / 2;) {
            std::wstring entry(text.data() + at);
            out.push_back(entry);
            at += entry.size() + 1;
        }
    }
    RegCloseKey(key);
    return out;
}

TEST_F(Control, RestartRenameAndDeletion) {
    write_file(path(u"old.dll"), "old");
    write_file(path(u"from.dll"), "from");
    // A null target asks for deletion, which is stored as an empty target string.
    pending_rename_request deletion = {kControlPendingRename, u"old.dll", nullptr};
    dir_->control(&deletion);
    ASSERT_TRUE(dir_->ok()) << std::hex << dir_->last_error().Code();
    pending_rename_request rename = {kControlPendingRename, u"from.dll", u"to.dll"};
    dir_->control(&rename);
    ASSERT_TRUE(dir_->ok()) << std::hex << dir_->last_error().Code();
    const std::vector<std::wstring> pending = pending_renames();
    // Pairs of source and target; an empty target deletes.
    auto find_pair = [&](const std::u16string& source, const std::wstring& target) {
        const std::wstring s = L"\\??\\" + std::wstring(W(source));
        // Steps by two so that a target is never taken for a source. The bound i + 1 also skips
        // the single empty entry that the list's terminator leaves at the end.
        for (size_t i = 0; i + 1 < pending.size(); i += 2)
            if (_wcsicmp(pending[i].c_str(), s.c_str()) == 0 && _wcsicmp(pending[i + 1].c_str(), target.c_str()) == 0)
                return true;
        return false;
    };
    EXPECT_TRUE(find_pair(path(u"old.dll"), L""));
    EXPECT_TRUE(find_pair(path(u"from.dll"), L"\\??\\" + std::wstring(W(path(u"to.dll")))));
    EXPECT_TRUE(exists(path(u"old.dll"))) << "nothing happens before the restart";

    const size_t before = pending.size();
    // A file on a network share is refused. The error has no cause beneath it (code 0), and the
    // list must keep its length, since an accepted request would add a source and a target.
    pending_rename_request remote = {kControlPendingRename, u"\\\\server\\share\\x.dll", nullptr};
    dir_->control(&remote);
    EXPECT_EQ(dir_->last_error().Code(), Common::kErrorRenameFailed);
    EXPECT_EQ(dir_->last_error().GetCause().Code(), 0u);
    EXPECT_EQ(pending_renames().size(), before);
}

TEST_F(Control, SecurityBlocksAreWrittenToAFile) {
    write_file(path(u"model.txt"), "m");
    write_file(path(u"copy.txt"), "c");
    set_distinctive_dacl(path(u"model.txt"));
    // Without a difference at the start, the equality checked after the request would hold even if
    // nothing had been written.
    ASSERT_NE(dacl_text(path(u"model.txt")), dacl_text(path(u"copy.txt")));
    file_security_blocks blocks;
    // The long form is spelled out because this call goes to the blocks directly, while the
    // request below takes a name relative to the directory.
    ASSERT_TRUE(blocks.read_from(Long(path(u"model.txt")).c_str()));
    uint32_t size = 0;
    // The caller owns the serialised array. The request carries only a pointer to it and its size,
    // so it must live until the last control call.
    std::unique_ptr<uint8_t[]> serialised(blocks.serialise(&size));
    ASSERT_TRUE(serialised);
    set_security_blocks_request r = {kControlSetSecurityBlocks, u"copy.txt", serialised.get(), size};
    dir_->control(&r);
    EXPECT_TRUE(dir_->ok());
    EXPECT_EQ(dacl_text(path(u"copy.txt")), dacl_text(path(u"model.txt")));
    // Security that cannot be written ends without an error.
    set_security_blocks_request missing = {kControlSetSecurityBlocks, u"none.txt", serialised.get(), size};
    dir_->control(&missing);
    EXPECT_TRUE(dir_->ok());
}

TEST_F(Control, CompressionActsOnTheDirectoryItself) {
    // Wine's file systems have no compression: the system's refusal comes
    // back with the request's function and code.
    compression_request r = {kControlCompression, 1};
    // The request has no name field: its target is the directory object that receives it.
    dir_->control(&r);
    ASSERT_TRUE(dir_->failed());
    EXPECT_STREQ(dir_->last_error().GetTextA("function"), "FSCTL_SET_COMPRESSION");
    // The outer error names the failed function, and the system's own refusal hangs beneath it as
    // the cause.
    EXPECT_EQ(dir_->last_error().GetCause().Code(), Common::kErrorSystem);
    // The same request on a folder that does not exist fails one step earlier, at opening, so the
    // function differs from the one above.
    winnt_dir gone(base_ + u"missing\\");
    gone.control(&r);
    EXPECT_EQ(gone.last_error().Code(), Common::kErrorNotFound);
    EXPECT_STREQ(gone.last_error().GetTextA("function"), "OpenFileW");
}

TEST_F(Control, UnknownTagIsNotSupported) {
    // Only the tag is filled in, so the refusal has to come from the tag alone, with no further
    // fields to read.
    control_request r = {make_control_tag('Z', 'Z', 'Z', 'Z')};
    dir_->control(&r);
    EXPECT_EQ(dir_->last_error().Code(), Common::kErrorNotSupported);
}

// ---- "CRPT" and "SSFN" -------------------------------------------------------

TEST_F(Control, EncryptAndDecryptThroughTheSystemFunctions) {
    write_file(path(u"secret.txt"), "s");
    ASSERT_TRUE(CreateDirectoryW(W(Long(path(u"vault"))), nullptr));
    use_standin();
    for (const char16_t* name : {u"secret.txt", u"vault"}) {
        // The last field chooses the direction: 1 encrypts and 0 decrypts. Decrypting in the same
        // round also shows that the mark is removed again.
        encrypt_request on = {kControlEncrypt, name, 1};
        dir_->control(&on);
        ASSERT_TRUE(dir_->ok()) << std::hex << dir_->last_error().Code();
        EXPECT_TRUE(standin_encrypted(path(name)));
        encrypt_request off = {kControlEncrypt, name, 0};
        dir_->control(&off);
        ASSERT_TRUE(dir_->ok());
        EXPECT_FALSE(standin_encrypted(path(name)));
    }
    encrypt_request missing = {kControlEncrypt, u"none.txt", 1};
    dir_->control(&missing);
    EXPECT_EQ(dir_->last_error().Code(), Common::kErrorNotFound);
    EXPECT_STREQ(dir_->last_error().GetTextA("function"), "EncryptFileW");
    EXPECT_EQ(std::u16string(dir_->last_error().GetTextW("filename")), Long(path(u"none.txt")));

    // A system without the function.
    g_hidden = "DecryptFileW";
    set_file_entry_resolver(wine_without_hidden);
    encrypt_request off = {kControlEncrypt, u"secret.txt", 0};
    dir_->control(&off);
    EXPECT_EQ(dir_->last_error().Code(), Common::kErrorNotSupported);
}

TEST_F(Control, ShortNames) {
    write_file(path(u"a long file name.txt"), "x");
    // Wine has no SetFileShortNameW.
    short_name_request r = {kControlSetShortName, u"a long file name.txt", u"ALONGF~1.TXT"};
    // SetUp left no resolver, so this first attempt meets Wine itself.
    dir_->control(&r);
    EXPECT_EQ(dir_->last_error().Code(), Common::kErrorNotSupported);

    use_standin();
    // The same request again: only the resolver has changed, so the earlier failure must not have
    // been remembered.
    dir_->control(&r);
    ASSERT_TRUE(dir_->ok()) << std::hex << dir_->last_error().Code();
    EXPECT_EQ(standin_short_name(path(u"a long file name.txt")), L"ALONGF~1.TXT");

    // Breaks the 8.3 form on both sides of the dot: 11 characters where 8 are allowed, and 4 where
    // 3 are.
    short_name_request bad = {kControlSetShortName, u"a long file name.txt", u"TOOLONGNAME.TEXT"};
    dir_->control(&bad);
    EXPECT_EQ(dir_->last_error().Code(), Common::kErrorRenameFailed);
    EXPECT_STREQ(dir_->last_error().GetTextA("function"), "SetFileShortNameW");
    // Unlike the encryption error, this one names the directory, not the file whose short name was
    // refused.
    std::u16string own = Long(base_);
    EXPECT_EQ(std::u16string(dir_->last_error().GetTextW("filename")), own);
    // The refused request must leave the name set before it in place.
    EXPECT_EQ(standin_short_name(path(u"a long file name.txt")), L"ALONGF~1.TXT");

    short_name_request missing = {kControlSetShortName, u"none.txt", u"NONE.TXT"};
    dir_->control(&missing);
    // SetFileShortNameW works on an open handle, so a missing file already fails at the opening
    // step and no short name is recorded for it.
    EXPECT_EQ(dir_->last_error().Code(), Common::kErrorNotFound);
    EXPECT_STREQ(dir_->last_error().GetTextA("function"), "OpenFileW");
    EXPECT_EQ(standin_short_name(path(u"none.txt")), L"");
}


}  // namespace
