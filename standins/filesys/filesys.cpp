// File-system functions for Wine test prefixes that a test can observe.
//
// Wine 8 has no alternate data streams, answers the backup interface with
// "not supported", accepts EncryptFileW and DecryptFileW without doing
// anything and lacks SetFileShortNameW.  This library does what the system
// does, over state kept in the prefix's registry under
// HKLM\System\WztStandins\FileSystem:
//
//   Encrypted          one value per encrypted path (REG_DWORD 1)
//   ShortNames         one value per path: its short name (REG_SZ)
//   Streams\<path>     one value per alternate data stream: its bytes
//
// Paths are full paths in upper case without "\\?\"; a key name cannot hold
// a backslash, so under Streams it is written as '/'.
//
// The backup stream it produces and takes is the system's format: streams
// each introduced by a WIN32_STREAM_ID header (security data, main data,
// then one stream per alternate data stream named ":name:$DATA").  Unknown
// stream ids are refused with ERROR_INVALID_DATA, as the system does.
//
// The raw encrypted form is "WZTRAW01", a 32-bit kind (0 file, 1
// directory) and the file's bytes each XOR 0xA5, so a test can tell the raw
// form from the plain data.
#include <windows.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

namespace {

// OpenKey puts this under HKEY_LOCAL_MACHINE and adds a backslash and the subkey, so it holds
// neither the hive nor a trailing backslash.
const wchar_t kRoot[] = L"System\\WztStandins\\FileSystem";

using Bytes = std::vector<uint8_t>;

// Brings a path to the one spelling used as a registry name, so that a file reached by path and
// the same file reached by handle meet the same entry. For example, "c:\Data\" becomes "C:\DATA".
// A null path counts as an empty one.
std::wstring Normalised(const wchar_t* path) {
    std::wstring text(path ? path : L"");
    wchar_t full[4096];
    DWORD n = GetFullPathNameW(text.c_str(), 4096, full, nullptr);
    // A result of 4096 or more is the buffer size that would be needed, not a length written. In
    // that case, and on failure (0), the text stays as it was given.
    if (n > 0 && n < 4096) text.assign(full, n);
    if (text.compare(0, 4, L"\\\\?\\") == 0) text.erase(0, 4);
    // The root "C:\" has exactly three characters and keeps its backslash; a longer path loses it,
    // so a directory has one name with or without it.
    if (text.size() > 3 && text.back() == L'\\') text.pop_back();
    CharUpperBuffW(&text[0], DWORD(text.size()));
    return text;
}

// Gives the normalised path of an open file or directory. An empty string means that the path
// could not be had or did not fit the buffer.
std::wstring PathOfHandle(HANDLE handle) {
    wchar_t path[4096];
    DWORD n = GetFinalPathNameByHandleW(handle, path, 4096, FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
    if (n == 0 || n >= 4096) return std::wstring();
    return Normalised(path);
}

// Returns null when the key cannot be opened; otherwise the caller must close it. With `create`,
// missing parent keys are made too, so nothing has to prepare the prefix. Without it, a key that
// was never written also gives null, which ReadStreams takes as "no streams".
HKEY OpenKey(const std::wstring& sub, bool create) {
    HKEY key = nullptr;
    const std::wstring name = std::wstring(kRoot) + L"\\" + sub;
    LONG r = create ? RegCreateKeyExW(HKEY_LOCAL_MACHINE, name.c_str(), 0, nullptr, 0,
                                      KEY_ALL_ACCESS, nullptr, &key, nullptr)
                    : RegOpenKeyExW(HKEY_LOCAL_MACHINE, name.c_str(), 0, KEY_ALL_ACCESS, &key);
    return r == ERROR_SUCCESS ? key : nullptr;
}

std::wstring StreamsKey(const std::wstring& path) {
    std::wstring key = L"Streams\\" + path;
    // The first 8 characters are "Streams\", whose backslash must stay, since it separates two key
    // levels. "C:\A\B.TXT" thus gives "Streams\C:/A/B.TXT", a single key below Streams.
    std::replace(key.begin() + 8, key.end(), L'\\', L'/');
    return key;
}

// The presence of the value is the mark, not its number: clearing deletes it. Clearing a path that
// has no mark changes nothing, because the result of the deletion is not looked at.
void SetEncrypted(const std::wstring& path, bool encrypted) {
    HKEY key = OpenKey(L"Encrypted", true);
    if (!key) return;
    if (encrypted) {
        DWORD one = 1;
        RegSetValueExW(key, path.c_str(), 0, REG_DWORD, reinterpret_cast<BYTE*>(&one), 4);
    } else {
        RegDeleteValueW(key, path.c_str());
    }
    RegCloseKey(key);
}

struct Stream {
    std::wstring name;
    Bytes data;
};

// Collects the alternate streams kept for a path, with bare names (no colons). Each value takes
// two calls: the enumeration gives its name and size, the query then fetches the bytes into a
// buffer of that size.
std::vector<Stream> ReadStreams(const std::wstring& path) {
    std::vector<Stream> streams;
    HKEY key = OpenKey(StreamsKey(path), false);
    if (!key) return streams;
    for (DWORD i = 0;; ++i) {
        wchar_t name[512];
        // The enumeration reads the name length as the buffer's capacity and overwrites it with
        // the length found, without the terminator. It therefore has to start at 512 again for
        // each value.
        DWORD name_length = 512, size = 0, type = 0;
        if (RegEnumValueW(key, i, name, &name_length, nullptr, &type, nullptr, &size) != ERROR_SUCCESS)
            break;
        Stream s;
        s.name.assign(name, name_length);
        s.data.resize(size);
        DWORD got = size;
        name_length = 512;
        RegQueryValueExW(key, s.name.c_str(), nullptr, &type, size ? s.data.data() : nullptr, &got);
        streams.push_back(std::move(s));
    }
    RegCloseKey(key);
    // The registry promises no order for its values; sorting by name makes the backup stream come
    // out the same each time.
    std::sort(streams.begin(), streams.end(),
              [](const Stream& a, const Stream& b) { return a.name < b.name; });
    return streams;
}

// Creates the path's key with its first stream. A later write under the same name replaces the
// data, and as registry value names ignore case, "a" and "A" are one stream.
void WriteStream(const std::wstring& path, const std::wstring& name, const Bytes& data) {
    HKEY key = OpenKey(StreamsKey(path), true);
    if (!key) return;
    RegSetValueExW(key, name.c_str(), 0, REG_BINARY, data.empty() ? nullptr : data.data(),
                   DWORD(data.size()));
    RegCloseKey(key);
}

// ---- the backup stream -----------------------------------------------------

#pragma pack(push, 1)
struct Header {
    DWORD id;
    DWORD attributes;
    // Counts the data only; the name between header and data is counted by name_size.
    ULONGLONG size;
    // In bytes, not characters, which is why StandinBackupWrite refuses an odd value.
    DWORD name_size;
};
#pragma pack(pop)
// The fields take 4 + 4 + 8 + 4 = 20 bytes. Without the packing above, the alignment of the 64-bit
// size would pad the structure to 24, and all following names and data would be read from the
// wrong place.
static_assert(sizeof(Header) == 20, "WIN32_STREAM_ID head");

// Writes header, name and data without gaps. The name goes without a terminator: ":a:$DATA" has 8
// characters, so its name_size is 16.
void Append(Bytes& out, DWORD id, const std::wstring& name, const Bytes& data) {
    Header h = {id, 0, data.size(), DWORD(name.size() * 2)};
    const uint8_t* p = reinterpret_cast<const uint8_t*>(&h);
    out.insert(out.end(), p, p + sizeof(h));
    const uint8_t* n = reinterpret_cast<const uint8_t*>(name.data());
    out.insert(out.end(), n, n + name.size() * 2);
    out.insert(out.end(), data.begin(), data.end());
}

// The state between StandinBackupRead calls: the whole backup stream is built in memory by the
// first call, and later calls only move through it.
struct ReadContext {
    Bytes stream;
    size_t position = 0;
    // Where each stream's data begins and ends (for BackupSeek).
    std::vector<std::pair<size_t, size_t>> bodies;
};

bool BuildStream(HANDLE handle, BOOL security, ReadContext& c) {
    const std::wstring path = PathOfHandle(handle);
    if (path.empty()) return false;
    auto add = [&](DWORD id, const std::wstring& name, const Bytes& data) {
        // Has to be taken before Append lengthens the stream. If the first stream is unnamed with
        // 10 bytes, its body is 20 to 30; a following ":a:$DATA" begins its body at 30 + 20 + 16 =
        // 66.
        const size_t start = c.stream.size() + sizeof(Header) + name.size() * 2;
        Append(c.stream, id, name, data);
        c.bodies.emplace_back(start, c.stream.size());
    };
    if (security) {
        DWORD needed = 0;
        const SECURITY_INFORMATION parts =
            OWNER_SECURITY_INFORMATION | GROUP_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION;
        // Called without a buffer just to learn the size. If no descriptor can be read, the
        // security stream is left out and the backup goes on.
        GetFileSecurityW(path.c_str(), parts, nullptr, 0, &needed);
        if (needed) {
            Bytes sd(needed);
            if (GetFileSecurityW(path.c_str(), parts, sd.data(), needed, &needed)) add(3, L"", sd);
        }
    }
    BY_HANDLE_FILE_INFORMATION info;
    if (!GetFileInformationByHandle(handle, &info)) return false;
    if (!(info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)) {
        Bytes data;
        LARGE_INTEGER zero = {}, previous = {};
        // Moving by zero from the current place only reports that place. It is restored after the
        // reading, so the caller's file pointer is where it was.
        SetFilePointerEx(handle, zero, &previous, FILE_CURRENT);
        SetFilePointerEx(handle, zero, nullptr, FILE_BEGIN);
        uint8_t buffer[65536];
        DWORD got = 0;
        while (ReadFile(handle, buffer, sizeof(buffer), &got, nullptr) && got)
            data.insert(data.end(), buffer, buffer + got);
        SetFilePointerEx(handle, previous, nullptr, FILE_BEGIN);
        // An empty file still gets its header, with size 0; a directory gets no main stream at
        // all.
        add(1, L"", data);
    }
    for (const Stream& s : ReadStreams(path)) add(4, L":" + s.name + L":$DATA", s.data);
    return true;
}

// Everything StandinBackupWrite must remember between calls, because a caller may cut the stream
// at any byte, even within a header or a name.
struct WriteContext {
    std::wstring path;
    Bytes header;       // the header being collected
    Header current = {};
    bool in_stream = false;
    // Bytes still to come of the current stream. When both are zero, the stream is complete and
    // FinishStream applies it.
    ULONGLONG name_left = 0, data_left = 0;
    Bytes name, data;   // of the current stream (data only for kept streams)
    bool sparse_offset_known = false;
    ULONGLONG sparse_offset = 0;
};

// Applies a stream once its name and data have fully arrived, then empties the buffers for the
// next header. Main data needs nothing here, as it was written on arrival; kinds without a case
// are dropped.
bool FinishStream(HANDLE handle, WriteContext& c, BOOL security) {
    const std::wstring name(reinterpret_cast<const wchar_t*>(c.name.data()), c.name.size() / 2);
    switch (c.current.id) {
    case 3:
        if (security && !c.data.empty()) {
            PSECURITY_DESCRIPTOR sd = c.data.data();
            // Only the parts the descriptor really holds are gathered, so that SetFileSecurityW is
            // not asked to set an owner, group or DACL that is missing from it.
            SECURITY_INFORMATION parts = 0;
            PSID sid;
            BOOL defaulted, present;
            PACL acl;
            if (GetSecurityDescriptorOwner(sd, &sid, &defaulted) && sid) parts |= OWNER_SECURITY_INFORMATION;
            if (GetSecurityDescriptorGroup(sd, &sid, &defaulted) && sid) parts |= GROUP_SECURITY_INFORMATION;
            if (GetSecurityDescriptorDacl(sd, &present, &acl, &defaulted) && present)
                parts |= DACL_SECURITY_INFORMATION;
            if (parts && !SetFileSecurityW(c.path.c_str(), parts, sd)) return false;
        }
        break;
    case 4: {
        // ":name:$DATA"
        std::wstring stream = name;
        // Undoes the wrapping done by BuildStream: ":a:$DATA" loses its first colon, then
        // everything from the next colon on, leaving "a".
        if (!stream.empty() && stream[0] == L':') stream.erase(0, 1);
        const size_t colon = stream.find(L':');
        if (colon != std::wstring::npos) stream.erase(colon);
        WriteStream(c.path, stream, c.data);
        break;
    }
    default:
        break;
    }
    c.name.clear();
    c.data.clear();
    c.in_stream = false;
    return true;
}

}  // namespace

extern "C" {

// The first call (null context) builds the stream; the following ones copy the next piece. Success
// with 0 bytes read marks the end. The caller must finish with an `abort` call, which frees the
// context.
BOOL WINAPI StandinBackupRead(HANDLE handle, LPBYTE buffer, DWORD size, LPDWORD read, BOOL abort,
                       BOOL security, LPVOID* context) {
    if (read) *read = 0;
    auto* c = static_cast<ReadContext*>(*context);
    if (abort) {
        delete c;
        *context = nullptr;
        return TRUE;
    }
    if (!c) {
        c = new ReadContext;
        // Handle and `security` matter only here. Later calls are served from memory and do not
        // see changes made to the file since.
        if (!BuildStream(handle, security, *c)) {
            delete c;
            SetLastError(ERROR_INVALID_HANDLE);
            return FALSE;
        }
        *context = c;
    }
    const size_t n = std::min<size_t>(size, c->stream.size() - c->position);
    if (n) std::memcpy(buffer, c->stream.data() + c->position, n);
    c->position += n;
    *read = DWORD(n);
    return TRUE;
}

BOOL WINAPI StandinBackupSeek(HANDLE, DWORD low, DWORD high, LPDWORD low_done, LPDWORD high_done,
                       LPVOID* context) {
    *low_done = *high_done = 0;
    auto* c = static_cast<ReadContext*>(*context);
    if (!c) {
        SetLastError(ERROR_SEEK);
        return FALSE;
    }
    // Only forward, and only within the data of the present stream.
    const ULONGLONG wanted = (ULONGLONG(high) << 32) | low;
    // Stays at the present position when that lies within a header or name, so nothing can be
    // skipped there and any wish above zero fails.
    size_t end = c->position;
    for (const auto& body : c->bodies)
        if (c->position >= body.first && c->position < body.second) end = body.second;
    // With a body from 20 to 30 and the position at 25, a wish for 8 moves 5 and returns FALSE
    // with ERROR_SEEK. The position is then 30, where the next header starts, and the caller
    // learns the 5 from `low_done`.
    const ULONGLONG moved = std::min<ULONGLONG>(wanted, end - c->position);
    c->position += size_t(moved);
    *low_done = DWORD(moved);
    *high_done = DWORD(moved >> 32);
    if (moved < wanted) {
        SetLastError(ERROR_SEEK);
        return FALSE;
    }
    return TRUE;
}

// Takes the stream apart in three states: collecting a header, then the name, then the data. Each
// round of the loop consumes what the present state can use, so one call may hold several streams
// or a fraction of one. As with reading, an `abort` call frees the context.
BOOL WINAPI StandinBackupWrite(HANDLE handle, LPBYTE buffer, DWORD size, LPDWORD written, BOOL abort,
                        BOOL security, LPVOID* context) {
    if (written) *written = 0;
    auto* c = static_cast<WriteContext*>(*context);
    if (abort) {
        delete c;
        *context = nullptr;
        return TRUE;
    }
    if (!c) {
        c = new WriteContext;
        c->path = PathOfHandle(handle);
        *context = c;
    }
    DWORD at = 0;
    while (at < size) {
        if (!c->in_stream) {
            const size_t take = std::min<size_t>(sizeof(Header) - c->header.size(), size - at);
            c->header.insert(c->header.end(), buffer + at, buffer + at + take);
            at += DWORD(take);
            // The buffer ended within the header. The part is kept and the call succeeds; 12 bytes
            // now and 8 in the next call make a full header.
            if (c->header.size() < sizeof(Header)) break;
            std::memcpy(&c->current, c->header.data(), sizeof(Header));
            c->header.clear();
            if (c->current.id < 1 || c->current.id > 10 || (c->current.name_size & 1)) {
                SetLastError(ERROR_INVALID_DATA);
                return FALSE;
            }
            c->in_stream = true;
            c->name_left = c->current.name_size;
            c->data_left = c->current.size;
            c->sparse_offset_known = false;
            // A stream without name and data must be finished at once: if its header ends the
            // buffer, the loop stops and the check at the bottom would not be reached.
            if (c->name_left == 0 && c->data_left == 0 && !FinishStream(handle, *c, security))
                return FALSE;
            continue;
        }
        if (c->name_left) {
            const size_t take = size_t(std::min<ULONGLONG>(c->name_left, size - at));
            c->name.insert(c->name.end(), buffer + at, buffer + at + take);
            c->name_left -= take;
            at += DWORD(take);
        } else {
            const size_t take = size_t(std::min<ULONGLONG>(c->data_left, size - at));
            // Main data goes straight to the file at the handle's current position instead of
            // being held in memory; the data of other streams is gathered for FinishStream.
            if (c->current.id == 1) {
                DWORD done = 0;
                if (take && !WriteFile(handle, buffer + at, DWORD(take), &done, nullptr)) return FALSE;
            } else {
                c->data.insert(c->data.end(), buffer + at, buffer + at + take);
            }
            c->data_left -= take;
            at += DWORD(take);
        }
        if (c->name_left == 0 && c->data_left == 0 && !FinishStream(handle, *c, security))
            return FALSE;
    }
    if (written) *written = size;
    return TRUE;
}

// Only the mark in the registry is set; the file's contents and attributes stay as they are. The
// attribute query serves to refuse a path that does not exist, leaving its error code for the
// caller.
BOOL WINAPI StandinEncryptFileW(LPCWSTR path) {
    if (GetFileAttributesW(path) == INVALID_FILE_ATTRIBUTES) return FALSE;
    SetEncrypted(Normalised(path), true);
    return TRUE;
}

BOOL WINAPI StandinDecryptFileW(LPCWSTR path, DWORD) {
    if (GetFileAttributesW(path) == INVALID_FILE_ATTRIBUTES) return FALSE;
    SetEncrypted(Normalised(path), false);
    return TRUE;
}

BOOL WINAPI StandinSetFileShortNameW(HANDLE handle, LPCWSTR short_name) {
    // An 8.3 name: up to 8 characters, optionally a dot and up to 3 more.
    std::wstring name(short_name ? short_name : L"");
    const size_t dot = name.find(L'.');
    const size_t base = dot == std::wstring::npos ? name.size() : dot;
    const size_t extension = dot == std::wstring::npos ? 0 : name.size() - dot - 1;
    // "LONGNAME.TXT" passes with a base of 8 and an extension of 3. ".TXT" fails for its empty
    // base, "A.B.C" for its second dot.
    if (base == 0 || base > 8 || extension > 3 || name.find_first_of(L" \\/:*?\"<>|") != std::wstring::npos ||
        (dot != std::wstring::npos && name.find(L'.', dot + 1) != std::wstring::npos)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    const std::wstring path = PathOfHandle(handle);
    if (path.empty()) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    HKEY key = OpenKey(L"ShortNames", true);
    if (!key) return FALSE;
    // The length of a REG_SZ value is in bytes and includes the terminator: "A.TXT" takes (5 + 1)
    // * 2 = 12.
    RegSetValueExW(key, path.c_str(), 0, REG_SZ, reinterpret_cast<const BYTE*>(name.c_str()),
                   DWORD((name.size() + 1) * 2));
    RegCloseKey(key);
    return TRUE;
}

// ---- raw encrypted data ----------------------------------------------------

struct RawContext {
    std::wstring path;
    // Bit 0 means import, bit 1 means directory. The read and write functions look at the
    // directory bit again.
    ULONG flags;
};

DWORD WINAPI StandinOpenEncryptedFileRawW(LPCWSTR path, ULONG flags, PVOID* context) {
    *context = nullptr;
    const bool import = (flags & 1) != 0;
    const bool directory = (flags & 2) != 0;
    const std::wstring full = Normalised(path);
    // An import may create its target, so only an export demands that the path exists and is of
    // the kind the flags name.
    if (!import) {
        const DWORD attributes = GetFileAttributesW(path);
        if (attributes == INVALID_FILE_ATTRIBUTES) return GetLastError();
        if (bool(attributes & FILE_ATTRIBUTE_DIRECTORY) != directory) return ERROR_ACCESS_DENIED;
    }
    *context = new RawContext{full, flags};
    return ERROR_SUCCESS;
}

VOID WINAPI StandinCloseEncryptedFileRaw(PVOID context) { delete static_cast<RawContext*>(context); }

// Builds the whole raw form in memory before the first callback, so the file is already closed
// while the callback runs.
DWORD WINAPI StandinReadEncryptedFileRaw(PFE_EXPORT_FUNC callback, PVOID callback_context, PVOID context) {
    auto* c = static_cast<RawContext*>(context);
    const bool directory = (c->flags & 2) != 0;
    Bytes raw = {'W', 'Z', 'T', 'R', 'A', 'W', '0', '1', uint8_t(directory ? 1 : 0), 0, 0, 0};
    if (!directory) {
        HANDLE file = CreateFileW(c->path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                                  OPEN_EXISTING, 0, nullptr);
        if (file == INVALID_HANDLE_VALUE) return GetLastError();
        uint8_t buffer[4096];
        DWORD got = 0;
        while (ReadFile(file, buffer, sizeof(buffer), &got, nullptr) && got)
            for (DWORD i = 0; i < got; ++i) raw.push_back(buffer[i] ^ 0xA5);
        CloseHandle(file);
    }
    // Handed out in pieces of at most 1000 bytes, as the system hands out
    // several pieces.
    for (size_t at = 0; at < raw.size(); at += 1000) {
        // A file of 1500 bytes makes 1512 raw bytes with the 12-byte head, handed out as 1000 and
        // 512. An error from the callback ends the export and is returned unchanged.
        const ULONG piece = ULONG(std::min<size_t>(1000, raw.size() - at));
        const DWORD r = callback(raw.data() + at, callback_context, piece);
        if (r != ERROR_SUCCESS) return r;
    }
    return ERROR_SUCCESS;
}

// Gathers all pieces before it touches the disk, so an import that is broken off or has a bad head
// leaves no file or directory behind.
DWORD WINAPI StandinWriteEncryptedFileRaw(PFE_IMPORT_FUNC callback, PVOID callback_context, PVOID context) {
    auto* c = static_cast<RawContext*>(context);
    Bytes raw;
    for (;;) {
        uint8_t buffer[700];
        // Tells the callback the room in the buffer; the callback replaces it with the bytes it
        // supplied, and 0 ends the data.
        ULONG length = sizeof(buffer);
        const DWORD r = callback(buffer, callback_context, &length);
        if (r != ERROR_SUCCESS) return r;
        if (length == 0) break;
        raw.insert(raw.end(), buffer, buffer + length);
    }
    if (raw.size() < 12 || std::memcmp(raw.data(), "WZTRAW01", 8) != 0) return ERROR_INVALID_DATA;
    const bool directory = raw[8] == 1;
    // The kind in the data must agree with the directory flag given at opening.
    if (directory != ((c->flags & 2) != 0)) return ERROR_INVALID_DATA;
    if (directory) {
        if (!CreateDirectoryW(c->path.c_str(), nullptr) && GetLastError() != ERROR_ALREADY_EXISTS)
            return GetLastError();
    } else {
        HANDLE file = CreateFileW(c->path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
        if (file == INVALID_HANDLE_VALUE) return GetLastError();
        Bytes plain(raw.begin() + 12, raw.end());
        // The same XOR undoes itself: 0x41 was exported as 0xE4, and 0xE4 ^ 0xA5 is 0x41 again.
        for (uint8_t& b : plain) b ^= 0xA5;
        DWORD done = 0;
        const BOOL ok = plain.empty() || WriteFile(file, plain.data(), DWORD(plain.size()), &done, nullptr);
        CloseHandle(file);
        if (!ok) return ERROR_WRITE_FAULT;
    }
    // Set only after the file or directory was made, so a failed import leaves the mark as it was.
    SetEncrypted(c->path, true);
    return ERROR_SUCCESS;
}

}  // extern "C"
