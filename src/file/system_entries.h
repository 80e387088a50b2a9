// Windows: the optional system functions of the backup, encryption and
// short-name requests, looked up by name on first use and remembered (also
// when missing).
//
// The look-up goes through one resolver.  A test that has to imitate a
// system whose functions Wine lacks installs a resolver that answers from
// its own library; installing one forgets every earlier look-up.
#pragma once

#include <windows.h>

#include <cstdint>

// Looks `name` up in the loaded module `module` ("kernel32.dll",
// "advapi32.dll"); null when missing.
using file_entry_resolver = FARPROC (*)(const char* module, const char* name);

void set_file_entry_resolver(file_entry_resolver resolver);   // null: the system's
// Bumped by every set_file_entry_resolver; a remembered look-up made under
// an older number is made again.
uint32_t file_entry_generation();
FARPROC resolve_file_entry(const char* module, const char* name);

// A remembered look-up of one function.
template <class Fn>
class file_entry {
public:
    file_entry(const char* module, const char* name) : module_(module), name_(name) {}
    Fn get() {
        const uint32_t now = file_entry_generation();
        if (generation_ != now) {
            address_ = reinterpret_cast<Fn>(reinterpret_cast<void*>(resolve_file_entry(module_, name_)));
            generation_ = now;
        }
        return address_;
    }

private:
    const char* module_;
    const char* name_;
    Fn address_ = nullptr;
    uint32_t generation_ = 0;   // 0: not looked up yet
};

// The backup interface of kernel32.
using backup_read_fn = BOOL(WINAPI*)(HANDLE, LPBYTE, DWORD, LPDWORD, BOOL, BOOL, LPVOID*);
using backup_write_fn = BOOL(WINAPI*)(HANDLE, LPBYTE, DWORD, LPDWORD, BOOL, BOOL, LPVOID*);
using backup_seek_fn = BOOL(WINAPI*)(HANDLE, DWORD, DWORD, LPDWORD, LPDWORD, LPVOID*);

backup_read_fn system_backup_read();
backup_write_fn system_backup_write();
backup_seek_fn system_backup_seek();
