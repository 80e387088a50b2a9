/*
 * Finds system functions by name through one replaceable resolver. Each accessor keeps a static
 * entry that compares its own number with the generation, and looks the address up again when they
 * differ. Installing a resolver therefore only has to store it and move the generation on.
 */
#include "file/system_entries.h"

#include <atomic>

namespace {

file_entry_resolver g_resolver = nullptr;
// Starts at 1 so that a fresh entry (number 0) always looks up.
std::atomic<uint32_t> g_generation{1};

FARPROC resolve_loaded(const char* module, const char* name) {
    HMODULE handle = ::GetModuleHandleA(module);
    return handle ? ::GetProcAddress(handle, name) : nullptr;
}

}  // namespace

void set_file_entry_resolver(file_entry_resolver resolver) {
    g_resolver = resolver;
    // After 0xFFFFFFFF the number wraps to 0, which marks an entry as not looked up, so 1 is used
    // instead.
    uint32_t next = g_generation.load() + 1;
    if (next == 0) next = 1;
    g_generation.store(next);
}

uint32_t file_entry_generation() { return g_generation.load(); }

FARPROC resolve_file_entry(const char* module, const char* name) {
    return g_resolver ? g_resolver(module, name) : resolve_loaded(module, name);
}

backup_read_fn system_backup_read() {
    static file_entry<backup_read_fn> entry("kernel32.dll", "BackupRead");
    return entry.get();
}

backup_write_fn system_backup_write() {
    static file_entry<backup_write_fn> entry("kernel32.dll", "BackupWrite");
    return entry.get();
}

backup_seek_fn system_backup_seek() {
    static file_entry<backup_seek_fn> entry("kernel32.dll", "BackupSeek");
    return entry.get();
}
