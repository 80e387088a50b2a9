// What the tests of the NT directory's control requests and of the backup
// of one file share under Wine: the file-system stand-in, file helpers,
// records in memory and the fixture.
//
// Where Wine answers a function for real (file times, volume information,
// security, restart renames) the system's own calls are the oracle.  Where
// Wine lacks the function or only pretends (the backup interface,
// encryption, short names), the error path runs against Wine itself and the
// success path against the stand-in library wztfsys.dll, whose state lives
// in the prefix's registry.
#pragma once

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

namespace control_support {

using Bytes = std::vector<uint8_t>;

// Both types are 16 bits wide on Windows, so the cast changes the type and copies nothing. The
// pointer lives no longer than the string: W(Long(path)) works as a call's argument because the
// temporary lasts until the call returns, but the result must not be kept.
inline const wchar_t* W(const std::u16string& text) { return reinterpret_cast<const wchar_t*>(text.c_str()); }
inline const char16_t* U(const wchar_t* text) { return reinterpret_cast<const char16_t*>(text); }
// The prefix lifts the MAX_PATH limit and turns off the system's path parsing, so the path given
// must be absolute, with backslashes and without "." or ".." parts.
inline std::u16string Long(const std::u16string& path) { return u"\\\\?\\" + path; }

// ---- the stand-in ----------------------------------------------------------

inline HMODULE g_standin = nullptr;
// Both resolvers below compare it with the name asked for and answer null on a match. It is
// process-wide, so SetUp and TearDown clear it.
inline const char* g_hidden = nullptr;   // a function the imitated system lacks

inline FARPROC from_standin(const char* module, const char* name) {
    if (g_hidden && std::strcmp(g_hidden, name) == 0) return nullptr;
    if (g_standin)
        if (FARPROC p = GetProcAddress(g_standin, name)) return p;
    // GetModuleHandleA loads nothing: a module not yet in the process gives null here, not a fresh
    // load.
    HMODULE loaded = GetModuleHandleA(module);
    return loaded ? GetProcAddress(loaded, name) : nullptr;
}

inline FARPROC wine_without_hidden(const char* module, const char* name) {
    if (g_hidden && std::strcmp(g_hidden, name) == 0) return nullptr;
    HMODULE loaded = GetModuleHandleA(module);
    return loaded ? GetProcAddress(loaded, name) : nullptr;
}

// Loads the library once per process and leaves it loaded. A failed ASSERT returns from this
// helper only; the calling test goes on.
inline void use_standin() {
    if (!g_standin) {
        const char* build = std::getenv("WZT_BUILD");
        ASSERT_NE(build, nullptr);
        // Wine maps Z: to the Unix root by default, so WZT_BUILD has to be an absolute Unix path:
        // /work/build gives Z:\work\build\standins\filesys\dll\wztfsys.dll once the slashes are
        // turned.
        std::string path = std::string("Z:") + build + "/standins/filesys/dll/wztfsys.dll";
        for (char& c : path)
            if (c == '/') c = '\\';
        g_standin = LoadLibraryA(path.c_str());
        ASSERT_NE(g_standin, nullptr) << path;
    }
    // Done on every call, even with the library already loaded, because SetUp and TearDown clear
    // the resolver for each test.
    set_file_entry_resolver(from_standin);
}

const wchar_t kStandinRoot[] = L"System\\WztStandins\\FileSystem";

inline std::wstring standin_key_path(const std::u16string& path) {
    std::wstring text = W(path);
    CharUpperBuffW(&text[0], DWORD(text.size()));
    return text;
}

// Reads one registry value in two calls, the first for its size and the second for its bytes. With
// a null out only the value's presence is tested. A missing key and a missing value both give
// false.
inline bool standin_value(const wchar_t* sub, const std::wstring& name, std::vector<uint8_t>* out) {
    HKEY key;
    const std::wstring full = std::wstring(kStandinRoot) + L"\\" + sub;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, full.c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS)
        return false;
    DWORD size = 0, type = 0;
    LONG r = RegQueryValueExW(key, name.c_str(), nullptr, &type, nullptr, &size);
    if (r == ERROR_SUCCESS && out) {
        out->resize(size);
        // A value of no bytes leaves the vector empty, so null is passed in place of its data
        // pointer.
        r = RegQueryValueExW(key, name.c_str(), nullptr, &type, size ? out->data() : nullptr, &size);
    }
    RegCloseKey(key);
    return r == ERROR_SUCCESS;
}

// The value's presence alone is the mark; its contents are not read.
inline bool standin_encrypted(const std::u16string& path) {
    return standin_value(L"Encrypted", standin_key_path(path), nullptr);
}

// An empty result means that no short name is recorded. The text is taken up to its first null, so
// the stored value has to include the terminator.
inline std::wstring standin_short_name(const std::u16string& path) {
    std::vector<uint8_t> bytes;
    if (!standin_value(L"ShortNames", standin_key_path(path), &bytes)) return L"";
    return std::wstring(reinterpret_cast<const wchar_t*>(bytes.data()));
}

inline std::wstring streams_key(const std::u16string& path) {
    std::wstring key = L"Streams\\" + standin_key_path(path);
    // Here the path is part of a key name, where each backslash would open another level. The loop
    // starts at 8, the length of "Streams\", to keep that one separator: C:\T\A.TXT gives
    // Streams\C:/T/A.TXT.
    for (size_t i = 8; i < key.size(); ++i)
        if (key[i] == L'\\') key[i] = L'/';
    return key;
}

// An alternate data stream as the stand-in keeps it.
inline void put_stream(const std::u16string& path, const wchar_t* name, const std::string& data) {
    HKEY key;
    const std::wstring full = std::wstring(kStandinRoot) + L"\\" + streams_key(path);
    // An existing key is opened rather than replaced, so several streams of one file can be put
    // one after another as values of the same key.
    ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, full.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS,
                              nullptr, &key, nullptr),
              ERROR_SUCCESS);
    RegSetValueExW(key, name, 0, REG_BINARY, reinterpret_cast<const BYTE*>(data.data()),
                   DWORD(data.size()));
    RegCloseKey(key);
}

// The marker tells an absent stream from an empty one, which comes back as "".
inline std::string get_stream(const std::u16string& path, const wchar_t* name) {
    std::vector<uint8_t> bytes;
    if (!standin_value(streams_key(path).c_str(), name, &bytes)) return "<missing>";
    return std::string(bytes.begin(), bytes.end());
}

// ---- files -----------------------------------------------------------------

inline void write_file(const std::u16string& path, const std::string& text) {
    // CREATE_ALWAYS empties an existing file, so a second call replaces the text instead of adding
    // to it.
    HANDLE h = CreateFileW(W(Long(path)), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    DWORD done = 0;
    WriteFile(h, text.data(), DWORD(text.size()), &done, nullptr);
    CloseHandle(h);
}

inline std::string read_file(const std::u16string& path) {
    // Sharing is for reading only, so a file that someone still holds open for writing also reads
    // as "<missing>".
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

inline bool exists(const std::u16string& path) {
    return GetFileAttributesW(W(Long(path))) != INVALID_FILE_ATTRIBUTES;
}

// Returns the time in units of 100 ns since 1601, or 0 when the entry cannot be opened. The flag
// for backup semantics is what lets CreateFileW open a folder as well as a file.
inline uint64_t file_time(const std::u16string& path, int which) {
    HANDLE h = CreateFileW(W(Long(path)), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                           OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (h == INVALID_HANDLE_VALUE) return 0;
    FILETIME t[3] = {};
    GetFileTime(h, &t[0], &t[1], &t[2]);
    CloseHandle(h);
    return (uint64_t(t[which].dwHighDateTime) << 32) | t[which].dwLowDateTime;
}
// Indexes into the array of file_time, in the order in which GetFileTime takes its three
// arguments.
enum { kCreation = 0, kAccess = 1, kWrite = 2 };

inline Bytes security_of(const std::u16string& path, SECURITY_INFORMATION parts) {
    DWORD needed = 0;
    // With no buffer this call is expected to fail; it is made for the size it reports. If that
    // stays 0, or the second call fails, the result is empty.
    GetFileSecurityW(W(Long(path)), parts, nullptr, 0, &needed);
    Bytes sd(needed);
    if (!needed || !GetFileSecurityW(W(Long(path)), parts, sd.data(), needed, &needed)) sd.clear();
    return sd;
}

// A DACL that no default gives: only the system and the file's owner may
// reach it (Wine keeps what its file modes can say, and this it can).
inline void set_distinctive_dacl(const std::u16string& path) {
    Bytes owner = security_of(path, OWNER_SECURITY_INFORMATION);
    ASSERT_FALSE(owner.empty());
    PSID sid = nullptr;
    BOOL defaulted = FALSE;
    // The SID points into the owner buffer, which must therefore outlive its use.
    ASSERT_TRUE(GetSecurityDescriptorOwner(owner.data(), &sid, &defaulted));
    LPWSTR sid_text = nullptr;
    ASSERT_TRUE(ConvertSidToStringSidW(sid, &sid_text));
    // "P" protects the DACL from inherited entries, and each "FA" grants full access, here to the
    // system (SY) and to the owner. Keeping the owner in lets the test still read and delete the
    // file.
    const std::wstring sddl = L"D:P(A;;FA;;;SY)(A;;FA;;;" + std::wstring(sid_text) + L")";
    LocalFree(sid_text);
    PSECURITY_DESCRIPTOR sd = nullptr;
    ASSERT_TRUE(ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), SDDL_REVISION_1,
                                                                     &sd, nullptr));
    ASSERT_TRUE(SetFileSecurityW(W(Long(path)), DACL_SECURITY_INFORMATION, sd));
    LocalFree(sd);
}

// SDDL text lets two DACLs be compared with a plain string test and shows readable entries when it
// fails.
inline std::wstring dacl_text(const std::u16string& path) {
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
    // Borrows the vector: it must stay in place for as long as the record is written to.
    explicit memory_record(Bytes* bytes) : bytes_(bytes) {}
    void write(const block& data) override {
        bytes_->insert(bytes_->end(), data->data(), data->data() + data->length());
    }

private:
    Bytes* bytes_;
};

// Serves as both ends of a backup: records made through create_record are handed back in the same
// order by next_record. Setting next to 0 plays them again.
struct record_list : backup_record_sink, backup_record_source {
    std::vector<std::pair<uint8_t, Bytes>> records;
    size_t next = 0;

    file_backup_stream* create_record(uint8_t kind) override {
        records.emplace_back(kind, Bytes());
        // The stream points into the vector, and adding another record may move its elements. One
        // record must be written to its end before the next is created.
        return new memory_record(&records.back().second);
    }
    i_file* next_record(uint8_t* kind) override {
        if (next >= records.size()) {
            // The end is reported as an error code together with the null result, and *kind is
            // left untouched.
            record(Common::kErrorEndOfFile);
            return nullptr;
        }
        auto* f = new Testing::memory_file;
        // A copy, so kinds and find still see the record after it was read.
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
    // Gives the first record of that kind, or null if there is none. The pointer holds only until
    // another record is added.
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
    // Counts before comparing: with 2 allowed, the first two asks give false and the third and
    // later ones true. With 0 allowed, the first ask already cancels.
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
        // The process id keeps parallel runs apart and the counter the tests of one run: process
        // 312 uses wzt-ctl-312-0\, then wzt-ctl-312-1\. The trailing backslash lets path simply
        // append a name.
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
    // Static because the test framework builds a new fixture object for each test; a plain member
    // would start at 0 every time.
    static inline int counter_ = 0;
};

}  // namespace control_support
