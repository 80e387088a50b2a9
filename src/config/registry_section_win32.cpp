/*
 * Gives access to settings under a registry key of the local machine or the current user. A
 * section object holds a root, a path and a scope, and its public methods first put a guard on the
 * stack that suspends the thread's impersonation, then work through a RegistryLocation. Opening a
 * section tests for the key and creates it only when that fails. The storage section takes its
 * path from a branding string, and the lookup at the end reads one text from it.
 */
#include "config/registry_section.h"

#include <windows.h>

#include <exception>
#include <mutex>

#include "common/error.h"
#include "common/log_text.h"
#include "common/message_catalog.h"
#include "windows/registry_location.h"
#include "config/archive/branding.h"

#define WZT_SOURCE_ID 0x4B1E0D01

namespace {

constexpr uint32_t kMsgCreateKeyFailed = 330;    // "Failed to create the registry key."
constexpr uint32_t kMsgMissingXml = 331;         // "Failed to find the required XML."
constexpr uint32_t kMsgDeleteKeyFailed = 332;    // "Failed to delete the registry key."
constexpr uint32_t kErrorCreateSection = 1;
constexpr uint32_t kErrorDeleteSection = 2;
constexpr uint32_t kErrorMissingBranding = 0x7F0001;
constexpr uint32_t kErrorImpersonation = 0xB70013;

Common::Error CatalogError(uint32_t site, uint32_t code, uint32_t entry) {
    // Without a catalogue text the error still carries its site and code.
    const char16_t* text = Common::MessageText(entry);
    return text ? Common::Error(site, WZT_SOURCE_ID, code, text) : Common::Error(site, WZT_SOURCE_ID, code);
}

Common::Error ImpersonationError(uint32_t site, DWORD system_error) {
    Common::Error error(site, WZT_SOURCE_ID, kErrorImpersonation);
    error.AddWin32Cause(int32_t(system_error));
    return error;
}

std::wstring W(const std::u16string& text) { return std::wstring(text.begin(), text.end()); }
std::u16string U(const std::wstring& text) { return std::u16string(text.begin(), text.end()); }

}  // namespace

namespace Core {

// Suspends the calling thread's impersonation for its lifetime.
class ImpersonationContext {
public:
    // Destructors are noexcept by default. The derived one may throw, and its looser exception
    // specification would not compile over a base that forbids it.
    virtual ~ImpersonationContext() noexcept(false) = default;
};

// The constructor keeps the thread's token and reverts to the process's account; the destructor
// puts the token back. Impersonation belongs to a thread, so the guard must be destroyed on the
// thread that made it. A guard nested in another finds no token and does nothing.
class ServiceImpersonationContextImpl : public ImpersonationContext {
public:
    ServiceImpersonationContextImpl() {
        HANDLE token = nullptr;
        // TRUE has the access to the token checked against the process's account; the impersonated
        // client may not be allowed to open it.
        if (!OpenThreadToken(GetCurrentThread(), TOKEN_QUERY | TOKEN_IMPERSONATE | TOKEN_DUPLICATE, TRUE, &token)) {
            const DWORD error = GetLastError();
            if (error == ERROR_NO_TOKEN) return;   // not impersonating: nothing to suspend
            throw ImpersonationError(1, error);
        }
        token_ = token;
        RevertToSelf();
    }
    ~ServiceImpersonationContextImpl() noexcept(false) override {
        // Still the initial value when the thread was not impersonating, so there is nothing to
        // resume or close.
        if (token_ == INVALID_HANDLE_VALUE) return;
        const BOOL resumed = ImpersonateLoggedOnUser(token_);
        // Saved at once, because CloseHandle may change the thread's last error.
        const DWORD error = GetLastError();
        CloseHandle(token_);
        if (resumed) return;
        Common::Error failure = ImpersonationError(2, error);
        // Never a second error while another one unwinds: then it is logged.
        if (std::uncaught_exceptions() > 0) {
            // An exception leaving a destructor during unwinding would end the process through
            // std::terminate.
            Common::LogError(Common::kLogError, failure);
            return;
        }
        throw failure;
    }

private:
    HANDLE token_ = INVALID_HANDLE_VALUE;
};

}  // namespace Core

namespace Utils {

namespace {

class RegistrySectionWin : public RegistrySection {
public:
    // Any scope other than 0 means HKEY_CURRENT_USER. The scope is also kept so that a created
    // sub-section gets the same root.
    RegistrySectionWin(std::wstring path, uint32_t scope) : place_(HKEY_CURRENT_USER), path_(std::move(path)), scope_(scope) {
        if (scope == kLocalMachineScope) place_.SetRoot(HKEY_LOCAL_MACHINE);
    }

    bool HasValue(const std::u16string& name) override {
        Core::ServiceImpersonationContextImpl scope;
        DWORD type = 0;
        return place_.ValueInfo(path_, W(name), &type);
    }
    std::u16string GetString(const std::u16string& name) override {
        Core::ServiceImpersonationContextImpl scope;
        std::wstring text = place_.ReadString(path_, W(name), L"");
        // The text ends at its first NUL, so a terminator stored with the data does not become
        // part of the setting: "ab" and a NUL give "ab".
        const size_t nul = text.find(L'\0');
        if (nul != std::wstring::npos) text.resize(nul);
        return U(text);
    }
    uint32_t GetDword(const std::u16string& name) override {
        Core::ServiceImpersonationContextImpl scope;
        return place_.ReadDword(path_, W(name), 0);
    }
    bool SetString(const std::u16string& name, const std::u16string& text) override {
        Core::ServiceImpersonationContextImpl scope;
        return place_.WriteString(path_, W(name), W(text), REG_SZ);
    }
    bool SetDword(const std::u16string& name, uint32_t number) override {
        Core::ServiceImpersonationContextImpl scope;
        return place_.WriteDword(path_, W(name), number);
    }
    std::shared_ptr<RegistrySection> CreateSection(const std::u16string& name) override {
        Core::ServiceImpersonationContextImpl scope;
        const std::wstring path = Join(name);
        // The throw unwinds through the guard, which resumes the impersonation on the way out;
        // should that fail too, it is logged and this error is the one the caller sees.
        if (!place_.CreateKey(path, 0, nullptr)) throw CatalogError(3, kErrorCreateSection, kMsgCreateKeyFailed);
        return std::make_shared<RegistrySectionWin>(path, scope_);
    }
    void DeleteSection(const std::u16string& name) override {
        Core::ServiceImpersonationContextImpl scope;
        if (!place_.DeleteKeyTree(Join(name))) throw CatalogError(4, kErrorDeleteSection, kMsgDeleteKeyFailed);
    }
    std::list<std::u16string> GetValueNames() override {
        Core::ServiceImpersonationContextImpl scope;
        std::list<std::u16string> names;
        std::wstring name;
        // Indexes run from 0 until a call fails, so an error ends the list just as the last value
        // does.
        for (DWORD index = 0; place_.EnumValue(path_, index, name, nullptr, nullptr); ++index) names.push_back(U(name));
        return names;
    }

    bool Opens() {
        Core::ServiceImpersonationContextImpl scope;
        return place_.KeyExists(path_, 0, true);
    }

private:
    std::wstring Join(const std::u16string& name) const {
        // A section with an empty path stands for the root key itself, so the name is then the
        // whole path, without a leading "\".
        return path_.empty() ? W(name) : path_ + L"\\" + W(name);
    }

    Common::RegistryLocation place_;
    std::wstring path_;
    uint32_t scope_;
};

}  // namespace

std::shared_ptr<RegistrySection> OpenRegistrySection(const std::u16string& path, uint32_t scope) {
    auto section = std::make_shared<RegistrySectionWin>(W(path), scope);
    if (section->Opens()) return section;
    // The temporary section stands at the root, which makes `path` the full path of the new key.
    // The result is an object of its own and does not depend on the temporary.
    return RegistrySectionWin(std::wstring(), scope).CreateSection(path);
}

std::u16string GetStorageKeyPath() {
    const char16_t* text = resource_string("registry_storage_key");
    if (!text) throw CatalogError(5, kErrorMissingBranding, kMsgMissingXml);
    return text;
}

std::shared_ptr<RegistrySection> GetStorageSection() {
    static std::once_flag once;
    static std::u16string path;
    // If the branding string is missing, the exception leaves call_once without setting the flag,
    // and the next call tries again. Only the path is kept; the section is opened anew on each
    // call.
    std::call_once(once, [] { path = GetStorageKeyPath(); });
    return OpenRegistrySection(path, kLocalMachineScope);
}

}  // namespace Utils

namespace RegistrySection {

bool QueryDefaultInstance(const std::u16string& name, std::u16string& out) {
    std::shared_ptr<Utils::RegistrySection> section = Utils::GetStorageSection();
    // Asked first because GetString returns plain text, which cannot tell a missing value from an
    // empty one.
    if (!section->HasValue(name)) return false;
    out = section->GetString(name);
    return true;
}

}  // namespace RegistrySection
