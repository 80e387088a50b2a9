// The local machine's user accounts, walked through the network-management
// API loaded at run time, and account rights through the local security
// authority.
#pragma once

#include <windows.h>

#include <memory>
#include <string>

#include "common/error.h"

namespace Windows {

// Raised by AccountEnumerator::Current at the end of the walk.
class NetApiError : public Common::Error {
public:
    using Common::Error::Error;
};

}  // namespace Windows

namespace Tool {

enum : uint32_t {
    kErrorNetApiLoad = 0x140001,
    kErrorNetApiEntry = 0x140002,
    kErrorNetApiQuery = 0x140BB8,
    kErrorNetApiEnded = 0x140BBA,
    kErrorNetApiAtEnd = 0x140BBB,
    kErrorNetApiFree = 0x140BBC,
};

// The Common::Error code of a NetQueryDisplayInformation status.
uint32_t NetApiStatusCode(DWORD status);

class AccountEnumerator {
public:
    class Entry {
    public:
        const wchar_t* Name() const;
        const void* record = nullptr;   // NET_DISPLAY_USER
        std::wstring server;
    };

    explicit AccountEnumerator(const std::wstring& server);
    ~AccountEnumerator();
    AccountEnumerator(const AccountEnumerator&) = delete;
    AccountEnumerator& operator=(const AccountEnumerator&) = delete;

    Common::Error Restart();
    bool AtEnd() const;
    const Entry& Current() const;   // raises Windows::NetApiError at the end
    Common::Error Fetch();

private:
    struct State;
    std::unique_ptr<State> state_;
    std::wstring server_;
};

// Adds one right (such as "SeServiceLogonRight") to an account; a Windows
// error code.
DWORD AddAccountRight(const wchar_t* right, const wchar_t* account, const wchar_t* machine);

}  // namespace Tool
