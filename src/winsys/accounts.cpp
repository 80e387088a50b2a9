/*
 * Walks the user accounts of a server in batches and adds rights to accounts through the local
 * security authority. Restart builds a new State and calls Fetch, which loads the first batch; a
 * later Fetch steps one record on and queries again once the batch is used up. AtEnd and Current
 * report where the last Fetch left the walk, so a caller goes from Restart through AtEnd, Current
 * and Fetch. The batch buffer belongs to State, and the entry handed out only points into it.
 * AddAccountRight shares nothing with the walk.
 */
#include "winsys/accounts.h"

#include <lm.h>
#include <ntsecapi.h>

#include <vector>

#include "winsys/security.h"

#define WZT_SOURCE_ID 0x00C02124

namespace Tool {

namespace {

typedef NET_API_STATUS(WINAPI* BufferFreeFn)(LPVOID);
typedef NET_API_STATUS(WINAPI* QueryDisplayFn)(LPCWSTR, DWORD, DWORD, DWORD, DWORD, LPDWORD, PVOID*);

// One load of "Netapi32.dll", never unloaded; failures are remembered too.
struct NetApi {
    HMODULE module = nullptr;
    DWORD loadError = 0;
    BufferFreeFn bufferFree = nullptr;
    QueryDisplayFn queryDisplay = nullptr;
    DWORD freeError = 0, queryError = 0;
    NetApi() {
        module = LoadLibraryA("Netapi32.dll");
        if (!module) {
            loadError = GetLastError();
            return;
        }
        bufferFree = reinterpret_cast<BufferFreeFn>(reinterpret_cast<void*>(GetProcAddress(module, "NetApiBufferFree")));
        if (!bufferFree) freeError = GetLastError();
        queryDisplay = reinterpret_cast<QueryDisplayFn>(
            reinterpret_cast<void*>(GetProcAddress(module, "NetQueryDisplayInformation")));
        if (!queryDisplay) queryError = GetLastError();
    }
};

NetApi& Api() {
    static NetApi api;
    return api;
}

Common::Error WithCause(Common::Error error, DWORD cause) {
    error.AddWin32Cause(int32_t(cause));
    return error;
}

}  // namespace

// Statuses without a case of their own become kErrorNetApiQuery. For example 1722 gives 0x140BC8,
// while 1379 and 2223 share 0x140BC4 and cannot be told apart afterwards.
uint32_t NetApiStatusCode(DWORD status) {
    switch (status) {
    case 0: return 0;
    case 5: return 0x140BBB;
    case 1376: return 0x140BC3;
    case 1377: return 0x140BC1;
    case 1378: return 0x140BC5;
    case 1379:
    case 2223: return 0x140BC4;
    case 1387: return 0x140BC0;
    case 1388: return 0x140BC6;
    case 1722: return 0x140BC8;
    case 2220: return 0x140BBF;
    case 2221: return 0x140BBE;
    case 2224: return 0x140BC9;
    case 2226: return 0x140BC2;
    case 2351: return 0x140BBD;
    case 2453: return 0x140BC7;
    default: return kErrorNetApiQuery;
    }
}

struct AccountEnumerator::State {
    std::wstring server;
    // Fetch queries only while this is ERROR_MORE_DATA, so a Fetch before the first Restart ends
    // the walk with success and without a query.
    DWORD lastStatus = DWORD(-1);
    NET_DISPLAY_USER* buffer = nullptr;
    DWORD current = 0;
    DWORD next = 0;
    bool ended = false;
    DWORD count = 0;
    Entry entry;
    ~State() {
        if (buffer && Api().bufferFree) Api().bufferFree(buffer);
    }
};

// The text lies in the batch buffer, so it goes stale when Fetch loads another batch, on Restart
// and with the enumerator; copy it to keep it.
const wchar_t* AccountEnumerator::Entry::Name() const {
    return record ? static_cast<const NET_DISPLAY_USER*>(record)->usri1_name : L"";
}

AccountEnumerator::AccountEnumerator(const std::wstring& server) : state_(new State), server_(server) {
    state_->server = server;
}

AccountEnumerator::~AccountEnumerator() = default;

// Dropping the old State frees its buffer and resets position and end mark, so this also works in
// mid-walk or after an error. The preset ERROR_MORE_DATA is what makes Fetch run its first query,
// from index 0.
Common::Error AccountEnumerator::Restart() {
    state_.reset(new State);
    state_->server = server_;
    state_->lastStatus = ERROR_MORE_DATA;
    return Fetch();
}

bool AccountEnumerator::AtEnd() const { return state_->ended; }

const AccountEnumerator::Entry& AccountEnumerator::Current() const {
    if (state_->ended || !state_->buffer) throw Windows::NetApiError(WZT_SITE(1), kErrorNetApiAtEnd);
    return state_->entry;
}

Common::Error AccountEnumerator::Fetch() {
    State& s = *state_;
    if (s.ended) return Common::Error(WZT_SITE(2), kErrorNetApiEnded);
    NetApi& api = Api();
    if (!api.module) return WithCause(Common::Error(WZT_SITE(3), kErrorNetApiLoad), api.loadError);
    if (!api.queryDisplay || !api.bufferFree)
        return WithCause(Common::Error(WZT_SITE(4), kErrorNetApiEntry), api.queryError ? api.queryError : api.freeError);

    // With 130 accounts delivered as 100 and 30, current runs from 0 to 99 without a query; then
    // 99 + 1 < 100 fails, ERROR_MORE_DATA leads to the next query, and the second batch runs from
    // 0 to 29. Its status 0 then ends the walk.
    if (s.buffer && s.current + 1 < s.count) {
        ++s.current;
    } else {
        if (s.lastStatus != ERROR_MORE_DATA) {
            s.ended = true;
            return Common::Error();
        }
        if (s.buffer) api.bufferFree(s.buffer);
        s.buffer = nullptr;
        s.count = 0;
        void* records = nullptr;
        s.lastStatus = api.queryDisplay(s.server.empty() ? nullptr : s.server.c_str(), 1, s.next, 256,
                                        MAX_PREFERRED_LENGTH, &s.count, &records);
        s.buffer = static_cast<NET_DISPLAY_USER*>(records);
        // The failing status stays in lastStatus, so another Fetch does not retry but ends the
        // walk with success; Restart is needed to ask again.
        if (s.lastStatus != 0 && s.lastStatus != ERROR_MORE_DATA)
            return Common::Error(WZT_SITE(5), NetApiStatusCode(s.lastStatus));
        s.current = 0;
        // A query that brings no record at all ends the walk here instead
        // of reading a record that is not there.
        if (!s.buffer || s.count == 0) {
            s.ended = true;
            return Common::Error();
        }
    }
    s.entry.record = &s.buffer[s.current];
    s.entry.server = s.server;
    // Copied now because the buffer is freed before the next query uses the index.
    s.next = s.buffer[s.current].usri1_next_index;
    return Common::Error();
}

DWORD AddAccountRight(const wchar_t* right, const wchar_t* account, const wchar_t* machine) {
    typedef NTSTATUS(NTAPI * AddRightsFn)(LSA_HANDLE, PSID, PLSA_UNICODE_STRING, ULONG);
    typedef NTSTATUS(NTAPI * CloseFn)(LSA_HANDLE);
    typedef ULONG(NTAPI * ToWinErrorFn)(NTSTATUS);
    typedef NTSTATUS(NTAPI * OpenPolicyFn)(PLSA_UNICODE_STRING, PLSA_OBJECT_ATTRIBUTES, ACCESS_MASK, PLSA_HANDLE);
    static HMODULE advapi = GetModuleHandleW(L"advapi32");
    static auto addRights = reinterpret_cast<AddRightsFn>(reinterpret_cast<void*>(GetProcAddress(advapi, "LsaAddAccountRights")));
    static auto close = reinterpret_cast<CloseFn>(reinterpret_cast<void*>(GetProcAddress(advapi, "LsaClose")));
    static auto toWinError = reinterpret_cast<ToWinErrorFn>(reinterpret_cast<void*>(GetProcAddress(advapi, "LsaNtStatusToWinError")));
    static auto openPolicy = reinterpret_cast<OpenPolicyFn>(reinterpret_cast<void*>(GetProcAddress(advapi, "LsaOpenPolicy")));
    if (!addRights || !close || !toWinError || !openPolicy) return ERROR_PROC_NOT_FOUND;

    std::wstring machineName = machine ? machine : L"";
    LSA_UNICODE_STRING system = {};
    if (machine) {
        system.Buffer = &machineName[0];
        system.Length = system.MaximumLength = USHORT(machineName.size() * 2);
    }
    LSA_OBJECT_ATTRIBUTES attributes = {};
    LSA_HANDLE policy = nullptr;
    NTSTATUS status = openPolicy(machine ? &system : nullptr, &attributes, POLICY_ALL_ACCESS, &policy);
    if (status == 0) {
        std::wstring name = account ? account : L"";
        // A leading ".\" stands for this computer: on PC7, ".\bob" becomes "PC7\bob" (3 + 5 - 1 =
        // 7 characters). If the name cannot be read or the result would not fit, plain "bob" is
        // looked up.
        if (name.size() >= 2 && name[0] == L'.' && name[1] == L'\\') {
            wchar_t computer[514];
            DWORD size = 514;
            if (GetComputerNameW(computer, &size) && size + name.size() - 1 < 514)
                name = std::wstring(computer, size) + name.substr(1);
            else
                name = name.substr(2);
        }
        PSID sid = SidOfAccount(name.c_str());
        std::wstring rightName = right;
        LSA_UNICODE_STRING rightString;
        rightString.Buffer = &rightName[0];
        rightString.Length = USHORT(rightName.size() * 2);
        // Lengths are in bytes, and only the maximum includes the terminator:
        // "SeServiceLogonRight" has 19 characters, which gives 38 and 40.
        rightString.MaximumLength = USHORT(rightName.size() * 2 + 2);
        status = addRights(policy, sid, &rightString, 1);
        if (sid) LocalFree(sid);
    }
    close(policy);
    return toWinError(status);
}

}  // namespace Tool
