// The NT directory's own control requests, the backup and restore of one
// file and the raw encrypted transfer, under Wine.
//
// Where Wine answers a function for real (file times, volume information,
// security, restart renames) the system's own calls are the oracle.  Where
// Wine lacks the function or only pretends (the backup interface,
// encryption, short names), the error path runs against Wine itself and the
// success path against the stand-in library wztfsys.dll, whose state lives
// in the prefix's registry.
#include <gtest/gtest.h>

#include <windows.h>
#include <sddl.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "file/backup_stream_win32.h"
#include "file/dir_tree.h"
#include "file/file_backup.h"
#include "file/file_backup_win32.h"
#include "file/nt_dir.h"
#include "file/nt_object.h"
#include "file/raw_encrypted_win32.h"
#include "file/system_entries.h"
#include "file/fakes.h"
#include "support/catalog_fixture.h"
#include "windows/layer.h"

namespace {

using Bytes = std::vector<uint8_t>;

const wchar_t* W(const std::u16string& text) { return reinterpret_cast<const wchar_t*>(text.c_str()); }
const char16_t* U(const wchar_t* text) { return reinterpret_cast<const char16_t*>(text); }
std::u16string Long(const std::u16string& path) { return u"\\\\?\\" + path; }

// ---- the stand-in ----------------------------------------------------------

HMODULE g_standin = nullptr;
const char* g_hidden = nullptr;   // a function the imitated system lacks

FARPROC from_standin(const char* module, const char* name) {
    if (g_hidden && std::strcmp(g_hidden, name) == 0) return nullptr;
    if (g_standin)
        if (FARPROC p = GetProcAddress(g_standin, name)) return p;
    HMODULE loaded = GetModuleHandleA(module);
    return loaded ? GetProcAddress(loaded, name) : nullptr;
}

FARPROC wine_without_hidden(const char* module, const char* name) {
    if (g_hidden && std::strcmp(g_hidden, name) == 0) return nullptr;
    HMODULE loaded = GetModuleHandleA(module);
    return loaded ? GetProcAddress(loaded, name) : nullptr;
}

void use_standin() {
    if (!g_standin) {
        const char* build = std::getenv("WZT_BUILD");
        ASSERT_NE(build, nullptr);
        std::string path = std::string("Z:") + build + "/standins/filesys/dll/wztfsys.dll";
        for (char& c : path)
            if (c == '/') c = '\\';
        g_standin = LoadLibraryA(path.c_str());
        ASSERT_NE(g_standin, nullptr) << path;
    }
    set_file_entry_resolver(from_standin);
}

const wchar_t kStandinRoot[] = L"System\\WztStandins\\FileSystem";

std::wstring standin_key_path(const std::u16string& path) {
    std::wstring text = W(path);
    CharUpperBuffW(&text[0], DWORD(text.size()));
    return text;
}

bool standin_value(const wchar_t* sub, const std::wstring& name, std::vector<uint8_t>* out) {
    HKEY key;
    const std::wstring full = std::wstring(kStandinRoot) + L"\\" + sub;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, full.c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS)
        return false;
    DWORD size = 0, type = 0;
    LONG r = RegQueryValueExW(key, name.c_str(), nullptr, &type, nullptr, &size);
    if (r == ERROR_SUCCESS && out) {
        out->resize(size);
        r = RegQueryValueExW(key, name.c_str(), nullptr, &type, size ? out->data() : nullptr, &size);
    }
    RegCloseKey(key);
    return r == ERROR_SUCCESS;
}

bool standin_encrypted(const std::u16string& path) {
    return standin_value(L"Encrypted", standin_key_path(path), nullptr);
}

std::wstring standin_short_name(const std::u16string& path) {
    std::vector<uint8_t> bytes;
    if (!standin_value(L"ShortNames", standin_key_path(path), &bytes)) return L"";
    return std::wstring(reinterpret_cast<const wchar_t*>(bytes.data()));
}

std::wstring streams_key(const std::u16string& path) {
    std::wstring key = L"Streams\\" + standin_key_path(path);
    for (size_t i = 8; i < key.size(); ++i)
        if (key[i] == L'\\') key[i] = L'/';
    return key;
}

// An alternate data stream as the stand-in keeps it.
void put_stream(const std::u16string& path, const wchar_t* name, const std::string& data) {
    HKEY key;
    const std::wstring full = std::wstring(kStandinRoot) + L"\\" + streams_key(path);
    ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, full.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS,
                              nullptr, &key, nullptr),
              ERROR_SUCCESS);
    RegSetValueExW(key, name, 0, REG_BINARY, reinterpret_cast<const BYTE*>(data.data()),
                   DWORD(data.size()));
    RegCloseKey(key);
}

std::string get_stream(const std::u16string& path, const wchar_t* name) {
    std::vector<uint8_t> bytes;
    if (!standin_value(streams_key(path).c_str(), name, &bytes)) return "<missing>";
    return std::string(bytes.begin(), bytes.end());
}

// ---- files -----------------------------------------------------------------

void write_file(const std::u16string& path, const std::string& text) {
    HANDLE h = CreateFileW(W(Long(path)), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    DWORD done = 0;
    WriteFile(h, text.data(), DWORD(text.size()), &done, nullptr);
    CloseHandle(h);
}

std::string read_file(const std::u16string& path) {
    HANDLE h = CreateFileW(W(Long(path)), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0,
                           nullptr);
    if (h == INVALID_HANDLE_VALUE) return "<missing>";
    std::string text;
    char buffer[4096];
    DWORD got = 0;
    while (ReadFile(h, buffer, sizeof(buffer), &got, nullptr) && got) text.append(buffer, got);
    CloseHandle(h);
    return text;
}

bool exists(const std::u16string& path) {
    return GetFileAttributesW(W(Long(path))) != INVALID_FILE_ATTRIBUTES;
}

uint64_t file_time(const std::u16string& path, int which) {
    HANDLE h = CreateFileW(W(Long(path)), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                           OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (h == INVALID_HANDLE_VALUE) return 0;
    FILETIME t[3] = {};
    GetFileTime(h, &t[0], &t[1], &t[2]);
    CloseHandle(h);
    return (uint64_t(t[which].dwHighDateTime) << 32) | t[which].dwLowDateTime;
}
enum { kCreation = 0, kAccess = 1, kWrite = 2 };

Bytes security_of(const std::u16string& path, SECURITY_INFORMATION parts) {
    DWORD needed = 0;
    GetFileSecurityW(W(Long(path)), parts, nullptr, 0, &needed);
    Bytes sd(needed);
    if (!needed || !GetFileSecurityW(W(Long(path)), parts, sd.data(), needed, &needed)) sd.clear();
    return sd;
}

// A DACL that no default gives: only the system and the file's owner may
// reach it (Wine keeps what its file modes can say, and this it can).
void set_distinctive_dacl(const std::u16string& path) {
    Bytes owner = security_of(path, OWNER_SECURITY_INFORMATION);
    ASSERT_FALSE(owner.empty());
    PSID sid = nullptr;
    BOOL defaulted = FALSE;
    ASSERT_TRUE(GetSecurityDescriptorOwner(owner.data(), &sid, &defaulted));
    LPWSTR sid_text = nullptr;
    ASSERT_TRUE(ConvertSidToStringSidW(sid, &sid_text));
    const std::wstring sddl = L"D:P(A;;FA;;;SY)(A;;FA;;;" + std::wstring(sid_text) + L")";
    LocalFree(sid_text);
    PSECURITY_DESCRIPTOR sd = nullptr;
    ASSERT_TRUE(ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), SDDL_REVISION_1,
                                                                     &sd, nullptr));
    ASSERT_TRUE(SetFileSecurityW(W(Long(path)), DACL_SECURITY_INFORMATION, sd));
    LocalFree(sd);
}

std::wstring dacl_text(const std::u16string& path) {
    Bytes sd = security_of(path, DACL_SECURITY_INFORMATION);
    if (sd.empty()) return L"<none>";
    LPWSTR text = nullptr;
    if (!ConvertSecurityDescriptorToStringSecurityDescriptorW(sd.data(), SDDL_REVISION_1,
                                                              DACL_SECURITY_INFORMATION, &text,
                                                              nullptr))
        return L"<unreadable>";
    std::wstring out = text;
    LocalFree(text);
    return out;
}

// ---- records in memory -----------------------------------------------------

class memory_record : public file_backup_stream {
public:
    explicit memory_record(Bytes* bytes) : bytes_(bytes) {}
    void write(const block& data) override {
        bytes_->insert(bytes_->end(), data->data(), data->data() + data->length());
    }

private:
    Bytes* bytes_;
};

struct record_list : backup_record_sink, backup_record_source {
    std::vector<std::pair<uint8_t, Bytes>> records;
    size_t next = 0;

    file_backup_stream* create_record(uint8_t kind) override {
        records.emplace_back(kind, Bytes());
        return new memory_record(&records.back().second);
    }
    i_file* next_record(uint8_t* kind) override {
        if (next >= records.size()) {
            record(Common::kErrorEndOfFile);
            return nullptr;
        }
        auto* f = new Testing::memory_file;
        f->bytes = records[next].second;
        *kind = records[next].first;
        ++next;
        return f;
    }
    std::vector<uint8_t> kinds() const {
        std::vector<uint8_t> out;
        for (const auto& r : records) out.push_back(r.first);
        return out;
    }
    const Bytes* find(uint8_t kind) const {
        for (const auto& r : records)
            if (r.first == kind) return &r.second;
        return nullptr;
    }
};

class cancelling_progress : public backup_progress {
public:
    explicit cancelling_progress(uint64_t allowed) : allowed_(allowed) {}
    void progress(uint64_t done) override { last = done; }
    bool cancelled() override { return ++asks > allowed_; }
    uint32_t ask(uint32_t, const char16_t*) override { return kStop; }
    uint64_t last = 0;
    uint64_t asks = 0;

private:
    uint64_t allowed_;
};

// ---- fixture ---------------------------------------------------------------

class Control : public ::testing::Test {
protected:
    void SetUp() override {
        Testing::EnsureProductCatalog();
        Windows::ResolveEntryPoints();
        g_hidden = nullptr;
        set_file_entry_resolver(nullptr);
        wchar_t temp[MAX_PATH];
        GetTempPathW(MAX_PATH, temp);
        std::u16string t = U(temp);
        if (t.back() != u'\\') t += u'\\';
        base_ = t + u"wzt-ctl-" + U(std::to_wstring(GetCurrentProcessId()).c_str()) + u"-" +
                U(std::to_wstring(counter_++).c_str()) + u"\\";
        ASSERT_TRUE(CreateDirectoryW(W(Long(base_)), nullptr));
        dir_.reset(new winnt_dir(base_));
    }
    void TearDown() override {
        set_file_entry_resolver(nullptr);
        g_hidden = nullptr;
        dir_.reset();
        winnt_dir top(base_);
        remove_tree(&top, false);
    }
    std::u16string path(const std::u16string& name) const { return base_ + name; }
    std::u16string base_;
    std::unique_ptr<winnt_dir> dir_;
    static int counter_;
};
int Control::counter_ = 0;

// ---- "STME", "GFST", "PDRN", "SRSQ", "CMPR" -----------------------------------

TEST_F(Control, EntryTimesAreSetOnAFileAndAFolder) {
    write_file(path(u"t.txt"), "x");
    ASSERT_TRUE(CreateDirectoryW(W(Long(path(u"sub"))), nullptr));
    for (const char16_t* name : {u"t.txt", u"sub"}) {
        entry_times_request r = {kControlSetEntryTimes, name, 1000, 86400000ull * 365, 0};
        dir_->control(&r);
        ASSERT_TRUE(dir_->ok()) << std::hex << dir_->last_error().Code();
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
    EXPECT_EQ(dir_->last_error().Code(), Common::kErrorNotFound);
    EXPECT_STREQ(dir_->last_error().GetTextA("function"), "OpenFileW");
}

TEST_F(Control, FileSystemNameOfAFolderAndARoot) {
    wchar_t expected[64] = {};
    DWORD longest = 0, flags = 0;
    ASSERT_TRUE(GetVolumeInformationW(L"C:\\", nullptr, 0, nullptr, &longest, &flags, expected, 64));
    for (const char16_t* where : {u"C:\\", base_.c_str()}) {
        winnt_dir d(where);
        file_system_name_request r = {kControlFileSystemName, {u'?'}};
        d.control(&r);
        ASSERT_TRUE(d.ok()) << std::hex << d.last_error().Code();
        EXPECT_EQ(std::u16string(r.name), U(expected));
    }
}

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
        std::vector<wchar_t> text(size / 2 + 2, 0);
        RegQueryValueExW(key, L"PendingFileRenameOperations", nullptr, &type,
                         reinterpret_cast<BYTE*>(text.data()), &size);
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
        for (size_t i = 0; i + 1 < pending.size(); i += 2)
            if (_wcsicmp(pending[i].c_str(), s.c_str()) == 0 && _wcsicmp(pending[i + 1].c_str(), target.c_str()) == 0)
                return true;
        return false;
    };
    EXPECT_TRUE(find_pair(path(u"old.dll"), L""));
    EXPECT_TRUE(find_pair(path(u"from.dll"), L"\\??\\" + std::wstring(W(path(u"to.dll")))));
    EXPECT_TRUE(exists(path(u"old.dll"))) << "nothing happens before the restart";

    const size_t before = pending.size();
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
    ASSERT_NE(dacl_text(path(u"model.txt")), dacl_text(path(u"copy.txt")));
    file_security_blocks blocks;
    ASSERT_TRUE(blocks.read_from(Long(path(u"model.txt")).c_str()));
    uint32_t size = 0;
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
    dir_->control(&r);
    ASSERT_TRUE(dir_->failed());
    EXPECT_STREQ(dir_->last_error().GetTextA("function"), "FSCTL_SET_COMPRESSION");
    EXPECT_EQ(dir_->last_error().GetCause().Code(), Common::kErrorSystem);
    winnt_dir gone(base_ + u"missing\\");
    gone.control(&r);
    EXPECT_EQ(gone.last_error().Code(), Common::kErrorNotFound);
    EXPECT_STREQ(gone.last_error().GetTextA("function"), "OpenFileW");
}

TEST_F(Control, UnknownTagIsNotSupported) {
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
    dir_->control(&r);
    EXPECT_EQ(dir_->last_error().Code(), Common::kErrorNotSupported);

    use_standin();
    dir_->control(&r);
    ASSERT_TRUE(dir_->ok()) << std::hex << dir_->last_error().Code();
    EXPECT_EQ(standin_short_name(path(u"a long file name.txt")), L"ALONGF~1.TXT");

    short_name_request bad = {kControlSetShortName, u"a long file name.txt", u"TOOLONGNAME.TEXT"};
    dir_->control(&bad);
    EXPECT_EQ(dir_->last_error().Code(), Common::kErrorRenameFailed);
    EXPECT_STREQ(dir_->last_error().GetTextA("function"), "SetFileShortNameW");
    std::u16string own = Long(base_);
    EXPECT_EQ(std::u16string(dir_->last_error().GetTextW("filename")), own);
    EXPECT_EQ(standin_short_name(path(u"a long file name.txt")), L"ALONGF~1.TXT");

    short_name_request missing = {kControlSetShortName, u"none.txt", u"NONE.TXT"};
    dir_->control(&missing);
    EXPECT_EQ(dir_->last_error().Code(), Common::kErrorNotFound);
    EXPECT_STREQ(dir_->last_error().GetTextA("function"), "OpenFileW");
    EXPECT_EQ(standin_short_name(path(u"none.txt")), L"");
}

// ---- "BKUP" and "RSTR" -------------------------------------------------------

TEST_F(Control, BackupFailsWhereTheSystemHasNoBackupInterface) {
    write_file(path(u"data.txt"), "d");
    record_list records;
    the_identifier entry(u"data.txt");
    for (const file_identifier* id : {static_cast<const file_identifier*>(&entry),
                                      static_cast<const file_identifier*>(nullptr)}) {
        records.records.clear();
        backup_request r = {kControlBackup, &records, nullptr, 0, id};
        dir_->control(&r);
        // The stream's failure reaches the splitter as a failed read.
        EXPECT_EQ(dir_->last_error().Code(), Common::kErrorReadFailed);
        const Common::Error stream = dir_->last_error().GetCause();
        EXPECT_EQ(stream.Code(), Common::kErrorBackupItemFailed);
        EXPECT_EQ(stream.GetNumber("Hints"), 1u);
        EXPECT_EQ(stream.GetCause().Code(), Common::kErrorSystem);
        EXPECT_EQ(records.kinds(), (std::vector<uint8_t>{kRecordAttributes, kRecordBackupStream}));
    }
    the_identifier none(u"none.txt");
    backup_request missing = {kControlBackup, &records, nullptr, 0, &none};
    dir_->control(&missing);
    EXPECT_EQ(dir_->last_error().Code(), Common::kErrorNotFound);
    EXPECT_STREQ(dir_->last_error().GetTextA("function"), "GetFileAttributesW");
}

TEST_F(Control, FileWithStreamsAndSecurityIsRestoredToAnotherName) {
    use_standin();
    const std::string data(20000, 'q');
    write_file(path(u"source.dat"), data + "end");
    set_distinctive_dacl(path(u"source.dat"));
    put_stream(Long(path(u"source.dat")).substr(4), L"first", "alpha stream");
    put_stream(Long(path(u"source.dat")).substr(4), L"second", std::string(5000, 'z'));
    entry_times_request times = {kControlSetEntryTimes, u"source.dat", 1300000000000ull,
                                 1200000000000ull, 0};
    dir_->control(&times);
    ASSERT_TRUE(dir_->ok());

    record_list records;
    the_identifier entry(u"source.dat");
    backup_request backup = {kControlBackup, &records, nullptr, 0, &entry};
    dir_->control(&backup);
    ASSERT_TRUE(dir_->ok()) << std::hex << dir_->last_error().Code();
    EXPECT_EQ(records.kinds(),
              (std::vector<uint8_t>{kRecordAttributes, kRecordBackupStream, kRecordTimes}));

    restore_request restore = {kControlRestore, &records, nullptr, 0, 0, 0, u"restored.dat"};
    dir_->control(&restore);
    ASSERT_TRUE(dir_->ok()) << std::hex << dir_->last_error().Code();
    EXPECT_EQ(read_file(path(u"restored.dat")), data + "end");
    EXPECT_EQ(get_stream(path(u"restored.dat"), L"first"), "alpha stream");
    EXPECT_EQ(get_stream(path(u"restored.dat"), L"second"), std::string(5000, 'z'));
    EXPECT_EQ(dacl_text(path(u"restored.dat")), dacl_text(path(u"source.dat")));
    EXPECT_EQ(security_of(path(u"restored.dat"), OWNER_SECURITY_INFORMATION | GROUP_SECURITY_INFORMATION |
                                                 DACL_SECURITY_INFORMATION),
              security_of(path(u"source.dat"), OWNER_SECURITY_INFORMATION | GROUP_SECURITY_INFORMATION |
                                               DACL_SECURITY_INFORMATION));
    EXPECT_EQ(file_time(path(u"restored.dat"), kWrite), file_time(path(u"source.dat"), kWrite));
    EXPECT_EQ(file_time(path(u"restored.dat"), kCreation), file_time(path(u"source.dat"), kCreation));

    // The same records restored once more, over a read-only file and
    // without the times.
    SetFileAttributesW(W(Long(path(u"restored.dat"))), FILE_ATTRIBUTE_READONLY);
    write_file(path(u"other.dat"), "other");
    records.next = 0;
    restore_request again = {kControlRestore, &records, nullptr, kRestoreNoTimes, 0, 0, u"other.dat"};
    dir_->control(&again);
    ASSERT_TRUE(dir_->ok()) << std::hex << dir_->last_error().Code();
    EXPECT_EQ(read_file(path(u"other.dat")), data + "end");
    EXPECT_NE(file_time(path(u"other.dat"), kWrite), file_time(path(u"source.dat"), kWrite));
}

TEST_F(Control, BackupFlagsShapeTheRecords) {
    use_standin();
    write_file(path(u"f.txt"), "payload");
    put_stream(Long(path(u"f.txt")).substr(4), L"meta", "side");
    ASSERT_TRUE(CreateDirectoryW(W(Long(path(u"folder"))), nullptr));
    the_identifier file(u"f.txt"), folder(u"folder");
    struct Case {
        const file_identifier* entry;
        uint32_t flags;
        std::vector<uint8_t> kinds;
        bool has_data, has_alternate, has_security;
    } cases[] = {
        {&file, 0, {1, 2, 5}, true, true, true},
        {&file, kBackupNoSecurity, {1, 2, 5}, true, true, false},
        {&file, kBackupNoDataStreams, {1, 2, 5}, false, true, true},
        {&file, kBackupDataOnly, {2}, true, false, false},
        {&folder, kBackupDataOnly, {}, false, false, false},
        {&folder, 0, {1, 2, 5}, false, false, true},
    };
    for (const Case& c : cases) {
        record_list records;
        backup_request r = {kControlBackup, &records, nullptr, c.flags, c.entry};
        dir_->control(&r);
        ASSERT_TRUE(dir_->ok()) << std::hex << dir_->last_error().Code();
        EXPECT_EQ(records.kinds(), c.kinds) << "flags " << c.flags;
        const Bytes* stream = records.find(kRecordBackupStream);
        std::vector<uint32_t> ids;
        for (size_t at = 0; stream && at + 20 <= stream->size();) {
            backup_stream_header h{};
            Common::Layout::ByteView(*stream).Read(at, h);
            ids.push_back(h.stream_id);
            at += 20 + uint64_t(uint32_t(h.name_size)) + uint64_t(h.size);
        }
        auto has = [&](uint32_t id) { return std::find(ids.begin(), ids.end(), id) != ids.end(); };
        EXPECT_EQ(has(kBackupData), c.has_data) << "flags " << c.flags;
        EXPECT_EQ(has(kBackupAlternateData), c.has_alternate) << "flags " << c.flags;
        EXPECT_EQ(has(kBackupSecurityData), c.has_security) << "flags " << c.flags;
        if (const Bytes* a = records.find(kRecordAttributes)) {
            ASSERT_EQ(a->size(), 4u);
        }
    }
}

TEST_F(Control, FolderIsRestoredToAnotherName) {
    use_standin();
    ASSERT_TRUE(CreateDirectoryW(W(Long(path(u"folder"))), nullptr));
    set_distinctive_dacl(path(u"folder"));
    record_list records;
    winnt_dir folder(path(u"folder\\"));
    backup_request backup = {kControlBackup, &records, nullptr, 0, nullptr};
    folder.control(&backup);
    ASSERT_TRUE(folder.ok()) << std::hex << folder.last_error().Code();
    restore_request restore = {kControlRestore, &records, nullptr, 0, 0, 0, u"copy"};
    dir_->control(&restore);
    ASSERT_TRUE(dir_->ok()) << std::hex << dir_->last_error().Code();
    EXPECT_TRUE(GetFileAttributesW(W(Long(path(u"copy")))) & FILE_ATTRIBUTE_DIRECTORY);
    EXPECT_EQ(dacl_text(path(u"copy")), dacl_text(path(u"folder")));
}

std::vector<std::u16string> entries_of(const std::u16string& dir) {
    std::vector<std::u16string> names;
    WIN32_FIND_DATAW fd;
    HANDLE h = FindFirstFileW(W(Long(dir) + u"*"), &fd);
    if (h == INVALID_HANDLE_VALUE) return names;
    do {
        std::u16string name = U(fd.cFileName);
        if (name != u"." && name != u"..") names.push_back(name);
    } while (FindNextFileW(h, &fd));
    FindClose(h);
    std::sort(names.begin(), names.end());
    return names;
}

Bytes stream_bytes(uint32_t id, const std::u16string& name, const Bytes& data, uint64_t declared) {
    Bytes out(20);
    backup_stream_header h{};
    h.stream_id = id;
    h.stream_attributes = 0;
    h.size = declared;
    h.name_size = uint32_t(name.size() * 2);
    Common::Layout::MutableByteView(out).Write(0, h);
    for (char16_t c : name) {
        out.push_back(uint8_t(c));
        out.push_back(uint8_t(c >> 8));
    }
    out.insert(out.end(), data.begin(), data.end());
    return out;
}

TEST_F(Control, UntrustedRecordsGiveAClearError) {
    use_standin();
    const Bytes attributes = {0x80, 0, 0, 0};
    const Bytes data = {'o', 'k'};
    struct Case {
        const char* what;
        std::vector<std::pair<uint8_t, Bytes>> records;
        uint32_t code;
        uint32_t cause;
    } cases[] = {
        {"unknown stream id",
         {{1, attributes}, {2, stream_bytes(0x4242, u"", data, 2)}},
         Common::kErrorRestoreItemFailed, Common::kErrorCorrupted},
        {"size beyond the data",
         {{1, attributes}, {2, stream_bytes(kBackupData, u"", data, 1u << 30)}},
         Common::kErrorRestoreItemFailed, Common::kErrorCorrupted},
        {"name longer than a stream name",
         {{1, attributes}, {2, stream_bytes(kBackupAlternateData, std::u16string(700, u'n'), data, 2)}},
         Common::kErrorRestoreItemFailed, Common::kErrorCorrupted},
        {"attributes cut short", {{1, Bytes{1, 2}}}, Common::kErrorEndOfFile, 0},
        {"times cut short", {{1, attributes}, {5, Bytes(9, 0)}}, Common::kErrorEndOfFile, 0},
        {"no attributes record", {{2, stream_bytes(kBackupData, u"", data, 2)}},
         Common::kErrorEndOfFile, 0},
    };
    for (const Case& c : cases) {
        record_list records;
        records.records = c.records;
        restore_request r = {kControlRestore, &records, nullptr, 0, 0, 0, u"target.dat"};
        dir_->control(&r);
        EXPECT_EQ(dir_->last_error().Code(), c.code) << c.what;
        EXPECT_EQ(dir_->last_error().GetCause().Code(), c.cause) << c.what;
        const std::vector<std::u16string> left = entries_of(base_);
        EXPECT_TRUE(left.empty() || left == std::vector<std::u16string>{u"target.dat"}) << c.what;
        DeleteFileW(W(Long(path(u"target.dat"))));
    }
}

TEST_F(Control, PresentMatchingFileIsAcceptedWithoutWriting) {
    use_standin();
    write_file(path(u"same.txt"), "same bytes");
    record_list records;
    the_identifier entry(u"same.txt");
    backup_request backup = {kControlBackup, &records, nullptr, 0, &entry};
    dir_->control(&backup);
    ASSERT_TRUE(dir_->ok());
    const Bytes& stored = *records.find(kRecordBackupStream);
    Testing::memory_file matching;
    matching.bytes = stored;
    EXPECT_TRUE(backup_stream_matches(&matching, Long(path(u"same.txt")).c_str()));
    write_file(path(u"same.txt"), "same bytez");
    Testing::memory_file changed;
    changed.bytes = stored;
    EXPECT_FALSE(backup_stream_matches(&changed, Long(path(u"same.txt")).c_str()));
}

TEST_F(Control, CancellingStopsTheBackup) {
    use_standin();
    write_file(path(u"c.txt"), std::string(50000, 'c'));
    record_list records;
    cancelling_progress stop(2);
    the_identifier entry(u"c.txt");
    backup_request backup = {kControlBackup, &records, &stop, 0, &entry};
    dir_->control(&backup);
    EXPECT_EQ(dir_->last_error().Code(), Common::kErrorCancelled);
}

// Counts the reads of the stand-in's backup interface.
int g_backup_reads = 0;
backup_read_fn g_standin_backup_read = nullptr;

BOOL WINAPI counting_backup_read(HANDLE handle, LPBYTE buffer, DWORD size, LPDWORD done, BOOL abort,
                                 BOOL security, LPVOID* context) {
    if (!abort) ++g_backup_reads;
    return g_standin_backup_read(handle, buffer, size, done, abort, security, context);
}

FARPROC counting_resolver(const char* module, const char* name) {
    if (std::strcmp(name, "BackupRead") == 0) return reinterpret_cast<FARPROC>(reinterpret_cast<void*>(counting_backup_read));
    return from_standin(module, name);
}

TEST_F(Control, ReadPumpEndsAfterAShortRead) {
    use_standin();
    g_standin_backup_read = reinterpret_cast<backup_read_fn>(
        reinterpret_cast<void*>(GetProcAddress(g_standin, "BackupRead")));
    set_file_entry_resolver(counting_resolver);
    // One 20-byte header and the data: a stream of exactly one block needs a
    // second read that returns nothing; one byte less needs one read.
    struct Case {
        size_t data;
        int reads;
        std::vector<uint32_t> blocks;
    } cases[] = {{16384 - 20, 2, {16384, 0}}, {16384 - 21, 1, {16383}}, {16384 * 2, 3, {16384, 16384, 20}}};
    for (const Case& c : cases) {
        write_file(path(u"pump.dat"), std::string(c.data, 'p'));
        HANDLE h = CreateFileW(W(Long(path(u"pump.dat"))), GENERIC_READ, FILE_SHARE_READ, nullptr,
                               OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
        ASSERT_NE(h, INVALID_HANDLE_VALUE);
        class block_lengths : public file_backup_stream {
        public:
            void write(const block& data) override { lengths.push_back(data->length()); }
            std::vector<uint32_t> lengths;
        } consumer;
        BackupContext context(nullptr, u"pump", true);
        g_backup_reads = 0;
        Common::Error e = pump_backup_read(h, &consumer, context, false);
        CloseHandle(h);
        ASSERT_TRUE(e.IsEmpty()) << std::hex << e.Code();
        EXPECT_EQ(g_backup_reads, c.reads) << c.data;
        EXPECT_EQ(consumer.lengths, c.blocks) << c.data;
    }
}

TEST_F(Control, TargetThatCannotBeOpenedButMatchesIsAccepted) {
    use_standin();
    write_file(path(u"held.txt"), "held contents");
    record_list records;
    the_identifier entry(u"held.txt");
    backup_request backup = {kControlBackup, &records, nullptr, kBackupNoSecurity, &entry};
    dir_->control(&backup);
    ASSERT_TRUE(dir_->ok());
    // Held open for reading by someone else: the restore cannot open it for
    // writing, but its present streams are the stored ones.
    HANDLE held = CreateFileW(W(Long(path(u"held.txt"))), GENERIC_READ, FILE_SHARE_READ, nullptr,
                              OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(held, INVALID_HANDLE_VALUE);
    restore_request restore = {kControlRestore, &records, nullptr, kRestoreNoSecurity | kRestoreNoTimes,
                               0, 0, u"held.txt"};
    dir_->control(&restore);
    EXPECT_TRUE(dir_->ok()) << std::hex << dir_->last_error().Code();
    // A different present file is not accepted.
    CloseHandle(held);
    write_file(path(u"held.txt"), "other contents");
    held = CreateFileW(W(Long(path(u"held.txt"))), GENERIC_READ, FILE_SHARE_READ, nullptr,
                       OPEN_EXISTING, 0, nullptr);
    records.next = 0;
    dir_->control(&restore);
    EXPECT_EQ(dir_->last_error().Code(), Common::kErrorRestoreItemFailed);
    CloseHandle(held);
    EXPECT_EQ(read_file(path(u"held.txt")), "other contents");
}

// ---- raw encrypted data ----------------------------------------------------

TEST_F(Control, RawEncryptedDataMovesWithoutDecrypting) {
    const std::string plain = std::string(3000, 'p') + "tail";
    write_file(path(u"enc.txt"), plain);
    // Wine finds the four raw functions but cannot open anything raw.
    set_file_entry_resolver(nullptr);
    {
        Bytes bytes;
        memory_record record(&bytes);
        BackupContext context(nullptr, Long(path(u"enc.txt")).c_str(), true);
        ASSERT_TRUE(raw_encryption_available());
        Common::Error e = export_raw_encrypted(&record, context, Long(path(u"enc.txt")).c_str(), false);
        EXPECT_EQ(e.Code(), Common::kErrorBackupItemFailed);
        EXPECT_EQ(e.GetNumber("Hints"), 3u);
        EXPECT_EQ(e.GetCause().Code(), Common::kErrorOpenFailed);
        EXPECT_STREQ(e.GetCause().GetTextA("function"), "OpenEncryptedFileRawW");
    }
    use_standin();
    ASSERT_TRUE(raw_encryption_available());
    Bytes raw;
    memory_record record(&raw);
    BackupContext context(nullptr, Long(path(u"enc.txt")).c_str(), true);
    ASSERT_TRUE(export_raw_encrypted(&record, context, Long(path(u"enc.txt")).c_str(), false).IsEmpty());
    ASSERT_GT(raw.size(), plain.size());
    EXPECT_EQ(std::string(raw.begin(), raw.begin() + 8), "WZTRAW01");
    EXPECT_EQ(std::string(raw.end() - 4, raw.end()).find("tail"), std::string::npos)
        << "the record holds the raw form, not the plain data";

    Testing::memory_file input;
    input.bytes = raw;
    BackupContext restoring(nullptr, Long(path(u"imported.txt")).c_str(), false);
    ASSERT_TRUE(import_raw_encrypted(&input, restoring, Long(path(u"imported.txt")).c_str(), false).IsEmpty());
    EXPECT_EQ(read_file(path(u"imported.txt")), plain);
    EXPECT_TRUE(standin_encrypted(path(u"imported.txt")));

    // A stop asked for during the export ends it as cancelled.
    Bytes partial;
    memory_record stopped(&partial);
    cancelling_progress stop(1);
    BackupContext stopping(&stop, Long(path(u"enc.txt")).c_str(), true);
    EXPECT_EQ(export_raw_encrypted(&stopped, stopping, Long(path(u"enc.txt")).c_str(), false).Code(),
              Common::kErrorCancelled);
}

TEST_F(Control, PlainDataOfAnEncryptedFileIsCopiedBothWays) {
    for (const std::string& text : {std::string(), std::string(4096 * 2 + 17, 'x')}) {
        write_file(path(u"plain.txt"), text);
        HANDLE in = CreateFileW(W(Long(path(u"plain.txt"))), GENERIC_READ, FILE_SHARE_READ, nullptr,
                                OPEN_EXISTING, 0, nullptr);
        ASSERT_NE(in, INVALID_HANDLE_VALUE);
        Bytes bytes;
        memory_record record(&bytes);
        BackupContext reading(nullptr, u"p", true);
        ASSERT_TRUE(copy_plain_from_file(in, &record, reading).IsEmpty());
        CloseHandle(in);
        EXPECT_EQ(std::string(bytes.begin(), bytes.end()), text);

        HANDLE out = CreateFileW(W(Long(path(u"back.txt"))), GENERIC_WRITE, 0, nullptr,
                                 CREATE_ALWAYS, 0, nullptr);
        Testing::memory_file input;
        input.bytes = bytes;
        BackupContext writing(nullptr, u"p", false);
        ASSERT_TRUE(copy_plain_to_file(out, &input, writing).IsEmpty());
        CloseHandle(out);
        EXPECT_EQ(read_file(path(u"back.txt")), text);
    }
}

}  // namespace
