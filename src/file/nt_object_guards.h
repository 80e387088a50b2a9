// Windows: the native object name of a path and the guards that every
// file-system call of the NT directory runs inside.
#pragma once

#include <windows.h>
#include <winternl.h>

#include <string>

#include "file/nt_object.h"

// The object name and attributes that the native file calls take.  The
// object owns the text; the two structures point into it.
class nt_object_name {
public:
    explicit nt_object_name(const char16_t* win32_path);
    nt_object_name(const nt_object_name&) = delete;
    nt_object_name& operator=(const nt_object_name&) = delete;

    const std::u16string& text() const { return text_; }
    UNICODE_STRING* name() { return &name_; }
    OBJECT_ATTRIBUTES* attributes() { return &attributes_; }

private:
    std::u16string text_;
    UNICODE_STRING name_;
    OBJECT_ATTRIBUTES attributes_;
};

// Runs the calling thread under the registered network-access token while
// it lives, when `use` is set and a token is registered; restores the
// thread's earlier token afterwards.
class ImpersonationGuard {
public:
    explicit ImpersonationGuard(bool use);
    ~ImpersonationGuard();
    ImpersonationGuard(const ImpersonationGuard&) = delete;
    ImpersonationGuard& operator=(const ImpersonationGuard&) = delete;

    bool active() const { return previous_ != nullptr; }

private:
    // null: nothing done; kNoToken: the thread had no token; else the
    // thread's earlier token (owned).
    HANDLE previous_ = nullptr;
};

// Switches WOW64 file-system redirection off for the calling thread while
// it lives (through the adaptation layer); back on only when it was
// switched off.
class Wow64RedirectionGuard {
public:
    Wow64RedirectionGuard();
    ~Wow64RedirectionGuard();
    Wow64RedirectionGuard(const Wow64RedirectionGuard&) = delete;
    Wow64RedirectionGuard& operator=(const Wow64RedirectionGuard&) = delete;

    bool disabled() const { return disabled_; }

private:
    PVOID old_value_ = nullptr;
    bool disabled_ = false;
};

// Both guards in the order of a path operation: impersonation first (armed
// by a "\\?\UNC\" path), then redirection; released in reverse order.
class path_call_guard {
public:
    explicit path_call_guard(const std::u16string& long_path);

private:
    ImpersonationGuard impersonation_;
    Wow64RedirectionGuard redirection_;
};

// Saves the thread's last system error and puts it back at the end.
class LastErrorKeeper {
public:
    LastErrorKeeper() : error_(::GetLastError()) {}
    ~LastErrorKeeper() { ::SetLastError(error_); }
    LastErrorKeeper(const LastErrorKeeper&) = delete;
    LastErrorKeeper& operator=(const LastErrorKeeper&) = delete;

private:
    DWORD error_;
};
