// One service of the product: install, reconfigure, query, start, stop and
// remove it.  On the NT family a service of the service control manager, on
// the 9x family a program registered under the "RunServices" key.  Every
// operation returns a Windows error code (0 = success) or a truth value.
#pragma once

#include <windows.h>

#include <list>
#include <string>

namespace inst_drv {

class base_service_setup {
public:
    virtual ~base_service_setup() = default;
    virtual bool CanManage() = 0;
    virtual DWORD Install() = 0;
    virtual bool IsInstalled(bool anyPath) = 0;
    virtual bool IsRunning() = 0;
    virtual DWORD Start(DWORD unused) = 0;
    virtual DWORD Stop(DWORD waitMode) = 0;
    virtual DWORD Remove() = 0;
};

class win32_base_service_setup : public base_service_setup {
public:
    virtual DWORD GetDependents(std::list<std::wstring>& names, DWORD stateFilter) = 0;

protected:
    win32_base_service_setup(const wchar_t* displayName, const wchar_t* binaryPath);
    // The binary path in double quotes when it holds a blank.
    std::wstring QuotedBinaryPath() const;

    std::wstring displayName_;
    std::wstring binaryPath_;
};

class nt_service_setup : public virtual win32_base_service_setup {
public:
    bool CanManage() override;
    DWORD Install() override;
    bool IsInstalled(bool anyPath) override;
    bool IsRunning() override;
    DWORD Start(DWORD unused) override;
    DWORD Stop(DWORD waitMode) override;
    DWORD Remove() override;
    DWORD GetDependents(std::list<std::wstring>& names, DWORD stateFilter) override;

protected:
    nt_service_setup(const wchar_t* serviceName, const wchar_t* description, DWORD serviceType, DWORD startType,
                     DWORD errorControl, const wchar_t* loadOrderGroup, const wchar_t* dependencies,
                     const wchar_t* account, const wchar_t* password);

    std::wstring serviceName_;
    std::wstring description_;
    DWORD serviceType_;
    DWORD startType_;
    DWORD errorControl_;
    std::wstring loadOrderGroup_;
    std::wstring dependencies_;   // NUL-separated, doubly terminated
    std::wstring account_;
    std::wstring password_;
};

class w9x_service_setup : public virtual win32_base_service_setup {
public:
    bool CanManage() override;
    DWORD Install() override;
    bool IsInstalled(bool anyPath) override;
    bool IsRunning() override;
    DWORD Start(DWORD unused) override;
    DWORD Stop(DWORD waitMode) override;
    DWORD Remove() override;
    DWORD GetDependents(std::list<std::wstring>& names, DWORD stateFilter) override;

protected:
    w9x_service_setup() : win32_base_service_setup(nullptr, nullptr) {}
    DWORD InstallInReg(const std::wstring& binaryPath);
    bool IsInstalledWithPath(const std::wstring& path);
};

// Chooses the NT or the 9x implementation once, when it is built.
class win_auto_service_setup : public nt_service_setup, public w9x_service_setup {
public:
    win_auto_service_setup(const wchar_t* serviceName, const wchar_t* displayName, const wchar_t* binaryPath,
                           const wchar_t* description, DWORD serviceType, DWORD startType, DWORD errorControl,
                           const wchar_t* loadOrderGroup, const wchar_t* dependencies, const wchar_t* account,
                           const wchar_t* password);

    bool CanManage() override;
    DWORD Install() override;
    bool IsInstalled(bool anyPath) override;
    bool IsRunning() override;
    DWORD Start(DWORD unused) override;
    DWORD Stop(DWORD waitMode) override;
    DWORD Remove() override;
    DWORD GetDependents(std::list<std::wstring>& names, DWORD stateFilter) override;

private:
    bool nt_;
};

}  // namespace inst_drv
